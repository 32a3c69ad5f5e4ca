/*
 * Turns gaps in received sequence numbers into requests for redundancy. A packet passes through
 * track(), which yields its lost and received counts, then updateRepeatLevel(), which gathers them
 * into windows and picks a repeat level; onPacket() then weighs the peak loss against the last
 * acknowledged number and calls the callback if a request is due. Parameters and acknowledgements
 * come from other threads through atomics and take effect on a later packet. The decision state is
 * one set for all SSRCs, while sequence tracking is per SSRC.
 */
#include "media_engine/src/Audio/AudioAdaptor/RedundantProcessor.h"

#include <algorithm>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace KZAF {

namespace {

// A silence this long restarts the sequence count instead of counting loss.
constexpr uint64_t kTrackerSilenceMs = 10000;
// A window closes once it holds more than this many packets, lost and received together.
constexpr uint32_t kLossWindowPackets = 100;
// An unchanged decision is refreshed this often.
constexpr uint64_t kRefreshMs = 10000;
constexpr uint64_t kResendMs = 2000;
// Measured from the last decision, not from the last request.
constexpr uint64_t kAckWaitMs = 100;
constexpr uint64_t kMinStepMs = 10;
// Requests from one receive side are at least this far apart, whatever the
// loss does: under loss every packet would otherwise ask, and each answer
// changes the sender's encoder.
constexpr uint64_t kRequestSpacingMs = 250;
constexpr uint64_t kLowerSpacingMs = 1000;

// The RTCP request carries bw and rbw in four bits and ptime in two: a value
// computed from out-of-range parameters would spill into the next field.
uint8_t fitField(int64_t value, int64_t fieldMax) {
  // A bandwidth of 3000 gives 3000 / 4000 - 1 = -1; if execution continues past the assertion, the
  // field is sent as 0.
  KZPLAT_ASSERT(value >= 0 && value <= fieldMax);
  return static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(value, 0), fieldMax));
}

// Maps the peak gap to a number of copies: a gap of 3 asks for 2, and 7 or more asks for 4, the
// most that is requested.
uint8_t wantedForLoss(uint8_t maxLost) {
  if (maxLost == 0) return 0;
  if (maxLost <= 2) return 1;
  if (maxLost <= 4) return 2;
  if (maxLost <= 6) return 3;
  return 4;
}

}  // namespace

RedundantProcessor::RedundantProcessor(RedundantProcessorCallback* callback) : _callback(callback) {
  if (callback == nullptr) {
    KZPLAT::assertFailed(__FILE__, __LINE__);
    KZPLAT::log("ME", KZPLAT::kLogWarning, "callback != NULL");
  }
}

void RedundantProcessor::updateParam(uint32_t max, uint32_t rdtBw, uint32_t mainBw, uint32_t ptime) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: RedundantProcessor::updateParam max=%u, rdtBw=%u, mainBw=%u, ptime=%u", max,
              rdtBw, mainBw, ptime);
  _max.store(static_cast<int32_t>(std::min<uint32_t>(max, 4)));
  _rdtBw.store(static_cast<int32_t>(rdtBw == 0 ? 12000 : rdtBw));
  _mainBw.store(static_cast<int32_t>(mainBw == 0 ? 48000 : mainBw));
  _ptime.store(static_cast<int32_t>(ptime == 0 ? 20 : ptime));
  // Stored last, so a packet that sees the flag also sees the four values above.
  _paramUpdated.store(true);
}

void RedundantProcessor::handleSetRedundantMessagePacketsResponse(uint32_t ssrc, uint8_t num) {
  (void)ssrc;
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "Audio:: RedundantProcessor::handleSetRedundantMessagePacketsResponse requestedNumber %d, time %llu", num,
              static_cast<unsigned long long>(KZPLAT::currentTimeMs()));
  // The SSRC is ignored: one answer settles the outstanding request whichever stream it was made
  // for.
  _responseReceived.store(true);
  _responseNum.store(num);
}

// Clears only the decision state; trackers, loss window, history and repeat level stay. With both
// times at zero the next packet counts as overdue and skips the request spacing. A pending
// parameter flag is dropped, but the stored values still go into the next request.
void RedundantProcessor::reset() {
  _maxLost = 0;
  _responseNum.store(0);
  _lastDecisionTime = 0;
  _lastSentTime = 0;
  _lastAsked = 0;
  _responseReceived.store(true);
  _paramUpdated.store(false);
}

