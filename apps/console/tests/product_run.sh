#!/bin/bash
# Runs kiv-console itself as a user would: under a window manager, closed
# through the window manager, started again with the placement it saved.
# Meant to run under in_display.sh (own network namespace, X server, bus).
#   product_run.sh <path to kiv-console> [screenshot file]
set -euo pipefail
app=$1
screenshot=${2:-}
for tool in openbox wmctrl xdotool xprop import identify; do
  command -v "$tool" >/dev/null || { echo "product_run: $tool is not installed" >&2; exit 77; }
done

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
export KIV_REPORT_URL=off SPDLOG_LEVEL=debug
unset NO_COLOR KIV_REMOTE_HUB KIV_HUB_BIND
mkdir -p "$HOME"
window_json=$XDG_DATA_HOME/org.talvekkiv.console/window.json

# openbox owns the screen once it has set its supporting window. On a loaded
# machine it sometimes fails to open a display that is already serving
# others; a fresh start then succeeds.
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
for attempt in 1 2 3; do
  openbox >"$work/openbox.log" 2>&1 &
  openbox_pid=$!
  for _ in $(seq 600); do
    wm_ready && break
    kill -0 "$openbox_pid" 2>/dev/null || break
    sleep 0.05
  done
  wm_ready && break
  kill "$openbox_pid" 2>/dev/null || true
  echo "openbox start $attempt failed: $(tr '\n' ' ' <"$work/openbox.log")" >&2
done
wm_ready || { echo "FAILED: openbox did not start" >&2; cat "$work/openbox.log" >&2; xprop -root >&2 || true; exit 1; }

