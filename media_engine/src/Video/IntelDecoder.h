#pragma once

// The hardware decoder wrapper: decodes H.264 and H.265 with the Intel Media
// SDK into the surfaces of the renderer it was given and presents them
// through its own render scheduler straight into that renderer; decoded
// pictures never travel the processor chain. Construction, destruction,
// decode and the open/configure/close paths run on the decoding stage's
// queue thread; getRenderDelay and drawAndReleaseFrame on the scheduler's.

#include <mfx/mfxvideo.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "media_engine/src/Video/AsyncVideoDecoder.h"
#include "media_engine/src/Video/CodecStatics.h"
#include "media_engine/src/Video/MfxSession.h"
#include "media_engine/src/Video/VideoDecoderParameter.h"
#include "media_engine/src/Video/VideoRenderScheduler.h"

class IVideoWatermark;

namespace KZME {
class IDXVAVideoRender;
}

namespace KZVF {

class IntelDecoder : public IVidRenderSchedulerCallbacks, public AsyncVideoDecoder {
 public:
  // Size of the Media SDK bitstream buffer.
  static constexpr uint32_t kBitstreamBytes = 0x1FE000;

  // One per picture surface. The SDK surface comes first, so the record's
  // address is the surface's: the renderer gets it as the render request's
  // plane and the scheduler as the frame handle.
  struct SurfaceRecord {
    mfxFrameSurface1 surface;
    uint64_t pts = 0;  // ms, of the input that produced the picture
    uint16_t rotation = 0;
    uint64_t decodeTimeMs = 0;
    mfxSyncPoint sync = nullptr;
    uint16_t renderLock = 0;  // queued for synchronisation or presentation (under _mutex)
  };

  // `renderer` is not owned and must outlive the decoder. A renderer that
  // already has a decoder, or a failed buffer allocation, leaves the decoder
  // unusable: it refuses every input. `session` defaults to libmfx.
  IntelDecoder(const VideoDecoderParameter& param, KZME::IDXVAVideoRender* renderer,
               std::unique_ptr<IMfxSession> session = createMfxSession());
  ~IntelDecoder() override;

  // Scheduler thread.
  uint64_t getRenderDelay(uint64_t pts, uint64_t frameIntervalMs) override;
  void drawAndReleaseFrame(uint64_t frame, bool late) override;
  // Decoding stage's thread; harmless when already closed.
  virtual void closeDecoder();

  void decode(std::shared_ptr<KZPLAT::Sample> frame) override;
  void fetchDecodedData(std::shared_ptr<KZPLAT::Sample> target) override { (void)target; }
  void configure(const AsyncVideoDecoderConfig& config) override { _withRawData = config.withRawData; }
  void setCallback(AsyncVideoDecoderCallback* callback) override;

  mfxStatus openDecoder();
  mfxStatus configDecoder();
  mfxStatus allocFrames();
  mfxStatus freeFrames();
  mfxStatus createAllocator();
  // Synchronises the oldest queued surface and hands it to the scheduler.
  mfxStatus syncFrames(uint32_t timeoutMs);

  // Live hardware decoders in the process.
  static int32_t liveDecoders();
  // False once the decoder refuses all input.
  bool isUsable() const { return !_unusable; }
  int deviceState() const { return _deviceState; }
  // The picture surfaces' render locks (decoding stage's thread).
  std::vector<uint16_t> renderLocks();

 private:
  AsyncVideoDecoderCallback* callback();
  void requestIFrame(const uint8_t* data, uint32_t length, uint32_t ssrc);
  bool isKeyFrame(const uint8_t* data, uint32_t length) const;
  // Moves the unread data to the front and appends the frame; false when it
  // does not fit.
  bool appendToBitstream(const uint8_t* data, uint32_t length);
  // Runs DecodeFrameAsync until the buffered data is consumed or a status
  // stops it.
  void decodeBuffered(const uint8_t* data, uint32_t length, uint32_t ssrc, uint64_t pts, uint16_t rotation);
  SurfaceRecord* freeSurface();
  void logNoFreeSurface(uint32_t attempts);
  void logMfxError(mfxStatus sts, int line) const;
  void dumpVideoParams(const mfxVideoParam& param) const;
  void discardBuffered(const char* what);
  bool configLogs() const { return _configAttempts < 10 || _configAttempts % 9000 == 0; }
  void refuseInput();

  const VideoDecoderParameter _param;  // the stream's width, height and payload type (98 H.265, else H.264)
  bool _decoder = false;  // a decode object exists on the session
  mfxIMPL _mfxImpl = MFX_IMPL_HARDWARE;
  std::unique_ptr<IMfxSession> _session;
  mfxVideoParam _videoParam{};
  KZME::IDXVAVideoRender* const _renderer;
  mfxFrameAllocator* _allocator = nullptr;
  mfxFrameAllocResponse _allocResponse{};
  mfxBitstream _mfxBS{};
  std::unique_ptr<uint8_t[]> _bitstreamBuffer;
  mfxFrameSurface1* _surfaceOut = nullptr;
  int _deviceType = 1;
  std::vector<SurfaceRecord> _surfaces;  // allocated per configuration, never per frame
  uint32_t _surfaceCount = 0;
  uint32_t _surfacesTotal = 0;
  std::vector<SurfaceRecord*> _syncQueue;  // oldest first; capacity of the pool
  std::unordered_map<mfxFrameSurface1*, SurfaceRecord*> _surfaceMap;
  bool _configured = false;
  bool _completeFrameMode = true;
  KZPLAT::Mutex _mutex;
  int _deviceState = 0;  // 0 closed, 1 open, 2 device lost
  mfxStatus _sts = MFX_ERR_NONE;
  bool _requestIFrameAfterOpen = false;
  uint32_t _reopenFailures = 0;
  uint32_t _configAttempts = 0;
  DecoderStatics _statics;
  uint32_t _inputCount = 0;
  uint32_t _frameCount = 0;
  uint64_t _delayHistory[15] = {};  // under _mutex
  uint32_t _delayHistorySize = 0;
  uint64_t _lastReportedDelay = 0;
  std::shared_ptr<VideoRenderScheduler> _scheduler;
  uint32_t _ssrc = 0;
  bool _waitingForIFrame = true;
  bool _withRawData = false;
  IVideoWatermark* _watermark = nullptr;
  bool _watermarkEnabled = false;
  std::string _watermarkText;

  bool _pluginLoaded = false;
  bool _restartPending = false;
  bool _unusable = false;
  bool _refusalLogged = false;
  bool _rendererRegistered = false;
  uint32_t _restartLogs = 0;
  uint32_t _surfaceAttempts = 0;
  std::atomic<uint32_t> _drawnPictures{0};  // counted on the scheduler thread
  uint32_t _drawnCounted = 0;               // of those, added to _statics
  std::atomic<uint32_t> _inputFrames{0};    // read by the scheduler thread
};

}  // namespace KZVF
