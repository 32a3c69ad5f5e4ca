// The AI module's decisions over recording analysis chains: motion records
// by platform, configuration and call mode; the requesters of face
// detection with its keeping and releasing stops; the face records from the
// settings; the silence sign; and what destruction leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <memory>
#include <string>
#include <vector>

#include "kzfd/tests/NpzTestSupport.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/src/AI/AIFaceTrackProcChain.h"
#include "media_engine/src/AI/FaceRecognizer.h"
#include "service/src/common/AIModule.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

using AiCalls = std::vector<std::string>;

// One list for all the doubles, so the order of calls between different chains can be checked too.
// It lives outside the fixture because the factories are free functions and the chains'
// destructors also write to it. It has no lock.
AiCalls& aiTestCalls() {
  static AiCalls calls;
  return calls;
}
void aiTestRec(const std::string& call) { aiTestCalls().push_back(call); }
// Empties the list while returning it, so consecutive checks each see just the calls made in
// between. Tests also call it and ignore the result to drop set-up noise.
AiCalls aiTestTake() {
  AiCalls out;
  out.swap(aiTestCalls());
  return out;
}

// Tells the two motion records apart by their feature mask: a mask of 1 at 320x180 reads "idle
// 320x180", and any other mask, such as the call record's 0, reads "call 320x180".
std::string aiTestMotionName(const KZME::AIVideoMotionParam& p) {
  return std::string(p.featureMask == 1 ? "idle" : "call") + " " + std::to_string(p.width) + "x" +
         std::to_string(p.height);
}

class AiTestMotion : public KZME::IAIMotionDetectProcChain {
 public:
  // Recording the destructor lets tests tell a stopped chain that is kept from one that is
  // released, and check that the stop comes first.
  ~AiTestMotion() override { aiTestRec("motion.~"); }
  bool start() override { aiTestRec("motion.start"); return true; }
  bool stop() override { aiTestRec("motion.stop"); return true; }
  void enableMotionDetection(bool enable) override { aiTestRec(std::string("motion.detect(") + (enable ? "1)" : "0)")); }
  void enableVideoInputAbnormalCheck(bool enable) override {
    aiTestRec(std::string("motion.abnormal(") + (enable ? "1)" : "0)"));
  }
  void updateAIParam(const KZME::AIVideoMotionParam& p) override {
    aiTestRec("motion.param(" + aiTestMotionName(p) + ")");
    last = p;
  }
  KZME::AIVideoMotionParam last;
};

// Derives from the engine's concrete tracking class because setFaceTrackChain() takes a pointer of
// that type. The overridden start and stop just record, and the base gets no callbacks.
class AiTestTrack : public KZAI::AIFaceTrackProcChain {
 public:
  explicit AiTestTrack(const KZME::AIFaceTrackParam& p) : KZAI::AIFaceTrackProcChain(p, nullptr) {}
  ~AiTestTrack() override { aiTestRec("track.~"); }
  bool start() override { aiTestRec("track.start"); return true; }
  bool stop() override { aiTestRec("track.stop"); return true; }
};

class AiTestDetect : public KZME::IAIVideoProcChain {
 public:
  explicit AiTestDetect(const KZME::AIFaceDetectParam& p) : param(p) {}
  ~AiTestDetect() override { aiTestRec("detect.~"); }
  bool start() override { aiTestRec("detect.start"); return true; }
  bool stop() override { aiTestRec("detect.stop"); return true; }
  // Records whether a tracker was attached or detached, not which one. "detect.track(null)"
  // therefore appears both when detection starts without tracking and when a detector is about to
  // be released.
  void setFaceTrackChain(KZAI::AIFaceTrackProcChain* chain) override {
    aiTestRec(std::string("detect.track(") + (chain ? "set)" : "null)"));
  }
  KZME::AIFaceDetectParam param;
};

class AiTestSilence : public KZME::IAISilenceSignProcChain {
 public:
  explicit AiTestSilence(const KZME::AIFaceTrackParam& p) : param(p) {}
  ~AiTestSilence() override { aiTestRec("silence.~"); }
  // Fails and leaves no record, so a module that used this overload instead of the one with the
  // flag would miss its expected "silence.start" line.
  bool start() override { return false; }
  bool start(bool last) override { aiTestRec(std::string("silence.start(") + (last ? "1)" : "0)")); return true; }
  bool stop() override { aiTestRec("silence.stop"); return true; }
  bool pause() override { aiTestRec("silence.pause"); return true; }
  KZME::AIFaceTrackParam param;
};

