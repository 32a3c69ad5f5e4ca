#pragma once

#include "kzudp/src/KZUDPMessage.h"

namespace KZUDP {

// What the receive stages need of their transport socket. Called on the
// network processor's queue; the socket outlives its receive chain.
class IKZRecvSocket {
 public:
  // An acknowledgement of one of our fragments.
  virtual void onAck(const KZUDPMsgHeader& header) = 0;
  // Acknowledges the received fragment the header names.
  virtual void sendAck(const KZUDPMsgHeader& header) = 0;
  // A complete transport message from the far side.
  virtual void onMessage(const KZUDPMessage& message) = 0;
  // Sends one of our own transport messages; false when it cannot leave
  // (no channel to carry it, or it could not be written).
  virtual bool sendMessage(const KZUDPMessage& message) = 0;
  // An authenticated media packet arrived on the channel.
  virtual void onMediaChannel(uint16_t channelId) = 0;

 protected:
  ~IKZRecvSocket() = default;
};

}  // namespace KZUDP
