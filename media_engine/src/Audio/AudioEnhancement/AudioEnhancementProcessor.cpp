/*
 * Runs microphone and speaker frames through the enhancement library and delivers the enhanced
 * microphone signal, or passes microphone frames on, resampled if needed, while no instance
 * exists. Public setters hand their change to handlers on the stage, and a change of format,
 * device or features ends in doReset, which drops the instance and builds a new one from the
 * stored settings. onProcessData is the frame path: it tells the sides apart by producer name,
 * feeds the library and then calls pullOutput, which stamps, measures and delivers the result.
 * Speaker frames that arrive before the first microphone frame wait in a short queue. The
 * statistics are shared with other threads and are touched under their lock.
 */
#include "media_engine/src/Audio/AudioEnhancement/AudioEnhancementProcessor.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"

namespace KZAF {

// This name marks the speaker side: onProcessData treats a frame from any other producer as
// microphone data.
const char kSpeakerProducerName[] = "Speaker_type";

namespace {

// Feature mask bits of the enhancement configuration.
constexpr uint32_t aeFeatureAgc = 0x2;
constexpr uint32_t aeFeatureNs = 0x4;
constexpr uint32_t aeFeatureEs = 0x8;
constexpr uint32_t aeFeatureNc = 0x20;
constexpr uint32_t aeFeatureDrc = 0x40;
constexpr uint32_t aeFeatureHowling = 0x80;
constexpr uint32_t aeFeatureAlign = 0x100;
constexpr uint32_t aeFeatureTs = 0x200;
constexpr uint32_t aeFeatureLongEcho = 0x400;
constexpr uint32_t aeFeatureAlignOnce = 0x8000;
constexpr uint32_t aeFeatureDt = 0x10000;
constexpr uint32_t aeFeatureKnownMask = 0x183fe;
// What the second enhancement case (a device without echo path) may not use.
constexpr uint32_t aeCase2ClearedFeatures = 0x100ee;

// Both limits are about 0.95 of full scale, 0.95 * 32767 being 31129 when rounded. A sample must
// lie beyond the limit, on either side of zero, to count.
constexpr int aeClipThreshold16 = 31129;
constexpr float aeClipThresholdFloat = 0.95f;
// More than this many samples in a row beyond the limit, so six or more, make a frame clipped.
constexpr int aeClipRun = 5;
constexpr uint64_t aeClipWindowFrames = 200;
// The warning needs more than this count, so 60 clipped frames among the 200 of a window.
constexpr int aeClipWarnCount = 59;
// A side howls when more than this many frames of a window carry its flag; a window closes once it
// has more than aeHowlingWindow frames.
constexpr int aeHowlingHits = 50;
constexpr int aeHowlingWindow = 100;
constexpr int64_t aeTimestampErrorMs = 60;
// The stage's CPU on the library is logged once per this much output.
constexpr uint64_t aeCpuReportOutputMs = 10000;

// CPU time of the calling thread: what the library costs, whatever else
// the machine runs.
uint64_t aeThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

const char* aeSideName(bool speaker) { return speaker ? "spk" : "mic"; }

const KZME::AudioSampleParam* aeAudioParam(const KZME::SamplePtr& s) {
  return s ? s->getParam<KZME::AudioSampleParam>() : nullptr;
}

// Mean square of a frame in normalized units (16-bit samples / 32768, float
// samples as they are); `scale` 32768 gives the 16-bit scale instead.
double aeMeanSquare(const uint8_t* data, uint32_t bytes, const PCMFormat& format, double scale) {
  // A 16-bit sample of 16384 counts as 0.5 and adds 0.25 to the sum; with scale 32768 it adds
  // 16384 squared. Containers other than 32-bit float and 16 bits yield 0.
  if (format.formatType == PCM_FORMAT_IEEE_FLOAT && format.containerSize == 32) {
    const uint32_t n = bytes / 4;
    if (!n) return 0;
    double sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
      float v;
      // memcpy reads the value from any byte offset; a cast pointer would need aligned data.
      std::memcpy(&v, data + i * 4, 4);
      const double x = double(v) * scale;
      sum += x * x;
    }
    return sum / n;
  }
  if (format.containerSize != 16) return 0;
  const uint32_t n = bytes / 2;
  if (!n) return 0;
  double sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int16_t v;
    std::memcpy(&v, data + i * 2, 2);
    const double x = double(v) * scale / 32768.0;
    sum += x * x;
  }
  return sum / n;
}

bool aeFormatsEqual(const PCMFormat& a, const PCMFormat& b) { return PcmFormat_Equal(&a, &b); }

// Progress line for the running count c of one side.
void aeLogProgress(const std::string& name, uint64_t c) {
  // Logging thins out as the count grows: each of the first 10 frames, then every 20th up to 100,
  // every 200th up to 1000 and every 2000th after that.
  if (c == 1) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: (%s) on first data", name.c_str());
  } else if ((c <= 10) || (c <= 100 && c % 20 == 0) || (c <= 1000 && c % 200 == 0)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: (%s) on %llu data", name.c_str(), static_cast<unsigned long long>(c));
  } else if (c > 1000 && c % 2000 == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: (%s) handle %llu data", name.c_str(), static_cast<unsigned long long>(c));
  }
}

// Copies text into a fixed field with its terminator; false (field empty)
// when it does not fit.
bool aeCopyPath(char* field, size_t size, const std::string& text) {
  // The terminator needs a byte too: a field of 260 bytes takes at most 259 characters. A longer
  // path is refused whole, since a cut one would name another place.
  if (text.size() + 1 > size) {
    field[0] = 0;
    return false;
  }
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

AudioEnhancementDeviceInfo aeDeviceInfo(const KZME::AudioDeviceInfo& device) {
  AudioEnhancementDeviceInfo info{};
  // The record keeps 511 characters of a longer name, as the device lists show them.
  const size_t n = std::min<size_t>(device.name.size(), 511);
  std::memcpy(info.name, device.name.data(), n);
  // n is at most 511, so the terminator lands at index 511 at the latest.
  info.name[n] = 0;
  info.hardwareGain = device.analogVolumeSupport ? 1 : 0;
  info.minVolumeDb = device.endpointLevelMin;
  info.maxVolumeDb = device.endpointLevelMax;
  info.volumeStepDb = device.endpointLevelStep;
  return info;
}

}  // namespace

// --- AudioEnhancementBaseProcessor -------------------------------------------

AudioEnhancementBaseProcessor::AudioEnhancementBaseProcessor(AudioEnhancementCallback* callback, std::string name,
                                                             bool bypass)
    : ThreadedProcessor(nullptr, std::move(name), true, 0), _callback(callback), _bypass(bypass) {}

