// The render, output and parameter-adaptor stages with a fake renderer on
// the manual clock, and the frame-interval estimator they share with the
// jitter stage.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "kzwm/include/IVideoWatermark.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/VideoRenderInterfaces.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/FrameIntervalEstimator.h"
#include "media_engine/src/Video/VideoRenderProcessor.h"
#include "media_engine/tests/DecoderStageTestSupport.h"

namespace {

constexpr uint16_t kRenderW = 16, kRenderH = 8;

// Luma and chroma bytes all get the same fill value, so a test can recognise a picture by one luma
// byte and notice any byte that changed.
std::shared_ptr<KZPLAT::Sample> renderPicture(uint64_t pts, uint8_t fill, uint32_t frameIndex = 0) {
  // 16 * 8 * 3 / 2 = 192 bytes, of which the first 128 are luma.
  const uint32_t size = kRenderW * kRenderH * 3 / 2;
  auto sample = KZME::createVideoSample(size);
  std::vector<uint8_t> bytes(size, fill);
  sample->writeData(bytes.data(), size);
  auto* p = sample->getParam<KZME::VideoSampleParam>();
  p->pts_ms = pts;
  p->w = kRenderW;
  p->h = kRenderH;
  p->fmt = KZME::kPixelFormatI420;
  p->frameIndex = frameIndex;
  return sample;
}

class FakeRenderer : public KZME::IDXVAVideoRender {
 public:
  struct Drawn {
    uint64_t pts;
    std::vector<uint8_t> luma;
    uint64_t at;
  };
  // Runs on the scheduler thread. The draw is recorded even when it is set to fail, because
  // RenderRig::draw waits for a new record and would otherwise time out on failing draws.
  bool render(const KZME::VideoCaptureFrame* frame) override {
    // The exchange takes the gate away, so one draw waits and later ones pass. It happens before
    // the lock is taken, so the test can still call drawn() while a draw is held.
    if (KZPLAT::test::Gate* g = gate.exchange(nullptr)) g->pass();
    std::lock_guard<std::mutex> lock(_mutex);
    const auto* y = static_cast<const uint8_t*>(frame->plane0);
    // Copies width * height bytes from plane0, which assumes luma rows without padding between
    // them.
    _drawn.push_back({frame->presentTime, std::vector<uint8_t>(y, y + frame->width * frame->height),
                      KZPLAT::currentTimeMs()});
    return !failing;
  }
  // Tells whether the latest fill was black; a later fill in another colour would turn it false
  // again.
  void fillColor(uint8_t r, uint8_t g, uint8_t b) override { filled = r == 0 && g == 0 && b == 0; }
  IDirect3DDeviceManager9* getDeviceManager() override { return nullptr; }
  mfxFrameAllocator* getFrameAllocator(int*) override { return nullptr; }
  bool resetDevice() override {
    ++resets;
    return true;
  }
  // Records when recovery was tried and reports a bad device, which leads the stage on to
  // resetDevice. One recovery therefore shows as one check and one reset.
  bool checkDevice() override {
    std::lock_guard<std::mutex> lock(_mutex);
    checks.push_back(KZPLAT::currentTimeMs());
    return false;
  }
  bool isHardwareCodecSupported(int) override { return false; }
  bool releaseDevice() override { return true; }

  std::vector<Drawn> drawn() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _drawn;
  }
  std::vector<uint64_t> checkTimes() {
    std::lock_guard<std::mutex> lock(_mutex);
    return checks;
  }

  // The flags are atomic because the test changes or reads them while the scheduler thread may be
  // drawing.
  std::atomic<bool> failing{false};
  std::atomic<KZPLAT::test::Gate*> gate{nullptr};  // the next draw waits at it
  std::atomic<bool> filled{false};
  std::atomic<int> resets{0};

 private:
  std::mutex _mutex;
  std::vector<Drawn> _drawn;
  std::vector<uint64_t> checks;
};

class DelayRecorder : public KZVF::VideoRenderProcessorCallback {
 public:
  void onRenderDelay(int ms) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _delays.push_back(ms);
  }
  std::vector<int> delays() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _delays;
  }

 private:
  std::mutex _mutex;
  std::vector<int> _delays;
};

