#!/usr/bin/env bash
# Screenshots of the real desktop app: the runner zelk_remote on an X server with openbox, a real
# zelk-host (on an X server of its own, whose desktop the session shows) registered with the fake
# signalling server, all inside a private network namespace. Writes
# docs/screenshots/runner_<screen>_<theme>_<language>.png (or into the folder given as $1).
#
#   scripts/screenshots.sh [out-dir]        (build folder: $ZELK_BUILD_DIR, else build/)
#
# Screens: welcome, home (dashboard), devices, access (host panel), settings, session (connected tab)
# with the note on its way out, its connection information and its special keys (wide and 500 px, by
# keyboard, and a toast above them), dialog
# (the password prompt, its eye reached with Tab, and its keyboard focus after one more), the licences page (500 px and wide),
# for light and dark and for en, de and tr; then "live" shots taken after switching theme and language
# in the settings while a session stays connected (with the language box's open list); then a wrong
# password, and a computer with an 84-character name in a 500 px window with "remember password" on a
# session bus that has no Secret Service, and on a session's status card; then the edges below; last the
# app's words in each language (connection info, the autostart question, an agent with no server set), also
# alone with ZELK_SHOTS_WORDS=1. The keyboard and hover shots alone: ZELK_SHOTS=none ZELK_SHOTS_KEYS=1.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZELK_BUILD_DIR:-$root/build}
out=${1:-$root/docs/screenshots}
out=$(mkdir -p "$out" && cd "$out" && pwd)
if [ -z "${ZELK_IN_NETNS:-}" ]; then exec "$root/scripts/testenv/with-netns" "$0" "$out"; fi

for f in "$build/zelk_remote" "$build/data/libapp.so" "$build/host/src/main/zelk-host"; do
  [ -e "$f" ] || { echo "screenshots: $f is missing; build zelk_remote and zelk-host first" >&2; exit 1; }
