// Send-side frame geometry checked against libyuv called directly, the
// resample stage's pass-through rules, and still pictures of a render source.

#include <gtest/gtest.h>

#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Video/ScaleVideoSample.h"
#include "media_engine/src/Video/VideoResampleProcessor.h"
#include "media_engine/src/Video/VideoResampler.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The size is the luma plane plus two quarter-size chroma planes, so w and h should be even:
// 640x360 gives 345600 bytes. The caller's seed fixes the picture, so an input and the expectation
// computed from it repeat from run to run. With noise, a plane read at a wrong offset or stride
// shows up in a byte comparison, which a flat picture would hide.
Bytes noiseFrame(int w, int h, uint32_t seed) {
  Bytes data(size_t(w) * h * 3 / 2);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<uint8_t>(rng() & 0xff);
  return data;
}

// Rows are packed without padding, so the stride equals w. rotation counts quarter turns: the
// cases below pair 1 with 90 degrees and 3 with 270. fmt only labels the sample, which lets a test
// give plain noise the format of an encoded frame.
std::shared_ptr<KZPLAT::Sample> makeFrame(const Bytes& data, int w, int h, int fmt = 6, int rotation = 0) {
  auto sample = KZME::createVideoSampleUnpooled(static_cast<uint32_t>(data.size()));
  sample->writeData(data.data(), static_cast<uint32_t>(data.size()));
  auto* p = sample->getParam<KZME::VideoSampleParam>();
  p->w = static_cast<uint16_t>(w);
  p->h = static_cast<uint16_t>(h);
  p->stride = static_cast<uint32_t>(w);
  p->fmt = fmt;
  p->rotation = static_cast<uint16_t>(rotation);
  // Values the tests look for afterwards: the timestamp has to survive resampling, while the 4:3
  // sample aspect has to come out as 1:1, or as 3:4 after a quarter turn.
  p->pts_ms = 4242;
  p->sarW = 4;
  p->sarH = 3;
  return sample;
}

Bytes bytesOf(const std::shared_ptr<KZPLAT::Sample>& s) {
  // Takes the used size, so a sample with too many or too few bytes differs from the expected
  // vector by its length.
  return Bytes(s->getData(), s->getData() + s->getUsedSize());
}

// The chroma offsets come from halved sizes: at 1280x720, U starts at byte 921600 and V at
// 1152000. Integer halving agrees with libyuv's rounded-up chroma size for even sizes alone, so
// pass even widths and heights.
Bytes libyuvScale(const Bytes& src, int sw, int sh, int dw, int dh, libyuv::FilterMode filter) {
  Bytes dst(size_t(dw) * dh * 3 / 2);
  const uint8_t* su = src.data() + sw * sh;
  const uint8_t* sv = su + (sw / 2) * (sh / 2);
  uint8_t* du = dst.data() + dw * dh;
  uint8_t* dv = du + (dw / 2) * (dh / 2);
  libyuv::I420Scale(src.data(), sw, su, sw / 2, sv, sw / 2, sw, sh, dst.data(), dw, du, dw / 2, dv, dw / 2, dw, dh,
                    filter);
  return dst;
}

// A quarter turn swaps width and height but keeps the area, so the output buffer is as large as
// the input while the strides follow the new width. libyuv takes the source size here: 720x1280
// turned by 90 is written with a luma stride of 1280.
Bytes libyuvRotate(const Bytes& src, int sw, int sh, libyuv::RotationMode mode) {
  const bool swap = mode == libyuv::kRotate90 || mode == libyuv::kRotate270;
  const int dw = swap ? sh : sw, dh = swap ? sw : sh;
  Bytes dst(src.size());
  const uint8_t* su = src.data() + sw * sh;
  const uint8_t* sv = su + (sw / 2) * (sh / 2);
  uint8_t* du = dst.data() + dw * dh;
  uint8_t* dv = du + (dw / 2) * (dh / 2);
  libyuv::I420Rotate(src.data(), sw, su, sw / 2, sv, sw / 2, dst.data(), dw, du, dw / 2, dv, dw / 2, sw, sh, mode);
  return dst;
}

