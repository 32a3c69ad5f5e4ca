/*
 * Converts playback blocks to the device's format and keeps them in a byte ring until the device
 * side reads them. onProcessData measures a block, mixes in a playing sound, resamples, limits and
 * writes to the ring; getData takes exact byte counts out, and fillFrom has an adaptor produce
 * until the ring holds enough. Blocks are dropped until handleAudioOutFormatChanged has supplied a
 * valid output format. The resampler depends on inputFormat and outputFormat, the limiter on
 * outputFormat, so they are replaced when these change. getFormat is a copy of outputFormat under
 * its own lock for the reading side.
 */
#include "media_engine/src/Audio/AudioOutput/AudioOutputProcessor.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioAdaptor/AudioAdaptorProcessor.h"
#include "media_engine/src/Audio/AudioDataCountLog.h"

namespace KZAF {

namespace {

// Decides on the container size because the samples are read and written in steps of two bytes.
bool isInt16Pcm(const PCMFormat& f) { return f.formatType == PCM_FORMAT_PCM && f.containerSize == 16; }

// Mean square of the block scaled to 32768^2: 16-bit values taken as
// fractions of full scale, float values as they are; other layouts 0.
unsigned blockEnergy(const KZPLAT::Sample& sample, const PCMFormat& f) {
  const uint8_t* data = sample.getData();
  if (data == nullptr) return 0;
  double sum = 0;
  size_t count = 0;
  if (isInt16Pcm(f)) {
    count = sample.getUsedSize() / 2;
    for (size_t i = 0; i < count; ++i) {
      int16_t v;
      std::memcpy(&v, data + 2 * i, 2);
      const double x = v / 32768.0;
      sum += x * x;
    }
  } else if (f.formatType == PCM_FORMAT_IEEE_FLOAT && f.containerSize == 32) {
    count = sample.getUsedSize() / 4;
    for (size_t i = 0; i < count; ++i) {
      float v;
      std::memcpy(&v, data + 4 * i, 4);
      sum += double(v) * double(v);
    }
  }
  if (count == 0) return 0;
  // A constant 16384 has a mean square of 0.25 and gives 268435456. Float values may exceed full
  // scale: a constant 2.0 gives 4294967296, one more than a 32-bit unsigned holds, hence the
  // clamp.
  const double scaled = sum / double(count) * 32768.0 * 32768.0;
  return scaled >= double(std::numeric_limits<unsigned>::max()) ? std::numeric_limits<unsigned>::max()
                                                                  : static_cast<unsigned>(scaled);
}

}  // namespace

// The base has taken over name by the time the members are built, so the dump's file name uses
// _name. callback is not owned and may be null.
AudioOutputProcessor::AudioOutputProcessor(int32_t sessionId, AudioOutputCallback* callback, std::string name)
    : NoneThreadProcessor(std::move(name)),
      callback(callback),
      ring(kRingBytes, "CircularBuffer"),
      speakerTestDump("audio_speaker_test.pcm", 0),
      spkOutDump("audio_spkout(" + _name + ").pcm", 0),
      sessionId(sessionId) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioOutputProcessor construct %s, sessionId=%d", _name.c_str(),
              sessionId);
}

AudioOutputProcessor::~AudioOutputProcessor() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioOutputProcessor destruct %s", _name.c_str());
  sound.reset();
  if (drc != nullptr) Drc_Free(drc);
  drc = nullptr;
  destroyResampler();
  spkOutDump.postSetMode(AudioDataDebugger::kModeOff);
  speakerTestDump.postSetMode(AudioDataDebugger::kModeOff);
}

void AudioOutputProcessor::destroyResampler() {
  if (resampler != nullptr) AudioResample_Destroy(&resampler);
  resampler = nullptr;
}

// Expects the old resampler to be gone already. Float input is resampled as float, anything else
// as 16-bit; after a failure the pointer is null again.
bool AudioOutputProcessor::createResampler() {
  const uint32_t type = inputFormat.formatType == PCM_FORMAT_IEEE_FLOAT ? AUDIO_RESAMPLE_FLOAT32 : AUDIO_RESAMPLE_INT16;
  if (AudioResample_Create(&resampler, &inputFormat, &outputFormat, AUDIO_RESAMPLE_QUALITY_MEDIUM, type) != HR_S_OK) {
    destroyResampler();
    return false;
  }
  return true;
}

