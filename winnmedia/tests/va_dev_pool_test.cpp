// Windowless Direct3D devices lent to hardware codecs, their pool on
// "vidCapDisHandler", and the copy of captured frames into their surfaces.

#include <gtest/gtest.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <pthread.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "compat/src/VirtualDevices.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "winnmedia/src/D3DFrameAllocator.h"
#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/src/VADevInterface.h"
#include "winnmedia/src/VADevPool.h"
#include "winnmedia/src/WinNLog.h"

namespace {

using WinNMedia::VADevInterface;

// Guards gVADevLog: the log callback is a process-wide hook and device work runs on a second
// thread, so a write may come while the test body reads.
std::mutex gVADevLogMutex;
std::vector<std::string> gVADevLog;

// Joins level, tag and text with single spaces, so level 0 from VADevInterface becomes "0
// VADevInterface Create, ...", the form the creation failure test compares whole.
void recordVADevLog(int level, std::string tag, const char* text) {
  std::lock_guard<std::mutex> lock(gVADevLogMutex);
  gVADevLog.push_back(std::to_string(level) + " " + tag + " " + text);
}

// Returns a copy made under the lock, so the caller can compare it while further messages arrive.
std::vector<std::string> vaDevLog() {
  std::lock_guard<std::mutex> lock(gVADevLogMutex);
  return gVADevLog;
}

// A fixed seed gives the same bytes on each run. Callers use a different seed per plane, so
// swapped or mixed planes cannot compare equal by chance.
std::vector<uint8_t> vaDevRandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(count);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// Gives each test its own dispatcher thread and a captured log, and fails the test in TearDown if
// it leaves more or fewer live devices or surfaces than SetUp counted.
class VADevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests change virtual device settings, such as the adapter vendor id, and do not put them
    // back; the resets here and in TearDown keep those changes out of the next test.
    compat::vdev::reset();
    {
      std::lock_guard<std::mutex> lock(gVADevLogMutex);
      gVADevLog.clear();
    }
    WinNMedia::LogCallback = recordVADevLog;
    // Counts are kept as baselines and compared as differences, so they need not be zero when a
    // test starts.
    devicesBefore = compat::vdev::liveSoftwareDevices();
    surfacesBefore = compat::vdev::liveVideoSurfaces();
  }
  void TearDown() override {
    // The thread is a fixture member and would otherwise live past TearDown. It goes first so that
    // none of its work is still running when the live counts are compared.
    thread.reset();
    WinNMedia::LogCallback = WinNMedia::ConsoleLog;
    EXPECT_EQ(compat::vdev::liveSoftwareDevices(), devicesBefore);
    EXPECT_EQ(compat::vdev::liveVideoSurfaces(), surfacesBefore);
    compat::vdev::reset();
  }

  // NV12 decoder surfaces of the interface's allocator, as a codec asks.
  struct Frames {
    // Stays null until Alloc has succeeded, which is how the destructor knows whether there is a
    // response to free.
    mfxFrameAllocator* allocator = nullptr;
    mfxFrameAllocResponse response{};
    std::vector<mfxFrameSurface1> surfaces;
    // Free goes through the lent allocator, so the interface must still exist here: declare Frames
    // after the interface, since locals are destroyed in reverse order. Hand Frames on by pointer
    // or reference, as a copy would free the same response twice.
    ~Frames() {
      if (allocator) allocator->Free(allocator->pthis, &response);
    }
  };
  // The result goes out through a pointer because the ASSERT macros only compile in a function
  // returning void.
  static void allocate(mfxFrameAllocator* allocator, mfxU16 width, mfxU16 height, mfxU16 count, Frames* out) {
    ASSERT_NE(allocator, nullptr);
    mfxFrameAllocRequest request{};
    request.Info.FourCC = MFX_FOURCC_NV12;
    request.Info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    request.Info.Width = width;
    request.Info.Height = height;
    request.Info.CropW = width;
    request.Info.CropH = height;
    request.Type = MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME;
    request.NumFrameSuggested = count;
    request.NumFrameMin = count;
    ASSERT_EQ(allocator->Alloc(allocator->pthis, &request, &out->response), MFX_ERR_NONE);
    out->allocator = allocator;
    // Sized by what the allocator reports rather than by count, so each surface has a memory id to
    // pair with.
    out->surfaces.resize(out->response.NumFrameActual);
    for (size_t i = 0; i < out->surfaces.size(); ++i) {
      out->surfaces[i] = mfxFrameSurface1{};
      out->surfaces[i].Info = request.Info;
      // The memory id is the only link from a surface to its allocator; Lock, Unlock and GetHDL
      // all take it.
      out->surfaces[i].Data.MemId = out->response.mids[i];
    }
  }

  std::unique_ptr<WinNMedia::DispatcherThread> thread =
      std::make_unique<WinNMedia::DispatcherThread>("vidCapDisHandler", false);
  uint64_t devicesBefore = 0;
  uint64_t surfacesBefore = 0;
};

