/*
 * Holds outgoing traffic at a requested bitrate by sending copies of recent media datagrams
 * whenever media alone falls short. Framed datagrams enter a ring through addToHistory, and
 * unframed bodies are tallied by count while marking is on. On a timer tick one of two schedules
 * calls topUp, which weighs the tally and any credit against the target and has sendProbeBytes
 * fill the gap from the ring through the registered senders. Probe state has no lock, so its calls
 * must share a thread; the ring has its own mutex.
 */
#include "kzudp/src/send/KZProbeBuilder.h"

#include <cinttypes>

#include "kzplat/src/Clock.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPPacket.h"

namespace KZUDP {

namespace {
// Bytes a datagram adds on the wire: IP and UDP.
constexpr uint64_t kProbeHistoryIpUdpOverhead = 28;
// Wire bytes of a body counted before framing: IP and UDP, header, trailers.
constexpr uint32_t kProbeBodyOverhead = 44;
// Send-time span of the history.
constexpr uint32_t kProbeHistorySpanMs = 200;
constexpr uint32_t kProbeTickMs = 20;
constexpr uint64_t kProbeMaxElapsedMs = 1000;
constexpr uint32_t kProbeCycleMs = 1500;
// Ticks advance the phase in steps of 20; the start is exclusive and the end inclusive, so an
// unstretched window covers phases 920 to 1100.
constexpr uint64_t kProbeWindowStart = 900;
constexpr uint64_t kProbeWindowEnd = 1100;
// The stretched window never closes later than this phase.
constexpr uint64_t kProbeWindowLatest = 1160;
constexpr int64_t kProbeLastBurstBits = 10000;
// Traffic this many ms of the target ahead keeps the probe open a tick longer.
constexpr int64_t kProbeAheadMs = 10;
// The continuous mode may run this long past its duration while ahead.
constexpr uint64_t kProbeOverrunMs = 60;

// Never below 224, even for an empty datagram, which guarantees that the loop in sendProbeBytes
// ends.
uint64_t datagramBits(const std::shared_ptr<KZPLAT::Sample>& datagram) {
  return (uint64_t(datagram->getUsedSize()) + kProbeHistoryIpUdpOverhead) * 8;
}
}  // namespace

KZProbeBuilder::KZProbeBuilder(IKZUDPCallback* logger) : _logger(logger) {}

KZProbeBuilder::~KZProbeBuilder() = default;

void KZProbeBuilder::registerSender(uint32_t socketId, IProberSender* sender) { _senders[socketId] = sender; }

void KZProbeBuilder::unregisterSender(uint32_t socketId) { _senders.erase(socketId); }

void KZProbeBuilder::enableProbe(bool enable, uint32_t bitrate, uint16_t duration, bool windowed) {
  _enabled = enable;
  if (enable) {
    if (_logger != nullptr) {
      _logger->log(0, "KZProbeBuilder   enableProbe,flagNewDba=%d,bitrate=%d,duration=%u", windowed ? 1 : 0,
                   static_cast<int>(bitrate), static_cast<unsigned>(duration));
    }
    startProbe(bitrate, duration, windowed, KZPLAT::currentTimeMs());
  } else {
    if (_logger != nullptr) _logger->log(0, "KZProbeBuilder disableProbe");
    stopProbe();
  }
}

uint64_t KZProbeBuilder::sumProbeBytes() const {
  uint64_t sum = 0;
  for (const auto& entry : _senders) {
    KZUDPStatistics* statistics = entry.second != nullptr ? entry.second->getStatistics() : nullptr;
    if (statistics != nullptr) sum += statistics->probeSentBytes;
  }
  return sum;
}

void KZProbeBuilder::startProbe(uint32_t bitrate, uint32_t duration, bool windowed, uint64_t nowMs) {
  _lastTickTime = nowMs;
  _startTime = nowMs;
  _loopSize = 0;
  _loopCompensation = 0;
  _stopTime = kProbeWindowEnd;
  _bitrate = bitrate;
  _duration = duration;
  _flagNewDba = windowed;
  if (!windowed) {
    _marking = true;
    _startSize = sumProbeBytes();
    if (_logger != nullptr) {
      _logger->log(3, "1111 KZProbeBuilder _enable1=true,startSize=%u,_rtpListSize=%d,rtpListNum=%d",
                   static_cast<unsigned>(_startSize), static_cast<int>(getHistoryBits()),
                   static_cast<int>(getHistorySize()));
    }
  } else {
    _marking = false;
  }
  _remaining = static_cast<int32_t>(duration);
  _tickCount = 0;
  // Whole ticks: 1000 ms gives 50, and anything under 20 ms gives 0, so the first continuous tick
  // then stops the probe without sending.
  _tickTotal = duration / kProbeTickMs;
  _stopped = false;
  _inWindow = false;
}

void KZProbeBuilder::stopProbe() {
  _loopSize = 0;
  _loopCompensation = 0;
  _lastTickTime = 0;
  _startTime = 0;
  _bitrate = 0;
  _duration = 0;
  _stopTime = kProbeWindowEnd;
  if (_marking) {
    _marking = false;
    _endSize = sumProbeBytes();
    if (_logger != nullptr) {
      _logger->log(3, "1111 KZProbeBuilder stop,startSize=%u,endSize=%u", static_cast<unsigned>(_startSize),
                   static_cast<unsigned>(_endSize));
    }
  }
  _flagNewDba = false;
  _remaining = 0;
  _tickCount = 0;
  _tickTotal = 0;
  _stopped = true;
  _inWindow = false;
}

void KZProbeBuilder::onTimer(uint64_t nowMs) {
  if (!_enabled || _stopped) return;
  if (_flagNewDba) {
    windowedTick(nowMs);
  } else {
    continuousTick(nowMs);
  }
}

// Ticks up to _tickTotal top up, and the one after that stops the probe. With a 1000 ms duration,
// tick 50 is the last regular one and tick 51 stops.
void KZProbeBuilder::continuousTick(uint64_t nowMs) {
  ++_tickCount;
  // The first tick measures from the start with the platform clock, since
  // the transport's tick time may lag the enable call.
  const uint64_t reference = _tickCount == 1 ? KZPLAT::currentTimeMs() : nowMs;
  const uint64_t elapsed = reference - _lastTickTime;
  if (_tickCount < _tickTotal) {
    topUp(elapsed, false);
    if (!_stopped) _lastTickTime = nowMs;
  } else if (_tickCount == _tickTotal) {
    topUp(elapsed, false);
    if (_stopped) return;
    _lastTickTime = nowMs;
    const int64_t ahead = int64_t(_bitrate / 1000) * kProbeAheadMs;
    if (int64_t(_loopCompensation) + int64_t(_loopSize) > ahead && nowMs - _startTime < _duration + kProbeOverrunMs) {
      // Stepping the count back makes the next tick the last one again, so a surplus is absorbed
      // before stopping. At 2 Mbit/s this takes more than 20000 bits ahead.
      _tickCount = _tickTotal - 1;
    }
  } else if (_tickCount == _tickTotal + 1) {
    if (_logger != nullptr) _logger->log(3, "1111 KZProbeBuilder stopProbe curTime = %" PRIu64 "\n", nowMs);
    stopProbe();
  }
}

// Uses up 20 ms of the duration per call, whatever time really passed; the clock sizes the
// top-ups. A 3000 ms probe opens two windows, at 920 and 2420 ms played.
void KZProbeBuilder::windowedTick(uint64_t nowMs) {
  if (_remaining < 0) return;
  if (_remaining < static_cast<int32_t>(kProbeTickMs)) {
    stopProbe();
    _remaining -= static_cast<int32_t>(kProbeTickMs);
    return;
  }
  const uint32_t played = _duration - static_cast<uint32_t>(_remaining);
  const uint64_t phase = played % kProbeCycleMs;
  if (phase <= kProbeWindowStart || phase > _stopTime) {
    if (_inWindow) {
      // Must come before _marking is cleared: with the flag false, the senders drop copies once
      // marking is off. The credit it leaves is discarded, so the next window starts level.
      sendProbeBytes(kProbeLastBurstBits, false);
      _loopCompensation = 0;
    }
    if (_marking) {
      _marking = false;
      _endSize = sumProbeBytes();
      const uint64_t windowMs = _stopTime > kProbeWindowStart ? _stopTime - kProbeWindowStart : 1;
      const int64_t rate = static_cast<int64_t>((_endSize - _startSize) * 8000 / windowMs);
      if (_logger != nullptr) {
        _logger->log(3, "1111 KZProbeBuilder _enable2=false,startSize=%u,endSize=%u,probe=%d",
                     static_cast<unsigned>(_startSize), static_cast<unsigned>(_endSize), static_cast<int>(rate));
      }
    }
    _remaining -= static_cast<int32_t>(kProbeTickMs);
    _lastTickTime = nowMs;
    _inWindow = false;
    _loopSize = 0;
    return;
  }
  // The opening tick just turns marking on and sets the reference time; top-ups begin with the
  // next one, which covers the media counted since.
  const bool firstInWindow = !_inWindow;
  if (firstInWindow) {
    _marking = true;
    _startSize = sumProbeBytes();
  }
  _inWindow = true;
  const uint64_t nextPhase = (played + kProbeTickMs) % kProbeCycleMs;
  // Last tick before the window closes. While the surplus exceeds 10 ms of the target, the end
  // moves one tick on, from 1100 to 1120, 1140 and at most 1160.
  if (nextPhase > _stopTime) {
    topUp(nowMs - _lastTickTime, true);
    if (_stopped) return;
    const int64_t ahead = int64_t(_bitrate / 1000) * kProbeAheadMs;
    if (int64_t(_loopCompensation) + int64_t(_loopSize) > ahead && phase < kProbeWindowLatest) {
      _stopTime = nextPhase;
      if (_logger != nullptr) _logger->log(3, "1111 KZProbeBuilder change stopTime=%d", static_cast<int>(_stopTime));
    }
  } else if (!firstInWindow) {
    topUp(nowMs - _lastTickTime, true);
    if (_stopped) return;
  }
  _remaining -= static_cast<int32_t>(kProbeTickMs);
  _lastTickTime = nowMs;
}

// Settles one interval: media counted in _loopSize first, then credit from earlier overshoot, then
// filler. At 2 Mbit/s, 20 ms ask for 40000 bits; with 30000 counted and a credit of 4000, 6000
// bits of filler are requested. Media above the target becomes credit.
void KZProbeBuilder::topUp(uint64_t elapsedMs, bool flag) {
  if (elapsedMs == 0) {
    if (_logger != nullptr) _logger->log(3, "KZProbeBuilder invalid duraion=0");
    return;
  }
  // The callers subtract unsigned times, so a clock that stepped back also lands here and ends the
  // probe.
  if (elapsedMs > kProbeMaxElapsedMs) {
    stopProbe();
    if (_logger != nullptr) {
      _logger->log(0, "KZProbeBuilder too long redundant duraion=%u", static_cast<unsigned>(elapsedMs));
    }
    return;
  }
  const int64_t target = int64_t(_bitrate / 1000) * static_cast<int64_t>(elapsedMs);
  if (int64_t(_loopSize) >= target) {
    _loopCompensation = static_cast<int32_t>(_loopCompensation + (int64_t(_loopSize) - target));
    _loopSize = 0;
    return;
  }
  const int64_t remain = target - int64_t(_loopSize);
  if (remain <= _loopCompensation) {
    _loopCompensation = static_cast<int32_t>(_loopCompensation - remain);
    _loopSize = 0;
    return;
  }
  const int64_t bits = remain - _loopCompensation;
  _loopCompensation = 0;
  sendProbeBytes(bits, flag);
}

// Sends whole datagrams until the amount is covered, and the overshoot becomes credit. For 6000
// bits and a 1000-byte datagram of 8224 bits, one copy goes out and 2224 bits are credited.
void KZProbeBuilder::sendProbeBytes(int64_t bits, bool flag) {
  while (bits > 0) {
    std::shared_ptr<KZPLAT::Sample> datagram = nextHistoryPacket();
    if (!datagram) {
      _loopSize = 0;
      return;
    }
    // The copy is flagged, not the history datagram: the retransmission
    // store holds that same sample, and a retransmission made from it would
    // otherwise go out marked as filler and never be stored again.
    const KZBufferParam* param = datagram->getParam<KZBufferParam>();
    if (param != nullptr) {
      auto sender = _senders.find(param->socketId);
      if (sender != _senders.end() && sender->second != nullptr) sender->second->sendProbeCopy(datagram, flag);
    }
    // Deducted even if no sender took the datagram, so an unregistered socket cannot keep the loop
    // running.
    bits -= static_cast<int64_t>(datagramBits(datagram));
  }
  if (_marking) {
    _loopSize = 0;
    _loopCompensation = static_cast<int32_t>(_loopCompensation - bits);
  }
}

void KZProbeBuilder::count(const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!_enabled || !_marking) return;
  _loopSize += (packet->getUsedSize() + kProbeBodyOverhead) * 8;
}

