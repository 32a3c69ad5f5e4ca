#pragma once

// The media engine's process-wide configuration: written by the service layer
// (audio settings, folders, modes, switches, analysis parameters), read by the
// engine's stages when they are created or per call; the engine's NTP clock;
// the pool of hardware video processors; the codec framework choice; and the
// small level tables between bit rates, resolutions and levels.
//
// Every operation may be called on any thread. Texts and records come back as
// copies, so a reader never holds storage a setter is replacing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"

namespace KZPLAT {
class GenericMap;
}

namespace KZME {

class IDXVADeviceWrapper;  // a hardware video processor (opaque here)

// Implemented by the service; stored by the configuration, which calls none
// of its operations itself. Not deleted through this interface.
class EngineConfigCallback {
 public:
  virtual bool uploadLog(const std::string& path) = 0;
  virtual bool uploadDump(const std::string& path) = 0;

 protected:
  ~EngineConfigCallback() = default;
};

// The console audio settings: filled from a JSON text by
// EngineConfig::setAudioEnhancementConfig. -1 means "not set" (initDelay:
// -101); texts are empty when not set. Member names are the JSON keys.
struct ConsoleAudioSettings {
  static constexpr int32_t kNotSet = -1;
  static constexpr int32_t kInitDelayNotSet = -101;

  int32_t enableDigitalAGC = kNotSet;
  int32_t micfixedgainvalue = kNotSet;
  int32_t enableAnalogAGC = kNotSet;
  int32_t AECMode = kNotSet;
  int32_t ArrayProcessMode = kNotSet;
  int32_t ArrayProcessParam = kNotSet;
  int32_t enableANS = kNotSet;
  int32_t enableEchoSuppress = kNotSet;
  int32_t echoSuppressLevel = kNotSet;
  int32_t enableNoiseControl = kNotSet;
  int32_t noiseSuppressLevel = kNotSet;
  int32_t enableDRC = kNotSet;
  int32_t enableHowlingDetect = kNotSet;
  int32_t streamAlignment = kNotSet;
  int32_t enableTimestamp = kNotSet;
  int32_t enableLongEchoLength = kNotSet;
  int32_t enableES_DT_RCA = kNotSet;
  int32_t enableES_DT_HDMI = kNotSet;
  std::string audioEQ;
  int32_t enableAEDumper = kNotSet;
  int32_t enableDiagClockDrift = kNotSet;
  int32_t enableDiagReverb = kNotSet;
  int32_t enableDiagInitDelay = kNotSet;
  int32_t initDelay = kInitDelayNotSet;
  int32_t lowUsedBand = kNotSet;
  int32_t highUsedBand = kNotSet;
  int32_t FBDelayMode = kNotSet;
  int32_t BeamformingMethod = kNotSet;
  int32_t dereverbMode = kNotSet;
  int32_t enableSpeechRecognition = kNotSet;
  int32_t drivenByMic = kNotSet;
  int32_t enabledDcRemove = kNotSet;
  int32_t spkHistoryLen = kNotSet;
  int32_t initDelayOption = kNotSet;
  int32_t forthDelay = kNotSet;
  int32_t backDelay = kNotSet;
  int32_t resetAEByMicSpkQueueStatus = kNotSet;
  int32_t hitCountThreshold = kNotSet;
  int32_t thresWeight = kNotSet;
  std::string exConfigData;
};

// The pool of hardware video processors. Any thread (own lock).
class VAProcessorPool : public KZPLAT::NoCopy {
 public:
  VAProcessorPool() = default;
  // Keeps a copy of the list and makes exactly its handles available.
  void setupVAProcessorPool(const std::vector<IDXVADeviceWrapper*>& processors);
  // Takes the first available handle; false (and null) when none is left.
  bool requireVAProcessor(IDXVADeviceWrapper*& processor);
  // Gives a handle back; null is ignored.
  void releaseVAProcessor(IDXVADeviceWrapper* processor);
  size_t getAvailableCount();