done
for tool in Xvfb openbox xdotool import node; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  # The X servers start in command substitutions, whose subshells cannot add to `pids`: they leave their
  # process ids in a file.
  for p in "${pids[@]}" $(cat "$work/xservers" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${ZELK_SHOTS_KEEP:-}" ]; then echo "screenshots: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# An X server on a free display; prints the display number.
xserver() {
  local geometry=$1 fd="$work/display.$RANDOM"
  exec 4>"$fd"
  Xvfb -displayfd 4 -screen 0 "$geometry" -nolisten tcp -noreset +extension RANDR >"$work/xvfb.log" 2>&1 &
  echo $! >>"$work/xservers"
  exec 4>&-
  for _ in $(seq 100); do [ -s "$fd" ] && break; sleep 0.05; done
  head -n1 "$fd"
}

# The app's screen: a little larger than the window the runner makes (1280 x 720 at 10, 10).
app_display=:$(xserver 1300x740x24)
host_display=:$(xserver 1280x720x24)
DISPLAY=$app_display openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  DISPLAY=$app_display xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
# Something to see on the remote computer: a wallpaper with a window on it.
convert -size 1280x720 gradient:'#1b3a6b-#2a8f7d' \
  -fill '#f4f6fa' -draw 'roundrectangle 180,120 900,560 10,10' \
  -fill '#d9e0ea' -draw 'rectangle 180,120 900,160' \
  -font DejaVu-Sans -fill '#22324a' -pointsize 22 -annotate +200+148 'Report.txt - Editor' \
  -pointsize 18 -annotate +210+200 'Quarterly figures' -annotate +210+232 'North  1 204   +4 %' \
  -annotate +210+260 'South    986   -1 %' -annotate +210+288 'West   1 532   +9 %' \
  -fill white -pointsize 30 -annotate +960+680 'DESK-01' "$work/desktop.png"
DISPLAY=$host_display display -window root "$work/desktop.png" >/dev/null 2>&1 || true

# One home for the agent and the app, as on one user's computer.
home=$work/home
mkdir -p "$home/config/ZelkRemote" "$home/local" "$home/run"
chmod 700 "$home/run"
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run LOCALAPPDATA=$home/local
export XDG_DATA_HOME=$home/local COMPUTERNAME=DESK-01
unset APPDATA ZELK_CONFIG_DIR ZELK_TEST_MODE SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS || true

# The server ends when its standard input does: a pipe kept open by this script feeds it.
mkfifo "$work/server.in"
node "$root/tests/fixtures/fake-signal-server/server.js" --host 127.0.0.1 --id 123456789 --ice '[]' \
  <"$work/server.in" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
exec 6>"$work/server.in"
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/.*"ev":"ready".*"port":\([0-9]*\).*/\1/p' "$work/server.out" | head -n1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "screenshots: the signalling server did not start" >&2; cat "$work/server.err" >&2; exit 1; }
server="ws://127.0.0.1:$port/ws"

password=Screens2026
cat >"$home/config/ZelkRemote/config.json" <<EOF
{"server_url":"$server","direct_enabled":true,"direct_port":21118,"api_port":21119,"config_version":2}
EOF
"$build/host/src/main/zelk-host" --set-password "$password" >/dev/null 2>&1
# The app starts the agent from beside itself when none runs; this one runs already.
# Starts the agent on the remote display and waits until the signalling server has it.
# With an argument, waits for that text in the status instead.
start_host() {
  local wanted=${1:-'"server_connected": *true'}
  DISPLAY=$host_display "$build/host/src/main/zelk-host" >>"$work/host.log" 2>&1 &
  host_pid=$!
  pids+=($host_pid)
  local token
  for _ in $(seq 200); do
    token=$(sed -n 's/.*"api_token": *"\([^"]*\)".*/\1/p' "$home/config/ZelkRemote/config.json")
    curl -s -m 5 -H "x-zelk-token: $token" http://127.0.0.1:21119/api/status 2>/dev/null |
      grep -q "$wanted" && break
    sleep 0.1
  done
}
start_host

export DISPLAY=$app_display
app_pid=""

# Starts the runner with these preferences and waits for its window; prints nothing. A fourth argument
# false leaves the autostart question to be asked.
start_app() {
  local theme=$1 lang=$2 onboarded=$3 asked=${4:-true}
  cat >"$home/config/ZelkRemote/app.ini" <<EOF
[General]
settings_version=2
language=$lang
theme=$theme
onboarded=$onboarded
autostart_asked=$asked
tray_hint=true
server_url=$server
EOF
  LANG=$([ "$lang" = tr ] && echo tr_TR.UTF-8 || { [ "$lang" = de ] && echo de_DE.UTF-8 || echo en_US.UTF-8; }) \
    "$build/zelk_remote" >>"$work/app.log" 2>&1 &
  app_pid=$!
  wid=$(xdotool search --sync --onlyvisible --name '^zelk Remote$' | head -n1)
  sleep 2
}

# Ends the runner; the agent is told to drop the session at once rather than waiting for the peer to
# time out, so the next run may connect again.
stop_app() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  local token
  token=$(sed -n 's/.*"api_token": *"\([^"]*\)".*/\1/p' "$home/config/ZelkRemote/config.json")
  curl -s -m 5 -X POST -H "x-zelk-token: $token" -H 'content-type: application/json' -d '{}' \
    http://127.0.0.1:21119/api/disconnect >/dev/null || true
  for _ in $(seq 60); do
    curl -s -m 5 -H "x-zelk-token: $token" http://127.0.0.1:21119/api/status | tee "$work/status.json" | grep -q '"session":null' && break
    sleep 0.5
  done
}

# Clicks at a point of the window's client area.
click() {
  xdotool mousemove --window "$wid" "$1" "$2" click 1
  sleep "${3:-1}"
}

# The window's part of the screen, so pop-up menus over it are in the picture too.
shot() {
  eval "$(xdotool getwindowgeometry --shell "$wid" | sed -n 's/^\(X\|Y\|WIDTH\|HEIGHT\)=/\1=/p')"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/runner_$1.png"
}

