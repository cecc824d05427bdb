// What OPC DA clients of other makers rely on, driven through the COM interfaces: the
// type they asked for on every read path, conversion failures as bad values with their
// error, writes answered with what became of them, current qualities, exact spellings,
// reports and completions at the next scan, Refresh2 that cannot call back, browsing by
// full branch ids and access-rights masks, and the group state a client set.
#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/log/link_texts.h"
#include "common/platform/clock.h"
#include "server/opcda/da2.h"
#include "server/opcda/opc_util.h"
#include "tests/common/da_runtime.h"
#include "tests/unit/opcda/callback_sink.h"
#include "tests/unit/opcda/test_support.h"

namespace opcda_test {
namespace {

using zelcom::ComPtr;

// The steady clock the tests drive by hand: SetUp installs TestSteady as the source and starts it
// at 7000000, and Tick adds to it, so time moves only when a test says so.
int64_t g_steady = 0;
int64_t TestSteady() { return g_steady; }

// A namespace server whose lookup fails with an exception for one id: the out-of-memory
// case half-way through an item method.
class ThrowingServer final : public TNxBaseOPCServer {
 public:
  // Initialize runs before the pointer is handed out; the caller takes it over, as the
  // ValidateItems test does with ComPtr::Adopt.
  static ThrowingServer* Make() {
    auto* s = new ThrowingServer();
    s->Initialize();
    return s;
  }
  // Only the exact id "throw" raises std::bad_alloc; every other id goes to the base lookup, so
  // one bad id can sit among good ones in the same call.
  TValueProxy* FindProxy(const std::string& ref) override {
    if (ref == "throw") throw std::bad_alloc();
    return TNxBaseOPCServer::FindProxy(ref);
  }
};

// Project "P" (groups used): A analog, S text, F double, L integer, B discrete, R
// read-only analog, T and t two analog values whose names differ only in case, V in the
// folders "Sub Folder" and "Inner". Project "Q.1" (a dot in its display name) with Y;
// project "Off" offline with X.
const std::vector<TDaTestDevice> kDevices = {
    {"P", 1,
     {{"A", "", 3, 0}, {"S", "", 5, 0}, {"F", "", 4, 0}, {"L", "", 2, 0}, {"B", "", 1, 0},
      {"R", "", 3, 1}, {"T", "", 3, 0}, {"t", "", 3, 0}, {"V", "Sub Folder.Inner", 3, 0}}},
    {"Q.1", 0, {{"Y", "", 3, 0}}},
    {"Off", 0, {{"X", "", 3, 0}}},
};

// One group as a client holds it: the interfaces queried from its IUnknown, the Sink advised on
// it, and item handles and results appended in the order of every Add, so items[1] is the second
// id ever added to the group.
struct Group {
  ComPtr<IUnknown> unk;
  OPCHANDLE hServer = 0;
  ComPtr<IOPCItemMgt> mgt;
  ComPtr<IOPCSyncIO> sync;
  ComPtr<IOPCAsyncIO2> io;
  ComPtr<IOPCGroupStateMgt> state;
  ComPtr<Sink> sink;
  std::vector<OPCHANDLE> items;
  std::vector<OPCITEMRESULT> results;

