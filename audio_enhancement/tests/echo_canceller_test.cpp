/*
 * Tests the subband echo canceller on synthetic far-end and microphone signals, from its vector
 * kernels up to a whole chain on room echo. SpectraSource turns the two signals into spectra one
 * hop at a time; a test feeds these to EC_Process in frame order, since the filters carry state
 * from frame to frame, and then reads output, filters, ERLE and lag through the EC_ getters.
 * Several tests change the echo path or silence the speaker midway to see how a trained canceller
 * reacts. The last two check that the parallel runner matches serial calls and that processing a
 * frame allocates nothing.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "audio_enhancement/source/EchoCancellerKernels.h"
#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/SignalKit.h"
#include "kzplat/tests/AllocationCounter.h"

namespace {

using aetest::kHop;
using aetest::kRate;
// Bins run from 0 Hz to half the sample rate inclusive, hence the extra one. Spectra hold
// interleaved real and imaginary parts, so a buffer takes 2 * kBins floats and bin j sits at 2 * j
// and 2 * j + 1.
constexpr int32_t kBins = kHop + 1;
using aetest::kHighBin;
using aetest::kLowBin;

struct EchoCancellerDeleter {
  void operator()(EchoCanceller* ec) const { EC_Destroy(ec); }
};
using EchoCancellerPtr = std::unique_ptr<EchoCanceller, EchoCancellerDeleter>;

// Frames are 10 ms and bins 50 Hz apart, so the default history of 320 ms is 32 frames and a lag
// of one tap means 10 ms.
EchoCancellerPtr makeCanceller(int32_t historyMs = 320) {
  return EchoCancellerPtr(EC_Create(10, kBins, 50.0f, kLowBin, kHighBin, historyMs));
}

// Far end and microphone, analysed frame by frame with one window.
class SpectraSource {
 public:
  // Both analysers use the one window, which this object owns. Members are initialised in
  // declaration order, so _window must stay declared ahead of the two banks that take it.
  SpectraSource(std::vector<float> far, std::vector<float> mic)
      : _far(std::move(far)),
        _mic(std::move(mic)),
        _window(FilterBank_CreateWindow(6 * kHop, 2)),
        _farBank(kHop, _window),
        _micBank(kHop, _window) {}
  ~SpectraSource() { AlignedFree(_window); }
  size_t frames() const { return _far.size() / kHop; }
  // Analyses frame f (called in order).
  void next(size_t f) {
    _farBank.analyze(_far.data() + f * kHop);
    _micBank.analyze(_mic.data() + f * kHop);
  }
  const float* far() const { return _farBank.bins(); }
  const float* mic() const { return _micBank.bins(); }

 private:
  std::vector<float> _far, _mic;
  float* _window;
  aetest::SubbandAnalyzer _farBank, _micBank;
};

// storedFilter picks which of a bin's two filters is read. The result is the real parts followed
// by as many imaginary parts, cut to the tap count EC_GetFilter returns. The buffers hold 64 taps,
// twice what a 320 ms history needs.
std::vector<float> stored(const EchoCanceller* ec, int32_t bin, bool storedFilter) {
  std::vector<float> re(64), im(64);
  const int32_t taps = EC_GetFilter(ec, bin, storedFilter, re.data(), im.data());
  std::vector<float> both(re.begin(), re.begin() + taps);
  both.insert(both.end(), im.begin(), im.begin() + taps);
  return both;
}

std::vector<std::vector<float>> allFilters(const EchoCanceller* ec) {
  std::vector<std::vector<float>> all;
  for (int32_t j = kLowBin; j < kHighBin; ++j) {
    all.push_back(stored(ec, j, true));
    all.push_back(stored(ec, j, false));
  }
  return all;
}

TEST(EchoCancellerKernels, VectorLoopsMatchPortable) {
  const AEEchoCanceller::KernelTable& portable = AEEchoCanceller::portableKernels();
  const AEEchoCanceller::KernelTable& active = AEEchoCanceller::activeKernels();
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  const float big = 1e18f, tiny = std::numeric_limits<float>::denorm_min();
  for (uint32_t taps : {1u, 3u, 4u, 7u, 16u, 25u, 32u, 37u}) {
    for (int extreme = 0; extreme < 2; ++extreme) {
      std::vector<float> v[6];
      for (auto& a : v) {
        a.resize(taps);
        // The extreme pass mixes 1e18 with the smallest denormal. Products reach 1e36, and 74 of
        // them at 37 taps add up to about 7.4e37, below the float limit, so results stay finite
        // while tiny times tiny underflows to zero.
        for (float& x : a) x = extreme ? (rng() & 1 ? big : tiny) * (rng() & 2 ? 1.0f : -1.0f) : uniform(rng);
      }
      float p[4], q[4];
      portable.dualDot(v[0].data(), v[1].data(), v[2].data(), v[3].data(), v[4].data(), v[5].data(), taps, p);
      active.dualDot(v[0].data(), v[1].data(), v[2].data(), v[3].data(), v[4].data(), v[5].data(), taps, q);
      // Compares bits, not values, so the vector code has to round exactly as the portable loop
      // does; even 0 and -0 would differ.
      EXPECT_EQ(0, memcmp(p, q, sizeof p)) << active.name << " taps " << taps;
      std::vector<float> wr1 = v[0], wi1 = v[1], wr2 = v[0], wi2 = v[1];
      portable.update(wr1.data(), wi1.data(), v[4].data(), v[5].data(), taps, 0.3f, -0.7f);
      active.update(wr2.data(), wi2.data(), v[4].data(), v[5].data(), taps, 0.3f, -0.7f);
      EXPECT_EQ(wr1, wr2) << taps;
      EXPECT_EQ(wi1, wi2) << taps;
    }
  }
  // The portable dot product against a plain double-precision sum.
  std::vector<float> a(37), b(37), x(37), y(37);
  for (size_t i = 0; i < 37; ++i) a[i] = uniform(rng), b[i] = uniform(rng), x[i] = uniform(rng), y[i] = uniform(rng);
  float out[4];
  portable.dualDot(a.data(), b.data(), a.data(), b.data(), x.data(), y.data(), 37, out);
  // A complex product without conjugation: (a + ib)(x + iy) = (ax - by) + i(ay + bx). The same
  // filter was passed as both pairs, and the first pair's result is checked.
  double re = 0, im = 0;
  for (size_t i = 0; i < 37; ++i)
    re += double(a[i]) * x[i] - double(b[i]) * y[i], im += double(a[i]) * y[i] + double(b[i]) * x[i];
  EXPECT_NEAR(out[0], re, 1e-4);
  EXPECT_NEAR(out[1], im, 1e-4);
}

TEST(EchoCancellerTest, TapsAndRefusals) {
  // t1 is the history in whole frames and t2 half of it: 400 ms over 10 ms gives 40 and 20. A
  // history of 20 ms still gives 2 and 1, but 19 ms leaves one frame, whose half is 0, and is
  // refused. So are a reversed band, a highBin past the bin count and a frame length of 0.
  struct Case {
    int32_t frameLen, bins, lowBin, highBin, historyMs, t1, t2;  // t1 0: refused
  } cases[] = {
      {10, 481, 2, 400, 320, 32, 16}, {10, 481, 2, 400, 400, 40, 20}, {20, 961, 4, 800, 320, 16, 8},
      {10, 481, 2, 400, 20, 2, 1},    {10, 481, 2, 400, 19, 0, 0},    {10, 481, 2, 400, 0, 0, 0},
      {10, 481, 2, 400, -1, 0, 0},    {10, 481, 400, 2, 320, 0, 0},   {10, 481, 2, 482, 320, 0, 0},
      {0, 481, 2, 400, 320, 0, 0},
  };
  for (const Case& c : cases) {
    EchoCancellerPtr ec(EC_Create(c.frameLen, c.bins, 24000.0f / float(c.bins - 1), c.lowBin, c.highBin, c.historyMs));
    ASSERT_EQ(c.t1 != 0, ec != nullptr) << "history " << c.historyMs << " band " << c.lowBin << ".." << c.highBin;
    if (!ec) continue;
    int32_t t1 = 0, t2 = 0;
    EC_GetTaps(ec.get(), &t1, &t2);
    EXPECT_EQ(c.t1, t1);
    EXPECT_EQ(c.t2, t2);
  }
}

struct ErleCase {
  const char* name;
  bool espeak;
  double tailLevel;  // 0: a pure delay
};

class EchoCancellerErle : public ::testing::TestWithParam<ErleCase> {};

// Far-end single talk through a 60 ms delay and a room of RT60 250 ms, with
// microphone noise at -65 dBFS: the canceller takes the echo down by 20 dB
// once it has converged, and its lag is the room's delay.
TEST_P(EchoCancellerErle, ConvergesOnRoomEcho) {
  const ErleCase& c = GetParam();
  const std::vector<float> far = c.espeak ? aetest::espeakSpeechFor(kRate, 16.0) : aetest::speechLike(kRate, 16.0, 7);
  ASSERT_FALSE(far.empty()) << "espeak-ng did not run";
  const std::vector<float> room = aetest::roomResponse(kRate, 60.0, 250.0, 3, 0.5, c.tailLevel);
  const std::vector<float> mic = aetest::mixed(aetest::convolve(far, room), aetest::whiteNoise(far.size(), -65.0, 5));
  aetest::EchoChain chain(aetest::EchoChainConfig{});
  ASSERT_TRUE(chain.ok());
  const std::vector<float> out = chain.run(mic, far);
  // Measured from second 5 to second 15, which leaves the first five for convergence. The lag
  // checked below is 60 ms over 10 ms frames, tap 6.
  const double erle = aetest::erleDb(mic, out, 5 * kRate, 15 * kRate);
  EXPECT_GE(erle, 20.0) << c.name;
  EXPECT_EQ(6, EC_GetEchoDelayTap(chain.canceller())) << c.name;
  RecordProperty("erle_db", std::to_string(erle));
}

// Test names may hold just letters, digits and underscores, so the index serves as the name and
// the readable text goes into failure messages.
INSTANTIATE_TEST_SUITE_P(Signals, EchoCancellerErle,
                         ::testing::Values(ErleCase{"speech-like, room", false, 0.05},
                                           ErleCase{"espeak, room", true, 0.05},
                                           ErleCase{"speech-like, pure delay", false, 0.0}),
                         [](const ::testing::TestParamInfo<ErleCase>& info) { return std::to_string(info.index); });

// With nothing from the speaker the filters never move and the output is
// the microphone, both from a fresh start and once a trained canceller's
// history has drained.
TEST(EchoCancellerTest, SilentSpeakerLeavesFiltersAndMicrophone) {
  const size_t seconds = 3;
  std::vector<float> far = aetest::speechLike(kRate, double(seconds), 21);
  std::fill(far.begin() + kRate, far.end(), 0.0f);  // the speaker stops after one second
  const std::vector<float> mic = aetest::mixed(aetest::shifted(far, 2880), aetest::whiteNoise(far.size(), -50.0, 22));
  for (bool fresh : {true, false}) {
    // In the fresh run the far end is silent from the start while the microphone still carries the
    // delayed speech, so a filter that moves has learned from the microphone alone. The trained
    // run hears one second of speech first.
    SpectraSource source(fresh ? std::vector<float>(far.size(), 0.0f) : far, mic);
    EchoCancellerPtr ec = makeCanceller();
    std::vector<float> out(2 * kBins);
    std::vector<std::vector<float>> before;
    // The second of speech is 100 frames. The other 40 cover the 32 frames of history and the 6
    // hops that the analysis window spans.
    const size_t drained = kRate / kHop + 40;  // the speaker's last frame has left the 32-frame history
    for (size_t f = 0; f < source.frames(); ++f) {
      source.next(f);
      // Taken before this frame is processed, so an update in this frame or a later one shows up
      // in the comparison at the end.
      if (f == drained) before = allFilters(ec.get());
      EC_Process(ec.get(), source.mic(), source.far(), out.data());
      if (f < drained) continue;
      for (int32_t j = kLowBin; j < kHighBin; ++j) {
        ASSERT_EQ(source.mic()[2 * j], out[2 * j]) << "frame " << f << " bin " << j;
        ASSERT_EQ(source.mic()[2 * j + 1], out[2 * j + 1]);
      }
    }
    const auto after = allFilters(ec.get());
    EXPECT_EQ(before, after) << (fresh ? "fresh" : "trained");
    if (fresh) {
      for (const auto& filter : after) {
        for (float v : filter) ASSERT_EQ(0.0f, v);
      }
    }
  }
}

// A canceller trained on one echo path, then given a microphone that holds
// no echo at all: filters that would add energy are not used, the bin
// passes the microphone, and no bin ever leaves more than it got.
TEST(EchoCancellerTest, NeverAddsEnergy) {
  const std::vector<float> far = aetest::speechLike(kRate, 4.0, 31);
  std::vector<float> mic = aetest::shifted(far, 2880);
  const std::vector<float> other = aetest::speechLike(kRate, 4.0, 32);
  std::copy(other.begin() + 2 * kRate, other.end(), mic.begin() + 2 * kRate);
  SpectraSource source(far, mic);
  EchoCancellerPtr ec = makeCanceller();
  std::vector<float> out(2 * kBins);
  size_t passed = 0;
  for (size_t f = 0; f < source.frames(); ++f) {
    source.next(f);
    EC_Process(ec.get(), source.mic(), source.far(), out.data());
    const float* outPower = EC_GetOutPower(ec.get());
    for (int32_t j = kLowBin; j < kHighBin; ++j) {
      const float yr = source.mic()[2 * j], yi = source.mic()[2 * j + 1];
      const float micPower = yr * yr + yi * yi;
      ASSERT_LE(outPower[j], micPower) << "frame " << f << " bin " << j;
      // Counts bins that pass the microphone through bit for bit once the echo is gone, two
      // seconds in. The energy check above could hold without this ever happening, so the count is
      // what shows that the fallback is used.
      if (f >= 2 * kRate / kHop && outPower[j] == micPower && out[2 * j] == yr && out[2 * j + 1] == yi) ++passed;
    }
    // The totals are sums over many bins and may round differently, so they get a margin of 0.01 %
    // that the single bins above do not.
    EXPECT_LE(EC_GetOutEnergy(ec.get()), EC_GetMicEnergy(ec.get()) * 1.0001f);
  }
  EXPECT_GT(passed, 1000u);
}

// The lag follows the stored filters' strongest tap, but only in frames
// whose ERLE is above 2 dB: a frame at or below it leaves the lag alone.
TEST(EchoCancellerTest, DelayTapMovesOnlyAboveTwoDecibels) {
  const std::vector<float> far = aetest::whiteNoise(8 * kRate, -30.0, 41);
  std::vector<float> mic = aetest::shifted(far, 2880);
  const std::vector<float> later = aetest::shifted(far, 1440);  // the path moves to 30 ms
  std::copy(later.begin() + 4 * kRate, later.end(), mic.begin() + 4 * kRate);
  mic = aetest::mixed(mic, aetest::whiteNoise(mic.size(), -60.0, 42));
  SpectraSource source(far, mic);
  EchoCancellerPtr ec = makeCanceller();
  std::vector<float> out(2 * kBins);
  int32_t previous = EC_GetEchoDelayTap(ec.get());
  size_t held = 0, moved = 0;
  bool saw6 = false;
  for (size_t f = 0; f < source.frames(); ++f) {
    source.next(f);
    EC_Process(ec.get(), source.mic(), source.far(), out.data());
    const float erle = EC_GetErleDb(ec.get());
    const int32_t tap = EC_GetEchoDelayTap(ec.get());
    if (erle <= 2.0f) {
      ASSERT_EQ(previous, tap) << "frame " << f << " erle " << erle;
      ++held;
    } else {
      // The strongest lag of the stored filters up to 8 kHz.
      std::vector<double> energy(32, 0.0);
      // At 50 Hz a bin, 160 bins reach 8 kHz. Energy is summed per lag across the bins, up to the
      // tap count returned for each, and on a tie the search below keeps the smaller lag.
      for (int32_t j = kLowBin; j < 160; ++j) {
        std::vector<float> re(32), im(32);
        const int32_t taps = EC_GetFilter(ec.get(), j, true, re.data(), im.data());
        for (int32_t m = 0; m < taps; ++m) energy[size_t(m)] += double(re[m]) * re[m] + double(im[m]) * im[m];
      }
      int32_t best = 0;
      for (int32_t m = 1; m < 32; ++m) best = energy[size_t(m)] > energy[size_t(best)] ? m : best;
      if (energy[size_t(best)] > 0.0) {
        ASSERT_EQ(best, tap) << "frame " << f;
      }
      ++moved;
    }
    saw6 = saw6 || (f < 4 * kRate / kHop && tap == 6);
    previous = tap;
  }
  EXPECT_TRUE(saw6);
  // 2880 samples at 48 kHz are 60 ms, tap 6, and 1440 samples are 30 ms, tap 3. The two counts
  // that follow make sure that both the holding and the following branch were exercised.
  EXPECT_EQ(3, previous);
  EXPECT_GT(held, 20u);
  EXPECT_GT(moved, 100u);
}

// The runner over the pool gives exactly the serial calls (which here
// process in place).
TEST(EchoCancellerTest, ParallelRunnerEqualsSerialCalls) {
  const std::vector<float> far = aetest::speechLike(kRate, 2.0, 51);
  const std::vector<float> micA = aetest::mixed(aetest::shifted(far, 2880), aetest::whiteNoise(far.size(), -50, 52));
  const std::vector<float> micB = aetest::mixed(aetest::shifted(far, 960), aetest::whiteNoise(far.size(), -50, 53));
  SpectraSource a(far, micA), b(far, micB);
  EchoCancellerPtr serial[2] = {makeCanceller(), makeCanceller()};
  EchoCancellerPtr parallel[2] = {makeCanceller(), makeCanceller()};
  EchoCanceller* raw[2] = {parallel[0].get(), parallel[1].get()};
  EchoCancellerParallel* runner = EC_ParallelCreate(raw, 2);
  ASSERT_NE(nullptr, runner);
  float bestErle = 0.0f;
  std::vector<float> inPlace[2], out[2] = {std::vector<float>(2 * kBins), std::vector<float>(2 * kBins)};
  for (size_t f = 0; f < a.frames(); ++f) {
    a.next(f);
    b.next(f);
    // Copies, because the in-place calls overwrite their input and the runner needs the untouched
    // spectra further down. Both microphones hear the same speaker, so the far end of a serves
    // both cancellers.
    inPlace[0].assign(a.mic(), a.mic() + 2 * kBins);
    inPlace[1].assign(b.mic(), b.mic() + 2 * kBins);
    EC_Process(serial[0].get(), inPlace[0].data(), a.far(), inPlace[0].data());
    EC_Process(serial[1].get(), inPlace[1].data(), a.far(), inPlace[1].data());
    const float* mics[2] = {a.mic(), b.mic()};
    float* outs[2] = {out[0].data(), out[1].data()};
    EC_ParallelProcess(runner, mics, a.far(), outs);
    bestErle = std::max(bestErle, EC_GetErleDb(parallel[0].get()));
    for (int c = 0; c < 2; ++c) {
      for (int32_t j = kLowBin; j < kHighBin; ++j) {
        ASSERT_EQ(inPlace[c][2 * j], out[c][2 * j]) << "frame " << f;
        ASSERT_EQ(inPlace[c][2 * j + 1], out[c][2 * j + 1]);
      }
      ASSERT_EQ(EC_GetErleDb(serial[c].get()), EC_GetErleDb(parallel[c].get()));
      ASSERT_EQ(EC_GetEchoDelayTap(serial[c].get()), EC_GetEchoDelayTap(parallel[c].get()));
    }
  }
  // Guards against a hollow match: cancellers that did nothing would agree too.
  EXPECT_GT(bestErle, 10.0f);
  // The runner works on cancellers it received as raw pointers, which the unique_ptrs still own,
  // so it has to go before they free them at the end of the test.
  EC_ParallelDestroy(runner);
  EXPECT_EQ(nullptr, EC_ParallelCreate(raw, 0));
}

// Once created, the canceller (alone and through the runner), the
// suppressor and the delay estimator allocate nothing per frame.
TEST(EchoCancellerTest, EchoPathAllocatesNothingPerFrame) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  const std::vector<float> far = aetest::speechLike(kRate, 1.0, 61);
  SpectraSource source(far, aetest::shifted(far, 2880));
  // The direct call and the runner get a canceller each; sharing one would push every frame
  // through its history twice.
  EchoCancellerPtr ec = makeCanceller(), ecParallel = makeCanceller();
  EchoCanceller* raw[1] = {ecParallel.get()};
  EchoCancellerParallel* runner = EC_ParallelCreate(raw, 1);
  EchoSuppressor* es = nullptr;
  ASSERT_EQ(S_OK, ES_Create(&es, kRate, 10, kLowBin, kHighBin, 50.0f, 2));
  EchoDelayEstimator* ede = EDE_Create(10, kRate, -1, -1);
  ASSERT_TRUE(runner && ede);
  const std::vector<float> noise(kHighBin - kLowBin, 1e-8f);
  std::vector<float> out(2 * kBins), parallelOut(2 * kBins);
  uint64_t allocations = 0;
  for (size_t f = 0; f < source.frames(); ++f) {
    source.next(f);
    allocations += KZPLAT::test::allocationsOnThisThreadDuring([&] {
      EC_Process(ec.get(), source.mic(), source.far(), out.data());
      const float* mics[1] = {source.mic()};
      float* outs[1] = {parallelOut.data()};
      EC_ParallelProcess(runner, mics, source.far(), outs);
      // Comes after EC_Process, whose ERLE and lag for this frame it takes. Its spectra start at
      // kLowBin instead of bin 0, in step with noise, which holds one value per bin of the band.
      ES_Process(es, source.mic() + 2 * kLowBin, source.far() + 2 * kLowBin, out.data() + 2 * kLowBin, noise.data(),
                 EC_GetErleDb(ec.get()), EC_GetEchoDelayTap(ec.get()), 1, 0, 3);
      EDE_Process(ede, source.mic(), source.far());
    });
  }
  EXPECT_EQ(0u, allocations);
  EDE_Destroy(ede);
  ES_Destroy(es);
  EC_ParallelDestroy(runner);
}

}  // namespace
