#pragma once

// The hardware H.264/H.265 encoder wrapper over the Intel Media SDK: each
// input frame is copied into a VPP input surface, converted and scaled by the
// SDK's VPP into an NV12 surface of the encoding size and encoded by its
// ENCODE component; outputs are collected through sync points and delivered
// to the encoder callback. Opened lazily by the first frame, closed and
// reopened on format changes, reopen-type reconfigurations and device
// failures. Everything runs on the owning encoder stage's thread.

#include <mfx/mfxvideo.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/AsyncVideoEncoder.h"
#include "media_engine/src/Video/CodecStatics.h"
#include "media_engine/src/Video/FrameLevelCodingOptimizer.h"
#include "media_engine/src/Video/MfxSession.h"
#include "media_engine/src/Video/StreamBufferBuilder.h"
#include "media_engine/src/Video/VideoEncoderParameter.h"

namespace KZME {
class IDXVADeviceWrapper;
}

namespace KZVF {

// One submitted frame.
struct EncInputFrame {
  bool forceIdr = false;
  uint16_t vppSurfaceIndex = 0;
  KZME::VideoSampleParam param;
  int32_t staticDecision = 0;  // 0 encode, 1 skip, 2 key frame
};

class IntelEncoder : public AsyncVideoEncoder {
 public:
  static constexpr int kEncodeModeSharpness = 0;
  static constexpr int kEncodeModeMotion = 1;
  static constexpr uint16_t kNoSurface = 0xFFFF;
  static constexpr int kBitstreamSlots = 3;

  struct QpLimits {
    int minQPI = 0;
    int maxQPI = 0;
    int minQPP = 0;
    int maxQPP = 0;
  };

  // Takes a device wrapper from the engine's pool (none: every frame is
  // dropped) and gives it back on destruction. `session` defaults to libmfx.
  // Every method below runs on the owning encoder stage's thread, unless
  // it says otherwise.
  explicit IntelEncoder(const VideoEncoderParameter& param, std::unique_ptr<IMfxSession> session = createMfxSession());
  ~IntelEncoder() override;

  void encodeAsync(bool forceKeyFrame, std::shared_ptr<KZPLAT::Sample> input) override;
  bool reconfig(const VideoEncoderParameter& param) override;
  void onOwnerNotify() override {}
  void setCallback(AsyncVideoEncoderCallback* callback) override { _callback = callback; }

  // Called by the first frame after construction or a close; an SDK status.
  mfxStatus openEncoder();
  // Harmless when closed; the next frame reopens.
  void closeEncoder();
  // Delivers what the SDK still holds; a negative status is a device failure.
  mfxStatus flushFrames();
  // Scenario and content hints for the open encoder; false on an SDK error.
  bool setEncMode(int mode);
  bool updateBitRate(uint32_t kbps);
  // Quantiser limits of the current record in `mode`.
  QpLimits getOptimalQP(int mode);

  // Engine pixel format to SDK FourCC; 0 when unsupported.
  static mfxU32 fourCCOf(int32_t pixelFormat);
  static void frameRateToFraction(double fps, mfxU32* numerator, mfxU32* denominator);
  // Live hardware encoders in the process; any thread.
  static int32_t liveEncoders();

  // State for tests and diagnostics.
  int state() const { return _state; }
  mfxStatus lastStatus() const { return _lastStatus; }
  uint16_t asyncDepth() const { return _asyncDepth; }
  uint32_t syncWaitMs() const { return _syncWaitMs; }
  int encMode() const { return _encMode; }
  uint32_t surfaceCount() const { return _surfaceCount; }
  const VideoEncoderParameter& param() const { return _param; }
  const mfxVideoParam& encParams() const { return _encParams; }
  const mfxVideoParam& vppParams() const { return _vppParams; }
  size_t pendingSlots() const { return _pendingSlots.size(); }
  size_t cachedParams() const { return _cachedParams.size(); }
  uint32_t slotCapacity(int slot) const { return _slots[slot].bs.MaxLength; }
  FrameLevelCodingOptimizer& optimizer() { return _optimizer; }
  const EncoderStatics& statics() const { return _statics; }

 private:
  struct BitstreamSlot {
    mfxBitstream bs;
    mfxSyncPoint sync = nullptr;
    KZME::VideoSampleParam param;
  };

  struct SurfacePool {
    std::vector<mfxFrameSurface1> surfaces;
    mfxFrameAllocResponse response{};
    bool allocated = false;
  };

  // A FIFO of fixed capacity, so that the per-frame path does not allocate.
  template <class T, size_t N>
  class Ring {
   public:
    bool empty() const { return _size == 0; }
    bool full() const { return _size == N; }
    size_t size() const { return _size; }
    T& front() { return _items[_head]; }
    void push(const T& item) {
      _items[(_head + _size) % N] = item;
      ++_size;
    }
    void pop() {
      _head = (_head + 1) % N;
      --_size;
    }
    void clear() {
      _head = 0;
      _size = 0;
    }

