// Screen capture over virtual monitors: the processor performance level, the
// tick rate and skip pattern on the manual clock, frames read back through
// desktop duplication and through the GDI fall-back, monitor changes, and a
// teardown that leaves no callback behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/src/CameraPattern.h"
#include "compat/src/Cursor.h"
#include "compat/src/Dxgi.h"
#include "compat/src/SystemInfo.h"
#include "compat/src/VirtualMonitors.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/ScreenCapture.h"
#include "winnmedia/tests/CaptureTestSupport.h"

namespace {

using KZPLAT::test::waitUntil;
using WinNMedia::ScreenCapture;

// A processor as CPUID describes it: the last 16 characters of its name and
// whether it has AVX2.
struct FakeCpu {
  char fragment[16] = {};
  bool avx2 = false;
};

WinNMedia::CpuidLeaf fakeCpuid(uint32_t leaf, uint32_t, void* context) {
  const auto* cpu = static_cast<const FakeCpu*>(context);
  WinNMedia::CpuidLeaf r;
  if (leaf == 0) r.eax = 7;
  if (leaf == 7) r.ebx = cpu->avx2 ? 1u << 5 : 0;
  if (leaf == 0x80000000u) r.eax = 0x80000004u;
  if (leaf == 0x80000004u) {
    std::memcpy(&r.eax, cpu->fragment, 4);
    std::memcpy(&r.ebx, cpu->fragment + 4, 4);
    std::memcpy(&r.ecx, cpu->fragment + 8, 4);
    std::memcpy(&r.edx, cpu->fragment + 12, 4);
  }
  return r;
}

FakeCpu makeCpu(const char* fragment, bool avx2) {
  FakeCpu cpu;
  std::memcpy(cpu.fragment, fragment, std::min(std::strlen(fragment), sizeof(cpu.fragment)));
  cpu.avx2 = avx2;
  return cpu;
}

struct Frame {
  int width, height, stride;
  uint32_t counter;  // ~0u: no pattern found
};

class Recorder final : public WinNMedia::IScreenCaptureCallback {
 public:
  void onScreenCaptureStateChanged(bool, bool, bool) override {
    std::lock_guard<std::mutex> hold(lock);
    ++states;
  }
  void onScreenFrame(const uint8_t* data, int stride, int width, int height) override {
    uint32_t counter = ~0u;
    if (!compat::pattern::readCounter(compat::pattern::kARGB32, width, height, data, stride, &counter)) counter = ~0u;
    std::lock_guard<std::mutex> hold(lock);
    frames.push_back({width, height, stride, counter});
    if (keepPixels) last.assign(data, data + size_t(stride) * height);
  }
  size_t frameCount() {
    std::lock_guard<std::mutex> hold(lock);
    return frames.size();
  }
  std::vector<Frame> all() {
    std::lock_guard<std::mutex> hold(lock);
    return frames;
  }
  uint32_t pixel(int x, int y) {
    std::lock_guard<std::mutex> hold(lock);
    uint32_t v;
    std::memcpy(&v, &last[size_t(y) * frames.back().stride + size_t(x) * 4], 4);
    return v & 0xFFFFFFu;
  }

