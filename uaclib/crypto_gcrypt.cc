// crypto.h over libgcrypt, the Windows build's backend, linked statically into the
// programs. Keys are libgcrypt S-expressions built from the DER of x509_der.h. Every
// function checks its sizes itself: the inputs come from the network.
#include "uaclib/crypto.h"

#include <gcrypt.h>

#include <climits>
#include <memory>

#include "uaclib/x509_der.h"

namespace uaclib {

namespace {

// libgcrypt wants its version check before first use; done once, on whichever thread
// comes first (a function-local static is initialised thread-safely).
bool Ready() {
  // The lambda runs only once. A failed version check is remembered, so every later Ready()
  // returns false without trying again.
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    // No locked secure memory: the program runs without the privilege to lock pages,
    // and libgcrypt would warn on every start.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    // This marks setup as done, after the secure-memory setting and before any other libgcrypt
    // use.
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;
struct MpiFree {
  void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
using Mpi = std::unique_ptr<gcry_mpi, MpiFree>;

Mpi Unsigned(std::string_view magnitude) {
  gcry_mpi_t m = nullptr;
  // A null Mpi tells the caller that the bytes were refused. Each caller treats it as failure.
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, magnitude.data(), magnitude.size(), nullptr)) return nullptr;
  return Mpi(m);
}

// The unsigned bytes of the MPI `token` of `sexp`, left-padded to `width` when given.
std::string TokenBytes(gcry_sexp_t sexp, const char* token, size_t width = 0) {
  Sexp part(gcry_sexp_find_token(sexp, token, 0));
  if (!part) return {};
  Mpi m(gcry_sexp_nth_mpi(part.get(), 1, GCRYMPI_FMT_USG));
  if (!m) return {};
  size_t n = 0;
  // The first print, with a null buffer, only measures the length. The second print writes the
  // bytes.
  if (gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m.get())) return {};
  std::string out(n, '\0');
  if (gcry_mpi_print(GCRYMPI_FMT_USG, reinterpret_cast<unsigned char*>(out.data()), n, &n, m.get())) return {};
  out.resize(n);
  // MPIs print without leading zeros. A 2048-bit value whose top byte is zero prints as 255 bytes
  // and is padded back to 256, which keeps signatures and cipher blocks at modulus size.
  if (width > out.size()) out.insert(0, width - out.size(), '\0');
  return out;
}

std::string Digest(int algo, std::string_view data) {
  // The length comes from the algorithm: 32 for SHA-256, 20 for SHA-1.
  std::string out(gcry_md_get_algo_dlen(algo), '\0');
  gcry_md_hash_buffer(algo, out.data(), data.data(), data.size());
  return out;
}

// This names the hash-algo field of the OAEP expressions. Any value other than OaepSha256 means
// SHA-1.
const char* OaepHash(RsaCrypt alg) { return alg == RsaCrypt::OaepSha256 ? "sha256" : "sha1"; }

// The data S-expression of a SHA-256 signature in `alg`'s padding.
Sexp SignData(RsaSign alg, std::string_view data) {
  // The data is hashed here and libgcrypt only pads and signs. Sign and Verify both build their
  // expression through this function, so both sides match.
  if (!Ready()) return nullptr;
  const std::string digest = Digest(GCRY_MD_SHA256, data);
  gcry_sexp_t s = nullptr;
  // PSS: MGF1 with SHA-256 and a salt as long as the digest.
  const gcry_error_t rc =
      alg == RsaSign::Pkcs1Sha256
          ? gcry_sexp_build(&s, nullptr, "(data (flags pkcs1) (hash sha256 %b))", int(digest.size()), digest.data())
          : gcry_sexp_build(&s, nullptr, "(data (flags pss) (salt-length %d) (hash sha256 %b))", 32,
                            int(digest.size()), digest.data());
  return rc ? nullptr : Sexp(s);
}

}  // namespace

// The first call also initialises libgcrypt.
bool SecuredChannelsAvailable() { return Ready(); }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // If libgcrypt is not ready, the n bytes stay zero.
  if (n > 0 && Ready()) gcry_randomize(out.data(), n, GCRY_STRONG_RANDOM);
  return out;
}

RsaKey& RsaKey::operator=(RsaKey&& o) noexcept {
  if (this != &o) {
    if (key_) gcry_sexp_release(key_);
    key_ = o.key_;
    o.key_ = nullptr;
  }
  return *this;
}

RsaKey::~RsaKey() {
  if (key_) gcry_sexp_release(key_);
}

