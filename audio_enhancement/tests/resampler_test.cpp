/*
 * Checks the resampler from outside, through its create, process, size and timestamp calls, and
 * then its inner filter loops against each other. Helpers turn doubles into the byte layout of a
 * format and back, so one test body serves 16-bit and float data. Most signal tests make an
 * instance, push a known input through it and judge the output by exact bytes, by the position of
 * a peak or by the level of a tone. An instance carries filter history, position and timestamp
 * from call to call, so tests that compare runs start each with a new one.
 */
#include "audio_enhancement/source/Resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "audio_enhancement/source/ResamplerKernels.h"

namespace {

constexpr double kRsTestTwoPi = 6.283185307179586;

PCMFormat rsPcmFormat(uint32_t type, uint32_t rate, uint32_t channels) {
  // Both bit fields get the same value, so a sample fills its container: 32 bits for float, 16
  // otherwise. Formats with other sizes are spelled out by the tests that need them.
  const uint32_t bits = type == PCM_FORMAT_IEEE_FLOAT ? 32 : 16;
  return PCMFormat{type, rate, channels, PcmFormat_DefaultChannelMask(channels), bits, bits};
}
PCMFormat rsI16(uint32_t rate, uint32_t channels = 1) { return rsPcmFormat(PCM_FORMAT_PCM, rate, channels); }
PCMFormat rsF32(uint32_t rate, uint32_t channels = 1) { return rsPcmFormat(PCM_FORMAT_IEEE_FLOAT, rate, channels); }

struct RsDeleter {
  // Destroy takes the address of a handle and clears it; what it clears is this local copy, which
  // is enough because the owning pointer is going away.
  void operator()(AudioResample* p) const { AudioResample_Destroy(&p); }
};
using RsPtr = std::unique_ptr<AudioResample, RsDeleter>;

RsPtr rsMake(const PCMFormat& in, const PCMFormat& out, uint32_t quality, uint32_t type) {
  AudioResample* h = nullptr;
  EXPECT_EQ(AudioResample_Create(&h, &in, &out, quality, type), S_OK);
  return RsPtr(h);
}

// Bytes of one sample for every channel: 16-bit stereo gives 2 * 16 / 8 = 4.
uint32_t rsFrameBytes(const PCMFormat& f) { return f.numChannels * f.containerSize / 8; }

// Interleaved samples of either type, as doubles, and back.
std::vector<uint8_t> rsEncode(const PCMFormat& f, const std::vector<double>& samples) {
  std::vector<uint8_t> bytes(samples.size() * f.containerSize / 8);
  for (size_t i = 0; i < samples.size(); ++i) {
    if (f.formatType == PCM_FORMAT_IEEE_FLOAT) {
      float v = static_cast<float>(samples[i]);
      std::memcpy(&bytes[i * 4], &v, 4);
    } else {
      // Full scale is not symmetric: 1.0 becomes 32768 and is limited to 32767, while -1.0 fits as
      // -32768. The bounds are long to match the type lround returns.
      int16_t v = static_cast<int16_t>(std::clamp(std::lround(samples[i] * 32768.0), -32768L, 32767L));
      std::memcpy(&bytes[i * 2], &v, 2);
    }
  }
  return bytes;
}

std::vector<double> rsDecode(const PCMFormat& f, const std::vector<uint8_t>& bytes) {
  const size_t n = bytes.size() / (f.containerSize / 8);
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    if (f.formatType == PCM_FORMAT_IEEE_FLOAT) {
      float v;
      std::memcpy(&v, &bytes[i * 4], 4);
      out[i] = v;
    } else {
      int16_t v;
      std::memcpy(&v, &bytes[i * 2], 2);
      out[i] = v / 32768.0;
    }
  }
  return out;
}

// One process call with room for everything it can give.
std::vector<uint8_t> rsProcessAll(AudioResample* rs, const PCMFormat& in, const PCMFormat& out,
                                const std::vector<uint8_t>& input) {
  const uint32_t inFrames = static_cast<uint32_t>(input.size() / rsFrameBytes(in));
  const int32_t expected = AudioResample_GetOutputSize(rs, static_cast<int32_t>(inFrames));
  // One frame more than predicted, so an instance that gives too much shows up in the produced
  // count instead of being held back by the capacity.
  std::vector<uint8_t> output(size_t(expected) * rsFrameBytes(out) + rsFrameBytes(out));
  uint32_t consumed = 0, produced = 0;
  // An empty vector may have a null data pointer, which could be refused as a missing input; a
  // dummy byte keeps a call with zero length valid.
  static const uint8_t kEmpty = 0;
  EXPECT_EQ(AudioResample_Process(rs, input.empty() ? &kEmpty : input.data(), static_cast<uint32_t>(input.size()),
                                  &consumed, output.data(), static_cast<uint32_t>(output.size()), &produced),
            S_OK);
  EXPECT_EQ(consumed, input.size());
  EXPECT_EQ(produced, uint32_t(expected) * rsFrameBytes(out));
  output.resize(produced);
  return output;
}

// Amplitude of the component at `hz` over n samples (one channel of an
// interleaved signal), by the Goertzel recurrence in double precision.
double rsToneAmplitude(const std::vector<double>& x, size_t start, size_t n, size_t stride, size_t channel,
                     double hz, double rate) {
  const double w = kRsTestTwoPi * hz / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s0 = x[(start + i) * stride + channel] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double re = s1 - s2 * std::cos(w);
  const double im = s2 * std::sin(w);
  // Scales the magnitude so that a sine of amplitude A gives A. That is exact when n frames hold
  // whole cycles, for example 4800 frames of 1000 Hz at 48 kHz, which are 100 cycles.
  return 2 * std::sqrt(re * re + im * im) / static_cast<double>(n);
}

std::vector<double> rsTone(double hz, double rate, size_t frames, double amplitude, size_t channels = 1) {
  std::vector<double> x(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    // The channel number is added as a phase in radians, so the channels of one tone differ and a
    // swap between them would be visible.
    for (size_t c = 0; c < channels; ++c) x[i * channels + c] = amplitude * std::sin(kRsTestTwoPi * hz * i / rate + c);
  }
  return x;
}

