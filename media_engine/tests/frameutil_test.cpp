// Frame pacing, the conversion table, device-frame samples, and the capture
// sink's conversion of raw frames checked against libyuv's own output.

#include <gtest/gtest.h>

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kzplat/src/Sample.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSinkImp.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/FrameCopy.h"
#include "media_engine/src/Video/FrameRateController.h"
#include "media_engine/src/Video/TextureSample.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

using namespace KZME;

TEST(FrameRateController, KeepsFramesOnTheGrid) {
  KZVF::FrameRateController controller;
  controller.setTargetFrameRate(15);  // 66 ms
  std::vector<uint64_t> kept;
  for (uint64_t ts = 0; ts <= 231; ts += 33) {
    if (!controller.shouldDrop(ts)) kept.push_back(ts);
  }
  EXPECT_EQ(kept, (std::vector<uint64_t>{0, 66, 132, 198}));
  EXPECT_TRUE(controller.shouldDrop(263));  // before the slot at 264

  // Time stamps 10 s back are dropped until the grid is reached again.
  controller.setTargetFrameRate(30);
  EXPECT_FALSE(controller.shouldDrop(20000));
  EXPECT_FALSE(controller.shouldDrop(20033));
  EXPECT_TRUE(controller.shouldDrop(10066));
  EXPECT_FALSE(controller.shouldDrop(20066));

  controller.setTargetFrameRate(0);
  EXPECT_EQ(controller.getTargetFrameRate(), 15.0f);
}

TEST(VideoFormatConverter, FindFallsBackToTheLastRowOfAPair) {
  KZVF::VideoFormatConverter converter;
  EXPECT_TRUE(converter.find(kPixelFormatNV12, kPixelFormatI420, 1));
  EXPECT_EQ(converter.variant, 1);
  EXPECT_TRUE(converter.find(kPixelFormatRGB32, kPixelFormatI420, 1));
  EXPECT_EQ(converter.variant, 0);
  EXPECT_FALSE(converter.find(7, kPixelFormatI420, 0));
  KZVF::VideoFormatConverter none;
  uint8_t byte = 0;
  EXPECT_FALSE(none.convert(&byte, 1, nullptr, 0, nullptr, 0, 1, 1, &byte));
  // RGB24 has no default stride.
  ASSERT_TRUE(converter.find(kPixelFormatRGB24, kPixelFormatI420, 0));
  std::vector<uint8_t> out(KZVF::packedI420Size(2, 2));
  std::vector<uint8_t> rgb(12);
  EXPECT_FALSE(converter.convert(rgb.data(), 0, nullptr, 0, nullptr, 0, 2, 2, out.data()));
}

namespace {

struct FrameUtilCollector : IVideoPutHandler {
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    samples.push_back(sample);
  }
  std::vector<std::shared_ptr<KZPLAT::Sample>> samples;
};

struct Silent : IVideoCaptureSourceCallback {
  void onVideoSourceRequested(const std::string&, int32_t, uint32_t, uint32_t, float) override {}
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
};

// A raw picture of one format with libyuv's own I420 of it beside.
struct RawPicture {
  std::vector<uint8_t> bytes;  // exactly the picture, so ASan sees any over-read
  VideoCaptureFrame record;
  std::vector<uint8_t> expected;
};

