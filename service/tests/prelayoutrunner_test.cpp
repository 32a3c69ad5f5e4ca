/*
 * Tests the code that turns a UI layout request plus the conference roster into custom layouts.
 * The first tests call static helpers on plain data; the later ones drive four runners through a
 * shared fixture with a real roster and layout manager. A test feeds the roster, calls
 * requestLayout on the queue, then checks either the entries that reached a session's layout or
 * the roster ranges and subscriptions the runner asked its owner for. When data is missing, the
 * test plays the owner's part: it feeds the new roster and then calls onRosterUpdated itself. In
 * these rosters the person at index i has pid 2i+2 and call URI "sip:<pid>", so index 3 is pid 8.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/prelayout/PreLayoutRunnerNormal.h"
#include "service/src/prelayout/PreLayoutRunnerPaging.h"
#include "service/src/prelayout/PreLayoutRunnerPolling.h"
#include "service/tests/PreLayoutTestSupport.h"

namespace KZSERVICE {
namespace {

using prelayouttest::autoPollingRequest;
using prelayouttest::commonView;
using prelayouttest::entryPids;
using prelayouttest::feedRoster;
using prelayouttest::normalRequest;
using prelayouttest::peopleRoster;
using prelayouttest::RosterRequest;

// The session type comes last because it has a default; the tests here leave it at 0 and tell keys
// apart by session, call URI and pid.
RosterKey runnerKey(int32_t sessionId, const std::string& callUri, uint32_t pid, int32_t sessionType = 0) {
  RosterKey key;
  key.sessionId = sessionId;
  key.sessionType = sessionType;
  key.callUri = callUri;
  key.pid = pid;
  return key;
}

// ---- Base: presets and entry builders ----------------------------------------------------------

TEST(PreLayoutRunnerBaseTest, EntryPresets) {
  struct Case {
    int32_t resolution;
    int32_t quality;
    uint32_t w;
    uint32_t h;
    int32_t q;
  };
  // Resolutions 0 to 5 map to fixed sizes from 160x90 up to 3840x2160, and a value outside that
  // range (6, -1) gives 0x0. Quality 2 gives q 100 and 1 gives 200, while the other values tried
  // (0, 7, -3) fall to 300.
  const Case cases[] = {{3, 2, 1280, 720, 100}, {0, 1, 160, 90, 200},   {5, 0, 3840, 2160, 300},
                        {1, 7, 320, 180, 300},  {6, 2, 0, 0, 100},      {-1, -3, 0, 0, 300},
                        {4, 1, 1920, 1080, 200}, {2, 2, 640, 360, 100}};
  for (const Case& c : cases) {
    // Packs both inputs into one number for the failure message: resolution 3 with quality 2 shows
    // as 302.
    SCOPED_TRACE(c.resolution * 100 + c.quality);
    UIViewBasicInfo view;
    view.resolution = c.resolution;
    view.quality = c.quality;
    view.reqFace = true;
    view.renderDeviceId = "render-1";
    CustomLayoutEntry entry;
    // A value other than the expected 200, so the check below proves that makeEntry overwrites p
    // rather than leaving what the caller had.
    entry.p = 7;
    // The size, q, reqFace and device come from the view, while the session and pid come from the
    // key.
    PreLayoutRunnerBase::makeEntry(view, runnerKey(2, "a", 17), entry);
    EXPECT_EQ(entry.w, c.w);
    EXPECT_EQ(entry.h, c.h);
    EXPECT_EQ(entry.q, c.q);
    EXPECT_EQ(entry.p, 200);
    EXPECT_EQ(entry.sid, 2);
    EXPECT_EQ(entry.pid, 17u);
    EXPECT_TRUE(entry.reqFace);
    EXPECT_EQ(entry.ed, "render-1");
  }
}

TEST(PreLayoutRunnerBaseTest, EntriesFromKeysAndForcedMap) {
  // Starts with one stale entry to show that the helper replaces the output vector instead of
  // appending to it.
  std::vector<CustomLayoutEntry> entries{CustomLayoutEntry()};
  const std::vector<UIViewBasicInfo> views(4, prelayouttest::view());
  // Four views but two keys give two entries: the shorter of the two lists sets the count. The
  // next call has no views and one key, and must leave the output empty.
  PreLayoutRunnerBase::buildEntriesFromKeys(views, {runnerKey(0, "a", 5), runnerKey(0, "b", 6)}, entries);
  EXPECT_EQ(entryPids(entries), (std::vector<uint32_t>{5, 6}));
  PreLayoutRunnerBase::buildEntriesFromKeys({}, {runnerKey(0, "a", 5)}, entries);
  EXPECT_TRUE(entries.empty());

  // The old entry for session 7 must be gone afterwards, as the map is rebuilt from the views. A
  // view with an empty call URI pins nobody and adds nothing, and "a" and "c" keep their view
  // order within session 0.
  SessionCallUriMap map{{7, {"old"}}};
  PreLayoutRunnerBase::buildForcedCallUriMap(
      {commonView(0, "a"), commonView(1, "b"), commonView(0, ""), commonView(0, "c")}, map);
  EXPECT_EQ(map, (SessionCallUriMap{{0, {"a", "c"}}, {1, {"b"}}}));
}

TEST(PreLayoutRunnerBaseTest, EntriesByRequestList) {
  struct Case {
    const char* name;
    std::vector<UICommonReqElement> views;
    std::vector<RosterKey> keys;
    std::vector<uint32_t> pids;
  };
  // A pinned view needs both its session and its call URI to match a key; a free view takes the
  // next unused key whose session has the same parity. Parity is signed, as with C++'s remainder,
  // where -1 % 2 is -1: session -1 and session 1 are therefore different classes. So a free view
  // of session 1 skips sessions 0 and 2 and takes pid 7 from session 3. Views that find no key add
  // no entry.
  const Case cases[] = {
      {"pinned first, then free", {commonView(0, "b"), commonView(0)}, {runnerKey(0, "a", 5), runnerKey(0, "b", 6)},
       {6, 5}},
      {"pinned call URI missing", {commonView(0, "x"), commonView(0)}, {runnerKey(0, "a", 5)}, {5}},
      {"pinned in another session", {commonView(1, "a")}, {runnerKey(0, "a", 5)}, {}},
      {"odd view skips even sessions", {commonView(1)},
       {runnerKey(0, "a", 2), runnerKey(2, "b", 4), runnerKey(3, "c", 7)}, {7}},
      {"-1 is not 1", {commonView(-1)}, {runnerKey(1, "a", 9), runnerKey(-1, "b", 11)}, {11}},
      {"1 is not -1", {commonView(1)}, {runnerKey(-1, "b", 11), runnerKey(1, "a", 9)}, {9}},
      {"more free views than keys", {commonView(0), commonView(0), commonView(0)}, {runnerKey(0, "a", 5)}, {5}},
      {"no views", {}, {runnerKey(0, "a", 5)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CustomLayoutEntry> entries;
    PreLayoutRunnerBase::buildEntriesByReqList(c.views, c.keys, entries);
    EXPECT_EQ(entryPids(entries), c.pids);
  }
}

// ---- Runners on a real roster and layout manager ------------------------------------------------

// People session 0 and content session 1 with their layouts; the runners
// report to a recording owner.
class PreLayoutRunnerTest : public layoutextest::LayoutExTest {
 protected:
  // The base set-up has to run first, since the runners take raw pointers to its queue, roster and
  // layout manager. They are also built on that queue, the same one the tests call them on.
  void SetUp() override {
    layoutextest::LayoutExTest::SetUp();
    twoLayouts();
    onQueue([this] {
      normal = std::make_unique<PreLayoutRunnerNormal>(&queue, roster.get(), &lmx(), &runnerOwner);
      paging = std::make_unique<PreLayoutRunnerPaging>(&queue, roster.get(), &lmx(), &runnerOwner);
      autoPolling = std::make_unique<PreLayoutRunnerAutoPolling>(&queue, roster.get(), &lmx(), &runnerOwner);
      manualPolling = std::make_unique<PreLayoutRunnerManualPolling>(&queue, roster.get(), &lmx(), &runnerOwner);
    });
  }
  // The runners go first, and on the queue, because they point into objects that belong to the
  // base fixture; tearing the base down earlier would leave those pointers dangling.
  void TearDown() override {
    onQueue([this] {
      normal.reset();
      paging.reset();
      autoPolling.reset();
      manualPolling.reset();
    });
    layoutextest::LayoutExTest::TearDown();
  }
  // Only fills the roster. It does not tell a runner about the change, so a test that expects a
  // reaction must call onRosterUpdated afterwards.
  void setRoster(const ParticipantMap& people, int32_t total, const ParticipantMap& content = {}) {
    onQueue([&] { feedRoster(*roster, people, total, content); });
  }
  // The last custom layout's entries of a session.
  std::vector<uint32_t> shown(int32_t sid = 0) {
    std::vector<uint32_t> pids;
    // Copies the pids out while on the queue, so the caller compares a snapshot and not live
    // layout data. The local is captured by reference, which relies on onQueue returning only
    // after the lambda has run.
    onQueue([&] { pids = entryPids(lmx().layouts().at(sid)->calcParam().custom.req); });
    return pids;
  }
  // One polling period, and the due ticks run.
  void tick() { advance(1000); }

  // Collects the range requests and subscriptions of all four runners in one place, so tests with
  // several phases clear it between them. It is declared before the runners and so outlives them.
  prelayouttest::RecordingRunnerOwner runnerOwner;
  std::unique_ptr<PreLayoutRunnerNormal> normal;
  std::unique_ptr<PreLayoutRunnerPaging> paging;
  std::unique_ptr<PreLayoutRunnerAutoPolling> autoPolling;
  std::unique_ptr<PreLayoutRunnerManualPolling> manualPolling;
};

TEST_F(PreLayoutRunnerTest, NormalAutoModeFillsFreeViewsByParity) {
  setRoster(peopleRoster(5), 5, {{12, layouttest::participant(12, "sip:12")}});
  UILayoutReq req = normalRequest(3);
  // Adds a fourth view in session 1 to the three for people, so the two parities are served from
  // one request: pids 2, 4 and 6 go to session 0 and pid 12 goes to session 1.
  req.commonReq.reqList.push_back(commonView(1));
  KZPLAT::LogCapture log;
  onQueue([&] { normal->requestLayout(req); });
  EXPECT_EQ(normal->mode(), PreLayoutRunnerNormal::kModeAuto);
  EXPECT_TRUE(log.contains("PreLayoutManager: PreLayoutRunnerNormal runInAuto."));
  EXPECT_EQ(shown(0), (std::vector<uint32_t>{2, 4, 6}));
  EXPECT_EQ(shown(1), (std::vector<uint32_t>{12})) << "the odd view takes the content key";
  onQueue([&] {
    const CustomLayoutInfo& custom = lmx().layouts().at(0)->calcParam().custom;
    EXPECT_EQ(custom.layoutMode, "1+N");
    EXPECT_EQ(custom.customId, 0);
    EXPECT_FALSE(custom.immediate);
    EXPECT_EQ(custom.req.at(0).w, 640u);
  });
  EXPECT_TRUE(runnerOwner.ranges.empty()) << "the roster holds more than four entries";
  EXPECT_TRUE(runnerOwner.subscriptions.empty());
}

TEST_F(PreLayoutRunnerTest, NormalPinnedCallUriMissingSubscribesAndWaitsForTheRoster) {
  setRoster(peopleRoster(3), 3);
  UILayoutReq req = normalRequest(1);
  // The pinned view goes in front of the free one, so once "sip:40" arrives its entry must come
  // first in the layout.
  req.commonReq.reqList.insert(req.commonReq.reqList.begin(), commonView(0, "sip:40"));
  KZPLAT::LogCapture log;
  onQueue([&] { normal->requestLayout(req); });
  EXPECT_TRUE(log.contains("PreLayoutManager: UI force calluri list not exist in roster, subscribe it."));
  EXPECT_EQ(runnerOwner.subscriptions, (std::vector<SessionCallUriMap>{{{0, {"sip:40"}}}}));
  // While the pinned person is missing, nothing is laid out at all, not even the free view that
  // pid 2 could fill.
  EXPECT_EQ(log.count("LayoutManagerEx::customLayout()"), 0u);

  ParticipantMap people = peopleRoster(3);
  people[40] = layouttest::participant(40, "sip:40");
  // Places the newcomer right behind the three people already at indexes 0 to 2. The total of 4
  // passed below has to agree with that.
  people[40].index = 3;
  setRoster(people, 4);
  onQueue([&] { normal->onRosterUpdated(); });
  EXPECT_EQ(shown(), (std::vector<uint32_t>{40, 2}));
}

TEST_F(PreLayoutRunnerTest, NormalAsksForTheFirstRangeWhenTheRosterIsShort) {
  struct Case {
    int32_t people;
    int32_t length;
  };
  // The length asked for is the smaller of the view count and the conference total: min(7, 20) is
  // 7 and min(7, 5) is 5. The three people already held are laid out at once, without waiting for
  // the answer.
  for (const Case& c : {Case{20, 7}, Case{5, 5}}) {
    SCOPED_TRACE(c.people);
    runnerOwner.clear();
    setRoster(peopleRoster(3), c.people);
    onQueue([&] { normal->requestLayout(normalRequest(7)); });
    EXPECT_EQ(runnerOwner.ranges, (std::vector<RosterRequest>{{0, c.length, false, {}}}));
    EXPECT_EQ(shown(), (std::vector<uint32_t>{2, 4, 6}));
  }
}

TEST_F(PreLayoutRunnerTest, NormalOrderListPutsContentSpeakerAndListFirst) {
  setRoster(peopleRoster(5), 5, {{12, layouttest::participant(12, "sip:12")}});
  // Makes pid 8 the active speaker of session 0. It is not in the order list, so its place ahead
  // of 6 and 4 can only come from speaking.
  onQueue([&] { roster->onActiveSpeakerChanged(0, 8); });
  UILayoutReq req = normalRequest(6);
  req.commonReq.callUriOrderListByConfMgmt = {"sip:6", "sip:4"};
  KZPLAT::LogCapture log;
  onQueue([&] { normal->requestLayout(req); });
  EXPECT_EQ(normal->mode(), PreLayoutRunnerNormal::kModeOrderList);
  EXPECT_TRUE(log.contains("PreLayoutManager: PreLayoutRunnerNormal runInOrderList."));
  EXPECT_EQ(shown(1), (std::vector<uint32_t>{12}));
  // Speaker 8 comes first, then the list's 6 and 4, then the rest in roster order, 2 and 10. With
  // content pid 12 in session 1 that makes six entries for six views.
  EXPECT_EQ(shown(0), (std::vector<uint32_t>{8, 6, 4, 2, 10}));

  // A pinned call URI still missing when the roster changes keeps its view,
  // unfilled.
  req.commonReq.reqList[0].callUri = "sip:40";
  onQueue([&] { normal->requestLayout(req); });
  // The repeated request alone is not enough here; the roster change makes the runner lay out with
  // what it has. The missing person shows as pid 0 and takes up a place, so pid 10, last in the
  // order before, drops out.
  onQueue([&] { normal->onRosterUpdated(); });
  EXPECT_EQ(shown(0), (std::vector<uint32_t>{0, 8, 6, 4, 2}));
}

TEST_F(PreLayoutRunnerTest, NormalRejectsPagesAndPollingThenIgnoresRosterChanges) {
  setRoster(peopleRoster(3), 3);
  // An accepted request comes first, so the test also shows that a refused one cancels it: the
  // mode returns to none and a later roster change lays out nothing.
  onQueue([&] { normal->requestLayout(normalRequest(2)); });
  UILayoutReq page = normalRequest(2);
  page.pageIndex = 1;
  // Created after the first request, so that request's own layout is not counted in the check for
  // zero below.
  KZPLAT::LogCapture log;
  onQueue([&] { normal->requestLayout(page); });
  EXPECT_TRUE(log.contains("PreLayoutManager: PreLayoutRunnerNormal requestLayout parameter error."));
  EXPECT_EQ(normal->mode(), PreLayoutRunnerNormal::kModeNone);
  onQueue([&] { normal->onRosterUpdated(); });
  EXPECT_EQ(log.count("LayoutManagerEx::customLayout()"), 0u);
}

// ---- Paging --------------------------------------------------------------------------------------

TEST(PreLayoutRunnerPagingStartTest, PageStarts) {
  struct Case {
    int32_t pageIndex;
    int32_t perPage;
    int64_t start;
  };
  // Page 1 starts at 0; later pages start at (page - 1) * perPage - 1, so page 10 of 16 gives 9 *
  // 16 - 1 = 143. The last row needs 64-bit arithmetic: the product is about 4.6e18, far beyond
  // int32_t but within int64_t.
  const Case cases[] = {{1, 4, 0},
                        {2, 4, 3},
                        {3, 4, 7},
                        {10, 16, 143},
                        {INT32_MAX, INT32_MAX, (int64_t{INT32_MAX} - 1) * INT32_MAX - 1}};
  for (const Case& c : cases) {
    UILayoutReq req;
    req.pageIndex = c.pageIndex;
    req.maxViewCountPerPage = c.perPage;
    EXPECT_EQ(PreLayoutRunnerPaging::pageStart(req), c.start) << c.pageIndex;
  }
}

// The number of views is separate from the page size, so a test can ask for a valid page with no
// views to put it in.
UILayoutReq pageRequest(int32_t pageIndex, int32_t perPage, size_t views) {
  UILayoutReq req = normalRequest(views);
  req.pageIndex = pageIndex;
  req.maxViewCountPerPage = perPage;
  return req;
}

TEST_F(PreLayoutRunnerTest, PagingSmallConferenceAsksForTheWholeRosterAndLaysOutThePage) {
  setRoster(peopleRoster(10), 50);
  // Page 2 of 4 starts at key 3. The roster holds 10 of 50 people, enough for keys 3 to 6, so the
  // page appears at once while the remaining people are requested.
  onQueue([&] { paging->requestLayout(pageRequest(2, 4, 4)); });
  EXPECT_EQ(runnerOwner.ranges, (std::vector<RosterRequest>{{0, 50, false, {}}}));
  EXPECT_EQ(shown(), (std::vector<uint32_t>{8, 10, 12, 14})) << "keys 3 to 6";

  // Held now: no new request.
  runnerOwner.clear();
  // With all 50 people held there is nothing left to ask for. Page 3 starts at 2 * 4 - 1 = 7,
  // which is pid 16.
  setRoster(peopleRoster(50), 50);
  onQueue([&] { paging->requestLayout(pageRequest(3, 4, 4)); });
  EXPECT_TRUE(runnerOwner.ranges.empty());
  EXPECT_EQ(shown(), (std::vector<uint32_t>{16, 18, 20, 22}));
}

TEST_F(PreLayoutRunnerTest, PagingLargeConferenceRequestsTheWindowAndLaysOutOnTheRosterChange) {
  setRoster(peopleRoster(20), 300);
  KZPLAT::LogCapture log;
  // Page 10 starts at 143, but only indexes 0 to 19 are held. The runner asks for 128 entries from
  // 143 on and lays out nothing until they arrive.
  onQueue([&] { paging->requestLayout(pageRequest(10, 16, 16)); });
  EXPECT_EQ(runnerOwner.ranges, (std::vector<RosterRequest>{{143, 128, false, {}}}));
  EXPECT_EQ(log.count("LayoutManagerEx::customLayout()"), 0u);

  // Answers the request with exactly the window asked for, indexes 143 to 270. The runner must now
  // subtract the window's start, since index 143 sits at position 0 of the keys it holds.
  setRoster(peopleRoster(128, 143), 300);
  onQueue([&] { paging->onRosterUpdated(); });
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < 16; ++i) expected.push_back(2 * (143 + i) + 2);
  EXPECT_EQ(shown(), expected) << "positions 0 to 15 of the window's keys";

  // The next page lies inside the window: no request.
  runnerOwner.clear();
  // Page 11 starts at 10 * 16 - 1 = 159 and ends at 174, inside the held 143 to 270. Its first pid
  // is 2 * 159 + 2 = 320.
  onQueue([&] { paging->requestLayout(pageRequest(11, 16, 16)); });
  EXPECT_TRUE(runnerOwner.ranges.empty());
  EXPECT_EQ(shown().front(), 2u * (143 + 16) + 2);

  // An early page in a large conference asks for the first 128 entries.
  runnerOwner.clear();
  // Page 2 starts at 15, which the held window does not cover. The request begins at 0 and not at
  // 15.
  onQueue([&] { paging->requestLayout(pageRequest(2, 16, 16)); });
  EXPECT_EQ(runnerOwner.ranges, (std::vector<RosterRequest>{{0, 128, false, {}}}));
}

TEST_F(PreLayoutRunnerTest, PagingRefusesBadPagesAndStartsPastThePeople) {
  setRoster(peopleRoster(10), 50);
  struct Case {
    UILayoutReq req;
    const char* line;
    bool viewsLine;
  };
  // Page 2 of 61 starts at 60, past the 50 people. The second row checks that a huge start is
  // compared and logged in full, not cut to 32 bits. The other rows have no views, page 0 and page
  // size 0, and are refused before a start matters.
  const Case cases[] = {
      {pageRequest(2, 61, 4), "PreLayoutManager: startIndex > totalPeopleCount, startIndex=60, totalPeopleCount=50",
       false},
      {pageRequest(INT32_MAX, INT32_MAX, 4), "startIndex=4611686011984936961, totalPeopleCount=50", false},
      {pageRequest(1, 4, 0), "PreLayoutManager: PreLayoutRunnerPaging requestLayout parameter error.", true},
      {pageRequest(0, 4, 4), "PreLayoutManager: PreLayoutRunnerPaging requestLayout parameter error.", false},
      {pageRequest(1, 0, 4), "PreLayoutManager: PreLayoutRunnerPaging requestLayout parameter error.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    KZPLAT::LogCapture log;
    onQueue([&] { paging->requestLayout(c.req); });
    EXPECT_TRUE(log.contains(c.line));
    // A request without views logs this general line as well as the paging runner's own; the other
    // refusals must not log it.
    EXPECT_EQ(log.contains("PreLayoutManager: requestLayout parameter error."), c.viewsLine);
    EXPECT_TRUE(runnerOwner.ranges.empty());
    EXPECT_EQ(log.count("LayoutManagerEx::customLayout()"), 0u);
  }
}

TEST_F(PreLayoutRunnerTest, PagingPutsTheOrderListFirstAndLeavesContentOut) {
  setRoster(peopleRoster(5), 20, {{12, layouttest::participant(12, "sip:12")}});
  UILayoutReq req = pageRequest(1, 4, 4);
  // Two of these are held and "sip:77" is not. The missing one is subscribed but, unlike a pinned
  // call URI in the normal runner, does not hold the layout back: 8 and 4 lead, then 2 and 6 fill
  // the page.
  req.commonReq.callUriOrderListByConfMgmt = {"sip:8", "sip:4", "sip:77"};
  KZPLAT::LogCapture log;
  onQueue([&] { paging->requestLayout(req); });
  EXPECT_TRUE(log.contains("PreLayoutManager: calluri order list not exist in roster, subscribe it."));
  EXPECT_EQ(runnerOwner.subscriptions.size(), 1u);
  EXPECT_EQ(shown(0), (std::vector<uint32_t>{8, 4, 2, 6}));
  EXPECT_TRUE(shown(1).empty());

  // Past the keys the roster holds: the error line, the layout stays.
  onQueue([&] { paging->requestLayout(pageRequest(3, 4, 4)); });
  EXPECT_TRUE(log.contains("PreLayoutManager: runInPaging error, roster is not enough for paging."));
  EXPECT_EQ(shown(0), (std::vector<uint32_t>{8, 4, 2, 6}));
}

// ---- Polling -------------------------------------------------------------------------------------

TEST_F(PreLayoutRunnerTest, AutoPollingRefusesBadRequests) {
  setRoster(peopleRoster(10), 10);
  struct Case {
    UILayoutReq req;
    const char* line;
  };
  UILayoutReq wrongMode = autoPollingRequest(4);
  // Layout mode 2 is what the manual polling requests further down use, and this runner must turn
  // it away.
  wrongMode.layoutMode = 2;
  // The first row has a polling interval of 0 and the second has no polled views; both give the
  // same parameter line, while the wrong mode has its own.
  const Case cases[] = {
      {autoPollingRequest(4, 0, 0), "PreLayoutManager: requestLayout parameter error, autoPolling parameter error."},
      {autoPollingRequest(0), "PreLayoutManager: requestLayout parameter error, autoPolling parameter error."},
      {wrongMode, "PreLayoutManager: requestLayout parameter error, autoPolling mode error."},
  };
  for (const Case& c : cases) {
    KZPLAT::LogCapture log;
    onQueue([&] { autoPolling->requestLayout(c.req); });
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_FALSE(autoPolling->allTimerArmed());
    EXPECT_EQ(autoPolling->pollingKind(), PreLayoutRunnerAutoPolling::kPollingNone);
  }
  EXPECT_TRUE(runnerOwner.ranges.empty());
}

TEST_F(PreLayoutRunnerTest, AutoPollingWalksRosterWindowsAndPausesResumesStops) {
  // Nobody is held, but the total is 10, and the total alone drives the windows. The request
  // itself asks for the first one and each tick for the next.
  setRoster({}, 10);
  onQueue([&] { autoPolling->requestLayout(autoPollingRequest(4)); });
  tick();
  tick();
  tick();
  // Four views over ten people give windows at 0, 4 and 8, the last cut to the two people left,
  // and then the walk wraps to 0. Only the first window after the start carries the true flag.
  EXPECT_EQ(runnerOwner.ranges, (std::vector<RosterRequest>{
                                    {0, 4, true, {}}, {4, 4, false, {}}, {8, 2, false, {}}, {0, 4, false, {}}}));

  // The window's roster arrives: the layout follows.
  tick();  // (4, 4)
  setRoster(peopleRoster(4, 4), 10);
  onQueue([&] { autoPolling->onRosterUpdated(); });
  EXPECT_EQ(shown(), (std::vector<uint32_t>{10, 12, 14, 16}));

  runnerOwner.clear();
  // The second argument selects the action: 0 starts, 2 pauses, 3 resumes and 1 stops.
  onQueue([&] { autoPolling->requestLayout(autoPollingRequest(4, 2)); });
  EXPECT_FALSE(autoPolling->allTimerArmed());
  advance(5000);
  EXPECT_TRUE(runnerOwner.ranges.empty()) << "paused";
  onQueue([&] { autoPolling->requestLayout(autoPollingRequest(4, 3)); });
  tick();
  // The last window before the pause was (4, 4), so the first tick after resuming asks for (8, 2).
  // A restart from 0 would fail here.
  EXPECT_EQ(runnerOwner.ranges, (std::vector<RosterRequest>{{8, 2, false, {}}})) << "resumed where it paused";
  onQueue([&] { autoPolling->requestLayout(autoPollingRequest(4, 1)); });
  EXPECT_FALSE(autoPolling->allTimerArmed());
  // Stopping sends the owner one last request with an empty range.
  EXPECT_EQ(runnerOwner.ranges.back(), (RosterRequest{0, 0, false, {}}));
}

TEST_F(PreLayoutRunnerTest, AutoPollingStartLaysOutAWindowTheRosterHolds) {
  setRoster(peopleRoster(10), 10);
  UILayoutReq req = autoPollingRequest(4);
  // One free fixed view beside the four polled ones. Polled views take the first keys, pids 2 to
  // 8, and the fixed view gets the next, pid 10.
  req.commonReq.reqList = {commonView(0)};
  onQueue([&] { autoPolling->requestLayout(req); });
  EXPECT_TRUE(runnerOwner.ranges.empty());
  EXPECT_EQ(shown(), (std::vector<uint32_t>{2, 4, 6, 8, 10})) << "polled views, then the fixed one";

  // Pinned fixed views are subscribed with the window.
  req.commonReq.reqList = {commonView(0, "sip:20")};
  onQueue([&] { autoPolling->requestLayout(req); });
  // All ten people, "sip:20" among them, are already held, yet a pinned view still causes a
  // request: the window and the subscription travel together in one call.
  EXPECT_EQ(runnerOwner.ranges, (std::vector<RosterRequest>{{0, 4, true, {{0, {"sip:20"}}}}}));
}

TEST_F(PreLayoutRunnerTest, AutoPollingCyclesThroughTheCallUriList) {
  setRoster(peopleRoster(10), 10);
  std::vector<std::string> uris;
  // Builds "sip:2" to "sip:20", the same ten people the roster holds, so each step of the list can
  // be laid out.
  for (uint32_t pid = 2; pid <= 20; pid += 2) uris.push_back("sip:" + std::to_string(pid));
  onQueue([&] { autoPolling->requestLayout(autoPollingRequest(4, 0, 1000, uris)); });
  // The whole list is subscribed once at the start, so the later ticks need no further
  // subscriptions.
  EXPECT_EQ(runnerOwner.subscriptions, (std::vector<SessionCallUriMap>{{{0, uris}}}));
  EXPECT_EQ(shown(), (std::vector<uint32_t>{2, 4, 6, 8}));
  tick();
  EXPECT_EQ(shown(), (std::vector<uint32_t>{10, 12, 14, 16}));
  tick();
  // Ten names in steps of four leave two for the third step. It shows just those and does not fill
  // up from the start of the list.
  EXPECT_EQ(shown(), (std::vector<uint32_t>{18, 20}));
  tick();
  EXPECT_EQ(shown(), (std::vector<uint32_t>{2, 4, 6, 8})) << "a new cycle shows four again";
  EXPECT_TRUE(runnerOwner.ranges.empty());
}

TEST_F(PreLayoutRunnerTest, AutoPollingSwitchingKindLeavesOneTimer) {
  setRoster(peopleRoster(10), 10);
  onQueue([&] { autoPolling->requestLayout(autoPollingRequest(4)); });
  // Passing a call URI list switches the running poll from roster windows to the list, without a
  // stop in between. The old timer has to be disarmed by the request itself.
  onQueue([&] { autoPolling->requestLayout(autoPollingRequest(4, 0, 1000, {"sip:2", "sip:4"})); });
  EXPECT_FALSE(autoPolling->allTimerArmed());
  EXPECT_TRUE(autoPolling->listTimerArmed());
  runnerOwner.clear();
  tick();
  tick();
  EXPECT_TRUE(runnerOwner.ranges.empty()) << "the roster timer asks for no more windows";

  onQueue([&] { autoPolling->requestLayout(autoPollingRequest(4)); });
  EXPECT_TRUE(autoPolling->allTimerArmed());
  EXPECT_FALSE(autoPolling->listTimerArmed());
  // Starts capturing after the switch back, whose own start may lay out. The roster tick that
  // follows lays out nothing by itself, so a logged layout could only come from a leftover list
  // timer.
  KZPLAT::LogCapture log;
  tick();
  EXPECT_EQ(log.count("LayoutManagerEx::customLayout()"), 0u) << "the list timer lays out no more";

  onQueue([&] { autoPolling->stop(); });
  EXPECT_FALSE(autoPolling->allTimerArmed());
  EXPECT_EQ(autoPolling->pollingKind(), PreLayoutRunnerAutoPolling::kPollingNone);
}

// Each inner list belongs to one polled view, and one interval is given to all of them. The lists
// are taken by value so they can be moved into the request.
UILayoutReq manualRequest(int32_t interval, std::vector<std::vector<std::string>> lists) {
  UILayoutReq req;
  req.layoutMode = 2;
  for (auto& list : lists) {
    UIManualPollingElement e;
    e.pollingInterval = interval;
    e.pollingCallUriList = std::move(list);
    req.manualPolling.reqList.push_back(std::move(e));
  }
  // The polled views' requests come from the automatic part.
  req.autoPolling.reqList.assign(req.manualPolling.reqList.size(), prelayouttest::view());
  return req;
}

TEST_F(PreLayoutRunnerTest, ManualPollingStepsEveryListPerTick) {
  setRoster(peopleRoster(5), 5);
  onQueue([&] {
    manualPolling->requestLayout(manualRequest(1000, {{"sip:2", "sip:4", "sip:6"}, {"sip:8", "sip:10"}}));
  });
  // The lists of both views are joined into one subscription, in view order.
  EXPECT_EQ(runnerOwner.subscriptions,
            (std::vector<SessionCallUriMap>{{{0, {"sip:2", "sip:4", "sip:6", "sip:8", "sip:10"}}}}));
  // The first sample is taken before a tick, as the request already shows the first name of each
  // list.
  std::vector<std::vector<uint32_t>> steps{shown()};
  for (int i = 0; i < 4; ++i) {
    tick();
    steps.push_back(shown());
  }
  // Tick n shows entry (n - 1) modulo the list's own length, so the first tick repeats the start.
  // Tick 3 gives 2 % 3 = 2, pid 6, and 2 % 2 = 0, pid 8; tick 4 gives pid 2 and pid 10. Lists of
  // different lengths thus drift apart.
  EXPECT_EQ(steps, (std::vector<std::vector<uint32_t>>{{2, 8}, {2, 8}, {4, 10}, {6, 8}, {2, 10}}));

  onQueue([&] { manualPolling->stop(); });
  EXPECT_FALSE(manualPolling->timerArmed());
  // Stopping also resets the counter, so a later start does not carry on from the old position.
  EXPECT_EQ(manualPolling->tickCount(), 0u);
}

TEST_F(PreLayoutRunnerTest, ManualPollingRefusesBadRequests) {
  UILayoutReq wrongMode = manualRequest(1000, {{"sip:2"}});
  wrongMode.layoutMode = 1;
  // Covers a zero and a negative interval, an empty list beside a good one, no lists at all, and
  // the wrong mode. One empty list is enough to refuse the whole request, and a refused request
  // subscribes nobody.
  const UILayoutReq cases[] = {manualRequest(0, {{"sip:2"}}), manualRequest(-5, {{"sip:2"}}),
                               manualRequest(1000, {{"sip:2"}, {}}), manualRequest(1000, {}), wrongMode};
  for (const UILayoutReq& req : cases) {
    KZPLAT::LogCapture log;
    onQueue([&] { manualPolling->requestLayout(req); });
    EXPECT_TRUE(log.contains("PreLayoutManager: PreLayoutRunnerManualPolling requestLayout parameter error."));
    EXPECT_FALSE(manualPolling->timerArmed());
  }
  EXPECT_TRUE(runnerOwner.subscriptions.empty());
}

}  // namespace
}  // namespace KZSERVICE
