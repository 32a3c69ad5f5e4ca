/*
 * Assembles the service and takes it apart again. The constructor switches on process-wide
 * facilities (pools, log, engine), creates the message processor and hands its pointer to the
 * components built after it, then hooks the provider into the engine, the event reports and the
 * device endpoints. The destructor works from the outside in: it cuts off callbacks from other
 * threads, releases the components on "KZSRV_PROC", drops the processor, and then stops the
 * process-wide facilities. Components come from a replaceable factory, and a small counting gate
 * lets the destructor wait for relayed calls still in progress.
 */
#include "service/src/common/KZServiceProvider.h"

#include <new>
#include <utility>

#include "NetTool/src/NNTReporter.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogServer.h"
#include "kzplat/src/Logger.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/SharedPool.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/common/AIModule.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/NetworkMonitor.h"
#include "service/src/conference/DualStreamClientManager.h"
#include "service/src/conference/MediaFileDemultiplexerImpl.h"
#include "service/src/conference/SurveillanceManager.h"
#include "service/src/contentshare/ContentApClientManager.h"
#include "service/src/statistics/CDRManager.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

constexpr const char* kProviderTag = "KZSRV";
// The device types the start-up configuration distinguishes.
constexpr int32_t kProvSysTypeSilent = 5;  // no log, capture mode 3
constexpr int32_t kProvSysTypeNoNetMonitor = 12;
constexpr int32_t kProvSysTypeCaptureMode2 = 14;
// Type 7 is also matched, as a plain number, in configureCapture, where it selects the -90 camera
// delta.
constexpr int32_t kProvSysTypeJitter40 = 7;
constexpr int32_t kProvCodec264 = 264;
constexpr int32_t kProvCodec265 = 265;
// The device proxy's registry the service's endpoints live in.
constexpr int32_t kProvDeviceSelector = 0;
// 20000 ms, so the event report manager is given a collect duration of 20 seconds.
constexpr uint32_t kProvEventCollectMs = 20000;
constexpr const char* kProvDefaultMeetingId = "meetingIdDefault";

}  // namespace

// configureCapture skips null entries, because comparing a std::string with a null pointer is
// undefined. The single null is there since a C++ array cannot have zero elements.
const char* const KZServiceProvider::kLateCameraModels[] = {nullptr};
// Must be kept in step with the array by hand: with 0 the search loop makes no pass, so adding a
// model means changing both definitions.
const size_t KZServiceProvider::kLateCameraModelCount = 0;

// ---- Components -------------------------------------------------------------

std::unique_ptr<StatisticsCollector> KZServiceComponents::makeStatisticsCollector(KZMessageProcessor* processor,
                                                                                  int32_t sysType) {
  // As with the other unique_ptr factories here, the caller owns the result, while the raw
  // pointers passed in are borrowed and have to outlive it.
  return std::make_unique<StatisticsCollector>(processor, sysType);
}

// A null controller is allowed. The provider later asks the finished manager for the controller in
// use and passes that one to the surveillance manager.
std::unique_ptr<ConferenceManager> KZServiceComponents::makeConferenceManager(
    KZMessageProcessor* processor, IKZServiceListener* listener, ConferenceManagerCallback* callback,
    Gandar::GanControlInterface* controller, StatisticsCollector* collector) {
  return std::make_unique<ConferenceManager>(processor, listener, callback, controller, collector);
}

std::unique_ptr<SurveillanceManager> KZServiceComponents::makeSurveillanceManager(
    KZMessageProcessor* processor, IKZServiceListener* listener, Gandar::GanControlInterface* controller,
    StatisticsCollector* collector) {
  return std::make_unique<SurveillanceManager>(processor, listener, controller, collector);
}

// Takes the conference manager as a borrowed pointer, so this component is built after it and
// released before it.
std::unique_ptr<DualStreamClientManager> KZServiceComponents::makeDualStreamClientManager(
    KZMessageProcessor* processor, IKZServiceListener* listener, ConferenceManager* conferenceManager) {
  return std::make_unique<DualStreamClientManager>(processor, listener, conferenceManager);
}

std::unique_ptr<ContentApClientManager> KZServiceComponents::makeContentApClientManager(
    KZMessageProcessor* processor, IKZServiceListener* listener) {
  return std::make_unique<ContentApClientManager>(processor, listener);
}

std::unique_ptr<CDRManager> KZServiceComponents::makeCDRManager(IKZServiceListener* listener,
                                                                KZMessageProcessor* processor) {
  return std::make_unique<CDRManager>(listener, processor);
}

