#pragma once

// The contract between the encoder stages and the encoder wrappers the codec
// factory makes. Every encoder of this system answers on the calling thread,
// before encodeAsync returns, and owns no thread.

#include <memory>

#include "kzplat/src/Sample.h"
#include "media_engine/src/Video/VideoEncoderParameter.h"

namespace KZVF {

// Implemented by the asynchronous encoder stage. Encoders call only
// onEncodedFrame and onNoEncodedFrame.
class AsyncVideoEncoderCallback {
 public:
  virtual ~AsyncVideoEncoderCallback() = default;
  virtual void onOutputReady() = 0;
  // A frame produced data; called on the encoding thread.
  virtual void onEncodedFrame(std::shared_ptr<KZPLAT::Sample> frame) = 0;
  virtual bool isKeyFrameRequested() = 0;
  // An encodeAsync call produced nothing.
  virtual void onNoEncodedFrame() = 0;
};

// Called on the owning encoder stage's thread only.
class AsyncVideoEncoder {
 public:
  virtual ~AsyncVideoEncoder() = default;
  virtual std::shared_ptr<KZPLAT::Sample> encodeSync(std::shared_ptr<KZPLAT::Sample> input) {
    (void)input;
    return nullptr;
  }
  virtual void encodeAsync(bool forceKeyFrame, std::shared_ptr<KZPLAT::Sample> input) = 0;
  virtual bool updateFrameRate(double framesPerSecond) {
    (void)framesPerSecond;
    return false;
  }
  virtual bool reconfig(const VideoEncoderParameter& param) = 0;
  virtual void onOwnerNotify() = 0;
  // Not owned; null stops the callbacks.
  virtual void setCallback(AsyncVideoEncoderCallback* callback) { _callback = callback; }

 protected:
  AsyncVideoEncoderCallback* _callback = nullptr;
};

}  // namespace KZVF
