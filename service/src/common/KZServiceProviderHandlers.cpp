// The provider's event handlers and service-thread tasks. Their work (the
// listener calls, the conference and call-record hand-overs, the SOCKS
// validation cycle) comes with the handlers' own work; the subscriptions and
// the task names are fixed here. Everything runs on "KZSRV_PROC".

#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZServiceProvider.h"
#include "service/src/common/UnicastMessage.h"
#include "kzplat/src/Logger.h"
#include "kzplat/src/SharedPool.h"
#include "kzplat/src/Utils.h"
#include "service/src/conference/Conference.h"
#include "service/src/contentshare/ContentApClientManager.h"
#include "service/src/statistics/CDRBuilder.h"
#include "service/src/statistics/CDRManager.h"
#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {

// Turns events taken from the processor into calls on the service listener, the conference
// manager, the CDR manager and the content client. Registration binds each message name to one
// handler, so an event reaches its handler only after this has run. A typical handler checks that
// somebody can receive the result, decodes the event into a typed record with readEventParam, and
// acts only if both succeed. The handlers share the provider's listener and managers. The tasks at
// the end take plain arguments instead of events, and two of them open and close a SOCKS
// validation through one shared manager.
void KZServiceProvider::registerEventHandlers() {
  _processor->registerHandler(this, kMsgVideoSourceRequested, &KZServiceProvider::handleVideoSourceRequested);
  _processor->registerHandler(this, kMsgVideoSourceReleased, &KZServiceProvider::handleVideoSourceReleased);
  _processor->registerHandler(this, kMsgAudioSourceRequested, &KZServiceProvider::handleAudioSourceRequested);
  _processor->registerHandler(this, kMsgAudioSourceReleased, &KZServiceProvider::handleAudioSourceReleased);
  _processor->registerHandler(this, kMsgAudioSinkRequested, &KZServiceProvider::handleAudioSinkRequested);
  _processor->registerHandler(this, kMsgAudioSinkReleased, &KZServiceProvider::handleAudioSinkReleased);
  _processor->registerHandler(this, kMsgHowlingDetected, &KZServiceProvider::handleHowlingDetected);
  _processor->registerHandler(this, kMsgSetMicVolumeRequest, &KZServiceProvider::handleSetMicVolumeRequest);
  _processor->registerHandler(this, kMsgBestMicChangeRequest, &KZServiceProvider::handleBestMicChangeRequest);
  _processor->registerHandler(this, kMsgMicOutEnergyReport, &KZServiceProvider::handleMicOutEnergyReport);
  _processor->registerHandler(this, kMsgMicClippingDetected, &KZServiceProvider::handleMicClippingDetected);
  _processor->registerHandler(this, kMsgActiveAudioDeviceSrcChanged, &KZServiceProvider::handleActiveAudioDeviceSrcChanged);
  _processor->registerHandler(this, kMsgInfoReport, &KZServiceProvider::handleInfoReport);
  _processor->registerHandler(this, kMsgEventReport, &KZServiceProvider::handleEventReport);
  _processor->registerHandler(this, kMsgCDRReport, &KZServiceProvider::handleCDRReport);
  _processor->registerHandler(this, kMsgAIFaceDetectionResult, &KZServiceProvider::handleAIFaceDetectionResult);
  _processor->registerHandler(this, kMsgAISilenceSignResult, &KZServiceProvider::handleAISilenceSignResult);
  _processor->registerHandler(this, kMsgAIMotionDetectionResult, &KZServiceProvider::handleAIMotionDetectionResult);
  _processor->registerHandler(this, kMsgNetCauseMute, &KZServiceProvider::handleNetCauseMute);
  _processor->registerHandler(this, kMsgAudioInputException, &KZServiceProvider::handleAudioInputException);
  _processor->registerHandler(this, kMsgVideoInputException, &KZServiceProvider::handleVideoInputException);
  _processor->registerHandler(this, kMsgVTXStatusChange, &KZServiceProvider::handleVTXStatusChange);
  _processor->registerHandler(this, kMsgAiFaceRecv, &KZServiceProvider::handleAiFaceRecv);
  _processor->registerHandler(this, kMsgBroadcastRecv, &KZServiceProvider::handleBroadcastRecv);
  _processor->registerHandler(this, kMsgVideoStreamInfo, &KZServiceProvider::handleVideoStreamInfo);
  _processor->registerHandler(this, kMsgContentSceneChanged, &KZServiceProvider::handleContentSceneChanged);
  _processor->registerHandler(this, kMsgUnicastRecv, &KZServiceProvider::handleUnicastRecv);
}

