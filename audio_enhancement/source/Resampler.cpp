/*
 * Converts interleaved PCM between sample rates, channel counts and sample types with a polyphase
 * windowed-sinc filter. Creation designs the filter table and allocates the buffers; Process then
 * alternates between filling a source buffer, which keeps the filter's history across calls, and
 * producing output through a kernel or, at equal rates, a plain copy. Downmixing happens on the
 * way into that buffer, and the output stage does the remaining type and channel conversion.
 * Positions are integer input and output frame counts, so the phase stays exact. A separate set of
 * totals and timestamps dates the output.
 */
#include "audio_enhancement/source/Resampler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/Interleave.h"
#include "audio_enhancement/source/ResamplerKernels.h"

// The filter's coefficients and their lengths.
struct AudioResampleFilterParams {
  uint32_t uHalfFilterLen;
  uint32_t uFilterLen;  // N = 2 x uHalfFilterLen
  uint32_t uUpRate;     // L = output rate / gcd
  uint32_t uDownRate;   // M = input rate / gcd
  uint32_t repeat;      // R: each coefficient stored twice for stereo
  void* coefs;          // L phases x N taps x R, float or Q15
  bool bSupportSSE;
};

// The state carried from block to block. Positions count input and output
// frames since the last reset (or rebase); products with L and M are 64-bit.
struct AudioResampleFilterData {
  uint32_t phase;              // (uOutPosition x M) mod L
  const uint8_t* input;        // the current process call's input
  uint32_t inputFrames;
  uint32_t inputConsumed;
  uint8_t* sourceBuf;          // C frames x P channels of the internal type
  uint32_t capacity;           // C
  uint32_t uSourceBufUsed;
  int64_t iSrcPositionCeil;    // ceil(uOutPosition x M / L)
  int64_t iSrcStartPos;        // input index of the buffer's first frame
  int64_t uOutPosition;        // index of the next output frame
};

// Owns params, data and the three scratch buffers, besides the coefficients and source buffer held
// by the first two; AudioResample_Destroy frees them all. The output stage only borrows
// conversionScratch.
struct AudioResample {
  uint32_t inRate;
  uint32_t inChannels;  // I
  uint32_t inFrameBytes;
  uint32_t uInFormat;
  uint32_t outRate;
  uint32_t outChannels;  // O
  uint32_t outFrameBytes;
  uint32_t outFormatType;
  uint32_t uQuality;
  float cutoff;
  uint32_t eDataType;
  uint64_t inputTotal;
  uint64_t outputTotal;
  uint32_t procChannels;  // P = min(I, O)
  uint32_t channelMode;   // 0 mono, 1 stereo, 2 more
  // P times 2 bytes for Q15 or 4 for float, so a Q15 stereo frame takes 4 bytes.
  uint32_t internalFrameBytes;
  AEResample::KernelFn kernel;
  void* inputScratch;       // downmix before conversion, input sample type
  void* outputScratch;      // kernel output, internal type
  uint32_t outputScratchFrames;
  void* conversionScratch;  // the output stage's conversions
  InterleaveOutputStage stage;
  bool awaitingFirstTimestamp;
  int64_t lastInputTimestamp;
  double firstTimestamp;
  // Sum of the gaps between each input timestamp and the one expected from the block before it;
  // negative when stamps arrive early.
  double timestampDrift;
  double lastInputDuration;  // 100-ns units
  AudioResampleFilterParams* params;
  AudioResampleFilterData* data;
};

