/*
 * Paces outgoing packets in two ways: one control leaves a gap after each granted packet, the
 * other spends a byte budget inside a 20 ms window. Both return 0 and record the packet, or return
 * a wait and record nothing, so a refused sender has to ask again. A bitrate of 0 grants at once
 * and touches no state. The three shared objects sit in one function-local static, built together
 * on first use.
 */
#include "media_engine/src/Network/BitrateControl.h"

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace KZNW {

namespace {

constexpr uint64_t kPacerWindowMs = 20;
// A grant this late still shortens the next spacing; a later one starts fresh.
constexpr int64_t kPacerMaxCarryMs = 10;

struct PacerInstances {
  BitrateControl sides[2];
  TimeWindowBitrateControl timeWindow;
};

PacerInstances& pacerInstances() {
  static PacerInstances instances;
  return instances;
}

}  // namespace

BitrateControl* BitrateControl::getInstance(int side) {
  KZPLAT_ASSERT(side == BitrateControlSide_Vesk || side == BitrateControlSide_External);
  if (side != BitrateControlSide_Vesk && side != BitrateControlSide_External) return nullptr;
  return &pacerInstances().sides[side];
}

TimeWindowBitrateControl* TimeWindowBitrateControl::getInstance() { return &pacerInstances().timeWindow; }

void BitrateControl::resetForTest() {
  PacerInstances& instances = pacerInstances();
  for (BitrateControl* pacer : {static_cast<BitrateControl*>(&instances.sides[0]),
                                static_cast<BitrateControl*>(&instances.sides[1]),
                                static_cast<BitrateControl*>(&instances.timeWindow)}) {
    KZPLAT::AutoLock guard(&pacer->_lock);
    pacer->resetLocked();
  }
}

void BitrateControl::resetLocked() {
  _bitrate = 0;
  _interval = 0;
  _lastTime = 0;
}

void BitrateControl::updateBitrate(int32_t bitrate) {
  KZPLAT::AutoLock guard(&_lock);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "BitrateControl update bitrate %d, this=%p", bitrate,
              static_cast<void*>(this));
  _bitrate = bitrate;
}

int32_t BitrateControl::getBitrate() {
  KZPLAT::AutoLock guard(&_lock);
  return _bitrate;
}

int32_t BitrateControl::getWaitTime(int32_t bytes) {
  KZPLAT::AutoLock guard(&_lock);
  if (_bitrate == 0) return 0;
  const int64_t now = static_cast<int64_t>(KZPLAT::currentTimeMs());
  const int64_t due = static_cast<int64_t>(_lastTime) + _interval;
  if (now < due) return static_cast<int32_t>(due - now);
  int64_t carry = 0;
  // A late grant shortens the next gap: if the packet was due at 1000 and is granted at 1004,
  // carry is -4 and a computed gap of 8 ms becomes 4. The stored interval may go below zero when a
  // small packet follows a delay.
  if (_lastTime != 0 && now - due <= kPacerMaxCarryMs) carry = due - now;
  // 1300 bytes at 1000000 bit/s give 10400000 / 1300000 = 8 ms.
  const double bits = static_cast<double>(uint64_t(static_cast<uint32_t>(bytes)) * 8 * 1000);
  const double rate = static_cast<double>(static_cast<uint32_t>(_bitrate)) * 1.3;
  _interval = static_cast<int32_t>(static_cast<int64_t>(bits / rate) + carry);
  _lastTime = static_cast<uint64_t>(now);
  return 0;
}

void TimeWindowBitrateControl::resetLocked() {
  BitrateControl::resetLocked();
  _budget = 0;
  _windowStart = 0;
  _used = 0;
}

void TimeWindowBitrateControl::updateBitrate(int32_t bitrate) {
  BitrateControl::updateBitrate(bitrate);
  KZPLAT::AutoLock guard(&_lock);
  // 1000000 bit/s gives 2500 bytes per window.
  _budget = static_cast<uint32_t>(bitrate) * 20u / 8000u;
}

int32_t TimeWindowBitrateControl::getWaitTime(int32_t bytes) {
  KZPLAT::AutoLock guard(&_lock);
  if (_bitrate == 0) return 0;
  const uint64_t now = KZPLAT::currentTimeMs();
  if (_windowStart != 0 && now - _windowStart <= kPacerWindowMs) {
    // The budget is tested before the packet is added: with 2500 bytes, packets of 1200 are
    // granted at 0, 1200 and 2400 used, and the fourth is refused at 3600.
    if (_used < 0 || static_cast<uint32_t>(_used) < _budget) {
      _used += bytes;
      return 0;
    }
    // At the window's last millisecond the wait would read 0, which means
    // "granted": ask for one more so the packet opens the next window.
    const uint64_t wait = _windowStart + kPacerWindowMs - now;
    return wait > 0 ? static_cast<int32_t>(wait) : 1;
  }
  _windowStart = now;
  _used = bytes;
  return 0;
}

}  // namespace KZNW
