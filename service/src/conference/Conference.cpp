/*
 * Runs the media side of one call: signalling's chain requests become engine chains on the call's
 * AV sessions, and media commands, bandwidth changes and queued events are passed on to the
 * sessions and the video adaptors. chainTarget() maps a signalling id to a session and a chain
 * type; opens and updates then share applySignallingChain(), which keeps a copy of the parameters
 * for applySessionResource() to build on later. Layout work goes to _preLayout or _layoutAdaptor,
 * chosen by isPreLayoutEnabled() at the time of the call, so a change in one branch usually
 * concerns the other as well.
 */
#include "service/src/conference/Conference.h"

#include "gandar/source/GanControlInterface.h"
#include "gandar/source/ProcChainParams.h"
#include "kzplat/src/Event.h"
#include "kzplat/src/EvtArgument.h"
#include "kzplat/src/Log.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/util/KZServiceTypeConverter.h"
#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {

namespace {

constexpr const char* conferenceLogTag = "KZSRV";
// The call's end when its media cannot be keyed: what the far end offered is
// not acceptable here, and both ends and the host learn it from the BYE.
constexpr const char* conferenceNoMediaKeyReason = "SIG:488";
// The highest id chainTarget() accepts: 11 is mapped, 12 is refused.
constexpr uint32_t conferenceLastChainId = 11;
// The send queue of a content video chain: a shared screen comes in bursts
// of large key frames.
constexpr int conferenceContentSendQueueLen = 3000;

// The records signalling hands over are of three kinds; what is kept must be
// a copy of the whole record, not of its base.
std::unique_ptr<Gandar::ProcChainParams> conferenceCopyChainParams(const Gandar::ProcChainParams& in) {
  // The cast looks at the record's real type, so the copy made through the derived class keeps the
  // fields the base reference does not show.
  if (auto* audio = dynamic_cast<const Gandar::AudioParams*>(&in)) {
    return std::make_unique<Gandar::AudioParams>(*audio);
  }
  if (auto* people = dynamic_cast<const Gandar::VideoPeopleParams*>(&in)) {
    return std::make_unique<Gandar::VideoPeopleParams>(*people);
  }
  if (auto* content = dynamic_cast<const Gandar::ContentVideoParams*>(&in)) {
    return std::make_unique<Gandar::ContentVideoParams>(*content);
  }
  // The plain record of the far-end camera control chains.
  auto copy = std::make_unique<Gandar::ProcChainParams>();
  // Copied one by one: a field added to the plain record must be added here too, or the kept copy
  // loses it.
  copy->authTokenRx = in.authTokenRx;
  copy->authTokenTx = in.authTokenTx;
  copy->localPayLoadType = in.localPayLoadType;
  copy->codecPayLoadType = in.codecPayLoadType;
  copy->remotePayLoadType = in.remotePayLoadType;
  copy->networkParams = in.networkParams;
  copy->srtpParams = in.srtpParams;
  copy->mute = in.mute;
  copy->needReset = in.needReset;
  return copy;
}

// Only the id and the type are set; the other fields keep the defaults of AVSessionParam.
AVSessionParam conferenceSessionOf(int32_t sid, int32_t kind) {
  AVSessionParam param;
  param.sid = sid;
  param.sType = kind;
  return param;
}

}  // namespace

// Maps content ids to session 1 and the others to session 0. On false neither output has been
// written, so callers must not use them.
bool Conference::chainTarget(uint32_t signallingId, int32_t& sessionId, int32_t& procType) {
  if (signallingId > conferenceLastChainId) return false;
  const int id = static_cast<int>(signallingId);
  sessionId = KZServiceTypeConverter::isContentProcId(id) ? 1 : 0;
  procType = KZServiceTypeConverter::toServiceProcType(id);
  return true;
}

