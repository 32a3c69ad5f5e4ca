#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/src/CameraPattern.h"
#include "compat/src/D3D9.h"
#include "compat/src/MediaSamples.h"
#include "compat/src/PngWriter.h"
#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualCameras.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/CameraRunner.h"
#include "winnmedia/src/D3D9Renderer.h"
#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/tests/CaptureTestSupport.h"
#include "winnmedia/tests/VideoTestSupport.h"

namespace vdev = compat::vdev;
namespace pattern = compat::pattern;
using WinNMedia::CapturedFrame;
using WinNMedia::VideoCapture;

namespace camerarunnertest {

struct SeenFrame {
  int kind;
  uint32_t format;
  int width;
  int height;
  uint64_t timestamp;
  bool first;
  int64_t counter;  // -1: the marker is not in the top row
  int run;          // what `runOf` said when the frame came (0 without it)
};

// The video manager's side: records every frame (reading its counter while
// the frame is valid) and every error.
class RecordingOwner final : public WinNMedia::IVideoCaptureCallback {
 public:
  void onVideoFrame(CapturedFrame* frame, int captureId, bool firstFrame) override {
    uint32_t counter = 0;
    const bool read = frame->plane0 && frame->width > 0 &&
                      pattern::readCounter(frame->format, uint32_t(frame->width), uint32_t(frame->height),
                                           frame->plane0, frame->stride0, &counter);
    std::unique_lock<std::mutex> lock(_lock);
    EXPECT_EQ(captureId, 7);
    frames.push_back({frame->kind, frame->format, frame->width, frame->height, frame->timestamp, firstFrame,
                      read ? int64_t(counter) : -1, runOf ? runOf() : 0});
    lock.unlock();
    if (gate) gate();
  }
  void onCaptureError(HRESULT hr, int captureId) override {
    std::lock_guard<std::mutex> lock(_lock);
    EXPECT_EQ(captureId, 7);
    errors.push_back(hr);
  }
  size_t frameCount() {
    std::lock_guard<std::mutex> lock(_lock);
    return frames.size();
  }
  std::vector<SeenFrame> framesCopy() {
    std::lock_guard<std::mutex> lock(_lock);
    return frames;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_lock);
    frames.clear();
    errors.clear();
  }
  std::vector<HRESULT> errorsCopy() {
    std::lock_guard<std::mutex> lock(_lock);
    return errors;
  }
  bool waitFrames(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return KZPLAT::test::waitUntil([&] { return frameCount() >= n; }, bound);
  }

  std::function<void()> gate;  // set before frames flow
  std::function<int()> runOf;  // set before frames flow

 private:
  std::mutex _lock;
  std::vector<SeenFrame> frames;
  std::vector<HRESULT> errors;
};

struct RunnerDeleter {
  void operator()(VideoCapture* runner) const {
    runner->Stop();
    runner->Release();
  }
};
using RunnerPtr = std::unique_ptr<VideoCapture, RunnerDeleter>;

// An AM_MEDIA_TYPE over a VIDEOINFOHEADER it owns.
struct DShowType {
  DShowType(const GUID& subtype, LONG width, LONG height, WORD bitCount) {
    std::memset(&type, 0, sizeof(type));
    std::memset(&header, 0, sizeof(header));
    type.subtype = subtype;
    type.formattype = FORMAT_VideoInfo;
    header.bmiHeader.biWidth = width;
    header.bmiHeader.biHeight = height;
    header.bmiHeader.biBitCount = bitCount;
    type.cbFormat = sizeof(header);
    type.pbFormat = reinterpret_cast<BYTE*>(&header);
  }
  AM_MEDIA_TYPE type;
  VIDEOINFOHEADER header;
};

compat::ComPtr<IMediaSample> memorySample(LONG size) {
  compat::ComPtr<IMediaSample> sample;
  EXPECT_EQ(compat::createMemoryMediaSample(size, sample.ReleaseAndGetAddressOf()), S_OK);
  return sample;
}

