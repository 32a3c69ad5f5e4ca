// Media SDK frames as DXVA2 surfaces of the software device's manager.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "compat/src/VirtualDevices.h"
#include "winnmedia/src/D3DFrameAllocator.h"
#include "winnmedia/src/WinNLog.h"

namespace {

using WinNMedia::D3DFrameAllocator;

// Guards the log between the callback's push and the count. SetUp clears the vector without it,
// which works because the clearing comes before recordD3DAllocLog is installed.
std::mutex gD3DAllocLogMutex;
std::vector<std::string> gD3DAllocLog;

// Has the signature that LogCallback expects but keeps only the text, copied into a std::string so
// the entry does not depend on the caller's buffer.
void recordD3DAllocLog(int, std::string, const char* text) {
  std::lock_guard<std::mutex> lock(gD3DAllocLogMutex);
  gD3DAllocLog.push_back(text);
}

// rfind with position 0 can match only at the start of a line, so a line holding the prefix
// further on adds 0. Tests use this to tell "AllocImpl total" from "AllocImpl(None External)
// total".
size_t d3dAllocLogLines(const char* prefix) {
  std::lock_guard<std::mutex> lock(gD3DAllocLogMutex);
  size_t n = 0;
  for (const std::string& line : gD3DAllocLog) n += line.rfind(prefix, 0) == 0;
  return n;
}

class D3DFrameAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    gD3DAllocLog.clear();
    WinNMedia::LogCallback = recordD3DAllocLog;
    compat::vdev::SoftwareDeviceOptions options;
    options.backBufferWidth = 64;
    options.backBufferHeight = 64;
    ASSERT_EQ(compat::vdev::createSoftwareDevice(options, device.ReleaseAndGetAddressOf()), S_OK);
    // ResetDevice must be given the token that came with this manager, so it is kept from the
    // creation call.
    UINT token = 0;
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, manager.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(manager->ResetDevice(device.Get(), token), S_OK);
    // Baselines are read last, once device and manager exist, so the tests measure only what the
    // allocator adds.
    startMemory = WinNMedia::AllocatedVideoMemory();
    startSurfaces = compat::vdev::liveVideoSurfaces();
  }
  // Runs after the test body has returned, when its local allocators are already destroyed. The
  // checks therefore also cover what their destructors had to release.
  void TearDown() override {
    WinNMedia::LogCallback = WinNMedia::ConsoleLog;
    EXPECT_EQ(WinNMedia::AllocatedVideoMemory(), startMemory);
    EXPECT_EQ(compat::vdev::liveVideoSurfaces(), startSurfaces);
    compat::vdev::reset();
  }

  // Crop equals the full size and the frame count goes into NumFrameSuggested. All other fields,
  // the minimum count included, stay zero.
  static mfxFrameAllocRequest request(mfxU32 fourcc, mfxU16 width, mfxU16 height, mfxU16 frames, mfxU16 type) {
    mfxFrameAllocRequest r{};
    r.Info.FourCC = fourcc;
    r.Info.Width = width;
    r.Info.Height = height;
    r.Info.CropW = width;
    r.Info.CropH = height;
    r.Type = type;
    r.NumFrameSuggested = frames;
    return r;
  }

  // The external flag leads to the plain "AllocImpl total" log lines, while the internal type
  // below leads to the "(None External)" ones. Tests pick between the two allocation paths by
  // these constants.
  static constexpr mfxU16 kExternalDecode =
      MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME;
  static constexpr mfxU16 kInternalProcess = MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET | MFX_MEMTYPE_FROM_VPPOUT |
                                             MFX_MEMTYPE_INTERNAL_FRAME;

  compat::ComPtr<IDirect3DDevice9Ex> device;
  compat::ComPtr<IDirect3DDeviceManager9> manager;
  int32_t startMemory = 0;
  uint64_t startSurfaces = 0;
};

// Eight rows have a Direct3D format. The last two expect D3DFMT_UNKNOWN, and AYUV is also the
// format a later test expects AllocFrames to refuse.
TEST(MfxFourccToD3DFormatTest, MapsTheEightFormatsAndNothingElse) {
  const struct {
    mfxU32 fourcc;
    D3DFORMAT format;
  } cases[] = {{MFX_FOURCC_NV12, D3DFMT_NV12},   {MFX_FOURCC_YV12, D3DFMT_YV12},
               {MFX_FOURCC_YUY2, D3DFMT_YUY2},   {MFX_FOURCC_RGB3, 20},
               {MFX_FOURCC_RGB4, 21},            {MFX_FOURCC_P8, 41},
               {MFX_FOURCC_P010, D3DFMT_P010},   {MFX_FOURCC_A2RGB10, 35},
               {MFX_FOURCC_AYUV, D3DFMT_UNKNOWN}, {MFX_FOURCC_NV16, D3DFMT_UNKNOWN}};
  for (const auto& c : cases) EXPECT_EQ(WinNMedia::MfxFourccToD3DFormat(c.fourcc), c.format) << c.fourcc;
}

