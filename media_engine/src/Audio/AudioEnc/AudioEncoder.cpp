/*
 * Maps a payload type to its encoder, sample rate, channel count and frame length, and measures
 * the level of a PCM frame. Being supported does not imply having an encoder: the stereo type gets
 * a rate, channels and a frame size here, but null from the factory.
 */
#include "media_engine/src/Audio/AudioEnc/AudioEncoder.h"

#include <cmath>

#include "media_engine/src/Audio/AudioEnc/AudioEncoderOpus.h"

namespace KZAF {

std::unique_ptr<AudioEncoder> createAudioEncoder(int32_t payloadType, bool dump) {
  (void)dump;  // the Opus wrapper writes no codec dump
  if (payloadType == kAudioPayloadOpus) return std::make_unique<AudioEncoderOpus>("encoder_opus");
  return nullptr;
}

bool isSupportedAudioPayload(int32_t payloadType) {
  return payloadType == kAudioPayloadOpus || payloadType == kAudioPayloadStereo;
}

uint32_t audioSampleRateForPayload(int32_t payloadType) { return isSupportedAudioPayload(payloadType) ? 48000 : 0; }

uint32_t audioChannelsForPayload(int32_t payloadType) { return payloadType == kAudioPayloadStereo ? 2 : 1; }

uint32_t audioFrameSamplesForPayload(int32_t payloadType, uint32_t sampleRate) {
  if (payloadType == kAudioPayloadStereo) return 1024;
  // At 48000 Hz this is 48000 * 20 / 1000 = 960 samples.
  return sampleRate * 20 / 1000;
}

int audioEnergyDb(const int16_t* samples, size_t count) {
  if (count == 0 || samples == nullptr) return 0;
  // 64 bits: a full-scale frame of 960 samples overflows 32.
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<uint64_t>(static_cast<int64_t>(samples[i]) * samples[i]);
  // The + 1 turns silence into log10(1) = 0 instead of minus infinity; a mean square of 99 gives
  // 20.
  return static_cast<int>(10.0 * std::log10(static_cast<double>(sum / count) + 1.0));
}

}  // namespace KZAF
