#!/bin/sh
# Runs a display test program in a network namespace of its own (port 7400 is
# free there and nothing leaves the machine), with its own X server and
# session bus. Listing the tests needs none of that.
set -eu
case " $* " in *" --gtest_list_tests "*) exec "$@" ;; esac

if [ -z "${KIV_IN_NAMESPACE:-}" ]; then
  export KIV_IN_NAMESPACE=1
  if [ "$(id -u)" = 0 ]; then exec unshare --net "$0" "$@"; fi
  exec unshare --net --map-root-user "$0" "$@"
fi

ip link set lo up
export WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
# The real system bus is out of reach: nothing announces through the host.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kiv-system-bus

work=$(mktemp -d)
xvfb=
trap 'if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
# Xvfb picks a free display itself and writes its number once it listens.
# Servers starting side by side share the compiled keymap cache and one of
# them now and then fails to read it ("Failed to compile keymap"), so a
# failed start is tried again.
number=
for attempt in 1 2 3 4 5; do
  rm -f "$work/display"
  mkfifo "$work/display"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  if read -r number <"$work/display"; then break; fi
  wait "$xvfb" 2>/dev/null || true
  xvfb= number=
  sleep "0.$attempt"
done
if [ -z "$number" ]; then
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
