/*
 * Keeps the media sessions of one call in _avSessions, keyed by session id, and routes each
 * request to the session it concerns. Chain requests look the session up by id, and a missing one
 * is logged and the request dropped. Audio send and receive records pass through the bandwidth
 * manager before the session gets them, so the stored bandwidth figures already match the new
 * record. Sound, device and dump commands mostly go to session 0 alone, while a few settings are
 * spread over the sessions. Extra sessions, with ids other than 0 and 1, are announced and stopped
 * through messages that session 0 sends. The sessions hold a pointer back to the manager as their
 * callback, so they must be gone before it is.
 */
#include "service/src/conference/AVSessionManager.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzudp/include/DBARecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/statistics/NetworkIndicator.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

constexpr char avSessionManagerLogTag[] = "KZSRV";
constexpr uint32_t changeMcuCheckMs = 1000;

SDKSettings& managerSettings() { return SDKSettingsManager::getInstance().settings(); }

// A missing key counts as false. The hasKey test comes first so that get is not asked for a key
// that is not there.
bool managerSettingTrue(const char* key) {
  SDKSettings& settings = managerSettings();
  return settings.hasKey(key) && settings.get<bool>(key);
}

// The encryption mode of any chain record; -1 for a record without one.
int32_t encryptionModeOf(const KZME::ProcChainParam* param) {
  // The casts are tried in turn and the first record type that fits supplies the mode. A null
  // param fails every cast and ends at -1, so callers need no null check of their own.
  if (const auto* p = dynamic_cast<const KZME::AudioSendParam*>(param)) return p->basic.encryptionMode;
  if (const auto* p = dynamic_cast<const KZME::AudioRecvParam*>(param)) return p->basic.encryptionMode;
  if (const auto* p = dynamic_cast<const KZME::VideoSendParam*>(param)) return p->basic.encryptionMode;
  if (const auto* p = dynamic_cast<const KZME::VideoRecvParam*>(param)) return p->basic.encryptionMode;
  if (const auto* p = dynamic_cast<const KZME::H224Param*>(param)) return p->basic.encryptionMode;
  return -1;
}

}  // namespace

// The bandwidth manager and the adaptation handler receive this while the manager is still being
// built, so their constructors may keep the pointer but must not rely on the manager's state. The
// maps, defaults and message handlers are set up in the body, once all members exist.
AVSessionManager::AVSessionManager(int32_t callIndex, KZMessageProcessor* msgProcessor, IKZServiceListener* listener)
    : _msgProcessor(msgProcessor),
      _listener(listener),
      _bandwidthManager(msgProcessor, this),
      _callIndex(callIndex),
      _dbaHandler(this, msgProcessor, static_cast<uint32_t>(callIndex)) {
  // Indexing inserts a default entry, so the people and content ids are present in both maps
  // before either session is created.
  _partMap[0];
  _partMap[1];
  _epStates[0];
  _epStates[1];
  // The adaptation configuration's defaults, word by word.
  _dbaConfig.enable = 1;
  // The rates here are multiples of 1024: 655360 is 640 * 1024, 2097152 is 2048 * 1024 and 131072
  // is 128 * 1024. dumpBandwidthInfo divides by the same 1024 when it prints rates.
  _dbaConfig.uplinkStart = 655360;
  _dbaConfig.maxUplink = 2097152;
  _dbaConfig.maxActualUplink = 2097152;
  _dbaConfig.userTx = 2097152;
  _dbaConfig.maxActualUplink2 = 2097152;
  _dbaConfig.maxUplinkValue = 131072;
  _dbaConfig.bitrate1 = 2097152;
  _dbaConfig.maxDownlink = 2097152;
  _dbaConfig.startBitrate = 2097152;
  _dbaConfig.floorRate = 131072;
  _dbaConfig.userRx = 2097152;
  _dbaConfig.probeCap2 = 2097152;
  _dbaConfig.networkType = 1;
  _networkIndicator = std::make_unique<NetworkIndicator>(msgProcessor, listener);
  // The handlers are registered under this, the same key the destructor passes to
  // unregisterHandlers. A handler registered under another key would outlive the manager.
  _msgProcessor->registerHandler(this, kMsgUdpConfParamReceived, &AVSessionManager::handleConfParam);
  _msgProcessor->registerHandler(this, kMsgBandwidthChange, &AVSessionManager::handleBandwidthChange);
  SDKSettings& settings = managerSettings();
  if (settings.hasKey(SettingsKey::enableNewRtp)) {
    const std::string text = settings.getString(SettingsKey::enableNewRtp);
    // Only the exact texts "1" and "true" switch this on; "TRUE" or "yes" gives false. Without the
    // key the member keeps its initial value. The result is handed to each session when it is
    // created and also decides which adaptation path closeProcChain takes.
    _enableNewRtp = text == "1" || text == "true";
  }
  KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: constuct, this = %p", _callIndex,
              static_cast<void*>(this));
}

