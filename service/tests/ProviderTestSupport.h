/*
 * Stands in for the parts a service provider is built from, so that a test can drive the provider
 * and compare what reached each part as text. The components object acts as the provider's
 * factory: it builds the doubles, hands them over and keeps raw pointers to two of them for the
 * test. The doubles write into one shared call log, which they do not own and which must outlive
 * them. The helpers at the end reset process state, build a provider and run test code on its
 * service thread, where the components' state may be touched.
 */
#pragma once

// Recording doubles for the service provider's tests: a listener that
// implements every pure slot and records what the tests look at, and
// components that record the tasks posted to them and keep tasks and timers
// of their own running on "KZSRV_PROC".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Logger.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/RtcpWorkQueue.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "service/src/common/AIModule.h"
#include "service/src/common/KZServiceProvider.h"
#include "service/src/conference/Conference.h"
#include "service/src/conference/ConferenceManager.h"
#include "service/src/conference/DualStreamClientManager.h"
#include "service/src/conference/SurveillanceManager.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/tests/CapabilityTestSupport.h"

namespace KZSERVICE {
namespace providertest {

// Every call the doubles record, in order, as "name(args)".
class CallLog {
 public:
  // Takes the lock because entries arrive from the service thread, from the media file's own queue
  // and from test threads. The order in the log is the order in which callers got the lock.
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can walk the list while other threads go on
  // adding to it.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
  }
  // Compares whole entries, arguments included: "AIModule::skipFD(1)" is not counted when asked
  // for "AIModule::skipFD(0)" or for the bare name.
  size_t count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(_mutex);
    size_t n = 0;
    for (const std::string& c : _calls) n += c == call ? 1 : 0;
    return n;
  }
  // Removes only what is recorded so far. A task still queued on the service thread adds its entry
  // afterwards, so wait for that thread first when the next check needs an empty start.
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.clear();
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex _mutex;
  std::vector<std::string> _calls;
};