namespace {

constexpr const char* kHandlerTag = "KZSRV";

}  // namespace

// The common first step of most handlers.
bool KZServiceProvider::hasListenerOrWarn() const {
  // Callers put this first in their condition, so without a listener the event is not even
  // decoded. The warning is written again for every event dropped this way.
  if (_listener) return true;
  KZPLAT::log(kHandlerTag, KZPLAT::kLogWarning, "Provider: no service listener");
  return false;
}

// False both when there is no conference manager and when the manager has no active conference.
// The manager is tested first because the second half dereferences it.
bool KZServiceProvider::hasActiveConference() const {
  return _conferenceManager && _conferenceManager->getActiveConference() != nullptr;
}

// With an active conference, the face result names the participant by URI.
void KZServiceProvider::replaceFaceTag(AI_FaceDetectionResult* result) const {
  // Without a manager or an active conference the pointer stays null and the result keeps the tag
  // it arrived with.
  Conference* conference = _conferenceManager ? _conferenceManager->getActiveConference() : nullptr;
  // The tag is overwritten, while tagIndex, the key of the lookup, stays in the result for the
  // listener.
  if (conference) result->tag = conference->getParticipantUri(result->tagIndex);
}

// The host's form of the send status: width, height and frame rate of each
// stream in turn.
std::vector<uint32_t> KZServiceProvider::vtxStatusList(const VTXStatusChangeParam& param) {
  // Builds one flat list with three slots for each stream, in stream order. Two streams of
  // 1280x720 at 30 and 640x360 without a frame rate give 1280, 720, 30, 640, 360, 0. The values of
  // stream i therefore start at index 3 * i.
  std::vector<uint32_t> list;
  list.reserve(param.streams.size() * 3);
  for (const KZPLAT::GenericMap& stream : param.streams) {
    // The order of these keys is the order the host reads, so a new key or a swap changes the
    // list's layout and the reserve above.
    for (const char* key : {"width", "height", "frameRate"}) {
      const bool present = stream.hasKey(key) && stream.getType(key) == KZPLAT::GenericMap::kTypeInteger;
      // A missing key, or one stored under another type, is written as 0 and not left out.
      // Skipping it would shift every later value and break the three-slot layout.
      list.push_back(present ? static_cast<uint32_t>(stream.getInteger(key)) : 0u);
    }
  }
  return list;
}

void KZServiceProvider::handleVideoSourceRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  VideoSourceRequestedParam param;
  // The order matters: the listener check comes first, and param holds usable values only once
  // readEventParam has returned true.
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  _listener->onVideoSourceRequested(param.id, param.key, param.width, param.height, param.frameRate);
  // Logged after the listener returns, so the line shows that the host has been told, not merely
  // that the event arrived.
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: handle video source request, key=%d, id=%s (%dx%d %fFPS)",
              param.key, param.id.c_str(), param.width, param.height, param.frameRate);
}

void KZServiceProvider::handleVideoSourceReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  VideoSourceReleasedParam param;
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  // Hands over the same two values that identify a source in the request, id and key, so the host
  // can match the release to it.
  _listener->onVideoSourceReleased(param.id, param.key);
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: handle video source release, key=%d, id=%s", param.key,
              param.id.c_str());
}

void KZServiceProvider::handleAudioSourceRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  AudioSourceRequestedParam param;
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  // An audio request carries no format, only the id and the key, unlike the video request with its
  // size and frame rate.
  _listener->onAudioSourceRequested(param.id, param.key);
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: handle audio source request, key=%d, id=%s", param.key,
              param.id.c_str());
}

void KZServiceProvider::handleAudioSourceReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  AudioSourceReleasedParam param;
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  _listener->onAudioSourceReleased(param.id, param.key);
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: handle audio source release, key=%d, id=%s", param.key,
              param.id.c_str());
}

void KZServiceProvider::handleAudioSinkRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  AudioSinkRequestedParam param;
  // Sinks follow the same steps as sources: no listener or an undecodable event ends the handler
  // before the host is called.
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  _listener->onAudioSinkRequested(param.id, param.key);
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: handle audio sink request, key=%d, id=%s", param.key,
              param.id.c_str());
}

