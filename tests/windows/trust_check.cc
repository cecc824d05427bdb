// The Windows trust list on the table of the Linux trust list's tests: the Linux
// uaclib_test writes the made certificates, CRLs and cases (ZEL_TRUST_CASES_OUT); each
// case's PKI folder is laid out here and the status must be the one Linux gives.
//   zel_trust_check.exe <folder with cases.txt>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/windows/check_count.h"
#include "uaclib/trust_list.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zel_trust_check <folder>\n");
    return 2;
  }
  const fs::path dir = argv[1];
  std::ifstream cases(dir / "cases.txt");
  std::string line;
  int n = 0;
  while (std::getline(cases, line)) {
    std::istringstream in(line);
    std::string expectedHex, presented, file;
    int require = 0;
    if (!(in >> expectedHex >> require >> presented)) continue;
    const fs::path root = dir / ("case" + std::to_string(++n));
    while (in >> file) {
      fs::create_directories((root / file).parent_path());
      fs::copy_file(dir / fs::path(file).filename(), root / file, fs::copy_options::overwrite_existing);
    }
    uaclib::TrustListOptions o;
    o.pkiDir = root.string();
    o.recheckMs = 0;
    o.requireCrl = require != 0;
    uaclib::TrustList list(o);
    std::ifstream f(dir / presented, std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const uint32_t got = list.VerifyChannelCertificate({reinterpret_cast<const uint8_t*>(der.data()), der.size()});
    char gotHex[16];
    std::snprintf(gotHex, sizeof gotHex, "%08X", unsigned(got));
    Check(expectedHex == gotHex, "case " + std::to_string(n) + " (" + line + "): got " + gotHex);
  }
  Check(n >= 20, "the table has its cases: " + std::to_string(n));
  std::printf("trust_check: %d cases, %d failed\n", n, CheckFailures());
  return CheckFailures();
}
