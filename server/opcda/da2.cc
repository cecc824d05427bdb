// The OPC DA server object and the process-wide server list.
#include "server/opcda/da2.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "com/ole_text.h"
#include "server/opcda/enumerators.h"
#include "server/opcda/group.h"
#include "server/opcda/opc_util.h"
#include "server/opcda/type_library.h"

// Appended to by Initialize and erased from by Close and the destructor. ScanOPCServers and
// KillOPCServers copy it under g_OpcServersLock before calling out, so they never walk the live
// vector while it changes.
std::vector<TDA2*> g_OpcServers;
TOpcLock g_OpcServersLock;

namespace {
// AddGroup gives this name to a group whose client passed an empty or null name. GetGroupByName
// maps an empty name to it too, so such a group can be found again.
constexpr char kNoNameGroup[] = "SYSTEM_NO_NAME_GROUP";
// What a client's IOPCShutdown sink is told when the program closes.
constexpr char kShutdownReason[] = "The ZEL OPC server is closing.";

// GetSystemTimeAsFileTime gives UTC in 100 ns ticks. The value goes into OPCSERVERSTATUS as it is,
// with no conversion through local time.
FILETIME NowUtc() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return ft;
}
}  // namespace

// Both embedded parts get the IOPCServer base, the same pointer that QueryInterface hands out for
// IUnknown and that Unknown() returns.
TDA2::TDA2()
    : _opcItemProperties(*static_cast<IOPCServer*>(this), *this),
      _connectionPoints(*static_cast<IOPCServer*>(this)) {
  // GetStatus reports this value as the start time. Until the first Scan it also reports it as the
  // last update.
  _startTime = NowUtc();
  // A single connection; the sink hears the shutdown notice when the program closes.
  _connectionPoints.Add(IID_IOPCShutdown, 1, [this](IUnknown* sink, bool connected) {
    // While a sink is connected, _clientSink keeps its own reference to it. A disconnect clears
    // the reference, so the sink is released.
    _clientSink = connected ? zelcom::ComPtr<IOPCShutdown>(static_cast<IOPCShutdown*>(sink))
                            : nullptr;
  });
  // Paired with ServerObjectReleased, the last step of the destructor.
  ServerObjectCreated();
}

// _listed records membership, so the destructor and Close erase this object only when it was
// added, and only once.
void TDA2::Initialize() {
  TOpcGuard g(g_OpcServersLock);
  g_OpcServers.push_back(this);
  _listed = true;
}

// After Close has run, _listed is false and the list step is skipped. The group vectors are
// already empty, so DetachGroups does nothing.
TDA2::~TDA2() {
  if (_listed) {
    TOpcGuard g(g_OpcServersLock);
    std::erase(g_OpcServers, this);
  }
  DetachGroups();
  if (auto* p = _connectionPoints.Find(IID_IOPCShutdown)) p->DisconnectAll();
  _clientSink.Reset();
  ServerObjectReleased();
}

// Can be called twice (from Close and then from the destructor). The first call empties all three
// vectors, so the second finds nothing to detach or release.
void TDA2::DetachGroups() {
  std::vector<zelcom::ComPtr<IUnknown>> drop;
  {
    TOpcGuard g(_lock);
    // Last first; a group a client still holds survives detached.
    for (auto it = _live.rbegin(); it != _live.rend(); ++it) (*it)->Detach();
    _live.clear();
    _groups.clear();
    // The swap takes the server's references out under the lock; they are released only after the
    // guard has been left.
    drop.swap(_ownRefs);
  }
  // Releasing may destroy groups; they no longer reach back (detached).
  while (!drop.empty()) drop.pop_back();
}

// GetStatus reads this field. Scan also sets it directly at the start of each pass.
void TDA2::TouchLastUpdate() { _lastUpdateTime = NowUtc(); }

