/*
 * Runs a KZServiceProvider over recording components and a recording listener, and compares the
 * calls they write to one shared text log. The fixture builds a new provider for each test and
 * tells the conference recorder which thread serves the provider's queue. Tests then issue
 * commands from their own thread and read the log or the captured log lines. Results that arrive
 * as events go to small tap structs registered on the provider's message processor, and a waiting
 * post drains the queue before a tap is read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "kzplat/src/Clock.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "service/tests/ProviderTestSupport.h"

namespace KZSERVICE {
namespace {

using providertest::CallLog;
using providertest::RecordingComponents;
using providertest::RecordingListener;

class ProviderFacadeTest : public ::testing::Test {
 public:
  void SetUp() override {
    providertest::resetProviderProcessState();
    // The hook answers true for every step and is in place before the provider is constructed.
    KZME::EngineConfig::setEngineStepHookForTest([](KZME::EngineConfig::EngineStep, bool) { return true; });
    KZServiceConfig config;
    config.sysType = 10;
    config.noLogFile = true;
    config.enableNetworkMonitor = false;
    provider = std::make_unique<KZServiceProvider>(config, &listener, &components);
    std::thread::id serviceThread;
    // The post waits, so the local id is filled before the next line hands it to the conference
    // recorder.
    queue()->postAndWait("&provfacade::where", true, this, &ProviderFacadeTest::noteThread, &serviceThread);
    components.conferenceManager_->serviceThread = serviceThread;
    // Drops whatever set-up recorded, so each test compares only the calls of its own commands.
    log.clear();
  }
  void TearDown() override {
    // The provider goes while the log, components and listener it was given still exist, and
    // before the process-wide state is reset.
    provider.reset();
    providertest::resetProviderProcessState();
  }
  KZPLAT::WorkQueue* queue() { return provider->getMessageProcessor()->getWorkQueue(); }
  void noteThread(std::thread::id* id) { *id = std::this_thread::get_id(); }
  // Every earlier post on "KZSRV_PROC" has run when it returns.
  void drainService() {
    std::thread::id ignored;
    queue()->postAndWait("&provfacade::drain", false, this, &ProviderFacadeTest::noteThread, &ignored);
  }

  // Declared first because the components and listener keep its address. Members are destroyed in
  // reverse order, so the log outlives them.
  CallLog log;
  RecordingComponents components{&log};
  RecordingListener listener{&log};
  std::unique_ptr<KZServiceProvider> provider;
};

struct ProvSinkTap {
  void onSink(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    // An event that cannot be read leaves id as it was, so an empty id means no usable request
    // arrived.
    VideoSinkRequestedParam param;
    if (readEventParam(event, &param)) id = param.id;
  }
  std::string id;
};

// The whole log must equal expected, in order, so an empty list asserts that the command reached
// nothing.
struct ProvFacadeCase {
  const char* what;
  std::function<void(IKZServiceProvider&)> command;
  std::vector<std::string> expected;  // recorded on "KZSRV_PROC" before the command returned
};

TEST_F(ProviderFacadeTest, CommandsReachTheirTargetsWithConvertedArguments) {
  // The fourth byte decides the route: 4 goes to the surveillance path, while the same frame with
  // 3 goes to the call path. Length matters too, as these bytes cut to five count as a call frame.
  const uint8_t surv[6] = {0xE1, 0, 0, 4, 0, 0};
  const std::string startJson = R"({"call_index":3,"callee_uri":"sip:a","password":"pw","call_mode":1})";
  const std::string acceptJson = R"({"call_index":4,"callee_uri":"sip:b","replace":true})";
  KZPLAT::GenericMap startMap;
  // No password or call mode is set, so the expected text shows an empty field and 0 for them.
  startMap.setInteger("call_index", 5);
  startMap.setString("callee_uri", "sip:m");
  KZPLAT::GenericMap cancelMap;
  cancelMap.setInteger("call_index", 9);
  cancelMap.setStringArray("call_added_uris", {"u1", "u2"});
  const std::string startMapJson = KZPLAT::genericMapToJson(startMap);

  const ProvFacadeCase cases[] = {
      {"surveillance frame", [&](IKZServiceProvider& p) { p.notifyCallMsgReceived(surv, 6, false); },
       {"survMessageReceived(6,6)"}},
      {"five bytes are a call frame", [&](IKZServiceProvider& p) { p.notifyCallMsgReceived(surv, 5, false); },
       {"callMessageReceived(5,5)"}},
      {"other kind", [&](IKZServiceProvider& p) {
         const uint8_t call[6] = {0xE1, 0, 0, 3, 0, 0};
         p.notifyCallMsgReceived(call, 6, false);
       },
       {"callMessageReceived(6,6)"}},
      {"no data", [&](IKZServiceProvider& p) {
         // A null pointer, a zero length and a negative length are each refused with one warning,
         // which makes the three counted after the loop.
         p.notifyCallMsgReceived(nullptr, 6, false);
         p.notifyCallMsgReceived(surv, 0, false);
         p.notifyCallMsgReceived(surv, -1, false);
       },
       {}},
      {"start from JSON", [&](IKZServiceProvider& p) { p.startCall(startJson); },
       {"startCall(3,sip:a,pw,1,,,,,,|" + startJson + ")"}},
      {"start from a map", [&](IKZServiceProvider& p) { p.startCall(startMap); },
       {"startCall(5,sip:m,,0,,,,,,|" + startMapJson + ")"}},
      {"start from arguments", [&](IKZServiceProvider& p) {
         p.startCall(6, "sip:c", "pw", 0, 2, "ap", "lt", "live", "ae", "hid", 0, 0, 0, "me", 0);
       },
       {"startCall(6,sip:c,pw,2,ap,lt,live,ae,hid,me|)"}},
      {"accept from JSON", [&](IKZServiceProvider& p) { p.acceptCall(acceptJson); },
       {"acceptCall(4,sip:b,0,1,,|" + acceptJson + ")"}},
      {"accept from arguments", [&](IKZServiceProvider& p) { p.acceptCall(8, "sip:d", 0, 0, 1, false, "ae", "h"); },
       {"acceptCall(8,sip:d,1,0,ae,h|)"}},
      {"mute reasons", [&](IKZServiceProvider& p) {
         // Reason 7 is unsupported and arrives as 0, with a warning; reason 5 passes unchanged,
         // and so does call index -1.
         p.mute(1, static_cast<MediaType>(2), true, static_cast<MuteReason>(7));
         p.mute(1, static_cast<MediaType>(0), false, static_cast<MuteReason>(5));
         p.mute(-1, static_cast<MediaType>(0), true, static_cast<MuteReason>(0));
       },
       {"mute(1,2,1,0)", "mute(1,0,0,5)", "mute(-1,0,1,0)"}},
      {"added callees", [&](IKZServiceProvider& p) {
         // With no call_index the call is -1. An alias given as a plain string yields an empty
         // list for a, the array for b is kept, and the entry without a uri is dropped.
         p.addOtherCallee(std::string(R"({"append":"x","call_added_uris":[{"uri":"a","uri_alias":"single"},)"
                                      R"({"uri":"b","uri_alias":["y","z"]},{"nouri":1}]})"));
       },
       {"addOtherCallee(-1,x,a[],b[y;z;])"}},
      {"added callees of the wrong type", [&](IKZServiceProvider& p) {
         // Values of the wrong type are not converted: the string "2" gives -1 rather than 2, the
         // number 3 gives an empty append text, and no callee is added.
         p.addOtherCallee(std::string(R"({"call_index":"2","append":3,"call_added_uris":"a"})"));
       },
       {"addOtherCallee(-1,)"}},
      {"cancelled callees", [&](IKZServiceProvider& p) {
         p.cancelAddCallee(std::string(R"({"call_index":2,"call_added_uris":["a","b"]})"));
         p.cancelAddCallee(3, std::vector<std::string>{"c"});
         p.cancelAddCallee(cancelMap);
       },
       {"cancelAddCallee(2,a,b)", "cancelAddCallee(3,c)", "cancelAddCallee(9,u1,u2)"}},
      {"content of type 2 is sent as mode 3", [&](IKZServiceProvider& p) {
         // Both starts ask for mode 1, so the 3 in the first expected call comes from type 2
         // alone.
         p.dualStreamStart(1, static_cast<DualStreamMode>(1), static_cast<DualStreamType>(2), true);
         p.dualStreamStart(1, static_cast<DualStreamMode>(1), static_cast<DualStreamType>(0), false);
       },
       {"dualStreamStart(1,3,2,1)", "setDualStreamType(2)", "dualStreamStart(1,1,0,0)", "setDualStreamType(0)"}},
      {"extra media session", [&](IKZServiceProvider& p) {
         AVSessionParam param;
         param.sid = 1;
         p.openExtraMediaSession(param);
       },
       {"openExtraMediaSession(1)"}},
  };
  KZPLAT::LogCapture capture;
  for (const ProvFacadeCase& c : cases) {
    log.clear();
    // The log is read straight after this returns, without draining, so a command that merely
    // posted its work could fail here.
    c.command(*provider);
    EXPECT_EQ(log.calls(), c.expected) << c.what;
  }
  EXPECT_EQ(capture.count("Mute reason[7] is not supported! Change to MuteByUser"), 1u);
  EXPECT_EQ(capture.count("KZServiceProvider::cancelAddCallee, callid:9"), 1u);
  // The same text without a number also matches once, although three cancels ran: only the map
  // form writes this line.
  EXPECT_EQ(capture.count("KZServiceProvider::cancelAddCallee, callid:"), 1u);
  EXPECT_EQ(capture.count("SProvider::notifyCallMsgReceived data is NULL or length <= 0"), 3u);
  // The extra session's render source (key sid + 4) now reports here.
  ProvSinkTap tap;
  provider->getMessageProcessor()->registerHandler(&tap, kMsgVideoSinkRequested, &ProvSinkTap::onSink);
  // Session 1 opened by the last case gives key 1 + 4 = 5.
  KZME::getVideoRenderSource(0, 5)->registerHandler("extra-1", nullptr, 5, 0, 0, 0, 0, 0);
  drainService();
  // The tap is a local, so its handler must be removed before it goes out of scope.
  provider->getMessageProcessor()->unregisterHandlers(&tap);
  EXPECT_EQ(tap.id, "extra-1");
}

TEST_F(ProviderFacadeTest, CommandsFromTheServiceThreadRunInline) {
  bool ran = false;
  std::function<void()> onService = [&] {
    provider->mute(2, static_cast<MediaType>(1), true, static_cast<MuteReason>(0));
    // Checked inside the posted function, right after mute returns: a command queued behind this
    // function could not have been recorded yet.
    ran = log.count("mute(2,1,1,0)") == 1;
  };
  queue()->postAndWait("&provfacade::inline", true, &onService, &std::function<void()>::operator());
  EXPECT_TRUE(ran);
  EXPECT_EQ(provider->getActiveCallIndex(), 7);
}

TEST_F(ProviderFacadeTest, StatisticsAreCachedForHalfASecond) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(10000);
  EXPECT_EQ(provider->getStatisticsInfo(), "stats-1");
  // At an age of 499 ms the cached text is still returned; one more millisecond makes 500 and
  // fetches again. Three queries therefore cost two fetches.
  clock.advanceMs(499);
  EXPECT_EQ(provider->getStatisticsInfo(), "stats-1");
  clock.advanceMs(1);
  EXPECT_EQ(provider->getStatisticsInfo(), "stats-2");
  EXPECT_EQ(log.count("getStatisticsInfo()"), 2u);
}

TEST_F(ProviderFacadeTest, CodecFrameworkSwitch) {
  KZME::EngineConfig& engine = KZME::EngineConfig::getInstance();
  KZME::EncoderFramework encoder265;
  int32_t decoder264 = 0;
  // Value 2 shows up in the H.264 decoder setting and leaves the 265 encoder at 0; value 1 then
  // sets that encoder to 1.
  provider->setVideoCodecFramework(2);
  engine.getEncoderFramework(265, encoder265);
  engine.getDecoderFramework(264, decoder264);
  EXPECT_EQ(decoder264, 2);
  EXPECT_EQ(encoder265.value, 0);
  provider->setVideoCodecFramework(1);
  engine.getEncoderFramework(265, encoder265);
  EXPECT_EQ(encoder265.value, 1);
}

// Collects the provider's event reports as the conference will.
struct ProvReportTap {
  void onReport(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    EventReportNewParam param;
    if (!readEventParam(event, &param)) return;
    for (const KZPLAT::EventSummary& summary : param.summaries) {
      // Summaries with other event ids are skipped, so they cannot disturb the size check in the
      // test.
      if (summary.eventId == 200) summaries.push_back(summary);
    }
  }
  std::vector<KZPLAT::EventSummary> summaries;
};

TEST_F(ProviderFacadeTest, HostEventReportsShareOneCompressorPerName) {
  ProvReportTap tap;
  provider->getMessageProcessor()->registerHandler(&tap, kMsgEventReportNew, &ProvReportTap::onReport);
  KZPLAT::LogCapture capture;
  provider->reportEvent(0, "provtest_host_event", "a");
  provider->reportEvent(1, "provtest_host_event", "b");
  // Kind 7 only triggers the assert log. It adds no summary, so the one expected holds kinds 0 and
  // 1 under their common name, with count 2.
  provider->reportEvent(7, "provtest_bad_kind", "c");
  EXPECT_TRUE(capture.contains("assert at file"));
  // Calling the timer handler directly makes the report go out now; the drain then lets the tap
  // receive it.
  KZPLAT::EventReportManager::getInstance().onTimer();
  drainService();
  provider->getMessageProcessor()->unregisterHandlers(&tap);
  ASSERT_EQ(tap.summaries.size(), 1u);
  EXPECT_EQ(tap.summaries[0].count, 2);
}

TEST_F(ProviderFacadeTest, WaitedQueriesKeepTheirDefaultOnAStoppedQueue) {
  // Work posted from here on does not run, so the queries return their initial -1 and empty string
  // instead of blocking.
  queue()->stop();
  EXPECT_EQ(provider->getActiveCallIndex(), -1);
  EXPECT_EQ(provider->getSigVersion(), "");
  // Six non-null bytes pass the data check, so the empty log is due to the stopped queue.
  provider->notifyCallMsgReceived(reinterpret_cast<const uint8_t*>("abcdef"), 6, false);
  EXPECT_TRUE(log.calls().empty());
  // The destructor runs the service-thread half itself.
  provider.reset();
}

}  // namespace
}  // namespace KZSERVICE
