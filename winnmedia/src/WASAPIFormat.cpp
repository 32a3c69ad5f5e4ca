/*
 * Carries an endpoint's mix format through two steps: into a PCMFormat whose sample type and width
 * are overridden, then back into a wave structure an audio client can be opened with. The dump
 * routine logs a wave format from either end of that path. No state is kept between calls.
 */
#include "winnmedia/src/WASAPIFormat.h"

#include <cstring>

#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {

PCMFormat FloatStreamFormat(const char* tag, const WAVEFORMATEX* mix) {
  PCMFormat format{};
  PcmFormat_FromWaveFormat(mix, &format);
  // Only type and widths are forced. Rate and channels stay the mix's, since shared mode expects
  // the engine's own: 48000 Hz stereo becomes 2 x 4 = 8 bytes a frame.
  format.formatType = PCM_FORMAT_IEEE_FLOAT;
  format.bitsPerSample = 32;
  format.containerSize = 32;
  WriteLog(2, tag, "SetupFormat pcmFormat(rate:%u, chans:%u, mask:0x%x, vbits:%u, bits:%u, type:%s)",
           format.sampleRate, format.numChannels, format.channelMask, format.bitsPerSample, format.containerSize,
           format.formatType == PCM_FORMAT_IEEE_FLOAT ? "FLOAT" : "PCM");
  return format;
}

WAVEFORMATEXTENSIBLE DeviceWaveFormat(const PCMFormat& format) {
  WAVEFORMATEXTENSIBLE wave{};
  if (PcmFormat_NeedsExtensible(format.bitsPerSample, format.numChannels)) {
    PcmFormat_ToWaveFormatExtensible(&format, &wave);
  } else {
    PcmFormat_ToWaveFormat(&format, &wave.Format);
  }
  return wave;
}

void DumpWaveFormat(const char* tag, const WAVEFORMATEX* f) {
  const char* formatTag = "    wFormatTag          = UNKNOWN!";
  if (f->wFormatTag == WAVE_FORMAT_PCM) formatTag = "    wFormatTag          = WAVE_FORMAT_PCM";
  if (f->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) formatTag = "    wFormatTag          = WAVE_FORMAT_IEEE_FLOAT";
  if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE) formatTag = "    wFormatTag          = WAVE_FORMAT_EXTENSIBLE";
  WriteLog(2, tag, "%s", formatTag);
  const bool extensible = f->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  // Read only behind the extensible checks: a plain WAVEFORMATEX ends before these extra fields.
  const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
  if (extensible) {
    uint32_t sub = 0;
    // The first four bytes of a standard subformat GUID hold the classic format tag, 1 for PCM and
    // 3 for float.
    memcpy(&sub, &x->SubFormat, sizeof(sub));
    WriteLog(2, tag, "%s",
             sub == 1   ? "     SubFormat           = WAVE_FORMAT_PCM"
             : sub == 3 ? "    SubFormat           = WAVE_FORMAT_IEEE_FLOAT"
                        : "    SubFormat           = UNKNOWN!");
  }
  WriteLog(2, tag, "    nChannel            = %d", f->nChannels);
  WriteLog(2, tag, "    nSamplesPerSec      = %d", int(f->nSamplesPerSec));
  WriteLog(2, tag, "    wBitsPerSample      = %d", f->wBitsPerSample);
  if (extensible) {
    WriteLog(2, tag, "    wValidBitsPerSample = %d", x->Samples.wValidBitsPerSample);
    WriteLog(2, tag, "    dwChannelMask       = 0x%x", unsigned(x->dwChannelMask));
  }
}

}  // namespace WinNMedia