void KZServiceProvider::handleAudioSinkReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  AudioSinkReleasedParam param;
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  _listener->onAudioSinkReleased(param.id, param.key);
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: handle audio sink release, key=%d, id=%s", param.key,
              param.id.c_str());
}

void KZServiceProvider::handleHowlingDetected(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  if (!hasListenerOrWarn()) return;
  // Tested on its own and not in one joint condition, so that a howling event dropped outside a
  // conference leaves a log line. The other microphone handlers drop theirs without one.
  if (!hasActiveConference()) {
    KZPLAT::log(kHandlerTag, KZPLAT::kLogWarning,
                "SProvider: handle howling, no active conference, ignore this event");
    return;
  }
  // Decoded only after both checks have passed, since an ignored event needs no record.
  HowlingDetectedParam param;
  if (!readEventParam(event, &param)) return;
  _listener->onHowlingDetected(param.detected);
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: handle howling (detected: %d) ", param.detected);
}

void KZServiceProvider::handleSetMicVolumeRequest(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  MicVolumeRequestParam param;
  // The volume request counts only during a conference. With a listener but no active conference
  // the event is dropped without a log line.
  if (!hasListenerOrWarn() || !hasActiveConference() || !readEventParam(event, &param)) return;
  _listener->onSetMicVolumeRequest(param.volumeDB);
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: handle set mic volume request (volumeDB: %d) ",
              param.volumeDB);
}

void KZServiceProvider::handleBestMicChangeRequest(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  BestMicChangeRequestParam param;
  // The three conditions run from left to right, from the plain pointer test to the decoding, and
  // the first that fails ends the handler.
  if (!hasListenerOrWarn() || !hasActiveConference() || !readEventParam(event, &param)) return;
  _listener->onBestMicChangeRequest(param.bestMic);
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: handle best mic change request (bestMic: %d) ",
              param.bestMic);
}

// Arrives many times a second: no log line, and the switch is checked first.
void KZServiceProvider::handleMicOutEnergyReport(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  if (!hasListenerOrWarn()) return;
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  // The switch is on by default: a missing key lets the reports through, and only a stored false
  // stops them. The hasKey test keeps get from being asked for a key that is not there.
  if (settings.hasKey("MicEnergyReport") && !settings.get<bool>("MicEnergyReport")) return;
  MicOutEnergyReport param;
  // The conference check and the decoding come after the switch, so a switched-off report costs
  // only the listener test and the settings lookup.
  if (!hasActiveConference() || !readEventParam(event, &param)) return;
  _listener->onMicOutEnergyReport(param.energy);
}

void KZServiceProvider::handleMicClippingDetected(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  MicClippingDetectedParam param;
  // The record is read only to make sure the event is well formed. None of its fields is used,
  // because the listener call takes no arguments.
  if (!hasListenerOrWarn() || !hasActiveConference() || !readEventParam(event, &param)) return;
  _listener->onMicClippingDetected();
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "handle mic clipping detected");
}

void KZServiceProvider::handleActiveAudioDeviceSrcChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  ActiveAudioDeviceSrcChanged param;
  if (!hasListenerOrWarn() || !hasActiveConference() || !readEventParam(event, &param)) return;
  // Only changes reported for session 0 go to the host; those of any other session end here
  // without a log line.
  if (param.sessionId != 0) return;
  _listener->onActiveAudioDeviceSrcChanged(param.source, static_cast<int32_t>(param.value));
}

void KZServiceProvider::handleInfoReport(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  if (!hasListenerOrWarn()) return;
  CDRParam param;
  // A failed read skips the listener call alone. The pool upkeep below still runs, whereas a
  // missing listener has already ended the handler and skips both.
  if (readEventParam(event, &param)) _listener->onInfoReport(param);
  KZPLAT::SharedPool& pool = KZPLAT::SharedPool::getInstance();
  // The info report doubles as the trigger for trimming the shared pool. The dumps on either side
  // show the pool just before and just after the trim, so their order must stay.
  pool.dump();
  pool.trim();
  pool.dump();
}

void KZServiceProvider::handleEventReport(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  EventReportParam param;
  // The listener is required here although it is not called: the report text goes to the log.
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: reportEPEvent=%s", param.report.c_str());
}

