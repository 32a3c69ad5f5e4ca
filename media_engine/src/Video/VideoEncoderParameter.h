#pragma once

// The configuration record handed to the video encoder stages and wrappers.
// Holds what the encoder stage reads today; the codec factory adds its own
// fields beside these.

#include <cstdint>
#include <string>

#include "media_engine/include/MediaSample.h"

namespace KZVF {

class VideoEncoderParameter {
 public:
  int32_t encoderType = 5;
  std::string host;
  int32_t algorithmType = 0;  // the payload type of the encoded frames
  uint32_t bitRate = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t sarWidth = 1;
  int32_t sarHeight = 1;
  float frameRate = 0;
  // Every frame carries its own pixel format; the send path hands the
  // encoders I420, so that is what the record says unless told otherwise.
  int32_t pixelFormat = KZME::kPixelFormatI420;
  int32_t videoPackMode = 1;
  bool isContentStream = false;
  int32_t contentScene = 2;
  int32_t intraPeriod = 0;
  bool recordingStream = false;
  bool enableHighQualityVbr = false;
  bool enableHighBw = false;
  bool enableCbr = false;
  bool arbitraryResolution = false;
  std::string exDev;
  int32_t sceneId = 0;
};

}  // namespace KZVF