compat::ComPtr<IMFSample> mfSample(DWORD bytes) {
  compat::ComPtr<IMFSample> sample;
  compat::ComPtr<IMFMediaBuffer> buffer;
  EXPECT_EQ(MFCreateSample(sample.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(MFCreateMemoryBuffer(bytes, buffer.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(sample->AddBuffer(buffer.Get()), S_OK);
  return sample;
}

class CameraRunnerTest : public capturetest::CaptureTest {
 protected:
  void SetUp() override {
    capturetest::CaptureTest::SetUp();
    deviceThread = std::make_unique<WinNMedia::DispatcherThread>("D3DDeviceCreator", true);
  }
  void TearDown() override {
    runners.clear();
    renderer.reset();
    for (HWND w : windows) DestroyWindow(w);
    deviceThread.reset();
    capturetest::CaptureTest::TearDown();
  }

  VideoCapture* makeRunner(bool withPreview = false) {
    std::shared_ptr<WinNMedia::D3D9Renderer> preview;
    if (withPreview) {
      previewWindow = vdev::createRenderWindow(320, 240);
      windows.push_back(previewWindow);
      renderer = std::make_shared<WinNMedia::D3D9Renderer>(deviceThread.get(), previewWindow);
      preview = renderer;
    }
    runners.emplace_back(new VideoCapture(&owner, preview, 7));
    return runners.back().get();
  }
  std::wstring addCamera(const std::string& id, std::vector<vdev::CameraType> types,
                         void (*tweak)(vdev::CameraSetup&) = nullptr) {
    vdev::CameraSetup setup;
    setup.symbolicLink = vdev::usbCameraLink(0x046d, 0x0825, id);
    setup.types = std::move(types);
    if (tweak) tweak(setup);
    EXPECT_TRUE(vdev::addCamera(vdev::Device{vdev::DeviceKind::kCamera, id, "Camera " + id}, setup));
    return setup.symbolicLink;
  }

  RecordingOwner owner;
  std::unique_ptr<WinNMedia::DispatcherThread> deviceThread;
  std::shared_ptr<WinNMedia::D3D9Renderer> renderer;
  HWND previewWindow = nullptr;
  std::vector<HWND> windows;
  std::vector<RunnerPtr> runners;
};

// A renderer whose device checks and resets are counted.
class CountingRenderer final : public WinNMedia::D3D9Renderer {
 public:
  using D3D9Renderer::D3D9Renderer;
  bool checkDevice() override {
    checks.fetch_add(1);
    return D3D9Renderer::checkDevice();
  }
  bool resetDevice() override {
    resets.fetch_add(1);
    return D3D9Renderer::resetDevice();
  }
  std::atomic<int> checks{0};
  std::atomic<int> resets{0};
};

}  // namespace camerarunnertest

using namespace camerarunnertest;

TEST_F(CameraRunnerTest, ChooseCameraAndDevicePaths) {
  VideoCapture* runner = makeRunner();
  const std::wstring link = addCamera("a", {{pattern::kYUY2, 640, 360, 30, 1}});
  EXPECT_EQ(runner->ChooseCamera(link), S_OK);
  EXPECT_EQ(capturetest::countLines("_UpdateMaxCapability max capability is w=640 h=360"), 1u);
  EXPECT_EQ(runner->ChooseCamera(link), S_OK);
  EXPECT_EQ(capturetest::countLines("Choose: choose same dev twice "), 1u);
  EXPECT_EQ(capturetest::countLines("_UpdateMaxCapability max capability"), 1u);  // no second probe

  // A stream address written in capitals: both opens of the probe fail.
  EXPECT_EQ(runner->ChooseCamera(L"RTSP://example.invalid/live"), S_OK);
  EXPECT_EQ(capturetest::countLines("_UpdateMaxCapability: Failed to open capture dev hr="), 2u);
  EXPECT_EQ(runner->ChooseCamera(L""), E_INVALIDARG);

  bool result = true;
  EXPECT_EQ(runner->IsCurrentDevice(L"x", nullptr), E_POINTER);
  runner->ChooseCamera(L"\\\\?\\USB#VID_1&PID_2#abc#{guid-a}");
  struct Case {
    const wchar_t* path;
    bool same;
  } cases[] = {{L"\\\\?\\usb#vid_1&pid_2#ABC#{other}", true},
               {L"\\\\?\\usb#vid_1&pid_2#abc#", true},
               {L"\\\\?\\usb#vid_1&pid_3#abc#{guid-a}", false},
               {L"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(runner->IsCurrentDevice(c.path, &result), S_OK);
    EXPECT_EQ(result, c.same) << WinNMedia::WideToUtf8(c.path);
  }
  // A camera the enumeration does not list opens nothing.
  EXPECT_EQ(runner->Start(), E_INVALIDARG);
  EXPECT_EQ(capturetest::countLines("device doesn't exist:"), 1u);
  EXPECT_EQ(owner.frameCount(), 0u);
}

// Frames of a Media Foundation camera arrive upright, timestamped, with the
// first one marked, and the preview shows them; start and stop are
// idempotent; the device is released at stop.
TEST_F(CameraRunnerTest, MediaFoundationCameraRunsAndStops) {
  VideoCapture* runner = makeRunner(true);
  const std::wstring link = addCamera("mf", {{pattern::kYUY2, 320, 240, 100, 1}});
  ASSERT_EQ(runner->ChooseCamera(link), S_OK);
  ASSERT_EQ(runner->Start(), S_OK);
  EXPECT_EQ(runner->Start(), S_OK);  // running: nothing happens
  ASSERT_TRUE(owner.waitFrames(20));
  EXPECT_EQ(runner->Stop(), S_OK);
  EXPECT_EQ(runner->Stop(), S_OK);
  EXPECT_EQ(capturetest::countLines("Camera Closed id=: "), 1u);
  const std::vector<SeenFrame> frames = owner.framesCopy();
  ASSERT_GE(frames.size(), 20u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].kind, 1);
    EXPECT_EQ(frames[i].format, pattern::kYUY2);
    EXPECT_EQ(frames[i].width, 320);
    EXPECT_EQ(frames[i].first, i == 0);
    EXPECT_EQ(frames[i].counter, int64_t(i)) << i;  // no drop, no duplicate, upright
  }
  EXPECT_EQ(capturetest::countLines("TS DEBUG: frameCnt="), 9u);
  EXPECT_EQ(capturetest::countLines("captured 1th frame."), 1u);
  EXPECT_FALSE(runner->useDShowForTest());

  // A second run leaves no more objects behind than the first (the
  // renderer keeps its device and surfaces).
  const long liveAfterFirst = compat::detail::liveComObjectCount.load();
  ASSERT_EQ(runner->Start(), S_OK);
  ASSERT_TRUE(owner.waitFrames(frames.size() + 5));
  EXPECT_EQ(runner->Stop(), S_OK);
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return compat::detail::liveComObjectCount.load() <= liveAfterFirst; }))
      << compat::detail::liveComObjectCount.load() << " vs " << liveAfterFirst;
  EXPECT_TRUE(owner.framesCopy()[frames.size()].first);

  compat::Framebuffer fb;
  ASSERT_TRUE(vdev::readFramebuffer(previewWindow, &fb));
  size_t lit = 0;
  for (size_t i = 0; i + 3 < fb.bgra.size(); i += 4) lit += fb.bgra[i + 1] > 16 ? 1 : 0;
  EXPECT_GT(lit, 0u) << "the preview shows the camera's picture";
}

