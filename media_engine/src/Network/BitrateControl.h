#pragma once

// The send pacers. A pacer knows the bitrate a group of streams may use and
// answers, for each packet a send session wants to release, how many
// milliseconds it must wait first. The process holds one BitrateControl per
// side, shared by every send session of that side, and one
// TimeWindowBitrateControl.
//
// Every operation may be called from any thread: each object guards itself
// with its own lock.

#include <cstdint>

#include "kzplat/src/Mutex.h"

namespace KZNW {

enum BitrateControlSide {
  BitrateControlSide_Vesk = 0,      // the endpoint's own streams
  BitrateControlSide_External = 1,  // streams of the external side
};

// Spaces packets by the time their bytes take at 1.3 times the bitrate.
class BitrateControl {
 public:
  BitrateControl() = default;
  virtual ~BitrateControl() = default;
  BitrateControl(const BitrateControl&) = delete;
  BitrateControl& operator=(const BitrateControl&) = delete;

  // One of the two per-side objects, made together on first use and kept
  // until the process ends. Any other side is a programming error: asserted,
  // and null.
  static BitrateControl* getInstance(int side);
  // Test hook: both sides and the time-window control back to their state
  // at construction.
  static void resetForTest();

  // Bits per second; 0 switches pacing off.
  virtual void updateBitrate(int32_t bitrate);
  // 0: send now, and the packet has been counted. Otherwise the milliseconds
  // to wait; the packet was not counted.
  virtual int32_t getWaitTime(int32_t bytes);

  int32_t getBitrate();

 protected:
  // Lock held.
  virtual void resetLocked();

  int32_t _bitrate = 0;
  KZPLAT::Mutex _lock;

 private:
  int32_t _interval = 0;   // ms reserved by the last granted packet
  uint64_t _lastTime = 0;  // when the last packet was granted
};

// Allows a byte budget per 20 ms window.
class TimeWindowBitrateControl : public BitrateControl {
 public:
  // The process-wide object, made on first use.
  static TimeWindowBitrateControl* getInstance();

  void updateBitrate(int32_t bitrate) override;
  // The packet that opens a window is always granted; a window may overrun
  // its budget by one packet.
  int32_t getWaitTime(int32_t bytes) override;

 private:
  void resetLocked() override;

  uint32_t _budget = 0;  // bytes per window
  uint64_t _windowStart = 0;
  int32_t _used = 0;
};

}  // namespace KZNW
