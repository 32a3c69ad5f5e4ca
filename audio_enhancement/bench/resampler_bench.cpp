// The polyphase resampler against the SpeexDSP resampler (quality 5) and
// libsoxr (low quality, its 16-bit preset) on the three common conversions:
// 48k->16k float mono (capture to wideband), 44.1k->48k 16-bit stereo (file
// playback) and 16k->48k float mono (wideband to playback). Each row runs
// 10 ms blocks and reports input frames per second, allocations per call,
// and its measured passband ripple and stop-band rejection (dB, against the
// input tone) as counters.
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "audio_enhancement/source/Resampler.h"

// Allocation counting by interposing the C allocator; sanitizer runtimes own
// the allocator themselves, so the count is off under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define RS_BENCH_COUNT_ALLOCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// The feature test sits in a nested #if because a compiler without __has_feature could not parse
// the call, even behind a false defined() in the same condition.
#define RS_BENCH_COUNT_ALLOCS 0
#endif
#endif
#ifndef RS_BENCH_COUNT_ALLOCS
#define RS_BENCH_COUNT_ALLOCS 1
#endif

namespace {
// Atomic because any thread may allocate, and constant-initialised, so allocations made before
// other static initialisers run are counted correctly. Relaxed order suffices, as the value orders
// no other memory.
std::atomic<uint64_t> gRsBenchAllocs{0};
}  // namespace

