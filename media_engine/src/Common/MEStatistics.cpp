/*
 * Keeps running counters for the audio and video stages and writes them to the log. A stage counts
 * its inputs and brackets its work with a start and an end mark, from which durations and the
 * longest recent steps are derived; other records add frame sizes, freeze gaps, timestamp
 * intervals or a bounded table per SSRC. The stream aggregates print their stages in turn. The
 * counting methods take no lock, so calls on one record must not overlap.
 */
#include "media_engine/include/MEStatistics.h"

#include <algorithm>
#include <atomic>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"

namespace KZME {

namespace {

const char kStatisticsLogTag[] = "ME";

// uint64_t is unsigned long on some platforms; the cast makes it match %llu everywhere.
unsigned long long statU64(uint64_t v) { return static_cast<unsigned long long>(v); }

// Rate-limits the line of a full per-SSRC record across every record.
std::atomic<uint64_t> chainEvictions{0};

}  // namespace

// --- ProcessorStatistics -----------------------------------------------------

ProcessorStatistics::~ProcessorStatistics() = default;

void ProcessorStatistics::print() const {
  KZPLAT::log(kStatisticsLogTag, KZPLAT::kLogInfo, "inNum=%llu", statU64(inputCount));
  KZPLAT::log(kStatisticsLogTag, KZPLAT::kLogInfo, "outNum=%llu", statU64(outputCount));
  KZPLAT::log(kStatisticsLogTag, KZPLAT::kLogInfo, "handleNum=%llu", statU64(processCount));
  const uint64_t duration = KZPLAT::currentTimeMs() - startTime;
  // Guards the divisions when the first input came within the same millisecond. Rates are whole
  // units per second: 150 inputs over 3000 ms give 150 * 1000 / 3000 = 50.
  if (duration > 0) {
    KZPLAT::log(kStatisticsLogTag, KZPLAT::kLogInfo, "duration=%llu", statU64(duration));
    KZPLAT::log(kStatisticsLogTag, KZPLAT::kLogInfo, "inRate=%llu", statU64(inputCount * 1000 / duration));
    KZPLAT::log(kStatisticsLogTag, KZPLAT::kLogInfo, "outRate=%llu", statU64(outputCount * 1000 / duration));
  }
  // markProcessEnd updates neither processCount nor totalProcessTime; it only returns the
  // duration, so the average depends on both being added elsewhere.
  if (processCount > 0) {
    KZPLAT::log(kStatisticsLogTag, KZPLAT::kLogInfo, "avrProcTime=%llums", statU64(totalProcessTime / processCount));
  }
}

void ProcessorStatistics::increaseInputCount() {
  // Zero means no input yet. Starting the clock here keeps the idle time before the first input
  // out of the rates.
  if (startTime == 0) startTime = KZPLAT::currentTimeMs();
  ++inputCount;
}

void ProcessorStatistics::markProcessStart() { processBeginTime = KZPLAT::currentTimeMs(); }

// Closes the step opened by the last markProcessStart. There is one begin time per record, so
// steps can't nest or overlap.
uint32_t ProcessorStatistics::markProcessEnd() {
  const uint64_t now = KZPLAT::currentTimeMs();
  const uint32_t duration = static_cast<uint32_t>(now - processBeginTime);

  if (processHistoryCount == kProcessHistorySize) {
    // The history is full: shift everything down one place, dropping the oldest at index 0, so the
    // entries stay in time order.
    for (uint32_t i = 1; i < kProcessHistorySize; ++i) processHistory[i - 1] = processHistory[i];
    processHistory[kProcessHistorySize - 1] = {processBeginTime, now};
  } else {
    processHistory[processHistoryCount++] = {processBeginTime, now};
  }

  // A new maximum clears the runner-up, which therefore holds the longest step since that maximum.
  // From zero, durations 40, 25, 60 give 40/0, 40/25, then 60/0. A step equal to the maximum
  // becomes the runner-up.
  if (duration > maxProcessInterval) {
    maxProcessInterval = duration;
    timeOfMaxProcessInterval = now;
    secondProcessInterval = 0;
    timeOfSecondProcessInterval = 0;
  } else if (duration > secondProcessInterval) {
    secondProcessInterval = duration;
    timeOfSecondProcessInterval = now;
  }

  // After the ranking, so a maximum set by this step never expires at once.
  if (now - timeOfMaxProcessInterval > kMaxIntervalLifeMs) {
    // The runner-up takes over with its own time, so its age still counts. If there was none, the
    // maximum falls to 0 and the next step longer than 0 ms sets it.
    maxProcessInterval = secondProcessInterval;
    timeOfMaxProcessInterval = timeOfSecondProcessInterval;
    secondProcessInterval = 0;
    timeOfSecondProcessInterval = 0;
  }
  return duration;
}

// --- FrameStatistics ---------------------------------------------------------

FrameStatistics::~FrameStatistics() = default;

// A sample without a video description still adds to the byte total and the largest size; a null
// sample counts for nothing.
void FrameStatistics::countFrame(const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (!sample) return;
  if (const auto* video = dynamic_cast<const VideoSampleParam*>(sample->getParam())) {
    // Independent of the switch below: a key frame of type 0 raises both idrCount and p0Count.
    if (video->isKeyFrame) ++idrCount;
    switch (video->frameType) {
      case 0: ++p0Count; break;
      case 1: ++p1Count; break;
      case 2: ++p2Count; break;
      default: break;
    }
  }
  const uint64_t length = sample->getUsedSize();
  totalBytes += length;
  if (length > maxFrameSize) maxFrameSize = length;
}

// --- VideoDecoderStatistics --------------------------------------------------

VideoDecoderStatistics::VideoDecoderStatistics() : freezeTimeVector(kFreezeWindow, true) {}

// Measures the gap between successive calls. While outputCount is 0 the call only sets the
// reference time, so the wait for the first output isn't taken for a freeze. Later calls at 1000,
// 1040 and 1240 ms add gaps of 40 and 200.
void VideoDecoderStatistics::updateFreezeTime() {
  const uint64_t now = KZPLAT::currentTimeMs();
  if (outputCount == 0) {
    lastGoodFrameTS = now;
    return;
  }
  freezeTimeVector.add(static_cast<unsigned>(now - lastGoodFrameTS));
  maxFreezeTime = freezeTimeVector.max();
  averageFreeze = static_cast<uint32_t>(freezeTimeVector.getAverage());
  freezeStdVar = static_cast<uint32_t>(freezeTimeVector.stdVar());
  lastGoodFrameTS = now;
}

// --- VideoJitterStatistics ---------------------------------------------------

VideoJitterStatistics::VideoJitterStatistics() : queueLengthVector(1), missSyncVector(15), delayVector(15) {}

void VideoJitterStatistics::addQueueLength(uint32_t window, uint32_t length) {
  // Set before the add, so the new length already falls under the window given with it.
  queueLengthVector.setWindow(window);
  queueLengthVector.add(length);
  averageQueueLength = queueLengthVector.getAverage();
}

// --- AudioEnhancementStatistics ----------------------------------------------

AudioEnhancementStatistics::AudioEnhancementStatistics()
    : mic(500), spk(500), micEnergy(100), spkEnergy(100), inputEnergy(250) {}

// The input is counted before the sample is examined, so a null or non-audio sample raises the
// counts but adds no interval. Speaker and microphone keep separate timestamps; mixing them would
// give meaningless intervals.
void AudioEnhancementStatistics::countInput(const std::shared_ptr<KZPLAT::Sample>& sample, bool isSpeaker) {
  increaseInputCount();
  uint64_t& count = isSpeaker ? speakerInputCount : microphoneInputCount;
  ++count;
  const auto* audio = sample ? dynamic_cast<const AudioSampleParam*>(sample->getParam()) : nullptr;
  if (!audio) return;
  uint64_t& lastTimestamp = isSpeaker ? lastSpeakerTimestamp : lastMicTimestamp;
  ValueSummary<int>& intervals = isSpeaker ? spk : mic;
  // Zero stands for no earlier timestamp, so the first sample only sets the reference. Timestamps
  // 1000, 1020, 1010 then add 20 and -10.
  if (lastTimestamp != 0) {
    // A presentation time that went back gives a negative interval; the
    // signed summary keeps it negative.
    intervals.add(static_cast<int32_t>(static_cast<uint32_t>(audio->pts_ms - lastTimestamp)));
  }
  lastTimestamp = audio->pts_ms;
  (isSpeaker ? speakerSampleRate : micSampleRate) = audio->format.sampleRate;
}

void AudioEnhancementStatistics::countHowling(bool micHowling, bool spkHowling) {
  // Howling on both sides in one call counts as one report.
  if (micHowling || spkHowling) ++numHowlingsReported;
  if (numHowlingsReported == 1) firstHowlingTime = KZPLAT::currentTimeMs();
}

void AudioEnhancementStatistics::markClipping() { lastClippingTime = KZPLAT::currentTimeMs(); }

// --- AudioEncoderStatistics --------------------------------------------------

void AudioEncoderStatistics::addTotalByte(const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (sample) totalByte += sample->getUsedSize();
}

void AudioEncoderStatistics::increaseRedundantPackageReq(int level) {
  // Maps a level to its named counter. The list needs one entry per level: if kRedundancyLevels
  // grew alone, the added slots would be null and counting them would crash. Levels out of range
  // are ignored.
  uint64_t* const counters[kRedundancyLevels] = {&receivedRedundantPackageReq0, &receivedRedundantPackageReq1,
                                                 &receivedRedundantPackageReq2, &receivedRedundantPackageReq3,
                                                 &receivedRedundantPackageReq4};
  if (level >= 0 && level < kRedundancyLevels) ++*counters[level];
}

void AudioEncoderStatistics::countInputVad(bool isVad, bool logNow) {
  if (isVad) ++inputVadCnt;
  if (logNow) {
    // Logs the running total; the count isn't reset afterwards.
    KZPLAT::log(kStatisticsLogTag, KZPLAT::kLogInfo, "AudioEncoderStatistics Count every five seconds vad= %llu\n",
                statU64(inputVadCnt));
  }
}

// --- AudioDecoderStatistics --------------------------------------------------

AudioDecoderProcChainStatistics* AudioDecoderStatistics::chainEntry(uint32_t ssrc) {
  // The index stores positions, not pointers, because the vector may move its entries. For the
  // same reason a returned pointer holds only until the next entry is added or evicted.
  const auto found = _chainIndex.find(ssrc);
  return found == _chainIndex.end() ? nullptr : &chainStatistics[found->second];
}

// Needs at least one entry, which the size check in countChainInput ensures. The victim has the
// smallest use stamp: with stamps 5, 2, 9 the middle entry goes.
void AudioDecoderStatistics::evictLeastRecentEntry() {
  const size_t victim = size_t(std::min_element(_chainLastUse.begin(), _chainLastUse.end()) - _chainLastUse.begin());
  chainStatistics.erase(chainStatistics.begin() + long(victim));
  _chainLastUse.erase(_chainLastUse.begin() + long(victim));
  // Erasing moved the later entries down one place, so their stored positions are stale and the
  // index is rebuilt.
  _chainIndex.clear();
  for (size_t i = 0; i < chainStatistics.size(); ++i) _chainIndex[chainStatistics[i].ssrc] = i;
}

void AudioDecoderStatistics::countChainInput(const AudioSampleParam& param) {
  const uint32_t csrc = param.csrc.empty() ? 0 : param.csrc.front();
  AudioDecoderProcChainStatistics* entry = chainEntry(param.ssrc);
  if (!entry) {
    if (chainStatistics.size() >= kMaxChainEntries) {
      // fetch_add returns the old value, so the 1st, 501st and 1001st evictions are logged.
      if (chainEvictions.fetch_add(1, std::memory_order_relaxed) % 500 == 0) {
        KZPLAT::log(kStatisticsLogTag, KZPLAT::kLogWarning,
                    "AudioDecoderStatistics too many ssrc (%u), forget the least recent for ssrc %u",
                    unsigned(chainStatistics.size()), param.ssrc);
      }
      evictLeastRecentEntry();
    }
    // Taken after any eviction and before the append, when the size equals the position the new
    // entry will get.
    _chainIndex[param.ssrc] = chainStatistics.size();
    chainStatistics.emplace_back();
    // Keeps the stamps parallel to the entries; the real stamp is written below.
    _chainLastUse.push_back(0);
    entry = &chainStatistics.back();
    entry->ssrc = param.ssrc;
  }
  // The stamp is a count of inputs rather than a time, so no two entries share one and the least
  // recent is unambiguous.
  _chainLastUse[size_t(entry - chainStatistics.data())] = ++_chainInputs;
  entry->increaseInputCount();
  entry->csrc = csrc;
  entry->payloadType = static_cast<uint32_t>(param.type);
  entry->sampleRate = param.format.sampleRate;
}

// Values for an SSRC without an entry are dropped. Only countChainInput creates entries, so a
// decoder report can't push out a live stream.
void AudioDecoderStatistics::setDecoderValues(uint32_t ssrc, uint32_t a, uint32_t b, uint32_t c) {
  if (AudioDecoderProcChainStatistics* entry = chainEntry(ssrc)) {
    entry->decodeInfo0 = a;
    entry->decodeInfo1 = b;
    entry->decodeInfo2 = c;
  }
}

void AudioDecoderStatistics::increaseRedundantPackageReq(uint8_t level) {
  uint64_t* const counters[kRedundancyLevels] = {&sentRedundantPackageReq0, &sentRedundantPackageReq1,
                                                 &sentRedundantPackageReq2, &sentRedundantPackageReq3,
                                                 &sentRedundantPackageReq4};
  // The level is unsigned, so the upper bound is enough.
  if (level < kRedundancyLevels) ++*counters[level];
}

// --- AudioOutputStatistics ---------------------------------------------------

AudioOutputStatistics::AudioOutputStatistics() : outputEnergy(250) {}

// --- Per-stream aggregates ---------------------------------------------------

void AudioRxStreamStatistics::print() const {
  rtp.print();
  decoder.print();
  flowControl.print();
  output.print();
  KZPLAT::log(kStatisticsLogTag, KZPLAT::kLogInfo, "glitch count=%u", static_cast<unsigned>(glitchCount));
}

void AudioTxStreamStatistics::print() const {
  ec.print();
  encoder.print();
  rtp.print();
}

void VideoRxStreamStatistics::print() const {
  rtp.print();
  decoder.print();
  jitter.print();
  render.print();
}

// Lines from ProcessorStatistics::print carry no stage name, so this fixed order is what tells one
// stage's counters from the next in the log.
void VideoTxStreamStatistics::print() const {
  capture.print();
  resample.print();
  encoder.print();
  rtp.print();
}

}  // namespace KZME
