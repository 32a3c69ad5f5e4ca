/*
 * Grades the connection from 1 to 4 and tells a listener when the grade changes. The network mode,
 * read once from the settings, picks one of two sources: in mode 0 the setters store bandwidths
 * and regrade through computeLevel(), in any other mode updateNetworkStatistics() grades jitter
 * and packet loss. Both paths end in reportLevel(), which holds the last level. A one-shot timer
 * ends an opening phase during which bandwidth grading looks at the down link alone.
 */
#include "service/src/statistics/NetworkIndicator.h"

#include <algorithm>

#include "kzplat/src/Log.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

constexpr const char* networkIndicatorLogTag = "KZSRV";
constexpr uint32_t networkIndicatorFirstPeriodMs = 30000;
constexpr uint32_t networkIndicatorBestLevel = 4;
// What each further participant adds to the expected audio down-link.
constexpr uint32_t networkIndicatorAudioPerParticipant = 34400;
// Below this the expected video bandwidth is no basis for a ratio.
constexpr uint32_t networkIndicatorMinVideoExpected = 10;

// actual / expected in quarters, plus one, at most 4: below a quarter 1,
// below a half 2, below three quarters 3, from three quarters on 4. Wide
// arithmetic, so a very large actual figure cannot wrap into a low grade.
uint32_t bandwidthGrade(uint32_t actual, uint32_t expected) {
  // The expected figure must not be zero. For 300 of 500 the quarters are 1200 / 500 = 2, so the
  // grade is 3; 375 of 500 reaches 4, and anything above stays there.
  const uint64_t ratio = static_cast<uint64_t>(actual) * 4 / expected + 1;
  return static_cast<uint32_t>(std::min<uint64_t>(ratio, networkIndicatorBestLevel));
}

// The limits belong to the worse grade: 49 gives 4, 50 gives 3 and 150 gives 1.
int32_t jitterGrade(uint64_t jitter) {
  if (jitter < 50) return 4;
  if (jitter < 100) return 3;
  if (jitter < 150) return 2;
  return 1;
}

// Here too a limit falls to the worse grade: 5 percent gives 3 and 25 gives 1.
int32_t lossGrade(uint64_t percent) {
  if (percent < 5) return 4;
  if (percent < 15) return 3;
  if (percent < 25) return 2;
  return 1;
}

}  // namespace

// The timer is posted only if there is a message processor, and its task holds a raw pointer to
// this object, which is why the id is kept for the destructor.
NetworkIndicator::NetworkIndicator(KZMessageProcessor* msgProcessor, IKZServiceListener* listener)
    : _msgProcessor(msgProcessor), _listener(listener) {
  if (_msgProcessor) {
    _timerId = _msgProcessor->getWorkQueue()->postTimer("&NetworkIndicator::meeting30sCheck",
                                                        networkIndicatorFirstPeriodMs, false, this,
                                                        &NetworkIndicator::meeting30sCheck);
  }
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  // Without the key the mode keeps its initial value. A true setting selects grading by jitter and
  // loss, a false one grading by bandwidth.
  if (settings.hasKey(SettingsKey::enableNetIndictorMode)) {
    _networkMode = settings.get<bool>(SettingsKey::enableNetIndictorMode) ? 1 : 0;
  }
  KZPLAT::log(networkIndicatorLogTag, KZPLAT::kLogInfo, "NetworkIndicator _networkMode =%d", _networkMode);
}

// The timer's task points at this object: it goes before anything else.
NetworkIndicator::~NetworkIndicator() {
  if (_timerId && _msgProcessor) _msgProcessor->getWorkQueue()->cancelTimer(_timerId);
  _timerId = {};
}

// Does not regrade by itself: the level found in the opening phase stands until the next setter
// calls computeLevel().
void NetworkIndicator::meeting30sCheck() {
  // A one-shot timer: nothing is left to cancel.
  _timerId = {};
  _first30s = false;
}

// Mode 1 is graded on audio alone once the opening phase is over; other modes weigh video as well.
void NetworkIndicator::setCallMode(int32_t mode) {
  KZPLAT::log(networkIndicatorLogTag, KZPLAT::kLogInfo, "network indicator callMode: %d", mode);
  _callMode = mode;
  computeLevel();
}

// Like the other bandwidth setters, this one regrades at once, so the listener may be called
// before it returns. When several inputs change together, the levels in between mix new and old
// values.
void NetworkIndicator::setAudioActualUpLinkBw(uint32_t bw) {
  _audioActualUpLinkBw = bw;
  computeLevel();
}