// Records which motion record the module chose for creation. The callbacks are dropped here, as in
// the other factories, so these doubles send no results back.
std::unique_ptr<KZME::IAIMotionDetectProcChain> aiTestMakeMotion(const KZME::AIVideoMotionParam& p,
                                                                 KZME::IAIVideoProcChainCallbacks*) {
  aiTestRec("motion.create(" + aiTestMotionName(p) + ")");
  auto chain = std::make_unique<AiTestMotion>();
  chain->last = p;
  return chain;
}
std::unique_ptr<KZME::IAIVideoProcChain> aiTestMakeDetect(const KZME::AIFaceDetectParam& p,
                                                          KZME::IAIVideoProcChainCallbacks*) {
  aiTestRec("detect.create");
  return std::make_unique<AiTestDetect>(p);
}
std::unique_ptr<KZME::IAIVideoProcChain> aiTestMakeTrack(const KZME::AIFaceTrackParam& p,
                                                         KZME::IAIVideoProcChainCallbacks*) {
  aiTestRec("track.create");
  return std::make_unique<AiTestTrack>(p);
}
// The creation line carries the extra text and the size, which lets a test see what the module
// filled in, for example "silence.create(sip:room@test,1920x1080)".
std::unique_ptr<KZME::IAISilenceSignProcChain> aiTestMakeSilence(const KZME::AIFaceTrackParam& p,
                                                                 KZME::IAIVideoProcChainCallbacks*) {
  aiTestRec("silence.create(" + p.extraText + "," + std::to_string(p.width) + "x" + std::to_string(p.height) + ")");
  return std::make_unique<AiTestSilence>(p);
}

AIChainFactories aiTestFactories() {
  AIChainFactories factories;
  factories.motion = &aiTestMakeMotion;
  factories.faceDetect = &aiTestMakeDetect;
  factories.faceTrack = &aiTestMakeTrack;
  factories.silenceSign = &aiTestMakeSilence;
  return factories;
}

// Runs a real module and message processor over the recording chains. Settings and the call list
// are process-wide, so they are cleared on the way in and on the way out, and no test sees what
// another one left.
class AIModuleTest : public ::testing::Test {
 protected:
  AIModuleTest() {
    settings().clear();
    aiTestTake();
    processor = std::make_unique<KZMessageProcessor>();
  }
  ~AIModuleTest() override {
    // The module goes first because it was given a raw pointer to the processor. Destroying it
    // here, rather than with the members, also puts its chains' last records ahead of the final
    // aiTestTake(), so they can't leak into the next test.
    module.reset();
    processor.reset();
    settings().clear();
    aiTestTake();
  }
  static SDKSettings& settings() { return SDKSettingsManager::getInstance().settings(); }
  // Drops the creation records, so a test's first aiTestTake() starts with its own actions. Tests
  // that check creation or need callbacks build the module themselves. Reset a module still held
  // before calling this: the assignment would otherwise build the new one while the old one is
  // alive.
  void make() {
    module = std::make_unique<AIModule>(processor.get(), nullptr, aiTestFactories());
    aiTestTake();
  }

  // Declared first and so destroyed last, which keeps the capture in place for as long as the
  // processor and the module exist.
  KZPLAT::LogCapture log;
  std::unique_ptr<KZMessageProcessor> processor;
  std::unique_ptr<AIModule> module;
};

