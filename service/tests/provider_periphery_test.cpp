// The provider going down while content is shared to a receiver box and
// face detection runs: the content manager's chains and the analysis chains
// are stopped and deleted on "KZSRV_PROC", and the face models go with the
// AI module.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/EventReport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MESharedThreads.h"
#include "service/src/common/AIModule.h"
#include "service/src/contentshare/ContentApClientManager.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/ProcChainFakes.h"
#include "service/tests/ProviderTestSupport.h"

namespace KZSERVICE {
namespace {

// The counter is a function-local static, so it is ready on first use. It is atomic because chains
// may be created and deleted on another thread than the one on which the test reads it.
std::atomic<int>& periTestLiveChains() {
  static std::atomic<int> live{0};
  return live;
}

// An analysis chain that counts itself while it lives and runs.
template <class Base>
class PeriTestChain : public Base {
 public:
  // Constructor and destructor keep the count balanced: a total of zero after shutdown means that
  // each chain made was also deleted.
  PeriTestChain() { periTestLiveChains().fetch_add(1); }
  ~PeriTestChain() override { periTestLiveChains().fetch_sub(1); }
  // The silence chain's start(bool) stays visible beside this one.
  using Base::start;
  // Starting and stopping flip a flag and report success, so no analysis takes place.
  bool start() override { running = true; return true; }
  bool stop() override { running = false; return true; }
  bool running = false;
};

// The silence interface asks for two more methods than the others, so it needs a class of its own.
// The using line keeps the plain start() visible, which the start(bool) declared here would
// otherwise hide.
class PeriTestSilence : public PeriTestChain<KZME::IAISilenceSignProcChain> {
 public:
  using PeriTestChain<KZME::IAISilenceSignProcChain>::start;
  bool pause() override { return true; }
  bool start(bool) override { return true; }
};

// Like the three factories below, this ignores its parameters and callbacks. The chains therefore
// deliver no results, and the test sees nothing but their lifetime.
std::unique_ptr<KZME::IAIMotionDetectProcChain> periTestMotion(const KZME::AIVideoMotionParam&,
                                                               KZME::IAIVideoProcChainCallbacks*) {
  return std::make_unique<PeriTestChain<KZME::IAIMotionDetectProcChain>>();
}
std::unique_ptr<KZME::IAIVideoProcChain> periTestDetect(const KZME::AIFaceDetectParam&,
                                                        KZME::IAIVideoProcChainCallbacks*) {
  return std::make_unique<PeriTestChain<KZME::IAIVideoProcChain>>();
}
std::unique_ptr<KZME::IAIVideoProcChain> periTestTrack(const KZME::AIFaceTrackParam&,
                                                       KZME::IAIVideoProcChainCallbacks*) {
  return std::make_unique<PeriTestChain<KZME::IAIVideoProcChain>>();
}
std::unique_ptr<KZME::IAISilenceSignProcChain> periTestSilence(const KZME::AIFaceTrackParam&,
                                                               KZME::IAIVideoProcChainCallbacks*) {
  return std::make_unique<PeriTestSilence>();
}

// Supplies the two managers under test with fake chains and remembers where they live, so the test
// can query them after the provider has taken ownership.
class PeriTestComponents : public providertest::RecordingComponents {
 public:
  explicit PeriTestComponents(providertest::CallLog* log) : RecordingComponents(log) {}
  std::unique_ptr<ContentApClientManager> makeContentApClientManager(KZMessageProcessor* processor,
                                                                     IKZServiceListener* listener) override {
    auto manager = std::make_unique<ContentApClientManager>(processor, listener);
    // The factories are replaced before the manager is handed over, so the first share already
    // gets fake chains.
    manager->setProcChainFactoriesForTest(fakechains::fakeFactories());
    contentManager_ = manager.get();
    return manager;
  }
  std::unique_ptr<AIModule> makeAIModule(KZMessageProcessor* processor,
                                         KZME::IAIVideoProcChainCallbacks* callbacks) override {
    // The order is motion, detect, track, silence. The factories have different signatures, so
    // mixing up two of them would not compile.
    AIChainFactories factories{&periTestMotion, &periTestDetect, &periTestTrack, &periTestSilence};
    auto module = std::make_unique<AIModule>(processor, callbacks, factories);
    aiModule_ = module.get();
    return module;
  }
  // Both pointers are borrowed. They are null until the provider asks for the managers and must
  // not be used once it has been destroyed.
  ContentApClientManager* contentManager_ = nullptr;
  AIModule* aiModule_ = nullptr;
};

// Brings up content sharing and face detection together, confirms that both are active, then
// destroys the provider and checks that chains and face models are gone.
TEST(ProviderPeripheryTest, ShutdownWithContentSharedAndFaceDetectionRunning) {
  KZME::MESharedThreads::getInstance();
  providertest::resetProviderProcessState();
  fakechains::World fakes;
  // The global pointer now refers to a local object, so it has to be cleared before the test
  // function ends.
  fakechains::world() = &fakes;
  providertest::CallLog log;
  {
    PeriTestComponents components(&log);
    providertest::RecordingListener listener(&log);
    KZServiceConfig config;
    config.sysType = 10;
    config.noLogFile = true;
    config.enableNetworkMonitor = false;
    auto provider = std::make_unique<KZServiceProvider>(config, &listener, &components);
    SDKSettings& settings = SDKSettingsManager::getInstance().settings();
    // The settings are made before the models are loaded and detection is enabled, so they are in
    // force when the chains are created.
    settings.set(SettingsKey::enableFaceRecognize, true);
    settings.set(SettingsKey::faceTrackingFR, "5");

    APServerParam server;
    server.receiverIP = "127.0.54.10";
    server.receiverRtcpPort = 5001;
    server.receiverRtpPort = 5000;
    provider->contentShareToApStart("127.0.54.9", server, false);
    uint8_t model[3] = {1, 2, 3};
    // One small buffer serves as all three models, with lengths 3, 2 and 1. The different lengths
    // tell them apart, and the first is looked up again below.
    provider->initFaceDetectModel(model, 3, model, 2, model, 1);
    provider->setAIModuleConfig(0x1100);
    provider->enableFD(true);
    provider->enableLocalFD(true);
    // These are assertions, not expectations: without active sharing and chains, the shutdown
    // below would prove nothing, and the chain checks would mean little.
    ASSERT_TRUE(components.contentManager_->isSharing());
    ASSERT_NE(components.aiModule_->getFaceDetectChain(), nullptr);
    ASSERT_NE(components.aiModule_->getFaceTrackChain(), nullptr);
    // The host's and the local request are kept as separate flags, so the two enable calls add up
    // instead of replacing each other.
    EXPECT_EQ(components.aiModule_->getFDFlags(), AIModule::kFDRequesterHost | AIModule::kFDRequesterLocal);
    EXPECT_EQ(periTestLiveChains().load(), 3);
    EXPECT_EQ(KZME::EngineConfig::getInstance().getFaceDetectModel().model[0].length, 3);
    // Throws away the calls recorded during start-up, so the list taken after the reset holds what
    // the shutdown caused.
    fakes.take();

    provider.reset();
    const std::vector<std::string> calls = fakes.take();
    // Sender chains for video and audio must each be stopped and destroyed. The search checks that
    // the entries are present, not their order.
    for (const char* expected : {"VTX.stop", "ATX.stop", "VTX.~", "ATX.~"}) {
      EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
    }
  }
  EXPECT_EQ(periTestLiveChains().load(), 0);
  // The engine configuration is a singleton that outlives the provider, so it would keep the model
  // data if shutdown didn't clear it.
  EXPECT_EQ(KZME::EngineConfig::getInstance().getFaceDetectModel().model[0].data, nullptr);
  fakechains::world() = nullptr;
  providertest::resetProviderProcessState();
}

}  // namespace
}  // namespace KZSERVICE
