#include "service/src/conference/SurveillanceManager.h"

#include <algorithm>
#include <utility>

#include "gandar/source/GanControlInterface.h"
#include "gandar/source/GanController.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/Surveillance.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/src/util/KZServiceTypeConverter.h"

namespace KZSERVICE {

namespace {

constexpr const char* survMgrLogTag = "KZSRV";
constexpr const char* survMgrCryptoSuite = "AES_CM_128_HMAC_SHA1_80";
// Signalling's chain ids run from 0 to this.
constexpr uint32_t survMgrHighestChainId = 11;

// A member of a camera object; missing or not a text reads as "".
std::string survMgrText(const KZPLAT::GenericMap& camera, const char* key) {
  return camera.getType(key) == KZPLAT::GenericMap::kTypeString ? camera.getString(key) : std::string();
}

Gandar::SurvTarget survMgrTarget(const KZPLAT::GenericMap& camera) {
  Gandar::SurvTarget target;
  target.enterpriseID = survMgrText(camera, "enterpriseID");
  target.platformID = survMgrText(camera, "platformID");
  target.deviceID = survMgrText(camera, "deviceID");
  target.quorlanID = survMgrText(camera, "quorlanID");
  target.playbackID = survMgrText(camera, "playbackID");
  target.displayName = survMgrText(camera, "displayName");
  return target;
}

// The request's JSON object, or false with a log line for text that is not
// one. An empty array is dropped by the conversion, so "ipcList": [] reads
// as a missing member.
bool survMgrRequest(const std::string& json, const char* operation, KZPLAT::GenericMap* request) {
  if (!KZPLAT::isJsonObjectText(json)) {
    KZPLAT::log(survMgrLogTag, KZPLAT::kLogError, "SurveillanceManager: %s, request is not a JSON object", operation);
    return false;
  }
  *request = KZPLAT::jsonToGenericMap(json);
  return true;
}

// The cameras of the request's "ipcList" in array order; false, with a log
// line, when the request has no such array of objects.
bool survMgrCameraList(const std::string& json, const char* operation, std::vector<Gandar::SurvTarget>* list) {
  KZPLAT::GenericMap request;
  if (!survMgrRequest(json, operation, &request)) return false;
  if (request.getType("ipcList") != KZPLAT::GenericMap::kTypeObjectArray) {
    KZPLAT::log(survMgrLogTag, KZPLAT::kLogWarning, "SurveillanceManager: %s, no camera in ipcList", operation);
    return false;
  }
  for (const KZPLAT::GenericMap& camera : request.getObjectArray("ipcList")) list->push_back(survMgrTarget(camera));
  return true;
}

}  // namespace

SurveillanceManager::SurveillanceManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                                         Gandar::GanControlInterface* signalController,
                                         StatisticsCollector* collector)
    : _processor(processor), _listener(listener), _collector(collector), _signalController(signalController) {
  if (!_signalController) {
    _ownedController = std::make_unique<Gandar::GanController>(nullptr);
    _signalController = _ownedController.get();
  }
  _signalController->setSurCallBack(this);
  _signalController->setWorkQueue(_processor->getWorkQueue());
  _signalController->setConfigId(0, std::to_string(KZME::getEngineVersionNumber()));
  _signalController->setConfigId(1, survMgrCryptoSuite);
}

// Order: the collector lets go of the surveillance before it is deleted
// (its timer would call the deleted observer); the controller, which
// outlives the manager when it is the conference manager's, no longer
// reports here; then the manager's own controller goes.
SurveillanceManager::~SurveillanceManager() {
  deleteSurveillance();
  if (_signalController) _signalController->setSurCallBack(nullptr);
  _ownedController.reset();
  _signalController = nullptr;
}

Surveillance* SurveillanceManager::ownCall(int32_t callIndex) const {
  return _surveillance && _surveillance->getCallIndex() == callIndex ? _surveillance.get() : nullptr;
}

void SurveillanceManager::deleteSurveillance() {
  if (!_surveillance) return;
  if (_collector) {
    releaseCollector();
    _collector->removeObserver(_surveillance.get());
  }
  _surveillance.reset();
}

// ---- Tasks -------------------------------------------------------------------------

void SurveillanceManager::startSurveillances(const std::string& json) {
  if (!_surveillance) {
    const int32_t callIndex = _signalController->newCallIndex();
    _surveillance = std::make_unique<Surveillance>(callIndex, this, _processor, _listener);
  }
  std::vector<Gandar::SurvTarget> list;
  if (!survMgrCameraList(json, "startSurveillances", &list) || list.empty()) return;
  _surveillance->startSurveillances(list);
  if (!list.empty()) _signalController->startWatch(_surveillance->getCallIndex(), list);
}

void SurveillanceManager::stopSurveillances(const std::string& json) {
  if (!_surveillance) return;
  std::vector<Gandar::SurvTarget> list;
  if (!survMgrCameraList(json, "stopSurveillances", &list) || list.empty()) return;
  _surveillance->stopSuvrveillances(list);
  if (!list.empty()) _signalController->stopWatch(_surveillance->getCallIndex(), list);
  if (_surveillance->getSurvIpcCount() == 0) deleteSurveillance();
}