// An open failure is retried once through DirectShow, with one line: a
// camera after its Media Foundation open failed, and a marked DVI card
// (opened through DirectShow from the start) after its DirectShow open
// failed, so that Media Foundation is never asked.
TEST_F(CameraRunnerTest, OpenFailureRetriesThroughDirectShow) {
  struct Case {
    const char* name;
    bool dviCard;
    const char* failingSite;
  } cases[] = {{"camera", false, "MFCreateDeviceSource"}, {"DVI card", true, "CoCreateInstance(CLSID_FilterGraph)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoCapture* runner = makeRunner();
    const size_t before = owner.frameCount();
    std::wstring link;
    if (c.dviCard) {
      vdev::CameraSetup setup;
      setup.symbolicLink = vdev::zanlorCardLink("dvi_0");
      setup.globalInterface = true;
      setup.types = {{pattern::kYUY2, 320, 240, 100, 1}};
      ASSERT_TRUE(vdev::addCamera(vdev::Device{vdev::DeviceKind::kCaptureCard, "dvi", "Card dvi"}, setup));
      vdev::setCardStatus("dvi", vdev::CardStatus{1080, true});
      link = setup.symbolicLink;
    } else {
      link = addCamera("fb", {{pattern::kYUY2, 320, 240, 100, 1}});
    }
    ASSERT_EQ(runner->ChooseCamera(link), S_OK);
    EXPECT_EQ(runner->useDShowForTest(), c.dviCard);
    const uint64_t mfFailures = vdev::faultHits("MFCreateDeviceSource");
    const uint64_t failures = vdev::faultHits(c.failingSite);
    const size_t retryLines = capturetest::countLines("failed to open mf pipeline, will try dshow pipeline.");
    vdev::setFault(c.failingSite, E_ABORT);
    if (c.dviCard) vdev::setFault("MFCreateDeviceSource", E_ABORT, -1);  // would show a Media Foundation open
    ASSERT_EQ(runner->Start(), S_OK);
    ASSERT_TRUE(owner.waitFrames(before + 5));
    EXPECT_EQ(runner->Stop(), S_OK);
    EXPECT_EQ(capturetest::countLines("failed to open mf pipeline, will try dshow pipeline."), retryLines + 1);
    EXPECT_EQ(vdev::faultHits(c.failingSite), failures + 1);
    if (c.dviCard) {
      EXPECT_EQ(vdev::faultHits("MFCreateDeviceSource"), mfFailures);
    }
    EXPECT_TRUE(runner->useDShowForTest());
    const std::vector<SeenFrame> frames = owner.framesCopy();
    for (size_t i = before; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].kind, 2);
      EXPECT_EQ(frames[i].counter, int64_t(i - before));
    }
    vdev::clearFaults();
  }
}

// A failed read reports once, and the owner's restart opens DirectShow.
TEST_F(CameraRunnerTest, ReadFailureReportsOnceAndRestartUsesDirectShow) {
  VideoCapture* runner = makeRunner();
  const std::wstring link = addCamera("rf", {{pattern::kYUY2, 320, 240, 100, 1}}, [](vdev::CameraSetup& s) {
    s.failReadsFrom = 3;
    s.readFailure = HRESULT(0xC00D3EA3);
  });
  ASSERT_EQ(runner->ChooseCamera(link), S_OK);
  ASSERT_EQ(runner->Start(), S_OK);
  // The owner's thread goes on asking about the camera (the same camera
  // again logs under the tag of the path in use) while the runner's thread
  // turns to DirectShow.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    runner->ChooseCamera(link);
    return runner->useDShowForTest();
  }));
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return !owner.errorsCopy().empty(); }));
  EXPECT_EQ(owner.errorsCopy(), std::vector<HRESULT>{HRESULT(0xC00D3EA3)});
  EXPECT_EQ(owner.frameCount(), 3u);
  EXPECT_TRUE(runner->useDShowForTest());
  ASSERT_EQ(runner->Restart(), S_OK);
  ASSERT_TRUE(owner.waitFrames(6));
  EXPECT_EQ(runner->Stop(), S_OK);
  const std::vector<SeenFrame> frames = owner.framesCopy();
  EXPECT_EQ(frames[3].kind, 2);
  EXPECT_TRUE(frames[3].first);
  EXPECT_EQ(owner.errorsCopy().size(), 1u);
}

// Top-down DirectShow pictures (a negative height, every YUV picture) keep
// their rows; only a bottom-up RGB24 bitmap is turned over.
TEST_F(CameraRunnerTest, DirectShowPicturesArriveUpright) {
  VideoCapture* runner = makeRunner();
  const LONG w = 64, h = 32;
  struct Case {
    const char* name;
    GUID subtype;
    uint32_t format;
    LONG biHeight;
    WORD bits;
    bool bottomUp;
  } cases[] = {
      {"YUY2 top-down", MEDIASUBTYPE_YUY2, pattern::kYUY2, -h, 16, false},
      {"YUY2 positive height", MEDIASUBTYPE_YUY2, pattern::kYUY2, h, 16, false},
      {"RGB24 top-down", MEDIASUBTYPE_RGB24, 20, -h, 24, false},
      {"RGB24 bottom-up", MEDIASUBTYPE_RGB24, 20, h, 24, true},
  };
  uint32_t counter = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DShowType type(c.subtype, w, c.biHeight, c.bits);
    const int32_t stride = c.format == 20 ? ((w * 24 + 31) & ~31) / 8 : w * 2;
    compat::ComPtr<IMediaSample> sample = memorySample(stride * h);
    BYTE* data = nullptr;
    ASSERT_EQ(sample->GetPointer(&data), S_OK);
    ASSERT_TRUE(c.bottomUp ? pattern::drawFrame(c.format, w, h, counter, data + stride * (h - 1), -stride)
                           : pattern::drawFrame(c.format, w, h, counter, data, stride));
    const size_t before = owner.frameCount();
    ASSERT_EQ(runner->OnSample(sample.Get(), &type.type), S_OK);
    ASSERT_TRUE(owner.waitFrames(before + 1));
    const SeenFrame f = owner.framesCopy().back();
    EXPECT_EQ(f.kind, 2);
    EXPECT_EQ(f.format, c.format);
    EXPECT_EQ(f.height, h);
    EXPECT_EQ(f.counter, int64_t(counter));
    ++counter;
  }
  EXPECT_EQ(runner->OnSample(nullptr, nullptr), E_FAIL);
}

