/*
 * Answers the questions encoders ask of a configuration record: how many temporal layers it has,
 * whether it is usable, and whether a new record differs enough to act on. Two separate frame-rate
 * tolerances apply, an absolute one when records are compared and a relative one when a rate step
 * is judged.
 */
#include "media_engine/src/Video/VideoEncoderParameter.h"

#include <cmath>
#include <cstdio>

#include "kzplat/src/Log.h"

namespace KZVF {

// Counting stops at the first zero, so rates of 300000, 0, 500000 give one layer, although
// totalBitRate still sums all three to 800000.
int VideoEncoderParameter::layerCount() const {
  int count = 0;
  while (count < kLayers && bitRate[count] != 0) ++count;
  return count;
}

int64_t VideoEncoderParameter::totalBitRate() const {
  // Each entry is widened before adding, so the sum cannot overflow 32 bits.
  return int64_t(bitRate[0]) + int64_t(bitRate[1]) + int64_t(bitRate[2]);
}

bool VideoEncoderParameter::isValid() const { return bitRate[0] != 0 && frameRate >= 2.0f && frameRate <= 60.0f; }

bool isSmallFrameRateStep(double current, double next) {
  // The step is measured against the current rate, so direction matters: 30 to 24 is 6/30 = 0.2
  // and counts as small, while 24 to 30 is 6/24 = 0.25 and does not. A current rate of zero is
  // never a small step, which also avoids dividing by it.
  return current > 0 && std::fabs((current - next) / current) <= 0.2;
}

bool VideoEncoderParameter::isSame(const VideoEncoderParameter& o) const {
  for (int i = 0; i < kLayers; ++i) {
    if (bitRate[i] != o.bitRate[i]) return false;
  }
  // An absolute tolerance: 29.97 and 30 compare equal, 29.5 and 30 do not.
  if (std::fabs(double(frameRate) - double(o.frameRate)) > 0.1) return false;
  return encoderType == o.encoderType && algorithmType == o.algorithmType && pixelFormat == o.pixelFormat &&
         width == o.width && height == o.height && sarWidth == o.sarWidth && sarHeight == o.sarHeight &&
         highProfile == o.highProfile && multiSlice == o.multiSlice && highQualityI == o.highQualityI &&
         rateControl == o.rateControl && enableBFrame == o.enableBFrame && videoPackMode == o.videoPackMode &&
         isContentStream == o.isContentStream && contentScene == o.contentScene && intraPeriod == o.intraPeriod &&
         host == o.host && enableCbr == o.enableCbr && recordingStream == o.recordingStream &&
         enableHighQualityVbr == o.enableHighQualityVbr && enableHighBw == o.enableHighBw &&
         arbitraryResolution == o.arbitraryResolution;
}

std::string VideoEncoderParameter::describe() const {
  char line[768];
  // snprintf cuts the line at the buffer size and still terminates it, so a very long exDev can
  // push sceneId out of the log.
  std::snprintf(line, sizeof(line),
                "VideoEncoderParameter encoder type %d, algorithm type %d, pixel format %d, bit rate (%d %d %d), "
                "res (%dx%d), sar (%d:%d), frame rate %f, highProfile %d, multiSlice %d, highQualityI %d, "
                "rateControl %d, enableBFrame %d, videoPackMode %d, isContentStream %d, contentScene %d, "
                "intraPeriod %d, enableCbr %d, recordingStream %d, enableHighQualityVbr %d, enableHighBw %d, "
                "arbitraryResolution %d, exDev %s sceneId %d",
                encoderType, algorithmType, pixelFormat, bitRate[0], bitRate[1], bitRate[2], width, height, sarWidth,
                sarHeight, double(frameRate), highProfile, multiSlice, highQualityI, rateControl, enableBFrame,
                videoPackMode, isContentStream, contentScene, intraPeriod, enableCbr, recordingStream,
                enableHighQualityVbr, enableHighBw, arbitraryResolution, exDev.c_str(), sceneId);
  return line;
}

void VideoEncoderParameter::toString() const { KZPLAT::log("ME", KZPLAT::kLogInfo, "%s", describe().c_str()); }

}  // namespace KZVF
