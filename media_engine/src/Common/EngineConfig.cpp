/*
 * Holds the engine's process-wide settings in one singleton and lends out video processors from a
 * pool. Setters and getters take one mutex and pass values by copy, so callers on different
 * threads keep no reference into the shared state. Several audio getters merge two sources: the
 * value given to the matching setter, and a console block filled from JSON by
 * setAudioEnhancementConfig, which wins where it is set. The pool has a mutex of its own. The
 * instance also keeps the start times from which NTP timestamps are derived. Free functions at the
 * end map bitrates and picture sizes to levels and back.
 */
#include "media_engine/include/EngineConfig.h"

#include <cstdlib>
#include <limits>

#include "kzplat/src/Clock.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/Dump/DataDumper.h"

namespace KZME {

namespace {

constexpr const char* kEngineConfigTag = "ME";

// Pairs a JSON key with the field it fills. setAudioEnhancementConfig walks the table, so one loop
// handles the type and range checks for each integer setting.
struct EcConsoleIntKey {
  const char* key;
  int32_t ConsoleAudioSettings::*member;
};

// In the order the block stores them.
constexpr EcConsoleIntKey kEcConsoleIntKeys[] = {
    {"enableDigitalAGC", &ConsoleAudioSettings::enableDigitalAGC},
    {"micfixedgainvalue", &ConsoleAudioSettings::micfixedgainvalue},
    {"enableAnalogAGC", &ConsoleAudioSettings::enableAnalogAGC},
    {"AECMode", &ConsoleAudioSettings::AECMode},
    {"ArrayProcessMode", &ConsoleAudioSettings::ArrayProcessMode},
    {"ArrayProcessParam", &ConsoleAudioSettings::ArrayProcessParam},
    {"enableANS", &ConsoleAudioSettings::enableANS},
    {"enableEchoSuppress", &ConsoleAudioSettings::enableEchoSuppress},
    {"echoSuppressLevel", &ConsoleAudioSettings::echoSuppressLevel},
    {"enableNoiseControl", &ConsoleAudioSettings::enableNoiseControl},
    {"noiseSuppressLevel", &ConsoleAudioSettings::noiseSuppressLevel},
    {"enableDRC", &ConsoleAudioSettings::enableDRC},
    {"enableHowlingDetect", &ConsoleAudioSettings::enableHowlingDetect},
    {"streamAlignment", &ConsoleAudioSettings::streamAlignment},
    {"enableTimestamp", &ConsoleAudioSettings::enableTimestamp},
    {"enableLongEchoLength", &ConsoleAudioSettings::enableLongEchoLength},
    {"enableES_DT_RCA", &ConsoleAudioSettings::enableES_DT_RCA},
    {"enableES_DT_HDMI", &ConsoleAudioSettings::enableES_DT_HDMI},
    {"enableAEDumper", &ConsoleAudioSettings::enableAEDumper},
    {"enableDiagClockDrift", &ConsoleAudioSettings::enableDiagClockDrift},
    {"enableDiagReverb", &ConsoleAudioSettings::enableDiagReverb},
    {"enableDiagInitDelay", &ConsoleAudioSettings::enableDiagInitDelay},
    {"initDelay", &ConsoleAudioSettings::initDelay},
    {"lowUsedBand", &ConsoleAudioSettings::lowUsedBand},
    {"highUsedBand", &ConsoleAudioSettings::highUsedBand},
    {"FBDelayMode", &ConsoleAudioSettings::FBDelayMode},
    {"BeamformingMethod", &ConsoleAudioSettings::BeamformingMethod},
    {"dereverbMode", &ConsoleAudioSettings::dereverbMode},
    {"enableSpeechRecognition", &ConsoleAudioSettings::enableSpeechRecognition},
    {"drivenByMic", &ConsoleAudioSettings::drivenByMic},
    {"enabledDcRemove", &ConsoleAudioSettings::enabledDcRemove},
    {"spkHistoryLen", &ConsoleAudioSettings::spkHistoryLen},
    {"initDelayOption", &ConsoleAudioSettings::initDelayOption},
    {"forthDelay", &ConsoleAudioSettings::forthDelay},
    {"backDelay", &ConsoleAudioSettings::backDelay},
    {"resetAEByMicSpkQueueStatus", &ConsoleAudioSettings::resetAEByMicSpkQueueStatus},
    {"hitCountThreshold", &ConsoleAudioSettings::hitCountThreshold},
    {"thresWeight", &ConsoleAudioSettings::thresWeight},
};
// Catches a row added or dropped by accident. It counts rows only: a new field in
// ConsoleAudioSettings without a row here still compiles, and its JSON key is then ignored.
static_assert(sizeof(kEcConsoleIntKeys) / sizeof(kEcConsoleIntKeys[0]) == 38, "the console block holds 38 integers");

// The console settings that override bits of the service's feature mask:
// the bit is set when the setting equals the value, cleared otherwise.
struct EcConsoleFeatureBit {
  int32_t ConsoleAudioSettings::*member;
  int32_t value;
  int32_t bit;
};

// streamAlignment has two rows because its values 1 and 2 stand for different bits. Each row
// clears its bit when its value does not match, so at most one of 0x100 and 0x8000 is left set
// once streamAlignment is given.
constexpr EcConsoleFeatureBit kEcConsoleFeatureBits[] = {
    {&ConsoleAudioSettings::enableDigitalAGC, 1, 0x2},
    {&ConsoleAudioSettings::enableANS, 1, 0x4},
    {&ConsoleAudioSettings::enableEchoSuppress, 1, 0x8},
    {&ConsoleAudioSettings::enableNoiseControl, 1, 0x20},
    {&ConsoleAudioSettings::enableDRC, 1, 0x40},
    {&ConsoleAudioSettings::enableHowlingDetect, 1, 0x80},
    {&ConsoleAudioSettings::streamAlignment, 1, 0x100},
    {&ConsoleAudioSettings::streamAlignment, 2, 0x8000},
    {&ConsoleAudioSettings::enableTimestamp, 1, 0x200},
    {&ConsoleAudioSettings::enableLongEchoLength, 1, 0x400},
};

constexpr int32_t kEcCodecH264 = 264;
constexpr int32_t kEcCodecH265 = 265;

}  // namespace

// ---------------------------------------------------------------------------
// VAProcessorPool

void VAProcessorPool::setupVAProcessorPool(const std::vector<IDXVADeviceWrapper*>& processors) {
  // Replaces both lists, so every processor passed in counts as free at once, whatever was lent
  // out before. Call it while no processor is on loan.
  std::lock_guard<std::mutex> lock(_mutex);
  _all = processors;
  _available.assign(processors.begin(), processors.end());
  KZPLAT::log(kEngineConfigTag, KZPLAT::kLogInfo, "VAProcessorPool::setupVAProcessorPool size = %d",
              static_cast<int>(_available.size()));
}

// Does not wait: with nothing free it returns false and sets the argument to null. Processors are
// taken from the front and returned to the back, so they take turns: with A and B free, A is lent,
// and after its return B is next.
bool VAProcessorPool::requireVAProcessor(IDXVADeviceWrapper*& processor) {
  std::lock_guard<std::mutex> lock(_mutex);
  processor = nullptr;
  if (_available.empty()) return false;
  processor = _available.front();
  _available.pop_front();
  KZPLAT::log(kEngineConfigTag, KZPLAT::kLogInfo, "VAProcessorPool::requireVAProcessor size = %d",
              static_cast<int>(_available.size()));
  return true;
}

void VAProcessorPool::releaseVAProcessor(IDXVADeviceWrapper* processor) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Null is ignored. Otherwise the pointer is added without checking that it came from the pool or
  // is already free, so a borrower must return each processor exactly once; a second return would
  // let two callers hold the same one.
  if (processor) _available.push_back(processor);
  KZPLAT::log(kEngineConfigTag, KZPLAT::kLogInfo, "VAProcessorPool::releaseVAProcessor size = %d",
              static_cast<int>(_available.size()));
}

