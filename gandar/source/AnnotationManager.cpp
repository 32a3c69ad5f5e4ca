#include "gandar/source/AnnotationManager.h"

#include "gandar/source/GanCall.h"
#include "gandar/source/GanStack.h"
#include "kzplat/src/Log.h"

namespace Gandar {

void AnnotationManager::sendAnnotationStop() {
  KZPLAT::log("GD", KZPLAT::kLogInfo, "Enter, %s, ", "Gandar::AnnotationManager::sendAnnotationStop");
  if (call == nullptr || call->getStack() == nullptr) return;
  CommonInfo empty;
  call->getStack()->sendNotify(call->getStackCallHandle(), SUB_ANNOTATION_STOP, call->getRemoteUri(), "STATE:200",
                               &empty);
}

}  // namespace Gandar
