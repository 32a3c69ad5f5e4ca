/*
 * Buffers one capture source's frames between putBuf and getBuf and gathers the figures by which
 * sources are compared. putBuf places each frame by its pts_ms, first against a shared reference
 * time and then against the previous frame, dropping early ones and queueing silence for gaps.
 * getBuf takes the oldest frame and discards one more when a backlog persists. updateEnergy keeps
 * a moving average, while countChannelFrame tallies speech per channel until clearChannelActivity
 * resets it. Stream state has no lock, so calls on one stream must not overlap.
 */
#include "media_engine/src/Audio/AudioDecision/AudioInputStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"

namespace KZAF {

namespace {
std::atomic<int> g_fileIndex{0};
}

AudioDump::~AudioDump() {
  int seen = g_fileIndex.load();
  while (seen < _fileIndex && !g_fileIndex.compare_exchange_weak(seen, _fileIndex)) {
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioDump::deconstruct g_fileIndex %d", g_fileIndex.load());
}

void AudioDump::enable(bool enabled, int mode, int unused) {
  (void)enabled;
  (void)unused;
  _mode = mode;
}

void AudioDump::write(const std::shared_ptr<KZPLAT::Sample>& sample, bool bestChoice) {
  (void)sample;
  (void)bestChoice;
}

AudioInputStream::AudioInputStream(const KZME::AudioDeviceSource& source, int capacity, bool dumpFlag, int dumpMode,
                                   const std::string& dumpName)
    : _source(source),
      _dumpFlag(dumpFlag),
      _dumpMode(dumpMode),
      _dump(dumpName),
      _queue(static_cast<size_t>(std::max(capacity, 1))) {
  clampSource();
  if (_source.et > 0) _priorityHold = 25;
  // A cid of 0 to 999 is itself the channel; from 1000 up the channel starts at 0 and setChannel
  // supplies it later.
  _channel = (_source.cid >= 0 && _source.cid <= 999) ? _source.cid : 0;
  _bestChoice = _source.dt == 0;
  _energyHistory.assign(static_cast<size_t>(_energyWindow), 0);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "pelgar add source %s", _source.toString().c_str());
  setDump(dumpFlag, dumpMode);
}

AudioInputStream::~AudioInputStream() {
  while (!_queue.isEmpty()) _queue.pop();
  _channelActivity.clear();
}

// weight() and et() read _source directly, so these limits must be applied again after each
// assignment to it.
void AudioInputStream::clampSource() {
  if (_source.weight < 1) _source.weight = 1;
  if (_source.et < 0) _source.et = 0;
}

// Swaps the settings only: queued frames, counters and the put timeline carry over, so audio
// already buffered still comes out of getBuf. A positive et sets the hold back to 25.
void AudioInputStream::updateParam(const KZME::AudioDeviceSource& source) {
  _source = source;
  clampSource();
  if (_source.et > 0) _priorityHold = 25;
  _bestChoice = _source.dt == 0;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "pelgar updataParam source %s", _source.toString().c_str());
}

void AudioInputStream::setChannel(int channel) {
  if (_source.cid >= 1000) _channel = channel;
}

void AudioInputStream::setLocalReserve(int frames) {
  if (_source.local) _localReserve = frames;
}

void AudioInputStream::setDump(bool flag, int mode) {
  _dumpFlag = flag;
  _dumpMode = mode;
  _dump.enable(flag, mode, 0);
}

// For a local source the reserve is hidden: 3 queued with a reserve of 2 reports 1. getBuf does
// not apply the reserve and pops whenever a frame is queued.
int AudioInputStream::availableCount() const {
  const int count = static_cast<int>(_queue.size());
  if (!_source.local) return count;
  return std::max(count - _localReserve, 0);
}

void AudioInputStream::logPut(const char* what, int64_t timestamp, int64_t reference) const {
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "AudioInputStream::putBuf %s device %s  tm_ms %lld fsttime %lld put(cng %d suc %lld fail %lld) get(suc "
              "%lld abandond %lld fail %lld) curtime %lld delay %lld",
              what, _source.di.c_str(), static_cast<long long>(timestamp), static_cast<long long>(reference),
              _silenceFrames, static_cast<long long>(_putSuccess), static_cast<long long>(_putFailure),
              static_cast<long long>(_getSuccess), static_cast<long long>(_getAbandoned),
              static_cast<long long>(_getEmpty), static_cast<long long>(KZPLAT::currentTimeMs()),
              static_cast<long long>(_averageDelay));
}

