# shellcheck shell=bash disable=SC2154  # build, da_*: set by scripts/test-windows.sh and test-windows-da.sh
# The server's windows under Wine, sourced by scripts/test-windows.sh after the OPC DA
# cases (it uses their cloudsim with three devices and their helpers): ZelOpcServer3.exe
# started by hand ("-K", so its window is created) with an exit password, driven through
# its window messages by zel_server_window_check.exe. One function per case.

win_check_exe="$build/bin/zel_server_window_check.exe"

# The status window lists the three devices, each running (read from its list view).
win_case_status_window() { run server_status_window 120 "$win_check_exe" status 3; }

# The close box, a wrong, a cancelled and a too long exit password leave the server
# running; the right one ends it.
win_case_exit_password() { run server_exit_password 150 "$win_check_exe" exit-password 1234; }

window_cases() {
  local t0 _ server
  t0=$(date +%s)
  if [ ! -f "$win_check_exe" ] || [ -z "$da_login" ]; then
    echo "test-windows: window cases skipped: $win_check_exe or the OPC DA cases' cloudsim is missing"
    return 0
  fi
  da_server_ended || { fail "window cases: a server was running before"; return; }
  printf '[SYS]\r\nLogWebErr=1\r\n[OPCUA]\r\nEnable=0\r\nClosePass=1234\r\n' >"$da_docs/config.ini"
  # Fresh logins: the case does not depend on the sessions earlier cases left cached.
  rm -f "$da_docs/OpcRegCache.Dat"
  timeout 240 wine "$(winpath "$here/$da_server_exe")" -K >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do timeout 20 wine "$win_check_exe" show >/dev/null 2>&1 && break; sleep 0.2; done
  win_case_status_window
  win_case_exit_password
  da_server_ended || fail "the server did not end after the right exit password"
  kill "$server" 2>/dev/null || true
  printf '[SYS]\r\nLogWebErr=1\r\n[OPCUA]\r\nEnable=0\r\n' >"$da_docs/config.ini"
  echo "test-windows: window cases $(( $(date +%s) - t0 )) s"
}
