// The provider's side of the engine, analysis, report, statistics,
// media-file, external-stream and SOCKS callbacks: records are copied out
// and posted; the few direct relays call the listener on the reporting
// thread. Every entry from a foreign thread passes the relay gate, so none
// reaches a provider that is being destroyed.

#include <array>

#include "kzplat/src/Log.h"
#include "media_engine/src/AI/AIParam.h"
#include "service/src/common/AIModule.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZServiceProvider.h"

namespace KZSERVICE {

namespace {
// Takes callbacks from the engine and its helpers and carries them to the service thread or
// straight to the listener. Most copy their arguments into an event record and hand it to publish,
// which queues it under a message name for the handler bound to that name. Others post a member
// function to the processor's work queue, and a few wait there until it has run. Where a
// RelayScope is taken it comes first, and a closed gate ends the call before the listener, the
// processor or a module is used. The CPU callback also keeps a running count between calls.
constexpr const char* kRelayTag = "KZSRV";
// CPU load from which face detection is skipped, and the consecutive lower
// readings after which it resumes.
constexpr int kProvFaceDetectCpuLimit = 86;
// Counted in readings, not in time, so the real delay depends on how often the CPU load is
// reported.
constexpr int32_t kProvFaceDetectResumeReadings = 5;

// Copies the engine's result field by field into the service's own type, so the posted event does
// not refer to the engine's parameter. A field added to both types must be added here too, or it
// arrives with its default value.
AI_FaceDetectionResult provFaceResultOf(const KZME::AIParam& param) {
  AI_FaceDetectionResult result;
  result.tag = param.tag;
  result.tagIndex = param.tagIndex;
  result.type = param.type;
  result.seq = param.seq;
  result.faces = param.faces;
  return result;
}
}  // namespace

// Queues one record as an event under the given name. The scope lives until the function returns,
// so it covers the posting as well as the test. When the gate is closed the record is dropped
// silently and the caller is not told.
template <class T>
void KZServiceProvider::publish(const char* name, const T& record, bool urgent) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  // The urgent path serves the input exceptions and the video sink changes; the other callers pass
  // false.
  if (urgent) {
    _processor->postUrgent(makeServiceEvent(name, record), nullptr);
  } else {
    _processor->post(makeServiceEvent(name, record), nullptr);
  }
}

// ---- ConferenceManagerCallback ------------------------------------------------

void KZServiceProvider::onCallStart(int32_t callIndex, std::string meetingId) {
  KZPLAT::log(kRelayTag, KZPLAT::kLogDebug, "SProvider: call start, cid=%d, mid = %s", callIndex, meetingId.c_str());
  if (_aiModule) _aiModule->enterCallMode();
  // The id is moved from here, so this has to stay behind the log line that reads it.
  KZPLAT::EventReportManager::getInstance().setMeetingId(std::move(meetingId));
}

void KZServiceProvider::onCallEnd(int32_t callIndex, std::string meetingId) {
  KZPLAT::log(kRelayTag, KZPLAT::kLogDebug, "SProvider: call end, cid=%d, mid = %s", callIndex, meetingId.c_str());
  // Only the end of the active conference resets anything. If call 2 ends while call 1 is active,
  // the AI module stays in call mode and the meeting id is kept. The conference must still count
  // as active when this runs, or the reset below is skipped.
  if (!_conferenceManager || !_conferenceManager->isActiveConference(callIndex)) return;
  if (_aiModule) _aiModule->exitCallMode();
  // A fixed default replaces the id, so that reports made after the call are not booked to the
  // meeting that has ended.
  KZPLAT::EventReportManager::getInstance().setMeetingId("meetingIdDefault");
}

// ---- Device proxy -----------------------------------------------------------------

void KZServiceProvider::onVideoSourceRequested(const std::string& sourceId, int32_t sourceKey, uint32_t width,
                                               uint32_t height, float frameRate) {
  // The id is copied into the record because the handler reads it later, on the service thread,
  // when the caller's string may be gone.
  VideoSourceRequestedParam param;
  param.id = sourceId;
  param.key = sourceKey;
  // The engine reports unsigned sizes while the record holds signed ones, hence the explicit casts
  // here and below.
  param.width = static_cast<int32_t>(width);
  param.height = static_cast<int32_t>(height);
  param.frameRate = frameRate;
  publish(kMsgVideoSourceRequested, param, false);
}

