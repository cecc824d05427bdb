/*
 * Converts device values to and from register pairs and keeps the register map. Publish runs on
 * the main thread and updates a working copy from each project's error code. For mapped projects
 * whose change count moved, it also copies every variable's value. It then swaps in an immutable
 * copy that readers take through Image. ReadPairs and ReadStatus answer reads from such a copy,
 * and WritePairs decodes incoming pairs and hands the values to the projects.
 */
#include "server/modbus/register_map.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "server/modbus/modbus_engine.h"
#include "server/runtime/zel_main.h"

void EncodePair(int dataType, double value, uint16_t pair[2]) {
  uint32_t bits;
  if (dataType == VAR_ANALOG) {
    bits = std::bit_cast<uint32_t>(float(value));
  } else {
    // Truncation toward zero; values beyond 32 bits saturate and NaN reads 0, where a
    // plain conversion would be undefined.
    double t = std::trunc(value);
    // Example: -1.7 becomes -1, bits 0xFFFFFFFF, pair {0xFFFF, 0xFFFF}; 3e9 clamps to 2147483647,
    // pair {0xFFFF, 0x7FFF}.
    bits = std::isnan(t) ? 0u : uint32_t(int32_t(std::clamp(t, -2147483648.0, 2147483647.0)));
  }
  pair[0] = uint16_t(bits);
  pair[1] = uint16_t(bits >> 16);
}

double DecodePair(int dataType, const uint16_t pair[2]) {
  const uint32_t bits = uint32_t(pair[0]) | uint32_t(pair[1]) << 16;
  if (dataType == VAR_ANALOG) return std::bit_cast<float>(bits);
  // Non-float types read the 32 bits as signed, so pair {0xFFFF, 0xFFFF} decodes to -1.
  return double(int32_t(bits));
}

uint8_t TRegisterImage::ReadPairs(int first, int count, std::span<uint16_t> words) const {
  uint8_t result = 0;
  // The loop also stops where the buffer has no room for a whole pair, and each pair is zeroed
  // first so a skipped one reads 0.
  for (int i = 0; i < count && size_t(2 * i + 1) < words.size(); ++i) {
    const int p = first + i;
    const int k = p / Slots.VarsPerDevice;
    uint16_t* pair = &words[size_t(2 * i)];
    pair[0] = pair[1] = 0;
    if (!Mapped(k)) {
      result = mbeIllegalDataAddress;
      continue;
    }
    // A device in error reads 0; with NoError set the read still counts as a success.
    if (ErrCode[size_t(k)] != 0) {
      if (!NoError) result = mbeSlaveDeviceFailure;
    } else {
      pair[0] = Words[2 * size_t(p)];
      pair[1] = Words[2 * size_t(p) + 1];
    }
  }
  return result;
}

void TRegisterImage::ReadStatus(int first, int count, std::span<uint16_t> words) const {
  for (int i = 0; i < count && size_t(i) < words.size(); ++i) {
    const size_t k = size_t(first) + size_t(i);
    words[size_t(i)] = k < ErrCode.size() ? uint16_t(ErrCode[k]) : 0;
  }
}

TModbusRegisterMap::TModbusRegisterMap(TZelMain& main, TModbusSlots slots, bool noError) : main_(&main) {
  work_.Slots = slots;
  work_.NoError = noError;
  // Starts with an empty image so Image never returns null before the first Publish.
  image_ = std::make_shared<const TRegisterImage>(work_);  // no device yet: Publish fills it
}

void TModbusRegisterMap::Publish() {
  const size_t n = main_->PrjCount();
  const size_t vpd = size_t(work_.Slots.VarsPerDevice);
  const size_t mapped = std::min(n, size_t(work_.Slots.MaxDevices));
  // A first run or a changed project count rebuilds everything from zero; Words covers only the
  // first MaxDevices projects.
  bool changed = !built_ || n != work_.ErrCode.size();
  if (changed) {
    work_.ErrCode.assign(n, 0);
    work_.Words.assign(mapped * vpd * 2, 0);
    seen_.assign(mapped, 0);
  }
  for (size_t k = 0; k < n; ++k) {
    TOpcSPrj& prj = main_->SPrj(k);
    if (work_.ErrCode[k] != prj.ErrCode) {
      work_.ErrCode[k] = prj.ErrCode;
      changed = true;
    }
    // Unmapped projects contribute only their error code; a mapped one is copied only when its
    // ValueChanges moved, and only its first VarsPerDevice variables are copied.
    if (k >= mapped || (built_ && seen_[k] == prj.ValueChanges)) continue;
    seen_[k] = prj.ValueChanges;
    changed = true;
    const size_t vars = std::min(prj.Vars.size(), vpd);
    for (size_t j = 0; j < vars; ++j) {
      const TZelVarItem& var = *prj.Vars[j];
      EncodePair(var.DataType, prj.GetValue(var), &work_.Words[(k * vpd + j) * 2]);
    }
  }
  built_ = true;
  if (!changed) return;
  // The image is a copy of work_, so later Publish calls never touch what readers hold.
  auto image = std::make_shared<const TRegisterImage>(work_);
  {
    std::lock_guard lock(mutex_);
    image_.swap(image);
  }
  // The old image goes here, outside the lock, unless a reader still holds it.
}

std::shared_ptr<const TRegisterImage> TModbusRegisterMap::Image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

uint8_t TModbusRegisterMap::WritePairs(int first, int count, std::span<const uint16_t> words) {
  uint8_t result = 0;
  for (int i = 0; i < count && size_t(2 * i + 1) < words.size(); ++i) {
    const int p = first + i;
    const int k = p / Slots().VarsPerDevice, j = p % Slots().VarsPerDevice;
    // The loop goes on past a bad pair and the last error is returned, so the good pairs of the
    // same request are still written.
    if (k < 0 || k >= Slots().MaxDevices || size_t(k) >= main_->PrjCount()) {
      result = mbeIllegalDataAddress;
      continue;
    }
    TOpcSPrj& prj = main_->SPrj(size_t(k));
    if (prj.ErrCode != 0) {
      if (!work_.NoError) result = 6;  // slave device busy
    } else if (size_t(j) < prj.Vars.size()) {
      TZelVarItem& var = *prj.Vars[size_t(j)];
      const double x = DecodePair(var.DataType, &words[size_t(2 * i)]);
      // A write the device would never take is refused here, whatever -MBNOERROR says:
      // answering it would tell the client a value was written that never can be.
      if (var.ReadOnly) {
        result = mbeIllegalDataAddress;
      } else if (!std::isfinite(x)) {
        result = mbeIllegalDataValue;  // a NaN or infinite FLOAT32 has no device text
      } else {
        prj.SetValue(var, x);
      }
    } else if (!work_.NoError) {
      result = mbeIllegalDataAddress;
    }
  }
  return result;
}