TEST_F(D3DFrameAllocatorTest, ExternalDecoderSurfacesAreCountedAndShared) {
  D3DFrameAllocator alloc;
  ASSERT_EQ(alloc.Init(manager.Get()), MFX_ERR_NONE);
  EXPECT_EQ(alloc.GetDeviceManager(), manager.Get());
  mfxFrameAllocRequest req = request(MFX_FOURCC_NV12, 1920, 1088, 10, kExternalDecode);
  mfxFrameAllocResponse resp{};
  // Goes through the C-style function pointer with pthis, the way the Media SDK calls an
  // allocator. The later AllocFrames calls use the C++ method directly.
  ASSERT_EQ(alloc.Alloc(alloc.pthis, &req, &resp), MFX_ERR_NONE);
  ASSERT_EQ(resp.NumFrameActual, 10);
  // NV12 takes a full luma plane plus half as much chroma: 1920 * 1088 * 3 / 2 = 3133440 bytes a
  // surface, 31334400 for ten, which still fits an int32_t.
  const int32_t frameBytes = 1920 * 1088 * 3 / 2;
  EXPECT_EQ(WinNMedia::AllocatedVideoMemory() - startMemory, 10 * frameBytes);
  EXPECT_EQ(d3dAllocLogLines("D3DFrameAllocator::AllocImpl total video mem : "), 10u);
  EXPECT_EQ(compat::vdev::liveVideoSurfaces() - startSurfaces, 10u);
  // Every record keeps its surface and its shared handle; the first mid is
  // the record array.
  auto* records = static_cast<D3DFrameAllocator::SurfaceRecord*>(resp.mids[0]);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(resp.mids[i], &records[i]);
    ASSERT_NE(records[i].surface, nullptr);
    EXPECT_NE(records[i].sharedHandle, nullptr);
    mfxHDL hdl = nullptr;
    ASSERT_EQ(alloc.GetHDL(alloc.pthis, resp.mids[i], &hdl), MFX_ERR_NONE);
    EXPECT_EQ(hdl, records[i].surface);
  }

  // A second decoder of the same size shares the surfaces.
  mfxFrameAllocResponse shared{};
  ASSERT_EQ(alloc.AllocFrames(&req, &shared), MFX_ERR_NONE);
  EXPECT_EQ(shared.mids, resp.mids);
  EXPECT_EQ(WinNMedia::AllocatedVideoMemory() - startMemory, 10 * frameBytes);
  // Both responses hold the same mids, so each is freed once. The ten release lines counted after
  // the second free show that the surfaces were released once, not once per response.
  ASSERT_EQ(alloc.Free(alloc.pthis, &shared), MFX_ERR_NONE);
  ASSERT_EQ(alloc.Free(alloc.pthis, &resp), MFX_ERR_NONE);
  EXPECT_EQ(WinNMedia::AllocatedVideoMemory(), startMemory);
  EXPECT_EQ(d3dAllocLogLines("D3DFrameAllocator::ReleaseResponse total video mem : "), 10u);
}

// pitch is the whole row length in bytes and pitchHigh the part of it above 16 bits.
struct SurfaceLockCase {
  mfxU32 fourcc;
  mfxU16 width, height;
  long pitch;
  // Offsets from the locked bits; -1 for a plane left null.
  long y, u, v, a;
  mfxU16 pitchHigh;
};

