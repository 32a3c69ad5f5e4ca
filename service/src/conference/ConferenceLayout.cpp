// The conference's layout routing, the layout fronts' callbacks, the MCU's
// stream requests and session resources, and the host's sinks.

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Event.h"
#include "kzplat/src/EvtArgument.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/Conference.h"
#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {

namespace {

constexpr const char* confLayoutLogTag = "KZSRV";
// Tested against the mask of each stream request in handleMcuStreamRequest; one request carrying
// it is enough to count as a demand for face detection.
constexpr uint8_t confLayoutFaceDetectBit = 0x04;

// The session of a UI source key: 0 people, 2 content, then one key per
// extra session from 5 on.
int32_t confLayoutSessionOfKey(int32_t key) {
  if (key == 0) return 0;
  if (key == 2) return 1;
  return key - 4;
}

}  // namespace

// ---- Layout commands -----------------------------------------------------------------------

void Conference::requestLayout(const UILayoutReq& request) { _preLayout.requestLayout(request); }

// From here to ignoreContent, the calls take effect only while the pre-layout front is off. With
// it on they return without queuing anything, so a setting made then is not replayed to the layout
// adaptor later by this code.
void Conference::requestLayoutInfo() {
  if (!isPreLayoutEnabled()) _layoutAdaptor.requestLayoutInfo();
}

void Conference::requestRoster(uint32_t start, uint32_t count) {
  if (!isPreLayoutEnabled()) _layoutAdaptor.requestRoster(start, count);
}

void Conference::subscribeRoster(const RosterSubscription& request) {
  if (!isPreLayoutEnabled()) _layoutAdaptor.subscribeRoster(request);
}

void Conference::customLayout(const CustomLayoutInfo& info) {
  if (!isPreLayoutEnabled()) _layoutAdaptor.customLayout(info);
}

void Conference::customLayoutEx(const CustomLayoutInfo& info) {
  if (!isPreLayoutEnabled()) _layoutAdaptor.customLayoutEx(info);
}

void Conference::toggleCustomLayout(bool enabled, bool needRoster) {
  if (!isPreLayoutEnabled()) _layoutAdaptor.toggleCustomLayout(enabled, needRoster);
}

void Conference::setLayoutForceTarget(uint32_t target) {
  if (!isPreLayoutEnabled()) _layoutAdaptor.setLayoutForceTarget(target);
}

void Conference::setLayoutOffset(uint32_t offset) {
  if (!isPreLayoutEnabled()) _layoutAdaptor.setLayoutOffset(offset);
}

void Conference::setContentMode(bool thumbnail) {
  if (!isPreLayoutEnabled()) _layoutAdaptor.setContentMode(thumbnail);
}

void Conference::ignoreContent(bool ignore) {
  if (!isPreLayoutEnabled()) _layoutAdaptor.ignoreContent(ignore);
}

// Unlike the calls above, this one does not check for the pre-layout front, so the layout adaptor
// gets the polling mode whichever front is enabled.
void Conference::setManualPollingMode(bool on) { _layoutAdaptor.setManualPollingMode(on); }

void Conference::onWhiteboardStateChanged(bool on) {
  if (isPreLayoutEnabled()) {
    _preLayout.onWhiteboardStateChanged(on);
  } else {
    _layoutAdaptor.onWhiteboardStateChanged(on);
  }
}

void Conference::reloadLayoutSettings() {
  if (isPreLayoutEnabled()) {
    _preLayout.reloadSettings();
  } else {
    _layoutAdaptor.reloadSettings();
  }
}

// The URI lookup goes to the pre-layout front without asking whether that front is the enabled
// one.
std::string Conference::getParticipantUri(int32_t participantId) const {
  return _preLayout.getCallUriByPid(participantId);
}

// ---- ILayoutManagerAdaptorCallback ----------------------------------------------------------

void Conference::onExpectedRecvBandwidthChanged(uint32_t min, uint32_t max) { onTransAssistDown(min, max); }

void Conference::onRosterChanged(const RosterInfo& info) {
  // The roster is stored before the solo request is evaluated, because soloRequest and
  // soloParticipantId take no argument and have to work from the conference's own state. Moving
  // the store down would pair the solo request with the previous roster.
  _rosterInfo = info;
  soloRequest();
  if (_listener) _listener->onRosterChanged(_rosterInfo);
  // The roster carries no solo participant of its own: it is the one the
  // solo request names in the new roster.
  const int32_t solo = soloParticipantId();
  // A negative id means that no solo participant was found and is passed on as 0: -1 gives
  // setForceAudioSolo(0, 0), 12 gives setForceAudioSolo(12, 0). The call is made in both cases.
  setForceAudioSolo(solo < 0 ? 0 : solo, 0);
}

