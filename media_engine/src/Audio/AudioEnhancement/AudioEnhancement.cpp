/*
 * Feeds microphone and speaker buffers to one enhancement library instance and pulls the enhanced
 * audio back, reaching the enhancement calls through a table of function pointers. The constructor
 * installs the log route, creates the instance and works out once whether speaker data is needed;
 * after that the owner puts data in and drains the result with getOutData. Byte sizes become
 * library frame counts by way of the formats copied at creation. Buffers the library accepted or
 * produced also go to the dumper, and the progress and failure lines of these data paths pass
 * through one RateLimit per kind of event.
 */
#include "media_engine/src/Audio/AudioEnhancement/AudioEnhancement.h"

#include <cstdarg>
#include <cstdio>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace KZAF {

namespace {

// The data paths run once per buffer, so a working stream reports itself every five seconds at
// most and a failing one every second.
constexpr uint64_t aeSuccessLogIntervalMs = 5000;
constexpr uint64_t aeFailureLogIntervalMs = 1000;

}  // namespace

const AudioEnhancementLibrary& AudioEnhancementLibrary::real() {
  // A function-local static is built once, on first use and thread-safely, and lives until the
  // program ends. That satisfies the rule that the table must outlive each wrapper holding a
  // reference to it.
  static const AudioEnhancementLibrary library = [] {
    AudioEnhancementLibrary l;
    l.setLogCallback = &AudioEnhancement_SetLogCallback;
    l.create = &AudioEnhancement_Create;
    l.destroy = &AudioEnhancement_Delete;
    l.putMicData = &AudioEnhancement_PutMicData;
    l.putSpkData = &AudioEnhancement_PutSpkData;
    l.process = &AE_Process;
    l.reset = &AudioEnhancement_Reset;
    l.setAudioInDRCParam = &AudioEnhancement_SetAudioInDRCParam;
    l.setEchoSuppressLevel = &AudioEnhancement_SetEchoSuppressLevel;
    l.setNoiseSuppressLevel = &AudioEnhancement_SetNoiseSuppressLevel;
    l.setEqualizer = &AudioEnhancement_SetEqualizer;
    l.startHowlingDetect = &AudioEnhancement_StartHowlingDetect;
    l.stopHowlingDetect = &AudioEnhancement_StopHowlingDetect;
    l.setDeviceInfo = &AudioEnhancement_SetDeviceInfo;
    l.onDeviceEvent = &AudioEnhancement_OnDeviceEvent;
    l.getAnalogGain = &AudioEnhancement_GetAnalogGain;
    l.getMicArrayBestChannel = &AudioEnhancement_GetMicArrayBestChannel;
    l.isEchoDetected = &AudioEnhancement_IsEchoDetected;
    l.getHowlingState = &AudioEnhancement_GetHowlingState;
    l.getMicEnergyDb = &AudioEnhancement_GetMicEnergyDb;
    l.getSpkEnergyDb = &AudioEnhancement_GetSpkEnergyDb;
    l.getPreprocessState = &AudioEnhancement_GetPreprocessState;
    return l;
  }();
  return library;
}

// Counts each event but lets one through per interval. With an interval of 1000 ms and an event
// every 10 ms, the first is logged with times=1 and span 0, the next 99 are just counted, and the
// one at 1000 ms is logged with times=100 and span 1000.
bool AudioEnhancement::RateLimit::due(uint64_t intervalMs, uint64_t& times, uint64_t& spanMs) {
  ++count;
  const uint64_t now = KZPLAT::currentTimeMs();
  // everLogged lets the first event through at once; without it lastMs = 0 would be taken for the
  // time of a real line.
  if (everLogged && now - lastMs < intervalMs) return false;
  times = count;
  spanMs = everLogged ? now - lastMs : 0;
  everLogged = true;
  lastMs = now;
  count = 0;
  return true;
}