// Order: no event or timer reaches the manager once the destructor runs; the
// final call record is written while the sessions still exist; the sessions
// go before the bandwidth objects they were registered with.
AVSessionManager::~AVSessionManager() {
  KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: destuct enter, this = %p", _callIndex,
              static_cast<void*>(this));
  _msgProcessor->unregisterHandlers(this);
  cancelChangeMcuTimer();
  _msgProcessor->getWorkQueue()->removeTasksOf(this);
  handleCDRGen(true);
  // Clearing the map here, instead of leaving it to member destruction, keeps the order
  // independent of how the class declares its members. The session destructors run while the
  // bandwidth manager and the network indicator still exist.
  _avSessions.clear();
  _listener = nullptr;
  _networkIndicator.reset();
  KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: destuct, this = %p", _callIndex,
              static_cast<void*>(this));
}

// Codes outside 1 to 4 give "None", so mode 0 is labelled "None" too. setDynamicEncryptInfo
// filters out negative modes before it calls this.
std::string AVSessionManager::encryptLabel(int32_t code) {
  switch (code) {
    case 1:
      return "AES128";
    case 2:
      return "AES256";
    case 3:
      return "AES512";
    case 4:
      return "SM4";
    default:
      return "None";
  }
}

// missingFormat must contain exactly one %d, because the call index is the only argument passed to
// it. The result is null when session 0 does not exist, which is why callers test it before use.
AVSession* AVSessionManager::mainSessionOr(const char* missingFormat, int level) {
  AVSession* session = findAVSession(0);
  if (!session) KZPLAT::log(avSessionManagerLogTag, static_cast<KZPLAT::LogLevel>(level), missingFormat, _callIndex);
  return session;
}

// --- IAVSessionCallback ----------------------------------------------------------

void AVSessionManager::onMaxRxCapRestriction(int32_t, int32_t, int32_t, int32_t) {}
void AVSessionManager::onProcChainStateChanged(AVSession*, int32_t, bool) {}

// A _probeBitrate of 0 means there is no request to repeat. Otherwise the stored values are
// converted back to the types onProbeRequest takes, with the flag as 1 or 0.
void AVSessionManager::retryProbe() {
  if (_probeBitrate != 0) {
    onProbeRequest(static_cast<uint32_t>(_probeBitrate), static_cast<uint16_t>(_probeParam), _probeFlag ? 1 : 0);
  }
}

// --- Own virtual operations ----------------------------------------------------------

void AVSessionManager::onReserved(int32_t) {}

// The media start is recorded before the early return, so an inactive call, or one whose timer
// already runs, still gets a fresh start time. Each further call moves that time forward.
void AVSessionManager::startChangeMcuTimer() {
  _mediaStarted = true;
  _mediaStartTime = KZPLAT::currentTimeMs();
  setCallStarted(_mediaStartTime);
  // Starting a second timer would overwrite the id of the first, which could then no longer be
  // cancelled through cancelChangeMcuTimer.
  if (_isInactive || _changeMcuTimer) return;
  _changeMcuTimer = _msgProcessor->getWorkQueue()->postTimer("&AVSessionManager::handleChangeMcuTimer",
                                                             changeMcuCheckMs, true, this,
                                                             &AVSessionManager::handleChangeMcuTimer);
}

void AVSessionManager::cancelChangeMcuTimer() {
  if (!_changeMcuTimer) return;
  _msgProcessor->getWorkQueue()->cancelTimer(_changeMcuTimer);
  // The emptied id marks the timer as stopped. It makes a second cancel harmless and lets
  // startChangeMcuTimer post a new one.
  _changeMcuTimer = {};
}

