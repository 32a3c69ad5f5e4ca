#include "media_engine/src/Video/VideoJitterProc.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/EventReport.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Thread.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IPtsSource.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Dump/DataDumper.h"

namespace KZVF {

namespace {

const char* const kVideoJitterLogTag = "ME";

// The service tells events apart by their ids: under 0, the send side's
// "VIDEO_TX_SENDIN_LATANCY_EXCEED" (also 0) and this came as one event twice
// in one report.
constexpr int32_t kAbnormalVideoDelayEventId = 17;

KZPLAT::EventCompressorAllDetail& abnormalVideoDelayCompressor() {
  static KZPLAT::EventCompressorAllDetail compressor("JITTER_ABNORMAL_VIDEO_DELAY", 1, kAbnormalVideoDelayEventId);
  return compressor;
}

KZME::VideoSampleParam* videoParamOf(const KZME::SamplePtr& frame) {
  return frame ? dynamic_cast<KZME::VideoSampleParam*>(frame->getParam()) : nullptr;
}

uint32_t sourceOf(const KZME::VideoSampleParam& param) {
  return param.csrc.empty() ? param.ssrc : param.csrc.front();
}

// Differences of 32-bit clocks read as signed, so that a wrap gives a small step.
int32_t signedDiff32(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

}  // namespace

VideoJitterProc::VideoJitterProc(std::string name, uint32_t ssrc, int limit)
    : KZME::ThreadedProcessor(nullptr, std::move(name), false, 1),
      _lastReleaseTime(KZPLAT::currentTimeMs()),
      // A limit beyond any real one gets no storage of its size; the ring
      // then pushes frames on when it is full.
      _queue(static_cast<size_t>(std::clamp(limit, 1, 4096)) + 1),
      _limit(limit > 0 ? limit : 1),
      _ssrc(ssrc),
      _videoJitterSetting(KZME::EngineConfig::getInstance().getVideoJitterSetting()) {
  KZPLAT_ASSERT(limit > 0);
  _statistics.queueLengthVector.setWindow(static_cast<uint32_t>(_limit));
}

VideoJitterProc::~VideoJitterProc() {
  // The queue thread may be inside onProcessData (even asleep in the pacing
  // wait): stop before any member goes.
  stop();
}

void VideoJitterProc::putData(const KZME::SamplePtr& sample, const std::string& fromName) {
  if (KZME::VideoSampleParam* param = videoParamOf(sample)) param->jitterInTime = KZPLAT::currentTimeMs();
  KZME::ThreadedProcessor::putData(sample, fromName);
}

bool VideoJitterProc::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  applyRequestedRate();
  if (!videoParamOf(sample)) {
    // Nothing to pace by: pass it on untouched.
    if (sample) deliverData(sample);
    return false;
  }
  enqueue(sample);
  KZME::SamplePtr frame = dequeue();
  if (!frame) return true;
  KZME::VideoSampleParam* param = videoParamOf(frame);

  const int queueLength = std::max(0, processingDelay() + _lastQueueDelay);
  withStatistics([&](KZME::VideoJitterStatistics& s) {
    s.addQueueLength(static_cast<uint32_t>(_limit), static_cast<uint32_t>(queueLength));
  });

  KZME::DataDumper* dumper = KZME::DataDumper::getInstance(_dumpSideExternal ? KZME::DumperSide_External
                                                                            : KZME::DumperSide_Vesk);
  const KZME::DumpType kind = _dumpKindAlternate ? KZME::DumpType_ContentJitterYuv : KZME::DumpType_VideoJitterYuv;
  if (dumper && dumper->dumps(kind)) {
    dumper->requestDump(frame, kind, KZME::DumpParam(_ssrc));
  }

  const uint64_t now = KZPLAT::currentTimeMs();
  const uint32_t receiveDelay = static_cast<uint32_t>(now) - param->rxTs;
  withStatistics([&](KZME::VideoJitterStatistics& s) { s.delayVector.add(receiveDelay); });

  controlAudioDelay();

