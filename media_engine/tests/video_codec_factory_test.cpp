// The codec factory's choices, the encoder parameter record and the
// frame-level optimizer (key-frame throttling, buffer levels, skip patterns).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/FrameLevelCodingOptimizer.h"
#include "media_engine/src/Video/IntelDecoder.h"
#include "media_engine/src/Video/IntelEncoder.h"
#include "media_engine/src/Video/MfxSession.h"
#include "media_engine/src/Video/Software265Decoder.h"
#include "media_engine/src/Video/Software265Encoder.h"
#include "media_engine/src/Video/SoftwareFFDecoder.h"
#include "media_engine/src/Video/VideoCodecFactory.h"
#include "media_engine/tests/FakeMfxSession.h"
#include "kzplat/tests/TestSupport.h"

namespace {

// Pins down which decoder or encoder class the codec factory returns for given payload types,
// framework settings, widths and hardware availability, then checks the encoder parameter record
// and the frame-level optimizer. Decoder cases share a fixture: process-wide configuration and a
// forced hardware probe go in, createDecoder runs, and the result's dynamic type is compared with
// the expected one. Optimizer cases call Reset first, then supply coded sizes, buffer fullness or
// key-frame requests and read the public state back, with a hand-moved clock where elapsed time
// decides the result.
enum class Made { None, Intel, FF, Sw265 };

// Null and a decoder of any other class both map to None, so a new decoder class needs its own
// enumerator and branch here before a table row can expect it.
Made kindOf(KZVF::AsyncVideoDecoder* d) {
  if (!d) return Made::None;
  if (dynamic_cast<KZVF::IntelDecoder*>(d)) return Made::Intel;
  if (dynamic_cast<KZVF::Software265Decoder*>(d)) return Made::Sw265;
  if (dynamic_cast<KZVF::SoftwareFFDecoder*>(d)) return Made::FF;
  return Made::None;
}

struct FactoryCase {
  int payloadType;
  int width;
  // In the rows below, 2 selects hardware when the width and the probe allow it, while 0 and 1
  // give software. The setting for the other codec has no influence.
  int h264Framework;
  int h265Framework;
  int hardwareProbe;  // 1 a hardware session can start, 0 not
  Made expected;
  // Compared in both directions: a false row fails if the message does appear.
  bool errorLogged;
};

class VideoCodecFactoryTest : public ::testing::TestWithParam<FactoryCase> {
 protected:
  void SetUp() override { KZME::EngineConfig::resetForTest(); }
  void TearDown() override {
    // The probe override and the engine configuration outlive a test object, so both are put back
    // here. Otherwise one row's forced hardware answer would leak into whichever test runs next.
    KZVF::setHardwareMfxSessionAvailableForTest(-1);
    KZME::EngineConfig::resetForTest();
  }
};

TEST_P(VideoCodecFactoryTest, ChoosesTheDecoder) {
  const FactoryCase& c = GetParam();
  KZME::EngineConfig::getInstance().setDecoderFramework(264, c.h264Framework);
  KZME::EngineConfig::getInstance().setDecoderFramework(265, c.h265Framework);
  // Forcing the probe keeps the result independent of the graphics hardware of the machine running
  // the tests.
  KZVF::setHardwareMfxSessionAvailableForTest(c.hardwareProbe);
  // Every row supplies a renderer, so a software result comes from the row's own values and not
  // from a missing surface. It is declared before the decoder and therefore destroyed after it.
  mfxtest::FakeDxvaRenderer renderer;
  KZVF::VideoDecoderParameter param;
  param.width = c.width;
  // Integer 16:9 height: 1280 gives 720 and 176 gives 99.
  param.height = c.width * 9 / 16;
  param.payloadType = c.payloadType;
  param.surface = &renderer;
  // The capture has to exist before createDecoder runs, because the message is written during that
  // call.
  KZPLAT::LogCapture log;
  std::unique_ptr<KZVF::AsyncVideoDecoder> decoder(KZVF::VideoCodecFactory::createDecoder(param, "/tmp"));
  EXPECT_EQ(kindOf(decoder.get()), c.expected);
  EXPECT_EQ(log.contains("is not supported yet"), c.errorLogged);
}

// Minimal owner for a running decoder. It reports the processor as started and ignores the other
// notifications; the counter is atomic so that pictures may arrive on a thread other than the
// test's.
class RecordingDecoderOwner : public KZVF::AsyncVideoDecoderCallback {
 public:
  void onDecodedData(std::shared_ptr<KZPLAT::Sample>) override { ++pictures; }
  void onDecodedDataReady(void*) override {}
  void onRequestIDR(uint32_t) override {}
  void onDataAvailableWithoutRender(void*) override {}
  void getInputStatus(KZVF::DecoderInputStatus*) override {}
  bool isProcessorStarted() override { return true; }
  void onDecoderDelay(int) override {}
  std::atomic<int> pictures{0};
};

// Builds a 64-byte H.264 access unit: a four-byte start code, one NAL header byte, then filler
// that cannot be mistaken for another start code. The low five bits of the header give the NAL
// type: 0x65 is 5, an IDR slice, and 0x41 is 1, a non-IDR slice.
std::shared_ptr<KZPLAT::Sample> sliceFrame(bool key, uint64_t pts) {
  std::vector<uint8_t> bytes(64, 0x5A);
  bytes[0] = bytes[1] = bytes[2] = 0;
  bytes[3] = 1;
  bytes[4] = key ? 0x65 : 0x41;
  auto sample = KZME::createVideoSample(uint32_t(bytes.size()));
  sample->writeData(bytes.data(), uint32_t(bytes.size()));
  sample->getParam<KZME::VideoSampleParam>()->pts_ms = pts;
  return sample;
}

// The hardware decoder presents into the renderer it is given. A stream
// whose record carries none (the service has only screen-element ids)
// decodes in software and no Media SDK session is made; one with a
// renderer decodes on the hardware session and draws into that renderer.
TEST_F(VideoCodecFactoryTest, HardwareDecodingOnlyIntoARenderer) {
  // Both codecs ask for hardware and the probe says yes, so the missing surface is the one reason
  // left for a software decoder. This runs once, outside the parameterized rows, and must not call
  // GetParam.
  KZME::EngineConfig::getInstance().setDecoderFramework(264, 2);
  KZME::EngineConfig::getInstance().setDecoderFramework(265, 2);
  KZVF::setHardwareMfxSessionAvailableForTest(1);
  int sessions = 0;
  KZVF::setMfxSessionFactoryForTest([&sessions] {
    ++sessions;
    return std::unique_ptr<KZVF::IMfxSession>(new mfxtest::FakeMfxSession);
  });
  for (int pt : {105, 98}) {
    SCOPED_TRACE(pt);
    KZVF::VideoDecoderParameter param;
    param.width = 1280;
    param.height = 720;
    param.payloadType = pt;
    std::unique_ptr<KZVF::AsyncVideoDecoder> decoder(KZVF::VideoCodecFactory::createDecoder(param, "/tmp"));
    EXPECT_EQ(kindOf(decoder.get()), pt == 98 ? Made::Sw265 : Made::FF);
    EXPECT_EQ(sessions, 0);
  }

  mfxtest::FakeDxvaRenderer renderer;
  KZVF::VideoDecoderParameter param;
  param.width = 1280;
  param.height = 720;
  param.payloadType = 105;
  param.surface = &renderer;
  // Owner and renderer are declared before the decoder, so they are still alive while it is being
  // destroyed.
  RecordingDecoderOwner owner;
  std::unique_ptr<KZVF::AsyncVideoDecoder> decoder(KZVF::VideoCodecFactory::createDecoder(param, "/tmp"));
  ASSERT_EQ(kindOf(decoder.get()), Made::Intel);
  EXPECT_EQ(sessions, 1);
  decoder->setCallback(&owner);
  // Only the first frame is a key frame; timestamps run from 1000 to 1500 ms in steps of 100.
  for (int i = 0; i < 6; ++i) decoder->decode(sliceFrame(i == 0, 1000 + 100 * uint64_t(i)));
  // Polls for the count, since drawing need not be finished when decode returns.
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return renderer.renderCount() >= 6; }));
  // Detach the owner first, so that tearing down the decoder cannot call back into it.
  decoder->setCallback(nullptr);
  decoder.reset();
  // The factory lambda refers to the local session counter, so it is removed before that counter
  // goes out of scope.
  KZVF::setMfxSessionFactoryForTest(nullptr);
}

