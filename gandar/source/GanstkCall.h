#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gandar/source/GanMsg.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/SdpInfo.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/WorkQueue.h"

namespace Gandar {

class Sdp;

// One running timer of a stack call.
struct GanStkCallTimer {
  int32_t type = 0;
  int32_t callHandle = -1;
  // The posted timer task; null once it has fired.
  KZPLAT::WorkQueue::TimerId task = nullptr;
  std::string text;
  // The serialized message the timer guards.
  GanBuffer data;
  // What the timer calls when it fires (the stack's callback on its object).
  std::function<void(GanStkCallTimer*)> callback;
};

// The stack's record of one signalling call: its identity, parties, request
// sequence, the header values its messages share, its local media
// description, the last message sent and received, and its timers. It builds
// every request and answer of the call; the stack sends them.
//
// Used only on the host work queue given at construction (timer callbacks run
// there too); nothing is locked.
class GanstkCall : public KZPLAT::NoCopy {
 public:
  // States written by the stack (values of the stack's state machine).
  static constexpr int32_t kStateIdle = 0;
  static constexpr int32_t kStateIncoming = 1;
  static constexpr int32_t kStateOffering = 2;
  static constexpr int32_t kStateProceeding = 3;
  static constexpr int32_t kStateConnected = 4;
  static constexpr int32_t kStateDisconnected = 7;
  static constexpr int32_t kStateEarlyMedia = 8;

  // Which stored message buffer.
  static constexpr int32_t kLastReceived = 0;
  static constexpr int32_t kLastSent = 1;

  // `sigMode` 0 conference, 1 surveillance. `workQueue` (not owned, may be
  // null: no timers then) runs the call's timers.
  GanstkCall(int32_t sigMode, KZPLAT::WorkQueue* workQueue);
  // Cancels every timer still running before anything else goes.
  ~GanstkCall();

  // Message builders: each returns a new message for the caller, null when
  // none could be made. The requests (offers, notifications) advance the
  // sequence; answers and byes carry the current number unchanged.

  // The call offer (OFFER / SUB_INVITE) to the remote party.
  std::unique_ptr<GanMsg> callMake(const SdpInfo& media, const std::string& append, const std::string& monitorMode,
                                   const std::string& scheduledEventId);
  // `media` may be null (no body); `events` follow the call's own events.
  std::unique_ptr<GanMsg> makeOffer(GanSubType subType, const GanUriHeader& to, const SdpInfo* media,
                                    const std::vector<GanEventType>& events);
  // An offer that replaces the meeting `replMeetingId` (call merge).
  std::unique_ptr<GanMsg> makeOffer(GanSubType subType, const GanUriHeader& to, const std::string& replMeetingId);
  std::unique_ptr<GanMsg> makeOfferContentStart(GanSubType subType, const GanUriHeader& to,
                                                const ContentliveInfo& info);
  // OFFER / SUB_MONITOR with the watched URIs.
  std::unique_ptr<GanMsg> makeOfferMonitor(const GanUriHeader& to, const std::set<std::string>& uriList);
  // The surveillance call offer (OFFER / SUB_SUR_INVITE) to the remote party.
  std::unique_ptr<GanMsg> surCallMake(const SdpInfo& media);
  // `media` may be null (no body).
  std::unique_ptr<GanMsg> makeAnswer(GanSubType subType, const GanUriHeader& to, const std::string& status,
                                     const SdpInfo* media);
  // `info` may be null; a record with an empty key adds no body.
  std::unique_ptr<GanMsg> makeNotify(GanSubType subType, const std::string& toUri, const std::string& status,
                                     const CommonInfo* info);
  std::unique_ptr<GanMsg> makeBye(const std::string& toUri, const std::string& status);
  // BYE / SUB_SUR_BYE for one watched camera.
  std::unique_ptr<GanMsg> callRemove(const std::string& toUri, const std::string& status);
  // The BYE that ends the call. A normal end of a call not yet answered is
  // sent as a cancel ("SIG:487").
  std::unique_ptr<GanMsg> callDrop(std::string reason);

  // Writes the headers every message of the call carries: sequence, call
  // id, meeting id, vc, the call's events and domain. Ignores null.
  void fillHeaders(GanMsg* msg) const;

  // Timers. Posts a one-shot task "cb" on the work queue that calls
  // `(target->*callback)(record)` after `interval` ms and keeps the record in
  // the call's list. Null (with a warning) without a work queue, for a
  // non-positive interval, or when the queue refuses the timer.
  template <class T, class Owner>
  GanStkCallTimer* scheduleTimer(T* target, int32_t type, int32_t interval, const std::string& text,
                                 const GanBuffer& data, void (Owner::*callback)(GanStkCallTimer*)) {
    return scheduleTimerTask(type, interval, text, data,
                             [target, callback](GanStkCallTimer* timer) { (target->*callback)(timer); });
  }
  // Cancels and frees one timer of the list; false when it is not there.
  bool cancelTimer(GanStkCallTimer* timer);
  // Cancels and frees every timer whose type shares a bit with `mask`; true
  // when there was any.
  bool cancelTimer(int32_t mask);
  // Frees one timer without cancelling its task (from the timer's own
  // callback); false when it is not in the list.
  bool removeTimer(GanStkCallTimer* timer);
  // Frees the first timer whose type shares a bit with `mask`, without
  // cancelling its task; false when there is none.
  bool removeTimer(int32_t mask);
  size_t getTimerCount() const { return _timers.size(); }
  // The running timers, oldest first.
  const std::list<std::unique_ptr<GanStkCallTimer>>& getTimers() const { return _timers; }

