// The client certificate trust list over real PKI folders, with certificates made by
// the openssl command-line program once per run: the status of each kind of certificate
// as a table, the URI check, the rejected folder and its cap, trust on first use, and
// re-reading the folders after they change.
#include "uaclib/trust_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/test_env.h"
#include "uaclib/status_codes.h"

namespace {
namespace fs = std::filesystem;
namespace st = uaclib::status;
using uaclib::StatusCode;
using uaclib::TrustList;
using uaclib::TrustListOptions;

// The URI written into the subjectAltName of the app, app_signonly and app_serveronly sections of
// Config, so every certificate made with those sections carries it and the URI test can match
// against it.
constexpr const char* kUri = "urn:test:client";

// Reads the whole file into a string in binary mode, so DER bytes come back exactly as written;
// Der(), the rejected-folder checks and the openssl log all go through it.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// A view over the string's own bytes, with nothing copied, so the string must outlive the span; a
// temporary such as Bytes(pki_->Der("x")) lives until the end of the full expression, which covers
// one verify call.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every certificate the tests use, made in one folder with a small openssl CA setup
// (the "ca" command is what sets explicit validity dates).
class Pki {
 public:
  // Lays out the files the openssl ca command keeps its database in: an empty index.txt, serial
  // and CRL counters starting at hex 1000, and the config. The && chain stops at the first failing
  // command and ok_ records whether all of them ran; SetUp asserts it and prints log.txt
  // otherwise.
  Pki() {
    w_ = fs::path(dir_.path());
    fs::create_directories(w_ / "newcerts");
    std::ofstream(w_ / "index.txt").flush();
    std::ofstream(w_ / "serial") << "1000\n";
    std::ofstream(w_ / "crlnumber") << "1000\n";
    std::ofstream(w_ / "ca.cnf") << Config();
    // Order matters here: keys come before the requests that use them, "revoked" must be issued
    // and entered in index.txt before -revoke, and the revoke must come before -gencrl so that
    // ca.crl lists it. The "good" to "serveronly" and the issued certificates all share the leaf
    // key, with different names; "stranger" uses the other key. "oldca" is signed with the ca key,
    // so fromoldca passes "ca" as its key, and subca's key is "sub".
    ok_ = Key("leaf") && Key("ca") && Key("other") &&
          // self-signed application certificates
          SelfSigned("good", "leaf", "app", kValid) && SelfSigned("expired", "leaf", "app", kPast) &&
          SelfSigned("future", "leaf", "app", kFuture) && SelfSigned("signonly", "leaf", "app_signonly", kValid) &&
          SelfSigned("serveronly", "leaf", "app_serveronly", kValid) &&
          SelfSigned("stranger", "other", "app", kValid) &&
          // a CA, two certificates it issued (one revoked), its CRL
          SelfSigned("ca", "ca", "ca_ext", kValid) && Issued("issued", "ca", "leaf") &&
          Issued("revoked", "ca", "leaf") &&
          Sh("ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem") &&
          Sh("ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out ca.crl") &&
          // an expired CA and a certificate it issued
          SelfSigned("oldca", "ca", "ca_ext", kPast) && Issued("fromoldca", "oldca", "leaf", "ca") &&
          // an intermediate CA under "ca", a certificate it issued, its CRL
          Key("sub") && Issued("subca", "ca", "sub", "", "ca_ext") && Issued("fromsub", "subca", "leaf", "sub") &&
          Sh("ca -batch -config ca.cnf -cert subca.pem -keyfile sub.key -gencrl -out subca.crl");
    // Each PEM gets a DER copy, because Der() and the tables read name.der; Fresh writes DER
    // directly and needs no copy.
    for (const char* n : {"good", "expired", "future", "signonly", "serveronly", "stranger", "ca", "issued",
                          "revoked", "oldca", "fromoldca", "subca", "fromsub"})
      ok_ = ok_ && Sh(std::string("x509 -in ") + n + ".pem -outform der -out " + n + ".der");
  }
  bool ok() const { return ok_; }
  // Lets callers write *pki_ / "file" for a made file's full path.
  fs::path operator/(const std::string& name) const { return w_ / name; }
  std::string Der(const std::string& name) const { return Slurp(w_ / (name + ".der")); }

