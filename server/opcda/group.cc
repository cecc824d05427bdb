// The OPC DA group and its items.
#include "server/opcda/group.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "com/ole_text.h"
#include "server/opcda/da2.h"
#include "server/opcda/opc_util.h"

namespace {

// Item server handles start at this value; the header promises that no item gets a handle from 0
// to 0xFFFFF.
constexpr OPCHANDLE kFirstItemHandle = 0x100000;
// Starts one below the first handle, so the first pre-increment yields exactly 0x100000.
std::atomic<OPCHANDLE> g_lastItemHandle{kFirstItemHandle - 1};

}  // namespace

// Each call pre-increments the atomic, so concurrent callers get distinct values. When the counter
// wraps from 0xFFFFFFFF to 0, the loop keeps incrementing until it reaches 0x100000 again, so a
// reserved value is never returned.
OPCHANDLE MakeItemServerHandle() {
  // Drawn from one process-wide counter; after 2^32 - 2^20 items it starts again above
  // the reserved range.
  OPCHANDLE h = ++g_lastItemHandle;
  while (h < kFirstItemHandle) h = ++g_lastItemHandle;
  return h;
}

// ---- TOPCItem

TOPCItem::TOPCItem(TDA2* server, TOPCGroup* group, TOPCItemProxy* proxy, const std::string& ref)
    : _server(server), _group(group), _ref(ref), _serverHandle(MakeItemServerHandle()),
      _proxy(proxy) {
  (void)_server;
  (void)_group;
}

// hClient and the time stamp are filled before the value, so they are set even when the read
// fails. On failure the value stays empty and the quality is bad. On success, outOfService
// replaces the proxy's quality.
HRESULT TOPCItem::readItemValueStateTime(OPCITEMSTATE& state, bool outOfService) {
  state.hClient = _clientHandle;
  state.ftTimeStamp = DataTimeToOPCTime(_proxy->lastUpdate());
  // getCurrentValue expects an empty VARIANT, and Read may later VariantClear this field, so it
  // must be initialised before anything else.
  VariantInit(&state.vDataValue);
  HRESULT hr = getCurrentValue(&state.vDataValue);
  if (FAILED(hr)) {
    state.wQuality = OPC_QUALITY_BAD;
    return hr;
  }
  state.wQuality = outOfService ? OPC_QUALITY_OUT_OF_SERVICE : _proxy->quality();
  return S_OK;
}

// Reads the proxy's value into a local, then picks the target type. A value already in that type
// is handed over as it is; otherwise ConvertVariant writes the result into out. Example: nothing
// requested, canonical VT_R8, proxy holds VT_I4, so the value is converted to VT_R8.
HRESULT TOPCItem::getCurrentValue(VARIANT* out) {
  VARIANT v;
  VariantInit(&v);
  HRESULT hr = _proxy->value(&v);
  if (FAILED(hr)) {
    // The proxy may have filled v partly before failing, so it is cleared before returning.
    VariantClear(&v);
    return hr;
  }
  // VT_VARIANT asks for no type in particular: the canonical one.
  VARTYPE want = _requestedDataType == VT_EMPTY || _requestedDataType == VT_VARIANT
                     ? canonicalDataType()
                     : _requestedDataType;
  // With no known target type (requested and canonical both VT_EMPTY), the value passes through in
  // whatever type the proxy gave.
  if (want == VT_EMPTY || v.vt == want) {
    *out = v;  // moved: nothing to clear
    return S_OK;
  }
  // v is cleared whatever ConvertVariant returns, and its HRESULT becomes the item's error.
  hr = ConvertVariant(v, want, out);
  VariantClear(&v);
  return hr;
}

// ---- TOPCGroup: creation and lifetime

