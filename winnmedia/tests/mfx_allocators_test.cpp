// System-memory frame and buffer allocators behind the Media SDK callbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winnmedia/src/MfxAllocators.h"
#include "winnmedia/src/WinNLog.h"

namespace {

using WinNMedia::SysMemBufferAllocator;
using WinNMedia::SysMemFrameAllocator;

std::mutex gMfxLogMutex;
std::vector<std::string> gMfxLog;

// Joins tag and text into one string, so a test can search a whole line with a single find.
void recordMfxLog(int, std::string tag, const char* text) {
  std::lock_guard<std::mutex> lock(gMfxLogMutex);
  gMfxLog.push_back(tag + ": " + text);
}

class MfxAllocatorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gMfxLog.clear();
    WinNMedia::LogCallback = recordMfxLog;
    // The byte counter is shared by all allocators in the process, so tests compare with its value
    // at the start and not with zero.
    startBytes = WinNMedia::AllocatedSysMemBuffers();
  }
  void TearDown() override { WinNMedia::LogCallback = WinNMedia::ConsoleLog; }

  // Builds a request whose crop equals the full size and whose minimum equals the suggested count.
  // The default type holds the two things AllocFrames insists on: system memory, and a flag saying
  // who the frames are for.
  static mfxFrameAllocRequest request(mfxU32 fourcc, mfxU16 width, mfxU16 height, mfxU16 frames,
                                      mfxU16 type = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE) {
    mfxFrameAllocRequest r{};
    r.Info.FourCC = fourcc;
    r.Info.Width = width;
    r.Info.Height = height;
    r.Info.CropW = width;
    r.Info.CropH = height;
    r.Type = type;
    r.NumFrameSuggested = frames;
    r.NumFrameMin = frames;
    return r;
  }

  int32_t startBytes = 0;
};

// Fails its Nth buffer allocation, otherwise a plain system-memory buffer
// allocator.
class NthAllocFailingBuffers : public SysMemBufferAllocator {
 public:
  explicit NthAllocFailingBuffers(int failAt) : _failAt(failAt) {}
  mfxStatus AllocBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) override {
    // Counts from 1 and fails on a single call, before the base class has allocated anything.
    // Later calls succeed, so a retry on the same object can be tested.
    if (++_calls == _failAt) return MFX_ERR_MEMORY_ALLOC;
    return SysMemBufferAllocator::AllocBuffer(nbytes, type, mid);
  }

 private:
  int _failAt;
  int _calls = 0;
};

// One expected layout. frameBytes covers the pixels alone, without the header in front of them,
// and pitch is the bytes from one row to the next.
struct SysMemLayoutCase {
  mfxU32 fourcc;
  mfxU16 width, height;
  uint64_t frameBytes;
  // Offsets from the frame's first pixel byte; -1 for a plane left null.
  long y, u, v, a;
  uint32_t pitch;
};

