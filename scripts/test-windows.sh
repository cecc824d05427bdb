#!/usr/bin/env bash
# The Windows build's checks under Wine: builds build-win (scripts/build-windows.sh), makes
# a fresh Wine prefix inside it and runs the cases, one function each: the platform layer
# and the HTTP client here, the OPC DA client and server across processes in
# scripts/test-windows-da.sh, the manager's windows in scripts/test-windows-mgr.sh. Every Wine run is bounded by timeout; the prefix's own
# wineserver is stopped at the end, whatever happened. Prints the time of each part.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${ZEL_WIN_BUILD_DIR:-build-win}
linux_build=${ZEL_LINUX_BUILD_DIR:-build}
start=$(date +%s)
scripts/build-windows.sh
built=$(date +%s)

export WINEPREFIX="$here/$build/wine-prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
rm -rf "$WINEPREFIX"
stop_wine() { WINEPREFIX="$WINEPREFIX" timeout 30 wineserver -k 2>/dev/null || true; }
cleanups=(stop_wine)
# shellcheck disable=SC2317  # called by the trap
on_exit() { local c; for c in "${cleanups[@]}"; do "$c"; done; }
trap on_exit EXIT
timeout 180 wine wineboot -i >/dev/null 2>&1
# No display here: Wine's null graphics driver still gives windows and their messages.
# It is read when the prefix's desktop starts: the server is stopped so the next start takes it.
timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
stop_wine

status=0
winpath() { echo "Z:${1//\//\\}"; }
fails=0
fail() { echo "test-windows: $*"; status=1; fails=$((fails + 1)); }
run() {  # name, seconds, program and arguments
  local name=$1 secs=$2
  shift 2
  if timeout "$secs" wine "$@"; then echo "test-windows: $name passed"; else fail "$name FAILED"; fi
}
# A free TCP port of 127.0.0.1 (for a peer that takes its port on the command line).
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

run_linux() {  # name, seconds, a Linux-side program that starts its Windows peer itself
  local name=$1 secs=$2
  shift 2
  if timeout "$secs" "$@"; then echo "test-windows: $name passed"; else fail "$name FAILED"; fi
}

case_platform() { run platform_check 120 "$build/bin/zel_platform_check.exe"; }

