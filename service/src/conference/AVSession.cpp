/*
 * Runs one media session: opens, updates, starts, stops and closes its audio, video and control
 * chains through the chain manager, and sends the session's control messages over the
 * PROCID_FECCTX chain. Parameter records are patched on their way to a chain with what the session
 * keeps between calls, such as FEC values, ICE stream ids and audio sources, so a new record does
 * not undo earlier settings. The control senders look the message chain up when called and send
 * nothing when there is none, so PROCID_FECCTX has to be created first. Layouts, bandwidths and
 * stream requests also feed the video monitor, while chain starts and stops go to the owner and
 * the video send status to the message processor.
 */
#include "service/src/conference/AVSession.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "kzplat/src/Log.h"
#include "kzudp/include/DBARecords.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/IProcChain.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/ControlMessageRecords.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/common/NetworkMonitor.h"
#include "service/src/conference/FECCManager.h"
#include "service/src/exstream/ExstreamManager.h"
#include "service/src/layout/LayoutManager.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

constexpr char avSessionLogTag[] = "KZSRV";
// Device id given to the default audio source of a content session (sType 1) while its content is
// a media file; see refreshAudioDeviceSources.
constexpr char mediaFileAudioSourceId[] = "media_file_audio_source_id";
// When KEY_SYS_TYPE equals this value, the constructor passes true as the last argument of the
// FECCManager.
constexpr int32_t passthroughSysType = 12;

// Number of AVSession objects alive in the process. It is atomic so that exactly one destructor
// sees it reach zero and does the process-wide cleanup; the function-local static is initialized
// on first use.
std::atomic<int32_t>& liveSessions() {
  static std::atomic<int32_t> count{0};
  return count;
}

SDKSettings& avSessionSettings() { return SDKSettingsManager::getInstance().settings(); }

// The participant ids of a roster subscription as the control message
// carries them; a text that is not a decimal id is logged and left out.
std::vector<uint32_t> subscriptionIds(int32_t sid, const std::vector<std::string>& texts) {
  std::vector<uint32_t> ids;
  ids.reserve(texts.size());
  for (const std::string& text : texts) {
    char* end = nullptr;
    // strtoul reports an overflow through errno and does not clear it on success, so an old error
    // would otherwise reject a good id.
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // strtoul alone is too lenient. "42" passes; "42a" leaves end at the 'a'; an empty text leaves
    // end at the terminator, hence its own test; "4294967296" fits a 64-bit unsigned long and is
    // stopped by the range test; a leading minus would be negated into an unsigned value instead
    // of failing. Past these tests the value fits the 32 bits it is cast to.
    if (text.empty() || *end != '\0' || errno != 0 || value > 0xFFFFFFFFul || text[0] == '-') {
      KZPLAT::log(avSessionLogTag, KZPLAT::kLogWarning, "AVS_%d: roster subscription id '%s' skipped", sid,
                  text.c_str());
      continue;
    }
    ids.push_back(static_cast<uint32_t>(value));
  }
  return ids;
}

}  // namespace

// The base class is built before the members, so it receives the address of a chain manager that
// does not exist yet and may do no more than store it in its constructor. The proxy has to be
// declared before the chain manager, which is given its address. msgProcessor must not be null, as
// it is used at once; owner and listener may be, and are tested before this class calls them.
AVSession::AVSession(int32_t confIndex, KZMessageProcessor* msgProcessor, IKZServiceListener* listener,
                     const AVSessionParam& param, IAVSessionCallback* owner, bool isMainSession, bool flag)
    : MediaStatisticsBuilder(&_procChainManager),
      _confIndex(confIndex),
      _msgProcessor(msgProcessor),
      _listener(listener),
      _proxy(msgProcessor, confIndex, param.sid, param.sType),
      _procChainManager(confIndex, param.sid, msgProcessor, &_proxy, flag),
      _mediaController(this, param.sType == 1),
      _videoMonitor(this, msgProcessor->getWorkQueue()),
      _owner(owner),
      _isMainSession(isMainSession),
      _sessionParam(param) {
  liveSessions().fetch_add(1);
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogDebug, "AVS_%s: consruct this=%p", sessionMuteStateToString(param).c_str(),
              static_cast<void*>(this));
  // Both registrations are made under this object's address, which is how the destructor removes
  // them with one unregisterHandlers call.
  _msgProcessor->registerHandler(this, kMsgVideoSinkRequested, &AVSession::handleVideoSinkRequested);
  _msgProcessor->registerHandler(this, kMsgAudioPaylaodChanged, &AVSession::handleAudioPayloadChanged);

  SDKSettings& settings = avSessionSettings();
  // The key is looked for before it is read, so a missing system type counts as not passthrough.
  const bool passthrough = settings.hasKey(SettingsKey::KEY_SYS_TYPE) &&
                           settings.get<int>(SettingsKey::KEY_SYS_TYPE) == passthroughSysType;
  _feccManager = std::make_unique<FECCManager>(msgProcessor, confIndex, param.sid, listener, passthrough);
  // With no such key in the settings the media controller keeps its own default; the same goes for
  // the video send switch below.
  if (settings.hasKey(SettingsKey::keyDisableArx)) {
    _mediaController.updateDisableArx(settings.get<bool>(SettingsKey::keyDisableArx));
  }
  // The video send switch is applied to the session with sid 0; other sessions ignore the setting.
  if (param.sid == 0 && settings.hasKey(SettingsKey::keyDisableVtx)) {
    _mediaController.updateDisableVtx(settings.get<bool>(SettingsKey::keyDisableVtx));
  }
  _mediaController.setMuteInfo(param);
}

