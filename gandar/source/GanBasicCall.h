#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/CapsSet.h"
#include "gandar/source/ProcChainParams.h"
#include "gandar/source/ReConnectHandler.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/WorkQueue.h"

namespace Gandar {

class Conference;
class GanMsg;
class GanStack;
class Sdp;
struct SdpInfo;

// Call modes of signalling; their log texts are Transformer::getCallModeStr.
enum CallMode : int32_t {
  CALL_MODE_AUDIO_VIDEO = 0,
  CALL_MODE_AUDIO_ONLY = 1,
  CALL_MODE_OBSERVER = 2,
  CALL_MODE_OBSERVED = 3,
  CALL_MODE_TEL = 4,
  CALL_MODE_EMERGENCY = 5,
  CALL_MODE_CONTENT_ONLY = 6,
  CALL_MODE_INACTIVE = 7,
  CALL_MODE_DEVICE_DETECTION = 8
};

// One armed call timer. `timerId` names the queued one-shot task while it is
// pending; the record is dropped when the task fires or is cancelled.
struct CallTimer {
  // A single bit: 1 response timeout, 2 reconnection wait.
  int32_t type = 0;
  int32_t _callIndex = 0;
  KZPLAT::WorkQueue::TimerId timerId = nullptr;
};

// A chain record handed to the host, under its proc-chain id.
struct ProcChainEntry {
  int32_t procChainId = 0;
  std::unique_ptr<ProcChainParams> params;
};

// The common base of the conference call and the surveillance call: the
// call's identity, state and modes, the network records and capability sets
// of its media, the chain records it lends the host, its media mute status,
// its timers and its reconnection. The subclasses drive it from their state
// handlers; the call manager owns the objects.
//
// Threading: every operation, the timer tasks included, runs on the
// signalling host queue (the service queue); nothing is locked.
class GanBasicCall : public KZPLAT::NoCopy {
 public:
  using TimerCallback = void (GanBasicCall::*)(CallTimer*);

  // Response timeout of an offer, ms.
  static const int32_t kResponseTimeoutMs = 60000;
  // Timer types.
  static const int32_t kTimerResponse = 1;
  static const int32_t kTimerReconnect = 2;

  // Creates the reconnection handler, then the call's conference.
  GanBasicCall();
  // Cancels every timer first (no timer task may run on a deleted call),
  // then deletes the chain records, then the
  // conference, the reconnection handler, the negotiated set and the local
  // description.
  virtual ~GanBasicCall();

  // Starts the orderly end of the call with that reason; the call later
  // posts its own destruction. Never removes the call from the table itself.
  virtual void endCall(std::string reason) = 0;
  // A stack event that is not a call-state event.
  virtual bool notCallEventHandle(int32_t event, GanMsg* msg) = 0;
  // A message of the call that is not a call-state message.
  virtual bool notCallMsgHandle(GanMsg* msg) = 0;
  // The stack call changed state. `remoteSdp` belongs to the stack and is
  // valid only during the call; it is null when the message had none.
  virtual bool onCallStateUpdated(int32_t state, const Sdp* remoteSdp, std::string reason,
                                  const std::string& meetingId, const std::string& remoteUri,
                                  const std::string& automute, const std::string& text,
                                  const std::string& commonStr) = 0;
  // Media and signalling are connected.
  virtual void allConnected(const Sdp* remoteSdp) = 0;
  // The result of a reconnection (reconnection handler).
  virtual void reportReconnState(bool isSucc, bool isResetMedia, const Sdp* remoteSdp) = 0;
  // Closes every chain the call opened.
  virtual void closeAllProcChains() {}

  // Every network record local on `address`, port 5000 for RTP and RTCP;
  // the remote fields back at their defaults. The two lists are not read.
  bool allocateLocalPorts(const std::string& address, const CapsSet& caps, const std::vector<MediaProfile>& medias);
  // The peer's addresses, ports and channel ids of its description (may be
  // null: nothing changes).
  void setRemoteNetworkInfo(const Sdp* sdp);
  // The peer's capabilities of its description (may be null).
  void setRemoteCaps(const Sdp* sdp);
  // A copy of the local set narrowed by the peer's; the caller owns it.
  std::unique_ptr<CapsSet> negotiateCaps() const;

  // A one-shot task named "cb" after `delay` ms running `callback` with the
  // record; false (nothing armed) without a work queue or a failed post.
  bool scheduleTimer(int32_t type, int32_t delay, TimerCallback callback);
  // Cancels every timer whose type shares a bit with `mask` (-1 all).
  bool cancelTimer(int32_t mask);
  // False when the record is not armed.
  bool cancelTimer(CallTimer* timer);
  // The expiry of a call timer: the response timeout ends the call with a
  // final report of "SIG:408", the reconnection wait with "SIG:499".
  void timeoutCallBack(CallTimer* timer);

  // The network went down while the call was connected (call manager).
  void waitForReconnect();
  // The network is back on `newAddress` ("" for the current one): re-offers
  // the media. A call that is not connected ends with "SIG:499".
  bool recovery(const std::string& newAddress);
  // The server asked for a new offer (reconnection handler).
  virtual void serverForceReNegotiation();

  // The record of the first entry with that id; null when none.
  ProcChainParams* findProcChainData(int32_t procChainId);
  // Appends the entry; the list takes the record.
  void addProcChainData(int32_t procChainId, std::unique_ptr<ProcChainParams> params);
  NetworkParams getNetworkParams(const NetworkParams& params) const { return params; }