// The empty overrides only make the class concrete; a callback that a new test wants to see has to
// be given a body here. Video frames bypass the call log and are kept as a count plus the text of
// the last one.
class RecordingListener : public IKZServiceListener {
 public:
  explicit RecordingListener(CallLog* log) : _log(log) {}
  void onLocalCameraControl(int32_t, int32_t, int32_t) override {}
  void onLocalCameraPanStop() override {}
  void onLocalCameraTiltStop() override {}
  void onCallException(int32_t, const std::string&, int32_t) override {}
  void onWhiteboardStateChanged(int32_t, const std::string&, const std::string&) override {}
  void onRecordStateChanged(const std::string&, int32_t, const std::string&, bool) override {}
  void onCallInvitation(int32_t, const CallInfo&) override {}
  void onCallAdding(int32_t, const CallAddingInfo&) override {}
  void onConfereeStateChanged(int32_t, const ConfereeResult&) override {}
  void onConfMgmtStateChanged(int32_t, const std::string&, const ConfMgmtState&) override {}
  void onCcsNotification(int32_t, const std::string&) override {}
  void onImNotification(int32_t, std::string) override {}
  void onInformation(int32_t, const std::string&) override {}
  void onRecordStatusNotification(int32_t, int32_t, std::string, std::string) override {}
  void onLiveStatusNotification(int32_t, int32_t, std::string, std::string) override {}
  void onVideoSourceRequested(const std::string&, int32_t, int32_t, int32_t, float) override {}
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onAudioSourceRequested(const std::string&, int32_t) override {}
  void onAudioSourceReleased(const std::string&, int32_t) override {}
  void onAudioSinkRequested(const std::string&, int32_t) override {}
  void onAudioSinkReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
  void onInfoReport(const CDRParam&) override {}
  void reservedNotification40(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                              int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  void reservedNotification41(std::string, std::string) override {}
  void reservedNotification42(int32_t) override {}
  void onAIMotionDetectionResult(const AI_MotionDetectionResult&) override {}
  void onEVBiasChange(int32_t bias) override { _log->add("onEVBiasChange(" + std::to_string(bias) + ")"); }
  void onEVBiasReset() override { _log->add("onEVBiasReset()"); }
  // std::to_string turns a bool into 1 or 0, so frozen without pure is logged as
  // "onVideoInputAbnormalDetected(1,0)".
  void onVideoInputAbnormalDetected(bool frozen, bool pure) override {
    _log->add("onVideoInputAbnormalDetected(" + std::to_string(frozen) + "," + std::to_string(pure) + ")");
  }
  void onHowlingDetected(bool) override {}
  void onMicClippingDetected() override {}
  void onSetMicVolumeRequest(int32_t) override {}
  void onBestMicChangeRequest(int32_t) override {}
  void onVideoStatusChange(uint32_t) override {}
  void reservedNotification57() override {}
  void onCallEventReport(int32_t, int32_t, const std::string&) override {}
  void onCollectionUpload(std::string) override {}
  void onUploadFileRequest(int32_t kind, const std::string& path) override {
    _log->add("onUploadFileRequest(" + std::to_string(kind) + "," + path + ")");
  }
  void reservedNotification61(int32_t, int32_t, std::string) override {}
  void onDummyKeyFrameRequest(int32_t) override {}
  // The sample is reduced to whether it is non-null. Source "cam", key 1, a real sample, 640 by
  // 360, pts 90 and format 2 give "cam,1,1,640x360,90,2".
  void onVideoFrameReady(std::string sourceId, int32_t key, const std::shared_ptr<KZPLAT::Sample>& sample,
                         uint32_t width, uint32_t height, uint64_t pts, int32_t format) override {
    // The count goes up before the text is written, so seeing it change from another thread does
    // not mean that lastFrameArgs is ready.
    frames.fetch_add(1);
    lastFrameArgs = sourceId + "," + std::to_string(key) + "," + std::to_string(sample != nullptr) + "," +
                    std::to_string(width) + "x" + std::to_string(height) + "," + std::to_string(pts) + "," +
                    std::to_string(format);
  }
  // A colon parts the event from its eight values, so event 2 with 7 followed by zeros reads
  // "onMediaFileEvent(2:7,0,0,0,0,0,0,0)".
  void onMediaFileEvent(int32_t event, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t w4, int32_t w5,
                        int32_t w6, int32_t w7) override {
    _log->add("onMediaFileEvent(" + std::to_string(event) + ":" + std::to_string(w0) + "," + std::to_string(w1) +
              "," + std::to_string(w2) + "," + std::to_string(w3) + "," + std::to_string(w4) + "," +
              std::to_string(w5) + "," + std::to_string(w6) + "," + std::to_string(w7) + ")");
  }
  void onLayoutResultChanged(const UILayoutResult&) override {}

  std::atomic<int> frames{0};
  std::string lastFrameArgs;  // written on the calling thread; read after it returned

 private:
  CallLog* _log;
};

// A component's own work on "KZSRV_PROC": a repeating timer that touches the
// component, cancelled by its destructor as every component does.
class ServiceTimer {
 public:
  // Posts the member function as a repeating timer with an interval of 1 and keeps the queue and
  // timer id for stop. The object must call stop before it goes away, since this helper has no
  // destructor that would do it.
  template <class T, class Fn>
  void start(KZPLAT::WorkQueue* queue, T* object, Fn member) {
    _queue = queue;
    _timer = queue->postTimer("&providertest::tick", 1, true, object, member);
  }
  // Does nothing if start was never called, so an owner whose timer is optional can call it
  // unconditionally. Pass the same pointer as to start: tasks are removed by object address, and a
  // pointer to a base class may differ.
  void stop(const void* object) {
    if (!_queue) return;
    // The timer goes first so that it adds no further ticks; then the ticks already queued for the
    // object are removed. In the other order a tick could be queued between the two steps and
    // later run on a destroyed object.
    _queue->cancelTimer(_timer);
    _queue->removeTasksOf(object);
  }