// The platform decides the size of the idle record: type 5 creates the motion chain at 640x360,
// types 14 and 0 at 320x180. Types 5 and 14 also mark the platform as special in the engine's
// configuration. The call record is 320 wide in all three cases.
TEST_F(AIModuleTest, MotionRecordsAndResolutionByPlatform) {
  struct Case {
    int sysType;
    const char* created;
    bool special;
  };
  for (const Case& c : {Case{5, "motion.create(idle 640x360)", true}, Case{14, "motion.create(idle 320x180)", true},
                        Case{0, "motion.create(idle 320x180)", false}}) {
    // Has to be set before the module is built, since the motion chain is created during
    // construction with the size chosen from it.
    settings().set(SettingsKey::KEY_SYS_TYPE, c.sysType);
    module = std::make_unique<AIModule>(processor.get(), nullptr, aiTestFactories());
    EXPECT_EQ(aiTestTake(), AiCalls{c.created}) << c.sysType;
    EXPECT_EQ(KZME::EngineConfig::getInstance().isSpecialResolutionPlatform(), c.special) << c.sysType;
    EXPECT_TRUE(module->isIdleParamActive());
    EXPECT_EQ(module->getCallMotionParam().width, 320);
    EXPECT_EQ(module->getCallMotionParam().featureMask, 0);
    EXPECT_EQ(module->getIdleMotionParam().frameRate, 1.0f);
    EXPECT_EQ(module->getIdleMotionParam().minFaceSize, 40);
    module.reset();
    // The chain is stopped before it is destroyed even though nothing here started it.
    EXPECT_EQ(aiTestTake(), (AiCalls{"motion.stop", "motion.~"}));
  }
  // The flag belongs to the process-wide engine configuration, which the fixture does not reset;
  // later tests would otherwise depend on which case ran last.
  KZME::EngineConfig::getInstance().setSpecialResolutionPlatform(false);
}

// Each case: a configuration, then a call entered and left; what the motion
// chain was told at each step.
TEST_F(AIModuleTest, ConfigurationAndCallModeChooseTheMotionRecord) {
  struct Case {
    std::vector<uint32_t> configs;
    AiCalls onConfig, onEnter, onExit;
  };
  // With 0x1100 the idle record applies until a call begins and again after it. With 0x1200 the
  // call record is sent at once, sent again on entering, and leaving sends nothing. 0x10 starts
  // the chain without sending a record, and just the exit sends the idle one. A following 0
  // switches detection off but does not stop the chain. Repeating 0x1100 adds no calls to those of
  // the first.
  const Case cases[] = {
      {{0x1100}, {"motion.detect(1)", "motion.start", "motion.param(idle 320x180)"}, {"motion.param(call 320x180)"},
       {"motion.param(idle 320x180)"}},
      {{0x1200}, {"motion.detect(1)", "motion.start", "motion.param(call 320x180)"}, {"motion.param(call 320x180)"},
       {}},
      {{0x10}, {"motion.detect(1)", "motion.start"}, {}, {"motion.param(idle 320x180)"}},
      {{0x10, 0}, {"motion.detect(1)", "motion.start", "motion.detect(0)"}, {}, {"motion.param(idle 320x180)"}},
      {{0x1100, 0x1100}, {"motion.detect(1)", "motion.start", "motion.param(idle 320x180)"},
       {"motion.param(call 320x180)"}, {"motion.param(idle 320x180)"}},
  };
  settings().set(SettingsKey::deviceId, "dev-7");
  for (const Case& c : cases) {
    make();
    // The count of "not changed" lines below is per case, so lines from earlier cases have to go.
    log.clear();
    bool lastResult = false;
    for (uint32_t config : c.configs) lastResult = module->setAIModuleConfig(config, nullptr);
    // The result tells whether the last configuration was a change: {0x10, 0} gives true and
    // {0x1100, 0x1100} gives false. The size is tested first because configs[1] does not exist in
    // the one-element cases.
    EXPECT_EQ(lastResult, c.configs.size() == 1 || c.configs[0] != c.configs[1]);
    EXPECT_EQ(log.count("AIModule::setAIModuleConfig() config is not changed"),
              c.configs.size() == 2 && c.configs[0] == c.configs[1] ? 1u : 0u);
    EXPECT_EQ(aiTestTake(), c.onConfig) << std::hex << c.configs.back();
    // The device id from the settings travels in the idle record's extra text.
    EXPECT_EQ(module->getIdleMotionParam().extraText, "dev-7");
    module->enterCallMode();
    EXPECT_EQ(module->getMode(), AIModule::AI_Mode_INCALL);
    EXPECT_EQ(aiTestTake(), c.onEnter) << std::hex << c.configs.back();
    module->exitCallMode();
    EXPECT_EQ(module->getMode(), AIModule::AI_Mode_IDLE);
    EXPECT_EQ(aiTestTake(), c.onExit) << std::hex << c.configs.back();
    // The line names the mode being left, although getMode() already answers idle by now.
    EXPECT_TRUE(log.contains("AIModule::exitCallMode, current mode = AI_Mode_INCALL"));
    module.reset();
  }
}

