// Asynchronous IO and callbacks of the OPC DA group over a small runtime, driven only
// through the COM interfaces with a recording sink, and scans on a hand-moved clock:
// subscription reports of changed items, the rate and active rules, the completions and
// their order, cancelling, enable, and sinks that fail or call back into the server.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/log/link_texts.h"
#include "common/platform/clock.h"
#include "server/opcda/da2.h"
#include "tests/common/da_runtime.h"
#include "tests/unit/opcda/callback_sink.h"
#include "tests/unit/opcda/test_support.h"

namespace opcda_test {
namespace {

using zelcom::ComPtr;

// The fake steady clock read through TestSteady; SetUp installs it and sets its start, and Tick
// moves it.
int64_t g_steady = 0;
int64_t TestSteady() { return g_steady; }

// A client's view of one group: its interfaces, its sink and the handles of its items.
struct Client {
  // The group's IUnknown; the interfaces below are queried from it in Open.
  ComPtr<IUnknown> group;
  OPCHANDLE hServer = 0;
  ComPtr<IOPCAsyncIO2> io;
  ComPtr<IOPCItemMgt> mgt;
  ComPtr<IOPCGroupStateMgt> state;
  // Records every callback it receives; it exists even when it was never advised.
  ComPtr<Sink> sink;
  // The cookie from Advise, needed to unadvise this sink.
  DWORD cookie = 0;
  // Server handles from AddItems, in the order of the ids.
  std::vector<OPCHANDLE> items;

  std::vector<Call> Take() {
    // Swapping empties the sink's record, so each Take returns only the calls since the previous
    // one.
    std::vector<Call> out;
    out.swap(sink->calls);
    return out;
  }
  HRESULT Unadvise() {
    // Finds the IOPCDataCallback point again and unadvises the stored cookie, returning the
    // point's answer.
    ComPtr<IConnectionPointContainer> cpc;
    group.As(IID_IConnectionPointContainer, &cpc);
    ComPtr<IConnectionPoint> cp;
    cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.Receive());
    return cp->Unadvise(cookie);
  }
  HRESULT AsyncRead(std::vector<OPCHANDLE> h, DWORD trans, DWORD* cancel,
                    std::vector<HRESULT>* errors = nullptr) {
    HRESULT* e = nullptr;
    HRESULT hr = io->Read(static_cast<DWORD>(h.size()), h.data(), trans, cancel, &e);
    // The per-item errors are copied only when the caller asked and the server returned them; the
    // array is freed in every case.
    if (e && errors) errors->assign(e, e + h.size());
    CoTaskMemFree(e);
    return hr;
  }
  HRESULT AsyncWrite(std::vector<OPCHANDLE> h, double value, DWORD trans, DWORD* cancel) {
    std::vector<VARIANT> v(h.size());
    // Every item receives the same value as VT_R8.
    for (VARIANT& x : v) {
      VariantInit(&x);
      x.vt = VT_R8;
      x.dblVal = value;
    }
    HRESULT* e = nullptr;
    HRESULT hr = io->Write(static_cast<DWORD>(h.size()), h.data(), v.data(), trans, cancel, &e);
    CoTaskMemFree(e);
    return hr;
  }
  HRESULT SetActive(BOOL active) {
    // Only the active pointer is non-null, so only the group's active state changes.
    return state->SetState(nullptr, nullptr, &active, nullptr, nullptr, nullptr, nullptr);
  }
};

class AsyncTest : public LeakCheck {
 protected:
  void SetUp() override {
    // The fake clock is installed before the runtime serves and the server is created, so
    // everything they start reads the test's clock.
    LeakCheck::SetUp();
    SetSteadySource(TestSteady);
    g_steady = 5000000;
    rt_.Serve();
    servers_.push_back(ComPtr<IOPCServer>::Adopt(TNxBaseOPCServer::Create()));
  }
  void TearDown() override {
    // Clients go before servers and the clock source is removed before LeakCheck::TearDown, so the
    // leak check runs after every interface the test held is released.
    clients_.clear();
    servers_.clear();
    SetSteadySource(nullptr);
    LeakCheck::TearDown();
  }
  TOpcSPrj& P() { return rt_.main.SPrj(0); }
  // Indexes 0..3 are V, W, R and L of project P.
  TZelVarItem& Var(size_t i) { return *P().Vars[i]; }

