#!/usr/bin/env bash
# frame-server.service on a booted systemd, as a server host runs it: the
# package installed, enabled, killed, stopped, fed each kind of source,
# upgraded to a site's next revision, started on demand by frame-server.socket
# as on a desktop, fed by a camera's frame-relay@ instance, watched by
# Debian's Prometheus and node exporter, its events in the journal, and
# purged, in a container of this machine's own Debian release (its
# /etc/os-release), whose libraries the packages built here need.
#   check_service.sh BUILD_DIR SOURCE_DIR
# The container's root is made once with mmdebstrap, with the packages that
# frame-server depends on, and kept in BUILD_DIR/service-root; each run boots
# it with a throw-away layer on top (--volatile=overlay), with no network of
# its own, and runs commands in it with nsenter. Needs root, and a machine
# where a process may make a user namespace, as the services in the
# container do (PrivateUsers=, in the frame server's unit and in
# Prometheus's): exit 77 (a skip) without them. The kernel refuses one to a
# process in a chroot, as in CI's clean roots.
set -euo pipefail
build=$1 source=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "the service tests boot a container with systemd-nspawn: run them as root"
  exit 77
fi
if ! unshare --user true 2>/dev/null; then
  echo "no user namespace can be made here (in a chroot?), which the container's services need: the service tests are skipped"
  exit 77
fi
for tool in mmdebstrap systemd-nspawn nsenter dpkg-deb cpack ffmpeg ip; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (./test installs it)"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vc-service-XXXXXX")
nspawn_pid=""
# Two other hosts for the networks' drop-in: one on a network it allows, one not.
viewer_hosts=("vcsa-$$" "vcsb-$$")
encoder_pid=""
camera_pid=""
cleanup() {
  [ -n "$camera_pid" ] && kill "$camera_pid" 2>/dev/null || true
  [ -n "$encoder_pid" ] && kill "$encoder_pid" 2>/dev/null || true
  for host in "${viewer_hosts[@]}"; do ip netns del "$host" 2>/dev/null || true; done
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
note() { echo "--- $*"; }

# until_true LIMIT_S COMMAND...: polls COMMAND until it succeeds; false at the limit.
until_true() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

# --- Two server packages of a plain build: as it is, and the site's next
# revision (the same build with VIDEO_CLIENT_PACKAGE_REVISION=1).
packages="$build/service-packages"
cmake -S "$source" -B "$packages/build" -DVIDEO_CLIENT_BUILD_TESTS=OFF \
  -DVIDEO_CLIENT_PACKAGE_REVISION= >/dev/null
make_server_package() {
  rm -rf "$packages/$1"
  cpack --config "$packages/build/CPackConfig.cmake" -B "$packages/$1" -D VC_PACKAGE=server \
    >"$packages/$1.log" 2>&1 || { cat "$packages/$1.log"; return 1; }
  find "$packages/$1" -maxdepth 1 -name '*.deb' -print -quit
}
note "building the server packages"
first=$(make_server_package first)
cmake -S "$source" -B "$packages/build" -DVIDEO_CLIENT_PACKAGE_REVISION=1 >/dev/null
next=$(make_server_package next)
first_version=$(dpkg-deb -f "$first" Version) next_version=$(dpkg-deb -f "$next" Version)
echo "frame-server $first_version, then $next_version"
dpkg --compare-versions "$next_version" gt "$first_version" ||
  fail "revision 1's server ($next_version) is not newer than $first_version"

# --- The root: systemd and what the package depends on and recommends (the
# relay's GStreamer plugins), none of it fetched once the container runs.
depends="$(dpkg-deb -f "$first" Depends), $(dpkg-deb -f "$first" Recommends)"
# procps: ps, as a user of the machine would run it. Debian's Prometheus and
# node exporter watch the server as a site's would.
include=systemd,systemd-sysv,dbus,procps,prometheus,prometheus-node-exporter
IFS=, read -ra items <<<"$depends"
for item in "${items[@]}"; do
  name=${item%%|*}
  name=$(sed 's/(.*)//; s/ //g' <<<"$name")
  include+=",$name"
done
# This machine's release, from the mirrors that its apt reads: a stable
# release with its updates and security archive; testing, which has no
# VERSION_ID, alone, and with the mirror's copy of its Release file taken
# even past its Valid-Until date.
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
stable=$(. /etc/os-release && echo "${VERSION_ID:-}")
[ -n "$release" ] || { echo "FAIL: /etc/os-release names no VERSION_CODENAME to make the root of"; exit 1; }
mirror=$(source "$source/scripts/setup.sh" && debian_mirror)
options=("--include=$include") sources=("deb $mirror $release main")
if [ -n "$stable" ]; then
  sources+=("deb $mirror $release-updates main"
    "deb $(source "$source/scripts/setup.sh" && debian_mirror security) $release-security main")
else
  options+=(--aptopt='Acquire::Check-Valid-Until "false"')
fi
made_with="${options[*]} $release ${sources[*]}"
root="$build/service-root"
if [ ! -x "$root/usr/bin/dpkg" ] || [ "$(cat "$root.packages" 2>/dev/null)" != "$made_with" ]; then
  note "making the container's root with mmdebstrap ($made_with)"
  rm -rf "$root" "$root.packages"
  mmdebstrap --variant=apt "${options[@]}" "$release" "$root" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -20 "$work/mmdebstrap.log"; echo "FAIL: mmdebstrap could not make the root"; exit 1; }
  echo "$made_with" >"$root.packages"
