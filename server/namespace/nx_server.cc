// The item tree of a server object, its browse position and lookups.
#include "server/namespace/nx_server.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "com/ole_text.h"
#include "common/helpers/message_boxes.h"
#include "common/platform/text.h"
#include "server/namespace/case_fold.h"
#include "server/opcda/opc_util.h"

TInitServerFun g_PInitServer = nullptr;

// Every key stored in AllItems and every key looked up in it goes through this one fold, so the
// order set by the sort in CompleteInit is the same order the binary search in FindSorted expects.
std::string FoldCase(const std::string& s) { return FoldCaseUtf8(s); }

namespace {

bool FoldedLess(const std::pair<std::string, TValueProxy*>& a,
                const std::pair<std::string, TValueProxy*>& b) {
  // Only the folded keys are compared, never the proxies. So equal_range gathers every spelling
  // that folds alike, and stable_sort keeps such entries in insertion order.
  return a.first < b.first;
}

// The proxy of key in a sorted list: of exactly that spelling, else the first that
// differs only in letter case; null when none.
TValueProxy* FindSorted(const TProxyList& list, const std::string& key) {
  std::string k = FoldCase(key);
  // The binary search needs the list sorted by FoldedLess, which AllItems is only after
  // CompleteInit. Example: ids "A.B" and "a.B" both fold to "a.b". A lookup of "a.B" returns the
  // second through the exact-match loop; a lookup of "A.b" matches neither exactly and falls to
  // the first entry in the range.
  auto [lo, hi] = std::equal_range(list.begin(), list.end(), std::make_pair(k, nullptr), FoldedLess);
  for (auto it = lo; it != hi; ++it)
    if (it->second->_ref == key) return it->second;
  return lo != hi ? lo->second : nullptr;
}

bool Selected(TValueProxy& item, VARTYPE vtype, DWORD rights) {
  // VT_EMPTY means any type and a rights value of 0 means any rights. Otherwise one shared bit is
  // enough, so a read-only filter also lists read-write items.
  return (vtype == VT_EMPTY || item.fType == vtype) && (rights == 0 || (item.accessRights() & rights) != 0);
}

}  // namespace

// ---- TValueProxy

TValueProxy::TValueProxy(const std::string& name) : TOPCItemProxy(name) { VariantInit(&fValue); }

TValueProxy::~TValueProxy() { VariantClear(&fValue); }

// This is the time of the call, not the time the value last changed.
DATE TValueProxy::lastUpdate() { return NowLocalDate(); }

HRESULT TValueProxy::value(VARIANT* out) {
  // With a read callback set, fValue is never read.
  if (pRead) return pRead(this, out);
  return VariantCopy(out, &fValue);
}

HRESULT TValueProxy::write(const VARIANT& v) {
  // The read-only check runs before the callback, so pWrite never sees a write to a read-only
  // item.
  if (isReadOnly) return OPC_E_BADRIGHTS;
  if (pWrite) return pWrite(this, v);
  // VariantCopy clears fValue before copying into it. The const_cast is only there to fit its
  // non-const parameter.
  return VariantCopy(&fValue, const_cast<VARIANT*>(&v));
}

// ---- TOpcVarGroup

TValueProxy* TOpcVarGroup::AddItem(std::unique_ptr<TValueProxy> item) {
  // The vector holds unique_ptrs, so the returned pointer stays valid when later push_backs
  // reallocate the vector.
  item->VarGroup = this;
  Items.push_back(std::move(item));
  return Items.back().get();
}

TOpcVarGroup* TOpcVarGroup::FindChildGroup(const std::string& sName) const {
  // Matching is exact and takes the first child in insertion order.
  for (const auto& g : Groups)
    if (g->Name == sName) return g.get();
  return nullptr;
}

TValueProxy* TOpcVarGroup::FindItem(const std::string& aName) const {
  // The exact pass runs first, so an exact spelling wins even when a case variant was added
  // earlier.
  for (const auto& it : Items)
    if (it->ShortName == aName) return it.get();
  std::string k = FoldCase(aName);
  for (const auto& it : Items)
    if (FoldCase(it->ShortName) == k) return it.get();
  return nullptr;
}

std::string TOpcVarGroup::FullId() const {
  // FullPrefix ends in '.' unless it is empty. Example: "A.B." gives "A.B", and the root gives "".
  // Both are set only by InitAddFullName.
  return FullPrefix.empty() ? FullPrefix : FullPrefix.substr(0, FullPrefix.size() - 1);
}