TEST_F(D3DFrameAllocatorTest, LockedSurfacesGivePlanesAtTheirPaddedPitch) {
  // Worked rows: YV12 at pitch 128 and height 32 has V at 4096 and U a quarter plane later, at
  // 5120. P010 at width 65535 needs 131070 bytes a row, padded to 131072, which is 2 * 65536 and
  // so gives a PitchHigh of 2.
  const SurfaceLockCase cases[] = {
      {MFX_FOURCC_NV12, 100, 32, 128, 0, 128 * 32, 128 * 32 + 1, -1, 0},
      {MFX_FOURCC_YV12, 64, 32, 128, 0, 128 * 32 + 128 * 32 / 4, 128 * 32, -1, 0},
      {MFX_FOURCC_YUY2, 64, 32, 128, 0, 1, 3, -1, 0},
      {MFX_FOURCC_RGB3, 64, 32, 256, 2, 1, 0, -1, 0},
      {MFX_FOURCC_RGB4, 64, 32, 256, 2, 1, 0, 3, 0},
      {MFX_FOURCC_A2RGB10, 64, 32, 256, 2, 1, 0, 3, 0},
      {MFX_FOURCC_P8, 64, 32, 128, 0, -1, -1, -1, 0},
      {MFX_FOURCC_P010, 64, 32, 128, 0, 128 * 32, 128 * 32 + 1, -1, 0},
      {MFX_FOURCC_P010, 65535, 2, 131072, 0, 131072 * 2, 131072 * 2 + 1, -1, 2},
  };
  D3DFrameAllocator alloc;
  ASSERT_EQ(alloc.Init(manager.Get()), MFX_ERR_NONE);
  for (const SurfaceLockCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.fourcc) + " " + std::to_string(c.width));
    mfxFrameAllocRequest req = request(c.fourcc, c.width, c.height, 2, kInternalProcess);
    mfxFrameAllocResponse resp{};
    ASSERT_EQ(alloc.AllocFrames(&req, &resp), MFX_ERR_NONE);
    mfxFrameData data{};
    ASSERT_EQ(alloc.LockFrame(resp.mids[1], &data), MFX_ERR_NONE);
    mfxU8* bits = c.y >= 0 ? data.Y : data.B;
    // In mfxFrameData R, G and B share storage with Y, U and V. For the RGB formats blue is the
    // lowest byte, so offsets count from B, and the y column of 2 is really red.
    if (c.fourcc == MFX_FOURCC_RGB3 || c.fourcc == MFX_FOURCC_RGB4 || c.fourcc == MFX_FOURCC_A2RGB10) bits = data.B;
    const long offsets[] = {c.y, c.u, c.v, c.a};
    mfxU8* planes[] = {data.Y, data.U, data.V, data.A};
    for (int p = 0; p < 4; ++p) {
      if (offsets[p] < 0) {
        EXPECT_EQ(planes[p], nullptr) << "plane " << p;
      } else {
        EXPECT_EQ(planes[p] - bits, offsets[p]) << "plane " << p;
      }
    }
    // The pitch is split over two 16-bit fields and has to be joined before comparing.
    EXPECT_EQ(long(data.PitchHigh) * 65536 + data.PitchLow, c.pitch);
    EXPECT_EQ(data.PitchHigh, c.pitchHigh);
    // A second lock of a locked surface fails.
    mfxFrameData twice{};
    EXPECT_EQ(alloc.LockFrame(resp.mids[1], &twice), MFX_ERR_LOCK_MEMORY);
    ASSERT_EQ(alloc.UnlockFrame(resp.mids[1], &data), MFX_ERR_NONE);
    // Unlocking clears the caller's plane pointer and pitch, so stale values cannot be used
    // afterwards.
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(data.Pitch, 0);
    ASSERT_EQ(alloc.FreeFrames(&resp), MFX_ERR_NONE);
  }
  // The log builds up over the whole loop, with two frames per case: nine cases give 18 lines.
  EXPECT_EQ(d3dAllocLogLines("D3DFrameAllocator::AllocImpl(None External) total video mem : "), 2 * std::size(cases));
}