namespace {

constexpr size_t kRsAlign = 16;
// 2^20 positions times the largest rate term, 2^10, give 2^30. That is half of the 31-bit bound
// asserted in rsFilter, which leaves room for the output made between two rebases.
constexpr int64_t kRsRebaseLimit = 1048576;
constexpr uint32_t kRsMaxRateTerm = 1024;
constexpr uint64_t kRs32BitLimit = 0xFFFFFFFFull;

// Allocations until the one a test makes fail; at or below 0 none fails.
std::atomic<int> gRsFailCountdown{0};

void* rsAlloc(size_t bytes) {
  // The load only skips the countdown when no test armed it; the decision is
  // the one fetch_sub, so among allocations on several threads exactly one
  // takes the count from 1 to 0.
  if (gRsFailCountdown.load(std::memory_order_relaxed) > 0 &&
      gRsFailCountdown.fetch_sub(1, std::memory_order_relaxed) == 1) {
    return nullptr;
  }
  return AlignedMalloc(bytes, kRsAlign);
}

// Euclid's algorithm: 48000 and 44100 go through the remainders 3900, 1200, 300 and 0, giving 300
// and hence the reduced ratio 160/147.
uint32_t rsGcd(uint32_t a, uint32_t b) {
  while (b != 0) {
    uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

bool rsInternalIsFloat(const AudioResample* rs) { return rs->eDataType == AUDIO_RESAMPLE_FLOAT32; }

// Single precision as the reference design computes it; only the sine and
// cosine calls run in double.
HRESULT rsDesignFilter(AudioResample* rs) {
  AudioResampleFilterParams* fp = rs->params;
  const bool int16 = !rsInternalIsFloat(rs);
  const float ratio = static_cast<float>(rs->inRate) / static_cast<float>(rs->outRate);
  const float r = std::max(1.0f, ratio);
  const float q = static_cast<float>(rs->uQuality);
  // The length grows with the downsampling ratio because the cutoff falls by the same factor;
  // upsampling keeps r at 1. Rounding makes the total a multiple of 8 taps for Q15 and of 4 for
  // float.
  uint32_t half = int16 ? 4 * static_cast<uint32_t>(std::ceil(r * q * 0.25f))
                        : 2 * static_cast<uint32_t>(std::ceil(r * q * 0.5f));
  uint32_t n = 2 * half;
  // The common capture paths get the fully unrolled 32- and 64-tap kernels.
  if ((rs->inRate == 48000 || rs->inRate == 44100) && rs->outRate == 16000) {
    // For 48000 to 16000 in float, r = 3 and quality 10 give half = 2 x ceil(15) = 30, so 60 taps,
    // which is raised to 64 here.
    if (rs->uQuality == 10) n = 64;
    if (rs->uQuality == 5) n = 32;
    half = n / 2;
  }
  fp->uHalfFilterLen = half;
  fp->uFilterLen = n;

  float a0 = 0.54f, a1 = 0.46f, a2 = 0.f;
  // Hamming window weights by default, Blackman weights for the longest filter; the a2 term drops
  // out of the Hamming case.
  if (rs->uQuality == 20) {
    a0 = 0.42f;
    a1 = 0.5f;
    a2 = 0.08f;
  }

  const uint32_t g = rsGcd(rs->inRate, rs->outRate);
  const uint32_t L = rs->outRate / g;
  const uint32_t M = rs->inRate / g;
  fp->uUpRate = L;
  fp->uDownRate = M;
  // Besides capping L and M, this bounds L x n to 2^20 taps, the table size per stored copy. A
  // pair such as 44100 to 44099 shares no factor and is refused, since it would need 44099 phases.
  if (L > kRsMaxRateTerm || M > kRsMaxRateTerm || L > 1048576u / n) {
    AE_LOG_ROUTE(2, "AudioResample: rate ratio %u/%u out of range (L %u, M %u, taps %u)\n", rs->inRate,
                 rs->outRate, L, M, n);
    return E_INVALIDARG;
  }
  const uint32_t repeat = rs->channelMode == 1 ? 2 : 1;
  fp->repeat = repeat;
  const uint64_t tableBytes = uint64_t{L} * n * repeat * (int16 ? 2 : 4);
  if (tableBytes > kRs32BitLimit) return E_INVALIDARG;
  fp->coefs = rsAlloc(static_cast<size_t>(tableBytes));
  if (fp->coefs == nullptr) return E_OUTOFMEMORY;

  const float kPi = 3.1415927f;
  const float k2Pi = 6.2831855f;
  const float k4Pi = 12.566371f;
  // Cutoff in radians per input sample. Dividing by r puts it below the lower of the two Nyquist
  // limits: at 48000 to 16000 with cutoff 0.93 it is 0.31 pi.
  const float omega = kPi / r * rs->cutoff;
  const float nf = static_cast<float>(n);
  const float centre = static_cast<float>(n / 2);
  float* fcoefs = static_cast<float*>(fp->coefs);
  int16_t* qcoefs = static_cast<int16_t*>(fp->coefs);
  for (uint32_t p = 0; p < L; ++p) {
    // Phase p serves output instants that lie (L - p) / L of an input
    // period before the next input sample.
    const float f = p == 0 ? 0.f : static_cast<float>(L - p) / static_cast<float>(L);
    for (uint32_t m = 0; m < n; ++m) {
      const float t = static_cast<float>(m) + f;
      const float w = a0 - a1 * static_cast<float>(std::cos(static_cast<double>(k2Pi * t / nf))) +
                      a2 * static_cast<float>(std::cos(static_cast<double>(k4Pi * t / nf)));
      const float x = t - centre;
      // At the centre the sinc would be 0/0; its limit there is omega / pi.
      const float h = x == 0.f ? w * omega / kPi
                               : w * static_cast<float>(std::sin(static_cast<double>(x * omega))) / (x * kPi);
      // Phases follow one another, each with n taps stored `repeat` times. The phaseStride passed
      // to the kernel in rsFilter has to match this layout.
      const size_t at = (size_t{p} * n + m) * repeat;
      for (uint32_t k = 0; k < repeat; ++k) {
        if (int16) {
          long v = std::lround(h * 32768.0f);
          // Q15 cannot hold +1.0, so a product of 32768 becomes 32767 instead of wrapping to
          // -32768.
          qcoefs[at + k] = static_cast<int16_t>(std::clamp(v, -32768L, 32767L));
        } else {
          fcoefs[at + k] = h;
        }
      }
    }
  }
  return S_OK;
}

// Starts with a full window of silence, frames -half to half - 1, so that output 0 already has its
// history. The first real input frame therefore lands at position half, which delays the signal by
// half a filter length. At equal rates half is 0 and the buffer starts empty.
void rsResetFilterData(AudioResample* rs) {
  AudioResampleFilterData* d = rs->data;
  const uint32_t half = rs->params->uHalfFilterLen;
  // Clears the whole allocation, which AudioResample_Create sizes at 4 bytes per sample whatever
  // the internal type.
  std::memset(d->sourceBuf, 0, size_t{d->capacity} * rs->procChannels * 4);
  d->phase = 0;
  d->input = nullptr;
  d->inputFrames = 0;
  d->inputConsumed = 0;
  d->uSourceBufUsed = 2 * half;
  d->iSrcStartPos = -static_cast<int64_t>(half);
  d->iSrcPositionCeil = 0;
  d->uOutPosition = 0;
}

// Appends n input frames to the source buffer in the internal type: reduced
// to O channels first (in the input type) when O < I.
void rsAppend(AudioResample* rs, const uint8_t* src, uint32_t n, uint8_t* dst) {
  const bool inFloat = rs->uInFormat == PCM_FORMAT_IEEE_FLOAT;
  const uint32_t I = rs->inChannels;
  const uint32_t O = rs->outChannels;
  const void* s = src;
  uint32_t ch = I;
  if (O < I) {
    if (inFloat) {
      float* scr = static_cast<float*>(rs->inputScratch);
      const float* in = reinterpret_cast<const float*>(src);
      if (O == 1) Interleave_FloatToMono(scr, in, n, I);
      else if (O == 2) Interleave_FloatToStereo(scr, in, n, I);
      else Interleave_CopyChannelsFloat(scr, in, n, I, O);
    } else {
      int16_t* scr = static_cast<int16_t*>(rs->inputScratch);
      const int16_t* in = reinterpret_cast<const int16_t*>(src);
      if (O == 1) Interleave_Int16ToMono(scr, in, n, I);
      else if (O == 2) Interleave_Int16ToStereo(scr, in, n, I);
      else Interleave_CopyChannelsInt16(scr, in, n, I, O);
    }
    s = rs->inputScratch;
    ch = O;
  }
  const uint32_t count = n * ch;
  if (inFloat == rsInternalIsFloat(rs)) {
    std::memcpy(dst, s, size_t{count} * (inFloat ? 4 : 2));
  } else if (inFloat) {
    Interleave_FloatToInt16(reinterpret_cast<int16_t*>(dst), static_cast<const float*>(s), count, true);
  } else {
    Interleave_Int16ToFloat(reinterpret_cast<float*>(dst), static_cast<const int16_t*>(s), count, true);
  }
}

// Drops the frames no future output needs, appends as much input as fits,
// and keeps the positions small.
void rsFill(AudioResample* rs) {
  AudioResampleFilterData* d = rs->data;
  const AudioResampleFilterParams* fp = rs->params;
  const uint32_t fb = rs->internalFrameBytes;
  // The next output's window begins at iSrcPositionCeil - half, so earlier frames are finished
  // with. After this step the buffer starts exactly at that frame.
  const int64_t drop = d->iSrcPositionCeil - d->iSrcStartPos - fp->uHalfFilterLen;
  AE_ASSERT(drop >= 0 && drop <= d->uSourceBufUsed);
  if (drop > 0) {
    const uint32_t dropFrames = static_cast<uint32_t>(drop);
    // Source and destination may overlap, hence memmove.
    std::memmove(d->sourceBuf, d->sourceBuf + size_t{dropFrames} * fb, size_t{d->uSourceBufUsed - dropFrames} * fb);
    d->uSourceBufUsed -= dropFrames;
    d->iSrcStartPos += drop;
  }
  // n may be 0 when the buffer is full; the rest of the input waits for the next round of the
  // Process loop.
  const uint32_t n = std::min(d->capacity - d->uSourceBufUsed, d->inputFrames - d->inputConsumed);
  rsAppend(rs, d->input + size_t{d->inputConsumed} * rs->inFrameBytes, n,
           d->sourceBuf + size_t{d->uSourceBufUsed} * fb);
  d->inputConsumed += n;
  rs->inputTotal += n;
  d->uSourceBufUsed += n;

  // Rebase on the current positions, not on where this call started: one
  // long call must stay as small in its positions as many short ones.
  if (d->iSrcStartPos > kRsRebaseLimit || d->uOutPosition > kRsRebaseLimit) {
    // k x M input frames last exactly as long as k x L output frames, so shifting by them leaves
    // the phase and all distances unchanged. The smaller quotient keeps both positions from going
    // negative. With L = 1, M = 3 and half = 32, start 1048579 and output 349537 give k = 349526
    // and become 1 and 11; 3 x 11 - 32 is still 1.
    const int64_t k = std::min(d->iSrcStartPos / fp->uDownRate, d->uOutPosition / fp->uUpRate);
    if (k > 0) {
      d->iSrcPositionCeil -= k * fp->uDownRate;
      d->iSrcStartPos -= k * fp->uDownRate;
      d->uOutPosition -= k * fp->uUpRate;
    }
  }
}

// Whether the kernel can write straight into the caller's buffer: the output
// stage would only copy.
bool rsDirectOutput(const AudioResample* rs) {
  return rs->outChannels <= rs->inChannels && rs->stage.internalFormatType == rs->outFormatType;
}

// Equal rates: buffered frames go straight to the output stage.
uint32_t rsPassThrough(AudioResample* rs, uint8_t* out, uint32_t maxFrames) {
  AudioResampleFilterData* d = rs->data;
  // With L = M = 1, the output position is also an input index, so this is the number of buffered
  // frames not yet delivered.
  const int64_t avail = d->iSrcStartPos + d->uSourceBufUsed - d->uOutPosition;
  const uint32_t g = static_cast<uint32_t>(std::clamp<int64_t>(avail, 0, maxFrames));
  if (g == 0) return 0;
  const uint8_t* src = d->sourceBuf + size_t(d->iSrcPositionCeil - d->iSrcStartPos) * rs->internalFrameBytes;
  if (rsDirectOutput(rs)) {
    std::memcpy(out, src, size_t{g} * rs->internalFrameBytes);
  } else {
    Interleave_ConvertOutput(out, src, &rs->stage, g);
  }
  d->uOutPosition += g;
  d->iSrcPositionCeil += g;
  return g;
}

// Produces as many frames as the buffered input, the caller's space and, when converting, the
// output scratch allow, then advances the position. Returns 0 when no complete window is available
// or there is no space.
uint32_t rsFilter(AudioResample* rs, uint8_t* out, uint32_t maxFrames) {
  AudioResampleFilterData* pFilterData = rs->data;
  const AudioResampleFilterParams* pFilterParams = rs->params;
  const int64_t L = pFilterParams->uUpRate;
  const int64_t M = pFilterParams->uDownRate;
  const int64_t half = pFilterParams->uHalfFilterLen;
  const int64_t avail = std::max<int64_t>(0, pFilterData->iSrcStartPos + pFilterData->uSourceBufUsed - half);
  const bool direct = rsDirectOutput(rs);
  const int64_t limit = direct ? maxFrames : std::min(maxFrames, rs->outputScratchFrames);
  // avail counts the input positions with half a filter of frames behind them, and avail x L / M
  // is the number of outputs they cover since position 0. Just after a reset, 480 frames at 48000
  // to 16000 with half = 32 give avail = -32 + 544 - 32 = 480, hence 160 outputs.
  const uint32_t g = static_cast<uint32_t>(std::clamp<int64_t>(avail * L / M - pFilterData->uOutPosition, 0, limit));
  if (g == 0) return 0;

  AEResample::KernelArgs args;
  args.source = pFilterData->sourceBuf;
  args.coefs = pFilterParams->coefs;
  args.filterLen = pFilterParams->uFilterLen;
  args.channels = rs->procChannels;
  args.phaseStride = pFilterParams->uFilterLen * pFilterParams->repeat;
  args.upRate = pFilterParams->uUpRate;
  // M split into whole frames and a remainder in units of 1/L: for 441/160, each output moves on
  // by 2 frames and 121 phases.
  args.stepWhole = pFilterParams->uDownRate / pFilterParams->uUpRate;
  args.stepFrac = pFilterParams->uDownRate % pFilterParams->uUpRate;
  const int64_t product = pFilterData->uOutPosition * M;
  AEResample::KernelCursor cursor;
  // Relative to the start of the source buffer, not to the stream.
  cursor.floorOffset = static_cast<ptrdiff_t>(product / L - half - pFilterData->iSrcStartPos);
  cursor.phase = static_cast<uint32_t>(product % L);
  AE_ASSERT(cursor.phase == pFilterData->phase);
  // The last output's window must end inside the buffered input.
  const int64_t lastCeil = ((pFilterData->uOutPosition + g - 1) * M + L - 1) / L;
  AE_ASSERT(cursor.offset() >= 0 && lastCeil + half <= pFilterData->iSrcStartPos + pFilterData->uSourceBufUsed);

  rs->kernel(args, cursor, direct ? static_cast<void*>(out) : rs->outputScratch, g);

  pFilterData->uOutPosition += g;
  // The rebasing keeps the position products within 31 bits.
  AE_ASSERT(2147483647 / pFilterData->uOutPosition >= pFilterParams->uDownRate);
  // Recomputed from the output index rather than taken from the cursor, so no error can build up.
  // Both values must be current before the next rsFill, which drops frames according to
  // iSrcPositionCeil.
  pFilterData->iSrcPositionCeil = (pFilterData->uOutPosition * M + L - 1) / L;
  pFilterData->phase = static_cast<uint32_t>(pFilterData->uOutPosition * M % L);
  if (!direct) Interleave_ConvertOutput(out, rs->outputScratch, &rs->stage, g);
  return g;
}

}  // namespace

namespace AEResample {
// With n = 3 the next two allocations go through, the third returns null, and the count then
// stands at 0, which disarms it.
void failAllocationForTest(int n) { gRsFailCountdown.store(n, std::memory_order_relaxed); }
}  // namespace AEResample

extern "C" {

// The handle is set as soon as the main object exists. A failure after that point returns with
// *handle still pointing to a partly built object, which the caller must pass to
// AudioResample_Destroy.
HRESULT AudioResample_Create(AudioResample** handle, const PCMFormat* inFormat, const PCMFormat* outFormat,
                             uint32_t quality, uint32_t dataType) {
  if (handle == nullptr || inFormat == nullptr || outFormat == nullptr) return E_INVALIDARG;
  *handle = nullptr;
  if (!Interleave_IsSupportedPair(inFormat, outFormat) || quality > 2 ||
      (dataType != AUDIO_RESAMPLE_FLOAT32 && dataType != AUDIO_RESAMPLE_INT16)) {
    AE_LOG_ROUTE(2, "AudioResample_Create: unsupported formats, quality %u or data type %u\n", quality, dataType);
    return E_INVALIDARG;
  }
  AudioResample* rs = static_cast<AudioResample*>(rsAlloc(sizeof(AudioResample)));
  if (rs == nullptr) return E_OUTOFMEMORY;
  *handle = rs;

  rs->inRate = inFormat->sampleRate;
  rs->inChannels = inFormat->numChannels;
  rs->inFrameBytes = inFormat->bitsPerSample * inFormat->numChannels / 8;
  rs->uInFormat = inFormat->formatType;
  rs->outRate = outFormat->sampleRate;
  rs->outChannels = outFormat->numChannels;
  rs->outFrameBytes = outFormat->bitsPerSample * outFormat->numChannels / 8;
  rs->outFormatType = outFormat->formatType;
  const bool equalRates = rs->inRate == rs->outRate;
  // Equal rates never change the precision on the way in.
  if (equalRates) {
    rs->eDataType = rs->uInFormat == PCM_FORMAT_PCM ? AUDIO_RESAMPLE_INT16 : AUDIO_RESAMPLE_FLOAT32;
  } else {
    rs->eDataType = dataType;
  }
  static const uint32_t kQualities[3] = {5, 10, 20};
  static const float kCutoffs[3] = {0.86f, 0.93f, 0.955f};
  // `quality` is an index from 0 to 2; from here on the mapped value 5, 10 or 20 is what drives
  // filter length and window choice.
  rs->uQuality = kQualities[quality];
  rs->cutoff = kCutoffs[quality];
  rs->procChannels = std::min(rs->inChannels, rs->outChannels);
  rs->channelMode = rs->procChannels == 1 ? 0 : (rs->procChannels == 2 ? 1 : 2);
  const uint32_t sampleBytes = rsInternalIsFloat(rs) ? 4 : 2;
  rs->internalFrameBytes = rs->procChannels * sampleBytes;

  rs->params = static_cast<AudioResampleFilterParams*>(rsAlloc(sizeof(AudioResampleFilterParams)));
  if (rs->params == nullptr) return E_OUTOFMEMORY;
  AudioResampleFilterParams* fp = rs->params;
  fp->bSupportSSE = true;
  if (equalRates) {
    fp->uHalfFilterLen = 0;
    fp->uFilterLen = 0;
    fp->uUpRate = 1;
    fp->uDownRate = 1;
    fp->repeat = 1;
  } else {
    HRESULT hr = rsDesignFilter(rs);
    if (FAILED(hr)) return hr;
  }

  rs->data = static_cast<AudioResampleFilterData*>(rsAlloc(sizeof(AudioResampleFilterData)));
  if (rs->data == nullptr) return E_OUTOFMEMORY;
  AudioResampleFilterData* d = rs->data;
  // At least 50 ms of input and two filter lengths.
  uint32_t capacity = std::max(2 * fp->uFilterLen, (rs->inRate + 19) / 20);
  capacity = (capacity + 3) & ~3u;
  const uint64_t sourceBytes = uint64_t{rs->procChannels} * capacity * 4;
  if (sourceBytes > kRs32BitLimit) return E_INVALIDARG;
  d->capacity = capacity;
  d->sourceBuf = static_cast<uint8_t*>(rsAlloc(static_cast<size_t>(sourceBytes)));
  if (d->sourceBuf == nullptr) return E_INVALIDARG;

  // Equal rates go through rsPassThrough, which calls no kernel.
  if (!equalRates) {
    rs->kernel = AEResample::pickKernel(AEResample::activeKernels(), !rsInternalIsFloat(rs), rs->procChannels,
                                        fp->uFilterLen);
  }

  // Scratch sizes follow the largest frame (max(I, O) channels) and the most
  // output one filter pass can give; allocation failures are reported.
  const uint64_t maxChannels = std::max(rs->inChannels, rs->outChannels);
  // For 2400 buffered frames at 48000 to 16000 this is 801. rsFilter also limits each indirect
  // pass to this count, so the scratch buffers cannot overrun.
  const uint64_t outFrames = uint64_t{capacity} * fp->uUpRate / fp->uDownRate + 1;
  const uint32_t inSampleBytes = rs->uInFormat == PCM_FORMAT_IEEE_FLOAT ? 4 : 2;
  rs->outputScratchFrames = static_cast<uint32_t>(outFrames);
  rs->inputScratch = rsAlloc(static_cast<size_t>(maxChannels * capacity * inSampleBytes));
  rs->outputScratch = rsAlloc(static_cast<size_t>(maxChannels * outFrames * sampleBytes));
  rs->conversionScratch = rsAlloc(static_cast<size_t>(maxChannels * outFrames * 4));
  if (rs->inputScratch == nullptr || rs->outputScratch == nullptr || rs->conversionScratch == nullptr) {
    AE_LOG_ROUTE(2, "AudioResample_Create: scratch allocation failed\n");
    return E_OUTOFMEMORY;
  }
  rs->stage.inChannels = rs->inChannels;
  rs->stage.outChannels = rs->outChannels;
  rs->stage.internalFormatType = rsInternalIsFloat(rs) ? PCM_FORMAT_IEEE_FLOAT : PCM_FORMAT_PCM;
  rs->stage.outFormatType = rs->outFormatType;
  rs->stage.scratch = rs->conversionScratch;

  AudioResample_Reset(rs);
  return S_OK;
}

// Also takes an object whose creation stopped early. The source buffer and coefficients go first
// because their pointers live inside data and params. Clearing the handle makes a second call do
// nothing.
void AudioResample_Destroy(AudioResample** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  AudioResample* rs = *handle;
  if (rs->data != nullptr) AlignedFree(rs->data->sourceBuf);
  if (rs->params != nullptr) AlignedFree(rs->params->coefs);
  AlignedFree(rs->inputScratch);
  AlignedFree(rs->outputScratch);
  AlignedFree(rs->conversionScratch);
  AlignedFree(rs->params);
  AlignedFree(rs->data);
  AlignedFree(rs);
  *handle = nullptr;
}

// Discards buffered audio, positions, totals and timestamps but keeps the filter, so a new stream
// can start without a redesign. It is also the last step of creation.
void AudioResample_Reset(AudioResample* rs) {
  if (rs == nullptr || rs->data == nullptr || rs->data->sourceBuf == nullptr) return;
  rsResetFilterData(rs);
  rs->inputTotal = 0;
  rs->outputTotal = 0;
  rs->awaitingFirstTimestamp = true;
  rs->lastInputTimestamp = 0;
  rs->firstTimestamp = 0;
  rs->timestampDrift = 0;
  rs->lastInputDuration = 0;
}

// Sizes are in bytes and must be whole frames. When the output fills up, part of the input may
// remain unconsumed; the caller has to offer it again, starting at *consumedBytes. Consumed frames
// that have not yet led to output stay in the source buffer for the next call.
HRESULT AudioResample_Process(AudioResample* rs, const void* input, uint32_t inputBytes, uint32_t* consumedBytes,
                              void* output, uint32_t outputCapacityBytes, uint32_t* producedBytes) {
  if (rs == nullptr || input == nullptr || output == nullptr || consumedBytes == nullptr ||
      producedBytes == nullptr) {
    return E_POINTER;
  }
  *consumedBytes = 0;
  *producedBytes = 0;
  if (inputBytes % rs->inFrameBytes != 0 || outputCapacityBytes % rs->outFrameBytes != 0) return E_INVALIDARG;

  AudioResampleFilterData* d = rs->data;
  const bool equalRates = rs->inRate == rs->outRate;
  d->input = static_cast<const uint8_t*>(input);
  d->inputFrames = inputBytes / rs->inFrameBytes;
  d->inputConsumed = 0;
  const uint32_t capacity = outputCapacityBytes / rs->outFrameBytes;
  uint8_t* out = static_cast<uint8_t*>(output);
  uint32_t produced = 0;
  for (;;) {
    // Filling comes first on each round, since it frees the space of frames used by the previous
    // one. The loop ends when nothing more can be produced or the output is full.
    if (d->inputConsumed < d->inputFrames) rsFill(rs);
    uint8_t* at = out + size_t{produced} * rs->outFrameBytes;
    const uint32_t g = equalRates ? rsPassThrough(rs, at, capacity - produced) : rsFilter(rs, at, capacity - produced);
    if (g == 0) break;
    produced += g;
    if (produced >= capacity) break;
  }

  rs->outputTotal += produced;
  *producedBytes = produced * rs->outFrameBytes;
  *consumedBytes = d->inputConsumed * rs->inFrameBytes;
  // Covers consumed frames only, so the next timestamp is expected to belong to the first frame
  // not taken: 480 frames at 48000 Hz make 100000 units.
  rs->lastInputDuration = static_cast<double>(d->inputConsumed) * 10000000.0 / rs->inRate;
  d->input = nullptr;
  d->inputFrames = 0;
  d->inputConsumed = 0;
  return S_OK;
}

// Applies rsFilter's count as if inputFrames more were already buffered, so leftovers from earlier
// calls are included. The result is in frames, not bytes, and needs a fully created object when
// the rates differ.
int32_t AudioResample_GetOutputSize(const AudioResample* rs, int32_t inputFrames) {
  if (rs == nullptr) return 0;
  if (rs->inRate == rs->outRate) return std::max(inputFrames, 0);
  const AudioResampleFilterData* d = rs->data;
  const AudioResampleFilterParams* fp = rs->params;
  const int64_t frames =
      (d->iSrcStartPos + d->uSourceBufUsed + inputFrames - int64_t{fp->uHalfFilterLen}) * fp->uUpRate /
          fp->uDownRate -
      d->uOutPosition;
  return static_cast<int32_t>(std::clamp<int64_t>(frames, 0, INT32_MAX));
}

// Meant to precede the Process call for the block it stamps, because the expected time uses the
// duration left by the previous Process. With 480-frame blocks at 48000 Hz, stamps 0 and 100250
// add a drift of 250 units.
void AudioResample_SetInputTimestamp(AudioResample* rs, int64_t timestamp100ns) {
  if (rs == nullptr) return;
  if (rs->awaitingFirstTimestamp) {
    rs->firstTimestamp = static_cast<double>(timestamp100ns);
    rs->timestampDrift = 0;
    rs->awaitingFirstTimestamp = false;
  } else {
    rs->timestampDrift += static_cast<double>(timestamp100ns) -
                          (static_cast<double>(rs->lastInputTimestamp) + rs->lastInputDuration);
  }
  rs->lastInputTimestamp = timestamp100ns;
}

// Time of the next frame to be produced: the first stamp, plus the drift, plus the duration of all
// output so far. Read it before Process to date the block that call will return; afterwards it
// refers to the following one.
int64_t AudioResample_GetOutputTimestamp(const AudioResample* rs) {
  if (rs == nullptr) return 0;
  const int64_t sinceFirst = static_cast<int64_t>(rs->outputTotal * 10000000ull / rs->outRate);
  return std::llround(rs->firstTimestamp + rs->timestampDrift + static_cast<double>(sinceFirst));
}

}  // extern "C"
