/*
 * Integer signal routines over sample arrays: correlation, filtering, downsampling, peak search,
 * gain ramps and fades. They work on buffers the caller owns and keep no state, except
 * RandomVector, which remembers its table position between calls. downsampleTo4k picks the filter
 * for a rate and hands it to downsample, while peakDetect finds a coarse maximum and has
 * parabolicFit refine it on a finer grid. Ramps and fades treat 16384 as a gain of one, and the
 * filters treat 4096 as one. Some routines read samples before the pointer they get, so callers
 * must supply that earlier signal.
 */
#include "media_engine/src/ana/SignalKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ANA {
namespace {

// Each factor brings its rate down to 4000, as in 48000 / 12. The coefficients sum to about 4096,
// for example 1229 + 1638 + 1229, so the level is kept; the padding zeros lie beyond the tap count
// and are not read.
const DownsampleTable kDownsampleTables[] = {
    {8000, 3, 2, 2, {1229, 1638, 1229, 0, 0, 0, 0}},
    {16000, 5, 4, 3, {614, 819, 1229, 819, 614, 0, 0}},
    {32000, 7, 8, 4, {584, 512, 625, 667, 625, 512, 584}},
    {48000, 7, 12, 4, {1019, 390, 427, 440, 427, 390, 1019}},
};

// Each list has 2 * multiplier + 1 row numbers of kParabolaTable, with row 8 in the middle.
// parabolicFit steps outwards from there.
const uint8_t kRowsFsMult1[] = {0, 8, 16};
const uint8_t kRowsFsMult2[] = {0, 4, 8, 12, 16};
const uint8_t kRowsFsMult4[] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
const uint8_t kRowsFsMult6[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};

}  // namespace

const int16_t kParabolaTable[17][3] = {
    {120, 32, 64},   {140, 44, 75},   {150, 50, 80},   {160, 57, 85},   {180, 72, 96},   {200, 89, 107},
    {210, 98, 112},  {220, 108, 117}, {240, 128, 128}, {260, 150, 139}, {270, 162, 144}, {280, 174, 149},
    {300, 200, 160}, {320, 228, 171}, {330, 242, 176}, {340, 257, 181}, {360, 288, 192},
};

// The first eight values are fixed; the rest is any zero-mean set of similar
// spread (the whole table sums to zero).
const int16_t kRandomTable[256] = {
    2680, 5532, 441, 5520, 16170, -5146, -1024, -8733, 5361, 12528, 3823, 4985,
    2298, -765, 2003, -729, 5632, -1530, -4988, 3264, -13145, 13214, -4298, 12002,
    11831, -2885, -3297, 426, -13729, -8065, 4180, 4835, -9350, 6816, -3089, 8338,
    702, -1594, 4929, -2518, -3620, 2412, -3426, 924, -3245, 2995, -9023, 6368,
    368, -9987, -75, 11468, -5991, 4189, 10550, 5516, 302, -247, -1457, 8727,
    4991, -2910, 8740, 5551, 4362, -2120, 953, 1007, 3829, 734, 3019, 1874,
    10101, 9404, 4615, -432, 4212, -1752, 12151, 3044, 3156, 13608, -4412, 1908,
    -3733, -2650, -9080, -2083, -4795, -7658, -2492, -3617, 786, -5505, 6152, 1077,
    -811, -9964, -7288, -8289, 4264, -6622, -8002, -10105, -12905, -1800, -5659, 2410,
    -7413, -10350, -5539, -4636, -3166, 3083, -6367, -5921, 5591, -8389, -5864, -10050,
    1386, 6516, -6546, -3889, -2670, -425, 10097, -1174, -4670, -1041, 9325, 9707,
    1826, -11502, 1297, 7754, -4655, -5588, 6402, 6498, -2981, -1743, -3079, 218,
    524, -8385, 687, -2695, 19511, -5794, 10945, -14880, 1333, -6303, -6806, -17915,
    568, -3924, 378, 360, -2497, 783, 6917, -9303, 2627, -4673, 570, -9492,
    1532, -5668, -2695, -322, 2162, -2356, 13471, 13440, -5682, 55, -430, 21,
    -7983, 1871, 11076, -2671, 403, -1517, 395, -2109, 727, 2977, -4651, 13116,
    11192, 3769, 1911, -2468, -11312, 16399, -1108, -7013, 17120, -446, 9110, -4121,
    -96, 1445, 3546, -796, -6301, -2168, 1521, 3437, 1098, 17940, -2311, 3301,
    2157, 4449, 325, -915, -5696, 741, 12887, -8216, 6695, 3570, -2057, 151,
    4094, -482, -727, 1896, 19512, -690, -7950, -7749, -1496, 10676, -2046, -5873,
    3502, 3522, -4392, -11310, -15659, -7508, -1624, -11569, -8539, -5531, -3036, 5586,
    -2033, 261, -651, -4301,
};

