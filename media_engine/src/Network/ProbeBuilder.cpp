/*
 * Tops a video stream up to a target bitrate with copies of packets it sent lately. onPacketSent
 * feeds the history and, while probing is active, adds media bits to _owed. topUp sets _owed and
 * _credit against what the target allows for the elapsed time and sends the gap through
 * sendFromHistory or sendFromQueue. In mode 0 only frame ends drive topUp, until a timer stops the
 * probe; otherwise a chain of timers, each posted by the handler before it, runs the bursts. All
 * of them share _timer, which stop() cancels.
 */
#include "media_engine/src/Network/ProbeBuilder.h"

#include <cstdlib>
#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZNW {

namespace {

constexpr uint32_t kProbeTickMs = 20;
constexpr uint32_t kProbeFirstBurstMs = 900;
constexpr uint32_t kProbeNextBurstMs = 1300;
// Only turns the duration into a number of bursts, 4500 ms giving 3. The real spacing comes from
// the ticks and kProbeNextBurstMs: 11 * 20 + 1300 = 1520 ms from one burst's start to the start of
// the next.
constexpr int32_t kProbeCycleMs = 1500;
constexpr uint32_t kProbeHistoryMs = 200;
constexpr uint32_t kProbeLongestTopUpMs = 1000;
constexpr uint32_t kProbeQueueDelayLimitMs = 60;
constexpr int32_t kProbeBurstEndBits = 10000;
constexpr uint32_t kProbeCopyReserve = 68;
// A stream whose timestamps stand still never ages its history out: it
// must not grow without bound.
constexpr size_t kProbeHistoryMaxPackets = 2048;

uint32_t probeNowMs() { return static_cast<uint32_t>(KZPLAT::currentTimeMs()); }

uint32_t probeWireBits(const std::shared_ptr<KZPLAT::Sample>& packet) {
  return (packet->getUsedSize() + PktParser::getNetworkOverhead()) * 8;
}

uint8_t probePriority(const std::shared_ptr<KZPLAT::Sample>& packet) {
  return PktParser::hasExtension(packet) ? VideoPktParser::getPriority(packet) : 0;
}

}  // namespace

ProbeBuilder::ProbeBuilder(KZPLAT::WorkQueue* queue, IProberSender* sender) : _queue(queue), _sender(sender) {}

ProbeBuilder::~ProbeBuilder() {
  cancelTimer();
  if (_queue) _queue->removeTasksOf(this);
  _history.drain([](std::shared_ptr<KZPLAT::Sample>&) {});
}

void ProbeBuilder::cancelTimer() {
  if (_timer && _queue) _queue->cancelTimer(_timer);
  _timer = nullptr;
}

// The queue must not be null here, unlike in cancelTimer. A handler other than the two start
// handlers falls through to the stop handler.
void ProbeBuilder::post(uint32_t ms, void (ProbeBuilder::*handler)()) {
  if (handler == &ProbeBuilder::handleStartRdundantTimer) {
    _timer = KZPLAT_POST_TIMER(*_queue, ms, false, this, &ProbeBuilder::handleStartRdundantTimer);
  } else if (handler == &ProbeBuilder::handleLoopStartRdundantTimer) {
    _timer = KZPLAT_POST_TIMER(*_queue, ms, false, this, &ProbeBuilder::handleLoopStartRdundantTimer);
  } else {
    _timer = KZPLAT_POST_TIMER(*_queue, ms, false, this, &ProbeBuilder::handleStopRedundantTimer);
  }
}

void ProbeBuilder::start(int32_t bitrate, int32_t duration, uint8_t mode) {
  if (mode == 0 && duration <= 0) {
    stop();
    return;
  }
  _owed = 0;
  _credit = 0;
  _lastTime = 0;
  _burstLast = 0;
  _burstStart = 0;
  _bitrate = bitrate;
  _startBitrate = bitrate;
  _duration = duration;
  _active = mode != 1;
  _mode = mode;
  _ticks = 0;
  _cycles = 0;
  _stopped = false;
  _pending = false;
  cancelTimer();
  if (mode == 0) {
    post(static_cast<uint32_t>(duration), &ProbeBuilder::handleStopRedundantTimer);
  } else {
    post(kProbeFirstBurstMs, &ProbeBuilder::handleStartRdundantTimer);
  }
}

void ProbeBuilder::stop() {
  _mode = 0;
  _ticks = 0;
  _cycles = 0;
  _sentBytes = 0;
  _sentPackets = 0;
  _active = false;
  _pending = false;
  _stopped = true;
  // A pending burst tick would otherwise resume probing after the stop.
  cancelTimer();
}

