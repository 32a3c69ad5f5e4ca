/*
 * Builds a decoder for a payload type and puts its output into a PcmBuffer. The caller of
 * createDecoder owns the result; decodeToBuffer then lets the subclass's decode write straight
 * into space reserved in the buffer. payloadBytes gives a sample without data a length of zero, so
 * decoders need only one test.
 */
#include "media_engine/src/ana/Decoder.h"

#include "kzplat/src/Sample.h"
#include "media_engine/src/ana/AnaLogger.h"
#include "media_engine/src/ana/DecoderG711.h"
#include "media_engine/src/ana/DecoderOpus.h"
#include "media_engine/src/ana/PcmBuffer.h"

namespace ANA {

IModule* IDecoder::createModule(int32_t /*kind*/, AudioProcess& /*process*/) { return nullptr; }

bool IDecoder::decodeToBuffer(const KZPLAT::Sample& packet, PcmBuffer& pcm) {
  // The frame length is known only after decoding, so the largest frame is reserved first: a
  // 960-sample frame gives back 960 of the 1920.
  int16_t* dst = pcm.reserveTyped(kMaxFrameSamples, kSegmentDecoded);
  uint32_t count = kMaxFrameSamples;
  if (!decode(packet, dst, count)) {
    pcm.dropTail(kMaxFrameSamples);
    ANA_LOG(0, "Decode fail in deque data");
    return false;
  }
  pcm.dropTail(kMaxFrameSamples - count);
  return true;
}

std::unique_ptr<IDecoder> createDecoder(int32_t type) {
  switch (type) {
    case kDecoderOpus:
      ANA_LOG(3, "create opus decoder");
      return std::unique_ptr<IDecoder>(new DecoderOpus());
    case kDecoderG711U:
      ANA_LOG(3, "create g711U decoder");
      return std::unique_ptr<IDecoder>(new DecoderG711(false));
    case kDecoderG711A:
      ANA_LOG(3, "create g711A decoder");
      return std::unique_ptr<IDecoder>(new DecoderG711(true));
    default:
      return nullptr;
  }
}

uint32_t payloadBytes(const KZPLAT::Sample& packet) {
  return packet.getData() != nullptr ? packet.getUsedSize() : 0;
}

}  // namespace ANA
