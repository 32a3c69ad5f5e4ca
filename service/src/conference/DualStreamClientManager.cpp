#include "service/src/conference/DualStreamClientManager.h"

namespace KZSERVICE {

DualStreamClientManager::DualStreamClientManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                                                 ConferenceManager* conferenceManager)
    : _processor(processor), _listener(listener), _conferenceManager(conferenceManager) {}

DualStreamClientManager::~DualStreamClientManager() = default;

}  // namespace KZSERVICE