// Gets no processor, just its observer. The destructor accordingly releases it directly, before
// the shutdown task is posted to "KZSRV_PROC".
std::unique_ptr<MediaFileDemultiplexer> KZServiceComponents::makeMediaFileDemultiplexer(
    MediaFileDemultiplexerObserver* observer) {
  return std::make_unique<MediaFileDemultiplexerImpl>(observer);
}

std::unique_ptr<AIModule> KZServiceComponents::makeAIModule(KZMessageProcessor* processor,
                                                            KZME::IAIVideoProcChainCallbacks* callbacks) {
  return std::make_unique<AIModule>(processor, callbacks);
}

// The exception among the factories: it returns a raw pointer to a single shared instance. It is
// given back through CodecResourceManager::releaseInstance, not by deleting the pointer.
CodecResourceManager* KZServiceComponents::initCodecResourceManager(KZMessageProcessor* processor) {
  return CodecResourceManager::initInstance(processor);
}

// ---- Relay gate ---------------------------------------------------------------

bool KZServiceProvider::RelayGate::enter() {
  std::lock_guard<std::mutex> lock(_mutex);
  // After a refusal the caller must neither relay its call nor call leave, since it was not
  // counted.
  if (!_open) return false;
  // Counted under the same lock as the check of _open, so close cannot slip in between and miss
  // this caller.
  ++_inside;
  return true;
}

// Must be called exactly once per successful enter. With two callers inside, the first leave takes
// the count from 2 to 1 and wakes nobody; the second reaches 0 and releases close. An extra leave
// would take it from 0 to -1, and close would then wait for a zero that does not come.
void KZServiceProvider::RelayGate::leave() {
  std::lock_guard<std::mutex> lock(_mutex);
  // Notifies with the mutex held, so close cannot return, and the gate cannot be destroyed, while
  // notify_all is still running.
  if (--_inside == 0) _idle.notify_all();
}

// Must not be called by a thread that is itself inside the gate: its own entry would keep the
// count above zero and the wait would not end.
void KZServiceProvider::RelayGate::close() {
  std::unique_lock<std::mutex> lock(_mutex);
  // Cleared before waiting. The wait gives up the mutex, but later callers are turned away, so the
  // count can only fall.
  _open = false;
  _idle.wait(lock, [this] { return _inside == 0; });
}

// ---- Construction -------------------------------------------------------------