// Static and without instance state, because the library is given a plain function pointer. The
// return value is the length of the formatted text, or 0 when the line was dropped.
int AudioEnhancement::logRoute(int level, const char* format, ...) {
  int platformLevel;
  switch (level) {
    case 0: platformLevel = KZPLAT::kLogDebug; break;
    case 1: platformLevel = KZPLAT::kLogInfo; break;
    case 2: platformLevel = KZPLAT::kLogWarning; break;
    case 3: platformLevel = KZPLAT::kLogError; break;
    default: return 0;
  }
  if (!format) return 0;
  char buffer[kLogBufferChars];
  va_list args;
  va_start(args, format);
  // vsnprintf ends the text inside the buffer, so at most 10239 characters are logged, but it
  // returns the length the whole line would have had. A cut line therefore still reports its full
  // length.
  const int length = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0) return 0;
  KZPLAT::log("ME", platformLevel, "Audio:: %s", buffer);
  return length;
}

AudioEnhancement::AudioEnhancement(const PCMFormat& micFormat, const PCMFormat& spkFormat,
                                   const PCMFormat& outFormat, const AudioEnhancementConfig& config,
                                   const AudioEnhancementLibrary& library)
    : _library(library), _config(config), _micFormat(micFormat), _spkFormat(spkFormat), _outFormat(outFormat) {
  // The log route goes in before create, so that what the library logs while creating the instance
  // already reaches the platform log.
  _library.setLogCallback(&AudioEnhancement::logRoute);
  _instance = _library.create(&_micFormat, &_spkFormat, &_outFormat, &_config);
  if (!_instance) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: AudioEnhancement construct failed");
    _library.destroy(nullptr);
    return;
  }
  if (_config.howlingControl) {
    enableMicHowling(true);
    enableSpkHowling(true);
  }
  // Echo cancellation and speaker howling detection are what needs the speaker stream. This line
  // reads _spkHowlingOn, so it has to stay behind the switch above that sets it.
  _needsSpeakerData = _config.echoCancellation >= 1 || _spkHowlingOn;
  _resetOnQueueStatus = _config.resetAEbyQS != 0;
}

AudioEnhancement::~AudioEnhancement() {
  AudioDumper_Free(_dumper);
  _dumper = nullptr;
  _library.destroy(_instance);
  _instance = nullptr;
}

void AudioEnhancement::putMicData(const void* data, uint32_t bytes, int64_t timestamp100ns) {
  if (!_instance) return;
  // The library counts in frames, one sample of every channel: 16-bit stereo has 4 bytes per
  // frame, so 1920 bytes are 480 frames. A size of 0 must be caught before the division below.
  const uint32_t frameBytes = PcmFormat_BytesPerFrame(&_micFormat);
  if (frameBytes == 0) return;
  // The record's data pointer is not const because getOutData uses the same type for memory that
  // is to be filled, hence the cast on input.
  AudioEnhancementBuffer buffer{timestamp100ns, bytes / frameBytes, const_cast<void*>(data)};
  const HRESULT hr = _library.putMicData(_instance, &buffer);
  uint64_t times = 0;
  uint64_t span = 0;
  // A negative HRESULT is a failure. Just the accepted buffers are dumped, so the dump shows what
  // the library really took in.
  if (hr >= 0) {
    AudioDumper_Write(_dumper, AUDIO_DUMP_MIC, &_micFormat, data, buffer.frameCount, timestamp100ns);
    if (_micPutSuccess.due(aeSuccessLogIntervalMs, times, span)) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancement::putMicData success, bytes=%d, times=%llu, timespan=%llums",
                  static_cast<int>(bytes), static_cast<unsigned long long>(times), static_cast<unsigned long long>(span));
    }
  } else if (_micPutFailure.due(aeFailureLogIntervalMs, times, span)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancement::putMicData failed, hr=0x%x, times=%llu, timespan=%llums",
                static_cast<unsigned>(hr), static_cast<unsigned long long>(times), static_cast<unsigned long long>(span));
  }
}

