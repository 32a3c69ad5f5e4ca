/*
 * Forwards the IMfxSession interface to the Media SDK's C functions and decides which
 * implementation callers receive. A new session object holds no SDK handle: init() has to succeed
 * first, and until then, or after close(), the forwarding calls answer MFX_ERR_NOT_INITIALIZED
 * without reaching the SDK. SDK statuses, warnings included, go back to the caller unchanged. The
 * free functions at the end hand out sessions and report whether hardware is present, and both
 * look at a process-wide test override before doing the real work.
 */
#include "media_engine/src/Video/MfxSession.h"

#include <atomic>

#include <mfx/mfxplugin.h>

#include "kzplat/src/Log.h"

namespace KZVF {

namespace {

// Owns one SDK session handle. A non-null `_session` is the whole notion of being initialised, so
// init() and close() must keep it in step with the SDK.
class DispatcherMfxSession : public IMfxSession {
 public:
  ~DispatcherMfxSession() override { close(); }

  // A second init() without a close() is refused, because overwriting the handle would leak the
  // live session. After close() the same object can be initialised again.
  mfxStatus init(mfxIMPL impl, mfxVersion version) override {
    if (_session) return MFX_ERR_UNDEFINED_BEHAVIOR;
    // MFXInit takes the requested version by pointer; `version` is a by-value parameter, so the
    // caller's copy cannot change.
    const mfxStatus sts = MFXInit(impl, &version, &_session);
    // Negative statuses are errors and positive ones are warnings, so a session opened with a
    // warning is kept.
    if (sts < MFX_ERR_NONE) _session = nullptr;
    return sts;
  }
  // Repeated calls are harmless, which lets the destructor call it unconditionally. The handle is
  // dropped even when MFXClose reports an error, so a failed close is not retried.
  mfxStatus close() override {
    if (!_session) return MFX_ERR_NONE;
    const mfxStatus sts = MFXClose(_session);
    _session = nullptr;
    return sts;
  }
  mfxStatus queryIMPL(mfxIMPL* impl) override {
    return _session ? MFXQueryIMPL(_session, impl) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus setPriority(mfxPriority priority) override {
    return _session ? MFXSetPriority(_session, priority) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus setHandle(mfxHandleType type, mfxHDL handle) override {
    return _session ? MFXVideoCORE_SetHandle(_session, type, handle) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus setFrameAllocator(mfxFrameAllocator* allocator) override {
    return _session ? MFXVideoCORE_SetFrameAllocator(_session, allocator) : MFX_ERR_NOT_INITIALIZED;
  }
// The plug-in calls are marked deprecated by the SDK's newer headers but
// remain the way its hardware HEVC decoder is reached.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  mfxStatus loadPlugin(const mfxPluginUID& uid, mfxU32 version) override {
    return _session ? MFXVideoUSER_Load(_session, &uid, version) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus unloadPlugin(const mfxPluginUID& uid) override {
    return _session ? MFXVideoUSER_UnLoad(_session, &uid) : MFX_ERR_NOT_INITIALIZED;
  }
#pragma GCC diagnostic pop
  mfxStatus decodeHeader(mfxBitstream* bitstream, mfxVideoParam* param) override {
    return _session ? MFXVideoDECODE_DecodeHeader(_session, bitstream, param) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus decodeQueryIOSurf(mfxVideoParam* param, mfxFrameAllocRequest* request) override {
    return _session ? MFXVideoDECODE_QueryIOSurf(_session, param, request) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus decodeInit(mfxVideoParam* param) override {
    return _session ? MFXVideoDECODE_Init(_session, param) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus decodeClose() override { return _session ? MFXVideoDECODE_Close(_session) : MFX_ERR_NOT_INITIALIZED; }
  mfxStatus decodeGetVideoParam(mfxVideoParam* param) override {
    return _session ? MFXVideoDECODE_GetVideoParam(_session, param) : MFX_ERR_NOT_INITIALIZED;
  }
  // With no session, `out` and `sync` are left unwritten, so callers must check the status before
  // reading them.
  mfxStatus decodeFrameAsync(mfxBitstream* bitstream, mfxFrameSurface1* work, mfxFrameSurface1** out,
                             mfxSyncPoint* sync) override {
    return _session ? MFXVideoDECODE_DecodeFrameAsync(_session, bitstream, work, out, sync) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus encodeQueryIOSurf(mfxVideoParam* param, mfxFrameAllocRequest* request) override {
    return _session ? MFXVideoENCODE_QueryIOSurf(_session, param, request) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus encodeInit(mfxVideoParam* param) override {
    return _session ? MFXVideoENCODE_Init(_session, param) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus encodeReset(mfxVideoParam* param) override {
    return _session ? MFXVideoENCODE_Reset(_session, param) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus encodeClose() override { return _session ? MFXVideoENCODE_Close(_session) : MFX_ERR_NOT_INITIALIZED; }
  mfxStatus encodeGetVideoParam(mfxVideoParam* param) override {
    return _session ? MFXVideoENCODE_GetVideoParam(_session, param) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus encodeFrameAsync(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bitstream,
                             mfxSyncPoint* sync) override {
    return _session ? MFXVideoENCODE_EncodeFrameAsync(_session, ctrl, surface, bitstream, sync)
                    : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus vppQueryIOSurf(mfxVideoParam* param, mfxFrameAllocRequest* request) override {
    return _session ? MFXVideoVPP_QueryIOSurf(_session, param, request) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus vppInit(mfxVideoParam* param) override {
    return _session ? MFXVideoVPP_Init(_session, param) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus vppClose() override { return _session ? MFXVideoVPP_Close(_session) : MFX_ERR_NOT_INITIALIZED; }
  mfxStatus vppRunFrameAsync(mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* sync) override {
    // The null argument is the optional auxiliary data, which is not requested here.
    return _session ? MFXVideoVPP_RunFrameVPPAsync(_session, in, out, nullptr, sync) : MFX_ERR_NOT_INITIALIZED;
  }
  mfxStatus syncOperation(mfxSyncPoint sync, mfxU32 waitMs) override {
    return _session ? MFXVideoCORE_SyncOperation(_session, sync, waitMs) : MFX_ERR_NOT_INITIALIZED;
  }

 private:
  mfxSession _session = nullptr;
};

// Opens a real hardware session to learn whether one can be had; the local object closes it on
// return, so the probe keeps nothing open.
bool probeHardwareMfxSession() {
  DispatcherMfxSession session;
  mfxVersion version{};
  // Minor stays 0 from the value initialisation, so the request is for API 1.0.
  version.Major = 1;
  const mfxStatus sts = session.init(MFX_IMPL_HARDWARE_ANY, version);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Media SDK hardware session probe: status %d", int(sts));
  // Warnings count as available: status 4 gives true, status -3 gives false.
  return sts >= MFX_ERR_NONE;
}

}  // namespace

namespace {
// -1 means no override, 0 forces "unavailable" and 1 forces "available".
std::atomic<int> hardwareAnswerForTest{-1};
// The function-local static is built on first use, so it does not depend on initialisation order
// across source files. Returning a reference lets the setter replace the stored factory.
std::function<std::unique_ptr<IMfxSession>()>& sessionFactoryForTest() {
  static std::function<std::unique_ptr<IMfxSession>()> make;
  return make;
}
}  // namespace

// The default session comes back uninitialised, and the caller still has to run init(). A test
// factory's result is passed on as it is, even if null.
std::unique_ptr<IMfxSession> createMfxSession() {
  if (sessionFactoryForTest()) return sessionFactoryForTest()();
  return std::unique_ptr<IMfxSession>(new DispatcherMfxSession());
}

// Passing an empty function restores the default, since createMfxSession() tests whether a factory
// is set.
void setMfxSessionFactoryForTest(std::function<std::unique_ptr<IMfxSession>()> make) {
  sessionFactoryForTest() = std::move(make);
}

// The override is read on each call and returns before the static is reached, so no probe runs
// while an answer is forced. Otherwise the first call probes, concurrent first callers wait for
// it, and the result holds for the life of the process.
bool isHardwareMfxSessionAvailable() {
  const int forced = hardwareAnswerForTest.load(std::memory_order_relaxed);
  if (forced >= 0) return forced != 0;
  static const bool available = probeHardwareMfxSession();
  return available;
}

// Folds the input into the three stored states: -5 becomes -1, 0 stays 0, 7 becomes 1. A negative
// answer removes the override but does not discard a probe result already cached.
void setHardwareMfxSessionAvailableForTest(int answer) {
  hardwareAnswerForTest.store(answer < 0 ? -1 : (answer ? 1 : 0), std::memory_order_relaxed);
}

}  // namespace KZVF
