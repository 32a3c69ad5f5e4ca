// Region routines and group coding per kernel, beside an independent
// erasure-code library doing the same work in the same binary.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <random>
#include <vector>

#include "kzudp/src/fec/ErasureCode.h"

namespace {

using namespace FEC;

// Times GF(2^8) multiply-add and erasure coding of 1400-byte regions, once per kernel and once
// through ISA-L. The argument functions near the end choose kernel ids, row counts and the matrix
// mode, and the benchmarks read them back by position through state.range. Group benchmarks build
// a BenchGroup whose pointer list puts 12 sources before r rows, so offset kSources is where rows
// begin. Encoding writes the rows, while recovery writes over the sources counted as lost. Both
// sides use the same region size, seeds and coefficients, and count bytes the same way, which
// keeps their rates comparable.
constexpr size_t kRegion = 1400;
constexpr int kSources = 12;

// The generator is seeded explicitly, so a given n and seed yield the same bytes on every run, and
// the kernel and ISA-L benchmarks work on identical input.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// On a null return the run is already marked as skipped, so the caller must return before using
// the kernel. This lets every id be registered whatever the CPU supports.
const GfRegionKernel* kernelOrSkip(benchmark::State& state, int id) {
  const GfRegionKernel* kernel = gfKernel(static_cast<GfKernelId>(id));
  if (kernel == nullptr) {
    state.SkipWithError("kernel not available on this CPU");
  } else {
    state.SetLabel(kernel->name);
  }
  return kernel;
}

void BM_RegionMultiplyAdd(benchmark::State& state) {
  const GfRegionKernel* kernel = kernelOrSkip(state, static_cast<int>(state.range(0)));
  if (kernel == nullptr) return;
  const auto src = randomBytes(kRegion, 1);
  auto dst = randomBytes(kRegion, 2);
  for (auto _ : state) {
    kernel->regionMultiplyAdd(src.data(), dst.data(), 0x8E, kRegion);
    // Together with the clobber below, this makes the compiler treat the written region as
    // observed, so the work cannot be dropped as dead stores.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegion));
}

void BM_RegionMultiplyAddIsal(benchmark::State& state) {
  state.SetLabel("isa-l gf_vect_mad");
  const auto src = randomBytes(kRegion, 1);
  auto dst = randomBytes(kRegion, 2);
  unsigned char matrix[1] = {0x8E};
  // ISA-L expands each coefficient into 32 bytes of lookup tables, so a 1x1 matrix needs exactly
  // 32. They are built before the loop, leaving only the region work timed.
  unsigned char tables[32];
  ec_init_tables(1, 1, matrix, tables);
  for (auto _ : state) {
    gf_vect_mad(static_cast<int>(kRegion), 1, 0, tables, const_cast<uint8_t*>(src.data()),
                dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRegion));
}

// The pointer vectors refer to buffers owned by units, so units must not be resized afterwards,
// and a copied group would still point into the original. Each buffer has kFecSlotSize bytes, of
// which the coding calls use the first kRegion; the slot must therefore be no smaller than that.
struct BenchGroup {
  std::vector<std::vector<uint8_t>> units;  // sources then rows
  std::vector<const uint8_t*> sources;
  std::vector<uint8_t*> all;
  explicit BenchGroup(int r) {
    for (int p = 0; p < kSources + r; ++p) units.push_back(randomBytes(kFecSlotSize, 10 + p));
    for (auto& u : units) all.push_back(u.data());
    for (int i = 0; i < kSources; ++i) sources.push_back(units[i].data());
  }
};

void BM_GroupEncode(benchmark::State& state) {
  const GfRegionKernel* kernel = kernelOrSkip(state, static_cast<int>(state.range(0)));
  if (kernel == nullptr) return;
  const int r = static_cast<int>(state.range(1));
  BenchGroup g(r);
  for (auto _ : state) {
    encodeGroup(g.sources.data(), kSources, g.all.data() + kSources, r, kRegion, *kernel);
    benchmark::ClobberMemory();
  }
  // Counts source bytes only, 12 * 1400 = 16800 per iteration whatever r is, so a larger r shows
  // up as a lower rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSources * kRegion));
}

void BM_GroupEncodeIsal(benchmark::State& state) {
  state.SetLabel("isa-l ec_encode_data");
  const int r = static_cast<int>(state.range(1));
  BenchGroup g(r);
  std::vector<uint8_t> matrix(static_cast<size_t>(r) * kSources);
  for (int j = 0; j < r; ++j) {
    // Row j holds each source's evaluation point raised to the power j, stored row by row as
    // ec_init_tables expects.
    for (int i = 0; i < kSources; ++i) matrix[j * kSources + i] = gfPower(kFecEvalPoints[i], j);
  }
  std::vector<uint8_t> tables(static_cast<size_t>(r) * kSources * 32);
  ec_init_tables(kSources, r, matrix.data(), tables.data());
  // ec_encode_data takes pointers to non-const data, so the first 12 entries of all are used
  // instead of the const list in sources.
  std::vector<uint8_t*> data(g.all.begin(), g.all.begin() + kSources);
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(kRegion), kSources, r, tables.data(), data.data(),
                   g.all.data() + kSources);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSources * kRegion));
}