void AudioEnhancement::putSpkData(const void* data, uint32_t bytes, int64_t timestamp100ns) {
  // Speaker data nobody would use is dropped here without a log line or a count, so a caller may
  // pass it regardless of the configuration.
  if (!_instance || !_needsSpeakerData) return;
  const uint32_t frameBytes = PcmFormat_BytesPerFrame(&_spkFormat);
  if (frameBytes == 0) return;
  AudioEnhancementBuffer buffer{timestamp100ns, bytes / frameBytes, const_cast<void*>(data)};
  const HRESULT hr = _library.putSpkData(_instance, &buffer);
  uint64_t times = 0;
  uint64_t span = 0;
  if (hr >= 0) {
    AudioDumper_Write(_dumper, AUDIO_DUMP_SPK, &_spkFormat, data, buffer.frameCount, timestamp100ns);
    if (_spkPutSuccess.due(aeSuccessLogIntervalMs, times, span)) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancement::putSpkData success, bytes=%d, times=%llu, timespan=%llums",
                  static_cast<int>(bytes), static_cast<unsigned long long>(times), static_cast<unsigned long long>(span));
    }
  } else if (_spkPutFailure.due(aeFailureLogIntervalMs, times, span)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancement::putSpkData failed, hr=0x%x, times=%llu, timespan=%llums",
                static_cast<unsigned>(hr), static_cast<unsigned long long>(times), static_cast<unsigned long long>(span));
  }
}

// Pulls frames one after another straight into the caller's buffer. With 48000 Hz, a frame length
// of 10 and 16-bit mono, a frame is 480 samples or 960 bytes; a capacity of 2000 then takes two
// frames, used = 1920, since a third would end at 2880.
void AudioEnhancement::getOutData(void* buffer, uint32_t capacity, uint32_t& used, int64_t& timestamp100ns) {
  used = 0;
  if (!_instance || !buffer) return;
  const int32_t frame = _config.sampleRate * _config.frameLen / 1000;
  const uint32_t frameBytes = static_cast<uint32_t>(frame) * PcmFormat_BytesPerFrame(&_outFormat);
  // With a frame of 0 bytes `used` would not advance and the capacity check below could not end
  // the loop.
  if (frame <= 0 || frameBytes == 0) return;
  while (used + frameBytes <= capacity) {
    AudioEnhancementBuffer out{0, 0, static_cast<uint8_t*>(buffer) + used};
    // A nonzero result ends the pull, which is also the normal way out once the library has no
    // further frame; frames already written remain counted in `used`.
    if (_library.process(_instance, &out) != 0) break;
    // The write position moves by a fixed frame size, so a frame of another length would leave a
    // gap or an overlap. It is not added to `used`, and the pull stops.
    if (out.frameCount != static_cast<uint32_t>(frame)) {
      KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: AudioEnhancement::getOutData error, numSamples:%u, frameSize:%d",
                  out.frameCount, frame);
      break;
    }
    used += frameBytes;
    timestamp100ns = out.timestamp;
    uint64_t times = 0;
    uint64_t span = 0;
    if (_outSuccess.due(aeSuccessLogIntervalMs, times, span)) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancement::getOutData success, bytesUsed=%d, times=%llu, timespan=%llums",
                  static_cast<int>(used), static_cast<unsigned long long>(times), static_cast<unsigned long long>(span));
    }
    AudioDumper_Write(_dumper, AUDIO_DUMP_OUT, &_outFormat, out.data, out.frameCount, out.timestamp);
  }
}

// A dumper belongs to this wrapper and goes with it, so an owner that replaces the wrapper has to
// enable dumping again. A second call while one is open keeps the open one and ignores the new
// path.
void AudioEnhancement::enableAEDumper(const std::string& path) {
  if (!_instance || _dumper) return;
  _dumper = AudioDumper_Create(path.c_str(), 60, 5, true);
  if (!_dumper) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: AudioEnhancement::enableAEDumper error");
    return;
  }
  // Indexed by stream number in the order microphone, speaker, output. Each stream is set up as
  // 16-bit mono at its own rate, while the writes hand over the real format of their data.
  const uint32_t rates[AUDIO_DUMP_MAX] = {_micFormat.sampleRate, _spkFormat.sampleRate, _outFormat.sampleRate};
  for (uint32_t level = 0; level < AUDIO_DUMP_MAX; ++level) {
    const PCMFormat format{PCM_FORMAT_PCM, rates[level], 1, PcmFormat_DefaultChannelMask(1), 16, 16};
    AudioDumper_SetFormat(_dumper, level, &format);
  }
}

