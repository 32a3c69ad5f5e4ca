#pragma once

// Turns a codec request (an RTP payload type and its parameters) into a
// decoder or encoder wrapper. Stateless; called on the requesting stage's
// thread.

#include <memory>
#include <string>

#include "media_engine/src/Video/AsyncVideoDecoder.h"
#include "media_engine/src/Video/AsyncVideoEncoder.h"
#include "media_engine/src/Video/VideoDecoderParameter.h"
#include "media_engine/src/Video/VideoEncoderParameter.h"

namespace KZVF {

class VideoCodecFactory {
 public:
  // The caller owns the result; null for payload types 34 and 96 (not
  // decoded by a wrapper) and for unsupported ones (logged and reported).
  // A hardware framework falls back to the software decoders where no
  // hardware Media SDK session can start.
  static AsyncVideoDecoder* createDecoder(const VideoDecoderParameter& param, const std::string& debugPath);
  // The caller owns the result, or null. Encoders whose wrapper is not in the
  // engine yet log their selection and give null.
  static AsyncVideoEncoder* createEncoder(const VideoEncoderParameter& param, const std::string& encoderLibraryPath);
};

}  // namespace KZVF