  // A group of server s with the items, a connected sink (unless advise is false).
  Client& Open(std::vector<const char*> ids, DWORD rate = 100, BOOL active = TRUE,
               bool advise = true, size_t s = 0, OPCHANDLE hClient = 77) {
    // The reference returned below stays valid when later calls add more clients, because clients_
    // is a deque.
    clients_.emplace_back();
    Client& c = clients_.back();
    // The revised rate is read but not checked.
    DWORD revised = 0;
    EXPECT_EQ(servers_[s]->AddGroup(nullptr, active, rate, hClient, nullptr, nullptr, 0,
                                    &c.hServer, &revised, IID_IUnknown, c.group.Receive()),
              S_OK);
    c.group.As(IID_IOPCAsyncIO2, &c.io);
    c.group.As(IID_IOPCItemMgt, &c.mgt);
    c.group.As(IID_IOPCGroupStateMgt, &c.state);
    // With no ids the group has no items and items stays empty.
    if (!ids.empty()) {
      ItemDefs defs(ids);
      OPCITEMRESULT* r = nullptr;
      HRESULT* e = nullptr;
      EXPECT_EQ(c.mgt->AddItems(defs.count(), defs.defs.data(), &r, &e), S_OK);
      // Server handles are kept in id order; in the callbacks these items show as 100, 101, 102,
      // ….
      for (size_t i = 0; i < ids.size(); ++i) c.items.push_back(r[i].hServer);
      CoTaskMemFree(r);
      CoTaskMemFree(e);
    }
    // A sink is made even without advise so Take works on every client.
    c.sink = ComPtr<Sink>::Adopt(new Sink());
    if (advise) {
      ComPtr<IConnectionPointContainer> cpc;
      c.group.As(IID_IConnectionPointContainer, &cpc);
      ComPtr<IConnectionPoint> cp;
      EXPECT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.Receive()), S_OK);
      EXPECT_EQ(cp->Advise(c.sink.Get(), &c.cookie), S_OK);
    }
    return c;
  }
  // V, W analog; R read-only (at the device: OPC writes are accepted and dropped); L integer.
  TDaTestRuntime rt_{{{"P", 0, {{"V", "", 3, 0}, {"W", "", 3, 0}, {"R", "", 3, 1}, {"L", "", 2, 0}}}}, true};
  // A deque keeps references to earlier elements valid on emplace_back, which Open's returned
  // references depend on.
  std::deque<Client> clients_;

 public:
  // One tick of the scan timer, ms after the last.
  void Tick(int64_t ms = 200) {
    // The clock moves first so the scan sees the new elapsed time and decides which groups are
    // due.
    g_steady += ms;
    // Scans run on the test thread, so every callback of the tick has been made when Tick returns.
    ScanOPCServers();
  }
  std::vector<ComPtr<IOPCServer>> servers_;  // also for the re-entering clients
};

// ---- subscription reports

TEST_F(AsyncTest, ReportsEveryItemFirstThenOnlyWhatChanged) {
  Client& c = Open({"P.V", "P.W", "P.R"});
  Var(0).Value = 1.5;
  // The first tick gives one report with every item, transaction 0 for a subscription, the client
  // handle 77 and a single shared timestamp.
  Tick();
  auto calls = c.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, 'D');
  EXPECT_EQ(calls[0].trans, 0u);
  EXPECT_EQ(calls[0].group, 77u);
  EXPECT_EQ(calls[0].handles, (std::vector<OPCHANDLE>{100, 101, 102}));
  EXPECT_EQ(calls[0].values, (std::vector<std::string>{"1.5", "0", "0"}));
  EXPECT_TRUE(calls[0].oneTimeStamp);
  EXPECT_EQ(calls[0].master, S_OK);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<OPCHANDLE> reported;
    HRESULT master;
  };
  // Steps run in order on the same state, so rewriting the 2 set just before yields no report; a
  // bad quality reports the item with master result S_FALSE, and restoring it reports it again.
  const Step steps[] = {
      {"nothing changed", [] {}, {}, S_OK},
      {"a value", [&] { Var(1).Value = 4; }, {101}, S_OK},
      {"two values", [&] { Var(0).Value = 2, Var(2).Value = 3; }, {100, 102}, S_OK},
      {"the same value written again", [&] { Var(0).Value = 2; }, {}, S_OK},
      {"a quality", [&] { Var(2).Valid = false; }, {102}, S_FALSE},
      {"the quality back", [&] { Var(2).Valid = true; }, {102}, S_OK},
  };
  for (const Step& s : steps) {
    s.change();
    Tick();
    calls = c.Take();
    // A step with nothing to report expects no callback at all, not an empty one.
    if (s.reported.empty()) {
      EXPECT_TRUE(calls.empty()) << s.what;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << s.what;
    EXPECT_EQ(calls[0].handles, s.reported) << s.what;
    EXPECT_EQ(calls[0].master, s.master) << s.what;
  }
}

