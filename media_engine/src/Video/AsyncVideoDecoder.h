#pragma once

// The contract between a decoding stage and the decoder wrapper it owns. The
// stage hands encoded frames to the wrapper; the wrapper answers through the
// callback, on the calling thread (software decoders) or from its own
// threads (hardware decoders).

#include <cstdint>
#include <memory>

#include "kzplat/src/Sample.h"

namespace KZVF {

// The decoding stage's view of its own input, read by wrappers that pace
// themselves against it.
struct DecoderInputStatus {
  uint64_t lastInputPtsMs = 0;   // pts_ms of the newest frame given to the stage
  uint64_t lastInputTimeMs = 0;  // platform ms clock when that frame arrived
  int32_t pendingTasks = 0;      // tasks waiting on the stage's queue
};

struct AsyncVideoDecoderConfig {
  bool withRawData = false;  // the stage wants decoded pictures as raw samples
  bool isH265 = false;       // the current payload type is H.265
};

// Implemented by the decoding stage. A wrapper that is given a null
// callback never calls back.
class AsyncVideoDecoderCallback {
 public:
  virtual ~AsyncVideoDecoderCallback() = default;
  // A decoded I420 picture.
  virtual void onDecodedData(std::shared_ptr<KZPLAT::Sample> picture) = 0;
  // A picture was decoded and handed to the renderer by the wrapper itself.
  virtual void onDecodedDataReady(void* decoder) = 0;
  // The wrapper needs a key frame of this stream.
  virtual void onRequestIDR(uint32_t ssrc) = 0;
  // A picture was decoded but not rendered.
  virtual void onDataAvailableWithoutRender(void* decoder) = 0;
  virtual void getInputStatus(DecoderInputStatus* out) = 0;
  virtual bool isProcessorStarted() = 0;
  // The wrapper's smoothed decode-to-render delay changed.
  virtual void onDecoderDelay(int delayMs) = 0;
};

// The base of every video decoder wrapper. Its operations are called on the
// owning stage's queue thread; the stage sets the callback before the first
// decode and clears it before deleting the wrapper.
class AsyncVideoDecoder {
 public:
  virtual ~AsyncVideoDecoder() = default;
  // Decodes on the calling thread; the picture or an empty pointer.
  virtual std::shared_ptr<KZPLAT::Sample> decodeSync(std::shared_ptr<KZPLAT::Sample> frame) {
    (void)frame;
    return nullptr;
  }
  // Decodes; pictures and key-frame requests travel through the callback.
  virtual void decode(std::shared_ptr<KZPLAT::Sample> frame) = 0;
  // Fills a caller-provided raw picture buffer.
  virtual void fetchDecodedData(std::shared_ptr<KZPLAT::Sample> target) = 0;
  virtual void configure(const AsyncVideoDecoderConfig& config) = 0;
  virtual void setCallback(AsyncVideoDecoderCallback* callback) = 0;

 protected:
  AsyncVideoDecoderCallback* _callback = nullptr;
};

// The shape the software wrappers share: a synchronous internal decode
// (frame, needKeyFrame) -> picture, run on the calling thread, whose results
// decode(frame) reports through the callback. Derived classes implement the
// internal decode (and bring the public one into scope with a using line).
class SoftwareVideoDecoder : public AsyncVideoDecoder {
 public:
  std::shared_ptr<KZPLAT::Sample> decodeSync(std::shared_ptr<KZPLAT::Sample> frame) override;
  // A non-empty picture goes to onDecodedData; a key-frame need becomes
  // onRequestIDR with the input frame's ssrc. Nothing is reported without a
  // callback.
  void decode(std::shared_ptr<KZPLAT::Sample> frame) override;
  void fetchDecodedData(std::shared_ptr<KZPLAT::Sample> target) override { (void)target; }
  void configure(const AsyncVideoDecoderConfig& config) override { (void)config; }
  void setCallback(AsyncVideoDecoderCallback* callback) override { _callback = callback; }

 protected:
  virtual std::shared_ptr<KZPLAT::Sample> decode(const std::shared_ptr<KZPLAT::Sample>& frame,
                                                 bool& needKeyFrame) = 0;
};

}  // namespace KZVF