TEST_F(D3DFrameAllocatorTest, RefusedRequestsAndCallsLeaveNoSurface) {
  D3DFrameAllocator alloc;
  ASSERT_EQ(alloc.Init(manager.Get()), MFX_ERR_NONE);
  mfxFrameAllocResponse resp{};
  mfxFrameAllocRequest noTarget =
      request(MFX_FOURCC_NV12, 64, 32, 2, MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE);
  EXPECT_EQ(alloc.AllocFrames(&noTarget, &resp), MFX_ERR_UNSUPPORTED);
  mfxFrameAllocRequest ayuv = request(MFX_FOURCC_AYUV, 64, 32, 2, kExternalDecode);
  EXPECT_EQ(alloc.AllocFrames(&ayuv, &resp), MFX_ERR_UNSUPPORTED);
  EXPECT_EQ(alloc.AllocImpl(nullptr, &resp), MFX_ERR_NULL_PTR);
  mfxFrameAllocRequest none = request(MFX_FOURCC_NV12, 64, 32, 0, kExternalDecode);
  EXPECT_EQ(alloc.AllocImpl(&none, &resp), MFX_ERR_UNKNOWN);

  mfxFrameData data{};
  // A record without a surface is a non-null mid, which separates MFX_ERR_INVALID_HANDLE from
  // MFX_ERR_NULL_PTR. With null data as well, the null error wins.
  D3DFrameAllocator::SurfaceRecord empty{};
  EXPECT_EQ(alloc.LockFrame(nullptr, &data), MFX_ERR_NULL_PTR);
  EXPECT_EQ(alloc.LockFrame(&empty, nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(alloc.LockFrame(&empty, &data), MFX_ERR_INVALID_HANDLE);
  EXPECT_EQ(alloc.UnlockFrame(nullptr, &data), MFX_ERR_NULL_PTR);
  EXPECT_EQ(alloc.UnlockFrame(&empty, &data), MFX_ERR_INVALID_HANDLE);
  EXPECT_EQ(alloc.GetFrameHDL(nullptr, nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(alloc.ReleaseResponse(nullptr), MFX_ERR_NULL_PTR);

  // The device manager refusing a handle or a service.
  for (const char* site : {"IDirect3DDeviceManager9::OpenDeviceHandle", "IDirect3DDeviceManager9::GetVideoService"}) {
    SCOPED_TRACE(site);
    // Init succeeds before the fault is set, so the failure comes out of AllocFrames. Each site
    // gets its own allocator, with no state from an earlier allocation.
    D3DFrameAllocator fresh;
    ASSERT_EQ(fresh.Init(manager.Get()), MFX_ERR_NONE);
    compat::vdev::setFault(site, E_FAIL);
    mfxFrameAllocRequest req = request(MFX_FOURCC_NV12, 64, 32, 2, kExternalDecode);
    EXPECT_EQ(fresh.AllocFrames(&req, &resp), MFX_ERR_MEMORY_ALLOC);
    compat::vdev::clearFaults();
  }
}

TEST_F(D3DFrameAllocatorTest, AFailedSurfaceReleasesTheOnesMadeBefore) {
  // Four frames are requested each time. Failing from the first surface leaves nothing to undo,
  // while the later starts leave earlier surfaces that must be released, on both the external and
  // internal paths.
  const struct {
    mfxU16 type;
    uint64_t failFrom;
  } cases[] = {{kExternalDecode, 1}, {kExternalDecode, 3}, {kInternalProcess, 2}};
  D3DFrameAllocator alloc;
  ASSERT_EQ(alloc.Init(manager.Get()), MFX_ERR_NONE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failFrom);
    compat::vdev::failSurfacesFrom(c.failFrom, D3DERR_OUTOFVIDEOMEMORY);
    mfxFrameAllocRequest req = request(MFX_FOURCC_NV12, 64, 32, 4, c.type);
    mfxFrameAllocResponse resp{};
    EXPECT_EQ(alloc.AllocFrames(&req, &resp), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(resp.mids, nullptr);
    EXPECT_EQ(compat::vdev::liveVideoSurfaces(), startSurfaces);
    EXPECT_EQ(WinNMedia::AllocatedVideoMemory(), startMemory);
    // Ends the failure setting so that it does not carry over into the next case.
    compat::vdev::failSurfacesFrom(0, S_OK);
  }
  // The hr is D3DERR_OUTOFVIDEOMEMORY as set above. At least one line per case is asked for, so
  // extra attempts would also pass.
  EXPECT_GE(d3dAllocLogLines("D3DFrameAllocator::AllocImpl videoService->CreateSurface hr=0x8876017c"), 3u);
}

TEST_F(D3DFrameAllocatorTest, CloseClosesBothDeviceHandlesAndReleasesEverything) {
  D3DFrameAllocator alloc;
  ASSERT_EQ(alloc.Init(manager.Get()), MFX_ERR_NONE);
  mfxFrameAllocRequest decode = request(MFX_FOURCC_NV12, 64, 32, 2, kExternalDecode);
  mfxFrameAllocRequest process = request(MFX_FOURCC_RGB4, 64, 32, 2, kInternalProcess);
  mfxFrameAllocResponse r1{}, r2{};
  ASSERT_EQ(alloc.AllocFrames(&decode, &r1), MFX_ERR_NONE);
  ASSERT_EQ(alloc.AllocFrames(&process, &r2), MFX_ERR_NONE);
  // One decoder and one processor request leave two handles open on the manager.
  EXPECT_EQ(compat::vdev::openDeviceHandles(manager.Get()), 2);
  // Neither response was freed, so Close itself has to release their surfaces.
  EXPECT_EQ(alloc.Close(), MFX_ERR_NONE);
  EXPECT_EQ(compat::vdev::openDeviceHandles(manager.Get()), 0);
  EXPECT_EQ(alloc.GetDeviceManager(), nullptr);
  EXPECT_EQ(compat::vdev::liveVideoSurfaces(), startSurfaces);
  EXPECT_EQ(alloc.Close(), MFX_ERR_NONE);  // harmless twice
}

}  // namespace