// With 200 ms ticks, rate 200 reports every other tick because 200 ms is not more than 200; rate
// 1000 reported at tick 0 is due at tick 6 (1200 ms), since tick 5 is exactly 1000.
TEST_F(AsyncTest, ReportsComeAtTheGroupsRate) {
  // Ticks of 200 ms; a group is due when more than its rate has elapsed since its last
  // processing scan. The value changes before every tick.
  struct Case {
    DWORD rate;
    std::vector<int> reportingTicks;  // of ticks 0..12
  } cases[] = {
      {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {200, {0, 2, 4, 6, 8, 10, 12}},
      {1000, {0, 6, 12}},
  };
  for (const Case& k : cases) {
    Client& c = Open({"P.V"}, k.rate);
    std::vector<int> got;
    for (int t = 0; t <= 12; ++t) {
      // The value changes before each tick, so every due scan has something to report.
      Var(0).Value += 1;
      Tick();
      if (!c.Take().empty()) got.push_back(t);
    }
    EXPECT_EQ(got, k.reportingTicks) << "rate " << k.rate;
    // The group is removed so the next case's group is scanned alone.
    servers_[0]->RemoveGroup(c.hServer, TRUE);
  }
}

TEST_F(AsyncTest, InactiveGroupsAndItemsAreNotReported) {
  struct Case {
    const char* what;
    BOOL groupActive;
    BOOL itemActive;
    bool reported;
  } cases[] = {
      {"both active", TRUE, TRUE, true},
      {"item inactive", TRUE, FALSE, false},
      {"group inactive", FALSE, TRUE, false},
      {"both inactive", FALSE, FALSE, false},
  };
  for (const Case& k : cases) {
    // Rate 10 makes the group due on every tick.
    Client& c = Open({"P.V", "P.W"}, 10, k.groupActive);
    HRESULT* e = nullptr;
    // Only V's active state is set; W stays active.
    c.mgt->SetActiveState(1, &c.items[0], k.itemActive, &e);
    CoTaskMemFree(e);
    Var(0).Value += 1;
    Tick();
    auto calls = c.Take();
    bool sawV = false;
    for (const Call& call : calls)
      for (OPCHANDLE h : call.handles) sawV |= h == 100;
    // Only V's handle 100 is looked for; W may appear in a report or not.
    EXPECT_EQ(sawV, k.reported) << k.what;
    servers_[0]->RemoveGroup(c.hServer, TRUE);
  }
}

TEST_F(AsyncTest, AnItemOrGroupThatTurnsActiveIsReportedAgainUnchanged) {
  Client& c = Open({"P.V", "P.W"}, 10);
  Tick();
  // The first tick's full report is taken and dropped.
  c.Take();
  HRESULT* e = nullptr;
  c.mgt->SetActiveState(1, &c.items[0], FALSE, &e);
  CoTaskMemFree(e);
  // A tick while V is inactive, so V's next report comes from turning active, not from a change.
  Tick();
  c.mgt->SetActiveState(1, &c.items[0], TRUE, &e);
  CoTaskMemFree(e);
  Tick();
  auto calls = c.Take();
  ASSERT_EQ(calls.size(), 1u);
  // V is reported though its value never changed; W is not, having stayed active and unchanged.
  EXPECT_EQ(calls[0].handles, (std::vector<OPCHANDLE>{100}));

  c.SetActive(FALSE);
  Tick();
  EXPECT_TRUE(c.Take().empty());
  c.SetActive(TRUE);
  // Turning the group active reports every item again.
  Tick();
  calls = c.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].handles, (std::vector<OPCHANDLE>{100, 101}));
}

// ---- IOPCAsyncIO2 calls

