#include "kzudp/src/recv/KZRetransRecvProcessor.h"

#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPMessage.h"

namespace KZUDP {

void KZLossTracker::retireFront() {
  if (!_ring[_head].received) ++_neverRepaired;
  _head = (_head + 1) % kCapacity;
  --_count;
}

void KZLossTracker::append(uint16_t seq, uint32_t retries, bool received) {
  if (_count == kCapacity) retireFront();
  _ring[_tail] = Entry{seq, retries, received};
  _tail = (_tail + 1) % kCapacity;
  ++_count;
}

void KZLossTracker::onPacket(uint16_t seq, uint64_t recvTimeMs, std::vector<uint16_t>* request) {
  request->clear();
  while (_count > 0 && _ring[_head].retriesLeft == 0) retireFront();

  if (_firstPacket) {
    _firstPacket = false;
    _lastSeq = seq;
  } else {
    const int diff = static_cast<int16_t>(static_cast<uint16_t>(seq - _lastSeq));
    if (diff >= 1 && diff <= kCapacity) {
      for (uint16_t skipped = static_cast<uint16_t>(_lastSeq + 1); skipped != seq; ++skipped) {
        append(skipped, kRetries, false);
        ++_missing;
      }
      append(seq, 0, true);
      _lastSeq = seq;
    } else if (diff <= 0 && diff >= -(kCapacity - 1)) {
      const int position = _count - 1 + diff;
      if (position >= 0) {
        Entry& entry = at(position);
        // A number counted missing that arrives after all was late, not
        // lost (a resend carries a number of its own): it leaves the loss.
        // Counted as lost, every datagram a jittery road delivered out of
        // order doubled the reported loss.
        if (!entry.received && _missing > 0) --_missing;
        entry.retriesLeft = 0;
        entry.received = true;
      }
    } else {
      _count = 0;
      _head = _tail = 0;
      _lastSeq = seq;
    }
  }

  if (recvTimeMs > _lastPassMs + 1) {
    for (int i = 0; i < _count; ++i) {
      Entry& entry = at(i);
      if (entry.retriesLeft == 0) continue;
      request->push_back(entry.seq);
      --entry.retriesLeft;
    }
    _lastPassMs = recvTimeMs;
  }
}

KZRetransRecvProcessor::KZRetransRecvProcessor(const KZRetransProcessorParam& param, bool retransEnable,
                                               IKZUDPCallback* callback, KZUDPStatistics* statistics,
                                               IKZRecvSocket* socket)
    : KZProcessor(param, callback, statistics), _retransEnable(retransEnable), _socket(socket) {
  _request.reserve(KZLossTracker::kCapacity);
}

void KZRetransRecvProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  auto* param = packet->getParam<KZBufferParam>();
  if (param == nullptr || param->isMsg) return;
  _socket->onMediaChannel(param->channelId);
  _tracker.onPacket(param->seq, param->time, &_request);
  _statistics->missingPackets = _tracker.getMissing();
  if (!_request.empty()) {
    if (_retransEnable) {
      KZRetransReqMessage message;
      message.seqList = _request;
      // Counted only when it left.
      const bool sent = _socket->sendMessage(message);
      _socket->sendMessage(message);
      if (sent) ++_statistics->retransReqSent;
    }
    _statistics->lostPackets = _tracker.getNeverRepaired();
  }
  // A probe copy repeats media already delivered under its own number: its
  // number is tracked above, and the receivers do not get the media twice.
  if (param->isProbeCopy) return;
  deliver(packet);
}

}  // namespace KZUDP
