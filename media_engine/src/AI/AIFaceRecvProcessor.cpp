#include "media_engine/src/AI/AIFaceRecvProcessor.h"

#include <utility>

#include "kzplat/src/Log.h"
#include "media_engine/src/Transport/KZPacketPacker.h"
#include "media_engine/src/Transport/KZPktHeader.h"

namespace KZNW {

AIFaceRecvProcessor::AIFaceRecvProcessor(std::string name, IAIFaceRecvProcessorCallback* callback)
    : NoneThreadProcessor(std::move(name)), _callback(callback) {}

bool AIFaceRecvProcessor::onProcessData(const KZME::SamplePtr& packet, const std::string& fromName) {
  (void)fromName;
  // Without its first byte a packet has no payload type to route by, and
  // nothing behind this stage can use it either.
  if (!packet || packet->getUsedSize() == 0) return true;
  if (kzPktGetPayloadType(packet) != kFacePayloadType) {
    deliverData(packet);
    return true;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "rtp rec aiParam");
  KZME::AIParam record;
  if (KZAIPacketParser::parse(packet, record) && _callback) _callback->onAiFaceRecv(record);
  return true;
}

}  // namespace KZNW
