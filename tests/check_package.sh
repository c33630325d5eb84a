#!/usr/bin/env bash
# Builds both Debian packages from a build folder with CPack and checks, with
# dpkg-deb, what each holds; that two runs give the same bytes; that a site's
# revision 2 upgrades its revision 1; the systemd unit, run as systemd would
# run it; the icon and the menu entry.
#   check_package.sh BUILD_DIR SOURCE_DIR VERSION ADDRESS SANITIZED
# SANITIZED (ON in a build with the sanitizers): its programs link the
# sanitizers' runtime, and with it every library that OpenCV's own link to them
# names, so the viewer's Depends is not a shipped package's.
set -euo pipefail
build=$1 source=$2 version=$3 address=$4 sanitized=${5:-OFF}
work=$(mktemp -d "${TMPDIR:-/tmp}/vc-package-XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
arch=$(dpkg --print-architecture)
export SOURCE_DATE_EPOCH=1700000000

# make_package BUILD PACKAGE OUT: the .deb of PACKAGE (viewer or server), on standard output.
make_package() {
  cpack --config "$1/CPackConfig.cmake" -B "$3" -D VC_PACKAGE="$2" >"$3.log" 2>&1 ||
    { cat "$3.log" >&2; return 1; }
  find "$3" -maxdepth 1 -name '*.deb' -print -quit
}

viewer=$(make_package "$build" viewer "$work/viewer")
server=$(make_package "$build" server "$work/server")
[ "$(basename "$viewer")" = "video-client_${version}_$arch.deb" ] || fail "the viewer package is $viewer"
[ "$(basename "$server")" = "frame-server_${version}_$arch.deb" ] || fail "the server package is $server"

# --- What each holds.
has_files() {  # DEB FILE...: each FILE is in DEB
  local deb=$1 contents
  shift
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for file in "$@"; do
    grep -qx "\./$file" <<<"$contents" || fail "no /$file in $(basename "$deb")"
  done
}
icons=()
for size in 16 22 24 32 48 64 128 256; do
  icons+=("usr/share/icons/hicolor/${size}x$size/apps/video-client.png")
done
has_files "$viewer" usr/bin/video-client usr/share/man/man1/video-client.1.gz \
  usr/share/applications/video-client.desktop usr/share/icons/hicolor/scalable/apps/video-client.svg \
  "${icons[@]}" usr/share/doc/video-client/copyright usr/share/doc/video-client/changelog.gz
has_files "$server" usr/bin/frame-server usr/lib/frame-server/frame-server \
  usr/lib/frame-server/frame-server-images.so usr/lib/frame-server/frame-server-cameras.so \
  usr/share/man/man1/frame-server.1.gz \
  usr/lib/systemd/system/frame-server.service usr/lib/systemd/system/frame-server.socket \
  etc/default/frame-server \
  usr/bin/frame-relay usr/share/man/man1/frame-relay.1.gz \
  usr/lib/systemd/system/frame-relay@.service etc/default/frame-relay \
  usr/share/doc/frame-server/copyright usr/share/doc/frame-server/changelog.gz \
  usr/lib/systemd/catalog/frame-server.catalog usr/lib/systemd/catalog/frame-relay.catalog \
  usr/share/doc/frame-server/examples/frame-server-rules.yml \
  usr/lib/sysusers.d/frame-server.conf usr/lib/tmpfiles.d/frame-server.conf \
  usr/share/doc/frame-server/examples/networks.conf
# Whole listings first: a pipe into grep -q would cut them short, and pipefail
# would take that for a failure.
viewer_files=$(dpkg-deb -c "$viewer")
server_files=$(dpkg-deb -c "$server")
grep -q frame-server <<<"$viewer_files" && fail "the viewer package holds the frame server"
grep -q 'video-client\.' <<<"$server_files" && fail "the server package holds the viewer"
grep -q '^-rwxr-xr-x .* \./usr/bin/video-client$' <<<"$viewer_files" || fail "video-client is not 0755"
dpkg-deb -e "$server" "$work/server-control"
for conffile in /etc/default/frame-server /etc/default/frame-relay; do
  grep -qx "$conffile" "$work/server-control/conffiles" || fail "$conffile is not a conffile"
done

viewer_depends=$(dpkg-deb -f "$viewer" Depends)
server_depends=$(dpkg-deb -f "$server" Depends)
echo "video-client Depends: $viewer_depends"
echo "frame-server Depends: $server_depends"
for library in libopencv-core libopencv-highgui; do
  grep -q "$library[0-9]" <<<"$viewer_depends" || fail "the viewer's Depends names no $library"
done
for library in libopencv-videoio libopencv-imgproc libavformat libavcodec libswscale; do
  grep -q "$library[0-9]" <<<"$server_depends" || fail "the server's Depends names no $library"
done
grep -qi 'qt' <<<"$server_depends" && fail "the server's Depends names Qt"
# The relay links GStreamer; its plugins are recommended, for a host that runs a relay.
grep -q 'libgstreamer1.0-0' <<<"$server_depends" || fail "the server's Depends names no libgstreamer1.0-0"
for plugins in gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad; do
  grep -qw "$plugins" <<<"$(dpkg-deb -f "$server" Recommends)" || fail "the server recommends no $plugins"
done
if [ "$sanitized" != ON ]; then
  grep -q 'videoio\|libav' <<<"$viewer_depends" && fail "the viewer's Depends names the server's libraries"
fi
grep -qw qtwayland5 <<<"$(dpkg-deb -f "$viewer" Recommends)" || fail "the viewer recommends no qtwayland5"
# A viewer for 127.0.0.1 is for a desktop with a frame server of its own.
if [ "$address" = 127.0.0.1 ]; then
  grep -qw frame-server <<<"$(dpkg-deb -f "$viewer" Recommends)" ||
    fail "the viewer built for 127.0.0.1 does not recommend frame-server"
fi
for deb in "$viewer" "$server"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): Version is not $version"
done
grep -qF "at $address, TCP port 2769" <<<"$(dpkg-deb -f "$viewer" Description)" ||
  fail "the viewer's description does not name the server address $address"
