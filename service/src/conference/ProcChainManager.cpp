/*
 * Owns one AV session's media chains and the RTCP sessions they share, one for audio and one for
 * video. An open call stamps the session id on the record, finds or creates the RTCP session of
 * that kind, builds the chain through a factory and then links the chains that need each other. A
 * timer carries the chains' RTP statistics into RTCP reports, and received reports come back as
 * messages that go to the chains and set the lip-sync offset. Chains hold plain pointers to
 * siblings and RTCP sessions, so links are cut first, then chains close, then sessions go. No
 * method here takes a lock: calls must not overlap with the timer and message handlers, which use
 * the same maps.
 */
#include "service/src/conference/ProcChainManager.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/EventReport.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/ControlMessageRecords.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/include/StatisticsText.h"
#include "media_engine/src/Network/MeUtil.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/AVSessionProxy.h"

namespace KZSERVICE {
namespace {

constexpr char chainManagerLogTag[] = "KZSRV";
// The chains' whole statistics text, 7 KB in an 8-party call, is a
// diagnostic: every 3 s it was a tenth of that call's log.
constexpr uint64_t chainManagerStatisticsDumpIntervalMs = 10000;
// The shortest span the chains' report rates are measured over.
constexpr uint64_t chainManagerReportWindowMs = 1000;
// Offsets closer than this to the last one handed to the receive chain are
// not worth a lip-sync change.
constexpr int64_t avSyncOffsetDeadbandMs = 10;

// Sender reports stamp their RTP time on the codec's clock (the payload
// type's rate for audio, 90 kHz for video) also where the media packets carry
// milliseconds (a record rate of 1000): a report converted by the record's
// rate mixes the two units, and the offset then runs away by tens of
// thousands of ms a second.
constexpr uint32_t videoReportClockRate = 90000;
// Turns the payload type's kHz into Hz, for example 48 into 48000. A type without a positive rate
// gives 0, which applyAvSyncOffset takes as "no audio clock known" and then leaves lip sync alone.
uint32_t audioReportClockRate(const KZME::BasicParam& basic) {
  const int kHz = KZNW::MeUtil::getSampleRateByPt(basic.localPayloadType);
  return kHz > 0 ? static_cast<uint32_t>(kHz) * 1000u : 0u;
}

// Keeps each stream's key and only the rtp part of its record, the form sendReport takes. It is a
// template because the audio and video record types differ and share just that member.
template <class Statistics>
KZNW::RtpStatisticsMap rtpStatisticsOfStreams(const std::map<uint32_t, Statistics>& streams) {
  KZNW::RtpStatisticsMap out;
  for (const auto& entry : streams) out.emplace(entry.first, entry.second.rtp);
  return out;
}

// The event message's fields are narrower than the summary's: a value out of
// range is sent as the nearest one the field holds rather than wrapped.
template <class Narrow>
Narrow saturatedEventField(int32_t value) {
  // Both limits are applied in 64 bits before the cast, so the cast can't wrap. For a 16-bit field
  // 70000 becomes 65535 and -1 becomes 0; for an 8-bit field 300 becomes 255.
  return static_cast<Narrow>(std::min<int64_t>(std::max<int64_t>(value, 0), std::numeric_limits<Narrow>::max()));
}

// The event id and the period's count travel in the two 16-bit fields, the
// level (0..2) in the 8-bit one.
KZME::EventInfo toEventInfo(const KZPLAT::EventSummary& summary) {
  KZME::EventInfo info;
  info.value1 = saturatedEventField<uint16_t>(summary.eventId);
  info.value8 = saturatedEventField<uint8_t>(summary.level);
  info.value2 = saturatedEventField<uint16_t>(summary.count);
  info.text = summary.details;
  return info;
}

// Writes the same flag into every record of the list; it does not single out the first one.
// dumpStatistics passes the manager's own statistics flag here.
template <class Record>
void markReportsFirst(std::vector<Record>* records, bool flag) {
  for (Record& record : *records) record.isFirst = flag;
}

}  // namespace

// The manager builds chains only through these pointers, so a different set replaces how every
// chain is made without touching the open and close logic.
ProcChainFactories ProcChainFactories::engine() {
  ProcChainFactories factories;
  factories.audioSend = &KZME::createAudioSendProcChain;
  factories.audioRecv = &KZME::createAudioRecvProcChain;
  factories.videoSend = &KZME::createVideoSendProcChain;
  factories.videoRecv = &KZME::createVideoRecvProcChain;
  factories.h224 = &KZME::createH224ProcChain;
  return factories;
}

// msgProcessor is used at once and again in the destructor, so it must not be null and must
// outlive the manager. callbacks is not owned; where it is null, the RTCP sessions are simply
// created without an observer.
ProcChainManager::ProcChainManager(int callId, int sessionId, KZMessageProcessor* msgProcessor,
                                   AVSessionProxy* callbacks, bool statisticsFlag)
    : _callId(callId),
      _sessionId(sessionId),
      _callbacks(callbacks),
      _msgProcessor(msgProcessor),
      _statisticsFlag(statisticsFlag) {
  _msgProcessor->registerHandler(this, kMsgRtcpReportReceived, &ProcChainManager::handleRtcpReportReceived);
  _msgProcessor->registerHandler(this, kMsgNoMediaUseTcp, &ProcChainManager::handleNoMediaUseTcp);
  // Runs on the message processor's work queue. rtcpTimerHandler does not arm the timer again
  // itself, and the id is kept so that the destructor can cancel it.
  _reportTimer = KZPLAT_POST_TIMER(*_msgProcessor->getWorkQueue(), kReportIntervalMs, true, this,
                                   &ProcChainManager::rtcpTimerHandler);
}

// The order matters. First the sources of new calls into this object end (handlers, timer), then
// the chains and sessions are taken down, and only then are tasks still queued for this object
// removed.
ProcChainManager::~ProcChainManager() {
  _msgProcessor->unregisterHandlers(this);
  if (_reportTimer) _msgProcessor->getWorkQueue()->cancelTimer(_reportTimer);
  _reportTimer = nullptr;
  // Running chains keep pointers to their siblings: drop the links before
  // any of them goes.
  unlinkProcChains(PROCID_ALL);
  // Chains go before the RTCP sessions, because each media chain was given a plain pointer to its
  // session when it was created and may use it until it has stopped.
  closeAllEntries();
  releaseRtcpSessions();
  _msgProcessor->getWorkQueue()->removeTasksOf(this);
}

// ---- Chains by id -----------------------------------------------------------

KZME::IProcChain* ProcChainManager::getProcChain(int procId) {
  // Uses find rather than the index operator, which would add an empty entry for an id that isn't
  // open. PROCID_ALL is never a key, so it gives null here; callers that accept it handle it
  // themselves.
  auto it = _procChains.find(procId);
  return it == _procChains.end() ? nullptr : it->second.get();
}

// This cast and those in the accessors below are unchecked. They hold because openProcChain stores
// under each id only the chain kind that belongs to it; an entry of another kind would be
// undefined behaviour. The result is null when the chain isn't open.
KZME::IAudioSendProcChain* ProcChainManager::atx() {
  return static_cast<KZME::IAudioSendProcChain*>(getProcChain(PROCID_ATX));
}
KZME::IAudioRecvProcChain* ProcChainManager::arx() {
  return static_cast<KZME::IAudioRecvProcChain*>(getProcChain(PROCID_ARX));
}
KZME::IVideoSendProcChain* ProcChainManager::vtx() {
  return static_cast<KZME::IVideoSendProcChain*>(getProcChain(PROCID_VTX));
}
KZME::IVideoRecvProcChain* ProcChainManager::vrx() {
  return static_cast<KZME::IVideoRecvProcChain*>(getProcChain(PROCID_VRX));
}
// The H.224 chain is stored under PROCID_FECCTX, also when it was opened through PROCID_FECCRX, so
// this is the one lookup for both directions.
KZME::IMessageProcChain* ProcChainManager::h224() {
  return static_cast<KZME::IMessageProcChain*>(getProcChain(PROCID_FECCTX));
}

// ---- Opening and updating -----------------------------------------------------

namespace {

// The record as the chain's own kind, or null (logged) for no record or a
// record of another chain.
template <class Param>
Param* chainRecordOf(const std::shared_ptr<KZME::ProcChainParam>& param, const char* operation, int procId,
                   int sessionId) {
  // A dynamic_cast of a null pointer gives null, so the one test below covers both a missing
  // record and one of the wrong kind. The result points into the caller's shared record and is
  // valid only as long as that is held.
  Param* typed = dynamic_cast<Param*>(param.get());
  if (typed == nullptr) {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogError, "%s procChain %s ignored, no matching record (session: %d)",
                operation, getProcIdName(procId), sessionId);
  }
  return typed;
}

}  // namespace

