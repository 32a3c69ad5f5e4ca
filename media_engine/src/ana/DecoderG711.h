#pragma once
// G.711 packets (mu-law or A-law at 8 kHz) into 48 kHz mono through the
// audio utilities' resampler. Used on the owning process's getData thread
// only.

#include <cstdint>

#include "media_engine/src/ana/Decoder.h"

struct AudioResample;

namespace ANA {

// The ITU-T G.711 expansion of one byte.
int16_t g711UlawToLinear(uint8_t byte);
int16_t g711AlawToLinear(uint8_t byte);

class DecoderG711 : public IDecoder {
 public:
  // 40 ms at 8 kHz: six times this fills the decode reservation exactly.
  // Longer packets are cut to it.
  static constexpr uint32_t kMaxPayloadBytes = 320;

  explicit DecoderG711(bool aLaw);
  ~DecoderG711() override;
  // Writes what the resampler produces, at most count samples; fails
  // without a resampler.
  bool decode(const KZPLAT::Sample& packet, int16_t* dst, uint32_t& count) override;
  void reset() override;
  bool aLaw() const { return _aLaw; }

 private:
  bool _aLaw;
  AudioResample* _resampler = nullptr;
  int16_t _linear[kMaxPayloadBytes];
};

}  // namespace ANA
