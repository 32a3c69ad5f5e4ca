#pragma once

// A small bit reader for checking what the encoder writes: plain bits and
// Exp-Golomb codes over a byte span, every read bounded.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace h264enc_test {

class TestBitReader {
 public:
  TestBitReader(const uint8_t* pData, size_t uiSize) : m_pData(pData), m_uiBits(uiSize * 8) {}
  explicit TestBitReader(const std::vector<uint8_t>& vData) : TestBitReader(vData.data(), vData.size()) {}

  // Set once a read ran past the end; such reads give 0.
  bool overrun() const { return m_bOverrun; }
  size_t position() const { return m_uiPos; }
  size_t left() const { return m_uiBits - m_uiPos; }

  uint64_t bits(int iCount) {
    uint64_t uiValue = 0;
    for (int i = 0; i < iCount; ++i) {
      if (m_uiPos >= m_uiBits) {
        m_bOverrun = true;
        return 0;
      }
      const int iBit = (m_pData[m_uiPos >> 3] >> (7 - (m_uiPos & 7))) & 1;
      uiValue = (uiValue << 1) | static_cast<uint64_t>(iBit);
      ++m_uiPos;
    }
    return uiValue;
  }
  uint64_t ue() {
    int iZeros = 0;
    while (bits(1) == 0) {
      if (m_bOverrun || ++iZeros > 40) {
        m_bOverrun = true;
        return 0;
      }
    }
    return (uint64_t{1} << iZeros) - 1 + bits(iZeros);
  }
  int64_t se() {
    const uint64_t uiCode = ue();
    return (uiCode & 1) ? static_cast<int64_t>((uiCode + 1) / 2) : -static_cast<int64_t>(uiCode / 2);
  }

 private:
  const uint8_t* m_pData;
  size_t m_uiBits;
  size_t m_uiPos = 0;
  bool m_bOverrun = false;
};

// The RBSP of an Annex B NAL unit payload: emulation-prevention bytes
// (the 0x03 after two zeros) removed.
inline std::vector<uint8_t> UnescapeRbsp(const uint8_t* pData, size_t uiSize) {
  std::vector<uint8_t> vOut;
  int iZeros = 0;
  for (size_t i = 0; i < uiSize; ++i) {
    if (iZeros == 2 && pData[i] == 0x03) {
      iZeros = 0;
      continue;
    }
    vOut.push_back(pData[i]);
    iZeros = pData[i] == 0 ? iZeros + 1 : 0;
  }
  return vOut;
}

}  // namespace h264enc_test
