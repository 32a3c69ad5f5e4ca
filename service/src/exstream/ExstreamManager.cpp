#include "service/src/exstream/ExstreamManager.h"

namespace KZSERVICE {

ExstreamManager& ExstreamManager::getInstance() {
  static ExstreamManager* instance = new ExstreamManager();  // lives until the process ends
  return *instance;
}

std::shared_ptr<ExstreamSession> ExstreamManager::getActiveSession() const {
  KZPLAT::AutoLock lock(&_mutex);
  return _activeSession;
}

void ExstreamManager::setActiveSession(std::shared_ptr<ExstreamSession> session) {
  KZPLAT::AutoLock lock(&_mutex);
  _activeSession = std::move(session);
}

void ExstreamManager::start(const std::string& address, int32_t port, IExStreamVideoManagerCallbacks* callbacks) {
  (void)address;
  (void)port;
  (void)callbacks;
}

void ExstreamManager::stop() {}

void ExstreamManager::stopActiveStream() {}

void ExstreamManager::setUIResource(ExStreamUIResource resource) { (void)resource; }

void ExstreamManager::shutdown() {}

}  // namespace KZSERVICE