 private:
  std::mutex _mutex;
  std::deque<IDXVADeviceWrapper*> _available;
  std::vector<IDXVADeviceWrapper*> _all;
};

// The three face-detection model buffers. Each buffer stays alive while any
// copy of the record holds it; buffers handed in with takeMalloced are given
// back with free().
struct FaceDetectModel {
  struct Buffer {
    std::shared_ptr<const uint8_t> data;
    int32_t length = 0;
  };
  // Adopts a buffer from malloc (null gives an empty buffer).
  static Buffer takeMalloced(uint8_t* data, int32_t length);

  Buffer model[3];
};

// Encoder framework of one codec: the flag byte and the framework value.
struct EncoderFramework {
  bool flag = true;
  int32_t value = 0;

  bool operator==(const EncoderFramework& other) const { return flag == other.flag && value == other.value; }
};

class EngineConfig : public KZPLAT::NoCopy {
 public:
  // Milliseconds between 1900 and 1970.
  static constexpr uint64_t kNtpEpochOffsetMs = 2208988800000ull;
  // 2^32 / 1000, rounded down: one millisecond in 32.32 fixed point.
  static constexpr uint64_t kNtpUnitsPerMs = 4294967ull;

  // The process-wide configuration, made on first use (which creates the
  // shared engine threads and starts their dump queue).
  static EngineConfig& getInstance();
  // Test only: puts the process-wide configuration back into its
  // construction state (defaults, a new NTP origin, the shared threads
  // restarted with the dump queue on). No other thread may use it meanwhile.
  static void resetForTest();

  // Tests may make their own; the engine uses getInstance().
  EngineConfig();
  ~EngineConfig();

  // Folders and paths.
  std::string getMpDebugPath();
  void setMediaDebugFolder(const std::string& folder);
  std::string getMediaDebugFolder();
  void setAELoggingFolder(const std::string& folder);
  std::string getAELoggingFolder();
  void setAudioConfigPath(const std::string& path);
  std::string getAudioConfigPath();

  // NTP time in 32.32 fixed point, from the engine's millisecond clock
  // anchored to the wall clock at construction: now, or at a moment of that
  // clock (a datagram's arrival, say).
  uint64_t getNtpTime();
  uint64_t getNtpTimeAt(uint64_t timeMs);
  static uint64_t ntpTimeToMs(uint64_t ntpTime);

  void setAVSyncEnabled(bool enabled);
  bool isAVSyncEnabled();
  // Stores the flag, then passes it to the data dumper of side 0.
  void setMediaDumpEnabled(bool enabled);
  bool isMediaDumpEnabled();
  void setAudioLpbSupported(bool supported);
  bool isAudioLpbSupported();

  // Audio enhancement settings set by the service; the getters let the
  // console settings override them where those are set.
  void setAECMode(int32_t mode);
  int32_t getAECMode();
  void setAEFeatures(int32_t features);
  int32_t getAEFeatures();
  void setAEInitDelay(int32_t delay);
  int32_t getAEInitDelay();
  void setArrayProcess(int32_t mode, int32_t param);
  int32_t getArrayProcessMode();
  int32_t getArrayProcessParam();
  void setMicFixedGain(int32_t gain);
  int32_t getMicFixedGainValue();
  void setFilterBankDelayMode(int32_t mode);
  int32_t getFilterBankDelayMode();
  void setAudioEqualizerConfig(const std::string& text);
  std::string getAudioEqualizerConfig();

  void setSpkSampleRate(int32_t rate);
  int32_t getSpkSampleRate();
  void setAudioOutDRCParam(float gain, float limit);
  void getAudioOutDRCParam(float& gain, float& limit);
  // Values above 10 (as unsigned, so negatives too) become 10.
  void setAudioComplexity(int32_t complexity);
  int32_t getAudioComplexity();
  void setAudioMusicMode(bool on);
  bool isAudioMusicMode();
  void setAudioPeakMeterEnabled(bool on);
  bool isAudioPeakMeterEnabled();
  void setStressTest(bool on);
  bool isStressTest();
  // The hidden watermark the renderers embed: its switch and strength
  // travel together; the text is set on its own.
  void setWatermarkConfig(bool enabled, int32_t strength);
  void getWatermarkConfig(bool& enabled, int32_t& strength);
  void setWatermarkText(const std::string& text);
  std::string getWatermarkText();