const DownsampleTable* downsampleTableFor(int32_t rate) {
  for (const DownsampleTable& t : kDownsampleTables) {
    if (t.rate == rate) return &t;
  }
  return nullptr;
}

// Multipliers other than 1, 2 and 4 get the list for 6. The entries are single bytes, so sizeof is
// also their count.
const uint8_t* parabolaRows(int fsMult, int* count) {
  switch (fsMult) {
    case 1:
      *count = int(sizeof(kRowsFsMult1));
      return kRowsFsMult1;
    case 2:
      *count = int(sizeof(kRowsFsMult2));
      return kRowsFsMult2;
    case 4:
      *count = int(sizeof(kRowsFsMult4));
      return kRowsFsMult4;
    default:
      *count = int(sizeof(kRowsFsMult6));
      return kRowsFsMult6;
  }
}

void RandomVector::generate(size_t n, int16_t* out) {
  for (size_t i = 0; i < n; ++i) {
    // Kept reduced: the same table entries, without the index ever overflowing.
    _index = (_index + _increment) & 255;
    out[i] = kRandomTable[_index];
  }
}

void fill16(int16_t* dst, int16_t value, size_t n) { std::fill(dst, dst + n, value); }

int16_t maxAbs16(const int16_t* x, size_t n) {
  if (n == 0) return -1;
  int32_t m = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::abs(int32_t(x[i])));
  // The magnitude of -32768 is 32768, which does not fit 16 bits, so it is reported as 32767.
  return int16_t(std::min(m, 32767));
}

int32_t maxAbs32(const int32_t* x, size_t n) {
  if (n == 0) return -1;
  int64_t m = 0;
  // Negating in 64 bits is needed because the lowest 32-bit value has no positive counterpart.
  for (size_t i = 0; i < n; ++i) m = std::max<int64_t>(m, x[i] < 0 ? -int64_t(x[i]) : int64_t(x[i]));
  return int32_t(std::min<int64_t>(m, INT32_MAX));
}

int argMax16(const int16_t* x, size_t n) {
  if (n == 0) return -1;
  // The first of several equal maxima wins.
  return int(std::max_element(x, x + n) - x);
}

int argMax32(const int32_t* x, size_t n) {
  if (n == 0) return -1;
  return int(std::max_element(x, x + n) - x);
}

// Counts how far x can be shifted left without changing its sign: 1 gives 30. Zero gives 0 by
// convention.
int normBits32(int32_t x) {
  if (x == 0) return 0;
  uint32_t v = uint32_t(x < 0 ? ~x : x);
  // Reached for -1, whose complement is 0; __builtin_clz is undefined for 0.
  if (v == 0) return 31;
  return __builtin_clz(v) - 1;
}