// Picks the record type and factory by id. The record is changed in place (at least its session
// id), so a caller that shares it sees the change. An unknown id opens nothing, and a mismatched
// record is logged and ignored.
void ProcChainManager::openProcChain(std::shared_ptr<KZME::ProcChainParam> param, int procId) {
  switch (procId) {
    case PROCID_ATX:
      if (auto* p = chainRecordOf<KZME::AudioSendParam>(param, "open", procId, _sessionId)) {
        openMediaChain<KZME::IAudioSendProcChain>("ATX", PROCID_ATX, kAudio, *p,
                                                  static_cast<KZME::IAudioSendProcChainCallbacks*>(_callbacks),
                                                  _factories.audioSend);
        // The receive side has to know whether the local microphone is muted, and that state
        // arrives only with the send record. If ARX is open it is updated at once; otherwise the
        // value is kept for its next update.
        applySendMuteToARX(p->mute);
      }
      break;
    case PROCID_ARX:
      if (auto* p = chainRecordOf<KZME::AudioRecvParam>(param, "open", procId, _sessionId)) {
        // The clock comes from the receive record because lip sync converts the RTP times of
        // reports about received audio. updateProcChain sets it again, since a new payload type
        // may run at another rate.
        _audioClockRate = audioReportClockRate(p->basic);
        openMediaChain<KZME::IAudioRecvProcChain>("ARX", PROCID_ARX, kAudio, *p,
                                                  static_cast<KZME::IAudioRecvProcChainCallbacks*>(_callbacks),
                                                  _factories.audioRecv);
      }
      break;
    case PROCID_VTX:
      if (auto* p = chainRecordOf<KZME::VideoSendParam>(param, "open", procId, _sessionId)) {
        openMediaChain<KZME::IVideoSendProcChain>("VTX", PROCID_VTX, kVideo, *p,
                                                  static_cast<KZME::IVideoSendProcChainCallbacks*>(_callbacks),
                                                  _factories.videoSend);
        // Replays a value that setVTXExtraParam was given earlier, perhaps before any video send
        // chain existed. Zero stands for "nothing to replay", so an explicit 0 is not sent to a
        // new chain.
        if (_vtxExtraValue != 0) setVTXExtraParam(_vtxExtraValue);
      }
      break;
    case PROCID_VRX:
      if (auto* p = chainRecordOf<KZME::VideoRecvParam>(param, "open", procId, _sessionId)) {
        openMediaChain<KZME::IVideoRecvProcChain>("VRX", PROCID_VRX, kVideo, *p,
                                                  static_cast<KZME::IVideoRecvProcChainCallbacks*>(_callbacks),
                                                  _factories.videoRecv);
      }
      break;
    case PROCID_FECCTX:
    // Both far-end camera control ids lead to one shared chain. Opening the second after the first
    // therefore updates it rather than creating another.
    case PROCID_FECCRX:
      if (auto* p = chainRecordOf<KZME::H224Param>(param, "open", procId, _sessionId)) openH224TX(*p);
      break;
    default:
      break;
  }
  // Run after every open, whichever chain it was, since the new chain may complete a pair: with
  // VRX already open, opening ARX is what lets the two be linked. Setting an existing link again
  // just hands over the same pointer.
  linkProcChains();
}

// The RTCP session is found or created before the chain because the factory needs its pointer; ATX
// and ARX share the audio one, VTX and VRX the video one. If the chain is already open it stays as
// it is and does not get the new record, yet the shared RTCP session has by then been updated from
// it. Use updateProcChain to change an open chain.
template <class Chain, class Param, class Callbacks>
void ProcChainManager::openMediaChain(const char* name, int procId, int kind, Param& param, Callbacks* callbacks,
                                      std::unique_ptr<Chain> (*factory)(const Param&, Callbacks*,
                                                                        KZNW::IRTCPSession*)) {
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "=====> ProcChainManager::open%s enter (session: %d)", name, _sessionId);
  // Must come before the RTCP session is fetched: rtcpSessionParam builds the session's name from
  // this field.
  param.basic.sessionID = _sessionId;
  KZNW::IRTCPSession* session = getOrCreateRtcpSession(param.basic, kind);
  if (_procChains.count(procId) != 0) {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "%s procChain alreay opened (session: %d)", name, _sessionId);
  } else {
    std::unique_ptr<Chain> chain = factory(param, callbacks, session);
    // Keeps the rule that the map holds no null chains. startOrStop and closeEntry call through
    // entries without a check, so a failed factory must leave the id unopened.
    if (chain) _procChains[procId] = std::move(chain);
  }
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "=====> ProcChainManager::open%s exit (session: %d)", name, _sessionId);
}

