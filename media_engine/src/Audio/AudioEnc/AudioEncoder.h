#pragma once

// The audio encoder interface, its factory and the payload-type facts the
// send path needs: one encoder per payload type, called once per 20 ms frame
// by the encode stage on that stage's thread (an encoder has no lock).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/Sample.h"

namespace KZAF {

class AudioEncoder {
 public:
  AudioEncoder(std::string name, int32_t payloadType) : _name(std::move(name)), _payloadType(payloadType) {}
  virtual ~AudioEncoder() = default;
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  // Encodes one PCM frame of `in` into `out` and fills out's audio
  // description. 0 on success; anything else means nothing usable in `out`.
  virtual int encode(const std::shared_ptr<KZPLAT::Sample>& in, const std::shared_ptr<KZPLAT::Sample>& out) = 0;
  virtual void setBitrate(int32_t bps) {}
  virtual void setRedundancy(int32_t packets) {}
  virtual void setRedundantBitrate(int32_t bps) {}
  virtual void setMode(bool music) {}

  const std::string& name() const { return _name; }
  int32_t payloadType() const { return _payloadType; }

 protected:
  std::string _name;
  int32_t _payloadType;
};

// The Opus payload type of this system and the stereo payload type that is
// known but has no encoder.
constexpr int32_t kAudioPayloadOpus = 99;
constexpr int32_t kAudioPayloadStereo = 128;

// A new encoder for the payload type, or null when there is none for it.
std::unique_ptr<AudioEncoder> createAudioEncoder(int32_t payloadType, bool dump);
bool isSupportedAudioPayload(int32_t payloadType);
// 48000 for the supported types, else 0.
uint32_t audioSampleRateForPayload(int32_t payloadType);
// 2 for the stereo type, else 1.
uint32_t audioChannelsForPayload(int32_t payloadType);
// Samples per channel in one frame: 1024 for the stereo type, else 20 ms.
uint32_t audioFrameSamplesForPayload(int32_t payloadType, uint32_t sampleRate);
// 10 * log10(mean square + 1) of the samples, truncated; 0 for no samples.
int audioEnergyDb(const int16_t* samples, size_t count);

}  // namespace KZAF