grep -qF "not enabled" <<<"$(dpkg-deb -f "$server" Description)" ||
  fail "the server's description does not say that the service is not enabled"

dpkg-deb -x "$viewer" "$work/viewer-root"
dpkg-deb -x "$server" "$work/server-root"
for package in video-client frame-server; do
  root="$work/viewer-root"
  [ "$package" = frame-server ] && root="$work/server-root"
  grep -qF "$package ($version)" <<<"$(zcat "$root/usr/share/doc/$package/changelog.gz" | head -1)" ||
    fail "the $package changelog's newest entry is not $version"
  grep -q '^License: Expat$' "$root/usr/share/doc/$package/copyright" ||
    fail "the $package copyright file gives no MIT (Expat) licence"
done
grep -qF "$address" <<<"$(zcat "$work/viewer-root/usr/share/man/man1/video-client.1.gz")" ||
  fail "video-client(1) does not name the server address"

# --- The icon and the menu entry.
desktop="$work/viewer-root/usr/share/applications/video-client.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate finds fault with the menu entry"
for line in 'Exec=video-client' 'Icon=video-client' 'Terminal=false' 'Categories=AudioVideo;Video;Player;'; do
  grep -qxF "$line" "$desktop" || fail "the menu entry has no line $line"
done
for size in 16 22 24 32 48 64 128 256; do
  png="$work/viewer-root/usr/share/icons/hicolor/${size}x$size/apps/video-client.png"
  decoded=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$png" 2>&1) || true
  ffmpeg -v error -i "$png" -f null - || fail "the ${size}x$size icon does not decode"
  [ "$decoded" = "$size,$size" ] || fail "the ${size}x$size icon is $decoded"
done

# --- The packaged server loads its parts from where the package puts them:
# the image library's for a still image (the viewer's icon), the capture
# library's for a camera (a device that is none).
server_says() {  # SOURCE: what the packaged server writes in its first seconds
  timeout 3 "$work/server-root/usr/bin/frame-server" --port 0 --source "$1" 2>&1 || true
}
said=$(server_says "$work/viewer-root/usr/share/icons/hicolor/48x48/apps/video-client.png")
grep -q 'listening on .*video-client.png' <<<"$said" || fail "the packaged server does not serve an image: $said"
said=$(server_says camera:/dev/null)
grep -q 'it is not a video device' <<<"$said" || fail "the packaged server does not open a camera: $said"

