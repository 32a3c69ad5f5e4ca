#include "service/src/conference/SurveillanceManager.h"

namespace KZSERVICE {

SurveillanceManager::SurveillanceManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                                         Gandar::GanControlInterface* signalController,
                                         StatisticsCollector* collector)
    : _processor(processor), _listener(listener), _signalController(signalController), _collector(collector) {}

SurveillanceManager::~SurveillanceManager() = default;

void SurveillanceManager::startSurveillances(const std::string& json) { (void)json; }
void SurveillanceManager::stopSurveillances(const std::string& json) { (void)json; }
void SurveillanceManager::ptzSurvIpc(const std::string& command) { (void)command; }
void SurveillanceManager::survMessageReceived(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t length) { (void)buffer; (void)length; }
void SurveillanceManager::getStatisticsInfo(std::string* text) { (void)text; }

}  // namespace KZSERVICE