fi

# --- Boot it.
note "booting the container"
machine="vc-service-$$"
# A host's services may lock memory up to their limit; nspawn forbids it to a
# container without CAP_IPC_LOCK, and libgcrypt, which FFmpeg loads, would
# then warn of "insecure memory" at each start. The unit's device policy and
# IPAddressDeny= are BPF programs that its systemd loads, as a host's does:
# nspawn's own filter forbids bpf() to a container otherwise.
systemd-nspawn --quiet --directory="$root" --volatile=overlay --boot --private-network \
  --register=no --keep-unit --machine="$machine" --capability=CAP_IPC_LOCK \
  --system-call-filter=bpf >"$work/console.log" 2>&1 </dev/null &
nspawn_pid=$!
# The container's PID 1: a process of nspawn's (a child, or the child of its
# short-lived first child) that is number 1 in a PID namespace of its own.
leader=""
find_leader() {
  local status pid ppid
  for status in /proc/[0-9]*/status; do
    grep -qE '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "$status" 2>/dev/null || continue
    pid=${status#/proc/} pid=${pid%/status}
    ppid=$(awk '/^PPid:/ { print $2 }' "$status" 2>/dev/null)
    if [ "$ppid" = "$nspawn_pid" ] ||
      [ "$(awk '/^PPid:/ { print $2 }' "/proc/$ppid/status" 2>/dev/null)" = "$nspawn_pid" ]; then
      leader=$pid
      return 0
    fi
  done
  return 1
}
until_true 60 find_leader || { cat "$work/console.log"; echo "FAIL: the container did not start"; exit 1; }
# Its namespaces and its root: where nspawn runs in a chroot, the container's
# root is a chroot of its own in its mount namespace, not that namespace's root.
in_ct() { nsenter --target "$leader" --all --root --wd "$@"; }
booted() {
  local state
  state=$(in_ct systemctl is-system-running 2>/dev/null || true)
  [ "$state" = running ] || [ "$state" = degraded ]
}
until_true 120 booted || {
  cat "$work/console.log"
  echo "FAIL: the container's systemd did not finish booting: $(in_ct systemctl is-system-running)"
  exit 1
}
in_ct systemctl --failed --no-legend | sed 's/^/  failed at boot (not ours): /' || true
# /tmp in the container is a tmpfs of its own: files go to /root and /srv.
cp "$first" "$next" "/proc/$leader/root/root/"
first_in=/root/$(basename "$first") next_in=/root/$(basename "$next")

unit() { in_ct systemctl show -p "$1" --value frame-server.service; }
active() { [ "$(unit ActiveState)" = active ]; }
journal() { in_ct journalctl -q -u frame-server.service --no-pager -o cat "$@"; }
# frames N FILE: N whole frames read from the container's port 2769, in FILE.
frames() {
  nsenter --target "$leader" --net timeout 60 bash -c \
    "exec 3<>/dev/tcp/127.0.0.1/2769; printf '1\0' >&3; head -c $(($1 * 1555200)) <&3" \
    >"$2" 2>/dev/null || true
  [ "$(stat -c %s "$2")" = $(($1 * 1555200)) ]
}
# The pattern's finder block follows its frame-number marker, in row 8.
is_pattern() { [ "$(od -An -tx1 -j $(((8 * 960 + 264) * 3)) -N3 "$1" | tr -d ' ')" = ff0080 ]; }
# A line in the journal, which has it soon after it was written, not at once.
journal_says() { journal | grep -qF -- "$1"; }
journal_has() { in_ct journalctl -q -u frame-server.service -o cat "_PID=$1" | grep -qF -- "$2"; }
# The container's frame-server processes, seen from here.
server_processes() {
  local ns p
  ns=$(readlink "/proc/$leader/ns/pid")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] &&
      [ "$(cat "$p/comm" 2>/dev/null)" = frame-server ] && echo "${p#/proc/}"
  done
  return 0
}
set_source() {
  sed -i "s|^FRAME_SERVER_SOURCE=.*|FRAME_SERVER_SOURCE=$1|" "/proc/$leader/root/etc/default/frame-server"
}

# --- Installed: neither enabled nor running.
note "installing $first_version"
in_ct dpkg -i "$first_in" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
[ "$(in_ct systemctl is-enabled frame-server.service 2>&1)" = disabled ] ||
  fail "installed, the service is $(in_ct systemctl is-enabled frame-server.service 2>&1), not disabled"
[ "$(unit ActiveState)" = inactive ] || fail "installed, the service is $(unit ActiveState)"
[ "$(in_ct systemctl is-enabled frame-server.socket 2>&1)" = disabled ] ||
  fail "installed, the socket is $(in_ct systemctl is-enabled frame-server.socket 2>&1), not disabled"

