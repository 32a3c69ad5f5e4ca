/*
 * Takes in link bandwidth reports, statistics samples and layout wishes, and gives out video
 * bitrates, FEC numbers and expected bitrates through one callback. A link report is first offered
 * to the audio managers; what they leave becomes the channel's bitrate, which feed() hands to that
 * direction's calculator. The calculator's report comes back through onBwcStatistics, which paces
 * the video bitrate in applyVideoEffect and works out the expected bitrate again. The two
 * BwcChannel entries, 0 for the uplink and 1 for the downlink, carry the state between these
 * paths. No lock guards that state, so every call has to stay on the one queue.
 */
#include "service/src/capability/BandwidthManager.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char kBandwidthManagerLogTag[] = "KZSRV";

// Least time between two video bitrate changes told for one direction; applyVideoEffect puts an
// earlier one on a timer.
constexpr uint32_t kVideoChangeIntervalMs = 1000;

// Converts a non-negative double to uint64 without leaving its range.
uint64_t toUint64(double value) {
  // The negated test also catches NaN, which fails every comparison; casting NaN or a value of -1
  // or less to an unsigned type is undefined.
  if (!(value > 0)) return 0;
  // As a double this literal rounds to 2^64, the first value that does not fit, so whatever passes
  // the test can be cast.
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

// Truncates and saturates like toUint64, so an oversized rate becomes UINT32_MAX instead of
// wrapping to a small one.
uint32_t toUint32(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

// Gives 30 when the key is absent or reads exactly "1" or "true", and 0 for other text, "True"
// included. The constructor reads it once for both calculators, so a setting changed later does
// not reach a living manager.
int32_t maxFecNumber() {
  const SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  if (!settings.hasKey(SettingsKey::enableFEC)) return 30;
  const std::string value = settings.getString(SettingsKey::enableFEC);
  return (value == "1" || value == "true") ? 30 : 0;
}

}  // namespace

void BwcChannel::feed() {
  if (bitrate == 0 || !calculator) return;
  // Cleared only when a nonzero bitrate really goes to the calculator. A report of 0 leaves the
  // channel armed, and the next link bandwidth is still fed directly.
  armed = false;
  DBA::BwSample s;
  s.bitrate = static_cast<int32_t>(bitrate);
  s.rateValue = static_cast<int32_t>(rateValue ? rateValue : bitrate);
  s.loss = loss;
  s.e = e;
  s.rtt = rtt;
  s.time = KZPLAT::currentTimeMs();
  s.minBitrate = minBitrate;
  s.f1 = f1;
  s.f2 = f2;
  s.f3 = f3;
  calculator->update(s);
}

BandwidthManager::BandwidthManager(KZMessageProcessor* processor, IBandwidthManagerCallback* callback)
    : _processor(processor), _callback(callback) {
  KZPLAT_ASSERT(callback != NULL);
  _audioManagers[0] = std::make_unique<AudioBandwidthManager>(0, 0, processor, this);
  _audioManagers[1] = std::make_unique<AudioBandwidthManager>(1, 1, processor, this);
  // Only session 0 takes part in the split at first. Session 1 has a manager but gets no share
  // until setSessionFlag turns its flags on; addAudioSession returns early while that manager
  // exists.
  _sendFlags[0] = true;
  _recvFlags[0] = true;
  _sendFlags[1] = false;
  _recvFlags[1] = false;
  const int32_t maxFec = maxFecNumber();
  for (int i = 0; i < 2; ++i) {
    DBA::BwCalculatorConfig config;
    // Same numbering as _bwc: 0 is the uplink, 1 the downlink.
    config.streamIndex = i;
    config.window = 5;
    config.storedValue = 200;
    config.delayCap = 100;
    config.groupSize = 10;
    config.maxRepair = maxFec;
    config.callback = this;
    _bwc[i].calculator.reset(DBA::createBwCalculator(config));
  }
}

BandwidthManager::~BandwidthManager() {
  if (_processor) {
    _processor->unregisterHandlers(this);
    // The posted timers call methods on this object, so one that fired after destruction would run
    // on a dead manager.
    cancelTimer(&_uplinkTimer);
    cancelTimer(&_downlinkTimer);
    _processor->getWorkQueue()->removeTasksOf(this);
  }
}

// Takes the id's address so that it is zeroed together with the cancel; 0 means no timer is
// pending, and a repeated call then cancels nothing.
void BandwidthManager::cancelTimer(KZPLAT::WorkQueue::TimerId* id) {
  if (*id && _processor) _processor->getWorkQueue()->cancelTimer(*id);
  *id = 0;
}

// The pointer stays owned by the map: it is valid until removeAudioSession drops the session or
// the manager is destroyed.
AudioBandwidthManager* BandwidthManager::audioManager(int32_t session) const {
  const auto it = _audioManagers.find(session);
  return it == _audioManagers.end() ? nullptr : it->second.get();
}

void BandwidthManager::addAudioSession(const SessionMuteState& session) {
  // A session that already has a manager is left untouched, its mute flags included.
  if (_audioManagers.count(session.sid)) return;
  auto manager = std::make_unique<AudioBandwidthManager>(session.sid, session.sType, _processor, this);
  // Managers made after the owner chose the overhead take the same one.
  manager->setAudioMode(_audioMode);
  if (session.sType == 1) manager->setMaxAudioNum(1);
  _audioManagers[session.sid] = std::move(manager);
  // A muted direction is not counted. No split is run after the flags are set; the next
  // redistribution reads them.
  _sendFlags[session.sid] = !session.isAtxMute;
  _recvFlags[session.sid] = !session.isArxMute;
}

// Manager and flags go together, so no flag is left behind for the session. The freed share is
// handed out at the next redistribution.
void BandwidthManager::removeAudioSession(int32_t session) {
  _audioManagers.erase(session);
  _sendFlags.erase(session);
  _recvFlags.erase(session);
}

// The subscript creates a missing entry, so a flag can exist for a session without a manager. That
// is why the split counts a flag only when a manager is found too.
void BandwidthManager::setSessionFlag(int32_t session, bool send, bool counted) {
  (send ? _sendFlags : _recvFlags)[session] = counted;
}

void BandwidthManager::setAudioMode(bool on) {
  _audioMode = on;
  for (auto& entry : _audioManagers) entry.second->setAudioMode(on);
}

void BandwidthManager::onUplinkBandwidthChanged(uint32_t bitrate) {
  KZPLAT::log(kBandwidthManagerLogTag, KZPLAT::kLogInfo, "BWM: up link bw %d", static_cast<int>(bitrate));
  // The stored bandwidth starts at 0, so a first report of 0 also ends here.
  if (bitrate == _uplinkBandwidth) return;
  BwcChannel& channel = _bwc[0];
  // Kept in a local because feed() clears armed, and the end of the method must still know whether
  // this report was already fed.
  const bool wasArmed = channel.armed;
  if (wasArmed) {
    // The first report goes in whole, before audio is taken off. The shift turns bit/s into units
    // of 1024 bit/s: 2000000 becomes 1953, and less than 1024 becomes 0, which feed() ignores.
    channel.bitrate = bitrate >> 10;
    channel.feed();
  }
  // The comparison needs the old value, so it comes before the assignment. The redistribution in
  // turn must precede the feed below, because it writes the channel bitrate that feed() sends.
  const bool fell = bitrate < _uplinkBandwidth;
  _uplinkBandwidth = bitrate;
  redistributeUplink(bitrate);
  // A fall (a server's rate limit, the peer's report of a narrowed link)
  // goes to the calculator now, not at the next statistics step: waiting
  // for it, a sender whose link had narrowed to a sixth kept its old rate
  // for another 0.15-0.4 s while the link's queue grew toward overflowing.
  // Rises keep the step's pace.
  if (fell && !wasArmed) channel.feed();
}

// The first report is fed at once as on the uplink, but a later change, a fall included, only
// updates the channel bitrate and waits for onStatistics to feed it.
void BandwidthManager::onDownlinkBandwidthChanged(uint32_t bitrate) {
  KZPLAT::log(kBandwidthManagerLogTag, KZPLAT::kLogInfo, "BWM: down link bw %d", static_cast<int>(bitrate));
  BwcChannel& channel = _bwc[1];
  const bool wasArmed = channel.armed;
  if (wasArmed) {
    channel.bitrate = bitrate >> 10;
    channel.feed();
  }
  // An armed channel goes on even when the value is unchanged, so a first report of 0 is still
  // redistributed here.
  if (bitrate == _downlinkBandwidth && !wasArmed) return;
  _downlinkBandwidth = bitrate;
  redistributeDownlink(bitrate);
}

// Offers each counted session an equal share, then charges the video with what the audio managers
// say they use, not with the shares. With 1000000 bit/s and two sessions each is offered 500000;
// if they report 40000 and 60000, video gets 900000 and the channel 878.
void BandwidthManager::redistributeUplink(uint32_t bandwidth) {
  uint32_t flagged = 0;
  for (const auto& flag : _sendFlags) flagged += flag.second && _audioManagers.count(flag.first) ? 1 : 0;
  uint32_t audio = 0;
  for (const auto& flag : _sendFlags) {
    AudioBandwidthManager* m = flag.second ? audioManager(flag.first) : nullptr;
    if (!m) continue;
    // flagged cannot be 0 here: a session that gets this far has both a set flag and a manager,
    // and was counted above.
    m->updateUplinkeBandwidthFromDBA(bandwidth / flagged);
    audio += m->getSendAudioBandwidth();
  }
  // Audio comes first. If it needs the whole link, video gets 0 instead of an unsigned wrap, and
  // feed() then sends nothing.
  const uint32_t video = audio < bandwidth ? bandwidth - audio : 0;
  _bwc[0].bitrate = video / 1024;
  _callback->onVideoBandwidthChanged(0, video);
}

void BandwidthManager::redistributeDownlink(uint32_t bandwidth) {
  uint32_t flagged = 0;
  for (const auto& flag : _recvFlags) flagged += flag.second && _audioManagers.count(flag.first) ? 1 : 0;
  for (const auto& flag : _recvFlags) {
    AudioBandwidthManager* m = flag.second ? audioManager(flag.first) : nullptr;
    if (m) m->updateDownlinkBandwidthFromDBA(bandwidth / flagged);
  }
  // Read after the loop, so that the managers already know their new shares when their figures are
  // summed.
  const uint32_t audio = grantedRecvAudio();
  const uint32_t video = audio < bandwidth ? bandwidth - audio : 0;
  _bwc[1].bitrate = video / 1024;
  _callback->onVideoBandwidthChanged(1, video);
  // The least the downlink must carry is the layout's least video with the
  // audio as it is now: kept with the audio of the moment the layout last
  // changed (redundancy the narrowed link no longer grants), the floor the
  // estimate is held at stayed 499 kbit/s for a whole spell under a 500
  // kbit/s cap while the audio needed 139 of the 211 kbit/s it counted.
  if (_bwc[1].wanted && audio != _bwc[1].wantedAudio) applyDownlinkExpectation(audio);
}

// A smoothed rate of 0 means nothing has been measured, and the managers' sum stands. Otherwise
// the smaller figure counts: a sum of 120000 with 80000 measured gives 80000 and leaves the video
// 40000 more.
uint32_t BandwidthManager::grantedRecvAudio() const {
  uint32_t audio = flaggedAudioSum(false);
  // What really arrives bounds what the receive audio is granted.
  if (_smoothedRate != 0 && _smoothedRate < (uint64_t{1} << 32) && _smoothedRate < audio) {
    audio = static_cast<uint32_t>(_smoothedRate);
  }
  return audio;
}

uint32_t BandwidthManager::flaggedAudioSum(bool send) const {
  uint32_t sum = 0;
  for (const auto& flag : send ? _sendFlags : _recvFlags) {
    AudioBandwidthManager* m = flag.second ? audioManager(flag.first) : nullptr;
    if (m) sum += send ? m->getSendAudioBandwidth() : m->getRecvAudioBandwidth();
  }
  return sum;
}

// Adds 10 percent to the video wish, then the send audio of this moment: 1000000 with 60000 of
// audio gives an expected 1160000 and a minimum of 150112. Later audio changes enter these two
// figures only with the next call.
void BandwidthManager::setUplinkExpectedBitrate(uint32_t bitrate) {
  const uint32_t audio = flaggedAudioSum(true);
  _bwc[0].expectedRate = toUint32(bitrate * 1.1 + audio);
  _bwc[0].minBitrate = audio + 90112;
  updateExpectedBitrate(0);
}

// Keeps the wish without audio, so that redistributeDownlink can apply it again when the granted
// audio has changed.
void BandwidthManager::setDownlinkExpectedBitrate(uint32_t maximum, uint32_t minimum) {
  BwcChannel& c = _bwc[1];
  c.wanted = true;
  c.wantedMax = maximum;
  c.wantedMin = minimum;
  applyDownlinkExpectation(grantedRecvAudio());
}

// Both ends get 10 percent plus the audio: a wish of 2000000 and 200000 with 50000 of audio
// becomes 2250000 and 270000. The audio used is remembered for redistributeDownlink to compare
// with.
void BandwidthManager::applyDownlinkExpectation(uint32_t audio) {
  BwcChannel& c = _bwc[1];
  c.wantedAudio = audio;
  c.expectedRate = toUint32(c.wantedMax * 1.1 + audio);
  c.minBitrate = toUint32(c.wantedMin * 1.1 + audio);
  updateExpectedBitrate(1);
}

// Scales the expected rate by how much more the channel carries than the calculator calls
// effective. With 1000 against 800 kbit/s the ratio is 1.25, so 1000000 becomes 1312500 with the 5
// percent margin; a ceiling of 1200000 then holds it at 1200000.
void BandwidthManager::updateExpectedBitrate(int index) {
  BwcChannel& c = _bwc[index];
  // Until the calculator has reported an effective bitrate the ratio is 1, which also avoids
  // dividing by zero.
  const double ratio =
      c.effectiveBitrate != 0 ? static_cast<double>(c.bitrate) / static_cast<double>(c.effectiveBitrate) : 1.0;
  double factor = ratio * 1.05;
  uint32_t d = toUint32(c.expectedRate * factor);
  // The test looks at the value with its margin. At ratio 1, 990000 gives 1039500 and falls back
  // to 990000, while 1000000 gives 1050000 and keeps the margin up to the bound.
  if (d < 1048576) {
    factor = ratio;
    d = toUint32(c.expectedRate * ratio);
  }
  // Taking the larger of the two keeps a ceiling that is unset or low from cutting below the
  // expected rate itself.
  const uint32_t bound = std::max(c.ceilingRate, c.expectedRate);
  if (d > bound) {
    d = bound;
    factor = c.expectedRate ? static_cast<double>(bound) / c.expectedRate : 0;
  }
  const uint32_t m = toUint32(c.minBitrate * 1.05);
  const auto close = [](uint32_t value, uint32_t last) {
    return last != 0 && std::fabs(static_cast<double>(value) - last) <= 0.05 * last;
  };
  // Both values are compared with what was last told, not last computed, so a slow drift adds up
  // until it passes 5 percent and is told. A last value of 0 never counts as close.
  if (close(d, c.notifiedExpected) && close(m, c.notifiedMin)) return;
  c.notifiedExpected = d;
  c.notifiedMin = m;
  _callback->onExpectedBitrateChanged(index, d, m);
  KZPLAT::log(kBandwidthManagerLogTag, KZPLAT::kLogInfo, "BWC expChange to %d for idx %d, ori is %d, pct=%.4f",
              static_cast<int>(d), index, static_cast<int>(c.expectedRate), factor);
}

void BandwidthManager::onStatistics(const BandwidthStatistics& s) {
  const BandwidthStatistics& p = _lastSample;
  // Counters that ran backwards would wrap in the subtractions below. Such a sample feeds nothing
  // and only becomes the base for the next one.
  if (s.videoRxPackets >= p.videoRxPackets && s.videoRxLost >= p.videoRxLost) {
    const uint64_t lost = s.videoRxLost - p.videoRxLost;
    const uint64_t received = s.videoRxPackets - p.videoRxPackets;
    const double total = static_cast<double>(lost) + static_cast<double>(received);
    const double r = total == 0 ? 0 : static_cast<double>(lost) / total;
    // Comes before the feeds, because a jump in the receive rate redistributes the downlink and so
    // sets the bitrate that down.feed() sends.
    updateAudioRecvRate(s.audioRxBytes, r);
    updateAudioRepeats(_uplinkBandwidth, static_cast<uint16_t>(s.audioTxLoss));

    // The long-run round-trip level learns only in calm spells, so it reads
    // 0 for the first 10-15 s of a call (longer while the rate still
    // moves), and the repair ceiling opens only on a level above 50 ms: a
    // sender on a long road sent no FEC through the losses of its first
    // seconds. Until the level is learned, the round trip the latest
    // receiver reports measured stands in for it.
    const uint32_t rttLevel = s.crtt != 0 ? s.crtt : s.rtt;
    BwcChannel& up = _bwc[0];
    up.e = rttLevel;
    up.loss = s.videoTxLoss / 100.0;
    // The rtt field carries the jitter figure here and the qt delay figure on the downlink; the
    // round trip itself travels in e.
    up.rtt = s.txJitter;
    // Not part of the calculator's sample; updateExpectedBitrate reads it as its bound.
    up.ceilingRate = s.upLinkProtectCeilingRate;
    up.feed();

    BwcChannel& down = _bwc[1];
    down.e = rttLevel;
    down.loss = r;
    down.rtt = static_cast<uint32_t>(s.qt);
    down.ceilingRate = s.downLinkProtectCeilingRate;
    down.f1 = s.videoRxFigure1;
    down.f2 = s.videoRxFigure2;
    down.f3 = s.videoRxFigure3;
    down.feed();
  }
  _lastSample = s;
}

// Turns the growth of the byte counter into bit/s, scales it up by the video loss and smooths it.
// 10000 bytes in 1000 ms are 80000 bit/s, and a loss of 0.2 raises that to about 100000.
void BandwidthManager::updateAudioRecvRate(uint64_t bytes, double lossRatio) {
  const uint64_t now = KZPLAT::currentTimeMs();
  // Without new bytes, or on the first call, the smoothed rate stays as it is, so silence does not
  // pull it towards 0. The bases are still renewed at the end.
  if (bytes > _lastRxBytes && _lastRxTime != 0 && now > _lastRxTime) {
    uint64_t rate = (bytes - _lastRxBytes) * 8 * 1000 / (now - _lastRxTime);
    if (lossRatio > 0) {
      // An interval that lost every video packet would divide by zero: hold
      // the ratio to the ceiling the ordinary loss estimate keeps.
      rate = toUint64(static_cast<double>(rate) / (1 - std::min(lossRatio, 0.9)));
    }
    // The first measurement is taken whole, instead of climbing from 0 in steps of 5 percent.
    if (_smoothedRate == 0) {
      _smoothedRate = rate;
    } else {
      const uint64_t next = toUint64(static_cast<double>(_smoothedRate) * 0.95 + static_cast<double>(rate) * 0.05);
      const double change =
          (static_cast<double>(next) - static_cast<double>(_smoothedRate)) / static_cast<double>(_smoothedRate);
      // A rise passes this limit when the new rate is more than six times the smoothed one: 100000
      // and 700000 give 130000, a change of 0.3.
      if (change < -0.25 || change > 0.25) redistributeDownlink(_downlinkBandwidth);
      _smoothedRate = next;
    }
  }
  _lastRxTime = now;
  _lastRxBytes = bytes;
}

// Judges the last six loss percentages. The window 50, 50, 50, 48, 46, 10 has five values of at
// least 45 and gives level 1.
uint16_t BandwidthManager::decideAudioRepeats(uint16_t v) {
  std::copy(_lossWindow + 1, _lossWindow + 6, _lossWindow);
  _lossWindow[5] = v;
  const auto atLeast = [this](uint16_t level) {
    return std::count_if(_lossWindow, _lossWindow + 6, [level](uint16_t x) { return x >= level; });
  };
  const auto lastTwo = [this](uint16_t level) { return _lossWindow[4] >= level && _lossWindow[5] >= level; };
  // Each level is reached in two ways: five of six samples at the lower threshold, or just the
  // last two at the higher one, which answers a sudden loss sooner.
  if (atLeast(65) >= 5 || lastTwo(70)) return 2;
  if (atLeast(45) >= 5 || lastTwo(50)) return 1;
  // Going back to 0 takes five of six samples below 45. A mixed window, such as three on each
  // side, keeps the present level and prevents flipping.
  if (6 - atLeast(45) >= 5) return 0;
  return _repeatLevel;
}

void BandwidthManager::updateAudioRepeats(uint32_t bandwidth, uint16_t lossPercent) {
  const uint16_t n = decideAudioRepeats(lossPercent);
  if (n == _repeatLevel) return;
  _repeatLevel = n;
  for (const auto& flag : _sendFlags) {
    AudioBandwidthManager* m = flag.second ? audioManager(flag.first) : nullptr;
    if (m) m->updateUplinkeRepeats(bandwidth, n);
  }
}

// The factor climbs from 0.9 at 80000 to 0.95 at 1048576; 968576 is the distance between them, so
// the pieces meet without a jump. Halfway, 564288 is multiplied by 0.925 and gives 521966.
uint32_t BandwidthManager::videoBitrateOfEffect(uint32_t v) {
  if (v > 1048576) return static_cast<uint32_t>(v * 0.95);
  if (v < 80000) return static_cast<uint32_t>(v * 0.9);
  return static_cast<uint32_t>(v * (0.9 + 0.05 * (v - 80000) / 968576));
}

// Repeats stop here, before applyVideoEffect would cancel and restart the timer that may already
// be waiting with the same value.
void BandwidthManager::setVideoEffect(int direction, uint32_t effect) {
  uint32_t& stored = direction == 0 ? _uplinkVideoEffect : _downlinkVideoEffect;
  if (effect == stored) return;
  stored = effect;
  applyVideoEffect(direction, effect);
}

// Applies a change at once if the last one is at least 1000 ms old, and otherwise posts it for the
// rest of the interval: a change at 5000 ms followed by one at 5300 ms waits 700 ms.
void BandwidthManager::applyVideoEffect(int direction, uint32_t effect) {
  const bool up = direction == 0;
  KZPLAT::WorkQueue::TimerId& timer = up ? _uplinkTimer : _downlinkTimer;
  uint64_t& last = up ? _lastUplinkChange : _lastDownlinkChange;
  // The newest effect replaces one still waiting, so an older value cannot be applied after it.
  cancelTimer(&timer);
  const uint64_t now = KZPLAT::currentTimeMs();
  // A clock that stepped back counts as no time elapsed and leads to a full wait, not to a wrapped
  // difference.
  const uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed >= kVideoChangeIntervalMs) {
    const uint32_t bitrate = videoBitrateOfEffect(effect);
    last = now;
    if (up) {
      _callback->onSendBandwidthChanged(bitrate);
      KZPLAT::log(kBandwidthManagerLogTag, KZPLAT::kLogInfo, "======> Tx all=%u videoEffect=%u videoEnc=%u",
                  _uplinkBandwidth, effect, bitrate);
    } else {
      _callback->onRecvBandwidthChanged(bitrate);
      KZPLAT::log(kBandwidthManagerLogTag, KZPLAT::kLogInfo, "<====== Rx: all=%u videoEffect=%u videoDec=%u",
                  _downlinkBandwidth, effect, bitrate);
    }
    return;
  }
  // At least 10 ms: after 995 ms the remaining 5 are raised to 10.
  const uint32_t delay = static_cast<uint32_t>(std::max<uint64_t>(kVideoChangeIntervalMs - elapsed, 10));
  KZPLAT::WorkQueue& queue = *_processor->getWorkQueue();
  if (up) {
    timer = KZPLAT_POST_TIMER(queue, delay, false, this, &BandwidthManager::changeVideoUplinkBitrate, effect);
    KZPLAT::log(kBandwidthManagerLogTag, KZPLAT::kLogInfo, "AVSession delay change up bw %dms", static_cast<int>(delay));
  } else {
    timer = KZPLAT_POST_TIMER(queue, delay, false, this, &BandwidthManager::changeVideoDownlinkBitrate, effect);
    KZPLAT::log(kBandwidthManagerLogTag, KZPLAT::kLogInfo, "AVSession delay change down bw %dms",
                static_cast<int>(delay));
  }
}

