#include "compat/src/Xin265.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"

namespace {

// A detailed texture scrolling by a few pixels per picture: motion that the
// encoder can follow, with `detail` setting how much there is to code.
struct TestPicture {
  static constexpr int kTexture = 512;
  TestPicture(int width, int height, int detail) : width(width), height(height) {
    texture.resize(kTexture * kTexture);
    uint32_t seed = 12345u;
    for (int row = 0; row < kTexture; ++row) {
      for (int col = 0; col < kTexture; ++col) {
        seed = seed * 1664525u + 1013904223u;
        const int value = 64 + (col + row) / 8 + int(seed >> 24) % (detail + 1) - detail / 2;
        texture[size_t(row) * kTexture + col] = uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
      }
    }
    planes.resize(size_t(width) * height * 3 / 2);
  }
  Xin265Picture next() {
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        planes[size_t(row) * width + col] =
            texture[size_t((row + index) % kTexture) * kTexture + (col + 3 * index) % kTexture];
      }
    }
    const size_t chroma = size_t(width / 2) * (height / 2);
    for (size_t i = 0; i < chroma; ++i) {
      planes[size_t(width) * height + i] = uint8_t(128 + (i / 16 + index) % 32);
      planes[size_t(width) * height + chroma + i] = uint8_t(96 + (i / 8) % 64);
    }
    ++index;
    const uint8_t* y = planes.data();
    return Xin265Picture{y, y + size_t(width) * height, y + size_t(width) * height + chroma, width, height, width,
                         width / 2};
  }
  int width, height, index = 0;
  std::vector<uint8_t> texture;
  std::vector<uint8_t> planes;
};

std::vector<int> nalTypes(const uint8_t* data, int length) {
  std::vector<int> types;
  for (int i = 0; i + 4 < length; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      types.push_back((data[i + 3] >> 1) & 0x3F);
      i += 3;
    }
  }
  return types;
}

// The entropy_coding_sync_enabled_flag (wavefront rows) of the first PPS.
int ppsWavefrontFlag(const std::vector<uint8_t>& stream) {
  for (size_t i = 0; i + 5 < stream.size(); ++i) {
    if (!(stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && ((stream[i + 3] >> 1) & 0x3F) == 34)) {
      continue;
    }
    std::vector<uint8_t> rbsp;
    int zeros = 0;
    for (size_t j = i + 5; j < stream.size(); ++j) {
      if (j + 2 < stream.size() && stream[j] == 0 && stream[j + 1] == 0 && stream[j + 2] == 1) break;
      if (zeros >= 2 && stream[j] == 3) {  // emulation prevention
        zeros = 0;
        continue;
      }
      zeros = stream[j] == 0 ? zeros + 1 : 0;
      rbsp.push_back(stream[j]);
    }
    size_t bit = 0;
    auto u = [&](int n) {
      int value = 0;
      for (int k = 0; k < n; ++k, ++bit) {
        const int b = bit / 8 < rbsp.size() ? (rbsp[bit / 8] >> (7 - bit % 8)) & 1 : 1;
        value = (value << 1) | b;
      }
      return value;
    };
    auto ue = [&]() {
      int leading = 0;
      while (leading < 31 && u(1) == 0) ++leading;
      return (1 << leading) - 1 + u(leading);
    };
    ue();  // pps id
    ue();  // sps id
    u(1 + 1 + 3 + 1 + 1);
    ue();
    ue();
    ue();  // init_qp_minus26 (signedness does not matter here)
    u(2);
    if (u(1)) ue();  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
    ue();
    ue();
    u(1 + 1 + 1 + 1);
    const int tiles = u(1);
    if (tiles) return -1;
    return u(1);
  }
  return -1;
}

// VPS, SPS, PPS and an IDR slice.
bool isKeyPicture(const std::vector<int>& types) {
  return types.size() == 4 && types[0] == 32 && types[1] == 33 && types[2] == 34 &&
         (types[3] == 19 || types[3] == 20);
}

std::vector<std::string> gLogLines;

void collectLog(int level, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gLogLines.push_back(std::to_string(level) + " " + text);
}

struct Xin265EncoderTest : ::testing::Test {
  void SetUp() override {
    gLogLines.clear();
    ASSERT_EQ(Xin265SetDefaultParam(&param), 0);
    param.width = 320;
    param.height = 240;
    param.framerate = 30;
    param.bitrate = 400000;
    param.pfXinLogEntry = collectLog;
  }
  void TearDown() override { Xin265EncoderDelete(handle); }

