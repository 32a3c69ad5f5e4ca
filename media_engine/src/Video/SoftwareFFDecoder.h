#pragma once

// The software decoder wrapper over FFmpeg's decoder (H.263, H.264, H.265
// by payload type): each received access unit is decoded on the
// decoding stage's thread into a packed I420 picture with the input's
// metadata; every parse or decode error asks for a key frame.

#include <cstdint>
#include <memory>

#include "media_engine/src/Video/AsyncVideoDecoder.h"
#include "media_engine/src/Video/AvPicture.h"
#include "media_engine/src/Video/H265ReferenceCheck.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace KZVF {

class SoftwareFFDecoder : public SoftwareVideoDecoder {
 public:
  // Opens the decoder for the payload type (34, 96: H.263; 105, 106, 109,
  // 110, 111: H.264; 98: H.265); any other type leaves it uninitialised.
  explicit SoftwareFFDecoder(int payloadType);
  ~SoftwareFFDecoder() override;

  using SoftwareVideoDecoder::decode;
  // No caller relies on it: always true.
  virtual bool isSupported() const { return true; }
  bool isInitialised() const { return _initialised; }
  int codecId() const { return _codecId; }

 protected:
  // The internal synchronous decode of one access unit: its first picture or
  // an empty pointer.
  std::shared_ptr<KZPLAT::Sample> decode(const std::shared_ptr<KZPLAT::Sample>& frame, bool& needKeyFrame) override;

 private:
  bool openDecoder();
  void closeDecoder();
  std::shared_ptr<KZPLAT::Sample> makePicture(const KZPLAT::Sample& input, uint64_t startUs, int received);

  bool _initialised = false;
  AVCodecContext* _ff_ctx = nullptr;
  int _codecId = 0;
  H265ReferenceCheck _references;  // H.265 only: pictures lost whole on the way
  AVPacket* _packet = nullptr;
  AVFrame* _frame = nullptr;
  uint32_t _decodeCount = 0;
  int64_t _totalDecodeUs = 0;
  uint64_t _lastInputUs = 0;
  AvPictureCopier _copier;
  AvPacketBuffers _packetBuffers;
  // Freed after the context (closeDecoder), which holds its buffers.
  AvPictureBuffers _pictureBuffers;
};

}  // namespace KZVF