// Duplicate timestamps: DirectShow moves the frame on by 1 ms, Media
// Foundation keeps the frame's time and moves only the remembered one.
TEST_F(CameraRunnerTest, DuplicateTimestamps) {
  KZPLAT::ManualClock clock;
  VideoCapture* runner = makeRunner();
  const uint64_t m = clock.nowMs();
  DShowType type(MEDIASUBTYPE_YUY2, 16, 8, 16);
  compat::ComPtr<IMediaSample> sample = memorySample(16 * 2 * 8);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(runner->OnSample(sample.Get(), &type.type), S_OK);
  ASSERT_TRUE(owner.waitFrames(3));
  std::vector<SeenFrame> frames = owner.framesCopy();
  EXPECT_EQ(frames[0].timestamp, m);
  EXPECT_EQ(frames[1].timestamp, m + 1);
  EXPECT_EQ(frames[2].timestamp, m);
  EXPECT_EQ(capturetest::countLines("two frames with same TS detected!, add 1ms"), 1u);

  // Media Foundation on a fresh runner: 0, T, T, T.
  VideoCapture* mf = makeRunner();
  const LONGLONG t = 5000 * 10000LL;
  const LONGLONG times[] = {0, t, t, t};
  for (LONGLONG ts : times) ASSERT_EQ(mf->OnReadSample(S_OK, 0, 0, ts, mfSample(64).Get()), S_OK);
  ASSERT_TRUE(owner.waitFrames(7));
  frames = owner.framesCopy();
  EXPECT_EQ(frames[3].timestamp, 0u);
  for (int i = 4; i < 7; ++i) EXPECT_EQ(frames[i].timestamp, 5000u);
  // The first frame at 0 and the second T are reported; the third T is
  // compared with T + 10.
  EXPECT_EQ(capturetest::countLines("two frames with same TS detected!") -
                capturetest::countLines("two frames with same TS detected!, add 1ms"),
            2u);
}

// From where a capture thread hands a frame over to the runner's thread
// being handled there, no path allocates once past its first frames: Media
// Foundation, DirectShow and the streaming device alike.
TEST_F(CameraRunnerTest, SteadyStateHandOffAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "no allocation hook in this build";
  // Counts frames without allocating; the test waits on it.
  class CountingOwner final : public WinNMedia::IVideoCaptureCallback {
   public:
    void onVideoFrame(CapturedFrame*, int, bool) override {
      std::lock_guard<std::mutex> lock(_lock);
      ++_frames;
      _cv.notify_all();
    }
    void onCaptureError(HRESULT, int) override {}
    bool waitFrames(uint64_t n) {
      std::unique_lock<std::mutex> lock(_lock);
      return _cv.wait_for(lock, std::chrono::seconds(10), [&] { return _frames >= n; });
    }
    uint64_t frames() {
      std::lock_guard<std::mutex> lock(_lock);
      return _frames;
    }

   private:
    std::mutex _lock;
    std::condition_variable _cv;
    uint64_t _frames = 0;
  } counting;
  KZPLAT::ManualClock clock;
  RunnerPtr runner(new VideoCapture(&counting, nullptr, 7));
  DShowType type(MEDIASUBTYPE_YUY2, 16, 8, 16);
  compat::ComPtr<IMediaSample> dshow = memorySample(16 * 2 * 8);
  compat::ComPtr<IMFSample> mf = mfSample(16 * 2 * 8);
  std::vector<uint8_t> planes(16 * 8 * 3 / 2);
  KZME::VideoCaptureFrame stream;
  stream.plane0 = planes.data();
  stream.stride0 = 16;
  stream.width = 16;
  stream.height = 8;
  LONGLONG mfTime = 0;
  struct Path {
    const char* name;
    std::function<void()> deliver;
  } paths[] = {
      {"Media Foundation", [&] { runner->OnReadSample(S_OK, 0, 0, mfTime += 400000, mf.Get()); }},
      {"DirectShow", [&] {
         clock.advanceMs(40);  // stamped on arrival: a frame a period
         runner->OnSample(dshow.Get(), &type.type);
       }},
      {"streaming", [&] {
         stream.captureTime += 40;
         runner->onVideoFrame(&stream);
       }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    // One at a time: a sample the runner has not taken yet would be dropped
    // as the oldest once its ring is full.
    auto deliverAndWait = [&] {
      const uint64_t before = counting.frames();
      path.deliver();
      return counting.waitFrames(before + 1);
    };
    // Past the start-up log lines (the first ten frames of each run).
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(deliverAndWait());
    bool handled = true;
    const uint64_t allocations = KZPLAT::test::allocationsDuring([&] {
      for (int i = 0; i < 10 && handled; ++i) handled = deliverAndWait();
    });
    ASSERT_TRUE(handled);
    EXPECT_EQ(allocations, 0u);
  }
}

// A runner that falls behind keeps a bounded number of samples: past the
// bound the oldest goes back to the camera at once, with a line, and what
// is handled once the runner goes on are the newest.
TEST_F(CameraRunnerTest, PendingSamplesAreBounded) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  owner.gate = [&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
  };
  VideoCapture* runner = makeRunner();
  DShowType type(MEDIASUBTYPE_YUY2, 64, 32, 16);
  std::vector<compat::ComPtr<IMediaSample>> samples;
  for (uint32_t i = 0; i < 12; ++i) {
    samples.push_back(memorySample(64 * 2 * 32));
    BYTE* data = nullptr;
    ASSERT_EQ(samples.back()->GetPointer(&data), S_OK);
    ASSERT_TRUE(pattern::drawFrame(pattern::kYUY2, 64, 32, i, data, 128));
  }
  // The first is taken and held by the owner; the others wait.
  ASSERT_EQ(runner->OnSample(samples[0].Get(), &type.type), S_OK);
  ASSERT_TRUE(owner.waitFrames(1));
  for (size_t i = 1; i < samples.size(); ++i) ASSERT_EQ(runner->OnSample(samples[i].Get(), &type.type), S_OK);
  auto held = [](const compat::ComPtr<IMediaSample>& sample) {
    sample->AddRef();
    return sample->Release() > 1;
  };
  size_t waiting = 0;
  for (size_t i = 1; i < samples.size(); ++i) waiting += held(samples[i]) ? 1 : 0;
  EXPECT_EQ(waiting, 4u);
  EXPECT_EQ(capturetest::countLines("runner behind, dropped 1 samples so far"), 1u);
  {
    std::lock_guard<std::mutex> lock(m);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(owner.waitFrames(5));
  const std::vector<SeenFrame> frames = owner.framesCopy();
  std::vector<int64_t> counters;
  for (const SeenFrame& f : frames) counters.push_back(f.counter);
  EXPECT_EQ(counters, (std::vector<int64_t>{0, 8, 9, 10, 11}));
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] {
    for (const auto& sample : samples) {
      if (held(sample)) return false;
    }
    return true;
  }));
  owner.gate = nullptr;
}