void KZServiceProvider::handleCDRReport(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  // The record is held by shared pointer, and readEventParam fills the pointer itself instead of
  // copying the map into a local object.
  std::shared_ptr<KZPLAT::GenericMap> record;
  if (!hasListenerOrWarn() || !readEventParam(event, &record)) return;
  // Gives up this handler's reference to the CDR manager, so record must not be used after this
  // line. Without a CDR manager the record is dropped.
  if (_cdrManager) _cdrManager->uploadCDR(std::move(record));
}

void KZServiceProvider::handleAIFaceDetectionResult(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  AI_FaceDetectionResult param;
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  // Must come before the listener call, which would otherwise see the tag set by the sender and
  // not the participant's URI.
  replaceFaceTag(&param);
  _listener->onAIFaceDetectionResult(param);
}

void KZServiceProvider::handleAISilenceSignResult(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  AI_SilenceSignResult param;
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  // The result is passed on as decoded; unlike the face results it needs no tag replacement.
  _listener->onAISilenceSignResult(param);
}

void KZServiceProvider::handleAIMotionDetectionResult(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  AI_MotionDetectionResult param;
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  // Needs no active conference, so motion results also reach the host outside a call.
  _listener->onAIMotionDetectionResult(param);
}

void KZServiceProvider::handleNetCauseMute(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  EventNetCauseMuteParam param;
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  // Read anew for every event, so a change of the setting takes effect with the next one. While it
  // is false the event changes nothing.
  if (!SDKSettingsManager::getInstance().settings().get<bool>("enableAutoTxMute")) return;
  // param.mute carries both directions, so the same line mutes and unmutes. The reason value 1
  // keeps these mutes distinct from those of handleAudioInputException, which passes 2.
  _conferenceManager->mute(param.confId, static_cast<MediaType>(param.media), param.mute, static_cast<MuteReason>(1));
}

void KZServiceProvider::handleAudioInputException(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  AudioInputExceptionParam param;
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  // The event names no conference, so -1 stands where handleNetCauseMute passes a conference id.
  // onAudioInputException writes 1 when input is missing and 0 when it is back: 1 mutes and 0
  // lifts the mute given for the same reason.
  _conferenceManager->mute(-1, static_cast<MediaType>(2), param.exception != 0, static_cast<MuteReason>(2));
}

void KZServiceProvider::handleVideoInputException(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  VideoInputExceptionParam param;
  if (!hasListenerOrWarn() || !readEventParam(event, &param)) return;
  // Lost video input is only reported to the host, whereas the audio counterpart acts on the
  // conference manager and does not call the listener.
  _listener->onVideoInputException(param.key, param.exception);
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: handle VideoInExcpetion (key=%d, expection=%d)", param.key,
              param.exception);
}

// The rows from here on have no listener check of their own: a missing
// listener only skips the listener call.
void KZServiceProvider::handleVTXStatusChange(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  VTXStatusChangeParam param;
  if (!readEventParam(event, &param)) return;
  // The list is built only when a listener exists. It has three entries for each stream, so an
  // event without streams still makes the call, with an empty list.
  if (_listener) _listener->onVTXStatusChange(param.procId, param.value, vtxStatusList(param));
}

void KZServiceProvider::handleAiFaceRecv(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  AiFaceRecvParam param;
  if (!readEventParam(event, &param)) return;
  const uint8_t seq = param.result.seq;
  // Thins out the log. The sequence number has eight bits, and of its 256 values only 0, 1, 2 and
  // the multiples of 30 from 30 to 240 are logged, eleven in all. The condition affects the log
  // line alone; every result goes on below.
  if (seq < 3 || seq % 30 == 0) {
    KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "AiFaceRecv type=%d seq=%d num=%d", param.result.type, seq,
                static_cast<int32_t>(param.result.faces.size()));
  }
  // Applied to the record in place before it is handed over, as in handleAIFaceDetectionResult.
  replaceFaceTag(&param.result);
  if (_listener) _listener->onAiFaceRecv(param.result);
}

void KZServiceProvider::handleBroadcastRecv(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  BroadcastRecvParam param;
  if (!readEventParam(event, &param)) return;
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "BroadcastRecv type=%d, msg=%s", param.type, param.msg.c_str());
  // Only type 0 goes to the host; other types end with the log line. The message is encoded by
  // data and size, so bytes that are not text, zero bytes included, survive the trip as a string.
  // The log line above prints it as a C string and stops at the first zero byte.
  if (param.type == 0 && _listener) _listener->onBroadcastRecv(KZPLAT::base64Encode(param.msg.data(), param.msg.size()));
}

