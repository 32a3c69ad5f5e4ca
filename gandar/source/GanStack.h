#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gandar/source/GanMsg.h"
#include "gandar/source/GanStackCallFsm.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/SdpInfo.h"
#include "gandar/source/GanstkCall.h"
#include "kzplat/src/NoCopy.h"

namespace KZPLAT {
class WorkQueue;
}

namespace Gandar {

class GanControlMsg;
class IGanCallBack;
class Sdp;

// The transaction and call-state layer of the signalling library: one stack
// call per signalling call, each outgoing message built by its stack call
// and run through the call state machine before it leaves, every incoming
// message matched to its call and run through the same machine, the calls'
// timers, and every report to the call layer through IGanCallBack. It never
// touches the wire: messages leave through IGanCallBack::onGanStkSendMsg and
// arrive through msgReceived, already parsed, acknowledged and ordered.
//
// Threading: everything runs on the one host work queue of the signalling
// controller (the stack's timers too); nothing is locked. Callbacks into the
// call layer are synchronous and may re-enter the stack on the same queue, so
// no operation keeps a stack call across a callback: it looks the call up
// again by handle afterwards.
class GanStack : public KZPLAT::NoCopy {
 public:
  // Not initialised; the default timer intervals.
  GanStack();
  // Runs deinit and restarts the process-wide handle numbering at 0.
  ~GanStack();

  // Keeps the callback (not owned; it stays valid until deinit) and the local
  // address; the callback becomes the stack's trace-log sink.
  void init(IGanCallBack* callback, const std::string& localAddress);
  // Deletes every stack call (cancelling its timers) and forgets the callback.
  void deinit();
  bool isInitialized() const { return _initialized; }

  // Configuration. The first five are ignored while not initialised.
  void setLocalIpAddr(const std::string& address);
  // The local uri of new calls when the caller gives none.
  void setUri(const std::string& uri);
  // The local display name of new calls when the caller gives none.
  void setDisplayName(const std::string& displayName);
  // The protocol version of every call's first offer.
  void setSigVersion(const std::string& version);
  // The version stamped into outgoing media descriptions.
  void setEngineVersion(const std::string& version);
  void setSiteCode(const std::string& siteCode);
  // The copy of the reliable-delivery switch: while it is on the own call
  // offer gets no trying guard (retransmission covers it).
  void setRetransmitEnabled(bool enabled);
  bool isRetransmitEnabled() const { return _retransmitEnabled; }
  // The interval of a timer type in ms; -1 for other values and while not
  // initialised.
  int32_t getTimerInterval(int32_t type) const;

  // Call-level operations. Each returns whether the message was handed to
  // the call layer. Media descriptions are stamped with the local address and
  // the engine version before use.

  // Places a call: creates the stack call when `hCall` names none (writing
  // its handle back; the parties are used only then) and sends the call
  // offer. A new call is guarded by the set-up timer and, while reliable
  // delivery is off, the trying timer.
  bool ganCallMake(int32_t& hCall, const std::string& localDisplayName, const std::string& localUri,
                   const std::string& localNumber, const std::string& remoteUri, const std::string& calleeNumber,
                   const std::string& password, const std::vector<std::string>& calleeUriAlias, SdpInfo& sdp,
                   const std::string& append, const std::string& liveId, const std::string& associatedEntity,
                   const std::string& hideId, bool groupCall, int32_t callMode, const std::string& monitorMode,
                   const std::string& scheduledEventId);
  // Re-invites the far end with a new description; `sdp` may be null.
  bool ganCallReConn(int32_t hCall, const std::string& remoteUri, SdpInfo* sdp, const std::string& meetingId);
  // Ends the call with a BYE.
  bool ganCallDrop(int32_t hCall, std::string reason);
  // Offers call 2's far party into call 1 (replacing call 2's meeting) and
  // ends call 2 through the state machine without sending anything on it.
  bool ganCallMerge(int32_t hCall1, int32_t hCall2);
  // `sdp` may be null; `transfer` marks the offer's action "transfer".
  bool sendOffer(int32_t hCall, GanSubType subType, const std::string& remoteUri, SdpInfo* sdp, int32_t timerType,
                 bool transfer);
  // Live start and stop: the live id is kept on the call first.
  bool sendOffer(int32_t hCall, GanSubType subType, const std::string& remoteUri, int32_t timerType,
                 const std::string& liveId);
  // An add offer to `to` (uri, aliases, ae, callType) with the append and gvc headers.
  bool sendOfferAdd(int32_t hCall, GanSubType subType, const GanUriHeader& to, const std::string& append,
                    const std::string& gvc, int32_t timerType);
  bool sendOfferContentStart(int32_t hCall, GanSubType subType, int32_t timerType, const ContentliveInfo& info);
  // Guarded by `timerType` only for SUB_WHITEBOARD_START.
  bool sendWhiteboardIndication(int32_t hCall, GanSubType subType, int32_t timerType, const CommonInfo& info);
  // `sdp` may be null.
  bool sendAnswer(int32_t hCall, GanSubType subType, const std::string& remoteUri, const std::string& status,
                  SdpInfo* sdp);
  // `info` may be null.
  bool sendNotify(int32_t hCall, GanSubType subType, const std::string& remoteUri, const std::string& status,
                  const CommonInfo* info);
  bool sendBye(int32_t hCall, const std::string& remoteUri, const std::string& reason);
  // Surveillance calls.
  bool ganSurCallMake(int32_t& hCall, const std::string& uri, const std::string& displayName, SdpInfo& sdp);
  bool ganSurCallAdd(int32_t hCall, const std::string& survId, const std::string& displayName, int32_t timerType);
  bool ganSurCallRemove(int32_t hCall, const std::string& remoteUri, const std::string& reason);
  bool ganSurCallDrop(int32_t hCall, const std::string& reason);
  bool sendMonitor(int32_t hCall, const std::set<std::string>& uriList);

