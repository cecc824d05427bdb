// Our DER reader of certificates, CRLs and keys (the Windows build's X.509 parsing)
// against what the openssl program made and says: the fields a trust decision uses,
// the time encodings at their edges, PEM blocks, and inputs that must not parse.
#include "uaclib/x509_der.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/common/test_env.h"
#include "uaclib/der.h"

namespace {
namespace fs = std::filesystem;
using namespace uaclib;

// Reads the whole file as binary. A file that cannot be opened yields an empty string, so a failed
// openssl step shows up as a parse failure in the test rather than as an exception.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh temporary directory holding a CA certificate (PEM and DER), a certificate
// with an unknown critical extension, and the CA key in PKCS#8 and in traditional PKCS#1 DER.
class X509DerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = dir_.path();
    // The [ca] section sets every extension the parser reads. The [odd] section adds a critical
    // extension under an OID the parser has no handler for, with a DER NULL as its value.
    std::ofstream(w_ / "ext.cnf") << "[ ca ]\nbasicConstraints = critical, CA:TRUE, pathlen:2\n"
                                     "keyUsage = critical, digitalSignature, keyCertSign, cRLSign\n"
                                     "extendedKeyUsage = clientAuth\nsubjectKeyIdentifier = hash\n"
                                     "authorityKeyIdentifier = keyid:always\n"
                                     "subjectAltName = URI:urn:a, DNS:host, URI:urn:b, IP:127.0.0.1\n"
                                     "[ odd ]\n1.2.3.4 = critical, DER:05:00\n";
    // The steps chain with && and stop at the first failure. The failure message is openssl's
    // accumulated log. Serial 0x00ABCD gives the three content bytes checked below, and rsa:1024
    // gives a 128-byte modulus and signature.
    ASSERT_TRUE(Sh("req -x509 -newkey rsa:1024 -nodes -keyout ca.key -subj /CN=test -days 10 -set_serial 0x00ABCD "
                   "-config ext.cnf -extensions ca -out ca.pem -outform PEM") &&
                Sh("x509 -in ca.pem -outform DER -out ca.der") &&
                Sh("req -x509 -key ca.key -subj /CN=odd -days 10 -config ext.cnf -extensions odd -outform DER -out odd.der") &&
                Sh("pkey -in ca.key -outform DER -out key8.der") &&
                Sh("rsa -in ca.key -traditional -outform DER -out key1.der"))
        << Slurp(w_ / "log.txt");
  }
  // Runs openssl inside the work directory. Stdout and stderr are appended to log.txt, and stdin
  // is closed so that no prompt can wait for input. Returns true only on exit status 0.
  bool Sh(const std::string& args) const {
    const std::string cmd = "cd '" + w_.string() + "' && openssl " + args + " >>log.txt 2>&1 </dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  TTempDir dir_;
  fs::path w_;
};

TEST_F(X509DerTest, CertificateFieldsAsOpensslMadeThem) {
  const std::string der = Slurp(w_ / "ca.der");
  x509::Certificate c;
  ASSERT_TRUE(x509::ParseCertificate(der, c));
  EXPECT_EQ(c.serial, std::string_view("\x00\xAB\xCD", 3));
  EXPECT_EQ(c.subject, c.issuer);
  // -days 10 puts notAfter exactly 864000 seconds after notBefore.
  EXPECT_EQ(c.notAfter - c.notBefore, 10 * 86400);
  EXPECT_EQ(c.sigAlg, x509::SigAlg::RsaSha256);
  EXPECT_EQ(c.modulus.size(), 128u);
  EXPECT_EQ(c.exponent, std::string_view("\x01\x00\x01", 3));
  EXPECT_EQ(c.signature.size(), 128u);
  EXPECT_TRUE(c.hasBasicConstraints && c.isCa);
  EXPECT_EQ(c.pathLen, 2);
  EXPECT_TRUE(c.hasKeyUsage);
  EXPECT_EQ(c.keyUsage, x509::kDigitalSignature | x509::kKeyCertSign | x509::kCrlSign);
  EXPECT_TRUE(c.hasExtKeyUsage && c.ekuClient && !c.ekuServer && !c.ekuAny);
  // The URIs keep their order among the alternative names, and the DNS and IP entries are left
  // out.
  ASSERT_EQ(c.uris.size(), 2u);
  EXPECT_EQ(c.uris[0], "urn:a");
  EXPECT_EQ(c.uris[1], "urn:b");
  EXPECT_EQ(c.subjectKeyId.size(), 20u);
  // The certificate is self-signed with keyid:always, so the authority key id repeats its own
  // 20-byte subject key id.
  EXPECT_EQ(c.authorityKeyId, c.subjectKeyId);
  EXPECT_FALSE(c.unknownCritical);
  // The signed part is the certificate's second element, as a whole.
  EXPECT_EQ(c.tbs.data(), c.der.data() + 4);

  x509::Certificate odd;
  ASSERT_TRUE(x509::ParseCertificate(Slurp(w_ / "odd.der"), odd));
  EXPECT_TRUE(odd.unknownCritical);
}