TOPCGroup::TOPCGroup(TDA2* server, const std::string& name, bool active, DWORD requestedUpdateRate,
                     OPCHANDLE clientHandle, DWORD lcid)
    : _connectionPoints(*static_cast<IOPCItemMgt*>(this)), _server(server), _name(name),
      _clientHandle(clientHandle), _requestedUpdateRate(validateRequestedUpDateRate(requestedUpdateRate)),
      _LCID(lcid), _active(active) {
  // Any number of connections; every sink hears each callback (group_async.cc).
  // _clientSink is the latest one still connected: the mark that somebody listens.
  _connectionPoints.Add(IID_IOPCDataCallback, 0, [this](IUnknown* sink, bool connected) {
    // Connect and disconnect change _clientSink, which the scan and clientSink() read, so the
    // change is made under the group's lock.
    TOpcGuard g(_lock);
    if (connected) {
      // The latest connection always becomes the current sink, even if an earlier one is still
      // connected.
      _clientSink = zelcom::ComPtr<IOPCDataCallback>(static_cast<IOPCDataCallback*>(sink));
    } else if (static_cast<IUnknown*>(_clientSink.Get()) == sink) {
      // When the current sink leaves, the last sink the point still lists takes over, or null when
      // it lists none.
      auto left = _connectionPoints.Find(IID_IOPCDataCallback)->Sinks<IOPCDataCallback>();
      _clientSink = left.empty() ? nullptr : left.back();
    }
  });
  // Paired with ServerObjectReleased in the destructor.
  ServerObjectCreated();
}

// The constructor leaves refs_ at 1: this is the creator's reference. An exception from new or
// from the constructor gives null. Register handles its own failures and releases the group.
TOPCGroup* TOPCGroup::Create(TDA2* server, const std::string& name, bool active,
                             DWORD requestedUpdateRate, OPCHANDLE clientHandle, DWORD lcid) {
  try {
    return Register(new TOPCGroup(server, name, active, requestedUpdateRate, clientHandle, lcid),
                    server);
  } catch (...) {
    return nullptr;
  }
}

// If any step throws, Release drops the only reference and deletes g. Its destructor then calls
// GroupGone, because _server is already set.
TOPCGroup* TOPCGroup::Register(TOPCGroup* g, TDA2* server) {
  try {
    g->_serverHandle = server->MakeGroupServerHandle();
    server->TouchLastUpdate();
    server->AddToGroupList(g);
    return g;
  } catch (...) {
    g->Release();
    return nullptr;
  }
}

// Items are dropped under the lock. Sinks are disconnected only after the guard ends, because the
// connection-point handler installed in the constructor takes _lock itself.
TOPCGroup::~TOPCGroup() {
  {
    TOpcGuard g(_lock);
    while (!_items.empty()) _items.pop_back();  // last first
    _byHandle.clear();
    _asyncList.clear();
  }
  if (auto* p = _connectionPoints.Find(IID_IOPCDataCallback)) p->DisconnectAll();
  // Reset again after DisconnectAll in case the handler left a sink in place.
  _clientSink.Reset();
  // A detached group has a null _server, so it does not report its end to a server.
  if (_server) _server->GroupGone(this);
  ServerObjectReleased();
}

// With _server null, AddItems, ValidateItems, SetName and CloneGroup return E_FAIL, and the
// destructor skips GroupGone. Pending transactions in _asyncList are kept.
void TOPCGroup::Detach() {
  TOpcGuard g(_lock);
  _byHandle.clear();
  _items.clear();
  _server = nullptr;
}

// IUnknown maps to the IOPCItemMgt base, the same pointer Unknown() returns, so identity
// comparisons agree. The container is a member object, and any other IID is looked up in
// _classInfo.
HRESULT TOPCGroup::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOPCItemMgt))
    *ppv = static_cast<IOPCItemMgt*>(this);
  else if (IsEqualIID(riid, IID_IOPCGroupStateMgt))
    *ppv = static_cast<IOPCGroupStateMgt*>(this);
  else if (IsEqualIID(riid, IID_IOPCPublicGroupStateMgt))
    *ppv = static_cast<IOPCPublicGroupStateMgt*>(this);
  else if (IsEqualIID(riid, IID_IOPCSyncIO))
    *ppv = static_cast<IOPCSyncIO*>(this);
  else if (IsEqualIID(riid, IID_IOPCAsyncIO2))
    *ppv = static_cast<IOPCAsyncIO2*>(this);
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

ULONG TOPCGroup::AddRef() { return ++refs_; }