void NetworkIndicator::setAudioActualDownLinkBw(uint32_t bw) {
  _audioActualDownLinkBw = bw;
  computeLevel();
}

void NetworkIndicator::setVideoActualUpLinkBw(uint32_t bw) {
  _videoActualUpLinkBw = bw;
  computeLevel();
}

void NetworkIndicator::setVideoActualDownLinkBw(uint32_t bw) {
  _videoActualDownLinkBw = bw;
  computeLevel();
}

void NetworkIndicator::setVideoExpectedUpLinkBw(uint32_t bw) {
  _videoExpectedUpLinkBw = bw;
  computeLevel();
}

void NetworkIndicator::setVideoExpectedDownLinkBw(uint32_t bw) {
  _videoExpectedDownLinkBw = bw;
  computeLevel();
}

// Only the value 1 counts as on hold; any other value leaves the normal grading in force.
void NetworkIndicator::setOnholdModel(uint8_t onhold) {
  _onholdmodel = onhold;
  computeLevel();
}

// Unlike the other setters this does not regrade; the new count takes effect with the next
// computeLevel().
void NetworkIndicator::setParticipants(uint32_t count) { _participants = count; }

// Grows with the participant count but stops at three: one adds nothing to the base, two add
// 34400, and three or more add 68800.
uint32_t NetworkIndicator::audioExpectedDownLinkBw() const {
  if (_participants <= 1) return _audioExpectedDownLinkBase;
  if (_participants == 2) return _audioExpectedDownLinkBase + networkIndicatorAudioPerParticipant;
  return _audioExpectedDownLinkBase + 2 * networkIndicatorAudioPerParticipant;
}

// The expected audio down-link is computed here rather than stored, so the text shows the figure
// the current participant count gives.
std::string NetworkIndicator::dump() const {
  const std::pair<const char*, uint32_t> lines[] = {
      {"\tparticipants: ", _participants},
      {"\taudioActualUpLinkBw: ", _audioActualUpLinkBw},
      {"\taudioActualDownLinkBw: ", _audioActualDownLinkBw},
      {"\taudioExpectedUpLinkBw: ", _audioExpectedUpLinkBw},
      {"\taudioExpectedDownLinkBw: ", audioExpectedDownLinkBw()},
      {"\tvideoActualUpLinkBw: ", _videoActualUpLinkBw},
      {"\tvideoActualDownLinkBw: ", _videoActualDownLinkBw},
      {"\tvideoExpectedUpLinkBw: ", _videoExpectedUpLinkBw},
      {"\tvideoExpectedDownLinkBw: ", _videoExpectedDownLinkBw},
      {"\tonholdmodel: ", _onholdmodel},
  };
  std::string text;
  for (const auto& line : lines) {
    text += line.first;
    text += std::to_string(line.second);
    text += "\n";
  }
  return text;
}

// Starts from the last jitter and loss figures, which arrive together, and lays the separately set
// values over them. The caller gets its own copy, which later updates do not change.
NetworkIndicator::Inputs NetworkIndicator::inputs() const {
  Inputs view = _lastStatistics;
  view.callMode = _callMode;
  view.otherParticipants = _participants;
  view.onHold = _onholdmodel == 1;
  view.audioRecvTotal = _audioActualDownLinkBw;
  view.audioSendTotal = _audioActualUpLinkBw;
  view.recvBandwidth = _videoActualDownLinkBw;
  view.sendBandwidth = _videoActualUpLinkBw;
  view.expectedRecvBandwidth = _videoExpectedDownLinkBw;
  view.expectedSendBandwidth = _videoExpectedUpLinkBw;
  return view;
}