// Width and height are both rounded up to a multiple of 32 before the planes are placed: 1080
// becomes 1088, and 100x50 becomes 128x64. For that YV12 frame luma takes 8192 bytes, V follows at
// 8192 and U at 8192 + 2048 = 10240.
TEST_F(MfxAllocatorsTest, FramesAreLaidOutByFourccOverRoundedSizes) {
  const SysMemLayoutCase cases[] = {
      {MFX_FOURCC_NV12, 1920, 1080, 1920 * 1088 * 3 / 2, 0, 1920 * 1088, 1920 * 1088 + 1, -1, 1920},
      {MFX_FOURCC_YV12, 100, 50, 128 * 64 * 3 / 2, 0, 128 * 64 + 64 * 32, 128 * 64, -1, 128},
      {MFX_FOURCC_NV16, 64, 32, 64 * 32 * 2, 0, 64 * 32, 64 * 32 + 1, -1, 64},
      {MFX_FOURCC_YUY2, 64, 32, 64 * 32 * 2, 0, 1, 3, -1, 128},
      {MFX_FOURCC_UYVY, 64, 32, 64 * 32 * 2, 1, 0, 2, -1, 128},
      {MFX_FOURCC_R16, 64, 32, 64 * 32 * 2, 0, -1, 0, -1, 128},
      {MFX_FOURCC_RGB3, 64, 32, 64 * 32 * 3, 2, 1, 0, -1, 192},
      {MFX_FOURCC_P010, 64, 32, 64 * 32 * 3, 0, 64 * 32 * 2, 64 * 32 * 2 + 2, -1, 128},
      {MFX_FOURCC_RGB4, 64, 32, 64 * 32 * 4, 2, 1, 0, 3, 256},
      {MFX_FOURCC_A2RGB10, 64, 32, 64 * 32 * 4, 2, 1, 0, 3, 256},
      {MFX_FOURCC_AYUV, 64, 32, 64 * 32 * 4, 2, 1, 0, 3, 256},
      {MFX_FOURCC_P210, 64, 32, 64 * 32 * 4, 0, 64 * 32 * 2, 64 * 32 * 2 + 2, -1, 128},
  };
  SysMemFrameAllocator alloc;
  ASSERT_EQ(alloc.Init(), MFX_ERR_NONE);
  for (const SysMemLayoutCase& c : cases) {
    SCOPED_TRACE(std::string(reinterpret_cast<const char*>(&c.fourcc), 4));
    mfxFrameAllocRequest req = request(c.fourcc, c.width, c.height, 2);
    mfxFrameAllocResponse resp{};
    const int32_t before = WinNMedia::AllocatedSysMemBuffers();
    // Through the SDK's callback, as a codec calls it.
    ASSERT_EQ(alloc.Alloc(alloc.pthis, &req, &resp), MFX_ERR_NONE);
    ASSERT_EQ(resp.NumFrameActual, 2);
    // Each frame costs 96 bytes beyond its pixels. For YV12 at 100x50 that is 12288 + 96 = 12384 a
    // frame, 24768 for the two.
    EXPECT_EQ(uint64_t(WinNMedia::AllocatedSysMemBuffers() - before), 2 * (c.frameBytes + 96));

    mfxFrameData data{};
    // The second frame is used, so an id array with only its first entry right would not pass.
    ASSERT_EQ(alloc.Lock(alloc.pthis, resp.mids[1], &data), MFX_ERR_NONE);
    std::vector<mfxU8*> planes = {data.Y, data.U, data.V, data.A};
    // Finds the lowest plane address, with null sorting last so that an absent plane is not taken
    // for the start. The lowest is not always Y: in UYVY it is U, with Y one byte further on.
    mfxU8* base = *std::min_element(planes.begin(), planes.end(), [](mfxU8* a, mfxU8* b) {
      return a && (!b || a < b);
    });
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 32, 0u);
    const long offsets[] = {c.y, c.u, c.v, c.a};
    for (int p = 0; p < 4; ++p) {
      if (offsets[p] < 0) {
        EXPECT_EQ(planes[p], nullptr) << "plane " << p;
      } else {
        EXPECT_EQ(planes[p] - base, offsets[p]) << "plane " << p;
      }
    }
    // Every pitch in the table fits in 16 bits, so the high half has to stay 0.
    EXPECT_EQ(data.PitchLow, c.pitch);
    EXPECT_EQ(data.PitchHigh, 0);
    // The whole frame is ours to write.
    std::memset(base, 0x5A, c.frameBytes);
    ASSERT_EQ(alloc.Unlock(alloc.pthis, resp.mids[1], &data), MFX_ERR_NONE);
    // Unlock also clears the caller's struct, so its plane pointers cannot be used by mistake
    // after the frame is given back.
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(data.Pitch, 0);
    ASSERT_EQ(alloc.Free(alloc.pthis, &resp), MFX_ERR_NONE);
    EXPECT_EQ(WinNMedia::AllocatedSysMemBuffers(), before);
  }
  bool logged = false;
  for (const std::string& line : gMfxLog) logged = logged || line.find("AllocBuffer, total size=") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Each bad request differs from a good one in a single respect, which ties each status to its
