// The service provider going down while a surveillance call is active and
// its camera-control chain repeats a continuous command every 100 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "kzplat/tests/TestSupport.h"
#include "service/src/conference/Surveillance.h"
#include "service/src/conference/SurveillanceManager.h"
#include "service/tests/ProcChainFakes.h"
#include "service/tests/ProviderTestSupport.h"
#include "service/tests/SurveillanceTestSupport.h"

namespace KZSERVICE {
namespace {

// Counts the commands across threads: the chain sends on the service side while the test thread
// polls. It has file scope because the chain is built by a plain function, which has no fixture to
// reach.
std::atomic<int> provSurvFeccSent{0};

// Stands in for the camera-control chain. It counts each command and reports success without
// sending anything.
class ProvSurvFeccChain : public fakechains::FakeMessage {
 public:
  bool sendFecc(uint32_t, int32_t, int32_t, int32_t) override {
    provSurvFeccSent.fetch_add(1);
    return true;
  }
};

std::unique_ptr<KZME::IMessageProcChain> makeProvSurvFeccChain(const KZME::H224Param&,
                                                               KZME::IMessageProcChainCallbacks*) {
  return std::make_unique<ProvSurvFeccChain>();
}

// The recording components with the real surveillance manager.
class ProvSurvComponents : public providertest::RecordingComponents {
 public:
  using providertest::RecordingComponents::RecordingComponents;
  // Ownership goes to the caller. The raw pointer kept here lets the test reach the manager, and
  // it must not be used once the provider has been destroyed.
  std::unique_ptr<SurveillanceManager> makeSurveillanceManager(KZMessageProcessor* processor,
                                                               IKZServiceListener* listener,
                                                               Gandar::GanControlInterface* controller,
                                                               StatisticsCollector* collector) override {
    auto made = std::make_unique<SurveillanceManager>(processor, listener, controller, collector);
    manager = made.get();
    return made;
  }
  SurveillanceManager* manager = nullptr;
};

class ProviderSurveillanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    providertest::resetProviderProcessState();
    // The fakes find their world through this global pointer. TearDown clears it while the
    // fixture's world still exists.
    fakechains::world() = &fakes;
    // The counter outlives a single test, so it starts again from 0 here.
    provSurvFeccSent = 0;
  }
  void TearDown() override {
    fakechains::world() = nullptr;
    providertest::resetProviderProcessState();
  }

  void onService(KZServiceProvider& provider, std::function<void()> f) {
    providertest::runOnServiceThread(provider, std::move(f));
  }

  fakechains::World fakes;
  providertest::CallLog log;
  providertest::RecordingListener listener{&log};
  // Outlives the provider, as the controller of a host does.
  survtest::RecordingSurvController controller;
};

TEST_F(ProviderSurveillanceTest, ShutdownWithActiveSurveillanceAndRepeatingCameraControl) {
  KZServiceConfig config;
  config.sysType = 10;
  config.noLogFile = true;
  config.enableNetworkMonitor = false;
  config.signalController = &controller;
  ProvSurvComponents components(&log);
  auto provider = std::make_unique<KZServiceProvider>(config, &listener, &components);
  ASSERT_NE(components.manager, nullptr);
  // The manager registers itself with the controller while the provider is built. The cast gives
  // the address of the base part, which is what the controller holds.
  EXPECT_EQ(controller.surCallBack, static_cast<Gandar::ISurCallBack*>(components.manager));

  provider->startSurveillances(
      R"({"ipcList":[{"enterpriseID":"e","platformID":"p","deviceID":"cam","quorlanID":"q","displayName":"C"}]})");
  uint16_t audioPeer = KZPLAT::test::freeUdpPort();
  uint16_t videoPeer = KZPLAT::test::freeUdpPort();
  survtest::SurvMediaParams media(audioPeer, videoPeer);
  std::map<int32_t, Gandar::ProcChainParams*> params = media.map();
  // The session and its chains belong to the service thread. The fake factories are put in place
  // before the media parameters arrive, so that the chains set up from then on are fakes, and the
  // camera command comes last because it needs a chain to go through.
  onService(*provider, [&] {
    Surveillance* surveillance = components.manager->getSurveillance();
    ASSERT_NE(surveillance, nullptr);
    ProcChainFactories factories = fakechains::fakeFactories();
    factories.h224 = &makeProvSurvFeccChain;
    surveillance->findAVSession(0)->procChainManager().setFactoriesForTest(factories);
    components.manager->onSurvMediaParamReady(surveillance->getCallIndex(), &params);
    // A continuous pan of the camera of participant 21.
    surveillance->findAVSession(0)->farEndHardwareControl(21, 0, 0);
  });
  EXPECT_EQ(controller.calls.back(), "startWatch(1:cam)");
  // The test asked for one pan, so three commands prove that the repetition is running when the
  // shutdown begins.
  ASSERT_TRUE(KZPLAT::test::waitUntil([] { return provSurvFeccSent.load() >= 3; }));

  // Destroying the provider must also take the manager's registration back; the controller lives
  // on and would otherwise keep a pointer to a destroyed object.
  provider.reset();
  EXPECT_EQ(controller.surCallBack, nullptr);
  // Read after the destruction, so commands sent while the provider was going down are allowed and
  // later ones are not.
  const int sent = provSurvFeccSent.load();
  // Nothing of the surveillance is left to repeat the command.
  EXPECT_EQ(fakes.chain("H224"), nullptr);
  EXPECT_EQ(provSurvFeccSent.load(), sent);
}

}  // namespace
}  // namespace KZSERVICE