std::vector<double> rsNoise(size_t samples, double amplitude, uint32_t seed) {
  // A given seed repeats the same noise, so two instances in one test can be fed identical input.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-amplitude, amplitude);
  std::vector<double> x(samples);
  for (double& v : x) v = dist(rng);
  return x;
}

// ---------------------------------------------------------------------------

TEST(ResamplerCreate, RejectsWhatItCannotConvert) {
  struct Case {
    const char* what;
    PCMFormat in, out;
    uint32_t quality, type;
    HRESULT hr;
  };
  // The last two fields are the valid bits and the container bits. Here both are 24, while the
  // next format keeps 16 valid bits in a 32-bit container; neither matches a supported layout.
  PCMFormat i24 = PCMFormat{PCM_FORMAT_PCM, 48000, 1, 4, 24, 24};
  PCMFormat i16in32 = PCMFormat{PCM_FORMAT_PCM, 48000, 1, 4, 16, 32};
  // The rates are judged by their reduced ratio L / M. 44100 to 44000 reduces to 440 / 441 and is
  // accepted; 44100 and 44011 share no factor, so L stays 44011 and is refused. 1201 to 1 leaves M
  // at 1201 and is refused too.
  const Case cases[] = {
      {"24-bit input", i24, rsI16(16000), 1, AUDIO_RESAMPLE_INT16, E_INVALIDARG},
      {"16 bits in 32", rsI16(16000), i16in32, 1, AUDIO_RESAMPLE_INT16, E_INVALIDARG},
      {"quality 3", rsI16(48000), rsI16(16000), 3, AUDIO_RESAMPLE_INT16, E_INVALIDARG},
      {"data type 2", rsI16(48000), rsI16(16000), 1, 2, E_INVALIDARG},
      {"L 44011", rsF32(44100), rsF32(44011), 1, AUDIO_RESAMPLE_FLOAT32, E_INVALIDARG},
      {"M 1201", rsF32(1201), rsF32(1), 1, AUDIO_RESAMPLE_FLOAT32, E_INVALIDARG},
      {"L 440 M 441", rsF32(44100), rsF32(44000), 1, AUDIO_RESAMPLE_FLOAT32, S_OK},
      {"16 channels", rsI16(48000, 16), rsF32(8000, 16), 2, AUDIO_RESAMPLE_FLOAT32, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioResample* h = nullptr;
    EXPECT_EQ(AudioResample_Create(&h, &c.in, &c.out, c.quality, c.type), c.hr);
    if (c.hr == S_OK) {
      EXPECT_NE(h, nullptr);
    }
    AudioResample_Destroy(&h);  // a partly built instance is freed too
    EXPECT_EQ(h, nullptr);
  }
  PCMFormat f = rsI16(48000);
  AudioResample* h = nullptr;
  EXPECT_EQ(AudioResample_Create(nullptr, &f, &f, 1, 0), E_INVALIDARG);
  EXPECT_EQ(AudioResample_Create(&h, nullptr, &f, 1, 0), E_INVALIDARG);
  EXPECT_EQ(AudioResample_Create(&h, &f, nullptr, 1, 0), E_INVALIDARG);
  AudioResample_Destroy(nullptr);
  AudioResample_Destroy(&h);
  // The two queries have no way to return an error code, so a null handle is answered with 0.
  EXPECT_EQ(AudioResample_GetOutputSize(nullptr, 480), 0);
  EXPECT_EQ(AudioResample_GetOutputTimestamp(nullptr), 0);
}

// Every allocation of creation in turn fails; each failure is reported, and
// the partly built instance is freed by Destroy (AddressSanitizer checks).
TEST(ResamplerCreate, ReportsEachFailedAllocation) {
  const PCMFormat in = rsI16(44100, 2), out = rsF32(48000, 1);
  // instance, filter parameters, coefficients, filter data, source buffer,
  // three scratch buffers
  const HRESULT expected[] = {E_OUTOFMEMORY, E_OUTOFMEMORY, E_OUTOFMEMORY, E_OUTOFMEMORY,
                              E_INVALIDARG,  E_OUTOFMEMORY, E_OUTOFMEMORY, E_OUTOFMEMORY};
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    // Arms a countdown: the n-th allocation from here on fails, so n walks through the creation
    // steps in the order listed above.
    AEResample::failAllocationForTest(n);
    AudioResample* h = nullptr;
    EXPECT_EQ(AudioResample_Create(&h, &in, &out, 1, AUDIO_RESAMPLE_FLOAT32), expected[n - 1]);
    // Only a failure of the first allocation, the instance itself, leaves the handle null. Later
    // failures hand back a partly built instance along with the error, which the caller still has
    // to destroy.
    EXPECT_EQ(h == nullptr, n == 1);
    AudioResample_Destroy(&h);
  }
  // One more than creation makes. Success shows that the list above is complete; an additional
  // allocation would be hit and make this fail.
  AEResample::failAllocationForTest(9);
  AudioResample* h = nullptr;
  EXPECT_EQ(AudioResample_Create(&h, &in, &out, 1, AUDIO_RESAMPLE_FLOAT32), S_OK);
  AudioResample_Destroy(&h);
  // The ninth allocation never came, so the countdown is still armed and has to be cleared before
  // other tests allocate.
  AEResample::failAllocationForTest(0);
}

