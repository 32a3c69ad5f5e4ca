// Annex B encapsulation of arbitrary payloads: the output never holds a
// start-code pattern, never runs past its capacity, and reads back as the
// payload.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "h264enc/encoder/RivuNalUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize) {
  using namespace RivuEnc;
  if (uiSize < 1) return 0;
  // First byte: NAL type and whether the destination is generous.
  const int32_t eType = pData[0] & 0x1F;
  const bool bTight = (pData[0] & 0x80) != 0;
  std::vector<uint8_t> vPayload(pData + 1, pData + uiSize);
  SRivuNalRaw sRaw;
  sRaw.pRawData = vPayload.data();
  sRaw.iPayloadSize = static_cast<int32_t>(vPayload.size());
  sRaw.eNalUnitType = eType;
  sRaw.uiNalRefIdc = (pData[0] >> 5) & 0x03;
  SNalUnitHeaderExt sExt;
  const size_t uiHeader = (eType == NAL_UNIT_PREFIX || eType == NAL_UNIT_CODED_SLICE_EXT) ? 8 : 5;
  const size_t uiNeeded = vPayload.size() + uiHeader;
  const size_t uiCapacity = bTight ? uiNeeded + uiNeeded / 2 : uiNeeded * 2;
  std::vector<uint8_t> vOut(uiCapacity);
  int32_t iLength = 0;
  if (NalEncapsulate(&sRaw, &sExt, static_cast<int32_t>(vOut.size()), vOut.data(), &iLength) != 0) abort();
  if (iLength < static_cast<int32_t>(uiHeader) || static_cast<size_t>(iLength) > vOut.size()) abort();
  std::vector<uint8_t> vBack;
  int iZeros = 0;
  for (size_t i = uiHeader; i < static_cast<size_t>(iLength); ++i) {
    const uint8_t uiByte = vOut[i];
    if (iZeros == 2) {
      if (uiByte < 0x03) abort();  // a start-code pattern
      if (uiByte == 0x03) {
        // Inserted: it protects a following byte of 0..3.
        if (i + 1 >= static_cast<size_t>(iLength) || vOut[i + 1] > 0x03) abort();
        iZeros = 0;
        continue;
      }
    }
    vBack.push_back(uiByte);
    iZeros = uiByte == 0 ? iZeros + 1 : 0;
  }
  if (vBack != vPayload) abort();
  return 0;
}
