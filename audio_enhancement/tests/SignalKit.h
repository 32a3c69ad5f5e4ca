#pragma once

// Test signals, rooms, metrics and yardstick harnesses for the echo and
// noise tests and benchmarks of the audio library. Everything is seeded and
// deterministic; signals are float samples at full scale +-1.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

struct EchoCanceller;
struct EchoSuppressor;
struct FilterBank;
struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace aetest {

// The rate and 10 ms frame most tests and benchmarks run at.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kHop = 480;
// Its processing band, 100 Hz ... 20 kHz in bins of 50 Hz.
constexpr int32_t kLowBin = 2, kHighBin = 400;

// ---- signals ----

// Speech-like audio: talk spurts and pauses (about half of the time active),
// syllables of a glottal pulse train with a moving F0 through three moving
// formant resonators, and unvoiced noise bursts. `activeRmsDbfs` is the RMS
// level over the active samples.
std::vector<float> speechLike(uint32_t sampleRate, double seconds, uint32_t seed, double activeRmsDbfs = -26.0);

// Speech of `text` from espeak-ng in `voice` (an espeak-ng voice name such
// as "en" or "en-us+f3"), resampled to `sampleRate` and scaled to
// `activeRmsDbfs` over its non-silent samples. Empty when espeak-ng cannot
// be run.
std::vector<float> espeakSpeech(const std::string& text, uint32_t sampleRate, double activeRmsDbfs = -26.0,
                                const std::string& voice = "en");
// `sentences` of espeak speech one after another, starting at the
// `firstSentence`th of the kit's five, until `seconds` are filled (pauses
// as espeak makes them), cut to length. Empty on failure.
std::vector<float> espeakSpeechFor(uint32_t sampleRate, double seconds, double activeRmsDbfs = -26.0,
                                   const std::string& voice = "en", size_t firstSentence = 0);

// A steady vowel /a/: a glottal pulse train at `f0` through formants at
// 700, 1220 and 2600 Hz, with a 0.5 % vibrato and jitter from cycle to
// cycle and a little breath noise, at `rmsDbfs`.
std::vector<float> vowel(uint32_t sampleRate, double seconds, double f0, double rmsDbfs);

// Gaussian white noise at `rmsDbfs`.
std::vector<float> whiteNoise(size_t count, double rmsDbfs, uint32_t seed);
// Pink noise (-3 dB per octave) at `rmsDbfs`.
std::vector<float> pinkNoise(size_t count, double rmsDbfs, uint32_t seed);
// Car-like noise: brown noise (-6 dB per octave) low-passed at 400 Hz, at
// `rmsDbfs`.
std::vector<float> carNoise(size_t count, uint32_t sampleRate, double rmsDbfs, uint32_t seed);
// A sine of `hz` at `amplitude`.
std::vector<float> sine(size_t count, uint32_t sampleRate, double hz, double amplitude);

// ---- rooms ----

// A synthetic room impulse response: a direct path of `directGain` after
// `delayMs`, followed by noise that decays by 60 dB in `rt60Ms`, starting at
// `tailLevel` of the direct path.
std::vector<float> roomResponse(uint32_t sampleRate, double delayMs, double rt60Ms, uint32_t seed,
                                double directGain = 0.5, double tailLevel = 0.05);
// x convolved with h (FFT), cut to the length of x.
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h);
// x delayed by `samples` (negative: advanced), zero-filled, same length.
std::vector<float> shifted(const std::vector<float>& x, long samples);
// a + b sample by sample (the shorter one zero-extended).
std::vector<float> mixed(const std::vector<float>& a, const std::vector<float>& b);

// ---- scenes ----

// Far-end single talk, then double talk, in real speech: a male espeak-ng
// voice at the far end played into a room (30 ms, RT60 250 ms) whose echo
// reaches the microphone at -26 dBFS active level, and, from `nearFrom`, a
// female voice at the near end at the same active level as the echo, over
// white noise at -65 dBFS. Empty signals when espeak-ng cannot be run.
struct DoubleTalkScene {
  std::vector<float> far, near, echo, mic;
  size_t nearFrom = 0;
};
DoubleTalkScene espeakDoubleTalk(uint32_t sampleRate, double singleTalkSeconds, double doubleTalkSeconds);