// Order: leave the network monitor before anything it may call goes; stop
// and close the chains while the proxy they report to still lives; drop the
// session's subscriptions and queued tasks; the members then go in reverse
// order (video monitor, media controller, chain manager, proxy).
AVSession::~AVSession() {
  // Done even if no chain was ever created and the monitor was therefore never joined; an unknown
  // handler is just logged there. The call also waits for a notification in progress on another
  // thread, so _videoMonitor cannot be destroyed under it.
  NetworkMonitor::getInstance()->unregisterHandler(&_videoMonitor);
  // fetch_sub returns the count before the subtraction: with one session left it returns 1 and
  // remaining becomes 0. Reading the counter separately afterwards could let two sessions ending
  // together both see zero.
  const int32_t remaining = liveSessions().fetch_sub(1) - 1;
  // The FECC manager holds the pointer to the message chain that createProcChain gave it, so it
  // goes before the chains are closed below.
  _feccManager.reset();
  KZPLAT::WorkQueue* queue = _msgProcessor->getWorkQueue();
  if (_netDumpTimer) {
    queue->cancelTimer(_netDumpTimer);
    _netDumpTimer = {};
  }
  // The chain manager is called directly and not through stopProcChain and closeProcChain, so the
  // owner gets no state callback and no video status is posted from a session that is being
  // destroyed.
  _procChainManager.stopProcChain(PROCID_ALL);
  _procChainManager.closeProcChain(PROCID_ALL);
  _msgProcessor->unregisterHandlers(this);
  queue->removeTasksOf(this);
  // The engine configuration is shared by the whole process, so its dump files stay open until the
  // last session ends.
  if (remaining == 0) {
    KZME::EngineConfig::getInstance().closeDumpFiles();
    uploadNetStatusDump(true);
  }
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogDebug, "AVS_%s: destruct this=%p",
              sessionMuteStateToString(_sessionParam).c_str(), static_cast<void*>(this));
  _netDump.clear();
}

int32_t AVSession::liveCount() { return liveSessions().load(); }

// --- Chains ------------------------------------------------------------------

void AVSession::createProcChain(std::shared_ptr<KZME::ProcChainParam> param, int32_t procId) {
  // Completes the caller's record in place, opens the chain, then reports the open and mute state
  // to the media controller. The chain is left unstarted, except for PROCID_FECCTX. A record of an
  // unexpected type, or a null one, fails the casts below and is passed on without being
  // completed.
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogDebug, "AVS_%d: create proc chain %d", _sessionParam.sid, procId);
  NetworkMonitor* networkMonitor = NetworkMonitor::getInstance();
  // Reached for each chain of the session, so the video monitor may be registered repeatedly; the
  // network monitor keeps a handler once.
  if (networkMonitor->isEnabled() && !networkMonitor->isRunning()) networkMonitor->registerHandler(&_videoMonitor);

  switch (procId) {
    case PROCID_ATX:
      if (auto* record = dynamic_cast<KZME::AudioSendParam*>(param.get())) prepareAudioSend(*record);
      break;
    case PROCID_ARX:
      if (auto* record = dynamic_cast<KZME::AudioRecvParam*>(param.get())) {
        SDKSettings& settings = avSessionSettings();
        // The setting, when present, overrides the value in the record; without it the record's
        // own value stands.
        if (settings.hasKey(SettingsKey::enableLocalAS)) {
          record->localActiveSpeaker = settings.get<bool>(SettingsKey::enableLocalAS);
        }
        applyIceState(record->basic.ice);
        // This assignment copies just the AudioRecvParam part, so mute, which belongs to the
        // extended type, has to be set separately. A plain record carries no mute and counts as
        // unmuted; without the reset an earlier mute would stay.
        static_cast<KZME::AudioRecvParam&>(_audioRecvParam) = *record;
        auto* extended = dynamic_cast<AudioRecvParamEx*>(record);
        _audioRecvParam.mute = extended ? extended->mute : false;
      }
      break;
    case PROCID_VTX:
      // The ICE stream id exists in the extended record only; a plain VideoSendParam keeps its
      // stream ids as they are.
      if (auto* record = dynamic_cast<VideoSendParamEx*>(param.get())) applyIceStreamIds(*record);
      break;
    case PROCID_FECCRX:
      KZPLAT::log(avSessionLogTag, KZPLAT::kLogDebug, "AVS_%d: not support openProcChain PROCID_FECCRX",
                  _sessionParam.sid);
      // Leaves before the open, so the media controller does not get to see this chain as open.
      return;
    default:
      break;
  }

  _procChainManager.openProcChain(param, procId);
  // The message chain can be looked up only after the open above. It is handed to the FECC manager
  // and started right here, so control messages do not depend on a separate start by the caller.
  if (procId == PROCID_FECCTX) {
    _feccManager->setMessageChain(messageChain());
    startProcChain(PROCID_FECCTX);
  }
  _mediaController.setOpenStatus(procId, true);
  _mediaController.setLocalMute(procId, param);
  if (procId == PROCID_VTX) {
    if (auto* record = dynamic_cast<KZME::VideoSendParam*>(param.get())) checkSendStreamIds(*record);
  }
}