// Resamplers made on several threads at once while one allocation is set to
// fail: exactly one creation fails each round (the countdown is taken in one
// atomic step, so no two threads see the same count).
TEST(ResamplerConcurrency, OneAllocationFailsAmongThreads) {
  const PCMFormat in = rsF32(48000), out = rsF32(16000);
  constexpr int kThreads = 6;
  constexpr int kRounds = 500;
  // Starts below the first round number, so the threads wait until the countdown for round 0 has
  // been set.
  std::atomic<int> round{-1};
  std::atomic<int> done{0};
  // Each element is written by a single thread and read after the joins, so the table needs no
  // lock.
  std::vector<std::array<HRESULT, kThreads>> results(kRounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while threads are
    // starting; everything else is shared by reference.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        while (round.load() < r) std::this_thread::yield();
        AudioResample* h = nullptr;
        results[r][t] = AudioResample_Create(&h, &in, &out, 1, AUDIO_RESAMPLE_FLOAT32);
        AudioResample_Destroy(&h);
        // Counts finished creations over all rounds. The main thread waits for (r + 1) * 6 before
        // it sets the next countdown, so no creation of one round can use up the count of another.
        done.fetch_add(1);
      }
    });
  }
  for (int r = 0; r < kRounds; ++r) {
    // Each creation makes 8 allocations: the failing one is any of them.
    AEResample::failAllocationForTest(1 + r % (8 * kThreads));
    // Releases the threads, and so must follow the arming of the countdown. The countdown runs
    // from 1 to 48, which is 6 threads with 8 allocations each, and so always falls inside the
    // round.
    round.store(r);
    while (done.load() < (r + 1) * kThreads) std::this_thread::yield();
  }
  for (std::thread& thread : threads) thread.join();
  AEResample::failAllocationForTest(0);
  for (int r = 0; r < kRounds; ++r) {
    // Any result but S_OK counts as failed, because the code depends on which allocation was hit:
    // the source buffer reports an invalid argument, the others report lack of memory.
    const int failed = int(std::count_if(results[r].begin(), results[r].end(), [](HRESULT hr) { return hr != S_OK; }));
    ASSERT_EQ(failed, 1) << "round " << r;
  }
}

TEST(Resampler, ProcessArgumentErrors) {
  const PCMFormat in = rsI16(48000, 2), out = rsI16(16000, 2);
  RsPtr rs = rsMake(in, out, 1, AUDIO_RESAMPLE_INT16);
  uint8_t inBuf[64] = {};
  uint8_t outBuf[64] = {};
  uint32_t consumed = 7, produced = 7;
  // A 16-bit stereo frame has 4 bytes. Neither 3 input bytes nor, in the next call, 62 output
  // bytes are a whole number of frames, and both are refused.
  EXPECT_EQ(AudioResample_Process(rs.get(), inBuf, 3, &consumed, outBuf, 64, &produced), E_INVALIDARG);
  EXPECT_EQ(AudioResample_Process(rs.get(), inBuf, 8, &consumed, outBuf, 62, &produced), E_INVALIDARG);
  EXPECT_EQ(AudioResample_Process(rs.get(), inBuf, 8, &consumed, nullptr, 64, &produced), E_POINTER);
  EXPECT_EQ(AudioResample_Process(rs.get(), nullptr, 8, &consumed, outBuf, 64, &produced), E_POINTER);
  EXPECT_EQ(AudioResample_Process(rs.get(), inBuf, 8, nullptr, outBuf, 64, &produced), E_POINTER);
  EXPECT_EQ(AudioResample_Process(rs.get(), inBuf, 8, &consumed, outBuf, 64, nullptr), E_POINTER);
  EXPECT_EQ(AudioResample_Process(nullptr, inBuf, 8, &consumed, outBuf, 64, &produced), E_POINTER);
}

