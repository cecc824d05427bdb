// DER reading and writing helpers of der.h.
#include "uaclib/der.h"

namespace uaclib::der {

// Reads one header without moving until it succeeds, so any `return false` leaves `rest_` as it
// was. A length byte below 0x80 is the length itself. Otherwise its low seven bits count the
// big-endian length bytes that follow, from 1 to 4. Example: 30 82 01 F4 gives bytes 2, len 0x01F4
// = 500 and head 4.
bool Reader::Next(uint8_t& tag, std::string_view& content, std::string_view* whole) {
  if (rest_.size() < 2) return false;
  const uint8_t t = uint8_t(rest_[0]);
  if ((t & 0x1F) == 0x1F) return false;  // multi-byte tags occur in none of our formats
  size_t len = uint8_t(rest_[1]), head = 2;
  if (len & 0x80) {
    const size_t bytes = len & 0x7F;
    if (bytes == 0 || bytes > 4 || rest_.size() < 2 + bytes) return false;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = len << 8 | uint8_t(rest_[2 + i]);
    head += bytes;
  }
  // Comparing against `rest_.size() - head` cannot wrap, since the checks above ensure head <=
  // size; `len + head` could overflow.
  if (len > rest_.size() - head) return false;
  tag = t;
  content = rest_.substr(head, len);
  if (whole) *whole = rest_.substr(0, head + len);
  rest_.remove_prefix(head + len);
  return true;
}

// At peeks at the first byte only, so a mismatched tag consumes nothing; the tag Next writes is
// already known and is dropped.
bool Reader::Take(uint8_t tag, std::string_view& content, std::string_view* whole) {
  if (!At(tag)) return false;
  uint8_t t = 0;
  return Next(t, content, whole);
}

// A set top bit in the first byte is negative in two's complement. Leading zeros are stripped down
// to one byte, so zero stays a single 00. Example: 00 80 gives 80.
std::string_view UnsignedInteger(std::string_view content) {
  if (content.empty() || (uint8_t(content[0]) & 0x80)) return {};
  while (content.size() > 1 && content[0] == 0) content.remove_prefix(1);
  return content;
}

// The first content byte counts the unused bits of the last byte; only 0 is accepted, and the rest
// is returned as is.
bool WholeBits(std::string_view content, std::string_view& bits) {
  if (content.empty() || content[0] != 0) return false;
  bits = content.substr(1);
  return true;
}

namespace {
// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day ends the year; January and February belong to the year
  // before. Trace for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080,
  // 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Floors the division for negative years, since C++ division truncates toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// The caller must guarantee at + n <= s.size(); Time does, since it accepts only fixed sizes 13
// and 15. Any non-digit, including a sign or space, fails.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

bool Time(uint8_t tag, std::string_view c, int64_t& seconds) {
  int year = 0, mon, day, hour, min, sec;
  size_t at;
  // 13 characters is YYMMDDHHMMSSZ; 15 is YYYYMMDDHHMMSSZ. Any other size or tag fails before a
  // digit is read, so `at` is always set below.
  if (tag == kUtcTime && c.size() == 13) {
    if (!Digits(c, 0, 2, year)) return false;
    year += year < 50 ? 2000 : 1900;  // RFC 5280: 50..99 are 19xx
    at = 2;
  } else if (tag == kGeneralizedTime && c.size() == 15) {
    if (!Digits(c, 0, 4, year)) return false;
    at = 4;
  } else {
    return false;
  }
  if (c.back() != 'Z' || !Digits(c, at, 2, mon) || !Digits(c, at + 2, 2, day) || !Digits(c, at + 4, 2, hour) ||
      !Digits(c, at + 6, 2, min) || !Digits(c, at + 8, 2, sec))
    return false;
  // sec may be 60 for a leap second.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return false;
  // Example: UTCTime 700101000000Z gives year 1970, day count 0 and 0 seconds; 700101000130Z gives
  // 90.
  seconds = DaysFromCivil(year, unsigned(mon), unsigned(day)) * 86400 + hour * 3600 + min * 60 + sec;
  return true;
}

// Lengths below 128 use the one-byte short form. Longer ones use the minimal big-endian long form.
// Example: 300 bytes gives 82 01 2C.
std::string Element(uint8_t tag, std::string_view content) {
  std::string out(1, char(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += char(n);
  } else {
    std::string len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), char(v & 0xFF));
    out += char(0x80 | len.size());
    out += len;
  }
  out += content;
  return out;
}

// An empty magnitude becomes a single zero byte. A set top bit gets a zero byte in front so the
// INTEGER stays positive. Example: 80 gives 00 80.
std::string IntegerContent(std::string_view magnitude) {
  while (magnitude.size() > 1 && magnitude[0] == 0) magnitude.remove_prefix(1);
  std::string out(magnitude.empty() ? std::string_view("\0", 1) : magnitude);
  if (uint8_t(out[0]) & 0x80) out.insert(out.begin(), '\0');
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Whitespace is skipped and each '=' only counted. Any other non-alphabet character, or data after
// padding, ends with ok false and an empty result. Each full byte is taken from the top of the
// accumulated bits. Bits left under 8 at the end are dropped.
std::string Base64Decode(std::string_view text, bool& ok) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  ok = false;
  for (char c : text) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    const int v = B64Value(c);
    if (v < 0 || pad) return {};  // a header line or data after the padding
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // More than two '=' or no decoded byte at all makes the result unusable even though `out` is
  // returned.
  ok = pad <= 2 && !out.empty();
  return out;
}

// Each full 3-byte group becomes 4 characters. A tail of one byte gives two characters and "==". A
// tail of two gives three characters and "=". Example: "M" (0x4D) gives "TQ==".
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Pem(std::string_view label, std::string_view der) {
  const std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // Every line, including a short last one, ends in "\n"; empty `der` yields only the BEGIN and
  // END lines.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

}  // namespace uaclib::der