  // Swapping leaves the sink's list empty, so the next Take returns only the callbacks recorded
  // since this one.
  std::vector<Call> Take() {
    std::vector<Call> out;
    out.swap(sink->calls);
    return out;
  }
  // Returns one error per id. Handles and results are appended even for ids that failed, which
  // keeps indexes aligned with ids; if AddItems returned no error array, nothing is appended and
  // the result is empty.
  std::vector<HRESULT> Add(std::vector<const char*> ids, VARTYPE vt = VT_EMPTY, BOOL active = TRUE) {
    ItemDefs defs(ids, vt);
    for (auto& d : defs.defs) d.bActive = active;
    OPCITEMRESULT* r = nullptr;
    HRESULT* e = nullptr;
    mgt->AddItems(defs.count(), defs.defs.data(), &r, &e);
    std::vector<HRESULT> out;
    for (size_t i = 0; e && i < ids.size(); ++i) {
      out.push_back(e[i]);
      items.push_back(r[i].hServer);
      results.push_back(r[i]);
    }
    CoTaskMemFree(r);
    CoTaskMemFree(e);
    return out;
  }
  // Only the active flag is passed; the null pointers leave the other group state as it was.
  HRESULT SetActive(BOOL active) {
    return state->SetState(nullptr, nullptr, &active, nullptr, nullptr, nullptr, nullptr);
  }
};

// One read of one item as a client saw it.
struct Seen {
  // The defaults match no expected case, so a failed read or a callback without values can never
  // pass for a real result.
  VARTYPE vt = VT_ILLEGAL;
  std::string text;
  HRESULT error = E_UNEXPECTED;
  WORD quality = 0xFFFF;
};

class ClientContractTest : public LeakCheck {
 protected:
  // The clock source goes in before Serve, and project 2 ("Off") is marked ncsError so its device
  // counts as offline from the start.
  void SetUp() override {
    LeakCheck::SetUp();
    SetSteadySource(TestSteady);
    g_steady = 7000000;
    rt_.main.SPrj(2).NetState = ncsError;
    rt_.Serve();
    server_ = ComPtr<IOPCServer>::Adopt(TNxBaseOPCServer::Create());
    server_.As(IID_IOPCBrowseServerAddressSpace, &browse_);
    server_.As(IID_IOPCItemProperties, &props_);
  }
  // Groups and server pointers are released before LeakCheck::TearDown so the leak check sees only
  // what the server itself still holds.
  void TearDown() override {
    groups_.clear();
    props_.Reset();
    browse_.Reset();
    server_.Reset();
    SetSteadySource(nullptr);
    LeakCheck::TearDown();
  }
  // Indexes follow kDevices: Var(0, 6) is T, Var(0, 7) is t, Var(2, 0) is X.
  TZelVarItem& Var(size_t prj, size_t i) { return *rt_.main.SPrj(prj).Vars[i]; }
  // One call is one scan after ms of time, 200 by default; the reports and completions of that
  // scan are in the sinks by the time it returns.
  void Tick(int64_t ms = 200) {
    g_steady += ms;
    ScanOPCServers();
  }