// Returns the local count because the object may already be deleted.
ULONG TOPCGroup::Release() {
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

// Takes no lock; every caller in this file already holds _lock.
TOPCItem* TOPCGroup::FindItem(OPCHANDLE h) {
  auto it = _byHandle.find(h);
  return it == _byHandle.end() ? nullptr : it->second;
}

// The pointers stay valid only until the items are removed or the group is detached.
std::vector<TOPCItem*> TOPCGroup::getActiveItems() {
  TOpcGuard g(_lock);
  std::vector<TOPCItem*> out;
  for (auto& it : _items)
    if (it->active()) out.push_back(it.get());
  return out;
}

// ---- IOPCItemMgt

namespace {

// Frees the result arrays of an item-definition method that failed half-way.
void DropResults(OPCITEMRESULT*& r, HRESULT*& e) {
  // CoTaskMemFree ignores null, so either array may be missing here.
  CoTaskMemFree(r);
  CoTaskMemFree(e);
  // Nulling both makes a second DropResults in a catch block harmless.
  r = nullptr;
  e = nullptr;
}

}  // namespace

HRESULT TOPCGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                            HRESULT** ppErrors) {
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  // Taken before anything is added, so the catch block knows where this call's items begin.
  size_t firstNew = _items.size();
  try {
    if (!ppAddResults || !ppErrors) return E_POINTER;
    *ppAddResults = nullptr;
    *ppErrors = nullptr;
    if (dwCount == 0) return E_INVALIDARG;
    if (!pItemArray) return E_INVALIDARG;
    if (!_server) return E_FAIL;
    results = static_cast<OPCITEMRESULT*>(taskMemAlloc(dwCount, tmaItemResult));
    errors = static_cast<HRESULT*>(taskMemAlloc(dwCount, tmaHResult));
    if (!results || !errors) {
      DropResults(results, errors);
      return E_OUTOFMEMORY;
    }
    TOpcGuard g(_lock);
    // Room for every new item first, so the loop below cannot fail half-way.
    _items.reserve(_items.size() + dwCount);
    _byHandle.reserve(_byHandle.size() + dwCount);
    HRESULT result = S_OK;
    // OleToUtf8 and make_unique can still throw inside the loop; the catch block then removes
    // every item added so far.
    for (DWORD i = 0; i < dwCount; ++i) {
      const OPCITEMDEF& d = pItemArray[i];
      std::string id = OleToUtf8(d.szItemID);
      TOPCItemProxy* proxy = nullptr;
      if (id.empty()) {
        errors[i] = OPC_E_INVALIDITEMID;
      } else if (!(proxy = _server->FindProxy(id))) {
        errors[i] = OPC_E_UNKNOWNITEMID;
      } else if (static_cast<unsigned>(d.vtRequestedDataType) > VT_I8) {
        errors[i] = OPC_E_BADTYPE;
      } else {
        auto item = std::make_unique<TOPCItem>(_server, this, proxy, id);
        item->setActive(d.bActive != 0);
        item->setClientHandle(d.hClient);
        // The raw setter keeps 0 as 0, so each read resolves the canonical type afresh in
        // getCurrentValue.
        item->setRequestedDataTypeRaw(d.vtRequestedDataType);
        OPCITEMRESULT& r = results[i];
        r.hServer = item->serverHandle();
        r.vtCanonicalDataType = item->canonicalDataType();
        r.dwAccessRights = item->accessRights();
        r.dwBlobSize = 0;
        r.pBlob = nullptr;
        // Because of the reserve above, push_back cannot throw after the emplace, so the index and
        // the vector stay in step.
        _byHandle.emplace(item->serverHandle(), item.get());
        _items.push_back(std::move(item));
        errors[i] = S_OK;
      }
      // Per-item failures do not fail the call: the arrays are returned with S_FALSE.
      if (errors[i] != S_OK) result = S_FALSE;
    }
    if (_items.size() > firstNew) _reported = false;  // the new items go out at the next scan
    *ppAddResults = results;
    *ppErrors = errors;
    return result;
  } catch (...) {
    // All or nothing: the items this call added go again, as the client gets no handles.
    TOpcGuard g(_lock);
    // Index entries are erased before resize destroys the items they point at.
    for (size_t i = firstNew; i < _items.size(); ++i) _byHandle.erase(_items[i]->serverHandle());
    if (_items.size() > firstNew) _items.resize(firstNew);
    DropResults(results, errors);
    return E_OUTOFMEMORY;
  }
}

