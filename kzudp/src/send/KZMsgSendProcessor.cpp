#include "kzudp/src/send/KZMsgSendProcessor.h"

#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPPacket.h"

namespace KZUDP {

namespace {

constexpr uint32_t kFragmentHeadroom = 100;
constexpr uint32_t kResendHeadroom = 50;
constexpr uint32_t kResendTailRoom = 64;
constexpr uint32_t kMsgTrailersLength = kKZUDPAuthTrailerLength + kKZUDPChannelTrailerLength;
// Ticks between resend passes: 100 ms at the 20 ms tick.
constexpr uint32_t kResendTicks = 5;

std::shared_ptr<KZPLAT::Sample> newMessageSample(uint32_t size, uint32_t headroom) {
  auto sample = KZPLAT::SampleAllocator::allocate(size, kKZUDPParamSize, headroom);
  if (!sample) return nullptr;
  KZBufferParam* param = sample->emplaceParam<KZBufferParam>();
  if (param == nullptr) return nullptr;
  param->isMsg = true;
  return sample;
}

// A fragment that went through the socket stage carries its header and
// trailers; a resend needs the bare fragment so that they can be written again.
std::shared_ptr<KZPLAT::Sample> freshFragmentCopy(const std::shared_ptr<KZPLAT::Sample>& framed) {
  const int headerLength = kzudpGetHeaderLength(framed);
  const uint32_t used = framed->getUsedSize();
  if (headerLength < 0 || used < uint32_t(headerLength) + kMsgTrailersLength) return nullptr;
  auto copy = KZPLAT::SampleAllocator::allocate(used + kResendTailRoom, kKZUDPParamSize, kResendHeadroom);
  if (!copy) return nullptr;
  KZBufferParam* param = copy->emplaceParam<KZBufferParam>(*framed->getParam<KZBufferParam>());
  if (param == nullptr) return nullptr;
  param->isFec = param->isProbe = param->isProbeCopy = false;
  param->isMsg = true;
  param->framed = false;
  if (!copy->writeData(0, framed->getData() + headerLength, used - uint32_t(headerLength) - kMsgTrailersLength)) {
    return nullptr;
  }
  return copy;
}

}  // namespace

KZMsgChannel::KZMsgChannel(uint8_t type, IKZMsgSendCallback* sender, IKZUDPCallback* logger)
    : _sender(sender), _logger(logger), _type(type) {}

void KZMsgChannel::forgetPending() {
  _pending.clear();
  _acked = 0;
  _passes = 0;
}

void KZMsgChannel::popQueue() {
  if (_queueCount == 0) return;
  if (!_queuedReliable[_queueHead]) --_queueUnreliable;
  _queue[_queueHead].reset();
  _queueHead = (_queueHead + 1) % kQueueRoom;
  --_queueCount;
}

void KZMsgChannel::push(const std::shared_ptr<KZPLAT::Sample>& message, bool reliable) {
  _queue[_queueTail] = message;
  _queuedReliable[_queueTail] = reliable;
  _queueTail = (_queueTail + 1) % kQueueRoom;
  ++_queueCount;
  if (!reliable) ++_queueUnreliable;
}

bool KZMsgChannel::dropOldestUnreliable() {
  int at = 0;
  while (at < _queueCount && _queuedReliable[(_queueHead + at) % kQueueRoom]) ++at;
  if (at == _queueCount) return false;
  // Later entries move up one place, keeping their order.
  for (int i = at; i + 1 < _queueCount; ++i) {
    const int to = (_queueHead + i) % kQueueRoom;
    const int from = (to + 1) % kQueueRoom;
    _queue[to] = std::move(_queue[from]);
    _queuedReliable[to] = _queuedReliable[from];
  }
  _queueTail = (_queueTail + kQueueRoom - 1) % kQueueRoom;
  _queue[_queueTail].reset();
  --_queueCount;
  --_queueUnreliable;
  return true;
}

void KZMsgChannel::sendQueued() {
  while (_queueCount > 0 && !_queuedReliable[_queueHead]) {
    const std::shared_ptr<KZPLAT::Sample> message = _queue[_queueHead];
    popQueue();
    sendNow(message, false);
  }
  if (_queueCount > 0) sendNow(_queue[_queueHead], true);
}

void KZMsgChannel::finishOldest() {
  forgetPending();
  popQueue();
  sendQueued();
}

void KZMsgChannel::submit(const std::shared_ptr<KZPLAT::Sample>& message, bool overwrite, bool reliable) {
  if (overwrite) {
    while (_queueCount > 0) popQueue();
    forgetPending();
    sendNow(message, reliable);
    return;
  }
  if (!reliable && _queueCount > 0 && (_queueUnreliable == kUnreliableRoom || _queueCount == kQueueRoom)) {
    // Unreliable messages make room among themselves: the oldest queued one
    // goes, never the reliable message in flight or one waiting.
    if (_logger != nullptr) {
      _logger->log(0, "KZMsgSendProcessor unreliable msg queue full, drop msg type=%d", int(_type));
    }
    if (!dropOldestUnreliable()) return;
  }
  if (_queueCount == kQueueRoom) {
    if (_logger != nullptr) {
      _logger->log(0, "KZMsgSendProcessor none overwritable msg queue full, drop msg type=%d", int(_type));
    }
    if (!dropOldestUnreliable()) finishOldest();
  }
  if (_queueCount == 0) {
    if (reliable) push(message, true);
    sendNow(message, reliable);
    return;
  }
  // An unreliable message waits as a reliable one does. Dropped, as it used
  // to be, it was lost whenever anything of its type awaited an
  // acknowledgement: a probe's five stops all went while its start request
  // or a maximum-uplink indication was unacknowledged (18 of 66 call
  // directions on a busy machine), and the peer padded on at up to
  // 2.1 Mbit/s for the rest of the probe's 4.5 s. Sent at once instead, it
  // would take a newer message id than the one in flight, and the far side,
  // which refuses ids older than the last it took (acknowledging them all
  // the same), would lose the reliable message whenever its first copy did
  // not arrive before it.
  push(message, reliable);
}

void KZMsgChannel::sendNow(const std::shared_ptr<KZPLAT::Sample>& message, bool reliable) {
  forgetPending();
  ++_msgId;
  const uint32_t length = message->getUsedSize();
  const uint32_t fragments = length / kFragmentBody + 1;
  if (reliable) _pending.resize(fragments);
  uint32_t offset = 0;
  for (uint32_t i = 0; i < fragments; ++i) {
    auto fragment = newMessageSample(kKZUDPMsgHeaderLength + kFragmentBody, kFragmentHeadroom);
    if (!fragment) return;
    KZUDPMsgHeader header;
    header.msgId = _msgId;
    header.index = uint8_t(i);
    header.type = _type;
    header.last = i + 1 == fragments;
    header.isAck = false;
    header.needAck = reliable;
    uint8_t head[kKZUDPMsgHeaderLength];
    writeMsgHeader(header, head, kKZUDPMsgHeaderLength);
    const uint32_t piece = std::min(kFragmentBody, length - offset);
    if (!fragment->writeData(0, head, kKZUDPMsgHeaderLength) ||
        (piece > 0 && !fragment->writeData(message->getData() + offset, piece))) {
      return;
    }
    offset += piece;
    if (reliable) _pending[i] = fragment;
    _sender->sendFragment(fragment);
  }
}

void KZMsgChannel::onAck(uint16_t msgId, uint8_t index) {
  // Only the message in flight can be acknowledged: an acknowledgement
  // naming another id (an older one, or a newer one a confused peer sent)
  // says nothing about these fragments.
  if (msgId != _msgId) return;
  if (index >= _pending.size()) {
    if (_logger != nullptr) {
      _logger->log(0, "KZMsgSendProcessor onAck incorrect seq for msg id %d, seq=%d, but max=%d", int(msgId),
                   int(index), int(_pending.size()));
    }
    return;
  }
  if (_pending[index]) {
    ++_acked;
    _pending[index].reset();
  }
  if (_acked == int32_t(_pending.size())) finishOldest();
}

void KZMsgChannel::resend() {
  if (_passes > kMaxPasses) {
    if (_logger != nullptr) _logger->log(0, "KZMsgSendProcessor msg exceed max trans times for type %d", int(_type));
    finishOldest();
    return;
  }
  for (auto& entry : _pending) {
    if (!entry) continue;
    const auto* param = entry->getParam<KZBufferParam>();
    if (param != nullptr && param->framed) {
      auto copy = freshFragmentCopy(entry);
      if (!copy) continue;
      entry = std::move(copy);
    }
    // By value: sending may lead to an acknowledgement that empties the entry.
    std::shared_ptr<KZPLAT::Sample> fragment = entry;
    _sender->sendFragment(fragment);
  }
  const int32_t before = _passes++;
  if (before % 5 == 0 && _logger != nullptr) {
    _logger->log(0, "KZMsgSendProcessor msg retrans %d times for type %d", int(_passes), int(_type));
  }
}

KZMsgSendProcessor::KZMsgSendProcessor(const KZMsgProcessorParam& param, IKZUDPCallback* callback,
                                       KZUDPStatistics* statistics)
    : KZProcessor(param, callback, statistics), _param(param) {
  for (int type = 0; type < kChannelCount; ++type) {
    _channels[type] = std::make_unique<KZMsgChannel>(uint8_t(type), this, callback);
  }
}

bool KZMsgSendProcessor::sendMessage(const KZUDPMessage& message) {
  const int size = message.size();
  auto sample = size >= 0 ? newMessageSample(uint32_t(size), 0) : nullptr;
  if (!sample || message.type >= uint32_t(kChannelCount) || message.write(sample->getData(), size) != size ||
      !sample->setUsedSize(uint32_t(size))) {
    if (_callback != nullptr) {
      _callback->log(2, "KZMsgSendProcessor write KZUDPMessage to buffer fail,type=%d,", int(message.type));
    }
    return false;
  }
  _channels[message.type]->submit(sample, message.overwrite, message.reliable);
  return true;
}

void KZMsgSendProcessor::sendAck(KZUDPMsgHeader header) {
  header.isAck = true;
  auto sample = newMessageSample(kKZUDPMsgHeaderLength + KZMsgChannel::kFragmentBody, kFragmentHeadroom);
  uint8_t head[kKZUDPMsgHeaderLength];
  if (!sample || writeMsgHeader(header, head, kKZUDPMsgHeaderLength) != kKZUDPMsgHeaderLength ||
      !sample->writeData(0, head, kKZUDPMsgHeaderLength)) {
    if (_callback != nullptr) {
      _callback->log(2, "KZMsgSendProcessor write AckMsgHeader to buffer fail,type=%d", int(header.type));
    }
    return;
  }
  sendFragment(sample);
}

void KZMsgSendProcessor::onAck(const KZUDPMsgHeader& header) {
  if (header.type >= kChannelCount) {
    if (_callback != nullptr) _callback->log(2, "KZMsgSendProcessor unknow ack msg type = %d", int(header.type));
    return;
  }
  _channels[header.type]->onAck(header.msgId, header.index);
}

void KZMsgSendProcessor::onTimer(uint64_t) {
  if (_ticks < kResendTicks) {
    ++_ticks;
    return;
  }
  _ticks = 1;
  for (auto& channel : _channels) {
    if (channel->hasPending()) channel->resend();
  }
}

void KZMsgSendProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) { deliver(packet); }

void KZMsgSendProcessor::sendFragment(const std::shared_ptr<KZPLAT::Sample>& fragment) {
  const auto* param = fragment ? fragment->getParam<KZBufferParam>() : nullptr;
  if (param == nullptr || !param->isMsg) return;
  _statistics->msgSentPackets += 1;
  _statistics->msgSentBytes += uint64_t(fragment->getUsedSize()) + 44;
  deliver(fragment);
}

}  // namespace KZUDP