# --- Enabled: it serves, stays up, and says where it stands.
note "enable --now"
in_ct systemctl enable --now frame-server.service >/dev/null 2>&1 || fail "enable --now failed"
until_true 30 active || fail "enabled, the service is $(unit ActiveState): $(journal | tail -5)"
frames 2 "$work/frames" || fail "the service served no whole frame: $(journal | tail -5)"
is_pattern "$work/frames" || fail "what the service served is not the test pattern"
first_pid=$(unit MainPID)
# A MainPID of 0 (no process) would make the kill below one of every process
# in this test's own process group.
[ "${first_pid:-0}" -gt 0 ] 2>/dev/null || {
  fail "the service has no main process: $(unit ActiveState): $(journal | tail -5)"
  exit 1
}
# Up for 10 s with no restart: the status ticks and the watchdog's signs of
# life come in that time.
deadline=$((SECONDS + 10))
while [ $SECONDS -lt $deadline ]; do
  active && [ "$(unit MainPID)" = "$first_pid" ] || break
  sleep 0.5
done
[ "$(unit MainPID)" = "$first_pid" ] && [ "$(unit NRestarts)" = 0 ] && active ||
  fail "the service did not stay up: $(unit ActiveState), $(unit NRestarts) restarts: $(journal | tail -5)"
status_text=$(unit StatusText)
echo "StatusText: $status_text"
grep -q 'viewer.*source pattern' <<<"$status_text" || fail "no status for systemctl status: '$status_text'"
in_ct systemctl status frame-server.service --no-pager 2>&1 | grep -qF "Status: \"$status_text\"" ||
  fail "systemctl status does not show the status"
journal | grep -F "insecure memory" &&
  fail "the journal has a line of libgcrypt's about insecure memory at the server's start"
security=$(in_ct systemd-analyze security frame-server.service 2>&1 | tail -1)
echo "systemd-analyze security, booted: $security"
grep -Eq ' (SAFE|OK) ' <<<"$security" || fail "the unit is rated worse than OK: $security"

# --- kill -9: restarted, serving again.
note "kill -9"
in_ct bash -c "kill -KILL $first_pid"  # its number in the container
restarted() { active && [ "$(unit MainPID)" != "$first_pid" ] && [ "$(unit MainPID)" != 0 ]; }
until_true 60 restarted || fail "after kill -9 the service was not restarted: $(unit ActiveState)"
frames 1 "$work/frames" || fail "restarted, the service served no whole frame"

# --- stop: exit 0, with its lines.
note "stop"
start=$(date +%s%N)
in_ct systemctl stop frame-server.service
echo "systemctl stop took $((($(date +%s%N) - start) / 1000000)) ms"
[ "$(unit Result)" = success ] && [ "$(unit ExecMainStatus)" = 0 ] ||
  fail "stopped, the service's result is $(unit Result), status $(unit ExecMainStatus)"
until_true 30 journal_says "SIGTERM: stopping" ||
  fail "the journal has no stop line: $(journal | tail -3)"

# --- Sources, each in the running service:
#   NAME | SOURCE | what must follow
# serves: whole frames, past a clip's end for a file; waits: the service
# stays up with no restart, and the journal has the line.
mkdir -p "/proc/$leader/root/srv/frame-server" "/proc/$leader/root/home/user"
clip=$work/clip.mp4
# One second at 10 frames/s: 30 frames in a row are three times round.
ffmpeg -v error -f lavfi -i testsrc=size=960x540:rate=10 -t 1 -pix_fmt yuv420p -y "$clip"
install -m 0644 "$clip" "/proc/$leader/root/srv/frame-server/clip.mp4"
install -m 0644 "$clip" "/proc/$leader/root/home/user/clip.mp4"
while IFS='|' read -r name src expect line; do
  name=$(xargs <<<"$name") src=$(xargs <<<"$src") expect=$(xargs <<<"$expect") line=$(xargs <<<"$line")
  note "source: $name"
  set_source "$src"
  in_ct systemctl reset-failed frame-server.service 2>/dev/null || true
  in_ct systemctl restart frame-server.service ||
    fail "$name: the restart failed: $(journal -n 10)"
  until_true 30 active || { fail "$name: the service is $(unit ActiveState)"; continue; }
  pid=$(unit MainPID)
  case $expect in
    serves)
      frames 30 "$work/frames" || fail "$name: fewer than 30 whole frames: $(journal -n 5)"
      ;;
    waits)
      # It tries again at 1, 2 and 4 s; a process that exited would be
      # restarted within these 8 s.
      until_true 30 journal_has "$pid" "$line" ||
        fail "$name: the journal has no line with '$line': $(journal -n 5)"
      sleep 8
      ;;
  esac
  [ "$(unit MainPID)" = "$pid" ] && active ||
    fail "$name: the server did not stay up ($(unit ActiveState), $(unit NRestarts) restarts): $(journal -n 5)"
