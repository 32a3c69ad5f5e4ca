#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/KZUDPMessage.h"
#include "kzudp/src/recv/KZRecvSocket.h"

namespace KZUDP {

// Where a message channel hands a complete message.
class KZMsgRecvCallBack {
 public:
  virtual void onUdpMessage(const KZUDPMessage& message) = 0;

 protected:
  ~KZMsgRecvCallBack() = default;
};

// Reassembles the fragments of one message type. One message is open at a
// time; a newer id drops the partial one, an older id is ignored. Runs on
// "kzNetWork".
class KZMsgRecvChannel {
 public:
  // Our own messages fit one fragment (a retransmission request of a full
  // loss window is well below 1200 bytes); a fragment at or past this index
  // is dropped (and acknowledged, so the peer stops resending it).
  static constexpr uint32_t kMaxFragments = 4;
  // The body a message may hold: four fragments as our sender cuts them
  // (1200 bytes). A fragment that would take the body past it is dropped
  // (and acknowledged), so the message never completes.
  static constexpr uint32_t kMaxMessageBytes = kMaxFragments * 1200;
  KZMsgRecvChannel(uint8_t type, KZMsgRecvCallBack* callback, IKZUDPCallback* logger);
  // A message packet whose payload starts with its fragment header.
  void onFragment(const std::shared_ptr<KZPLAT::Sample>& fragment);
  uint16_t getCurId() const { return _curId; }
  uint32_t getReceived() const { return _received; }

 private:
  void clear();
  void complete();
  static int msgHeaderLengthOf(const std::shared_ptr<KZPLAT::Sample>& fragment);

  uint16_t _curId = 0;
  bool _first = true;
  // Slots by fragment index; a header's index is 8 bits, so at most 256.
  std::vector<std::shared_ptr<KZPLAT::Sample>> _fragments;
  uint32_t _received = 0;
  uint32_t _expected;
  uint32_t _totalBytes = 0;
  // The current message was given up for its size; logged once.
  bool _oversizeLogged = false;
  KZMsgRecvCallBack* const _callback;
  IKZUDPCallback* const _logger;
  const uint8_t _type;
};

// "msg_recv": takes message packets off the media path, reassembles them
// per type, passes acknowledgements and complete messages to the socket and
// acknowledges what asks for it. Delivers nothing. Runs on "kzNetWork".
class KZMsgRecvProcessor : public KZProcessor, public KZMsgRecvCallBack {
 public:
  static constexpr int kChannelCount = 3;
  // The socket outlives the stage.
  KZMsgRecvProcessor(const KZMsgProcessorParam& param, IKZUDPCallback* callback, KZUDPStatistics* statistics,
                     IKZRecvSocket* socket);
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;
  void onUdpMessage(const KZUDPMessage& message) override;
  const KZMsgRecvChannel& channel(int type) const { return *_channels[type]; }

 private:
  std::array<std::unique_ptr<KZMsgRecvChannel>, kChannelCount> _channels;
  IKZRecvSocket* const _socket;
};

}  // namespace KZUDP
