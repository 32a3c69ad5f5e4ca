/*
 * Decodes 20 ms Opus packets and uses the same libopus state to fill gaps. DecoderOpus owns the
 * state and lends it to the two modules it makes on request, so normal decoding, concealment and
 * expansion all advance one stream history. Calls must therefore follow playing order. The modules
 * write into the process's PcmBuffer themselves, while decode writes only where its caller points.
 */
#include "media_engine/src/ana/DecoderOpus.h"

#include <opus/opus.h>

#include <algorithm>

#include "kzplat/src/Sample.h"
#include "media_engine/src/ana/AnaLogger.h"
#include "media_engine/src/ana/AudioProcess.h"
#include "media_engine/src/ana/PacketParam.h"

namespace ANA {

namespace {

constexpr int kOpusFrameSamples = 960;

// Samples written by one Opus call (0 on any failure or without a state).
int decodeOpusFrame(OpusDecoder* state, const uint8_t* data, uint32_t bytes, int16_t* dst) {
  if (state == nullptr) return 0;
  // A null data pointer with zero bytes asks libopus to conceal one lost frame of the given size;
  // the last argument leaves forward error correction off.
  const int produced = opus_decode(state, data, opus_int32(bytes), dst, kOpusFrameSamples, 0);
  return produced > 0 ? std::min(produced, kOpusFrameSamples) : 0;
}

}  // namespace

DecoderOpus::DecoderOpus(int32_t sampleRate) {
  int error = OPUS_OK;
  _state = opus_decoder_create(opus_int32(sampleRate), 1, &error);
  if (error != OPUS_OK || _state == nullptr) {
    ANA_LOG(0, "create opus decoder fail, error=%d", error);
    if (_state != nullptr) opus_decoder_destroy(_state);
    _state = nullptr;
  }
}

DecoderOpus::~DecoderOpus() {
  // Members are destroyed only after this body has run, so without these resets the modules would
  // briefly outlive the state they point to.
  _conceal.reset();
  _expand.reset();
  if (_state != nullptr) opus_decoder_destroy(_state);
}

IModule* DecoderOpus::createModule(int32_t kind, AudioProcess& process) {
  if (kind == kModuleConcealment) {
    // Made on the first request and kept: later calls return the same module, still bound to the
    // process given first.
    if (!_conceal) _conceal.reset(new OpusConceal(_state, process));
    return _conceal.get();
  }
  if (kind == kModuleExpand) {
    if (!_expand) _expand.reset(new OpusExpand(_state, process));
    return _expand.get();
  }
  return nullptr;
}

bool DecoderOpus::decode(const KZPLAT::Sample& packet, int16_t* dst, uint32_t& count) {
  const uint32_t bytes = payloadBytes(packet);
  // A packet longer than 20 ms does not fit and fails; so does a short room.
  if (_state == nullptr || bytes == 0 || count < uint32_t(kOpusFrameSamples)) {
    count = 0;
    return false;
  }
  const int produced = opus_decode(_state, packet.getData(), opus_int32(bytes), dst, kOpusFrameSamples, 0);
  // Shorter packets are refused too: a 10 ms packet yields 480 samples and fails.
  if (produced != kOpusFrameSamples) {
    count = 0;
    return false;
  }
  count = uint32_t(produced);
  return true;
}

void DecoderOpus::reset() {
  // Resets in place, so the pointers held by the modules stay valid.
  if (_state != nullptr) opus_decoder_ctl(_state, OPUS_RESET_STATE);
}

bool OpusConceal::process(int32_t samples) {
  if (samples == 0) return true;
  JitterBuffer& jitter = _process.jitterBuffer();
  PacketRef packet;
  // A pop can fail while packets remain, so this goes on until one is delivered or the buffer is
  // empty.
  while (!jitter.empty() && !jitter.pop(packet)) {
  }
  if (!packet) return false;
  if (const PacketParam* param = packetParamOf(packet.get())) ANA_LOG(3, "plc seq=%u", unsigned(param->seq));

  // Whole frames only, from one to five: 2880 samples give 3 frames, 500 still give 1, and 9600
  // are cut to 5.
  const int k = std::max(1, std::min(5, samples / kOpusFrameSamples));
  const uint32_t reserved = uint32_t(k) * kOpusFrameSamples;
  PcmBuffer& pcm = _process.pcmBuffer();
  int16_t* dst = pcm.reserveTyped(reserved, kSegmentConcealed);
  // Good frames are kept back to back so that a failed one leaves no
  // unwritten samples inside what is played.
  uint32_t written = 0;
  // If the second of three frames fails, the third is written at offset 960 and the last 960
  // reserved samples are dropped.
  for (int i = 0; i < k; ++i) written += uint32_t(decodeOpusFrame(_state, nullptr, 0, dst + written));
  pcm.dropTail(reserved - written);
  // The packet after the gap is decoded audio, not concealment.
  const uint32_t bytes = payloadBytes(*packet);
  uint32_t decoded = 0;
  if (bytes > 0) {
    dst = pcm.reserveTyped(kOpusFrameSamples, kSegmentDecoded);
    decoded = uint32_t(decodeOpusFrame(_state, packet->getData(), bytes, dst));
    pcm.dropTail(kOpusFrameSamples - decoded);
  }
  return written + decoded > 0;
}

bool OpusExpand::process() {
  int16_t frame[kOpusFrameSamples];
  // Decoded into a local frame first, so that a failure changes neither buffer.
  if (decodeOpusFrame(_state, nullptr, 0, frame) != kOpusFrameSamples) return false;
  _work.reset();
  int16_t* dst = _work.reserveTyped(kOpusFrameSamples, kSegmentExpanded);
  std::copy(frame, frame + kOpusFrameSamples, dst);
  _process.pcmBuffer().appendBuffer(_work);
  return true;
}

}  // namespace ANA
