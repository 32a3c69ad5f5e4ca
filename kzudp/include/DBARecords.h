#pragma once

// The records through which the media chains drive the private transport's
// bandwidth adaptation: the adaptation parameters (every field carries a
// presence byte, so one record may change a single value) and the periodic
// statistics input. Plain values, copied freely; no thread of their own.

#include <cstddef>
#include <cstdint>
#include <string>

#include "dba/include/IDBA.h"

namespace KZME {

// Adaptation parameters for the transport. A fresh record has enable 1 and
// no field present; the receiver applies only the present fields. Bit/s
// unless a field says otherwise.
struct DBAParam {
  // Fields in their fixed order. The first thirteen follow the owner's
  // adaptation configuration word by word.
  enum Field : uint8_t {
    kEnable = 0,  // 1 runs adaptation, 0 stops it
    kUpStart,
    kUpMax,
    kUpDevMax,
    kUpMaxByUser,
    kUpExpected,
    kUpMin,
    kDownMax,
    kDownDevMax,
    kDownStart,
    kDownMin,
    kDownMaxByUser,
    kDownExpected,
    kRecvParticipantBitrate,  // what the received participants need
    kAudioOnlyFloor,
    kVideoRecvClosed,   // 0 or 1
    kRemoteCapPresent,  // 0 or 1
    kExtra,             // not set by the service
    kFieldCount
  };
  static constexpr size_t kConfigFields = kDownExpected + 1;

  DBAParam() { value[kEnable] = 1; }

  void set(Field field, int32_t v) {
    value[field] = v;
    present[field] = 1;
  }
  void setName(const std::string& text) {
    name = text;
    hasName = 1;
  }
  bool has(Field field) const { return present[field] != 0; }
  int32_t get(Field field) const { return value[field]; }

  int32_t value[kFieldCount] = {};
  std::string name;  // appended to the transport's adaptation log lines
  uint8_t present[kFieldCount] = {};
  uint8_t hasName = 0;
};

}  // namespace KZME

namespace KZUDP {

// The periodic adaptation input the audio send chain hands to the
// transport: the call's statistics summary as 32-bit words (each 64-bit
// counter low half first), then the time of the sample in ms (words 44, 45).
struct KZUDPDBAInput {
  static constexpr size_t kWords = 46;
  uint32_t words[kWords] = {};
};

}  // namespace KZUDP

namespace KZSERVICE {

// The private transport's adaptation status: its core's status followed by
// what that endpoint knows of the send side.
struct DBAStatusEx {
  DBA::DBAStatus status;
  uint32_t hasSendBitrate = 0;  // non-zero when sendBitrate holds a value
  uint32_t sendBitrate = 0;
  uint32_t recvBitrate = 0;
  uint32_t lastMaxUplink = 0;  // the last maximum uplink indication sent
};

}  // namespace KZSERVICE