// The centred window of an I420 frame (a crop), plane by plane.
Bytes cropCentre(const Bytes& src, int sw, int sh, int dw, int dh) {
  Bytes dst;
  auto plane = [&](const uint8_t* p, int pw, int ph, int qw, int qh) {
    // For 640x480 cut to 640x360 the luma window starts at row 60 and the chroma window, 320x240
    // cut to 320x180, at row 30. The halves have to agree like this, or colour would shift against
    // brightness.
    const int x = (pw - qw) / 2, y = (ph - qh) / 2;
    for (int r = 0; r < qh; ++r) dst.insert(dst.end(), p + (y + r) * pw + x, p + (y + r) * pw + x + qw);
  };
  plane(src.data(), sw, sh, dw, dh);
  plane(src.data() + sw * sh, sw / 2, sh / 2, dw / 2, dh / 2);
  plane(src.data() + sw * sh + (sw / 2) * (sh / 2), sw / 2, sh / 2, dw / 2, dh / 2);
  return dst;
}

// The frame centred in a larger one with bars of 16 (luma) and 128 (chroma).
Bytes padCentre(const Bytes& src, int sw, int sh, int dw, int dh) {
  Bytes dst;
  auto plane = [&](const uint8_t* p, int pw, int ph, int qw, int qh, uint8_t fill) {
    // For 640x480 inside 854x480 luma starts at column 107 and chroma, 320 inside 427, at column
    // 53. The odd chroma column falls to the right, leaving bars of 53 and 54.
    const int x = (qw - pw) / 2, y = (qh - ph) / 2;
    for (int r = 0; r < qh; ++r) {
      for (int c = 0; c < qw; ++c) {
        // Both are negative in the top and left bars, so they stay signed and are checked before p
        // is read.
        const int sr = r - y, sc = c - x;
        dst.push_back(sr >= 0 && sr < ph && sc >= 0 && sc < pw ? p[sr * pw + sc] : fill);
      }
    }
  };
  plane(src.data(), sw, sh, dw, dh, 16);
  plane(src.data() + sw * sh, sw / 2, sh / 2, dw / 2, dh / 2, 128);
  plane(src.data() + sw * sh + (sw / 2) * (sh / 2), sw / 2, sh / 2, dw / 2, dh / 2, 128);
  return dst;
}

// targetW and targetH go into setParam, outW and outH are what must come back; they differ only in
// the 1280x1024 case. expected is a plain function pointer, so the lambdas capture nothing and
// repeat the sizes as constants.
struct GeometryCase {
  const char* name;
  int w, h, rotation;
  bool crop, arbitrary;
  int targetW, targetH;
  int outW, outH;
  // The expected pixels from the input.
  Bytes (*expected)(const Bytes& in);
};

