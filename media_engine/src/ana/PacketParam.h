#pragma once
// The parameter object of every packet sample that enters ANA and of every
// frame sample that leaves it.

#include <cstdint>

#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"

namespace ANA {

class PacketParam : public KZPLAT::BaseSampleParam {
 public:
  PacketParam() = default;
  PacketParam(const PacketParam&) = default;
  PacketParam& operator=(const PacketParam&) = default;
  ~PacketParam() override = default;

  uint32_t ssrc = 0;              // stream key
  uint32_t csrc = 0;              // first CSRC of the packet, or the SSRC when it has none
  uint32_t timestamp = 0;         // sender ms; on output the play timestamp of the frame
  uint32_t netRecvTimestamp = 0;  // arrival ms; on output the due packet's arrival less 20
  int32_t payloadType = -1;       // 99 Opus, 0 PCMU, 8 PCMA
  int32_t size = 0;               // only summed into the statistics
  int32_t durationMs = 20;        // audio duration of the packet
  uint16_t seq = 0;               // RTP sequence number; on output the expected one
  uint8_t adaptorBytes[2] = {0, 0};  // the audio adaptor stage's own use
  bool isRdt = false;             // a redundant copy
  bool isProbe = false;           // a bandwidth-probe copy
  // Continuous times filled by the PacketPreProcessor (absent for redundant copies).
  uint64_t unwrappedSendTime = 0;
  uint8_t unwrappedSendAbsent = 1;
  uint64_t unwrappedRecvTime = 0;
  uint8_t unwrappedRecvAbsent = 1;
};

// The audio adaptor stage re-types the parameter area of a received audio
// sample (made by KZME::createAudioSample) into a PacketParam in place.
static_assert(sizeof(PacketParam) <= sizeof(KZME::AudioSampleParam),
              "PacketParam must fit the parameter area of an audio sample");

// The PacketParam of a sample, or null when the sample or its parameter is
// absent or of another type.
inline PacketParam* packetParamOf(const KZPLAT::Sample* sample) {
  return sample ? dynamic_cast<PacketParam*>(sample->getParam()) : nullptr;
}

}  // namespace ANA