void TOpcVarGroup::InitAddFullName(TProxyList& list) {
  // The parent's prefix must already be set, which the recursion guarantees by naming a parent
  // before its children. Example: root "" gives "", child "A" gives "A.", grandchild "B" gives
  // "A.B.", so its item "x" gets the id "A.B.x".
  FullPrefix = (Parent ? Parent->FullPrefix : std::string()) + Name;
  if (!FullPrefix.empty()) FullPrefix += '.';
  for (const auto& it : Items) {
    it->_ref = FullPrefix + it->ShortName;
    // The list is left unsorted here; CompleteInit sorts it afterwards.
    list.emplace_back(FoldCase(it->_ref), it.get());
  }
  for (const auto& g : Groups) g->InitAddFullName(list);
}

void TOpcVarGroup::Sort() {
  // The sort is stable, so short names that fold alike keep their insertion order, and FindItem's
  // folded pass still returns the earliest one added.
  std::stable_sort(Items.begin(), Items.end(), [](const auto& a, const auto& b) {
    return FoldCase(a->ShortName) < FoldCase(b->ShortName);
  });
  for (const auto& g : Groups) g->Sort();
}

void TOpcVarGroup::FillFlatItemList(std::vector<std::string>& list, VARTYPE vtype, DWORD rights) const {
  // Items of a group are listed as full ids before those of its subgroups, depth first.
  for (const auto& it : Items)
    if (Selected(*it, vtype, rights)) list.push_back(it->_ref);
  for (const auto& g : Groups) g->FillFlatItemList(list, vtype, rights);
}

void TOpcVarGroup::FillLeafItemList(std::vector<std::string>& list, VARTYPE vtype, DWORD rights) const {
  // Only this group's own items are listed, by short name.
  for (const auto& it : Items)
    if (Selected(*it, vtype, rights)) list.push_back(it->ShortName);
}

void TOpcVarGroup::FillGroupList(std::vector<std::string>& list, VARTYPE vtype) const {
  (void)vtype;
  for (const auto& g : Groups) list.push_back(g->Name);
}

// ---- TNxBaseOPCGroup

TOPCGroup* TNxBaseOPCGroup::Create(TDA2* server, const std::string& name, bool active,
                                   DWORD requestedUpdateRate, OPCHANDLE clientHandle, DWORD lcid) {
  // Any exception becomes a null result, so the caller gets no HRESULT.
  try {
    auto* g = new TNxBaseOPCGroup(server, name, active, requestedUpdateRate, clientHandle, lcid);
    g->classInfo().AnswerGroupInterface();  // the type library's IOPCGroup
    return Register(g, server);
  } catch (...) {
    return nullptr;
  }
}

// ---- TNxBaseOPCServer

TNxBaseOPCServer* TNxBaseOPCServer::Create() {
  auto* s = new TNxBaseOPCServer();
  try {
    s->Initialize();
  } catch (...) {
    // Release drops the only reference, and the rethrow means no half-built object is ever
    // returned.
    s->Release();
    throw;
  }
  return s;
}

void TNxBaseOPCServer::Initialize() {
  TDA2::Initialize();
  if (OpcIsLog()) OpcLog("+++ZelOpcServerV3_Create");
  AllItems.clear();
  RootVarGroup_ = std::make_unique<TOpcVarGroup>("");
  RootVarGroup_->Server = this;
  // The init callback normally calls CompleteInit, which points this at the root. Without that
  // call AllItems stays empty and FindProxy finds nothing, although folders can still be browsed.
  CurVarGroup = nullptr;
  if (g_PInitServer) {
    g_PInitServer(this);
  } else {
    MessageBoxes().Error("NoInitlizeServer", "Error");
  }
  // A tree that was never completed still browses from its root.
  if (!CurVarGroup) CurVarGroup = RootVarGroup_.get();
}

TNxBaseOPCServer::~TNxBaseOPCServer() {
  if (OpcIsLog()) OpcLog("---ZelOpcServerV3_Destroy");
  DetachGroups();  // items point into the tree
  // AllItems holds raw pointers into the tree, so it is emptied before the tree is freed.
  AllItems.clear();
  CurVarGroup = nullptr;
  RootVarGroup_.reset();
}

void TNxBaseOPCServer::Close(const std::string& reason) {
  TDA2::Close(reason);
  // AllItems is cleared before the old root goes, so no key is left pointing at a freed proxy. The
  // fresh empty root keeps browse calls working; they just find nothing.
  AllItems.clear();
  RootVarGroup_ = std::make_unique<TOpcVarGroup>("");
  RootVarGroup_->Server = this;
  CurVarGroup = RootVarGroup_.get();
}

