// Arbitrary received audio samples (parameter fields, payload types, CSRC
// lists, speaker and redundancy marks, sessions, SSRC 0) into the audio
// adaptor stage, interleaved with playout pulls, play-clock queries, delay
// and mode changes and restarts: every pull delivers one full frame, every
// accepted sample reaches the buffer as its record, the state stays bounded.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioAdaptor/AudioAdaptorProcessor.h"
#include "media_engine/src/ana/PacketParam.h"

namespace {

// Turns the input into calls on one adaptor stage: an op byte below 0xA0 builds and feeds a
// packet, below 0xE0 pulls playout, below 0xF0 queries clocks and statistics, and anything higher
// changes a setting or restarts. The stage hands its output to an attached sink, which checks the
// size of each frame and counts it. At the end that count must equal the number of pulls, so a
// lost or surplus frame aborts just as a malformed one does.
void audioAdaptorCheck(bool ok) {
  if (!ok) std::abort();
}

// Sixteen entries, so a byte masked with 15 is always a valid index. Type 99 fills four of them
// and is therefore picked for a quarter of the byte values.
const int32_t kAudioAdaptorPayloadTypes[16] = {99, 99, 99, 0, 8, 9, 113, 114, 115, 100, 127, -1, 0, 99, 8, 35};

class AudioAdaptorFuzzCallback : public KZAF::AudioAdaptorCallback {
 public:
  // These ranges must hold whatever was received, as the values reported here follow from
  // arbitrary packets and parameter updates.
  void onRequestRedundantMessagePackets(uint32_t, uint8_t bw, uint8_t rbw, uint8_t, uint8_t, uint8_t ptime,
                                        uint16_t) override {
    audioAdaptorCheck(bw < 16 && rbw < 16 && ptime < 4);
  }
  void onPayloadChanged(int32_t) override {}
  void onActiveSpeakerChanged(uint32_t) override {}
  void onStreamReceived() override {}
};

class AudioAdaptorFuzzSink : public KZME::Processor {
 public:
  AudioAdaptorFuzzSink() : Processor("fuzz_aOut") {}
  void putData(const KZME::SamplePtr& sample, const std::string&) override {
    audioAdaptorCheck(sample && sample->getUsedSize() == 1920);
    ++frames;
  }
  int frames = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;
  FuzzBytes in{data, size};
  AudioAdaptorFuzzCallback callback;
  KZAF::AudioAdaptorProcessor stage(7, (in.take(1) & 1) != 0, uint8_t(in.take(1) & 1), &callback, "fuzz_aFc");
  AudioAdaptorFuzzSink sink;
  sink.attachTo(&stage);
  stage.resetStreamReceived();
  static uint8_t payload[1500];
  int pulls = 0;
  int restarts = 0;

  // The limit is tested between operations only, so a run can end slightly above it: 399 pulls
  // followed by a burst of four gives 403.
  while (in.size > 0 && pulls < 400) {
    const uint32_t op = in.take(1);
    if (op < 0xA0) {
      // Three size classes: bit 0x80 gives 0 to 1500 bytes, bit 0x40 exactly 160, neither 0 to
      // 255. The largest fits the payload array exactly.
      const uint32_t bytes = (op & 0x80) ? in.take(2) % 1501 : (op & 0x40) ? 160 : in.take(1);
      KZME::SamplePtr packet = KZME::createAudioSample(bytes + 16);
      auto* p = packet->getParam<KZME::AudioSampleParam>();
      audioAdaptorCheck(p != nullptr);
      p->type = kAudioAdaptorPayloadTypes[in.take(1) & 15];
      // Only eight SSRC values occur, so packets often meet in the same stream instead of each
      // opening a new one.
      p->ssrc = (op & 0x20) ? 0 : in.take(1) & 7;
      p->csrc.clear();
      // The modulus is capacity + 1, so both an empty and a completely full list can come up.
      const uint32_t csrcs = in.take(1) % (KZME::CsrcList::kCapacity + 1);
      for (uint32_t i = 0; i < csrcs; ++i) p->csrc.push_back(in.take(1) & 0x8F);
      p->oriSeq = uint16_t(in.take(2));
      p->seqAux = uint16_t(in.take(2));
      p->pts_ms = uint64_t(in.take(4)) | (uint64_t(in.take(1)) << 32);
      p->rxTs = in.take(4);
      p->audioFlag = uint8_t(in.take(1) & 1);
      p->vad = int32_t(int8_t(in.take(1)));
      p->energy = in.take(2);
      p->auxIndex = int32_t(int8_t(in.take(1)));
      p->isRdt = uint8_t(in.take(1) & 1);
      p->prob = (op & 0x10) != 0;
      // 7 is also the first constructor argument of the stage; bit 0x08 swaps in an arbitrary byte
      // so that other sessions occur too.
      p->session = (op & 0x08) ? int32_t(in.take(1)) : 7;
      // Mixing in the index keeps the payload varied even where the input bytes repeat.
      for (uint32_t i = 0; i < bytes; ++i) payload[i] = uint8_t(in.take(1) ^ (i * 37));
      if (bytes > 0) audioAdaptorCheck(packet->writeData(0, payload, bytes));
      if (stage.onProcessData(packet, "fuzz_Rtp")) {
        audioAdaptorCheck(ANA::packetParamOf(packet.get()) != nullptr);
      }
    } else if (op < 0xE0) {
      const uint32_t n = 1 + (op & 3);
      for (uint32_t i = 0; i < n; ++i, ++pulls) audioAdaptorCheck(stage.outputData());
    } else if (op < 0xF0) {
      (void)stage.getTimeStamp(in.take(1) & 0x8F, (op & 1) != 0);
      (void)stage.getAudioWallClocks();
      audioAdaptorCheck(stage.getStatistics().flowControl.size() <= ANA::NetAdaptor::kMaxProcesses);
    } else {
      switch (op & 7) {
        case 0:
          stage.setVideoDelay(in.take(1), int32_t(int16_t(in.take(2))));
          break;
        case 1:
          stage.setLipSyncDelay(in.take(1), int32_t(int16_t(in.take(2))));
          break;
        case 2:
          stage.send(int32_t(in.take(4)));
          break;
        case 3:
          stage.updateParameter(in.take(4), in.take(4), in.take(1), in.take(1), in.take(1) & 1, in.take(1) & 1,
                                uint16_t(in.take(1)), uint8_t(in.take(1) & 1));
          break;
        case 4:
          stage.enableLocalAS(in.take(1) & 1);
          stage.enableSsrcCheck(in.take(1) & 1);
          stage.enableTsConvert(in.take(1) & 1);
          break;
        case 5:
          stage.handleSetRedundantMessagePacketsResponse(in.take(1) & 7, uint8_t(in.take(1)));
          break;
        default:
          // At most four restarts take effect in a run; later ones are ignored.
          if (restarts++ < 4) stage.resetStreamReceived();
          break;
      }
    }
  }
  audioAdaptorCheck(sink.frames == pulls);
  // The sink is declared after the stage and so destroyed before it; detaching first keeps the
  // stage from holding a dead receiver.
  sink.detachFrom(&stage);
  return 0;
}
