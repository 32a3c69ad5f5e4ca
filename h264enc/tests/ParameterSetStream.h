/*
 * Works in two passes over local buffers. The sets are first written as raw payloads through one
 * shared bit writer, each between NalListOpen and NalListClose; then the listed units are
 * encapsulated one after another into the returned stream. The strategy belongs to the caller and
 * is updated before each set is written.
 */
#pragma once

// Writes parameter sets as the frame driver does before an IDR picture: the
// strategy hands out identifiers, each set becomes one Annex B NAL unit.

#include <cstdint>
#include <vector>

#include "h264enc/encoder/RivuNalUnit.h"
#include "h264enc/encoder/RivuParameterSets.h"
#include "h264enc/encoder/RivuParametersetStrategy.h"

namespace h264enc_test {

// `iPeriods` IDR periods of one SPS and one PPS each.
inline std::vector<uint8_t> WriteParameterSets(RivuEnc::IRivuParametersetStrategy* pStrategy,
                                               const RivuEnc::SSeqParamSet& kSps, const RivuEnc::SPicParamSet& kPps,
                                               int iPeriods = 1) {
  using namespace RivuEnc;
  // A period gets 512 payload bytes and two NAL records, so iPeriods = 2 gives 1024 bytes and 4
  // records.
  std::vector<uint8_t> vPayload(512 * static_cast<size_t>(iPeriods));
  std::vector<SRivuNalRaw> vList(2 * static_cast<size_t>(iPeriods));
  std::vector<int32_t> vLengths(vList.size());
  SRivuEncoderOutput sOut;
  sOut.pBsBuffer = vPayload.data();
  sOut.uiSize = static_cast<uint32_t>(vPayload.size());
  sOut.sNalList = vList.data();
  sOut.pNalLen = vLengths.data();
  sOut.iCountNals = static_cast<int32_t>(vList.size());
  BitWriterInit(&sOut.sBsWrite, vPayload.data(), sOut.uiSize);
  for (int i = 0; i < iPeriods; ++i) {
    // Must precede the write, which takes the offset variable from the strategy.
    pStrategy->Update(static_cast<uint32_t>(kSps.iSpsId), PARASET_TYPE_SPS);
    NalListOpen(&sOut, NAL_UNIT_SPS, NRI_PRI_HIGHEST);
    WriteSeqParamSet(&kSps, &sOut.sBsWrite, pStrategy->GetParaSetOffsetVariable(PARASET_TYPE_SPS));
    NalListClose(&sOut);
    pStrategy->Update(static_cast<uint32_t>(kPps.iPpsId), PARASET_TYPE_PPS);
    NalListOpen(&sOut, NAL_UNIT_PPS, NRI_PRI_HIGHEST);
    WritePicParamSet(&kPps, &sOut.sBsWrite, pStrategy);
    NalListClose(&sOut);
  }
  std::vector<uint8_t> vStream(vPayload.size() * 2);
  size_t uiUsed = 0;
  for (int32_t i = 0; i < sOut.iNalIndex; ++i) {
    int32_t iLength = 0;
    // Each unit gets only the room left after the earlier ones; one failure discards the whole
    // stream.
    if (NalEncapsulate(&vList[static_cast<size_t>(i)], nullptr, static_cast<int32_t>(vStream.size() - uiUsed),
                       vStream.data() + uiUsed, &iLength) != 0) {
      return {};
    }
    uiUsed += static_cast<size_t>(iLength);
  }
  vStream.resize(uiUsed);
  return vStream;
}

}  // namespace h264enc_test