// At most one old datagram leaves per datagram added, so the count never falls. A datagram must
// not change size while held, because its bits are subtracted on leaving as they were added.
void KZProbeBuilder::addToHistory(const std::shared_ptr<KZPLAT::Sample>& datagram) {
  KZPLAT::AutoLock lock(&_historyMutex);
  if (_historyCount > 0) {
    const auto& oldest = _history[_historyHead];
    const auto& newest = _history[(_historyHead + _historyCount - 1) % _history.size()];
    // Unsigned: a wrap of the 24-bit field also counts as too wide.
    if (kzudpGetSendTime(newest) - kzudpGetSendTime(oldest) > kProbeHistorySpanMs) {
      // Must precede the reset, since oldest is a reference to that slot.
      _rtpListSize -= datagramBits(oldest);
      _history[_historyHead].reset();
      _historyHead = (_historyHead + 1) % _history.size();
      --_historyCount;
    }
  }
  if (_historyCount == _history.size()) {
    // Full: re-lay the ring, oldest first, in a larger vector.
    std::vector<std::shared_ptr<KZPLAT::Sample>> larger(_history.empty() ? 64 : _history.size() * 2);
    for (size_t i = 0; i < _historyCount; ++i) larger[i] = std::move(_history[(_historyHead + i) % _history.size()]);
    _history.swap(larger);
    _historyHead = 0;
  }
  _history[(_historyHead + _historyCount) % _history.size()] = datagram;
  ++_historyCount;
  _rtpListSize += datagramBits(datagram);
  _historyCursor = 0;
}

// With three datagrams held, successive calls return the newest, the middle one, the oldest and
// then the newest again. The returned pointer keeps a datagram alive if it is evicted after the
// lock is released.
std::shared_ptr<KZPLAT::Sample> KZProbeBuilder::nextHistoryPacket() {
  KZPLAT::AutoLock lock(&_historyMutex);
  if (_rtpListSize == 0 || _historyCount == 0) return nullptr;
  if (_historyCursor >= _historyCount) _historyCursor = 0;
  const size_t index = (_historyHead + _historyCount - 1 - _historyCursor) % _history.size();
  ++_historyCursor;
  return _history[index];
}

size_t KZProbeBuilder::getHistorySize() {
  KZPLAT::AutoLock lock(&_historyMutex);
  return _historyCount;
}

uint64_t KZProbeBuilder::getHistoryBits() {
  KZPLAT::AutoLock lock(&_historyMutex);
  return _rtpListSize;
}

}  // namespace KZUDP