TEST_F(AsyncTest, CallsAnswerTheirResultCodes) {
  // none was never advised, c is a normal group, and idle is inactive.
  Client& none = Open({"P.V"}, 100, TRUE, false);
  Client& c = Open({"P.V"});
  Client& idle = Open({"P.V"}, 100, FALSE);
  DWORD cancel = 0;
  BOOL enabled = FALSE;
  // 5 is a handle that no item of c has.
  OPCHANDLE bad = 5;
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT want;
  } cases[] = {
      {"read without a sink", [&] { return none.AsyncRead({none.items[0]}, 1, &cancel); }, CONNECT_E_NOCONNECTION},
      {"read of none without a sink", [&] { return none.AsyncRead({}, 1, &cancel); }, CONNECT_E_NOCONNECTION},
      {"write without a sink", [&] { return none.AsyncWrite({none.items[0]}, 1, 1, &cancel); }, CONNECT_E_NOCONNECTION},
      {"refresh without a sink", [&] { return none.io->Refresh2(OPC_DS_CACHE, 1, &cancel); }, CONNECT_E_NOCONNECTION},
      {"enable without a sink", [&] { return none.io->SetEnable(TRUE); }, CONNECT_E_NOCONNECTION},
      {"get enable without a sink", [&] { return none.io->GetEnable(&enabled); }, CONNECT_E_NOCONNECTION},
      {"read of none", [&] { return c.AsyncRead({}, 1, &cancel); }, E_INVALIDARG},
      {"read without a cancel id", [&] { return c.AsyncRead({c.items[0]}, 1, nullptr); }, E_INVALIDARG},
      {"write without values", [&] { HRESULT* e = nullptr; return c.io->Write(1, &c.items[0], nullptr, 1, &cancel, &e); }, E_INVALIDARG},
      {"read of an unknown handle", [&] { return c.AsyncRead({bad}, 1, &cancel); }, S_FALSE},
      {"refresh of an inactive group", [&] { return idle.io->Refresh2(OPC_DS_DEVICE, 1, &cancel); }, E_FAIL},
      {"cancel of an unknown id", [&] { return c.io->Cancel2(999); }, E_FAIL},
      {"get enable without an out value", [&] { return c.io->GetEnable(nullptr); }, E_INVALIDARG},
  };
  // Without a sink every call answers CONNECT_E_NOCONNECTION, even an empty read, so the
  // connection is checked before the arguments; an unknown handle answers S_FALSE rather than
  // failing the call.
  for (const Case& k : cases) EXPECT_EQ(k.call(), k.want) << k.what;
}

TEST_F(AsyncTest, CompletionsComeInCallOrderBeforeTheReport) {
  Client& c = Open({"P.V", "P.W", "$$Count"});  // the system item is read-only
  Tick();
  // The first tick's report is dropped so only the transactions below are compared.
  c.Take();
  Var(0).Value = 9;
  DWORD id1 = 0, id2 = 0, id3 = 0, id4 = 0;
  std::vector<HRESULT> errors;
  // The unknown handle gets OPC_E_INVALIDHANDLE and makes the call S_FALSE; only the valid item
  // reaches the completion.
  EXPECT_EQ(c.AsyncRead({c.items[0], 4711}, 11, &id1, &errors), S_FALSE);
  EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
  EXPECT_EQ(c.AsyncWrite({c.items[1], c.items[2]}, 6.5, 12, &id2), S_OK);
  EXPECT_EQ(c.io->Refresh2(OPC_DS_CACHE, 13, &id3), S_OK);
  EXPECT_EQ(c.AsyncRead({c.items[1]}, 14, &id4), S_OK);
  // The cancel ids count up from 1 in call order.
  EXPECT_EQ((std::vector<DWORD>{id1, id2, id3, id4}), (std::vector<DWORD>{1, 2, 3, 4}));
  // All four transactions complete at the next tick, in the order they were called.
  Tick();
  auto calls = c.Take();
  ASSERT_EQ(calls.size(), 4u);
  std::string order;
  for (const Call& k : calls) order += k.kind + std::to_string(k.trans) + " ";
  // No report after the refresh: it gave the client every present value already.
  EXPECT_EQ(order, "R11 W12 D13 R14 ");
  EXPECT_EQ(calls[0].handles, (std::vector<OPCHANDLE>{100}));
  EXPECT_EQ(calls[0].values, (std::vector<std::string>{"9"}));
  EXPECT_EQ(calls[1].handles, (std::vector<OPCHANDLE>{101, 102}));
  // The write to the read-only system item fails with OPC_E_BADRIGHTS, making the completion's
  // master result S_FALSE; only W's value reaches the write queue.
  EXPECT_EQ(calls[1].errors, (std::vector<HRESULT>{S_OK, OPC_E_BADRIGHTS}));
  EXPECT_EQ(calls[1].master, S_FALSE);
  ASSERT_EQ(P().WriteQ.size(), 1u);  // W took 6.5
  EXPECT_EQ(P().WriteQ[0].Value, 6.5);
  EXPECT_EQ(calls[2].handles, (std::vector<OPCHANDLE>{100, 101, 102}));  // every active item
  EXPECT_EQ(calls[2].values, (std::vector<std::string>{"9", "6.5", "1"}));
  EXPECT_TRUE(calls[2].oneTimeStamp);
  // The read of W, called after the write, also returns 6.5.
  EXPECT_EQ(calls[3].values, (std::vector<std::string>{"6.5"}));
  Tick();
  // Nothing changed since the refresh, so the next tick sends nothing.
  EXPECT_TRUE(c.Take().empty());
}

