#pragma once

// The silence-sign chain of the local camera. For now a placeholder that keeps its
// record and answers getParam; every other operation does nothing until the
// video analysis builds the chain.

#include "media_engine/include/IProcChain.h"

namespace KZME {
class IAIVideoProcChainCallbacks;
}

namespace KZAI {

class AISilenceSignProcChain : public KZME::IAISilenceSignProcChain {
 public:
  // callbacks are not owned (may be null).
  AISilenceSignProcChain(const KZME::AIFaceTrackParam& param, KZME::IAIVideoProcChainCallbacks* callbacks);
  ~AISilenceSignProcChain() override;

  KZME::AIFaceTrackParam getParam() const { return _param; }

  // Takes nothing: the photo is taken by start(last).
  bool start() override { return false; }
  bool stop() override { return true; }
  bool pause() override { return true; }
  bool start(bool last) override { return true; }

 private:
  KZME::AIFaceTrackParam _param;
};

}  // namespace KZAI
