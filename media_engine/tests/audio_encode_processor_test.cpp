// The "_aEnc" stage: framing and timestamps, pass-through, format
// conversion, redundancy settings and the five-second voice count.

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/src/Audio/AudioEnc/AudioEncodeProcessor.h"
#include "media_engine/src/Audio/AudioEnc/AudioEncoderOpus.h"
#include "media_engine/tests/AudioSendTestSupport.h"

namespace {

using aetest::pcmSample;
using aetest::tone;

// Pairs a stage set to payload type 99 with a collector: put() pushes a 1 kHz tone into the stage,
// and what it emits is read back from out. The calls run straight through, so a test can look at
// out as soon as put() returns.
struct EncodeStage {
  EncodeStage() : stage("call_aEnc") {
    out.attachTo(&stage);
    stage.setPayloadType(99);
  }
  // samples counts at the given rate, so 10 ms is 480 at the default 48000 but 441 at 44100.
  void put(size_t samples, uint64_t ts, int32_t vad = -1, uint32_t rate = 48000) {
    stage.putData(pcmSample(tone(samples, 1000, 8000, rate), rate, ts, vad), "decision");
  }
  std::vector<uint64_t> timestamps() {
    std::vector<uint64_t> v;
    for (const auto& s : out.samples()) v.push_back(s->getParam<KZME::AudioSampleParam>()->pts_ms);
    return v;
  }
  KZAF::AudioEncodeProcessor stage;
  aetest::Collector out;
};

// Input is cut into 960-sample frames, and a remainder waits for the next input. In the second
// case 1440 samples at 2000 give the frame 2000 and leave 480 that start at 2020; the next 1440
// make 1920, hence the frames 2020 and 2040.
TEST(AudioEncodeProcessorTest, FramesAndTimestamps) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, uint64_t>> inputs;  // samples at 48 kHz, timestamp
    std::vector<uint64_t> frameTimestamps;
  } cases[] = {
      {"two 10 ms inputs", {{480, 1000}, {480, 1010}}, {1000}},
      {"30 ms then 30 ms", {{1440, 2000}, {1440, 2030}}, {2000, 2020, 2040}},
      {"a whole frame", {{960, 500}}, {500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeStage s;
    for (const auto& in : c.inputs) s.put(in.first, in.second);
    EXPECT_EQ(s.timestamps(), c.frameTimestamps);
    for (const auto& e : s.out.samples()) {
      const auto* p = e->getParam<KZME::AudioSampleParam>();
      EXPECT_EQ(p->type, 99);
      EXPECT_GT(p->primaryLength, 0u);
    }
    const auto stats = s.stage.getStatistics();
    // inputCount goes by inputs and outputCount by encoded frames, so two 30 ms inputs count as 2
    // in and 3 out.
    EXPECT_EQ(stats.inputCount, c.inputs.size());
    EXPECT_EQ(stats.outputCount, c.frameTimestamps.size());
    EXPECT_EQ(stats.audioType, 99);
  }
}

TEST(AudioEncodeProcessorTest, EncodedInputPassesAndVoiceCarriesOver) {
  EncodeStage s;
  KZME::SamplePtr encoded = KZME::createAudioSample(10);
  encoded->getParam<KZME::AudioSampleParam>()->type = 99;
  s.stage.putData(encoded, "decision");
  ASSERT_EQ(s.out.count(), 1u);
  // The pointers are compared: a sample already in the stage's payload type is handed on as it is,
  // and outputCount does not count it.
  EXPECT_EQ(s.out.samples()[0], encoded);
  EXPECT_EQ(s.stage.getStatistics().outputCount, 0u);

  // Voice in the first half of a frame marks the frame even when the second
  // half is silent.
  s.out.clear();
  s.put(480, 100, 1);
  s.put(480, 110, 0);
  ASSERT_EQ(s.out.count(), 1u);
  EXPECT_EQ(s.out.samples()[0]->getParam<KZME::AudioSampleParam>()->vad, 1);

  // An input of another kind, or raw PCM in another payload type, is dropped.
  KZME::SamplePtr other = KZME::createAudioSample(10);
  other->getParam<KZME::AudioSampleParam>()->type = 0;
  s.stage.putData(other, "decision");
  EXPECT_EQ(s.out.count(), 1u);
}

TEST(AudioEncodeProcessorTest, OtherRatesAreResampledAndAChangeGetsANewResampler) {
  EncodeStage s;
  // One second at 44.1 kHz in 10 ms blocks, then one at 16 kHz.
  for (int i = 0; i < 100; ++i) s.put(441, 1000 + 10 * i, -1, 44100);
  const size_t first = s.out.count();
  // One second is 48000 samples, or 50 frames of 960. The lower bound allows for samples still
  // held back on the way to a full frame.
  EXPECT_GE(first, 48u);
  EXPECT_LE(first, 50u);
  for (int i = 0; i < 100; ++i) s.put(160, 2000 + 10 * i, -1, 16000);
  EXPECT_GE(s.out.count() - first, 48u);
  // The upper bound is one higher than before, since a remainder of the first second can complete
  // an extra frame.
  EXPECT_LE(s.out.count() - first, 51u);
  for (const auto& e : s.out.samples()) EXPECT_EQ(e->getParam<KZME::AudioSampleParam>()->format.sampleRate, 48000u);
}

TEST(AudioEncodeProcessorTest, SettersAndRedundancy) {
  KZPLAT::LogCapture log;
  EncodeStage s;
  s.stage.setMaxRedundant(2);
  // The request carries 3 but the maximum set before it is 2, so 2 is applied. The statistics
  // still count the request under 3, the value received.
  s.stage.onARRReq(1234, 0, 0, 3, 4);
  s.stage.setBitrate(48000);  // the current value: nothing
  s.stage.setBitrate(16000);
  s.put(960, 0);
  EXPECT_EQ(s.stage.appliedRedundancyForTest(), 2);
  const auto stats = s.stage.getStatistics();
  EXPECT_EQ(stats.receivedRedundantPackageReq3, 1u);
  EXPECT_EQ(log.count("AudioEncodeProcessor bw=48000"), 0u);
  EXPECT_EQ(log.count("AudioEncodeProcessor bw=16000"), 1u);
  auto* opus = static_cast<KZAF::AudioEncoderOpus*>(s.stage.encoderForTest());
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->bitrateClass(), 16000);
  ASSERT_EQ(s.out.count(), 1u);
  const auto* p = s.out.samples()[0]->getParam<KZME::AudioSampleParam>();
  EXPECT_EQ(p->secondaryLength, p->primaryLength);  // the frame twice below 24 kbit/s
  EXPECT_EQ(p->encMode, 0);
  // The mode may change between two frames: the frame before this call carries encMode 0, the one
  // after it 1.
  s.stage.setEncMode(true);
  s.put(960, 20);
  ASSERT_EQ(s.out.count(), 2u);
  EXPECT_EQ(s.out.samples()[1]->getParam<KZME::AudioSampleParam>()->encMode, 1);

  // An unsupported type leaves no encoder: PCM is dropped.
  s.stage.setPayloadType(8);
  s.put(960, 40);
  EXPECT_EQ(s.out.count(), 2u);
  EXPECT_TRUE(log.contains("unsupprted payload type: 8"));
}

