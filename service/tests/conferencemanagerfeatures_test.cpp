// The conference manager's feature tasks and the settings it forwards:
// what each sends to signalling or to the active conference, what it
// stores in the media engine and the settings store, and what it logs when
// the call is missing.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/ConferenceManagerTestSupport.h"

namespace KZSERVICE {
namespace {

using confmgrtest::ConfMgrFixture;
using confmgrtest::RecordingGanController;

class ConfMgrFeatureTest : public ConfMgrFixture {
 protected:
  void SetUp() override {
    ConfMgrFixture::SetUp();
    // The engine's settings belong to one instance for the whole process, so they are reset before
    // the manager starts and again after the fixture is down.
    KZME::EngineConfig::resetForTest();
    start(&controller);
  }
  void TearDown() override {
    ConfMgrFixture::TearDown();
    KZME::EngineConfig::resetForTest();
  }
  // An active call of the index, without media sessions.
  void addCall(int32_t callIndex) {
    onService([&] { manager->addConference(callIndex, "", "peer@vesk"); });
  }
  // Both records are emptied first, so the checks after run() see just this task, without traces
  // of addCall() or of an earlier row. The task has to be done when run() returns, as the
  // expectations read the records at once.
  void run(const std::function<void(ConferenceManager&)>& task) {
    log.lines.clear();
    logs.clear();
    onService([&] { task(*manager); });
  }
  // The level of the first log line equal to the text, or -1.
  int levelOf(const std::string& text) const {
    // Whole lines are compared, so a partial text gives -1. The tables use the same -1 as the
    // expectation that a line is absent.
    for (const KZPLAT::LogCapture::Line& line : logs.lines()) {
      if (line.text == text) return line.level;
    }
    return -1;
  }
  // The call must have been added before. The returned reference points into the conference, so it
  // shows later changes and ends with the call.
  const CDRReport& record(int32_t callIndex) {
    Conference* conference = nullptr;
    onService([&] { conference = manager->findConference(callIndex); });
    return conference->getCDRReport();
  }