done <<'EOF'
pattern     | pattern                      | serves |
a file      | /srv/frame-server/clip.mp4   | serves |
under /home | /home/user/clip.mp4          | waits  | this service may not read /home (ProtectHome=
no camera   | camera:0                     | waits  | source not available: no capture device /dev/video0
EOF
set_source pattern
in_ct systemctl restart frame-server.service || fail "the restart failed: $(journal -n 10)"
until_true 30 active || fail "with the pattern again, the service is $(unit ActiveState)"

# --- A camera, though the service sees no other user (PrivateUsers=): its
# device opens through the video group. The node has no driver behind it, so
# an open that its permissions let through says "No such device or address";
# one that they do not, "Permission denied".
note "a camera's device, opened through the video group"
dropins=/proc/$leader/root/etc/systemd/system/frame-server.service.d
mkdir -p "$dropins"
if ! grep -qw video4linux /proc/devices; then
  # No V4L2 driver in this kernel: DeviceAllow=char-video4linux names no
  # device, as on a host with no camera. The node itself stands for it.
  printf '[Service]\nDeviceAllow=/dev/video0 rw\n' >"$dropins/camera-node.conf"
  in_ct systemctl daemon-reload
fi
in_ct mknod -m 0660 /dev/video0 c 81 0
set_source camera:0
pid=""
while IFS='|' read -r name group line; do
  name=$(xargs <<<"$name") group=$(xargs <<<"$group") line=$(xargs <<<"$line")
  in_ct chgrp "$group" /dev/video0
  if [ -z "$pid" ]; then
    in_ct systemctl restart frame-server.service || fail "the restart failed: $(journal -n 10)"
    until_true 30 active || fail "with a camera, the service is $(unit ActiveState)"
    pid=$(unit MainPID)
  fi
  until_true 30 journal_has "$pid" "$line" ||
    fail "camera, $name: the journal has no line with '$line': $(journal -n 5)"
done <<'CAMERAS'
its group video | video | source not available: cannot open the capture device /dev/video0: No such device or address
root alone      | root  | source still not available: cannot open the capture device /dev/video0: Permission denied
CAMERAS
[ "$(unit PrivateUsers)" = yes ] || fail "the service runs with PrivateUsers=$(unit PrivateUsers)"
map=$(in_ct cat "/proc/$pid/uid_map" | xargs)
[ "$map" != "0 0 4294967295" ] || fail "the server is in the machine's own user namespace (uid_map: $map)"
rm -f "/proc/$leader/root/dev/video0" "$dropins/camera-node.conf"
in_ct systemctl daemon-reload
set_source pattern

# --- The networks' drop-in that the package ships: the kernel lets in the
# site's viewers alone (IPAddressAllow=192.0.2.0/24 and localhost), before
# any handshake. Without it, viewers on both networks get frames; with it, a
# viewer on that network does, one on another cannot connect, and the server
# never hears of it.
note "IPAddressDeny=any and IPAddressAllow=, from the shipped drop-in"
settings=/proc/$leader/root/etc/default/frame-server
sed -i 's|^FRAME_SERVER_BIND=.*|FRAME_SERVER_BIND=0.0.0.0|' "$settings"
# viewer_host NAME SERVER_ADDRESS ADDRESS: a namespace of its own, joined to
# the container's by a veth pair, the container's end at SERVER_ADDRESS/24.
viewer_host() {
  local inside=${1%%-*}
  ip netns add "$1"
  ip -n "$1" link add v0 type veth peer name "$inside" netns "$leader"
  ip -n "$1" addr add "$3/24" dev v0
  ip -n "$1" link set v0 up
  ip -n "$1" link set lo up
  nsenter --target "$leader" --net ip addr add "$2/24" dev "$inside"
  nsenter --target "$leader" --net ip link set "$inside" up
}
viewer_host "${viewer_hosts[0]}" 192.0.2.1 192.0.2.2
viewer_host "${viewer_hosts[1]}" 203.0.113.1 203.0.113.2
# from_host HOST SERVER N FILE: N whole frames from SERVER:2769, read on HOST.
from_host() {
  ip netns exec "$1" timeout 30 bash -c \
    "exec 3<>/dev/tcp/$2/2769; printf '1\0' >&3; head -c $(($3 * 1555200)) <&3" >"$4" 2>/dev/null || true
  [ "$(stat -c %s "$4")" = $(($3 * 1555200)) ]
}
in_ct systemctl restart frame-server.service || fail "the restart failed: $(journal -n 10)"
until_true 30 active || fail "on 0.0.0.0, the service is $(unit ActiveState)"
from_host "${viewer_hosts[1]}" 203.0.113.1 1 "$work/frames" ||
  fail "without the drop-in, a viewer on the second network got no whole frame: $(journal -n 5)"
install -m 0644 "/proc/$leader/root/usr/share/doc/frame-server/examples/networks.conf" \
  "$dropins/networks.conf"
in_ct systemctl daemon-reload
in_ct systemctl restart frame-server.service || fail "the restart failed: $(journal -n 10)"
until_true 30 active || fail "with the networks' drop-in, the service is $(unit ActiveState)"
pid=$(unit MainPID)
[ -n "$(unit IPAddressDeny)" ] || fail "the drop-in's IPAddressDeny= is not in force"
from_host "${viewer_hosts[0]}" 192.0.2.1 2 "$work/frames" ||
  fail "a viewer on an allowed network got no whole frame: $(journal -n 5)"
is_pattern "$work/frames" || fail "what the allowed viewer got is not the test pattern"
frames 1 "$work/frames" || fail "a viewer on the container's loopback got no whole frame"
# Its SYN is dropped: the connection never opens, however long it is given.
ip netns exec "${viewer_hosts[1]}" timeout 10 bash -c 'exec 3<>/dev/tcp/203.0.113.1/2769' 2>/dev/null &&
  fail "a viewer on a network that the drop-in leaves out connected"
journal_has "$pid" 203.0.113.2 && fail "the server heard of the left-out viewer: $(journal -n 5)"
# A multicast stream is let in by its encoder's address, not by its group:
# from an encoder on the allowed network it plays; from one on the other,
# nothing comes of it.
set_source udp://239.255.7.1:5000
while IFS='|' read -r name index from expect; do
  name=$(xargs <<<"$name") index=$(xargs <<<"$index") from=$(xargs <<<"$from")
  expect=$(xargs <<<"$expect")
  host=${viewer_hosts[$index]}
  ip -n "$host" route replace 224.0.0.0/4 dev v0
  nsenter --target "$leader" --net ip route replace 224.0.0.0/4 dev "${host%%-*}"
  ip netns exec "$host" ffmpeg -v error -re -f lavfi -i testsrc=size=320x240:rate=10 -t 60 \
    -c:v mpeg2video -g 5 -f mpegts "udp://239.255.7.1:5000?pkt_size=1316&ttl=1&localaddr=$from" \
    </dev/null >/dev/null 2>&1 &
  encoder_pid=$!
  in_ct systemctl restart frame-server.service || fail "the restart failed: $(journal -n 10)"
  until_true 30 active || fail "multicast $name: the service is $(unit ActiveState)"
  pid=$(unit MainPID)
  until_true 60 journal_has "$pid" "$expect" ||
    fail "multicast $name: the journal has no line with '$expect': $(journal -n 5)"
  if [ "$expect" != "source live" ] && journal_has "$pid" "source live"; then
    fail "multicast $name: the stream played: $(journal -n 5)"
  fi
  kill "$encoder_pid" 2>/dev/null || true
  wait "$encoder_pid" 2>/dev/null || true
done <<'MULTICAST'
from the allowed network | 0 | 192.0.2.2   | source live
from another network     | 1 | 203.0.113.2 | source not available: udp://239.255.7.1:5000: cannot open: nothing came for
MULTICAST
set_source pattern
for host in "${viewer_hosts[@]}"; do ip netns del "$host"; done
rm "$dropins/networks.conf"
sed -i 's|^FRAME_SERVER_BIND=.*|FRAME_SERVER_BIND=127.0.0.1|' "$settings"
in_ct systemctl daemon-reload
in_ct systemctl restart frame-server.service || fail "the restart failed: $(journal -n 10)"
until_true 30 active || fail "without the drop-in, the service is $(unit ActiveState)"

# --- A source with a password in it, kept in /etc/frame-server/source and
# handed to the service as a credential: it is served, and the password is in
# nothing that a user of the machine can read, nor in the journal. A clip
# whose name carries a token stands for a camera's URL.
note "a source with a password, from /etc/frame-server/source"
secret=S3cretPw
secret_clip="/srv/frame-server/clip.mp4?token=$secret"
install -m 0644 "$clip" "/proc/$leader/root$secret_clip"
install -d -m 0700 "/proc/$leader/root/etc/frame-server"
printf 'file://%s\n' "$secret_clip" >"/proc/$leader/root/etc/frame-server/source"
chmod 0600 "/proc/$leader/root/etc/frame-server/source"
set_source pattern  # the file wins over the settings
in_ct systemctl restart frame-server.service || fail "the restart failed: $(journal -n 10)"
until_true 30 active || fail "with the source as a credential, the service is $(unit ActiveState)"
frames 30 "$work/frames" || fail "the source from the credential served no frames: $(journal -n 5)"
is_pattern "$work/frames" && fail "the service served the settings' pattern, not the credential's source"
as_user() { in_ct runuser -u nobody -- "$@" 2>&1 || true; }
for shown in "ps -eo args" "systemctl status frame-server --no-pager" "systemctl show frame-server"; do
  # shellcheck disable=SC2086 # the command's words
  grep -qF "$secret" <<<"$(as_user $shown)" && fail "$shown, as a user of the machine, shows the password"
done
readable=$(in_ct runuser -u nobody -- find /etc -type f -readable -exec grep -lF "$secret" {} + \
  2>/dev/null || true)
[ -z "$readable" ] || fail "a user of the machine reads the password in $readable"
grep -qF "$secret" <<<"$(journal)" && fail "the journal holds the password: $(journal | grep -F "$secret" | head -3)"
journal_says "token=***" || fail "the journal does not name the source with its token hidden: $(journal -n 5)"
rm -r "/proc/$leader/root/etc/frame-server"
in_ct systemctl restart frame-server.service || fail "the restart failed: $(journal -n 10)"
until_true 30 active || fail "without the credential again, the service is $(unit ActiveState)"
frames 1 "$work/frames" && is_pattern "$work/frames" ||
  fail "without the file, the service does not serve the settings' source"

# --- An upgrade to the next revision: restarted on the new binary.
note "upgrading to $next_version"
before=$(unit MainPID)
in_ct dpkg -i "$next_in" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "the upgrade failed"; }
[ "$(in_ct dpkg-query -W -f '${Version}' frame-server)" = "$next_version" ] ||
  fail "after the upgrade frame-server is $(in_ct dpkg-query -W -f '${Version}' frame-server)"
