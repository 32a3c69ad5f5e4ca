#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/src/CameraPattern.h"
#include "compat/src/MediaSamples.h"
#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualCameras.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/CameraRunner.h"
#include "winnmedia/src/D3D9Renderer.h"
#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/tests/CaptureTestSupport.h"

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
                      read ? int64_t(counter) : -1});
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
  std::vector<HRESULT> errorsCopy() {
    std::lock_guard<std::mutex> lock(_lock);
    return errors;
  }
  bool waitFrames(size_t n) {
    return KZPLAT::test::waitUntil([&] { return frameCount() >= n; });
  }

  std::function<void()> gate;  // set before frames flow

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

// An open failure of Media Foundation runs the camera through DirectShow.
TEST_F(CameraRunnerTest, OpenFailureFallsBackToDirectShow) {
  VideoCapture* runner = makeRunner();
  const std::wstring link = addCamera("fb", {{pattern::kYUY2, 320, 240, 100, 1}});
  ASSERT_EQ(runner->ChooseCamera(link), S_OK);
  vdev::setFault("MFCreateDeviceSource", E_ABORT);
  ASSERT_EQ(runner->Start(), S_OK);
  ASSERT_TRUE(owner.waitFrames(5));
  EXPECT_EQ(runner->Stop(), S_OK);
  EXPECT_EQ(capturetest::countLines("failed to open mf pipeline, will try dshow pipeline."), 1u);
  EXPECT_TRUE(runner->useDShowForTest());
  for (const SeenFrame& f : owner.framesCopy()) {
    EXPECT_EQ(f.kind, 2);
    EXPECT_GE(f.counter, 0);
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
  if (KZPLAT::test::runCommand("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=25 "
                               "-frames:v 20 -c:v rawvideo -pix_fmt yuv420p '" +
                               clip + "' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ffmpeg missing";
  }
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

// A DirectShow camera that stalls without failing: the frames before the
// stall arrive, then neither a frame nor an error, and it still stops.
TEST_F(CameraRunnerTest, SilentDirectShowCameraCausesNoCallback) {
  VideoCapture* runner = makeRunner();
  const std::wstring link = addCamera("quiet", {{pattern::kYUY2, 64, 48, 100, 1}},
                                      [](vdev::CameraSetup& s) { s.silentFrom = 3; });
  ASSERT_EQ(runner->ChooseCamera(link), S_OK);
  vdev::setFault("MFCreateDeviceSource", E_ABORT);
  ASSERT_EQ(runner->Start(), S_OK);
  ASSERT_TRUE(owner.waitFrames(3));
  // Thirty frame periods in which a live camera would have delivered more.
  EXPECT_FALSE(KZPLAT::test::waitUntil([&] { return owner.frameCount() > 3 || !owner.errorsCopy().empty(); },
                                       std::chrono::milliseconds(300)));
  EXPECT_EQ(runner->Stop(), S_OK);
  EXPECT_TRUE(runner->useDShowForTest());
  EXPECT_EQ(owner.frameCount(), 3u);
  EXPECT_TRUE(owner.errorsCopy().empty());
}