  // Chain builders: each fills the record of its chain from the negotiated
  // set, the network record, the stack call id and the media status, and
  // returns it (null, with a warning, when the set has no capability for
  // that chain). An existing record is refilled in place, so the host sees
  // the same object for an id for the life of the entry.
  ProcChainParams* runRxAudioProcChain(const CapsSet* caps, bool update, bool needReset);
  ProcChainParams* runRxVideoProcChain(const CapsSet* caps, bool update, bool needReset);
  ProcChainParams* runRxFeccProcChain(const CapsSet* caps, bool update, bool needReset);
  ProcChainParams* runRxContentAudioProcChain(const CapsSet* caps, bool update, bool needReset);
  ProcChainParams* runRxContentVideoProcChain(const CapsSet* caps, bool update, bool needReset);
  ProcChainParams* runRxContentFeccProcChain(const CapsSet* caps, bool update, bool needReset);
  ProcChainParams* runTxAudioProcChain(const CapsSet* caps, bool update, bool needReset);
  ProcChainParams* runTxVideoProcChain(const CapsSet* caps, bool update, bool needReset);
  ProcChainParams* runTxFeccProcChain(const CapsSet* caps, bool update, bool needReset);
  ProcChainParams* runTxContentAudioProcChain(const CapsSet* caps, bool update, bool needReset);
  ProcChainParams* runTxContentVideoProcChain(const CapsSet* caps, bool update, bool needReset);
  ProcChainParams* runTxContentFeccProcChain(const CapsSet* caps, bool update, bool needReset);
  // Run the six receive (send) builders on `negotiatedCaps` and hand every
  // record to the host: procChainUpdate with `update`, else procChainOpen.
  void runRxProcChains(bool update, bool needReset);
  void runTxProcChains(bool update, bool needReset);

  // Media status: the mute flag of every chain.
  // Sets the twelve entries from a call mode; sends nothing.
  void initMediaStatus(int32_t callMode);
  // Moves to a new call mode and applies what changed.
  void updateMediaStatus(int32_t callMode, bool audioMute, bool videoMute);
  // Applies a change set (proc-chain id -> muted): tells the peer the whole
  // status in a "mute" NOTIFY unless `mr` is 3, and with `updateChains`
  // hands the changed chains' records to the host.
  void muteMedias(std::map<int32_t, bool> changes, int32_t mr, bool updateChains);

  int32_t getCallIndex() const { return _callIndex; }
  void setCallIndex(int32_t callIndex) { _callIndex = callIndex; }
  int32_t getStackCallHandle() const { return stackCallHandle; }
  int32_t getCallState() const { return callState; }
  int32_t getPreviousCallState() const { return previousCallState; }
  int32_t getDirection() const { return direction; }
  std::string getVcNumber() const { return vcNumber; }
  int32_t getCallMode() const { return callMode; }
  GanStack* getStack() const { return stack; }
  void setLocalUri(const std::string& uri) { localUri = uri; }
  void setCallMode(int32_t mode) { callMode = mode; }
  void setPreviousCallMode(int32_t mode) { previousCallMode = mode; }
  void setLocalAddress(const std::string& address) { localAddress = address; }
  bool isWaitingReconnect() const { return waitingReconnect; }
  Conference* getConference() const { return conference.get(); }
  ReConnectHandler* getReConnectHandler() { return reconnectHandler.get(); }
  const std::map<int32_t, bool>& getMediaStatus() const { return mediaStatus; }
  size_t getTimerCount() const { return timers.size(); }
  const std::string& getEndReason() const { return endReason; }

 protected:
  // The network record of a media type (0..5); null for other values.
  NetworkParams* networkOf(int32_t mediaType);
  // Re-offers the call on its stack call with the local description.
  void sendReOffer();

  int32_t _callIndex = 0;
  std::string meetingId;
  GanStack* stack = nullptr;
  int32_t stackCallHandle = -1;
  int32_t callState = 0;
  int32_t previousCallState = 0;
  int32_t callMode = 0;
  int32_t mediaCallMode = 0;
  int32_t previousCallMode = 0;
  std::string localUri;
  std::string remoteUri;
  std::string localAddress;
  int32_t direction = 0;
  std::string vcNumber;
  std::string endReason = "STATE:200";
  std::unique_ptr<Conference> conference;
  std::vector<std::unique_ptr<CallTimer>> timers;
  std::unique_ptr<ReConnectHandler> reconnectHandler;
  int32_t reconnectTimeout = 120000;
  bool waitingReconnect = false;
  bool hasPendingCallMode = false;
  int32_t pendingCallMode = 0;
  std::unique_ptr<CapsSet> negotiatedCaps;
  std::vector<ProcChainEntry> procChains;
  NetworkParams audioNetwork;
  NetworkParams videoNetwork;
  NetworkParams feccNetwork;
  NetworkParams contentAudioNetwork;
  NetworkParams contentVideoNetwork;
  NetworkParams contentFeccNetwork;
  std::unique_ptr<SdpInfo> localSdp;
  CapsSet localCaps;
  CapsSet remoteCaps;
  std::vector<MediaProfile> localMedias;
  std::map<int32_t, bool> mediaStatus;
  std::string monitorMode;

 private:
  // The shared body of the twelve builders.
  struct ChainDescriptor;
  ProcChainParams* buildProcChain(const ChainDescriptor& chain, const CapsSet* caps, bool needReset);
};

}  // namespace Gandar
