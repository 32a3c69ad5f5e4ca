#include "service/src/capability/CodecResourceManager.h"

#include <algorithm>
#include <cinttypes>
#include <mutex>
#include <vector>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Event.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MEStatistics.h"
#include "service/src/capability/CapabilitySupport.h"
#include "service/src/common/KZMessageProcessor.h"

namespace KZSERVICE {

namespace {

const VideoCapability kMaxCaptureCap(3840, 2160, 60);
constexpr int kMaxLevel = 3;
constexpr size_t kMaxCpuSamples = 5;
constexpr uint64_t kCpuSampleGapMs = 2000;
constexpr uint64_t kLevelHoldMs = 3000;
constexpr float kRiseOverrunRatio = 0.2f;
constexpr int kRiseCpuUsage = 80;
constexpr float kFallOverrunRatio = 0.01f;
constexpr uint32_t kMaxOscillations = 3;
constexpr int kDesktopSystemType = 10;
// Statistics passes (half a second apart) between two logs of every
// processor's figures.
constexpr uint32_t kProcessorFiguresPasses = 20;
constexpr uint64_t kDesktopOverloadMs = 4000;
// The highest level a full machine with frozen video takes the desktop to:
// smaller pictures of every stream, every stream still received.
constexpr int kMachineFullLevel = 2;
// What a desktop view asks for at most (its people tiles, 1280x720): a full
// machine's first rise goes to pictures under it.
constexpr int kViewHeight = 720;
constexpr uint64_t kFrozenVideoMs = 1000;
// A stream whose newest picture reached its decoder longer ago than this
// is held up before the decoder (the network), not by the machine; the
// statistics pass may read a snapshot up to a pass old.
constexpr uint64_t kPicturesArrivingMs = 2000;
const char* const kStatisticsSessions[] = {"0", "1"};

}  // namespace

// --- Process-wide instance ---------------------------------------------------

CodecResourceManager* CodecResourceManager::initInstance(KZMessageProcessor* messageProcessor,
                                                         CapabilityProbe& probe, CaptureSizeSetter captureSizeSetter) {
  ProcessWideSlot<CodecResourceManager>& instance = processWideSlot<CodecResourceManager>();
  std::lock_guard<std::mutex> lock(instance.lock);
  if (instance.object) {
    KZPLAT_ASSERT(false);
    return instance.object.get();
  }
  instance.object = std::make_unique<CodecResourceManager>(messageProcessor, probe, std::move(captureSizeSetter));
  return instance.object.get();
}

CodecResourceManager* CodecResourceManager::getInstance() {
  ProcessWideSlot<CodecResourceManager>& instance = processWideSlot<CodecResourceManager>();
  std::lock_guard<std::mutex> lock(instance.lock);
  KZPLAT_ASSERT(instance.object != nullptr);
  return instance.object.get();
}

void CodecResourceManager::releaseInstance() {
  ProcessWideSlot<CodecResourceManager>& instance = processWideSlot<CodecResourceManager>();
  std::lock_guard<std::mutex> lock(instance.lock);
  if (!instance.object) {
    KZPLAT_ASSERT(false);
    return;
  }
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: releaseInstance() %p",
              static_cast<void*>(instance.object.get()));
  instance.object.reset();
}

void CodecResourceManager::resetForTest() {
  ProcessWideSlot<CodecResourceManager>& instance = processWideSlot<CodecResourceManager>();
  std::lock_guard<std::mutex> lock(instance.lock);
  instance.object.reset();
}

// --- Construction and reload -------------------------------------------------

