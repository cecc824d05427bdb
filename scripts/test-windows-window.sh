# shellcheck shell=bash disable=SC2154  # build, here, da_*: set by scripts/test-windows.sh and test-windows-da.sh
# The server's windows under Wine, sourced by scripts/test-windows.sh after the OPC DA
# cases (it uses their cloudsim with three devices and their helpers): ZelOpcServer3.exe
# started by hand ("-K", so its window is created) with an exit password, driven through
# its window messages by zel_server_window_check.exe. Where Xvfb is installed the cases
# run in a Wine prefix of their own with a virtual desktop, whose taskbar has the
# notification area: the window really goes to the tray and the exit password is asked
# while it is there. Elsewhere they run in the null driver's prefix, where the window is
# minimised instead. The first device's password is left out of the archive (the row
# menu's case gives it). One function per case.

win_check_exe="$build/bin/zel_server_window_check.exe"
win_xvfb='' win_prefix=''

# Device 1 of the archive, whose password the archive does not keep (NoSavePass=1), gets
# it through the status window's row menu and runs.
win_case_row_menu() { run server_row_menu 120 "$win_check_exe" row-menu 1 pw1; }

# The archive with the first project's password left out, as NoSavePass=1 stores it.
win_without_password() {  # in, out
  python3 - "$1" "$2" <<'PY'
import re, sys
text = open(sys.argv[1], 'rb').read().decode('utf-16')
text, n = re.subn(r'(<PRJ0 [^>]*?)NoSavePass="0" EPass="[0-9A-F]*"', r'\1NoSavePass="1"', text, count=1)
if n != 1:
    sys.exit('no PRJ0 with a kept password')
open(sys.argv[2], 'wb').write(text.encode('utf-16'))
PY
}

# The status window lists the three devices, each running (read from its list view).
win_case_status_window() { run server_status_window 120 "$win_check_exe" status 3; }

# The close box and a click on the tray icon, a wrong, a cancelled and a too long exit
# password leave the server running; the right one ends it.
win_case_exit_password() { run server_exit_password 150 "$win_check_exe" exit-password 1234; }

win_stop_desktop() {
  if [ -n "$win_prefix" ]; then WINEPREFIX=$win_prefix timeout 30 wineserver -k 2>/dev/null || true; fi
  if [ -n "$win_xvfb" ]; then kill "$win_xvfb" 2>/dev/null || true; fi
  win_xvfb='' win_prefix=''
}

# Sets WINEPREFIX and DISPLAY to a virtual desktop's prefix on an Xvfb display of its own;
# fails without Xvfb or when the prefix cannot be made.
win_desktop_up() {
  command -v Xvfb >/dev/null || return 1
  local display=:$((RANDOM % 900 + 100))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  win_xvfb=$!
  win_prefix="$here/$build/wine-desktop"
  cleanups+=(win_stop_desktop)
  rm -rf "$win_prefix"
  export WINEPREFIX=$win_prefix DISPLAY=$display
  timeout 180 wine wineboot -i >/dev/null 2>&1 || return 1
  timeout 60 wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null || return 1
  timeout 60 wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null || return 1
  timeout 30 wineserver -k 2>/dev/null || true
}

window_cases() {
  local t0 _ server docs=$da_docs saved_prefix=$WINEPREFIX saved_display=$DISPLAY
  t0=$(date +%s)
  if [ ! -f "$win_check_exe" ] || [ -z "$da_login" ]; then
    echo "test-windows: window cases skipped: $win_check_exe or the OPC DA cases' cloudsim is missing"
    return 0
  fi
  da_server_ended || { fail "window cases: a server was running before"; return; }
  cp "$da_docs/ZelOpc.Dat" "$da_tmp/ZelOpc.keep"
  if win_desktop_up; then
    docs=$WINEPREFIX/drive_c/users/Public/Documents/ZelOPC3
    mkdir -p "$docs"
  else
    win_stop_desktop
    export WINEPREFIX=$saved_prefix DISPLAY=$saved_display
    echo "test-windows: window cases without a desktop (no Xvfb): no notification area"
  fi
  win_without_password "$da_tmp/ZelOpc.keep" "$docs/ZelOpc.Dat" || fail "window cases: the archive could not be prepared"
  printf '[SYS]\r\nLogWebErr=1\r\n[OPCUA]\r\nEnable=0\r\nClosePass=1234\r\n' >"$docs/config.ini"
  # Fresh logins: the cases do not depend on the sessions earlier cases left cached.
  rm -f "$docs/OpcRegCache.Dat"
  timeout 240 wine "$(winpath "$here/$da_server_exe")" -K >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do timeout 20 wine "$win_check_exe" show >/dev/null 2>&1 && break; sleep 0.2; done
  win_case_row_menu
  win_case_status_window
  win_case_exit_password
  da_server_ended || fail "the server did not end after the right exit password"
  kill "$server" 2>/dev/null || true
  printf '[SYS]\r\nLogWebErr=1\r\n[OPCUA]\r\nEnable=0\r\n' >"$da_docs/config.ini"
  cp "$da_tmp/ZelOpc.keep" "$da_docs/ZelOpc.Dat"
  win_stop_desktop
  export WINEPREFIX=$saved_prefix DISPLAY=$saved_display
  echo "test-windows: window cases $(( $(date +%s) - t0 )) s"
}
