# shellcheck shell=bash disable=SC2154  # build, linux_build, here, fails: set by scripts/test-windows.sh
# The installer's case under Wine, sourced by scripts/test-windows.sh (its helpers fail,
# winpath and cleanups): ZelOpcSetup.exe in a fresh Wine prefix of its own, so that nothing
# registered by the other cases helps it. A silent install; ZelDaClient.exe of the installed
# folder reads from the installed server started by COM, with cloudsim playing a one-device
# cloud on the Linux side; a second install while a client holds the server (it is closed
# first, the client hears the shutdown); the silent uninstall, which leaves no registration
# and keeps the data folder; and an uninstall with /REMOVEDATA, which takes it too.

setup_exe="$build/ZelOpcSetup.exe"
setup_prefix="$here/$build/wine-setup-prefix"
setup_tmp=$(mktemp -d)
setup_sim=''
setup_dir="$setup_prefix/drive_c/Program Files/ZelOPC3"
setup_docs="$setup_prefix/drive_c/users/Public/Documents/ZelOPC3"
setup_menu="$setup_prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/ZEL OPC"

setup_wine() { WINEPREFIX=$setup_prefix wine "$@"; }
# Everything in the prefix has ended (the uninstaller goes on in a copy of itself).
setup_settle() { WINEPREFIX=$setup_prefix timeout 60 wineserver -w 2>/dev/null || true; }
setup_stop() {
  [ -n "$setup_sim" ] && kill "$setup_sim" 2>/dev/null
  WINEPREFIX=$setup_prefix timeout 30 wineserver -k 2>/dev/null || true
  rm -rf "$setup_tmp"
}
cleanups+=(setup_stop)

setup_install() {  # what, installer arguments...
  local what=$1 rc=0
  shift
  timeout 120 env WINEPREFIX="$setup_prefix" wine "$setup_exe" /S "$@" || rc=$?
  [ $rc = 0 ] || fail "$what: the installer ended with $rc"
}
setup_uninstall() {  # what, uninstaller arguments...
  local what=$1 rc=0
  shift
  timeout 120 env WINEPREFIX="$setup_prefix" wine "C:\\Program Files\\ZelOPC3\\uninst.exe" /S "$@" || rc=$?
  setup_settle
  [ $rc = 0 ] || fail "$what: the uninstaller ended with $rc"
  [ ! -e "$setup_dir" ] || fail "$what: $(find "$setup_dir" -mindepth 1 -printf '%f ')left in the program folder"
  [ ! -e "$setup_menu" ] || fail "$what: the Start-menu folder is still there"
}
# The installed programs, the data folder and the Start-menu entries; the manager's entry
# exactly when the build has the manager.
setup_check_installed() {  # what
  local f
  for f in ZelOpcServer3.exe ZelOpcPS.dll ZelDaClient.exe ZelLogView.exe zelcfg.exe config.ini uninst.exe; do
    [ -f "$setup_dir/$f" ] || fail "$1: $f is not installed"
  done
  [ -d "$setup_docs/cert/self" ] && [ -d "$setup_docs/cert/trust" ] || fail "$1: no data folder with cert/self and cert/trust"
  [ -f "$setup_menu/卸载 ZEL OPC.lnk" ] || fail "$1: no Start-menu entry of the uninstaller"
  if [ -f "$build/bin/ZelOpcMgr3.exe" ]; then
    [ -f "$setup_dir/ZelOpcMgr3.exe" ] && [ -f "$setup_menu/ZEL OPC 配置管理器.lnk" ] ||
      fail "$1: the manager or its Start-menu entry is missing"
  else
    [ ! -e "$setup_menu/ZEL OPC 配置管理器.lnk" ] || fail "$1: a Start-menu entry of a manager the build does not have"
  fi
}
# A live server of this prefix (Wine shows the installed program by its short name).
setup_server_running() {
  local pid
  for pid in $(pgrep -if 'zelo~|zelopcserver3'); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$setup_prefix" && return 0
  done
  return 1
}

setup_case() {
  if [ ! -f "$setup_exe" ] || [ ! -x "$linux_build/bin/cloudsim" ]; then
    fail "installer case: $setup_exe or $linux_build/bin/cloudsim is not built"
    return
  fi
  local before=$fails t0
  t0=$(date +%s)
  rm -rf "$setup_prefix"
  timeout 180 env WINEPREFIX="$setup_prefix" wine wineboot -i >/dev/null 2>&1
  setup_wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
  setup_settle
  echo '{"dataServers":1,"sessionTimeoutMs":600000,"devices":[{"number":"1001","password":"pw1","name":"Dev1","refreshMs":250,"dataServer":0,"vars":[{"name":"Set","type":"F","access":"W","group":"G1","source":"constant","value":1.5}]}]}' \
    >"$setup_tmp/devices.json"
  timeout 600 "$linux_build/bin/cloudsim" --devices "$setup_tmp/devices.json" --write-config "$setup_tmp/ZelOpc.Dat" \
    >"$setup_tmp/cloudsim.out" 2>&1 &
  setup_sim=$!
  local _
  for _ in $(seq 200); do grep -q '^cloudsim ready' "$setup_tmp/cloudsim.out" && break; sleep 0.1; done

  setup_install "fresh install"
  setup_check_installed "fresh install"
  cp "$setup_tmp/ZelOpc.Dat" "$setup_docs/"
  printf '[SYS]\r\nLogWebErr=1\r\n[OPCUA]\r\nEnable=0\r\n' >"$setup_docs/config.ini"

  # A watch holds the server that COM started from the installed folder; a read beside it.
  timeout 120 env WINEPREFIX="$setup_prefix" wine "C:\\Program Files\\ZelOPC3\\ZelDaClient.exe" watch Dev1.G1.Set \
    --seconds 60 >"$setup_tmp/watch.out" 2>"$setup_tmp/watch.err" &
  local watcher=$!
  for _ in $(seq 300); do grep -q '^Dev1' "$setup_tmp/watch.out" && break; sleep 0.1; done
  local got
  got=$(timeout 60 env WINEPREFIX="$setup_prefix" wine "C:\\Program Files\\ZelOPC3\\ZelDaClient.exe" read Dev1.G1.Set \
    --wait 30 2>&1 | tr -d '\r')
  grep -qE '^Dev1\.G1\.Set	1\.5	good	' <<<"$got" || fail "read from the installed server: $got"

  # Installing again over the running server: it is closed first, its client is told.
  setup_install "install over a running server"
  local rc=0
  wait "$watcher" || rc=$?
  if [ $rc != 1 ] || ! tr -d '\r' <"$setup_tmp/watch.err" | grep -qF "the server shuts down"; then
    fail "install over a running server: the watch did not hear the shutdown (exit $rc): $(tr -d '\r' <"$setup_tmp/watch.err" | tr '\n' '|')"
  fi
  setup_server_running && fail "install over a running server: the old server still runs"
  setup_check_installed "install over a running server"

  setup_uninstall "uninstall"
  WINEPREFIX=$setup_prefix python3 tests/windows/registry_check.py uninstalled ||
    fail "registration left after the uninstall"
  [ -f "$setup_docs/ZelOpc.Dat" ] || fail "uninstall: the data folder went without /REMOVEDATA"

  setup_install "install again"
  setup_uninstall "uninstall /REMOVEDATA" /REMOVEDATA
  [ ! -e "$setup_docs" ] || fail "uninstall /REMOVEDATA: the data folder is still there"

  [ "$fails" != "$before" ] || echo "test-windows: installer passed"
  echo "test-windows: installer case $(( $(date +%s) - t0 )) s"
}
