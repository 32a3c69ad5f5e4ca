/*
 * Gives the Media SDK frame and buffer memory through C callbacks that forward to virtual methods.
 * A frame request passes the type check and is either answered from a shared decoder pool or
 * allocated anew, one buffer per frame, with the buffer's mid serving as the frame's mid. Locking
 * a frame locks its buffer, checks the frame header and derives the plane pointers from the size
 * stored there. Freeing finds the recorded response and returns its buffers. A frame allocator
 * needs Init before it can allocate, and must release its frames before its buffer allocator goes.
 */
#include "winnmedia/src/MfxAllocators.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

std::atomic<int32_t> gAllocatedVideoMemory{0};
std::atomic<int32_t> gSysMemBufferBytes{0};

constexpr uint32_t kBufferId = 0x46465542u;  // 'BUFF'
constexpr uint32_t kFrameId = 0x454D5246u;   // 'FRME'
// A multiple of 32, so pixels keep the 32-byte alignment that LockBuffer gives the start of the
// data.
constexpr size_t kFrameDataOffset = 96;
// LockBuffer moves the data start at most 63 bytes into the block, so 64 extra bytes leave room
// for all nbytes after it.
constexpr size_t kBufferExtra = 64;

struct SysMemBufferHeader {
  uint32_t id;
  uint32_t nbytes;
  uint16_t type;
};

// Written at the start of the locked data by AllocImpl. LockFrame has only the mid to go on, so it
// reads the format and size back from here.
struct SysMemFrameHeader {
  uint32_t id;
  mfxFrameInfo info;
};
static_assert(sizeof(SysMemFrameHeader) <= kFrameDataOffset, "the frame header must end before the pixels");

int32_t interlockedAdd(std::atomic<int32_t>& counter, int32_t bytes) { return counter.fetch_add(bytes); }
int32_t interlockedSub(std::atomic<int32_t>& counter, int32_t bytes) { return counter.fetch_sub(bytes); }

// The callbacks cast pthis back to MFXFrameAllocator, the very type the constructor stored.
// Storing a pointer of another type there, such as the embedded SDK struct, would break the cast,
// because that struct does not start at the object's own address.
mfxStatus MFX_CDECL frameAlloc(mfxHDL pthis, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(pthis)->AllocFrames(request, response);
}
mfxStatus MFX_CDECL frameLock(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(pthis)->LockFrame(mid, ptr);
}
mfxStatus MFX_CDECL frameUnlock(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(pthis)->UnlockFrame(mid, ptr);
}
mfxStatus MFX_CDECL frameGetHdl(mfxHDL pthis, mfxMemId mid, mfxHDL* handle) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(pthis)->GetFrameHDL(mid, handle);
}
mfxStatus MFX_CDECL frameFree(mfxHDL pthis, mfxFrameAllocResponse* response) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXFrameAllocator*>(pthis)->FreeFrames(response);
}

mfxStatus MFX_CDECL bufferAlloc(mfxHDL pthis, mfxU32 nbytes, mfxU16 type, mfxMemId* mid) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(pthis)->AllocBuffer(nbytes, type, mid);
}
mfxStatus MFX_CDECL bufferLock(mfxHDL pthis, mfxMemId mid, mfxU8** ptr) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(pthis)->LockBuffer(mid, ptr);
}
mfxStatus MFX_CDECL bufferUnlock(mfxHDL pthis, mfxMemId mid) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(pthis)->UnlockBuffer(mid);
}
mfxStatus MFX_CDECL bufferFree(mfxHDL pthis, mfxMemId mid) {
  if (!pthis) return MFX_ERR_MEMORY_ALLOC;
  return static_cast<MFXBufferAllocator*>(pthis)->FreeBuffer(mid);
}

