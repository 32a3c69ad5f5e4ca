#include "service/src/conference/ConferenceManagerFeatures.h"

#include "gandar/source/GanControlInterface.h"
#include "kzplat/src/Log.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/Conference.h"
#include "service/src/conference/ConferenceManager.h"

namespace KZSERVICE {

namespace {

constexpr const char* kConfFeatureTag = "KZSRV";
// A conference's content type before the host names one.
constexpr int32_t kDefaultContentType = 4;

}  // namespace

void conferenceDualStreamStart(ConferenceManager* manager, KZMessageProcessor* processor, int32_t callIndex,
                               DualStreamMode mode, bool enableAnnotation) {
  KZPLAT::log(kConfFeatureTag, KZPLAT::kLogInfo, "ConfMgr: start dual stream for conf_%d, mode = %d, bEnableAnnotation=%d",
              callIndex, static_cast<int32_t>(mode), enableAnnotation);
  if (!manager->findConference(callIndex)) {
    KZPLAT::log(kConfFeatureTag, KZPLAT::kLogWarning, "conf_%d is not found", callIndex);
    EventDualStreamStateChangedParam param;
    param.callIndex = callIndex;
    param.state = 0;
    param.mode = mode;
    param.reason = "SIG:430";
    param.type = static_cast<DualStreamType>(kDefaultContentType);
    processor->postSync(makeServiceEvent(kMsgDualStreamStateChanged, param), nullptr);
    return;
  }
  if (Gandar::GanControlInterface* controller = manager->getSignalController()) {
    controller->contentliveStart(callIndex, static_cast<int32_t>(mode), enableAnnotation);
  }
}

void conferenceDualStreamStop(ConferenceManager* manager, int32_t callIndex, DualStreamMode mode) {
  KZPLAT::log(kConfFeatureTag, KZPLAT::kLogInfo, "ConfMgr: stop dual stream for conf_%d, mode = %d", callIndex,
              static_cast<int32_t>(mode));
  if (!manager->findConference(callIndex)) {
    KZPLAT::log(kConfFeatureTag, KZPLAT::kLogWarning, "conf_%d is not found", callIndex);
    return;
  }
  if (Gandar::GanControlInterface* controller = manager->getSignalController()) {
    controller->contentliveStop(callIndex, static_cast<int32_t>(mode));
  }
}

}  // namespace KZSERVICE