// Creates no items and ignores bBlobUpdate. An empty ID and an unknown ID both give
// OPC_E_INVALIDITEMID here, while AddItems tells them apart. Only the canonical type and access
// rights are filled for a valid ID.
HRESULT TOPCGroup::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                 OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
  (void)bBlobUpdate;
  OPCITEMRESULT* results = nullptr;
  HRESULT* errors = nullptr;
  try {
    if (!ppValidationResults || !ppErrors) return E_POINTER;
    *ppValidationResults = nullptr;
    *ppErrors = nullptr;
    if (dwCount == 0 || !pItemArray) return E_INVALIDARG;
    if (!_server) return E_FAIL;
    results = static_cast<OPCITEMRESULT*>(taskMemAlloc(dwCount, tmaItemResult));
    errors = static_cast<HRESULT*>(taskMemAlloc(dwCount, tmaHResult));
    if (!results || !errors) {
      DropResults(results, errors);
      return E_OUTOFMEMORY;
    }
    TOpcGuard g(_lock);
    HRESULT result = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
      TOPCItemProxy* proxy = _server->FindProxy(OleToUtf8(pItemArray[i].szItemID));
      if (proxy) {
        results[i].vtCanonicalDataType = proxy->datatype();
        results[i].dwAccessRights = proxy->accessRights();
        errors[i] = S_OK;
      } else {
        errors[i] = OPC_E_INVALIDITEMID;
        result = S_FALSE;
      }
    }
    *ppValidationResults = results;
    *ppErrors = errors;
    return result;
  } catch (...) {
    DropResults(results, errors);
    return E_OUTOFMEMORY;
  }
}

// The shared frame of the per-handle methods. It validates the arguments, allocates the error
// array and holds _lock across every call of f, so f may change _items and _byHandle. Unknown
// handles get OPC_E_INVALIDHANDLE, and any non-S_OK entry makes the call S_FALSE.
template <class F>
HRESULT TOPCGroup::PerHandle(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors, F&& f) {
  try {
    if (!ppErrors) return E_POINTER;
    *ppErrors = nullptr;
    if (dwCount == 0 || !phServer) return E_INVALIDARG;
    auto* errors = static_cast<HRESULT*>(taskMemAlloc(dwCount, tmaHResult));
    if (!errors) return E_OUTOFMEMORY;
    TOpcGuard g(_lock);
    HRESULT result = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
      TOPCItem* item = FindItem(phServer[i]);
      // f receives the index so it can read the i-th entry of the caller's parallel array.
      errors[i] = item ? f(*item, i) : OPC_E_INVALIDHANDLE;
      if (errors[i] != S_OK) result = S_FALSE;
    }
    *ppErrors = errors;
    return result;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TOPCGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
  // Erasing the unique_ptr destroys the item, so p is not used after that. A handle repeated in
  // one call is found only the first time; the repeat gets OPC_E_INVALIDHANDLE.
  return PerHandle(dwCount, phServer, ppErrors, [this](TOPCItem& item, DWORD) {
    TOPCItem* p = &item;
    _byHandle.erase(p->serverHandle());
    auto it = std::find_if(_items.begin(), _items.end(), [p](const auto& u) { return u.get() == p; });
    if (it != _items.end()) _items.erase(it);
    return S_OK;
  });
}

HRESULT TOPCGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                  HRESULT** ppErrors) {
  // Turning an already active item active again keeps its sent state, because setActive only
  // forgets it on a change.
  return PerHandle(dwCount, phServer, ppErrors, [this, bActive](TOPCItem& item, DWORD) {
    if (bActive && !item.active()) _reported = false;  // reported at the next scan
    item.setActive(bActive != 0);
    return S_OK;
  });
}

HRESULT TOPCGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                    HRESULT** ppErrors) {
  // Checked before PerHandle so a null array is never indexed; a zero count still reaches
  // PerHandle's E_INVALIDARG.
  if (!phClient && dwCount > 0) return E_INVALIDARG;
  return PerHandle(dwCount, phServer, ppErrors, [phClient](TOPCItem& item, DWORD i) {
    item.setClientHandle(phClient[i]);
    return S_OK;
  });
}

HRESULT TOPCGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                HRESULT** ppErrors) {
  if (!pRequestedDatatypes && dwCount > 0) return E_INVALIDARG;
  return PerHandle(dwCount, phServer, ppErrors, [pRequestedDatatypes](TOPCItem& item, DWORD i) {
    VARTYPE vt = pRequestedDatatypes[i];
    // Unlike AddItems, 0 goes through setRequestedDataType and is stored as the current canonical
    // type. Example: 0 on a VT_R4 item stores VT_R4.
    if (vt > VT_I8) return OPC_E_BADTYPE;
    item.setRequestedDataType(vt);
    return S_OK;
  });
}

