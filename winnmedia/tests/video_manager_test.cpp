#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "compat/src/Dbt.h"
#include "compat/src/VirtualMonitors.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/AllocationCounter.h"
#include "winnmedia/src/D3D9Renderer.h"
#include "winnmedia/tests/VideoManagerTestSupport.h"

using namespace videomanagertest;
using KZPLAT::test::waitUntil;
using WinNMedia::VideoManager;

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);
constexpr HRESULT kInUseElsewhere = static_cast<HRESULT>(0xC00D3EA3u);

// A device-interface broadcast with its name, as the listener's window
// receives it.
struct InterfaceBroadcast {
  InterfaceBroadcast(const GUID& interfaceClass, const std::wstring& name)
      : storage(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + name.size() * sizeof(wchar_t)) {
    auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
    b->dbcc_size = DWORD(storage.size());
    b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    b->dbcc_classguid = interfaceClass;
    std::memcpy(b->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  }
  LPARAM header() { return reinterpret_cast<LPARAM>(storage.data()); }
  std::vector<uint8_t> storage;
};

// Frames a capture sink was handed for a source id, from the sink's own
// lines about its first frames.
size_t sinkFramesOf(const KZPLAT::LogCapture& log, const std::string& sourceId) {
  return log.count("th id=" + sourceId + ", requested");
}

}  // namespace

// The host's sequence: start-up, camera list and choice, renderers, a call's
// camera and engine requests, content sharing, the stops, and the end.
TEST_F(VideoManagerTest, HostSequence) {
  const std::wstring link = addCamera("front");
  ASSERT_TRUE(compat::vmon::addMonitor({"M", "\\\\.\\DISPLAY1", RECT{0, 0, 64, 48}}));
  FrameRecorder cameraFrames, contentFrames;
  consume("remote-cam", 0, &cameraFrames);
  consume("remote-share", 2, &contentFrames);

  // 1, 2: construction and Init with the first five windows.
  makeManager();
  // 3: the list, logged; the first camera goes into slot 1.
  std::vector<WinNMedia::MediaDeviceInfo> cameras;
  manager->GetCameraList(cameras);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].symbolicLink, link);
  EXPECT_EQ(capturetest::countLines("Capture Device List:"), 1u);
  EXPECT_EQ(capturetest::countLines("        [0] Camera front"), 1u);
  EXPECT_EQ(capturetest::countLines("        symbolicLink      : " + WinNMedia::WideToUtf8(link)), 1u);
  manager->ChooseCamera(1, cameras[0].symbolicLink);
  // 4: nine renderers, one per window.
  std::vector<HWND> renderWindows;
  for (int i = 0; i < 9; ++i) renderWindows.push_back(compat::vdev::createRenderWindow(32, 24));
  EXPECT_EQ(manager->CreateRenderer(renderWindows), 0);
  std::map<HWND, WinNMedia::D3D9Renderer*> renderers;
  EXPECT_EQ(manager->GetRenderers(renderers), 0);
  ASSERT_EQ(renderers.size(), 9u);
  for (HWND w : renderWindows) EXPECT_NE(renderers[w], nullptr);

  // 5: the host's camera start; the engine then asks for the camera with
  // its own id after the preview's request is gone.
  manager->StartCamera(1);
  manager->AddVideoCapRequest("LocalPreviewID", false, 1280, 720, 30);
  ASSERT_TRUE(host.waitFor("notify(1,1,)"));  // the first frame
  manager->RemoveVideoCapRequest("LocalPreviewID", false);
  manager->AddVideoCapRequest("remote-cam", false, 640, 360, 30);
  ASSERT_TRUE(waitUntil([&] { return cameraFrames.count.load() >= 3; }));
  EXPECT_EQ(cameraFrames.frames()[0], "remote-cam 160x120 fmt6");
  // The preview window shows the camera.
  compat::Framebuffer fb;
  ASSERT_TRUE(waitUntil([&] {
    if (!compat::vdev::readFramebuffer(windows[0], &fb)) return false;
    for (size_t i = 1; i < fb.bgra.size(); i += 4) {
      if (fb.bgra[i] > 16) return true;
    }
    return false;
  }));

  // Content sharing: the first monitor, to the content request.
  manager->StartScreenCapture();
  std::vector<WinNMedia::MonitorListEntry> monitors;
  ASSERT_TRUE(manager->GetMonitorList(monitors));
  ASSERT_EQ(monitors.size(), 1u);
  manager->SelectCaptureMonitor(monitors[0].deviceName);
  manager->AddVideoCapRequest("remote-share", true, 1920, 1080, 5);
  ASSERT_TRUE(waitUntil([&] { return contentFrames.count.load() >= 1; }));
  EXPECT_EQ(contentFrames.frames()[0], "remote-share 64x48 fmt6");
  manager->StopScreenCapture();
  manager->RemoveVideoCapRequest("remote-share", true);

  // The camera stop: once StopCamera returns no frame comes any more.
  manager->RemoveVideoCapRequest("remote-cam", false);
  manager->StopCamera(1);
  EXPECT_EQ(capturetest::countLines("Camera Closed id=: "), 1u);
  EXPECT_EQ(capturetest::countLines("AddVideoCapRequest sourceId=remote-cam isContent=0 w=640 h=360 fr=30.000000"),
            1u);
  manager.reset();
  for (HWND w : renderWindows) DestroyWindow(w);
  const std::vector<std::string> seen = host.lines();
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), "error(2,1,1)") == seen.end());
}

