#include "service/src/conference/DualStreamClientManager.h"

namespace KZSERVICE {

DualStreamClientManager::DualStreamClientManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                                                 ConferenceManager* conferenceManager)
    : _processor(processor), _listener(listener), _conferenceManager(conferenceManager) {}

DualStreamClientManager::~DualStreamClientManager() = default;

void DualStreamClientManager::dualStreamStop(int32_t callIndex, DualStreamMode mode, DualStreamType type) { (void)callIndex; (void)mode; (void)type; }
void DualStreamClientManager::dualStreamStart(int32_t callIndex, DualStreamMode mode, DualStreamType type, bool enableAnnotation) { (void)callIndex; (void)mode; (void)type; (void)enableAnnotation; }

}  // namespace KZSERVICE
