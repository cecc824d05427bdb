// Secured channels and sessions on a server's local connections, with the fixed test
// keys: the certificate verifier's two questions and their refusals, the application
// signatures of CreateSession and ActivateSession, chunks that are tampered with,
// replayed or name an unknown token (each ends only its own channel), renewals beyond a
// channel's budget, and a server that offers no None endpoint. Against hostile clients:
// trust withdrawn from open channels, no key work before trust, failed channels
// throttled per address, the first activation bound to its channel, user token policies
// per endpoint, and a server without Sign endpoints.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/uaclib/ua_secure_client.h"
#include "tests/unit/uaclib/ua_test_client.h"
#include "uaclib/server.h"

namespace {

using uaclib::Decoder;
using uaclib::Encoder;
using uaclib::SecurityMode;
using uatest::SecureClient;
namespace enc = uaclib::enc;
namespace status = uaclib::status;

constexpr uint32_t kBadCertificateUntrusted = 0x801A0000u;
constexpr uint32_t kBadCertificateUriInvalid = 0x80170000u;
constexpr std::string_view kClientUri = "urn:fuzz:client";

// Answers the verifier's questions as told and records what it was asked.
class ScriptedVerifier final : public uaclib::CertificateVerifier {
 public:
  uaclib::StatusCode channel = status::Good, uri = status::Good;
  std::string seenCertificate, seenUri;
  uaclib::StatusCode VerifyChannelCertificate(std::span<const uint8_t> der, std::string_view) override {
    seenCertificate.assign(der.begin(), der.end());
    return channel;
  }
  uaclib::StatusCode VerifyApplicationUri(std::span<const uint8_t>, std::string_view applicationUri) override {
    seenUri = applicationUri;
    return uri;
  }
};

struct ServiceAnswer {
  uint32_t typeId = 0;
  uint32_t result = 0xFFFFFFFFu;
  std::string body;  // after the response header
};

ServiceAnswer ParseAnswer(const std::string& plain) {
  ServiceAnswer a;
  Decoder d(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  a.typeId = d.NodeId().num;
  d.Time();
  d.U32();
  a.result = d.U32();
  d.U8();
  d.ArrayLength(0);
  d.ExtensionObject();
  if (d.ok()) a.body.assign(reinterpret_cast<const char*>(d.Pos()), d.Remaining());
  return a;
}

// The payload of a request chunk after its sequence header.
Encoder Request(uint32_t typeId, const uaclib::NodeId& authToken, const Encoder& body) {
  Encoder e;
  e.NumericNodeId(typeId);
  uatest::RequestHeader(e, authToken, 1);
  e.Bytes(body.Data(), body.Size());
  return e;
}

// What CreateSessionResponse tells the client: the token, the server nonce, and the
// server's signature (algorithm and bytes).
struct Created {
  uaclib::NodeId authToken;
  std::string serverNonce, serverCertificate, algorithm, signature;
  int endpoints = 0;
};

Created ParseCreated(const std::string& body) {
  Created c;
  Decoder d(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  d.NodeId();
  c.authToken = uaclib::NodeId(d.NodeId());
  d.F64();
  c.serverNonce = d.ByteString();
  c.serverCertificate = d.ByteString();
  c.endpoints = d.ArrayLength(100);
  for (int i = 0; i < c.endpoints; ++i) {
    d.String();
    d.String();
    d.String();
    d.LocalizedText(nullptr, nullptr);
    d.U32();
    d.String();
    d.String();
    for (int k = d.ArrayLength(10); k > 0; --k) d.String();
    d.ByteString();
    d.U32();
    d.String();
    for (int k = d.ArrayLength(10); k > 0; --k) {
      d.String();
      d.U32();
      d.String();
      d.String();
      d.String();
    }
    d.String();
    d.U8();
  }
  d.ArrayLength(0);
  c.algorithm = d.String();
  c.signature = d.ByteString();
  d.U32();
  EXPECT_TRUE(d.ok());
  return c;
}

class SecureSessions : public ::testing::Test {
 protected:
  // handClock: the server runs on clock_, moved by the test, instead of the system's.
  // user: a server with the user "operator", password "s3cret".
  void Start(bool allowNone = true, bool handClock = false, bool user = false) {
    uaclib::ServerConfig cfg;
    cfg.info.applicationUri = "urn:test:server";
    cfg.certificate = uatest::ServerCertificate();
    cfg.privateKey = uatest::ServerKey();
    cfg.hasUser = user;
    cfg.userName = "operator";
    cfg.password = "s3cret";
    server_ = std::make_unique<uaclib::Server>(0, cfg, &uatest::NoWrite, handClock ? &clock_ : nullptr);
    ASSERT_EQ(server_->SetAllowNone(allowNone), status::Good);
    server_->SetCertificateVerifier(&verifier_);
    // Refused signatures count as failed logins; these tests make more than a few.
    server_->MutableLimits().activationFailBurst = 100;
  }
  void TearDown() override {
    for (auto* c : conns_) server_->CloseLocalConnection(c);
  }
  uaclib::Connection& NewConnection(const std::string& peer = "10.0.0.1") {
    conns_.push_back(server_->OpenLocalConnection(peer));
    return *conns_.back();
  }
  // A session created on `client`'s channel: its token and the nonce to sign.
  Created CreateSession(SecureClient& client) {
    ServiceAnswer a = Call(client, enc::CreateSessionRequest,
                           uatest::SecureCreateSessionBody(std::string(32, 'c'), uatest::ClientCertificate()));
    EXPECT_EQ(a.result, status::Good);
    return a.result == status::Good ? ParseCreated(a.body) : Created{};
  }
  // ActivateSession of `created` over `client`'s channel with the client's signature and
  // an anonymous token, or the token `token` when given.
  // On success `created` gets the next nonce to sign.
  uaclib::StatusCode Activate(SecureClient& client, Created& created, const Encoder* token = nullptr) {
    std::string signature;
    EXPECT_TRUE(client.Policy().SignLocal(uatest::ServerCertificate() + created.serverNonce, signature));
    Encoder body = uatest::SecureActivateSessionBody(client.Policy().Algorithms()->asymSignUri, signature);
    if (token) {
      body = Encoder();
      body.String(client.Policy().Algorithms()->asymSignUri);
      body.ByteString(signature);
      body.EmptyArray();
      body.EmptyArray();
      body.Bytes(token->Data(), token->Size());
      body.NullString();
      body.NullString();
    }
    ServiceAnswer a = Call(client, enc::ActivateSessionRequest, body, created.authToken);
    if (a.result == status::Good) {
      Decoder d(reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size());
      created.serverNonce = d.ByteString();
    }
    return a.result;
  }
  ServiceAnswer Call(SecureClient& client, uint32_t typeId, const Encoder& body,
                     const uaclib::NodeId& authToken = uaclib::NodeId()) {
    std::vector<std::string> answers;
    EXPECT_TRUE(client.Send(0, Request(typeId, authToken, body), &answers));
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? ServiceAnswer{} : ParseAnswer(answers.back());
  }

  ScriptedVerifier verifier_;
  uatest::TestClock clock_;  // outlives the server
  std::unique_ptr<uaclib::Server> server_;
  std::vector<uaclib::Connection*> conns_;
};

TEST_F(SecureSessions, VerifierDecidesOnTheChannelCertificateAndTheApplicationUri) {
  Start();
  {  // An untrusted certificate: the channel ends with the verifier's status.
    verifier_.channel = kBadCertificateUntrusted;
    uaclib::Connection& c = NewConnection();
    SecureClient client(c, uaclib::kBasic256Sha256Uri, SecurityMode::SignAndEncrypt);
    ASSERT_TRUE(client.Ready());
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(client.ErrorStatus(), kBadCertificateUntrusted);
    EXPECT_TRUE(c.Closing());
    EXPECT_EQ(verifier_.seenCertificate, uatest::ClientCertificate());
  }
  verifier_.channel = status::Good;
  uaclib::Connection& c = NewConnection();
  SecureClient client(c, uaclib::kBasic256Sha256Uri, SecurityMode::SignAndEncrypt);
  ASSERT_TRUE(client.Connect());
  const std::string nonce(32, 'n'), cert = uatest::ClientCertificate();
  struct Case {
    const char* what;
    std::string nonce, certificate;
    uaclib::StatusCode uri, expected;
  } cases[] = {
      {"ApplicationUri not in the certificate", nonce, cert, kBadCertificateUriInvalid, kBadCertificateUriInvalid},
      {"nonce too short", std::string(16, 'n'), cert, status::Good, status::BadNonceInvalid},
      {"another certificate than the channel's", nonce, uatest::ServerCertificate(), status::Good,
       status::BadCertificateInvalid},
  };
  for (const Case& k : cases) {
    verifier_.uri = k.uri;
    EXPECT_EQ(Call(client, enc::CreateSessionRequest, uatest::SecureCreateSessionBody(k.nonce, k.certificate)).result, k.expected)
        << k.what;
  }
  EXPECT_EQ(verifier_.seenUri, kClientUri);
  EXPECT_FALSE(c.Closing());  // refused sessions leave the channel open
}

TEST_F(SecureSessions, ApplicationSignaturesProveBothKeys) {
  Start();
  for (std::string_view uri : uaclib::kSecurePolicyUris) {
    SCOPED_TRACE(uri);
    uaclib::Connection& c = NewConnection();
    SecureClient client(c, uri, SecurityMode::Sign);
    ASSERT_TRUE(client.Connect());
    const std::string clientNonce(32, 'c');
    ServiceAnswer a = Call(client, enc::CreateSessionRequest, uatest::SecureCreateSessionBody(clientNonce, uatest::ClientCertificate()));
    ASSERT_EQ(a.result, status::Good);
    Created created = ParseCreated(a.body);
    EXPECT_EQ(created.endpoints, 7);  // None and three policies in two modes
    EXPECT_EQ(created.serverCertificate, uatest::ServerCertificate());
    // The server signed the client's certificate and nonce with its key.
    const uaclib::PolicyAlgorithms& alg = *client.Policy().Algorithms();
    EXPECT_EQ(created.algorithm, alg.asymSignUri);
    uaclib::RsaKey serverKey;
    ASSERT_TRUE(serverKey.LoadFromCertificate(uatest::ServerCertificate()));
    EXPECT_TRUE(serverKey.Verify(alg.asymSign, uatest::ClientCertificate() + clientNonce, created.signature));

    // The client signs the server's certificate and nonce; anything else is refused.
    std::string good, stale;
    ASSERT_TRUE(client.Policy().SignLocal(uatest::ServerCertificate() + created.serverNonce, good));
    ASSERT_TRUE(client.Policy().SignLocal(uatest::ServerCertificate() + std::string(32, 'x'), stale));
    std::string flipped = good;
    flipped[10] ^= 1;
    for (const std::string& bad : {stale, flipped, std::string()}) {
      EXPECT_EQ(Call(client, enc::ActivateSessionRequest, uatest::SecureActivateSessionBody(alg.asymSignUri, bad),
                     created.authToken).result,
                status::BadApplicationSignatureInvalid);
    }
    EXPECT_EQ(Call(client, enc::ActivateSessionRequest, uatest::SecureActivateSessionBody(alg.asymSignUri, good),
                   created.authToken).result,
              status::Good);
    EXPECT_TRUE(c.Activated());
  }
}

TEST_F(SecureSessions, TamperedReplayedOrUnknownTokenChunksEndOnlyTheirChannel) {
  Start();
  uaclib::Connection& keeper = NewConnection();
  SecureClient bystander(keeper, uaclib::kAes128Sha256RsaOaepUri, SecurityMode::SignAndEncrypt);
  ASSERT_TRUE(bystander.Connect());
  const Encoder endpoints = [] {
    Encoder e;
    e.String("opc.tcp://test:4840");
    e.EmptyArray();
    e.EmptyArray();
    return e;
  }();
  struct Case {
    uint8_t control;
    SecurityMode mode;
    uaclib::StatusCode expected;
  } cases[] = {
      {SecureClient::kFlipByte, SecurityMode::Sign, status::BadSecurityChecksFailed},
      {SecureClient::kFlipByte, SecurityMode::SignAndEncrypt, status::BadSecurityChecksFailed},
      {SecureClient::kRepeatSeq, SecurityMode::SignAndEncrypt, status::BadSequenceNumberInvalid},
      {SecureClient::kUnknownToken, SecurityMode::Sign, status::BadSecureChannelTokenUnknown},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.control));
    uaclib::Connection& c = NewConnection();
    SecureClient client(c, uaclib::kAes256Sha256RsaPssUri, k.mode);
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(Call(client, enc::GetEndpointsRequest, endpoints).result, status::Good);
    client.Send(k.control, Request(enc::GetEndpointsRequest, uaclib::NodeId(), endpoints));
    EXPECT_EQ(client.ErrorStatus(), k.expected);
    EXPECT_TRUE(c.Closing());
    EXPECT_EQ(Call(bystander, enc::GetEndpointsRequest, endpoints).result, status::Good);
    EXPECT_FALSE(keeper.Closing());
  }
  // A renewed channel goes on with the new keys.
  std::vector<std::string> answers;
  EXPECT_TRUE(bystander.Send(SecureClient::kRenewFirst, Request(enc::GetEndpointsRequest, uaclib::NodeId(), endpoints),
                             &answers));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(ParseAnswer(answers[0]).result, status::Good);
}

// A client that renews its channel in a loop makes the server do key work each time: the
// channel's budget answers a few renewals at once, then one per half of the token's
// lifetime, and closes the channel of a client beyond it. Clients that renew at three
// quarters of the lifetime never meet the budget.
TEST_F(SecureSessions, RenewalsBeyondTheChannelsBudgetCloseOnlyThatChannel) {
  Start(true, true);
  uaclib::Connection& keeper = NewConnection();
  SecureClient bystander(keeper, uaclib::kBasic256Sha256Uri, SecurityMode::SignAndEncrypt);
  ASSERT_TRUE(bystander.Connect());
  const int64_t lifetimeMs = 600000;  // what SecureClient asks for
  struct Case {
    const char* what;
    int64_t everyMs;  // time between renewals
    int answered;     // renewals answered before the refusal; 12: all of them
  } cases[] = {
      {"in a loop", 0, 3},
      {"every quarter of the lifetime", lifetimeMs / 4, 5},
      {"at three quarters of the lifetime", lifetimeMs * 3 / 4, 12},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    uaclib::Connection& c = NewConnection();
    SecureClient client(c, uaclib::kBasic256Sha256Uri, SecurityMode::SignAndEncrypt);
    ASSERT_TRUE(client.Connect());
    int answered = 0;
    for (; answered < 12; ++answered) {
      clock_.ms += k.everyMs;
      if (!client.Open(1)) break;
    }
    EXPECT_EQ(answered, k.answered);
    EXPECT_EQ(c.Closing(), k.answered < 12);
    EXPECT_EQ(client.ErrorStatus(), k.answered < 12 ? status::BadRequestNotAllowed : 0u);
    // The bystander's channel renews at its own pace, untouched.
    EXPECT_TRUE(bystander.Open(1));
    EXPECT_FALSE(keeper.Closing());
  }
}

// Without the None endpoint a None channel still answers GetEndpoints (clients look up
// the secure endpoints that way) but opens no session.
TEST_F(SecureSessions, WithoutNoneEndpointNoneChannelsServeDiscoveryOnly) {
  Start(false);
  uaclib::Connection& c = NewConnection();
  uatest::Channel ch;
  auto feed = [&](const uatest::Bytes& b) { c.Feed(b.data(), b.size()); };
  feed(uatest::Hello());
  feed(uatest::Open(ch));
  ch.id = 1;
  ch.token = 1;
  Encoder ge;
  ge.String("opc.tcp://test:4840");
  ge.EmptyArray();
  ge.EmptyArray();
  size_t before = c.OutSize();
  feed(uatest::Message(ch, enc::GetEndpointsRequest, ge));
  std::string out(reinterpret_cast<const char*>(c.OutData()) + before, c.OutSize() - before);
  ServiceAnswer a = ParseAnswer(out.substr(24));
  ASSERT_EQ(a.result, status::Good);
  Decoder d(reinterpret_cast<const uint8_t*>(a.body.data()), a.body.size());
  EXPECT_EQ(d.ArrayLength(100), 6);  // three policies, two modes, no None
  before = c.OutSize();
  feed(uatest::Message(ch, enc::CreateSessionRequest, uatest::CreateSessionBody()));
  out.assign(reinterpret_cast<const char*>(c.OutData()) + before, c.OutSize() - before);
  EXPECT_EQ(ParseAnswer(out.substr(24)).result, status::BadSecurityPolicyRejected);
  EXPECT_EQ(server_->SessionCount(), 0u);
}

}  // namespace