  param->jitterInTime = KZPLAT::currentTimeMs();
  logRelease(param->pts_ms, param->jitterInTime);
  deliverData(frame);
  withStatistics([](KZME::VideoJitterStatistics& s) { s.increaseOutputCount(); });
  return true;
}

void VideoJitterProc::onStart() { applyRequestedRate(); }

void VideoJitterProc::onStop() {
  _queue.clear();
  _queuedShared.store(0, std::memory_order_relaxed);
}

void VideoJitterProc::bindAudioPtsSource(KZME::IPtsSource* source) {
  KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:%p bind videoProcChain:%p with audioprocChain: %p %s c=%d, s=%d",
              static_cast<void*>(this), static_cast<void*>(this), static_cast<void*>(source), _name.c_str(),
              static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
  KZPLAT::AutoLock lock(&_mutex);
  _ptsSource = source;
}

void VideoJitterProc::setLipSyncEnabled(bool enabled) { _avSyncDisabled.store(!enabled); }

void VideoJitterProc::enableLipsync(bool enable) {
  KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:enableLipsync %d c=%d, s=%d", enable ? 1 : 0,
              static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
  _lipSync.store(enable);
}

void VideoJitterProc::updateRtpSampleRate(uint32_t hz) {
  KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:updateRtpSampleRate %u c=%d, s=%d", hz,
              static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
  // The converter is the queue's: the rate waits there. Frames and this task
  // both apply it, and so does a later start, so a post that a stop drops
  // loses nothing.
  _requestedRate.store(hz, std::memory_order_relaxed);
  // One task at most waits with a rate: a later call only replaces it.
  const bool alreadyPosted = _rateChanged.exchange(true, std::memory_order_acq_rel);
  if (isStarted()) {
    if (!alreadyPosted) KZPLAT_POST(*getWorkQueue(), false, this, &VideoJitterProc::applyRequestedRate);
  } else if (!getWorkQueue()->isRunning()) {
    // No thread touches the converter while the queue does not run.
    applyRequestedRate();
  }
}

void VideoJitterProc::updateAudioVideoTimstampDelta(int deltaMs) {
  KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:updateAudioVideoTimstampDelta %d c=%d, s=%d", deltaMs,
              static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
  _avTsDelta.store(deltaMs);
}

void VideoJitterProc::updateDecoderDelay(int delayMs) {
  KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:updateDecoderDelay %d c=%d, s=%d", delayMs,
              static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
  _decoderDelay.store(std::clamp(delayMs, 0, kMaxStageDelayMs));
}

void VideoJitterProc::updateRenderDelay(int delayMs) {
  KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:updateRenderDelay %d c=%d, s=%d", delayMs,
              static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
  _renderDelay.store(std::clamp(delayMs, 0, kMaxStageDelayMs));
}

KZME::VideoJitterStatistics VideoJitterProc::getStatistics() {
  const int pending = getWorkQueue()->getPendingCount();
  KZPLAT::AutoLock lock(&_statisticsLock);
  KZME::VideoJitterStatistics copy = _statistics;
  copy.taskQueueLen = static_cast<uint64_t>(std::max(0, pending));
  return copy;
}

void QueueTimeTarget::add(uint32_t videoMs, uint64_t arrivalMs) {
  const int32_t step = _count > 0 ? signedDiff32(videoMs, _lastVideoMs) : 0;
  _lastVideoMs = videoMs;
  // A jump of the video time is a new stream: its arrivals start anew.
  if (step > 10000 || step < -10000) {
    _count = 0;
    _next = 0;
  }
  _unwrappedVideoMs += step;
  _transits[_next] = static_cast<int64_t>(arrivalMs) - _unwrappedVideoMs;
  _next = (_next + 1) % kWindow;
  if (_count < kWindow) ++_count;
  int64_t earliest = _transits[0], latest = _transits[0];
  for (int i = 1; i < _count; ++i) {
    earliest = std::min(earliest, _transits[i]);
    latest = std::max(latest, _transits[i]);
  }
  const double wanted = static_cast<double>(std::clamp<int64_t>(latest - earliest + kMarginMs, kMinMs, kMaxMs));
  _targetMs = wanted > _targetMs ? wanted : (_targetMs * 31 + wanted) / 32;
}

double VideoJitterProc::paceFactor(int x) {
  if (x <= -500) return 0.5;
  if (x <= -200) return 0.7;
  if (x <= -90) return 0.8;
  if (x <= -30) return 0.85;
  if (x <= -15) return -2;
  if (x >= 500) return 3.0;
  if (x >= 200) return 1.5;
  if (x >= 90) return 1.2;
  if (x >= 30) return 1.1;
  if (x >= 15) return -1;
  return 1.0;
}

bool VideoJitterProc::audioVideoDifference(uint32_t audioMs, uint32_t videoMs, int* difference) {
  const int32_t d = signedDiff32(audioMs, videoMs);
  // Negating INT32_MIN would overflow: compare in 64 bits.
  if (std::llabs(static_cast<long long>(d)) > 1000000) {
    // Until audio and video share a time base every frame is this far off:
    // the stream reports it once, and again only after a usable difference.
    if (!_abnormalDelayReported) {
      _abnormalDelayReported = true;
      KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "itd, a=%u, v=%u, d=%d", audioMs, videoMs, d);
      KZPLAT::reportEvent(abnormalVideoDelayCompressor(),
                          std::to_string(audioMs) + ":" + std::to_string(videoMs) + ":" + std::to_string(d));
    }
    return false;
  }
  _abnormalDelayReported = false;
  *difference = d;
  return true;
}