// An empty group gives S_FALSE with a null enumerator. The snapshot is taken under the lock, so
// later item changes do not reach the enumerator.
HRESULT TOPCGroup::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) {
  try {
    if (!ppUnk) return E_POINTER;
    *ppUnk = nullptr;
    TOpcGuard g(_lock);
    if (_items.empty()) return S_FALSE;
    std::vector<TOPCItemAttributes> snaps;
    snaps.reserve(_items.size());
    for (auto& it : _items) {
      TOPCItemAttributes a;
      a._active = it->active();
      a._itemID = it->ref();
      a._requestedDataType = it->requestedDataType();
      a._canonicalDataType = it->canonicalDataType();
      a._clientHandle = it->clientHandle();
      a._serverHandle = it->serverHandle();
      a._accessRights = it->accessRights();
      snaps.push_back(std::move(a));
    }
    auto e = zelcom::ComPtr<IEnumOPCItemAttributes>::Adopt(new TOPCItemAttEnumerator(std::move(snaps)));
    return e->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// ---- IOPCGroupStateMgt

HRESULT TOPCGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                            FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                            OPCHANDLE* phServerGroup) {
  try {
    TOpcGuard g(_lock);
    // The name is the only allocation, so it is done first; on failure no other output has been
    // written.
    if (ppName) {
      *ppName = Utf8ToTaskString(_name);
      if (!*ppName) return E_OUTOFMEMORY;
    }
    if (pUpdateRate) *pUpdateRate = _requestedUpdateRate;
    if (pActive) *pActive = _active ? TRUE : FALSE;
    // The time bias is always reported as 0, and SetState ignores it.
    if (pTimeBias) *pTimeBias = 0;
    if (pPercentDeadband) *pPercentDeadband = _percentDeadband;
    if (pLCID) *pLCID = _LCID;
    if (phClientGroup) *phClientGroup = _clientHandle;
    if (phServerGroup) *phServerGroup = _serverHandle;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TOPCGroup::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                            LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                            OPCHANDLE* phClientGroup) {
  (void)pTimeBias;
  // Validated before the lock and before any change, so a bad deadband such as 150.0 leaves the
  // whole state untouched.
  if (pPercentDeadband && !validDeadband(*pPercentDeadband)) return E_INVALIDARG;
  TOpcGuard g(_lock);
  if (pPercentDeadband) _percentDeadband = *pPercentDeadband;
  // Rates below 10 are raised, e.g. 0 becomes 10, and the revised rate then reports 10.
  if (pRequestedUpdateRate) _requestedUpdateRate = validateRequestedUpDateRate(*pRequestedUpdateRate);
  if (pActive) {
    // A group that turns active reports every active item at the next scan.
    if (*pActive && !_active) {
      // Forgetting the sent state makes every active item count as changed at the next report.
      for (auto& it : _items) it->forgetSent();
      _reported = false;
    }
    _active = *pActive != 0;
  }
  if (pLCID) _LCID = *pLCID;
  if (phClientGroup) _clientHandle = *phClientGroup;
  if (pRevisedUpdateRate) *pRevisedUpdateRate = _requestedUpdateRate;
  return S_OK;
}

HRESULT TOPCGroup::SetName(LPCWSTR szName) {
  try {
    std::string name = OleToUtf8(szName);
    if (name.empty()) return E_INVALIDARG;
    if (!_server) return E_FAIL;
    // The name check takes the server's lock, before the group's.
    if (_server->FindGroupByName(name)) return OPC_E_DUPLICATENAME;
    TOpcGuard g(_lock);
    _name = name;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TOPCGroup::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
  try {
    if (!ppUnk) return E_POINTER;
    *ppUnk = nullptr;
    if (!_server) return E_FAIL;
    TDA2* server = _server;
    std::string requested = OleToUtf8(szName);
    // The server lock is held from the name check through creation, so the chosen name is still
    // free when the clone joins the list.
    TOpcGuard sg(server->Lock());
    if (!requested.empty() && server->FindGroupByName(requested)) return OPC_E_DUPLICATENAME;
    std::string name = requested;
    // Appends 1, 2, … to this group's name while FindGroupByName still finds the candidate.
    // Example: source "G" with "G1" taken yields "G2".
    for (unsigned n = 1; server->FindGroupByName(name); ++n) name = _name + std::to_string(n);
    // A clone starts inactive and private; it is the client's own copy to change.
    TOPCGroup* c = TOPCGroup::Create(server, name, false, _requestedUpdateRate, _clientHandle, _LCID);
    if (!c) return E_OUTOFMEMORY;
    // The clone lives by client refs; an interface it does not answer takes it away again.
    auto hold = zelcom::ComPtr<IUnknown>::Adopt(c->Unknown());
    {
      TOpcGuard g(_lock);
      c->_percentDeadband = _percentDeadband;
      c->_items.reserve(_items.size());
      for (auto& it : _items) {
        // Each copy gets a fresh handle from MakeItemServerHandle, so the clone's server handles
        // differ from the source's. Proxies are shared, and no sent state is copied.
        auto copy = std::make_unique<TOPCItem>(server, c, it->proxy(), it->ref());
        copy->setActive(it->active());
        copy->setClientHandle(it->clientHandle());
        copy->setRequestedDataTypeRaw(it->requestedDataType());
        c->_byHandle.emplace(copy->serverHandle(), copy.get());
        c->_items.push_back(std::move(copy));
      }
    }
    // If riid is not answered, hold drops the only reference on return and the clone leaves the
    // server again through its destructor.
    return c->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// ---- IOPCPublicGroupStateMgt

HRESULT TOPCGroup::GetState(BOOL* pPublic) {
  // A null pointer gives E_INVALIDARG here, not E_POINTER.
  if (!pPublic) return E_INVALIDARG;
  *pPublic = _public ? TRUE : FALSE;
  return S_OK;
}

// No method in this file sets the group private again.
HRESULT TOPCGroup::MoveToPublic() {
  TOpcGuard g(_lock);
  _public = true;
  return S_OK;
}

// ---- IOPCSyncIO

HRESULT TOPCGroup::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                        OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) {
  try {
    if (!ppItemValues || !ppErrors) return E_POINTER;
    *ppItemValues = nullptr;
    *ppErrors = nullptr;
    if (dwCount == 0 || !phServer) return E_INVALIDARG;
    auto* states = static_cast<OPCITEMSTATE*>(taskMemAlloc(dwCount, tmaItemState));
    auto* errors = static_cast<HRESULT*>(taskMemAlloc(dwCount, tmaHResult));
    if (!states || !errors) {
      CoTaskMemFree(states);
      CoTaskMemFree(errors);
      return E_OUTOFMEMORY;
    }
    TOpcGuard g(_lock);
    // Only a cache read of an inactive group is out of service, and its value is still read.
    // Example: OPC_DS_CACHE on an inactive group gives OPC_QUALITY_OUT_OF_SERVICE, while
    // OPC_DS_DEVICE always gives the proxy's quality.
    bool outOfService = dwSource != OPC_DS_DEVICE && !_active;
    HRESULT result = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
      TOPCItem* item = FindItem(phServer[i]);
      errors[i] = item ? item->readItemValueStateTime(states[i], outOfService) : OPC_E_INVALIDHANDLE;
      // Out of memory aborts the whole call. Values already read are cleared before both arrays
      // are freed, since the client receives nothing. Other errors stay per item.
      if (errors[i] == E_OUTOFMEMORY) {
        for (DWORD j = 0; j < i; ++j) VariantClear(&states[j].vDataValue);
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
        return E_OUTOFMEMORY;
      }
      if (errors[i] != S_OK) result = S_FALSE;
    }
    *ppItemValues = states;
    *ppErrors = errors;
    return result;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT TOPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                         HRESULT** ppErrors) {
  if (!pItemValues && dwCount > 0) return E_INVALIDARG;
  // Rights are checked before the proxy is called. The proxy's HRESULT becomes the item's entry,
  // and anything but S_OK turns the call into S_FALSE.
  return PerHandle(dwCount, phServer, ppErrors, [pItemValues](TOPCItem& item, DWORD i) {
    if (!item.writeable()) return OPC_E_BADRIGHTS;
    return item.writeItemValue(pItemValues[i]);
  });
}