namespace {

// Trust is judged again at every renewal and, for channels that stay open, every
// trustRecheckMs: a certificate taken out of the trust list (or revoked) ends its
// channels, while channels still trusted go on.
TEST_F(SecureSessions, WithdrawnTrustEndsOpenChannelsAtRenewalOrRecheck) {
  struct Case {
    const char* what;
    uaclib::StatusCode verdict;  // what the trust list says after the channel opened
    bool renew;                  // the client renews; else the server's recheck comes first
    uint32_t expected;           // the Error the client gets, 0: the channel goes on
  } cases[] = {
      {"withdrawn, then a renewal", kBadCertificateUntrusted, true, kBadCertificateUntrusted},
      {"withdrawn, open channel rechecked", kBadCertificateUntrusted, false, kBadCertificateUntrusted},
      {"revoked, open channel rechecked", status::BadCertificateRevoked, false, status::BadCertificateRevoked},
      {"still trusted, renewal", status::Good, true, 0},
      {"still trusted, rechecked", status::Good, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Start(true, true);
    uaclib::Connection& c = NewConnection();
    SecureClient client(c, uaclib::kAes256Sha256RsaPssUri, SecurityMode::SignAndEncrypt);
    ASSERT_TRUE(client.Connect());
    verifier_.channel = k.verdict;
    if (k.renew) {
      EXPECT_EQ(client.Open(1), k.expected == 0);
    } else {
      clock_.ms += server_->GetLimits().trustRecheckMs;
      server_->RunTimers();
    }
    EXPECT_EQ(client.ErrorStatus(), k.expected);
    EXPECT_EQ(c.Closing(), k.expected != 0);
    verifier_.channel = status::Good;
    for (auto* conn : conns_) server_->CloseLocalConnection(conn);
    conns_.clear();
  }
}

// A self-signed certificate (DER) and its key (DER) with public exponent `exponent`.
struct MadeIdentity {
  std::string certificate, key;
};
MadeIdentity MakeIdentity(unsigned long exponent) {
  MadeIdentity out;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, exponent);
  if (kctx && EVP_PKEY_keygen_init(kctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(kctx, 2048) > 0 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx, e) > 0)
    EVP_PKEY_keygen(kctx, &pkey);
  BN_free(e);
  EVP_PKEY_CTX_free(kctx);
  X509* x = X509_new();
  if (pkey && x) {
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("e"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    if (X509_sign(x, pkey, EVP_sha256()) > 0) {
      unsigned char* p = nullptr;
      int n = i2d_X509(x, &p);
      if (n > 0) out.certificate.assign(reinterpret_cast<char*>(p), size_t(n));
      OPENSSL_free(p);
      p = nullptr;
      n = i2d_PrivateKey(pkey, &p);
      if (n > 0) out.key.assign(reinterpret_cast<char*>(p), size_t(n));
      OPENSSL_free(p);
    }
  }
  X509_free(x);
  EVP_PKEY_free(pkey);
  return out;
}

// What a stranger's OpenSecureChannel may cost: trust is decided before any private-key
// or signature work (garbage behind an untrusted certificate is never decrypted), a key
// with another exponent than 65537 and a request of more blocks than the policy needs
// are refused, and only the client's own channel ends.
TEST_F(SecureSessions, OpenSecureChannelCostsNoKeyWorkBeforeTrust) {
  Start();
  const MadeIdentity e3 = MakeIdentity(3);
  ASSERT_FALSE(e3.certificate.empty());
  uaclib::Connection& keeper = NewConnection("10.0.0.2");
  SecureClient bystander(keeper, uaclib::kBasic256Sha256Uri, SecurityMode::SignAndEncrypt);
  ASSERT_TRUE(bystander.Connect());
  struct Case {
    const char* what;
    std::string_view policy;
    uaclib::StatusCode verdict;
    bool e3;
    size_t auditBytes;  // a longer request: more encrypted blocks
    uint32_t expected;
  } cases[] = {
      {"untrusted: refused undecrypted", uaclib::kBasic256Sha256Uri, kBadCertificateUntrusted, false, 0,
       kBadCertificateUntrusted},
      {"exponent 3", uaclib::kBasic256Sha256Uri, status::Good, true, 0, status::BadSecurityChecksFailed},
      {"five blocks, OAEP-SHA1", uaclib::kBasic256Sha256Uri, status::Good, false, 800, status::BadSecurityChecksFailed},
      {"four blocks, OAEP-SHA256", uaclib::kAes256Sha256RsaPssUri, status::Good, false, 400,
       status::BadSecurityChecksFailed},
      {"an audit entry id that fits", uaclib::kAes256Sha256RsaPssUri, status::Good, false, 60, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    verifier_.channel = k.verdict;
    verifier_.seenCertificate.clear();
    uaclib::Connection& c = NewConnection();
    SecureClient client(c, k.policy, SecurityMode::SignAndEncrypt, k.e3 ? e3.certificate : std::string(),
                        k.e3 ? e3.key : std::string());
    ASSERT_TRUE(client.Ready());
    client.SetAuditEntryId(std::string(k.auditBytes, 'a'));
    if (k.verdict != status::Good) {
      // Bytes that no key opens: only a check before decryption answers with the verdict.
      Encoder hel;
      hel.Bytes("HELF", 4);
      hel.U32(0);
      for (uint32_t v : {0u, 65535u, 65535u, 0u, 0u}) hel.U32(v);
      hel.String("opc.tcp://test:4840");
      hel.PatchU32(4, uint32_t(hel.Size()));
      c.Feed(hel.Data(), hel.Size());
      Encoder opn;
      opn.Bytes("OPNF", 4);
      opn.U32(0);
      opn.U32(0);
      opn.String(k.policy);
      opn.ByteString(uatest::ClientCertificate());
      opn.ByteString(uaclib::Sha1(uatest::ServerCertificate()));
      const std::string junk(256 * 2, 'j');
      opn.Bytes(junk.data(), junk.size());
      opn.PatchU32(4, uint32_t(opn.Size()));
      c.Feed(opn.Data(), opn.Size());
      EXPECT_EQ(verifier_.seenCertificate, uatest::ClientCertificate());
    } else {
      EXPECT_EQ(client.Connect(), k.expected == 0);
    }
    EXPECT_EQ(client.ErrorStatus(), k.expected);
    EXPECT_EQ(c.Closing(), k.expected != 0);
    verifier_.channel = status::Good;
    EXPECT_FALSE(keeper.Closing());
  }
  EXPECT_TRUE(bystander.Open(1));
}

// Failed secured OpenSecureChannels are throttled per remote address like failed logins:
// past the burst a new one is refused before anything is read, one more is allowed per
// refill time, and other addresses and open channels are not touched.
TEST_F(SecureSessions, FailedOpenSecureChannelsAreThrottledPerAddress) {
  Start(true, true);
  const uaclib::Limits& lim = server_->GetLimits();
  uaclib::Connection& keeper = NewConnection("10.0.0.9");
  SecureClient trusted(keeper, uaclib::kBasic256Sha256Uri, SecurityMode::SignAndEncrypt);
  ASSERT_TRUE(trusted.Connect());
  auto attempt = [&](const std::string& peer) {
    verifier_.seenCertificate.clear();
    uaclib::Connection& c = NewConnection(peer);
    SecureClient client(c, uaclib::kBasic256Sha256Uri, SecurityMode::SignAndEncrypt);
    client.Connect();
    return std::make_pair(client.ErrorStatus(), !verifier_.seenCertificate.empty());
  };
  verifier_.channel = kBadCertificateUntrusted;
  for (uint32_t i = 0; i < lim.openFailBurst; ++i)
    EXPECT_EQ(attempt("10.0.0.1"), std::make_pair(kBadCertificateUntrusted, true)) << i;
  struct Step {
    const char* what;
    const char* peer;
    int64_t waitMs;
    std::pair<uint32_t, bool> expected;  // the Error, whether the verifier was asked
  } steps[] = {
      {"burst spent: refused unread", "10.0.0.1", 0, {status::BadRequestNotAllowed, false}},
      {"another address", "10.0.0.3", 0, {kBadCertificateUntrusted, true}},
      {"after one refill time", "10.0.0.1", lim.openFailRefillMs, {kBadCertificateUntrusted, true}},
      {"and spent again", "10.0.0.1", 0, {status::BadRequestNotAllowed, false}},
  };
  for (const Step& k : steps) {
    clock_.ms += k.waitMs;
    EXPECT_EQ(attempt(k.peer), k.expected) << k.what;
  }
  // A trusted client's open channel renews as before.
  verifier_.channel = status::Good;
  EXPECT_TRUE(trusted.Open(1));
}

// The first ActivateSession must come over the channel that created the session (OPC UA
// Part 4, 5.7.3.1): a session token seen by another channel, even of the same client,
// cannot be activated there. Once activated, the session may move.
TEST_F(SecureSessions, FirstActivationOnlyOnTheCreatingChannel) {
  Start();
  uaclib::Connection& a = NewConnection();
  uaclib::Connection& b = NewConnection();
  SecureClient owner(a, uaclib::kBasic256Sha256Uri, SecurityMode::SignAndEncrypt);
  SecureClient other(b, uaclib::kBasic256Sha256Uri, SecurityMode::SignAndEncrypt);
  ASSERT_TRUE(owner.Connect());
  ASSERT_TRUE(other.Connect());
  Created created = CreateSession(owner);
  EXPECT_EQ(Activate(other, created), status::BadSecureChannelIdInvalid);
  EXPECT_FALSE(b.Activated());
  // The refusal used no nonce: the owner activates with the one it was given, and then
  // the activated session may move to the client's other channel.
  EXPECT_EQ(Activate(owner, created), status::Good);
  EXPECT_EQ(Activate(other, created), status::Good);
  EXPECT_TRUE(b.Activated());
}

// User tokens are held to the token policy of the endpoint the channel uses: its policy
// id and the one encryption algorithm of its security policy; anything else is refused
// with BadIdentityTokenInvalid before the password is looked at.
TEST_F(SecureSessions, UserTokensFollowTheEndpointsTokenPolicy) {
  Start(true, false, true);
  constexpr std::string_view kSha1 = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
  constexpr std::string_view kSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";
  constexpr std::string_view kSha256Old = "http://opcfoundation.org/UA/security/rsa-oaep-sha256";
  struct Case {
    const char* what;
    std::string_view policy;
    std::string_view policyId, algorithm;
    uaclib::StatusCode expected;
  } cases[] = {
      {"RsaPss endpoint, OAEP-SHA256", uaclib::kAes256Sha256RsaPssUri, "username", kSha256, status::Good},
      {"RsaPss endpoint, the older name of OAEP-SHA256", uaclib::kAes256Sha256RsaPssUri, "username", kSha256Old,
       status::Good},
      {"RsaPss endpoint, OAEP-SHA1", uaclib::kAes256Sha256RsaPssUri, "username", kSha1,
       status::BadIdentityTokenInvalid},
      {"Basic256Sha256 endpoint, OAEP-SHA1", uaclib::kBasic256Sha256Uri, "username", kSha1, status::Good},
      {"Basic256Sha256 endpoint, OAEP-SHA256", uaclib::kBasic256Sha256Uri, "username", kSha256,
       status::BadIdentityTokenInvalid},
      {"policy id of the None endpoint", uaclib::kBasic256Sha256Uri, "username_basic256sha256", kSha1,
       status::BadIdentityTokenInvalid},
      {"unknown policy id", uaclib::kAes128Sha256RsaOaepUri, "username_rsa", kSha1, status::BadIdentityTokenInvalid},
  };
  uaclib::RsaKey serverKey;
  ASSERT_TRUE(serverKey.LoadFromCertificate(uatest::ServerCertificate()));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    uaclib::Connection& c = NewConnection();
    SecureClient client(c, k.policy, SecurityMode::SignAndEncrypt);
    ASSERT_TRUE(client.Connect());
    Created created = CreateSession(client);
    // Length | password | server nonce, in whole blocks of the named algorithm.
    const uaclib::RsaCrypt alg = k.algorithm == kSha1 ? uaclib::RsaCrypt::OaepSha1 : uaclib::RsaCrypt::OaepSha256;
    std::string plain(4, '\0');
    const uint32_t len = uint32_t(6 + created.serverNonce.size());
    std::memcpy(plain.data(), &len, 4);
    plain += "s3cret" + created.serverNonce;
    plain.resize(serverKey.PlainBlock(alg), '\0');
    std::string secret;
    ASSERT_TRUE(serverKey.Encrypt(alg, plain, secret));
    Encoder token;
    size_t at = token.BeginExtensionObject(enc::UserNameIdentityToken);
    token.String(k.policyId);
    token.String("operator");
    token.ByteString(secret);
    token.String(k.algorithm);
    token.EndExtensionObject(at);
    EXPECT_EQ(Activate(client, created, &token), k.expected);
  }
}

// [OPCUA] AllowSign=0: only SignAndEncrypt endpoints besides None, and a Sign channel is
// refused.
TEST_F(SecureSessions, WithoutSignEndpointsSignChannelsAreRefused) {
  Start();
  ASSERT_EQ(server_->SetAllowSign(false), status::Good);
  uaclib::Connection& c = NewConnection();
  SecureClient sign(c, uaclib::kAes256Sha256RsaPssUri, SecurityMode::Sign);
  EXPECT_FALSE(sign.Connect());
  EXPECT_EQ(sign.ErrorStatus(), status::BadSecurityModeRejected);
  uaclib::Connection& d = NewConnection();
  SecureClient both(d, uaclib::kAes256Sha256RsaPssUri, SecurityMode::SignAndEncrypt);
  ASSERT_TRUE(both.Connect());
  Created created = CreateSession(both);
  EXPECT_EQ(created.endpoints, 4);  // None and three policies, SignAndEncrypt only
}

}  // namespace
