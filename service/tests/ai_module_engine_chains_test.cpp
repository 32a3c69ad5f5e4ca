// The AI module of a running provider on the engine's own analysis chains:
// NV12 camera frames pushed into the local camera's capture sink reach the
// motion chain, whose exposure reset and motion results come back to the
// host as the provider's events, while the face chains run beside it; the
// provider then goes down with every chain registered and frames flowing.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "service/src/common/AIModule.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/ProviderTestSupport.h"

namespace KZSERVICE {
namespace {

// The components of the provider tests with the AI module as the product
// makes it: the engine's factories.
class EngineAIComponents : public providertest::RecordingComponents {
 public:
  explicit EngineAIComponents(providertest::CallLog* log) : RecordingComponents(log) {}
  std::unique_ptr<AIModule> makeAIModule(KZMessageProcessor* processor,
                                         KZME::IAIVideoProcChainCallbacks* callbacks) override {
    auto module = std::make_unique<AIModule>(processor, callbacks);
    aiModule = module.get();
    return module;
  }
  AIModule* aiModule = nullptr;
};

// Also records the motion results, with whether they carry their frame.
class EngineAIListener : public providertest::RecordingListener {
 public:
  explicit EngineAIListener(providertest::CallLog* log) : RecordingListener(log), _log(log) {}
  void onAIMotionDetectionResult(const AI_MotionDetectionResult& result) override {
    _log->add(std::string("onAIMotionDetectionResult(frame ") + (result.frame ? "1" : "0") + ")");
  }

 private:
  providertest::CallLog* _log;
};

bool engineAIHas(const providertest::CallLog& log, const std::string& prefix) {
  for (const std::string& call : log.calls()) {
    if (call.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(AIModuleEngineChainsTest, EngineChainsRunOnNv12CameraFramesAndReportAsEvents) {
  KZME::MESharedThreads::getInstance();  // before the capture sink, which uses its queue at exit
  providertest::resetProviderProcessState();
  providertest::CallLog log;
  {
    EngineAIComponents components(&log);
    EngineAIListener listener(&log);
    KZServiceConfig config;
    config.sysType = 10;
    config.noLogFile = true;
    config.enableNetworkMonitor = false;
    auto provider = std::make_unique<KZServiceProvider>(config, &listener, &components);
    ASSERT_NE(components.aiModule, nullptr);
    ASSERT_NE(components.aiModule->getMotionChain(), nullptr);
    KZME::VideoCaptureSink* sink = KZME::getVideoCaptureSink(0, 0);
    ASSERT_NE(sink, nullptr);

    // Motion detection on (and with it the chain), then the input check.
    provider->setAIModuleConfig(0x1000);
    provider->enableVideoInputAbnormalCheck(true);
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return engineAIHas(log, "onEVBiasReset()"); }));

    // A grey camera: the motion chain takes about one frame a second.
    const uint16_t width = 640, height = 360;
    std::vector<uint8_t> nv12(size_t(width) * height * 3 / 2, 128);
    uint64_t pts = 9000000;
    auto pushFrame = [&] {
      KZME::VideoCaptureFrame frame;
      frame.plane0 = nv12.data();
      frame.stride0 = width;
      frame.plane1 = nv12.data() + size_t(width) * height;
      frame.stride1 = width;
      frame.width = width;
      frame.height = height;
      frame.captureTime = pts += 33;
      frame.format = KZME::kPixelFormatNV12;
      sink->putFrame("cam", frame);
    };
    EXPECT_TRUE(KZPLAT::test::waitUntil(
        [&] {
          pushFrame();
          return engineAIHas(log, "onAIMotionDetectionResult(frame 1)");
        },
        std::chrono::seconds(20)));

    // Face detection with tracking, made by the engine's factories, beside
    // the motion chain: the camera keeps feeding all three.
    SDKSettings& settings = SDKSettingsManager::getInstance().settings();
    settings.set(SettingsKey::enableFaceRecognize, true);
    settings.set(SettingsKey::faceTrackingFR, "5");
    provider->enableFD(true);
    provider->enableLocalFD(true);
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
      return components.aiModule->getFaceDetectChain() != nullptr &&
             components.aiModule->getFaceTrackChain() != nullptr;
    }));
    log.clear();
    EXPECT_TRUE(KZPLAT::test::waitUntil(
        [&] {
          pushFrame();
          return engineAIHas(log, "onAIMotionDetectionResult(frame 1)");
        },
        std::chrono::seconds(20)));

    provider.reset();
  }
  providertest::resetProviderProcessState();
}

}  // namespace
}  // namespace KZSERVICE
