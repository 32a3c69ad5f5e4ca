/*
 * Stands in for the Media SDK, the device and the renderer by recording what it is given and
 * answering as the test has scripted. Most session calls store their arguments and take their
 * status from next(), and the frame calls move data only when that status allows it. Encoding
 * passes through a queue whose depth comes from the last encodeInit, so that call must come before
 * frames if a depth above one is wanted. Decode, encode and VPP draw sync points from one shared
 * counter. The allocator hands out plain memory blocks as surface ids, and the device wrapper and
 * renderer each lend out an allocator they own.
 */
#pragma once

// A scriptable Media SDK session, a renderer and a device wrapper with a
// system-memory surface allocator, for the hardware codecs' tests and fuzz
// target. Statuses are scripted per call (a queue, then a default); decoding
// a frame consumes the whole bitstream and puts out the working surface;
// encoding holds frames as deep as the pipeline asks and writes the access
// units it is given into the caller's bitstream. Used on the codec's thread
// only, except the renderer's and device wrapper's counters.

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/include/VideoRenderInterfaces.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/MfxSession.h"

namespace mfxtest {

// Keys in script and defaults must match the names the methods pass to next(), such as
// "decodeFrameAsync". A key that matches no name has no effect and raises no error.
class FakeMfxSession : public KZVF::IMfxSession {
 public:
  // Statuses handed out by call name before the default.
  std::map<std::string, std::deque<mfxStatus>> script;
  std::map<std::string, mfxStatus> defaults;
  // Counts the calls that reached next(), plus those to close(). An init() on a session already
  // open is left out.
  std::map<std::string, int> calls;

  mfxU16 width = 1280;
  mfxU16 height = 720;
  // Feeds the decode, encode and VPP surface queries alike, so a change here alters the pool size
  // asked for by all three.
  mfxU16 suggestedSurfaces = 4;
  bool consumeOnMoreData = true;  // false: MORE_DATA leaves the data buffered
  // Sets Locked to 1 on each output surface. Nothing here clears it again, so a test has to unlock
  // the surfaces itself to let a pool reuse them.
  bool holdSurfaces = false;      // the SDK keeps every surface it decodes into
  // One entry is used up per successful decode, not per call. Once it is empty, pictures come out
  // with Corrupted set to 0.
  std::deque<mfxU16> corruption;  // per output picture

  std::vector<mfxIMPL> initImpls;
  std::vector<mfxPluginUID> loadedPlugins;
  mfxVideoParam lastInitParam{};
  mfxVideoParam lastQueryParam{};
  // Holds 0xFFFF until the first decode call, which keeps "not called yet" apart from a flag of 0.
  mfxU16 lastDataFlag = 0xFFFF;
  mfxPriority priority = MFX_PRIORITY_LOW;
  bool open = false;

  // The call is counted first, then the queue is used up, then the default applies, then
  // MFX_ERR_NONE. With a queue of MORE_DATA and NONE and a default of DEVICE_BUSY, the first call
  // gets MORE_DATA, the second NONE, and the third and later ones DEVICE_BUSY.
  mfxStatus next(const std::string& call) {
    ++calls[call];
    auto queued = script.find(call);
    if (queued != script.end() && !queued->second.empty()) {
      const mfxStatus sts = queued->second.front();
      queued->second.pop_front();
      return sts;
    }
    auto fallback = defaults.find(call);
    return fallback == defaults.end() ? MFX_ERR_NONE : fallback->second;
  }
  // Looks up with find() because operator[] would insert an entry and could not be used in a const
  // method.
  int count(const std::string& call) const {
    auto found = calls.find(call);
    return found == calls.end() ? 0 : found->second;
  }