// Covers the base part alone. A derived class with handlers of its own must call stop() in its own
// destructor, because its members are gone by the time this one runs.
AudioEnhancementBaseProcessor::~AudioEnhancementBaseProcessor() { stop(); }

// Mute acts at the very end of the path, by zeroing the sample in place: frames keep flowing with
// their timing, but silent. Zero bytes are silence in 16-bit as well as in float samples.
void AudioEnhancementBaseProcessor::deliverData(const KZME::SamplePtr& sample) {
  if (sample && _mute.load() && sample->getUsedSize() && sample->getData()) {
    std::memset(sample->getData(), 0, sample->getUsedSize());
  }
  Processor::deliverData(sample);
}

void AudioEnhancementBaseProcessor::getStatistics(KZME::AudioEnhancementStatistics& out) {
  // The whole record is copied under the lock, so the caller gets counters that belong together.
  KZPLAT::AutoLock lock(&_statisticsLock);
  out = _statistics;
}

void AudioEnhancementBaseProcessor::setMute(bool mute) {
  postOrRun("&AudioEnhancementBaseProcessor::handleAudioMute", this, &AudioEnhancementBaseProcessor::handleAudioMute,
            mute);
}

// A muted microphone has nothing to howl, so its detection is switched along with the mute flag.
// Unmuting switches it on again.
void AudioEnhancementBaseProcessor::handleAudioMute(bool mute) {
  _mute = mute;
  enableMicHowlingDetection(!mute);
}

// --- AudioEnhancementProcessor -----------------------------------------------

AudioEnhancementProcessor::AudioEnhancementProcessor(AudioEnhancementCallback* callback, std::string name,
                                                     bool bypass, int aeCase,
                                                     const AudioEnhancementLibrary* library)
    : AudioEnhancementBaseProcessor(callback, std::move(name), bypass),
      _library(library ? *library : AudioEnhancementLibrary::real()),
      _outputFormat{PCM_FORMAT_PCM, 48000, 1, PcmFormat_DefaultChannelMask(1), 16, 16},
      _aeCase(aeCase) {
  // The engine settings are read once here into members. Later changes of mode and features arrive
  // through setAudioFeatures, while buildConfig and doReset read some further settings afresh at
  // each rebuild.
  KZME::EngineConfig& config = KZME::EngineConfig::getInstance();
  uint32_t aecMode = static_cast<uint32_t>(config.getAECMode());
  uint32_t features = static_cast<uint32_t>(config.getAEFeatures());
  _initDelay = config.getAEInitDelay();
  _arrayProcessMode = static_cast<uint32_t>(config.getArrayProcessMode());
  _arrayProcessParam = config.getArrayProcessParam();
  _loggingFolder = config.getAELoggingFolder();
  _spkSampleRate = config.getSpkSampleRate();
  _audioConfigPath = config.getAudioConfigPath();
  KZPLAT_ASSERT(aeCase != 0);
  // Case 2 forces echo mode 1 and no array processing. The mask clears AGC, NS, ES, NC, DRC,
  // howling and DT, so a feature word of 0x1ee keeps just the align bit, 0x100.
  if (aeCase == 2) {
    aecMode = 1;
    _arrayProcessMode = 0;
    features &= ~aeCase2ClearedFeatures;
  }
  _aecMode = aecMode;
  _features = features;
  // Active means that speaker data is needed, for echo cancellation or howling detection. With
  // noise suppression alone this is false, yet doReset still builds an instance.
  _enhancementActive = aecMode != 0 || (features & aeFeatureHowling) != 0;
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "Audio:: construct ae proc %s, aeCase=%d, bypass=%d, aecMode=%u, featureMask=0x%x, initDelay=%d, "
              "procMode=%u, procParam=%d, logDir=%s, configPath=%s",
              _name.c_str(), aeCase, bypass ? 1 : 0, aecMode, features, _initDelay, _arrayProcessMode,
              _arrayProcessParam, _loggingFolder.c_str(), _audioConfigPath.c_str());
}

AudioEnhancementProcessor::~AudioEnhancementProcessor() {
  // The stage has to be stopped before the resampler and the instance go away, since its frames
  // and handlers use both. The stop() in the base destructor would come too late for that.
  stop();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: ae destruct %s", _name.c_str());
  AudioResample_Destroy(&_resampler);
  _instance.reset();
}

void AudioEnhancementProcessor::putSpeakerData(const KZME::SamplePtr& sample) {
  // Speaker frames are not even queued when nothing would use them. The producer name passed here
  // is what onProcessData recognizes them by.
  if (!_bypass && _enhancementActive) putData(sample, kSpeakerProducerName);
}

void AudioEnhancementProcessor::setAudioEvent(const std::string& event) {
  postOrRun("&AudioEnhancementProcessor::handleSetAudioEvent", this, &AudioEnhancementProcessor::handleSetAudioEvent,
            event);
}

void AudioEnhancementProcessor::setAudioFeatures(uint32_t aecMode, uint32_t features, int initDelay) {
  if (aecMode == _aecMode.load() && features == _features.load()) return;
  postOrRun("&AudioEnhancementProcessor::handleAudioFeaturesChanged", this,
            &AudioEnhancementProcessor::handleAudioFeaturesChanged, aecMode, features, initDelay);
}

void AudioEnhancementProcessor::setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param) {
  postOrRun("&AudioEnhancementProcessor::handleAudioDeviceParamChanged", this,
            &AudioEnhancementProcessor::handleAudioDeviceParamChanged, type, param);
}

void AudioEnhancementProcessor::notifyAudioDeviceEvent(KZME::AudioDeviceType type,
                                                       const KZME::AudioDeviceEvent& event) {
  postOrRun("&AudioEnhancementProcessor::handleAudioDeviceEventChanged", this,
            &AudioEnhancementProcessor::handleAudioDeviceEventChanged, type, event);
}

void AudioEnhancementProcessor::enableAEDumper(const std::string& path, uint32_t capacityMB) {
  postOrRun("&AudioEnhancementProcessor::handleEnableAEDumper", this, &AudioEnhancementProcessor::handleEnableAEDumper,
            path, capacityMB);
}

void AudioEnhancementProcessor::disableAEDumper() {
  postOrRun("&AudioEnhancementProcessor::handleDisableAEDumper", this,
            &AudioEnhancementProcessor::handleDisableAEDumper);
}

void AudioEnhancementProcessor::markAEDumper() {
  postOrRun("&AudioEnhancementProcessor::handleMarkAEDumper", this, &AudioEnhancementProcessor::handleMarkAEDumper);
}

