#pragma once

// Reference handling of screen content. Without long-term references the
// lists are those of camera video, and the kept source pictures of the
// preprocessing follow the short-term list. With long-term references
// every picture is stored as a long-term picture at the index the screen
// marking chooses, and reference list 0 comes from the candidates the
// screen preprocessing judged best. Both keep the source copy of each list-0
// reference and refresh the static block map when the reference is not the
// candidate it was computed against. Runs on the encoding thread, for the
// context's current layer.

#include <cstdint>

#include "h264enc/encoder/RivuReferenceStrategy.h"

namespace RivuEnc {

class CRivuReference_Screen : public CRivuReference_TemporalLayer {
 public:
  bool BuildReferenceList(int32_t iPoc) override;
  void PrepareNextPicture() override;
  void AfterListBuilt() override;
};

class CRivuReference_LosslessWithLtr : public CRivuReference_Screen {
 public:
  bool BuildReferenceList(int32_t iPoc) override;
  void MarkCurrentPicture() override;
  bool UpdateReferenceList() override;
  void PrepareNextPicture() override;
};

// Reference list 0 of a screen picture with long-term references, from
// the preprocessing's best candidates; false for a P picture left without
// a reference.
bool RivuBuildRefListScreen(SRivuEncoderContext* pCtx);
// After a coded screen picture with long-term references: the
// reconstruction is stored at the current long-term index (the caller then
// prepares the next picture). False when the layer, its list or its pool
// is missing.
bool UpdateLongTermListScreen(SRivuEncoderContext* pCtx);
// The kept source picture of the preprocessing that holds `pRef`'s input
// samples (the same frame number and POC, still a reference), or null.
SEncPicture* RivuFindSourceCopy(SRivuEncoderContext* pCtx, const SEncPicture* pRef);
// The current source picture takes over the reference attributes of the
// layer's reconstruction; returns it (null when there is none).
SEncPicture* RivuSourceTakesReconAttributes(SRivuEncoderContext* pCtx);
// Recomputes the best candidate's static map against every list-0
// reference that is not the candidate it was computed against.
void RivuScreenBlockUpdate(SRivuEncoderContext* pCtx);

}  // namespace RivuEnc
