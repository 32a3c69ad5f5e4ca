/*
 * Checks how the people and content calculators turn custom layout entries into tiles, using a
 * real roster and a fake resource manager. Each helper call puts entries into the shared input
 * record and runs a new calculator, which looks participants up in the roster, sets their states
 * and turns view sizes into formats within the limits. The last test covers the reset and the text
 * of the input record itself. The record lives for a whole test, so a flag set for one check must
 * be put back before the next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/layoutex/LayoutCalculatorEx.h"
#include "service/src/prelayout/RosterManager.h"
#include "service/tests/LayoutTestSupport.h"

namespace KZSERVICE {
namespace {

using captest::settings;

// The roster manager is given a callback object, but these tests read only the calculated tiles.
class NoRosterReports : public IRosterManagerCallback {
 public:
  void onRosterInfoChanged(const RosterSummary&) override {}
};

// Builds one custom entry; the default q of 200 gives the higher frame rates in the tests below,
// 300 the lower ones.
CustomLayoutEntry viewOf(int32_t sid, uint32_t pid, uint32_t w = 640, uint32_t h = 360, int32_t q = 200) {
  CustomLayoutEntry e;
  e.sid = sid;
  e.pid = pid;
  e.w = w;
  e.h = h;
  e.q = q;
  return e;
}

// Participants 2 to 10 in the people session, 12 in the content session;
// the queue stays stopped (everything on the test's thread).
class LayoutCalculatorExTest : public layouttest::LayoutTest {
 protected:
  void SetUp() override {
    layouttest::LayoutTest::SetUp();
    // Set up before the roster and the calculators, with a fake probe in place of the real
    // hardware.
    CodecResourceManager::initInstance(nullptr, probe, [](int, int, int) {})->reloadSettings(true);
    roster = std::make_unique<RosterManager>(&queue, &reports);
    SessionMuteState content;
    content.sid = 1;
    content.sType = 1;
    roster->updateSessions({{0, SessionMuteState()}, {1, content}});
    ParticipantMap people;
    for (uint32_t pid = 2; pid <= 10; pid += 2) people[pid] = layouttest::participant(pid, "sip:" + std::to_string(pid));
    // The one muted participant, used by the state checks.
    people[10].videoMute = 1;
    ParticipantMap shared{{12, layouttest::participant(12, "sip:12")}};
    roster->onParticipantsChanged({{0, people}, {1, shared}}, {}, 0);
    param.visableNum = 4;
    param.cse = true;
    // Session type 0 goes with the people calculator; the content test changes it to 1.
    resources.sessionType = 0;
  }
  void TearDown() override {
    // The roster holds pointers to the queue and the callback, so it goes before the shared
    // manager and the base fixture are taken down.
    roster.reset();
    CodecResourceManager::resetForTest();
    layouttest::LayoutTest::TearDown();
  }
  // Replaces the entries but leaves the rest of the record as the test set it. A new calculator
  // each time means nothing carries over from an earlier call.
  std::vector<LayoutElement> people(const std::vector<CustomLayoutEntry>& entries) {
    param.custom.req = entries;
    LayoutCalculatorPeopleEx calculator(&resources, roster.get());
    EXPECT_EQ(calculator.name(), "LCPeople");
    return calculator.calculate(param);
  }

  captest::FakeCapabilityProbe probe;
  KZPLAT::WorkQueue queue{"KZSRV_PROC"};
  NoRosterReports reports;
  std::unique_ptr<RosterManager> roster;
  layouttest::FakeLayoutResourceManager resources;
  LayoutCalcParamEx param;
};

TEST_F(LayoutCalculatorExTest, PeopleTilesFromTheCustomEntriesWithinTheBudget) {
  // The budget of two covers the entries of 2 and 4. Participant 4 sends the content and gets no
  // tile, but its place is used up, so 6 does not move forward.
  param.resourceNum = 2;
  param.cspid = 4;
  KZPLAT::LogCapture log;
  std::vector<LayoutElement> tiles = people({viewOf(0, 2), viewOf(0, 4), viewOf(0, 6), viewOf(0, 99)});
  EXPECT_EQ(layouttest::pidsOf(tiles), (std::vector<uint32_t>{2})) << "the content sender's entry takes a place";
  EXPECT_EQ(log.count("LayoutManagerEx::too much custom layout elements 4"), 1u);

  // Zero does not mean no tiles: both known participants get one, and the unknown 99 is skipped
  // with a log entry.
  param.resourceNum = 0;
  param.cspid = 0;
  log.clear();
  tiles = people({viewOf(0, 2), viewOf(0, 99), viewOf(0, 10)});
  EXPECT_EQ(layouttest::pidsOf(tiles), (std::vector<uint32_t>{2, 10}));
  EXPECT_TRUE(log.contains("LayoutManagerEx::PID not exist in roster. sessionId:0, pid:99"));
  EXPECT_EQ(tiles[1]._state, kLayoutStateMute);
  EXPECT_EQ(tiles[1]._expected.width, 640) << "a muted tile keeps what its entry asked for";

  // The audio-only call outranks the mute: participant 10 had the mute state just before and now
  // gets the same state as 2.
  param.auo = true;
  tiles = people({viewOf(0, 2), viewOf(0, 10)});
  EXPECT_EQ(tiles[0]._state, kLayoutStateReceivedAudioOnly);
  EXPECT_EQ(tiles[1]._state, kLayoutStateReceivedAudioOnly);
  param.auo = false;
  param.cmd = CallMode_DeviceDetection;
  EXPECT_TRUE(people({viewOf(0, 2)}).empty());
}

TEST_F(LayoutCalculatorExTest, ViewSizesBecomeFormatsWithinTheDecoderAndTheLimit) {
  struct Case {
    uint32_t w, h;
    int32_t q;
    VideoCapability decoder;
    VideoCapability limit;
    VideoCapability expected;
  };
  const VideoCapability hd(1920, 1080, 30.0f);
  const VideoCapability uhd(3840, 2160, 60.0f);
  // A view of 1000x560 becomes 1280x720, at 30 for q 200 and 15 for q 300. The size is not always
  // rounded up, as 400x200 gives 320x180. A view of 2500x1000 reaches 3840x2160 only if the
  // decoder can do it, and otherwise stops at 1920x1080.
  const Case cases[] = {
      {1000, 560, 200, hd, {}, {1280, 720, 30.0f}},
      {1000, 560, 300, hd, {}, {1280, 720, 15.0f}},
      {2500, 1000, 200, uhd, {}, {3840, 2160, 30.0f}},
      {2500, 1000, 200, hd, {}, {1920, 1080, 30.0f}},
      {1700, 950, 200, hd, {}, {1920, 1080, 30.0f}},  // 1080p60 is above the decoder
      {1000, 560, 200, hd, {640, 360, 30.0f}, {640, 360, 30.0f}},
      {400, 200, 200, hd, {640, 360, 30.0f}, {320, 180, 15.0f}},
      // A decode cap lowered under load: its size, the view's frame rate;
      // a view smaller than the cap still gets no more frames than it.
      {1000, 560, 300, {640, 360, 30.0f}, {}, {640, 360, 15.0f}},
      {1000, 560, 200, {1920, 1080, 15.0f}, {}, {1280, 720, 15.0f}},
  };
  for (const Case& c : cases) {
    // The decoder's limit comes through the resource manager and the other through the record;
    // both are replaced for each case.
    resources.decCap = c.decoder;
    param.caplimit = c.limit;
    const std::vector<LayoutElement> tiles = people({viewOf(0, 2, c.w, c.h, c.q)});
    ASSERT_EQ(tiles.size(), 1u);
    const VideoCapability& got = tiles[0]._expected;
    EXPECT_TRUE(got.equals(c.expected)) << c.w << "x" << c.h << " q" << c.q << ": " << got.toString();
    EXPECT_GT(got.lowerBandwidth, 0);
    // For q 300 there is no range to grow into: the upper bandwidth equals the lower one.
    if (c.q == 300) {
      EXPECT_EQ(got.upperBandwidth, got.lowerBandwidth);
    }
    EXPECT_EQ(tiles[0]._maxTableKind, c.q);
  }
}

TEST_F(LayoutCalculatorExTest, ContentTileFromTheFirstEntryOnly) {
  resources.sessionType = 1;
  auto content = [&](const std::vector<CustomLayoutEntry>& entries) {
    param.custom.req = entries;
    LayoutCalculatorContentEx calculator(&resources, roster.get());
    return calculator.calculate(param);
  };
  // The second entry belongs to the people session and adds no tile.
  std::vector<LayoutElement> tiles = content({viewOf(1, 12, 1920, 1080), viewOf(0, 2)});
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_TRUE(tiles[0]._expected.equals(VideoCapability(1920, 1080, 30.0f)));
  tiles = content({viewOf(1, 12, 1280, 720, 300)});
  // With q 300 the content calculator allows 5 frames at 1280x720, where the people calculator
  // gives 15.
  EXPECT_TRUE(tiles[0]._expected.equals(VideoCapability(1280, 720, 5.0f)));

  param.cse = false;
  EXPECT_TRUE(content({viewOf(1, 12)}).empty());
  // Put back on so that the empty result below is due to the call mode alone.
  param.cse = true;
  param.cmd = CallMode_AV_Inactive;
  EXPECT_TRUE(content({viewOf(1, 12)}).empty());
}

TEST_F(LayoutCalculatorExTest, RecordLoadResetAndText) {
  settings().set(SettingsKey::KEY_SYS_TYPE, 13);
  LayoutCalcParamEx record;
  record.custom.req = {viewOf(0, 2)};
  // Both are set away from their defaults so that the checks can see reset clear them.
  record.cmd = 3;
  record.auo = true;
  KZPLAT::LogCapture log;
  record.reset(VideoCapability(640, 360, 30.0f));
  EXPECT_TRUE(record.loaded);
  EXPECT_EQ(record.type, 13);
  EXPECT_EQ(record.cmd, 0);
  EXPECT_FALSE(record.auo);
  EXPECT_EQ(record.custom.req.size(), 1u) << "the custom layout stays";
  EXPECT_TRUE(log.contains("line 65")) << "no layout mode in the settings";
  const std::string text = record.toString();
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the text. Mode 7 is what the record shows when the settings hold no layout mode.
  EXPECT_EQ(text.rfind("type:13, mode:7, screenNum:", 0), 0u) << text;
  EXPECT_NE(text.find(", auo:0, ssrc:0, bw:0, caplimit:"), std::string::npos) << text;
  EXPECT_NE(text.find("req:[{"), std::string::npos) << text;
}

}  // namespace
}  // namespace KZSERVICE
