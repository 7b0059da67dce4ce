#!/usr/bin/env bash
# Smoke run of merva_sync on a real X server: Xvfb with openbox as window
# manager and trayer as tray host. The app shows its window (nothing is set
# up yet), the window manager closes it politely, and the process must stay
# up. A screenshot of the screen with the window is kept in ARTIFACTS.
#   smoke_xvfb.sh MERVA_SYNC ARTIFACTS
set -euo pipefail
app=$1
artifacts=$2
mkdir -p "$artifacts"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Polls `$@` every 0.1 s for at most $limit seconds.
within() {
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
window_listed() { wmctrl -l 2>/dev/null | grep -q 'MervaSync$'; }
window_gone() { ! window_listed; }
display_known() { [[ -s $work/display ]]; }

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
within 20 display_known || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 24 --transparent false \
  >"$work/trayer.log" 2>&1 &
pids+=($!)

"$app" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)

if ! within 30 window_listed; then
  echo "merva_sync showed no window" >&2
  cat "$work/app.log" >&2
  exit 1
fi
import -window root "$artifacts/merva_sync.png"

wmctrl -c MervaSync
within 10 window_gone || { echo "the window did not close" >&2; exit 1; }
# The close reached the app, which hid the window rather than destroying it,
# and the process runs on.
xdotool search --name '^MervaSync$' >/dev/null || { echo "the window was destroyed" >&2; exit 1; }
if xdotool search --onlyvisible --name '^MervaSync$' >/dev/null; then
  echo "the window is still shown" >&2
  exit 1
fi
kill -0 "$app_pid" || { echo "merva_sync ended when its window closed" >&2; cat "$work/app.log" >&2; exit 1; }
echo "merva_sync stayed up after its window was closed; screenshot: $artifacts/merva_sync.png"
