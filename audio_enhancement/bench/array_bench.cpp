// Array processing and dereverberation per 10 ms frame at 48 kHz: WPE with
// one channel (single-channel mode) and four (multichannel mode), serial and
// over the pool; the switched beamformer on six microphones; source
// localization on a four-microphone line. SpeexDSP's preprocessor (noise
// suppression, 480-sample frames) runs in the same binary as a scale. One
// frame at 48 kHz lasts 10 ms: under 1 ms per frame is under 10 % of a core.
#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>

#include <vector>

#include "audio_enhancement/source/Beamformer.h"
#include "audio_enhancement/source/SourceLocalizer.h"
#include "audio_enhancement/source/Wpe.h"
#include "audio_enhancement/tests/ArraySignals.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

// One more bin than the hop, for both edges of the spectrum. Buffers hold two floats per bin.
constexpr int32_t kArrayBenchBins = aetest::kHop + 1;
// The number of bins from kLowBin up to, but not including, kHighBin. WPE_Create takes the low bin
// before this count, while BF1_Create and SL_Create take it after.
constexpr int32_t kArrayBenchE = aetest::kHighBin - aetest::kLowBin;

// Two seconds of a talker in a room reaching `mics` microphones, analysed.
struct ArrayBenchInput {
  std::vector<std::vector<float>> mics;
  // Indexed by frame, then microphone; each innermost vector is one spectrum.
  std::vector<std::vector<std::vector<float>>> frames;
  ArrayBenchInput(const aetest::ArrayGeometry& geometry, double azimuth) {
    const std::vector<float> speech = aetest::convolve(aetest::speechLike(aetest::kRate, 2.0, 3),
                                                       aetest::roomResponse(aetest::kRate, 2, 500, 4));
    mics = aetest::arrayCapture(speech, geometry, azimuth, aetest::kRate);
    // The noise has to be added before the analysis on the next line, or the spectra and the time
    // signals would no longer describe the same capture.
    aetest::addArrayNoise(mics, -60, 8);
    frames = aetest::arraySpectra(mics, aetest::kHop);
  }
};