class RenderStageSink : public KZME::NoneThreadProcessor {
 public:
  RenderStageSink() : KZME::NoneThreadProcessor("sink") {}
  bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
    // Keeps the handle and not a copy of the pixels, so a test sees any later change to a picture
    // that was passed on.
    samples.push_back(sample);
    return true;
  }
  std::vector<KZME::SamplePtr> samples;
};

// Marks the first luma bytes it is given.
class MarkingWatermark : public IVideoWatermark {
 public:
  void setCallback(IVideoWatermarkCallback*) override {}
  void setKey(unsigned) override {}
  void setWatermark(std::string) override {}
  void setMode(unsigned) override {}
  void setStrength(int) override {}
  std::string getWatermark() override { return ""; }
  void process(uint8_t* luma, int stride, int width, int height) override {
    ASSERT_EQ(stride, width);
    ASSERT_GT(height, 0);
    // Four bytes only, so luma[4] still shows the original fill next to the mark.
    std::memset(luma, 0xEE, 4);
  }
  void processEx(uint8_t*, int, int, int) override {}
};

// A render stage whose scheduler thread the test moves on one manual
// millisecond at a time, only while that thread waits for a later time.
struct RenderRig {
  KZPLAT::ManualClock clock;
  FakeRenderer renderer;
  DelayRecorder delays;
  RenderStageSink sink;
  std::unique_ptr<KZVF::VideoRenderProcessor> stage;

  explicit RenderRig(bool resetDevice = true) {
    // The engine configuration is shared by the whole process, so it is reset before the stage is
    // built and again after the stage is gone, which keeps one test's settings from the next.
    KZME::EngineConfig::resetForTest();
    stage.reset(new KZVF::VideoRenderProcessor(&renderer, &delays, resetDevice));
    sink.attachTo(stage.get());
  }
  ~RenderRig() {
    // The stage goes first, so its thread has ended before the configuration is reset and before
    // the renderer and the recorder are destroyed.
    stage.reset();
    KZME::EngineConfig::resetForTest();
  }
  void settle() {
    // Needs a stage that was given a renderer: without one schedulerForTest() returns null.
    ASSERT_TRUE(KZPLAT::test::waitUntil([this] { return stage->schedulerForTest()->isIdleForTest(); }));
  }
  // Hands the picture in and moves the clock until it has been drawn.
  void draw(const KZME::SamplePtr& p) {
    const size_t before = renderer.drawn().size();
    stage->putData(p, "decoder");
    // Gives up after 200 manual milliseconds, so a picture that is not drawn fails the assertion
    // below instead of hanging the test.
    for (int ms = 0; ms < 200 && renderer.drawn().size() == before; ++ms) {
      settle();
      // Leaves before the clock moves again, so a picture that is drawn at once costs no manual
      // time.
      if (renderer.drawn().size() != before) break;
      clock.advanceMs(1);
    }
    ASSERT_GT(renderer.drawn().size(), before);
    // The scheduler reads the clock again once the renderer returns (a draw
    // that took longer than a frame marks the next one late): the caller's
    // next clock move must wait until that thread is back to waiting.
    settle();
  }
};

TEST(VideoRenderProcessorTest, DrawsPacedPicturesAndPassesThemOn) {
  RenderRig rig;
  // No picture has been handed in yet, so the black fill comes from building the stage.
  EXPECT_TRUE(rig.renderer.filled);
  for (int i = 0; i < 8; ++i) {
    // pts and clock both move on by 100 ms, and the fill value i shows which picture was drawn.
    rig.draw(renderPicture(1000 + 100 * i, uint8_t(i)));
    rig.clock.advanceMs(100);
  }
  const auto drawn = rig.renderer.drawn();
  ASSERT_EQ(drawn.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(drawn[i].pts, 1000u + 100 * i);
    EXPECT_EQ(drawn[i].luma[0], i);
  }
  EXPECT_EQ(rig.sink.samples.size(), 8u);
}

