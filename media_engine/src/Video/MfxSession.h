#pragma once

// The Media SDK calls the hardware codec wrappers make, behind one thin
// interface: the real one goes to the libmfx dispatcher, tests script a fake.
// One session object per wrapper, used on that wrapper's threads only
// (SyncOperation may come from another thread than the decode call, as the
// SDK allows).

#include <mfx/mfxplugin.h>  // mfxPluginUID
#include <mfx/mfxvideo.h>

#include <functional>
#include <memory>

namespace KZVF {

class IMfxSession {
 public:
  virtual ~IMfxSession() = default;

  // MFXInit / MFXClose; close is harmless on a session that is not open.
  virtual mfxStatus init(mfxIMPL impl, mfxVersion version) = 0;
  virtual mfxStatus close() = 0;
  virtual mfxStatus queryIMPL(mfxIMPL* impl) = 0;
  virtual mfxStatus setPriority(mfxPriority priority) = 0;
  virtual mfxStatus setHandle(mfxHandleType type, mfxHDL handle) = 0;
  // The allocator is not owned and must outlive the session's use of it.
  virtual mfxStatus setFrameAllocator(mfxFrameAllocator* allocator) = 0;
  virtual mfxStatus loadPlugin(const mfxPluginUID& uid, mfxU32 version) = 0;
  virtual mfxStatus unloadPlugin(const mfxPluginUID& uid) = 0;

  // DECODE.
  virtual mfxStatus decodeHeader(mfxBitstream* bitstream, mfxVideoParam* param) = 0;
  virtual mfxStatus decodeQueryIOSurf(mfxVideoParam* param, mfxFrameAllocRequest* request) = 0;
  virtual mfxStatus decodeInit(mfxVideoParam* param) = 0;
  virtual mfxStatus decodeClose() = 0;
  virtual mfxStatus decodeGetVideoParam(mfxVideoParam* param) = 0;
  virtual mfxStatus decodeFrameAsync(mfxBitstream* bitstream, mfxFrameSurface1* work, mfxFrameSurface1** out,
                                     mfxSyncPoint* sync) = 0;

  // ENCODE.
  virtual mfxStatus encodeQueryIOSurf(mfxVideoParam* param, mfxFrameAllocRequest* request) = 0;
  virtual mfxStatus encodeInit(mfxVideoParam* param) = 0;
  virtual mfxStatus encodeReset(mfxVideoParam* param) = 0;
  virtual mfxStatus encodeClose() = 0;
  virtual mfxStatus encodeGetVideoParam(mfxVideoParam* param) = 0;
  // A null surface drains the frames the encoder still holds.
  virtual mfxStatus encodeFrameAsync(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bitstream,
                                     mfxSyncPoint* sync) = 0;

  // VPP. `request` points at two requests: input, then output.
  virtual mfxStatus vppQueryIOSurf(mfxVideoParam* param, mfxFrameAllocRequest* request) = 0;
  virtual mfxStatus vppInit(mfxVideoParam* param) = 0;
  virtual mfxStatus vppClose() = 0;
  virtual mfxStatus vppRunFrameAsync(mfxFrameSurface1* in, mfxFrameSurface1* out, mfxSyncPoint* sync) = 0;

  virtual mfxStatus syncOperation(mfxSyncPoint sync, mfxU32 waitMs) = 0;
};

// The SDK's hardware HEVC encoder plug-in.
constexpr mfxPluginUID kMfxHevcEncoderPlugin = {
    {0x6F, 0xAD, 0xC7, 0x91, 0xA0, 0xC2, 0xEB, 0x47, 0x9A, 0xB6, 0xDC, 0xD5, 0xEA, 0x9D, 0xA3, 0x47}};

// A session over the libmfx dispatcher, not yet initialised (or the test
// seam's session while one is set).
std::unique_ptr<IMfxSession> createMfxSession();

// Test seam: sessions made by `make` in place of the dispatcher's, until an
// empty function is set. Not while wrappers are being made on other threads.
void setMfxSessionFactoryForTest(std::function<std::unique_ptr<IMfxSession>()> make);

// Whether a hardware Media SDK session can start on this machine. Asked once
// per process (the first caller tries MFXInit and closes the session); later
// answers come from that first try. Any thread.
bool isHardwareMfxSessionAvailable();

// Test seam: 1 makes isHardwareMfxSessionAvailable answer true, 0 false, -1
// returns to the real probe.
void setHardwareMfxSessionAvailableForTest(int answer);

}  // namespace KZVF