CodecResourceManager::CodecResourceManager(KZMessageProcessor* messageProcessor, CapabilityProbe& probe,
                                           CaptureSizeSetter captureSizeSetter)
    : _messageProcessor(messageProcessor), _parser(std::move(captureSizeSetter)), _detected(probe) {
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: initInstance() %p, version: %s", static_cast<void*>(this),
              kVersion);
  SDKSettings& settings = capabilitySettings();
  if (settings.hasKey(SettingsKey::KEY_SYS_TYPE)) {
    _systemType = settings.get<int>(SettingsKey::KEY_SYS_TYPE);
  } else {
    KZPLAT_ASSERT(false);
  }
  _publishedTable = clearCapabilityTable();
  _defaultTable = _detected.getCapabilities();
  _peopleMaxCaptureCap = kMaxCaptureCap;
  _contentMaxCaptureCap = kMaxCaptureCap;
  reloadSettings(false);
}

CodecResourceManager::~CodecResourceManager() = default;

void CodecResourceManager::reloadSettings(bool force) {
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: reloadSettings - reset _oscillationTimes to 0.");
  _oscillationTimes = 0;
  if (!_parser.updateSettings() && !force) {
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: reloadSettings - nothing changed");
    return;
  }
  _defaultTable = _detected.getCapabilities();
  _peopleMaxCaptureCap = kMaxCaptureCap;
  _contentMaxCaptureCap = kMaxCaptureCap;

  SDKSettings& settings = capabilitySettings();
  // Only the configured maximum here: applyCapabilityLevel derives the
  // current one and compares it with the value consumers last heard, so a
  // changed "maxRecvVideo" is published like any other change.
  _configuredMaxVideoRecv = settings.get<int>(SettingsKey::maxRecvVideo);
  _h265Enabled = settings.get<bool>(SettingsKey::enableCodec265V2);

  mergeExEncCapToDefault();
  _parser.parse(_peopleMaxCaptureCap, _contentMaxCaptureCap, _defaultTable);

  for (int32_t stream : {kStreamPeople, kStreamContent}) {
    CodecCapabilityEntry& entry = _defaultTable[stream][kCodecH265];
    if (!_h265Enabled) {
      entry = CodecCapabilityEntry();
    } else if (_systemType == 2 || _systemType == 9) {
      entry.encGroups.clear();
      entry.maxEncCap = VideoCapability();
    }
  }
  _currentTable = _defaultTable;
  applyCapabilityLevel();
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: reload settings - finished.\n%s\n%s\n",
              dumpCapabilities(0).c_str(), dumpCapabilities(1).c_str());
}

void CodecResourceManager::mergeExEncCapToDefault() {
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: mergeExEncCapToDefault enter.");
  if (_exEncCaps.empty()) return;
  if (_exEncCaps.count(kCodecH264) != 0) mergeExEncCap(kCodecH264, "H264");
  if (!_h265Enabled) return;
  if (_exEncCaps.count(kCodecH265) != 0) {
    mergeExEncCap(kCodecH265, "H265");
  } else {
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo,
                "CRM: mergeExEncCapToDefault exdevice not has 265 capbility, clear 265 cap.");
    _defaultTable[kStreamPeople][kCodecH265].encGroups.clear();
  }
}

void CodecResourceManager::mergeExEncCap(int32_t codec, const char* codecName) {
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: mergeExEncCapToDefault for %s.", codecName);
  CodecCapabilityEntry& entry = _defaultTable[kStreamPeople][codec];
  const VideoCapability& external = _exEncCaps[codec];
  if (!entry.maxEncCap.lessThan(external)) return;
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: mergeExEncCapToDefault for %s ex enc greater than default.",
              codecName);
  entry.maxEncCap = external;
  entry.encGroups = {external};
  // The width decides, as the device reports landscape sizes.
  if (external.width > 1080) {
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo,
                "CRM: mergeExEncCapToDefault for %s ex enc greater than default 1080.", codecName);
    entry.encGroups.emplace_back(1920, 1080, 60);
  } else {
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo,
                "CRM: mergeExEncCapToDefault for %s ex enc greater than default 720.", codecName);
    entry.encGroups.emplace_back(1280, 720, 30);
  }
  entry.encGroups.emplace_back(640, 360, 30);
}