# The proxy/stub DLL registers itself for every interface that has no proxy yet and leaves
# another product's proxy alone; unregistered, it takes only the entries that lead to it.
# A foreign proxy class is entered for IOPCServer and IOPCShutdown first; it is taken out
# again before the DLL is registered for the cases after.
proxy_iids="39C13A4D 39C13A4E 39C13A4F 39C13A50 39C13A51 39C13A52 39C13A54 39C13A55 39C13A70 39C13A71 39C13A72"
proxy_common_iids="F31DFDE1 F31DFDE2"
proxy_ours='{6B1D9A52-3C7E-4F0A-9E21-5A8C0D3F7B15}'
proxy_foreign='{5A1E0D6B-0000-4000-8000-0000000F0E16}'
# The interface key of a short id: the OPC DA ones, else OPC Common's.
proxy_key() { case $1 in 39C13A*) echo "HKCR\\Interface\\{$1-011E-11D0-9675-0020AFD8ADB3}" ;; *) echo "HKCR\\Interface\\{$1-07B6-11D2-B2D8-0060083BA1FB}" ;; esac; }
# The proxy class an interface names: its text, "none" without an entry.
proxy_of() {
  local out
  out=$(timeout 30 wine reg query "$(proxy_key "$1")\\ProxyStubClsid32" /ve 2>/dev/null | tr -d '\r') || { echo none; return; }
  # The value's line, not the key's name above it.
  grep -i 'REG_SZ' <<<"$out" | grep -oiE '\{[0-9A-F-]{36}\}' | head -1 | tr 'a-f' 'A-F' || echo none
}
proxy_reg() {  # the .reg body after the header
  local f
  f=$(mktemp --suffix=.reg)
  printf 'REGEDIT4\r\n\r\n%s\r\n' "$1" >"$f"
  timeout 60 wine regedit /s "$(winpath "$f")" >/dev/null 2>&1
  rm -f "$f"
}
# Every interface's proxy class: the foreign one for the taken ids, else want.
proxy_expect() {  # what, want for the others
  local iid got want
  for iid in $proxy_iids $proxy_common_iids; do
    want=$2
    case $iid in 39C13A4D | F31DFDE1) want=$proxy_foreign ;; esac
    got=$(proxy_of "$iid")
    [ "$got" = "$want" ] || fail "$1: interface $iid names $got, wanted $want"
  done
}
case_proxy_registration() {
  local dll
  dll=$(winpath "$here/$build/bin/ZelOpcPS.dll")
  proxy_reg "[HKEY_CLASSES_ROOT\\CLSID\\$proxy_foreign]
@=\"PSFactoryBuffer\"
[HKEY_CLASSES_ROOT\\CLSID\\$proxy_foreign\\InProcServer32]
@=\"C:\\\\Program Files\\\\Other OPC\\\\otherps.dll\"
[HKEY_CLASSES_ROOT\\Interface\\{39C13A4D-011E-11D0-9675-0020AFD8ADB3}\\ProxyStubClsid32]
@=\"$proxy_foreign\"
[HKEY_CLASSES_ROOT\\Interface\\{F31DFDE1-07B6-11D2-B2D8-0060083BA1FB}\\ProxyStubClsid32]
@=\"$proxy_foreign\""
  run regsvr32 60 regsvr32 /s "$dll"
  proxy_expect "registered beside another proxy" "$proxy_ours"
  run regsvr32_unregister 60 regsvr32 /s /u "$dll"
  proxy_expect "unregistered beside another proxy" none
  timeout 30 wine reg query "HKCR\\CLSID\\$proxy_ours" >/dev/null 2>&1 && fail "unregistered: our proxy class is still there"
  timeout 30 wine reg query "HKCR\\CLSID\\$proxy_foreign\\InProcServer32" >/dev/null 2>&1 || fail "unregistered: the other proxy class went"
  proxy_reg "[-HKEY_CLASSES_ROOT\\CLSID\\$proxy_foreign]
[-HKEY_CLASSES_ROOT\\Interface\\{39C13A4D-011E-11D0-9675-0020AFD8ADB3}]
[-HKEY_CLASSES_ROOT\\Interface\\{F31DFDE1-07B6-11D2-B2D8-0060083BA1FB}]"
  run regsvr32_alone 60 regsvr32 /s "$dll"
  local iid
  for iid in $proxy_iids $proxy_common_iids; do
    [ "$(proxy_of "$iid")" = "$proxy_ours" ] || fail "registered alone: interface $iid does not name our proxy"
  done
}

# The HTTP client against a server on the Linux side (it ends by itself after 120 s).
case_http() {
  local peer_out peer port closed
  peer_out=$(mktemp)
  python3 tests/windows/http_peer.py >"$peer_out" &
  peer=$!
  for _ in $(seq 100); do [ -s "$peer_out" ] && break; sleep 0.1; done
  port=$(head -1 "$peer_out")
  closed=$(free_port)
  run http_check 120 "$build/bin/zel_http_check.exe" "http://127.0.0.1:$port" "$closed"
  kill "$peer" 2>/dev/null || true
  rm -f "$peer_out"
}

# The archive formats, zelcfg.exe and the data link against the Linux build's programs.
case_data_path() { tests/windows/data_path.sh "$build" "$linux_build" || status=1; }

# The server's registration in the system registry, its removal and the registration
# again (compared with the registration table by registry_check.py); then a client in
# the prefix activates it (COM starts it with "-Embedding"), and it ends by itself after
# the last release. A server left behind by a failure is stopped with the prefix's
# wineserver, so that later activations of the class start clean.
case_server_com() {
  local exe=$build/bin/ZelOpcServer3.exe
  if [ ! -f "$exe" ]; then
    echo "test-windows: server COM cases skipped: $exe is not part of this build"
    return 0
  fi
  local win
  win=$(winpath "$here/$exe")
  run server_regserver 120 "$exe" -RegServer
  python3 tests/windows/registry_check.py registered "$win" || fail "registry after -RegServer"
  run server_unregserver 120 "$exe" -UnRegServer
  python3 tests/windows/registry_check.py removed || fail "registry after -UnRegServer"
  run server_regserver_again 120 "$exe" -RegServer
  if timeout 180 wine "$build/bin/zel_com_server_check.exe"; then
    echo "test-windows: com_server_check passed"
  else
    fail "com_server_check FAILED"
    stop_wine
  fi
}