size_t VAProcessorPool::getAvailableCount() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _available.size();
}

// ---------------------------------------------------------------------------
// FaceDetectModel

FaceDetectModel::Buffer FaceDetectModel::takeMalloced(uint8_t* data, int32_t length) {
  // Takes over a block that must come from malloc, because the last copy of the buffer releases it
  // with free. The caller must not free it afterwards. Null data gives a default buffer, and the
  // length is then disregarded. The cast is needed because free does not accept a pointer to
  // const.
  Buffer buffer;
  if (!data) return buffer;
  buffer.data = std::shared_ptr<const uint8_t>(data, [](const uint8_t* p) { std::free(const_cast<uint8_t*>(p)); });
  buffer.length = length;
  return buffer;
}

// ---------------------------------------------------------------------------
// EngineConfig

EngineConfig& EngineConfig::getInstance() {
  // Built on first use, and threads that arrive meanwhile wait until construction is done. Nothing
  // the constructor calls may call getInstance again, since re-entering the initialisation of a
  // local static is undefined.
  static EngineConfig instance;
  return instance;
}

void EngineConfig::resetForTest() {
  EngineConfig& config = getInstance();
  {
    // The lock covers the defaults only and is given up before the pool and the shared threads are
    // reset, so their code does not run under the configuration mutex.
    KZPLAT::AutoLock lock(&config._mutex);
    config.applyDefaults();
  }
  config._vaProcessorPool.setupVAProcessorPool({});
  MESharedThreads::resetForTest();
  MESharedThreads::getInstance().setDumpEnabled(true);
}

