#pragma once

// The face-information stage of a received video stream ("_vKzAIX"): an
// inline stage between the private receive stage and the jitter stage. The
// far end may send face rectangles with user ids next to the video, as
// private packets of their own payload type; this stage takes them out of
// the stream, decodes each into a record for its callback and hands every
// other packet on unchanged.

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

  // callback is not owned and may be null (records are then dropped).
  AIFaceRecvProcessor(std::string name, IAIFaceRecvProcessorCallback* callback);

  // Caller's thread. A face packet goes to the callback when it decodes and
  // never downstream; an empty packet is dropped; anything else is handed
  // on. Always true.
  bool onProcessData(const KZME::SamplePtr& packet, const std::string& fromName) override;

 private:
  IAIFaceRecvProcessorCallback* const _callback;
};

}  // namespace KZNW
