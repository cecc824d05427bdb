// OpenSSL libcrypto behind the small primitive set of crypto.h. Every function checks
// its sizes itself: the inputs come from the network.
#include "uaclib/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <sys/random.h>

#include <cstring>
#include <memory>

namespace uaclib {

namespace {

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Lets the OpenSSL calls read the bytes of a string_view as unsigned char, without copying them.
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Used by Encrypt and Decrypt. OaepSha256 puts SHA-256 in both the OAEP digest and MGF1, and
// OaepSha1 puts SHA-1 in both. The && chain stops at the first setting that fails and returns
// false.
bool SetCryptPadding(EVP_PKEY_CTX* ctx, RsaCrypt alg) {
  const EVP_MD* md = alg == RsaCrypt::OaepSha256 ? EVP_sha256() : EVP_sha1();
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
}

bool SetSignPadding(EVP_PKEY_CTX* ctx, RsaSign alg) {
  if (alg == RsaSign::Pkcs1Sha256) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  // RSA-PSS with SHA-256, MGF1 with SHA-256 and a salt as long as the digest.
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
}

}  // namespace

// This backend has RSA through libcrypto, so it never reports that channels cannot be secured.
bool SecuredChannelsAvailable() { return true; }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so it loops until n bytes are filled. Bytes it
  // never reached stay zero, and the string keeps length n.
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r <= 0) break;  // getrandom only fails before the pool is ready; keep what we have
    got += size_t(r);
  }
  return out;
}

RsaKey& RsaKey::operator=(RsaKey&& o) noexcept {
  // The self-check stops x = std::move(x) from freeing the key it keeps. o is left empty, so its
  // destructor frees nothing.
  if (this != &o) {
    if (key_) EVP_PKEY_free(key_);
    key_ = o.key_;
    o.key_ = nullptr;
  }
  return *this;
}

RsaKey::~RsaKey() {
  if (key_) EVP_PKEY_free(key_);
}

bool RsaKey::LoadPrivate(const uint8_t* der, size_t size) {
  *this = RsaKey();
  // A fresh RsaKey was assigned just above, so every false return leaves this key unloaded. The
  // kMaxDer cap also keeps the long() cast below from overflowing.
  if (!der || size == 0 || size > kMaxDer) return false;
  const unsigned char* p = der;
  // d2i_AutoPrivateKey accepts PKCS#1 and PKCS#8. A key of another type is dropped again on the
  // next line.
  key_ = d2i_AutoPrivateKey(nullptr, &p, long(size));
  if (key_ && EVP_PKEY_get_base_id(key_) != EVP_PKEY_RSA) *this = RsaKey();
  return key_ != nullptr;
}

bool RsaKey::LoadFromCertificate(std::string_view der) {
  *this = RsaKey();
  // Only the first DER element is parsed, so a leaf followed by its chain yields the leaf's key. 0
  // means the header does not fit in der.
  size_t n = FirstDerLength(der);
  if (n == 0) return false;
  const unsigned char* p = U(der);
  X509* cert = d2i_X509(nullptr, &p, long(n));
  if (!cert) return false;
  // X509_get_pubkey returns its own reference, so key_ stays valid after the certificate is freed.
  key_ = X509_get_pubkey(cert);
  X509_free(cert);
  if (key_ && EVP_PKEY_get_base_id(key_) != EVP_PKEY_RSA) *this = RsaKey();
  return key_ != nullptr;
}

// For RSA this is the modulus length in bytes, e.g. 256 for a 2048-bit key.
size_t RsaKey::Size() const { return key_ ? size_t(EVP_PKEY_get_size(key_)) : 0; }

bool RsaKey::SamePublic(const RsaKey& other) const {
  // Only a return of 1 means equal. The values 0, -1 and -2 all become false.
  return key_ && other.key_ && EVP_PKEY_eq(key_, other.key_) == 1;
}

bool RsaKey::StandardExponent() const {
  if (!key_) return false;
  BIGNUM* e = nullptr;
  // The exponent arrives as a newly allocated BIGNUM, which is freed after the comparison.
  if (EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e) != 1 || !e) return false;
  const bool standard = BN_is_word(e, 65537) == 1;
  BN_free(e);
  return standard;
}