// The id must be cleared first, or applyVideoEffect would cancel a timer that is already gone. The
// interval is checked again there, so a timer that fires early just waits once more.
void BandwidthManager::changeVideoUplinkBitrate(uint32_t effect) {
  _uplinkTimer = 0;  // this one-shot timer has fired
  applyVideoEffect(0, effect);
}

void BandwidthManager::changeVideoDownlinkBitrate(uint32_t effect) {
  _downlinkTimer = 0;
  applyVideoEffect(1, effect);
}

void BandwidthManager::onBwcStatistics(int32_t index, int32_t fecNum, int32_t bitrate) {
  if (index != 0 && index != 1) return;
  BwcChannel& c = _bwc[index];
  DBA::BwcStatistics stats;
  c.calculator->getBandwidth(&stats);
  KZPLAT::log(kBandwidthManagerLogTag, KZPLAT::kLogInfo,
              "BWC stat idx=%d,bw=%d,l=%.3f,cl=%.2f,al=%.3f,rtt=%d,crtt=%d,fecNum=%d,eBw=%dk,pct=%d,expMin=%d,"
              "maxFec=%d,stdDelay=%d",
              index, static_cast<int>(c.bitrate), c.loss, stats.zero2, stats.lossAvg, static_cast<int>(c.rtt),
              static_cast<int>(c.e), fecNum, bitrate, stats.pct, static_cast<int>(c.minBitrate), stats.maxRepair,
              static_cast<int>(c.f3));
  // Both changes are worked out before the fields are overwritten, and the fields are stored
  // before updateExpectedBitrate reads the effective bitrate.
  const bool fecChanged = fecNum != c.fecNum;
  const bool bitrateChanged = bitrate != c.effectiveBitrate;
  c.fecNum = fecNum;
  c.effectiveBitrate = bitrate;
  if (fecChanged) _callback->onFecSendParam(index, static_cast<uint16_t>(fecNum), 0);
  // The channel index doubles as the direction. A negative report counts as 0, and 800 kbit/s
  // becomes 819200 bit/s.
  if (bitrateChanged) setVideoEffect(index, static_cast<uint32_t>(std::max(bitrate, 0)) * 1024u);
  // Runs even for an unchanged report, because the channel's own bitrate, the other half of the
  // ratio, may have moved since.
  updateExpectedBitrate(index);
}