EngineConfig::EngineConfig() {
  {
    KZPLAT::AutoLock lock(&_mutex);
    applyDefaults();
  }
  // Creating the shared threads starts "MESharedThread"; dumps run from now on.
  MESharedThreads::getInstance().setDumpEnabled(true);
}

EngineConfig::~EngineConfig() = default;

// Must be called with _mutex held, as the constructor and resetForTest do. A new setting needs its
// default here as well, or its value from one test is carried over into the next.
void EngineConfig::applyDefaults() {
  _mpDebugPath.clear();
  _mediaDebugFolder.clear();
  // These two readings describe the same moment on two clocks and are taken back to back, since
  // any gap between them becomes a constant error in every NTP time. The offset shifts the wall
  // clock to the NTP epoch.
  _startTick = KZPLAT::currentTimeMs();
  _startWallClock = KZPLAT::currentWallTimeMs() + kNtpEpochOffsetMs;
  _avSyncEnabled = true;
  _mediaDumpEnabled = true;
  _audioLpbSupported = false;
  _aecMode = 0;
  _aeFeatures = 0;
  _aeInitDelay = 0;
  _arrayProcessMode = 0;
  _arrayProcessParam = 0;
  _aeLoggingFolder.clear();
  _audioConfigPath.clear();
  _micFixedGain = 0;
  _spkSampleRate = 0;
  _drcOutGain = 1.0f;
  _drcOutLimit = 0.95f;
  _audioComplexity = 4;
  _audioMusicMode = false;
  _audioPeakMeterEnabled = false;
  _filterBankDelayMode = 1;
  _stressTest = false;
  _watermarkEnabled = false;
  _watermarkStrength = 0;
  _watermarkText.clear();
  _console = ConsoleAudioSettings();
  _audioConfig.clear();
  _callback = nullptr;
  _encoderFramework.clear();
  _decoderFramework.clear();
  // Both codecs get an entry at once. Other codec types gain one when they are first set or asked
  // for.
  for (int32_t codec : {kEcCodecH264, kEcCodecH265}) {
    _encoderFramework[codec] = EncoderFramework();
    _decoderFramework[codec] = 0;
  }
  _securityKey.clear();
  _matrixApplicationServer.clear();
  _faceDetectModel = FaceDetectModel();
  _specialResolutionPlatform = false;
  _videoJitterSetting = 0;
  _equalizerText.clear();
  _uiResources.clear();
}

std::string EngineConfig::getMpDebugPath() {
  // The string is copied while the lock is held. Returning a reference would let another thread
  // change the text while the caller reads it.
  KZPLAT::AutoLock lock(&_mutex);
  return _mpDebugPath;
}

void EngineConfig::setMediaDebugFolder(const std::string& folder) {
  KZPLAT::AutoLock lock(&_mutex);
  _mediaDebugFolder = folder;
}

std::string EngineConfig::getMediaDebugFolder() {
  KZPLAT::AutoLock lock(&_mutex);
  return _mediaDebugFolder;
}

void EngineConfig::setAELoggingFolder(const std::string& folder) {
  KZPLAT::AutoLock lock(&_mutex);
  _aeLoggingFolder = folder;
}

std::string EngineConfig::getAELoggingFolder() {
  KZPLAT::AutoLock lock(&_mutex);
  return _aeLoggingFolder;
}

void EngineConfig::setAudioConfigPath(const std::string& path) {
  KZPLAT::AutoLock lock(&_mutex);
  _audioConfigPath = path;
}

std::string EngineConfig::getAudioConfigPath() {
  KZPLAT::AutoLock lock(&_mutex);
  return _audioConfigPath;
}

uint64_t EngineConfig::getNtpTime() { return getNtpTimeAt(KZPLAT::currentTimeMs()); }