KZServiceProvider::KZServiceProvider(const KZServiceConfig& config, IKZServiceListener* listener,
                                     KZServiceComponents* components)
    : _listener(listener) {
  // Lives until the constructor returns. The factory is needed during construction alone, so a
  // caller's own factory object may also go away afterwards.
  KZServiceComponents realComponents;
  KZServiceComponents& make = components ? *components : realComponents;

  KZPLAT::setSamplePoolEnabled(true);
  KZPLAT::keepLargeBlocksMapped();
  // Before the service's first queue: the switch must not change while
  // queues live, so it is only written when it differs.
  KZPLAT::setLogIdEnabled(config.useNewThreadPool);
  if (KZPLAT::isNewThreadPoolEnabled() != config.useNewThreadPool) {
    KZPLAT::setNewThreadPoolEnabled(config.useNewThreadPool);
  }
  KZME::EngineConfig& engine = KZME::EngineConfig::getInstance();
  engine.startEngine();
  if (config.sysType != kProvSysTypeNoNetMonitor && config.enableNetworkMonitor) {
    NetworkMonitor::getInstance()->start();
  }
  // Code below reads this copy, so the caller's configuration need not outlive the constructor.
  // The signalController pointer in it is copied as a pointer, and its target has to stay alive.
  _config = config;

  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  // Has to precede the reads of log path, log level and debug folder below, which come from the
  // settings and not straight from the configuration.
  SDKSettingsManager::getInstance().applyProviderDefaults(_config);

  // Two different ways of having no log file: type 5 or disableLog discards the output altogether,
  // whereas noLogFile just leaves the log server unopened.
  if (_config.sysType == kProvSysTypeSilent || _config.disableLog) {
    KZPLAT::Logger::getInstance().setDiscard(true);
  } else if (!_config.noLogFile) {
    KZPLAT::LogServer::getInstance().open(settings.getString(SettingsKey::KEY_LOG_PATH),
                                          static_cast<uint32_t>(_config.logFileSize),
                                          static_cast<uint32_t>(_config.logFileCount));
  }
  KZPLAT::setLogLevel(settings.get<int>(SettingsKey::KEY_LOG_LEVEL));

  // The listener is kept and passed on as a raw pointer, so it must not be null and must outlive
  // the provider.
  if (!_listener) KZPLAT::assertFailed("ServiceProvider", 229);

  // The order from here follows the dependencies: the processor serves the components below, the
  // collector goes into the conference and surveillance managers, and the conference manager
  // supplies the surveillance manager's controller and is passed to the dual-stream manager.
  _processor = std::make_unique<KZMessageProcessor>();
  _statisticsCollector = make.makeStatisticsCollector(_processor.get(), _config.sysType);
  _conferenceManager = make.makeConferenceManager(_processor.get(), _listener, this, _config.signalController,
                                                  _statisticsCollector.get());
  _surveillanceManager = make.makeSurveillanceManager(
      _processor.get(), _listener, _conferenceManager->getSignalController(), _statisticsCollector.get());
  _dualStreamClientManager =
      make.makeDualStreamClientManager(_processor.get(), _listener, _conferenceManager.get());
  _contentApClientManager = make.makeContentApClientManager(_processor.get(), _listener);
  _cdrManager = make.makeCDRManager(_listener, _processor.get());
  _mediaFile = make.makeMediaFileDemultiplexer(this);

  // From here on other threads may call into the provider, which is why the managers above are
  // built first.
  setSDKUtilCallback(this);
  engine.setCallback(this);

  KZPLAT::EventReportManagerParam report;
  report.deviceType = std::to_string(_config.sysType);
  report.deviceId = "deviceIdDefault";
  report.displayName = "disNameDefault";
  report.softwareVersion = "default";
  report.hardwareVersion = _config.hwVersion;
  // The queue belongs to _processor, so the destructor has to take it back from the report manager
  // before releasing the processor.
  report.workQueue = _processor->getWorkQueue();
  report.callBack = this;
  report.collectDuration = kProvEventCollectMs;
  KZPLAT::EventReportManager::getInstance().init(std::move(report));
  KZPLAT::EventReportManager::getInstance().setMeetingId(kProvDefaultMeetingId);

  // Keys 0 to 2 have capture sinks, but key 1 gets no render source callbacks: six capture and
  // four render callbacks in total. clearDeviceCallbacks must cover the same set.
  for (int32_t key = 0; key <= 2; ++key) {
    KZME::getVideoCaptureSink(kProvDeviceSelector, key)->setCallback(this);
    KZME::getAudioCaptureSink(kProvDeviceSelector, key)->setCallback(this);
    if (key != 1) {
      KZME::getVideoRenderSource(kProvDeviceSelector, key)->setCallback(this);
      KZME::getAudioRenderSource(kProvDeviceSelector, key)->setCallback(this);
    }
  }

  configureCapture();
  if (_config.sysType == kProvSysTypeJitter40) engine.setVideoJitterSetting(40);

  _aiModule = make.makeAIModule(_processor.get(), this);
  // The codec resource manager reads the bandwidth tables while it is built.
  _bandwidthTableSet = BandwidthTableSet::createInstance();
  _codecResourceManager = make.initCodecResourceManager(_processor.get());

  // The collector's observer list is read by its timer on "KZSRV_PROC".
  _processor->getWorkQueue()->postAndWait("&KZServiceProvider::addStatisticsObservers", true, this,
                                          &KZServiceProvider::addStatisticsObservers);

  // Subscribed handlers can run on "KZSRV_PROC" at once, while this constructor is still going on,
  // so the components they may use have to exist by now.
  registerEventHandlers();

  if (_config.deviceModel == "stresstest") engine.setStressTest(true);
  engine.setNetSimulatorLostMode(false, false, 3, 20, 2048000, 10000, 800);

  const std::string debugFolder = settings.getString(SettingsKey::KEY_MPDEBUG_PATH);
  if (!debugFolder.empty()) {
    KZPLAT::log(kProviderTag, KZPLAT::kLogInfo, "media debug folder: %s", debugFolder.c_str());
    engine.setMediaDebugFolder(debugFolder);
  } else {
    KZPLAT::log(kProviderTag, KZPLAT::kLogInfo, "media debug folder is empty");
  }
  // The monitor may have been running since the start of the constructor, but the service queue
  // did not exist then, so it is handed over here.
  NetworkMonitor::getInstance()->setResultQueue(_processor->getWorkQueue());
  KZPLAT::log(kProviderTag, KZPLAT::kLogInfo, "SProvider: service %p started", static_cast<void*>(this));
}

