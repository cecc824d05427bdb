// pki_backend.h over OpenSSL: its certificates and CRLs, and its chain verification
// with every error collected by the check it belongs to.
#include "uaclib/pki_backend.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace uaclib::pki {

// Cert holds one reference to an X509; Free releases that reference and deletes the Cert.
struct Cert {
  X509* x;
};
struct Crl {
  X509_CRL* c;
};
// A null Cert is accepted: the X509 release is skipped, and deleting null does nothing.
void Free(Cert* c) {
  if (c) X509_free(c->x);
  delete c;
}
void Free(Crl* c) {
  if (c) X509_CRL_free(c->c);
  delete c;
}

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// A stack that holds borrowed pointers: only the stack itself is freed.
struct CertStackFree {
  void operator()(STACK_OF(X509)* s) const { sk_X509_free(s); }
};
struct CrlStackFree {
  void operator()(STACK_OF(X509_CRL)* s) const { sk_X509_CRL_free(s); }
};

// Wrap takes over the reference passed in, and a null pointer gives an empty CertPtr, so failed
// parses show up as empty pointers rather than as Certs holding null.
CertPtr Wrap(X509* x) { return x ? CertPtr(new Cert{x}) : CertPtr(); }
CrlPtr Wrap(X509_CRL* c) { return c ? CrlPtr(new Crl{c}) : CrlPtr(); }

// Each byte becomes two uppercase hex digits, high nibble first: the bytes 0x3A 0x0F give "3A0F",
// and n of 0 gives an empty string.
std::string HexUpper(const unsigned char* p, unsigned n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// Never prompts for the passphrase of a key that a PEM file may also hold.
int NoPassword(char*, int, int, void*) { return 0; }

// Keeps verifying past every error so that all findings are known; the trust list's
// ranking decides which one the client hears.
int CollectFinding(int ok, X509_STORE_CTX* ctx) {
  // A nonzero ok means OpenSSL found no error at this step, so there is nothing to record.
  if (ok) return 1;
  // The Findings pointer is the one Verify stores as app data before it calls X509_verify_cert, so
  // this callback is only meant to run under Verify.
  auto* f = static_cast<Findings*>(X509_STORE_CTX_get_app_data(ctx));
  // Depth 0 is the certificate being verified; any greater depth is one of its issuers.
  const bool leaf = X509_STORE_CTX_get_error_depth(ctx) == 0;
  switch (X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      f->incomplete = true;
      break;
    // Trust is decided against the trust folder itself, not by OpenSSL's anchors.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      (leaf ? f->timeLeaf : f->timeIssuer) = true;
      break;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      (leaf ? f->useLeaf : f->useIssuer) = true;
      break;
    case X509_V_ERR_CERT_REVOKED:
      (leaf ? f->revokedLeaf : f->revokedIssuer) = true;
      break;
    // A CA without a usable CRL: revocation status unknown, an error only when the
    // trust list requires CRLs. A self-signed certificate has no issuer to revoke it.
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
      // X509_check_issued(x, x) succeeding means x issued itself, and such a certificate gets no
      // CRL flag; if OpenSSL names no current certificate, no flag is set either.
      if (X509* x = X509_STORE_CTX_get_current_cert(ctx); x && X509_check_issued(x, x) != X509_V_OK)
        (leaf ? f->crlUnknownLeaf : f->crlUnknownIssuer) = true;
      break;
    // Any error not listed above, such as a certificate signature failure, marks the whole chain
    // invalid.
    default:
      f->invalid = true;
      break;
  }
  // Returning 1 for every error lets verification run to the end, so the flags in Findings, not
  // the result of X509_verify_cert, say what went wrong.
  return 1;
}

}  // namespace

// d2i_X509 moves p past the bytes it decodes, so used becomes the length of the first certificate:
// for two 900-byte certificates back to back, used is 900 and the caller can parse again from
// there. On failure used is 0.
CertPtr ParseFront(std::string_view der, size_t& used) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  CertPtr c = Wrap(d2i_X509(nullptr, &p, long(der.size())));
  used = c ? size_t(p - begin) : 0;
  return c;
}

// A "-----BEGIN" marker anywhere selects PEM, which may yield any number of certificates and CRLs.
// Otherwise the whole buffer must be exactly one DER certificate or one DER CRL. Bad input adds
// nothing to either list.
void ParseFile(const std::string& bytes, std::vector<CertPtr>& certs, std::vector<CrlPtr>& crls) {
  if (bytes.find("-----BEGIN") != std::string::npos) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
    if (!bio) return;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, NoPassword, nullptr);
    if (!infos) return;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      // up_ref gives each Cert or Crl its own reference, because pop_free below drops the
      // references the X509_INFO entries hold; an entry whose up_ref fails is skipped.
      if (info->x509 && X509_up_ref(info->x509) == 1) certs.push_back(Wrap(info->x509));
      if (info->crl && X509_CRL_up_ref(info->crl) == 1) crls.push_back(Wrap(info->crl));
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return;
  }
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* p = begin;
  if (X509* x = d2i_X509(nullptr, &p, long(bytes.size()))) {
    // A certificate followed by trailing bytes is dropped, and no CRL parse is tried after it.
    if (p == begin + bytes.size()) certs.push_back(Wrap(x));
    else X509_free(x);
    return;
  }
  // The CRL attempt starts again from the first byte of the buffer.
  p = begin;
  if (X509_CRL* c = d2i_X509_CRL(nullptr, &p, long(bytes.size()))) {
    if (p == begin + bytes.size()) crls.push_back(Wrap(c));
    else X509_CRL_free(c);
  }
}