// The session does not matter: one session's new need changes what is left for video, so the whole
// split runs again on the last link bandwidth.
void BandwidthManager::onAudioSendBandwidthChanged(int32_t) {
  KZPLAT::log(kBandwidthManagerLogTag, KZPLAT::kLogInfo, "BandwidthManager::onAudioSendBandwidthChanged");
  redistributeUplink(_uplinkBandwidth);
}

void BandwidthManager::onAudioRecvBandwidthChanged(int32_t) {
  KZPLAT::log(kBandwidthManagerLogTag, KZPLAT::kLogInfo, "BandwidthManager::onAudioRecvBandwidthChanged");
  redistributeDownlink(_downlinkBandwidth);
}

void BandwidthManager::onAudioSendParamChanged(int32_t session, const AudioSendParamEx* param) {
  if (param) _callback->onAudioSendFiguresChanged(session, param);
}

void BandwidthManager::onAudioRecvParamChanged(int32_t session, const AudioRecvParamEx* param) {
  if (param) _callback->onAudioRecvFiguresChanged(session, param);
}

namespace {
// The callers only name sessions that have an audio manager; one that does
// not is logged and ignored, never created.
AudioBandwidthManager* forwardTarget(const BandwidthManager& bwm, int32_t session, const char* operation) {
  AudioBandwidthManager* m = bwm.audioManager(session);
  if (!m) {
    KZPLAT::log(kBandwidthManagerLogTag, KZPLAT::kLogWarning, "BandwidthManager::%s no audio manager for session %d",
                operation, session);
  }
  return m;
}
}  // namespace