#if RS_BENCH_COUNT_ALLOCS
extern "C" {
// glibc's own entry points. Forwarding to them keeps the replacements below from calling
// themselves, and since blocks still come from glibc's heap, free needs no replacement.
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void* malloc(size_t n) noexcept {
  gRsBenchAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
  gRsBenchAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
// Counts one per call, whether the block moves, grows in place or shrinks.
void* realloc(void* p, size_t n) noexcept {
  gRsBenchAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}  // extern "C"
#endif

namespace {

constexpr double kRsBenchTwoPi = 6.283185307179586;

struct RsBenchCase {
  uint32_t inRate, outRate, channels;
  // True for 16-bit integer samples, false for 32-bit float. Channels are interleaved in both.
  bool int16;
};

const RsBenchCase kRsDown{48000, 16000, 1, false};
const RsBenchCase kRsPlayback{44100, 48000, 2, true};
const RsBenchCase kRsUp{16000, 48000, 1, false};

// One streaming resampler behind a common push call: all of `inFrames` goes
// in, the frames written (at most `outCap`) come back.
class RsBenchEngine {
 public:
  virtual ~RsBenchEngine() = default;
  // Counts are frames, not samples: 10 ms of 44.1 kHz stereo is 441 frames but 882 samples.
  // Returning 0 is valid while a filter is still filling.
  virtual size_t process(const void* in, size_t inFrames, void* out, size_t outCap) = 0;
};

class RsBenchOurs : public RsBenchEngine {
 public:
  explicit RsBenchOurs(const RsBenchCase& c) {
    const uint32_t type = c.int16 ? PCM_FORMAT_PCM : PCM_FORMAT_IEEE_FLOAT;
    const uint32_t bits = c.int16 ? 16 : 32;
    const PCMFormat in{type, c.inRate, c.channels, PcmFormat_DefaultChannelMask(c.channels), bits, bits};
    PCMFormat out = in;
    out.sampleRate = c.outRate;
    AudioResample_Create(&_rs, &in, &out, AUDIO_RESAMPLE_QUALITY_MEDIUM,
                         c.int16 ? AUDIO_RESAMPLE_INT16 : AUDIO_RESAMPLE_FLOAT32);
    // Bytes of one sample across all channels, 2 * 16 / 8 = 4 for 16-bit stereo.
    // AudioResample_Process counts in bytes, so process() multiplies by this on the way in and
    // divides on the way out.
    _frameBytes = c.channels * bits / 8;
  }
  ~RsBenchOurs() override { AudioResample_Destroy(&_rs); }
  size_t process(const void* in, size_t inFrames, void* out, size_t outCap) override {
    uint32_t consumed = 0, produced = 0;
    AudioResample_Process(_rs, in, uint32_t(inFrames * _frameBytes), &consumed, out, uint32_t(outCap * _frameBytes),
                          &produced);
    return produced / _frameBytes;
  }

 private:
  AudioResample* _rs = nullptr;
  uint32_t _frameBytes = 0;
};

class RsBenchSpeex : public RsBenchEngine {
 public:
  explicit RsBenchSpeex(const RsBenchCase& c) : _c(c) {
    int err = 0;
    _st = speex_resampler_init(c.channels, c.inRate, c.outRate, 5, &err);
  }
  ~RsBenchSpeex() override { speex_resampler_destroy(_st); }
  size_t process(const void* in, size_t inFrames, void* out, size_t outCap) override {
    // SpeexDSP uses both lengths in two directions: available frames per channel on entry, frames
    // consumed and written on return. That makes outLen the result.
    spx_uint32_t inLen = spx_uint32_t(inFrames), outLen = spx_uint32_t(outCap);
    if (_c.int16) {
      speex_resampler_process_interleaved_int(_st, static_cast<const spx_int16_t*>(in), &inLen,
                                              static_cast<spx_int16_t*>(out), &outLen);
    } else {
      speex_resampler_process_interleaved_float(_st, static_cast<const float*>(in), &inLen, static_cast<float*>(out),
                                                &outLen);
    }
    return outLen;
  }

 private:
  RsBenchCase _c;
  SpeexResamplerState* _st = nullptr;
};

class RsBenchSoxr : public RsBenchEngine {
 public:
  explicit RsBenchSoxr(const RsBenchCase& c) {
    soxr_io_spec_t io = soxr_io_spec(c.int16 ? SOXR_INT16_I : SOXR_FLOAT32_I, c.int16 ? SOXR_INT16_I : SOXR_FLOAT32_I);
    // Without this flag dither noise could be added to 16-bit output and would count against the
    // measured rejection.
    io.flags = SOXR_NO_DITHER;
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_LQ, 0);
    soxr_error_t err = nullptr;
    _s = soxr_create(c.inRate, c.outRate, c.channels, &err, &io, &q, nullptr);
  }
  ~RsBenchSoxr() override { soxr_delete(_s); }
  size_t process(const void* in, size_t inFrames, void* out, size_t outCap) override {
    size_t idone = 0, odone = 0;
    soxr_process(_s, in, inFrames, &idone, out, outCap, &odone);
    return odone;
  }

 private:
  soxr_t _s = nullptr;
};

enum class RsBenchLib { kOurs, kSpeex, kSoxr };

std::unique_ptr<RsBenchEngine> rsBenchMake(RsBenchLib lib, const RsBenchCase& c) {
  switch (lib) {
    case RsBenchLib::kOurs: return std::make_unique<RsBenchOurs>(c);
    case RsBenchLib::kSpeex: return std::make_unique<RsBenchSpeex>(c);
    // Leaves the switch for the return below it, so the function returns an engine on every path.
    case RsBenchLib::kSoxr: break;
  }
  return std::make_unique<RsBenchSoxr>(c);
}

std::vector<uint8_t> rsBenchEncode(const RsBenchCase& c, const std::vector<double>& x) {
  std::vector<uint8_t> b(x.size() * (c.int16 ? 2 : 4));
  for (size_t i = 0; i < x.size(); ++i) {
    if (c.int16) {
      // Full scale is 32768, which positive samples cannot reach: 0.5 becomes 16384, while 1.0 is
      // clamped to 32767. Decoding divides by the same 32768, so the round trip adds no gain
      // error.
      const int16_t v = int16_t(std::clamp(std::lround(x[i] * 32768), -32768L, 32767L));
      std::memcpy(&b[i * 2], &v, 2);
    } else {
      const float v = float(x[i]);
      std::memcpy(&b[i * 4], &v, 4);
    }
  }
  return b;
}

// Channel 0 of a tone of `seconds` through a fresh engine in 10 ms blocks.
std::vector<double> rsBenchToneThrough(RsBenchLib lib, const RsBenchCase& c, double hz, double amp, int seconds) {
  std::vector<double> x(size_t(c.inRate) * seconds * c.channels);
  // Dividing the index by the channel count gives the frame, so all channels carry the same tone
  // and reading back channel 0 is enough.
  for (size_t i = 0; i < x.size(); ++i) x[i] = amp * std::sin(kRsBenchTwoPi * hz * double(i / c.channels) / c.inRate);
  const std::vector<uint8_t> in = rsBenchEncode(c, x);
  const size_t sampleBytes = c.int16 ? 2 : 4;
  // Room for twice the nominal output plus 64 frames, because a block may yield more or less than
  // its share. At 48 kHz output that is 1024 frames for a nominal 480.
  const size_t inBlock = c.inRate / 100, outCap = c.outRate / 50 + 64;
  std::vector<uint8_t> buf(outCap * c.channels * sampleBytes);
  std::vector<double> y;
  auto engine = rsBenchMake(lib, c);
  // Feeds whole blocks only and never drains the filter, so the output can end slightly short of
  // the nominal length. The measuring window stops at 1.5 s of a 2 s tone, which leaves room for
  // that.
  for (size_t at = 0; at + inBlock <= x.size() / c.channels; at += inBlock) {
    const size_t n = engine->process(&in[at * c.channels * sampleBytes], inBlock, buf.data(), outCap);
    for (size_t f = 0; f < n; ++f) {
      if (c.int16) {
        int16_t v;
        std::memcpy(&v, &buf[f * c.channels * 2], 2);
        y.push_back(v / 32768.0);
      } else {
        float v;
        std::memcpy(&v, &buf[f * c.channels * 4], 4);
        y.push_back(v);
      }
    }
  }
  return y;
}

// Energy at `hz` (an exact bin of the window) and in the whole window.
void rsBenchWindow(const std::vector<double>& y, size_t start, size_t n, double hz, double rate, double* tone,
                   double* total) {
  // Goertzel recursion: a two-state resonator tuned to `hz` yields a single DFT bin without a
  // whole transform. The bin is exact only if the window holds a whole number of cycles.
  const double w = kRsBenchTwoPi * hz / rate, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0, e = 0;
  for (size_t i = 0; i < n; ++i) {
    const double v = y[start + i];
    e += v * v;
    const double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
  // Bin magnitude back to amplitude, then to energy over the window, so it compares directly with
  // `total`. A pure tone of amplitude 0.5 over 48000 samples gives 0.125 * 48000 = 6000 for both.
  const double a = 2 * std::sqrt(re * re + im * im) / double(n);
  *tone = a * a / 2 * double(n);
  *total = e;
}

// Ripple: the largest deviation of tones up to 80 % of the narrower band.
// Rejection: downsampling, how far below the input tone the aliases of
// tones from 115 % of the output Nyquist frequency land; upsampling,
// everything but the tone (images) for tones up to 87.5 % of the input
// Nyquist frequency. One-second windows from 0.5 s, integer frequencies.
void rsBenchQuality(RsBenchLib lib, const RsBenchCase& c, double* rippleDb, double* rejectionDb) {
  // `ref` is the mean power of the input tone, 0.125, against which ripple and rejection are both
  // expressed.
  const double amp = 0.5, ref = amp * amp / 2;
  const double outRate = c.outRate, band = std::min(c.inRate, c.outRate) / 2.0;
  // Skipping half a second leaves out the filter's delay and start-up. A window of exactly one
  // second makes every integer frequency a whole number of cycles.
  const size_t start = c.outRate / 2, n = c.outRate;
  // Both hold the worst case over the tones tried. If `worst` stayed 0, the 1e-30 added before the
  // logarithm would cap the rejection at 300 dB.
  double ripple = 0, worst = 0;
  for (int k = 1; k <= 12; ++k) {
    // For 48 kHz to 16 kHz the band is 8000 Hz, so the twelve tones run from 533 Hz to 6400 Hz.
    const double hz = std::floor(0.8 * band * k / 12);
    const std::vector<double> y = rsBenchToneThrough(lib, c, hz, amp, 2);
    double tone = 0, total = 0;
    rsBenchWindow(y, start, n, hz, outRate, &tone, &total);
    // The ratio is the power gain at this tone. The absolute value makes loss and boost count
    // alike: an amplitude gain of 0.99 is about 0.09 dB of ripple.
    ripple = std::max(ripple, std::fabs(10 * std::log10(tone / n / ref)));
  }
  if (c.outRate < c.inRate) {
    const double nyq = c.outRate / 2.0;
    for (int k = 0; k < 12; ++k) {
      // For 48 kHz to 16 kHz the tones start near 9200 Hz and rise in steps of about 1233 Hz,
      // stopping one step short of the input's Nyquist frequency.
      const double hz = std::floor(1.15 * nyq + (c.inRate / 2.0 - 1.15 * nyq) * k / 12);
      const std::vector<double> y = rsBenchToneThrough(lib, c, hz, amp, 2);
      double tone = 0, total = 0;
      rsBenchWindow(y, start, n, hz, outRate, &tone, &total);
      // These tones lie above the output's Nyquist frequency, so whatever energy comes out is
      // unwanted and the total is taken whole. A ratio of 1e-8 reads as 80 dB.
      worst = std::max(worst, total / n / ref);
    }
  } else {
    const double top = 0.875 * c.inRate / 2;
    for (int k = 1; k <= 12; ++k) {
      const double hz = std::floor(top * k / 12);
      const std::vector<double> y = rsBenchToneThrough(lib, c, hz, amp, 2);
      double tone = 0, total = 0;
      rsBenchWindow(y, start, n, hz, outRate, &tone, &total);
      // Here the tone itself belongs in the output and is subtracted first. Rounding can make it
      // slightly larger than the total, hence the floor at 0.
      worst = std::max(worst, std::max(total - tone, 0.0) / n / ref);
    }
  }
  *rippleDb = ripple;
  *rejectionDb = -10 * std::log10(worst + 1e-30);
}

void BM_Resample(benchmark::State& state, RsBenchLib lib, RsBenchCase c) {
  // Measured once per row; the library calls a row several times while it
  // sizes the iteration count.
  struct Measured {
    // Library and rate pair form the lookup key. That is enough because the three conversions
    // differ in their rates; a case differing only in format or channels would pick up another
    // row's figures.
    RsBenchLib lib;
    uint32_t inRate, outRate;
    double ripple, rejection;
  };
  static std::vector<Measured> measured;
  double ripple = 0, rejection = 0;
  auto it = std::find_if(measured.begin(), measured.end(), [&](const Measured& m) {
    return m.lib == lib && m.inRate == c.inRate && m.outRate == c.outRate;
  });
  if (it != measured.end()) {
    ripple = it->ripple;
    rejection = it->rejection;
  } else {
    // Runs 24 tones of two seconds each through fresh engines, so it stays ahead of the allocation
    // snapshot and the timed loop.
    rsBenchQuality(lib, c, &ripple, &rejection);
    measured.push_back({lib, c.inRate, c.outRate, ripple, rejection});
  }

  // The fixed seed gives every library the same noise for a given conversion.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> x(size_t(c.inRate) * c.channels);
  for (double& v : x) v = u(rng);
  const std::vector<uint8_t> in = rsBenchEncode(c, x);
  const size_t sampleBytes = c.int16 ? 2 : 4;
  const size_t inBlock = c.inRate / 100, outCap = c.outRate / 50 + 64;
  std::vector<uint8_t> out(outCap * c.channels * sampleBytes);
  auto engine = rsBenchMake(lib, c);
  size_t at = 0, produced = 0;
  uint64_t calls = 0;
  // Taken after the engine and buffers exist, so their set-up is not charged to the calls. The
  // counter is process-wide, not per engine.
  const uint64_t allocsBefore = gRsBenchAllocs.load();
  for (auto _ : state) {
    produced += engine->process(&in[at * c.channels * sampleBytes], inBlock, out.data(), outCap);
    benchmark::DoNotOptimize(out.data());
    at += inBlock;
    // The noise lasts one second, or 100 blocks. After the last one reading restarts at frame 0,
    // while the engine keeps its filter state.
    if (at + inBlock > x.size() / c.channels) at = 0;
    ++calls;
  }
  const uint64_t allocs = gRsBenchAllocs.load() - allocsBefore;
  // Counting input frames makes the rates comparable between libraries even when a call returns a
  // varying number of output frames.
  state.SetItemsProcessed(int64_t(calls * inBlock));
  state.counters["ripple_dB"] = ripple;
  state.counters["rejection_dB"] = rejection;
  // With counting compiled out the counter is omitted instead of showing a misleading 0. The inner
  // test avoids dividing by zero calls.
  if (RS_BENCH_COUNT_ALLOCS) state.counters["allocs_per_call"] = calls ? double(allocs) / double(calls) : 0;
  benchmark::DoNotOptimize(produced);
}

// Rows are grouped by conversion so that the three libraries appear next to each other in the
// report.
BENCHMARK_CAPTURE(BM_Resample, ours_48k_16k_float_mono, RsBenchLib::kOurs, kRsDown);
BENCHMARK_CAPTURE(BM_Resample, speex5_48k_16k_float_mono, RsBenchLib::kSpeex, kRsDown);
BENCHMARK_CAPTURE(BM_Resample, soxrLQ_48k_16k_float_mono, RsBenchLib::kSoxr, kRsDown);
BENCHMARK_CAPTURE(BM_Resample, ours_44k1_48k_int16_stereo, RsBenchLib::kOurs, kRsPlayback);
BENCHMARK_CAPTURE(BM_Resample, speex5_44k1_48k_int16_stereo, RsBenchLib::kSpeex, kRsPlayback);
BENCHMARK_CAPTURE(BM_Resample, soxrLQ_44k1_48k_int16_stereo, RsBenchLib::kSoxr, kRsPlayback);
BENCHMARK_CAPTURE(BM_Resample, ours_16k_48k_float_mono, RsBenchLib::kOurs, kRsUp);
BENCHMARK_CAPTURE(BM_Resample, speex5_16k_48k_float_mono, RsBenchLib::kSpeex, kRsUp);
BENCHMARK_CAPTURE(BM_Resample, soxrLQ_16k_48k_float_mono, RsBenchLib::kSoxr, kRsUp);

}  // namespace