failures=0
check() {  # check <what> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

run_app() {  # starts the app with its standard output on a pipe; sets $pid
  mkfifo "$work/out.$1"
  "$app" >"$work/out.$1" 2>"$work/err.$1" &
  pid=$!
  cat <"$work/out.$1" >"$work/log.$1" &
  # The window is mapped once the shell has shown it.
  # A search can trip over the previous run's window vanishing (BadWindow); look again.
  local found=no
  for _ in 1 2 3; do
    timeout 30 xdotool search --sync --onlyvisible --name '^Talvek Kiv$' >"$work/wid.$1" && { found=yes; break; }
  done
  [ "$found" = yes ] || { echo "FAILED: no window for run $1" >&2; cat "$work/err.$1" >&2; exit 1; }
}

close_app() {  # closes the window as a user would; the app must end with 0 within 5 s
  wmctrl -c "Talvek Kiv"
  local status=0
  timeout 5 tail --pid="$pid" -f /dev/null || { echo "FAILED: did not end within 5 s" >&2; failures=$((failures + 1)); }
  wait "$pid" || status=$?
  check "exit status 0 after close (got $status)" test "$status" = 0
}

# 1. First start: no window.json, log on a pipe, close.
run_app first
sleep_until_settled() {  # the window manager has framed the window
  timeout 30 sh -c "until xprop -id $(head -1 "$work/wid.$1") _NET_FRAME_EXTENTS 2>/dev/null | grep -q ' = '; do sleep 0.05; done" ||
    { echo "FAILED: window of run $1 never framed" >&2; exit 1; }
}
sleep_until_settled first
# The page has drawn once the window holds many colours (text, logo, fields);
# an empty page is one or two.
shot=${screenshot:-$work/screen.png}
colours=0
for _ in $(seq 300); do
  import -window "$(head -1 "$work/wid.first")" "$shot"
  colours=$(identify -format '%k' "$shot")
  [ "$colours" -ge 64 ] && break
  sleep 0.1
done
check "the page is drawn ($colours colours, deviation $(identify -format '%[standard-deviation]' "$shot"))" \
  sh -c "[ '$colours' -ge 64 ] && awk 'BEGIN { exit !($(identify -format '%[standard-deviation]' "$shot") > 0) }'"
health() {  # GET /health on the embedded hub's console endpoint
  exec 3<>/dev/tcp/127.0.0.1/7400 || return 1
  printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1:7400\r\nConnection: close\r\n\r\n' >&3
  local answer
  answer=$(timeout 5 cat <&3)
  exec 3<&-
  [ "$(printf '%s' "$answer" | head -1 | tr -d '\r')" = "HTTP/1.1 200 OK" ] && [ "${answer##*$'\r\n\r\n'}" = ok ]
}
check "GET /health on 7400 answers ok" health
# The page connects to the embedded hub with the shell's origin.
timeout 30 sh -c "until grep -q 'kiv_hub: console connected' '$work/log.first'; do sleep 0.1; done"
close_app
check "the embedded hub's start line" \
  grep -qE '^[0-9T:.Z-]+  INFO kiv_console_lib: embedded hub: console on 127\.0\.0\.1:7400, agents on 0\.0\.0\.0:7401$' "$work/log.first"
check "the page's console connected to the hub" grep -q 'kiv_hub: console connected' "$work/log.first"
check "no console refused for its origin" sh -c "! grep -q 'console connection from unknown origin refused' '$work/log.first'"
check "log lines in the fixed format" \
  grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [^ ]+: ' "$work/log.first"
check "every log line in the fixed format" \
  sh -c "! grep -vE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [^ ]+: ' '$work/log.first'"
check "no colour codes on a pipe" sh -c "! grep -q $'\x1b' '$work/log.first'"
check "window.json written" test -f "$window_json"
check "window.json compact, members in order, no final line feed" \
  sh -c "grep -qxE '\{\"x\":-?[0-9]+,\"y\":-?[0-9]+,\"width\":[0-9]+,\"height\":[0-9]+,\"maximized\":false\}' '$window_json' && [ \"\$(tail -c 1 '$window_json' | od -An -c | tr -d ' ')\" = '}' ]"
cp "$window_json" "$work/first.json"

# 2. Started again with that file and closed at once: the same file.
run_app second
sleep_until_settled second
close_app
check "placement comes back unchanged ($(cat "$work/first.json") vs $(cat "$window_json"))" cmp -s "$work/first.json" "$window_json"

# 3. A placement of the user's own comes back; one off every monitor does not.
for placed in '{"x":100,"y":50,"width":1300,"height":700,"maximized":false}:same' \
              '{"x":5000,"y":50,"width":1300,"height":700,"maximized":false}:centred'; do
  printf '%s' "${placed%:*}" >"$window_json"
  run_app "placed.${placed##*:}"
  sleep_until_settled "placed.${placed##*:}"
  close_app
  if [ "${placed##*:}" = same ]; then expected=${placed%:*}; else expected=$(cat "$work/first.json"); fi
  check "placement ${placed%:*} gives $expected (got $(cat "$window_json"))" test "$(cat "$window_json")" = "$expected"
done

# 4. maximized true: a maximized window that keeps the normal rectangle.
sed 's/"maximized":false/"maximized":true/' "$work/first.json" >"$window_json"
run_app third
timeout 10 sh -c "until xprop -id $(head -1 "$work/wid.third") _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_HORZ; do sleep 0.05; done" &&
  maximized=yes || maximized=no
check "maximized on start" test "$maximized" = yes
close_app
check "normal rectangle kept with maximized true" cmp -s <(sed 's/"maximized":false/"maximized":true/' "$work/first.json") "$window_json"

# 5. No display: the process ends by SIGABRT with a message on standard error.
ulimit -c 0
status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$app" >"$work/log.nodisplay" 2>"$work/err.nodisplay" || status=$?
check "no display ends by SIGABRT (status $status)" test "$status" = 134
check "no display says why on standard error" test -s "$work/err.nodisplay"

if [ "$failures" != 0 ]; then
  echo "--- log of the first run" >&2; head -50 "$work/log.first" >&2
  exit 1
fi