void BandwidthManager::updateAudioSendParam(int32_t session, AudioSendParamEx& param) {
  if (AudioBandwidthManager* m = forwardTarget(*this, session, "updateAudioSendParam")) m->mergeSendParam(param);
}

void BandwidthManager::updateAudioRecvParam(int32_t session, AudioRecvParamEx& param) {
  if (AudioBandwidthManager* m = forwardTarget(*this, session, "updateAudioRecvParam")) m->mergeRecvParam(param);
}

void BandwidthManager::updateAudioEPMap(int32_t session, const ParticipantMap& map) {
  if (AudioBandwidthManager* m = forwardTarget(*this, session, "updateAudioEPMap")) m->setEPMap(map);
}

uint32_t BandwidthManager::getAudioSendCodecBitrate(int32_t session) const {
  const AudioBandwidthManager* m = audioManager(session);
  return m ? m->getSendEncBitrate() : 0;
}

uint32_t BandwidthManager::getAudioSendPayloadBitrate(int32_t session) const {
  const AudioBandwidthManager* m = audioManager(session);
  return m ? m->getSendRedundantPayload() : 0;
}

// Agrees with what the uplink split charges for the session: 0 when it is not counted. The codec
// and payload getters above answer whatever the flag says.
uint32_t BandwidthManager::getAudioSendBandwidth(int32_t session) const {
  const AudioBandwidthManager* m = audioManager(session);
  const auto flag = _sendFlags.find(session);
  return m && flag != _sendFlags.end() && flag->second ? m->getSendAudioBandwidth() : 0;
}

uint32_t BandwidthManager::getAudioRecvCodecBitrate(int32_t session) const {
  const AudioBandwidthManager* m = audioManager(session);
  return m ? m->getRecvEncBitrate() : 0;
}

uint32_t BandwidthManager::getAudioRecvPayloadBitrate(int32_t session) const {
  const AudioBandwidthManager* m = audioManager(session);
  return m ? m->getRecvRedundantPayload() : 0;
}

// The manager's own figure, without the bound that grantedRecvAudio sets on the sum from the
// measured rate.
uint32_t BandwidthManager::getAudioRecvBandwidth(int32_t session) const {
  const AudioBandwidthManager* m = audioManager(session);
  const auto flag = _recvFlags.find(session);
  return m && flag != _recvFlags.end() && flag->second ? m->getRecvAudioBandwidth() : 0;
}

}  // namespace KZSERVICE
