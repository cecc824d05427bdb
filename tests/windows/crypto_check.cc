// uaclib's crypto primitives on Windows (libgcrypt) against OpenSSL's on the Linux side:
// crypto_check.sh makes a key, a certificate and vectors with the openssl program; this
// program checks what OpenSSL signed and encrypted, and writes its own signatures and
// ciphertexts back for openssl to check.
//   zel_crypto_check.exe <folder>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/windows/check_count.h"
#include "uaclib/crypto.h"

namespace {
std::string dir;

std::string Read(const std::string& name) {
  std::ifstream f(dir + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void Write(const std::string& name, const std::string& bytes) {
  std::ofstream f(dir + "/" + name, std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zel_crypto_check <folder>\n");
    return 2;
  }
  dir = argv[1];
  using namespace uaclib;
  Check(SecuredChannelsAvailable(), "secured channels available");
  const std::string keyDer = Read("key.der"), pkcs1Der = Read("key_pkcs1.der"), certDer = Read("cert.der");
  RsaKey priv, priv1, pub, other;
  Check(priv.LoadPrivate(reinterpret_cast<const uint8_t*>(keyDer.data()), keyDer.size()), "PKCS#8 key loads");
  Check(priv1.LoadPrivate(reinterpret_cast<const uint8_t*>(pkcs1Der.data()), pkcs1Der.size()), "PKCS#1 key loads");
  Check(pub.LoadFromCertificate(certDer + Read("other.der")), "certificate (with a chain behind it) loads");
  Check(other.LoadFromCertificate(Read("other.der")), "other certificate loads");
  Check(pub.Size() == 256 && priv.Size() == 256, "2048-bit key: 256-byte blocks");
  Check(pub.SamePublic(priv) && pub.SamePublic(priv1) && !pub.SamePublic(other), "SamePublic");
  Check(pub.StandardExponent() && !other.StandardExponent(), "exponent 65537 told from 3");
  RsaKey broken;
  Check(!broken.LoadFromCertificate(certDer.substr(0, certDer.size() - 1)), "a cut certificate does not load");
  Check(!broken.LoadPrivate(reinterpret_cast<const uint8_t*>(keyDer.data()), 40), "a cut key does not load");

  const std::string data = Read("data.bin");
  // OpenSSL's signatures verify here; a changed byte does not.
  struct {
    RsaSign alg;
    const char* file;
  } sigs[] = {{RsaSign::Pkcs1Sha256, "sig_pkcs1.bin"}, {RsaSign::PssSha256, "sig_pss.bin"}};
  for (const auto& s : sigs) {
    std::string sig = Read(s.file);
    Check(pub.Verify(s.alg, data, sig), std::string("OpenSSL's signature verifies: ") + s.file);
    sig[10] ^= 1;
    Check(!pub.Verify(s.alg, data, sig), std::string("a changed signature fails: ") + s.file);
  }
  Check(!pub.Verify(RsaSign::PssSha256, data, Read("sig_pkcs1.bin")), "PKCS#1 signature is no PSS signature");
  std::string mine;
  Check(priv.Sign(RsaSign::Pkcs1Sha256, data, mine) && mine.size() == 256, "PKCS#1 sign");
  Write("my_pkcs1.bin", mine);
  Check(priv.Sign(RsaSign::PssSha256, data, mine) && mine.size() == 256, "PSS sign");
  Write("my_pss.bin", mine);

  // OpenSSL's ciphertexts decrypt here; ours are written for openssl to decrypt.
  const std::string plain1 = Read("plain_sha1.bin"), plain256 = Read("plain_sha256.bin");
  std::string out;
  Check(priv.Decrypt(RsaCrypt::OaepSha1, Read("oaep_sha1.bin"), out) && out == plain1, "OAEP-SHA1 decrypt");
  Check(priv.Decrypt(RsaCrypt::OaepSha256, Read("oaep_sha256.bin"), out) && out == plain256, "OAEP-SHA256 decrypt");
  Check(!priv.Decrypt(RsaCrypt::OaepSha256, Read("oaep_sha1.bin"), out) && out.empty(), "wrong OAEP hash refused");
  Check(pub.PlainBlock(RsaCrypt::OaepSha1) == 214 && pub.PlainBlock(RsaCrypt::OaepSha256) == 190, "OAEP block sizes");
  Check(pub.Encrypt(RsaCrypt::OaepSha1, plain1, out) && out.size() == 512, "OAEP-SHA1 encrypt, two blocks");
  Write("my_oaep_sha1.bin", out);
  Check(pub.Encrypt(RsaCrypt::OaepSha256, plain256, out) && out.size() == 256, "OAEP-SHA256 encrypt");
  Write("my_oaep_sha256.bin", out);
  Check(!pub.Encrypt(RsaCrypt::OaepSha256, plain256 + "x", out), "a partial block is refused");

  const std::string key32 = Read("aes_key.bin"), iv = Read("aes_iv.bin"), aesPlain = Read("aes_plain.bin");
  for (size_t len : {16, 32}) {
    std::string buf = aesPlain;
    const std::string k = key32.substr(0, len);
    Check(AesCbc(true, k, iv, reinterpret_cast<uint8_t*>(buf.data()), buf.size()) &&
              buf == Read("aes" + std::to_string(len * 8) + ".bin"),
          "AES-" + std::to_string(len * 8) + "-CBC as OpenSSL");
    Check(AesCbc(false, k, iv, reinterpret_cast<uint8_t*>(buf.data()), buf.size()) && buf == aesPlain,
          "AES-" + std::to_string(len * 8) + "-CBC decrypts");
  }
  Check(HmacSha256(key32, data) == Read("hmac.bin"), "HMAC-SHA256 as OpenSSL");
  Check(Sha1(data) == Read("sha1.bin"), "SHA-1 as OpenSSL");
  Check(RandomBytes(32) != RandomBytes(32) && RandomBytes(7).size() == 7, "random bytes");
  std::printf("crypto_check: %d failed\n", CheckFailures());
  return CheckFailures();
}
