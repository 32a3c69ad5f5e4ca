/*
 * Holds what the different kinds of call share: the local and remote network records of six media
 * streams, capability negotiation, one-shot timers, the chain records and the way back after a
 * network loss. A call first gets its local ports, then the peer's addresses from its description;
 * the order matters because giving out local ports resets the whole record, remote half included.
 * A network loss arms a timer and sets a waiting flag; recovery clears both and sends a new offer,
 * while expiry ends the call through the subclass's endCall. Nothing here locks, so the code
 * relies on running on one queue.
 */
#include "gandar/source/GanBasicCall.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "gandar/source/Conference.h"
#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/Sdp.h"
#include "gandar/source/SdpInfo.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const basicCallLogTag = "GD";
// Every chain of a call uses this one local port for RTP and RTCP.
const int32_t basicCallMediaPort = 5000;

}  // namespace

// Both helpers receive `this` while only the base part exists, so a virtual call made on it during
// this constructor would not reach a subclass.
GanBasicCall::GanBasicCall() {
  audioNetwork.reset();
  videoNetwork.reset();
  feccNetwork.reset();
  contentAudioNetwork.reset();
  contentVideoNetwork.reset();
  contentFeccNetwork.reset();
  reconnectHandler = std::make_unique<ReConnectHandler>(this);
  conference = std::make_unique<Conference>(this);
}

GanBasicCall::~GanBasicCall() {
  // The mask -1 has every bit set, so it matches both timer types. This must come first and needs
  // `stack` still usable: the queued tasks hold a raw pointer to this call, and their expiry ends
  // in endCall, which has no body at this level.
  cancelTimer(-1);
  // Nothing goes back to the shared port book: the call's one media port is
  // fixed (allocateLocalPorts) and was never taken from the book, so
  // releasing it would free a reservation another owner holds.
  for (ProcChainEntry& entry : procChains) entry.params.reset();
  procChains.clear();
  conference.reset();
  reconnectHandler.reset();
  negotiatedCaps.reset();
  localSdp.reset();
}

// The null result serves as a filter: setRemoteNetworkInfo skips profiles of an unknown type with
// it. allocateLocalPorts and buildProcChain use the pointer unchecked, because they pass only the
// six types listed here.
NetworkParams* GanBasicCall::networkOf(int32_t mediaType) {
  switch (mediaType) {
    case PeopleAudio:
      return &audioNetwork;
    case PeopleVideo:
      return &videoNetwork;
    case PeopleFecc:
      return &feccNetwork;
    case ContentAudio:
      return &contentAudioNetwork;
    case ContentVideo:
      return &contentVideoNetwork;
    case ContentFecc:
      return &contentFeccNetwork;
    default:
      return nullptr;
  }
}

bool GanBasicCall::allocateLocalPorts(const std::string& address, const CapsSet&, const std::vector<MediaProfile>&) {
  const char* const fn = "Gandar::GanBasicCall::allocateLocalPorts";
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogDebug, "Enter, %s, addr:%s port:%d", fn, address.c_str(),
              basicCallMediaPort);
  ScopedTrace trace(fn, 3);
  for (int32_t type = PeopleAudio; type <= ContentFecc; ++type) {
    NetworkParams* network = networkOf(type);
    // The reset also drops the peer's address, ports and channel ids, so after a change of address
    // they stay at their defaults until setRemoteNetworkInfo runs again.
    network->reset();
    network->_localIP = address;
    network->_localPort = basicCallMediaPort;
    network->_localRTCPPort = basicCallMediaPort;
  }
  return true;
}