void Conference::onRosterNotice(int32_t value) {
  if (_listener) _listener->onRosterNotice(value);
}

void Conference::updateExpectedRecvStreams(int sessionId, const std::vector<StreamRequest>& streams) {
  // A layout result can name a session that findAVSession does not know; the null result then
  // drops it quietly. The other per-session callbacks below follow the same pattern.
  if (AVSession* session = findAVSession(sessionId)) session->updateExpectedRecvStreams(streams);
}

void Conference::onRosterExChanged(const RosterInfoEx& info) {
  if (_listener) _listener->onRosterChanged(info);
}

void Conference::onSessionLayoutResultChanged(int sessionId, const SDKLayoutResult& result) {
  if (AVSession* session = findAVSession(sessionId)) session->updateLayoutInfo(result);
}

// Converts the SDK form to the UI form element by element, keeping order and count. A participant
// whose session is not found stays in the list with session type 0 instead of being left out.
void Conference::onLayoutResultChanged(const SDKLayoutResult& result) {
  UILayoutResult ui;
  ui.layoutInfos.reserve(result.participants.size());
  for (const SDKLayoutElement& e : result.participants) {
    AVSession* session = findAVSession(e.sid);
    ui.layoutInfos.push_back(toUILayoutInfo(e, session ? session->getSessionType() : 0));
  }
  AVSessionManager::onLayoutResultChanged(ui);
}

void Conference::onVrxParamChanged(int sessionId, const SessionLayoutResult& result) {
  if (AVSession* session = findAVSession(sessionId)) session->onVrxParamChanged(result.recvParam);
}

void Conference::onVrxParamChanged(int32_t sessionId, const SessionLayoutResultEx& result) {
  if (AVSession* session = findAVSession(sessionId)) session->onVrxParamChanged(result.recvParam);
}

void Conference::sendStreamRequest(int sessionId, const std::vector<StreamRequest>& streams) {
  AVSession* session = findAVSession(sessionId);
  if (!session) return;
  session->sendStreamReq(streams);
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  // The stream request has gone out by now; the rest only adds a JSON copy of it as a broadcast.
  // The key is checked before its value is read, so a missing setting counts as off. With the
  // setting on, a request on session 1 for pids 7 and 9 is announced as LayoutReq [7, 9] from
  // "content".
  if (!settings.hasKey("broadcastLayoutReq") || !settings.get<bool>("broadcastLayoutReq")) return;
  std::vector<int64_t> pids;
  pids.reserve(streams.size());
  for (const StreamRequest& request : streams) pids.push_back(request.pid);
  KZPLAT::GenericMap message;
  message.setIntegerArray("LayoutReq", pids);
  message.setString("SessionName", sessionId != 0 ? "content" : "people");
  message.setString("SenderUri", _callInfo.localUri);
  session->sendBroadcastMsg(0, KZPLAT::genericMapToJson(message));
}

void Conference::sendMcuRosterReq(int sessionId, const McuRosterReq& request, bool rangeChanged, bool forceChanged,
                                  bool subscribeChanged) {
  if (AVSession* session = findAVSession(sessionId)) {
    session->sendMcuRosterReq(request, rangeChanged, forceChanged, subscribeChanged);
  }
}

// ---- IPreLayoutManagerCallback ----------------------------------------------------------------