void AudioEnhancementProcessor::setAudioInDRCParam(int gain) {
  // Dropped unless the stage is running; this setter posts to the work queue directly instead of
  // going through postOrRun.
  if (!isStarted()) return;
  getWorkQueue()->post("&AudioEnhancementProcessor::handleSetAudioInDRCParam", false, this,
                       &AudioEnhancementProcessor::handleSetAudioInDRCParam, gain);
}

void AudioEnhancementProcessor::enableMicHowlingDetection(bool enable) {
  postOrRun("&AudioEnhancementProcessor::handleMicHowlingDetectionEnabled", this,
            &AudioEnhancementProcessor::handleMicHowlingDetectionEnabled, enable);
}

void AudioEnhancementProcessor::enableSpkHowlingDetection(bool enable) {
  postOrRun("&AudioEnhancementProcessor::handleSpkHowlingDetectionEnabled", this,
            &AudioEnhancementProcessor::handleSpkHowlingDetectionEnabled, enable);
}

int AudioEnhancementProcessor::getOutEnergy() {
  // The smoothed mean square is on the 16-bit scale, and the + 1 makes silence 0 dB: a mean square
  // of 99 gives 10 * log10(100) = 20.
  return static_cast<int>(10.0 * std::log10(double(_outputEnergy.load()) + 1.0));
}

void AudioEnhancementProcessor::resetAudioEnhancement() {
  postOrRun("&AudioEnhancementProcessor::resetAudioEnhancement", this, &AudioEnhancementProcessor::doReset);
}

// --- configuration and reset ---------------------------------------------------

AudioEnhancementConfig AudioEnhancementProcessor::buildConfig() {
  KZME::EngineConfig& ec = KZME::EngineConfig::getInstance();
  const uint32_t f = _features.load();
  AudioEnhancementConfig c;
  // The record starts as zeros, so a field not assigned below, such as wpeEnabled without
  // dereverberation, reads as off.
  std::memset(&c, 0, sizeof(c));
  c.sampleRate = _outputRate;
  c.frameLen = _frameLength;
  c.windowType = ec.getFilterBankDelayMode();
  c.echoCancellation = static_cast<int32_t>(_aecMode.load());
  c.echoSuppression = (f & aeFeatureEs) != 0;
  c.esDtMode = (f & aeFeatureDt) != 0;
  c.timestampProcess = (f & aeFeatureTs) != 0;
  c.stereoOutput = ec.getEnableSpeechRecognition() == 1;
  c.longEchoLength = (f & aeFeatureLongEcho) != 0;
  c.spkHistoryLen = ec.getSpkHistoryLen();
  // The align-once bit wins over the plain align bit: features 0x8100 give 2, 0x100 gives 1 and
  // neither bit gives 0.
  c.streamAlign = (f & aeFeatureAlignOnce) ? 2 : (f & aeFeatureAlign) ? 1 : 0;
  c.driven = ec.getDrivenByMic() == 1;
  c.readInitDelay = ec.getInitDelayOption() == 2;
  c.initDelay = _initDelay;
  c.noiseSuppression = (f & aeFeatureNs) != 0;
  c.noiseControl = (f & aeFeatureNc) != 0;
  c.digitalAgc = (f & aeFeatureAgc) != 0;
  c.drc = (f & aeFeatureDrc) != 0;
  c.analogAgc = ec.getEnableAnalogAGC() == 1;
  c.micFixedGain = ec.getMicFixedGainValue();
  c.arrayProcessingMode = static_cast<int32_t>(_arrayProcessMode);
  c.arrayProcessingParam = _arrayProcessParam;
  const int32_t beamforming = ec.getBeamformingMethod();
  // The setting -1 stands for no choice and becomes type 0.
  c.beamformerType = beamforming == -1 ? 0 : beamforming;
  c.dcRemoval = ec.getEnabledDcRemove() == 1;
  c.howlingControl = (f & aeFeatureHowling) != 0;
  c.spkSampleRate = _spkSampleRate;
  const int32_t dereverb = ec.getDereverbMode();
  // A negative mode leaves dereverberation off; mode 0 is a valid mode and switches it on.
  if (dereverb >= 0) {
    c.wpeEnabled = 1;
    c.wpeMode = dereverb;
  }
  // A path that does not fit is logged and left empty, and the instance is still created.
  if (!aeCopyPath(c.loggingPath, sizeof(c.loggingPath), _loggingFolder)) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: AudioEnhancementProcessor(%s) reset, logging path (%s) is too long (%d)",
                _name.c_str(), _loggingFolder.c_str(), static_cast<int>(_loggingFolder.size()));
  }
  if (!aeCopyPath(c.configPath, sizeof(c.configPath), _audioConfigPath)) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: AudioEnhancementProcessor(%s) reset, config path (%s) is too long (%d)",
                _name.c_str(), _audioConfigPath.c_str(), static_cast<int>(_audioConfigPath.size()));
  }
  // Case 2 uses a fixed band of 100 to 20000 Hz; otherwise the settings apply, with negative
  // values raised to 0.
  if (_aeCase == 2) {
    c.lowFreqHz = 100;
    c.highFreqHz = 20000;
  } else {
    c.lowFreqHz = std::max(0, ec.getLowUsedBand());
    c.highFreqHz = std::max(0, ec.getHighUsedBand());
  }
  c.forthDelay = ec.getForthDelay();
  c.backDelay = ec.getBackDelay();
  c.resetAEbyQS = ec.getResetAEByMicSpkQueueStatus() == 1;
  c.hitCountThresQS = ec.getHitCountThreshold();
  c.weightQS = ec.getThresWeight();
  return c;
}

void AudioEnhancementProcessor::releaseInstance() { _instance.reset(); }