  // Adds a group with client handle 9 and the given rate, active flag and deadband, then advises a
  // new Sink. The cookie is dropped, so the sink stays connected until the group is removed.
  Group& Open(DWORD rate = 1000, BOOL active = TRUE, FLOAT* deadband = nullptr) {
    groups_.emplace_back();
    Group& g = groups_.back();
    DWORD revised = 0;
    EXPECT_EQ(server_->AddGroup(nullptr, active, rate, 9, nullptr, deadband, 0, &g.hServer, &revised,
                                IID_IUnknown, g.unk.Receive()),
              S_OK);
    g.unk.As(IID_IOPCItemMgt, &g.mgt);
    g.unk.As(IID_IOPCSyncIO, &g.sync);
    g.unk.As(IID_IOPCAsyncIO2, &g.io);
    g.unk.As(IID_IOPCGroupStateMgt, &g.state);
    g.sink = ComPtr<Sink>::Adopt(new Sink());
    ComPtr<IConnectionPointContainer> cpc;
    g.unk.As(IID_IConnectionPointContainer, &cpc);
    ComPtr<IConnectionPoint> cp;
    cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.Receive());
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(g.sink.Get(), &cookie), S_OK);
    return g;
  }
  // Reads item i from the cache; if the call itself fails, the default Seen comes back. The value
  // text goes through Text, so a BSTR reads as "s:..." and an I4 holding DISP_E_TYPEMISMATCH as
  // "mismatch".
  Seen SyncRead(Group& g, size_t i) {
    OPCITEMSTATE* st = nullptr;
    HRESULT* e = nullptr;
    Seen s;
    if (FAILED(g.sync->Read(OPC_DS_CACHE, 1, &g.items[i], &st, &e))) return s;
    s = {st[0].vDataValue.vt, Text(st[0].vDataValue), e[0], st[0].wQuality};
    VariantClear(&st[0].vDataValue);
    CoTaskMemFree(st);
    CoTaskMemFree(e);
    return s;
  }
  // Writes to the group's first item only; the result holds its one per-item error, or nothing if
  // the call itself failed.
  std::vector<HRESULT> SyncWrite(Group& g, VARIANT v) {
    HRESULT* e = nullptr;
    std::vector<HRESULT> out;
    if (SUCCEEDED(g.sync->Write(1, &g.items[0], &v, &e))) out.push_back(e[0]);
    CoTaskMemFree(e);
    return out;
  }
  // The VARIANT is taken over from the returned array as it is; on a failed call it stays VT_EMPTY
  // and *error is not touched.
  VARIANT Property(const char* id, DWORD pid, HRESULT* error = nullptr) {
    std::u16string w = W(id);
    VARIANT* data = nullptr;
    HRESULT* e = nullptr;
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(props_->GetItemProperties(w.data(), 1, &pid, &data, &e))) {
      v = data[0];
      if (error) *error = e[0];
    }
    CoTaskMemFree(data);
    CoTaskMemFree(e);
    return v;
  }
  // Names at the current browse position with no data type filter; rights is the access mask, 0
  // for none.
  std::vector<std::string> Browse(OPCBROWSETYPE type, DWORD rights) {
    return BrowseIds(browse_.Get(), type, VT_EMPTY, rights);
  }
  // Takes UTF-8; OPC_BROWSE_TO with "" goes back to the root, which the dotted-name step relies
  // on.
  HRESULT Move(OPCBROWSEDIRECTION dir, const std::string& to) {
    std::u16string w = Utf8ToUtf16(to);
    return browse_->ChangeBrowsePosition(dir, w.c_str());
  }
  // Resolves a name at the current browse position to a full item id; the call's result goes to
  // *hr.
  std::string ItemId(const char* in, HRESULT* hr) {
    std::u16string w = W(in);
    LPWSTR out = nullptr;
    *hr = browse_->GetItemID(w.data(), &out);
    std::string s = OleToUtf8(out);
    CoTaskMemFree(out);
    return s;
  }

  // Declared first, so it is destroyed after the server pointers below.
  TDaTestRuntime rt_{kDevices, true};
  ComPtr<IOPCServer> server_;
  ComPtr<IOPCBrowseServerAddressSpace> browse_;
  ComPtr<IOPCItemProperties> props_;
  // A deque keeps the references Open hands out valid while later groups are added.
  std::deque<Group> groups_;
};

// Uses the first item only; a write or cancel completion has no values and gives the default Seen.
Seen FromCall(const Call& c) {
  if (c.values.empty()) return {};
  return {c.types[0], c.values[0], c.errors[0], c.qualities[0]};
}

bool operator==(const Seen& a, const Seen& b) {
  return a.vt == b.vt && a.text == b.text && a.error == b.error && a.quality == b.quality;
}
// The error prints in hex and the stream goes back to decimal before the quality.
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << "vt " << s.vt << " \"" << s.text << "\" error " << std::hex << s.error << " quality "
           << std::dec << s.quality;
}

// ---- the requested type on every read path; a failed conversion is a bad value

