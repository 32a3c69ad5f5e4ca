// Encoder output to access-unit samples, and the encoder and decoder
// counters with their static-picture check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/CodecStatics.h"
#include "media_engine/src/Video/StreamBufferBuilder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies only the used bytes. The sample's capacity is larger than its content, so getSize() would
// bring in bytes the builder never wrote.
Bytes builderOutput(const std::shared_ptr<KZPLAT::Sample>& sample) {
  return Bytes(sample->getData(), sample->getData() + sample->getUsedSize());
}

// One builder serves all cases in turn, so a key flag or layer left over from one access unit
// would show in the next. For instance, the layer 2 case is followed by one that must fall back to
// the source's layer 1.
TEST(StreamBufferBuilder, H264Cases) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes output;
    bool key;
    uint32_t layer;
    const char* log;  // nullptr: no key-frame line
  };
  // Units get 4-byte start codes, while SEI (0x06), AUD (0x09) and prefix units (0x6E) are
  // dropped: in the first case, 6 + 6 + 7 = 19 bytes remain. The temporal id is the top three bits
  // of the prefix unit's last byte: 0x40 >> 5 is 2 and 0x20 >> 5 is 1. Input without a start code
  // still yields a sample, but an empty one.
  const Case cases[] = {
      {"sps pps sei idr, 3-byte codes",
       {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x65, 0x88, 0x84},
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84},
       true,
       0,
       "H264StreamBufferBuilder: output key frame with SPS:1 PPS:1 IDR:1 size 19"},
      {"prefix temporal id 2 before a P slice",
       {0, 0, 0, 1, 0x6E, 0x80, 0x00, 0x40, 0, 0, 0, 1, 0x41, 0x9A, 0x22},
       {0, 0, 0, 1, 0x41, 0x9A, 0x22},
       false,
       2,
       nullptr},
      {"aud dropped, source layer kept",
       {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A},
       {0, 0, 0, 1, 0x41, 0x9A},
       false,
       1,
       nullptr},
      {"prefix layer 1 before an IDR: key frames are layer 0",
       {0, 0, 0, 1, 0x6E, 0x80, 0x00, 0x20, 0, 0, 0, 1, 0x65, 0x88},
       {0, 0, 0, 1, 0x65, 0x88},
       true,
       0,
       "SPS:0 PPS:0 IDR:1 size 6"},
      {"no start code", {0x41, 0x9A, 0x22}, {}, false, 1, nullptr},
  };
  KZME::VideoSampleParam source;
  source.pts_ms = 123456;
  source.pts_ns = 789;
  source.rotation = 2;
  source.sarW = 4;
  source.sarH = 3;
  source.orig_w = 1280;
  source.orig_h = 720;
  source.auxFlag2 = 5;
  // The layer expected whenever the stream has no prefix unit and is not a key frame.
  source.frameType = 1;
  source.dbTs = 42;
  KZVF::H264StreamBufferBuilder builder;
  for (const Case& c : cases) {
    KZPLAT::LogCapture capture;
    auto sample = builder.build(c.input.data(), uint32_t(c.input.size()), source);
    ASSERT_TRUE(sample) << c.name;
    EXPECT_EQ(builderOutput(sample), c.output) << c.name;
    // A 3-byte start code grows by one byte on output, so the result can be longer than the input.
    // The capacity must leave at least 128 bytes beyond the input size.
    EXPECT_GE(sample->getSize(), c.input.size() + 128) << c.name;
    EXPECT_TRUE(sample->isCheckWordIntact());
    const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(sample->getParam());
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->isKeyFrame, c.key) << c.name;
    EXPECT_EQ(param->frameType, c.layer) << c.name;
    EXPECT_EQ(param->pts_ms, 123456u);
    // The decode time is not set in the source; the builder takes it from pts_ms.
    EXPECT_EQ(param->dts, 123456);
    EXPECT_EQ(param->pts_ns, 789u);
    EXPECT_EQ(param->rotation, 2);
    EXPECT_EQ(param->orig_w, 1280);
    EXPECT_EQ(param->auxFlag2, 5);
    EXPECT_EQ(param->dbTs, 42u);
    EXPECT_EQ(param->fmt, KZME::kPixelFormatH264);
    // Checks both directions: key frames write the line, other frames must not.
    EXPECT_EQ(capture.contains("output key frame"), c.log != nullptr) << c.name;
    if (c.log) {
      EXPECT_TRUE(capture.contains(c.log)) << c.name;
    }
  }
}