void CodecResourceManager::setExDeviceEncCap(const std::map<int, VideoCapability>& capabilities) {
  if (_exEncCaps.empty() && capabilities.empty()) {
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: setExDeviceEncCap size = 0 return.");
    return;
  }
  if (_exEncCaps.size() == capabilities.size()) {
    bool same = true;
    for (const auto& entry : capabilities) {
      auto stored = _exEncCaps.find(entry.first);
      if (stored == _exEncCaps.end() || !stored->second.equals(entry.second)) {
        same = false;
        break;
      }
    }
    if (same) {
      KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: setExDeviceEncCap cap not changed.");
      return;
    }
  }
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: setExDeviceEncCap update.");
  _exEncCaps = capabilities;
  reloadSettings(true);
}

void CodecResourceManager::setContentState(int state) {
  _contentState = state;
  applyCapabilityLevel();
}

// --- Current values ----------------------------------------------------------

void CodecResourceManager::applyCapabilityLevel() {
  if (_capabilityLevel == 0) {
    _currentTable = _defaultTable;
  } else {
    for (int32_t stream : {kStreamPeople, kStreamContent}) {
      for (int32_t codec : {kCodecH264, kCodecH265}) {
        const CodecCapabilityEntry& defaults = _defaultTable[stream][codec];
        CodecCapabilityEntry& current = _currentTable[stream][codec];
        if (stream == kStreamContent) {
          current.maxDecCap = contentCapForLevel(_capabilityLevel, defaults.maxDecCap);
          current.maxEncCap = contentCapForLevel(_capabilityLevel, defaults.maxEncCap);
          current.encGroups = contentGroupsFor(current.maxEncCap);
        } else {
          current.maxDecCap = peopleCapForLevel(_capabilityLevel, defaults.maxDecCap);
          current.maxEncCap = peopleCapForLevel(_capabilityLevel, defaults.maxEncCap);
          current.encGroups = peopleGroupsFor(current.maxEncCap);
        }
      }
    }
  }
  for (int32_t stream : {kStreamPeople, kStreamContent}) {
    for (int32_t codec : {kCodecH264, kCodecH265}) {
      CodecCapabilityEntry& current = _currentTable[stream][codec];
      clampGroupsToMaxCap("sessiontype", stream - 1, current.maxEncCap, current.encGroups);
    }
  }

  const int32_t oldMaxVideoRecv = _maxVideoRecv;
  _maxVideoRecv =
      maxVideoRecvForLevel(_capabilityLevel, _configuredMaxVideoRecv, _systemType == kDesktopSystemType);
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: max video recv number changed to %d.", _maxVideoRecv);

  if (_messageProcessor != nullptr) {
    bool encoderChanged = oldMaxVideoRecv != _maxVideoRecv;
    bool decoderChanged = false;
    for (int32_t stream : {kStreamPeople, kStreamContent}) {
      const CodecCapabilityEntry& current = _currentTable[stream][kCodecH264];
      const CodecCapabilityEntry& published = _publishedTable[stream][kCodecH264];
      if (!groupsEqual(current.encGroups, published.encGroups)) encoderChanged = true;
      if (current.maxDecCap.notEqual(published.maxDecCap)) decoderChanged = true;
    }
    if (encoderChanged) _messageProcessor->post(KZPLAT::Event(kMsgEncoderResourceChagned), nullptr);
    if (decoderChanged) _messageProcessor->post(KZPLAT::Event(kMsgDecoderResourceChagned), nullptr);
  }
  _publishedTable = _currentTable;
}

const CodecCapabilityEntry& CodecResourceManager::currentEntry(int sessionType, int32_t codec) {
  return findCapabilityEntry(_currentTable, _SessionType2StreamName(sessionType), codec);
}

VideoCapability CodecResourceManager::getMaxEncCap(int sessionType) {
  return currentEntry(sessionType, kCodecH264).maxEncCap;
}

VideoCapability CodecResourceManager::getMaxDecCap(int sessionType) {
  return currentEntry(sessionType, kCodecH264).maxDecCap;
}

