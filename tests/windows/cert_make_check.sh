#!/usr/bin/env bash
# The self certificate made on Windows without an openssl program, against the one the
# openssl program makes from the same template with the same names: `openssl x509 -text`
# of both must match but for the fields that differ on every run (serial, dates, key,
# key identifiers, signature); the validity is as long; the files are the same objects
# in DER and PEM; the key is the certificate's; node-opcua's certificate manager accepts
# it (ua_trust.js made_cert).
#   tests/windows/cert_make_check.sh <build-win>
set -euo pipefail
build=$1
here=$(pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
fail() { echo "FAILED: $*"; status=1; }
timeout 120 wine "$build/bin/zel_cert_make_check.exe" "Z:${here//\//\\}\\common\\cert\\certtmpl.cnf" "Z:${dir//\//\\}\\self" |
  tr -d '\r' || status=1
self=$dir/self
[ -f "$self/localhost_cert.der" ] || { echo "FAILED: no certificate made"; exit 1; }
openssl x509 -inform DER -in "$self/localhost_cert.der" -noout -text >"$dir/win.txt"

# The same names through the template, as the Linux generator writes them.
san=$(grep -A1 'Subject Alternative Name' "$dir/win.txt" | tail -1 | tr -d ' ')
alt="" n_dns=0 n_ip=0 n_uri=0
IFS=, read -ra parts <<<"$san"
for p in "${parts[@]}"; do
  case $p in
    URI:*) n_uri=$((n_uri + 1)); alt+="URI.$n_uri = ${p#URI:}"$'\r\n' ;;
    DNS:*) n_dns=$((n_dns + 1)); alt+="DNS.$n_dns = ${p#DNS:}"$'\r\n' ;;
    IPAddress:*) n_ip=$((n_ip + 1)); alt+="IP.$n_ip = ${p#IPAddress:}"$'\r\n' ;;
  esac
done
python3 - "$here/common/cert/certtmpl.cnf" "$dir/localhost.cnf" "$alt" <<'PY'
import sys
open(sys.argv[2], "w", newline="").write(open(sys.argv[1]).read().replace("{{IPNAME}}", sys.argv[3]))
PY
(cd "$dir" && openssl req -config localhost.cnf -new -nodes -x509 -sha256 -newkey rsa:2048 -keyout ref.key \
  -subj "/CN=ZelOpcServer3@localhost" -days 7300 -out ref.crt 2>/dev/null)
openssl x509 -in "$dir/ref.crt" -noout -text >"$dir/ref.txt"
# Masks what differs on every run: hex lines, dates, serial and key identifiers.
mask() {
  sed -E -e 's/^( +)([0-9a-fA-F]{2}:)+[0-9a-fA-F]{0,2}$/\1<hex>/' -e 's/(Not Before|Not After) *:.*/\1: <date>/' \
    -e 's/(keyid|serial):.*/\1:<id>/' "$1" | uniq
}
diff <(mask "$dir/ref.txt") <(mask "$dir/win.txt") || fail "openssl x509 -text differs from the template's certificate"
grep -q 'URI:urn:ZelOpcServer3' "$dir/win.txt" || fail "subjectAltName lacks the application URI"
grep -q 'IP Address:127.0.0.1' "$dir/win.txt" || fail "subjectAltName lacks 127.0.0.1"
days() { openssl x509 -in "$1" "${@:2}" -noout -startdate -enddate | sed 's/.*=//' |
  { read -r a; read -r b; echo $(( ($(date -ud "$b" +%s) - $(date -ud "$a" +%s)) / 86400 )); }; }
[ "$(days "$self/localhost_cert.der" -inform DER)" = "$(days "$dir/ref.crt")" ] || fail "validity differs"
# The DER and PEM files hold the same certificate and key; the key is the certificate's.
cmp -s <(openssl x509 -in "$self/localhost.crt" -outform DER) "$self/localhost_cert.der" || fail "PEM and DER certificate differ"
cmp -s <(openssl pkey -in "$self/localhost_key.pem" -noout -text) <(openssl pkey -inform DER -in "$self/localhost_key.der" -noout -text) ||
  fail "PEM and DER key differ"
# PKCS#8, as `openssl rsa -outform der` writes it on Linux.
openssl asn1parse -inform DER -in "$self/localhost_key.der" | grep -q 'd=2 .*OBJECT *:rsaEncryption' || fail "the DER key is no PKCS#8"
cmp -s <(openssl pkey -inform DER -in "$self/localhost_key.der" -pubout) \
  <(openssl x509 -inform DER -in "$self/localhost_cert.der" -pubkey -noout) || fail "the key is not the certificate's"
openssl verify -CAfile "$self/localhost.crt" -purpose sslserver "$self/localhost.crt" >/dev/null || fail "openssl verify"
if command -v node >/dev/null && [ -d tests/interop/node_modules/node-opcua ]; then
  ZEL_MADE_CERT="$self/localhost_cert.der" timeout 120 node tests/interop/ua_trust.js made_cert none >/dev/null ||
    fail "node-opcua refuses the certificate"
fi
[ $status = 0 ] && echo "cert_make_check: certificate as the template's"
exit $status
