// The playout pull of the audio receive chain allocates nothing once the
// stream runs: two received Opus streams, pulled 20 ms at a time in the
// device's format (44.1 kHz stereo).

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/AllocationCounter.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioRecvProcChain.h"

namespace audio_recv_alloc_test {

// Builds received Opus packets by hand and checks that the playout pull does not touch the heap
// once the chain is warm. Two tones are encoded up front and wrapped as packets of two SSRCs. They
// go straight into the chain's adaptor stage, so no socket is involved. One feed per 20 ms of the
// manual clock is paired with one pull in the device's format. The first pulls run uncounted, then
// the later ones are counted and their output is summed to show that it carries sound.
std::vector<std::vector<uint8_t>> toneFrames(double hz, int count) {
  int error = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int16_t> pcm(960);
  uint8_t bytes[1500];
  for (int f = 0; f < count; ++f) {
    // The phase runs on across frames: frame 1 starts at sample 960, not at 0, so the tone has no
    // jump at frame borders.
    for (int i = 0; i < 960; ++i) pcm[i] = int16_t(8000 * std::sin(2 * M_PI * hz * double(f * 960 + i) / 48000.0));
    const int n = opus_encode(enc, pcm.data(), 960, bytes, sizeof bytes);
    EXPECT_GT(n, 0);
    // An encoder error is a negative count, which would put the end of the range before its start;
    // clamped to 0 it gives an empty frame.
    frames.emplace_back(bytes, bytes + std::max(n, 0));
  }
  opus_encoder_destroy(enc);
  return frames;
}

KZME::SamplePtr receivedPacket(const std::vector<uint8_t>& frame, uint32_t ssrc, uint64_t index, uint32_t nowMs) {
  KZME::SamplePtr s = KZME::createAudioSample(uint32_t(frame.size()) + 16);
  s->writeData(0, frame.data(), uint32_t(frame.size()));
  auto* p = s->getParam<KZME::AudioSampleParam>();
  p->type = 99;
  p->ssrc = ssrc;
  p->csrc.clear();
  p->csrc.push_back(ssrc);
  p->primaryLength = uint32_t(frame.size());
  p->oriSeq = p->seqAux = uint16_t(index);
  p->pts_ms = 960 * index;
  p->rxTs = nowMs;
  p->audioFlag = 0;
  p->session = 1;
  return s;
}

TEST(AudioRecvAllocTest, SteadyPullsAllocateNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  // The playout device's 20 ms period on the manual clock.
  KZPLAT::ManualClock clock;
  clock.advanceMs(50000);
  // The switch is process-wide: leave it as the next test expects it.
  struct PoolSwitch {
    // The old state is read when the object is built, before the switch is turned on below. The
    // destructor restores it even when a fatal assertion leaves the test early.
    bool was = KZPLAT::isSamplePoolEnabled();
    ~PoolSwitch() { KZPLAT::setSamplePoolEnabled(was); }
  } poolSwitch;
  KZPLAT::setSamplePoolEnabled(true);
  KZME::AudioRecvParam param;
  param.basic.sessionID = 1;
  param.basic.name = "allocAR";
  param.flags = 0x3;
  std::unique_ptr<KZME::IAudioRecvProcChain> base = KZME::createAudioRecvProcChain(param, nullptr, nullptr);
  auto* chain = static_cast<KZAF::AudioRecvProcChain*>(base.get());
  KZAF::AudioAdaptorProcessor* adaptor = chain->adaptorForTest();
  ASSERT_NE(adaptor, nullptr);
  chain->start();  // makes the jitter buffer
  const auto a = toneFrames(440, 25), b = toneFrames(660, 25);
  const PCMFormat device = PcmFormat_Make(PCM_FORMAT_PCM, 44100, 2);
  // 20 ms at 44100 Hz are 882 frames, each of 2 channels times 2 bytes, so a pull is 3528 bytes.
  constexpr uint32_t kPullBytes = 882 * 4;
  std::vector<float> buffer(kPullBytes / sizeof(float));
  uint64_t index = 0;
  auto feed = [&] {
    const uint32_t now = uint32_t(clock.nowMs());
    // Only 25 frames are encoded, so payloads repeat while the sequence number keeps rising with
    // the index.
    adaptor->onProcessData(receivedPacket(a[index % a.size()], 0x1111, index, now), "test_Rtp");
    adaptor->onProcessData(receivedPacket(b[index % b.size()], 0x2222, index, now), "test_Rtp");
    ++index;
    clock.advanceMs(20);
  };
  // Warm-up: allocations made while the two streams settle in are not counted.
  for (int i = 0; i < 200; ++i) {
    feed();
    chain->onGetData(chain->mediaId(), buffer.data(), kPullBytes, device);
  }
  uint64_t allocations = 0;
  double energy = 0;
  for (int i = 0; i < 100; ++i) {
    feed();
    // Only the pull is inside the counted section. The feed above creates samples and may
    // allocate.
    allocations += KZPLAT::test::allocationsOnThisThreadDuring(
        [&] { chain->onGetData(chain->mediaId(), buffer.data(), kPullBytes, device); });
    const auto* pcm = reinterpret_cast<const int16_t*>(buffer.data());
    // The float buffer really holds 16-bit samples: 3528 / 2 = 1764 of them per pull.
    for (uint32_t k = 0; k < kPullBytes / 2; ++k) energy += double(pcm[k]) * pcm[k];
  }
  EXPECT_EQ(allocations, 0u);
  // The pulls carried the streams, not silence.
  EXPECT_GT(energy, 0.0);
}

}  // namespace audio_recv_alloc_test