void VideoJitterProc::logRelease(uint64_t pts, uint64_t nowMs) {
  KZPLAT::AutoLock lock(&_releaseLogLock);
  _releaseLog[_releaseLogNext % kReleaseLog] = ReleasedFrame{pts, nowMs, false};
  ++_releaseLogNext;
}

void VideoJitterProc::onPictureOutput(uint64_t pts, uint64_t nowMs) {
  KZPLAT::AutoLock lock(&_releaseLogLock);
  // Newest first: a picture comes out soon after its release, and a sender
  // that restarts its clock repeats old presentation times.
  for (size_t back = 1; back <= kReleaseLog && back <= _releaseLogNext; ++back) {
    ReleasedFrame& entry = _releaseLog[(_releaseLogNext - back) % kReleaseLog];
    if (entry.output || entry.pts != pts) continue;
    entry.output = true;
    const double delay = static_cast<double>(
        std::clamp<int64_t>(static_cast<int64_t>(nowMs - entry.releasedMs), 0, kMaxOutputDelayMs));
    // A lengthening queue is taken quickly, a shortening one over about
    // a second of pictures: a single quick picture says little.
    if (_outputDelaySmoothed < 0) {
      _outputDelaySmoothed = delay;
    } else {
      const double weight = delay > _outputDelaySmoothed ? 0.25 : 0.0625;
      _outputDelaySmoothed += (delay - _outputDelaySmoothed) * weight;
    }
    _outputDelay.store(static_cast<int>(_outputDelaySmoothed + 0.5), std::memory_order_relaxed);
    return;
  }
}

int VideoJitterProc::processingDelay() const {
  // The measured release-to-output time holds the decoder's part, queue
  // included; the decoder's own figure stands only until pictures come out
  // (or where they never pass the output stage).
  const int output = _outputDelay.load(std::memory_order_relaxed);
  int64_t delay = int64_t(output >= 0 ? output : _decoderDelay.load()) + _renderDelay.load();
  // The configured extra is the console's to choose: keep the sum in range.
  if (_frameDuration > 90) delay += _videoJitterSetting;
  return static_cast<int>(std::clamp<int64_t>(delay, -1000000, 1000000));
}

void VideoJitterProc::applyRequestedRate() {
  if (_rateChanged.exchange(false, std::memory_order_acquire)) {
    _tsConverter.setRate(_requestedRate.load(std::memory_order_relaxed));
  }
}

int VideoJitterProc::heldFrameCount() {
  // Frames whose tasks have not run yet are held here as much as queued
  // ones: the pacing wait blocks the queue, so a sender whose timestamps
  // claim a slower rate than it sends piles them up there.
  const int pending = std::max(0, getWorkQueue()->getPendingCount());
  return static_cast<int>(_queue.size()) + pending;
}

