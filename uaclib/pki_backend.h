// The X.509 work of the trust list (trust_list.cc) behind one small interface, so that
// the trust decisions, the folders and their limits exist once: OpenSSL's certificates
// and chain verification on Linux (pki_openssl.cc), ours over x509_der.h and libgcrypt
// on Windows (pki_gcrypt.cc). Not thread-safe beyond what the trust list needs: the
// trust list calls it from its own thread only.
#ifndef UACLIB_PKI_BACKEND_H
#define UACLIB_PKI_BACKEND_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace uaclib::pki {

// A certificate and a CRL of the backend; owned through CertPtr/CrlPtr.
struct Cert;
struct Crl;
void Free(Cert* c);
void Free(Crl* c);
struct CertFree {
  void operator()(Cert* c) const { Free(c); }
};
struct CrlFree {
  void operator()(Crl* c) const { Free(c); }
};
using CertPtr = std::unique_ptr<Cert, CertFree>;
using CrlPtr = std::unique_ptr<Crl, CrlFree>;

// The certificate at the front of `der` and its length in `used`; null when the front
// is no certificate.
CertPtr ParseFront(std::string_view der, size_t& used);
// The certificates and CRLs of one file, DER (one object) or PEM (any number).
void ParseFile(const std::string& bytes, std::vector<CertPtr>& certs, std::vector<CrlPtr>& crls);

// Upper hex SHA-1 of the certificate's DER (the OPC UA thumbprint).
std::string Thumbprint(const Cert& c);
// The certificate's DER bytes.
std::string Der(const Cert& c);
// `issuer` names `subject`'s issuer (names and key identifiers; no signature checked).
bool Issued(const Cert& issuer, const Cert& subject);
// A self-issued certificate whose own signature does not verify.
bool SelfSignatureBroken(const Cert& c);
// An application instance certificate signs and encrypts: when it states its key usage,
// both must be in it, and a stated extended key usage must allow client use.
bool LeafUsageAllowed(const Cert& c);
// A subjectAltName URI of the certificate equals `uri`.
bool HasUri(const Cert& c, std::string_view uri);
// Whole days from now until notAfter, rounded toward zero.
bool DaysLeft(const Cert& c, int& days);

// What the chain verification found, by the check it belongs to.
struct Findings {
  bool invalid = false;     // structure, signature, unsupported critical extension
  bool incomplete = false;  // an issuer is missing
  bool timeLeaf = false, timeIssuer = false;
  bool useLeaf = false, useIssuer = false;
  bool revokedLeaf = false, revokedIssuer = false;
  // The issuer of the leaf (or of a CA above it) has no valid CRL.
  bool crlUnknownLeaf = false, crlUnknownIssuer = false;
};

// Builds `leaf`'s chain through `untrusted` to one of `anchors` and checks every link
// and the CRLs of every CA on it, going on past each error so that all findings are
// known; whether the chain is trusted is the caller's decision from `chain` (the
// certificates of the chain built, leaf first). False only when out of memory.
[[nodiscard]] bool Verify(Cert* leaf, const std::vector<Cert*>& anchors, const std::vector<Cert*>& untrusted,
                          const std::vector<Crl*>& crls, Findings& found, std::vector<const Cert*>& chain);

}  // namespace uaclib::pki
#endif
