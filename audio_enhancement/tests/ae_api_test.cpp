// The instance through its C interface: creation refusals, derived sizes
// and adjustments, the frame contract, DC removal, setters, queries, the
// equalizer table, "audio.config", the analog AGC and clock compensation.

#include <gtest/gtest.h>
#include <math.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_enhancement/source/audio_enhancement_impl.h"
#include "audio_enhancement/source/data_preprocess/data_preprocess.h"
#include "audio_enhancement/tests/AeInstance.h"
#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/AeLogCapture.h"
#include "audio_enhancement/tests/SignalKit.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using aetest::AeHandlePtr;
using aetest::floatFormat;
using aetest::makeAe;

// Builds an instance from explicit microphone and output formats and a fixed mono float speaker
// format. A refused creation comes back as an empty pointer, which is what the refusal cases test
// for, so check the result before reading through it.
AeHandlePtr makeAeWith(const AudioEnhancementConfig& c, const PCMFormat& mic, const PCMFormat& out) {
  const PCMFormat spk = floatFormat(1);
  return AeHandlePtr(AudioEnhancement_Create(&mic, &spk, &out, &c));
}

// Root mean square of n samples, summed in double so that thousands of small squares keep their
// precision. n must not be zero, since the mean divides by it.
double rms(const float* x, size_t n) {
  double e = 0.0;
  for (size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
  return sqrt(e / double(n));
}

// Each row edits a fresh plain configuration and picks the formats, then expects creation to
// return nothing. The combinations at the end sit just beside refused ones, so a check that became
// too strict would fail here as well.
TEST(AeCreateTest, Refusals) {
  struct Case {
    const char* name;
    void (*edit)(AudioEnhancementConfig&);
    uint32_t micChannels;
    uint32_t outRate;
  };
  // A row should break one rule at a time. The 44.1 kHz row therefore asks for 44100 Hz output
  // too; with 48000 it could be refused for the rate mismatch that the "output at another rate"
  // row covers.
  const Case cases[] = {
      {"44.1 kHz", [](AudioEnhancementConfig& c) { c.sampleRate = 44100; }, 1, 44100},
      {"30 ms frames", [](AudioEnhancementConfig& c) { c.frameLen = 30; }, 1, 48000},
      {"best microphone on a mono microphone", [](AudioEnhancementConfig& c) { c.arrayProcessingMode = 2; }, 1, 48000},
      {"single-channel WPE with beamforming",
       [](AudioEnhancementConfig& c) {
         c.wpeEnabled = 1;
         c.wpeMode = 1;
         c.arrayProcessingMode = 4;
       },
       6, 48000},
      {"window type 3", [](AudioEnhancementConfig& c) { c.windowType = 3; }, 1, 48000},
      {"window type -1", [](AudioEnhancementConfig& c) { c.windowType = -1; }, 1, 48000},
      {"nine microphones", [](AudioEnhancementConfig& c) { c.arrayProcessingMode = 2; }, 9, 48000},
      {"speaker history of one frame",
       [](AudioEnhancementConfig& c) {
         c.echoCancellation = 1;
         // 10 ms of history is one 10 ms frame and is refused. The 20 ms case near the end of the
         // test, two frames, is accepted.
         c.spkHistoryLen = 10;
       },
       1, 48000},
      {"output at another rate", [](AudioEnhancementConfig&) {}, 1, 16000},
      {"empty band",
       [](AudioEnhancementConfig& c) {
         c.lowFreqHz = 5000;
         c.highFreqHz = 4000;
       },
       1, 48000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AudioEnhancementConfig c = aetest::plainAeConfig();
    k.edit(c);
    // An empty pointer converts to false. If creation wrongly succeeds, the temporary handle still
    // releases the instance at the end of this statement.
    EXPECT_FALSE(makeAeWith(c, floatFormat(k.micChannels), floatFormat(1, k.outRate)));
  }
  // The combinations that are allowed.
  AudioEnhancementConfig c = aetest::plainAeConfig();
  // Single-channel WPE goes together with best-microphone selection, although the table above
  // shows it refused with array mode 4. WPE mode 2 is then accepted with the same array mode on
  // four channels.
  c.arrayProcessingMode = 2;
  c.wpeEnabled = 1;
  c.wpeMode = 1;
  EXPECT_TRUE(makeAeWith(c, floatFormat(2), floatFormat(1)));
  c.wpeMode = 2;
  EXPECT_TRUE(makeAeWith(c, floatFormat(4), floatFormat(1)));
  // Starting again from the echo configuration drops the array and WPE settings, so the history
  // length is tested alone.
  c = aetest::echoAeConfig();
  c.spkHistoryLen = 20;
  EXPECT_TRUE(makeAeWith(c, floatFormat(1), floatFormat(1)));
}

// Checks the sizes computed from sample rate and frame length at creation. Code that indexes
// spectra, windows or the ring relies on these relations holding together, so a change to one
// column usually means a change to others.
TEST(AeCreateTest, DerivedSizes) {
  struct Case {
    int32_t rate, frameLen;
    bool longEcho;
    int32_t history;
    int32_t n, fft, window, lowBin, highBin, ring;
    float binHz;
  };
  // For 48000 Hz and 10 ms: n = 48000 x 10 / 1000 = 480, FFT = 2n = 960, window = 6n = 2880, bin
  // width = 48000 / 960 = 50 Hz. Bins 2 and 400 are then 100 Hz and 20 kHz; at 25 Hz per bin the
  // same limits are 4 and 800. At 16 and 24 kHz the upper bin stops at half the sample rate, 160
  // and 480. The ring spans 320 ms by default, 400 ms for long echo, or the given history: 200 ms
  // / 10 ms = 20 frames.
  const Case cases[] = {
      {48000, 10, false, -1, 480, 960, 2880, 2, 400, 32, 50.0f},
      {48000, 10, true, -1, 480, 960, 2880, 2, 400, 40, 50.0f},
      {48000, 20, true, -1, 960, 1920, 5760, 4, 800, 20, 25.0f},
      {16000, 10, false, 200, 160, 320, 960, 2, 160, 20, 50.0f},
      {24000, 20, false, -1, 480, 960, 2880, 4, 480, 16, 25.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.rate << " Hz, " << k.frameLen << " ms");
    AudioEnhancementConfig c = aetest::echoAeConfig();
    c.sampleRate = k.rate;
    c.frameLen = k.frameLen;
    c.longEchoLength = k.longEcho;
    c.spkHistoryLen = k.history;
    // The output rate follows the row's rate because creation refuses an output rate that differs
    // from the processing rate.
    const AeHandlePtr h = makeAeWith(c, floatFormat(1), floatFormat(1, uint32_t(k.rate)));
    ASSERT_TRUE(h);
    const AudioEnhancementImpl* core = h->core;
    EXPECT_EQ(core->n, k.n);
    EXPECT_EQ(core->fftSize, k.fft);
    EXPECT_EQ(core->windowLen, k.window);
    EXPECT_EQ(core->lowBin, k.lowBin);
    EXPECT_EQ(core->highBin, k.highBin);
    EXPECT_EQ(core->ringSize, k.ring);
    EXPECT_FLOAT_EQ(core->binHz, k.binHz);
    // The queue capacity is a field of the handle, not of the core, and grows with the frame: 6 x
    // 480 = 2880 samples in the first row.
    EXPECT_EQ(h->queueCapacity, 6 * k.n);
  }
}

// Per-channel module counts follow the array and dereverberation modes.
TEST(AeCreateTest, ModuleCounts) {
  struct Case {
    int32_t arrayMode, wpeMode;
    uint32_t channels;
    int32_t a, c, e, s;
    bool selector;
  };
  // The counts show where the channels merge. Array mode 1 analyses all microphones but cancels
  // echo on one; mode 2 keeps cancellers and estimators per microphone and merges before the
  // suppressor; mode 4 and WPE mode 2 stay multichannel through the suppressors. WPE mode 1 in the
  // last row leaves the mode 2 pattern as it is. The selector is absent in the row with neither
  // feature.
  const Case cases[] = {
      {0, 0, 1, 1, 1, 1, 1, false}, {1, 0, 4, 4, 1, 1, 1, true}, {2, 0, 4, 4, 4, 4, 1, true},
      {4, 0, 6, 6, 6, 6, 6, true},  {0, 2, 4, 4, 4, 4, 4, true}, {2, 1, 2, 2, 2, 2, 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "array " << k.arrayMode << ", wpe " << k.wpeMode);
    AudioEnhancementConfig cfg = aetest::echoAeConfig();
    cfg.arrayProcessingMode = k.arrayMode;
    cfg.wpeEnabled = k.wpeMode != 0;
    cfg.wpeMode = k.wpeMode;
    const AeHandlePtr h = makeAeWith(cfg, floatFormat(k.channels), floatFormat(1));
    ASSERT_TRUE(h);
    const AudioEnhancementImpl* core = h->core;
    EXPECT_EQ(core->analysisCount, k.a);
    EXPECT_EQ(core->cancellerCount, k.c);
    EXPECT_EQ(core->estimatorCount, k.e);
    EXPECT_EQ(core->suppressorCount, k.s);
    EXPECT_EQ(core->selector != nullptr, k.selector);
    EXPECT_EQ(core->micChannels, int32_t(k.channels));
  }
}

// Automatic echo cancellation without stream alignment runs without echo
// handling at all; the configuration line shows the adjusted values.
TEST(AeCreateTest, AdjustmentsAndConfigurationLine) {
  // The capture has to exist before the instance, because the lines checked below are written
  // during creation.
  aetest::AeLogCapture log;
  AudioEnhancementConfig c = aetest::echoAeConfig();
  c.echoCancellation = 2;
  c.streamAlign = 0;
  c.driven = 1;
  c.initDelay = 30;
  const AeHandlePtr h = makeAe(c);
  ASSERT_TRUE(h);
  EXPECT_TRUE(log.contains("1:AudioEnhancement_Create done"));
  // The requested values were cancellation 2, a driven stream and an initial delay of 30. The line
  // shows cancellation, suppression and initDelay as 0, so it is printed after the adjustments.
  // The match covers the whole text, spacing included, and any new field in the line has to be
  // added here.
  EXPECT_TRUE(log.contains(
      "1:AE config: sampleRate:48000, frameLen:10, Echo cancellation:0, Echo suppression:0, ES DT mode:0, Timestamp "
      "Process:0, stream align:0, initDelay:0, Digital AGC:0, DRC:0, micFixedGain:0, Analog AGC:0, Noise "
      "suppression:1, Noise control:0, Array Processing mode:0x0, param:-1, Howling control:0, loggingPath:(), Clock "
      "drift:0, spkSampleRate:0,longEchoLength:0, spkHistoryLen:-1,forthDelay:-1, backDelay:-1,resetAEbyQS:0, "
      "hitCountThresQS:0, weightQS:0,resetAEbyEDS:0, hitCountTimesEDS:0"));
  EXPECT_FALSE(h->useSpeaker);
  EXPECT_EQ(h->core->cancellers[0], nullptr);
  EXPECT_FALSE(h->preprocess->driven);
  std::vector<float> x(480, 0.1f);
  AudioEnhancementBuffer b{0, 480, x.data()};
  // With echo handling switched off, a valid speaker buffer gets a status of its own instead of
  // S_OK, so a caller can tell that the data is not used.
  EXPECT_EQ(AudioEnhancement_PutSpkData(h.get(), &b), AE_S_NO_SPEAKER);
}

// A fixed microphone gain within +-20 dB makes the controller when the
// digital AGC is off; it runs only with DRC on.
TEST(AeCreateTest, FixedGainController) {
  const std::vector<float> tone = aetest::sine(48000, 48000, 1000.0, 0.05);
  for (bool drc : {true, false}) {
    SCOPED_TRACE(drc ? "DRC on" : "DRC off");
    AudioEnhancementConfig c = aetest::plainAeConfig();
    c.micFixedGain = 6;
    c.drc = drc;
    const AeHandlePtr h = makeAe(c);
    ASSERT_TRUE(h);
    // The controller object exists in both passes. DRC decides whether it is applied, which is why
    // the level has to be measured as well.
    EXPECT_TRUE(h->core->drc);
    const aetest::AeRun run = aetest::runAe(h.get(), tone, nullptr);
    // Allows for up to two 480-sample frames still held inside the instance at the end of the run.
    ASSERT_GE(run.out.size(), 48000u - 960u);
    // The measurement starts half a second in, after the gain has settled. 12000 samples are 250
    // whole periods of the 1 kHz tone, so a constant delay between input and output does not
    // change the ratio. 6 dB is a factor of 10^(6/20) = 1.995.
    const double ratio = rms(run.out.data() + 24000, 12000) / rms(tone.data() + 24000, 12000);
    EXPECT_NEAR(ratio, drc ? pow(10.0, 6.0 / 20.0) : 1.0, 0.02);
  }
}

// Walks through the calls a host may make before audio flows. The order matters: nothing usable is
// queued until the last step, so each AE_Process call here has to report that it is not ready.
TEST(AeProcessTest, EarlyCallsEmptyBuffersAndNullHandles) {
  AudioEnhancement_Delete(nullptr);
  EXPECT_FALSE(AudioEnhancement_IsEchoDetected(nullptr));
  const AeHandlePtr h = makeAe(aetest::echoAeConfig());
  ASSERT_TRUE(h);
  std::vector<float> frame(480, 7.0f);
  // The odd timestamp, count and sample value are markers. A call that is not ready must leave the
  // caller's structure and samples as they were, and the checks below look for these values.
  AudioEnhancementBuffer out{1234, 99, frame.data()};
  EXPECT_EQ(AE_Process(h.get(), &out), AE_S_NOT_READY);
  // The output pointer is checked before readiness: with no data pointer the answer is E_POINTER
  // although there is no frame to deliver either.
  AudioEnhancementBuffer nowhere{0, 0, nullptr};
  EXPECT_EQ(AE_Process(h.get(), &nowhere), E_POINTER);
  EXPECT_EQ(out.timestamp, 1234);
  EXPECT_EQ(out.frameCount, 99u);
  EXPECT_EQ(frame[0], 7.0f);
  std::vector<float> data(480, 0.0f);
  // A zero frame count is accepted and adds nothing, so the next AE_Process is still not ready. A
  // null data pointer with a non-zero count is an error.
  AudioEnhancementBuffer empty{0, 0, data.data()};
  EXPECT_EQ(AudioEnhancement_PutMicData(h.get(), &empty), S_OK);
  EXPECT_EQ(AudioEnhancement_PutSpkData(h.get(), &empty), S_OK);
  EXPECT_EQ(AE_Process(h.get(), &out), AE_S_NOT_READY);
  AudioEnhancementBuffer noData{0, 480, nullptr};
  EXPECT_EQ(AudioEnhancement_PutMicData(h.get(), &noData), E_POINTER);
  EXPECT_EQ(AudioEnhancement_PutMicData(h.get(), nullptr), E_POINTER);
  // The microphone queue holds 1.5 s.
  std::vector<float> big(96000, 0.0f);
  // 96000 samples are 2 s at 48 kHz, more than the 72000 that make 1.5 s, so one call is enough to
  // overflow the queue.
  AudioEnhancementBuffer flood{0, 96000, big.data()};
  EXPECT_EQ(AudioEnhancement_PutMicData(h.get(), &flood), AE_S_QUEUE_FULL);
}

// The second output channel carries the echo-cancelled main channel before
// everything after the canceller: it equals the output of the same chain
// without suppression, noise suppression and AGC.
TEST(AeProcessTest, StereoSecondChannelIsEchoCancelledOnly) {
  const std::vector<float> far = aetest::speechLike(48000, 3.0, 5, -20.0);
  const std::vector<float> mic = aetest::mixed(
      aetest::convolve(far, aetest::roomResponse(48000, 40.0, 200.0, 6)), aetest::speechLike(48000, 3.0, 7, -30.0));
  AudioEnhancementConfig stereo = aetest::echoAeConfig();
  stereo.stereoOutput = 1;
  stereo.digitalAgc = 1;
  AudioEnhancementConfig plain = aetest::echoAeConfig();
  plain.echoSuppression = 0;
  plain.noiseSuppression = 0;
  const AeHandlePtr a = makeAe(stereo), b = makeAe(plain);
  ASSERT_TRUE(a && b);
  // The last two arguments are the microphone and output channel counts. The stereo output is
  // interleaved: sample i of the processed channel is at 2i, the echo-cancelled one at 2i + 1.
  const aetest::AeRun ra = aetest::runAe(a.get(), mic, &far, 1, 2);
  const aetest::AeRun rb = aetest::runAe(b.get(), mic, &far);
  ASSERT_EQ(ra.out.size(), 2 * rb.out.size());
  double diffSecond = 0.0, diffFirst = 0.0;
  for (size_t i = 0; i < rb.out.size(); ++i) {
    diffSecond = std::max(diffSecond, double(fabsf(ra.out[2 * i + 1] - rb.out[i])));
    diffFirst = std::max(diffFirst, double(fabsf(ra.out[2 * i] - rb.out[i])));
  }
  EXPECT_LT(diffSecond, 1e-5);
  // The first channel must differ clearly from the plain run. Without this check the test would
  // also pass if suppression and AGC had done nothing.
  EXPECT_GT(diffFirst, 1e-3);
}

// 16-bit output goes through the converter: the same frames, scaled.
TEST(AeProcessTest, SixteenBitOutputThroughTheConverter) {
  const std::vector<float> speech = aetest::speechLike(48000, 1.0, 9, -20.0);
  const AudioEnhancementConfig c = aetest::plainAeConfig();
  const AeHandlePtr f = makeAe(c);
  const AeHandlePtr i16 = makeAeWith(c, floatFormat(1), PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1));
  ASSERT_TRUE(f && i16);
  ASSERT_TRUE(i16->converter);
  const aetest::AeRun rf = aetest::runAe(f.get(), speech, nullptr);
  std::vector<int16_t> frame(480);
  std::vector<float> block(480);
  size_t k = 0;
  double worst = 0.0;
  for (size_t b = 0; b < 100; ++b) {
    // The input is copied into a scratch block because PutMicData takes a writable buffer, and the
    // same speech has already been used for the float run.
    memcpy(block.data(), speech.data() + b * 480, 480 * sizeof(float));
    AudioEnhancementBuffer in{int64_t(b) * 100000, 480, block.data()};
    AudioEnhancement_PutMicData(i16.get(), &in);
    AudioEnhancementBuffer out{0, 0, frame.data()};
    // Frames are drained after each input block. k keeps running across frames, so it lines up the
    // 16-bit samples with the float output, and the size check after the loop proves that both
    // runs delivered the same amount.
    while (AE_Process(i16.get(), &out) == S_OK) {
      ASSERT_EQ(out.frameCount, 480u);
      for (int16_t v : frame) worst = std::max(worst, fabs(double(v) / 32768.0 - rf.out[k++]));
    }
  }
  EXPECT_EQ(k, rf.out.size());
  // Two 16-bit steps leave room for rounding in the conversion, but not for a gain error or a
  // shift by a sample.
  EXPECT_LT(worst, 2.0 / 32768.0);
}

// With a measured speaker rate the output timestamp comes from the last
// raw microphone timestamp and the queue fill; a repeat becomes +1 ms.
TEST(AeProcessTest, OutputTimestampRepair) {
  AudioEnhancementConfig c = aetest::plainAeConfig();
  c.spkSampleRate = 4800000;
  const AeHandlePtr h = makeAe(c);
  ASSERT_TRUE(h);
  aetest::AeLogCapture log;
  std::vector<float> block(960, 0.01f), frame(480);
  // Timestamps count 100 ns units, so a 480-sample frame at 48 kHz is 100000 and 1 ms is 10000.
  // Two frames go in at once so that one remains queued after the first AE_Process.
  AudioEnhancementBuffer in{50000000, 960, block.data()};
  ASSERT_EQ(AudioEnhancement_PutMicData(h.get(), &in), S_OK);
  AudioEnhancementBuffer out{0, 0, frame.data()};
  ASSERT_EQ(AE_Process(h.get(), &out), S_OK);
  EXPECT_EQ(out.timestamp, 50000000 - 100000);  // one frame still queued
  // The same raw timestamp again with N more samples: the fill is again N.
  AudioEnhancementBuffer again{50000000, 480, block.data()};
  ASSERT_EQ(AudioEnhancement_PutMicData(h.get(), &again), S_OK);
  ASSERT_EQ(AE_Process(h.get(), &out), S_OK);
  // 480 queued + 480 new - 480 processed leaves 480 again, so the computed value is 49900000 a
  // second time. The repair adds 10000 to the previous output and delivers 49910000, which keeps
  // the timestamps rising.
  EXPECT_EQ(out.timestamp, 50000000 - 100000 + 10000);
  EXPECT_TRUE(
      log.contains("AE_Process: mic out timestamp error, currTs = 49900000, preTs = 49900000, micQueueLen = 480ms"));
}

// Under timestamp processing the output lags the input by one frame (the
// speaker reference is read 10 ms ahead of the echo, so a frame waits for
// it) from the first frame on, and by no more later: with a silent far end
// as with far-end speech, every output frame carries the timestamp of the
// input 10 ms before it, a constant time behind the newest input.
TEST(AeProcessTest, OutputLatencyStaysConstantUnderTimestampProcessing) {
  const double seconds = 12.0;
  const std::vector<float> near = aetest::speechLike(48000, seconds, 101, -26.0);
  const std::vector<float> silence(near.size(), 0.0f);
  const std::vector<float> talk = aetest::speechLike(48000, seconds, 102, -30.0);
  for (const std::vector<float>* far : {&silence, &talk}) {
    SCOPED_TRACE(far == &silence ? "silent far end" : "far-end speech");
    const AeHandlePtr h = makeAe(aetest::echoAeConfig());
    ASSERT_TRUE(h);
    std::vector<float> mic(480), spk(480), frame(480);
    size_t produced = 0;
    for (size_t b = 0; b < near.size() / 480; ++b) {
      // Starting at one second keeps the first output timestamp, which lies one frame before the
      // first input, above zero.
      const int64_t ts = int64_t(b) * 100000 + 10000000;
      spk.assign(far->begin() + long(b * 480), far->begin() + long((b + 1) * 480));
      // The speaker block goes in before the microphone block of the same time, so the reference
      // for a frame is already queued when the frame is processed.
      AudioEnhancementBuffer s{ts, 480, spk.data()};
      ASSERT_EQ(AudioEnhancement_PutSpkData(h.get(), &s), S_OK);
      mic.assign(near.begin() + long(b * 480), near.begin() + long((b + 1) * 480));
      AudioEnhancementBuffer m{ts, 480, mic.data()};
      ASSERT_EQ(AudioEnhancement_PutMicData(h.get(), &m), S_OK);
      for (;;) {
        AudioEnhancementBuffer out{0, 0, frame.data()};
        if (AE_Process(h.get(), &out) != S_OK) break;
        // Counting produced frames, not input blocks, ties each timestamp to its position in the
        // output. Frame 0 carries 9900000 and frame 1 carries 10000000; a dropped, repeated or
        // jumping frame breaks the sequence at once.
        ASSERT_EQ(out.timestamp, 10000000 + int64_t(produced) * 100000 - 100000) << "frame " << produced;
        ++produced;
      }
      // One frame is held back after each block. After block 0 nothing has come out; after block 1
      // exactly frame 0 has, stamped 9900000 while the newest input is 10100000. A held frame more
      // would show as growing latency.
      ASSERT_EQ(b + 1 - produced, 1u) << "after input block " << b;
    }
  }
}

// NaN and infinity in float input would stay in the DC estimate and the
// adaptive filters for good: they become silence and the output stays finite.
TEST(AeProcessTest, NonFiniteInputIsRepaired) {
  AudioEnhancementConfig c = aetest::echoAeConfig();
  c.dcRemoval = 1;
  c.digitalAgc = 1;
  const AeHandlePtr h = makeAe(c);
  ASSERT_TRUE(h);
  std::vector<float> mic = aetest::speechLike(48000, 2.0, 3, -20.0), far = aetest::speechLike(48000, 2.0, 4, -20.0);
  // The bad samples fill one 10 ms stretch in the middle, leaving 1.5 s less that frame for damage
  // to show. The step of 7 is larger than the offsets 0 to 3, so no bad sample overwrites another,
  // and the last index is 24476 + 3 = 24479.
  for (size_t i = 24000; i < 24480; i += 7) {
    mic[i] = NAN;
    far[i + 1] = INFINITY;
    mic[i + 2] = -INFINITY;
    // This value is finite, so a test for NaN and infinity alone lets it through, yet its square
    // does not fit in a float.
    far[i + 3] = 1e30f;
  }
  const aetest::AeRun run = aetest::runAe(h.get(), mic, &far);
  EXPECT_TRUE(run.finite);
  EXPECT_GT(run.frames, 190u);
  for (float v : h->dcEstimate) EXPECT_TRUE(std::isfinite(v));
  EXPECT_TRUE(std::isfinite(AudioEnhancement_GetMicEnergyDb(h.get())));
}

// DC removal in the caller's buffer: float input stops at a silent
// channel, 16-bit input skips it; 16-bit estimates are truncated.
TEST(AeProcessTest, DcRemoval) {
  for (bool isFloat : {true, false}) {
    SCOPED_TRACE(isFloat ? "float" : "16-bit");
    AudioEnhancementConfig c = aetest::plainAeConfig();
    c.dcRemoval = 1;
    c.arrayProcessingMode = 1;
    const PCMFormat mic = isFloat ? floatFormat(2) : PcmFormat_Make(PCM_FORMAT_PCM, 48000, 2);
    const AeHandlePtr h = makeAeWith(c, mic, floatFormat(1));
    ASSERT_TRUE(h);
    // Channel 0 silent, channel 1 at a DC of 0.25 (8192).
    std::vector<float> f(960, 0.0f);
    std::vector<int16_t> s(960, 0);
    for (size_t i = 0; i < 480; ++i) {
      f[2 * i + 1] = 0.25f;
      s[2 * i + 1] = 8192;
    }
    AudioEnhancementBuffer b{0, 480, isFloat ? static_cast<void*>(f.data()) : static_cast<void*>(s.data())};
    ASSERT_EQ(AudioEnhancement_PutMicData(h.get(), &b), S_OK);
    // PutMicData corrects the caller's samples in place, so the result is read from the input
    // buffers. In float, the silent channel 0 ends the pass before channel 1 is reached: its
    // sample and its estimate stay unchanged.
    if (isFloat) {
      EXPECT_EQ(f[1], 0.25f);
      EXPECT_EQ(h->dcEstimate[1], 0.0f);
    } else {
      // estimate = 8192 x 0.08 = 655.36, subtracted as 655.
      EXPECT_NEAR(h->dcEstimate[1], 655.36f, 0.01f);
      EXPECT_EQ(s[1], 8192 - 655);
      EXPECT_EQ(s[0], 0);
    }
  }
  // A steady offset is removed over time.
  AudioEnhancementConfig c = aetest::plainAeConfig();
  c.dcRemoval = 1;
  const AeHandlePtr h = makeAe(c);
  std::vector<float> block(480);
  for (int i = 0; i < 100; ++i) {
    // The block is refilled with the full offset in each round because the previous call has
    // subtracted the estimate from it. After the loop it holds the last corrected buffer, and its
    // mean is what remains of the offset.
    for (size_t k = 0; k < 480; ++k) block[k] = 0.1f + 0.01f * sinf(float(k) * 0.1f);
    AudioEnhancementBuffer b{int64_t(i) * 100000, 480, block.data()};
    AudioEnhancement_PutMicData(h.get(), &b);
  }
  double mean = 0.0;
  for (float v : block) mean += v;
  EXPECT_NEAR(mean / 480.0, 0.0, 1e-3);
}

// Uses one instance with the features on and one with them off, so each setter is seen both
// working and refusing. The log capture comes first because some adjusted values can be seen in
// the log alone.
TEST(AeSettersTest, LevelsQueriesAndRefusals) {
  aetest::AeLogCapture log;
  AudioEnhancementConfig on = aetest::echoAeConfig();
  on.howlingControl = 1;
  const AeHandlePtr h = makeAe(on);
  AudioEnhancementConfig off = aetest::plainAeConfig();
  const AeHandlePtr plain = makeAe(off);
  ASSERT_TRUE(h && plain);

  // An echo suppression level outside the supported range is not an error: 7 is logged as level 0
  // and the call succeeds. Level 2 is logged as 3, so the caller's number is not the internal one.
  EXPECT_EQ(AudioEnhancement_SetEchoSuppressLevel(h.get(), 7), S_OK);
  EXPECT_TRUE(log.contains("1:AudioEnhancement_SetEchoSuppressLevel suppressLevel=0!"));
  EXPECT_EQ(AudioEnhancement_SetEchoSuppressLevel(h.get(), 2), S_OK);
  EXPECT_TRUE(log.contains("suppressLevel=3!"));
  EXPECT_EQ(AudioEnhancement_SetEchoSuppressLevel(plain.get(), 1), E_ABORT);
  EXPECT_TRUE(log.contains("2:AudioEnhancement_SetEchoSuppressLevel bad state(echoSuppression is disabled)!"));

  // Noise suppression levels are mapped too, 0 to 1 inside the module, but here an unsupported
  // level is refused. The level is read again after the refusal to show that the old setting stays
  // in force.
  EXPECT_EQ(AudioEnhancement_SetNoiseSuppressLevel(h.get(), 0), S_OK);
  EXPECT_EQ(NS_GetLevel(h->core->noiseSuppressor), 1u);
  EXPECT_EQ(AudioEnhancement_SetNoiseSuppressLevel(h.get(), 3), E_INVALIDARG);
  EXPECT_TRUE(log.contains("1:AudioEnhancement_SetNoiseSuppressLevel failed, unsupprted level=3!"));
  EXPECT_EQ(NS_GetLevel(h->core->noiseSuppressor), 1u);
  EXPECT_EQ(AudioEnhancement_SetNoiseSuppressLevel(plain.get(), 0), E_ABORT);

  AudioEnhancement_SetAudioInDRCParam(h.get(), 3);
  EXPECT_TRUE(log.contains("2:AudioEnhancement_SetAudioInDRCParam bad state(DRC is disabled)!"));

  // A null point list with a count above zero is refused before the table is touched, so no
  // equalizer becomes active.
  const AudioEnhancementEqualizer noPoints{nullptr, 2};
  EXPECT_EQ(AudioEnhancement_SetEqualizer(h.get(), &noPoints), E_POINTER);
  EXPECT_FALSE(h->core->eqPresent);

  // The answer depends on the array mode: E_NOTIMPL without an array, E_UNEXPECTED with the
  // channel set to -1 in mode 3 here, and channel 0 in mode 2, even though no audio has been
  // processed yet.
  int channel = 5;
  EXPECT_EQ(AudioEnhancement_GetMicArrayBestChannel(h.get(), &channel), E_NOTIMPL);
  EXPECT_EQ(AudioEnhancement_GetMicArrayBestChannel(h.get(), nullptr), E_POINTER);
  AudioEnhancementConfig array = aetest::plainAeConfig();
  array.arrayProcessingMode = 3;
  const AeHandlePtr a = makeAeWith(array, floatFormat(2), floatFormat(1));
  ASSERT_TRUE(a);
  EXPECT_EQ(AudioEnhancement_GetMicArrayBestChannel(a.get(), &channel), E_UNEXPECTED);
  EXPECT_EQ(channel, -1);
  array.arrayProcessingMode = 2;
  const AeHandlePtr best = makeAeWith(array, floatFormat(2), floatFormat(1));
  EXPECT_EQ(AudioEnhancement_GetMicArrayBestChannel(best.get(), &channel), S_OK);
  EXPECT_EQ(channel, 0);

  // Howling detectors exist with howling control only; stop clears them.
  AudioEnhancement_StopHowlingDetect(h.get(), 3);
  EXPECT_FALSE(h->core->howlingMicEnabled || h->core->howlingSpkEnabled);
  // The argument is a bit mask: 3 stopped both detectors, and 2 starts the speaker side alone. On
  // an instance without howling control the same call has no effect on the reported state, which
  // stays 0.
  AudioEnhancement_StartHowlingDetect(h.get(), 2);
  EXPECT_FALSE(h->core->howlingMicEnabled);
  EXPECT_TRUE(h->core->howlingSpkEnabled);
  AudioEnhancement_StartHowlingDetect(plain.get(), 3);
  EXPECT_EQ(AudioEnhancement_GetHowlingState(plain.get()), 0);
  EXPECT_TRUE(log.contains("1:AudioEnhancement_StartHowlingDetect, mask 2"));

  float gain = 1.0f;
  EXPECT_FALSE(AudioEnhancement_GetAnalogGain(h.get(), &gain));
  // -120 dB is the reading before any microphone data has arrived, so a caller gets a finite
  // number from the start.
  EXPECT_EQ(AudioEnhancement_GetMicEnergyDb(h.get()), -120.0f);
  EXPECT_EQ(AudioEnhancement_GetPreprocessState(h.get()), 0);
  EXPECT_EQ(AudioEnhancement_OnDeviceEvent(h.get(), nullptr), E_POINTER);

  // Logging that cannot start (no "aelog.config") reports 1 and leaves none.
  KZPLAT::test::TempDir dir;
  EXPECT_EQ(AudioEnhancement_EnableLogging(h.get(), 1, dir.path().c_str()), 1);
  EXPECT_EQ(AudioEnhancement_EnableLogging(h.get(), 0, nullptr), 0);
}

// The table holds one linear gain per FFT bin, interpolated in dB between neighbouring points.
// With 50 Hz bins the points at 100, 1000 and 2000 Hz land on bins 2, 20 and 40.
TEST(AeEqualizerTest, GainTable) {
  const AeHandlePtr h = makeAe(aetest::plainAeConfig());
  ASSERT_TRUE(h);
  const AudioEnhancementEqPoint points[] = {{100, 0.0f}, {1000, 6.0f}, {1000, -3.0f}, {2000, -3.0f}};
  const AudioEnhancementEqualizer eq{points, 4};
  ASSERT_EQ(AudioEnhancement_SetEqualizer(h.get(), &eq), S_OK);
  const float* t = h->core->eqTable;
  EXPECT_TRUE(h->core->eqPresent);
  EXPECT_FLOAT_EQ(t[0], 1.0f);
  EXPECT_FLOAT_EQ(t[1], 1.0f);
  EXPECT_NEAR(t[2], 1.0f, 1e-5f);
  // Bin 10 is 500 Hz, 400 Hz into the 900 Hz between the first two points: 6 x 400 / 900 = 2.67
  // dB, a factor of about 1.36.
  EXPECT_NEAR(t[10], powf(10.0f, (6.0f * 400.0f / 900.0f) / 20.0f), 1e-4f);
  // Equal frequencies give 0 dB at that bin; the next pair starts there.
  EXPECT_NEAR(t[20], powf(10.0f, -3.0f / 20.0f), 1e-4f);
  EXPECT_NEAR(t[40], powf(10.0f, -3.0f / 20.0f), 1e-4f);
  // Bins past the last point go back to unity; the last gain is not carried on to the top of the
  // band.
  EXPECT_FLOAT_EQ(t[41], 1.0f);
  EXPECT_FLOAT_EQ(t[399], 1.0f);
  // A point beyond the table and one near the 32-bit limit end the walk.
  const AudioEnhancementEqPoint far[] = {{19000, 1.0f}, {4294967295u, 1.0f}};
  const AudioEnhancementEqualizer wide{far, 2};
  ASSERT_EQ(AudioEnhancement_SetEqualizer(h.get(), &wide), S_OK);
  // 19000 Hz is bin 380. The pointer taken from the first equalizer is used again here, so the
  // test relies on the table being rewritten in place. Bin 10 back at 1.0 shows that a new
  // equalizer replaces the old curve and does not add to it.
  EXPECT_NEAR(t[380], powf(10.0f, 1.0f / 20.0f), 1e-4f);
  EXPECT_FLOAT_EQ(t[10], 1.0f);
}

// The temporary stream truncates the file and closes it at the end of the statement, so the
// contents are complete before the next read. Writing a std::string keeps embedded zero bytes.
void writeAudioConfig(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Covers reading, rewriting and the round trip over two instances in one folder. The steps share
// one file, so later expectations depend on what earlier ones left behind.
TEST(AeAudioConfigTest, ReadAndRewrite) {
  KZPLAT::test::TempDir dir;
  const std::string path = dir.path() + "/audio.config";
  struct ReadCase {
    const char* text;
    int expected;
  };
  // The key ignores case, and other lines are skipped. -49 and 99 are accepted, while -50 and 100
  // read as 0. The first line with the key decides: "InitDelay x" gives 0 although a valid line
  // follows.
  const ReadCase reads[] = {
      {"InitDelay 100\n", 0},          {"initdelay -49\n", -49},      {"INITDELAY 99\n", 99},
      {"InitDelay -50\n", 0},          {"Other 5\nInitDelay 12\n", 12}, {"InitDelay x\nInitDelay 7\n", 0},
      {"InitDelay\n", 0},              {"", 0},
  };
  const AeHandlePtr h = makeAe(aetest::echoAeConfig());
  ASSERT_TRUE(h);
  for (const ReadCase& r : reads) {
    SCOPED_TRACE(r.text);
    writeAudioConfig(path, r.text);
    EXPECT_EQ(AudioEnhancement_GetAudioConfig(h.get(), dir.path().c_str(), 0), r.expected);
  }
  writeAudioConfig(path, "InitDelay 12\n");
  // A folder with a trailing slash works like one without. Another type, an empty folder and a
  // folder name of 300 characters all give 0.
  EXPECT_EQ(AudioEnhancement_GetAudioConfig(h.get(), (dir.path() + "/").c_str(), 0), 12);
  EXPECT_EQ(AudioEnhancement_GetAudioConfig(h.get(), dir.path().c_str(), 1), 0);
  EXPECT_EQ(AudioEnhancement_GetAudioConfig(h.get(), "", 0), 0);
  EXPECT_EQ(AudioEnhancement_GetAudioConfig(h.get(), std::string(300, 'a').c_str(), 0), 0);

  struct WriteCase {
    double delayMs;
    bool exists;
    std::string before;
    std::string after;
  };
  const std::string longLine = "# " + std::string(400, 'x') + "\n";
  // The explicit length of 14 keeps the bytes after the first zero; without it the string would
  // end at "init". The line does not count as the key and has to survive the rewrite byte for
  // byte.
  const std::string nulLine("init\0\0delay 9\n", 14);
  // The delay is limited to -50 to 100 and truncated toward zero, so -12.9 becomes -12. A rewrite
  // drops all old InitDelay lines whatever their case, keeps the other lines in order and appends
  // the new value. A last line without a newline gets one first, or "A 1" would run into the new
  // entry.
  const WriteCase writes[] = {
      {123.7, false, "", "InitDelay 100\n"},
      {-80.2, false, "", "InitDelay -50\n"},
      {-12.9, true, "InitDelay 3\nA 1\ninitdelay 9\nB 2\n", "A 1\nB 2\nInitDelay -12\n"},
      {40.0, true, "A 1", "A 1\nInitDelay 40\n"},
      {5.0, true, nulLine, nulLine + "InitDelay 5\n"},
      {5.0, true, longLine, longLine + "InitDelay 5\n"},
  };
  for (const WriteCase& w : writes) {
    SCOPED_TRACE(w.after);
    remove(path.c_str());
    if (w.exists) writeAudioConfig(path, w.before);
    // Sets the accumulated delay directly, so the writer can be tested without running audio until
    // a delay has been measured.
    h->preprocess->cumulativeDelayMs = w.delayMs;
    AudioEnhancement_SetAudioConfig(h.get(), dir.path().c_str(), 0);
    EXPECT_EQ(KZPLAT::test::readFile(path), w.after);
  }
  // Type 1 and an empty folder change nothing.
  AudioEnhancement_SetAudioConfig(h.get(), dir.path().c_str(), 1);
  EXPECT_EQ(KZPLAT::test::readFile(path), longLine + "InitDelay 5\n");

  // Deleting stores the delay; the next instance with the read-back flag
  // starts from it.
  AudioEnhancementConfig c = aetest::echoAeConfig();
  snprintf(c.configPath, sizeof(c.configPath), "%s", dir.path().c_str());
  c.readInitDelay = 1;
  c.initDelay = 0;
  AeHandlePtr first = makeAe(c);
  ASSERT_TRUE(first);
  first->preprocess->cumulativeDelayMs = 33.3;
  // Destroying the handle is what writes the file, so it has to happen before the read below. The
  // stored 33.3 becomes 33 and replaces the entry of 5 left by the last write case.
  first.reset();
  EXPECT_EQ(KZPLAT::test::readFile(path), longLine + "InitDelay 33\n");
  aetest::AeLogCapture log;
  const AeHandlePtr second = makeAe(c);
  ASSERT_TRUE(second);
  // The configuration passed in still says 0, so the 33 can only have come from the file.
  EXPECT_EQ(second->config.initDelay, 33);
  EXPECT_TRUE(log.contains("1:AudioEnhancement_GetAudioConfig succed, type = 0, value = 33"));
}

// The analog AGC steers the device volume: clipping asks for -3 dB at most
// every 0.2 s, silence for +6 dB, a muted microphone for nothing, and a
// volume at its limit for nothing either.
TEST(AeAnalogAgcTest, Requests) {
  struct Case {
    const char* name;
    float level;  // square wave amplitude; 0: silence
    bool muted;
    float volumeDb;
    int expectedRequests;  // -1: at least two
    float expectedGain;
  };
  // The gain is a target volume in dB, not a step: 0 - 3 = -3 for clipping and 0 + 6 = 6 for
  // silence. At 17 dB the sum of 23 is limited to the device maximum of 20. A volume already at
  // the limit leaves nothing to change, so no request is made.
  const Case cases[] = {
      {"clipping", 0.99f, false, 0.0f, -1, -3.0f},
      {"clipping, muted", 0.99f, true, 0.0f, 0, 0.0f},
      {"clipping at the minimum", 0.99f, false, -20.0f, 0, 0.0f},
      {"silence", 0.0f, false, 0.0f, -1, 6.0f},
      {"silence near the maximum", 0.0f, false, 17.0f, -1, 20.0f},
      {"silence at the maximum", 0.0f, false, 20.0f, 0, 0.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const AeHandlePtr h = makeAe(aetest::plainAeConfig());
    ASSERT_TRUE(h);
    AudioEnhancementDeviceInfo mic{}, spk{};
    snprintf(mic.name, sizeof(mic.name), "array mic");
    mic.hardwareGain = 1;
    mic.minVolumeDb = -20.0f;
    mic.maxVolumeDb = 20.0f;
    // The plain configuration has the analog AGC off. Reporting a device with hardware gain and a
    // volume range turns it on, as the next line checks.
    ASSERT_EQ(AudioEnhancement_SetDeviceInfo(h.get(), &mic, &spk, true), S_OK);
    EXPECT_EQ(h->config.analogAgc, 1);
    AudioEnhancementDeviceEvent event{};
    event.changeMask = 1;
    event.mic.endpointMute = k.muted;
    event.mic.endpointVolumeDb = k.volumeDb;
    // The current volume and mute state reach the AGC through this event. No further event follows
    // a request, so the volume stays at its starting value and repeated requests ask for the same
    // gain.
    ASSERT_EQ(AudioEnhancement_OnDeviceEvent(h.get(), &event), S_OK);
    std::vector<float> mic1(96000);
    // The sign flips every 24 samples, a 1 kHz square wave at 48 kHz, so in the clipping rows each
    // sample sits at the peak level.
    for (size_t i = 0; i < mic1.size(); ++i) mic1[i] = (i / 24) % 2 ? k.level : -k.level;
    std::vector<float> block(480), frame(480);
    std::vector<int64_t> requestFrames;
    float gain = 0.0f;
    for (size_t b = 0; b < 200; ++b) {
      memcpy(block.data(), mic1.data() + b * 480, 480 * sizeof(float));
      AudioEnhancementBuffer in{int64_t(b) * 100000, 480, block.data()};
      AudioEnhancement_PutMicData(h.get(), &in);
      AudioEnhancementBuffer out{0, 0, frame.data()};
      while (AE_Process(h.get(), &out) == S_OK) {
        // Polled after each frame, so the frame counter recorded with a request is that of the
        // frame which raised it.
        if (AudioEnhancement_GetAnalogGain(h.get(), &gain)) requestFrames.push_back(h->core->frameCounter);
      }
    }
    if (k.expectedRequests >= 0) {
      EXPECT_EQ(int(requestFrames.size()), k.expectedRequests);
    } else {
      ASSERT_GE(requestFrames.size(), 2u);
      EXPECT_FLOAT_EQ(gain, k.expectedGain);
      // 21 frames of 10 ms are 210 ms, so two requests are always more than 0.2 s apart.
      for (size_t i = 1; i < requestFrames.size(); ++i) EXPECT_GE(requestFrames[i] - requestFrames[i - 1], 21);
    }
  }
}

// One clock-compensation step: a shift of 0.05 samples at 48 kHz leaves
// 0.02 and turns the speaker spectrum by the remaining shift.
TEST(AeCoreTest, ClockCompensationStep) {
  const AeHandlePtr h = makeAe(aetest::echoAeConfig());
  ASSERT_TRUE(h);
  AudioEnhancementImpl* core = h->core;
  const std::vector<float> tone = aetest::sine(6 * 480, 48000, 1000.0, 0.1);
  // Writes the speaker window directly and calls the core without going through the queues. 6 x
  // 480 samples fill the whole 2880-sample window, so no part of it holds older data.
  memcpy(core->spkTime, tone.data(), tone.size() * sizeof(float));
  core->clockShift = 0.02f;  // within one step: nothing moves
  std::vector<float> out(480);
  AudioEnhancementImpl_Process(core, out.data());
  EXPECT_FLOAT_EQ(core->clockShift, 0.02f);
  // Copies the unturned spectrum before the next call overwrites it: 481 bins for a 960-point
  // transform, each stored as a real and an imaginary part.
  std::vector<float> plain(core->spkSpec, core->spkSpec + 2 * 481);
  core->clockShift = 0.05f;
  AudioEnhancementImpl_Process(core, out.data());
  EXPECT_NEAR(core->clockShift, 0.02f, 1e-6f);
  // Same input, so the spectrum differs from the unturned one only by the
  // phase of bin 20: -2 pi 0.02 x 20 / 960.
  const float* x = core->spkSpec + 40;
  const float turned = atan2f(x[1], x[0]) - atan2f(plain[41], plain[40]);
  EXPECT_NEAR(turned, -6.2831853f * 0.02f * 20.0f / 960.0f, 1e-4f);
}

// Every array and dereverberation mode wires its modules into the frame:
// each runs with finite output; the parallel echo cancellers give what the
// serial ones give.
TEST(AeProcessTest, ArrayAndDereverberationModesRun) {
  struct Case {
    const char* name;
    int32_t arrayMode, beamformer, wpeMode;
    uint32_t channels;
    bool parallel;
  };
  const Case cases[] = {
      {"source localization", 1, 0, 0, 2, false},
      {"best microphone", 2, 0, 0, 2, true},
      {"localization and best microphone", 3, 0, 0, 4, false},
      {"phase-aligned beam", 4, 0, 0, 4, true},
      {"switched beams", 4, 1, 0, 6, false},
      {"best microphone, single-channel WPE", 2, 0, 1, 2, false},
      {"multichannel WPE", 0, 0, 2, 2, true},
      {"multichannel WPE, beam", 4, 0, 2, 4, false},
  };
  const std::vector<float> far = aetest::speechLike(48000, 1.0, 71, -20.0);
  const std::vector<float> near = aetest::speechLike(48000, 1.0, 72, -26.0);
  const std::vector<float> echo = aetest::convolve(far, aetest::roomResponse(48000, 30.0, 150.0, 73));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<float> mic(far.size() * k.channels);
    for (size_t i = 0; i < far.size(); ++i) {
      // All channels get the same echo, but the near speech grows by a tenth per channel, so
      // channel 3 has it at 1.3 times the level of channel 0. The selecting modes thus see
      // channels that differ.
      for (uint32_t ch = 0; ch < k.channels; ++ch) mic[i * k.channels + ch] = echo[i] + near[i] * (1.0f + 0.1f * ch);
    }
    AudioEnhancementConfig c = aetest::echoAeConfig();
    c.arrayProcessingMode = k.arrayMode;
    c.beamformerType = k.beamformer;
    c.wpeEnabled = k.wpeMode != 0;
    c.wpeMode = k.wpeMode;
    c.arrayOption = 40;
    c.arrayGeometry = k.channels == 6 ? 1 : 0;
    c.digitalAgc = 1;
    const AeHandlePtr h = makeAeWith(c, floatFormat(k.channels), floatFormat(1));
    ASSERT_TRUE(h);
    const aetest::AeRun run = aetest::runAe(h.get(), mic, &far, k.channels);
    // One second is 100 frames; two may still be inside the instance at the end.
    EXPECT_GE(run.frames, 98u);
    EXPECT_TRUE(run.finite && run.timestampsRise && run.frameCountsOk);
    if (k.parallel) {
      c.parallelEchoCancel = 1;
      const AeHandlePtr p = makeAeWith(c, floatFormat(k.channels), floatFormat(1));
      ASSERT_TRUE(p && p->core->parallelRunner);
      // The comparison is exact, with no tolerance. The result of the parallel run therefore must
      // not depend on the order in which the cancellers finish. A new instance is used so that
      // both runs start from the same state.
      EXPECT_EQ(aetest::runAe(p.get(), mic, &far, k.channels).out, run.out);
    }
  }
}

// In steady state an instance allocates nothing per buffer or frame (the
// output limiter sizes its delay line at its first frame).
TEST(AeProcessTest, AllocatesNothingPerFrame) {
  // Where allocations cannot be counted, a total of zero would prove nothing, so the test is
  // skipped and does not pass.
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  AudioEnhancementConfig c = aetest::echoAeConfig();
  c.digitalAgc = 1;
  c.noiseControl = 1;
  c.drc = 1;
  c.howlingControl = 1;
  c.stereoOutput = 1;
  // A 44.1 kHz stereo 16-bit microphone and 16-bit output bring rate and format conversion into
  // the measured path, along with the modules enabled above.
  const PCMFormat mic = PcmFormat_Make(PCM_FORMAT_PCM, 44100, 2), out = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 2);
  const AeHandlePtr h = makeAeWith(c, mic, out);
  ASSERT_TRUE(h);
  const std::vector<float> speech = aetest::speechLike(44100, 1.0, 81, -20.0);
  std::vector<int16_t> block(882), frame(960);
  std::vector<float> far(480);
  uint64_t allocations = 0;
  size_t frames = 0;
  for (size_t b = 0; b < 100; ++b) {
    for (size_t i = 0; i < 441; ++i) block[2 * i] = block[2 * i + 1] = int16_t(speech[b * 441 + i] * 32767.0f);
    // The speaker block has 480 samples but the index advances by 441, so the last block runs past
    // the end: 99 x 441 + 479 = 44138 wraps to 38.
    for (size_t i = 0; i < 480; ++i) far[i] = speech[(b * 441 + i) % speech.size()];
    // Only the calls into the instance are inside the counted section. The buffers are allocated
    // before the loop and filled outside the lambda, so the test's own work does not count.
    const uint64_t during = KZPLAT::test::allocationsOnThisThreadDuring([&] {
      AudioEnhancementBuffer spk{int64_t(b) * 100000, 480, far.data()};
      AudioEnhancement_PutSpkData(h.get(), &spk);
      AudioEnhancementBuffer in{int64_t(b) * 100000, 441, block.data()};
      AudioEnhancement_PutMicData(h.get(), &in);
      AudioEnhancementBuffer o{0, 0, frame.data()};
      while (AE_Process(h.get(), &o) == S_OK) ++frames;
    });
    // The first ten blocks are left out, which covers buffers that get their size when the first
    // frames arrive.
    if (b >= 10) allocations += during;
  }
  // Makes sure that frames really came out; a chain that produced nothing would also allocate
  // nothing.
  EXPECT_GT(frames, 90u);
  EXPECT_EQ(allocations, 0u);
}

// Two instances run on two threads at once (each on its own thread only):
// they share nothing but the log route and the comfort-noise table.
TEST(AeConcurrency, TwoInstancesOnTwoThreads) {
  AudioEnhancementConfig c = aetest::echoAeConfig();
  c.digitalAgc = 1;
  c.noiseControl = 1;
  const std::vector<float> far = aetest::speechLike(48000, 1.0, 61, -20.0);
  const std::vector<float> mic = aetest::mixed(aetest::convolve(far, aetest::roomResponse(48000, 30.0, 150.0, 62)),
                                               aetest::whiteNoise(far.size(), -60.0, 63));
  aetest::AeRun runs[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The configuration
    // and signals are shared but only read, and each thread writes its own element of runs, so no
    // lock is needed.
    threads[t] = std::thread([&, t] {
      const AeHandlePtr h = makeAe(c);
      if (h) runs[t] = aetest::runAe(h.get(), mic, &far);
    });
  }
  // Both threads must be joined before the results are read, and before the thread objects are
  // destroyed, since destroying a joinable thread ends the program.
  for (std::thread& t : threads) t.join();
  ASSERT_GT(runs[0].frames, 90u);
  EXPECT_EQ(runs[0].frames, runs[1].frames);
  EXPECT_TRUE(runs[0].finite && runs[0].timestampsRise && runs[0].frameCountsOk);
  // The same input must give exactly the same samples on both threads. State leaking from one
  // instance into the other would show up here as a difference.
  EXPECT_EQ(runs[0].out, runs[1].out);
}

}  // namespace