void VideoJitterProc::enqueue(const KZME::SamplePtr& frame) {
  KZME::VideoSampleParam* param = videoParamOf(frame);
  const uint32_t receiveTime = param->rxTs;

  if (param->isKeyFrame && param->idrQueueTimeValid) {
    KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:idrQueueTime is %d c=%d, s=%d",
                static_cast<int>(param->idrQueueTime), static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
    _idrQueueTimeAvg = (_idrQueueTimeAvg * 4 + param->idrQueueTime) / 5;
    if (_lastIdrTime != 0) {
      const double interval = static_cast<double>(signedDiff32(receiveTime, static_cast<uint32_t>(_lastIdrTime)));
      _idrIntervalAvg = (_idrIntervalAvg * 9 + interval) / 10;
    }
    _lastIdrTime = receiveTime;
    if (_syncIdrDelay >= _idrQueueTimeAvg + 20 || _syncIdrDelay <= _idrQueueTimeAvg - 20) {
      _syncIdrDelay = static_cast<int>(std::min(_idrQueueTimeAvg, 1e9));
      pushLipSyncDelay();
    }
  } else if (_syncIdrDelay > 0 && signedDiff32(receiveTime, static_cast<uint32_t>(_lastIdrTime)) > 10000) {
    _idrQueueTimeAvg = 0;
    _syncIdrDelay = 0;
    _lastIdrTime = receiveTime;
    pushLipSyncDelay();
  }

  if (_enqueuedCount < 5) {
    KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:df ssrc=%u timestamp=%llu oriSeq=%u c=%d, s=%d",
                param->ssrc, static_cast<unsigned long long>(param->pts_ms), static_cast<unsigned>(param->seq),
                static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
  }
  // The bound below leaves room for one; kept safe all the same.
  if (_queue.isFull()) pushOutOldest();
  _queue.push(frame);
  ++_enqueuedCount;
  withStatistics([](KZME::VideoJitterStatistics& s) { s.increaseInputCount(); });

  while (!_queue.isEmpty() && heldFrameCount() > _limit) pushOutOldest();
  _queuedShared.store(static_cast<int>(_queue.size()), std::memory_order_relaxed);
}

void VideoJitterProc::pushOutOldest() {
  KZME::SamplePtr oldest = _queue.pop();
  KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:queue full this=%p, bufLen=%d, limit=%d c=%d, s=%d",
              static_cast<void*>(this), heldFrameCount(), _limit, static_cast<int>(_csrc.load()),
              static_cast<int>(_ssrc));
  videoParamOf(oldest)->jitterDrop = 1;
  deliverData(oldest);
  withStatistics([](KZME::VideoJitterStatistics& s) { ++s.dropCount; });
}

KZME::SamplePtr VideoJitterProc::dequeue() {
  if (_queue.isEmpty()) return nullptr;
  const KZME::SamplePtr& frame = _queue.at(0);
  KZME::VideoSampleParam* param = videoParamOf(frame);
  // Converted once per frame: the converter follows differences between
  // consecutive inputs.
  const uint32_t videoMs = static_cast<uint32_t>(_tsConverter.toMilliseconds(static_cast<int32_t>(param->pts_ms)));
  _queueTarget.add(videoMs, param->jitterInTime);
  if (!releaseRule(frame, videoMs)) return nullptr;

  ++_releasedCount;
  if (_releasedCount < 5) {
    KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:df timestamp=%llu oriSeq=%u c=%d, s=%d",
                static_cast<unsigned long long>(param->pts_ms), static_cast<unsigned>(param->seq),
                static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
  }
  // Read after the pacing wait: the release happens now.
  const uint64_t now = KZPLAT::currentTimeMs();
  // Bounded so that the smoothed figures built on it stay within int.
  _lastQueueDelay = static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(now - param->jitterInTime), 0, 1000000));
  _lastHeldQueueDelay =
      static_cast<int>(std::clamp<int64_t>(pacedSince(param->jitterInTime), 0, int64_t(_lastQueueDelay)));
  _frameDuration = _intervalEstimator.update(videoMs, param->frameIndex);
  const int64_t sinceRelease = static_cast<int64_t>(now - _lastReleaseTime);
  const int64_t videoStep = signedDiff32(videoMs, _lastReleasedVideoMs);
  const uint64_t releaseJitter = static_cast<uint64_t>(std::llabs(static_cast<long long>(sinceRelease - videoStep)));
  withStatistics([&](KZME::VideoJitterStatistics& s) { s.releaseJitterSum += releaseJitter; });
  _lastReleaseTime = now;
  _lastReleasedVideoMs = videoMs;
  KZME::SamplePtr released = _queue.pop();
  _queuedShared.store(static_cast<int>(_queue.size()), std::memory_order_relaxed);
  return released;
}

