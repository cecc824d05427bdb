# shellcheck shell=bash disable=SC2154  # build, linux_build, here: set by scripts/test-windows.sh
# The manager's cases under Wine, sourced by scripts/test-windows.sh after the OPC DA cases
# (its helpers fail, run, winpath, free_port and cleanups, and da_client, da_gave,
# da_explain, da_server_pids and da_docs of scripts/test-windows-da.sh). ZelOpcMgr3.exe is
# worked through its window messages by zel_mgr_drive.exe, with cloudsim playing the cloud
# of one device on the Linux side: the manager adds the device and saves, the running
# server gets message 1034 and ends, the manager starts it again and ZelDaClient.exe reads
# the new device's values; the OPC UA dialog's autostart writes and removes the Run value.

mgr_exe="$build/bin/ZelOpcMgr3.exe"
mgr_drive_exe="$build/bin/zel_mgr_drive.exe"
mgr_tmp=$(mktemp -d)
mgr_pid='' mgr_sim=''
mgr_run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

mgr_stop() {
  if [ -n "$mgr_pid" ]; then kill "$mgr_pid" 2>/dev/null || true; fi
  if [ -n "$mgr_sim" ]; then kill "$mgr_sim" 2>/dev/null || true; fi
  rm -rf "$mgr_tmp"
}
cleanups+=(mgr_stop)

mgr_drive() {  # command and arguments; fails the case with the driver's reason
  local rc=0
  # Into a file: a Wine process started meanwhile (the desktop) keeps a pipe open.
  timeout 200 wine "$mgr_drive_exe" "$@" >"$mgr_tmp/drive.out" 2>&1 || rc=$?
  [ "$rc" = 0 ] || { fail "manager $1: $(tr -d '\r' <"$mgr_tmp/drive.out" | tr '\n' ' ') (exit $rc)"; return 1; }
}
# The data of the server's Run value, empty when there is none.
mgr_run_value() {
  timeout 30 wine reg query "$mgr_run_key" /v ZelOpcServerUA >"$mgr_tmp/reg.out" 2>/dev/null || true
  tr -d '\r' <"$mgr_tmp/reg.out" | sed -n 's/^ *ZelOpcServerUA *REG_SZ *//p'
}

mgr_case_add_restart_read() {
  local number=31415926532 old new pid
  # One device with a counter, not yet in the manager's list.
  printf '{"dataServers":1,"sessionTimeoutMs":600000,"devices":[{"number":"%s","password":"pw9","name":"Tank","refreshMs":250,"vars":[%s]}]}\n' \
    "$number" '{"name":"Level","type":"F","access":"R","group":"","source":"constant","value":7.25}' >"$mgr_tmp/devices.json"
  # A far cloud: every answer waits, so a refresh holds the window locked for a while.
  timeout 600 "$linux_build/bin/cloudsim" --devices "$mgr_tmp/devices.json" --latency 300 >"$mgr_tmp/sim.out" 2>&1 &
  mgr_sim=$!
  local _ login
  for _ in $(seq 200); do grep -q '^cloudsim ready' "$mgr_tmp/sim.out" && break; sleep 0.1; done
  login=$(sed -n 's/^cloudsim ready login=\([0-9]*\) .*/\1/p' "$mgr_tmp/sim.out")
  [ -n "$login" ] || { fail "manager: cloudsim did not start"; return; }
  rm -f "$da_docs/ZelOpc.Dat" "$da_docs/OpcRegCache.Dat"
  printf '[SYS]\r\nLogWebErr=1\r\n[OPCUA]\r\nEnable=1\r\nPort=%s\r\nLogLevel=0\r\n' "$(free_port)" >"$da_docs/config.ini"

  # With OPC UA on, the manager starts the server at once.
  timeout 300 wine "$mgr_exe" >"$mgr_tmp/mgr.out" 2>&1 &
  mgr_pid=$!
  mgr_drive wait-server 60 || return
  old=$(da_server_pids)
  mgr_drive add "$number" pw9 Tank1 "http://127.0.0.1:$login" 90 || return
  for pid in $old; do
    if kill -0 "$pid" 2>/dev/null && ps -o stat= -p "$pid" | grep -qv Z; then
      fail "manager: the server $pid did not end after the save"
    fi
  done
  mgr_drive wait-server 60 || return
  new=$(da_server_pids)
  if [ -z "$new" ] || [ "$new" = "$old" ]; then fail "manager: no new server after the save (before: $old, now: $new)"; fi
  da_client 120 read Tank1.Level --wait 60
  if ! da_gave 0 "Tank1.Level	7.25	good"; then
    fail "manager: the restarted server does not serve the new device"
    da_explain
    pgrep -af -i zelopc | sed 's/^/    /'
  fi
}

mgr_case_autostart() {
  local want
  want=$(winpath "$here/$build/bin/ZelOpcServer3.exe")
  mgr_drive autostart on || return
  [ "$(mgr_run_value)" = "$want" ] || fail "autostart on: Run value \"$(mgr_run_value)\", wanted \"$want\""
  mgr_drive autostart off || return
  [ -z "$(mgr_run_value)" ] || fail "autostart off: the Run value is still there: $(mgr_run_value)"
}

# A second start signals the running manager and ends with exit code 0; the first one
# stays and still answers.
mgr_case_second_start() {
  local rc=0
  timeout 60 wine "$mgr_exe" >/dev/null 2>&1 || rc=$?
  [ "$rc" = 0 ] || fail "a second manager ended with exit code $rc"
  kill -0 "$mgr_pid" 2>/dev/null || fail "the first manager ended on the second start"
  mgr_drive refresh 60
}

# During a refresh the commands that change the configuration, sent past the greyed menu,
# open nothing and change nothing.
mgr_case_locked_window() { mgr_drive locked-commands; }

# Minimised to the notification area, one click on the icon brings the window back.
mgr_case_tray_restore() {
  mgr_drive tray-restore || return
  # Without a notification area (no desktop process) the minimised window is what is seen.
  tr -d '\r' <"$mgr_tmp/drive.out" | sed 's/^/    /'
}

mgr_cases() {
  if [ ! -f "$mgr_exe" ] || [ ! -x "$linux_build/bin/cloudsim" ]; then
    echo "test-windows: manager cases skipped: $mgr_exe or $linux_build/bin/cloudsim is not built"
    return 0
  fi
  local t0 before=$fails
  t0=$(date +%s)
  # The server's classes and the proxies ZelDaClient.exe reaches it through.
  run server_regserver_for_manager 60 "$da_server_exe" -RegServer
  run regsvr32_for_manager 60 regsvr32 /s "$(winpath "$here/$build/bin/ZelOpcPS.dll")"
  local c
  for c in mgr_case_add_restart_read mgr_case_autostart mgr_case_second_start mgr_case_locked_window mgr_case_tray_restore; do
    before=$fails
    "$c"
    [ "$fails" != "$before" ] || echo "test-windows: ${c#mgr_case_} passed"
  done
  mgr_drive close || true
  mgr_pid=''
  if [ -n "$(da_server_pids)" ]; then run manager_server_close 90 "$build/bin/zel_close_server_check.exe"; fi
  printf '[SYS]\r\nLogWebErr=1\r\n[OPCUA]\r\nEnable=0\r\n' >"$da_docs/config.ini"
  echo "test-windows: manager cases $(( $(date +%s) - t0 )) s"
}