void TDA2::Close(const std::string& reason) {
  // Held: the client may release the object while it hears the notice.
  zelcom::ComPtr<IUnknown> self(Unknown());
  if (auto* p = _connectionPoints.Find(IID_IOPCShutdown)) {
    // The reason is converted once for all sinks. If the conversion yields no string, no sink is
    // called, but the close still goes on.
    zelcom::Bstr text(Utf8ToBstr(reason));
    try {
      for (const auto& sink : p->Sinks<IOPCShutdown>()) {
        // A client that has gone or fails answers an error; the close goes on.
        if (text.Get()) (void)sink->ShutdownRequest(text.Get());
      }
    } catch (...) {
      // No memory for the list of sinks, or a sink that throws: the close goes on.
    }
  }
  // Clearing _listed here stops the later destructor from searching the list again.
  if (_listed) {
    TOpcGuard g(g_OpcServersLock);
    std::erase(g_OpcServers, this);
    _listed = false;
  }
  // Groups are detached before the sink is disconnected and released, so no group is left pointing
  // at a closed server.
  DetachGroups();
  if (auto* p = _connectionPoints.Find(IID_IOPCShutdown)) p->DisconnectAll();
  _clientSink.Reset();
}

// IUnknown and IOPCServer share one pointer, which keeps the object's identity stable.
// IOPCItemProperties and the connection points come from embedded members. Any other IID is
// offered to _classInfo. Every success calls this object's AddRef, whichever part answered.
HRESULT TDA2::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOPCServer))
    *ppv = static_cast<IOPCServer*>(this);
  else if (IsEqualIID(riid, IID_IOPCCommon))
    *ppv = static_cast<IOPCCommon*>(this);
  else if (IsEqualIID(riid, IID_IOPCServerPublicGroups))
    *ppv = static_cast<IOPCServerPublicGroups*>(this);
  else if (IsEqualIID(riid, IID_IOPCBrowseServerAddressSpace))
    *ppv = static_cast<IOPCBrowseServerAddressSpace*>(this);
  else if (IsEqualIID(riid, IID_IOPCItemProperties))
    *ppv = static_cast<IOPCItemProperties*>(&_opcItemProperties);
  else if (IsEqualIID(riid, IID_IPersistFile) || IsEqualIID(riid, IID_IPersist))
    *ppv = static_cast<IPersistFile*>(this);
  else if (IsEqualIID(riid, IID_IConnectionPointContainer))
    *ppv = static_cast<IConnectionPointContainer*>(&_connectionPoints);
  else if (void* part = _classInfo.Find(riid))
    *ppv = part;
  else {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG TDA2::AddRef() { return ++refs_; }

// n is a local copy, so the return after delete this does not read the freed object.
ULONG TDA2::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// ---- groups

OPCHANDLE TDA2::MakeGroupServerHandle() {
  // _lastGroupServerHandle starts at 0, so the first group gets 1 and 0 is never issued.
  // RemoveGroupImpl relies on this and treats 0 as not found.
  TOpcGuard g(_lock);
  return ++_lastGroupServerHandle;
}

// A group stays in _live until GroupGone, even after RemoveGroup has taken it off _groups, so
// DetachGroups can still reach it.
void TDA2::AddToGroupList(TOPCGroup* grp) {
  TOpcGuard g(_lock);
  _live.push_back(grp);  // reserve first: the second push cannot fail then
  _groups.reserve(_groups.size() + 1);
  _groups.push_back(grp);
}

// Erasing a pointer that is absent does nothing. A group already removed is therefore only taken
// off _live.
void TDA2::GroupGone(TOPCGroup* grp) {
  TOpcGuard g(_lock);
  std::erase(_groups, grp);
  std::erase(_live, grp);
}

// Exact, case-sensitive comparison; the first match in creation order wins. The lock is
// re-entrant, so AddGroup and GetGroupByNameImpl can call this while they already hold _lock.
TOPCGroup* TDA2::FindGroupByName(const std::string& name) {
  TOpcGuard g(_lock);
  for (TOPCGroup* grp : _groups)
    if (grp->name() == name) return grp;
  return nullptr;
}

TOPCGroup* TDA2::FindGroupByServerHandle(OPCHANDLE h) {
  TOpcGuard g(_lock);
  for (TOPCGroup* grp : _groups)
    if (grp->serverHandle() == h) return grp;
  return nullptr;
}

size_t TDA2::GroupCount() {
  TOpcGuard g(_lock);
  return _groups.size();
}

// Derived classes override this to make their own group class. AddGroup creates groups only
// through this call.
TOPCGroup* TDA2::CreateGroup(const std::string& name, bool active, DWORD requestedUpdateRate,
                             OPCHANDLE clientHandle, DWORD lcid) {
  return TOPCGroup::Create(this, name, active, requestedUpdateRate, clientHandle, lcid);
}

HRESULT TDA2::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                       OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                       DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                       REFIID riid, LPUNKNOWN* ppUnk) {
  (void)pTimeBias;
  try {
    if (ppUnk) *ppUnk = nullptr;
    // The deadband is checked before anything is created, so an invalid value leaves no group
    // behind.
    if (pPercentDeadband && !TOPCGroup::validDeadband(*pPercentDeadband)) return E_INVALIDARG;
    std::string requested = OleToUtf8(szName);
    std::string name = requested.empty() ? kNoNameGroup : requested;
    OpcLog("TDA2.AddGroup:szName=%s", name.c_str());
    TOpcGuard g(_lock);
    // Numbers are appended to the requested name, not to the previous try. With "Line" and "Line1"
    // taken, the loop tests "Line1" and then settles on "Line2". The loop holds _lock, so the
    // chosen name is still free when the group is created.
    for (unsigned n = 1; FindGroupByName(name); ++n) name = requested + std::to_string(n);
    TOPCGroup* grp = CreateGroup(name, bActive != 0, dwRequestedUpdateRate, hClientGroup, dwLCID);
    if (!grp) return E_OUTOFMEMORY;
    if (pPercentDeadband) grp->setPercentDeadband(*pPercentDeadband);
    // The creator's reference becomes the server's own.
    auto own = zelcom::ComPtr<IUnknown>::Adopt(grp->Unknown());
    if (ppUnk) {
      HRESULT hr = grp->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
      if (FAILED(hr)) return hr;  // own goes, and with it the group
    }
    // If this push throws, own is destroyed as the try block unwinds, and the catch releases the
    // client's reference. The group then goes.
    _ownRefs.push_back(std::move(own));
    // The group's stored rate is reported, not dwRequestedUpdateRate.
    if (pRevisedUpdateRate) *pRevisedUpdateRate = grp->requestedUpdateRate();
    if (phServerGroup) *phServerGroup = grp->serverHandle();
    return S_OK;
  } catch (...) {
    if (ppUnk && *ppUnk) {
      (*ppUnk)->Release();
      *ppUnk = nullptr;
    }
    return E_OUTOFMEMORY;
  }
}