  // Another self-signed certificate (same key, new name): a distinct thumbprint.
  std::string Fresh(const std::string& name) {
    // Uses req -x509 rather than ca, signing in one step with the app extensions and the leaf key
    // for 30 days from now; a new subject gives a new certificate and so a new thumbprint. The
    // empty return on failure is what callers assert against.
    if (!Sh("req -new -x509 -config ca.cnf -extensions app -key leaf.key -subj /CN=" + name +
            " -days 30 -outform der -out " + name + ".der"))
      return {};
    return Der(name);
  }

 private:
  // The validity windows given to the ca command: kValid spans the present, kPast ended before it
  // and kFuture starts after it, which the time-invalid cases depend on.
  static constexpr const char* kValid = "-startdate 20200101000000Z -enddate 20991231000000Z";
  static constexpr const char* kPast = "-startdate 20200101000000Z -enddate 20210101000000Z";
  static constexpr const char* kFuture = "-startdate 20980101000000Z -enddate 20991231000000Z";

  // Runs openssl through the shell from inside the work folder, so every relative file name
  // resolves there; output and errors are appended to log.txt, and only exit status 0 counts as
  // success.
  bool Sh(const std::string& args) const {
    std::string cmd = "cd '" + w_.string() + "' && openssl " + args + " >>log.txt 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // One 2048-bit RSA key per name, written as name.key and referred to by that name afterwards.
  bool Key(const std::string& name) const {
    return Sh("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + name + ".key");
  }
  bool Request(const std::string& name, const std::string& key) const {
    // The [req] section of the config has prompt = no, so the request is made without input; -subj
    // replaces its placeholder CN with the given name.
    return Sh("req -new -config ca.cnf -key " + key + ".key -subj /CN=" + name + " -out " + name + ".csr");
  }
  bool SelfSigned(const std::string& name, const std::string& key, const std::string& ext,
                  const std::string& dates) const {
    // ca -selfsign signs the request with its own key, records it in index.txt and applies the
    // chosen extension section and dates; -notext keeps the PEM free of a text dump.
    return Request(name, key) && Sh("ca -batch -notext -config ca.cnf -selfsign -keyfile " + key +
                                    ".key -extensions " + ext + " " + dates + " -in " + name +
                                    ".csr -out " + name + ".pem");
  }
  // Signed with x509 -req, which takes an expired CA as well.
  bool Issued(const std::string& name, const std::string& ca, const std::string& key,
              const std::string& caKey = "", const std::string& ext = "app") const {
    // Issued certificates run for 365 days from now, so they are valid at test time even when
    // their CA (oldca) is not. caKey defaults to the CA's own name, and the extension section to
    // app, which carries the client URI. -CAcreateserial creates the serial file on first use.
    return Request(name, key) &&
           Sh("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + (caKey.empty() ? ca : caKey) +
              ".key -CAcreateserial -days 365 -sha256 -extfile ca.cnf -extensions " + ext + " -out " + name +
              ".pem") &&
           // registered in the CA database so that it can be revoked
           (name != "revoked" || Sh("ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -valid revoked.pem"));
  }
  // ca/testca drive the ca command: policy "anything" asks only for a CN, unique_subject = no
  // allows repeated subjects, and default_crl_days keeps both CRLs valid at test time. app is an
  // end-entity profile with both extended usages and the URI; app_signonly lacks keyEncipherment,
  // app_serveronly lacks clientAuth, and ca_ext marks a CA able to sign certificates and CRLs.
  static std::string Config() {
    return "[ ca ]\ndefault_ca = testca\n"
           "[ testca ]\ndatabase = index.txt\nnew_certs_dir = newcerts\nserial = serial\n"
           "crlnumber = crlnumber\ndefault_md = sha256\npolicy = anything\nunique_subject = no\n"
           "default_crl_days = 3650\n"
           "[ anything ]\ncommonName = supplied\n"
           "[ req ]\ndistinguished_name = dn\nprompt = no\n[ dn ]\nCN = x\n"
           "[ app ]\nbasicConstraints = critical, CA:FALSE\n"
           "keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyCertSign\n"
           "extendedKeyUsage = serverAuth, clientAuth\nsubjectAltName = URI:" +
           std::string(kUri) +
           ", DNS:localhost\nsubjectKeyIdentifier = hash\n"
           "[ app_signonly ]\nkeyUsage = critical, digitalSignature\nsubjectAltName = URI:" + kUri + "\n"
           "[ app_serveronly ]\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth\nsubjectAltName = URI:" + kUri + "\n"
           "[ ca_ext ]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
           "subjectKeyIdentifier = hash\n";
  }

  // Holds every made file; w_ keeps its path for building commands and file paths.
  TTempDir dir_;
  fs::path w_;
  // Stays false unless the whole construction chain succeeds.
  bool ok_ = false;
};

// The Pki is built once for the suite and shared read-only, while each test gets its own root_ as
// the trust list's PKI folder, so folder contents never leak from one test into the next.
class TrustListTest : public ::testing::Test {
 protected:
  // A raw static pointer, created once per suite here and deleted in TearDownTestSuite.
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->ok()) << Slurp(*pki_ / "log.txt"); }