// Operations before Init find no slot, no screen capture and no listener.
TEST_F(VideoManagerTest, OperationsBeforeInitDoNothing) {
  makeManager(false);
  std::vector<WinNMedia::MonitorListEntry> monitors;
  EXPECT_FALSE(manager->GetMonitorList(monitors));
  manager->StartScreenCapture();
  manager->SelectCaptureMonitor("\\\\.\\DISPLAY1");
  manager->ChooseCamera(1, L"x");
  manager->StartCamera(1);
  manager->StopCamera(1);
  manager->onCaptureError(E_FAIL, 1);
  EXPECT_EQ(manager->restartCountForTest(1), 0);  // StartCamera set it; no runner to restart
  manager.reset();
  EXPECT_TRUE(host.lines().empty());
}

// Which request receives a frame, and which frames go nowhere.
TEST_F(VideoManagerTest, RequestRouting) {
  makeManager();  // no monitor: the screen capture's own thread delivers nothing
  KZPLAT::LogCapture log;
  MemoryFrame camera(16, 16);
  uint64_t ts = 1000;
  auto send = [&](int slot, bool first = false) {
    camera.frame.timestamp = ts += 40;
    manager->onVideoFrame(&camera.frame, slot, first);
  };

  // Two camera requests: the one that sorts first receives, then the other
  // once it is gone. A second add of an id keeps one entry.
  manager->AddVideoCapRequest("b", false, 640, 360, 30);
  manager->AddVideoCapRequest("a", false, 640, 360, 30);
  manager->AddVideoCapRequest("a", false, 1280, 720, 15);
  settle();
  send(1);
  EXPECT_EQ(sinkFramesOf(log, "a"), 1u);
  EXPECT_EQ(sinkFramesOf(log, "b"), 0u);
  manager->RemoveVideoCapRequest("a", false);
  manager->RemoveVideoCapRequest("never-added", false);
  settle();
  send(1);
  EXPECT_EQ(sinkFramesOf(log, "a"), 1u);
  EXPECT_EQ(sinkFramesOf(log, "b"), 1u);
  manager->RemoveVideoCapRequest("b", false);
  settle();

  // No request: delivered nowhere, yet the first frame is announced.
  log.clear();
  send(1, true);
  ASSERT_TRUE(host.waitFor("notify(1,1,)"));
  // Slot 3 and a null plane: dropped, the first-frame flag included.
  manager->AddVideoCapRequest("c", false, 640, 360, 30);
  manager->AddVideoCapRequest("share", true, 640, 360, 30);
  settle();
  send(3, true);
  WinNMedia::CapturedFrame empty;
  manager->onVideoFrame(&empty, 1, true);
  manager->onVideoFrame(nullptr, 1, true);
  settle();
  EXPECT_EQ(log.count("th id="), 0u);
  EXPECT_EQ(host.lines(), std::vector<std::string>{"notify(1,1,)"});

  // Content frames go to the content table; not while the screen is
  // captured, whose frames take their place as RGB32 with the clock's time.
  send(2);
  EXPECT_EQ(sinkFramesOf(log, "share"), 1u);
  manager->StartScreenCapture();
  send(2);
  EXPECT_EQ(sinkFramesOf(log, "share"), 1u);
  std::vector<uint8_t> screen(32 * 4 * 8, 0x40);
  FrameRecorder shared;
  consume("share", 2, &shared);
  manager->StopScreenCapture();
  const uint64_t before = KZPLAT::currentTimeMs();
  manager->onScreenFrame(screen.data(), 32 * 4, 32, 8);
  manager->onScreenFrame(nullptr, 32 * 4, 32, 8);
  EXPECT_EQ(sinkFramesOf(log, "share"), 2u);
  ASSERT_EQ(shared.frames().size(), 1u);
  EXPECT_EQ(shared.frames()[0], "share 32x8 fmt6");
  EXPECT_GE(shared.lastPts(), before);
  EXPECT_LE(shared.lastPts(), KZPLAT::currentTimeMs());
  EXPECT_EQ(capturetest::countLines("AddVideoCapRequest sourceId=a isContent=0 w=1280 h=720 fr=15.000000"), 1u);
  EXPECT_EQ(capturetest::countLines("RemoveVideoCapRequest sourceId=never-added isContent=0"), 1u);
}

