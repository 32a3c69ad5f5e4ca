#pragma once

// The encoder configuration record: built by the encoder stages, handed to
// the codec factory and to every encoder's reconfiguration. A plain value,
// copied freely; touched by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "media_engine/include/MediaSample.h"

namespace KZME {
class IExStreamVideoHost;
}

namespace KZVF {

class VideoEncoderParameter {
 public:
  static constexpr int kLayers = 3;

  // Leading non-zero entries of bitRate (0 to 3).
  int layerCount() const;
  // Sum of the three entries.
  int64_t totalBitRate() const;
  // A first layer rate and a frame rate of 2 to 60.
  bool isValid() const;
  // Everything an encoder reacts to; exDev and sceneId are not compared,
  // frame rates within 0.1 count as equal, the host by identity.
  bool isSame(const VideoEncoderParameter& other) const;
  // Logs the whole record in one line (tag "ME", info).
  void toString() const;
  // The line toString logs.
  std::string describe() const;

  int32_t encoderType = 5;  // 2 the hardware encoder, else software
  std::shared_ptr<KZME::IExStreamVideoHost> host;  // relay host of a cloud-encoded stream
  int32_t algorithmType = 0;  // the payload type of the encoded frames
  // Every frame carries its own pixel format; the send path hands the
  // encoders I420, so that is what the record says unless told otherwise.
  int32_t pixelFormat = KZME::kPixelFormatI420;
  int32_t bitRate[kLayers] = {0, 0, 0};  // bits per second of temporal layers 0..2
  uint16_t height = 0;
  uint16_t width = 0;
  uint16_t sarWidth = 1;
  uint16_t sarHeight = 1;
  float frameRate = 0;
  bool highProfile = false;
  bool multiSlice = false;
  bool highQualityI = false;
  bool rateControl = false;
  bool enableBFrame = false;
  int32_t videoPackMode = 1;  // 0 single-NAL mode
  bool isContentStream = false;
  int32_t contentScene = 2;  // 2 the content is motion video
  int32_t intraPeriod = 0;   // frames; 0 the encoder's default
  bool recordingStream = false;
  bool enableHighQualityVbr = false;
  bool enableHighBw = false;
  bool enableCbr = false;
  bool arbitraryResolution = false;
  std::string exDev;  // logged only
  int32_t sceneId = 0;  // logged only
};

// Whether moving the encoder from `current` to `next` frames per second is a
// step of at most 20 %, which the software encoders leave alone (their rate
// control is not reset for it). Such a step never holds back a bit-rate
// change that comes with it.
bool isSmallFrameRateStep(double current, double next);

}  // namespace KZVF