void AVSession::updateProcChain(std::shared_ptr<KZME::ProcChainParam> param, int32_t procId) {
  // Repeats the preparation of createProcChain for a new record and adds the FEC values the
  // session keeps. The record is again changed in place, and PROCID_FECCRX is refused before
  // anything reaches the chain manager.
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogDebug, "AVS_%d: udpate proc chain %d", _sessionParam.sid, procId);
  switch (procId) {
    case PROCID_ATX:
      if (auto* record = dynamic_cast<KZME::AudioSendParam*>(param.get())) prepareAudioSend(*record);
      break;
    case PROCID_ARX:
      if (auto* record = dynamic_cast<KZME::AudioRecvParam*>(param.get())) {
        applyIceState(record->basic.ice);
        static_cast<KZME::AudioRecvParam&>(_audioRecvParam) = *record;
        auto* extended = dynamic_cast<AudioRecvParamEx*>(record);
        _audioRecvParam.mute = extended ? extended->mute : false;
      }
      break;
    case PROCID_VTX:
      if (auto* record = dynamic_cast<KZME::VideoSendParam*>(param.get())) {
        // FEC is set through setSendFec, apart from these records. Without the overwrite, each new
        // video send record would put the chain back to whatever FEC values it happened to carry.
        record->basic.fecNum = _sendFecNum;
        record->basic.fecOnRetrans = _sendFecOnRetrans;
        if (auto* extended = dynamic_cast<VideoSendParamEx*>(record)) applyIceStreamIds(*extended);
      }
      break;
    case PROCID_VRX:
      if (auto* record = dynamic_cast<KZME::VideoRecvParam*>(param.get())) {
        // The receive counterpart: these are the values last asked for with sendFecReq.
        record->basic.fecNum = _recvFecNum;
        record->basic.fecOnRetrans = _recvFecOnRetrans;
      }
      break;
    case PROCID_FECCRX:
      KZPLAT::log(avSessionLogTag, KZPLAT::kLogDebug, "AVS_%d: not support updateProcChain PROCID_FECCRX",
                  _sessionParam.sid);
      return;
    default:
      break;
  }

  _procChainManager.updateProcChain(param, procId);
  _mediaController.setLocalMute(procId, param);
  if (procId == PROCID_VTX) {
    if (auto* record = dynamic_cast<KZME::VideoSendParam*>(param.get())) checkSendStreamIds(*record);
  } else if (procId == PROCID_FECCTX) {
    // A renegotiated control chain has lost the server's roster subscription.
    KZME::IMessageProcChain* chain = messageChain();
    if (!chain) {
      KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "AVS_%d: send mcu reoster req after reinvite failed, invalied procChain",
                  _sessionParam.sid);
      return;
    }
    // Sends the last list again under its old sequence number, as this is a repeat and not a new
    // subscription. If there has been no subscription yet, the list is empty and is sent so.
    chain->sendForceRosterReq(_rosterSubscribeList, static_cast<uint32_t>(_rosterSubscribeSeq));
  }
}

void AVSession::closeProcChain(int32_t procId) {
  // Marked closed before the chain goes, the reverse of createProcChain, which marks it open once
  // it exists.
  _mediaController.setOpenStatus(procId, false);
  // The camera-control repeats must not reach the chain once it is gone.
  if ((procId == PROCID_FECCTX || procId == PROCID_ALL) && _feccManager) _feccManager->setMessageChain(nullptr);
  _procChainManager.closeProcChain(procId);
}

void AVSession::startProcChain(int32_t procId) {
  _procChainManager.startProcChain(procId);
  // The owner hears of the start after the chain manager has carried it out; the video status
  // below follows last.
  if (_owner) _owner->onProcChainStateChanged(this, procId, true);
  if (procId != PROCID_VTX) return;
  if (auto* chain = dynamic_cast<KZME::IVideoSendProcChain*>(_procChainManager.getProcChain(PROCID_VTX))) {
    // A local copy, so that the stream list whose address is passed on stays valid during the
    // call.
    const KZME::VideoSendParam current = chain->getParam();
    publishVtxStatus(&current.streams);
  }
}

void AVSession::stopProcChain(int32_t procId) {
  _procChainManager.stopProcChain(procId);
  if (_owner) _owner->onProcChainStateChanged(this, procId, false);
  // A null list posts a record without streams, which tells the receivers that video sending has
  // stopped.
  if (procId == PROCID_VTX) publishVtxStatus(nullptr);
}

void AVSession::changeInactive(bool inactive) { _mediaController.changeInactive(inactive); }

void AVSession::updateParticipants(ParticipantMap participants, const SelfParticipantInfo& self) {
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: updateParticipants begin", _sessionParam.sid);
  // The size has to be taken before the map is moved away below.
  const size_t count = participants.size();
  // Restarts the no-media count when the roster goes from empty to filled: 0 to 3 participants
  // resets it, 3 to 5 does not.
  if (_participantCount == 0 && count != 0) _noMediaTicks = 0;
  _mediaController.updateParticipants(std::move(participants), self);
  _participantCount = static_cast<int32_t>(count);
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: updateParticipants bend, participantNum=%lu",
              _sessionParam.sid, static_cast<unsigned long>(count));
}

