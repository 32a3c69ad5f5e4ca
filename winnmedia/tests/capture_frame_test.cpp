#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compat/src/MediaSamples.h"
#include "compat/src/MfApi.h"
#include "compat/src/MfInternal.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/TextureSample.h"
#include "winnmedia/src/CaptureFrameAdapter.h"
#include "winnmedia/src/MediaEngineGateway.h"

namespace capture_frame_test {

constexpr int kWidth = 16;
constexpr int kHeight = 16;
constexpr uint32_t kYUY2 = 0x32595559;
constexpr uint32_t kRGB24 = 20;

struct SilentService : KZME::IVideoCaptureSourceCallback {
  void onVideoSourceRequested(const std::string&, int32_t, uint32_t, uint32_t, float) override {}
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
};

struct SampleKeeper : KZME::IVideoPutHandler {
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>& sample) override { samples.push_back(sample); }
  std::vector<std::shared_ptr<KZPLAT::Sample>> samples;
};

// A picture whose top row is bright and every other row dark, stored with
// its rows in memory order (the last row first when bottom-up).
std::vector<uint8_t> markedPicture(uint32_t fourcc, bool bottomUp, int* rowBytes) {
  *rowBytes = fourcc == kRGB24 ? kWidth * 3 : kWidth * 2;
  std::vector<uint8_t> bytes(size_t(*rowBytes) * kHeight);
  for (int row = 0; row < kHeight; ++row) {
    uint8_t* line = bytes.data() + size_t(bottomUp ? kHeight - 1 - row : row) * size_t(*rowBytes);
    const uint8_t luma = row == 0 ? 220 : 20;
    for (int x = 0; x < *rowBytes; ++x) {
      line[x] = fourcc == kRGB24 ? luma : (x % 2 == 0 ? luma : 128);
    }
  }
  return bytes;
}

// Top row of the I420 result bright, last row dark: the picture is upright.
void expectUpright(const std::shared_ptr<KZPLAT::Sample>& i420, const std::string& what) {
  ASSERT_TRUE(i420) << what;
  ASSERT_GE(i420->getUsedSize(), uint32_t(kWidth * kHeight)) << what;
  const uint8_t* y = i420->getData();
  for (int x = 0; x < kWidth; ++x) {
    EXPECT_GT(y[x], 150) << what << " column " << x;
    EXPECT_LT(y[(kHeight - 1) * kWidth + x], 80) << what << " column " << x;
  }
}

class CaptureFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KZME::DeviceProxyRegistry::resetForTest();
    comObjects = compat::liveComObjects();
    sink = KZME::getVideoCaptureSink(0, 0);
    sink->setCallback(&service);
    ASSERT_TRUE(sink->registerHandler("cam", &keeper, kWidth, kHeight, 15));
  }
  void TearDown() override {
    sink->unregisterHandler("cam");
    keeper.samples.clear();
    KZME::DeviceProxyRegistry::resetForTest();
    // Every capture sample is released once the engine's samples are gone.
    EXPECT_EQ(compat::liveComObjects(), comObjects);
  }

  // Delivers one sample and returns what reached the handler as I420.
  std::shared_ptr<KZPLAT::Sample> deliver(int32_t kind, uint32_t fourcc, IUnknown* object, int32_t stride) {
    timestampMs += 1000;
    keeper.samples.clear();
    EXPECT_TRUE(WinNMedia::deliverVideoFrame(kind, fourcc, "cam", false, object, stride, nullptr, 0, nullptr, 0,
                                             kWidth, kHeight, timestampMs));
    if (keeper.samples.size() != 1) return nullptr;
    std::shared_ptr<KZPLAT::Sample> i420 = KZVF::convertTextureSampleToI420(keeper.samples[0]);
    keeper.samples.clear();
    return i420;
  }

  long comObjects = 0;
  SilentService service;
  SampleKeeper keeper;
  KZME::VideoCaptureSink* sink = nullptr;
  uint64_t timestampMs = 0;
};