// The caller holds a copy of the response, so it is matched by first mid and frame count rather
// than by address. A response without mids matches nothing. Index 0 exists because AllocFrames
// refuses requests for zero frames.
bool sameResponse(const mfxFrameAllocResponse& a, const mfxFrameAllocResponse& b) {
  return a.mids && b.mids && a.mids[0] == b.mids[0] && a.NumFrameActual == b.NumFrameActual;
}

// A buffer of this allocator that is still live; anything else is not read.
bool isHeldBuffer(const std::unordered_set<mfxMemId>& live, mfxMemId mid) {
  return mid && live.count(mid) && static_cast<SysMemBufferHeader*>(mid)->id == kBufferId;
}

// Adds 31 and clears the low five bits: 1080 becomes 1088, 1920 stays 1920 and 65535 becomes
// 65536.
uint64_t roundUp32(uint64_t v) { return (v + 31) & ~uint64_t(31); }

}  // namespace

int32_t AddAllocatedVideoMemory(int32_t bytes) { return interlockedAdd(gAllocatedVideoMemory, bytes); }
int32_t SubAllocatedVideoMemory(int32_t bytes) { return interlockedSub(gAllocatedVideoMemory, bytes); }
int32_t AllocatedVideoMemory() { return gAllocatedVideoMemory.load(); }
int32_t AllocatedSysMemBuffers() { return gSysMemBufferBytes.load(); }

// The base initializer zeroes the SDK struct, so fields not set below, such as the reserved ones,
// start at zero.
MFXFrameAllocator::MFXFrameAllocator() : mfxFrameAllocator() {
  pthis = this;
  Alloc = &frameAlloc;
  Lock = &frameLock;
  Unlock = &frameUnlock;
  GetHDL = &frameGetHdl;
  Free = &frameFree;
}

MFXBufferAllocator::MFXBufferAllocator() : mfxBufferAllocator() {
  pthis = this;
  Alloc = &bufferAlloc;
  Lock = &bufferLock;
  Unlock = &bufferUnlock;
  Free = &bufferFree;
}

// The mask covers the bits that say which component asks for the frames; a request naming none is
// refused.
mfxStatus BaseFrameAllocator::CheckRequestType(mfxFrameAllocRequest* request) {
  if (!request) return MFX_ERR_NULL_PTR;
  return (request->Type & 0xF00) ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
}

mfxStatus BaseFrameAllocator::AllocFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!request || !response || request->NumFrameSuggested == 0) return MFX_ERR_MEMORY_ALLOC;
  if (CheckRequestType(request) != MFX_ERR_NONE) return MFX_ERR_UNSUPPORTED;

  // Decoder requests for external frames share one pool per crop size. Only the crop is compared,
  // not the format or the full frame size.
  if ((request->Type & MFX_MEMTYPE_EXTERNAL_FRAME) && (request->Type & MFX_MEMTYPE_FROM_DECODE)) {
    for (UniqueResponse& shared : extResponses) {
      if (shared.cropW != request->Info.CropW || shared.cropH != request->Info.CropH) continue;
      // A pool keeps the size of its first request. One of 8 frames answers a request for 6 and
      // reports 8, while a request for 10 fails.
      if (shared.response.NumFrameActual < request->NumFrameSuggested) return MFX_ERR_MEMORY_ALLOC;
      shared.refCount += 1;
      *response = shared.response;
      return MFX_ERR_NONE;
    }
    const mfxStatus sts = AllocImpl(request, response);
    if (sts == MFX_ERR_NONE) {
      extResponses.push_back(UniqueResponse{*response, request->Info.CropW, request->Info.CropH, 1u,
                                            static_cast<uint16_t>(request->Type & 0xF00)});
    }
    return sts;
  }

  // The list entry is made before the frames, so running out of memory for it cannot strand frames
  // that were already allocated. It is taken back if the allocation fails.
  responses.emplace_back();
  const mfxStatus sts = AllocImpl(request, response);
  if (sts != MFX_ERR_NONE) {
    responses.pop_back();
    return sts;
  }
  responses.back() = *response;
  return MFX_ERR_NONE;
}