  mfxStatus init(mfxIMPL impl, mfxVersion version) override {
    (void)version;
    // Recorded before the open check, so refused attempts show up in the list too. A refused
    // attempt takes nothing from the "init" queue.
    initImpls.push_back(impl);
    if (open) return MFX_ERR_UNDEFINED_BEHAVIOR;  // as the dispatcher answers
    const mfxStatus sts = next("init");
    // Media SDK warnings are positive and errors negative, so a scripted warning still opens the
    // session.
    open = sts >= MFX_ERR_NONE;
    return sts;
  }
  mfxStatus close() override {
    ++calls["close"];
    open = false;
    return MFX_ERR_NONE;
  }
  mfxStatus queryIMPL(mfxIMPL* impl) override {
    *impl = MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9;
    return next("queryIMPL");
  }
  mfxStatus setPriority(mfxPriority p) override {
    priority = p;
    return next("setPriority");
  }
  mfxStatus setHandle(mfxHandleType type, mfxHDL handle) override {
    (void)type;
    (void)handle;
    return next("setHandle");
  }
  mfxStatus setFrameAllocator(mfxFrameAllocator* allocator) override {
    (void)allocator;
    return next("setFrameAllocator");
  }
  mfxStatus loadPlugin(const mfxPluginUID& uid, mfxU32 version) override {
    (void)version;
    loadedPlugins.push_back(uid);
    return next("loadPlugin");
  }
  mfxStatus unloadPlugin(const mfxPluginUID& uid) override {
    (void)uid;
    return next("unloadPlugin");
  }
  void fillFrameInfo(mfxFrameInfo& info) const {
    info.Width = width;
    info.Height = height;
    info.CropW = width;
    info.CropH = height;
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  }
  mfxStatus decodeHeader(mfxBitstream* bitstream, mfxVideoParam* param) override {
    (void)bitstream;
    const mfxStatus sts = next("decodeHeader");
    // Filled in only on success or a warning; on an error param stays as the caller had it. The
    // bitstream is not advanced, so the same bytes are still there for decodeFrameAsync.
    if (sts >= MFX_ERR_NONE) fillFrameInfo(param->mfx.FrameInfo);
    return sts;
  }
  mfxStatus decodeQueryIOSurf(mfxVideoParam* param, mfxFrameAllocRequest* request) override {
    lastQueryParam = *param;
    // The frame info is echoed from the caller's param rather than taken from width and height.
    // The request is filled in even when the scripted status is an error.
    request->Info = param->mfx.FrameInfo;
    request->NumFrameMin = suggestedSurfaces;
    request->NumFrameSuggested = suggestedSurfaces;
    request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE;
    return next("decodeQueryIOSurf");
  }
  mfxStatus decodeInit(mfxVideoParam* param) override {
    // A shallow copy: ExtParam still points at the caller's array and may dangle once the caller
    // has moved on.
    lastInitParam = *param;
    return next("decodeInit");
  }
  mfxStatus decodeClose() override { return next("decodeClose"); }
  mfxStatus decodeGetVideoParam(mfxVideoParam* param) override {
    // Reads width and height at the time of the call, so a test can change them midstream to
    // present a new resolution.
    fillFrameInfo(param->mfx.FrameInfo);
    return next("decodeGetVideoParam");
  }
  mfxStatus decodeFrameAsync(mfxBitstream* bitstream, mfxFrameSurface1* work, mfxFrameSurface1** out,
                             mfxSyncPoint* sync) override {
    // The bitstream is read before the status is known, so it must not be null, even when
    // draining.
    lastDataFlag = bitstream->DataFlag;
    const mfxStatus sts = next("decodeFrameAsync");
    if (sts == MFX_ERR_NONE || (sts == MFX_ERR_MORE_DATA && consumeOnMoreData)) {
      // Offset and length move together: offset 100 with length 50 becomes offset 150 with length
      // 0. On other statuses the data stays put, so the caller can submit it again.
      bitstream->DataOffset += bitstream->DataLength;
      bitstream->DataLength = 0;
    }
    if (sts == MFX_ERR_NONE) {
      work->Data.Corrupted = 0;
      if (!corruption.empty()) {
        work->Data.Corrupted = corruption.front();
        corruption.pop_front();
      }
      if (holdSurfaces) work->Data.Locked = 1;
      *out = work;
      *sync = reinterpret_cast<mfxSyncPoint>(uintptr_t(++_syncPoints));
    }
    return sts;
  }
  // ENCODE. What each EncodeFrameAsync call was given.
  struct EncodeCall {
    bool surface = false;
    bool ctrl = false;
    mfxU16 frameType = 0;
    mfxU16 skipFrame = 0;
    mfxU16 ctrlExtParams = 0;
    mfxStatus status = MFX_ERR_NONE;
  };
  // What an output carried: the control of the frame it came from.
  struct EncodeOutput {
    mfxU16 frameType = 0;
    mfxU16 skipFrame = 0;
    bool key = false;
  };
  // Access units handed out in turn (the first key unit when the frame asked
  // for an IDR); a four-byte stand-in when empty.
  std::vector<std::vector<uint8_t>> units;
  // Runs parallel to units by index. It may be shorter, and units without an entry count as not
  // key.
  std::vector<bool> unitIsKey;
  // Only reported, not enforced: the room check in encodeStep goes by the bitstream's own
  // MaxLength.
  mfxU16 bufferSizeInKB = 64;  // what GetVideoParam reports
  int extraDrainOutputs = 0;    // outputs a drain yields beyond the frames held
  std::vector<EncodeCall> encodeCalls;
  std::vector<EncodeOutput> encodeOutputs;
  mfxVideoParam lastEncodeInit{};
  mfxVideoParam lastEncodeReset{};
  mfxVideoParam lastVppInit{};
  // Extension buffers seen by the last Init and Reset, copied by id.
  std::map<mfxU32, std::vector<uint8_t>> encodeInitExt;
  std::map<mfxU32, std::vector<uint8_t>> encodeResetExt;
  std::vector<uint8_t> lastVppLuma;  // the VPP input's luma crop, row by row
  mfxU16 lastVppPitch = 0;
  bool encoderOpen = false;
  bool vppOpen = false;

