// Certificates, CRLs, keys and PEM text from outside through our own DER reader (the
// Windows build's X.509 parsing): never a crash or a read outside the input, and every
// field of what parses lies inside the parsed bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "uaclib/der.h"
#include "uaclib/x509_der.h"

namespace {
void Within(std::string_view outer, std::string_view part) {
  if (part.empty()) return;
  if (part.data() < outer.data() || part.data() + part.size() > outer.data() + outer.size()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  uaclib::x509::Certificate cert;
  if (uaclib::x509::ParseCertificate(in, cert)) {
    const std::string_view d = cert.der;
    for (std::string_view p : {cert.tbs, cert.serial, cert.issuer, cert.subject, cert.modulus, cert.exponent,
                               cert.signature, cert.subjectKeyId, cert.authorityKeyId})
      Within(d, p);
    for (std::string_view u : cert.uris) Within(d, u);
  }
  uaclib::x509::Crl crl;
  if (uaclib::x509::ParseCrl(in, crl)) {
    Within(crl.der, crl.tbs);
    Within(crl.der, crl.issuer);
    for (std::string_view r : crl.revoked) Within(crl.der, r);
  }
  uaclib::x509::RsaPrivateParts key;
  if (uaclib::x509::ParseRsaPrivateKey(in, key))
    for (std::string_view p : {key.n, key.e, key.d, key.p, key.q, key.qinv}) Within(in, p);
  std::string_view n, e;
  if (uaclib::x509::ParseRsaPublicKeyInfo(in, n, e)) {
    Within(in, n);
    Within(in, e);
  }
  // PEM blocks decode to at most their text's size; each decoded block parses as above.
  uaclib::der::ForEachPem(in, "CERTIFICATE", [&](const std::string& der) {
    if (der.size() > size) std::abort();
    uaclib::x509::Certificate c;
    (void)uaclib::x509::ParseCertificate(der, c);
  });
  return 0;
}