// Rebuilds the library instance from the stored formats, devices and settings. Callers store their
// change first and then call this. It may well end without an instance, for example while a format
// is still unknown; microphone frames then take the passThrough path until a later reset succeeds.
void AudioEnhancementProcessor::doReset() {
  const uint32_t aecMode = _aecMode.load();
  const uint32_t f = _features.load();
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "Audio:: AudioEnhancementProcessor(%s) reset, mic format(rate:%u, chans:%u, bits:%u), spk "
              "format(rate:%u, chans:%u, bits:%u)",
              _name.c_str(), _micFormat.sampleRate, _micFormat.numChannels, _micFormat.bitsPerSample,
              _spkFormat.sampleRate, _spkFormat.numChannels, _spkFormat.bitsPerSample);
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "Audio:: AudioEnhancementProcessor(%s) reset, aecMode %u, initDelay %d, features 0x%x(agc %d, ns %d, "
              "es %d, dt %d, nc %d, drc %d, howling %d, align %d, align_once %d, ts %d), arrayprocess(mode %u, param %d)",
              _name.c_str(), aecMode, _initDelay, f, (f & aeFeatureAgc) != 0, (f & aeFeatureNs) != 0,
              (f & aeFeatureEs) != 0, (f & aeFeatureDt) != 0, (f & aeFeatureNc) != 0, (f & aeFeatureDrc) != 0,
              (f & aeFeatureHowling) != 0, (f & aeFeatureAlign) != 0, (f & aeFeatureAlignOnce) != 0,
              (f & aeFeatureTs) != 0, _arrayProcessMode, _arrayProcessParam);
  // Unknown bits are reported but left in the feature word, and they alone are enough to make it
  // nonzero for the check further down.
  if (f & ~aeFeatureKnownMask) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancementProcessor(%s) reset, unknown ae features(0x%x)",
                _name.c_str(), f & ~aeFeatureKnownMask);
  }
  // Released before the checks, so that each early return below leaves no instance running with
  // outdated formats.
  releaseInstance();
  if (!ValidatePCMFormat(&_micFormat)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancementProcessor(%s) reset invalid mic format",
                _name.c_str());
    return;
  }
  // With echo cancellation or howling detection on, the speaker format must be known as well. If
  // the microphone starts first, no instance is built here; the first valid speaker frame changes
  // the stored format and so brings a new reset.
  if (_enhancementActive && !ValidatePCMFormat(&_spkFormat)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancementProcessor(%s) reset invalid spk format",
                _name.c_str());
    return;
  }
  // Array processing combines several microphones, so it needs at least two channels.
  if (_arrayProcessMode != 0 && _micFormat.numChannels < 2) {
    KZPLAT::log("ME", KZPLAT::kLogError,
                "Audio:: AudioEnhancementProcessor(%s) reset mic channels must above 2 if array process enabled",
                _name.c_str());
    return;
  }
  if ((f != 0 || aecMode != 0) && _outputRate != 0) {
    const AudioEnhancementConfig config = buildConfig();
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AE reset enabled:%d, hitCount:%d, weight:%d", config.resetAEbyQS,
                config.hitCountThresQS, config.weightQS);
    // A speaker format that was never seen still has to describe a stream
    // the library accepts when no echo path needs it.
    PCMFormat spk = _spkFormat;
    // Reached with an invalid speaker format just when _enhancementActive is false, as the check
    // above returns otherwise.
    if (!ValidatePCMFormat(&spk)) spk = _outputFormat;
    _instance = std::make_unique<AudioEnhancement>(_micFormat, spk, _outputFormat, config, _library);
  }
  if (!_instance) return;
  const AudioEnhancementDeviceInfo mic = aeDeviceInfo(_micDevice);
  const AudioEnhancementDeviceInfo spk = aeDeviceInfo(_spkDevice);
  _instance->setDeviceInfo(mic, spk, _micDevice.deviceId == _spkDevice.deviceId);
  // The old dumper went away with the old instance, so the remembered path opens a new one here.
  if (_dumperOn) _instance->enableAEDumper(_dumperPath);
  KZME::EngineConfig& ec = KZME::EngineConfig::getInstance();
  // The settings below live in the library instance, so a new instance has to be told them again.
  // For the two levels -1 means leave the library's own default.
  handleAudioEqualizer(ec.getAudioEqualizerConfig());
  const int echoLevel = ec.getEchoSuppressLevel();
  if (echoLevel != -1) _instance->setEchoSuppressLevel(echoLevel);
  const int noiseLevel = ec.getNoiseSuppressLevel();
  if (noiseLevel != -1) _instance->setNoiseSuppressLevel(noiseLevel);
  // While an instance exists frames do not go through passThrough, so its resampler is dropped;
  // passThrough makes a new one when needed.
  AudioResample_Destroy(&_resampler);
}

// Parses "frequency,gain" items separated by semicolons. "100,3;bad;200,-1.5" gives the points
// (100, 3) and (200, -1.5): an item without exactly one comma or without a readable number on both
// sides is skipped, and the rest still count.
void AudioEnhancementProcessor::handleAudioEqualizer(const std::string& text) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioEnhancementProcessor::handleAudioEqualizer, config=%s",
              text.c_str());
  std::vector<AudioEnhancementEqPoint> points;
  std::string listed;
  size_t begin = 0;
  // <= lets the last item be handled when no semicolon follows it. begin then becomes size + 1 and
  // ends the loop; an empty text gives one empty item, which is skipped.
  while (begin <= text.size()) {
    size_t end = text.find(';', begin);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(begin, end - begin);
    begin = end + 1;
    const size_t comma = item.find(',');
    if (item.empty() || comma == std::string::npos || item.find(',', comma + 1) != std::string::npos) continue;
    AudioEnhancementEqPoint point{0, 0.0f};
    if (std::sscanf(item.substr(0, comma).c_str(), "%u", &point.frequency) != 1) continue;
    if (std::sscanf(item.substr(comma + 1).c_str(), "%f", &point.gain) != 1) continue;
    points.push_back(point);
    char entry[64];
    std::snprintf(entry, sizeof(entry), "[%u,%f],", point.frequency, point.gain);
    listed += entry;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioEnhancementProcessor::handleAudioEqualizer, setEqualizerConfig: %s",
              listed.c_str());
  if (!_instance) return;
  // The record points into the local vector, so the pointer is good for the duration of this call.
  // With no valid point the library gets null and a count of 0.
  const AudioEnhancementEqualizer equalizer{points.empty() ? nullptr : points.data(),
                                            static_cast<uint32_t>(points.size())};
  _instance->setEqualizer(equalizer);
}

// --- handlers ------------------------------------------------------------------

void AudioEnhancementProcessor::handleSetAudioEvent(std::string event) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioEnhancementProcessor::handleSetAudioEvent, event:%s",
              event.c_str());
  if (!_instance) return;
  if (event == "microphone mute") {
    handleMicHowlingDetectionEnabled(false);
  } else if (event == "microphone unmute") {
    handleMicHowlingDetectionEnabled(true);
  } else if (event == "speaker mute") {
    handleSpkHowlingDetectionEnabled(false);
  } else if (event == "speaker unmute") {
    handleSpkHowlingDetectionEnabled(true);
  } else if (event == "device changed") {
    // A changed device leads to a reset of the library state just when the configuration lets
    // queue status reset it; the instance itself is kept.
    if (_instance->resetsOnQueueStatus()) _instance->resetAE();
  } else {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancementProcessor::handleSetAudioEvent, unknown:%s",
                event.c_str());
  }
}