// Unlike the media chains, a second open passes the new record on to the existing chain, as both
// far-end camera control ids arrive here. There is no RTCP session for this chain, so the factory
// takes only the record and the callbacks.
void ProcChainManager::openH224TX(KZME::H224Param& param) {
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "=====> ProcChainManager::openH224TX enter (session: %d)", _sessionId);
  param.basic.sessionID = _sessionId;
  if (KZME::IMessageProcChain* chain = h224()) {
    chain->update(param);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "H224TX procChain alreay opened (session: %d), updata param.",
                _sessionId);
  } else {
    std::unique_ptr<KZME::IMessageProcChain> created =
        _factories.h224(param, static_cast<KZME::IMessageProcChainCallbacks*>(_callbacks));
    if (created) _procChains[PROCID_FECCTX] = std::move(created);
  }
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "=====> ProcChainManager::openH224TX exit (session: %d)", _sessionId);
}

// Updates change open chains only; they never create one. The send records also refresh the RTCP
// session of their kind, while the receive records leave it untouched, so changed addresses or
// keys reach RTCP through ATX or VTX.
void ProcChainManager::updateProcChain(std::shared_ptr<KZME::ProcChainParam> param, int procId) {
  switch (procId) {
    case PROCID_ATX:
      if (auto* p = chainRecordOf<KZME::AudioSendParam>(param, "update", procId, _sessionId)) {
        // Keep the chain update ahead of the RTCP update: updateMediaChain stamps the session id
        // on the record even when ATX isn't open, and the RTCP session takes its name from that
        // id.
        updateMediaChain("ATX", atx(), *p);
        updateRtcpSession(p->basic, kAudio);
        applySendMuteToARX(p->mute);
      }
      break;
    case PROCID_ARX:
      if (auto* p = chainRecordOf<KZME::AudioRecvParam>(param, "update", procId, _sessionId)) {
        _audioClockRate = audioReportClockRate(p->basic);
        // The mute state known from the send side overrides the one in the incoming record.
        // Without this, a receive update filled in by a caller unaware of the mute would undo it
        // in ARX.
        if (!_localSendMute.isEmpty()) p->localSendMute = _localSendMute.value();
        updateMediaChain("ARX", arx(), *p);
      }
      break;
    case PROCID_VTX:
      if (auto* p = chainRecordOf<KZME::VideoSendParam>(param, "update", procId, _sessionId)) {
        updateMediaChain("VTX", vtx(), *p);
        updateRtcpSession(p->basic, kVideo);
      }
      break;
    case PROCID_VRX:
      if (auto* p = chainRecordOf<KZME::VideoRecvParam>(param, "update", procId, _sessionId)) {
        updateMediaChain("VRX", vrx(), *p);
      }
      break;
    case PROCID_FECCTX:
    case PROCID_FECCRX:
      if (auto* p = chainRecordOf<KZME::H224Param>(param, "update", procId, _sessionId)) updateH224TX(*p);
      break;
    default:
      break;
  }
}

// A null chain is allowed and only logged. The session id is written either way, which
// updateProcChain counts on when it goes on to the RTCP session with the same record.
template <class Chain, class Param>
void ProcChainManager::updateMediaChain(const char* name, Chain* chain, Param& param) {
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "=====> ProcChainManager::update%s enter (session: %d)", name, _sessionId);
  param.basic.sessionID = _sessionId;
  if (chain) {
    chain->update(param);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "%s procChain is not opened (session: %d)", name, _sessionId);
  }
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "=====> ProcChainManager::update%s exit (session: %d)", name, _sessionId);
}

void ProcChainManager::updateH224TX(KZME::H224Param& param) {
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "=====> ProcChainManager::updateH224TX enter (session: %d)", _sessionId);
  param.basic.sessionID = _sessionId;
  if (KZME::IMessageProcChain* chain = h224()) {
    chain->update(param);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "h224 procChain is not opened (session: %d)", _sessionId);
  }
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "=====> ProcChainManager::updateH224TX exit (session: %d)", _sessionId);
}

// Passes the microphone's mute state to ARX only when it changes. The first call always gets
// through, because nothing is remembered yet: for mute values false, false, true the first and
// third cause an update and the second returns here.
void ProcChainManager::applySendMuteToARX(bool mute) {
  if (!_localSendMute.isEmpty() && _localSendMute.value() == mute) return;
  KZME::AudioRecvParam param;
  // Starts from the chain's present parameters, so that only the mute changes and the rest survive
  // the update. Without an open ARX the default record goes no further than updateMediaChain's log
  // line.
  if (KZME::IAudioRecvProcChain* chain = arx()) param = chain->getParam();
  param.localSendMute = mute;
  updateMediaChain("ARX", arx(), param);
  // Remembered also when ARX is not open, so that its next update through updateProcChain carries
  // the right state.
  _localSendMute = mute;
}

// Hands the value to an open VTX at once and remembers it in any case, so openProcChain can apply
// it to a VTX opened later.
void ProcChainManager::setVTXExtraParam(int value) {
  if (KZME::IVideoSendProcChain* chain = vtx()) {
    KZME::VideoSendParamEx extra;
    extra.value = value;
    extra.kind = 1;
    chain->updateEx(extra);
  }
  _vtxExtraValue = value;
}

// ---- Linking ------------------------------------------------------------------

void ProcChainManager::linkProcChains() {
  // A link is set only when both ends exist. VRX learns of VTX and ARX; ATX and ARX learn of each
  // other. The pointers are not owned, so every link added here needs its counterpart in
  // unlinkProcChains, or a closed chain stays reachable from a sibling.
  KZME::IAudioSendProcChain* audioSend = atx();
  KZME::IAudioRecvProcChain* audioRecv = arx();
  KZME::IVideoSendProcChain* videoSend = vtx();
  KZME::IVideoRecvProcChain* videoRecv = vrx();
  if (videoSend && videoRecv) videoRecv->setVideoSendProcChain(videoSend);
  if (audioRecv && videoRecv) videoRecv->setAudioRecvProcChain(audioRecv);
  if (audioRecv && audioSend) {
    audioRecv->setPeerProcChain(audioSend);
    audioSend->setPeerProcChain(audioRecv);
  }
}