bool AVSession::hasActiveProcChain() const {
  // The two control chains do not count: a session with just PROCID_FECCTX started is not active.
  return _procChainManager.isATXStarted() || _procChainManager.isARXStarted() || _procChainManager.isVTXStarted() ||
         _procChainManager.isVRXStarted();
}

bool AVSession::isProcChainOpen(int32_t procId) { return _procChainManager.getProcChain(procId) != nullptr; }

bool AVSession::isAtxRunning() const { return _procChainManager.isATXStarted(); }

KZME::IMessageProcChain* AVSession::messageChain() {
  // Looked up anew on each call and null when the chain is missing or of another type. The pointer
  // belongs to the chain manager, so callers here use it at once and do not store it; the FECC
  // manager, which does keep it, is reset in closeProcChain.
  return dynamic_cast<KZME::IMessageProcChain*>(_procChainManager.getProcChain(PROCID_FECCTX));
}

void AVSession::publishVtxStatus(const std::list<KZME::VideoSendStreamParam>* streams) {
  VTXStatusChangeParam record;
  record.procId = PROCID_VTX;
  record.sid = _sessionParam.sid;
  // A null pointer and an empty list give the same record, one with no stream entries.
  if (streams) {
    for (const KZME::VideoSendStreamParam& stream : *streams) {
      KZPLAT::GenericMap entry;
      entry.setInteger("width", stream.width);
      entry.setInteger("height", stream.height);
      entry.setInteger("frameRate", static_cast<int64_t>(stream.getMaxFrameRate()));
      record.streams.push_back(std::move(entry));
    }
  }
  KZPLAT::Event event(kMsgVTXStatusChange);
  event.args.setParam(kMsgVTXStatusChange, record);
  _msgProcessor->postUrgent(event, nullptr);
}

// --- Audio send sources ------------------------------------------------------

void AVSession::refreshAudioDeviceSources() {
  std::vector<KZME::AudioDeviceSource>& sources = _audioSendParam.audioDeviceSources;
  // An external audio host takes the place of the devices, so no device source may remain. The
  // host must therefore be set before this method is called, as updateExsAudioHost does.
  if (_audioSendParam.externalAudioHost) {
    sources.clear();
    return;
  }
  sources = SDKSettingsManager::getInstance().getAudioDeviceSources(_sessionParam.sid);
  if (!sources.empty()) return;
  // Nothing is configured for this sid: one default source is added, so that without an external
  // host the list is not empty.
  KZME::AudioDeviceSource source;
  if (_sessionParam.sType == 1) {
    // Content audio takes no enhancement.
    source.aeCase = 0;
    if (_isMediaFileContent) source.di = mediaFileAudioSourceId;
  }
  sources.push_back(std::move(source));
}

void AVSession::prepareAudioSend(KZME::AudioSendParam& param) {
  // The order matters. The session's host and sources are written into the record first, and only
  // then does the record replace the kept parameters. Copying the record first would lose the
  // session's host and sources to those the caller sent.
  refreshAudioDeviceSources();
  param.externalAudioHost = _audioSendParam.externalAudioHost;
  param.audioDeviceSources = _audioSendParam.audioDeviceSources;
  static_cast<KZME::AudioSendParam&>(_audioSendParam) = param;
}

void AVSession::updateAudioSend() {
  // Hands over a fresh copy, so later changes to _audioSendParam do not reach a record the chain
  // may still hold. It bypasses the session's own updateProcChain, so callers refresh the sources
  // themselves where these may have changed.
  _procChainManager.updateProcChain(std::make_shared<AudioSendParamEx>(_audioSendParam), PROCID_ATX);
}

// --- ICE and send streams ------------------------------------------------------

void AVSession::applyIceState(bool iceEnabled) {
  // Acts on a change of state alone, since an audio receive record comes with every update and
  // would otherwise reset the statistics each time.
  if (iceEnabled == _iceEnabled) return;
  // Both RTCP sessions start their statistics afresh, although the change is noticed on the audio
  // receive record. Either may be absent.
  if (KZNW::IRTCPSession* session = _procChainManager.getVideoRtcpSession()) session->resetStat();
  if (KZNW::IRTCPSession* session = _procChainManager.getAudioRtcpSession()) session->resetStat();
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: ICE state %d -> %d", _sessionParam.sid, _iceEnabled ? 1 : 0,
              iceEnabled ? 1 : 0);
  _iceEnabled = iceEnabled;
}

void AVSession::applyIceStreamIds(VideoSendParamEx& param) const {
  if (!param.basic.ice) return;
  for (KZME::VideoSendStreamParam& stream : param.streams) {
    // With ICE all streams share one id and their own moves to secondId: ids 101 and 102 with
    // iceStreamId 7 become 7/101 and 7/102. Apply this once per record; a second pass would give
    // 7/7 and lose the original ids.
    stream.secondId = stream.streamId;
    stream.streamId = static_cast<int>(param.iceStreamId);
  }
}

void AVSession::checkSendStreamIds(const KZME::VideoSendParam& param) {
  // Compared as sets, so order and repeats do not matter: 5, 6 to 6, 5 is no change, while 5, 6 to
  // 5 is one. The kept set starts empty, so the first record with streams counts as a change and
  // makes the owner probe again.
  std::set<int> ids;
  for (const KZME::VideoSendStreamParam& stream : param.streams) ids.insert(stream.streamId);
  const bool changed = ids != _sendStreamIds;
  _sendStreamIds = std::move(ids);
  if (changed && _owner) _owner->retryProbe();
}

