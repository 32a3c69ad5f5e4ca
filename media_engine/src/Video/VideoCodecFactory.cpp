/*
 * Picks a codec wrapper in two steps: the RTP payload type selects the codec family, then the
 * framework setting or encoder type selects hardware or software. For decoding, the configured
 * framework is first lowered to software by picture width and by a missing renderer, and only then
 * tested against the availability of a hardware session. Encoding takes its choice straight from
 * the parameter record.
 */
#include "media_engine/src/Video/VideoCodecFactory.h"

#include <atomic>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/src/Video/IntelDecoder.h"
#include "media_engine/src/Video/IntelEncoder.h"
#include "media_engine/src/Video/MfxSession.h"
#include "media_engine/src/Video/Software265Decoder.h"
#include "media_engine/src/Video/SoftwareFFDecoder.h"
#include "media_engine/src/Video/Software265Encoder.h"
#include "media_engine/src/Video/SvcEncoder.h"

namespace KZVF {

namespace {

constexpr int32_t kHardwareFramework = 2;

bool factoryTakesH264(int32_t pt) { return pt == 105 || pt == 106 || pt == 109 || pt == 110 || pt == 111; }

// A hardware framework setting counts only where a hardware session can
// start; otherwise the software decoders take over, said once per process.
int32_t usableFramework(int32_t framework) {
  // Values other than 2 pass through without probing for a session.
  if (framework != kHardwareFramework || isHardwareMfxSessionAvailable()) return framework;
  static std::atomic<bool> told{false};
  // exchange returns the previous value, so only the first caller logs even when several threads
  // arrive together.
  if (!told.exchange(true)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "VideoCodecFactory: no hardware Media SDK session can start, software decoders take over");
  }
  return 0;
}

}  // namespace

AsyncVideoDecoder* VideoCodecFactory::createDecoder(const VideoDecoderParameter& param, const std::string& debugPath) {
  (void)debugPath;  // the FFmpeg wrapper keeps no debug files
  int32_t h264 = 0;
  int32_t h265 = 0;
  KZME::EngineConfig& config = KZME::EngineConfig::getInstance();
  config.getDecoderFramework(264, h264);
  config.getDecoderFramework(265, h265);
  // Narrow pictures are decoded in software whatever the configuration says: width 199 resets both
  // settings, width 200 keeps them. A width left at 0 also lands here.
  if (param.width < 200) {
    h264 = 0;
    h265 = 0;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoCodecFactory decode framework h264=%d h265=%d", h264, h265);
  // The hardware decoder presents into the stream's renderer and nowhere
  // else: without one the stream decodes in software.
  if (param.surface == nullptr && (h264 == kHardwareFramework || h265 == kHardwareFramework)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoCodecFactory: no renderer for the stream, software decoder");
    h264 = 0;
    h265 = 0;
  }
  const int32_t pt = param.payloadType;
  if (pt == 98) {
    // The session check runs only for the codec actually requested, so an H.264 stream does not
    // probe on behalf of the H.265 setting.
    if (usableFramework(h265) == kHardwareFramework) return new IntelDecoder(param, param.surface);
    return new Software265Decoder();
  }
  if (factoryTakesH264(pt)) {
    if (usableFramework(h264) == kHardwareFramework) return new IntelDecoder(param, param.surface);
    return new SoftwareFFDecoder(pt);
  }
  // Known types without a wrapper return null quietly; unknown ones below are also logged and
  // asserted.
  if (pt == 34 || pt == 96) return nullptr;
  KZPLAT::log("ME", KZPLAT::kLogError, "video payload type %u is not supported yet ", unsigned(pt));
  KZPLAT::assertFailed(__FILE__, __LINE__);
  return nullptr;
}

AsyncVideoEncoder* VideoCodecFactory::createEncoder(const VideoEncoderParameter& param,
                                                    const std::string& encoderLibraryPath) {
  param.toString();
  const int32_t pt = param.algorithmType;
  if (pt == 98) {
    auto* encoder = new Software265Encoder(param);
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoCodecFactory create 265 encoder 0x%p success ", static_cast<void*>(encoder));
    return encoder;
  }
  if (factoryTakesH264(pt)) {
    // Only type 2 selects hardware; every other value, including the record's default of 5, gives
    // the software encoder.
    if (param.encoderType == kHardwareFramework) return new IntelEncoder(param);
    return new SvcEncoder(encoderLibraryPath, param);
  }
  if (pt == 34 || pt == 96) return nullptr;
  KZPLAT::log("ME", KZPLAT::kLogError, "video payload type %u is not supported yet ", unsigned(pt));
  KZPLAT::assertFailed(__FILE__, __LINE__);
  return nullptr;
}

}  // namespace KZVF
