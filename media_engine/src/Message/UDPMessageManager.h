#pragma once

// Reliable delivery of the control messages of a call. Each message type has
// its own send session (numbers each message, cuts it into fragments of at
// most 1200 body bytes, resends what is not acknowledged every 100 ms and
// queues further messages of the type behind the one in flight) and its own
// receive session (reassembles, drops stale and duplicate fragments, hands
// each complete message of a handled type to the owner). Every data fragment
// received is acknowledged. All of this runs on the manager's queue "udpMsg".

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/Message/IUDPMessageManagerCallback.h"

namespace KZMG {

class UDPMsgMessage;
struct UdpMsgHeader;

class UDPMessageManager : public KZPLAT::NoCopy {
 public:
  using SamplePtr = std::shared_ptr<KZPLAT::Sample>;

  static constexpr int kSessionCount = 26;             // message types 0..25
  static constexpr uint32_t kFragmentBodySize = 1200;  // body bytes per fragment
  // The header carries the fragment index in 8 bits: a message needs at most
  // this many fragments, so its body must stay below kMaxFragments * 1200.
  static constexpr int kMaxFragments = 256;
  static constexpr int kWaitingCapacity = 20;  // messages per type, in flight included
  static constexpr uint32_t kResendIntervalMs = 100;
  // Resend passes before a message is given up (the fragment goes out once
  // and then in up to 101 passes).
  static constexpr int kMaxResendCount = 100;
  static constexpr int32_t kSampleType = 100;  // KZME::MESampleParam::type of every datagram made here
  static constexpr int32_t kNoExpectedCount = 2147483647;
  // Body bytes a receive session keeps for one message. A conforming sender
  // stays below 256 * 1200; the margin leaves room for a peer that cuts
  // larger fragments, while a peer cannot make the 26 sessions hold more
  // than 26 MiB.
  static constexpr int32_t kMaxReceivedBodySize = 1 << 20;
  // Received datagrams waiting for "udpMsg"; more are dropped and counted.
  static constexpr uint32_t kMaxQueuedDatagrams = 256;

  // owner is not owned and must outlive the manager (or its stop()). Creates
  // and starts "udpMsg"; calls nothing on the owner.
  explicit UDPMessageManager(IUDPMessageManagerCallback* owner);
  // stop(), then releases every kept sample without sending it.
  ~UDPMessageManager();

  // Any thread. Encodes the message now (the caller keeps the object) and
  // queues it on its type's send session. Nothing is sent when the encoding
  // fails, when the message would need more than kMaxFragments fragments or
  // when its type is 26 or above (each logged).
  void sendMessage(UDPMsgMessage& message);
  // Any thread. One received datagram (fragment or acknowledgement) in the
  // sample's used bytes; the manager keeps a reference and never writes it.
  // Dropped and counted while kMaxQueuedDatagrams wait already.
  void onDataReceived(const SamplePtr& sample);
  // Any thread: datagrams waiting, and dropped because too many waited.
  uint32_t getQueuedDatagrams() const { return _queuedDatagrams.load(std::memory_order_relaxed); }
  uint64_t getDroppedDatagrams() const { return _droppedDatagrams.load(std::memory_order_relaxed); }
  // Any thread, the owner's callbacks included. Every receive session then
  // accepts the next fragment of any id.
  void resetRecvStatus();
  // Stops "udpMsg": queued tasks and resend timers are dropped and the owner
  // is called no more. Idempotent. Not on "udpMsg" (an owner's callback).
  // Posts made afterwards are refused.
  void stop();

  // Test hook, not on "udpMsg": returns once every timer due at the current
  // clock time and every task posted before the call has run.
  void flushForTest();

  // One message type's sending side. Touched only on "udpMsg".
  class SendMsgSession : public KZPLAT::NoCopy {
   public:
    SendMsgSession(IUDPMessageManagerCallback* owner, KZPLAT::WorkQueue* queue, int type);

    // A newly encoded message body.
    void submit(const SamplePtr& body, bool overwrite);
    // An acknowledgement for (msgId, fragIndex) of this type.
    void onAck(uint16_t msgId, uint16_t fragIndex);
    // The repeating resend timer.
    void onRetransTimer();
    // Drops the message in flight's state: counters, pending fragments and
    // the resend timer.
    void reset();

    uint16_t msgId() const { return _msgId; }
    int waitingCount() const { return _waitingCount; }

   private:
    void sendNow(const SamplePtr& body);
    // Removes the message in flight from the ring and starts the next one.
    void finishHead();

    uint16_t _msgId = 0;
    int32_t _acked = 0;
    int32_t _resendCount = 0;
    std::vector<SamplePtr> _pending;  // by fragment index; emptied when acknowledged
    IUDPMessageManagerCallback* _owner;
    KZPLAT::WorkQueue* _queue;
    KZPLAT::WorkQueue::TimerId _timer{};
    int _type;
    // Ring of waiting messages; its oldest entry is the one in flight.
    std::array<SamplePtr, kWaitingCapacity> _waiting;
    int _waitingHead = 0;
    int _waitingCount = 0;
  };

  // One message type's receiving side. Touched only on "udpMsg" (or by one
  // thread when used on its own, as the fuzz target does).
  class RecvMsgSession : public KZPLAT::NoCopy {
   public:
    RecvMsgSession(IUDPMessageManagerCallback* owner, int type);

    // One data fragment of this type (header included); delivers the message
    // it completes. Acknowledging is the caller's part.
    void onFragment(const SamplePtr& fragment);
    // Forgets the partial message; unless fresh, the next id becomes current.
    void reset();
    // The next fragment of any id is accepted.
    void markFresh() { _fresh = 1; }

    uint16_t msgId() const { return _msgId; }
    bool isFresh() const { return _fresh != 0; }

   private:
    void deliver(const uint8_t* body, size_t length);

    uint16_t _msgId = 0;
    uint8_t _fresh = 1;
    std::vector<SamplePtr> _fragments;  // by fragment index, at most kMaxFragments
    int32_t _received = 0;
    int32_t _expected = kNoExpectedCount;
    int32_t _bodySize = 0;
    IUDPMessageManagerCallback* _owner;
    int _type;
    std::vector<uint8_t> _joined;  // reassembly buffer, reused
  };

  // An empty datagram sample with room for size payload bytes, carrying the
  // manager's description (KZME::MESampleParam of type 100, pts_ms the UTC
  // time in ms); empty when no memory. Any thread.
  static SamplePtr makeDatagram(uint32_t size);

 private:
  void handleSendUdpMessage(SamplePtr sample, int type, bool overwrite);
  void handleQueuedDatagram(SamplePtr sample);
  void handleOnDataReceived(SamplePtr sample);
  void handleResetRecvStatus();
  void handleNoop() {}
  void acknowledge(const UdpMsgHeader& header);

  IUDPMessageManagerCallback* _owner;
  std::atomic<uint32_t> _queuedDatagrams{0};
  std::atomic<uint64_t> _droppedDatagrams{0};
  std::atomic<uint64_t> _unreportedDrops{0};
  // Before the sessions, which keep a pointer to it; the destructor stops it
  // before any session goes, so no timer or task runs on a dead session.
  std::unique_ptr<KZPLAT::WorkQueue> _queue;
  std::array<std::unique_ptr<SendMsgSession>, kSessionCount> _sendSessions;
  std::array<std::unique_ptr<RecvMsgSession>, kSessionCount> _recvSessions;
};

}  // namespace KZMG
