# Shared by ./run, ./test, ./package and bench/run: installs the Debian packages that are
# missing and configures and builds the project in $BUILD_DIR (build/).

BUILD_DIR=${BUILD_DIR:-build}

# The frame server decodes files and network streams with FFmpeg's libraries
# (and hears libsrt, which FFmpeg's SRT input uses) and tells systemd where it
# stands (libsystemd). OpenCV draws its windows with Qt, and the viewer names
# itself to Qt (qtbase5-dev). The relay is built on GStreamer and its app
# library (appsrc, appsink).
BUILD_PACKAGES=(cmake g++ make pkg-config libopencv-dev qtbase5-dev libsystemd-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libsrt-gnutls-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev)
# Qt's Wayland plugin, with which the viewer's window is a native one on a
# Wayland session; apt brings it only as a recommendation of Qt's.
WAYLAND_PACKAGES=(qtwayland5)
# The tests' own build: GoogleTest, the X11 and XTest headers, and JSON for
# what the desktops answer.
TEST_BUILD_PACKAGES=(libgtest-dev libx11-dev libxtst-dev nlohmann-json3-dev)
# A headless sway with Xwayland for the Wayland tests: wtype types, grim reads
# the screen, weston-eventdemo is another window to give the focus to.
# The live tests serve their streams with ffmpeg and GStreamer's RTSP server
# (from Python); the relay's tests run it with GStreamer's demuxers, parsers
# and muxer (plugins-bad); other hosts are network namespaces made with iproute2;
# nftables drops their packets at random, as a lossy link does.
# CPack's Debian generator runs file(1) on what it packs. The service test
# boots a Debian root made with mmdebstrap in systemd-nspawn, and reads the
# metrics' endpoint there with curl.
TEST_PACKAGES=("${TEST_BUILD_PACKAGES[@]}" xvfb openbox valgrind dpkg-dev librsvg2-bin
  desktop-file-utils systemd file mmdebstrap systemd-container
  sway xwayland wtype grim weston "${WAYLAND_PACKAGES[@]}"
  ffmpeg python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad iproute2
  nftables curl)
# GNOME Shell, headless, for the GNOME tests: the shell alone, not the desktop
# that its recommends bring; gdbus talks to it.
GNOME_PACKAGES=(gnome-shell dbus-daemon libglib2.0-bin)
# dpkg-shlibdeps for Depends, lintian to check the .debs, rsvg-convert for the icon,
# file for CPack.
PACKAGE_PACKAGES=(dpkg-dev lintian librsvg2-bin file)

say() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; }

# ensure_packages [--no-install-recommends] NAME...: installs those that are not
# installed yet.
ensure_packages() {
  local options=()
  if [ "${1:-}" = --no-install-recommends ]; then
    options=(--no-install-recommends)
    shift
  fi
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null; then
    say "missing packages: ${missing[*]}; install them with your package manager"
    exit 1
  fi
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { say "need root or sudo to install: ${missing[*]}"; exit 1; }
    sudo=(sudo)
  fi
  # Another apt (an unattended upgrade, a second ./test) may hold the lock for a while.
  local wait=(-o DPkg::Lock::Timeout=900)
  "${sudo[@]}" apt-get "${wait[@]}" update -qq
  # What apt would install, dependencies included, and how much it fetches:
  # the first run of ./test on a new machine takes several hundred packages.
  local plan count megabytes
  plan=$(apt-get install -s -y "${options[@]}" "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)
  count=${plan:-0}
  megabytes=$(apt-get install -y --print-uris "${options[@]}" "${missing[@]}" 2>/dev/null |
    awk "/^'/ { bytes += \$3 } END { printf \"%d\", bytes / 1e6 }")
  say "installing ${missing[*]}"
  say "that is $count packages with their dependencies, ${megabytes:-0} MB to fetch;" \
    "about $((count / 200 + 1)) minutes"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait[@]}" install -y -q -o Dpkg::Use-Pty=0 \
    "${options[@]}" "${missing[@]}" >&2
}

# download_promtool DIR: fetches the Debian package that holds promtool into
# DIR: its own from Debian 13 on, the prometheus package before.
download_promtool() {
  local package
  for package in promtool prometheus; do
    (cd "$1" && apt-get download -q "$package" >/dev/null 2>&1) && return 0
  done
  return 1
}

# ensure_promtool: Prometheus's promtool, which the tests run on the metrics'
# text and on the example alerting rules, taken out of Debian's package into
# $BUILD_DIR/promtool; no Prometheus server is installed here.
ensure_promtool() {
  local dir="$BUILD_DIR/promtool"
  [ -x "$dir/usr/bin/promtool" ] && return 0
  local fetch
  fetch=$(mktemp -d)
  chmod 0777 "$fetch"  # apt-get download fetches as the user _apt
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  say "taking promtool out of Debian's package"
  if ! download_promtool "$fetch"; then
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
    download_promtool "$fetch" || {
      say "neither Debian's promtool nor its prometheus package can be downloaded"
      rm -rf "$fetch"
      exit 1
    }
  fi
  dpkg-deb -x "$fetch"/*.deb "$fetch/root"
  mkdir -p "$dir/usr/bin"
  cp "$fetch/root/usr/bin/promtool" "$dir/usr/bin/promtool"
  rm -rf "$fetch"
}

# debian_mirror [security]: the Debian mirror that this machine's apt reads
# (its first source that is not the security archive; with "security", its
# security archive), for roots made with mmdebstrap; Debian's own where it
# names none.
debian_mirror() {
  local keep=(grep -v -- -security) fallback=http://deb.debian.org/debian mirror
  if [ "${1:-}" = security ]; then
    keep=(grep -- -security)
    fallback=http://security.debian.org/debian-security
  fi
  mirror=$({
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { for (i = 2; i <= NF; ++i) if ($i !~ /^\[/ && $i !~ /=.*\]?$/) { print $i; break } }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; ++i) print $i }'
  } | "${keep[@]}" | head -n 1 || true)
  echo "${mirror:-$fallback}"
}

# configure [CMAKE ARGUMENT...]: configures $BUILD_DIR, keeping earlier settings.
configure() { cmake -S . -B "$BUILD_DIR" "$@" >/dev/null; }

# The memory that one compiler at work may take, in MiB: the biggest test
# file takes 0.65 GB to compile, the sanitizers' build more.
BUILD_JOB_MIB=1024

# build_jobs: how many compilers run at once: one a processor, as many as the
# memory that is free holds, at least one. VIDEO_CLIENT_BUILD_JOBS sets it,
# as for builds that share the machine with others (CI's clean roots).
build_jobs() {
  if [ -n "${VIDEO_CLIENT_BUILD_JOBS:-}" ]; then
    echo "$VIDEO_CLIENT_BUILD_JOBS"
    return
  fi
  local free_mib by_memory
  free_mib=$(awk '$1 == "MemAvailable:" { print int($2 / 1024) }' /proc/meminfo)
  by_memory=$((${free_mib:-0} / BUILD_JOB_MIB))
  [ "$by_memory" -ge 1 ] || by_memory=1
  local processors
  processors=$(nproc)
  echo $((by_memory < processors ? by_memory : processors))
}

# build [TARGET...]: builds those targets, or everything.
build() {
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$BUILD_DIR" --parallel "$(build_jobs)" "${targets[@]}"
}
