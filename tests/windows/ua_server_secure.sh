#!/usr/bin/env bash
# ZelOpcServer3.exe under Wine as OPC UA server with signed and encrypted channels only:
# cloudsim (Linux build) plays a one-device cloud, the server makes its certificate at
# start without an openssl program, and ua_server_secure.js reads through the trust
# workflow over every policy and mode. Uses the prefix's data folder and removes it after.
#   tests/windows/ua_server_secure.sh <build-win> <linux build>
set -euo pipefail
build=$1 linux_build=$2
: "${WINEPREFIX:?the prefix of scripts/test-windows.sh}"
docs="$WINEPREFIX/drive_c/users/Public/Documents/ZelOPC3"
tmp=$(mktemp -d)
sim='' server=''
cleanup() {
  local pid
  for pid in $server $sim; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # A server killed this way leaves its class objects registered in the prefix's COM
  # state, and the next COM activation would reach for it: the prefix's wineserver
  # (the caller's WINEPREFIX) is stopped, so the next Wine program starts clean.
  timeout 30 wineserver -k 2>/dev/null || true
  rm -rf "$tmp" "$docs"
}
trap cleanup EXIT
rm -rf "$docs"
mkdir -p "$docs"
echo '{"dataServers":1,"sessionTimeoutMs":600000,"devices":[{"number":"1001","password":"pw1","name":"Dev1",
 "refreshMs":250,"dataServer":0,"vars":[{"name":"Count","type":"I","access":"R","group":"G1","source":"constant","value":7}]}]}' \
  >"$tmp/devices.json"
timeout 300 "$linux_build/bin/cloudsim" --devices "$tmp/devices.json" --write-config "$docs/ZelOpc.Dat" >"$tmp/sim.out" 2>&1 &
sim=$!
for _ in $(seq 200); do grep -q '^cloudsim ready' "$tmp/sim.out" && break; sleep 0.1; done
grep -q '^cloudsim ready' "$tmp/sim.out" || { echo "FAILED: cloudsim did not start"; exit 1; }
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[SYS]\r\nLogWebErr=1\r\n[OPCUA]\r\nEnable=1\r\nPort=%s\r\nAllowNone=0\r\nAutoTrust=0\r\n' "$port" >"$docs/config.ini"
timeout 240 wine "$build/bin/ZelOpcServer3.exe" >"$tmp/server.out" 2>&1 &
server=$!
for _ in $(seq 300); do ss -ltn | grep -q ":$port " && break; sleep 0.1; done
for f in localhost_cert.der localhost_key.der localhost.crt localhost_key.pem; do
  [ -s "$docs/cert/self/$f" ] || { echo "FAILED: the server made no cert/self/$f"; exit 1; }
done
timeout 150 node tests/windows/ua_server_secure.js "$port" "$docs" 7
