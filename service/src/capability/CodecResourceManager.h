#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "service/src/capability/CapabilityDetect.h"
#include "service/src/capability/CapabilityParser.h"
#include "service/src/capability/VideoCapability.h"
#include "service/src/statistics/StatisticsCollectorObserver.h"

namespace KZME {
class ProcessorStatistics;
class VideoDecoderStatistics;
}

namespace KZSERVICE {

class KZMessageProcessor;

// Published on the message processor when the H.264 encoder groups or the
// number of received videos change, and when the H.264 decode limits
// change; neither carries an argument.
inline constexpr char kMsgEncoderResourceChagned[] = "kMsgEncoderResourceChagned";
inline constexpr char kMsgDecoderResourceChagned[] = "kMsgDecoderResourceChagned";

// The video formats the device may encode and decode, per session type
// (0 people, 1 content) and codec, as consumers read them. Every operation
// runs on "KZSRV_PROC".
class ICodecResourceManager : public StatisticsCollectorObserver {
 public:
  ~ICodecResourceManager() override = default;
  // Rebuilds the defaults from detection, the external device and the
  // capability settings (only when a setting changed, or when forced), then
  // the current values. Runs on "KZSRV_PROC": the codec-framework change of
  // the service posts it there, after the bandwidth tables' rebuild, as one
  // waiting task, so it never overlaps the manager's other work.
  virtual void reloadSettings(bool force) = 0;
  // 1 local content sending started, -1 content being received, 0 otherwise.
  virtual void setContentState(int state) = 0;
  virtual VideoCapability getMaxEncCap(int sessionType) = 0;
  virtual VideoCapability getMaxDecCap(int sessionType) = 0;
  virtual VideoCapabilityList getEncGroups(int sessionType) = 0;
  virtual VideoCapability getMaxEncCap265(int sessionType) = 0;
  virtual VideoCapability getMaxDecCap265(int sessionType) = 0;
  virtual VideoCapabilityList getEncGroups265(int sessionType) = 0;
  virtual int getMaxVideoRecvNumber() = 0;
  // The external capture device's encoder capabilities by codec (264, 265).
  virtual void setExDeviceEncCap(const std::map<int, VideoCapability>& capabilities) = 0;
  virtual std::string dumpCapabilities(int sessionType) = 0;
};

class CodecResourceManager : public ICodecResourceManager {
 public:
  static constexpr const char* kVersion = "1.0.3";

  // The process-wide manager. initInstance creates it (a second creation is
  // a caller's error, reported, and answered with the existing one); the
  // probe and the capture-size setter default to this machine and the
  // engine's capture sinks. getInstance asserts when there is none and
  // answers null; releaseInstance deletes it. Called by the service
  // provider's construction and destruction, before and after "KZSRV_PROC"
  // runs tasks for the manager.
  static CodecResourceManager* initInstance(KZMessageProcessor* messageProcessor,
                                            CapabilityProbe& probe = systemCapabilityProbe(),
                                            CaptureSizeSetter captureSizeSetter = setEngineCaptureSize);
  static CodecResourceManager* getInstance();
  static void releaseInstance();
  // Test only: deletes the process-wide manager, if any, without a report.
  static void resetForTest();

  // Detects, then reloads the settings. Events go through the message
  // processor when one is given (not owned; it outlives the manager).
  CodecResourceManager(KZMessageProcessor* messageProcessor, CapabilityProbe& probe,
                       CaptureSizeSetter captureSizeSetter);
  ~CodecResourceManager() override;
  CodecResourceManager(const CodecResourceManager&) = delete;
  CodecResourceManager& operator=(const CodecResourceManager&) = delete;

  // The statistics collector's two reports: the load-driven level.
  void onStatisticsUpdated(const CollectedStatistics* statistics) override;
  void onCpuUsageUpdated(int cpuUsage) override;

