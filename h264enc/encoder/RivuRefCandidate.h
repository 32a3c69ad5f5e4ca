#pragma once

// A screen-content reference candidate: a kept source picture of an
// earlier coded picture and the static block map computed against it.

#include <cstdint>

namespace RivuEnc {

struct SEncPicture;

struct SRefCandidate {
  SEncPicture* pSrcPicture;
  int32_t iListIndex;         // its source slot in layer 0
  uint8_t* pStaticBlockIdc;   // filled in the best-candidate copies only
};

}  // namespace RivuEnc