  template <class T>
  bool ext(const std::map<mfxU32, std::vector<uint8_t>>& buffers, mfxU32 id, T* out) const {
    auto found = buffers.find(id);
    // A missing id or a stored buffer smaller than T gives false and leaves out untouched.
    if (found == buffers.end() || found->second.size() < sizeof(T)) return false;
    std::memcpy(static_cast<void*>(out), found->second.data(), sizeof(T));
    return true;
  }
  size_t heldFrames() const { return _held.size(); }

  mfxStatus encodeQueryIOSurf(mfxVideoParam* param, mfxFrameAllocRequest* request) override {
    request->Info = param->mfx.FrameInfo;
    request->NumFrameMin = suggestedSurfaces;
    request->NumFrameSuggested = suggestedSurfaces;
    request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE;
    return next("encodeQueryIOSurf");
  }
  mfxStatus encodeInit(mfxVideoParam* param) override {
    lastEncodeInit = *param;
    // The buffers are copied during the call because the caller may free them as soon as Init
    // returns. encodeReset does the same into its own map.
    copyExt(*param, &encodeInitExt);
    const mfxStatus sts = next("encodeInit");
    encoderOpen = sts >= MFX_ERR_NONE;
    // Held frames are dropped even when Init fails. The recorded calls and outputs and the
    // position in units carry on across Inits.
    _held.clear();
    return sts;
  }
  mfxStatus encodeReset(mfxVideoParam* param) override {
    // Kept apart from lastEncodeInit, so the queue depth and what encodeGetVideoParam returns
    // still come from the last Init.
    lastEncodeReset = *param;
    copyExt(*param, &encodeResetExt);
    _held.clear();
    return next("encodeReset");
  }
  mfxStatus encodeClose() override {
    encoderOpen = false;
    _held.clear();
    return next("encodeClose");
  }
  mfxStatus encodeGetVideoParam(mfxVideoParam* param) override {
    *param = lastEncodeInit;
    // Detaches the extension array, since the pointer copied from lastEncodeInit belongs to
    // whoever called Init. The caller's own extension buffers are therefore not filled in.
    param->ExtParam = nullptr;
    param->NumExtParam = 0;
    param->mfx.BufferSizeInKB = bufferSizeInKB;
    return next("encodeGetVideoParam");
  }
  // A frame is held until AsyncDepth frames wait; a null surface drains one.
  mfxStatus encodeFrameAsync(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bitstream,
                             mfxSyncPoint* sync) override {
    EncodeCall call;
    call.surface = surface != nullptr;
    call.ctrl = ctrl != nullptr;
    if (ctrl) {
      call.frameType = ctrl->FrameType;
      call.skipFrame = ctrl->SkipFrame;
      call.ctrlExtParams = ctrl->NumExtParam;
    }
    // The call is logged after the step, so its entry carries the final status, including
    // MORE_DATA for a held frame and failures.
    call.status = encodeStep(call, surface, bitstream, sync);
    encodeCalls.push_back(call);
    return call.status;
  }
  // The calls the encoder took a frame with (output or held).
  std::vector<EncodeCall> acceptedFrames() const {
    std::vector<EncodeCall> accepted;
    for (const EncodeCall& call : encodeCalls) {
      // Calls with a null surface are drains and take no frame. Busy or buffer-too-small answers
      // are left out too, so a frame submitted again after one is counted once.
      if (call.surface && (call.status == MFX_ERR_NONE || call.status == MFX_ERR_MORE_DATA)) accepted.push_back(call);
    }
    return accepted;
  }

