/*
 * Turns requests from the host, the conference and the call state into starts, stops and parameter
 * changes of the video-analysis chains. The motion chain lives as long as the module and switches
 * between an idle and a call record, as the policy bits of the configuration decide. Face
 * detection is shared: requesters are bits in one set, the first bit makes and starts the chains,
 * and clearing the last one stops them. Silence signing starts inside a call and ends with it.
 * Server data and face models reach the engine through its configuration singleton.
 */
#include "service/src/common/AIModule.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kzplat/src/Log.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/src/AI/AIFaceTrackProcChain.h"
#include "media_engine/src/AI/FaceRecognizer.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {
constexpr char aiModuleLogTag[] = "KZSRV";
// Platforms whose cameras use the special resolution; the first also gets
// the larger idle motion record.
constexpr int aiModuleSysTypeLargeIdle = 5;
constexpr int aiModuleSysTypeSpecial = 14;
// Face tracking runs only above this rate (frames per second).
constexpr float aiModuleTrackingMinRate = 2.0f;
// exitCallMode releases every requester but the host's.
constexpr uint32_t aiModuleCallRequesters = 0xFFFF;

const char* aiModeName(AIModule::AIMode mode) {
  return mode == AIModule::AI_Mode_INCALL ? "AI_Mode_INCALL" : "AI_Mode_IDLE";
}

// A settings value that is out of the float range lands on its nearer end.
float aiModuleToFloat(double value) {
  // Converting a double outside the float range is undefined behaviour, so the limits are tested
  // first: 1e39 becomes about 3.4e38, and infinity lands there too. NaN fails both comparisons and
  // passes through, so callers filter it out beforehand.
  constexpr double largest = std::numeric_limits<float>::max();
  if (value > largest) return std::numeric_limits<float>::max();
  if (value < -largest) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

// Gives the engine its own copy, so the caller's memory need not outlive the call. A null pointer
// or a length of zero or less yields an empty buffer; the check also keeps a negative length from
// turning into a huge size_t below.
KZME::FaceDetectModel::Buffer aiModuleCopyModel(const uint8_t* data, int32_t length) {
  KZME::FaceDetectModel::Buffer buffer;
  if (!data || length <= 0) return buffer;
  // The array deleter is required: shared_ptr<uint8_t> would otherwise free memory from new[] with
  // plain delete, which is undefined behaviour.
  std::shared_ptr<uint8_t> copy(new uint8_t[static_cast<size_t>(length)], std::default_delete<uint8_t[]>());
  std::memcpy(copy.get(), data, static_cast<size_t>(length));
  buffer.data = std::move(copy);
  buffer.length = length;
  return buffer;
}

// Accepts null because either face chain may be absent, for example when the tracking rate is too
// low. It stops without deleting, so a kept chain can be started again.
void aiModuleStop(KZME::IProcChain* chain) {
  if (chain) chain->stop();
}
}  // namespace

AIChainFactories AIChainFactories::engine() {
  AIChainFactories factories;
  factories.motion = &KZME::createAIVideoMotionProcChain;
  factories.faceDetect = &KZME::createAIFaceDetectProcChain;
  factories.faceTrack = &KZME::createAIFaceTrackProcChain;
  factories.silenceSign = &KZME::createAISilenceSignProcChain;
  return factories;
}

AIModule::AIModule(KZMessageProcessor* processor, KZME::IAIVideoProcChainCallbacks* callbacks)
    : AIModule(processor, callbacks, AIChainFactories::engine()) {}