// DirectShow samples: the start of a bottom-up picture is its last row in
// memory; a top-down YUY2 picture is read from its start.
TEST_F(CaptureFrameTest, DirectShowSamplesArriveUpright) {
  struct Case {
    const char* name;
    uint32_t fourcc;
    bool bottomUp;
  };
  const Case cases[] = {{"RGB24 bottom-up", kRGB24, true}, {"YUY2 top-down", kYUY2, false}};
  for (const Case& c : cases) {
    int rowBytes = 0;
    const std::vector<uint8_t> picture = markedPicture(c.fourcc, c.bottomUp, &rowBytes);
    compat::ComPtr<IMediaSample> sample;
    ASSERT_EQ(compat::createMemoryMediaSample(LONG(picture.size()), sample.ReleaseAndGetAddressOf()), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(sample->GetPointer(&data), S_OK);
    std::memcpy(data, picture.data(), picture.size());
    expectUpright(deliver(WinNMedia::kFrameDShowSample, c.fourcc, sample.Get(), c.bottomUp ? -rowBytes : rowBytes),
                  c.name);
  }
}

// Media Foundation samples: a two-dimensional buffer names its own top row
// and pitch; a plain buffer starts at its last row for a negative stride.
TEST_F(CaptureFrameTest, MediaFoundationSamplesArriveUpright) {
  struct Case {
    const char* name;
    uint32_t fourcc;
    bool bottomUp;
    bool twoD;
  };
  const Case cases[] = {{"RGB24 bottom-up, 2D view", kRGB24, true, true},
                        {"RGB24 bottom-up, plain buffer", kRGB24, true, false},
                        {"YUY2 top-down, 2D view", kYUY2, false, true},
                        {"YUY2 top-down, plain buffer", kYUY2, false, false}};
  for (const Case& c : cases) {
    int rowBytes = 0;
    const std::vector<uint8_t> picture = markedPicture(c.fourcc, c.bottomUp, &rowBytes);
    const DWORD length = DWORD(picture.size());
    compat::ComPtr<compat::mf::MemoryBuffer> buffer(new compat::mf::MemoryBuffer(length, c.twoD));
    buffer->Release();  // the pointer holds the only reference
    const DWORD lastRow = DWORD(rowBytes) * (kHeight - 1);
    buffer->reshape(length, c.bottomUp ? -rowBytes : rowBytes, c.bottomUp ? lastRow : 0, c.twoD);
    std::memcpy(buffer->data(), picture.data(), picture.size());
    compat::ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(sample.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(sample->AddBuffer(buffer.Get()), S_OK);
    // A wrong stride proves the 2D view's own pitch is what is read.
    const int32_t stride = c.twoD ? 7 : (c.bottomUp ? -rowBytes : rowBytes);
    expectUpright(deliver(WinNMedia::kFrameMFSample, c.fourcc, sample.Get(), stride), c.name);
  }
}

// A sample of the other kind is not read as this kind, and frames in steady
// state come from the pool.
TEST_F(CaptureFrameTest, WrongKindRefusedAndFramesReused) {
  compat::ComPtr<IMediaSample> dshow;
  ASSERT_EQ(compat::createMemoryMediaSample(kWidth * kHeight * 2, dshow.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_FALSE(WinNMedia::deliverVideoFrame(WinNMedia::kFrameMFSample, kYUY2, "cam", false, dshow.Get(), kWidth * 2,
                                            nullptr, 0, nullptr, 0, kWidth, kHeight, 1000));
  EXPECT_EQ(WinNMedia::acquireCaptureFrame(KZVF::kDeviceFrameMediaFoundation, dshow.Get(), 32, kHeight), nullptr);
  EXPECT_EQ(WinNMedia::acquireCaptureFrame(0, dshow.Get(), 32, kHeight), nullptr);
  EXPECT_EQ(WinNMedia::acquireCaptureFrame(KZVF::kDeviceFrameDirectShow, nullptr, 32, kHeight), nullptr);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(deliver(WinNMedia::kFrameDShowSample, kYUY2, dshow.Get(), kWidth * 2));
  const int made = WinNMedia::captureFramesMadeForTest();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(deliver(WinNMedia::kFrameDShowSample, kYUY2, dshow.Get(), kWidth * 2));
  EXPECT_EQ(WinNMedia::captureFramesMadeForTest(), made);
}

// A bottom-up picture's negative stride keeps its byte span: the frame's
// length and the stride of the engine sample reaching the handler count
// |stride| bytes a row, never a negative stride wrapped to 32 bits.
TEST_F(CaptureFrameTest, NegativeStridesKeepTheirSpan) {
  int rowBytes = 0;
  const std::vector<uint8_t> picture = markedPicture(kRGB24, true, &rowBytes);
  compat::ComPtr<IMediaSample> sample;
  ASSERT_EQ(compat::createMemoryMediaSample(LONG(picture.size()), sample.ReleaseAndGetAddressOf()), S_OK);
  BYTE* data = nullptr;
  ASSERT_EQ(sample->GetPointer(&data), S_OK);
  std::memcpy(data, picture.data(), picture.size());
  struct Case {
    int32_t stride;
    uint16_t height;
    bool taken;
  } cases[] = {{rowBytes, kHeight, true}, {-rowBytes, kHeight, true}, {INT32_MIN, 65535, false}};
  for (const Case& c : cases) {
    KZME::VideoCaptureFrame frame;
    int32_t sinkKey = -1;
    EXPECT_EQ(WinNMedia::makeCaptureFrame(WinNMedia::kFrameDShowSample, kRGB24, false, sample.Get(), c.stride, nullptr,
                                          0, nullptr, 0, kWidth, c.height, 1000, &frame, &sinkKey),
              c.taken)
        << c.stride;
    if (c.taken) {
      EXPECT_EQ(frame.length, uint32_t(rowBytes * kHeight)) << c.stride;
    }
  }
  // A device frame the sink hands on as it is (not converted) keeps the
  // row span in its description.
  KZME::VideoCaptureFrame frame;
  int32_t sinkKey = -1;
  ASSERT_TRUE(WinNMedia::makeCaptureFrame(WinNMedia::kFrameDShowSample, kRGB24, false, sample.Get(), -rowBytes, nullptr,
                                          0, nullptr, 0, kWidth, kHeight, 5000, &frame, &sinkKey));
  KZVF::IDeviceFrame* deviceFrame =
      WinNMedia::acquireCaptureFrame(frame.memoryKind, sample.Get(), -rowBytes, kHeight);
  ASSERT_NE(deviceFrame, nullptr);
  frame.plane0 = deviceFrame;
  frame.format = KZME::kPixelFormatHWBuffer;
  keeper.samples.clear();
  EXPECT_TRUE(sink->putFrame("cam", frame));
  deviceFrame->release();
  ASSERT_EQ(keeper.samples.size(), 1u);
  ASSERT_TRUE(KZVF::isTextureSample(keeper.samples[0]));
  EXPECT_EQ(keeper.samples[0]->getParam<KZME::VideoSampleParam>()->stride, uint32_t(rowBytes));
  keeper.samples.clear();
}

}  // namespace capture_frame_test