void ProbeBuilder::handleStartRdundantTimer() {
  _timer = nullptr;
  if (_stopped) return;
  _burstStart = _lastTime = probeNowMs();
  _cycles += 1;
  post(kProbeTickMs, &ProbeBuilder::handleLoopStartRdundantTimer);
}

// One tick of a burst. Ticks 1 to 9 top up, tick 10 makes the last top-up and may repeat, and tick
// 11 closes the burst and either arranges the next one or stops.
void ProbeBuilder::handleLoopStartRdundantTimer() {
  _timer = nullptr;
  if (_stopped) return;
  _ticks += 1;
  const uint32_t now = probeNowMs();
  if (_ticks >= 1 && _ticks <= 9) {
    _active = true;
    _pending = true;
    topUp(now - _lastTime, false);
    // topUp stops the probe itself after too long a gap. Going on would post a tick for a stopped
    // probe.
    if (_stopped) return;
    _lastTime = now;
    post(kProbeTickMs, &ProbeBuilder::handleLoopStartRdundantTimer);
  } else if (_ticks == 10) {
    topUp(now - _lastTime, true);
    if (_stopped) return;
    _lastTime = now;
    _burstLast = now;
    // Holds the burst for another tick 10 while more than 10 ms worth of target bits is still
    // carried over: at 1,000,000 bit/s that is more than 10,000 bits in _credit and _owed. The 260
    // ms limit keeps a busy stream from stretching the burst for ever.
    if (int64_t(_bitrate / 1000) * 10 < int64_t(_credit) + _owed && now - _burstStart < 260) {
      _ticks = 9;
      _active = true;
    } else {
      _active = false;
    }
    _pending = true;
    post(kProbeTickMs, &ProbeBuilder::handleLoopStartRdundantTimer);
  } else if (_ticks == 11) {
    // With a duration of 4500 ms bursts 1 and 2 are followed by another and burst 3 is the last. A
    // duration below 1500 ms gives 0 here, yet one burst has run by then.
    if (_cycles < _duration / kProbeCycleMs) {
      restartCycle();
    } else {
      stopBurst();
    }
  }
}

void ProbeBuilder::restartCycle() {
  _timer = nullptr;
  if (_stopped) return;
  // _active is already false on tick 11, so these closing copies change neither the totals nor
  // _credit. A 1200-byte packet counts (1200 + 32) * 8 = 9856 bits, so 10,000 bits take two of
  // them.
  if (_pending) sendFromHistory(kProbeBurstEndBits, false);
  _active = false;
  _pending = false;
  cancelTimer();
  _ticks = 0;
  post(kProbeNextBurstMs, &ProbeBuilder::handleStartRdundantTimer);
}

void ProbeBuilder::handleStopRedundantTimer() { stopBurst(); }

void ProbeBuilder::stopBurst() {
  if (_mode == 1 && _pending) sendFromHistory(kProbeBurstEndBits, false);
  _pending = false;
  _ticks = 0;
  _timer = nullptr;
  stop();
}

void ProbeBuilder::topUp(uint32_t elapsed, bool last) {
  if (elapsed > kProbeLongestTopUpMs) {
    stop();
    KZPLAT::log("ME", KZPLAT::kLogInfo, "too long redundant duraion=%u", elapsed);
    return;
  }
  // At 1,000,000 bit/s, 20 ms allow 20,000 bits. With 12,000 owed and 3000 in credit, 5000 are
  // sent; one 1000-byte copy counts 8256, and the 3256 too many become the new credit. If media
  // alone sent 25,000, the deficit is -5000 and the credit grows by 5000 instead.
  const int32_t need = static_cast<int32_t>(elapsed) * (_bitrate / 1000);
  const int32_t deficit = need - _owed;
  if (_owed < need && _credit < deficit) {
    const int32_t previous = _credit;
    _credit = 0;
    if (_sender->queueDelay() <= kProbeQueueDelayLimitMs) {
      sendFromHistory(deficit - previous, last);
    } else {
      sendFromQueue(deficit - previous, last);
    }
  } else {
    _credit -= deficit;
    _owed = 0;
  }
}

void ProbeBuilder::countSent(const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!_active) return;
  _sentBytes += packet->getUsedSize() + PktParser::getNetworkOverhead();
  _sentPackets += 1;
}

void ProbeBuilder::sendFromHistory(int32_t bits, bool last) {
  while (bits > 0) {
    std::shared_ptr<KZPLAT::Sample> copy = pick();
    if (!copy) {
      // Without a copy to send the gap is dropped, not carried into the next top-up.
      _owed = 0;
      return;
    }
    if (bits <= 2000 && last && _mode != 0) break;
    _sender->sendProbePacket(copy, false, last);
    countSent(copy);
    bits -= static_cast<int32_t>(probeWireBits(copy));
  }
  if (_active) {
    _credit += std::abs(bits);
    _owed = 0;
  }
}

