/*
 * Records every call the bridge makes into the OPC UA library in the single global g_FakeUa, and
 * answers from fields a test sets there beforehand. uasNewServer copies the configuration and its
 * strings and keeps the write callback. uasAddNameSpace numbers the variables and keeps copies of
 * the definitions and folders, and uasUpdateVar logs each push. Tests reset g_FakeUa before each
 * build so that counters and lists start empty.
 */
#include "tests/unit/opcua/fake_uaclib.h"

TFakeUa g_FakeUa;

namespace {
// A null C string becomes the marker "<null>", so a test can tell a missing field from an empty
// one; a std::string cannot be built from a null pointer.
std::string Text(const char* s) { return s ? s : "<null>"; }
}  // namespace

extern "C" {
uint32_t uaInitLib(uasLogFun, int) {
  ++g_FakeUa.initCalls;
  return 0;
}
uasHandle uasNewServer(int port, const TuasServerConfig* c, uasWriteFun onWrite) {
  g_FakeUa.port = port;
  g_FakeUa.config = *c;
  g_FakeUa.user = Text(c->userName);
  g_FakeUa.pass = Text(c->password);
  g_FakeUa.manufacturer = Text(c->manufacturerName);
  g_FakeUa.product = Text(c->productName);
  g_FakeUa.uri = Text(c->applicationUri);
  g_FakeUa.version = Text(c->softwareVersion);
  g_FakeUa.onWrite = onWrite;
  // The handle is the address of the global record; nothing here reads it back, and all state goes
  // through g_FakeUa.
  return reinterpret_cast<uasHandle>(&g_FakeUa);
}
uint32_t uasAddNameSpace(uasHandle, TuasVarDef** defs, int n, TuasFolder** folders, int nf) {
  for (int i = 0; i < n; ++i) {
    // The node id is 1000 plus the index within this call. It is written into the caller's
    // definition before the copy, so a second call would start again at 1000.
    defs[i]->node = uint64_t(1000 + i);
    g_FakeUa.defs.push_back(*defs[i]);
  }
  for (int i = 0; i < nf; ++i) {
    g_FakeUa.folders.push_back(*folders[i]);
    g_FakeUa.folderNames.push_back(Text(folders[i]->name));
  }
  return 0;
}
uint32_t uasRunStart(uasHandle) { return g_FakeUa.runStartResult; }
uint32_t uasRunIntv(uasHandle, TuasRunStats* stats, int) {
  ++g_FakeUa.runs;
  // Each run step reports two connected clients, which is what ClientCount is checked against.
  stats->clients = 2;
  return 0;
}
uint32_t uasUpdateVar(uasHandle, TuasUpdateItem** items, int n) {
  auto& call = g_FakeUa.updates.emplace_back();
  // updates gains one list per call, while updateValues is cleared first so it holds only this
  // call's values.
  g_FakeUa.updateValues.clear();
  for (int i = 0; i < n; ++i) {
    call.emplace_back(items[i]->node, items[i]->status);
    g_FakeUa.updateValues.push_back(*items[i]->value);
  }
  return 0;
}
const char* uasGetErrorInfo(uasHandle) { return "fake"; }
void uasDelServer(uasHandle) { g_FakeUa.deleted = true; }
int uasGetPort(uasHandle) { return g_FakeUa.port; }
uint32_t uasSetAllowNone(uasHandle, int allow) {
  g_FakeUa.allowNone = allow;
  return 0;
}
uint32_t uasSetAllowSign(uasHandle, int allow) {
  g_FakeUa.allowSign = allow;
  return 0;
}
uint32_t uasSetCertificateCheck(uasHandle, uasCertCheckFun check, void* context) {
  g_FakeUa.certCheck = check;
  g_FakeUa.certCheckContext = context;
  return 0;
}
uint32_t uasGetWaitInfo(uasHandle, TuasWaitInfo* info, int) {
  *info = g_FakeUa.wait;
  return 0;
}
}