# Sidebar entries (the home screen's navigation at 1280 wide) and the title bar's Home tab.
nav_home() { click 110 74; }
nav_devices() { click 110 120; }
nav_access() { click 110 166; }
nav_settings() { click 110 212; }
tab_home() { click 195 22; }
tab_session() { click 330 22; }

# Into the connect card's field on the dashboard, then Connect: the password prompt comes up.
connect_to_host() {
  nav_home
  click 1006 231 0.3
  xdotool type --delay 20 "123456789"
  click 1006 285 3
}

# Connects to the host with its password and waits for the picture.
open_session() {
  connect_to_host
  xdotool type --delay 20 "$password"
  xdotool key Return
  sleep 8
}

# The words of the app in each language (ZELK_SHOTS_WORDS alone takes only these): the connection info's
# lines, the one-time autostart question on a desktop without a notification area, and, last, an agent with no server set.
words_shots() {
  for lang in en de tr; do
    start_app light "$lang" false false
    click 640 553 3           # Continue: the autostart question follows
    shot "autostart_question_light_$lang"
    stop_app
    start_app dark "$lang" true
    open_session
    click 762 74 3            # the connection info
    shot "stats_words_dark_$lang"
    stop_app
  done
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  sed -i 's|"server_url": *"[^"]*"|"server_url": ""|' "$home/config/ZelkRemote/config.json"
  start_host '"server_url": *""'
  for lang in en de tr; do
    start_app light "$lang" true
    nav_home
    shot "no_server_home_light_$lang"
    nav_access
    shot "no_server_access_light_$lang"
    stop_app
  done
}
if [ -n "${ZELK_SHOTS_WORDS:-}" ]; then
  words_shots
  echo "screenshots: written to $out"
  exit 0
fi