void AudioEnhancementProcessor::handleAudioFeaturesChanged(uint32_t aecMode, uint32_t features, int initDelay) {
  // Mode and features both 0 switch the library off altogether. No doReset is needed, as there is
  // nothing to build.
  if (aecMode == 0 && features == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "Audio:: AudioEnhancementProcessor::handleAudioFeaturesChanged no ae aviliable, close it");
    releaseInstance();
    _enhancementActive = false;
    // The stage now passes frames through; later changes compare against this.
    _aecMode = 0;
    _features = 0;
    return;
  }
  // The comparison in setAudioFeatures ran when the change was requested; another change may have
  // been applied since, so it is repeated here against the current values.
  if (aecMode == _aecMode.load() && features == _features.load() && initDelay == _initDelay) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioEnhancementProcessor::handleAudioFeaturesChanged not change");
    return;
  }
  // Set before doReset, which decides by this flag whether a valid speaker format is required.
  _enhancementActive = aecMode != 0 || (features & aeFeatureHowling) != 0;
  _aecMode = aecMode;
  _features = features;
  _initDelay = initDelay;
  doReset();
}

void AudioEnhancementProcessor::handleAudioDeviceParamChanged(KZME::AudioDeviceType type,
                                                              KZME::AudioDeviceInfo param) {
  KZME::AudioDeviceInfo* stored = type == KZME::kAudioDeviceCapture   ? &_micDevice
                                  : type == KZME::kAudioDeviceRender ? &_spkDevice
                                                                     : nullptr;
  // A repeated notice with the same record costs no rebuild, which would make the library start
  // over with a new instance.
  if (stored && *stored == param) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "Audio:: AudioEnhancementProcessor(%s)::handleAudioDeviceParamChanged, aecMode=%u, features=0x%x, "
              "type=%s, deviceName=%s, containerID=%s, formFactor=%d, endpointLevelDB=min:%f, max:%f, step:%f, "
              "boostLevelDB=min:%f, max:%f, step:%f, analogVolumeSupport=%s",
              _name.c_str(), _aecMode.load(), _features.load(), aeSideName(type != KZME::kAudioDeviceCapture),
              param.name.c_str(), param.deviceId.c_str(), param.type, param.endpointLevelMin, param.endpointLevelMax,
              param.endpointLevelStep, param.boostLevelMin, param.boostLevelMax, param.boostLevelStep,
              param.analogVolumeSupport ? "true" : "false");
  // Stored before the reset, since doReset hands both stored device records to the new instance.
  if (stored) *stored = param;
  doReset();
}

void AudioEnhancementProcessor::handleAudioDeviceEventChanged(KZME::AudioDeviceType type,
                                                              KZME::AudioDeviceEvent event) {
  const bool speaker = type != KZME::kAudioDeviceCapture;
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "Audio:: AudioEnhancementProcessor(%s)::handleAudioDeviceEventChanged, aecMode=%u, features=0x%x, "
              "type=%s,event=em:%d, sm:%d, evs:%f, evd:%f, svs:%f",
              _name.c_str(), _aecMode.load(), _features.load(), aeSideName(speaker), event.em, event.sm, event.evs,
              event.evd, event.svs);
  AudioEnhancementDeviceEvent libraryEvent{};
  if (speaker) {
    // The mask tells the library which half of the event record is filled in: 0x2 the speaker, 0x1
    // the microphone. The other half stays zero.
    libraryEvent.changeMask = 0x2;
    libraryEvent.spk.endpointMute = event.em;
    libraryEvent.spk.sessionMute = event.sm;
    libraryEvent.spk.endpointVolume = event.evs;
    libraryEvent.spk.endpointVolumeDb = event.evd;
  } else {
    libraryEvent.changeMask = 0x1;
    libraryEvent.mic.endpointMute = event.em;
    libraryEvent.mic.sessionMute = event.sm;
    libraryEvent.mic.endpointVolume = event.evs;
    libraryEvent.mic.endpointVolumeDb = event.evd;
    libraryEvent.mic.sessionVolume = event.svs;
  }
  if (_instance) _instance->onDeviceEvent(libraryEvent);
}

void AudioEnhancementProcessor::handleEnableAEDumper(std::string path, uint32_t capacityMB) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioEnhancementProcessor::handleEnableAEDumper, path=%s, capacit=%uMB",
              path.c_str(), capacityMB);
  // Remembered even without an instance, so that doReset can start the dump on the next one it
  // builds.
  _dumperOn = true;
  _dumperPath = path;
  _dumperCapacityMB = capacityMB;
  if (_instance) _instance->enableAEDumper(path);
}

void AudioEnhancementProcessor::handleDisableAEDumper() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioEnhancementProcessor::handleDisableAEDumper");
  if (_instance) _instance->disableAEDumper();
  _dumperOn = false;
  _dumperPath.clear();
  _dumperCapacityMB = 0;
}

void AudioEnhancementProcessor::handleMarkAEDumper() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioEnhancementProcessor::handleMarkAEDumper");
  if (_instance) _instance->markAEDumper();
}

void AudioEnhancementProcessor::handleSetAudioInDRCParam(int gain) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioEnhancementProcessor::handleSetAudioInDRCParam, gain = %d", gain);
  if (_instance) _instance->setAudioInDRCParam(gain);
}

void AudioEnhancementProcessor::handleMicHowlingDetectionEnabled(bool enable) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioEnhancementProcessor::handleMicHowlingDetectionEnabled enabled=%d",
              enable ? 1 : 0);
  if (_instance) _instance->enableMicHowling(enable);
  // Switching off also forgets the state and the hits so far, so that detection starts from zero
  // when it is switched on again. The speaker handler does the same for its side.
  if (!enable) {
    _micHowlingState = false;
    _micHowlingCount = 0;
  }
}

void AudioEnhancementProcessor::handleSpkHowlingDetectionEnabled(bool enable) {
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "Audio:: AudioEnhancementProcessor::handleSpkHowlingDetectionEnabled, enabled=%d", enable ? 1 : 0);
  if (_instance) _instance->enableSpkHowling(enable);
  if (!enable) {
    _spkHowlingState = false;
    _spkHowlingCount = 0;
  }
}

// --- frames --------------------------------------------------------------------