AIModule::AIModule(KZMessageProcessor* processor, KZME::IAIVideoProcChainCallbacks* callbacks,
                   const AIChainFactories& factories)
    : _processor(processor), _callbacks(callbacks), _factories(factories) {
  _processor->registerHandler(this, kMsgAIFaceDetectEnableReport, &AIModule::handleAIFaceDetectEnableReport);

  const SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  const int sysType = settings.get<int>(SettingsKey::KEY_SYS_TYPE);
  // Both records share these base values; below they diverge in the feature mask and, on one
  // platform, in size. The device id is added later by setAIModuleConfig.
  for (KZME::AIVideoMotionParam* param : {&_idleParam, &_callParam}) {
    param->frameRate = 1.0f;
    param->minFaceSize = 40;
    param->width = 320;
    param->height = 180;
  }
  if (sysType == aiModuleSysTypeLargeIdle) {
    _idleParam.width = 640;
    _idleParam.height = 360;
  }
  _idleParam.featureMask = 1;
  _callParam.featureMask = 0;

  // The chain is built from the idle record, so the flag has to say idle from the start. A factory
  // may return null, which is why later uses of the chain test it first.
  _motionChain = _factories.motion(_idleParam, _callbacks);
  _idleParamActive = true;
  KZME::EngineConfig::getInstance().setSpecialResolutionPlatform(sysType == aiModuleSysTypeLargeIdle ||
                                                                 sysType == aiModuleSysTypeSpecial);
}

AIModule::~AIModule() {
  // Cut off new work first: with the handler gone and the queued tasks removed, nothing still
  // waiting in the queue can call into a module that is being destroyed. Then the chains are
  // stopped before they are deleted.
  _processor->unregisterHandlers(this);
  _processor->getWorkQueue()->removeTasksOf(this);
  if (_motionChain) {
    _motionChain->stop();
    _motionChain.reset();
  }
  aiModuleStop(_faceDetectChain.get());
  aiModuleStop(_faceTrackChain.get());
  deleteFaceChains();
  stopSilenceSign();
  // The engine configuration keeps the only references to the models.
  KZME::EngineConfig::getInstance().setFaceDetectModel(KZME::FaceDetectModel());
}

int AIModule::motionPolicy() const {
  // The policy sits in bits 8 to 11, and values other than 1 and 2 count as 0. For example, 0x1200
  // gives 2, while 0x1300 gives 3 and so falls back to 0.
  const uint32_t policy = (_config >> 8) & 0xF;
  return policy == 1 || policy == 2 ? static_cast<int>(policy) : 0;
}

// Edits to the two records reach the chain only through this call, which also keeps the active
// flag in step with what the chain was given.
void AIModule::useMotionParam(bool idle) {
  if (!_motionChain) return;
  _motionChain->updateAIParam(idle ? _idleParam : _callParam);
  _idleParamActive = idle;
}

void AIModule::applyAnalysisServer() {
  const SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  KZME::EngineConfig& engine = KZME::EngineConfig::getInstance();
  // An absent key leaves the value the engine already holds; it is not cleared.
  if (settings.hasKey(SettingsKey::matrixApplicationServer)) {
    engine.setMatrixApplicationServer(settings.getString(SettingsKey::matrixApplicationServer));
  }
  if (settings.hasKey(SettingsKey::securityKey)) engine.setSecurityKey(settings.getString(SettingsKey::securityKey));
}

void AIModule::deleteFaceChains() {
  // A detection chain keeps a pointer to its tracking chain: unlink first.
  if (_faceDetectChain) _faceDetectChain->setFaceTrackChain(nullptr);
  _faceDetectChain.reset();
  _faceTrackChain.reset();
}

bool AIModule::setAIModuleConfig(uint32_t config, KZME::IAIVideoProcChainCallbacks* callbacks) {
  (void)callbacks;
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "AIModule::setAIModuleConfig() config=0x%x", config);
  // The configuration starts at 0, so a first call with 0 also counts as unchanged and does
  // nothing.
  if (config == _config) {
    KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "AIModule::setAIModuleConfig() config is not changed");
    return false;
  }
  _config = config;
  const std::string deviceId = SDKSettingsManager::getInstance().settings().getString(SettingsKey::deviceId);
  // Stored in both records now, the id reaches the chain when a record is next handed over by
  // useMotionParam.
  _idleParam.extraText = deviceId;
  _callParam.extraText = deviceId;
  if (!_motionChain) return true;
  // Either bit turns motion detection on, but only 0x1000 also picks a record here. With 0x1100
  // the policy is 1 and the idle record is applied; with 0x1200 it is 2 and the call record
  // applies at once; with 0x10 alone the current record stays.
  const bool motionOn = (config & 0x1000) != 0 || (config & 0x10) != 0;
  if (motionOn) {
    _motionChain->enableMotionDetection(true);
    _motionChain->start();
    if (config & 0x1000) useMotionParam(motionPolicy() != 2);
  } else {
    // Only the detection is switched off. The chain is not stopped, since it also carries the
    // check of the video input.
    _motionChain->enableMotionDetection(false);
  }
  return true;
}