# ZELK_SHOTS picks some of the theme:language pairs.
for pair in ${ZELK_SHOTS:-light:en light:de light:tr dark:en dark:de dark:tr}; do
  [ "$pair" = none ] && continue
  theme=${pair%%:*} lang=${pair##*:}
  tag=${theme}_${lang}
  start_app "$theme" "$lang" false
  shot "welcome_$tag"
  stop_app

  # A session first, so the pages show this computer's device card and the host panel its visitor.
  start_app "$theme" "$lang" true
  connect_to_host
  shot "dialog_$tag"
  xdotool type --delay 20 "$password"
  # The keyboard stays in the dialog: Tab goes round its controls, the ring shows where; the first Tab
  # reaches the eye at the field's end.
  xdotool key Tab
  sleep 0.5
  shot "dialog_eye_focus_$tag"
  xdotool key Tab
  sleep 0.5
  shot "dialog_focus_$tag"
  xdotool key shift+Tab shift+Tab
  xdotool key Return
  sleep 3
  shot "session_way_out_$tag"   # the note that says how to take the keyboard back, once a session
  sleep 8                       # it goes by itself
  shot "session_$tag"
  click 762 74 3            # the connection information, after a tick of figures
  shot "session_info_$tag"
  click 762 74
  click 521 74              # the special keys, wide and 500 px
  shot "session_keys_$tag"
  # The keys by keyboard: Ctrl+Alt+Home, along the toolbar's nine controls into the row, on to Alt.
  xdotool key ctrl+alt+Home
  sleep 0.5
  xdotool key Tab Tab Tab Tab Tab Tab Tab Tab Tab Right Right Right
  sleep 0.5
  shot "session_keys_focus_$tag"
  xdotool key Escape
  # Send clipboard: its toast stands above the keys.
  printf 'Quarterly figures' | xclip -selection clipboard
  click 641 74 0.8
  shot "session_toast_keys_$tag"
  xdotool windowsize "$wid" 500 720
  sleep 1
  shot "session_keys_narrow_$tag"
  xdotool windowsize "$wid" 1280 720
  sleep 1
  click 521 74
  click 801 74              # hide the toolbar: only the button that shows it stays
  shot "session_toolbar_hidden_$tag"
  click 640 60
  tab_home
  nav_home
  shot "home_$tag"
  nav_devices
  shot "devices_$tag"
  click 468 265             # the card's menu
  shot "card_menu_$tag"
  xdotool key Escape
  sleep 0.5
  nav_access
  shot "access_$tag"
  nav_settings
  shot "settings_$tag"
  # A narrow window: the end of the settings page, then the licences page over it.
  xdotool windowsize "$wid" 500 720
  sleep 1
  xdotool mousemove --window "$wid" 300 400
  for _ in $(seq 40); do xdotool click 5; done
  sleep 1
  shot "settings_narrow_$tag"
  click 250 "${LICENCES_ROW_Y:-603}" 2    # the last row: Open-source licences
  shot "licences_narrow_$tag"
  xdotool windowsize "$wid" 1280 720
  sleep 1
  shot "licences_$tag"
  xdotool key Escape
  stop_app
done

# Theme and language changed in the settings while a session stays connected (light English to dark
# German): every screen must follow at once.
if [ -z "${ZELK_SHOTS:-}" ] || [ -n "${ZELK_SHOTS_LIVE:-}" ]; then
  start_app light en true
  open_session
  tab_home
  nav_settings
  click 1073 171 1          # the language box's list, light and dark
  shot live_language_list_light_en
  xdotool key Escape
  click 1108 235 2          # Dark
  click 1073 171 1          # the language box, then Deutsch (third entry)
  shot live_language_list_dark_en
  xdotool key Down Down Return
  sleep 2
  shot live_settings_dark_de
  nav_home
  shot live_home_dark_de
  tab_session
  shot live_session_dark_de
  stop_app
fi
# A wrong password: the session's card behind the prompt that asks again.
if [ -z "${ZELK_SHOTS:-}" ] || [ -n "${ZELK_SHOTS_EXTRA:-}" ]; then
  for pair in light:en dark:de; do
    theme=${pair%%:*} lang=${pair##*:}
    start_app "$theme" "$lang" true
    connect_to_host
    xdotool type --delay 20 "not-the-password"
    xdotool key Return
    sleep 5
    shot "wrong_password_${theme}_${lang}"
    stop_app
  done

  # The agent again, now under an 84-character computer name, and the app on a session bus of its own
  # with no Secret Service, so the remembered password has nowhere to go.
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  COMPUTERNAME=WORKSTATION-OF-THE-ACCOUNTING-DEPARTMENT-SECOND-FLOOR-EAST-WING-ROOM-214-DESK-07 start_host
  sed "s|@DIR@|$work|" "$root/scripts/testenv/bus-without-services.conf" >"$work/bus.conf"
  dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=5 5>"$work/bus.address" 2>>"$work/bus.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/bus.address" ] && break; sleep 0.05; done
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")
  start_app light en true
  connect_to_host
  xdotool type --delay 20 "$password"
  sleep 0.5
  # No secure store: the dialog offers no remembering and says why.
  shot no_keyring_dialog_light_en
  xdotool key Return
  sleep 4
  tab_home
  xdotool windowsize "$wid" 500 720
  sleep 1
  xdotool mousemove --window "$wid" 250 400
  for _ in $(seq 6); do xdotool click 5; done
  sleep 1
  shot home_long_name_narrow_light_en
  xdotool windowsize "$wid" 1280 720
  stop_app
  # The same computer's long name on a session's status card in a 500 px window, after a wrong password
  # (its prompt dismissed).
  start_app light en true
  connect_to_host
  xdotool type --delay 20 "not-the-password"
  xdotool key Return
  sleep 5
  xdotool key Escape
  xdotool windowsize "$wid" 500 720
  sleep 1
  shot session_long_name_narrow_light_en
  xdotool windowsize "$wid" 1280 720
  stop_app
  unset DBUS_SESSION_BUS_ADDRESS
fi
# The edges a user meets: a dialog's question whole at 1280 and 500 px and in the least window, one
# focus ring on a button reached with Tab (in the Wake-on-LAN, disconnect and quit questions, and on the
# page's button once the question is gone), the special keys below the picture, the remember box that is
# off with its reason on hover, the Send file chooser, the licences list, the devices page's filter chips
# at 500 px, Ctrl+Alt+Del's toast and a tooltip. ZELK_SHOTS=none ZELK_SHOTS_EDGES=1 takes only these.
if [ -z "${ZELK_SHOTS:-}" ] || [ -n "${ZELK_SHOTS_EDGES:-}" ]; then
  for pair in ${ZELK_SHOTS_EDGES_PAIRS:-light:tr light:en light:de dark:de}; do
    theme=${pair%%:*} lang=${pair##*:}
    tag=${theme}_${lang}
    start_app "$theme" "$lang" true
    connect_to_host
    # The pointer on the remember box, which is off on a desktop without a keyring (the hint under it
    # wraps to another height in each language, so the box stands higher or lower).
    case $lang in de) remember_y=354 ;; tr) remember_y=361 ;; *) remember_y=362 ;; esac
    xdotool mousemove --window "$wid" 520 "$remember_y"
    sleep 1.5
    shot "remember_off_tooltip_$tag"
    xdotool mousemove --window "$wid" 640 700
    xdotool type --delay 20 "$password"
    xdotool key Return
    sleep 8
    click 521 74              # the special keys: the picture stands above them
    shot "session_keys_below_picture_$tag"
    click 721 74 0.6          # Ctrl+Alt+Del, and its toast
    shot "cad_toast_$tag"
    xdotool mousemove --window "$wid" 681 74
    sleep 1.5
    shot "tooltip_$tag"       # the sound button's
    xdotool windowsize "$wid" 500 720
    sleep 1
    shot "session_keys_below_picture_narrow_$tag"
    xdotool windowsize "$wid" 1280 720
    sleep 1
    click 601 74 2            # Send file: the chooser opens at home
    shot "send_file_dialog_$tag"
    xdotool key Escape
    sleep 0.5
    click 477 74              # Disconnect asks on Cancel; Tab reaches Disconnect
    xdotool key Tab
    sleep 0.5
    shot "focus_disconnect_dialog_$tag"
    xdotool key Escape
    sleep 0.5
    tab_home
    nav_devices
    xdotool windowsize "$wid" 500 720
    sleep 1
    shot "devices_chips_narrow_$tag"
    xdotool windowsize "$wid" 1280 720
    sleep 1
    nav_settings
    xdotool mousemove --window "$wid" 700 400
    for _ in $(seq 40); do xdotool click 5; done
    sleep 1
    click 1095 193            # Wake-on-LAN's Enable asks first
    shot "wol_question_$tag"
    xdotool key Tab
    sleep 0.5
    shot "focus_wol_dialog_$tag"
    xdotool windowsize "$wid" 500 720
    sleep 1
    shot "wol_question_narrow_$tag"
    xdotool windowsize "$wid" 320 240
    sleep 1
    shot "wol_question_least_$tag"
    xdotool windowsize "$wid" 1280 720
    sleep 1
    xdotool key Escape        # the keyboard goes back to the page's Enable, its ring with it
    sleep 0.5
    shot "focus_page_button_$tag"
    xdotool mousemove --window "$wid" 700 400
    for _ in $(seq 40); do xdotool click 5; done
    sleep 1
    click 600 658 2           # the licences
    shot "licences_list_$tag"
    xdotool key Escape
    sleep 0.5
    click 1257 20             # the window's close without a notification area: quit asks on Cancel, Tab reaches Quit
    xdotool key Tab
    sleep 0.5
    shot "focus_quit_dialog_$tag"
    xdotool key Escape
    stop_app
  done