// The null check allows for a factory that supplies no codec resource manager.
// shutdownOnServiceThread removes the same observers, also on "KZSRV_PROC".
void KZServiceProvider::addStatisticsObservers() {
  if (_codecResourceManager) _statisticsCollector->addObserver(_codecResourceManager);
  _statisticsCollector->addObserver(this);
}

// Sets the capture mode, then the time delta, which does not depend on the mode. An explicit
// videoCaptureMode wins over the device type. With mode 0 and type 7, for example, the camera gets
// mode 1, the codec frameworks stay untouched, and the delta becomes -90.
void KZServiceProvider::configureCapture() {
  KZME::VideoCaptureSink* camera = KZME::getVideoCaptureSink(kProvDeviceSelector, 0);
  if (_config.videoCaptureMode == 0) {
    if (_config.sysType == kProvSysTypeSilent) {
      setCodecFrameworks();
      camera->setMode(3);
    } else if (_config.sysType == kProvSysTypeCaptureMode2) {
      setCodecFrameworks();
      camera->setMode(2);
    } else {
      // The one branch that leaves the codec frameworks alone. An explicitly configured mode 1
      // does set them.
      camera->setMode(1);
    }
  } else {
    KZPLAT::log(kProviderTag, KZPLAT::kLogInfo, "UI config video capture mode to: %d", _config.videoCaptureMode);
    camera->setMode(_config.videoCaptureMode);
    setCodecFrameworks();
  }

  bool lateModel = false;
  for (size_t i = 0; i < kLateCameraModelCount; ++i) {
    if (kLateCameraModels[i] && _config.machineType == kLateCameraModels[i]) lateModel = true;
  }
  // The first match wins, so a listed late model of type 2 would still get -60, not -90.
  int32_t delta = 0;
  if (_config.sysType == 6 || _config.sysType == 1) {
    delta = -30;
  } else if (_config.sysType == 2) {
    delta = -60;
  } else if (_config.sysType == 13 || _config.sysType == 7 || lateModel) {
    delta = -90;
  }
  // Zero means no adjustment was chosen; the sink then keeps the delta it already has.
  if (delta != 0) {
    KZPLAT::log(kProviderTag, KZPLAT::kLogInfo, "UI config set external camera veskType=%s, sysType=%d",
                _config.machineType.c_str(), _config.sysType);
    camera->setTsDelta(delta);
  }
}

// The encoder is set for 264 only; 265 encoding keeps whatever framework the engine has.
void KZServiceProvider::setCodecFrameworks() {
  KZME::EngineConfig& engine = KZME::EngineConfig::getInstance();
  engine.setDecoderFramework(kProvCodec264, 1);
  engine.setDecoderFramework(kProvCodec265, 1);
  engine.setEncoderFramework(kProvCodec264, true, 1);
}

// ---- Destruction ----------------------------------------------------------------

KZServiceProvider::~KZServiceProvider() {
  KZPLAT::log(kProviderTag, KZPLAT::kLogInfo, "SProvider: service %p stop", static_cast<void*>(this));

  // Foreign threads first: once this part is done, nothing outside
  // "KZSRV_PROC" reaches the provider or posts for it any more.
  ExstreamManager::getInstance().stop();
  ExstreamManager::getInstance().shutdown();
  // Its queue may be waiting on "KZSRV_PROC", which still serves it.
  _mediaFile.reset();
  clearDeviceCallbacks();
  // Cleared only while it still points here, so a callback installed by another object in the
  // meantime survives. The next line follows the same rule.
  if (KZME::EngineConfig::getInstance().getCallback() == this) KZME::EngineConfig::getInstance().setCallback(nullptr);
  if (getSDKUtilCallback() == this) setSDKUtilCallback(nullptr);
  // Waits for relayed calls already under way. This happens while the service thread still runs,
  // so a call that waits for that thread can finish.
  _relayGate.close();
  {
    KZPLAT::EventReportManager& reports = KZPLAT::EventReportManager::getInstance();
    KZPLAT::EventReportManagerParam param = reports.getParam();
    if (param.callBack == this) {
      param.workQueue = nullptr;
      reports.init(std::move(param));
    }
  }

  // Everything that runs tasks or timers on "KZSRV_PROC" goes there, between
  // two of its tasks.
  bool shutDown = false;
  // Posted as urgent, so it overtakes normal events already waiting. Waiting for it also keeps the
  // local flag valid while the task writes to it. The provider must not be destroyed on
  // "KZSRV_PROC", because the processor may not be released on its own thread.
  _processor->getWorkQueue()->postAndWait("&KZServiceProvider::shutdownOnServiceThread", true, this,
                                          &KZServiceProvider::shutdownOnServiceThread, &shutDown);
  // A queue that no longer ran refused the task: nothing runs there now.
  if (!shutDown) shutdownOnServiceThread(&shutDown);
  // Queued tasks are dropped unrun.
  _processor.reset();

  if (_config.sysType != kProvSysTypeSilent) KZPLAT::LogServer::getInstance().close();
  // The report manager knows the compressors by raw pointer, so they are unregistered before clear
  // deletes them.
  for (auto& entry : _eventCompressors) {
    KZPLAT::EventReportManager::getInstance().unregisterCompressor(entry.second.get());
  }
  _eventCompressors.clear();
  KZME::EngineConfig::getInstance().stopEngine();
  if (NetworkMonitor* monitor = NetworkMonitor::getInstance()) {
    monitor->setResultQueue(nullptr);
    monitor->stop();
  }
  NetworkMonitor::destroyInstance();
  for (int32_t key = 0; key <= 2; ++key) KZME::getVideoCaptureSink(kProvDeviceSelector, key)->clearLocalPreview();
  NNT::NNTReporter::getInstance().stopReporter();
  KZPLAT::SharedPool::getInstance().clear();
}