Conference::Conference(int32_t callIndex, KZMessageProcessor* msgProcessor, IKZServiceListener* listener,
                       Gandar::GanControlInterface* controller)
    : AVSessionManager(callIndex, msgProcessor, listener),
      _controller(controller),
      _layoutAdaptor(callIndex, msgProcessor->getWorkQueue(), this),
      _videoOutAdaptor(callIndex, msgProcessor, this),
      _preLayout(callIndex, msgProcessor->getWorkQueue(), this) {
  // The handlers are bound to this object, so each registration here relies on the destructor's
  // unregisterHandlers() call.
  _msgProcessor->registerHandler(this, kMsgUdpRosterReceived, &Conference::handleUdpRoster);
  _msgProcessor->registerHandler(this, kMsgUdpBulkRosterReceived, &Conference::handleUdpBulkRoster);
  _msgProcessor->registerHandler(this, kMsgUdpMcuStreamRequestReceived, &Conference::handleMcuStreamRequest);
  _msgProcessor->registerHandler(this, kMsgUdpSetSessionResourceReceived, &Conference::handleSessionResource);
  _msgProcessor->registerHandler(this, kMsgActiveSpeakerChanged, &Conference::handleActiveSpeakerChanged);
  _msgProcessor->registerHandler(this, kMsgVideoSinkRequested, &Conference::handleVideoSinkRequested);
  _msgProcessor->registerHandler(this, kMsgVideoSinkReleased, &Conference::handleVideoSinkReleased);
  _msgProcessor->registerHandler(this, kMsgAudioSinkRequested, &Conference::handleAudioSinkRequested);
  _msgProcessor->registerHandler(this, kMsgEncoderResourceChagned, &Conference::handleEncoderResourceChanged);
  _msgProcessor->registerHandler(this, kMsgDecoderResourceChagned, &Conference::handleDecoderResourceChanged);
  _msgProcessor->registerHandler(this, kMsgRecordingProcChainStateChanged, &Conference::handleRecordingChainState);
  _msgProcessor->registerHandler(this, kMsgEventReportNew, &Conference::handleEventReport);
  _msgProcessor->registerHandler(this, kMsgUdpConfParamReceived, &Conference::handleUdpConfParam);
  _msgProcessor->registerHandler(this, kMsgActiveAudioDeviceSrcChanged,
                                 &Conference::handleActiveAudioDeviceSrcChanged);
  _msgProcessor->registerHandler(this, kMsgBroadcastRecv, &Conference::handleBroadcastRecv);
  // Every call has its people and its content session from the start.
  onAVSessionCreated(conferenceSessionOf(0, 0));
  // The type equals the id for these two: 0 is people, 1 is content. chainTarget() yields just
  // these ids, so signalling's chains find their session from the first request on.
  onAVSessionCreated(conferenceSessionOf(1, 1));
  SDKSettingsManager& settings = SDKSettingsManager::getInstance();
  // Takes over the devices stored in the settings for both indexes; later changes come in through
  // setExVideoDevice().
  _videoOutAdaptor.setExDevice(0, settings.getExVideoDevice(0));
  _videoOutAdaptor.setExDevice(1, settings.getExVideoDevice(1));
  KZPLAT::log(conferenceLogTag, KZPLAT::kLogInfo, "Conf_%d: constuct, this = %p", _callIndex,
              static_cast<void*>(this));
}