void Conference::onVideoStreamChanged(const UILayoutResult& result) {
  // With the pre-layout front this is the only road the shown layout takes:
  // without it the freeze accounting knew no participant, warned for every
  // stream at every statistics run and recorded no freeze.
  _videoFreeze.updateLayout(result);
  // The call record of each session follows the first stream it shows.
  std::map<int32_t, std::vector<SDKLayoutElement>> shown;
  // Grouping keeps the layout's order inside each session, so the first element of a list is the
  // first stream that session shows. Only sid and pid are filled in here. A session without a
  // stream gets no entry, and the loop below leaves its statistics target as it was.
  for (const UILayoutInfo& info : result.layoutInfos) {
    SDKLayoutElement element;
    element.sid = info.sid;
    element.pid = info.pid;
    shown[info.sid].push_back(element);
  }
  for (const auto& [sid, elements] : shown) {
    if (AVSession* session = findAVSession(sid)) session->setStatisticsTarget(elements);
  }
  // The host gets the list in one order (by session kind, session, caller
  // and source; the layout's order among equal keys) and only when its
  // content changed: a layout that merely swapped its tiles reached the host
  // many times a second.
  std::vector<UILayoutInfo> streams = result.layoutInfos;
  // The sort runs on a copy, so the freeze accounting and the call records above still saw the
  // layout's own order. Two results holding the same tiles as A, B and as B, A come out alike when
  // their keys differ, and the comparison below then finds no change.
  std::stable_sort(streams.begin(), streams.end(), [](const UILayoutInfo& a, const UILayoutInfo& b) {
    return std::tie(a.sType, a.sid, a.callUri, a.dataSourceId) < std::tie(b.sType, b.sid, b.callUri, b.dataSourceId);
  });
  // The flag covers the first result: an empty list would equal a _hostStreams that was not filled
  // yet, and without the flag the host would not be told of it.
  if (_hostStreamsNotified && streams == _hostStreams) return;
  _hostStreams = std::move(streams);
  _hostStreamsNotified = true;
  if (_listener) _listener->onVideoStreamChanged(_hostStreams);
}

// The info is passed on without being stored here. As with a new roster, the solo request is
// refreshed before the host hears of the change and the forced audio solo is set after it.
void Conference::onConfInfoChanged(const ConfInfo& info) {
  soloRequest();
  if (_listener) _listener->onConfInfoChanged(info);
  const int32_t solo = soloParticipantId();
  setForceAudioSolo(solo < 0 ? 0 : solo, 0);
}

void Conference::sendDbaParam(uint32_t sessionId, uint16_t value) {
  if (AVSession* session = findAVSession(static_cast<int32_t>(sessionId))) session->sendUdpConfParam(7, value, 0);
}

// ---- MCU stream requests and session resources ------------------------------------------------

void Conference::handleMcuStreamRequest(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(confLayoutLogTag, KZPLAT::kLogInfo, "Conf_%d handle MCUSreamReq", _callIndex);
  UdpMcuStreamRequestReceivedParam param;
  if (!readEventParam(event, &param)) return;
  // A request that names another call is dropped before any state changes, so it cannot alter this
  // conference's face detection demand or stream count.
  if (param.confId != _callIndex) {
    KZPLAT::log(confLayoutLogTag, KZPLAT::kLogError, "Conf_%d: invalid MCUSreamReq, confId=%d", _callIndex,
                param.confId);
    return;
  }
  if (param.sType == 0) {
    bool demand = false;
    // With masks 0x01 and 0x06 the second one has the bit and demand becomes true. An empty
    // request list gives false and so withdraws an earlier demand.
    for (const MCUStreamReq& request : param.requests) demand = demand || (request.mask & confLayoutFaceDetectBit);
    // The report is posted only when the demand flips; a repeated request with the same bits sends
    // nothing.
    if (demand != _faceDetectRequested) {
      KZPLAT::Event report(kMsgAIFaceDetectEnableReport);
      report.args.setParam(kMsgAIFaceDetectEnableReport, AIFaceDetectEnableReport{_callIndex, demand});
      _msgProcessor->post(report, nullptr);
      KZPLAT::log(confLayoutLogTag, KZPLAT::kLogInfo, "kfr_AIFaceDetectEnableReport send enableFacedect = %d",
                  demand ? 1 : 0);
    }
    _faceDetectRequested = demand;
  }
  const int32_t count = static_cast<int32_t>(param.requests.size());
  if (count != _mcuRequestNum) {
    _mcuRequestNum = count;
    setMcuRequestStreamCount(count);
  }
  // Passed on even when the count is unchanged, since the requests themselves may differ while
  // their number stays the same.
  _videoOutAdaptor.updateMCURequestStreams(static_cast<uint32_t>(param.sessionId), param.requests);
}

