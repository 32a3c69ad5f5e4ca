/*
 * Protects a group of packets with parity computed in the 256-element field and rebuilds lost
 * pieces from it. On the sending side selectSliceLength() picks a common length, sliceGroup() and
 * writeSliceData() cut and pad the packets into equal units, and encodeGroup() turns them into
 * parity rows. On the receiving side planRecovery() solves for the lost units, applyRecovery()
 * computes them and rebuiltUnitLength() strips the padding. The heavy loops run through a kernel
 * chosen once for the processor. The lookup tables are built at compile time, so no start-up order
 * matters.
 */
#include "kzudp/src/fec/ErasureCode.h"

#include <cstring>

#include "kzudp/src/fec/ErasureCodeKernels.h"

namespace FEC {

// Source i is weighted with powers of point i, so sender and receiver must hold the same points in
// the same order. The extern gives the constant external linkage, which constexpr alone would not.
extern constexpr uint8_t kFecEvalPoints[kFecEvalPointCount] = {2,  4,  6,  9,  13, 14, 16, 18,
                                                               19, 20, 22, 24, 25, 27, 29, 30};

namespace {

// Walks the powers of 2, reducing by 0x11D whenever bit 8 appears; log is the inverse of exp.
constexpr GfTables makeGfTables() {
  GfTables t{};
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.log[x] = static_cast<uint16_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  // Zero has no logarithm. 512 pushes a sum with it to index 512 or beyond, where exp keeps its
  // initial zeros, so products with zero come out right without a branch.
  t.log[0] = 512;
  x = 1;
  // The sequence is stored twice so that sums of two logs need no modulo: a product reaches index
  // 508 at most, a quotient 509.
  for (unsigned i = 0; i < 510; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
    if (i == 254) x = 1;  // exp[255] = alpha^0 again
  }
  return t;
}

constexpr GfSplitTables makeGfSplitTables(const GfTables& g) {
  GfSplitTables s{};
  for (unsigned c = 0; c < 256; ++c) {
    // An octet is the XOR of its two halves and multiplication distributes over XOR, so c * 0x53
    // is t[c][3] ^ t[c][16 + 5]. Sixteen entries per half suit a vector shuffle.
    for (unsigned i = 0; i < 16; ++i) {
      s.t[c][i] = g.exp[g.log[c] + g.log[i]];
      s.t[c][16 + i] = g.exp[g.log[c] + g.log[i << 4]];
    }
  }
  return s;
}

constexpr GfAffineTables makeGfAffineTables(const GfTables& g) {
  GfAffineTables a{};
  for (unsigned c = 0; c < 256; ++c) {
    uint64_t matrix = 0;
    for (unsigned out = 0; out < 8; ++out) {
      unsigned mask = 0;
      for (unsigned in = 0; in < 8; ++in) {
        // The log of 2^in is in itself, which saves a lookup.
        const unsigned product = c == 0 ? 0 : g.exp[g.log[c] + in];  // c * 2^in
        if ((product >> out) & 1) mask |= 1u << in;
      }
      // Output bit 0 goes to the highest octet, the row order the GFNI affine instruction expects.
      // For c = 1 the result is the identity, 0x0102040810204080.
      matrix |= static_cast<uint64_t>(mask) << (8 * (7 - out));
    }
    a.m[c] = matrix;
  }
  return a;
}

// gfPower(kFecEvalPoints[i], j) for every point and exponent: the
// coefficients of every parity row, looked up instead of computed per group.
struct EvalPowers {
  uint8_t p[kFecEvalPointCount][256];
};

constexpr EvalPowers makeEvalPowers(const GfTables& g) {
  EvalPowers e{};
  for (int i = 0; i < kFecEvalPointCount; ++i) {
    for (unsigned j = 0; j < 256; ++j) {
      // Exponents repeat every 255: for point 4, whose log is 2, power 130 needs exponent 260,
      // which reduces to 5 and gives 32.
      e.p[i][j] = j == 0 ? 1 : g.exp[(j * g.log[kFecEvalPoints[i]]) % 255];
    }
  }
  return e;
}

// ceil(x, m) as the slicing rules define it; x >= 1, m >= 1.
inline uint32_t ecCeil(uint32_t x, uint32_t m) { return (x - 1) / m + 1; }

}  // namespace

// Comes before the tables derived from it, because each is a constant expression that reads this
// one.
extern constexpr GfTables kGfTables = makeGfTables();

extern constexpr GfSplitTables kGfSplitTables = makeGfSplitTables(kGfTables);
extern constexpr GfAffineTables kGfAffineTables = makeGfAffineTables(kGfTables);

namespace {
constexpr EvalPowers kEvalPowers = makeEvalPowers(kGfTables);
}  // namespace

const char* const kTextPackLenTooLong = "Error: pack_len >= 1500";
const char* const kTextPackLenTooShort = "Error: pack_len < (maxlen - 1) / 10 + 1";
const char* const kTextCountOverMax = "Error: count > MaxSourceNum";
const char* const kTextFollowNumTooLarge = "Error: follownum >= 16";

uint8_t gfMultiply(uint8_t a, uint8_t b) {
  return kGfTables.exp[kGfTables.log[a] + kGfTables.log[b]];
}

uint8_t gfDivide(uint8_t a, uint8_t b) {
  // Adding 255 changes nothing in the field but keeps the index from going negative: 1 / 2 reads
  // exp[254]. b must not be zero, as its log of 512 would put the index before the table.
  return kGfTables.exp[kGfTables.log[a] + 255 - kGfTables.log[b]];
}

// b must be nonzero here, because the modulo turns the marker 512 into an ordinary exponent.
uint8_t gfPower(uint8_t b, unsigned e) {
  if (e == 0) return 1;
  return kGfTables.exp[(e * kGfTables.log[b]) % 255];
}

// Four octets per step once the region is long enough to pay for aligning;
// the alignment is on the octets read (multiply) or read and written back
// (multiply-and-add).
void gfPortableRegionMultiply(const uint8_t* src, uint8_t* dst, uint8_t c, size_t n) {
  const uint16_t* log = kGfTables.log;
  // Shifting the table by log[c] once leaves two lookups per octet. For c = 0 it points into the
  // zero part, so the region is cleared.
  const uint8_t* exp = kGfTables.exp + log[c];
  size_t t = 0;
  if (n >= 19) {
    for (; (reinterpret_cast<uintptr_t>(src + t) & 3) != 0; ++t) dst[t] = exp[log[src[t]]];
    for (; t + 4 <= n; t += 4) {
      uint8_t in[4];
      // Copying through a local array avoids reading octets through a wider pointer type.
      std::memcpy(in, src + t, 4);
      const uint8_t out[4] = {exp[log[in[0]]], exp[log[in[1]]], exp[log[in[2]]], exp[log[in[3]]]};
      std::memcpy(dst + t, out, 4);
    }
  }
  for (; t < n; ++t) dst[t] = exp[log[src[t]]];
}

void gfPortableRegionMultiplyAdd(const uint8_t* src, uint8_t* dst, uint8_t c, size_t n) {
  const uint16_t* log = kGfTables.log;
  const uint8_t* exp = kGfTables.exp + log[c];
  size_t t = 0;
  if (n >= 14) {
    for (; (reinterpret_cast<uintptr_t>(dst + t) & 3) != 0; ++t) dst[t] ^= exp[log[src[t]]];
    for (; t + 4 <= n; t += 4) {
      uint8_t in[4];
      uint8_t out[4];
      std::memcpy(in, src + t, 4);
      std::memcpy(out, dst + t, 4);
      out[0] ^= exp[log[in[0]]];
      out[1] ^= exp[log[in[1]]];
      out[2] ^= exp[log[in[2]]];
      out[3] ^= exp[log[in[3]]];
      std::memcpy(dst + t, out, 4);
    }
  }
  for (; t < n; ++t) dst[t] ^= exp[log[src[t]]];
}

void gfPortableDotProducts(const uint8_t* const* src, int srcCount, const uint8_t* coeffs,
                           uint8_t* const* dst, int dstCount, size_t n) {
  // The first source overwrites the output and the others are added, so dst needs no clearing. At
  // least one source is required, and an output must not overlap a source, since later rows read
  // the sources again.
  for (int j = 0; j < dstCount; ++j) {
    const uint8_t* row = coeffs + static_cast<size_t>(j) * srcCount;
    gfPortableRegionMultiply(src[0], dst[j], row[0], n);
    for (int i = 1; i < srcCount; ++i) gfPortableRegionMultiplyAdd(src[i], dst[j], row[i], n);
  }
}

const GfRegionKernel kGfKernelPortable = {"portable", gfPortableRegionMultiply,
                                          gfPortableRegionMultiplyAdd, gfPortableDotProducts};

// Returns null when the processor cannot run the kernel, so a caller must check before use.
const GfRegionKernel* gfKernel(GfKernelId id) {
  switch (id) {
    case GfKernelId::kPortable:
      return &kGfKernelPortable;
    case GfKernelId::kSsse3:
      return __builtin_cpu_supports("ssse3") ? &kGfKernelSsse3 : nullptr;
    case GfKernelId::kAvx2:
      return __builtin_cpu_supports("avx2") ? &kGfKernelAvx2 : nullptr;
    case GfKernelId::kGfni:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni") ? &kGfKernelGfni
                                                                              : nullptr;
  }
  return nullptr;
}

const GfRegionKernel& gfActiveKernel() {
  // Chosen once; a function-local static is thread-safe to initialise.
  static const GfRegionKernel* const active = [] {
    // Fills the processor data that __builtin_cpu_supports() reads; the kernels are then tried
    // from the most capable down to the portable one.
    __builtin_cpu_init();
    if (const GfRegionKernel* k = gfKernel(GfKernelId::kGfni)) return k;
    if (const GfRegionKernel* k = gfKernel(GfKernelId::kAvx2)) return k;
    if (const GfRegionKernel* k = gfKernel(GfKernelId::kSsse3)) return k;
    return &kGfKernelPortable;
  }();
  return *active;
}

void gfRegionMultiply(const uint8_t* src, uint8_t* dst, uint8_t c, size_t n) {
  gfActiveKernel().regionMultiply(src, dst, c, n);
}

void gfRegionMultiplyAdd(const uint8_t* src, uint8_t* dst, uint8_t c, size_t n) {
  gfActiveKernel().regionMultiplyAdd(src, dst, c, n);
}

// Exactly limitMs is not yet a timeout. firstMs must not lie after nowMs, as the unsigned
// difference would wrap and count as one.
bool fecTimedOut(uint64_t nowMs, uint64_t firstMs, uint64_t limitMs) {
  return nowMs - firstMs > limitMs;
}

bool fecGroupMustClose(int packetCount, uint32_t bufferedOctets, uint32_t longestPacket,
                       bool timedOut) {
  // With one place left, a longest packet of 1200 keeps the group open and 1201 closes it.
  // Likewise 11303 buffered octets stay open and 11304 close.
  return packetCount >= kMaxSourceNum ||
         (packetCount == kMaxSourceNum - 1 && longestPacket > 1200) || bufferedOctets >= 11304 ||
         timedOut;
}

uint32_t fecSliceCount(const uint32_t* lengths, int n, uint32_t d) {
  if (d == 0) return UINT32_MAX;  // no slice length at all: never the cheaper choice
  uint32_t count = 0;
  for (int i = 0; i < n; ++i) {
    // Empty packets take no slice, and skipping them keeps ecCeil() within its range. Lengths of
    // 1200 and 500 at d = 600 count 2 + 1 = 3.
    if (lengths[i] != 0) count += ecCeil(lengths[i], d);
  }
  return count;
}

// Starts from a length that should fit the group into kMaxSourceNum slices, moves it to a nearby
// even fraction of the longest packet, then looks for a shorter length that costs no extra slice.
// Shorter units mean shorter parity.
SliceChoice selectSliceLength(const uint32_t* lengths, int n, FecTextSink sink) {
  SliceChoice choice;
  if (n <= 0) return choice;
  uint64_t sum = 0;
  uint32_t maxLen = 0;
  uint32_t minLen = UINT32_MAX;
  for (int i = 0; i < n; ++i) {
    sum += lengths[i];
    if (lengths[i] > maxLen) maxLen = lengths[i];
    if (lengths[i] < minLen) minLen = lengths[i];
  }
  if (maxLen == 0) return choice;
  // The smallest length that differs from minLen; if all lengths are equal it keeps this large
  // start value.
  uint32_t min2 = 32767;
  for (int i = 0; i < n; ++i) {
    if (lengths[i] != minLen && lengths[i] < min2) min2 = lengths[i];
  }
  const uint32_t half = maxLen / 2;
  const uint32_t third = maxLen / 3;
  const uint32_t quarter = maxLen / 4;
  const uint32_t c2 = ecCeil(maxLen, 2);
  const uint32_t c3 = ecCeil(maxLen, 3);
  const uint32_t c4 = ecCeil(maxLen, 4);
  const uint32_t c10 = ecCeil(maxLen, 10);
  const double dmax = maxLen;

  uint32_t d;
  bool skipStep3 = false;
  bool skipStep2 = false;
  // With no spare place each packet has to stay whole; this branch also keeps the divisor below
  // from being zero.
  if (n >= kMaxSourceNum) {
    d = maxLen;
  } else {
    // Rounding up costs each packet less than one extra slice, so n places are set aside and the
    // octets are spread over the rest. 6000 octets over 10 free places give 600.
    const uint64_t share = sum / static_cast<uint64_t>(kMaxSourceNum - n);
    if (share > maxLen) {
      d = maxLen;
      skipStep2 = true;
    } else {
      d = static_cast<uint32_t>(share);
    }
  }
  if (!skipStep2) {
    if (n == 6) d = c2;
    // Within a fifth of the longest packet, cutting would leave a tiny tail, so packets stay
    // whole: at maxLen 1000 a length of 850 becomes 1000.
    if (d < maxLen && 0.2 * dmax > static_cast<double>(maxLen - d)) {
      d = maxLen;
      skipStep3 = true;
    }
  }
  if (!skipStep3) {
    // The same idea for halves, thirds and quarters, with the tolerance divided alike. At maxLen
    // 1000 a length of 420 is 80 below the half, inside the tolerance of 100, and becomes 500.
    if (d <= half && 0.2 * dmax * 0.5 > static_cast<double>(half - d)) {
      d = c2;
    } else if (d <= third && 0.2 * dmax / 3 > static_cast<double>(third - d)) {
      d = c3;
    } else if (d <= quarter && 0.2 * dmax * 0.25 > static_cast<double>(quarter - d)) {
      d = c4;
    }
  }
  const uint32_t total = fecSliceCount(lengths, n, d);
  // The first candidate that needs no more slices than d wins. A single packet of 1000 at d = 600
  // takes two slices, as it does at 500, so 500 is chosen. A minLen of 0 fails here because its
  // count is UINT32_MAX.
  if (fecSliceCount(lengths, n, minLen) <= total && d > minLen && minLen > c2) {
    d = minLen;
  } else if (fecSliceCount(lengths, n, min2) <= total && d > min2 && min2 > c2) {
    d = min2;
  } else if (fecSliceCount(lengths, n, c2) <= total && d > c2) {
    d = c2;
  } else if (fecSliceCount(lengths, n, c3) <= total && d > c3) {
    d = c3;
  } else if (fecSliceCount(lengths, n, c4) <= total && d > c4) {
    d = c4;
  } else if (d < c10) {
    // At this length no packet needs more than ten slices, which keeps the follow number of
    // sliceGroup() within its four bits.
    d = c10;
  }
  choice.sliceLength = d;
  choice.sliceCount = fecSliceCount(lengths, n, d);
  // The texts only report; the choice is returned all the same.
  if (d >= 1500) sink(kTextPackLenTooLong);
  if (d < c10) sink(kTextPackLenTooShort);
  if (choice.sliceCount > static_cast<uint32_t>(kMaxSourceNum)) sink(kTextCountOverMax);
  return choice;
}

// Returns the number of slices the group needs, even when that exceeds maxSlices and the surplus
// was not written, so callers must compare the two.
int sliceGroup(const uint8_t* const* packets, const uint32_t* lengths, int n, uint32_t d,
               SliceInfo* out, int maxSlices, FecTextSink sink) {
  if (d == 0) return 0;
  int count = 0;
  auto emit = [&](const SliceInfo& s) {
    if (s.follow >= 16) sink(kTextFollowNumTooLarge);
    if (count < maxSlices) {
      out[count] = s;
      out[count].follow &= 0x0F;
    }
    ++count;
  };
  for (int p = 0; p < n; ++p) {
    const uint32_t len = lengths[p];
    if (len == 0) continue;
    // Counts the slices after the first one. 1250 octets at d = 500 give 2, then 1, then the short
    // tail; 1000 octets give 1, then 0, thanks to the len - 1.
    uint32_t follow = (len - 1) / d;
    const uint32_t full = len / d;
    for (uint32_t f = 0; f < full; ++f) {
      SliceInfo s;
      s.packet = static_cast<uint16_t>(p);
      s.offset = static_cast<uint16_t>(f * d);
      s.dataLength = static_cast<uint16_t>(d);
      s.follow = static_cast<uint8_t>(follow - f > 255 ? 255 : follow - f);
      s.first = f == 0;
      emit(s);
    }
    const uint32_t rest = len - full * d;
    if (rest != 0) {
      SliceInfo s;
      s.packet = static_cast<uint16_t>(p);
      s.offset = static_cast<uint16_t>(full * d);
      s.dataLength = static_cast<uint16_t>(rest);
      s.first = full == 0;
      s.isShort = true;
      // A tail ending in zero could not be told from its padding, so it gets an end marker.
      s.marker = packets[p][len - 1] == 0;
      emit(s);
    }
  }
  return count;
}

void writeSliceData(const SliceInfo& slice, const uint8_t* const* packets, uint32_t d,
                    uint8_t* dst) {
  std::memcpy(dst, packets[slice.packet] + slice.offset, slice.dataLength);
  uint32_t written = slice.dataLength;
  // There is room for the marker, since sliceGroup() sets it on slices shorter than d only.
  if (slice.marker) dst[written++] = 0xFF;
  if (written < d) std::memset(dst + written, 0, d - written);
}

uint32_t rebuiltUnitLength(const uint8_t* unit, uint32_t unitLength, bool fullSlice) {
  // A full slice has no padding, so zeros at its end are data and must stay.
  if (fullSlice) return unitLength;
  uint32_t len = unitLength;
  while (len > 0 && unit[len - 1] == 0) --len;
  // A marker octet is still included: 5 3 0 FF 0 0 0 0 gives 4.
  return len;
}

void encodeGroup(const uint8_t* const* units, int k, uint8_t* const* parity, int r,
                 size_t unitLength) {
  encodeGroup(units, k, parity, r, unitLength, gfActiveKernel());
}

void encodeGroup(const uint8_t* const* units, int k, uint8_t* const* parity, int r,
                 size_t unitLength, const GfRegionKernel& kernel) {
  // Out-of-range counts leave the parity untouched. 256 rows is the limit of the power table.
  if (k <= 0 || k > kFecEvalPointCount || r <= 0 || r > 256) return;
  // Rows in batches so the coefficient block stays small and on the stack.
  constexpr int kBatch = 8;
  uint8_t coeffs[kBatch * kFecEvalPointCount];
  for (int j0 = 0; j0 < r; j0 += kBatch) {
    const int rows = r - j0 < kBatch ? r - j0 : kBatch;
    for (int j = 0; j < rows; ++j) {
      // Row 0 uses power 0, so its coefficients are all 1 and it is the plain XOR of the units.
      for (int i = 0; i < k; ++i) coeffs[j * k + i] = kEvalPowers.p[i][j0 + j];
    }
    kernel.dotProducts(units, k, coeffs, parity + j0, rows, unitLength);
  }
}

namespace {

constexpr int kMaxSolve = kFecEvalPointCount;
// One equation of the elimination, 32 octets so that each row operation is
// one vector step of the kernel: the coefficients of the lost sources in
// columns 0..e-1, and from column 16 those of the known units (the received
// sources, then the chosen rows in the order they were chosen).
constexpr size_t kEquationWidth = 32;
// The known units take k columns from here, so a group of 16 sources fills the whole width.
constexpr int kKnownColumn = 16;

}  // namespace

bool planRecovery(const uint8_t* missing, int total, int k, RecoverPlan& plan) {
  return planRecovery(missing, total, k, plan, gfActiveKernel());
}

bool planRecovery(const uint8_t* missing, int total, int k, RecoverPlan& plan,
                  const GfRegionKernel& kernel) {
  // Cleared first and set only at the end, so a plan that failed does nothing in applyRecovery().
  plan.inputCount = 0;
  plan.outputCount = 0;
  if (k < 1 || k > kMaxSolve || total < k || total - k > 256) return false;
  const int r = total - k;
  int e = 0;
  int known = 0;
  for (int p = 0; p < k; ++p) {
    if (missing[p] != 0) {
      plan.outputs[e++] = static_cast<uint8_t>(p);
    } else {
      plan.inputs[known++] = static_cast<uint16_t>(p);
    }
  }
  if (e == 0) return true;
  int receivedRows = 0;
  for (int l = 0; l < r; ++l) receivedRows += missing[k + l] == 0 ? 1 : 0;
  // Each lost source needs one received row, so with fewer there is no point in starting the
  // elimination.
  if (receivedRows < e) return false;

  // Gauss-Jordan over every received row in turn. The rows taken so far are
  // kept reduced: row b has a 1 in column pivot[b] and 0 in the other rows'
  // pivot columns. A row that reduces to nothing on the lost sources adds no
  // information and is passed over, so a singular first choice never ends
  // the recovery while later rows can still complete the rank.
  alignas(32) uint8_t basis[kMaxSolve][kEquationWidth];
  alignas(32) uint8_t candidate[kEquationWidth];
  int pivot[kMaxSolve];
  int chosen = 0;
  for (int l = 0; l < r && chosen < e; ++l) {
    if (missing[k + l] != 0) continue;
    // Row l: sum over lost q of x_q^l S_q = P_l + sum over received s of x_s^l S_s.
    std::memset(candidate, 0, sizeof candidate);
    for (int q = 0; q < e; ++q) candidate[q] = kEvalPowers.p[plan.outputs[q]][l];
    for (int i = 0; i < known; ++i) {
      candidate[kKnownColumn + i] = kEvalPowers.p[plan.inputs[i]][l];
    }
    // The row's own parity unit takes the next free input column. If the row is passed over,
    // chosen stays and the next row uses that column.
    candidate[kKnownColumn + known + chosen] = 1;
    for (int b = 0; b < chosen; ++b) {
      // Row b has a 1 in this column, so adding f times the row cancels it; its zeros in the other
      // pivot columns leave those values alone.
      const uint8_t f = candidate[pivot[b]];
      if (f != 0) kernel.regionMultiplyAdd(basis[b], candidate, f, kEquationWidth);
    }
    int column = 0;
    while (column < e && candidate[column] == 0) ++column;
    if (column == e) continue;
    // Dividing by the leading value makes the pivot 1, as the later steps assume.
    kernel.regionMultiply(candidate, basis[chosen], gfDivide(1, candidate[column]),
                          kEquationWidth);
    // Clears the new pivot column from the earlier rows, which keeps the basis reduced and spares
    // a back substitution.
    for (int b = 0; b < chosen; ++b) {
      const uint8_t f = basis[b][column];
      if (f != 0) kernel.regionMultiplyAdd(basis[chosen], basis[b], f, kEquationWidth);
    }
    pivot[chosen] = column;
    plan.rows[chosen] = static_cast<uint8_t>(l);
    plan.inputs[known + chosen] = static_cast<uint16_t>(k + l);
    ++chosen;
  }
  if (chosen < e) return false;
  // Row b now reads: lost source pivot[b] = its known columns times the inputs.
  for (int b = 0; b < e; ++b) {
    // Rows were found in pivot order but are stored by lost source, matching plan.outputs.
    // Received sources and chosen rows together number k, hence k coefficients.
    std::memcpy(plan.coeffs + pivot[b] * k, basis[b] + kKnownColumn, static_cast<size_t>(k));
  }
  plan.inputCount = k;
  plan.outputCount = e;
  return true;
}

void applyRecovery(const RecoverPlan& plan, uint8_t* const* units, size_t unitLength) {
  applyRecovery(plan, units, unitLength, gfActiveKernel());
}

void applyRecovery(const RecoverPlan& plan, uint8_t* const* units, size_t unitLength,
                   const GfRegionKernel& kernel) {
  if (plan.outputCount <= 0 || plan.inputCount <= 0) return;
  const uint8_t* inputs[kMaxSolve];
  uint8_t* outputs[kMaxSolve];
  // units lists the sources first and then the parity rows. Inputs are received units and outputs
  // lost ones, so the two sets do not overlap, as the kernel requires.
  for (int i = 0; i < plan.inputCount; ++i) inputs[i] = units[plan.inputs[i]];
  for (int q = 0; q < plan.outputCount; ++q) outputs[q] = units[plan.outputs[q]];
  kernel.dotProducts(inputs, plan.inputCount, plan.coeffs, outputs, plan.outputCount,
                     unitLength);
}

bool recoverGroup(const uint8_t* missing, int total, int k, size_t unitLength,
                  uint8_t* const* units, RecoverPlan& plan) {
  return recoverGroup(missing, total, k, unitLength, units, plan, gfActiveKernel());
}

bool recoverGroup(const uint8_t* missing, int total, int k, size_t unitLength,
                  uint8_t* const* units, RecoverPlan& plan, const GfRegionKernel& kernel) {
  // planRecovery() does not run in this case, so the counts are cleared here to keep an earlier
  // plan from being applied again.
  if (unitLength > kFecSlotSize) {
    plan.inputCount = 0;
    plan.outputCount = 0;
    return false;
  }
  if (!planRecovery(missing, total, k, plan, kernel)) return false;
  applyRecovery(plan, units, unitLength, kernel);
  return true;
}

}  // namespace FEC
