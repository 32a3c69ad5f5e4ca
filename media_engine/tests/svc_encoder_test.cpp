// The software H.264 encoder wrapper against a stand-in of the encoder's
// entry points: the record it builds, what it refuses, reconfiguration,
// key-frame throttling, input conversion and the samples it hands back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/SvcEncoder.h"
#include "media_engine/src/Video/VideoCodecFactory.h"
#include "media_engine/tests/FakeLumoEncoder.h"
#include "media_engine/tests/SvcEncoderTestSupport.h"

namespace KZVF {
namespace svc_fake_test {
namespace {

using test::fakeLumo;
using test::svcTestParam;

// Checks SvcEncoder by reading back, from one shared fake, the parameter records, commands and
// pictures that the wrapper passed down. A test scripts the fake where it needs to (createResult,
// frames, temporalIds, reportedLength), builds the encoder through make(), feeds it samples and
// compares what was recorded. The constructor already opens the encoder, so whatever affects
// opening has to be set before make(). The fixture resets the fake around a test, and tests that
// open an encoder per table row reset it again per row so that counts start from zero. The factory
// test works without the fake.
const std::vector<std::vector<uint8_t>>& clipFrames() {
  static const std::vector<std::vector<uint8_t>> frames = test::svcAnnexBFrames(8, 3);
  return frames;
}

// The fake outlives a single test, so it is reset on both sides: a test neither inherits scripted
// results or recorded commands nor leaves its own behind.
class SvcEncoderFakeTest : public ::testing::Test {
 protected:
  void SetUp() override { test::resetFakeLumo(); }
  void TearDown() override { test::resetFakeLumo(); }

