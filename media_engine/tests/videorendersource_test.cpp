// The render source's callback against the announces made outside its lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"

namespace KZME {
namespace {

// Holds the release announce it receives until the test opens the gate.
struct BlockingRenderService : IVideoRenderSourceCallback {
  void onVideoSinkRequested(const std::string&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                            int32_t) override {}
  void onVideoSinkReleased(const std::string&, int32_t) override {
    gate.pass();
    left.store(true);
  }
  void onVideoFrameReady(const std::string&, int32_t, const std::shared_ptr<KZPLAT::Sample>&, uint32_t, uint32_t,
                         uint64_t, int32_t) override {}
  KZPLAT::test::Gate gate;
  std::atomic<bool> left{false};
};

struct RenderHandlerWithoutFrames : IVideoGetHandler {
  bool onGetData(const std::string&, std::shared_ptr<KZPLAT::Sample>&) override { return false; }
};

// The service clears its callback before it goes: clearing must wait for a
// release announce already on its way, or the announce would run on a freed
// service.
TEST(VideoRenderSourceCallback, ClearingWaitsForAReleaseInFlight) {
  VideoRenderSourceImp source(0);
  BlockingRenderService service;
  RenderHandlerWithoutFrames handler;
  source.setCallback(&service);
  ASSERT_TRUE(source.registerHandler("peer-1", &handler, 0, 0, 0, 0, 0, 0));
  std::thread renderer([&] { source.unRegisterHandler("peer-1"); });
  ASSERT_TRUE(service.gate.waitEntered());

  std::atomic<bool> cleared{false};
  std::atomic<bool> leftBeforeCleared{false};
  std::thread owner([&] {
    source.setCallback(nullptr);
    leftBeforeCleared.store(service.left.load());
    cleared.store(true);
  });
  // Clearing cannot end while the announce runs; give a wrong one time to show.
  EXPECT_FALSE(KZPLAT::test::waitUntil([&] { return cleared.load(); }, std::chrono::milliseconds(100)));
  service.gate.open();
  owner.join();
  renderer.join();
  EXPECT_TRUE(leftBeforeCleared.load());
  std::shared_ptr<KZPLAT::Sample> sample;
  EXPECT_FALSE(source.getData("peer-1", sample));  // the handler went with its release
}

}  // namespace
}  // namespace KZME