  // recheckMs 0 is what the tests that move or add files between calls rely on: the change must
  // show at the very next verify, with no waiting.
  TrustListOptions Options() const {
    TrustListOptions o;
    o.pkiDir = root_.path();
    o.recheckMs = 0;
    return o;
  }
  // Copies a made file into one of the folders, under another name when given.
  void Put(const std::string& folder, const std::string& file, std::string as = "") const {
    // Creates the folder first; overwrite_existing lets a test put the same file twice.
    if (as.empty()) as = file;
    fs::create_directories(fs::path(root_.path()) / folder);
    fs::copy_file(*pki_ / file, fs::path(root_.path()) / folder / as, fs::copy_options::overwrite_existing);
  }
  // The error_code overload makes a missing folder give an empty list instead of throwing; sorting
  // makes the comparisons against expected vectors independent of directory order.
  std::vector<std::string> Files(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(root_.path()) / folder, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static Pki* pki_;
  TTempDir root_;
};
// The out-of-class definition of the static member.
Pki* TrustListTest::pki_ = nullptr;

using Files = std::vector<std::pair<const char*, const char*>>;  // folder, file

// With ZEL_TRUST_CASES_OUT set, the table cases are also written there (the made files
// and one line per case in cases.txt: status, CRL required, presented, folder/file...)
// for the Windows build's trust list to be run on the same table (zel_trust_check.exe).
void ExportCase(const Pki& pki, const Files& files, const std::string& presented, bool requireCrl,
                StatusCode expected) {
  // Without the variable this does nothing, so a normal run only checks the statuses.
  const char* out = std::getenv("ZEL_TRUST_CASES_OUT");
  if (!out) return;
  // skip_existing copies a file shared by several cases only once; errors go into ec and are
  // ignored.
  std::error_code ec;
  for (const auto& [folder, file] : files)
    fs::copy_file(pki / file, fs::path(out) / file, fs::copy_options::skip_existing, ec);
  fs::copy_file(pki / presented, fs::path(out) / presented, fs::copy_options::skip_existing, ec);
  std::ofstream line(fs::path(out) / "cases.txt", std::ios::app);
  char status[16];
  // The code is written as eight zero-padded upper-case hex digits; a code of 0x2A would appear as
  // 0000002A.
  std::snprintf(status, sizeof status, "%08X", unsigned(expected));
  line << status << ' ' << (requireCrl ? 1 : 0) << ' ' << presented;
  for (const auto& [folder, file] : files) line << ' ' << folder << '/' << file;
  line << '\n';
}

// One row of the status table: a label for the trace, the files to place as folder and name pairs,
// the made certificate to present, and the status expected.
struct Case {
  const char* what;
  std::vector<std::pair<const char*, const char*>> files;  // folder, file
  const char* presented;                                    // a made certificate, DER
  StatusCode expected;
};

TEST_F(TrustListTest, StatusOfEachKindOfCertificate) {
  // Two rows fix the order of checks: an expired certificate that nobody trusts reports untrusted
  // rather than time invalid, and a certificate that is trusted itself but has no CA on hand
  // reports an incomplete chain. A CA found only in issuers is not a trust anchor.
  const std::vector<Case> cases = {
      {"trusted self-signed, DER", {{"trust", "good.der"}}, "good", st::Good},
      {"trusted self-signed, PEM", {{"trust", "good.pem"}}, "good", st::Good},
      {"trusted in trust/certs", {{"trust/certs", "good.der"}}, "good", st::Good},
      {"unknown self-signed", {{"trust", "stranger.der"}}, "good", st::BadCertificateUntrusted},
      {"expired", {{"trust", "expired.der"}}, "expired", st::BadCertificateTimeInvalid},
      {"not yet valid", {{"trust", "future.pem"}}, "future", st::BadCertificateTimeInvalid},
      {"untrusted and expired: untrusted first", {}, "expired", st::BadCertificateUntrusted},
      {"issued by a trusted CA", {{"trust", "ca.pem"}}, "issued", st::Good},
      {"trusted itself, CA in issuers", {{"trust", "issued.der"}, {"issuers", "ca.der"}}, "issued", st::Good},
      {"CA in issuers only", {{"issuers", "ca.der"}}, "issued", st::BadCertificateUntrusted},
      {"trusted itself, CA missing", {{"trust", "issued.der"}}, "issued", st::BadCertificateChainIncomplete},
      {"revoked by the CA's CRL", {{"trust", "ca.pem"}, {"trust", "ca.crl"}}, "revoked", st::BadCertificateRevoked},
      {"CRL in issuers/crl", {{"trust", "ca.pem"}, {"issuers/crl", "ca.crl"}}, "revoked", st::BadCertificateRevoked},
      {"not on the CRL", {{"trust", "ca.pem"}, {"trust", "ca.crl"}}, "issued", st::Good},
      {"issuer expired", {{"trust", "oldca.pem"}}, "fromoldca", st::BadCertificateIssuerTimeInvalid},
      {"key usage without encryption", {{"trust", "signonly.der"}}, "signonly", st::BadCertificateUseNotAllowed},
      {"extended key usage server only", {{"trust", "serveronly.der"}}, "serveronly",
       st::BadCertificateUseNotAllowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder per case, so no trusted file, CRL or rejected entry carries over to the next
    // row.
    TTempDir root;
    TrustListOptions o = Options();
    // Replaces the fixture's root_ from Options() with this case's folder.
    o.pkiDir = root.path();
    for (const auto& [folder, file] : c.files) {
      fs::create_directories(fs::path(root.path()) / folder);
      // copy_file without overwrite is enough here, because the folder starts empty.
      fs::copy_file(*pki_ / file, fs::path(root.path()) / folder / file);
    }
    // The list is built after the files are in place.
    TrustList list(o);
    const std::string der = pki_->Der(c.presented);
    EXPECT_EQ(list.VerifyChannelCertificate(Bytes(der)), c.expected);
    // Made files are named without extension, so ".der" is appended for the exported name.
    ExportCase(*pki_, c.files, std::string(c.presented) + ".der", false, c.expected);
  }
}

// Unknown revocation status (a CA without a valid CRL) passes by default and is refused
// with requireCrl, named after where on the chain the CRL is missing. A self-signed
// certificate has no CA whose CRL could be missing.
TEST_F(TrustListTest, RequireCrlRefusesUnknownRevocationStatus) {
  // byDefault is the status with requireCrl off, required the status with it on.
  struct CrlCase {
    const char* what;
    std::vector<std::pair<const char*, const char*>> files;
    const char* presented;
    StatusCode byDefault, required;
  };
  // In the intermediate rows the missing CRL decides the status: with only subca.crl the root's
  // CRL is missing, which is an issuer status; with only ca.crl the CRL for fromsub's own issuer
  // is missing, which is the certificate's own status. A revoked certificate still reports revoked
  // when the CRL rules are strict.
  const std::vector<CrlCase> cases = {
      {"self-signed", {{"trust", "good.der"}}, "good", st::Good, st::Good},
      {"CA without CRL", {{"trust", "ca.pem"}}, "issued", st::Good, st::BadCertificateRevocationUnknown},
      {"CA with its CRL", {{"trust", "ca.pem"}, {"trust", "ca.crl"}}, "issued", st::Good, st::Good},
      {"intermediate without the root's CRL", {{"trust", "ca.pem"}, {"issuers", "subca.der"}, {"trust", "subca.crl"}},
       "fromsub", st::Good, st::BadCertificateIssuerRevocationUnknown},
      {"intermediate without its own CRL", {{"trust", "ca.pem"}, {"issuers", "subca.der"}, {"trust", "ca.crl"}},
       "fromsub", st::Good, st::BadCertificateRevocationUnknown},
      {"both CRLs", {{"trust", "ca.pem"}, {"issuers", "subca.der"}, {"trust", "ca.crl"}, {"trust", "subca.crl"}},
       "fromsub", st::Good, st::Good},
      {"revoked still comes first", {{"trust", "ca.pem"}, {"trust", "ca.crl"}}, "revoked", st::BadCertificateRevoked,
       st::BadCertificateRevoked},
  };
  for (const CrlCase& c : cases) {
    // Each row runs twice, once for each requireCrl setting, each time in a fresh folder.
    for (bool require : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (require ? ", CRL required" : ""));
      TTempDir root;
      TrustListOptions o = Options();
      o.pkiDir = root.path();
      o.requireCrl = require;
      for (const auto& [folder, file] : c.files) {
        fs::create_directories(fs::path(root.path()) / folder);
        fs::copy_file(*pki_ / file, fs::path(root.path()) / folder / file);
      }
      TrustList list(o);
      EXPECT_EQ(list.VerifyChannelCertificate(Bytes(pki_->Der(c.presented))), require ? c.required : c.byDefault);
      ExportCase(*pki_, c.files, std::string(c.presented) + ".der", require, require ? c.required : c.byDefault);
    }
  }
}

// The list is built first with good.der trusted, and the same list serves every input. None of the
// inputs should parse as a valid certificate.
TEST_F(TrustListTest, MalformedCertificatesAreInvalid) {
  Put("trust", "good.der");
  TrustList list(Options());
  const std::string good = pki_->Der("good");
  std::string tampered = good;
  // Ten bytes from the end falls in the signature value, so the certificate still parses but no
  // longer verifies.
  tampered[tampered.size() - 10] ^= 0x01;  // inside the signature
  std::string inBody = good;
  // Byte 200 lies inside the signed body, so the thumbprint changes and the signature fails.
  inBody[200] ^= 0x01;  // inside the signed part: no longer the trusted certificate
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"empty", ""},
      {"garbage", std::string(300, '\x30')},
      {"truncated", good.substr(0, good.size() / 2)},
      {"trailing bytes", good + "xyz"},
      {"signature flipped", tampered},
      {"body flipped", inBody},
      {"PEM text instead of DER", Slurp(*pki_ / "good.pem")},
      {"oversized", good + std::string(70000, '\0')},
  };
  // Numbers the exported inputs malformed1.bin, malformed2.bin and so on; they are written raw,
  // since Pki has no file for them.
  int exported = 0;
  for (const auto& [what, bytes] : inputs) {
    SCOPED_TRACE(what);
    EXPECT_EQ(list.VerifyChannelCertificate(Bytes(bytes)), st::BadCertificateInvalid);
    if (const char* out = std::getenv("ZEL_TRUST_CASES_OUT")) {
      const std::string name = "malformed" + std::to_string(++exported) + ".bin";
      std::ofstream(fs::path(out) / name, std::ios::binary) << bytes;
      ExportCase(*pki_, {{"trust", "good.der"}}, name, false, st::BadCertificateInvalid);
    }
    // The URI check reads the certificate only (the channel check comes first): a
    // tampered one still parses there.
    if (std::string_view(what).find("flipped") == std::string_view::npos)
      EXPECT_EQ(list.VerifyApplicationUri(Bytes(bytes), kUri), st::BadCertificateInvalid);
  }
  // Nothing that fails to parse is written to rejected; only well-formed but untrusted
  // certificates are kept there.
  EXPECT_TRUE(Files("rejected").empty());
  // A chain sent behind the certificate is taken as such.
  const std::string chain = pki_->Der("issued") + pki_->Der("ca");
  Put("issuers", "ca.der");
  Put("trust", "issued.der");
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(chain)), st::Good);
}

