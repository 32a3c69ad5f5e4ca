/*
 * Builds the signalling messages of one stack call and keeps the state they draw on: both party
 * addresses, ids, sequence number, last messages and timers. A builder creates a message, sets its
 * parties, lets fillHeaders stamp the common fields, adds any body and returns it to the caller,
 * who owns it; nothing is sent here. Offers and notifies advance the shared sequence afterwards,
 * while answers and byes do not. Timers are records owned by _timers, with a queue task pointing
 * at each, so record and task have to be ended together.
 */
#include "gandar/source/GanstkCall.h"

#include <algorithm>
#include <utility>

#include "gandar/source/Sdp.h"
#include "gandar/source/Transformer.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"

namespace Gandar {

namespace {

const char* const kStkCallTag = "GD";
// The content-live capability is always announced by this client.
constexpr bool kStkCallContentLiveEnabled = true;

}  // namespace

GanstkCall::GanstkCall(int32_t sigMode, KZPLAT::WorkQueue* workQueue)
    : _sdp(std::make_unique<Sdp>()),
      _callId(Transformer::generateCallId()),
      _workQueue(workQueue),
      _sigMode(sigMode) {
  KZPLAT::log(kStkCallTag, KZPLAT::kLogDebug, "GanstkCall created: %s", _callId.c_str());
}

GanstkCall::~GanstkCall() {
  KZPLAT::log(kStkCallTag, KZPLAT::kLogDebug, "GanstkCall destroyed: %s", _callId.c_str());
  // The timer tasks point at this object and at their records: none may run
  // once we are gone.
  for (const auto& timer : _timers) {
    // A null task belongs to a timer that has already fired, so the queue holds nothing to cancel
    // for it.
    if (_workQueue != nullptr && timer->task != nullptr) _workQueue->cancelTimer(timer->task);
  }
  _timers.clear();
}

// Writes the current sequence without changing it; a builder that advances it does so after this
// call. With _sequence at 5, an offer carries 5 and leaves 6, an answer then carries 6 and leaves
// it, and the next offer carries 6 too.
void GanstkCall::fillHeaders(GanMsg* msg) const {
  if (msg == nullptr) return;
  msg->setSequence(_sequence);
  msg->setCallId(_callId);
  msg->setMeetingId(_meetingId);
  msg->setVc(_vc);
  msg->addEvents(_events);
  msg->setDomain(_domain);
}

// _sdp is refilled for each body, so it keeps the last local description that was built for this
// call.
void GanstkCall::setSdpBody(GanMsg* msg, const SdpInfo& media) {
  _sdp->setFrom(media);
  msg->setSdp(*_sdp);
}

std::unique_ptr<GanMsg> GanstkCall::callMake(const SdpInfo& media, const std::string& append,
                                             const std::string& monitorMode, const std::string& scheduledEventId) {
  KZPLAT::log(kStkCallTag, KZPLAT::kLogInfo, "Enter, GanstkCall::callMake: %s, URI: %s", _callId.c_str(),
              _remoteUri.uri.c_str());
  auto msg = std::make_unique<GanMsg>(OFFER, SUB_INVITE);
  msg->setVersion(_version);
  msg->setFrom(_localUri);
  msg->setTo(_remoteUri);
  msg->setLiveId(_liveId);
  fillHeaders(msg.get());
  msg->setScheduledEventId(scheduledEventId);
  if (_callMode == 1) msg->setRole("audioOnly");
  msg->setAppend(append);
  if (kStkCallContentLiveEnabled) msg->addEvent(ContentliveMode);
  msg->addEvent(MeetingCheck);
  // The comparison is exact: any other text, an empty one included, leaves the event out.
  if (monitorMode == "MONITOR") msg->addEvent(Monitor);
  msg->addEvent(ConfmgmtJson);
  msg->setSiteCode(_siteCode);
  setSdpBody(msg.get(), media);
  ++_sequence;
  KZPLAT::log(kStkCallTag, KZPLAT::kLogDebug, "Exit, GanstkCall::callMake");
  return msg;
}

std::unique_ptr<GanMsg> GanstkCall::makeOffer(GanSubType subType, const GanUriHeader& to, const SdpInfo* media,
                                              const std::vector<GanEventType>& events) {
  auto msg = std::make_unique<GanMsg>(OFFER, subType);
  msg->setFrom(_localUri);
  msg->setTo(to);
  msg->setLiveId(_liveId);
  fillHeaders(msg.get());
  // These come on top of the call's own _events, which fillHeaders has just added.
  msg->addEvents(events);
  if (media != nullptr) setSdpBody(msg.get(), *media);
  ++_sequence;
  return msg;
}

std::unique_ptr<GanMsg> GanstkCall::makeOffer(GanSubType subType, const GanUriHeader& to,
                                              const std::string& replMeetingId) {
  auto msg = std::make_unique<GanMsg>(OFFER, subType);
  msg->setFrom(_localUri);
  msg->setTo(to);
  msg->setLiveId(_liveId);
  msg->setReplMeetingId(replMeetingId);
  // This still stamps the call's own _meetingId, so the message carries both that and
  // replMeetingId.
  fillHeaders(msg.get());
  ++_sequence;
  return msg;
}

std::unique_ptr<GanMsg> GanstkCall::makeOfferContentStart(GanSubType subType, const GanUriHeader& to,
                                                          const ContentliveInfo& info) {
  auto msg = std::make_unique<GanMsg>(OFFER, subType);
  msg->setFrom(_localUri);
  msg->setTo(to);
  msg->setLiveId(_liveId);
  fillHeaders(msg.get());
  msg->setContentliveInfo(info);
  ++_sequence;
  return msg;
}

std::unique_ptr<GanMsg> GanstkCall::makeOfferMonitor(const GanUriHeader& to, const std::set<std::string>& uriList) {
  auto msg = std::make_unique<GanMsg>(OFFER, SUB_MONITOR);
  msg->setFrom(_localUri);
  msg->setTo(to);
  msg->setLiveId(_liveId);
  fillHeaders(msg.get());
  msg->setMonitorInfo(uriList);
  ++_sequence;
  return msg;
}

// Goes to _remoteUri, which must be set beforehand. Unlike callMake it sets no role and adds no
// events beyond those in _events.
std::unique_ptr<GanMsg> GanstkCall::surCallMake(const SdpInfo& media) {
  auto msg = std::make_unique<GanMsg>(OFFER, SUB_SUR_INVITE);
  msg->setFrom(_localUri);
  msg->setTo(_remoteUri);
  msg->setLiveId(_liveId);
  msg->setVersion(_version);
  fillHeaders(msg.get());
  setSdpBody(msg.get(), media);
  ++_sequence;
  return msg;
}

// The sequence stamped here is the call's own, not the one noted by setRecvReqSeq for the request
// being answered.
std::unique_ptr<GanMsg> GanstkCall::makeAnswer(GanSubType subType, const GanUriHeader& to, const std::string& status,
                                               const SdpInfo* media) {
  auto msg = std::make_unique<GanMsg>(ANSWER, subType);
  msg->setFrom(_localUri);
  msg->setTo(to);
  msg->setStatusStr(status);
  fillHeaders(msg.get());
  if (media != nullptr) setSdpBody(msg.get(), *media);
  return msg;
}

std::unique_ptr<GanMsg> GanstkCall::makeNotify(GanSubType subType, const std::string& toUri,
                                               const std::string& status, const CommonInfo* info) {
  auto msg = std::make_unique<GanMsg>(NOTIFY, subType);
  msg->setFrom(localUriOnly());
  msg->setTo(GanUriHeader(toUri));
  msg->setStatusStr(status);
  fillHeaders(msg.get());
  if (info != nullptr) msg->setCommonInfo(*info);
  ++_sequence;
  return msg;
}

std::unique_ptr<GanMsg> GanstkCall::buildBye(GanSubType subType, const std::string& toUri,
                                             const std::string& status) {
  auto msg = std::make_unique<GanMsg>(BYE, subType);
  msg->setFrom(localUriOnly());
  msg->setTo(GanUriHeader(toUri));
  msg->setStatusStr(status);
  fillHeaders(msg.get());
  return msg;
}

std::unique_ptr<GanMsg> GanstkCall::makeBye(const std::string& toUri, const std::string& status) {
  return buildBye(SUB_BYE, toUri, status);
}

std::unique_ptr<GanMsg> GanstkCall::callRemove(const std::string& toUri, const std::string& status) {
  std::unique_ptr<GanMsg> msg = buildBye(SUB_SUR_BYE, toUri, status);
  if (!msg) KZPLAT::log(kStkCallTag, KZPLAT::kLogError, "Create new signaling msg fail!");
  return msg;
}

// Builds the bye and changes neither _state nor the timers; those remain the caller's task. A
// "STATE:200" in kStateEarlyMedia leaves as "SIG:487", while a "SIG:408" in the same state leaves
// as it is.
std::unique_ptr<GanMsg> GanstkCall::callDrop(std::string reason) {
  KZPLAT::log(kStkCallTag, KZPLAT::kLogInfo, "Enter, GanstkCall::callDrop: %s", _callId.c_str());
  // A normal end before the far end answered is a cancel. An incoming call
  // is refused with the reason as given.
  if (reason == "STATE:200" &&
      (_state == kStateOffering || _state == kStateProceeding || _state == kStateEarlyMedia)) {
    reason = "SIG:487";
  }
  std::unique_ptr<GanMsg> msg = makeBye(_remoteUri.uri, reason);
  if (!msg) KZPLAT::log(kStkCallTag, KZPLAT::kLogError, "Create new signaling msg fail!");
  KZPLAT::log(kStkCallTag, KZPLAT::kLogDebug, "Exit, GanstkCall::callDrop");
  return msg;
}

// The returned record stays owned by _timers: the pointer is good until the timer is cancelled or
// removed, or the call is destroyed. Null means that no timer runs.
GanStkCallTimer* GanstkCall::scheduleTimerTask(int32_t type, int32_t interval, const std::string& text,
                                               const GanBuffer& data,
                                               std::function<void(GanStkCallTimer*)> callback) {
  // A non-positive interval (a timer type the stack has no interval for)
  // must never reach the queue.
  if (_workQueue == nullptr || interval <= 0) {
    KZPLAT::log(kStkCallTag, KZPLAT::kLogWarning, "scheduleTimer fail: timer type %d", type);
    return nullptr;
  }
  auto timer = std::make_unique<GanStkCallTimer>();
  timer->type = type;
  timer->callHandle = _handle;
  timer->text = text;
  timer->data = data;
  timer->callback = std::move(callback);
  // The raw pointer outlives the move below and any later growth of the vector, because only the
  // unique_ptr moves and the record stays where it is.
  GanStkCallTimer* record = timer.get();
  // Listed before the task is posted, since onTimerFired ignores a record it cannot find in
  // _timers. If posting fails, pop_back takes this same last entry out again.
  _timers.push_back(std::move(timer));
  // The cast relies on the interval check above: an interval of -1 would turn into 4294967295 ms,
  // a wait of about 49 days.
  record->task = _workQueue->postTimer("cb", static_cast<uint32_t>(interval), false, this, &GanstkCall::onTimerFired,
                                       record);
  if (record->task == nullptr) {
    KZPLAT::log(kStkCallTag, KZPLAT::kLogWarning, "scheduleTimer fail: timer type %d", type);
    _timers.pop_back();
    return nullptr;
  }
  return record;
}

// The pointer is only compared until it is found in _timers, so a task whose record has been
// removed in the meantime ends here without touching the freed record.
void GanstkCall::onTimerFired(GanStkCallTimer* timer) {
  auto it = std::find_if(_timers.begin(), _timers.end(),
                         [timer](const std::unique_ptr<GanStkCallTimer>& one) { return one.get() == timer; });
  if (it == _timers.end()) return;
  // The one-shot task is done: its id may now be reused by the queue for
  // another timer, so the record must never cancel it.
  timer->task = nullptr;
  // The callback usually removes (frees) the record: call a copy.
  std::function<void(GanStkCallTimer*)> callback = timer->callback;
  // Must stay the last statement, as `timer` may be gone once the callback returns. A callback
  // that does not remove the record leaves it in _timers with a null task.
  if (callback) callback(timer);
}

bool GanstkCall::cancelTimer(GanStkCallTimer* timer) {
  auto it = std::find_if(_timers.begin(), _timers.end(),
                         [timer](const std::unique_ptr<GanStkCallTimer>& one) { return one.get() == timer; });
  if (it == _timers.end()) return false;
  if (_workQueue != nullptr && (*it)->task != nullptr) _workQueue->cancelTimer((*it)->task);
  _timers.erase(it);
  return true;
}

// Ends every timer whose type shares a bit with the mask. kStkTimerTryingMask is 10, that is 8 +
// 2: 10 & 8 is non-zero, so the trying timer goes, while 10 & 4 is 0 and the ringing timer stays.
bool GanstkCall::cancelTimer(int32_t mask) {
  bool cancelled = false;
  for (auto it = _timers.begin(); it != _timers.end();) {
    if (((*it)->type & mask) == 0) {
      ++it;
      continue;
    }
    if (_workQueue != nullptr && (*it)->task != nullptr) _workQueue->cancelTimer((*it)->task);
    it = _timers.erase(it);
    cancelled = true;
  }
  KZPLAT::log(kStkCallTag, KZPLAT::kLogDebug, "Exit, GanstkCall::cancelTimer: status %d", cancelled ? 1 : 0);
  return cancelled;
}

// Frees the record but leaves the queue alone, which suits a timer that has fired and whose task
// is already null. For one still waiting, cancelTimer is the call that also stops the task.
bool GanstkCall::removeTimer(GanStkCallTimer* timer) {
  auto it = std::find_if(_timers.begin(), _timers.end(),
                         [timer](const std::unique_ptr<GanStkCallTimer>& one) { return one.get() == timer; });
  if (it == _timers.end()) {
    KZPLAT::log(kStkCallTag, KZPLAT::kLogDebug, "Exit, GanstkCall::removeTimer: Timer not found.");
    return false;
  }
  _timers.erase(it);
  KZPLAT::log(kStkCallTag, KZPLAT::kLogDebug, "Exit, GanstkCall::removeTimer: deleted.");
  return true;
}

// Takes out only the first match, the one scheduled earliest, whereas cancelTimer with a mask ends
// them all. With two STK_TIMER_REINVITE records, one call leaves the later one in place.
bool GanstkCall::removeTimer(int32_t mask) {
  auto it = std::find_if(_timers.begin(), _timers.end(),
                         [mask](const std::unique_ptr<GanStkCallTimer>& one) { return (one->type & mask) != 0; });
  if (it == _timers.end()) {
    KZPLAT::log(kStkCallTag, KZPLAT::kLogDebug, "Exit, GanstkCall::removeTimer: Timer not found.");
    return false;
  }
  _timers.erase(it);
  KZPLAT::log(kStkCallTag, KZPLAT::kLogDebug, "Exit, GanstkCall::removeTimer: deleted.");
  return true;
}

// Remembers one step back only; setting the same state twice makes both values equal.
void GanstkCall::setState(int32_t state) {
  _prevState = _state;
  _state = state;
}

void GanstkCall::setMessageBuffer(const GanBuffer& bytes, int32_t which) {
  if (which == kLastReceived) {
    _lastReceivedMsg = bytes;
  } else if (which == kLastSent) {
    _lastSentMsg = bytes;
  }
}

void GanstkCall::setMessageBuffer(const uint8_t* data, size_t length, int32_t which) {
  setMessageBuffer(GanBuffer(data, length), which);
}

// Points into this object, so the content changes with the next setMessageBuffer for the same
// slot. An unknown `which` gives null here and is ignored by the setter.
const GanBuffer* GanstkCall::getMessageBuffer(int32_t which) const {
  if (which == kLastReceived) return &_lastReceivedMsg;
  if (which == kLastSent) return &_lastSentMsg;
  return nullptr;
}

// An empty text means no news and keeps the former value; the other setters that test for empty
// follow the same rule.
void GanstkCall::setLocalNumber(const std::string& number) {
  if (!number.empty()) _localUri.number = number;
}

void GanstkCall::setLocalHide(const std::string& hide) {
  if (!hide.empty()) _localUri.hide = hide;
}

void GanstkCall::setLocalAe(const std::string& ae) {
  if (!ae.empty()) _localUri.ae = ae;
}

// Stores the encoded form, not the name as given, and unlike its neighbours lets an empty name
// replace the former one.
void GanstkCall::setDisplayName(const std::string& name) { _localUri.displayname = encodeDisplayName(name); }

std::string GanstkCall::encodeDisplayName(const std::string& name) { return Transformer::base64EncodeNoPad(name); }

void GanstkCall::setRemotePwd(const std::string& pwd) {
  if (!pwd.empty()) _remoteUri.pwd = pwd;
}

void GanstkCall::setRemoteNumber(const std::string& number) {
  if (!number.empty()) _remoteUri.number = number;
}

void GanstkCall::addRemoteAliases(const std::vector<std::string>& aliases) {
  _remoteUri.alias.insert(_remoteUri.alias.end(), aliases.begin(), aliases.end());
}

// False leaves callType as it is and does not take an earlier mark back.
void GanstkCall::setGroupCall(bool groupCall) {
  if (groupCall) _remoteUri.callType += "group";
}

void GanstkCall::setRecvReqSeq(GanSubType subType, int32_t sequence) {
  if (subType != SUB_UNKNOWN) _recvReqSeq[subType] = sequence;
}

// Gives -1 for a sub-type with no recorded request, SUB_UNKNOWN included, since the setter drops
// that one.
int32_t GanstkCall::getRecvReqSeq(GanSubType subType) const {
  auto it = _recvReqSeq.find(subType);
  return it == _recvReqSeq.end() ? -1 : it->second;
}

void GanstkCall::setLiveId(const std::string& liveId) {
  if (!liveId.empty()) _liveId = liveId;
}

}  // namespace Gandar
