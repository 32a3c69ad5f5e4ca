/*
 * Puts one object between the host-facing SDK and the conference engine, along with a replaceable
 * factory for the parts it owns. Host commands come in through IKZServiceProvider and are, as a
 * rule, posted to the managers on "KZSRV_PROC"; engine, device and statistics callbacks come in
 * through the other base classes, on the threads named beside them. The managers share the message
 * processor by raw pointer, and some also the listener and the statistics collector, so these must
 * exist first and outlive them. Calls from foreign threads pass a gate which the destructor closes
 * and waits to see empty.
 */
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

// Forward declarations are enough here because the header holds these types by pointer only.
// std::unique_ptr needs the complete type wherever it may delete, so the provider's constructor
// and destructor have to be defined in a source file that includes the real headers.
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
  // Virtual so that a test double derived from this class can be deleted through a base pointer.
  // The provider itself does not delete the object it is handed.
  virtual ~KZServiceComponents() = default;
  // Has to run before the conference and surveillance managers are made, since both take the
  // resulting collector as a raw pointer.
  virtual std::unique_ptr<StatisticsCollector> makeStatisticsCollector(KZMessageProcessor* processor,
                                                                       int32_t sysType);
  // The callback argument is how call start and call end get back to the provider, which
  // implements ConferenceManagerCallback itself. The other pointers are borrowed, so what they
  // point to must live at least as long as the manager that is returned.
  virtual std::unique_ptr<ConferenceManager> makeConferenceManager(KZMessageProcessor* processor,
                                                                   IKZServiceListener* listener,
                                                                   ConferenceManagerCallback* callback,
                                                                   Gandar::GanControlInterface* controller,
                                                                   StatisticsCollector* collector);
  // Takes the same borrowed collaborators as the conference manager except the call callback, so
  // surveillance has no route to onCallStart and onCallEnd.
  virtual std::unique_ptr<SurveillanceManager> makeSurveillanceManager(KZMessageProcessor* processor,
                                                                       IKZServiceListener* listener,
                                                                       Gandar::GanControlInterface* controller,
                                                                       StatisticsCollector* collector);
  // Needs the finished conference manager, which fixes the order: conference manager first, this
  // one afterwards, and the reverse when they are taken down.
  virtual std::unique_ptr<DualStreamClientManager> makeDualStreamClientManager(
      KZMessageProcessor* processor, IKZServiceListener* listener, ConferenceManager* conferenceManager);
  virtual std::unique_ptr<ContentApClientManager> makeContentApClientManager(KZMessageProcessor* processor,
                                                                             IKZServiceListener* listener);
  // The listener comes before the processor here, the other way round from the sibling methods. An
  // override must keep this order, or it will not match the base signature.
  virtual std::unique_ptr<CDRManager> makeCDRManager(IKZServiceListener* listener, KZMessageProcessor* processor);
  // Gets no message processor: the media-file source works on a queue of its own and reports back
  // through the observer, so its events do not arrive on "KZSRV_PROC".
  virtual std::unique_ptr<MediaFileDemultiplexer> makeMediaFileDemultiplexer(
      MediaFileDemultiplexerObserver* observer);
  // The callbacks pointer is the provider seen through its analysis-chain base. Results are
  // reported on the chains' threads, not on the thread that made the module.
  virtual std::unique_ptr<AIModule> makeAIModule(KZMessageProcessor* processor,
                                                 KZME::IAIVideoProcChainCallbacks* callbacks);
  // The process-wide codec resource manager, created now (released by the
  // provider's destruction).
  virtual CodecResourceManager* initCodecResourceManager(KZMessageProcessor* processor);
};