  std::mutex lock;
  std::vector<Frame> frames;
  std::vector<uint8_t> last;
  bool keepPixels = false;
  int states = 0;
};

const char* const kDisplay1 = "\\\\.\\DISPLAY1";
const char* const kDisplay2 = "\\\\.\\DISPLAY2";

class ScreenCaptureFixture : public capturetest::CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    setCpu("CPU @ 3.00GHz", true, 8);  // level 0 unless a test says otherwise
  }
  void TearDown() override {
    capture.reset();
    clock.reset();
    WinNMedia::SetCapturePerformanceCpuid(nullptr, nullptr);
    CaptureTest::TearDown();
  }

  void setCpu(const char* fragment, bool avx2, DWORD processors) {
    cpu = makeCpu(fragment, avx2);
    WinNMedia::SetCapturePerformanceCpuid(fakeCpuid, &cpu);
    compat::sysinfo::setProcessorCount(processors);
  }
  void forceGdi() { compat::vdev::setFault("D3D11CreateDevice", E_FAIL, -1); }

  // Starts a capture and waits for its thread's first pass (before any
  // capture was started, so it captured nothing).
  void startThread() {
    capture = std::make_unique<ScreenCapture>(&recorder);
    ASSERT_TRUE(waitUntil([&] { return capture->loopPasses() >= 1; }));
  }
  void captureMonitor(const char* device, ScreenCapture* other = nullptr) {
    ScreenCapture* c = other ? other : capture.get();
    ASSERT_TRUE(c->SelectMonitor(device));
    ASSERT_TRUE(c->startCaptureMonitor());
  }
  // One tick on the manual clock: the thread waits for the next 33 ms
  // boundary, so one advance lets exactly one pass run. The advance waits
  // for that wait to begin: the thread turns the rest of its 33 ms into a
  // time-out, which an advance made in between would push back.
  void tick(ScreenCapture* other = nullptr) {
    ScreenCapture* c = other ? other : capture.get();
    ASSERT_TRUE(waitUntil([] { return KZPLAT::ManualClock::waitCount() >= 1; }));
    const uint64_t before = c->loopPasses();
    clock->advanceMs(33);
    ASSERT_TRUE(waitUntil([&] { return c->loopPasses() > before; }));
  }
  // A capture of a recorder local to a test (declared after it, so it goes
  // first), with its thread past the first pass.
  std::unique_ptr<ScreenCapture> startLocal(Recorder& frames) {
    auto made = std::make_unique<ScreenCapture>(&frames);
    EXPECT_TRUE(waitUntil([&] { return made->loopPasses() >= 1; }));
    return made;
  }

  FakeCpu cpu;
  Recorder recorder;
  std::unique_ptr<KZPLAT::ManualClock> clock;
  std::unique_ptr<ScreenCapture> capture;
};

// ---- processor performance level ----

class ScreenCapturePerformanceTest : public ScreenCaptureFixture {};

TEST(ScreenCaptureFrequencyText, ParsesTheNameFragment) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"3.60GHz", 3.6},          {"CPU @ 3.60GHz", 3.6}, {"i7 @ 2.9GHz", 72.9},  // every digit before the dot counts
      {"3.6.0GHz", 0},           {".60GHz", 0},          {"3.", 0},
      {"2400MHz", 2400},         {"12.345", 12.345},     {"", 0},
      {"a.b", 0},                {"x.60GHz", 6},         // no digit before the dot: nothing shifts the fraction
  };
  for (const auto& c : cases) EXPECT_NEAR(WinNMedia::ParseFrequencyText(c.text), c.value, 1e-9) << c.text;
  // More digits than a double holds, before or after a dot: no frequency.
  EXPECT_EQ(WinNMedia::ParseFrequencyText(std::string(400, '5')), 0.0);
  EXPECT_EQ(WinNMedia::ParseFrequencyText(std::string(400, '5') + ".5"), 0.0);
}

