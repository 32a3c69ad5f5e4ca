#pragma once

// GF(2^8) erasure code and group slicing shared by both packet FEC libraries
// (FEC on the RTP path, NEW_FEC on the KZUDP path). Everything here is
// stateless and allocation-free; the tables are constant, so any thread may
// call any routine. The objects that hold a group live in each library.

#include <cstddef>
#include <cstdint>

namespace FEC {

// Source packets (and so slices) per group.
constexpr int kMaxSourceNum = 12;
// Room of one packet slot; also the longest coded unit a group can have.
constexpr uint32_t kFecSlotSize = 1400;
// Evaluation points exist for 16 positions; a 4-bit source count in a damaged
// header can name positions 12..15.
constexpr int kFecEvalPointCount = 16;
extern const uint8_t kFecEvalPoints[kFecEvalPointCount];

// Field tables (polynomial 0x11D, generator 2). log[0] is 512 and exp[] is
// zero from 510 on, so a zero operand always lands in the zero region.
struct GfTables {
  uint16_t log[256];
  uint8_t exp[1032];
};
extern const GfTables kGfTables;

uint8_t gfMultiply(uint8_t a, uint8_t b);
// b must not be 0.
uint8_t gfDivide(uint8_t a, uint8_t b);
// b must not be 0; e = 0..255.
uint8_t gfPower(uint8_t b, unsigned e);

// dst[t] = c * src[t] for t < n (c = 1 copies). Runs the kernel chosen at
// start-up from the CPU's features.
void gfRegionMultiply(const uint8_t* src, uint8_t* dst, uint8_t c, size_t n);
// dst[t] ^= c * src[t] for t < n.
void gfRegionMultiplyAdd(const uint8_t* src, uint8_t* dst, uint8_t c, size_t n);

// One set of region routines. Every set gives bit-exact the same results.
struct GfRegionKernel {
  const char* name;
  void (*regionMultiply)(const uint8_t* src, uint8_t* dst, uint8_t c, size_t n);
  void (*regionMultiplyAdd)(const uint8_t* src, uint8_t* dst, uint8_t c, size_t n);
  // dst[j][t] = sum over i < srcCount of coeffs[j * srcCount + i] * src[i][t],
  // for j < dstCount and t < n; srcCount = 1..16; no dst overlaps a src. The
  // same as one regionMultiply and srcCount - 1 regionMultiplyAdd per row,
  // with each source read once for several rows.
  void (*dotProducts)(const uint8_t* const* src, int srcCount, const uint8_t* coeffs,
                      uint8_t* const* dst, int dstCount, size_t n);
};

enum class GfKernelId { kPortable, kSsse3, kAvx2, kGfni };
// The set for an id, or null when this CPU lacks the instructions it needs.
const GfRegionKernel* gfKernel(GfKernelId id);
// The set gfRegionMultiply/gfRegionMultiplyAdd use: the widest this CPU runs.
const GfRegionKernel& gfActiveKernel();

// Callers that report texts (the encoders' error callbacks). A null function
// discards the texts.
struct FecTextSink {
  void (*report)(void* context, const char* text) = nullptr;
  void* context = nullptr;
  void operator()(const char* text) const {
    if (report != nullptr) report(context, text);
  }
};

// Texts the slicing reports.
extern const char* const kTextPackLenTooLong;     // "Error: pack_len >= 1500"
extern const char* const kTextPackLenTooShort;    // "Error: pack_len < (maxlen - 1) / 10 + 1"
extern const char* const kTextCountOverMax;       // "Error: count > MaxSourceNum"
extern const char* const kTextFollowNumTooLarge;  // "Error: follownum >= 16"

// Group closing rule, checked after each added packet (and by FEC on its
// periodic check): 12 packets; 11 packets one of which is over 1200 octets;
// 11304 buffered octets; or timed out.
bool fecTimedOut(uint64_t nowMs, uint64_t firstMs, uint64_t limitMs);
bool fecGroupMustClose(int packetCount, uint32_t bufferedOctets, uint32_t longestPacket,
                       bool timedOut);

struct SliceChoice {
  uint32_t sliceLength = 0;  // d
  uint32_t sliceCount = 0;   // N(d); above kMaxSourceNum the group is not protected
};
// Chooses d for n (1..12) buffered packets of lengths[i] >= 1 octets and
// reports the slicing texts through sink (the count text when N(d) > 12).
SliceChoice selectSliceLength(const uint32_t* lengths, int n, FecTextSink sink = {});
// N(d): the slices a group of n packets yields at slice length d (d >= 1).
uint32_t fecSliceCount(const uint32_t* lengths, int n, uint32_t d);

struct SliceInfo {
  uint16_t packet = 0;      // index of the buffered packet it comes from
  uint16_t offset = 0;      // first data octet within that packet
  uint16_t dataLength = 0;  // data octets, marker not counted
  uint8_t follow = 0;       // slices of the same packet after this one (low 4 bits)
  bool first = false;       // first slice of its packet (else continuation)
  bool isShort = false;     // remainder shorter than d
  bool marker = false;      // short slice ending in 0: 0xFF is appended
  // Data octets as transmitted (marker included).
  uint32_t sentLength() const { return dataLength + (marker ? 1u : 0u); }
};
// Cuts n packets into slices of d octets, in buffer order, into out[0..];
// writes at most maxSlices entries and returns the number of slices the group
// yields (which may be more). Reports "Error: follownum >= 16" through sink.
int sliceGroup(const uint8_t* const* packets, const uint32_t* lengths, int n, uint32_t d,
               SliceInfo* out, int maxSlices, FecTextSink sink = {});
// Writes the slice's data, its marker octet when it has one, and zeros up to
// d octets at dst (d >= slice.sentLength(); dst has room for d octets).
void writeSliceData(const SliceInfo& slice, const uint8_t* const* packets, uint32_t d,
                    uint8_t* dst);

// Length of a rebuilt unit of unitLength octets: all of it for a full slice;
// for a short slice up to its last non-zero octet. The caller then removes
// the marker octet of a short slice that carries one.
uint32_t rebuiltUnitLength(const uint8_t* unit, uint32_t unitLength, bool fullSlice);

// Parity rows: parity[j] = sum over i < k of gfPower(kFecEvalPoints[i], j) *
// units[i], j < r, over unitLength octets. k = 1..16, units are unitLength
// octets each (shorter units zero-extended by the caller).
void encodeGroup(const uint8_t* const* units, int k, uint8_t* const* parity, int r,
                 size_t unitLength);
// The same with a chosen kernel set (tests and benchmarks compare them).
void encodeGroup(const uint8_t* const* units, int k, uint8_t* const* parity, int r,
                 size_t unitLength, const GfRegionKernel& kernel);

// A solved loss pattern: each lost source unit as a sum of multiples of k
// received units (the sources that arrived and e chosen redundancy rows), so
// that rebuilding is one pass of the kernel's dot products over all lost
// units at once, the same work as encoding e rows. Made once per pattern;
// the decoders hold one so that nothing is allocated per group.
struct RecoverPlan {
  int inputCount = 0;   // k: the received sources, then the chosen rows
  int outputCount = 0;  // e: the lost sources
  uint16_t inputs[kFecEvalPointCount] = {};  // positions read
  uint8_t outputs[kFecEvalPointCount] = {};  // lost source positions, increasing
  uint8_t rows[kFecEvalPointCount] = {};     // redundancy rows chosen, increasing
  // outputCount rows of inputCount coefficients.
  uint8_t coeffs[kFecEvalPointCount * kFecEvalPointCount] = {};
};

// missing[p] != 0 for each position p < total (= k + r) that did not arrive.
// Chooses, from every received redundancy row in increasing order, the first
// e (= missing sources) that are linearly independent on the missing
// sources, and solves for them. False when the received rows lack that rank
// (the pattern cannot be rebuilt by any means), and for k outside 1..16 or
// more than 256 rows.
bool planRecovery(const uint8_t* missing, int total, int k, RecoverPlan& plan);
bool planRecovery(const uint8_t* missing, int total, int k, RecoverPlan& plan,
                  const GfRegionKernel& kernel);
// Writes the plan's lost source units from its inputs; units[p] points to
// unitLength octets for every position (received source units
// zero-extended to unitLength).
void applyRecovery(const RecoverPlan& plan, uint8_t* const* units, size_t unitLength);
void applyRecovery(const RecoverPlan& plan, uint8_t* const* units, size_t unitLength,
                   const GfRegionKernel& kernel);

// planRecovery then applyRecovery: units[p] holds the received units and
// room for each missing source unit, which is written on success. False
// (missing units then untouched) when the group cannot be rebuilt or
// unitLength is above kFecSlotSize; plan keeps the pattern's solution.
bool recoverGroup(const uint8_t* missing, int total, int k, size_t unitLength,
                  uint8_t* const* units, RecoverPlan& plan);
bool recoverGroup(const uint8_t* missing, int total, int k, size_t unitLength,
                  uint8_t* const* units, RecoverPlan& plan, const GfRegionKernel& kernel);

}  // namespace FEC
