/*
 * Drives a people layout directly through its input updates and allocation steps, and checks what
 * it hands back or reports to its owner. The fixture builds the layout on first use over a shared
 * roster, and tests write into its calculation record before calling it. For a full pass, custom
 * entries go in, calculateExpectedLayout works out the tiles, and generateResult then turns them
 * into stream requests and participant entries. Results the layout publishes by itself land in the
 * recording owner. Settings must be set before the first call to layout() if its construction is
 * to see them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/layoutex/LayoutBase.h"
#include "service/tests/LayoutExTestSupport.h"

namespace KZSERVICE {
namespace {

using adaptortest::settings;
using layoutextest::layoutOf;
using layoutextest::viewEntry;

// Plays the owner of the session: it keeps published results in order and hands out UI resources
// from a pool of four that is not refilled.
class RecordingSessionOwner : public LayoutBaseCallback {
 public:
  std::vector<SessionLayoutResultEx> results;
  std::vector<int32_t> freeUIResources{11, 12, 13, 14};
  std::vector<uint32_t> uiRequests;

  void onSessionResultChanged(int32_t, const SessionLayoutResultEx& result) override { results.push_back(result); }
  // Ignores the requested count and grants one id per call, taken from the front (11 first), or an
  // empty list once the pool has run out.
  std::vector<int32_t> allocateUIResources(int32_t, uint32_t, uint32_t ssrc) override {
    // Recorded before the pool is checked, so a request that gets nothing still counts.
    uiRequests.push_back(ssrc);
    if (freeUIResources.empty()) return {};
    std::vector<int32_t> one{freeUIResources.front()};
    freeUIResources.erase(freeUIResources.begin());
    return one;
  }
};

// A people layout whose input record the test may set.
class TestLayoutPeople : public LayoutPeople {
 public:
  using LayoutPeople::LayoutPeople;
  LayoutCalcParamEx& param() { return _calcParam; }
};

// Everything on the test's thread: the session layouts post nothing.
class LayoutBaseTest : public layoutextest::LayoutExTest {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp so that whatever the base prepares already sees it.
    idle = true;
    layoutextest::LayoutExTest::SetUp();
  }
  void TearDown() override {
    // The layout holds raw pointers to the queue and the roster, so it has to go before the base
    // fixture takes its part down.
    people.reset();
    layoutextest::LayoutExTest::TearDown();
  }
  TestLayoutPeople& layout() {
    // Built on first use, which lets a test change settings beforehand; later calls return the
    // same layout with the record as the test left it.
    if (!people) people = std::make_unique<TestLayoutPeople>(0, 0, &queue, roster.get(), &sessionOwner);
    return *people;
  }
  // A tile of participant pid; funded when `funded`.
  LayoutElement tileOf(uint32_t pid, bool funded) {
    LayoutElement t = layouttest::tile(&layout(), pid);
    if (funded) {
      t._expected = VideoCapability(640, 360, 15.0f);
      t._expected.bandwidth = 500000;
    }
    return t;
  }
  // A tile as an earlier layout would have left it: funded, receiving on the given SSRC, with a
  // real picture size and a source id. The size and source id let a test see whether stream
  // details were carried over along with the SSRC.
  LayoutElement currentTile(uint32_t pid, uint32_t ssrc) {
    LayoutElement t = tileOf(pid, true);
    t._ssrc = ssrc;
    t._state = kLayoutStateReceived;
    t._width = 640;
    t._height = 360;
    t._sourceId = "src" + std::to_string(pid);
    return t;
  }

  // Declared before people because the layout keeps its address; members are destroyed in reverse
  // order, so the owner outlives the layout.
  RecordingSessionOwner sessionOwner;
  std::unique_ptr<TestLayoutPeople> people;
};

TEST_F(LayoutBaseTest, WindowModeGivesTilesWithoutACapabilityAnSsrcToo) {
  layout().param().visableNum = 4;
  // A tile without a capability keeps its participant's SSRC, and only that.
  LayoutElement muted = tileOf(4, false);
  muted._state = kLayoutStateMute;
  // The SSRC is matched by participant: 4 held 103 and gets it back, although 100, the first
  // number, is not taken.
  std::vector<LayoutElement> tiles = layout().allocateSSRCResrouces({muted}, {currentTile(4, 103)}, 100);
  EXPECT_EQ(tiles[0]._ssrc, 103u);
  EXPECT_EQ(tiles[0]._state, kLayoutStateMute);
  EXPECT_EQ(tiles[0]._width, 0u);
  EXPECT_TRUE(tiles[0]._sourceId.empty());

  // Newcomers without a capability take the freed SSRCs lowest first, then
  // the lowest one nobody holds; a funded newcomer is served before them.
  const std::vector<LayoutElement> current{currentTile(2, 100), currentTile(4, 101)};
  // Participants 2 and 4 are not in the new layout, so their 100 and 101 are free again. The third
  // newcomer finds no freed number left and gets 102.
  tiles = layout().allocateSSRCResrouces({tileOf(6, false), tileOf(8, false), tileOf(10, false)}, current, 100);
  EXPECT_EQ(std::vector<uint32_t>({tiles[0]._ssrc, tiles[1]._ssrc, tiles[2]._ssrc}),
            std::vector<uint32_t>({100, 101, 102}));
  // The funded tile comes second in the input yet is served first. The output keeps the input
  // order, so participant 8 is still at index 1.
  tiles = layout().allocateSSRCResrouces({tileOf(6, false), tileOf(8, true)}, current, 100);
  EXPECT_EQ(tiles[1]._ssrc, 100u);
  EXPECT_EQ(tiles[1]._state, kLayoutStateReceived) << "the stream on 100 still flows";
  EXPECT_EQ(tiles[1]._reportedState, kLayoutStateRequesting) << "but it is not participant 8's yet";
  EXPECT_EQ(tiles[0]._ssrc, 101u);
}

TEST_F(LayoutBaseTest, InputUpdatesReachTheCalculationRecordAndTheReport) {
  KZPLAT::LogCapture log;
  VideoRecvParamEx param;
  param.firstStreamId = 300;
  param.basic.ice = true;
  layout().updateDecoderParam(param);
  ASSERT_EQ(sessionOwner.results.size(), 1u) << "reported at once";
  EXPECT_EQ(sessionOwner.results[0].recvParam.firstStreamId, 300);
  // The test sets no bandwidth, so 512000 is a default that arrives with the update.
  EXPECT_EQ(layout().calcParam().bw, 512000u);
  EXPECT_EQ(layout().calcParam().ssrc, 300u);
  EXPECT_TRUE(layout().calcParam().ice);

  layout().updateCallMode(1);
  EXPECT_TRUE(layout().calcParam().auo);
  // Call modes replace one another: going to 2 sets obv and also takes back the auo that mode 1
  // had set.
  layout().updateCallMode(2);
  EXPECT_TRUE(layout().calcParam().obv);
  EXPECT_FALSE(layout().calcParam().auo);

  // With cse off the content state is dropped and only logged; the same call is accepted below
  // once cse is on.
  layout().param().cse = false;
  layout().updateStreamContentState(true, 6);
  EXPECT_TRUE(log.contains("LayoutManagerEx: ignore stream content state, not supported"));
  EXPECT_FALSE(layout().calcParam().csa);
  EXPECT_EQ(layout().calcParam().cspid, 0u);
  layout().param().cse = true;
  layout().updateStreamContentState(true, 6);
  EXPECT_TRUE(layout().calcParam().cshow);
  EXPECT_EQ(layout().calcParam().cspid, 6u);

  layout().clear();
  // A total of two leaves room for just one report since the decoder update, and that one is the
  // empty result.
  ASSERT_EQ(sessionOwner.results.size(), 2u);
  EXPECT_TRUE(sessionOwner.results[1].streamRequests.empty());
  EXPECT_TRUE(sessionOwner.results[1].sdkResult.participants.empty());
  EXPECT_FALSE(sessionOwner.results[1].sdkResult.hasContent);
  layout().updateRecvBandwidth(1000);
  EXPECT_TRUE(log.contains("LayoutManagerEx: KZSERVICE::LayoutBase::updateRecvBandwidth, uninitialized calculaotor"));
  EXPECT_EQ(layout().calcParam().bw, 512000u);
}

TEST_F(LayoutBaseTest, ResultCarriesSinkSizesAndOverflowEntriesFromTheRoster) {
  // Two limits are at work: visableNum 2 bounds the streams, while maxRecvVideo 4 bounds the
  // reported participants.
  settings().set(SettingsKey::maxRecvVideo, 4);
  layout().param().visableNum = 2;
  layout().param().ssrc = 100;
  layout().param().bw = 4000000;
  CustomLayoutEntry external = viewEntry(0, 2);
  external.ed = "usb-capture";
  // Participant 12 is in the content session: its entry is not a people
  // participant even though the roster knows it; 99 is unknown.
  layout().customLayout(layoutOf({external, viewEntry(0, 4), viewEntry(1, 12), viewEntry(0, 99), viewEntry(0, 6),
                                  viewEntry(0, 8), viewEntry(0, 10)}));
  KZPLAT::LogCapture log;
  SessionLayoutResultEx result;
  layout().calculateExpectedLayout();
  layout().generateResult(result);
  EXPECT_EQ(sessionOwner.uiRequests.size(), 2u) << "the external device's tile asks for a resource too";
  EXPECT_EQ(result.streamRequests.size(), 2u);
  // This refers into result, so the checks on the first layout must come before generateResult
  // fills result again.
  const std::vector<SDKLayoutElement>& entries = result.sdkResult.participants;
  ASSERT_EQ(entries.size(), 4u) << "maxRecvVideo";
  // Of the seven entries, 12 and 99 are passed over, 2 and 4 get streams, 6 and 8 fill the report
  // up to four, and 10 no longer fits.
  EXPECT_EQ(std::vector<uint32_t>({entries[0].pid, entries[1].pid, entries[2].pid, entries[3].pid}),
            std::vector<uint32_t>({2, 4, 6, 8}));
  EXPECT_EQ(entries[2].layoutState, kLayoutStateNoCpuResource);
  EXPECT_EQ(entries[2].ownerState, kLayoutStateNoCpuResource);
  EXPECT_EQ(entries[2].id, "sip:6");
  EXPECT_EQ(entries[2].ssrc, 0u);
  EXPECT_EQ(entries[2].sid, 0);
  EXPECT_TRUE(log.contains("LayoutManagerEx: 0, customlayout element size:7, maxVisibleNum:2, will set some elements to "
                           "nodecoder."));

  // The last two numbers are the sink size. They show up as oriWidth and oriHeight of participant
  // 4, at index 1, in the last published result without a new calculation.
  layout().onVideoSinkRequested("src4", 4, 640, 360, 480, 270);
  ASSERT_FALSE(sessionOwner.results.empty());
  EXPECT_EQ(sessionOwner.results.back().sdkResult.participants.at(1).oriWidth, 480u);
  layout().calculateExpectedLayout();
  layout().generateResult(result);
  EXPECT_EQ(result.sdkResult.participants.at(1).oriHeight, 270u) << "the next layout keeps the sink size";
  layout().onVideoSinkReleased("nobody");
  EXPECT_TRUE(log.contains("LayoutManagerEx::onVideoSinkReleased(), 0, nobody not handled"));
}

TEST_F(LayoutBaseTest, RoomSystemPeopleShareTheRestEqually) {
  settings().set(SettingsKey::KEY_SYS_TYPE, 13);
  layout().param().bw = 3000000;
  LayoutElement tall = tileOf(2, false);
  tall._expected = VideoCapability(1280, 720, 30.0f);
  // Both upper bounds equal the whole budget, so neither of them cuts a tile's share.
  tall._expected.upperBandwidth = 3000000;
  LayoutElement small = tileOf(4, false);
  small._expected = VideoCapability(320, 180, 15.0f);
  small._expected.upperBandwidth = 3000000;
  KZPLAT::LogCapture log;
  const std::vector<LayoutElement> funded = layout().allocateBandwidth({tall, small});
  EXPECT_FALSE(log.contains("veskroom use new logic"));
  const int32_t smallMin = layout().getMin(320, 180, 15.0f, 0, 200);
  // What the small tile holds above its minimum is the equal share; taking that from the tall tile
  // leaves its steps. If the minimum were 100000 and the tiles got 300000 and 2700000, the share
  // would be 200000 and the steps 2500000.
  const int32_t tallSteps = funded[0]._expected.bandwidth - (funded[1]._expected.bandwidth - smallMin);
  EXPECT_GT(funded[1]._expected.bandwidth, smallMin) << "the small tile shares the rest";
  EXPECT_GE(tallSteps, layout().getMin(640, 360, 15.0f, 0, 200)) << "the tall one got its steps, then the same share";
  // The split is in whole numbers, so a remainder of up to 2 is accepted.
  EXPECT_LE(3000000 - funded[0]._expected.bandwidth - funded[1]._expected.bandwidth, 2);
}

}  // namespace
}  // namespace KZSERVICE