// The flag is written as the very last step, which lets the destructor tell a finished shutdown
// from a task that the queue refused, and run the steps itself in that case.
void KZServiceProvider::shutdownOnServiceThread(bool* done) {
  // Comes first, so that events dispatched later find no handler of the provider whose components
  // are already gone.
  _processor->unregisterHandlers(this);
  // The SOCKS manager is created and released by this thread's handlers;
  // its own thread only posts here, and the closed relay gate drops that.
  _socksManager.reset();
  // Done before the codec resource manager is released, as the collector would otherwise keep a
  // pointer to a dead observer.
  if (_statisticsCollector) {
    if (_codecResourceManager) _statisticsCollector->removeObserver(_codecResourceManager);
    _statisticsCollector->removeObserver(this);
  }
  // Users go before what they use: the dual-stream and surveillance managers before the conference
  // manager, whose pointer or controller they were given, and the collector at the end, after the
  // managers that received it.
  _aiModule.reset();
  _contentApClientManager.reset();
  _dualStreamClientManager.reset();
  _surveillanceManager.reset();
  _conferenceManager.reset();
  _cdrManager.reset();
  if (_codecResourceManager) {
    CodecResourceManager::releaseInstance();
    _codecResourceManager = nullptr;
  }
  _statisticsCollector.reset();
  *done = true;
}

// Undoes the constructor's registration for keys 0 to 2, then does the same for the keys recorded
// in _extraSourceKeys. For those, all four endpoints are cleared, with no exception like that of
// key 1.
void KZServiceProvider::clearDeviceCallbacks() {
  for (int32_t key = 0; key <= 2; ++key) {
    KZME::getVideoCaptureSink(kProvDeviceSelector, key)->setCallback(nullptr);
    KZME::getAudioCaptureSink(kProvDeviceSelector, key)->setCallback(nullptr);
    if (key != 1) {
      KZME::getVideoRenderSource(kProvDeviceSelector, key)->setCallback(nullptr);
      KZME::getAudioRenderSource(kProvDeviceSelector, key)->setCallback(nullptr);
    }
  }
  // Guards the key list, which is read and emptied as one step.
  std::lock_guard<std::mutex> lock(_extraSourceMutex);
  for (int32_t key : _extraSourceKeys) {
    KZME::getVideoCaptureSink(kProvDeviceSelector, key)->setCallback(nullptr);
    KZME::getVideoRenderSource(kProvDeviceSelector, key)->setCallback(nullptr);
    KZME::getAudioCaptureSink(kProvDeviceSelector, key)->setCallback(nullptr);
    KZME::getAudioRenderSource(kProvDeviceSelector, key)->setCallback(nullptr);
  }
  _extraSourceKeys.clear();
}

// Builds with the real components. Null is returned when the memory for the provider object cannot
// be allocated; an exception thrown inside the constructor still reaches the caller.
IKZServiceProvider* createKZServiceProvider(const KZServiceConfig& config, IKZServiceListener* listener) {
  return new (std::nothrow) KZServiceProvider(config, listener);
}

// Accepts null, for which delete does nothing. Otherwise it blocks until the whole teardown is
// done, and it must not be called on "KZSRV_PROC".
void destroyKZServiceProvider(IKZServiceProvider* provider) { delete provider; }

}  // namespace KZSERVICE