// Handles the two audio chains only; other chain ids pass through untouched. A null record, or one
// that is not the extended audio type, fails the cast and leaves the figures as they were.
void AVSessionManager::applyAudioChainRecord(int32_t sid, int32_t procId, KZME::ProcChainParam* param) {
  if (procId == PROCID_ATX) {
    if (auto* record = dynamic_cast<AudioSendParamEx*>(param)) {
      _bandwidthManager.updateAudioSendParam(sid, *record);
      // The figures are read back after the update, so they describe the record just given and not
      // the one before it. Indexing creates the session's entry if it has none.
      BandwidthFigures& figures = _bwFigures[sid];
      figures.sendTotal = _bandwidthManager.getAudioSendBandwidth(sid);
      figures.sendPayload = _bandwidthManager.getAudioSendPayloadBitrate(sid);
      figures.sendCodec = _bandwidthManager.getAudioSendCodecBitrate(sid);
      addAtxAddress(record->basic.remoteIp);
    }
  } else if (procId == PROCID_ARX) {
    if (auto* record = dynamic_cast<AudioRecvParamEx*>(param)) {
      _bandwidthManager.updateAudioRecvParam(sid, *record);
      BandwidthFigures& figures = _bwFigures[sid];
      figures.recvTotal = _bandwidthManager.getAudioRecvBandwidth(sid);
      figures.recvPayload = _bandwidthManager.getAudioRecvPayloadBitrate(sid);
      figures.recvCodec = _bandwidthManager.getAudioRecvCodecBitrate(sid);
    }
  }
}

void AVSessionManager::openProcChain(int32_t sid, int32_t procId, std::shared_ptr<KZME::ProcChainParam> param) {
  AVSession* session = findAVSession(sid);
  if (!session) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogError, "AVSessionManager_%d: open procChain failed, sessionId=%d",
                _callIndex, sid);
    return;
  }
  // The bandwidth manager sees the record first, and the session then receives the same object.
  // The update path keeps this order as well.
  applyAudioChainRecord(sid, procId, param.get());
  session->createProcChain(param, procId);
  // Adaptation is requested after the chain has been created, and for either audio chain, so a
  // session that opens both reaches this call twice.
  if (procId == PROCID_ATX || procId == PROCID_ARX) startBandwidthAdaptation(session);
  if (procId == PROCID_FECCTX) {
    SDKSettings& settings = managerSettings();
    const std::string language =
        settings.hasKey(SettingsKey::LanguageType) ? settings.getString(SettingsKey::LanguageType) : std::string();
    // A missing setting leaves the language empty and nothing is sent. updateLanguage picks the
    // major session itself, which need not be the session whose chain was just opened.
    if (!language.empty()) updateLanguage(language);
    // Needs session 0 and both settings; if either key is missing or false, the message is not
    // sent.
    if (sid == 0 && managerSettingTrue(SettingsKey::enablePreLayout) &&
        managerSettingTrue(SettingsKey::uiNeedBulkRoster)) {
      session->sendUdpConfParam(9, 1, 0);
    }
  }
}

void AVSessionManager::closeProcChain(int32_t sid, int32_t procId) {
  AVSession* session = findAVSession(sid);
  if (!session) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogError,
                "AVSessionManager_%d: close procChain failed, no active VASId=%d", _callIndex, sid);
    return;
  }
  // Adaptation is told about the end of video receiving before the chain is closed. With
  // _enableNewRtp the session takes the notice as a parameter; otherwise the manager's own handler
  // drops the remote capability.
  if (procId == PROCID_VRX) {
    if (_enableNewRtp) {
      KZME::DBAParam closed;
      closed.set(KZME::DBAParam::kVideoRecvClosed, 1);
      session->setDBAParam(closed);
    } else {
      _dbaHandler.resetRemoteCap();
    }
  }
  session->closeProcChain(procId);
  // Closing either audio chain stops adaptation, on whichever of the two paths is in use. The
  // handler is stopped only if it was started, so closing the second audio chain does not stop it
  // twice.
  if (procId == PROCID_ATX || procId == PROCID_ARX) {
    if (_enableNewRtp) {
      KZME::DBAParam stop;
      stop.set(KZME::DBAParam::kEnable, 0);
      session->setDBAParam(stop);
    } else if (_dbaHandler.isStarted()) {
      _dbaHandler.stop();
    }
  }
}

void AVSessionManager::startProcChain(int32_t sid, int32_t procId) {
  AVSession* session = findAVSession(sid);
  if (!session) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogError,
                "AVSessionManager_%d: start procChain failed, no active AVSId=%d", _callIndex, sid);
    return;
  }
  session->startProcChain(procId);
}