// Shared pools are searched first, then the private responses. A response found in neither list
// was not handed out here or is already gone, and is refused.
mfxStatus BaseFrameAllocator::FreeFrames(mfxFrameAllocResponse* response) {
  if (!response) return MFX_ERR_INVALID_HANDLE;
  for (auto it = extResponses.begin(); it != extResponses.end(); ++it) {
    if (!sameResponse(*response, it->response)) continue;
    mfxStatus sts = MFX_ERR_NONE;
    // Each successful AllocFrames on a shared pool needs its own FreeFrames; only the last one
    // releases the buffers.
    if (--it->refCount == 0) {
      sts = ReleaseResponse(&it->response);
      extResponses.erase(it);
    }
    return sts;
  }
  for (auto it = responses.begin(); it != responses.end(); ++it) {
    if (!sameResponse(*response, *it)) continue;
    const mfxStatus sts = ReleaseResponse(&*it);
    responses.erase(it);
    return sts;
  }
  return MFX_ERR_INVALID_HANDLE;
}

mfxStatus BaseFrameAllocator::Close() {
  // Reference counts are ignored here: a shared pool goes even if several users still hold it, so
  // their mids are invalid afterwards.
  for (UniqueResponse& shared : extResponses) ReleaseResponse(&shared.response);
  extResponses.clear();
  for (mfxFrameAllocResponse& r : responses) ReleaseResponse(&r);
  return MFX_ERR_NONE;
}

SysMemBufferAllocator::~SysMemBufferAllocator() {
  // Buffers the owner never freed go with their allocator.
  for (mfxMemId mid : _live) {
    gSysMemBufferBytes.fetch_sub(static_cast<int32_t>(static_cast<SysMemBufferHeader*>(mid)->nbytes));
    std::free(mid);
  }
}

// The block is recorded in _live, which the other methods consult before reading a header.
mfxStatus SysMemBufferAllocator::AllocBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) {
  if (!mid) return MFX_ERR_NULL_PTR;
  if (!(type & MFX_MEMTYPE_SYSTEM_MEMORY)) return MFX_ERR_UNSUPPORTED;
  void* block = std::calloc(size_t(nbytes) + kBufferExtra, 1);
  if (!block) return MFX_ERR_MEMORY_ALLOC;
  // The insertion may throw, and an exception must not escape through the SDK's C callback, so it
  // is turned into a status and the block is given back.
  try {
    _live.insert(block);
  } catch (const std::bad_alloc&) {
    std::free(block);
    return MFX_ERR_MEMORY_ALLOC;
  }
  // The counter returns its value from before the addition, so the buffer's own size is added
  // again to get the new total.
  const int32_t total = interlockedAdd(gSysMemBufferBytes, static_cast<int32_t>(nbytes)) + static_cast<int32_t>(nbytes);
  WriteLog(2, "SysMemBufferAllocator", "AllocBuffer, total size=%d(kb)", total / 1024);
  auto* header = static_cast<SysMemBufferHeader*>(block);
  header->id = kBufferId;
  header->nbytes = nbytes;
  header->type = type;
  *mid = block;
  return MFX_ERR_NONE;
}