  // VPP.
  mfxStatus vppQueryIOSurf(mfxVideoParam* param, mfxFrameAllocRequest* request) override {
    // The request must point to two entries, the first for the VPP input and the second for its
    // output. NumFrameMin is not set in either.
    request[0].Info = param->vpp.In;
    request[0].NumFrameSuggested = suggestedSurfaces;
    request[0].Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_VPPIN;
    request[1].Info = param->vpp.Out;
    request[1].NumFrameSuggested = suggestedSurfaces;
    request[1].Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_VPPOUT;
    return next("vppQueryIOSurf");
  }
  mfxStatus vppInit(mfxVideoParam* param) override {
    lastVppInit = *param;
    const mfxStatus sts = next("vppInit");
    vppOpen = sts >= MFX_ERR_NONE;
    return sts;
  }
  mfxStatus vppClose() override {
    vppOpen = false;
    return next("vppClose");
  }
  mfxStatus vppRunFrameAsync(mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* sync) override {
    (void)out;
    const mfxStatus sts = next("vppRunFrameAsync");
    // Any status other than MFX_ERR_NONE, warnings included, returns before sync is set and leaves
    // the previous luma capture in place.
    if (sts != MFX_ERR_NONE) return sts;
    lastVppLuma.clear();
    if (in->Data.Y) {
      lastVppPitch = in->Data.PitchLow;
      for (mfxU16 row = 0; row < in->Info.CropH; ++row) {
        // Steps by pitch but copies only the crop width, so padding is dropped: with pitch 1280
        // and CropW 1270, each row gives 1270 bytes and skips 10. CropX and CropY are not applied.
        const uint8_t* line = in->Data.Y + size_t(row) * in->Data.PitchLow;
        lastVppLuma.insert(lastVppLuma.end(), line, line + in->Info.CropW);
      }
    }
    *sync = reinterpret_cast<mfxSyncPoint>(uintptr_t(++_syncPoints));
    return MFX_ERR_NONE;
  }

  mfxStatus syncOperation(mfxSyncPoint sync, mfxU32 waitMs) override {
    (void)sync;
    (void)waitMs;
    return next("syncOperation");
  }