 private:
  // Null means never started, which is what stop tests.
  KZPLAT::WorkQueue* _queue = nullptr;
  KZPLAT::WorkQueue::TimerId _timer = nullptr;
};

// The overrides replace the real conference work with log entries, while the members not
// overridden keep the behaviour of the base. Its timer runs for the whole life of the object,
// whether or not the components were made busy.
class RecordingConferenceManager : public ConferenceManager {
 public:
  RecordingConferenceManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                             ConferenceManagerCallback* callback, Gandar::GanControlInterface* controller,
                             StatisticsCollector* collector, CallLog* log)
      : ConferenceManager(processor, listener, callback, controller, collector), _log(log) {
    // Started in the constructor body, when all members are initialised, because the first tick
    // may run on the service thread before the constructor returns. The processor must already
    // have its work queue.
    _timer.start(processor->getWorkQueue(), this, &RecordingConferenceManager::tick);
  }
  // Must happen in this destructor: once it ends, the tick counter is gone, and stopping from the
  // base destructor would be too late.
  ~RecordingConferenceManager() override { _timer.stop(this); }
  // Active is whatever index the test stored in activeIndex; the base class is not asked.
  bool isActiveConference(int32_t callIndex) const override { return callIndex == activeIndex; }
  // Written straight to the log, as is mediaFileStop, so these two entries never carry the
  // off-queue mark that record adds.
  void mediaFileStart(bool a, bool v) override {
    _log->add("ConferenceManager::mediaFileStart(" + std::to_string(a) + "," + std::to_string(v) + ")");
  }
  void mediaFileStop(bool a, bool v) override {
    _log->add("ConferenceManager::mediaFileStop(" + std::to_string(a) + "," + std::to_string(v) + ")");
  }
  void tick() { ++ticks; }

  // Facade tasks with logic worth recording.
  void callMessageReceived(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t length) override {
    record("callMessageReceived(" + std::to_string(buffer->size()) + "," + std::to_string(length) + ")");
  }
  // The request text comes last, behind a bar instead of a comma. Fields are not escaped, so empty
  // ones show as neighbouring commas and a comma inside a value looks like a separator.
  void startCall(const Gandar::MakeCallParams& p) override {
    record("startCall(" + std::to_string(p.callIndex) + "," + p.calleeUri + "," + p.password + "," +
           std::to_string(p.callMode) + "," + p.append + "," + p.localType + "," + p.liveId + "," +
           p.associatedEntity + "," + p.hideId + "," + p.localDisplayName + "|" + p.requestText + ")");
  }
  void acceptCall(const Gandar::AnswerCallParams& p) override {
    record("acceptCall(" + std::to_string(p.callIndex) + "," + p.calleeUri + "," + std::to_string(p.callMode) +
           "," + std::to_string(p.replace) + "," + p.associatedEntity + "," + p.hideId + "|" + p.requestText + ")");
  }
  // The enums are logged as their numbers: call 2, type 1, muted, reason 0 gives "mute(2,1,1,0)".
  void mute(int32_t callIndex, MediaType type, bool mute, MuteReason reason) override {
    record("mute(" + std::to_string(callIndex) + "," + std::to_string(type) + "," + std::to_string(mute) + "," +
           std::to_string(reason) + ")");
  }
  // Each map entry becomes its key with the aliases in brackets, each alias followed by a
  // semicolon: call 1, append "x" and key "k" with "a" and "b" give "addOtherCallee(1,x,k[a;b;])".
  // The map iterates in key order, so the text does not depend on insertion order.
  void addOtherCallee(int32_t callIndex, const std::string& append,
                      const std::map<std::string, std::vector<std::string>>& callees) override {
    std::string text = "addOtherCallee(" + std::to_string(callIndex) + "," + append;
    for (const auto& entry : callees) {
      text += "," + entry.first + "[";
      for (const std::string& alias : entry.second) text += alias + ";";
      text += "]";
    }
    record(text + ")");
  }
  // An empty list leaves only the index, as in "cancelAddCallee(1)".
  void cancelAddCallee(int32_t callIndex, const std::vector<std::string>& uris) override {
    std::string text = "cancelAddCallee(" + std::to_string(callIndex);
    for (const std::string& uri : uris) text += "," + uri;
    record(text + ")");
  }
  void setDualStreamType(DualStreamType type) override { record("setDualStreamType(" + std::to_string(type) + ")"); }
  void onContentSceneChanged(uint32_t ssrc, int32_t scene) override {
    record("onContentSceneChanged(" + std::to_string(ssrc) + "," + std::to_string(scene) + ")");
  }
  // Answers a fixed 7, unrelated to activeIndex, so a test can tell that the value came back
  // through the pointer.
  void getActiveCallIndex(int32_t* callIndex) override {
    record("getActiveCallIndex()");
    *callIndex = 7;
  }
  // The number rises with each call, "stats-1" and then "stats-2", so a test can tell a fresh
  // answer from a repeated one.
  void getStatisticsInfo(std::string* text) override {
    record("getStatisticsInfo()");
    *text = "stats-" + std::to_string(++statisticsCount);
  }
  // Only the session id is recorded; a test that cares about another parameter has to extend the
  // text.
  void openExtraMediaSession(const AVSessionParam& param) override {
    record("openExtraMediaSession(" + std::to_string(param.sid) + ")");
  }
  // Kept apart from the call log: every settings application sends one.
  void setConfigure(const std::string& json) override { configureTexts.push_back(json); }
  std::vector<std::string> configureTexts;  // "KZSRV_PROC" only, or after waiting for it