// Adding 63 and clearing the low five bits leaves at least 32 bytes in front for the header. A
// block at 0x1010 gives 0x104F, then 0x1040, which is 48 bytes in. No lock state is kept, so
// repeated calls return the same address.
mfxStatus SysMemBufferAllocator::LockBuffer(mfxMemId mid, mfxU8** ptr) {
  if (!ptr) return MFX_ERR_NULL_PTR;
  if (!isHeldBuffer(_live, mid)) return MFX_ERR_INVALID_HANDLE;
  *ptr = reinterpret_cast<mfxU8*>((reinterpret_cast<uintptr_t>(mid) + 63) & ~uintptr_t(31));
  return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::UnlockBuffer(mfxMemId mid) {
  return isHeldBuffer(_live, mid) ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

mfxStatus SysMemBufferAllocator::FreeBuffer(mfxMemId mid) {
  if (!isHeldBuffer(_live, mid)) return MFX_ERR_INVALID_HANDLE;
  auto* header = static_cast<SysMemBufferHeader*>(mid);
  _live.erase(mid);
  // The size comes from the header, so it has to be read before the block is freed.
  const int32_t nbytes = static_cast<int32_t>(header->nbytes);
  const int32_t total = interlockedSub(gSysMemBufferBytes, nbytes) - nbytes;
  WriteLog(2, "SysMemBufferAllocator", "FreeBuffer, total size=%d(kb)", total / 1024);
  std::free(mid);
  return MFX_ERR_NONE;
}

// Must happen in this class: once the base destructor runs, ReleaseResponse is no longer available
// to free the frames. Inside a destructor the call resolves to this class's Close.
SysMemFrameAllocator::~SysMemFrameAllocator() { Close(); }

// Creates a private buffer allocator. Calling it again, or after the other Init, keeps the one
// already set.
mfxStatus SysMemFrameAllocator::Init() {
  if (bufferAllocator) return MFX_ERR_NONE;
  bufferAllocator = new (std::nothrow) SysMemBufferAllocator();
  if (!bufferAllocator) return MFX_ERR_MEMORY_ALLOC;
  ownsBufferAllocator = true;
  return MFX_ERR_NONE;
}

// Refuses to replace an allocator already set, since existing frames must be freed through the one
// that made them.
mfxStatus SysMemFrameAllocator::Init(MFXBufferAllocator* buffers) {
  if (bufferAllocator || !buffers) return MFX_ERR_NULL_PTR;
  bufferAllocator = buffers;
  ownsBufferAllocator = false;
  return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Close() {
  // Frames go first because ReleaseResponse frees them through the buffer allocator deleted below.
  // A borrowed allocator stays set, so allocation can continue after Close; after an owned one is
  // deleted, Init is needed again.
  const mfxStatus sts = BaseFrameAllocator::Close();
  if (ownsBufferAllocator) {
    delete bufferAllocator;
    bufferAllocator = nullptr;
    ownsBufferAllocator = false;
  }
  return sts;
}

mfxStatus SysMemFrameAllocator::CheckRequestType(mfxFrameAllocRequest* request) {
  const mfxStatus sts = BaseFrameAllocator::CheckRequestType(request);
  if (sts != MFX_ERR_NONE) return sts;
  return (request->Type & MFX_MEMTYPE_SYSTEM_MEMORY) ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED;
}

// Sizes one buffer for the header and all planes, then makes one per frame. NV12 at 1920x1080
// rounds to 1920x1088, so 2,088,960 * 3 / 2 = 3,133,440 bytes of pixels, plus 96 for the header.
// The response is filled only when every frame succeeded.
mfxStatus SysMemFrameAllocator::AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
  // In 64 bits: a width near 65535 rounds past what 16 bits hold.
  const uint64_t w2 = roundUp32(request->Info.Width);
  const uint64_t h2 = roundUp32(request->Info.Height);
  uint64_t size = 0;
  switch (request->Info.FourCC) {
    case MFX_FOURCC_NV12:
    case MFX_FOURCC_YV12:
      size = w2 * h2 * 3 / 2;
      break;
    case MFX_FOURCC_NV16:
    case MFX_FOURCC_YUY2:
    case MFX_FOURCC_UYVY:
    case MFX_FOURCC_R16:
      size = w2 * h2 * 2;
      break;
    case MFX_FOURCC_RGB3:
    case MFX_FOURCC_P010:
      size = w2 * h2 * 3;
      break;
    case MFX_FOURCC_RGB4:
    case MFX_FOURCC_AYUV:
    case MFX_FOURCC_P210:
    case MFX_FOURCC_A2RGB10:
      size = w2 * h2 * 4;
      break;
    default:
      return MFX_ERR_UNSUPPORTED;
  }
  // A buffer's size is 32-bit.
  if (size + kFrameDataOffset > UINT32_MAX) return MFX_ERR_MEMORY_ALLOC;
  const auto bytes = static_cast<mfxU32>(size + kFrameDataOffset);

  const mfxU16 count = request->NumFrameSuggested;
  // The trailing parentheses null every entry, which lets the cleanup below skip frames that were
  // never reached.
  auto* mids = new (std::nothrow) mfxMemId[count]();
  if (!mids) return MFX_ERR_MEMORY_ALLOC;
  bool allMade = true;
  for (mfxU16 i = 0; i < count && allMade; ++i) {
    if (bufferAllocator->Alloc(bufferAllocator->pthis, bytes, request->Type, &mids[i]) != MFX_ERR_NONE) {
      mids[i] = nullptr;
      allMade = false;
      break;
    }
    mfxU8* data = nullptr;
    if (bufferAllocator->Lock(bufferAllocator->pthis, mids[i], &data) != MFX_ERR_NONE) {
      // This buffer exists although it could not be locked, so its mid stays in the array for the
      // cleanup to free.
      allMade = false;
      break;
    }
    auto* header = reinterpret_cast<SysMemFrameHeader*>(data);
    header->id = kFrameId;
    header->info = request->Info;
    allMade = bufferAllocator->Unlock(bufferAllocator->pthis, mids[i]) == MFX_ERR_NONE;
  }
  if (allMade) {
    response->mids = mids;
    response->NumFrameActual = count;
    return MFX_ERR_NONE;
  }
  for (mfxU16 i = 0; i < count; ++i) {
    if (mids[i]) bufferAllocator->Free(bufferAllocator->pthis, mids[i]);
  }
  delete[] mids;
  return MFX_ERR_MEMORY_ALLOC;
}

mfxStatus SysMemFrameAllocator::LockFrame(mfxMemId mid, mfxFrameData* ptr) {
  if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
  if (!ptr) return MFX_ERR_NULL_PTR;
  // With no mid but a Y pointer already set, the caller brings its own memory and the pointers are
  // left as they are. UnlockFrame makes the same exception.
  if (!mid && ptr->Y) return MFX_ERR_NONE;
  mfxU8* data = nullptr;
  const mfxStatus sts = bufferAllocator->Lock(bufferAllocator->pthis, mid, &data);
  if (sts != MFX_ERR_NONE) return sts;
  const auto* header = reinterpret_cast<const SysMemFrameHeader*>(data);
  // The mid may be a live buffer that was not made as a frame, in which case its contents must not
  // be read as a size and format.
  if (header->id != kFrameId) {
    bufferAllocator->Unlock(bufferAllocator->pthis, mid);
    return MFX_ERR_INVALID_HANDLE;
  }
  const size_t w2 = roundUp32(header->info.Width);
  const size_t h2 = roundUp32(header->info.Height);
  mfxU8* base = data + kFrameDataOffset;
  size_t pitch = w2;
  ptr->Y = base;
  ptr->V = base;
  switch (header->info.FourCC) {
    case MFX_FOURCC_NV12:
    case MFX_FOURCC_NV16:
      // NV12 and NV16 interleave U and V after the luma and differ only in how many chroma rows
      // follow, so the same pointers serve both.
      ptr->U = ptr->Y + w2 * h2;
      ptr->V = ptr->U + 1;
      break;
    case MFX_FOURCC_YV12:
      // YV12 stores V before U, each a quarter of the luma size. For 1920x1088, V starts at
      // 2,088,960 and U 522,240 bytes later.
      ptr->V = ptr->Y + w2 * h2;
      ptr->U = ptr->V + (w2 / 2) * (h2 / 2);
      break;
    case MFX_FOURCC_YUY2:
      // Packed as Y U Y V, four bytes for two pixels, hence a pitch of twice the width.
      ptr->U = ptr->Y + 1;
      ptr->V = ptr->Y + 3;
      pitch = 2 * w2;
      break;
    case MFX_FOURCC_UYVY:
      ptr->U = base;
      ptr->Y = base + 1;
      ptr->V = base + 2;
      pitch = 2 * w2;
      break;
    case MFX_FOURCC_RGB3:
      ptr->B = base;
      ptr->G = ptr->B + 1;
      ptr->R = ptr->B + 2;
      pitch = 3 * w2;
      break;
    case MFX_FOURCC_RGB4:
    case MFX_FOURCC_A2RGB10:
      ptr->B = base;
      ptr->G = ptr->B + 1;
      ptr->R = ptr->B + 2;
      ptr->A = ptr->B + 3;
      pitch = 4 * w2;
      break;
    case MFX_FOURCC_AYUV:
      ptr->V = base;
      ptr->U = ptr->V + 1;
      ptr->Y = ptr->V + 2;
      ptr->A = ptr->V + 3;
      pitch = 4 * w2;
      break;
    case MFX_FOURCC_R16:
      ptr->Y = base;
      ptr->B = base;
      pitch = 2 * w2;
      break;
    case MFX_FOURCC_P010:
    case MFX_FOURCC_P210:
      // Samples take two bytes, so the luma fills w2 * h2 * 2 bytes and V lies two bytes after U.
      ptr->U = ptr->Y + w2 * h2 * 2;
      ptr->V = ptr->U + 2;
      pitch = 2 * w2;
      break;
    default:
      return MFX_ERR_UNSUPPORTED;
  }
  // A pitch past 16 bits (widths near 65535) carries its high half.
  ptr->PitchHigh = static_cast<mfxU16>(pitch >> 16);
  // An RGB4 frame 1920 wide has pitch 7680, all in the low half. At width 65535 the pitch is 4 *
  // 65536 = 262,144, giving high half 4 and low half 0.
  ptr->PitchLow = static_cast<mfxU16>(pitch & 0xFFFF);
  return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::UnlockFrame(mfxMemId mid, mfxFrameData* ptr) {
  if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
  if (!mid && ptr && ptr->Y) return MFX_ERR_NONE;
  const mfxStatus sts = bufferAllocator->Unlock(bufferAllocator->pthis, mid);
  if (sts != MFX_ERR_NONE) return sts;
  // Y, U and V share storage with R, G and B in the SDK struct, and Pitch with PitchLow, so
  // clearing these also clears the RGB pointers and the whole pitch.
  if (ptr) {
    ptr->Pitch = 0;
    ptr->PitchHigh = 0;
    ptr->Y = nullptr;
    ptr->U = nullptr;
    ptr->V = nullptr;
    ptr->A = nullptr;
  }
  return MFX_ERR_NONE;
}

// These frames are plain memory with no device surface behind them, so there is no handle to give.
mfxStatus SysMemFrameAllocator::GetFrameHDL(mfxMemId, mfxHDL*) { return MFX_ERR_UNSUPPORTED; }

// Clears each mid once its buffer is freed. A failure returns early with the array still in place,
// and a repeated call would skip the entries already cleared.
mfxStatus SysMemFrameAllocator::ReleaseResponse(mfxFrameAllocResponse* response) {
  if (!response) return MFX_ERR_NULL_PTR;
  if (!bufferAllocator) return MFX_ERR_NOT_INITIALIZED;
  if (response->mids) {
    for (mfxU16 i = 0; i < response->NumFrameActual; ++i) {
      if (!response->mids[i]) continue;
      const mfxStatus sts = bufferAllocator->Free(bufferAllocator->pthis, response->mids[i]);
      if (sts != MFX_ERR_NONE) return sts;
      response->mids[i] = nullptr;
    }
  }
  // Pairs with the array allocation in AllocImpl. The caller's copy of the response points to the
  // same array, so it must not be used after the release.
  delete[] response->mids;
  response->mids = nullptr;
  return MFX_ERR_NONE;
}

}  // namespace WinNMedia