// Must run while the chain under procId still exists. It clears the pointers others hold to that
// chain, and for the audio chains and VRX also the chain's own. Ids without links, such as the
// far-end camera control ones, need nothing.
void ProcChainManager::unlinkProcChains(int procId) {
  KZME::IAudioSendProcChain* audioSend = atx();
  KZME::IAudioRecvProcChain* audioRecv = arx();
  KZME::IVideoRecvProcChain* videoRecv = vrx();
  switch (procId) {
    case PROCID_ATX:
      if (audioRecv) audioRecv->setPeerProcChain(nullptr);
      if (audioSend) audioSend->setPeerProcChain(nullptr);
      break;
    case PROCID_ARX:
      if (videoRecv) videoRecv->setAudioRecvProcChain(nullptr);
      // If ATX is absent there is no peer left to clear: closing ATX has already taken the pointer
      // out of ARX.
      if (audioRecv && audioSend) {
        audioSend->setPeerProcChain(nullptr);
        audioRecv->setPeerProcChain(nullptr);
      }
      break;
    case PROCID_VTX:
      if (videoRecv) videoRecv->setVideoSendProcChain(nullptr);
      break;
    case PROCID_VRX:
      // No other chain is given a pointer to VRX, so only its own two links are cleared.
      if (videoRecv) {
        videoRecv->setAudioRecvProcChain(nullptr);
        videoRecv->setVideoSendProcChain(nullptr);
      }
      break;
    case PROCID_ALL:
      if (videoRecv) {
        videoRecv->setAudioRecvProcChain(nullptr);
        videoRecv->setVideoSendProcChain(nullptr);
      }
      if (audioRecv) audioRecv->setPeerProcChain(nullptr);
      if (audioSend) audioSend->setPeerProcChain(nullptr);
      break;
    default:
      break;
  }
}

// ---- Starting, stopping, closing ------------------------------------------------

void ProcChainManager::setStartedFlags(int procId, bool started) {
  // PROCID_ALL sets all four flags. An id without a flag of its own, such as the far-end camera
  // control ones, changes none.
  const bool all = procId == PROCID_ALL;
  if (all || procId == PROCID_ARX) _arxStarted = started;
  if (all || procId == PROCID_VTX) _vtxStarted = started;
  if (all || procId == PROCID_ATX) _atxStarted = started;
  if (all || procId == PROCID_VRX) _vrxStarted = started;
}

void ProcChainManager::startProcChain(int procId) { startOrStop(procId, true, "startProcChain"); }

void ProcChainManager::stopProcChain(int procId) { startOrStop(procId, false, "stopProcChain"); }

// Shared by start and stop so that both treat PROCID_ALL, a missing chain and the flags alike.
// PROCID_ALL with no open chain does nothing to chains and logs no warning.
void ProcChainManager::startOrStop(int procId, bool start, const char* operation) {
  const char* name = getProcIdName(procId);
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "=====> ProcChainManager::%s enter (session: %d, procChain: %s)",
              operation, _sessionId, name);
  auto apply = [start](KZME::IProcChain* chain) { start ? chain->start() : chain->stop(); };
  if (procId == PROCID_ALL) {
    for (auto& entry : _procChains) apply(entry.second.get());
  } else if (KZME::IProcChain* chain = getProcChain(procId)) {
    apply(chain);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "procChain is not opened (session: %d, procChain: %s)",
                _sessionId, name);
  }
  // The flags follow the request, not the chain: they change even if the chain wasn't open. A
  // reader must therefore still check that the chain exists, as getSendReportStatistics does.
  setStartedFlags(procId, start);
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "=====> ProcChainManager::%s exit (session: %d, procChain: %s)",
              operation, _sessionId, name);
}

// Closes a chain but leaves its RTCP session running, because the other direction may still use
// it; a later open of the same kind finds it again. Closing an id that isn't open only logs.
void ProcChainManager::closeProcChain(int procId) {
  const char* name = getProcIdName(procId);
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo,
              "=====> ProcChainManager::closeProcChain enter (session: %d, procChain: %s)", _sessionId, name);
  // Has to come before the entry is closed, since the siblings found here would otherwise keep a
  // pointer to a destroyed chain.
  unlinkProcChains(procId);
  if (procId == PROCID_ALL) {
    closeAllEntries();
  } else if (_procChains.count(procId) == 0) {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "call %d procChain %s is not opened", _callId, name);
  } else {
    closeEntry(procId);
  }
  setStartedFlags(procId, false);
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo,
              "=====> ProcChainManager::closeProcChain exit (session: %d, procChain: %s)", _sessionId, name);
}

// Takes the first entry again each time round instead of walking the map, because closeEntry
// erases it and would invalidate an iterator held here. The loop ends because each pass removes
// one entry. Links must already be cut.
void ProcChainManager::closeAllEntries() {
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogDebug, "ProcChainManager::closeAllProcChains");
  while (!_procChains.empty()) closeEntry(_procChains.begin()->first);
}

// Stops, destroys and then erases one chain. It does not unlink, so callers run unlinkProcChains
// first. The id is passed by value, which matters to closeAllEntries: a reference to the map's key
// would dangle after the erase.
void ProcChainManager::closeEntry(int procId) {
  auto it = _procChains.find(procId);
  if (it == _procChains.end()) {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogDebug, "no procChain needs to be closed");
    return;
  }
  it->second->stop();
  it->second.reset();
  _procChains.erase(it);
}

// ---- RTCP sessions ---------------------------------------------------------------

KZNW::RTCPSessionParam ProcChainManager::rtcpSessionParam(const KZME::BasicParam& basic, int kind) const {
  // Maps a chain's basic record to the RTCP session's settings. Audio and video sessions get the
  // same name, the session id, and are told apart by mediaType. The channel ids are cut to their
  // low 16 bits, so 65537 would become 1.
  KZNW::RTCPSessionParam param;
  param.name = std::to_string(basic.sessionID);
  param.mediaType = kind;
  param.localAddr = basic.localIp;
  param.localPort = basic.localRtcpPort;
  param.socketOption = basic.socketOption ? 1 : 0;
  param.localChannelId = static_cast<uint16_t>(basic.localRtcpChannelId);
  param.remoteAddr = basic.remoteIp;
  param.remotePort = basic.remoteRtcpPort;
  param.remoteChannelId = static_cast<uint16_t>(basic.remoteRtcpChannelId);
  param.encryptionMode = basic.encryptionMode;
  param.encryptionKey = basic.encryptionKey;
  param.txToken = basic.txAuthKey;
  param.rxToken = basic.rxAuthKey;
  param.channelIdEnabled = basic.cidEnable;
  param.natEnabled = basic.enableNat;
  param.dscp = basic.dscp;
  param.chainName = basic.name;
  return param;
}