TEST(VideoRenderProcessorTest, SecondPictureOfTheSameMillisecondReplacesTheFirst) {
  RenderRig rig;
  KZPLAT::test::Gate drawing;
  // Set before the first picture is handed in, so that its draw is the one that stops at the gate.
  rig.renderer.gate = &drawing;
  rig.stage->putData(renderPicture(1000, 1), "decoder");
  // Without this wait the first picture might still be queued, and could itself be the one
  // replaced.
  ASSERT_TRUE(drawing.waitEntered());  // the scheduler holds the first picture
  rig.stage->putData(renderPicture(1001, 2), "decoder");
  // The clock has not moved since the picture with pts 1001, which is still waiting, so this one
  // takes its place.
  rig.stage->putData(renderPicture(1002, 3), "decoder");
  // Must come before settle(): a scheduler thread held at the gate does not become idle.
  drawing.open();
  for (int ms = 0; ms < 100; ++ms) {
    rig.settle();
    rig.clock.advanceMs(1);
  }
  rig.settle();
  const auto drawn = rig.renderer.drawn();
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[0].pts, 1000u);
  EXPECT_EQ(drawn[1].pts, 1002u);
  // Replacement affects the drawing only; the picture that was not drawn still went downstream.
  EXPECT_EQ(rig.sink.samples.size(), 3u);
}

TEST(VideoRenderProcessorTest, DeviceRecoveryAtMostOncePerHalfSecondOfFailures) {
  RenderRig rig;
  for (int i = 0; i < 6; ++i) {  // a healthy start, past the scheduler's first pictures
    rig.draw(renderPicture(1000 + 100 * i, 1));
    rig.clock.advanceMs(100);
  }
  rig.renderer.failing = true;
  const uint64_t start = rig.clock.nowMs();
  // Failures come at about 0, 100 and so on. The one at 500 is not yet more than 500 ms in, so the
  // first attempt falls at 600 and the second at 1200, which is the last of the 13 draws. The
  // upper limits of 620 leave room for the few milliseconds draw() may add.
  for (int i = 0; i < 13; ++i) {  // failed draws every 100 ms from 0 to 1200 ms
    // Carries on from the last healthy pts, 1500, so the stream itself shows no jump.
    rig.draw(renderPicture(1600 + 100 * i, 1));
    rig.clock.advanceMs(100);
  }
  rig.settle();
  // Nothing within the first 500 ms of failures; one attempt at the first
  // draw after that; the next at the first draw 500 ms later.
  const auto checks = rig.renderer.checkTimes();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_GT(checks[0] - start, 500u);
  EXPECT_LT(checks[0] - start, 620u);
  EXPECT_GT(checks[1] - checks[0], 500u);
  EXPECT_LT(checks[1] - checks[0], 620u);
  EXPECT_EQ(rig.renderer.resets, 2);  // the device check failed each time

  RenderRig quiet(false);
  quiet.renderer.failing = true;
  // Ten failures span about 900 ms, well past the point where the first rig made its attempt, yet
  // with resetDevice off the device is not checked.
  for (int i = 0; i < 10; ++i) {
    quiet.draw(renderPicture(1000 + 100 * i, 1));
    quiet.clock.advanceMs(100);
  }
  EXPECT_TRUE(quiet.renderer.checkTimes().empty());
}

TEST(VideoRenderProcessorTest, WatermarkIsDrawnOnACopy) {
  RenderRig rig;
  rig.stage->setWatermarkForTest(std::make_unique<MarkingWatermark>());
  auto shared = renderPicture(1000, 0x10);
  rig.draw(shared);
  const auto drawn = rig.renderer.drawn();
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].luma[0], 0xEE);
  // The first byte behind the four marked ones.
  EXPECT_EQ(drawn[0].luma[4], 0x10);
  // What went downstream (and to anyone else holding it) is untouched.
  ASSERT_EQ(rig.sink.samples.size(), 1u);
  // Goes over the chroma bytes too; 0xEE at the start would mean the mark was written into the
  // shared picture.
  for (uint32_t i = 0; i < shared->getUsedSize(); ++i) ASSERT_EQ(shared->getData()[i], 0x10) << i;
}

