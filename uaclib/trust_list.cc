// The trust list of client certificates over the PKI folders: which certificates are
// read, the verdicts kept, what is written into trust/ and rejected/ and the limits on
// it, and the ranking of the chain verification's findings in the order OPC UA
// applications validate a certificate: structure and signatures, trust, validity
// period, key usage, revocation. The X.509 work itself is the platform's (pki_backend.h).
#include "uaclib/trust_list.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "uaclib/crypto.h"
#include "uaclib/log.h"
#include "uaclib/pki_backend.h"

namespace uaclib {
namespace {

namespace fs = std::filesystem;

// Folder names are UTF-8 text: as char8_t, whatever the system's code page (Windows).
fs::path U8(const std::string& s) { return fs::path(reinterpret_cast<const char8_t*>(s.c_str())); }
std::string Text(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}


using pki::CertPtr;
using pki::CrlPtr;

// A client certificate and the chain it may carry behind it are bounded: an
// application certificate is a few kilobytes, a chain a handful of them.
constexpr size_t kMaxCertificateBytes = 64 * 1024;
constexpr int kMaxChainCertificates = 8;
// Files in the trust folders are the administrator's, but a stray large file or a
// folder of thousands must not stall the run step.
constexpr uintmax_t kMaxFileBytes = 1024 * 1024;
constexpr int kMaxFilesPerFolder = 1000;
// Verdicts kept on certificates clients sent: bounded in number and age.
constexpr size_t kMaxVerdicts = 1024;
constexpr int64_t kVerdictMs = 60000;
// Addresses whose entries in rejected/ are remembered.
constexpr size_t kMaxRejectingPeers = 1024;

// The leaf certificate and whatever certificates follow it in the bytes a client sent;
// false when any part is no certificate.
bool ParseSentCertificates(std::span<const uint8_t> der, CertPtr& leaf, std::vector<CertPtr>& chain) {
  if (der.empty() || der.size() > kMaxCertificateBytes) return false;
  std::string_view rest(reinterpret_cast<const char*>(der.data()), der.size());
  while (!rest.empty()) {
    if (int(chain.size()) >= kMaxChainCertificates) return false;
    size_t used = 0;
    CertPtr x = pki::ParseFront(rest, used);
    if (!x || used == 0 || used > rest.size()) return false;
    rest.remove_prefix(used);
    if (!leaf)
      leaf = std::move(x);
    else
      chain.push_back(std::move(x));
  }
  return bool(leaf);
}

bool ReadSmallFile(const fs::path& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// Writes through a hidden temporary name, so a reader never sees half a file.
bool WriteFileAtomic(const fs::path& path, const std::string& bytes) {
  fs::path tmp = path.parent_path() / U8("." + Text(path.filename()) + ".tmp");
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

struct FileEntry {
  fs::path path;
  uintmax_t size;
  int64_t mtime;
};

// The regular, visible files of one folder, sorted by name, at most kMaxFilesPerFolder.
std::vector<FileEntry> ListFiles(const fs::path& dir) {
  std::vector<FileEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || int(out.size()) >= kMaxFilesPerFolder) break;
    const fs::path& p = it->path();
    if (Text(p.filename()).starts_with(".")) continue;
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    uintmax_t size = it->file_size(e2);
    if (e2) continue;
    auto t = it->last_write_time(e2);
    if (e2) continue;
    out.push_back({p, size, int64_t(t.time_since_epoch().count())});
  }
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  return out;
}

// The folders read for one role: the folder itself and its "certs" and "crl" parts.
std::vector<fs::path> RoleFolders(const std::string& dir) {
  return {U8(dir), U8(dir) / "certs", U8(dir) / "crl"};
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct TrustList::Store {
  std::vector<CertPtr> trusted, issuers;
  std::vector<CrlPtr> crls;
  std::set<std::string> trustedThumbprints;
  // Verdicts on the exact bytes clients sent (keyed by their SHA-1), for the channels
  // that are judged again while open and for clients that send the same certificate
  // over and over; a reload starts a new store and so forgets them.
  std::unordered_map<std::string, StatusCode> verdicts;
  int64_t verdictsSinceMs = 0;

  bool IsTrusted(const pki::Cert& c, const pki::Cert* extra) const {
    const std::string t = pki::Thumbprint(c);
    return trustedThumbprints.count(t) || (extra && t == pki::Thumbprint(*extra));
  }

  // Whether a trusted certificate can be on `leaf`'s chain at all, found by names and
  // key identifiers only (no signature is checked): the leaf itself, or an issuer
  // reached through the sent chain, issuers/ and trust/.
  bool MayChainToTrusted(pki::Cert* leaf, const std::vector<CertPtr>& sent, pki::Cert* extra) const {
    pki::Cert* at = leaf;
    for (int depth = 0; at && depth <= kMaxChainCertificates + 1; ++depth) {
      if (IsTrusted(*at, extra)) return true;
      if (pki::Issued(*at, *at)) return false;  // a root nobody trusts
      pki::Cert* next = nullptr;
      auto look = [&](pki::Cert* candidate) {
        if (!next && candidate != at && pki::Issued(*candidate, *at)) next = candidate;
      };
      for (const auto& x : trusted) look(x.get());
      for (const auto& x : issuers) look(x.get());
      for (const auto& x : sent) look(x.get());
      at = next;
    }
    return false;
  }

  // The status of `leaf` (with the chain it came with); `extra`, when set, counts as
  // trusted besides the folder. `requireCrl`: a CA without a valid CRL is refused.
  StatusCode Evaluate(pki::Cert* leaf, const std::vector<CertPtr>& sent, pki::Cert* extra, bool requireCrl) const {
    if (pki::SelfSignatureBroken(*leaf)) return status::BadCertificateInvalid;
    // A stranger's chain costs no signature checks: it is untrusted whatever they say.
    if (!MayChainToTrusted(leaf, sent, extra)) return status::BadCertificateUntrusted;
    // The verification's anchors are trust/ and issuers/ together, so that chains build
    // through both; whether the chain is trusted is decided by the thumbprints afterwards.
    std::vector<pki::Cert*> anchors, untrusted;
    std::vector<pki::Crl*> crlList;
    for (const auto& x : trusted) anchors.push_back(x.get());
    for (const auto& x : issuers) anchors.push_back(x.get());
    if (extra) anchors.push_back(extra);
    for (const auto& x : sent) untrusted.push_back(x.get());
    for (const auto& c : crls) crlList.push_back(c.get());
    pki::Findings found;
    std::vector<const pki::Cert*> chain;
    if (!pki::Verify(leaf, anchors, untrusted, crlList, found, chain)) return status::BadOutOfMemory;

    const bool isTrusted = std::any_of(chain.begin(), chain.end(), [&](const pki::Cert* c) { return IsTrusted(*c, extra); });
    if (found.invalid) return status::BadCertificateInvalid;
    // An unknown certificate whose issuer is unknown too is plainly untrusted.
    if (!isTrusted) return status::BadCertificateUntrusted;
    if (found.incomplete) return status::BadCertificateChainIncomplete;
    if (found.timeLeaf) return status::BadCertificateTimeInvalid;
    if (found.timeIssuer) return status::BadCertificateIssuerTimeInvalid;
    if (found.useLeaf || !pki::LeafUsageAllowed(*leaf)) return status::BadCertificateUseNotAllowed;
    if (found.useIssuer) return status::BadCertificateIssuerUseNotAllowed;
    if (found.revokedLeaf) return status::BadCertificateRevoked;
    if (found.revokedIssuer) return status::BadCertificateIssuerRevoked;
    if (requireCrl && found.crlUnknownLeaf) return status::BadCertificateRevocationUnknown;
    if (requireCrl && found.crlUnknownIssuer) return status::BadCertificateIssuerRevocationUnknown;
    return status::Good;
  }
};

TrustList::TrustList(TrustListOptions options)
    : options_(std::move(options)), store_(std::make_unique<Store>()) {
  std::error_code ec;
  for (const std::string& d : {TrustDir(), IssuersDir(), RejectedDir()}) fs::create_directories(U8(d), ec);
  ReloadIfChanged();
}

TrustList::~TrustList() = default;

std::string TrustList::TrustDir() const { return options_.pkiDir + "/trust"; }
std::string TrustList::IssuersDir() const { return options_.pkiDir + "/issuers"; }
std::string TrustList::RejectedDir() const { return options_.pkiDir + "/rejected"; }

void TrustList::ReloadIfChanged() {
  const int64_t now = SteadyMs();
  if (loaded_ && now - lastCheckMs_ < options_.recheckMs) return;
  lastCheckMs_ = now;

  // Names, sizes and modification times of every file: a changed listing means a
  // reload, an unchanged one costs a few directory reads.
  std::vector<FileEntry> trustFiles, issuerFiles;
  for (const auto& d : RoleFolders(TrustDir()))
    for (auto& e : ListFiles(d)) trustFiles.push_back(std::move(e));
  for (const auto& d : RoleFolders(IssuersDir()))
    for (auto& e : ListFiles(d)) issuerFiles.push_back(std::move(e));
  std::string fp;
  for (const auto* list : {&trustFiles, &issuerFiles}) {
    for (const auto& e : *list)
      fp += Text(e.path) + '\n' + std::to_string(e.size) + ' ' + std::to_string(e.mtime) + '\n';
    fp += "--\n";
  }
  if (loaded_ && fp == fingerprint_) return;

  auto next = std::make_unique<Store>();
  auto readAll = [&](const std::vector<FileEntry>& files, std::vector<CertPtr>& certs) {
    for (const auto& e : files) {
      std::string bytes;
      if (e.size > kMaxFileBytes || !ReadSmallFile(e.path, bytes)) continue;
      const size_t before = certs.size() + next->crls.size();
      pki::ParseFile(bytes, certs, next->crls);
      if (certs.size() + next->crls.size() == before)
        Log(kLogSecurity, 3, "trust list: %s holds no certificate or CRL", Text(e.path).c_str());
    }
  };
  readAll(trustFiles, next->trusted);
  readAll(issuerFiles, next->issuers);
  for (const auto& x : next->trusted) next->trustedThumbprints.insert(pki::Thumbprint(*x));
  Log(kLogSecurity, 2, "trust list: %zu trusted, %zu issuer certificates, %zu CRLs",
      next->trusted.size(), next->issuers.size(), next->crls.size());
  store_ = std::move(next);
  fingerprint_ = std::move(fp);
  loaded_ = true;
}

StatusCode TrustList::VerifyChannelCertificate(std::span<const uint8_t> der, std::string_view peer) {
  ReloadIfChanged();
  // A verdict is kept for a while: a certificate that expires meanwhile is noticed
  // within that time.
  const int64_t now = SteadyMs();
  if (store_->verdicts.size() >= kMaxVerdicts || now - store_->verdictsSinceMs > kVerdictMs) {
    store_->verdicts.clear();
    store_->verdictsSinceMs = now;
  }
  const std::string key = Sha1(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  StatusCode rc;
  CertPtr leaf;
  std::vector<CertPtr> sent;
  if (auto it = store_->verdicts.find(key); it != store_->verdicts.end()) {
    rc = it->second;
    if (rc != status::BadCertificateUntrusted) return rc;
    if (!ParseSentCertificates(der, leaf, sent)) return status::BadCertificateInvalid;
  } else {
    if (!ParseSentCertificates(der, leaf, sent)) return status::BadCertificateInvalid;
    rc = store_->Evaluate(leaf.get(), sent, nullptr, options_.requireCrl);
    store_->verdicts.emplace(key, rc);
    if (rc != status::BadCertificateUntrusted) return rc;
  }

  const std::string thumb = pki::Thumbprint(*leaf);
  const std::string name = thumb + ".der";
  if (options_.autoTrust && autoTrusted_ < options_.autoTrustCap) {
    // Trusted on first use only when nothing else is wrong with it.
    rc = store_->Evaluate(leaf.get(), sent, leaf.get(), options_.requireCrl);
    if (rc == status::Good) {
      if (WriteFileAtomic(U8(TrustDir()) / name, pki::Der(*leaf))) {
        Log(kLogSecurity, 2, "trust list: client certificate %s trusted on first use", thumb.c_str());
        ++autoTrusted_;
        loaded_ = false;
      } else {
        Log(kLogSecurity, 4, "trust list: cannot write %s into %s", name.c_str(), TrustDir().c_str());
      }
    }
    return rc;
  }

  // Kept for the administrator; the oldest make room for the newest.
  const fs::path target = U8(RejectedDir()) / name;
  std::error_code ec;
  if (options_.rejectedCap <= 0 || options_.rejectedPerMinute <= 0 || fs::exists(target, ec)) return rc;
  const double burst = options_.rejectedPerMinute;
  if (rejectedTokens_ < 0) rejectedTokens_ = burst;
  rejectedTokens_ = std::min(burst, rejectedTokens_ + double(now - rejectedRefillMs_) * burst / 60000.0);
  rejectedRefillMs_ = now;
  if (rejectedTokens_ < 1) {
    Log(kLogSecurity, 3, "trust list: %s not kept, too many unknown certificates this minute", name.c_str());
    return rc;
  }
  rejectedTokens_ -= 1;
  fs::create_directories(U8(RejectedDir()), ec);
  // The address's own oldest entry makes room first; the map forgets everything when it
  // grows large, which only loosens the replacement for a while.
  if (rejectedByPeer_.size() >= kMaxRejectingPeers) rejectedByPeer_.clear();
  std::vector<std::string>& own = rejectedByPeer_[std::string(peer)];
  while (!own.empty() && int(own.size()) >= std::max(1, options_.rejectedPerPeer)) {
    fs::remove(U8(RejectedDir()) / own.front(), ec);
    own.erase(own.begin());
  }
  own.push_back(name);
  std::vector<FileEntry> kept = ListFiles(U8(RejectedDir()));
  if (int(kept.size()) >= options_.rejectedCap) {
    std::sort(kept.begin(), kept.end(), [](const FileEntry& a, const FileEntry& b) {
      return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
    });
    for (size_t i = 0; i + options_.rejectedCap <= kept.size(); ++i) fs::remove(kept[i].path, ec);
  }
  if (WriteFileAtomic(target, pki::Der(*leaf)))
    Log(kLogSecurity, 3, "trust list: untrusted client certificate kept as %s", Text(target).c_str());
  return rc;
}

StatusCode TrustList::VerifyApplicationUri(std::span<const uint8_t> der, std::string_view applicationUri) {
  CertPtr leaf;
  std::vector<CertPtr> sent;
  if (!ParseSentCertificates(der, leaf, sent)) return status::BadCertificateInvalid;
  const bool match = pki::HasUri(*leaf, applicationUri);
  return match ? status::Good : status::BadCertificateUriInvalid;
}

int TrustList::TrustedCount() {
  ReloadIfChanged();
  return int(store_->trusted.size());
}
int TrustList::IssuerCount() {
  ReloadIfChanged();
  return int(store_->issuers.size());
}
int TrustList::CrlCount() {
  ReloadIfChanged();
  return int(store_->crls.size());
}

uint32_t TrustListCertCheck(void* context, const uint8_t* der, int32_t length, const char* applicationUri,
                            const char* peer) {
  auto* list = static_cast<TrustList*>(context);
  if (!list || !der || length <= 0) return status::BadCertificateInvalid;
  // Called through the C API: nothing may escape, a failed allocation included.
  try {
    const std::span<const uint8_t> bytes(der, size_t(length));
    return applicationUri ? list->VerifyApplicationUri(bytes, applicationUri)
                          : list->VerifyChannelCertificate(bytes, peer ? std::string_view(peer) : std::string_view());
  } catch (...) {
    return status::BadInternalError;
  }
}

std::string CertificateThumbprint(std::span<const uint8_t> der) {
  CertPtr leaf;
  std::vector<CertPtr> sent;
  return ParseSentCertificates(der, leaf, sent) ? pki::Thumbprint(*leaf) : std::string();
}

bool CertificateDaysLeft(std::span<const uint8_t> der, int& days) {
  CertPtr leaf;
  std::vector<CertPtr> sent;
  if (!ParseSentCertificates(der, leaf, sent)) return false;
  return pki::DaysLeft(*leaf, days);
}

}  // namespace uaclib