// Lost: the first min(r, 11) sources; every row arrives.
int lostSources(int r) { return r < kSources - 1 ? r : kSources - 1; }

// Rebuilding the lost sources of one pattern. matrix:0 makes the plan once
// for the pattern and times the region work alone (k inputs, e outputs);
// matrix:1 is what a decoder does per group: choose the rows, solve,
// rebuild. Each compares with BM_GroupRecoverIsal of the same matrix
// argument. Target: at least 0.7 times that row's rate for the widest
// kernel of the CPU.
void BM_GroupRecover(benchmark::State& state) {
  const GfRegionKernel* kernel = kernelOrSkip(state, static_cast<int>(state.range(0)));
  if (kernel == nullptr) return;
  const int r = static_cast<int>(state.range(1));
  const bool planPerCall = state.range(2) != 0;
  BenchGroup g(r);
  // The rows start as random bytes; they have to be encoded from the sources first, because
  // recovery solves for the lost sources from them.
  encodeGroup(g.sources.data(), kSources, g.all.data() + kSources, r, kRegion, *kernel);
  std::vector<uint8_t> missing(kSources + r, 0);
  for (int i = 0; i < lostSources(r); ++i) missing[i] = 1;
  RecoverPlan plan;
  // Planned once before timing in both modes: matrix:0 replays this plan in the loop, and a
  // pattern that cannot be solved ends the run here.
  if (!planRecovery(missing.data(), kSources + r, kSources, plan, *kernel)) {
    state.SkipWithError("no plan");
    return;
  }
  for (auto _ : state) {
    if (planPerCall) {
      recoverGroup(missing.data(), kSources + r, kSources, kRegion, g.all.data(), plan, *kernel);
    } else {
      applyRecovery(plan, g.all.data(), kRegion, *kernel);
    }
    benchmark::ClobberMemory();
  }
  // Counts the whole group, not just the rebuilt sources, so with r=2 an iteration that rebuilds 2
  // regions still reports 12.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSources * kRegion));
}

// The independent library's decode for the same loss pattern: its decode
// matrix is the lost rows of the inverse of the surviving rows of its
// generator matrix, expanded into its multiplication tables.
struct IsalDecode {
  // Must stay declared before the vectors, since members are initialised in declaration order and
  // the sizes of decode and tables depend on it.
  int e;
  std::vector<uint8_t*> inputs;
  std::vector<uint8_t> generator;
  std::vector<int> survivors;
  std::vector<uint8_t> sub, inverse, decode, tables;
  IsalDecode(BenchGroup& g, int r)
      : e(lostSources(r)),
        generator(static_cast<size_t>(kSources + r) * kSources, 0),
        sub(kSources * kSources),
        inverse(kSources * kSources),
        decode(static_cast<size_t>(e) * kSources),
        tables(static_cast<size_t>(e) * kSources * 32) {
    // The top 12 rows are the identity, because a source unit stands for itself; the redundancy
    // coefficients follow from row 12 on.
    for (int i = 0; i < kSources; ++i) generator[i * kSources + i] = 1;
    for (int j = 0; j < r; ++j) {
      for (int i = 0; i < kSources; ++i) {
        generator[(kSources + j) * kSources + i] = gfPower(kFecEvalPoints[i], j);
      }
    }
    // Survivors: sources e..11, then rows 0..e-1.
    for (int i = e; i < kSources; ++i) survivors.push_back(i);
    // This brings the count to (12 - e) + e = 12, the square system the inversion needs. With r=2,
    // e is 2 and the survivors are units 2..11, 12 and 13; with r=30, e is 11 and they are units
    // 11 and 12..22.
    for (int j = 0; j < e; ++j) survivors.push_back(kSources + j);
    for (int s : survivors) inputs.push_back(g.all[s]);
  }
  // Returns false when the surviving rows are singular, before the tables are written. It can be
  // called repeatedly: sub is refilled from generator each time, which is necessary because
  // gf_invert_matrix destroys its input.
  bool makeTables() {
    for (int a = 0; a < kSources; ++a) {
      for (int b = 0; b < kSources; ++b)
        sub[a * kSources + b] = generator[survivors[a] * kSources + b];
    }
    if (gf_invert_matrix(sub.data(), inverse.data(), kSources) != 0) return false;
    for (int q = 0; q < e; ++q) {
      // Row q of the inverse expresses source q in terms of the survivors. The lost sources are
      // 0..e-1, so the first e rows are the whole decode matrix.
      for (int b = 0; b < kSources; ++b) decode[q * kSources + b] = inverse[q * kSources + b];
    }
    ec_init_tables(kSources, e, decode.data(), tables.data());
    return true;
  }
  // Decoding is an encode with the decode matrix. The e outputs land in units 0..e-1, which are
  // never among the inputs, so repeated runs read unchanged data. The order of inputs must match
  // the order of survivors used in makeTables.
  void run(BenchGroup& g) {
    ec_encode_data(static_cast<int>(kRegion), kSources, e, tables.data(), inputs.data(),
                   g.all.data());
  }
};

