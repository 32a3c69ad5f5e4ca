#include "media_engine/src/Audio/AudioEnc/AudioEncoderOpus.h"

#include <opus/opus.h>

#include <cstring>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"

namespace KZAF {

namespace {

// A failed control call is reported; the encoder keeps its previous setting.
void checkOpusCtl(int result, const char* what) {
  if (result == OPUS_OK) return;
  KZPLAT_ASSERT(result == OPUS_OK);
  KZPLAT::log("ME", KZPLAT::kLogError, "Audio:: opus %s failed: %d", what, result);
}

OpusEncoder* createOpus(int complexity, int bitrate, int bandwidth) {
  int error = OPUS_OK;
  OpusEncoder* opus = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  KZPLAT_ASSERT(opus != nullptr && error == OPUS_OK);
  if (opus == nullptr) return nullptr;
  checkOpusCtl(opus_encoder_ctl(opus, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_20_MS)), "frame duration");
  checkOpusCtl(opus_encoder_ctl(opus, OPUS_SET_DTX(0)), "dtx");
  checkOpusCtl(opus_encoder_ctl(opus, OPUS_SET_COMPLEXITY(complexity)), "complexity");
  checkOpusCtl(opus_encoder_ctl(opus, OPUS_SET_BANDWIDTH(bandwidth)), "bandwidth");
  if (bitrate > 0) checkOpusCtl(opus_encoder_ctl(opus, OPUS_SET_BITRATE(bitrate)), "bitrate");
  return opus;
}

}  // namespace

AudioEncoderOpus::AudioEncoderOpus(std::string name) : AudioEncoder(std::move(name), kAudioPayloadOpus) {
  int complexity = KZME::EngineConfig::getInstance().getAudioComplexity();
  if (complexity < 0 || complexity > 10) complexity = 10;
  _opus = createOpus(complexity, 0, OPUS_BANDWIDTH_SUPERWIDEBAND);
  _bandwidth = OPUS_BANDWIDTH_SUPERWIDEBAND;
  const PCMFormat format = {PCM_FORMAT_PCM, 48000, 1, PcmFormat_DefaultChannelMask(1), 16, 16};
  _vad = Vad_Create(20, &format);
}

AudioEncoderOpus::~AudioEncoderOpus() {
  Vad_Free(_vad);
  if (_opus) opus_encoder_destroy(_opus);
}

void AudioEncoderOpus::setBitrate(int32_t bps) {
  if (bps == 0) return;
  if (bps >= 48000) {
    _bitrateClass = 48000;
  } else if (bps >= 36000) {
    _bitrateClass = 36000;
  } else if (bps >= 24000) {
    _bitrateClass = 24000;
  } else {
    _bitrateClass = bps;
  }
  if (_opus == nullptr) return;
  checkOpusCtl(opus_encoder_ctl(_opus, OPUS_SET_BITRATE(bps)), "bitrate");
  int bandwidth = OPUS_BANDWIDTH_WIDEBAND;
  if (_bitrateClass >= 36000) {
    bandwidth = OPUS_BANDWIDTH_FULLBAND;
  } else if (_bitrateClass == 24000) {
    bandwidth = OPUS_BANDWIDTH_SUPERWIDEBAND;
  }
  checkOpusCtl(opus_encoder_ctl(_opus, OPUS_SET_BANDWIDTH(bandwidth)), "bandwidth");
  _bandwidth = bandwidth;
}

void AudioEncoderOpus::setMode(bool music) {
  if (_opus == nullptr) return;
  // libopus refuses a change of application once it has encoded; the
  // bitrate mode below still follows the flag then.
  const int application = music ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP;
  const int result = opus_encoder_ctl(_opus, OPUS_SET_APPLICATION(application));
  if (result != OPUS_OK) KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: opus keeps its application (%d)", result);
  opus_int32 vbr = 0;
  checkOpusCtl(opus_encoder_ctl(_opus, OPUS_GET_VBR(&vbr)), "get vbr");
  checkOpusCtl(opus_encoder_ctl(_opus, OPUS_SET_VBR(music ? 0 : 1)), "vbr");
}

int32_t AudioEncoderOpus::encoderBitrate() const {
  opus_int32 value = -1;
  if (_opus) opus_encoder_ctl(_opus, OPUS_GET_BITRATE(&value));
  return value;
}


int AudioEncoderOpus::encode(const std::shared_ptr<KZPLAT::Sample>& in, const std::shared_ptr<KZPLAT::Sample>& out) {
  const bool usable = _opus != nullptr && in && out && in->getData() != nullptr && out->getData() != nullptr &&
                      in->getUsedSize() == kFrameBytes && out->getSize() >= kOutputBytes &&
                      out->getParam<KZME::AudioSampleParam>() != nullptr;
  KZPLAT_ASSERT(usable);
  if (!usable) return -1;
  // The PCM may sit at any byte offset behind the sample's headroom.
  int16_t pcm[kFrameSamples];
  std::memcpy(pcm, in->getData(), kFrameBytes);
  uint8_t* data = out->getData();

  // Capping the encoder keeps every frame whole: a cut Opus frame would not
  // decode, and the packet's length fields hold one byte.
  int n = opus_encode(_opus, pcm, kFrameSamples, data, kMaxFrameBytes);
  KZPLAT_ASSERT(n > 0);
  if (n <= 0) return n < 0 ? n : -1;

  auto* param = out->getParam<KZME::AudioSampleParam>();
  uint32_t used = static_cast<uint32_t>(n);
  if (_bitrateClass >= 24000) {
    // The 24 kbit/s class once sent a frame of a second, 12 kbit/s encoder
    // here. The receiver decodes a copy with the decoder that decoded the
    // stream's own frames, whose state that encoder never shared: on a tone
    // a frame rebuilt from it sounded worse than the decoder's concealment
    // of the loss. The primary frame decodes as if it had arrived.
    param->primaryLength = static_cast<uint32_t>(n);
    param->secondaryLength = static_cast<uint32_t>(n) & 0xFF;
    param->secondaryOffset = 0;
  } else {
    std::memmove(data + n, data, static_cast<size_t>(n));
    param->primaryLength = static_cast<uint32_t>(n);
    param->secondaryLength = static_cast<uint32_t>(n);
    param->secondaryOffset = static_cast<uint32_t>(n);
    used = 2 * static_cast<uint32_t>(n);
  }
  out->setUsedSize(used);
  param->oriSeq = _frameSeq++;
  param->energy = static_cast<uint32_t>(audioEnergyDb(pcm, kFrameSamples));
  const auto* inParam = in->getParam<KZME::AudioSampleParam>();
  param->vad = inParam ? inParam->vad : -1;
  if (param->vad == -1) param->vad = Vad_Process(_vad, pcm);
  return 0;
}

}  // namespace KZAF