// Both GetErrorString overloads come here; the locale is ignored. The text is task memory, which
// the caller frees.
HRESULT TDA2::GetErrorStringCommon(HRESULT dwError, LPWSTR* ppString) {
  try {
    if (!ppString) return E_INVALIDARG;
    *ppString = nullptr;
    std::string text = OPCErrorCodeToString(dwError);
    OpcLog("TDA2.GetErrorString:dwError=%d,Str=%s", static_cast<int>(dwError), text.c_str());
    *ppString = Utf8ToTaskString(text);
    return *ppString ? S_OK : E_OUTOFMEMORY;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TDA2::GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) {
  (void)dwLocale;
  return GetErrorStringCommon(dwError, ppString);
}

// A null ppUnk answers E_INVALIDARG, just as an unknown name does. The reference the group's
// QueryInterface adds belongs to the caller.
HRESULT TDA2::GetGroupByNameImpl(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  try {
    if (ppUnk) *ppUnk = nullptr;
    std::string name = OleToUtf8(szName);
    if (name.empty()) name = kNoNameGroup;
    TOpcGuard g(_lock);
    TOPCGroup* grp = FindGroupByName(name);
    if (!grp || !ppUnk) {
      OpcLog("TDA2.GetGroupByName_ERROR:szName=%s", name.c_str());
      return E_INVALIDARG;
    }
    OpcLog("TDA2.GetGroupByName_OK:szName=%s", name.c_str());
    return grp->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT TDA2::GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  return GetGroupByNameImpl(szName, riid, ppUnk);
}

HRESULT TDA2::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
  try {
    if (!ppServerStatus) {
      OpcLog("TDA2.GetStatus:E_INVALIDARG");
      return E_INVALIDARG;
    }
    *ppServerStatus = nullptr;
    auto* st = static_cast<OPCSERVERSTATUS*>(taskMemAlloc(1, tmaServerStatus));
    if (!st) return E_OUTOFMEMORY;
    {
      TOpcGuard g(_lock);
      st->ftStartTime = _startTime;
      st->ftCurrentTime = NowUtc();
      // Before the first scan the last update is the start.
      bool scanned = _lastUpdateTime.dwLowDateTime != 0 || _lastUpdateTime.dwHighDateTime != 0;
      st->ftLastUpdateTime = scanned ? _lastUpdateTime : _startTime;
      st->dwServerState = OPC_STATUS_RUNNING;
      // Only listed groups are counted. Removed groups that clients still hold are left out.
      st->dwGroupCount = static_cast<DWORD>(_groups.size());
      st->dwBandWidth = 100;
      GetServerInfo(*st);
    }
    // A null szVendorInfo means GetServerInfo failed to allocate. The whole record is freed, so
    // the caller gets nothing partly filled.
    if (!st->szVendorInfo) {
      CoTaskMemFree(st);
      return E_OUTOFMEMORY;
    }
    OpcLog("TDA2.GetStatus:OK");
    *ppServerStatus = st;
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

// An override must leave szVendorInfo non-null, because GetStatus treats null as out of memory.
void TDA2::GetServerInfo(OPCSERVERSTATUS& status) {
  status.wMajorVersion = 1;
  status.wMinorVersion = 2;
  status.wBuildNumber = 5;
  CoTaskMemFree(status.szVendorInfo);
  status.szVendorInfo = Utf8ToTaskString("Vendor Info");
}

HRESULT TDA2::RemoveGroupImpl(OPCHANDLE hServerGroup, BOOL bForce) {
  try {
    TOpcGuard g(_lock);
    // Handle 0 is rejected at once, since MakeGroupServerHandle never issues it.
    TOPCGroup* grp = hServerGroup ? FindGroupByServerHandle(hServerGroup) : nullptr;
    if (!grp) {
      OpcLog("TDA2.RemoveGroup:E_INVALIDARG");
      return E_INVALIDARG;
    }
    auto own = std::find_if(_ownRefs.begin(), _ownRefs.end(),
                            [&](const auto& p) { return p.Get() == grp->Unknown(); });
    // Suppose the server holds one reference and one client holds one: refCount is 2, others is 1,
    // and the answer is S_OK. With a second client, refCount is 3 and others is 2. That is greater
    // than 1, so the answer is OPC_S_INUSE unless bForce is set.
    ULONG others = grp->refCount() - (own != _ownRefs.end() ? 1 : 0);
    const bool inUse = !bForce && others > 1;
    // The name is copied now, because dropping the reference below may destroy the group before
    // the log line runs.
    std::string name = grp->name();
    // Removed either way: a group still in use is only told so; it leaves the list (no
    // longer found, scanned or counted) and goes with its clients' last reference.
    std::erase(_groups, grp);
    // Dropping the server's reference may destroy the group: last step.
    zelcom::ComPtr<IUnknown> drop;
    if (own != _ownRefs.end()) {
      drop = std::move(*own);
      // The entry is erased only after its reference has been moved out, so the release happens
      // when drop goes out of scope.
      _ownRefs.erase(own);
    }
    if (inUse) {
      OpcLog("TDA2.RemoveGroup:OPC_S_INUSE");
      return OPC_S_INUSE;
    }
    OpcLog("TDA2.RemoveGroup:OK,group=%s", name.c_str());
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT TDA2::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
  return RemoveGroupImpl(hServerGroup, bForce);
}

// The "_CONNECTIONS" scopes act like the plain ones. Private groups come first, then public ones,
// each in creation order: A(private), B(public), C(private) under OPC_ENUM_ALL gives A, C, B. The
// enumerator keeps its own copy of the names, or references to the groups, so a later removal does
// not change it.
HRESULT TDA2::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) {
  try {
    if (!ppUnk) return E_POINTER;
    *ppUnk = nullptr;
    bool strings = IsEqualIID(riid, IID_IEnumString);
    if (!strings && !IsEqualIID(riid, IID_IEnumUnknown)) return E_NOINTERFACE;
    bool priv, pub;
    switch (dwScope) {
      case OPC_ENUM_PRIVATE_CONNECTIONS:
      case OPC_ENUM_PRIVATE: priv = true, pub = false; break;
      case OPC_ENUM_PUBLIC_CONNECTIONS:
      case OPC_ENUM_PUBLIC: priv = false, pub = true; break;
      case OPC_ENUM_ALL_CONNECTIONS:
      case OPC_ENUM_ALL: priv = true, pub = true; break;
      default: return E_INVALIDARG;
    }
    TOpcGuard g(_lock);
    std::vector<TOPCGroup*> sel;
    for (TOPCGroup* grp : _groups)
      if (priv && !grp->isPublic()) sel.push_back(grp);
    for (TOPCGroup* grp : _groups)
      if (pub && grp->isPublic()) sel.push_back(grp);
    if (strings) {
      std::vector<std::string> names;
      for (TOPCGroup* grp : sel) names.push_back(grp->name());
      *ppUnk = new TOPCStringsEnumerator(std::move(names));
    } else {
      std::vector<zelcom::ComPtr<IUnknown>> units;
      for (TOPCGroup* grp : sel) units.emplace_back(grp->Unknown());
      *ppUnk = new TS3UnknownEnumerator(std::move(units));
    }
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// ---- IOPCCommon

HRESULT TDA2::SetLocaleID(LCID dwLcid) {
  // Only the two default locale IDs are accepted, the same two that QueryAvailableLocaleIDs lists.
  if (dwLcid != LOCALE_SYSTEM_DEFAULT && dwLcid != LOCALE_USER_DEFAULT) return E_INVALIDARG;
  TOpcGuard g(_lock);
  _localID = dwLcid;
  return S_OK;
}

HRESULT TDA2::GetLocaleID(LCID* pdwLcid) {
  if (!pdwLcid) return E_INVALIDARG;
  *pdwLcid = _localID;
  return S_OK;
}

HRESULT TDA2::QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) {
  // If the allocation fails, *pdwCount stays 0, so the caller never sees a count without an array.
  if (!pdwCount || !pdwLcid) return E_INVALIDARG;
  *pdwCount = 0;
  *pdwLcid = static_cast<LCID*>(taskMemAlloc(2, tmaLCID));
  if (!*pdwLcid) return E_OUTOFMEMORY;
  (*pdwLcid)[0] = LOCALE_SYSTEM_DEFAULT;
  (*pdwLcid)[1] = LOCALE_USER_DEFAULT;
  *pdwCount = 2;
  return S_OK;
}

HRESULT TDA2::GetErrorString(HRESULT dwError, LPWSTR* ppString) {
  return GetErrorStringCommon(dwError, ppString);
}

HRESULT TDA2::SetClientName(LPCWSTR szName) {
  try {
    _clientName = OleToUtf8(szName);
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// ---- IOPCServerPublicGroups: the same search and removal over all groups.

HRESULT TDA2::GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  return GetGroupByNameImpl(szName, riid, ppUnk);
}

HRESULT TDA2::RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) {
  return RemoveGroupImpl(hServerGroup, bForce);
}

// ---- IOPCBrowseServerAddressSpace

HRESULT TDA2::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
  // Answers hierarchical whatever the derived class's tree looks like.
  if (!pNameSpaceType) return E_INVALIDARG;
  *pNameSpaceType = OPC_NS_HIERARCHIAL;
  return S_OK;
}

HRESULT TDA2::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) {
  try {
    // One separator is removed from each end: "/Plant/Line." becomes "Plant/Line". An unknown
    // direction leaves the position as it is and still returns S_OK.
    std::string s = RemoveSelfNamePrefix(OleToUtf8(szString));
    auto sep = [](char c) { return c == '/' || c == '\\' || c == '.'; };
    if (!s.empty() && sep(s.front())) s.erase(0, 1);
    if (!s.empty() && sep(s.back())) s.pop_back();
    TOpcGuard g(_lock);
    HRESULT hr = S_OK;
    const char* dir = "#ERROR#";
    switch (dwBrowseDirection) {
      case OPC_BROWSE_UP: dir = "UP", hr = ChangePosUp(); break;
      case OPC_BROWSE_DOWN: dir = "DOWN", hr = ChangePosDown(s); break;
      case OPC_BROWSE_TO: dir = "TO", hr = ChangePosTo(s); break;
      default: break;
    }
    if (OpcIsLog())
      OpcLog("ChangeBrowsePos:Dir=%d(%s);Pos=%s;CurGroup=%s", static_cast<int>(dwBrowseDirection),
             dir, s.c_str(), CurrentBranchName().c_str());
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

// An unknown browse type returns an empty enumerator with S_OK. Access rights are passed only to
// the two item fills.
HRESULT TDA2::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                               VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                               LPENUMSTRING* ppIEnumString) {
  try {
    if (!ppIEnumString) return E_POINTER;
    *ppIEnumString = nullptr;
    std::vector<std::string> list;
    const char* type = "#ERROR#";
    TOpcGuard g(_lock);
    // The access-rights filter is a mask over the items' rights; branches have none.
    switch (dwBrowseFilterType) {
      case OPC_BRANCH:
        type = "Branch";
        FillGroupList(list, vtDataTypeFilter);
        break;
      case OPC_LEAF:
        type = "Leaf";
        FillLeafItemList(list, vtDataTypeFilter, dwAccessRightsFilter);
        break;
      case OPC_FLAT:
        type = "Flat";
        FillFlatItemList(list, vtDataTypeFilter, dwAccessRightsFilter);
        break;
      default: break;
    }
    if (OpcIsLog())
      OpcLog("BrowseOPCItemIDs:BrowseType=%s;DataType=%d(%s);AccRight=%u;Count=%u;Filter=\"%s\";CurGroup=\"%s\"",
             type, static_cast<int>(vtDataTypeFilter), VarTypeName(vtDataTypeFilter),
             static_cast<unsigned>(dwAccessRightsFilter), static_cast<unsigned>(list.size()),
             OleToUtf8(szFilterCriteria).c_str(), CurrentBranchName().c_str());
    *ppIEnumString = new TOPCStringsEnumerator(std::move(list));
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TDA2::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
  try {
    if (!szItemID) return E_INVALIDARG;
    *szItemID = nullptr;
    std::string in = OleToUtf8(szItemDataID);
    TOpcGuard g(_lock);
    std::string full = ExpandFullName(in);
    // An empty result from ExpandFullName means the item is unknown.
    if (full.empty()) {
      OpcLog("TDA2.GetItemID_ERROR:szItemDataID=%s", in.c_str());
      return OPC_E_UNKNOWNITEMID;
    }
    *szItemID = Utf8ToTaskString(full);
    if (!*szItemID) return E_OUTOFMEMORY;
    OpcLog("TDA2.GetItemID_OK:szItemDataID=\"%s\";szItemID=\"%s\";", in.c_str(), full.c_str());
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TDA2::BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) {
  if (ppIEnumString) *ppIEnumString = nullptr;
  try {
    // The conversion is inside try, so a throw cannot cross the COM boundary. The answer is
    // E_NOTIMPL whatever happens.
    OpcLog("BrowseAccessPaths_ERROR:szItemID=%s", OleToUtf8(szItemID).c_str());
  } catch (...) {
  }
  return E_NOTIMPL;
}

// ---- IPersistFile: nothing to persist.

HRESULT TDA2::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_ZELOPC;
  return S_OK;
}
// S_FALSE from each of these methods means nothing was loaded or saved.
HRESULT TDA2::IsDirty() { return S_FALSE; }
HRESULT TDA2::Load(LPCOLESTR, DWORD) { return S_FALSE; }
HRESULT TDA2::Save(LPCOLESTR, BOOL) { return S_FALSE; }
HRESULT TDA2::SaveCompleted(LPCOLESTR) { return S_FALSE; }
HRESULT TDA2::GetCurFile(LPOLESTR* ppszFileName) {
  if (ppszFileName) *ppszFileName = nullptr;
  return S_FALSE;
}

// ---- scans

void TDA2::Scan() {
  // The client may release the server in a group's callback: held until the end, and
  // declared before the guard so the lock is left first.
  zelcom::ComPtr<IUnknown> self(Unknown());
  TOpcGuard g(_lock);
  // The time is taken before any group scans. The first Scan therefore also changes what GetStatus
  // reports as the last update.
  _lastUpdateTime = NowUtc();
  // A copy with references: a callback may remove groups while the loop runs.
  std::vector<zelcom::ComPtr<IUnknown>> hold;
  // Only groups listed at the start of the pass are scanned. A group added by a callback waits for
  // the next tick.
  std::vector<TOPCGroup*> groups = _groups;
  hold.reserve(groups.size());
  for (TOPCGroup* grp : groups) hold.emplace_back(grp->Unknown());
  for (TOPCGroup* grp : groups) {
    // A group removed by an earlier group's callback no longer calls its client.
    if (std::find(_groups.begin(), _groups.end(), grp) != _groups.end()) grp->scan();
  }
}

// The global lock is taken before each server's _lock, the order the header sets. The references
// keep a server valid if a client releases it inside a callback. A throw from a server's Scan also
// ends this tick for the servers after it.
void ScanOPCServers() {
  try {
    TOpcGuard g(g_OpcServersLock);
    std::vector<zelcom::ComPtr<IUnknown>> hold;
    std::vector<TDA2*> servers = g_OpcServers;
    for (TDA2* s : servers) hold.emplace_back(s->Unknown());
    for (TDA2* s : servers) s->Scan();
  } catch (...) {
    // A scan that cannot copy its list skips this tick.
  }
}

void KillOPCServers() {
  std::vector<zelcom::ComPtr<IUnknown>> servers;
  std::vector<TDA2*> objects;
  try {
    TOpcGuard g(g_OpcServersLock);
    objects = g_OpcServers;
    servers.reserve(objects.size());
    for (TDA2* s : objects) servers.emplace_back(s->Unknown());
  } catch (...) {
    // The pairs stay aligned by index. If three objects are listed and the third reference throws,
    // objects is cut to two and the third is never closed.
    objects.resize(servers.size());  // only the objects held can be closed
  }
  // Last first. The reference held here keeps each object valid through its close; the
  // disconnect drops what the other processes' clients held, so releasing it last is,
  // for such an object, its end. Nothing deletes an object but its last Release.
  while (!servers.empty()) {
    try {
      // Close is virtual, so a derived class's override runs here.
      objects.back()->Close(kShutdownReason);
    } catch (...) {
      // One object's failure does not keep the others alive.
    }
    // COM drops the references that clients in other processes held, so the pop below can be the
    // object's last Release.
    CoDisconnectObject(servers.back().Get(), 0);
    servers.pop_back();
    objects.pop_back();
  }
  // Runs only after every server reference held here has been dropped.
  CoUninitialize();
}
