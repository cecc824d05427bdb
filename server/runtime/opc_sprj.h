// The server's project: the configured project plus its runtime variables, the write
// queue and the decisions when to read and write. Everything here runs on the main
// thread; no lock protects values or queues.
#pragma once
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/config/opc_prj.h"
#include "server/runtime/zel_var_item.h"


struct TWriteEntry {
  TZelVarItem* pVar = nullptr;
  double Value = 0;
  int64_t QueueTime = 0;  // link clock (SteadyMs)
};

inline constexpr size_t kWriteQueueCap = 512;
inline constexpr int64_t kWriteDelayMs = 200;

// Receives value pushes (the OPC UA bridge). Status good or bad.
class TValuePush {
 public:
  virtual ~TValuePush() = default;
  virtual void UpdateVar(TZelVarItem& var, bool bad) = 0;
};

// Asks the main window for a timed close (changed variable configuration).
class TCloseScheduler {
 public:
  virtual ~TCloseScheduler() = default;
  virtual void ScheduleClose(int seconds) = 0;
};

class TOpcSPrj : public TOpcPrj {
 public:
  TOpcSPrj() = default;
  ~TOpcSPrj() override = default;

  bool ApplyReadText(std::string_view section) override;
  bool ApplyReadBin(TNxMemStream& in) override;
  void ResetRuntime() override;
  bool IsReadDue(int64_t now) override;
  bool IsWriteDue(int64_t now) override;
  bool IsWriteReady() override { return !WriteQ.empty() && SentQ.empty(); }
  bool ApplyWriteResult(std::string_view section) override;
  void WritesUnanswered() override;
  std::string BuildWriteRequest() override;
  virtual void OnTick() {}
  virtual double GetValue(const TZelVarItem& var) const { return var.Value; }
  virtual void SetValue(TZelVarItem& var, double x);
  virtual void AppendStatusLines(std::vector<std::string>& list) const;

  // Builds one runtime variable per configured variable (start-up).
  void BuildVars();
  void ReadCompleted();
  // Logs every write still queued or in flight as not delivered (level 5, one line per
  // write: device, variable, value, `why`), counts them in NotDelivered and empties both
  // queues. The end of the process calls it for what its last send could not deliver.
  void GiveUpWrites(std::string_view why);

  // Writes a client was told succeeded that never reached the device: refused by the
  // cloud, meant for a variable list that is gone, or left over at the end.
  int64_t NotDelivered = 0;
  // Counts every change of a variable's value or validity (each one passes PushVar), so a
  // copy of the values (the Modbus register image) can tell when it is out of date.
  uint64_t ValueChanges = 0;

  std::deque<TWriteEntry> WriteQ;
  std::deque<TWriteEntry> SentQ;
  // Runtime variables, one per configured variable (TOpcPrj::Vars) in the same order.
  std::vector<std::unique_ptr<TZelVarItem>> Vars;
  uint64_t UaFolder = 0;

  // Where value pushes and timed closes go (the main object's; none in tests by default).
  TValuePush* Push = nullptr;
  TCloseScheduler* Closer = nullptr;

 private:
  // The entries in flight were answered: their write locks go.
  void ReleaseSent();
  // One not-delivered line for an accepted write, and its count.
  void NotDeliveredLine(const TWriteEntry& e, std::string_view why);
  void PushVar(TZelVarItem& v, bool bad) {
    ++ValueChanges;
    if (Push) Push->UpdateVar(v, bad);
  }
};

// Good: the project is in ncsStartRW, ncsRunning or ncsReLogin and the variable is valid.
bool IsGood(const TZelVarItem& var);
// Shortest general form with up to 15 significant digits, '.' as separator ("1", "0.5").
std::string FormatWriteValue(double x);