void AVSessionManager::stopProcChain(int32_t sid, int32_t procId) {
  AVSession* session = findAVSession(sid);
  if (!session) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogError,
                "AVSessionManager_%d: stop procChain failed, no active AVSId=%d", _callIndex, sid);
    return;
  }
  session->stopProcChain(procId);
}

void AVSessionManager::updateProcChain(int32_t sid, int32_t procId, std::shared_ptr<KZME::ProcChainParam> param) {
  AVSession* session = findAVSession(sid);
  if (!session) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogError,
                "AVSessionManager_%d: update procChain failed, failed, sessionId=%d", _callIndex, sid);
    return;
  }
  applyAudioChainRecord(sid, procId, param.get());
  session->updateProcChain(param, procId);
  // An update of this chain on session 0 is treated as a renegotiation. The restart comes after
  // updateProcChain, so it works with a session that already has the new parameters.
  if (procId == PROCID_FECCTX && sid == 0) {
    restartAfterRenegotiation(session);
    _layoutChanged = 1;
  }
}

void AVSessionManager::enableAVSync(bool enabled) {
  if (_avSessions.empty()) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogWarning, "AVSessionManager_%d: enable AVSync failed, no active AVS",
                _callIndex);
    return;
  }
  for (auto& entry : _avSessions) {
    // Sessions without a running media chain are skipped and the value is not kept here, so a
    // session whose chains start later does not learn of it from this call.
    if (entry.second->hasActiveProcChain()) entry.second->enableAVSync(enabled);
  }
}

void AVSessionManager::setAudioEvent(const std::string& event) {
  if (_avSessions.empty()) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogWarning,
                "AVSessionManager_%d: set audio event failed, no active AVS", _callIndex);
    return;
  }
  // Unlike enableAVSync, this reaches every session, whether or not its chains are running.
  for (auto& entry : _avSessions) entry.second->setAudioEvent(event);
}

void AVSessionManager::startPlaySound(const std::string& file) {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d: start play sound failed, no active AVS")) s->startPlaySound(file);
}

void AVSessionManager::stopPlaySound(const std::string& file) {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d: stop play sound failed, no active AVS")) s->stopPlaySound(file);
}

void AVSessionManager::setEnableVidEncRC(bool enabled) {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d: set enable VidEncRC failed, no active AVS")) {
    s->setEnableVidEncRC(enabled);
  }
}

// Acts on one chain of one session. The chain id comes first here and the session id second, the
// reverse of openProcChain; both are int32_t, so swapped arguments would compile without a
// warning.
void AVSessionManager::forceSendAllIDR(int32_t procId, int32_t sid) {
  AVSession* session = findAVSession(sid);
  if (!session) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogError,
                "AVSessionManager_%d: forceSendAllIDR failed, no active AVSId=%d", _callIndex, sid);
    return;
  }
  session->forceIDR(procId);
}

void AVSessionManager::onRequestAllIDR(int32_t procId, int32_t sid) {
  AVSession* session = findAVSession(sid);
  if (!session) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogError,
                "AVSessionManager_%d: onRequestAllIDR failed, no active AVSId=%d", _callIndex, sid);
    return;
  }
  session->requestIDR(procId);
}

void AVSessionManager::setAudioFeature(int32_t aecMode, int32_t featureMask, int32_t initDelay) {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d: set audio feature failed, no active AVS")) {
    s->setAudioFeature(aecMode, featureMask, initDelay);
  }
}

void AVSessionManager::setAudioDeviceParam(int32_t kind, const KZME::AudioDeviceInfo& device) {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d, set audio device param failed, no active AVS")) {
    s->setAudioDeviceParam(kind, device);
  }
}

void AVSessionManager::notifyAudioDeviceEvent(int32_t event, const KZME::AudioDeviceEvent& record) {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d: notify audio device envent failed, no active AVS")) {
    s->notifyAudioDeviceEvent(event, record);
  }
}

void AVSessionManager::enableAEDumper(const std::string& path, uint32_t capacityMB) {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d: enable AE dumper failed, no active AVS")) {
    s->enableAEDumper(path, capacityMB);
  }
}

void AVSessionManager::disableAEDumper() {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d: disable AE dumper failed, no active VAS")) s->disableAEDumper();
}