TEST_F(CameraRunnerTest, StreamingStatesAndFrames) {
  VideoCapture* runner = makeRunner();
  runner->onStateChanged(1);
  runner->onStateChanged(4);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return !owner.errorsCopy().empty(); }));
  EXPECT_EQ(owner.errorsCopy(), std::vector<HRESULT>{HRESULT(0x80070490)});

  // onVideoFrame returns only once the owner has handled the frame.
  std::vector<uint8_t> planes(16 * 8 * 3 / 2);
  KZME::VideoCaptureFrame frame;
  frame.plane0 = planes.data();
  frame.stride0 = 16;
  frame.plane1 = planes.data() + 128;
  frame.stride1 = 8;
  frame.plane2 = planes.data() + 160;
  frame.stride2 = 8;
  frame.width = 16;
  frame.height = 8;
  frame.captureTime = 1234;
  runner->onVideoFrame(&frame);
  ASSERT_EQ(owner.frameCount(), 1u);
  const SeenFrame f = owner.framesCopy()[0];
  EXPECT_EQ(f.kind, 0);
  EXPECT_EQ(f.format, pattern::kI420);
  EXPECT_EQ(f.timestamp, 1234u);
  EXPECT_FALSE(f.first);  // never started: no first frame
}

// A task holding the runner's last reference destroys it on the runner's
// own thread without waiting for that thread.
TEST_F(CameraRunnerTest, LastReferenceDroppedByATask) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  owner.gate = [&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
  };
  VideoCapture* runner = new VideoCapture(&owner, nullptr, 7);
  DShowType type(MEDIASUBTYPE_YUY2, 16, 8, 16);
  compat::ComPtr<IMediaSample> sample = memorySample(16 * 2 * 8);
  ASSERT_EQ(runner->OnSample(sample.Get(), &type.type), S_OK);
  ASSERT_TRUE(owner.waitFrames(1));
  runner->Release();  // the task's reference is now the last
  {
    std::lock_guard<std::mutex> lock(m);
    open = true;
  }
  cv.notify_all();
  // The sample goes back to our one reference once the task and the runner
  // are gone.
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] {
    sample->AddRef();
    return sample->Release() == 1;
  }));
  owner.gate = nullptr;
}

// An id naming "rtsp:" is a stream address to the runner, and the engine's
// streaming device plays it (here a local file) until its end.
TEST_F(CameraRunnerTest, StreamAddressPlaysThroughTheStreamingDevice) {
  KZPLAT::test::TempDir dir("camrunner");
  const std::string clip = dir.file("rtsp:clip.mkv");
  ASSERT_EQ(KZPLAT::test::runCommand("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=25 "
                                     "-frames:v 20 -c:v rawvideo -pix_fmt yuv420p '" +
                                     clip + "' >/dev/null 2>&1"),
            0);
  VideoCapture* runner = makeRunner(true);
  ASSERT_EQ(runner->ChooseCamera(WinNMedia::Utf8ToWide(clip)), S_OK);
  ASSERT_EQ(runner->Start(), S_OK);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return !owner.errorsCopy().empty(); }));
  EXPECT_EQ(owner.errorsCopy()[0], HRESULT(0x80070490));  // end of file
  EXPECT_EQ(runner->Stop(), S_OK);
  const std::vector<SeenFrame> frames = owner.framesCopy();
  ASSERT_GE(frames.size(), 20u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].kind, 0);
    EXPECT_EQ(frames[i].format, pattern::kI420);
    EXPECT_EQ(frames[i].width, 64);
    if (i > 0 && frames[i].timestamp == frames[i - 1].timestamp) ADD_FAILURE() << "duplicate stamp at " << i;
  }
  // Frames after the stop are refused at once.
  std::vector<uint8_t> planes(64 * 48 * 3 / 2);
  KZME::VideoCaptureFrame late;
  late.plane0 = planes.data();
  late.stride0 = 64;
  late.width = 64;
  late.height = 48;
  runner->onVideoFrame(&late);
  EXPECT_EQ(owner.frameCount(), frames.size());
}