TEST_F(AIModuleTest, RequestersOfFaceDetection) {
  make();
  // Without "enableFaceRecognize" on, nothing starts and nothing is recorded.
  EXPECT_EQ(module->startFD(AIModule::kFDRequesterLocal), 0u);
  // The request before this one met an absent setting and this one meets an explicit false; both
  // are refused.
  settings().set(SettingsKey::enableFaceRecognize, false);
  module->enableFD(true);
  EXPECT_EQ(module->getFDFlags(), 0u);
  EXPECT_TRUE(aiTestTake().empty());

  settings().set(SettingsKey::enableFaceRecognize, true);
  // The host's request survives the end of a call.
  module->enableFD(true);
  // No tracking rate is set, so no tracker is made and the detector is told so before it starts.
  EXPECT_EQ(aiTestTake(), (AiCalls{"detect.create", "detect.track(null)", "detect.start"}));
  module->enterCallMode();
  module->exitCallMode();
  EXPECT_EQ(module->getFDFlags(), AIModule::kFDRequesterHost);
  // Leaving the call sends the motion record but no "detect.stop", which shows that the host's
  // request keeps detection running.
  EXPECT_EQ(aiTestTake(), (AiCalls{"motion.param(idle 320x180)"}));
  module->enableFD(false);
  // Withdrawing the host's request releases the chain: it is stopped, detached from any tracker
  // and then destroyed.
  EXPECT_EQ(aiTestTake(), (AiCalls{"detect.stop", "detect.track(null)", "detect.~"}));

  // The local request: a keeping stop leaves the chain for the next start,
  // the end of a call deletes it.
  module->enableLocalFD(true);
  EXPECT_EQ(aiTestTake(), (AiCalls{"detect.create", "detect.track(null)", "detect.start"}));
  module->enableLocalFD(false);
  EXPECT_EQ(aiTestTake(), AiCalls{"detect.stop"});
  EXPECT_NE(module->getFaceDetectChain(), nullptr);
  module->enableLocalFD(true);
  // A lone start without "detect.create" proves that the kept chain is used again.
  EXPECT_EQ(aiTestTake(), AiCalls{"detect.start"});
  // A second requester does not restart the chain; the first one leaving keeps it running.
  EXPECT_EQ(module->startFD(AIModule::kFDRequesterConference), AIModule::kFDRequesterLocal);
  // The startFD() above answered with the requesters present before it joined, here just the local
  // one. With the conference still asking, this stop clears the local flag and leaves the chain
  // alone.
  module->stopFD(AIModule::kFDRequesterLocal, true);
  EXPECT_TRUE(aiTestTake().empty());
  // Works without a matching enterCallMode(): the conference's remaining request is dropped and
  // the chain released, not kept as after a local stop.
  module->exitCallMode();
  EXPECT_EQ(aiTestTake(),
            (AiCalls{"motion.param(idle 320x180)", "detect.stop", "detect.track(null)", "detect.~"}));
  EXPECT_EQ(module->getFDFlags(), 0u);
  EXPECT_EQ(module->getFaceDetectChain(), nullptr);
}

// The limit itself does not count: "2.0" gives detection alone, "2.5" adds a tracker. The tracker
// is created and started before the detector exists, then attached before the detector starts, so
// detection never runs ahead of its tracker.
TEST_F(AIModuleTest, FaceTrackingOnlyAboveTwoFramesPerSecond) {
  settings().set(SettingsKey::enableFaceRecognize, true);
  settings().set(SettingsKey::matrixApplicationServer, "https://matrix.test");
  settings().set(SettingsKey::securityKey, "k3y");
  struct Case {
    const char* rate;
    AiCalls calls;
  };
  const Case cases[] = {
      {"2.0", {"detect.create", "detect.track(null)", "detect.start"}},
      {"2.5", {"track.create", "track.start", "detect.create", "detect.track(set)", "detect.start"}},
  };
  for (const Case& c : cases) {
    // Set before make() and the request, so that the new module's chains are built from this
    // case's rate.
    settings().set(SettingsKey::faceTrackingFR, c.rate);
    make();
    module->enableLocalFD(true);
    EXPECT_EQ(aiTestTake(), c.calls) << c.rate;
    EXPECT_TRUE(log.contains("origin face track param")) << c.rate;
    EXPECT_TRUE(log.contains("origin param")) << c.rate;
    module.reset();
    // Drops the records of this module's destruction, which would otherwise head the next case's
    // list.
    aiTestTake();
  }
  // Both values were copied from the settings into the process-wide engine configuration and
  // outlast the modules that put them there.
  EXPECT_EQ(KZME::EngineConfig::getInstance().getMatrixApplicationServer(), "https://matrix.test");
  EXPECT_EQ(KZME::EngineConfig::getInstance().getSecurityKey(), "k3y");
}