  RecordingGanController controller{&log};
};

TEST_F(ConfMgrFeatureTest, ContentStartForAMissingCallSettlesAsRefusedAndAKnownCallReachesSignalling) {
  // No "ctl." line appears: signalling is not asked when the call is missing. A state change with
  // the reason SIG:430 is reported in its place, so the request still gets an outcome.
  run([](ConferenceManager& m) { m.dualStreamStart(9, static_cast<DualStreamMode>(1), true); });
  EXPECT_EQ(levelOf("conf_9 is not found"), KZPLAT::kLogWarning);
  EXPECT_EQ(log.lines, std::vector<std::string>{"kMsgDualStreamStateChanged(9,0,1,SIG:430,4)"});

  addCall(3);
  run([](ConferenceManager& m) { m.dualStreamStart(3, static_cast<DualStreamMode>(3), false); });
  EXPECT_TRUE(logs.contains("ConfMgr: start dual stream for conf_3, mode = 3, bEnableAnnotation=0"));
  EXPECT_EQ(log.lines, std::vector<std::string>{"ctl.contentliveStart(3,3,0)"});
  run([](ConferenceManager& m) { m.dualStreamStop(3, static_cast<DualStreamMode>(3)); });
  EXPECT_EQ(log.lines, std::vector<std::string>{"ctl.contentliveStop(3,3)"});
  // Stopping without a call differs from starting: the warning is logged, but no state change is
  // reported.
  run([](ConferenceManager& m) { m.dualStreamStop(8, static_cast<DualStreamMode>(1)); });
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(levelOf("conf_8 is not found"), KZPLAT::kLogWarning);
}

struct ConfMgrFeatureRow {
  const char* name;
  std::function<void(ConferenceManager&)> task;
  std::vector<std::string> reached;  // what signalling sees with the call
  const char* missingLine;           // logged without the call
  int missingLevel;
};

TEST_F(ConfMgrFeatureTest, SignallingTasksNeedTheirCall) {
  // Without a call the tasks fall into two groups. Those from dtmf to annotation stop warn that
  // conf_3 is not found. The others report no active conf, as a warning for the event and as an
  // error for recording and live.
  const std::vector<ConfMgrFeatureRow> rows = {
      {"dtmf", [](ConferenceManager& m) { m.dialDtmf(3, "bob@vesk", "12#"); }, {"ctl.dialDtmf(3,bob@vesk,12#)"},
       "conf_3 is not found", KZPLAT::kLogWarning},
      {"information", [](ConferenceManager& m) { m.sendInformation(3, {"a@vesk", "b@vesk"}, "hi"); },
       {"ctl.sendInformation(3,[a@vesk;b@vesk],hi)"}, "conf_3 is not found", KZPLAT::kLogWarning},
      {"focus", [](ConferenceManager& m) { m.setForcedFocus(3, true); }, {"ctl.setForcedFocus(3,1)"},
       "conf_3 is not found", KZPLAT::kLogWarning},
      {"whiteboard start", [](ConferenceManager& m) { m.whiteboardStart(3); }, {"ctl.whiteboardStart(3)"},
       "conf_3 is not found", KZPLAT::kLogWarning},
      {"whiteboard stop", [](ConferenceManager& m) { m.whiteboardStop(3); }, {"ctl.whiteboardStop(3)"},
       "conf_3 is not found", KZPLAT::kLogWarning},
      {"annotation start", [](ConferenceManager& m) { m.annotationStart(3); }, {"ctl.annotationStart(3)"},
       "conf_3 is not found", KZPLAT::kLogWarning},
      {"annotation stop", [](ConferenceManager& m) { m.annotationStop(3); }, {"ctl.annotationStop(3)"},
       "conf_3 is not found", KZPLAT::kLogWarning},
      {"event", [](ConferenceManager& m) { m.callEventNotify(3, "bob@vesk", static_cast<CallEventType>(2), "x"); },
       {"ctl.callEventNotify(3,bob@vesk,2,x)"}, "no active conf", KZPLAT::kLogWarning},
      {"check recording", [](ConferenceManager& m) { m.checkRecordingResult(3, "a", "b"); },
       {"ctl.checkRecord(3,a,b)"}, "no active conf", KZPLAT::kLogError},
      {"start live", [](ConferenceManager& m) { m.requestStartLive(3, "live-1"); }, {"ctl.liveCtrlStart(3,live-1)"},
       "no active conf", KZPLAT::kLogError},
      {"stop live", [](ConferenceManager& m) { m.requestStopLive(3); }, {"ctl.liveCtrlStop(3)"}, "no active conf",
       KZPLAT::kLogError},
      {"operate record", [](ConferenceManager& m) { m.requestOperateRecord(3, "pause", "bob@vesk"); },
       {"ctl.recordCtrlOperate(3,bob@vesk,pause)"}, "no active conf", KZPLAT::kLogError},
  };
  // The pass without a call has to come first, because the call added for the second pass stays
  // until the test ends. With the call in place the missing line must be absent, hence the -1.
  for (bool withCall : {false, true}) {
    if (withCall) addCall(3);
    for (const ConfMgrFeatureRow& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (withCall ? " with the call" : " without a call"));
      run(row.task);
      EXPECT_EQ(log.lines, withCall ? row.reached : std::vector<std::string>());
      EXPECT_EQ(levelOf(row.missingLine), withCall ? -1 : row.missingLevel);
    }
  }
  // Neither the pair id nor the orientation needs a call.
  run([](ConferenceManager& m) {
    m.updatePairId(5, "pair-1");
    m.orientationChanged(90);
  });
  EXPECT_EQ(log.lines, (std::vector<std::string>{"ctl.updatePairId(5,pair-1)", "ctl.orientationChanged(90)"}));
  // The expected text has to repeat the logged spelling letter for letter, since levelOf()
  // compares whole lines.
  EXPECT_EQ(levelOf("ConfMgr: change pariId to pair-1"), KZPLAT::kLogDebug);
}

TEST_F(ConfMgrFeatureTest, FarEndCameraControlIsRefusedInChairmanModeAndWithoutACall) {
  // One control names index 4, the other a uri. The call added below has index 3, and both
  // controls still end up there, so the active conference takes them and not one looked up by the
  // given index.
  const auto control = [](ConferenceManager& m) {
    m.farEndHardwareControl(4, static_cast<FECCCommand>(23), 15);
    m.farEndHardwareControlEx("cam@vesk", static_cast<FECCCommand>(0), -15);
  };
  run(control);
  EXPECT_EQ(logs.count("no active conf"), 2u);
  EXPECT_EQ(levelOf("ConfMgr: remote EP control, cmd=23, angle=15"), KZPLAT::kLogDebug);
  EXPECT_EQ(levelOf("ConfMgr: farEndHardwareControlEx remote EP control, calluri=cam@vesk, cmd=0, angle=-15"),
            KZPLAT::kLogDebug);

  // The call's camera-control chain is not open and the far end is not in
  // its roster: what the conference says shows that both reached it.
  const auto conferenceLines = [&] {
    return logs.count("feccPipline is closed, farEndHardwareControl failed") +
           logs.count("Conf_3: remote ep control failed");
  };
  addCall(3);
  run(control);
  EXPECT_EQ(conferenceLines(), 2u);

  onService([&] {
    // The state is read, changed in one field and set back, so the rest of the conference's
    // management state stays as it was. With dfecc set, the manager refuses camera control as
    // chairman mode.
    ConfMgmtState state = manager->getActiveConference()->getConfMgmtState();
    state.dfecc = true;
    manager->getActiveConference()->setConfMgmtState(state);
  });
  run(control);
  EXPECT_EQ(logs.count("ConfMgr: remote EP control ignored (chairmanMode)"), 2u);
  EXPECT_EQ(levelOf("ConfMgr: remote EP control ignored (chairmanMode)"), KZPLAT::kLogError);
  // The manager refuses by itself, and the conference is not asked.
  EXPECT_EQ(conferenceLines(), 0u);
}

TEST_F(ConfMgrFeatureTest, AddedAndCancelledCalleesReachSignallingAndTheCallRecord) {
  run([](ConferenceManager& m) { m.addOtherCallee(3, "ae", {{"x@vesk", {}}}); });
  EXPECT_TRUE(log.lines.empty());
  addCall(3);
  run([](ConferenceManager& m) { m.addOtherCallee(3, "ae", {{"x@vesk", {"alias"}}}); });
  EXPECT_EQ(log.lines, std::vector<std::string>{"ctl.addOtherCallee(3,ae,1,)"});
  ASSERT_EQ(record(3).addCall.size(), 1u);
  // The time of an added callee is kept as a decimal, whereas the entries for call mode changes in
  // the next test hold theirs as a string. Code that reads the record has to tell the two apart.
  EXPECT_EQ(record(3).addCall[0].getType("time"), KZPLAT::GenericMap::kTypeDecimal);

  run([](ConferenceManager& m) { m.cancelAddCallee(3, {"a@vesk", "b@vesk", "c@vesk"}); });
  EXPECT_EQ(log.lines, std::vector<std::string>{"ctl.cancelAddCallee(3,[a@vesk;b@vesk;c@vesk])"});
  // One request to signalling covers the three callees, but the record gets an entry for each, in
  // the order given: entry 0 is 'a' + 0, so a@vesk, and entry 2 is c@vesk. An entry says that the
  // callee did not connect and gives CANCEL as the reason.
  const std::vector<KZPLAT::GenericMap>& states = record(3).addState;
  ASSERT_EQ(states.size(), 3u);
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i].getString("user"), std::string(1, static_cast<char>('a' + i)) + "@vesk");
    EXPECT_FALSE(states[i].getBoolean("call_connect"));
    EXPECT_EQ(states[i].getString("call_disconnect_reason"), "CANCEL");
    EXPECT_EQ(states[i].getInteger("call_mode"), 0);
  }
}