RawPicture makePicture(int32_t format, int w, int h, std::mt19937& random) {
  RawPicture p;
  const int hw = (w + 1) / 2, hh = (h + 1) / 2;
  size_t size = 0;
  int stride = 0;
  switch (format) {
    case kPixelFormatRGB24: stride = w * 3; size = size_t(stride) * h; break;
    case kPixelFormatRGB32: stride = w * 4; size = size_t(stride) * h; break;
    case kPixelFormatYUY2: stride = hw * 4; size = size_t(stride) * h; break;
    case kPixelFormatI420: stride = w; size = size_t(w) * h + 2 * size_t(hw) * hh; break;
    case kPixelFormatNV12: stride = w; size = size_t(w) * h + size_t(hw) * 2 * hh; break;
  }
  p.bytes.resize(size);
  for (uint8_t& b : p.bytes) b = uint8_t(random());
  p.expected.assign(KZVF::packedI420Size(w, h), 0);
  uint8_t* y = p.expected.data();
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t(hw) * hh;
  const uint8_t* src = p.bytes.data();
  p.record.plane0 = p.bytes.data();
  p.record.stride0 = stride;
  switch (format) {
    case kPixelFormatRGB24: libyuv::RGB24ToI420(src, stride, y, w, u, hw, v, hw, w, h); break;
    case kPixelFormatRGB32: libyuv::ARGBToI420(src, stride, y, w, u, hw, v, hw, w, h); break;
    case kPixelFormatYUY2: libyuv::YUY2ToI420(src, stride, y, w, u, hw, v, hw, w, h); break;
    case kPixelFormatI420:
      p.record.plane1 = p.bytes.data() + size_t(w) * h;
      p.record.stride1 = hw;
      p.record.plane2 = p.bytes.data() + size_t(w) * h + size_t(hw) * hh;
      p.record.stride2 = hw;
      libyuv::I420Copy(src, w, src + size_t(w) * h, hw, src + size_t(w) * h + size_t(hw) * hh, hw, y, w, u, hw,
                       v, hw, w, h);
      break;
    case kPixelFormatNV12:
      p.record.plane1 = p.bytes.data() + size_t(w) * h;
      p.record.stride1 = hw * 2;
      libyuv::NV12ToI420(src, w, src + size_t(w) * h, hw * 2, y, w, u, hw, v, hw, w, h);
      break;
  }
  p.record.width = uint16_t(w);
  p.record.height = uint16_t(h);
  p.record.captureTime = 1000;
  p.record.format = format;
  return p;
}

}  // namespace

// Every raw format at even and odd sizes reaches the handler as the same
// I420 bytes libyuv makes of it.
TEST(CaptureConversion, RawFormatsMatchLibyuv) {
  std::mt19937 random(7);
  Silent service;
  for (int32_t format : {kPixelFormatRGB24, kPixelFormatRGB32, kPixelFormatYUY2, kPixelFormatI420,
                         kPixelFormatNV12}) {
    for (auto size : {std::pair<int, int>{64, 36}, {33, 17}, {1, 1}}) {
      SCOPED_TRACE(testing::Message() << "format " << format << " " << size.first << "x" << size.second);
      VideoCaptureSinkImp sink(0, 0);
      sink.setCallback(&service);
      FrameUtilCollector collector;
      ASSERT_TRUE(sink.registerHandler("c", &collector, 640, 360, 30));
      RawPicture picture = makePicture(format, size.first, size.second, random);
      ASSERT_TRUE(sink.putFrame("cam", picture.record));
      ASSERT_EQ(collector.samples.size(), 1u);
      const auto& sample = collector.samples[0];
      EXPECT_EQ(sample->getParam<VideoSampleParam>()->fmt, kPixelFormatI420);
      EXPECT_EQ(sample->getParam<VideoSampleParam>()->stride, uint32_t(size.first));
      ASSERT_EQ(sample->getUsedSize(), picture.expected.size());
      EXPECT_EQ(std::vector<uint8_t>(sample->getData(), sample->getData() + sample->getUsedSize()),
                picture.expected);
    }
  }
}