bool AudioEnhancementProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  const bool speaker = fromName == kSpeakerProducerName;
  // When the features go off, speaker frames still waiting for a first microphone frame are of no
  // use, so they are released along with this one.
  if (!_enhancementActive && speaker) {
    _pendingSpeakerFrames.clear();
    return true;
  }
  const KZME::AudioSampleParam* param = aeAudioParam(sample);
  if (!param) return true;
  {
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.markProcessStart();
  }
  // The first microphone frame pins its timestamp to the clock. pullOutput later compares how far
  // each has moved on to see whether the output lags.
  if (!speaker && _firstMicClock.isEmpty()) {
    _firstMicTimestamp = param->pts_ms;
    _firstMicClock = KZPLAT::currentTimeMs();
  }
  const PCMFormat format = param->format;
  if (!ValidatePCMFormat(&format)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancementProcessor::onProcessData %s invalid %s format %u, %u, %u",
                _name.c_str(), aeSideName(speaker), format.sampleRate, format.numChannels, format.bitsPerSample);
    return true;
  }
  PCMFormat& stored = speaker ? _spkFormat : _micFormat;
  // This also catches the first frame of a side, whose format differs from the stored initial one,
  // so the first instance is built here too. The format is stored before doReset because doReset
  // reads it.
  if (!aeFormatsEqual(format, stored)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "Audio:: AudioEnhancementProcessor::onProcessData %s %s format changed from %u, %u, %u to %u, %u, %u",
                _name.c_str(), aeSideName(speaker), stored.sampleRate, stored.numChannels, stored.bitsPerSample,
                format.sampleRate, format.numChannels, format.bitsPerSample);
    stored = format;
    doReset();
  }
  if (!speaker) {
    const uint32_t frameBytes = PcmFormat_BytesPerFrame(&format);
    const double energy = aeMeanSquare(sample->getData(), sample->getUsedSize(), format, 1.0);
    KZPLAT::AutoLock lock(&_statisticsLock);
    // With an instance, processMicrophone counts the frame through countInput, so it is counted
    // here just without one.
    if (!_instance) _statistics.increaseInputCount();
    if (_lastMicTimestamp != 0 && frameBytes && format.sampleRate) {
      // 1920 bytes of 48000 Hz 16-bit mono last 1920 * 1000 / (2 * 48000) = 20 ms, so a timestamp
      // more than 30 ms after the previous one counts as a glitch. The comparison uses doubles
      // because unsigned timestamps that step backwards would wrap to a huge gap.
      const double durationMs = double(sample->getUsedSize()) * 1000.0 / (double(frameBytes) * format.sampleRate);
      if (double(param->pts_ms) - double(_lastMicTimestamp) > 1.5 * durationMs) ++_statistics.glitchCount;
    }
    // Updated after the gap check, which needs the previous value. pullOutput uses this pair to
    // work out the entry time of its output.
    _lastMicTimestamp = param->pts_ms;
    _lastMicEntryMs = param->rxTs;
    // Parts per million of full scale: the normalized mean square keeps its
    // resolution for quiet microphones.
    _statistics.addInputEnergy(static_cast<unsigned>(std::min(energy, 1.0) * 1e6));
  }
  // Without an instance microphone frames go on unenhanced and speaker frames end here.
  if (!_instance) {
    if (!speaker) passThrough(sample);
    return true;
  }
  const uint64_t cpuStart = aeThreadCpuNs();
  // The library counts in units of 100 ns: 5 ms and 300 ns become 50000 + 3 = 50003.
  const int64_t libraryTs = int64_t(param->pts_ms) * 10000 + int64_t(param->pts_ns / 100);
  if (speaker) {
    ++_spkFrames;
    aeLogProgress(_name + "(spk)", _spkFrames);
    {
      KZPLAT::AutoLock lock(&_statisticsLock);
      _statistics.countInput(sample, true);
    }
    // The library gets speaker data from the first microphone frame on. Until then the frames are
    // queued, and processMicrophone hands them over.
    if (_firstMicSeen) {
      _instance->putSpkData(sample->getData(), sample->getUsedSize(), libraryTs);
    } else {
      _pendingSpeakerFrames.push_back(sample);
      ++_spkBeforeFirstMic;
      // Only the reference that can still meet the first microphone frame is
      // kept: about 40 ms.
      if (_pendingSpeakerFrames.size() > 2) {
        // One frame at most is dropped per arrival. With 20 ms frames stamped 0, 20 and 40 all
        // three stay, as 40 is not beyond 0 + 40; the frame at 60 pushes out the one at 0, so
        // three remain.
        const auto* oldest = aeAudioParam(_pendingSpeakerFrames.front());
        if (oldest && param->pts_ms > oldest->pts_ms + 40) _pendingSpeakerFrames.pop_front();
      }
    }
  } else {
    // Runs before putMicData, so that on the first microphone frame the queued speaker frames
    // reach the library ahead of it.
    processMicrophone(sample, *param);
    _instance->putMicData(sample->getData(), sample->getUsedSize(), libraryTs);
  }
  // Tried after a frame of either side; it returns without output when the library has no whole
  // frame ready.
  pullOutput();
  accountCpu(aeThreadCpuNs() - cpuStart);
  return true;
}

// Called after pullOutput, which adds to _cpuOutputMs, so the time and the output it belongs to
// stay in step. 400 ms of CPU over 10000 ms of output is 400 / 1000 = 0.4 ms per 10 ms.
void AudioEnhancementProcessor::accountCpu(uint64_t ns) {
  _cpuNs += ns;
  if (_cpuOutputMs < aeCpuReportOutputMs) return;
  const double perPeriodMs = double(_cpuNs) / 1e6 / (double(_cpuOutputMs) / 10.0);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioEnhancementProcessor(%s) cpu %.3f ms per 10 ms over %llu ms",
              _name.c_str(), perPeriodMs, static_cast<unsigned long long>(_cpuOutputMs));
  _cpuNs = 0;
  _cpuOutputMs = 0;
}

// The part of a microphone frame's handling that comes before the library sees it: counting, the
// clipping check and the hand-over of waiting speaker frames. Needs an instance, which
// onProcessData has checked.
void AudioEnhancementProcessor::processMicrophone(const KZME::SamplePtr& sample, const KZME::AudioSampleParam& param) {
  ++_micFrames;
  aeLogProgress(_name + "(mic)", _micFrames);
  {
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.countInput(sample, false);
  }
  if (!_mute.load()) {
    if (isClipped(sample, param.format)) {
      ++_clipCount;
      KZPLAT::AutoLock lock(&_statisticsLock);
      _statistics.markClipping();
    }
    // The count restarts every 200 microphone frames whether or not it led to a warning, so one
    // warning describes a single window.
    if (_micFrames % aeClipWindowFrames == 0) {
      if (_clipCount > aeClipWarnCount) {
        KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: mic clipped %u time(s), mic frames:%llu ",
                    static_cast<unsigned>(_clipCount), static_cast<unsigned long long>(_micFrames));
      }
      _clipCount = 0;
    }
  } else {
    // Muted frames are not examined, and clipping from before the mute does not carry over to
    // after it.
    _clipCount = 0;
  }
  if (!_firstMicSeen) {
    _firstMicSeen = true;
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "Audio:: AudioEnhancementProcessor::onProcessData: receive %d spk before first mic, only keep %u buffers",
                _spkBeforeFirstMic, static_cast<unsigned>(_pendingSpeakerFrames.size()));
    // Oldest first, each with its own timestamp in 100 ns units, just as if the frames had been
    // put on arrival.
    for (const KZME::SamplePtr& pending : _pendingSpeakerFrames) {
      const auto* p = aeAudioParam(pending);
      const int64_t ts = p ? int64_t(p->pts_ms) * 10000 + int64_t(p->pts_ns / 100) : 0;
      _instance->putSpkData(pending->getData(), pending->getUsedSize(), ts);
    }
    _pendingSpeakerFrames.clear();
  }
}