// Filter length, polyphase terms and delay show in the output: an impulse
// comes out centred where the filter delay of half the filter length (in
// input frames) puts it, and a fresh instance produces n x L / M frames.
TEST(Resampler, FilterGeometry) {
  // Impulse positions are chosen so that the division comes out whole and the peak falls exactly
  // on an output frame. For 48 to 16 kHz with 64 taps, (301 + 32) * 1 / 3 = 111; for 16 to 48 kHz
  // with half length 10, (100 + 10) * 3 / 1 = 330.
  struct Case {
    const char* what;
    uint32_t inRate, outRate, quality, type;
    uint32_t impulseAt;  // input frame
    uint32_t peakAt;     // output frame = (impulseAt + halfLen) x L / M
    int32_t n, outFrames;
  };
  const Case cases[] = {
      {"48k->16k q1 float, 64 taps", 48000, 16000, 1, AUDIO_RESAMPLE_FLOAT32, 301, 111, 480, 160},
      {"48k->16k q0 int16, 32 taps", 48000, 16000, 0, AUDIO_RESAMPLE_INT16, 299, 105, 480, 160},
      {"44.1k->16k q1 float, L 160 M 441", 44100, 16000, 1, AUDIO_RESAMPLE_FLOAT32, 409, 160, 441, 160},
      {"16k->48k q1 float, half 10", 16000, 48000, 1, AUDIO_RESAMPLE_FLOAT32, 100, 330, 160, 480},
      {"16k->48k q1 int16, half 12", 16000, 48000, 1, AUDIO_RESAMPLE_INT16, 100, 336, 160, 480},
      {"48k->8k q1 float, half 60", 48000, 8000, 1, AUDIO_RESAMPLE_FLOAT32, 300, 60, 480, 80},
      {"44.1k->44k q1 float", 44100, 44000, 1, AUDIO_RESAMPLE_FLOAT32, 429, 440, 441, 440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PCMFormat in = rsF32(c.inRate), out = rsF32(c.outRate);
    RsPtr rs = rsMake(in, out, c.quality, c.type);
    EXPECT_EQ(AudioResample_GetOutputSize(rs.get(), 0), 0);
    EXPECT_EQ(AudioResample_GetOutputSize(rs.get(), c.n), c.outFrames);
    // A tenth of a second of silence around the impulse, long enough for the delayed peak and the
    // frame after it to be produced.
    std::vector<double> x(c.inRate / 10, 0.0);
    x[c.impulseAt] = 0.5;
    std::vector<double> y = rsDecode(out, rsProcessAll(rs.get(), in, out, rsEncode(in, x)));
    ASSERT_GT(y.size(), c.peakAt + 1);
    const size_t peak = std::max_element(y.begin(), y.end()) - y.begin();
    EXPECT_EQ(peak, c.peakAt);
    // A symmetric filter: the neighbours of the centre match.
    EXPECT_NEAR(y[c.peakAt - 1], y[c.peakAt + 1], 2.0 / 32768);
    AudioResample_Reset(rs.get());
    // Same prediction as for the fresh instance above, so the impulse run must leave nothing in
    // the position that the reset does not clear.
    EXPECT_EQ(AudioResample_GetOutputSize(rs.get(), c.n), c.outFrames);
  }
}

TEST(Resampler, FirstBlockOfEveryCallGivesItsShare) {
  const PCMFormat in = rsF32(48000), out = rsF32(16000);
  RsPtr rs = rsMake(in, out, 1, AUDIO_RESAMPLE_FLOAT32);
  // The output buffer has room for 480 frames while 160 are due, so the capacity never decides how
  // much a call gives.
  std::vector<float> block(480, 0.25f), y(480);
  for (int i = 0; i < 5; ++i) {
    uint32_t consumed = 0, produced = 0;
    ASSERT_EQ(AudioResample_Process(rs.get(), block.data(), 480 * 4, &consumed, y.data(), 480 * 4, &produced), S_OK);
    EXPECT_EQ(consumed, 480u * 4);
    // Holds for the first call too: the filter delay does not shorten the first block, and the
    // ratio of 3 gives 480 / 3 frames each time.
    EXPECT_EQ(produced, 160u * 4);
  }
}

// Channel mapping: equal rates pass samples through without delay.
TEST(Resampler, ChannelMapping) {
  {
    SCOPED_TRACE("16-bit stereo to mono, equal rates: (l + r) >> 1");
    const PCMFormat in = rsI16(48000, 2), out = rsI16(48000, 1);
    RsPtr rs = rsMake(in, out, 1, AUDIO_RESAMPLE_FLOAT32);
    const int16_t x[] = {100, 201, -3, 0, 32767, 32767, -32768, -32768, -1, 0};
    int16_t y[5] = {};
    uint32_t consumed = 0, produced = 0;
    ASSERT_EQ(AudioResample_Process(rs.get(), x, sizeof(x), &consumed, y, sizeof(y), &produced), S_OK);
    ASSERT_EQ(produced, sizeof(y));
    // The shift rounds down, not towards zero: -3 + 0 gives -2 and -1 + 0 gives -1, while 301
    // gives 150. The full-scale pairs show that the sum is formed in more than 16 bits, since
    // 32767 + 32767 must come back as 32767.
    const int16_t expect[] = {150, -2, 32767, -32768, -1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(y[i], expect[i]) << i;
  }
  {
    SCOPED_TRACE("float mono to 16-bit stereo: both channels carry the sample");
    const PCMFormat in = rsF32(16000, 1), out = rsI16(16000, 2);
    RsPtr rs = rsMake(in, out, 1, AUDIO_RESAMPLE_INT16);
    const float x[] = {0.5f, -0.25f, 1.0f};
    int16_t y[6] = {};
    uint32_t consumed = 0, produced = 0;
    ASSERT_EQ(AudioResample_Process(rs.get(), x, sizeof(x), &consumed, y, sizeof(y), &produced), S_OK);
    // 0.5 * 32768 = 16384 is exact; 1.0 would be 32768 and is limited to 32767.
    const int16_t expect[] = {16384, 16384, -8192, -8192, 32767, 32767};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(y[i], expect[i]) << i;
  }
  {
    SCOPED_TRACE("mono to 6 channels with a rate change: channels 2..5 untouched");
    const PCMFormat in = rsF32(16000, 1), out = rsF32(48000, 6);
    RsPtr rs = rsMake(in, out, 1, AUDIO_RESAMPLE_FLOAT32);
    std::vector<float> x(160);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(0.3f * i);
    // Filled with a value the sine cannot reach, so that a write to channels 2..5 is noticed.
    // Callers must not expect silence in those channels.
    std::vector<float> y(480 * 6, 7.0f);
    uint32_t consumed = 0, produced = 0;
    ASSERT_EQ(AudioResample_Process(rs.get(), x.data(), 160 * 4, &consumed, y.data(), 480 * 6 * 4, &produced), S_OK);
    ASSERT_EQ(produced, 480u * 6 * 4);
    double energy = 0;
    for (size_t f = 0; f < 480; ++f) {
      EXPECT_EQ(y[f * 6], y[f * 6 + 1]);
      energy += y[f * 6] * y[f * 6];
      for (int c = 2; c < 6; ++c) ASSERT_EQ(y[f * 6 + c], 7.0f) << f;
    }
    // Rules out an all-zero output, which would also pass the check that both channels are equal.
    EXPECT_GT(energy, 1.0);
  }
  {
    SCOPED_TRACE("4 to 3 channels, 44.1k to 48k: the first three channels are filtered apart");
    const PCMFormat in = rsF32(44100, 4), out = rsF32(48000, 3);
    RsPtr rs = rsMake(in, out, 1, AUDIO_RESAMPLE_FLOAT32);
    // Channel 1 is left silent, so any tone found there has leaked from a neighbour. The 0.2 s of
    // input give 9600 output frames.
    std::vector<double> x(8820 * 4, 0.0);
    for (size_t f = 0; f < 8820; ++f) {
      x[f * 4 + 0] = 0.5 * std::sin(kRsTestTwoPi * 1000 * f / 44100);
      x[f * 4 + 2] = 0.25 * std::sin(kRsTestTwoPi * 3000 * f / 44100);
      x[f * 4 + 3] = 0.9;  // dropped
    }
    std::vector<double> y = rsDecode(out, rsProcessAll(rs.get(), in, out, rsEncode(in, x)));
    ASSERT_EQ(y.size(), 9600u * 3);
    // Measuring starts 10 ms into the output, past the start-up of the filter, and spans 4800
    // frames, a whole number of cycles for both 1000 and 3000 Hz.
    EXPECT_NEAR(rsToneAmplitude(y, 480, 4800, 3, 0, 1000, 48000), 0.5, 0.005);
    EXPECT_NEAR(rsToneAmplitude(y, 480, 4800, 3, 2, 3000, 48000), 0.25, 0.005);
    EXPECT_LT(rsToneAmplitude(y, 480, 4800, 3, 1, 1000, 48000), 1e-6);
  }
}

// Output capacity smaller than the computable output: the rest of the input
// stays unconsumed, is presented again, and the result matches one call. A
// call without input returns what the buffered input still allows.
TEST(Resampler, CapacityLimitedCallsContinueSeamlessly) {
  const PCMFormat in = rsI16(44100, 2), out = rsI16(48000, 2);
  const std::vector<uint8_t> input = rsEncode(in, rsNoise(44100 * 2, 0.7, 3));
  RsPtr ref = rsMake(in, out, 1, AUDIO_RESAMPLE_INT16);
  const std::vector<uint8_t> expected = rsProcessAll(ref.get(), in, out, input);

  RsPtr rs = rsMake(in, out, 1, AUDIO_RESAMPLE_INT16);
  std::vector<uint8_t> got;
  size_t offset = 0;
  // 333 output frames use up about 306 input frames, since 333 * 147 / 160 = 305.9, while up to
  // 4000 are offered, so calls come back with most of the input unconsumed.
  const uint32_t capacity = 333 * rsFrameBytes(out);
  std::vector<uint8_t> buf(capacity);
  int zeroInputCalls = 0;
  int partialCalls = 0;
  while (got.size() < expected.size()) {
    const uint32_t inBytes = static_cast<uint32_t>(std::min<size_t>(4000 * rsFrameBytes(in), input.size() - offset));
    uint32_t consumed = 0, produced = 0;
    ASSERT_EQ(AudioResample_Process(rs.get(), input.data() + offset, inBytes, &consumed, buf.data(), capacity,
                                    &produced),
              S_OK);
    if (inBytes == 0) ++zeroInputCalls;
    // Guards the loop against running forever: a call must either give output or take all of its
    // input.
    ASSERT_TRUE(produced > 0 || consumed == inBytes);
    partialCalls += consumed < inBytes;
    // Advances by what was taken, not by what was offered; the remainder is presented again in the
    // next round.
    offset += consumed;
    got.insert(got.end(), buf.begin(), buf.begin() + produced);
  }
  EXPECT_EQ(offset, input.size());
  // The instance can take in the last input before all the output it allows has been fetched, so
  // the tail has to come from calls with no input. Without such a call in the run, that path would
  // be untested.
  EXPECT_GT(zeroInputCalls, 0);
  EXPECT_GT(partialCalls, 0);
  EXPECT_EQ(got, expected);
  uint32_t consumed = 0, produced = 0;
  // Once everything has been fetched, another call without input gives nothing; buffered input is
  // not used twice.
  ASSERT_EQ(AudioResample_Process(rs.get(), input.data(), 0, &consumed, buf.data(), capacity, &produced), S_OK);
  EXPECT_EQ(produced, 0u);
}

// Random block sizes give the output of one call over the whole input, past
// the position rebase at 2^20 frames; GetOutputSize predicts every call.
// Float-to-16-bit conversions may differ by one step: the fast conversion
// truncates the last count % 8 samples of each batch instead of rounding.
TEST(Resampler, BlockSizesDoNotChangeTheOutput) {
  struct Case {
    const char* what;
    PCMFormat in, out;
    uint32_t quality, type;
    double tolerance;  // in output steps
  };
  const Case cases[] = {
      {"48k->16k float mono", rsF32(48000), rsF32(16000), 1, AUDIO_RESAMPLE_FLOAT32, 0},
      {"44.1k->48k int16 stereo", rsI16(44100, 2), rsI16(48000, 2), 1, AUDIO_RESAMPLE_INT16, 0},
      {"16k->48k float->int16 mono", rsF32(16000), rsI16(48000), 1, AUDIO_RESAMPLE_FLOAT32, 1},
      {"48k float stereo->16k int16 mono, int16 kernel", rsF32(48000, 2), rsI16(16000), 0, AUDIO_RESAMPLE_INT16, 1},
      {"32k->44.1k float 4ch->3ch", rsF32(32000, 4), rsF32(44100, 3), 2, AUDIO_RESAMPLE_FLOAT32, 0},
      {"48k int16 3ch, equal rates", rsI16(48000, 3), rsI16(48000, 3), 1, AUDIO_RESAMPLE_FLOAT32, 0},
  };
  const size_t kFrames = 1100000;  // past 2^20 input frames
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> input = rsEncode(c.in, rsNoise(kFrames * c.in.numChannels, 0.9, 11));
    RsPtr whole = rsMake(c.in, c.out, c.quality, c.type);
    const std::vector<uint8_t> expected = rsProcessAll(whole.get(), c.in, c.out, input);

    RsPtr rs = rsMake(c.in, c.out, c.quality, c.type);
    std::mt19937 rng(5);
    std::uniform_int_distribution<uint32_t> pick(0, 5000);
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf;
    size_t offset = 0;
    const uint32_t ifb = rsFrameBytes(c.in), ofb = rsFrameBytes(c.out);
    while (offset < input.size()) {
      uint32_t n = pick(rng);
      // Values above 4000 become 0, 1 or 2, so about a fifth of the calls are nearly empty while
      // the rest spread up to 4000 frames.
      if (n > 4000) n = n % 3;  // some empty and one-frame calls
      n = static_cast<uint32_t>(std::min<size_t>(n, (input.size() - offset) / ifb));
      // Asked before the call, as the answer depends on the position and on the input already
      // buffered.
      const int32_t predicted = AudioResample_GetOutputSize(rs.get(), static_cast<int32_t>(n));
      // Four spare frames let an output longer than predicted show itself, and they keep the
      // buffer from being empty when 0 is predicted.
      buf.assign(size_t(predicted) * ofb + 4 * ofb, 0);
      uint32_t consumed = 0, produced = 0;
      ASSERT_EQ(AudioResample_Process(rs.get(), input.data() + offset, n * ifb, &consumed, buf.data(),
                                      static_cast<uint32_t>(buf.size()), &produced),
                S_OK);
      ASSERT_EQ(consumed, n * ifb);
      ASSERT_EQ(produced, uint32_t(predicted) * ofb);
      got.insert(got.end(), buf.begin(), buf.begin() + produced);
      offset += consumed;
    }
    ASSERT_EQ(got.size(), expected.size());
    if (c.tolerance == 0) {
      EXPECT_TRUE(got == expected);
    } else {
      const std::vector<double> a = rsDecode(c.out, got), b = rsDecode(c.out, expected);
      double worst = 0;
      // Differences are scaled to 16-bit steps, the unit of the tolerance, so 1 allows rounding
      // and truncation to disagree by a single count.
      for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]) * 32768);
      EXPECT_LE(worst, c.tolerance);
    }
  }
}

