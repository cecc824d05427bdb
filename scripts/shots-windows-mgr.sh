#!/usr/bin/env bash
# Screenshots of ZelOpcMgr3.exe under Wine for a person to look at: the main window with
# three devices of cloudsim after a refresh, the project editor and the OPC UA dialog.
# Runs on an Xvfb display of its own with the CJK font (Wine's X11 driver, a Wine prefix
# of its own inside the build folder); needs the Windows build (scripts/build-windows.sh)
# and the Linux build's cloudsim. Not part of the test run.
# Usage: scripts/shots-windows-mgr.sh [output folder]   (default: build-win/screenshots)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ZEL_WIN_BUILD_DIR:-build-win}
linux_build=${ZEL_LINUX_BUILD_DIR:-build}
out=$(realpath -m "${1:-$build/screenshots}")
mkdir -p "$out"
bin=$build/bin

export WINEPREFIX="$here/$build/wine-shots"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
display=$((100 + RANDOM % 900))
tmp=$(mktemp -d)
sim='' xvfb='' mgr=''
cleanup() {
  [ -n "$mgr" ] && kill "$mgr" 2>/dev/null
  WINEPREFIX="$WINEPREFIX" timeout 30 wineserver -k 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
Xvfb ":$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=":$display"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

rm -rf "$WINEPREFIX"
timeout 180 wine wineboot -i >/dev/null 2>&1
# The dialogs' typeface is a Windows one: the CJK font stands in for it, and Wine draws
# the window frames itself (Xvfb has no window manager).
timeout 60 wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Microsoft YaHei' /d 'WenQuanYi Micro Hei' /f >/dev/null
# The frames' and menus' Tahoma borrows the CJK glyphs, as on a Chinese Windows.
timeout 60 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v Tahoma \
  /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null
timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null
timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null

# Three devices of cloudsim, the projects that match them, OPC UA on.
docs="$WINEPREFIX/drive_c/users/Public/Documents/ZelOPC3"
mkdir -p "$docs"
devices=''
for n in 12345678903 12345678912 12345678921; do
  [ -n "$devices" ] && devices+=','
  devices+="{\"number\":\"$n\",\"password\":\"pw\",\"name\":\"Pump${n: -1}\",\"refreshMs\":500,\"vars\":["
  devices+='{"name":"Flow","type":"F","access":"R","group":"","source":"constant","value":1.5},'
  devices+='{"name":"On","type":"B","access":"W","group":"","source":"constant","value":0}]}'
done
echo "{\"dataServers\":1,\"devices\":[$devices]}" >"$tmp/devices.json"
timeout 600 "$linux_build/bin/cloudsim" --devices "$tmp/devices.json" --write-config "$docs/ZelOpc.Dat" >"$tmp/sim.out" 2>&1 &
sim=$!
for _ in $(seq 100); do grep -q '^cloudsim ready' "$tmp/sim.out" && break; sleep 0.1; done
printf '[SYS]\r\n[OPCUA]\r\nEnable=1\r\nPort=48660\r\nClosePass=1234\r\n' >"$docs/config.ini"
timeout 60 wine "$bin/ZelOpcServer3.exe" -RegServer

timeout 300 wine "$bin/ZelOpcMgr3.exe" >/dev/null 2>&1 &
mgr=$!
drive() { timeout 120 wine "$bin/zel_mgr_drive.exe" "$@"; }
win() { echo "Z:${1//\//\\}"; }
drive refresh 60
drive wait-server 60 && sleep 1
drive shot main "$(win "$out/manager_main.png")"
drive shot editor "$(win "$out/manager_editor.png")"
drive shot opcua "$(win "$out/manager_opcua.png")"
drive tray-restore
drive close
echo "shots-windows-mgr: pictures in $out"
