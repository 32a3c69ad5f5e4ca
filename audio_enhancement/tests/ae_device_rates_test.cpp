// The whole instance with the microphone and the speaker at different
// nominal rates. A 44.1 kHz speaker beside a 48 kHz microphone is not clock
// drift: once both rates are taken relative to their nominal values the
// timestamp processing must see two healthy devices and the echo must fall
// as fast as with equal rates.

#include <gtest/gtest.h>
#include <math.h>
#include <soxr.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "audio_enhancement/tests/AeInstance.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

// x at `from` Hz resampled to `to` Hz by the soxr yardstick (its own
// filters, independent of the library's resampler).
std::vector<float> soxrResampled(const std::vector<float>& x, double from, double to) {
  if (from == to) return x;
  std::vector<float> y(size_t(double(x.size()) * to / from) + 16);
  size_t done = 0, made = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  if (soxr_oneshot(from, to, 1, x.data(), x.size(), &done, y.data(), y.size(), &made, &io, &quality, nullptr)) {
    return {};
  }
  y.resize(made);
  return y;
}

struct RatePair {
  uint32_t mic, spk;
};

// The largest fixed offset between the devices (ms) that the timestamp
// processing announced through the log callback.
double gLargestOffsetMs = 0.0;

int rateTestLog(int, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  const char* at = strstr(line, "FixedOffset:");
  double samples = 0.0, ms = 0.0;
  if (at && sscanf(at, "FixedOffset: %lf (%lf ms)", &samples, &ms) == 2) {
    gLargestOffsetMs = std::max(gLargestOffsetMs, fabs(ms));
  }
  return 0;
}

struct RateRun {
  double erleDb = -99.0;
  double largestOffsetMs = 0.0;
};

// Far-end speech rendered at the speaker rate; its echo (30 ms, RT60 250 ms,
// near -25 dBFS) over white noise at -65 dBFS captured at the microphone
// rate. Both devices deliver 10 ms buffers stamped on one exact clock. The
// echo canceller's own work is measured (no suppressor): microphone power
// over output power per sample on [from, seconds).
RateRun runAtRates(const RatePair& rates, double seconds, double from) {
  const uint32_t processing = 48000;
  const std::vector<float> far = aetest::speechLike(rates.spk, seconds, 61, -20.0);
  const std::vector<float> farAtMic = soxrResampled(far, rates.spk, rates.mic);
  std::vector<float> echo = aetest::convolve(farAtMic, aetest::roomResponse(rates.mic, 30.0, 250.0, 62));
  const double gain = pow(10.0, (-25.0 - aetest::activeLevelDb(echo, rates.mic)) / 20.0);
  for (float& v : echo) v = float(v * gain);
  const std::vector<float> mic = aetest::mixed(echo, aetest::whiteNoise(echo.size(), -65.0, 63));

  RateRun run;
  const PCMFormat micFormat = aetest::floatFormat(1, rates.mic), spkFormat = aetest::floatFormat(1, rates.spk);
  const PCMFormat outFormat = aetest::floatFormat(1, processing);
  AudioEnhancementConfig config = aetest::echoAeConfig();
  config.echoSuppression = 0;
  gLargestOffsetMs = 0.0;
  AudioEnhancement_SetLogCallback(rateTestLog);
  aetest::AeHandlePtr h(AudioEnhancement_Create(&micFormat, &spkFormat, &outFormat, &config));
  EXPECT_TRUE(h);
  if (!h) {
    AudioEnhancement_SetLogCallback(nullptr);
    return run;
  }
  const uint32_t micHop = rates.mic / 100, spkHop = rates.spk / 100, outHop = processing / 100;
  std::vector<float> micBlock(micHop), spkBlock(spkHop), frame(outHop), out;
  const size_t blocks = std::min(mic.size() / micHop, far.size() / spkHop);
  for (size_t b = 0; b < blocks; ++b) {
    const int64_t ts = int64_t(b) * 100000 + 10000000;
    spkBlock.assign(far.begin() + long(b * spkHop), far.begin() + long((b + 1) * spkHop));
    AudioEnhancementBuffer spk{ts, spkHop, spkBlock.data()};
    EXPECT_EQ(AudioEnhancement_PutSpkData(h.get(), &spk), S_OK);
    micBlock.assign(mic.begin() + long(b * micHop), mic.begin() + long((b + 1) * micHop));
    AudioEnhancementBuffer in{ts, micHop, micBlock.data()};
    EXPECT_EQ(AudioEnhancement_PutMicData(h.get(), &in), S_OK);
    for (;;) {
      AudioEnhancementBuffer o{0, 0, frame.data()};
      if (AE_Process(h.get(), &o) != S_OK) break;
      out.insert(out.end(), frame.begin(), frame.end());
    }
  }
  h.reset();
  AudioEnhancement_SetLogCallback(nullptr);
  const double micPower = aetest::meanPower(mic, size_t(from * rates.mic), size_t(seconds * rates.mic) - micHop);
  const double outPower = aetest::meanPower(out, size_t(from * processing), size_t(seconds * processing) - 2 * outHop);
  run.erleDb = 10.0 * log10(micPower / std::max(outPower, 1e-20));
  run.largestOffsetMs = gLargestOffsetMs;
  return run;
}

// Long enough for the timestamp statistics of both devices to complete
// (about 8 s), when a rate difference taken for drift sets a false offset.
TEST(AeDeviceRatesTest, UnequalNominalRatesCancelAsWellAsEqualOnes) {
  const double seconds = 12.0, from = 5.0;
  const RateRun equal = runAtRates({48000, 48000}, seconds, from);
  printf("ERLE after %.0f s, microphone 48 kHz, speaker 48 kHz: %.1f dB\n", from, equal.erleDb);
  EXPECT_GE(equal.erleDb, 15.0);
  EXPECT_LT(equal.largestOffsetMs, 2.0);
  for (const RatePair& rates : {RatePair{48000, 44100}, RatePair{44100, 48000}}) {
    SCOPED_TRACE(testing::Message() << "microphone " << rates.mic << " Hz, speaker " << rates.spk << " Hz");
    const RateRun run = runAtRates(rates, seconds, from);
    printf("ERLE after %.0f s, microphone %u Hz, speaker %u Hz: %.1f dB (largest device offset %.1f ms)\n", from,
           rates.mic, rates.spk, run.erleDb, run.largestOffsetMs);
    EXPECT_GE(run.erleDb, equal.erleDb - 3.0);
    EXPECT_LT(run.largestOffsetMs, 2.0);
  }
}

}  // namespace