TEST_F(AsyncTest, ReadsDeliverTheRequestedType) {
  Client& c = Open({"P.V", "P.L"});
  VARTYPE types[] = {VT_BSTR, VT_I2};
  HRESULT* e = nullptr;
  // V is requested as a string and L as a 16-bit integer.
  c.mgt->SetDatatypes(2, c.items.data(), types, &e);
  CoTaskMemFree(e);
  Var(0).Value = 2.25;
  Var(3).Value = 1e9;  // does not fit VT_I2
  DWORD id = 0;
  c.AsyncRead(c.items, 5, &id);
  Tick();
  auto calls = c.Take();
  // At least one call is expected, since a report may follow the completion.
  ASSERT_GE(calls.size(), 1u);
  // V arrives as a string in the sink's rendering; the overflowing L gives no value,
  // DISP_E_OVERFLOW and bad quality.
  EXPECT_EQ(calls[0].values, (std::vector<std::string>{"s:2.25", ""}));
  EXPECT_EQ(calls[0].errors, (std::vector<HRESULT>{S_OK, DISP_E_OVERFLOW}));
  EXPECT_EQ(calls[0].qualities, (std::vector<WORD>{OPC_QUALITY_GOOD, OPC_QUALITY_BAD}));
}

TEST_F(AsyncTest, CancelledTransactionsEndWithACancelCompletion) {
  Client& c = Open({"P.V"});
  DWORD a = 0, b = 0;
  c.AsyncRead({c.items[0]}, 21, &a);
  c.AsyncWrite({c.items[0]}, 3, 22, &b);
  // Cancelling before the tick withdraws the write; a second cancel of the same id fails.
  EXPECT_EQ(c.io->Cancel2(b), S_OK);
  EXPECT_EQ(c.io->Cancel2(b), E_FAIL);  // once
  Tick();
  std::string order;
  for (const Call& k : c.Take()) order += k.kind + std::to_string(k.trans) + " ";
  // The cancelled write still gets a cancel callback, between the read's completion and the
  // report.
  EXPECT_EQ(order, "R21 C22 D0 ");
  // The cancelled write queued nothing.
  EXPECT_TRUE(P().WriteQ.empty());
  // An id whose completion has been sent can no longer be cancelled.
  EXPECT_EQ(c.io->Cancel2(a), E_FAIL);  // completed already
}

TEST_F(AsyncTest, TransactionsOfItemsRemovedSinceTheCallLeaveThemOut) {
  Client& c = Open({"P.V", "P.W"});
  DWORD id = 0;
  c.AsyncRead(c.items, 1, &id);
  c.AsyncRead({c.items[1]}, 2, &id);
  HRESULT* e = nullptr;
  // W is removed after both reads were called and before the tick.
  c.mgt->RemoveItems(1, &c.items[1], &e);
  CoTaskMemFree(e);
  Tick();
  auto calls = c.Take();
  ASSERT_EQ(calls.size(), 2u);  // read 1 with V only, nothing for read 2, the report
  EXPECT_EQ(calls[0].trans, 1u);
  EXPECT_EQ(calls[0].handles, (std::vector<OPCHANDLE>{100}));
  EXPECT_EQ(calls[1].trans, 0u);
}

TEST_F(AsyncTest, SetEnableSilencesReportsButNotCompletions) {
  Client& c = Open({"P.V"});
  // GetEnable reflects the disabled state before any scan.
  EXPECT_EQ(c.io->SetEnable(FALSE), S_OK);
  BOOL on = TRUE;
  EXPECT_EQ(c.io->GetEnable(&on), S_OK);
  EXPECT_EQ(on, FALSE);
  Var(0).Value = 1;
  DWORD id = 0;
  c.AsyncRead({c.items[0]}, 31, &id);
  // Refresh2 from the device still completes while disabled, as a 'D' carrying transaction 32.
  c.io->Refresh2(OPC_DS_DEVICE, 32, &id);
  Tick();
  std::string order;
  for (const Call& k : c.Take()) order += k.kind + std::to_string(k.trans) + " ";
  // Completions and the refresh come through while subscription reports do not.
  EXPECT_EQ(order, "R31 D32 ");
  Var(0).Value = 2;
  Tick();
  // The change to 2 is not reported while disabled.
  EXPECT_TRUE(c.Take().empty());
  c.io->SetEnable(TRUE);
  Tick();
  auto calls = c.Take();
  ASSERT_EQ(calls.size(), 1u);
  // After enabling, the next tick reports V with 2.
  EXPECT_EQ(calls[0].values, (std::vector<std::string>{"2"}));
}