// --- Forwarders ----------------------------------------------------------------

void AVSession::enableAEDumper(const std::string& path, uint32_t capacityMB) {
  _procChainManager.enableAEDumper(path, capacityMB);
}
void AVSession::disableAEDumper() { _procChainManager.disableAEDumper(); }
void AVSession::markAEDumper() { _procChainManager.markAEDumper(); }
void AVSession::enableAudioDecisionDump(bool enabled, bool terminalLifeCycleLoop) {
  _procChainManager.enableAudioDecisionDump(enabled, terminalLifeCycleLoop);
}
void AVSession::enableAVSync(bool enabled) { _procChainManager.setLipSyncEnabled(enabled); }
void AVSession::setEnableVidEncRC(bool enabled) { _procChainManager.setRateDistortionEnabled(enabled); }
void AVSession::audioConfigUpdate() { _procChainManager.audioConfigUpdate(); }
void AVSession::setAudioEvent(const std::string& event) { _procChainManager.setAudioEvent(event); }
void AVSession::setAudioFeature(int32_t aecMode, int32_t featureMask, int32_t initDelay) {
  _procChainManager.setAudioFeature(static_cast<uint32_t>(aecMode), static_cast<uint32_t>(featureMask),
                                    static_cast<uint32_t>(initDelay));
}
void AVSession::setAudioInDRCParam(int32_t gain) { _procChainManager.setAudioInDRCParam(gain); }
void AVSession::notifyAudioDeviceEvent(int32_t type, const KZME::AudioDeviceEvent& event) {
  _procChainManager.setAudioDeviceEvent(type, event);
}
void AVSession::startPlaySound(const std::string& file) { _procChainManager.startPlaySound(file); }
void AVSession::stopPlaySound(const std::string& file) { _procChainManager.stopPlaySound(file); }
void AVSession::mediaFileStart() { _procChainManager.mediaFileStart(); }
void AVSession::mediaFileStop() { _procChainManager.mediaFileStop(); }
void AVSession::setMediaFileShareOnlyMode(bool enable) { _procChainManager.setMediaFileShareOnlyMode(enable); }
void AVSession::sendProbe(bool audio, bool enable, uint32_t bandwidth, uint32_t value, bool flag, uint64_t extra) {
  _procChainManager.sendProbe(audio, enable, bandwidth, value, flag, extra);
}
void AVSession::forceIDR(int32_t procId) {
  // A closed chain, or one that does not send video, makes this null. The null is passed on, so
  // the chain manager has to cope with it; requestIDR does the same for receiving.
  auto* chain = dynamic_cast<KZME::IVideoSendProcChain*>(_procChainManager.getProcChain(procId));
  _procChainManager.forceSendAllIDR(chain);
}
void AVSession::requestIDR(int32_t procId) {
  auto* chain = dynamic_cast<KZME::IVideoRecvProcChain*>(_procChainManager.getProcChain(procId));
  _procChainManager.requestAllIDR(chain);
}
void AVSession::setDBAParam(const KZME::DBAParam& param) { _procChainManager.updateDbaParam(param); }
void AVSession::getDbaStats(DBAStatusEx* out) {
  // The private transport behind the audio send chain holds the state; a
  // session without one leaves the record as it is.
  auto* chain = dynamic_cast<KZME::IAudioSendProcChain*>(_procChainManager.getProcChain(PROCID_ATX));
  if (chain) KZME::getAudioSendChainDbaState(chain, out);
}

uint32_t AVSession::getVideoSendBitrate() {
  auto* chain = dynamic_cast<KZME::IVideoSendProcChain*>(_procChainManager.getProcChain(PROCID_VTX));
  // Zero stands both for no video send chain and for a chain without streams. The sum comes from
  // the chain's parameters, not from measured traffic.
  if (!chain) return 0;
  const KZME::VideoSendParam param = chain->getParam();
  uint32_t total = 0;
  for (const KZME::VideoSendStreamParam& stream : param.streams) total += stream.getTotalBitrate();
  return total;
}

void AVSession::dbaTimer(const KZUDP::KZUDPDBAInput& input) { _procChainManager.dbaTimer(input); }
void AVSession::resetRecvProcChain() { _procChainManager.resetRecvProcChain(); }
void AVSession::forwardEventReport(const std::vector<KZPLAT::EventSummary>& entries) {
  _procChainManager.sendEntryList(entries);
}
void AVSession::setAudioBandwidth(int32_t bandwidth) { _procChainManager.setVTXExtraParam(bandwidth); }
KZNW::IRTCPSession* AVSession::getAudioRtcpSession() { return _procChainManager.getAudioRtcpSession(); }
KZNW::IRTCPSession* AVSession::getVideoRtcpSession() { return _procChainManager.getVideoRtcpSession(); }

// --- Control messages ------------------------------------------------------------

