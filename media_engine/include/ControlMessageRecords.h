#pragma once

// Records that the private control channel's messages carry between the
// conference server and the service: roster entries, events, conference
// parameters, stream formats, the layout block, audio requests, session
// resources and the statistics report. Plain values, copied freely, used on
// any one thread at a time. The wire layout of each belongs to its message
// class (media_engine/src/Message); these records only hold the values.

#include <cstdint>
#include <string>
#include <vector>

namespace KZME {

// One participant of a roster (full list or change). The flags, the 4-bit
// and the 8-bit values mean what the server says they mean; the service
// reads flags 4 and 6 as one two-bit audio state (flag 6 the high bit) and
// flags 5 and 7 as the video state.
struct RosterInfo {
  std::string deviceType;
  uint32_t pid = 0;
  std::string epid;
  std::string disName;
  std::string assoId;
  std::string hidRea;
  std::string alias;
  uint8_t flag0 = 0;
  uint8_t flag1 = 0;
  uint8_t flag2 = 0;
  uint8_t flag3 = 0;
  uint8_t flag4 = 0;
  uint8_t flag5 = 0;
  uint8_t flag6 = 0;
  uint8_t flag7 = 0;
  uint8_t flag8 = 0;
  uint8_t flag9 = 0;
  int32_t level4 = 0;  // 4 bits on the wire
  int32_t code = 0;    // 8 bits on the wire
  int32_t value = 0;   // travels with the record, never on the wire
  std::string multiGroupInfo;

  bool operator==(const RosterInfo& o) const {
    return deviceType == o.deviceType && pid == o.pid && epid == o.epid && disName == o.disName &&
           assoId == o.assoId && hidRea == o.hidRea && alias == o.alias && flag0 == o.flag0 && flag1 == o.flag1 &&
           flag2 == o.flag2 && flag3 == o.flag3 && flag4 == o.flag4 && flag5 == o.flag5 && flag6 == o.flag6 &&
           flag7 == o.flag7 && flag8 == o.flag8 && flag9 == o.flag9 && level4 == o.level4 && code == o.code &&
           value == o.value && multiGroupInfo == o.multiGroupInfo;
  }
};

// One event reported to the server.
struct EventInfo {
  int32_t reserved = 0;  // written as 0, never on the wire
  uint16_t value1 = 0;
  uint8_t value8 = 0;
  uint16_t value2 = 0;
  std::string text;

  bool operator==(const EventInfo& o) const {
    return value1 == o.value1 && value8 == o.value8 && value2 == o.value2 && text == o.text;
  }
};

// The conference-parameter message's three 16-bit values, in message order.
struct UdpConfParam {
  uint16_t type = 0;
  uint16_t value1 = 0;
  uint16_t value2 = 0;

  bool operator==(const UdpConfParam& o) const { return type == o.type && value1 == o.value1 && value2 == o.value2; }
};

// One acceptable video format of a stream request: resolution level 0..5,
// frame-rate level 1..6 (4 bits each on the wire), RTP payload type.
struct VideoFormatReq {
  int32_t res = 0;
  int32_t fr = 0;
  int32_t pt = 0;

  bool operator==(const VideoFormatReq& o) const { return res == o.res && fr == o.fr && pt == o.pt; }
};

// One mixer of the layout block: a 32-bit value and four 16-bit values.
struct VideoMixerInfo {
  uint32_t value = 0;
  uint16_t values[4] = {0, 0, 0, 0};

  bool operator==(const VideoMixerInfo& o) const {
    return value == o.value && values[0] == o.values[0] && values[1] == o.values[1] && values[2] == o.values[2] &&
           values[3] == o.values[3];
  }
};

// The layout block sent with a stream request.
struct UdpLayoutInfo {
  uint8_t value1 = 0;
  uint8_t value2 = 0;
  uint32_t value32 = 0;
  std::vector<VideoMixerInfo> mixers;  // at most 255