// In H.265 the unit type is (first byte >> 1) & 0x3F, so 0x26 is an IDR (19) and 0x2A a CRA (21).
// The layer is the low three bits of the second byte minus one: 0x03 gives 2.
TEST(StreamBufferBuilder, H265Cases) {
  const Bytes vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C};
  const Bytes sps = {0, 0, 0, 1, 0x42, 0x01, 0x01};
  // Deliberately has a 3-byte start code; pps4 below is the same unit as it should come out.
  const Bytes pps = {0, 0, 1, 0x44, 0x01, 0xC1};
  const Bytes sei = {0, 0, 0, 1, 0x4E, 0x01, 0x05};
  const Bytes aud = {0, 0, 0, 1, 0x46, 0x01, 0x50};
  const Bytes idr = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
  const Bytes cra = {0, 0, 0, 1, 0x2A, 0x01, 0xAF};
  const Bytes trailLayer2 = {0, 0, 0, 1, 0x02, 0x03, 0xD0};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Bytes pps4 = {0, 0, 0, 1, 0x44, 0x01, 0xC1};
  struct Case {
    const char* name;
    Bytes input;
    Bytes output;
    bool key;
    uint32_t layer;
    bool logged;
  };
  // The CRA case keeps the flag and the log apart: the line is written although isKeyFrame stays
  // false. In the last case a dropped SEI of layer 0 follows the slice and must not replace its
  // layer 2.
  const Case cases[] = {
      {"vps sps pps idr", join({aud, vps, sps, pps, sei, idr}), join({vps, sps, pps4, idr}), true, 0, true},
      {"vps sps pps cra is not key", join({vps, sps, pps, cra}), join({vps, sps, pps4, cra}), false, 0, true},
      {"layer of the last unit", join({trailLayer2, sei}), trailLayer2, false, 2, false},
  };
  KZME::VideoSampleParam source;
  source.pts_ms = 99;
  source.dbTs = 7;
  KZVF::H265StreamBufferBuilder builder;
  for (const Case& c : cases) {
    KZPLAT::LogCapture capture;
    auto sample = builder.build(c.input.data(), uint32_t(c.input.size()), source);
    ASSERT_TRUE(sample) << c.name;
    EXPECT_EQ(builderOutput(sample), c.output) << c.name;
    const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(sample->getParam());
    EXPECT_EQ(param->isKeyFrame, c.key) << c.name;
    EXPECT_EQ(param->frameType, c.layer) << c.name;
    EXPECT_EQ(param->dbTs, 0u) << c.name;  // not carried on H.265
    EXPECT_EQ(param->dts, 99);
    EXPECT_EQ(capture.contains("H265StreamBufferBuilder: output key frame"), c.logged) << c.name;
  }
}