// ---- metrics ----

// 10 log10 of the energy of `mic` over that of `out` on [from, to).
double erleDb(const std::vector<float>& mic, const std::vector<float>& out, size_t from, size_t to);
// Mean over frames of `frame` samples on [from, to) of the per-frame ERLE,
// taking only frames whose microphone energy per sample exceeds
// `minMicPower`.
double segmentalErleDb(const std::vector<float>& mic, const std::vector<float>& out, size_t frame, size_t from,
                       size_t to, double minMicPower);
// Scale-invariant signal-to-distortion ratio of `estimate` against
// `reference` on [from, to).
double siSdrDb(const std::vector<float>& reference, const std::vector<float>& estimate, size_t from, size_t to);
// How far `reference` is scaled down in `estimate` on [from, to): minus 20
// log10 of the projection's scale (the one SI-SDR uses), in dB.
double attenuationDb(const std::vector<float>& reference, const std::vector<float>& estimate, size_t from,
                     size_t to);
// The active speech level (ITU-T P.56 method B: envelope thresholds with a
// 200 ms hangover and a 15.9 dB margin) in dB relative to full-scale RMS;
// -200 for silence.
double activeLevelDb(const std::vector<float>& x, uint32_t sampleRate, size_t from = 0, size_t to = SIZE_MAX);
// The delay in samples (0 ... maxLag) at which `estimate` best matches
// `reference` on [from, to): the lag of the largest normalised correlation.
size_t bestLag(const std::vector<float>& reference, const std::vector<float>& estimate, size_t maxLag, size_t from,
               size_t to);
// Energy per sample on [from, to).
double meanPower(const std::vector<float>& x, size_t from, size_t to);

// ---- sub-band processing ----

// One channel's analysis: each frame of N samples is shifted into the last
// 6N and analysed into N + 1 interleaved complex bins.
class SubbandAnalyzer {
 public:
  SubbandAnalyzer(uint32_t n, const float* window);
  ~SubbandAnalyzer();
  SubbandAnalyzer(const SubbandAnalyzer&) = delete;
  SubbandAnalyzer& operator=(const SubbandAnalyzer&) = delete;
  const float* analyze(const float* frame);
  const float* bins() const { return _bins.data(); }

 private:
  uint32_t _n;
  FilterBank* _bank;
  std::vector<float> _history, _bins;
};

// Microphone and speaker through analysis, the echo canceller, optionally
// the echo suppressor, and synthesis, as the instance runs them: 10 or 20 ms
// frames, the band from lowHz to highHz, the speaker history of historyMs,
// the suppressor fed the speaker frame of the canceller's lag, a far-end
// activity counter from the level floor tracker, the canceller phase, and a
// flat noise floor.
struct EchoChainConfig {
  uint32_t sampleRate = 48000;
  uint32_t frameLen = 10;
  int32_t windowType = 2;
  int32_t historyMs = 320;
  int32_t lowHz = 100;
  int32_t highHz = 20000;
  bool suppress = false;
  uint32_t suppressLevel = 2;
  int32_t dtMode = 0;
  float noisePower = 0.0f;  // per bin, in |X|^2 units
};

class EchoChain {
 public:
  explicit EchoChain(const EchoChainConfig& config);
  ~EchoChain();
  EchoChain(const EchoChain&) = delete;
  EchoChain& operator=(const EchoChain&) = delete;

  bool ok() const { return _ok; }
  uint32_t frameSamples() const { return _n; }
  // One frame of N samples each.
  void processFrame(const float* mic, const float* far, float* out);
  // Whole signals (equal lengths), frame by frame; the tail that is not a
  // whole frame stays zero.
  std::vector<float> run(const std::vector<float>& mic, const std::vector<float>& far);
  // Band energy (sum of |X|^2 over [lowBin, highBin)) of the last frame's
  // microphone and output spectra.
  double micBandEnergy() const;
  double outBandEnergy() const;
  EchoCanceller* canceller() { return _ec; }
  EchoSuppressor* suppressor() { return _es; }

