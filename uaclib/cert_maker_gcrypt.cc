// cert_maker.h over libgcrypt (key generation) and crypto.h (the signature). Layout of
// what is made:
//   Certificate SEQ { tbs, SEQ { sha256WithRSAEncryption, NULL }, BIT STRING signature }
//   tbs SEQ { [0] { INT 2 }, INT serial (20 random bytes, positive), SEQ alg, Name issuer,
//       SEQ { UTCTime notBefore, UTCTime notAfter }, Name subject (= issuer),
//       SEQ { SEQ { rsaEncryption, NULL }, BIT STRING { SEQ { INT n, INT e } } },
//       [3] { SEQ { basicConstraints (critical, CA:FALSE), keyUsage (critical),
//       extendedKeyUsage, subjectKeyIdentifier, authorityKeyIdentifier, subjectAltName } } }
//   Name SEQ { SET { SEQ { OID commonName, UTF8String } } }
//   PrivateKeyInfo SEQ { INT 0, SEQ { rsaEncryption, NULL }, OCTET STRING { RSAPrivateKey } }
#include "uaclib/cert_maker.h"

#include <gcrypt.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "uaclib/crypto.h"
#include "uaclib/der.h"

namespace uaclib {
namespace {

using der::Element;

constexpr std::string_view kRsaEncryption("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00", 13);
constexpr std::string_view kSha256Rsa("\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B\x05\x00", 13);
constexpr std::string_view kCommonName("\x06\x03\x55\x04\x03", 5);
constexpr std::string_view kTrue("\x01\x01\xFF", 3);

std::string Seq(std::string_view content) { return Element(der::kSequence, content); }
std::string Int(std::string_view magnitude) { return Element(der::kInteger, der::IntegerContent(magnitude)); }

// An extension of 2.5.29.`id` around the DER of its value.
std::string Extension(uint8_t id, bool critical, std::string_view value) {
  const char oid[] = {0x06, 0x03, 0x55, 0x1D, char(id)};
  return Seq(std::string(oid, 5) + (critical ? std::string(kTrue) : std::string()) +
             Element(der::kOctetString, value));
}

std::string UtcTime(int64_t t) {
  const time_t tt = time_t(t);
  std::tm tm{};
  gmtime_s(&tm, &tt);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  // UTCTime covers 1950..2049; GeneralizedTime from 2050 on.
  if (tm.tm_year + 1900 < 2050) return Element(der::kUtcTime, buf);
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return Element(der::kGeneralizedTime, buf);
}

bool Ipv4(const std::string& text, std::string& out) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
      d > 255)
    return false;
  out = {char(a), char(b), char(c), char(d)};
  return true;
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;
using Mpi = std::unique_ptr<gcry_mpi, MpiFree>;

std::string Bytes(gcry_mpi_t m) {
  size_t n = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m)) return {};
  std::string out(n, '\0');
  if (gcry_mpi_print(GCRYMPI_FMT_USG, reinterpret_cast<unsigned char*>(out.data()), n, &n, m)) return {};
  out.resize(n);
  return out;
}

Mpi Param(gcry_sexp_t key, const char* name) {
  Sexp part(gcry_sexp_find_token(key, name, 0));
  return Mpi(part ? gcry_sexp_nth_mpi(part.get(), 1, GCRYMPI_FMT_USG) : nullptr);
}

