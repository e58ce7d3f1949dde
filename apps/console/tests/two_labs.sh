#!/bin/sh
# Runs a test program on a teacher computer of a two-computer network made for
# it alone: network namespaces "teacher" and "lab" (unique names), joined by
# one veth pair. The teacher end is 203.0.113.20; the lab end 203.0.113.10,
# .11 and .12. In the teacher namespace "lab-a.test" is 203.0.113.10 and the
# resolver is 127.0.0.1, where nothing answers, so no other name leaves it.
# The program finds the lab namespace in KIV_LAB_NETNS. Everything is removed
# afterwards, and whatever the program left running in the lab is stopped.
# Listing the tests needs none of it.
set -eu
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac

if [ "$(id -u)" != 0 ]; then
  echo "two_labs.sh: skipped: named network namespaces need root" >&2
  exit 77
fi
if ! command -v ip >/dev/null 2>&1; then
  echo "two_labs.sh: skipped: no ip command (iproute2)" >&2
  exit 77
fi

suffix=$$$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
teacher=kiv-teacher-$suffix
lab=kiv-lab-$suffix

cleanup() {
  for pid in $(ip netns pids "$lab" 2>/dev/null) $(ip netns pids "$teacher" 2>/dev/null); do
    kill -9 "$pid" 2>/dev/null || true
  done
  ip netns del "$teacher" 2>/dev/null || true
  ip netns del "$lab" 2>/dev/null || true
  rm -rf "/etc/netns/$teacher"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

ip netns add "$teacher"
ip netns add "$lab"
ip -n "$teacher" link add eth0 type veth peer name eth0 netns "$lab"
ip -n "$teacher" addr add 203.0.113.20/24 dev eth0
for last in 10 11 12; do ip -n "$lab" addr add "203.0.113.$last/24" dev eth0; done
for ns in "$teacher" "$lab"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set eth0 up
done

mkdir -p "/etc/netns/$teacher"
printf '127.0.0.1 localhost\n::1 localhost\n203.0.113.10 lab-a.test\n' >"/etc/netns/$teacher/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$teacher/resolv.conf"

export KIV_LAB_NETNS="$lab"
export KIV_REPORT_URL=off
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kiv-system-bus
status=0
ip netns exec "$teacher" "$@" || status=$?
exit "$status"