// Converts a tick value from the same clock as currentTimeMs, not a wall-clock time, into NTP
// units.
uint64_t EngineConfig::getNtpTimeAt(uint64_t timeMs) {
  uint64_t startTick;
  uint64_t startWallClock;
  {
    KZPLAT::AutoLock lock(&_mutex);
    startTick = _startTick;
    startWallClock = _startWallClock;
  }
  // The unsigned subtraction may wrap, and adding the wall clock wraps it back. A time before the
  // start therefore works too: with start tick 1000 and wall clock 5000, time 900 gives 4900 ms
  // before scaling.
  return (timeMs - startTick + startWallClock) * kNtpUnitsPerMs;
}

uint64_t EngineConfig::ntpTimeToMs(uint64_t ntpTime) {
  // Gives whole milliseconds, with the fraction cut off. A double keeps 53 significant bits, so
  // the lowest bits of a large NTP value are rounded before the division.
  return static_cast<uint64_t>(static_cast<double>(ntpTime) / static_cast<double>(kNtpUnitsPerMs));
}

void EngineConfig::setAVSyncEnabled(bool enabled) {
  KZPLAT::AutoLock lock(&_mutex);
  _avSyncEnabled = enabled;
}

bool EngineConfig::isAVSyncEnabled() {
  KZPLAT::AutoLock lock(&_mutex);
  return _avSyncEnabled;
}

void EngineConfig::setMediaDumpEnabled(bool enabled) {
  {
    KZPLAT::AutoLock lock(&_mutex);
    // Stored before the dumper is told, so that a dumper which starts because of that call already
    // reads the new value.
    _mediaDumpEnabled = enabled;
  }
  // Outside the lock: the dumper reads the configuration as it starts.
  DataDumper::getInstance(DumperSide_Vesk)->setMediaDumpEnabled(enabled);
}

bool EngineConfig::isMediaDumpEnabled() {
  KZPLAT::AutoLock lock(&_mutex);
  return _mediaDumpEnabled;
}

void EngineConfig::setAudioLpbSupported(bool supported) {
  KZPLAT::AutoLock lock(&_mutex);
  _audioLpbSupported = supported;
}

bool EngineConfig::isAudioLpbSupported() {
  KZPLAT::AutoLock lock(&_mutex);
  return _audioLpbSupported;
}

void EngineConfig::setAECMode(int32_t mode) {
  KZPLAT::AutoLock lock(&_mutex);
  _aecMode = mode;
}

int32_t EngineConfig::getAECMode() {
  KZPLAT::AutoLock lock(&_mutex);
  // A console value takes precedence no matter which was set last. After setAECMode(2), a console
  // AECMode of 1 makes this return 1, and the 2 stays stored for when the console value is no
  // longer set. The other getters that test kNotSet work in the same way.
  return _console.AECMode != ConsoleAudioSettings::kNotSet ? _console.AECMode : _aecMode;
}

void EngineConfig::setAEFeatures(int32_t features) {
  KZPLAT::AutoLock lock(&_mutex);
  _aeFeatures = features;
}

int32_t EngineConfig::getAEFeatures() {
  KZPLAT::AutoLock lock(&_mutex);
  // Works on a copy, so the console overrides never alter the mask given to setAEFeatures. For
  // example, a mask of 0x100 with streamAlignment 2 and nothing else set loses 0x100 and gains
  // 0x8000, giving 0x8000. Bits without a table row pass through unchanged.
  int32_t features = _aeFeatures;
  for (const EcConsoleFeatureBit& entry : kEcConsoleFeatureBits) {
    const int32_t setting = _console.*entry.member;
    if (setting == ConsoleAudioSettings::kNotSet) continue;
    if (setting == entry.value) {
      features |= entry.bit;
    } else {
      features &= ~entry.bit;
    }
  }
  return features;
}

void EngineConfig::setAEInitDelay(int32_t delay) {
  KZPLAT::AutoLock lock(&_mutex);
  _aeInitDelay = delay;
}

int32_t EngineConfig::getAEInitDelay() {
  KZPLAT::AutoLock lock(&_mutex);
  const int32_t option = getInitDelayOptionLocked();
  // Only option 1 selects the console's delay; options 0 and 2 both use the one from
  // setAEInitDelay.
  int32_t delay = option == 1 ? _console.initDelay : _aeInitDelay;
  // A delay outside -100 to 500 is dropped and not clamped: 600 gives 0, not 500. The check
  // applies to either source, and the setter stores its value unchecked.
  if (delay < -100 || delay > 500) delay = 0;
  KZPLAT::log(kEngineConfigTag, KZPLAT::kLogDebug, "getAEInitDelay delayOption=%d, uiVal=%d, consoleVal=%d, return %d",
              option, _aeInitDelay, _console.initDelay, delay);
  return delay;
}