// Mixes in place and before conversion, so the sound's bytes are taken as raw 16-bit samples in
// the input format. While the input has another layout the sound waits: its position does not
// move.
void AudioOutputProcessor::mixSound(const KZME::SamplePtr& sample) {
  if (!soundPlaying || !sound || soundSize == 0 || !isInt16Pcm(inputFormat)) return;
  const uint32_t blockBytes = sample->getUsedSize();
  uint8_t* data = sample->getData();
  // Only what is left of the sound mixes: the rest of a longer block keeps
  // its input samples.
  const uint32_t mixBytes = soundPos < soundSize ? std::min(blockBytes, soundSize - soundPos) : 0;
  for (uint32_t i = 0; i + 1 < mixBytes; i += 2) {
    int16_t in, snd;
    std::memcpy(&in, data + i, 2);
    std::memcpy(&snd, sound.get() + soundPos + i, 2);
    // Both sides are halved so the sum cannot overflow: two samples of -32768 give -32768, two of
    // 32767 give 32766. The input is therefore at half level where a sound is mixed in.
    const int16_t out = static_cast<int16_t>((in >> 1) + (snd >> 1));
    std::memcpy(data + i, &out, 2);
  }
  soundPos += blockBytes;
  if (uint64_t(soundPos) + blockBytes >= soundSize) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: buzzer play once");
    soundPos = 0;
    soundPlaying = false;
    if (callback != nullptr) callback->onBuzzerStateChanged(false);
  }
}

// On success bytes points into the converted buffer, which the next call overwrites. False means
// the buffer could not grow; a failed conversion returns true with length 0, so the caller queues
// nothing but still passes the sample downstream.
bool AudioOutputProcessor::resampleBlock(const KZME::SamplePtr& sample, const uint8_t*& bytes, uint32_t& length) {
  const uint32_t inFrameBytes = PcmFormat_BytesPerFrame(&inputFormat);
  const uint32_t outFrameBytes = PcmFormat_BytesPerFrame(&outputFormat);
  const uint32_t inFrames = inFrameBytes ? sample->getUsedSize() / inFrameBytes : 0;
  const int32_t outFrames = AudioResample_GetOutputSize(resampler, static_cast<int32_t>(inFrames));
  const uint32_t capacity = static_cast<uint32_t>(outFrames > 0 ? outFrames : 0) * outFrameBytes;
  // The buffer grows but does not shrink, so blocks of a steady size allocate once.
  if (converted.size() < capacity) {
    try {
      converted.resize(capacity);
    } catch (const std::bad_alloc&) {
      KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: AudioOutputProcessor(%s)::onProcessData: buffer NULL",
                  _name.c_str());
      return false;
    }
  }
  if (capacity > 0) std::memset(converted.data(), 0, capacity);
  uint32_t consumed = 0;
  uint32_t produced = 0;
  const HRESULT hr = AudioResample_Process(resampler, sample->getData(), inFrames * inFrameBytes, &consumed,
                                           converted.data(), capacity, &produced);
  if (hr < 0) {
    KZPLAT::log("ME", KZPLAT::kLogError,
                "Audio:: AudioOutputProcessor(%s)::onProcessData: resample nok, inSize=%u, outSize=%u, hr=0x%x",
                _name.c_str(), sample->getUsedSize(), capacity, static_cast<unsigned>(hr));
    produced = 0;
  }
  bytes = converted.data();
  length = produced;
  return true;
}