TEST(VideoResampler, GeometryMatchesLibyuv) {
  // With crop a 4:3 picture loses rows (480 to 360); without it, bars are added (640 to 854
  // columns). With arbitrary the target acts as a pixel budget: 1280x1024 against 640x360 becomes
  // 536x430, which is 230480 pixels for a budget of 230400 and stays close to 5:4. The 4:3 budget
  // case is still cropped to 16:9.
  const GeometryCase cases[] = {
      {"720p to 360p, bilinear", 1280, 720, 0, true, false, 640, 360, 640, 360,
       [](const Bytes& in) { return libyuvScale(in, 1280, 720, 640, 360, libyuv::kFilterBilinear); }},
      {"4:3 people cropped, no scaling", 640, 480, 0, true, false, 640, 360, 640, 360,
       [](const Bytes& in) { return cropCentre(in, 640, 480, 640, 360); }},
      {"4:3 content padded with bars", 640, 480, 0, false, false, 854, 480, 854, 480,
       [](const Bytes& in) { return padCentre(in, 640, 480, 854, 480); }},
      {"4:3 content padded, then scaled", 640, 480, 0, false, false, 640, 360, 640, 360,
       [](const Bytes& in) {
         // Padding comes first and scaling second. The other order would give different bytes
         // where picture and bars meet, because the filter blends across that edge.
         return libyuvScale(padCentre(in, 640, 480, 854, 480), 854, 480, 640, 360, libyuv::kFilterBilinear);
       }},
      {"portrait rotated by 90", 720, 1280, 1, true, false, 1280, 720, 1280, 720,
       [](const Bytes& in) { return libyuvRotate(in, 720, 1280, libyuv::kRotate90); }},
      {"portrait rotated by 270", 720, 1280, 3, true, false, 1280, 720, 1280, 720,
       [](const Bytes& in) { return libyuvRotate(in, 720, 1280, libyuv::kRotate270); }},
      {"budget from 1080p, box", 1920, 1080, 0, true, true, 640, 360, 640, 360,
       [](const Bytes& in) { return libyuvScale(in, 1920, 1080, 640, 360, libyuv::kFilterBox); }},
      {"budget from 1280x1024", 1280, 1024, 0, true, true, 640, 360, 536, 430,
       [](const Bytes& in) { return libyuvScale(in, 1280, 1024, 536, 430, libyuv::kFilterBox); }},
      {"budget keeps 4:3 people cropped", 640, 480, 0, true, true, 640, 360, 640, 360,
       [](const Bytes& in) { return cropCentre(in, 640, 480, 640, 360); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = noiseFrame(c.w, c.h, 7);
    // A fresh resampler per case keeps the previous geometry and rotation mode from reaching the
    // next one.
    KZVF::VideoResampler resampler;
    resampler.setParam(c.targetW, c.targetH, c.crop, c.arbitrary);
    auto out = resampler.resample(makeFrame(in, c.w, c.h, 6, c.rotation));
    ASSERT_TRUE(out);
    auto* p = out->getParam<KZME::VideoSampleParam>();
    EXPECT_EQ(p->w, c.outW);
    EXPECT_EQ(p->h, c.outH);
    EXPECT_EQ(p->stride, uint32_t(c.outW));
    EXPECT_EQ(p->fmt, 6);
    EXPECT_EQ(p->pts_ms, 4242u);
    EXPECT_EQ(p->sarW, 1);
    EXPECT_EQ(p->sarH, 1);
    // The field keeps its input value even in the portrait cases, whose pixels have been turned.
    // rotateVideoSample, tested further down, clears it instead.
    EXPECT_EQ(p->rotation, c.rotation);
    const Bytes want = c.expected(in);
    ASSERT_EQ(out->getUsedSize(), want.size());
    EXPECT_TRUE(bytesOf(out) == want);
  }
}

TEST(VideoResampler, FrameAtTargetGeometryIsPassedOnUncopied) {
  const Bytes in = noiseFrame(640, 360, 3);
  auto frame = makeFrame(in, 640, 360);
  KZVF::VideoResampler resampler;
  resampler.setParam(640, 360, true, false);
  auto out = resampler.resample(frame);
  // Compares the pointers, so an equal copy would fail. Since it is the same sample, the aspect
  // reset checked next was written into the caller's own frame.
  EXPECT_EQ(out, frame);
  EXPECT_EQ(out->getParam<KZME::VideoSampleParam>()->sarW, 1);
}

// A wide content frame pads far beyond any fixed black row: the bars are
// filled by value (ASan catches a read past a shared row).
TEST(VideoResampler, VeryWideContentFramePadsSafely) {
  const Bytes in = noiseFrame(5760, 1080, 11);
  KZVF::VideoResampler resampler;
  // A 5760x1080 frame in 5760x3240 gets 1080 rows of bar above and 1080 below, each 5760 bytes
  // wide in luma.
  resampler.setParam(5760, 3240, false, false);
  auto out = resampler.resample(makeFrame(in, 5760, 1080));
  ASSERT_TRUE(out);
  auto* p = out->getParam<KZME::VideoSampleParam>();
  ASSERT_EQ(p->w, 5760);
  ASSERT_EQ(p->h, 3240);
  EXPECT_TRUE(bytesOf(out) == padCentre(in, 5760, 1080, 5760, 3240));
}

TEST(VideoResampler, RotaterLogsModeChanges) {
  KZPLAT::LogCapture log;
  KZVF::VideoResampler resampler;
  resampler.setParam(1280, 720, true, false);
  ASSERT_TRUE(resampler.resample(makeFrame(noiseFrame(720, 1280, 1), 720, 1280, 6, 1)));
  EXPECT_EQ(resampler.rotation(), 90);
  ASSERT_TRUE(resampler.resample(makeFrame(noiseFrame(720, 1280, 1), 720, 1280, 6, 1)));
  // The field still says 1, but this frame already has the landscape shape of the target, so it is
  // not turned and the mode goes back to 0. The repeated portrait frame before it must add no log
  // line, which is why each message is counted exactly once.
  ASSERT_TRUE(resampler.resample(makeFrame(noiseFrame(1280, 720, 1), 1280, 720, 6, 1)));
  EXPECT_EQ(resampler.rotation(), 0);
  EXPECT_EQ(log.count("FrameRotater change rotate mode from 0 to 90, res 720x1280, src rotation 1, pixel format 6"),
            1u);
  EXPECT_EQ(log.count("FrameRotater change rotate mode from 90 to 0"), 1u);
}

TEST(VideoResampler, RotateVideoSampleTurnsByTheField) {
  const Bytes in = noiseFrame(64, 32, 5);
  auto same = makeFrame(in, 64, 32, 6, 0);
  // With field 0 there is nothing to turn and the same sample comes back, not a copy.
  EXPECT_EQ(KZVF::rotateVideoSample(same), same);
  const std::pair<int, libyuv::RotationMode> fields[] = {
      {1, libyuv::kRotate90}, {2, libyuv::kRotate180}, {3, libyuv::kRotate270}};
  for (const auto& [field, mode] : fields) {
    SCOPED_TRACE(field);
    auto out = KZVF::rotateVideoSample(makeFrame(in, 64, 32, 6, field));
    ASSERT_TRUE(out);
    auto* p = out->getParam<KZME::VideoSampleParam>();
    // Quarter turns exchange width with height, and with them the two halves of the sample aspect,
    // so sarW goes from 4 to 3. A half turn leaves 64x32 and 4:3 alone.
    const bool swap = field != 2;
    EXPECT_EQ(p->w, swap ? 32 : 64);
    EXPECT_EQ(p->stride, swap ? 32u : 64u);
    EXPECT_EQ(p->rotation, 0);
    EXPECT_EQ(p->sarW, swap ? 3 : 4);
    EXPECT_TRUE(bytesOf(out) == libyuvRotate(in, 64, 32, mode));
  }
}

TEST(I420Scaler, ScalesOnlyOnceInitialised) {
  KZVF::I420Scaler scaler;
  const Bytes in = noiseFrame(1280, 720, 9);
  auto src = makeFrame(in, 1280, 720);
  // scale() writes into a destination the caller has already sized: 345600 zero bytes described as
  // 640x360. Before init() it must refuse and return false.
  auto dst = makeFrame(Bytes(640 * 360 * 3 / 2), 640, 360);
  EXPECT_FALSE(scaler.isInitialized());
  EXPECT_FALSE(scaler.scale(src, dst));
  ASSERT_TRUE(scaler.init(1280, 720, 640, 360));
  EXPECT_TRUE(scaler.needsScaling());
  ASSERT_TRUE(scaler.scale(src, dst));
  EXPECT_TRUE(bytesOf(dst) == libyuvScale(in, 1280, 720, 640, 360, libyuv::kFilterBilinear));
  EXPECT_EQ(KZVF::scaleFilterFor(1080, 360), libyuv::kFilterBox);
  EXPECT_EQ(KZVF::scaleFilterFor(1080, 720), libyuv::kFilterBilinear);
  // The choice is not a plain limit on the ratio: 480 to 288 shrinks by 5:3 and takes the box
  // filter, while 720 to 360, a 2:1 step, is expected to be bilinear above.
  EXPECT_EQ(KZVF::scaleFilterFor(480, 288), libyuv::kFilterBox);
}

// A downstream stage that keeps what it is handed.
class Collector : public KZME::Processor {
 public:
  Collector() : KZME::Processor("collector") {}
  void putData(const KZME::SamplePtr& sample, const std::string&) override {
    // Frames arrive on the stage's thread while the test polls samples(), so both sides take the
    // lock. Keeping the shared pointer also keeps the sample alive, so its address can be compared
    // later.
    std::lock_guard<std::mutex> lock(_lock);
    _samples.push_back(sample);
  }
  std::vector<KZME::SamplePtr> samples() {
    std::lock_guard<std::mutex> lock(_lock);
    // Returns a copy, so the caller can walk it while more frames are added.
    return _samples;
  }

 private:
  std::mutex _lock;
  std::vector<KZME::SamplePtr> _samples;
};

TEST(VideoResampleProcessor, PassesEncodedAndSkippedFramesUntouched) {
  KZME::VideoResampleProcessorParam param;
  param.crop = true;
  param.width = 640;
  param.height = 360;
  KZVF::VideoResampleProcessor stage(param, "vtx_rsp");
  Collector sink;
  stage.addDownstream(&sink);
  stage.start();

  const Bytes in = noiseFrame(1280, 720, 2);
  // The same noise under three formats: it is the label in the sample, not the bytes, that decides
  // whether the stage touches a frame.
  auto hw = makeFrame(in, 1280, 720, KZME::kPixelFormatHWBuffer);
  auto h264 = makeFrame(in, 1280, 720, KZME::kPixelFormatH264);
  auto raw = makeFrame(in, 1280, 720);
  stage.putData(hw, "cap");
  stage.putData(h264, "cap");
  stage.putData(raw, "cap");
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return sink.samples().size() == 3; }));
  // Set while started: posted, so it applies from the next frame on.
  stage.setResamplerParam(640, 360, true, true, false);
  auto skipped = makeFrame(in, 1280, 720);
  stage.putData(skipped, "cap");
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return sink.samples().size() == 4; }));
  // The sink was declared after the stage and is therefore destroyed first, so the stage has to
  // stop delivering before the test ends.
  stage.stop();

  auto got = sink.samples();
  EXPECT_EQ(got[0], hw);
  EXPECT_EQ(got[1], h264);
  EXPECT_NE(got[2], raw);
  EXPECT_EQ(got[2]->getParam<KZME::VideoSampleParam>()->w, 640);
  EXPECT_EQ(got[3], skipped);
  EXPECT_EQ(got[3]->getParam<KZME::VideoSampleParam>()->w, 1280);
  const auto stats = stage.getStatistics();
  // Each frame counts as input, but only the one that was resampled counts as processed and as
  // output; the two encoded frames and the skipped one do not.
  EXPECT_EQ(stats.inputCount, 4u);
  EXPECT_EQ(stats.outputCount, 1u);
  EXPECT_EQ(stats.processCount, 1u);
}

