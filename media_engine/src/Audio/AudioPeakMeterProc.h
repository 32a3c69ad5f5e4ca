#pragma once

// A pass-through stage of the audio receive chain that keeps a short-term
// peak level per received participant (the sender's level in dB, carried in
// each packet's description), for the host's level meters. Every packet goes
// on unchanged.

#include <cstdint>
#include <map>
#include <string>

#include "kzplat/src/Mutex.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"

namespace KZAF {

class AudioPeakMeterProc : public KZME::NoneThreadProcessor {
 public:
  static constexpr uint32_t kHoldMs = 300;
  static constexpr uint64_t kSweepIntervalMs = 2000;
  // Bound of the participants metered at once: past it the one whose peak is
  // oldest goes.
  static constexpr size_t kMaxMeters = 64;

  AudioPeakMeterProc();

  // Receive path's thread. Always delivers the sample and returns true.
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // Any thread: (key, level) of every meter whose non-zero peak is at most
  // 300 ms old, appended. True.
  bool getPeakMeters(KZME::PeakMeterList& meters);

  size_t meterCountForTest();

 private:
  struct PeakRecord {
    uint32_t holdMs = kHoldMs;
    uint32_t peak = 0;
    uint32_t candidate = 0;
    uint64_t peakTime = 0;
    uint64_t candidateTime = 0;
  };

  void update(uint32_t key, uint32_t level, uint64_t now);

  std::map<uint32_t, PeakRecord> _meters;
  uint64_t _lastSweepTime = 0;
  KZPLAT::Mutex _mutex;
};

}  // namespace KZAF