// The key-frame flag of H.264 frames as libx264 (through ffmpeg) makes them.
TEST(CaptureConversion, H264KeyFrameFlag) {
  const std::string stream = KZPLAT::test::commandOutput(
      "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -frames:v 4 -c:v libx264 -g 100 -bf 0 "
      "-f h264 - 2>/dev/null");
  ASSERT_FALSE(stream.empty());
  const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  const auto units = KZVF::splitH264NalUnits(bytes, uint32_t(stream.size()));
  Silent service;
  VideoCaptureSinkImp sink(0, 0);
  sink.setCallback(&service);
  FrameUtilCollector collector;
  ASSERT_TRUE(sink.registerHandler("c", &collector, 640, 360, 30));
  // Each unit on its own: parameter sets and the IDR slice are key frames,
  // the later slices not.
  std::vector<std::pair<int, uint8_t>> seen;
  for (const KZVF::NalUnit& unit : units) {
    VideoCaptureFrame f;
    std::vector<uint8_t> copy(unit.start, unit.start + unit.size);
    f.plane0 = copy.data();
    f.length = uint32_t(copy.size());
    f.width = 64;
    f.height = 48;
    f.captureTime = 1000;
    f.format = kPixelFormatH264;
    ASSERT_TRUE(sink.putFrame("cam", f));
    seen.emplace_back(unit.type, collector.samples.back()->getParam<VideoSampleParam>()->isKeyFrame);
  }
  int slices = 0;
  for (const auto& s : seen) {
    if (s.first == 5 || s.first == 7 || s.first == 8) {
      EXPECT_EQ(s.second, 1) << s.first;
    }
    if (s.first == 1) {
      EXPECT_EQ(s.second, 0);
      ++slices;
    }
  }
  EXPECT_EQ(slices, 3);
  EXPECT_EQ(collector.samples.back()->getUsedSize(), uint32_t(units.back().size));
}

namespace {

// A device frame holding a packed NV12 picture.
struct FakeDeviceFrame : KZVF::IDeviceFrame {
  void addRef() override { ++refs; }
  void release() override { --refs; }
  bool lock(uint8_t** data, int32_t* stride) override {
    if (failLock) return false;
    ++locks;
    *data = pixels.data();
    *stride = 16;
    return true;
  }
  void unlock() override { --locks; }
  int refs = 1;
  int locks = 0;
  bool failLock = false;
  std::vector<uint8_t> pixels = std::vector<uint8_t>(16 * 8 * 3 / 2, 0x40);
};

}  // namespace

TEST(TextureSample, WrapsConvertsAndReleases) {
  FakeDeviceFrame frame;
  EXPECT_FALSE(KZVF::makeTextureSample(&frame, 5));
  {
    auto sample = KZVF::makeTextureSample(&frame, KZVF::kTextureKindB);
    ASSERT_TRUE(sample);
    EXPECT_EQ(frame.refs, 2);
    EXPECT_TRUE(KZVF::isTextureSample(sample));
    auto* param = sample->getParam<VideoSampleParam>();
    param->fmt = kPixelFormatNV12;
    param->w = 16;
    param->h = 8;
    param->pts_ms = 55;
    auto i420 = KZVF::convertTextureSampleToI420(sample);
    ASSERT_TRUE(i420);
    EXPECT_FALSE(KZVF::isTextureSample(i420));
    EXPECT_EQ(i420->getUsedSize(), 16u * 8 * 3 / 2);
    EXPECT_EQ(i420->getData()[0], 0x40);
    EXPECT_EQ(i420->getParam<VideoSampleParam>()->pts_ms, 55u);
    EXPECT_EQ(frame.locks, 0);
    EXPECT_EQ(KZVF::convertTextureSampleToI420(i420), i420);  // not a texture: unchanged
    frame.failLock = true;
    EXPECT_FALSE(KZVF::convertTextureSampleToI420(sample));
  }
  EXPECT_EQ(frame.refs, 1);

  // Through the sink: the texture is wrapped, the preview and the handlers
  // get an I420 copy.
  frame.failLock = false;
  Silent service;
  VideoCaptureSinkImp sink(0, 0);
  sink.setCallback(&service);
  FrameUtilCollector collector;
  ASSERT_TRUE(sink.registerHandler("c", &collector, 640, 360, 30));
  VideoCaptureFrame record;
  record.plane0 = static_cast<KZVF::IDeviceFrame*>(&frame);
  record.stride0 = 16;
  record.width = 16;
  record.height = 8;
  record.captureTime = 1000;
  record.format = kPixelFormatNV12;
  record.memoryKind = KZVF::kTextureKindA;
  ASSERT_TRUE(sink.putFrame("cam", record));
  ASSERT_EQ(collector.samples.size(), 1u);
  EXPECT_EQ(collector.samples[0]->getParam<VideoSampleParam>()->fmt, kPixelFormatI420);
  EXPECT_EQ(frame.refs, 1);
  record.memoryKind = 7;
  EXPECT_FALSE(sink.putFrame("cam", record));
}