bool RsaKey::LoadPrivate(const uint8_t* der, size_t size) {
  *this = RsaKey();
  x509::RsaPrivateParts k;
  // Any earlier key was already dropped, so every false return leaves this key unloaded.
  if (!der || size == 0 || size > kMaxDer || !Ready() ||
      !x509::ParseRsaPrivateKey(std::string_view(reinterpret_cast<const char*>(der), size), k))
    return false;
  // libgcrypt wants p < q and u = p^-1 mod q; PKCS#1 stores qInv = q^-1 mod p, so the
  // primes are passed swapped when p > q, which makes qInv the u it wants. Otherwise u
  // is computed.
  Mpi n = Unsigned(k.n), e = Unsigned(k.e), d = Unsigned(k.d), p = Unsigned(k.p), q = Unsigned(k.q);
  if (!n || !e || !d || !p || !q) return false;
  Mpi u;
  // Example: if the DER holds p = 61 and q = 53, the swap gives p = 53 and q = 61. PKCS#1 qInv,
  // which is 53^-1 mod 61, is then exactly libgcrypt's u. d does not change when the primes are
  // swapped.
  if (gcry_mpi_cmp(p.get(), q.get()) > 0) {
    std::swap(p, q);
    u = Unsigned(k.qinv);
  } else {
    u.reset(gcry_mpi_new(0));
    // invm returns 0 when p has no inverse mod q, and the key is then refused.
    if (!gcry_mpi_invm(u.get(), p.get(), q.get())) return false;
  }
  if (!u) return false;
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_build(&s, nullptr, "(private-key (rsa (n %m) (e %m) (d %m) (p %m) (q %m) (u %m)))", n.get(),
                      e.get(), d.get(), p.get(), q.get(), u.get()))
    return false;
  // A key whose parts do not fit together is released and never stored.
  if (gcry_pk_testkey(s)) {
    gcry_sexp_release(s);
    return false;
  }
  key_ = s;
  return true;
}

bool RsaKey::LoadFromCertificate(std::string_view der) {
  *this = RsaKey();
  const size_t n = FirstDerLength(der);
  x509::Certificate cert;
  // Only the first DER element is parsed. A certificate without an RSA modulus is refused.
  if (n == 0 || !Ready() || !x509::ParseCertificate(der.substr(0, n), cert) || cert.modulus.empty()) return false;
  Mpi mn = Unsigned(cert.modulus), me = Unsigned(cert.exponent);
  gcry_sexp_t s = nullptr;
  if (!mn || !me || gcry_sexp_build(&s, nullptr, "(public-key (rsa (n %m) (e %m)))", mn.get(), me.get()))
    return false;
  key_ = s;
  return true;
}

// Bits are rounded up to whole bytes: both 2048 and 2047 bits give 256.
size_t RsaKey::Size() const { return key_ ? (size_t(gcry_pk_get_nbits(key_)) + 7) / 8 : 0; }

bool RsaKey::SamePublic(const RsaKey& other) const {
  if (!key_ || !other.key_) return false;
  const std::string n = TokenBytes(key_, "n"), e = TokenBytes(key_, "e");
  // A missing n prints as empty, and an empty n never counts as a match.
  return !n.empty() && n == TokenBytes(other.key_, "n") && e == TokenBytes(other.key_, "e");
}

// 65537 is 0x010001, and these three bytes are its unsigned form without leading zeros.
bool RsaKey::StandardExponent() const { return key_ && TokenBytes(key_, "e") == std::string("\x01\x00\x01", 3); }

bool RsaKey::Sign(RsaSign alg, std::string_view data, std::string& signature) const {
  signature.clear();
  if (!key_) return false;
  Sexp in = SignData(alg, data);
  gcry_sexp_t out = nullptr;
  if (!in || gcry_pk_sign(&out, in.get(), key_)) return false;
  Sexp sig(out);
  signature = TokenBytes(sig.get(), "s", Size());
  // s is padded to the modulus size, so any other length means the signing did not work.
  return signature.size() == Size();
}

bool RsaKey::Verify(RsaSign alg, std::string_view data, std::string_view signature) const {
  if (!key_ || signature.size() != Size()) return false;
  Sexp in = SignData(alg, data);
  gcry_sexp_t s = nullptr;
  if (!in || gcry_sexp_build(&s, nullptr, "(sig-val (rsa (s %b)))", int(signature.size()), signature.data()))
    return false;
  Sexp sig(s);
  // gcry_pk_verify returns 0 only for a valid signature.
  return gcry_pk_verify(sig.get(), in.get(), key_) == 0;
}

size_t RsaKey::PlainBlock(RsaCrypt alg) const {
  // OAEP takes two digests and two bytes of every block.
  size_t overhead = alg == RsaCrypt::OaepSha256 ? 66 : 42;
  size_t n = Size();
  return n > overhead ? n - overhead : 0;
}

