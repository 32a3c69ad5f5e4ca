// The hardware encoder over a scripted Media SDK session and a device wrapper
// from the engine's pool: the values it opens with, its picture geometry,
// reconfiguration, the frame path with its key frames, caching, buffer
// growth, skips, device recovery, flushing and closing; and once over the
// real libmfx, which has no hardware here.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/IntelEncoder.h"
#include "media_engine/tests/FakeMfxSession.h"
#include "media_engine/tests/H264ClipSupport.h"

namespace {

using mfxtest::FakeDeviceWrapper;
using mfxtest::FakeMfxSession;

// The x264 clip, made once: key and non-key access units for the fake
// session's outputs.
const std::vector<KZME::test::H264AccessUnit>& encoderClip() {
  // A function-local static is built on the first call and then shared by all tests in the
  // process. Six frames with a key-frame distance of at most three supply both key and non-key
  // units.
  static const std::vector<KZME::test::H264AccessUnit> clip =
      KZME::test::makeTestPatternClip("160x96", "-frames:v 6 -g 3");
  return clip;
}

// The base record the tests vary. One layer of 1,000,000 bit/s is expected at the SDK as 1000
// kbps, and algorithm type 105 as AVC; a test sets 98 for HEVC.
KZVF::VideoEncoderParameter cameraParam(float fps = 15, uint16_t width = 640, uint16_t height = 360) {
  KZVF::VideoEncoderParameter param;
  param.encoderType = 2;
  param.algorithmType = 105;
  param.bitRate[0] = 1000000;
  param.width = width;
  param.height = height;
  param.frameRate = fps;
  return param;
}

// An I420 frame (or `fmt`) whose luma rows hold their row number and whose
// chroma is 90.
std::shared_ptr<KZPLAT::Sample> picture(uint16_t w, uint16_t h, uint64_t pts, int32_t fmt = KZME::kPixelFormatI420) {
  // A full luma plane and two quarter-size chroma planes: 640x360 needs 230,400 + 115,200 =
  // 345,600 bytes. The cast comes first so that the product is unsigned.
  const uint32_t size = uint32_t(w) * h * 3 / 2;
  auto sample = std::make_shared<KZPLAT::Sample>(size, uint32_t(sizeof(KZME::VideoSampleParam)), 0);
  auto* param = sample->emplaceParam<KZME::VideoSampleParam>();
  param->w = w;
  param->h = h;
  param->stride = w;
  param->fmt = fmt;
  param->pts_ms = pts;
  std::vector<uint8_t> bytes(size, 90);
  // Only luma rows are overwritten. The value wraps at 256, so row 418 holds 162; the crop test
  // uses this to tell which input row ended up where.
  for (uint32_t row = 0; row < h; ++row) std::memset(bytes.data() + size_t(row) * w, int(row & 0xFF), w);
  sample->writeData(bytes.data(), size);
  return sample;
}

// Nothing here is locked, so the callbacks must run on the thread calling the encoder.
// runPumpingClock keeps to this by joining its worker before the test reads the results.
class RecordingCallback : public KZVF::AsyncVideoEncoderCallback {
 public:
  void onOutputReady() override {}
  void onEncodedFrame(std::shared_ptr<KZPLAT::Sample> frame) override { frames.push_back(frame); }
  // Never asks for a key frame, so the key frames seen in these tests come from the encoder's own
  // rules or from encodeAsync's first argument.
  bool isKeyFrameRequested() override { return false; }
  // Counts the encodes that handed out no frame, whether the input was dropped or is only held in
  // the pipeline.
  void onNoEncodedFrame() override { ++nothing; }

  // Does not check the index, so a test asserts the number of frames first. The reference is good
  // for as long as `frames` holds the sample.
  const KZME::VideoSampleParam& param(size_t i) const { return *frames[i]->getParam<KZME::VideoSampleParam>(); }

  std::vector<std::shared_ptr<KZPLAT::Sample>> frames;
  int nothing = 0;
};

// Runs `work` on a thread of its own while the manual clock is moved on
// whenever something waits on it (the encoder's 1 ms sleeps on a busy
// device).
void runPumpingClock(KZPLAT::ManualClock& clock, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  // Measured on the real clock, as the manual one moves only when this loop moves it.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < bound) {
    // Time advances only while somebody waits on the clock. If it ran freely, time would pass
    // during the encoder's own work and its count of busy milliseconds would no longer match the
    // scripted statuses.
    if (KZPLAT::ManualClock::waitCount() > 0) {
      clock.advanceMs(1);
    } else {
      std::this_thread::yield();
    }
  }
  // The join makes everything the worker wrote visible to the test, including the callback's plain
  // vector.
  worker.join();
}

