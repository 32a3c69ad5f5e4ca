/*
 * Translates between PCMFormat and the two wave-format records, and checks, compares and builds
 * PCMFormat values. Reading a wave format clears the output first and fills it only once the whole
 * input is recognised, so a caller can detect failure by passing the result to ValidatePCMFormat.
 * Conversion in the other direction does no such check and expects a format that is already valid.
 */
#include "audio_enhancement/source/PcmFormat.h"

#include <string.h>

#include "audio_enhancement/source/AELogRoute.h"

namespace {

// Indexed by channel count; each mask has as many bits set as its index, for example 0x3F with six
// bits for 6 channels.
const uint32_t kPcmDefaultChannelMasks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};

}  // namespace

extern "C" void PcmFormat_FromWaveFormat(const WAVEFORMATEX* wfx, PCMFormat* out) {
  if (!out) return;
  // Every early return below leaves this all-zero record, which ValidatePCMFormat rejects because
  // it has 0 channels. The fields are therefore collected in a local and copied out only at the
  // end.
  memset(out, 0, sizeof(*out));
  if (!wfx) return;
  AE_ASSERT(wfx->wBitsPerSample % 8 == 0);
  const WORD bits = wfx->wBitsPerSample;
  // A width of 0 passes the assert above, since 0 % 8 is 0, and needs its own test here.
  if (bits == 0 || bits % 8 != 0) return;
  PCMFormat result = {};
  result.sampleRate = wfx->nSamplesPerSec;
  result.numChannels = wfx->nChannels;
  switch (wfx->wFormatTag) {
    case WAVE_FORMAT_PCM:
    case WAVE_FORMAT_IEEE_FLOAT:
      result.channelMask = PcmFormat_DefaultChannelMask(wfx->nChannels);
      result.bitsPerSample = result.containerSize = bits;
      result.formatType = wfx->wFormatTag == WAVE_FORMAT_PCM ? PCM_FORMAT_PCM : PCM_FORMAT_IEEE_FLOAT;
      break;
    case WAVE_FORMAT_EXTENSIBLE: {
      const WAVEFORMATEXTENSIBLE* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wfx);
      const GUID subFormat = ext->SubFormat;
      if (subFormat == KSDATAFORMAT_SUBTYPE_PCM) {
        result.formatType = PCM_FORMAT_PCM;
      } else if (subFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
        result.formatType = PCM_FORMAT_IEEE_FLOAT;
      } else {
        AE_ASSERT(!"recognised sub-format");
        return;
      }
      result.channelMask = ext->dwChannelMask;
      // In the extensible record wBitsPerSample is the container width and the valid bits stand
      // apart, so 24-bit samples in 32-bit containers give bitsPerSample 24 and containerSize 32.
      result.bitsPerSample = ext->Samples.wValidBitsPerSample;
      result.containerSize = bits;
      break;
    }
    default:
      AE_ASSERT(!"recognised wave-format tag");
      return;
  }
  *out = result;
}

extern "C" void PcmFormat_ToWaveFormat(const PCMFormat* pFormat, WAVEFORMATEX* out) {
  AE_ASSERT(pFormat->bitsPerSample % 8 == 0);
  out->wFormatTag = pFormat->formatType == PCM_FORMAT_IEEE_FLOAT ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  out->nChannels = static_cast<WORD>(pFormat->numChannels);
  out->nSamplesPerSec = pFormat->sampleRate;
  out->wBitsPerSample = static_cast<WORD>(pFormat->bitsPerSample);
  // Stereo 16-bit gives 16 * 2 / 8 = 4 bytes per frame, and at 48000 Hz the next line gives 192000
  // bytes per second.
  out->nBlockAlign = static_cast<WORD>(pFormat->bitsPerSample * pFormat->numChannels / 8);
  out->nAvgBytesPerSec = out->nBlockAlign * pFormat->sampleRate;
  out->cbSize = 0;
}

extern "C" void PcmFormat_ToWaveFormatExtensible(const PCMFormat* format, WAVEFORMATEXTENSIBLE* out) {
  out->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  out->Format.nChannels = static_cast<WORD>(format->numChannels);
  out->Format.nSamplesPerSec = format->sampleRate;
  out->Format.wBitsPerSample = static_cast<WORD>(format->containerSize);
  out->Format.nBlockAlign = static_cast<WORD>(format->numChannels * format->containerSize / 8);
  out->Format.nAvgBytesPerSec = out->Format.nBlockAlign * format->sampleRate;
  // cbSize counts only the bytes that follow the WAVEFORMATEX part.
  out->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  out->Samples.wValidBitsPerSample = static_cast<WORD>(format->containerSize);
  out->dwChannelMask = format->channelMask;
  out->SubFormat = format->formatType == PCM_FORMAT_IEEE_FLOAT ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
                                                               : KSDATAFORMAT_SUBTYPE_PCM;
}

extern "C" bool PcmFormat_NeedsExtensible(uint32_t bitsPerSample, uint32_t numChannels) {
  return numChannels > 2 || bitsPerSample > 16 || bitsPerSample % 8 != 0;
}

extern "C" bool ValidatePCMFormat(const PCMFormat* format) {
  if (!format) return false;
  if (format->formatType != PCM_FORMAT_PCM && format->formatType != PCM_FORMAT_IEEE_FLOAT) return false;
  if (format->numChannels < 1 || format->numChannels > 16) return false;
  if (format->sampleRate < 1 || format->sampleRate > 384000) return false;
  if (format->bitsPerSample < 1) return false;
  // 20 valid bits in a 24-bit container pass, while 20 in 20 fail because a container must be
  // whole bytes. The channel mask is not examined at all.
  if (format->containerSize < format->bitsPerSample || format->containerSize == 0 ||
      format->containerSize % 8 != 0)
    return false;
  if (format->formatType == PCM_FORMAT_IEEE_FLOAT && format->bitsPerSample != 32) return false;
  return true;
}

extern "C" bool PcmFormat_Equal(const PCMFormat* a, const PCMFormat* b) {
  return a->formatType == b->formatType && a->sampleRate == b->sampleRate &&
         a->numChannels == b->numChannels && a->channelMask == b->channelMask &&
         a->bitsPerSample == b->bitsPerSample && a->containerSize == b->containerSize;
}

extern "C" uint32_t PcmFormat_BytesPerFrame(const PCMFormat* format) {
  // Multiplying before dividing keeps the result exact; 32-bit stereo gives 8 bytes.
  return format->containerSize * format->numChannels / 8;
}

extern "C" uint32_t PcmFormat_DefaultChannelMask(uint32_t numChannels) {
  return numChannels < 9 ? kPcmDefaultChannelMasks[numChannels] : 0;
}

extern "C" PCMFormat PcmFormat_Make(uint32_t formatType, uint32_t sampleRate, uint32_t numChannels) {
  PCMFormat f{};
  // Any type value other than float becomes integer PCM, so the result never carries an unknown
  // type.
  f.formatType = formatType == PCM_FORMAT_IEEE_FLOAT ? PCM_FORMAT_IEEE_FLOAT : PCM_FORMAT_PCM;
  f.sampleRate = sampleRate;
  f.numChannels = numChannels;
  f.channelMask = PcmFormat_DefaultChannelMask(numChannels);
  f.bitsPerSample = f.containerSize = f.formatType == PCM_FORMAT_IEEE_FLOAT ? 32 : 16;
  return f;
}