void EngineConfig::setArrayProcess(int32_t mode, int32_t param) {
  KZPLAT::AutoLock lock(&_mutex);
  _arrayProcessMode = mode;
  _arrayProcessParam = param;
}

int32_t EngineConfig::getArrayProcessMode() {
  KZPLAT::AutoLock lock(&_mutex);
  return _console.ArrayProcessMode != ConsoleAudioSettings::kNotSet ? _console.ArrayProcessMode : _arrayProcessMode;
}

int32_t EngineConfig::getArrayProcessParam() {
  KZPLAT::AutoLock lock(&_mutex);
  return _console.ArrayProcessParam != ConsoleAudioSettings::kNotSet ? _console.ArrayProcessParam
                                                                      : _arrayProcessParam;
}

void EngineConfig::setMicFixedGain(int32_t gain) {
  KZPLAT::AutoLock lock(&_mutex);
  _micFixedGain = gain;
}

int32_t EngineConfig::getMicFixedGainValue() {
  KZPLAT::AutoLock lock(&_mutex);
  return _console.micfixedgainvalue != ConsoleAudioSettings::kNotSet ? _console.micfixedgainvalue : _micFixedGain;
}

void EngineConfig::setFilterBankDelayMode(int32_t mode) {
  KZPLAT::AutoLock lock(&_mutex);
  _filterBankDelayMode = mode;
}

int32_t EngineConfig::getFilterBankDelayMode() {
  KZPLAT::AutoLock lock(&_mutex);
  return _console.FBDelayMode != ConsoleAudioSettings::kNotSet ? _console.FBDelayMode : _filterBankDelayMode;
}

void EngineConfig::setAudioEqualizerConfig(const std::string& text) {
  KZPLAT::AutoLock lock(&_mutex);
  _equalizerText = text;
}

std::string EngineConfig::getAudioEqualizerConfig() {
  KZPLAT::AutoLock lock(&_mutex);
  // Empty text stands for "not set" here. A console block whose audioEQ is an empty string
  // therefore brings the setter's text back into use.
  return !_console.audioEQ.empty() ? _console.audioEQ : _equalizerText;
}

void EngineConfig::setSpkSampleRate(int32_t rate) {
  KZPLAT::AutoLock lock(&_mutex);
  _spkSampleRate = rate;
}

int32_t EngineConfig::getSpkSampleRate() {
  KZPLAT::AutoLock lock(&_mutex);
  return _spkSampleRate;
}

void EngineConfig::setAudioOutDRCParam(float gain, float limit) {
  KZPLAT::AutoLock lock(&_mutex);
  _drcOutGain = gain;
  _drcOutLimit = limit;
}

void EngineConfig::getAudioOutDRCParam(float& gain, float& limit) {
  KZPLAT::AutoLock lock(&_mutex);
  gain = _drcOutGain;
  limit = _drcOutLimit;
}

void EngineConfig::setAudioComplexity(int32_t complexity) {
  KZPLAT::AutoLock lock(&_mutex);
  // The unsigned comparison catches both ends at once. A negative value becomes very large, so -1
  // is stored as 10, the same as 11 or more, while 0 to 10 are kept.
  _audioComplexity = static_cast<uint32_t>(complexity) > 10u ? 10 : complexity;
}

int32_t EngineConfig::getAudioComplexity() {
  KZPLAT::AutoLock lock(&_mutex);
  return _audioComplexity;
}

void EngineConfig::setAudioMusicMode(bool on) {
  KZPLAT::AutoLock lock(&_mutex);
  _audioMusicMode = on;
}

bool EngineConfig::isAudioMusicMode() {
  KZPLAT::AutoLock lock(&_mutex);
  return _audioMusicMode;
}

void EngineConfig::setWatermarkConfig(bool enabled, int32_t strength) {
  KZPLAT::AutoLock lock(&_mutex);
  _watermarkEnabled = enabled;
  _watermarkStrength = strength;
}

void EngineConfig::getWatermarkConfig(bool& enabled, int32_t& strength) {
  // Both values are read under one lock, so a caller cannot get the switch from one
  // setWatermarkConfig call and the strength from another.
  KZPLAT::AutoLock lock(&_mutex);
  enabled = _watermarkEnabled;
  strength = _watermarkStrength;
}