void RedundantProcessor::track(uint32_t ssrc, uint16_t seq, uint64_t now, int32_t& lost, int32_t& received) {
  lost = 0;
  received = 0;
  auto it = _trackers.find(ssrc);
  if (it == _trackers.end()) {
    // Room is made before the insertion, so the map does not grow past its bound. The log reads
    // the entry, so it has to come before the erase.
    if (_trackers.size() >= kMaxTrackers) {
      auto oldest = std::min_element(_trackers.begin(), _trackers.end(),
                                     [](const auto& a, const auto& b) { return a.second.time < b.second.time; });
      KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: RedundantProcessor drops the tracker of ssrc %u",
                  oldest->first);
      _trackers.erase(oldest);
    }
    // A first packet has no predecessor to compare with and counts neither as lost nor as
    // received.
    _trackers.emplace(ssrc, Tracker{seq, now});
    return;
  }
  Tracker& t = it->second;
  if (now - t.time > kTrackerSilenceMs) t.seq = static_cast<uint16_t>(seq - 1);
  // Plain difference of the two 16-bit values: a wrap ends the tracker below.
  const int32_t diff = static_cast<int32_t>(seq) - static_cast<int32_t>(t.seq);
  t = Tracker{seq, now};
  // A jump this large is taken as a new numbering, not as loss; the next packet of the SSRC starts
  // a fresh tracker.
  if (diff > 1000 || diff < -500) {
    _trackers.erase(it);
    return;
  }
  // After 100, packet 104 gives a difference of 4: three lost, one received. A late or duplicate
  // packet counts as neither.
  if (diff > 0) {
    lost = diff - 1;
    received = 1;
  }
}

// Starts from the last requested level and changes it only when a window closes, so between
// windows the level stays put unless the cap is lower.
uint16_t RedundantProcessor::updateRepeatLevel(int32_t lost, int32_t received) {
  uint16_t level = _repeat;
  _lostCount += static_cast<uint32_t>(lost);
  _recvCount += static_cast<uint32_t>(received);
  _windowCount = _lostCount + _recvCount;
  if (_windowCount > kLossWindowPackets) {
    _lossRatio = static_cast<float>(_lostCount) / static_cast<float>(_windowCount);
    _lostCount = 0;
    _recvCount = 0;
    _windowCount = 0;
    // Shifts the history by one, oldest first, and stores the newest window as a whole percentage:
    // 30 lost of 101 becomes 29.
    std::copy(_lossHistory + 1, _lossHistory + kHistorySize, _lossHistory);
    _lossHistory[kHistorySize - 1] = static_cast<uint16_t>(static_cast<int>(_lossRatio * 100));

    int c75 = 0, c55 = 0, cLow = 0;
    for (uint16_t v : _lossHistory) {
      if (v >= 75) ++c75;
      if (v >= 55) ++c55;
      if (v < 55) ++cLow;
    }
    const uint16_t* newest = _lossHistory + kHistorySize - 1;
    // A level is reached by five of the six windows or by the newest ones alone: 72 then 80
    // percent gives level 2 at once. Going back to 0 takes three low windows or five below 55, and
    // if no case matches the level is kept, which stops it from flapping.
    if (c75 >= 5 || (newest[0] >= 70 && newest[-1] >= 70)) {
      level = 2;
    } else if (c55 >= 5 || (newest[0] >= 50 && newest[-1] >= 50)) {
      level = 1;
    } else if (cLow >= 5 || (newest[0] <= 40 && newest[-1] <= 40 && newest[-2] <= 40)) {
      level = 0;
    }
  }
  return std::min<uint16_t>(level, _repeatCap.load());
}

RedundantProcessor::Request RedundantProcessor::makeRequest(uint8_t num, uint16_t repeat) {
  // With a repeat level the request is fixed, and both num and the configured parameters are
  // ignored.
  if (repeat > 0) return Request{2, 2, 4, 4, 0};
  Request r;
  // The fields hold steps minus one: 48000 becomes 11, 12000 becomes 2, and a packet time of 20
  // becomes 0.
  r.bw = fitField(int64_t(_mainBw.load()) / 4000 - 1, 15);
  r.rbw = fitField(int64_t(_rdtBw.load()) / 4000 - 1, 15);
  r.num = num;
  r.max = static_cast<uint8_t>(_max.load());
  r.ptime = fitField(int64_t(_ptime.load()) / 20 - 1, 3);
  return r;
}