# --- Two runs, the same bytes.
again=$(make_package "$build" viewer "$work/viewer-again")
cmp -s "$viewer" "$again" || fail "two builds of the viewer package with one SOURCE_DATE_EPOCH differ"
again=$(make_package "$build" server "$work/server-again")
cmp -s "$server" "$again" || fail "two builds of the server package with one SOURCE_DATE_EPOCH differ"

# --- A site's revision 2 upgrades its revision 1, in a dpkg root of its own.
for revision in 1 2; do
  cmake -S "$source" -B "$work/site$revision" -DVIDEO_CLIENT_BUILD_TESTS=OFF \
    -DFRAME_SERVER_ADDRESS=192.0.2.$revision -DVIDEO_CLIENT_PACKAGE_REVISION=$revision >/dev/null
  cmake --build "$work/site$revision" --parallel "$(nproc)" --target video-client package-files >/dev/null
  make_package "$work/site$revision" viewer "$work/site$revision-deb" >"$work/site$revision.path"
done
dpkg_root="$work/dpkg-root"
mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates"
touch "$dpkg_root/var/lib/dpkg/status" "$dpkg_root/var/lib/dpkg/available"
in_root() { dpkg --root="$dpkg_root" --force-depends --force-not-root --force-script-chrootless "$@"; }
in_root -i "$(cat "$work/site1.path")" >/dev/null 2>&1
installed() { dpkg-query --admindir="$dpkg_root/var/lib/dpkg" -W -f '${Version}' video-client; }
[ "$(installed)" = "${version}+site1" ] || fail "revision 1 did not install: $(installed)"
in_root -i "$(cat "$work/site2.path")" >/dev/null 2>&1
[ "$(installed)" = "${version}+site2" ] || fail "revision 2 did not upgrade revision 1: $(installed)"
grep -q 192.0.2.2 <<<"$(zcat "$dpkg_root/usr/share/man/man1/video-client.1.gz")" ||
  fail "after the upgrade, the installed viewer is not revision 2's"
# Its changelog was made when the build was configured, with SOURCE_DATE_EPOCH set.
signed=" -- video-client maintainers <video-client@example.org>  $(date -u -d @$SOURCE_DATE_EPOCH '+%a, %d %b %Y %H:%M:%S +0000')"
grep -qF "$signed" <<<"$(zcat "$dpkg_root/usr/share/doc/video-client/changelog.gz")" ||
  fail "the changelog is not signed and dated from the settings and SOURCE_DATE_EPOCH"
dpkg --compare-versions "${version}+site10" gt "${version}+site9" || fail "revision 10 is not newer than 9"
dpkg --compare-versions "${version}+site1" gt "$version" || fail "revision 1 is not newer than none"

# --- The unit: systemd finds no fault in it, judges it safe enough, and its
# ExecStart, expanded from the shipped settings as systemd does, serves.
unit_root="$work/unit-root"
cp -a "$work/server-root" "$unit_root"
cp -rn /usr/lib/systemd/system/. "$unit_root/usr/lib/systemd/system/" 2>/dev/null || true
# Its man pages are looked for as files of the package, not with man, which
# a bare machine may not have (with no man-db, verify's own check fails).
systemd-analyze verify --man=no --root="$unit_root" frame-server.service frame-server.socket \
  frame-relay@lobby.service ||
  fail "systemd-analyze verify finds fault with frame-server.service, frame-server.socket or frame-relay@.service"
for unit in frame-server.service frame-server.socket frame-relay@.service; do
  for reference in $(sed -n 's/^Documentation=//p' "$unit_root/usr/lib/systemd/system/$unit"); do
    [[ "$reference" =~ ^man:([^()]+)\(([0-9])\)$ ]] || continue
    page="usr/share/man/man${BASH_REMATCH[2]}/${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.gz"
    [ -f "$unit_root/$page" ] || fail "$unit: Documentation=$reference, but the package has no /$page"
  done