VideoCapabilityList CodecResourceManager::getEncGroups(int sessionType) {
  return currentEntry(sessionType, kCodecH264).encGroups;
}

VideoCapability CodecResourceManager::getMaxEncCap265(int sessionType) {
  return currentEntry(sessionType, kCodecH265).maxEncCap;
}

VideoCapability CodecResourceManager::getMaxDecCap265(int sessionType) {
  return currentEntry(sessionType, kCodecH265).maxDecCap;
}

VideoCapabilityList CodecResourceManager::getEncGroups265(int sessionType) {
  return currentEntry(sessionType, kCodecH265).encGroups;
}

int CodecResourceManager::getMaxVideoRecvNumber() { return _maxVideoRecv; }

std::string CodecResourceManager::dumpCapabilities(int sessionType) {
  const int32_t stream = _SessionType2StreamName(sessionType);
  const CodecCapabilityEntry& default264 = findCapabilityEntry(_defaultTable, stream, kCodecH264);
  const CodecCapabilityEntry& current264 = findCapabilityEntry(_currentTable, stream, kCodecH264);
  const CodecCapabilityEntry& default265 = findCapabilityEntry(_defaultTable, stream, kCodecH265);
  const CodecCapabilityEntry& current265 = findCapabilityEntry(_currentTable, stream, kCodecH265);
  auto line = [](const char* label, const std::string& before, const std::string& after) {
    return std::string(label) + before + "-->" + after + "\n";
  };
  auto cap = [](const VideoCapability& c) { return c.toString(false, true); };
  std::string text = std::to_string(sessionType) + ":\n";
  text += line("\tmaxDecCap:  ", cap(default264.maxDecCap), cap(current264.maxDecCap));
  text += line("\tmaxEncCap:  ", cap(default264.maxEncCap), cap(current264.maxEncCap));
  text += line("\tencGroups:  ", groupsToString(default264.encGroups), groupsToString(current264.encGroups));
  text += line("\tmaxDecCap265:  ", cap(default265.maxDecCap), cap(current265.maxDecCap));
  text += line("\tmaxEncCap265:  ", cap(default265.maxEncCap), cap(current265.maxEncCap));
  text += line("\tencGroups265:  ", groupsToString(default265.encGroups), groupsToString(current265.encGroups));
  return text;
}

// --- Level functions ---------------------------------------------------------

VideoCapability CodecResourceManager::peopleCapForLevel(int level, const VideoCapability& cap) {
  if (level == 0 || cap.width == 0) return cap;
  static const int kLadderHeights[] = {1080, 720, 360, 180};
  static const int kLadderWidths[] = {1920, 1280, 640, 320};
  int step = 4;
  for (int i = 0; i < 4; ++i) {
    if (cap.height >= kLadderHeights[i]) {
      step = i;
      break;
    }
  }
  const int rung = std::min(level + step, kMaxLevel);
  VideoCapability result = cap;
  result.width = kLadderWidths[rung];
  result.height = kLadderHeights[rung];
  return result;
}

VideoCapability CodecResourceManager::contentCapForLevel(int level, const VideoCapability& cap) {
  if (cap.width == 0 || level == 0) return cap;
  const VideoCapability fullHd15(1920, 1080, 15);
  const VideoCapability hd5(1280, 720, 5);
  if (level == 1) return cap.greaterThan(fullHd15) ? fullHd15 : hd5;
  if (level == 2) return hd5;
  return VideoCapability();
}

VideoCapabilityList CodecResourceManager::peopleGroupsFor(const VideoCapability& cap) {
  VideoCapabilityList groups;
  if (cap.width == 0) return groups;
  if (cap.width >= 180) groups.emplace_back(320, 180, cap.frameRate);
  if (cap.width > 360) groups.push_back(cap);
  return groups;
}

VideoCapabilityList CodecResourceManager::contentGroupsFor(const VideoCapability& cap) {
  if (cap.width == 0) return VideoCapabilityList();
  return VideoCapabilityList{cap};
}

