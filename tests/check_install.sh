#!/usr/bin/env bash
# cmake --install as a user who is not root, as the README gives it: into
# $HOME/.local it succeeds and writes nothing outside that prefix, the
# settings and the units are below it, and the uninstall takes it all out
# again; into /usr (under DESTDIR) the settings go to /etc and the units to
# systemd's folder, as in the packages.
#   check_install.sh BUILD_DIR
# As root, the user is nobody, who sees the build folder through an overlay of
# its own in a mount namespace of the test's own, as a user sees their own
# build (cmake --install writes its manifest there); the build itself is left
# as it was. A folder on the way to the build or the source that nobody may
# not pass (a build in root's home, /root, mode 0700) is passable there too,
# through an overlay of its own.
set -euo pipefail
build=$(cd "$1" && pwd)

fail() { echo "check_install: $*" >&2; exit 1; }

# As the user: $1 is where HOME is, the rest the command.
as_user() {
  local home=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
      env -i PATH=/usr/bin:/bin HOME="$home" "$@"
  else
    env -i PATH=/usr/bin:/bin HOME="$home" "$@"
  fi
}

# Each case: the prefix, the DESTDIR (empty for none), then the settings file
# and the service unit where they are to be, below the DESTDIR.
user_part() {
  local home=$1
  local stage=$home/stage
  local cases=(
    "$home/.local||$home/.local/etc/default/frame-server|$home/.local/share/frame-server/systemd/system/frame-server.service"
    "/usr|$stage|$stage/etc/default/frame-server|$stage/usr/lib/systemd/system/frame-server.service"
  )
  local case prefix destdir settings unit out
  for case in "${cases[@]}"; do
    IFS='|' read -r prefix destdir settings unit <<<"$case"
    echo "check_install: --prefix $prefix${destdir:+ with DESTDIR=$destdir}"
    [ -z "$destdir" ] || as_user "$home" mkdir "$destdir"
    out=$(as_user "$home" env DESTDIR="$destdir" cmake --install "$build" --prefix "$prefix" 2>&1) ||
      fail "cmake --install --prefix $prefix failed:"$'\n'"$out"
    [ -f "$settings" ] || fail "no settings at $settings"
    [ -f "$unit" ] || fail "no service unit at $unit"
    local bin=${prefix%/}/bin etc=$home/.local/etc
    [ "$prefix" = /usr ] && etc=/etc
    grep -qx "ExecStart=$bin/frame-server .*" "$unit" || fail "$unit runs another program"
    grep -qx "EnvironmentFile=$etc/default/frame-server" "$unit" ||
      fail "$unit reads other settings: $(grep EnvironmentFile "$unit")"
    local outside
    if [ -z "$destdir" ]; then
      outside=$(grep -v -x -e "$prefix" -e "$prefix/.*" "$build/install_manifest.txt" || true)
      [ -z "$outside" ] || fail "written outside the prefix:"$'\n'"$outside"
    fi
    out=$(as_user "$home" env DESTDIR="$destdir" cmake --build "$build" --target uninstall 2>&1) ||
      fail "the uninstall failed:"$'\n'"$out"
    local left
    left=$(find "${destdir:-$home}" -mindepth 1)
    [ -z "$left" ] || fail "left after the uninstall:"$'\n'"$left"
  done
}

scratch=$(mktemp -d /tmp/check-install.XXXXXX)
chmod 755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/home"
if [ "$(id -u)" -ne 0 ]; then
  user_part "$scratch/home"
else
  mkdir "$scratch/upper" "$scratch/work"
  chown nobody:nogroup "$scratch/home" "$scratch/upper"
  export -f as_user user_part fail
  export build
  # shellcheck disable=SC2016 # the inner shell expands them
  unshare -m --propagation private bash -c '
    set -euo pipefail
    source=$(sed -n "s/^CMAKE_HOME_DIRECTORY:INTERNAL=//p" "$build/CMakeCache.txt")
    passed=0
    for dir in $(for path in "$build" "$source"; do
      while [ "$path" != / ]; do path=$(dirname "$path"); echo "$path"; done
    done | sort -u); do
      as_user "$0/home" test -x "$dir" && continue
      passed=$((passed + 1))
      mkdir "$0/pass$passed" "$0/pass$passed.work"
      mount -t overlay overlay -o "lowerdir=$dir,upperdir=$0/pass$passed,workdir=$0/pass$passed.work" "$dir" ||
        fail "cannot lay an overlay on $dir for the user to pass (mount -t overlay)"
      chmod o+x "$dir"
    done
    mount -t overlay overlay -o "lowerdir=$build,upperdir=$0/upper,workdir=$0/work" "$build" ||
      fail "cannot lay an overlay on $build for the user to install from (mount -t overlay)"
    rm -f "$build/install_manifest.txt"  # an earlier install by root, which the user may not write
    user_part "$0/home"' "$scratch"
fi
echo "check_install: passed"