TEST_F(X509DerTest, MalformedInputDoesNotParse) {
  const std::string der = Slurp(w_ / "ca.der");
  x509::Certificate c;
  EXPECT_FALSE(x509::ParseCertificate("", c));
  // Dropping the last byte, adding a trailing byte, or stating one byte too many in the outer
  // length must each fail: the outer length has to match the input exactly.
  EXPECT_FALSE(x509::ParseCertificate(der.substr(0, der.size() - 1), c));
  EXPECT_FALSE(x509::ParseCertificate(der + "x", c));
  std::string longer = der;
  longer[3] = char(uint8_t(longer[3]) + 1);  // outer length one past the bytes there
  EXPECT_FALSE(x509::ParseCertificate(longer, c));
  // A long-form length of four bytes claims about 4 GiB against six bytes of input.
  EXPECT_FALSE(x509::ParseCertificate(std::string("\x30\x84\xFF\xFF\xFF\xFF", 6), c));
  // Low tag bits all ones select the multi-byte tag form.
  EXPECT_FALSE(x509::ParseCertificate(std::string("\x1F\x01\x00", 3), c));
  x509::Crl crl;
  EXPECT_FALSE(x509::ParseCrl(der, crl));
}

TEST_F(X509DerTest, PrivateKeysInBothForms) {
  // The parts are views into the bytes parsed: those stay alive here.
  const std::string pkcs8 = Slurp(w_ / "key8.der"), pkcs1 = Slurp(w_ / "key1.der"), cert = Slurp(w_ / "ca.der");
  x509::RsaPrivateParts k8, k1;
  ASSERT_TRUE(x509::ParseRsaPrivateKey(pkcs8, k8));
  ASSERT_TRUE(x509::ParseRsaPrivateKey(pkcs1, k1));
  // Both encodings hold the same key, so the parts compare equal by content.
  EXPECT_EQ(k8.n, k1.n);
  EXPECT_EQ(k8.qinv, k1.qinv);
  x509::Certificate c;
  ASSERT_TRUE(x509::ParseCertificate(Slurp(w_ / "ca.der"), c));
  // The key is the one the certificate was made with, so its public parts match the certificate's.
  EXPECT_EQ(k8.n, c.modulus);
  EXPECT_EQ(k8.e, c.exponent);
  x509::RsaPrivateParts none;
  EXPECT_FALSE(x509::ParseRsaPrivateKey(cert, none));
}

TEST(DerTime, BothFormsAndTheCenturyRule) {
  struct TimeCase {
    uint8_t tag;
    const char* text;
    bool ok;
    int64_t seconds;
  };
  // Two-digit UTC years 50 to 99 mean 19xx and 00 to 49 mean 20xx. So 491231235959Z is 2524607999,
  // exactly one second before GeneralizedTime 20500101000000Z at 2524608000. 500101000000Z falls
  // before the epoch and is negative.
  const TimeCase cases[] = {
      {der::kUtcTime, "700101000000Z", true, 0},
      {der::kUtcTime, "491231235959Z", true, 2524607999},  // 2049
      {der::kUtcTime, "500101000000Z", true, -631152000},  // 1950
      {der::kGeneralizedTime, "20500101000000Z", true, 2524608000},
      {der::kGeneralizedTime, "20240229120000Z", true, 1709208000},
      {der::kUtcTime, "700101000000", false, 0},        // no Z
      {der::kUtcTime, "7001010000Z", false, 0},         // no seconds
      {der::kUtcTime, "701301000000Z", false, 0},       // month 13
      {der::kGeneralizedTime, "700101000000Z", false, 0},
      {der::kOctetString, "700101000000Z", false, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t t = -1;
    // The seconds are compared only for the cases that must parse.
    EXPECT_EQ(der::Time(c.tag, c.text, t), c.ok);
    if (c.ok) EXPECT_EQ(t, c.seconds);
  }
}

TEST_F(X509DerTest, PemBlocksAndBase64) {
  const std::string pem = Slurp(w_ / "ca.pem");
  std::vector<std::string> found;
  // Only the two complete blocks are returned. Surrounding text is skipped, and neither the block
  // with invalid base64 nor the block cut off before its END line produces data.
  der::ForEachPem("junk\n" + pem + "text between\n" + pem + "-----BEGIN CERTIFICATE-----\nnot base64!\n"
                  "-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\ncut",
                  "CERTIFICATE", [&](const std::string& d) { found.push_back(d); });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], Slurp(w_ / "ca.der"));
  // Encoding the DER again reproduces openssl's file byte for byte.
  EXPECT_EQ(der::Pem("CERTIFICATE", found[0]), pem);  // openssl's layout: 64 per line
  bool ok = false;
  EXPECT_EQ(der::Base64Decode(der::Base64Encode("ab"), ok), "ab");
  EXPECT_TRUE(ok);
  EXPECT_EQ(der::Base64Encode("abc"), "YWJj");
  // One input byte encodes to two characters plus two padding characters.
  EXPECT_EQ(der::Base64Encode("a"), "YQ==");
  (void)der::Base64Decode("YQ==YQ", ok);
  // Characters after the padding make the decode report failure through ok.
  EXPECT_FALSE(ok);
}

}  // namespace
