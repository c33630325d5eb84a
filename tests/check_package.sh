#!/usr/bin/env bash
# Builds the Debian package from a build folder with CPack and checks, with
# dpkg-deb, what it holds: the files, Depends, the version and the address.
#   check_package.sh BUILD_DIR SOURCE_DIR VERSION ADDRESS
set -euo pipefail
build=$1 source=$2 version=$3 address=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/vc-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(find "$work" -maxdepth 1 -name '*.deb' -print -quit)
[ -n "$deb" ] || { echo "FAIL: cpack made no .deb"; exit 1; }
echo "package: $(basename "$deb")"
[ "$(basename "$deb")" = "video-client_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "the file is not named with its version and architecture"

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for file in usr/bin/video-client usr/bin/frame-server \
  usr/share/man/man1/video-client.1.gz usr/share/man/man1/frame-server.1.gz \
  usr/share/applications/video-client.desktop \
  usr/share/doc/video-client/copyright usr/share/doc/video-client/changelog.gz; do
  grep -q " \./$file\$" <<<"$contents" || fail "no /$file in the package"
done
grep -q '^-rwxr-xr-x \./usr/bin/video-client$' <<<"$contents" || fail "video-client is not 0755"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libopencv-core libopencv-highgui libopencv-videoio libopencv-imgcodecs; do
  grep -q "$library[0-9]" <<<"$depends" || fail "Depends names no $library"
done
dpkg-deb -f "$deb" Recommends | grep -qw qtwayland5 || fail "Recommends names no qtwayland5"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
dpkg-deb -f "$deb" Description | grep -qF "at $address, TCP port 2769" ||
  fail "the description does not name the server address $address"

# The changelog's newest entry is this version.
head -1 "$source/packaging/changelog" | grep -qF "video-client ($version)" ||
  fail "packaging/changelog does not start with version $version"

dpkg-deb -x "$deb" "$work/root"
desktop="$work/root/usr/share/applications/video-client.desktop"
for line in 'Exec=video-client' 'Terminal=false' 'Categories=AudioVideo;Video;Player;'; do
  grep -qxF "$line" "$desktop" || fail "the desktop entry has no line $line"
done
zcat "$work/root/usr/share/man/man1/video-client.1.gz" | grep -qF "$address" ||
  fail "video-client(1) does not name the server address"
grep -q '^License: Expat$' "$work/root/usr/share/doc/video-client/copyright" ||
  fail "the copyright file gives no MIT (Expat) licence"

[ "$failures" -eq 0 ] && echo "package: as it should be"
exit $((failures > 0))