TEST_F(TrustListTest, ApplicationUriComesFromTheSubjectAltName) {
  // No trust files are needed, because the URI check reads only the certificate.
  TrustList list(Options());
  const std::string der = pki_->Der("good");
  EXPECT_EQ(list.VerifyApplicationUri(Bytes(der), kUri), st::Good);
  EXPECT_EQ(list.VerifyApplicationUri(Bytes(der), "urn:test:other"), st::BadCertificateUriInvalid);
  // The match is exact: a trailing slash or an empty string fails, as does a different URI.
  EXPECT_EQ(list.VerifyApplicationUri(Bytes(der), "urn:test:client/"), st::BadCertificateUriInvalid);
  EXPECT_EQ(list.VerifyApplicationUri(Bytes(der), ""), st::BadCertificateUriInvalid);
  // A certificate without a URI matches no ApplicationUri.
  EXPECT_EQ(list.VerifyApplicationUri(Bytes(pki_->Der("ca")), kUri), st::BadCertificateUriInvalid);
}

// The rejected file is named after the certificate's thumbprint, and moving it to trust is all it
// takes to trust it.
TEST_F(TrustListTest, UnknownCertificateIsKeptInRejectedUntilMovedToTrust) {
  TrustList list(Options());
  const std::string der = pki_->Der("good");
  const std::string name = uaclib::CertificateThumbprint(Bytes(der)) + ".der";
  // 44 characters: 40 for the thumbprint plus ".der".
  ASSERT_EQ(name.size(), 44u);
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(der)), st::BadCertificateUntrusted);
  // A second rejection of the same certificate leaves a single file, because the name comes from
  // the thumbprint.
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(der)), st::BadCertificateUntrusted);
  ASSERT_EQ(Files("rejected"), std::vector<std::string>{name});
  // The file holds the presented DER byte for byte, ready to be moved to trust unchanged.
  EXPECT_EQ(Slurp(fs::path(root_.path()) / "rejected" / name), der);

  // The administrator's move is seen without a restart, and so is taking it back.
  fs::rename(fs::path(root_.path()) / "rejected" / name, fs::path(root_.path()) / "trust" / name);
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(der)), st::Good);
  EXPECT_EQ(list.TrustedCount(), 1);
  fs::remove(fs::path(root_.path()) / "trust" / name);
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(der)), st::BadCertificateUntrusted);
  // A CA and its CRL dropped in later count as well.
  Put("trust", "ca.pem");
  Put("trust", "ca.crl");
  // A trusted CA plus its CRL, added while the list is in use, make the revoked certificate report
  // revoked; CrlCount then shows the one CRL loaded.
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(pki_->Der("revoked"))), st::BadCertificateRevoked);
  EXPECT_EQ(list.CrlCount(), 1);
}