void KZServiceProvider::onVideoSourceReleased(const std::string& sourceId, int32_t sourceKey) {
  // The temporary record lives until publish returns, and by then the event has been made from it.
  publish(kMsgVideoSourceReleased, VideoSourceReleasedParam{sourceId, sourceKey}, false);
}

void KZServiceProvider::onVideoInputException(int32_t sourceKey, bool noInput) {
  // Urgent, unlike the source requests and releases, so a lost or returning input does not take
  // the ordinary path behind them.
  publish(kMsgVideoInputException, VideoInputExceptionParam{sourceKey, noInput}, true);
}

void KZServiceProvider::onVideoSinkRequested(const std::string& sourceId, int32_t sourceKey, int32_t v1, int32_t v2,
                                             int32_t v3, int32_t v4, int32_t v5, int32_t v6) {
  // The render source's key names the session; a receive stream registers
  // as (participant, width, height, original width, original height, SSRC).
  (void)v6;
  // The generic values v1 to v5 get their meaning here. A stream registered as (7, 640, 360, 1280,
  // 720, SSRC) gives pid 7, width 640, height 360, sinkWidth 1280 and sinkHeight 720; the SSRC is
  // left out of the record.
  VideoSinkRequestedParam param;
  param.id = sourceId;
  param.key = sourceKey;
  param.pid = v1;
  param.width = v2;
  param.height = v3;
  param.sinkWidth = v4;
  param.sinkHeight = v5;
  publish(kMsgVideoSinkRequested, param, true);
}

void KZServiceProvider::onVideoSinkReleased(const std::string& sourceId, int32_t sourceKey) {
  // Takes the same urgent path as the request. If the two used different paths, a release could be
  // handled out of order with the request it belongs to.
  publish(kMsgVideoSinkReleased, VideoSinkReleasedParam{sourceId, sourceKey}, true);
}

void KZServiceProvider::onVideoFrameReady(const std::string& sourceId, int32_t sourceKey,
                                          const std::shared_ptr<KZPLAT::Sample>& sample, uint32_t width,
                                          uint32_t height, uint64_t ptsMs, int32_t format) {
  // Frames are not queued: the listener runs on the thread that delivers them, and the scope is
  // held for the whole call. A slow listener therefore holds up frame delivery.
  RelayScope scope(_relayGate);
  if (!scope) return;
  _listener->onVideoFrameReady(sourceId, sourceKey, sample, width, height, ptsMs, format);
}

void KZServiceProvider::onAudioSourceRequested(const std::string& sourceId, int32_t sourceKey) {
  publish(kMsgAudioSourceRequested, AudioSourceRequestedParam{sourceId, sourceKey}, false);
}

void KZServiceProvider::onAudioSourceReleased(const std::string& sourceId, int32_t sourceKey) {
  publish(kMsgAudioSourceReleased, AudioSourceReleasedParam{sourceId, sourceKey}, false);
}

void KZServiceProvider::onAudioInputException(int32_t sourceKey, bool noInput) {
  AudioInputExceptionParam param;
  param.key = sourceKey;
  // The record stores a number and not a bool; handleAudioInputException treats any value but 0 as
  // missing input and mutes.
  param.exception = noInput ? 1 : 0;
  publish(kMsgAudioInputException, param, true);
}

void KZServiceProvider::onAudioSinkRequested(const std::string& sourceId, int32_t sourceKey) {
  publish(kMsgAudioSinkRequested, AudioSinkRequestedParam{sourceId, sourceKey}, false);
}

void KZServiceProvider::onAudioSinkReleased(const std::string& sourceId, int32_t sourceKey) {
  publish(kMsgAudioSinkReleased, AudioSinkReleasedParam{sourceId, sourceKey}, false);
}

// ---- Analysis chains ----------------------------------------------------------------

void KZServiceProvider::onAIFaceDetectionResult(bool flag, const KZME::AIParam& result) {
  (void)flag;
  publish(kMsgAIFaceDetectionResult, provFaceResultOf(result), false);
}

void KZServiceProvider::onAIFaceTrackResult(bool flag, const KZME::AIParam& result) {
  (void)flag;
  // Tracking results use the same message name as detection results, so one handler serves both
  // and the listener can tell them apart only by the fields of the result.
  publish(kMsgAIFaceDetectionResult, provFaceResultOf(result), false);
}