// Rows 105 and 98 with settings 2 and 0 show that each codec reads its own setting: the first gets
// hardware, the second software. Types 34, 96 and 97 all give no decoder, but only 97 logs an
// error.
INSTANTIATE_TEST_SUITE_P(
    Selection, VideoCodecFactoryTest,
    ::testing::Values(FactoryCase{105, 1280, 0, 0, 1, Made::FF, false},
                      FactoryCase{111, 1280, 1, 1, 1, Made::FF, false},
                      FactoryCase{105, 1280, 2, 0, 1, Made::Intel, false},
                      FactoryCase{105, 176, 2, 2, 1, Made::FF, false},   // narrow streams decode in software
                      FactoryCase{98, 1280, 0, 2, 1, Made::Intel, false},
                      FactoryCase{98, 1280, 2, 0, 1, Made::Sw265, false},
                      FactoryCase{98, 176, 0, 2, 1, Made::Sw265, false},
                      FactoryCase{105, 1280, 2, 2, 0, Made::FF, false},  // no hardware session: software
                      FactoryCase{98, 1280, 2, 2, 0, Made::Sw265, false},
                      FactoryCase{34, 1280, 0, 0, 1, Made::None, false},
                      FactoryCase{96, 1280, 0, 0, 1, Made::None, false},
                      FactoryCase{97, 1280, 0, 0, 1, Made::None, true}));

