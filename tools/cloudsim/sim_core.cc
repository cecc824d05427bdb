// The simulated cloud's protocol and state; layouts in sim_core.h. The one translation
// unit of cloudsim that includes the JSON library: it reads the device file and writes
// every control-API answer, so the HTTP layer stays free of that header's compile time.
#include "tools/cloudsim/sim_core.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace {

// ASCII only: bytes outside A..Z stay as they are.
std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return o;
}

// Lines of a text: CR LF, a lone CR or a lone LF end a line; no empty last line.
std::vector<std::string_view> Lines(std::string_view s) {
  // For example "a\r\nb\rc\n" gives "a", "b", "c", and "a\n\nb" gives "a", "", "b".
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      out.push_back(s.substr(start, i - start));
      // CR LF counts as one line end, not as an empty line between two.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Always gives at least one piece. "" gives {""}, and SplitAt("a&b&", "&") gives "a", "b", "",
// with the trailing separator leaving an empty last piece.
std::vector<std::string_view> SplitAt(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

// Every line of a text answer ends in CR LF.
void PutLine(std::string& out, std::string_view line) {
  out.append(line);
  out.append("\r\n");
}

// An error item is two lines: "ERROR" and then the decimal code.
void PutErrorItem(std::string& out, int code) {
  out.append("ERROR\r\n");
  out.append(std::to_string(code));
  out.append("\r\n");
}

template <class T>
void PutLE(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // x86-64 is little-endian, as the wire format
  out.append(b, sizeof(T));
}

// Names are matched without regard to case, so "Double" gives F64. An unknown or empty name falls
// back on the type letter: 'B' gives Bool, 'I' gives I32, and any other letter gives F32.
TSimWire WireFromText(std::string_view w, char type) {
  std::string s = Lower(w);
  if (s == "bool") return TSimWire::Bool;
  if (s == "i8") return TSimWire::I8;
  if (s == "i16") return TSimWire::I16;
  if (s == "i32") return TSimWire::I32;
  if (s == "i64") return TSimWire::I64;
  if (s == "f32" || s == "float") return TSimWire::F32;
  if (s == "f64" || s == "double") return TSimWire::F64;
  if (s == "none") return TSimWire::None;
  return type == 'B' ? TSimWire::Bool : type == 'I' ? TSimWire::I32 : TSimWire::F32;
}

// Only spaces are trimmed, and one leading '+' is dropped because from_chars does not take it. The
// rest must parse in full and be finite: " +2.5 " gives 2.5, while "1,5" and "inf" fail.
bool ParseDouble(std::string_view s, double& v) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(v);
}

// No whitespace and no sign are allowed, and negative numbers are refused: "3" passes and " 3"
// fails.
bool ParseCount(std::string_view s, int& n) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && n >= 0;
}

// Microseconds on the same steady clock as the milliseconds that callers pass in. Read times and
// the atUs of set use it.
int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Answers keep their members in the order written: consumers look for runs of members.
using TOut = nlohmann::ordered_json;
using TIn = nlohmann::json;

// A value as the answers have always shown it: 15 significant digits, whole numbers
// without a fraction (a double would print "1234.0").
TOut JsonNumber(double v) {
  // %.15g first rounds away binary noise: 0.1 + 0.2 prints as 0.3 and stays a double. 1234.0
  // becomes the integer 1234. 1e20 is whole but not below 1e15, so it stays a double.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  double r = std::strtod(buf, nullptr);
  if (std::isfinite(r) && std::fabs(r) < 1e15 && r == std::trunc(r)) return int64_t(r);
  return r;
}

std::string Dump(const TOut& j) {
  // Invalid UTF-8 from a device file or a client write is replaced rather than thrown at.
  return j.dump(-1, ' ', false, TOut::error_handler_t::replace);
}

// Device-file members: a missing member or one of another kind gives the default, as
// hand-edited files have always been read (numbers for strings, 0/1 for booleans).
const TIn* Member(const TIn& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A number is printed with %.17g, so 12345 gives "12345" and 1.5 gives "1.5". Booleans, arrays and
// null give the default.
std::string GetString(const TIn& o, const char* key, std::string_view def = {}) {
  const TIn* v = Member(o, key);
  if (v && v->is_string()) return v->get<std::string>();
  if (v && v->is_number()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v->get<double>());
    return buf;
  }
  return std::string(def);
}