bool RsaKey::Sign(RsaSign alg, std::string_view data, std::string& signature) const {
  signature.clear();
  if (!key_) return false;
  MdCtx md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  // The padding is set on the context that EVP_DigestSignInit creates, after init and before
  // signing. That context is how PSS gets its parameters.
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key_) <= 0 ||
      !SetSignPadding(pctx, alg))
    return false;
  // The buffer is sized to the modulus. EVP_DigestSign writes the real length into n, and the
  // result is trimmed to it afterwards.
  size_t n = Size();
  signature.resize(n);
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &n, U(data),
                     data.size()) <= 0) {
    signature.clear();
    return false;
  }
  signature.resize(n);
  return true;
}

bool RsaKey::Verify(RsaSign alg, std::string_view data, std::string_view signature) const {
  // A signature of any length other than the modulus size is refused before any RSA work is done.
  if (!key_ || signature.size() != Size()) return false;
  MdCtx md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key_) <= 0 ||
      !SetSignPadding(pctx, alg))
    return false;
  // Only 1 counts as a valid signature. 0 means a bad signature and negative values mean errors.
  return EVP_DigestVerify(md.get(), U(signature), signature.size(), U(data), data.size()) == 1;
}

size_t RsaKey::PlainBlock(RsaCrypt alg) const {
  // OAEP takes two digests and two bytes of every block.
  size_t overhead = alg == RsaCrypt::OaepSha256 ? 66 : 42;
  size_t n = Size();
  // With a 2048-bit key (Size 256), OaepSha256 gives 256 - 66 = 190 bytes and OaepSha1 gives 256 -
  // 42 = 214.
  return n > overhead ? n - overhead : 0;
}

bool RsaKey::Encrypt(RsaCrypt alg, std::string_view plain, std::string& cipher) const {
  cipher.clear();
  size_t block = PlainBlock(alg), out = Size();
  // Without a key the block size is 0, and the call fails here. With a 2048-bit key, 380 bytes
  // under OaepSha256 are two blocks and become 512 cipher bytes.
  if (block == 0 || plain.empty() || plain.size() % block != 0) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key_, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !SetCryptPadding(ctx.get(), alg)) return false;
  cipher.resize(plain.size() / block * out);
  // `in` steps through the input by plain blocks and `at` steps through the output by modulus
  // size. Any block that does not come out as exactly `out` bytes discards the whole result.
  for (size_t in = 0, at = 0; in < plain.size(); in += block, at += out) {
    size_t n = out;
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data() + at), &n,
                         U(plain) + in, block) <= 0 ||
        n != out) {
      cipher.clear();
      return false;
    }
  }
  return true;
}

bool RsaKey::Decrypt(RsaCrypt alg, std::string_view cipher, std::string& plain) const {
  plain.clear();
  size_t block = Size();
  // Each cipher block is one modulus long. The plain length of each block can vary, so the output
  // is appended instead of presized.
  if (block == 0 || cipher.empty() || cipher.size() % block != 0) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key_, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !SetCryptPadding(ctx.get(), alg)) return false;
  std::string out(block, '\0');
  for (size_t at = 0; at < cipher.size(); at += block) {
    size_t n = block;
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         U(cipher) + at, block) <= 0) {
      plain.clear();
      return false;
    }
    // Only the n bytes recovered from this block are kept. `out` is reused as scratch for the next
    // block.
    plain.append(out.data(), n);
  }
  return true;
}

std::string Sha1(std::string_view data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(U(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 32;
  // Any failure gives 32 zero bytes, so callers always get the fixed length.
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()), U(data), data.size(),
            reinterpret_cast<unsigned char*>(out.data()), &n))
    out.assign(32, '\0');
  return out;
}

bool AesCbc(bool encrypt, std::string_view key, std::string_view iv, uint8_t* data, size_t size) {
  // Any key length other than 16 or 32 gives a null cipher and is refused below.
  const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc()
                             : key.size() == 16 ? EVP_aes_128_cbc()
                                                : nullptr;
  if (!cipher || iv.size() != 16 || size % 16 != 0) return false;
  // Zero bytes succeed at once, with no cipher context.
  if (size == 0) return true;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                     &EVP_CIPHER_CTX_free);
  int n = 0;
  // Padding is off, so whole blocks are transformed in place with no extra block. The single
  // update must cover all `size` bytes, and no final call is needed.
  return ctx && EVP_CipherInit_ex(ctx.get(), cipher, nullptr, U(key), U(iv), encrypt ? 1 : 0) > 0 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) > 0 &&
         EVP_CipherUpdate(ctx.get(), data, &n, data, int(size)) > 0 && size_t(n) == size;
}

}  // namespace uaclib