// One encoder on a fake session, with a fake device wrapper in the engine's
// pool (or none).
struct IntelEncoderRig {
  explicit IntelEncoderRig(const KZVF::VideoEncoderParameter& param = cameraParam(), bool withDevice = true) {
    // The pool must be filled before the encoder is made, because the encoder takes its device in
    // the constructor.
    KZME::EngineConfig::getInstance().setupVAProcessorPool(
        withDevice ? std::vector<KZME::IDXVADeviceWrapper*>{&device} : std::vector<KZME::IDXVADeviceWrapper*>{});
    // Loads the session with the clip's units and their key flags, so the encoder receives real
    // H.264 as output although nothing is encoded.
    for (const auto& unit : encoderClip()) {
      session->units.push_back(unit.bytes);
      session->unitIsKey.push_back(unit.key);
    }
    // The fraction is cut off: 15 fps gives 66 ms, 30 fps gives 33 ms. The frame rate must not be
    // zero.
    frameIntervalMs = uint64_t(1000 / param.frameRate);
    encoder.reset(new KZVF::IntelEncoder(param, std::unique_ptr<KZVF::IMfxSession>(session)));
    encoder->setCallback(&callback);
  }
  ~IntelEncoderRig() {
    // The encoder goes first because it hands its device back to the pool. Emptying the pool
    // afterwards leaves no pointer to `device` for the next test.
    encoder.reset();
    KZME::EngineConfig::getInstance().setupVAProcessorPool({});
  }
  // Frames at the record's pace: the rate control drains its buffer by the
  // clock.
  void feed(int count, uint16_t w = 640, uint16_t h = 360, int32_t fmt = KZME::kPixelFormatI420) {
    for (int i = 0; i < count; ++i) {
      // The time is raised before use, so the first frame has 1066, then 1132 and 1198. This step
      // is 66 at any frame rate, while the clock below moves by the record's own interval.
      encoder->encodeAsync(false, picture(w, h, nextPts += 66, fmt));
      clock.advanceMs(frameIntervalMs);
    }
  }
  // Indexes of the frames the SDK took as key frames.
  std::vector<int> keyFrames() const {
    std::vector<int> keys;
    // The indexes count frames the SDK accepted, not frames fed. An input that is skipped or
    // dropped before the SDK does not take up a number.
    const auto accepted = session->acceptedFrames();
    for (size_t i = 0; i < accepted.size(); ++i) {
      if (accepted[i].frameType & MFX_FRAMETYPE_IDR) keys.push_back(int(i));
    }
    return keys;
  }

  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture logs;
  FakeDeviceWrapper device;
  // Created before the constructor body runs, which fills it and then passes ownership on. The
  // pointer is usable only until the encoder is reset.
  FakeMfxSession* session = new FakeMfxSession;  // owned by the encoder
  RecordingCallback callback;
  std::unique_ptr<KZVF::IntelEncoder> encoder;
  uint64_t nextPts = 1000;
  uint64_t frameIntervalMs = 66;
};

TEST(IntelEncoderTest, ClipIsThere) {
  // Reports a missing clip under its own name, so that failures of the tests relying on these
  // outputs can be traced to the missing tool.
  ASSERT_GE(encoderClip().size(), 4u) << "ffmpeg with libx264 is needed for the encoder's outputs";
}