TEST_F(ClientContractTest, EveryReadPathDeliversTheRequestedTypeOrTheConversionsError) {
  // Each case expects the same Seen from sync Read, OnReadComplete, the first OnDataChange and
  // Refresh2.
  constexpr WORD good = OPC_QUALITY_GOOD, bad = OPC_QUALITY_BAD;
  struct Case {
    const char* id;
    VARTYPE requested;
    double value;
    Seen want;
  } cases[] = {
      {"P.A", VT_EMPTY, 2.5, {VT_R4, "2.5", S_OK, good}},     // analog: canonical VT_R4
      {"P.A", VT_R4, 2.5, {VT_R4, "2.5", S_OK, good}},
      {"P.S", VT_EMPTY, 7, {VT_BSTR, "s:7", S_OK, good}},     // text: canonical VT_BSTR
      {"P.S", VT_BSTR, 7.25, {VT_BSTR, "s:7.25", S_OK, good}},
      {"P.B", VT_I2, 1, {VT_I2, "-1", S_OK, good}},
      {"P.L", VT_UI1, 100000, {VT_EMPTY, "", DISP_E_OVERFLOW, bad}},
      {"P.A", VT_EMPTY, 1e300, {VT_EMPTY, "", DISP_E_OVERFLOW, bad}},  // beyond a float
      {"P.$$RegInfo", VT_R8, 0, {VT_EMPTY, "", DISP_E_TYPEMISMATCH, bad}},
  };
  // Each case gets its own 60 s group, so only the first scan and the requested completions make
  // callbacks within a 200 ms tick; the group is removed at the end of the case.
  for (const Case& c : cases) {
    std::string what = std::string(c.id) + " as " + VarTypeName(c.requested);
    Group& g = Open(60000);
    // The value goes on every project "P" variable whose "P." plus name equals the id;
    // "P.$$RegInfo" matches none, so nothing is set for it.
    for (auto& v : rt_.main.SPrj(0).Vars)
      if ("P." + v->Name == c.id) v->Value = c.value;
    ASSERT_EQ(g.Add({c.id}, c.requested), std::vector<HRESULT>{S_OK}) << what;
    EXPECT_EQ(SyncRead(g, 0), c.want) << what << ": sync Read";
    DWORD cancel = 0;
    HRESULT* e = nullptr;
    ASSERT_EQ(g.io->Read(1, &g.items[0], 1, &cancel, &e), S_OK);
    CoTaskMemFree(e);
    Tick();
    auto calls = g.Take();
    // Completion first, then the report: with the 60 s rate the first report is the only data
    // change this tick.
    ASSERT_EQ(calls.size(), 2u) << what;  // the read completion, then the first report
    EXPECT_EQ(FromCall(calls[0]), c.want) << what << ": OnReadComplete";
    EXPECT_EQ(FromCall(calls[1]), c.want) << what << ": OnDataChange";
    // The master quality of a report is S_FALSE once its item is bad, S_OK while it is good.
    EXPECT_EQ(calls[1].master, c.want.quality == good ? S_OK : S_FALSE) << what;
    EXPECT_EQ(g.io->Refresh2(OPC_DS_CACHE, 2, &cancel), S_OK) << what;
    Tick();
    calls = g.Take();
    // Refresh2 returns at once and its callback comes only at the next scan.
    EXPECT_EQ(calls.size(), 1u) << what << ": Refresh2 completes at the next scan";
    if (!calls.empty()) {
      EXPECT_EQ(FromCall(calls[0]), c.want) << what << ": Refresh2";
    }
    server_->RemoveGroup(g.hServer, TRUE);
  }
}

// ---- writes are answered with what became of them