TOpcVarGroup* TNxBaseOPCServer::AddVarGroup(std::unique_ptr<TOpcVarGroup> aGroup,
                                            TOpcVarGroup* aParent) {
  if (!aParent) aParent = RootVarGroup_.get();
  aGroup->Server = this;
  // The parent link is what ChangePosUp and InitAddFullName follow.
  aGroup->Parent = aParent;
  aParent->Groups.push_back(std::move(aGroup));
  return aParent->Groups.back().get();
}

void TNxBaseOPCServer::CompleteInit() {
  // Items added after this call get no id and are not found until CompleteInit runs again. Ids are
  // set first; Sort only reorders Items inside each group and leaves the list untouched.
  AllItems.clear();
  RootVarGroup_->InitAddFullName(AllItems);
  RootVarGroup_->Sort();
  std::stable_sort(AllItems.begin(), AllItems.end(), FoldedLess);
  CurVarGroup = RootVarGroup_.get();
}

TValueProxy* TNxBaseOPCServer::FindProxy(const std::string& ref) { return FindSorted(AllItems, ref); }

TValueProxy* TNxBaseOPCServer::GetAt(int idx) {
  // Indices follow folded-id order: index 0 is the alphabetically first folded id.
  if (idx < 0 || static_cast<size_t>(idx) >= AllItems.size()) return nullptr;
  return AllItems[static_cast<size_t>(idx)].second;
}

bool TNxBaseOPCServer::CheckFlatName(const std::string& sName) {
  return FindSorted(AllItems, sName) != nullptr;
}

std::string TNxBaseOPCServer::ExpandFullName(const std::string& nameInGroup) {
  std::string out;
  // The order of tries is an item of the current folder, then a child folder, then a full id
  // anywhere. Example: at "A", "x" gives "A.x", the subfolder "B" gives "A.B", and an existing
  // "C.y" comes back as typed. An empty result means the name is unknown.
  if (CurVarGroup) {
    if (TValueProxy* p = CurVarGroup->FindItem(nameInGroup)) {
      out = p->_ref;
    } else if (TOpcVarGroup* g = CurVarGroup->FindChildGroup(nameInGroup)) {
      out = g->FullId();  // what OPC_BROWSE_TO takes
    }
  }
  if (out.empty() && CheckFlatName(nameInGroup)) out = nameInGroup;
  return out;
}

std::string TNxBaseOPCServer::RemoveSelfNamePrefix(const std::string& fullName) {
  // ASCII folding here: the name is ASCII, and a fold that keeps every byte in place lets
  // the positions of the folded text serve the original.
  static const std::string self = LowerCase("ZelOpcServer3.ZELOPC");
  std::string out;
  // Every occurrence is cut, wherever it stands. For the server name followed by ".A.x" the result
  // is ".A.x", because the dot after the name stays.
  std::string folded = LowerCase(fullName);
  size_t i = 0;
  while (i < fullName.size()) {
    // compare clamps the length at the end of the text, so a partial match at the tail never
    // matches.
    if (folded.compare(i, self.size(), self) == 0) {
      i += self.size();
    } else {
      out += fullName[i++];
    }
  }
  return out;
}

HRESULT TNxBaseOPCServer::ChangePosUp() {
  // At the root Parent is null, so the call fails and the position stays.
  if (!CurVarGroup || !CurVarGroup->Parent) return E_FAIL;
  CurVarGroup = CurVarGroup->Parent;
  return S_OK;
}

HRESULT TNxBaseOPCServer::ChangePosDown(const std::string& sName) {
  if (sName.empty() || !CurVarGroup) return E_FAIL;
  // Only an exact-case name among the current folder's children matches.
  TOpcVarGroup* g = CurVarGroup->FindChildGroup(sName);
  if (!g) return E_FAIL;
  CurVarGroup = g;
  return S_OK;
}