// The duplicate-time cases through the virtual cameras themselves, paced on
// the manual clock: three DirectShow pictures delivered at one instant M
// come out M, M + 1, M; Media Foundation sample times 0, T, T, T are kept,
// with two duplicate lines.
TEST_F(CameraRunnerTest, DuplicateTimestampsFromTheCameras) {
  KZPLAT::ManualClock clock;
  {
    SCOPED_TRACE("DirectShow");
    VideoCapture* runner = makeRunner();
    const std::wstring link = addCamera("ds", {{pattern::kYUY2, 64, 48, 100, 1}},
                                        [](vdev::CameraSetup& s) { s.sampleTimes = {0, 0, 0}; });
    ASSERT_EQ(runner->ChooseCamera(link), S_OK);
    vdev::setFault("MFCreateDeviceSource", E_ABORT);
    const uint64_t m = clock.nowMs();
    ASSERT_EQ(runner->Start(), S_OK);
    ASSERT_TRUE(owner.waitFrames(3));
    EXPECT_EQ(runner->Stop(), S_OK);
    EXPECT_TRUE(runner->useDShowForTest());
    const std::vector<SeenFrame> frames = owner.framesCopy();
    ASSERT_EQ(frames.size(), 3u);  // the fourth is due only once the clock moves
    const uint64_t expected[] = {m, m + 1, m};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(frames[i].kind, 2);
      EXPECT_EQ(frames[i].counter, int64_t(i));
      EXPECT_EQ(frames[i].timestamp, expected[i]) << i;
    }
    EXPECT_EQ(capturetest::countLines("two frames with same TS detected!, add 1ms"), 1u);
  }
  {
    SCOPED_TRACE("Media Foundation");
    VideoCapture* runner = makeRunner();
    const LONGLONG t = 50 * 10000LL;
    const std::wstring link = addCamera("mft", {{pattern::kYUY2, 64, 48, 100, 1}}, [](vdev::CameraSetup& s) {
      s.sampleTimes = {0, 50 * 10000LL, 50 * 10000LL, 50 * 10000LL};
    });
    ASSERT_EQ(runner->ChooseCamera(link), S_OK);
    ASSERT_EQ(runner->Start(), S_OK);
    ASSERT_TRUE(owner.waitFrames(4));  // the first picture
    clock.advanceMs(50);               // the three at T
    ASSERT_TRUE(owner.waitFrames(7));
    EXPECT_EQ(runner->Stop(), S_OK);
    EXPECT_FALSE(runner->useDShowForTest());
    const std::vector<SeenFrame> frames = owner.framesCopy();
    ASSERT_EQ(frames.size(), 7u);  // the next one is due at T + 10 ms
    const uint64_t expected[] = {0, uint64_t(t / 10000), uint64_t(t / 10000), uint64_t(t / 10000)};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(frames[3 + i].kind, 1);
      EXPECT_EQ(frames[3 + i].counter, int64_t(i));
      EXPECT_EQ(frames[3 + i].timestamp, expected[i]) << i;
    }
    // The first frame (at the initial 0) and the second T.
    EXPECT_EQ(capturetest::countLines("two frames with same TS detected!") -
                  capturetest::countLines("two frames with same TS detected!, add 1ms"),
              2u);
  }
}

// A camera that stalls without failing, on either path: the frames before
// the stall arrive, then neither a frame nor an error, and it still stops.
TEST_F(CameraRunnerTest, SilentCameraCausesNoCallback) {
  for (const bool dshow : {false, true}) {
    SCOPED_TRACE(dshow ? "DirectShow" : "Media Foundation");
    VideoCapture* runner = makeRunner();
    const size_t before = owner.frameCount();
    const std::wstring link = addCamera(dshow ? "quiet-ds" : "quiet-mf", {{pattern::kYUY2, 64, 48, 100, 1}},
                                        [](vdev::CameraSetup& s) { s.silentFrom = 3; });
    ASSERT_EQ(runner->ChooseCamera(link), S_OK);
    if (dshow) vdev::setFault("MFCreateDeviceSource", E_ABORT);
    ASSERT_EQ(runner->Start(), S_OK);
    ASSERT_TRUE(owner.waitFrames(before + 3));
    // Thirty frame periods in which a live camera would have delivered more.
    EXPECT_FALSE(KZPLAT::test::waitUntil(
        [&] { return owner.frameCount() > before + 3 || !owner.errorsCopy().empty(); },
        std::chrono::milliseconds(300)));
    EXPECT_EQ(runner->Stop(), S_OK);
    EXPECT_EQ(runner->useDShowForTest(), dshow);
    EXPECT_EQ(owner.frameCount(), before + 3);
    EXPECT_TRUE(owner.errorsCopy().empty());
  }
}

