// Both software encoder wrappers driven through a run of rate requests as
// the adaptation sends them when bandwidth moves (1.2 -> 0.3 -> 0.8 -> 0.5
// Mbit/s at 640x360, each with a frame-rate step of 0, 10 % or 33 %): the
// produced rate of every phase and the key frames sent, printed as a table.
// The H.264 encoder follows each request within a second; the H.265 one
// follows the first at once and coalesces the rest, so that the run costs at
// most one key frame per five seconds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/Software265Encoder.h"
#include "media_engine/src/Video/SvcEncoder.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace KZVF {
namespace encoder_rate_steps_test {
namespace {

constexpr uint16_t kWidth = 640;
constexpr uint16_t kHeight = 360;

// Moving, detailed pictures, so that the encoder can spend 1.2 Mbit/s.
const std::vector<std::vector<uint8_t>>& sourceFrames() {
  static const std::vector<std::vector<uint8_t>> frames = [] {
    KZPLAT::test::TempDir dir("rate-steps");
    const std::string file = dir.file("frames.yuv");
    const std::string command = "ffmpeg -nostdin -v error -f lavfi -i \"testsrc2=size=640x360:rate=30,"
                                "noise=alls=16:allf=t\" -frames:v 60 -pix_fmt yuv420p -f rawvideo -y " +
                                file;
    std::vector<std::vector<uint8_t>> out;
    if (KZPLAT::test::runCommand(command) != 0) return out;
    const std::string bytes = KZPLAT::test::readFile(file);
    const size_t frameBytes = packedI420Size(kWidth, kHeight);
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
      out.emplace_back(bytes.begin() + at, bytes.begin() + at + frameBytes);
    }
    return out;
  }();
  return frames;
}

std::shared_ptr<KZPLAT::Sample> inputFrame(const std::vector<uint8_t>& bytes) {
  std::shared_ptr<KZPLAT::Sample> sample = KZME::createVideoSample(uint32_t(bytes.size()));
  auto* param = static_cast<KZME::VideoSampleParam*>(sample->getParam());
  param->fmt = KZME::kPixelFormatI420;
  param->w = kWidth;
  param->h = kHeight;
  param->stride = kWidth;
  sample->writeData(bytes.data(), uint32_t(bytes.size()));
  return sample;
}

// One wrapper behind a common face: reconfigure and encode one frame.
struct Wrapper {
  std::function<bool(const VideoEncoderParameter&)> reconfig;
  std::function<std::shared_ptr<KZPLAT::Sample>(const std::shared_ptr<KZPLAT::Sample>&)> encode;
  std::shared_ptr<void> owner;
};

VideoEncoderParameter rateParam(int payloadType, int32_t bitRate, float frameRate) {
  VideoEncoderParameter p;
  p.algorithmType = payloadType;
  p.width = kWidth;
  p.height = kHeight;
  p.bitRate[0] = bitRate;
  p.frameRate = frameRate;
  return p;
}

Wrapper makeWrapper(int payloadType, const VideoEncoderParameter& first) {
  Wrapper w;
  if (payloadType == 98) {
    auto encoder = std::make_shared<Software265Encoder>(first);
    w.reconfig = [encoder](const VideoEncoderParameter& p) { return encoder->reconfig(p); };
    w.encode = [encoder](const std::shared_ptr<KZPLAT::Sample>& in) { return encoder->encode(false, in); };
    w.owner = encoder;
  } else {
    auto encoder = std::make_shared<SvcEncoder>("", first);
    w.reconfig = [encoder](const VideoEncoderParameter& p) { return encoder->reconfig(p); };
    w.encode = [encoder](const std::shared_ptr<KZPLAT::Sample>& in) { return encoder->encode(false, in); };
    w.owner = encoder;
  }
  return w;
}

struct Phase {
  int32_t bitRate;
  bool slower;  // the frame rate steps down by the run's step
  double seconds;
};

struct PhaseResult {
  double kbps = 0;  // produced in the phase's second second (from 1 s after the request)
  double lastKbps = 0;  // produced in the phase's last second
  int keys = 0;
};

std::vector<PhaseResult> runPhases(int payloadType, double frameRateStep, const std::vector<Phase>& phases) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(100000);
  const auto& source = sourceFrames();
  Wrapper wrapper = makeWrapper(payloadType, rateParam(payloadType, phases[0].bitRate, 30.0f));
  std::vector<PhaseResult> results;
  size_t next = 0;
  for (size_t i = 0; i < phases.size(); ++i) {
    const float fps = phases[i].slower ? float(30.0 * (1.0 - frameRateStep)) : 30.0f;
    if (i > 0) {
      EXPECT_TRUE(wrapper.reconfig(rateParam(payloadType, phases[i].bitRate, fps))) << i;
    }
    PhaseResult r;
    const int frames = int(std::lround(phases[i].seconds * fps));
    const int perSecond = int(std::lround(fps));
    size_t secondBytes = 0, lastBytes = 0;
    for (int f = 0; f < frames; ++f, ++next) {
      clock.advanceUs(uint64_t(1e6 / fps));
      std::shared_ptr<KZPLAT::Sample> out = wrapper.encode(inputFrame(source[next % source.size()]));
      if (!out) continue;
      if (static_cast<const KZME::VideoSampleParam*>(out->getParam())->isKeyFrame) ++r.keys;
      if (f >= perSecond && f < 2 * perSecond) secondBytes += out->getUsedSize();
      if (f >= frames - perSecond) lastBytes += out->getUsedSize();
    }
    r.kbps = double(secondBytes) * 8 / 1000;
    r.lastKbps = double(lastBytes) * 8 / 1000;
    results.push_back(r);
  }
  return results;
}

