#pragma once

// The face-detection chain of the local camera. For now a placeholder that
// keeps its record (an update replaces it) and answers getParam; every other
// operation does nothing until the video analysis builds the chain.

#include "media_engine/include/IProcChain.h"

namespace KZME {
class IAIVideoProcChainCallbacks;
}

namespace KZAI {

class AIFaceDetectProcChain : public KZME::IAIVideoProcChain {
 public:
  // callbacks are not owned (may be null).
  AIFaceDetectProcChain(const KZME::AIFaceDetectParam& param, KZME::IAIVideoProcChainCallbacks* callbacks);
  ~AIFaceDetectProcChain() override;

  KZME::AIFaceDetectParam getParam() const { return _param; }

  bool start() override { return true; }
  bool stop() override { return true; }
  void updateFaceDetectParam(const KZME::AIFaceDetectParam& param) override { _param = param; }
  void setFaceTrackChain(AIFaceTrackProcChain* chain) override {}

 private:
  KZME::AIFaceDetectParam _param;
};

}  // namespace KZAI