// The readers are static and take the settings as an argument, so a local settings object will do
// and neither a module nor a processor is needed.
TEST(AIModuleSettingsTest, FaceRecordsFromSettingsTexts) {
  struct Case {
    const char* threshold;  // null: absent
    std::vector<float> expected;
  };
  // The count of numbers in the text sets the length of the result: two give two thresholds and
  // four give four, without filling up from the defaults. Extra spaces are skipped. The three
  // defaults return as a set when the text is absent, empty or blank. Values beyond the range of
  // float are held at its ends, so 1e300 becomes FLT_MAX.
  const Case cases[] = {
      {nullptr, {0.9f, 0.7f, 0.7f}},
      {"0.8 0.6 0.5", {0.8f, 0.6f, 0.5f}},
      {" 0.95  0.1 ", {0.95f, 0.1f}},
      {"0.5 0.4 0.3 0.2", {0.5f, 0.4f, 0.3f, 0.2f}},
      {"", {0.9f, 0.7f, 0.7f}},
      {"   ", {0.9f, 0.7f, 0.7f}},
      {"1e300 -1e300", {FLT_MAX, -FLT_MAX}},
  };
  for (const Case& c : cases) {
    SDKSettings settings;
    // A null threshold leaves the key unset, which is a different case from setting it to an empty
    // text, though both must end in the defaults.
    if (c.threshold) settings.set(SettingsKey::FaceDetectThreshold, c.threshold);
    EXPECT_EQ(AIModule::readFaceDetectParam(settings).thresholds, c.expected) << (c.threshold ? c.threshold : "absent");
  }

  SDKSettings settings;
  const KZME::AIFaceDetectParam defaults = AIModule::readFaceDetectParam(settings);
  EXPECT_EQ(defaults.width, 640);
  EXPECT_EQ(defaults.height, 360);
  EXPECT_EQ(defaults.minFaceSize, 50);
  EXPECT_FLOAT_EQ(defaults.scaleFactor, 0.5f);
  EXPECT_TRUE(defaults.preciseMode);
  // The values are stored as texts, so these checks cover the conversion to float, integer and
  // bool as well as the choice of key.
  settings.set(SettingsKey::faceDetectFR, "3.5");
  settings.set(SettingsKey::faceDetectWidth, "1280");
  settings.set(SettingsKey::faceDetectHeight, "720");
  settings.set(SettingsKey::faceDetectMinFaceSize, "30");
  settings.set(SettingsKey::FaceDectScaleFactor, "0.7");
  settings.set(SettingsKey::faceDetectPreciseMode, "false");
  settings.set(SettingsKey::faceTrackingFR, "2.5");
  const KZME::AIFaceDetectParam detect = AIModule::readFaceDetectParam(settings);
  EXPECT_FLOAT_EQ(detect.frameRate, 3.5f);
  EXPECT_EQ(detect.width, 1280);
  EXPECT_EQ(detect.height, 720);
  EXPECT_EQ(detect.minFaceSize, 30);
  EXPECT_FLOAT_EQ(detect.scaleFactor, 0.7f);
  EXPECT_FALSE(detect.preciseMode);
  // Tracking has a rate of its own, 2.5 against detection's 3.5, but takes its size from the
  // detection settings, hence 1280x720 again.
  const KZME::AIFaceTrackParam track = AIModule::readFaceTrackParam(settings);
  EXPECT_FLOAT_EQ(track.frameRate, 2.5f);
  EXPECT_EQ(track.width, 1280);
  EXPECT_EQ(track.height, 720);
}