 private:
  // With AsyncDepth 3, frames 1 and 2 are held and answer MORE_DATA. Frame 3 puts out frame 1 and
  // takes its place in the queue, leaving two held. Two null surfaces then put out frames 2 and 3,
  // and a third gets MORE_DATA unless extraDrainOutputs is positive.
  mfxStatus encodeStep(const EncodeCall& call, mfxFrameSurface1* surface, mfxBitstream* bitstream,
                       mfxSyncPoint* sync) {
    const mfxStatus sts = next("encodeFrameAsync");
    // A scripted status other than MFX_ERR_NONE ends the step here, with the frame neither held
    // nor put out.
    if (sts != MFX_ERR_NONE) return sts;
    // An AsyncDepth of 0 or 1 means no holding: each frame comes out of the call that brought it.
    const size_t depth = lastEncodeInit.AsyncDepth > 1 ? lastEncodeInit.AsyncDepth : 1;
    bool extra = false;
    if (surface) {
      if (_held.size() + 1 < depth) {
        _held.push_back({call.frameType, call.skipFrame, false});
        return MFX_ERR_MORE_DATA;
      }
    } else if (_held.empty()) {
      if (extraDrainOutputs <= 0) return MFX_ERR_MORE_DATA;
      extra = true;
    }
    // Copied by value, since the front entry is erased below before out is recorded.
    EncodeOutput out = _held.empty() ? EncodeOutput{call.frameType, call.skipFrame, false} : _held.front();
    // The IDR request is that of the frame leaving the queue, not of the one just submitted. At
    // depth 3, an IDR asked for with frame 1 shows up in the output of the third call.
    const std::vector<uint8_t>& unit = pickUnit(out.frameType & MFX_FRAMETYPE_IDR, &out.key);
    // Checked before the queue, the unit position or the drain count change, so the caller can
    // grow its buffer and submit the same frame again. With MaxLength 10 and 4 bytes already
    // present, an 8-byte unit needs 12 and is refused.
    if (bitstream->MaxLength < bitstream->DataOffset + bitstream->DataLength + unit.size()) {
      return MFX_ERR_NOT_ENOUGH_BUFFER;
    }
    if (!_held.empty()) {
      _held.erase(_held.begin());
      if (surface) _held.push_back({call.frameType, call.skipFrame, false});
    }
    // Appends behind the data already there, so several outputs can gather in one bitstream.
    std::memcpy(bitstream->Data + bitstream->DataOffset + bitstream->DataLength, unit.data(), unit.size());
    bitstream->DataLength += mfxU32(unit.size());
    ++_nextUnit;
    if (extra) --extraDrainOutputs;
    encodeOutputs.push_back(out);
    *sync = reinterpret_cast<mfxSyncPoint>(uintptr_t(++_syncPoints));
    return MFX_ERR_NONE;
  }
  static void copyExt(const mfxVideoParam& param, std::map<mfxU32, std::vector<uint8_t>>* out) {
    // Cleared first, so buffers from an earlier call do not linger. If an id occurs twice, the
    // later buffer wins.
    out->clear();
    for (mfxU16 i = 0; i < param.NumExtParam; ++i) {
      const mfxExtBuffer* buffer = param.ExtParam[i];
      // Copies BufferSz bytes starting at the header, so each entry can be read back as the whole
      // structure. Pointers inside a buffer are copied as pointers, not followed.
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buffer);
      (*out)[buffer->BufferId] = std::vector<uint8_t>(bytes, bytes + buffer->BufferSz);
    }
  }
  const std::vector<uint8_t>& pickUnit(bool wantKey, bool* key) {
    // Static because a reference to it is returned. It is reported as not key even when an IDR was
    // asked for.
    static const std::vector<uint8_t> standIn = {0, 0, 0, 1, 0x41, 0x9A, 0x00, 0x10};
    if (units.empty()) {
      *key = false;
      return standIn;
    }
    if (wantKey) {
      // Takes the first key unit wherever the rotation stands. If none is flagged, the search
      // falls through to the units that are not key.
      for (size_t i = 0; i < units.size(); ++i) {
        if (i < unitIsKey.size() && unitIsKey[i]) {
          *key = true;
          return units[i];
        }
      }
    }
    // The next unit that is not a key frame.
    for (size_t tries = 0; tries < units.size(); ++tries) {
      // Rotates from _nextUnit and skips key units. With units key, A, B and _nextUnit 3, index 0
      // is key, so A at index 1 is chosen.
      const size_t i = (_nextUnit + tries) % units.size();
      if (i >= unitIsKey.size() || !unitIsKey[i]) {
        *key = false;
        return units[i];
      }
    }
    *key = true;
    // Reached only when all units are key: the rotation then hands them out in turn and reports
    // them as key.
    return units[_nextUnit % units.size()];
  }

  // Incremented before use, so sync points start at 1 and are not null.
  uint64_t _syncPoints = 0;
  std::vector<EncodeOutput> _held;
  size_t _nextUnit = 0;
};

// Surfaces in plain memory, laid out by the request's FourCC (NV12, YV12,
// YUY2 or RGB4); several allocations may live at once.
class SystemMemoryAllocator : public mfxFrameAllocator {
 public:
  SystemMemoryAllocator() {
    // Clears only the Media SDK base structure, including its reserved fields. The cast keeps the
    // members declared below, already initialised by now, out of the memset.
    std::memset(static_cast<mfxFrameAllocator*>(this), 0, sizeof(mfxFrameAllocator));
    // The SDK passes pthis back as a void pointer, and the static callbacks cast it to this type,
    // so it has to be set from this exact type.
    pthis = this;
    Alloc = &SystemMemoryAllocator::alloc;
    Free = &SystemMemoryAllocator::free;
    Lock = &SystemMemoryAllocator::lock;
    Unlock = &SystemMemoryAllocator::unlock;
  }

  mfxStatus allocStatus = MFX_ERR_NONE;
  std::deque<mfxStatus> allocScript;  // statuses of the next allocations
  mfxFrameAllocRequest lastRequest{};
  std::vector<mfxFrameAllocRequest> requests;
  int allocs = 0;
  // Counts free calls, including those that match no allocation.
  int frees = 0;
  int lockCalls = 0;
  mfxStatus lockStatus = MFX_ERR_NONE;
  mfxStatus unlockStatus = MFX_ERR_NONE;

  size_t liveAllocations() const { return _allocations.size(); }

