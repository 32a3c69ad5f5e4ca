#include "media_engine/src/AI/AIFaceRecvProcessor.h"

#include <utility>

namespace KZNW {

AIFaceRecvProcessor::AIFaceRecvProcessor(std::string name, IAIFaceRecvProcessorCallback* callback)
    : NoneThreadProcessor(std::move(name)), _callback(callback) {}

bool AIFaceRecvProcessor::onProcessData(const KZME::SamplePtr& packet, const std::string& fromName) {
  (void)fromName;
  (void)_callback;
  deliverData(packet);
  return true;
}

}  // namespace KZNW