TEST_F(ClientContractTest, WritesThatAreNotTakenAnswerTheirError) {
  // Builds a VT_R8 value; it holds no memory, so cases copy it freely.
  auto number = [](double x) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = x;
    return v;
  };
  // The one BSTR serves both the sync and async write of its case and is freed only after the
  // loop.
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = Utf8ToBstr("twelve");
  struct Case {
    const char* what;
    const char* id;
    VARIANT value;
    HRESULT want;
  } cases[] = {
      {"a read-only variable", "P.R", number(1), OPC_E_BADRIGHTS},
      {"NaN", "P.A", number(std::nan("")), OPC_E_RANGE},
      {"an infinity", "P.F", number(-std::numeric_limits<double>::infinity()), OPC_E_RANGE},
      {"a text that is no number", "P.A", text, DISP_E_TYPEMISMATCH},
      {"an integer beyond 32 bits", "P.L", number(1e12), DISP_E_OVERFLOW},
      {"an analog value beyond a float", "P.A", number(1e300), DISP_E_OVERFLOW},
      {"an offline device", "Off.X", number(1), E_FAIL},
  };
  for (const Case& c : cases) {
    Group& g = Open();
    ASSERT_EQ(g.Add({c.id}), std::vector<HRESULT>{S_OK}) << c.what;
    EXPECT_EQ(SyncWrite(g, c.value), std::vector<HRESULT>{c.want}) << c.what << ": sync Write";
    DWORD cancel = 0;
    HRESULT* e = nullptr;
    // Write takes a non-const array; transaction id 5 is not checked.
    ASSERT_EQ(g.io->Write(1, &g.items[0], const_cast<VARIANT*>(&c.value), 5, &cancel, &e), S_OK);
    CoTaskMemFree(e);
    Tick();
    std::vector<HRESULT> async;
    // Only write completions count here; a report from the same scan is skipped.
    for (const Call& k : g.Take()) {
      if (k.kind != 'W') continue;
      async = k.errors;
      EXPECT_EQ(k.master, S_FALSE) << c.what;
    }
    EXPECT_EQ(async, std::vector<HRESULT>{c.want}) << c.what << ": OnWriteComplete";
    server_->RemoveGroup(g.hServer, TRUE);
  }
  VariantClear(&text);
  // Every case above must be refused before it reaches a project's write queue.
  for (size_t p = 0; p < rt_.main.PrjCount(); ++p)
    EXPECT_TRUE(rt_.main.SPrj(p).WriteQ.empty()) << "nothing refused reached a device";
  // A write that is taken still is.
  Group& g = Open();
  g.Add({"P.A"});
  EXPECT_EQ(SyncWrite(g, number(4.5)), std::vector<HRESULT>{S_OK});
  ASSERT_EQ(rt_.main.SPrj(0).WriteQ.size(), 1u);
  EXPECT_EQ(rt_.main.SPrj(0).WriteQ[0].Value, 4.5);
}

TEST_F(ClientContractTest, ReadOnlyVariablesReportReadableOnly) {
  Group& g = Open();
  g.Add({"P.R", "P.A"});
  // The mask at AddItems matches the rights property read without a group.
  EXPECT_EQ(g.results[0].dwAccessRights, static_cast<DWORD>(OPC_READABLE));
  EXPECT_EQ(g.results[1].dwAccessRights, static_cast<DWORD>(OPC_READABLE | OPC_WRITEABLE));
  EXPECT_EQ(Property("P.R", OPC_PROP_RIGHTS).iVal, OPC_READABLE);
}

// ---- the quality property is the present one

TEST_F(ClientContractTest, TheQualityPropertyIsCurrentWithoutAReadBefore) {
  struct Step {
    const char* what;
    std::function<void()> change;
    SHORT quality;
  } steps[] = {
      {"offline and never read", [] {}, OPC_QUALITY_BAD},
      {"online", [&] { rt_.main.SPrj(2).NetState = ncsRunning; Var(2, 0).Valid = true; }, OPC_QUALITY_GOOD},
      {"the device marks it", [&] { Var(2, 0).Valid = false; }, OPC_QUALITY_BAD},
  };
  // Steps build on one another: the second brings Off online and the third only flips Valid, and
  // no group ever reads X.
  for (const Step& s : steps) {
    s.change();
    VARIANT v = Property("Off.X", OPC_PROP_QUALITY);
    EXPECT_EQ(v.vt, VT_I2) << s.what;
    EXPECT_EQ(v.iVal, s.quality) << s.what;
  }
}

// ---- an exact spelling wins over one that differs in letter case