Conference::~Conference() {
  KZPLAT::log(conferenceLogTag, KZPLAT::kLogInfo, "Conf_%d: destuct enter, this = %p", _callIndex,
              static_cast<void*>(this));
  // Comes first so that no queued message is dispatched to a handler of an object that is being
  // taken apart.
  _msgProcessor->unregisterHandlers(this);
  // A timer left running could fire into the destroyed conference.
  if (_rosterTimer) {
    _msgProcessor->getWorkQueue()->cancelTimer(_rosterTimer);
    _rosterTimer = {};
  }
  // Read once, so that all sessions are signed off at the same layout object and the final call
  // below matches it.
  const bool preLayout = isPreLayoutEnabled();
  for (const auto& entry : _avSessions) {
    _videoOutAdaptor.onAVSessionDestoried(static_cast<uint32_t>(entry.first));
    if (preLayout) {
      _preLayout.onAVSessionDestoried(entry.first);
    } else {
      _layoutAdaptor.onAVSessionDestoried(entry.first);
    }
  }
  if (!preLayout) _layoutAdaptor.willDestoried();
  KZPLAT::log(conferenceLogTag, KZPLAT::kLogInfo, "Conf_%d: destuct, this = %p", _callIndex,
              static_cast<void*>(this));
}

// ---- Chains -------------------------------------------------------------------------

void Conference::tellFrontsChainParam(int32_t sid, int32_t procType, KZME::ProcChainParam* param, int32_t mediaKind,
                                      const std::string& prefix, bool withPeerUri) {
  (void)mediaKind;
  (void)prefix;
  // The adaptors see the record before the caller hands it to the engine. What is changed in it
  // here, such as the queue length, therefore reaches both. Chain types other than VTX and VRX
  // pass through untouched.
  if (procType == PROCID_VTX) {
    auto* send = dynamic_cast<VideoSendParamEx*>(param);
    if (!send) return;
    AVSession* session = findAVSession(sid);
    // Only sessions of type 1 get the long queue; the others keep the length the converter chose.
    if (session && session->getSessionType() == 1) send->basic.maxPacketSendingQueueLen = conferenceContentSendQueueLen;
    _videoOutAdaptor.updateEncoderParam(static_cast<uint32_t>(sid), *send);
  } else if (procType == PROCID_VRX) {
    auto* recv = dynamic_cast<VideoRecvParamEx*>(param);
    if (!recv) return;
    if (isPreLayoutEnabled()) {
      _preLayout.updateDecoderParam(sid, *recv);
    } else {
      _layoutAdaptor.updateDecoderParam(sid, *recv);
      // True when signalling brought the parameters, false when a session resource is applied,
      // which says nothing new about the peer.
      if (withPeerUri) _layoutAdaptor.updatePeerURI(_callInfo.remoteUri);
    }
  }
}