  void open() { ASSERT_EQ(Xin265EncoderCreate(&handle, &param), 0); }
  // Encodes one picture; appends it to the stream and returns its NAL types.
  std::vector<int> encode(TestPicture& source) {
    Xin265Picture picture = source.next();
    Xin265Output output{};
    EXPECT_EQ(Xin265EncodeFrame(handle, &picture, &output), 0);
    EXPECT_EQ(output.temporalLayer, 0);
    if (output.length <= 0) return {};
    stream.insert(stream.end(), output.data, output.data + output.length);
    return nalTypes(output.data, output.length);
  }
  int control(int32_t command, float frameRate = 0, int32_t bitRate = 0, int32_t layers = 0) {
    Xin265Control record{command, frameRate, bitRate, layers};
    return Xin265ControlOption(handle, &record);
  }
  // ffprobe's reading of the stream: one "key,type" entry per frame.
  std::vector<std::string> probe() {
    KZPLAT::test::TempDir dir("xin265");
    const std::string file = dir.file("stream.hevc");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                 std::streamsize(stream.size()));
    std::string out;
    EXPECT_EQ(KZPLAT::test::runCommand("ffprobe -v error -select_streams v -show_entries frame=key_frame,pict_type "
                                       "-of csv=p=0 " + file, &out), 0);
    std::vector<std::string> frames;
    std::string line;
    for (char c : out) {
      if (c == '\n') {
        if (!line.empty()) frames.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return frames;
  }

  Xin265Param param{};
  XIN265_HANDLE handle = nullptr;
  std::vector<uint8_t> stream;
};

TEST(Xin265Test, RecordKeepsItsLayoutAndDefaults) {
  EXPECT_GE(sizeof(Xin265Param), 196u);
  Xin265Param param;
  ASSERT_EQ(Xin265SetDefaultParam(&param), 0);
  EXPECT_EQ(param.bFrameNum, 0);
  EXPECT_EQ(param.bitDepth, 8);
  EXPECT_EQ(param.numTileCols, 1);
  EXPECT_EQ(param.numTileRows, 1);
  EXPECT_EQ(param.pfXinLogEntry, nullptr);
  EXPECT_NE(Xin265SetDefaultParam(nullptr), 0);
}

TEST_F(Xin265EncoderTest, RefusedRecordsLeaveNoHandle) {
  struct Case {
    const char* what;
    void (*change)(Xin265Param&);
  };
  const Case cases[] = {
      {"odd width", [](Xin265Param& p) { p.width = 321; }},
      {"no height", [](Xin265Param& p) { p.height = 0; }},
      {"B frames", [](Xin265Param& p) { p.bFrameNum = 2; }},
      {"10-bit", [](Xin265Param& p) { p.bitDepth = 10; }},
      {"no frame rate", [](Xin265Param& p) { p.framerate = 0; }},
      {"rate control without a rate", [](Xin265Param& p) { p.bitrate = 0; }},
  };
  for (const Case& c : cases) {
    Xin265Param record = param;
    c.change(record);
    XIN265_HANDLE made = reinterpret_cast<XIN265_HANDLE>(&record);
    gLogLines.clear();
    EXPECT_NE(Xin265EncoderCreate(&made, &record), 0) << c.what;
    EXPECT_EQ(made, nullptr) << c.what;
    EXPECT_FALSE(gLogLines.empty()) << c.what;
  }
  EXPECT_NE(Xin265EncoderCreate(nullptr, &param), 0);
  EXPECT_EQ(Xin265EncoderDelete(nullptr), 0);
}

// Key frames are IDR pictures behind VPS, SPS and PPS, the first and the
// requested ones; everything else is a P picture of layer 0 with no SEI and
// no delimiter, and each picture comes out of its own call.
TEST_F(Xin265EncoderTest, StreamHasOnlyIdrAndPPicturesAndForcedKeyFrames) {
  open();
  TestPicture source(param.width, param.height, 8);
  for (int i = 0; i < 12; ++i) {
    if (i == 5 || i == 9) {
      ASSERT_EQ(control(kXin265RequestKeyFrame), 0);
    }
    if (i == 7) {
      ASSERT_EQ(control(kXin265SetLayerCount, 0, 0, 3), 0);
    }
    const std::vector<int> types = encode(source);
    if (i == 0 || i == 5 || i == 9) {
      EXPECT_TRUE(isKeyPicture(types)) << "picture " << i;
    } else {
      EXPECT_EQ(types, std::vector<int>{1}) << "picture " << i;
    }
  }
  const std::vector<std::string> frames = probe();
  ASSERT_EQ(frames.size(), 12u);
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool keyFrame = i == 0 || i == 5 || i == 9;
    EXPECT_EQ(frames[i], keyFrame ? "1,I" : "0,P") << "frame " << i;
  }
}

TEST_F(Xin265EncoderTest, IntraPeriodGivesIdrPictures) {
  param.intraPeriod = 4;
  open();
  TestPicture source(param.width, param.height, 8);
  for (int i = 0; i < 9; ++i) {
    const std::vector<int> types = encode(source);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(isKeyPicture(types), i % 4 == 0) << "picture " << i;
  }
}

