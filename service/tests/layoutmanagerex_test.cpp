/*
 * Tests the manager behind lmx(), which gets its tiles from custom layouts given by the host
 * instead of from rosters. As a rule a change arms a change run after 50 ms, which recalculates
 * each session's layout, and its results arm a result run 40 ms later that reports to a recording
 * owner. Tests post calls to the queue, move the clock through both delays and read the owner's
 * calls or the manager's latest results. A requesting first tile is reported at once but committed
 * only when its stream arrives or a 5000 ms wait ends.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/tests/LayoutExTestSupport.h"

namespace KZSERVICE {
namespace {

using adaptortest::settings;
using layoutextest::layoutOf;
using layoutextest::viewEntry;

class LayoutManagerExTest : public layoutextest::LayoutExTest {
 protected:
  // A change run and the result run it starts.
  void runs() {
    // Two steps, because the result timer is armed by the change run and does not exist before it.
    advance(50);
    advance(40);
  }
  // Session 0 on SSRCs from 100 (its runs done), then showing participant
  // 2, funded: one change run and one result run.
  void onePeopleTile() {
    // The session and its decoder parameters get runs of their own first. The bandwidth and the
    // layout then share one task, so they end in exactly one change run and one result run, and
    // tests can count on a single layout report.
    onQueue([&] { lmx().onAVSessionCreated(adaptortest::sessionOf(0, 0)); });
    decoderParamsEx(0, 100);
    runs();
    onQueue([&] {
      lmx().onRecvBandwidthChanged(4000000);
      lmx().customLayout(layoutOf({viewEntry(0, 2)}));
    });
    runs();
  }
};

// The queue stays stopped: timers only pile up.
class LayoutManagerExTimerTest : public LayoutManagerExTest {
 protected:
  void SetUp() override {
    // Has to be set before the base SetUp, which would otherwise prepare the fixture with the flag
    // still unset.
    idle = true;
    LayoutManagerExTest::SetUp();
  }
};

TEST_F(LayoutManagerExTest, ChangesWithinTheDelayShareOneRun) {
  twoLayouts();
  KZPLAT::LogCapture log;
  // Three different kinds of change at 0, 10 and 20 ms. The timer armed by the first stays, so the
  // run is due at 50 ms: 20 + 29 = 49 shows nothing yet, and one millisecond more completes it.
  onQueue([&] { lmx().onRecvBandwidthChanged(1000000); });
  advance(10);
  onQueue([&] { lmx().onWhiteboardStateChanged(true); });
  advance(10);
  onQueue([&] { lmx().customLayout(layoutOf({viewEntry(0, 2)})); });
  EXPECT_EQ(log.count("LayoutManagerEx: start changeProcTimer"), 1u);
  advance(29);
  EXPECT_FALSE(log.contains("LayoutManagerEx: process change finished"));
  advance(1);
  EXPECT_EQ(log.count("LayoutManagerEx: process change finished"), 1u) << "50 ms after the first change";
  advance(40);
  EXPECT_EQ(log.count("LayoutManagerEx: process result finished"), 1u);
  // The layout named only session 0, so that session holds one entry and session 1 holds none.
  EXPECT_EQ(lmx().layouts().at(0)->calcParam().custom.req.size(), 1u);
  EXPECT_TRUE(lmx().layouts().at(1)->calcParam().custom.req.empty()) << "each session gets its own entries";
}

TEST_F(LayoutManagerExTimerTest, ChangeTimerStartedOverASecondAgoStartsAgain) {
  twoLayouts();
  KZPLAT::LogCapture log;
  // Called directly, since the stopped queue would not run a posted task.
  lmx().onRecvBandwidthChanged(1000);
  advance(1000);
  lmx().onRecvBandwidthChanged(2000);
  EXPECT_EQ(log.count("LayoutManagerEx: start changeProcTimer"), 1u) << "1000 ms is still within the window";
  // The span is now 1001 ms, which is greater than 1000: the old timer is stopped before a new one
  // is armed, hence one stop and two starts.
  advance(1);
  lmx().onRecvBandwidthChanged(3000);
  EXPECT_TRUE(log.contains("LayoutManagerEx: changeProcTimer != 0 and timer span > 1000, reset timer."));
  EXPECT_EQ(log.count("LayoutManagerEx: stop changeProcTimer"), 1u);
  EXPECT_EQ(log.count("LayoutManagerEx: start changeProcTimer"), 2u);
}

TEST_F(LayoutManagerExTimerTest, WaitForTheFirstStreamEndsSilentlyInDeviceDetection) {
  lmx().onAVSessionCreated(adaptortest::sessionOf(0, 0));
  decoderParamsEx(0, 100);
  lmx().onRecvBandwidthChanged(4000000);
  lmx().customLayout(layoutOf({viewEntry(0, 2)}));
  // With the queue stopped, the handlers are called by hand in the order the timers would use. The
  // change handler has to go first, because the result handler reports what it calculated.
  lmx().handleProcessChangeTimer();
  lmx().handleProcessResultTimer();
  ASSERT_EQ(owner.layoutResults.size(), 1u);
  KZPLAT::LogCapture log;
  lmx().onCallModeChanged(CallMode_DeviceDetection);
  // Ends the wait by hand after the call mode has changed. The requesting tile was reported once
  // before; in this mode the timeout neither reports it again nor commits it.
  lmx().waitStreamTimeout();
  EXPECT_TRUE(log.contains("LayoutManagerEx: ignore wait stream timeout for DEVICE_DETECTION mode"));
  EXPECT_EQ(owner.layoutResults.size(), 1u);
  EXPECT_TRUE(lmx().reportedUIResult().participants.empty());
}

TEST_F(LayoutManagerExTest, UIResourcePickServesStreamsWithoutSsrcAndKeepsContentInItsWindow) {
  twoLayouts();
  KZPLAT::LogCapture log;
  // One task for all the calls, so no change run can come between them and give resources back.
  std::vector<std::vector<int32_t>> answers;
  onQueue([&] {
    answers.push_back(lmx().allocateUIResources(1, 100, 100));  // content: index 3
    answers.push_back(lmx().allocateUIResources(1, 100, 101));  // 101 + 3 >= 104
    answers.push_back(lmx().allocateUIResources(0, 100, 0));
    answers.push_back(lmx().allocateUIResources(0, 100, 0));
    answers.push_back(lmx().allocateUIResources(0, 100, 0));
    answers.push_back(lmx().allocateUIResources(0, 100, 0));       // all four used
    answers.push_back(lmx().allocateUIResources(0, 0, 0));         // no receive SSRCs yet
    answers.push_back(lmx().allocateUIResources(1, 0xFFFFFFF0u, 0xFFFFFFFEu));  // would wrap past the end
    // Index 3 is inside the list, but its resource 104 belongs to content and 101 to 103 are used
    // up, so nothing is left to hand out.
    answers.push_back(lmx().allocateUIResources(0, 0xFFFFFFF0u, 0xFFFFFFF3u));
  });
  const std::vector<std::vector<int32_t>> expected{{104}, {}, {101}, {102}, {103}, {}, {}, {}, {}};
  EXPECT_EQ(answers, expected);
  EXPECT_TRUE(log.contains("LayoutManagerEx: ssrc 101, exceed ui layout resource limit [100, 104]"));
  EXPECT_TRUE(log.contains("LayoutManagerEx: ssrc 4294967294, exceed ui layout resource limit"));

  // The run armed here releases the earlier picks, and the people session starts again from 101.
  onQueue([&] { lmx().onRecvBandwidthChanged(1000); });
  advance(50);
  onQueue([&] { answers = {lmx().allocateUIResources(0, 100, 0), lmx().allocateUIResources(0, 100, 0)}; });
  EXPECT_EQ(answers, (std::vector<std::vector<int32_t>>{{101}, {102}})) << "a change run hands them out again";
}

TEST_F(LayoutManagerExTest, SplitPrefersContentAtLowBandwidthAndCountsTwoPeopleMinimumLevels) {
  // Set before the layouts are created, so the first split already follows the preference.
  settings().set(SettingsKey::enableLowBandwidthContentPrefer, true);
  twoLayouts();
  decoderParamsEx(0, 100);
  decoderParamsEx(1, 200);
  onQueue([&] {
    // 200x100 asks for 160x90, whose minimum still counts as 320x180.
    lmx().customLayout(layoutOf({viewEntry(0, 2, 200, 100), viewEntry(1, 12, 1920, 1080)}));
    lmx().onRecvBandwidthChanged(1000000);
  });
  advance(50);
  // One fifth for people and four fifths for content, the split used for low bandwidth.
  EXPECT_EQ(lmx().layouts().at(0)->calcParam().bw, 200000u);
  EXPECT_EQ(lmx().layouts().at(1)->calcParam().bw, 800000u);
  BandwidthTableSet* tables = BandwidthTableSet::getInstance();
  // The people cell has resolution index 1, the same as for a 320x180 tile, although the view asks
  // for less. Falling to the cell of the smaller picture would report a lower minimum.
  const uint32_t min = static_cast<uint32_t>(tables->getMinBandwidth(0, 300, 1, 3) + tables->getMinBandwidth(1, 300, 2, 1));
  ASSERT_EQ(owner.expectedRanges.size(), 1u);
  EXPECT_EQ(owner.expectedRanges[0].first, min);
  EXPECT_GT(owner.expectedRanges[0].second, min);

  // One bit per second more is enough to arm a new run, but it leaves the expected range as it
  // was.
  onQueue([&] { lmx().onRecvBandwidthChanged(1000001); });
  advance(50);
  EXPECT_EQ(owner.expectedRanges.size(), 1u) << "an unchanged range is not reported again";
}

TEST_F(LayoutManagerExTest, FirstRequestingTileIsReportedAndCommittedWhenItsStreamComesOrTheWaitEnds) {
  struct Case {
    int32_t callMode;
    bool streamArrives;
    size_t reportsAtTimeout;
    size_t committed;
  };
  // The wait ends normally: one more report, and the tile is committed. The inactive mode ends it
  // silently with nothing committed. When the stream arrives first, the tile is committed early
  // and the timeout has nothing left to do.
  const Case cases[] = {{0, false, 1, 1}, {CallMode_AV_Inactive, false, 0, 0}, {0, true, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callMode * 10 + (c.streamArrives ? 1 : 0));
    // A fresh manager for each case, since a committed result would change how the next first tile
    // is treated.
    onQueue([&] { manager.reset(); });
    owner.clear();
    onePeopleTile();
    ASSERT_EQ(owner.layoutResults.size(), 1u);
    ASSERT_EQ(owner.layoutResults[0].participants.size(), 1u);
    EXPECT_EQ(owner.layoutResults[0].participants[0].layoutState, kLayoutStateRequesting);
    EXPECT_TRUE(lmx().reportedUIResult().participants.empty()) << "reported, not committed";
    if (c.callMode != 0) {
      onQueue([&] { lmx().onCallModeChanged(c.callMode); });
      runs();
    }
    if (c.streamArrives) {
      // The first size pair is 640x360 and the second 320x180; the committed tile shows the second
      // as its original size. The call needs only the result run, so 40 ms are enough.
      onQueue([&] { lmx().onVideoSinkRequested(0, "src2", 2, 640, 360, 320, 180); });
      advance(40);
      EXPECT_EQ(lmx().reportedUIResult().participants.at(0).layoutState, kLayoutStateReceived);
      EXPECT_EQ(lmx().reportedUIResult().participants.at(0).oriWidth, 320u) << "the sink size";
    }
    // Counted after the stream has arrived, so its own report is left out and the difference shows
    // just what the timeout adds.
    const size_t before = owner.layoutResults.size();
    advance(5000);
    EXPECT_EQ(owner.layoutResults.size() - before, c.reportsAtTimeout);
    EXPECT_EQ(lmx().reportedUIResult().participants.size(), c.committed);
  }
}

TEST_F(LayoutManagerExTest, CustomLayoutReportsAnUnchangedResultOnce) {
  onePeopleTile();
  // Ends the wait for the first stream, so the tile is committed. A report after this point cannot
  // come from the timeout.
  advance(5000);
  owner.clear();
  onQueue([&] { lmx().customLayout(layoutOf({viewEntry(0, 2)})); });
  runs();
  EXPECT_EQ(ownerCount("onLayoutResultChanged"), 1u);
  // The same bandwidth again runs a calculation with an equal result. The count stays at 1,
  // because only the run for a custom layout reports without a change.
  onQueue([&] { lmx().onRecvBandwidthChanged(4000000); });
  runs();
  EXPECT_EQ(ownerCount("onLayoutResultChanged"), 1u);
}

TEST_F(LayoutManagerExTest, ResultRunReportsChangedParametersAndRequestsAndStillRequestingContent) {
  twoLayouts();
  decoderParamsEx(0, 100);
  decoderParamsEx(1, 200);
  runs();
  owner.clear();
  onQueue([&] {
    // Enough bandwidth for two people tiles and one content tile, so each session ends up with
    // requests to check.
    lmx().onRecvBandwidthChanged(8000000);
    lmx().customLayout(layoutOf({viewEntry(0, 2), viewEntry(0, 4), viewEntry(1, 12, 1920, 1080)}));
  });
  runs();
  // One call per session with its whole list: two streams for session 0 and the content stream on
  // SSRC 200 for session 1.
  ASSERT_EQ(owner.streamRequests.size(), 2u);
  EXPECT_EQ(owner.streamRequests[0].first, 0);
  EXPECT_EQ(owner.streamRequests[0].second.size(), 2u);
  EXPECT_EQ(owner.streamRequests[1].second.at(0).ssrc, 200u);
  EXPECT_EQ(ownerCount("onVrxParamChanged"), 2u);
  EXPECT_EQ(owner.layoutResults.back().participants.at(0).pid, 12u) << "content in front";

  owner.clear();
  KZPLAT::LogCapture log;
  // Nothing differs from the run before. People stay silent, and session 1 sends its receive
  // parameters once more because its stream has not come yet.
  onQueue([&] { lmx().onRecvBandwidthChanged(8000000); });
  runs();
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"onVrxParamChanged"})) << "the content stream is still requested";
  EXPECT_EQ(owner.vrxParams.at(0).first, 1);
  EXPECT_TRUE(log.contains("LayoutManagerEx: force update 1 param"));

  owner.clear();
  // Sends the stream requests of both sessions again inside the call itself, without waiting for a
  // run and although they are unchanged.
  onQueue([&] { lmx().onReinviteSuccess(); });
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"sendStreamRequest", "sendStreamRequest"}));

  VideoRecvParamEx param;
  param.firstStreamId = 100;
  // Starts with five entries, more than were reported, to show that the list is replaced rather
  // than extended.
  param.subParams.resize(5);
  onQueue([&] { lmx().updateDecoderParam(0, param); });
  EXPECT_EQ(param.firstStreamId, 100);
  EXPECT_EQ(param.subParams.size(), 2u) << "only the streams already reported";
}

// A new order of the same tiles (the active speaker moved to the front)
// is shown, but every stream keeps its bandwidth and nothing is asked anew:
// funded in the new order, the tile last in it took the remainder, and each
// change of speaker sent the receive parameters and the stream requests.
TEST_F(LayoutManagerExTest, NewOrderOfTheSameTilesAsksNothingAnew) {
  onQueue([&] { lmx().onAVSessionCreated(adaptortest::sessionOf(0, 0)); });
  decoderParamsEx(0, 100);
  runs();
  // Keyed by participant, so that a new tile order alone cannot make two maps differ.
  auto bitrates = [&] {
    std::map<int, int> byPid;
    for (const KZME::VideoRecvSubParam& s : lmx().latestResults().at(0).recvParam.subParams) byPid[s.pid] = s.bitrate;
    return byPid;
  };
  auto tiles = [](std::vector<uint32_t> pids) {
    std::vector<CustomLayoutEntry> entries;
    for (uint32_t pid : pids) entries.push_back(viewEntry(0, pid, 1280, 720));
    return layoutOf(entries);
  };
  // Short of what four tiles could take: the last in order gets less.
  onQueue([&] {
    lmx().onRecvBandwidthChanged(2000000);
    lmx().customLayout(tiles({2, 4, 6, 8}));
  });
  runs();
  const std::map<int, int> funded = bitrates();
  ASSERT_EQ(funded.size(), 4u);
  // If all four tiles got the same bitrate, a wrong refunding in the new order could not be seen,
  // so the test stops here in that case.
  ASSERT_LT(funded.at(8), funded.at(2)) << "the case needs a tile short of the others";

  // Both orders move tile 8, the one that was funded last, away from the end. Funding by the new
  // order would give its smaller share to 6 in the first case and to 4 in the second.
  for (const std::vector<uint32_t>& order : {std::vector<uint32_t>{8, 2, 4, 6}, std::vector<uint32_t>{6, 8, 2, 4}}) {
    owner.clear();
    onQueue([&] { lmx().customLayout(tiles(order)); });
    runs();
    EXPECT_EQ(ownerCount("onVrxParamChanged"), 0u);
    EXPECT_EQ(ownerCount("sendStreamRequest"), 0u);
    ASSERT_EQ(ownerCount("onLayoutResultChanged"), 1u);
    EXPECT_EQ(owner.layoutResults.back().participants.at(0).pid, order.front()) << "the screen follows the order";
    EXPECT_EQ(bitrates(), funded);
  }

  // A new total is funded anew, in the order of the day.
  owner.clear();
  // The tiles still stand in the last order, 6, 8, 2, 4. With a new total the funding follows that
  // order, so 4 is now the short one and 6 is served first.
  onQueue([&] { lmx().onRecvBandwidthChanged(1900000); });
  runs();
  EXPECT_EQ(ownerCount("onVrxParamChanged"), 1u);
  EXPECT_EQ(ownerCount("sendStreamRequest"), 1u);
  EXPECT_LT(bitrates().at(4), bitrates().at(6));
}

// A reset session asks for none of its old tiles on the next change run.
TEST_F(LayoutManagerExTest, ResetSessionRequestsNothingOnTheNextRun) {
  onePeopleTile();
  // The session must have asked for something first, or the empty result at the end would show
  // nothing.
  ASSERT_FALSE(lmx().latestResults().at(0).streamRequests.empty());
  onQueue([&] { lmx().reset(0); });
  // Arms a new calculation, so the checks look at what a run produces after the reset.
  onQueue([&] { lmx().onRecvBandwidthChanged(2000000); });
  runs();
  EXPECT_TRUE(lmx().latestResults().at(0).streamRequests.empty());
  EXPECT_TRUE(lmx().latestResults().at(0).sdkResult.participants.empty());
}

// A share that sits just above the floor of the full layout (where the
// downlink estimate holds at the expected minimum) asks smaller pictures at
// once; a share below the floor of the smaller pictures leaves out a tile
// once it has lasted two seconds (a shorter dip leaves them all); a share
// with a quarter of room again asks more after two seconds, one step at a
// time.
TEST_F(LayoutManagerExTest, NarrowShareAsksSmallerThenFewerStreamsAndMoreAgainWhenItHasRoom) {
  BandwidthTableSet* tables = BandwidthTableSet::getInstance();
  // The table floors of one tile at resolution index 2 and at index 1. The expected minimum below
  // is one of these times the number of tiles still asked for, which ties the steps to the table
  // and not to fixed numbers.
  const uint32_t floor360 = static_cast<uint32_t>(tables->getMinBandwidth(0, 300, 2, 3));
  const uint32_t floor180 = static_cast<uint32_t>(tables->getMinBandwidth(0, 300, 1, 3));
  const int32_t small = KZME::resolutionToLevel(320, 180);
  onQueue([&] { lmx().onAVSessionCreated(adaptortest::sessionOf(0, 0)); });
  decoderParamsEx(0, 100);
  runs();
  onQueue([&] {
    lmx().onRecvBandwidthChanged(4000000);
    lmx().customLayout(layoutOf({viewEntry(0, 2), viewEntry(0, 4), viewEntry(0, 6)}));
  });
  runs();
  auto requests = [&] { return lmx().latestResults().at(0).streamRequests; };
  auto level = [&] { return lmx().layouts().at(0)->receiveLevel(); };
  // The clock in the runs' own steps, so that timers armed by timers fire.
  auto pass = [&](uint64_t ms) {
    // One large advance would miss timers that are armed while another one fires. Whole steps of
    // 50 are taken, so a time that is not a multiple is rounded up.
    for (uint64_t t = 0; t < ms; t += 50) advance(50);
  };
  auto share = [&](uint32_t bps, uint64_t ms) {
    onQueue([&] { lmx().onRecvBandwidthChanged(bps); });
    pass(ms);
  };
  ASSERT_EQ(requests().size(), 3u);
  EXPECT_NE(requests()[0].levels.at(0).resolution, small);
  EXPECT_EQ(owner.expectedRanges.back().first, 3 * floor360);
  const uint32_t fullMax = owner.expectedRanges.back().second;

  // Held at the floor of three 640x360 tiles.
  share(3 * floor360 + 20000, 100);
  EXPECT_EQ(level(), 1);
  ASSERT_EQ(requests().size(), 3u);
  for (const StreamRequest& r : requests()) EXPECT_EQ(r.levels.at(0).resolution, small);
  EXPECT_EQ(owner.expectedRanges.back().first, 3 * floor180) << "the expected minimum follows the smaller pictures";
  EXPECT_EQ(owner.expectedRanges.back().second, fullMax) << "the estimate may grow back to the full layout";

  // Just above the floor of three 320x180 tiles they all stay; below it,
  // not for long, too.
  share(3 * floor180 + 20000, 4100);
  // Short of the floor for 1500 ms, then above it again before two seconds are over. The count
  // must restart, as the next shortage has to last its full time on its own.
  share(3 * floor180 - 20000, 1500);
  share(3 * floor180 + 20000, 3000);
  EXPECT_EQ(level(), 1) << "a dip shorter than the dwell";
  // Short of it for longer: the last tile goes, the first stays.
  share(3 * floor180 - 20000, 1900);
  EXPECT_EQ(level(), 1);
  pass(1200);  // no new estimate: the level timer's run takes the step
  EXPECT_EQ(level(), 2);
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[0].pid, 2u);
  EXPECT_EQ(requests()[1].pid, 4u);
  EXPECT_EQ(owner.expectedRanges.back().first, 2 * floor180);
  const SDKLayoutResult& shown = lmx().latestResults().at(0).sdkResult;
  ASSERT_EQ(shown.participants.size(), 3u);
  // The tile left out stays in the layout and is marked as lacking bandwidth, so the host keeps
  // its place on the screen.
  EXPECT_EQ(shown.participants[2].layoutState, kLayoutStateNoBandwidth);
  pass(10000);
  EXPECT_EQ(level(), 2) << "two tiles fit the share: no further step";

  // Room for the level above: one step per two seconds.
  share(3 * floor360 * 13 / 10, 1900);
  EXPECT_EQ(level(), 2);
  pass(1200);
  EXPECT_EQ(level(), 1);
  EXPECT_EQ(requests().size(), 3u);
  // 3800 ms after the share grew, while two steps of two seconds need at least 4000. The 1400 ms
  // after it bring the total to 5200, and the full layout is back.
  pass(700);
  EXPECT_EQ(level(), 1) << "the next step waits again";
  pass(1400);
  EXPECT_EQ(level(), 0);
  EXPECT_NE(requests()[0].levels.at(0).resolution, small);
  EXPECT_EQ(owner.expectedRanges.back().first, 3 * floor360);
}

TEST_F(LayoutManagerExTest, StatisticsAndSessionsWithoutALayout) {
  onePeopleTile();
  KZPLAT::LogCapture log;
  StatisticsSnapshot statistics;
  statistics.videoRx["0"];
  std::map<std::string, double> quality;
  std::string text;
  onQueue([&] {
    // The statistics are empty, yet session 0 gets 0 and not -1: its tile is expected but still
    // requesting.
    quality = lmx().onStatisticsUpdated(StatisticsSnapshot());
    text = lmx().dumpLayoutStatistics(statistics);
    // Session 0 already exists and session 5 never did. Each of these calls should leave a log
    // message and change nothing that the checks below rely on.
    lmx().onAVSessionCreated(adaptortest::sessionOf(0, 0));
    lmx().onAVSessionDestoried(5);
    lmx().reset(5);
    lmx().onVideoSinkRequested(5, "s", 2, 1, 1, 0, 0);
    lmx().onVideoSinkReleased(5, "s");
  });
  EXPECT_EQ(quality, (std::map<std::string, double>{{"0", 0.0}})) << "requesting: being set up";
  EXPECT_EQ(text.rfind("========== Layout Statistics: TotalRxBw:4000000, TotalRxBwExp:", 0), 0u) << text;
  // The share is read from the layout instead of being written out, so the text check does not
  // depend on how the split is calculated. The participant count is 0, because this manager was
  // given a custom layout but no roster.
  const std::string bw = std::to_string(lmx().layouts().at(0)->calcParam().bw);
  EXPECT_NE(text.find("---------- session: 0, rxBandwidth:" + bw +
                      " ----------\nsContent:0, vContent:0, pcount: 0, calculator:LCPeople\n\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(log.contains("LayoutManagerEx::onAVSessionCreated(), manager for session 0 already created"));
  EXPECT_TRUE(log.contains("LayoutManagerEx::onAVSessionDestoried(), manager for session 5 not found"));
  EXPECT_TRUE(log.contains("LayoutManagerEx::reset() no manager for 5 session"));
  EXPECT_TRUE(log.contains("LayoutManagerEx::onVideoSinkRequested() no manager for 5 session"));
  EXPECT_TRUE(log.contains("LayoutManagerEx::onVideoSinkReleased() no manager for 5 session"));
}

TEST_F(LayoutManagerExTest, DestructionDeletesTheLayoutsAndLeavesNothingQueued) {
  twoLayouts();
  decoderParamsEx(0, 100);
  onQueue([&] { lmx().customLayout(layoutOf({viewEntry(0, 2)})); });
  advance(50);  // the change run ran; the result timer is pending
  KZPLAT::LogCapture log;
  // Arming the change timer and destroying the manager happen in one task, so neither timer can
  // fire in between and both are certainly pending at destruction.
  onQueue([&] {
    lmx().onRecvBandwidthChanged(1);  // and a change timer
    manager.reset();
  });
  EXPECT_TRUE(log.contains("LayoutManagerEx::destruct()"));
  EXPECT_EQ(log.count("LayoutManagerEx: stop changeProcTimer"), 1u);
  EXPECT_EQ(log.count("LayoutManagerEx: stop resultProcTimer"), 1u);
  // Copied after the destruction, so calls made up to then are allowed and only later ones count.
  // The 6000 ms outlast the run delays and the 5000 ms wait.
  const std::vector<std::string> calls = owner.calls;
  advance(6000);
  EXPECT_EQ(owner.calls, calls) << "nothing of the manager runs after it";
}

}  // namespace
}  // namespace KZSERVICE