void KZServiceProvider::onAIMotionDetectionResult(bool motion, int32_t lumaLevel,
                                                  const std::shared_ptr<KZPLAT::Sample>& frame) {
  AI_MotionDetectionResult result;
  result.motion = motion;
  result.lumaLevel = lumaLevel;
  // Hands over the shared pointer, so the event needs no copy of the pixels.
  result.frame = frame;
  publish(kMsgAIMotionDetectionResult, result, false);
}

void KZServiceProvider::onEVBiasChange(int32_t bias) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  // The listener is looked at only after the gate has let the call in. The bias change is then
  // passed on at once, on the reporting thread, without an event.
  if (!_listener) {
    KZPLAT::log(kRelayTag, KZPLAT::kLogWarning, "Provider: no service listener");
    return;
  }
  _listener->onEVBiasChange(bias);
  KZPLAT::log(kRelayTag, KZPLAT::kLogDebug, "SProvider: handle EVBiasChange (%d)", bias);
}

// From the AI module, on "KZSRV_PROC".
void KZServiceProvider::onFaceDetectionAvailable(bool available) {
  RelayScope scope(_relayGate);
  // A missing listener is passed over without the warning that the exposure callbacks write.
  if (!scope || !_listener) return;
  _listener->onFaceDetectionAvailable(available);
}

void KZServiceProvider::onEVBiasReset() {
  RelayScope scope(_relayGate);
  if (!scope) return;
  if (!_listener) {
    KZPLAT::log(kRelayTag, KZPLAT::kLogWarning, "Provider: no service listener");
    return;
  }
  _listener->onEVBiasReset();
  KZPLAT::log(kRelayTag, KZPLAT::kLogDebug, "SProvider: handle EVBiasReset");
}

void KZServiceProvider::onVideoInputAbnormalDetected(bool bFrozen, bool bPureColor) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  KZPLAT::log(kRelayTag, KZPLAT::kLogDebug, "SProvider: onVideoInputAbnormalDetected bFrozen=%d bPureColor=%d",
              bFrozen ? 1 : 0, bPureColor ? 1 : 0);
  _listener->onVideoInputAbnormalDetected(bFrozen, bPureColor);
}

void KZServiceProvider::onSilenceSignPhotoTaken() {
  RelayScope scope(_relayGate);
  if (!scope) return;
  // The AI module is not called from the reporting thread; its method is posted to the service
  // queue.
  KZPLAT_POST(*_processor->getWorkQueue(), false, _aiModule.get(), &AIModule::onSliceSignPhotoTaken);
}

void KZServiceProvider::onSilenceSignResult(const AI_SilenceSignResult& result) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  KZPLAT::log(kRelayTag, KZPLAT::kLogInfo, "SProvider: onSilenceSignResult result");
  // Posted directly and not through publish, since this method already holds a scope that must
  // also cover the stop below.
  _processor->post(makeServiceEvent(kMsgAISilenceSignResult, result), nullptr);
  // The result is posted before the stop, so the last result is on its way to the listener before
  // the module is told to end. Earlier results leave the module running.
  if (result.last) KZPLAT_POST(*_processor->getWorkQueue(), false, _aiModule.get(), &AIModule::stopSilenceSign);
}

// ---- Event report manager, engine configuration, SDK utility holder ------------------

void KZServiceProvider::onEventReportNew(std::vector<KZPLAT::EventSummary> summaries) {
  EventReportNewParam param;
  // The list arrives by value and is moved into the record, which saves one copy; publish then
  // makes the event from the record.
  param.summaries = std::move(summaries);
  publish(kMsgEventReportNew, param, false);
}

void KZServiceProvider::onEventReport(std::string json) {
  EventReportParam param;
  param.report = std::move(json);
  publish(kMsgEventReport, param, false);
}

// Shared by the log and dump uploads: kind 0 stands for a log and 1 for a dump. It returns true
// even when the gate is closed and nothing was requested, so the result does not say whether the
// host was asked. logFormat must contain exactly one %s, which takes the path.
bool KZServiceProvider::callListenerUpload(int32_t kind, const std::string& path, const char* logFormat) {
  RelayScope scope(_relayGate);
  if (!scope) return true;
  KZPLAT::log(kRelayTag, KZPLAT::kLogInfo, logFormat, path.c_str());
  _listener->onUploadFileRequest(kind, path);
  return true;
}