TEST_F(AsyncTest, PendingTransactionsOfAnUnadvisedClientGoWithoutCallbacks) {
  Client& c = Open({"P.V"});
  DWORD id = 0;
  c.AsyncRead({c.items[0]}, 1, &id);
  c.AsyncWrite({c.items[0]}, 8, 2, &id);
  // The sink is unadvised while a read and a write are still pending.
  EXPECT_EQ(c.Unadvise(), S_OK);
  Tick();
  // Neither pending transaction is called back, and the write never reaches the queue.
  EXPECT_TRUE(c.Take().empty());
  EXPECT_TRUE(P().WriteQ.empty());
  ComPtr<IConnectionPointContainer> cpc;
  c.group.As(IID_IConnectionPointContainer, &cpc);
  ComPtr<IConnectionPoint> cp;
  cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.Receive());
  // The same sink is advised again with a new cookie.
  ASSERT_EQ(cp->Advise(c.sink.Get(), &c.cookie), S_OK);
  Tick();
  auto calls = c.Take();
  ASSERT_EQ(calls.size(), 1u);  // the report only
  EXPECT_EQ(calls[0].trans, 0u);
}

// Several sinks on one group's point (a client with a second view, a logging tool):
// each hears every callback; one that unadvises, the first or the latest, leaves the
// others connected, and only the last unadvise ends the group's asynchronous calls.
TEST_F(AsyncTest, EverySinkOfAGroupHearsEachCallbackUntilItUnadvises) {
  Client& c = Open({"P.V"});
  ComPtr<IConnectionPointContainer> cpc;
  c.group.As(IID_IConnectionPointContainer, &cpc);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IOPCDataCallback, cp.Receive()), S_OK);
  auto second = ComPtr<Sink>::Adopt(new Sink());
  auto third = ComPtr<Sink>::Adopt(new Sink());
  DWORD cookie2 = 0, cookie3 = 0;
  ASSERT_EQ(cp->Advise(second.Get(), &cookie2), S_OK);
  ASSERT_EQ(cp->Advise(third.Get(), &cookie3), S_OK);
  Sink* sinks[] = {c.sink.Get(), second.Get(), third.Get()};
  const struct {
    const char* what;
    DWORD unadvise;            // before the step; 0: none
    std::vector<bool> hears;   // per sink
  } steps[] = {
      {"three sinks", 0, {true, true, true}},
      {"the first unadvised", c.cookie, {false, true, true}},
      {"the latest unadvised", cookie3, {false, true, false}},
  };
  int round = 0;
  // Each step may unadvise one sink, then clears every record, changes V, reads and ticks; a
  // connected sink hears the read completion and then the report.
  for (const auto& st : steps) {
    if (st.unadvise) {
      ASSERT_EQ(cp->Unadvise(st.unadvise), S_OK) << st.what;
    }
    for (Sink* s : sinks) s->calls.clear();
    // round sets both the value and the read's transaction id, 10 + round, of each step.
    Var(0).Value = ++round;  // a change, so the report goes out
    DWORD id = 0;
    ASSERT_EQ(c.AsyncRead({c.items[0]}, 10 + round, &id), S_OK) << st.what;
    Tick();
    for (size_t i = 0; i < 3; ++i) {
      if (!st.hears[i]) {
        EXPECT_TRUE(sinks[i]->calls.empty()) << st.what << ", sink " << i;
        continue;
      }
      ASSERT_EQ(sinks[i]->calls.size(), 2u) << st.what << ", sink " << i;
      EXPECT_EQ(sinks[i]->calls[0].kind, 'R') << st.what;
      EXPECT_EQ(sinks[i]->calls[0].trans, static_cast<DWORD>(10 + round)) << st.what;
      EXPECT_EQ(sinks[i]->calls[1].kind, 'D') << st.what;
      EXPECT_EQ(sinks[i]->calls[1].values, std::vector<std::string>{std::to_string(round)}) << st.what;
    }
  }
  // Removing the last sink makes asynchronous calls fail with CONNECT_E_NOCONNECTION.
  EXPECT_EQ(cp->Unadvise(cookie2), S_OK);
  DWORD id = 0;
  EXPECT_EQ(c.AsyncRead({c.items[0]}, 1, &id), CONNECT_E_NOCONNECTION);
}

