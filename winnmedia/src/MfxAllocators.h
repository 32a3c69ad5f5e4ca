#pragma once

// The application side of the Intel Media SDK's frame and buffer allocators:
// objects whose embedded mfxFrameAllocator / mfxBufferAllocator (right after
// the virtual-table pointer, `pthis` = the object) turn the SDK's C callbacks
// into virtual calls; the response bookkeeping shared by every frame
// allocator (decoder allocations of one crop size are shared); frames in
// system memory carved from buffers of the system-memory buffer allocator;
// and the process-wide count of frame memory held.
// The allocators take no lock: whoever calls the callbacks (the codec that
// owns the allocator) calls them one at a time. The byte totals are atomic.

#include <mfx/mfxvideo.h>

#include <cstdint>
#include <list>
#include <unordered_set>

namespace WinNMedia {

// The process-wide frame-memory total in bytes; both return the previous
// value.
int32_t AddAllocatedVideoMemory(int32_t bytes);
int32_t SubAllocatedVideoMemory(int32_t bytes);
int32_t AllocatedVideoMemory();
// The live bytes of every system-memory buffer allocator.
int32_t AllocatedSysMemBuffers();

class MFXFrameAllocator : public mfxFrameAllocator {
 public:
  MFXFrameAllocator();
  MFXFrameAllocator(const MFXFrameAllocator&) = delete;
  MFXFrameAllocator& operator=(const MFXFrameAllocator&) = delete;
  virtual ~MFXFrameAllocator() = default;

  virtual mfxStatus Close() = 0;
  virtual mfxStatus AllocFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;
  virtual mfxStatus LockFrame(mfxMemId mid, mfxFrameData* ptr) = 0;
  virtual mfxStatus UnlockFrame(mfxMemId mid, mfxFrameData* ptr) = 0;
  virtual mfxStatus GetFrameHDL(mfxMemId mid, mfxHDL* handle) = 0;
  virtual mfxStatus FreeFrames(mfxFrameAllocResponse* response) = 0;
};

class BaseFrameAllocator : public MFXFrameAllocator {
 public:
  mfxStatus Close() override;
  mfxStatus AllocFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
  mfxStatus FreeFrames(mfxFrameAllocResponse* response) override;

  virtual mfxStatus CheckRequestType(mfxFrameAllocRequest* request);
  virtual mfxStatus ReleaseResponse(mfxFrameAllocResponse* response) = 0;
  virtual mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;

 protected:
  // An external decoder allocation, shared by requests of one crop size.
  struct UniqueResponse {
    mfxFrameAllocResponse response;
    uint16_t cropW;
    uint16_t cropH;
    uint32_t refCount;
    uint16_t type;  // the request's MFX_MEMTYPE_FROM_* bits
  };

  std::list<mfxFrameAllocResponse> responses;
  std::list<UniqueResponse> extResponses;
};

class MFXBufferAllocator : public mfxBufferAllocator {
 public:
  MFXBufferAllocator();
  MFXBufferAllocator(const MFXBufferAllocator&) = delete;
  MFXBufferAllocator& operator=(const MFXBufferAllocator&) = delete;
  virtual ~MFXBufferAllocator() = default;

  virtual mfxStatus AllocBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) = 0;
  virtual mfxStatus LockBuffer(mfxMemId mid, mfxU8** ptr) = 0;
  virtual mfxStatus UnlockBuffer(mfxMemId mid) = 0;
  virtual mfxStatus FreeBuffer(mfxMemId mid) = 0;
};

// Each buffer is one zeroed heap block of nbytes + 64 starting with a
// {'BUFF', nbytes, type} header; the mid is the block, the data starts at
// the first 32-byte boundary at least 32 bytes in. A mid this allocator does
// not hold live (null, freed, another allocator's) is refused without being
// read.
class SysMemBufferAllocator : public MFXBufferAllocator {
 public:
  ~SysMemBufferAllocator() override;
  mfxStatus AllocBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) override;
  mfxStatus LockBuffer(mfxMemId mid, mfxU8** ptr) override;
  mfxStatus UnlockBuffer(mfxMemId mid) override;
  mfxStatus FreeBuffer(mfxMemId mid) override;

 private:
  std::unordered_set<mfxMemId> _live;
};

// Frames in system memory: one buffer per frame, a {'FRME', mfxFrameInfo}
// header and the pixels 96 bytes in, planes laid out by the width and height
// rounded up to 32.
class SysMemFrameAllocator : public BaseFrameAllocator {
 public:
  ~SysMemFrameAllocator() override;
  virtual mfxStatus Init();
  // Carves frames from `buffers`, which the caller keeps alive and owns.
  mfxStatus Init(MFXBufferAllocator* buffers);

  mfxStatus Close() override;
  mfxStatus LockFrame(mfxMemId mid, mfxFrameData* ptr) override;
  mfxStatus UnlockFrame(mfxMemId mid, mfxFrameData* ptr) override;
  mfxStatus GetFrameHDL(mfxMemId mid, mfxHDL* handle) override;
  mfxStatus CheckRequestType(mfxFrameAllocRequest* request) override;
  mfxStatus ReleaseResponse(mfxFrameAllocResponse* response) override;
  mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

 private:
  MFXBufferAllocator* bufferAllocator = nullptr;
  bool ownsBufferAllocator = false;
};

}  // namespace WinNMedia
