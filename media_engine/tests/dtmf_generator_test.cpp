// Dialled keys: telephone-event packets ahead of the next encoded frame,
// in-band tones mixed into the outgoing PCM, and keys queued while audio
// flows on another thread.

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/src/Audio/DTMFDetector.h"
#include "media_engine/src/H323/DTMFGenerator.h"
#include "media_engine/tests/AudioSendTestSupport.h"

namespace {

using KZAF::DTMFGenerator;

// Three used bytes in a ten-byte sample; type 99 tells it apart from the events, which carry 119.
KZME::SamplePtr dtmfEncodedFrame() {
  KZME::SamplePtr s = KZME::createAudioSample(10);
  const uint8_t bytes[3] = {1, 2, 3};
  s->writeData(0, bytes, 3);
  s->getParam<KZME::AudioSampleParam>()->type = 99;
  return s;
}

TEST(DTMFGeneratorTest, TelephoneEventsPrecedeTheNextFrame) {
  // Durations are in clock ticks and grow while the key is held: at 48 kHz 2880 is 60 ms and 14400
  // is 300 ms, and at 8 kHz the same times are 480 and 2400.
  const uint16_t durations48[9] = {2880, 2880, 2880, 5760, 8640, 11520, 14400, 14400, 14400};
  const uint16_t durations8[9] = {480, 480, 480, 960, 1440, 1920, 2400, 2400, 2400};
  struct Case {
    int rate;
    const uint16_t* durations;
  } cases[] = {{48000, durations48}, {8000, durations8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    DTMFGenerator gen(DTMFGenerator::kTelephoneEvent, c.rate);
    aetest::Collector out;
    out.attachTo(&gen);
    gen.requestSendDMTFSignal("1A2#");  // 'A' is not sent
    // Three accepted keys at nine packets each; they stay queued until a frame arrives.
    EXPECT_EQ(gen.pendingCountForTest(), 27u);
    KZME::SamplePtr frame = dtmfEncodedFrame();
    gen.putData(frame, "enc");
    // The queue is emptied inside this call, on the caller's thread, so the output can be read
    // straight away: 27 events, then the frame itself.
    auto samples = out.samples();
    ASSERT_EQ(samples.size(), 28u);
    EXPECT_EQ(samples.back(), frame);
    const uint8_t codes[3] = {1, 2, 11};
    for (int key = 0; key < 3; ++key) {
      for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(key * 9 + i);
        const auto& p = samples[size_t(key * 9 + i)];
        ASSERT_EQ(p->getUsedSize(), 4u);
        const uint8_t* d = p->getData();
        EXPECT_EQ(d[0], codes[key]);
        // The last three packets repeat the end of the key, all with the full duration, so losing
        // one or two of them does not lose the end.
        EXPECT_EQ((d[1] & 0x80) != 0, i >= 6);
        EXPECT_EQ(d[1] & 0x3F, 12);
        EXPECT_EQ(uint16_t(d[2] << 8 | d[3]), c.durations[i]);
        const auto* param = p->getParam<KZME::AudioSampleParam>();
        EXPECT_EQ(param->type, 119);
        // Despite its name the field holds clock ticks here. All nine packets of a key share one
        // value, and the next key starts 300 ms later: 14400 ticks at 48 kHz, 2400 at 8 kHz.
        EXPECT_EQ(param->pts_ms, uint64_t(key) * 300 * uint64_t(c.rate / 1000));
        EXPECT_EQ(param->prob, i <= 2);  // the marker bit
      }
    }
    gen.putData(frame, "enc");
    EXPECT_EQ(out.count(), 29u);  // nothing queued any more
  }
}

TEST(DTMFGeneratorTest, KeysOfNoSendingModeAreRefused) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    DTMFGenerator gen(mode, 48000);
    gen.requestSendDMTFSignal("A");
    EXPECT_EQ(gen.pendingCountForTest(), 0u);
    gen.requestSendDMTFSignal("5");
    // The count is in queue entries, not keys: mode 0 holds one per key, mode 1 one per packet.
    EXPECT_EQ(gen.pendingCountForTest(), mode == 0 ? 1u : mode == 1 ? 9u : 0u);
  }
}

// Correlates n samples with a cosine and a sine at hz; summing both squares makes the result
// independent of the tone's phase. It is not scaled by n, so compare only results of equal length.
double dtmfPowerAt(const std::vector<int16_t>& x, size_t from, size_t n, double hz) {
  double re = 0, im = 0;
  for (size_t i = 0; i < n; ++i) {
    re += x[from + i] * std::cos(2 * aetest::kPi * hz * double(i) / 48000);
    im += x[from + i] * std::sin(2 * aetest::kPi * hz * double(i) / 48000);
  }
  return re * re + im * im;
}