TEST_F(AsyncTest, TwoServerObjectsReportToTheirOwnClients) {
  // A second server object over the same runtime.
  servers_.push_back(ComPtr<IOPCServer>::Adopt(TNxBaseOPCServer::Create()));
  // a is on server 0 with client handle 1, b on server 1 with handle 2; each group's callbacks
  // carry its own handle.
  Client& a = Open({"P.V"}, 100, TRUE, true, 0, 1);
  Client& b = Open({"P.W"}, 100, TRUE, true, 1, 2);
  DWORD id = 0;
  b.AsyncRead({b.items[0]}, 40, &id);
  Tick();
  auto ca = a.Take(), cb = b.Take();
  ASSERT_EQ(ca.size(), 1u);
  EXPECT_EQ(ca[0].group, 1u);
  // b gets its read's completion and then its first report; a gets only its report.
  ASSERT_EQ(cb.size(), 2u);
  EXPECT_EQ(cb[0].kind, 'R');
  EXPECT_EQ(cb[1].group, 2u);
  Var(1).Value = 5;  // only b's item
  Tick();
  EXPECT_TRUE(a.Take().empty());
  // Only b's item changed, so only b is told.
  EXPECT_EQ(b.Take().size(), 1u);
}

TEST_F(AsyncTest, NoMemoryForACallbackSkipsItAndLeavesNothingBehind) {
  Client& c = Open({"P.V", "P.W"});
  // Each of the first allocations of a report fails once; the report is skipped, and
  // the items count as not given, so the next tick brings them.
  for (uint64_t n = 1; n <= 5; ++n) {
    Var(0).Value += 1;
    // FailTaskAllocAt(n) makes the nth task allocation fail; 0 turns the failure off.
    zelcom::FailTaskAllocAt(n);
    Tick();
    // The report whose allocation failed is skipped entirely.
    EXPECT_TRUE(c.Take().empty()) << n;
    zelcom::FailTaskAllocAt(0);
    Tick();
    // The next tick brings the report without a new change, since the skipped items still count as
    // not given.
    EXPECT_EQ(c.Take().size(), 1u) << n;
  }
}

// ---- clients that fail or call back

TEST_F(AsyncTest, AFailingSinkStopsNothingForOtherClients) {
  // A second server, so a failing sink on server 0 can be seen not to stop another server's
  // groups.
  servers_.push_back(ComPtr<IOPCServer>::Adopt(TNxBaseOPCServer::Create()));
  struct Case {
    const char* what;
    HRESULT answer;
    bool throws;
    bool dropped;  // the connection is cut
  } cases[] = {
      {"returns an error", E_FAIL, false, false},
      {"returns an unknown failure", static_cast<HRESULT>(0x8FFF0001), false, false},
      {"throws", S_OK, true, false},
      {"is disconnected", kRpcDisconnected, false, true},
      {"its server is unavailable", static_cast<HRESULT>(0x800706BA), false, true},
  };
  for (const Case& k : cases) {
    // bad and other share server 0; far is on server 1.
    Client& bad = Open({"P.V", "P.W"}, 10, TRUE, true, 0);
    Client& other = Open({"P.V"}, 10, TRUE, true, 0);
    Client& far = Open({"P.V"}, 10, TRUE, true, 1);
    bad.sink->answer = k.answer;
    bad.sink->throws = k.throws;
    DWORD id = 0;
    // bad has a read and a write pending, and the change adds a report: three callbacks at the
    // tick.
    bad.AsyncRead({bad.items[0]}, 1, &id);
    bad.AsyncWrite({bad.items[1]}, 4, 2, &id);
    Var(0).Value += 1;
    Tick();
    EXPECT_EQ(other.Take().size(), 1u) << k.what;
    EXPECT_EQ(far.Take().size(), 1u) << k.what;
    // After a disconnect nothing more is tried; otherwise every callback is.
    EXPECT_EQ(bad.Take().size(), k.dropped ? 1u : 3u) << k.what;
    // A dropped sink's connection is gone, so new calls answer CONNECT_E_NOCONNECTION; otherwise
    // the read is accepted.
    EXPECT_EQ(bad.AsyncRead({bad.items[0]}, 3, &id), k.dropped ? CONNECT_E_NOCONNECTION : S_OK)
        << k.what;
    Var(0).Value += 1;
    Tick();
    // When not dropped, the read's completion and the report arrive; when dropped, nothing does.
    EXPECT_EQ(bad.Take().size(), k.dropped ? 0u : 2u) << k.what;
    EXPECT_EQ(other.Take().size(), 1u) << k.what;
    // The groups are removed so the next case starts with fresh ones.
    for (Client* c : {&bad, &other}) servers_[0]->RemoveGroup(c->hServer, TRUE);
    servers_[1]->RemoveGroup(far.hServer, TRUE);
  }
}