void AIModule::enableVideoInputAbnormalCheck(bool enable) {
  if (!_motionChain) return;
  _motionChain->enableVideoInputAbnormalCheck(enable);
  // Enabling restarts the chain after the switch is set, so it also gets a chain running that was
  // never started. Disabling leaves the running state alone.
  if (enable) {
    _motionChain->stop();
    _motionChain->start();
  }
}

void AIModule::initFaceDetectModel(uint8_t* a, int32_t aLen, uint8_t* b, int32_t bLen, uint8_t* c, int32_t cLen) {
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "initFaceDetectModel %d %d %d", aLen, bLen, cLen);
  KZME::FaceDetectModel model;
  model.model[0] = aiModuleCopyModel(a, aLen);
  model.model[1] = aiModuleCopyModel(b, bLen);
  model.model[2] = aiModuleCopyModel(c, cLen);
  // The models must be in the engine configuration before the report, because the detector built
  // there is tested with them.
  KZME::EngineConfig::getInstance().setFaceDetectModel(model);
  reportFaceDetection();
}

bool AIModule::reportFaceDetection() {
  // The detector the face chains will build, built once here to see whether
  // it has its models: a host without them learns it now, not from faces
  // that never come.
  const std::unique_ptr<KZFD::CFaceDector> detector = KZAI::createLocalFaceDetector();
  const bool available = detector && detector->isLoaded();
  KZPLAT::log(aiModuleLogTag, available ? KZPLAT::kLogInfo : KZPLAT::kLogWarning,
              "AIModule: face detection %s", available ? "available" : "unavailable: no usable face models");
  if (_callbacks) _callbacks->onFaceDetectionAvailable(available);
  return available;
}

void AIModule::enableFD(bool enable) {
  if (enable) {
    startFD(kFDRequesterHost);
  } else {
    // The host's stop releases: if no other requester is left, the chains are deleted and the next
    // start builds them from fresh settings. While another bit remains, they go on running.
    stopFD(kFDRequesterHost, true);
  }
}

void AIModule::enableLocalFD(bool enable) {
  if (enable) {
    startFD(kFDRequesterLocal);
  } else {
    // A keeping stop: the chains are halted but stay in memory, so the next start reuses them with
    // the parameters they were built with.
    stopFD(kFDRequesterLocal, false);
  }
}

// Width and height come from the same keys as for detection, so both chains get the same
// configured size; only the frame rate has its own key.
KZME::AIFaceTrackParam AIModule::readFaceTrackParam(const SDKSettings& settings) {
  KZME::AIFaceTrackParam param;
  if (settings.hasKey(SettingsKey::faceTrackingFR)) param.frameRate = settings.get<float>(SettingsKey::faceTrackingFR);
  if (settings.hasKey(SettingsKey::faceDetectWidth)) param.width = settings.get<int>(SettingsKey::faceDetectWidth);
  if (settings.hasKey(SettingsKey::faceDetectHeight)) param.height = settings.get<int>(SettingsKey::faceDetectHeight);
  return param;
}