 private:
  struct Plane {
    std::vector<uint8_t> bytes;
    mfxU16 width = 0;
    mfxU16 height = 0;
    mfxU32 fourCC = MFX_FOURCC_NV12;
  };
  struct Allocation {
    // Each plane is allocated on its own because its address serves as the surface's memory id and
    // must not move while the vector grows.
    std::vector<std::unique_ptr<Plane>> planes;
    std::vector<mfxMemId> mids;
  };

  static mfxStatus alloc(mfxHDL self, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    auto* a = static_cast<SystemMemoryAllocator*>(self);
    a->lastRequest = *request;
    a->requests.push_back(*request);
    // Failed attempts count as well, and their requests are recorded. A queued status takes
    // precedence over allocStatus.
    ++a->allocs;
    mfxStatus sts = a->allocStatus;
    if (!a->allocScript.empty()) {
      sts = a->allocScript.front();
      a->allocScript.pop_front();
    }
    if (sts != MFX_ERR_NONE) return sts;
    std::unique_ptr<Allocation> allocation(new Allocation);
    for (mfxU16 i = 0; i < request->NumFrameSuggested; ++i) {
      std::unique_ptr<Plane> plane(new Plane);
      plane->width = request->Info.Width;
      plane->height = request->Info.Height;
      plane->fourCC = request->Info.FourCC ? request->Info.FourCC : mfxU32(MFX_FOURCC_NV12);
      // The 4:2:0 formats take 1.5 bytes per pixel, YUY2 two and RGB4 four. At 1280x720 that is
      // 1382400, 1843200 and 3686400 bytes. resize() fills new surfaces with zeros.
      size_t bytes = size_t(plane->width) * plane->height * 3 / 2;
      if (plane->fourCC == MFX_FOURCC_YUY2) bytes = size_t(plane->width) * plane->height * 2;
      if (plane->fourCC == MFX_FOURCC_RGB4) bytes = size_t(plane->width) * plane->height * 4;
      plane->bytes.resize(bytes);
      allocation->mids.push_back(plane.get());
      allocation->planes.push_back(std::move(plane));
    }
    // Points into the allocation's own vector. The caller borrows it until free(), which uses this
    // address to tell which allocation is meant.
    response->mids = allocation->mids.data();
    response->NumFrameActual = request->NumFrameSuggested;
    a->_allocations.push_back(std::move(allocation));
    return MFX_ERR_NONE;
  }
  static mfxStatus free(mfxHDL self, mfxFrameAllocResponse* response) {
    auto* a = static_cast<SystemMemoryAllocator*>(self);
    ++a->frees;
    for (auto it = a->_allocations.begin(); it != a->_allocations.end(); ++it) {
      if ((*it)->mids.data() == response->mids) {
        a->_allocations.erase(it);
        // Cleared because the array has just been destroyed along with its allocation.
        response->mids = nullptr;
        return MFX_ERR_NONE;
      }
    }
    return MFX_ERR_INVALID_HANDLE;
  }
  static mfxStatus lock(mfxHDL self, mfxMemId mid, mfxFrameData* data) {
    auto* a = static_cast<SystemMemoryAllocator*>(self);
    ++a->lockCalls;
    // A scripted failure leaves data untouched, though the call has been counted.
    if (a->lockStatus != MFX_ERR_NONE) return a->lockStatus;
    auto* plane = static_cast<Plane*>(mid);
    uint8_t* base = plane->bytes.data();
    const size_t lumaBytes = size_t(plane->width) * plane->height;
    switch (plane->fourCC) {
      case MFX_FOURCC_YV12:
        data->Y = base;
        // YV12 stores V ahead of U. At 1280x720, V starts at byte 921600 and U at 1152000.
        // PitchLow is the luma pitch, and chroma rows are half as long.
        data->V = base + lumaBytes;
        data->U = data->V + lumaBytes / 4;
        data->PitchLow = plane->width;
        break;
      case MFX_FOURCC_YUY2:
        data->Y = base;
        // YUY2 packs two pixels as Y U Y V, so U and V start 1 and 3 bytes in, and a row takes
        // twice the width.
        data->U = base + 1;
        data->V = base + 3;
        data->PitchLow = mfxU16(plane->width * 2);
        break;
      case MFX_FOURCC_RGB4:
        data->B = base;
        data->G = base + 1;
        data->R = base + 2;
        data->A = base + 3;
        data->PitchLow = mfxU16(plane->width * 4);
        break;
      default:
        data->Y = base;
        // NV12, and any FourCC without a case above, gets one interleaved chroma plane right
        // behind the luma, with the same pitch.
        data->UV = base + lumaBytes;
        data->PitchLow = plane->width;
        break;
    }
    return MFX_ERR_NONE;
  }
  static mfxStatus unlock(mfxHDL self, mfxMemId mid, mfxFrameData* data) {
    (void)mid;
    auto* a = static_cast<SystemMemoryAllocator*>(self);
    // In mfxFrameData, Y shares storage with R, U with UV and G, and V with B, so these four lines
    // clear the pointers of all the layouts lock() sets. They are cleared even when unlockStatus
    // is an error.
    data->Y = nullptr;
    data->U = nullptr;
    data->V = nullptr;
    data->A = nullptr;
    return a->unlockStatus;
  }