TEST(VideoCodecFactoryEncoder, PayloadTypesWithoutAnEncoderGiveNone) {
  struct Case {
    int payloadType;
    int encoderType;
    const char* line;
  } cases[] = {{34, 2, nullptr},
               {96, 1, nullptr},
               {97, 1, "video payload type 97 is not supported yet"}};
  for (const Case& c : cases) {
    KZVF::VideoEncoderParameter param;
    param.algorithmType = c.payloadType;
    param.encoderType = c.encoderType;
    KZPLAT::LogCapture log;
    std::unique_ptr<KZVF::AsyncVideoEncoder> encoder(KZVF::VideoCodecFactory::createEncoder(param, "lib"));
    EXPECT_EQ(encoder, nullptr);
    // The parameter record is logged even when no encoder results.
    EXPECT_TRUE(log.contains("VideoEncoderParameter encoder type")) << c.payloadType;
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.payloadType;
    }
    // Types 34 and 96 must be refused without an error; for 97 the condition is false by
    // construction, its message having been checked above.
    EXPECT_FALSE(log.contains("not supported") && c.payloadType != 97) << c.payloadType;
  }
}

TEST(VideoCodecFactoryEncoder, H265AndHardwareSelections) {
  {
    KZVF::VideoEncoderParameter param;
    param.algorithmType = 98;
    KZPLAT::LogCapture log;
    std::unique_ptr<KZVF::AsyncVideoEncoder> encoder(KZVF::VideoCodecFactory::createEncoder(param, "lib"));
    EXPECT_NE(dynamic_cast<KZVF::Software265Encoder*>(encoder.get()), nullptr);
    EXPECT_TRUE(log.contains("VideoCodecFactory create 265 encoder"));
  }
  // No device wrapper in the engine's pool here: the hardware encoder is
  // still made (it drops frames with its own error), never null.
  for (int pt : {105, 106, 109, 110, 111}) {
    KZVF::VideoEncoderParameter param;
    param.algorithmType = pt;
    param.encoderType = 2;
    std::unique_ptr<KZVF::AsyncVideoEncoder> encoder(KZVF::VideoCodecFactory::createEncoder(param, "lib"));
    // A dynamic_cast of null yields null, so this rejects both a missing encoder and one of
    // another class.
    EXPECT_NE(dynamic_cast<KZVF::IntelEncoder*>(encoder.get()), nullptr) << pt;
  }
}

// --- encoder parameter record ------------------------------------------------