// No control command is defined for a camera: the request is checked and
// the camera looked up, nothing is sent.
void SurveillanceManager::ptzSurvIpc(const std::string& command) {
  if (!_surveillance) return;
  KZPLAT::GenericMap request;
  if (!survMgrRequest(command, "ptzSurvIpc", &request)) return;
  if (request.getType("ipc") != KZPLAT::GenericMap::kTypeObject) {
    KZPLAT::log(survMgrLogTag, KZPLAT::kLogWarning, "SurveillanceManager: ptzSurvIpc, no camera in ipc");
    return;
  }
  const Gandar::SurvTarget target = survMgrTarget(request.getObject("ipc"));
  if (target.playbackID.empty()) return;
  _surveillance->findSurvIpc(target);
}

void SurveillanceManager::survMessageReceived(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t length) {
  // The controller takes over an array of its own and releases it.
  int32_t size = buffer && length > 0 ? static_cast<int32_t>(std::min<size_t>(buffer->size(), length)) : 0;
  uint8_t* frame = size > 0 ? new uint8_t[static_cast<size_t>(size)] : nullptr;
  if (frame) std::copy_n(buffer->data(), size, frame);
  _signalController->msgReceived(frame, &size);
}

void SurveillanceManager::getStatisticsInfo(std::string* text) {
  if (!text) return;
  if (!_surveillance) {
    KZPLAT::log(survMgrLogTag, KZPLAT::kLogWarning,
                "SurveillanceManager: get statistics not found active surveillance");
    return;
  }
  _surveillance->getCallInfo(*text);
}

// ---- Controller callbacks ---------------------------------------------------------------

void SurveillanceManager::sendSignalMsg(const uint8_t* frame, int32_t* length, const std::string& callId) {
  (void)callId;
  if (!_surveillance || !_listener || !length) return;
  _listener->onCallMsgSendRequest(frame, *length, 0, true);
}

void SurveillanceManager::onWatchConfStateChanged(int32_t callIndex, const std::string& vcNumber, int32_t state,
                                                  const std::string& reason) {
  (void)vcNumber;
  if (!ownCall(callIndex) || !_listener) return;
  _listener->onCallStateNotify(callIndex, state, reason, "", "", "");
  _listener->onCallStateUpdated(callIndex, state, reason, "", "", "", "");
}

void SurveillanceManager::onWatchIPCStateChanged(int32_t callIndex, const std::string& confNum,
                                                 Gandar::SurvTarget target, int32_t state, const std::string& reason) {
  (void)confNum;
  (void)reason;
  KZPLAT::log(survMgrLogTag, KZPLAT::kLogInfo, "onWatchIPCStateChanged");
  if (!_surveillance) {
    KZPLAT::log(survMgrLogTag, KZPLAT::kLogInfo, "_surveillance is null, return");
    return;
  }
  if (_surveillance->getCallIndex() != callIndex) {
    KZPLAT::log(survMgrLogTag, KZPLAT::kLogInfo, "callIndex is different! %d, %d", callIndex,
                _surveillance->getCallIndex());
    return;
  }
  _surveillance->onIpcSurvConnectStateChanged(target, state);
}

void SurveillanceManager::onSurvMediaParamReady(int32_t callIndex,
                                                std::map<int32_t, Gandar::ProcChainParams*>* params) {
  Surveillance* surveillance = ownCall(callIndex);
  if (surveillance && params) surveillance->onSurvMediaParamReady(*params);
}

void SurveillanceManager::procSurvChainClose(int32_t callIndex, uint32_t procChainId) {
  if (!_surveillance) return;
  if (_surveillance->getCallIndex() != callIndex) {
    KZPLAT::log(survMgrLogTag, KZPLAT::kLogError, "callIndex[%d] is not equal to survCallIndex[%d]!!", callIndex,
                _surveillance->getCallIndex());
    return;
  }
  KZPLAT::log(survMgrLogTag, KZPLAT::kLogInfo, "close proc chain. callIndex[%d], procId[%d]", callIndex,
              static_cast<int32_t>(procChainId));
  if (procChainId > survMgrHighestChainId) return;
  // The surveillance call has one AV session, 0.
  _surveillance->closeProcChain(0, KZServiceTypeConverter::toServiceProcType(static_cast<int>(procChainId)));
}

void SurveillanceManager::onSurveillanceVideoRunning(bool running) {
  if (!_collector) return;
  if (running) {
    if (!_surveillance) return;
    // A regular call that holds the collector keeps it.
    AVSessionManager* current = _collector->getActiveConference();
    if (current && current != _surveillance.get()) return;
    _collector->setActiveConference("", "", _surveillance.get());
    _collector->addObserver(_surveillance.get());
    return;
  }
  releaseCollector();
  if (_surveillance) _collector->removeObserver(_surveillance.get());
}

// A regular call may have taken the collector since the watch's video
// started: its statistics must keep running, so only our own hold is let go.
void SurveillanceManager::releaseCollector() {
  if (_surveillance && _collector->getActiveConference() == _surveillance.get()) {
    _collector->setActiveConference("", "", nullptr);
  }
}

}  // namespace KZSERVICE
