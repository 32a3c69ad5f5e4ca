#pragma once
// Opus packets of 20 ms into 48 kHz mono, with the decoder's own loss
// concealment standing in for the generic concealment and expand modules.
// Used on the owning process's getData thread only.

#include <memory>

#include "media_engine/src/ana/Decoder.h"
#include "media_engine/src/ana/Modules.h"
#include "media_engine/src/ana/PcmBuffer.h"

struct OpusDecoder;

namespace ANA {

// Conceals up to five frames with the decoder's loss concealment, then
// decodes the next packet that the jitter buffer yields.
class OpusConceal : public IConcealmentModule {
 public:
  OpusConceal(OpusDecoder* state, AudioProcess& process) : _state(state), _process(process) {}
  bool process(int32_t samples) override;

 private:
  OpusDecoder* _state;  // owned by the decoder; null when it could not be made
  AudioProcess& _process;
};

// One frame of the decoder's loss concealment per call, labelled expanded.
class OpusExpand : public IExpandModule {
 public:
  OpusExpand(OpusDecoder* state, AudioProcess& process) : _state(state), _process(process) {}
  bool process() override;
  bool merge() override { return true; }

 private:
  OpusDecoder* _state;
  PcmBuffer _work{2, 0};
  AudioProcess& _process;
};

class DecoderOpus : public IDecoder {
 public:
  // A rate Opus does not support leaves the decoder without a state: every
  // decode and concealment then fails.
  explicit DecoderOpus(int32_t sampleRate = 48000);
  ~DecoderOpus() override;
  IModule* createModule(int32_t kind, AudioProcess& process) override;
  bool decode(const KZPLAT::Sample& packet, int16_t* dst, uint32_t& count) override;
  void reset() override;
  bool valid() const { return _state != nullptr; }

 private:
  // The modules hold the state: they go first.
  OpusDecoder* _state = nullptr;
  std::unique_ptr<OpusConceal> _conceal;
  std::unique_ptr<OpusExpand> _expand;
};

}  // namespace ANA