TEST(VideoRenderProcessorTest, WithoutRendererReportsIntervalMovesAboveFiveMs) {
  KZPLAT::ManualClock clock;
  DelayRecorder delays;
  RenderStageSink sink;
  KZVF::VideoRenderProcessor stage(nullptr, &delays, true);
  sink.attachTo(&stage);
  EXPECT_EQ(stage.schedulerForTest(), nullptr);
  // The manual clock stands still throughout, so the 40 ms interval can only come from the
  // pictures' own pts.
  for (uint32_t i = 0; i < 120; ++i) stage.putData(renderPicture(1000 + 40 * i, 1, i), "decoder");
  const auto reported = delays.delays();
  ASSERT_GE(reported.size(), 3u);
  // Starts at 0, so the first report too has to lie clearly above nothing.
  double last = 0;
  for (int v : reported) {
    EXPECT_GT(v - last, 5.0 - 1.0);  // integer part of an estimate more than 5 above the last
    last = v;
  }
  // The last report may trail the estimate by up to 5 ms that were not worth reporting, plus the
  // fraction lost in the integer, hence 6.
  EXPECT_NEAR(reported.back(), 40, 6);
  EXPECT_EQ(sink.samples.size(), 120u);
}

TEST(FrameIntervalEstimatorTest, FollowsLastingChangesAndIgnoresSpikes) {
  KZVF::FrameIntervalEstimator e;
  // A first frame has no gap to measure, so the estimate is 0.
  EXPECT_EQ(e.update(5000, 1), 0.0);
  uint64_t t = 5000;
  uint32_t n = 1;
  double estimate = 0;
  // Time and frame number move together; a number that skips would mean missing frames, as tried
  // further down.
  for (int i = 0; i < 200; ++i) estimate = e.update(t += 40, ++n);
  EXPECT_NEAR(estimate, 40.0, 0.5);
  e.update(t += 150, ++n);  // one late frame
  EXPECT_LT(e.longTerm(), 48.0);
  // Makes five gaps of 150 ms in a row, which still only pull the long-term estimate up part of
  // the way.
  for (int i = 0; i < 4; ++i) e.update(t += 150, ++n);
  EXPECT_LT(e.longTerm(), 71.0);
  e.update(t += 150, ++n);  // the sixth spike in a row: the interval changed
  // Taken over exactly, not approached step by step: the estimate goes from below 71 straight to
  // 150.
  EXPECT_DOUBLE_EQ(e.longTerm(), 150.0);
  const double before = e.longTerm();
  // The number moves by 3, so two frames are missing and the 140 ms are not the distance between
  // neighbours.
  e.update(t += 140, n += 3);  // frames missing: the long-term estimate stays
  EXPECT_DOUBLE_EQ(e.longTerm(), before);
  e.update(t += 10000, ++n);  // capped
  EXPECT_LE(e.shortTerm(), 150.0);
  // Times past 2^32 ms still give real gaps.
  KZVF::FrameIntervalEstimator wide;
  // A time kept in 32 bits would lose the upper part of this value.
  uint64_t w = (uint64_t(1) << 32) + 1000;
  wide.update(w, 1);
  for (uint32_t i = 2; i < 100; ++i) estimate = wide.update(w += 33, i);
  EXPECT_NEAR(estimate, 33.0, 0.5);
}

// --- output stage ----------------------------------------------------------------

class RecordingRenderSource : public KZME::VideoRenderSource {
 public:
  bool getData(const std::string&, std::shared_ptr<KZPLAT::Sample>&) override { return false; }
  // Keeps the stream id of each push, which is how the test below tells a pushing stage from one
  // that is only pulled.
  void putFrame(const std::string& id, const std::shared_ptr<KZPLAT::Sample>&) override { pushed.push_back(id); }
  bool registerHandler(const std::string&, KZME::IVideoGetHandler*, int32_t, int32_t, int32_t, int32_t, int32_t,
                       int32_t) override {
    return true;
  }
  bool unRegisterHandler(const std::string&) override { return true; }
  void setCallback(KZME::IVideoRenderSourceCallback*) override {}
  std::vector<std::string> pushed;
};

