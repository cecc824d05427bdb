// The three enumerators: position, count and S_FALSE rules of Next/Skip, Clone, and the
// all-or-nothing answer when the task allocator fails.
#include "server/opcda/enumerators.h"

#include <functional>
#include <vector>

#include "server/opcda/opc_util.h"
#include "tests/unit/opcda/test_support.h"

namespace opcda_test {
namespace {

using zelcom::ComPtr;

// The fixture adds nothing of its own; every test here runs inside LeakCheck's SetUp and TearDown.
class EnumTest : public LeakCheck {};

// Next of the string enumerator through the interface, freeing what it returns.
struct NextResult {
  // NextStrings fills all three fields; texts holds copies, so the enumerator's strings are
  // already freed by the time the caller looks at them.
  HRESULT hr;
  ULONG fetched;
  std::vector<std::string> texts;
};
// Calls Next once, then copies and frees each returned string, so a test sees plain text and owns
// nothing afterwards.
NextResult NextStrings(IEnumString* e, ULONG celt) {
  // One slot more than asked, so that celt 0 still passes a real array rather than an empty
  // vector's data(), which may be null.
  std::vector<LPOLESTR> buf(celt + 1, nullptr);
  // fetched starts at 12345, so a Next that never writes the count fails the fetched check instead
  // of passing by accident.
  NextResult r{0, 12345, {}};
  r.hr = e->Next(celt, buf.data(), &r.fetched);
  // Bounded by celt as well as by fetched, so a count larger than asked never reads past the
  // buffer.
  for (ULONG i = 0; i < r.fetched && i < celt; ++i) {
    r.texts.push_back(OleToUtf8(buf[i]));
    CoTaskMemFree(buf[i]);
  }
  return r;
}

// All steps share one enumerator over three strings, so the position carries over. One taken
// leaves two. Asking three then yields those two with S_FALSE. The next ask finds none, and celt 0
// still answers S_OK.
TEST_F(EnumTest, StringsNextCountsAndSFalse) {
  auto e = ComPtr<IEnumString>::Adopt(new TOPCStringsEnumerator({"a", "b", "c"}));
  struct Step {
    ULONG celt;
    HRESULT hr;
    ULONG fetched;
    std::vector<std::string> texts;
  };
  const Step steps[] = {
      {1, S_OK, 1, {"a"}},
      {3, S_FALSE, 2, {"b", "c"}},  // fewer remained than asked
      {1, S_FALSE, 0, {}},          // at the end
      {0, S_OK, 0, {}},             // nothing asked, nothing missing
  };
  for (const Step& s : steps) {
    NextResult r = NextStrings(e.Get(), s.celt);
    EXPECT_EQ(r.hr, s.hr) << "celt " << s.celt;
    EXPECT_EQ(r.fetched, s.fetched) << "celt " << s.celt;
    EXPECT_EQ(r.texts, s.texts) << "celt " << s.celt;
  }
}

// A null array with celt 1 and a missing count with celt 2 both answer E_POINTER and leave the
// position alone, which is why the following Next still yields "a". IEnumUnknown answers
// E_INVALIDARG for the same missing count, as its test below shows.
TEST_F(EnumTest, StringsNextPointerRules) {
  auto e = ComPtr<IEnumString>::Adopt(new TOPCStringsEnumerator({"a", "b"}));
  LPOLESTR one = nullptr;
  EXPECT_EQ(e->Next(1, nullptr, nullptr), E_POINTER);
  LPOLESTR two[2] = {};
  EXPECT_EQ(e->Next(2, two, nullptr), E_POINTER);  // more than one needs a count
  // One element may be fetched without a count.
  EXPECT_EQ(e->Next(1, &one, nullptr), S_OK);
  EXPECT_EQ(OleToUtf8(one), "a");
  CoTaskMemFree(one);
}

// Skipping 5 of 3 answers S_FALSE and parks at the end, so the following Next fetches nothing;
// Reset brings back the start.
TEST_F(EnumTest, SkipPastTheEndStopsAtTheEnd) {
  auto s = ComPtr<IEnumString>::Adopt(new TOPCStringsEnumerator({"a", "b", "c"}));
  EXPECT_EQ(s->Skip(5), S_FALSE);
  EXPECT_EQ(NextStrings(s.Get(), 1).fetched, 0u);
  EXPECT_EQ(s->Reset(), S_OK);
  EXPECT_EQ(s->Skip(3), S_OK);  // exactly to the end is no shortfall
  EXPECT_EQ(s->Reset(), S_OK);
  // From position 1, adding 0xFFFFFFFF in 32 bits would give 0 again. The test expects S_FALSE,
  // meaning the position stops at 3, and the closing Reset and Next show the enumerator is still
  // usable.
  EXPECT_EQ(s->Skip(1), S_OK);
  // A count that would wrap a 32-bit position still ends at the end.
  EXPECT_EQ(s->Skip(0xFFFFFFFFu), S_FALSE);
  EXPECT_EQ(s->Reset(), S_OK);
  EXPECT_EQ(NextStrings(s.Get(), 1).texts, std::vector<std::string>{"a"});
}

// lines is static so the capture-less lambda can reach it. The hook is cleared before the check so
// nothing later writes into the vector. The one expected line shows that the position logged is
// the clamped 3, not 0 + 5.
TEST_F(EnumTest, SkipLogsTheNewPosition) {
  static std::vector<std::string> lines;
  lines.clear();
  g_POpcLogFun = [](const std::string& m) { lines.push_back(m); };
  auto s = ComPtr<IEnumString>::Adopt(new TOPCStringsEnumerator({"a", "b", "c"}));
  s->Skip(5);
  g_POpcLogFun = nullptr;
  EXPECT_EQ(lines, std::vector<std::string>{"StringsEnumerator.Skip:celt=5;curr=3"});
}

// The allocator fails at its second call, after "a" was already copied. Expected: E_OUTOFMEMORY, a
// zero count and a null first slot, so the string made before the failure never reaches the
// caller.
TEST_F(EnumTest, StringsNextOutOfMemoryReturnsNothingAndKeepsThePosition) {
  auto s = ComPtr<IEnumString>::Adopt(new TOPCStringsEnumerator({"a", "b", "c"}));
  zelcom::FailTaskAllocAt(2);  // the second string
  LPOLESTR buf[3] = {};
  ULONG fetched = 99;
  EXPECT_EQ(s->Next(3, buf, &fetched), E_OUTOFMEMORY);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(buf[0], nullptr);
  // The full list from a following Next proves that the failed call did not move the position.
  EXPECT_EQ(NextStrings(s.Get(), 3).texts, (std::vector<std::string>{"a", "b", "c"}));
}

using Counted = CountedUnknown;

// a and b live on the stack with one reference each, and the closing checks expect that to be all
// that remains once the enumerator and its clone are gone.
TEST_F(EnumTest, UnknownNextRulesAndReferences) {
  Counted a, b;
  {
    auto e = ComPtr<IEnumUnknown>::Adopt(new TS3UnknownEnumerator(
        {ComPtr<IUnknown>(&a), ComPtr<IUnknown>(&b)}));
    EXPECT_EQ(a.refs, 2u);  // one held by the enumerator
    IUnknown* got[3] = {};
    ULONG fetched = 7;
    // celt 0 answers S_FALSE here, while the string enumerator answers S_OK for it.
    EXPECT_EQ(e->Next(0, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 7u);  // celt 0 touches nothing
    EXPECT_EQ(e->Next(2, got, nullptr), E_INVALIDARG);  // more than one needs a count
    EXPECT_EQ(e->Next(1, got, nullptr), S_OK);  // one may come without
    EXPECT_EQ(got[0], &a);
    got[0]->Release();
    EXPECT_EQ(e->Reset(), S_OK);
    // After Reset, asking 3 of 2 returns both with S_FALSE. Each returned pointer carries a
    // reference the caller must Release, which is why a.refs rises to 3.
    EXPECT_EQ(e->Next(3, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(got[0], &a);
    EXPECT_EQ(got[1], &b);
    EXPECT_EQ(a.refs, 3u);  // the caller's own reference
    got[0]->Release();
    got[1]->Release();
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Skip(3), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Next(2, got, &fetched), S_OK);
    got[0]->Release();
    got[1]->Release();
    ComPtr<IEnumUnknown> c;
    // After Next(2) the original stands at the end, and Clone copies that position, so the clone's
    // first Next finds nothing until its own Reset.
    ASSERT_EQ(e->Clone(c.Receive()), S_OK);
    EXPECT_EQ(a.refs, 3u);  // the clone holds its own
    EXPECT_EQ(c->Next(1, got, &fetched), S_FALSE);  // at the end, like its original
    EXPECT_EQ(c->Reset(), S_OK);
    EXPECT_EQ(c->Next(1, got, &fetched), S_OK);
    EXPECT_EQ(got[0], &a);
    got[0]->Release();
  }
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(b.refs, 1u);
}

// Builds one record whose client handle is the server handle plus 1000, so the two can be told
// apart in the output; read and write rights together give the 3 checked below.
TOPCItemAttributes Att(const char* id, OPCHANDLE hs) {
  TOPCItemAttributes t;
  t._active = true;
  t._itemID = id;
  t._requestedDataType = VT_I4;
  t._canonicalDataType = VT_R8;
  t._clientHandle = hs + 1000;
  t._serverHandle = hs;
  t._accessRights = OPC_READABLE | OPC_WRITEABLE;
  return t;
}

// Frees what Next handed over: each record's two strings and its variant, then the array itself.
void FreeAtts(OPCITEMATTRIBUTES* a, ULONG n) {
  for (ULONG i = 0; i < n; ++i) {
    CoTaskMemFree(a[i].szAccessPath);
    CoTaskMemFree(a[i].szItemID);
    VariantClear(&a[i].vEUInfo);
  }
  CoTaskMemFree(a);
}

TEST_F(EnumTest, ItemAttributesNextFillsEveryField) {
  auto e = ComPtr<IEnumOPCItemAttributes>::Adopt(
      new TOPCItemAttEnumerator({Att("P.A", 0x100001), Att("P.B", 0x100002)}));
  OPCITEMATTRIBUTES* a = reinterpret_cast<OPCITEMATTRIBUTES*>(1);
  ULONG fetched = 9;
  // Next(0) answers S_FALSE and, unlike IEnumUnknown, writes a zero count.
  EXPECT_EQ(e->Next(0, &a, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  // Asking 5 of 2 returns both records with S_FALSE.
  ASSERT_EQ(e->Next(5, &a, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  // The access path comes back as an allocated empty string, not as null.
  EXPECT_EQ(OleToUtf8(a[0].szAccessPath), "");
  EXPECT_NE(a[0].szAccessPath, nullptr);
  EXPECT_EQ(OleToUtf8(a[1].szItemID), "P.B");
  EXPECT_EQ(a[1].bActive, TRUE);
  EXPECT_EQ(a[1].hClient, 0x100002u + 1000);
  EXPECT_EQ(a[1].hServer, 0x100002u);
  EXPECT_EQ(a[1].dwAccessRights, 3u);
  EXPECT_EQ(a[1].dwBlobSize, 0u);
  EXPECT_EQ(a[1].pBlob, nullptr);
  EXPECT_EQ(a[1].vtRequestedDataType, VT_I4);
  EXPECT_EQ(a[1].vtCanonicalDataType, VT_R8);
  EXPECT_EQ(a[1].dwEUType, OPC_NOENUM);
  EXPECT_EQ(a[1].vEUInfo.vt, VT_EMPTY);
  FreeAtts(a, fetched);

  ComPtr<IEnumOPCItemAttributes> c;
  // The clone is taken at the end and then Reset. Skip(2) reaches exactly the end with S_OK and
  // one more falls short with S_FALSE, so the clone holds both records.
  ASSERT_EQ(e->Clone(c.Receive()), S_OK);
  EXPECT_EQ(c->Reset(), S_OK);
  EXPECT_EQ(c->Skip(2), S_OK);
  EXPECT_EQ(c->Skip(1), S_FALSE);
}

// Next(2) makes five allocations: the array, then two strings for each of the two records. Each
// pass fails a different one on a fresh enumerator and expects nothing returned.
TEST_F(EnumTest, ItemAttributesOutOfMemoryAtEveryAllocation) {
  // Allocations of Next(2): the array, then two strings per record.
  for (uint64_t n = 1; n <= 5; ++n) {
    auto e = ComPtr<IEnumOPCItemAttributes>::Adopt(
        new TOPCItemAttEnumerator({Att("P.A", 0x100001), Att("P.B", 0x100002)}));
    zelcom::FailTaskAllocAt(n);
    OPCITEMATTRIBUTES* a = nullptr;
    ULONG fetched = 9;
    EXPECT_EQ(e->Next(2, &a, &fetched), E_OUTOFMEMORY) << "allocation " << n;
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(fetched, 0u);
    // FailTaskAllocAt(0) switches the failure off, so the retry below can succeed and show that
    // the position did not move.
    zelcom::FailTaskAllocAt(0);
    ASSERT_EQ(e->Next(2, &a, &fetched), S_OK) << "the position stayed";
    FreeAtts(a, fetched);
  }
}

// A clone stands where its original stood and moves on its own, for every enumerator:
// a client that bookmarks a position by cloning continues from there.
TEST_F(EnumTest, CloneContinuesAtTheOriginalsPositionWithItsOwn) {
  // The counted objects are shared by reference with the IEnumUnknown case, so the closing refs
  // check covers every enumerator and clone it made.
  Counted a, b, c;
  const struct {
    const char* what;
    std::function<std::vector<std::string>(ULONG skip)> run;  // clone after skip: texts
  } cases[] = {
      {"IEnumString",
       [](ULONG skip) {
         auto s = ComPtr<IEnumString>::Adopt(new TOPCStringsEnumerator({"a", "b", "c"}));
         s->Skip(skip);
         ComPtr<IEnumString> cl;
         EXPECT_EQ(s->Clone(cl.Receive()), S_OK);
         auto out = NextStrings(cl.Get(), 3).texts;
         // The original keeps its own position: after the skip it still yields 3 - skip strings,
         // whatever its clone has taken.
         EXPECT_EQ(NextStrings(s.Get(), 3).texts.size(), 3 - skip);  // the original's own
         return out;
       }},
      {"IEnumUnknown",
       [&](ULONG skip) {
         auto e = ComPtr<IEnumUnknown>::Adopt(new TS3UnknownEnumerator(
             {ComPtr<IUnknown>(&a), ComPtr<IUnknown>(&b), ComPtr<IUnknown>(&c)}));
         e->Skip(skip);
         ComPtr<IEnumUnknown> cl;
         EXPECT_EQ(e->Clone(cl.Receive()), S_OK);
         IUnknown* got[3] = {};
         ULONG n = 0;
         cl->Next(3, got, &n);
         std::vector<std::string> out;
         for (ULONG i = 0; i < n; ++i) {
           // Maps each returned pointer back to its letter by identity.
           out.push_back(got[i] == &a ? "a" : got[i] == &b ? "b" : "c");
           got[i]->Release();
         }
         return out;
       }},
      {"IEnumOPCItemAttributes",
       [](ULONG skip) {
         auto e = ComPtr<IEnumOPCItemAttributes>::Adopt(new TOPCItemAttEnumerator(
             {Att("a", 0x100001), Att("b", 0x100002), Att("c", 0x100003)}));
         e->Skip(skip);
         ComPtr<IEnumOPCItemAttributes> cl;
         EXPECT_EQ(e->Clone(cl.Receive()), S_OK);
         OPCITEMATTRIBUTES* r = nullptr;
         ULONG n = 0;
         cl->Next(3, &r, &n);
         std::vector<std::string> out;
         for (ULONG i = 0; i < n; ++i) out.push_back(OleToUtf8(r[i].szItemID));
         FreeAtts(r, n);
         return out;
       }},
  };
  // Skipping 0 leaves all three, 2 leaves "c" and 3 leaves none; every case is run with every
  // skip.
  const std::vector<std::vector<std::string>> want = {{"a", "b", "c"}, {"c"}, {}};
  const ULONG skips[] = {0, 2, 3};
  for (const auto& k : cases)
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(k.run(skips[i]), want[i]) << k.what << " after " << skips[i];
  EXPECT_EQ(a.refs, 1u);  // the clones' references went with them
  auto s = ComPtr<IEnumString>::Adopt(new TOPCStringsEnumerator({"a"}));
  // Clone into a null pointer answers E_POINTER.
  EXPECT_EQ(s->Clone(nullptr), E_POINTER);
}

}  // namespace
}  // namespace opcda_test
