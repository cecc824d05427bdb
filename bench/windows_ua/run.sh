#!/usr/bin/env bash
# The Windows server's OPC UA answer time under Wine: ZelOpcServer3.exe (OPC UA enabled, a
# one-device cloud played by the Linux cloudsim) in a Wine prefix of its own, and
# read_median.js on the Linux side reading one variable sequentially. A few seconds plus the
# prefix's first creation (about a minute, kept in the build folder for later runs).
#   bench/windows_ua/run.sh [read count]
# ZEL_WIN_BUILD_DIR (default build-win) and ZEL_LINUX_BUILD_DIR (default build) name the
# builds; both must be built (scripts/build-windows.sh; cloudsim of the Linux build).
# As root the run is in a private network namespace with only loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"
win=$(cd "${ZEL_WIN_BUILD_DIR:-build-win}" && pwd)
linux=$(cd "${ZEL_LINUX_BUILD_DIR:-build}" && pwd)
count=${1:-300}
if [ "$(id -u)" = 0 ] && [ -z "${ZEL_BENCH_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec unshare -n env ZEL_BENCH_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
export WINEPREFIX="$win/wine-bench-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  timeout 180 wine wineboot -i >/dev/null 2>&1
  timeout 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
  timeout 30 wineserver -k || true
fi
tmp=$(mktemp -d)
sim='' server=''
# shellcheck disable=SC2317  # called by the trap
finish() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  [ -n "$sim" ] && kill "$sim" 2>/dev/null
  timeout 30 wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap finish EXIT
docs="$WINEPREFIX/drive_c/users/Public/Documents/ZelOPC3"
mkdir -p "$docs"
echo '{"dataServers":1,"sessionTimeoutMs":600000,"devices":[{"number":"1001","password":"pw1","name":"Dev1","refreshMs":250,"dataServer":0,"vars":[{"name":"Set","type":"F","access":"W","group":"G1","source":"constant","value":1.5}]}]}' >"$tmp/devices.json"
timeout 600 "$linux/bin/cloudsim" --devices "$tmp/devices.json" --write-config "$docs/ZelOpc.Dat" >"$tmp/sim.out" 2>&1 &
sim=$!
for _ in $(seq 100); do grep -q '^cloudsim ready' "$tmp/sim.out" && break; sleep 0.1; done
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[SYS]\r\nLogWebErr=1\r\n[OPCUA]\r\nEnable=1\r\nPort=%s\r\n' "$port" >"$docs/config.ini"
timeout 300 wine "$win/bin/ZelOpcServer3.exe" >/dev/null 2>&1 &
server=$!
# Ready once the variable reads Good (the device's first values are in).
ready=0
for _ in $(seq 60); do
  if timeout 15 node tests/interop/gateway/ua_client.js "opc.tcp://127.0.0.1:$port" read Dev1.G1.Set 2>/dev/null |
    grep -q 'Good$'; then
    ready=1
    break
  fi
  sleep 1
done
[ $ready = 1 ] || { echo "windows_ua: the server's Dev1.G1.Set never read Good"; exit 1; }
node bench/windows_ua/read_median.js "opc.tcp://127.0.0.1:$port" "ns=1;s=Dev1.G1.Set" "$count"