// Yields the SHA-1 digest of the certificate as 40 uppercase hex digits, or an empty string if the
// digest fails.
std::string Thumbprint(const Cert& c) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (X509_digest(c.x, EVP_sha1(), md, &n) != 1) return {};
  return HexUpper(md, n);
}

// The first i2d_X509 call, with a null output, only measures the length. The second call writes
// through a copy of the pointer, because i2d advances it. Any failure or length mismatch gives an
// empty string.
std::string Der(const Cert& c) {
  int n = i2d_X509(c.x, nullptr);
  if (n <= 0) return {};
  std::string out(size_t(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  if (i2d_X509(c.x, &p) != n) return {};
  return out;
}

bool Issued(const Cert& issuer, const Cert& subject) { return X509_check_issued(issuer.x, subject.x) == X509_V_OK; }

// Only a certificate whose subject and issuer names are equal is checked, so any other certificate
// returns false. A self-issued certificate without a usable public key counts as broken.
bool SelfSignatureBroken(const Cert& c) {
  if (X509_NAME_cmp(X509_get_subject_name(c.x), X509_get_issuer_name(c.x)) != 0) return false;
  EVP_PKEY* key = X509_get0_pubkey(c.x);
  return !key || X509_verify(c.x, key) != 1;
}

bool LeafUsageAllowed(const Cert& c) {
  // UINT32_MAX means the certificate has no key usage extension, which allows everything.
  const uint32_t ku = X509_get_key_usage(c.x);
  // When present, key usage needs digitalSignature plus keyEncipherment or dataEncipherment:
  // digitalSignature with keyEncipherment passes, digitalSignature alone fails.
  if (ku != UINT32_MAX &&
      (!(ku & KU_DIGITAL_SIGNATURE) || !(ku & (KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT))))
    return false;
  const uint32_t xku = X509_get_extended_key_usage(c.x);
  // An absent extended key usage passes; a present one needs clientAuth or anyExtendedKeyUsage.
  return xku == UINT32_MAX || (xku & (XKU_SSL_CLIENT | XKU_ANYEKU)) != 0;
}

// Compares the bytes of each URI entry in subjectAltName exactly against uri. A certificate
// without that extension, or without URI entries, gives false.
bool HasUri(const Cert& c, std::string_view uri) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c.x, NID_subject_alt_name, nullptr, nullptr));
  bool match = false;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !match; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_URI) continue;
    const ASN1_IA5STRING* s = g->d.uniformResourceIdentifier;
    match = std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             size_t(ASN1_STRING_length(s))) == uri;
  }
  GENERAL_NAMES_free(names);
  return match;
}

// Counts from the current time, since the first time argument is null, to notAfter. Leftover
// seconds are dropped, so 1 day and 23 hours gives 1, and a certificate expired for less than a
// day gives 0. Later expiries give negative values.
bool DaysLeft(const Cert& c, int& days) {
  int d = 0, secs = 0;
  if (ASN1_TIME_diff(&d, &secs, nullptr, X509_get0_notAfter(c.x)) != 1) return false;
  days = d;
  return true;
}

// The X509_STORE is left empty, so trust comes only from anchors. CRL_CHECK_ALL checks CRLs for
// every certificate in the chain. The stacks borrow the Certs' X509 pointers, so leaf and all
// listed Certs must outlive the call. Returns false only when setup fails; the outcome of
// verification is in found.
bool Verify(Cert* leaf, const std::vector<Cert*>& anchors, const std::vector<Cert*>& untrusted,
            const std::vector<Crl*>& crls, Findings& found, std::vector<const Cert*>& chain) {
  std::unique_ptr<STACK_OF(X509), CertStackFree> anchorStack(sk_X509_new_null());
  std::unique_ptr<STACK_OF(X509), CertStackFree> untrustedStack(sk_X509_new_null());
  std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree> crlStack(sk_X509_CRL_new_null());
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  if (!anchorStack || !untrustedStack || !crlStack || !store || !ctx) return false;
  for (Cert* c : anchors) sk_X509_push(anchorStack.get(), c->x);
  for (Cert* c : untrusted) sk_X509_push(untrustedStack.get(), c->x);
  for (Crl* c : crls) sk_X509_CRL_push(crlStack.get(), c->c);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf->x, untrustedStack.get()) != 1) return false;
  X509_STORE_CTX_set0_trusted_stack(ctx.get(), anchorStack.get());
  X509_STORE_CTX_set0_crls(ctx.get(), crlStack.get());
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  X509_STORE_CTX_set_app_data(ctx.get(), &found);
  X509_STORE_CTX_set_verify_cb(ctx.get(), CollectFinding);
  // A negative result is an internal OpenSSL failure rather than a certificate error, since
  // CollectFinding accepts every error.
  if (X509_verify_cert(ctx.get()) < 0) found.invalid = true;
  // The chain holds OpenSSL's X509 pointers: map them back to the Certs given.
  if (STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get())) {
    for (int i = 0; i < sk_X509_num(built); ++i) {
      X509* x = sk_X509_value(built, i);
      // The leaf is matched first, then anchors, then untrusted Certs. Pointers are compared by
      // identity, and a built certificate matching none of them is left out of chain.
      const Cert* match = x == leaf->x ? leaf : nullptr;
      for (const auto* list : {&anchors, &untrusted})
        for (Cert* c : *list)
          if (!match && c->x == x) match = c;
      if (match) chain.push_back(match);
    }
  }
  return true;
}

}  // namespace uaclib::pki