  void reloadSettings(bool force) override;
  void setContentState(int state) override;
  VideoCapability getMaxEncCap(int sessionType) override;
  VideoCapability getMaxDecCap(int sessionType) override;
  VideoCapabilityList getEncGroups(int sessionType) override;
  VideoCapability getMaxEncCap265(int sessionType) override;
  VideoCapability getMaxDecCap265(int sessionType) override;
  VideoCapabilityList getEncGroups265(int sessionType) override;
  int getMaxVideoRecvNumber() override;
  void setExDeviceEncCap(const std::map<int, VideoCapability>& capabilities) override;
  std::string dumpCapabilities(int sessionType) override;

  // Whether the processor falls behind its input: its average processing
  // time exceeds the average input interval, or the newest input waits
  // longer than 5 (encoder) or 20 (decoder, receive) input intervals.
  static bool checkProcOverrun(const KZME::ProcessorStatistics& statistics, const std::string& name, bool verbose,
                               bool receive);

  // Whether a received stream's video froze while its pictures still reach
  // the decoder (the newest within two seconds of nowMs): its outputs lately
  // more than a second apart, or none for over a second. A stream nothing
  // reaches is held up by the network, not by this machine.
  static bool decoderFroze(const KZME::VideoDecoderStatistics& statistics, uint64_t nowMs);

  // Whether the capability level follows the load on this system type.
  static bool hasLoadDrivenLevel(int systemType);

  // The level functions (level 0..3).
  static VideoCapability peopleCapForLevel(int level, const VideoCapability& cap);
  static VideoCapability contentCapForLevel(int level, const VideoCapability& cap);
  static VideoCapabilityList peopleGroupsFor(const VideoCapability& cap);
  static VideoCapabilityList contentGroupsFor(const VideoCapability& cap);
  // The room systems receive fewer videos from level 1 on; the desktop
  // (picturesFirst) keeps every one through the smaller pictures of levels 1
  // and 2, and receives fewer only at level 3.
  static int maxVideoRecvForLevel(int level, int configured, bool picturesFirst = false);

  // For tests: the load-driven state.
  int getCapabilityLevel() const { return _capabilityLevel; }
  uint32_t getOscillationTimes() const { return _oscillationTimes; }
  size_t getCpuSampleCount() const { return _cpuSamples.size(); }

 private:
  struct CpuSample {
    int32_t usage;
    uint64_t timeMs;
  };

  void mergeExEncCapToDefault();
  void mergeExEncCap(int32_t codec, const char* codecName);
  // Derives the current table from the default one and the level, and
  // publishes what consumers need to hear.
  void applyCapabilityLevel();
  const CodecCapabilityEntry& currentEntry(int sessionType, int32_t codec);

  VideoCapability _peopleMaxCaptureCap;
  VideoCapability _contentMaxCaptureCap;
  int32_t _systemType = 0;
  KZMessageProcessor* _messageProcessor;
  int32_t _configuredMaxVideoRecv = 1;
  CapabilityTable _defaultTable;
  CapabilityTable _currentTable;
  CapabilityTable _publishedTable;
  int32_t _maxVideoRecv = 1;
  std::deque<CpuSample> _cpuSamples;
  uint32_t _statisticsCalls = 0;
  uint64_t _lastLevelChangeMs = 0;
  uint32_t _oscillationTimes = 0;
  int32_t _capabilityLevel = 0;
  int32_t _previousLevel = 0;
  // Whether the last pass found the rise condition, and since when.
  bool _overloaded = false;
  uint64_t _overloadedSinceMs = 0;
  // Since when every CPU figure reached the CPU alarm's.
  bool _cpuFull = false;
  uint64_t _cpuFullSinceMs = 0;
  // Since when received video freezes (a pass that finds it moving does
  // not end the span; as long a time without a freeze does), and when a
  // pass last found it frozen.
  bool _frozen = false;
  uint64_t _frozenSinceMs = 0;
  uint64_t _frozenLastMs = 0;
  int32_t _contentState = 0;
  CapabilityParser _parser;
  CapabilityDetect _detected;
  bool _h265Enabled = false;
  std::map<int, VideoCapability> _exEncCaps;
};

}  // namespace KZSERVICE