void RedundantProcessor::onPacket(uint32_t ssrc, uint16_t seq) {
  if (ssrc == 0 || _callback == nullptr) return;
  const uint64_t now = KZPLAT::currentTimeMs();
  // Read before track() overwrites it; only the log below uses it.
  auto it = _trackers.find(ssrc);
  const uint16_t lastSeq = it != _trackers.end() ? it->second.seq : seq;
  int32_t lostNow = 0, received = 0;
  track(ssrc, seq, now, lostNow, received);
  // Runs ahead of both branches, so a packet that ends in an early return is still counted in the
  // window.
  const uint16_t r = updateRepeatLevel(lostNow, received);

  // New parameters go out without waiting for loss or spacing, and keep the acknowledged number,
  // cut to the new maximum.
  if (_paramUpdated.load()) {
    const uint8_t num = static_cast<uint8_t>(std::min<int32_t>(_responseNum.load(), _max.load()));
    const Request q = makeRequest(num, r);
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "Audio:: RedundantProcessor::requestRedundantMessagePackets as for param, adj bw %u, rbw %u, num %u, "
                "lastrepeatN %u, repeatN %u, ptime %d",
                q.bw, q.rbw, q.num, _repeat, r, q.ptime);
    _callback->onRequestRedundantMessagePackets(ssrc, q.bw, q.rbw, q.num, q.max, q.ptime, r);
    _responseReceived.store(false);
    _lastDecisionTime = _lastSentTime = now;
    _paramUpdated.store(false);
    _repeat = r;
    return;
  }

  _maxLost = static_cast<uint8_t>(std::min<int32_t>(std::max<int32_t>(_maxLost, lostNow), 255));
  const uint64_t dt = now - _lastDecisionTime;
  const uint64_t dtSent = now - _lastSentTime;
  uint8_t wanted = wantedForLoss(_maxLost);
  const uint8_t resp = _responseNum.load();
  if (wanted <= resp) {
    // Leaves the peak and the decision time untouched, so the peak keeps collecting and the
    // refresh time runs on from the last decision.
    if (r == _repeat && dt < kRefreshMs) return;
    // Redundancy is lowered one step per decision: with 4 acknowledged and no loss, 3 is asked for
    // first.
    if (wanted < resp) wanted = static_cast<uint8_t>(resp - 1);
  }
  wanted = static_cast<uint8_t>(std::min<int32_t>(wanted, _max.load()));

  bool send = false;
  if (wanted != resp && dt >= kMinStepMs) {
    send = true;
  } else if (r != _repeat || dtSent > kResendMs || (dt > kAckWaitMs && !_responseReceived.load())) {
    send = true;
  }
  // The sender answered the same number with less: it gives no more, and
  // asking again before the resend time only repeats its answer.
  const bool refused = _responseReceived.load() && wanted == _lastAsked && resp < wanted && dtSent <= kResendMs;
  // A rise above the last request goes at once (at most four in a row), a
  // repeat waits for the spacing and a lower number for a second: a burst
  // that decays packet by packet would otherwise ask down and up again.
  const bool raise = wanted > _lastAsked && wanted > resp;
  const uint64_t spacing = wanted < _lastAsked ? kLowerSpacingMs : kRequestSpacingMs;
  // After a request for 3, a wish for 1 waits a second, while 4 goes at once. A last sent time of
  // zero, as after reset(), lifts the spacing.
  if (send && !raise && (refused || (_lastSentTime != 0 && dtSent < spacing))) send = false;
  if (send) {
    const Request q = makeRequest(wanted, r);
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "Audio:: RedundantProcessor::requestRedundantMessagePackets as for lost, adj bw %u, rbw %u, num %u, "
                "timeDiff=%llu, lastNum=%d, this=%p, rsp=%d, now=%llu, seq=%u, last is=%u, lastrepeatN=%u, repeatN = "
                "%u,repeatDiff = %llu",
                q.bw, q.rbw, q.num, static_cast<unsigned long long>(dt), resp, static_cast<void*>(this),
                _responseReceived.load() ? 1 : 0, static_cast<unsigned long long>(now), seq, lastSeq, _repeat, r,
                static_cast<unsigned long long>(dtSent));
    _callback->onRequestRedundantMessagePackets(ssrc, q.bw, q.rbw, q.num, q.max, q.ptime, r);
    _responseReceived.store(false);
    _lastSentTime = now;
    _lastAsked = wanted;
    _repeat = r;
  }
  _lastDecisionTime = now;
  // The peak fades by half per decision, sent or not: 5, 2, 1, 0 asks for 3, 1, 1, 0.
  _maxLost = static_cast<uint8_t>(_maxLost / 2);
}

}  // namespace KZAF