namespace {

// The folder below `from` that path names: folder names as they stand (blanks, and dots
// inside a name, included) joined by '.', or a name in double quotes; where names of
// several children fit, each is tried in turn. Null when nothing fits.
TOpcVarGroup* ResolvePath(TOpcVarGroup* from, std::string_view path, int depth = 0) {
  // An empty rest stands for the current folder, so ChangePosTo("") moves to the root.
  if (path.empty()) return from;
  if (depth > 64) return nullptr;  // deeper than any tree here: a pathological path
  // After a matched name, the path must either end or go on with '.'. Example: with children "A"
  // and "AB", the path "AB.x" skips "A" (next char 'B') and continues into "AB" with "x".
  auto rest = [&](size_t len) -> std::optional<std::string_view> {
    if (len == path.size()) return std::string_view();
    if (path[len] == '.') return path.substr(len + 1);
    return std::nullopt;
  };
  // A quoted name runs to the next '"' with no escapes. If it fails, the plain loop below still
  // tries the text, quote included.
  if (path.front() == '"') {
    size_t close = path.find('"', 1);
    if (close != std::string_view::npos)
      if (auto r = rest(close + 1))
        if (TOpcVarGroup* g = from->FindChildGroup(std::string(path.substr(1, close - 1))))
          if (TOpcVarGroup* found = ResolvePath(g, *r, depth + 1)) return found;
  }
  // This is backtracking: with a folder "A" that has a child "B", and a sibling folder named
  // "A.B", the path "A.B" takes whichever succeeds first in child order.
  for (const auto& g : from->Groups) {
    const std::string& n = g->Name;
    // Children with empty names are skipped, since they would match without using up any of the
    // path.
    if (n.empty() || path.compare(0, n.size(), n) != 0) continue;
    if (auto r = rest(n.size()))
      if (TOpcVarGroup* found = ResolvePath(g.get(), *r, depth + 1)) return found;
  }
  return nullptr;
}

}  // namespace

HRESULT TNxBaseOPCServer::ChangePosTo(const std::string& sName) {
  // '/' and '\' separate like '.'.
  std::string path = sName;
  // The replacement also runs inside quotes, so a folder whose name holds '/' or '\' cannot be
  // reached here.
  std::replace(path.begin(), path.end(), '/', '.');
  std::replace(path.begin(), path.end(), '\\', '.');
  // The search always starts at the root, unlike ChangePosDown. On failure the position is
  // unchanged.
  TOpcVarGroup* g = ResolvePath(RootVarGroup_.get(), path);
  if (!g) return E_FAIL;
  CurVarGroup = g;
  return S_OK;
}

void TNxBaseOPCServer::FillFlatItemList(std::vector<std::string>& list, VARTYPE vtype, DWORD rights) {
  if (CurVarGroup) CurVarGroup->FillFlatItemList(list, vtype, rights);
}

void TNxBaseOPCServer::FillLeafItemList(std::vector<std::string>& list, VARTYPE vtype, DWORD rights) {
  if (CurVarGroup) CurVarGroup->FillLeafItemList(list, vtype, rights);
}

void TNxBaseOPCServer::FillGroupList(std::vector<std::string>& list, VARTYPE vtype) {
  if (CurVarGroup) CurVarGroup->FillGroupList(list, vtype);
}

// The root's name is empty, so at the root this returns "".
std::string TNxBaseOPCServer::CurrentBranchName() { return CurVarGroup ? CurVarGroup->Name : std::string(); }

void TNxBaseOPCServer::Scan() {
  TDA2::Scan();
  // Items are scanned in folded-id order; items missing from AllItems are never scanned.
  for (auto& [key, proxy] : AllItems)
    if (proxy->pScan) proxy->pScan(proxy);
}

TOPCGroup* TNxBaseOPCServer::CreateGroup(const std::string& name, bool active,
                                         DWORD requestedUpdateRate, OPCHANDLE clientHandle,
                                         DWORD lcid) {
  return TNxBaseOPCGroup::Create(this, name, active, requestedUpdateRate, clientHandle, lcid);
}

void TNxBaseOPCServer::GetServerInfo(OPCSERVERSTATUS& status) {
  // Everything TDA2's version fills is replaced, so its vendor text is not made at all.
  status.wMajorVersion = 3;
  status.wMinorVersion = 1;
  status.wBuildNumber = 0;
  // The old text is freed before it is replaced.
  CoTaskMemFree(status.szVendorInfo);
  // The text is in task memory, which whoever receives the status must free.
  status.szVendorInfo = Utf8ToTaskString("ZEL Net OPC Server");
}

size_t TNxBaseOPCServer::GetServersCount() {
  TOpcGuard g(g_OpcServersLock);
  return g_OpcServers.size();
}

TNxBaseOPCServer* TNxBaseOPCServer::GetServer(size_t idx) {
  TOpcGuard g(g_OpcServersLock);
  // dynamic_cast yields null for a server object of another type in the list.
  return idx < g_OpcServers.size() ? dynamic_cast<TNxBaseOPCServer*>(g_OpcServers[idx]) : nullptr;
}
