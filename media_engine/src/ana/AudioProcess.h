#pragma once
// The per-SSRC playout machinery of the adaptive jitter buffer: the packet
// jitter buffer, the decoded PCM buffer, the decoder chosen by payload type
// and the module slots that carry the playout decisions out.
// This holds the parts the decoders and modules work on; the net adaptor
// adds the controller, the statistics, the start-up wait and the dumps.
// Used on the getData thread only.

#include <cstdint>
#include <memory>

#include "kzplat/src/NoCopy.h"
#include "media_engine/src/ana/Decoder.h"
#include "media_engine/src/ana/JitterBuffer.h"
#include "media_engine/src/ana/MergeHandler.h"
#include "media_engine/src/ana/Modules.h"
#include "media_engine/src/ana/PcmBuffer.h"

namespace ANA {

class AudioProcess : public KZPLAT::NoCopy {
 public:
  static constexpr uint32_t kPcmLiveCapacity = 240000;
  static constexpr uint32_t kPcmHistoryReserve = 480000;

  explicit AudioProcess(uint32_t ssrc);
  ~AudioProcess();

  enum DecodeResult { kDecodeGap = 0, kDecodeDone = 1, kDecodeFailed = 2 };
  // Pops the expected packet and decodes it into the PCM buffer; a packet
  // that fails to decode is replaced by one frame of comfort noise. A gap
  // decodes nothing.
  DecodeResult decodeOneFrame();

  // Releases the decoder and its modules, then creates the decoder of the
  // type with the modules it supplies for the concealment and expand slots.
  // False (no decoder) for an unknown type.
  bool createDecoder(int32_t decoderType);

  uint32_t ssrc() const { return _ssrc; }
  uint32_t csrc() const { return _csrc; }
  void setCsrc(uint32_t csrc) { _csrc = csrc; }
  uint64_t frameCounter() const { return _frameCounter; }
  // Called once per output frame; the modules rate-limit by it.
  void countFrame() { ++_frameCounter; }
  JitterBuffer& jitterBuffer() { return _jitterBuffer; }
  PcmBuffer& pcmBuffer() { return _pcm; }
  IDecoder* decoder() { return _decoder.get(); }
  IConcealmentModule* concealmentModule() { return _concealment; }
  IExpandModule* expandModule() { return _expand; }
  ICNGModule* cngModule() { return _cng.get(); }
  IStretchModule* stretchModule() { return _stretch.get(); }
  ICompressModule* compressModule() { return _compress.get(); }
  IDataDropperModule* dataDropperModule() { return _dropper.get(); }
  ITransitionModule* transitionModule() { return _transition.get(); }
  MergeHandler& mergeHandler() { return _mergeHandler; }

 private:
  uint32_t _ssrc;
  uint32_t _csrc = 0;
  uint64_t _frameCounter = 0;
  JitterBuffer _jitterBuffer;
  PcmBuffer _pcm{kPcmLiveCapacity, kPcmHistoryReserve};
  // Slots filled from the decoder point into it; it is released after them.
  std::unique_ptr<IDecoder> _decoder;
  IConcealmentModule* _concealment = nullptr;
  IExpandModule* _expand = nullptr;
  std::unique_ptr<CNGModule> _cng;
  std::unique_ptr<StretchModule> _stretch;
  std::unique_ptr<CompressModule> _compress;
  std::unique_ptr<DataDropperModule> _dropper;
  std::unique_ptr<TransitionModule> _transition;
  // The generic modules of the concealment and expand slots, made when a
  // decoder has none of its own.
  std::unique_ptr<ConcealmentModule> _genericConcealment;
  std::unique_ptr<ExpandModule> _genericExpand;
  MergeHandler _mergeHandler{_pcm};
};

}  // namespace ANA
