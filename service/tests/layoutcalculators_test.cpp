/*
 * Checks the tiles that the layout calculators return: their order, and the resolution, table
 * kinds and bandwidth range they ask for. Apart from position keeping, the table-driven tests
 * share one path: a row fills a CalcInput, calculate() runs on in.withCurrent(), and expectAsk()
 * compares the tiles with the row's Ask. Expected bandwidths come from the same fake manager the
 * calculators were built with, so the rows name table kinds and not bit rates. The manager belongs
 * to the fixture, so a decoder size set in one test lasts until that test ends. The polling test
 * instead calls one calculator repeatedly and relies on the position it keeps between calls.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/layout/LayoutCalculators.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/LayoutTestSupport.h"

namespace KZSERVICE {
namespace {

using layouttest::CalcInput;
using layouttest::FakeLayoutResourceManager;
using layouttest::pidsOf;

const VideoCapability dec1080p(1920, 1080, 30.0f);
const VideoCapability p720at15(1280, 720, 15.0f);
const VideoCapability p720at30(1280, 720, 30.0f);
const VideoCapability p360(640, 360, 15.0f);
const VideoCapability p180(320, 180, 15.0f);
const VideoCapability none;

// What a tile should ask for: format, table kinds, and the table kind and
// capping of its bandwidth range.
struct Ask {
  VideoCapability cap;
  int32_t maxKind;
  int32_t minKind;
  // Kind whose manager.min() and manager.max() give the bandwidth range. It can differ from both
  // kinds above: a content thumbnail has 300 and 300 but takes its range from 100.
  int32_t tableKind;
  // When true the upper bandwidth equals the lower one, so the range shrinks to the table's
  // minimum.
  bool capped;
};

class LayoutCalculatorsTest : public layouttest::LayoutTest {
 protected:
  // n participants 1..n, none muted.
  CalcInput people(uint32_t n, uint32_t visible = 16) {
    // With n = 0 the input has no participants, and a test can then add the ids it needs, as the
    // content and custom layout tests do.
    CalcInput in(visible);
    for (uint32_t pid = 1; pid <= n; ++pid) in.add(&manager, pid);
    return in;
  }
  void expectAsk(const LayoutElement& t, const Ask& a, const std::string& label) {
    // Adds the row name and pid to each failure below, as many rows and tiles run through these
    // same lines.
    SCOPED_TRACE(label + " pid " + std::to_string(t._pid));
    EXPECT_TRUE(t._expected.equals(a.cap)) << t._expected.toString() << " wanted " << a.cap.toString();
    EXPECT_EQ(t._maxTableKind, a.maxKind);
    EXPECT_EQ(t._minTableKind, a.minKind);
    const int32_t min = manager.min(a.cap, a.tableKind);
    EXPECT_EQ(t._expected.lowerBandwidth, min);
    EXPECT_EQ(t._expected.upperBandwidth, a.capped ? min : manager.max(a.cap, a.tableKind));
    // The calculators fill in the range alone. The bandwidth itself and the UI resource must still
    // be zero when calculate() returns.
    EXPECT_EQ(t._expected.bandwidth, 0);
    EXPECT_EQ(t._uiResource, 0);
    // An ask without a width, as in the observing row of the room test, must leave the tile idle.
    EXPECT_EQ(t._state, a.cap.width > 0 ? kLayoutStateRequesting : kLayoutStateIdle);
  }
  // Tile 0 asks for `first`, every other one for `rest`.
  void expectAsks(const LayoutElementList& out, size_t n, const Ask& first, const Ask& rest,
                  const std::string& label) {
    // A failed ASSERT returns from this helper only, so the caller's loop goes on with its next
    // row. Stopping here keeps a wrong tile count from also producing misleading failures for each
    // tile.
    ASSERT_EQ(out.size(), n) << label;
    // With one tile `rest` is not looked at, and with none neither ask is, which is why such rows
    // leave them as {}.
    for (size_t i = 0; i < out.size(); ++i) expectAsk(out[i], i == 0 ? first : rest, label);
  }

  FakeLayoutResourceManager manager;
};

// ---- Position keeping -----------------------------------------------------------------

class ArrangeProbe : public LayoutCalculatorSymmetrical {
 public:
  using LayoutCalculatorSymmetrical::LayoutCalculatorSymmetrical;
  // Runs the arranging step by itself, without the selection and sizing that calculate() adds. The
  // parameters have to be stored first, because arrangeCandidates() is handed just the tiles and
  // needs the forced pid, call mode and current layout as well.
  LayoutElementList arrange(const LayoutCalcParam& param, LayoutElementList tiles) {
    _param = param;
    arrangeCandidates(tiles);
    return tiles;
  }
};

TEST_F(LayoutCalculatorsTest, PositionKeeping) {
  struct Case {
    const char* name;
    // Pids on screen before the call, in place order; an empty list means there are no places to
    // keep.
    std::vector<uint32_t> current;
    std::vector<uint32_t> selected;
    std::function<void(LayoutCalcParam&, LayoutElementList&)> setup;
    std::vector<uint32_t> expected;
  };
  auto nothing = [](LayoutCalcParam&, LayoutElementList&) {};
  auto type10At = [](size_t i) {
    // The index is captured by value because the returned lambda outlives this call. It counts
    // tiles from 0, so type10At(2) marks pid 3 in {1, 2, 3}.
    return [i](LayoutCalcParam&, LayoutElementList& t) { t[i]._deviceType = DT_QUORLAN; };
  };
  // In the first row 4 and 9 hold places 0 and 2 of {4, 7, 9}, and 12 takes place 1, which 7 left,
  // giving {4, 12, 9}. A chosen tile swaps with the first, so forcing 3 turns {1, 2, 3} into {3,
  // 2, 1}. A type 10 tile moves forward and the others shift back, so the same start gives {3, 1,
  // 2}.
  const std::vector<Case> cases = {
      {"stayers keep their place, newcomers fill the gaps", {4, 7, 9}, {9, 12, 4}, nothing, {4, 12, 9}},
      {"the forced participant swaps with the first", {1, 2, 3}, {1, 2, 3},
       [](LayoutCalcParam& p, LayoutElementList&) { p._forceTargetPid = 3; }, {3, 2, 1}},
      {"full screen when nobody is forced", {}, {1, 2, 3},
       [](LayoutCalcParam&, LayoutElementList& t) {
         // Two tiles compete for the first place here: pid 2 is full screen and pid 3 is the
         // active speaker. Full screen wins, so 2 swaps with 1.
         t[1]._forceFullScreen = true;
         t[2]._activeSpeaker = true;
       },
       {2, 1, 3}},
      {"an unknown forced id moves nothing", {}, {1, 2, 3},
       [](LayoutCalcParam& p, LayoutElementList&) { p._forceTargetPid = 99; }, {1, 2, 3}},
      {"type 10 first when nobody is chosen", {}, {1, 2, 3}, type10At(2), {3, 1, 2}},
      {"type 10 after the chosen one", {}, {1, 2, 3},
       [](LayoutCalcParam&, LayoutElementList& t) {
         // The speaker, pid 2, swaps to the front first, giving {2, 1, 3}; the type 10 tile, pid
         // 3, then moves in right behind it, giving {2, 3, 1}.
         t[2]._deviceType = DT_QUORLAN;
         t[1]._activeSpeaker = true;
       },
       {2, 3, 1}},
      {"call mode 7 keeps the selection order", {4, 7, 9}, {9, 12, 4},
       [](LayoutCalcParam& p, LayoutElementList&) { p._callMode = 7; }, {9, 12, 4}},
      {"one tile", {5}, {9}, nothing, {9}},
  };
  ArrangeProbe probe(&manager);
  for (const Case& c : cases) {
    std::vector<LayoutElement> current;
    for (uint32_t pid : c.current) current.push_back(layouttest::tile(&manager, pid));
    LayoutElementList tiles;
    for (uint32_t pid : c.selected) tiles.push_back(layouttest::tile(&manager, pid));
    LayoutCalcParam param;
    // The parameters hold a pointer to this vector, so it has to stay alive until arrange() has
    // returned.
    param._currentLayout = &current;
    c.setup(param, tiles);
    EXPECT_EQ(pidsOf(probe.arrange(param, tiles)), c.expected) << c.name;
  }
  LayoutElementList two = {layouttest::tile(&manager, 1), layouttest::tile(&manager, 2)};
  // Valid indexes for two tiles are 0 and 1. An index past the end or below zero is refused, while
  // swapping a tile with itself succeeds and changes nothing.
  EXPECT_FALSE(LayoutCalculator::swapTiles(two, 0, 2));
  EXPECT_FALSE(LayoutCalculator::swapTiles(two, -1, 0));
  EXPECT_TRUE(LayoutCalculator::swapTiles(two, 1, 1));
  EXPECT_TRUE(LayoutCalculator::swapTiles(two, 1, 0));
  // One real swap gives {2, 1}, so this also shows that the two refused calls left the order
  // alone.
  EXPECT_EQ(pidsOf(two), (std::vector<uint32_t>{2, 1}));
}

// ---- Symmetrical, non-symmetrical, multi-720p --------------------------------------

TEST_F(LayoutCalculatorsTest, GeneralPeopleCalculators) {
  struct Case {
    const char* name;
    char calculator;  // 'S' symmetrical, 'N' non-symmetrical, 'M' multi-720p
    uint32_t tiles;
    std::function<void(CalcInput&)> setup;
    Ask first;
    Ask rest;
  };
  auto plain = [](CalcInput&) {};
  // System type 7 keeps every tile while content is shown.
  auto contentShown = [](CalcInput& in) {
    in.param._contentShow = true;
    in.param._sysType = 7;
    // 99 is nobody's pid in these rows, so none of the tiles belongs to the content sender.
    in.param._contentSenderPid = 99;
  };
  const Ask smallCapped{p180, 300, 300, 300, true};
  // Grid tiles shrink as their number grows: one gets the decoder's size, two or three get 360p
  // and four get 180p. In 1+N the first tile gets the decoder's size and the rest are small and
  // capped. In this table each capped ask goes with kind 300 and each uncapped range comes from
  // 100 or 200.
  const std::vector<Case> cases = {
      {"one tile: the decoder", 'S', 1, plain, {dec1080p, 100, 200, 100, false}, {}},
      {"two tiles", 'S', 2, plain, {p360, 200, 200, 200, false}, {p360, 200, 200, 200, false}},
      {"three tiles", 'S', 3, plain, {p360, 200, 200, 200, false}, {p360, 200, 200, 200, false}},
      {"four tiles", 'S', 4, plain, {p180, 200, 200, 200, false}, {p180, 200, 200, 200, false}},
      {"mode 2", 'S', 2, [](CalcInput& in) { in.param._layoutMode = 2; }, {p720at15, 200, 200, 200, false},
       {p720at15, 200, 200, 200, false}},
      {"content shown", 'S', 3, contentShown, smallCapped, smallCapped},
      {"content shown on system type 10", 'S', 2,
       [](CalcInput& in) {
         in.param._contentShow = true;
         in.param._sysType = 10;
         in.param._contentSenderPid = 99;
       },
       {p360, 300, 300, 300, true}, {p360, 300, 300, 300, true}},
      {"content as a thumbnail leaves the people alone", 'S', 2,
       [&](CalcInput& in) {
         // Starts from the same settings as the content row and adds the thumbnail flag, after
         // which the ask is that of the plain two-tile grid: 360p, kind 200, not capped.
         contentShown(in);
         in.param._contentThumbnail = true;
       },
       {p360, 200, 200, 200, false}, {p360, 200, 200, 200, false}},
      {"recording", 'S', 1, [](CalcInput& in) { in.param._recording = true; }, {p360, 100, 200, 100, false}, {}},
      {"system type 12 ignores content", 'S', 1,
       [](CalcInput& in) {
         // A whiteboard is set here in place of _contentShow, and the tile still gets the full ask
         // of a single tile without content.
         in.param._whiteboard = true;
         in.param._sysType = 12;
       },
       {dec1080p, 100, 200, 100, false}, {}},
      {"1+N", 'N', 3, plain, {dec1080p, 100, 200, 100, false}, smallCapped},
      {"1+N with 360p thumbnails", 'N', 3,
       [](CalcInput&) { captest::settings().set(SettingsKey::enableThumb360p, true); },
       {dec1080p, 100, 200, 100, false}, {p360, 300, 300, 300, true}},
      {"1+N on system type 13", 'N', 2, [](CalcInput& in) { in.param._sysType = 13; },
       {dec1080p, 100, 200, 100, false}, {p360, 300, 300, 300, true}},
      {"1+N with content shown", 'N', 2, contentShown, smallCapped, smallCapped},
      {"1+N, content-sharing type 6 alone", 'N', 1,
       [](CalcInput& in) {
         // A lone 1+N tile would otherwise ask for the decoder's size. With these three settings
         // it drops to a capped 360p.
         in.param._contentShow = true;
         in.param._sysType = 6;
         in.param._hasVideoContent = true;
       },
       {p360, 300, 300, 300, true}, {}},
      {"1+N recording", 'N', 2, [](CalcInput& in) { in.param._recording = true; }, {p360, 100, 200, 100, false},
       smallCapped},
      {"multi 720p", 'M', 3, plain, {p720at15, 100, 200, 100, false}, {p720at15, 100, 200, 100, false}},
  };
  for (const Case& c : cases) {
    // The setting lives outside the loop and one row turns it on, so it is put back before each
    // setup. Without this the later 1+N recording row would no longer get 180p thumbnails.
    captest::settings().set(SettingsKey::enableThumb360p, false);
    CalcInput in = people(c.tiles);
    c.setup(in);
    // Each row gets its own calculator, so no state carries over from the row before. The letter
    // must be S, N or M, since any other leaves the pointer null for the call below.
    std::unique_ptr<LayoutCalculator> calc;
    if (c.calculator == 'S') calc = std::make_unique<LayoutCalculatorSymmetrical>(&manager);
    if (c.calculator == 'N') calc = std::make_unique<LayoutCalculatorNonSymmetrical>(&manager);
    if (c.calculator == 'M') calc = std::make_unique<LayoutCalculatorForMulti720P>(&manager);
    expectAsks(calc->calculate(in.withCurrent()), c.tiles, c.first, c.rest, c.name);
  }
}

TEST_F(LayoutCalculatorsTest, SmallDecodersLimitEveryTile) {
  // The tiles would ask for 720p at 15 frames, but the manager's decoder handles just 640x360. The
  // larger _capLimit set below must not win over it, so the result is 360p.
  manager.decCap = VideoCapability(640, 360, 30.0f);
  LayoutCalculatorForMulti720P multi(&manager);
  CalcInput in = people(2);
  in.param._capLimit = dec1080p;  // the manager's limit: its decoder at construction
  const LayoutElementList out = multi.calculate(in.withCurrent());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0]._expected.equals(p360)) << out[0]._expected.toString();

  LayoutCalculatorSymmetrical grid(&manager);
  // The decoder shrinks after the grid was constructed, so the result shows that its size is read
  // during calculate() and not kept from the constructor. Two tiles would otherwise ask for
  // 640x360.
  manager.decCap = VideoCapability(320, 180, 30.0f);
  const LayoutElementList small = grid.calculate(in.withCurrent());
  // The smaller capability is taken whole: the decoder's rate comes with it.
  EXPECT_TRUE(small[0]._expected.equals(manager.decCap)) << small[0]._expected.toString();
}

// ---- Content ------------------------------------------------------------------------

TEST_F(LayoutCalculatorsTest, ContentCalculator) {
  manager.sessionType = 1;
  const Ask full{dec1080p, 100, 100, 100, false};
  // The kinds and the range part ways here: the tile is marked 300 on both ends, while its
  // bandwidths are the full range of table 100.
  const Ask thumb{VideoCapability(1280, 720, 5.0f), 300, 300, 100, false};
  struct Case {
    const char* name;
    std::function<void(CalcInput&)> setup;
    // False when the calculator must return an empty list; the ask is then not read.
    bool tile;
    Ask ask;
  };
  // Each of the last five rows changes a single setting, and each of those is enough by itself to
  // drop the content tile.
  const std::vector<Case> cases = {
      {"shown", [](CalcInput&) {}, true, full},
      {"as a thumbnail", [](CalcInput& in) { in.param._contentThumbnail = true; }, true, thumb},
      {"ignored", [](CalcInput& in) { in.param._ignoreContent = true; }, false, {}},
      {"roll call", [](CalcInput& in) { in.param._rollCall = true; }, false, {}},
      {"venue check", [](CalcInput& in) { in.param._checkVenue = true; }, false, {}},
      {"content streams off", [](CalcInput& in) { in.param._streamContentEnabled = false; }, false, {}},
      {"call mode 7", [](CalcInput& in) { in.param._callMode = 7; }, false, {}},
  };
  LayoutCalculatorContent calc(&manager);
  for (const Case& c : cases) {
    CalcInput in = people(0);
    in.add(&manager, 7);
    c.setup(in);
    const LayoutElementList out = calc.calculate(in.withCurrent());
    ASSERT_EQ(out.size(), c.tile ? 1u : 0u) << c.name;
    if (c.tile) expectAsk(out[0], c.ask, c.name);
  }

  // A muted sender keeps its content tile, but in the mute state and without a resolution. Its
  // maximum kind is 200 and not the 100 of the shown row, because the content sizing is not
  // applied to it.
  CalcInput in = people(0);
  in.add(&manager, 7)._videoMuted = true;
  const LayoutElementList muted = calc.calculate(in.withCurrent());
  ASSERT_EQ(muted.size(), 1u);
  EXPECT_EQ(muted[0]._state, kLayoutStateMute);
  EXPECT_FALSE(muted[0].hasExpectedResolution());
  EXPECT_EQ(muted[0]._maxTableKind, 200);

  // The thumbnail would ask for 1280x720 at 5 frames. As the decoder is smaller, its capability is
  // taken whole, including its 30 frames.
  manager.decCap = VideoCapability(640, 360, 30.0f);
  in.elements.at(7)._videoMuted = false;
  in.param._contentThumbnail = true;
  const LayoutElementList limited = calc.calculate(in.withCurrent());
  EXPECT_TRUE(limited[0]._expected.equals(manager.decCap)) << "the thumbnail never exceeds the decoder";
}

TEST_F(LayoutCalculatorsTest, CustomContentCalculator) {
  manager.sessionType = 1;
  // A width of 0 states no size; the height is left at the entry's own default.
  auto entry = [](uint32_t pid, uint32_t w = 0, int32_t q = 200) {
    CustomLayoutEntry e;
    e.pid = pid;
    e.w = w;
    e.q = q;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<CustomLayoutEntry> entries;
    std::function<void(CalcInput&)> setup;
    bool tile;
    Ask ask;
  };
  auto plain = [](CalcInput&) {};
  // Content is requested under the sender's pid plus one, so entry 8 yields the tile with pid 7.
  // In the rows with a tile, q becomes both the maximum kind and the table kind. A q of 300 also
  // caps the range and lowers the rate, to 15 frames at 1920 wide and 5 at 1280. A given width
  // raises the minimum kind from 100 to 200.
  const std::vector<Case> cases = {
      {"pid 8 is the content of 7", {entry(8)}, plain, true, {dec1080p, 200, 100, 200, false}},
      {"the first present entry", {entry(4), entry(8)}, plain, true, {dec1080p, 200, 100, 200, false}},
      {"1920 wide", {entry(8, 1920)}, plain, true, {dec1080p, 200, 200, 200, false}},
      {"1920 wide, capped", {entry(8, 1920, 300)}, plain, true, {VideoCapability(1920, 1080, 15.0f), 300, 200, 300, true}},
      {"720p, capped", {entry(8, 1280, 300)}, plain, true, {VideoCapability(1280, 720, 5.0f), 300, 200, 300, true}},
      {"ignoring content does not apply", {entry(8)},
       [](CalcInput& in) {
         // These three flags each drop the tile in the plain content calculator. Here the request
         // of the custom layout stands against all of them, and it takes a call mode, as in the
         // last row, to suppress it.
         in.param._ignoreContent = true;
         in.param._rollCall = true;
         in.param._checkVenue = true;
       },
       true, {dec1080p, 200, 100, 200, false}},
      {"no entry for it", {entry(3)}, plain, false, {}},
      {"call mode 8", {entry(8)}, [](CalcInput& in) { in.param._callMode = 8; }, false, {}},
  };
  ContentCustomLayoutCalculator calc(&manager);
  for (const Case& c : cases) {
    CalcInput in = people(0);
    in.add(&manager, 7);
    in.param._customLayout = true;
    in.param._customLayoutInfo.req = c.entries;
    c.setup(in);
    KZPLAT::LogCapture logs;
    const LayoutElementList out = calc.calculate(in.withCurrent());
    ASSERT_EQ(out.size(), c.tile ? 1u : 0u) << c.name;
    if (c.tile) expectAsk(out[0], c.ask, c.name);
    // Entry 4 must be passed over silently, unlike entry 9 further down, which is logged as not
    // found.
    if (c.entries.front().pid == 4) {
      EXPECT_FALSE(logs.contains("not found")) << "4 names no content";
    }
  }

  CalcInput in = people(0);
  in.add(&manager, 7);
  // Entry 8 is a usable request, so the empty result below comes from the missing _customLayout
  // flag and not from the list.
  in.param._customLayoutInfo.req = {entry(9), entry(8)};
  {
    KZPLAT::LogCapture logs;
    EXPECT_TRUE(calc.calculate(in.withCurrent()).empty());
    EXPECT_TRUE(logs.contains("LC: is not custom layout"));
  }
  in.param._customLayout = true;
  KZPLAT::LogCapture logs;
  // The failed lookup of 9 is logged but doesn't end the search; entry 8 still gives the tile of
  // participant 7.
  EXPECT_EQ(pidsOf(calc.calculate(in.withCurrent())), (std::vector<uint32_t>{7}));
  EXPECT_TRUE(logs.contains("content custom layout pid 9 not found"));
}

// ---- Room ---------------------------------------------------------------------------

TEST_F(LayoutCalculatorsTest, RoomCapabilities) {
  struct Case {
    const char* name;
    uint32_t participants;
    std::function<void(CalcInput&)> setup;
    // Can be lower than the number of participants: content or a chairman on one screen leaves one
    // tile out of three.
    size_t tiles;
    Ask first;
    Ask rest;
  };
  // Builds a setup that makes participant 2 the chairman, both by URI in the parameters and by the
  // flag on the element. The row needs at least two participants for the lookup of 2.
  auto chairman = [](bool polling) {
    return [polling](CalcInput& in) {
      in.param._chairmanMode = true;
      in.param._chairmanPolling = polling;
      in.param._chairmanUri = "u2";
      in.elements.at(2)._chairman = true;
    };
  };
  const Ask decAsk{dec1080p, 200, 200, 200, false};
  // Every ask here uses kind 200, even the capped ones, unlike the people calculators, whose
  // capped tiles use 300. On two screens four tiles still get 720p each, while a fifth brings all
  // of them down to 360p.
  const std::vector<Case> cases = {
      {"one screen, three tiles", 3, [](CalcInput&) {}, 3, decAsk, {p360, 200, 200, 200, true}},
      {"one screen, content: one tile", 3, [](CalcInput& in) { in.param._contentShow = true; }, 1,
       {p360, 200, 200, 200, false}, {}},
      {"one screen, chairman only: the chairman", 3, chairman(false), 1, decAsk, {}},
      {"two screens, four tiles", 4, [](CalcInput& in) { in.param._screenNum = 2; }, 4,
       {p720at30, 200, 200, 200, false}, {p720at30, 200, 200, 200, false}},
      {"two screens, five tiles", 5, [](CalcInput& in) { in.param._screenNum = 2; }, 5, {p360, 200, 200, 200, false},
       {p360, 200, 200, 200, false}},
      {"two screens, content", 3,
       [](CalcInput& in) {
         in.param._screenNum = 2;
         // The whiteboard alone counts as content on two screens: the first tile gets the
         // decoder's size and the others a capped 360p.
         in.param._whiteboard = true;
       },
       3, decAsk, {p360, 200, 200, 200, true}},
      {"two screens, chairman without polling", 3,
       [&](CalcInput& in) {
         chairman(false)(in);
         in.param._screenNum = 2;
       },
       3, decAsk, {p720at15, 200, 200, 200, true}},
      {"one screen, chairman polling, two tiles", 2, chairman(true), 2, {p720at30, 200, 200, 200, false},
       {p720at30, 200, 200, 200, false}},
      {"no UI resources", 3, [](CalcInput& in) { in.param._resourceNum = 0; }, 0, {}, {}},
      {"roll call changes nothing", 3,
       [](CalcInput& in) {
         in.param._rollCall = true;
         // Participant 3 is being called, yet the tiles and asks must match the first row exactly.
         in.param._rollCallPid = 3;
       },
       3, decAsk, {p360, 200, 200, 200, true}},
      {"observing", 2, [](CalcInput& in) { in.param._observing = true; }, 2, {none, 200, 200, 200, false},
       {none, 200, 200, 200, false}},
  };
  for (const Case& c : cases) {
    CalcInput in = people(c.participants);
    // Set before the setup runs, so that the row without UI resources can put it back to 0.
    in.param._resourceNum = 16;
    c.setup(in);
    // A room calculator keeps its polling position between calls, so each row starts with a new
    // one.
    LayoutCalculatorRoom room(&manager);
    expectAsks(room.calculate(in.withCurrent()), c.tiles, c.first, c.rest, c.name);
  }
}

TEST_F(LayoutCalculatorsTest, RoomChairmanPolling) {
  LayoutCalculatorRoom room(&manager);
  CalcInput in(16);
  for (uint32_t pid : {5u, 8u, 9u}) in.add(&manager, pid)._pollingPreferred = true;
  // Roster order is 8, 9, 5 while pid order is 5, 8, 9, so the pids shown reveal which of the two
  // the polling follows.
  in.elements.at(5)._rosterIndex = 2;
  in.elements.at(8)._rosterIndex = 0;
  in.elements.at(9)._rosterIndex = 1;
  in.param._resourceNum = 16;
  in.param._chairmanMode = true;
  in.param._chairmanPolling = true;
  in.param._pollingMode = true;
  in.param._pollingAuto = true;
  // One place over a roster of three: the window moves by one each round and wraps after index 2.
  in.param._pollingCount = 1;
  in.param._participantNum = 3;
  std::vector<uint32_t> shown;
  std::vector<uint32_t> starts;
  for (int round = 0; round < 4; ++round) {
    const LayoutElementList out = room.calculate(in.withCurrent());
    ASSERT_EQ(out.size(), 1u);
    shown.push_back(out[0]._pid);
    uint32_t count = 0;
    // Feeds the calculator's new start back into the parameters for the next round. The count is
    // required by the call but not checked.
    room.getRosterRange(in.param._rosterStart, count);
    starts.push_back(in.param._rosterStart);
  }
  // The window advances before it shows anything, so the first round is index 1, pid 9, and not
  // index 0. Then come index 2, pid 5, and after the wrap index 0, pid 8.
  EXPECT_EQ(shown, (std::vector<uint32_t>{9, 5, 8, 9}));
  EXPECT_EQ(starts, (std::vector<uint32_t>{1, 2, 0, 1}));

  // Four places on two screens: both talkers and a moving window of two
  // muted participants.
  LayoutCalculatorRoom four(&manager);
  CalcInput group(16);
  // Pids 1 and 2 are the talkers; 3 to 8 are muted and take turns.
  for (uint32_t pid = 1; pid <= 8; ++pid) group.add(&manager, pid)._audioMuted = pid > 2;
  group.param = in.param;
  // The copied parameters still point at the elements of the first input, so the pointer must be
  // moved to this group's own.
  group.param._elements = &group.elements;
  group.param._pollingCount = 4;
  group.param._screenNum = 2;
  group.param._participantNum = 8;
  // The copy also brought along the start reached by the loop above, which was 1.
  group.param._rosterStart = 0;
  std::vector<std::vector<uint32_t>> rounds;
  // Nothing is written back to _rosterStart between these rounds, so the window moves by the
  // position the calculator itself holds.
  for (int round = 0; round < 3; ++round) rounds.push_back(pidsOf(four.calculate(group.withCurrent())));
  // The talkers take two of the four places, which leaves two for the six muted ones. The window
  // steps past 3 and 4 to 5 and 6, then 7 and 8, and wraps to 3 and 4.
  EXPECT_EQ(rounds, (std::vector<std::vector<uint32_t>>{{1, 2, 5, 6}, {1, 2, 7, 8}, {1, 2, 3, 4}}));

  KZPLAT::LogCapture logs;
  group.param._chairmanPolling = false;  // polling needs chairman polling: the normal selection
  // All eight participants get a tile, so the polling count of 4 no longer applies, although
  // _pollingMode is still on.
  EXPECT_EQ(four.calculate(group.withCurrent()).size(), 8u);
  EXPECT_TRUE(logs.contains("assert at file"));
}

// ---- Custom people --------------------------------------------------------------------

TEST_F(LayoutCalculatorsTest, CustomPeopleRules) {
  auto entry = [](uint32_t pid) {
    CustomLayoutEntry e;
    e.pid = pid;
    return e;
  };
  struct Case {
    const char* name;
    std::string mode;
    std::vector<uint32_t> entries;
    uint32_t contentSender;
    std::vector<uint32_t> tiles;
    Ask first;
    Ask rest;
  };
  const Ask gridAsk{p360, 200, 200, 200, false};
  // Tiles follow the order of the entries, not of the pids. An entry equal to the content sender
  // is dropped, so {4, 7, 3} with sender 4 leaves {7, 3}, and the asks change from 1+N to those of
  // a grid. A single tile gets the decoder's size even in MxN.
  const std::vector<Case> cases = {
      {"1+N in the host's order", "1+N", {7, 3, 9}, 99, {7, 3, 9}, {dec1080p, 100, 200, 100, false},
       {p180, 300, 300, 300, true}},
      {"MxN", "MxN", {7, 3, 9}, 99, {7, 3, 9}, gridAsk, gridAsk},
      {"Multi720P", "Multi720P", {7, 3}, 99, {7, 3}, {p720at15, 100, 200, 100, false}, {p720at15, 100, 200, 100, false}},
      {"unknown mode: a grid", "2x2", {7, 3}, 99, {7, 3}, gridAsk, gridAsk},
      {"the content sender's entry: no tile, a grid", "1+N", {4, 7, 3}, 4, {7, 3}, gridAsk, gridAsk},
      {"participant 0 names a missing content sender", "1+N", {0, 7, 3}, 0, {7, 3}, gridAsk, gridAsk},
      {"one tile", "MxN", {9}, 99, {9}, {dec1080p, 100, 200, 100, false}, {}},
  };
  PeopleCustomLayoutCalculator calc(&manager);
  for (const Case& c : cases) {
    CalcInput in = people(0);
    // Participant 4 is present in every row but gets no tile, since no row asks for it except as
    // the content sender.
    for (uint32_t pid : {3u, 4u, 7u, 9u}) in.add(&manager, pid);
    in.param._customLayout = true;
    in.param._contentSenderPid = c.contentSender;
    in.param._customLayoutInfo.layoutMode = c.mode;
    for (uint32_t pid : c.entries) in.param._customLayoutInfo.req.push_back(entry(pid));
    const LayoutElementList out = calc.calculate(in.withCurrent());
    EXPECT_EQ(pidsOf(out), c.tiles) << c.name;
    expectAsks(out, c.tiles.size(), c.first, c.rest, c.name);
  }
}

TEST_F(LayoutCalculatorsTest, CustomPeopleSizesPerEntry) {
  // Large enough not to limit any row, so the sizes below come from the entries alone.
  manager.decCap = VideoCapability(3840, 2160, 60.0f);
  struct Case {
    uint32_t w;
    uint32_t h;
    int32_t q;
    VideoCapability cap;
  };
  // Requests map to fixed steps: 400x200 gives 320x180 and 800x400 gives 640x360, but 100x50 is
  // raised to 160x90 and 2560x1440 to 3840x2160. A q of 300 lowers the rate to 15 frames, from 30
  // at 720p and from 60 at 1080p.
  const std::vector<Case> cases = {
      {100, 50, 200, {160, 90, 15.0f}},          {400, 200, 200, p180},
      {800, 400, 200, p360},                     {1280, 720, 200, p720at30},
      {1280, 720, 300, p720at15},                {1920, 1080, 200, {1920, 1080, 60.0f}},
      {1920, 1080, 300, {1920, 1080, 15.0f}},    {2560, 1440, 200, {3840, 2160, 30.0f}},
  };
  PeopleCustomLayoutCalculator calc(&manager);
  for (const Case& c : cases) {
    CalcInput in = people(0);
    in.add(&manager, 7);
    in.param._customLayout = true;
    in.param._customLayoutInfo.layoutMode = "MxN";
    CustomLayoutEntry e;
    e.pid = 7;
    e.w = c.w;
    e.h = c.h;
    e.q = c.q;
    e.reqFace = true;
    in.param._customLayoutInfo.req = {e};
    const LayoutElementList out = calc.calculate(in.withCurrent());
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + " q" + std::to_string(c.q);
    ASSERT_EQ(out.size(), 1u) << label;
    // q sets both the maximum kind and the table of the range, the minimum kind stays 200, and 300
    // is the value that caps.
    expectAsk(out[0], {c.cap, c.q, 200, c.q, c.q == 300}, label);
    EXPECT_EQ(out[0]._expected.id, 1) << "the face request rides in the id";
  }

  manager.decCap = dec1080p;
  CalcInput in = people(0);
  in.add(&manager, 7);
  in.param._customLayout = true;
  CustomLayoutEntry e;
  e.pid = 7;
  e.w = 2560;
  in.param._customLayoutInfo.req = {e};
  const LayoutElementList out = calc.calculate(in.withCurrent());
  EXPECT_TRUE(out[0]._expected.equals(dec1080p)) << "limited to the decoder";
}

TEST_F(LayoutCalculatorsTest, CustomPeopleFallbacksAndBudget) {
  PeopleCustomLayoutCalculator calc(&manager);
  CalcInput in = people(0);
  for (uint32_t pid : {3u, 5u, 9u, 11u}) in.add(&manager, pid);
  in.param._customLayout = true;
  in.param._customLayoutInfo.layoutMode = "1+N";
  // 7 is not among the participants and 9 is, so the first entry needs a replacement or has to be
  // skipped.
  for (uint32_t pid : {7u, 9u}) {
    CustomLayoutEntry e;
    e.pid = pid;
    in.param._customLayoutInfo.req.push_back(e);
  }
  // The roll call names the absent 7, so the previous roll call participant, 3, takes over its
  // place in front of 9.
  in.param._rollCall = true;
  in.param._rollCallPid = 7;
  in.param._lastRollCallPid = 3;
  {
    KZPLAT::LogCapture logs;
    EXPECT_EQ(pidsOf(calc.calculate(in.withCurrent())), (std::vector<uint32_t>{3, 9}));
    EXPECT_TRUE(logs.contains("people custom layout pid 7 not found"));
    EXPECT_TRUE(logs.contains("try old roll call pid 7, found:1"));
  }
  in.param._rollCall = false;
  EXPECT_EQ(pidsOf(calc.calculate(in.withCurrent())), (std::vector<uint32_t>{9})) << "an absent entry costs nothing";

  // Two places for four present entries: the first two in entry order are kept, and the overflow
  // is logged once, not once for each entry left out.
  in.param._visableNum = 2;
  in.param._customLayoutInfo.req.clear();
  for (uint32_t pid : {3u, 5u, 9u, 11u}) {
    CustomLayoutEntry e;
    e.pid = pid;
    in.param._customLayoutInfo.req.push_back(e);
  }
  {
    KZPLAT::LogCapture logs;
    EXPECT_EQ(pidsOf(calc.calculate(in.withCurrent())), (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(logs.count("too much custom layout elements 4"), 1u);
  }
  // The entries are still filled in, but without the flag they are ignored and the result is
  // empty.
  in.param._customLayout = false;
  KZPLAT::LogCapture logs;
  EXPECT_TRUE(calc.calculate(in.withCurrent()).empty());
  EXPECT_TRUE(logs.contains("LC: is not custom layout"));
}

}  // namespace
}  // namespace KZSERVICE