   private:
    T _items[N];
    size_t _head = 0;
    size_t _size = 0;
  };

  void encode(bool force, std::shared_ptr<KZPLAT::Sample> input);
  mfxStatus _checkAndReopen(const KZME::VideoSampleParam& input);
  void requestIDR();
  uint16_t getFreeSurface(SurfacePool& pool, bool isVpp);
  EncInputFrame* prepareInputFrame(bool force, const std::shared_ptr<KZPLAT::Sample>& input);
  bool copyIntoSurface(const std::shared_ptr<KZPLAT::Sample>& input, mfxFrameData& target);
  mfxStatus doEncode(EncInputFrame& frame);
  mfxStatus sync(bool deliver, uint32_t waitMs);
  mfxStatus extendBitstream(mfxBitstream* bs, uint32_t newSize, int line);
  void deliverSample(const std::shared_ptr<KZPLAT::Sample>& sample);
  std::shared_ptr<KZPLAT::Sample> buildOutput(const mfxBitstream& bs, const KZME::VideoSampleParam& param);

  void initEncOptions(double frameRate);
  void initBrc(uint32_t kbps, uint32_t width);
  void setLayers(int layers);
  void initQP();
  mfxStatus initMFXComponents();
  void setResolution(uint32_t w, uint32_t h);
  mfxStatus initVpp(mfxU32 fourCC, uint32_t inW, uint32_t inH, uint32_t outW, uint32_t outH);
  mfxStatus allocSurfaces();
  mfxStatus allocPool(SurfacePool& pool, mfxFrameAllocRequest& request, const mfxFrameInfo& info, const char* what);
  void freePool(SurfacePool& pool, const char* clearing, const char* cleared, const char* freed);
  void attachExt(mfxExtBuffer* buffer);
  void resetSlots();
  bool isHevc() const { return _hevc; }
  void logMfxError(mfxStatus sts, int line) const;
  void logEncParams() const;
  bool frameLogs() const;

  bool _encoder = false;  // the ENCODE component exists on the session
  std::unique_ptr<IMfxSession> _session;
  mfxVideoParam _encParams{};
  mfxExtCodingOption _extCodingOption{};
  mfxExtCodingOption2 _extCodingOption2{};
  mfxExtCodingOption3 _extCodingOption3{};
  mfxExtHEVCParam _extHevcParam{};
  mfxExtAvcTemporalLayers _extTemporalLayers{};
  std::vector<mfxExtBuffer*> _extParams;  // capacity reserved once
  bool _useVideoMemory = true;
  mfxFrameAllocator* _allocator = nullptr;
  KZME::IDXVADeviceWrapper* _pDXVAProcessor = nullptr;
  uint32_t _surfaceCount = 0;
  uint16_t _asyncDepth = 2;
  mfxEncodeCtrl _encodeCtrl{};
  mfxEncodeCtrl* _pendingCtrl = nullptr;
  SurfacePool _EncSurfaces;
  BitstreamSlot _slots[kBitstreamSlots];
  Ring<BitstreamSlot*, kBitstreamSlots> _freeSlots;
  Ring<BitstreamSlot*, kBitstreamSlots> _pendingSlots;
  Ring<KZME::VideoSampleParam, 8> _cachedParams;
  int _state = 0;  // 0 closed, 1 open, 2 device failure
  mfxStatus _lastStatus = MFX_ERR_NONE;
  VideoEncoderParameter _param;
  std::unique_ptr<StreamBufferBuilder> _builder;
  bool _hevc = false;  // the open session encodes H.265
  bool _pluginLoaded = false;
  bool _idrAtSeventhFrame = true;
  bool _idrOnNextFrame = false;  // a drained output was dropped
  EncoderStatics _statics;
  bool _vpp = false;  // the VPP component exists on the session
  mfxVideoParam _vppParams{};
  mfxExtVPPDoNotUse _vppDoNotUse{};
  mfxU32 _vppDoNotUseList[4] = {};
  std::vector<mfxExtBuffer*> _vppExtParams;
  SurfacePool _VppSurfaces;
  uint32_t _inputWidth = 1920;
  uint32_t _inputHeight = 1080;
  mfxU32 _inputFourCC = MFX_FOURCC_NV12;
  uint32_t _vppRegionWidth = 0;  // the VPP input crop
  uint32_t _vppRegionHeight = 0;
  bool _frameRcOn = true;
  FrameLevelCodingOptimizer _optimizer;
  bool _lastHadOutput = false;
  uint32_t _framesSinceIdr = 0;
  int _encMode = kEncodeModeMotion;
  uint32_t _syncWaitMs = 1;
  uint32_t _inputCount = 0;  // the statistics' count of the current frame
  bool _nothingDelivered = false;
  EncInputFrame _inputFrame;  // reused for every frame
};

}  // namespace KZVF
