#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kzplat/src/Sample.h"

namespace KZUDP {

// Parameter of every KZUDP packet sample: the header flags and sequence of
// the packet, its channel and times, and a received packet's source. Used on
// the network processor's queue only.
class KZBufferParam : public KZPLAT::BaseSampleParam {
 public:
  static constexpr size_t kIpTextSize = 46;  // longest IPv6 text and its terminator

  // Every number 0, every flag false, the ip text empty. Done before a
  // received packet's parameter is filled.
  void reset() {
    seq = 0;
    isRetrans = isFec = isProbe = isProbeCopy = isMsg = false;
    time = 0;
    channelId = 0;
    priority = 0;
    hasFrame = false;
    frameTime = 0;
    framed = false;
    socketId = 0;
    ip[0] = '\0';
    port = 0;
  }
  const char* getIp() const { return ip; }
  // Cuts a text that does not fit (never one of a real address).
  void setIp(const char* text) {
    if (text == nullptr) text = "";
    size_t length = strnlen(text, kIpTextSize - 1);
    memcpy(ip, text, length);
    ip[length] = '\0';
  }

  uint16_t seq = 0;
  // Flag bits 0 to 4 of the KZUDP header's byte 4.
  bool isRetrans = false;
  bool isFec = false;
  bool isProbe = false;
  bool isProbeCopy = false;
  bool isMsg = false;
  // Receive time of a received packet, hand-over time of a packet to send.
  uint64_t time = 0;
  uint16_t channelId = 0;
  // Drop class: flow control drops queued packets by it.
  uint16_t priority = 0;
  // The frame a media packet to send belongs to, with its channel: the
  // frame time of its private media header. Flow control drops a frame's
  // packets together.
  bool hasFrame = false;
  uint32_t frameTime = 0;
  // Set once the packet carries its header and trailers.
  bool framed = false;
  uint32_t socketId = 0;
  // Kept as a fixed array so that filling a pooled sample never allocates.
  char ip[kIpTextSize] = {};
  uint16_t port = 0;
};

// The parameter area of every KZUDP stage's samples: the 64 bytes of the
// wire era's records, or what the parameter object needs on this build.
constexpr uint32_t kKZUDPParamSize =
    static_cast<uint32_t>(((sizeof(KZBufferParam) > 64 ? sizeof(KZBufferParam) : 64) + 7) & ~size_t(7));

}  // namespace KZUDP