// The common path of opening and updating a chain. All checks come before the first change, so a
// refused request leaves the chain, the kept parameters and the server address as they were. On
// success the order is convert, tell the adaptors, open or update, then keep the copy.
bool Conference::applySignallingChain(uint32_t procId, const Gandar::ProcChainParams& params, bool update) {
  int32_t sid = 0;
  int32_t procType = 0;
  if (!chainTarget(procId, sid, procType)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogError, "Conf_%d: invalid procChain id %u", _callIndex, procId);
    return false;
  }
  if (!findAVSession(sid)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogError,
                update ? "Conf_%d: update procChain failed, invalid VASId: %d"
                       : "Conf_%d: open procChain failed, invalid AVSId: %d",
                _callIndex, sid);
    return false;
  }
  // These two types can be opened but not updated; the test applies to updates alone.
  if (update && (procType == PROCID_FECCRX || procType == PROCID_ALL)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogWarning, "not support proc id %d", procType);
    return false;
  }
  // Checked before the conversion, so a chain without a usable key is neither opened nor updated.
  if (!KZServiceTypeConverter::hasUsableMediaKey(params)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogError,
                update ? "Conf_%d: update procChain %u failed, no usable media key"
                       : "Conf_%d: open procChain %u failed, no usable media key",
                _callIndex, procId);
    // Connected without media is no call: end it once, with a reason the
    // host receives, from the queue rather than inside signalling's callback.
    if (!_droppedForMediaKey) {
      // Signalling may bring several chains with the same defect; the flag makes the first one
      // post the drop and the rest only log.
      _droppedForMediaKey = true;
      KZPLAT::Event drop(kMsgDropCall);
      // The argument is stored under the message's own id, and the call index tells the receiver
      // which call to end.
      drop.args.setParam(kMsgDropCall, DropCallParam{_callIndex, conferenceNoMediaKeyReason});
      _msgProcessor->post(drop, nullptr);
    }
    return false;
  }
  const int id = static_cast<int>(procId);
  const int mediaKind = KZServiceTypeConverter::toMediaSessionType(id);
  // Signalling reaches sessions 0 and 1 only, so the id is enough to choose the prefix here;
  // applySessionResource() goes by the session type instead.
  const std::string prefix = sid == 1 ? "nc" : "np";
  std::shared_ptr<KZME::ProcChainParam> engine =
      KZServiceTypeConverter::toEngineParam(params, procType, mediaKind, _dualStreamType, prefix, nullptr, nullptr);
  // Must run before the chain is opened or updated, because it may still write to the record that
  // engine points to.
  tellFrontsChainParam(sid, procType, engine.get(), mediaKind, prefix, true);
  if (update) {
    updateProcChain(sid, procType, engine);
  } else {
    openProcChain(sid, procType, engine);
  }
  _mcuAddress = params.networkParams._remoteIP;
  _mcuPort = params.networkParams._remotePort;
  setDynamicEncryptInfo(sid, procType, engine);
  // An update of the FECCTX chain is taken as the sign that a re-invite went through, and the
  // active layout object is told once the chain has its new parameters.
  if (update && procType == PROCID_FECCTX) {
    if (isPreLayoutEnabled()) {
      _preLayout.onReinviteSuccess();
    } else {
      _layoutAdaptor.onReinviteSuccess();
    }
  }
  // Replaces the earlier copy for this session and chain. It holds signalling's record, not the
  // converted one, so a session resource can be applied to it afresh each time.
  _procChainParams[{sid, procType}] = conferenceCopyChainParams(params);
  return true;
}

// The result is dropped here and in procChainUpdate(): a failure shows in the log and, for a
// missing key, in the posted drop.
void Conference::procChainOpen(uint32_t procId, const Gandar::ProcChainParams& params) {
  applySignallingChain(procId, params, false);
}

void Conference::procChainUpdate(uint32_t procId, const Gandar::ProcChainParams& params) {
  applySignallingChain(procId, params, true);
}

// Shared check of the calls that act on an existing chain. It proves that the id is valid and the
// session exists, not that the chain is open; action and sessionLabel serve the log text only.
bool Conference::chainOfOpenSession(uint32_t procId, const char* action, const char* sessionLabel, int32_t& sid,
                                    int32_t& procType) {
  if (!chainTarget(procId, sid, procType)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogError, "Conf_%d: invalid procChain id %u", _callIndex, procId);
    return false;
  }
  if (!findAVSession(sid)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogError, "Conf_%d: %s failed, no active %s=%d", _callIndex, action,
                sessionLabel, sid);
    return false;
  }
  return true;
}

void Conference::procChainStart(uint32_t procId) {
  int32_t sid = 0;
  int32_t procType = 0;
  if (chainOfOpenSession(procId, "start procChain", "AVSId", sid, procType)) startProcChain(sid, procType);
}

void Conference::procChainStop(uint32_t procId) {
  int32_t sid = 0;
  int32_t procType = 0;
  if (chainOfOpenSession(procId, "stop procChain", "AVSId", sid, procType)) stopProcChain(sid, procType);
}

// Closes the chain first and then resets the adaptor that was fed its parameters: the video-out
// adaptor for VTX, the active layout object for VRX. Other types have no adaptor to reset.
void Conference::procChainClose(uint32_t procId) {
  int32_t sid = 0;
  int32_t procType = 0;
  if (!chainOfOpenSession(procId, "close procChain", "VASId", sid, procType)) return;
  closeProcChain(sid, procType);
  if (procType == PROCID_VTX) {
    _videoOutAdaptor.reset(static_cast<uint32_t>(sid));
  } else if (procType == PROCID_VRX) {
    if (isPreLayoutEnabled()) {
      _preLayout.reset(sid);
    } else {
      _layoutAdaptor.reset(sid);
    }
  }
  _mcuAddress.clear();
  _mcuPort = 0;
}