TEST(ScreenCaptureLevelTable, ThresholdsByProductAndAvx2) {
  const struct {
    uint64_t product;
    bool avx2;
    int level;
  } cases[] = {
      {12000, false, 2}, {12001, false, 1}, {12000, true, 2},  {12001, true, 1},  {18000, false, 1},
      {18001, false, 0}, {14000, true, 1},  {14001, true, 0},  {14001, false, 1}, {4000, false, 3},
      {4001, false, 2},  {0, false, 3},     {0, true, 3},      {~0ull, true, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WinNMedia::PerformanceLevelForProduct(c.product, c.avx2), c.level) << c.product << " " << c.avx2;
}

TEST_F(ScreenCapturePerformanceTest, LevelFromTheNameOrTheTimeStampCounter) {
  // Name fragments with "GHz" are read, without a measurement.
  const struct {
    const char* fragment;
    bool avx2;
    DWORD processors;
    const char* line;
    int level;
  } named[] = {
      {"CPU @ 3.60GHz", true, 4, "freq_MHZ = 3600 core_num = 4 level = 0", 0},
      {"CPU @ 3.60GHz", false, 4, "freq_MHZ = 3600 core_num = 4 level = 1", 1},
      {"CPU @ 3.00GHz", false, 4, "freq_MHZ = 3000 core_num = 4 level = 2", 2},
      {"CPU @ 3.6.0GHz", true, 16, "freq_MHZ = 0 core_num = 16 level = 3", 3},
  };
  for (const auto& c : named) {
    setCpu(c.fragment, c.avx2, c.processors);
    EXPECT_EQ(WinNMedia::GetCapturePerformanceLevel(), c.level) << c.fragment;
    EXPECT_EQ(capturetest::countLines(std::string("ScreenCapture::CPU ") + c.line), 1u) << c.line;
    EXPECT_EQ(WinNMedia::GetProcessorCount(), int(c.processors));
  }

  // Without "GHz" the counter is read across 100 ms of the platform clock.
  clock = std::make_unique<KZPLAT::ManualClock>();
  setCpu("AMD Ryzen 7 PRO", false, 1);
  compat::sysinfo::setTimeStampMHz(12001);
  int level = -1;
  std::thread measuring([&] { level = WinNMedia::GetCapturePerformanceLevel(); });
  ASSERT_TRUE(waitUntil([] { return KZPLAT::ManualClock::waitCount() >= 1; }));
  clock->advanceMs(100);
  measuring.join();
  EXPECT_EQ(level, 1);
  EXPECT_EQ(capturetest::countLines("freq_MHZ = 12001 core_num = 1 level = 1"), 1u);
}

// ---- rate and skip pattern ----

class ScreenCaptureRateTest : public ScreenCaptureFixture {};

TEST(ScreenCaptureTickTable, CapturingTicksFollowTheRate) {
  // fps 15 skips the even ticks; 30 captures all; 7.5 one in four; the floor
  // of 5 one in six.
  const struct {
    int64_t pixels;
    bool dxgi;
    int level;
    const char* pattern;  // ticks 1..12, x captures
  } cases[] = {
      {0, true, 0, "xxxxxxxxxxxx"},          {0, false, 0, "x.x.x.x.x.x."},
      {0, true, 2, "x.x.x.x.x.x."},          {0, false, 2, "...x...x...x"},
      {0, false, 3, ".....x.....x"},         {1920 * 1080, true, 1, "xxxxxxxxxxxx"},
      {3840 * 2160, true, 0, "...x...x...x"}, {3840 * 2160, false, 0, ".....x.....x"},
      {1280 * 720, false, 0, "x.x.x.x.x.x."},  // 68 fps capped at 30 before the division
      {2560 * 1440, true, 0, "xx.xx.xx.xx."},  // 17 fps: n = ceil(30 / 13) = 3
      {3840 * 2160, true, 2, ".....x.....x"},  {3840 * 2160, false, 2, ".....x.....x"},
  };
  for (const auto& c : cases) {
    std::string seen;
    for (uint64_t t = 1; t <= 12; ++t) seen += WinNMedia::CaptureTickDue(t, c.pixels, c.dxgi, c.level) ? 'x' : '.';
    EXPECT_EQ(seen, c.pattern) << c.pixels << (c.dxgi ? " DXGI" : " GDI") << " level " << c.level;
  }
}

TEST_F(ScreenCaptureRateTest, MonitorTicksOnTheManualClock) {
  // Ticks 1..12 after the start; the first frame at the rate of no frame yet,
  // then at the rate of its size. (Level 2 at 2160p gives the patterns of
  // level 0 by GDI and level 3 by DXGI; the tick table has it.)
  const struct {
    int width, height;
    bool dxgi;
    int level;
    std::vector<int> ticks;
  } cases[] = {
      {1920, 1080, true, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {1920, 1080, false, 0, {1, 3, 5, 7, 9, 11}},
      {1920, 1080, true, 2, {1, 3, 5, 7, 9, 11}},
      {1920, 1080, false, 2, {4, 8, 12}},
      {1920, 1080, true, 3, {4, 8, 12}},
      {1920, 1080, false, 3, {6, 12}},
      {3840, 2160, true, 0, {1, 4, 8, 12}},
      {3840, 2160, false, 0, {1, 6, 12}},
      {3840, 2160, true, 3, {4, 6, 12}},
      {3840, 2160, false, 3, {6, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.dxgi ? " DXGI" : " GDI") + " level " + std::to_string(c.level));
    compat::vdev::reset();
    // Level 0: 3 GHz x 8; level 2: 2 GHz x 4; level 3: 1 GHz x 2.
    if (c.level == 0) setCpu("CPU @ 3.00GHz", true, 8);
    if (c.level == 2) setCpu("CPU @ 2.00GHz", true, 4);
    if (c.level == 3) setCpu("CPU @ 1.00GHz", true, 2);
    if (!c.dxgi) forceGdi();
    ASSERT_TRUE(compat::vmon::addMonitor({"M", kDisplay1, RECT{0, 0, c.width, c.height}}));
    clock = std::make_unique<KZPLAT::ManualClock>();
    Recorder frames;
    std::unique_ptr<ScreenCapture> local = startLocal(frames);
    EXPECT_EQ(WinNMedia::CapturePerformanceLevel(), c.level);
    captureMonitor(kDisplay1, local.get());
    EXPECT_EQ(local->usingDXGI(), c.dxgi);

    std::vector<int> captured;
    for (int t = 1; t <= 12; ++t) {
      compat::vmon::changeContent("M");  // the duplication never waits for a change
      const size_t before = frames.frameCount();
      tick(local.get());
      if (frames.frameCount() > before) captured.push_back(t);
    }
    EXPECT_EQ(captured, c.ticks);
    for (const Frame& f : frames.all()) {
      EXPECT_EQ(f.width, c.width);
      EXPECT_EQ(f.height, c.height);
    }
    local.reset();
    clock.reset();
  }
}

// ---- frames, fall-back, monitors, teardown ----

class ScreenCaptureTest : public ScreenCaptureFixture {
 protected:
  void addSmallMonitors() {
    ASSERT_TRUE(compat::vmon::addMonitor({"A", kDisplay1, RECT{0, 0, 64, 48}}));
    ASSERT_TRUE(compat::vmon::addMonitor({"B", kDisplay2, RECT{64, 0, 128, 48}}));
  }
};

TEST_F(ScreenCaptureTest, FramesCarryConsecutiveContentThroughEitherPath) {
  for (bool dxgi : {true, false}) {
    SCOPED_TRACE(dxgi ? "DXGI" : "GDI");
    compat::vdev::reset();
    capturetest::logLines().clear();
    if (!dxgi) forceGdi();
    addSmallMonitors();
    clock = std::make_unique<KZPLAT::ManualClock>();
    Recorder frames;
    std::unique_ptr<ScreenCapture> local = startLocal(frames);
    std::vector<WinNMedia::MonitorListEntry> list;
    ASSERT_TRUE(local->GetMonitorList(list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].deviceName, kDisplay2);
    EXPECT_EQ(list[1].rcMonitor.left, 64);
    captureMonitor(kDisplay2, local.get());
    EXPECT_EQ(capturetest::countLines(dxgi ? "DXGIOutputDuplication is available."
                                           : "DXGIOutputDuplication is not available, using GDI."),
              1u);

    // GDI halves the rate: only odd ticks capture. The content moves on
    // before each capturing tick only, so every picture is seen once.
    for (int t = 1; t <= 8; ++t) {
      if (dxgi || t % 2 == 1) compat::vmon::changeContent("B");
      tick(local.get());
    }
    const std::vector<Frame> got = frames.all();
    ASSERT_EQ(got.size(), dxgi ? 8u : 4u);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].counter, uint32_t(i + 1));
      EXPECT_EQ(got[i].width, 64);
      EXPECT_EQ(got[i].height, 48);
    }
    EXPECT_EQ(capturetest::countLines(dxgi ? "_CaptureMonitorByDXGIDup captured 0 " : "_CaptureMonitorByGDI captured 0, "
                                             "cxy:{64, 48}, rc0:{64,0,128,48}, bounds:{64,0,128,48},"),
              1u);
    local.reset();
    clock.reset();
  }
}