// true counts as 1 and false as 0; anything else that is not a number gives the default.
double GetNumber(const TIn& o, const char* key, double def = 0) {
  const TIn* v = Member(o, key);
  if (v && v->is_number()) return v->get<double>();
  if (v && v->is_boolean()) return v->get<bool>() ? 1 : 0;
  return def;
}

// A number is true when it is not 0; strings and other kinds give the default.
bool GetBool(const TIn& o, const char* key, bool def = false) {
  const TIn* v = Member(o, key);
  if (v && v->is_boolean()) return v->get<bool>();
  if (v && v->is_number()) return v->get<double>() != 0;
  return def;
}

// Whole numbers that size tables or go into int fields: out of range is an error, not a
// huge allocation or an undefined conversion.
bool GetInt(const TIn& o, const char* key, double def, double lo, double hi, int64_t& out, std::string& error) {
  // The test is written so that a value outside the range fails. A value in range is cut toward
  // zero, so 2.7 gives 2. A failure leaves a message such as "dataServers" must lie in 0..256.
  double v = GetNumber(o, key, def);
  if (!(v >= lo && v <= hi)) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "\"%s\" must lie in %.0f..%.0f", key, lo, hi);
    error = buf;
    return false;
  }
  out = int64_t(v);
  return true;
}

constexpr double kMaxDataServers = 256;  // each one is two listening servers with their threads
constexpr double kIntMax = std::numeric_limits<int32_t>::max();

// The library's message without its "[json.exception.parse_error.101] " prefix.
std::string ParseErrorText(const std::exception& e) {
  std::string m = e.what();
  if (!m.empty() && m[0] == '[') {
    size_t end = m.find("] ");
    if (end != std::string::npos) m.erase(0, end + 2);
  }
  return m;
}

}  // namespace

// Always two bytes: the tag 12 and then the code byte.
void AppendTag12(std::string& out, int8_t code) {
  out.push_back(char(12));
  out.push_back(char(code));
}

// Picks the smallest width that holds v, written as one tag byte and then little-endian bytes. 100
// takes tag 3 and one byte, 200 takes tag 4 and two bytes, 70000 takes tag 5 and four bytes, and
// 5000000000 takes tag 6 and eight bytes.
void AppendIntValue(std::string& out, int64_t v) {
  if (v >= -128 && v <= 127) {
    out.push_back(char(3));
    PutLE<int8_t>(out, int8_t(v));
  } else if (v >= -32768 && v <= 32767) {
    out.push_back(char(4));
    PutLE<int16_t>(out, int16_t(v));
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    out.push_back(char(5));
    PutLE<int32_t>(out, int32_t(v));
  } else {
    out.push_back(char(6));
    PutLE<int64_t>(out, v);
  }
}

// Integer wires first cut toward zero and then clamp to the type's range: I8 turns 300.7 into 127
// and -3.9 into -3. I64 clamps at ±9.2e18, which an int64 holds. Bool is a single byte without a
// tag, and F32 narrows the double to a float.
void AppendWireValue(std::string& out, TSimWire wire, double v) {
  auto clampInt = [](double x, double lo, double hi) {
    if (!(x >= lo)) return lo;  // NaN goes low
    return x > hi ? hi : x;
  };
  switch (wire) {
    case TSimWire::Bool: out.push_back(char(v != 0 ? 1 : 0)); break;
    case TSimWire::I8: out.push_back(char(3)); PutLE<int8_t>(out, int8_t(clampInt(std::trunc(v), -128, 127))); break;
    case TSimWire::I16:
      out.push_back(char(4));
      PutLE<int16_t>(out, int16_t(clampInt(std::trunc(v), -32768, 32767)));
      break;
    case TSimWire::I32:
      out.push_back(char(5));
      PutLE<int32_t>(out, int32_t(clampInt(std::trunc(v), -2147483648.0, 2147483647.0)));
      break;
    case TSimWire::I64:
      out.push_back(char(6));
      PutLE<int64_t>(out, int64_t(clampInt(std::trunc(v), -9.2e18, 9.2e18)));
      break;
    case TSimWire::F32: out.push_back(char(7)); PutLE<float>(out, float(v)); break;
    case TSimWire::F64: out.push_back(char(8)); PutLE<double>(out, v); break;
    // None ignores the value and writes the same two bytes that AppendTag12(out, 0) gives.
    case TSimWire::None: AppendTag12(out, 0); break;
  }
}

