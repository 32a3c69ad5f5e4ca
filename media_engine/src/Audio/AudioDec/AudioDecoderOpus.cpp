/*
 * Wraps the Opus decoder behind the AudioDecoder interface, one 20 ms frame per call, and supplies
 * the factory and payload-type checks, which accept the same single type.
 */
#include "media_engine/src/Audio/AudioDec/AudioDecoderOpus.h"

#include "kzplat/src/Sample.h"
#include "media_engine/src/ana/DecoderOpus.h"

namespace KZAF {

namespace {
constexpr int32_t kDecodablePayloadOpus = 99;
}

AudioDecoderOpus::AudioDecoderOpus(std::string name) : AudioDecoder(std::move(name), kDecodablePayloadOpus) {
  auto decoder = std::make_unique<ANA::DecoderOpus>(48000);
  // An unusable decoder is dropped, so a null pointer is the one sign of failure that decode() has
  // to test.
  if (decoder->valid()) _decoder = std::move(decoder);
}

// Defined here because the header only declares the decoder type, and unique_ptr needs the full
// type to delete it.
AudioDecoderOpus::~AudioDecoderOpus() = default;

bool AudioDecoderOpus::decode(const std::shared_ptr<KZPLAT::Sample>& in, const std::shared_ptr<KZPLAT::Sample>& out) {
  if (!_decoder || !in || !out || out->getData() == nullptr || out->getSize() < kFrameBytes) return false;
  uint32_t count = kFrameSamples;
  // The decoder asks for one 20 ms frame: a longer packet does not fit.
  if (!_decoder->decode(*in, reinterpret_cast<int16_t*>(out->getData()), count) || count != kFrameSamples) {
    return false;
  }
  // The size is set only after a full frame was decoded.
  return out->setUsedSize(kFrameBytes);
}

std::unique_ptr<AudioDecoder> createAudioDecoder(int pt, uint32_t ssrc, bool enableDump) {
  (void)ssrc;
  (void)enableDump;
  if (pt != kDecodablePayloadOpus) return nullptr;
  return std::make_unique<AudioDecoderOpus>("decoder_opus");
}

uint32_t getAudioSampleRate(int pt) { return pt == kDecodablePayloadOpus ? 48000 : 0; }

bool isAudioDecodable(int pt) { return pt == kDecodablePayloadOpus; }

}  // namespace KZAF
