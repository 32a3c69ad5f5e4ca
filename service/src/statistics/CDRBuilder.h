#pragma once

#include <cstdint>
#include <vector>

#include "kzplat/src/GenericMap.h"

namespace KZSERVICE {

// The call-detail record of one call. So far the started mark and the
// video-freeze list; the call-record work completes the record and its
// other numbered field setters.
class CDRBuilder {
 public:
  // The number of the video-freeze list among the record's fields.
  static constexpr int kVideoFreezeField = 36;

  CDRBuilder() = default;
  ~CDRBuilder() = default;

  // Media started at startTime (platform clock, ms).
  void setCallStarted(uint64_t startTime) {
    _started = true;
    _startTime = startTime;
  }
  bool isCallStarted() const { return _started; }
  uint64_t getCallStartTime() const { return _startTime; }

  // A list field of the record; numbers other than kVideoFreezeField are
  // not kept yet.
  void setCDRParam(int number, const std::vector<KZPLAT::GenericMap>& list) {
    if (number == kVideoFreezeField) _videoFreeze = list;
  }
  const std::vector<KZPLAT::GenericMap>& videoFreezeList() const { return _videoFreeze; }

 private:
  bool _started = false;
  uint64_t _startTime = 0;
  std::vector<KZPLAT::GenericMap> _videoFreeze;
};

}  // namespace KZSERVICE
