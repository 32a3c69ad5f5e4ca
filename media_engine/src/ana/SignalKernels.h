#pragma once
// Fixed-point vector helpers, decimation and pitch tables and the random
// vector behind ANA's expand, merge and time-stretch kernels. All signals
// are 16-bit; Q14: 16384 = 1.0, Q12: 4096 = 1.0. Sums whose inputs can reach
// full scale accumulate in 64 bits and saturate to the 32-bit result, so
// full-scale audio never overflows; in-range results are exact.
// Pure functions; any thread.

#include <cstddef>
#include <climits>
#include <cstdint>

namespace ANA {

inline int16_t sat16(int64_t v) { return int16_t(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }
inline int32_t sat32(int64_t v) {
  return int32_t(v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v));
}

// Low-pass decimation to 4 kHz, per sample rate.
struct DownsampleTable {
  int32_t rate;
  int taps;
  int factor;
  int delay;
  int16_t coef[7];
};
// The table of a rate (8000, 16000, 32000, 48000), or null.
const DownsampleTable* downsampleTableFor(int32_t rate);

// 17 rows of (position, a, b) for parabolicFit.
extern const int16_t kParabolaTable[17][3];
// Rows of kParabolaTable used for one fs_mult, and their number.
const uint8_t* parabolaRows(int fsMult, int* count);

extern const int16_t kRandomTable[256];

class RandomVector {
 public:
  static constexpr int32_t kStartIndex = 777;
  void reset() {
    _index = kStartIndex;
    _increment = 1;
  }
  void generate(size_t n, int16_t* out);
  void increaseIncrement(int32_t k) { _increment = (_increment + k) & 255; }
  int32_t increment() const { return _increment; }

 private:
  int32_t _index = kStartIndex;
  int32_t _increment = 1;
};

void fill16(int16_t* dst, int16_t value, size_t n);
int16_t maxAbs16(const int16_t* x, size_t n);   // -1 for no input
int32_t maxAbs32(const int32_t* x, size_t n);   // -1 for no input
int argMax16(const int16_t* x, size_t n);       // first maximum; -1 for no input
int argMax32(const int32_t* x, size_t n);
int normBits32(int32_t x);
uint32_t isqrt32(uint32_t x);
uint64_t isqrt64(uint64_t x);
int32_t div32By16(int32_t num, int16_t den);
// num / den in Q31, den given as the high and low halves of a normalised
// 32-bit value (den = hi << 16 | low << 1).
int32_t div32By32HiLow(int32_t num, int16_t denHi, int16_t denLow);
int32_t dotScaled(const int16_t* a, const int16_t* b, size_t n, int s);
// out[k] = sum_i x[i] * y[i + k * step] >> s for k < lags.
void crossCorr(int32_t* out, const int16_t* x, const int16_t* y, size_t n, size_t lags, int s, int step);
void shiftVector16(int16_t* out, size_t n, const int16_t* in, int s);
void shiftVector32To16(int16_t* out, size_t n, const int32_t* in, int s);
void scaleAddRound(const int16_t* a, int16_t ga, const int16_t* b, int16_t gb, int s, int16_t* out, size_t n);
void affine(int16_t* out, const int16_t* in, int16_t gain, int32_t add, int s, size_t n);
// in[-taps+1 .. -1] must be readable (filter memory).
void firQ12(const int16_t* in, int16_t* out, const int16_t* coef, int taps, size_t n);
// out[-taps+1 .. -1] must be readable (filter state).
void arQ12(const int16_t* in, int16_t* out, const int16_t* coef, int taps, size_t n);
// in[-taps+1 .. -1] must be readable; -1 when inLen is too short.
int downsample(const int16_t* in, size_t inLen, int16_t* out, size_t outLen, const int16_t* coef, int taps, int factor,
               int delay);
// Returns 1 when the filter is stable, 0 otherwise (a is then incomplete).
int levinson(const int32_t* r, int16_t* a, int16_t* k, int order);
void crossFade(const int16_t* x, const int16_t* y, size_t n, int16_t mix, int16_t step, int16_t* out);
void muteRamp(int16_t* x, int16_t slope, size_t n);
int16_t rampGain(const int16_t* in, size_t n, int16_t gain, int16_t step, int16_t* out);
void unmute(const int16_t* in, size_t n, int16_t* gain, int16_t step, int16_t* out);
int downsampleTo4k(const int16_t* in, size_t inLen, size_t outLen, int32_t fs, bool compensate, int16_t* out);
// Lag in [minLag, maxLag] minimising sum |x[i] - x[i - lag]| over x[0 .. n);
// x[-maxLag ..] must be readable.
int minDistortion(const int16_t* x, int minLag, int maxLag, size_t n, int32_t* dist);
void parabolicFit(const int16_t* p, int fsMult, int* index, int16_t* value);
// x is changed (found peaks are cleared); with one peak x[n] must be readable.
void peakDetect(int16_t* x, size_t n, int peaks, int fsMult, int* index, int16_t* value);
// Cross-fades the first n of src over the last n of dst and appends the rest
// of src; dst must have room for dstLen + srcLen - n. Returns the new length.
size_t crossFadeTail(int16_t* dst, size_t dstLen, const int16_t* src, size_t srcLen, size_t n);

}  // namespace ANA