// One RTCP session per media kind, created by the first chain of that kind. The second chain gets
// the same pointer, and its record replaces the settings the first one supplied, so both records
// should agree on addresses, ports and keys. The manager keeps ownership; the pointer returned may
// be null if creation failed.
KZNW::IRTCPSession* ProcChainManager::getOrCreateRtcpSession(const KZME::BasicParam& basic, int kind) {
  auto it = _rtcpSessions.find(kind);
  if (it != _rtcpSessions.end() && it->second) {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "reuse rtcp session with PVRX (session: %d)", _sessionId);
    return updateRtcpSession(basic, kind);
  }
  std::unique_ptr<KZNW::IRTCPSession> created = KZNW::createRTCPSession(rtcpSessionParam(basic, kind), true);
  KZNW::IRTCPSession* session = created.get();
  // Stored even when creation failed. A null entry counts as missing everywhere else, and the next
  // open of this kind tries again.
  _rtcpSessions[kind] = std::move(created);
  if (session && _callbacks) session->addObserver(static_cast<KZNW::IRTCPSessionObserver*>(_callbacks));
  return session;
}

// Applies new settings to the existing session, so pointers the chains already hold stay valid. It
// returns null, with an error logged, if no chain of this kind has been opened or creation failed.
KZNW::IRTCPSession* ProcChainManager::updateRtcpSession(const KZME::BasicParam& basic, int kind) {
  auto it = _rtcpSessions.find(kind);
  if (it == _rtcpSessions.end() || !it->second) {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogError, "rtcp session not found (session: %d, type %d)", _sessionId, kind);
    return nullptr;
  }
  it->second->update(rtcpSessionParam(basic, kind));
  return it->second.get();
}

// Removes the observer from each session before destroying it. The entries stay in the map as
// null, which is why the other loops and lookups test the pointer and not just the key. Chains
// must be closed by now.
void ProcChainManager::releaseRtcpSessions() {
  for (auto& entry : _rtcpSessions) {
    if (!entry.second) {
      KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "no rtcp session needs to be released");
      continue;
    }
    if (_callbacks) entry.second->removeObserver(static_cast<KZNW::IRTCPSessionObserver*>(_callbacks));
    entry.second.reset();
  }
}

// missingLog is used as the format string with the call id as its only argument, so it must
// contain exactly one %d and no other conversion.
KZNW::IRTCPSession* ProcChainManager::rtcpSession(int kind, const char* missingLog) {
  auto it = _rtcpSessions.find(kind);
  if (it == _rtcpSessions.end() || !it->second) {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogError, missingLog, _callId);
    return nullptr;
  }
  return it->second.get();
}

KZNW::IRTCPSession* ProcChainManager::getAudioRtcpSession() {
  return rtcpSession(kAudio, "not find rtcp audio session in call %d!");
}

KZNW::IRTCPSession* ProcChainManager::getVideoRtcpSession() {
  return rtcpSession(kVideo, "not find rtcp video session in call %d!");
}

// Sends one report per live RTCP session, with the statistics of both directions. A direction
// whose chain isn't open contributes an empty map, and the report still goes out, so a
// receive-only session reports too.
void ProcChainManager::rtcpTimerHandler() {
  for (auto& entry : _rtcpSessions) {
    if (!entry.second) continue;
    KZNW::RtpStatisticsMap sendStatistics;
    KZNW::RtpStatisticsMap recvStatistics;
    if (entry.first == kAudio) {
      // ATX is the exception in which call it needs: its getStatistics gives the report records
      // used by dumpStatistics, while the per-stream RTP figures come from getRtpStatistics.
      if (KZME::IAudioSendProcChain* chain = atx()) sendStatistics = rtpStatisticsOfStreams(chain->getRtpStatistics());
      if (KZME::IAudioRecvProcChain* chain = arx()) recvStatistics = rtpStatisticsOfStreams(chain->getStatistics());
    } else if (entry.first == kVideo) {
      if (KZME::IVideoSendProcChain* chain = vtx()) sendStatistics = rtpStatisticsOfStreams(chain->getStatistics());
      if (KZME::IVideoRecvProcChain* chain = vrx()) recvStatistics = rtpStatisticsOfStreams(chain->getStatistics());
    } else {
      continue;
    }
    entry.second->sendReport(sendStatistics, recvStatistics);
  }
}

// Passes a received RTCP report to the chains of the session that got it, and records the sender
// report times lip sync needs. Reports for another call or session are ignored, since the check
// below compares both ids.
void ProcChainManager::handleRtcpReportReceived(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  RtcpReportReceivedParam report;
  if (!readEventParam(event, &report)) return;
  if (report.confId != _callId || report.sessionId != _sessionId) return;

  // The reporting session may be gone by now: it is only compared by its
  // address, never called.
  const uint64_t handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(report.rtcpSession));
  // Stays -1 when no live session has this handle, for example if the session was released while
  // the message was queued. Neither branch below then applies and the report is dropped.
  int kind = -1;
  for (auto& entry : _rtcpSessions) {
    if (entry.second && entry.second->getSessionHandle() == handle) {
      kind = entry.first;
      break;
    }
  }

  if (kind == kAudio) {
    if (KZME::IAudioRecvProcChain* chain = arx()) {
      chain->onRtcpReport(report.recvStatistics);
      if (!report.recvStatistics.empty()) {
        // Only the first stream's sender report feeds lip sync, even when the report lists several
        // streams.
        const KZME::RTPStreamStatistics& first = report.recvStatistics.begin()->second;
        _audioSrNtp = first.s_ntpTimestamp;
        _audioSrRtp = first.s_rtpTimestamp;
        // Giving the offset a value is what enables applyAvSyncOffset, which returns while it is
        // empty; no offset is computed before the first audio report. It also resets the baseline
        // for the deadband to 0, so an unchanged offset of 200 ms is handed to VRX again after the
        // next video report.
        _avOffset = 0;
      }
    }
    if (KZME::IAudioSendProcChain* chain = atx()) chain->onRtcpReport(report.sendStatistics);
  } else if (kind == kVideo) {
    if (KZME::IVideoRecvProcChain* chain = vrx()) {
      chain->onRtcpReport(report.recvStatistics);
      if (!report.recvStatistics.empty()) {
        const KZME::RTPStreamStatistics& first = report.recvStatistics.begin()->second;
        _videoSrNtp = first.s_ntpTimestamp;
        _videoSrRtp = first.s_rtpTimestamp;
      }
      // The offset is worked out on video reports only; an audio report just stores its times.
      // This runs even if the video report lists no streams, and then uses the last stored times.
      applyAvSyncOffset();
    }
    if (KZME::IVideoSendProcChain* chain = vtx()) chain->updateRtpStatistics(report.sendStatistics);
  }
}

