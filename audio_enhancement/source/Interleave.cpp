/*
 * Converts interleaved audio between float and 16-bit samples and between channel counts.
 * Interleave_ConvertOutput picks the path from the stage's formats and channel counts: mono and
 * stereo being widened go through the ToMulti functions, which convert the type into scratch first
 * and then spread the channels, while other layouts are copied or converted straight into the
 * output. The functions keep no state between calls. Output channels without a source are not
 * written, so they hold whatever the caller left there.
 */
#include "audio_enhancement/source/Interleave.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

// NaN has no sample value; silence is the safe stand-in.
inline float interleaveScaledClamped(float x) {
  // Full scale is 32768, so 1.0 has no exact 16-bit value and is clamped to 32767, while -1.0 maps
  // to -32768.
  float v = x * 32768.0f;
  // Tested before the clamp, because std::max and std::min would let NaN through to the integer
  // conversion.
  if (v != v) return 0.0f;
  return std::min(std::max(v, -32768.0f), 32767.0f);
}

// Rounds in the current floating-point mode, by default to nearest with ties to even: 2.5 becomes
// 2 and 3.5 becomes 4.
inline int16_t interleaveRound(float x) {
  return static_cast<int16_t>(lrintf(interleaveScaledClamped(x)));
}

// Drops the fraction toward zero: 1.7 becomes 1 and -1.7 becomes -1.
inline int16_t interleaveTruncate(float x) {
  return static_cast<int16_t>(interleaveScaledClamped(x));
}

// Samples of the output type: a converted copy in `scratch` when the type
// changes, else the input itself.
const void* interleaveToOutputType(const float* src, void* scratch, uint32_t count,
                                   uint32_t outFormatType, bool fast) {
  // Without a type change nothing is copied and scratch is not touched; otherwise it must hold
  // `count` samples of the output type.
  if (outFormatType == PCM_FORMAT_IEEE_FLOAT) return src;
  Interleave_FloatToInt16(static_cast<int16_t*>(scratch), src, count, fast);
  return scratch;
}

// The 16-bit counterpart. Any output type other than float is taken as 16-bit, as in the float
// overload.
const void* interleaveToOutputType(const int16_t* src, void* scratch, uint32_t count,
                                   uint32_t outFormatType, bool fast) {
  if (outFormatType != PCM_FORMAT_IEEE_FLOAT) return src;
  Interleave_Int16ToFloat(static_cast<float*>(scratch), src, count, fast);
  return scratch;
}

// Writes `inChannels` (1 or 2) channels of `src` into channels 0 and 1 of
// each output frame; a mono sample goes to both.
template <class T>
void interleaveSpread(T* dst, const T* src, uint32_t frames, uint32_t inChannels, uint32_t outChannels) {
  for (uint32_t f = 0; f < frames; ++f) {
    // The index is widened before the multiplication, so a long buffer does not wrap at 32 bits
    // where size_t is larger.
    T* out = dst + size_t(f) * outChannels;
    const T* in = src + size_t(f) * inChannels;
    out[0] = in[0];
    // A single output channel gets only the first input channel; nothing is mixed.
    if (outChannels > 1) out[1] = in[inChannels > 1 ? 1 : 0];
  }
}

// Turns the run-time format into a template type. `converted` must already hold samples of
// outFormatType.
void interleaveToMulti(void* dst, const void* converted, uint32_t frames, uint32_t inChannels,
                       uint32_t outChannels, uint32_t outFormatType) {
  if (outFormatType == PCM_FORMAT_IEEE_FLOAT) {
    interleaveSpread(static_cast<float*>(dst), static_cast<const float*>(converted), frames, inChannels,
                     outChannels);
  } else {
    interleaveSpread(static_cast<int16_t*>(dst), static_cast<const int16_t*>(converted), frames,
                     inChannels, outChannels);
  }
}

// Copies the channels both layouts share. Going from 6 to 2 drops channels 2 to 5; going from 1 to
// 2 leaves channel 1 of each output frame as it was. Source and destination must not overlap,
// since memcpy is used.
template <class T>
void interleaveCopyChannels(T* dst, const T* src, uint32_t frames, uint32_t inChannels,
                            uint32_t outChannels) {
  const uint32_t channels = std::min(inChannels, outChannels);
  for (uint32_t f = 0; f < frames; ++f) {
    memcpy(dst + size_t(f) * outChannels, src + size_t(f) * inChannels, channels * sizeof(T));
  }
}

}  // namespace