void EngineConfig::setWatermarkText(const std::string& text) {
  KZPLAT::AutoLock lock(&_mutex);
  _watermarkText = text;
}

std::string EngineConfig::getWatermarkText() {
  KZPLAT::AutoLock lock(&_mutex);
  return _watermarkText;
}

void EngineConfig::setAudioPeakMeterEnabled(bool on) {
  KZPLAT::AutoLock lock(&_mutex);
  _audioPeakMeterEnabled = on;
}

bool EngineConfig::isAudioPeakMeterEnabled() {
  KZPLAT::AutoLock lock(&_mutex);
  return _audioPeakMeterEnabled;
}

void EngineConfig::setStressTest(bool on) {
  KZPLAT::AutoLock lock(&_mutex);
  _stressTest = on;
}

bool EngineConfig::isStressTest() {
  KZPLAT::AutoLock lock(&_mutex);
  return _stressTest;
}

void EngineConfig::setAudioEnhancementConfig(const std::string& json) {
  // Parsed outside the lock: the text comes from the console and may be large.
  const KZPLAT::GenericMap map = json.empty() ? KZPLAT::GenericMap() : KZPLAT::jsonToGenericMap(json);
  KZPLAT::AutoLock lock(&_mutex);
  // An empty text resets the whole block to its defaults. This is the way to undo earlier console
  // settings, since a JSON text only adds to them.
  if (json.empty()) {
    _console = ConsoleAudioSettings();
    return;
  }
  for (const EcConsoleIntKey& entry : kEcConsoleIntKeys) {
    // A key that is absent or not an integer leaves its setting alone, so calls build on each
    // other: {"AECMode":2} followed by {"enableANS":1} leaves both in force.
    if (map.getType(entry.key) != KZPLAT::GenericMap::kTypeInteger) continue;
    const int64_t value = map.getInteger(entry.key);
    // A value the 32-bit setting cannot hold is treated like a value of
    // another type rather than cut down to some unrelated setting.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) continue;
    _console.*entry.member = static_cast<int32_t>(value);
  }
  // The two text settings follow the same rule: another type, or no such key, keeps the earlier
  // text.
  if (map.getType("audioEQ") == KZPLAT::GenericMap::kTypeString) _console.audioEQ = map.getString("audioEQ");
  if (map.getType("exConfigData") == KZPLAT::GenericMap::kTypeString) {
    _console.exConfigData = map.getString("exConfigData");
  }
}

ConsoleAudioSettings EngineConfig::getConsoleAudioSettings() {
  KZPLAT::AutoLock lock(&_mutex);
  return _console;
}

// Makes getters that return the console value as it is, kNotSet included. No setter value stands
// behind these settings, so the caller has to test for kNotSet and choose its own default.
#define KZME_CONSOLE_GETTER(getter, member) \
  int32_t EngineConfig::getter() {          \
    KZPLAT::AutoLock lock(&_mutex);         \
    return _console.member;                 \
  }

KZME_CONSOLE_GETTER(getEnableAnalogAGC, enableAnalogAGC)
KZME_CONSOLE_GETTER(getEchoSuppressLevel, echoSuppressLevel)
KZME_CONSOLE_GETTER(getNoiseSuppressLevel, noiseSuppressLevel)
KZME_CONSOLE_GETTER(getBeamformingMethod, BeamformingMethod)
KZME_CONSOLE_GETTER(getDereverbMode, dereverbMode)
KZME_CONSOLE_GETTER(getEnableSpeechRecognition, enableSpeechRecognition)
KZME_CONSOLE_GETTER(getDrivenByMic, drivenByMic)
KZME_CONSOLE_GETTER(getEnabledDcRemove, enabledDcRemove)
KZME_CONSOLE_GETTER(getSpkHistoryLen, spkHistoryLen)
KZME_CONSOLE_GETTER(getForthDelay, forthDelay)
KZME_CONSOLE_GETTER(getBackDelay, backDelay)
KZME_CONSOLE_GETTER(getResetAEByMicSpkQueueStatus, resetAEByMicSpkQueueStatus)
KZME_CONSOLE_GETTER(getHitCountThreshold, hitCountThreshold)
KZME_CONSOLE_GETTER(getThresWeight, thresWeight)

#undef KZME_CONSOLE_GETTER

