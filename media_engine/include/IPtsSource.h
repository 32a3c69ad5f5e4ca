#pragma once

// What an audio receive chain offers other parts of the engine: its audio
// clock for lip sync, and the receiver interface of the raw-data tap that
// hands decoded or encoded media out of a chain.

#include <cstdint>
#include <memory>

#include "kzplat/src/Nullable.h"

namespace KZPLAT {
class Sample;
}

namespace KZME {

// The audio clock of a receive chain, used by the video jitter stage. Audio
// and video CSRCs of one participant differ only in their low six bits.
// Any thread.
class IPtsSource {
 public:
  virtual ~IPtsSource() = default;
  // The play time (ms) of the participant's audio; empty when unknown.
  virtual KZPLAT::Nullable<uint32_t> getTimeStamp(uint32_t videoCsrc, bool log) = 0;
  virtual void setExtraDelay(int ms) {}
  // The extra delay audio needs to meet the participant's video.
  virtual void setLipSyncDelay(uint32_t csrc, int ms) {}
};

// The receiver of a raw-data tap. Each contributing source's media comes
// between a start and a stop record; called on the tapped stage's thread.
class IRawDataReceiver {
 public:
  enum Action : int32_t { kStart = 0, kStop = 1 };

  virtual ~IRawDataReceiver() = default;
  // One sample of `kind` (0 decoded audio, 3 H.264, ...). The receiver keeps
  // its own reference if it keeps the sample.
  virtual void onRawData(int32_t kind, const std::shared_ptr<KZPLAT::Sample>& sample) = 0;
  virtual void onRawDataControl(int32_t action, int32_t kind, uint32_t csrc, int32_t value) = 0;
};

}  // namespace KZME