// Returns false for a block without audio param or data, while there is no valid output format,
// when the conversion buffer cannot grow or when the ring refuses the bytes; such a block is not
// delivered downstream either.
bool AudioOutputProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  const auto* param = sample ? dynamic_cast<const KZME::AudioSampleParam*>(sample->getParam()) : nullptr;
  if (param == nullptr || sample->getData() == nullptr) return false;
  // Measured before a sound is mixed in, so the statistics show the incoming signal. The block
  // counts as input even if a later step drops it.
  const unsigned energy = blockEnergy(*sample, param->format);
  {
    KZPLAT::AutoLock lock(&statisticsLock);
    statistics.increaseInputCount();
    statistics.addOutputEnergy(energy);
  }
  if (!ValidatePCMFormat(&outputFormat)) return false;

  if (!PcmFormat_Equal(&param->format, &inputFormat)) {
    KZPLAT::log("ME", KZPLAT::kLogError,
                "Audio:: AudioOutputProcessor(%s) onProcessData input format changed from "
                "(rate:%u,channels:%u,bits:%u) to  (rate:%u,channels:%u,bits:%u)",
                _name.c_str(), inputFormat.sampleRate, inputFormat.numChannels, inputFormat.bitsPerSample,
                param->format.sampleRate, param->format.numChannels, param->format.bitsPerSample);
    inputFormat = param->format;
    destroyResampler();
    // Equal formats need no resampler, so the pointer stays null and the block goes to the ring as
    // it is.
    if (!PcmFormat_Equal(&inputFormat, &outputFormat) && !createResampler()) {
      KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: AudioOutputProcessor(%s)::onProcessData create resample failed",
                  _name.c_str());
    }
  }

  mixSound(sample);

  // These describe the sample's own memory unless resampleBlock redirects them to the converted
  // buffer.
  const uint8_t* bytes = sample->getData();
  uint32_t length = sample->getUsedSize();
  if (resampler != nullptr && !resampleBlock(sample, bytes, length)) return false;
  // The limiter is made for the output format, so it runs on the block once
  // it is in that format.
  const uint32_t outFrameBytes = PcmFormat_BytesPerFrame(&outputFormat);
  const bool inOutputFormat = resampler != nullptr || PcmFormat_Equal(&param->format, &outputFormat);
  if (drc != nullptr && inOutputFormat && outFrameBytes > 0 && length >= outFrameBytes) {
    // Without a resampler bytes is the sample's own memory, so the limiter also changes what
    // deliverData hands on.
    Drc_Process(drc, const_cast<uint8_t*>(bytes), length / outFrameBytes);
  }

  if (length > 0 && ring.write(bytes, length) != 0) {
    ++pushFailCount;
    // Of the failures in a row, 1 to 9 are logged, then 1000 to 1009, 2000 to 2009 and so on, so a
    // ring that stays full does not flood the log.
    if (pushFailCount % 1000 < 10) {
      KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: AudioOutputProcessor(%s)::onProcessData: push ring buffer fail, %dth times",
                  _name.c_str(), static_cast<int>(pushFailCount));
    }
    return false;
  }
  pushFailCount = 0;
  if (param->rxTs != 0) {
    // The unsigned 32-bit subtraction survives a wrap of the clock: now 5 against an entry time of
    // 4294967290 gives 11 ms. Blocks with an rxTs of 0 are left out of the delay mean.
    const uint32_t delay = static_cast<uint32_t>(KZPLAT::currentTimeMs()) - param->rxTs;
    KZPLAT::AutoLock lock(&statisticsLock);
    statistics.totalDelayTime += delay;
    statistics.totalDelayClcNum += 1;
  }
  // Downstream gets the incoming sample in its input format, with the sound mixed in, not the
  // resampled bytes.
  deliverData(sample);
  return true;
}

// Pulls until the ring holds the requested bytes and returns false as soon as the adaptor's
// outputData does. True does not promise the full amount, so getData checks the ring again.
bool AudioOutputProcessor::fillFrom(AudioAdaptorProcessor& adaptor, uint32_t bytes, uint32_t deviceQueuedMs) {
  PCMFormat format;
  {
    KZPLAT::AutoLock lock(&getFormatLock);
    format = getFormat;
  }
  const uint64_t bytesPerSecond = uint64_t(PcmFormat_BytesPerFrame(&format)) * format.sampleRate;
  uint32_t buffered = ring.getStoredBytes();
  while (buffered < bytes) {
    // The adaptor is told how much audio is queued ahead of its next frame: 1920 bytes at 48 kHz
    // mono 16-bit are 1920 * 1000 / 96000 = 20 ms, plus what the device still holds. With a byte
    // rate of 0 the ring counts as 0 ms.
    const uint32_t ringMs = bytesPerSecond == 0 ? 0 : uint32_t(uint64_t(buffered) * 1000 / bytesPerSecond);
    if (!adaptor.outputData(deviceQueuedMs + ringMs)) return false;
    // A frame the ring could not keep (no valid device format, a request
    // beyond its size) ends the pull instead of spinning on it.
    const uint32_t now = ring.getStoredBytes();
    if (now <= buffered) break;
    buffered = now;
  }
  return true;
}