// One call over five minutes of a periodic input: the output must stay
// periodic sample for sample through every position rebase.
TEST(Resampler, FiveMinuteCallStaysPeriodic) {
  struct Case {
    const char* what;
    PCMFormat in, out;
    uint32_t type;
    // Both periods last the same time: 48 frames at 48 kHz and 16 at 16 kHz are 1 ms, 441 at 44.1
    // kHz and 480 at 48 kHz are 10 ms. Only then does the output repeat exactly.
    size_t inPeriod, outPeriod;  // frames
  };
  const Case cases[] = {
      {"48k->16k float mono", rsF32(48000), rsF32(16000), AUDIO_RESAMPLE_FLOAT32, 48, 16},
      {"44.1k->48k int16 stereo", rsI16(44100, 2), rsI16(48000, 2), AUDIO_RESAMPLE_INT16, 441, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Five minutes are 14.4 million frames at 48 kHz, more than 13 times the 2^20 frames after
    // which positions are rebased.
    const size_t frames = size_t(c.in.sampleRate) * 300;
    const std::vector<uint8_t> period = rsEncode(c.in, rsNoise(c.inPeriod * c.in.numChannels, 0.8, 17));
    std::vector<uint8_t> x(frames * rsFrameBytes(c.in));
    for (size_t i = 0; i < x.size(); ++i) x[i] = period[i % period.size()];
    RsPtr rs = rsMake(c.in, c.out, 1, c.type);
    const std::vector<uint8_t> y = rsProcessAll(rs.get(), c.in, c.out, x);
    const size_t ofb = rsFrameBytes(c.out);
    // Allows one second less than the full length, enough to show that the long call did not stop
    // early without fixing the exact count.
    ASSERT_GT(y.size() / ofb, size_t(c.out.sampleRate) * 299);
    const size_t periodBytes = c.outPeriod * ofb;
    const size_t settled = 4 * periodBytes;  // past the start-up transient
    size_t mismatches = 0;
    // Compares each byte with the one a period earlier. Starting one period after the settled
    // point keeps both sides out of the transient, and a position lost by a single frame would
    // show as a long run of mismatches.
    for (size_t b = settled + periodBytes; b < y.size(); ++b) mismatches += y[b] != y[b - periodBytes];
    EXPECT_EQ(mismatches, 0u);
  }
}

// Frequency response of every quality level on the capture paths (48 and
// 44.1 kHz to 16 kHz) and the upsampling path (16 to 48 kHz), with both
// kernels: tones in the passband keep their level; tones above the output's
// Nyquist frequency alias (down) and input tones leave images at the input
// rate +- the tone (up) at least the given level below the input tone. Quality
// 0 and 1 use a Hamming window (about 53 dB of stopband), quality 2 a
// Blackman window (about 74 dB), whose 16-bit coefficients limit its
// stopband to about 68 dB. The cutoffs (0.86, 0.93, 0.955 of the Nyquist
// band) put the transition band where each row's passband and rejected tones
// leave it out. One-second windows at integer frequencies make every
// component an exact bin.
struct RsQualityCase {
  const char* name;
  uint32_t inRate, outRate, quality;
  std::vector<double> passband;  // Hz, kept within passDb
  double passDb;
  std::vector<double> rejected;  // Hz, aliases or images at least rejectDb down
  double rejectDb, rejectDbInt16;
};

// Found by GoogleTest through the argument type, so a failing case is reported by its name instead
// of as raw bytes.
void PrintTo(const RsQualityCase& c, std::ostream* os) { *os << c.name; }

class ResamplerQuality : public ::testing::TestWithParam<RsQualityCase> {};

TEST_P(ResamplerQuality, PassbandAndRejection) {
  const RsQualityCase& c = GetParam();
  const PCMFormat in = rsF32(c.inRate), out = rsF32(c.outRate);
  const bool down = c.inRate > c.outRate;
  // Level (dB against the input tone) at `atHz` in the output for a tone at `hz`.
  auto level = [&](uint32_t type, double hz, double atHz) {
    // A new instance for each tone, so no history of the previous tone reaches the measurement.
    RsPtr rs = rsMake(in, out, c.quality, type);
    // One and a half seconds of input. The measurement skips the first quarter second of output
    // and takes one second, ending before the output runs out.
    const std::vector<double> x = rsTone(hz, c.inRate, c.inRate * 3 / 2, 0.5);
    const std::vector<double> y = rsDecode(out, rsProcessAll(rs.get(), in, out, rsEncode(in, x)));
    // The small addend stops the logarithm of zero: a perfectly silent bin reads as -240 dB
    // instead of minus infinity.
    return 20 * std::log10(rsToneAmplitude(y, c.outRate / 4, c.outRate, 1, 0, atHz, c.outRate) / 0.5 + 1e-12);
  };
  for (uint32_t type : {AUDIO_RESAMPLE_FLOAT32, AUDIO_RESAMPLE_INT16}) {
    SCOPED_TRACE(type == AUDIO_RESAMPLE_FLOAT32 ? "float kernel" : "int16 kernel");
    for (double hz : c.passband) {
      const double db = level(type, hz, hz);
      EXPECT_LE(std::fabs(db), c.passDb) << hz << " Hz: " << db << " dB";
    }
    const double limit = type == AUDIO_RESAMPLE_FLOAT32 ? c.rejectDb : c.rejectDbInt16;
    for (double hz : c.rejected) {
      std::vector<double> at;
      if (down) {
        // A tone above half the output rate folds back into the band. With 16 kHz output, 9600 Hz
        // folds to 16000 - 9600 = 6400 Hz, and 20000 Hz leaves a remainder of 4000 Hz, which is
        // already in the band.
        const double folded = std::fmod(hz, double(c.outRate));
        at.push_back(folded > c.outRate / 2 ? c.outRate - folded : folded);
      } else {
        // A 1000 Hz tone at 16 kHz input has its nearest images at 15000 and 17000 Hz. Those
        // around twice the input rate begin at 25000 Hz for the highest tone listed, beyond the
        // 24000 Hz the output can carry.
        for (double image : {c.inRate - hz, c.inRate + hz}) {
          if (image < c.outRate / 2) at.push_back(image);
        }
      }
      for (double atHz : at) {
        const double db = level(type, hz, atHz);
        EXPECT_LE(db, -limit) << hz << " Hz, at " << atHz << " Hz: " << db << " dB";
      }
    }
  }
}

// The gap between the last passband tone and the first rejected one must contain the transition
// band. For quality 1 at 16 kHz output the cutoff is 0.93 * 8000 = 7440 Hz; the row checks up to
// 6400 Hz and rejects from 9200 Hz. Moving a tone closer to the cutoff needs a matching change of
// its limit.
const RsQualityCase kRsQualityCases[] = {
    {"q0_48k_16k", 48000, 16000, 0, {50, 1000, 3000, 4000, 4800}, 0.2,
     {9600, 10400, 12000, 16000, 20000, 23000}, 53, 53},
    {"q1_48k_16k", 48000, 16000, 1, {50, 1000, 3000, 5000, 6000, 6400}, 0.2,
     {9200, 10000, 12000, 16000, 20000, 23000}, 55, 55},
    {"q2_48k_16k", 48000, 16000, 2, {50, 1000, 3000, 5000, 6000, 6800}, 0.1,
     {8800, 9200, 10000, 12000, 16000, 20000, 23000}, 74, 66},
    {"q0_44k1_16k", 44100, 16000, 0, {50, 1000, 3000, 4000, 4800}, 0.2,
     {9600, 10400, 12000, 16000, 20000, 22000}, 50, 50},
    {"q1_44k1_16k", 44100, 16000, 1, {50, 1000, 3000, 5000, 6000, 6400}, 0.2,
     {9200, 10000, 12000, 16000, 20000, 22000}, 55, 55},
    {"q2_44k1_16k", 44100, 16000, 2, {50, 1000, 3000, 5000, 6000, 6800}, 0.1,
     {8800, 9200, 10000, 12000, 16000, 20000, 22000}, 74, 66},
    {"q0_16k_48k", 16000, 48000, 0, {50, 1000, 3000, 4000, 4800}, 0.2, {1000, 3000, 5000, 5600}, 55, 55},
    {"q1_16k_48k", 16000, 48000, 1, {50, 1000, 3000, 5000, 6000}, 0.2, {1000, 3000, 5000, 6000, 7000}, 52, 52},
    {"q2_16k_48k", 16000, 48000, 2, {50, 1000, 3000, 5000, 6000, 6800}, 0.1, {1000, 3000, 5000, 6000, 6800}, 74, 72},
};

// The row names become parts of test names, so they have to be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Levels, ResamplerQuality, ::testing::ValuesIn(kRsQualityCases),
                         [](const ::testing::TestParamInfo<RsQualityCase>& info) { return info.param.name; });

