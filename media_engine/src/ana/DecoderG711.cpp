/*
 * Expands each G.711 byte to a 16-bit sample through a table built at compile time, then resamples
 * the 8 kHz result to 48 kHz. The resampler is made once in the constructor and carries state from
 * packet to packet, so reset must run between unrelated streams. Without a resampler every decode
 * fails.
 */
#include "media_engine/src/ana/DecoderG711.h"

#include <array>

#include "audio_enhancement/source/Resampler.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/ana/AnaLogger.h"

namespace ANA {

namespace {

constexpr int16_t expandUlaw(uint8_t byte) {
  const int u = uint8_t(~byte);
  const int exponent = (u & 0x70) >> 4;
  // The bias 0x84 added before the shift is taken off after it. Byte 0x00 inverts to 0xFF:
  // exponent 7, (120 + 132) << 7 = 32256, less 132 gives 32124, negated because the top bit is
  // set.
  const int magnitude = ((((u & 0x0F) << 3) + 0x84) << exponent) - 0x84;
  return int16_t((u & 0x80) ? -magnitude : magnitude);
}

constexpr int16_t expandAlaw(uint8_t byte) {
  const int a = byte ^ 0x55;
  const int segment = (a & 0x70) >> 4;
  int magnitude = (a & 0x0F) << 4;
  if (segment == 0) {
    magnitude += 8;
  } else {
    magnitude = (magnitude + 0x108) << (segment - 1);
  }
  // The sign is the reverse of mu-law: a clear top bit means negative. Byte 0x00 becomes 0x55, so
  // segment 5 and (80 + 264) << 4 = 5504, returned as -5504.
  return int16_t((a & 0x80) ? magnitude : -magnitude);
}

template <int16_t (*Expand)(uint8_t)>
constexpr std::array<int16_t, 256> expansionTable() {
  std::array<int16_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[size_t(i)] = Expand(uint8_t(i));
  return table;
}

constexpr std::array<int16_t, 256> kUlawTable = expansionTable<expandUlaw>();
constexpr std::array<int16_t, 256> kAlawTable = expansionTable<expandAlaw>();

static_assert(kUlawTable[0x00] == -32124 && kUlawTable[0xFF] == 0 && kUlawTable[0x80] == 32124, "mu-law");
static_assert(kAlawTable[0x00] == -5504 && kAlawTable[0xD5] == 8 && kAlawTable[0x55] == -8, "A-law");

PCMFormat g711ResampleFormat(uint32_t rate) {
  PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, rate, 1);
  format.bitsPerSample = 16;
  format.containerSize = 16;
  return format;
}

}  // namespace

int16_t g711UlawToLinear(uint8_t byte) { return kUlawTable[byte]; }
int16_t g711AlawToLinear(uint8_t byte) { return kAlawTable[byte]; }

DecoderG711::DecoderG711(bool aLaw) : _aLaw(aLaw) {
  const PCMFormat in = g711ResampleFormat(8000);
  const PCMFormat out = g711ResampleFormat(48000);
  if (AudioResample_Create(&_resampler, &in, &out, AUDIO_RESAMPLE_QUALITY_MEDIUM, AUDIO_RESAMPLE_INT16) != S_OK) {
    ANA_LOG(0, "create g711 resampler fail");
    AudioResample_Destroy(&_resampler);
  }
}

DecoderG711::~DecoderG711() { AudioResample_Destroy(&_resampler); }

void DecoderG711::reset() {
  if (_resampler != nullptr) AudioResample_Reset(_resampler);
}

bool DecoderG711::decode(const KZPLAT::Sample& packet, int16_t* dst, uint32_t& count) {
  const uint32_t room = count;
  // Cleared before the first test so that each failure return reports no samples.
  count = 0;
  if (_resampler == nullptr) return false;
  uint32_t n = payloadBytes(packet);
  if (n > kMaxPayloadBytes) n = kMaxPayloadBytes;
  const uint8_t* bytes = packet.getData();
  const std::array<int16_t, 256>& table = _aLaw ? kAlawTable : kUlawTable;
  for (uint32_t i = 0; i < n; ++i) _linear[i] = table[bytes[i]];
  uint32_t consumed = 0;
  uint32_t produced = 0;
  // The resampler counts in bytes, hence the factors of two: 160 payload bytes are 320 bytes of
  // input. An empty payload skips the call and succeeds with zero samples.
  if (n > 0 && AudioResample_Process(_resampler, _linear, n * 2, &consumed, dst, room * 2, &produced) != S_OK) {
    return false;
  }
  count = produced / 2;
  return true;
}

}  // namespace ANA