TEST_F(ScreenCaptureTest, OnlyAnUnexpectedDuplicationErrorSwitchesToGdiUntilTheNextStart) {
  addSmallMonitors();
  clock = std::make_unique<KZPLAT::ManualClock>();
  startThread();
  captureMonitor(kDisplay1);
  compat::vmon::changeContent("A");
  tick();
  ASSERT_EQ(recorder.frameCount(), 1u);

  // Access loss, a time-out and a copy still drawing cost a frame, nothing more.
  compat::vdev::setFault("IDXGIOutputDuplication::AcquireNextFrame", DXGI_ERROR_ACCESS_LOST);
  tick();
  compat::vdev::setFault("IDXGIOutputDuplication::AcquireNextFrame", DXGI_ERROR_WAIT_TIMEOUT);
  tick();
  compat::dxgi::setStillDrawingMaps(1);
  compat::vmon::changeContent("A");
  tick();
  EXPECT_EQ(recorder.frameCount(), 1u);
  EXPECT_TRUE(capture->usingDXGI());
  compat::vmon::changeContent("A");
  tick();
  EXPECT_EQ(recorder.frameCount(), 2u);
  compat::dxgi::setStillDrawingMaps(0);

  compat::vdev::setFault("IDXGIOutputDuplication::AcquireNextFrame", E_UNEXPECTED);
  tick();
  EXPECT_FALSE(capture->usingDXGI());
  EXPECT_EQ(capturetest::countLines("ScreenCapture::_captureMonitorByDXGIDup failed hr = 8000ffff, switch to GDI"), 1u);
  const uint64_t copies = compat::dxgi::copyCount();
  for (int t = 0; t < 4; ++t) tick();  // GDI at half rate: two frames
  EXPECT_EQ(recorder.frameCount(), 4u);
  EXPECT_EQ(compat::dxgi::copyCount(), copies);

  // A stop releases the duplication on the next tick; a start asks again.
  ASSERT_TRUE(capture->stopCapture());
  EXPECT_FALSE(capture->IsCapturing());
  tick();
  EXPECT_EQ(recorder.frameCount(), 4u);
  ASSERT_TRUE(capture->startCaptureMonitor());
  EXPECT_TRUE(capture->usingDXGI());
  compat::vmon::changeContent("A");
  tick();
  EXPECT_EQ(recorder.frameCount(), 5u);
  EXPECT_GT(compat::dxgi::copyCount(), copies);
}

