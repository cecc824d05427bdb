// A self-signed OPC UA application instance certificate made in-process, for the Windows
// build, which ships no openssl program: the same contents as the OpenSSL request
// template of the Linux build (common/cert/certtmpl.cnf): RSA 2048 with exponent 65537,
// SHA-256 signature, subject CN only, the template's extensions in its order. Only in
// the Windows build (over libgcrypt); Linux makes its certificate with the openssl program.
#ifndef UACLIB_CERT_MAKER_H
#define UACLIB_CERT_MAKER_H

#include <cstdint>
#include <string>
#include <vector>

namespace uaclib {

struct SelfSignedRequest {
  std::string commonName;  // UTF-8
  std::string applicationUri;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipv4Addresses;  // dotted quads; others are left out
  int days = 7300;
  int64_t notBefore = 0;  // seconds since 1970; 0: now
};

struct MadeCertificate {
  std::string certificateDer;
  std::string privateKeyDer;  // PKCS#8 PrivateKeyInfo, as `openssl rsa -outform der` writes
};

// False when the key cannot be generated or the request cannot be encoded.
[[nodiscard]] bool MakeSelfSignedCertificate(const SelfSignedRequest& request, MadeCertificate& out);

}  // namespace uaclib
#endif
