#include "service/src/conference/SurveillanceManager.h"

namespace KZSERVICE {

SurveillanceManager::SurveillanceManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                                         Gandar::GanControlInterface* signalController,
                                         StatisticsCollector* collector)
    : _processor(processor), _listener(listener), _signalController(signalController), _collector(collector) {}

SurveillanceManager::~SurveillanceManager() = default;

}  // namespace KZSERVICE