TEST_F(ConfMgrFeatureTest, CallModeChangesMuteByModeAndEnterTheCallRecord) {
  struct Case {
    int32_t mode;
    std::vector<const char*> mutes;
  };
  // Mode 0 mutes media type 2 and unmutes type 0; modes 1, 6 and 7 mute type 2 alone; mode 2
  // touches neither. The modes are applied in turn to the same call, and the mute is logged again
  // even where type 2 is muted already, as in the step from 0 to 1.
  const std::vector<Case> cases = {
      {0, {"Conf_3: mute, mediaType = 2 isMute = 1, reason=0", "Conf_3: mute, mediaType = 0 isMute = 0, reason=0"}},
      {1, {"Conf_3: mute, mediaType = 2 isMute = 1, reason=0"}},
      {2, {}},
      {6, {"Conf_3: mute, mediaType = 2 isMute = 1, reason=0"}},
      {7, {"Conf_3: mute, mediaType = 2 isMute = 1, reason=0"}},
  };
  addCall(3);
  // Taken after addCall(), so entries made when the call was added do not matter. What is checked
  // is growth by exactly one per change.
  size_t entries = record(3).callModeChange.size();
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    run([&](ConferenceManager& m) { m.changeCallMode(3, static_cast<CallMode>(c.mode), true, false); });
    // Signalling is told first, ahead of anything else the change may write to log. For mode 6 the
    // line is ctl.callModeChanged(3,6,1,0), with the two flags as 1 and 0.
    EXPECT_EQ(log.lines[0], "ctl.callModeChanged(3," + std::to_string(c.mode) + ",1,0)");
    // The count by common prefix and the search for each line belong together: the count rules out
    // a mute that the table does not name.
    EXPECT_EQ(logs.count("Conf_3: mute, mediaType ="), c.mutes.size());
    for (const char* mute : c.mutes) EXPECT_TRUE(logs.contains(mute)) << mute;
    ASSERT_EQ(record(3).callModeChange.size(), ++entries);
    EXPECT_EQ(record(3).callModeChange.back().getString("mode"), cdrCallModeName(c.mode));
    EXPECT_EQ(record(3).callModeChange.back().getType("time"), KZPLAT::GenericMap::kTypeString);
  }
  // Signalling hears of an unknown call's mode; nothing else happens.
  run([](ConferenceManager& m) { m.changeCallMode(8, static_cast<CallMode>(7), false, false); });
  EXPECT_EQ(log.lines, std::vector<std::string>{"ctl.callModeChanged(8,7,0,0)"});
  EXPECT_FALSE(logs.contains("mute, mediaType"));
}

