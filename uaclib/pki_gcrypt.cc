// pki_backend.h on Windows: certificates and CRLs parsed by x509_der.h, signatures
// checked with libgcrypt, and the chain verification the trust list needs, reporting
// the same findings as the OpenSSL build's: chains are built by names and key
// identifiers to a self-issued certificate, every link's signature, validity period and
// CA rights are checked, and every CA on the chain must have a valid CRL.
#include "uaclib/pki_backend.h"

#include <gcrypt.h>

#include <algorithm>
#include <ctime>

#include "uaclib/crypto.h"
#include "uaclib/der.h"
#include "uaclib/x509_der.h"

namespace uaclib::pki {

struct Cert {
  x509::Certificate x;
  std::string thumbprint;
};
struct Crl {
  x509::Crl x;
};
void Free(Cert* c) { delete c; }
void Free(Crl* c) { delete c; }

namespace {

// Longest chain we build: the trust list bounds sent chains far below it.
constexpr int kMaxDepth = 12;

std::string HexUpper(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char b : bytes) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

CertPtr NewCert(std::string_view der) {
  CertPtr c(new Cert);
  if (!x509::ParseCertificate(der, c->x)) return nullptr;
  c->thumbprint = HexUpper(Sha1(c->x.der));
  return c;
}

CrlPtr NewCrl(std::string_view der) {
  CrlPtr c(new Crl);
  if (!x509::ParseCrl(der, c->x)) return nullptr;
  return c;
}

// `signature` over `signedPart` in `alg` verifies with `signer`'s RSA key.
bool SignedBy(const x509::Certificate& signer, x509::SigAlg alg, std::string_view signedPart,
              std::string_view signature) {
  int md = 0;
  const char* name = nullptr;
  switch (alg) {
    case x509::SigAlg::RsaSha1: md = GCRY_MD_SHA1, name = "sha1"; break;
    case x509::SigAlg::RsaSha256: md = GCRY_MD_SHA256, name = "sha256"; break;
    case x509::SigAlg::RsaSha384: md = GCRY_MD_SHA384, name = "sha384"; break;
    case x509::SigAlg::RsaSha512: md = GCRY_MD_SHA512, name = "sha512"; break;
    case x509::SigAlg::Unknown: return false;
  }
  if (signer.modulus.empty() || !SecuredChannelsAvailable()) return false;  // the latter initialises libgcrypt
  std::string digest(gcry_md_get_algo_dlen(md), '\0');
  gcry_md_hash_buffer(md, digest.data(), signedPart.data(), signedPart.size());
  gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
  bool ok = !gcry_sexp_build(&key, nullptr, "(public-key (rsa (n %b) (e %b)))", int(signer.modulus.size()),
                             signer.modulus.data(), int(signer.exponent.size()), signer.exponent.data()) &&
            !gcry_sexp_build(&data, nullptr, "(data (flags pkcs1) (hash %s %b))", name, int(digest.size()),
                             digest.data()) &&
            !gcry_sexp_build(&sig, nullptr, "(sig-val (rsa (s %b)))", int(signature.size()), signature.data()) &&
            gcry_pk_verify(sig, data, key) == 0;
  gcry_sexp_release(key);
  gcry_sexp_release(data);
  gcry_sexp_release(sig);
  return ok;
}

bool SelfIssued(const Cert& c) { return c.x.subject == c.x.issuer; }

bool Contains(const std::vector<const Cert*>& list, const Cert* c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

int64_t Now() { return int64_t(std::time(nullptr)); }

// The revocation of `c`, issued by `issuer`, by the CRLs of that issuer.
void CheckRevocation(const Cert& c, const Cert& issuer, bool leaf, const std::vector<Crl*>& crls, int64_t now,
                     Findings& f) {
  bool valid = false, revoked = false;
  for (const Crl* crl : crls) {
    if (crl->x.issuer != c.x.issuer) continue;
    // An unsigned or foreign list says nothing; an expired one still names revocations.
    if (crl->x.unknownCritical || !SignedBy(issuer.x, crl->x.sigAlg, crl->x.tbs, crl->x.signature)) continue;
    const bool current = crl->x.thisUpdate <= now && (crl->x.nextUpdate == 0 || now <= crl->x.nextUpdate);
    const bool mayList = !issuer.x.hasKeyUsage || (issuer.x.keyUsage & x509::kCrlSign);
    valid |= current && mayList;
    if (mayList && std::find(crl->x.revoked.begin(), crl->x.revoked.end(), c.x.serial) != crl->x.revoked.end())
      revoked = true;
  }
  if (revoked) (leaf ? f.revokedLeaf : f.revokedIssuer) = true;
  if (!valid) (leaf ? f.crlUnknownLeaf : f.crlUnknownIssuer) = true;
}

}  // namespace

CertPtr ParseFront(std::string_view der, size_t& used) {
  used = FirstDerLength(der);
  CertPtr c = used ? NewCert(der.substr(0, used)) : nullptr;
  if (!c) used = 0;
  return c;
}

void ParseFile(const std::string& bytes, std::vector<CertPtr>& certs, std::vector<CrlPtr>& crls) {
  if (bytes.find("-----BEGIN") != std::string::npos) {
    der::ForEachPem(bytes, "CERTIFICATE", [&](const std::string& d) {
      if (CertPtr c = NewCert(d)) certs.push_back(std::move(c));
    });
    der::ForEachPem(bytes, "X509 CRL", [&](const std::string& d) {
      if (CrlPtr c = NewCrl(d)) crls.push_back(std::move(c));
    });
    return;
  }
  if (CertPtr c = NewCert(bytes))
    certs.push_back(std::move(c));
  else if (CrlPtr l = NewCrl(bytes))
    crls.push_back(std::move(l));
}

std::string Thumbprint(const Cert& c) { return c.thumbprint; }
std::string Der(const Cert& c) { return c.x.der; }

bool Issued(const Cert& issuer, const Cert& subject) {
  if (issuer.x.subject != subject.x.issuer) return false;
  if (!subject.x.authorityKeyId.empty() && !issuer.x.subjectKeyId.empty() &&
      subject.x.authorityKeyId != issuer.x.subjectKeyId)
    return false;
  return !issuer.x.hasKeyUsage || (issuer.x.keyUsage & x509::kKeyCertSign);
}

bool SelfSignatureBroken(const Cert& c) {
  return SelfIssued(c) && !SignedBy(c.x, c.x.sigAlg, c.x.tbs, c.x.signature);
}

bool LeafUsageAllowed(const Cert& c) {
  if (c.x.hasKeyUsage && (!(c.x.keyUsage & x509::kDigitalSignature) ||
                          !(c.x.keyUsage & (x509::kKeyEncipherment | x509::kDataEncipherment))))
    return false;
  return !c.x.hasExtKeyUsage || c.x.ekuClient || c.x.ekuAny;
}

bool HasUri(const Cert& c, std::string_view uri) {
  return std::find(c.x.uris.begin(), c.x.uris.end(), uri) != c.x.uris.end();
}

bool DaysLeft(const Cert& c, int& days) {
  days = int((c.x.notAfter - Now()) / 86400);  // toward zero, as OpenSSL's difference
  return true;
}

bool Verify(Cert* leaf, const std::vector<Cert*>& anchors, const std::vector<Cert*>& untrusted,
            const std::vector<Crl*>& crls, Findings& f, std::vector<const Cert*>& chain) {
  // Issuers are looked for among the anchors first, then among what the client sent.
  chain.push_back(leaf);
  while (int(chain.size()) < kMaxDepth) {
    const Cert* at = chain.back();
    // A root ends the chain, trusted or not; so does a self-issued certificate that is an
    // anchor itself, whatever its key usage (which is judged as the leaf's then).
    const bool anchor = std::any_of(anchors.begin(), anchors.end(),
                                    [&](const Cert* c) { return c->thumbprint == at->thumbprint; });
    if (SelfIssued(*at) && (Issued(*at, *at) || anchor)) break;
    const Cert* next = nullptr;
    for (const auto* list : {&anchors, &untrusted})
      for (const Cert* c : *list)
        if (!next && c != at && !Contains(chain, c) && Issued(*c, *at)) next = c;
    if (!next) {
      f.incomplete = true;
      break;
    }
    chain.push_back(next);
  }
  const int64_t now = Now();
  int intermediates = 0;  // non-self-issued CAs below the one being checked
  for (size_t i = 0; i < chain.size(); ++i) {
    const Cert& c = *chain[i];
    const bool isLeaf = i == 0;
    if (c.x.unknownCritical) f.invalid = true;
    if (now < c.x.notBefore || now > c.x.notAfter) (isLeaf ? f.timeLeaf : f.timeIssuer) = true;
    if (i + 1 < chain.size()) {
      const Cert& issuer = *chain[i + 1];
      if (!SignedBy(issuer.x, c.x.sigAlg, c.x.tbs, c.x.signature)) f.invalid = true;
      if (!SelfIssued(c)) CheckRevocation(c, issuer, isLeaf, crls, now, f);
    }
    if (!isLeaf) {
      // A CA must say so, and its path length covers the CAs below it.
      if (!c.x.hasBasicConstraints || !c.x.isCa) f.useIssuer = true;
      if (c.x.pathLen >= 0 && intermediates > c.x.pathLen) f.useIssuer = true;
      if (!SelfIssued(c)) ++intermediates;
    }
  }
  return true;
}

}  // namespace uaclib::pki