TEST_F(ScreenCaptureTest, MonitorsThatGoStopCaptureSilently) {
  addSmallMonitors();
  clock = std::make_unique<KZPLAT::ManualClock>();
  startThread();

  // A name that is no monitor's stays selected: the running capture stops.
  captureMonitor(kDisplay1);
  compat::vmon::changeContent("A");
  tick();
  ASSERT_EQ(recorder.frameCount(), 1u);
  EXPECT_FALSE(capture->SelectMonitor("\\\\.\\DISPLAY9"));
  tick();
  EXPECT_FALSE(capture->IsCapturing());

  // A monitor that goes reaches the capture thread as WM_DISPLAYCHANGE; the
  // next tick finds the selected monitor gone. One that comes resets the
  // duplication without a fall-back.
  captureMonitor(kDisplay2);
  compat::vmon::changeContent("B");
  tick();
  ASSERT_EQ(recorder.frameCount(), 2u);
  // The capture thread has served the display change once the duplication
  // made a new device.
  auto displayChangeServed = [](size_t devicesBefore) {
    return waitUntil([&] { return capturetest::countLines("DXGIAdapter.Description=") > devicesBefore; });
  };
  size_t devices = capturetest::countLines("DXGIAdapter.Description=");
  ASSERT_TRUE(compat::vmon::addMonitor({"C", "\\\\.\\DISPLAY3", RECT{128, 0, 192, 48}}));
  ASSERT_TRUE(displayChangeServed(devices));
  for (int t = 0; t < 3; ++t) {
    compat::vmon::changeContent("B");
    tick();
  }
  EXPECT_TRUE(capture->usingDXGI());
  EXPECT_TRUE(capture->IsCapturing());
  EXPECT_GE(recorder.frameCount(), 4u);
  const size_t before = recorder.frameCount();
  devices = capturetest::countLines("DXGIAdapter.Description=");
  ASSERT_TRUE(compat::vmon::removeMonitor("B"));
  ASSERT_TRUE(displayChangeServed(devices));
  tick();
  EXPECT_FALSE(capture->IsCapturing());
  tick();
  EXPECT_EQ(recorder.frameCount(), before);
  EXPECT_EQ(recorder.states, 0);
  ASSERT_TRUE(capture->startCaptureMonitor());  // the selection was cleared
  tick();
  EXPECT_FALSE(capture->IsCapturing());
}

