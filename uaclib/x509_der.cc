// The certificate, CRL and key layouts of x509_der.h:
//   Certificate  SEQ { tbs SEQ { [0]{INT version}? INT serial, SEQ sigAlg, Name issuer,
//                SEQ { Time notBefore, Time notAfter }, Name subject, SEQ spki,
//                [1] [2] unique ids?, [3] { SEQ OF SEQ { OID, BOOL critical?, OCTETS } }? },
//                SEQ sigAlg, BIT STRING signature }
//   CRL          SEQ { tbs SEQ { INT version?, SEQ sigAlg, Name issuer, Time thisUpdate,
//                Time nextUpdate?, SEQ OF SEQ { INT serial, Time, extensions? }?,
//                [0] extensions? }, SEQ sigAlg, BIT STRING signature }
#include "uaclib/x509_der.h"

#include "uaclib/der.h"

namespace uaclib::x509 {
namespace {

using der::Reader;

// DER contents of the object identifiers we recognise.
constexpr std::string_view kRsaEncryption("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 9);
constexpr std::string_view kSha1Rsa("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x05", 9);
constexpr std::string_view kSha256Rsa("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B", 9);
constexpr std::string_view kSha384Rsa("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0C", 9);
constexpr std::string_view kSha512Rsa("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0D", 9);
constexpr std::string_view kExtPrefix("\x55\x1D", 2);  // 2.5.29.x
// Last bytes of the three-byte 2.5.29 extension OIDs; ForEachExtension passes that byte as the id,
// so an OID whose third byte is 19 arrives as kBasic.
constexpr uint8_t kSki = 14, kKeyUsage = 15, kSan = 17, kBasic = 19, kCrlNumber = 20, kCrlReason = 21,
                  kNameConstraints = 30, kCrlDp = 31, kPolicies = 32, kAki = 35, kPolicyConstraints = 36,
                  kEku = 37, kInhibitAny = 54;
// Each OID in an extendedKeyUsage list is compared whole against these to set ekuServer, ekuClient
// and ekuAny.
constexpr std::string_view kEkuServer("\x2B\x06\x01\x05\x05\x07\x03\x01", 8);
constexpr std::string_view kEkuClient("\x2B\x06\x01\x05\x05\x07\x03\x02", 8);
constexpr std::string_view kEkuAny("\x55\x1D\x25\x00", 4);

// Only the OID is read from the AlgorithmIdentifier, and any parameters after it are ignored. An
// OID matching none of the constants gives Unknown.
SigAlg ReadSigAlg(std::string_view algSeq) {
  Reader r(algSeq);
  std::string_view oid;
  if (!r.Take(der::kOid, oid)) return SigAlg::Unknown;
  if (oid == kSha256Rsa) return SigAlg::RsaSha256;
  if (oid == kSha1Rsa) return SigAlg::RsaSha1;
  if (oid == kSha384Rsa) return SigAlg::RsaSha384;
  if (oid == kSha512Rsa) return SigAlg::RsaSha512;
  return SigAlg::Unknown;
}

bool ReadTime(Reader& r, int64_t& t) {
  uint8_t tag = 0;
  std::string_view c;
  // Next is not reached unless a UTCTime or GeneralizedTime comes next, so a wrong tag fails here;
  // der::Time turns the content into t.
  return (r.At(der::kUtcTime) || r.At(der::kGeneralizedTime)) && r.Next(tag, c) && der::Time(tag, c, t);
}

// The outer frame shared by certificates and CRLs: tbs, algorithm, signature.
bool ReadSigned(std::string_view whole, std::string_view& tbs, std::string_view& tbsContent, SigAlg& alg,
                std::string_view& signature) {
  // whole must be one SEQUENCE with nothing after it, holding exactly tbs, algorithm and BIT
  // STRING. tbs comes back both as the whole element, which is the signed bytes, and as its
  // content for further parsing.
  Reader outer(whole);
  std::string_view body, algSeq, bits;
  if (!outer.Take(der::kSequence, body) || !outer.Empty()) return false;
  Reader r(body);
  if (!r.Take(der::kSequence, tbsContent, &tbs) || !r.Take(der::kSequence, algSeq) ||
      !r.Take(der::kBitString, bits) || !r.Empty() || !der::WholeBits(bits, signature))
    return false;
  // An unrecognised algorithm still returns true, and the caller decides what Unknown means.
  alg = ReadSigAlg(algSeq);
  return true;
}

// One extension's value into the certificate; false when it is malformed.
bool ReadCertExtension(uint8_t id, std::string_view value, Certificate& c, bool& known) {
  Reader r(value);
  std::string_view v;
  // known stays true for every id the switch handles, even those whose content is not read. A
  // critical one of them therefore does not set unknownCritical.
  known = true;
  switch (id) {
    case kBasic: {
      // This is set before the content is checked, so it is true even when the function then
      // returns false.
      c.hasBasicConstraints = true;
      if (!r.Take(der::kSequence, v) || !r.Empty()) return false;
      Reader b(v);
      std::string_view flag, len;
      // cA and the length are both optional. A missing cA leaves isCa false, and a missing length
      // leaves pathLen at -1.
      if (b.Take(der::kBoolean, flag)) c.isCa = flag.size() == 1 && flag[0] != 0;
      if (b.Take(der::kInteger, len)) {
        len = der::UnsignedInteger(len);
        // At most two magnitude bytes are allowed, so pathLen runs from 0 to 65535. For example,
        // content 01 00 gives 1, then 1 << 8 | 0 = 256.
        if (len.empty() || len.size() > 2) return false;
        c.pathLen = 0;
        for (char ch : len) c.pathLen = c.pathLen << 8 | uint8_t(ch);
      }
      return b.Empty();
    }
    case kKeyUsage: {
      // v[0] is the unused-bit count of the last byte, so it must be 0 to 7. The flags start at
      // v[1].
      if (!r.Take(der::kBitString, v) || !r.Empty() || v.empty() || uint8_t(v[0]) > 7) return false;
      c.hasKeyUsage = true;
      // Only the first flag byte is kept. For example, v = {05, A0} gives 0xA0, which is
      // kDigitalSignature | kKeyEncipherment; a flag string with no bytes gives 0.
      c.keyUsage = uint16_t(v.size() > 1 ? uint8_t(v[1]) : 0);
      return true;
    }
    case kEku: {
      if (!r.Take(der::kSequence, v) || !r.Empty()) return false;
      c.hasExtKeyUsage = true;
      Reader e(v);
      // Every entry must be an OID. Unrecognised purposes are skipped, and several flags may end
      // up set together.
      while (!e.Empty()) {
        std::string_view oid;
        if (!e.Take(der::kOid, oid)) return false;
        c.ekuClient |= oid == kEkuClient;
        c.ekuServer |= oid == kEkuServer;
        c.ekuAny |= oid == kEkuAny;
      }
      return true;
    }
    case kSan: {
      if (!r.Take(der::kSequence, v) || !r.Empty()) return false;
      Reader names(v);
      // Only URI names are kept, as views into der; other GeneralName choices are stepped over.
      while (!names.Empty()) {
        uint8_t tag = 0;
        std::string_view name;
        if (!names.Next(tag, name)) return false;
        if (tag == 0x86) c.uris.push_back(name);  // [6] uniformResourceIdentifier
      }
      return true;
    }
    case kSki:
      return r.Take(der::kOctetString, c.subjectKeyId) && r.Empty();
    case kAki: {
      if (!r.Take(der::kSequence, v) || !r.Empty()) return false;
      Reader a(v);
      // Only the [0] keyIdentifier is read. An AKI without it leaves authorityKeyId empty and
      // still succeeds.
      if (a.At(0x80)) return a.Take(0x80, c.authorityKeyId);
      return true;
    }
    case kNameConstraints:
    case kCrlDp:
    case kPolicies:
    case kPolicyConstraints:
    case kInhibitAny:
      return true;  // understood enough: nothing here restricts a chain of ours
    default:
      // Unlisted 2.5.29 ids report known false, so the caller marks them in unknownCritical when
      // critical.
      known = false;
      return true;
  }
}

// Walks an Extensions SEQUENCE, calling `each(id, critical, value)`; id 0 for an
// extension outside 2.5.29.
template <typename F>
bool ForEachExtension(std::string_view seq, F&& each) {
  Reader r(seq);
  while (!r.Empty()) {
    std::string_view ext, oid, flag, value;
    // Every entry must be SEQUENCE { OID, BOOLEAN?, OCTET STRING } with nothing more. The first
    // failure, whether from structure or from each, stops the walk with false.
    if (!r.Take(der::kSequence, ext)) return false;
    Reader e(ext);
    if (!e.Take(der::kOid, oid)) return false;
    bool critical = false;
    // The extension counts as critical only when the BOOLEAN content is one nonzero byte; with no
    // BOOLEAN it is not critical.
    if (e.Take(der::kBoolean, flag)) critical = flag.size() == 1 && flag[0] != 0;
    if (!e.Take(der::kOctetString, value) || !e.Empty()) return false;
    // Longer OIDs and OIDs under other arcs all arrive as id 0.
    const uint8_t id = oid.size() == 3 && oid.substr(0, 2) == kExtPrefix ? uint8_t(oid[2]) : 0;
    if (!each(id, critical, value)) return false;
  }
  return true;
}

}  // namespace

bool ParseRsaPublicKeyInfo(std::string_view spki, std::string_view& n, std::string_view& e) {
  Reader outer(spki);
  std::string_view body, alg, oid, bits, keySeq, key;
  // spki is the whole SubjectPublicKeyInfo element. The algorithm must be rsaEncryption, with its
  // parameters unread, and the BIT STRING must hold a SEQUENCE of exactly two INTEGERs.
  if (!outer.Take(der::kSequence, body) || !outer.Empty()) return false;
  Reader r(body);
  if (!r.Take(der::kSequence, alg) || !r.Take(der::kBitString, bits) || !r.Empty()) return false;
  Reader a(alg);
  if (!a.Take(der::kOid, oid) || oid != kRsaEncryption) return false;
  if (!der::WholeBits(bits, keySeq)) return false;
  Reader k(keySeq);
  if (!k.Take(der::kSequence, key) || !k.Empty()) return false;
  Reader kk(key);
  if (!kk.Take(der::kInteger, n) || !kk.Take(der::kInteger, e) || !kk.Empty()) return false;
  // Both INTEGERs become unsigned magnitudes, and either one coming out empty fails the parse.
  n = der::UnsignedInteger(n);
  e = der::UnsignedInteger(e);
  return !n.empty() && !e.empty();
}

bool ParseCertificate(std::string_view bytes, Certificate& c) {
  // The copy comes first because every view set below, including those from ReadSigned, points
  // into c.der. On failure c keeps whatever was set up to that point.
  c.der.assign(bytes);
  std::string_view tbsContent;
  if (!ReadSigned(c.der, c.tbs, tbsContent, c.sigAlg, c.signature)) return false;
  Reader r(tbsContent);
  std::string_view v, alg, validity, spki;
  // An explicit [0] version is skipped unread; without it the serial comes first.
  if (r.At(0xA0) && !r.Take(0xA0, v)) return false;  // version; v3 is all we see, others parse alike
  // issuer, subject and spki are kept as whole elements through the third argument. The tbs
  // algorithm is only checked to be a SEQUENCE.
  if (!r.Take(der::kInteger, c.serial) || !r.Take(der::kSequence, alg) ||
      !r.Take(der::kSequence, v, &c.issuer) || !r.Take(der::kSequence, validity) ||
      !r.Take(der::kSequence, v, &c.subject) || !r.Take(der::kSequence, v, &spki))
    return false;
  Reader t(validity);
  if (!ReadTime(t, c.notBefore) || !ReadTime(t, c.notAfter) || !t.Empty()) return false;
  // A key that is not RSA is not an error: the views are emptied and parsing goes on.
  if (!ParseRsaPublicKeyInfo(spki, c.modulus, c.exponent)) c.modulus = c.exponent = {};
  // The issuer and subject unique IDs are skipped when present.
  if (r.At(0x81) && !r.Take(0x81, v)) return false;
  if (r.At(0x82) && !r.Take(0x82, v)) return false;
  if (r.At(0xA3)) {
    std::string_view wrap, exts;
    if (!r.Take(0xA3, wrap)) return false;
    Reader w(wrap);
    if (!w.Take(der::kSequence, exts) || !w.Empty()) return false;
    const bool ok = ForEachExtension(exts, [&](uint8_t id, bool critical, std::string_view value) {
      bool known = false;
      // Extensions outside 2.5.29 are not decoded; they matter only by setting unknownCritical
      // when critical.
      if (!id) {
        c.unknownCritical |= critical;
        return true;
      }
      if (!ReadCertExtension(id, value, c, known)) return false;
      c.unknownCritical |= critical && !known;
      return true;
    });
    if (!ok) return false;
  }
  // Anything left after the extensions makes the certificate malformed.
  return r.Empty();
}

bool ParseCrl(std::string_view bytes, Crl& c) {
  c.der.assign(bytes);
  std::string_view tbsContent;
  if (!ReadSigned(c.der, c.tbs, tbsContent, c.sigAlg, c.signature)) return false;
  Reader r(tbsContent);
  std::string_view v, alg;
  // The optional version INTEGER is skipped unread.
  if (r.At(der::kInteger) && !r.Take(der::kInteger, v)) return false;
  if (!r.Take(der::kSequence, alg) || !r.Take(der::kSequence, v, &c.issuer) || !ReadTime(r, c.thisUpdate))
    return false;
  // nextUpdate is read only when a time comes next; otherwise it stays 0.
  if ((r.At(der::kUtcTime) || r.At(der::kGeneralizedTime)) && !ReadTime(r, c.nextUpdate)) return false;
  // A SEQUENCE here can only be the revoked list, since the CRL extensions come under [0].
  if (r.At(der::kSequence)) {
    std::string_view list;
    if (!r.Take(der::kSequence, list)) return false;
    Reader l(list);
    while (!l.Empty()) {
      std::string_view entry, serial;
      if (!l.Take(der::kSequence, entry)) return false;
      Reader e(entry);
      int64_t when = 0;
      if (!e.Take(der::kInteger, serial) || !ReadTime(e, when)) return false;
      if (e.At(der::kSequence)) {
        std::string_view exts;
        if (!e.Take(der::kSequence, exts)) return false;
        const bool ok = ForEachExtension(exts, [&](uint8_t id, bool critical, std::string_view) {
          // Among entry extensions only reasonCode may be critical; any other critical one sets
          // unknownCritical.
          c.unknownCritical |= critical && id != kCrlReason;
          return true;
        });
        if (!ok) return false;
      }
      if (!e.Empty()) return false;
      // Serials stay raw INTEGER content, the same form as Certificate::serial.
      c.revoked.push_back(serial);
    }
  }
  // Only cRLNumber and authorityKeyIdentifier may be critical here without setting
  // unknownCritical.
  if (r.At(0xA0)) {
    std::string_view wrap, exts;
    if (!r.Take(0xA0, wrap)) return false;
    Reader w(wrap);
    if (!w.Take(der::kSequence, exts) || !w.Empty()) return false;
    const bool ok = ForEachExtension(exts, [&](uint8_t id, bool critical, std::string_view) {
      // Delta CRLs and distribution scopes are not used by the folders we read.
      c.unknownCritical |= critical && id != kCrlNumber && id != kAki;
      return true;
    });
    if (!ok) return false;
  }
  return r.Empty();
}

bool ParseRsaPrivateKey(std::string_view bytes, RsaPrivateParts& k) {
  Reader outer(bytes);
  std::string_view body, version;
  if (!outer.Take(der::kSequence, body) || !outer.Empty()) return false;
  Reader r(body);
  // Both key forms begin with a version INTEGER, read and not checked; what follows it decides the
  // form.
  if (!r.Take(der::kInteger, version)) return false;
  if (r.At(der::kSequence)) {  // PKCS#8: the algorithm, then PKCS#1 inside an OCTET STRING
    std::string_view alg, oid, inner;
    if (!r.Take(der::kSequence, alg) || !r.Take(der::kOctetString, inner)) return false;
    Reader a(alg);
    if (!a.Take(der::kOid, oid) || oid != kRsaEncryption) return false;
    // The inner PKCS#1 key goes through this same function, and its views still lie within bytes.
    // Elements after the OCTET STRING are not looked at.
    return ParseRsaPrivateKey(inner, k);
  }
  std::string_view dp, dq;
  // The order is n, e, d, p, q, dp, dq, qinv. dp and dq must be present but are not kept, and
  // nothing after qinv is checked.
  if (!r.Take(der::kInteger, k.n) || !r.Take(der::kInteger, k.e) || !r.Take(der::kInteger, k.d) ||
      !r.Take(der::kInteger, k.p) || !r.Take(der::kInteger, k.q) || !r.Take(der::kInteger, dp) ||
      !r.Take(der::kInteger, dq) || !r.Take(der::kInteger, k.qinv))
    return false;
  // Each kept part becomes its unsigned magnitude, and an empty one fails, though k may already
  // hold converted parts.
  for (std::string_view* part : {&k.n, &k.e, &k.d, &k.p, &k.q, &k.qinv}) {
    *part = der::UnsignedInteger(*part);
    if (part->empty()) return false;
  }
  return true;
}

}  // namespace uaclib::x509
