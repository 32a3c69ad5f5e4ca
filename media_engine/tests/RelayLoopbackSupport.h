#pragma once

// What the relay hosts' loopback tests send as the external stream client:
// the hosts' basic parameters on loopback ports, the client's audio RTP and
// its sender reports.

#include <cstdint>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace relaytest {

using rtptest::Bytes;

// A host's basic parameters on four loopback ports free a moment ago,
// without channel-id trailers.
inline KZME::BasicParam loopbackBasic(const std::string& name, int payloadType) {
  KZME::BasicParam b;
  b.name = name;
  b.localIp = "127.0.0.1";
  b.localPort = KZPLAT::test::freeUdpPort();
  b.localRtcpPort = KZPLAT::test::freeUdpPort();
  b.remoteIp = "127.0.0.1";
  b.remotePort = KZPLAT::test::freeUdpPort();
  b.remoteRtcpPort = KZPLAT::test::freeUdpPort();
  b.cidEnable = false;
  b.socketOption = true;
  b.localPayloadType = payloadType;
  b.remotePayloadType = payloadType;
  return b;
}

// A receiver's request for one stream of 30 fps in one layer.
inline KZME::ExStreamVideoRequest videoRequest(uint32_t width, uint32_t height, uint32_t bitrate = 1000000,
                                               bool preview = false) {
  KZME::ExStreamVideoRequest r;
  r.isPreview = preview;
  r.width = width;
  r.height = height;
  r.bitrate = bitrate;
  r.layers = 1;
  r.framerate = 30.0f;
  return r;
}

// One Opus frame as the client sends it: payload type 99 with the audio
// header extension, the frame as the primary block.
inline Bytes audioRtp(uint32_t ssrc, uint16_t seq, uint32_t ts, uint32_t sendTimeMs, const Bytes& frame) {
  rtptest::RtpFields fields;
  fields.pt = 99;
  fields.seq = seq;
  fields.ts = ts;
  fields.ssrc = ssrc;
  fields.extensionWords = 2;
  fields.payload = frame;
  const KZNW::RtpPacketPtr packet = rtptest::makeRtp(fields);
  KZNW::AudioPktParser::setAudioVersion(packet, 1);
  KZNW::AudioPktParser::setSendTime(packet, sendTimeMs);
  KZNW::AudioPktParser::setOriSeq(packet, seq);
  KZNW::AudioPktParser::setPrimaryLength(packet, uint8_t(frame.size()));
  return rtptest::sampleBytes(packet);
}

// A sender report without report blocks: V=2, PT 200, length 6.
inline Bytes senderReport(uint32_t ssrc, uint32_t ntpSeconds, uint32_t rtpTs, uint32_t packets, uint32_t octets) {
  Bytes sr = {0x80, 200, 0, 6};
  for (uint32_t word : {ssrc, ntpSeconds, 0u, rtpTs, packets, octets}) {
    for (int shift = 24; shift >= 0; shift -= 8) sr.push_back(uint8_t(word >> shift));
  }
  return sr;
}

}  // namespace relaytest
