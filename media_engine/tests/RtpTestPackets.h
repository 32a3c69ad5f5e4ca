#pragma once

// Received RTP packets for the receive-path tests: exactly sized samples
// (AddressSanitizer sees any read past the packet) carrying the socket's
// receive parameter with a receive time.

#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/RTCSocket.h"
#include "media_engine/src/Network/PktParser.h"

namespace rtptest {

using Bytes = std::vector<uint8_t>;

struct RtpFields {
  uint8_t pt = 96;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0x1234;
  bool marker = false;
  std::vector<uint32_t> csrc;
  uint16_t extensionWords = 0;  // 0: no extension
  Bytes payload;
  uint64_t recvTime = 0;
};

// The packet's bytes in a sample of exactly that size. Extension fields are
// set afterwards with the parser setters.
inline KZNW::RtpPacketPtr makeRtp(const RtpFields& fields) {
  using namespace KZNW;
  const uint32_t header = 12 + 4u * static_cast<uint32_t>(fields.csrc.size()) +
                          (fields.extensionWords ? 4u + 4u * fields.extensionWords : 0u);
  const uint32_t size = header + static_cast<uint32_t>(fields.payload.size());
  auto packet = std::make_shared<KZPLAT::Sample>(size, KZPLAT::RTCSocket::kRtcRecvParamSize, 0);
  packet->emplaceParam<KZPLAT::RTCSocket::RtpBufferParam>()->recvTime = fields.recvTime;
  PktParser::initRtpHeader(packet, fields.extensionWords != 0, fields.extensionWords,
                           static_cast<uint32_t>(fields.csrc.size()));
  for (uint32_t i = 0; i < fields.csrc.size(); ++i) PktParser::setCsrc(packet, fields.csrc[i], i);
  PktParser::setPayloadType(packet, fields.pt);
  PktParser::setSequenceNumber(packet, fields.seq);
  PktParser::setTimestamp(packet, fields.ts);
  PktParser::setSsrc(packet, fields.ssrc);
  PktParser::setMarker(packet, fields.marker);
  if (!fields.payload.empty()) packet->writeData(fields.payload.data(), static_cast<uint32_t>(fields.payload.size()));
  return packet;
}

// Raw datagram bytes as a received packet.
inline KZNW::RtpPacketPtr makeRtpBytes(const uint8_t* data, uint32_t length, uint64_t recvTime = 0) {
  auto packet = std::make_shared<KZPLAT::Sample>(length == 0 ? 1 : length, KZPLAT::RTCSocket::kRtcRecvParamSize, 0);
  packet->emplaceParam<KZPLAT::RTCSocket::RtpBufferParam>()->recvTime = recvTime;
  if (length > 0) packet->writeData(0, data, length);
  return packet;
}

inline Bytes sampleBytes(const std::shared_ptr<KZPLAT::Sample>& sample) {
  return Bytes(sample->getData(), sample->getData() + sample->getUsedSize());
}

}  // namespace rtptest
