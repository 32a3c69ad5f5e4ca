#pragma once

// The software H.264 encoder wrapper: one spatial layer with one to three
// temporal layers, coded by the built-in encoder, which it reaches only
// through the encoder's entry-point table. Every operation runs on the
// owning encoder stage's thread; callbacks come back on that thread before
// encodeAsync returns. Only the process-wide open-encoder count is shared.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "h264enc/wrapper/LumoEncoder.h"
#include "kzplat/src/DynamicLibrary.h"
#include "media_engine/src/Video/AsyncVideoEncoder.h"
#include "media_engine/src/Video/CodecStatics.h"
#include "media_engine/src/Video/FrameLevelCodingOptimizer.h"
#include "media_engine/src/Video/StreamBufferBuilder.h"
#include "media_engine/src/Video/VideoEncoderParameter.h"

namespace KZVF {

class SvcEncoder : public AsyncVideoEncoder {
 public:
  // The output buffer never holds less than a 1280 x 720 I420 picture.
  static constexpr uint32_t kMinOutputCapacity = 1280 * 720 * 3 / 2;
  // Slices of single-NAL packetisation (videoPackMode 0).
  static constexpr int32_t kSingleNalSliceBytes = 1196;

  // Opens `encoderLibraryPath` (only kept open) and the encoder when the
  // record allows it; a failed open leaves an object that a later reconfig
  // may open.
  SvcEncoder(const std::string& encoderLibraryPath, const VideoEncoderParameter& param);
  // The same over another entry-point table (tests).
  SvcEncoder(const std::string& encoderLibraryPath, const VideoEncoderParameter& param, const LumoEncoderOps& ops);
  ~SvcEncoder() override;
  SvcEncoder(const SvcEncoder&) = delete;
  SvcEncoder& operator=(const SvcEncoder&) = delete;

  // Calls encode, then onEncodedFrame with its result or onNoEncodedFrame.
  void encodeAsync(bool forceKeyFrame, std::shared_ptr<KZPLAT::Sample> input) override;
  // False when the change is within 20 %, out of 2..60 or not applied.
  bool updateFrameRate(double framesPerSecond) override;
  bool reconfig(const VideoEncoderParameter& param) override;
  void onOwnerNotify() override {}

  virtual bool supportsSyncEncode() { return true; }
  // One access-unit sample (format 11), or empty when nothing was produced.
  virtual std::shared_ptr<KZPLAT::Sample> encode(bool forceKeyFrame, const std::shared_ptr<KZPLAT::Sample>& input);

  // Open encoders of this kind in the process; any thread.
  static int openEncoderCount();

  const EncoderStatics& statics() const { return _statics; }
  const VideoEncoderParameter& parameter() const { return _param; }
  uint32_t outputCapacity() const { return uint32_t(_outBuffer.size()); }

 private:
  struct Ops {
    void* handle = nullptr;
    LumoEncoderOps entry{};
  };

  bool openEncoder();
  void closeEncoder();
  bool requestIDR();
  uint32_t diffParameter(const VideoEncoderParameter& next) const;
  bool changeFrameRate(const VideoEncoderParameter& next);
  bool changeBitRate(const VideoEncoderParameter& next);
  void resetOptimizer();
  // The encoder's intra period for the current record.
  int32_t intraPeriod() const;

  KZPLAT::DynamicLibrary _library;
  bool _initialised = false;
  Ops _ops;
  VideoEncoderParameter _param;
  std::vector<uint8_t> _outBuffer;
  std::unique_ptr<StreamBufferBuilder> _builder;
  EncoderStatics _statics;
  FrameLevelCodingOptimizer _optimizer;
  bool _lastHadOutput = false;
  uint32_t _framesSinceIdr = 0;
  // Non-I420 input converted to packed I420, and the luma plane re-laid
  // for odd widths; both grow once and are reused for every frame.
  std::vector<uint8_t> _converted;
  std::vector<uint8_t> _evenLuma;
};

}  // namespace KZVF
