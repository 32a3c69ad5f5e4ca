/*
 * Encodes raw frames with Software265Encoder and checks the NAL units, key frame flags, sizes and
 * log lines, and in several tests the pictures that ffmpeg decodes from the output. Frames come
 * from ffmpeg's test pattern or from simple arithmetic, are wrapped by rawFrame and go through
 * encode or encodeAsync; decodeStream then joins the samples into one file and decodes it. Tests
 * that depend on the frame-level rate control pace their frames with a ManualClock, made before
 * the encoder. The number of open encoders is shared by the process, so it is compared with a
 * value read earlier. ffmpeg and ffprobe must be on the path.
 */
#include "media_engine/src/Video/Software265Encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace KZVF {
namespace software265_encoder_test {

using KZPLAT::test::runCommand;
using KZPLAT::test::TempDir;

// Only bitRate[0] is filled in, which gives one layer; tests add layers by setting the next
// entries. The type 98 is expected back on the encoded samples.
VideoEncoderParameter hevcParam(uint16_t width, uint16_t height, int32_t bitRate, float frameRate) {
  VideoEncoderParameter param;
  param.algorithmType = 98;
  param.width = width;
  param.height = height;
  param.bitRate[0] = bitRate;
  param.frameRate = frameRate;
  return param;
}

// The size is passed separately from width and height so that a test can describe a picture its
// buffer does not match. The caller must supply at least size bytes.
std::shared_ptr<KZPLAT::Sample> rawFrame(int32_t format, uint16_t width, uint16_t height, const uint8_t* bytes,
                                         uint32_t size) {
  std::shared_ptr<KZPLAT::Sample> sample = KZME::createVideoSample(size);
  auto* param = static_cast<KZME::VideoSampleParam*>(sample->getParam());
  param->fmt = format;
  param->w = width;
  param->h = height;
  param->stride = width;
  sample->writeData(0, bytes, size);
  return sample;
}

// Raw I420 frames of ffmpeg's testsrc2 pattern (with `filter` applied when
// given), one vector per frame.
std::vector<std::vector<uint8_t>> patternFrames(int width, int height, int count, const std::string& filter = "") {
  TempDir dir("hevc-enc");
  const std::string file = dir.file("frames.yuv");
  const std::string command = "ffmpeg -v error -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                              std::to_string(height) + ":rate=30 " + (filter.empty() ? "" : "-vf " + filter + " ") +
                              "-frames:v " + std::to_string(count) + " -pix_fmt yuv420p -f rawvideo -y " + file;
  // EXPECT is used because an ASSERT cannot return from a function that has a result. A failed run
  // therefore goes on and gives too few frames, which the count below reports as well.
  EXPECT_EQ(runCommand(command), 0) << command;
  const std::string bytes = KZPLAT::test::readFile(file);
  const size_t frameBytes = size_t(width) * height * 3 / 2;
  std::vector<std::vector<uint8_t>> frames;
  // Only whole frames are taken; a cut-off rest at the end is left out.
  for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
    frames.emplace_back(bytes.begin() + at, bytes.begin() + at + frameBytes);
  }
  EXPECT_EQ(frames.size(), size_t(count));
  return frames;
}

std::vector<int> nalTypesOf(const KZPLAT::Sample& sample) {
  std::vector<int> types;
  for (const NalUnit& unit : splitH265NalUnits(sample.getData(), sample.getUsedSize())) types.push_back(unit.type);
  return types;
}

// In H.265 the types 32, 33 and 34 are the video, sequence and picture parameter sets, and 19 and
// 20 are the two kinds of IDR slice. The size is tested first so that the indexes are valid.
bool startsWithParameterSetsAndIdr(const KZPLAT::Sample& sample) {
  const std::vector<int> types = nalTypesOf(sample);
  return types.size() >= 4 && types[0] == 32 && types[1] == 33 && types[2] == 34 && (types[3] == 19 || types[3] == 20);
}

struct Decoded {
  std::vector<std::vector<uint8_t>> frames;  // I420
  std::vector<std::string> probe;            // ffprobe "key,width,height" per frame
};