TEST(VideoResampleProcessor, ParametersSetWhileStoppedApplyAtOnce) {
  KZME::VideoResampleProcessorParam param;
  param.width = 640;
  param.height = 360;
  param.crop = true;
  KZVF::VideoResampleProcessor stage(param, "vtx_rsp");
  Collector sink;
  stage.addDownstream(&sink);
  // Replaces the constructor's 640x360 before the first start, so the very first frame must
  // already come out 320 wide.
  stage.setResamplerParam(320, 180, false, true, false);
  stage.start();
  stage.putData(makeFrame(noiseFrame(1280, 720, 4), 1280, 720), "cap");
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return sink.samples().size() == 1; }));
  stage.stop();
  EXPECT_EQ(sink.samples()[0]->getParam<KZME::VideoSampleParam>()->w, 320);
}

// The stage's work on one frame, run on the test's own thread while the
// stage is not started.
class DirectResampleStage : public KZVF::VideoResampleProcessor {
 public:
  using VideoResampleProcessor::onProcessData;
  using VideoResampleProcessor::VideoResampleProcessor;
};

// The engine's own dumper with a media debug folder; the dump switch goes
// back to what it was (other tests start dumpers that read it).
class EngineDumpSwitch {
 public:
  EngineDumpSwitch() : _wasEnabled(_config.isMediaDumpEnabled()) {
    _config.setMediaDebugFolder(folder.path());
    _config.setMediaDumpEnabled(true);
    setMask(0);
  }
  ~EngineDumpSwitch() {
    // Clearing the mask also waits for the dumper's queue, so earlier dumps are written before it
    // stops. The temporary folder is a member and goes only after this body has run.
    setMask(0);
    // The switch turned on starts the dumper: stop it after, as it was.
    _config.setMediaDumpEnabled(_wasEnabled);
    KZME::DataDumper::getInstance(KZME::DumperSide_Vesk)->stop();
    _config.setMediaDebugFolder("");
  }
  // Returns once the dumper's queue took the mask; a later wait() also
  // finds every dump requested before it written.
  void setMask(uint32_t mask) {
    // One bit per dump kind, as in 1u << DumpType_VideoEncYuv; 0 turns them off.
    _config.setDataDump(mask);
    wait();
  }
  void wait() {
    KZPLAT::GenericMap status;
    _config.getDumpStatusAndReset(status);
  }