TEST_F(ScreenCaptureTest, GdiFramesHaveEvenSizesAndTheCursorAtItsScaledPosition) {
  const struct {
    RECT rect;
    double scale;
    int width, height;
  } cases[] = {
      {{0, 0, 1366, 767}, 1.0, 1366, 768},
      {{0, 0, 642, 360}, 1.5, 964, 540},  // 963 x 540 pixels
      {{0, 0, 640, 360}, 1.5, 960, 540},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    compat::vdev::reset();
    forceGdi();
    ASSERT_TRUE(compat::vmon::addMonitor({"S", kDisplay1, c.rect, c.scale}));
    // An opaque 4 x 4 cursor whose hot spot is (3, 4) into it.
    compat::vmon::Pointer p;
    p.visible = true;
    p.x = 100;
    p.y = 50;
    p.hotX = 3;
    p.hotY = 4;
    p.type = compat::vmon::kPointerColor;
    p.width = p.height = 4;
    p.pitch = 16;
    for (int i = 0; i < 16; ++i) p.shape.insert(p.shape.end(), {0x12, 0x34, 0x56, 0xFF});
    compat::vmon::setPointer(p, true);

    clock = std::make_unique<KZPLAT::ManualClock>();
    Recorder frames;
    frames.keepPixels = true;
    std::unique_ptr<ScreenCapture> local = startLocal(frames);
    captureMonitor(kDisplay1, local.get());
    tick(local.get());
    const int gdiObjects = compat::vdev::gdiObjectCount();
    tick(local.get());
    tick(local.get());
    ASSERT_EQ(frames.frameCount(), 2u);
    const Frame f = frames.all().back();
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.stride, c.width * 4);

    // The icon's top-left sits on the scaled hot-spot position.
    const int x = int(103 * c.scale);
    const int y = int(54 * c.scale);
    EXPECT_EQ(frames.pixel(x, y), 0x563412u);
    EXPECT_EQ(frames.pixel(x + 3, y + 3), 0x563412u);
    EXPECT_NE(frames.pixel(x - 1, y), 0x563412u);
    EXPECT_NE(frames.pixel(x, y - 1), 0x563412u);
    EXPECT_NE(frames.pixel(x + 4, y), 0x563412u);

    // The whole monitor fills the frame in its own pixels: its picture with
    // its counter, the padding column or row black.
    const int pw = static_cast<int>((c.rect.right - c.rect.left) * c.scale);
    const int ph = static_cast<int>((c.rect.bottom - c.rect.top) * c.scale);
    std::vector<uint8_t> monitor(size_t(pw) * ph * 4);
    ASSERT_TRUE(compat::vmon::drawMonitor("S", monitor.data(), pw * 4, pw, ph));
    // A monitor of odd pixel size shows a plain picture with no counter.
    if (pw % 2 == 0 && ph % 2 == 0) {
      EXPECT_EQ(f.counter, compat::vmon::contentCounter("S"));
    }
    int differing = 0;
    for (int py = 0; py < c.height; ++py)
      for (int px = 0; px < c.width; ++px) {
        if (px >= x && px < x + 4 && py >= y && py < y + 4) continue;
        uint32_t want = 0;
        if (px < pw && py < ph) std::memcpy(&want, &monitor[(size_t(py) * pw + px) * 4], 4);
        differing += frames.pixel(px, py) != (want & 0xFFFFFFu);
      }
    EXPECT_EQ(differing, 0);
    // The bitmap is reused and every cursor copy destroyed.
    EXPECT_EQ(compat::vdev::gdiObjectCount(), gdiObjects);
    EXPECT_EQ(compat::vdev::cursorCopyCount(), 0);
    local.reset();
    clock.reset();
  }
}