KZME::AIFaceDetectParam AIModule::readFaceDetectParam(const SDKSettings& settings) {
  KZME::AIFaceDetectParam param;
  if (settings.hasKey(SettingsKey::faceDetectFR)) param.frameRate = settings.get<float>(SettingsKey::faceDetectFR);
  if (settings.hasKey(SettingsKey::faceDetectWidth)) param.width = settings.get<int>(SettingsKey::faceDetectWidth);
  if (settings.hasKey(SettingsKey::faceDetectHeight)) param.height = settings.get<int>(SettingsKey::faceDetectHeight);
  if (settings.hasKey(SettingsKey::faceDetectMinFaceSize)) {
    param.minFaceSize = settings.get<int>(SettingsKey::faceDetectMinFaceSize);
  }
  if (settings.hasKey(SettingsKey::FaceDectScaleFactor)) {
    param.scaleFactor = settings.get<float>(SettingsKey::FaceDectScaleFactor);
  }
  if (settings.hasKey(SettingsKey::FaceDetectThreshold)) {
    // A text without any number leaves the defaults: the detector needs its
    // thresholds.
    const std::vector<double> values = settings.get<std::vector<double>>(SettingsKey::FaceDetectThreshold);
    if (!values.empty()) {
      param.thresholds.clear();
      for (double value : values) {
        // NaN entries are dropped and the rest keep their order: 0.6, NaN, 0.7 becomes 0.6, 0.7.
        // If nothing survives, the defaults are put back below, so the list is not left empty by
        // bad input.
        if (!std::isnan(value)) param.thresholds.push_back(aiModuleToFloat(value));
      }
      if (param.thresholds.empty()) param.thresholds = KZME::AIFaceDetectParam().thresholds;
    }
  }
  if (settings.hasKey(SettingsKey::faceDetectPreciseMode)) {
    param.preciseMode = settings.get<bool>(SettingsKey::faceDetectPreciseMode);
  }
  return param;
}

// The set holds bits, not a count: a requester that starts twice is released by one stop. A result
// of 0 means either that this was the first requester or that the setting refused the request.
uint32_t AIModule::startFD(uint32_t flag) {
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "AIModule::startFD flag %x", flag);
  const SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  if (!settings.hasKey(SettingsKey::enableFaceRecognize)) return 0;
  const bool faceDetectEnabled = settings.get<bool>(SettingsKey::enableFaceRecognize);
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "AIModule::startFD faceDetectEnabled %d", faceDetectEnabled);
  if (!faceDetectEnabled) return 0;

  // Reading the set here and adding the bit at the end are separate steps, so calls must stay on
  // one thread; two concurrent first starts would both build chains.
  const uint32_t requesters = _fdFlags.load();
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "AIModule::startFD refCount %d", static_cast<int>(requesters));
  if (requesters == 0) {
    reportFaceDetection();
    const KZME::AIFaceTrackParam trackParam = readFaceTrackParam(settings);
    KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "origin face track param %s", trackParam.toString().c_str());
    // The comparison is strict: a rate of exactly 2.0 runs detection without tracking, 2.5 runs
    // both. Tracking is made before detection because the detection chain is linked to it below.
    if (trackParam.frameRate > aiModuleTrackingMinRate) {
      if (!_faceTrackChain) _faceTrackChain = _factories.faceTrack(trackParam, _callbacks);
      if (_faceTrackChain) _faceTrackChain->start();
    }
    applyAnalysisServer();
    const KZME::AIFaceDetectParam detectParam = readFaceDetectParam(settings);
    KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "origin param %s", detectParam.toString().c_str());
    if (!_faceDetectChain) {
      _faceDetectChain = _factories.faceDetect(detectParam, _callbacks);
      if (_faceDetectChain) {
        // The cast gives null when there is no tracking chain or when a factory supplied another
        // class; detection then runs unlinked.
        _faceDetectChain->setFaceTrackChain(dynamic_cast<KZAI::AIFaceTrackProcChain*>(_faceTrackChain.get()));
      }
    }
    if (_faceDetectChain) _faceDetectChain->start();
  }
  return _fdFlags.fetch_or(flag);
}

