#!/usr/bin/env bash
# Screenshots of ZelOpcServer3.exe's windows under Wine on an Xvfb display with the CJK
# font, for a person to look at: the main window with the Modbus panel, the exit
# password's question and its error box, the tray menu, and the status window with the
# three devices of a cloudsim. Uses a Wine prefix of its
# own in the Windows build (Wine's X11 driver, Chinese locale) and ImageMagick's import.
# Usage: tests/windows/server_shots.sh OUT-DIR   (with build-win and build/bin/cloudsim built)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
out=$(realpath -m "${1:?usage: server_shots.sh OUT-DIR}")
build=$here/${ZEL_WIN_BUILD_DIR:-build-win}
cloudsim=${ZEL_LINUX_BUILD_DIR:-$here/build}/bin/cloudsim
mkdir -p "$out"
for t in import Xvfb wine; do command -v $t >/dev/null || { echo "server_shots: $t is missing"; exit 1; }; done

display=:$((RANDOM % 900 + 100))
export WINEPREFIX=$build/wine-shots WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=$display
work=$(mktemp -d)
# The Chinese locale, made for this run only when the system has none: Wine takes its own
# texts (the message boxes' buttons) from it.
export LANG=${ZEL_SHOTS_LANG:-zh_CN.UTF-8}
if ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf-\?8'; then
  mkdir -p "$work/locale"
  localedef -i zh_CN -f UTF-8 "$work/locale/zh_CN.UTF-8" 2>/dev/null && export LOCPATH=$work/locale
fi
pids=()
cleanup() {
  local p
  timeout 30 wineserver -k 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 1
if [ ! -d "$WINEPREFIX" ]; then
  timeout 180 wine wineboot -i >/dev/null 2>&1
  # A virtual desktop: Wine draws the window frames itself and shows a taskbar with the
  # notification area (Xvfb has no window manager and no tray).
  timeout 60 wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
  timeout 60 wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x800 /f >/dev/null
  # Marlett of Wine's own fonts (fonts-wine) where this Wine looks first: its frames draw
  # their buttons with it. Only that one: its Tahoma has no Chinese and would take the
  # menus' texts from the CJK font.
  cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
  timeout 30 wineserver -k 2>/dev/null || true
fi

docs=$WINEPREFIX/drive_c/users/Public/Documents/ZelOPC3
mkdir -p "$docs"
devices=''
for n in 1 2 3; do
  [ -n "$devices" ] && devices+=','
  devices+="{\"number\":\"100$n\",\"password\":\"pw$n\",\"name\":\"Dev$n\",\"refreshMs\":500,\"dataServer\":0,\"vars\":["
  devices+='{"name":"Count","type":"I","access":"R","group":"G1","source":"counter","value":0,"step":1,"periodMs":1500},'
  devices+='{"name":"Set","type":"F","access":"W","group":"G1.S","source":"constant","value":1.5}]}'
done
echo "{\"dataServers\":1,\"sessionTimeoutMs\":600000,\"devices\":[$devices]}" >"$work/devices.json"
timeout 300 "$cloudsim" --devices "$work/devices.json" --write-config "$docs/ZelOpc.Dat" >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^cloudsim ready' "$work/sim.out" && break; sleep 0.1; done
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
printf '[SYS]\r\nLogWebErr=1\r\n[OPCUA]\r\nEnable=1\r\nPort=%s\r\nClosePass=1234\r\n[MODBUS]\r\nEnable=1\r\nPort=%s\r\n' \
  "$(port)" "$(port)" >"$docs/config.ini"
rm -f "$docs/OpcRegCache.Dat"

check=$build/bin/zel_server_window_check.exe
timeout 240 wine "$build/bin/ZelOpcServer3.exe" -K >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do timeout 20 wine "$check" show >/dev/null 2>&1 && break; sleep 0.3; done
sleep 6  # the logins, the client count labels
# shot NAME CLASS: the screen, cut to the server's window of that class.
shot() {
  local rect
  rect=$(timeout 30 wine "$check" rect "$2" | tr -d '\r')
  import -window root "$work/screen.png"
  convert "$work/screen.png" -crop "$rect" +repage "$out/$1"
  echo "server_shots: $out/$1 ($rect)"
}
timeout 20 wine "$check" show
sleep 1
shot server_main.png TfrmOpcServer3Main
# The Modbus window: the main window's right panel.
size=$(identify -format '%w %h' "$out/server_main.png")
w=${size% *} h=${size#* }
convert "$out/server_main.png" -crop "215x$((h - 40))+$((w - 215))+40" +repage "$out/server_modbus.png"
echo "server_shots: $out/server_modbus.png"
# The exit password: the question, a wrong answer's box.
timeout 20 wine "$check" ask-exit
sleep 1
shot server_exit_question.png '#32770'
timeout 20 wine "$check" answer 9999
sleep 1
shot server_exit_wrong.png '#32770'
timeout 20 wine "$check" ok-box
sleep 1
timeout 20 wine "$check" show
sleep 1
# The close box puts the window into the tray; the icon's menu, cut with the taskbar's
# corner beside it.
timeout 20 wine "$check" to-tray
sleep 1
timeout 20 wine "$check" tray-menu
sleep 1
rect=$(timeout 30 wine "$check" rect '#32768' | tr -d '\r')
import -window root "$work/screen.png"
pos=${rect#*+}
x=${pos%+*} y=${pos#*+}
convert "$work/screen.png" -crop "$((1280 - x + 40))x$((800 - y + 20))+$((x - 40))+$((y - 20))" +repage \
  "$out/server_tray_menu.png"
echo "server_shots: $out/server_tray_menu.png"
# A click beside the menu closes it; a click on the icon brings the window back.
timeout 20 wine "$check" tray-click
sleep 1
timeout 20 wine "$check" tray-click
sleep 1
shot server_from_tray.png TfrmOpcServer3Main
timeout 20 wine "$check" open-status
sleep 4
shot server_status.png TfrmServerInfo