// A DirectShow driver that fails from picture 3 ends its stream and tells
// the graph, whose events the runner does not watch: the owner hears
// nothing, and the owner's restart runs the camera through DirectShow again.
TEST_F(CameraRunnerTest, DirectShowReadFailureEndsTheStreamSilently) {
  VideoCapture* runner = makeRunner();
  const HRESULT failure = HRESULT(0x8007001F);
  const std::wstring link = addCamera("dsfail", {{pattern::kYUY2, 64, 48, 100, 1}}, [](vdev::CameraSetup& s) {
    s.failReadsFrom = 3;
    s.readFailure = HRESULT(0x8007001F);
  });
  ASSERT_EQ(runner->ChooseCamera(link), S_OK);
  vdev::setFault("MFCreateDeviceSource", E_ABORT);
  for (size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(run == 1 ? runner->Start() : runner->Restart(), S_OK);
    ASSERT_TRUE(owner.waitFrames(3 * run));
    ASSERT_TRUE(KZPLAT::test::waitUntil(
        [&] { return vdev::graphEvents(vdev::DeviceKind::kCamera, "dsfail").size() == run; }));
    const vdev::GraphEvent event = vdev::graphEvents(vdev::DeviceKind::kCamera, "dsfail").back();
    EXPECT_EQ(event.code, EC_ERRORABORT);
    EXPECT_EQ(HRESULT(event.param1), failure);
    const std::vector<SeenFrame> frames = owner.framesCopy();
    ASSERT_EQ(frames.size(), 3 * run);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(frames[3 * (run - 1) + i].kind, 2);
      EXPECT_EQ(frames[3 * (run - 1) + i].counter, int64_t(i));
    }
    EXPECT_TRUE(owner.errorsCopy().empty());
    EXPECT_TRUE(runner->useDShowForTest());
  }
  EXPECT_EQ(runner->Stop(), S_OK);
}

// While the preview's draws fail, the first failure starts the clock and the
// device is examined only once more than 500 ms have passed since the last
// look; a lost device is then reset.
TEST_F(CameraRunnerTest, FailingPreviewChecksTheDeviceAtMostEvery500ms) {
  KZPLAT::ManualClock clock;
  previewWindow = vdev::createRenderWindow(64, 48);
  windows.push_back(previewWindow);
  auto preview = std::make_shared<CountingRenderer>(deviceThread.get(), previewWindow);
  runners.emplace_back(new VideoCapture(&owner, preview, 7));
  VideoCapture* runner = runners.back().get();
  DShowType type(MEDIASUBTYPE_YUY2, 64, 48, 16);
  compat::ComPtr<IMediaSample> sample = memorySample(64 * 2 * 48);
  BYTE* data = nullptr;
  ASSERT_EQ(sample->GetPointer(&data), S_OK);
  ASSERT_TRUE(pattern::drawFrame(pattern::kYUY2, 64, 48, 0, data, 64 * 2));
  vdev::setFault("IDirect3DTexture9::LockRect", E_FAIL, -1);
  struct Step {
    uint64_t advanceMs;
    int frames;
    bool deviceLost;
    int checks;
    int resets;
  } steps[] = {
      {0, 3, false, 0, 0},    // the first failure starts the clock
      {500, 1, false, 0, 0},  // 500 ms is not more than 500
      {1, 3, false, 1, 0},    // examined once, however many frames fail
      {500, 1, true, 1, 0},
      {1, 1, true, 2, 1},  // lost: reset
      {300, 2, false, 2, 1},
  };
  size_t delivered = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advanceMs);
    clock.advanceMs(step.advanceMs);
    compat::vdev::setDeviceState(step.deviceLost ? D3DERR_DEVICELOST : S_OK);
    for (int i = 0; i < step.frames; ++i) ASSERT_EQ(runner->OnSample(sample.Get(), &type.type), S_OK);
    delivered += size_t(step.frames);
    ASSERT_TRUE(owner.waitFrames(delivered));
    EXPECT_EQ(preview->checks.load(), step.checks);
    EXPECT_EQ(preview->resets.load(), step.resets);
  }
  EXPECT_GT(vdev::faultHits("IDirect3DTexture9::LockRect"), 0u);  // the draws did fail
}