int CodecResourceManager::maxVideoRecvForLevel(int level, int configured, bool picturesFirst) {
  if (level <= 0) return configured;
  // A stream that is no longer received is gone from the screen, while a
  // smaller picture of it still moves: the desktop, whose user chose to see
  // everyone, gives up the pictures' size first (the decode cap falls a rung
  // a level) and the streams only once the smallest pictures do not keep up.
  if (picturesFirst) return level < kMaxLevel ? configured : std::min(configured, 4);
  if (level == 1) return 4;
  if (level == 2) return 2;
  return 1;
}

// --- Load-driven level -------------------------------------------------------

void CodecResourceManager::onCpuUsageUpdated(int cpuUsage) {
  const uint64_t now = KZPLAT::currentTimeMs();
  if (!_cpuSamples.empty() && now - _cpuSamples.back().timeMs > kCpuSampleGapMs) {
    _cpuSamples.clear();
    _cpuFull = false;
  }
  _cpuSamples.push_back({cpuUsage, now});
  if (_cpuSamples.size() > kMaxCpuSamples) _cpuSamples.pop_front();
  if (cpuUsage < static_cast<int>(kCpuAlarmPercent)) {
    _cpuFull = false;
  } else if (!_cpuFull) {
    _cpuFull = true;
    _cpuFullSinceMs = now;
  }
}

bool CodecResourceManager::hasLoadDrivenLevel(int systemType) {
  // The desktop client as well: it shares its processors with whatever else
  // the user runs, and a call with more parties than it can decode otherwise
  // loses its audio along with its video.
  return systemType == 6 || systemType == 7 || systemType == kDesktopSystemType;
}