until_true 30 active || fail "after the upgrade the service is $(unit ActiveState)"
after=$(unit MainPID)
[ "$after" != "$before" ] || fail "the upgrade did not restart the service"
# Where nspawn runs in a chroot, the path has the chroot's in front. The
# frame-server program has run the server in its place, as the same process.
exe=$(in_ct readlink "/proc/$after/exe" || true)
case $exe in
  */usr/lib/frame-server/frame-server) ;;
  *) fail "after the upgrade the server runs $exe" ;;
esac
in_ct grep -q '(deleted)' "/proc/$after/maps" && fail "after the upgrade the server maps a deleted file"
frames 1 "$work/frames" || fail "after the upgrade the service served no whole frame"

# --- On demand, as on a desktop: the socket starts the server at a viewer's
# connection, and the server exits once no viewer has been there for
# --idle-exit; the socket goes on listening and starts it again.
note "frame-server.socket, --idle-exit"
sed -i 's|^FRAME_SERVER_OPTIONS=.*|FRAME_SERVER_OPTIONS="--idle-exit 3"|' \
  "/proc/$leader/root/etc/default/frame-server"
in_ct systemctl disable --now frame-server.service >/dev/null 2>&1
in_ct systemctl enable --now frame-server.socket >/dev/null 2>&1 || fail "enable --now of the socket failed"
socket_state() { in_ct systemctl show -p ActiveState --value frame-server.socket; }
[ "$(socket_state)" = active ] || fail "the socket is $(socket_state)"
[ "$(unit ActiveState)" = inactive ] || fail "with the socket alone the service is $(unit ActiveState)"
inactive() { [ "$(unit ActiveState)" = inactive ]; }
for round in first second; do
  start=$(date +%s%N)
  frames 1 "$work/frames" || fail "$round connection to the socket: no whole frame: $(journal -n 5)"
  echo "$round connection to the socket: the first frame after $((($(date +%s%N) - start) / 1000000)) ms"
  is_pattern "$work/frames" || fail "$round connection to the socket: not the test pattern"
  until_true 30 journal_says "(a socket from systemd)" ||
    fail "the server did not take the socket from systemd: $(journal -n 5)"
  until_true 60 inactive || fail "$round: no exit after --idle-exit 3: $(unit ActiveState)"
  [ "$(unit Result)" = success ] || fail "$round: the idle exit's result is $(unit Result)"
  [ "$(socket_state)" = active ] || fail "$round: after the idle exit the socket is $(socket_state)"
  [ -z "$(server_processes)" ] || fail "$round: a frame-server process is left after the idle exit"