TEST_F(TrustListTest, RejectedFolderIsCappedKeepingTheNewest) {
  TrustListOptions o = Options();
  // With a cap of 3 and six distinct rejections, three files must remain, and the newest must be
  // one of them.
  o.rejectedCap = 3;
  TrustList list(o);
  std::string last;
  for (int i = 0; i < 6; ++i) {
    last = pki_->Fresh("client" + std::to_string(i));
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(list.VerifyChannelCertificate(Bytes(last)), st::BadCertificateUntrusted);
  }
  std::vector<std::string> kept = Files("rejected");
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_NE(std::find(kept.begin(), kept.end(), uaclib::CertificateThumbprint(Bytes(last)) + ".der"),
            kept.end());
}

// A stranger presenting ever new certificates from one address: its entries replace its
// own (rejectedPerPeer), and all writes are bounded per minute, so the entry of a genuine
// client waiting to be trusted stays however long the churn goes on.
TEST_F(TrustListTest, RejectedChurnKeepsTheLastDistinctClients) {
  // In the first row only perPeer limits the writes: the genuine client plus the stranger's last
  // two certificates give 3 files, the newest stranger included. In the second row only three
  // writes are allowed per minute: the genuine client and the first two strangers fill them, so
  // the newest stranger is never written. The cap of 5 is reached in neither row.
  struct Churn {
    const char* what;
    int perMinute, perPeer;
    size_t kept;             // files in rejected/ after the churn
    bool lastStrangerKept;   // the stranger's newest certificate is among them
  } cases[] = {
      {"replaced per address", 100, 2, 3, true},
      {"bounded per minute", 3, 3, 3, false},
  };
  // Eight distinct certificates, made once and presented in both rows.
  std::vector<std::string> strangers;
  for (int i = 0; i < 8; ++i) {
    strangers.push_back(pki_->Fresh("churn" + std::to_string(i)));
    ASSERT_FALSE(strangers.back().empty());
  }
  const std::string genuine = pki_->Der("good");
  for (const Churn& k : cases) {
    SCOPED_TRACE(k.what);
    TTempDir root;
    TrustListOptions o = Options();
    o.pkiDir = root.path();
    o.rejectedCap = 5;
    o.rejectedPerMinute = k.perMinute;
    o.rejectedPerPeer = k.perPeer;
    TrustList list(o);
    // The second argument is the peer address that rejectedPerPeer counts by; the genuine client
    // is presented first and from a different address.
    EXPECT_EQ(list.VerifyChannelCertificate(Bytes(genuine), "10.0.0.1"), st::BadCertificateUntrusted);
    for (const std::string& s : strangers)
      EXPECT_EQ(list.VerifyChannelCertificate(Bytes(s), "10.0.0.66"), st::BadCertificateUntrusted);
    std::vector<std::string> kept;
    // This iterator throws if the folder is missing; the genuine client's rejection has already
    // created it.
    for (const auto& e : fs::directory_iterator(fs::path(root.path()) / "rejected")) kept.push_back(e.path().filename().string());
    EXPECT_EQ(kept.size(), k.kept);
    auto has = [&](const std::string& der) {
      return std::find(kept.begin(), kept.end(), uaclib::CertificateThumbprint(Bytes(der)) + ".der") != kept.end();
    };
    EXPECT_TRUE(has(genuine));
    EXPECT_EQ(has(strangers.back()), k.lastStrangerKept);
  }
}