done
# The exposure that systemd-analyze security gives the unit, with what the
# unit root's /etc holds (a drop-in) too: its number, as 1.3.
exposure() {
  local rating
  rating=$(systemd-analyze security --offline=yes --root="$unit_root" frame-server.service 2>&1 | tail -1)
  echo "systemd-analyze security: $rating" >&2
  [[ "$rating" =~ ([0-9]+\.[0-9]+)\ (SAFE|OK) ]] && echo "${BASH_REMATCH[1]}"
}
below() { awk "BEGIN { exit !($1 < $2) }"; }
score=$(exposure) || fail "the unit is rated worse than OK"
below "${score:-10}" 1.6 || fail "the unit's exposure, ${score:-none}, is not below 1.6"
# The networks' drop-in, as a site installs it: no fault, and less exposure still.
dropin="$unit_root/etc/systemd/system/frame-server.service.d"
mkdir -p "$dropin"
cp "$unit_root/usr/share/doc/frame-server/examples/networks.conf" "$dropin/"
systemd-analyze verify --man=no --root="$unit_root" frame-server.service ||
  fail "systemd-analyze verify finds fault with the service and its networks' drop-in"
with_dropin=$(exposure) || fail "with the networks' drop-in, the unit is rated worse than OK"
below "${with_dropin:-10}" "${score:-0}" ||
  fail "the networks' drop-in leaves the exposure at ${with_dropin:-none}, from ${score:-none}"
rm -r "$unit_root/etc/systemd/system"
# The relay's template unit, as an instance: rated OK or better.
relay_security=$(systemd-analyze security --offline=yes --root="$unit_root" frame-relay@lobby.service 2>&1 | tail -1)
echo "systemd-analyze security of frame-relay@lobby.service: $relay_security"
grep -Eq ' (SAFE|OK) ' <<<"$relay_security" || fail "frame-relay@lobby.service is rated worse than OK: $relay_security"

declare -A setting
while IFS= read -r line; do
  [[ "$line" =~ ^([A-Z_][A-Z0-9_]*)=(.*)$ ]] || continue
  value=${BASH_REMATCH[2]}
  value=${value#\"} value=${value%\"}
  setting[${BASH_REMATCH[1]}]=$value
done <"$work/server-root/etc/default/frame-server"
exec_start=$(sed -n 's/^ExecStart=//p' "$work/server-root/usr/lib/systemd/system/frame-server.service")
# The credentials as systemd hands them to the service: without
# /etc/frame-server/source, its SetCredential= default.
credentials="$work/credentials"
mkdir -p "$credentials"
default_source=$(sed -n 's/^SetCredential=source://p' "$work/server-root/usr/lib/systemd/system/frame-server.service")
printf "%b" "$default_source" >"$credentials/source"
chmod 0400 "$credentials/source"
command=()
for word in $exec_start; do
  word=${word//%d/$credentials}
  if [[ "$word" =~ ^\$\{([A-Z_0-9]+)\}$ ]]; then
    command+=("${setting[${BASH_REMATCH[1]}]:-}")  # ${VAR}: one word, even when empty
  elif [[ "$word" =~ ^\$([A-Z_0-9]+)$ ]]; then
    read -ra split <<<"${setting[${BASH_REMATCH[1]}]:-}"  # $VAR: split at white space
    command+=("${split[@]}")
  else
    command+=("$word")
  fi
done
command[0]="$build/tools/frame-server/frame-server"  # the binary the package was made from
echo "ExecStart, expanded: ${command[*]}"
"${command[@]}" 2>"$work/server.log" &
server_pid=$!
port=${setting[FRAME_SERVER_PORT]}
for _ in $(seq 200); do
  grep -q "listening on" "$work/server.log" && break
  sleep 0.05
done
frame="$work/frame"
timeout 20 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port; printf '1\0' >&3; head -c 1555200 <&3" >"$frame" || true
[ "$(stat -c %s "$frame")" = 1555200 ] || fail "the service's command line served no whole frame: $(cat "$work/server.log")"
# The pattern's finder block follows its frame-number marker, in row 8.
[ "$(od -An -tx1 -j $(((8 * 960 + 264) * 3)) -N3 "$frame" | tr -d ' ')" = ff0080 ] ||
  fail "what the service served is not the test pattern"
kill "$server_pid"
wait "$server_pid" || fail "the server did not stop with status 0 on SIGTERM"
server_pid=""

[ "$failures" -eq 0 ] && echo "package: both as they should be"
exit $((failures > 0))