int32_t EngineConfig::getInitDelayOptionLocked() const {
  // Expects the caller to hold _mutex, which lets getAEInitDelay read the option and the delays
  // under a single lock. Anything but 0 or 1, such as 7, is reported as 2.
  const int32_t option = _console.initDelayOption;
  return option == 0 || option == 1 ? option : 2;
}

int32_t EngineConfig::getInitDelayOption() {
  KZPLAT::AutoLock lock(&_mutex);
  return getInitDelayOptionLocked();
}

int32_t EngineConfig::getLowUsedBand() {
  KZPLAT::AutoLock lock(&_mutex);
  // Zero is a valid lower band. Any negative value gives 100.
  return _console.lowUsedBand >= 0 ? _console.lowUsedBand : 100;
}

int32_t EngineConfig::getHighUsedBand() {
  KZPLAT::AutoLock lock(&_mutex);
  // Here 0 does not count as set, unlike for the lower band, and also gives 12000. The two bands
  // are not checked against each other.
  return _console.highUsedBand >= 1 ? _console.highUsedBand : 12000;
}

void EngineConfig::setAudioConfig(const std::string& key, int32_t value) {
  KZPLAT::AutoLock lock(&_mutex);
  _audioConfig[key] = value;
}

int32_t EngineConfig::getAudioConfig(const std::string& key) {
  KZPLAT::AutoLock lock(&_mutex);
  auto it = _audioConfig.find(key);
  // An unknown key gives 0, which a caller cannot tell from a stored 0. Using find instead of the
  // index operator keeps lookups from adding entries.
  return it != _audioConfig.end() ? it->second : 0;
}

void EngineConfig::setCallback(EngineConfigCallback* callback) {
  KZPLAT::AutoLock lock(&_mutex);
  _callback = callback;
}

EngineConfigCallback* EngineConfig::getCallback() {
  KZPLAT::AutoLock lock(&_mutex);
  // The lock protects the pointer, not the object. The caller uses it after the lock is gone, so
  // the callback must outlive such use even after setCallback has replaced it.
  return _callback;
}

void EngineConfig::setCodecFramework(int32_t value) {
  KZPLAT::AutoLock lock(&_mutex);
  // Sets one framework for decoding and encoding of both codecs, overwriting earlier choices made
  // for a single one. Call setDecoderFramework or setEncoderFramework afterwards to make
  // exceptions.
  for (int32_t codec : {kEcCodecH264, kEcCodecH265}) {
    _decoderFramework[codec] = value;
    _encoderFramework[codec] = EncoderFramework{true, value};
  }
}

void EngineConfig::setDecoderFramework(int32_t codecType, int32_t value) {
  KZPLAT::AutoLock lock(&_mutex);
  _decoderFramework[codecType] = value;
}

void EngineConfig::setEncoderFramework(int32_t codecType, bool flag, int32_t value) {
  KZPLAT::AutoLock lock(&_mutex);
  _encoderFramework[codecType] = EncoderFramework{flag, value};
}

void EngineConfig::getDecoderFramework(int32_t codecType, int32_t& value) {
  KZPLAT::AutoLock lock(&_mutex);
  // The index operator adds an entry of 0 for a codec type not seen before. This getter may
  // therefore change the map and needs the lock as much as a setter does.
  value = _decoderFramework[codecType];
}

void EngineConfig::getEncoderFramework(int32_t codecType, EncoderFramework& framework) {
  KZPLAT::AutoLock lock(&_mutex);
  // An unknown codec type gives a default EncoderFramework and, as with the decoder, leaves an
  // entry behind.
  framework = _encoderFramework[codecType];
}

void EngineConfig::setupVAProcessorPool(const std::vector<IDXVADeviceWrapper*>& processors) {
  _vaProcessorPool.setupVAProcessorPool(processors);
}

bool EngineConfig::requireVAProcessor(IDXVADeviceWrapper*& processor) {
  // Goes to the pool without taking _mutex, since the pool locks itself.
  return _vaProcessorPool.requireVAProcessor(processor);
}

void EngineConfig::releaseVAProcessor(IDXVADeviceWrapper* processor) {
  _vaProcessorPool.releaseVAProcessor(processor);
}

void EngineConfig::setSecurityKey(const std::string& key) {
  KZPLAT::AutoLock lock(&_mutex);
  _securityKey = key;
}

std::string EngineConfig::getSecurityKey() {
  KZPLAT::AutoLock lock(&_mutex);
  return _securityKey;
}

void EngineConfig::setMatrixApplicationServer(const std::string& server) {
  KZPLAT::AutoLock lock(&_mutex);
  _matrixApplicationServer = server;
}