// autoTrust writes a certificate that passes every other check into trust under its thumbprint
// name.
TEST_F(TrustListTest, AutoTrustTrustsOnlyOtherwiseGoodCertificates) {
  TrustListOptions o = Options();
  o.autoTrust = true;
  TrustList list(o);
  const std::string good = pki_->Der("good");
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(good)), st::Good);
  EXPECT_EQ(Files("trust"), std::vector<std::string>{uaclib::CertificateThumbprint(Bytes(good)) + ".der"});
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(good)), st::Good);
  // The repeated call finds the certificate already trusted, so there is still one trusted entry.
  EXPECT_EQ(list.TrustedCount(), 1);

  // Failures other than trust are neither auto-trusted nor written to rejected, as the two file
  // checks below confirm.
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(pki_->Der("expired"))), st::BadCertificateTimeInvalid);
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(pki_->Der("signonly"))), st::BadCertificateUseNotAllowed);
  EXPECT_EQ(Files("trust").size(), 1u);
  EXPECT_TRUE(Files("rejected").empty());
}

TEST_F(TrustListTest, AutoTrustIsBoundedPerRun) {
  TrustListOptions o = Options();
  o.autoTrust = true;
  // Two auto-trusts are allowed for this list; the third new certificate is handled as if
  // autoTrust were off.
  o.autoTrustCap = 2;
  TrustList list(o);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(list.VerifyChannelCertificate(Bytes(pki_->Fresh("auto" + std::to_string(i)))), st::Good);
  // Past the cap a new certificate is unknown again: refused and kept for review.
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(pki_->Fresh("auto2"))), st::BadCertificateUntrusted);
  EXPECT_EQ(Files("trust").size(), 2u);
  EXPECT_EQ(Files("rejected").size(), 1u);
}