// cause. The byte counter is compared after all of them, so a refusal that had kept memory would
// show.
TEST_F(MfxAllocatorsTest, RequestsAreCheckedBeforeAnythingIsAllocated) {
  SysMemFrameAllocator alloc;
  mfxFrameAllocRequest req = request(MFX_FOURCC_NV12, 64, 32, 2);
  mfxFrameAllocResponse resp{};
  EXPECT_EQ(alloc.AllocFrames(&req, &resp), MFX_ERR_NOT_INITIALIZED);  // before Init
  ASSERT_EQ(alloc.Init(), MFX_ERR_NONE);

  // Asks for video memory, which a system-memory allocator cannot supply.
  mfxFrameAllocRequest video = request(MFX_FOURCC_NV12, 64, 32, 2, MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_FROM_DECODE);
  EXPECT_EQ(alloc.AllocFrames(&video, &resp), MFX_ERR_UNSUPPORTED);
  // The memory kind is right, but no flag says whether the frames serve a decoder, an encoder or
  // another stage.
  mfxFrameAllocRequest noSource = request(MFX_FOURCC_NV12, 64, 32, 2, MFX_MEMTYPE_SYSTEM_MEMORY);
  EXPECT_EQ(alloc.AllocFrames(&noSource, &resp), MFX_ERR_UNSUPPORTED);
  mfxFrameAllocRequest noFrames = request(MFX_FOURCC_NV12, 64, 32, 0);
  EXPECT_EQ(alloc.AllocFrames(&noFrames, &resp), MFX_ERR_MEMORY_ALLOC);
  mfxFrameAllocRequest badFourcc = request(MFX_FOURCC_P8, 64, 32, 2);
  EXPECT_EQ(alloc.AllocFrames(&badFourcc, &resp), MFX_ERR_UNSUPPORTED);
  EXPECT_EQ(alloc.AllocFrames(nullptr, &resp), MFX_ERR_MEMORY_ALLOC);
  // More than a 32-bit buffer holds.
  mfxFrameAllocRequest huge = request(MFX_FOURCC_RGB4, 65535, 65535, 1);
  // The sides round up to 65536, so at 4 bytes a pixel the frame needs 2^34 bytes. Computed in 32
  // bits that size would wrap to 0 and look small enough to allocate.
  EXPECT_EQ(alloc.AllocFrames(&huge, &resp), MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(WinNMedia::AllocatedSysMemBuffers(), startBytes);

  mfxFrameAllocResponse never{};
  mfxMemId fake[1] = {&never};
  never.mids = fake;
  never.NumFrameActual = 1;
  // The response was never handed out by this allocator and its id points at a local variable, so
  // it has to be refused before anything is freed through it.
  EXPECT_EQ(alloc.FreeFrames(&never), MFX_ERR_INVALID_HANDLE);
  EXPECT_EQ(alloc.FreeFrames(nullptr), MFX_ERR_INVALID_HANDLE);
  EXPECT_EQ(alloc.GetFrameHDL(nullptr, nullptr), MFX_ERR_UNSUPPORTED);

  // A callback table whose object is gone.
  mfxFrameAllocator orphan = alloc;
  // The copy above carries the function pointers along with pthis, and only the copy's pthis is
  // cleared. The callbacks must test it before using the object.
  orphan.pthis = nullptr;
  EXPECT_EQ(orphan.Alloc(orphan.pthis, &req, &resp), MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(orphan.Free(orphan.pthis, &resp), MFX_ERR_MEMORY_ALLOC);
}

// Requests that are both external and for a decoder share one set of frames. The set is kept until
// as many FreeFrames calls have come as there were successful AllocFrames calls.
TEST_F(MfxAllocatorsTest, ExternalDecoderFramesAreSharedByCropSize) {
  SysMemFrameAllocator alloc;
  ASSERT_EQ(alloc.Init(), MFX_ERR_NONE);
  const mfxU16 type = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME;
  mfxFrameAllocRequest first = request(MFX_FOURCC_NV12, 64, 32, 4, type);
  mfxFrameAllocResponse a{}, b{}, c{};
  ASSERT_EQ(alloc.AllocFrames(&first, &a), MFX_ERR_NONE);
  const int32_t afterFirst = WinNMedia::AllocatedSysMemBuffers();

  mfxFrameAllocRequest same = request(MFX_FOURCC_NV12, 64, 32, 3, type);
  ASSERT_EQ(alloc.AllocFrames(&same, &b), MFX_ERR_NONE);
  // The second caller gets the very same id array, and its count is the 4 frames that exist, not
  // the 3 it asked for.
  EXPECT_EQ(b.mids, a.mids);
  EXPECT_EQ(b.NumFrameActual, 4);
  EXPECT_EQ(WinNMedia::AllocatedSysMemBuffers(), afterFirst);

  mfxFrameAllocRequest more = request(MFX_FOURCC_NV12, 64, 32, 5, type);
  // The shared set is not enlarged: 5 frames are more than the 4 held, so the request fails, and
  // it does not count as another user.
  EXPECT_EQ(alloc.AllocFrames(&more, &c), MFX_ERR_MEMORY_ALLOC);

  // Freed when the last user frees it.
  ASSERT_EQ(alloc.FreeFrames(&a), MFX_ERR_NONE);
  // One of the two users is left, so the bytes must not have moved yet.
  EXPECT_EQ(WinNMedia::AllocatedSysMemBuffers(), afterFirst);
  ASSERT_EQ(alloc.FreeFrames(&b), MFX_ERR_NONE);
  EXPECT_EQ(WinNMedia::AllocatedSysMemBuffers(), startBytes);
  // The set went with its last user, so the same response is now unknown.
  EXPECT_EQ(alloc.FreeFrames(&b), MFX_ERR_INVALID_HANDLE);
}

// Nothing is freed by hand, so the destructor alone has to return both kinds of frames, the
// unshared encoder ones and the shared decoder ones.
TEST_F(MfxAllocatorsTest, CloseAndDestructionReleaseEveryFrame) {
  {
    SysMemFrameAllocator alloc;
    ASSERT_EQ(alloc.Init(), MFX_ERR_NONE);
    mfxFrameAllocRequest internal = request(MFX_FOURCC_NV12, 64, 32, 2, MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_ENCODE);
    mfxFrameAllocRequest external = request(MFX_FOURCC_NV12, 32, 32, 2,
                                            MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME);
    mfxFrameAllocResponse r1{}, r2{};
    ASSERT_EQ(alloc.AllocFrames(&internal, &r1), MFX_ERR_NONE);
    ASSERT_EQ(alloc.AllocFrames(&external, &r2), MFX_ERR_NONE);
    // Shows that there was something to release; otherwise the comparison after the scope would
    // prove nothing.
    EXPECT_GT(WinNMedia::AllocatedSysMemBuffers(), startBytes);
  }
  EXPECT_EQ(WinNMedia::AllocatedSysMemBuffers(), startBytes);
}

TEST_F(MfxAllocatorsTest, AFailurePartWayLeavesNothingBehind) {
  // Failing at call 1 leaves nothing to undo. Failing at call 3 comes after two successful
  // allocations, which have to be given back before AllocFrames returns.
  for (int failAt : {1, 3}) {
    SCOPED_TRACE(failAt);
    // Declared outside the inner scope because the frame allocator uses it through a pointer and
    // must be destroyed first.
    NthAllocFailingBuffers buffers(failAt);
    {
      SysMemFrameAllocator alloc;
      ASSERT_EQ(alloc.Init(&buffers), MFX_ERR_NONE);
      mfxFrameAllocRequest req = request(MFX_FOURCC_NV12, 64, 32, 4);
      mfxFrameAllocResponse resp{};
      EXPECT_EQ(alloc.AllocFrames(&req, &resp), MFX_ERR_MEMORY_ALLOC);
      // The caller must not be left with an id array that has already been released.
      EXPECT_EQ(resp.mids, nullptr);
      EXPECT_EQ(WinNMedia::AllocatedSysMemBuffers(), startBytes);
      // The allocator still works after the failure.
      ASSERT_EQ(alloc.AllocFrames(&req, &resp), MFX_ERR_NONE);
      ASSERT_EQ(alloc.FreeFrames(&resp), MFX_ERR_NONE);
    }
    EXPECT_EQ(WinNMedia::AllocatedSysMemBuffers(), startBytes);
  }
}

TEST_F(MfxAllocatorsTest, AFrameWhoseHeaderIsNotOursIsRefused) {
  SysMemFrameAllocator alloc;
  ASSERT_EQ(alloc.Init(), MFX_ERR_NONE);
  mfxFrameAllocRequest req = request(MFX_FOURCC_NV12, 64, 32, 1);
  mfxFrameAllocResponse resp{};
  ASSERT_EQ(alloc.AllocFrames(&req, &resp), MFX_ERR_NONE);
  mfxFrameData data{};
  ASSERT_EQ(alloc.LockFrame(resp.mids[0], &data), MFX_ERR_NONE);
  // An NV12 frame starts with its Y plane, so the 96 extra bytes counted for each frame lie
  // directly in front of Y.
  mfxU8* header = data.Y - 96;
  EXPECT_EQ(std::memcmp(header, "FRME", 4), 0);
  ASSERT_EQ(alloc.UnlockFrame(resp.mids[0], &data), MFX_ERR_NONE);
  // Damages only the four-byte mark at the front of the header; the id and the memory behind it
  // stay valid, so the refusal can come from nothing but the mark.
  std::memcpy(header, "XXXX", 4);
  mfxFrameData again{};
  EXPECT_EQ(alloc.LockFrame(resp.mids[0], &again), MFX_ERR_INVALID_HANDLE);
  // Put back so that the checks below and the final FreeFrames see an intact frame.
  std::memcpy(header, "FRME", 4);
  EXPECT_EQ(alloc.LockFrame(resp.mids[0], nullptr), MFX_ERR_NULL_PTR);
  // A frame the caller already holds the planes of.
  mfxFrameData held{};
  held.Y = header;
  // Without an id the answer depends on the struct: with Y already set there is nothing to do and
  // the call succeeds, while the still empty `again` is refused.
  EXPECT_EQ(alloc.LockFrame(nullptr, &held), MFX_ERR_NONE);
  EXPECT_EQ(alloc.LockFrame(nullptr, &again), MFX_ERR_INVALID_HANDLE);
  ASSERT_EQ(alloc.FreeFrames(&resp), MFX_ERR_NONE);
}

// Ids are plain pointers, so an allocator has to know which ones it gave out. Each call with an id
// it does not hold must fail, including one it has already freed.
TEST_F(MfxAllocatorsTest, BuffersItDoesNotHoldAreRefusedUntouched) {
  SysMemBufferAllocator buffers, other;
  mfxMemId mid = nullptr, foreign = nullptr;
  EXPECT_EQ(buffers.AllocBuffer(100, MFX_MEMTYPE_DXVA2_DECODER_TARGET, &mid), MFX_ERR_UNSUPPORTED);
  ASSERT_EQ(buffers.AllocBuffer(100, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_NONE);
  ASSERT_EQ(other.AllocBuffer(100, MFX_MEMTYPE_SYSTEM_MEMORY, &foreign), MFX_ERR_NONE);
  mfxU8* data = nullptr;
  ASSERT_EQ(buffers.LockBuffer(mid, &data), MFX_ERR_NONE);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 32, 0u);
  // The id is the start of the block and the data begins at least 32 bytes in, which leaves room
  // for a header while the data stays aligned to 32.
  EXPECT_GE(data - static_cast<mfxU8*>(mid), 32);
  std::memset(data, 1, 100);

  // A block that looks like one of ours but is not.
  alignas(32) uint32_t lookalike[16] = {0x46465542u, 100, 0x40};
  // The foreign id is a genuine buffer from another allocator of the same class, so the contents
  // of a block cannot decide the matter; only a record of its own buffers can.
  for (mfxMemId bad : {mfxMemId(nullptr), foreign, mfxMemId(lookalike)}) {
    EXPECT_EQ(buffers.LockBuffer(bad, &data), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.UnlockBuffer(bad), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.FreeBuffer(bad), MFX_ERR_INVALID_HANDLE);
  }
  EXPECT_EQ(buffers.UnlockBuffer(mid), MFX_ERR_NONE);
  EXPECT_EQ(buffers.FreeBuffer(mid), MFX_ERR_NONE);
  // The block may already be gone, so this refusal has to come without reading its header.
  EXPECT_EQ(buffers.FreeBuffer(mid), MFX_ERR_INVALID_HANDLE);  // a double free
  EXPECT_EQ(buffers.UnlockBuffer(mid), MFX_ERR_INVALID_HANDLE);
  // Its owner can still free it, so the three refused calls above left it intact.
  EXPECT_EQ(other.FreeBuffer(foreign), MFX_ERR_NONE);
  EXPECT_EQ(WinNMedia::AllocatedSysMemBuffers(), startBytes);
}

// The width rounds up to 65536 and the height from 16 to 32. Held in 16 bits the width would
// become 0, whereas the frame really needs 65536 * 32 * 3 / 2 = 3145728 bytes, plus 96.
TEST_F(MfxAllocatorsTest, WidthsNear65535KeepTheirSizeAndPitch) {
  SysMemFrameAllocator alloc;
  ASSERT_EQ(alloc.Init(), MFX_ERR_NONE);
  mfxFrameAllocRequest req = request(MFX_FOURCC_NV12, 65535, 16, 1);
  mfxFrameAllocResponse resp{};
  ASSERT_EQ(alloc.AllocFrames(&req, &resp), MFX_ERR_NONE);
  EXPECT_EQ(WinNMedia::AllocatedSysMemBuffers() - startBytes, 65536 * 32 * 3 / 2 + 96);
  mfxFrameData data{};
  ASSERT_EQ(alloc.LockFrame(resp.mids[0], &data), MFX_ERR_NONE);
  // The pitch of 65536 is split over two 16-bit fields, high 1 and low 0. A reader of PitchLow
  // alone would see no pitch at all.
  EXPECT_EQ(data.PitchHigh, 1);
  EXPECT_EQ(data.PitchLow, 0);
  EXPECT_EQ(data.U - data.Y, 65536 * 32);
  // Writes both planes to their full size, 2097152 bytes of luma and half as many of chroma, so a
  // block that was allocated too small would be overrun here.
  std::memset(data.Y, 0x10, 65536 * 32);
  std::memset(data.U, 0x80, 65536 * 16);
  ASSERT_EQ(alloc.UnlockFrame(resp.mids[0], &data), MFX_ERR_NONE);
  ASSERT_EQ(alloc.FreeFrames(&resp), MFX_ERR_NONE);
}

// Adding and subtracting both return the total from before the change: after 1000 and 24 the
// subtraction returns before + 1024. The amounts cancel out, which leaves the shared counter as it
// was found.
TEST_F(MfxAllocatorsTest, VideoMemoryCounterReturnsThePreviousTotal) {
  const int32_t before = WinNMedia::AllocatedVideoMemory();
  EXPECT_EQ(WinNMedia::AddAllocatedVideoMemory(1000), before);
  EXPECT_EQ(WinNMedia::AddAllocatedVideoMemory(24), before + 1000);
  EXPECT_EQ(WinNMedia::SubAllocatedVideoMemory(1024), before + 1024);
  EXPECT_EQ(WinNMedia::AllocatedVideoMemory(), before);
}

}  // namespace
