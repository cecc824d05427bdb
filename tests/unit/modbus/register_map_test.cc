// The register map behind the Modbus window: slot sizes, addresses, value conversions,
// alignment and range rules, devices in error, writes into the write queue, counters,
// the hand-over's end, and the address-table export.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "common/platform/paths.h"
#include "server/modbus/modbus_export.h"
#include "server/modbus/modbus_window.h"
#include "server/modbus/register_map.h"
#include "server/runtime/zel_main.h"
#include "tests/common/test_env.h"

namespace {
// A plant of `devices` projects; project k has `vars` variables of the given types in turn.
void Plant(TZelMain& main, int devices, int vars, std::vector<int> types = {3, 1, 2}) {
  // Projects are named 1001, 1002, … and shown as Dev1, Dev2, …; the export test below relies on
  // these names in its tables.
  for (int k = 0; k < devices; ++k) {
    auto p = main.NewPrj();
    p->Name = std::to_string(1001 + k);
    p->DispName = "Dev" + std::to_string(k + 1);
    // Types repeat from the list by index: with the default {3, 1, 2}, V0 and V3 get 3, V1 and V4
    // get 1, V2 and V5 get 2, which the read test labels FLOAT32, BOOL32 and INT32.
    for (int j = 0; j < vars; ++j) p->Vars.push_back({"V" + std::to_string(j), "", types[size_t(j) % types.size()], 0});
    main.Prjs.push_back(std::move(p));
  }
  // The runtime is built only after every project is in main.Prjs; the tests then reach the
  // runtime projects through SPrj(k).
  main.BuildRuntime();
}

// The window with a main loop that runs each task at once (the test is the main thread).
struct TWindow : TfrmModbusTCP {
  // The posting function runs each task in place, so anything the window hands to its main loop
  // has already happened when a handler returns; Create's result is checked so every test starts
  // from a created window.
  explicit TWindow(TZelMain& m, bool noError = false) : TfrmModbusTCP(m, [](std::function<void()> f) { f(); }) {
    EXPECT_TRUE(Create(0, noError));
  }
  uint8_t Read(int regNr, int count, std::vector<uint16_t>& out) {
    // Every word is prefilled with 0xAAAA, so a register the handler did not touch shows as
    // 0xAAAA, and an expected 0 proves the handler wrote it.
    out.assign(size_t(count), 0xAAAA);
    return OnReadHoldingRegisters(regNr, count, out);
  }
  uint8_t Write(int regNr, std::vector<uint16_t> words) {
    // The register count is taken from the words, so a request never claims more words than it
    // carries.
    return OnWriteRegisters(regNr, int(words.size()), words);
  }
};

// Each row maps a device count to the slot size and the number of device slots; 0 devices gets the
// same layout as 1, and any count past 320 gets the smallest slot of 40 variables.
TEST(ModbusMap, SlotSizesAndAddresses) {
  struct {
    size_t devices;
    int vars, max;
  } rows[] = {{0, 2000, 16},  {1, 2000, 16},   {16, 2000, 16},  {17, 1000, 32}, {32, 1000, 32}, {33, 500, 64},
              {64, 500, 64},  {65, 200, 160},  {160, 200, 160}, {161, 100, 320}, {320, 100, 320}, {321, 40, 800},
              {5000, 40, 800}};
  for (const auto& r : rows) {
    TModbusSlots s = TModbusSlots::ForDevices(r.devices);
    EXPECT_EQ(s.VarsPerDevice, r.vars) << r.devices;
    EXPECT_EQ(s.MaxDevices, r.max) << r.devices;
    // Every layout fills the same space: 2000 variables × 16 devices × 2 registers = 64000, which
    // is why the status registers start at 64001.
    EXPECT_EQ(s.VarsPerDevice * s.MaxDevices * 2, 64000) << r.devices;
  }
  // Register(k, j) = k × VarsPerDevice × 2 + j × 2 + 1: with 20 devices the slot holds 1000
  // variables, so device k = 16 starts at 16 × 2000 + 1 = 32001.
  EXPECT_EQ(TModbusSlots::ForDevices(20).Register(16, 0), 32001);
  // With 800 slots of 40 variables, 799 × 80 + 1 = 63921 is the first register of the last slot.
  EXPECT_EQ(TModbusSlots::ForDevices(800).Register(799, 0), 63921);
  // Variable 2 of device 0: 2 × 2 + 1 = 5, each variable taking one pair.
  EXPECT_EQ(TModbusSlots::ForDevices(1).Register(0, 2), 5);
}

// Each row gives the low word, the high word and the value read back; FLOAT32 puts the float's low
// half first, so 1.0f (0x3F800000) is lo 0x0000 and hi 0x3F80.
TEST(ModbusMap, ConversionsBothWays) {
  struct {
    int type;
    double value;
    uint16_t lo, hi;
    double back;
  } rows[] = {
      {VAR_ANALOG, 1.0, 0x0000, 0x3F80, 1.0},
      {VAR_ANALOG, -2.5, 0x0000, 0xC020, -2.5},
      {VAR_LONG, -1.7, 0xFFFF, 0xFFFF, -1},
      {VAR_LONG, 65536 + 2, 0x0002, 0x0001, 65538},
      {VAR_LONG, 1e12, 0xFFFF, 0x7FFF, 2147483647},    // saturates, never wraps
      {VAR_LONG, -1e12, 0x0000, 0x8000, -2147483648.0},
      {VAR_LONG, NAN, 0, 0, 0},
      {VAR_DOUBLE, 3.9, 3, 0, 3},
      {VAR_STR, -0.5, 0, 0, 0},
      {VAR_DISC, 1, 1, 0, 1},
  };
  // INT32 truncates toward zero (-1.7 becomes -1, both words 0xFFFF), splits 65538 into low 2 and
  // high 1, clamps ±1e12 to the int32 limits and turns NaN into 0; VAR_DOUBLE takes the same
  // integer path (3.9 becomes 3) and a text variable encodes as 0.
  for (const auto& r : rows) {
    uint16_t pair[2];
    EncodePair(r.type, r.value, pair);
    EXPECT_EQ(pair[0], r.lo) << r.type << " " << r.value;
    EXPECT_EQ(pair[1], r.hi) << r.type << " " << r.value;
    // DecodePair is compared exactly with what the pair stands for, not with the input, since the
    // truncated and clamped rows come back changed.
    EXPECT_EQ(DecodePair(r.type, pair), r.back) << r.type << " " << r.value;
  }
  EXPECT_STREQ(RegisterType(VAR_ANALOG), "FLOAT32");
  EXPECT_STREQ(RegisterType(VAR_DISC), "BOOL32");
  EXPECT_STREQ(RegisterType(VAR_LONG), "INT32");
  // A VAR_DOUBLE variable is listed as INT32, the same integer encoding that turned 3.9 into 3
  // above.
  EXPECT_STREQ(RegisterType(VAR_DOUBLE), "INT32");
}

TEST(ModbusMap, ReadsVariablesAndStatusRegisters) {
  TZelMain main;
  // Three devices of three variables: each slot still holds 2000 variables, so device 0 spans
  // registers 1..4000 though only 1..6 carry variables.
  Plant(main, 3, 3);
  main.SPrj(0).Vars[0]->Value = 1.0;    // FLOAT32
  main.SPrj(0).Vars[1]->Value = 1;      // BOOL32
  main.SPrj(0).Vars[2]->Value = -1.7;   // INT32
  // Device k = 2 is put in error so its code shows in status register 64001 + 2.
  main.SPrj(2).ErrCode = 2;
  TWindow w(main);
  std::vector<uint16_t> r;
  // Registers 7 and 8 are the pair of a fourth variable that device 0 does not have; the read
  // still succeeds and those words come back 0.
  ASSERT_EQ(w.Read(1, 8, r), 0);
  // 0x0000/0x3F80 is 1.0f, 1/0 the BOOL32, and 0xFFFF/0xFFFF the -1 that -1.7 truncates to.
  EXPECT_EQ(r, (std::vector<uint16_t>{0x0000, 0x3F80, 1, 0, 0xFFFF, 0xFFFF, 0, 0}));
  // Status registers 64001..64010: three error codes, then zeros; any alignment.
  ASSERT_EQ(w.Read(64001, 10, r), 0);
  EXPECT_EQ(r, (std::vector<uint16_t>{0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
  // A status register stands alone, so a single register at any address is a valid read there.
  ASSERT_EQ(w.Read(64003, 1, r), 0);
  EXPECT_EQ(r, std::vector<uint16_t>{2});
  // Three successful requests count three reads; the counters belong to the window.
  EXPECT_EQ(w.Counters.ModbusReadCount, 3u);
  EXPECT_EQ(w.Counters.ModbusReadErrorCount, 0u);
}

TEST(ModbusMap, AlignmentAndRangeErrors) {
  TZelMain main;
  // One device of 2000 variables covers registers 1..4000, so every whole pair inside that range
  // is readable.
  Plant(main, 1, 2000);
  TWindow w(main);
  std::vector<uint16_t> r;
  // Starts run 1, 125, 249, … up to 3969; the step of 124 keeps each start odd, and the last read
  // is cut to 4001 − 3969 = 32 registers so it ends at 4000.
  for (int start = 1; start < 4000; start += 124) ASSERT_EQ(w.Read(start, std::min(124, 4001 - start), r), 0) << start;
  ASSERT_EQ(w.Read(3877, 124, r), 0);  // ends at register 4000
  EXPECT_EQ(w.Counters.ModbusReadErrorCount, 0u);
  struct {
    const char* name;
    int regNr, count;
  } bad[] = {{"into register 4001", 3879, 124}, {"one register at 1", 1, 1}, {"two at 2", 2, 2},
             {"device 2 of 1", 4001, 2},      {"last slot of the map", 63999, 2}};
  uint32_t errors = 0;
  // Each request here runs past register 4000, splits a pair, starts on a high word, or addresses
  // a slot with no device (device 2, or the map's last slot at 63999); every one answers exception
  // 2.
  for (const auto& b : bad) {
    EXPECT_EQ(w.Read(b.regNr, b.count, r), 2) << b.name;
    // Each refused read raises the read error counter by exactly one.
    EXPECT_EQ(w.Counters.ModbusReadErrorCount, ++errors) << b.name;
  }
  // Function 6 and any odd write: exception 2 and a write error.
  EXPECT_EQ(w.Write(1, {7}), 2);
  EXPECT_EQ(w.Write(2, {7, 8}), 2);
  EXPECT_EQ(w.Write(4001, {7, 8}), 2);  // no device 2
  EXPECT_EQ(w.Write(64001, {0, 0}), 2);  // status registers are read-only
  EXPECT_EQ(w.Counters.ModbusWriteErrorCount, 4u);
  // The write counter counts refused requests too, so both counters reach 4.
  EXPECT_EQ(w.Counters.ModbusWriteCount, 4u);
  // None of the refused writes left anything in the queue.
  EXPECT_TRUE(main.SPrj(0).WriteQ.empty());
}

TEST(ModbusMap, DevicesBeyondTheMapHaveOnlyStatusRegisters) {
  TZelMain main;
  // 801 devices exceed the 800 slots of the smallest layout, so device k = 800 has no data
  // registers.
  Plant(main, 801, 1);
  main.SPrj(800).ErrCode = 7;
  TWindow w(main);
  std::vector<uint16_t> r;
  EXPECT_EQ(w.Read(63921, 2, r), 0);  // device 800 (k = 799)
  // The status registers run on past 64010 as far as there are devices: 64001 + 800 = 64801.
  EXPECT_EQ(w.Read(64801, 1, r), 0);  // k = 800: its status register only
  EXPECT_EQ(r, std::vector<uint16_t>{7});
}

TEST(ModbusMap, WritesJoinTheWriteQueue) {
  TZelMain main;
  // Two devices, so device k = 1 starts at 1 + 1 × 2000 × 2 = 4001.
  Plant(main, 2, 3);
  TWindow w(main);
  uint16_t f[2], i[2];
  // The pairs are built with EncodePair so the request carries exactly the words the map decodes.
  EncodePair(VAR_ANALOG, 12.5, f);
  EncodePair(VAR_LONG, -70000, i);
  // Device 2 (k = 1): its FLOAT32 and its INT32 in one request of 6 registers.
  ASSERT_EQ(w.Write(4001, {f[0], f[1], 1, 0, i[0], i[1]}), 0);
  auto& q = main.SPrj(1).WriteQ;
  // One queue entry per pair, in register order, each pointing at its runtime variable.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].pVar, main.SPrj(1).Vars[0].get());
  EXPECT_EQ(q[0].Value, 12.5);
  EXPECT_EQ(q[1].Value, 1);
  EXPECT_EQ(q[2].Value, -70000);
  // A pair beyond the variable list fails the request but the others are still written.
  EXPECT_EQ(w.Write(5, {7, 0, 9, 0}), 2);
  // The first pair's value is still on the variable after the failed request.
  EXPECT_EQ(main.SPrj(0).Vars[2]->Value, 7);
  // One error is counted for the whole request, not one per bad pair.
  EXPECT_EQ(w.Counters.ModbusWriteErrorCount, 1u);
}

// Writes that the device could never take are refused with an exception and queue
// nothing, also under -MBNOERROR: the client must not be told they were written.
TEST(ModbusMap, WritesTheDeviceCannotTakeAreRefused) {
  struct Case {
    const char* what;
    bool readOnly;
    float value;
    uint8_t exception;
  } cases[] = {
      {"a finite value is written", false, 2.5f, 0},
      {"NaN", false, std::nanf(""), 3},
      {"plus infinity", false, INFINITY, 3},
      {"minus infinity", false, -INFINITY, 3},
      {"a read-only variable", true, 2.5f, 2},
  };
  // Each case runs with and without the no-error option and must come out the same, unlike the
  // device-in-error cases below.
  for (bool noError : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (noError ? " (-MBNOERROR)" : ""));
      // A fresh runtime and window per case keep the queue and the counters at zero.
      TZelMain main;
      Plant(main, 1, 1);
      main.SPrj(0).Vars[0]->ReadOnly = c.readOnly;
      TWindow w(main, noError);
      uint16_t f[2];
      // The pair is made from the float's raw bits, low word first as EncodePair lays it out, so
      // NaN and the infinities reach the handler bit for bit.
      const uint32_t bits = std::bit_cast<uint32_t>(c.value);
      f[0] = uint16_t(bits), f[1] = uint16_t(bits >> 16);
      EXPECT_EQ(w.Write(1, {f[0], f[1]}), c.exception);
      // A refused write queues nothing and counts one write error; the accepted one queues exactly
      // one entry.
      EXPECT_EQ(main.SPrj(0).WriteQ.size(), c.exception ? 0u : 1u);
      EXPECT_EQ(w.Counters.ModbusWriteErrorCount, c.exception ? 1u : 0u);
    }
  }
}

TEST(ModbusMap, DeviceInErrorAndNoErrorOption) {
  TZelMain main;
  Plant(main, 2, 3);
  main.SPrj(0).Vars[0]->Value = 4;
  main.SPrj(1).ErrCode = 3;
  main.SPrj(1).Vars[0]->Value = 4;
  for (bool noError : {false, true}) {
    SCOPED_TRACE(noError);
    // Each pass builds a new window on the same runtime, so the counters start at zero again.
    TWindow w(main, noError);
    std::vector<uint16_t> r;
    // The healthy device's pair is still read; the failing one reads 0.
    EXPECT_EQ(w.Read(3999, 4, r), noError ? 0 : 4);
    EXPECT_EQ(r, (std::vector<uint16_t>{0, 0, 0, 0}));
    EXPECT_EQ(w.Read(1, 2, r), 0);
    // 4.0f is 0x40800000, so lo 0 and hi 0x4080: the healthy device reads normally beside the
    // failing one.
    EXPECT_EQ(r, (std::vector<uint16_t>{0, 0x4080}));
    // Without the option a write to the failing device answers exception 6; with it the client is
    // told success, yet nothing is queued for that device in either pass.
    EXPECT_EQ(w.Write(4001, {0, 0x4080}), noError ? 0 : 6);
    // With the option even a pair past the variable list is acknowledged.
    EXPECT_EQ(w.Write(7, {1, 0}), noError ? 0 : 2);  // beyond device 1's three variables
    EXPECT_TRUE(main.SPrj(1).WriteQ.empty());
    EXPECT_EQ(w.Counters.ModbusReadErrorCount, noError ? 0u : 1u);
    // With the option neither counter moves; without it one failed read and two failed writes are
    // counted.
    EXPECT_EQ(w.Counters.ModbusWriteErrorCount, noError ? 0u : 2u);
  }
}

TEST(ModbusMap, CoilsAndCountersAndIdleSeconds) {
  TZelMain main;
  Plant(main, 1, 1);
  TWindow w(main);
  bool bits[8] = {};
  // The coil and discrete-input calls answer 0, yet the counter text below shows them as two read
  // errors and one write error.
  EXPECT_EQ(w.OnReadCoils(1, 8, bits), 0);
  EXPECT_EQ(w.OnReadInputBits(1, 8, bits), 0);
  EXPECT_EQ(w.OnWriteCoils(1, 8, bits), 0);
  EXPECT_EQ(w.CounterText(), "读:0,写:0\n读错误:2,写错误1");
  // Two timer ticks raise the idle count to 4, so each tick adds 2.
  w.Timer1();
  w.Timer1();
  EXPECT_EQ(w.Counters.ModbusIdleSeconds, 4u);
  std::vector<uint16_t> r;
  // A register request sets the idle count back to 0.
  EXPECT_EQ(w.Read(1, 2, r), 0);
  EXPECT_EQ(w.Counters.ModbusIdleSeconds, 0u);
  w.ClearCounters();
  // ClearCounters zeroes the error counts as well.
  EXPECT_EQ(w.CounterText(), "读:0,写:0\n读错误:0,写错误0");
}

TEST(ModbusMap, OptionsJoinTheCommandLine) {
  TTempDir dir;
  dir.Write("off.ini", "[MODBUS]\nPort=1502\n");
  dir.Write("on.ini", "[MODBUS]\nEnable=1\nPort=1502\nNoError=1\nBind=127.0.0.1\nIdleSeconds=0\n");
  // A file without Enable=1 leaves Modbus off.
  TModbusOptions off = LoadModbusOptions(dir / "off.ini");
  TModbusOptions on = LoadModbusOptions(dir / "on.ini");
  EXPECT_FALSE(off.Enable);
  EXPECT_TRUE(on.Enable);
  EXPECT_EQ(on.Bind, "127.0.0.1");
  // An IdleSeconds of 0 loads as 1.
  EXPECT_EQ(on.IdleSeconds, 1);
  int32_t port = 0, noError = 0;
  // Disabled options leave the port at 0.
  ApplyModbusOptions(off, port, noError);
  EXPECT_EQ(port, 0);
  // Enabled options fill a zero port and set the no-error flag from NoError=1.
  ApplyModbusOptions(on, port, noError);
  EXPECT_EQ(port, 1502);
  EXPECT_EQ(noError, 1);
  port = 602;  // "-M 602" wins over the setting
  // A port already set, as by the command line, is kept.
  ApplyModbusOptions(on, port, noError);
  EXPECT_EQ(port, 602);
}

TEST(ModbusExport, TablesForOneDevice) {
  TZelMain main;
  // Two devices of two variables; with the 2000-variable slot, device k = 1 starts at 4001.
  Plant(main, 2, 2);
  // DevName shows in the HTML heading, while the CSV keeps the display name Dev1.
  main.SPrj(0).DevName = "Pump <1>";
  // An empty display name is replaced by a fixed placeholder in the name column and in the full
  // variable name.
  main.SPrj(1).DispName = "";
  // The renamed variable appears in the CSV; its comma and quotes make the field quoted with each
  // inner quote doubled.
  main.Prjs[1]->Vars[0].Name = "a,\"b\"";  // the configured list
  std::vector<const TOpcPrj*> prjs{&main.SPrj(0), &main.SPrj(1)};
  EXPECT_EQ(ModbusTableCsv(prjs),
            "地址,数据类型,变量,设备显示名,设备序号,变量完整名称\r\n"
            "1,FLOAT32,V0,Dev1,1001,Dev1.V0\r\n"
            "3,BOOL32,V1,Dev1,1001,Dev1.V1\r\n"
            "4001,FLOAT32,\"a,\"\"b\"\"\",(未连接),1002,\"(未连接).a,\"\"b\"\"\"\r\n"
            "4003,BOOL32,V1,(未连接),1002,(未连接).V1\r\n"
            "64001,UINT16,SYS_ERROR_CODE,Dev1,1001,Dev1.SYS_ERROR_CODE\r\n"
            "64002,UINT16,SYS_ERROR_CODE,(未连接),1002,(未连接).SYS_ERROR_CODE\r\n");
  std::string html = ModbusTableHtml(prjs);
  // The heading escapes < and > and adds the device's Name as its serial; rows end with CRLF.
  EXPECT_NE(html.find("<H1>Pump &lt;1&gt;,序号:1001</h1>\r\n<table border=1><tr><th>地址</th><th>数据类型</th><th>变量</th></tr>\r\n"
                      "<tr><td>1</td><td>FLOAT32</td><td>V0</td></tr>\r\n"),
            std::string::npos);
  EXPECT_NE(html.find("<H1>(未连接),序号:1002</h1>"), std::string::npos);
  // The last status row closes the table.
  EXPECT_NE(html.find("<tr><td>64002</td><td>UINT16</td><td>SYS_ERROR_CODE</td></tr>\r\n</table>"), std::string::npos);

  TTempDir dir;
  // The mixed-case .CsV extension still selects CSV, and the file holds exactly the bytes
  // ModbusTableCsv returns.
  ASSERT_TRUE(ExportModbusTable(dir / "t.CsV", prjs));
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(dir / "t.CsV", bytes));
  EXPECT_EQ(bytes, ModbusTableCsv(prjs));
  // A .htm name selects the HTML table.
  ASSERT_TRUE(ExportModbusTable(dir / "t.htm", prjs));
  ASSERT_TRUE(ReadFileBytes(dir / "t.htm", bytes));
  EXPECT_EQ(bytes, html);
}
}  // namespace