done
until_true 30 journal_says "no viewer for 3 s: exiting (--idle-exit)" || fail "no line for the idle exit"

# --- A camera's relay, as a building runs one: frame-relay@lobby reads a
# camera whose keyframes are 10 s apart (ffmpeg on this host, sending into the
# container's network), and a desktop's frame server, started on demand by
# its socket, reads the camera through the relay.
note "frame-relay@lobby, and a desktop's frame server through it"
relay_unit() { in_ct systemctl show -p "$1" --value frame-relay@lobby.service; }
relay_journal() { in_ct journalctl -q -u frame-relay@lobby.service --no-pager -o cat; }
nsenter --target "$leader" --net ffmpeg -hide_banner -loglevel error -re \
  -f lavfi -i testsrc2=size=960x540:rate=30 -c:v libx264 -preset ultrafast -tune zerolatency \
  -g 300 -f mpegts 'udp://127.0.0.1:5600?pkt_size=1316' </dev/null >"$work/camera.log" 2>&1 &
camera_pid=$!
install -d "/proc/$leader/root/etc/frame-relay"
printf 'FRAME_RELAY_SOURCE=udp://127.0.0.1:5600\nFRAME_RELAY_PORT=7001\n' \
  >"/proc/$leader/root/etc/frame-relay/lobby.conf"
in_ct systemctl enable --now frame-relay@lobby.service >/dev/null 2>&1 ||
  fail "enable --now of frame-relay@lobby failed: $(relay_journal | tail -5)"
relay_live() { grep -q 'source live' <<<"$(relay_unit StatusText)"; }
until_true 60 relay_live ||
  fail "the relay's status is '$(relay_unit StatusText)' ($(relay_unit ActiveState)): $(relay_journal | tail -5)"
