#pragma once

// The motion-detection chain of the local camera. For now a placeholder that
// keeps its record (an update replaces it) and answers getParam; every other
// operation does nothing until the video analysis builds the chain.

#include "media_engine/include/IProcChain.h"

namespace KZME {
class IAIVideoProcChainCallbacks;
}

namespace KZAI {

class AIVideoMotionProcChain : public KZME::IAIMotionDetectProcChain {
 public:
  // callbacks are not owned (may be null).
  AIVideoMotionProcChain(const KZME::AIVideoMotionParam& param, KZME::IAIVideoProcChainCallbacks* callbacks);
  ~AIVideoMotionProcChain() override;

  KZME::AIVideoMotionParam getParam() const { return _param; }

  bool start() override { return true; }
  bool stop() override { return true; }
  void enableMotionDetection(bool enable) override {}
  void enableVideoInputAbnormalCheck(bool enable) override {}
  void updateAIParam(const KZME::AIVideoMotionParam& param) override { _param = param; }

 private:
  KZME::AIVideoMotionParam _param;
};

}  // namespace KZAI