// matrix:0 makes the decode matrix and its tables once for the loss pattern
// and times the region work alone; matrix:1 makes them on every call.
void BM_GroupRecoverIsal(benchmark::State& state) {
  const int r = static_cast<int>(state.range(1));
  const bool matrixPerCall = state.range(2) != 0;
  state.SetLabel(matrixPerCall ? "isa-l invert + ec_init_tables + ec_encode_data"
                               : "isa-l ec_encode_data");
  BenchGroup g(r);
  IsalDecode isal(g, r);
  // Needed even for matrix:1, as it checks once, outside the timing, that the matrix inverts; the
  // loop then ignores the result for the same pattern.
  if (!isal.makeTables()) {
    state.SkipWithError("singular");
    return;
  }
  for (auto _ : state) {
    if (matrixPerCall) isal.makeTables();
    isal.run(g);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSources * kRegion));
}

void kernelArgs(benchmark::internal::Benchmark* b) {
  for (int id = 0; id < 4; ++id) b->Arg(id);
  b->MinTime(0.05);
}

// The kernel id is argument 0 and r is argument 1, the positions BM_GroupEncode reads. Three row
// counts by four kernels give 12 runs, with the kernels for one r listed together.
void groupArgs(benchmark::internal::Benchmark* b) {
  for (int r : {2, 6, 30}) {
    for (int id = 0; id < 4; ++id) b->Args({id, r});
  }
  b->ArgNames({"kernel", "r"})->MinTime(0.05);
}

void isalGroupArgs(benchmark::internal::Benchmark* b) {
  // The leading 0 is a placeholder that the benchmark does not read; it keeps r at state.range(1),
  // as in the kernel runs.
  for (int r : {2, 6, 30}) b->Args({0, r});
  b->ArgNames({"", "r"})->MinTime(0.05);
}

// Registers 2 * 3 * 4 = 24 runs, with the matrix mode as argument 2. The order within Args must
// match both the names below and the indices read in BM_GroupRecover.
void recoverArgs(benchmark::internal::Benchmark* b) {
  for (int matrix : {0, 1}) {
    for (int r : {2, 6, 30}) {
      for (int id = 0; id < 4; ++id) b->Args({id, r, matrix});
    }
  }
  b->ArgNames({"kernel", "r", "matrix"})->MinTime(0.05);
}

void isalRecoverArgs(benchmark::internal::Benchmark* b) {
  for (int matrix : {0, 1}) {
    // Again a placeholder comes first, so r and matrix keep the positions they have in
    // recoverArgs.
    for (int r : {2, 6, 30}) b->Args({0, r, matrix});
  }
  b->ArgNames({"", "r", "matrix"})->MinTime(0.05);
}

BENCHMARK(BM_RegionMultiplyAdd)->Apply(kernelArgs);
BENCHMARK(BM_RegionMultiplyAddIsal)->MinTime(0.05);
BENCHMARK(BM_GroupEncode)->Apply(groupArgs);
BENCHMARK(BM_GroupEncodeIsal)->Apply(isalGroupArgs);
BENCHMARK(BM_GroupRecover)->Apply(recoverArgs);
BENCHMARK(BM_GroupRecoverIsal)->Apply(isalRecoverArgs);

}  // namespace