TEST_F(AsyncTest, ASinkThatCallsBackLeavesEveryObjectConsistent) {
  // Each action runs inside the first callback of the first group; then the scan of
  // the tick goes on, a second group of the same server still reports, and the first
  // group (when it still exists) answers a later tick sanely.
  struct Case {
    const char* what;
    std::function<void(AsyncTest&, Client&)> action;
    size_t sameTick;    // callbacks of the first group at the tick of the action
    size_t laterCalls;  // and at the next tick
  };
  // A first-tick count of 3 means the read completion, the write completion and the report all
  // came; 1 means only the callback that ran the action; the inactive group loses just the report.
  const Case cases[] = {
      {"adds items",
       [](AsyncTest&, Client& c) {
         // P.L is not yet in the group; the new item gets client handle 999.
         std::u16string id = W("P.L");
         OPCITEMDEF d{};
         d.szItemID = id.data();
         d.bActive = TRUE;
         d.hClient = 999;
         OPCITEMRESULT* r = nullptr;
         HRESULT* e = nullptr;
         c.mgt->AddItems(1, &d, &r, &e);
         CoTaskMemFree(r);
         CoTaskMemFree(e);
       },
       3, 1},  // the read queued then (the new item was reported in the same tick)
      {"removes every item",
       [](AsyncTest&, Client& c) {
         HRESULT* e = nullptr;
         // Every item of the group is removed from inside the callback.
         c.mgt->RemoveItems(static_cast<DWORD>(c.items.size()), c.items.data(), &e);
         CoTaskMemFree(e);
       },
       1, 0},
      {"refreshes and cancels its next transaction",
       [](AsyncTest&, Client& c) {
         DWORD id = 0;
         c.io->Refresh2(OPC_DS_CACHE, 50, &id);
         // Transaction 2 is the write called before the tick.
         c.io->Cancel2(2);  // the write, still in this scan's batch
       },
       3, 2},  // the refresh queued in the callback, the pending read
      {"turns the group inactive", [](AsyncTest&, Client& c) { c.SetActive(FALSE); }, 2, 1},
      // As a timer message dispatched while the call is out would: the calling group
      // is not scanned again, the others are.
      {"lets a scan tick run", [](AsyncTest& t, Client&) { t.Tick(); }, 3, 1},
      {"unadvises", [](AsyncTest&, Client& c) { c.Unadvise(); }, 1, 0},
      {"removes its group and keeps it",  // no more callbacks; the group still answers
       [](AsyncTest& t, Client& c) { t.servers_[0]->RemoveGroup(c.hServer, TRUE); }, 1, 0},
      {"removes and releases its group",
       [](AsyncTest& t, Client& c) {
         t.servers_[0]->RemoveGroup(c.hServer, TRUE);
         // Every reference the test held to the group is dropped while its callback is still on
         // the stack.
         c.io.Reset();
         c.mgt.Reset();
         c.state.Reset();
         c.group.Reset();
       },
       1, 0},
      {"releases the server and its group",
       [](AsyncTest& t, Client& c) {
         c.io.Reset();
         c.mgt.Reset();
         c.state.Reset();
         c.group.Reset();
         // The test's server reference goes as well as the group's.
         t.servers_[0].Reset();
       },
       3, 0},
  };
  for (const Case& k : cases) {
    // Each case starts with a new server, since the previous one was reset at the end of its case
    // or in its action.
    if (!servers_[0]) servers_[0] = ComPtr<IOPCServer>::Adopt(TNxBaseOPCServer::Create());
    Client& c = Open({"P.V", "P.W"}, 10);
    Client& second = Open({"P.V"}, 10);
    DWORD id = 0;
    // Completions come in call order before the report, so the read (transaction 1) is the tick's
    // first callback, where the action runs.
    c.AsyncRead({c.items[0]}, 1, &id);
    c.AsyncWrite({c.items[1]}, 4, 2, &id);
    bool once = true;
    // k is copied into the handler, and once makes the action run only on the first callback.
    c.sink->during = [&, k](const Call&) {
      if (once) once = false, k.action(*this, c);
    };
    Var(0).Value += 1;
    Tick();
    // The action did run.
    EXPECT_FALSE(once) << k.what;
    // The second group of the same server is still scanned and reports.
    EXPECT_EQ(second.Take().size(), 1u) << k.what;
    EXPECT_EQ(c.Take().size(), k.sameTick) << k.what;
    DWORD id2 = 0;
    // A released group has no io left, so no later read is called.
    if (c.io) c.AsyncRead({c.items[0]}, 3, &id2);
    Tick();
    EXPECT_EQ(c.Take().size(), k.laterCalls) << k.what;
    // Any group the test still holds must answer GetState.
    if (c.state) {
      DWORD rate = 0;
      EXPECT_EQ(c.state->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr),
                S_OK);
    }
    // clients_ is cleared before the server reset, so the groups' references are released first.
    clients_.clear();
    if (servers_[0]) {
      servers_[0].Reset();
    }
  }
}

}  // namespace
}  // namespace opcda_test
