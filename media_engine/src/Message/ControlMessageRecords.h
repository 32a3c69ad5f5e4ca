#pragma once

// Records that the control-message chain decodes from the server's messages
// and hands to its callbacks: the endpoints of a roster and the resources
// the server assigns to a media session. Plain values, copied freely; only
// the fields the service reads so far.

#include <cstdint>
#include <string>
#include <vector>

namespace KZMG {

struct RosterMessage {
  // One endpoint of a roster or bulk-roster list. Field names are the labels
  // of its log text.
  struct Endpoint {
    std::string dt;  // device type text
    uint32_t pi = 0;  // participant id
    std::string di;  // device id
    std::string dn;  // display name
    std::string da;
    std::string hi;
    std::string al;  // alias
    uint8_t ob = 0;
    uint8_t ff = 0;
    uint8_t la = 0;
    uint8_t ae = 0;
    uint8_t audioMuteLow = 0;
    uint8_t audioMuteHigh = 0;
    uint8_t videoMuteLow = 0;
    uint8_t videoMuteHigh = 0;
    uint8_t hd = 0;
    uint8_t po = 0;
    int32_t vmr = 0;
    int32_t ori = 0;
    int32_t mr = 0;
    std::string extra;  // the entry's last text; not printed
  };

  uint32_t total = 0;
  std::vector<Endpoint> endpoints;
};

}  // namespace KZMG

namespace KZME {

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
  std::vector<uint32_t> streamSsrcs;  // the video streams' SSRCs
  uint32_t lastValue = 0;
};

// The conference-parameter message's three 16-bit values, in message order.
struct UdpConfParam {
  uint16_t type = 0;
  uint16_t value1 = 0;
  uint16_t value2 = 0;

  bool operator==(const UdpConfParam& o) const { return type == o.type && value1 == o.value1 && value2 == o.value2; }
};

// One entry of the audio request: a participant whose audio is asked for,
// and whether alone.
struct AudioRequestItem {
  int32_t pid = 0;
  bool solo = false;

  bool operator==(const AudioRequestItem& o) const { return pid == o.pid && solo == o.solo; }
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
