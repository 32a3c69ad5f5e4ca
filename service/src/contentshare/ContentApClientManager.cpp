#include "service/src/contentshare/ContentApClientManager.h"

namespace KZSERVICE {

ContentApClientManager::ContentApClientManager(KZMessageProcessor* processor, IKZServiceListener* listener)
    : _processor(processor), _listener(listener) {}

ContentApClientManager::~ContentApClientManager() = default;

}  // namespace KZSERVICE
