/*
 * Drives people and content layout managers through rosters, bandwidth budgets, SSRC allocation,
 * polling, roll call and statistics, and checks what they report, store and log. The fixture
 * builds a people manager on first use, so settings that count at construction must be written
 * before people() or runLayout(). State changes go through one work queue; tests then read the
 * manager, the recording callback or a log capture from their own thread. Time is a manual clock,
 * which lets timers be stepped to the exact millisecond. Teardown destroys the manager before
 * stopping its queue.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/layout/LayoutManager.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/LayoutTestSupport.h"

namespace KZSERVICE {
namespace {

using captest::settings;

// The owner of the managers as the tests see it: every reported result,
// and UI resources handed out from a list.
class RecordingLayoutOwner : public LayoutManagerCallback {
 public:
  // One entry per report, in arrival order. Timer tests compare the size before and after a clock
  // step to prove that a report was or was not sent.
  std::vector<std::pair<int32_t, SessionLayoutResult>> results;
  // The pool is not refilled: each allocation removes the front id, so the ninth request in one
  // test gets an empty list.
  std::vector<int32_t> freeUIResources{11, 12, 13, 14, 15, 16, 17, 18};

  void onSessionResultChanged(int32_t sessionId, const SessionLayoutResult& result) override {
    results.emplace_back(sessionId, result);
  }
  // Ignores the session and both other arguments and hands out one id per call, 11 first, whatever
  // amount was asked for.
  std::vector<int32_t> allocateUIResources(int32_t, uint32_t, uint32_t) override {
    if (freeUIResources.empty()) return {};
    std::vector<int32_t> one{freeUIResources.front()};
    freeUIResources.erase(freeUIResources.begin());
    return one;
  }
  // Needs at least one earlier report, since back() on an empty vector is undefined. The reference
  // also goes stale when a later report makes the vector grow, so call last() again after each
  // step that may report.
  const SessionLayoutResult& last() const { return results.back().second; }
};

// A people manager whose decoder capabilities the test sets (1080p30 for
// H.264, none for H.265 unless a test says otherwise).
class TestPeopleManager : public PeopleLayoutManager {
 public:
  TestPeopleManager(int32_t sessionId, KZPLAT::WorkQueue* queue, LayoutManagerCallback* callback)
      : PeopleLayoutManager(sessionId, queue, callback) {
    // The default member initializers have already run when the constructor body starts, so the
    // restriction is 1920x1080 at 30 fps here.
    setMaxRxCapRestriction(decCap);
  }
  VideoCapability decCap{1920, 1080, 30.0f};
  VideoCapability decCap265;
  // Both getters return the members at the time of the call, so a test can change a capability on
  // a live manager and see it in the next calculation.
  void getMaxDecCap(VideoCapability& cap) override { cap = decCap; }
  void getMaxDecCap265(VideoCapability& cap) override { cap = decCap265; }
};

// The pid doubles as the URI, for example pid 4 becomes "sip:4". Tests then set just the fields
// they are about.
ParticipantInfo person(uint32_t pid) {
  ParticipantInfo info = layouttest::participant(pid, "sip:" + std::to_string(pid));
  return info;
}

ParticipantMap roster(std::initializer_list<uint32_t> pids) {
  ParticipantMap map;
  for (uint32_t pid : pids) map[pid] = person(pid);
  return map;
}

// A tile of pid asking for w x h at fps, funded with bw (maximum max).
LayoutElement askingTile(ILayoutResourceManager* manager, uint32_t pid, int32_t w, int32_t h, float fps,
                         int32_t bw = 0, int32_t max = 0) {
  LayoutElement t = layouttest::tile(manager, pid);
  t._expected = VideoCapability(w, h, fps);
  // The bandwidth fields have to follow the assignment above, which replaces the whole capability
  // and would wipe them.
  t._expected.bandwidth = bw;
  t._expected.upperBandwidth = max;
  // Starting from requesting makes a later change to no bandwidth, or to received, visible as the
  // allocator's own doing.
  t._state = kLayoutStateRequesting;
  return t;
}

// Base fixture that owns one manager with its clock, queue, callback and codec probe. Tests change
// the manager through onQueue() and step time with advance().
class LayoutManagerTest : public layouttest::LayoutTest {
 protected:
  void SetUp() override {
    layouttest::LayoutTest::SetUp();
    // Mode 5 is the starting point for the tests. It is written before configure(), so a derived
    // fixture can replace it, and both precede the codec manager's reload.
    KZServiceSettings::setLayoutMode(settings(), SettingsKey::layoutMode, 5);
    configure();
    // Installs a shared instance that answers from the fake probe. TearDown() resets it so that
    // one test's capabilities do not leak into the next.
    CodecResourceManager::initInstance(nullptr, probe, [](int, int, int) {})->reloadSettings(true);
    queue.start(1);
  }
  void TearDown() override {
    // The manager holds pointers to the queue and the callback and may have timers running, so it
    // is destroyed on the queue while that is still working. Resetting an empty pointer is
    // harmless when a test never built one.
    onQueue([this] { manager.reset(); });
    queue.stop();
    CodecResourceManager::resetForTest();
    layouttest::LayoutTest::TearDown();
  }
  // Settings read when the manager is built; fixtures override.
  virtual void configure() {}

  // Callers capture locals by reference and read them on the next line, so they depend on the work
  // having finished when this returns.
  void onQueue(std::function<void()> work) { layouttest::runOnQueue(queue, std::move(work)); }
  // Moves the clock on and lets the due timers run.
  void advance(uint64_t ms) {
    // Order matters: the clock makes timers due, settling hands them over, and the empty job acts
    // as a barrier, so handlers have run by the time a test looks at the callback or the log.
    clock.advanceMs(ms);
    queue.settleTimersForTest();
    onQueue([] {});
  }
  TestPeopleManager& people() {
    // Built on the queue, as session 0. After a test resets the pointer, the next call builds a
    // fresh manager with the settings of that moment.
    if (!manager) onQueue([this] { manager = std::make_unique<TestPeopleManager>(0, &queue, &callback); });
    // The cast is unchecked. It holds because this function is the one place that fills the
    // pointer; storing another manager type there would break it.
    return static_cast<TestPeopleManager&>(*manager);
  }
  // Roster, start SSRC 100 (ordered when ice), bandwidth, one calculation and result.
  void runLayout(const ParticipantMap& participants, uint32_t bw = 4000000, bool ice = false) {
    // Fetched before the job starts, because people() may itself post to the queue and wait, which
    // must not happen from inside a queue job.
    LayoutManager& m = people();
    onQueue([&] {
      VideoRecvParamEx param;
      param.firstStreamId = 100;
      param.basic.ice = ice;
      m.updateDecoderParam(param);
      // The number passed is one above the roster size because the count rule takes one off again:
      // six people pass 7 and are counted as 6.
      m.updateParticipants(participants, true, static_cast<int32_t>(participants.size()) + 1);
      m.updateRecvBandwidth(bw);
      m.calculateExpectedLayout();
      // The 7 is an arbitrary reason that must come back unchanged in the SDK result.
      m.generateResult(7);
    });
  }

  captest::FakeCapabilityProbe probe;
  KZPLAT::ManualClock clock;
  KZPLAT::WorkQueue queue{"KZSRV_PROC"};
  RecordingLayoutOwner callback;
  // Declared last so that it is destroyed first if TearDown() did not get to it; the queue and
  // callback it points to are still alive then.
  std::unique_ptr<LayoutManager> manager;
};

// ---- Roster ----------------------------------------------------------------------------

TEST_F(LayoutManagerTest, ParticipantsFilteredAndLoggedByChange) {
  LayoutManager& m = people();
  ParticipantMap map = roster({2, 4, 6, 8, 10, 12, 14});
  // Pids 4 to 12 each carry one reason to be hidden, while 2 is plain. Pids 12 and 14 have the
  // same mute values and differ only in da, which decides that 12 is hidden and 14 shown.
  map[4].hi = "hidden";
  map[6].hd = true;
  map[8].deviceType = 4;
  map[10].audioMute = 3;
  map[10].videoMute = 3;
  map[12].audioMute = 3;
  map[12].videoMute = 1;
  map[12].da = "alias";
  map[14].audioMute = 3;
  map[14].videoMute = 1;  // no second alias: shown
  KZPLAT::LogCapture log;
  onQueue([&] { m.updateParticipants(map, false, 0); });
  std::vector<uint32_t> shown;
  for (const auto& [pid, e] : m.elements()) shown.push_back(pid);
  EXPECT_EQ(shown, (std::vector<uint32_t>{2, 14}));
  // Logging comes from the roster, not from the filter: the five hidden participants are logged as
  // added too.
  EXPECT_EQ(log.count("A participant:"), 7u);

  log.clear();
  // One departure, one edit and one arrival in a single update, so each of the three log kinds
  // must appear for the right pid. The single modified entry shows that the untouched hidden
  // participants are not logged again.
  map.erase(14);
  map[2].displayName = "renamed";
  map[16] = person(16);
  onQueue([&] { m.updateParticipants(map, false, 0); });
  EXPECT_EQ(log.count("M participant:"), 1u);
  EXPECT_TRUE(log.contains("LM: 0 M participant:{type:0,pi:2,"));
  EXPECT_TRUE(log.contains("LM: 0 A participant:{type:0,pi:16,"));
  EXPECT_TRUE(log.contains("LM: 0 D participant:{type:0,pi:14,"));
  shown.clear();
  for (const auto& [pid, e] : m.elements()) shown.push_back(pid);
  EXPECT_EQ(shown, (std::vector<uint32_t>{2, 16})) << "the departed participant's element is gone";

  log.clear();
  // The same map a second time is the no-change case: neither additions nor modifications may be
  // logged, and elements must survive.
  onQueue([&] { m.updateParticipants(map, false, 0); });
  EXPECT_FALSE(log.contains("A participant:") || log.contains("M participant:"));
  EXPECT_EQ(m.elements().size(), 2u) << "unchanged participants keep their elements";
}

TEST_F(LayoutManagerTest, ParticipantCountRule) {
  struct Case {
    const char* machine;
    size_t shown;
    bool hasValidNum;
    int32_t number;
    uint32_t count;
  };
  // The count is the larger of the shown participants and the reported number less one: 3 shown
  // with 6 reported gives 5, and 3 shown with 1 reported stays 3. For WinDispatcherClient nothing
  // is taken off, so 6 stays 6. Without a valid number the report is ignored, and zero or negative
  // numbers cannot pull the count below what is shown.
  const Case cases[] = {
      {"", 3, true, 6, 5},  {"", 3, false, 6, 3},   {"", 3, true, 1, 3},  {"", 0, true, 0, 0},
      {"", 2, true, 0, 2},  {"WinDispatcherClient", 3, true, 6, 6},        {"WinDispatcherClient", 0, true, 0, 0},
      {"", 0, false, 9, 0}, {"", 1, true, -5, 1},
  };
  // One manager serves the whole table although the machine type changes per row, so the setting
  // has to be read on each roster update and not cached at construction.
  LayoutManager& m = people();
  for (const Case& c : cases) {
    settings().set(SettingsKey::KEY_VESK_MACHINE_TYPE, c.machine);
    ParticipantMap map;
    for (uint32_t pid = 1; pid <= c.shown; ++pid) map[pid] = person(pid);
    onQueue([&] { m.updateParticipants(map, c.hasValidNum, c.number); });
    EXPECT_EQ(m.calcParam()._participantNum, c.count)
        << c.machine << " shown " << c.shown << " valid " << c.hasValidNum << " number " << c.number;
  }
}

TEST_F(LayoutManagerTest, TableWalkAndMissingCalculator) {
  LayoutManager& m = people();
  KZPLAT::LogCapture log;
  // A size of zero returns 0 from both lookups without logging, which matters because tiles
  // without a size are normal input.
  EXPECT_EQ(m.getMin(0, 0, 0.0f, 0, 200), 0);
  EXPECT_EQ(m.getMax(0, 0, 0.0f, 0, 100), 0);
  EXPECT_FALSE(log.contains("LM:get"));
  EXPECT_EQ(m.getMin(1920, 1080, 60.0f, 0, 200), lookupReceiveBandwidth(false, 0, 1920, 1080, 60.0f, 200));
  EXPECT_GT(m.getMax(1920, 1080, 60.0f, 0, 100), 0);

  onQueue([&] {
    // After clear() there is no calculator. The URI update then logs and does nothing more, while
    // the session change finds no element and stays silent.
    m.clear();
    m.updatePeerURI("sip:x");
    m.changeMajorSession(5, true);
  });
  EXPECT_TRUE(log.contains("LM: KZSERVICE::LayoutManager::updatePeerURI, uninitialized calculaotor"));
  EXPECT_FALSE(log.contains("changeMajorSession")) << "no element, nothing logged";
  // Reading last() here relies on the job above having reported at least once; what it reported
  // must be empty, so the owner drops its old streams and participants.
  const SessionLayoutResult& cleared = callback.last();
  EXPECT_TRUE(cleared.streamRequests.empty());
  EXPECT_TRUE(cleared.sdkResult.participants.empty());
}

// ---- SSRCs -------------------------------------------------------------------------------

TEST_F(LayoutManagerTest, OrderedSsrcsFollowPositions) {
  LayoutManager& m = people();
  onQueue([&] {
    VideoRecvParamEx param;
    param.firstStreamId = 100;
    // With ice set, an SSRC follows from the position in the list: start plus index.
    param.basic.ice = true;
    m.updateDecoderParam(param);
  });
  // A current tile for pid 3 that already sits on 102, which is where position 2 leads. Because
  // pid and SSRC both match, the new tile inherits the received state, the reported state and the
  // source id.
  LayoutElement received = askingTile(&m, 3, 640, 360, 15.0f, 1000);
  received._ssrc = 102;
  received._state = kLayoutStateReceived;
  received._sourceId = "src-3";
  std::vector<LayoutElement> tiles = {askingTile(&m, 1, 640, 360, 15.0f, 1000), askingTile(&m, 2, 0, 0, 0.0f),
                                      askingTile(&m, 3, 640, 360, 15.0f, 1000)};
  tiles[1]._ssrc = 55;
  // Traced: index 0 gets 100 and index 2 gets 102. Index 1 has no size and keeps 55, yet its
  // position still counts, so 101 is left as a gap.
  tiles = m.allocateSSRCResrouces(tiles, {received}, 100);
  EXPECT_EQ(tiles[0]._ssrc, 100u);
  EXPECT_EQ(tiles[1]._ssrc, 55u) << "a tile without a valid capability keeps its SSRC";
  EXPECT_EQ(tiles[2]._ssrc, 102u);
  EXPECT_EQ(tiles[0]._state, kLayoutStateRequesting);
  EXPECT_EQ(tiles[2]._state, kLayoutStateReceived);
  EXPECT_EQ(tiles[2]._reportedState, kLayoutStateReceived);
  EXPECT_EQ(tiles[2]._sourceId, "src-3");
}

TEST_F(LayoutManagerTest, WindowSsrcsKeepStayersAndReuseFreedOnes) {
  LayoutManager& m = people();
  onQueue([&] {
    VideoRecvParamEx param;
    param.firstStreamId = 100;
    m.updateDecoderParam(param);
  });
  // The reusable range starts at 100 and is this many SSRCs long, so 100 + window below is the
  // first value just outside it.
  const uint32_t window = std::max(m.calcParam()._resourceNum, m.calcParam()._visableNum);
  auto current = [&](uint32_t pid, uint32_t ssrc, int32_t state) {
    LayoutElement t = askingTile(&m, pid, 640, 360, 15.0f, 1000);
    t._ssrc = ssrc;
    t._state = state;
    t._sourceId = "src-" + std::to_string(pid);
    return t;
  };
  // 1 stays on 101 (received); 2 leaves 100 (received); 9 sits outside the window.
  const std::vector<LayoutElement> before = {current(1, 101, kLayoutStateReceived),
                                             current(2, 100, kLayoutStateReceived),
                                             current(9, 100 + window, kLayoutStateReceived)};
  // Expected path: 1 stays on 101, 3 takes 100 which pid 2 left, 9 cannot keep its SSRC outside
  // the window and gets 102, and 4 gets 103.
  std::vector<LayoutElement> tiles = {askingTile(&m, 1, 640, 360, 15.0f, 1000),
                                      askingTile(&m, 3, 640, 360, 15.0f, 1000),
                                      askingTile(&m, 9, 640, 360, 15.0f, 1000),
                                      askingTile(&m, 4, 640, 360, 15.0f, 1000)};
  tiles = m.allocateSSRCResrouces(tiles, before, 100);
  EXPECT_EQ(tiles[0]._ssrc, 101u);
  EXPECT_EQ(tiles[0]._state, kLayoutStateReceived);
  EXPECT_EQ(tiles[0]._reportedState, kLayoutStateReceived);
  EXPECT_EQ(tiles[1]._ssrc, 100u) << "the newcomer takes the freed SSRC";
  // The allocation state describes the SSRC, where pid 2's stream is still arriving, whereas the
  // reported state describes the new owner, which has no picture of its own yet. Merging the two
  // would show pid 2's video as pid 3's.
  EXPECT_EQ(tiles[1]._state, kLayoutStateReceived);
  EXPECT_EQ(tiles[1]._reportedState, kLayoutStateRequesting) << "the stream there is not its own yet";
  EXPECT_EQ(tiles[1]._sourceId, "src-2");
  // No SSRC left in the window: the lowest unused ones from the start.
  EXPECT_EQ(tiles[2]._ssrc, 102u) << "the current tile outside the window is not reused";
  EXPECT_EQ(tiles[2]._state, kLayoutStateRequesting);
  EXPECT_EQ(tiles[3]._ssrc, 103u);
}

// ---- Requests and SDK result -----------------------------------------------------------------

TEST_F(LayoutManagerTest, H265EntryByDecoderAndHardwareModel) {
  TestPeopleManager& m = people();
  struct Case {
    int sysType;
    const char* model;
    VideoCapability tile;
    VideoCapability dec265;
    std::vector<StreamRequest::Level> levels;
  };
  // The entry ending in 98 is the H.265 one and needs an H.265 decoder capability. The third row
  // shows it limited by a 720p decoder while the H.264 entry follows the 1080p tile. With system
  // type 14 and room model A, a 640x360 tile loses the H.265 entry even though the decoder could
  // take it, while a 1080p tile keeps it; another model on the same system type is not affected.
  const std::vector<Case> cases = {
      {0, "", {640, 360, 15.0f}, {}, {{2, 4, 106}}},
      {0, "", {640, 360, 15.0f}, {1920, 1080, 30.0f}, {{2, 4, 106}, {2, 4, 98}}},
      {0, "", {1920, 1080, 30.0f}, {1280, 720, 60.0f}, {{4, 5, 106}, {3, 6, 98}}},
      {14, KZServiceSettings::kRoomModelA, {640, 360, 15.0f}, {1920, 1080, 30.0f}, {{2, 4, 106}}},
      {14, KZServiceSettings::kRoomModelA, {1920, 1080, 30.0f}, {3840, 2160, 30.0f}, {{4, 5, 106}, {4, 5, 98}}},
      {14, "SomeOtherModel", {640, 360, 15.0f}, {1920, 1080, 30.0f}, {{2, 4, 106}, {2, 4, 98}}},
  };
  for (const Case& c : cases) {
    settings().set(SettingsKey::KEY_SYS_TYPE, c.sysType);
    settings().set(SettingsKey::AndroidRoomSystemProductLine, c.model);
    // Settings and decoder capability change on a live manager, so building requests must look
    // them up per call.
    m.decCap265 = c.dec265;
    LayoutElement t = askingTile(&m, 2, c.tile.width, c.tile.height, c.tile.frameRate, 1234567);
    t._ssrc = 100;
    std::vector<StreamRequest> requests;
    onQueue([&] { requests = m.buildStreamRequests({t}); });
    ASSERT_EQ(requests.size(), 1u);
    // Bits per second are cut to whole kilobits, not rounded: 1234567 becomes 1234.
    EXPECT_EQ(requests[0].kbps, 1234);
    EXPECT_TRUE(requests[0].anyCapability);
    EXPECT_EQ(requests[0].levels, c.levels) << c.sysType << " " << c.model << " " << c.tile.toString();
  }
}

TEST_F(LayoutManagerTest, SdkResultLimitsAndCopiesStates) {
  LayoutManager& m = people();
  // Creates an element for each pid, which the state copy below needs as its target.
  runLayout(roster({2, 4, 6, 8, 10, 12}));
  std::vector<LayoutElement> tiles;
  for (uint32_t pid : {2u, 4u, 6u, 8u, 10u, 12u}) {
    LayoutElement t = askingTile(&m, pid, 640, 360, 15.0f, 1000);
    t._ssrc = 100 + pid;
    // Serves as a marker: finding this state on an element proves that it was copied from the
    // tile.
    t._state = kLayoutStateNoBandwidth;
    tiles.push_back(t);
  }
  SDKLayoutResult result;
  onQueue([&] {
    // Writes through the const accessor to the manager's own parameters, so it is done on the
    // queue. With a limit of 4, pids 2 to 8 are listed, the walk stops at 10 after copying its
    // state, and 12 is not reached.
    const_cast<LayoutCalcParam&>(m.calcParam())._visableNum = 4;
    result = m.buildSDKLayoutResult(tiles);
  });
  ASSERT_EQ(result.participants.size(), 4u);
  EXPECT_EQ(result.participants[3].pid, 8u);
  EXPECT_EQ(m.elements().at(10)._state, kLayoutStateNoBandwidth) << "the tile that ends the walk is copied too";
  EXPECT_NE(m.elements().at(12)._state, kLayoutStateNoBandwidth);
  // The count comes from the roster and not from the list, so it stays 6 although four entries are
  // returned.
  EXPECT_EQ(result.participantsCount, 6);
}

TEST_F(LayoutManagerTest, SdkEntryCarriesTheNameInBase64) {
  LayoutManager& m = people();
  LayoutElement t = askingTile(&m, 2, 640, 360, 15.0f, 1000);
  // 67 bytes. The encoder breaks the line after 54 input bytes, which make 72 characters; the
  // remaining 13 bytes give 20 characters with two padding signs, and no newline follows the last
  // line.
  t._name = "A conference room display name that is longer than fifty-four bytes";
  LayoutElement unnamed = askingTile(&m, 4, 640, 360, 15.0f, 1000);
  unnamed._name.clear();
  SDKLayoutResult result;
  onQueue([&] { result = m.buildSDKLayoutResult({t, unnamed}); });
  ASSERT_EQ(result.participants.size(), 2u);
  EXPECT_EQ(result.participants[0].name,
            "QSBjb25mZXJlbmNlIHJvb20gZGlzcGxheSBuYW1lIHRoYXQgaXMgbG9uZ2VyIHRoYW4gZmlm\n"
            "dHktZm91ciBieXRlcw==");
  EXPECT_EQ(result.participants[1].name, "");
}

TEST_F(LayoutManagerTest, LayoutModeOneNeedsAUIResourceForARequest) {
  LayoutManager& m = people();
  LayoutElement withResource = askingTile(&m, 2, 640, 360, 15.0f, 1000);
  withResource._ssrc = 100;
  withResource._uiResource = 11;
  LayoutElement without = askingTile(&m, 4, 640, 360, 15.0f, 1000);
  without._ssrc = 101;
  std::vector<StreamRequest> requests;
  SDKLayoutResult result;
  onQueue([&] {
    // The manager was built with mode 5, so mode 1 is set directly on its parameters. In this mode
    // a tile without a UI resource yields no stream request but is still listed in the SDK result.
    const_cast<LayoutCalcParam&>(m.calcParam())._layoutMode = 1;
    requests = m.buildStreamRequests({withResource, without});
    result = m.buildSDKLayoutResult({withResource, without});
  });
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].pid, 2u);
  EXPECT_EQ(result.participants.size(), 2u);
}

TEST_F(LayoutManagerTest, CustomOverflowEntriesHaveNoCpuResource) {
  // Has to precede people() and the layout, so that the limit of 3 is in place for what follows.
  settings().set(SettingsKey::maxRecvVideo, 3);
  LayoutManager& m = people();
  runLayout(roster({2, 4, 6, 8}));
  CustomLayoutInfo info;
  // Pid 2 is already a tile, 3 is odd, 4 and 6 fill the two places left under the limit of 3, and
  // 8 no longer fits.
  for (uint32_t pid : {2u, 3u, 4u, 6u, 8u}) {
    CustomLayoutEntry e;
    e.pid = pid;
    info.req.push_back(e);
  }
  LayoutElement t = askingTile(&m, 2, 640, 360, 15.0f, 1000);
  SDKLayoutResult result;
  onQueue([&] {
    m.toggleCustomLayout(true);
    m.customLayout(info);
    const_cast<LayoutCalcParam&>(m.calcParam())._visableNum = 1;
    result = m.buildSDKLayoutResult({t});
  });
  ASSERT_EQ(result.participants.size(), 3u);
  EXPECT_EQ(result.participants[0].pid, 2u);
  EXPECT_EQ(result.participants[1].pid, 4u) << "odd ids (content) and listed ones are skipped";
  EXPECT_EQ(result.participants[2].pid, 6u) << "maxRecvVideo ends the overflow";
  EXPECT_EQ(result.participants[1].layoutState, kLayoutStateNoCpuResource);
  EXPECT_EQ(result.participants[1].ownerState, kLayoutStateNoCpuResource);
}

TEST_F(LayoutManagerTest, GeneratedResultCarriesEveryPart) {
  // Ordered SSRCs make the request at index i predictable as 100 + i.
  runLayout(roster({2, 4}), 4000000, true);
  ASSERT_FALSE(callback.results.empty());
  const SessionLayoutResult& r = callback.last();
  EXPECT_EQ(r.sdkResult.reason, 7);
  // Requests and receive parameters are parallel lists: index i must mean the same stream in both,
  // which the loop checks through the SSRC.
  ASSERT_EQ(r.streamRequests.size(), r.recvParam.subParams.size());
  ASSERT_FALSE(r.streamRequests.empty());
  for (size_t i = 0; i < r.streamRequests.size(); ++i) {
    EXPECT_EQ(r.streamRequests[i].ssrc, 100u + i);
    EXPECT_EQ(r.recvParam.subParams[i].ssrc.value(), r.streamRequests[i].ssrc);
    EXPECT_TRUE(r.recvParam.subParams[i].isrequesting);
    EXPECT_EQ(r.recvParam.subParams[i].surface, nullptr) << "a screen element's id is no renderer";
  }
  EXPECT_EQ(r.sdkResult.participantsCount, 2);
}

// ---- Bandwidth ----------------------------------------------------------------------------

TEST_F(LayoutManagerTest, PeopleBandwidthShares) {
  LayoutManager& m = people();
  // Minima are taken from the manager and not written as literals, so the budgets below stay just
  // above or below a step when the bandwidth table changes.
  const int32_t min180 = m.getMin(320, 180, 15.0f, 0, 200);
  const int32_t min360 = m.getMin(640, 360, 15.0f, 0, 200);
  const int32_t min720 = m.getMin(1280, 720, 15.0f, 0, 200);
  const int32_t audio = m.getAudioBandwidth(0);
  // The cases with min180 - 1 need a budget that misses the tile minimum yet still covers the
  // audio rate; without this condition they would prove nothing.
  ASSERT_GT(min180, audio);
  auto run = [&](uint32_t bw, std::vector<LayoutElement> tiles) {
    onQueue([&] {
      m.updateRecvBandwidth(bw);
      tiles = m.allocateBandwidth(tiles);
    });
    return tiles;
  };

  // One 640x360 tile just above its minimum: the minimum, then up to its maximum.
  auto one = run(min360 + 5000, {askingTile(&m, 2, 640, 360, 15.0f, 0, min360 + 2000)});
  // The budget leaves 5000 above the minimum, but the tile's maximum allows 2000 of it; the other
  // 3000 stay unspent.
  EXPECT_EQ(one[0]._expected.bandwidth, min360 + 2000);

  // Two tiles below the small minimum: both unfunded, even above the audio rate.
  auto two = run(min180 - 1, {askingTile(&m, 2, 320, 180, 15.0f, 0, 900000),
                              askingTile(&m, 4, 320, 180, 15.0f, 0, 900000)});
  EXPECT_EQ(two[0]._state, kLayoutStateNoBandwidth);
  EXPECT_EQ(two[1]._state, kLayoutStateNoBandwidth);
  // A single tile falls back to the audio bandwidth.
  auto single = run(min180 - 1, {askingTile(&m, 2, 320, 180, 15.0f, 0, 900000)});
  EXPECT_EQ(single[0]._state, kLayoutStateRequesting);
  EXPECT_EQ(single[0]._expected.bandwidth, min180 - 1) << "the audio share, then the rest in the first step";

  // 1080p then 180p: the 720p steps fund only the large tile, the walk
  // goes past the small one; the rest is shared up to the maxima.
  auto mixed = run(min360 + min180 + (min720 - min360) + 1000,
                   {askingTile(&m, 2, 1920, 1080, 30.0f, 0, 50000000), askingTile(&m, 4, 320, 180, 15.0f, 0, min180)});
  // The budget adds up to min720 + min180 + 1000. Both tiles get their minimum first, then the
  // large one is raised from the 360p to the 720p minimum. The small tile is already at its
  // maximum, so the last 1000 go to the large one.
  EXPECT_EQ(mixed[1]._expected.bandwidth, min180);
  EXPECT_EQ(mixed[0]._expected.bandwidth, min720 + 1000);

  // No bandwidth at all.
  auto none = run(0, {askingTile(&m, 2, 640, 360, 15.0f, 0, 900000), askingTile(&m, 4, 0, 0, 0.0f)});
  // With a zero budget even the audio fallback does not apply, and a tile that has a size is
  // marked unfunded.
  EXPECT_EQ(none[0]._state, kLayoutStateNoBandwidth);
  EXPECT_NE(none[1]._state, kLayoutStateNoBandwidth) << "a tile without size is left alone";
}

TEST_F(LayoutManagerTest, WeightedRoomShares) {
  settings().set(SettingsKey::KEY_SYS_TYPE, 13);
  LayoutManager& m = people();
  const int32_t min1080 = m.getMin(1920, 1080, 60.0f, 0, 200);
  const int32_t min360 = m.getMin(640, 360, 15.0f, 0, 200);
  // The maxima are far above the budget, so no cap disturbs the split.
  std::vector<LayoutElement> tiles = {askingTile(&m, 2, 1920, 1080, 60.0f, 0, 900000000),
                                      askingTile(&m, 4, 640, 360, 15.0f, 0, 900000000)};
  // One weight unit is worth 1000 here, so the shares read off directly as 144000 and 16000. The 9
  // to 1 ratio equals that of the pixel counts, 1920x1080 against 640x360.
  const int32_t extra = 160 * 1000;  // 144 + 16 weights
  KZPLAT::LogCapture log;
  onQueue([&] {
    m.updateRecvBandwidth(static_cast<uint32_t>(min1080 + min360 + extra));
    tiles = m.allocateBandwidth(tiles);
  });
  EXPECT_TRUE(log.contains("veskroom use new logic to alloc bandwidth"));
  // Subtracting each tile's minimum leaves the weighted part; the minima themselves are paid
  // before weights apply.
  EXPECT_EQ(tiles[0]._expected.bandwidth - min1080, 144 * 1000);
  EXPECT_EQ(tiles[1]._expected.bandwidth - min360, 16 * 1000);
}

TEST_F(LayoutManagerTest, ContentBandwidthSteps) {
  std::unique_ptr<LayoutManager> content;
  onQueue([&] { content = std::make_unique<ContentLayoutManager>(1, &queue, &callback); });
  LayoutManager& m = *content;
  const int32_t min720p5 = m.getMin(1280, 720, 5.0f, 0, 200);
  const int32_t min1080p30 = m.getMin(1920, 1080, 30.0f, 0, 200);
  std::vector<LayoutElement> tiles = {askingTile(&m, 3, 1920, 1080, 30.0f, 0, min1080p30)};
  onQueue([&] {
    // The budget is exactly the 720p5 minimum, so a 1080p30 tile is still funded from the lowest
    // step instead of being refused.
    m.updateRecvBandwidth(static_cast<uint32_t>(min720p5));
    tiles = m.allocateBandwidth(tiles);
  });
  EXPECT_EQ(tiles[0]._expected.bandwidth, min720p5) << "funded with the 720p5 minimum first";
  tiles = {askingTile(&m, 3, 1920, 1080, 30.0f, 0, min1080p30)};
  onQueue([&] {
    // Twice the needed budget shows that the result is limited by the tile's maximum and not by
    // what is available.
    m.updateRecvBandwidth(static_cast<uint32_t>(min1080p30 * 2));
    tiles = m.allocateBandwidth(tiles);
    // Destroyed inside the job because this manager is a local that TearDown() does not know of.
    // The reference m dangles from here on.
    content.reset();
  });
  EXPECT_EQ(tiles[0]._expected.bandwidth, min1080p30) << "raised through the steps to its maximum";
}

TEST_F(LayoutManagerTest, CalculatorChoice) {
  struct Case {
    int32_t mode;
    int sysType;
    bool custom;
    const char* people;
    const char* content;
  };
  // Custom layout outranks the system type, and the system type outranks the mode: mode 2 gives
  // LCM720 normally but LCSY on type 10, and type 13 gives LCRoom despite mode 5. Content ignores
  // mode and system type and reacts to custom layout alone.
  const Case cases[] = {
      {5, 0, false, "LCNS", "LCContent"}, {1, 0, false, "LCNS", "LCContent"},  {6, 0, false, "LCSY", "LCContent"},
      {3, 0, false, "LCSY", "LCContent"}, {2, 0, false, "LCM720", "LCContent"}, {2, 10, false, "LCSY", "LCContent"},
      {5, 13, false, "LCRoom", "LCContent"}, {5, 13, true, "LCCP", "LCCC"},
  };
  // The choice is read from the statistics text. The 11 is the length of "calculator:", and the
  // name runs to the end of that line.
  auto calculatorOf = [](const LayoutManager& m) {
    const std::string text = m.dumpStatistics({});
    const size_t at = text.find("calculator:") + 11;
    return text.substr(at, text.find('\n', at) - at);
  };
  for (const Case& c : cases) {
    // Both settings are written before the managers are built, which is why each row needs a fresh
    // pair.
    KZServiceSettings::setLayoutMode(settings(), SettingsKey::layoutMode, c.mode);
    settings().set(SettingsKey::KEY_SYS_TYPE, c.sysType);
    std::unique_ptr<LayoutManager> people;
    std::unique_ptr<LayoutManager> content;
    onQueue([&] {
      people = std::make_unique<PeopleLayoutManager>(0, &queue, &callback);
      content = std::make_unique<ContentLayoutManager>(1, &queue, &callback);
      people->toggleCustomLayout(c.custom);
      content->toggleCustomLayout(c.custom);
    });
    EXPECT_EQ(calculatorOf(*people), c.people) << c.mode << " " << c.sysType << " " << c.custom;
    EXPECT_EQ(calculatorOf(*content), c.content) << c.mode << " " << c.sysType << " " << c.custom;
    if (c.sysType == 13 && !c.custom) {
      // The room system replaces the configured mode 5 by 4 in its own parameters.
      EXPECT_EQ(people->calcParam()._layoutMode, 4);
    }
    onQueue([&] {
      people.reset();
      content.reset();
    });
  }
}

TEST_F(LayoutManagerTest, RosterRequestForcesAndLimits) {
  LayoutManager& m = people();
  runLayout(roster({2, 4}));
  CustomLayoutInfo info;
  // Pid 2 is in the roster already and need not be forced, whereas 8 is known only from the custom
  // layout.
  for (uint32_t pid : {2u, 8u}) {
    CustomLayoutEntry e;
    e.pid = pid;
    info.req.push_back(e);
  }
  McuRosterReq request;
  onQueue([&] {
    m.toggleCustomLayout(true);
    m.customLayout(info);
    m.setLayoutForceTarget(20);
    m.requestRoster(3, 50);
    m.subscribeRoster(RosterSubscription{{"sip:a"}, 9});
    ConfMgmtInfo cm;
    cm.isRollCall = true;
    cm.rollCallPid = 30;
    cm.isCheckVenue = true;
    // A venue check with pid 0 names nobody, so no 0 may turn up in the forced set.
    cm.venuePid = 0;
    m.updateConfMgmtInfo(cm);
    request = m.buildRosterRequest();
  });
  // Each pid has its own source: 8 from the custom layout, 20 from the force target and 30 from
  // the roll call.
  EXPECT_EQ(request.forced, (std::set<uint32_t>{8, 20, 30}));
  EXPECT_EQ(request.start, 3);
  // Fifty entries were asked for, but the roster holds two people.
  EXPECT_EQ(request.length, 2) << "never more than the participant count";
  EXPECT_EQ(request.sequence, 9);
  EXPECT_EQ(request.subscribed, (std::vector<std::string>{"sip:a"}));
}

// ---- Polling and roll call --------------------------------------------------------------------

class LayoutManagerPollingTest : public LayoutManagerTest {
 protected:
  // Runs during SetUp(), ahead of the first manager. Tests that want system type 5 overwrite it
  // before they call people() or runLayout().
  void configure() override { settings().set(SettingsKey::KEY_SYS_TYPE, 13); }
  static ConfMgmtInfo polling(const std::string& mode, int32_t seconds) {
    ConfMgmtInfo info;
    info.isChairmanMode = true;
    info.chairmanUri = "sip:chair";
    info.chairmanRole = 0;
    info.pollingMode = mode;
    info.pollingTime = seconds;
    return info;
  }
  void update(const ConfMgmtInfo& info) {
    // Uses the manager directly, so people() or runLayout() must have built it first.
    onQueue([&] { manager->updateConfMgmtInfo(info); });
  }
};

TEST_F(LayoutManagerPollingTest, PollingModeTexts) {
  struct Case {
    const char* mode;
    int32_t seconds;
    bool valid;
    uint32_t count;
  };
  // The separator must be an upper-case X and both numbers non-negative. 70000X70000 would be
  // 4,900,000,000 tiles, beyond 32 bits, and 3000000 seconds would be 3,000,000,000 ms, beyond a
  // signed 32-bit value. "0X3" parses and logs nothing, but a page of zero tiles leaves polling
  // off.
  const Case cases[] = {
      {"2X2", 10, true, 4},        {"8X8", 10, true, 64},         {"2x2", 10, false, 0},
      {"-2X2", 10, false, 0},      {"70000X70000", 10, false, 0}, {"2X2", -5, false, 0},
      {"2X2", 3000000, false, 0},  {"0X3", 10, true, 0},
  };
  for (const Case& c : cases) {
    people();
    KZPLAT::LogCapture log;
    update(polling(c.mode, c.seconds));
    const LayoutCalcParam& p = manager->calcParam();
    EXPECT_EQ(p._pollingCount, c.count) << c.mode << " " << c.seconds;
    EXPECT_EQ(log.contains(std::string("LM: 0, invalid polling mode: ") + c.mode), !c.valid) << c.mode;
    EXPECT_EQ(p._pollingMode, c.valid && c.count > 0) << c.mode << " " << c.seconds;
    if (p._pollingMode) {
      EXPECT_EQ(p._pollingInterval, static_cast<uint32_t>(c.seconds) * 1000);
    }
    // The next row starts on a new manager, so polling left on by a valid row cannot make an
    // invalid one look accepted.
    onQueue([&] { manager.reset(); });
  }
}

TEST_F(LayoutManagerPollingTest, PollingTimerRunsRestartsAndStops) {
  runLayout(roster({2, 4, 6}));
  KZPLAT::LogCapture log;
  update(polling("2X2", 10));
  EXPECT_TRUE(log.contains("LM: 0, start polling timer"));
  // The roster count follows the page size of 2X2, not the three people present.
  EXPECT_EQ(manager->calcParam()._rosterCount, 4u);
  // Taken after the update, so the report that the update may cause is not mistaken for the
  // timer's.
  const size_t before = callback.results.size();
  // One millisecond short of the interval, then the last one: the timer must fire at 10000 ms and
  // not before. The following step shows that it repeats.
  advance(9999);
  EXPECT_FALSE(log.contains("LM::handlePollingTimer(), 0"));
  advance(1);
  EXPECT_EQ(log.count("LM::handlePollingTimer(), 0"), 1u);
  EXPECT_EQ(callback.results.size(), before + 1) << "the page is reported at once";
  advance(10000);
  EXPECT_EQ(log.count("LM::handlePollingTimer(), 0"), 2u);

  // A changed interval restarts the running timer, so the next page comes 5000 ms from now and not
  // at the end of the old period.
  update(polling("2X2", 5));
  EXPECT_TRUE(log.contains("LM: 0, restart polling timer, 10000 -> 5000"));
  advance(5000);
  EXPECT_EQ(log.count("LM::handlePollingTimer(), 0"), 3u);

  ConfMgmtInfo rollCall = polling("2X2", 5);
  // Roll call takes precedence: polling stops although the same message still carries a valid mode
  // and time.
  rollCall.isRollCall = true;
  rollCall.rollCallPid = 4;
  update(rollCall);
  EXPECT_TRUE(log.contains("LM: 0, stop polling timer"));
  EXPECT_FALSE(manager->calcParam()._pollingMode);
  // Long enough for four 5000 ms periods, so a timer that was left running would show up in the
  // count.
  advance(20000);
  EXPECT_EQ(log.count("LM::handlePollingTimer(), 0"), 3u);
}

TEST_F(LayoutManagerPollingTest, TypeFivePagesHoldOneTile) {
  settings().set(SettingsKey::KEY_SYS_TYPE, 5);
  people();
  update(polling("2X2", 10));
  // On system type 5 the mode text still switches polling on, but a 2X2 page holds 1 tile instead
  // of 4.
  EXPECT_EQ(manager->calcParam()._pollingCount, 1u);
  EXPECT_TRUE(manager->calcParam()._pollingMode);
}

TEST_F(LayoutManagerPollingTest, RollCallHoldsTheTileUntilItsStreamOrTheTimer) {
  settings().set(SettingsKey::KEY_SYS_TYPE, 5);  // the general calculators
  runLayout(roster({2, 4}));
  ConfMgmtInfo info;
  info.isRollCall = true;
  info.rollCallPid = 4;
  update(info);
  onQueue([&] { manager->generateResult(0); });
  // Looks at the newest report on each call, so the same check works after every step below.
  auto listed = [&](uint32_t pid) {
    for (const SDKLayoutElement& e : callback.last().sdkResult.participants) {
      if (e.pid == pid) return true;
    }
    return false;
  };
  // Asserted first, since a missing tile means "held back" only if the report really is a roll
  // call.
  ASSERT_TRUE(callback.last().rollCall);
  EXPECT_FALSE(listed(4)) << "held back while requesting";
  EXPECT_TRUE(callback.last().sdkResult.delayReport2UI);

  // The stream arrives: shown, and the timer no longer fires.
  VideoSinkRequestedParam sink;
  sink.id = "src-4";
  sink.pid = 4;
  sink.width = 640;
  sink.height = 360;
  KZPLAT::LogCapture log;
  // No generateResult() is needed here: the arriving stream itself triggers the report that lists
  // the tile and ends the hold.
  onQueue([&] { manager->onVideoSinkRequested(sink); });
  EXPECT_TRUE(listed(4));
  EXPECT_FALSE(callback.last().sdkResult.delayReport2UI);
  const size_t reports = callback.results.size();
  // Past the 2000 ms hold, so a timer that had not been cancelled would log and report by now.
  advance(3000);
  EXPECT_FALSE(log.contains("LM::handleRollCallTimer()"));
  EXPECT_EQ(callback.results.size(), reports);

  // Released again: held, then shown requesting after 2000 ms.
  VideoSinkReleasedParam release;
  release.id = "src-4";
  // Losing the stream puts the tile back to requesting and starts a new full hold: still hidden at
  // 1999 ms, listed at 2000 ms even without a picture.
  onQueue([&] { manager->onVideoSinkReleased(release); });
  EXPECT_FALSE(listed(4));
  advance(1999);
  EXPECT_FALSE(listed(4));
  advance(1);
  EXPECT_TRUE(log.contains("LM::handleRollCallTimer(), 0"));
  ASSERT_TRUE(listed(4));
  EXPECT_FALSE(callback.last().sdkResult.delayReport2UI);
}

TEST_F(LayoutManagerPollingTest, DestroyedWithBothTimersRunning) {
  settings().set(SettingsKey::KEY_SYS_TYPE, 5);
  runLayout(roster({2, 4}));
  update(polling("2X2", 1));
  onQueue([&] {
    // Polling first, then roll call held back by a requesting tile; the
    // roll call itself would stop polling, so it is set on the input.
    const_cast<LayoutCalcParam&>(manager->calcParam())._rollCall = true;
    const_cast<LayoutCalcParam&>(manager->calcParam())._rollCallPid = 4;
    manager->generateResult(0);
  });
  // These two checks establish that a roll call hold and polling are active together; otherwise
  // the silence after destruction would prove nothing.
  ASSERT_TRUE(callback.last().sdkResult.delayReport2UI);
  ASSERT_TRUE(manager->calcParam()._pollingMode);
  KZPLAT::LogCapture log;
  onQueue([&] { manager.reset(); });
  EXPECT_TRUE(log.contains("LM:: stop RollVideoRequestingTimer"));
  const size_t reports = callback.results.size();
  // Covers the 1000 ms polling period and the 2000 ms hold. A callback arriving now would run on a
  // destroyed manager.
  advance(5000);
  EXPECT_FALSE(log.contains("LM::handlePollingTimer()"));
  EXPECT_FALSE(log.contains("LM::handleRollCallTimer()"));
  EXPECT_EQ(callback.results.size(), reports);
}

// ---- Quality and statistics ------------------------------------------------------------------

TEST_F(LayoutManagerTest, QualityMeasuresBetweenCalls) {
  // Moves off time 0 before measuring, because the first call divides the frame counts by the
  // clock's reading.
  clock.advanceMs(10000);
  runLayout(roster({2, 4, 6}));
  // A copy, so its SSRCs and pids can still be used after the second runLayout() replaces the
  // manager's layout.
  const std::vector<LayoutElement> tiles = manager->currentLayout();
  ASSERT_GE(tiles.size(), 3u);
  // The frame count is a running total; the manager derives the rate from the difference between
  // two calls.
  auto stream = [](uint64_t frames, uint32_t w, uint32_t h) {
    KZME::VideoRxStreamStatistics s;
    s.decoder.outputCount = frames;
    s.decoder.width = w;
    s.decoder.height = h;
    return s;
  };
  std::map<uint32_t, KZME::VideoRxStreamStatistics> stats;
  stats[tiles[0]._ssrc] = stream(300, 640, 360);
  stats[tiles[1]._ssrc] = stream(100, 320, 180);
  LayoutQuality first;
  onQueue([&] { first = manager->getLayoutQuality(stats); });
  uint64_t expected = 0;
  for (const LayoutElement& t : tiles) {
    // Cut to an integer per tile before adding, as the sum would differ if the fraction were
    // dropped once at the end.
    expected += static_cast<uint64_t>(static_cast<double>(t._expected.width) * t._expected.height * t._expected.frameRate);
  }
  EXPECT_EQ(first.expected, expected);
  // From time 0: the frame counts over the clock's whole reading.
  const double seconds = static_cast<double>(clock.nowMs()) / 1000.0;
  // The third tile has no statistics: it counts as expected but adds nothing to the received sum.
  EXPECT_EQ(first.received, static_cast<uint64_t>(640.0 * 360 * (300 / seconds)) +
                                static_cast<uint64_t>(320.0 * 180 * (100 / seconds)));

  clock.advanceMs(1000);
  stats[tiles[0]._ssrc] = stream(330, 640, 360);  // 30 fps
  stats[tiles[1]._ssrc] = stream(200, 320, 180);  // 100 fps: discarded
  LayoutQuality second;
  onQueue([&] { second = manager->getLayoutQuality(stats); });
  // 330 - 300 frames in one second is 30 fps, giving 6,912,000 pixels per second. The other
  // stream's 100 fps is implausible and contributes nothing.
  EXPECT_EQ(second.received, 640u * 360 * 30);

  // A video-muted tile counts in neither rate.
  ParticipantMap map = roster({2, 4, 6});
  map[tiles[0]._pid].videoMute = 1;
  runLayout(map);
  clock.advanceMs(1000);
  stats[tiles[0]._ssrc] = stream(360, 640, 360);
  stats[tiles[1]._ssrc] = stream(210, 320, 180);
  LayoutQuality third;
  KZPLAT::LogCapture log;
  onQueue([&] { third = manager->getLayoutQuality(stats); });
  EXPECT_TRUE(log.contains("videoMuteReason = 0 isVideoMute = 1"));
  // The discarded reading of 200 frames still became the new baseline: 210 - 200 in one second is
  // 10 fps. The muted tile's 30 new frames are left out.
  EXPECT_EQ(third.received, 320u * 180 * 10);
}

TEST_F(LayoutManagerTest, StatisticsText) {
  // Mode 6 selects LCSY, the name expected in the text below, and has to be set before runLayout()
  // builds the manager.
  KZServiceSettings::setLayoutMode(settings(), SettingsKey::layoutMode, 6);
  ParticipantMap map = roster({2, 4});
  map[2].displayName = "Ann";
  map[4].displayName = "Bob";
  runLayout(map, 2000000);
  const std::vector<LayoutElement> tiles = manager->currentLayout();
  ASSERT_EQ(tiles.size(), 2u);
  ASSERT_EQ(tiles[0]._pid, 2u);
  onQueue([&] { manager->setLayoutForceTarget(4); });
  VideoRxStreamSummary first;
  // Statistics are matched to tiles by SSRC. The second tile gets no summary, which exercises the
  // "no video statistics" branch.
  first.ssrc = tiles[0]._ssrc;
  first.frameRate = 29.5f;
  // Printed as 812kb: the bitrate is cut to whole thousands. Width and height stay unset, hence
  // the 0x0 in the text.
  first.bitrate = 812345;
  first.delay = 40;
  const std::string text = manager->dumpStatistics({first});
  const std::string expected =
      "---------- session: 0, rxBandwidth:2000000 ----------\n"
      "sContent:0, vContent:0, pContent:0, forcePid:4, pcount: 2, calculator:LCSY\n\n"
      "dn:Ann,pi:2,ssrc:" + std::to_string(tiles[0]._ssrc) + ",exp:" + tiles[0]._expected.toString() + "\n"
      "state:kLayoutStateRequesting, datasource:\n"
      "res:(0x0),fps:29.50,bps:812kb,delay:40ms\n\n"
      "dn:Bob,pi:4,ssrc:" + std::to_string(tiles[1]._ssrc) + ",exp:" + tiles[1]._expected.toString() + "\n"
      "state:kLayoutStateRequesting, datasource:\n"
      "no video statistics\n\n";
  EXPECT_EQ(text, expected);

  // Clearing removes the calculator, and the dump must still work and name it unknown.
  onQueue([&] { manager->clear(); });
  EXPECT_NE(manager->dumpStatistics({}).find("calculator:unknown\n\n"), std::string::npos);
}

}  // namespace
}  // namespace KZSERVICE