TEST_F(ScreenCaptureTest, CallsReachTheCaptureWhileItWaitsForAStillScreen) {
  // The real clock and a screen that does not change: each capturing tick
  // waits up to 100 ms under the capture's lock for a frame that never
  // comes. The calls that start and stop the capture (a share and its
  // answer, a hang-up) must get in before the next tick: with the lock
  // taken again at once, one waited out tick after tick (11 s in a call).
  addSmallMonitors();
  capture = std::make_unique<ScreenCapture>(&recorder);
  ASSERT_TRUE(capture->SelectMonitor(kDisplay1));
  ASSERT_TRUE(capture->startCaptureMonitor());
  ASSERT_TRUE(waitUntil([&] { return recorder.frameCount() >= 1; }));
  uint64_t ticks = 0;
  for (int i = 0; i < 30; ++i) {
    // Just as a tick ends: the next one takes the lock at once and waits.
    const uint64_t ended = capture->loopPasses();
    ASSERT_TRUE(waitUntil([&] { return capture->loopPasses() > ended; }));
    const uint64_t before = capture->loopPasses();
    if (i % 2 == 0) {
      capture->startCaptureMonitor();
    } else {
      capture->SelectMonitor(kDisplay1);
    }
    ticks += capture->loopPasses() - before;
  }
  // A call waits out no tick but one its thread came to late (a busy
  // machine); half of them waited one or more before.
  EXPECT_LE(ticks, 5u);
}

TEST_F(ScreenCaptureTest, DestructionWhileCapturingLeavesNoCallbackBehind) {
  // The real clock: frames flow at the thread's own pace while the object
  // goes. A callback after the destructor returned would reach a freed
  // recorder (ASan) or race with its teardown (TSan).
  addSmallMonitors();
  for (bool dxgi : {true, false}) {
    if (!dxgi) forceGdi();
    for (int round = 0; round < 3; ++round) {
      auto frames = std::make_unique<Recorder>();
      auto live = std::make_unique<ScreenCapture>(frames.get());
      ASSERT_TRUE(live->SelectMonitor(kDisplay1));
      ASSERT_TRUE(live->startCaptureMonitor());
      ASSERT_TRUE(waitUntil([&] {
        compat::vmon::changeContent("A");
        return frames->frameCount() >= 2;
      }));
      live.reset();
      // The capture thread's window went with its loop.
      EXPECT_TRUE(compat::vdev::windows().empty());
      frames.reset();
      compat::vmon::changeContent("A");
    }
  }
  // Gone before the thread reached its loop.
  for (int round = 0; round < 20; ++round) {
    Recorder frames;
    { ScreenCapture quick(&frames); }
    EXPECT_TRUE(compat::vdev::windows().empty());
  }
}

}  // namespace