TEST(IntelEncoderTest, OpensWithPipelineDepthAndFrameRateOfTheRecord) {
  struct Case {
    float fps;
    uint16_t depth;
    uint32_t waitMs;
    mfxU32 n, d;
  };
  // Depth 2 starts at 30 fps; 29.97 still gets 1. The expected waits fit the whole-millisecond
  // interval less 10 at depth 1 (25 fps: 40 - 10 = 30) and half the interval at depth 2 (60 fps:
  // 16 / 2 = 8). Rates that are not whole become fractions, such as 30000/1001.
  const Case cases[] = {{25, 1, 30, 25, 1},          {15, 1, 56, 15, 1},          {60, 2, 8, 60, 1},
                        {29.97f, 1, 23, 30000, 1001}, {12.5f, 1, 70, 125000, 10000}, {30, 2, 16, 30, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    IntelEncoderRig rig(cameraParam(c.fps));
    // Opening happens inside the first encode, so one frame is needed before there are init values
    // to look at.
    rig.feed(1);
    ASSERT_EQ(rig.encoder->state(), 1);
    EXPECT_EQ(rig.encoder->asyncDepth(), c.depth);
    EXPECT_EQ(rig.encoder->syncWaitMs(), c.waitMs);
    const mfxVideoParam& init = rig.session->lastEncodeInit;
    EXPECT_EQ(init.AsyncDepth, c.depth);
    EXPECT_EQ(init.mfx.FrameInfo.FrameRateExtN, c.n);
    EXPECT_EQ(init.mfx.FrameInfo.FrameRateExtD, c.d);
    EXPECT_EQ(init.mfx.CodecId, mfxU32(MFX_CODEC_AVC));
    EXPECT_EQ(init.mfx.GopPicSize, 0xFFFF);
    // A reference distance of 1 means no B frames, so pictures leave in the order they came in.
    // The encoder relies on this when it labels outputs from a queue.
    EXPECT_EQ(init.mfx.GopRefDist, 1);
    EXPECT_EQ(init.mfx.NumRefFrame, 1);
    EXPECT_EQ(init.mfx.TargetKbps, 1000);
    EXPECT_EQ(init.mfx.RateControlMethod, MFX_RATECONTROL_VBR);
    EXPECT_EQ(init.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
    EXPECT_EQ(rig.session->lastVppInit.IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    EXPECT_EQ(rig.session->initImpls.back(), mfxIMPL(0x204));
    EXPECT_TRUE(rig.logs.contains("IntelEncoder: initIntelEncoder done"));
  }
}

TEST(IntelEncoderTest, QuantiserLimitsFollowBitsPerPixelAndMode) {
  struct Case {
    const char* what;
    float fps;
    bool recording, highQualityVbr;
    int mode;
    int minI, maxI, minP, maxP;
  };
  const Case cases[] = {
      {"motion at 15 fps", 15, false, false, 1, 26, 34, 24, 39},
      {"below 15 fps one step down", 14, false, false, 1, 28, 35, 26, 40},
      {"recording", 15, true, false, 1, 30, 38, 24, 39},
      {"high-quality VBR", 15, false, true, 1, 26, 34, 16, 39},
      {"sharpness", 15, false, false, 0, 25, 30, 23, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KZVF::VideoEncoderParameter param = cameraParam(c.fps);
    // At 640x360 and 15 fps this is 300000 / 3456000, or about 0.087 bits per pixel. Another rate,
    // size or frame rate can move the expected limits.
    param.bitRate[0] = 300000;
    param.recordingStream = c.recording;
    param.enableHighQualityVbr = c.highQualityVbr;
    IntelEncoderRig rig(param);
    // Asked before any frame is fed: the limits follow from the record and the mode, not from an
    // open session.
    const KZVF::IntelEncoder::QpLimits qp = rig.encoder->getOptimalQP(c.mode);
    EXPECT_EQ(qp.minQPI, c.minI);
    EXPECT_EQ(qp.maxQPI, c.maxI);
    EXPECT_EQ(qp.minQPP, c.minP);
    EXPECT_EQ(qp.maxQPP, c.maxP);
    // Sharpness limits are checked only through the call above, since this record would open in
    // motion mode and show other values.
    if (c.mode == 1) {
      // The camera opens in motion mode, with these limits.
      rig.feed(1);
      mfxExtCodingOption2 co2{};
      // ext() returns false when no such buffer was attached, so asserting on it keeps the zeroed
      // structure from being compared.
      ASSERT_TRUE(rig.session->ext(rig.session->encodeInitExt, MFX_EXTBUFF_CODING_OPTION2, &co2));
      EXPECT_EQ(co2.MinQPI, c.minI);
      EXPECT_EQ(co2.MaxQPI, c.maxI);
      EXPECT_EQ(co2.MinQPP, c.minP);
      EXPECT_EQ(co2.MaxQPP, c.maxP);
      EXPECT_EQ(co2.SkipFrame, 0);
      mfxExtCodingOption co{};
      ASSERT_TRUE(rig.session->ext(rig.session->encodeInitExt, MFX_EXTBUFF_CODING_OPTION, &co));
      EXPECT_EQ(co.MaxDecFrameBuffering, 1);
      // A recording gets regular key frames, 45 pictures apart or three seconds at 15 fps. Other
      // streams get the largest value and depend on requested key frames.
      EXPECT_EQ(rig.session->lastEncodeInit.mfx.GopPicSize, c.recording ? 45 : 0xFFFF);
    }
  }
}

TEST(IntelEncoderTest, VppRegionCutsCameraAndPadsContentTo16By9) {
  struct Case {
    const char* what;
    bool content;
    uint16_t inW, inH;
    mfxU16 regionW, regionH;
    int firstPictureColumn;  // in the region's first row
    int firstRowValue;       // the input row the region starts at
  };
  // The camera row keeps 359 of 480 lines and starts at (480 - 359) / 2 = 60, rounded down. The
  // content row widens 480 * 16 / 9 to 853 columns, leaving (853 - 640) / 2 = 106 black ones on
  // the left.
  const Case cases[] = {
      {"4:3 camera is cut", false, 640, 480, 640, 359, 0, 60},
      {"4:3 content gets black bars", true, 640, 480, 853, 480, 106, 0},
      {"16:9 is taken whole", false, 1280, 720, 1280, 720, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KZVF::VideoEncoderParameter param = cameraParam();
    param.isContentStream = c.content;
    IntelEncoderRig rig(param);
    rig.feed(1, c.inW, c.inH);
    const mfxFrameInfo& in = rig.session->lastVppInit.vpp.In;
    EXPECT_EQ(in.CropW, c.regionW);
    EXPECT_EQ(in.CropH, c.regionH);
    EXPECT_EQ(in.FourCC, mfxU32(MFX_FOURCC_YV12));
    // Whatever the input's size or shape, the VPP scales its region to the record's 640x360.
    EXPECT_EQ(rig.session->lastVppInit.vpp.Out.CropW, 640);
    EXPECT_EQ(rig.session->lastVppInit.vpp.Out.CropH, 360);
    const std::vector<uint8_t>& luma = rig.session->lastVppLuma;
    // The luma is packed without padding, so a pixel is at row * regionW + column. The size is
    // asserted before any of the indexing below.
    ASSERT_EQ(luma.size(), size_t(c.regionW) * c.regionH);
    // For the content row, columns 0 to 105 are black, 106 to 745 picture and 746 to 852 black.
    // Both sides of each edge are tested; 16 is video black and differs from the first picture
    // row's value of 0.
    if (c.firstPictureColumn > 0) {
      EXPECT_EQ(luma[0], 16);
      EXPECT_EQ(luma[c.firstPictureColumn - 1], 16);
      EXPECT_EQ(luma[c.firstPictureColumn + c.inW - 1], c.firstRowValue);
      EXPECT_EQ(luma[c.firstPictureColumn + c.inW], 16);
      EXPECT_EQ(luma[c.regionW - 1], 16);
    }
    EXPECT_EQ(luma[c.firstPictureColumn], c.firstRowValue);
    // The last region row shows that no line was lost or repeated: for the camera 60 + 358 = 418,
    // which wraps to 162.
    EXPECT_EQ(luma[size_t(c.regionW) * (c.regionH - 1) + c.firstPictureColumn],
              (c.firstRowValue + c.regionH - 1) & 0xFF);
    EXPECT_EQ(rig.callback.frames.size(), 1u);
  }
}

TEST(IntelEncoderTest, HevcLoadsItsPluginAndSizesOddMacroblockRows) {
  struct Case {
    int algorithm;
    uint16_t w, h;
    bool plugin, hevcParam;
    mfxU16 surfaceW, surfaceH;
  };
  // AVC rounds 360 lines up to 368, a multiple of 16. HEVC needs multiples of 32: 360 becomes 384
  // and a width of 648 becomes 672. The extra HEVC buffer is expected only where 16 would not have
  // been enough; 640x352 already fits 32 and goes without.
  const Case cases[] = {
      {105, 640, 360, false, false, 640, 368},
      {98, 640, 360, true, true, 640, 384},
      {98, 648, 352, true, true, 672, 352},
      {98, 640, 352, true, false, 640, 352},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.algorithm) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    KZVF::VideoEncoderParameter param = cameraParam(15, c.w, c.h);
    param.algorithmType = c.algorithm;
    {
      // The inner block ends this rig before the next is built, so its destructor cannot empty the
      // pool the next rig has just filled.
      IntelEncoderRig rig(param);
      rig.feed(2, c.w, c.h);
      const mfxVideoParam& init = rig.session->lastEncodeInit;
      EXPECT_EQ(init.mfx.CodecId, mfxU32(c.algorithm == 98 ? MFX_CODEC_HEVC : MFX_CODEC_AVC));
      EXPECT_EQ(init.mfx.FrameInfo.Width, c.surfaceW);
      EXPECT_EQ(init.mfx.FrameInfo.Height, c.surfaceH);
      // The surface is padded but the crop keeps the true picture size, so the padding does not
      // become part of the picture.
      EXPECT_EQ(init.mfx.FrameInfo.CropW, c.w);
      EXPECT_EQ(init.mfx.FrameInfo.CropH, c.h);
      ASSERT_EQ(rig.session->loadedPlugins.size(), c.plugin ? 1u : 0u);
      if (c.plugin) {
        EXPECT_EQ(std::memcmp(rig.session->loadedPlugins[0].Data, KZVF::kMfxHevcEncoderPlugin.Data, 16), 0);
      }
      mfxExtHEVCParam hevc{};
      ASSERT_EQ(rig.session->ext(rig.session->encodeInitExt, MFX_EXTBUFF_HEVC_PARAM, &hevc), c.hevcParam);
      if (c.hevcParam) {
        EXPECT_EQ(hevc.PicWidthInLumaSamples, c.w);
        EXPECT_EQ(hevc.PicHeightInLumaSamples, c.h);
      }
      EXPECT_EQ(rig.callback.frames.size(), 2u);
      // Closing before the count lets the unload be seen while the session still exists.
      rig.encoder->closeEncoder();
      EXPECT_EQ(rig.session->count("unloadPlugin"), c.plugin ? 1 : 0);
    }
  }
}

TEST(IntelEncoderTest, ReconfigurationClosesUpdatesInPlaceOrSwitchesMode) {
  struct Case {
    const char* what;
    int32_t scene;  // of the record the encoder opens with
    std::function<void(KZVF::VideoEncoderParameter&)> change;
    bool result;
    int stateAfter;
    std::function<void(IntelEncoderRig&)> check;
  };
  // State 1 afterwards means the change was made in the running encoder or refused; state 0 means
  // it was closed and waits for the next frame to reopen. The second layer's bit rate falls in the
  // latter group, although only a bit rate was written.
  const Case cases[] = {
      {"identical record", 2, [](KZVF::VideoEncoderParameter&) {}, false, 1,
       [](IntelEncoderRig& rig) {
         EXPECT_EQ(rig.session->count("encodeReset"), 0);
         EXPECT_FALSE(rig.logs.contains("IntelEncoder: reconfig encoder from old param:"));
       }},
      {"frame rate only", 2, [](KZVF::VideoEncoderParameter& p) { p.frameRate = 25; }, true, 0,
       [](IntelEncoderRig& rig) {
         EXPECT_TRUE(rig.logs.contains("IntelEncoder: reconfig encoder. encoder need to be reopened."));
         EXPECT_EQ(rig.encoder->param().frameRate, 25);
         // reconfig only closed the encoder. This frame opens it with the new rate, which accounts
         // for the second encodeInit.
         rig.feed(1);
         EXPECT_EQ(rig.encoder->state(), 1);
         EXPECT_EQ(rig.session->lastEncodeInit.mfx.FrameInfo.FrameRateExtN, 25u);
         EXPECT_EQ(rig.session->count("encodeInit"), 2);
       }},
      {"layer count", 2, [](KZVF::VideoEncoderParameter& p) { p.bitRate[1] = 200000; }, true, 0, nullptr},
      {"bit rates only", 2, [](KZVF::VideoEncoderParameter& p) { p.bitRate[0] = 500000; }, true, 1,
       [](IntelEncoderRig& rig) {
         // Frames still in the pipeline are drained before the reset, so they are delivered under
         // the old settings.
         EXPECT_TRUE(rig.logs.contains("IntelEncoder::flushFrames sync queue done"));
         EXPECT_EQ(rig.session->lastEncodeReset.mfx.TargetKbps, 500);
         mfxExtCodingOption2 co2{};
         ASSERT_TRUE(rig.session->ext(rig.session->encodeResetExt, MFX_EXTBUFF_CODING_OPTION2, &co2));
         EXPECT_GT(co2.MaxQPI, 0);
         EXPECT_EQ(rig.encoder->param().bitRate[0], 500000);
         EXPECT_EQ(rig.encoder->optimizer().bitRate, 500000u);
         // Still the first init: the new rate went in through encodeReset, without a reopen.
         EXPECT_EQ(rig.session->count("encodeInit"), 1);
         EXPECT_TRUE(rig.logs.contains("IntelEncoder: updateBitRate done"));
       }},
      {"content switch", 0, [](KZVF::VideoEncoderParameter& p) { p.isContentStream = true; },
       true, 1,
       [](IntelEncoderRig& rig) {
         EXPECT_EQ(rig.encoder->encMode(), KZVF::IntelEncoder::kEncodeModeSharpness);
         mfxExtCodingOption3 co3{};
         ASSERT_TRUE(rig.session->ext(rig.session->encodeResetExt, MFX_EXTBUFF_CODING_OPTION3, &co3));
         EXPECT_EQ(co3.ScenarioInfo, MFX_SCENARIO_DISPLAY_REMOTING);
         EXPECT_EQ(co3.ContentInfo, MFX_CONTENT_NON_VIDEO_SCREEN);
         EXPECT_TRUE(rig.encoder->param().isContentStream);
         EXPECT_TRUE(rig.logs.contains("IntelEncoder: setEncMode done"));
         // Back to motion video.
         KZVF::VideoEncoderParameter motion = rig.encoder->param();
         // Works on a copy, so the encoder's own record still says content and reconfig can see
         // the difference.
         motion.isContentStream = false;
         EXPECT_TRUE(rig.encoder->reconfig(motion));
         EXPECT_EQ(rig.encoder->encMode(), KZVF::IntelEncoder::kEncodeModeMotion);
         ASSERT_TRUE(rig.session->ext(rig.session->encodeResetExt, MFX_EXTBUFF_CODING_OPTION3, &co3));
         EXPECT_EQ(co3.ScenarioInfo, MFX_SCENARIO_CAMERA_CAPTURE);
         EXPECT_EQ(co3.ContentInfo, MFX_CONTENT_FULL_SCREEN_VIDEO);
       }},
      {"invalid record", 2, [](KZVF::VideoEncoderParameter& p) { p.frameRate = 0; }, false, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KZVF::VideoEncoderParameter initial = cameraParam();
    initial.contentScene = c.scene;
    IntelEncoderRig rig(initial);
    rig.feed(2);
    ASSERT_EQ(rig.encoder->state(), 1);
    // Starts from the record the encoder actually holds, so the row's change is the only
    // difference reconfig can find.
    KZVF::VideoEncoderParameter next = rig.encoder->param();
    c.change(next);
    EXPECT_EQ(rig.encoder->reconfig(next), c.result);
    EXPECT_EQ(rig.encoder->state(), c.stateAfter);
    // Rows without further checks pass nullptr, and calling an empty std::function would throw.
    if (c.check) c.check(rig);
  }
}

TEST(IntelEncoderTest, ReconfiguringAClosedEncoderOnlyTakesTheRecordWhenReopening) {
  IntelEncoderRig rig;
  KZVF::VideoEncoderParameter next = rig.encoder->param();
  next.bitRate[0] = 500000;
  // No frame has been fed, so the encoder is closed. The call still returns true, yet the record
  // keeps 1,000,000 and the SDK is not called.
  EXPECT_TRUE(rig.encoder->reconfig(next));
  EXPECT_TRUE(rig.logs.contains("IntelEncoder: encoder is not inited , didnt update bitRate"));
  EXPECT_EQ(rig.encoder->param().bitRate[0], 1000000);
  EXPECT_EQ(rig.session->count("encodeReset"), 0);
}

TEST(IntelEncoderTest, SeventhFrameIsTheOnlyAutomaticKeyFrame) {
  IntelEncoderRig rig;
  rig.feed(20);
  // Index 6 is the seventh frame. Twenty frames also show that no second automatic key frame
  // follows soon after.
  EXPECT_EQ(rig.keyFrames(), std::vector<int>{6});
  EXPECT_EQ(rig.session->acceptedFrames()[6].frameType, 0xC1);
  ASSERT_EQ(rig.callback.frames.size(), 20u);
  for (size_t i = 0; i < rig.callback.frames.size(); ++i) {
    // The flag on the output must agree with the frame type given to the SDK, for the other
    // nineteen frames as well.
    EXPECT_EQ(bool(rig.callback.param(i).isKeyFrame), i == 6) << i;
    EXPECT_EQ(rig.callback.param(i).type, 105);
  }
  EXPECT_EQ(rig.callback.nothing, 0);

  // A close starts the count again.
  rig.encoder->closeEncoder();
  // Forgets the earlier calls so that the indexes begin at 0 again; eight frames are enough to
  // reach index 6.
  rig.session->encodeCalls.clear();
  rig.feed(8);
  EXPECT_EQ(rig.keyFrames(), std::vector<int>{6});
}

TEST(IntelEncoderTest, ResolutionChangeReopensOnTheSameFrame) {
  IntelEncoderRig rig;
  rig.feed(3, 1280, 720);
  ASSERT_EQ(rig.session->count("encodeInit"), 1);
  // Compared as a difference, so closes made while opening do not matter.
  const int closes = rig.session->count("close");
  // The frame that brings the new size is not lost: the encoder reopens and encodes it within the
  // same call, giving 3 + 1 outputs.
  rig.feed(1, 640, 360);
  EXPECT_EQ(rig.session->count("close"), closes + 1);
  EXPECT_EQ(rig.session->count("encodeInit"), 2);
  EXPECT_EQ(rig.session->lastVppInit.vpp.In.CropW, 640);
  EXPECT_EQ(rig.callback.frames.size(), 4u);
  EXPECT_TRUE(rig.logs.contains("IntelEncoder::_checkAndReopen, reset the encoder upon new input format"));
  EXPECT_EQ(rig.encoder->surfaceCount(), 12u);  // the old surfaces went back
  EXPECT_EQ(rig.device.allocator.liveAllocations(), 2u);
}

TEST(IntelEncoderTest, DeepPipelineCachesTheFirstFrameAndLabelsOutputsInOrder) {
  // 30 fps selects an async depth of 2, so each output appears one frame after its input.
  IntelEncoderRig rig(cameraParam(30));
  rig.feed(1);
  EXPECT_TRUE(rig.callback.frames.empty());
  EXPECT_EQ(rig.callback.nothing, 1);
  EXPECT_EQ(rig.encoder->cachedParams(), 1u);
  EXPECT_TRUE(rig.logs.contains("IntelEncoder: encoder async depth is 2, cache this frame"));
  // The second and third inputs push out the first and second pictures. Each output takes the
  // oldest cached parameters, so it carries its own time of 1066 or 1132 and not that of the frame
  // just fed.
  rig.feed(2);
  ASSERT_EQ(rig.callback.frames.size(), 2u);
  EXPECT_EQ(rig.callback.param(0).pts_ms, 1066u);
  EXPECT_EQ(rig.callback.param(1).pts_ms, 1132u);

  // Flushing hands out the frame still held.
  EXPECT_EQ(rig.encoder->flushFrames(), MFX_ERR_NONE);
  ASSERT_EQ(rig.callback.frames.size(), 3u);
  EXPECT_EQ(rig.callback.param(2).pts_ms, 1198u);
  EXPECT_EQ(rig.encoder->cachedParams(), 0u);
  // Draining is done by encode calls without a surface; the last recorded call must be one of
  // these.
  EXPECT_FALSE(rig.session->encodeCalls.back().surface);
}

TEST(IntelEncoderTest, DrainedOutputWithoutParametersAsksForAKeyFrame) {
  IntelEncoderRig rig(cameraParam(30));
  rig.feed(2);
  ASSERT_EQ(rig.callback.frames.size(), 1u);
  // The SDK gives one output more than the encoder knows parameters for.
  rig.session->extraDrainOutputs = 1;
  EXPECT_EQ(rig.encoder->flushFrames(), MFX_ERR_NONE);
  EXPECT_EQ(rig.callback.frames.size(), 2u);
  EXPECT_TRUE(rig.logs.contains("IntelEncoder::flushFrames no buffer param, ask I frame"));
  // The request made while flushing is kept until the next input, which is the third accepted
  // frame and so index 2, well before the automatic one at index 6.
  rig.feed(1);
  EXPECT_EQ(rig.session->acceptedFrames().back().frameType, 0xC1);
  EXPECT_EQ(rig.keyFrames(), std::vector<int>{2});
}

TEST(IntelEncoderTest, UnsupportedFormatsAndShortFramesAreDropped) {
  IntelEncoderRig rig;
  rig.feed(1, 640, 360, 9);  // NV21
  EXPECT_TRUE(rig.logs.contains("IntelEncoder::_checkAndReopen, bad input PixelFormat=9"));
  auto shortFrame = picture(640, 360, 5000);
  // Leaves 230,400 of the 345,600 bytes an I420 picture needs, that is the luma without its
  // chroma.
  shortFrame->setUsedSize(640 * 360);
  rig.encoder->encodeAsync(false, shortFrame);
  // Format and size are checked before opening, so neither bad frame starts a session, and the
  // good one afterwards is encoded normally.
  EXPECT_EQ(rig.session->count("init"), 0);
  EXPECT_TRUE(rig.session->encodeCalls.empty());
  EXPECT_EQ(rig.callback.nothing, 2);
  rig.feed(1);
  EXPECT_EQ(rig.callback.frames.size(), 1u);
}

TEST(IntelEncoderTest, BusyVppIsADeviceFailureThatResetsAndReopens) {
  IntelEncoderRig rig;
  rig.feed(1);
  // With a sleep of 1 ms after each answer, 100 busy answers use up the limit of 100 ms. Together
  // with the first frame's successful call that makes the 101 calls counted below.
  rig.session->script["vppRunFrameAsync"].assign(100, MFX_WRN_DEVICE_BUSY);
  // The encoder sleeps on the manual clock, so the frame runs on a worker while this thread moves
  // the time. A plain feed would wait for a clock nobody advances.
  runPumpingClock(rig.clock, [&] { rig.feed(1); });
  EXPECT_EQ(rig.encoder->lastStatus(), MFX_ERR_DEVICE_FAILED);
  EXPECT_TRUE(rig.logs.contains("IntelEncoder: RunFrameVPPAsync keep returning BUSY for  100ms"));
  EXPECT_EQ(rig.session->count("vppRunFrameAsync"), 101);
  EXPECT_EQ(rig.callback.frames.size(), 1u);

  // The next frame resets the device and closes; the one after reopens.
  const int resets = rig.device.resets;
  rig.feed(1);
  EXPECT_EQ(rig.device.resets, resets + 1);
  EXPECT_EQ(rig.encoder->state(), 0);
  EXPECT_EQ(rig.callback.frames.size(), 1u);
  rig.feed(1);
  EXPECT_EQ(rig.encoder->state(), 1);
  EXPECT_EQ(rig.session->count("encodeInit"), 2);
  EXPECT_EQ(rig.callback.frames.size(), 2u);
}

TEST(IntelEncoderTest, DeviceThatIsNotReadyDropsFramesUntilItIs) {
  IntelEncoderRig rig;
  // One failed check, after which the device counts as ready. The first frame is lost with the
  // reset attempt, and the second opens the encoder.
  rig.device.checkScript = {false};
  rig.feed(1);
  EXPECT_TRUE(rig.logs.contains("IntelEncoder encode : d3d device is not ready!"));
  EXPECT_TRUE(rig.logs.contains("IntelEncoder encode : try to reset d3d device!"));
  EXPECT_EQ(rig.session->count("init"), 0);
  rig.feed(1);
  EXPECT_EQ(rig.callback.frames.size(), 1u);
}

TEST(IntelEncoderTest, BusyEncoderRetriesAndTooSmallBufferGrowsTheSlot) {
  IntelEncoderRig rig;
  // The size the session asks for. The slot has to grow to 40 * 1000 = 40000 bytes, with the unit
  // counted in thousands and not in 1024.
  rig.session->bufferSizeInKB = 40;
  rig.session->script["encodeFrameAsync"] = {MFX_WRN_DEVICE_BUSY, MFX_WRN_DEVICE_BUSY};
  runPumpingClock(rig.clock, [&] { rig.feed(1); });
  // Two busy answers, then a slot without a buffer, then the frame.
  ASSERT_EQ(rig.session->encodeCalls.size(), 4u);
  EXPECT_TRUE(rig.logs.contains("IntelEncoder: EncodeFrameAsync sts=MFX_ERR_NOT_ENOUGH_BUFFER"));
  EXPECT_EQ(rig.encoder->slotCapacity(0), 40000u);
  EXPECT_EQ(rig.encoder->encParams().mfx.BufferSizeInKB, 40);
  ASSERT_EQ(rig.callback.frames.size(), 1u);
  rig.feed(5);
  EXPECT_EQ(rig.callback.frames.size(), 6u);
}

TEST(IntelEncoderTest, SkipRidesOnTheNextFrameOnlyAndNeverOnAKeyFrame) {
  IntelEncoderRig rig;
  rig.feed(2);
  KZVF::FrameLevelCodingOptimizer& optimizer = rig.encoder->optimizer();
  // The skip counters set below have an effect only while the optimiser runs, so the test stops
  // here if it does not.
  ASSERT_TRUE(optimizer.initialised && optimizer.enableFrameRC);
  // Forces the decision to skip exactly one frame, independent of how full the rate control's
  // buffer is.
  optimizer.skipLeft = 1;
  optimizer.cyclesLeft = 0;
  rig.feed(1);  // skipped before the SDK
  EXPECT_EQ(rig.session->acceptedFrames().size(), 2u);
  EXPECT_EQ(rig.encoder->statics()._bitrateSkips, 1u);
  rig.feed(1);  // carries the skip
  // The skipped input never reached the SDK, so the number skipped is passed along with the next
  // accepted frame, index 2.
  auto accepted = rig.session->acceptedFrames();
  ASSERT_EQ(accepted.size(), 3u);
  EXPECT_EQ(accepted[2].skipFrame, 1);
  // Requests the key frame through the argument. It must go out with a skip count of 0.
  rig.encoder->encodeAsync(true, picture(640, 360, 9000));
  accepted = rig.session->acceptedFrames();
  ASSERT_EQ(accepted.size(), 4u);
  EXPECT_EQ(accepted[3].frameType, 0xC1);
  EXPECT_EQ(accepted[3].skipFrame, 0);
  EXPECT_TRUE(rig.callback.param(rig.callback.frames.size() - 1).isKeyFrame);
}

TEST(IntelEncoderTest, CloseSettlesPendingSlotsAndReturnsEverything) {
  struct Case {
    const char* what;
    mfxStatus atClose;
    const char* line;
  };
  const Case cases[] = {
      {"pending slot completes", MFX_ERR_NONE, "IntelEncoder::closeEncoder, done with one sync point"},
      {"device gone", MFX_ERR_DEVICE_FAILED,
       "IntelEncoder::closeEncoder, MFXVideoCORE_SyncOperation return warn code -17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IntelEncoderRig rig;
    rig.feed(1);
    // The second frame is accepted, but its sync point does not finish, so its slot stays pending
    // and no second output arrives.
    rig.session->defaults["syncOperation"] = MFX_WRN_IN_EXECUTION;
    rig.feed(1);
    EXPECT_EQ(rig.encoder->pendingSlots(), 1u);
    EXPECT_EQ(rig.callback.frames.size(), 1u);
    // Decides how the wait inside closeEncoder ends. With either status, all slots, surfaces and
    // the device have to be given back.
    rig.session->defaults["syncOperation"] = c.atClose;
    const int releases = rig.device.releases;
    rig.encoder->closeEncoder();
    EXPECT_TRUE(rig.logs.contains(c.line));
    EXPECT_EQ(rig.encoder->pendingSlots(), 0u);
    EXPECT_EQ(rig.encoder->state(), 0);
    EXPECT_EQ(rig.encoder->surfaceCount(), 0u);
    EXPECT_EQ(rig.device.allocator.liveAllocations(), 0u);
    EXPECT_EQ(rig.device.releases, releases + 1);
    EXPECT_FALSE(rig.session->encoderOpen);
    EXPECT_FALSE(rig.session->vppOpen);
    EXPECT_FALSE(rig.session->open);
    EXPECT_EQ(rig.encoder->slotCapacity(0), 0u);
    // Reopens on the next frame.
    rig.session->defaults["syncOperation"] = MFX_ERR_NONE;
    rig.feed(1);
    EXPECT_EQ(rig.encoder->state(), 1);
  }
}

TEST(IntelEncoderTest, SurfaceAllocationFailureFailsTheOpenAndTheNextFrameRetries) {
  IntelEncoderRig rig;
  // Only the first allocation fails. The open that hit it is undone, session included, which lets
  // the next frame start over from a closed state.
  rig.device.allocator.allocScript = {MFX_ERR_MEMORY_ALLOC};
  rig.feed(1);
  EXPECT_TRUE(rig.logs.contains("IntelEncoder: alloc surface failed, process ws="));
  EXPECT_TRUE(rig.logs.contains("IntelEncoder: alloc surface failed, abort program"));
  EXPECT_TRUE(rig.logs.contains("IntelEncoder encode : openDecoder failed. err=-4!"));
  EXPECT_EQ(rig.encoder->state(), 0);
  EXPECT_FALSE(rig.session->open);
  rig.feed(1);
  EXPECT_EQ(rig.encoder->state(), 1);
  EXPECT_EQ(rig.callback.frames.size(), 1u);
}

TEST(IntelEncoderTest, EmptyDevicePoolDropsEveryFrame) {
  IntelEncoderRig rig(cameraParam(), false);
  EXPECT_TRUE(rig.logs.contains("IntelEncoder::IntelEncoder failed to allocate _pDXVAProcessor"));
  rig.feed(3);
  EXPECT_EQ(rig.session->count("init"), 0);
  EXPECT_TRUE(rig.callback.frames.empty());
  EXPECT_EQ(rig.callback.nothing, 3);
  // One line comes from the constructor and at least one from each of the three frames, as the
  // encoder tries the pool again on every input.
  EXPECT_GE(rig.logs.count("IntelEncoder::IntelEncoder failed to allocate _pDXVAProcessor"), 4u);
}

TEST(IntelEncoderTest, CountsEncodersAndReturnsTheDeviceToThePool) {
  // The counter is shared by all encoders in the process, so the test compares with a starting
  // value and does not assume zero.
  const int32_t before = KZVF::IntelEncoder::liveEncoders();
  IntelEncoderRig rig;
  EXPECT_EQ(KZVF::IntelEncoder::liveEncoders(), before + 1);
  KZME::IDXVADeviceWrapper* taken = nullptr;
  // The pool holds a single device and the encoder has it, so a second request must fail until the
  // encoder is gone.
  EXPECT_FALSE(KZME::EngineConfig::getInstance().requireVAProcessor(taken));
  rig.feed(2);
  // The session is destroyed with the encoder, so from here on only the logs, the device and the
  // pool are looked at.
  rig.encoder.reset();
  EXPECT_EQ(KZVF::IntelEncoder::liveEncoders(), before);
  EXPECT_TRUE(rig.logs.contains("IntelEncoder:0 surface is left"));
  EXPECT_EQ(rig.device.allocator.liveAllocations(), 0u);
  ASSERT_TRUE(KZME::EngineConfig::getInstance().requireVAProcessor(taken));
  EXPECT_EQ(taken, &rig.device);
}

TEST(IntelEncoderTest, RealMediaSdkHasNoHardwareHere) {
  KZPLAT::LogCapture logs;
  FakeDeviceWrapper device;
  KZME::EngineConfig::getInstance().setupVAProcessorPool({&device});
  RecordingCallback callback;
  {
    // Without a session argument the encoder uses the real libmfx. The pool does supply a device,
    // so the failure comes from opening the codec and not from a missing device.
    KZVF::IntelEncoder encoder(cameraParam());
    encoder.setCallback(&callback);
    encoder.encodeAsync(false, picture(640, 360, 1000));
    EXPECT_TRUE(logs.contains("IntelEncoder: init hardware codec"));
    EXPECT_TRUE(logs.contains("IntelEncoder encode : openDecoder failed. err="));
    EXPECT_TRUE(logs.contains(" Intel media sdk Return on error: error code"));
    EXPECT_EQ(encoder.state(), 0);
    for (int i = 0; i < 3; ++i) encoder.encodeAsync(false, picture(640, 360, 1100 + 100 * i));
    EXPECT_TRUE(callback.frames.empty());
    // The first input and the three in the loop each report that no frame came out, so the caller
    // is told even when the encoder cannot open.
    EXPECT_EQ(callback.nothing, 4);
  }
  // Runs after the block has destroyed the encoder, so the local device is out of the pool before
  // it goes out of scope.
  KZME::EngineConfig::getInstance().setupVAProcessorPool({});
}

}  // namespace