TEST(AudioEncodeProcessorTest, VoiceCountIsLoggedEveryFiveSeconds) {
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture log;
  EncodeStage s;
  s.put(960, 0, 1);
  EXPECT_EQ(log.count("Count every five seconds"), 0u);
  // The manual clock makes the interval pass without a real wait.
  clock.advanceMs(KZAF::AudioEncodeProcessor::kVadReportIntervalMs);
  s.stage.vadQueueForTest().settleTimersForTest();
  struct Noop {
    void run() {}
  } noop;
  // Waiting for an empty task on the same queue lets the timer work queued before it finish, so
  // the next put() finds the interval over.
  s.stage.vadQueueForTest().postAndWait("noop", false, &noop, &Noop::run);
  s.put(960, 20, 1);
  EXPECT_EQ(log.count("Count every five seconds vad= 2"), 1u);
  // The clock has not moved since the report, so this voiced frame adds no line, though the total
  // in the statistics goes on to 3.
  s.put(960, 40, 1);
  EXPECT_EQ(log.count("Count every five seconds"), 1u);
  EXPECT_EQ(s.stage.getStatistics().inputVadCnt, 3u);
}

}  // namespace

namespace {

// Setting the type already in use must not disturb the audio: each put() is one whole frame, so 50
// inputs must give exactly 50 outputs however the two threads interleave.
TEST(AudioEncodeProcessorTest, PayloadTypeSetWhileFramesFlow) {
  EncodeStage s;
  std::atomic<bool> stop{false};
  std::thread control([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) s.stage.setPayloadType(99);
  });
  for (int i = 0; i < 50; ++i) s.put(960, 20 * uint64_t(i));
  stop.store(true);
  control.join();
  EXPECT_EQ(s.out.count(), 50u);
}

}  // namespace
