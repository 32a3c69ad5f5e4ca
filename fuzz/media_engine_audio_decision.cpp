// Arbitrary bytes drive the audio decision stage: a source list, then frames
// of any size, channel count, rate, timestamp and producer, with send ticks,
// mute changes and list refreshes in between. Every delivered frame must
// stay within its own buffer and carry the output format.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioDecision/AudioDecisionProcessor.h"

namespace {

// Builds one to four audio sources from the first bytes, then runs up to 200 steps against a
// single decision stage. Half of the op values deliver a frame, a quarter run a send tick, and the
// rest change mute or the source list. Whatever the stage delivers reaches the attached sink,
// which aborts on a wrong format or size.
void decisionCheck(bool ok) {
  if (!ok) std::abort();
}

class Sink : public KZME::NoneThreadProcessor {
 public:
  Sink() : NoneThreadProcessor("sink") {}
  bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
    const auto* p = sample->getParam<KZME::AudioSampleParam>();
    decisionCheck(p != nullptr && p->format.sampleRate == 48000 && p->vad == -1);
    decisionCheck(sample->getUsedSize() <= sample->getSize());
    ++count;
    return true;
  }
  size_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  FuzzBytes in{data, size};
  std::vector<KZME::AudioDeviceSource> sources;
  const uint32_t count = 1 + in.take(1) % 4;
  for (uint32_t i = 0; i < count; ++i) {
    KZME::AudioDeviceSource s;
    const uint32_t bits = in.take(1);
    s.di = "d" + std::to_string(i);
    s.dt = static_cast<int>(bits & 3);
    s.local = (bits & 4) != 0;
    // The remainder keeps the sign of the byte, so et runs from -2 to 2 and weight below from -4
    // to 4.
    s.et = static_cast<int8_t>(in.take(1)) % 3;
    s.weight = static_cast<int8_t>(in.take(1)) % 5;
    s.cid = (bits & 8) ? 1000 : static_cast<int>(bits >> 4);
    sources.push_back(s);
  }
  KZAF::AudioDecisionProcessor dp(nullptr, 7, "AudioDecisionProcessor7");
  Sink sink;
  sink.attachTo(&dp);
  dp.addAudioSourceList(sources);
  dp.onStart();
  uint64_t ts = 100000;
  for (int step = 0; step < 200 && in.size > 0; ++step) {
    const uint32_t op = in.take(1) % 8;
    if (op <= 3) {
      const auto& source = sources[in.take(1) % sources.size()];
      // Sizes are not rounded to whole samples, so frames can end in the middle of one.
      const uint32_t bytes = in.take(2) % 4000;
      const uint32_t channels = 1 + in.take(1) % 3;
      static const uint32_t kRates[4] = {48000, 16000, 44100, 8000};
      const uint32_t rate = kRates[in.take(1) % 4];
      // The signed step lets time run backwards. Over 200 steps it falls by at most 200 * 128 =
      // 25600, so from 100000 it cannot drop below zero and wrap.
      ts += static_cast<int8_t>(in.take(1));
      KZME::SamplePtr frame = KZME::createAudioSample(bytes ? bytes : 1);
      if (!frame) continue;
      auto* p = frame->getParam<KZME::AudioSampleParam>();
      p->format = {PCM_FORMAT_PCM, rate, channels, PcmFormat_DefaultChannelMask(channels), 16, 16};
      p->pts_ms = ts;
      p->vad = static_cast<int8_t>(in.take(1)) % 3;
      p->energy = in.take(1) % 100;
      const uint8_t fill = static_cast<uint8_t>(in.take(1));
      for (uint32_t i = 0; i < bytes; ++i) frame->getData()[i] = static_cast<uint8_t>(fill * (i + 1));
      if (bytes) frame->setUsedSize(bytes);
      // The key comes from the full list, so a source that a refresh has left out can still send
      // frames.
      dp.onProcessData(frame, KZAF::AudioDecisionProcessor::streamKey(source));
    } else if (op <= 5) {
      dp.sendFunc();
    } else if (op == 6) {
      dp.setMute((in.take(1) & 1) != 0);
    } else {
      std::vector<KZME::AudioDeviceSource> kept;
      // Bit i keeps source i: mask 5 keeps d0 and d2, and 0 hands over an empty list. The full
      // list stays untouched, so a later refresh can bring a source back.
      const uint32_t mask = in.take(1);
      for (size_t i = 0; i < sources.size(); ++i) {
        if (mask & (1u << i)) kept.push_back(sources[i]);
      }
      dp.refreshAudioSourceList(kept);
    }
  }
  dp.onStop();
  return 0;
}