fi
# What a user does by the way: the wheel over the settings pages' drop-downs (the page scrolls, the
# value stays), the questions that destroy something with the keyboard on Cancel and back on the control
# that asked, the failure texts' colours, the Send file chooser's sizes in the app's language, a toast
# above the bottom navigation at 500 px and the Wake-on-LAN question opened in the least window.
# ZELK_SHOTS=none ZELK_SHOTS_SAFE=1 takes only these.
if [ -z "${ZELK_SHOTS:-}" ] || [ -n "${ZELK_SHOTS_SAFE:-}" ]; then
  # Files with sizes for the chooser to list.
  printf 'ok' >"$home/notes.txt"
  head -c 1572864 /dev/zero >"$home/figures.csv"
  for pair in ${ZELK_SHOTS_SAFE_PAIRS:-light:en light:de light:tr dark:de}; do
    theme=${pair%%:*} lang=${pair##*:}
    tag=${theme}_${lang}
    start_app "$theme" "$lang" true
    open_session
    click 601 74 2            # Send file
    shot "send_file_sizes_$tag"
    xdotool key Escape
    sleep 0.5
    click 477 74              # Disconnect asks, the keyboard on Cancel
    shot "disconnect_question_$tag"
    xdotool key Return        # Enter is Cancel's
    sleep 0.5
    tab_home
    nav_settings
    xdotool mousemove --window "$wid" 1070 407   # two notches over "Default quality"
    xdotool click 5 click 5
    sleep 1
    shot "wheel_settings_$tag"
    nav_access                # to the host settings' end, then two notches back over its "Default quality"
    xdotool mousemove --window "$wid" 700 400
    for _ in $(seq 12); do xdotool click 5; done
    sleep 0.5
    xdotool mousemove --window "$wid" 1070 478
    xdotool click 4 click 4
    sleep 1
    shot "wheel_access_$tag"
    nav_devices
    click 468 265             # the card's menu, its last entry with the keyboard: Remove asks
    xdotool key Up Return
    sleep 0.5
    shot "remove_question_$tag"
    xdotool key Tab Tab Escape  # round the buttons and out: the keyboard is back on the menu button
    sleep 0.5
    shot "remove_cancelled_focus_$tag"
    click 468 265             # the danger entry's colour
    xdotool key Up
    sleep 0.5
    shot "card_menu_danger_$tag"
    xdotool key Escape
    sleep 0.5
    nav_settings
    xdotool windowsize "$wid" 500 720
    sleep 1
    xdotool mousemove --window "$wid" 250 400
    for _ in $(seq 40); do xdotool click 5; done
    sleep 1
    click 420 315 0.6         # the server address's Save: its toast stands above the navigation
    shot "toast_above_nav_narrow_$tag"
    sleep 3
    # Wake-on-LAN's Enable (the German row's text takes a line less), then Escape: the keyboard is back on it.
    click 128 "$([ "$lang" = de ] && echo 199 || echo 231)" 1
    xdotool key Escape
    sleep 0.5
    xdotool windowsize "$wid" 320 240
    sleep 1
    xdotool key space         # the question opened in the least window
    sleep 1
    shot "wol_question_opened_least_$tag"
    xdotool key Escape
    sleep 0.5
    xdotool windowsize "$wid" 1280 720
    sleep 1
    click 1257 20             # quit asks while a session is connected
    shot "quit_question_$tag"
    xdotool key Escape
    stop_app
  done
fi
# The keyboard where the user put it, and the pointer over the buttons: a settings drop-down focused by a
# click (its list closed with Escape) and changed with a key keeps its ring through the page's rebuild,
# takes the wheel, and Tab goes on from it, in the app's settings and the host's; the card's ••• opened
# with Enter; "See all", the danger button and the tonal Enable under the pointer; an unchosen chip and
# theme choice under the pointer; a navigation entry opened with the keyboard; the theme and the language
# changed with the keyboard, the ring kept through the whole app's rebuild, and the switch after them.
# ZELK_SHOTS=none ZELK_SHOTS_KEYS=1 takes only these.
if [ -z "${ZELK_SHOTS:-}" ] || [ -n "${ZELK_SHOTS_KEYS:-}" ]; then
  for pair in ${ZELK_SHOTS_KEYS_PAIRS:-light:en light:de light:tr dark:en}; do
    theme=${pair%%:*} lang=${pair##*:}
    tag=${theme}_${lang}
    start_app "$theme" "$lang" true
    open_session
    click 477 74              # the Disconnect question: its danger button under the pointer
    xdotool mousemove --window "$wid" 768 431
    sleep 1
    shot "hover_danger_$tag"
    xdotool key Escape
    sleep 0.5
    tab_home
    nav_home
    xdotool mousemove --window "$wid" 1192 534
    sleep 1
    shot "hover_see_all_$tag"
    nav_settings
    click 1070 407            # Default quality by a click, its list closed with Escape, then Down
    xdotool key Escape
    sleep 0.5
    xdotool key Down
    sleep 1
    shot "keys_settings_changed_$tag"
    xdotool click 4           # the wheel on the focused box: back to the first value
    sleep 1
    shot "keys_settings_wheel_$tag"
    xdotool key Tab
    sleep 0.5
    shot "keys_settings_tab_$tag"
    xdotool mousemove --window "$wid" 1097 650   # Wake-on-LAN's tonal Enable
    sleep 1
    shot "hover_tonal_$tag"
    nav_access                # the host settings' end, its Default quality the same way
    xdotool mousemove --window "$wid" 700 400
    for _ in $(seq 12); do xdotool click 5; done
    sleep 0.5
    click 1070 478
    xdotool key Escape
    sleep 0.5
    xdotool key Down
    sleep 2
    shot "keys_access_changed_$tag"
    xdotool key Up
    sleep 2
    xdotool key Tab
    sleep 0.5
    shot "keys_access_tab_$tag"
    nav_devices
    click 468 265             # the card's menu, closed: the keyboard is on its button; Enter opens it
    xdotool key Escape
    sleep 0.5
    xdotool key Return
    sleep 0.8
    shot "keys_card_menu_enter_$tag"
    xdotool key Escape
    sleep 0.5
    xdotool mousemove --window "$wid" 345 193   # an unchosen filter chip under the pointer
    sleep 1
    shot "hover_chip_$tag"
    # The navigation with the keyboard: the arrow to Remote access, Space opens it, the entry keeps its ring.
    nav_devices
    xdotool mousemove --window "$wid" 700 690
    xdotool key Down space
    sleep 1.5
    shot "keys_nav_space_$tag"
    nav_settings
    if [ "$theme" = light ]; then
      xdotool mousemove --window "$wid" 1110 235   # the unchosen Dark under the pointer
      sleep 1
      shot "hover_choice_$tag"
    fi
    xdotool mousemove --window "$wid" 700 690
    # Tab from the entry: the language box, then System, Light, Dark. Space on the other brightness: the
    # whole app is built anew, the keyboard and its ring stay on the choice; Tab goes on to the switch.
    if [ "$theme" = light ]; then xdotool key Tab Tab Tab Tab space; else xdotool key Tab Tab Tab space; fi
    sleep 2
    shot "keys_theme_changed_$tag"
    if [ "$theme" = light ]; then xdotool key Tab; else xdotool key Tab Tab; fi
    sleep 0.5
    shot "keys_switch_$tag"
    # Back to the language box and on to its neighbour language: built anew in it, the box keeps the ring.
    for _ in 1 2 3 4; do xdotool key shift+Tab; done
    if [ "$lang" = de ]; then xdotool key Up; else xdotool key Down; fi
    sleep 2
    shot "keys_language_changed_$tag"
    stop_app
  done
fi
[ -n "${ZELK_SHOTS:-}" ] || words_shots
echo "screenshots: written to $out"