  // Console audio settings from a JSON object text. An empty text resets
  // every setting to "not set"; otherwise each key present with an integer
  // (within 32 bits) or, for the two texts, a text value replaces the
  // setting, and every other key leaves it as it was.
  void setAudioEnhancementConfig(const std::string& json);
  ConsoleAudioSettings getConsoleAudioSettings();
  // Console values as stored (-1 when not set).
  int32_t getEnableAnalogAGC();
  int32_t getEchoSuppressLevel();
  int32_t getNoiseSuppressLevel();
  int32_t getBeamformingMethod();
  int32_t getDereverbMode();
  int32_t getEnableSpeechRecognition();
  int32_t getDrivenByMic();
  int32_t getEnabledDcRemove();
  int32_t getSpkHistoryLen();
  int32_t getForthDelay();
  int32_t getBackDelay();
  int32_t getResetAEByMicSpkQueueStatus();
  int32_t getHitCountThreshold();
  int32_t getThresWeight();
  // 0 or 1 as set, else 2.
  int32_t getInitDelayOption();
  // The console value when >= 0, else 100.
  int32_t getLowUsedBand();
  // The console value when >= 1, else 12000.
  int32_t getHighUsedBand();

  // Audio configuration values by key; 0 for an absent key.
  void setAudioConfig(const std::string& key, int32_t value);
  int32_t getAudioConfig(const std::string& key);

  void setCallback(EngineConfigCallback* callback);
  EngineConfigCallback* getCallback();

  // Codec framework per codec type (264, 265); a type never set reads as its
  // default (decoder 0, encoder {true, 0}). 2 selects the hardware codec.
  void setCodecFramework(int32_t value);
  void setDecoderFramework(int32_t codecType, int32_t value);
  void setEncoderFramework(int32_t codecType, bool flag, int32_t value);
  void getDecoderFramework(int32_t codecType, int32_t& value);
  void getEncoderFramework(int32_t codecType, EncoderFramework& framework);

  // Hardware video processors (forwarded to the pool).
  void setupVAProcessorPool(const std::vector<IDXVADeviceWrapper*>& processors);
  bool requireVAProcessor(IDXVADeviceWrapper*& processor);
  void releaseVAProcessor(IDXVADeviceWrapper* processor);

  // Analysis parameters.
  void setSecurityKey(const std::string& key);
  std::string getSecurityKey();
  void setMatrixApplicationServer(const std::string& server);
  std::string getMatrixApplicationServer();
  // Replaces the held buffers (the old ones go once no copy holds them).
  void setFaceDetectModel(const FaceDetectModel& model);
  FaceDetectModel getFaceDetectModel();
  void setSpecialResolutionPlatform(bool on);
  bool isSpecialResolutionPlatform();

  void setVideoJitterSetting(int32_t setting);
  int32_t getVideoJitterSetting();

  // The host's UI layout resources (render resource ids), in the host's
  // order: the order in which the layout classes hand them out.
  void setUIResourceList(const std::vector<int64_t>& resources);
  std::vector<int64_t> getUIResourceList();

  // --- Engine life and diagnostic controls (EngineControl.cpp) -------------

  // The process-wide objects of the engine, in start and stop order.
  enum EngineStep {
    kStepDumperVesk = 0,  // data dumper side 0; its result is ignored
    kStepDumperExternal,  // data dumper side 1
    kStepSharedThreads,
    kStepSocketFactory,
    kStepResourceMonitor,
    kStepRtcpQueue,
    kEngineStepCount,
  };
  // Starts the objects in order and stops at the first failure: false then,
  // with the later objects left as they were. The service thread, once at
  // the service's start.
  bool startEngine();
  // Stops every object in the same order, each one even when an earlier one
  // failed (nothing may keep running once the service is gone); false when
  // any failed. The service thread, when the service is destroyed.
  bool stopEngine();
  // Test only: while set, the hook stands in for every step (the objects are
  // not touched) and its answer is the step's result. Null restores the
  // objects. Not while the engine starts or stops.
  using EngineStepHook = std::function<bool(EngineStep step, bool starting)>;
  static void setEngineStepHookForTest(EngineStepHook hook);