void Conference::handleSessionResource(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(confLayoutLogTag, KZPLAT::kLogInfo, "Conf_%d handle UdpSetSessionResource", _callIndex);
  UdpSetSessionResourceReceivedParam param;
  if (!readEventParam(event, &param)) return;
  if (param.confId != _callIndex) {
    KZPLAT::log(confLayoutLogTag, KZPLAT::kLogError, "Conf_%d: invalid UdpSetSessionResource, confId=%d", _callIndex,
                param.confId);
    return;
  }
  const int32_t sid = static_cast<int32_t>(param.resource.sessionId);
  // applySessionResource is given the session and the chain type but not the resource, so the new
  // one has to be stored before the loop applies it to the five chain types.
  _sessionResources[sid] = param.resource;
  for (int32_t type : {PROCID_ATX, PROCID_ARX, PROCID_VTX, PROCID_VRX, PROCID_FECCTX}) applySessionResource(sid, type);
}

// ---- Sinks, decoder resources, recording chains ------------------------------------------------

void Conference::handleVideoSinkRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  VideoSinkRequestedParam param;
  if (!readEventParam(event, &param)) return;
  const int32_t session = confLayoutSessionOfKey(param.key);
  KZPLAT::log(confLayoutLogTag, KZPLAT::kLogInfo, "Conf_%d: handle video sink request, session=%d, key=%d, id=%s",
              _callIndex, session, param.key, param.id.c_str());
  // The pre-layout front also takes the sink's own size; the layout adaptor gets only the width
  // and height.
  if (isPreLayoutEnabled()) {
    _preLayout.onVideoSinkRequested(session, param.id, static_cast<uint32_t>(param.pid),
                                    static_cast<uint32_t>(param.width), static_cast<uint32_t>(param.height),
                                    static_cast<uint32_t>(param.sinkWidth), static_cast<uint32_t>(param.sinkHeight));
  } else {
    _layoutAdaptor.onVideoSinkRequested(session, param.id, static_cast<uint32_t>(param.pid),
                                        static_cast<uint32_t>(param.width), static_cast<uint32_t>(param.height));
  }
  CDRReport& record = editCDRReport();
  const uint64_t now = KZPLAT::currentTimeMs();
  // Zero means not recorded yet, so the first request sets the value: with the call started at
  // 1000 and now at 1850 the record gets 850, and later requests leave it alone. The two fields
  // are checked separately because they count from different moments, the start of the call and
  // the start of media.
  if (record.firstVideoReqSinceStart == 0) record.firstVideoReqSinceStart = now - getCallStartTime();
  if (record.firstVideoReqSinceConnect == 0) record.firstVideoReqSinceConnect = now - _mediaStartTime;
}

void Conference::handleVideoSinkReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  VideoSinkReleasedParam param;
  if (!readEventParam(event, &param)) return;
  const int32_t session = confLayoutSessionOfKey(param.key);
  KZPLAT::log(confLayoutLogTag, KZPLAT::kLogInfo,
              "Conf_%d: handle video sink released, session=%d, sourceKey=%d, id=%s", _callIndex, session, param.key,
              param.id.c_str());
  if (isPreLayoutEnabled()) {
    _preLayout.onVideoSinkReleased(session, param.id);
  } else {
    _layoutAdaptor.onVideoSinkReleased(session, param.id);
  }
}

void Conference::handleAudioSinkRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  AudioSinkRequestedParam param;
  if (!readEventParam(event, &param)) return;
  CDRReport& record = editCDRReport();
  if (record.firstAudioReqSinceConnect == 0) {
    record.firstAudioReqSinceConnect = KZPLAT::currentTimeMs() - _mediaStartTime;
  }
}

void Conference::handleDecoderResourceChanged(const KZPLAT::Event&, KZPLAT::EvtArgument*) {
  KZPLAT::log(confLayoutLogTag, KZPLAT::kLogInfo, "Conference: received event kMsgDecoderResourceChagned");
  if (isPreLayoutEnabled()) {
    _preLayout.onDecoderResoruceChanged();
  } else {
    _layoutAdaptor.onDecoderResoruceChanged();
  }
}

void Conference::handleRecordingChainState(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(confLayoutLogTag, KZPLAT::kLogInfo, "Conf_%d: handle recording state change", _callIndex);
  RecordingProcChainStateParam param;
  if (!readEventParam(event, &param)) return;
  // With the pre-layout front on, the recording state is read and then dropped; only the layout
  // adaptor takes it.
  if (!isPreLayoutEnabled()) _layoutAdaptor.onRecordingProcChainStateChanged(param.started);
}

}  // namespace KZSERVICE