TEST_F(ClientContractTest, ExactSpellingWinsOverCaseFolding) {
  // T and t are items 6 and 7 of project "P" in kDevices.
  Var(0, 6).Value = 111;  // T
  Var(0, 7).Value = 222;  // t
  struct Case {
    const char* id;
    const char* value;
  } cases[] = {
      {"P.t", "222"},
      {"P.T", "111"},
      {"p.t", "111"},  // no exact spelling: the first of the two
  };
  // "p.t" has no exact match, so it resolves to the first of the two, T, giving 111 by both the
  // group read and the property.
  for (const Case& c : cases) {
    Group& g = Open();
    ASSERT_EQ(g.Add({c.id}), std::vector<HRESULT>{S_OK}) << c.id;
    EXPECT_EQ(SyncRead(g, 0).text, c.value) << c.id;
    VARIANT v = Property(c.id, OPC_PROP_VALUE);
    EXPECT_EQ(Text(v), c.value) << c.id << " property";
  }
  // GetItemID at "P" also keeps the exact spelling: "t" and "T" give two ids.
  ASSERT_EQ(Move(OPC_BROWSE_TO, "P"), S_OK);
  HRESULT hr = 0;
  EXPECT_EQ(ItemId("t", &hr), "P.t");
  EXPECT_EQ(ItemId("T", &hr), "P.T");
}

// ---- reports and completions at the next scan

TEST_F(ClientContractTest, TheNextScanReportsAndCompletes) {
  // A 60 s group whose first report went out; then one thing per case, and one tick.
  struct Case {
    const char* what;
    BOOL groupActive;
    std::function<void(Group&)> act;
    std::string kinds;  // of the callbacks at the next tick
  } cases[] = {
      {"items added", TRUE, [](Group& g) { g.Add({"P.F"}); }, "D"},
      {"the group activated", FALSE, [](Group& g) { g.SetActive(TRUE); }, "D"},
      {"an item activated", TRUE,
       [](Group& g) {
         HRESULT* e = nullptr;
         g.mgt->SetActiveState(1, &g.items[1], TRUE, &e);
         CoTaskMemFree(e);
       },
       "D"},
      {"an async read", TRUE,
       [](Group& g) {
         DWORD id = 0;
         HRESULT* e = nullptr;
         g.io->Read(1, &g.items[0], 1, &id, &e);
         CoTaskMemFree(e);
       },
       "R"},
      {"an async write", TRUE,
       [](Group& g) {
         VARIANT v;
         VariantInit(&v);
         v.vt = VT_R8;
         v.dblVal = 3;
         DWORD id = 0;
         HRESULT* e = nullptr;
         g.io->Write(1, &g.items[0], &v, 1, &id, &e);
         CoTaskMemFree(e);
       },
       "W"},
      {"a refresh", TRUE,
       [](Group& g) {
         DWORD id = 0;
         g.io->Refresh2(OPC_DS_CACHE, 1, &id);
       },
       "D"},
  };
  // Each case adds active A and inactive S (so items[1] is S), lets two scans send the first
  // report, drops those callbacks, acts once, and records the kinds of the callbacks of one more
  // scan.
  for (const Case& c : cases) {
    Group& g = Open(60000, c.groupActive);
    g.Add({"P.A"});
    g.Add({"P.S"}, VT_EMPTY, FALSE);
    Tick();
    Tick();
    g.Take();
    c.act(g);
    Tick();
    std::string kinds;
    for (const Call& k : g.Take()) kinds += k.kind;
    EXPECT_EQ(kinds, c.kinds) << c.what;
    server_->RemoveGroup(g.hServer, TRUE);
  }
  // Of all cases only the async write queues anything, one write of 3 to project 0.
  EXPECT_EQ(rt_.main.SPrj(0).WriteQ.size(), 1u);  // the async write reached the queue
}

TEST_F(ClientContractTest, Refresh2WithoutActiveItemsFails) {
  struct Case {
    const char* what;
    std::vector<const char*> ids;
  } cases[] = {
      {"no items", {}},
      {"only inactive items", {"P.A", "P.S"}},
  };
  // Refresh2 must fail at once and leave nothing to complete at the next scan.
  for (const Case& c : cases) {
    Group& g = Open();
    if (!c.ids.empty()) g.Add(c.ids, VT_EMPTY, FALSE);
    DWORD id = 0;
    EXPECT_EQ(g.io->Refresh2(OPC_DS_CACHE, 1, &id), E_FAIL) << c.what;
    Tick();
    EXPECT_TRUE(g.Take().empty()) << c.what;
  }
}

