/*
 * Checks the shared part of the layout calculators: which participants get a tile and in what
 * order, the state and format of each tile, polling, and the loading and printing of the input
 * record. A minimal subclass adds no arrangement of its own and asks for one format on each tile,
 * so the results show the base class's work. Most tests run a table of cases: each builds a fresh
 * input, lets the case change it, and passes it through calculate. The fake resource manager
 * supplies the decoder limit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/layout/LayoutCalculatorBase.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/LayoutTestSupport.h"

namespace KZSERVICE {
namespace {

using layouttest::CalcInput;
using layouttest::FakeLayoutResourceManager;
using layouttest::pidsOf;

const VideoCapability wanted720p(1280, 720, 30.0f);

// The base selection and steps, with an arrangement that keeps the
// selection order and every tile asking for 1280x720 at 30.
class PlainCalculator : public LayoutCalculator {
 public:
  explicit PlainCalculator(ILayoutResourceManager* manager) : LayoutCalculator("PLAIN", manager) {}
  // What each tile asks for; CapabilityLimit replaces it for every case.
  VideoCapability ask = wanted720p;

 protected:
  // Left empty so that the order of the result is the order of selection, which is what the
  // participant lists below compare.
  void arrangeCandidates(LayoutElementList&) override {}
  // Asks the same for each tile, even a muted one, so a tile that ends up without a resolution or
  // with a smaller one owes that to the base class.
  void allocateCapabilities(LayoutElementList& tiles) override {
    for (LayoutElement& t : tiles) expectTile(t, ask, 100, 200);
  }
};

// One calculator and one fake manager serve a whole test, while the cases bring their own input.
// The manager is declared first because the calculator is built with its address.
class LayoutCalculatorBaseTest : public layouttest::LayoutTest {
 protected:
  // Participants 2, 3, 5, 7, 9, 11, none muted, none of device type 10.
  void addSix(CalcInput& in) {
    // Expected lists rely on this ascending order: when no other rule applies, four places go to
    // 2, 3, 5 and 7.
    for (uint32_t pid : {2u, 3u, 5u, 7u, 9u, 11u}) in.add(&manager, pid);
  }
  // Runs the full calculation but keeps only the participant ids, so selection cases do not depend
  // on states or formats.
  std::vector<uint32_t> select(CalcInput& in) { return pidsOf(calculator.calculate(in.withCurrent())); }

  FakeLayoutResourceManager manager;
  PlainCalculator calculator{&manager};
};

// Each case starts from the same six participants and four places, and changes only the fields its
// rule depends on. The expected list gives both the choice and the order.
TEST_F(LayoutCalculatorBaseTest, SelectionByCategory) {
  struct Case {
    const char* name;
    // Runs after the six participants are added, so it can look them up by id.
    std::function<void(CalcInput&)> setup;
    std::vector<uint32_t> expected;
  };
  auto speaker9AndCurrent35 = [](CalcInput& in) {
    in.elements.at(9)._activeSpeaker = true;
    in.current = {in.elements.at(3), in.elements.at(5)};
  };
  // In the first case 9 speaks, 3 and 5 were already shown, and 2 is the lowest of the rest. In
  // the history case 42 has no element and so takes no place.
  const std::vector<Case> cases = {
      {"speaker, then current, then the rest", speaker9AndCurrent35, {9, 3, 5, 2}},
      {"a new type-10 participant before the current ones",
       [&](CalcInput& in) {
         speaker9AndCurrent35(in);
         // Participant 7 is not in the current layout, so its device type lifts it above 3 and 5;
         // with 9 in front the four places are full and 2 drops out.
         in.elements.at(7)._deviceType = DT_QUORLAN;
       },
       {9, 7, 3, 5}},
      {"a current type-10 participant counts as current",
       [&](CalcInput& in) {
         speaker9AndCurrent35(in);
         // Both 5 and 11 have the device type, but 5 is already shown and stays behind 3, while
         // the new 11 moves ahead of them.
         in.elements.at(5)._deviceType = DT_QUORLAN;
         in.elements.at(11)._deviceType = DT_QUORLAN;
       },
       {9, 11, 3, 5}},
      {"recent speakers first within a category", [](CalcInput& in) { in.history = {11, 7, 42}; }, {11, 7, 2, 3}},
      {"forced, full screen, then muted ones last",
       [](CalcInput& in) {
         // Forced 9 comes first and full-screen 11 second. Muting either video or audio puts 2 and
         // 3 behind 5 and 7, which take the last two places.
         in.param._forceTargetPid = 9;
         in.elements.at(11)._forceFullScreen = true;
         in.elements.at(2)._videoMuted = true;
         in.elements.at(3)._audioMuted = true;
       },
       {9, 11, 5, 7}},
      {"no priority for the forced while content is shown",
       [](CalcInput& in) {
         // While content is shown, forced 11 gets no place and only three of the four are filled.
         in.param._forceTargetPid = 11;
         in.param._contentShow = true;
         in.param._sysType = 10;
         in.param._contentSenderPid = 4;
       },
       {2, 3, 5}},
      {"content shown on system type 10 without a sender id, with video content",
       [](CalcInput& in) {
         // Six places are allowed here and still three are used, so the content cap is a fixed
         // number and not one less than the allowed count.
         in.param._visableNum = 6;
         in.param._contentShow = true;
         in.param._sysType = 10;
         in.param._hasVideoContent = true;
       },
       {2, 3, 5}},
      {"whiteboard on system type 0", [](CalcInput& in) { in.param._whiteboard = true; }, {2}},
      {"UI resources limit the tiles", [](CalcInput& in) { in.param._resourceNum = 2; }, {2, 3}},
      {"custom layout ignores the content cap",
       [](CalcInput& in) {
         // Content is shown here too, yet all four places are filled.
         in.param._customLayout = true;
         in.param._contentShow = true;
       },
       {2, 3, 5, 7}},
      {"observing: the peer by call URI", [](CalcInput& in) {
         in.param._observing = true;
         // The test participants answer to a call URI made of u and their id, so u7 finds
         // participant 7.
         in.param._peerUri = "u7";
       }, {7}},
      {"observing: the peer by alias",
       [](CalcInput& in) {
         in.param._observing = true;
         in.param._peerUri = "al";
         in.elements.at(3)._alias = "al";
       },
       {3}},
      {"observing: the peer has no element", [](CalcInput& in) {
         in.param._observing = true;
         // A missing peer gives an empty layout; there is no return to the normal fill, unlike a
         // missing chairman below.
         in.param._peerUri = "u99";
       }, {}},
      {"roll call", [](CalcInput& in) {
         in.param._rollCall = true;
         in.param._rollCallPid = 7;
       }, {7}},
      {"roll call of a departed participant keeps the first tile",
       [](CalcInput& in) {
         in.param._rollCall = true;
         in.param._rollCallPid = 99;
         // Participant 99 has no element, so the first current tile stays. That is 5, the first in
         // the current layout, and not 2, the lowest id.
         in.current = {in.elements.at(5), in.elements.at(2)};
       },
       {5}},
      {"venue check", [](CalcInput& in) {
         in.param._checkVenue = true;
         in.param._checkVenuePid = 11;
       }, {11}},
      {"chairman only",
       [](CalcInput& in) {
         in.param._chairmanMode = true;
         in.param._chairmanUri = "u9";
       },
       {9}},
      {"chairman not found: the normal fill",
       [](CalcInput& in) {
         in.param._chairmanMode = true;
         // No participant has this URI, so the chairman rule gives way to the normal fill instead
         // of an empty layout.
         in.param._chairmanUri = "u99";
       },
       {2, 3, 5, 7}},
      {"chairman polling is not chairman only",
       [](CalcInput& in) {
         in.param._chairmanMode = true;
         // The chairman u9 does exist here; the polling flag alone keeps the layout from shrinking
         // to that one tile.
         in.param._chairmanPolling = true;
         in.param._chairmanUri = "u9";
       },
       {2, 3, 5, 7}},
      {"call mode 7", [](CalcInput& in) { in.param._callMode = 7; }, {}},
      {"call mode 8", [](CalcInput& in) { in.param._callMode = 8; }, {}},
      {"Android sharing content", [](CalcInput& in) {
         in.param._sysType = 1;
         in.param._hasVideoContent = true;
       }, {}},
      {"Android receiving content", [](CalcInput& in) {
         in.param._sysType = 2;
         in.param._hasVideoContent = true;
         // Unlike the case before, this one names a sender. The tiles stay, and participant 3
         // keeps its place even though it sends the content.
         in.param._contentSenderPid = 3;
       }, {2, 3, 5, 7}},
  };
  for (const Case& c : cases) {
    // A new input for each case keeps one case's flags out of the next.
    CalcInput in(4);
    addSix(in);
    c.setup(in);
    EXPECT_EQ(select(in), c.expected) << c.name;
  }
}

TEST_F(LayoutCalculatorBaseTest, PollingShowsOneParticipantAndMovesTheRosterStart) {
  CalcInput in(4);
  addSix(in);
  // Among the participants marked as preferred, the lowest roster index is shown: 11 with index 1
  // comes before 7 with index 2.
  in.elements.at(3)._rosterIndex = 5;
  in.elements.at(7)._rosterIndex = 2;
  in.elements.at(7)._pollingPreferred = true;
  in.elements.at(11)._rosterIndex = 1;
  in.elements.at(11)._pollingPreferred = true;
  for (auto& e : in.elements) {
    // The others share index 9, behind the three that the test places.
    if (e.first != 3 && e.first != 7 && e.first != 11) e.second._rosterIndex = 9;
  }
  in.param._pollingMode = true;
  in.param._pollingAuto = true;
  in.param._pollingCount = 1;
  // The roster start wraps at this number: five rounds give 1, 2, 3, 4 and then 0.
  in.param._participantNum = 5;
  std::vector<uint32_t> starts;
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(select(in), (std::vector<uint32_t>{11}));
    uint32_t start = 0;
    uint32_t count = 0;
    calculator.getRosterRange(start, count);
    starts.push_back(start);
    // The calculator's answer has to be fed back as the next input, otherwise the start would not
    // advance from round to round. The tile shown stays 11 because the roster indexes do not
    // change.
    in.param._rosterStart = start;
  }
  EXPECT_EQ(starts, (std::vector<uint32_t>{1, 2, 3, 4, 0}));

  KZPLAT::LogCapture logs;
  // A count of two is not supported: it is logged and one participant is still shown.
  in.param._pollingCount = 2;
  in.param._pollingAuto = false;
  // Participant 11 keeps the lower index but loses its preference, and 7 takes over, so preference
  // counts before the index.
  in.elements.at(11)._pollingPreferred = false;
  EXPECT_EQ(select(in), (std::vector<uint32_t>{7}));
  EXPECT_TRUE(logs.contains("LC::base calculator only support 1x1 polling"));
  // The vector's first two slots serve as outputs here. The first held 1, so the 0 checked next
  // was really written; automatic polling would have moved the start on to 1.
  calculator.getRosterRange(starts[0], starts[1]);
  EXPECT_EQ(starts[0], 0u) << "manual polling leaves the start";
}

// Each case puts one participant through calculate and checks the state it gets, then whether it
// was given a format.
TEST_F(LayoutCalculatorBaseTest, StatesThenExpectations) {
  struct Case {
    const char* name;
    std::function<void(CalcInput&, LayoutElement&)> setup;
    int32_t state;
  };
  const std::vector<Case> cases = {
      {"idle asks", [](CalcInput&, LayoutElement&) {}, kLayoutStateRequesting},
      {"received stays", [](CalcInput&, LayoutElement& t) { t._state = kLayoutStateReceived; }, kLayoutStateReceived},
      {"no bandwidth asks again", [](CalcInput&, LayoutElement& t) { t._state = kLayoutStateNoBandwidth; },
       kLayoutStateRequesting},
      {"video muted", [](CalcInput&, LayoutElement& t) { t._videoMuted = true; }, kLayoutStateMute},
      {"audio-only participant", [](CalcInput&, LayoutElement& t) {
         t._videoMuted = true;
         // Being audio-only outranks the video mute, which alone would give the mute state.
         t._audioOnlyParticipant = true;
       }, kLayoutStateAudioOnly},
      {"observer", [](CalcInput&, LayoutElement& t) {
         t._observer = true;
         // An observer is reported as observing even when its video is muted.
         t._videoMuted = true;
       }, kLayoutStateObserving},
      {"telephone", [](CalcInput&, LayoutElement& t) { t._telephone = true; }, kLayoutStateTelephone},
      {"gateway", [](CalcInput&, LayoutElement& t) {
         t._deviceType = DT_PSTNGW;
         // A gateway counts as a telephone even when it is also an observer.
         t._observer = true;
       }, kLayoutStateTelephone},
      {"audio-only call", [](CalcInput& in, LayoutElement& t) {
         in.param._audioOnly = true;
         // The call being audio-only replaces the received state, which would otherwise stay.
         t._state = kLayoutStateReceived;
       }, kLayoutStateReceivedAudioOnly},
  };
  for (const Case& c : cases) {
    CalcInput in(4);
    LayoutElement& t = in.add(&manager, 3);
    c.setup(in, t);
    const LayoutElementList out = calculator.calculate(in.withCurrent());
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0]._state, c.state) << c.name;
    // The calculator asks for a format on each tile, but only a tile that is requesting or
    // receiving video may end up with one.
    const bool video = c.state == kLayoutStateRequesting || c.state == kLayoutStateReceived;
    EXPECT_EQ(out[0].hasExpectedResolution(), video) << c.name;
  }
}

TEST_F(LayoutCalculatorBaseTest, CapabilityLimit) {
  struct Case {
    const char* name;
    VideoCapability ask;
    VideoCapability capLimit;
    VideoCapability dec;
    VideoCapability result;
  };
  // A picture cut to the limit's size also takes its rate: 1920x1080 at 30 becomes 1280x720 at 15.
  // One already smaller, 640x360 at 30, keeps its 30 although the limit says 15.
  const std::vector<Case> cases = {
      {"limited to the limit's size and then its rate", {1920, 1080, 30.0f}, {1280, 720, 15.0f}, {1920, 1080, 30.0f},
       {1280, 720, 15.0f}},
      {"a smaller picture keeps its rate", {640, 360, 30.0f}, {1280, 720, 15.0f}, {1920, 1080, 30.0f},
       {640, 360, 30.0f}},
      {"the decoder limits too", {1920, 1080, 30.0f}, {1920, 1080, 60.0f}, {1280, 720, 30.0f}, {1280, 720, 30.0f}},
      {"an empty limit limits nothing", {1920, 1080, 60.0f}, {}, {}, {1920, 1080, 60.0f}},
  };
  for (const Case& c : cases) {
    CalcInput in(4);
    in.add(&manager, 3);
    // The two limits come by different ways: one in the input record, the other from the resource
    // manager as the decoder's capability.
    in.param._capLimit = c.capLimit;
    manager.decCap = c.dec;
    calculator.ask = c.ask;
    // Set after ask is assigned, since the assignment replaces the whole capability. Limiting the
    // format must leave this bandwidth as it is.
    calculator.ask.lowerBandwidth = 500000;
    const LayoutElementList out = calculator.calculate(in.withCurrent());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0]._expected.equals(c.result)) << c.name << ": " << out[0]._expected.toString();
    EXPECT_EQ(out[0]._expected.lowerBandwidth, 500000) << c.name;
  }

  VideoCapability a(1280, 720, 30.0f);
  a.upperBandwidth = 3000000;
  // An empty format with only a bandwidth bound. The mask picks what is compared: with
  // kUpperBandwidth the lower 2000000 wins, with kFormat the 3000000 stays.
  VideoCapability b(0, 0, 0.0f);
  b.upperBandwidth = 2000000;
  EXPECT_EQ(LayoutCalculator::restrictCapability(a, b, VideoCapability::kUpperBandwidth).upperBandwidth, 2000000);
  EXPECT_EQ(LayoutCalculator::restrictCapability(a, b, VideoCapability::kFormat).upperBandwidth, 3000000);
}

TEST_F(LayoutCalculatorBaseTest, InputRecordSettingsAndText) {
  captest::FakeCapabilityProbe probe;
  // Has to exist before init, because the record's number of visible tiles is checked against this
  // manager's receive maximum.
  CodecResourceManager* codecs = CodecResourceManager::initInstance(nullptr, probe, nullptr);
  captest::settings().set(SettingsKey::toggleCustomLayout, true);
  captest::settings().set(SettingsKey::KEY_SYS_TYPE, 10);
  captest::settings().set(SettingsKey::screenNum, 2);
  captest::settings().set(SettingsKey::layoutMode, "MxN");
  KZServiceSettings::setUIResources({7, 3});

  LayoutCalcParam param;
  // Neither value comes from the settings, so finding both at 0 after init shows that init clears
  // what was there before.
  param._forceTargetPid = 4;
  param._recvBandwidth = 9;
  {
    KZPLAT::LogCapture logs;
    param.init(VideoCapability(1920, 1080, 30.0f));
    EXPECT_TRUE(logs.contains("LM: isCustomLayout = 1"));
  }
  EXPECT_TRUE(param._customLayout);
  EXPECT_EQ(param._sysType, 10);
  EXPECT_EQ(param._screenNum, 2u);
  EXPECT_EQ(param._layoutMode, 6);
  EXPECT_EQ(param._visableNum, static_cast<uint32_t>(codecs->getMaxVideoRecvNumber()));
  EXPECT_EQ(param._uiResources, (std::vector<int32_t>{7, 3}));
  // Follows from the two UI resources listed in the settings.
  EXPECT_EQ(param._resourceNum, 2u);
  EXPECT_EQ(param._forceTargetPid, 0u);
  EXPECT_EQ(param._recvBandwidth, 0u);

  // The setting is still on, so a second load that read it again would turn this back to true.
  param._customLayout = false;  // the manager's toggle
  captest::settings().set(SettingsKey::layoutMode, "none");
  {
    KZPLAT::LogCapture logs;
    param.loadSettings();
    EXPECT_FALSE(param._customLayout) << "read on the first load only";
    EXPECT_TRUE(logs.contains("assert at file")) << "an unknown layout mode";
  }

  PlainCalculator calc(&manager);
  std::vector<LayoutElement> current = {layouttest::tile(&manager, 3), layouttest::tile(&manager, 8)};
  std::vector<uint32_t> history = {8};
  // Fixed by hand after the load with the unknown mode, so that the text below has a known value.
  param._layoutMode = 5;
  param._calculator = &calc;
  param._currentLayout = &current;
  param._speakerHistory = &history;
  param._rosterStart = 2;
  param._rosterCount = 6;
  param._contentShow = true;
  param._chairmanUri = "sip:chair";
  // Larger than 32 bits can hold, so the text also shows that the time is printed in full.
  param._activeSpeakerTime = 1234567890123ull;
  param._capLimit = VideoCapability(1280, 720, 15.0f);
  param._customLayoutInfo.layoutMode = "1+N";
  CustomLayoutEntry entry;
  entry.pid = 3;
  // The same entry twice, to show how entries are separated in the text.
  param._customLayoutInfo.req = {entry, entry};
  param._subscribed = {"a", "b"};
  // The whole text is compared, so a new, renamed or moved field must be changed here too. The
  // text has two mode fields: 5 is the layout mode and 1+N belongs to the custom layout. UI
  // resources are printed in hexadecimal.
  EXPECT_EQ(param.toString(),
            "type:10, mode:5, calc:PLAIN,screenNum:2, visableNum:" + std::to_string(param._visableNum) +
                ", resourceNum:2, roster:(2, 6), cpa:0, cse:1, csa:0, cshow:1, cthumb:0, cspid:0, wboard:0, chm:0, "
                "cha:0, pom:0, poa:0, pocnt:0, poitvl:0, churi:sip:chair, cmd:0, ice:0, obv:0, auo:0, recod:0, "
                "peer:, ssrc:0, bw:0, force:0, speaker:0, speakerts:1234567890123, rollCall:0, rollCallPid:0, "
                "checkVenue:0, checkVenuePid:0, caplimit:{1280x720, 15.00fps}, custom:0, mode:1+N, immediate:0, "
                "ignoreContent: 0, req:[{" +
                toString(entry) + "},{" + toString(entry) +
                "}], curlayout:{3,8}, history:{8}, uires:{0x7,0x3}, subscribed:{a,b}");
  // Without a calculator the text says N/A. The optional lists at the end are left out altogether,
  // while the request list is printed even when empty.
  param._calculator = nullptr;
  param._currentLayout = nullptr;
  param._speakerHistory = nullptr;
  param._uiResources.clear();
  param._subscribed.clear();
  param._customLayoutInfo.req.clear();
  const std::string bare = param.toString();
  EXPECT_NE(bare.find("calc:N/A,screenNum:"), std::string::npos);
  // The expected ending is eight characters long, so nothing may follow the empty request list.
  EXPECT_EQ(bare.substr(bare.size() - 8), ", req:[]");
}

}  // namespace
}  // namespace KZSERVICE
