/*
 * Drives the pre-layout manager as its host would and checks what it sends to a recording
 * conference. Sessions are announced first, then the roster, then a layout request; the manager
 * picks a runner for the request and answers with roster requests, stream requests, layout results
 * and conference information, which the tests read from conf, while some decisions show only in
 * the captured log. Speaker and roster changes run the last request again, so much of the checking
 * is about what must not be sent twice or restarted. Calls that change the manager go through
 * onQueue, and advance() moves time for its timers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/prelayout/PreLayoutManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/PreLayoutTestSupport.h"

namespace KZSERVICE {
namespace {

using adaptortest::sessionOf;
using adaptortest::settings;
using prelayouttest::autoPollingRequest;
using prelayouttest::normalRequest;
using prelayouttest::peopleRoster;
using prelayouttest::RecordingPreLayoutConference;

// Holds one manager at a time, made on first use, together with the conference it reports to. The
// manager gets plain pointers to the queue and to conf, so it must not outlive either.
class PreLayoutManagerTest : public adaptortest::AdaptorTest {
 protected:
  void TearDown() override {
    // The manager goes first and on its own queue, before the base fixture takes its parts down.
    // If no test step made one, the reset does nothing.
    onQueue([this] { manager.reset(); });
    adaptortest::AdaptorTest::TearDown();
  }
  // Creates the manager on the first call, so a test that wants it disabled must set enabled
  // before that. After a manager.reset() the next call makes a fresh one without sessions or
  // roster. It is also called from inside onQueue tasks, as in sessions(), so a nested onQueue has
  // to run in place.
  PreLayoutManager& plm() {
    if (!manager) {
      settings().set(SettingsKey::enablePreLayout, enabled);
      onQueue([this] { manager = std::make_unique<PreLayoutManager>(3, &queue, &conf); });
    }
    return *manager;
  }
  // People session 0, content session 1.
  void sessions() {
    onQueue([&] {
      plm().onAVSessionCreated(sessionOf(0, 0));
      plm().onAVSessionCreated(sessionOf(1, 1));
    });
  }
  // Replaces the rosters of both sessions. Leaving out content empties session 1, so a test that
  // wants to keep its content sender passes it again each time.
  void participants(const ParticipantMap& people, int32_t total, const ParticipantMap& content = {}) {
    RosterManager::EndpointStates states;
    // The people session's total is one more than the participants to be reported: with total 3
    // the state says 4 and the conference information gives 3. The content total below has no such
    // extra.
    states[0].total = total + 1;
    states[1].total = static_cast<int32_t>(content.size());
    onQueue([&] { plm().onParticipantsChanged({{0, people}, {1, content}}, states, 1); });
  }
  void request(const UILayoutReq& req) {
    onQueue([&] { plm().requestLayout(req); });
  }

  bool enabled = true;
  RecordingPreLayoutConference conf;
  std::unique_ptr<PreLayoutManager> manager;
};

UILayoutReq manualPollingRequest() {
  UILayoutReq req;
  req.layoutMode = 2;
  UIManualPollingElement entry;
  entry.pollingInterval = 1000;
  entry.pollingCallUriList = {"sip:2", "sip:4"};
  req.manualPolling.reqList.push_back(entry);
  // layoutMode 2 alone selects manual polling; the filled automatic list does not change that.
  req.autoPolling.reqList.push_back(prelayouttest::view());
  return req;
}

TEST_F(PreLayoutManagerTest, DisabledFrontOnlyLogsTheRequest) {
  enabled = false;
  // Created before the log capture starts, so that lines logged during creation do not disturb the
  // count of exactly one below.
  plm();
  KZPLAT::LogCapture log;
  onQueue([&] {
    // Each of these would change state, arm a timer or call the conference in an enabled manager.
    // Here only requestLayout leaves a trace, its log line, and the two lookups return 0.
    PreLayoutManager& m = plm();
    m.onAVSessionCreated(sessionOf(0, 0));
    m.onParticipantsChanged({{0, peopleRoster(3)}}, {}, 1);
    m.onActiveSpeakerChanged(0, 2);
    m.onCallModeChanged(1);
    ConfMgmtInfo mgmt;
    mgmt.isChairmanMode = true;
    m.onConfInfoChanged(mgmt);
    m.onRecvBandwidthChanged(1000000);
    m.onContentSendingPipelingStarted(true);
    m.onWhiteboardStateChanged(true);
    m.reloadSettings();
    m.reset(0);
    m.onAVSessionDestoried(0);
    m.requestLayout(normalRequest(2));
    EXPECT_EQ(m.getContentSenderPid(), 0u);
    EXPECT_EQ(m.getPidByCallUri("sip:2"), 0u);
  });
  // Long enough for a timer armed by mistake to fire and show up in conf or the log.
  advance(5000);
  EXPECT_FALSE(plm().isPreLayoutEnabled());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].text.find("PreLayoutManager: requestLayout req:"), std::string::npos);
  EXPECT_TRUE(conf.calls.empty());
  EXPECT_EQ(plm().runnerType(), PreLayoutManager::kRunnerNone);
  EXPECT_TRUE(plm().rosterManager().rosterSummary().sessions.empty());
  EXPECT_TRUE(plm().layoutManagerEx().layouts().empty());
}

TEST_F(PreLayoutManagerTest, RunnerTypeOfARequest) {
  struct Case {
    int32_t layoutMode;
    int32_t pageIndex;
    int32_t type;
  };
  // Mode 0 depends on the page: 0 gives type 1, a later page type 2, a negative one type 0. Modes
  // 1 and 2 ignore the page, so even -4 gives type 3. Other modes give type 0, which is no runner.
  const Case cases[] = {{0, 0, 1}, {0, 3, 2}, {1, 0, 3}, {1, -4, 3}, {2, 7, 4}, {5, 0, 0}, {0, -1, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    UILayoutReq req;
    req.layoutMode = c.layoutMode;
    req.pageIndex = c.pageIndex;
    EXPECT_EQ(PreLayoutManager::getRunnerType(req), c.type) << c.layoutMode << "/" << c.pageIndex;
  }
  sessions();
  request(normalRequest(1));
  EXPECT_EQ(plm().runnerType(), PreLayoutManager::kRunnerNormal);
  UILayoutReq bad;
  bad.layoutMode = 5;
  KZPLAT::LogCapture log;
  // A request that matches no runner still replaces the normal one as the current request.
  request(bad);
  EXPECT_TRUE(log.contains("PreLayoutManager: requestLayout param error"));
  EXPECT_EQ(plm().runnerType(), PreLayoutManager::kRunnerNone);
  EXPECT_EQ(plm().layoutReq().layoutMode, 5) << "kept for the re-runs";
}

TEST_F(PreLayoutManagerTest, AnotherRunnerTypeStopsThePollingTimers) {
  sessions();
  participants(peopleRoster(8), 8);
  request(autoPollingRequest(2));
  ASSERT_TRUE(plm().autoPollingRunner().allTimerArmed());
  request(normalRequest(2));
  EXPECT_FALSE(plm().autoPollingRunner().allTimerArmed());
  EXPECT_FALSE(plm().autoPollingRunner().listTimerArmed());
  EXPECT_EQ(plm().autoPollingRunner().pollingKind(), PreLayoutRunnerAutoPolling::kPollingNone);

  // A request of type 0 in between leaves no runner current; the next
  // request still stops the polling runner that was running before it.
  struct Case {
    const char* name;
    UILayoutReq polling;
    UILayoutReq next;
  };
  UILayoutReq none;
  none.layoutMode = 9;
  const Case cases[] = {{"manual, then normal", manualPollingRequest(), normalRequest(2)},
                        {"automatic, then manual", autoPollingRequest(2), manualPollingRequest()},
                        {"manual, then automatic", manualPollingRequest(), autoPollingRequest(2, 0, 700)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request(c.polling);
    // One full period gives the manual runner a tick to lose, which the check for a tick count of
    // 0 relies on.
    advance(1000);
    request(none);
    request(c.next);
    const int32_t type = PreLayoutManager::getRunnerType(c.next);
    // Exactly the timer that belongs to the new request may be armed; a normal request leaves both
    // off.
    EXPECT_EQ(plm().manualPollingRunner().timerArmed(), type == PreLayoutManager::kRunnerManualPolling);
    EXPECT_EQ(plm().autoPollingRunner().allTimerArmed(), type == PreLayoutManager::kRunnerAutoPolling);
    if (type != PreLayoutManager::kRunnerManualPolling) {
      EXPECT_EQ(plm().manualPollingRunner().tickCount(), 0u);
    }
    // Whatever fires now belongs to the new runner only.
    KZPLAT::LogCapture log;
    for (int i = 0; i < 3; ++i) advance(1000);
    const size_t layouts = log.count("LayoutManagerEx::customLayout()");
    // Three seconds at a manual interval of 1000 ms make three custom layouts. With either other
    // runner one such line would mean that the old manual timer is still running.
    EXPECT_EQ(layouts, type == PreLayoutManager::kRunnerManualPolling ? 3u : 0u);
    // The automatic runner asks for roster windows itself, so their absence proves something only
    // for the other types.
    if (type != PreLayoutManager::kRunnerAutoPolling) {
      EXPECT_EQ(log.count("PreLayoutManager::onRosterRequested, startIndex:"), 0u) << "no roster window is polled";
    }
    // Leaves no polling runner behind for the next case.
    request(normalRequest(1));
  }
}

TEST_F(PreLayoutManagerTest, RosterRequestsAreSentOnlyWhenTheyChange) {
  sessions();
  // Both calls run in one task: the second finds the range already cached and sends nothing.
  onQueue([&] {
    plm().onRosterRequested(0, 20);
    plm().onRosterRequested(0, 20);
  });
  ASSERT_EQ(conf.rosterRequests.size(), 1u) << "to the people session, once";
  EXPECT_EQ(conf.rosterRequests[0].sessionId, 0);
  EXPECT_EQ(conf.rosterRequests[0].request.start, 0);
  EXPECT_EQ(conf.rosterRequests[0].request.length, 20);
  EXPECT_EQ(conf.rosterRequests[0].request.sequence, 0);
  EXPECT_TRUE(conf.rosterRequests[0].request.forced.empty());
  EXPECT_TRUE(conf.rosterRequests[0].range && !conf.rosterRequests[0].force && !conf.rosterRequests[0].subscribe);

  conf.clear();
  KZPLAT::LogCapture log;
  onQueue([&] {
    // Session 9 was never announced, so its part is logged and skipped while session 0 is still
    // served. The second call carries the same map and is ignored as a whole.
    plm().onRosterSubscribed({{0, {"sip:a"}}, {9, {"sip:z"}}});
    plm().onRosterSubscribed({{0, {"sip:a"}}, {9, {"sip:z"}}});
    plm().onRosterRequested(0, 20);
  });
  EXPECT_TRUE(log.contains("PreLayoutManager::onRosterSubscribed, sid=9 not exist in _sessionIdParamMap"));
  EXPECT_TRUE(log.contains("PreLayoutManager::onRosterSubscribed, sessionCalluriArrayMap same with cached, ignore it."));
  ASSERT_EQ(conf.rosterRequests.size(), 2u) << "the subscription cleared the cached range";
  EXPECT_EQ(conf.rosterRequests[0].request.subscribed, (std::vector<std::string>{"sip:a"}));
  EXPECT_TRUE(!conf.rosterRequests[0].range && conf.rosterRequests[0].subscribe);
  EXPECT_EQ(conf.rosterRequests[1].request.length, 20);

  // Only the recorded calls are cleared; the manager keeps what it has cached. The range 0, 20
  // still goes out once more because it now carries a subscription, and its repeat is dropped.
  conf.clear();
  onQueue([&] {
    plm().onRosterRequested(0, 20, {{0, {"sip:a"}}});
    plm().onRosterRequested(0, 20, {{0, {"sip:a"}}});
  });
  ASSERT_EQ(conf.rosterRequests.size(), 1u);
  EXPECT_TRUE(conf.rosterRequests[0].range && conf.rosterRequests[0].subscribe);
  EXPECT_EQ(conf.rosterRequests[0].request.subscribed, (std::vector<std::string>{"sip:a"}));
}

TEST_F(PreLayoutManagerTest, RangeWithSubscriptionPerSessionType) {
  onQueue([&] {
    plm().onAVSessionCreated(sessionOf(1, 0));
    plm().onAVSessionCreated(sessionOf(2, 1));
    plm().onAVSessionCreated(sessionOf(3, 1));
    // The range is meant for people sessions and the map for the sessions it names. So session 1
    // gets 5, 10 without a subscription, session 2 gets its subscription with an empty range, and
    // session 3 gets nothing.
    plm().onRosterRequested(5, 10, {{2, {"sip:x"}}});
  });
  ASSERT_EQ(conf.rosterRequests.size(), 2u) << "nothing for content session 3 outside the map";
  const auto& people = conf.rosterRequests[0];
  EXPECT_EQ(people.sessionId, 1);
  EXPECT_EQ(people.request.start, 5);
  EXPECT_EQ(people.request.length, 10);
  EXPECT_TRUE(people.request.subscribed.empty());
  EXPECT_TRUE(people.range && !people.force && !people.subscribe);
  const auto& content = conf.rosterRequests[1];
  EXPECT_EQ(content.sessionId, 2);
  EXPECT_EQ(content.request.start, 0);
  EXPECT_EQ(content.request.length, 0);
  EXPECT_EQ(content.request.subscribed, (std::vector<std::string>{"sip:x"}));
  EXPECT_TRUE(!content.range && !content.force && content.subscribe);
}

TEST_F(PreLayoutManagerTest, LayoutResultBecomesTheHostsViewsOnlyWhenItChanges) {
  sessions();
  participants(peopleRoster(3), 3, {{12, layouttest::participant(12, "sip:12")}});
  // Makes pid 6 the roster's speaker, which the result below contradicts on purpose: its first
  // element claims to be the speaker, and the one for pid 6 does not.
  onQueue([&] { plm().onActiveSpeakerChanged(0, 6); });
  SDKLayoutResult result;
  result.participantsCount = 7;
  SDKLayoutElement& a = result.participants.emplace_back();
  a.sid = 0;
  a.pid = 2;
  a.orientation = 90;
  // The four sizes all differ, so that two swapped fields would be noticed.
  a.width = 640;
  a.height = 360;
  a.oriWidth = 1280;
  a.oriHeight = 720;
  a.type = 4;
  a.name = "bmFtZQ==";
  a.id = "sip:2";
  a.alias = "al";
  a.dataSource = "ds";
  a.aMute = true;
  a.vMute = true;
  a.activeSpeaker = true;
  a.layoutState = kLayoutStateReceived;
  a.vMuteReason = 3;
  a.exDeviceId = "ex";
  SDKLayoutElement& c = result.participants.emplace_back();
  c.sid = 1;
  c.pid = 12;
  // The element says muted, but the view made from a content element must say it is not.
  c.aMute = true;
  c.content = true;
  SDKLayoutElement& speaker = result.participants.emplace_back();
  speaker.pid = 6;
  // Drops whatever the setup has already sent, so the counts below start with this result.
  conf.clear();
  onQueue([&] { plm().onLayoutResultChanged(result); });
  ASSERT_EQ(conf.results.size(), 1u);
  ASSERT_EQ(conf.results[0].layoutInfos.size(), 3u);
  const UILayoutInfo& view = conf.results[0].layoutInfos[0];
  EXPECT_EQ(view.sType, 0);
  EXPECT_EQ(view.pid, 2u);
  EXPECT_EQ(view.feccOri, 90u);
  EXPECT_EQ(view.w, 640u);
  EXPECT_EQ(view.h, 360u);
  EXPECT_EQ(view.oriW, 1280u);
  EXPECT_EQ(view.oriH, 720u);
  EXPECT_EQ(view.type, 4);
  EXPECT_EQ(view.name, "bmFtZQ==");
  EXPECT_EQ(view.callUri, "sip:2");
  EXPECT_EQ(view.alias, "al");
  EXPECT_EQ(view.dataSourceId, "ds");
  EXPECT_TRUE(view.aMute && view.vMute);
  EXPECT_FALSE(view.activeSpeaker);
  EXPECT_TRUE(conf.results[0].layoutInfos[2].activeSpeaker) << "from the roster, not the element";
  EXPECT_EQ(view.layoutState, kLayoutStateReceived);
  EXPECT_EQ(view.vMuteReason, 3);
  EXPECT_EQ(view.exDeviceId, "ex");
  EXPECT_EQ(conf.results[0].layoutInfos[1].sType, 1);
  EXPECT_FALSE(conf.results[0].layoutInfos[1].aMute) << "content is never audio-muted";

  // The pids and participantsCount change while the uris and the rest of each view stay the same,
  // which does not count as a new result for the host.
  result.participants[0].pid = 4;
  result.participants[1].pid = 14;
  result.participantsCount = 1;
  onQueue([&] { plm().onLayoutResultChanged(result); });
  EXPECT_EQ(conf.results.size(), 1u) << "participant ids alone are no change";
  // One changed size is enough for a second report.
  result.participants[0].width = 320;
  onQueue([&] { plm().onLayoutResultChanged(result); });
  EXPECT_EQ(conf.results.size(), 2u);
}

// The same views in a new order reach the host; the log names their order
// and leaves out their text, which it gave when they came.
TEST_F(PreLayoutManagerTest, ReorderedViewsLogTheirOrderOnly) {
  sessions();
  participants(peopleRoster(3), 3, {{12, layouttest::participant(12, "sip:12")}});
  SDKLayoutResult result;
  for (uint32_t pid : {2u, 4u}) {
    SDKLayoutElement& e = result.participants.emplace_back();
    e.pid = pid;
    e.id = "sip:" + std::to_string(pid);
  }
  conf.clear();
  KZPLAT::LogCapture log;
  onQueue([&] { plm().onLayoutResultChanged(result); });
  // The uris move along with the pids here, so unlike a bare change of pid this is a change the
  // host must see.
  std::swap(result.participants[0], result.participants[1]);
  onQueue([&] { plm().onLayoutResultChanged(result); });
  EXPECT_EQ(conf.results.size(), 2u);
  EXPECT_EQ(log.count("onLayoutResultChanged _uiResult:{layoutInfos:"), 1u);
  EXPECT_TRUE(log.contains("PreLayoutManager: onLayoutResultChanged _uiResult: the same views, pids 4 2"));
  result.participants[0].width = 320;
  onQueue([&] { plm().onLayoutResultChanged(result); });
  EXPECT_EQ(log.count("onLayoutResultChanged _uiResult:{layoutInfos:"), 2u) << "a changed view is logged whole";
}

TEST_F(PreLayoutManagerTest, ConferenceInformationFollowsTheRosterAndTheChairman) {
  sessions();
  participants(peopleRoster(3), 3, {{12, layouttest::participant(12, "sip:12")}});
  // Filling the roster reports the conference information once by itself; the count of 4 further
  // down includes this record.
  ASSERT_EQ(conf.confInfos.size(), 1u);
  EXPECT_EQ(conf.confInfos[0].participantCount, 3u);
  EXPECT_EQ(conf.confInfos[0].chairManUrl, "");
  ASSERT_EQ(conf.confInfos[0].sessionInfos.size(), 2u);
  EXPECT_EQ(conf.confInfos[0].sessionInfos[1].sType, 1);
  EXPECT_EQ(conf.confInfos[0].sessionInfos[1].endpointCount, 1);
  onQueue([&] { EXPECT_EQ(plm().getContentSenderPid(), 12u); });

  struct Step {
    bool chairmanMode;
    std::string uri;
    const char* expected;
  };
  // The chairman's uri is passed on only in chairman mode and only for someone on the roster,
  // which holds sip:2, sip:4 and sip:6. The first step leaves the record as it was and is not
  // reported; the other three each change it, so 1 + 3 = 4 records.
  const Step steps[] = {{false, "sip:4", ""}, {true, "sip:4", "sip:4"}, {true, "sip:40", ""}, {true, "sip:6", "sip:6"}};
  for (const Step& s : steps) {
    ConfMgmtInfo mgmt;
    mgmt.isChairmanMode = s.chairmanMode;
    mgmt.chairmanUri = s.uri;
    onQueue([&] { plm().onConfInfoChanged(mgmt); });
    EXPECT_EQ(plm().confInfo().chairManUrl, s.expected) << s.uri;
  }
  EXPECT_EQ(conf.confInfos.size(), 4u) << "the unchanged first record is not reported";

  // The chairman leaves the roster.
  participants(peopleRoster(2), 2, {{12, layouttest::participant(12, "sip:12")}});
  EXPECT_EQ(conf.confInfos.back().chairManUrl, "");
  EXPECT_EQ(conf.confInfos.back().participantCount, 2u);
}

TEST_F(PreLayoutManagerTest, ActiveSpeakerOnlyFromPeopleSessionsRerunsTheRequest) {
  sessions();
  participants(peopleRoster(3), 3, {{12, layouttest::participant(12, "sip:12")}});
  KZPLAT::LogCapture log;
  // Pid 12 is on the content session: the change is logged, but no layout request follows.
  onQueue([&] { plm().onActiveSpeakerChanged(1, 12); });
  EXPECT_TRUE(log.contains("PreLayoutManager: onActiveSpeakerChanged, sid:1, pid:12"));
  EXPECT_FALSE(log.contains("requestLayout req:"));
  onQueue([&] {
    plm().onActiveSpeakerChanged(0, 4);
    EXPECT_TRUE(plm().rosterManager().isLatestActiveSpeaker(0, 4));
  });
  EXPECT_EQ(log.count("PreLayoutManager: requestLayout req:"), 1u);
  // A re-run is logged in this short form. No request was made in this test, so what runs again is
  // the default one, with mode 0 and page 0.
  EXPECT_TRUE(log.contains("PreLayoutManager: requestLayout req: the last one again"))
      << "the request's text was logged when the host gave it";
  EXPECT_EQ(plm().runnerType(), PreLayoutManager::kRunnerNormal) << "the initial request is a normal one";
}

// Speaker changes more often than the polling period: the cycle still
// moves on, window after window, and a manual cycle keeps counting.
TEST_F(PreLayoutManagerTest, PollingMovesOnThroughFrequentSpeakerChanges) {
  sessions();
  participants(peopleRoster(12), 12);
  // Two views and a period of 1000 ms. The first window is requested here and then cleared from
  // the record, so the list below begins with the second.
  request(autoPollingRequest(2, 0, 1000));
  conf.clear();
  for (int step = 1; step <= 20; ++step) {  // 6 s
    advance(300);
    // A speaker change comes every 600 ms, sooner than the period of 1000 ms. If each re-run armed
    // the timer anew, it would never fire. The pids run over the even numbers from 2 to 22.
    if (step % 2 == 0) onQueue([&] { plm().onActiveSpeakerChanged(0, 2u + 2u * static_cast<uint32_t>(step % 12)); });
  }
  std::vector<int32_t> starts;
  for (const auto& call : conf.rosterRequests) {
    // Subscriptions and the content session are left out, so only the starts of the people windows
    // remain.
    if (call.sessionId == 0 && call.range) starts.push_back(call.request.start);
  }
  // Six seconds are six periods. Each moves the window on by two of the twelve participants, and
  // after 10 it wraps to 0.
  EXPECT_EQ(starts, (std::vector<int32_t>{2, 4, 6, 8, 10, 0}));

  request(manualPollingRequest());
  for (int step = 1; step <= 20; ++step) {
    advance(300);
    if (step % 2 == 0) onQueue([&] { plm().onActiveSpeakerChanged(0, 4); });
  }
  // Again one tick for each of the six seconds: the re-runs neither reset the count nor delay the
  // timer.
  EXPECT_EQ(plm().manualPollingRunner().tickCount(), 6u);
}

TEST_F(PreLayoutManagerTest, NoRunnerTimerFiresAfterDestruction) {
  // Covers the automatic runner without and with a list of its own, and the manual runner. The
  // manager is new in every round, so sessions and roster are set up again.
  for (const UILayoutReq& polling : {autoPollingRequest(2), autoPollingRequest(2, 0, 1000, {"sip:2"}),
                                     manualPollingRequest()}) {
    sessions();
    participants(peopleRoster(4), 4);
    request(polling);
    // Lets the polling run for a second, so that the manager is destroyed in the middle of a cycle
    // and not before its first period.
    advance(1000);
    onQueue([&] { manager.reset(); });
    // Cleared only after the destruction, so that every call recorded from here on would come from
    // a timer that outlived its manager.
    conf.clear();
    advance(5000);
    EXPECT_TRUE(conf.calls.empty());
  }
}

// A conference that answers roster range requests with the roster it holds.
TEST_F(PreLayoutManagerTest, EndToEndTwelveParticipants) {
  sessions();
  onQueue([&] {
    VideoRecvParamEx people;
    // The two sessions get stream ids that start far apart, so that their streams cannot be mixed
    // up.
    people.firstStreamId = 100;
    plm().updateDecoderParam(0, people);
    VideoRecvParamEx content;
    content.firstStreamId = 200;
    plm().updateDecoderParam(1, content);
    plm().onRecvBandwidthChanged(8000000);
  });
  const ParticipantMap everyone = peopleRoster(12);
  // The state speaks of twelve participants, but only two are on the roster yet. The request for
  // four views therefore has to ask the conference for the missing ones.
  participants(peopleRoster(2), 12);
  conf.clear();

  request(normalRequest(4));
  ASSERT_EQ(conf.rosterRequests.size(), 1u);
  EXPECT_EQ(conf.rosterRequests[0].request.length, 4);
  EXPECT_EQ(conf.rosterRequests[0].sessionId, 0);
  // The server answers with the roster.
  participants(everyone, 12);
  // Stream requests and results are checked only after 50 + 40 ms of manual time, as they need not
  // follow the roster at once.
  advance(50);
  advance(40);
  ASSERT_FALSE(conf.streamRequests.empty());
  EXPECT_EQ(conf.streamRequests.back().first, 0);
  EXPECT_EQ(conf.streamRequests.back().second.size(), 4u);
  ASSERT_FALSE(conf.results.empty());
  const UILayoutResult first = conf.results.back();
  ASSERT_EQ(first.layoutInfos.size(), 4u);
  std::vector<uint32_t> pids;
  for (const UILayoutInfo& info : first.layoutInfos) {
    pids.push_back(info.pid);
    // No video source has been reported yet, so the views are still waiting for their streams.
    EXPECT_EQ(info.layoutState, kLayoutStateRequesting);
  }
  EXPECT_EQ(pids, (std::vector<uint32_t>{2, 4, 6, 8}));

  // A roster change runs the request again: the new first participant shows.
  ParticipantMap changed = everyone;
  // Pid 4 was the second of the four shown. The layout has to fill up to four views again from the
  // rest of the roster and must not show it any more.
  changed.erase(4);
  participants(changed, 11);
  advance(50);
  advance(40);
  pids.clear();
  for (const UILayoutInfo& info : conf.results.back().layoutInfos) pids.push_back(info.pid);
  EXPECT_EQ(pids.size(), 4u);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), 4u), 0);

  for (uint32_t pid : pids) {
    // Reports a source for each pid now shown, in the size 640 x 360. This takes the views from
    // requesting to received and gives them their original width.
    onQueue([&] { plm().onVideoSinkRequested(0, "src" + std::to_string(pid), pid, 640, 360, 640, 360); });
  }
  advance(40);
  const UILayoutResult& received = conf.results.back();
  ASSERT_EQ(received.layoutInfos.size(), 4u);
  for (const UILayoutInfo& info : received.layoutInfos) {
    EXPECT_EQ(info.layoutState, kLayoutStateReceived) << info.pid;
    EXPECT_EQ(info.oriW, 640u);
  }
}

}  // namespace
}  // namespace KZSERVICE