// Turns the stored bandwidths into one level. The order of the cases matters: on hold overrides
// the opening phase, which overrides the call mode.
void NetworkIndicator::computeLevel() {
  if (_networkMode != 0) {
    KZPLAT::log(networkIndicatorLogTag, KZPLAT::kLogInfo, "networkMode : (%d), return.", _networkMode);
    return;
  }
  const uint32_t audioDownExpected = audioExpectedDownLinkBw();
  const uint32_t audioUp = bandwidthGrade(_audioActualUpLinkBw, _audioExpectedUpLinkBw);
  const uint32_t audioDown = bandwidthGrade(_audioActualDownLinkBw, audioDownExpected);
  // With hardly any video expected, a ratio would say nothing about the link, so the audio grade
  // takes its place. The test also keeps a zero from becoming the divisor.
  const uint32_t down = _videoExpectedDownLinkBw >= networkIndicatorMinVideoExpected
                            ? bandwidthGrade(_videoActualDownLinkBw, _videoExpectedDownLinkBw)
                            : audioDown;
  uint32_t level = networkIndicatorBestLevel;
  if (_onholdmodel == 1) {
    level = networkIndicatorBestLevel;
  } else if (_first30s) {
    // The bandwidth estimates are still ramping up: only the down link counts.
    level = down;
  } else if (_callMode == 1) {
    level = std::min(audioUp, audioDown);
  } else {
    const uint32_t up = _videoExpectedUpLinkBw >= networkIndicatorMinVideoExpected
                            ? bandwidthGrade(_videoActualUpLinkBw, _videoExpectedUpLinkBw)
                            : audioUp;
    // The weaker direction decides: up 3 and down 2 give level 2.
    level = std::min(up, down);
  }
  KZPLAT::log(networkIndicatorLogTag, KZPLAT::kLogInfo, "network indicator : %s", dump().c_str());
  reportLevel(static_cast<int32_t>(level));
}

// Filters out repeats, so the listener hears only of changes; the result says whether there was
// one. The level is stored before the listener is called, so a nested report of the same level
// ends at the first test.
bool NetworkIndicator::reportLevel(int32_t level) {
  if (level == _level) return false;
  _level = level;
  KZPLAT::log(networkIndicatorLogTag, KZPLAT::kLogInfo, "network indicator level: %d", level);
  // A call can run without a registered listener; the level is kept anyway.
  if (_listener) _listener->onNetworkIndicatorLevel(static_cast<uint32_t>(level));
  return true;
}

// The packet counts are running totals and are compared with the last call, whereas txLost is
// taken as a percentage as it stands. The figures are stored before the mode is tested, so
// inputs() shows them in either mode.
void NetworkIndicator::updateNetworkStatistics(uint32_t rxJitter, uint32_t txJitter, uint32_t txLost,
                                               uint64_t lostPackets, uint64_t recvPackets) {
  _lastStatistics.rxJitter = rxJitter;
  _lastStatistics.txJitter = txJitter;
  _lastStatistics.txLost = txLost;
  _lastStatistics.lostPackets = lostPackets;
  _lastStatistics.recvPackets = recvPackets;
  ++_lastStatistics.updates;
  if (_networkMode == 0) {
    KZPLAT::log(networkIndicatorLogTag, KZPLAT::kLogInfo, "networkMode : (%d), return.", _networkMode);
    return;
  }
  // The two comparisons must come first, since the subtractions would wrap for a counter that went
  // back. A period without packets also ends here, because the percentage below would divide by
  // zero.
  if (lostPackets < _prevLost || recvPackets < _prevReceived ||
      (lostPackets - _prevLost) + (recvPackets - _prevReceived) == 0) {
    // Restarted counters (a chain reopened) only move the baseline.
    _prevLost = lostPackets;
    _prevReceived = recvPackets;
    return;
  }
  const uint64_t lostDelta = lostPackets - _prevLost;
  // If lost went from 10 to 20 and received from 100 to 190, this is 10 * 100 / (90 + 10) = 10
  // percent, which grades 3.
  const uint64_t rxLossPercent = lostDelta * 100 / ((recvPackets - _prevReceived) + lostDelta);
  const int32_t rxJitterLevel = jitterGrade(rxJitter);
  const int32_t txJitterLevel = jitterGrade(txJitter);
  const int32_t rxLossLevel = lossGrade(rxLossPercent);
  const int32_t txLossLevel = lossGrade(txLost);
  // The worst of the four grades decides: 4, 2, 3 and 4 give level 2.
  const int32_t level = std::min(std::min(rxJitterLevel, txJitterLevel), std::min(rxLossLevel, txLossLevel));
  // The baseline moves before the early return below; otherwise an unchanged level would stretch
  // the next difference over several periods.
  _prevLost = lostPackets;
  _prevReceived = recvPackets;
  KZPLAT::log(networkIndicatorLogTag, KZPLAT::kLogInfo, "rxjter = %d txjitter = %d rxLost = %d txlost = %d",
              static_cast<int32_t>(rxJitter), static_cast<int32_t>(txJitter), static_cast<int32_t>(rxLossPercent),
              static_cast<int32_t>(txLost));
  if (level == _level) return;
  KZPLAT::log(networkIndicatorLogTag, KZPLAT::kLogInfo, "rjter = %d tjitter = %d rLost = %d tlost = %d",
              rxJitterLevel, txJitterLevel, rxLossLevel, txLossLevel);
  reportLevel(level);
}

}  // namespace KZSERVICE