// Hands out exactly the requested bytes or null. A ring that holds too little is left untouched,
// so its data waits for a later call.
KZME::SamplePtr AudioOutputProcessor::getData(uint32_t bytes) {
  const uint64_t count = ++getDataCount;
  logAudioDataCount(_name.c_str(), count);
  if (bytes == 0 || ring.getStoredBytes() < bytes) return nullptr;
  PCMFormat format;
  {
    KZPLAT::AutoLock lock(&getFormatLock);
    format = getFormat;
  }
  if (!ValidatePCMFormat(&format)) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: AudioOutputProcessor(%s)::getData, incorrect format %u, %u, %u, %u, %u, %u",
                _name.c_str(), format.formatType, format.sampleRate, format.numChannels, format.channelMask,
                format.bitsPerSample, format.containerSize);
    return nullptr;
  }
  KZME::SamplePtr out = KZME::createAudioSample(bytes);
  if (!out || out->getData() == nullptr) return nullptr;
  auto* param = out->getParam<KZME::AudioSampleParam>();
  param->format = format;
  param->session = sessionId;
  {
    KZPLAT::AutoLock lock(&statisticsLock);
    statistics.increaseOutputCount();
  }
  // A format change may have emptied the ring since the check above.
  if (ring.read(out->getData(), bytes) != 0) return nullptr;
  out->setUsedSize(bytes);
  return out;
}

void AudioOutputProcessor::handleAudioOutFormatChanged(PCMFormat format) {
  runTask(KZME_MAKE_TASK(this, &AudioOutputProcessor::applyOutputFormat, format));
}

void AudioOutputProcessor::applyOutputFormat(PCMFormat format) {
  float gain = 1.0f;
  float limit = 1.0f;
  KZME::EngineConfig::getInstance().getAudioOutDRCParam(gain, limit);
  // An unchanged format ends here, so new gain and limit values from the configuration take effect
  // with the next format change.
  if (PcmFormat_Equal(&format, &outputFormat)) return;
  if (!ValidatePCMFormat(&format)) {
    KZPLAT::log("ME", KZPLAT::kLogError,
                "Audio:: AudioOutputProcessor(%s)::handleAudioOutFormatChanged, wrong format(%u, %u, %u, %u, %u, %u)",
                _name.c_str(), format.formatType, format.sampleRate, format.numChannels, format.channelMask,
                format.bitsPerSample, format.containerSize);
    return;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "Audio:: AudioOutputProcessor(%s)::handleAudioOutFormatChanged, new format(rate:%u, chans:%u, bits:%u), "
              "outDRCGain %f, outDRCLimit %f",
              _name.c_str(), format.sampleRate, format.numChannels, format.bitsPerSample, double(gain), double(limit));
  outputFormat = format;
  {
    KZPLAT::AutoLock lock(&getFormatLock);
    getFormat = format;
  }
  destroyResampler();
  if (!PcmFormat_Equal(&inputFormat, &outputFormat)) {
    if (!createResampler()) {
      KZPLAT::log("ME", KZPLAT::kLogError,
                  "Audio:: AudioOutputProcessor(%s)::handleAudioOutDeviceParamChanged create resample failed",
                  _name.c_str());
    }
    // The queued bytes were made for the previous output format; dropping them keeps them from
    // being read as the new one.
    ring.reset();
  }
  // The old limiter was made for the previous output format, so it is replaced even if gain and
  // limit are the same.
  if (drc != nullptr) Drc_Free(drc);
  drc = nullptr;
  // Gain 1.0 with limit 1.0 is neutral and gets no limiter, gain 1.0 with limit 0.9 gets one.
  // Values out of range, such as gain 2.0 with limit 1.5, also leave drc null, and onProcessData
  // then skips the limiting step.
  const bool neutral = gain >= 0.99f && gain <= 1.01f && limit >= 0.945f;
  if (!neutral && gain > 0 && limit > 0 && limit <= 1) drc = Drc_Create(&outputFormat, gain, limit);
}