// The reason text travels in the argument where the overload below passes a path, also with kind
// 0, so the host sees both as the same kind of request.
void KZServiceProvider::uploadLog(std::string reason) { callListenerUpload(0, reason, "SProvider: uploadLog %s"); }

bool KZServiceProvider::uploadLog(const std::string& path) {
  return callListenerUpload(0, path, "SProvider: uploadLog %s");
}

bool KZServiceProvider::uploadDump(const std::string& path) {
  return callListenerUpload(1, path, "SProvider: uploadDump %s");
}

// ---- Statistics collector ----------------------------------------------------------

void KZServiceProvider::onStatisticsUpdated(const CollectedStatistics* statistics) { (void)statistics; }

void KZServiceProvider::onCpuUsageUpdated(int cpuUsage) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  // The limit itself counts as high: 86 skips face detection, 85 is a low reading. A single high
  // reading is enough to skip, and it clears the count, so the low readings must start again from
  // one.
  if (cpuUsage >= kProvFaceDetectCpuLimit) {
    _lowCpuCount = 0;
    // The reporting thread waits until the service thread has run skipFD, so the setting is in
    // force when this returns. The service thread must be free to take the task.
    KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _aiModule.get(), &AIModule::skipFD, true);
    return;
  }
  // The count stops at the limit and so cannot overflow during long quiet periods. With readings
  // 90, 80, 80, 80, 80, 80 detection is skipped at the first and resumes at the fifth 80. With 90,
  // 80, 80, 90 the count falls back to 0 and detection stays off.
  if (_lowCpuCount < kProvFaceDetectResumeReadings) ++_lowCpuCount;
  if (_lowCpuCount >= kProvFaceDetectResumeReadings) {
    // Once the count has reached the limit, each further low reading posts this again, repeating
    // the same value.
    KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _aiModule.get(), &AIModule::skipFD, false);
  }
}

// ---- Media-file source ----------------------------------------------------------------

void KZServiceProvider::onMediaFileEvent(int32_t eventCode, const MediaFileEventInfo& info) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  // The event details are flattened into eight words, since the listener takes plain integers.
  // Their order is set by toWords and must be kept in the call below.
  const std::array<int32_t, 8> w = info.toWords();
  _listener->onMediaFileEvent(eventCode, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}

void KZServiceProvider::onMediaFileStart(bool hasAudio, bool hasVideo) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  // The conference manager is used on the service thread only, and the source waits here until it
  // has taken the start. The scope stays held throughout the wait.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::mediaFileStart, hasAudio, hasVideo);
}

void KZServiceProvider::onMediaFileStop(bool hasAudio, bool hasVideo) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  // Waits in the same way, so when this returns the conference manager has finished handling the
  // stop and the source can go on.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::mediaFileStop, hasAudio, hasVideo);
}

// ---- External stream manager and SOCKS manager ----------------------------------------

void KZServiceProvider::onExStreamStateChanged(const ExStreamState& state) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  // The handler takes the state by value, so it does not work on the stream manager's own object
  // when it runs later.
  KZPLAT_POST(*_processor->getWorkQueue(), true, this, &KZServiceProvider::handleExStreamStateChanged, state);
}

void KZServiceProvider::onExStreamVideoReceived(const ExStreamVideoInfo& info) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  KZPLAT_POST(*_processor->getWorkQueue(), true, this, &KZServiceProvider::handleExStreamVideoReceived, info);
}

void KZServiceProvider::onExStreamVideoRemoved(const ExStreamVideoInfo& info) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  // Goes to the same queue and with the same flag as onExStreamVideoReceived, so a removal does
  // not take a different route from the arrival before it.
  KZPLAT_POST(*_processor->getWorkQueue(), true, this, &KZServiceProvider::handleExStreamVideoRemoved, info);
}

void KZServiceProvider::onSocksProxyValidateCompleted(const std::string& result) {
  RelayScope scope(_relayGate);
  if (!scope) return;
  KZPLAT::log(kRelayTag, KZPLAT::kLogWarning, "KZServiceProvider::onSocksProxyValidateCompleted");
  // Only forwards the result. The listener call and the release of the SOCKS manager are left to
  // the posted task, on the thread where handleValidateSocksProxy also works with that manager.
  KZPLAT_POST(*_processor->getWorkQueue(), false, this, &KZServiceProvider::handleSocksProxyValidateCompleted,
              result);
}

}  // namespace KZSERVICE