bool VideoJitterProc::releaseRule(const KZME::SamplePtr& frame, uint32_t videoMs) {
  _lastReleaseInStep = false;
  if (_avSyncDisabled.load()) return true;
  const KZME::VideoSampleParam* param = videoParamOf(frame);
  const uint32_t source = sourceOf(*param);
  if (source != _csrc.load()) {
    _csrc.store(source);
    KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:%p deque first c=%d, s=%d", static_cast<void*>(this),
                static_cast<int>(source), static_cast<int>(_ssrc));
    return true;
  }

  const uint32_t v = videoMs;
  const bool lipSync = _lipSync.load();
  KZPLAT::Nullable<uint32_t> audio;
  if (source != 0 && lipSync) {
    KZPLAT::AutoLock lock(&_mutex);
    if (_ptsSource) audio = _ptsSource->getTimeStamp(source, false);
  }

  double factor = 1.0;
  bool hasDiff = false;
  int d = 0;
  bool big = false;
  if (!audio.isEmpty()) {
    uint32_t vs = v;
    if (lipSync) vs = v + static_cast<uint32_t>(_avTsDelta.load()) - static_cast<uint32_t>(processingDelay());
    // An absurd difference (audio and video times with no common reference
    // yet) is no clock to follow: the frame is paced as without audio, so
    // that a backlog (after an outage, say) still drains by its queue time
    // instead of being held to real time for good.
    hasDiff = audioVideoDifference(audio.value(), vs, &d);
    _audioLead = signedDiff32(audio.value(), static_cast<uint32_t>(KZPLAT::currentTimeMs()));
    _audioLeadKnown = true;
  }
  if (hasDiff) {
    // How far from their sound the frames before this one left the stage.
    factor = paceFactor(static_cast<int>(_syncD));
    _lastSyncVideoMs = v;
  } else if (v - _lastSyncVideoMs > 2000) {
    // Frames are held as long as their arrival spread asks: on a clean link
    // a few tens of ms rather than a fixed 150.
    factor = paceFactor(_frameDuration > 90 ? static_cast<int>(_selfQt)
                                            : static_cast<int>(_selfQt - _queueTarget.ms()));
    _syncD = _syncD * 0.97;
  }

  const int held = heldFrameCount();
  if (held > _limit * 4 / 5 && !hasDiff) factor = paceFactor(static_cast<int>(_selfQt - 130));

  const uint64_t now = KZPLAT::currentTimeMs();
  int32_t dl = static_cast<int32_t>(now - _lastReleaseTime);
  if (dl < 0) {
    KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogWarning, "VJC:bad deltaRender=%d. fix to 10 c=%d, s=%d", dl,
                static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
    dl = 10;
  }
  int32_t dt = signedDiff32(v, _lastReleasedVideoMs);
  if (dt > 10000) dt = 33;

  // In 64 bits: a frame far older than the last released one (a step near
  // -2^31) divided by a factor below 1 leaves the 32-bit range. Any negative
  // target is no wait at all, so bounding it below changes nothing.
  int64_t rawTarget;
  if (factor >= 0) {
    rawTarget = static_cast<int64_t>(dt / factor);
  } else if (factor == -1) {
    rawTarget = int64_t(dt) - 1;
  } else {
    rawTarget = int64_t(dt) + 1;
  }
  int32_t target = static_cast<int32_t>(std::max<int64_t>(rawTarget, -1000000));

  // A frame already behind its sound has nothing to wait for: each pacing
  // wait only made it later. On a machine short of cores every wait also
  // cost the stage its turn on a core, so it released no faster than frames
  // came in, and a backlog taken on in a stall stayed for the rest of the
  // call: pictures 300-800 ms behind their sound for 15 s and more. A lone
  // frame that came late, paced to keep the spacing, went another frame
  // interval later, and the stage, seen to hold its frames, never had the
  // sound wait for them: pictures 100-400 ms behind for whole calls.
  const bool catchUp = hasDiff && d > kCatchUpBehindMs;
  _lastPacingWait = 0;
  if (dl < target && !catchUp) {
    if (hasDiff && (d >= 150 || d < -150)) {
      KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:abd vd=%d,dl=%d,dt=%d,ct=%d,idr=%d,sz=%d,rt=%f c=%d, s=%d",
                  d, dl, target, static_cast<int>(now - param->jitterInTime), static_cast<int>(param->isKeyFrame),
                  static_cast<int>(frame->getUsedSize()), factor, static_cast<int>(_csrc.load()),
                  static_cast<int>(_ssrc));
    }
    const double longest = _frameDuration * 2 + 50;
    if (dl > longest) {
      // Nothing went out for longer than any pacing wait (an outage, a
      // sender's pause): the first frame after it has waited enough.
      // Paced against the frame released before the gap, it waited
      // another two frames and more while the picture stood frozen.
      target = dl;
    } else if (target - dl > longest) {
      KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:ts error vd=%d,dl=%d,dt=%d,rt=%f c=%d, s=%d",
                  hasDiff ? d : -1, dl, target, factor, static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
      target = dl + static_cast<int32_t>(longest);
    }
    // A wait ends when the stage's thread gets a core again: on a machine
    // short of cores that came 100 ms and more after the wait asked for, and
    // every paced frame left that much behind its sound. The wait is asked
    // that much shorter; one not worth asking for is not made, and the
    // lateness learnt fades then, so that a quieter machine paces again.
    const int32_t wait = target - dl - static_cast<int32_t>(_wakeLateMs);
    if (wait > 0) {
      _lastPacingWait = wait;
      _pacingWaitMs.store(static_cast<uint32_t>(wait), std::memory_order_release);
      _pacingWaitsBegun.fetch_add(1, std::memory_order_acq_rel);
      const uint64_t asleep = KZPLAT::currentTimeMs();
      KZPLAT::sleepMs(static_cast<uint32_t>(wait));
      _pacingWaitMs.store(0, std::memory_order_release);
      const uint64_t awake = KZPLAT::currentTimeMs();
      // The wait as asked: what the thread overslept it is time starved of
      // a core, not time the stage chose to hold its frames.
      _pacingLog[_pacingLogNext % kPacingLog] = PacingWait{asleep, std::min<uint64_t>(awake, asleep + wait)};
      ++_pacingLogNext;
      const int64_t late = static_cast<int64_t>(awake - asleep) - wait;
      _wakeLateMs = (_wakeLateMs * 7 + static_cast<double>(std::clamp<int64_t>(late, 0, kMaxWakeLateMs))) / 8;
    } else if (target > dl) {
      _wakeLateMs *= kWakeLateFade;
    }
  }

  if (hasDiff) {
    // The difference where the frame leaves: the sound played on while it
    // waited. Taken before the wait, a frame paced to meet its sound read
    // as in step and left a whole wait (a frame interval) behind it.
    const int64_t waited = static_cast<int64_t>(KZPLAT::currentTimeMs() - now);
    d = static_cast<int>(std::clamp<int64_t>(int64_t(d) + waited, -1000000, 1000000));
    _syncD = (_syncD * 4 + d) / 5;
    big = std::abs(d) > 1000;
    withStatistics([&](KZME::VideoJitterStatistics& s) {
      s.missSyncVector.add(d);
      s.missSyncDuration += static_cast<uint64_t>(std::abs(d));
      s.misssSyncTotal += static_cast<uint64_t>(static_cast<int64_t>(d));
      ++s.syncReleaseCount;
    });
    if (big) {
      const KZME::VideoSampleParam* newest = videoParamOf(_queue.at(_queue.size() - 1));
      // The newest frame's video time, from its distance to this one (the
      // converter itself only ever sees frames in release order).
      const uint32_t rate = _tsConverter.rate();
      const uint32_t perMs = (rate == 0 || rate == 1000 || rate < 1000) ? 1 : rate / 1000;
      const int32_t ahead = signedDiff32(static_cast<uint32_t>(newest->pts_ms), static_cast<uint32_t>(param->pts_ms));
      const uint32_t newestMs = v + static_cast<uint32_t>(ahead / static_cast<int32_t>(perMs));
      KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogWarning,
                  "VJC:%p vd (%d) too big, bs (%d), at(%u), vt(%u), rt(%u), dr=%d, dt=%d,r=%f c=%d, s=%d",
                  static_cast<void*>(this), d, held, audio.value(), v, newestMs, dl, target, factor,
                  static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
    }
    _lastDiff = d;
    // What the sound will lack once the raise on its way is in: measured
    // while the sound's buffer grows into it, the frames still read the
    // lateness it meets. A frame seconds away from its sound (a stream
    // resuming after a stall, a sender whose pictures' times fell behind
    // its clock) is nothing the sound's wait can meet: it moves nothing.
    _lastReleaseInStep = !big;
    if (!big) {
      _recentDiffs[_recentDiffNext] = d - raiseOnItsWay(KZPLAT::currentTimeMs());
      _recentDiffNext = (_recentDiffNext + 1) % kLatenessWindow;
      if (_recentDiffCount < kLatenessWindow) ++_recentDiffCount;
    }
  }

  const uint64_t later = KZPLAT::currentTimeMs();
  if (later - _lastStatsTime > 2000) {
    _lastStatsTime = later;
    const uint32_t processDelay = static_cast<uint32_t>(processingDelay());
    const uint32_t idrDelay =
        _idrIntervalAvg < 6000 ? static_cast<uint32_t>(std::min(_syncIdrDelay, kMaxAudioDelayMs)) : 0;
    withStatistics([&](KZME::VideoJitterStatistics& s) {
      s.processDelay = processDelay;
      s.idrAudioDelay = idrDelay;
    });
  }
  return true;
}

