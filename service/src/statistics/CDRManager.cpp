#include "service/src/statistics/CDRManager.h"

namespace KZSERVICE {

CDRManager::CDRManager(IKZServiceListener* listener, KZMessageProcessor* processor)
    : _listener(listener), _processor(processor) {}

CDRManager::~CDRManager() = default;

void CDRManager::uploadCDR(std::shared_ptr<KZPLAT::GenericMap> record) { (void)record; }

void CDRManager::onUploadResult(bool success, int32_t code) {
  (void)success;
  (void)code;
}

void CDRManager::networkStateChanged(const std::string& address, NetWorkType type) {
  (void)address;
  (void)type;
}

}  // namespace KZSERVICE