void Conference::forceSendAllIDR(uint32_t procId) {
  int32_t sid = 0;
  int32_t procType = 0;
  // This overload takes the type first and the session second, the reverse of startProcChain().
  // Both are int32_t, so the compiler would not notice a swap.
  if (chainOfOpenSession(procId, "forceSendAllIDR", "AVSId", sid, procType)) forceSendAllIDR(procType, sid);
}

void Conference::onRequestAllIDR(uint32_t procId) {
  int32_t sid = 0;
  int32_t procType = 0;
  if (chainOfOpenSession(procId, "onRequestAllIDR", "AVSId", sid, procType)) onRequestAllIDR(procType, sid);
}

// Null when signalling never applied this chain. The record stays owned by the map, and the
// pointer is valid only until the next successful open or update of the same chain replaces it.
const Gandar::ProcChainParams* Conference::getKeptChainParams(int32_t sessionId, int32_t procType) const {
  auto it = _procChainParams.find({sessionId, procType});
  return it == _procChainParams.end() ? nullptr : it->second.get();
}

// Rebuilds a chain's engine parameters from the kept signalling record plus the session's
// resource. An open chain is updated; one that is not open is opened and started. Without a stored
// resource nothing happens.
void Conference::applySessionResource(int32_t sid, int32_t procType) {
  auto resource = _sessionResources.find(sid);
  if (resource == _sessionResources.end()) return;
  // Fixed before anything is changed: it chooses the log text and, further down, between updating
  // and opening.
  const bool update = isProcChainOpen(sid, procType);
  AVSession* session = findAVSession(sid);
  if (!session) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogError,
                update ? "Conf_%d: update procChain failed, invalid VASId: %d"
                       : "Conf_%d: open procChain failed, invalid AVSId: %d",
                _callIndex, sid);
    return;
  }
  // A chain signalling never opened has no parameters to apply the
  // resource to: opening it from nothing would start a chain without
  // addresses or keys.
  const Gandar::ProcChainParams* kept = getKeptChainParams(sid, procType);
  if (!kept) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogWarning,
                "Conf_%d: session resource skipped for AVSId=%d type=%d, never opened by signalling", _callIndex, sid,
                procType);
    return;
  }
  const AVSessionParam identity = session->getSessionParam();
  // Follows the session's type, not its id: type 1 gives kind 2 and prefix "nc", any other type
  // kind 0 and "np".
  const int mediaKind = identity.sType == 1 ? 2 : 0;
  const std::string prefix = identity.sType == 1 ? "nc" : "np";
  std::shared_ptr<KZME::ProcChainParam> engine = KZServiceTypeConverter::toEngineParam(
      *kept, procType, mediaKind, _dualStreamType, prefix, &resource->second, &identity);
  tellFrontsChainParam(sid, procType, engine.get(), mediaKind, prefix, false);
  if (update) {
    updateProcChain(sid, procType, engine);
    return;
  }
  openProcChain(sid, procType, engine);
  // Signalling opens and starts a chain in two calls; here no second call follows, so the start is
  // made at once.
  startProcChain(sid, procType);
}

// ---- Sessions ---------------------------------------------------------------------------

void Conference::onAVSessionCreated(const AVSessionParam& sessionInfo) {
  // The session must exist before the adaptors hear of it, since their callbacks look it up with
  // findAVSession() and drop what they cannot place.
  createAVSession(sessionInfo);
  _videoOutAdaptor.onAVSessionCreated(sessionInfo);
  if (isPreLayoutEnabled()) {
    _preLayout.onAVSessionCreated(sessionInfo);
  } else {
    _layoutAdaptor.onAVSessionCreated(sessionInfo);
  }
}

