#pragma once

// The send session of one private stream: owns the stream's payload builder,
// queues the packets of the frame in hand and numbers them, and hands each
// one back to its processor through the callback. Video packets are numbered
// here; packets of the other non-audio kinds keep header sequence 0 (a relay
// on the far side renumbers them) and audio packets keep the frame sequence
// their builder wrote.
//
// Threads: a session belongs to its processor's queue thread (or to the
// owner's thread before the processor starts). getStatistics and getSsrc
// may be read on any thread.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "kzplat/src/NoCopy.h"
#include "media_engine/src/Transport/KZPktBuilder.h"

namespace KZPLAT {
class WorkQueue;
}

namespace KZNW {

class KZPktBuilderAudio;

// The numbering of one session: both counters start at 0 and wrap at 65536.
class KZPacketSendState {
 public:
  virtual ~KZPacketSendState() = default;

  uint16_t _headerSeq = 0;
  uint16_t _originSeq = 0;
};

class KZPacketSendSessionCallback {
 public:
  virtual ~KZPacketSendSessionCallback() = default;
  // On the session's thread; the sessions always pass false.
  virtual void onSendPacket(const KZPktPtr& packet, bool flag) = 0;
};

// Swallows every packet: the callback of a session nobody listens to.
class KZDummyCallback : public KZPacketSendSessionCallback {
 public:
  void onSendPacket(const KZPktPtr& /*packet*/, bool /*flag*/) override {}
  // The process-wide instance every session starts with.
  static KZDummyCallback* instance();
};

struct KZPacketSendStatistics {
  uint64_t packetsSent = 0;
  uint64_t bytesSent = 0;
};

// The session of payload kinds 0, 2, 4 and 5.
class KZPacketSendSession : public KZPLAT::NoCopy {
 public:
  // The session of a payload kind: video for 1, audio for 3, this plain one
  // for 0, 2, 4 and 5. A kind without a builder is a programming error
  // (asserted): null. The queue is the owning processor's (not owned).
  static std::unique_ptr<KZPacketSendSession> create(int payloadKind, KZPLAT::WorkQueue* queue);

  KZPacketSendSession(std::unique_ptr<IKZPktBuilder> builder, KZPLAT::WorkQueue* queue);
  virtual ~KZPacketSendSession();

  // The audio builder's settings; the other sessions ignore them.
  virtual void setRedundantLevels(uint8_t levels);
  virtual void setPacketTime(uint32_t ms);
  virtual void setSecondaryEnabled(uint32_t enabled);
  virtual void setRedundantMode(uint8_t mode);

  // Builds the frame's packets and sends them all before returning.
  virtual void sendFrame(const KZPktPtr& frame);
  // Appends the packet; returns the queued bytes after it.
  virtual uint32_t enqueue(const KZPktPtr& packet);
  // Moves every packet of the list, in order, to the queue (the list is left
  // empty; its nodes are reused, not copied).
  virtual void enqueueList(KZPktList& packets);
  // Sends the queue, oldest first.
  virtual void flush();
  // Numbers a packet just before it is sent.
  virtual void stamp(const KZPktPtr& packet);

  // Null selects the dummy. Not owned.
  void setCallback(KZPacketSendSessionCallback* callback);
  void setChannelId(uint16_t channelId) { _channelId = channelId; }
  void setSsrc(uint32_t ssrc) { _ssrc.store(ssrc, std::memory_order_relaxed); }
  void setContributingSource(uint32_t csrc) { _csrc = csrc; }
  // Bits per second; 0: unknown.
  void setBitrate(uint32_t bitrate) { _bitrate = bitrate; }
  // Any thread; the counters may be slightly stale.
  KZPacketSendStatistics getStatistics() const;
  uint32_t getSsrc() const { return _ssrc.load(std::memory_order_relaxed); }

  uint16_t getChannelId() const { return _channelId; }
  uint32_t getContributingSource() const { return _csrc; }
  uint32_t getBitrate() const { return _bitrate; }
  uint32_t getQueuedBytes() const { return _queuedBytes; }
  const KZPacketSendState& getSendState() const { return _sendState; }

  // Stamps the packet, takes it off the queued bytes, hands it to the
  // callback and counts it.
  void sendPacket(const KZPktPtr& packet);

 protected:
  std::list<KZPktPtr> _packetQueue;
  KZPacketSendSessionCallback* _callback;
  KZPacketSendState _sendState;
  uint32_t _queuedBytes = 0;
  KZPLAT::WorkQueue* _workQueue;
  std::unique_ptr<IKZPktBuilder> _builder;
  uint16_t _channelId = 0;
  std::atomic<uint32_t> _ssrc{0};
  uint32_t _csrc = 0;
  uint32_t _bitrate = 0;
  std::atomic<uint64_t> _packetsSent{0};
  std::atomic<uint64_t> _bytesSent{0};
};

// Payload kind 1: numbers every packet, marks each with the frame's send
// duration at the current bitrate, and sends the frame's far-end AI
// information packet behind it.
class KZVideoSendSession : public KZPacketSendSession {
 public:
  using KZPacketSendSession::KZPacketSendSession;

  // After the frame's packets, its AI information packet (if any) goes to
  // the callback at once: numbered, but neither queued nor counted.
  void sendFrame(const KZPktPtr& frame) override;
  void enqueueList(KZPktList& packets) override;
  void flush() override;
  // Header sequence from the counter; the origin sequence advances on
  // base-layer packets only, and enhancement-layer packets repeat the last
  // base-layer value (65535 before the first).
  void stamp(const KZPktPtr& packet) override;
};

// Payload kind 3: passes the audio settings to its builder.
class KZAudioSendSession : public KZPacketSendSession {
 public:
  KZAudioSendSession(std::unique_ptr<IKZPktBuilder> builder, KZPLAT::WorkQueue* queue);

  void setRedundantLevels(uint8_t levels) override;
  void setPacketTime(uint32_t ms) override;
  void setSecondaryEnabled(uint32_t enabled) override;
  void setRedundantMode(uint8_t mode) override;

 private:
  KZPktBuilderAudio* _audioBuilder;  // the base's builder, typed
};

}  // namespace KZNW