// Raises no event; the callers do, since they know whether a sound ended or is being replaced.
void AudioOutputProcessor::stopSound() {
  soundPlaying = false;
  sound.reset();
  soundSize = soundPos = 0;
}

void AudioOutputProcessor::handleStartPlaySound(std::string path) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: start play sound, file = %s", path.c_str());
  // Read before stopSound clears it: if the new file cannot be loaded, the callback still learns
  // that the old sound ended. A successful replacement raises a new start without a stop in
  // between.
  const bool wasPlaying = soundPlaying;
  stopSound();
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: start play sound, file open failed!");
    if (wasPlaying && callback != nullptr) callback->onBuzzerStateChanged(false);
    return;
  }
  long length = -1;
  if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: start play sound, filesize = %d", static_cast<int>(length));
  // A sound that cannot be loaded whole-or-in-part plays nothing and raises
  // no start (an empty file, a folder, a failed read or allocation).
  uint32_t loaded = 0;
  if (length > 0 && length <= std::numeric_limits<int32_t>::max() && fseek(f, 0, SEEK_SET) == 0) {
    sound.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
    if (sound) {
      while (loaded < static_cast<uint32_t>(length)) {
        const size_t got = fread(sound.get() + loaded, 1, static_cast<size_t>(length) - loaded, f);
        if (got == 0) break;
        loaded += static_cast<uint32_t>(got);
      }
    }
  }
  fclose(f);
  if (loaded == 0) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: start play sound, file load failed!");
    stopSound();
    if (wasPlaying && callback != nullptr) callback->onBuzzerStateChanged(false);
    return;
  }
  // The bytes actually read bound the playback, not the file length, so a short read does not mix
  // memory that was never filled.
  soundSize = loaded;
  soundPlaying = true;
  if (callback != nullptr) callback->onBuzzerStateChanged(true);
}

// The path is just logged: whatever sound is playing stops, and the stop event is raised even when
// none was.
void AudioOutputProcessor::handleStopPlaySound(std::string path) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: stop play sound, file = %s", path.c_str());
  stopSound();
  if (callback != nullptr) callback->onBuzzerStateChanged(false);
}

void AudioOutputProcessor::postStartPlaySound(const std::string& path) {
  postTask(KZME_MAKE_TASK(this, &AudioOutputProcessor::handleStartPlaySound, path));
}

void AudioOutputProcessor::postStopPlaySound(const std::string& path) {
  postTask(KZME_MAKE_TASK(this, &AudioOutputProcessor::handleStopPlaySound, path));
}

void AudioOutputProcessor::handleAudioDump(bool enabled) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioOutputProcessor(%s)::handleAudioDump, enabled %d", _name.c_str(),
              enabled ? 1 : 0);
  // Waits for the shared queue. Switching on empties an earlier dump of the same name; a repeated
  // enable leaves the open file alone.
  spkOutDump.postSetMode(enabled ? AudioDataDebugger::kModeRecord : AudioDataDebugger::kModeOff);
}

// Playback mode loads the test file into the debugger's memory and off frees it; the blocks
// processed here stay the same.
void AudioOutputProcessor::enableSpeakerTest(bool enabled) {
  speakerTestDump.postSetMode(enabled ? AudioDataDebugger::kModePlayback : AudioDataDebugger::kModeOff);
}

// Returns a copy made under the lock, so the caller's counters all belong to one moment.
KZME::AudioOutputStatistics AudioOutputProcessor::getStatistics() {
  KZPLAT::AutoLock lock(&statisticsLock);
  return statistics;
}

}  // namespace KZAF
