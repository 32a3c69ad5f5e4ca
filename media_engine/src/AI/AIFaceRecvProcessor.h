#pragma once

// The face-information stage of a received video stream ("_vKzAIX"): an
// inline stage between the private receive stage and the jitter stage.
// Packets that carry face rectangles are meant to be taken out of the
// stream and reported through the callback; until that parser exists here
// the stage hands every packet on unchanged and never calls the callback.

#include <string>

#include "media_engine/include/Processor.h"
#include "media_engine/src/AI/AIParam.h"

namespace KZNW {

// Implemented by the receive sub-pipeline; called on the thread that feeds
// the stage, synchronously. The owner outlives the stage.
class IAIFaceRecvProcessorCallback {
 public:
  // One decoded face-information record.
  virtual void onAiFaceRecv(KZME::AIParam& param) = 0;

 protected:
  ~IAIFaceRecvProcessorCallback() = default;
};

class AIFaceRecvProcessor : public KZME::NoneThreadProcessor {
 public:
  // Payload type of the packets that carry face information.
  static constexpr int kFacePayloadType = 35;

  // callback is not owned and may be null.
  AIFaceRecvProcessor(std::string name, IAIFaceRecvProcessorCallback* callback);

  // Caller's thread. Hands the packet on downstream; always true.
  bool onProcessData(const KZME::SamplePtr& packet, const std::string& fromName) override;

 private:
  IAIFaceRecvProcessorCallback* const _callback;
};

}  // namespace KZNW
