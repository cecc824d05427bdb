// A reader of DER (the encoding of certificates, CRLs and keys) one element at a time,
// and the few writing helpers the certificate maker needs. Every length is checked
// against the bytes left: the input may come from the network or a hostile file.
#ifndef UACLIB_DER_H
#define UACLIB_DER_H

#include <cstdint>
#include <string>
#include <string_view>

namespace uaclib::der {

// Universal tags used here; context tags are 0xA0 | n (constructed) and 0x80 | n.
inline constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04,
                         kNull = 0x05, kOid = 0x06, kUtf8String = 0x0C, kUtcTime = 0x17,
                         kGeneralizedTime = 0x18, kSequence = 0x30, kSet = 0x31;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  // The next element: its tag, its content and, when asked, the whole element with its
  // header. False at the end or when the header is malformed or longer than what is
  // left (the reader then stays where it was). Only one-byte tags and definite lengths.
  [[nodiscard]] bool Next(uint8_t& tag, std::string_view& content, std::string_view* whole = nullptr);
  // The next element when it has `tag`; false (and nothing consumed) otherwise.
  [[nodiscard]] bool Take(uint8_t tag, std::string_view& content, std::string_view* whole = nullptr);
  // Whether the next element has `tag`.
  bool At(uint8_t tag) const { return !rest_.empty() && uint8_t(rest_[0]) == tag; }
  bool Empty() const { return rest_.empty(); }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The content of an INTEGER without the leading zero bytes of its sign: the unsigned
// big-endian magnitude. Empty for a negative number.
std::string_view UnsignedInteger(std::string_view content);
// A BIT STRING's bits with no unused bits in the last byte; false otherwise.
[[nodiscard]] bool WholeBits(std::string_view content, std::string_view& bits);
// Seconds since 1970 of a UTCTime or GeneralizedTime in the form YYMMDDHHMMSSZ /
// YYYYMMDDHHMMSSZ (the only forms DER allows).
[[nodiscard]] bool Time(uint8_t tag, std::string_view content, int64_t& seconds);

// One element of `tag` around `content`.
std::string Element(uint8_t tag, std::string_view content);
// An unsigned big-endian magnitude as INTEGER content (a zero byte first when the top
// bit is set).
std::string IntegerContent(std::string_view magnitude);

// The base64 bodies of the PEM blocks labelled `label` in `text`, decoded, in order.
// Blocks that do not decode are left out.
template <typename F>
void ForEachPem(std::string_view text, std::string_view label, F&& each);
std::string Base64Decode(std::string_view text, bool& ok);
std::string Base64Encode(std::string_view bytes);
// A PEM block of `label` around `der`, lines of 64 characters.
std::string Pem(std::string_view label, std::string_view der);

template <typename F>
void ForEachPem(std::string_view text, std::string_view label, F&& each) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  size_t at = 0;
  while ((at = text.find(begin, at)) != std::string_view::npos) {
    const size_t body = at + begin.size();
    const size_t stop = text.find(end, body);
    if (stop == std::string_view::npos) return;
    bool ok = false;
    std::string der = Base64Decode(text.substr(body, stop - body), ok);
    if (ok) each(der);
    at = stop + end.size();
  }
}

}  // namespace uaclib::der
#endif