TEST_F(AIModuleTest, SilenceSignOnlyInACall) {
  make();
  module->silenceSign(true);
  EXPECT_TRUE(aiTestTake().empty());
  // Stays false if the message is missing, so the check below fails for an absent line as well as
  // for one logged at another level.
  bool warned = false;
  for (const KZPLAT::LogCapture::Line& line : log.lines()) {
    if (line.text.find("can not start slice sign out of call") != std::string::npos) warned = line.level == 1;
  }
  EXPECT_TRUE(warned);

  // Set before the chain is made, because the address becomes the extra text in its creation
  // record.
  settings().set(SettingsKey::uri, "sip:room@test");
  module->enterCallMode();
  module->silenceSign(false);
  module->onSliceSignPhotoTaken();
  module->silenceSign(true);
  // The first request creates the chain and starts it with 0. The photo pauses it, and the second
  // request starts the same chain with 1, without another create.
  EXPECT_EQ(aiTestTake(), (AiCalls{"silence.create(sip:room@test,1920x1080)", "silence.start(0)", "silence.pause",
                                   "silence.start(1)"}));
  // The end of the call releases the silence chain, so a later call would have to create a new
  // one.
  module->exitCallMode();
  EXPECT_EQ(aiTestTake(), (AiCalls{"motion.param(idle 320x180)", "silence.stop", "silence.~"}));
  EXPECT_EQ(module->getSilenceSignChain(), nullptr);
}

// The conference's demand arrives as an event on "KZSRV_PROC".
TEST_F(AIModuleTest, ConferenceDemandThroughTheEvent) {
  settings().set(SettingsKey::enableFaceRecognize, true);
  make();
  AIFaceDetectEnableReport report;
  report.callIndex = 3;
  report.enable = true;
  // The flags are checked right after this, which relies on postSync() returning once the event
  // has been handled.
  processor->postSync(makeServiceEvent(kMsgAIFaceDetectEnableReport, report), nullptr);
  EXPECT_EQ(module->getFDFlags(), AIModule::kFDRequesterConference);
  EXPECT_TRUE(log.contains("get param AIFaceDetectEnableReport success requestFaceDetect = 1"));
  report.enable = false;
  processor->postSync(makeServiceEvent(kMsgAIFaceDetectEnableReport, report), nullptr);
  EXPECT_EQ(module->getFDFlags(), 0u);
  EXPECT_NE(module->getFaceDetectChain(), nullptr) << "the conference's stop keeps the chain";

  // An event without its report must be logged and otherwise ignored. The call list below confirms
  // this: it ends with the stop from the previous event.
  processor->postSync(KZPLAT::Event(kMsgAIFaceDetectEnableReport), nullptr);
  EXPECT_TRUE(log.contains("get param AIFaceDetectEnableReport failed"));
  EXPECT_EQ(aiTestTake(), (AiCalls{"detect.create", "detect.track(null)", "detect.start", "detect.stop"}));
}

// Records what the module reports about face detection; the chains' reports
// are not this test's matter.
class AiTestAvailability : public KZME::IAIVideoProcChainCallbacks {
 public:
  void onAIFaceDetectionResult(bool, const KZME::AIParam&) override {}
  void onAIFaceTrackResult(bool, const KZME::AIParam&) override {}
  void onAIMotionDetectionResult(bool, int32_t, const std::shared_ptr<KZPLAT::Sample>&) override {}
  void onEVBiasChange(int32_t) override {}
  void onEVBiasReset() override {}
  void onVideoInputAbnormalDetected(bool, bool) override {}
  void onSilenceSignPhotoTaken() override {}
  void onSilenceSignResult(const AI_SilenceSignResult&) override {}
  // Keeps every report in order, repeats included, so a test can tell a second "false" from a
  // single one.
  void onFaceDetectionAvailable(bool available) override { reports.push_back(available); }
  std::vector<bool> reports;
};

