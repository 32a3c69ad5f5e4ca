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

// Feedback of a remote decoder, handed in through the encoder options.
struct SLTRMarkingFeedback {
  uint32_t uiFeedbackType;  // 4 confirmed, 5 failed
  uint32_t uiIdrPicId;
  int32_t iLTRFrameNum;
  int32_t iLayerId;
};
struct SLTRRecoverRequest {
  uint32_t uiFeedbackType;  // 1: recovery from a long-term reference
  uint32_t uiIdrPicId;
  int32_t iLastCorrectFrameNum;  // -1: nothing decoded since the IDR
  int32_t iCurrentFrameNum;      // -1 unknown
  int32_t iLayerId;
};

struct SRefPicMarking;
struct SLayerRefList;

// Records a marking confirmation or failure for the layer's next
// reference update; ignored for another IDR period, a layer out of range,
// or with long-term references off.
void AcceptLtrMarkingFeedback(SRivuEncoderContext* pCtx, const SLTRMarkingFeedback& kFeedback);
// 0 for a layer out of range, else 1 (a request that does not apply, or a
// stale one, changes nothing).
int32_t AcceptLtrRecoveryRequest(SRivuEncoderContext* pCtx, const SLTRRecoverRequest& kRequest);
// Whether the current picture may become a long-term reference without
// clashing with the frame number of one already kept.
bool LtrMarkAllowedForFrameNum(const SLayerRefList* pList, const SLTRState& kLtr, int32_t iFrameNum,
                               uint32_t uiGopSize, int32_t iMaxFrameNum);
// The long-term index a screen picture is marked with, in the layer's
// SLTRState. False when the frame number has run out (nothing changed
// beyond the point reached).
bool RivuMarkPicScreen(SRivuEncoderContext* pCtx, int32_t iDid, uint8_t uiTid, int32_t iFrameNum, int32_t iMaxFrameNum);
// The marking operations of one slice header (cleared first).
void RivuLtrMarkingOps(const SRivuEncoderContext* pCtx, int32_t iDid, SRefPicMarking* pMarking);

// The strategy for the context's usage; null when it cannot be allocated.
IRivuReferenceStrategy* NewReferenceStrategy(SRivuEncoderContext* pCtx);

void ResetLtrState(SLTRState* pLtr);
void MakeUnreferenced(SEncPicture* pPic);
// Clears the current layer's lists and makes its pool unreferenced.
void ResetLayerRefList(SRivuEncoderContext* pCtx);
// The reference syntax of every slice header of the current layer.
void RivuUpdateRefSyntax(SRivuEncoderContext* pCtx, int32_t iPoc, int32_t eFrameType);

}  // namespace RivuEnc
