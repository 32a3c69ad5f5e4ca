#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/KZUDPMessage.h"

namespace KZUDP {

// Where a message channel sends its fragments.
class IKZMsgSendCallback {
 public:
  // A sample marked as a message is counted and passed on; any other is not sent.
  virtual void sendFragment(const std::shared_ptr<KZPLAT::Sample>& fragment) = 0;

 protected:
  ~IKZMsgSendCallback() = default;
};

// One message type's sender: fragments a message, keeps a reliable one's
// fragments until each is acknowledged, resends them, and queues further
// messages behind the one in flight. Runs on "kzNetWork".
class KZMsgChannel {
 public:
  static constexpr int kQueueRoom = 20;
  // Unreliable messages queued at most: past it the oldest of them goes, so
  // that they never push a reliable message out of the queue.
  static constexpr int kUnreliableRoom = kQueueRoom / 2;
  static constexpr uint32_t kFragmentBody = 1200;
  // Resend passes before a message is given up.
  static constexpr int kMaxPasses = 20;

  KZMsgChannel(uint8_t type, IKZMsgSendCallback* sender, IKZUDPCallback* logger);

  // The serialised message, in a sample marked as a message. Without
  // overwrite, a message submitted while a reliable one is in flight waits
  // behind it, an unreliable one too; queued unreliable messages go, once
  // each, as soon as the messages before them are done.
  void submit(const std::shared_ptr<KZPLAT::Sample>& message, bool overwrite, bool reliable);
  void onAck(uint16_t msgId, uint8_t index);
  // The resend pass, every 100 ms.
  void resend();

  bool hasPending() const { return !_pending.empty(); }
  uint16_t getMsgId() const { return _msgId; }
  int queued() const { return _queueCount; }

 private:
  void sendNow(const std::shared_ptr<KZPLAT::Sample>& message, bool reliable);
  void forgetPending();
  // Drops the message in flight and starts the next queued one.
  void finishOldest();
  void popQueue();
  void push(const std::shared_ptr<KZPLAT::Sample>& message, bool reliable);
  // Removes the oldest queued unreliable message; false when none is queued.
  bool dropOldestUnreliable();
  // Sends the queued unreliable messages at the head, then starts the
  // first reliable one.
  void sendQueued();

  uint16_t _msgId = 0;
  int32_t _acked = 0;
  int32_t _passes = 0;
  std::vector<std::shared_ptr<KZPLAT::Sample>> _pending;
  IKZMsgSendCallback* const _sender;
  IKZUDPCallback* const _logger;
  const uint8_t _type;
  std::array<std::shared_ptr<KZPLAT::Sample>, kQueueRoom> _queue;
  std::array<bool, kQueueRoom> _queuedReliable{};
  int _queueCount = 0;
  int _queueUnreliable = 0;
  int _queueHead = 0;
  int _queueTail = 0;
};

// "msg_send": the send chain's entry for the transport's own messages and
// their acknowledgements, one channel per message type 0 to 2. Runs on
// "kzNetWork"; takes no lock.
class KZMsgSendProcessor : public KZProcessor, public IKZMsgSendCallback {
 public:
  static constexpr int kChannelCount = 3;

  KZMsgSendProcessor(const KZMsgProcessorParam& param, IKZUDPCallback* callback, KZUDPStatistics* statistics);

  bool sendMessage(const KZUDPMessage& message);
  // Acknowledges the fragment the header names.
  void sendAck(KZUDPMsgHeader header);
  // An acknowledgement received for one of our fragments.
  void onAck(const KZUDPMsgHeader& header);
  void onTimer(uint64_t nowMs) override;
  // Passes anything it is given on unchanged.
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;

  void sendFragment(const std::shared_ptr<KZPLAT::Sample>& fragment) override;

  const KZMsgChannel& channel(int type) const { return *_channels[type]; }

 private:
  KZMsgProcessorParam _param;
  uint32_t _ticks = 0;
  std::array<std::unique_ptr<KZMsgChannel>, kChannelCount> _channels;
};

}  // namespace KZUDP