  std::vector<std::unique_ptr<Allocation>> _allocations;
};

// A device wrapper of the engine's pool whose device resets and checks are
// scripted (a queue, then a default), lending a system-memory allocator.
class FakeDeviceWrapper : public KZME::IDXVADeviceWrapper {
 public:
  IDirect3DDeviceManager9* getDeviceManager() override { return nullptr; }
  mfxFrameAllocator* getFrameAllocator(int* kind) override {
    // kind may be null when the caller wants only the allocator. The allocator belongs to this
    // wrapper, so it must not be used after the wrapper is gone.
    if (kind) *kind = memoryKind;
    return &allocator;
  }
  bool resetDevice() override {
    ++resets;
    return take(resetScript, resetAnswer);
  }
  bool checkDevice() override {
    ++checks;
    return take(checkScript, checkAnswer);
  }
  bool isHardwareCodecSupported(int codecKind) override { return codecKind == 1; }
  bool releaseDevice() override {
    // Only counts: the allocator and its surfaces stay usable after a release.
    ++releases;
    return true;
  }

  // Plain deques without a lock, unlike the atomic counters, so they must not be changed while
  // another thread may be resetting or checking the device.
  std::deque<bool> resetScript;
  bool resetAnswer = true;
  std::deque<bool> checkScript;
  bool checkAnswer = true;
  int memoryKind = 1;  // system memory
  std::atomic<int> resets{0};
  std::atomic<int> checks{0};
  std::atomic<int> releases{0};
  SystemMemoryAllocator allocator;

 private:
  // Uses up one queued answer per call, then keeps giving the fallback. With a queue of false and
  // a fallback of true, the first call fails and later ones succeed.
  static bool take(std::deque<bool>& script, bool fallback) {
    if (script.empty()) return fallback;
    const bool answer = script.front();
    script.pop_front();
    return answer;
  }
};

// A renderer on an adapter that may or may not be Intel's, counting draws.
class FakeDxvaRenderer : public KZME::IDXVAVideoRender {
 public:
  bool render(const KZME::VideoCaptureFrame* frame) override {
    std::lock_guard<std::mutex> lock(_mutex);
    // Stores a copy of the frame object, so frame must not be null. The lock lets a test read the
    // list while another thread renders.
    _renders.push_back(*frame);
    return true;
  }
  void fillColor(uint8_t, uint8_t, uint8_t) override {}
  IDirect3DDeviceManager9* getDeviceManager() override { return nullptr; }
  mfxFrameAllocator* getFrameAllocator(int* kind) override {
    if (kind) *kind = 0;
    return &allocator;
  }
  bool resetDevice() override {
    ++resets;
    return true;
  }
  bool checkDevice() override { return deviceOk.load(); }
  // Read on each call, so a test can flip intelAdapter while the renderer is in use.
  bool isHardwareCodecSupported(int codecKind) override { return codecKind == 1 && intelAdapter.load(); }
  bool releaseDevice() override {
    ++releases;
    return true;
  }

  size_t renderCount() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _renders.size();
  }
  std::vector<KZME::VideoCaptureFrame> rendered() const {
    std::lock_guard<std::mutex> lock(_mutex);
    // Returns a copy made under the lock, so the caller can walk it while rendering goes on.
    return _renders;
  }

  std::atomic<bool> intelAdapter{true};
  std::atomic<bool> deviceOk{true};
  std::atomic<int> resets{0};
  std::atomic<int> releases{0};
  SystemMemoryAllocator allocator;

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex _mutex;
  std::vector<KZME::VideoCaptureFrame> _renders;
};

}  // namespace mfxtest