// A new RSA key as PKCS#1 RSAPrivateKey DER, and its modulus and exponent.
bool GenerateKey(std::string& pkcs1, std::string& n, std::string& e) {
  if (!SecuredChannelsAvailable()) return false;  // initialises libgcrypt
  gcry_sexp_t params = nullptr, made = nullptr;
  if (gcry_sexp_build(&params, nullptr, "(genkey (rsa (nbits 4:2048) (rsa-use-e 5:65537)))")) return false;
  Sexp p(params);
  if (gcry_pk_genkey(&made, p.get())) return false;
  Sexp key(made);
  Sexp priv(gcry_sexp_find_token(key.get(), "private-key", 0));
  if (!priv) return false;
  Mpi mn = Param(priv.get(), "n"), me = Param(priv.get(), "e"), md = Param(priv.get(), "d"),
      mp = Param(priv.get(), "p"), mq = Param(priv.get(), "q"), mu = Param(priv.get(), "u");
  if (!mn || !me || !md || !mp || !mq || !mu) return false;
  // libgcrypt keeps p < q and u = p^-1 mod q; PKCS#1 wants qInv = prime2^-1 mod prime1,
  // so prime1 is libgcrypt's q and prime2 its p, and u is the coefficient.
  Mpi one(gcry_mpi_set_ui(nullptr, 1)), q1(gcry_mpi_new(0)), p1(gcry_mpi_new(0)), dq1(gcry_mpi_new(0)),
      dp1(gcry_mpi_new(0));
  gcry_mpi_sub(q1.get(), mq.get(), one.get());
  gcry_mpi_sub(p1.get(), mp.get(), one.get());
  gcry_mpi_mod(dq1.get(), md.get(), q1.get());  // exponent1 = d mod (prime1 - 1)
  gcry_mpi_mod(dp1.get(), md.get(), p1.get());  // exponent2 = d mod (prime2 - 1)
  n = Bytes(mn.get());
  e = Bytes(me.get());
  pkcs1 = Seq(Int(std::string(1, '\0')) + Int(n) + Int(e) + Int(Bytes(md.get())) + Int(Bytes(mq.get())) +
              Int(Bytes(mp.get())) + Int(Bytes(dq1.get())) + Int(Bytes(dp1.get())) + Int(Bytes(mu.get())));
  return !n.empty() && !e.empty();
}

}  // namespace

bool MakeSelfSignedCertificate(const SelfSignedRequest& r, MadeCertificate& out) {
  std::string pkcs1, n, e;
  if (!GenerateKey(pkcs1, n, e)) return false;
  const std::string pkcs8 = Seq(Int(std::string(1, '\0')) + Seq(kRsaEncryption) + Element(der::kOctetString, pkcs1));
  RsaKey key;
  if (!key.LoadPrivate(reinterpret_cast<const uint8_t*>(pkcs8.data()), pkcs8.size())) return false;

  std::string serial = RandomBytes(20);
  serial[0] = char((uint8_t(serial[0]) & 0x7F) | 0x01);  // positive, full length
  const std::string name =
      Seq(Element(der::kSet, Seq(std::string(kCommonName) + Element(der::kUtf8String, r.commonName))));
  const int64_t start = r.notBefore ? r.notBefore : int64_t(std::time(nullptr));
  const std::string keyBits = Seq(Int(n) + Int(e));
  const std::string spki = Seq(Seq(kRsaEncryption) + Element(der::kBitString, std::string(1, '\0') + keyBits));
  const std::string keyId = Sha1(keyBits);  // "hash": SHA-1 of the public key's bits

  std::string altNames = Element(0x86, r.applicationUri);
  for (const auto& dns : r.dnsNames) altNames += Element(0x82, dns);
  for (const auto& ip : r.ipv4Addresses) {
    std::string raw;
    if (Ipv4(ip, raw)) altNames += Element(0x87, raw);
  }
  // digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyCertSign:
  // bits 0-3 and 5, the last two bits unused.
  const std::string keyUsage = Element(der::kBitString, std::string("\x02\xF4", 2));
  const std::string ekus = Seq(Element(der::kOid, std::string("\x2B\x06\x01\x05\x05\x07\x03\x01", 8)) +
                               Element(der::kOid, std::string("\x2B\x06\x01\x05\x05\x07\x03\x02", 8)));
  // keyid:always, issuer:always: the key id, the issuer's name and the serial.
  const std::string aki = Seq(Element(0x80, keyId) + Element(0xA1, Element(0xA4, name)) +
                              Element(0x82, der::IntegerContent(serial)));
  const std::string extensions =
      Seq(Extension(19, true, Seq("")) + Extension(15, true, keyUsage) + Extension(37, false, ekus) +
          Extension(14, false, Element(der::kOctetString, keyId)) + Extension(35, false, aki) +
          Extension(17, false, Seq(altNames)));
  const std::string tbs =
      Seq(Element(0xA0, Int(std::string(1, '\x02'))) + Int(serial) + Seq(kSha256Rsa) + name +
          Seq(UtcTime(start) + UtcTime(start + int64_t(r.days) * 86400)) + name + spki + Element(0xA3, extensions));
  std::string signature;
  if (!key.Sign(RsaSign::Pkcs1Sha256, tbs, signature)) return false;
  out.certificateDer = Seq(tbs + Seq(kSha256Rsa) + Element(der::kBitString, std::string(1, '\0') + signature));
  out.privateKeyDer = pkcs8;
  return true;
}

}  // namespace uaclib