void GanBasicCall::setRemoteNetworkInfo(const Sdp* sdp) {
  const char* const fn = "Gandar::GanBasicCall::setRemoteNetworkInfo";
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  if (sdp == nullptr) {
    KZPLAT::log(basicCallLogTag, KZPLAT::kLogError, "%s, pSdp is null.", fn);
    return;
  }
  std::string remoteAddress = sdp->sdpGetString();
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogDebug, "%s, remoteIPAddr:%s", fn, remoteAddress.c_str());
  GanController* controller = GanController::currentInstance();
  // Without a controller or its configuration the address is used just as the description gives
  // it.
  if (controller != nullptr && controller->getConfigManager() != nullptr) {
    remoteAddress = controller->getConfigManager()->synthesizeIpv6Address(remoteAddress);
  }
  // Indexed by media type, so the lines must stay in the order of the MediaType values. The null
  // check on the network record keeps other values from reaching the table.
  static const char* const kLines[] = {
      "%s, Audio,rtpPort:%d,rtcpPort:%d,nChannelId:%d,nRtcpChannelId:%d",
      "%s, Video,rtpPort:%d,rtcpPort:%d,nChannelId:%d,nRtcpChannelId:%d",
      "%s, Fecc,rtpPort:%d,rtcpPort:%d,nChannelId:%d,nRtcpChannelId:%d",
      "%s, content audio,rtpPort:%d,rtcpPort:%d,nChannelId:%d,nRtcpChannelId:%d",
      "%s, content video,rtpPort:%d,rtcpPort:%d,nChannelId:%d,nRtcpChannelId:%d",
      "%s, content fecc,rtpPort:%d,rtcpPort:%d,nChannelId:%d,nRtcpChannelId:%d"};
  for (const MediaProfile& profile : sdp->getProfiles()) {
    NetworkParams* network = networkOf(profile.mediaType);
    if (network == nullptr) continue;
    const int32_t channel = profile.rtpChannelId;
    // A zero RTCP channel counts as not given, and the channel after the RTP one is taken: RTP
    // channel 4 with RTCP channel 0 gives 5, while RTCP channel 9 stays 9.
    const int32_t rtcpChannel = profile.rtcpChannelId != 0 ? profile.rtcpChannelId : channel + 1;
    network->_remoteIP = remoteAddress;
    network->_remotePort = profile.rtpPort;
    network->_remoteRTCPPort = profile.rtcpPort;
    network->_rtpChannelID = channel;
    network->_rtcpChannelID = rtcpChannel;
    // The FECC chains keep their own local RTCP channel.
    if (profile.mediaType != PeopleFecc && profile.mediaType != ContentFecc) {
      network->_localRtcpChannelID = rtcpChannel;
    }
    KZPLAT::log(basicCallLogTag, KZPLAT::kLogDebug, kLines[profile.mediaType], fn, profile.rtpPort, profile.rtcpPort,
                channel, rtcpChannel);
  }
}

void GanBasicCall::setRemoteCaps(const Sdp* sdp) {
  // A null description leaves the capabilities of the last one in force.
  if (sdp != nullptr) remoteCaps.initByRemoteSdp(sdp);
}

std::unique_ptr<CapsSet> GanBasicCall::negotiateCaps() const {
  // The narrowing works on a copy, so the full local set is still there for a later negotiation
  // with other remote capabilities.
  auto caps = std::make_unique<CapsSet>(localCaps);
  caps->negotiateWithRemoteCaps(remoteCaps);
  return caps;
}

// Timers of one type are not merged: arming the same type twice gives two records and two tasks,
// and cancelling by mask removes both.
bool GanBasicCall::scheduleTimer(int32_t type, int32_t delay, TimerCallback callback) {
  const char* const fn = "Gandar::GanBasicCall::scheduleTimer";
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogDebug, "Enter, %s, type:%d,delay:%d,_callIndex:%d", fn, type, delay,
              _callIndex);
  ScopedTrace trace(fn, 3);
  auto timer = std::make_unique<CallTimer>();
  timer->type = type;
  timer->_callIndex = _callIndex;
  KZPLAT::WorkQueue* queue = stack != nullptr ? stack->getWorkQueue() : nullptr;
  // A negative delay is refused before the cast to unsigned, where -1 would become 4294967295 ms.
  if (queue != nullptr && delay >= 0) {
    CallTimer* record = timer.get();
    // The task keeps the raw record pointer. Moving the unique_ptr into the list afterwards does
    // not move the record itself, so that pointer holds until the entry is erased. If the post
    // fails, the record is freed on return.
    record->timerId = queue->postTimer("cb", static_cast<uint32_t>(delay), false, this, callback, record);
    if (record->timerId != nullptr) {
      timers.push_back(std::move(timer));
      return true;
    }
  }
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogError, "%s, failed to startTimer,pTimer:0x%" PRIxPTR, fn,
              reinterpret_cast<uintptr_t>(timer.get()));
  return false;
}