std::string EngineConfig::getMatrixApplicationServer() {
  KZPLAT::AutoLock lock(&_mutex);
  return _matrixApplicationServer;
}

void EngineConfig::setFaceDetectModel(const FaceDetectModel& model) {
  // Declared before the locked block, so it is destroyed after the lock is released.
  FaceDetectModel old;
  {
    KZPLAT::AutoLock lock(&_mutex);
    old = _faceDetectModel;
    _faceDetectModel = model;
  }
  // The replaced buffers are freed here, outside the lock, unless a reader
  // still holds a copy.
}

FaceDetectModel EngineConfig::getFaceDetectModel() {
  // The copy shares the buffers through their reference counts, so it is cheap, and the data stays
  // alive for the reader even if the model is replaced meanwhile.
  KZPLAT::AutoLock lock(&_mutex);
  return _faceDetectModel;
}

void EngineConfig::setSpecialResolutionPlatform(bool on) {
  KZPLAT::AutoLock lock(&_mutex);
  _specialResolutionPlatform = on;
}

bool EngineConfig::isSpecialResolutionPlatform() {
  KZPLAT::AutoLock lock(&_mutex);
  return _specialResolutionPlatform;
}

void EngineConfig::setVideoJitterSetting(int32_t setting) {
  KZPLAT::AutoLock lock(&_mutex);
  _videoJitterSetting = setting;
}

int32_t EngineConfig::getVideoJitterSetting() {
  KZPLAT::AutoLock lock(&_mutex);
  return _videoJitterSetting;
}

void EngineConfig::setUIResourceList(const std::vector<int64_t>& resources) {
  KZPLAT::AutoLock lock(&_mutex);
  _uiResources = resources;
}

std::vector<int64_t> EngineConfig::getUIResourceList() {
  KZPLAT::AutoLock lock(&_mutex);
  return _uiResources;
}

// ---------------------------------------------------------------------------
// Free functions

int32_t getEngineVersionNumber() { return 6; }

// Clears the low six bits, which rounds down to a multiple of 64: 1080 becomes 1024, 1920 stays as
// it is, and anything below 64 becomes 0.
uint32_t alignDown64(uint32_t value) { return value & ~uint32_t(63); }

// Each limit belongs to the level above it: 499 is level 1 and 500 is level 2.
int32_t bitrateToLevel(uint32_t kbps) {
  if (kbps < 500) return 1;
  if (kbps < 750) return 2;
  if (kbps < 1500) return 3;
  if (kbps < 3000) return 4;
  if (kbps < 6000) return 5;
  return 6;
}

bool levelToBitrate(int32_t level, uint32_t& kbps) {
  // Apart from the first, each entry is the lowest bitrate of its level, so the two functions
  // agree: level 3 gives 750, and 750 maps back to level 3. Change these numbers together with the
  // limits in bitrateToLevel.
  static constexpr uint32_t kLevelBitrates[] = {375, 500, 750, 1500, 3000, 6000};
  // A level outside 1 to 6 returns false and leaves kbps untouched.
  if (level < 1 || level > 6) return false;
  kbps = kLevelBitrates[level - 1];
  return true;
}

namespace {
struct EcResolution {
  int32_t width;
  int32_t height;
};
// A row's position is its level, counted from 0, unlike bitrate levels, which start at 1. Both
// functions below use fixed limits for six rows, so adding a row means changing those too.
constexpr EcResolution kEcLevelResolutions[] = {{160, 90},   {320, 180},   {640, 360},
                                                  {1280, 720}, {1920, 1080}, {3840, 2160}};
}  // namespace

int32_t resolutionToLevel(int32_t width, int32_t height) {
  for (int32_t level = 0; level < 6; ++level) {
    // Both sides must match exactly: 1280x720 is level 3, while 1280x800 and the upright 720x1280
    // fall through to 0. As 160x90 is also level 0, the result does not show whether the size was
    // found.
    if (kEcLevelResolutions[level].width == width && kEcLevelResolutions[level].height == height) return level;
  }
  return 0;  // 0x0 and every size not in the table
}

bool levelToResolution(int32_t index, int32_t& width, int32_t& height) {
  // The check comes before any write, so on false the caller's width and height keep their values.
  if (index < 0 || index > 5) return false;
  width = kEcLevelResolutions[index].width;
  height = kEcLevelResolutions[index].height;
  return true;
}

}  // namespace KZME