void Conference::closeExtraMediaSession(int32_t sessionId) {
  // The media chains are stopped while the session still exists; after destroyAVSession() there is
  // nothing left to find them through.
  for (int32_t type : {PROCID_ATX, PROCID_ARX, PROCID_VTX, PROCID_VRX}) stopProcChain(sessionId, type);
  destroyAVSession(sessionId);
  // With the resource gone, a late updateExtraMediaSession() for this id returns at once, even if
  // the id is in use again without a new resource.
  _sessionResources.erase(sessionId);
  _videoOutAdaptor.onAVSessionDestoried(static_cast<uint32_t>(sessionId));
  // Comes after the session is destroyed, so the announcement is made from the state without it.
  announceParticipants();
  if (isPreLayoutEnabled()) {
    _preLayout.onAVSessionDestoried(sessionId);
  } else {
    _layoutAdaptor.onAVSessionDestoried(sessionId);
  }
}

void Conference::updateExtraMediaSession(const AVSessionParam& sessionInfo) {
  if (!findAVSession(sessionInfo.sid) || _sessionResources.count(sessionInfo.sid) == 0) return;
  // applySessionResource() decides for each type whether to update, open or skip, so the list may
  // name chains that signalling never set up.
  for (int32_t type : {PROCID_ATX, PROCID_ARX, PROCID_VTX, PROCID_VRX, PROCID_FECCTX}) {
    applySessionResource(sessionInfo.sid, type);
  }
}

// Passes false for a switch the caller asks for; the switch that follows the active audio source
// passes true.
void Conference::switchMajorSession(int32_t sessionId) { switchMajorAVSession(sessionId, false); }

void Conference::setDualStreamType(int32_t type) {
  _dualStreamType = type;
  _videoOutAdaptor.updateDualStreamType(type);
  // The call record collects what was shared: 1 marks a media file, 0 the desktop, other types
  // neither. Nothing is unset here, so a call that shared first one and then the other has both
  // marks.
  if (type == 1) editCDRReport().contentMediaFile = true;
  if (type == 0) editCDRReport().contentDesktop = true;
  if (AVSession* content = findAVSession(1)) content->setMediaFileContent(type == 1);
}

void Conference::setDualStreamSessionFlag(int32_t type) {
  // The flag concerns session 1 and is true for types 1 and 3; 0 and 2 give false.
  _bandwidthManager.setSessionFlag(1, true, type == 1 || type == 3);
}

// ---- Media commands ---------------------------------------------------------------------

void Conference::farEndHardwareControl(int32_t participantId, int32_t command, int32_t value) {
  AVSession* session = findAVSession(0);
  if (!session) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogWarning, "Conf_%d: remote ep control failed, no active AVS",
                _callIndex);
    return;
  }
  session->farEndHardwareControl(participantId, command, value);
}

void Conference::farEndHardwareControlEx(const std::string& callUri, int32_t command, int32_t value) {
  AVSession* session = findAVSession(0);
  if (!session) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogWarning, "Conf_%d: remote ep control failed, no active AVS",
                _callIndex);
    return;
  }
  uint32_t pid = 0;
  // The roster turns the call URI into the participant id that the session's control call takes;
  // an unknown URI ends here, before anything is sent.
  if (!_preLayout.getPidByCallUri(callUri, pid)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogError, "Conf_%d: remote ep control failed, calluri=%s not exist in roster.",
                _callIndex, callUri.c_str());
    return;
  }
  session->farEndHardwareControl(static_cast<int32_t>(pid), command, value);
}

void Conference::mediaFileStart() {
  if (AVSession* session = mainSessionOr("Conf_%d: start media file failed, no active AVS", KZPLAT::kLogError)) {
    session->mediaFileStart();
  }
}

