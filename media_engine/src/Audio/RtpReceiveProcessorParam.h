#pragma once

// The parameter record of a packet receive stage. The receive chains fill
// one and hand it to the stage, which owns it from then on (through the
// threaded processor base) and reads it only on its own queue.

#include <cstdint>
#include <string>

#include "media_engine/include/ChainParams.h"  // also declares KZPLAT::RTCSocket::RTCSocket
#include "media_engine/include/Processor.h"

namespace KZME {

struct RtpReceiveProcessorParam : public ProcessorParameter {
  uint8_t optionByteA = 0;        // measure the probe bandwidth (kinds 1 and 3)
  uint8_t optionByteB = 0;        // only copied by update
  int32_t localChannelId = 0;     // this stream's multiplex id (16 bits used)
  bool cidEnable = true;          // received datagrams carry the multiplex trailer
  int32_t sessionParam = 0;       // handed to every new receive session
  int32_t localPayloadType = 0;   // written into every accepted packet; -1 none
  int32_t remotePayloadType = 0;  // the payload type the check expects
  bool payloadTypeCheck = true;
  int32_t sessionId = 0;          // written into the `session` field of every output
  std::string remoteIp;           // keepalive destination
  uint16_t remotePort = 0;
  int32_t keepAliveInterval = 5;  // seconds
  bool keepAliveEnable = false;
  bool keepAlivePtUnset = true;   // keepalives are 12 zero bytes
  int32_t keepAlivePayloadType = 0;
  uint8_t retransEnable = 0;      // ask for retransmissions, measure frame delay
  bool payloadHandling = true;    // RTP mode; off: payload type 119 raw, one sample per packet
  std::string identityText;       // a change restarts the sessions' sequences
  int32_t identityNumber = 0;     // likewise
  bool flag = true;
  // Used instead of a socket of the stage's own; the owner keeps it alive.
  KZPLAT::RTCSocket::RTCSocket* externalSocket = nullptr;
};

}  // namespace KZME
