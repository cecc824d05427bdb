// The holding-register map of the Modbus server: every device variable is a pair of
// registers (low word first, each word big-endian on the wire), every device's error code
// a status register from 64001 on. Slot sizes come from the device count at start.
//
// Reads are answered from a register image that the main thread publishes, so they never
// wait for the main thread's turn; writes run on the main thread, which owns projects and
// variables.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "server/runtime/zel_var_item.h"

class TZelMain;

inline constexpr int kStatusRegister = 64001;  // register of device 0's error code
inline constexpr int kVariableRegisters = 64000;

// `VarsPerDevice` and `MaxDevices` for n devices; their product is always 32000 pairs.
struct TModbusSlots {
  int VarsPerDevice = 2000;
  int MaxDevices = 16;
  static constexpr TModbusSlots ForDevices(size_t n) {
    if (n <= 16) return {2000, 16};
    if (n <= 32) return {1000, 32};
    if (n <= 64) return {500, 64};
    if (n <= 160) return {200, 160};
    if (n <= 320) return {100, 320};
    return {40, 800};
  }
  // 1-based register of variable j of device k.
  int Register(int k, int j) const { return (k * VarsPerDevice + j) * 2 + 1; }
};

// "FLOAT32", "BOOL32" or "INT32" by the variable's data type.
constexpr const char* RegisterType(int dataType) {
  return dataType == VAR_ANALOG ? "FLOAT32" : dataType == VAR_DISC ? "BOOL32" : "INT32";
}
// A value as its register pair: [0] the low 16 bits, [1] the high 16 bits.
void EncodePair(int dataType, double value, uint16_t pair[2]);
double DecodePair(int dataType, const uint16_t pair[2]);

// What a register read sees: every mapped variable's pair and every device's error code
// as they were at one moment of the main thread. Pair p is variable p mod VarsPerDevice
// of device p / VarsPerDevice.
struct TRegisterImage {
  TModbusSlots Slots;
  bool NoError = false;          // "-MBNOERROR": a device in error reads 0
  std::vector<uint16_t> Words;   // pair p at 2p and 2p + 1, for the mapped devices only
  std::vector<int32_t> ErrCode;  // one per configured device

  // The result is a Modbus exception code, 0 for success; the loop goes on after an
  // error and the last one is reported.
  [[nodiscard]] uint8_t ReadPairs(int first, int count, std::span<uint16_t> words) const;
  // Status registers from device `first` on; registers beyond the last device stay 0.
  void ReadStatus(int first, int count, std::span<uint16_t> words) const;
  bool Mapped(int k) const { return k >= 0 && k < Slots.MaxDevices && size_t(k) < ErrCode.size(); }
};

// The register map of one plant: writes on the main thread, and the published image.
//
// The image: the main thread (and only it) calls Publish, which brings its own working
// copy up to date with the projects and, when anything differs from the last image,
// publishes one new immutable image; readers on any thread take the current one with
// Image and keep it as long as they read. Publish and Image meet under `mutex_` only
// for the swap of the pointer: the new image's contents are written before the swap's
// unlock and read after the reader's lock, so every reader sees a whole image, never
// half of a change batch. Memory: the working copy, the current image, and an older one
// only while a reader still holds it.
class TModbusRegisterMap {
 public:
  TModbusRegisterMap(TZelMain& main, TModbusSlots slots, bool noError);

  // Values go through the project's SetValue, so they join its write queue. Main thread.
  [[nodiscard]] uint8_t WritePairs(int first, int count, std::span<const uint16_t> words);
  // Main thread: the image after the projects' latest values and error codes. Cheap when
  // nothing changed: one look at each project's change count and error code.
  void Publish();
  // Any thread; never null.
  [[nodiscard]] std::shared_ptr<const TRegisterImage> Image() const;

  const TModbusSlots& Slots() const { return work_.Slots; }

 private:
  TZelMain* main_;  // not owned
  // Main thread only: the working copy and what it was made from.
  TRegisterImage work_;
  std::vector<uint64_t> seen_;  // each mapped project's ValueChanges at its last copy
  bool built_ = false;
  mutable std::mutex mutex_;
  std::shared_ptr<const TRegisterImage> image_;  // guarded by mutex_
};