// Level 1 is the fastest setting, and 16 + MAX_WBITS asks zlib for a gzip wrapper instead of a
// zlib one. The output buffer is sized by deflateBound, so a single deflate call with Z_FINISH
// completes the stream. Any other result gives an empty string.
std::string GzipCompress(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  out.resize(deflateBound(&zs, uLong(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

// ---- loading ----

bool TCloudSim::Load(std::string_view json, std::string& error) {
  // Parsing and the checks on the top level happen before the state is touched, so those errors
  // leave the old devices in place. After the lists are cleared below, an error returns with the
  // devices read so far, and main then exits.
  TIn root;
  try {
    root = TIn::parse(json);
  } catch (const TIn::exception& e) {
    error = ParseErrorText(e);
    return false;
  }
  if (!root.is_object()) {
    error = "the device file must hold one object";
    return false;
  }
  const TIn* devs = Member(root, "devices");
  if (!devs || !devs->is_array()) {
    error = "\"devices\" must be an array";
    return false;
  }
  std::lock_guard lock(mutex_);
  devices_.clear();
  byNumber_.clear();
  // The defaults are one data server and sessions that expire after 600000 ms, which is ten
  // minutes idle.
  int64_t servers = 1, timeoutMs = 600000;
  if (!GetInt(root, "dataServers", 1, 0, kMaxDataServers, servers, error) ||
      !GetInt(root, "sessionTimeoutMs", 600000, -1e18, 1e18, timeoutMs, error))
    return false;
  sessionTimeoutMs_ = timeoutMs;
  for (const TIn& dj : *devs) {
    if (!dj.is_object()) {
      error = "a device must be an object";
      return false;
    }
    TSimDevice d;
    d.number = GetString(dj, "number");
    d.password = GetString(dj, "password");
    d.name = GetString(dj, "name", d.number);
    d.xinfo = GetString(dj, "xinfo", "ZEL200,SIM");
    d.online = GetBool(dj, "online", true);
    // A device needs a number. It is checked after its other members are read, and an empty number
    // ends the whole load.
    if (d.number.empty()) {
      error = "a device without \"number\"";
      return false;
    }
    int64_t refreshMs = 0, dataServer = 0, loginError = 0;
    // refreshMs defaults to 1000. dataServer is capped at 255 so that it indexes into at most
    // kMaxDataServers servers.
    if (!GetInt(dj, "refreshMs", 1000, -kIntMax, kIntMax, refreshMs, error) ||
        !GetInt(dj, "dataServer", 0, -kIntMax, kMaxDataServers - 1, dataServer, error) ||
        !GetInt(dj, "loginError", 0, -kIntMax, kIntMax, loginError, error)) {
      error += " in device " + d.number;
      return false;
    }
    d.refreshMs = int(refreshMs);
    d.dataServer = int(dataServer);
    d.loginError = int(loginError);
    // A negative dataServer is taken as 0.
    if (d.dataServer < 0) d.dataServer = 0;
    // The server count grows to cover the highest dataServer named. For example, "dataServers": 1
    // with a device on server 3 gives 4.
    if (d.dataServer + 1 > servers) servers = d.dataServer + 1;
    if (const TIn* vars = Member(dj, "vars"); vars && vars->is_array()) {
      for (const TIn& vj : *vars) {
        TSimVar v;
        v.name = GetString(vj, "name");
        std::string t = GetString(vj, "type", "F"), a = GetString(vj, "access", "W");
        // Only the first character is kept, and its case is kept too: "Float" gives 'F', while
        // "float" gives 'f', which later code treats like any letter that is neither 'B' nor 'I'.
        v.type = t.empty() ? 'F' : t[0];
        v.access = a.empty() ? 'W' : a[0];
        v.group = GetString(vj, "group");
        v.wire = WireFromText(GetString(vj, "wire"), v.type);
        // "counter" and "sine" are matched exactly, and "random", "randomwalk" and "walk" all
        // select the random walk. Any other source, an empty one included, means a constant.
        std::string src = Lower(GetString(vj, "source", "constant"));
        v.source = src == "counter" ? TSimSource::Counter
                   : src == "sine"  ? TSimSource::Sine
                   : (src == "random" || src == "randomwalk" || src == "walk") ? TSimSource::RandomWalk
                                                                               : TSimSource::Constant;
        v.value = GetNumber(vj, "value", 0);
        v.step = GetNumber(vj, "step", 1);
        v.amplitude = GetNumber(vj, "amplitude", 1);
        v.periodMs = GetNumber(vj, "periodMs", 1000);
        // A period below 1 ms, or NaN, becomes 1, so CurrentValue never divides by zero.
        if (!(v.periodMs >= 1)) v.periodMs = 1;
        // Without min or max the bounds lie at ±1e300, which leaves values unclamped in practice.
        v.min = GetNumber(vj, "min", -1e300);
        v.max = GetNumber(vj, "max", 1e300);
        // The random walk starts from the configured value.
        v.walk = v.value;
        if (v.name.empty()) {
          error = "a variable without \"name\" in device " + d.number;
          return false;
        }
        d.vars.push_back(std::move(v));
      }
    }
    UpdateFingerprint(d);
    byNumber_.emplace(d.number, devices_.size());  // a repeated number: the first device keeps it
    devices_.push_back(std::move(d));
  }
  if (servers < 1) servers = 1;
  // Placeholder addresses stay until main calls SetDataAddress with the bound ports.
  dataAddr_.assign(size_t(servers), {"127.0.0.1:80", "127.0.0.1:443"});
  counters_.perServer.assign(size_t(servers), 0);
  std::random_device rd;
  // Seeded from random_device, so session ids differ from run to run.
  rng_.seed((uint64_t(rd()) << 32) ^ rd());
  return true;
}

// n is raised to at least 1 and to cover every device's dataServer. resize keeps the existing
// addresses and counts, and new servers get placeholders.
void TCloudSim::SetDataServerCount(int n) {
  std::lock_guard lock(mutex_);
  if (n < 1) n = 1;
  for (const TSimDevice& d : devices_)
    if (d.dataServer + 1 > n) n = d.dataServer + 1;
  dataAddr_.resize(size_t(n), {"127.0.0.1:80", "127.0.0.1:443"});
  counters_.perServer.resize(size_t(n), 0);
}

int TCloudSim::DataServerCount() const {
  std::lock_guard lock(mutex_);
  return int(dataAddr_.size());
}

void TCloudSim::SetSessionTimeoutMs(int64_t ms) {
  std::lock_guard lock(mutex_);
  sessionTimeoutMs_ = ms;
}

// A server number outside the list is ignored.
void TCloudSim::SetDataAddress(int server, std::string addrHttp, std::string addrHttps) {
  std::lock_guard lock(mutex_);
  if (server >= 0 && size_t(server) < dataAddr_.size()) dataAddr_[size_t(server)] = {addrHttp, addrHttps};
}

// The fingerprint is the MD5 of the list version and each variable's name, type, access and group,
// written as 32 upper-case hex digits. Values and sources do not enter it, while ChangeVarList's
// increment of listVersion always changes it.
void TCloudSim::UpdateFingerprint(TSimDevice& d) {
  std::string text = std::to_string(d.listVersion) + "\n";
  for (const TSimVar& v : d.vars) text += v.name + "," + v.type + "," + v.access + "," + v.group + "\n";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  d.fingerprint.clear();
  for (unsigned i = 0; i < len; ++i) {
    d.fingerprint.push_back(kHex[md[i] >> 4]);
    d.fingerprint.push_back(kHex[md[i] & 15]);
  }
}

// The caller holds mutex_. The pointer points into devices_ and stays valid until devices_ is
// rebuilt by Load.
TSimDevice* TCloudSim::FindDevice(std::string_view number) {
  auto it = byNumber_.find(number);
  return it == byNumber_.end() ? nullptr : &devices_[it->second];
}

const TSimDevice* TCloudSim::FindDevice(std::string_view number) const {
  auto it = byNumber_.find(number);
  return it == byNumber_.end() ? nullptr : &devices_[it->second];
}

// 32 hex digits from two 64-bit draws, each read four bits at a time starting with the lowest.
std::string TCloudSim::NewSid() {
  static const char kHex[] = "0123456789ABCDEF";
  std::string sid;
  for (int k = 0; k < 2; ++k) {
    uint64_t r = rng_();
    for (int i = 0; i < 16; ++i, r >>= 4) sid.push_back(kHex[r & 15]);
  }
  return sid;
}

// An expired session is erased on lookup. A session whose device is gone gives null but is kept. A
// successful lookup restarts the idle time.
TSimDevice* TCloudSim::SessionDevice(std::string_view sid, int64_t nowMs) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return nullptr;
  // With a timeout of 600000, a session last used at 1000 ms has expired at 601001 ms. A negative
  // timeout makes every session fail its first lookup.
  if (nowMs - it->second.lastUseMs > sessionTimeoutMs_) {
    sessions_.erase(it);
    return nullptr;
  }
  TSimDevice* d = FindDevice(it->second.device);
  if (d) it->second.lastUseMs = nowMs;
  return d;
}

// startMs_ is set by the first value ever asked for, so Counter and Sine time counts from then on.
// A written value wins over the source. The result is clamped to min..max, turned into 0 or 1 for
// 'B' and rounded for 'I'. For a counter with value 10, step 2 and a 1000 ms period, t = 3500
// gives 16.
double TCloudSim::CurrentValue(TSimVar& v, int64_t nowMs) {
  if (startMs_ < 0) startMs_ = nowMs;
  double t = double(nowMs - startMs_);
  double x = v.value;
  if (v.written) {
    x = v.writtenValue;
  } else {
    switch (v.source) {
      case TSimSource::Constant: break;
      case TSimSource::Counter: x = v.value + v.step * std::floor(t / v.periodMs); break;
      case TSimSource::Sine: x = v.value + v.amplitude * std::sin(2 * M_PI * t / v.periodMs); break;
      case TSimSource::RandomWalk: {
        // walkAtMs of 0 means the walk has not started, and its first call takes no step.
        if (v.walkAtMs == 0) v.walkAtMs = nowMs;
        int64_t steps = int64_t(double(nowMs - v.walkAtMs) / v.periodMs);
        if (steps > 0) {
          // walkAtMs advances by whole periods only, so the remainder counts toward the next step:
          // 2500 ms at a 1000 ms period takes 2 steps and leaves 500 ms pending.
          v.walkAtMs += int64_t(double(steps) * v.periodMs);
          // After a long idle time only 1000 steps are drawn, while walkAtMs still moves past all
          // of them.
          if (steps > 1000) steps = 1000;
          std::uniform_real_distribution<double> u(-v.step, v.step);
          // Each step is uniform in [-step, step) and is clamped after every draw.
          for (int64_t i = 0; i < steps; ++i) v.walk = std::fmin(v.max, std::fmax(v.min, v.walk + u(rng_)));
        }
        x = v.walk;
        break;
      }
    }
  }
  x = std::fmin(v.max, std::fmax(v.min, x));
  if (v.type == 'B') x = x != 0 ? 1 : 0;
  if (v.type == 'I') x = std::round(x);
  return x;
}

// ---- login ----

std::string TCloudSim::HandleLogin(std::string_view body, int64_t nowMs) {
  // The body holds items split by kSimSep, and each item holds key=value lines. Keys are
  // lower-cased and the first occurrence of a key wins. The answer is "OK" and the separator, then
  // one result and one separator per item in the same order.
  std::lock_guard lock(mutex_);
  ++counters_.logins;
  std::string out = "OK";
  out += kSimSep;
  std::vector<std::string_view> items = SplitAt(body, kSimSep);
  if (!items.empty() && items.back().empty()) items.pop_back();  // the separator after the last body
  for (std::string_view item : items) {
    ++counters_.loginItems;
    std::map<std::string, std::string> keys;
    for (std::string_view line : Lines(item)) {
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      keys.emplace(Lower(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    // A missing "zel" key looks up an empty number, which Load never admits, so it gives code 1.
    TSimDevice* d = FindDevice(keys["zel"]);
    int code = 0;
    // The checks run in order: code 1 for an unknown device, 2 for an empty password, 3 for a
    // wrong one, and last the device's injected login error.
    if (!d) code = 1;
    else if (keys["pass"].empty()) code = 2;
    else if (keys["pass"] != d->password) code = 3;
    else if (d->loginError) code = d->loginError;
    if (code) {
      out += "ERROR\r\n" + std::to_string(code);
    } else {
      std::string sid = NewSid();
      // Every successful login adds a new session, and earlier sessions of the same device stay
      // valid.
      sessions_[sid] = TSession{d->number, nowMs};
      // The modulo keeps the index in range, since the list always holds at least one server.
      // ADDRS carries the HTTPS address and ADDR the HTTP one.
      const auto& addr = dataAddr_[size_t(d->dataServer) % dataAddr_.size()];
      out += "OK\r\nXINFO=" + d->xinfo + "\r\nSID=" + sid + "\r\nADDRS=" + addr.second + "\r\nADDR=" + addr.first;
    }
    out += kSimSep;
  }
  return out;
}

// ---- batches ----

void TCloudSim::AppendInfo(std::string& out, const TSimDevice& d) {
  // A fixed layout of lines: OK, the name, ZEL, XINFO, ONLINE, VARS, seven "-" lines, the
  // fingerprint and refreshMs.
  PutLine(out, "OK");
  PutLine(out, d.name);
  PutLine(out, "ZEL=" + d.number);
  PutLine(out, "XINFO=" + d.xinfo);
  PutLine(out, d.online ? "ONLINE=1" : "ONLINE=0");
  PutLine(out, "VARS=" + std::to_string(d.vars.size()));
  for (int i = 6; i <= 12; ++i) PutLine(out, "-");
  PutLine(out, d.fingerprint);
  PutLine(out, std::to_string(d.refreshMs));
}

// After OK and the count, each variable is one line of name, type, access and group, separated by
// commas.
void TCloudSim::AppendVarList(std::string& out, const TSimDevice& d) {
  PutLine(out, "OK");
  PutLine(out, std::to_string(d.vars.size()));
  for (const TSimVar& v : d.vars) {
    out += v.name;
    out += ',';
    out += v.type;
    out += ',';
    out += v.access;
    out += ',';
    out += v.group;
    out += "\r\n";
  }
}

// An error becomes a single tag 12 item carrying the code. Otherwise the answer is tag 12 with 0,
// the count as an integer value, and one value per variable. An offline device, when that is not
// reported as an error, sends tag 12 with 0 for every variable, and no value is computed for it.
void TCloudSim::AppendRead(std::string& out, TSimDevice* d, int code, int64_t nowMs) {
  if (code) {
    AppendTag12(out, int8_t(code));
    return;
  }
  AppendTag12(out, 0);
  AppendIntValue(out, int64_t(d->vars.size()));
  for (TSimVar& v : d->vars) {
    if (!d->online)
      AppendTag12(out, 0);
    else
      AppendWireValue(out, v.wire, CurrentValue(v, nowMs));
  }
}

void TCloudSim::AppendWrite(std::string& out, TSimDevice& d, int server, std::string_view payload, int64_t nowMs) {
  std::vector<std::string_view> lines = Lines(payload);
  int m = 0;
  if (lines.empty() || !ParseCount(lines[0], m) || lines.size() < 1 + 2 * size_t(m)) {
    PutErrorItem(out, 16);
    return;
  }
  PutLine(out, "OK");
  PutLine(out, std::to_string(m));
  for (int i = 0; i < m; ++i) {
    std::string_view name = lines[1 + 2 * size_t(i)], text = lines[2 + 2 * size_t(i)];
    TSimWrite w{d.number, std::string(name), std::string(text), 0, server};
    TSimVar* var = nullptr;
    // With a repeated name, the last variable of that name is written.
    for (TSimVar& v : d.vars)
      if (v.name == name) var = &v;
    double x = 0;
    // Each write gets its code: 16 for an unknown variable, 12 for a read-only one, 13 for a value
    // that does not parse, and 0 when it is taken.
    if (!var) w.result = 16;
    else if (var->access == 'R') w.result = 12;
    else if (!ParseDouble(text, x)) w.result = 13;
    // CurrentValue runs first so that the start time and the walk are brought up to now before the
    // override is set.
    if (w.result == 0) {
      (void)CurrentValue(*var, nowMs);
      var->written = true;
      var->writtenValue = x;
      var->walk = x;
    }
    PutLine(out, std::to_string(w.result));
    // Every write is recorded, failed ones included, with its code and server, for
    // /control/writes.
    writes_.push_back(std::move(w));
  }
}

std::string TCloudSim::HandleBatch(int server, std::string_view body, int64_t nowMs) {
  // The answer starts with "OK\r\n", and an empty body gets nothing more. Each request line split
  // by kSimSep adds kSimMark and its own answer. A line is a head such as "OP=RA&SID=..." and
  // then, after CR LF, an optional payload.
  std::lock_guard lock(mutex_);
  ++counters_.batches;
  if (server >= 0 && size_t(server) < counters_.perServer.size()) ++counters_.perServer[size_t(server)];
  std::string out = "OK\r\n";
  if (body.empty()) return out;
  out.reserve(64 + body.size() * 2);
  for (std::string_view line : SplitAt(body, kSimSep)) {
    ++counters_.lines;
    out += kSimMark;
    size_t nl = line.find("\r\n");
    std::string_view head = line.substr(0, nl);
    std::string_view payload = nl == std::string_view::npos ? std::string_view() : line.substr(nl + 2);
    std::string_view op, sid;
    for (std::string_view kv : SplitAt(head, "&")) {
      // Keys are matched exactly and with case; a later key of the same name wins.
      if (kv.substr(0, 3) == "OP=") op = kv.substr(3);
      else if (kv.substr(0, 4) == "SID=") sid = kv.substr(4);
    }
    TSimDevice* d = SessionDevice(sid, nowMs);
    // Code 8 means no live session; code 14 means the device is offline and reported as an error.
    int code = d ? 0 : 8;
    if (d && !d->online && d->offlineAsError) code = 14;
    // Only successful reads count toward readCount, and only they add a time to the window of the
    // last kSimReadTimes.
    if (op == "RA") {
      ++counters_.opRA;
      if (!code) {
        ++d->readCount;
        d->readTimesUs.push_back(SteadyUs());
        if (d->readTimesUs.size() > kSimReadTimes) d->readTimesUs.pop_front();
      }
      AppendRead(out, d, code, nowMs);
    } else if (op == "I" || op == "E" || op == "W") {
      (op == "I" ? counters_.opI : op == "E" ? counters_.opE : counters_.opW)++;
      // An error code wins over the operation; otherwise I, E and W each write their own answer.
      if (code)
        PutErrorItem(out, code);
      else if (op == "I")
        AppendInfo(out, *d);
      else if (op == "E")
        AppendVarList(out, *d);
      else
        AppendWrite(out, *d, server, payload, nowMs);
    } else {
      // An unknown or missing operation answers 16. The session lookup above has still run and
      // restarted the session's idle time.
      ++counters_.opOther;
      PutErrorItem(out, 16);
    }
  }
  return out;
}

// ---- faults ----

void TCloudSim::AddFault(const TSimFault& f) {
  // A fault with a count of 0 or less is never queued. Faults queue in the order they are added.
  std::lock_guard lock(mutex_);
  if (f.count > 0) faults_.push_back(f);
}

void TCloudSim::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// The faults are searched in the order they were added. A fault for Any matches both paths. A
// fault bound to an operation matches only when "OP=<op>&" starts the body or follows a separator.
bool TCloudSim::TakeFault(TFaultPath path, TSimFault& out, std::string_view body) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->path != TFaultPath::Any && it->path != path) continue;
    // Request lines start with "OP=<op>&", the first at the body's start.
    if (!it->op.empty() && body.substr(0, it->op.size() + 4) != "OP=" + it->op + "&" &&
        body.find(std::string(kSimSep) + "OP=" + it->op + "&") == std::string_view::npos)
      continue;
    // A matching fault with skips left uses one up and ends the search, so that request passes
    // without a fault even if a later fault would match. With skip 2 and count 1, the third
    // matching request gets the fault.
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    out = *it;
    // The fault is copied out before the count drops. It is erased when used up, and the loop
    // returns straight away, so the erased iterator is not used again.
    if (--it->count <= 0) faults_.erase(it);
    ++counters_.faults;
    return true;
  }
  return false;
}

// ---- control ----

bool TCloudSim::SetOnline(std::string_view device, bool online, bool asError) {
  std::lock_guard lock(mutex_);
  ++counters_.control;
  TSimDevice* d = FindDevice(device);
  if (!d) return false;
  d->online = online;
  d->offlineAsError = asError;
  return true;
}

bool TCloudSim::SetLoginError(std::string_view device, int code) {
  std::lock_guard lock(mutex_);
  ++counters_.control;
  TSimDevice* d = FindDevice(device);
  if (!d) return false;
  d->loginError = code;
  return true;
}

// The new variable is named after the new list version: the first call adds "Added1". It is a
// writable float on a random walk from 0, and the new fingerprint shows clients that the list has
// changed.
bool TCloudSim::ChangeVarList(std::string_view device) {
  std::lock_guard lock(mutex_);
  ++counters_.control;
  TSimDevice* d = FindDevice(device);
  if (!d) return false;
  ++d->listVersion;
  TSimVar v;
  v.name = "Added" + std::to_string(d->listVersion);
  v.type = 'F';
  v.access = 'W';
  v.group = "Added";
  v.source = TSimSource::RandomWalk;
  v.value = v.walk = 0;
  d->vars.push_back(std::move(v));
  UpdateFingerprint(*d);
  return true;
}

// all wins. Otherwise a session is removed when its id equals a non-empty sid or its device equals
// a non-empty device. The count of removed sessions is returned.
int TCloudSim::InvalidateSessions(std::string_view sid, std::string_view device, bool all) {
  std::lock_guard lock(mutex_);
  ++counters_.control;
  int n = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (all || (!sid.empty() && it->first == sid) || (!device.empty() && it->second.device == device)) {
      it = sessions_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

std::string TCloudSim::WritesJson() const {
  std::lock_guard lock(mutex_);
  TOut o = TOut::array();
  for (const TSimWrite& w : writes_)
    o.push_back({{"device", w.device}, {"name", w.name}, {"value", w.value}, {"result", w.result},
                 {"server", w.dataServer}});
  return Dump(o);
}

void TCloudSim::ClearWrites() {
  std::lock_guard lock(mutex_);
  writes_.clear();
}

// The members keep this order in the output. writes and sessions are taken from the current lists,
// so ResetCounters does not set them to zero.
std::string TCloudSim::CountersJson() const {
  std::lock_guard lock(mutex_);
  const TSimCounters& c = counters_;
  return Dump({{"logins", c.logins},       {"loginItems", c.loginItems}, {"batches", c.batches},
               {"lines", c.lines},         {"I", c.opI},                 {"E", c.opE},
               {"RA", c.opRA},             {"W", c.opW},                 {"other", c.opOther},
               {"faults", c.faults},       {"writes", writes_.size()},   {"sessions", sessions_.size()},
               {"perServer", c.perServer}});
}

// Every counter returns to zero, and the per-server list keeps its length.
void TCloudSim::ResetCounters() {
  std::lock_guard lock(mutex_);
  size_t n = counters_.perServer.size();
  counters_ = TSimCounters();
  counters_.perServer.assign(n, 0);
}

// idleMs is measured against the nowMs passed in, on the same clock as the sessions' last use.
std::string TCloudSim::SessionsJson(int64_t nowMs) const {
  std::lock_guard lock(mutex_);
  TOut o = TOut::array();
  for (const auto& [sid, s] : sessions_)
    o.push_back({{"sid", sid}, {"device", s.device}, {"idleMs", nowMs - s.lastUseMs}});
  return Dump(o);
}

// Returns a copy taken under the lock, so the gateway config is written from one consistent state.
std::vector<TSimDevice> TCloudSim::DevicesSnapshot() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

// Not const, because CurrentValue moves random walks and may set the start time.
std::string TCloudSim::DevicesJson(int64_t nowMs) {
  std::lock_guard lock(mutex_);
  TOut o = TOut::array();
  for (TSimDevice& d : devices_) {
    TOut vars = TOut::array();
    for (TSimVar& v : d.vars) vars.push_back({{"name", v.name}, {"value", JsonNumber(CurrentValue(v, nowMs))}});
    o.push_back({{"number", d.number},
                 {"name", d.name},
                 {"online", d.online},
                 {"dataServer", d.dataServer},
                 {"fingerprint", d.fingerprint},
                 {"vars", std::move(vars)}});
  }
  return Dump(o);
}

bool TCloudSim::ValueJson(std::string_view device, std::string_view var, int64_t nowMs, std::string& out) {
  std::lock_guard lock(mutex_);
  TSimDevice* d = FindDevice(device);
  if (!d) return false;
  for (TSimVar& v : d->vars)
    if (v.name == var) {
      out = Dump({{"value", JsonNumber(CurrentValue(v, nowMs))}});
      return true;
    }
  return false;
}

// atUs is taken under the lock, once the value is in place, so a test can tell which reads came
// after the change.
bool TCloudSim::SetValue(std::string_view device, std::string_view var, double value, int64_t& atUs) {
  std::lock_guard lock(mutex_);
  ++counters_.control;
  TSimDevice* d = FindDevice(device);
  if (!d) return false;
  for (TSimVar& v : d->vars)
    if (v.name == var) {
      v.written = true;  // the same override a client write sets, without a write record
      v.writtenValue = value;
      v.walk = value;
      atUs = SteadyUs();
      return true;
    }
  return false;
}

std::string TCloudSim::ReadsJson(std::string_view device) const {
  std::lock_guard lock(mutex_);
  const TSimDevice* d = FindDevice(device);
  if (!d) return {};
  return Dump({{"device", d->number}, {"reads", d->readCount}, {"timesUs", d->readTimesUs}});
}

// Small JSON answers for the control API: {"ok":true}, the same with atUs, one named count, or an
// error text.
std::string JsonOk() { return Dump({{"ok", true}}); }
std::string JsonOkAt(int64_t atUs) { return Dump({{"ok", true}, {"atUs", atUs}}); }
std::string JsonCount(std::string_view key, int64_t n) { return Dump({{key, n}}); }
std::string JsonError(std::string_view what) { return Dump({{"error", what}}); }