int64_t VideoJitterProc::pacedSince(uint64_t sinceMs) const {
  int64_t paced = 0;
  for (size_t back = 1; back <= size_t(kPacingLog) && back <= _pacingLogNext; ++back) {
    const PacingWait& w = _pacingLog[(_pacingLogNext - back) % kPacingLog];
    if (w.toMs <= sinceMs) break;
    paced += static_cast<int64_t>(w.toMs - std::max(w.fromMs, sinceMs));
  }
  return paced;
}

int VideoJitterProc::raiseOnItsWay(uint64_t nowMs) const {
  if (_raiseAsked <= 0 || !_audioLeadKnown || nowMs - _raiseAt >= uint64_t(kRaiseSettleMs)) return 0;
  // The sound's lead over the clock falls by what of the delay is in.
  const int64_t seen = std::max<int64_t>(0, int64_t(_raiseLeadRef) - _audioLead);
  return static_cast<int>(std::max<int64_t>(0, _raiseAsked - seen));
}

int VideoJitterProc::lowerOnItsWay(uint64_t nowMs) const {
  if (_lowerAsked <= 0 || !_audioLeadKnown || nowMs - _lowerAt >= uint64_t(kRaiseSettleMs)) return 0;
  // The sound's lead over the clock grows by what of the lowering is out.
  const int64_t seen = std::max<int64_t>(0, int64_t(_audioLead) - _lowerLeadRef);
  return static_cast<int>(std::max<int64_t>(0, _lowerAsked - seen));
}

