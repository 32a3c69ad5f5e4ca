#include "media_engine/src/ana/AudioProcess.h"

#include "media_engine/src/ana/AnaLogger.h"

namespace ANA {

AudioProcess::AudioProcess(uint32_t ssrc)
    : _ssrc(ssrc),
      _cng(new CNGModule(*this)),
      _stretch(new StretchModule(*this)),
      _compress(new CompressModule(*this)),
      _dropper(new DataDropperModule(*this)),
      _transition(new TransitionModule(*this)) {}

AudioProcess::~AudioProcess() = default;

bool AudioProcess::createDecoder(int32_t decoderType) {
  _concealment = nullptr;
  _expand = nullptr;
  _decoder = ANA::createDecoder(decoderType);
  if (!_decoder) return false;
  _concealment = dynamic_cast<IConcealmentModule*>(_decoder->createModule(kModuleConcealment, *this));
  _expand = dynamic_cast<IExpandModule*>(_decoder->createModule(kModuleExpand, *this));
  if (_concealment == nullptr) {
    if (!_genericConcealment) _genericConcealment.reset(new ConcealmentModule(*this));
    _concealment = _genericConcealment.get();
  }
  if (_expand == nullptr) {
    if (!_genericExpand) _genericExpand.reset(new ExpandModule(*this));
    _expand = _genericExpand.get();
  }
  return true;
}

AudioProcess::DecodeResult AudioProcess::decodeOneFrame() {
  PacketRef packet;
  if (!_jitterBuffer.pop(packet) || !packet) return kDecodeGap;
  if (_decoder && _decoder->decodeToBuffer(*packet, _pcm)) return kDecodeDone;
  ANA_LOG(3, "Decode fail in decodeOneFrame, ssrc=%u\n", _ssrc);
  _cng->process();
  return kDecodeFailed;
}

bool CNGModule::process() {
  int16_t* dst = _process.pcmBuffer().reserveTyped(960, kSegmentComfortNoise);
  for (int i = 0; i < 960; ++i) dst[i] = 0;
  return true;
}

}  // namespace ANA