bool GanBasicCall::cancelTimer(int32_t mask) {
  const char* const fn = "Gandar::GanBasicCall::cancelTimer";
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogDebug, "Enter, %s, type:%d", fn, mask);
  ScopedTrace trace(fn, 3);
  KZPLAT::WorkQueue* queue = stack != nullptr ? stack->getWorkQueue() : nullptr;
  for (auto it = timers.begin(); it != timers.end();) {
    // Types are single bits: mask 2 leaves a type 1 timer alone and removes a type 2 one.
    if (((*it)->type & mask) == 0) {
      ++it;
      continue;
    }
    if (queue != nullptr && (*it)->timerId != nullptr) queue->cancelTimer((*it)->timerId);
    it = timers.erase(it);
  }
  return true;
}

bool GanBasicCall::cancelTimer(CallTimer* timer) {
  const char* const fn = "Gandar::GanBasicCall::cancelTimer";
  // Only the address is compared, and the record is not read until it is found in the list, so a
  // pointer to an already dropped timer just gives false.
  auto it = std::find_if(timers.begin(), timers.end(),
                         [timer](const std::unique_ptr<CallTimer>& one) { return one.get() == timer; });
  if (it == timers.end()) {
    KZPLAT::log(basicCallLogTag, KZPLAT::kLogDebug, "Enter, %s, type:%d,TimerId:%ld,_callIndex:%d", fn, -1, 0L,
                _callIndex);
    KZPLAT::log(basicCallLogTag, KZPLAT::kLogError, "%s, failed to cancelTimer.", fn);
    return false;
  }
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogDebug, "Enter, %s, type:%d,TimerId:%ld,_callIndex:%d", fn, timer->type,
              static_cast<long>(reinterpret_cast<uintptr_t>(timer->timerId)), timer->_callIndex);
  ScopedTrace trace(fn, 3);
  KZPLAT::WorkQueue* queue = stack != nullptr ? stack->getWorkQueue() : nullptr;
  if (queue != nullptr && timer->timerId != nullptr) queue->cancelTimer(timer->timerId);
  timers.erase(it);
  return true;
}

void GanBasicCall::timeoutCallBack(CallTimer* timer) {
  const char* const fn = "Gandar::GanBasicCall::timeoutCallBack";
  auto it = std::find_if(timers.begin(), timers.end(),
                         [timer](const std::unique_ptr<CallTimer>& one) { return one.get() == timer; });
  // An expiry whose record is no longer listed is ignored, so it cannot end the call.
  if (it == timers.end()) return;
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogDebug, "Enter, %s, type:%d,TimerId:%ld,_callIndex:%d", fn, timer->type,
              static_cast<long>(reinterpret_cast<uintptr_t>(timer->timerId)), timer->_callIndex);
  ScopedTrace trace(fn, 3);
  // Copied out because the erase below frees the record that `timer` points to.
  const int32_t type = timer->type;
  // The task has run: its id may already name another task of the queue, so
  // the record goes now and no later cancel can hand that id back.
  timers.erase(it);
  std::string reason = "STATE:200";
  // The two types report differently: a response timeout stores its code in endReason and still
  // passes "STATE:200" to endCall, while the reconnection wait passes "SIG:499" and leaves
  // endReason alone.
  if (type == kTimerResponse) {
    endReason = "SIG:408";
  } else if (type == kTimerReconnect) {
    reason = "SIG:499";
  }
  endCall(reason);
}