// Looks for a run of samples beyond the limit within one channel. Single peaks do not count, and a
// run that crosses from one frame into the next is not joined, since the run starts at 0 for each
// call.
bool AudioEnhancementProcessor::isClipped(const KZME::SamplePtr& sample, const PCMFormat& format) const {
  const uint32_t channels = format.numChannels;
  const uint32_t frameBytes = PcmFormat_BytesPerFrame(&format);
  if (!channels || !frameBytes) return false;
  const uint32_t frames = sample->getUsedSize() / frameBytes;
  const uint8_t* data = sample->getData();
  const bool isFloat = format.formatType == PCM_FORMAT_IEEE_FLOAT;
  // Integer samples are understood in 16-bit containers; others are reported as not clipped.
  if (!isFloat && format.containerSize != 16) return false;
  for (uint32_t ch = 0; ch < channels; ++ch) {
    int run = 0;
    for (uint32_t i = 0; i < frames; ++i) {
      bool beyond;
      if (isFloat) {
        float v;
        // Samples are interleaved, so in stereo the sample i of channel 1 sits at index i * 2 + 1.
        std::memcpy(&v, data + (size_t(i) * channels + ch) * 4, 4);
        beyond = v > aeClipThresholdFloat || v < -aeClipThresholdFloat;
      } else {
        int16_t v;
        std::memcpy(&v, data + (size_t(i) * channels + ch) * 2, 2);
        beyond = v > aeClipThreshold16 || v < -aeClipThreshold16;
      }
      // One sample within the limits ends the run, so the sixth in a row beyond them is what
      // returns true.
      run = beyond ? run + 1 : 0;
      if (run > aeClipRun) return true;
    }
  }
  return false;
}

// Delivers a microphone frame without the library, converted to the output format when it differs.
// The sample is taken by value, so pointing it at the converted frame below does not change the
// caller's pointer.
void AudioEnhancementProcessor::passThrough(KZME::SamplePtr sample) {
  auto* param = sample->getParam<KZME::AudioSampleParam>();
  // Outside bypass the timestamp moves back by 10 ms, in the sample's own description. The check
  // for more than 10 keeps the unsigned value from wrapping below zero.
  if (!_bypass && param->pts_ms > 10) param->pts_ms -= 10;
  const PCMFormat in = param->format;
  if (!aeFormatsEqual(in, _outputFormat)) {
    // A new input format needs its own resampler: one built for another
    // format would misread the bytes.
    if (_resampler && !aeFormatsEqual(in, _resamplerInput)) AudioResample_Destroy(&_resampler);
    if (!_resampler) {
      KZPLAT::log("ME", KZPLAT::kLogInfo,
                  "Audio:: AudioEnhancementProcessor create resample in (%u,%u,%u) out (%u, %u, %u)", in.sampleRate,
                  in.numChannels, in.bitsPerSample, _outputFormat.sampleRate, _outputFormat.numChannels,
                  _outputFormat.bitsPerSample);
      if (AudioResample_Create(&_resampler, &in, &_outputFormat, 1, 1) < 0) AudioResample_Destroy(&_resampler);
      KZPLAT_ASSERT(_resampler);
      // Without a resampler the frame is dropped, because sending it on would mean another format
      // than the output one. The next frame tries to create it again.
      if (!_resampler) return;
      _resamplerInput = in;
    }
    const uint32_t inFrameBytes = PcmFormat_BytesPerFrame(&in);
    const int32_t outFrames = AudioResample_GetOutputSize(_resampler, int32_t(sample->getUsedSize() / inFrameBytes));
    const uint32_t outBytes = uint32_t(std::max(outFrames, 0)) * PcmFormat_BytesPerFrame(&_outputFormat);
    // Asks for at least 2 bytes, so that a resampler announcing no output does not lead to a
    // request for an empty sample.
    KZME::SamplePtr out = KZME::createAudioSampleFrom(outBytes ? outBytes : 2, param);
    KZPLAT_ASSERT(out);
    if (!out) return;
    // The description comes from the input frame, so its format has to be replaced by that of the
    // converted audio.
    out->getParam<KZME::AudioSampleParam>()->format = _outputFormat;
    uint32_t consumed = 0;
    uint32_t produced = 0;
    if (AudioResample_Process(_resampler, sample->getData(), sample->getUsedSize(), &consumed, out->getData(),
                              out->getSize() - out->getSize() % 2, &produced) >= 0) {
      out->setUsedSize(produced);
    }
    sample = out;
  }
  deliverData(sample);
}