void CodecResourceManager::onStatisticsUpdated(const CollectedStatistics* statistics) {
  if (!hasLoadDrivenLevel(_systemType)) return;
  if (statistics == nullptr) return;
  ++_statisticsCalls;
  const bool verbose = _statisticsCalls % 4 == 0;
  // Every processor's figures, overrunning or not, are diagnostics: at every
  // fourth pass they came to four lines a processor every two seconds, a
  // tenth of an 8-party call's log. An overrunning one still writes its own
  // at every pass.
  const bool everyProcessor = _statisticsCalls % kProcessorFiguresPasses == 0;

  int processors = 0;
  int overruns = 0;
  bool frozen = false;
  const uint64_t passTime = KZPLAT::currentTimeMs();
  for (const char* session : kStatisticsSessions) {
    auto cache = statistics->sessionCache.find(session);
    if (cache == statistics->sessionCache.end()) continue;
    for (const auto& stream : cache->second.videoTxStreams) {
      ++processors;
      if (checkProcOverrun(stream.second.encoder, "vtx_" + std::to_string(stream.first), everyProcessor, false)) {
        ++overruns;
      }
    }
    for (const auto& stream : cache->second.videoRxStreams) {
      ++processors;
      if (checkProcOverrun(stream.second.decoder, "vrx_" + std::to_string(stream.first), everyProcessor, true)) {
        ++overruns;
      }
      if (decoderFroze(stream.second.decoder, passTime)) frozen = true;
    }
  }

  int64_t cpuSum = 0;
  for (const CpuSample& sample : _cpuSamples) cpuSum += sample.usage;
  const int cpu = _cpuSamples.empty() ? 0 : static_cast<int>(cpuSum / static_cast<int64_t>(_cpuSamples.size()));
  if ((verbose && processors > 0) || overruns > 0) {
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo,
                "CRM: codec usage: proc_cnt=%d, proc_overrun_cnt=%d avg_cpu_usage=%d", processors, overruns, cpu);
  }
  const uint64_t now = passTime;
  // A machine too small for the call starves its streams by turns, so a
  // pass between freezes does not end the span; video that keeps up for as
  // long as the span does.
  if (frozen) {
    if (!_frozen) _frozenSinceMs = now;
    _frozen = true;
    _frozenLastMs = now;
  } else if (_frozen && now - _frozenLastMs > kDesktopOverloadMs) {
    _frozen = false;
  }
  if (processors == 0) return;

  const uint64_t elapsed = now - _lastLevelChangeMs;
  const float ratio = static_cast<float>(overruns) / static_cast<float>(processors);
  const bool desktop = _systemType == kDesktopSystemType;
  // On a machine too small for the call the codecs' own figures seldom
  // show it: starved alike, each still keeps pace with the little input
  // that reaches it (in the 8-party call on 4 full cores the check found
  // 0-1 of 7 behind while audio and video froze for seconds). The desktop
  // takes a full machine on which the video it receives freezes, both for
  // as long as a codec overload must last, as overloaded too; a full
  // machine whose call keeps up (one shared with other work) is no reason.
  // Waiting for the CPU alarm's span as well took half of a 30 s call
  // before the first picture got smaller. The freeze must last as long so
  // that the outputs' catch-up after a network gap (pictures reach the
  // decoder again while its figures still show the gap) does not count. It
  // gives up only the pictures' size for it: fewer streams come only from
  // codecs that fall behind.
  const bool machineFull = desktop && frozen && now - _frozenSinceMs > kDesktopOverloadMs && _cpuFull &&
                           now - _cpuFullSinceMs > kDesktopOverloadMs && _capabilityLevel < kMachineFullLevel;
  const bool overloaded = (ratio > kRiseOverrunRatio && cpu > kRiseCpuUsage) || machineFull;
  if (!overloaded) {
    _overloaded = false;
  } else if (!_overloaded) {
    _overloaded = true;
    _overloadedSinceMs = now;
  }
  // On the desktop a change of the send and decode caps costs a moment of
  // video, and one encoder over its frame interval on a busy machine is no
  // reason: the overload must last, and the level falls only once the
  // processors are no longer full (else fewer streams keep up, the level
  // falls, and the layout and the senders switch back and forth).
  const bool riseDue = !desktop || machineFull || now - _overloadedSinceMs >= kDesktopOverloadMs;
  const bool loadGone = !desktop || cpu <= kRiseCpuUsage;
  bool changed = false;
  if (elapsed > kLevelHoldMs) {
    if (overloaded) {
      if (_capabilityLevel > _previousLevel && riseDue) _oscillationTimes = 0;
      if (_capabilityLevel < kMaxLevel && riseDue) {
        _previousLevel = _capabilityLevel;
        // A full machine goes straight to pictures smaller than the views
        // ask for: from a 1920x1080 decode cap level 1 lowers it only to
        // 1280x720, what the views already ask for (every tile of the
        // 8-party call), so it relieved nothing and the relief waited for
        // the next rise, a hold later.
        int next = _capabilityLevel + 1;
        const VideoCapability& defaultDec = _defaultTable[kStreamPeople][kCodecH264].maxDecCap;
        while (machineFull && next < kMachineFullLevel && peopleCapForLevel(next, defaultDec).height >= kViewHeight) {
          ++next;
        }
        _capabilityLevel = next;
        changed = true;
      }
    } else if (ratio < kFallOverrunRatio && loadGone && _capabilityLevel > 0 && _oscillationTimes < kMaxOscillations) {
      if (_previousLevel < _capabilityLevel) ++_oscillationTimes;  // right after a rise, of one level or more
      if (_capabilityLevel < _previousLevel) _oscillationTimes = 0;
      _previousLevel = _capabilityLevel;
      --_capabilityLevel;
      changed = true;
    }
  }
  if (!changed) return;
  _lastLevelChangeMs = now;
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: dynamic cap adjust: level=%d oscillation=%u%s",
              _capabilityLevel, _oscillationTimes, machineFull ? " (the machine is full)" : "");
  applyCapabilityLevel();
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: dynamic cap adjust - finished.\n%s\n%s\n",
              dumpCapabilities(0).c_str(), dumpCapabilities(1).c_str());
}