  bool operator==(const UdpLayoutInfo& o) const {
    return value1 == o.value1 && value2 == o.value2 && value32 == o.value32 && mixers == o.mixers;
  }
};

// One entry of the audio request: a participant whose audio is asked for,
// and whether alone.
struct AudioRequestItem {
  int32_t pid = 0;
  bool solo = false;

  bool operator==(const AudioRequestItem& o) const { return pid == o.pid && solo == o.solo; }
};

// The set-session-resource message's payload, in message order: the server
// gives a media session its channel ids and SSRCs (the surveillance call's
// chains are set up from it). The names are how the service reads the six
// leading values.
struct SessionResource {
  uint32_t sessionId = 0;
  uint32_t audioRtpChannelId = 0;
  uint32_t audioRtcpChannelId = 0;
  uint32_t videoRtpChannelId = 0;
  uint32_t videoRtcpChannelId = 0;
  uint32_t audioSsrc = 0;
  std::vector<uint32_t> streamSsrcs;  // the video streams' SSRCs; at most 255
  uint32_t lastValue = 0;

  bool operator==(const SessionResource& o) const {
    return sessionId == o.sessionId && audioRtpChannelId == o.audioRtpChannelId &&
           audioRtcpChannelId == o.audioRtcpChannelId && videoRtpChannelId == o.videoRtpChannelId &&
           videoRtcpChannelId == o.videoRtcpChannelId && audioSsrc == o.audioSsrc && streamSsrcs == o.streamSsrcs &&
           lastValue == o.lastValue;
  }
};

// The client's identity when it starts reporting statistics to the
// conference server; the four values, then the texts, in message order.
struct StatisticsStartParam {
  uint8_t reserved = 0;
  uint8_t flag = 0;
  uint8_t netType = 0;
  uint8_t sysType = 0;
  std::string deviceId;
  std::string swVersion;
  std::string osVersion;
  std::string pairingId;
  std::string machineType;

  bool operator==(const StatisticsStartParam& o) const {
    return reserved == o.reserved && flag == o.flag && netType == o.netType && sysType == o.sysType &&
           deviceId == o.deviceId && swVersion == o.swVersion && osVersion == o.osVersion &&
           pairingId == o.pairingId && machineType == o.machineType;
  }
};

// The quality report of the last statistics period as the control chain
// sends it to the server, in message order. The service fills it from its
// media statistics summary; the chain sends the low bits of each value that
// the wire field has room for.
struct McuStatistics {
  // One resolution of the received or sent video.
  struct Stream {
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t streamCount = 0;
    uint8_t frameRate = 0;
  };

  uint8_t startFlag = 0;
  uint8_t lipSync = 0;
  uint8_t captureEnergy = 0;
  uint32_t audioRecvDelay = 0;
  uint8_t renderEnergy = 0;
  uint32_t audioSendDelay = 0;
  uint32_t plcPct = 0;
  uint32_t audioRecvLost = 0;
  std::vector<Stream> recvStreams;
  std::vector<Stream> sendStreams;
  uint32_t videoSendDelay = 0;
  uint32_t videoRecvDelay = 0;
  uint32_t videoRecvLost = 0;
  uint32_t videoRecvJitter = 0;
  uint32_t peopleRxPxRatio = 0;   // sent for the "people" stream kind
  uint32_t contentRxPxRatio = 0;  // sent for any other stream kind
  uint16_t maxLayoutFreezeTime = 0;
  uint16_t maxOtherFreezeTime = 0;
  uint32_t audioDownLinkBw = 0;
  uint32_t videoDownLinkBw = 0;
  uint32_t upLinkTotalBw = 0;
  uint32_t downLinkTotalBw = 0;
  uint16_t downMinExpectedBw = 0;
  uint16_t downMaxExpectedBw = 0;
  uint16_t upExpectedBw = 0;
  std::string streamKind;  // "people" or "content"
};

}  // namespace KZME
