#include "kzwm/src/Wavelet53.h"

#include <cstddef>
#include <cstring>

namespace KZWM {

namespace {

// Floor division by a power of two: the lifting equations floor, and an
// arithmetic right shift of a two's-complement value does exactly that.
inline int32_t floorHalf(int32_t v) { return v >> 1; }
inline int32_t floorQuarter(int32_t v) { return v >> 2; }

// Symmetric extension around the band edges reduces to clamping the index
// into the band: with the even samples low, x[N] mirrors to x[N-2] (the last
// low sample) and d[-1] mirrors to d[0].

// One line, already split into its low half s (nl values) and high half d
// (nh values, nh == nl or nl - 1).
void liftLineForward(int32_t* s, int32_t* d, int nl, int nh) {
  for (int n = 0; n < nh; ++n) {
    const int next = n + 1 < nl ? n + 1 : nl - 1;
    d[n] -= floorHalf(s[n] + s[next]);
  }
  if (nh == 0) return;
  for (int n = 0; n < nl; ++n) {
    const int prev = n > 0 ? n - 1 : 0;
    const int cur = n < nh ? n : nh - 1;
    s[n] += floorQuarter(d[prev] + d[cur] + 2);
  }
}

void liftLineInverse(int32_t* s, int32_t* d, int nl, int nh) {
  if (nh == 0) return;
  for (int n = 0; n < nl; ++n) {
    const int prev = n > 0 ? n - 1 : 0;
    const int cur = n < nh ? n : nh - 1;
    s[n] -= floorQuarter(d[prev] + d[cur] + 2);
  }
  for (int n = 0; n < nh; ++n) {
    const int next = n + 1 < nl ? n + 1 : nl - 1;
    d[n] += floorHalf(s[n] + s[next]);
  }
}

// The same lifting over whole rows at once (the column transform run row by
// row, so every access stays sequential): s and d hold nl and nh rows of
// `width` values each, rows `width` apart.
void liftRowsForward(int32_t* s, int32_t* d, int nl, int nh, int width) {
  const ptrdiff_t w = width;
  for (int n = 0; n < nh; ++n) {
    const int next = n + 1 < nl ? n + 1 : nl - 1;
    int32_t* out = d + n * w;
    const int32_t* a = s + n * w;
    const int32_t* b = s + next * w;
    for (ptrdiff_t x = 0; x < w; ++x) out[x] -= floorHalf(a[x] + b[x]);
  }
  if (nh == 0) return;
  for (int n = 0; n < nl; ++n) {
    const int prev = n > 0 ? n - 1 : 0;
    const int cur = n < nh ? n : nh - 1;
    int32_t* out = s + n * w;
    const int32_t* a = d + prev * w;
    const int32_t* b = d + cur * w;
    for (ptrdiff_t x = 0; x < w; ++x) out[x] += floorQuarter(a[x] + b[x] + 2);
  }
}

void liftRowsInverse(int32_t* s, int32_t* d, int nl, int nh, int width) {
  if (nh == 0) return;
  const ptrdiff_t w = width;
  for (int n = 0; n < nl; ++n) {
    const int prev = n > 0 ? n - 1 : 0;
    const int cur = n < nh ? n : nh - 1;
    int32_t* out = s + n * w;
    const int32_t* a = d + prev * w;
    const int32_t* b = d + cur * w;
    for (ptrdiff_t x = 0; x < w; ++x) out[x] -= floorQuarter(a[x] + b[x] + 2);
  }
  for (int n = 0; n < nh; ++n) {
    const int next = n + 1 < nl ? n + 1 : nl - 1;
    int32_t* out = d + n * w;
    const int32_t* a = s + n * w;
    const int32_t* b = s + next * w;
    for (ptrdiff_t x = 0; x < w; ++x) out[x] += floorHalf(a[x] + b[x]);
  }
}

bool validPlane(const int32_t* plane, int width, int height) {
  return plane != nullptr && width > 0 && height > 0;
}

}  // namespace

int32_t* WaveletContext::planeScratch(int width, int height) {
  const size_t needed = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (_plane.size() < needed) _plane.resize(needed);
  return _plane.data();
}

int32_t* WaveletContext::lineScratch(int length) {
  if (_line.size() < static_cast<size_t>(length)) _line.resize(static_cast<size_t>(length));
  return _line.data();
}

bool waveletForward53(WaveletContext& context, int32_t* plane, int width, int height) {
  if (!validPlane(plane, width, height)) return false;
  const ptrdiff_t w = width;
  const size_t rowBytes = static_cast<size_t>(width) * sizeof(int32_t);
  const int nlRows = (height + 1) / 2;
  const int nhRows = height / 2;
  // Columns: even rows to the top half, odd rows to the bottom, then lift.
  int32_t* scratch = context.planeScratch(width, height);
  for (int y = 0; y < height; ++y) {
    const int to = (y & 1) ? nlRows + y / 2 : y / 2;
    std::memcpy(scratch + to * w, plane + y * w, rowBytes);
  }
  liftRowsForward(scratch, scratch + nlRows * w, nlRows, nhRows, width);
  std::memcpy(plane, scratch, rowBytes * static_cast<size_t>(height));
  // Rows.
  const int nl = (width + 1) / 2;
  const int nh = width / 2;
  int32_t* line = context.lineScratch(width);
  for (int y = 0; y < height; ++y) {
    int32_t* row = plane + y * w;
    for (int x = 0; x < nl; ++x) line[x] = row[2 * x];
    for (int x = 0; x < nh; ++x) line[nl + x] = row[2 * x + 1];
    liftLineForward(line, line + nl, nl, nh);
    std::memcpy(row, line, rowBytes);
  }
  return true;
}

bool waveletInverse53(WaveletContext& context, int32_t* plane, int width, int height) {
  if (!validPlane(plane, width, height)) return false;
  const ptrdiff_t w = width;
  const size_t rowBytes = static_cast<size_t>(width) * sizeof(int32_t);
  // Rows.
  const int nl = (width + 1) / 2;
  const int nh = width / 2;
  int32_t* line = context.lineScratch(width);
  for (int y = 0; y < height; ++y) {
    int32_t* row = plane + y * w;
    std::memcpy(line, row, rowBytes);
    liftLineInverse(line, line + nl, nl, nh);
    for (int x = 0; x < nl; ++x) row[2 * x] = line[x];
    for (int x = 0; x < nh; ++x) row[2 * x + 1] = line[nl + x];
  }
  // Columns.
  const int nlRows = (height + 1) / 2;
  const int nhRows = height / 2;
  int32_t* scratch = context.planeScratch(width, height);
  std::memcpy(scratch, plane, rowBytes * static_cast<size_t>(height));
  liftRowsInverse(scratch, scratch + nlRows * w, nlRows, nhRows, width);
  for (int y = 0; y < height; ++y) {
    const int from = (y & 1) ? nlRows + y / 2 : y / 2;
    std::memcpy(plane + y * w, scratch + from * w, rowBytes);
  }
  return true;
}

}  // namespace KZWM
