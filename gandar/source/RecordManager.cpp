#include "gandar/source/RecordManager.h"

#include <vector>

#include "gandar/source/GanCall.h"
#include "gandar/source/GanStack.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

// The stack timer that guards a record offer.
const int32_t recordOfferTimerType = 128;

}  // namespace

RecordManager::~RecordManager() = default;

void RecordManager::stopRecord(const std::string& remoteUri) {
  KZPLAT::log("GD", KZPLAT::kLogInfo, "Enter, %s, remoteUri:%s", "Gandar::RecordManager::stopRecord",
              remoteUri.c_str());
  auto it = recordingList.find(remoteUri);
  if (it == recordingList.end() || call == nullptr || call->getStack() == nullptr) return;
  call->getStack()->sendOffer(call->getStackCallHandle(), SUB_STOP_RECORD, remoteUri, nullptr, recordOfferTimerType,
                              it->second->getIsTransfer());
}

void RecordManager::stopAllRecordings() {
  // The sent offers come back through the manager and may change the list:
  // walk a copy of the keys.
  std::vector<std::string> uris;
  for (const auto& entry : recordingList) uris.push_back(entry.first);
  for (const std::string& uri : uris) stopRecord(uri);
}

}  // namespace Gandar