TEST(Resampler, Timestamps) {
  const PCMFormat in = rsF32(48000), out = rsF32(16000);
  RsPtr rs = rsMake(in, out, 1, AUDIO_RESAMPLE_FLOAT32);
  std::vector<float> x(480, 0.f), y(480);
  uint32_t consumed = 0, produced = 0;
  const int64_t t0 = 123456789;
  AudioResample_SetInputTimestamp(rs.get(), t0);
  // With nothing processed yet the output time equals the input time; the delay of the filter is
  // not added.
  EXPECT_EQ(AudioResample_GetOutputTimestamp(rs.get()), t0);
  ASSERT_EQ(AudioResample_Process(rs.get(), x.data(), 480 * 4, &consumed, y.data(), 480 * 4, &produced), S_OK);
  EXPECT_EQ(AudioResample_GetOutputTimestamp(rs.get()), t0 + 100000);  // 160 frames at 16 kHz
  // The next block arrives 50 units late: the drift carries into the output.
  AudioResample_SetInputTimestamp(rs.get(), t0 + 100000 + 50);
  ASSERT_EQ(AudioResample_Process(rs.get(), x.data(), 480 * 4, &consumed, y.data(), 480 * 4, &produced), S_OK);
  // 200000 for the two blocks of 160 frames plus the 50 units by which the second block came late.
  EXPECT_EQ(AudioResample_GetOutputTimestamp(rs.get()), t0 + 200050);
  // Early by 3 units: the drift shrinks again.
  AudioResample_SetInputTimestamp(rs.get(), t0 + 200000 + 50 - 3);
  // No process call in between: setting the input time alone already moves the output time, from
  // 200050 to 200047 after t0.
  EXPECT_EQ(AudioResample_GetOutputTimestamp(rs.get()), t0 + 200047);
  AudioResample_Reset(rs.get());
  EXPECT_EQ(AudioResample_GetOutputTimestamp(rs.get()), 0);
  AudioResample_SetInputTimestamp(rs.get(), -5000);
  // After the reset even a negative time is taken over as it is, so there is no limit at zero and
  // no drift left from before.
  EXPECT_EQ(AudioResample_GetOutputTimestamp(rs.get()), -5000);
}

