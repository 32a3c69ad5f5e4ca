#include "service/src/contentshare/ContentApClientManager.h"

namespace KZSERVICE {

ContentApClientManager::ContentApClientManager(KZMessageProcessor* processor, IKZServiceListener* listener)
    : _processor(processor), _listener(listener) {}

ContentApClientManager::~ContentApClientManager() = default;

void ContentApClientManager::contentShareToApStart(const std::string& localAddress, const APServerParam& server, bool flag) { (void)localAddress; (void)server; (void)flag; }
void ContentApClientManager::contentShareToApStop() {  }
void ContentApClientManager::contentShareToApUpdateParam(const APEncoderGroupParams& params) { (void)params; }

}  // namespace KZSERVICE