TEST(VideoOutputProcessorTest, KeepsTheNewestPictureForPullingRenderers) {
  RecordingRenderSource source;
  // 0x100 is the 256 in the log line expected below; the final true makes the stage push pictures
  // to the source as well.
  KZVF::VideoOutputProcessor stage(&source, "7", 0x100, 0x1C5, true);
  RenderStageSink sink;
  sink.attachTo(&stage);
  std::shared_ptr<KZPLAT::Sample> out;
  EXPECT_TRUE(stage.onGetData("7", out));  // nothing yet: an empty picture
  EXPECT_EQ(out, nullptr);

  auto first = renderPicture(1000, 1);
  stage.putData(first, "decoder");
  std::shared_ptr<KZPLAT::Sample> a, b;
  EXPECT_TRUE(stage.onGetData("7", a));
  // A second pull gets the same picture, so pulling does not use it up.
  EXPECT_TRUE(stage.onGetData("7", b));
  EXPECT_EQ(a, first);
  EXPECT_EQ(b, first);
  // The empty pull before the first picture counts as well: 1 + 2 = 3.
  EXPECT_EQ(stage.outCount(), 3u);
  EXPECT_EQ(source.pushed, (std::vector<std::string>{"7"}));
  EXPECT_EQ(sink.samples.size(), 1u);

  KZPLAT::LogCapture log;
  std::shared_ptr<KZPLAT::Sample> foreign;
  // A foreign id is refused even though a picture is there: the output stays null and the count
  // stays at 3.
  EXPECT_FALSE(stage.onGetData("8", foreign));
  EXPECT_EQ(foreign, nullptr);
  EXPECT_TRUE(log.contains("VRX_Sub:(256) get with id 8, current is 7"));
  EXPECT_TRUE(log.contains("assert at file"));
  EXPECT_EQ(stage.outCount(), 3u);

  KZVF::VideoOutputProcessor pullOnly(&source, "9", 1, 1, false);
  pullOnly.putData(first, "decoder");
  // Still the single push from the first stage, although both share the source.
  EXPECT_EQ(source.pushed.size(), 1u);
}

TEST(VideoOutputProcessorTest, RenderThreadsPullWhilePicturesArrive) {
  // With pushing switched off the stage can do without a source.
  KZVF::VideoOutputProcessor stage(nullptr, "1", 1, 1, false);
  std::atomic<bool> done{false};
  std::thread puller([&] {
    std::shared_ptr<KZPLAT::Sample> out;
    while (!done) {
      stage.onGetData("1", out);
      // The puller can be ahead of the first picture, so a null output is normal here.
      if (out) {
        EXPECT_EQ(out->getUsedSize(), uint32_t(kRenderW * kRenderH * 3 / 2));
      }
    }
  });
  for (int i = 0; i < 200; ++i) stage.putData(renderPicture(1000 + i, uint8_t(i)), "decoder");
  // Must be set before the join, as the puller loops until it sees it.
  done = true;
  puller.join();
  EXPECT_EQ(stage.inCount(), 200u);
}

// --- parameter adaptor -------------------------------------------------------------

TEST(RtpVideoParamAdaptorProcessorTest, StampsFramesWithTheLastSpsSize) {
  KZVF::RtpVideoParamAdaptorProcessor stage("vrx_adaptor");
  RenderStageSink sink;
  sink.attachTo(&stage);
  KZVF::test::FrameRecipe recipe;
  auto before = KZVF::test::makeFrame(recipe);  // no size known yet
  stage.putData(before, "rtp");
  // The stage passes a frame on even while it has no size to stamp, and leaves the width at 0.
  EXPECT_EQ(before->getParam<KZME::VideoSampleParam>()->w, 0);
  recipe.width = 1280;
  recipe.height = 720;
  stage.putData(KZVF::test::makeFrame(recipe), "rtp");
  // The recipe gives no width now, so the 1280 expected below has to be what the stage remembered
  // from the frame before.
  recipe.width = 0;
  auto later = KZVF::test::makeFrame(recipe);
  stage.putData(later, "rtp");
  EXPECT_EQ(later->getParam<KZME::VideoSampleParam>()->w, 1280);
  EXPECT_EQ(later->getParam<KZME::VideoSampleParam>()->h, 720);
  auto raw = renderPicture(1000, 1);  // not an RTP-built frame: left alone
  stage.putData(raw, "rtp");
  // Stays 16 although the stage remembers 1280 by now.
  EXPECT_EQ(raw->getParam<KZME::VideoSampleParam>()->w, kRenderW);
  // Stamped or not, all four frames were passed on.
  EXPECT_EQ(sink.samples.size(), 4u);
}

}  // namespace