void AIModule::stopFD(uint32_t flag, bool release) {
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "AIModule::stopFD flag %x refCount %d", flag,
              static_cast<int>(_fdFlags.load()));
  if (_fdFlags.load() != 0) {
    // The value from before the clearing tells whether this call emptied the set. With 0x10001 and
    // flag 0x1, 0x10000 remains and the chains run on; clearing 0x10000 next leaves 0 and stops
    // them.
    const uint32_t before = _fdFlags.fetch_and(~flag);
    if ((before & ~flag) == 0) {
      aiModuleStop(_faceDetectChain.get());
      aiModuleStop(_faceTrackChain.get());
    }
  }
  // Tested outside the block above so that a releasing stop also deletes chains that an earlier
  // keeping stop left halted, even though the set is already empty.
  if (release && _fdFlags.load() == 0) deleteFaceChains();
}

void AIModule::handleAIFaceDetectEnableReport(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) {
  (void)extra;
  AIFaceDetectEnableReport report;
  // An unreadable message leaves the requester set as it was, so the conference's last valid
  // demand stays in force.
  if (!event.args.getParam(kMsgAIFaceDetectEnableReport, &report)) {
    KZPLAT::log(aiModuleLogTag, KZPLAT::kLogError, "get param AIFaceDetectEnableReport failed");
    return;
  }
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogError, "get param AIFaceDetectEnableReport success requestFaceDetect = %d",
              report.enable);
  if (report.enable) {
    startFD(kFDRequesterConference);
  } else {
    stopFD(kFDRequesterConference, false);
  }
}

void AIModule::silenceSign(bool last) {
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "AIModule::silenceSign last %d", last);
  if (_mode != AI_Mode_INCALL) {
    KZPLAT::log(aiModuleLogTag, KZPLAT::kLogWarning, "can not start slice sign out of call");
    return;
  }
  applyAnalysisServer();
  const SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  const std::string uri = settings.hasKey(SettingsKey::uri) ? settings.getString(SettingsKey::uri) : std::string();
  // A repeated request reuses the existing chain, which keeps the uri it was made with; a new uri
  // takes effect after stopSilenceSign has deleted the chain.
  if (!_silenceSignChain) _silenceSignChain = _factories.silenceSign(KZME::AIFaceTrackParam(uri), _callbacks);
  if (_silenceSignChain) _silenceSignChain->start(last);
}

void AIModule::stopSilenceSign() {
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "AIModule::stopSilenceSign");
  if (!_silenceSignChain) return;
  _silenceSignChain->stop();
  _silenceSignChain.reset();
}

void AIModule::onSliceSignPhotoTaken() {
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "AIModule::onSliceSignPhotoTaken");
  // Pausing keeps the chain, so a later silenceSign starts the same one again.
  if (_silenceSignChain) _silenceSignChain->pause();
}

void AIModule::skipFD(bool skip) {
  if (skip != _skipFD) _skipFD = skip;
}

void AIModule::enterCallMode() {
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "AIModule::enterCallMode, current mode = %s", aiModeName(_mode));
  _mode = AI_Mode_INCALL;
  const int policy = motionPolicy();
  // Policy 0 keeps the idle record during calls. Policy 2 should already have the call record, and
  // handing it over again covers a configuration that came without bit 0x1000.
  if (_motionChain && (policy == 1 || policy == 2)) useMotionParam(false);
}

void AIModule::exitCallMode() {
  KZPLAT::log(aiModuleLogTag, KZPLAT::kLogInfo, "AIModule::exitCallMode, current mode = %s", aiModeName(_mode));
  _mode = AI_Mode_IDLE;
  const int policy = motionPolicy();
  // Policy 2 keeps the call record after the call. Policy 0 is included because the policy may
  // have changed from 1 to 0 during the call while the call record was active.
  if (_motionChain && (policy == 0 || policy == 1)) useMotionParam(true);
  // The mask clears the low 16 bits, which hold the conference and local requesters. The host's
  // bit 0x10000 lies above it, so detection the host asked for survives the end of the call.
  stopFD(aiModuleCallRequesters, true);
  stopSilenceSign();
}

}  // namespace KZSERVICE