void AVSession::sendMcuRosterReq(const McuRosterReq& req, bool rangeChanged, bool forceChanged,
                                 bool subscribeChanged) {
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: mcu roster req changed, range=%d, force=%d, subscribe=%d",
              _sessionParam.sid, rangeChanged ? 1 : 0, forceChanged ? 1 : 0, subscribeChanged ? 1 : 0);
  KZME::IMessageProcChain* chain = messageChain();
  if (!chain) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "AVS_%d: send mcu reoster req failed, invalied procChain",
                _sessionParam.sid);
    return;
  }
  // The three parts are independent, and one call may send up to three messages, in this order.
  if (rangeChanged) chain->sendLayoutPollingReq(req.start, req.length);
  if (forceChanged) chain->sendForceLayoutReq(std::vector<uint32_t>(req.forced.begin(), req.forced.end()));
  if (subscribeChanged) {
    // List and sequence number are kept so that updateProcChain can repeat the subscription after
    // the control chain is renegotiated. A request that found no chain has returned above and
    // leaves the earlier subscription in place.
    _rosterSubscribeList = subscriptionIds(_sessionParam.sid, req.subscribed);
    _rosterSubscribeSeq = req.sequence;
    chain->sendForceRosterReq(_rosterSubscribeList, static_cast<uint32_t>(_rosterSubscribeSeq));
  }
}

void AVSession::sendAudioRequestOf(const std::vector<int32_t>& pids, bool emptyFlag) {
  std::vector<KZME::AudioRequestItem> items;
  items.reserve(pids.size() + 1);
  bool soloRequested = false;
  for (int32_t pid : pids) {
    items.push_back(KZME::AudioRequestItem{pid, true});
    if (pid == _forcedAudioSoloPid) soloRequested = true;
  }
  if (_forcedAudioSoloPid != 0 && soloRequested) items.push_back(KZME::AudioRequestItem{_forcedAudioSoloPid, true});
  // The second argument is true only if the caller allows an empty request and there really are no
  // items. Without a message chain the request is dropped without a log line.
  if (KZME::IMessageProcChain* chain = messageChain()) chain->sendAudioRequest(items, emptyFlag && items.empty());
}

void AVSession::sendStreamReq(const std::vector<StreamRequest>& requests) {
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: vrx stream req changed", _sessionParam.sid);
  KZME::IMessageProcChain* chain = messageChain();
  if (!chain) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "AVS_%d: send stream req failed, invalied procChain",
                _sessionParam.sid);
    return;
  }
  if (_streamReqTracking) {
    // Comparing the sizes and then looking up each pid finds a change without building a second
    // set. With 1, 2 kept, a request for 1, 3 has the same size but 3 is missing, so it is a
    // change; 2, 1 is not. A pid requested twice makes the sizes differ and counts as a change
    // each time.
    bool changed = requests.size() != _requestedPids.size();
    for (const StreamRequest& request : requests) {
      if (_requestedPids.count(static_cast<int32_t>(request.pid)) == 0) changed = true;
    }
    if (changed) {
      std::vector<int32_t> pids;
      pids.reserve(requests.size());
      _requestedPids.clear();
      for (const StreamRequest& request : requests) {
        pids.push_back(static_cast<int32_t>(request.pid));
        _requestedPids.insert(static_cast<int32_t>(request.pid));
      }
      // The audio request follows the pids of the video streams and goes out before the stream
      // request itself.
      sendAudioRequestOf(pids, false);
    }
  }
  chain->sendUdpStreamRequest(std::vector<StreamRequest>(requests));
  // Told only after the request has been sent; when there is no chain the monitor keeps the
  // earlier requests.
  _videoMonitor.setStreamRequests(requests);
}

void AVSession::updateExpectedRecvStreams(const std::vector<StreamRequest>& streams) {
  _videoMonitor.setExpectedRecvStreams(streams);
}

void AVSession::sendVtxStreamInfo(const std::vector<StreamAssignment>& assignments) {
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: vtx stram info changed", _sessionParam.sid);
  KZME::IMessageProcChain* chain = messageChain();
  if (!chain) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "AVS_%d: send vtx stream info failed, invalied procChain",
                _sessionParam.sid);
    return;
  }
  chain->sendUdpStreamAssignment(std::vector<StreamAssignment>(assignments));
}

void AVSession::setForceAudioSolo(int32_t pid) {
  if (pid == _forcedAudioSoloPid) return;
  // Stored before the chain is checked, so a pid set while the chain is closed is still used by
  // the next audio request. Zero means no solo.
  _forcedAudioSoloPid = pid;
  if (!messageChain()) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "AVS_%d: setFoceAudioSoloPid failed, invalied procChain",
                _sessionParam.sid);
    return;
  }
  // Repeats the request for the pids of the last tracked stream request. The flag lets an empty
  // request through as such if there are none.
  sendAudioRequestOf(std::vector<int32_t>(_requestedPids.begin(), _requestedPids.end()), true);
}

void AVSession::sendUdpConfParam(int32_t type, int32_t value1, int32_t value2) {
  KZME::IMessageProcChain* chain = messageChain();
  if (!chain) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "AVS_%d: send dba param failed, invalied procChain",
                _sessionParam.sid);
    return;
  }
  // The message carries three 16-bit values; packing two of them into one
  // signed int overflowed from 32768.
  KZME::UdpConfParam param;
  // Keeps the low 16 bits: 70000 is sent as 4464 and -1 as 65535.
  param.type = static_cast<uint16_t>(type & 0xFFFF);
  param.value1 = static_cast<uint16_t>(value1 & 0xFFFF);
  param.value2 = static_cast<uint16_t>(value2 & 0xFFFF);
  chain->sendUdpConfParam(param);
}

