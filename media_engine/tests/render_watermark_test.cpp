// The render stage with the real hidden watermark switched on and off through
// the engine configuration, as the host does.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "kzwm/include/IVideoWatermark.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/VideoRenderInterfaces.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/VideoRenderProcessor.h"

namespace rendermark {
namespace {

// Draws one synthetic picture through a real render stage for each watermark setting and compares
// the luma that reaches the renderer with the luma that went in. MarkRig writes the settings to
// the engine configuration, builds the stage and steps a manual clock until the renderer has a
// picture. LumaRenderer copies what is drawn, while PassedOn keeps what the stage hands on. A
// marked picture must equal the output of a watermarker run directly with the same level and text,
// and the handed-on picture must be unchanged.
constexpr uint16_t kMarkW = 640, kMarkH = 360;

// An I420 picture with textured luma (a mark hides in texture) and flat chroma.
std::shared_ptr<KZPLAT::Sample> texturedPicture(uint64_t pts) {
  const uint32_t luma = uint32_t(kMarkW) * kMarkH;
  const uint32_t size = luma * 3 / 2;
  std::vector<uint8_t> bytes(size, 128);
  uint32_t state = 11;
  for (uint32_t i = 0; i < luma; ++i) {
    state = state * 1664525u + 1013904223u;
    // The largest value is 60 + 79 + 44 + 15 = 198, so the byte cannot wrap. The top four bits of
    // the generator give a repeatable texture of 0 to 15, the same in each run.
    bytes[i] = static_cast<uint8_t>(60 + (i % kMarkW) / 8 + (i / kMarkW) / 8 + (state >> 28));
  }
  auto sample = KZME::createVideoSample(size);
  sample->writeData(bytes.data(), size);
  auto* p = sample->getParam<KZME::VideoSampleParam>();
  p->pts_ms = pts;
  p->w = kMarkW;
  p->h = kMarkH;
  p->fmt = KZME::kPixelFormatI420;
  return sample;
}

// Keeps the luma plane of every picture drawn.
class LumaRenderer : public KZME::IVideoRender {
 public:
  bool render(const KZME::VideoCaptureFrame* frame) override {
    const auto* y = static_cast<const uint8_t*>(frame->plane0);
    std::lock_guard<std::mutex> lock(_mutex);
    // Copies whole rows including any stride padding, so the later comparison with a 640 x 360
    // plane holds only while the stride equals the width. The copy is needed because the frame is
    // just borrowed for this call.
    _drawn.emplace_back(y, y + size_t(frame->stride0) * frame->height);
    return true;
  }
  void fillColor(uint8_t, uint8_t, uint8_t) override {}

  std::vector<std::vector<uint8_t>> drawn() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _drawn;
  }

 private:
  std::mutex _mutex;
  std::vector<std::vector<uint8_t>> _drawn;
};

class PassedOn : public KZME::NoneThreadProcessor {
 public:
  PassedOn() : KZME::NoneThreadProcessor("passedOn") {}
  bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
    samples.push_back(sample);
    return true;
  }
  std::vector<KZME::SamplePtr> samples;
};

// A render stage made after the host set the watermark; its scheduler thread
// is moved on one manual millisecond at a time while it waits.
struct MarkRig {
  // Declared first, so it exists before the stage is made and outlives it.
  KZPLAT::ManualClock clock;
  LumaRenderer renderer;
  PassedOn passedOn;
  std::unique_ptr<KZVF::VideoRenderProcessor> stage;

  MarkRig(bool enabled, int level, const std::string& text) {
    KZME::EngineConfig::resetForTest();
    KZME::EngineConfig::getInstance().setWatermarkConfig(enabled, level);
    KZME::EngineConfig::getInstance().setWatermarkText(text);
    // Built in the body and not in the initializer list, because the configuration has to be in
    // place before the stage exists.
    stage.reset(new KZVF::VideoRenderProcessor(&renderer, nullptr, false));
    passedOn.attachTo(stage.get());
  }
  ~MarkRig() {
    // The stage goes before the configuration is reset, so it does not see the settings change
    // under it.
    stage.reset();
    KZME::EngineConfig::resetForTest();
  }
  void draw(const KZME::SamplePtr& picture) {
    stage->putData(picture, "decoder");
    // Checks for a picture both before and after waiting for idle, so time stops as soon as one is
    // drawn. At most 200 manual milliseconds pass; then the size check below fails.
    for (int ms = 0; ms < 200 && renderer.drawn().empty(); ++ms) {
      ASSERT_TRUE(KZPLAT::test::waitUntil([this] { return stage->schedulerForTest()->isIdleForTest(); }));
      if (!renderer.drawn().empty()) break;
      clock.advanceMs(1);
    }
    ASSERT_EQ(renderer.drawn().size(), 1u);
  }
};

// The luma plane as the pipeline's own watermarker marks it.
std::vector<uint8_t> markedLuma(std::vector<uint8_t> luma, int level, const std::string& text) {
  std::unique_ptr<IVideoWatermark> mark(createVideoWatermark(0, false));
  mark->setKey(KZWM::kFixedWatermarkKey);
  mark->setStrength(level);
  mark->setWatermark(text);
  mark->process(luma.data(), kMarkW, kMarkW, kMarkH);
  return luma;
}

TEST(RenderWatermarkTest, DrawnPicturesCarryTheConfiguredMarkAndDeliveredOnesNone) {
  struct Case {
    const char* name;
    bool enabled;
    int level;
    const char* text;
    bool marked;
  };
  // The "off" row keeps the strongest level and the "level 0" row keeps the switch on, so each
  // shows that one setting alone is enough to leave the picture unmarked.
  const Case cases[] = {
      {"on", true, 2, "13800138000", true},
      {"on, strongest", true, 3, "alice@example.com", true},
      {"off", false, 3, "13800138000", false},
      {"on at level 0", true, 0, "13800138000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> drawn;
    std::vector<uint8_t> original;
    {
      MarkRig rig(c.enabled, c.level, c.text);
      auto picture = texturedPicture(1000);
      original.assign(picture->getData(), picture->getData() + picture->getUsedSize());
      rig.draw(picture);
      drawn = rig.renderer.drawn();
      // Downstream stages (and anyone else holding the picture) see it as delivered.
      ASSERT_EQ(rig.passedOn.samples.size(), 1u);
      const auto& delivered = rig.passedOn.samples[0];
      EXPECT_TRUE(std::vector<uint8_t>(delivered->getData(), delivered->getData() + delivered->getUsedSize()) ==
                  original);
    }
    const std::vector<uint8_t> luma(original.begin(), original.begin() + size_t(kMarkW) * kMarkH);
    ASSERT_EQ(drawn.size(), 1u);
    if (c.marked) {
      // Guards the next check: if the watermarker changed nothing, both sides would still be equal
      // and the test would prove nothing.
      EXPECT_FALSE(drawn[0] == luma);
      EXPECT_TRUE(drawn[0] == markedLuma(luma, c.level, c.text));
    } else {
      EXPECT_TRUE(drawn[0] == luma);
    }
  }
}

}  // namespace
}  // namespace rendermark