TEST_F(TrustListTest, UnreadableFilesInTheFoldersAreSkipped) {
  fs::create_directories(fs::path(root_.path()) / "trust");
  // A non-certificate file and a PEM with a bad body and no end line must be skipped without
  // blocking the good one beside them.
  std::ofstream(fs::path(root_.path()) / "trust" / "notes.txt") << "not a certificate";
  std::ofstream(fs::path(root_.path()) / "trust" / "broken.pem") << "-----BEGIN CERTIFICATE-----\nAAAA\n";
  Put("trust", "good.der");
  TrustList list(Options());
  // Only good.der counts as trusted.
  EXPECT_EQ(list.TrustedCount(), 1);
  EXPECT_EQ(list.VerifyChannelCertificate(Bytes(pki_->Der("good"))), st::Good);
}

TEST_F(TrustListTest, DaysLeft) {
  // CertificateDaysLeft reports success through its return value and writes the count into days;
  // an expired certificate gives a negative count, and input that does not parse returns false.
  int days = 0;
  ASSERT_TRUE(uaclib::CertificateDaysLeft(Bytes(pki_->Der("expired")), days));
  EXPECT_LT(days, 0);
  ASSERT_TRUE(uaclib::CertificateDaysLeft(Bytes(pki_->Der("good")), days));
  EXPECT_GT(days, 30);
  EXPECT_FALSE(uaclib::CertificateDaysLeft(Bytes(std::string("junk")), days));
}

}  // namespace