bool VideoJitterProc::recentHold(int* held) const {
  if (_recentHoldCount < kLatenessMinFrames) return false;
  int sorted[kLatenessWindow];
  std::copy(_recentHolds, _recentHolds + _recentHoldCount, sorted);
  // The second least: nearly every frame keeps what the lowering leaves.
  int* low = sorted + 1;
  std::nth_element(sorted, low, sorted + _recentHoldCount);
  *held = *low;
  return true;
}

bool VideoJitterProc::recentLateness(int* lateness) const {
  if (_recentDiffCount < kLatenessMinFrames) return false;
  int sorted[kLatenessWindow];
  std::copy(_recentDiffs, _recentDiffs + _recentDiffCount, sorted);
  int* middle = sorted + _recentDiffCount / 2;
  std::nth_element(sorted, middle, sorted + _recentDiffCount);
  *lateness = *middle;
  return true;
}

void VideoJitterProc::controlAudioDelay() {
  const int processDelay = processingDelay();
  _delay = (_delay * 49 + _lastDiff) / 50;
  _allQt = (_allQt * 19 + _lastQueueDelay + processDelay) / 20;
  _selfQt = (_selfQt * 19 + _lastQueueDelay) / 20;
  _pacedQt = (_pacedQt * 19 + _lastPacingWait) / 20;
  _heldQt = (_heldQt * 19 + _lastHeldQueueDelay) / 20;

  int want = _audioDelay;
  const int half = static_cast<int>(_frameDuration / 2);
  const uint64_t nowMs = KZPLAT::currentTimeMs();
  if (_lastReleaseInStep) {
    // How much sooner this frame's sound could have come: what the stage
    // held it for, less how late it still left, once the lowering on its
    // way is out of the sound. A frame at the head of a burst (held little,
    // left late) limits it, not the ones the burst's spacing held behind it.
    _recentHolds[_recentHoldNext] = _lastHeldQueueDelay - _lastDiff - lowerOnItsWay(nowMs);
    _recentHoldNext = (_recentHoldNext + 1) % kLatenessWindow;
    if (_recentHoldCount < kLatenessWindow) ++_recentHoldCount;
  }
  int lateness = 0;
  const bool measured = recentLateness(&lateness);
  int held = 0;
  const bool holdMeasured = recentHold(&held);
  // Video behind its sound that the stage does not hold back (no queue, or
  // none of its own making: on a machine short of cores frames wait for the
  // stage's turn on a core, 80-230 ms) will not catch up by pacing: the
  // audio waits for it, by what the last frames lacked. Taken by the queue
  // time alone, the sound stayed 100-500 ms ahead of the pictures for the
  // whole call; followed by a mean over 50 frames in 10 ms steps, it met
  // pictures 300 ms late only after 15 s and more.
  const int onItsWay = raiseOnItsWay(nowMs);
  const int cover = static_cast<int>(std::min<double>(_frameDuration * kHeldCoverFrames, kMaxHeldCoverMs));
  if (measured && _delay > kInStepBehindMs && lateness > kInStepBehindMs && (_selfQt < half || _pacedQt < half)) {
    want = _audioDelay + lateness - kInStepBehindMs / 2;
  } else if (_audioDelay > 0 && holdMeasured && held > cover && _delay < 40 &&
             (!measured || lateness <= kInStepBehindMs)) {
    // The pictures are no longer late but the sound still waits for them:
    // the stage holds its frames to meet it. Only the stage's own waits
    // count: time a frame's task waited for a core was no choice, and
    // lowering for it left the pictures behind their sound. Lowered 10 ms
    // every 3 s, a wait raised in a spell of late pictures (400 ms at a
    // call's start on a busy machine) stayed for the rest of the call.
    want = _audioDelay - std::min(held - cover, kMaxLowerStepMs);
  }
  want = std::max(want, 0);

  if (_releasedCount % 30 == 0) {
    KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo,
                "VJC:audioDelay=%d, delay=%.1f, late=%d, selfQt=%.1f, heldQt=%.1f, allQt=%.1f, syncD=%.1f, cp=%.1f, "
                "pacedQt=%.1f, out=%d, wakeLate=%.0f c=%d, s=%d",
                _audioDelay, _delay, lateness, _selfQt, _heldQt, _allQt, _syncD, _frameDuration, _pacedQt,
                getOutputDelay(), _wakeLateMs, static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
  }

  if (std::abs(want - _audioDelay) < kAudioDelayStepMs) return;
  const bool raise = want > _audioDelay;
  const int change = raise ? std::max(kAudioDelayStepMs, want - _audioDelay)
                           : std::min(-kAudioDelayStepMs, want - _audioDelay);
  const int step = std::clamp(_audioDelay + change, 0, kMaxAudioDelayMs);
  const uint64_t now = nowMs;
  const uint64_t since = now - _lastAudioDelayChange;
  const bool apply = raise ? (step > _audioDelay && since > 500)
                           : (step < _audioDelay && since > uint64_t(kLowerEveryMs) &&
                              now - _lastRaiseAt > uint64_t(kRaiseSettleMs));
  if (!apply) return;
  if (raise) {
    _raiseAsked = step - _audioDelay + onItsWay;
    _raiseLeadRef = _audioLead;
    _raiseAt = now;
    _lastRaiseAt = now;
    _recentDiffCount = 0;
    _recentDiffNext = 0;
    _lowerAsked = 0;
  } else {
    _raiseAsked = 0;
    _lowerAsked = _audioDelay - step + lowerOnItsWay(now);
    _lowerLeadRef = _audioLead;
    _lowerAt = now;
  }
  // Holds measured before the change say nothing of what it changed.
  _recentHoldCount = 0;
  _recentHoldNext = 0;
  KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:aexp: %d -> %d c=%d, s=%d", _audioDelay, step,
              static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
  _audioDelay = step;
  _audioDelayShared.store(step, std::memory_order_relaxed);
  pushLipSyncDelay();
  withStatistics([&](KZME::VideoJitterStatistics& s) {
    s.forceAudioDelay = static_cast<uint32_t>(_audioDelay);
    s.processDelay = static_cast<uint32_t>(processDelay);
  });
  _lastAudioDelayChange = now;
}

void VideoJitterProc::pushLipSyncDelay() {
  int x = _audioDelay;
  if (_idrIntervalAvg < 6000 && x < _syncIdrDelay) {
    KZPLAT::log(kVideoJitterLogTag, KZPLAT::kLogInfo, "VJC:use syncIdrDelay=%d, dur=%d c=%d, s=%d", _syncIdrDelay,
                static_cast<int>(_idrIntervalAvg), static_cast<int>(_csrc.load()), static_cast<int>(_ssrc));
    // The key frames' queue time comes in the sender's packets (up to
    // 6.4 s): the sound waits for it within the bound of the stage's own
    // ask, not as long as a header says.
    x = std::min(_syncIdrDelay, kMaxAudioDelayMs);
  }
  KZPLAT::AutoLock lock(&_mutex);
  if (_ptsSource) _ptsSource->setLipSyncDelay(_csrc.load(), x);
}

}  // namespace KZVF