// Capture errors: a missing device is the host's, other errors restart the
// slot up to five times per start, a device in use elsewhere never.
TEST_F(VideoManagerTest, ErrorsAndRestarts) {
  makeManager();
  struct Step {
    const char* what;
    int slot;
    HRESULT hr;
    int times;
    int restartsAfter;
  } steps[] = {
      {"not found", 1, kNotFound, 2, 0},
      {"in use elsewhere", 1, kInUseElsewhere, 1, 0},
      {"five restarts", 1, E_FAIL, 5, 5},
      {"the sixth does nothing", 1, E_FAIL, 1, 5},
      {"each slot counts alone", 2, E_FAIL, 1, 1},
      {"an unknown slot", 7, E_FAIL, 1, -1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (int i = 0; i < s.times; ++i) manager->onCaptureError(s.hr, s.slot);
    EXPECT_EQ(manager->restartCountForTest(s.slot), s.restartsAfter);
  }
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"error(2,1,1)", "error(2,1,1)"}));
  // A start gives the slot its five restarts back.
  manager->StartCamera(1);
  manager->onCaptureError(E_FAIL, 1);
  EXPECT_EQ(manager->restartCountForTest(1), 1);
  // A slot id that is none of the three gets an empty entry and nothing else.
  manager->StartCamera(9);
  manager->StopCamera(9);
  manager->ChooseCamera(9, L"x");
  EXPECT_EQ(manager->restartCountForTest(9), 0);
}

// The content signal check on content frames: at most once a second, the
// host told on changes only; pictures too small to sample keep the state.
TEST_F(VideoManagerTest, ContentSignal) {
  KZPLAT::ManualClock clock;
  makeManager();
  struct Case {
    const char* what;
    int width, height;
    // 0 black, 1 the no-signal picture, 2 fails the column test only,
    // 3 fails the row test only, 4 fails both.
    int picture;
    bool live;
  } cases[] = {
      {"black", 160, 120, 0, false},
      {"no-signal picture", 160, 120, 1, false},
      {"fails the column test only", 160, 120, 2, false},
      {"fails the row test only", 160, 120, 3, false},
      {"fails both", 160, 120, 4, true},
      {"64x64 keeps the state", 64, 64, 0, true},
      {"101 columns, 64 rows", 101, 64, 0, true},
      {"back to the no-signal picture", 1280, 720, 1, false},
  };
  std::vector<std::string> expected;
  bool state = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryFrame f(c.width, c.height);
    uint8_t* y = f.bytes.data();
    WinNMedia::FillNoSignalPicture(y, c.width, c.width, c.height, 16);
    if (c.picture == 0) std::memset(y, 16, size_t(c.width) * c.height);
    if (c.picture == 2 || c.picture == 4) y[100] = 200;                      // column 100, row 0
    if (c.picture == 3 || c.picture == 4) y[size_t(c.width) * 100] = 200;  // row 100, column 0
    clock.advanceMs(1000);
    manager->onVideoFrame(&f.frame, 2, false);
    if (c.live != state) expected.push_back(std::string("signal(") + (c.live ? "1" : "0") + ")");
    state = c.live;
    settle();
    EXPECT_EQ(host.lines(), expected);
    if (c.width > 100 && c.height > 100) {
      EXPECT_EQ(WinNMedia::ContentPictureIsLive(y, c.width, c.width, c.height), c.live);
    }
  }

  // Live again, but the next check is due only a second after the last.
  MemoryFrame live(160, 120, 200);
  clock.advanceMs(999);
  manager->onVideoFrame(&live.frame, 2, false);
  settle();
  EXPECT_EQ(host.lines(), expected);
  clock.advanceMs(1);
  manager->onVideoFrame(&live.frame, 2, false);
  expected.push_back("signal(1)");
  settle();
  EXPECT_EQ(host.lines(), expected);
  // Camera frames are not checked; starting slot 2 sets the state back, so
  // the same live picture is announced again.
  clock.advanceMs(1000);
  manager->onVideoFrame(&live.frame, 1, false);
  manager->StartCamera(2);
  settle();
  EXPECT_EQ(host.lines(), expected);
  manager->onVideoFrame(&live.frame, 2, false);
  expected.push_back("signal(1)");
  settle();
  EXPECT_EQ(host.lines(), expected);
}