void Conference::mediaFileStop() {
  // Stopping without a session is quietly ignored, while starting without one is logged as an
  // error.
  if (AVSession* session = findAVSession(0)) session->mediaFileStop();
}

void Conference::setMediaFileShareOnlyMode(bool enable) {
  if (AVSession* session =
          mainSessionOr("Conf_%d: set media file only mode failed, no active AVS", KZPLAT::kLogError)) {
    session->setMediaFileShareOnlyMode(enable);
  }
}

void Conference::setRawDataInput(KZME::IRawDataReceiver* input) {
  AVSession* session = findAVSession(0);
  if (session == nullptr) return;
  ProcChainManager& chains = session->procChainManager();
  // A dynamic_cast of a null pointer yields null, so a chain that is not there is skipped like one
  // of another type. The input reaches only the chains present now: audio in both directions and
  // received video, not sent video.
  if (auto* chain = dynamic_cast<KZME::IAudioRecvProcChain*>(chains.getProcChain(PROCID_ARX))) {
    chain->setRawDataInput(input);
  }
  if (auto* chain = dynamic_cast<KZME::IAudioSendProcChain*>(chains.getProcChain(PROCID_ATX))) {
    chain->setRawDataInput(input);
  }
  if (auto* chain = dynamic_cast<KZME::IVideoRecvProcChain*>(chains.getProcChain(PROCID_VRX))) {
    chain->setRawDataInput(input);
  }
}

void Conference::setExVideoDevice(const KZME::ExVideoDeviceSource& device, int32_t index) {
  _videoOutAdaptor.setExDevice(static_cast<uint32_t>(index), device);
}

void Conference::updateHostRequestStream(int32_t codecId, uint32_t width, uint32_t height, uint32_t frameRate,
                                         uint32_t bandwidth) {
  // The leading 0 ties the host's request to the people session.
  _videoOutAdaptor.updateHostRequestStream(0, codecId, width, height, frameRate, bandwidth);
}

void Conference::setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources, int32_t sessionId) {
  if (AVSession* session = findAVSession(sessionId)) session->setAudioDeviceSources(sources);
}

void Conference::updateExsAudioHost() {
  if (AVSession* session = findAVSession(1)) session->updateExsAudioHost();
}

void Conference::onContentSceneChanged(uint32_t ssrc, int32_t scene) {
  // The adaptor takes the scene before the SSRC, the other way round from this callback.
  _videoOutAdaptor.onContentSceneChanged(scene, ssrc);
}

void Conference::onExceptionReport(const std::string& exception) { (void)exception; }

void Conference::requestStartLive(int32_t callIndex, const std::string& liveId) {
  // Passes on the caller's call index rather than _callIndex; without a controller the request is
  // dropped without a log line.
  if (_controller) _controller->liveCtrlStart(callIndex, liveId);
}

void Conference::requestStopLive(int32_t callIndex) {
  if (_controller) _controller->liveCtrlStop(callIndex);
}

void Conference::requestOperateRecord(int32_t callIndex, const std::string& uri, const std::string& operType) {
  if (_controller) _controller->recordCtrlOperate(callIndex, uri, operType);
}

// ---- Session, bandwidth and send-stream callbacks ---------------------------------------

void Conference::onMaxRxCapRestriction(int32_t width, int32_t height, int32_t frameRate, int32_t bandwidth) {
  VideoCapability cap(width, height, static_cast<float>(frameRate));
  cap.bandwidth = bandwidth;
  // All three limits get the same figure, so a restriction of 1024 leaves no span between lower
  // and upper.
  cap.lowerBandwidth = bandwidth;
  cap.upperBandwidth = bandwidth;
  if (isPreLayoutEnabled()) {
    _preLayout.setMaxRxCapRestriction(cap);
  } else {
    _layoutAdaptor.setMaxRxCapRestriction(cap);
  }
}

