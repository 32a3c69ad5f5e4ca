#pragma once

// The face-tracking chain of the local camera. For now a placeholder that keeps its
// record and answers getParam; every other operation does nothing until the
// video analysis builds the chain.

#include "media_engine/include/IProcChain.h"

namespace KZME {
class IAIVideoProcChainCallbacks;
}

namespace KZAI {

class AIFaceTrackProcChain : public KZME::IAIVideoProcChain {
 public:
  // callbacks are not owned (may be null).
  AIFaceTrackProcChain(const KZME::AIFaceTrackParam& param, KZME::IAIVideoProcChainCallbacks* callbacks);
  ~AIFaceTrackProcChain() override;

  KZME::AIFaceTrackParam getParam() const { return _param; }

  bool start() override { return true; }
  bool stop() override { return true; }

 private:
  KZME::AIFaceTrackParam _param;
};

}  // namespace KZAI