void ProbeBuilder::sendFromQueue(int32_t bits, bool last) {
  _queued.clear();
  _sender->queuedPackets(_queued);
  for (const auto& packet : _queued) {
    if (bits < 1) break;
    _sender->sendProbePacket(packet, true, last);
    countSent(packet);
    bits -= static_cast<int32_t>(probeWireBits(packet));
  }
  _queued.clear();
  if (bits > 0) {
    sendFromHistory(bits, last);
  } else {
    _credit += std::abs(bits);
    _owed = 0;
  }
}

void ProbeBuilder::advanceCursor() { _cursor = _cursor == 0 ? _history.size() - 1 : _cursor - 1; }

std::shared_ptr<KZPLAT::Sample> ProbeBuilder::pick() {
  if (_history.empty()) return nullptr;
  // Mode 1 repeats whatever lies at the cursor. Other modes send nothing once the stream itself
  // reaches 85% of the target, and above 60% they look at each history packet at most once for one
  // of priority 0.
  if (_mode == 1) {
    std::shared_ptr<KZPLAT::Sample> packet = _history[_cursor];
    advanceCursor();
    return copyOf(packet);
  }
  if (double(_historyRate) >= 0.85 * _bitrate) return nullptr;
  std::shared_ptr<KZPLAT::Sample> packet = _history[_cursor];
  advanceCursor();
  if (double(_historyRate) > 0.6 * _bitrate) {
    // Near the target only the base layer is worth repeating.
    size_t left = _history.size();
    while (probePriority(packet) != 0) {
      if (--left == 0) return nullptr;
      packet = _history[_cursor];
      advanceCursor();
    }
  }
  return copyOf(packet);
}

std::shared_ptr<KZPLAT::Sample> ProbeBuilder::copyOf(const std::shared_ptr<KZPLAT::Sample>& packet) {
  const uint32_t size = packet->getUsedSize();
  std::shared_ptr<KZPLAT::Sample> copy = KZME::createSample(size + kProbeCopyReserve);
  KZPLAT_ASSERT(copy != nullptr);
  if (!copy || !copy->setUsedSize(size)) return nullptr;
  if (size > 0) std::memcpy(copy->getData(), packet->getData(), size);
  // The history shares its samples with the sender, so the mark goes on the copy; set on the
  // original it would mark media as probe. Without an extension there is no place for the flag.
  if (PktParser::hasExtension(copy)) PktParser::setProbe(copy, true);
  return copy;
}

void ProbeBuilder::onPacketSent(const std::shared_ptr<KZPLAT::Sample>& packet, bool counted) {
  if (!_history.empty() &&
      (PktParser::getTimestamp(_history[_history.size() - 1]) - PktParser::getTimestamp(_history.front()) >
           kProbeHistoryMs ||
       _history.size() >= kProbeHistoryMaxPackets)) {
    _historyBits -= probeWireBits(_history.front());
    _history.take_front();
  }
  _history.push_back(std::shared_ptr<KZPLAT::Sample>(packet));
  _historyBits += probeWireBits(packet);
  // Restarts the walk at the newest packet and keeps the cursor inside the ring after the push and
  // the possible removal above.
  _cursor = _history.size() - 1;

  if (!counted) return;
  {
    if (_active) _owed += static_cast<int32_t>(probeWireBits(packet));
    _sentBytes += packet->getUsedSize() + PktParser::getNetworkOverhead();
    _sentPackets += 1;

    const uint32_t now = probeNowMs();
    if (_lastTime == 0) _lastTime = PktParser::getTimestamp(packet);
    const bool retransmitted = PktParser::hasExtension(packet) && VideoPktParser::isRetransmitted(packet);
    if (PktParser::getMarker(packet) && !retransmitted && now - _lastTime > 30) {
      if (_active) {
        _burstLast = now;
        topUp(now - _lastTime, false);
      } else {
        _sentBytes = 0;
        _sentPackets = 0;
      }
      _lastTime = now;
    }
  }

  const uint32_t newest = PktParser::getTimestamp(_history[_history.size() - 1]);
  const uint32_t oldest = PktParser::getTimestamp(_history.front());
  // Timestamps count as milliseconds: 150,000 bits over 200 give 750,000 bit/s. Equal timestamps
  // give 0, which also avoids dividing by zero.
  _historyRate = newest == oldest ? 0 : static_cast<uint32_t>(_historyBits * 1000 / (newest - oldest));
}

}  // namespace KZNW