// Device-change notices become host records on the main dispatcher; the
// removal of a device a slot uses stops that slot first.
TEST_F(VideoManagerTest, DeviceChanges) {
  const std::wstring link = addCamera("cam");
  makeManager();
  FrameRecorder frames;
  consume("remote", 0, &frames);
  manager->AddVideoCapRequest("remote", false, 640, 360, 30);
  manager->ChooseCamera(1, link);
  manager->StartCamera(1);
  ASSERT_TRUE(waitUntil([&] { return frames.count.load() >= 1; }));
  ASSERT_TRUE(host.waitFor("notify(1,1,)"));

  const GUID other = {0x12345678, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
  const GUID cards = {0xCAC88484, 0x7515, 0x4C03, {0x82, 0xE6, 0x71, 0xA8, 0x7A, 0xBA, 0xC3, 0x61}};
  struct Case {
    const char* what;
    GUID interfaceClass;
    UINT event;
    const char* expected;  // null: nothing
  } cases[] = {
      {"hid arrival", GUID_DEVINTERFACE_HID, DBT_DEVICEARRIVAL, "state(6,0,0,\\\\?\\x)"},
      {"usb removal", GUID_DEVINTERFACE_USB_DEVICE, DBT_DEVICEREMOVECOMPLETE, "state(8,0,1,\\\\?\\x)"},
      {"card class", cards, DBT_DEVICEARRIVAL, "state(7,0,0,\\\\?\\x)"},
      {"other class is video", other, DBT_DEVICEARRIVAL, "state(2,0,0,\\\\?\\x)"},
      {"query remove", KSCATEGORY_VIDEO, DBT_DEVICEQUERYREMOVE, nullptr},
      {"a video device no slot uses", KSCATEGORY_VIDEO, DBT_DEVICEREMOVECOMPLETE, "state(2,0,1,\\\\?\\x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.clear();
    InterfaceBroadcast b(c.interfaceClass, L"\\\\?\\x");
    manager->onDeviceChange(c.event, b.header());
    settle();
    EXPECT_EQ(host.lines(), c.expected ? std::vector<std::string>{c.expected} : std::vector<std::string>{});
  }
  host.clear();
  DEV_BROADCAST_VOLUME volume{sizeof(DEV_BROADCAST_VOLUME), DBT_DEVTYP_VOLUME, 0, 1u << 4, 0};
  DEV_BROADCAST_PORT_W port{sizeof(DEV_BROADCAST_PORT_W), DBT_DEVTYP_PORT, 0, {0}};
  DEV_BROADCAST_HDR oem{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_OEM, 0};
  manager->onDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume));
  manager->onDeviceChange(DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&port));
  manager->onDeviceChange(DBT_DEVICEQUERYREMOVE, reinterpret_cast<LPARAM>(&port));
  manager->onDeviceChange(DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&oem));
  manager->onDeviceChange(DBT_DEVICEARRIVAL, 0);
  settle();
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"state(5,0,0,)", "state(4,0,1,)"}));

  // The camera slot 1 runs (its link with another class tail and in
  // capitals is the same device): the notice, then the stop, then the loss.
  host.clear();
  size_t closedAtLoss = 0;
  host.duringState = [&](const WinNMedia::DeviceStateRecord& r) {
    if (r.state == 2) closedAtLoss = capturetest::countLines("Camera Closed id=: ");
  };
  std::wstring upper = link.substr(0, link.find(L'{'));
  for (wchar_t& c : upper) c = wchar_t(towupper(wint_t(c)));
  upper += L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  InterfaceBroadcast removal(KSCATEGORY_VIDEO, upper);
  manager->onDeviceChange(DBT_DEVICEREMOVECOMPLETE, removal.header());
  settle();
  const std::string path = WinNMedia::WideToUtf8(upper);
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"state(2,0,1," + path + ")", "state(2,1,2," + path + ")"}));
  EXPECT_EQ(closedAtLoss, 1u);
  host.duringState = nullptr;

  // The listener's own notices: unplugging the running USB camera sends a
  // video and a USB notice; the slot stops between the video notice and the
  // loss. Plugging it back announces both again.
  host.clear();
  manager->StartCamera(1);
  ASSERT_TRUE(waitUntil([] { return !compat::vdev::notificationRecipients().empty(); }));
  ASSERT_TRUE(host.waitFor("notify(1,1,)"));
  host.clear();
  ASSERT_TRUE(compat::vdev::unplug(compat::vdev::DeviceKind::kCamera, "cam"));
  ASSERT_TRUE(waitUntil([&] { return host.lines().size() >= 3; }));
  std::vector<std::string> seen = host.lines();
  ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[0].rfind("state(2,0,1,\\\\?\\usb#", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1].rfind("state(2,1,2,", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2].rfind("state(8,0,1,", 0), 0u) << seen[2];
  host.clear();
  ASSERT_TRUE(compat::vdev::plug({compat::vdev::DeviceKind::kCamera, "cam", "Camera cam"}));
  ASSERT_TRUE(waitUntil([&] { return host.lines().size() >= 2; }));
  seen = host.lines();
  EXPECT_EQ(seen[0].rfind("state(2,0,0,", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1].rfind("state(8,0,0,", 0), 0u) << seen[1];

  // A card's lock change and the screen capture's state.
  host.clear();
  manager->onScreenCaptureStateChanged(true, false, true);
  EXPECT_EQ(host.lines(), std::vector<std::string>{"screen(1,0,1)"});  // at once, on the caller's thread
  manager->onSignalLockChanged(L"\\\\?\\pci#card", true);
  settle();
  EXPECT_EQ(host.lines(), (std::vector<std::string>{"screen(1,0,1)", "notify(0,1,\\\\?\\pci#card)"}));
}

