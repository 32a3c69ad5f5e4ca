#pragma once

// The H.265 software encoder wrapper (payload type 98): I420 frames of the
// configured size go to the Xin265 encoder library; each produced picture
// comes back as one access-unit sample with its key flag and temporal layer.
// Frame-level skipping and key-frame throttling come from the optimizer;
// bit rate, frame rate and layer count change through the library's control
// call (a new frame rate, and with libx265 3.5 a new bit rate, restarts the
// stream there with an IDR picture); any other change reopens the encoder.
//
// Every operation runs on the owning encoder stage's thread; the callback is
// called on that thread inside encodeAsync. Only the count of open encoders
// is shared between instances.

#include <cstdint>
#include <memory>
#include <vector>

#include "compat/src/Xin265.h"
#include "media_engine/src/Video/AsyncVideoEncoder.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/CodecStatics.h"
#include "media_engine/src/Video/FrameLevelCodingOptimizer.h"
#include "media_engine/src/Video/StreamBufferBuilder.h"
#include "media_engine/src/Video/VideoEncoderParameter.h"

namespace KZVF {

class Software265Encoder : public AsyncVideoEncoder {
 public:
  // The output buffer's first size (1280 x 720 x 3 / 2); a larger picture
  // makes it grow to fit, and it stays at that size.
  static constexpr uint32_t kOutBufferBytes = 1382400;

  // Opens the library's encoder when the record allows; a failed open leaves
  // the wrapper closed until a reconfig opens it.
  explicit Software265Encoder(const VideoEncoderParameter& param);
  ~Software265Encoder() override;

  // encode, then onEncodedFrame with a produced sample or onNoEncodedFrame.
  void encodeAsync(bool forceKeyFrame, std::shared_ptr<KZPLAT::Sample> input) override;
  // False for a change within 20 % or when the encoder is closed.
  bool updateFrameRate(double framesPerSecond) override;
  bool reconfig(const VideoEncoderParameter& param) override;
  void onOwnerNotify() override {}

  // One I420 frame of the configured size: the access unit it produced, or
  // empty (refused, skipped, or nothing came out).
  std::shared_ptr<KZPLAT::Sample> encode(bool forceKeyFrame, const std::shared_ptr<KZPLAT::Sample>& input);

  bool isOpen() const { return _handle != nullptr; }
  const VideoEncoderParameter& param() const { return _param; }
  const EncoderStatics& statics() const { return _statics; }
  bool frameRcOn() const { return _frameRcOn; }
  uint32_t outBufferCapacity() const { return _outBuffer ? _outBuffer->getSize() : 0; }
  // Encoders open in this process.
  static int openEncoders();

 private:
  enum Change : uint32_t { kBitRateChanged = 1, kFrameRateChanged = 2, kLayersChanged = 4, kOtherChanged = 8 };

  bool openEncoder();
  void closeEncoder();
  bool requestIDR();
  uint32_t diffParameter(const VideoEncoderParameter& next) const;
  bool changeLayers(const VideoEncoderParameter& next);
  bool changeBitRate(const VideoEncoderParameter& next);
  void resetOptimizer();
  // Room for `length` output bytes; false when it cannot be had.
  bool reserveOutput(uint32_t length);

  bool _initialised = false;
  XIN265_HANDLE _handle = nullptr;
  VideoEncoderParameter _param;
  std::shared_ptr<KZPLAT::Sample> _outBuffer;
  std::unique_ptr<H265StreamBufferBuilder> _builder;
  EncoderStatics _statics;
  bool _frameRcOn = true;
  FrameLevelCodingOptimizer _optimizer;
  bool _lastHadOutput = false;
  uint32_t _framesSinceIdr = 0;

  int32_t _contentMode = 0;
  std::vector<NalUnit> _units;  // the output's NAL units, reused
};

}  // namespace KZVF