// One object implements the callback interface of every component it serves, so the same instance
// is registered in many places under different base types. With multiple inheritance these bases
// lie at different addresses inside the object: a pointer that goes through void* or a template
// must first be converted to the exact base the receiver expects.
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
  // The array above is declared without a bound, so code that includes this header cannot take its
  // size. Loops must use this count, which has to change together with the array's definition.
  static const size_t kLateCameraModelCount;

  // components: null for the real ones; otherwise not owned, used only
  // during construction.
  KZServiceProvider(const KZServiceConfig& config, IKZServiceListener* listener,
                    KZServiceComponents* components = nullptr);
  // Closes the relay gate and waits until the foreign threads inside have left, and has the
  // components that run tasks or timers on "KZSRV_PROC" taken down on that thread. Nobody may
  // issue a command once this has begun, because the commands use the owned managers without a
  // check for null.
  ~KZServiceProvider() override;
  // The object gives its own address to sinks, sources and managers as their callback. A copy
  // would be registered nowhere, and the owned components cannot be shared between two providers.
  KZServiceProvider(const KZServiceProvider&) = delete;
  KZServiceProvider& operator=(const KZServiceProvider&) = delete;

  // ---- IKZServiceProvider ----
  void reset() override;
  std::string getSigVersion() override;
  // The length comes by reference and is read once, on entry. The bytes are copied before the task
  // is posted, so the buffer belongs to the caller again when the call returns.
  void notifyCallMsgReceived(const uint8_t* data, const int32_t& length, bool flag) override;
  void networkStateChanged(const std::string& address, NetWorkType type, std::string key) override;
  // Feeds the outcome of an upload back to the call-record manager; it is the reverse direction of
  // the upload requests further down, which go out to the listener.
  void onUploadResult(bool success, int32_t code) override;
  // Uses only the log level of the configuration passed in. The provider's stored copy, as seen
  // through getConfig(), is left unchanged.
  void setLogLevel(const KZServiceConfig& config) override;
  // Waits until the settings task has run on "KZSRV_PROC", so a command issued afterwards from the
  // same thread finds the task finished.
  void applySettings(const std::string& json) override;
  void forceUpdateSettings(const std::string& json) override;
  void updateStatus(const std::string& json) override;
  void enableNetworkMonitor(bool enable) override;
  void featureControlBoolean(FeatureId feature, bool enable) override;
  void writeUILog(int32_t level, std::string message) override;
  void setAudioConfig(std::string key, int32_t value) override;
  void setAudioEvent(std::string event) override;
  void setMicFixedGain(int32_t gain) override;
  void setAudioFeatures(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) override;
  void setAudioLpbSupported(bool supported) override;
  void setMicArrayProcess(uint32_t mode, int32_t param) override;
  void setAudioInDRCParam(int32_t value) override;
  void setSpkSampleRate(int32_t rate) override;
  void setAELoggingFolder(const std::string& folder) override;
  void setAudioConfigPath(const std::string& path) override;
  void setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param) override;
  void notifyAudioDeviceEvent(KZME::AudioDeviceType type, const KZME::AudioDeviceEvent& event) override;
  void enableAEDumper(std::string path, uint32_t capacityMB) override;
  void disableAEDumper() override;
  void markAEDumper() override;
  void setAudioOutDRCParam(float gain, float limit) override;
  void setAudioComplexity(uint32_t complexity) override;
  void setAudioMusicMode(bool enable) override;
  void setAudioPeakMeterEnabled(bool enable) override;
  void setFilterBankDelayMode(uint32_t mode) override;
  void setAudioEqualizerConfig(const std::string& config) override;
  void setNConsoleAudioConfig(const std::string& config) override;
  // Runs on the queue of a short-lived diagnosis object rather than on "KZSRV_PROC". The caller is
  // blocked until the analysis is done, so do not call it from a thread that has to stay
  // responsive.
  std::string audioDiagnoseProcess(const std::string& wavPath, bool isReverbEn, bool isClockDriftEn, bool isInitDelayEn) override;
  std::string audioDiagnoseProcessCommon(const std::string& micPath, const std::string& spkPath, bool isReverbEn, bool isClockDriftEn, bool isInitDelayEn) override;
  void enableAudioDecisionDump(bool enabled, bool lifeCycleLoop) override;
  void setAIModuleConfig(uint32_t config) override;
  void enableVideoInputAbnormalCheck(bool enable) override;
  void initFaceDetectModel(uint8_t* a, int32_t aLen, uint8_t* b, int32_t bLen, uint8_t* c, int32_t cLen) override;
  void enableFD(bool enable) override;
  void enableLocalFD(bool enable) override;
  void silenceSign(bool enable) override;
  void updateHostRequestStream(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) override;
  void setupVAProcessorPool(const std::vector<KZME::IDXVADeviceWrapper*>* param) override;
  void setVideoCodecFramework(int32_t framework) override;
  // Returns before the proxy has been tried. The outcome comes later through
  // onSocksProxyValidateCompleted, on the SOCKS manager's thread.
  void validateSocksProxy(std::string host, int32_t port, std::string user, std::string password) override;
  void updateMpDebugPath() override;
  void setMediaDataDump(int32_t mask) override;
  void heartbeat(int64_t value) override;
  // The kind matters only the first time a name is reported; later reports under that name reuse
  // the compressor chosen then.
  void reportEvent(int32_t kind, std::string name, std::string content) override;
  // The four startCall overloads differ only in how the parameters arrive. All of them build one
  // MakeCallParams and end in postStartCall, so a change to how a call is started belongs there.
  void startCall(const Gandar::MakeCallParams& params) override;
  void startCall(const std::string& json) override;
  void startCall(const KZPLAT::GenericMap& params) override;
  void startCall(int32_t callIndex, const std::string& calleeUri, const std::string& password, int32_t p3, int32_t callMode, const std::string& append, const std::string& localType, const std::string& liveId, const std::string& associatedEntity, const std::string& hideId, int32_t p10, int32_t p11, int32_t p12, const std::string& localDisplayName, int32_t p14) override;
  // Gives -1 when the task on "KZSRV_PROC" writes no index.
  int32_t getActiveCallIndex() override;
  // Unlike getActiveCallIndex, this is answered on the caller's own thread and does not wait for
  // the service queue.
  int32_t generateCallIndex() override;
  void acceptCall(const std::string& json) override;
  void acceptCall(const KZPLAT::GenericMap& params) override;
  void acceptCall(int32_t callIndex, const std::string& calleeUri, int32_t p2, int32_t p3, int32_t callMode, bool replace, const std::string& associatedEntity, const std::string& hideId) override;
  void endCall(int32_t callIndex, std::string reason) override;
  void changeCallMode(int32_t callIndex, CallMode mode, bool audioMute, bool videoMute) override;
  void updatePairId(int32_t callIndex, const std::string& pairId) override;
  void requestStartRecording(int32_t callIndex, const std::string& value, bool flag) override;
  void requestStopRecording(int32_t callIndex, const std::string& value) override;
  void requestStartLive(int32_t callIndex, const std::string& value) override;
  void requestStopLive(int32_t callIndex) override;
  void checkRecordingResult(int32_t callIndex, const std::string& a, const std::string& b) override;
  void mute(int32_t callIndex, MediaType mediaType, bool mute, MuteReason reason) override;
  void callEventNotify(int32_t callIndex, const std::string& remoteUri, CallEventType eventType, const std::string& content) override;
  void addOtherCallee(const std::string& json) override;
  void reservedOperation72(int32_t a, int32_t b, int32_t c) override;
  void addOtherCallee(const KZPLAT::GenericMap& params) override;
  void cancelAddCallee(const std::string& json) override;
  void cancelAddCallee(int32_t callIndex, const std::vector<std::string>& uris) override;
  void cancelAddCallee(const KZPLAT::GenericMap& params) override;
  void dialDtmf(int32_t callIndex, const std::string& peerUri, const std::string& content) override;
  // Produces the picture on the caller's thread without using the service queue.
  std::vector<uint8_t> takePicture(std::string sourceId) override;
  void setForcedFocus(int32_t callIndex, bool isFocus) override;
  void sendInformation(int32_t callIndex, const std::vector<std::string>& targets, const std::string& info) override;
  void requestOperateRecord(int32_t callIndex, const std::string& operType, const std::string& value) override;
  void orientationChanged(int32_t orientation) override;
  void farEndHardwareControlEx(std::string callUri, FECCCommand cmd, int32_t angle) override;
  void farEndHardwareControl(uint32_t device, FECCCommand cmd, int32_t angle) override;
  // The mode may be replaced: type 2 is started with mode 3 whatever the caller passed.
  void dualStreamStart(int32_t callIndex, DualStreamMode mode, DualStreamType type, bool flag) override;
  void dualStreamStop(int32_t callIndex, DualStreamMode mode, DualStreamType type) override;
  void setDualStreamSupport(bool support) override;
  void setContentMode(bool mode) override;
  void whiteboardStart(int32_t callIndex, int32_t b) override;
  void whiteboardStop(int32_t callIndex) override;
  void annotationStart(int32_t callIndex) override;
  void annotationStop(int32_t callIndex) override;
  void enableAVSync(bool enable) override;
  void enableVidEncRD(bool enable) override;
  void startPlaySound(const std::string& file) override;
  void stopPlaySound(const std::string& file) override;
  GeneralStatistics getStatistics() override;
  // Can return a text up to half a second old. Frequent polling therefore costs one task per 500
  // ms instead of one per call.
  std::string getStatisticsInfo() override;
  std::string getSurveillanceStatisticsInfo() override;
  std::string getStatisticsForAutomation(bool flag) override;
  void setLayoutConfig(LayoutMode mode, std::vector<UILaoyoutResource> resources) override;
  void setLayoutForceTarget(uint32_t target) override;
  void setLayoutOffset(uint32_t offset) override;
  void requestLayoutInfo() override;
  void toggleCustomLayout(bool enable, bool needEPMap) override;
  void requestRoster(uint32_t start, uint32_t length) override;
  void subscribeRoster(std::vector<std::string> ids, uint32_t flags) override;
  void customLayout(CustomLayoutInfo info) override;
  void customLayoutEx(CustomLayoutInfo info) override;
  void updateAccessaryState(std::vector<AccessoryState> states) override;
  void ignoreContent(bool ignore) override;
  void requestLayout(UILayoutReq request) override;
  void setManualPollingMode(bool manual) override;
  // Goes to the access-point client manager, a different component from the one behind
  // dualStreamStart; the two ways of sharing are started and stopped separately.
  void contentShareToApStart(const std::string& localAddress, const APServerParam& server, bool flag) override;
  void contentShareToApStop() override;
  void contentShareToApUpdateParam(const APEncoderGroupParams& params) override;
  // The media-file commands call the demultiplexer directly and do not pass through "KZSRV_PROC",
  // so they are not ordered against commands that do.
  void mediaFilePrepare(const wchar_t* path, float volume) override;
  void mediaFileStart() override;
  void mediaFilePause() override;
  void mediaFileStop() override;
  void mediaFileSeek(int64_t position) override;
  void mediaFileAdjustVolume(float volume) override;
  void mediaFileRelease() override;
  void setMediaFileShareOnlyMode() override;
  // The state is a bit mask: 1 for audio, 2 for video, 3 for both. Width and height are filled in
  // only when there is video.
  MediaFileState getMediaFileState(const std::wstring& path) override;
  void startExstream(std::string address, int32_t port) override;
  void stopExstream() override;
  void setExstreamUIResource(ExStreamUIResource resource) override;
  void stopExstreamActiveStream() override;
  // This command and the next two are posted without waiting. When they return, the new devices
  // may not be in use yet.
  void setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources, int32_t sessionIndex) override;
  void setExVideoDevice(const KZME::ExVideoDeviceSource& source, int32_t sessionIndex) override;
  void setAVDeviceMapping(const std::map<KZME::ExDeviceSource, KZME::ExDeviceSource>& mapping) override;
  // The returned true does not carry the surveillance manager's verdict on the request; do not
  // read it as proof that a stream is running.
  bool startSurveillances(const std::string& json) override;
  bool stopSurveillances(const std::string& json) override;
  void ptzSurvIpc(const std::string& command) override;
  void reservedOperation136() override;
  void reservedOperation137() override;
  void reservedOperation138(std::string a, std::string b, int32_t c, std::string d) override;
  void reservedOperation139(std::string a) override;
  // The device callbacks for the session are set before the session is opened, under a source key
  // derived from its id.
  void openExtraMediaSession(const AVSessionParam& param) override;
  void closeExtraMediaSession(int32_t sessionId) override;
  void updateExtraMediaSession(const AVSessionParam& param) override;
  void switchMajorMediaSession(int32_t sessionId) override;
  void subscribeInOutReminder(bool subscribe) override;
  void startMonitor(const std::string& json) override;
  void stopMonitor(const std::string& json) override;
  void setHiddenWatermark(bool enabled, int32_t level, std::string watermarkStr) override;

  // Commands of the provider itself (service components, on "KZSRV_PROC").
  virtual void acceptCall(const Gandar::AnswerCallParams& params);
  // These commands are new virtual methods rather than overrides, so they can be reached only
  // through a KZServiceProvider and not through the SDK's interface pointer.
  virtual void forceSendAllIDR(int32_t callIndex, int32_t signallingId);
  virtual void onRequestAllIDR(int32_t callIndex, int32_t signallingId);
  virtual void checkKZContextStatus();
  virtual void addConference(int32_t callIndex, const std::string& gatewayUri, const std::string& remoteUri);
  virtual void deleteSession(int32_t callIndex, const std::string& reason);
  virtual void updateConference(int32_t callIndex, Gandar::CallState state, const std::string& reason, const std::string& localUri, const std::string& remoteUri, const std::string& automute, const std::string& commonStr);
  // The params pointer is passed on as it is. The caller must keep the object alive until the call
  // returns, which happens after the task has finished with it.
  virtual void handleProcChainOperation(int32_t callIndex, std::string operation, int32_t signallingId, Gandar::ProcChainParams* params);

  // ---- ConferenceManagerCallback ("KZSRV_PROC") ----
  void onCallStart(int32_t callIndex, std::string meetingId) override;
  // Runs on "KZSRV_PROC", so an implementation can use the managers directly, without posting a
  // task.
  void onCallEnd(int32_t callIndex, std::string meetingId) override;

  // ---- Device proxy callbacks (the device threads) ----
  void onVideoSourceRequested(const std::string& sourceId, int32_t sourceKey, uint32_t width, uint32_t height,
                              float frameRate) override;
  void onVideoSourceReleased(const std::string& sourceId, int32_t sourceKey) override;
  void onVideoInputException(int32_t sourceKey, bool noInput) override;
  void onVideoSinkRequested(const std::string& sourceId, int32_t sourceKey, int32_t v1, int32_t v2, int32_t v3,
                            int32_t v4, int32_t v5, int32_t v6) override;
  void onVideoSinkReleased(const std::string& sourceId, int32_t sourceKey) override;
  // The frame is held by shared_ptr, so code that needs it after this call returns can keep a
  // reference instead of copying the pixels.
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
  void onFaceDetectionAvailable(bool available) override;

  // ---- Event report manager ----
  void onEventReportNew(std::vector<KZPLAT::EventSummary> summaries) override;
  void onEventReport(std::string json) override;
  // Shares its name with the bool overload below, and both accept a std::string equally well.
  // Calling uploadLog on a KZServiceProvider with a string is therefore ambiguous; call it through
  // the base class that declares the wanted one.
  void uploadLog(std::string reason) override;

  // ---- Engine configuration and the SDK utility holder ----
  bool uploadLog(const std::string& path) override;
  // Unlike the event-report version of uploadLog, the two upload methods here take a path and
  // report success or failure to the engine side.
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
  // Takes the state by value, while the callback it belongs to gets a reference. The task needs a
  // copy of its own because the referenced object may be gone when "KZSRV_PROC" reaches it.
  void handleExStreamStateChanged(ExStreamState state);
  void handleExStreamVideoReceived(ExStreamVideoInfo info);
  void handleExStreamVideoRemoved(ExStreamVideoInfo info);
  void handleHeartbeat();
  // This is the task behind validateSocksProxy. It runs after that command may have returned, so
  // it owns its strings.
  void handleValidateSocksProxy(std::string host, int32_t port, std::string user, std::string password);
  void handleSocksProxyValidateCompleted(std::string result);
  // Settings tasks ("&KZServiceProvider::applySettings",
  // "&KZServiceProvider::doSetDualStreamSupport",
  // "&KZServiceProvider::doSetLayoutConfig").
  void applySettingsTask(std::string json);
  // Runs while the caller of setDualStreamSupport waits. It is a method of the provider, not of
  // one manager, so it can reach more than one component within a single task.
  void doSetDualStreamSupport(bool support);
  // Owns the resource list, which setLayoutConfig moves into the task.
  void doSetLayoutConfig(LayoutMode mode, std::vector<UILaoyoutResource> resources);

  // The handlers from here on share one signature, so that they can be registered in the same way.
  // They run on "KZSRV_PROC", one after another with the posted commands, and can thus use the
  // managers without a lock.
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
  // The accessors hand out borrowed pointers. They stay valid only until the provider destroys the
  // component, and a const provider still gives write access to it.
  ConferenceManager* getConferenceManager() const { return _conferenceManager.get(); }
  StatisticsCollector* getStatisticsCollector() const { return _statisticsCollector.get(); }
  AIModule* getAIModule() const { return _aiModule.get(); }
  SurveillanceManager* getSurveillanceManager() const { return _surveillanceManager.get(); }
  DualStreamClientManager* getDualStreamClientManager() const { return _dualStreamClientManager.get(); }
  ContentApClientManager* getContentApClientManager() const { return _contentApClientManager.get(); }
  CDRManager* getCDRManager() const { return _cdrManager.get(); }
  MediaFileDemultiplexer* getMediaFileDemultiplexer() const { return _mediaFile.get(); }
  // Refers to the copy stored in the provider, so the reference must not outlive it.
  const KZServiceConfig& getConfig() const { return _config; }

 private:
  // Lets foreign threads reach the service only while it lives: a relay
  // enters, and the destructor closes the gate and waits until every relay
  // inside has left. Entering never blocks, so a relay that waits for
  // "KZSRV_PROC" cannot hold up a task there.
  class RelayGate {
   public:
    // Returns false once the gate has been closed. After true, the caller counts as inside and
    // owes exactly one leave(), which RelayScope takes care of.
    bool enter();
    // Call it only after a successful enter(). An extra call would make the gate look empty while
    // a relay is still working.
    void leave();
    // Blocks until the relays inside have left. A thread that is itself inside must not call this,
    // since it would wait for its own departure.
    void close();

   private:
    // Guards the open flag and the count together. Otherwise a relay could see the gate open and
    // be counted only after close() had already found nobody inside.
    std::mutex _mutex;
    std::condition_variable _idle;
    // Goes from true to false once, at shutdown; the class offers no way to open the gate again.
    bool _open = true;
    // Relays between enter() and leave(). If two are inside when close() is called, it has to wait
    // while this falls from 2 to 1 to 0.
    int32_t _inside = 0;
  };
  // Ties one gate entry to a block: the destructor leaves on every way out, early returns and
  // exceptions included. Test the object right after making it and return if it is false, since
  // the service may already be going away.
  class RelayScope {
   public:
    explicit RelayScope(RelayGate& gate) : _gate(gate), _entered(gate.enter()) {}
    // Leaves only if entering succeeded. A relay that was turned away has not been counted and
    // must not lower the count.
    ~RelayScope() {
      if (_entered) _gate.leave();
    }
    // Explicit, so that the scope works in an if statement but does not turn into a number by
    // accident.
    explicit operator bool() const { return _entered; }

   private:
    RelayGate& _gate;
    // Keeps the answer from the moment of entry. The gate may close while this scope is alive, yet
    // the entry still has to be given back.
    bool _entered;
  };

  // Publishes a record as the named event (normal or urgent).
  template <class T>
  void publish(const char* name, const T& record, bool urgent);
  void registerDeviceCallbacks(int32_t sourceKey, bool video, bool render);
  void clearDeviceCallbacks();
  void registerEventHandlers();
  bool hasListenerOrWarn() const;
  bool hasActiveConference() const;
  // Changes the result it is given, in place; the const refers only to the provider.
  void replaceFaceTag(AI_FaceDetectionResult* result) const;
  static std::vector<uint32_t> vtxStatusList(const VTXStatusChangeParam& param);
  // Settings application.
  void applyVideoCaps();
  void capFrameRateSetting(const std::string& capKey, const std::string& cappedKey);
  void capResolutionSetting(const std::string& capKey, const std::string& cappedKey);
  void configureCapture();
  void setCodecFrameworks();
  // The shutdown's service-thread half: every component that runs tasks or
  // timers there goes while nothing else runs on it.
  void shutdownOnServiceThread(bool* done);
  void addStatisticsObservers();
  bool callListenerUpload(int32_t kind, const std::string& path, const char* logFormat);
  // Runs as a task of setVideoCodecFramework, because the tables are read without a lock on
  // "KZSRV_PROC".
  void reloadCodecTables();
  // Takes the parameters by value: overloads that built them move them in, while the one that
  // received a const reference makes a copy.
  void postStartCall(Gandar::MakeCallParams params);
  void postAcceptCall(Gandar::AnswerCallParams params);
  void postAddOtherCallee(const KZPLAT::GenericMap& params);
  // logIt is true for the map overload of cancelAddCallee and false for the JSON overload. Both
  // send the same task.
  void postCancelAddCallee(const KZPLAT::GenericMap& params, bool logIt);

  // Borrowed from the SDK layer and also handed to several managers, so the listener has to
  // outlive the provider.
  IKZServiceListener* _listener;  // not owned
  KZServiceConfig _config;
  // Declared ahead of the managers that hold its raw pointer. Members are destroyed in reverse
  // order of declaration, so without an explicit reset the processor still outlives them; keep it
  // in this place.
  std::unique_ptr<KZMessageProcessor> _processor;
  // Comes before the conference and surveillance managers for the same reason: both were given
  // this pointer when they were made.
  std::unique_ptr<StatisticsCollector> _statisticsCollector;
  // Most host commands end here. The dual-stream manager holds a raw pointer to it and is
  // therefore declared later, so that it is destroyed earlier.
  std::unique_ptr<ConferenceManager> _conferenceManager;
  std::unique_ptr<SurveillanceManager> _surveillanceManager;
  std::unique_ptr<DualStreamClientManager> _dualStreamClientManager;
  std::unique_ptr<ContentApClientManager> _contentApClientManager;
  std::unique_ptr<CDRManager> _cdrManager;
  std::unique_ptr<MediaFileDemultiplexer> _mediaFile;
  std::unique_ptr<AIModule> _aiModule;
  // Not deleted through this pointer. It may be null, and reloadCodecTables skips it in that case.
  CodecResourceManager* _codecResourceManager = nullptr;  // process-wide
  BandwidthTableSet* _bandwidthTableSet = nullptr;        // process-wide
  // Keyed by event name and filled on the first report of each name. The event report manager
  // keeps being given raw pointers to these objects, so an entry must not be erased while reports
  // under its name can still come. Growing the map does not move the compressors, since each one
  // lives on the heap.
  std::map<std::string, std::unique_ptr<KZPLAT::EventCompressor>> _eventCompressors;
  std::unique_ptr<KZPLAT::RTCSocket::SocksSocketManager> _socksManager;
  // The text getStatisticsInfo returns again while it is less than 500 ms old.
  std::string _lastStatisticsInfo;
  // Starts at 0, so the first request fetches a fresh text as soon as the clock reads 500 or more.
  uint64_t _lastStatisticsTime = 0;
  // Consecutive CPU readings below the face-detection load limit.
  int32_t _lowCpuCount = 0;
  // Source keys of the extra media sessions whose device callbacks point
  // here.
  std::mutex _extraSourceMutex;
  // Remembered because the sinks and sources for these keys hold a pointer to this object, which
  // has to be withdrawn before it dies. Being a set, it keeps a key once even if the same session
  // is opened twice.
  std::set<int32_t> _extraSourceKeys;
  // Declared last and therefore the first member to be destroyed. The destructor's body must have
  // closed and drained it by then, or a relay could still be using its mutex.
  RelayGate _relayGate;
};

// The factory pair of the SDK layer.
IKZServiceProvider* createKZServiceProvider(const KZServiceConfig& config, IKZServiceListener* listener);
// Counterpart of createKZServiceProvider. It runs the whole shutdown, so it can block until
// foreign threads have left the service.
void destroyKZServiceProvider(IKZServiceProvider* provider);

}  // namespace KZSERVICE