void AudioInputStream::pushSilence(int64_t timestamp) {
  ++_silenceFrames;
  if (_silenceFrames % 50 == 0) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "AudioInputStream: create CNG pkt %d\n", _silenceFrames);
  }
  // 1920 bytes are 20 ms of 16-bit mono at 48000 Hz: 960 samples of 2 bytes.
  std::shared_ptr<KZPLAT::Sample> frame = KZME::createAudioSample(kSilenceFrameBytes);
  if (!frame || frame->getData() == nullptr) return;
  std::memset(frame->getData(), 0, kSilenceFrameBytes);
  frame->setUsedSize(kSilenceFrameBytes);
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  param->format.sampleRate = 48000;
  param->vad = 0;
  param->pts_ms = static_cast<uint64_t>(timestamp);
  param->deviceChannel = static_cast<uint32_t>(_channel);
  if (_dumpFlag) _dump.write(frame, _bestChoice);
  if (!_queue.isFull()) _queue.push(std::move(frame));
}

void AudioInputStream::putBuf(const std::shared_ptr<KZPLAT::Sample>& frame, int64_t referenceFirstTime) {
  if (!frame) return;
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  if (param == nullptr) return;
  param->deviceChannel = static_cast<uint32_t>(_channel);
  const int64_t timestamp = static_cast<int64_t>(param->pts_ms);

  int64_t gap = 0;
  int64_t filler = 0;
  // The first frame is measured against the shared reference, so a source that starts late is
  // padded from there: reference 1000 and pts 1060 give gap 60 and, with room, silence at 1000,
  // 1020 and 1040.
  if (_putSuccess == 0 && !_hasLastPut) {
    gap = timestamp - referenceFirstTime;
    filler = referenceFirstTime;
  } else if (_hasLastPut) {
    gap = timestamp - _lastPutTimestamp;
    filler = _lastPutTimestamp + kFrameMs;
    // One frame length is the normal step, so only the excess counts as missing: 1000 followed by
    // 1060 leaves 40, hence silence at 1020 and 1040. Smaller and backward steps stay unchanged.
    if (gap >= kFrameMs) gap -= kFrameMs;
  }

  _delaySum += static_cast<int64_t>(KZPLAT::currentTimeMs()) - timestamp;
  if (++_delayCount >= kDelayWindow) {
    _averageDelay = _delaySum / _delayCount;
    _delaySum = 0;
    _delayCount = 0;
  }

  // Up to 10 ms backward is accepted. A frame dropped here leaves _lastPutTimestamp alone, so the
  // next one is judged against the same point.
  if (gap < -10) {
    if (_putFailure % 5 == 0) logPut("early", timestamp, referenceFirstTime);
    ++_putFailure;
    return;
  }
  if (gap >= kFrameMs && _silenceFilling) {
    // Two slots are held back so the real frame still fits after the silence. In a nearly full
    // queue this is zero or negative and the loop does not run: capacity 10 with 9 queued gives
    // -1.
    const int64_t room = static_cast<int64_t>(_queue.capacity()) - static_cast<int64_t>(_queue.size()) - 2;
    const int64_t n = std::min<int64_t>(gap / kFrameMs, room);
    for (int64_t i = 0; i < n; ++i) {
      pushSilence(filler);
      filler += kFrameMs;
    }
  }
  // The timeline advances even when the queue is full and the frame is lost, so the next frame
  // sees a normal step and adds no silence.
  _lastPutTimestamp = timestamp;
  _hasLastPut = true;
  if (_queue.isFull()) {
    if (_putFailure % 30 == 0) logPut("fail", timestamp, referenceFirstTime);
    ++_putFailure;
  } else {
    _queue.push(frame);
    ++_putSuccess;
  }
  if (_dumpFlag) _dump.write(frame, _bestChoice);
  if (_putSuccess < 30 || (_putSuccess + _putFailure) % 150 == 0) logPut("", timestamp, referenceFirstTime);
}

