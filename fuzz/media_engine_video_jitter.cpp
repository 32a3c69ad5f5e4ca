// Arbitrary frame sequences into the video jitter stage, run synchronously
// on the fuzzing thread over the manual clock: a helper thread moves the
// clock on whenever the stage's pacing wait has begun, so every wait ends.
// First byte: the queue limit (1-64). Then records of 18 bytes:
// [op][4-byte timestamp][4-byte csrc][flags][2-byte key-frame queue time]
// [counter step][2-byte clock advance][2-byte audio offset]
// flags: bit 0 key frame, bit 1 queue time valid, bit 2 audio known,
// bit 3 no csrc list, bits 4-7 receive age (x 64 ms).
// op bit 7 set: before the frame, a setter chosen by op bits 0-3 with the
// audio offset as its value.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "fuzz/FuzzBytes.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Nullable.h"
#include "media_engine/include/IPtsSource.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/VideoJitterProc.h"

namespace {

class FuzzAudioClock : public KZME::IPtsSource {
 public:
  KZPLAT::Nullable<uint32_t> getTimeStamp(uint32_t, bool) override {
    std::lock_guard<std::mutex> lock(_mutex);
    return _audio;
  }
  void setLipSyncDelay(uint32_t, int) override {}
  void set(KZPLAT::Nullable<uint32_t> audio) {
    std::lock_guard<std::mutex> lock(_mutex);
    _audio = audio;
  }

 private:
  std::mutex _mutex;
  KZPLAT::Nullable<uint32_t> _audio;
};

// The stage of the input being run; the pump reads its wait under the lock,
// which the input takes to clear it before the stage goes.
std::mutex g_fuzzJitterStageLock;
KZVF::VideoJitterProc* g_fuzzJitterStage = nullptr;

void setFuzzJitterStage(KZVF::VideoJitterProc* stage) {
  std::lock_guard<std::mutex> lock(g_fuzzJitterStageLock);
  g_fuzzJitterStage = stage;
}

// The clock and its pump live for the whole process: the pump advances the
// clock by the stage's wait once that wait is registered on the clock.
KZPLAT::ManualClock& fuzzJitterClock() {
  static KZPLAT::ManualClock* clock = [] {
    auto* c = new KZPLAT::ManualClock();
    std::thread([c] {
      for (;;) {
        if (KZPLAT::ManualClock::waitCount() > 0) {
          uint32_t wait = 0;
          {
            std::lock_guard<std::mutex> lock(g_fuzzJitterStageLock);
            if (g_fuzzJitterStage) wait = g_fuzzJitterStage->getPacingWaitMs();
          }
          c->advanceMs(wait ? wait : 1);
        } else {
          // Idle: stay off the core the fuzzer runs on.
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      }
    }).detach();
    return c;
  }();
  return *clock;
}

const uint32_t kFuzzRates[] = {1000, 90000, 8000, 0, 44100, 48000, 1, 999};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 18 * 256 + 1) return 0;
  KZPLAT::ManualClock& clock = fuzzJitterClock();
  FuzzBytes in{data, size};
  const int limit = static_cast<int>(in.take(1) % 64) + 1;
  FuzzAudioClock audio;
  KZVF::VideoJitterProc stage("fuzz_vJit", 0x1234, limit);
  stage.bindAudioPtsSource(&audio);
  setFuzzJitterStage(&stage);
  uint32_t counter = 0;
  while (in.size > 0) {
    const uint32_t op = in.take(1);
    const uint32_t ts = in.take(4);
    const uint32_t csrc = in.take(4);
    const uint32_t flags = in.take(1);
    const uint32_t queueTime = in.take(2);
    counter += in.take(1);
    clock.advanceMs(in.take(2));
    const int16_t offset = static_cast<int16_t>(in.take(2));
    if (op & 0x80) {
      switch (op & 0x0F) {
        case 0: stage.updateRtpSampleRate(kFuzzRates[(op >> 4) & 7]); break;
        case 1: stage.updateDecoderDelay(offset); break;
        case 2: stage.updateRenderDelay(offset); break;
        case 3: stage.updateAudioVideoTimstampDelta(offset * 1000); break;
        case 4: stage.enableLipsync(offset & 1); break;
        case 5: stage.setLipSyncEnabled(offset & 1); break;
        case 6: stage.bindAudioPtsSource((offset & 1) ? &audio : nullptr); break;
        default: (void)stage.getStatistics(); break;
      }
    }
    const uint64_t now = clock.nowMs();
    audio.set((flags & 4) ? KZPLAT::Nullable<uint32_t>(static_cast<uint32_t>(ts / 90 + offset * 64))
                          : KZPLAT::Nullable<uint32_t>());
    auto frame = KZME::createVideoSample(1);
    auto* p = frame->getParam<KZME::VideoSampleParam>();
    p->pts_ms = ts;
    p->ssrc = 0x1234;
    p->csrc.clear();
    if (!(flags & 8)) p->csrc.push_back(csrc);
    p->isKeyFrame = flags & 1;
    p->idrQueueTimeValid = (flags >> 1) & 1;
    p->idrQueueTime = queueTime;
    p->frameIndex = counter;
    p->rxTs = static_cast<uint32_t>(now - (flags >> 4) * 64);
    p->jitterInTime = now;
    stage.onProcessData(frame, "fuzz");
  }
  setFuzzJitterStage(nullptr);
  (void)stage.getStatistics();
  return 0;
}