// End to end on each path, paced on the manual clock at 25 pictures a second:
// 100 pictures reach the owner in order, none dropped or repeated, camera
// pictures stamped 40 ms apart; the preview shows the last one; once the runner and its
// preview are gone every COM count is back where it began. The stream is a
// local file whose name holds "RTSP:": the runner takes it for a stream
// address (the probe fails on both camera paths) and asks the streaming
// device to start twice, so the opening picture of the first start may come
// before the second start's pictures.
TEST_F(CameraRunnerTest, HundredFramesOnEachPath) {
  constexpr int kFrames = 100;
  constexpr int w = 320, h = 240;
  KZPLAT::test::TempDir dir("camrunner-e2e");
  const std::string clip = dir.file("RTSP:clip.mkv");
  {
    const std::string raw = dir.file("frames.yuv");
    std::vector<uint8_t> picture(pattern::frameBytes(pattern::kI420, w, h, w));
    FILE* out = fopen(raw.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    for (uint32_t i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(pattern::drawFrame(pattern::kI420, w, h, i, picture.data(), w));
      ASSERT_EQ(fwrite(picture.data(), 1, picture.size(), out), picture.size());
    }
    fclose(out);
    ASSERT_EQ(KZPLAT::test::runCommand("ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 320x240 "
                                       "-r 25 -i '" + raw + "' -c:v rawvideo -pix_fmt yuv420p '" + clip + "'"),
              0);
  }
  enum class Path { kMediaFoundation, kDirectShow, kStream };
  struct Case {
    const char* name;
    Path path;
  } cases[] = {{"mf", Path::kMediaFoundation}, {"dshow", Path::kDirectShow}, {"stream", Path::kStream}};
  KZPLAT::ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long liveObjects = compat::detail::liveComObjectCount.load();
    const uint64_t coOpen = vdev::counter(vdev::Counter::kCoInitialize) - vdev::counter(vdev::Counter::kCoUninitialize);
    const uint64_t mfOpen = vdev::counter(vdev::Counter::kMFStartup) - vdev::counter(vdev::Counter::kMFShutdown);
    // Held by the owner's hook too, so that a frame after a failed check
    // still finds it.
    auto engineLog = std::make_shared<KZPLAT::LogCapture>();
    owner.runOf = [engineLog] { return int(engineLog->count("StreamingCapture _start in state")); };
    VideoCapture* runner = makeRunner(true);
    const size_t probeFailures = capturetest::countLines("_UpdateMaxCapability: Failed to open capture dev hr=");
    std::wstring id;
    if (c.path == Path::kStream) {
      id = WinNMedia::Utf8ToWide(clip);
    } else {
      id = addCamera(std::string("e2e-") + c.name, {{pattern::kYUY2, w, h, 25, 1}});
    }
    ASSERT_EQ(runner->ChooseCamera(id), S_OK);
    if (c.path == Path::kDirectShow) vdev::setFault("MFCreateDeviceSource", E_ABORT);
    const uint64_t started = clock.nowMs();
    ASSERT_EQ(runner->Start(), S_OK);
    int firstRun = 0;  // the opening pictures of the stream's first start
    if (c.path == Path::kStream) {
      EXPECT_EQ(capturetest::countLines("_UpdateMaxCapability: Failed to open capture dev hr="), probeFailures + 2);
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return engineLog->count("StreamingCapture _start in state") == 2; }));
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
        const std::vector<SeenFrame> frames = owner.framesCopy();
        return !frames.empty() && frames.back().run == 2;
      }));
      for (const SeenFrame& f : owner.framesCopy()) firstRun += f.run == 1 ? 1 : 0;
      EXPECT_LE(firstRun, 1);
    }
    for (int i = 1; i < kFrames; ++i) {
      ASSERT_TRUE(owner.waitFrames(size_t(firstRun + i))) << i;
      clock.advanceMs(40);
      // The streaming device sets the timer for its next picture after the
      // last one went out, from the clock as it is then: a step taken before
      // that leaves the picture one more step away (and the device catches
      // up on the one after).
      for (int late = 0; c.path == Path::kStream && late < 3; ++late) {
        if (owner.waitFrames(size_t(firstRun + i + 1), std::chrono::milliseconds(150))) break;
        clock.advanceMs(40);
      }
    }
    ASSERT_TRUE(owner.waitFrames(size_t(firstRun + kFrames)));
    compat::Framebuffer fb;
    ASSERT_TRUE(vdev::readFramebuffer(previewWindow, &fb));
    EXPECT_TRUE(compat::writePng(videotest::outputDir() + "/camera_runner_" + c.name + "_preview.png", fb.bgra.data(),
                                 fb.width, fb.height, fb.width * 4));
    uint32_t shown = 0;
    EXPECT_TRUE(pattern::readCounter(pattern::kARGB32, uint32_t(fb.width), uint32_t(fb.height), fb.bgra.data(),
                                     fb.width * 4, &shown));
    EXPECT_EQ(shown, uint32_t(kFrames - 1));
    // The stream's end is reported from the capture queue after its last
    // picture went out, on its own way to the owner: stopping before it
    // arrives would lose it.
    if (c.path == Path::kStream) {
      EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return !owner.errorsCopy().empty(); }));
    }
    EXPECT_EQ(runner->Stop(), S_OK);
    owner.runOf = nullptr;

    const std::vector<SeenFrame> frames = owner.framesCopy();
    ASSERT_EQ(frames.size(), size_t(firstRun + kFrames));
    const int kind = c.path == Path::kStream ? 0 : c.path == Path::kMediaFoundation ? 1 : 2;
    for (int i = 0; i < firstRun; ++i) EXPECT_EQ(frames[size_t(i)].counter, 0);
    for (int i = 0; i < kFrames; ++i) {
      const SeenFrame& f = frames[size_t(firstRun + i)];
      EXPECT_EQ(f.kind, kind);
      EXPECT_EQ(f.width, w);
      EXPECT_EQ(f.counter, int64_t(i)) << i;
      EXPECT_EQ(f.first, firstRun + i == 0);
      // Stream pictures carry the device's own stamps: after a late step it
      // sends two at one instant, stamped M and M + 1.
      if (i > 0 && c.path != Path::kStream) {
        EXPECT_EQ(f.timestamp, frames[size_t(firstRun + i - 1)].timestamp + 40) << i;
      }
    }
    // Both cameras stamp on the platform clock, as the microphone does.
    if (c.path != Path::kStream) {
      EXPECT_EQ(frames[0].timestamp, started);
    }
    // The stream ends at the end of its file (the streaming device may
    // report that more than once); the cameras report nothing.
    const std::vector<HRESULT> errors = owner.errorsCopy();
    EXPECT_EQ(errors.empty(), c.path != Path::kStream);
    for (HRESULT hr : errors) EXPECT_EQ(hr, HRESULT(0x80070490));

    runners.clear();
    renderer.reset();
    EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return compat::detail::liveComObjectCount.load() == liveObjects; }))
        << compat::detail::liveComObjectCount.load() << " live, " << liveObjects << " before";
    EXPECT_EQ(vdev::counter(vdev::Counter::kCoInitialize) - vdev::counter(vdev::Counter::kCoUninitialize), coOpen);
    EXPECT_EQ(vdev::counter(vdev::Counter::kMFStartup) - vdev::counter(vdev::Counter::kMFShutdown), mfOpen);
    owner.clear();
    vdev::clearFaults();
  }
}