TEST_F(VADevTest, PoolCreatesSixDevicesInTurnOnItsThreadAndReleasesThem) {
  const uint64_t windowsMadeBefore = compat::vdev::counter(compat::vdev::Counter::kWindowCreated);
  const uint64_t windowsGoneBefore = compat::vdev::counter(compat::vdev::Counter::kWindowDestroyed);
  // Keeps the window handles past the pool's life, so the end of the test can ask whether they
  // still exist.
  std::vector<HWND> hidden;
  {
    // The inner scope ends the pool before the final counts, so they measure what its destructor
    // released.
    WinNMedia::VADevPool pool(0);
    ASSERT_EQ(pool.devices().size(), 6u);
    EXPECT_EQ(compat::vdev::liveSoftwareDevices(), devicesBefore + 6);
    for (const auto& device : pool.devices()) {
      hidden.push_back(device->hiddenWindow());
      EXPECT_NE(device->getDeviceManager(), nullptr);
    }
    // One after another: the windows were made in the devices' order, all
    // of them by the pool's own thread.
    EXPECT_EQ(compat::vdev::windows(), hidden);
    uint64_t madeOnPoolThread = 0;
    char threadName[16] = {};
    // The window counter is per thread, so it has to be read on the pool's own thread. postAndWait
    // returns after the lambda has run, which keeps the locals captured by reference alive for it.
    ASSERT_TRUE(pool.deviceThread()->postAndWait([&] {
      madeOnPoolThread = compat::vdev::threadCounter(compat::vdev::Counter::kWindowCreated);
      pthread_getname_np(pthread_self(), threadName, sizeof threadName);
    }));
    EXPECT_EQ(madeOnPoolThread, 6u);
    // The full name has 16 characters, so the final "r" is lost.
    EXPECT_STREQ(threadName, "vidCapDisHandle");  // the kernel keeps 15 characters
  }
  EXPECT_EQ(compat::vdev::liveSoftwareDevices(), devicesBefore);
  // This counter only grows, so exactly 6 more also shows that no device was made twice.
  EXPECT_EQ(compat::vdev::counter(compat::vdev::Counter::kWindowCreated), windowsMadeBefore + 6);
  EXPECT_EQ(compat::vdev::counter(compat::vdev::Counter::kWindowDestroyed), windowsGoneBefore + 6);
  for (HWND window : hidden) EXPECT_FALSE(IsWindow(window));
}

