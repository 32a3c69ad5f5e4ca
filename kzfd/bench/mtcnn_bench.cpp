/*
 * Times one 3x3 convolution two ways, through KZFD::conv and as plain nested loops, and the
 * forward passes of two networks at batch sizes 1, 16 and 64. The network cases write random
 * weights to an archive and load them through the net's constructor before the timed loop starts,
 * so set-up cost stays out of the figures.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "kzfd/src/MtcnnNets.h"
#include "kzfd/tests/NpzTestSupport.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using KZFD::Tensor1;
using KZFD::Tensor4;

struct ConvLayer {
  Tensor4 input{1, 64, 64, 16}, kernel{3, 3, 16, 32};
  Tensor1 bias{32};
  ConvLayer() {
    input.setRandom();
    kernel.setRandom();
    bias.setRandom();
  }
};

void BM_Conv3x3Contraction(benchmark::State& state) {
  ConvLayer layer;
  Tensor4 out;
  for (auto _ : state) {
    KZFD::conv(layer.input, layer.kernel, layer.bias, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Conv3x3Contraction)->Unit(benchmark::kMillisecond);

// The same layer as the plain loop nest, the yardstick for the contraction.
void BM_Conv3x3NaiveLoop(benchmark::State& state) {
  ConvLayer layer;
  // Without padding a 3-wide kernel turns 64 input rows into 64 - 3 + 1 = 62, so r + y peaks at 61
  // + 2 = 63, the last valid index.
  const long rows = 62, cols = 62, in = 16, outChannels = 32;
  Tensor4 out(1, rows, cols, outChannels);
  for (auto _ : state) {
    for (long r = 0; r < rows; ++r)
      for (long c = 0; c < cols; ++c)
        for (long o = 0; o < outChannels; ++o) {
          float sum = layer.bias(o);
          for (long y = 0; y < 3; ++y)
            for (long x = 0; x < 3; ++x)
              for (long i = 0; i < in; ++i) sum += layer.input(0, r + y, c + x, i) * layer.kernel(y, x, i, o);
          out(0, r, c, o) = sum;
        }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Conv3x3NaiveLoop)->Unit(benchmark::kMillisecond);

template <class Net>
std::unique_ptr<Net> usualNet(KZFD::test::NetKind kind) {
  static KZPLAT::test::TempDir dir("kzfd-bench");
  // Seeded afresh on each call, so repeated calls start from the same random sequence.
  std::mt19937 rng(7);
  const std::string path = dir.file(kind == KZFD::test::NetKind::RNet ? "rnet.npz" : "onet.npz");
  KZFD::test::writeNpz(path, KZFD::test::randomNetWeights(kind, KZFD::test::usualNetShape(kind), rng));
  return std::make_unique<Net>(path);
}

template <class Net>
void runNet(benchmark::State& state, KZFD::test::NetKind kind, long side) {
  const auto net = usualNet<Net>(kind);
  // Without this check a failed load could be reported as a very fast forward pass.
  if (!net->isLoaded()) {
    state.SkipWithError("weights did not load");
    return;
  }
  Tensor4 input(state.range(0), side, side, 1);
  input.setRandom();
  KZFD::Tensor2 probability, regression, landmark;
  for (auto _ : state) {
    net->forward(input, probability, regression, landmark);
    benchmark::DoNotOptimize(probability.data());
  }
  // Counts crops, not iterations: 10 iterations at batch 16 report 160 items, so the rates of
  // different batch sizes can be compared.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RNetForward(benchmark::State& state) { runNet<KZFD::CRNet>(state, KZFD::test::NetKind::RNet, 24); }
BENCHMARK(BM_RNetForward)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_ONetForward(benchmark::State& state) { runNet<KZFD::CONet>(state, KZFD::test::NetKind::ONet, 48); }
BENCHMARK(BM_ONetForward)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