TEST_F(ConfMgrFeatureTest, MonitorRequestsReadOnlyWellTypedMembers) {
  // line holds the complaint about an unusable callIndex and is null when the index can be read.
  // start and stop are kept apart because the two requests treat an empty uri list differently.
  struct Case {
    const char* json;
    std::vector<std::string> start;
    std::vector<std::string> stop;
    const char* line;
  };
  // A member of the wrong type counts as absent: the index "3" as a string is refused like no
  // index, and a uriList that is a plain string reads as an empty list. No call is added in this
  // test, so a monitor request reaches signalling without one.
  const std::vector<Case> cases = {
      {R"({"callIndex":3,"uriList":["a@vesk","b@vesk"]})", {"ctl.startMonitor(3,[a@vesk;b@vesk])"},
       {"ctl.stopMonitor(3,[a@vesk;b@vesk])"}, nullptr},
      {R"({"uriList":["a@vesk"]})", {}, {}, "no callIndex!!!"},
      {R"({"callIndex":"3","uriList":["a@vesk"]})", {}, {}, "no callIndex!!!"},
      {R"(not json)", {}, {}, "no callIndex!!!"},
      {R"({"callIndex":3,"uriList":"a@vesk"})", {}, {"ctl.stopMonitor(3,[])"}, nullptr},
      {R"({"callIndex":3,"uriList":[]})", {}, {"ctl.stopMonitor(3,[])"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    run([&](ConferenceManager& m) { m.startMonitor(c.json); });
    EXPECT_EQ(log.lines, c.start);
    // An empty start list has two causes, each with its own warning: no usable index, or an index
    // with no uris. A stop without uris is still sent, as ctl.stopMonitor(3,[]).
    if (c.start.empty()) {
      EXPECT_EQ(levelOf(c.line ? c.line : "uriList is empty! no startMonitor action"), KZPLAT::kLogWarning);
    }
    run([&](ConferenceManager& m) { m.stopMonitor(c.json); });
    EXPECT_EQ(log.lines, c.stop);
    if (c.line) {
      EXPECT_EQ(levelOf(c.line), KZPLAT::kLogWarning);
    }
  }
}

TEST_F(ConfMgrFeatureTest, FeatureSwitchesStoreTheirFlagsAndIdFourDoesNothing) {
  KZME::EngineConfig& engine = KZME::EngineConfig::getInstance();
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  // Ids 0, 2 and 3 switch AV sync, DBA and the media dump. AV sync and the dump are kept in the
  // engine, DBA in the settings store, and no call is needed for any of them.
  run([](ConferenceManager& m) {
    m.featureControlBoolean(static_cast<FeatureId>(0), false);
    m.featureControlBoolean(static_cast<FeatureId>(2), false);
    m.featureControlBoolean(static_cast<FeatureId>(3), false);
  });
  EXPECT_FALSE(engine.isAVSyncEnabled());
  EXPECT_FALSE(settings.get<bool>(SettingsKey::enableDba));
  EXPECT_FALSE(engine.isMediaDumpEnabled());
  EXPECT_TRUE(logs.contains("ConfMgr: enable DBA 0"));
  EXPECT_TRUE(logs.contains("ConfMgr: enable MeidaDump 0"));
  EXPECT_EQ(logs.count("no active conf"), 1u);  // the AV sync's conference part

  // Passes true while both engine flags are false, so that a stray switch would be visible. The
  // log has to stay empty as well.
  run([](ConferenceManager& m) { m.featureControlBoolean(static_cast<FeatureId>(4), true); });
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(engine.isAVSyncEnabled());
  EXPECT_FALSE(engine.isMediaDumpEnabled());

  addCall(3);
  run([](ConferenceManager& m) {
    m.featureControlBoolean(static_cast<FeatureId>(0), true);
    m.featureControlBoolean(static_cast<FeatureId>(1), true);
  });
  EXPECT_TRUE(engine.isAVSyncEnabled());
  EXPECT_TRUE(logs.contains("ConfMgr: enable ENCRD 1"));
  EXPECT_FALSE(logs.contains("no active conf"));
}

// stored reads the value back from the engine or the settings store. Where it is null, the row
// rests on the logged line, if there is one, and on missingLevel, which is -1 for requests that do
// not complain about a missing call.
struct ConfMgrForwardRow {
  const char* name;
  std::function<void(ConferenceManager&)> task;
  const char* line;   // the request's own line, or null
  int missingLevel;   // "no active conf" without a call, -1 silent
  std::function<bool()> stored;  // the value read back, or null
};

TEST_F(ConfMgrFeatureTest, ForwardedSettingsAreStoredWithoutACallAndReachTheActiveConference) {
  KZME::EngineConfig& engine = KZME::EngineConfig::getInstance();
  SDKSettingsManager& settingsManager = SDKSettingsManager::getInstance();
  KZME::AudioDeviceInfo speaker;
  speaker.deviceId = "dev-9";
  KZME::ExVideoDeviceSource camera;
  camera.deviceId = "cam-2";
  camera.cid = 2;
  const int warn = KZPLAT::kLogWarning;
  // Tasks that need speaker or camera hold copies, while the stored checks capture by reference
  // and so must not outlive this test. The speaker rate is passed in hundredths: 4410000 is stored
  // unchanged but logged as 44100.000000.
  const std::vector<ConfMgrForwardRow> rows = {
      {"audio config", [](ConferenceManager& m) { m.setAudioConfig("agc", 5); }, "ConfMgr: set audio config, agc:5",
       -1, [&] { return engine.getAudioConfig("agc") == 5; }},
      {"audio features", [](ConferenceManager& m) { m.setAudioFeatures(2, 0x1f, 40); },
       "ConfMgr: setup auduio features, aecMode=2, featureMask=0x1f, initDelay=40", warn,
       [&] { return engine.getAECMode() == 2 && engine.getAEFeatures() == 0x1f && engine.getAEInitDelay() == 40; }},
      {"speaker rate", [](ConferenceManager& m) { m.setSpkSampleRate(4410000); },
       "ConfMgr: setup AE spk sampleRate = 44100.000000", -1, [&] { return engine.getSpkSampleRate() == 4410000; }},
      {"out DRC", [](ConferenceManager& m) { m.setAudioOutDRCParam(2.0f, 0.5f); },
       "ConfMgr: setup DefaultOutDRCParam, gain = 2.000000, limit = 0.500000", -1,
       [&] {
         // Both start at 0, which the task does not set, so a getter that left them alone would
         // fail the check. Comparing with == works because 2 and 0.5 are exact in binary.
         float gain = 0, limit = 0;
         engine.getAudioOutDRCParam(gain, limit);
         return gain == 2.0f && limit == 0.5f;
       }},
      {"peak meter", [](ConferenceManager& m) { m.setAudioPeakMeterEnabled(true); },
       "ConfMgr: setup AudioPeakMeterEnabled, enabled=enabled", -1, [&] { return engine.isAudioPeakMeterEnabled(); }},
      {"complexity", [](ConferenceManager& m) { m.setAudioComplexity(7); },
       "ConfMgr: setup AudioComplexity, complexity=7", -1, [&] { return engine.getAudioComplexity() == 7; }},
      {"music", [](ConferenceManager& m) { m.setAudioMusicMode(true); },
       "ConfMgr: setup setAudioMusicMode, musicModeEnabled=1", -1, [&] { return engine.isAudioMusicMode(); }},
      {"loopback", [](ConferenceManager& m) { m.setAudioLpbSupported(true); }, "ConfMgr: setup Audio LPB supported=1",
       -1, [&] { return engine.isAudioLpbSupported(); }},
      {"config path", [](ConferenceManager& m) { m.setAudioConfigPath("/etc/ae"); },
       "ConfMgr: setup Audio config path=/etc/ae", -1, [&] { return engine.getAudioConfigPath() == "/etc/ae"; }},
      {"AE folder", [](ConferenceManager& m) { m.setAELoggingFolder("/var/ae"); },
       "ConfMgr: setup AE log path, path=/var/ae", -1, [&] { return engine.getAELoggingFolder() == "/var/ae"; }},
      {"equalizer", [](ConferenceManager& m) { m.setAudioEqualizerConfig("eq-1"); },
       "ConfMgr: setup setAudioEqualizerConfig: eq-1", -1, [&] { return engine.getAudioEqualizerConfig() == "eq-1"; }},
      {"console", [](ConferenceManager& m) { m.setNConsoleAudioConfig(R"({"enableANS":1})"); },
       "ConfMgr: setup setNConsoleAudioConfig: {\"enableANS\":1}", -1,
       [&] { return engine.getConsoleAudioSettings().enableANS == 1; }},
      {"filter bank", [](ConferenceManager& m) { m.setFilterBankDelayMode(2); },
       "ConfMgr: setup setFilterBankDelayMode, mode=2", -1, [&] { return engine.getFilterBankDelayMode() == 2; }},
      {"mic array", [](ConferenceManager& m) { m.setMicArrayProcess(1, -3); },
       "ConfMgr: setup mic-array process, mode=1, param=-3", -1,
       [&] { return engine.getArrayProcessMode() == 1 && engine.getArrayProcessParam() == -3; }},
      {"mic gain", [](ConferenceManager& m) { m.setMicFixedGain(6); }, "ConfMgr: setup mic fixed gain = 6 dB", -1,
       [&] { return engine.getMicFixedGainValue() == 6; }},
      {"watermark", [](ConferenceManager& m) { m.setHiddenWatermark(true, 3, "wm"); },
       "ConfMgr: setHiddenWaterMark: enabled=1, level=3, watermarkStr=wm", -1,
       [&] {
         bool enabled = false;
         int32_t strength = 0;
         engine.getWatermarkConfig(enabled, strength);
         return enabled && strength == 3 && engine.getWatermarkText() == "wm";
       }},
      {"device param", [=](ConferenceManager& m) { m.setAudioDeviceParam(KZME::kAudioDeviceRender, speaker); },
       "ConfMgr: setup audio device param, type=render, containerID=dev-9", -1,
       [&] { return settingsManager.getAudioDeviceParam(KZME::kAudioDeviceRender).deviceId == "dev-9"; }},
      {"external camera", [=](ConferenceManager& m) { m.setExVideoDevice(camera, 2); }, nullptr, -1,
       [&] { return settingsManager.getExVideoDevice(2) == camera; }},
      {"device event", [](ConferenceManager& m) { m.notifyAudioDeviceEvent(KZME::kAudioDeviceCapture, {}); },
       "ConfMgr: notify audio device event, type=capture", -1, nullptr},
      {"audio event", [](ConferenceManager& m) { m.setAudioEvent("ring"); }, "ConfMgr: set audio event, ring", warn,
       nullptr},
      {"in DRC", [](ConferenceManager& m) { m.setAudioInDRCParam(3); }, "ConfMgr: setAudioInDRCParam = 3", -1,
       nullptr},
      {"AE dumper", [](ConferenceManager& m) { m.enableAEDumper("/tmp/ae", 64); },
       "ConfMgr: enable AE dumper, path=/tmp/ae, capacity=64MB", -1, nullptr},
      {"decision dump", [](ConferenceManager& m) { m.enableAudioDecisionDump(true, false); },
       "ConfMgr: enableAudioDecisionDump, enabled 1 enableTerminalLifeCycleLoop 0", -1, nullptr},
      {"layout", [](ConferenceManager& m) { m.requestLayout(UILayoutReq()); }, "ConfMgr: requestLayout", warn,
       nullptr},
      {"roster page", [](ConferenceManager& m) { m.requestRoster(0, 20); }, "ConfMgr: request EPMap, start=0 len=20",
       warn, nullptr},
      {"roster subscription", [](ConferenceManager& m) { m.subscribeRoster({"a", "b"}, 1); },
       "ConfMgr: subscribe EPMap, 2 devices", warn, nullptr},
      {"custom layout", [](ConferenceManager& m) { m.toggleCustomLayout(true, false); },
       "ConfMgr: toggle custom layout, enable=1, needEPMap=0", warn, nullptr},
      {"force target", [](ConferenceManager& m) { m.setLayoutForceTarget(12); },
       "ConfMgr: set layout force target: pid=12", warn, nullptr},
      {"thumbnail", [](ConferenceManager& m) { m.setContentMode(true); }, "ConfMgr: show content as thumbnail 1", warn,
       nullptr},
      {"ignore content", [](ConferenceManager& m) { m.ignoreContent(true); }, "ConfMgr: ignoreContent isIgnore = 1",
       warn, nullptr},
      {"content type", [](ConferenceManager& m) { m.setDualStreamType(static_cast<DualStreamType>(1)); },
       "ConfMgr: setDualStreamType 1", -1, nullptr},
      {"sound", [](ConferenceManager& m) { m.startPlaySound("/s.wav"); }, "ConfMgr: start play sound, filePath=/s.wav",
       warn, nullptr},
      {"extra session", [](ConferenceManager& m) { m.closeExtraMediaSession(2); },
       "ConfMgr: closeExtraMediaSession: sessionId=2", warn, nullptr},
      {"host streams", [](ConferenceManager& m) { m.updateHostRequestStream(1, 1280, 720, 30, 2000); }, nullptr, -1,
       nullptr},
      {"media file", [](ConferenceManager& m) { m.mediaFileStart(true, true); }, nullptr, -1, nullptr},
  };
  // The first pass shows that the settings are stored with no call present. In the second the
  // stored values are already in place, so there the absence of "no active conf" is what tells
  // that the request found its conference.
  for (bool withCall : {false, true}) {
    if (withCall) addCall(3);
    for (const ConfMgrForwardRow& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (withCall ? " with a call" : " without a call"));
      run(row.task);
      if (row.line) {
        EXPECT_TRUE(logs.contains(row.line)) << row.line;
      }
      EXPECT_EQ(levelOf("no active conf"), withCall ? -1 : row.missingLevel);
      if (row.stored) {
        EXPECT_TRUE(row.stored());
      }
    }
  }
  // Setting the content type is silent without a call, so the table alone cannot show that it
  // reaches a conference. Reading it back from the active one can: the row passed 1, and the
  // starting -1 cannot be mistaken for it.
  int32_t contentType = -1;
  onService([&] { contentType = manager->getActiveConference()->getDualStreamType(); });
  EXPECT_EQ(contentType, 1);
}

}  // namespace
}  // namespace KZSERVICE