  // Accessors.
  void setHandle(int32_t handle) { _handle = handle; }
  int32_t getHandle() const { return _handle; }
  int32_t getState() const { return _state; }
  // The current state becomes the previous one.
  void setState(int32_t state);
  int32_t getPrevState() const { return _prevState; }
  void setPrevState(int32_t state) { _prevState = state; }
  void setCallId(const std::string& callId) { _callId = callId; }
  const std::string& getCallId() const { return _callId; }
  // `which` kLastReceived or kLastSent; other values are ignored.
  void setMessageBuffer(const GanBuffer& bytes, int32_t which);
  void setMessageBuffer(const uint8_t* data, size_t length, int32_t which);
  // Null for an unknown `which`.
  const GanBuffer* getMessageBuffer(int32_t which) const;
  void setLocalUri(const GanUriHeader& local) { _localUri = local; }
  const GanUriHeader& getLocalUri() const { return _localUri; }
  void setRemoteUri(const GanUriHeader& remote) { _remoteUri = remote; }
  const GanUriHeader& getRemoteUri() const { return _remoteUri; }
  // The setters of single party fields ignore an empty text.
  void setLocalNumber(const std::string& number);
  void setLocalHide(const std::string& hide);
  void setLocalAe(const std::string& ae);
  // Stored as base64 on one line without padding (see encodeDisplayName).
  void setDisplayName(const std::string& name);
  void setRemotePwd(const std::string& pwd);
  void setRemoteNumber(const std::string& number);
  void addRemoteAliases(const std::vector<std::string>& aliases);
  // Appends "group" to the remote party's call type when true.
  void setGroupCall(bool groupCall);
  void setVersion(const std::string& version) { _version = version; }
  void setLiveId(const std::string& liveId);
  void setCallMode(int32_t callMode) { _callMode = callMode; }
  int32_t getCallMode() const { return _callMode; }
  void setSiteCode(const std::string& siteCode) { _siteCode = siteCode; }
  void setDomain(const std::string& domain) { _domain = domain; }
  const std::string& getDomain() const { return _domain; }
  void setMeetingId(const std::string& meetingId) { _meetingId = meetingId; }
  const std::string& getMeetingId() const { return _meetingId; }
  void setVc(const std::string& vc) { _vc = vc; }
  const std::string& getVc() const { return _vc; }
  void addEvent(GanEventType event) { _events.push_back(event); }
  const std::vector<GanEventType>& getEvents() const { return _events; }
  Sdp* getSdp() { return _sdp.get(); }
  const Sdp* getSdp() const { return _sdp.get(); }
  int32_t getSigMode() const { return _sigMode; }
  int32_t getSequence() const { return _sequence; }
  // The sequence number of the last request of each sub-type received on the
  // call; SUB_UNKNOWN is not kept. -1 when none was received.
  void setRecvReqSeq(GanSubType subType, int32_t sequence);
  int32_t getRecvReqSeq(GanSubType subType) const;

  // A display name as the peers expect it in `displayname`: standard base64
  // of its bytes, padding cut, on one line (the schema's strings must be
  // UTF-8, and a peer reads the header as one line).
  static std::string encodeDisplayName(const std::string& name);

 private:
  GanStkCallTimer* scheduleTimerTask(int32_t type, int32_t interval, const std::string& text, const GanBuffer& data,
                                     std::function<void(GanStkCallTimer*)> callback);
  // The posted task: marks the record fired, then hands it to its callback.
  void onTimerFired(GanStkCallTimer* timer);
  std::unique_ptr<GanMsg> buildBye(GanSubType subType, const std::string& toUri, const std::string& status);
  // The SDP body of a builder: the call's description filled from `media`.
  void setSdpBody(GanMsg* msg, const SdpInfo& media);
  GanUriHeader localUriOnly() const { return GanUriHeader(_localUri.uri); }

  std::unique_ptr<Sdp> _sdp;  // never null
  int32_t _handle = -1;
  int32_t _sequence = 1;
  int32_t _prevState = kStateIdle;
  int32_t _state = kStateIdle;
  std::string _callId;
  GanBuffer _lastSentMsg;
  GanBuffer _lastReceivedMsg;
  GanUriHeader _localUri;
  GanUriHeader _remoteUri;
  std::string _domain;
  std::string _version;
  std::string _meetingId;
  std::string _vc;
  std::vector<GanEventType> _events;
  std::string _liveId;
  int32_t _callMode = 0;
  std::list<std::unique_ptr<GanStkCallTimer>> _timers;
  KZPLAT::WorkQueue* _workQueue;
  int32_t _sigMode;
  std::string _siteCode;
  std::map<int32_t, int32_t> _recvReqSeq;
};

}  // namespace Gandar