  KZPLAT::test::TempDir folder{"rsp_dump"};

 private:
  // Has to stay above _wasEnabled: members are initialised in declaration order, and that
  // initialiser reads through this reference.
  KZME::EngineConfig& _config = KZME::EngineConfig::getInstance();
  const bool _wasEnabled;
};

// The stage hands its output to the dumper only when the kind is on: off, a
// frame costs no dump record (a heap block per frame); on, it is dumped.
TEST(VideoResampleProcessor, OutputIsDumpedOnlyWhenItsKindIsOn) {
  EngineDumpSwitch dumps;
  ASSERT_TRUE(dumps.folder.ok());
  KZME::VideoResampleProcessorParam param;
  param.crop = true;
  param.width = 640;
  param.height = 360;
  param.ssrc = 1234;
  DirectResampleStage stage(param, "vtx_rsp");
  // At the stream's geometry: passed on uncopied, so the resampler takes
  // nothing from the heap either.
  auto frame = makeFrame(noiseFrame(640, 360, 5), 640, 360);
  // The first call runs outside the count, so one-time allocations are not blamed on the frame
  // measured next. Counting is per thread and works because onProcessData is called here directly.
  ASSERT_TRUE(stage.onProcessData(frame, "cap"));
  if (KZPLAT::test::canCountAllocations()) {
    EXPECT_EQ(KZPLAT::test::allocationsOnThisThreadDuring([&] { stage.onProcessData(frame, "cap"); }), 0u);
  }
  // Without this wait the file could be missing merely because its write was still queued.
  dumps.wait();
  const std::string picture = dumps.folder.file("media_1234_640x360.video.enc.yuv");
  EXPECT_FALSE(std::filesystem::exists(picture));

  dumps.setMask(1u << KZME::DumpType_VideoEncYuv);
  ASSERT_TRUE(stage.onProcessData(frame, "cap"));
  dumps.wait();
  EXPECT_TRUE(std::filesystem::exists(picture));
}