TEST_F(VADevTest, WorkingDeviceLendsItsManagerAndSurfaceAllocator) {
  VADevInterface device(thread.get());
  int kind = 0;
  mfxFrameAllocator* allocator = device.getFrameAllocator(&kind);
  EXPECT_EQ(kind, 2);
  ASSERT_NE(allocator, nullptr);
  // The surface allocator's table: its frames are DXVA surfaces.
  Frames frames;
  allocate(allocator, 64, 32, 2, &frames);
  mfxHDL handle = nullptr;
  ASSERT_EQ(allocator->GetHDL(allocator->pthis, frames.surfaces[0].Data.MemId, &handle), MFX_ERR_NONE);
  D3DSURFACE_DESC desc{};
  ASSERT_EQ(static_cast<IDirect3DSurface9*>(handle)->GetDesc(&desc), S_OK);
  EXPECT_EQ(desc.Format, D3DFMT_NV12);

  IDirect3DDeviceManager9* manager = device.getDeviceManager();
  ASSERT_NE(manager, nullptr);
  HANDLE deviceHandle = nullptr;
  ASSERT_EQ(manager->OpenDeviceHandle(&deviceHandle), S_OK);
  EXPECT_EQ(manager->CloseDeviceHandle(deviceHandle), S_OK);

  EXPECT_TRUE(device.checkDevice());
  // The same device gives a different answer for 1 once the vendor id changes, so the id is looked
  // up at the call and not remembered from creation. The answer for 2 stays false even with that
  // id.
  EXPECT_FALSE(device.isHardwareCodecSupported(1));
  compat::vdev::setAdapterVendorId(0x8086);
  EXPECT_TRUE(device.isHardwareCodecSupported(1));
  EXPECT_FALSE(device.isHardwareCodecSupported(2));
}