void AVSession::sendStartMediaSession(const AVSessionParam& param) {
  // The message travels over this session's control chain but concerns the session named by
  // param.sid, which may be a different one; that is why the error line shows both ids.
  KZME::IMessageProcChain* chain = messageChain();
  if (!chain) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "AVS_%d: send start media session %d failed, invalied procChain",
                _sessionParam.sid, param.sid);
    return;
  }
  chain->sendStartMediaSession(param.sid, param.isAtxMute, param.isArxMute, param.isVtxMute, param.isVrxMute);
}

void AVSession::sendUpdateMediaSession(const AVSessionParam& param) {
  KZME::IMessageProcChain* chain = messageChain();
  if (!chain) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "AVS_%d: send update media session %d failed, invalied procChain",
                _sessionParam.sid, param.sid);
    return;
  }
  chain->sendUpdateMediaSession(param.sid, param.isAtxMute, param.isArxMute, param.isVtxMute, param.isVrxMute);
}

void AVSession::sendStopMediaSession(int32_t sid) {
  KZME::IMessageProcChain* chain = messageChain();
  if (!chain) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "AVS_%d: send stop media session %d failed, invalied procChain",
                _sessionParam.sid, sid);
    return;
  }
  chain->sendStopMediaSession(sid);
}

void AVSession::sendFecReq(bool fecOnRetrans, int32_t fecNum) {
  KZME::IMessageProcChain* chain = messageChain();
  if (!chain) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "AVS_%d: send fec req failed, invalied procChain",
                _sessionParam.sid);
    return;
  }
  // Remembered for later video receive updates, which write these values into their records.
  // Without a chain the method has already returned, so the kept values are those that were really
  // requested.
  _recvFecNum = fecNum;
  _recvFecOnRetrans = fecOnRetrans;
  chain->sendFecReq(fecOnRetrans, fecNum);
}

// --- Other operations ----------------------------------------------------------

void AVSession::updateSessionParam(const AVSessionParam& param) {
  // The proxy and the chain manager took their sid at construction and are not told here, so param
  // must describe the same session. The local state and the mute flags change even if the update
  // message cannot be sent.
  _sessionParam = param;
  _mediaController.setMuteInfo(param);
  sendUpdateMediaSession(param);
}

void AVSession::setSendFec(bool fecOnRetrans, int32_t fecNum) {
  // Kept as well as applied, because every later video send update takes its FEC values from here.
  _sendFecNum = fecNum;
  _sendFecOnRetrans = fecOnRetrans;
  _procChainManager.sendFecPkt(fecOnRetrans, fecNum);
}

void AVSession::sendBroadcastMsg(int32_t type, const std::string& text) {
  // The type is narrowed to eight bits, so it has to lie between 0 and 255.
  _procChainManager.sendBroadcastMsg(static_cast<uint8_t>(type), text);
}

void AVSession::sendLanguage(const std::string& uri, const std::string& language) {
  KZPLAT::GenericMap message;
  message.setString("AudioLanguage", language);
  message.setString("callUri", uri);
  sendBroadcastMsg(0, KZPLAT::genericMapToJson(message));
}

void AVSession::farEndHardwareControl(int32_t pid, int32_t command, int32_t value) {
  // Tests just that a chain exists; the FECC manager sends through the pointer it was given in
  // createProcChain.
  if (!messageChain()) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "AVSession feccPipline is closed, farEndHardwareControl failed");
    return;
  }
  _feccManager->farEndHardwareControl(pid, command, value);
}

void AVSession::onVtxParamChanged(const VideoSendParamEx& param) {
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: vtx param changed", _sessionParam.sid);
  // Works on a copy, as the caller's record is const and the FEC values and ICE ids must not show
  // up in it. The copy goes straight to the chain manager, so the mute state in the media
  // controller is left alone.
  auto copy = std::make_shared<VideoSendParamEx>(param);
  _vtxStreamCount = static_cast<int32_t>(param.streams.size());
  copy->basic.fecNum = _sendFecNum;
  copy->basic.fecOnRetrans = _sendFecOnRetrans;
  applyIceStreamIds(*copy);
  _procChainManager.updateProcChain(copy, PROCID_VTX);
  checkSendStreamIds(param);
  publishVtxStatus(&param.streams);
}

void AVSession::onVrxParamChanged(const VideoRecvParamEx& param) {
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: vrx param changed", _sessionParam.sid);
  // Copied for the same reason as in onVtxParamChanged: the FEC values last requested are added
  // without touching the caller's record.
  auto copy = std::make_shared<VideoRecvParamEx>(param);
  copy->basic.fecNum = _recvFecNum;
  copy->basic.fecOnRetrans = _recvFecOnRetrans;
  _procChainManager.updateProcChain(copy, PROCID_VRX);
}

void AVSession::updateLayoutInfo(const SDKLayoutResult& layout) {
  // The monitor and the statistics must follow the same layout, so both are given the same
  // participants here.
  _videoMonitor.setLayoutInfos(layout.participants, layout.hasContent);
  setStatisticsTarget(layout.participants);
}

void AVSession::setStatisticsTarget(const std::vector<SDKLayoutElement>& shown) { _mediaStatistics->setTarget(shown); }