TEST(VideoEncoderParameterTest, LayersValidityAndComparison) {
  KZVF::VideoEncoderParameter p;
  // Layer 1 is left empty. layerCount stops at the first empty layer and gives 1, while
  // totalBitRate adds all three: 800000 + 0 + 300000.
  p.bitRate[0] = 800000;
  p.bitRate[2] = 300000;
  EXPECT_EQ(p.layerCount(), 1);
  EXPECT_EQ(p.totalBitRate(), 1100000);
  // The sum becomes 4,295,767,294, beyond even an unsigned 32-bit value, so the total has to be
  // added up in 64 bits.
  p.bitRate[1] = 2147483647;
  p.bitRate[2] = 2147483647;
  EXPECT_EQ(p.layerCount(), 3);
  EXPECT_EQ(p.totalBitRate(), 800000 + 2 * int64_t(2147483647));

  // The frame rate must lie within 2 to 60, both ends included, and the first layer needs a bit
  // rate even if a later one has it.
  struct Validity {
    int first, second;
    float rate;
    bool valid;
  } validity[] = {{800000, 0, 30, true}, {800000, 0, 1.5f, false}, {800000, 0, 61, false},
                  {0, 500000, 30, false}, {1, 0, 2.0f, true},      {1, 0, 60.0f, true}};
  for (const Validity& v : validity) {
    KZVF::VideoEncoderParameter q;
    q.bitRate[0] = v.first;
    q.bitRate[1] = v.second;
    q.frameRate = v.rate;
    EXPECT_EQ(q.isValid(), v.valid) << v.first << " " << v.rate;
  }

  KZVF::VideoEncoderParameter a;
  a.frameRate = 30.0f;
  KZVF::VideoEncoderParameter b = a;
  // A difference of 0.05 frames/s counts as the same, as do a different exDev and sceneId. With
  // those two still changed, 30.2 alone turns the answer.
  b.frameRate = 30.05f;
  b.exDev = "usb";
  b.sceneId = 7;
  EXPECT_TRUE(a.isSame(b));
  b.frameRate = 30.2f;
  EXPECT_FALSE(a.isSame(b));
  using Change = void (*)(KZVF::VideoEncoderParameter&);
  // Each change must set a value that differs from the default, or the comparison would find
  // nothing. The host entry only needs a non-null pointer, so it borrows the record's own address
  // with a deleter that does nothing.
  const Change changes[] = {
      [](KZVF::VideoEncoderParameter& x) { x.bitRate[2] = 1; },
      [](KZVF::VideoEncoderParameter& x) { x.pixelFormat = 3; },
      [](KZVF::VideoEncoderParameter& x) { x.width = 640; },
      [](KZVF::VideoEncoderParameter& x) { x.sarHeight = 3; },
      [](KZVF::VideoEncoderParameter& x) { x.intraPeriod = 90; },
      [](KZVF::VideoEncoderParameter& x) { x.host = std::shared_ptr<KZME::IExStreamVideoHost>(
                                               reinterpret_cast<KZME::IExStreamVideoHost*>(&x), [](void*) {}); },
      [](KZVF::VideoEncoderParameter& x) { x.arbitraryResolution = true; },
  };
  for (Change change : changes) {
    // A fresh copy each time, so a single field is responsible for each mismatch.
    KZVF::VideoEncoderParameter c = a;
    change(c);
    EXPECT_FALSE(a.isSame(c));
  }
}

// Fixes field order, number formatting and the defaults of fields not set here, such as pixel
// format 6 and contentScene 2. A new or reordered field in the log line has to be changed here
// too.
TEST(VideoEncoderParameterTest, LogLineGolden) {
  KZVF::VideoEncoderParameter p;
  p.encoderType = 2;
  p.algorithmType = 105;
  p.bitRate[0] = 800000;
  p.bitRate[1] = 400000;
  p.width = 1280;
  p.height = 720;
  p.frameRate = 30;
  p.highProfile = true;
  p.enableCbr = true;
  p.exDev = "cam";
  p.sceneId = 3;
  KZPLAT::LogCapture log;
  p.toString();
  EXPECT_TRUE(log.contains(
      "VideoEncoderParameter encoder type 2, algorithm type 105, pixel format 6, bit rate (800000 400000 0), "
      "res (1280x720), sar (1:1), frame rate 30.000000, highProfile 1, multiSlice 0, highQualityI 0, "
      "rateControl 0, enableBFrame 0, videoPackMode 1, isContentStream 0, contentScene 2, intraPeriod 0, "
      "enableCbr 1, recordingStream 0, enableHighQualityVbr 0, enableHighBw 0, arbitraryResolution 0, "
      "exDev cam sceneId 3"));
}

