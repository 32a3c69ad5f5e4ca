#pragma once

#include <cstdint>
#include <memory>

#include "kzplat/src/Sample.h"

namespace KZUDP {

// The transport's owner (the network processor). Called on the network
// processor's queue.
constexpr uint32_t kKZUDPNotifyKeyFrameNeeded = 1;

class IKZUDPCallback {
 public:
  virtual ~IKZUDPCallback() = default;
  // (kKZUDPNotifyKeyFrameNeeded, channel id): the flow-control stage
  // dropped media of the channel that waited too long, so the channel's
  // encoder should send a key frame. The owner may ignore other values.
  virtual void onNotify(uint32_t first, uint32_t second) = 0;
  // The uplink target chosen by bandwidth adaptation, bit/s.
  virtual void onDbaBitrate(uint32_t bitrate) = 0;
  // The adaptation core's bitrate as the transport's adaptation step raised it, bit/s.
  virtual void onDbaRedvBitrate(uint32_t bitrate) = 0;
  // Levels: 0 information, 1 warning, 2 error, 3 detail. Every stage, the
  // dispatcher, the probe objects and the adaptation endpoint log here.
  virtual void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
};

// Where finished datagrams go (the socket thread).
class IKZRawDataSender {
 public:
  virtual ~IKZRawDataSender() = default;
  // Puts the sample's used bytes on the wire unchanged. Called on the
  // network processor's or the pacing queue; the sender keeps its own reference.
  virtual void sendRawData(const std::shared_ptr<KZPLAT::Sample>& datagram) = 0;
};

// A receiver of demultiplexed packets. The sample holds what the sending side
// gave the transport (header and trailers removed); its parameter area holds
// a KZBufferParam. Called on the network processor's queue; the receiver may
// keep the sample.
class IKZDataReceiver {
 public:
  virtual ~IKZDataReceiver() = default;
  virtual void onData(const std::shared_ptr<KZPLAT::Sample>& packet, uint64_t receiveTimeMs, uint16_t channelId,
                      const char* ip, uint16_t port) = 0;
};

}  // namespace KZUDP
