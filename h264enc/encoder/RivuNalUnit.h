#pragma once

// Raw NAL records (finished RBSPs in a payload buffer), the frame's and each
// slice's lists of them, and their Annex B encapsulation: start code, NAL
// header (with the scalable extension header on types 14 and 20) and
// emulation prevention.

#include <cstdint>

#include "h264enc/encoder/RivuBitWriter.h"

namespace RivuEnc {

enum ENalUnitType {
  NAL_UNIT_CODED_SLICE = 1,
  NAL_UNIT_CODED_SLICE_IDR = 5,
  NAL_UNIT_SEI = 6,
  NAL_UNIT_SPS = 7,
  NAL_UNIT_PPS = 8,
  NAL_UNIT_FILLER_DATA = 12,
  NAL_UNIT_PREFIX = 14,
  NAL_UNIT_SUBSET_SPS = 15,
  NAL_UNIT_CODED_SLICE_EXT = 20,
};

enum ENalPriority {
  NRI_PRI_LOWEST = 0,
  NRI_PRI_LOW = 1,
  NRI_PRI_HIGH = 2,
  NRI_PRI_HIGHEST = 3,
};

// Start code and header byte; the scalable extension adds three bytes.
constexpr int32_t NAL_HEADER_BYTES = 5;
constexpr int32_t NAL_SVC_EXTENSION_BYTES = 3;
constexpr int32_t MAX_NAL_UNITS_IN_SLICE = 2;

// The NAL header fields of a layer's coded slices. The other fields of the
// scalable extension header are fixed: priority_id 0, no_inter_layer_pred 1,
// quality_id 0, use_ref_base_pic 0, output 1.
struct SNalUnitHeaderExt {
  uint8_t uiNalRefIdc = 0;
  int32_t eNalUnitType = 0;
  bool bIdrFlag = false;
  uint8_t uiDependencyId = 0;
  uint8_t uiTemporalId = 0;
  bool bDiscardableFlag = false;
};

struct SRivuNalRaw {
  uint8_t* pRawData = nullptr;  // into the owner's payload buffer
  int32_t iPayloadSize = 0;
  uint8_t uiForbiddenZeroBit = 0;
  uint8_t uiNalRefIdc = 0;
  int32_t eNalUnitType = 0;
  SNalUnitHeaderExt sNalExt;
  int32_t iStartPos = 0;  // payload offset in the owner's buffer
};

// The frame's output record, owned by the encoder context.
struct SRivuEncoderOutput {
  uint8_t* pBsBuffer = nullptr;  // payload buffer of the frame writer
  uint32_t uiSize = 0;
  SBitWriter sBsWrite;
  SRivuNalRaw* sNalList = nullptr;
  int32_t* pNalLen = nullptr;
  int32_t iCountNals = 0;  // capacity of both lists
  int32_t iNalIndex = 0;   // next free record
};

// A slice's own bitstream record: at most a prefix NAL unit and the slice.
struct SSliceBs {
  uint8_t* pBs = nullptr;  // the slice's encapsulated NAL units
  uint32_t uiBsPos = 0;    // bytes used in pBs
  uint8_t* pBsBuffer = nullptr;  // payload buffer of the slice writer
  uint32_t uiSize = 0;           // size of pBs
  SBitWriter sBsWrite;
  SRivuNalRaw sNalList[MAX_NAL_UNITS_IN_SLICE];
  int32_t iNalLen[MAX_NAL_UNITS_IN_SLICE] = {};
  int32_t iNalIndex = 0;
};

// Start a record at the list writer's position, which must be byte aligned;
// ENC_RETURN_MEMOVERFLOWFOUND when the list is full.
int32_t NalListOpen(SRivuEncoderOutput* pOut, int32_t eNalType, int32_t eNalRefIdc);
// Finish it; the caller has flushed the writer (or written trailing bits).
int32_t NalListClose(SRivuEncoderOutput* pOut);
int32_t SliceNalListOpen(SSliceBs* pSliceBs, int32_t eNalType, int32_t eNalRefIdc);
int32_t SliceNalListClose(SSliceBs* pSliceBs);

// Writes the Annex B form of `pRawNal` into `pDst` (capacity
// `iDstCapacity`), its length into *pDstLen. 0; ENC_RETURN_UNEXPECTED for an
// impossible length; ENC_RETURN_MEMALLOCERR when the capacity cannot take
// the worst emulation-prevention growth.
int32_t NalEncapsulate(const SRivuNalRaw* pRawNal, const SNalUnitHeaderExt* pNalHeaderExt, int32_t iDstCapacity,
                       uint8_t* pDst, int32_t* pDstLen);

// Encapsulates every raw record of a slice into its pBs; *pTotal = the
// bytes written. Stops at the first failure and returns its code.
int32_t WriteSliceBs(SSliceBs* pSliceBs, const SNalUnitHeaderExt* pNalHeaderExt, int32_t* pTotal);

// Payload of a prefix NAL unit (type 14): empty for nal_ref_idc 0.
void WritePrefixNalPayload(SBitWriter* pWriter, int32_t eNalRefIdc);
// Payload of a filler data NAL unit (type 12): n bytes 0xFF, trailing bits.
void WriteFillerPayload(SBitWriter* pWriter, int32_t iFillerBytes);

}  // namespace RivuEnc