void AudioEnhancement::disableAEDumper() {
  AudioDumper_Free(_dumper);
  _dumper = nullptr;
}

void AudioEnhancement::markAEDumper() {
  if (_instance && _dumper) AudioDumper_Save(_dumper);
}

// The library's selector for howling detection is 1 for the microphone and 2 for the speaker. The
// flag kept here tells the processor whether polling the howling state is worthwhile.
void AudioEnhancement::enableMicHowling(bool enable) {
  if (!_instance) return;
  if (enable) {
    _library.startHowlingDetect(_instance, 1);
  } else {
    _library.stopHowlingDetect(_instance, 1);
  }
  _micHowlingOn = enable;
}

void AudioEnhancement::enableSpkHowling(bool enable) {
  if (!_instance) return;
  if (enable) {
    _library.startHowlingDetect(_instance, 2);
  } else {
    _library.stopHowlingDetect(_instance, 2);
  }
  _spkHowlingOn = enable;
}

// Without an instance the && stops before the library call, so gainDb keeps the caller's value and
// must be read after a true result alone.
bool AudioEnhancement::getMicGainRequest(float& gainDb) {
  return _instance && _library.getAnalogGain(_instance, &gainDb);
}

bool AudioEnhancement::isEchoDetected() { return _instance && _library.isEchoDetected(_instance); }

int AudioEnhancement::getHowlingFlags() { return _instance ? _library.getHowlingState(_instance) : 0; }

// Returns -1 both without an instance and on a failed query, so a caller needs one check, for a
// negative channel.
int AudioEnhancement::getMicArrayBestChannel() {
  if (!_instance) return -1;
  int channel = -1;
  const HRESULT hr = _library.getMicArrayBestChannel(_instance, &channel);
  if (hr < 0) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: AudioEnhancement::getMicArrayBestChannel failed, hr=0x%x",
                static_cast<unsigned>(hr));
    return -1;
  }
  return channel;
}

int AudioEnhancement::getMicEnergyDb() {
  return _instance ? static_cast<int>(_library.getMicEnergyDb(_instance)) : 0;
}

int AudioEnhancement::getSpkEnergyDb() {
  return _instance ? static_cast<int>(_library.getSpkEnergyDb(_instance)) : 0;
}

// Reports any nonzero preprocess state as a wish for a reset; the caller decides, by
// resetsOnQueueStatus, whether to follow it.
bool AudioEnhancement::needsQueueReset() { return _instance && _library.getPreprocessState(_instance) != 0; }

void AudioEnhancement::resetAE() {
  if (!_instance) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: reset AE: invalid handler");
    return;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: reset AE");
  _library.reset(_instance);
}

void AudioEnhancement::setAudioInDRCParam(int gain) {
  if (!_instance) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioEnhancement_SetAudioInDRCParam gain = %d", gain);
  _library.setAudioInDRCParam(_instance, gain);
}

void AudioEnhancement::setDeviceInfo(const AudioEnhancementDeviceInfo& mic, const AudioEnhancementDeviceInfo& spk,
                                     bool sameContainer) {
  if (_instance) _library.setDeviceInfo(_instance, &mic, &spk, sameContainer);
}

void AudioEnhancement::onDeviceEvent(const AudioEnhancementDeviceEvent& event) {
  if (_instance) _library.onDeviceEvent(_instance, &event);
}

void AudioEnhancement::setEchoSuppressLevel(int level) {
  if (_instance) _library.setEchoSuppressLevel(_instance, level);
}

void AudioEnhancement::setNoiseSuppressLevel(int level) {
  if (_instance) _library.setNoiseSuppressLevel(_instance, level);
}

void AudioEnhancement::setEqualizer(const AudioEnhancementEqualizer& equalizer) {
  if (_instance) _library.setEqualizer(_instance, &equalizer);
}

}  // namespace KZAF
