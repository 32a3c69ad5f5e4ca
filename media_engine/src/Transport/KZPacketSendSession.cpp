/*
 * Cuts a frame into packets, numbers them and passes them to a callback, all before sendFrame
 * returns. The builder supplies the packets, enqueueList adds their sizes to the queued bytes, and
 * flush drains the queue through sendPacket, which stamps, hands over and counts each one. The
 * video session overrides steps of this path: it sets durations while the whole frame is still
 * queued, and sends an extra packet behind the frame. The audio session only forwards settings to
 * its builder.
 */
#include "media_engine/src/Transport/KZPacketSendSession.h"

#include <utility>

#include "kzplat/src/Assert.h"
#include "media_engine/src/Transport/KZPktBuilderAudio.h"

namespace KZNW {

KZDummyCallback* KZDummyCallback::instance() {
  // Built on first use, and just once even if several threads arrive together; it holds no state,
  // so sessions can share it.
  static KZDummyCallback dummy;
  return &dummy;
}

std::unique_ptr<KZPacketSendSession> KZPacketSendSession::create(int payloadKind, KZPLAT::WorkQueue* queue) {
  std::unique_ptr<IKZPktBuilder> rtpBuilder = IKZPktBuilder::create(payloadKind);
  KZPLAT_ASSERT(rtpBuilder != nullptr);
  if (rtpBuilder == nullptr) return nullptr;
  switch (payloadKind) {
    case 1:
      return std::make_unique<KZVideoSendSession>(std::move(rtpBuilder), queue);
    case 3:
      return std::make_unique<KZAudioSendSession>(std::move(rtpBuilder), queue);
    default:
      return std::make_unique<KZPacketSendSession>(std::move(rtpBuilder), queue);
  }
}

KZPacketSendSession::KZPacketSendSession(std::unique_ptr<IKZPktBuilder> builder, KZPLAT::WorkQueue* queue)
    : _callback(KZDummyCallback::instance()), _workQueue(queue), _builder(std::move(builder)) {}

KZPacketSendSession::~KZPacketSendSession() {
  _builder.reset();
  _packetQueue.clear();
}

void KZPacketSendSession::setRedundantLevels(uint8_t /*levels*/) {}
void KZPacketSendSession::setPacketTime(uint32_t /*ms*/) {}
void KZPacketSendSession::setSecondaryEnabled(uint32_t /*enabled*/) {}
void KZPacketSendSession::setRedundantMode(uint8_t /*mode*/) {}

void KZPacketSendSession::setCallback(KZPacketSendSessionCallback* callback) {
  // The pointer is never left null, so sendPacket can call it unchecked.
  _callback = callback != nullptr ? callback : KZDummyCallback::instance();
}

KZPacketSendStatistics KZPacketSendSession::getStatistics() const {
  KZPacketSendStatistics s;
  s.packetsSent = _packetsSent.load(std::memory_order_relaxed);
  s.bytesSent = _bytesSent.load(std::memory_order_relaxed);
  return s;
}

void KZPacketSendSession::sendFrame(const KZPktPtr& frame) {
  KZPktList packets = _builder->build(frame);
  // Stopping here also keeps an empty list from the video enqueueList, which asserts that it gets
  // packets.
  if (packets.empty()) return;
  enqueueList(packets);
  flush();
}

uint32_t KZPacketSendSession::enqueue(const KZPktPtr& packet) {
  _packetQueue.push_back(packet);
  _queuedBytes += packet->getUsedSize();
  return _queuedBytes;
}

void KZPacketSendSession::enqueueList(KZPktList& packets) {
  // Node by node, so that each packet is counted as it arrives and no node
  // is allocated twice.
  while (!packets.empty()) {
    // The size is read first, because the splice takes this node out of the list.
    _queuedBytes += packets.front()->getUsedSize();
    _packetQueue.splice(_packetQueue.end(), packets, packets.begin());
  }
}

void KZPacketSendSession::flush() {
  while (!_packetQueue.empty()) {
    // sendPacket gets a reference into the front node, so the node may go only after the call
    // returns.
    sendPacket(_packetQueue.front());
    _packetQueue.pop_front();
  }
}

void KZPacketSendSession::stamp(const KZPktPtr& /*packet*/) {}

void KZPacketSendSession::sendPacket(const KZPktPtr& packet) {
  stamp(packet);
  // Read before the callback runs, so that a callback which resizes the packet does not change the
  // byte count.
  const uint32_t length = packet->getUsedSize();
  // Clamped, since a packet given straight to sendPacket was never queued: 100 less 120 gives 0
  // instead of wrapping.
  _queuedBytes = _queuedBytes >= length ? _queuedBytes - length : 0;
  _callback->onSendPacket(packet, false);
  _packetsSent.fetch_add(1, std::memory_order_relaxed);
  _bytesSent.fetch_add(length, std::memory_order_relaxed);
}

// --- Video ------------------------------------------------------------------

void KZVideoSendSession::sendFrame(const KZPktPtr& frame) {
  KZPacketSendSession::sendFrame(frame);
  KZPktPtr extra = _builder->buildExtra(frame);
  if (extra && extra->getUsedSize() != 0) {
    stamp(extra);
    _callback->onSendPacket(extra, false);
  }
}

void KZVideoSendSession::enqueueList(KZPktList& packets) {
  // Noted before the base call, which empties the list.
  const bool any = !packets.empty();
  KZPacketSendSession::enqueueList(packets);
  KZPLAT_ASSERT(any);
}

void KZVideoSendSession::flush() {
  // The frame's bytes at the stream's bitrate: how long the frame takes on
  // the wire, which the receiver uses to spread its own requests.
  const uint32_t duration =
      _bitrate != 0 ? static_cast<uint32_t>(static_cast<double>(_queuedBytes) * 8.0 / _bitrate * 1000.0) : 0;
  // Done before the base flush, because sendPacket lowers _queuedBytes: 15000 bytes at 1000000
  // bits per second mark every packet with 120.
  for (const KZPktPtr& packet : _packetQueue) kzPktSetDuration(packet, duration);
  KZPacketSendSession::flush();
}

void KZVideoSendSession::stamp(const KZPktPtr& packet) {
  // Packets of priority 0, 1, 0 in a new session get header sequences 0, 1, 2 and descriptor
  // sequences 0, 0, 1.
  kzPktSetSeq(packet, _sendState._headerSeq++);
  if (kzPktGetPriority(packet) == 0) {
    kzPktSetDescSeq(packet, _sendState._originSeq++);
  } else {
    kzPktSetDescSeq(packet, static_cast<uint16_t>(_sendState._originSeq - 1));
  }
}

// --- Audio ------------------------------------------------------------------

KZAudioSendSession::KZAudioSendSession(std::unique_ptr<IKZPktBuilder> builder, KZPLAT::WorkQueue* queue)
    : KZPacketSendSession(std::move(builder), queue), _audioBuilder(dynamic_cast<KZPktBuilderAudio*>(_builder.get())) {
  // With a builder of another type the pointer is null, and the setters below then do nothing.
  KZPLAT_ASSERT(_audioBuilder != nullptr);
}

void KZAudioSendSession::setRedundantLevels(uint8_t levels) {
  if (_audioBuilder) _audioBuilder->setRedundantLevels(levels);
}

void KZAudioSendSession::setPacketTime(uint32_t ms) {
  if (_audioBuilder) _audioBuilder->setPacketTime(ms);
}

void KZAudioSendSession::setSecondaryEnabled(uint32_t enabled) {
  if (_audioBuilder) _audioBuilder->setSecondaryEnabled(enabled);
}

void KZAudioSendSession::setRedundantMode(uint8_t mode) {
  if (_audioBuilder) _audioBuilder->setRedundantMode(mode);
}

}  // namespace KZNW