bool CodecResourceManager::decoderFroze(const KZME::VideoDecoderStatistics& statistics, uint64_t nowMs) {
  const uint32_t inputs = std::min(statistics.inputHistoryCount, KZME::ProcessorStatistics::kProcessHistorySize);
  if (inputs == 0) return false;
  const uint64_t newestArrival = statistics.inputHistory[inputs - 1].arrivalTime;
  if (newestArrival + kPicturesArrivingMs < nowMs) return false;
  if (statistics.maxFreezeTime > kFrozenVideoMs) return true;
  // Pictures reach it, yet nothing has come out for a while.
  return statistics.lastGoodFrameTS != 0 && newestArrival > statistics.lastGoodFrameTS + kFrozenVideoMs;
}

bool CodecResourceManager::checkProcOverrun(const KZME::ProcessorStatistics& statistics, const std::string& name,
                                            bool verbose, bool receive) {
  constexpr uint32_t kHistory = KZME::ProcessorStatistics::kProcessHistorySize;
  if (statistics.processHistoryCount < kHistory || statistics.inputHistoryCount < kHistory) return false;

  std::string inputText = "proc stat[" + name + "] dump last five sample diffs:";
  int64_t intervalSum = 0;
  int intervals = 0;
  for (uint32_t i = 1; i < kHistory; ++i) {
    const uint64_t previous = statistics.inputHistory[i - 1].mediaTime;
    if (previous == 0) continue;
    const int64_t interval = static_cast<int64_t>(statistics.inputHistory[i].mediaTime - previous);
    intervalSum += interval;
    ++intervals;
    inputText += std::to_string(interval) + " ";
  }
  // Without an interval there is nothing to measure the processing against.
  if (intervals == 0) return false;
  const float averageInterval = static_cast<float>(intervalSum) / static_cast<float>(intervals);

  uint64_t durations[kHistory];
  uint64_t durationSum = 0;
  for (uint32_t i = 0; i < kHistory; ++i) {
    const KZME::ProcessorStatistics::ProcessStep& step = statistics.processHistory[i];
    durations[i] = step.endTime > step.beginTime ? step.endTime - step.beginTime : 0;
    durationSum += durations[i];
  }
  const float firstAverage = static_cast<float>(durationSum) / static_cast<float>(kHistory);
  std::string processingText = "proc stat[" + name + "] dump last five processing time:";
  uint64_t normalSum = 0;
  int normalCount = 0;
  for (uint32_t i = 0; i < kHistory; ++i) {
    const float duration = static_cast<float>(durations[i]);
    const bool abnormal = duration > 2.5f * firstAverage && duration > averageInterval;
    processingText += std::to_string(durations[i]) + (abnormal ? "(abnormal) " : " ");
    if (!abnormal) {
      normalSum += durations[i];
      ++normalCount;
    }
  }
  const float processingAverage = static_cast<float>(normalSum) / static_cast<float>(normalCount > 0 ? normalCount : 1);

  const uint64_t newestArrival = statistics.inputHistory[kHistory - 1].arrivalTime;
  const uint64_t newestEnd = statistics.processHistory[kHistory - 1].endTime;
  const int64_t delay = newestArrival > newestEnd ? static_cast<int64_t>(newestArrival - newestEnd) : 0;
  const float factor = receive ? 20.0f : 5.0f;
  const bool overrun =
      processingAverage > averageInterval || static_cast<float>(delay) > factor * averageInterval;

  if (verbose || overrun) {
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: %s", inputText.c_str());
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: %s", processingText.c_str());
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo,
                "CRM: proc stat[%s]: task_queue_len=%" PRIu64 ", input_cnt=%" PRIu64 ", output_cnt=%" PRIu64,
                name.c_str(), statistics.taskQueueLen, statistics.inputCount, statistics.outputCount);
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: proc stat[%s]: avg_duration=%f, avg_processing_time=%f delay=%lld",
                name.c_str(), static_cast<double>(averageInterval), static_cast<double>(processingAverage),
                static_cast<long long>(delay));
  }
  return overrun;
}

}  // namespace KZSERVICE