void ProcChainManager::applyAvSyncOffset() {
  // Computes how far the RTP distance between the last audio and video sender reports departs from
  // the distance of their NTP times, and gives that to VRX in milliseconds. If any input is
  // missing, the offset already in use stays.
  KZME::IVideoRecvProcChain* chain = vrx();
  // The audio rate divides by its kHz; below 1 kHz the divisor would be 0.
  // A stream the peer has sent no sender report for yet reads NTP time 0:
  // an offset against it is the NTP era in milliseconds (781 919 595 ms in an
  // 8-party call), which put every received stream's video a million ms
  // from its sound, and lip sync off for the whole call.
  if (chain == nullptr || _audioClockRate < 1000 || _audioSrRtp == 0 || _audioSrNtp == 0 || _videoSrNtp == 0 ||
      _avOffset.isEmpty()) {
    return;
  }
  // The reports' RTP times are milliseconds times each codec's kHz, each
  // wrapping at 2^32 on its own: divided by their kHz they wrap at different
  // points (every 13 h at 90 kHz), and their difference jumps by hours. Both
  // are taken to the clock of the rates' least common multiple instead,
  // where each report's wraps are whole multiples of 2^32: the difference
  // modulo 2^32 is exact within half of 2^32 ticks (about 50 min at 720
  // kHz), far beyond any offset of one sender's media. Signed: audio may be
  // earlier than video.
  const uint32_t audioKhz = _audioClockRate / 1000;
  const uint32_t videoKhz = videoReportClockRate / 1000;
  const uint32_t commonKhz = std::lcm(audioKhz, videoKhz);
  // At 48 kHz audio the common clock is lcm(48, 90) = 720 kHz, so audio is multiplied by 15 and
  // video by 8. Audio time 48000 and video time 81000 give 720000 - 648000 = 72000 ticks, which is
  // 100 ms.
  const int32_t ticks = static_cast<int32_t>(_audioSrRtp * (commonKhz / audioKhz) - _videoSrRtp * (commonKhz / videoKhz));
  // Rounds to the nearest millisecond, with halves going up, also for negative values: 2.5 becomes
  // 3 and -2.5 becomes -2.
  const int64_t rtpPart = static_cast<int64_t>(std::floor(static_cast<double>(ticks) / commonKhz + 0.5));
  // Signed, because either report may be the older one. With the 100 ms from the RTP times, an NTP
  // distance of 100 ms gives offset 0, and one of 40 ms gives 60.
  const int64_t ntpDiff = static_cast<int64_t>(_audioSrNtp - _videoSrNtp);
  const int64_t ntpPart =
      static_cast<int64_t>(static_cast<double>(ntpDiff) / static_cast<double>(KZME::EngineConfig::kNtpUnitsPerMs));
  const int64_t offset = rtpPart - ntpPart;
  const int64_t change = offset - static_cast<int64_t>(_avOffset.value());
  // A change of exactly 10 ms is still ignored; 11 ms in either direction is applied. The stored
  // value moves only when the chain is told, so slow drift adds up against it and is passed on
  // once it exceeds the limit.
  if (change > avSyncOffsetDeadbandMs || change < -avSyncOffsetDeadbandMs) {
    chain->setAvSyncOffset(static_cast<int>(offset));
    _avOffset = static_cast<int>(offset);
  }
}

// Switches the open chains to TCP or back, as the message says. A message whose parameter can't be
// read changes nothing.
void ProcChainManager::handleNoMediaUseTcp(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  kMsgNoMediaUseTcpParam param;
  if (!event.args.getParam(kMsgNoMediaUseTcp, &param)) {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogError, "handleNoMediaUseTcp get %s param failed", kMsgNoMediaUseTcp);
    return;
  }
  const bool useTcp = param.useTcp;
  if (auto* chain = static_cast<KZME::IMessageProcChain*>(getProcChain(PROCID_FECCRX))) chain->useTcp(useTcp);
  if (KZME::IMessageProcChain* chain = h224()) chain->useTcp(useTcp);
  // Media chains are reached through the RTCP map. That misses none, because openMediaChain adds
  // the entry for its kind before it creates the chain, and entries are never erased, only
  // emptied.
  for (auto& entry : _rtcpSessions) {
    if (entry.first == kAudio) {
      if (KZME::IAudioRecvProcChain* chain = arx()) chain->setTcp(useTcp);
      if (KZME::IAudioSendProcChain* chain = atx()) chain->setTcp(useTcp);
    } else if (entry.first == kVideo) {
      if (KZME::IVideoRecvProcChain* chain = vrx()) chain->setTcp(useTcp);
      if (KZME::IVideoSendProcChain* chain = vtx()) chain->setTcp(useTcp);
    }
  }
}

// ---- Queries ----------------------------------------------------------------------

ProcChainReportStatistics ProcChainManager::dumpStatistics() {
  // Every reader (the 2-second statistics upload, the host's statistics
  // query, the log) restarts the chains' rate intervals: one that came a
  // moment after another got the rates of that moment, from no packet to a
  // key frame's burst (a host's video send rate read 9 kbit/s and no frames
  // in a record where the relay carried 108 kbit/s of it). Within a second
  // of the last reader the figures are that reader's.
  const uint64_t asked = KZPLAT::currentTimeMs();
  // A reader at 0 ms measures, one at 400 ms gets that stored result, and one at 1000 ms measures
  // again, as the limit itself is outside the window. The cached answer also skips the log dump
  // below.
  if (!_lastReportsAt.isEmpty() && asked - _lastReportsAt.value() < chainManagerReportWindowMs) return _lastReports;
  ProcChainReportStatistics statistics;
  if (KZME::IVideoSendProcChain* chain = vtx()) statistics.videoSend = chain->getReportStatistics();
  if (KZME::IVideoRecvProcChain* chain = vrx()) statistics.videoRecv = chain->getReportStatistics();
  if (KZME::IAudioSendProcChain* chain = atx()) statistics.audioSend = chain->getStatistics();
  if (KZME::IAudioRecvProcChain* chain = arx()) statistics.audioRecv = chain->getReportStatistics();
  // The flag must be set before the statistics are stored, so that readers served from the cache
  // see the same records.
  markReportsFirst(&statistics.videoSend, _statisticsFlag);
  markReportsFirst(&statistics.videoRecv, _statisticsFlag);
  markReportsFirst(&statistics.audioSend, _statisticsFlag);
  markReportsFirst(&statistics.audioRecv, _statisticsFlag);

  const uint64_t now = KZPLAT::currentTimeMs();
  // Checked only on fresh figures, so the text is logged at most every 10 s and less often if
  // nobody asks. It is the readers that drive it; there is no timer behind it.
  if (now - _lastStatisticsDump >= chainManagerStatisticsDumpIntervalMs) {
    std::string text = "Stat for session " + std::to_string(_sessionId) + "\n";
    text += KZME::formatAudioRecvStatistics(statistics.audioRecv);
    text += KZME::formatAudioSendStatistics(statistics.audioSend);
    text += KZME::formatVideoRecvStatistics(statistics.videoRecv);
    text += KZME::formatVideoSendStatistics(statistics.videoSend);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "%s", text.c_str());
    _lastStatisticsDump = now;
  }
  _lastReports = statistics;
  // Uses the time taken on entry, not the one after the chains were read and the text logged, so
  // time spent here doesn't lengthen the window.
  _lastReportsAt = asked;
  return statistics;
}

