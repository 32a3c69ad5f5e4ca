/*
 * Drives the adaptor behind lma() with a recording conference and a clock the tests move by hand,
 * and checks what reaches the host, when and in which order. A bandwidth, roster or speaker change
 * arms a change run 50 ms later. That run recalculates the sessions, and their results arm a
 * result run 40 ms after it, which makes the layout, parameter and stream reports. Tests therefore
 * advance 50 and then 40 to see a change come out, or inject a finished session result with
 * deliver and advance 40 alone. Session 0 carries people and session 1 content.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/tests/AdaptorTestSupport.h"

namespace KZSERVICE {
namespace {

using namespace adaptortest;

class LayoutManagerAdaptorTest : public AdaptorTest {
 protected:
  // Session results delivered as the managers deliver them.
  void deliver(int32_t sid, const SessionLayoutResult& result) {
    // Skips the calculation: the result enters the adaptor as if a manager had just produced it,
    // so a test can pick the exact tiles, states and requests. This only arms the result run, so
    // the conference hears nothing until the clock has moved another 40 ms.
    onQueue([&] { lma().onSessionResultChanged(sid, result); });
  }
  // Calls are recorded by method name without arguments, so the count covers both sessions
  // together and starts from the last conference.clear().
  size_t countOf(const std::string& call) const {
    return static_cast<size_t>(std::count(conference.calls.begin(), conference.calls.end(), call));
  }
  // Reads the share that the last split gave to one session. at() throws for a session without a
  // manager, so the session has to be created first.
  uint32_t managerBandwidth(int32_t sid) { return lma().managers().at(sid)->calcParam()._recvBandwidth; }
  // Participants 2 and 4 in the people session, 6 sending content.
  void rosterWithContent() {
    // Both sessions change in a single call, so the next change run sees people and content
    // together. The content of participant 6 later shows up under id 7, which is why tests that
    // use this roster look for a 7.
    onQueue([&] {
      SessionParticipants p;
      p[0] = rosterOf({2, 4});
      p[1] = rosterOf({6});
      SessionRosterSummaries s;
      s[0] = validSummary(3);
      s[1] = validSummary(1);
      lma().onParticipantsChanged(p, s, 1);
    });
  }
};

// The queue stays stopped: timers only pile up, and the clock can pass a
// pending timer without it running.
class LayoutManagerAdaptorTimerTest : public LayoutManagerAdaptorTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which would otherwise prepare the fixture with the flag
    // still unset.
    idle = true;
    LayoutManagerAdaptorTest::SetUp();
  }
  void TearDown() override {
    LayoutManagerAdaptorTest::TearDown();
  }
};

// ---- Coalescing --------------------------------------------------------------------------

TEST_F(LayoutManagerAdaptorTest, ChangesWithinTheDelayShareOneRunAndItsReason) {
  // The first speaker change arms the timer at 0 ms and the nine others follow 2 ms apart, so all
  // ten fall inside the 50 ms window and find a timer already pending.
  twoSessions();
  KZPLAT::LogCapture log;
  for (int i = 0; i < 10; ++i) {
    onQueue([&] { lma().onActiveSpeakerChanged(0, 2); });
    advance(2);
  }
  // Arrives 20 ms into the window. The layout joins the pending run, but its customId 7 does not
  // replace the reason that run was armed with.
  onQueue([&] {
    CustomLayoutInfo info;
    info.customId = 7;
    lma().customLayout(info);
  });
  EXPECT_EQ(log.count("LMA: start changeProcTimer"), 1u);
  // Moves the clock from 20 to 70 ms, past the run due at 50. A timer pushed back by each change
  // would also fire by now, so the single start message above is what shows that the first one was
  // kept.
  advance(50);
  EXPECT_EQ(log.count("LMA: process change finished"), 1u);
  EXPECT_EQ(lma().latestResults().at(0).sdkResult.reason, 0) << "the pending run keeps the reason it started with";

  // The same layout with no run pending: it arms a run of its own, and this time its customId
  // becomes the reason.
  onQueue([&] {
    CustomLayoutInfo info;
    info.customId = 7;
    lma().customLayout(info);
  });
  advance(50);
  EXPECT_EQ(log.count("LMA: process change finished"), 2u);
  EXPECT_EQ(lma().latestResults().at(0).sdkResult.reason, 7);
  // The change runs at 50 and 120 ms arm result runs for 90 and 160 ms. The clock now stands at
  // 160, so both have finished. Each change run delivers a result for two sessions, yet only one
  // result run follows it.
  advance(40);
  EXPECT_EQ(log.count("LMA: process result finished"), 2u) << "one result run per burst of session results";
}

TEST_F(LayoutManagerAdaptorTimerTest, PendingTimersOlderThanASecondAreRestarted) {
  twoSessions();
  KZPLAT::LogCapture log;
  // Called directly rather than through onQueue, since a stopped queue would not run a posted
  // task. One call arms the change timer and the other the result timer.
  lma().onRecvBandwidthChanged(1000);
  lma().onSessionResultChanged(0, SessionLayoutResult());
  // Exactly 1000 ms is still accepted as pending, because the check asks for a span greater than
  // 1000. One more millisecond below makes it 1001 and both timers are replaced.
  clock.advanceMs(1000);
  lma().onRecvBandwidthChanged(2000);
  lma().onSessionResultChanged(0, SessionLayoutResult());
  EXPECT_FALSE(log.contains("reset timer"));
  clock.advanceMs(1);
  lma().onRecvBandwidthChanged(3000);
  lma().onSessionResultChanged(0, SessionLayoutResult());
  EXPECT_TRUE(log.contains("LMA: changeProcTimer != 0 and timer span > 1000, reset timer."));
  EXPECT_TRUE(log.contains("LMA: resultProcTimer != 0 and timer span > 1000, reset timer."));
  EXPECT_EQ(log.count("LMA: start changeProcTimer"), 2u);
  EXPECT_EQ(log.count("LMA: start resultProcTimer"), 2u);

  // Once the queue runs, both generations of timers are overdue or soon due. A replaced change
  // timer that was not cancelled would show here as a second finished run.
  queue.start(1);
  idle = false;
  advance(100);
  EXPECT_EQ(log.count("LMA: process change finished"), 1u) << "the replaced timer never runs";
}

// ---- UI resources --------------------------------------------------------------------------

TEST_F(LayoutManagerAdaptorTest, UIResourcePick) {
  // Four resources, 101 to 104, stand behind the list, and the SSRC's distance from the base picks
  // the index: 100 - 100 = 0 gives 101. Index 4 is outside, an SSRC below the base (99) gives
  // nothing, and so does a base of 0, where no receive SSRCs are known.
  twoSessions();
  std::vector<std::vector<int32_t>> answers;
  KZPLAT::LogCapture log;
  onQueue([&] {
    answers.push_back(lma().allocateUIResources(0, 100, 100));
    answers.push_back(lma().allocateUIResources(0, 100, 100));  // taken: the first free one
    answers.push_back(lma().allocateUIResources(0, 100, 104));  // one past the four
    answers.push_back(lma().allocateUIResources(0, 100, 99));
    answers.push_back(lma().allocateUIResources(0, 0, 100));
  });
  EXPECT_EQ(answers, (std::vector<std::vector<int32_t>>{{101}, {102}, {}, {}, {}}));
  EXPECT_TRUE(log.contains("LMA: ssrc 104, exceed ui layout resource limit [100, 104]"));

  // Received content takes the last resource, and only its first SSRC.
  rosterWithContent();
  // Only the answers are cleared. Resources 101 and 102 stay handed out from the calls above,
  // which decides what the people session can still get below.
  answers.clear();
  onQueue([&] {
    answers.push_back(lma().allocateUIResources(1, 100, 100));
    answers.push_back(lma().allocateUIResources(1, 100, 101));
    // The server may pick SSRCs near 2^32: nothing past the list is handed out.
    answers.push_back(lma().allocateUIResources(1, 0xFFFFFFF0u, 0xFFFFFFFEu));
    // The index is 3, which would be 104, but content holds that one. The first free resource is
    // 103, because 101 and 102 are still taken. The next request has index 4 and gets nothing.
    answers.push_back(lma().allocateUIResources(0, 0xFFFFFFF0u, 0xFFFFFFF3u));
    answers.push_back(lma().allocateUIResources(0, 0xFFFFFFF0u, 0xFFFFFFF4u));
  });
  EXPECT_EQ(answers, (std::vector<std::vector<int32_t>>{{104}, {}, {}, {103}, {}}));
  // The limits printed are the base and the base plus four, here 0xFFFFFFF0 and 0xFFFFFFF4. The
  // refused SSRC is 0xFFFFFFFE, at index 14.
  EXPECT_TRUE(log.contains("LMA: ssrc 4294967294, exceed ui layout resource limit [4294967280, 4294967284]"));
}

// ---- Bandwidth split ------------------------------------------------------------------------

TEST_F(LayoutManagerAdaptorTest, ContentIsFundedFirstAndTheRangeReportedWhenItChanges) {
  // Decoder parameters come before the roster so that both sessions have receive SSRCs, from 100
  // and from 200, by the time the first split runs.
  twoSessions();
  decoderParams(0, 100);
  decoderParams(1, 200);
  rosterWithContent();
  BandwidthTableSet* tables = BandwidthTableSet::getInstance();
  struct Case {
    uint32_t bandwidth;
    uint32_t people;
    uint32_t content;
  };
  // The people tile (320x180 at 15 beside content) needs 80000 at every
  // level; content needs far more than 100000 already at its first.
  const Case cases[] = {{0, 0, 0}, {100000, 0, 100000}, {2048000, 80000, 1968000}, {8000000, 80000, 2500000}};
  for (const Case& c : cases) {
    // Cleared before each case, so the range check after the loop covers the 8000000 run and the
    // run at 0, and neither may report a range.
    conference.clear();
    onQueue([&] { lma().onRecvBandwidthChanged(c.bandwidth); });
    advance(50);
    EXPECT_EQ(managerBandwidth(0), c.people) << c.bandwidth;
    EXPECT_EQ(managerBandwidth(1), c.content) << c.bandwidth;
  }
  // Only the first run saw a new range: the tiles' minimum cells and the
  // sum of their maximums.
  onQueue([&] { lma().onRecvBandwidthChanged(0); });
  advance(50);
  // One people cell plus one content cell, since each session shows a single tile here. The upper
  // end in the dump is 80000 + 2500000 = 2580000, the same maximums the last case reached, and it
  // does not shrink when the link drops to 0.
  const uint32_t min = static_cast<uint32_t>(tables->getMinBandwidth(0, 300, 1, 3) + tables->getMinBandwidth(1, 300, 2, 1));
  EXPECT_EQ(conference.expectedRanges.size(), 0u);
  std::string dump;
  onQueue([&] { dump = lma().dumpLayoutStatistics(StatisticsSnapshot()); });
  EXPECT_EQ(dump, "========== Layout Statistics: TotalRxBw:0, TotalRxBwExp:" + std::to_string(min) +
                      "~2580000 ===========\n");
}

TEST_F(LayoutManagerAdaptorTest, LowBandwidthContentPreference) {
  // Switched on before the sessions exist, so the first split already runs with the preference.
  settings().set(SettingsKey::enableLowBandwidthContentPrefer, true);
  twoSessions();
  decoderParams(0, 100);
  decoderParams(1, 200);
  rosterWithContent();
  KZPLAT::LogCapture log;
  // Below the limit the split is one to four: 200000 of 1000000 for people and 800000 for content.
  // Without the setting, people would be funded by the level walk checked in the previous test.
  onQueue([&] { lma().onRecvBandwidthChanged(1000000); });
  advance(50);
  EXPECT_EQ(managerBandwidth(0), 200000u);
  EXPECT_EQ(managerBandwidth(1), 800000u);
  EXPECT_TRUE(log.contains("LMA: bwsplit result for low bandwidth content prefer. t:1000000, p:200000, c:800000"));
  // The same numbers as in the test without the setting, 80000 + 1968000 = 2048000, so the limit
  // itself already belongs to the normal split.
  onQueue([&] { lma().onRecvBandwidthChanged(2048000); });
  advance(50);
  EXPECT_EQ(managerBandwidth(0), 80000u) << "at the limit the levels' result stands";
  EXPECT_EQ(managerBandwidth(1), 1968000u);
}

TEST_F(LayoutManagerAdaptorTest, PeopleDemandFollowsTheLadderUnlessTheTileIsCheaper) {
  // Only the people session is created, so no content competes and whatever the manager receives
  // is the people demand itself.
  lma();
  onQueue([&] { lma().onAVSessionCreated(sessionOf(0, 0)); });
  decoderParams(0, 100);
  BandwidthTableSet* tables = BandwidthTableSet::getInstance();
  struct Case {
    VideoCapability restriction;
    int32_t minResolution;  // the expected minimum's cell (0, 300, r, 15 fps)
  };
  // The first restriction is above the 640x360 at 15 step and the second below it. That moves the
  // expected minimum from resolution index 2 down to index 1.
  const Case cases[] = {{VideoCapability(1920, 1080, 30.0f), 2}, {VideoCapability(320, 180, 15.0f), 1}};
  for (const Case& c : cases) {
    conference.clear();
    // The restriction, the roster and a bandwidth of 1 are set in one task and share one run. The
    // tiny bandwidth funds no tile but still makes the run calculate the expected layout and its
    // range.
    onQueue([&] {
      lma().setMaxRxCapRestriction(c.restriction);
      SessionParticipants p;
      p[0] = rosterOf({2});
      lma().onParticipantsChanged(p, {{0, validSummary(2)}}, 0);
      lma().onRecvBandwidthChanged(1);
    });
    advance(50);
    const LayoutElement tile = lma().managers().at(0)->getExpectedLayout().at(0);
    // The rest of the case builds on the tile asking for exactly the restriction, so a mismatch
    // stops the test here instead of failing later with confusing numbers.
    ASSERT_TRUE(tile._expected.equals(c.restriction)) << tile._expected.toString();
    ASSERT_EQ(conference.expectedRanges.size(), 1u);
    EXPECT_EQ(conference.expectedRanges[0].first, static_cast<uint32_t>(tables->getMinBandwidth(0, 300, c.minResolution, 3)));
    EXPECT_EQ(conference.expectedRanges[0].second, static_cast<uint32_t>(tile._expected.upperBandwidth));

    // Each level tops the share up to its own need: the bandwidth that the
    // cheapest step needs funds exactly that, a larger one the tile's
    // largest demand.
    const VideoCapability step0 = c.restriction.lessThan(VideoCapability(640, 360, 15.0f)) ? c.restriction
                                                                                          : VideoCapability(640, 360, 15.0f);
    // Looked up with the tile's own table kind, while the reported minimum above uses kind 300.
    // The two figures may differ, so they must not be swapped.
    const uint32_t need0 = static_cast<uint32_t>(tables->getMinBandwidth(0, tile._minTableKind,
                                                                         BandwidthTable::resolutionIndex(step0.width, step0.height),
                                                                         BandwidthTable::frameRateIndex(step0.frameRate)));
    onQueue([&] { lma().onRecvBandwidthChanged(need0); });
    advance(50);
    EXPECT_EQ(managerBandwidth(0), need0);
    // Far more than one tile can use, so the share stops at the demand. That is the larger of the
    // tile's upper bandwidth and the table minimum of its expected format, because either of them
    // can be the higher one.
    onQueue([&] { lma().onRecvBandwidthChanged(100000000); });
    advance(50);
    EXPECT_EQ(managerBandwidth(0), std::max<uint32_t>(static_cast<uint32_t>(tile._expected.upperBandwidth),
                                                       static_cast<uint32_t>(tables->getMinBandwidth(
                                                           0, tile._minTableKind,
                                                           BandwidthTable::resolutionIndex(tile._expected.width, tile._expected.height),
                                                           BandwidthTable::frameRateIndex(tile._expected.frameRate)))));
  }
}

// ---- Custom layouts ----------------------------------------------------------------------------

TEST(CustomLayoutOrderTest, NamedElementsComeFirstInTheLayoutsOrder) {
  // orderByCustomLayout is a free function, so this needs no adaptor, queue or clock.
  auto element = [](int32_t sid, uint32_t pid) {
    SDKLayoutElement e;
    e.sid = sid;
    e.pid = pid;
    return e;
  };
  auto entry = [](int32_t sid, uint32_t pid) {
    CustomLayoutEntry e;
    e.sid = sid;
    e.pid = pid;
    return e;
  };
  using Ids = std::vector<std::pair<int32_t, uint32_t>>;
  struct Case {
    std::vector<CustomLayoutEntry> entries;
    Ids expected;
  };
  // The starting order. In the first case the entries move (0, 8) and (1, 9) to the front and (0,
  // 4), which is not named, follows. In the last case (0, 5) matches no element and is skipped,
  // (0, 4) goes first and the two others keep their relative order.
  const Ids merged{{1, 9}, {0, 4}, {0, 8}};
  const Case cases[] = {
      {{entry(0, 8), entry(1, 9)}, {{0, 8}, {1, 9}, {0, 4}}},
      {{}, merged},
      {{entry(1, 8)}, merged},  // the content element carries the content id 9
      {{entry(0, 5), entry(0, 4)}, {{0, 4}, {1, 9}, {0, 8}}},
  };
  for (const Case& c : cases) {
    std::vector<SDKLayoutElement> elements;
    for (const auto& [sid, pid] : merged) elements.push_back(element(sid, pid));
    CustomLayoutInfo layout;
    layout.req = c.entries;
    orderByCustomLayout(elements, layout);
    Ids ids;
    for (const SDKLayoutElement& e : elements) ids.emplace_back(e.sid, e.pid);
    EXPECT_EQ(ids, c.expected);
  }
}

TEST_F(LayoutManagerAdaptorTest, CustomLayoutExIsSplitBySessionAndOrdersTheHostResult) {
  twoSessions();
  decoderParams(0, 100);
  decoderParams(1, 200);
  // Custom layouts are switched on before the roster arrives, and the advance below finishes those
  // runs, so the later report can only come from customLayoutEx.
  onQueue([&] { lma().toggleCustomLayout(true, true); });
  rosterWithContent();
  advance(100);
  CustomLayoutInfo info;
  info.customId = 5;
  info.layoutMode = "1+N";
  // People and content entries are interleaved on purpose. Splitting them must keep 4 before 2 for
  // session 0, and session 1 gets one entry by participant id (6) and one by content id (7).
  for (auto [sid, pid] : std::vector<std::pair<int32_t, uint32_t>>{{0, 4}, {1, 6}, {1, 7}, {0, 2}}) {
    CustomLayoutEntry e;
    e.sid = sid;
    e.pid = pid;
    info.req.push_back(e);
  }
  conference.clear();
  onQueue([&] { lma().customLayoutEx(info); });
  auto pidsOf = [](const CustomLayoutInfo& layout) {
    std::vector<uint32_t> pids;
    for (const CustomLayoutEntry& e : layout.req) pids.push_back(e.pid);
    return pids;
  };
  // Checked before the clock moves: the split is done inside customLayoutEx and does not wait for
  // the change run.
  EXPECT_EQ(pidsOf(lma().managers().at(0)->calcParam()._customLayoutInfo), (std::vector<uint32_t>{4, 2}));
  EXPECT_EQ(pidsOf(lma().managers().at(1)->calcParam()._customLayoutInfo), (std::vector<uint32_t>{7, 7}))
      << "content entries name the content id";
  advance(50);
  advance(40);
  ASSERT_FALSE(conference.layoutResults.empty()) << "a custom layout always reaches the host";
  const SDKLayoutResult& result = conference.layoutResults.back();
  EXPECT_EQ(result.reason, 5);
  ASSERT_GE(result.participants.size(), 2u);
  // The host order follows the entries as the host sent them, not the rewritten ones. Participant
  // 4 comes first. The content tile carries id 7, so (1, 6) finds no match and (1, 7) puts it
  // second.
  EXPECT_EQ(result.participants[0].pid, 4u);
  EXPECT_EQ(result.participants[1].pid, 7u) << "(1, 6) moves nothing; (1, 7) moves the content tile";

  // Entries for the people session only: the content manager gets none.
  info.req.resize(1);
  onQueue([&] { lma().customLayoutEx(info); });
  EXPECT_TRUE(lma().managers().at(1)->calcParam()._customLayoutInfo.req.empty());
}

// ---- Result run -------------------------------------------------------------------------------

TEST_F(LayoutManagerAdaptorTest, FirstRequestingTileIsHeldUntilTheWaitStreamTimeout) {
  struct Case {
    int callMode;
    bool reported;
  };
  // Each case gets a fresh adaptor, because the hold applies to the first tile and a reported
  // result would carry over into the next case.
  for (const Case& c : {Case{0, true}, Case{7, false}, Case{8, false}}) {
    onQueue([&] { adaptor.reset(); });
    conference.clear();
    onQueue([&] { lma().onCallModeChanged(c.callMode); });
    // Lets runs armed by the new call mode finish, so that the clear below leaves only calls
    // caused by the delivered result.
    advance(100);
    conference.clear();
    deliver(0, resultWith(0, {{2, kLayoutStateRequesting}}));
    advance(40);
    EXPECT_EQ(countOf("onLayoutResultChanged"), 0u) << c.callMode;
    EXPECT_EQ(countOf("onSessionLayoutResultChanged"), 1u) << "the session is told at once";
    // The result run at 40 ms starts the 5000 ms wait. This advance stops at 5030, 10 ms short of
    // the end, and the next one lands on 5040 exactly. Modes 7 and 8 let the wait end without a
    // report.
    advance(4990);
    EXPECT_EQ(countOf("onLayoutResultChanged"), 0u);
    advance(10);
    EXPECT_EQ(countOf("onLayoutResultChanged"), c.reported ? 1u : 0u) << c.callMode;
  }
  // Any other change reports at once and ends the hold.
  onQueue([&] { adaptor.reset(); });
  conference.clear();
  deliver(0, resultWith(0, {{2, kLayoutStateRequesting}}));
  advance(40);
  // The tile goes from requesting to received, which is a change of the result. The 6000 ms below
  // outlast the old wait and show that it adds no second report.
  deliver(0, resultWith(0, {{2, kLayoutStateReceived}}));
  advance(40);
  EXPECT_EQ(countOf("onLayoutResultChanged"), 1u);
  advance(6000);
  EXPECT_EQ(countOf("onLayoutResultChanged"), 1u);
}

TEST_F(LayoutManagerAdaptorTest, DelayedReportsAndUncomparedFields) {
  // Baseline: one merged report and one session report. The later counts are totals measured
  // against these, as the conference is not cleared in between.
  SessionLayoutResult result = resultWith(0, {{2, kLayoutStateReceived}, {4, kLayoutStateReceived}});
  result.sdkResult.reason = 1;
  deliver(0, result);
  advance(40);
  ASSERT_EQ(countOf("onLayoutResultChanged"), 1u);
  ASSERT_EQ(countOf("onSessionLayoutResultChanged"), 1u);

  // Reason and the delay flag take no part in the comparison.
  result.sdkResult.reason = 2;
  deliver(0, result);
  advance(40);
  result.sdkResult.delayReport2UI = true;
  deliver(0, result);
  advance(40);
  EXPECT_EQ(countOf("onLayoutResultChanged"), 1u);
  EXPECT_EQ(countOf("onSessionLayoutResultChanged"), 1u);

  // A real change is withheld while delayed...
  result = resultWith(0, {{2, kLayoutStateReceived}});
  result.sdkResult.delayReport2UI = true;
  KZPLAT::LogCapture log;
  deliver(0, result);
  advance(40);
  EXPECT_EQ(countOf("onLayoutResultChanged"), 1u);
  EXPECT_EQ(countOf("onSessionLayoutResultChanged"), 1u);
  EXPECT_TRUE(log.contains("LMA: delayReport2UI is true, not report layout changed event to UI"));
  // ... and the clearing of the flag alone reports the merged result.
  result.sdkResult.delayReport2UI = false;
  deliver(0, result);
  advance(40);
  EXPECT_EQ(countOf("onSessionLayoutResultChanged"), 1u) << "the session result itself is unchanged";
  ASSERT_EQ(countOf("onLayoutResultChanged"), 2u);
  // One participant left: the report carries the state reached during the delay, not the one
  // reported before it.
  EXPECT_EQ(conference.layoutResults.back().participants.size(), 1u);
}

TEST_F(LayoutManagerAdaptorTest, ForcedParticipantSetsExtendUntilEveryEleventhChange) {
  // Delivers one set, runs the result run and returns a copy of the newest roster request. back()
  // needs at least one request, which the first call provides.
  auto forced = [&](std::set<uint32_t> pids) {
    SessionLayoutResult r;
    r.rosterRequest.forced = std::move(pids);
    deliver(0, r);
    advance(40);
    return conference.rosterRequests.back();
  };
  RecordingConference::RosterRequestCall call = forced({1, 2});
  EXPECT_EQ(call.request.forced, (std::set<uint32_t>{1, 2}));
  EXPECT_TRUE(call.force);
  call = forced({3});
  EXPECT_EQ(call.request.forced, (std::set<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(call.force);
  EXPECT_FALSE(call.range || call.subscribe);
  // Nine calls, the third to the eleventh change, each adding one id to {1, 2, 3}. That makes 12
  // ids, and the next change drops them all for {20}.
  for (uint32_t pid = 4; pid <= 12; ++pid) call = forced({pid});
  EXPECT_EQ(call.request.forced.size(), 12u) << "the second to the eleventh change extend the set";
  call = forced({20});
  EXPECT_EQ(call.request.forced, (std::set<uint32_t>{20})) << "the twelfth change starts over";

  // An emptied set is sent, but not as a forced change.
  call = forced({});
  EXPECT_FALSE(call.force);
}

TEST_F(LayoutManagerAdaptorTest, RosterRequestSequenceAloneIsNoChange) {
  // The flags in the recorded call tell which part of the request changed: range, subscribe or
  // force.
  SessionLayoutResult r;
  r.rosterRequest.start = 0;
  r.rosterRequest.length = 20;
  deliver(0, r);
  advance(40);
  ASSERT_EQ(conference.rosterRequests.size(), 1u);
  EXPECT_TRUE(conference.rosterRequests[0].range);

  // A new sequence with the same content must not cause another request, or each recalculation
  // would send one.
  r.rosterRequest.sequence = 5;
  deliver(0, r);
  advance(40);
  EXPECT_EQ(conference.rosterRequests.size(), 1u);

  // The subscription is what triggers this request. The range was already sent and stays
  // unflagged, while the new sequence number travels along with it.
  r.rosterRequest.sequence = 6;
  r.rosterRequest.subscribed = {"sip:9"};
  deliver(0, r);
  advance(40);
  ASSERT_EQ(conference.rosterRequests.size(), 2u);
  EXPECT_TRUE(conference.rosterRequests[1].subscribe);
  EXPECT_FALSE(conference.rosterRequests[1].range || conference.rosterRequests[1].force);
  EXPECT_EQ(conference.rosterRequests[1].request.sequence, 6);
}

TEST_F(LayoutManagerAdaptorTest, SessionReportsInOrderAndRequestingContentEveryRun) {
  twoSessions();
  conference.clear();
  // One result that touches each kind of report, so that a single run shows their whole order: the
  // session layout, receive parameters and streams first, then the roster request, and the merged
  // layout last.
  SessionLayoutResult content = resultWith(1, {{6, kLayoutStateReceived}});
  content.rosterRequest.length = 5;
  content.recvParam.subParams.resize(1);
  content.recvParam.subParams[0].isrequesting = true;
  StreamRequest stream;
  stream.ssrc = 200;
  stream.reserved1 = true;
  content.streamRequests = {stream};
  deliver(1, content);
  advance(40);
  EXPECT_EQ(conference.calls,
            (std::vector<std::string>{"onSessionLayoutResultChanged", "onVrxParamChanged", "sendStreamRequest",
                                      "updateExpectedRecvStreams", "sendMcuRosterReq", "onLayoutResultChanged"}));
  ASSERT_EQ(conference.sessionResults.size(), 1u);
  const SDKLayoutElement& shown = conference.sessionResults[0].second.participants.at(0);
  // Delivered as participant 6, shown as 7: content tiles go out under the content id, which sets
  // them apart from the same participant's video tile.
  EXPECT_EQ(shown.pid, 7u);
  EXPECT_TRUE(shown.content);

  // Unchanged but still requesting: the receive parameters go again; a
  // stream request differing only in its transport bytes does not.
  conference.clear();
  content.streamRequests[0].reserved1 = false;
  KZPLAT::LogCapture log;
  deliver(1, content);
  advance(40);
  EXPECT_EQ(conference.calls, (std::vector<std::string>{"onVrxParamChanged"}));
  EXPECT_TRUE(log.contains("LMA: force update 1 param"));

  // Clearing the flag is itself a parameter change, so this run may still report. The calls are
  // cleared after it, and the identical delivery that follows has to stay silent.
  content.recvParam.subParams[0].isrequesting = false;
  deliver(1, content);
  advance(40);
  conference.clear();
  deliver(1, content);
  advance(40);
  EXPECT_TRUE(conference.calls.empty());
}

// A reset session asks for none of its old tiles on the next change run.
TEST_F(LayoutManagerAdaptorTest, ResetSessionRequestsNothingOnTheNextRun) {
  twoSessions();
  decoderParams(0, 100);
  onQueue([&] {
    lma().onParticipantsChanged({{0, rosterOf({2, 4})}}, {{0, validSummary(2)}}, 0);
    lma().onRecvBandwidthChanged(4000000);
  });
  advance(50);
  // Makes sure there are requests to lose; without it the empty checks at the end could pass for
  // the wrong reason.
  ASSERT_FALSE(lma().latestResults().at(0).streamRequests.empty());
  onQueue([&] { lma().reset(0); });
  // The new bandwidth forces another calculation, so the empty result comes from a run after the
  // reset and not merely from cleared storage.
  onQueue([&] { lma().onRecvBandwidthChanged(2000000); });
  advance(50);
  EXPECT_TRUE(lma().latestResults().at(0).streamRequests.empty());
  EXPECT_TRUE(lma().latestResults().at(0).sdkResult.participants.empty());
}

// Beside the streams it asks for, the layout gives what it would ask with
// no limit on the link: the same participants at their upper bandwidth,
// given again when a narrower link changes the asked streams alone.
TEST_F(LayoutManagerAdaptorTest, ExpectedStreamsFollowEveryChangeOfTheAskedOnes) {
  twoSessions();
  decoderParams(0, 100);
  onQueue([&] {
    lma().onParticipantsChanged({{0, rosterOf({2, 4})}}, {{0, validSummary(2)}}, 0);
    lma().onRecvBandwidthChanged(4000000);
  });
  advance(50);
  advance(40);
  // Sorted, because the comparison is about who is asked for and not about the order of the
  // requests.
  auto pidsOf = [](const std::vector<StreamRequest>& streams) {
    std::vector<uint32_t> pids;
    for (const StreamRequest& s : streams) pids.push_back(s.pid);
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  ASSERT_FALSE(conference.expectedStreams.empty());
  const std::vector<StreamRequest> wide = conference.expectedStreams.back().second;
  EXPECT_EQ(conference.expectedStreams.back().first, 0);
  EXPECT_EQ(pidsOf(wide), (std::vector<uint32_t>{2, 4}));
  ASSERT_FALSE(conference.streamRequests.empty());
  const std::vector<StreamRequest> asked = conference.streamRequests.back().second;
  ASSERT_EQ(pidsOf(asked), pidsOf(wide));
  // Pairs the two lists by participant. SSRC and levels have to be equal, and only the bandwidth
  // may be higher in the expected list, as that one ignores the link.
  for (const StreamRequest& wanted : wide) {
    for (const StreamRequest& request : asked) {
      if (request.pid != wanted.pid) continue;
      EXPECT_EQ(request.ssrc, wanted.ssrc);
      EXPECT_EQ(request.levels, wanted.levels);
      EXPECT_GE(wanted.kbps, request.kbps);
    }
  }

  conference.clear();
  // Narrow enough to change the asked streams. The expected streams are sent again although their
  // content is the same, which ties the two calls together.
  onQueue([&] { lma().onRecvBandwidthChanged(700000); });
  advance(50);
  advance(40);
  ASSERT_EQ(countOf("sendStreamRequest"), 1u);
  ASSERT_EQ(conference.expectedStreams.size(), 1u);
  EXPECT_TRUE(conference.expectedStreams[0].second == wide) << "the link does not change the wish";
  EXPECT_FALSE(conference.streamRequests[0].second == asked);
}

TEST_F(LayoutManagerAdaptorTest, LastParticipantLeavingIsReported) {
  lma();
  onQueue([&] { lma().onAVSessionCreated(sessionOf(0, 0)); });
  ParticipantMap hidden = rosterOf({2, 4, 6});
  // Hidden participants make the merged result the same with and without them, so the report below
  // can only be triggered by the participant count.
  for (auto& [pid, p] : hidden) p.hi = "hidden";
  onQueue([&] { lma().onParticipantsChanged({{0, hidden}}, {{0, validSummary(4)}}, 0); });
  advance(50);
  advance(40);
  conference.clear();
  KZPLAT::LogCapture log;
  onQueue([&] { lma().onParticipantsChanged({{0, ParticipantMap()}}, {{0, validSummary(4)}}, 0); });
  advance(50);
  advance(40);
  EXPECT_TRUE(log.contains("LMA: piCount 3 -> 0"));
  EXPECT_EQ(countOf("onLayoutResultChanged"), 1u) << "reported although the merged result is unchanged";
}

TEST_F(LayoutManagerAdaptorTest, PreMergeReportsTheLastSessionResultsFirstOnSystemType14) {
  settings().set(SettingsKey::KEY_SYS_TYPE, 14);
  deliver(0, resultWith(0, {{2, kLayoutStateReceived}}));
  advance(40);
  ASSERT_EQ(countOf("onLayoutResultChanged"), 1u);
  conference.clear();
  // Marks content as being sent. The early report of the previous results already carries this in
  // hasVideoContent, although its tiles are the old ones.
  onQueue([&] { lma().onContentSendingPipelingStarted(true); });
  deliver(0, resultWith(0, {{2, kLayoutStateReceived}, {4, kLayoutStateReceived}}));
  advance(40);
  // One result run gives two reports: the previous session result with one participant, then the
  // new one with two.
  ASSERT_EQ(conference.layoutResults.size(), 2u);
  EXPECT_EQ(conference.layoutResults[0].participants.size(), 1u);
  EXPECT_TRUE(conference.layoutResults[0].hasVideoContent);
  EXPECT_EQ(conference.layoutResults[1].participants.size(), 2u);
}

// ---- Host requests --------------------------------------------------------------------------

TEST_F(LayoutManagerAdaptorTest, HostRequests) {
  twoSessions();
  auto target = [&](int32_t sid) { return lma().managers().at(sid)->calcParam()._forceTargetPid; };
  // An odd id names content: 9 becomes target 8 in the content session. The plain id 8 goes to the
  // people session. Each call also clears the target of the other session, so there is at most
  // one.
  onQueue([&] { lma().setLayoutForceTarget(9); });
  EXPECT_EQ(target(0), 0u);
  EXPECT_EQ(target(1), 8u);
  onQueue([&] { lma().setLayoutForceTarget(8); });
  EXPECT_EQ(target(0), 8u);
  EXPECT_EQ(target(1), 0u);

  KZPLAT::LogCapture log;
  // False is already in force, so nothing is logged; the switch to true is a real change.
  onQueue([&] { lma().setContentMode(false); });
  EXPECT_FALSE(log.contains("LMA::setContentMode()"));
  onQueue([&] { lma().setContentMode(true); });
  EXPECT_TRUE(log.contains("thumb:1"));

  // The offset is refused while content is present: reported, never fatal.
  rosterWithContent();
  advance(100);
  log.clear();
  // Besides logging the refusal, the call still arms a change run, so the advance afterwards is
  // needed to finish it before the roster checks.
  onQueue([&] { lma().setLayoutOffset(3); });
  EXPECT_TRUE(log.contains("assert at fileservice/src/layout/LayoutManagerAdaptor, line 524"));
  EXPECT_TRUE(log.contains("LMA: start changeProcTimer"));
  advance(100);

  // The same range twice reports the roster again.
  conference.clear();
  // Sets the range that the next call repeats. The count is taken after it, so whatever these two
  // calls report is not part of the comparison.
  onQueue([&] {
    lma().onCallModeChanged(0);
    lma().requestRoster(0, 20);
  });
  const size_t rosters = conference.rosters.size();
  onQueue([&] { lma().requestRoster(0, 20); });
  EXPECT_EQ(conference.rosters.size(), rosters + 1);
  // A different range adds no roster report at this point, unlike the repeated one.
  onQueue([&] { lma().requestRoster(20, 20); });
  EXPECT_EQ(conference.rosters.size(), rosters + 1);
}

TEST_F(LayoutManagerAdaptorTest, DecoderParametersKeepTheReportedStreams) {
  twoSessions();
  decoderParams(0, 100);
  onQueue([&] {
    SessionParticipants p;
    p[0] = rosterOf({2, 4});
    lma().onParticipantsChanged(p, {{0, validSummary(3)}}, 0);
    lma().onRecvBandwidthChanged(4000000);
  });
  advance(50);
  // The newest result exists once the change run is over, but it counts as reported only after the
  // result run 40 ms later. The two updateDecoderParam calls sit on either side of that moment.
  const size_t latest = lma().latestResults().at(0).recvParam.subParams.size();
  ASSERT_GT(latest, 0u);
  VideoRecvParamEx param;
  param.firstStreamId = 100;
  onQueue([&] { lma().updateDecoderParam(0, param); });
  EXPECT_TRUE(param.subParams.empty()) << "the streams of the newest result were not reported yet";
  advance(40);
  onQueue([&] { lma().updateDecoderParam(0, param); });
  EXPECT_EQ(param.subParams.size(), latest);
  // The stream list is filled in while the caller's own first stream id is left alone.
  EXPECT_EQ(param.firstStreamId, 100);

  VideoRecvParamEx untouched;
  untouched.firstStreamId = 55;
  // Session 5 has no manager, so the caller's parameters come back as they were.
  onQueue([&] { lma().updateDecoderParam(5, untouched); });
  EXPECT_EQ(untouched.firstStreamId, 55);
}

// ---- Statistics ---------------------------------------------------------------------------

TEST_F(LayoutManagerAdaptorTest, LayoutQuality) {
  std::map<std::string, double> quality;
  std::string dump;
  onQueue([&] {
    quality = lma().getLayoutQuality(StatisticsSnapshot());
    dump = lma().dumpLayoutStatistics(StatisticsSnapshot());
  });
  EXPECT_TRUE(quality.empty());
  EXPECT_EQ(dump, "========== Layout Statistics: TotalRxBw:0, TotalRxBwExp:0~0 ===========\n");

  twoSessions();
  StatisticsSnapshot statistics;
  // operator[] inserts an empty measurement for session 0. Both sessions then give -1, whether
  // measured or not, as neither has a tile to judge.
  statistics.videoRx["0"];  // measured, but nothing is expected: 0 / 0
  onQueue([&] { quality = lma().getLayoutQuality(statistics); });
  EXPECT_EQ(quality, (std::map<std::string, double>{{"0", -1.0}, {"1", -1.0}}));

  // A tile that is still requesting counts as expected but not yet delivered, so the quality of
  // session 1 goes from -1 to 0.
  deliver(1, resultWith(1, {{6, kLayoutStateRequesting}}));
  advance(40);
  onQueue([&] { quality = lma().getLayoutQuality(statistics); });
  EXPECT_EQ(quality, (std::map<std::string, double>{{"0", -1.0}, {"1", 0.0}}));
}

TEST(ConfMgmtInfoTextTest, Golden) {
  ConfMgmtInfo info;
  info.chairmanRole = -1;
  info.isChairmanMode = true;
  info.chairmanUri = "sip:c";
  info.pollingMode = "2X2";
  info.pollingTime = 10;
  info.isRollCall = true;
  info.rollCallUri = "sip:r";
  // Printed as a signed number: 0xFFFFFFFE becomes -2. Flags print as 1, and the fields keep a
  // fixed order that differs from the order they are set in here.
  info.rollCallPid = 0xFFFFFFFEu;
  info.isCheckVenue = true;
  info.venueUri = "sip:v";
  info.venuePid = 12;
  EXPECT_EQ(confMgmtInfoToString(info),
            "{crole:-1,cmode:1,curi:sip:c,rmode:1,ruri:sip:r,rpid:-2,vmode:1,vuri:sip:v,vpid:12,pmode:2X2,ptime:10}");
}

// ---- Destruction ------------------------------------------------------------------------------

TEST_F(LayoutManagerAdaptorTest, DestroyedWithSessionsAndEveryTimerPending) {
  twoSessions();
  decoderParams(0, 100);
  rosterWithContent();
  advance(100);
  // The first destruction happens with sessions in place and their runs finished. The rest of the
  // test builds the harder case with timers still pending.
  onQueue([&] { adaptor.reset(); });
  deliver(0, resultWith(0, {{2, kLayoutStateRequesting}}));  // a fresh adaptor
  onQueue([&] { lma().onAVSessionCreated(sessionOf(0, 0)); });
  onQueue([&] { lma().onAVSessionCreated(sessionOf(1, 1)); });
  advance(40);  // the wait-stream timer starts
  KZPLAT::LogCapture log;
  // Adds a change timer and a result timer to the wait that is already running, so all three are
  // pending when the adaptor goes.
  onQueue([&] {
    lma().onActiveSpeakerChanged(0, 2);
    lma().onSessionResultChanged(0, resultWith(0, {{2, kLayoutStateRequesting}, {4, kLayoutStateReceived}}));
  });
  EXPECT_TRUE(log.contains("LMA: start changeProcTimer"));
  conference.clear();
  onQueue([&] { adaptor.reset(); });
  EXPECT_TRUE(log.contains("LMA: stop wait stream"));
  // Longer than the 5000 ms wait, the longest of the three delays. A timer that outlived the
  // adaptor would log its handler or call the conference by now.
  advance(6000);
  EXPECT_TRUE(conference.calls.empty());
  EXPECT_FALSE(log.contains("LMA: handle"));
}

}  // namespace
}  // namespace KZSERVICE
