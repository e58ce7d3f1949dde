#!/usr/bin/env bash
# A private mDNS world for the discovery tests: a network namespace whose lo
# carries 198.51.100.7 (Avahi counts lo as a relevant interface), a system-type
# dbus-daemon listening on a socket in a state folder, and an avahi-daemon on
# that bus inside the namespace. Nothing touches the host's network, bus or
# Avahi. Needs root.
#
#   start_mdns_services.sh start NAME [--bus-only]   idempotent; --bus-only stops Avahi
#   start_mdns_services.sh stop NAME                  stops both by recorded pid, deletes the namespace
#   start_mdns_services.sh link NAME OTHER            joins two started worlds by a veth pair
#                                                     (10.251.0.1/24 in NAME, 10.251.0.2/24 in OTHER)
#   start_mdns_services.sh check                      are the tools there and may we make namespaces?
#   start_mdns_services.sh                            the same check, reported but never failing: the
#                                                     tests start and stop their own worlds
#
# NAME is the namespace's name and the state folder's (under $TMPDIR or /tmp).
# A client reaches the daemon with DBUS_SYSTEM_BUS_ADDRESS=unix:path=<state>/bus.
# Namespaces named kivmdns-<pid>[-suffix] whose test process is gone are
# cleaned up at each start.
set -euo pipefail

lab_address=198.51.100.7
root="${TMPDIR:-/tmp}"

die() { echo "start_mdns_services: $*" >&2; exit 1; }

# Alive and running `name`: a zombie or a reused pid does not count.
alive() {
  local pid=$1 name=$2 stat command
  # No `| grep -q` here: under pipefail its early exit can fail the pipe.
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ] || return 1
  command=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ "$command" == *"$name"* ]]
}

stop_pid() {
  local file=$1 name=$2 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if alive "$pid" "$name"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do alive "$pid" "$name" || break; sleep 0.05; done
    if alive "$pid" "$name"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$file"
}

# Waits up to $3 seconds for the text $2 in file $1 while process $4 lives.
wait_for_line() {
  local file=$1 text=$2 seconds=$3 pid=$4 name=$5
  local tries=$((seconds * 20))
  for _ in $(seq "$tries"); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    alive "$pid" "$name" || return 1
    sleep 0.05
  done
  return 1
}

has_netns() { [ -e "/run/netns/$1" ]; }

stop_all() {
  local name=$1 dir="$root/$1"
  stop_pid "$dir/avahi.pid" avahi-daemon
  stop_pid "$dir/dbus.pid" dbus-daemon
  # Another start may be sweeping the same stale world.
  if has_netns "$name"; then ip netns del "$name" 2>/dev/null || true; fi
  rm -rf -- "$dir"
}

sweep_stale() {
  local path name pid
  for path in /run/netns/kivmdns-*; do
    [ -e "$path" ] || continue
    name=${path##*/}
    [[ "$name" =~ ^kivmdns-([0-9]+)(-[a-z]+)?$ ]] || continue
    pid=${BASH_REMATCH[1]}
    [ -d "/proc/$pid" ] && continue
    stop_all "$name"
  done
}

start_bus() {
  local name=$1 dir="$root/$1"
  [ -f "$dir/dbus.pid" ] && alive "$(cat "$dir/dbus.pid")" dbus-daemon && [ -S "$dir/bus" ] && return 0
  rm -f "$dir/bus" "$dir/bus.address"
  local includes=""
  for d in /usr/share/dbus-1/system.d /etc/dbus-1/system.d; do
    [ -d "$d" ] && includes+="  <includedir>$d</includedir>"$'\n'
  done
  cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
$includes</busconfig>
EOF
  ip netns exec "$name" dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=1 \
    </dev/null >"$dir/bus.address" 2>"$dir/dbus.log" &
  echo $! >"$dir/dbus.pid"
  wait_for_line "$dir/bus.address" "unix:" 10 "$(cat "$dir/dbus.pid")" dbus-daemon ||
    die "dbus-daemon did not start: $(cat "$dir/dbus.log")"
}

start_avahi() {
  local name=$1 dir="$root/$1"
  [ -f "$dir/avahi.pid" ] && alive "$(cat "$dir/avahi.pid")" avahi-daemon && return 0
  cat >"$dir/avahi.conf" <<EOF
[server]
host-name=$name
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
  # avahi-daemon keeps its pid file and socket in /run/avahi-daemon: a private
  # tmpfs there (or over /run when the folder is missing) keeps a host daemon
  # and ours apart.
  # With many namespaces starting at once the daemon now and then dies before
  # saying anything; a second start then succeeds.
  started=no
  for attempt in 1 2 3; do
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" ip netns exec "$name" \
      unshare -m --propagation private sh -c '
        if [ -d /run/avahi-daemon ]; then mount -t tmpfs tmpfs /run/avahi-daemon
        else mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon; fi || exit 1
        exec avahi-daemon -f "$1" --no-chroot --no-rlimits --no-proc-title --no-drop-root' sh "$dir/avahi.conf" \
      </dev/null >"$dir/avahi.log" 2>&1 &
    echo $! >"$dir/avahi.pid"
    if wait_for_line "$dir/avahi.log" "Server startup complete" 20 "$(cat "$dir/avahi.pid")" avahi-daemon; then
      started=yes
      break
    fi
    kill "$(cat "$dir/avahi.pid")" 2>/dev/null || true
  done
  [ "$started" = yes ] || die "avahi-daemon did not start: $(cat "$dir/avahi.log")"
}

check() {
  local missing=()
  for tool in ip unshare dbus-daemon avahi-daemon avahi-browse avahi-resolve avahi-publish; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [ ${#missing[@]} -eq 0 ] || die "missing ${missing[*]} (scripts/setup installs them)"
  [ "$(id -u)" = 0 ] || die "needs root to make network namespaces"
}

case "${1:-}" in
  start)
    name=${2:?NAME}
    check
    sweep_stale
    dir="$root/$name"
    mkdir -p "$dir"
    if ! has_netns "$name"; then
      ip netns add "$name"
      ip -n "$name" link set lo up
      ip -n "$name" addr add "$lab_address/32" dev lo
    fi
    start_bus "$name"
    if [ "${3:-}" = --bus-only ]; then
      stop_pid "$dir/avahi.pid" avahi-daemon
    else
      start_avahi "$name"
    fi
    echo "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/bus"
    ;;
  stop)
    stop_all "${2:?NAME}"
    ;;
  link)
    name=${2:?NAME}
    other=${3:?OTHER}
    has_netns "$name" && has_netns "$other" || die "start both worlds first"
    # Interface names are at most 15 bytes: named after the first world's pid.
    tag=$(echo "$name" | tr -cd '0-9')
    if ! ip -n "$name" link show "kva$tag" >/dev/null 2>&1; then
      ip link add "kva$tag" netns "$name" type veth peer name "kvb$tag" netns "$other"
      ip -n "$name" addr add 10.251.0.1/24 dev "kva$tag"
      ip -n "$other" addr add 10.251.0.2/24 dev "kvb$tag"
      ip -n "$name" link set "kva$tag" multicast on up
      ip -n "$other" link set "kvb$tag" multicast on up
    fi
    echo "kva$tag kvb$tag"
    ;;
  check)
    check
    ;;
  "")
    (check) || echo "start_mdns_services: the mDNS tests will not run here" >&2
    ;;
  *)
    die "usage: $0 start NAME [--bus-only] | stop NAME | link NAME OTHER | check"
    ;;
esac
