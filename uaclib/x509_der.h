// X.509 certificates and CRLs read from DER into the fields the trust list and the RSA
// keys use (the Windows build has no X.509 library). Parsing checks structure only;
// signatures are checked by the caller with the issuer's key.
#ifndef UACLIB_X509_DER_H
#define UACLIB_X509_DER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uaclib::x509 {

// Signature algorithms we verify; others leave the certificate unverifiable.
enum class SigAlg { Unknown, RsaSha1, RsaSha256, RsaSha384, RsaSha512 };

// Key usage bits as they stand in the BIT STRING's first bytes.
inline constexpr uint16_t kDigitalSignature = 0x80, kNonRepudiation = 0x40, kKeyEncipherment = 0x20,
                          kDataEncipherment = 0x10, kKeyCertSign = 0x04, kCrlSign = 0x02;

// Every view points into `der`: a Certificate is neither copied nor moved.
struct Certificate {
  Certificate() = default;
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  std::string der;          // the whole certificate
  std::string_view tbs;     // the signed part, whole element
  std::string_view serial;  // INTEGER content
  std::string_view issuer, subject;  // whole Name elements, compared as bytes
  int64_t notBefore = 0, notAfter = 0;  // seconds since 1970
  std::string_view modulus, exponent;   // RSA public key, unsigned magnitudes; empty for another key
  SigAlg sigAlg = SigAlg::Unknown;
  std::string_view signature;
  bool hasBasicConstraints = false, isCa = false;
  int pathLen = -1;  // -1: no limit
  bool hasKeyUsage = false;
  uint16_t keyUsage = 0;
  bool hasExtKeyUsage = false, ekuClient = false, ekuServer = false, ekuAny = false;
  std::vector<std::string_view> uris;  // subjectAltName URIs
  std::string_view subjectKeyId, authorityKeyId;
  bool unknownCritical = false;  // a critical extension we do not understand
};

struct Crl {
  Crl() = default;
  Crl(const Crl&) = delete;
  Crl& operator=(const Crl&) = delete;

  std::string der;
  std::string_view tbs, issuer;
  int64_t thisUpdate = 0, nextUpdate = 0;  // nextUpdate 0: none stated
  std::vector<std::string_view> revoked;   // serial INTEGER contents
  SigAlg sigAlg = SigAlg::Unknown;
  std::string_view signature;
  bool unknownCritical = false;
};

// `der` must be exactly one certificate (or CRL); false when it is not well formed.
[[nodiscard]] bool ParseCertificate(std::string_view der, Certificate& out);
[[nodiscard]] bool ParseCrl(std::string_view der, Crl& out);

// The modulus and public exponent of an RSA SubjectPublicKeyInfo.
[[nodiscard]] bool ParseRsaPublicKeyInfo(std::string_view spki, std::string_view& n, std::string_view& e);

// An RSA private key, PKCS#1 RSAPrivateKey or PKCS#8 PrivateKeyInfo around one. The
// parts (and ParseRsaPublicKeyInfo's) are views into the bytes given.
struct RsaPrivateParts {
  std::string_view n, e, d, p, q, qinv;
};
[[nodiscard]] bool ParseRsaPrivateKey(std::string_view der, RsaPrivateParts& out);

}  // namespace uaclib::x509
#endif