// A new frame rate makes the encoder anew: the stream goes on with a fresh
// IDR picture and stays decodable as one stream.
TEST_F(Xin265EncoderTest, FrameRateChangeRestartsWithAKeyFrame) {
  open();
  TestPicture source(param.width, param.height, 8);
  for (int i = 0; i < 3; ++i) encode(source);
  ASSERT_EQ(control(kXin265SetFrameRate, 15.0f), 0);
  EXPECT_TRUE(isKeyPicture(encode(source)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(encode(source), std::vector<int>{1});
  EXPECT_EQ(probe().size(), 7u);
  // A rate libx265 cannot take leaves the working encoder in place.
  EXPECT_NE(control(kXin265SetFrameRate, -1.0f), 0);
  EXPECT_EQ(encode(source), std::vector<int>{1});
}

TEST_F(Xin265EncoderTest, BitRateChangeMovesTheRate) {
  param.bitrate = 100000;
  open();
  TestPicture source(param.width, param.height, 120);
  // Steady-state bytes of the last 15 of 30 pictures at each rate.
  auto steadyBytes = [&]() {
    size_t bytes = 0;
    for (int i = 0; i < 30; ++i) {
      const size_t start = stream.size();
      encode(source);
      if (i >= 15) bytes += stream.size() - start;
    }
    return bytes;
  };
  const size_t low = steadyBytes();
  ASSERT_EQ(control(kXin265SetBitRate, 0, 1000000), 0);
  const size_t high = steadyBytes();
  EXPECT_GT(high, 4 * low) << low << " bytes at 100 kbit/s, " << high << " at 1 Mbit/s";
  EXPECT_NE(control(kXin265SetBitRate, 0, 0), 0);
  EXPECT_NE(control(99), 0);
  EXPECT_EQ(probe().size(), 60u);
}

// Rate changes come in runs when bandwidth is short. The first one remakes
// the encoder at once; those within the next five seconds wait, the last of
// them winning, and cost one key frame together, or none of their own when a
// key frame is asked for meanwhile. The five seconds are time, not
// pictures: the record says 30 frames/s but only ten pictures a second
// reach the encoder (the caller drops frames to hold its rate), so the wait
// after the remake at 0.5 s ends with the picture at 5.5 s (index 54), not
// 150 pictures later.
TEST_F(Xin265EncoderTest, RunOfRateStepsCostsOneKeyFramePerSpacing) {
  KZPLAT::ManualClock clock;
  param.framerate = 30;
  open();
  TestPicture source(param.width, param.height, 8);
  std::vector<int> keys;
  int picture = 0;
  auto run = [&](int count) {
    for (int i = 0; i < count; ++i, ++picture) {
      clock.advanceMs(100);
      if (isKeyPicture(encode(source))) keys.push_back(picture);
    }
  };
  run(5);
  ASSERT_EQ(control(kXin265SetBitRate, 0, 200000), 0);  // at once
  run(5);
  ASSERT_EQ(control(kXin265SetBitRate, 0, 100000), 0);  // waits
  run(5);
  ASSERT_EQ(control(kXin265SetFrameRate, 36.0f), 0);  // joins the waiting change
  ASSERT_EQ(control(kXin265SetBitRate, 0, 150000), 0);
  run(45);
  EXPECT_EQ(keys, (std::vector<int>{0, 5, 54}));
  // A record libx265 cannot take is refused at once, waiting or not.
  EXPECT_NE(control(kXin265SetFrameRate, -1.0f), 0);

  ASSERT_EQ(control(kXin265SetBitRate, 0, 300000), 0);  // waits
  run(10);
  ASSERT_EQ(control(kXin265RequestKeyFrame), 0);  // takes the waiting change along
  run(70);
  EXPECT_EQ(keys, (std::vector<int>{0, 5, 54, 70}));
  EXPECT_EQ(probe().size(), size_t(picture));
}

TEST_F(Xin265EncoderTest, WavefrontFollowsTheRecord) {
  for (int wpp : {0, 1}) {
    Xin265EncoderDelete(handle);
    handle = nullptr;
    stream.clear();
    param.enableMultiThread = 1;
    param.threadNum = 2;
    param.enableWpp = wpp;
    open();
    TestPicture source(param.width, param.height, 8);
    encode(source);
    EXPECT_EQ(ppsWavefrontFlag(stream), wpp);
  }
}

TEST_F(Xin265EncoderTest, PictureOfAnotherSizeIsRefused) {
  open();
  TestPicture other(160, 120, 2);
  Xin265Picture picture = other.next();
  Xin265Output output{reinterpret_cast<const uint8_t*>(&picture), 5, 5};
  EXPECT_NE(Xin265EncodeFrame(handle, &picture, &output), 0);
  EXPECT_EQ(output.data, nullptr);
  EXPECT_EQ(output.length, 0);
  EXPECT_NE(Xin265EncodeFrame(handle, nullptr, &output), 0);
}

}  // namespace