  // The calls recorded on the service thread (a task run elsewhere is
  // marked), so that a table can tell where it ran.
  void record(const std::string& call) {
    // A default-constructed thread id matches no running thread, so until serviceThread is set
    // every entry gets the "OFF-QUEUE " prefix.
    _log->add((std::this_thread::get_id() == serviceThread ? "" : "OFF-QUEUE ") + call);
  }

  // Set by the test, for instance by storing std::this_thread::get_id() from a function passed to
  // runOnServiceThread.
  std::thread::id serviceThread;
  // The default is meant to match no ordinary call index, so no call counts as active until a test
  // sets one.
  int32_t activeIndex = -100;
  int statisticsCount = 0;
  // Atomic because the service thread increments it while a test may poll it from its own thread.
  std::atomic<int> ticks{0};

 private:
  CallLog* _log;
  ServiceTimer _timer;
};

// The base is built with the real processor and callbacks, but the overridden calls stop at the
// log and do not reach it. Entries carry the class name, which keeps them apart from those of
// other doubles.
class RecordingAIModule : public AIModule {
 public:
  RecordingAIModule(KZMessageProcessor* processor, KZME::IAIVideoProcChainCallbacks* callbacks, CallLog* log)
      : AIModule(processor, callbacks), _log(log) {}
  void enterCallMode() override { _log->add("AIModule::enterCallMode()"); }
  void exitCallMode() override { _log->add("AIModule::exitCallMode()"); }
  void skipFD(bool skip) override { _log->add("AIModule::skipFD(" + std::to_string(skip) + ")"); }
  void onSliceSignPhotoTaken() override { _log->add("AIModule::onSliceSignPhotoTaken()"); }
  void stopSilenceSign() override { _log->add("AIModule::stopSilenceSign()"); }

 private:
  CallLog* _log;
};

