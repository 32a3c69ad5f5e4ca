/*
 * Drives a DualStreamClientManager against a real ConferenceManager and checks which start and
 * stop requests it forwards, refuses or drops. Requests run as tasks on the message processor's
 * work queue, while state changes and no-bandwidth notices are posted as service events. Forwarded
 * requests and reports to the listener are written as text into one shared CallLog, so a test
 * compares the whole list, order included, after clearing what its preparation left there.
 * Forwarding normally ends at the recorder, so tests set a conference's content status themselves
 * when they need one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/Conference.h"
#include "service/src/conference/ConferenceManager.h"
#include "service/src/conference/DualStreamClientManager.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/tests/ProviderTestSupport.h"

namespace KZSERVICE {
namespace {

using providertest::CallLog;

class DualStreamTestListener : public providertest::RecordingListener {
 public:
  explicit DualStreamTestListener(CallLog* log) : RecordingListener(log), _reports(log) {}
  // The text form is report(callIndex,state,mode,reason,type): "report(3,0,1,SIG:430,0)" is call
  // 3, state 0, mode 1, reason SIG:430, type 0. Changing the format means changing the expected
  // strings of the tests below.
  void onDualStreamStateChanged(int32_t callIndex, int32_t state, int32_t mode, const std::string& reason,
                                int32_t type) override {
    _reports->add("report(" + std::to_string(callIndex) + "," + std::to_string(state) + "," + std::to_string(mode) +
                  "," + reason + "," + std::to_string(type) + ")");
  }

 private:
  CallLog* _reports;
};

struct DualStreamTestCallback : ConferenceManagerCallback {
  void onCallStart(int32_t, std::string) override {}
  void onCallEnd(int32_t, std::string) override {}
};

// Records the forwarded requests; with `passOn` they also go to the real
// conference manager tasks.
class DualStreamUnderTest : public DualStreamClientManager {
 public:
  DualStreamUnderTest(KZMessageProcessor* processor, IKZServiceListener* listener, ConferenceManager* manager,
                      CallLog* log)
      : DualStreamClientManager(processor, listener, manager), _log(log) {}
  // While false, a start ends at its log entry and stays outstanding until the test sends a state
  // event. The flag belongs to the object, so every SetUp starts again with false.
  bool passOn = false;

 protected:
  void forwardStart(int32_t callIndex, DualStreamMode mode, bool annotation) override {
    _log->add("forwardStart(" + std::to_string(callIndex) + "," + std::to_string(mode) + "," +
              std::to_string(annotation) + ")");
    if (passOn) DualStreamClientManager::forwardStart(callIndex, mode, annotation);
  }
  // A stop is recorded and goes no further, whatever passOn says.
  void forwardStop(int32_t callIndex, DualStreamMode mode) override {
    _log->add("forwardStop(" + std::to_string(callIndex) + "," + std::to_string(mode) + ")");
  }

 private:
  CallLog* _log;
};

class DualStreamManagerTest : public ::testing::Test {
 public:
  // The order follows the raw pointers handed on: the collector takes the processor, the
  // conference manager takes both, and the dual stream manager takes the conference manager. The
  // last two are built on the work queue, where the tests also call them.
  void SetUp() override {
    SDKSettingsManager::getInstance().resetDefaults();
    providertest::setUpProviderCallResources();
    clock.emplace();
    processor = std::make_unique<KZMessageProcessor>();
    collector = std::make_unique<StatisticsCollector>(processor.get(), 10);
    onService([&] {
      conferences = std::make_unique<ConferenceManager>(processor.get(), &listener, &callback, nullptr, collector.get());
      dual = std::make_unique<DualStreamUnderTest>(processor.get(), &listener, conferences.get(), &log);
    });
  }
  // Takes things down in the reverse order of SetUp, because dual holds a plain pointer to
  // conferences and both were given the processor. The queue must still be running for the first
  // step, so the processor goes after it.
  void TearDown() override {
    onService([&] {
      dual.reset();
      conferences.reset();
    });
    collector.reset();
    processor.reset();
    clock.reset();
    providertest::resetProviderProcessState();
  }
  // Runs fn on the processor's work queue and returns when it has finished, which is why callers
  // may capture locals by reference and read results straight afterwards. A failed ASSERT_ inside
  // fn leaves only fn; the test itself goes on.
  void onService(std::function<void()> fn) {
    processor->getWorkQueue()->postAndWait("&dualstreamtest::run", false, this, &DualStreamManagerTest::runFn,
                                           std::move(fn));
  }
  // A conference for the call, active when none is; callState 4 is CONNECTED.
  void addCall(int32_t callIndex, int32_t callState = 4, int32_t contentStatus = 0, bool contentDisabled = false) {
    // The getters fill local records, so each changed record has to be written back with its
    // setter to take effect.
    onService([&] {
      conferences->addConference(callIndex, "", "peer@vesk");
      Conference* conference = conferences->findConference(callIndex);
      ASSERT_NE(conference, nullptr);
      CallInfo info = conference->getCallInfoRecord();
      info.callState = callState;
      info.contentStatus = contentStatus;
      conference->setCallInfo(info);
      ConfMgmtState state = conference->getConfMgmtState();
      state.dcontent = contentDisabled;
      conference->setConfMgmtState(state);
    });
  }
  // The endpoint map a call's server sends with our own entry held.
  void hold(int32_t callIndex) {
    // The entry counts as our own because its deviceId equals the localUri set just before; both
    // are "me@vesk". total is 1 to match the single entry in the map.
    onService([&] {
      Conference* conference = conferences->findConference(callIndex);
      ASSERT_NE(conference, nullptr);
      CallInfo info = conference->getCallInfoRecord();
      info.localUri = "me@vesk";
      conference->setCallInfo(info);
      UdpRosterParam map;
      map.confId = callIndex;
      ParticipantInfo self;
      self.deviceId = "me@vesk";
      self.hd = true;
      map.entries.push_back(self);
      map.total = 1;
      ASSERT_TRUE(conference->updateEPMap(map));
      ASSERT_TRUE(conference->isOnHold());
    });
  }
  // Annotation is always on here, so a forwarded start ends in 1, as in "forwardStart(3,1,1)".
  void start(int32_t callIndex, int32_t mode, int32_t type = 0) {
    onService([&] {
      dual->dualStreamStart(callIndex, static_cast<DualStreamMode>(mode), static_cast<DualStreamType>(type), true);
    });
  }
  void stop(int32_t callIndex, int32_t mode) {
    onService([&] { dual->dualStreamStop(callIndex, static_cast<DualStreamMode>(mode), DualStreamType{}); });
  }
  // Posts the event the way the service receives it, with reason "STATE:200" and type 0, so the
  // resulting report ends in "STATE:200,0".
  void stateEvent(int32_t callIndex, int32_t state, int32_t mode = 1) {
    EventDualStreamStateChangedParam param;
    param.callIndex = callIndex;
    param.state = state;
    param.mode = static_cast<DualStreamMode>(mode);
    param.reason = "STATE:200";
    param.type = static_cast<DualStreamType>(0);
    processor->post(makeServiceEvent(kMsgDualStreamStateChanged, param), nullptr);
    // post() does not wait for the handler. The empty task queues up behind the event, so once it
    // has run the event has been handled and the log can be read.
    onService([] {});
  }
  void noBandwidth(int32_t callIndex) {
    EventDualStreamNoBandwidthParam param;
    param.confId = callIndex;
    processor->post(makeServiceEvent(kMsgDualStreamNoBandwidth, param), nullptr);
    onService([] {});
  }

  // Optional, so that SetUp and TearDown can create and remove it repeatedly within one test.
  std::optional<KZPLAT::ManualClock> clock;
  KZPLAT::LogCapture logs;
  // Holds the recorded calls, whereas logs above holds the captured log lines. Neither is renewed
  // by SetUp.
  CallLog log;
  DualStreamTestListener listener{&log};
  DualStreamTestCallback callback;
  std::unique_ptr<KZMessageProcessor> processor;
  std::unique_ptr<StatisticsCollector> collector;
  std::unique_ptr<ConferenceManager> conferences;
  std::unique_ptr<DualStreamUnderTest> dual;

 private:
  // postAndWait takes a member function and its arguments; this one lets it carry any callable.
  void runFn(const std::function<void()>& fn) { fn(); }
};

// One row of the refusal table: arrange prepares the fixture, act makes the request under test,
// expected is the exact list of calls act may cause, and logLine must appear in the captured log.
struct DualStreamRefusalCase {
  const char* what;
  std::function<void(DualStreamManagerTest&)> arrange;
  std::function<void(DualStreamManagerTest&)> act;
  std::vector<std::string> expected;
  const char* logLine;
};

class DualStreamRefusalTest : public DualStreamManagerTest {
 public:
  void runCase(const DualStreamRefusalCase& c) {
    c.arrange(*this);
    // Both logs are emptied after arrange, so a start made as preparation does not count towards
    // expected.
    log.clear();
    logs.clear();
    c.act(*this);
    EXPECT_EQ(log.calls(), c.expected);
    EXPECT_TRUE(logs.contains(c.logLine)) << c.logLine;
  }
};

// Refusals fall into three groups. With support switched off, start and stop report state 3 with
// SIG:4450, while events are dropped. A start without a connected active call reports state 0 with
// SIG:430. The remaining cases, such as disabled content, a held call or a stop from the wrong
// call, leave a log line and no report.
TEST_F(DualStreamRefusalTest, RefusalsReportOnlyWhatTheHostMustSee) {
  const DualStreamRefusalCase cases[] = {
      {"switched off: start", [](auto& t) { t.onService([&] { t.dual->setDualStreamSupport(false); }); },
       [](auto& t) { t.start(3, 1, 2); }, {"report(3,3,1,SIG:4450,2)"}, "dual stream is not supported by configuration"},
      {"switched off: stop", [](auto& t) { t.onService([&] { t.dual->setDualStreamSupport(false); }); },
       [](auto& t) { t.stop(3, 1); }, {"report(3,3,1,SIG:4450,0)"}, "dual stream is not supported by configuration"},
      {"switched off: events ignored", [](auto& t) { t.onService([&] { t.dual->setDualStreamSupport(false); }); },
       [](auto& t) { t.stateEvent(3, 2); }, {}, "dual stream is not supported by configuration"},
      {"no conference", [](auto&) {}, [](auto& t) { t.start(3, 1); }, {"report(3,0,1,SIG:430,0)"},
       "only connected active call can send dual stream"},
      {"not the active call", [](auto& t) { t.addCall(3); }, [](auto& t) { t.start(4, 1); },
       {"report(4,0,1,SIG:430,0)"}, "only connected active call can send dual stream"},
      {"active call not connected", [](auto& t) { t.addCall(3, 2); }, [](auto& t) { t.start(3, 1); },
       {"report(3,0,1,SIG:430,0)"}, "only connected active call can send dual stream"},
      {"content disabled", [](auto& t) { t.addCall(3, 4, 0, true); }, [](auto& t) { t.start(3, 1); }, {},
       "content is not allowed, contentIsDisabled:1, holdMode:0"},
      {"call on hold", [](auto& t) { t.addCall(3); t.hold(3); }, [](auto& t) { t.start(3, 1); }, {},
       "content is not allowed, contentIsDisabled:0, holdMode:1"},
      {"already acquiring", [](auto& t) { t.addCall(3, 4, 1); }, [](auto& t) { t.start(3, 1); }, {},
       "client has started dual stream"},
      {"already sending", [](auto& t) { t.addCall(3, 4, 2); }, [](auto& t) { t.start(3, 1); }, {},
       "client has started dual stream"},
      {"stop from another call", [](auto& t) { t.addCall(3); t.start(3, 1); }, [](auto& t) { t.stop(4, 1); }, {},
       "not current call(3) for dual stream stop"},
      {"stop while idle", [](auto& t) { t.addCall(3); t.start(3, 1); }, [](auto& t) { t.stop(3, 1); }, {},
       "dual stream status(0) is not sending"},
      {"stop after the idle state", [](auto& t) { t.addCall(3); t.start(3, 1); t.stateEvent(3, 0); },
       [](auto& t) { t.stop(3, 1); }, {}, "not current call(-1) for dual stream stop"},
  };
  for (const DualStreamRefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture was already set up once before the body began, so each case first tears down the
    // previous state. The last case is torn down by the framework.
    TearDown();
    SetUp();
    runCase(c);
  }
}

TEST_F(DualStreamManagerTest, OneStartIsOutstandingAndStateEventsSettleIt) {
  addCall(3);
  start(3, 1);
  EXPECT_EQ(log.calls(), std::vector<std::string>({"forwardStart(3,1,1)"}));
  EXPECT_TRUE(dual->isSent());
  EXPECT_EQ(dual->getCurrentCallIndex(), 3);

  // Same mode: the first requester hears it was taken over; nothing new is posted.
  log.clear();
  // The start from above is still unanswered, so this one is not forwarded. The report carries
  // type 5, the type given with this second request.
  start(3, 1, 5);
  EXPECT_EQ(log.calls(), std::vector<std::string>({"report(3,0,1,SIG:4443,5)"}));
  // Another mode: the new requester is refused, ownership stays.
  log.clear();
  // The report names the refused mode 2, while the current mode remains 1.
  start(3, 2, 5);
  EXPECT_EQ(log.calls(), std::vector<std::string>({"report(3,0,2,SIG:4443,5)"}));
  EXPECT_EQ(dual->getCurrentMode(), 1);

  log.clear();
  // State 2 settles the outstanding start, so isSent() turns false, but call 3 stays the current
  // call and may still be stopped.
  stateEvent(3, 2);
  EXPECT_EQ(log.calls(), std::vector<std::string>({"report(3,2,1,STATE:200,0)"}));
  EXPECT_FALSE(dual->isSent());
  EXPECT_EQ(dual->getCurrentCallIndex(), 3);

  // A stop is forwarded only if the conference's content status says it is sending. The recorder
  // kept the start from the conference manager, so the status is set to 2 by hand.
  onService([&] {
    CallInfo info = conferences->findConference(3)->getCallInfoRecord();
    info.contentStatus = 2;
    conferences->findConference(3)->setCallInfo(info);
  });
  log.clear();
  stop(3, 1);
  EXPECT_EQ(log.calls(), std::vector<std::string>({"forwardStop(3,1)"}));

  // State 0 gives up ownership: the call index returns to -1 and the mode to 0, and the next start
  // begins afresh.
  stateEvent(3, 0);
  EXPECT_EQ(dual->getCurrentCallIndex(), -1);
  EXPECT_EQ(dual->getCurrentMode(), 0);
  EXPECT_EQ(dual->getLastReport().state, 0);
}

TEST_F(DualStreamManagerTest, NoBandwidthReachesTheHostOnlyForTheLastReportedCall) {
  addCall(3);
  // No start comes first; the state event alone makes call 3 the last reported call.
  stateEvent(3, 2, 1);
  log.clear();
  noBandwidth(4);
  EXPECT_TRUE(log.calls().empty());
  noBandwidth(3);
  // The event holds only the call; mode 1 in the report matches the state event sent earlier.
  EXPECT_EQ(log.calls(), std::vector<std::string>({"report(3,4,1,SIG:4451,0)"}));
  // The no-bandwidth report leaves the last report as it was.
  EXPECT_EQ(dual->getLastReport().state, 2);
  EXPECT_EQ(dual->getLastReport().reason, "STATE:200");
}

TEST_F(DualStreamManagerTest, ForwardedStartForAVanishedCallIsSettledAsNoCall) {
  addCall(3);
  // The real forwarding is needed here, because the missing call is noticed by the task it posts.
  dual->passOn = true;
  // The forwarded task runs after this one, when the call is gone.
  onService([&] {
    // Start and deletion share one task, so the call exists when the start is checked and is gone
    // when the forwarded task runs. Two separate tasks would let the forwarded one in between.
    dual->dualStreamStart(3, static_cast<DualStreamMode>(1), DualStreamType{}, false);
    conferences->deleteConference(3, "STATE:200");
  });
  // Waits until the forwarded task, queued during the previous one, has run.
  onService([] {});
  EXPECT_EQ(log.calls(), std::vector<std::string>({"forwardStart(3,1,0)", "report(3,0,1,SIG:430,4)"}));
  EXPECT_FALSE(dual->isSent());
  EXPECT_EQ(dual->getCurrentCallIndex(), -1);
}

// Call 3 ends with its start still unanswered and no state 0 event. That leftover request must not
// block a start for call 4.
TEST_F(DualStreamManagerTest, StartAfterACallEndedWithoutContentStateIsForwarded) {
  addCall(3);
  start(3, 1);
  onService([&] { conferences->deleteConference(3, "STATE:200"); });
  addCall(4);
  log.clear();
  start(4, 1);
  EXPECT_EQ(log.calls(), std::vector<std::string>({"forwardStart(4,1,1)"}));
  EXPECT_EQ(dual->getCurrentCallIndex(), 4);
}

}  // namespace
}  // namespace KZSERVICE