// --- frame-level optimizer -----------------------------------------------------

// Requests on every picture: the spacing is the threshold's frames at the
// configured rate, in time, whatever rate the camera delivers (a 15 frame/s
// camera under a 30 frame/s configuration waited 2 s between key frames).
TEST(FrameLevelCodingOptimizerTest, KeyFrameRequestsWaitForTheThresholdInTime) {
  struct Case {
    float configured;
    uint32_t threshold;
    uint64_t cameraIntervalMs;
    int frames;
    std::vector<int> keyFrames;
  } cases[] = {
      {30, 30, 33, 70, {0, 31, 62}},  // 1 s
      {30, 30, 50, 50, {0, 20, 40}},  // a slower camera: still 1 s
      {30, 30, 100, 25, {0, 10, 20}},
      {5, 7, 100, 30, {0, 14, 28}},  // 7 pictures at 5 frames/s: 1.4 s
  };
  for (const Case& c : cases) {
    // Time moves only through advanceMs, which makes the frame numbers exact. At 33 ms a frame,
    // frame 30 is at 990 ms, still short of the 1000 ms wait, so the next key frame is frame 31 at
    // 1023 ms.
    KZPLAT::ManualClock clock;
    KZVF::FrameLevelCodingOptimizer o;
    EXPECT_EQ(o.idrDelayThreshold, 7u);
    o.Reset(1000000, c.configured, false, false);
    // Reset derives the threshold from the frame rate: 30 gives 30, while 5 stays at the initial
    // 7.
    EXPECT_EQ(o.idrDelayThreshold, c.threshold);
    std::vector<int> keyFrames;
    for (int frame = 0; frame < c.frames; ++frame) {
      if (o.needIFrame(true)) keyFrames.push_back(frame);
      clock.advanceMs(c.cameraIntervalMs);
    }
    EXPECT_EQ(keyFrames, c.keyFrames) << c.configured << " " << c.cameraIntervalMs;
  }
  // A request made during the wait is honoured when it ends, once.
  KZPLAT::ManualClock clock;
  KZVF::FrameLevelCodingOptimizer o;
  o.Reset(1000000, 30, false, false);
  std::vector<int> keyFrames;
  // Requests come at frames 0, 1 and 2. The first is granted at once; the other two fall into the
  // wait and merge into one key frame at frame 20, 1000 ms later.
  for (int frame = 0; frame < 40; ++frame) {
    if (o.needIFrame(frame < 3)) keyFrames.push_back(frame);
    clock.advanceMs(50);
  }
  EXPECT_EQ(keyFrames, (std::vector<int>{0, 20}));
}

// The unit is 50 ms of the bit rate: 1,000,000 / 8 x 0.05 = 6250 bytes. A level starts one byte
// above its bound, so exactly 6250 is still level 0, and 375001, just over 60 units, reaches level
// 12.
TEST(FrameLevelCodingOptimizerTest, LevelsFollowStrictBufferBounds) {
  struct Case {
    int32_t fullness;
    uint32_t level;
  } cases[] = {{6250, 0}, {6251, 1}, {7000, 1}, {12501, 2}, {300000, 11}, {375000, 11}, {375001, 12}};
  for (const Case& c : cases) {
    KZVF::FrameLevelCodingOptimizer o;
    o.Reset(1000000, 30, true, false);
    // Fullness is set directly and PostProcess gets a size of 0, so the row's value alone picks
    // the level.
    o.vbvFullness = c.fullness;
    o.PostProcess(0, false);
    EXPECT_EQ(o.skipLevel, c.level) << c.fullness;
  }
}