TEST(DTMFGeneratorTest, InBandKeysAddToneAndGapAndSaturate) {
  DTMFGenerator gen(DTMFGenerator::kInBand, 48000);
  aetest::Collector out;
  out.attachTo(&gen);
  gen.requestSendDMTFSignal("1#");
  ASSERT_EQ(gen.pendingCountForTest(), 2u);
  std::vector<int16_t> mixed;
  // 15 frames are 14400 samples: 11520 for the two keys, then 2880 that must stay silent.
  for (int f = 0; f < 15; ++f) {
    auto frame = aetest::pcmSample(std::vector<int16_t>(960, 0));
    // The tone is mixed into the frame in place, so the same sample is read back afterwards.
    gen.putData(frame, "decision");
    auto s = aetest::samplesOf(frame);
    mixed.insert(mixed.end(), s.begin(), s.end());
  }
  EXPECT_EQ(out.count(), 15u);
  EXPECT_EQ(gen.pendingCountForTest(), 0u);
  // Two keys of 5760 samples each, back to back: tone in the first 60 ms of
  // each, nothing after the second.
  auto energy = [&](size_t from, size_t n) {
    double e = 0;
    for (size_t i = from; i < from + n; ++i) e += double(mixed[i]) * mixed[i];
    return e / n;
  };
  // Starting 480 samples in skips the first 10 ms of the tone, and the window ends before the tone
  // does at 2880.
  EXPECT_GT(energy(480, 2000), 1e6);
  EXPECT_GT(energy(5760 + 480, 2000), 1e6);
  EXPECT_LT(energy(2 * 5760, mixed.size() - 2 * 5760), 1.0);
  // Key 1 is 697 + 1209 Hz, key # is 941 + 1477 Hz.
  EXPECT_GT(dtmfPowerAt(mixed, 480, 2400, 697), 50 * dtmfPowerAt(mixed, 480, 2400, 941));
  EXPECT_GT(dtmfPowerAt(mixed, 5760 + 480, 2400, 1477), 50 * dtmfPowerAt(mixed, 5760 + 480, 2400, 1209));

  // 30000 plus the tone saturates at the top instead of wrapping.
  DTMFGenerator plain(DTMFGenerator::kInBand, 48000);
  plain.requestSendDMTFSignal("0");
  auto quiet = aetest::pcmSample(std::vector<int16_t>(960, 0));
  plain.putData(quiet, "decision");
  gen.requestSendDMTFSignal("0");
  auto loud = aetest::pcmSample(std::vector<int16_t>(960, 30000));
  gen.putData(loud, "decision");
  const auto t = aetest::samplesOf(quiet);
  const auto m = aetest::samplesOf(loud);
  int atTop = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(m[i], std::min(30000 + t[i], 32767)) << i;
    if (m[i] == 32767) ++atTop;
  }
  // Without a clipped sample the comparison above would pass without testing saturation.
  EXPECT_GT(atTop, 0);
}

// The receive side's tone detector must hear every generated key, a repeated
// key included, from the 48 kHz audio taken down to 8 kHz.
TEST(DTMFGeneratorTest, GeneratedKeysAreDetectedInOrder) {
  // The double 5 is heard twice only if the gap between keys separates them. Seven keys of 120 ms
  // take 840 ms of the 2 s fed.
  const std::string dialled = "1559#0*";
  DTMFGenerator gen(DTMFGenerator::kInBand, 48000);
  gen.requestSendDMTFSignal(dialled);
  KZAF::InBandDTMFDetector detector;
  std::string heard;
  for (int f = 0; f < 100; ++f) {
    auto frame = aetest::pcmSample(std::vector<int16_t>(960, 0));
    gen.putData(frame, "decision");
    const auto pcm = aetest::samplesOf(frame);
    std::vector<int16_t> low;
    // Keeping every sixth sample needs no filter, as the tones lie well below 4 kHz; 960 divides
    // by 6, so the spacing stays even across frames.
    for (size_t i = 0; i < pcm.size(); i += 6) low.push_back(pcm[i]);
    char keys[16];
    const int n = detector.detect(low.data(), low.size(), keys, 16);
    heard.append(keys, size_t(n));
  }
  EXPECT_EQ(heard, dialled);
}

TEST(DTMFGeneratorTest, KeysWhileFramesFlow) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    DTMFGenerator gen(mode, 48000);
    aetest::Collector out;
    out.attachTo(&gen);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
      while (!stop.load()) {
        gen.putData(mode == 0 ? aetest::pcmSample(std::vector<int16_t>(960, 0)) : dtmfEncodedFrame(), "up");
      }
    });
    for (int i = 0; i < 40; ++i) gen.requestSendDMTFSignal("0123456789*#");
    stop.store(true);
    audio.join();
    // Keys requested after the audio thread's last frame are still queued, so one more frame after
    // the join must flush them.
    gen.putData(mode == 0 ? aetest::pcmSample(std::vector<int16_t>(960, 0)) : dtmfEncodedFrame(), "up");
    if (mode == 1) {
      EXPECT_EQ(gen.pendingCountForTest(), 0u);
      size_t events = 0;
      for (const auto& s : out.samples()) events += s->getParam<KZME::AudioSampleParam>()->type == 119 ? 1 : 0;
      // 4320 events: none lost or sent twice while both threads used the queue.
      EXPECT_EQ(events, 40u * 12 * 9);
    }
  }
}

}  // namespace