// ---- browsing

TEST_F(ClientContractTest, BrowsingByFullBranchIdsRightsMasksAndNamesAsTheyStand) {
  // Steps run in order and share the browse position: each later step browses from where the one
  // before it moved.
  struct Step {
    const char* what;
    std::function<bool()> check;
  } steps[] = {
      {"GetItemID of a branch gives its full id",
       [&] {
         HRESULT hr = 0;
         return Move(OPC_BROWSE_TO, "P") == S_OK && ItemId("Sub Folder", &hr) == "P.Sub Folder" && hr == S_OK;
       }},
      {"OPC_BROWSE_TO takes that id",
       [&] {
         return Move(OPC_BROWSE_TO, "P.Sub Folder") == S_OK &&
                Browse(OPC_BRANCH, 0) == std::vector<std::string>{"Inner"};
       }},
      {"names with blanks as they stand",
       [&] {
         return Move(OPC_BROWSE_TO, "P.Sub Folder.Inner") == S_OK &&
                Browse(OPC_LEAF, 0) == std::vector<std::string>{"V"};
       }},
      {"a display name with a dot",
       [&] {
         HRESULT hr = 0;
         return Move(OPC_BROWSE_TO, "") == S_OK && ItemId("Q.1", &hr) == "Q.1" &&
                Move(OPC_BROWSE_TO, "Q.1") == S_OK &&
                Browse(OPC_LEAF, OPC_WRITEABLE) == std::vector<std::string>{"$$ForceRefresh", "Y"};
       }},
      {"OPC_READABLE selects every item",
       [&] { return Move(OPC_BROWSE_TO, "P") == S_OK && Browse(OPC_LEAF, OPC_READABLE) == Browse(OPC_LEAF, 0); }},
      {"OPC_WRITEABLE leaves the read-only ones out",
       [&] {
         std::vector<std::string> w = Browse(OPC_LEAF, OPC_WRITEABLE);
         // "$$ForceRefresh" is writeable and kept; "R" and "$$RegInfo" are read-only and must be
         // left out.
         return std::find(w.begin(), w.end(), "R") == w.end() &&
                std::find(w.begin(), w.end(), "$$RegInfo") == w.end() &&
                std::find(w.begin(), w.end(), "A") != w.end() &&
                std::find(w.begin(), w.end(), "$$ForceRefresh") != w.end();
       }},
      {"the mask does not hide branches",
       [&] { return Browse(OPC_BRANCH, OPC_WRITEABLE) == std::vector<std::string>{"Sub Folder"}; }},
  };
  for (const Step& s : steps) EXPECT_TRUE(s.check()) << s.what;
}

// ---- group state a client set, clones, and results that leave nothing behind

TEST_F(ClientContractTest, DeadbandIsKeptAndReported) {
  FLOAT deadband = 12.5f;
  // 12.5 % given at AddGroup must come back from GetState unchanged.
  Group& g = Open(1000, TRUE, &deadband);
  auto get = [&] {
    FLOAT d = -1;
    g.state->GetState(nullptr, nullptr, nullptr, nullptr, &d, nullptr, nullptr, nullptr);
    return d;
  };
  EXPECT_EQ(get(), 12.5f);
  struct Case {
    FLOAT set;
    HRESULT hr;
    FLOAT after;
  } cases[] = {{30.0f, S_OK, 30.0f}, {150.0f, E_INVALIDARG, 30.0f}, {-1.0f, E_INVALIDARG, 30.0f}};
  for (const Case& c : cases) {
    FLOAT d = c.set;
    EXPECT_EQ(g.state->SetState(nullptr, nullptr, nullptr, nullptr, &d, nullptr, nullptr), c.hr) << c.set;
    EXPECT_EQ(get(), c.after) << c.set;
  }
  // Out of range at AddGroup too: the call fails and no group object comes back.
  FLOAT wrong = 101.0f;
  ComPtr<IUnknown> u;
  OPCHANDLE h = 0;
  DWORD r = 0;
  EXPECT_EQ(server_->AddGroup(nullptr, TRUE, 1000, 1, nullptr, &wrong, 0, &h, &r, IID_IUnknown, u.Receive()),
            E_INVALIDARG);
  EXPECT_EQ(u.Get(), nullptr);
}

