#pragma once

// The service provider: the one object through which the SDK layer uses the
// conference service. Construction starts everything the service needs for
// the session (engine shared objects, logging, settings, the service thread
// "KZSRV_PROC", the managers, the device callbacks); destruction takes it
// down again in an order in which nothing destroyed is still run or called.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kzplat/src/EventReport.h"
#include "kzplat/src/SocksSocketManager.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/IKZServiceProvider.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/KZServiceConfig.h"
#include "service/src/conference/ConferenceManager.h"
#include "service/src/conference/MediaFileDemultiplexer.h"
#include "service/src/exstream/ExstreamManager.h"
#include "service/src/statistics/StatisticsCollectorObserver.h"
#include "service/src/util/SDKUtilCallback.h"

namespace KZSERVICE {

class AIModule;
class CDRManager;
class CodecResourceManager;
class BandwidthTableSet;
class ContentApClientManager;
class DualStreamClientManager;
class StatisticsCollector;
class SurveillanceManager;

// Makes the components the provider owns. Production uses the real classes;
// tests hand in recording doubles. Every method runs on the constructing
// thread, in construction order.
class KZServiceComponents {
 public:
  virtual ~KZServiceComponents() = default;
  virtual std::unique_ptr<StatisticsCollector> makeStatisticsCollector(KZMessageProcessor* processor,
                                                                       int32_t sysType);
  virtual std::unique_ptr<ConferenceManager> makeConferenceManager(KZMessageProcessor* processor,
                                                                   IKZServiceListener* listener,
                                                                   ConferenceManagerCallback* callback,
                                                                   Gandar::GanControlInterface* controller,
                                                                   StatisticsCollector* collector);
  virtual std::unique_ptr<SurveillanceManager> makeSurveillanceManager(KZMessageProcessor* processor,
                                                                       IKZServiceListener* listener,
                                                                       Gandar::GanControlInterface* controller,
                                                                       StatisticsCollector* collector);
  virtual std::unique_ptr<DualStreamClientManager> makeDualStreamClientManager(
      KZMessageProcessor* processor, IKZServiceListener* listener, ConferenceManager* conferenceManager);
  virtual std::unique_ptr<ContentApClientManager> makeContentApClientManager(KZMessageProcessor* processor,
                                                                             IKZServiceListener* listener);
  virtual std::unique_ptr<CDRManager> makeCDRManager(IKZServiceListener* listener, KZMessageProcessor* processor);
  virtual std::unique_ptr<MediaFileDemultiplexer> makeMediaFileDemultiplexer(
      MediaFileDemultiplexerObserver* observer);
  virtual std::unique_ptr<AIModule> makeAIModule(KZMessageProcessor* processor,
                                                 KZME::IAIVideoProcChainCallbacks* callbacks);
  // The process-wide codec resource manager, created now (released by the
  // provider's destruction).
  virtual CodecResourceManager* initCodecResourceManager(KZMessageProcessor* processor);
};

class KZServiceProvider : public IKZServiceProvider,
                          public ConferenceManagerCallback,
                          public KZME::IVideoCaptureSourceCallback,
                          public KZME::IVideoRenderSourceCallback,
                          public KZME::IAudioCaptureSourceCallback,
                          public KZME::IAudioRenderSourceCallback,
                          public KZME::IAIVideoProcChainCallbacks,
                          public KZPLAT::IEventReportManagerCallback,
                          public KZME::EngineConfigCallback,
                          public SDKUtilCallback,
                          public StatisticsCollectorObserver,
                          public MediaFileDemultiplexerObserver,
                          public IExStreamVideoManagerCallbacks,
                          public KZPLAT::RTCSocket::ISocksSocketManagerCallback {
 public:
  // The four camera model names that get the largest capture time-stamp
  // correction (none known on this platform).
  static const char* const kLateCameraModels[];
  static const size_t kLateCameraModelCount;

  // components: null for the real ones; otherwise not owned, used only
  // during construction.
  KZServiceProvider(const KZServiceConfig& config, IKZServiceListener* listener,
                    KZServiceComponents* components = nullptr);
  ~KZServiceProvider() override;
  KZServiceProvider(const KZServiceProvider&) = delete;
  KZServiceProvider& operator=(const KZServiceProvider&) = delete;

  // ---- IKZServiceProvider ----
  void reset() override;

  // ---- ConferenceManagerCallback ("KZSRV_PROC") ----
  void onCallStart(int32_t callIndex, std::string meetingId) override;
  void onCallEnd(int32_t callIndex, std::string meetingId) override;

  // ---- Device proxy callbacks (the device threads) ----
  void onVideoSourceRequested(const std::string& sourceId, int32_t sourceKey, uint32_t width, uint32_t height,
                              float frameRate) override;
  void onVideoSourceReleased(const std::string& sourceId, int32_t sourceKey) override;
  void onVideoInputException(int32_t sourceKey, bool noInput) override;
  void onVideoSinkRequested(const std::string& sourceId, int32_t sourceKey, int32_t v1, int32_t v2, int32_t v3,
                            int32_t v4, int32_t v5, int32_t v6) override;
  void onVideoSinkReleased(const std::string& sourceId, int32_t sourceKey) override;
  void onVideoFrameReady(const std::string& sourceId, int32_t sourceKey, const std::shared_ptr<KZPLAT::Sample>& sample,
                         uint32_t width, uint32_t height, uint64_t ptsMs, int32_t format) override;
  void onAudioSourceRequested(const std::string& sourceId, int32_t sourceKey) override;
  void onAudioSourceReleased(const std::string& sourceId, int32_t sourceKey) override;
  void onAudioInputException(int32_t sourceKey, bool noInput) override;
  void onAudioSinkRequested(const std::string& sourceId, int32_t sourceKey) override;
  void onAudioSinkReleased(const std::string& sourceId, int32_t sourceKey) override;

  // ---- Analysis chains (their threads) ----
  void onAIFaceDetectionResult(bool flag, const KZME::AIParam& result) override;
  void onAIFaceTrackResult(bool flag, const KZME::AIParam& result) override;
  void onAIMotionDetectionResult(bool motion, int32_t lumaLevel,
                                 const std::shared_ptr<KZPLAT::Sample>& frame) override;
  void onEVBiasChange(int32_t bias) override;
  void onEVBiasReset() override;
  void onVideoInputAbnormalDetected(bool bFrozen, bool bPureColor) override;
  void onSilenceSignPhotoTaken() override;
  void onSilenceSignResult(const AI_SilenceSignResult& result) override;

  // ---- Event report manager ----
  void onEventReportNew(std::vector<KZPLAT::EventSummary> summaries) override;
  void onEventReport(std::string json) override;
  void uploadLog(std::string reason) override;

  // ---- Engine configuration and the SDK utility holder ----
  bool uploadLog(const std::string& path) override;
  bool uploadDump(const std::string& path) override;

  // ---- Statistics collector ("KZSRV_PROC") ----
  void onStatisticsUpdated(const CollectedStatistics* statistics) override;
  void onCpuUsageUpdated(int cpuUsage) override;

  // ---- Media-file source (its queue) ----
  void onMediaFileEvent(int32_t eventCode, const MediaFileEventInfo& info) override;
  void onMediaFileStart(bool hasAudio, bool hasVideo) override;
  void onMediaFileStop(bool hasAudio, bool hasVideo) override;

  // ---- External stream manager (its thread) ----
  void onExStreamStateChanged(const ExStreamState& state) override;
  void onExStreamVideoReceived(const ExStreamVideoInfo& info) override;
  void onExStreamVideoRemoved(const ExStreamVideoInfo& info) override;

  // ---- SOCKS manager (its thread) ----
  void onSocksProxyValidateCompleted(const std::string& result) override;

  // ---- Tasks and event handlers on "KZSRV_PROC" ----
  void handleCheckKZContextStatus();
  void handleExStreamStateChanged(ExStreamState state);
  void handleExStreamVideoReceived(ExStreamVideoInfo info);
  void handleExStreamVideoRemoved(ExStreamVideoInfo info);
  void handleHeartbeat();
  void handleValidateSocksProxy(std::string host, int32_t port, std::string user, std::string password);
  void handleSocksProxyValidateCompleted(std::string result);

  void handleVideoSourceRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleVideoSourceReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleAudioSourceRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleAudioSourceReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleAudioSinkRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleAudioSinkReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleHowlingDetected(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleSetMicVolumeRequest(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleBestMicChangeRequest(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleMicOutEnergyReport(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleMicClippingDetected(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleActiveAudioDeviceSrcChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleInfoReport(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleEventReport(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleCDRReport(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleAIFaceDetectionResult(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleAISilenceSignResult(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleAIMotionDetectionResult(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleNetCauseMute(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleAudioInputException(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleVideoInputException(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleVTXStatusChange(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleAiFaceRecv(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleBroadcastRecv(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleVideoStreamInfo(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleContentSceneChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleUnicastRecv(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);

  // For tests: the owned components (null once destroyed).
  KZMessageProcessor* getMessageProcessor() const { return _processor.get(); }
  ConferenceManager* getConferenceManager() const { return _conferenceManager.get(); }
  StatisticsCollector* getStatisticsCollector() const { return _statisticsCollector.get(); }
  AIModule* getAIModule() const { return _aiModule.get(); }
  SurveillanceManager* getSurveillanceManager() const { return _surveillanceManager.get(); }
  DualStreamClientManager* getDualStreamClientManager() const { return _dualStreamClientManager.get(); }
  ContentApClientManager* getContentApClientManager() const { return _contentApClientManager.get(); }
  CDRManager* getCDRManager() const { return _cdrManager.get(); }
  MediaFileDemultiplexer* getMediaFileDemultiplexer() const { return _mediaFile.get(); }
  const KZServiceConfig& getConfig() const { return _config; }

 private:
  // Lets foreign threads reach the service only while it lives: a relay
  // enters, and the destructor closes the gate and waits until every relay
  // inside has left. Entering never blocks, so a relay that waits for
  // "KZSRV_PROC" cannot hold up a task there.
  class RelayGate {
   public:
    bool enter();
    void leave();
    void close();

   private:
    std::mutex _mutex;
    std::condition_variable _idle;
    bool _open = true;
    int32_t _inside = 0;
  };
  class RelayScope {
   public:
    explicit RelayScope(RelayGate& gate) : _gate(gate), _entered(gate.enter()) {}
    ~RelayScope() {
      if (_entered) _gate.leave();
    }
    explicit operator bool() const { return _entered; }

   private:
    RelayGate& _gate;
    bool _entered;
  };

  // Publishes a record as the named event (normal or urgent).
  template <class T>
  void publish(const char* name, const T& record, bool urgent);
  void registerDeviceCallbacks(int32_t sourceKey, bool video, bool render);
  void clearDeviceCallbacks();
  void registerEventHandlers();
  void configureCapture();
  void setCodecFrameworks();
  // The shutdown's service-thread half: every component that runs tasks or
  // timers there goes while nothing else runs on it.
  void shutdownOnServiceThread(bool* done);
  void addStatisticsObservers();
  bool callListenerUpload(int32_t kind, const std::string& path, const char* logFormat);

  IKZServiceListener* _listener;  // not owned
  KZServiceConfig _config;
  std::unique_ptr<KZMessageProcessor> _processor;
  std::unique_ptr<StatisticsCollector> _statisticsCollector;
  std::unique_ptr<ConferenceManager> _conferenceManager;
  std::unique_ptr<SurveillanceManager> _surveillanceManager;
  std::unique_ptr<DualStreamClientManager> _dualStreamClientManager;
  std::unique_ptr<ContentApClientManager> _contentApClientManager;
  std::unique_ptr<CDRManager> _cdrManager;
  std::unique_ptr<MediaFileDemultiplexer> _mediaFile;
  std::unique_ptr<AIModule> _aiModule;
  CodecResourceManager* _codecResourceManager = nullptr;  // process-wide
  BandwidthTableSet* _bandwidthTableSet = nullptr;        // process-wide
  std::map<std::string, std::unique_ptr<KZPLAT::EventCompressor>> _eventCompressors;
  std::unique_ptr<KZPLAT::RTCSocket::SocksSocketManager> _socksManager;
  std::string _lastStatisticsInfo;
  uint64_t _lastStatisticsTime = 0;
  // Consecutive CPU readings below the face-detection load limit.
  int32_t _lowCpuCount = 0;
  // Source keys of the extra media sessions whose device callbacks point
  // here. Guarded by the relay gate's owner thread (the SDK queue).
  std::set<int32_t> _extraSourceKeys;
  RelayGate _relayGate;
};

// The factory pair of the SDK layer.
IKZServiceProvider* createKZServiceProvider(const KZServiceConfig& config, IKZServiceListener* listener);
void destroyKZServiceProvider(IKZServiceProvider* provider);

}  // namespace KZSERVICE