  // The entry points come from fakeLumoOps(), not from the library path. Opening happens inside
  // this call, which is why tests can check creates and params right after it.
  std::unique_ptr<SvcEncoder> make(const VideoEncoderParameter& param) {
    return std::make_unique<SvcEncoder>("/nonexistent/libencoder.so", param, test::fakeLumoOps());
  }
  static std::shared_ptr<KZPLAT::Sample> i420(uint16_t width, uint16_t height) {
    const std::vector<uint8_t> bytes = test::rampI420(width, height);
    return test::rawVideoSample(KZME::kPixelFormatI420, width, height, bytes.data(), uint32_t(bytes.size()));
  }
};

// One row changes a common base of 640x360 with layer rates 300000, 200000 and 500000, and lists
// the record fields that should follow from the change.
struct RecordCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*adjust)(VideoEncoderParameter&);
  uint8_t layers;
  int32_t sliceMode, sliceSize, usage;
  // Lowest layer first. The top layer in use runs at the full rate and each one below it at half
  // of that: 30 gives 7.5, 15, 30 with three layers and 15, 30, 0 with two.
  double frameRates[3];
  uint8_t cabac;
  int32_t aspect, intraPeriod;
};

TEST_F(SvcEncoderFakeTest, OpenFillsTheEncoderRecordFieldByField) {
  // Layers are counted up to the first zero rate: clearing bitRate[1] leaves one layer even though
  // bitRate[2] is still 500000. The cbr row also sets the content fields, so usage 0 instead of 4
  // shows that enableCbr is decided first. The aspect value follows the displayed shape, not the
  // stored one: 640x480 with 4:3 samples is 2560:1440, which is 16:9, and 640x360 with 3:4 samples
  // is 1920:1440, which is 4:3.
  const RecordCase cases[] = {
      {"three layers", [](VideoEncoderParameter&) {}, 3, 0, -1, 3, {7.5, 15, 30}, 0, 0, 0},
      {"two layers", [](VideoEncoderParameter& p) { p.bitRate[2] = 0; }, 2, 0, -1, 3, {15, 30, 0}, 0, 0, 0},
      {"one layer at 24", [](VideoEncoderParameter& p) { p.bitRate[1] = 0, p.frameRate = 24; }, 1, 0, -1, 3,
       {24, 0, 0}, 0, 0, 0},
      {"single NAL", [](VideoEncoderParameter& p) { p.videoPackMode = 0; }, 3, 1, 1196, 3, {7.5, 15, 30}, 0, 0, 0},
      {"cbr", [](VideoEncoderParameter& p) { p.enableCbr = true, p.isContentStream = true, p.contentScene = 1; }, 3, 0,
       -1, 0, {7.5, 15, 30}, 0, 0, 0},
      {"content", [](VideoEncoderParameter& p) { p.isContentStream = true, p.contentScene = 1; }, 3, 0, -1, 4,
       {7.5, 15, 30}, 0, 0, 0},
      {"content showing video", [](VideoEncoderParameter& p) { p.isContentStream = true, p.enableHighQualityVbr = true; },
       3, 0, -1, 2, {7.5, 15, 30}, 0, 0, 0},
      {"high profile", [](VideoEncoderParameter& p) { p.highProfile = true; }, 3, 0, -1, 3, {7.5, 15, 30}, 1, 0, 0},
      {"sar 4:3 on 640x480 shows 16:9",
       [](VideoEncoderParameter& p) { p.width = 640, p.height = 480, p.sarWidth = 4, p.sarHeight = 3; }, 3, 0, -1, 3,
       {7.5, 15, 30}, 0, 2, 0},
      {"sar 1:1 on 640x480", [](VideoEncoderParameter& p) { p.width = 640, p.height = 480; }, 3, 0, -1, 3,
       {7.5, 15, 30}, 0, 0, 0},
      {"sar 2:3 on 640x360 shows 4:3",
       [](VideoEncoderParameter& p) { p.sarWidth = 3, p.sarHeight = 4; }, 3, 0, -1, 3, {7.5, 15, 30}, 0, 1, 0},
      {"intra period", [](VideoEncoderParameter& p) { p.intraPeriod = 45; }, 3, 0, -1, 3, {7.5, 15, 30}, 0, 0, 45},
      {"recording stream", [](VideoEncoderParameter& p) { p.recordingStream = true; }, 3, 0, -1, 3, {7.5, 15, 30}, 0,
       0, 90},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's encoder is already destroyed here, so its close cannot leak into this
    // row's counts.
    test::resetFakeLumo();
    VideoEncoderParameter param = svcTestParam(640, 360, 300000, 200000, 500000);
    c.adjust(param);
    std::unique_ptr<SvcEncoder> encoder = make(param);
    // Fatal on purpose: without a create call the record read below would not belong to this row.
    ASSERT_EQ(fakeLumo().creates, 1);
    const LumoEncoderParams& p = fakeLumo().params;
    EXPECT_EQ(p.uiLayerCount, c.layers);
    EXPECT_EQ(p.iSliceMode, c.sliceMode);
    EXPECT_EQ(p.iSliceSize, c.sliceSize);
    EXPECT_EQ(p.uiThreadCount, 1);
    EXPECT_EQ(p.iUsageMode, c.usage);
    EXPECT_EQ(p.uiWidth, param.width);
    EXPECT_EQ(p.uiHeight, param.height);
    for (int i = 0; i < 3; ++i) {
      // Rates of unused layers must be sent as zero, not copied. In the one-layer row
      // param.bitRate[2] is 500000 while the record has to hold 0.
      EXPECT_EQ(p.iBitrates[i], i < c.layers ? param.bitRate[i] : 0) << i;
      EXPECT_DOUBLE_EQ(p.dFrameRates[i], c.frameRates[i]) << i;
    }
    EXPECT_EQ(p.uiCabac, c.cabac);
    EXPECT_EQ(p.iAspectMode, c.aspect);
    // The recording row expects 90 although it sets no intraPeriod itself.
    EXPECT_EQ(p.iIntraPeriod, c.intraPeriod);
    EXPECT_EQ(p.iIntraQpAdjust, 0);
  }
}

TEST_F(SvcEncoderFakeTest, RefusedOpensLeaveTheOpenCountAlone) {
  // The count covers the whole process, so the test compares against a starting value instead of
  // zero.
  const int before = SvcEncoder::openEncoderCount();
  struct Refusal {
    const char* name;
    int32_t layer0;
    float frameRate;
    // Non-zero makes the fake refuse the create call. That attempt still reaches the fake and is
    // counted, unlike rows whose parameters are turned down earlier.
    int32_t createResult;
    const char* line;
  } cases[] = {
      {"no rate", 0, 30, 0, "open encoder with invalid param"},
      {"rate 51 would be a fixed QP", 51, 30, 0, "open encoder with invalid param"},
      {"frame rate 1", 300000, 1, 0, "open encoder with invalid param"},
      {"frame rate 61", 300000, 61, 0, "open encoder with invalid param"},
      {"encoder refuses", 300000, 30, 1, "SvcEncoder: open encoder failed"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    test::resetFakeLumo();
    // Has to precede make(), because the constructor is what calls create.
    fakeLumo().createResult = c.createResult;
    VideoEncoderParameter param = svcTestParam(640, 360, c.layer0, 0, 0);
    param.frameRate = c.frameRate;
    KZPLAT::LogCapture log;
    std::unique_ptr<SvcEncoder> encoder = make(param);
    EXPECT_TRUE(log.contains(c.line));
    // Invalid parameters never get as far as the encoder library; only the last row does.
    EXPECT_EQ(fakeLumo().creates, c.createResult != 0 ? 1 : 0);
    EXPECT_EQ(SvcEncoder::openEncoderCount(), before);
    // The wrapper object stays usable after a refused open: encode() returns null and passes no
    // picture down.
    EXPECT_EQ(encoder->encode(false, i420(640, 360)), nullptr);
    EXPECT_TRUE(log.contains("SvcEncoder: encoder is not initialized"));
    EXPECT_TRUE(fakeLumo().pictures.empty());

    // A later usable record opens it.
    fakeLumo().createResult = 0;
    // Drops the lines of the refused open, so that the match below can only come from reconfig().
    log.clear();
    EXPECT_TRUE(encoder->reconfig(svcTestParam(640, 360, 400000, 0, 0)));
    EXPECT_TRUE(log.contains("SvcEncoder: reconfig encoder - open"));
    EXPECT_EQ(SvcEncoder::openEncoderCount(), before + 1);
    encoder.reset();
    EXPECT_EQ(SvcEncoder::openEncoderCount(), before);
    // One close for the one successful open. In the last row create was called twice, and the
    // refused attempt must not be closed.
    EXPECT_EQ(fakeLumo().closes, 1);
  }
}

TEST_F(SvcEncoderFakeTest, ReconfigurationSendsOnlyWhatChanged) {
  struct Case {
    const char* name;
    void (*adjust)(VideoEncoderParameter&);
    bool result;
    int creates;  // in all, the first open included
    // Order matters. Command 3 carries frame rates and command 2 bit rates, and when both change
    // the frame rates go first.
    std::vector<int32_t> commands;
    const char* line;
  } cases[] = {
      {"same", [](VideoEncoderParameter& p) { p.frameRate = 30.05f; }, true, 1, {}, "reconfig with same parameter"},
      {"pixel format only", [](VideoEncoderParameter& p) { p.pixelFormat = KZME::kPixelFormatNV12; }, true, 1, {},
       "reconfig encoder - no changed"},
      {"frame rate 30 to 20", [](VideoEncoderParameter& p) { p.frameRate = 20; }, true, 1, {3},
       "updateFrameRate to 20.000000 OK"},
      {"frame rate 30 to 25 is too small a step", [](VideoEncoderParameter& p) { p.frameRate = 25; }, true, 1, {},
       "framerate 30.000000 kept for a step to 25.000000"},
      {"a bit-rate cut with a small frame-rate step",
       [](VideoEncoderParameter& p) { p.frameRate = 27, p.bitRate[0] = 100000, p.bitRate[2] = 100000; }, true, 1,
       {2}, "change bitrate succeed"},
      {"bit rates", [](VideoEncoderParameter& p) { p.bitRate[0] = 100000, p.bitRate[2] = 900000; }, true, 1, {2},
       "change bitrate succeed"},
      {"frame and bit rates", [](VideoEncoderParameter& p) { p.frameRate = 15, p.bitRate[1] = 250000; }, true, 1,
       {3, 2}, "change bitrate succeed"},
      {"layer count", [](VideoEncoderParameter& p) { p.bitRate[2] = 0; }, true, 2, {},
       "reopen for layer changed"},
      {"size", [](VideoEncoderParameter& p) { p.width = 320, p.height = 180; }, true, 2, {},
       "reopen for other parts changed"},
      {"layer-0 rate 40", [](VideoEncoderParameter& p) { p.bitRate[0] = 40; }, false, 1, {},
       "open encoder with invalid param"},
      {"frame rate 0", [](VideoEncoderParameter& p) { p.frameRate = 0; }, false, 1, {},
       "open encoder with invalid param"},
  };
  // The rows fall into four groups: nothing sent, a command to the running encoder, a reopen
  // (creates becomes 2), and a refusal. A refused record returns false and leaves creates at 1
  // with no close, so the encoder that was running stays open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::resetFakeLumo();
    const VideoEncoderParameter first = svcTestParam(640, 360, 300000, 200000, 500000);
    std::unique_ptr<SvcEncoder> encoder = make(first);
    VideoEncoderParameter next = first;
    c.adjust(next);
    KZPLAT::LogCapture log;
    EXPECT_EQ(encoder->reconfig(next), c.result);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(fakeLumo().creates, c.creates);
    // Each reopen closes the encoder it replaces, and the current one is still open at this point.
    EXPECT_EQ(fakeLumo().closes, c.creates - 1);
    std::vector<int32_t> commands;
    for (const test::FakeLumoCommand& command : fakeLumo().commands) {
      commands.push_back(command.command);
      if (command.command == 2) {
        // All three rates travel together, including those that did not change.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(command.bitRates[i], next.bitRate[i]) << i;
      }
      if (command.command == 3) {
        // Rows that send command 3 keep three layers, so the expected split is a quarter, a half
        // and the whole: 20 gives 5, 10 and 20.
        const double top = next.frameRate;
        EXPECT_DOUBLE_EQ(command.frameRates[0], top / 4);
        EXPECT_DOUBLE_EQ(command.frameRates[1], top / 2);
        EXPECT_DOUBLE_EQ(command.frameRates[2], top);
      }
    }
    EXPECT_EQ(commands, c.commands);
    // The record describes the encoder: a frame rate left alone stays.
    VideoEncoderParameter applied = next;
    // For 30 to 27 the bit rates are applied but the rate of 30 is kept, so the stored record must
    // say 30. Storing 27 would make later steps be measured from a rate the encoder does not run
    // at.
    if (isSmallFrameRateStep(first.frameRate, next.frameRate)) applied.frameRate = first.frameRate;
    // Comparing with std::string compares the text; two const char pointers would be compared by
    // address. The two excluded rows change nothing in the encoder, and their stored record is
    // left unchecked.
    if (c.result && c.name != std::string("same") && c.name != std::string("pixel format only")) {
      EXPECT_TRUE(encoder->parameter().isSame(applied));
    }
  }
}

// A failed reopen must not be remembered as applied. If it were, the second reconfig() with the
// same record would report no change and the encoder would stay shut.
TEST_F(SvcEncoderFakeTest, FailedReopenIsRetriedWithTheSameRecord) {
  const VideoEncoderParameter first = svcTestParam(640, 360, 300000, 0, 0);
  std::unique_ptr<SvcEncoder> encoder = make(first);
  VideoEncoderParameter bigger = first;
  bigger.width = 1280;
  bigger.height = 720;
  fakeLumo().createResult = 1;
  EXPECT_FALSE(encoder->reconfig(bigger));
  EXPECT_EQ(fakeLumo().creates, 2);
  // The frame already has the new size, so the null result comes from the missing encoder and not
  // from a size mismatch.
  EXPECT_EQ(encoder->encode(false, i420(1280, 720)), nullptr);
  EXPECT_TRUE(fakeLumo().pictures.empty());

  fakeLumo().createResult = 0;
  KZPLAT::LogCapture log;
  EXPECT_TRUE(encoder->reconfig(bigger));
  EXPECT_TRUE(log.contains("SvcEncoder: reconfig encoder - open"));
  // Three attempts in all: the first open, the refused reopen and the retry.
  EXPECT_EQ(fakeLumo().creates, 3);
  encoder->encode(false, i420(1280, 720));
  EXPECT_EQ(fakeLumo().pictures.size(), 1u);
  // Now that the record is applied, the same call is a no-op and creates stays at 3.
  EXPECT_TRUE(encoder->reconfig(bigger));
  EXPECT_TRUE(log.contains("reconfig with same parameter"));
  EXPECT_EQ(fakeLumo().creates, 3);
}

TEST_F(SvcEncoderFakeTest, FrameRateUpdatesWithinLimits) {
  struct Case {
    int32_t layer1;
    double to;
    bool result;
    // The limits are exercised on both sides: 70, 0, 1.5 and NaN are out of range, and 25 is too
    // small a step from 30. An accepted rate is halved downwards, so 36.5 gives 9.125, 18.25 and
    // 36.5.
    double sent[3];  // sent[2] < 0: nothing sent
  } cases[] = {
      {200000, 25, false, {0, 0, -1}},  {200000, 20, true, {5, 10, 20}}, {200000, 36.5, true, {9.125, 18.25, 36.5}},
      {200000, 70, false, {0, 0, -1}},  {200000, 0, false, {0, 0, -1}}, {200000, 1.5, false, {0, 0, -1}},
      {200000, NAN, false, {0, 0, -1}}, {0, 15, true, {15, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    test::resetFakeLumo();
    // layer1 is used for both upper layers, so a zero there gives a single-layer encoder, whose
    // only rate sits in slot 0.
    std::unique_ptr<SvcEncoder> encoder = make(svcTestParam(640, 360, 300000, c.layer1, c.layer1));
    EXPECT_EQ(encoder->updateFrameRate(c.to), c.result);
    // The single-layer row has 0 here, not a negative value, and so goes on to the checks of a
    // sent command.
    if (c.sent[2] < 0) {
      EXPECT_TRUE(fakeLumo().commands.empty());
      EXPECT_FLOAT_EQ(encoder->parameter().frameRate, 30.0f);
      continue;
    }
    ASSERT_EQ(fakeLumo().commands.size(), 1u);
    EXPECT_EQ(fakeLumo().commands[0].command, 3);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(fakeLumo().commands[0].frameRates[i], c.sent[i]) << i;
    EXPECT_FLOAT_EQ(encoder->parameter().frameRate, float(c.to));
  }
}

// Requests reach the encoder at most once per throttle span, with or
// without an intra period, the camera delivering the configured rate. (Under
// an intra period they were dropped, so a receiver that lost a picture
// waited for the period.)
TEST_F(SvcEncoderFakeTest, KeyFrameRequestsAreThrottledWhateverTheIntraPeriod) {
  struct Case {
    float frameRate;
    int32_t intraPeriod;
    bool recording;
    int frames;
    // Counted from the first frame, which always gets its request through: 31 frames at 30 per
    // second contain frames 0 and 30, hence 2.
    size_t idrCommands;
  } cases[] = {
      {30, 0, false, 61, 3},  // frames 0, 30 and 60
      {5, 0, false, 15, 3},   // at most every 7 frames: 0, 7 and 14
      {30, 60, false, 31, 2},
      {30, 0, true, 31, 2},  // a recording stream keeps an intra period of 90
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frameRate);
    test::resetFakeLumo();
    // Only commands are examined, so the fake need not keep the image data of every frame.
    fakeLumo().keepPlanes = false;
    VideoEncoderParameter param = svcTestParam(64, 64, 300000, 0, 0);
    param.frameRate = c.frameRate;
    param.intraPeriod = c.intraPeriod;
    param.recordingStream = c.recording;
    std::unique_ptr<SvcEncoder> encoder = make(param);
    KZPLAT::ManualClock clock;
    for (int i = 0; i < c.frames; ++i) {
      encoder->encode(true, i420(64, 64));
      // Rounded up so that 30 steps cover a full second: 33334 us times 30 is 1000020 us, while
      // 33333 would stop at 999990.
      clock.advanceUs(uint64_t(std::ceil(1e6 / c.frameRate)));
    }
    size_t idr = 0;
    // Command 0 is the key-frame request; the comparison adds one for each of them.
    for (const test::FakeLumoCommand& command : fakeLumo().commands) idr += command.command == 0;
    EXPECT_EQ(idr, c.idrCommands);
    // The statistic counts requests that got through, not the ones asked for: every encode() call
    // above asks for a key frame.
    EXPECT_EQ(encoder->statics()._requiredKeyFrames, c.idrCommands);
  }
}

TEST_F(SvcEncoderFakeTest, SamplesCarryLayerKeyFlagAndNoPrefixUnits) {
  // The insertion at position 3 and the nine encode() calls below rely on this count.
  ASSERT_EQ(clipFrames().size(), 8u);
  fakeLumo().frames = clipFrames();
  fakeLumo().frames.insert(fakeLumo().frames.begin() + 3, std::vector<uint8_t>());  // one skipped frame
  // One id per encoder output, the skipped frame included. Taking out entry 3 leaves 0, 2, 1, 2,
  // 0, 2, 1, 2, which is the list expected below.
  fakeLumo().temporalIds = {0, 2, 1, 2, 2, 0, 2, 1, 2};
  VideoEncoderParameter param = svcTestParam(64, 64, 300000, 200000, 500000);
  param.sarWidth = 4;
  param.sarHeight = 3;
  std::unique_ptr<SvcEncoder> encoder = make(param);
  test::RecordingEncoderCallback callback;
  encoder->setCallback(&callback);
  for (int i = 0; i < 9; ++i) encoder->encodeAsync(false, i420(64, 64));
  // Nine calls give eight samples and one empty callback, and the skip shows up in both counters
  // that follow.
  ASSERT_EQ(callback.frames.size(), 8u);
  EXPECT_EQ(callback.empty, 1);
  EXPECT_EQ(encoder->statics()._bitrateSkips, 1u);
  EXPECT_EQ(encoder->statics()._codecSkipped, 1u);
  const uint32_t layers[] = {0, 2, 1, 2, 0, 2, 1, 2};  // the frame information's, not the prefix units'
  for (size_t i = 0; i < callback.frames.size(); ++i) {
    SCOPED_TRACE(i);
    const KZPLAT::Sample& frame = *callback.frames[i];
    const auto* p = static_cast<const KZME::VideoSampleParam*>(frame.getParam());
    EXPECT_EQ(p->fmt, KZME::kPixelFormatH264);
    EXPECT_EQ(p->type, 105);
    EXPECT_EQ(p->isKeyFrame, i == 0 ? 1 : 0);
    EXPECT_EQ(p->frameType, i == 0 ? 0u : layers[i]);
    EXPECT_EQ(p->sarW, 4);
    EXPECT_EQ(p->sarH, 3);
    EXPECT_EQ(p->w, 64);
    for (const NalUnit& unit : splitH264NalUnits(frame.getData(), frame.getUsedSize())) EXPECT_NE(unit.type, 14);
  }
  // Type 7 is the sequence parameter set, so a decoder can start from this sample alone.
  EXPECT_EQ(getFirstH264NalType(callback.frames[0]->getData(), callback.frames[0]->getUsedSize()), 7);
  EXPECT_EQ(encoder->statics()._outputKeyFrames, 1u);
}

// The capacity is width x height x 3 / 2, but not less than that of 1280x720. A 64x64 frame would
// need 6144 bytes and still gets 1382400, while 1920x1080 gets 3110400.
TEST_F(SvcEncoderFakeTest, OutputBufferHoldsTheLargestFrameOfItsSize) {
  struct Case {
    uint16_t width, height;
    int32_t capacity;
  } cases[] = {{64, 64, 1382400}, {1280, 720, 1382400}, {1920, 1080, 3110400}, {2560, 1440, 5529600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    test::resetFakeLumo();
    fakeLumo().keepPlanes = false;
    std::unique_ptr<SvcEncoder> encoder = make(svcTestParam(c.width, c.height, 3000000, 0, 0));
    encoder->encode(false, i420(c.width, c.height));
    EXPECT_EQ(fakeLumo().lastCapacity, c.capacity);
  }

  // A length past the buffer is never read: the frame is dropped and the
  // stream restarts with a key frame.
  test::resetFakeLumo();
  fakeLumo().frames = clipFrames();
  // One byte more than the 1382400 a 64x64 encoder offers, the smallest length that has to be
  // rejected.
  fakeLumo().reportedLength = 1382401;
  std::unique_ptr<SvcEncoder> encoder = make(svcTestParam(64, 64, 300000, 0, 0));
  KZPLAT::LogCapture log;
  EXPECT_EQ(encoder->encode(false, i420(64, 64)), nullptr);
  EXPECT_TRUE(log.contains("exceeds the buffer"));
  // encode() was called without a key-frame request, so this command can only come from the
  // dropped frame.
  ASSERT_EQ(fakeLumo().commands.size(), 1u);
  EXPECT_EQ(fakeLumo().commands[0].command, 0);
}

TEST_F(SvcEncoderFakeTest, RawFormatsAreConvertedAndUnknownOnesRefused) {
  const uint16_t w = 32, h = 16;
  // One encoder serves the whole test, so pictures add up: NV12 is entry 0, RGB entry 1, and the
  // refusals must leave the count at 2.
  std::unique_ptr<SvcEncoder> encoder = make(svcTestParam(w, h, 300000, 0, 0));

  // NV12: the interleaved pairs come out as the U and V planes.
  std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
  for (size_t i = 0; i < size_t(w) * h; ++i) nv12[i] = uint8_t(i);
  // Pair k holds 10 + k and 90 + k; bytes 6 and 7 are 13 and 93. With 128 pairs neither series
  // wraps, and the two differ at every position, so swapped planes would show.
  for (size_t i = 0; i < size_t(w) * h / 2; ++i) nv12[size_t(w) * h + i] = uint8_t(i % 2 == 0 ? 10 + i / 2 : 90 + i / 2);
  encoder->encode(false, test::rawVideoSample(KZME::kPixelFormatNV12, w, h, nv12.data(), uint32_t(nv12.size())));
  ASSERT_EQ(fakeLumo().pictures.size(), 1u);
  // Refers into the fake's list, so it is read only before the next encode() adds an entry.
  const test::FakeLumoPicture& fromNv12 = fakeLumo().pictures[0];
  EXPECT_EQ(fromNv12.record.iLumaStride, w);
  EXPECT_EQ(std::vector<uint8_t>(nv12.begin(), nv12.begin() + w * h), fromNv12.y);
  for (size_t i = 0; i < fromNv12.u.size(); ++i) {
    EXPECT_EQ(fromNv12.u[i], uint8_t(10 + i)) << i;
    EXPECT_EQ(fromNv12.v[i], uint8_t(90 + i)) << i;
  }

  // 32-bit RGB of one colour: BT.601 studio range.
  std::vector<uint8_t> rgb(size_t(w) * h * 4);
  for (size_t i = 0; i < rgb.size(); i += 4) rgb[i] = 255, rgb[i + 1] = 0, rgb[i + 2] = 0, rgb[i + 3] = 255;
  encoder->encode(false, test::rawVideoSample(KZME::kPixelFormatRGB32, w, h, rgb.data(), uint32_t(rgb.size())));
  ASSERT_EQ(fakeLumo().pictures.size(), 2u);
  const test::FakeLumoPicture& fromRgb = fakeLumo().pictures[1];
  // Full blue gives about 41, 240 and 110. Reading the bytes in R, G, B order would see red, with
  // a luma near 82.
  for (uint8_t y : fromRgb.y) EXPECT_NEAR(y, 41, 2);  // pure blue in B, G, R, A order
  for (uint8_t u : fromRgb.u) EXPECT_NEAR(u, 240, 2);
  for (uint8_t v : fromRgb.v) EXPECT_NEAR(v, 110, 2);

  // The size rows fall short in different ways: 512 bytes are the luma of 32x16 without its chroma
  // (768 needed), and 1536 are three bytes per pixel where four are due. The 64x32 row is
  // complete, yet does not match the encoder's size.
  struct Refusal {
    int32_t format;
    uint16_t width, height;
    uint32_t bytes;
    const char* line;
  } refusals[] = {
      {7, w, h, uint32_t(w) * h * 4, "has no conversion to I420"},
      {KZME::kPixelFormatHWBuffer, w, h, 0, "has no conversion to I420"},
      {KZME::kPixelFormatUnset, w, h, uint32_t(w) * h * 4, "has no conversion to I420"},
      {KZME::kPixelFormatH264, w, h, 100, "invalid input buffer, size = 100"},
      {KZME::kPixelFormatI420, 0, h, 100, "invalid input buffer, size = 100"},
      {KZME::kPixelFormatI420, w, h, uint32_t(w) * h, "invalid input buffer, size = 512"},
      {KZME::kPixelFormatRGB32, w, h, uint32_t(w) * h * 3, "invalid input buffer, size = 1536"},
      {KZME::kPixelFormatI420, 64, 32, 64 * 32 * 3 / 2, "invalid input buffer, res = 64x32, encoder param 32x16"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.line);
    const std::vector<uint8_t> bytes(r.bytes, 77);
    KZPLAT::LogCapture log;
    EXPECT_EQ(encoder->encode(false, test::rawVideoSample(r.format, r.width, r.height, bytes.data(), r.bytes)),
              nullptr);
    EXPECT_TRUE(log.contains(r.line));
  }
  EXPECT_EQ(fakeLumo().pictures.size(), 2u);
}

TEST_F(SvcEncoderFakeTest, OddSizesKeepTheChromaInPlace) {
  // The stride is the width rounded up to even, while the record still reports the true odd width
  // and height.
  struct Case {
    uint16_t width, height;
    int32_t lumaStride;
  } cases[] = {{641, 361, 642}, {641, 360, 642}, {640, 361, 640}, {63, 17, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    test::resetFakeLumo();
    std::unique_ptr<SvcEncoder> encoder = make(svcTestParam(c.width, c.height, 300000, 0, 0));
    const std::vector<uint8_t> frame = test::rampI420(c.width, c.height);
    encoder->encode(false,
                    test::rawVideoSample(KZME::kPixelFormatI420, c.width, c.height, frame.data(), uint32_t(frame.size())));
    ASSERT_EQ(fakeLumo().pictures.size(), 1u);
    const test::FakeLumoPicture& seen = fakeLumo().pictures[0];
    EXPECT_EQ(seen.record.iLumaStride, c.lumaStride);
    EXPECT_EQ(seen.record.iWidth, c.width);
    EXPECT_EQ(seen.record.iHeight, c.height);
    // For 641x361 the even area is 640x360, but the chroma planes in the source are 321x181,
    // rounded up.
    const size_t evenW = c.width & ~1, evenH = c.height & ~1;
    const size_t chromaW = (c.width + 1) / 2, chromaH = (c.height + 1) / 2;
    // The source planes are packed without padding: for 641x361, U starts at byte 231401 and V
    // 58101 bytes later. Using the even sizes here would shift the chroma by a growing amount per
    // row.
    const uint8_t* u = frame.data() + size_t(c.width) * c.height;
    const uint8_t* v = u + chromaW * chromaH;
    std::vector<uint8_t> y, expectU, expectV;
    for (size_t row = 0; row < evenH; ++row) {
      // Steps by the full odd width but takes only the even part, leaving out the last column; the
      // loop bound leaves out the last row.
      y.insert(y.end(), frame.data() + row * c.width, frame.data() + row * c.width + evenW);
    }
    for (size_t row = 0; row < evenH / 2; ++row) {
      expectU.insert(expectU.end(), u + row * chromaW, u + row * chromaW + evenW / 2);
      expectV.insert(expectV.end(), v + row * chromaW, v + row * chromaW + evenW / 2);
    }
    EXPECT_EQ(seen.y, y);
    EXPECT_EQ(seen.u, expectU);
    EXPECT_EQ(seen.v, expectV);
  }
}

TEST_F(SvcEncoderFakeTest, EncoderMessagesReachTheLogAboveLevelZero) {
  std::unique_ptr<SvcEncoder> encoder = make(svcTestParam(64, 64, 300000, 0, 0));
  // Fatal, because the hook is called directly below.
  ASSERT_NE(fakeLumo().logHook, nullptr);
  KZPLAT::LogCapture log;
  fakeLumo().logHook(0, "dropped %d", 1);
  // Goes through with its printf-style arguments filled in, whereas the level 0 message above must
  // leave no trace.
  fakeLumo().logHook(1, "frame %d of %s", 7, "clip");
  EXPECT_FALSE(log.contains("dropped"));
  EXPECT_TRUE(log.contains("lumo encoder internal msg: frame 7 of clip"));
}

TEST(SvcEncoderFactoryTest, SoftwareH264PayloadTypesGetTheSvcEncoder) {
  for (int pt : {105, 106, 109, 110, 111}) {
    // Zero rates make the open fail on its parameters, so only the choice of class and the attempt
    // to load the library are tested.
    VideoEncoderParameter param = svcTestParam(64, 64, 0, 0, 0);  // not usable: opens nothing
    param.algorithmType = pt;
    KZPLAT::LogCapture log;
    std::unique_ptr<AsyncVideoEncoder> encoder(VideoCodecFactory::createEncoder(param, "/nonexistent/lib.so"));
    // The cast from the base pointer is what tells which class the factory chose.
    EXPECT_NE(dynamic_cast<SvcEncoder*>(encoder.get()), nullptr) << pt;
    EXPECT_TRUE(log.contains("LoadLibrary, err=")) << pt;
  }
}

}  // namespace
}  // namespace svc_fake_test
}  // namespace KZVF