void KZServiceProvider::handleVideoStreamInfo(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZME::VideoStreamInfo param;
  if (!readEventParam(event, &param)) return;
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "VideoStreamInfo pid=%d orig_w=%d orig_h=%d", param.sourceId,
              param.origWidth, param.origHeight);
  // The media engine's own record is passed through without conversion, so a change to that type
  // reaches the listener's interface directly.
  if (_listener) _listener->onVideoStreamInfo(param);
}

void KZServiceProvider::handleContentSceneChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  ContentSceneChangedParam param;
  if (!readEventParam(event, &param)) return;
  KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "ContentSceneChangedParam ssrc=%d scene=%d", param.ssrc, param.scene);
  // The two receivers are independent: either may be absent without keeping the scene from the
  // other. The conference manager also gets the SSRC, while the content client gets the scene
  // alone.
  if (_conferenceManager) {
    _conferenceManager->onContentSceneChanged(static_cast<uint32_t>(param.ssrc), static_cast<int32_t>(param.scene));
  }
  if (_contentApClientManager) _contentApClientManager->changeContentSceneMode(static_cast<int32_t>(param.scene));
}

void KZServiceProvider::handleUnicastRecv(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  UnicastRecvParam param;
  if (!readEventParam(event, &param)) return;
  KZPLAT::GenericMap message;
  // Decoding takes two steps: the event yields a string, and readUnicastMessage turns that string
  // into the map. If either fails, the message is dropped and the host hears nothing. The parsing
  // runs even without a listener, because it stands first in the condition.
  if (readUnicastMessage(param.longString, message) && _listener) _listener->onUnicastRecv(message);
}

void KZServiceProvider::handleCheckKZContextStatus() {
  // Runs as a plain task with no event to decode, so the listener check is its only condition.
  if (hasListenerOrWarn()) _listener->onCheckKZContextStatus();
}

void KZServiceProvider::handleExStreamStateChanged(ExStreamState state) {
  // The host is told first and the conference manager second. A missing listener does not keep the
  // state from the manager.
  if (_listener) _listener->onExStreamStateChanged(state);
  _conferenceManager->onExstreamStateChanged(state);
}

void KZServiceProvider::handleExStreamVideoReceived(ExStreamVideoInfo info) {
  // The info is taken by value, so the task does not depend on the object the stream manager
  // passed to onExStreamVideoReceived.
  if (_listener) _listener->onExStreamVideoReceived(info);
}

void KZServiceProvider::handleExStreamVideoRemoved(ExStreamVideoInfo info) {
  // Counterpart of handleExStreamVideoReceived, with the same kind of record, so the host can tell
  // which stream has gone.
  if (_listener) _listener->onExStreamVideoRemoved(info);
}

// Has no effect beyond the log line, which appears only once the service thread gets to the task.
// A gap in these lines therefore hints at a blocked thread.
void KZServiceProvider::handleHeartbeat() { KZPLAT::log(kHandlerTag, KZPLAT::kLogInfo, "SProvider: handleHeartbeat"); }

// A validation asked for while an earlier one has not completed reuses the
// earlier manager and so its proxy parameters.
void KZServiceProvider::handleValidateSocksProxy(std::string host, int32_t port, std::string user,
                                                 std::string password) {
  if (!_socksManager) _socksManager = std::make_unique<KZPLAT::RTCSocket::SocksSocketManager>(host, port, user, password);
  // Called for a new and for a reused manager alike. The provider passes itself as the receiver of
  // the outcome, which comes back through onSocksProxyValidateCompleted and from there to
  // handleSocksProxyValidateCompleted.
  _socksManager->startValidation(this);
}

void KZServiceProvider::handleSocksProxyValidateCompleted(std::string result) {
  KZPLAT::log(kHandlerTag, KZPLAT::kLogWarning, "KZServiceProvider::handleSocksProxyValidateCompleted");
  // The host gets the result whatever it says; success and failure are not told apart here.
  if (_listener) _listener->onSocksProxyValidateResult(result);
  // Closes the cycle: with the pointer empty, the next validation builds a manager from its own
  // parameters. Without this every later request would go on using the first proxy. It is done in
  // this task and not in onSocksProxyValidateCompleted, which the manager itself calls.
  _socksManager.reset();
}

}  // namespace KZSERVICE