extern "C" void Interleave_FloatToInt16(int16_t* dst, const float* src, uint32_t count, bool fast) {
  uint32_t i = 0;
  if (fast) {
    // In fast mode only whole groups of 8 are rounded and the rest is truncated. With 19 samples,
    // the first 16 are rounded and the last 3 truncated, so a scaled value of 0.6 becomes 1 in a
    // group but 0 in the tail.
    const uint32_t grouped = count & ~7u;
    for (; i < grouped; ++i) dst[i] = interleaveRound(src[i]);
  }
  for (; i < count; ++i) dst[i] = interleaveTruncate(src[i]);
}

// The unnamed flag has no effect. The scale is a power of two, so each 16-bit value converts
// exactly, from -1.0 up to just below 1.0.
extern "C" void Interleave_Int16ToFloat(float* dst, const int16_t* src, uint32_t count, bool) {
  const float scale = 1.0f / 32768.0f;
  for (uint32_t i = 0; i < count; ++i) dst[i] = src[i] * scale;
}

extern "C" void Interleave_FloatToMono(float* dst, const float* src, uint32_t frames, uint32_t inChannels) {
  if (inChannels < 2) {
    // memmove allows the two buffers to overlap, including being the same.
    memmove(dst, src, frames * sizeof(float));
    return;
  }
  for (uint32_t f = 0; f < frames; ++f) {
    const float* in = src + size_t(f) * inChannels;
    // Only the first two channels are averaged; further ones are ignored. Writing over the source
    // in place works, because output f never lies past the input frame being read.
    dst[f] = (in[0] + in[1]) * 0.5f;
  }
}

extern "C" void Interleave_Int16ToMono(int16_t* dst, const int16_t* src, uint32_t frames,
                                       uint32_t inChannels) {
  if (inChannels < 2) {
    memmove(dst, src, frames * sizeof(int16_t));
    return;
  }
  for (uint32_t f = 0; f < frames; ++f) {
    const int16_t* in = src + size_t(f) * inChannels;
    // The sum is formed as int and cannot overflow. The shift rounds down, not toward zero: -1 and
    // 0 give -1.
    dst[f] = static_cast<int16_t>((in[0] + in[1]) >> 1);
  }
}

extern "C" void Interleave_FloatToStereo(float* dst, const float* src, uint32_t frames, uint32_t inChannels) {
  interleaveCopyChannels(dst, src, frames, inChannels, 2);
}

extern "C" void Interleave_Int16ToStereo(int16_t* dst, const int16_t* src, uint32_t frames,
                                         uint32_t inChannels) {
  interleaveCopyChannels(dst, src, frames, inChannels, 2);
}

extern "C" void Interleave_CopyChannelsInt16(int16_t* dst, const int16_t* src, uint32_t frames,
                                             uint32_t inChannels, uint32_t outChannels) {
  interleaveCopyChannels(dst, src, frames, inChannels, outChannels);
}

extern "C" void Interleave_CopyChannelsFloat(float* dst, const float* src, uint32_t frames,
                                             uint32_t inChannels, uint32_t outChannels) {
  interleaveCopyChannels(dst, src, frames, inChannels, outChannels);
}

extern "C" void Interleave_MonoFloatToMulti(void* dst, const float* src, void* scratch, uint32_t frames,
                                            uint32_t outChannels, uint32_t outFormatType, bool fast) {
  // Conversion runs on the mono samples before spreading, so each is converted once and scratch
  // needs only `frames` samples.
  interleaveToMulti(dst, interleaveToOutputType(src, scratch, frames, outFormatType, fast), frames, 1,
                    outChannels, outFormatType);
}

extern "C" void Interleave_MonoInt16ToMulti(void* dst, const int16_t* src, void* scratch, uint32_t frames,
                                            uint32_t outChannels, uint32_t outFormatType, bool fast) {
  interleaveToMulti(dst, interleaveToOutputType(src, scratch, frames, outFormatType, fast), frames, 1,
                    outChannels, outFormatType);
}

extern "C" void Interleave_StereoFloatToMulti(void* dst, const float* src, void* scratch, uint32_t frames,
                                              uint32_t outChannels, uint32_t outFormatType, bool fast) {
  // Both channels are converted, so scratch must hold frames * 2 samples when the type changes.
  interleaveToMulti(dst, interleaveToOutputType(src, scratch, frames * 2, outFormatType, fast), frames, 2,
                    outChannels, outFormatType);
}

