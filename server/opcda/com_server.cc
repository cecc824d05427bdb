// The COM server runtime of the program: class factories, class objects, process lifetime.
#include "server/opcda/com_server.h"

#include <atomic>
#include <cctype>
#include <new>

namespace {

struct TComServerState {
  std::atomic<bool> startedByCom{false};
  bool ownCount = false;  // a process not started by COM holds one count itself
  // ComServerInUse reads this stored value instead of asking COM.
  std::atomic<ULONG> processRefs{0};  // the process count as the last AddRef/Release gave it
  std::function<void()> onLastRelease;
};

TComServerState& State() {
  // A function-local static is built on first use, so it does not depend on the order in which
  // globals are initialised.
  static TComServerState state;
  return state;
}

bool SwitchPresent(int argc, const char* const* argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // argv[0] and null entries are skipped. An argument counts only if it starts with '-' or '/'.
    if (!a || (a[0] != '-' && a[0] != '/')) continue;
    const char* p = a + 1;
    const char* q = name;
    while (*p && *q && std::toupper(static_cast<unsigned char>(*p)) == *q) ++p, ++q;
    // Only a whole match counts: "/regserver" matches REGSERVER, but "-RegServerPerUser" does not,
    // because text remains after the name. The name must already be in upper case.
    if (!*p && !*q) return true;
  }
  return false;
}

}  // namespace

TComStartMode ComStartModeFromArgs(int argc, const char* const* argv) {
  static const struct {
    const char* name;
    TComStartMode mode;
  } order[] = {
      {"AUTOMATION", TComStartMode::Automation},
      {"EMBEDDING", TComStartMode::Embedding},
      {"UNREGSERVERPERUSER", TComStartMode::UnregServerPerUser},
      {"REGSERVERPERUSER", TComStartMode::RegServerPerUser},
      {"UNREGSERVER", TComStartMode::UnregServer},
      {"REGSERVER", TComStartMode::RegServer},
  };
  // The table order decides, not the argument order: "/regserver /unregserver" yields UnregServer.
  for (const auto& o : order)
    if (SwitchPresent(argc, argv, o.name)) return o.mode;
  return TComStartMode::Normal;
}

// ---- class factory

HRESULT TComClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG TComClassFactory::AddRef() { return ++refs_; }

ULONG TComClassFactory::Release() {
  ULONG n = --refs_;
  // The destructor is private, so Release is the only way a factory is destroyed.
  if (n == 0) delete this;
  return n;
}

HRESULT TComClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  try {
    // No exception crosses the COM boundary: bad_alloc becomes E_OUTOFMEMORY, and anything else
    // becomes E_UNEXPECTED.
    return info_.Create(riid, ppv);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

HRESULT TComClassFactory::LockServer(BOOL lock) {
  // Lock and unlock calls must pair, since they move the same process count as live objects do.
  if (lock)
    ServerObjectCreated();
  else
    ServerObjectReleased();
  return S_OK;
}

// ---- class objects

bool TComClassObjects::Register(const std::vector<TComClassInfo>& classes) {
  bool ok = true;
  for (const TComClassInfo& info : classes) {
    // A failed allocation skips only this class; the rest are still registered.
    TComClassFactory* f = new (std::nothrow) TComClassFactory(info);
    if (!f) {
      ok = false;
      continue;
    }
    DWORD cookie = 0;
    // Suspended: no activation reaches a half-registered set; all resume together below.
    HRESULT hr = CoRegisterClassObject(*info.ClassId, static_cast<IClassFactory*>(f), CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    f->Release();  // the registration holds its own reference
    if (FAILED(hr)) {
      ok = false;
      continue;
    }
    try {
      cookies_.push_back(cookie);
    } catch (...) {
      // A cookie that cannot be stored is revoked at once, because Revoke would never find it.
      CoRevokeClassObject(cookie);
      ok = false;
    }
  }
  // Resuming happens even after a failure, so the classes that did register become reachable.
  CoResumeClassObjects();
  return ok;
}

void TComClassObjects::Revoke() {
  // Classes are revoked in the reverse order of registration.
  while (!cookies_.empty()) {
    CoRevokeClassObject(cookies_.back());
    cookies_.pop_back();
  }
}

// ---- lifetime

void BeginComServer(TComStartMode mode, std::function<void()> onLastRelease) {
  TComServerState& s = State();
  s.startedByCom = StartedByCom(mode);
  s.onLastRelease = std::move(onLastRelease);
  // The ownCount flag makes a repeated Begin take the count only once.
  if (!s.startedByCom && !s.ownCount) {
    s.ownCount = true;
    s.processRefs = CoAddRefServerProcess();
  }
}

void EndComServer() {
  TComServerState& s = State();
  // The handler is dropped before the own count is given back, so that release can never run it.
  s.onLastRelease = nullptr;
  s.startedByCom = false;
  if (s.ownCount) {
    s.ownCount = false;
    s.processRefs = CoReleaseServerProcess();
  }
}

void ServerObjectCreated() { State().processRefs = CoAddRefServerProcess(); }

bool ComServerInUse() { return State().processRefs != 0; }

void ResumeClassObjects() { CoResumeClassObjects(); }

void ServerObjectReleased() {
  TComServerState& s = State();
  s.processRefs = CoReleaseServerProcess();
  // A process not started by COM reaches zero only after EndComServer has cleared the handler and
  // startedByCom.
  if (s.processRefs != 0) return;
  // The handler only posts the end to the main loop: the releasing object is still on
  // the stack here.
  if (s.startedByCom && s.onLastRelease) s.onLastRelease();
}
