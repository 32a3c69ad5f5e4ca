#pragma once

// Shared by the FEC suites: an oracle for whether a loss pattern can be
// rebuilt at all, and the loss patterns both decoders are driven through.
//
// The oracle decides apart from the code under test: the lost source units are determined by the redundancy rows
// that arrived exactly when those rows, restricted to the lost sources'
// columns, have full rank over GF(2^8). The field arithmetic here is plain
// shift-and-xor and the rank a textbook elimination, so a fault in the
// erasure code's tables, kernels or row choice cannot hide behind it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace fec_oracle {

inline uint8_t multiply(uint8_t a, uint8_t b) {
  unsigned x = a;
  unsigned product = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) product ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(product);
}

inline uint8_t inverse(uint8_t a) {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(256, 0);
    for (unsigned x = 1; x < 256; ++x) {
      for (unsigned y = 1; y < 256; ++y) {
        if (multiply(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) t[x] = y;
      }
    }
    return t;
  }();
  return table[a];
}

// The coefficient of source position i (< 16) in redundancy row j (< 256):
// x_i^j with the fixed evaluation point of the position.
inline uint8_t coefficient(int i, int j) {
  static const std::vector<std::vector<uint8_t>> table = [] {
    const uint8_t points[16] = {2, 4, 6, 9, 13, 14, 16, 18, 19, 20, 22, 24, 25, 27, 29, 30};
    std::vector<std::vector<uint8_t>> t(16, std::vector<uint8_t>(256));
    for (int p = 0; p < 16; ++p) {
      uint8_t power = 1;
      for (int e = 0; e < 256; ++e) {
        t[p][e] = power;
        power = multiply(power, points[p]);
      }
    }
    return t;
  }();
  return table[i][j];
}

inline int rank(std::vector<std::vector<uint8_t>> m) {
  int rank = 0;
  const int columns = m.empty() ? 0 : static_cast<int>(m[0].size());
  for (int c = 0; c < columns && rank < static_cast<int>(m.size()); ++c) {
    int pivot = rank;
    while (pivot < static_cast<int>(m.size()) && m[pivot][c] == 0) ++pivot;
    if (pivot == static_cast<int>(m.size())) continue;
    std::swap(m[rank], m[pivot]);
    const uint8_t scale = inverse(m[rank][c]);
    for (uint8_t& v : m[rank]) v = multiply(v, scale);
    for (size_t i = 0; i < m.size(); ++i) {
      if (static_cast<int>(i) == rank || m[i][c] == 0) continue;
      const uint8_t f = m[i][c];
      for (int t = 0; t < columns; ++t) m[i][t] ^= multiply(f, m[rank][t]);
    }
    ++rank;
  }
  return rank;
}

// missing[p] for positions p < k + r (sources first, then the rows): true
// when every lost source unit is determined by the rows that arrived.
template <class Flags>
bool solvable(const Flags& missing, int k) {
  const int total = static_cast<int>(missing.size());
  std::vector<int> lostSources;
  for (int p = 0; p < k; ++p) {
    if (missing[p]) lostSources.push_back(p);
  }
  if (lostSources.empty()) return true;
  std::vector<std::vector<uint8_t>> rows;
  for (int p = k; p < total; ++p) {
    if (missing[p]) continue;
    std::vector<uint8_t> row;
    for (int s : lostSources) row.push_back(coefficient(s, p - k));
    rows.push_back(row);
  }
  return rank(rows) == static_cast<int>(lostSources.size());
}

// Loss patterns in a group of 12 one-slice packets, each with the
// redundancy rows that arrive. A decoder that chooses among every row it
// holds rebuilds a group whenever those rows determine the lost slices,
// however many singular choices come first.
struct LossCase {
  const char* name;
  int r;
  std::vector<int> lostSources;
  std::vector<int> receivedRows;
  bool determined;  // the received rows determine the lost slices
};

inline const std::vector<LossCase>& lossCases() {
  static const std::vector<LossCase> cases = {
      {"one slice lost, row 0 only: exclusive or", 2, {5}, {0}, true},
      {"a zero pivot in the first rows", 5, {1, 3, 4, 5}, {0, 1, 3, 4}, true},
      // x_0^5 = x_9^5: rows 0, 5 and 10 are one row on slices 0 and 9.
      {"a dependent row after the first", 7, {0, 9}, {0, 5, 6}, true},
      {"rows past several dependent ones", 12, {0, 9}, {0, 5, 10, 11}, true},
      {"the first three and the last three rows singular", 30, {1, 3, 4}, {0, 13, 28, 29}, true},
      {"every received row dependent", 6, {0, 9}, {0, 5}, false},
      {"more slices lost than rows received", 6, {0, 1, 2}, {3, 4}, false},
  };
  return cases;
}

// The case as a flag per position (sources first, then the rows): true =
// lost.
inline std::vector<bool> lostPositions(const LossCase& c, int k) {
  std::vector<bool> lost(k + c.r, true);
  for (int p = 0; p < k; ++p) lost[p] = false;
  for (int p : c.lostSources) lost[p] = true;
  for (int row : c.receivedRows) lost[k + row] = false;
  return lost;
}

// A wire datagram: the header bytes, then the body. Sized once: a header
// vector grown by the body made g++ -O3 see a copy past its first buffer.
inline std::vector<uint8_t> headedDatagram(std::initializer_list<uint8_t> header, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> datagram(header.size() + body.size());
  std::copy(header.begin(), header.end(), datagram.begin());
  std::copy(body.begin(), body.end(), datagram.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return datagram;
}

}  // namespace fec_oracle
