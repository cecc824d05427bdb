// The certificate the Windows build makes in-process (GenerateCertificate without an
// openssl program) into a folder, for cert_make_check.sh to compare with OpenSSL's from
// the template; here: the four files are there and the key is the certificate's.
//   zel_cert_make_check.exe <certtmpl.cnf> <output folder>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "common/cert/self_cert.h"
#include "tests/windows/check_count.h"
#include "uaclib/crypto.h"

namespace {
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zel_cert_make_check <certtmpl.cnf> <folder>\n");
    return 2;
  }
  const std::string dir = argv[2];
  Check(GenerateCertificate(argv[1], "no-openssl-here.exe", dir, kSelfCertCommonName, kSelfCertAppUri).empty(),
        "GenerateCertificate succeeds without an openssl program");
  const std::string cert = Read(dir + "/" + kSelfCertDerName), key = Read(dir + "/" + kSelfKeyDerName);
  Check(Read(dir + "/" + kSelfCertPemName).starts_with("-----BEGIN CERTIFICATE-----\n"), "PEM certificate");
  Check(Read(dir + "/" + kSelfKeyPemName).starts_with("-----BEGIN PRIVATE KEY-----\n"), "PEM key (PKCS#8)");
  uaclib::RsaKey pub, priv;
  Check(pub.LoadFromCertificate(cert), "the certificate loads");
  Check(priv.LoadPrivate(reinterpret_cast<const uint8_t*>(key.data()), key.size()), "the key loads");
  Check(pub.SamePublic(priv) && pub.Size() == 256 && pub.StandardExponent(), "2048-bit key, e=65537, the pair");
  std::string sig;
  Check(priv.Sign(uaclib::RsaSign::Pkcs1Sha256, "x", sig) && pub.Verify(uaclib::RsaSign::Pkcs1Sha256, "x", sig),
        "the key signs what the certificate verifies");
  // A template that cannot be read stops the generation before anything is made.
  bool threw = false;
  try {
    (void)GenerateCertificate(dir + "/missing.cnf", "", dir + "/none", kSelfCertCommonName, kSelfCertAppUri);
  } catch (const ECertTemplate&) {
    threw = true;
  }
  Check(threw, "a missing template is refused");
  std::printf("cert_make_check: %d failed\n", CheckFailures());
  return CheckFailures();
}