// Every vector kernel against the portable one on random and extreme data:
// 16-bit results bit for bit (their sums wrap alike), float results within
// rounding of a differently ordered sum.
TEST(ResamplerKernels, VariantsMatchPortable) {
  using namespace AEResample;
  const KernelTable& ref = portableKernels();
  // Holds only the variants this processor offers; the getters return null for the others, so the
  // test also runs where there is nothing to compare.
  std::vector<const KernelTable*> variants;
  if (sse2Kernels()) variants.push_back(sse2Kernels());
  if (avx2Kernels()) variants.push_back(avx2Kernels());
#if defined(__x86_64__)
  ASSERT_NE(sse2Kernels(), nullptr);
  // SSE2 belongs to every x86-64 processor, so it must exist there, and the kernel in use must be
  // the widest one available.
  EXPECT_STREQ(activeKernels().name, avx2Kernels() ? "avx2" : "sse2");
#endif
  struct Shape {
    uint32_t channels, filterLen, L, M;
  };
  const Shape shapes[] = {{1, 64, 1, 3}, {1, 32, 160, 441}, {1, 24, 3, 1}, {1, 20, 3, 1}, {1, 40, 7, 5}, {1, 8, 1, 1}, {2, 12, 3, 1},
                          {2, 24, 160, 147}, {2, 64, 1, 3}, {2, 8, 3, 2}, {3, 16, 5, 7}, {6, 24, 2, 1}};
  std::mt19937 rng(1234);
  for (const KernelTable* v : variants) {
    for (const Shape& s : shapes) {
      for (bool int16 : {false, true}) {
        // The 16-bit kernels are exercised only with lengths that are multiples of 8, so the
        // shapes with 12 and 20 taps run in float alone.
        if (int16 && s.filterLen % 8 != 0) continue;
        SCOPED_TRACE(testing::Message() << v->name << " P " << s.channels << " N " << s.filterLen << " L " << s.L
                                        << " M " << s.M << (int16 ? " int16" : " float"));
        // For stereo each coefficient is stored twice in a row, so that it lines up with the
        // interleaved left and right samples.
        const uint32_t repeat = s.channels == 2 ? 2 : 1;
        const uint32_t count = 301;
        // Enough input for every output to read a full filter length. For 64 taps at 1 / 3 that is
        // 301 * 3 + 64 + 4 = 971 frames, where the last 4 cover the start offset and the division
        // that rounds down.
        const size_t srcFrames = size_t(count) * s.M / s.L + s.filterLen + 4;
        const size_t coefCount = size_t(s.L) * s.filterLen * repeat;
        std::vector<float> fsrc(srcFrames * s.channels), fcoef(coefCount);
        std::vector<int16_t> qsrc(srcFrames * s.channels), qcoef(coefCount);
        std::uniform_int_distribution<int> q(-32768, 32767);
        std::uniform_real_distribution<float> f(-1.f, 1.f);
        for (size_t i = 0; i < qsrc.size(); ++i) {
          // stretches of extremes, where 32-bit sums wrap
          const bool extreme = (i / 97) % 3 == 0;
          // Two products of -32768 by -32768 already make 2^31, one more than a signed 32-bit sum
          // can hold, so these stretches reach the wrapping on which all variants have to agree.
          qsrc[i] = extreme ? int16_t(-32768) : int16_t(q(rng));
          fsrc[i] = extreme ? 1e6f : f(rng);
        }
        for (size_t i = 0; i < coefCount; i += repeat) {
          const bool extreme = (i / 61) % 4 == 0;
          const int16_t qc = extreme ? int16_t(-32768) : int16_t(q(rng));
          const float fc = f(rng);
          for (uint32_t r = 0; r < repeat; ++r) {
            qcoef[i + r] = qc;
            fcoef[i + r] = fc;
          }
        }
        KernelArgs args;
        args.source = int16 ? static_cast<const void*>(qsrc.data()) : fsrc.data();
        args.coefs = int16 ? static_cast<const void*>(qcoef.data()) : fcoef.data();
        args.filterLen = s.filterLen;
        args.channels = s.channels;
        args.phaseStride = s.filterLen * repeat;
        args.upRate = s.L;
        // The advance per output is split into whole frames and a remainder in units of 1 / L. For
        // 160 / 441 it is 2 frames and 121 / 160; when upsampling by 3 it is 0 and 1 / 3, so
        // several outputs start at the same input frame.
        args.stepWhole = s.M / s.L;
        args.stepFrac = s.M % s.L;
        KernelCursor c0, c1;
        // Both cursors start off zero, at frame 1 and halfway through the phases, so a kernel that
        // ignored its start position would differ at once.
        c0.floorOffset = c1.floorOffset = 1;
        c0.phase = c1.phase = s.L / 2;
        const size_t outSamples = size_t(count) * s.channels;
        if (int16) {
          std::vector<int16_t> a(outSamples), b(outSamples);
          pickKernel(ref, true, s.channels, s.filterLen)(args, c0, a.data(), count);
          pickKernel(*v, true, s.channels, s.filterLen)(args, c1, b.data(), count);
          EXPECT_EQ(a, b);
        } else {
          std::vector<float> a(outSamples), b(outSamples);
          pickKernel(ref, false, s.channels, s.filterLen)(args, c0, a.data(), count);
          pickKernel(*v, false, s.channels, s.filterLen)(args, c1, b.data(), count);
          for (size_t i = 0; i < outSamples; ++i) {
            // A wide bound, scaled to the largest possible sum: for 64 taps it is 1e-5 * 1e6 * 64
            // = 640. It only suits windows that contain the huge samples.
            ASSERT_NEAR(a[i], b[i], 1e-5 * (1e6 * s.filterLen)) << i;
          }
          // Away from the huge samples the sums are of ordinary size.
          double worst = 0;
          for (size_t i = 0; i < outSamples; ++i) {
            // An output below 100 in size is taken as one whose window held no huge sample, and
            // the strict limit is applied to those alone.
            if (std::fabs(a[i]) < 100) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
          }
          EXPECT_LE(worst, 1e-5);
        }
        // The cursor tells where the next block has to continue, so a variant with correct samples
        // but a different end position would break the following call.
        EXPECT_EQ(c0.floorOffset, c1.floorOffset);
        EXPECT_EQ(c0.phase, c1.phase);
      }
    }
  }
}

}  // namespace