// Reports CPU readings to its observers from a timer on "KZSRV_PROC", as
// the collector's periodic check does. The base gets no processor, so the
// periodic check itself never runs: it read the machine's own CPU, and on a
// machine 86 % busy a test that lasted past its 500 ms heard a face-detection
// skip nobody asked for.
class TickingCollector : public StatisticsCollector {
 public:
  // The processor serves only to find the queue for the timer and is not touched when tick is
  // false.
  TickingCollector(KZMessageProcessor* processor, int32_t sysType, bool tick) : StatisticsCollector(nullptr, sysType) {
    if (tick) _timer.start(processor->getWorkQueue(), this, &TickingCollector::onTick);
  }
  ~TickingCollector() override { _timer.stop(this); }
  void onTick() {
    // The count advances per observer, not per tick. A lone observer hears 90, 10, 90 and so on,
    // while with two registered the first hears 90 and the second 10 on each tick.
    for (StatisticsCollectorObserver* observer : _observers) observer->onCpuUsageUpdated(++_reading % 2 ? 90 : 10);
  }
  // Copies the registered pointers so a test can check who subscribed. The copy takes no lock, so
  // make it on the service thread if observers may be changing.
  std::vector<StatisticsCollectorObserver*> observers() const { return {_observers.begin(), _observers.end()}; }

 private:
  int _reading = 0;
  ServiceTimer _timer;
};

// Reports from a queue of its own, waiting on the provider as the real
// source does.
class PublishingMediaFile : public MediaFileDemultiplexer {
 public:
  // The queue is started in either case, but reports flow only when publish is true. The first
  // report may arrive before the constructor returns, so the observer must be ready by then.
  PublishingMediaFile(MediaFileDemultiplexerObserver* observer, bool publish)
      : _observer(observer), _queue("provtest_mediafile") {
    _queue.start(1);
    if (publish) _timer = _queue.postTimer("&PublishingMediaFile::publish", 1, true, this, &PublishingMediaFile::publish);
  }
  // Stopping the queue is what ends the reports; the timer is not cancelled separately. It has to
  // come before the members are destroyed, because publish uses the observer pointer and runs on
  // that queue.
  ~PublishingMediaFile() override { _queue.stop(); }
  // Runs on this object's own queue, not on the service thread. Each round sends a position event
  // with code 7 and then a start report, so both observer paths are exercised from a foreign
  // thread.
  void publish() {
    MediaFileEventInfo info;
    info.code = 7;
    _observer->onMediaFileEvent(kMediaFileEventPosition, info);
    _observer->onMediaFileStart(true, false);
  }
  void prepare(const std::wstring&, float) override {}
  void start() override {}
  void seek(int64_t) override {}
  void pause() override {}
  void stop() override {}
  void release() override {}
  void adjustVolume(float) override {}
  // Returns false and leaves the four outputs unwritten, so a caller must check the result before
  // reading them.
  bool getMediaInfo(const std::wstring&, bool*, bool*, int32_t*, int32_t*) override { return false; }

 private:
  MediaFileDemultiplexerObserver* _observer;
  KZPLAT::WorkQueue _queue;
  KZPLAT::WorkQueue::TimerId _timer = nullptr;
};

// Incoming messages end in the log and are not parsed.
class RecordingSurveillanceManager : public SurveillanceManager {
 public:
  // The provider's own controller: a controller of its own would take over
  // the process's current instance.
  RecordingSurveillanceManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                               Gandar::GanControlInterface* controller, StatisticsCollector* collector, CallLog* log)
      : SurveillanceManager(processor, listener, controller, collector), _log(log) {}
  // Same two numbers as callMessageReceived, real size and then stated length, but without the
  // thread mark. The buffer must not be null.
  void survMessageReceived(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t length) override {
    _log->add("survMessageReceived(" + std::to_string(buffer->size()) + "," + std::to_string(length) + ")");
  }

 private:
  CallLog* _log;
};

