// The manager's start options, its check of the server registration and the requests of
// its window channel: rules without a platform call, shared by both front-ends.
#include <string>
#include <string_view>
#include <vector>

#include "common/helpers/registered_server.h"
#include "common/platform/paths.h"
#include "common/platform/text.h"
#include "manager/core/mgr_process.h"

TMgrOptions ParseMgrOptions(const std::vector<std::string>& entries) {
  TMgrOptions o;
  for (const std::string& e : entries) {
    std::string t = UpperCase(Trim(e));
    if (t.empty() || (t[0] != '-' && t[0] != '/')) continue;
    t.erase(0, 1);
    if (t == "ZELID") o.ZelId = true;
    else if (t == "XML") o.Xml = true;
    else if (t == "GENCERT") o.GenCert = true;
  }
  return o;
}

std::vector<std::string> MgrOptionEntries(const std::string& iniFile, const std::vector<std::string>& params) {
  std::vector<std::string> out;
  std::string bytes;
  if (FileExists(iniFile) && ReadFileBytes(iniFile, bytes)) {
    const std::string text = DecodeTextFile(bytes);
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(start, end - start));  // Trim takes the CR
      start = end + 1;
    }
  }
  out.insert(out.end(), params.begin(), params.end());
  return out;
}

std::string RegisteredProgramDir() { return RegisteredServerDir(); }

bool SameProgramDir(const std::string& a, const std::string& b) {
#ifdef _WIN32
  // Windows paths ignore letter case, and the registered one may use either slash.
  auto norm = [](std::string s) {
    for (char& c : s)
      if (c == '\\') c = '/';
    return LowerCase(s);
  };
  return norm(a) == norm(b);
#else
  return a == b;
#endif
}

TMgrRequest ParseMgrRequest(std::string_view in, bool ended) {
  const size_t eol = in.find('\n');
  if (eol == std::string_view::npos)
    return !ended && in.size() <= kMgrMaxRequestLine ? TMgrRequest::Incomplete : TMgrRequest::Refused;
  if (eol > kMgrMaxRequestLine) return TMgrRequest::Refused;
  std::string_view line = in.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("MSG ")) return TMgrRequest::Refused;
  return line == "MSG " + std::to_string(kMsgShowManager) ? TMgrRequest::Show : TMgrRequest::Message;
}