// Gathers the present parameters of the open media chains in one record, returned by value. The
// part of a chain that isn't open keeps its default, so the result alone can't tell a closed chain
// from one with default settings.
ProcChainParamGroup ProcChainManager::getProcChainParams() {
  ProcChainParamGroup group;
  if (KZME::IVideoSendProcChain* chain = vtx()) group.videoSend = chain->getParam();
  if (KZME::IVideoRecvProcChain* chain = vrx()) group.videoRecv = chain->getParam();
  if (KZME::IAudioSendProcChain* chain = atx()) group.audioSend = chain->getParam();
  if (KZME::IAudioRecvProcChain* chain = arx()) group.audioRecv = chain->getParam();
  return group;
}

// A part is filled only if its chain has been started and is open; otherwise it keeps its default.
// Both tests are needed, because a started flag can be set without a chain.
SendReportStatistics ProcChainManager::getSendReportStatistics() {
  SendReportStatistics statistics;
  if (_atxStarted) {
    if (KZME::IAudioSendProcChain* chain = atx()) statistics.audio = chain->getActualBitrate();
  }
  if (_vtxStarted) {
    if (KZME::IVideoSendProcChain* chain = vtx()) statistics.video = chain->getKzRtpReportStatistics();
  }
  return statistics;
}

// ---- Forwarding ------------------------------------------------------------------------

void ProcChainManager::setAudioEvent(const std::string& event) {
  // Like the other calls in this section, this reaches only a chain that is open now. Nothing is
  // stored for later, unlike the VTX extra value and the mute state, so a caller must repeat the
  // setting after reopening a chain. Some of these calls log a warning when the chain is missing;
  // others drop the request silently.
  if (KZME::IAudioSendProcChain* chain = atx()) {
    chain->setAudioEvent(event);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "setAudioEvent succeed (event: %s)", event.c_str());
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "setAudioEvent failed (event: %s)", event.c_str());
  }
}

void ProcChainManager::setAudioFeature(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) {
  if (KZME::IAudioSendProcChain* chain = atx()) {
    chain->setAudioFeature(aecMode, featureMask, initDelay);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "setAudioFeature succeed (aecMode: %u, audioFeature: 0x%x, initDelay %u)",
                aecMode, featureMask, initDelay);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning,
                "setAudioFeature failed (aecMode: %u, audioFeature: 0x%x, initDelay %u)", aecMode, featureMask,
                initDelay);
  }
}

void ProcChainManager::setAudioInDRCParam(int gain) {
  if (KZME::IAudioSendProcChain* chain = atx()) {
    chain->setAudioInDRCParam(gain);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "ProcChainManager::setAudioInDRCParam succeed");
  }
}

void ProcChainManager::enableAEDumper(const std::string& path, uint32_t capacityMB) {
  if (KZME::IAudioSendProcChain* chain = atx()) {
    chain->enableAEDumper(path, capacityMB);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "ProcChainManager::enableAEDumper path(%s) capacity(%uMB) succeed",
                path.c_str(), capacityMB);
  }
}

void ProcChainManager::disableAEDumper() {
  if (KZME::IAudioSendProcChain* chain = atx()) {
    chain->disableAEDumper();
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "ProcChainManager::disableAEDumper succeed");
  }
}

void ProcChainManager::markAEDumper() {
  if (KZME::IAudioSendProcChain* chain = atx()) {
    chain->markAEDumper();
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "ProcChainManager::markAEDumper succeed");
  }
}

void ProcChainManager::enableAudioDecisionDump(bool enabled, bool terminalLifeCycleLoop) {
  if (KZME::IAudioSendProcChain* chain = atx()) {
    chain->enableAudioDecisionDump(enabled, terminalLifeCycleLoop);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo,
                "ProcChainManager::enableAudioDecisionDump succeed enabled %d enableTerminalLifeCycleLoop %d",
                enabled ? 1 : 0, terminalLifeCycleLoop ? 1 : 0);
  }
}

void ProcChainManager::audioConfigUpdate() {
  if (KZME::IAudioSendProcChain* chain = atx()) {
    chain->audioConfigUpdate();
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "audioConfigUpdate failed.");
  }
}

void ProcChainManager::setAudioDeviceEvent(int type, const KZME::AudioDeviceEvent& event) {
  if (KZME::IAudioSendProcChain* chain = atx()) {
    chain->notifyAudioDeviceEvent(type, event);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "set audio device evnet, type(%d) succeed (session: %d)", type,
                _sessionId);
  }
}

void ProcChainManager::updateDbaParam(const KZME::DBAParam& param) {
  if (KZME::IAudioSendProcChain* chain = atx()) chain->updateDbaParam(param);
}

void ProcChainManager::dbaTimer(const KZUDP::KZUDPDBAInput& input) {
  if (KZME::IAudioSendProcChain* chain = atx()) chain->dbaTimer(input);
}

void ProcChainManager::resetRecvProcChain() {
  // Goes to ATX in spite of the name: the send chain receives the reset request, and ARX is not
  // called here.
  if (KZME::IAudioSendProcChain* chain = atx()) chain->resetRecvProcChain();
}

void ProcChainManager::startPlaySound(const std::string& file) {
  if (KZME::IAudioRecvProcChain* chain = arx()) {
    chain->startPlaySound(file);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "startPlaySound succeed (file: %s)", file.c_str());
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "startPlaySound failed (file: %s)", file.c_str());
  }
}

void ProcChainManager::stopPlaySound(const std::string& file) {
  if (KZME::IAudioRecvProcChain* chain = arx()) {
    chain->stopPlaySound(file);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "stopPlaySound succeed (file: %s)", file.c_str());
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "stopPlaySound failed (file: %s)", file.c_str());
  }
}

// Reaches ARX only, and independently of mediaFileStart: neither call sets or clears the other's
// mode in this class.
void ProcChainManager::setMediaFileShareOnlyMode(bool enable) {
  if (KZME::IAudioRecvProcChain* chain = arx()) {
    chain->setMediaFileShareOnlyMode(enable);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "setMediaFileShareOnlyMode");
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "setMediaFileShareOnlyMode failed, ARX not found (session: %d)",
                _sessionId);
  }
}