echo "the relay's StatusText: $(relay_unit StatusText)"
# Its metrics file, where the unit has it, for node exporter: readable by all.
relay_prom="/proc/$leader/root/run/frame-relay/lobby.prom"
relay_file_live() { grep -q '^frame_relay_source_up{port="7001"} 1$' "$relay_prom" 2>/dev/null; }
until_true 30 relay_file_live ||
  fail "the relay's metrics file does not say its source is up: $(head -c 600 "$relay_prom" 2>&1)"
[ "$(stat -c %a "$relay_prom")" = 644 ] || fail "the relay's metrics file is not 0644"
security=$(in_ct systemd-analyze security frame-relay@lobby.service 2>&1 | tail -1)
echo "systemd-analyze security of frame-relay@lobby, booted: $security"
grep -Eq ' (SAFE|OK) ' <<<"$security" || fail "frame-relay@lobby is rated worse than OK: $security"
set_source tcp://127.0.0.1:7001
until_true 60 inactive || fail "the desktop's server did not idle out: $(unit ActiveState)"
start=$(date +%s%N)
frames 30 "$work/frames" || fail "through the relay: fewer than 30 whole frames: $(journal -n 5)"
echo "through the relay, on demand: 30 frames after $((($(date +%s%N) - start) / 1000000)) ms"
is_pattern "$work/frames" && fail "through the relay the desktop served its pattern, not the camera"
until_true 30 journal_says "source tcp://127.0.0.1:7001" ||
  fail "the desktop's server did not read the relay: $(journal -n 5)"
relay_connected() { relay_journal | grep -q '127.0.0.1:[0-9]* connected'; }
until_true 30 relay_connected || fail "the relay's journal has no client: $(relay_journal | tail -5)"
[ "$(relay_unit NRestarts)" = 0 ] || fail "the relay restarted $(relay_unit NRestarts) times"
kill "$camera_pid" 2>/dev/null
camera_pid=""
set_source pattern

# --- Watched: Debian's Prometheus scrapes a building server's endpoint
# (--metrics) and node exporter, which reads the server's file
# (--metrics-file, in the package's /run/frame-server, linked from node
# exporter's folder as the README says). The source is a live stream that
# ffmpeg sends to the container's loopback; Prometheus's HTTP API says the
# source is up through both, then down once the sender stops. The journal
# has the loss with its MESSAGE_ID and priority, and journalctl -x explains it.
note "metrics: Prometheus and node exporter"
in_ct systemctl disable --now frame-server.socket >/dev/null 2>&1
set_source udp://127.0.0.1:5000
sed -i 's|^FRAME_SERVER_OPTIONS=.*|FRAME_SERVER_OPTIONS="--metrics 127.0.0.1:9464 --metrics-file /run/frame-server/metrics.prom"|' \
  "/proc/$leader/root/etc/default/frame-server"
ln -sf /run/frame-server/metrics.prom \
  "/proc/$leader/root/var/lib/prometheus/node-exporter/frame-server.prom"
cat >"/proc/$leader/root/etc/prometheus/prometheus.yml" <<'PROMETHEUS'
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: frame-server
    static_configs:
      - targets: ['127.0.0.1:9464']
  - job_name: node
    static_configs:
      - targets: ['127.0.0.1:9100']
PROMETHEUS
in_ct systemctl restart prometheus prometheus-node-exporter || fail "Prometheus did not start"
sender_log=$work/sender.log
start_sender() {
  nsenter --target "$leader" --net ffmpeg -nostdin -v error -re -f lavfi \
    -i testsrc=size=960x540:rate=25 -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p \
    -f mpegts udp://127.0.0.1:5000 >>"$sender_log" 2>&1 &
  sender_pid=$!
}
start_sender
in_ct systemctl restart frame-server.service || fail "the restart failed: $(journal -n 10)"
until_true 30 active || fail "with metrics, the service is $(unit ActiveState): $(journal -n 5)"
# prom_says JOB VALUE: Prometheus's API has frame_server_source_up of that job at VALUE.
prom_says() {
  local answer
  answer=$(nsenter --target "$leader" --net /usr/bin/python3 - "$1" <<'QUERY' 2>"$work/query.err"
import json, sys, urllib.parse, urllib.request
query = 'frame_server_source_up{job="%s"}' % sys.argv[1]
url = 'http://127.0.0.1:9090/api/v1/query?' + urllib.parse.urlencode({'query': query})
result = json.load(urllib.request.urlopen(url, timeout=5))['data']['result']
print(result[0]['value'][1] if result else 'none')
QUERY
  ) || return 1
  [ "$answer" = "$2" ]
}
for job in frame-server node; do
  until_true 120 prom_says "$job" 1 ||
    fail "Prometheus does not have frame_server_source_up 1 from $job: $(journal -n 5)