void AVSession::setMediaFileContent(bool isMediaFileContent) {
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: isMediaFileContent %d", _sessionParam.sid,
              isMediaFileContent ? 1 : 0);
  // Set before the refresh, which reads the flag when it builds the default source of a content
  // session.
  _isMediaFileContent = isMediaFileContent;
  refreshAudioDeviceSources();
  updateAudioSend();
}

void AVSession::setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources) {
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: setAudioDeviceSources, audioDevSrcs size=%u",
              _sessionParam.sid, static_cast<unsigned>(sources.size()));
  if (!sources.empty()) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "audioDeviceSrc[0] = %s", sources.front().toString().c_str());
  }
  // The sources are read back from the settings manager by sid and not taken from the argument, so
  // the settings must already hold them when this is called.
  refreshAudioDeviceSources();
  // With an external host the refresh has emptied the device list, so there is nothing new to give
  // the chain.
  if (_audioSendParam.externalAudioHost) return;
  updateAudioSend();
}

void AVSession::updateExsAudioHost() {
  // Held while it is read: the external stream service may drop it meanwhile.
  std::shared_ptr<ExstreamSession> active = ExstreamManager::getInstance().getActiveSession();
  // Without an active external session the host becomes null, and the refresh below then goes back
  // to the device sources. The host has to be set before that refresh.
  _audioSendParam.externalAudioHost = active ? active->getAudioHost() : nullptr;
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogDebug, "AVS_%d: updateExsAudioHost exs=%p, exah=%p", _sessionParam.sid,
              static_cast<void*>(active.get()), static_cast<void*>(_audioSendParam.externalAudioHost.get()));
  refreshAudioDeviceSources();
  updateAudioSend();
}

void AVSession::updateAudioSendBw(const KZME::AudioSendParam& param) {
  // Takes over the send control and the codec alone; devices, sources and external host stay as
  // the session has them.
  _audioSendParam.sendControl = param.sendControl;
  _audioSendParam.audioCodec = param.audioCodec;
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogDebug, "AVS_%d: updateAudioSendBw with exah=%p", _sessionParam.sid,
              static_cast<void*>(_audioSendParam.externalAudioHost.get()));
  updateAudioSend();
}

void AVSession::updateAudioRecvParam(const AudioRecvParamEx& param) {
  _procChainManager.updateProcChain(std::make_shared<AudioRecvParamEx>(param), PROCID_ARX);
}

void AVSession::setAudioDeviceParam(int32_t kind, const KZME::AudioDeviceInfo& device) {
  // Kind 0 is the microphone and 1 the speaker. Another kind changes nothing and causes no update
  // of the chain.
  if (kind == 0) {
    _audioSendParam.micDevice = device;
  } else if (kind == 1) {
    _audioSendParam.speakerDevice = device;
  } else {
    return;
  }
  updateAudioSend();
}

// --- Video monitor inputs --------------------------------------------------------

void AVSession::setMonitorNetType(int32_t netType) { _videoMonitor.setNetType(netType); }
void AVSession::setMonitorRecvBandwidth(int32_t bandwidth) {
  // The monitor takes unsigned bandwidths, here and in the three setters below, so callers must
  // pass zero or more: -1 would arrive as 4294967295.
  _videoMonitor.setTotalRxBw(static_cast<uint32_t>(bandwidth));
}
void AVSession::setMonitorSendBandwidth(int32_t bandwidth) {
  _videoMonitor.setTotalTxBw(static_cast<uint32_t>(bandwidth));
}
void AVSession::setMonitorExpectedRecvBandwidth(int32_t bandwidth) {
  _videoMonitor.setRxExpectBw(static_cast<uint32_t>(bandwidth));
}
void AVSession::setMonitorExpectedSendBandwidth(int32_t bandwidth) {
  _videoMonitor.setTxExpectBw(static_cast<uint32_t>(bandwidth));
}
void AVSession::setMonitorOnHold(bool onHold) { _videoMonitor.setOnHold(onHold); }
void AVSession::setMonitorVideoScore(int32_t score) { _videoMonitor.setVideoScore(static_cast<uint32_t>(score)); }

// --- Events ------------------------------------------------------------------------

void AVSession::handleAudioPayloadChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  AudioPayloadChangedParam record;
  if (!event.args.getParam(kMsgAudioPaylaodChanged, &record)) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "get %s param failed", kMsgAudioPaylaodChanged);
    return;
  }
  if (record.sessionId != _sessionParam.sid) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: audo payload changed to %d", _sessionParam.sid,
                static_cast<int>(record.payloadType));
  }
}

void AVSession::handleVideoSinkRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  VideoSinkRequestedParam record;
  if (!event.args.getParam(kMsgVideoSinkRequested, &record)) {
    KZPLAT::log(avSessionLogTag, KZPLAT::kLogError, "get %s param failed", kMsgVideoSinkRequested);
    return;
  }
  // No session id is compared here, so the monitor receives the id and key of whatever request
  // reaches this handler.
  _videoMonitor.onVideoSinkRequested(record.id, static_cast<uint32_t>(record.key));
}

void AVSession::onVideoStatusChanged(int32_t status) {
  KZPLAT::log(avSessionLogTag, KZPLAT::kLogInfo, "AVS_%d: video status changed to %d", _sessionParam.sid, status);
  // The listener is optional; without one the change ends in the log.
  if (_listener) _listener->onVideoStatusChange(status);
}

}  // namespace KZSERVICE