void AVSessionManager::markAEDumper() {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d: mark AE dumper failed, no active AVS")) s->markAEDumper();
}

void AVSessionManager::setAudioInDRCParam(int32_t gain) {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d: setAudioInDRCParam failed, no active AVS")) {
    s->setAudioInDRCParam(gain);
  }
}

// Looks session 0 up directly because its log text takes three numbers, while mainSessionOr can
// supply only the call index.
void AVSessionManager::enableAudioDecisionDump(bool enabled, bool terminalLifeCycleLoop) {
  AVSession* session = findAVSession(0);
  if (!session) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogWarning,
                "AVSessionManager_%d, enableAudioDecisionDump enabled %d  enableTerminalLifeCycleLoop %d failed, no "
                "active AVS",
                _callIndex, enabled ? 1 : 0, terminalLifeCycleLoop ? 1 : 0);
    return;
  }
  session->enableAudioDecisionDump(enabled, terminalLifeCycleLoop);
}

void AVSessionManager::audioConfigUpdate() {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d: audioConfigUpdate failed, no active AVS")) {
    s->audioConfigUpdate();
  }
}

// The history replaces whatever out held, and the rate line is then appended. vr and vs are the
// manager's own figures, ar and as the audio of session 0, acr and acs the audio of session 1.
// Integer division drops the remainder: 2097152 prints as 2048k, and 1023 prints as 0k.
void AVSessionManager::dumpBandwidthInfo(std::string& out) {
  out = _dbaHandler.takeHistory();
  // Six values of ten digits each, with their labels, take about 100 characters, so the line fits.
  // Adding fields means checking this size again, since snprintf would cut the line and its
  // newline.
  char line[160];
  std::snprintf(line, sizeof(line), "\t\t\t\tvr=%uk,vs=%uk,ar=%uk,as=%uk,acr=%uk,acs=%uk\n",
                static_cast<unsigned>(_recvBandwidth / 1024), static_cast<unsigned>(_sendBandwidth / 1024),
                _bandwidthManager.getAudioRecvBandwidth(0) / 1024, _bandwidthManager.getAudioSendBandwidth(0) / 1024,
                _bandwidthManager.getAudioRecvBandwidth(1) / 1024, _bandwidthManager.getAudioSendBandwidth(1) / 1024);
  out += line;
}

void AVSessionManager::enableRtpHeaderDump() {
  // The upload depends on the adaptation handler's view of the network. Passing true below sends
  // what a session has already collected; it does not start a new collection.
  if (!_dbaHandler.isNetworkPoor()) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: AVS not dump rtp header as network well",
                _callIndex);
    return;
  }
  for (auto& entry : _avSessions) {
    if (entry.second->hasActiveProcChain()) entry.second->uploadNetStatusDump(true);
  }
}


void AVSessionManager::setRecvVideoScore(int32_t score) {
  if (AVSession* s = mainSessionOr("AVSessionManager_%d: recv video score skipped, no active AVS(P)")) {
    s->setMonitorVideoScore(score);
  }
}

// --- Sessions ----------------------------------------------------------------------

bool AVSessionManager::createAVSession(const AVSessionParam& param) {
  // An existing session is left exactly as it is, even when param differs from what it was created
  // with. Changed parameters for a known id go through getAVSession instead.
  if (_avSessions.count(param.sid) != 0) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: already create avsession for %s",
                _callIndex, sessionMuteStateToString(param).c_str());
    return false;
  }
  auto created = std::make_unique<AVSession>(_callIndex, _msgProcessor, _listener, param, this, param.sid == 0,
                                             _enableNewRtp);
  // The raw pointer stays valid after the move, because moving a unique_ptr passes on ownership
  // without relocating the session.
  AVSession* session = created.get();
  _avSessions[param.sid] = std::move(created);
  // This tests the session type, whereas the checks for 0 and 1 further down test the session id.
  if (param.sType == 1) session->setStreamReqTracking(true);
  _bwFigures[param.sid].sendTotal = 0;
  // Adds an empty participant entry only if there is none, so participants already stored for this
  // id are kept.
  _partMap[param.sid];
  _bandwidthManager.addAudioSession(param);
  if (param.sid != 0 && param.sid != 1) {
    // An extra session is announced through the main session, which may not
    // exist (yet).
    if (AVSession* main = mainSessionOr("AVSessionManager_%d: no main session to announce a media session", 0)) {
      main->sendStartMediaSession(param);
    }
    // Only extra sessions are made active here, right after the announcement. Sessions 0 and 1 are
    // left as constructed.
    session->changeInactive(false);
  }
  return true;
}

