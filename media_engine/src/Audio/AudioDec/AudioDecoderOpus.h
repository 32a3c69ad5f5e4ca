#pragma once

// Opus packets of exactly 20 ms into 48 kHz mono 16-bit PCM (960 samples,
// 1920 bytes), without forward error correction. Decoding is the jitter
// buffer's own Opus decoder, driven packet by packet.

#include <memory>
#include <string>

#include "media_engine/src/Audio/AudioDec/AudioDecoder.h"

namespace ANA {
class DecoderOpus;
}

namespace KZAF {

class AudioDecoderOpus : public AudioDecoder {
 public:
  static constexpr uint32_t kFrameSamples = 960;
  static constexpr uint32_t kFrameBytes = kFrameSamples * 2;

  // A decoder that cannot be made (memory exhausted) leaves the wrapper
  // without one: every decode then fails.
  explicit AudioDecoderOpus(std::string name);
  ~AudioDecoderOpus() override;

  void reset() override {}
  // False without a decoder, for a packet that is not exactly one 20 ms
  // frame, or when `out` has less than 1920 bytes of room.
  bool decode(const std::shared_ptr<KZPLAT::Sample>& in, const std::shared_ptr<KZPLAT::Sample>& out) override;

 private:
  std::unique_ptr<ANA::DecoderOpus> _decoder;
};

}  // namespace KZAF