void GanBasicCall::waitForReconnect() {
  const char* const fn = "Gandar::GanBasicCall::waitForReconnect";
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  // A second loss report during the wait changes nothing, so the running timeout is not extended
  // and the host is not told twice.
  if (waitingReconnect) return;
  // State 2 means a re-offer was still under way when the network went down; the handler is reset
  // so that the next offer starts afresh.
  if (reconnectHandler->getState() == 2) {
    KZPLAT::log(basicCallLogTag, KZPLAT::kLogWarning, "%s, sending offer:reinvite, reset and clear all resource!", fn);
    reconnectHandler->resetState();
  }
  waitingReconnect = true;
  scheduleTimer(kTimerReconnect, reconnectTimeout, &GanBasicCall::timeoutCallBack);
  if (GanController* controller = GanController::currentInstance()) controller->callEventReport(_callIndex, 5, "");
}

bool GanBasicCall::recovery(const std::string& newAddress) {
  const char* const fn = "Gandar::GanBasicCall::recovery";
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogDebug, "Enter, %s, newAddr:%s", fn, newAddress.c_str());
  ScopedTrace trace(fn, 3);
  if (callState != 4) {
    KZPLAT::log(basicCallLogTag, KZPLAT::kLogInfo, "%s, call is not in Connected state, drop the call", fn);
    endCall("SIG:499");
    return false;
  }
  // During a wait, waitForReconnect has already done this reset, so it is needed only when the
  // network changes without a reported loss.
  if (!waitingReconnect && reconnectHandler->getState() == 2) reconnectHandler->resetState();
  waitingReconnect = false;
  // Must happen before the new offer, or the old wait could still end the recovered call with
  // "SIG:499".
  cancelTimer(kTimerReconnect);
  // An empty or unchanged address skips the port step, so the remote network fields survive and
  // only the offer is sent again.
  if (!newAddress.empty() && newAddress != localAddress) {
    reconnectHandler->setRecovering();
    if (!allocateLocalPorts(newAddress, localCaps, localMedias)) {
      KZPLAT::log(basicCallLogTag, KZPLAT::kLogError, "%s, allocate port failure", fn);
      return false;
    }
    if (localSdp != nullptr) localSdp->medias = localMedias;
    localAddress = newAddress;
  }
  sendReOffer();
  return true;
}

void GanBasicCall::sendReOffer() {
  // The stack fills the description's connection and version; the landed
  // stack's re-offer carries no observer flag.
  if (stack != nullptr) stack->ganCallReConn(stackCallHandle, remoteUri, localSdp.get(), meetingId);
}

void GanBasicCall::serverForceReNegotiation() {
  const char* const fn = "Gandar::GanBasicCall::serverForceReNegotiation";
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 2);
  if (callState == 4) {
    sendReOffer();
    return;
  }
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogInfo, "%s, call is not in Connected state, drop the call", fn);
  endCall("SIG:502");
}

// The list owns the records on the heap, so the returned pointer stays valid when the list grows.
// A miss is normal the first time a chain is built.
ProcChainParams* GanBasicCall::findProcChainData(int32_t procChainId) {
  for (ProcChainEntry& entry : procChains) {
    if (entry.procChainId == procChainId) return entry.params.get();
  }
  KZPLAT::log(basicCallLogTag, KZPLAT::kLogInfo, "%s, findProcChainData, not find procChainPrame, procid=%d",
              "Gandar::GanBasicCall::findProcChainData", procChainId);
  return nullptr;
}

// Does not look for duplicates: a second entry with the same id would stay hidden behind the first
// in findProcChainData. buildProcChain therefore adds only after a failed search.
void GanBasicCall::addProcChainData(int32_t procChainId, std::unique_ptr<ProcChainParams> params) {
  procChains.push_back({procChainId, std::move(params)});
}

}  // namespace Gandar