// A receive chain's output stage as the render source sees it.
class OneFrameHandler : public KZME::IVideoGetHandler {
 public:
  bool onGetData(const std::string&, std::shared_ptr<KZPLAT::Sample>& sample) override {
    // No frame set means a failed get, for which scaleVideoSample must return an empty picture.
    if (!frame) return false;
    sample = frame;
    return true;
  }
  std::shared_ptr<KZPLAT::Sample> frame;
};

bool hasFfmpeg() { return KZPLAT::test::runCommand("command -v ffmpeg >/dev/null 2>&1") == 0; }

TEST(ScaleVideoSample, StillOfARenderSourceIsA360LineJpeg) {
  KZME::VideoRenderSource* source = KZME::getVideoRenderSource(0, 0);
  ASSERT_NE(source, nullptr);
  OneFrameHandler handler;
  const std::string id = "snapshot-test-peer";
  ASSERT_TRUE(source->registerHandler(id, &handler, 0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(KZVF::scaleVideoSample(id).empty());

  // Mid grey with a gentle ramp: compresses to far less than the buffer.
  Bytes in(1280 * 720 * 3 / 2, 128);
  // Luma climbs from 40 at the left edge to 199 at the right (1279 * 160 / 1280 is 159); chroma
  // stays at the neutral 128.
  for (int r = 0; r < 720; ++r) {
    for (int c = 0; c < 1280; ++c) in[r * 1280 + c] = static_cast<uint8_t>(40 + (c * 160) / 1280);
  }
  handler.frame = makeFrame(in, 1280, 720);
  const Bytes jpeg = KZVF::scaleVideoSample(id);
  // A narrow strip of noise: its JPEG (tables included) outgrows the
  // width x 360 x 3 bytes first handed to libjpeg, and must still come back
  // whole.
  handler.frame = makeFrame(noiseFrame(4, 360, 21), 4, 360);
  const Bytes noisy = KZVF::scaleVideoSample(id);
  // handler is a local, so the source has to drop its pointer before an ASSERT below can leave the
  // test early.
  source->unRegisterHandler(id);

  // Makes the indexing from the end valid. A whole JPEG starts with FF D8 and ends with FF D9, so
  // a truncated one fails on its last two bytes.
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  // 4 x 360 x 3 is 4320 bytes; a larger result shows that the output buffer really had to grow.
  ASSERT_GT(noisy.size(), size_t(4) * 360 * 3);
  EXPECT_EQ(noisy[noisy.size() - 2], 0xFF);
  EXPECT_EQ(noisy[noisy.size() - 1], 0xD9);

  if (!hasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
  KZPLAT::test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::pair<const Bytes*, std::string> pictures[] = {{&jpeg, "640,360"}, {&noisy, "4,360"}};
  for (const auto& [picture, size] : pictures) {
    // Both pictures use one path; opening with "wb" empties the previous one.
    const std::string path = dir.path() + "/still.jpg";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(picture->data(), 1, picture->size(), f);
    std::fclose(f);
    const std::string probe = KZPLAT::test::commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + path + "'");
    // ffprobe ends its output with a newline, so only the leading part is compared.
    EXPECT_EQ(probe.substr(0, size.size()), size);
  }
}

}  // namespace
