#pragma once

// The statistics report sent to the conference server (control message type
// 13): a field group whose message body is exactly the group's encoding.

#include <cstdint>
#include <vector>

#include "media_engine/include/ControlMessageRecords.h"
#include "media_engine/src/Message/Fields/Field.h"
#include "media_engine/src/Message/UDPMsgMessage.h"

namespace KZMG {

// A control message whose body is one field group, with no body prefix.
template <typename T>
class UDPMsgPro : public UDPMsgMessage {
 public:
  UDPMsgPro() : UDPMsgMessage(T::messageType) {}

  int read(const uint8_t* body, size_t length) override {
    const uint32_t bits = _data.read(body, 0, length);
    if (bits == 0) return -1;
    if ((bits & 0x07) != 0) {
      KZPLAT_ASSERT((bits & 0x07) == 0);
      return -1;
    }
    return static_cast<int>(bits / 8);
  }
  int write(uint8_t* buffer, size_t room) override {
    const uint32_t ret = _data.write(buffer, 0, room);
    if (ret == 0) return -1;
    if ((ret & 0x07) != 0) {
      KZPLAT_ASSERT((ret & 0x07) == 0);
      return -1;
    }
    return static_cast<int>(ret / 8);
  }
  int size() override { return static_cast<int>(_data.size() / 8); }

  T _data;
};

// One resolution of the received or sent video.
class VideoQualityData : public FieldGroup {
 public:
  void getFields(std::vector<IField*>& fields) override;

  FieldInt<1> reserved;  // 0
  FieldInt<1> streamCount;
  FieldInt<1> frameRate;
  FieldInt<2> width;
  FieldInt<2> height;
};

class StatisticsData : public FieldGroup {
 public:
  static constexpr UdpMessageType messageType = kUdpMsgStatistics;

  void getFields(std::vector<IField*>& fields) override;
  // Sets every field but the last from the report (the low bits of each
  // value that its field has room for).
  void fill(const KZME::McuStatistics& statistics);

  FieldBits<1> bit0;
  FieldBits<7> bits7;
  FieldInt<1> startFlag;
  FieldInt<1> lipSync;
  FieldInt<1> captureEnergy;
  FieldInt<1> audioRecvDelay;
  FieldInt<1> renderEnergy;
  FieldInt<1> audioSendDelay;
  FieldInt<1> plcPct;
  FieldInt<1> audioRecvLost;
  FieldRepeat<VideoQualityData> recvStreams;
  FieldRepeat<VideoQualityData> sendStreams;
  FieldInt<1> videoSendDelay;
  FieldInt<1> videoRecvDelay;
  FieldInt<1> videoRecvLost;
  FieldInt<1> videoRecvJitter;
  FieldInt<1> rxPxRatio;  // the people or the content figure, by stream kind
  FieldInt<2> audioDownLinkBw;
  FieldInt<2> videoDownLinkBw;
  FieldInt<2> upLinkTotalBw;
  FieldInt<2> downLinkTotalBw;
  FieldInt<2> maxLayoutFreezeTime;
  FieldInt<2> maxOtherFreezeTime;
  FieldInt<2> downMinExpectedBw;
  FieldInt<2> downMaxExpectedBw;
  FieldInt<2> upExpectedBw;
  FieldString text;  // never set
};

using StatisticsMessage = UDPMsgPro<StatisticsData>;

}  // namespace KZMG