void BM_WpeFrame(benchmark::State& state) {
  const int32_t channels = int32_t(state.range(0));
  const bool parallel = state.range(1) != 0;
  // Static, so the runs with different arguments share one capture. It has four microphones
  // throughout; a run with one channel reads just the first.
  static const ArrayBenchInput input(aetest::ArrayGeometry::line(4, 0.05), 60);
  WpeState* wpe = nullptr;
  // The last argument selects multichannel mode and has to agree with the choice between
  // WPE_ProcessMulti and WPE_ProcessSingle in the loop.
  if (WPE_Create(&wpe, channels, aetest::kHop, aetest::kLowBin, kArrayBenchE, aetest::kRate, parallel, 4,
                 channels > 1) != S_OK) {
    state.SkipWithError("WPE_Create failed");
    return;
  }
  std::vector<std::vector<float>> out(channels, std::vector<float>(2 * kArrayBenchBins));
  std::vector<const float*> in(channels);
  std::vector<float*> outs(channels);
  size_t f = 0;
  for (auto _ : state) {
    // The index wraps at the end of the capture while the WPE state carries on, so a long run sees
    // the same two seconds again and again.
    const auto& frame = input.frames[f++ % input.frames.size()];
    for (int32_t c = 0; c < channels; ++c) {
      in[c] = frame[c].data();
      outs[c] = out[c].data();
    }
    if (channels > 1) {
      WPE_ProcessMulti(wpe, in.data(), outs.data(), kArrayBenchBins);
    } else {
      WPE_ProcessSingle(wpe, in.data(), outs[0], kArrayBenchBins);
    }
    benchmark::DoNotOptimize(out[0].data());
  }
  WPE_Destroy(wpe);
}
BENCHMARK(BM_WpeFrame)->ArgNames({"channels", "parallel"})->Args({1, 0})->Args({4, 0})->Args({4, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_SwitchedBeamformerFrame(benchmark::State& state) {
  static const ArrayBenchInput input(aetest::ArrayGeometry::circle(6, 0.040), 120);
  SwitchedBeamformer* bf = nullptr;
  if (BF1_Create(&bf, 6, aetest::kHop, kArrayBenchE, aetest::kLowBin, aetest::kRate, 50.0f) != S_OK) {
    state.SkipWithError("BF1_Create failed");
    return;
  }
  std::vector<std::vector<float>> spectra(6);
  float* s[6];
  const float* t[6];
  size_t f = 0;
  for (auto _ : state) {
    // Starts at frame 5 so that the time pointer, five hops behind, stays inside the signal: the
    // first pass pairs spectrum 5 with sample 0, the next spectrum 6 with one hop later. The
    // capture must have more than five frames, or the modulus would be zero or wrap.
    const size_t i = 5 + f++ % (input.frames.size() - 5);
    // BF1_Process takes the spectra through non-const pointers, so it gets fresh copies and the
    // shared capture stays unchanged. The copying is kept out of the measured time.
    state.PauseTiming();
    for (int m = 0; m < 6; ++m) {
      spectra[m] = input.frames[i][m];
      s[m] = spectra[m].data();
      t[m] = input.mics[m].data() + (i - 5) * aetest::kHop;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(BF1_Process(bf, s, t));
  }
  BF1_Destroy(bf);
}
BENCHMARK(BM_SwitchedBeamformerFrame)->Unit(benchmark::kMicrosecond);

void BM_SourceLocalizerFrame(benchmark::State& state) {
  static const ArrayBenchInput input(aetest::ArrayGeometry::line(4, 0.05), 60);
  SourceLocalizer* sl = nullptr;
  if (SL_Create(&sl, 4, aetest::kHop, kArrayBenchE, aetest::kLowBin, aetest::kRate, 50, 0, nullptr, 2) != S_OK) {
    state.SkipWithError("SL_Create failed");
    return;
  }
  const float* s[4];
  size_t f = 0;
  for (auto _ : state) {
    const auto& frame = input.frames[f++ % input.frames.size()];
    // The localizer reads through const pointers, so the spectra are passed directly, without the
    // copies that the beamformer needs.
    for (int m = 0; m < 4; ++m) s[m] = frame[m].data();
    SL_Process(sl, s);
    // Part of the measured time: the figure is for processing a frame and updating the statistics
    // after it.
    SL_UpdateStatistics(sl, 1.0f, true);
  }
  SL_Destroy(sl);
}
BENCHMARK(BM_SourceLocalizerFrame)->Unit(benchmark::kMicrosecond);

void BM_SpeexPreprocessFrame(benchmark::State& state) {
  static const ArrayBenchInput input(aetest::ArrayGeometry::line(1, 0.05), 0);
  SpeexPreprocessState* pre = speex_preprocess_state_init(int(aetest::kHop), int(aetest::kRate));
  int on = 1;
  // The control call reads its value through a pointer, which is why the flag is a variable.
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  std::vector<int16_t> pcm(input.mics[0].size());
  // Converted once before the timed loop, so the figure leaves out the change from float to 16-bit
  // samples.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(input.mics[0][i] * 32767.0f);
  std::vector<int16_t> frame(aetest::kHop);
  // Whole frames only; a remainder shorter than one hop is dropped, which keeps the copy below
  // within the signal.
  const size_t frames = pcm.size() / aetest::kHop;
  size_t f = 0;
  for (auto _ : state) {
    // speex_preprocess_run overwrites its input, so each pass works on a copy. Without it, frames
    // would be denoised again after each wrap. This copy is timed.
    std::copy(pcm.begin() + (f % frames) * aetest::kHop, pcm.begin() + (f % frames + 1) * aetest::kHop, frame.begin());
    ++f;
    speex_preprocess_run(pre, frame.data());
    benchmark::DoNotOptimize(frame.data());
  }
  speex_preprocess_state_destroy(pre);
}
BENCHMARK(BM_SpeexPreprocessFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
