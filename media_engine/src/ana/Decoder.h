#pragma once
// The decoders of an audio process, chosen by payload type: every one turns
// one packet into 48 kHz mono 16-bit samples. Used on the owning process's
// getData thread only.

#include <cstdint>
#include <memory>

#include "kzplat/src/NoCopy.h"

namespace KZPLAT {
class Sample;
}

namespace ANA {

class AudioProcess;
class IModule;
class PcmBuffer;

enum DecoderType : int32_t {
  kDecoderOpus = 0,
  kDecoderG711U = 5,
  kDecoderG711A = 6,
};

enum ModuleKind : int32_t {
  kModuleConcealment = 0,
  kModuleExpand = 1,
  kModuleStretch = 2,
  kModuleCompress = 3,
  kModuleCng = 4,
};

class IDecoder : public KZPLAT::NoCopy {
 public:
  static constexpr uint32_t kMaxFrameSamples = 1920;

  virtual ~IDecoder() = default;
  // A module of the decoder's own for the slot kind, or null. The decoder
  // owns it and destroys it with itself.
  virtual IModule* createModule(int32_t kind, AudioProcess& process);
  // Decodes the packet's payload into dst. count: room on entry, samples
  // written on return (0 on failure). Never writes past the room.
  virtual bool decode(const KZPLAT::Sample& packet, int16_t* dst, uint32_t& count) = 0;
  // Forgets the previous stream's state, allocating nothing: a decoder kept
  // for its payload type starts each new stream of that type afresh.
  virtual void reset() {}

  // Appends the decoded packet to pcm as decoded audio; on failure the
  // buffer is left as it was.
  bool decodeToBuffer(const KZPLAT::Sample& packet, PcmBuffer& pcm);
};

// Null for an unknown decoder type.
std::unique_ptr<IDecoder> createDecoder(int32_t type);

// The payload bytes of a packet sample (0 when it has none).
uint32_t payloadBytes(const KZPLAT::Sample& packet);

}  // namespace ANA