# The Modbus listener on Winsock, read and attacked from the Linux side.
case_modbus() {
  run_linux modbus_check 120 python3 tests/windows/modbus_peer.py timeout 100 wine "$build/bin/zel_modbus_check.exe" 90
}

# uademo.exe (uaclib on Winsock) serves node-opcua's client on the
# Linux side: the interop runner's cases with the Windows program as the server.
case_uademo() {
  if command -v node >/dev/null && [ -d tests/interop/node_modules/node-opcua ]; then
    export ZEL_UADEMO_EXE="$here/$build/bin/uademo.exe"
    local c
    for c in connect browse read_attributes write subscribe user; do
      run_linux "uademo_$c" 200 node tests/interop/ua_interop.js "$c" tests/windows/uademo_wine.sh
    done
  else
    echo "test-windows: uademo interop skipped (node or node-opcua missing)"
  fi
}

# OPC UA security on Windows (libgcrypt): the primitives and the in-process certificate
# against the openssl program, the trust list on the Linux trust list tests' table, and
# node-opcua over every policy and mode and through the trust workflow of the Linux suite.
case_ua_security() {
  run_linux crypto_check 150 tests/windows/crypto_check.sh "$build"
  run_linux cert_make_check 150 tests/windows/cert_make_check.sh "$build"
  if [ -x "$linux_build/tests/uaclib_test" ]; then
    local cases
    cases=$(mktemp -d)
    ZEL_TRUST_CASES_OUT=$cases "$linux_build/tests/uaclib_test" \
      --gtest_filter='TrustListTest.StatusOf*:TrustListTest.RequireCrl*:TrustListTest.Malformed*' >/dev/null ||
      fail "uaclib_test could not write the trust table"
    run trust_check 120 "$build/bin/zel_trust_check.exe" "$(winpath "$cases")"
    rm -rf "$cases"
  else
    echo "test-windows: trust_check skipped: $linux_build/tests/uaclib_test is not built"
  fi
  if command -v node >/dev/null && [ -d tests/interop/node_modules/node-opcua ]; then
    export ZEL_UADEMO_EXE="$here/$build/bin/uademo.exe"
    local c
    for c in secure user_cert secure_no_none; do
      run_linux "uademo_$c" 200 node tests/interop/ua_interop.js "$c" tests/windows/uademo_wine.sh
    done
    for c in workflow refusals withdrawn no_sign; do
      run_linux "uademo_trust_$c" 200 node tests/interop/ua_trust.js "$c" tests/windows/uademo_wine.sh
    done
    # The server itself: its own certificate, AllowNone=0, the trust workflow, every policy.
    if [ -x "$linux_build/bin/cloudsim" ] && [ -f "$build/bin/ZelOpcServer3.exe" ]; then
      run_linux ua_server_secure 240 tests/windows/ua_server_secure.sh "$build" "$linux_build"
    else
      echo "test-windows: ua_server_secure skipped: cloudsim or ZelOpcServer3.exe is not built"
    fi
  else
    echo "test-windows: OPC UA security interop skipped (node or node-opcua missing)"
  fi
}
# The Win32 shell runs the OPC UA step when the server's event is set or its timer is due.
case_win32_shell() { run win32_shell_check 120 "$build/bin/zel_win32_shell_check.exe"; }

case_platform
case_win32_shell
case_proxy_registration
case_http
case_data_path
case_server_com
case_modbus
case_uademo
# shellcheck source=scripts/test-windows-da.sh
. scripts/test-windows-da.sh
da_cases
# shellcheck source=scripts/test-windows-window.sh
. scripts/test-windows-window.sh
window_cases
# shellcheck source=scripts/test-windows-mgr.sh
. scripts/test-windows-mgr.sh
mgr_cases
case_ua_security
# shellcheck source=scripts/test-windows-setup.sh
. scripts/test-windows-setup.sh
setup_case
echo "test-windows: build $((built - start)) s, Wine tests $(( $(date +%s) - built )) s"
exit $status
