/*
 * Compares the three networks and their layers with a slow reference that does the same sums in
 * double with plain loops. Random weights are written to an archive and loaded by the network
 * under test, while the reference reads the same arrays by name; both get the same input and their
 * flat outputs are compared within a tolerance. The remaining tests cover what must not work:
 * inputs that are too small, batches where one image is allowed, and unsuitable or broken
 * archives. They fill the outputs with a marker value first to see that a refused call leaves them
 * alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "kzfd/src/MtcnnNets.h"
#include "kzfd/tests/DetectorTestLog.h"
#include "kzfd/tests/NpzTestSupport.h"
#include "kzplat/tests/TestSupport.h"

using namespace KZFD;
using KZFD::test::DetectorLogLines;
using KZFD::test::NetKind;
using KZFD::test::NetShape;
using KZFD::test::NpyArray;

namespace {

// --- A naive reference, in double, written from the layer definitions -------

struct Act {
  long n = 0, r = 0, c = 0, ch = 0;
  // Flat storage with the channel running fastest, then column, row and batch. With r = 2, c = 3
  // and ch = 4, at(1, 0, 2, 1) is ((1·2 + 0)·3 + 2)·4 + 1 = 33. The row-major tensors have the
  // same order, so both sides can be copied and compared by flat index.
  std::vector<double> v;
  Act() = default;
  Act(long n_, long r_, long c_, long ch_, double fill = 0) : n(n_), r(r_), c(c_), ch(ch_), v(n_ * r_ * c_ * ch_, fill) {}
  double& at(long b, long i, long j, long k) { return v[((b * r + i) * c + j) * ch + k]; }
  double at(long b, long i, long j, long k) const { return v[((b * r + i) * c + j) * ch + k]; }
};

using Weights = std::map<std::string, NpyArray>;

// Widening to double loses nothing, so the reference starts from the very weights the network
// loads. A missing name throws from at.
std::vector<double> values(const Weights& w, const std::string& name) {
  const std::vector<float> f = KZFD::test::floatsOf(w.at(name));
  return std::vector<double>(f.begin(), f.end());
}

Act refConv(const Act& in, const Weights& w, const std::string& layer) {
  const NpyArray& kernel = w.at(layer + "/weights:0");
  // Kernel dimensions are rows, columns, input channels, output channels, which is also the order
  // of the flat index in the sum below.
  const long kr = kernel.shape[0], kc = kernel.shape[1], ci = kernel.shape[2], co = kernel.shape[3];
  const std::vector<double> k = values(w, layer + "/weights:0"), bias = values(w, layer + "/biases:0");
  // Stride 1 and no padding: a kernel of 3 turns 7 rows into 5. Callers must pass an input at
  // least as large as the kernel.
  Act out(in.n, in.r - kr + 1, in.c - kc + 1, co);
  for (long b = 0; b < out.n; ++b)
    for (long i = 0; i < out.r; ++i)
      for (long j = 0; j < out.c; ++j)
        for (long o = 0; o < co; ++o) {
          double sum = bias[o];
          for (long y = 0; y < kr; ++y)
            for (long x = 0; x < kc; ++x)
              for (long q = 0; q < ci; ++q) sum += in.at(b, i + y, j + x, q) * k[((y * kc + x) * ci + q) * co + o];
          out.at(b, i, j, o) = sum;
        }
  return out;
}

Act refPrelu(Act a, const Weights& w, const std::string& layer) {
  const std::vector<double> alpha = values(w, layer + "/alphas:0");
  // The channel runs fastest, so i % a.ch is the channel of element i and picks its alpha.
  // Positive values and zero pass unchanged. The argument is a copy, which leaves the caller's
  // convolution result usable.
  for (size_t i = 0; i < a.v.size(); ++i)
    if (a.v[i] < 0) a.v[i] *= alpha[i % a.ch];
  return a;
}

// Stride-2 pooling with the padding split of the usual SAME convention:
// out = ceil(n / 2), total padding (out − 1)·2 + k − n, the smaller half before.
Act refPool(const Act& in, long k, bool same) {
  // SAME with n = 7 and window 3 gives out = 4, total padding 3·2 + 3 − 7 = 2 and one row before;
  // n = 6 gives out = 3, total 1 and none before, as 1 / 2 is cut to 0. The clamp acts for a
  // window of 1, where an even n yields −1.
  auto geometry = [&](long n, long& out, long& before) {
    if (same) {
      out = (n + 1) / 2;
      before = std::max(0L, (out - 1) * 2 + k - n) / 2;
    } else {
      out = (n - k) / 2 + 1;
      before = 0;
    }
  };
  long outR, beforeR, outC, beforeC;
  geometry(in.r, outR, beforeR);
  geometry(in.c, outC, beforeC);
  // The start value lies below anything the tests produce, so a maximum over negative inputs comes
  // out right; starting from 0 would win over them. Padding cells are skipped in the loops and
  // never take part.
  Act out(in.n, outR, outC, in.ch, -1e300);
  for (long b = 0; b < in.n; ++b)
    for (long p = 0; p < outR; ++p)
      for (long q = 0; q < outC; ++q)
        for (long y = 2 * p - beforeR; y < 2 * p - beforeR + k; ++y)
          for (long x = 2 * q - beforeC; x < 2 * q - beforeC + k; ++x)
            if (y >= 0 && y < in.r && x >= 0 && x < in.c)
              for (long ch = 0; ch < in.ch; ++ch) out.at(b, p, q, ch) = std::max(out.at(b, p, q, ch), in.at(b, y, x, ch));
  return out;
}

// Flattened {N, features} as an Act of rows 1, cols 1.
Act refFc(const Act& in, const Weights& w, const std::string& layer) {
  const NpyArray& weights = w.at(layer + "/weights:0");
  // Weights are stored as {inputs, outputs}. The input is flattened in storage order (row, column,
  // channel), so inputs must equal the product of those three sizes.
  const long inputs = weights.shape[0], outputs = weights.shape[1];
  EXPECT_EQ(inputs, in.r * in.c * in.ch);
  const std::vector<double> m = values(w, layer + "/weights:0"), bias = values(w, layer + "/biases:0");
  Act out(in.n, 1, 1, outputs);
  for (long b = 0; b < in.n; ++b)
    for (long o = 0; o < outputs; ++o) {
      double sum = bias[o];
      for (long i = 0; i < inputs; ++i) sum += in.v[b * inputs + i] * m[i * outputs + o];
      out.v[b * outputs + o] = sum;
    }
  return out;
}

Act refSoftmax(Act a) {
  for (size_t start = 0; start < a.v.size(); start += a.ch) {
    // Subtracting the largest logit makes the biggest exponent 0. The result is the same, because
    // the factor cancels, but exp can't overflow: 1000 and 0 become exp(0) and exp(−1000).
    double top = a.v[start], sum = 0;
    for (long k = 0; k < a.ch; ++k) top = std::max(top, a.v[start + k]);
    for (long k = 0; k < a.ch; ++k) sum += std::exp(a.v[start + k] - top);
    for (long k = 0; k < a.ch; ++k) a.v[start + k] = std::exp(a.v[start + k] - top) / sum;
  }
  return a;
}

struct RefOutputs {
  // The landmark stays empty for PNet, which has two outputs.
  Act probability, regression, landmark;
};

RefOutputs refForward(NetKind kind, const Weights& w, const Act& input) {
  auto convPRelu = [&](const Act& a, const std::string& layer) { return refPrelu(refConv(a, w, layer), w, layer); };
  if (kind == NetKind::PNet) {
    Act a = convPRelu(refPool(convPRelu(input, "conv1"), 2, true), "conv2");
    a = convPRelu(a, "conv3");
    return {refSoftmax(refConv(a, w, "conv4_1")), refConv(a, w, "conv4_2"), {}};
  }
  // RNet and ONet share this start. With kernels 3, 3, 2 an RNet input goes 24 → 22 → 11 → 9 → 4 →
  // 3; ONet adds a pooling and a fourth convolution. The second pooling is VALID while the others
  // are SAME, and mixing them up changes the input count of fc1.
  Act a = refPool(convPRelu(input, "conv1"), 3, true);
  a = refPool(convPRelu(a, "conv2"), 3, false);
  a = convPRelu(a, "conv3");
  if (kind == NetKind::ONet) a = convPRelu(refPool(a, 2, true), "conv4");
  // The three heads read the same activated features. Only the class head passes through softmax;
  // the other two stay linear.
  const Act features = refPrelu(refFc(a, w, "fc1"), w, "fc1");
  return {refSoftmax(refFc(features, w, "cls_fc")), refFc(features, w, "bbox_fc"), refFc(features, w, "landmark_fc")};
}

// --- Helpers -------------------------------------------------------------------

template <class T>
void expectNear(const T& got, const Act& want, const char* what) {
  // Element counts and flat order are compared, not dimensions, which lets a rank-3 output match
  // an Act with a batch of 1. Callers check dimensions themselves where they matter.
  ASSERT_EQ(static_cast<size_t>(got.size()), want.v.size()) << what;
  double scale = 1;
  // The tolerance follows the largest expected value and does not shrink below 2e-4: outputs up to
  // 50 may differ by 0.01. Float sums lose accuracy in proportion to their size.
  for (double x : want.v) scale = std::max(scale, std::fabs(x));
  for (size_t i = 0; i < want.v.size(); ++i)
    ASSERT_NEAR(got.data()[i], want.v[i], 2e-4 * scale) << what << " at " << i;
}

Act randomAct(std::mt19937& rng, long n, long r, long c, long ch) {
  std::uniform_real_distribution<double> value(-1, 1);
  Act a(n, r, c, ch);
  // Rounded to float before it is stored in double, so the reference sees exactly the values the
  // network gets and no input error enters the comparison.
  for (double& x : a.v) x = static_cast<float>(value(rng));
  return a;
}

Tensor4 toTensor(const Act& a) {
  Tensor4 t(a.n, a.r, a.c, a.ch);
  for (size_t i = 0; i < a.v.size(); ++i) t.data()[i] = static_cast<float>(a.v[i]);
  return t;
}

// The rank has to be spelled out by the caller and must match the array's number of dimensions,
// since the loop reads one shape entry per rank.
template <int Rank>
Eigen::Tensor<float, Rank, Eigen::RowMajor> toTensor(const NpyArray& array) {
  Eigen::array<Eigen::Index, Rank> dims;
  for (int i = 0; i < Rank; ++i) dims[i] = array.shape[i];
  Eigen::Tensor<float, Rank, Eigen::RowMajor> t(dims);
  const std::vector<float> f = KZFD::test::floatsOf(array);
  std::copy(f.begin(), f.end(), t.data());
  return t;
}

Weights byName(const std::vector<NpyArray>& arrays) {
  Weights w;
  for (const NpyArray& a : arrays) w[a.name] = a;
  return w;
}

class NetFixture : public ::testing::Test {
 protected:
  template <class Net>
  std::unique_ptr<Net> make(const std::vector<NpyArray>& arrays) {
    // The counter gives each archive a name of its own, so a test can build several networks
    // without overwriting an earlier file.
    const std::string path = dir.file("net" + std::to_string(++files) + ".npz");
    EXPECT_TRUE(KZFD::test::writeNpz(path, arrays));
    return std::make_unique<Net>(path);
  }

  KZPLAT::test::TempDir dir{"kzfd"};
  DetectorLogLines capture;
  // GoogleTest builds a new fixture per test, so each test starts from the same seed and draws the
  // same numbers whether it runs alone or with others.
  std::mt19937 rng{20261213};
  int files = 0;
};

// --- Layers ------------------------------------------------------------------

using LayerTest = NetFixture;

TEST_F(LayerTest, LayersMatchNaiveReference) {
  struct Case {
    long batch, rows, cols, in, out, kernel;
  } cases[] = {{2, 7, 6, 1, 3, 3}, {1, 8, 9, 4, 2, 2}, {3, 5, 5, 2, 4, 1}, {1, 3, 3, 3, 1, 3}, {2, 10, 11, 4, 4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "batch " << c.batch << " " << c.rows << "x" << c.cols << " in " << c.in
                                    << " out " << c.out << " kernel " << c.kernel);
    // The helper supplies biases and alphas of the right length for conv1; its kernel is then
    // replaced by one with the wanted number of input channels.
    const Weights w = byName(KZFD::test::randomNetWeights(
        NetKind::PNet, {{uint32_t(c.kernel), 1, 1}, {uint32_t(c.out), 1, 1}, 0}, rng));
    Weights layer = w;
    // Widen conv1 to `in` input channels.
    std::vector<float> kernel(c.kernel * c.kernel * c.in * c.out);
    for (float& k : kernel) k = std::uniform_real_distribution<float>(-1, 1)(rng);
    layer["conv1/weights:0"] = KZFD::test::floatArray(
        "conv1/weights:0", {uint32_t(c.kernel), uint32_t(c.kernel), uint32_t(c.in), uint32_t(c.out)}, kernel);
    const Act input = randomAct(rng, c.batch, c.rows, c.cols, c.in);

    Tensor4 convOut, preluOut;
    ASSERT_TRUE(conv(toTensor(input), toTensor<4>(layer["conv1/weights:0"]), toTensor<1>(layer["conv1/biases:0"]),
                     convOut));
    const Act refConvOut = refConv(input, layer, "conv1");
    expectNear(convOut, refConvOut, "conv");
    ASSERT_TRUE(convPRelu(toTensor(input), toTensor<4>(layer["conv1/weights:0"]),
                          toTensor<1>(layer["conv1/biases:0"]), toTensor<1>(layer["conv1/alphas:0"]), preluOut));
    const Act refPreluOut = refPrelu(refConvOut, layer, "conv1");
    expectNear(preluOut, refPreluOut, "convPRelu");

    for (long window : {2, 3})
      for (bool same : {true, false}) {
        // VALID pooling needs a map at least as large as the window. The 3×3 input with kernel 3
        // leaves a 1×1 map, which just SAME can pool.
        if (!same && (refPreluOut.r < window || refPreluOut.c < window)) continue;
        Tensor4 pooled;
        ASSERT_TRUE(maxPool(preluOut, window, same ? PaddingType::SAME : PaddingType::VALID, pooled));
        expectNear(pooled, refPool(refPreluOut, window, same), same ? "SAME pool" : "VALID pool");
      }

    const uint32_t flat = uint32_t(refPreluOut.r * refPreluOut.c * refPreluOut.ch);
    std::vector<float> fc(flat * 5), bias(5);
    for (float& x : fc) x = std::uniform_real_distribution<float>(-1, 1)(rng);
    for (float& x : bias) x = std::uniform_real_distribution<float>(-1, 1)(rng);
    layer["fc/weights:0"] = KZFD::test::floatArray("fc/weights:0", {flat, 5}, fc);
    layer["fc/biases:0"] = KZFD::test::floatArray("fc/biases:0", {5}, bias);
    Tensor2 fcOut;
    ASSERT_TRUE(fullyConnected(preluOut, toTensor<2>(layer["fc/weights:0"]), toTensor<1>(layer["fc/biases:0"]), fcOut));
    const Act refFcOut = refFc(refPreluOut, layer, "fc");
    expectNear(fcOut, refFcOut, "fully connected");
    // softmax works in place, so each tensor is compared before its call, and preluOut goes last
    // because pooling and the fully connected layer still need its raw values.
    softmax(fcOut);
    expectNear(fcOut, refSoftmax(refFcOut), "softmax 2-D");
    softmax(preluOut);
    expectNear(preluOut, refSoftmax(refPreluOut), "softmax 4-D");
  }
}

TEST_F(LayerTest, PoolOutputSizeTable) {
  // With an odd total the extra padding goes after: n = 6 and window 3 need 1, so before is 0 and
  // after 1. VALID drops what does not fill a window: n = 8 gives (8 − 3) / 2 + 1 = 3, and the
  // last element is not read.
  struct Case {
    long n, k;
    PaddingType padding;
    long out, before, after;
  } cases[] = {
      {6, 2, PaddingType::SAME, 3, 0, 0},  {7, 2, PaddingType::SAME, 4, 0, 1},  {6, 3, PaddingType::SAME, 3, 0, 1},
      {7, 3, PaddingType::SAME, 4, 1, 1},  {10, 3, PaddingType::SAME, 5, 0, 1}, {22, 3, PaddingType::SAME, 11, 0, 1},
      {7, 3, PaddingType::VALID, 3, 0, 0}, {8, 3, PaddingType::VALID, 3, 0, 0}, {3, 3, PaddingType::VALID, 1, 0, 0},
  };
  for (const Case& c : cases) {
    const PoolSize size = poolOutputSize(c.n, c.k, c.padding);
    EXPECT_EQ(size.out, c.out) << c.n << " " << c.k;
    EXPECT_EQ(size.before, c.before) << c.n << " " << c.k;
    EXPECT_EQ(size.after, c.after) << c.n << " " << c.k;
  }
}

TEST_F(LayerTest, InputSmallerThanWindowLogsAndLeavesOutput) {
  Tensor4 input(1, 2, 3, 1), kernel(3, 3, 1, 1), out(1, 1, 1, 1);
  Tensor1 bias(1);
  input.setConstant(1);
  kernel.setConstant(1);
  bias.setZero();
  out.setConstant(42);
  // Two rows against a window of 3 give 2 − 3 + 1 = 0 for the convolution, so a size of zero is
  // refused too. Neither call may resize or write out, and each logs exactly one line.
  EXPECT_FALSE(conv(input, kernel, bias, out));
  EXPECT_FALSE(maxPool(input, 3, PaddingType::VALID, out));
  EXPECT_EQ(out(0, 0, 0, 0), 42.0f);
  const auto lines = DetectorLogLines::lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line, std::make_pair(3u, std::string("computed output size would be negative")));
}

TEST_F(LayerTest, SoftmaxOfLargeLogitsStaysFinite) {
  Tensor2 logits(2, 2);
  // exp(100) is about 2.7e43, beyond the range of float, so a direct softmax would divide infinity
  // by infinity. The smaller share, exp(−200), may underflow to 0, hence an upper bound and no
  // exact value.
  logits.setValues({{100, -100}, {-100, 100}});
  softmax(logits);
  EXPECT_FLOAT_EQ(logits(0, 0), 1.0f);
  EXPECT_FLOAT_EQ(logits(1, 1), 1.0f);
  EXPECT_TRUE(std::isfinite(logits(0, 1)) && std::isfinite(logits(1, 0)));
  EXPECT_LT(logits(0, 1), 1e-30f);
}

// --- Networks --------------------------------------------------------------

using NetTest = NetFixture;

// Kernels of at most 3 always leave a usable map at the nominal input sizes: PNet goes 12 → 10 → 5
// → 3 → 1, while RNet and ONet end at 2. Larger ones could make a random shape fail by chance.
NetShape randomShape(NetKind kind, std::mt19937& rng) {
  std::uniform_int_distribution<uint32_t> kernel(1, 3), channels(1, 4);
  NetShape shape;
  for (int i = 0; i < (kind == NetKind::ONet ? 4 : 3); ++i) {
    shape.kernels.push_back(kernel(rng));
    shape.channels.push_back(channels(rng));
  }
  shape.fcSize = channels(rng) + 2;
  return shape;
}

TEST_F(NetTest, PNetMatchesReferenceWithItsMapSizes) {
  std::vector<NetShape> shapes = {KZFD::test::usualNetShape(NetKind::PNet)};
  for (int i = 0; i < 3; ++i) shapes.push_back(randomShape(NetKind::PNet, rng));
  for (const NetShape& shape : shapes) {
    const std::vector<NpyArray> arrays = KZFD::test::randomNetWeights(NetKind::PNet, shape, rng);
    const auto net = make<CPNet>(arrays);
    ASSERT_TRUE(net->isLoaded());
    for (long side : {12L, 13L, 17L}) {
      SCOPED_TRACE(side);
      // Two more columns than rows, so swapped dimensions show up.
      const Act input = randomAct(rng, 1, side, side + 2, 1);
      Tensor3 probability, regression;
      net->forward(toTensor(input), probability, regression);
      const RefOutputs want = refForward(NetKind::PNet, byName(arrays), input);
      ASSERT_EQ(probability.dimension(0), want.probability.r);
      ASSERT_EQ(probability.dimension(1), want.probability.c);
      ASSERT_EQ(probability.dimension(2), 2);
      ASSERT_EQ(regression.dimension(2), 4);
      expectNear(probability, want.probability, "probability");
      expectNear(regression, want.regression, "regression");
    }
  }
  // The usual 3×3 kernels and 1×1 heads: 12 → 10 → 5 → 3 → 1 and 13 → 11 → 6 → 4 → 2.
  const auto net = make<CPNet>(KZFD::test::randomNetWeights(NetKind::PNet, shapes[0], rng));
  for (long side : {12L, 13L}) {
    Tensor4 input(1, side, side, 1);
    input.setRandom();
    Tensor3 probability, regression;
    net->forward(input, probability, regression);
    EXPECT_EQ(probability.dimension(0), side - 11);
    EXPECT_EQ(regression.dimension(1), side - 11);
  }
}

TEST_F(NetTest, PNetRejectsBatchesAndSmallInputs) {
  const auto net = make<CPNet>(KZFD::test::randomNetWeights(NetKind::PNet, KZFD::test::usualNetShape(NetKind::PNet), rng));
  // Single elements holding 7 serve as markers: after both refused calls size and value must be
  // unchanged, so a caller must not take old contents for a result.
  Tensor3 probability(1, 1, 1), regression(1, 1, 1);
  probability.setConstant(7);
  regression.setConstant(7);
  net->forward(Tensor4(2, 12, 12, 1).setZero(), probability, regression);
  EXPECT_TRUE(DetectorLogLines::contains(1, "Assert image batch 2 is too large"));
  net->forward(Tensor4(1, 9, 9, 1).setZero(), probability, regression);  // 9 → 7 → 4 → 2 → 0
  EXPECT_TRUE(DetectorLogLines::contains(3, "computed output size would be negative"));
  EXPECT_EQ(probability.size(), 1);
  EXPECT_EQ(probability(0, 0, 0), 7.0f);
  EXPECT_EQ(regression(0, 0, 0), 7.0f);
}

TEST_F(NetTest, RNetAndONetMatchReferenceAndBatchEqualsSingles) {
  for (NetKind kind : {NetKind::RNet, NetKind::ONet}) {
    const long side = kind == NetKind::RNet ? 24 : 48;
    for (const NetShape& shape : {KZFD::test::usualNetShape(kind), randomShape(kind, rng), randomShape(kind, rng)}) {
      const std::vector<NpyArray> arrays = KZFD::test::randomNetWeights(kind, shape, rng);
      std::unique_ptr<CNet> holder;
      // CRNet and CONet are separate types with the same forward arguments; the function object
      // lets one test body drive both. It keeps a raw pointer, which stays valid because moving
      // the unique_ptr into holder does not move the network.
      std::function<void(const Tensor4&, Tensor2&, Tensor2&, Tensor2&)> forward;
      if (kind == NetKind::RNet) {
        auto net = make<CRNet>(arrays);
        forward = [n = net.get()](const Tensor4& in, Tensor2& p, Tensor2& r, Tensor2& l) { n->forward(in, p, r, l); };
        holder = std::move(net);
      } else {
        auto net = make<CONet>(arrays);
        forward = [n = net.get()](const Tensor4& in, Tensor2& p, Tensor2& r, Tensor2& l) { n->forward(in, p, r, l); };
        holder = std::move(net);
      }
      ASSERT_TRUE(holder->isLoaded());
      const Act input = randomAct(rng, 5, side, side, 1);
      Tensor2 probability, regression, landmark;
      forward(toTensor(input), probability, regression, landmark);
      const RefOutputs want = refForward(kind, byName(arrays), input);
      expectNear(probability, want.probability, "probability");
      expectNear(regression, want.regression, "regression");
      expectNear(landmark, want.landmark, "landmark");
      ASSERT_EQ(probability.dimension(1), 2);
      ASSERT_EQ(regression.dimension(1), 4);
      ASSERT_EQ(landmark.dimension(1), 10);

      const Tensor4 batch = toTensor(input);
      for (long b = 0; b < 5; ++b) {
        // Cuts image b out of the batch while keeping the leading dimension, so the network sees a
        // batch of 1 and its result is row 0.
        const Eigen::array<Eigen::Index, 4> offset{b, 0, 0, 0}, extent{1, side, side, 1};
        Tensor2 p, r, l;
        forward(Tensor4(batch.slice(offset, extent)), p, r, l);
        // Sums over a different batch size may be blocked differently:
        // equal within float rounding of the outputs' magnitude.
        auto same = [b](const Tensor2& single, const Tensor2& all) {
          const float scale = std::max(1.0f, Eigen::Tensor<float, 0, Eigen::RowMajor>(all.abs().maximum())());
          for (long k = 0; k < all.dimension(1); ++k) EXPECT_NEAR(single(0, k), all(b, k), 2e-4 * scale);
        };
        same(p, probability);
        same(r, regression);
        same(l, landmark);
      }
    }
  }
}

TEST_F(NetTest, UnsuitableWeightSetsLeaveTheNetworkUnloaded) {
  auto drop = [](std::vector<NpyArray>& arrays, const std::string& name) {
    arrays.erase(std::remove_if(arrays.begin(), arrays.end(), [&](const NpyArray& a) { return a.name == name; }),
                 arrays.end());
  };
  // The reference points into the vector and is good until an array is added or removed. A
  // misspelled name throws instead of silently leaving the weights unchanged.
  auto find = [](std::vector<NpyArray>& arrays, const std::string& name) -> NpyArray& {
    for (NpyArray& a : arrays)
      if (a.name == name) return a;
    throw std::logic_error(name);
  };
  struct Case {
    const char* what;
    NetKind kind;
    // Edits a valid set of weights in one respect. Where a shape or word size changes, the bytes
    // are mostly adjusted to match, so that the network's own check is what refuses the set and
    // not an unreadable archive.
    std::function<void(std::vector<NpyArray>&)> change;
    bool loads;
  } cases[] = {
      {"missing unused conv4_3/biases:0", NetKind::PNet, [&](auto& a) { drop(a, "conv4_3/biases:0"); }, false},
      {"missing landmark_fc/biases:0", NetKind::ONet, [&](auto& a) { drop(a, "landmark_fc/biases:0"); }, false},
      {"1-D weights", NetKind::RNet, [&](auto& a) { find(a, "conv1/weights:0").shape = {uint32_t(find(a, "conv1/weights:0").data.size() / 4)}; }, false},
      {"4-D bias", NetKind::PNet, [&](auto& a) { find(a, "conv2/biases:0").shape.insert(find(a, "conv2/biases:0").shape.begin(), 3, 1); }, false},
      {"word size 2", NetKind::RNet,
       [&](auto& a) {
         NpyArray& b = find(a, "conv2/biases:0");
         // Two bytes per value and half the data: the array is consistent in itself, only its type
         // is unsupported.
         b.descr = "<f2";
         b.data.resize(b.data.size() / 2);
       },
       false},
      {"big-endian floats", NetKind::PNet, [&](auto& a) { find(a, "conv1/alphas:0").descr = ">f4"; }, false},
      {"int32 data", NetKind::PNet, [&](auto& a) { find(a, "conv1/alphas:0").descr = "<i4"; }, false},
      {"Fortran order", NetKind::ONet, [&](auto& a) { find(a, "conv3/weights:0").fortranOrder = true; }, false},
      {"fc1 inputs off by one", NetKind::ONet,
       [&](auto& a) {
         NpyArray& w = find(a, "fc1/weights:0");
         w.shape[0] += 1;
         // One more input means one more row of shape[1] floats with 4 bytes each.
         w.data.append(w.shape[1] * 4, '\0');
       },
       false},
      {"conv1 with two input channels", NetKind::RNet,
       [&](auto& a) {
         NpyArray& w = find(a, "conv1/weights:0");
         w.shape[2] = 2;
         w.data += w.data;
       },
       false},
      {"bias of the wrong length", NetKind::PNet, [&](auto& a) { find(a, "conv3/biases:0").shape[0] -= 1; find(a, "conv3/biases:0").data.resize(find(a, "conv3/biases:0").shape[0] * 4); }, false},
      {"class head of 3", NetKind::RNet,
       [&](auto& a) {
         NpyArray& w = find(a, "cls_fc/weights:0");
         // The weights go from two columns to three, which takes half as many bytes again, and the
         // bias grows along, so just the number of classes is wrong.
         w.data.append(w.data.size() / 2, '\0');
         w.shape[1] = 3;
         find(a, "cls_fc/biases:0") = KZFD::test::floatArray("cls_fc/biases:0", {3}, {0, 0, 0});
       },
       false},
      {"extra array", NetKind::ONet,
       [&](auto& a) { a.push_back(KZFD::test::floatArray("conv9/weights:0", {1}, {1})); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<NpyArray> arrays = KZFD::test::randomNetWeights(c.kind, KZFD::test::usualNetShape(c.kind), rng);
    c.change(arrays);
    const long side = c.kind == NetKind::PNet ? 12 : c.kind == NetKind::RNet ? 24 : 48;
    Tensor4 input(1, side, side, 1);
    input.setRandom();
    if (c.kind == NetKind::PNet) {
      const auto net = make<CPNet>(arrays);
      EXPECT_EQ(net->isLoaded(), c.loads);
      Tensor3 p(1, 1, 1), r(1, 1, 1);
      p.setConstant(5);
      r.setConstant(5);
      net->forward(input, p, r);
      // A loaded network writes a probability between 0 and 1, so the marker 5 survives exactly
      // when forward did nothing.
      EXPECT_EQ(p(0, 0, 0) == 5.0f, !c.loads);
      continue;
    }
    Tensor2 p(1, 1), r(1, 1), l(1, 1);
    p.setConstant(5);
    r.setConstant(5);
    l.setConstant(5);
    if (c.kind == NetKind::RNet) {
      const auto net = make<CRNet>(arrays);
      EXPECT_EQ(net->isLoaded(), c.loads);
      net->forward(input, p, r, l);
    } else {
      const auto net = make<CONet>(arrays);
      EXPECT_EQ(net->isLoaded(), c.loads);
      net->forward(input, p, r, l);
    }
    // The size is tested first, as a loaded network resizes p to two columns; an unloaded one must
    // leave all three outputs untouched.
    EXPECT_EQ(p.size() == 1 && p(0, 0) == 5.0f && r(0, 0) == 5.0f && l(0, 0) == 5.0f, !c.loads);
  }
}

TEST_F(NetTest, MissingArchiveUnloadedMalformedOneThrows) {
  CRNet missing(dir.file("absent.npz"));
  EXPECT_FALSE(missing.isLoaded());
  // The names are known without an archive. RNet needs weights, biases and alphas for three
  // convolutions and fc1, 12 arrays, plus weights and biases for three heads, 6 more. ONet's
  // fourth convolution adds 3; PNet has 9 for its convolutions and 6 for conv4_1 to conv4_3.
  EXPECT_EQ(missing.requiredNames().size(), 18u);
  EXPECT_EQ(CPNet(dir.file("absent.npz")).requiredNames().size(), 15u);
  EXPECT_EQ(CONet(dir.file("absent.npz")).requiredNames().size(), 21u);
  const std::string truncated = dir.file("truncated.npz");
  ASSERT_TRUE(KZFD::test::writeNpz(truncated, KZFD::test::randomNetWeights(NetKind::PNet, KZFD::test::usualNetShape(NetKind::PNet), rng), {false, false}));
  // An absent file leaves an object that reports itself unloaded, while a damaged one makes the
  // constructor throw, so no object exists afterwards.
  EXPECT_THROW(CPNet net(truncated), std::runtime_error);
}

}  // namespace
