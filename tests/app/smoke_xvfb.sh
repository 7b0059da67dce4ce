#!/usr/bin/env bash
# Smoke run of merva_sync on a real X server: Xvfb with openbox as window
# manager and trayer as tray host.
#  1. A fresh profile: the app shows the first-run wizard and its tray icon
#     docks in trayer; the window manager closes the wizard politely, and
#     the process stays up. A right click on the icon opens the menu, a
#     click on its last item (Quit) ends the app with status 0.
#  2. A set-up profile whose gateway does not answer: no window; a left
#     click on the icon opens the same menu, "Settings…" (chosen with the
#     keyboard) shows the settings window; Quit ends the app.
# Screenshots of the wizard, the menu and the settings window stay in
# ARTIFACTS.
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

fail() {
  echo "$1" >&2
  [[ -f $work/app.log ]] && cat "$work/app.log" >&2
  exit 1
}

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
# Mapped or not; a search that meets windows coming and going can miss it once.
window_exists() { xdotool search --name '^MervaSync$' >/dev/null 2>&1; }
display_known() { [[ -s $work/display ]]; }
app_ended() { ! kill -0 "$app_pid" 2>/dev/null; }

# The tray icon: the window trayer's panel embeds for merva_sync, found in
# the tree under the panel window. Prints "X Y" of its centre.
icon_centre() {
  local tree line
  tree=$(xwininfo -root -tree)
  # The embedded icon window carries the app's class; it is icon-sized.
  line=$(grep -F '("merva_sync" "MervaSync")' <<<"$tree" |
    awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+$/) print $i, $(i+1) }' |
    awk '$1 ~ /^([89]|[1-5][0-9]|6[0-4])x([89]|[1-5][0-9]|6[0-4])\+/' | head -n1)
  [[ -n $line ]] || return 1
  local size=${line%%+*} absolute=${line#* }
  local w=${size%x*} h=${size#*x}
  absolute=${absolute#+}
  local x=${absolute%%+*} y=${absolute#*+}
  echo $((x + w / 2)) $((y + h / 2))
}
icon_docked() { icon_centre >/dev/null; }

# The menu: a visible pop-up window of merva_sync other than the main one.
# Prints "X Y W H".
menu_geometry() {
  local id
  for id in $(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null); do
    local info
    info=$(xwininfo -id "$id")
    grep -q 'Override Redirect State: yes' <<<"$info" || continue
    local x y w h
    x=$(awk '/Absolute upper-left X/ { print $4 }' <<<"$info")
    y=$(awk '/Absolute upper-left Y/ { print $4 }' <<<"$info")
    w=$(awk '/Width:/ { print $2 }' <<<"$info")
    h=$(awk '/Height:/ { print $2 }' <<<"$info")
    ((h > 100)) || continue
    echo "$x $y $w $h"
    return 0
  done
  return 1
}
menu_open() { menu_geometry >/dev/null; }

# Clicks the tray icon with `button` until the menu opens: trayer may still
# be moving the icon just after it docked.
open_menu() {
  local button=$1 ix iy
  for ((attempt = 0; attempt < 10; attempt++)); do
    read -r ix iy < <(icon_centre)
    xdotool mousemove "$ix" "$iy" click "$button"
    if within 2 menu_open; then return 0; fi
  done
  return 1
}

export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/run QT_QPA_PLATFORM=xcb
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
within 20 display_known || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=:$(head -n1 "$work/display")

openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 24 --transparent false \
  >"$work/trayer.log" 2>&1 &
pids+=($!)

start_app() {
  "$app" >"$work/app.log" 2>&1 &
  app_pid=$!
  pids+=($app_pid)
}
# Ends the app through its menu's last item and checks its exit status.
quit_by_menu() {
  read -r mx my mw mh < <(menu_geometry)
  xdotool mousemove $((mx + mw / 2)) $((my + mh - 8)) click 1
  within 30 app_ended || fail "Quit did not end merva_sync"
  local status=0
  wait "$app_pid" || status=$?
  ((status == 0)) || fail "merva_sync ended with status $status after Quit"
}

# 1. Fresh profile.
start_app
within 30 window_listed || fail "merva_sync showed no window"
# Without a tray to go to, closing the window quits the app: the close waits
# until trayer has docked the icon, which a loaded machine may delay.
within 30 icon_docked || { xwininfo -root -tree >&2; fail "the tray icon did not dock"; }
sleep 0.5  # let the first frame be drawn
import -window root "$artifacts/wizard.png"

wmctrl -c MervaSync
within 10 window_gone || fail "the window did not close"
# The close reached the app, which hid the window rather than destroying it,
# and the process runs on.
within 5 window_exists || fail "the window was destroyed"
if xdotool search --onlyvisible --name '^MervaSync$' >/dev/null; then fail "the window is still shown"; fi
kill -0 "$app_pid" || fail "merva_sync ended when its window closed"

open_menu 3 || fail "a right click on the tray icon opened no menu"
import -window root "$artifacts/menu.png"
quit_by_menu

# 2. A set-up profile whose gateway does not answer.
mkdir -p "$work/node" "$work/sync" "$XDG_CONFIG_HOME/Merva"
echo "[node]" >"$work/node/merva.cfg"
cat >"$XDG_CONFIG_HOME/Merva/MervaSync.conf" <<CONF
[General]
introducer_furl=pb://aqrs2345@127.0.0.1:9/swissnum
gateway_url=http://127.0.0.1:9
gateway_data_dir=$work/node
local_directory=$work/sync
auto_start_gateway=false
CONF
start_app
within 30 icon_docked || fail "the tray icon did not dock on the second start"
if xdotool search --onlyvisible --name '^MervaSync$' >/dev/null; then
  fail "a set-up app showed its window at start"
fi
open_menu 1 || fail "a left click on the tray icon opened no menu"
# Up from no selection reaches Quit, once more "Settings…".
xdotool key Up Up Return
within 10 window_listed || fail "Settings… showed no window"
sleep 0.5
import -window root "$artifacts/settings.png"
open_menu 3 || fail "the menu did not open again"
quit_by_menu
echo "merva_sync: wizard, tray icon, menu, settings window and Quit work; screenshots in $artifacts"