namespace {

// The integer BT.601 formula the table-driven converter implements, written
// out per pixel.
std::vector<uint8_t> referenceRgb32ToI420(const std::vector<uint8_t>& rgb, int w, int h, int r, int g, int b) {
  const int hw = (w + 1) / 2, hh = (h + 1) / 2;
  std::vector<uint8_t> out(KZVF::packedI420Size(w, h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = rgb.data() + (size_t(y) * w + x) * 4;
      out[size_t(y) * w + x] = uint8_t(((66 * p[r] + 129 * p[g] + 25 * p[b] + 128) >> 8) + 16);
      if (y % 2 == 0 && x % 2 == 0) {
        out[size_t(w) * h + size_t(y / 2) * hw + x / 2] = uint8_t(((-38 * p[r] - 74 * p[g] + 112 * p[b] + 128) >> 8) + 128);
        out[size_t(w) * h + size_t(hw) * hh + size_t(y / 2) * hw + x / 2] =
            uint8_t(((112 * p[r] - 94 * p[g] - 18 * p[b] + 128) >> 8) + 128);
      }
    }
  }
  return out;
}

}  // namespace

TEST(VideoFormatConverter, RemainingEntriesMatchTheirReferences) {
  KZVF::VideoFormatConverter converter;
  EXPECT_TRUE(converter.find(KZVF::kPixelFormatXRGB32, kPixelFormatI420, 1));
  EXPECT_EQ(converter.variant, 1);
  EXPECT_TRUE(converter.find(KZVF::kPixelFormatXRGB32, kPixelFormatI420, 0));
  EXPECT_EQ(converter.variant, 0);
  EXPECT_TRUE(converter.find(kPixelFormatRGB32, kPixelFormatI420, 1));  // falls back to variant 0
  EXPECT_TRUE(converter.find(KZVF::kPixelFormatNV21, kPixelFormatI420, 1));
  EXPECT_TRUE(converter.find(KZVF::kPixelFormatUYVY, kPixelFormatI420, 0));
  EXPECT_TRUE(converter.find(KZVF::kPixelFormatRGBX32, kPixelFormatI420, 0));

  std::mt19937 random(7);
  for (const auto& [w, h] : {std::pair<int, int>{64, 36}, {33, 17}, {1, 1}}) {
    const int hw = (w + 1) / 2, hh = (h + 1) / 2;
    const uint32_t size = KZVF::packedI420Size(w, h);
    auto fill = [&](size_t n) {
      std::vector<uint8_t> v(n);
      for (uint8_t& b : v) b = uint8_t(random());
      return v;
    };
    // Outputs exactly packedI420Size bytes, so ASan sees a write past it.
    std::vector<uint8_t> out(size), expected(size);
    uint8_t* ey = expected.data();
    uint8_t* eu = ey + size_t(w) * h;
    uint8_t* ev = eu + size_t(hw) * hh;

    const auto xrgb = fill(size_t(w) * h * 4);
    ASSERT_TRUE(converter.find(KZVF::kPixelFormatXRGB32, kPixelFormatI420, 1));
    ASSERT_TRUE(converter.convert(xrgb.data(), 0, nullptr, 0, nullptr, 0, w, h, out.data()));
    EXPECT_EQ(out, referenceRgb32ToI420(xrgb, w, h, 1, 2, 3)) << w << "x" << h;
    KZVF::convertRgb32ToI420(xrgb.data(), w, h, out.data(), false);
    EXPECT_EQ(out, referenceRgb32ToI420(xrgb, w, h, 2, 1, 0)) << w << "x" << h;

    const auto nv21 = fill(size_t(w) * h + size_t(hw) * 2 * hh);
    ASSERT_TRUE(converter.find(KZVF::kPixelFormatNV21, kPixelFormatI420, 0));
    ASSERT_TRUE(converter.convert(nv21.data(), 0, nullptr, 0, nullptr, 0, w, h, out.data()));
    libyuv::NV21ToI420(nv21.data(), w, nv21.data() + size_t(w) * h, hw * 2, ey, w, eu, hw, ev, hw, w, h);
    EXPECT_EQ(out, expected) << w << "x" << h;

    const auto rgbx = fill(size_t(w) * h * 4);
    ASSERT_TRUE(converter.find(KZVF::kPixelFormatRGBX32, kPixelFormatI420, 0));
    ASSERT_TRUE(converter.convert(rgbx.data(), 0, nullptr, 0, nullptr, 0, w, h, out.data()));
    libyuv::ABGRToI420(rgbx.data(), w * 4, ey, w, eu, hw, ev, hw, w, h);
    EXPECT_EQ(out, expected) << w << "x" << h;

    // UYVY: luma of every row, chroma of the even rows.
    const int stride = w * 2;
    const auto uyvy = fill(size_t(stride) * h);
    ASSERT_TRUE(converter.find(KZVF::kPixelFormatUYVY, kPixelFormatI420, 0));
    ASSERT_TRUE(converter.convert(uyvy.data(), 0, nullptr, 0, nullptr, 0, w, h, out.data()));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(out[size_t(y) * w + x], uyvy[size_t(y) * stride + x * 2 + 1]) << x << "," << y;
      }
      for (int i = 0; y % 2 == 0 && i < w / 2; ++i) {
        ASSERT_EQ(out[size_t(w) * h + size_t(y / 2) * hw + i], uyvy[size_t(y) * stride + i * 4]);
        ASSERT_EQ(out[size_t(w) * h + size_t(hw) * hh + size_t(y / 2) * hw + i], uyvy[size_t(y) * stride + i * 4 + 2]);
      }
    }
  }

  // Known colours through the tables.
  struct Colour {
    uint8_t r, g, b;
    uint8_t y, u, v;
  };
  for (const Colour& c : {Colour{0, 0, 0, 16, 128, 128}, Colour{255, 255, 255, 235, 128, 128},
                          Colour{255, 0, 0, 82, 90, 240}, Colour{0, 0, 255, 41, 240, 110}}) {
    const uint8_t pixel[4] = {0, c.r, c.g, c.b};
    uint8_t out[3] = {};
    KZVF::convertRgb32ToI420(pixel, 1, 1, out, true);
    EXPECT_EQ(out[0], c.y);
    EXPECT_EQ(out[1], c.u);
    EXPECT_EQ(out[2], c.v);
  }
}