void ProcChainManager::setLipSyncEnabled(bool enabled) {
  // Goes to VRX because that is also the chain applyAvSyncOffset hands its offset to. Offsets are
  // still computed and handed over while lip sync is switched off.
  if (KZME::IVideoRecvProcChain* chain = vrx()) {
    chain->setLipSyncEnabled(enabled);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "set LipSyncEnabled = %d succeed (session: %d)", enabled ? 1 : 0,
                _sessionId);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "set LipSyncEnabled = %d failed (session: %d)", enabled ? 1 : 0,
                _sessionId);
  }
}

void ProcChainManager::setRateDistortionEnabled(bool enabled) {
  if (KZME::IVideoSendProcChain* chain = vtx()) {
    chain->enableVidEncRD(enabled);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "set RateDistortionEnabled = %d succeed (session: %d)", enabled ? 1 : 0,
                _sessionId);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "set RateDistortionEnabled = %d failed (session: %d)",
                enabled ? 1 : 0, _sessionId);
  }
}

// Sends no packet itself. It reads the video send parameters, changes the two FEC fields and
// writes the whole record back, so the other settings keep their values. The RTCP session isn't
// touched, since nothing it uses has changed.
void ProcChainManager::sendFecPkt(bool fecOnRetrans, int fecNum) {
  KZME::IVideoSendProcChain* chain = vtx();
  if (chain == nullptr) {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogError, "ProcChainManager::sendFecPkt null vtx");
    return;
  }
  KZME::VideoSendParam param = chain->getParam();
  param.basic.fecOnRetrans = fecOnRetrans;
  param.basic.fecNum = fecNum;
  chain->update(param);
}

// Passes a bandwidth probe request to the audio or the video send chain. The chain must be open
// already: a missing one trips the assertion, and where execution goes on, the request is logged
// and dropped.
void ProcChainManager::sendProbe(bool audio, bool enable, uint32_t bandwidth, uint32_t value, bool flag,
                                 uint64_t extra) {
  KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "ProcChainManager send probe a=%u, br=%u", audio ? 1u : 0u, bandwidth);
  if (audio) {
    KZME::IAudioSendProcChain* chain = atx();
    if (chain == nullptr) {
      KZPLAT_ASSERT(false);
      KZPLAT::log(chainManagerLogTag, KZPLAT::kLogError, "ProcChainManager send probe: ATX is not opened (session: %d)",
                  _sessionId);
      return;
    }
    // The audio chain takes only 16 bits of value, so 70000 would arrive as 4464; the video branch
    // passes it whole. Callers should keep it below 65536 for audio.
    chain->onProbeRequestMessage(enable, bandwidth, static_cast<uint16_t>(value), flag, extra);
  } else {
    KZME::IVideoSendProcChain* chain = vtx();
    if (chain == nullptr) {
      KZPLAT_ASSERT(false);
      KZPLAT::log(chainManagerLogTag, KZPLAT::kLogError, "ProcChainManager send probe: VTX is not opened (session: %d)",
                  _sessionId);
      return;
    }
    chain->onProbeRequestMessage(enable, bandwidth, value, flag, extra);
  }
}

void ProcChainManager::sendBroadcastMsg(uint8_t type, const std::string& text) {
  if (KZME::IMessageProcChain* chain = h224()) {
    chain->sendBroadcast(type, text);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogError, "sendBroadcastMsg not find proc");
  }
}

namespace {
// The video send chain's data sources (device-proxy source keys).
constexpr int videoSendCameraSource = 0;
constexpr int videoSendMediaFileSource = 1;
}  // namespace

// Switches three chains to the media file: VTX takes it as its picture source, ATX as a sound
// source, and ARX plays it locally. The steps are independent, so a missing chain is logged and
// the others still switch. A chain opened afterwards is not switched, because no state is kept.
void ProcChainManager::mediaFileStart() {
  if (KZME::IVideoSendProcChain* chain = vtx()) {
    chain->changedDataSource(videoSendMediaFileSource);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "mediaFileStart PVTX data source succeed (session: %d)", _sessionId);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "mediaFileStart PVTX data source (session: %d) not found",
                _sessionId);
  }
  if (KZME::IAudioSendProcChain* chain = atx()) {
    chain->enableMediaFileDataSource(true);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "mediaFileStart ATX enable media file data source %d", 1);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "mediaFileStart ATX (session: %d) not found", _sessionId);
  }
  if (KZME::IAudioRecvProcChain* chain = arx()) {
    chain->enableMediaFilePlay(true);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "mediaFileStart ARX enableMediaFilaPlay %d", 1);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "mediaFileStart ARX (session: %d) not found", _sessionId);
  }
}

// Undoes mediaFileStart chain by chain and returns VTX to the camera source. It does not check
// whether a file was in use, so calling it without a start sends the same requests.
void ProcChainManager::mediaFileStop() {
  if (KZME::IVideoSendProcChain* chain = vtx()) {
    chain->changedDataSource(videoSendCameraSource);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "mediaFileStop PVTX data source succeed (session: %d)", _sessionId);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "mediaFileStop PVTX data source (session: %d) not found",
                _sessionId);
  }
  if (KZME::IAudioSendProcChain* chain = atx()) {
    chain->enableMediaFileDataSource(false);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "mediaFileStop ATX disable media file data source %d", 0);
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "mediaFileStop ATX (session: %d) not found", _sessionId);
  }
  if (KZME::IAudioRecvProcChain* chain = arx()) {
    chain->enableMediaFilePlay(false);
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogInfo, "mediaFileStop ARX enableMediaFilaPlay");
  } else {
    KZPLAT::log(chainManagerLogTag, KZPLAT::kLogWarning, "mediaFileStop ARX (session: %d) not found", _sessionId);
  }
}

// Acts on the chain passed in, not on this manager's VTX, and accepts null. requestAllIDR below
// does the same for a receive chain.
void ProcChainManager::forceSendAllIDR(KZME::IVideoSendProcChain* chain) {
  if (chain) chain->forceSendAllIDR();
}

void ProcChainManager::requestAllIDR(KZME::IVideoRecvProcChain* chain) {
  if (chain) chain->requestAllIDR();
}

// Converts the summaries in their given order and sends them as one report over the H.224 chain.
// Without that chain they are dropped without a log line, and an empty list still sends a report
// with no events.
void ProcChainManager::sendEntryList(const std::vector<KZPLAT::EventSummary>& entries) {
  KZME::IMessageProcChain* chain = h224();
  if (chain == nullptr) return;
  std::vector<KZME::EventInfo> events;
  events.reserve(entries.size());
  for (const KZPLAT::EventSummary& summary : entries) events.push_back(toEventInfo(summary));
  chain->sendEventReport(events);
}

void ProcChainManager::forwardAudioSendValue(int value) {
  if (KZME::IAudioSendProcChain* chain = atx()) chain->setAudioSendValue(value);
}

}  // namespace KZSERVICE
