#include "media_engine/src/ana/JitterBuffer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "media_engine/src/ana/AnaLogger.h"
#include "media_engine/src/ana/PacketParam.h"

namespace ANA {
namespace {
int jitterSaturatedMs(int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return int(value);
}
}  // namespace

bool JitterBuffer::isFar(uint16_t seq) const {
  if (_first) return false;
  if (seqAfter(_expectedSeq, seq)) return uint16_t(_expectedSeq - seq) > kFarDistance;
  // Measured from the newest packet held, so that a burst after an outage,
  // however long, comes in packet by packet.
  const uint16_t reference = _count > 0 ? slotAt(_count - 1).param->seq : _expectedSeq;
  return seqAfter(seq, reference) && uint16_t(seq - reference) > kFarDistance;
}

bool JitterBuffer::confirmsJump(uint16_t seq) const {
  if (_farCount == 0 || !isFar(seq)) return false;
  const uint16_t held = _far[0].param->seq;
  return seq != held && std::min(uint16_t(seq - held), uint16_t(held - seq)) <= kJumpWindow;
}

bool JitterBuffer::push(const PacketRef& packet) {
  PacketParam* param = packetParamOf(packet.get());
  if (param == nullptr) return false;
  if (_first) {
    ANA_LOG(3, "JitterBuffer set first seq=%d, this=%p", int(param->seq), static_cast<void*>(this));
    _expectedSeq = param->seq;
    _first = false;
  }
  ANA_LOG(3, "JitterBuffer push seq=%d, this=%p", int(param->seq), static_cast<void*>(this));
  const bool far = isFar(param->seq);
  if (!far && seqAfter(_expectedSeq, param->seq)) {
    ANA_LOG(1, "JitterBuffer drop old pkt, seq=%u, exp=%u, this=%p", unsigned(param->seq), unsigned(_expectedSeq),
            static_cast<void*>(this));
    return false;
  }
  if (far) {
    // A redundant copy neither starts nor confirms a jump: its first-hand
    // packet will, if the stream really jumped.
    if (param->isRdt) return false;
    if (!confirmsJump(param->seq)) {
      holdFar(packet, param);
      return false;
    }
    holdFar(packet, param);
    takeJump();
    return true;
  }
  const bool stored = insert(packet, param);
  if (stored && _farCount > 0 && ++_storedSinceFar >= kFarForgetAfter) forgetFar();
  return stored;
}

bool JitterBuffer::insert(const PacketRef& packet, PacketParam* param) {
  int position = 0;  // logical index the new packet goes to
  for (int i = _count - 1; i >= 0; --i) {
    Slot& stored = slotAt(i);
    if (stored.param->seq == param->seq) {
      if (stored.param->isRdt && !param->isRdt) {
        stored.packet = packet;
        stored.param = param;
        --_rdtStored;
      }
      return false;
    }
    if (seqAfter(param->seq, stored.param->seq)) {
      position = i + 1;
      break;
    }
  }

  if (_count >= kCapacity) return false;
  // Only a copy that is actually stored counts: a refused one would leave the
  // counter above the number of copies held.
  if (param->isRdt) ++_rdtStored;
  for (int i = _count; i > position; --i) slotAt(i) = std::move(slotAt(i - 1));
  Slot& target = slotAt(position);
  target.packet = packet;
  target.param = param;
  ++_count;
  return true;
}

void JitterBuffer::holdFar(const PacketRef& packet, PacketParam* param) {
  for (int i = 0; i < _farCount; ++i) {
    if (_far[i].param->seq == param->seq) return;
  }
  // A far packet unrelated to the held ones starts the watch afresh.
  if (_farCount > 0 && !confirmsJump(param->seq)) forgetFar();
  if (_farCount == kFarSlots) return;
  ANA_LOG(1, "JitterBuffer hold far pkt, seq=%u, exp=%u, this=%p", unsigned(param->seq), unsigned(_expectedSeq),
          static_cast<void*>(this));
  _far[_farCount++] = Slot{packet, param};
  _storedSinceFar = 0;
}

void JitterBuffer::takeJump() {
  uint16_t lowest = _far[0].param->seq;
  for (int i = 1; i < _farCount; ++i) {
    if (seqAfter(lowest, _far[i].param->seq)) lowest = _far[i].param->seq;
  }
  ANA_LOG(1, "JitterBuffer sequence jump from %u to %u, dropped=%d, this=%p", unsigned(_expectedSeq), unsigned(lowest),
          _count, static_cast<void*>(this));
  PacketRef dropped;
  while (_count > 0) removeFront(dropped);
  _head = 0;
  // The numbers jumped over are packets the network lost, as much as a gap
  // popped one number at a time: the play timestamp moves over them alike.
  // Left behind, it made the first packets after an outage read as a talk
  // spurt after a pause of the outage's length, and the transition held
  // back up to a second of them before playing.
  if (seqAfter(lowest, _expectedSeq)) {
    const uint32_t skipped = uint16_t(lowest - _expectedSeq);
    _playTimestamp = int32_t(uint32_t(_playTimestamp) + skipped * uint32_t(stampStep()));
  }
  _expectedSeq = lowest;
  _taking = false;
  for (int i = 0; i < _farCount; ++i) insert(_far[i].packet, _far[i].param);
  forgetFar();
}

void JitterBuffer::forgetFar() {
  for (int i = 0; i < _farCount; ++i) {
    ANA_LOG(1, "JitterBuffer forget far pkt, seq=%u, exp=%u, this=%p", unsigned(_far[i].param->seq),
            unsigned(_expectedSeq), static_cast<void*>(this));
  }
  for (int i = 0; i < _farCount; ++i) _far[i] = Slot();
  _farCount = 0;
  _storedSinceFar = 0;
}

void JitterBuffer::removeFront(PacketRef& out) {
  Slot& front = _ring[_head];
  out = std::move(front.packet);
  front.packet.reset();
  front.param = nullptr;
  _head = (_head + 1) % kCapacity;
  --_count;
}

bool JitterBuffer::pop(PacketRef& out) {
  if (_count == 0) return false;
  const PacketParam* front = _ring[_head].param;
  _first = false;
  if (front->seq == _expectedSeq) {
    if (_played && front->seq == uint16_t(_lastPlayedSeq + 1)) learnStampStep(front->timestamp - _lastPlayedStamp);
    // Played audio follows the packets taken: they are old now.
    _taking = false;
    _lastPlayedSeq = front->seq;
    _lastPlayedStamp = front->timestamp;
    _expectedSeq = uint16_t(front->seq + 1);
    _playTimestamp = int32_t(front->timestamp);
    _played = true;
    _packetDuration = front->durationMs;
    ANA_LOG(3, "JitterBuffer pop seq=%d, this=%p", int(front->seq), static_cast<void*>(this));
    removeFront(out);
    return true;
  }
  _expectedSeq = uint16_t(_expectedSeq + 1);
  ANA_LOG(3, "JitterBuffer pop nok seq=%d, this=%p", int(front->seq), static_cast<void*>(this));
  _playTimestamp = int32_t(uint32_t(_playTimestamp) + uint32_t(stampStep()));
  return false;
}

void JitterBuffer::learnStampStep(uint32_t step) {
  // A step is taken once two in a row agree: one wrong stamp, or the jump
  // over a pause at a talk spurt's start, stays a single odd step.
  const int32_t s = int32_t(step);
  if (s <= 0) return;
  if (_candidateStep > 0 && std::abs(s - _candidateStep) <= _candidateStep / 8) {
    // Near the packet duration the stamps are milliseconds, taken from the
    // sender's capture and wandering by a few of them: one packet's wander
    // taken for the step would misread a long outage, scaled by its numbers,
    // as a pause. Another clock's step is far from it and exact.
    _stampStep = std::abs(s - _packetDuration) <= _packetDuration / 4 ? 0 : s;
  }
  _candidateStep = s;
}

void JitterBuffer::popFront(PacketRef& out) {
  out.reset();
  if (_count == 0) return;
  const uint16_t seq = _ring[_head].param->seq;
  if (!seqAfter(_expectedSeq, seq)) {
    // Left where it was, the expected number stood before every packet
    // taken: the next one arriving read as beyond a gap, the buffered time
    // left it out, and the transition module, judging by that time how
    // much it may hold back, held the stream for good.
    if (!_taking) _takenFrom = _expectedSeq;
    _taking = true;
    _expectedSeq = uint16_t(seq + 1);
  }
  removeFront(out);
}

bool JitterBuffer::putBack(const PacketRef& packet) {
  if (_taking) {
    _expectedSeq = _takenFrom;
    _taking = false;
  }
  return push(packet);
}

int JitterBuffer::state() const {
  if (_count == 0) return kStateEmpty;
  return _ring[_head].param->seq == _expectedSeq ? kStateExpected : kStateGap;
}

PacketRef JitterBuffer::frontIfExpected() const {
  if (_count == 0 || _first || _ring[_head].param->seq != _expectedSeq) return PacketRef();
  return _ring[_head].packet;
}

int JitterBuffer::getTime() const {
  if (_count == 0) return 0;
  int counted = -1;
  uint16_t previous = uint16_t(_expectedSeq - 1);
  for (int i = 0; i < _count; ++i) {
    const uint16_t seq = slotAt(i).param->seq;
    if (uint16_t(seq - previous - 1) > uint16_t(_count - i + 1)) break;
    counted = i;
    previous = seq;
  }
  if (counted < 0) return 0;
  const PacketParam* newest = slotAt(counted).param;
  const uint64_t duration = uint32_t(newest->durationMs);
  const uint64_t span = uint16_t(newest->seq - _expectedSeq + 1);
  const uint64_t t = duration * span;
  if (t >= duration * 65535u / 2) {
    ANA_LOG(3, "JitterBuffer get time 0, size=%d, endSeq=%d, expSeq=%d, this=%p", _count, int(newest->seq),
            int(_expectedSeq), static_cast<const void*>(this));
    return 0;
  }
  return jitterSaturatedMs(int64_t(t));
}

int JitterBuffer::storedTime() const {
  int64_t sum = 0;
  for (int i = 0; i < _count; ++i) sum += slotAt(i).param->durationMs;
  return jitterSaturatedMs(sum);
}

int JitterBuffer::getVacantTime() const {
  if (_count == 0) {
    ANA_LOG(3, "JitterBuffer::getVacantTime return 0 as empty");
    return 0;
  }
  const PacketParam* front = _ring[_head].param;
  if (front->seq == _expectedSeq) {
    ANA_LOG(3, "JitterBuffer::getVacantTime return 0 as seq == exp");
    return 0;
  }
  return jitterSaturatedMs(int64_t(uint16_t(front->seq - _expectedSeq)) * front->durationMs);
}

void JitterBuffer::clearDataStatus() {
  ANA_LOG(3, "JitterBuffer clearDataStatus");
  for (int i = 0; i < _count; ++i) {
    Slot& slot = slotAt(i);
    slot.packet.reset();
    slot.param = nullptr;
  }
  _count = 0;
  _head = 0;
  _first = true;
  _playTimestamp = 0;
  _played = false;
  // The next stream may count its stamps in another clock.
  _stampStep = 0;
  _candidateStep = 0;
  _taking = false;
  forgetFar();
}

bool JitterBuffer::followsPause(const PacketParam& next, int32_t pauseMs) const {
  if (!_played) return true;
  const int64_t step = stampStep();
  const int64_t senderGap = int32_t(next.timestamp - _lastPlayedStamp);
  const int64_t numbered = int64_t(uint16_t(next.seq - _lastPlayedSeq)) * step;
  return senderGap - numbered > int64_t(pauseMs) * step / std::max<int32_t>(1, _packetDuration);
}

}  // namespace ANA