// Finds the root rounded down, one binary digit at a time. For 10, bit starts at 4: root becomes 4
// with 6 left, then 6 >= 4 + 1 gives root 3.
uint32_t isqrt32(uint32_t x) {
  uint32_t root = 0;
  uint32_t bit = 1u << 30;
  while (bit > x) bit >>= 2;
  while (bit != 0) {
    if (x >= root + bit) {
      x -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return root;
}

uint64_t isqrt64(uint64_t x) {
  uint64_t root = 0;
  // The largest power of four that fits in 64 bits.
  uint64_t bit = uint64_t(1) << 62;
  while (bit > x) bit >>= 2;
  while (bit != 0) {
    if (x >= root + bit) {
      x -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return root;
}

int32_t div32By16(int32_t num, int16_t den) {
  // A zero divisor gives the largest value whatever the sign of num.
  if (den == 0) return INT32_MAX;
  return sat32(int64_t(num) / den);
}

// The divisor comes in two parts and the quotient is scaled by 2^31: num 1 with denHi 0 and denLow
// 1 divides by 2 and gives 2^30. The scaled numerator stays within 64 bits.
int32_t div32By32HiLow(int32_t num, int16_t denHi, int16_t denLow) {
  const int64_t den = int64_t(denHi) * 65536 + int64_t(denLow) * 2;
  if (den == 0) return INT32_MAX;
  return sat32(int64_t(num) * (int64_t(1) << 31) / den);
}

int32_t dotScaled(const int16_t* a, const int16_t* b, size_t n, int s) {
  int64_t sum = 0;
    // Shifts reach 39 on silence (scales derived from a zero maximum).
  const int shift = std::clamp(s, 0, 62);
  // Each product is shifted before it is added, so small ones are lost: 5 and 5 with a shift of 3
  // add up to 0, not 1.
  for (size_t i = 0; i < n; ++i) sum += (int64_t(a[i]) * b[i]) >> shift;
  return sat32(sum);
}

void crossCorr(int32_t* out, const int16_t* x, const int16_t* y, size_t n, size_t lags, int s, int step) {
  for (size_t k = 0; k < lags; ++k) {
    // A negative step walks backwards, so y then needs (lags - 1) * -step samples before it.
    const int16_t* yk = y + ptrdiff_t(k) * step;
    out[k] = dotScaled(x, yk, n, s);
  }
}

void shiftVector16(int16_t* out, size_t n, const int16_t* in, int s) {
  s = std::clamp(s, -31, 31);
  // A positive s divides and a negative one multiplies: s = -2 turns 100 into 400. Multiplying
  // avoids left-shifting a negative sample.
  for (size_t i = 0; i < n; ++i) out[i] = s > 0 ? int16_t(in[i] >> s) : sat16(int64_t(in[i]) * (int64_t(1) << -s));
}

void shiftVector32To16(int16_t* out, size_t n, const int32_t* in, int s) {
  s = std::clamp(s, -31, 31);
  for (size_t i = 0; i < n; ++i) out[i] = s > 0 ? sat16(in[i] >> s) : sat16(int64_t(in[i]) * (int64_t(1) << -s));
}

void scaleAddRound(const int16_t* a, int16_t ga, const int16_t* b, int16_t gb, int s, int16_t* out, size_t n) {
  s = std::clamp(s, 0, 62);
  // Half of the divisor, so the shift rounds to nearest: 8192 for s = 14, and nothing when there
  // is no shift.
  const int64_t round = s > 0 ? (int64_t(1) << s) >> 1 : 0;
  for (size_t i = 0; i < n; ++i) out[i] = sat16((int64_t(a[i]) * ga + int64_t(b[i]) * gb + round) >> s);
}

void affine(int16_t* out, const int16_t* in, int16_t gain, int32_t add, int s, size_t n) {
  s = std::clamp(s, 0, 62);
  // add is applied before the shift, so it must be in the scale of gain * in; this is also where a
  // caller can put a rounding term.
  for (size_t i = 0; i < n; ++i) out[i] = sat16((int64_t(add) + int64_t(gain) * in[i]) >> s);
}

// Reads taps - 1 samples before in. out must not overlap in, or later outputs would filter already
// filtered samples.
void firQ12(const int16_t* in, int16_t* out, const int16_t* coef, int taps, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int64_t sum = 2048;
    for (int k = 0; k < taps; ++k) sum += int64_t(coef[k]) * in[ptrdiff_t(i) - k];
    out[i] = sat16(sum >> 12);
  }
}

void arQ12(const int16_t* in, int16_t* out, const int16_t* coef, int taps, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int64_t sum = int64_t(coef[0]) * in[i];
    // Feeds back earlier outputs, so out must be preceded by taps - 1 samples of past output, and
    // samples must be computed in order.
    for (int k = 1; k < taps; ++k) sum -= int64_t(coef[k]) * out[ptrdiff_t(i) - k];
    out[i] = sat16((sum + 2048) >> 12);
  }
}

int downsample(const int16_t* in, size_t inLen, int16_t* out, size_t outLen, const int16_t* coef, int taps, int factor,
               int delay) {
  // Must come before the range check, where outLen - 1 would wrap around.
  if (outLen == 0) return 0;
  // The last output reads at delay + (outLen - 1) * factor. With 100 inputs, factor 12 and delay
  // 4, nine outputs would need index 100 and fail, while eight need only 88.
  if (int64_t(delay) + int64_t(outLen - 1) * factor >= int64_t(inLen)) return -1;
  for (size_t j = 0; j < outLen; ++j) {
    const ptrdiff_t at = delay + ptrdiff_t(j) * factor;
    int64_t sum = 2048;
    for (int k = 0; k < taps; ++k) sum += int64_t(coef[k]) * in[at - k];
    out[j] = sat16(sum >> 12);
  }
  return 0;
}

// Solves for the prediction filter by raising the order one step at a time. order must not exceed
// 15, the last index of pred and next. With r[1] half of r[0], the first step gives k[0] = -16384
// and a[1] = -2048 if order is 1.
int levinson(const int32_t* r, int16_t* a, int16_t* k, int order) {
  a[0] = 4096;
  if (r[0] <= 0) return 0;
  double pred[16] = {1.0};
  double err = r[0];
  for (int i = 1; i <= order; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) acc += pred[j] * r[i - j];
    const double refl = -acc / err;
    const double q15 = std::nearbyint(refl * 32768.0);
    k[i - 1] = int16_t(std::clamp(q15, -32768.0, 32767.0));
    // A reflection this close to one leaves almost no error to divide by. On a return of 0 only
    // a[0] has been set, so the caller must check the result.
    if (std::fabs(q15) > 32750.0) return 0;
    // The update pairs pred[j] with pred[i - j], so both old values are needed until the whole row
    // is done.
    double next[16];
    for (int j = 1; j < i; ++j) next[j] = pred[j] + refl * pred[i - j];
    for (int j = 1; j < i; ++j) pred[j] = next[j];
    pred[i] = refl;
    err *= 1.0 - refl * refl;
  }
  for (int i = 1; i <= order; ++i) a[i] = sat16(int64_t(std::nearbyint(pred[i] * 4096.0)));
  return 1;
}

// The weights of x and y add up to 16384. m is not limited here, so mix and step must keep it
// between 0 and 16384 over n samples.
void crossFade(const int16_t* x, const int16_t* y, size_t n, int16_t mix, int16_t step, int16_t* out) {
  int32_t m = mix;
  for (size_t i = 0; i < n; ++i) {
    out[i] = sat16((int64_t(x[i]) * m + int64_t(y[i]) * (16384 - m) + 8192) >> 14);
    m -= step;
  }
}

void muteRamp(int16_t* x, int16_t slope, size_t n) {
  // The gain carries six extra fraction bits, so a slope of 64 lowers it by 1 of 16384 per sample;
  // 32 is half a unit.
  int32_t g = 16384 * 64 + 32;
  for (size_t i = 0; i < n; ++i) {
    x[i] = sat16((int64_t(x[i]) * (g >> 6) + 8192) >> 14);
    // A ramp that reaches silence stays silent rather than inverting.
    g = std::max(0, g - slope);
  }
}

// Returns the gain for the sample after the last, so the next block can continue the ramp. Gain
// 8192 with step 64 uses 8192, 8193 and 8194 for three samples and returns 8195.
int16_t rampGain(const int16_t* in, size_t n, int16_t gain, int16_t step, int16_t* out) {
  int32_t g20 = int32_t(gain) * 64 + 32;
  int32_t g = gain;
  for (size_t i = 0; i < n; ++i) {
    out[i] = sat16((int64_t(g) * in[i] + 8192) >> 14);
    g20 = std::max(0, g20 + step);
    g = std::min(16384, g20 >> 6);
  }
  return int16_t(g);
}

void unmute(const int16_t* in, size_t n, int16_t* gain, int16_t step, int16_t* out) {
  *gain = rampGain(in, n, *gain, step, out);
}

int downsampleTo4k(const int16_t* in, size_t inLen, size_t outLen, int32_t fs, bool compensate, int16_t* out) {
  const DownsampleTable* t = downsampleTableFor(fs);
  if (t == nullptr || inLen < size_t(t->taps - 1)) return -1;
  // Skipping taps - 1 samples gives the filter its past input, and shortening the length equally
  // keeps the range check in downsample exact.
  return downsample(in + t->taps - 1, inLen - size_t(t->taps - 1), out, outLen, t->coef, t->taps, t->factor,
                    compensate ? t->delay : 0);
}

// Compares x with itself lag samples earlier, so maxLag samples must precede x.
int minDistortion(const int16_t* x, int minLag, int maxLag, size_t n, int32_t* dist) {
  int best = minLag;
  int64_t bestDist = INT64_MAX;
  for (int lag = minLag; lag <= maxLag; ++lag) {
    int64_t d = 0;
    for (size_t i = 0; i < n; ++i) d += std::abs(int32_t(x[i]) - x[ptrdiff_t(i) - lag]);
    // The strict comparison keeps the smallest lag on a tie.
    if (d < bestDist) {
      bestDist = d;
      best = lag;
    }
  }
  *dist = bestDist == INT64_MAX ? 0 : sat32(bestDist);
  return best;
}

// Fits a parabola through three points and moves index to a grid of 2 * fsMult steps per sample.
// Points 0, 100, 50 with fsMult 2 give num 350 and den -150; t = 42000 passes 270 * 150 = 40500,
// so index 10 becomes 41 and the value 101.
void parabolicFit(const int16_t* p, int fsMult, int* index, int16_t* value) {
  int rowCount = 0;
  const uint8_t* rows = parabolaRows(fsMult, &rowCount);
  const int mid = std::min(fsMult, rowCount - 1);
  const int32_t a = kParabolaTable[rows[mid]][0];
  const int32_t b = kParabolaTable[rows[std::max(0, mid - 1)]][0];
  const int32_t stp = a - b;
  const int32_t strt = (a + b) / 2;
  const int32_t num = 4 * int32_t(p[1]) - 3 * int32_t(p[0]) - int32_t(p[2]);
  const int32_t den = int32_t(p[0]) - 2 * int32_t(p[1]) + int32_t(p[2]);
  const int64_t t = int64_t(num) * 120;
  auto fitted = [&](int row) {
    const int16_t* r = kParabolaTable[rows[std::clamp(row, 0, rowCount - 1)]];
    // Row 8 holds 128 and 128, for which this sum reduces to p[1], the unshifted peak.
    return sat16((int64_t(den) * r[1] + int64_t(num) * r[2] + int64_t(p[0]) * 256) / 256);
  };
  // den is negative at a peak, so comparing t with -den * limit places the vertex against the
  // limit without a division.
  if (t < -int64_t(den) * strt) {
    int flag = 1;
    int64_t limit = strt - stp;
    while (flag < fsMult && t <= -int64_t(den) * limit) {
      ++flag;
      limit -= stp;
    }
    *value = fitted(mid - flag);
    *index = *index * 2 * fsMult - flag;
  } else if (t > -int64_t(den) * (strt + stp)) {
    int flag = 1;
    int64_t limit = strt + 2 * stp;
    while (flag < fsMult && t >= -int64_t(den) * limit) {
      ++flag;
      limit += stp;
    }
    *value = fitted(mid + flag);
    *index = *index * 2 * fsMult + flag;
  } else {
    *value = p[1];
    *index = *index * 2 * fsMult;
  }
}

void peakDetect(int16_t* x, size_t n, int peaks, int fsMult, int* index, int16_t* value) {
  // The search leaves out the last sample so that x[i + 1] exists. A single peak widens the range
  // by one, so x must then hold n + 1 writable samples.
  if (peaks == 1) ++n;
  if (n < 2) {
    for (int p = 0; p < peaks; ++p) index[p] = 0, value[p] = n ? x[0] : 0;
    return;
  }
  for (int p = 0; p < peaks; ++p) {
    const int i = argMax16(x, n - 1);
    int idx = i;
    int16_t val = x[i];
    if (i != 0 && size_t(i) != n - 2) {
      parabolicFit(&x[i - 1], fsMult, &idx, &val);
    } else if (size_t(i) == n - 2) {
      if (x[i] > x[i + 1] && i > 0) {
        parabolicFit(&x[i - 1], fsMult, &idx, &val);
      } else {
        val = int16_t((int32_t(x[i]) + x[i + 1]) / 2);
        // Halfway between the last two samples on the fine grid: i = 7 with fsMult 2 gives 30,
        // between 28 and 32.
        idx = (2 * i + 1) * fsMult;
      }
    } else {
      val = x[0];
      idx = 0;
    }
    index[p] = idx;
    value[p] = val;
    const size_t from = size_t(std::max(0, i - 2));
    const size_t to = std::min(n - 1, size_t(i) + 2);
    // Clearing the peak and two samples on either side lets the next round find another one; the
    // caller's x is overwritten.
    for (size_t z = from; z <= to; ++z) x[z] = 0;
  }
}

size_t crossFadeTail(int16_t* dst, size_t dstLen, const int16_t* src, size_t srcLen, size_t n) {
  n = std::min({n, dstLen, srcLen});
  // Dividing by n + 1 keeps both signals in every mixed sample and allows n = 0: three samples
  // give dst weights of 12288, 8192 and 4096.
  const int32_t step = 16384 / int32_t(n + 1);
  int32_t alpha = 16384;
  int16_t* tail = dst + dstLen - n;
  for (size_t i = 0; i < n; ++i) {
    alpha -= step;
    tail[i] = sat16((int64_t(tail[i]) * alpha + int64_t(16384 - alpha) * src[i] + 8192) >> 14);
  }
  // dst must have room for dstLen + srcLen - n samples, the length returned.
  std::copy(src + n, src + srcLen, dst + dstLen);
  return dstLen + srcLen - n;
}

}  // namespace ANA