// Destroying the manager while a camera, a capture card, the screen capture
// and the blitter run: nothing of it calls anyone afterwards, and its
// threads are gone.
TEST_F(VideoManagerTest, DestroyWhileEverythingRuns) {
  const size_t threadsBefore = liveThreadCount();
  const std::wstring camera = addCamera("cam");
  const std::wstring card = addCamera("card");
  ASSERT_TRUE(compat::vmon::addMonitor({"M", "\\\\.\\DISPLAY1", RECT{0, 0, 64, 48}}));
  FrameRecorder cameraFrames, contentFrames;
  consume("remote", 0, &cameraFrames);
  consume("share", 2, &contentFrames);
  makeManager();
  manager->AddVideoCapRequest("remote", false, 640, 360, 30);
  manager->AddVideoCapRequest("share", true, 640, 360, 30);
  manager->ChooseCamera(1, camera);
  manager->ChooseCamera(2, card);
  manager->StartCamera(1);
  manager->StartCamera(2);
  ASSERT_TRUE(host.waitFor("notify(1,2,)"));
  manager->StartScreenCapture();
  ASSERT_TRUE(waitUntil([&] { return cameraFrames.count.load() >= 2; }));
  // Errors and device notices still queued at the end reach the host, and
  // restart nothing.
  manager->onCaptureError(E_FAIL, 1);
  manager->onSignalLockChanged(L"p", true);
  manager.reset();
  host.closed.store(true);
  const uint64_t cameraCount = cameraFrames.count.load();
  const uint64_t contentCount = contentFrames.count.load();
  const std::vector<std::string> seen = host.lines();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "notify(0,1,p)"), seen.end());
  EXPECT_TRUE(waitUntil([&] { return liveThreadCount() <= threadsBefore; }))
      << liveThreadCount() << " > " << threadsBefore;
  EXPECT_EQ(cameraFrames.count.load(), cameraCount);
  EXPECT_EQ(contentFrames.count.load(), contentCount);
  EXPECT_EQ(host.lateCalls.load(), 0);
}

