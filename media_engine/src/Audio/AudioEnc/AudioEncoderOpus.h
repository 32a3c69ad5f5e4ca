#pragma once

// The Opus encoder of the send path: 48 kHz mono, 20 ms frames. The frame's
// redundant copy, which later packets carry for a receiver that lost it, is
// the primary frame itself in every class: below 24 kbit/s it also follows
// the frame in its own payload. Every frame fits the one-byte length fields
// of the packet format (at most 255 bytes).

#include <cstdint>
#include <string>

#include "media_engine/src/Audio/AudioEnc/AudioEncoder.h"

struct OpusEncoder;
extern "C" {
typedef struct Vad Vad;
}

namespace KZAF {

class AudioEncoderOpus : public AudioEncoder {
 public:
  static constexpr uint32_t kFrameSamples = 960;
  static constexpr uint32_t kFrameBytes = kFrameSamples * 2;
  // Room every output sample must have.
  static constexpr uint32_t kOutputBytes = 8096;
  // Largest frame a packet's length byte can describe.
  static constexpr int kMaxFrameBytes = 255;

  explicit AudioEncoderOpus(std::string name);
  ~AudioEncoderOpus() override;

  int encode(const std::shared_ptr<KZPLAT::Sample>& in, const std::shared_ptr<KZPLAT::Sample>& out) override;
  void setBitrate(int32_t bps) override;
  void setMode(bool music) override;

  int32_t bitrateClass() const { return _bitrateClass; }
  // The bitrate libopus was last told (read back; -1 without an encoder) and
  // the bandwidth last asked of it.
  int32_t encoderBitrate() const;
  int32_t encoderBandwidth() const { return _bandwidth; }

 private:
  OpusEncoder* _opus = nullptr;
  Vad* _vad = nullptr;
  uint16_t _frameSeq = 0;
  int32_t _bitrateClass = 0;
  int32_t _bandwidth = 0;
};

}  // namespace KZAF