// Codecs hold the allocator and manager without a reference: whatever drops
// the device, what was lent keeps working until the interface goes.
TEST_F(VADevTest, LentAllocatorAndManagerOutliveTheDevice) {
  // Each case is a way to drop the device and the value that call should return. The lambdas
  // capture nothing, which lets them convert to plain function pointers.
  const struct {
    const char* name;
    bool (*drop)(VADevInterface&);
    bool result;
  } cases[] = {
      {"releaseDevice", [](VADevInterface& d) { return d.releaseDevice(); }, true},
      {"checkDevice of a lost device",
       [](VADevInterface& d) {
         compat::vdev::setDeviceState(D3DERR_DEVICELOST);
         const bool ok = d.checkDevice();
         // Set back before returning, so that the device made later in the loop does not meet the
         // lost state.
         compat::vdev::setDeviceState(S_OK);
         return ok;
       },
       false},
      {"resetDevice", [](VADevInterface& d) { return d.resetDevice(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VADevInterface device(thread.get());
    int kind = 0;
    mfxFrameAllocator* allocator = device.getFrameAllocator(&kind);
    IDirect3DDeviceManager9* manager = device.getDeviceManager();
    ASSERT_NE(manager, nullptr);
    Frames frames;
    // Allocated before the drop, so the lock below works on memory from the dropped device's time.
    allocate(allocator, 32, 16, 2, &frames);

    EXPECT_EQ(c.drop(device), c.result);

    mfxFrameData data{};
    ASSERT_EQ(allocator->Lock(allocator->pthis, frames.surfaces[1].Data.MemId, &data), MFX_ERR_NONE);
    // Writes all 16 luma rows, pitch padding included, to show that the surface memory is still
    // there and not just that Lock returns success.
    std::memset(data.Y, 0x42, size_t(data.Pitch) * 16);
    EXPECT_EQ(allocator->Unlock(allocator->pthis, frames.surfaces[1].Data.MemId, &data), MFX_ERR_NONE);
    HANDLE deviceHandle = nullptr;
    ASSERT_EQ(manager->OpenDeviceHandle(&deviceHandle), S_OK);
    EXPECT_EQ(manager->CloseDeviceHandle(deviceHandle), S_OK);
    // A fresh device serves the next caller.
    EXPECT_NE(device.getDeviceManager(), nullptr);
    // Must follow getDeviceManager, which creates a device when there is none; checkDevice only
    // reports.
    EXPECT_TRUE(device.checkDevice());
  }
}

TEST_F(VADevTest, EachCreationFailureIsLoggedAndTheNextCallRetries) {
  const struct {
    const char* site;
    const char* line;
  } cases[] = {
      {"Direct3DCreate9Ex", "_Create, Direct3DCreate9Ex hr = 80004005"},
      {"IDirect3D9Ex::GetAdapterDisplayMode", "Create, GetAdapterDisplayMode hr = 80004005"},
      {"IDirect3D9Ex::GetDeviceCaps", "Create, pD3DEx_->GetDeviceCaps hr = 80004005"},
      {"IDirect3D9Ex::CreateDeviceEx", "Create, pD3DEx_->CreateDeviceEx hr = 80004005"},
      {"DXVA2CreateDirect3DDeviceManager9", "Create, DXVA2CreateDirect3DDeviceManager9 hr = 80004005"},
      {"IDirect3DDeviceManager9::ResetDevice", "Create, pD3DDevManager_->ResetDevice hr = 80004005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    {
      std::lock_guard<std::mutex> lock(gVADevLogMutex);
      gVADevLog.clear();
    }
    // Armed before the constructor, which already tries to create a device. The fault fires once,
    // so the later getDeviceManager gets through.
    compat::vdev::setFault(c.site, E_FAIL, 1);
    VADevInterface device(thread.get());
    // The log was cleared for this round, so the match also shows that creation stopped at the
    // failing step and logged nothing further.
    EXPECT_EQ(vaDevLog(), std::vector<std::string>{std::string("0 VADevInterface ") + c.line});
    // Holds for the last two sites too, where CreateDeviceEx has already succeeded and its device
    // must be given up again.
    EXPECT_EQ(compat::vdev::liveSoftwareDevices(), devicesBefore);
    EXPECT_EQ(device.hiddenWindow(), nullptr);
    EXPECT_FALSE(device.checkDevice());
    // Releasing when there is no device counts as success.
    EXPECT_TRUE(device.releaseDevice());
    EXPECT_NE(device.getDeviceManager(), nullptr);
    EXPECT_EQ(compat::vdev::liveSoftwareDevices(), devicesBefore + 1);
  }
  // Every failure left no window behind once the thread has run its queue.
  thread->stop();
  EXPECT_TRUE(compat::vdev::windows().empty());
}

TEST_F(VADevTest, ResetFailureLeavesNoDevice) {
  VADevInterface device(thread.get());
  // Armed after construction, so it hits the creation inside resetDevice and not the first device.
  compat::vdev::setFault("IDirect3D9Ex::CreateDeviceEx", E_FAIL, 1);
  EXPECT_FALSE(device.resetDevice());
  EXPECT_FALSE(device.checkDevice());
  // The old device is gone as well: a failed reset does not fall back to it.
  EXPECT_EQ(compat::vdev::liveSoftwareDevices(), devicesBefore);
  thread->stop();
  EXPECT_FALSE(device.resetDevice());  // nothing runs on a stopped thread
  // Creation has to run on the dispatcher thread, so after stop the retry that getDeviceManager
  // normally makes yields null.
  EXPECT_EQ(device.getDeviceManager(), nullptr);
}

// Frames copied into a surface of the interface, read back through the
// allocator, against libyuv's conversions.
class VADevCopyTest : public VADevTest {
 protected:
  void SetUp() override {
    // The base goes first, so the baselines are taken before this device exists.
    VADevTest::SetUp();
    device = std::make_unique<VADevInterface>(thread.get());
  }
  void TearDown() override {
    // The device must be released while its thread still lives and before the base compares the
    // counts.
    device.reset();
    VADevTest::TearDown();
  }

  // The locked surface's luma rows then chroma rows, pitch bytes each.
  std::vector<uint8_t> readSurface(Frames& frames, int index) {
    mfxFrameSurface1& s = frames.surfaces[size_t(index)];
    mfxFrameData data{};
    EXPECT_EQ(frames.allocator->Lock(frames.allocator->pthis, s.Data.MemId, &data), MFX_ERR_NONE);
    // NV12 chroma has half the rows and follows the luma directly, so 736 luma rows make 1104 in
    // all. The copy is taken before Unlock, after which the pointer may no longer be used.
    std::vector<uint8_t> out(data.Y, data.Y + size_t(data.Pitch) * (s.Info.Height + s.Info.Height / 2));
    // Kept for the tests, which build their expected image with the same pitch. It is valid only
    // after a readSurface call.
    pitch = data.Pitch;
    frames.allocator->Unlock(frames.allocator->pthis, s.Data.MemId, &data);
    return out;
  }
  void fillSurface(Frames& frames, int index, uint8_t value) {
    mfxFrameSurface1& s = frames.surfaces[size_t(index)];
    mfxFrameData data{};
    ASSERT_EQ(frames.allocator->Lock(frames.allocator->pthis, s.Data.MemId, &data), MFX_ERR_NONE);
    // Covers the padding at the end of each row too, so whole buffers can be compared afterwards.
    std::memset(data.Y, value, size_t(data.Pitch) * (s.Info.Height + s.Info.Height / 2));
    frames.allocator->Unlock(frames.allocator->pthis, s.Data.MemId, &data);
  }
  mfxFrameAllocator* allocator() { return device->getFrameAllocator(nullptr); }

  std::unique_ptr<VADevInterface> device;
  int pitch = 0;
};

TEST_F(VADevCopyTest, I420Of720RowsFillsTheTopOf736RowSurface) {
  constexpr int kWidth = 1280;
  constexpr int kHeight = 720;
  const std::vector<uint8_t> y = vaDevRandomBytes(size_t(kWidth) * kHeight, 1);
  const std::vector<uint8_t> u = vaDevRandomBytes(size_t(kWidth / 2) * kHeight / 2, 2);
  const std::vector<uint8_t> v = vaDevRandomBytes(size_t(kWidth / 2) * kHeight / 2, 3);
  // One buffer in the contiguous layout (planes 1 and 2 unset).
  std::vector<uint8_t> contiguous(y);
  // U starts at byte 921600 (1280 x 720) and V at 1152000, 640 x 360 bytes later.
  contiguous.insert(contiguous.end(), u.begin(), u.end());
  contiguous.insert(contiguous.end(), v.begin(), v.end());

  Frames frames;
  // 736 is 720 rounded up to a multiple of 16, which leaves 16 luma and 8 chroma rows that the
  // frame does not cover.
  allocate(allocator(), kWidth, 736, 2, &frames);
  KZME::VideoCaptureFrame separate;
  separate.format = 6;
  separate.width = kWidth;
  separate.height = kHeight;
  separate.plane0 = const_cast<uint8_t*>(y.data());
  separate.stride0 = kWidth;
  separate.plane1 = const_cast<uint8_t*>(u.data());
  separate.stride1 = kWidth / 2;
  separate.plane2 = const_cast<uint8_t*>(v.data());
  separate.stride2 = kWidth / 2;
  KZME::VideoCaptureFrame joined;
  joined.format = 6;
  joined.width = kWidth;
  joined.height = kHeight;
  joined.plane0 = contiguous.data();
  joined.stride0 = kWidth;

  std::vector<uint8_t> expected;
  for (const KZME::VideoCaptureFrame* frame : {&separate, &joined}) {
    // Refilled for each layout, so the second cannot pass on pixels left by the first.
    fillSurface(frames, 0, 0xA5);
    mfxFrameSurface1* target = &frames.surfaces[0];
    ASSERT_TRUE(device->CopyFrameToSurface(frame, &target));
    const std::vector<uint8_t> got = readSurface(frames, 0);
    // Built once and only after the first read, because the pitch is not known earlier. Both
    // layouts are then held to the same image.
    if (expected.empty()) {
      expected.assign(got.size(), 0xA5);
      // The chroma goes to row 736, the surface's height, and not to row 720 where the frame's
      // luma ends.
      libyuv::I420ToNV12(y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2, expected.data(), pitch,
                         expected.data() + size_t(pitch) * 736, pitch, kWidth, kHeight);
    }
    // 720 luma and 360 chroma rows written; the bottom 16 and 8 keep theirs.
    EXPECT_TRUE(got == expected) << (frame == &separate ? "separate planes" : "contiguous planes");
  }
}

TEST_F(VADevCopyTest, LargerFramesAreCroppedNotScaled) {
  constexpr int kWidth = 1920;
  constexpr int kHeight = 1080;
  const std::vector<uint8_t> yuy2 = vaDevRandomBytes(size_t(kWidth) * 2 * kHeight, 4);
  const std::vector<uint8_t> y = vaDevRandomBytes(size_t(kWidth) * kHeight, 5);
  const std::vector<uint8_t> uv = vaDevRandomBytes(size_t(kWidth) * kHeight / 2, 6);
  Frames frames;
  allocate(allocator(), 1280, 720, 1, &frames);
  mfxFrameSurface1* target = &frames.surfaces[0];
  std::vector<uint8_t> expected;

  KZME::VideoCaptureFrame packed;
  packed.format = 4;
  packed.width = kWidth;
  packed.height = kHeight;
  packed.plane0 = const_cast<uint8_t*>(yuy2.data());
  packed.stride0 = kWidth * 2;
  ASSERT_TRUE(device->CopyFrameToSurface(&packed, &target));
  std::vector<uint8_t> got = readSurface(frames, 0);
  // This surface was never filled, so any row padding is expected to be zero.
  expected.assign(got.size(), 0);
  // The source stride stays at the full 3840 bytes while the width is 1280, so each row gives its
  // first 2560 bytes and the rest is skipped: the top left corner is kept at its own scale.
  libyuv::YUY2ToNV12(yuy2.data(), kWidth * 2, expected.data(), pitch, expected.data() + size_t(pitch) * 720, pitch,
                     1280, 720);
  EXPECT_TRUE(got == expected) << "YUY2";

  KZME::VideoCaptureFrame nv12;
  nv12.format = 8;
  nv12.width = kWidth;
  nv12.height = kHeight;
  nv12.plane0 = const_cast<uint8_t*>(y.data());
  nv12.stride0 = kWidth;
  nv12.plane1 = const_cast<uint8_t*>(uv.data());
  nv12.stride1 = kWidth;
  ASSERT_TRUE(device->CopyFrameToSurface(&nv12, &target));
  got = readSurface(frames, 0);
  // Writes over the YUY2 result in the same buffer; all 1280 visible bytes of each row are
  // replaced and the padding stays zero.
  libyuv::NV12Copy(y.data(), kWidth, uv.data(), kWidth, expected.data(), pitch, expected.data() + size_t(pitch) * 720,
                   pitch, 1280, 720);
  EXPECT_TRUE(got == expected) << "NV12";
}

TEST_F(VADevCopyTest, RefusedCopiesTouchNoSurface) {
  Frames frames;
  allocate(allocator(), 64, 32, 1, &frames);
  fillSurface(frames, 0, 0x11);
  // 0x77 differs from the surface's 0x11, so any byte copied by mistake would show.
  std::vector<uint8_t> pixels(64 * 4 * 32, 0x77);
  KZME::VideoCaptureFrame frame;
  frame.width = 64;
  frame.height = 32;
  frame.plane0 = pixels.data();
  frame.stride0 = 64 * 4;
  mfxFrameSurface1* target = &frames.surfaces[0];
  mfxFrameSurface1* none = nullptr;

  // An injected lock failure shows whether a call locked at all.
  compat::vdev::setFault("IDirect3DSurface9::LockRect", E_FAIL, 1);
  frame.format = 3;  // RGB32
  EXPECT_FALSE(device->CopyFrameToSurface(&frame, &target));
  EXPECT_EQ(compat::vdev::faultHits("IDirect3DSurface9::LockRect"), 0u);
  // A format the copy accepts, so the next three refusals come from the null arguments alone.
  frame.format = 6;
  EXPECT_FALSE(device->CopyFrameToSurface(nullptr, &target));
  EXPECT_FALSE(device->CopyFrameToSurface(&frame, nullptr));
  // Here the outer pointer is valid and the surface it points to is null.
  EXPECT_FALSE(device->CopyFrameToSurface(&frame, &none));
  EXPECT_EQ(compat::vdev::faultHits("IDirect3DSurface9::LockRect"), 0u);
  // This call has valid arguments and does reach the lock, which proves that the fault was armed
  // all along and the zero hits above mean something. It also uses the fault up, so readSurface
  // can lock again.
  EXPECT_FALSE(device->CopyFrameToSurface(&frame, &target));  // the lock fails
  EXPECT_EQ(compat::vdev::faultHits("IDirect3DSurface9::LockRect"), 1u);
  const std::vector<uint8_t> kept = readSurface(frames, 0);
  // 48 rows are 32 of luma and 16 of chroma.
  EXPECT_EQ(kept, std::vector<uint8_t>(size_t(pitch) * 48, 0x11));
}

}  // namespace