// The frame paths allocate nothing once the engine's pools hold their
// buffers: camera and content frames of a runner. (Screen frames are RGB32,
// which the engine's capture sink converts into a sample of its own.)
TEST_F(VideoManagerTest, SteadyStateFramePathAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "no allocation hook in this build";
  KZPLAT::setSamplePoolEnabled(true);
  makeManager(false);
  FrameRecorder cameraFrames, contentFrames;
  cameraFrames.recording = false;
  contentFrames.recording = false;
  consume("a-long-source-id-beyond-any-short-string", 0, &cameraFrames);
  consume("share", 2, &contentFrames);
  manager->AddVideoCapRequest("a-long-source-id-beyond-any-short-string", false, 640, 360, 30);
  manager->AddVideoCapRequest("b", false, 640, 360, 30);
  manager->AddVideoCapRequest("share", true, 640, 360, 30);
  settle();
  MemoryFrame camera(160, 120);
  uint64_t ts = 1000;
  struct Path {
    const char* what;
    int slot;
    FrameRecorder* consumer;
  } paths[] = {{"camera", 1, &cameraFrames}, {"content", 2, &contentFrames}};
  for (const Path& path : paths) {
    SCOPED_TRACE(path.what);
    auto send = [&] {
      camera.frame.timestamp = ts += 40;
      manager->onVideoFrame(&camera.frame, path.slot, false);
    };
    // Past the sinks' start-up log lines; the ten measured frames stay clear
    // of their periodic ones.
    for (int i = 0; i < 40; ++i) send();
    const uint64_t delivered = path.consumer->count.load();
    const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
      for (int i = 0; i < 10; ++i) send();
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(path.consumer->count.load(), delivered);
  }
  manager.reset();
  KZPLAT::setSamplePoolEnabled(false);
}

// A host that returns from main with capture, preview, screen capture and
// the blitter running: the child exits cleanly, with no sanitizer report.
TEST(VideoManagerExit, ReturningFromMainWhileEverythingRuns) {
  if (std::getenv("VESK_VIDEO_MANAGER_EXIT_CHILD") != nullptr) {
    // The child: the manager is kept, as the SDK keeps it, until the
    // process ends.
    WinNMedia::LogCallback = nullptr;
    WinNMedia::LogCallbackW = nullptr;
    // Nothing of the test's own may go before the manager's threads end.
    auto& host = *new RecordingHost;
    auto& source = *new QuietSource;
    auto& frames = *new FrameRecorder;
    compat::vdev::CameraSetup setup;
    setup.symbolicLink = compat::vdev::usbCameraLink(0x046d, 0x0825, "exit");
    setup.types = {{0x32595559, 160, 120, 100, 1}};
    ASSERT_TRUE(compat::vdev::addCamera({compat::vdev::DeviceKind::kCamera, "exit", "Exit Camera"}, setup));
    ASSERT_TRUE(compat::vmon::addMonitor({"M", "\\\\.\\DISPLAY1", RECT{0, 0, 64, 48}}));
    KZME::getVideoCaptureSink(0, 0)->setCallback(&source);
    KZME::getVideoCaptureSink(0, 2)->setCallback(&source);
    ASSERT_TRUE(KZME::getVideoCaptureSink(0, 0)->registerHandler("remote", &frames, 640, 360, 30));
    ASSERT_TRUE(KZME::getVideoCaptureSink(0, 2)->registerHandler("share", &frames, 640, 360, 30));
    HWND w[5];
    for (HWND& window : w) window = compat::vdev::createRenderWindow(64, 48);
    static VideoManager* const kept = new VideoManager(&host);
    kept->Init(w[0], w[1], w[2], w[3], w[4], false);
    kept->ChooseCamera(1, setup.symbolicLink);
    kept->StartCamera(1);
    kept->AddVideoCapRequest("remote", false, 640, 360, 30);
    kept->AddVideoCapRequest("share", true, 640, 360, 30);
    kept->StartScreenCapture();
    ASSERT_TRUE(waitUntil([&] { return frames.count.load() >= 10; }));
    return;
  }
  KZPLAT::test::TempDir dir("vmexit");
  const std::string err = dir.file("stderr.txt");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int status = KZPLAT::test::runCommand("VESK_VIDEO_MANAGER_EXIT_CHILD=1 '" + self +
                                              "' --gtest_filter=VideoManagerExit.ReturningFromMainWhileEverythingRuns "
                                              ">/dev/null 2>'" +
                                              err + "'");
  const std::string report = KZPLAT::test::readFile(err);
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(report.find("Sanitizer"), std::string::npos) << report;
  EXPECT_EQ(report.find("runtime error"), std::string::npos) << report;
}
