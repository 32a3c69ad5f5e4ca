#include "kzudp/src/recv/KZRetransRecvProcessor.h"

#include <algorithm>

#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPMessage.h"

namespace KZUDP {

void KZLossTracker::retireFront() {
  if (!_ring[_head].received) {
    ++_neverRepaired;
    ++_missing;
  }
  _head = (_head + 1) % kCapacity;
  --_count;
}

void KZLossTracker::spill(const Entry& entry) {
  // Full: the oldest owed number goes (it has waited longest already).
  if (_spillCount == kCapacity) {
    for (int i = 1; i < _spillCount; ++i) _spill[i - 1] = _spill[i];
    --_spillCount;
  }
  _spill[_spillCount++] = Spilled{entry.seq, entry.retriesLeft};
}

void KZLossTracker::forgetSpilled(uint16_t seq) {
  for (int i = 0; i < _spillCount; ++i) {
    if (_spill[i].seq == seq) _spill[i].retriesLeft = 0;
  }
}

void KZLossTracker::clear() {
  // What the window still waited for is given up with it.
  for (int i = 0; i < _count; ++i) {
    if (!at(i).received) ++_missing;
  }
  _count = 0;
  _head = _tail = 0;
  _spillCount = 0;
}

void KZLossTracker::append(uint16_t seq, uint32_t retries, bool received) {
  if (_count == kCapacity) {
    if (_ring[_head].retriesLeft != 0 && !_ring[_head].received) {
      ++_windowOverrun;
      spill(_ring[_head]);
    }
    retireFront();
  }
  _ring[_tail] = Entry{seq, retries, received, 0};
  _tail = (_tail + 1) % kCapacity;
  ++_count;
}

bool KZLossTracker::settled(const Entry& entry, uint64_t nowMs) const {
  if (entry.retriesLeft != 0) return false;
  return entry.received || nowMs >= entry.lastAskMs + kLateArrivalMs;
}

void KZLossTracker::noteLate(int behind, uint64_t recvTimeMs) {
  if (recvTimeMs > _lastLateMs + kReorderMemoryMs) _reorderHold = 0;
  _reorderHold = std::min(std::max(_reorderHold, behind), kMaxReorderHold);
  _lastLateMs = recvTimeMs;
}

void KZLossTracker::onPacket(uint16_t seq, uint64_t recvTimeMs, std::vector<uint16_t>* request) {
  request->clear();
  // A number whose requests are spent stays a while: a road that reorders
  // may still deliver it, and then it was never lost.
  while (_count > 0 && settled(_ring[_head], recvTimeMs)) retireFront();
  if (_reorderHold != 0 && recvTimeMs > _lastLateMs + kReorderMemoryMs) _reorderHold = 0;

  if (_firstPacket) {
    _firstPacket = false;
    _lastSeq = seq;
  } else {
    const int diff = static_cast<int16_t>(static_cast<uint16_t>(seq - _lastSeq));
    if (diff >= 1 && diff <= kCapacity) {
      for (uint16_t skipped = static_cast<uint16_t>(_lastSeq + 1); skipped != seq; ++skipped) {
        append(skipped, kRetries, false);
      }
      append(seq, 0, true);
      _lastSeq = seq;
    } else if (diff <= 0 && diff >= -(kCapacity - 1)) {
      const int position = _count - 1 + diff;
      // A resend carries a number of its own, so a number behind the newest
      // that was skipped came late: the road reorders. One whose entry has
      // left the window tells the same; only a repeat of one that arrived
      // says nothing.
      const bool repeat = position >= 0 && at(position).received;
      if (diff < 0 && !repeat) noteLate(-diff, recvTimeMs);
      if (position < 0) forgetSpilled(seq);
      if (position >= 0) {
        Entry& entry = at(position);
        entry.retriesLeft = 0;
        entry.received = true;
      }
    } else {
      clear();
      _lastSeq = seq;
    }
  }

  if (recvTimeMs > _lastPassMs + 1) {
    int kept = 0;
    for (int i = 0; i < _spillCount; ++i) {
      Spilled owed = _spill[i];
      if (owed.retriesLeft == 0) continue;
      request->push_back(owed.seq);
      if (--owed.retriesLeft != 0) _spill[kept++] = owed;
    }
    _spillCount = kept;
    for (int i = 0; i < _count; ++i) {
      Entry& entry = at(i);
      if (entry.retriesLeft == 0) continue;
      // A gap is first asked for once more newer numbers arrived than the
      // road has lately delivered a late one behind: asked for at once, a
      // datagram a reordering road only held back was resent needlessly
      // (every third one at 40-80 ms of reordering).
      if (entry.retriesLeft == kRetries && static_cast<uint16_t>(_lastSeq - entry.seq) <= _reorderHold) continue;
      request->push_back(entry.seq);
      --entry.retriesLeft;
      entry.lastAskMs = recvTimeMs;
    }
    _lastPassMs = recvTimeMs;
  }
}

KZRetransRecvProcessor::KZRetransRecvProcessor(const KZRetransProcessorParam& param, bool retransEnable,
                                               IKZUDPCallback* callback, KZUDPStatistics* statistics,
                                               IKZRecvSocket* socket)
    : KZProcessor(param, callback, statistics), _retransEnable(retransEnable), _socket(socket) {
  // The window and the numbers that spilled out of it.
  _request.reserve(2 * KZLossTracker::kCapacity);
}

void KZRetransRecvProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  auto* param = packet->getParam<KZBufferParam>();
  if (param == nullptr || param->isMsg) return;
  _socket->onMediaChannel(param->channelId);
  _tracker.onPacket(param->seq, param->time, &_request);
  _statistics->missingPackets = _tracker.getMissing();
  // The record outlives this chain: add what this tracker saw.
  _statistics->retransWindowOverrun += _tracker.windowOverrun() - _countedOverrun;
  _countedOverrun = _tracker.windowOverrun();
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