  // Bookkeeping.
  // Creates a stack call (sig mode 0 conference, 1 surveillance) with the
  // next handle; null when not initialised.
  GanstkCall* ganCallNew(int32_t sigMode, int32_t& hCall);
  // Deletes the call (cancelling its timers) and sets `hCall` to -1.
  void ganCallDelete(int32_t& hCall);
  std::string getCallId(int32_t hCall) const;
  // 0 with the call's sig mode, or -1 when no call has that id.
  int32_t getSigMode(const std::string& callId, int32_t& sigMode) const;
  // The call id of the first call with these parties and meeting, or "".
  std::string findCallId(const std::string& localUri, const std::string& remoteUri,
                         const std::string& meetingId) const;
  // The call's media description; null for an unknown handle.
  Sdp* getSdp(int32_t hCall);
  KZPLAT::WorkQueue* getWorkQueue() const;
  size_t getCallCount() const { return _calls.size(); }
  // Lookups; the meeting-id one skips disconnected calls and never matches
  // an empty meeting id.
  GanstkCall* ganGetGanstkCall(int32_t hCall) const;
  GanstkCall* ganGetGanstkCall(const std::string& callId) const;
  GanstkCall* ganGetGanCallByMeetingId(const std::string& meetingId) const;

  // Receive entry (after reliable delivery admitted the message; the message
  // stays the caller's). protoFlag 2: a control message, else a call
  // message. Returns the handle of a call the message created or cancelled,
  // else -1.
  int32_t msgReceived(GanInnerMsg* msg, uint8_t protoFlag);
  int32_t signalingMsgReceived(GanMsg* msg);
  int32_t controlMsgReceived(GanControlMsg* msg);

  // Send path: runs the message through the state machine (or the call
  // layer's verdict), stores it as the call's last sent message and, when
  // `send`, hands it to the call layer. Takes the message.
  bool msgSend(int32_t hCall, std::unique_ptr<GanMsg> msg, int32_t sigMode, bool send);

  // The call state machine. `newState` (may be null) receives the state of
  // an applied row; true when a row with a new state applied.
  bool onGanStkCallEvent(int32_t hCall, int32_t event, int32_t* newState, const std::string& reason);
  // Enters `newState` and reports it.
  void ganHandleCallState(int32_t hCall, int32_t newState, int32_t event, const std::string& reason,
                          int32_t* outState);

  // Timers, on the host work queue; the handler is always timeoutCallBack.
  GanStkCallTimer* scheduleTimer(int32_t hCall, int32_t type, const std::string& text, const GanBuffer& data);
  GanStkCallTimer* scheduleTimer(int32_t hCall, int32_t type, const GanBuffer& data);
  // Guards `msg` (serialised now) with a timer of `type`.
  GanStkCallTimer* startTimer(int32_t hCall, int32_t type, const GanMsg& msg);
  bool cancelTimer(int32_t hCall, int32_t mask);
  bool cancelTimer(int32_t hCall, GanStkCallTimer* timer);
  bool removeTimer(int32_t hCall, GanStkCallTimer* timer);
  // The expiry of a timer of one of the stack's calls.
  void timeoutCallBack(GanStkCallTimer* timer);

 private:
  int32_t onMsgReceived(GanMsg* msg);
  bool onMsgSend(int32_t hCall, std::unique_ptr<GanMsg> msg, int32_t sigMode, bool send);
  bool onHandleNotCallMsg(int32_t hCall, GanMsg* msg);
  bool onHandleNotCallEvent(int32_t hCall, int32_t event, GanMsg* msg);
  // New-call and add notifications; sets `event` when accepted.
  int32_t onNewCallNotify(GanMsg* msg, int32_t& event);
  void rejectNewCall(const GanMsg& notify, const std::string& reason);
  // Arms `timerType` (0: none) with the message's bytes, then sends it.
  // False when the message is missing or cannot be serialised for its timer.
  bool sendGuarded(int32_t hCall, std::unique_ptr<GanMsg> msg, int32_t timerType);
  std::string disconnectReason(int32_t hCall, int32_t event, const std::string& reason) const;
  void stampSdp(SdpInfo& sdp, bool keepConnection) const;

  bool _initialized = false;
  std::vector<std::unique_ptr<GanstkCall>> _calls;
  IGanCallBack* _callback = nullptr;
  std::string _localIpAddr;
  std::string _defaultUri;
  std::string _defaultDisplayName;
  std::string _sigVersion;
  std::string _engineVersion;
  std::map<int32_t, int32_t> _timerIntervals;
  bool _retransmitEnabled = false;
  std::string _siteCode;
};

// Mute text of an event list: "forcemute" when it holds ForceMute, else
// "mute" when it holds Mute, else "".
std::string ganStkMuteText(const std::vector<GanEventType>& events);
// JSON object of the non-empty texts under "meetingMode",
// "confAuxProperties" and "mpvc"; "" when all three are empty.
std::string ganStkPropertiesText(const std::string& meetingMode, const std::string& confAuxProperties,
                                 const std::string& mpvc);

}  // namespace Gandar
