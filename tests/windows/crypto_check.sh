#!/usr/bin/env bash
# zel_crypto_check.exe under Wine against the openssl program: makes the key, the
# certificates and the vectors, runs the check, then lets openssl verify and decrypt
# what the Windows side signed and encrypted.
#   tests/windows/crypto_check.sh <build-win>
set -euo pipefail
build=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
o() { openssl "$@" 2>/dev/null; }
o req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=check -keyout key.pem -out cert.pem
o x509 -in cert.pem -outform DER -out cert.der
o pkey -in key.pem -outform DER -out key.der
o rsa -in key.pem -traditional -outform DER -out key_pkcs1.der
o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -pkeyopt rsa_keygen_pubexp:3 -out other.key
o req -x509 -key other.key -days 2 -subj /CN=other -outform DER -out other.der
head -c 1000 /dev/urandom >data.bin
o dgst -sha256 -sign key.pem -out sig_pkcs1.bin data.bin
o dgst -sha256 -sign key.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -out sig_pss.bin data.bin
head -c 428 /dev/urandom >plain_sha1.bin    # two blocks
head -c 190 /dev/urandom >plain_sha256.bin
o pkeyutl -encrypt -pubin -inkey <(o pkey -in key.pem -pubout) -pkeyopt rsa_padding_mode:oaep -in plain_sha1.bin -out oaep_sha1.bin || true
# pkeyutl encrypts one block: the two-block case is put together from two calls.
head -c 214 plain_sha1.bin >p1; tail -c 214 plain_sha1.bin >p2
o pkey -in key.pem -pubout -out pub.pem
for p in p1 p2; do o pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:oaep -in $p -out $p.enc; done
cat p1.enc p2.enc >oaep_sha1.bin
o pkeyutl -encrypt -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 \
  -pkeyopt rsa_mgf1_md:sha256 -in plain_sha256.bin -out oaep_sha256.bin
head -c 32 /dev/urandom >aes_key.bin
head -c 16 /dev/urandom >aes_iv.bin
head -c 64 /dev/urandom >aes_plain.bin
hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }
o enc -aes-128-cbc -nopad -K "$(head -c 16 aes_key.bin | od -An -tx1 -v | tr -d ' \n')" -iv "$(hex aes_iv.bin)" -in aes_plain.bin -out aes128.bin
o enc -aes-256-cbc -nopad -K "$(hex aes_key.bin)" -iv "$(hex aes_iv.bin)" -in aes_plain.bin -out aes256.bin
o dgst -sha256 -mac HMAC -macopt hexkey:"$(hex aes_key.bin)" -binary -out hmac.bin data.bin
o dgst -sha1 -binary -out sha1.bin data.bin

status=0
timeout 120 wine "$OLDPWD/$build/bin/zel_crypto_check.exe" "Z:${dir//\//\\}" | tr -d '\r' || status=1
fail() { echo "FAILED: $*"; status=1; }
o dgst -sha256 -verify pub.pem -signature my_pkcs1.bin data.bin >/dev/null || fail "openssl verifies the PKCS#1 signature"
o dgst -sha256 -verify pub.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -signature my_pss.bin data.bin >/dev/null ||
  fail "openssl verifies the PSS signature"
for b in 0 1; do
  tail -c +$((b * 256 + 1)) my_oaep_sha1.bin | head -c 256 >blk
  o pkeyutl -decrypt -inkey key.pem -pkeyopt rsa_padding_mode:oaep -in blk -out blk.out || true
  cmp -s blk.out <(tail -c +$((b * 214 + 1)) plain_sha1.bin | head -c 214) || fail "openssl decrypts OAEP-SHA1 block $b"
done
o pkeyutl -decrypt -inkey key.pem -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 \
  -in my_oaep_sha256.bin -out my.out || true
cmp -s my.out plain_sha256.bin || fail "openssl decrypts OAEP-SHA256"
exit $status