the query: $(tail -n 3 "$work/query.err")
Prometheus: $(in_ct systemctl is-active prometheus) $(in_ct journalctl -q -u prometheus --no-pager -o cat -n 5)"
done
echo "one scrape of the building server's endpoint:"
nsenter --target "$leader" --net curl -s http://127.0.0.1:9464/metrics | grep -v '^#' | head -40
[ "$(stat -c %a "/proc/$leader/root/run/frame-server/metrics.prom")" = 644 ] ||
  fail "the metrics file is not 0644 under the unit's UMask"
kill "$sender_pid"
wait "$sender_pid" 2>/dev/null || true
for job in frame-server node; do
  until_true 120 prom_says "$job" 0 ||
    fail "after the sender stopped, Prometheus does not have frame_server_source_up 0 from $job"
done
lost_id=4cbef69361d3498caa31a4ea06b8efff
until_true 30 journal_says "source lost" || fail "no line for the lost source: $(journal -n 5)"
[ -n "$(in_ct journalctl -q -u frame-server.service -o cat MESSAGE_ID=$lost_id)" ] ||
  fail "journalctl MESSAGE_ID=$lost_id finds no lost source"
[ -n "$(in_ct journalctl -q -u frame-server.service -o cat -p warning MESSAGE_ID=$lost_id)" ] ||
  fail "the lost source is not a warning in the journal"
[ -z "$(in_ct journalctl -q -u frame-server.service -o cat -p warning MESSAGE_ID=fb8d5a781c954e46a8576594b93502e4)" ] ||
  fail "a viewer that left is more than info in the journal"
echo "journalctl -x for the lost source:"
in_ct journalctl -x -u frame-server.service --no-pager MESSAGE_ID=$lost_id | tail -25 | tee "$work/explained"
grep -q "Subject: frame-server: the source is lost or not available" "$work/explained" ||
  fail "journalctl -x does not explain the lost source (the catalog)"
start_sender
until_true 60 journal_says "source back" || fail "no line for the source's return"
frames 1 "$work/frames" || fail "the live source served no whole frame: $(journal -n 5)"
# Each kind of event, found by its MESSAGE_ID: live, lost, back, a viewer
# that connected and left.
for event in "0fec466d45ed453492d42e0dd4116a3a source live" "$lost_id source lost" \
  "fcdd37c07d274102a98b01f073d193c9 source back" "b5eda903eae6465b994d536d30f72a13 : streaming" \
  "fb8d5a781c954e46a8576594b93502e4  skipped, "; do
  id=${event%% *} line=${event#* }
  found() { in_ct journalctl -q -u frame-server.service -o cat "MESSAGE_ID=$id" | grep -qF -- "$line"; }
  until_true 30 found || fail "journalctl MESSAGE_ID=$id finds no line with '$line'"
done
kill "$sender_pid"
wait "$sender_pid" 2>/dev/null || true
in_ct systemctl stop frame-server.service
grep -q '^frame_server_running 0$' "/proc/$leader/root/run/frame-server/metrics.prom" ||
  fail "after the stop the metrics file does not say frame_server_running 0"
in_ct systemctl stop prometheus prometheus-node-exporter

# --- Purged: stopped, and nothing of it left.
note "purge"
# The admin's source goes with the purge too.
install -d -m 0700 "/proc/$leader/root/etc/frame-server"
install -m 0600 /dev/null "/proc/$leader/root/etc/frame-server/source"
in_ct dpkg --purge frame-server >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "the purge failed"; }
[ "$(unit ActiveState)" != active ] || fail "purged, the service is still active"
[ -z "$(server_processes)" ] || fail "purged, a frame-server process is still running"
[ "$(relay_unit ActiveState)" != active ] || fail "purged, frame-relay@lobby is still active"
for path in /usr/bin/frame-server /etc/default/frame-server /etc/frame-server /run/frame-server \
  /usr/bin/frame-relay /etc/default/frame-relay /run/frame-relay \
  /etc/systemd/system/multi-user.target.wants/frame-relay@lobby.service \
  /etc/systemd/system/multi-user.target.wants/frame-server.service \
  /etc/systemd/system/sockets.target.wants/frame-server.socket \
  /etc/systemd/system/frame-server.service /var/lib/systemd/deb-systemd-helper-enabled/frame-server.service.dsh-also; do
  [ -e "/proc/$leader/root$path" ] || [ -L "/proc/$leader/root$path" ] && fail "purged, $path is left"
done
in_ct dpkg -i "$first_in" >/dev/null 2>&1 || fail "reinstalling after the purge failed"
[ "$(in_ct systemctl is-enabled frame-server.service 2>&1)" = disabled ] ||
  fail "reinstalled after a purge, the service is $(in_ct systemctl is-enabled frame-server.service 2>&1)"
[ "$(unit ActiveState)" = inactive ] || fail "reinstalled after a purge, the service is $(unit ActiveState)"
[ "$(in_ct systemctl is-enabled frame-server.socket 2>&1)" = disabled ] ||
  fail "reinstalled after a purge, the socket is $(in_ct systemctl is-enabled frame-server.socket 2>&1)"

[ "$failures" -eq 0 ] && echo "service: as it should be"
exit $((failures > 0))
