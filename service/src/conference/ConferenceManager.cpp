#include "service/src/conference/ConferenceManager.h"

#include "gandar/source/GanControlInterface.h"

namespace KZSERVICE {

ConferenceManager::ConferenceManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                                     ConferenceManagerCallback* callback,
                                     Gandar::GanControlInterface* signalController, StatisticsCollector* collector)
    : _processor(processor),
      _listener(listener),
      _callback(callback),
      _signalController(signalController),
      _collector(collector) {}

ConferenceManager::~ConferenceManager() = default;

bool ConferenceManager::isActiveConference(int32_t callIndex) const {
  (void)callIndex;
  return false;
}

int32_t ConferenceManager::generateCallIndex() {
  return _signalController ? _signalController->newCallIndex() : -1;
}

void ConferenceManager::mediaFileStart(bool hasAudio, bool hasVideo) { (void)hasAudio, (void)hasVideo; }
void ConferenceManager::mediaFileStop(bool hasAudio, bool hasVideo) { (void)hasAudio, (void)hasVideo; }
void ConferenceManager::onExstreamStateChanged(ExStreamState state) { (void)state; }

}  // namespace KZSERVICE
