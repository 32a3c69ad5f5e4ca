#pragma once

// The audio decoder interface of the receive side, its factory and the
// payload-type facts of decoding: the decode stage makes one decoder per
// received SSRC, the DTMF detector uses the same interface. A decoder has no
// lock: one thread at a time (the stage that owns it).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace KZPLAT {
class Sample;
}

namespace KZAF {

class AudioDecoder {
 public:
  AudioDecoder(std::string name, int32_t payloadType) : _name(std::move(name)), _payloadType(payloadType) {}
  virtual ~AudioDecoder() = default;
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;

  virtual void reset() = 0;
  // Decodes the payload of `in` into `out` and sets out's used size; false
  // when nothing usable was decoded (out's size is then unspecified).
  virtual bool decode(const std::shared_ptr<KZPLAT::Sample>& in, const std::shared_ptr<KZPLAT::Sample>& out) = 0;
  virtual uint8_t getRedundantLevel() { return 0; }
  // Leaves the three values unchanged unless a decoder knows them.
  virtual void getDecodeInfo(int32_t* a, int32_t* b, int32_t* c) {}
  virtual bool hasRedundantInfo() { return true; }

  const std::string& name() const { return _name; }
  int32_t payloadType() const { return _payloadType; }

 protected:
  std::string _name;
  int32_t _payloadType;
};

// A new decoder for the payload type (Opus, 99, only), or null. The SSRC and
// the dump switch do not change the result. The caller owns it. Any thread.
std::unique_ptr<AudioDecoder> createAudioDecoder(int pt, uint32_t ssrc, bool enableDump);
// 48000 for Opus, else 0.
uint32_t getAudioSampleRate(int pt);
// Whether the decode stage decodes the payload type: Opus only.
bool isAudioDecodable(int pt);

}  // namespace KZAF