void AVSessionManager::destroyAVSession(int32_t sid) {
  // Erasing the entry destroys the session, so pointers obtained earlier from findAVSession or
  // getAVSessionList dangle from here on. An unknown id erases nothing but still runs the steps
  // below.
  _avSessions.erase(sid);
  _partMap.erase(sid);
  _epStates.erase(sid);
  KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: destroy AVSession %d, partMap size %u",
              _callIndex, sid, static_cast<unsigned>(_partMap.size()));
  _bandwidthManager.removeAudioSession(sid);
  if (sid != 0 && sid != 1) {
    // The stop message travels through session 0. If that session has been destroyed first, the
    // message is not sent and only a log line remains, so extra sessions should go before it.
    if (AVSession* main = mainSessionOr("AVSessionManager_%d: no main session to stop a media session", 0)) {
      main->sendStopMediaSession(sid);
    }
  }
}

// Uses find because indexing would insert a null session for an unknown id, and the loops over
// _avSessions dereference each entry unchecked. The manager keeps ownership of the returned
// session.
AVSession* AVSessionManager::findAVSession(int32_t sid) {
  auto it = _avSessions.find(sid);
  return it == _avSessions.end() ? nullptr : it->second.get();
}

// Session 0 is preferred and session 1 is the fallback. Extra sessions are never chosen, so the
// result can be null while one of them still exists.
AVSession* AVSessionManager::getMajorAVSession() {
  if (AVSession* people = findAVSession(0)) return people;
  return findAVSession(1);
}

KZNW::IRTCPSession* AVSessionManager::getMajorRtcpSession() {
  AVSession* session = getMajorAVSession();
  return session ? session->getAudioRtcpSession() : nullptr;
}

void AVSessionManager::setDynamicEncryptInfo(int32_t sid, int32_t procId, std::shared_ptr<KZME::ProcChainParam> keys) {
  if (!findAVSession(sid)) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogError,
                "AVSessionManager_%d: set dynamicEncryptInfo failed, sessionId=%d", _callIndex, sid);
    return;
  }
  // The range test depends on the numeric order of the chain ids, so renumbering them could change
  // which chains are accepted here.
  if (procId < PROCID_ATX || procId > PROCID_VRX) return;
  const int32_t mode = encryptionModeOf(keys.get());
  // A record without a mode yields -1 and keeps the previous label. Mode 0 passes and sets "None",
  // while mode 2 sets "AES256".
  if (mode < 0) return;
  _encryptAlgorithm = encryptLabel(mode);
}

// More than a lookup: when the session exists, its parameters are replaced with param. A false
// result means nothing was changed and the session still has to be created.
bool AVSessionManager::getAVSession(const AVSessionParam& param) {
  AVSession* session = findAVSession(param.sid);
  if (!session) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: avsession not exist for %s",
                _callIndex, sessionMuteStateToString(param).c_str());
    return false;
  }
  session->updateSessionParam(param);
  return true;
}

// Replaces the contents of out. The pointers are borrowed and hold only until the session
// concerned is destroyed.
void AVSessionManager::getAVSessionList(std::vector<AVSession*>& out) {
  out.clear();
  out.reserve(_avSessions.size());
  for (auto& entry : _avSessions) out.push_back(entry.second.get());
}

void AVSessionManager::setForceAudioSolo(int32_t pid, int32_t sid) {
  AVSession* session = findAVSession(sid);
  if (!session) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogError, "setForceAudioSolo not find ");
    return;
  }
  // The value logged as type is the session id.
  KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogInfo, "setForceAudioSolo pid=%d, type=%d", pid, sid);
  session->setForceAudioSolo(pid);
}

// The language is sent together with the local URI and is not stored here, so a call made while
// neither session 0 nor session 1 exists has no later effect.
void AVSessionManager::updateLanguage(const std::string& language) {
  AVSession* session = getMajorAVSession();
  if (!session) {
    KZPLAT::log(avSessionManagerLogTag, KZPLAT::kLogError, "update language not find session");
    return;
  }
  session->sendLanguage(_localUri, language);
}

}  // namespace KZSERVICE