// ffmpeg decodes the samples as one stream; ffprobe reads the frames' flags.
Decoded decodeStream(const std::vector<std::shared_ptr<KZPLAT::Sample>>& samples, int width, int height) {
  TempDir dir("hevc-dec");
  const std::string stream = dir.file("stream.hevc");
  {
    // The block closes the file, so all bytes are written out before ffmpeg reads it.
    std::ofstream out(stream, std::ios::binary);
    for (const auto& sample : samples) {
      out.write(reinterpret_cast<const char*>(sample->getData()), std::streamsize(sample->getUsedSize()));
    }
  }
  Decoded decoded;
  const std::string raw = dir.file("decoded.yuv");
  // With passthrough ffmpeg neither repeats nor drops frames to keep a steady rate, so the number
  // of decoded frames can be compared with the number of samples.
  EXPECT_EQ(runCommand("ffmpeg -v error -i " + stream + " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + raw), 0);
  const std::string bytes = KZPLAT::test::readFile(raw);
  const size_t frameBytes = size_t(width) * height * 3 / 2;
  for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
    decoded.frames.emplace_back(bytes.begin() + at, bytes.begin() + at + frameBytes);
  }
  std::string text;
  EXPECT_EQ(runCommand("ffprobe -v error -select_streams v -show_entries frame=key_frame,width,height -of csv=p=0 " +
                           stream, &text),
            0);
  std::string line;
  // A line is kept once its newline arrives, for example "1,1280,720" for a key frame, and blank
  // lines are dropped.
  for (char c : text) {
    if (c != '\n') {
      line += c;
    } else if (!line.empty()) {
      decoded.probe.push_back(line);
      line.clear();
    }
  }
  return decoded;
}

// Covers luma and chroma alike, up to the shorter of the two lengths. An error of 10 in each byte
// gives a mean of 100 and about 28.1 dB. Equal pictures would divide by zero, so they get 99.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  const double mse = sum / double(n);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// What the encoder hands back through encodeAsync.
class CollectingCallback : public AsyncVideoEncoderCallback {
 public:
  void onOutputReady() override {}
  void onEncodedFrame(std::shared_ptr<KZPLAT::Sample> frame) override { frames.push_back(std::move(frame)); }
  // Never asks for a key frame, so a forced one can come only from the first argument of
  // encodeAsync.
  bool isKeyFrameRequested() override { return false; }
  // Counts the inputs that gave no frame, so frames and empty together must add up to the number
  // of inputs.
  void onNoEncodedFrame() override { ++empty; }
  std::vector<std::shared_ptr<KZPLAT::Sample>> frames;
  int empty = 0;
};

// The reference points into the sample and is valid only as long as the sample lives.
const KZME::VideoSampleParam& paramOf(const KZPLAT::Sample& sample) {
  return *static_cast<const KZME::VideoSampleParam*>(sample.getParam());
}

TEST(Software265EncoderTest, RefusesInputItCannotEncode) {
  KZPLAT::LogCapture log;
  Software265Encoder encoder(hevcParam(320, 240, 500000, 30));
  ASSERT_TRUE(encoder.isOpen());
  // Large enough for the biggest case, 640x480 with 460800 bytes, so rawFrame never copies from
  // beyond its end.
  const std::vector<uint8_t> bytes(640 * 480 * 3 / 2, 100);
  struct Case {
    const char* what;
    int32_t format;
    uint16_t width, height;
    uint32_t size;
    const char* line;
  };
  // The sizes in the expected lines follow from the picture: 320 * 240 * 3 / 2 is 115200, and the
  // short buffer has 76800 bytes, which is the luma plane alone.
  const Case cases[] = {
      {"NV12 is not converted here", KZME::kPixelFormatNV12, 320, 240, 320 * 240 * 3 / 2, "size = 115200 res"},
      {"no height", KZME::kPixelFormatI420, 320, 0, 320 * 240 * 3 / 2, "sample format 6"},
      {"another size", KZME::kPixelFormatI420, 640, 480, 640 * 480 * 3 / 2, "res = 640x480, encoder param 320x240"},
      // Fewer bytes than the planes need would be read past their end.
      {"short buffer", KZME::kPixelFormatI420, 320, 240, 320 * 240, "size = 76800 res = 320x240"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a line logged by an earlier one cannot satisfy the checks.
    log.clear();
    EXPECT_EQ(encoder.encode(false, rawFrame(c.format, c.width, c.height, bytes.data(), c.size)), nullptr) << c.what;
    EXPECT_TRUE(log.contains("Software265Encoder: invalid input buffer")) << c.what;
    EXPECT_TRUE(log.contains(c.line)) << c.what;
  }
  EXPECT_EQ(encoder.encode(false, nullptr), nullptr);
  // Refused input must not be counted as encoded.
  EXPECT_EQ(encoder.statics()._encodedFrames, 0u);
}

// 720p pattern frames: every frame decodes at its size above a quality
// floor, the first and the requested key frames are IDR pictures behind
// their parameter sets, and a stream cut at the requested one decodes alone.
TEST(Software265EncoderTest, PatternFramesDecodeWithForcedKeyFrames) {
  constexpr int kWidth = 1280, kHeight = 720, kFrames = 16, kForcedAt = 11;
  const auto source = patternFrames(kWidth, kHeight, kFrames);
  ASSERT_EQ(source.size(), size_t(kFrames));
  // Frames come at their rate, as from a camera: the frame-level rate
  // control drains its buffer by the clock.
  KZPLAT::ManualClock clock;
  // Ten frames per second match the 100 ms the clock moves after each input.
  Software265Encoder encoder(hevcParam(kWidth, kHeight, 4000000, 10));
  ASSERT_TRUE(encoder.isOpen());
  CollectingCallback callback;
  encoder.setCallback(&callback);
  // Holds the input index of each output. Skipped inputs shift the outputs: if input 1 gave
  // nothing, sourceOf would start 0, 2, and output 1 must be compared with source 2.
  std::vector<size_t> sourceOf;
  for (int i = 0; i < kFrames; ++i) {
    const size_t before = callback.frames.size();
    encoder.encodeAsync(i == kForcedAt,
                        rawFrame(KZME::kPixelFormatI420, kWidth, kHeight, source[i].data(), uint32_t(source[i].size())));
    // This works because the callback is expected to run before encodeAsync returns, so a longer
    // list means that this very input gave a frame.
    if (callback.frames.size() > before) sourceOf.push_back(size_t(i));
    clock.advanceMs(100);
  }
  ASSERT_EQ(callback.frames.size() + size_t(callback.empty), size_t(kFrames));
  // The frame-level control skips a few frames behind each key frame; a
  // requested key frame is never skipped.
  EXPECT_GE(callback.frames.size(), size_t(kFrames) * 2 / 3);

  std::vector<size_t> keys;
  for (size_t i = 0; i < callback.frames.size(); ++i) {
    const KZPLAT::Sample& frame = *callback.frames[i];
    EXPECT_EQ(paramOf(frame).type, 98);
    EXPECT_EQ(paramOf(frame).frameType, 0u);
    if (paramOf(frame).isKeyFrame) {
      keys.push_back(sourceOf[i]);
      EXPECT_TRUE(startsWithParameterSetsAndIdr(frame)) << "frame " << i;
    } else {
      // A frame between key frames is a single slice of type 1, with no parameter sets repeated in
      // front of it.
      EXPECT_EQ(nalTypesOf(frame), std::vector<int>{1}) << "frame " << i;
    }
  }
  EXPECT_EQ(keys, (std::vector<size_t>{0, size_t(kForcedAt)}));
  EXPECT_EQ(encoder.statics()._outputKeyFrames, 2u);

  const Decoded decoded = decodeStream(callback.frames, kWidth, kHeight);
  ASSERT_EQ(decoded.frames.size(), callback.frames.size());
  ASSERT_EQ(decoded.probe.size(), callback.frames.size());
  for (size_t i = 0; i < decoded.probe.size(); ++i) {
    // Worked out from the input index and not from the sample's own flag, so ffprobe's reading of
    // the stream is an independent check.
    const bool key = sourceOf[i] == 0 || sourceOf[i] == size_t(kForcedAt);
    EXPECT_EQ(decoded.probe[i], std::string(key ? "1" : "0") + ",1280,720") << "frame " << i;
    EXPECT_GT(psnr(decoded.frames[i], source[sourceOf[i]]), 32.0) << "frame " << i;
  }
  const size_t forced = size_t(std::find(sourceOf.begin(), sourceOf.end(), size_t(kForcedAt)) - sourceOf.begin());
  // The tail starts at the requested key frame. It has to decode without the earlier samples, so
  // none of its frames may refer back past that point.
  const std::vector<std::shared_ptr<KZPLAT::Sample>> tail(callback.frames.begin() + forced, callback.frames.end());
  EXPECT_EQ(decodeStream(tail, kWidth, kHeight).frames.size(), tail.size());
}

// Bytes of the non-key frames among the last `measured` of `frames` inputs.
// Frames are paced by `clock` at the encoder's frame rate.
size_t encodeAndMeasure(Software265Encoder& encoder, KZPLAT::ManualClock& clock,
                        const std::vector<std::vector<uint8_t>>& source, size_t& next, int frames, int measured,
                        std::vector<std::shared_ptr<KZPLAT::Sample>>* out = nullptr) {
  size_t bytes = 0;
  // The caller keeps next between calls, so a second call goes on in the source where the first
  // one ended, and the modulo starts the source over when it runs out.
  for (int i = 0; i < frames; ++i, ++next) {
    // The rate is read from the encoder each time and so follows a reconfiguration. The step is
    // cut to whole milliseconds: 33 at 30 frames per second, 66 at 15.
    clock.advanceMs(uint64_t(1000.0 / encoder.param().frameRate));
    const auto& frame = source[next % source.size()];
    auto result = encoder.encode(false, rawFrame(KZME::kPixelFormatI420, encoder.param().width,
                                                 encoder.param().height, frame.data(), uint32_t(frame.size())));
    // A skipped input adds no bytes but still uses up one of the frames.
    if (!result) continue;
    // With 30 frames and 15 measured, inputs 15 to 29 count; with 0 measured, none do. Key frames
    // are left out because their size would hide the rate of the others.
    if (i >= frames - measured && !paramOf(*result).isKeyFrame) bytes += result->getUsedSize();
    if (out) out->push_back(result);
  }
  return bytes;
}

TEST(Software265EncoderTest, BitRateChangeMovesTheMeasuredRate) {
  // The noise changes from frame to frame and cannot be predicted, so the frames stay costly
  // enough for the bit rate to limit their size. The 60 frames give each of the two runs 30 of its
  // own.
  const auto source = patternFrames(640, 360, 60, "noise=alls=30:allf=t");
  KZPLAT::ManualClock clock;
  Software265Encoder encoder(hevcParam(640, 360, 250000, 15));
  ASSERT_TRUE(encoder.isOpen());
  size_t next = 0;
  // The first 15 frames let the rate control settle before bytes are counted.
  const size_t low = encodeAndMeasure(encoder, clock, source, next, 30, 15);
  VideoEncoderParameter higher = encoder.param();
  higher.bitRate[0] = 1500000;
  ASSERT_TRUE(encoder.reconfig(higher));
  EXPECT_EQ(encoder.param().bitRate[0], 1500000);
  const size_t high = encodeAndMeasure(encoder, clock, source, next, 30, 15);
  // The bit rate rises sixfold, from 250000 to 1500000. Asking for only three times the bytes
  // leaves room for the rate control to miss its target.
  EXPECT_GT(high, 3 * low) << low << " bytes at 250 kbit/s, " << high << " at 1.5 Mbit/s";
}

TEST(Software265EncoderTest, FrameRateChangeKeepsTheStreamDecodable) {
  KZPLAT::LogCapture log;
  const auto source = patternFrames(640, 360, 20);
  KZPLAT::ManualClock clock;
  Software265Encoder encoder(hevcParam(640, 360, 800000, 30));
  ASSERT_TRUE(encoder.isOpen());
  std::vector<std::shared_ptr<KZPLAT::Sample>> frames;
  size_t next = 0;
  // Nothing is measured here; the call only collects samples for the stream that is decoded at the
  // end.
  encodeAndMeasure(encoder, clock, source, next, 10, 0, &frames);

  // Within 20 % the frame rate is left alone; the reconfiguration is no
  // failure for it (a bit rate coming with it still goes in).
  EXPECT_FALSE(encoder.updateFrameRate(25));
  VideoEncoderParameter close = encoder.param();
  close.frameRate = 25;
  close.bitRate[0] = 300000;
  EXPECT_TRUE(encoder.reconfig(close));
  EXPECT_FLOAT_EQ(encoder.param().frameRate, 30);
  EXPECT_EQ(encoder.param().bitRate[0], 300000);
  // A rate the library refuses leaves the record at the rate it runs.
  EXPECT_FALSE(encoder.updateFrameRate(-5));
  EXPECT_FLOAT_EQ(encoder.param().frameRate, 30);

  VideoEncoderParameter slower = encoder.param();
  // Half the rate is well past the 20 % limit, so this change has to go through.
  slower.frameRate = 15;
  ASSERT_TRUE(encoder.reconfig(slower));
  EXPECT_FLOAT_EQ(encoder.param().frameRate, 15);
  EXPECT_TRUE(log.contains("Software265Encoder: updateFrameRate to 15.000000 OK"));
  encodeAndMeasure(encoder, clock, source, next, 10, 0, &frames);
  // Of the 20 inputs up to eight may be skipped.
  ASSERT_GE(frames.size(), 12u);
  // The samples from before and after the change are decoded as one stream, so the new rate must
  // not break references to earlier frames.
  EXPECT_EQ(decodeStream(frames, 640, 360).frames.size(), frames.size());
}

// A layer count changes in place; with a frame rate changed at the same
// time both reach the library.
TEST(Software265EncoderTest, LayerCountChangesInPlace) {
  KZPLAT::LogCapture log;
  Software265Encoder encoder(hevcParam(320, 240, 300000, 30));
  ASSERT_TRUE(encoder.isOpen());
  const int open = Software265Encoder::openEncoders();
  // Opening the encoder has logged its own lines, and the check for "open encoder total encoder
  // count" below needs a log without them.
  log.clear();
  VideoEncoderParameter layered = encoder.param();
  // A bit rate in the second entry is what makes layerCount() return 2.
  layered.bitRate[1] = 200000;
  ASSERT_TRUE(encoder.reconfig(layered));
  EXPECT_TRUE(log.contains("Software265Encoder: reconfig encoder - layer changed"));
  EXPECT_TRUE(log.contains("Software265Encoder: change temporal layer succeed"));
  EXPECT_FALSE(log.contains("reopen"));
  EXPECT_FALSE(log.contains("open encoder total encoder count"));
  EXPECT_EQ(Software265Encoder::openEncoders(), open);
  EXPECT_EQ(encoder.param().layerCount(), 2);

  VideoEncoderParameter both = encoder.param();
  both.bitRate[2] = 100000;
  both.frameRate = 15;
  EXPECT_TRUE(encoder.reconfig(both));
  EXPECT_EQ(encoder.param().layerCount(), 3);
  EXPECT_FLOAT_EQ(encoder.param().frameRate, 15);
  EXPECT_TRUE(log.contains("Software265Encoder: updateFrameRate to 15.000000 OK"));

  // A pixel-format change counts as another field: the encoder reopens.
  log.clear();
  VideoEncoderParameter nv12 = encoder.param();
  nv12.pixelFormat = KZME::kPixelFormatNV12;
  EXPECT_TRUE(encoder.reconfig(nv12));
  EXPECT_TRUE(log.contains("Software265Encoder: reconfig encoder - reopen"));
  // The count is unchanged after the reopen, so the old encoder must have been closed as well as
  // the new one opened.
  EXPECT_EQ(Software265Encoder::openEncoders(), open);
}

TEST(Software265EncoderTest, RecordingStreamHasAThreeSecondIntraPeriod) {
  KZPLAT::LogCapture log;
  VideoEncoderParameter param = hevcParam(64, 64, 200000, 25);
  param.recordingStream = true;
  Software265Encoder encoder(param);
  ASSERT_TRUE(encoder.isOpen());
  // Three seconds at 25 frames per second are 75 frames.
  EXPECT_EQ(encoder.param().intraPeriod, 75);
  // With the frame-level control off no frame is skipped, so the loop can demand an output for
  // each input and needs no clock.
  EXPECT_FALSE(encoder.frameRcOn());
  EXPECT_TRUE(log.contains("Software265Encoder::openEncoder rs=1"));
  EXPECT_TRUE(log.contains("intraPeriod=75"));
  std::vector<uint8_t> frame(64 * 64 * 3 / 2);
  std::vector<int> keys;
  for (int i = 0; i < 80; ++i) {
    // Moves the luma ramp on by 5 for each frame, wrapping at 256, while the chroma stays at zero.
    for (size_t p = 0; p < 64 * 64; ++p) frame[p] = uint8_t(p + 5 * i);
    auto out = encoder.encode(false, rawFrame(KZME::kPixelFormatI420, 64, 64, frame.data(), uint32_t(frame.size())));
    ASSERT_NE(out, nullptr) << "frame " << i;
    if (paramOf(*out).isKeyFrame) keys.push_back(i);
  }
  // 80 inputs reach past the second key frame at 75 but not to a third at 150.
  EXPECT_EQ(keys, (std::vector<int>{0, 75}));
}

// The library's output is copied whole however large: a 1080p noise key
// frame at a high rate is larger than the first output buffer.
TEST(Software265EncoderTest, KeyFrameLargerThanTheFirstBufferComesOutWhole) {
  constexpr int kWidth = 1920, kHeight = 1080;
  std::vector<uint8_t> noise(size_t(kWidth) * kHeight * 3 / 2);
  // A fixed seed makes the noise the same in each run. The top byte is used because the low bits
  // of such a generator repeat after short periods.
  uint32_t seed = 7;
  for (uint8_t& byte : noise) {
    seed = seed * 1664525u + 1013904223u;
    byte = uint8_t(seed >> 24);
  }
  // A billion bits per second at 30 frames is about 4.17 million bytes a frame, more than the
  // 3110400 bytes of the raw picture, so the rate does not force the key frame to be small.
  Software265Encoder encoder(hevcParam(kWidth, kHeight, 1000000000, 30));
  ASSERT_TRUE(encoder.isOpen());
  auto out = encoder.encode(false, rawFrame(KZME::kPixelFormatI420, kWidth, kHeight, noise.data(),
                                            uint32_t(noise.size())));
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(paramOf(*out).isKeyFrame);
  EXPECT_GT(out->getUsedSize(), Software265Encoder::kOutBufferBytes);
  // The buffer must have grown to hold the frame, not cut it to the first capacity.
  EXPECT_GE(encoder.outBufferCapacity(), out->getUsedSize());
  const Decoded decoded = decodeStream({out}, kWidth, kHeight);
  ASSERT_EQ(decoded.frames.size(), 1u);
  // The floor is lower than for the pattern frames because noise is much harder to compress.
  EXPECT_GT(psnr(decoded.frames[0], noise), 25.0);
}

// A size the library refuses leaves the wrapper closed and the count of
// open encoders where it was; a later valid record opens it.
TEST(Software265EncoderTest, FailedOpenKeepsTheEncoderCount) {
  KZPLAT::LogCapture log;
  const int open = Software265Encoder::openEncoders();
  // Both sides are odd, and 4:2:0 chroma has half the width and half the height of the luma.
  Software265Encoder encoder(hevcParam(321, 241, 300000, 30));
  EXPECT_FALSE(encoder.isOpen());
  EXPECT_TRUE(log.contains("Software265Encoder: fail to create encoder"));
  EXPECT_EQ(Software265Encoder::openEncoders(), open);
  std::vector<uint8_t> frame(320 * 240 * 3 / 2, 90);
  // The frame itself is well formed, so the null result comes from the closed encoder and not from
  // the input check.
  EXPECT_EQ(encoder.encode(false, rawFrame(KZME::kPixelFormatI420, 320, 240, frame.data(), uint32_t(frame.size()))),
            nullptr);
  EXPECT_TRUE(log.contains("Software265Encoder: encoder is not initialized"));

  // On a closed wrapper reconfig has to open the encoder, so the count goes up by one and the
  // frame refused above is now encoded.
  ASSERT_TRUE(encoder.reconfig(hevcParam(320, 240, 300000, 30)));
  EXPECT_EQ(Software265Encoder::openEncoders(), open + 1);
  EXPECT_NE(encoder.encode(false, rawFrame(KZME::kPixelFormatI420, 320, 240, frame.data(), uint32_t(frame.size()))),
            nullptr);
}

}  // namespace software265_encoder_test
}  // namespace KZVF