// One second holds 25 * 40000 = 1000000 bytes. Multiplied by 8 and by 1000 for milliseconds that
// is 8000000000, which in 32 bits wraps to 3705032704, the source of the 3.7 Mbit/s named below.
TEST(EncoderStatics, RatesAboveFourMegabitsDoNotWrap) {
  KZPLAT::ManualClock clock;
  KZVF::EncoderStatics statics;
  KZME::VideoSampleParam layer1;
  layer1.frameType = 1;
  // 8 Mbit/s: 25 frames of 40000 bytes per second.
  for (int second = 0; second < 6; ++second) {
    for (int frame = 0; frame < 25; ++frame) {
      statics.InputPoint();
      // Frame 0 of each second is the key frame, 6 in total. Odd frames carry layer 1, 12 a second
      // or 72; the 13 even ones pass no parameters and count as layer 0, giving 78.
      statics.OutputPoint(frame == 0, 40000, 3, frame % 2 ? &layer1 : nullptr, 8000000, 25.0f);
      clock.advanceMs(40);
    }
    // Stretches each round to 1001 ms, slightly over a full second; the rate stays close to 8
    // Mbit/s.
    clock.advanceMs(1);
  }
  // An output of zero bytes counts as a skipped frame. It joins no layer: 72 + 78 is exactly the
  // 150 real frames.
  statics.OutputPoint(false, 0, 0, nullptr, 8000000, 25.0f);
  EXPECT_GT(statics.currentBitrate(), 7500000u);  // 32-bit products wrap to about 3.7 Mbit/s
  EXPECT_LT(statics.currentBitrate(), 8500000u);
  EXPECT_EQ(statics._codecSkipped, 1u);
  EXPECT_EQ(statics._outputKeyFrames, 6u);
  EXPECT_EQ(statics._layerFrames[1], 72u);
  EXPECT_EQ(statics._layerFrames[0], 78u);
  // Still the 3 passed with the real frames, although the skipped call passed 0.
  EXPECT_EQ(statics._encodeMs[0], 3u);
  statics.clearPoint();
  EXPECT_EQ(statics._totalBytes, 0u);
  EXPECT_EQ(statics.currentBitrate(), 0u);
}

TEST(DecoderStatics, StaticRunsAndSmallPictures) {
  KZVF::DecoderStatics statics;
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0xCBF43926 is the published check value of the common CRC-32 for the digits 1 to 9.
  EXPECT_EQ(statics.crc32(check, 9), 0xCBF43926u);

  KZPLAT::LogCapture capture;
  const uint32_t stride = 16, height = 16;
  Bytes a(stride * height, 10), b(stride * height, 20);
  // Runs end when a different picture arrives; the 1st and 11th runs are logged.
  for (int run = 0; run < 11; ++run) {
    statics.OutputPoint(a.data(), stride, height, 1);
    statics.OutputPoint(a.data(), stride, height, 1);
    statics.OutputPoint(a.data(), stride, height, 1);
    statics.OutputPoint(b.data(), stride, height, 1);
    // The next run opens with the picture that ended this one. Later runs therefore hold four
    // equal pictures, or three repeats, against two repeats in the first, which is why only the
    // first log check names a maximum.
    std::swap(a, b);
  }
  EXPECT_EQ(statics._staticRuns, 11u);
  EXPECT_EQ(capture.count("meet 1 times static image, max static image count 2"), 1u);
  EXPECT_EQ(capture.count("meet 11 times static image"), 1u);
  // Counts all lines of this kind, so the nine runs between the first and the eleventh must have
  // logged nothing.
  EXPECT_EQ(capture.count("times static image, max"), 2u);

  // Pictures of 1 to 3 rows have no row height/4 - 1: only counted (ASan
  // catches a read before the picture).
  for (uint32_t rows = 1; rows < 4; ++rows) {
    std::vector<uint8_t> small(stride * rows, 1);
    const uint32_t before = statics._decodedFrames;
    // OutputPoint returns the running frame count, so even a picture too small for the check
    // raises it by one.
    EXPECT_EQ(statics.OutputPoint(small.data(), stride, rows, 1), before + 1);
  }
  statics.clearPoint();
  EXPECT_EQ(statics._decodedFrames, 0u);
  // Clearing the counters must leave the checksum working, as the object is used again afterwards.
  EXPECT_EQ(statics.crc32(check, 9), 0xCBF43926u);
}

}  // namespace