class RecordingDualStreamManager : public DualStreamClientManager {
 public:
  // The base gets null as its third argument, so calls that would need it must not reach the base
  // class.
  RecordingDualStreamManager(KZMessageProcessor* processor, IKZServiceListener* listener, CallLog* log)
      : DualStreamClientManager(processor, listener, nullptr), _log(log) {}
  // Enums and the flag appear as numbers, so call 1, mode 0, type 2 with the flag set reads
  // "dualStreamStart(1,0,2,1)".
  void dualStreamStart(int32_t callIndex, DualStreamMode mode, DualStreamType type, bool flag) override {
    _log->add("dualStreamStart(" + std::to_string(callIndex) + "," + std::to_string(mode) + "," +
              std::to_string(type) + "," + std::to_string(flag) + ")");
  }

 private:
  CallLog* _log;
};

// Ownership of every double passes to the caller through the returned unique_ptr. The busy flag
// switches on the collector's CPU readings and the media file's reports, which gives a test steady
// background traffic. Four of the factory methods also log a "make" entry, so the order of
// creation can be checked.
class RecordingComponents : public KZServiceComponents {
 public:
  explicit RecordingComponents(CallLog* log, bool busy = false) : _log(log), _busy(busy) {}
  std::unique_ptr<StatisticsCollector> makeStatisticsCollector(KZMessageProcessor* processor,
                                                               int32_t sysType) override {
    _log->add("make StatisticsCollector(" + std::to_string(sysType) + ")");
    auto collector = std::make_unique<TickingCollector>(processor, sysType, _busy);
    // Taken before the unique_ptr is returned, since the converted return value hides the concrete
    // type. A second call would replace the pointer.
    collector_ = collector.get();
    return collector;
  }
  std::unique_ptr<ConferenceManager> makeConferenceManager(KZMessageProcessor* processor,
                                                           IKZServiceListener* listener,
                                                           ConferenceManagerCallback* callback,
                                                           Gandar::GanControlInterface* controller,
                                                           StatisticsCollector* collector) override {
    _log->add("make ConferenceManager");
    auto manager =
        std::make_unique<RecordingConferenceManager>(processor, listener, callback, controller, collector, _log);
    conferenceManager_ = manager.get();
    return manager;
  }
  std::unique_ptr<SurveillanceManager> makeSurveillanceManager(KZMessageProcessor* processor,
                                                               IKZServiceListener* listener,
                                                               Gandar::GanControlInterface* controller,
                                                               StatisticsCollector* collector) override {
    // Creation is not logged here, nor for the dual stream manager, so a list of expected "make"
    // entries must leave both out.
    return std::make_unique<RecordingSurveillanceManager>(processor, listener, controller, collector, _log);
  }
  std::unique_ptr<DualStreamClientManager> makeDualStreamClientManager(KZMessageProcessor* processor,
                                                                       IKZServiceListener* listener,
                                                                       ConferenceManager*) override {
    // The conference manager offered to this method is ignored, and the double works without one.
    return std::make_unique<RecordingDualStreamManager>(processor, listener, _log);
  }
  std::unique_ptr<MediaFileDemultiplexer> makeMediaFileDemultiplexer(
      MediaFileDemultiplexerObserver* observer) override {
    _log->add("make MediaFileDemultiplexer");
    return std::make_unique<PublishingMediaFile>(observer, _busy);
  }
  std::unique_ptr<AIModule> makeAIModule(KZMessageProcessor* processor,
                                         KZME::IAIVideoProcChainCallbacks* callbacks) override {
    _log->add("make AIModule");
    return std::make_unique<RecordingAIModule>(processor, callbacks, _log);
  }
  // The machine's capability detection is the codec resource manager's own
  // test matter.
  CodecResourceManager* initCodecResourceManager(KZMessageProcessor*) override { return nullptr; }

  // Both pointers are null until the provider asks for the component, and must not be used once
  // the provider has destroyed it.
  TickingCollector* collector_ = nullptr;
  RecordingConferenceManager* conferenceManager_ = nullptr;

 private:
  CallLog* _log;
  bool _busy;
};