// Takes what the library has ready, at most one buffer full, and delivers it as one sample. Along
// the way it updates levels and statistics and passes gain, best-microphone and howling news to
// the callback. Needs an instance; without ready output it returns before any of that.
void AudioEnhancementProcessor::pullOutput() {
  {
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.markProcessStart();
  }
  const uint64_t pullStart = KZPLAT::currentTimeMs();
  KZME::SamplePtr out = KZME::createAudioSample(kOutputBufferBytes);
  KZPLAT_ASSERT(out);
  if (!out) return;
  uint32_t used = 0;
  int64_t timestamp = 0;
  _instance->getOutData(out->getData(), kOutputBufferBytes, used, timestamp);
  if (used == 0) return;
  // 960 bytes at 48000 Hz 16-bit mono are 960 / (2 * 48) = 10 ms of output. accountCpu measures
  // its reporting period by this sum.
  _cpuOutputMs += used / (PcmFormat_BytesPerFrame(&_outputFormat) * uint64_t(_outputRate / 1000));
  const double meanSquare = aeMeanSquare(out->getData(), used, _outputFormat, 32768.0);
  // Exponential smoothing, a fifth of the new value each time: from 0, a steady mean square of
  // 1000 gives 200, then 360. getOutEnergy turns the result into dB.
  _outputEnergy = static_cast<float>(_outputEnergy.load() * 0.8 + 0.2 * meanSquare);
  if (_instance->isEchoDetected()) {
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.increaseEchoDetected();
  }
  const uint64_t pullMs = KZPLAT::currentTimeMs() - pullStart;
  // The time runs from before the sample was created to here, so it does not include the callbacks
  // and the delivery below.
  if (pullMs > 20) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancementProcessor::processData process time=%d",
                static_cast<int>(pullMs));
  }
  float gain = 0;
  // The device check comes first, so a request is not fetched from the library when the microphone
  // has no analog volume to set.
  if (_micDevice.analogVolumeSupport && _instance->getMicGainRequest(gain)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioEnhancementProcessor::processData new gain=%f", gain);
    if (_callback) _callback->onSetMicVolumeRequest(gain);
  }
  if (_arrayProcessMode == 2) checkBestMic();
  auto* param = out->getParam<KZME::AudioSampleParam>();
  param->format = _outputFormat;
  // Back from units of 100 ns to milliseconds. When several frames were pulled, this is the
  // timestamp of the last one.
  param->pts_ms = static_cast<uint64_t>(timestamp / 10000);
  // A muted frame is marked as no voice. Otherwise -1 leaves the question open, and the Opus
  // encoder then runs its own voice detection.
  param->vad = _mute.load() ? 0 : -1;
  // The engine's entry time of the sound the frame holds (the latest
  // microphone frame's, moved back by how much older the frame is): the
  // send stage times its packets from it, as it does a passed-through frame.
  if (_lastMicEntryMs != 0 && param->pts_ms <= _lastMicTimestamp) {
    param->rxTs = _lastMicEntryMs - static_cast<uint32_t>(_lastMicTimestamp - param->pts_ms);
  }
  out->setUsedSize(used);
  {
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.addEnergy(_instance->getMicEnergyDb(), _instance->getSpkEnergyDb());
  }
  checkHowling();
  // Done after this output has been taken, so the reset affects the frames that follow.
  if (_instance->resetsOnQueueStatus() && _instance->needsQueueReset()) _instance->resetAE();
  {
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.addProcessTime(_statistics.markProcessEnd());
    _statistics.increaseOutputCount();
  }
  if (!_firstMicClock.isEmpty()) {
    // Clock time since the first microphone frame minus the time its timestamps have advanced. If
    // 1000 ms have passed and the output is stamped 900 ms after the first frame, the error is 100
    // ms.
    const int64_t e = int64_t(KZPLAT::currentTimeMs() - _firstMicClock.value()) -
                      (int64_t(param->pts_ms) - int64_t(_firstMicTimestamp.value()));
    // Counts outputs in a row that lag by more than 60 ms; one output in time sets it back to 0.
    // The line is logged at counts 1, 101, 201 and so on, and not at 0.
    _timestampErrorCount = e > aeTimestampErrorMs ? _timestampErrorCount + 1 : 0;
    if (_timestampErrorCount % 100 == 1) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AE ts error %d, num=%d", static_cast<int>(e),
                  _timestampErrorCount);
    }
  }
  deliverData(out);
}

// Follows the library's best microphone channel with a delay, so that the reported choice does not
// flip with each estimate. A switch needs both enough results since the last switch and a long
// enough run of the new candidate.
void AudioEnhancementProcessor::checkBestMic() {
  const int best = _instance->getMicArrayBestChannel();
  if (best < 0) return;
  // Counts the results since the last switch, whichever channel they name, so it measures how long
  // the current choice has held.
  if (_currentBestChannel >= 0) ++_currentBestCount;
  if (best == _currentBestChannel) {
    // One result for the current channel ends the candidate's run: the next different channel no
    // longer matches the candidate and starts again at 0.
    _candidateChannel = _currentBestChannel;
    return;
  }
  if (best == _candidateChannel) {
    ++_candidateCount;
  } else {
    _candidateChannel = best;
    _candidateCount = 0;
  }
  // _arrayProcessParam may name a preferred channel, -1 meaning none. Leaving another channel
  // takes a count above 100 instead of 200, and so does moving to the preferred one, so the choice
  // returns to it sooner than it leaves it.
  int currentThreshold = 200;
  int candidateThreshold = 200;
  if (_arrayProcessParam != -1) {
    currentThreshold = _currentBestChannel == _arrayProcessParam ? 200 : 100;
    candidateThreshold = _candidateChannel == _arrayProcessParam ? 100 : 200;
  }
  // The first valid result is taken at once. After that both counts must exceed their limits; as
  // the first sighting of a candidate counts 0, a limit of 200 takes 202 results in a row for it.
  if (_currentBestChannel < 0 || (_currentBestCount > currentThreshold && _candidateCount > candidateThreshold)) {
    if (_callback) _callback->onMicArrayBestMicChanged(best);
    _currentBestChannel = best;
    _candidateChannel = best;
    _currentBestCount = 0;
    _candidateCount = 0;
  }
}

// Gathers the howling flags of each output over a window and decides per side by majority, so a
// short burst does not raise an alarm.
void AudioEnhancementProcessor::checkHowling() {
  if (!_instance->isMicHowlingOn() && !_instance->isSpkHowlingOn()) return;
  const int flags = _instance->getHowlingFlags();
  // Bit 0 is the microphone and bit 1 the speaker: flags of 3 add one hit to both.
  _micHowlingCount += flags & 1;
  _spkHowlingCount += (flags >> 1) & 1;
  ++_howlingFrames;
  // A side not yet howling is reported as soon as its 51st hit comes in, without waiting for the
  // window to fill. The end of howling is judged on a full window, which closes at its 101st
  // frame.
  if ((!_micHowlingState && _micHowlingCount > aeHowlingHits) ||
      (!_spkHowlingState && _spkHowlingCount > aeHowlingHits) || _howlingFrames > aeHowlingWindow) {
    const bool mic = _micHowlingCount > aeHowlingHits;
    const bool spk = _spkHowlingCount > aeHowlingHits;
    // Reports while a side howls, and once more when it has stopped, as the old state is still set
    // then. After that quiet windows report nothing.
    if (_micHowlingState || _spkHowlingState || mic || spk) {
      _micHowlingState = mic;
      _spkHowlingState = spk;
      if (_callback) _callback->onHowlingDetected(mic || spk);
      {
        KZPLAT::AutoLock lock(&_statisticsLock);
        _statistics.countHowling(mic, spk);
      }
      KZPLAT::log("ME", KZPLAT::kLogWarning,
                  "Audio:: AudioEnhancementProcessor::onHowlingDetected: howlings mic %d, spk %d, frames %d",
                  _micHowlingCount, _spkHowlingCount, _howlingFrames);
    }
    // Every decision, reported or not, starts a new window with empty counts.
    _micHowlingCount = 0;
    _spkHowlingCount = 0;
    _howlingFrames = 0;
  }
}

}  // namespace KZAF
