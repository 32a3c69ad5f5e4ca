#pragma once

// One audio input device source of an audio send chain: which capture device
// feeds it, whether it is local, and how the decision stage weighs it.
// A plain value; no lock.

#include <cstdint>
#include <string>

namespace KZME {

struct AudioDeviceSource {
  std::string di = "defaultAudioDevice";  // device id
  bool local = true;
  int32_t aeCase = 1;  // 0: no enhancement
  int32_t dt = 1;      // decision type
  int32_t et = 0;
  int32_t weight = 1;
  int32_t cid = -1;  // channel id

  bool operator==(const AudioDeviceSource& other) const {
    return di == other.di && local == other.local && aeCase == other.aeCase && dt == other.dt &&
           et == other.et && weight == other.weight && cid == other.cid;
  }
  bool operator!=(const AudioDeviceSource& other) const { return !(*this == other); }

  // "di:<id>,local:<0|1>,aeCase:<n>,dt:<n>,et:<n>,weight:<n>,cid:<n>"
  std::string toString() const;
};

}  // namespace KZME