 private:
  struct State;
  EchoChainConfig _config;
  uint32_t _n = 0;
  bool _ok = false;
  EchoCanceller* _ec = nullptr;
  EchoSuppressor* _es = nullptr;
  std::unique_ptr<State> _state;
};

// The noise path as the instance runs it on one channel: analysis with the
// bins outside the band zeroed, the noise estimator, the noise suppressor at `level` over the band, synthesis
// and, optionally, noise control on the output with the residual noise.
struct NoiseChainConfig {
  uint32_t sampleRate = 48000;
  uint32_t frameLen = 10;
  int32_t windowType = 2;
  int32_t lowHz = 100;
  int32_t highHz = 20000;
  uint32_t level = 2;
  bool noiseControl = false;
};

class NoiseChain {
 public:
  explicit NoiseChain(const NoiseChainConfig& config);
  ~NoiseChain();
  NoiseChain(const NoiseChain&) = delete;
  NoiseChain& operator=(const NoiseChain&) = delete;

  bool ok() const { return _ok; }
  uint32_t frameSamples() const { return _n; }
  // The delay of the output behind the input, in samples.
  size_t delay() const;
  void processFrame(const float* in, float* out);
  std::vector<float> run(const std::vector<float>& in);

 private:
  struct State;
  NoiseChainConfig _config;
  uint32_t _n = 0;
  bool _ok = false;
  std::unique_ptr<State> _state;
};

// The digital AGC as the instance runs it on one channel: analysis, the
// noise estimator, the output synthesised from the band and a band-limited
// copy (the AGC's analysis band) from a second synthesis bank; per frame
// the level test against the noise energy, the pitch and harmonicity tests
// on the copy, and the gain on the output.
class AgcChain {
 public:
  AgcChain(uint32_t sampleRate, uint32_t frameLen);
  ~AgcChain();
  AgcChain(const AgcChain&) = delete;
  AgcChain& operator=(const AgcChain&) = delete;

  bool ok() const { return _ok; }
  uint32_t frameSamples() const { return _n; }
  void processFrame(const float* in, float* out);
  std::vector<float> run(const std::vector<float>& in);
  float gain() const;
  // Frames in which the level and the pitch test passed.
  size_t voicedFrames() const;

 private:
  struct State;
  uint32_t _n = 0;
  bool _ok = false;
  std::unique_ptr<State> _state;
};

// ---- yardstick: SpeexDSP ----

// SpeexDSP's echo canceller with a tail of `tailMs`, optionally followed by
// its preprocessor with the echo state (residual echo suppression and
// denoise, and its AGC when `agc`), on 16-bit frames of `frameSamples`.
class SpeexEchoHarness {
 public:
  SpeexEchoHarness(uint32_t sampleRate, uint32_t frameSamples, uint32_t tailMs, bool preprocess, bool agc = false);
  ~SpeexEchoHarness();
  SpeexEchoHarness(const SpeexEchoHarness&) = delete;
  SpeexEchoHarness& operator=(const SpeexEchoHarness&) = delete;

  void processFrame(const int16_t* mic, const int16_t* far, int16_t* out);
  // Whole float signals through it, frame by frame.
  std::vector<float> run(const std::vector<float>& mic, const std::vector<float>& far);

 private:
  uint32_t _frame;
  SpeexEchoState_* _echo;
  SpeexPreprocessState_* _pre;
  std::vector<int16_t> _mic, _far, _out;
};

// SpeexDSP's preprocessor alone (denoise, optionally its AGC) on 16-bit
// frames of `frameSamples`.
class SpeexPreprocessHarness {
 public:
  SpeexPreprocessHarness(uint32_t sampleRate, uint32_t frameSamples, bool denoise, bool agc);
  ~SpeexPreprocessHarness();
  SpeexPreprocessHarness(const SpeexPreprocessHarness&) = delete;
  SpeexPreprocessHarness& operator=(const SpeexPreprocessHarness&) = delete;

  void processFrame(int16_t* frame);
  std::vector<float> run(const std::vector<float>& in);

 private:
  uint32_t _frame;
  SpeexPreprocessState_* _pre;
  std::vector<int16_t> _buffer;
};

}  // namespace aetest