TEST(FrameLevelCodingOptimizerTest, SkipPatternsLastAboutASecond) {
  struct Case {
    int32_t fullness;
    uint32_t level;
    int frames;  // cycleCount x total
    int skipped;
    std::vector<int> firstSkipped;
  } cases[] = {{7000, 1, 24, 2, {0, 12}}, {375001, 12, 89, 88, {0, 1, 2}}};
  // Level 1 skips the first frame of each 12 and runs twice, 24 frames in all. Level 12 lets a
  // single frame through in 89.
  for (const Case& c : cases) {
    KZVF::FrameLevelCodingOptimizer o;
    o.Reset(1000000, 30, true, false);
    o.vbvFullness = c.fullness;
    ASSERT_TRUE(o.PostProcess(0, false));
    ASSERT_EQ(o.skipLevel, c.level);
    int skipped = 0;
    std::vector<int> at;
    for (int frame = 0; frame < c.frames; ++frame) {
      // Each call moves the pattern on by one frame, so it must be made exactly once per frame.
      if (o.shouldSkipFrame()) {
        ++skipped;
        if (at.size() < c.firstSkipped.size()) at.push_back(frame);
      }
    }
    EXPECT_EQ(skipped, c.skipped) << c.level;
    EXPECT_EQ(at, c.firstSkipped) << c.level;
    // The frame count covers the whole pattern, so no cycle may remain.
    EXPECT_EQ(o.cyclesLeft, 0u) << c.level;
  }
}

TEST(FrameLevelCodingOptimizerTest, DrainAtHighRatesDoesNotWrap) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(1000);
  KZVF::FrameLevelCodingOptimizer o;
  o.Reset(8000000, 30, true, false);
  o.PostProcess(500000, false);  // 10 x the 50 ms buffer
  ASSERT_EQ(o.skipLevel, 5u);
  // 8,000,000 x 600 is 4.8 billion, more than 32 bits hold. A wrapped product would drain only
  // about 63,000 bytes and leave the level above 0. The true drain exceeds the 500,000 bytes held,
  // so fullness stops at 0.
  clock.advanceMs(600);  // drains 600,000 bytes at 8 Mbit/s
  o.PostProcess(0, false);
  EXPECT_EQ(o.vbvFullness, 0);
  EXPECT_EQ(o.skipLevel, 0u);
}

TEST(FrameLevelCodingOptimizerTest, KeyFrameCostAndZeroFrameRate) {
  KZPLAT::ManualClock clock;
  // The clock never advances here, so all three deadlines count from the same moment. One frame
  // lasts 100 ms: 200,000 bytes cost 20 frames, 50,000 cost 5 and are raised to 10, and 5,000,000
  // cost 500 and are cut to 60. Each call replaces the deadline, even with an earlier one.
  const uint64_t now = KZPLAT::currentTimeMs();
  KZVF::FrameLevelCodingOptimizer o;
  o.Reset(800000, 10, false, true);  // 10,000 bytes a frame, threshold 10
  // The key frame's cost in frames at the configured rate, at least the
  // threshold, at most 60.
  o.PostProcess(200000, true);
  EXPECT_EQ(o.idrAllowedAtMs, now + 2000);
  o.PostProcess(50000, true);
  EXPECT_EQ(o.idrAllowedAtMs, now + 1000);
  o.PostProcess(5000000, true);
  EXPECT_EQ(o.idrAllowedAtMs, now + 6000);

  KZVF::FrameLevelCodingOptimizer zero;
  // A zero frame rate must not lead to a division: the average size stays 0 and no deadline is
  // set.
  zero.Reset(800000, 0, true, true);
  EXPECT_EQ(zero.averageFrameSize, 0u);
  EXPECT_EQ(zero.idrDelayThreshold, 7u);
  zero.PostProcess(20000, true);  // no frame size: no cost rule
  EXPECT_EQ(zero.idrAllowedAtMs, 0u);
}

TEST(FrameLevelCodingOptimizerTest, StaticImagesAreCountedButNeverSkipped) {
  KZVF::FrameLevelCodingOptimizer o;
  o.Reset(1000000, 5, false, false);
  KZPLAT::LogCapture log;
  int results = 0;
  // The first call has nothing to match, so ten equal values count as nine repeats.
  for (int i = 0; i < 10; ++i) results += o.checkStaticImage(42, false, true, true);
  EXPECT_EQ(o.staticCount, 9u);
  EXPECT_EQ(results, 0);
  // The same repeat now returns 1, the tenth in the run. The change to 43 ends the run, which is
  // when its length is logged, and returns 0; setting the second argument gives 2.
  o.enableSceneAnalyze = true;
  EXPECT_EQ(o.checkStaticImage(42, false, true, true), 1);
  EXPECT_EQ(o.checkStaticImage(43, false, true, true), 0);
  EXPECT_TRUE(log.contains("last continue static image 10"));
  EXPECT_EQ(o.checkStaticImage(43, true, true, true), 2);
}

}  // namespace