// The host's archives (test networks that frame bright squares) reach the
// detector the face chains build, and the host hears whether detection is
// available: after handing them over and when detection starts.
TEST_F(AIModuleTest, HostModelsReachTheDetectorAndAvailabilityIsReported) {
  AiTestAvailability callbacks;
  // Built here and not with make(), which passes no callbacks.
  module = std::make_unique<AIModule>(processor.get(), &callbacks, aiTestFactories());
  std::string archives[3];
  const KZFD::test::NetKind kinds[3] = {KZFD::test::NetKind::PNet, KZFD::test::NetKind::RNet,
                                        KZFD::test::NetKind::ONet};
  // The archives' order matters: indexes 0, 1 and 2 are handed over below as the first, second and
  // third model. The strings own the bytes and must stay unchanged while the pointers from bytes()
  // are in use.
  for (int i = 0; i < 3; ++i) archives[i] = KZFD::test::npzBytes(KZFD::test::blobNetWeights(kinds[i]));
  auto bytes = [&](int i) { return reinterpret_cast<uint8_t*>(archives[i].data()); };
  auto length = [&](int i) { return static_cast<int32_t>(archives[i].size()); };

  module->initFaceDetectModel(bytes(0), length(0), bytes(1), length(1), bytes(2), length(2));
  EXPECT_EQ(callbacks.reports, std::vector<bool>{true});
  // The function takes no arguments, so the detector can get the host's models just through the
  // engine's shared configuration. The frame below holds one square, so one face shows that these
  // networks are at work.
  std::unique_ptr<KZFD::CFaceDector> detector = KZAI::createLocalFaceDetector();
  ASSERT_NE(detector, nullptr);
  const std::vector<unsigned char> frame = KZFD::test::blobFrame(640, 360, {{200, 100, 120}});
  std::vector<KZFD::CFaceInfo> faces;
  detector->detect(frame.data(), 640, 360, faces);
  EXPECT_EQ(faces.size(), 1u);

  // An incomplete set: the host's choice stands, without detection.
  module->initFaceDetectModel(bytes(0), length(0), nullptr, 0, bytes(2), length(2));
  // The missing second model makes the whole set unusable; the complete set handed over earlier
  // does not stand in for it.
  EXPECT_EQ(callbacks.reports, (std::vector<bool>{true, false}));
  EXPECT_TRUE(log.contains("AIModule: face detection unavailable"));
  settings().set(SettingsKey::enableFaceRecognize, true);
  module->enableFD(true);
  // Starting detection reports again, and the answer stays false although the setting is on,
  // because availability depends on the models.
  EXPECT_EQ(callbacks.reports, (std::vector<bool>{true, false, false}));
  // Ends the module while the local callbacks it was given still exist; its destruction also takes
  // the models out of the engine's configuration.
  module.reset();
  EXPECT_EQ(KZME::EngineConfig::getInstance().getFaceDetectModel().model[0].data, nullptr);
}

// Brings up all four kinds of chain and a set of models, then checks that destroying the module
// alone, without leaving the call or withdrawing a request, clears everything.
TEST_F(AIModuleTest, DestructionStopsEverythingAndReleasesTheModels) {
  settings().set(SettingsKey::enableFaceRecognize, true);
  settings().set(SettingsKey::faceTrackingFR, "5");
  make();
  // Three different lengths, so that swapped models would show in the log line and in the lengths
  // read back.
  uint8_t a[4] = {1, 2, 3, 4}, b[2] = {5, 6}, c[1] = {7};
  module->initFaceDetectModel(a, 4, b, 2, c, 1);
  EXPECT_TRUE(log.contains("initFaceDetectModel 4 2 1"));
  a[0] = 9;  // the engine keeps its own copy
  KZME::FaceDetectModel held = KZME::EngineConfig::getInstance().getFaceDetectModel();
  ASSERT_EQ(held.model[0].length, 4);
  EXPECT_EQ(held.model[0].data.get()[0], 1);
  EXPECT_EQ(held.model[2].length, 1);
  // Gives up the test's own copy of the record, so that it holds none of the models when their
  // release is checked.
  held = KZME::FaceDetectModel();

  module->setAIModuleConfig(0x1000, nullptr);
  module->enableVideoInputAbnormalCheck(true);
  module->enableFD(true);
  module->enterCallMode();
  module->silenceSign(false);
  // Skipping stays on through the destruction, which must stop and release the face chains all the
  // same.
  module->skipFD(true);
  EXPECT_TRUE(module->isSkipFD());
  // Drops the set-up calls, which leaves just those made by the destruction in the next take.
  aiTestTake();
  module.reset();
  const AiCalls calls = aiTestTake();
  // Checks that each call is present, not the order between chains, so the module may change the
  // order in which it takes them down.
  for (const char* expected : {"motion.stop", "motion.~", "detect.stop", "track.stop", "detect.track(null)",
                               "detect.~", "track.~", "silence.stop", "silence.~"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
  }
  // Read anew after the destruction; each buffer must have lost both its data and its length.
  const KZME::FaceDetectModel released = KZME::EngineConfig::getInstance().getFaceDetectModel();
  for (const KZME::FaceDetectModel::Buffer& buffer : released.model) {
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0);
  }
}

}  // namespace
}  // namespace KZSERVICE