std::shared_ptr<KZPLAT::Sample> AudioInputStream::getBuf(bool lagCounting) {
  if (_queue.isEmpty()) {
    if (_getEmpty % 30 == 0) {
      KZPLAT::log("ME", KZPLAT::kLogInfo,
                  "AudioInputStream::getBuf device %s  putBuf %lld abandonedBufd %lld getValid %lld getEmpty %lld",
                  _source.di.c_str(), static_cast<long long>(_putSuccess), static_cast<long long>(_getAbandoned),
                  static_cast<long long>(_getSuccess), static_cast<long long>(_getEmpty));
    }
    ++_getEmpty;
    _lagCount = 0;
    return nullptr;
  }
  ++_getSuccess;
  // Counted before the pop, so 2 means one stays behind. A single read with less, or with counting
  // off, restarts the run.
  if (lagCounting && availableCount() >= 2) {
    ++_lagCount;
  } else {
    _lagCount = 0;
  }
  std::shared_ptr<KZPLAT::Sample> frame = _queue.pop();
  if (_lagCount >= kLagReads && !_queue.isEmpty()) {
    // A backlog that stands for a second costs one frame of delay.
    _lagCount = 0;
    ++_getAbandoned;
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "AudioInputStream::getBuf device %s  putBuf %lld abandonedBufd %lld getValid %lld abond %lld getEmpty "
                "%lld",
                _source.di.c_str(), static_cast<long long>(_putSuccess), static_cast<long long>(_getAbandoned),
                static_cast<long long>(_getSuccess), static_cast<long long>(_getAbandoned),
                static_cast<long long>(_getEmpty));
    frame = _queue.pop();
  }
  return frame;
}

// Returns the mean of the newest energies minus 90: with 30 and 50 stored, 80 / 2 - 90 = -50.
// Until the window fills, it divides by the number stored so far.
int AudioInputStream::updateEnergy(int voice, int energy) {
  const size_t window = static_cast<size_t>(std::max(_energyWindow, 1));
  if (_energyHistory.size() != window) {
    // A new window length starts the window afresh.
    _energyHistory.assign(window, 0);
    _energyHead = 0;
    _energyCount = 0;
    _energySum = 0;
  }
  if (_energyCount >= window) {
    _energySum -= _energyHistory[_energyHead];
    _energyHead = (_energyHead + 1) % window;
    --_energyCount;
  }
  _lastVoice = voice;
  // No negative value may enter the sum, because the division below is unsigned.
  const int e = std::max(energy, 0);
  _energyHistory[(_energyHead + _energyCount) % window] = e;
  ++_energyCount;
  _energySum += e;
  _averageEnergy = static_cast<int>(static_cast<unsigned>(_energySum) / static_cast<unsigned>(_energyCount)) - 90;
  return _averageEnergy;
}

void AudioInputStream::countChannelFrame(int channel, int voice, int energy) {
  ChannelActivity& entry = _channelActivity[channel];
  ++entry.frames;
  // Valid needs voice and an energy above 30: 31 - 90 = -59 passes, 30 gives -60 and does not.
  if (energy - 90 > -60 && voice > 0) ++entry.valid;
}

void AudioInputStream::clearChannelActivity() {
  for (auto& entry : _channelActivity) entry.second = ChannelActivity();
}

// Picks the channel with the most valid frames; on a tie the lowest number stays, as the map is
// ascending. Starting from -1 lets a channel without valid frames win. On false the outputs are
// not written.
bool AudioInputStream::getActiveBestChoiceChannelInfo(int window, int* bestChannel, int* validCount, int* frames,
                                                      int* speakingCount) const {
  int best = -1;
  int bestValid = -1;
  int bestFrames = 0;
  int speaking = 0;
  bool any = false;
  for (const auto& entry : _channelActivity) {
    // Cleared entries stay in the map with zero frames and must not count as heard.
    if (entry.second.frames == 0) continue;
    any = true;
    if (entry.second.valid > bestValid) {
      bestValid = entry.second.valid;
      best = entry.first;
      bestFrames = entry.second.frames;
    }
    // With a window of 150 a channel needs 19 valid frames: 19 * 8 = 152 reaches it, 18 * 8 = 144
    // does not.
    if (entry.second.valid * 8 >= window) ++speaking;
    KZPLAT::log("ME", KZPLAT::kLogDebug,
                "AudioInputStream::getActiveBestChoiceChannelInfo %s channel %d phychannel %d totalsend %d valid %d "
                "maxvalid %d size %d validNums %d",
                _source.di.c_str(), entry.first, _channel, window, entry.second.valid, bestValid, entry.second.frames,
                speaking);
  }
  if (!any) return false;
  if (_source.cid < 1000) speaking = std::min(speaking, 1);
  *bestChannel = best;
  *validCount = bestValid;
  *frames = bestFrames;
  *speakingCount = speaking;
  return true;
}

}  // namespace KZAF