TEST(FrameCopy, CentresCropsAndPadsByValue) {
  // 1280x720 luma into 1280x1024: 152 black rows above and below.
  std::vector<uint8_t> src(1280 * 720, 200), dst(1280 * 1024, 0);
  EXPECT_EQ(KZVF::copyPlaneCentered(src.data(), 1280, 720, 1280, dst.data(), 1280, 1024, 1280, 1,
                                    KZVF::blackLineLuma(), false),
            1024);
  EXPECT_EQ(dst[151 * 1280], 16);
  EXPECT_EQ(dst[152 * 1280], 200);
  EXPECT_EQ(dst[871 * 1280 + 1279], 200);
  EXPECT_EQ(dst[872 * 1280], 16);

  // Wider than the 3840-pixel black lines: 5760-pixel RGB32 rows are padded
  // without reading past the line (ASan reports an over-read).
  std::vector<uint8_t> wide(1920 * 4 * 1080, 0x55), target(5760 * 4 * 1440, 0xEE);
  EXPECT_EQ(KZVF::copyPlaneCentered(wide.data(), 1920, 1080, 1920 * 4, target.data(), 5760, 1440, 5760 * 4, 4,
                                    KZVF::blackLineRgb32(), true),
            1440);
  EXPECT_EQ(std::count(target.begin(), target.end(), 0x55), 1920 * 4 * 1080);
  EXPECT_EQ(std::count(target.begin(), target.end(), 0x00), 5760 * 4 * 1440 - 1920 * 4 * 1080);
  std::vector<uint8_t> wideYuy2(5760 * 2 * 1080, 0x33), yuy2Target(5760 * 2 * 1200, 0xEE);
  KZVF::copyPlaneCentered(wideYuy2.data(), 5760, 1080, 5760 * 2, yuy2Target.data(), 5760, 1200, 5760 * 2, 2,
                          KZVF::blackLineYuy2(), true);
  EXPECT_EQ(yuy2Target[0], 16);
  EXPECT_EQ(yuy2Target[1], 128);
  EXPECT_EQ(yuy2Target[5760 * 2 * 1199 + 5760 * 2 - 1], 128);
  EXPECT_EQ(yuy2Target[5760 * 2 * 60], 0x33);

  // A larger source is cut evenly; with even alignment the offset is even.
  std::vector<uint8_t> columns(10 * 4);
  for (size_t i = 0; i < columns.size(); ++i) columns[i] = uint8_t(i % 10);
  std::vector<uint8_t> narrow(4 * 2);
  KZVF::copyPlaneCentered(columns.data(), 10, 4, 10, narrow.data(), 4, 2, 4, 1, KZVF::blackLineLuma(), false);
  EXPECT_EQ(narrow, (std::vector<uint8_t>{3, 4, 5, 6, 3, 4, 5, 6}));
  KZVF::copyPlaneCentered(columns.data(), 10, 4, 10, narrow.data(), 3, 2, 4, 1, KZVF::blackLineLuma(), true);
  EXPECT_EQ(narrow[0], 4);  // offset 3 made even
  // A narrower source gets an even left padding and black on both sides.
  std::vector<uint8_t> padded(7, 0xEE);
  KZVF::copyPlaneCentered(columns.data(), 3, 1, 10, padded.data(), 7, 1, 7, 1, KZVF::blackLineLuma(), true);
  EXPECT_EQ(padded, (std::vector<uint8_t>{16, 16, 0, 1, 2, 16, 16}));
  EXPECT_EQ(KZVF::copyPlaneCentered(nullptr, 3, 1, 10, padded.data(), 7, 1, 7, 1, KZVF::blackLineLuma(), true), 0);
}

TEST(FrameCopy, FitResolution) {
  struct Case {
    uint32_t w, h, max, outW, outH;
  };
  for (const Case& c : {Case{1920, 1080, 640 * 480, 740, 416}, Case{1440, 1080, 1280 * 720, 1108, 832},
                        Case{1280, 720, 1280 * 720, 1280, 720}, Case{641, 361, 1280 * 720, 642, 362}}) {
    uint32_t w = 0, h = 0;
    KZVF::fitResolution(c.w, c.h, c.max, &w, &h);
    EXPECT_EQ(w, c.outW) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.outH) << c.w << "x" << c.h;
  }
  uint32_t w = 7, h = 9;
  KZVF::fitResolution(0, 720, 1000, &w, &h);
  EXPECT_EQ(w, 7u);
  EXPECT_EQ(h, 9u);
  EXPECT_EQ(KZVF::makeEven(5), 6u);
  EXPECT_EQ(KZVF::makeEven(6), 6u);
}