  // Dump controls, forwarded to the data dumper of side 0, whose queue does
  // the work. Any thread but the dumper's.
  void setDataDump(uint32_t mask);
  void closeDumpFiles();
  // `flag` is accepted for the callers' sake and not used.
  void saveDump(const std::string& folder, bool flag);
  // Fills `status` with the dumper's network-status series and forgets them;
  // waits for the dumper's queue (empty when it does not run).
  void getDumpStatusAndReset(KZPLAT::GenericMap& status);

  // Switches the send-side (sendSide true) or receive-side simulator on or
  // off and configures it. A mode above 3 is a programming error: asserted,
  // nothing changed, false. Any thread.
  bool setNetSimulatorLostMode(bool sendSide, bool enable, int32_t mode, uint32_t rate, uint32_t bandwidth,
                               int32_t window, int32_t hold);

 private:
  void applyDefaults();
  int32_t getInitDelayOptionLocked() const;

  // Guards every field below (the pool has its own lock).
  KZPLAT::Mutex _mutex;
  std::string _mpDebugPath;
  std::string _mediaDebugFolder;
  uint64_t _startTick = 0;
  uint64_t _startWallClock = 0;  // ms since 1900
  bool _avSyncEnabled = true;
  bool _mediaDumpEnabled = true;
  bool _audioLpbSupported = false;
  int32_t _aecMode = 0;
  int32_t _aeFeatures = 0;
  int32_t _aeInitDelay = 0;
  int32_t _arrayProcessMode = 0;
  int32_t _arrayProcessParam = 0;
  std::string _aeLoggingFolder;
  std::string _audioConfigPath;
  int32_t _micFixedGain = 0;
  int32_t _spkSampleRate = 0;
  float _drcOutGain = 1.0f;
  float _drcOutLimit = 0.95f;
  int32_t _audioComplexity = 4;
  bool _audioMusicMode = false;
  bool _audioPeakMeterEnabled = false;
  int32_t _filterBankDelayMode = 1;
  bool _stressTest = false;
  bool _watermarkEnabled = false;
  int32_t _watermarkStrength = 0;
  std::string _watermarkText;
  VAProcessorPool _vaProcessorPool;
  ConsoleAudioSettings _console;
  std::map<std::string, int32_t> _audioConfig;
  EngineConfigCallback* _callback = nullptr;
  std::map<int32_t, EncoderFramework> _encoderFramework;
  std::map<int32_t, int32_t> _decoderFramework;
  std::string _securityKey;
  std::string _matrixApplicationServer;
  FaceDetectModel _faceDetectModel;
  bool _specialResolutionPlatform = false;
  int32_t _videoJitterSetting = 0;
  std::string _equalizerText;
  std::vector<int64_t> _uiResources;
};

// 6; signalling and the private transport's control messages carry it.
int32_t getEngineVersionNumber();
// The value with its low 6 bits cleared.
uint32_t alignDown64(uint32_t value);

// Bit rate (kbps) to level 1..6: below 500 -> 1, 750 -> 2, 1500 -> 3,
// 3000 -> 4, 6000 -> 5, else 6.
int32_t bitrateToLevel(uint32_t kbps);
// Level 1..6 to 375, 500, 750, 1500, 3000, 6000 kbps; false for other levels.
bool levelToBitrate(int32_t level, uint32_t& kbps);
// 160x90 (and 0x0) -> 0, 320x180 -> 1, 640x360 -> 2, 1280x720 -> 3,
// 1920x1080 -> 4, 3840x2160 -> 5; any other size -> 0.
int32_t resolutionToLevel(int32_t width, int32_t height);
// The reverse for indexes 0..5; false for other indexes.
bool levelToResolution(int32_t index, int32_t& width, int32_t& height);

}  // namespace KZME
