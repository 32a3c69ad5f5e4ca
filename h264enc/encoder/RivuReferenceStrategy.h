#pragma once

// Reference handling of camera video: reference list 0 of each picture,
// the short-term list after each reference picture, the next
// reconstruction target, and the reference syntax of the slice headers.
// Runs on the encoding thread, per spatial layer of the picture being
// coded (the context's current layer).

#include <cstdint>

namespace RivuEnc {

struct SRivuEncoderContext;
struct SEncPicture;
struct SLTRState;

// Result of CompareFrameNumbers.
enum EFrameNumOrder : int32_t {
  FRAME_NUM_INVALID = -2,
  FRAME_NUM_EQUAL = 1,
  FRAME_NUM_BIGGER = 2,  // a newer
  FRAME_NUM_SMALLER = 4,  // a older
};
// Compares frame numbers a and b of a sequence with MaxFrameNum m.
int32_t CompareFrameNumbers(int32_t iA, int32_t iB, int32_t iMaxFrameNum);

class IRivuReferenceStrategy {
 public:
  virtual ~IRivuReferenceStrategy() = default;
  virtual bool BuildReferenceList(int32_t iPoc) = 0;
  virtual void MarkCurrentPicture() = 0;
  virtual bool UpdateReferenceList() = 0;
  virtual void PrepareNextPicture() = 0;
  virtual void AfterListBuilt() = 0;
  virtual void Attach(SRivuEncoderContext* pCtx) = 0;
};

// Temporal-layer references of camera video (long-term references join
// later).
class CRivuReference_TemporalLayer : public IRivuReferenceStrategy {
 public:
  bool BuildReferenceList(int32_t iPoc) override;
  void MarkCurrentPicture() override;
  bool UpdateReferenceList() override;
  void PrepareNextPicture() override;
  void AfterListBuilt() override {}
  void Attach(SRivuEncoderContext* pCtx) override { m_pCtx = pCtx; }

 private:
  SRivuEncoderContext* m_pCtx = nullptr;
};

// The strategy for the context's usage; null when it cannot be allocated.
IRivuReferenceStrategy* NewReferenceStrategy(SRivuEncoderContext* pCtx);

void ResetLtrState(SLTRState* pLtr);
void MakeUnreferenced(SEncPicture* pPic);
// Clears the current layer's lists and makes its pool unreferenced.
void ResetLayerRefList(SRivuEncoderContext* pCtx);
// The reference syntax of every slice header of the current layer.
void RivuUpdateRefSyntax(SRivuEncoderContext* pCtx, int32_t iPoc, int32_t eFrameType);

}  // namespace RivuEnc