// Puts the process-wide objects the provider touches back as they were.
inline void resetProviderProcessState() {
  KZPLAT::Logger::getInstance().setDiscard(false);
  KZPLAT::setLogLevel(KZPLAT::kLogDebug);
  // Removes the hook that an earlier makeQuietProvider left installed. Whoever wants a hook must
  // therefore set it after this reset, not before.
  KZME::EngineConfig::setEngineStepHookForTest(nullptr);
  KZME::EngineConfig::resetForTest();
  KZME::DeviceProxyRegistry::resetForTest();
  KZPLAT::EventReportManager::getInstance().resetForTest();
  // This and the next reset drop what setUpProviderCallResources installs, so the resources have
  // to be set up again after each reset.
  CodecResourceManager::resetForTest();
  BandwidthTableSet::resetForTest();
  SDKSettingsManager::getInstance().resetDefaults();
  // A provider built without the step hook stops the engine's process-wide
  // threads as it goes; the tests after it use them as a fresh process has
  // them running.
  KZPLAT::RTCSocket::RTCSocketFactory::getInstance().startup();
  KZME::MESharedThreads::getInstance().start();
  KZNW::RtcpWorkQueue::getInstance().start();
}

// The codec resources and bandwidth tables a conference's layout fronts read,
// which the quiet components leave to the test; resetProviderProcessState
// removes them.
inline void setUpProviderCallResources() {
  // Static so that the probe, handed over by reference, is still there after this function
  // returns. The same object serves every later call in the process.
  static captest::FakeCapabilityProbe probe;
  captest::setUpCallResources(probe);
}

// A provider of device type 10 with the doubles, after a process reset,
// writing no log file and starting no network monitor or engine step.
inline std::unique_ptr<KZServiceProvider> makeQuietProvider(IKZServiceListener* listener,
                                                            KZServiceComponents* components) {
  // Has to come first: it clears both the call resources and the step hook that the next lines
  // install.
  resetProviderProcessState();
  setUpProviderCallResources();
  // Installed before the provider is constructed, so that steps taken during construction already
  // meet it. It stays in place after the provider is gone, until the next reset.
  KZME::EngineConfig::setEngineStepHookForTest([](KZME::EngineConfig::EngineStep, bool) { return true; });
  KZServiceConfig config;
  config.sysType = 10;
  config.noLogFile = true;
  config.enableNetworkMonitor = false;
  return std::make_unique<KZServiceProvider>(config, listener, components);
}

// Runs `fn` on "KZSRV_PROC" and waits for it: the components' state
// belongs to that thread.
struct ServiceThreadCall {
  // The posting macro takes an object and a member function, so this small type lends a member
  // through which any callable can be run.
  void run(std::function<void()>* fn) { (*fn)(); }
};
inline void runOnServiceThread(KZServiceProvider& provider, std::function<void()> fn) {
  ServiceThreadCall call;
  // Both the adapter and the function are passed by address from this stack frame. That holds only
  // because the call waits for the task to finish; merely posting it would leave the task with
  // dangling pointers.
  KZPLAT_POST_AND_WAIT(*provider.getMessageProcessor()->getWorkQueue(), false, &call, &ServiceThreadCall::run, &fn);
}

// A call whose main media session takes the bandwidth limits; on
// "KZSRV_PROC".
inline Conference* addCallWithMainSession(ConferenceManager* manager, int32_t callIndex) {
  // Registers the call and then looks it up again, because the conference pointer comes from
  // findConference. The pointer is used without a check, so the manager must have accepted the
  // index.
  manager->addConference(callIndex, "", "peer@vesk");
  Conference* conference = manager->findConference(callIndex);
  AVSessionParam main;
  // Session id 0 is what makes this the main session. The other parameters keep their defaults.
  main.sid = 0;
  conference->createAVSession(main);
  // The manager keeps the conference, so the pointer is good only until the manager drops that
  // call.
  return conference;
}

}  // namespace providertest
}  // namespace KZSERVICE