void Conference::onProcChainStateChanged(AVSession* session, int32_t procType, bool started) {
  // Only the sending video chain matters here, either by itself or as part of a PROCID_ALL change.
  if (!session || (procType != PROCID_VTX && procType != PROCID_ALL)) return;
  _videoOutAdaptor.onVTXProcChainStateChanged(static_cast<uint32_t>(session->getSessionId()), started);
  // The video-out adaptor hears of every session's sending chain, the layout object only of
  // content sending.
  if (session->getSessionType() != 1) return;
  if (isPreLayoutEnabled()) {
    _preLayout.onContentSendingPipelingStarted(started);
  } else {
    _layoutAdaptor.onContentSendingPipelingStarted(started);
  }
}

void Conference::onRecvBandwidthChanged(uint32_t bitrate) {
  // The override adds to the base class's handling and does not replace it; without this call the
  // session manager would miss the new bitrate.
  AVSessionManager::onRecvBandwidthChanged(bitrate);
  if (isPreLayoutEnabled()) {
    _preLayout.onRecvBandwidthChanged(bitrate);
  } else {
    _layoutAdaptor.onRecvBandwidthChanged(bitrate);
  }
}

void Conference::onSendBandwidthChanged(uint32_t bitrate) {
  AVSessionManager::onSendBandwidthChanged(bitrate);
  _videoOutAdaptor.updateSendBandwidth(bitrate);
}

void Conference::onExpectedSendBandwidthChanged(uint32_t bitrate) { onTransAssistUp(bitrate); }

void Conference::onVtxParamChanged(uint32_t sessionId, const VideoSendParamEx& param) {
  // The adaptor names the session by id, and one that no longer exists is skipped.
  if (AVSession* session = findAVSession(static_cast<int32_t>(sessionId))) session->onVtxParamChanged(param);
}

void Conference::sendVtxStreamInfo(uint32_t sessionId, const std::vector<StreamAssignment>& assignments) {
  if (AVSession* session = findAVSession(static_cast<int32_t>(sessionId))) session->sendVtxStreamInfo(assignments);
}

void Conference::onEncoderCapabilityChanged(int32_t mediaKind, bool hasCapability) {
  if (_listener) _listener->onSendStreamStateChanged(mediaKind, hasCapability);
}

void Conference::handleEncoderResourceChanged(const KZPLAT::Event&, KZPLAT::EvtArgument*) {
  KZPLAT::log(conferenceLogTag, KZPLAT::kLogInfo, "Conf_%d: handle enc resource change", _callIndex);
  _videoOutAdaptor.handleEncResChanged();
}

void Conference::handleEventReport(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  EventReportNewParam param;
  // An event whose argument cannot be read as this record is dropped, so param is never used half
  // filled.
  if (!readEventParam(event, &param)) return;
  forwardEventReport(param.summaries);
}

void Conference::handleActiveAudioDeviceSrcChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  ActiveAudioDeviceSrcChanged param;
  if (!readEventParam(event, &param)) return;
  // Reports from sessions other than 0 are ignored: the major session follows the main session's
  // audio source alone.
  if (param.sessionId != 0) return;
  const int session = SDKSettingsManager::getInstance().findAudioSourceSession(param);
  if (session < 0 || !findAVSession(session)) {
    const KZME::AudioDeviceSource& s = param.source;
    const std::string device = "di:" + s.di + ",local:" + std::to_string(s.local ? 1 : 0) +
                               ",aeCase:" + std::to_string(s.aeCase) + ",dt:" + std::to_string(s.dt) +
                               ",et:" + std::to_string(s.et) + ",weight:" + std::to_string(s.weight) +
                               ",cid:" + std::to_string(s.cid);
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogInfo,
                "AVSessionManager_%d, onActiveAudioDeviceSrcChanged not found avdevice(%s) mapping or no that "
                "session(%d)",
                _callIndex, device.c_str(), session);
  }
  switchMajorAVSession(session, true);
}

}  // namespace KZSERVICE