extern "C" void Interleave_StereoInt16ToMulti(void* dst, const int16_t* src, void* scratch, uint32_t frames,
                                              uint32_t outChannels, uint32_t outFormatType, bool fast) {
  interleaveToMulti(dst, interleaveToOutputType(src, scratch, frames * 2, outFormatType, fast), frames, 2,
                    outChannels, outFormatType);
}

extern "C" bool Interleave_IsSupportedPair(const PCMFormat* in, const PCMFormat* out) {
  auto supported = [](const PCMFormat* f) {
    // Validation comes first, so the fields are compared only for a format that passed it. PCM
    // must then be 16 bits in a 16-bit container, and any other type 32 in 32.
    if (!ValidatePCMFormat(f)) return false;
    if (f->formatType == PCM_FORMAT_PCM) return f->bitsPerSample == 16 && f->containerSize == 16;
    return f->bitsPerSample == 32 && f->containerSize == 32;
  };
  return supported(in) && supported(out);
}

extern "C" void Interleave_ConvertOutput(void* dst, const void* src, const InterleaveOutputStage* stage,
                                         uint32_t frames) {
  const uint32_t in = stage->inChannels;
  const uint32_t out = stage->outChannels;
  const bool internalFloat = stage->internalFormatType == PCM_FORMAT_IEEE_FLOAT;
  const bool outFloat = stage->outFormatType == PCM_FORMAT_IEEE_FLOAT;
  // Widening stereo or mono needs stage->scratch only when the sample type changes. These paths
  // pass fast as false, so float to 16-bit truncates every sample.
  if (out > in && in == 2) {
    if (internalFloat) {
      Interleave_StereoFloatToMulti(dst, static_cast<const float*>(src), stage->scratch, frames, out,
                                    stage->outFormatType, false);
    } else {
      Interleave_StereoInt16ToMulti(dst, static_cast<const int16_t*>(src), stage->scratch, frames, out,
                                    stage->outFormatType, false);
    }
    return;
  }
  // Mono lands in output channels 0 and 1, unlike the wider layouts below, which copy channel for
  // channel.
  if (out > in && in == 1) {
    if (internalFloat) {
      Interleave_MonoFloatToMulti(dst, static_cast<const float*>(src), stage->scratch, frames, out,
                                  stage->outFormatType, false);
    } else {
      Interleave_MonoInt16ToMulti(dst, static_cast<const int16_t*>(src), stage->scratch, frames, out,
                                  stage->outFormatType, false);
    }
    return;
  }
  if (out > in) {
    // Three or more channels: per frame, the first P = I channels.
    for (uint32_t f = 0; f < frames; ++f) {
      // Input and output frames have different strides, so each frame is handled separately. From
      // 4 to 6 channels, frame 2 is read at sample 8 and written at sample 12.
      const size_t inAt = size_t(f) * in;
      const size_t outAt = size_t(f) * out;
      if (internalFloat && outFloat) {
        memcpy(static_cast<float*>(dst) + outAt, static_cast<const float*>(src) + inAt, in * sizeof(float));
      } else if (!internalFloat && !outFloat) {
        memcpy(static_cast<int16_t*>(dst) + outAt, static_cast<const int16_t*>(src) + inAt,
               in * sizeof(int16_t));
      } else if (internalFloat) {
        // Converts directly into the output frame, without scratch.
        Interleave_FloatToInt16(static_cast<int16_t*>(dst) + outAt, static_cast<const float*>(src) + inAt,
                                in, false);
      } else {
        Interleave_Int16ToFloat(static_cast<float*>(dst) + outAt, static_cast<const int16_t*>(src) + inAt,
                                in, false);
      }
    }
    return;
  }
  // O <= I: the internal data already has O channels.
  const uint32_t count = frames * out;
  // The samples are contiguous on both sides, so the whole block is handled in one call.
  if (internalFloat == outFloat) {
    memcpy(dst, src, size_t(count) * (outFloat ? sizeof(float) : sizeof(int16_t)));
  } else if (internalFloat) {
    // Fast mode applies here, so whole groups of 8 are rounded, while the widening paths above
    // truncate.
    Interleave_FloatToInt16(static_cast<int16_t*>(dst), static_cast<const float*>(src), count, true);
  } else {
    Interleave_Int16ToFloat(static_cast<float*>(dst), static_cast<const int16_t*>(src), count, true);
  }
}