TEST(EncoderRateSteps, EveryRequestMovesTheProducedRate) {
  ASSERT_EQ(sourceFrames().size(), 60u);
  // The last phase runs long enough for a coalesced H.265 change to land.
  const std::vector<Phase> phases = {
      {1200000, false, 2}, {300000, true, 2}, {800000, false, 2}, {500000, true, 6}};
  std::printf("codec  fps step | 1.2 Mbit/s      | 0.3 Mbit/s      | 0.8 Mbit/s      | 0.5 Mbit/s (2nd s, 6th s)\n");
  for (int payloadType : {105, 98}) {
    for (double step : {0.0, 0.10, 0.33}) {
      SCOPED_TRACE(std::string(payloadType == 98 ? "H.265" : "H.264") + " step " + std::to_string(step));
      const std::vector<PhaseResult> r = runPhases(payloadType, step, phases);
      std::printf("%s  %4.0f %%   ", payloadType == 98 ? "H.265" : "H.264", step * 100);
      int keys = 0;
      for (size_t i = 0; i < r.size(); ++i) {
        std::printf("| %5.0f kbit/s %d k ", r[i].kbps, r[i].keys);
        keys += r[i].keys;
      }
      std::printf("(%5.0f kbit/s)\n", r.back().lastKbps);
      for (size_t i = 0; i < r.size(); ++i) {
        const double target = phases[i].bitRate / 1000.0;
        // The H.265 encoder follows the first request at once; the next
        // ones wait up to five seconds and arrive by the last second.
        const bool follows = payloadType == 105 || i <= 1;
        if (follows) {
          EXPECT_NEAR(r[i].kbps, target, 0.4 * target) << "phase " << i;
        }
      }
      EXPECT_NEAR(r.back().lastKbps, 500.0, 0.4 * 500.0);
      // The first picture is a key frame; the H.264 encoder sends none for a
      // rate change, the H.265 one at most one per five seconds of the 12.
      EXPECT_LE(keys, payloadType == 98 ? 1 + 3 : 1);
    }
  }
}

}  // namespace
}  // namespace encoder_rate_steps_test
}  // namespace KZVF
