/*
 * Drives the service provider's event handlers and compares what they pass on with an ordered list
 * of recorded calls. One CallLog is shared by the listener, the call-record manager and the other
 * recording components, so a test sees one sequence whichever object was reached. A test posts an
 * event to the message processor, lets the service thread run past it, then reads the call log and
 * the captured log lines. Both logs have to be cleared between steps, because entries pile up
 * across events. The last test builds its own provider, with the real dual-stream manager, to shut
 * down while a content start is still outstanding.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/VideoStreamInfo.h"
#include "media_engine/src/AI/AIParam.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/conference/Conference.h"
#include "service/src/statistics/CDRBuilder.h"
#include "service/src/statistics/CDRManager.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/tests/ProviderTestSupport.h"

namespace KZSERVICE {
namespace {

using providertest::CallLog;

// Records what the handlers hand to the host.
class HandlerTestListener : public providertest::RecordingListener {
 public:
  // The base class and this class write to the same log, so their entries keep their relative
  // order. The log is borrowed and must outlive the listener.
  explicit HandlerTestListener(CallLog* log) : RecordingListener(log), _calls(log) {}
  void onVideoSourceRequested(const std::string& id, int32_t key, int32_t w, int32_t h, float fps) override {
    // The frame rate is cut to a whole number, which keeps the expected text free of float
    // formatting: 15.0f is recorded as 15.
    add("onVideoSourceRequested(" + id + "," + n(key) + "," + n(w) + "," + n(h) + "," + n(static_cast<int>(fps)) + ")");
  }
  void onVideoSourceReleased(const std::string& id, int32_t key) override { add("onVideoSourceReleased(" + id + "," + n(key) + ")"); }
  void onAudioSourceRequested(const std::string& id, int32_t key) override { add("onAudioSourceRequested(" + id + "," + n(key) + ")"); }
  void onAudioSourceReleased(const std::string& id, int32_t key) override { add("onAudioSourceReleased(" + id + "," + n(key) + ")"); }
  void onAudioSinkRequested(const std::string& id, int32_t key) override { add("onAudioSinkRequested(" + id + "," + n(key) + ")"); }
  void onAudioSinkReleased(const std::string& id, int32_t key) override { add("onAudioSinkReleased(" + id + "," + n(key) + ")"); }
  void onHowlingDetected(bool detected) override { add("onHowlingDetected(" + n(detected) + ")"); }
  void onSetMicVolumeRequest(int32_t db) override { add("onSetMicVolumeRequest(" + n(db) + ")"); }
  void onBestMicChangeRequest(int32_t mic) override { add("onBestMicChangeRequest(" + n(mic) + ")"); }
  void onMicOutEnergyReport(int32_t energy) override { add("onMicOutEnergyReport(" + n(energy) + ")"); }
  void onMicClippingDetected() override { add("onMicClippingDetected()"); }
  void onActiveAudioDeviceSrcChanged(const KZME::AudioDeviceSource& source, int32_t value) override {
    // Of the source, just its di goes into the text, so a test that needs another field of it has
    // to extend this entry.
    add("onActiveAudioDeviceSrcChanged(" + source.di + "," + n(value) + ")");
  }
  void onInfoReport(const CDRParam& record) override {
    add("onInfoReport(" + record.details + ")");
  }
  void onAIFaceDetectionResult(const AI_FaceDetectionResult& r) override {
    add("onAIFaceDetectionResult(" + r.tag + "," + n(r.tagIndex) + ")");
  }
  void onAISilenceSignResult(const AI_SilenceSignResult& r) override { add("onAISilenceSignResult(" + r.imageId + ")"); }
  void onAIMotionDetectionResult(const AI_MotionDetectionResult& r) override {
    add("onAIMotionDetectionResult(" + n(r.motion) + "," + n(r.lumaLevel) + ")");
  }
  void onVideoInputException(int32_t key, bool exception) override {
    add("onVideoInputException(" + n(key) + "," + n(exception) + ")");
  }
  void onVTXStatusChange(int32_t a, int32_t b, const std::vector<uint32_t>& list) override {
    // The list has no fixed length, so its values are appended one by one. A stream of 1280x720 at
    // 30 after the numbers 5 and 1 gives "onVTXStatusChange(5,1,1280,720,30)".
    std::string text = "onVTXStatusChange(" + n(a) + "," + n(b);
    for (uint32_t v : list) text += "," + n(static_cast<int64_t>(v));
    add(text + ")");
  }
  void onAiFaceRecv(const AI_FaceDetectionResult& r) override { add("onAiFaceRecv(" + r.tag + "," + n(r.seq) + ")"); }
  void onBroadcastRecv(const std::string& base64) override { add("onBroadcastRecv(" + base64 + ")"); }
  void onVideoStreamInfo(const KZME::VideoStreamInfo& info) override { add("onVideoStreamInfo(" + n(info.sourceId) + ")"); }
  void onUnicastRecv(const KZPLAT::GenericMap& message) override {
    add("onUnicastRecv(" + KZPLAT::genericMapToJson(message) + ")");
  }
  void onSocksProxyValidateResult(std::string result) override { add("onSocksProxyValidateResult(" + result + ")"); }
  void onCheckKZContextStatus() override { add("onCheckKZContextStatus()"); }

 private:
  // A bool is promoted to int by std::to_string, so true is written as 1. Expected strings such as
  // "onHowlingDetected(1)" depend on that.
  template <class T>
  static std::string n(T value) {
    return std::to_string(value);
  }
  void add(const std::string& call) { _calls->add(call); }
  CallLog* _calls;
};

// The call-record double: what would be uploaded, as JSON.
class HandlerTestCDRManager : public CDRManager {
 public:
  HandlerTestCDRManager(IKZServiceListener* listener, KZMessageProcessor* processor, CallLog* log)
      : CDRManager(listener, processor), _log(log) {}
  // Overriding the upload ends the path here with a log entry. A null record is written as "null"
  // instead of being dereferenced, so a handler that passed one on would show up as a failed
  // comparison rather than a crash.
  void uploadCDR(std::shared_ptr<KZPLAT::GenericMap> record) override {
    _log->add("uploadCDR(" + (record ? KZPLAT::genericMapToJson(*record) : std::string("null")) + ")");
  }

 private:
  CallLog* _log;
};

// Swaps in the call-record double and leaves the other components as RecordingComponents makes
// them. The log pointer is kept a second time because the factory method below needs it for the
// manager.
class HandlerTestComponents : public providertest::RecordingComponents {
 public:
  explicit HandlerTestComponents(CallLog* log) : RecordingComponents(log), _log(log) {}
  std::unique_ptr<CDRManager> makeCDRManager(IKZServiceListener* listener, KZMessageProcessor* processor) override {
    // Ownership of the manager goes to the caller; the log inside it stays borrowed from the test.
    return std::make_unique<HandlerTestCDRManager>(listener, processor, _log);
  }

 private:
  CallLog* _log;
};

// Holds one provider per test, wired to the recording components and listener. Tests act through
// activeCall() and publish(), both of which return after an extra pass over the service thread, so
// the logs can be read straight afterwards.
class ProviderHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = providertest::makeQuietProvider(&listener, &components);
    // The id has to be taken inside a task: std::this_thread on the test's own thread would name
    // the wrong thread. The log is cleared afterwards so that calls made during start-up don't
    // count against a test.
    onService([&] { components.conferenceManager_->serviceThread = std::this_thread::get_id(); });
    log.clear();
  }
  void TearDown() override {
    // The provider goes first, while the listener and components it was given still exist and
    // before the process-wide state is reset under it.
    provider.reset();
    providertest::resetProviderProcessState();
  }
  // Callers capture locals by reference and read the results on the next line, so this relies on
  // runOnServiceThread returning after the task has run.
  void onService(std::function<void()> fn) { providertest::runOnServiceThread(*provider, std::move(fn)); }
  void activeCall(int32_t callIndex) {
    // Tests pass 3 as the call index and use the same number later to delete the call or to
    // address a mute to it.
    onService([&] { components.conferenceManager_->addConference(callIndex, "", "peer@vesk"); });
    // The new call's sessions post their send status as urgent events while
    // it is set up; a second pass lets them reach the listener before a row
    // clears the log.
    onService([] {});
  }
  void publish(const KZPLAT::Event& event) {
    // Posting doesn't wait for the handler. The empty task that follows is queued behind the
    // event, so once it has run the handler has run too and its calls are in the log.
    provider->getMessageProcessor()->post(event, nullptr);
    onService([] {});
  }
  template <class T>
  void publish(const char* name, const T& record) {
    // Packs the record into an event under the given message name, then takes the same
    // post-and-wait path as above.
    publish(makeServiceEvent(name, record));
  }

  // Declaration order matters here: the components and the listener store the address of the log,
  // so it is built before them and destroyed after them. The log capture is a member as well, so
  // it is already in place when SetUp() creates the provider.
  CallLog log;
  HandlerTestComponents components{&log};
  HandlerTestListener listener{&log};
  std::unique_ptr<KZServiceProvider> provider;
  KZPLAT::LogCapture logs;
};

// One row of the handler table: an event and what it must cause. The same row is checked with and
// without a call, and needsConference tells which outcome to expect in the second case.
struct HandlerRowCase {
  const char* event;
  // A function rather than a finished event, because the table is walked twice and each pass posts
  // a newly built one.
  std::function<KZPLAT::Event()> make;
  // True if the handler must drop the event while there is no call. Then neither the calls nor the
  // log line of the row may appear.
  bool needsConference;
  std::vector<std::string> reached;  // listener and conference manager calls
  const char* logLine;               // nullptr: none expected
};

template <class T>
std::function<KZPLAT::Event()> handlerEvent(const char* name, T record) {
  // The record is captured by value, so later changes to the caller's variable don't reach the
  // event. The name is kept as a bare pointer and must stay valid as long as the function does.
  return [name, record] { return makeServiceEvent(name, record); };
}

// Walks one table of events twice, first without a call and then with one, so that each handler is
// tested for what it forwards and for whether it insists on an active call.
TEST_F(ProviderHandlerTest, EveryHandlerReachesItsTargetWithItsPreconditions) {
  KZPLAT::GenericMap stream;
  stream.setInteger("width", 1280);
  stream.setInteger("height", 720);
  stream.setInteger("frameRate", 30);
  auto cdr = std::make_shared<CDRParam>(R"({"callId":"c-1"})");
  // This event carries the shared pointer itself, while the info report carries a CDRParam by
  // value. Both passes over the table therefore publish the same map object.
  auto callRecord = std::make_shared<KZPLAT::GenericMap>();
  callRecord->setString("conf_id", "c-2");
  AI_SilenceSignResult silence;
  silence.imageId = "img";
  ActiveAudioDeviceSrcChanged device;
  device.source.di = "mic-2";
  device.value = 7;
  // Differs from the first device record in the session id alone. Its row expects no listener call
  // even when a call is active, so the session must be what stops it.
  ActiveAudioDeviceSrcChanged otherSession = device;
  otherSession.sessionId = 1;
  KZME::VideoStreamInfo videoInfo;
  videoInfo.sourceId = 12;
  videoInfo.origWidth = 640;
  videoInfo.origHeight = 360;
  VTXStatusChangeParam vtx;
  vtx.procId = 5;
  vtx.sid = 9;
  vtx.value = 1;
  // The handler flattens each stream map into plain numbers, so this single stream arrives as
  // 1280, 720, 30 after procId 5 and value 1. The sid of 9 doesn't appear in the listener call.
  vtx.streams = {stream};
  UnicastRecvParam unicast;
  // The inoutNotify key is what lets a unicast through: two further rows, one with other JSON and
  // one with an empty record, expect no call at all.
  unicast.longString = R"({"inoutNotify":"in"})";
  AI_MotionDetectionResult motion;
  motion.motion = true;
  motion.lumaLevel = 80;

  // Field order in a record need not match the listener's arguments: the content scene record {3,
  // 77} is logged as ssrc 77 and scene 3 and reaches the host as (77,3). The audio input exception
  // shows up as a mute instead of a listener call. Rows that build a bare KZPLAT::Event have no
  // argument, and expect a "param failed" log line and no call.
  const HandlerRowCase cases[] = {
      {"video source request", handlerEvent(kMsgVideoSourceRequested, VideoSourceRequestedParam{"cam", 1, 640, 480, 15.0f}),
       false, {"onVideoSourceRequested(cam,1,640,480,15)"}, "SProvider: handle video source request, key=1, id=cam (640x480 15.000000FPS)"},
      {"video source release", handlerEvent(kMsgVideoSourceReleased, VideoSourceReleasedParam{"cam", 1}), false,
       {"onVideoSourceReleased(cam,1)"}, "SProvider: handle video source release, key=1, id=cam"},
      {"audio source request", handlerEvent(kMsgAudioSourceRequested, AudioSourceRequestedParam{"mic", 2}), false,
       {"onAudioSourceRequested(mic,2)"}, "SProvider: handle audio source request, key=2, id=mic"},
      {"audio source release", handlerEvent(kMsgAudioSourceReleased, AudioSourceReleasedParam{"mic", 2}), false,
       {"onAudioSourceReleased(mic,2)"}, "SProvider: handle audio source release, key=2, id=mic"},
      {"audio sink request", handlerEvent(kMsgAudioSinkRequested, AudioSinkRequestedParam{"spk", 3}), false,
       {"onAudioSinkRequested(spk,3)"}, "SProvider: handle audio sink request, key=3, id=spk"},
      {"audio sink release", handlerEvent(kMsgAudioSinkReleased, AudioSinkReleasedParam{"spk", 3}), false,
       {"onAudioSinkReleased(spk,3)"}, "SProvider: handle audio sink release, key=3, id=spk"},
      {"howling", handlerEvent(kMsgHowlingDetected, HowlingDetectedParam{0, 0, true}), true, {"onHowlingDetected(1)"},
       "SProvider: handle howling (detected: 1) "},
      {"mic volume", handlerEvent(kMsgSetMicVolumeRequest, MicVolumeRequestParam{0, 0, -6}), true,
       {"onSetMicVolumeRequest(-6)"}, "SProvider: handle set mic volume request (volumeDB: -6) "},
      {"best mic", handlerEvent(kMsgBestMicChangeRequest, BestMicChangeRequestParam{0, 0, 2}), true,
       {"onBestMicChangeRequest(2)"}, "SProvider: handle best mic change request (bestMic: 2) "},
      {"mic energy", handlerEvent(kMsgMicOutEnergyReport, MicOutEnergyReport{0, 42}), true, {"onMicOutEnergyReport(42)"},
       nullptr},
      {"mic clipping", handlerEvent(kMsgMicClippingDetected, MicClippingDetectedParam{}), true,
       {"onMicClippingDetected()"}, "handle mic clipping detected"},
      {"audio device, session 0", handlerEvent(kMsgActiveAudioDeviceSrcChanged, device), true,
       {"onActiveAudioDeviceSrcChanged(mic-2,7)"}, nullptr},
      {"audio device, other session", handlerEvent(kMsgActiveAudioDeviceSrcChanged, otherSession), true, {}, nullptr},
      {"info report", handlerEvent(kMsgInfoReport, *cdr), false, {R"(onInfoReport({"callId":"c-1"}))"}, nullptr},
      {"info report without argument", [] { return KZPLAT::Event(kMsgInfoReport); }, false, {},
       "get kMsgInfoReport param failed"},
      {"event report", handlerEvent(kMsgEventReport, EventReportParam{"ev-1"}), false, {},
       "SProvider: reportEPEvent=ev-1"},
      {"call record", handlerEvent(kMsgCDRReport, callRecord), false, {R"(uploadCDR({"conf_id":"c-2"}))"}, nullptr},
      {"call record without argument", [] { return KZPLAT::Event(kMsgCDRReport); }, false, {},
       "get kMsgCDRReport param failed"},
      {"silence sign", handlerEvent(kMsgAISilenceSignResult, silence), false, {"onAISilenceSignResult(img)"}, nullptr},
      {"motion", handlerEvent(kMsgAIMotionDetectionResult, motion), false, {"onAIMotionDetectionResult(1,80)"}, nullptr},
      {"audio input exception", handlerEvent(kMsgAudioInputException, AudioInputExceptionParam{0, 0, 1, 1}), false,
       {"mute(-1,2,1,2)"}, nullptr},
      {"video input exception", handlerEvent(kMsgVideoInputException, VideoInputExceptionParam{4, true}), false,
       {"onVideoInputException(4,1)"}, "SProvider: handle VideoInExcpetion (key=4, expection=1)"},
      {"send status", handlerEvent(kMsgVTXStatusChange, vtx), false, {"onVTXStatusChange(5,1,1280,720,30)"}, nullptr},
      {"video stream info", handlerEvent(kMsgVideoStreamInfo, videoInfo), false, {"onVideoStreamInfo(12)"},
       "VideoStreamInfo pid=12 orig_w=640 orig_h=360"},
      {"content scene", handlerEvent(kMsgContentSceneChanged, ContentSceneChangedParam{3, 77}), false, {"onContentSceneChanged(77,3)"},
       "ContentSceneChangedParam ssrc=77 scene=3"},
      {"unicast", handlerEvent(kMsgUnicastRecv, unicast), false, {R"(onUnicastRecv({"inoutNotify":"in"}))"}, nullptr},
      {"unicast without inoutNotify", handlerEvent(kMsgUnicastRecv, UnicastRecvParam{0, "", R"({"other":1})"}), false,
       {}, nullptr},
      {"unicast empty", handlerEvent(kMsgUnicastRecv, UnicastRecvParam{}), false, {}, nullptr},
  };
  // There is no call yet, so the tag reaches the host as it was posted. The same event is posted
  // again at the end, with a call, to show the difference.
  publish(kMsgAIFaceDetectionResult, AI_FaceDetectionResult{"raw", 4, 0, 0, {}});
  EXPECT_EQ(log.calls(), std::vector<std::string>({"onAIFaceDetectionResult(raw,4)"}));
  // The order of the two passes is fixed: the call added for the second one stays active, so
  // running it first would spoil the pass without a call.
  for (bool withConference : {false, true}) {
    if (withConference) activeCall(3);
    for (const HandlerRowCase& c : cases) {
      SCOPED_TRACE(std::string(c.event) + (withConference ? " with a call" : " without a call"));
      // Both logs are emptied for each row, since a line left by an earlier row could satisfy or
      // break this one.
      log.clear();
      logs.clear();
      publish(c.make());
      // For "howling", which needs a call, this is false in the first pass and true in the second.
      // For "video source request" it is true in both.
      const bool reaches = withConference || !c.needsConference;
      EXPECT_EQ(log.calls(), reaches ? c.reached : std::vector<std::string>());
      if (c.logLine) {
        // Compares with reaches instead of just expecting the line, so a dropped event must also
        // leave its usual log line out.
        EXPECT_EQ(logs.contains(c.logLine), reaches) << c.logLine;
      }
    }
  }
  // With a call the face result names the participant as the call knows it
  // (participant 4 is not in it).
  log.clear();
  publish(kMsgAIFaceDetectionResult, AI_FaceDetectionResult{"raw", 4, 0, 0, {}});
  EXPECT_EQ(log.calls(), std::vector<std::string>({"onAIFaceDetectionResult(,4)"}));
  // Only howling says why it dropped the event, and it does not read it.
  log.clear();
  logs.clear();
  onService([&] { components.conferenceManager_->deleteConference(3, "STATE:200"); });
  // The event has no argument, so an attempt to read it would log the "param failed" message. The
  // absence of that message shows that the check for a call comes first.
  publish(KZPLAT::Event(kMsgHowlingDetected));
  EXPECT_TRUE(logs.contains("SProvider: handle howling, no active conference, ignore this event"));
  EXPECT_FALSE(logs.contains("get kMsgHowlingDetected param failed"));
}

// The settings are changed while the provider and its call already exist, so the handlers must
// look at the current value when an event arrives and not at one taken at start-up.
TEST_F(ProviderHandlerTest, SwitchesDecideMicEnergyAndNetworkMutes) {
  activeCall(3);
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  const struct {
    const char* value;
    bool forwarded;
  } energy[] = {{"true", true}, {"false", false}};
  for (const auto& c : energy) {
    SCOPED_TRACE(c.value);
    settings.set("MicEnergyReport", c.value);
    log.clear();
    publish(kMsgMicOutEnergyReport, MicOutEnergyReport{0, 9});
    // Counts this one call instead of comparing the whole log, so other entries would not fail the
    // row.
    EXPECT_EQ(log.count("onMicOutEnergyReport(9)"), c.forwarded ? 1u : 0u);
  }
  for (bool autoMute : {false, true}) {
    settings.set("enableAutoTxMute", autoMute);
    log.clear();
    publish(kMsgNetCauseMute, EventNetCauseMuteParam{3, true, 1});
    // The mute is addressed to call 3, the one added at the top of the test. With the switch off
    // the log must stay completely empty.
    EXPECT_EQ(log.calls(), autoMute ? std::vector<std::string>({"mute(3,1,1,1)"}) : std::vector<std::string>());
  }
}

TEST_F(ProviderHandlerTest, FaceResultsAreLoggedSparselyAndAlwaysForwarded) {
  const struct {
    uint8_t seq;
    // The rows fit a rule of logging the first three sequence numbers and then multiples of 30: 30
    // and 60 are logged, while 45 and 255 each leave a remainder of 15 and are not.
    bool logged;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {30, true}, {45, false}, {60, true}, {255, false}};
  for (const auto& c : cases) {
    // Without the cast the uint8_t would be streamed as a character and the trace would be
    // unreadable.
    SCOPED_TRACE(static_cast<int>(c.seq));
    AiFaceRecvParam param;
    param.result.type = 1;
    param.result.seq = c.seq;
    param.result.tag = "t";
    // The size of this vector is the "num=2" in the log line; the faces themselves stay
    // default-made.
    param.result.faces.resize(2);
    log.clear();
    logs.clear();
    publish(kMsgAiFaceRecv, param);
    EXPECT_EQ(logs.contains("AiFaceRecv type=1 seq=" + std::to_string(c.seq) + " num=2"), c.logged);
    // Checked for each row, logged or not: thinning out the log must not thin out what the host
    // receives.
    EXPECT_EQ(log.calls(), std::vector<std::string>({"onAiFaceRecv(t," + std::to_string(c.seq) + ")"}));
  }
}

TEST_F(ProviderHandlerTest, BroadcastOfTypeZeroReachesTheHostAsBase64) {
  // The length counts 6 bytes for "hello ", 2 for 0x01 and 0xff, and 6 for " world". The two
  // middle bytes are not plain text, so they show that the message survives as raw bytes.
  const std::string message = std::string("hello \x01\xff world", 14);
  const std::string expected =
      KZPLAT::test::commandOutput("printf 'hello \\001\\377 world' | base64 -w0");
  // Empty output would mean that the shell command gave nothing to compare with. In that command,
  // octal 001 and 377 are the same bytes as 0x01 and 0xff, and -w0 keeps base64 from adding line
  // breaks.
  ASSERT_FALSE(expected.empty());
  publish(kMsgBroadcastRecv, BroadcastRecvParam{0, 0, 0, 0, message});
  EXPECT_EQ(log.calls(), std::vector<std::string>({"onBroadcastRecv(" + expected + ")"}));
  log.clear();
  logs.clear();
  // The fourth field is the type, as the log line below confirms. A message of type 1 is written
  // to the log and does not reach the host.
  publish(kMsgBroadcastRecv, BroadcastRecvParam{0, 0, 0, 1, "text"});
  EXPECT_TRUE(log.calls().empty());
  EXPECT_TRUE(logs.contains("BroadcastRecv type=1, msg=text"));
}

TEST_F(ProviderHandlerTest, TaskHandlersReachTheListener) {
  // These handlers are called directly instead of through an event, so the test has to move to the
  // service thread itself. The heartbeat leaves a log line but no listener call, hence two
  // recorded calls for three handlers.
  onService([&] {
    provider->handleCheckKZContextStatus();
    provider->handleHeartbeat();
    provider->handleSocksProxyValidateCompleted("ok");
  });
  EXPECT_EQ(log.calls(), std::vector<std::string>({"onCheckKZContextStatus()", "onSocksProxyValidateResult(ok)"}));
  EXPECT_TRUE(logs.contains("SProvider: handleHeartbeat"));
  EXPECT_TRUE(logs.contains("KZServiceProvider::handleSocksProxyValidateCompleted"));
}

// The validation results the listener heard so far.
std::vector<std::string> handlerTestSocksResults(const CallLog& log) {
  std::vector<std::string> results;
  for (const std::string& call : log.calls()) {
    // Searching backwards from position 0 can match at the very start alone, which makes rfind a
    // prefix test.
    if (call.rfind("onSocksProxyValidateResult(", 0) == 0) results.push_back(call);
  }
  return results;
}

// Follows a validation from request to result against a live SOCKS server, then repeats it on a
// closed port. The second half works only if the first completion has released the manager, since
// an existing one ignores new proxies.
TEST_F(ProviderHandlerTest, SocksValidationThroughDantedReportsOnceAndReleasesTheManager) {
  KZPLAT::test::SocksDanteServer dante("none");
  ASSERT_TRUE(dante.running()) << dante.log();
  const uint16_t closedPort = KZPLAT::test::freeUdpPort();  // no TCP listener there either

  // A second request before the first completes finds the manager and
  // validates the first proxy again; the completion takes the manager away.
  onService([&] {
    // Both requests sit in one task, so nothing else on the service thread can run between them
    // and the second is sure to find the first still open.
    provider->handleValidateSocksProxy("127.0.0.1", dante.port(), "", "");
    provider->handleValidateSocksProxy("127.0.0.1", closedPort, "", "");
  });
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return !handlerTestSocksResults(log).empty(); }, std::chrono::seconds(30)))
      << dante.log();
  // Gives a second result that might already be queued the chance to be recorded before the list
  // is compared with a single entry.
  onService([] {});
  // Exactly one OK is expected. Had the second request been taken up with its closed port, a
  // different or additional result would be here.
  EXPECT_EQ(handlerTestSocksResults(log), std::vector<std::string>{"onSocksProxyValidateResult(OK)"}) << dante.log();
  EXPECT_TRUE(logs.contains("SOCKS Socket Mannger is already in validating, ignore"));
  EXPECT_TRUE(logs.contains("KZServiceProvider::handleSocksProxyValidateCompleted"));

  // A new manager takes the new proxy: nobody listens there.
  log.clear();
  // This time the request goes through the provider's public method, from the test's own thread.
  provider->validateSocksProxy("127.0.0.1", closedPort, "", "");
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return !handlerTestSocksResults(log).empty(); }, std::chrono::seconds(30)));
  const std::vector<std::string> failed = handlerTestSocksResults(log);
  // Stops the test before failed[0] is read from an empty list. The wording of the failure is left
  // open; it just must not be OK.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0], "onSocksProxyValidateResult(OK)");
}

// postAndWait() wants an object and a pointer to one of its methods. This adapter lets a test hand
// it a lambda instead.
struct HandlerTestShutdownRunner {
  void run(const std::function<void()>& fn) { fn(); }
};

// The real dual-stream manager in place of the recording one.
class HandlerTestRealDualStream : public providertest::RecordingComponents {
 public:
  using RecordingComponents::RecordingComponents;
  std::unique_ptr<DualStreamClientManager> makeDualStreamClientManager(KZMessageProcessor* processor,
                                                                       IKZServiceListener* listener,
                                                                       ConferenceManager* manager) override {
    // Naming the class in the call bypasses virtual dispatch and the recording override, so the
    // real manager is built.
    return KZServiceComponents::makeDualStreamClientManager(processor, listener, manager);
  }
};

// Leaves a content start pending and then destroys the provider. There are few expectations,
// because the point is that the teardown completes whether the pending task still runs or is
// discarded.
TEST(ProviderHandlerShutdown, ContentStartOutstandingAtShutdown) {
  CallLog log;
  HandlerTestRealDualStream components(&log);
  HandlerTestListener listener(&log);
  auto provider = providertest::makeQuietProvider(&listener, &components);
  KZPLAT::WorkQueue* queue = provider->getMessageProcessor()->getWorkQueue();
  HandlerTestShutdownRunner runner;
  // The call blocks until the lambda is done, which makes its captures by reference valid. While
  // it occupies the queue, whatever it posts there has to wait behind it.
  queue->postAndWait("&provhandlertest::shutdown", false, &runner, &HandlerTestShutdownRunner::run, [&] {
    ConferenceManager* manager = components.conferenceManager_;
    manager->addConference(3, "", "peer@vesk");
    Conference* conference = manager->findConference(3);
    // The record is taken, changed in callState alone and written back through setCallInfo(), so
    // the rest of the call's data stays as addConference() left it.
    CallInfo info = conference->getCallInfoRecord();
    info.callState = 4;
    conference->setCallInfo(info);
    // The forwarded start is queued behind this task when the provider goes.
    provider->getDualStreamClientManager()->dualStreamStart(3, static_cast<DualStreamMode>(1), DualStreamType{}, false);
    // Checked within the same task, before the queue can move on, to prove that the start really
    // is outstanding when the provider is destroyed.
    EXPECT_TRUE(provider->getDualStreamClientManager()->isSent());
  });
  // Both ways (run or dropped) the manager, its tasks and its subscriptions go cleanly.
  provider.reset();
  providertest::resetProviderProcessState();
}

}  // namespace
}  // namespace KZSERVICE
