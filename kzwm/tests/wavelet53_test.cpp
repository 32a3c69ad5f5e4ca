/*
 * Tests the reversible integer 5/3 wavelet in three ways: forward then inverse must restore each
 * plane bit for bit, a constant plane must end up in the low band alone, and the forward result
 * must equal that of a separate Python transcription of the lifting equations. Planes are
 * row-major int32_t arrays transformed in place, with a WaveletContext passed to each call. The
 * Python comparison needs /usr/bin/python3 and a writable temporary directory.
 */
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/tests/TestSupport.h"
#include "kzwm/src/Wavelet53.h"

namespace KZWM {
namespace {

// Values up to 1048576 either way go far beyond 8-bit samples and still leave int32_t room for the
// sums of the lifting steps.
constexpr int32_t kWide = 1 << 20;

struct PlaneSize {
  int width, height;
};

// Both bounds are inclusive, and the seed alone decides the sequence. The cast widens the product
// before it is formed, so it is not computed in int.
std::vector<int32_t> randomPlane(int width, int height, int32_t lo, int32_t hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> value(lo, hi);
  std::vector<int32_t> plane(static_cast<size_t>(width) * height);
  for (int32_t& v : plane) v = value(rng);
  return plane;
}

TEST(Wavelet53Test, RoundTripIsExact) {
  struct Case {
    int width, height;
    int32_t lo, hi;
  };
  const Case cases[] = {
      {4, 4, 0, 255},           {5, 7, 0, 255},       {1, 9, 0, 255},       {9, 1, -kWide, kWide},
      {2, 2, -kWide, kWide}, {17, 3, -kWide, kWide}, {640, 360, 0, 255},
      {1281, 721, -kWide, kWide}, {1920, 1080, 0, 255}, {1920, 1080, -kWide, kWide},
  };
  // One context serves all sizes in turn, larger and smaller, so anything left over from an
  // earlier plane would break a later round trip.
  WaveletContext context;
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " [" << c.lo << "," << c.hi << "]");
    const std::vector<int32_t> original = randomPlane(c.width, c.height, c.lo, c.hi, seed++);
    std::vector<int32_t> plane = original;
    ASSERT_TRUE(waveletForward53(context, plane.data(), c.width, c.height));
    if (c.width > 1 || c.height > 1) {
      // Without this check a forward and an inverse that both did nothing would pass the test.
      EXPECT_NE(plane, original);
    }
    ASSERT_TRUE(waveletInverse53(context, plane.data(), c.width, c.height));
    EXPECT_EQ(plane, original);
  }
}

TEST(Wavelet53Test, ConstantPlaneHasOnlyLowBand) {
  for (const PlaneSize size : {PlaneSize{8, 6}, PlaneSize{7, 5}, PlaneSize{324, 184}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    std::vector<int32_t> plane(static_cast<size_t>(size.width) * size.height, 77);
    WaveletContext context;
    ASSERT_TRUE(waveletForward53(context, plane.data(), size.width, size.height));
    // The low half gets the extra sample of an odd length: width 7 splits into 4 low and 3 high
    // columns. For a constant 77 the high value is 77 - (77 + 77) / 2 = 0 and the low one 77 + (0
    // + 0 + 2) / 4 = 77 with the division rounded down.
    const int lowW = (size.width + 1) / 2;
    const int lowH = (size.height + 1) / 2;
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const bool low = x < lowW && y < lowH;
        ASSERT_EQ(plane[static_cast<size_t>(y) * size.width + x], low ? 77 : 0) << x << "," << y;
      }
    }
  }
}

// The value must still be 5 after calls with a zero width and a negative height, so the refusal
// has to come before any write.
TEST(Wavelet53Test, RejectsEmptyPlaneAndLeavesItAlone) {
  WaveletContext context;
  int32_t value = 5;
  EXPECT_FALSE(waveletForward53(context, nullptr, 4, 4));
  EXPECT_FALSE(waveletForward53(context, &value, 0, 1));
  EXPECT_FALSE(waveletInverse53(context, &value, 1, -1));
  EXPECT_EQ(value, 5);
}

// The lifting equations of the standard written out independently: the
// input extended symmetrically by index, odd outputs over i0-1..i1, even
// outputs over i0..i1-1, low half first; columns, then rows.
const char* const kLiftingTranscription = R"PY(
import sys

def pse(i, n):
    if n == 1:
        return 0
    period = 2 * (n - 1)
    i = i % period
    return period - i if i >= n else i

def sd_1d(x):
    n = len(x)
    if n == 1:
        return list(x)
    X = lambda i: x[pse(i, n)]
    y = {}
    for k in range(-1, n + 1):
        if k % 2 == 1:
            y[k] = X(k) - (X(k - 1) + X(k + 1)) // 2
    for k in range(0, n):
        if k % 2 == 0:
            y[k] = X(k) + (y[k - 1] + y[k + 1] + 2) // 4
    return [y[k] for k in range(0, n, 2)] + [y[k] for k in range(1, n, 2)]

w, h = map(int, sys.stdin.readline().split())
vals = list(map(int, sys.stdin.read().split()))
rows = [vals[r * w:(r + 1) * w] for r in range(h)]
for c in range(w):
    col = sd_1d([rows[r][c] for r in range(h)])
    for r in range(h):
        rows[r][c] = col[r]
rows = [sd_1d(r) for r in rows]
print(" ".join(str(v) for r in rows for v in r))
)PY";

// Python's // rounds down for negative numbers too, where C++ division would round towards zero.
// For the row 10 20 40 the high value is 20 - 50 // 2 = -5 and the low ones are 10 + (-8) // 4 = 8
// and 40 - 2 = 38, giving 8 38 -5. Because of this rounding, columns before rows is part of the
// result and cannot be swapped freely.
TEST(Wavelet53Test, AgreesWithTranscriptionOfLiftingEquations) {
  KZPLAT::test::TempDir dir("wavelet");
  ASSERT_TRUE(dir.ok());
  {
    // The enclosing block closes the stream, so the script is flushed to disk before Python opens
    // it; the input file below is handled the same way.
    std::ofstream script(dir.file("lift.py"));
    script << kLiftingTranscription;
  }
  const PlaneSize sizes[] = {{16, 12}, {20, 8}, {7, 5}};
  uint32_t seed = 100;
  for (const PlaneSize size : sizes) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << (wide ? " wide" : " 8-bit"));
      std::vector<int32_t> plane =
          wide ? randomPlane(size.width, size.height, -kWide, kWide, seed++)
               : randomPlane(size.width, size.height, 0, 255, seed++);
      {
        std::ofstream input(dir.file("in.txt"));
        input << size.width << " " << size.height << "\n";
        for (const int32_t v : plane) input << v << " ";
      }
      std::string output;
      ASSERT_EQ(KZPLAT::test::runCommand("/usr/bin/python3 " + dir.file("lift.py") + " < " +
                                             dir.file("in.txt"),
                                         &output),
                0);
      std::istringstream parsed(output);
      std::vector<int32_t> expected;
      // Reading stops at the end of the output, so missing or extra numbers show up as a length
      // mismatch in the comparison.
      for (int32_t v; parsed >> v;) expected.push_back(v);
      WaveletContext context;
      ASSERT_TRUE(waveletForward53(context, plane.data(), size.width, size.height));
      EXPECT_EQ(plane, expected);
    }
  }
}

}  // namespace
}  // namespace KZWM
