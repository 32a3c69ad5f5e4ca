/*
 * Compares each frame's format with the fixed output format: an equal one is handed on untouched,
 * any other goes through a resampler into a new sample. The resampler is built on the first frame
 * that needs it and reused until the input format changes. _resamplerInput records what it was
 * built for, so the two must change together.
 */
#include "media_engine/src/Audio/AudioEnhancement/EmptyAEProcessor.h"

#include <algorithm>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"

namespace KZAF {

EmptyAEProcessor::EmptyAEProcessor(std::string name)
    : NoneThreadProcessor(std::move(name)),
      _outputFormat{PCM_FORMAT_PCM, 48000, 1, PcmFormat_DefaultChannelMask(1), 16, 16} {}

EmptyAEProcessor::~EmptyAEProcessor() { AudioResample_Destroy(&_resampler); }

bool EmptyAEProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  const auto* param = sample ? sample->getParam<KZME::AudioSampleParam>() : nullptr;
  KZPLAT_ASSERT(param);
  if (!param) return true;
  const PCMFormat in = param->format;
  if (PcmFormat_Equal(&in, &_outputFormat)) {
    deliverDataAs(fromName, sample);
    return true;
  }
  // A source whose format changes (a media file with another rate) gets a
  // resampler for its new format rather than one that misreads its bytes.
  if (_resampler && !PcmFormat_Equal(&in, &_resamplerInput)) AudioResample_Destroy(&_resampler);
  // A failed creation leaves the pointer null and drops this frame, so the next frame that needs
  // converting tries again; _resamplerInput is set after success.
  if (!_resampler) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: EmptyAEProcessor create resample in (%u,%u,%u) out (%u, %u, %u)",
                in.sampleRate, in.numChannels, in.bitsPerSample, _outputFormat.sampleRate, _outputFormat.numChannels,
                _outputFormat.bitsPerSample);
    if (AudioResample_Create(&_resampler, &in, &_outputFormat, 1, 1) < 0) AudioResample_Destroy(&_resampler);
    KZPLAT_ASSERT(_resampler);
    if (!_resampler) return true;
    _resamplerInput = in;
  }
  const uint32_t inFrameBytes = PcmFormat_BytesPerFrame(&in);
  const uint32_t outFrameBytes = PcmFormat_BytesPerFrame(&_outputFormat);
  // The resampler counts in frames, not bytes: 1764 bytes of 16-bit stereo at 4 bytes a frame are
  // 441 frames.
  const int32_t outFrames = AudioResample_GetOutputSize(_resampler, int32_t(sample->getUsedSize() / inFrameBytes));
  const uint32_t outBytes = uint32_t(std::max(outFrames, 0)) * outFrameBytes;
  // Room for at least one output frame is requested even when the resampler expects no output.
  KZME::SamplePtr out = KZME::createAudioSampleFrom(outBytes ? outBytes : outFrameBytes, param);
  KZPLAT_ASSERT(out);
  if (!out) return true;
  out->getParam<KZME::AudioSampleParam>()->format = _outputFormat;
  uint32_t consumed = 0;
  uint32_t produced = 0;
  // Rounded down to whole output frames; the input size below is cut the same way.
  const uint32_t capacity = out->getSize() - out->getSize() % outFrameBytes;
  if (AudioResample_Process(_resampler, sample->getData(), sample->getUsedSize() - sample->getUsedSize() % inFrameBytes,
                            &consumed, out->getData(), capacity, &produced) >= 0) {
    out->setUsedSize(produced);
  }
  deliverDataAs(fromName, out);
  return true;
}

}  // namespace KZAF