TEST_F(ClientContractTest, CloneGroupIsInactivePrivateAndAnswersEveryGroupInterface) {
  Group& g = Open();
  g.Add({"P.A"});
  ComPtr<IOPCPublicGroupStateMgt> pub;
  g.unk.As(IID_IOPCPublicGroupStateMgt, &pub);
  // The source is public and active, so the clone's private, inactive state comes from CloneGroup
  // itself.
  ASSERT_EQ(pub->MoveToPublic(), S_OK);
  std::u16string name = W("copy");
  ComPtr<IOPCItemMgt> mgt;
  // The clone is asked for IOPCItemMgt only; the state interfaces are then queried from that
  // pointer.
  ASSERT_EQ(g.state->CloneGroup(name.c_str(), IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(mgt.Receive())),
            S_OK);
  ComPtr<IOPCGroupStateMgt> st;
  ComPtr<IOPCPublicGroupStateMgt> cpub;
  mgt.As(IID_IOPCGroupStateMgt, &st);
  mgt.As(IID_IOPCPublicGroupStateMgt, &cpub);
  BOOL active = TRUE, isPublic = TRUE;
  st->GetState(nullptr, &active, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  cpub->GetState(&isPublic);
  EXPECT_EQ(active, FALSE);
  EXPECT_EQ(isPublic, FALSE);
}

TEST_F(ClientContractTest, ValidateItemsThatFailHalfWayLeaveNoArrays) {
  // The group comes from a server whose lookup throws for "throw".
  auto s = ComPtr<IOPCServer>::Adopt(ThrowingServer::Make());
  ComPtr<IUnknown> u;
  OPCHANDLE h = 0;
  DWORD r = 0;
  ASSERT_EQ(s->AddGroup(nullptr, TRUE, 1000, 1, nullptr, nullptr, 0, &h, &r, IID_IUnknown, u.Receive()), S_OK);
  ComPtr<IOPCItemMgt> mgt;
  u.As(IID_IOPCItemMgt, &mgt);
  // "throw" is second, so the exception comes after "P.A" was already handled.
  ItemDefs defs({"P.A", "throw"});
  OPCITEMRESULT* res = nullptr;
  HRESULT* e = nullptr;
  EXPECT_EQ(mgt->ValidateItems(defs.count(), defs.defs.data(), FALSE, &res, &e), E_OUTOFMEMORY);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(e, nullptr);
  // The leak check of the fixture sees the two arrays if they stayed.
}

// FILETIME counts 100 ns ticks, so 10000 ticks is one millisecond; a stamp cut to whole seconds
// could lie up to 5000000 ticks outside the call.
TEST_F(ClientContractTest, SyncReadTimeStampsKeepMilliseconds) {
  Group& g = Open();
  g.Add({"P.A"});
  // Whole seconds would be up to half a second off; the stamp lies within the call,
  // give or take its own millisecond.
  for (int i = 0; i < 3; ++i) {
    FILETIME before{}, after{};
    GetSystemTimeAsFileTime(&before);
    OPCITEMSTATE* st = nullptr;
    HRESULT* e = nullptr;
    ASSERT_EQ(g.sync->Read(OPC_DS_CACHE, 1, &g.items[0], &st, &e), S_OK);
    GetSystemTimeAsFileTime(&after);
    // High and low halves are joined into one 64-bit tick count.
    auto ticks = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    uint64_t t = ticks(st[0].ftTimeStamp);
    // The stamp may be up to one millisecond before the call began or after it ended.
    EXPECT_GE(t + 10000, ticks(before));
    EXPECT_LE(t, ticks(after) + 10000);
    CoTaskMemFree(st);
    CoTaskMemFree(e);
  }
}

}  // namespace
}  // namespace opcda_test
