#include "kzudp/src/send/KZRetransSendProcessor.h"

#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPMessage.h"
#include "kzudp/src/KZUDPPacket.h"
#include "kzudp/src/fec/NewFec.h"

namespace KZUDP {

namespace {

constexpr uint32_t kRetransHeadroom = 50;
constexpr uint32_t kRetransTailRoom = 64;
constexpr uint32_t kTrailersLength = kKZUDPAuthTrailerLength + kKZUDPChannelTrailerLength;

}  // namespace

KZRetransSendProcessor::KZRetransSendProcessor(const KZRetransProcessorParam& param, bool retransEnable,
                                               IKZUDPCallback* callback, KZUDPStatistics* statistics)
    : KZProcessor(param, callback, statistics), _param(param), _retransEnable(retransEnable) {}

int KZRetransSendProcessor::count() const {
  KZPLAT::AutoLock lock(&_mutex);
  return _count;
}

void KZRetransSendProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!_retransEnable || !packet) return;
  const auto* param = packet->getParam<KZBufferParam>();
  if (param == nullptr || param->isProbeCopy || param->isMsg) return;
  KZPLAT::AutoLock lock(&_mutex);
  insert(param->seq, packet);
}

void KZRetransSendProcessor::insert(uint16_t seq, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (_count == 0) {
    append(seq, packet);
    return;
  }
  const uint16_t last = _ring[(_tail + kCapacity - 1) % kCapacity].seq;
  const int d = int16_t(uint16_t(seq - last));
  const int i = _count + d - 1;
  if (i < 0) {
    clear();
    append(seq, packet);
  } else if (i < _count) {
    Entry& entry = _ring[(_head + i) % kCapacity];
    if (!entry.packet) entry.packet = packet;
  } else {
    const int missing = d - 1;
    if (missing >= kCapacity - 1) {
      // Filling the gap one entry at a time would evict everything held and
      // leave only empty entries in front of this one: build that directly,
      // in steps bounded by the ring, not by the gap.
      clear();
      for (int k = kCapacity - 1; k >= 1; --k) append(uint16_t(seq - k), nullptr);
    } else {
      for (int k = 1; k <= missing; ++k) append(uint16_t(last + k), nullptr);
    }
    append(seq, packet);
  }
}

void KZRetransSendProcessor::append(uint16_t seq, std::shared_ptr<KZPLAT::Sample> packet) {
  if (_count == kCapacity) {
    _ring[_head].packet.reset();
    _head = (_head + 1) % kCapacity;
    --_count;
  }
  Entry& entry = _ring[_tail];
  entry.seq = seq;
  entry.packet = std::move(packet);
  entry.resent = false;
  _tail = (_tail + 1) % kCapacity;
  ++_count;
}

void KZRetransSendProcessor::clear() {
  for (int k = 0; k < _count; ++k) _ring[(_head + k) % kCapacity].packet.reset();
  _count = 0;
  _head = _tail = 0;
}

bool KZRetransSendProcessor::answers() const {
  return _count != 0 && _ring[(_tail + kCapacity - 1) % kCapacity].packet != nullptr;
}

std::shared_ptr<KZPLAT::Sample> KZRetransSendProcessor::take(uint16_t seq) {
  if (_count == 0) return nullptr;
  const Entry& newest = _ring[(_tail + kCapacity - 1) % kCapacity];
  const int i = _count + int16_t(uint16_t(seq - newest.seq)) - 1;
  if (i < 0) {
    ++_statistics->retransOutOfStore;
    return nullptr;
  }
  if (i >= _count) {
    ++_statistics->retransNeverStored;
    return nullptr;
  }
  Entry& entry = _ring[(_head + i) % kCapacity];
  if (!entry.packet) {
    ++(entry.resent ? _statistics->retransAlreadyResent : _statistics->retransNeverStored);
    return nullptr;
  }
  entry.resent = true;
  return std::move(entry.packet);
}

void KZRetransSendProcessor::handleMessage(const KZUDPMessage& message) {
  if (message.type != kKZUDPMsgRetransReq) return;
  const auto& request = static_cast<const KZRetransReqMessage&>(message);
  // Each resend returns to the store under a new number, and may evict the
  // oldest entry, as it leaves: the request is answered from the store as it
  // stood when the request came, every packet taken out before any leaves,
  // so one request resends each stored packet once at most.
  int taken = 0;
  {
    KZPLAT::AutoLock lock(&_mutex);
    _statistics->retransAsked += request.seqList.size();
    if (!answers()) {
      _statistics->retransRefused += request.seqList.size();
      return;
    }
    for (uint16_t seq : request.seqList) {
      if (taken == kCapacity) break;
      std::shared_ptr<KZPLAT::Sample> stored = take(seq);
      if (stored) _answers[taken++] = std::move(stored);
    }
  }
  for (int n = 0; n < taken; ++n) {
    const std::shared_ptr<KZPLAT::Sample> stored = std::move(_answers[n]);
    const auto* storedParam = stored->getParam<KZBufferParam>();
    const int headerLength = kzudpGetHeaderLength(stored);
    const uint32_t used = stored->getUsedSize();
    if (storedParam == nullptr || headerLength < 0 || used < uint32_t(headerLength) + kTrailersLength) continue;
    const uint8_t* body = stored->getData() + headerLength;
    const uint32_t bodyLength = used - uint32_t(headerLength) - kTrailersLength;
    // Redundancy packets protect a group already sent; they are never sent again.
    if (storedParam->isFec && bodyLength > 1 && (body[1] & 0x01) != 0) continue;

    auto copy = KZPLAT::SampleAllocator::allocate(used + kRetransTailRoom, kKZUDPParamSize, kRetransHeadroom);
    if (!copy) continue;
    KZBufferParam* param = copy->emplaceParam<KZBufferParam>(*storedParam);
    if (param == nullptr || (bodyLength > 0 && !copy->writeData(0, body, bodyLength))) continue;
    param->isRetrans = true;
    param->framed = false;
    _statistics->retransSentBytes += uint64_t(used) + 28;
    _statistics->retransSentPackets += 1;
    deliver(copy);
  }
}

}  // namespace KZUDP