bool RsaKey::Encrypt(RsaCrypt alg, std::string_view plain, std::string& cipher) const {
  cipher.clear();
  const size_t block = PlainBlock(alg), out = Size();
  if (block == 0 || plain.empty() || plain.size() % block != 0) return false;
  for (size_t in = 0; in < plain.size(); in += block) {
    gcry_sexp_t d = nullptr, c = nullptr;
    // Each block becomes its own OAEP data expression. Any failure breaks the loop, and the size
    // check after it discards the partial output.
    if (gcry_sexp_build(&d, nullptr, "(data (flags oaep) (hash-algo %s) (value %b))", OaepHash(alg), int(block),
                        plain.data() + in))
      break;
    Sexp data(d);
    if (gcry_pk_encrypt(&c, data.get(), key_)) break;
    Sexp enc(c);
    const std::string part = TokenBytes(enc.get(), "a", out);
    if (part.size() != out) break;
    cipher += part;
  }
  // This succeeds only when every block added `out` bytes. Under OaepSha256 with a 2048-bit key,
  // two 190-byte blocks must give 512.
  if (cipher.size() == plain.size() / block * out) return true;
  cipher.clear();
  return false;
}

bool RsaKey::Decrypt(RsaCrypt alg, std::string_view cipher, std::string& plain) const {
  plain.clear();
  const size_t block = Size();
  if (block == 0 || cipher.empty() || cipher.size() % block != 0) return false;
  for (size_t at = 0; at < cipher.size(); at += block) {
    gcry_sexp_t c = nullptr, p = nullptr;
    // The same OAEP hash as for encryption must be named here, or decryption fails.
    if (gcry_sexp_build(&c, nullptr, "(enc-val (flags oaep) (hash-algo %s) (rsa (a %b)))", OaepHash(alg),
                        int(block), cipher.data() + at)) {
      plain.clear();
      return false;
    }
    Sexp enc(c);
    if (gcry_pk_decrypt(&p, enc.get(), key_)) {
      plain.clear();
      return false;
    }
    Sexp out(p);
    // With flags given, the result is (value <bytes>).
    size_t n = 0;
    // Element 1 of (value ...) holds the plain bytes. They live inside `out`, so they are appended
    // before `out` is released at the end of the iteration.
    const char* bytes = gcry_sexp_nth_data(out.get(), 1, &n);
    if (!bytes) {
      plain.clear();
      return false;
    }
    plain.append(bytes, n);
  }
  return true;
}

std::string Sha1(std::string_view data) {
  // Without libgcrypt this returns 20 zero bytes, which keeps the digest at its fixed length.
  if (!Ready()) return std::string(20, '\0');
  return Digest(GCRY_MD_SHA1, data);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  gcry_mac_hd_t h = nullptr;
  if (!Ready() || gcry_mac_open(&h, GCRY_MAC_HMAC_SHA256, 0, nullptr)) return out;
  size_t n = out.size();
  // If setting the key, writing or reading fails, the result is 32 zero bytes. The handle is
  // closed on every path once it has been opened.
  if (gcry_mac_setkey(h, key.data(), key.size()) || gcry_mac_write(h, data.data(), data.size()) ||
      gcry_mac_read(h, out.data(), &n))
    out.assign(32, '\0');
  gcry_mac_close(h);
  return out;
}

bool AesCbc(bool encrypt, std::string_view key, std::string_view iv, uint8_t* data, size_t size) {
  // Any key length other than 16 or 32 gives 0 and is refused on the next line.
  const int algo = key.size() == 32 ? GCRY_CIPHER_AES256 : key.size() == 16 ? GCRY_CIPHER_AES128 : 0;
  if (!algo || iv.size() != 16 || size % 16 != 0) return false;
  if (size == 0) return true;
  gcry_cipher_hd_t h = nullptr;
  if (!Ready() || gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_CBC, 0)) return false;
  // Passing a null input of length 0 makes libgcrypt encrypt or decrypt data in place. The IV goes
  // into the handle, and the caller's iv is not changed.
  const bool ok = !gcry_cipher_setkey(h, key.data(), key.size()) && !gcry_cipher_setiv(h, iv.data(), iv.size()) &&
                  !(encrypt ? gcry_cipher_encrypt(h, data, size, nullptr, 0)
                            : gcry_cipher_decrypt(h, data, size, nullptr, 0));
  // The handle is closed whether or not the steps succeeded.
  gcry_cipher_close(h);
  return ok;
}

}  // namespace uaclib
