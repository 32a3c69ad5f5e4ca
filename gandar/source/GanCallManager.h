#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/IUICallBack.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanBasicCall;
class GanCall;
class GanCallBackImp;
class GanController;
class GanInnerMsg;
class GanStack;
class UserInfo;
struct AnswerCallParams;
struct MakeCallParams;

// The call table and dispatcher of the signalling library. It owns the
// signalling stack and the stack's callback object, and the call objects.
//
// Threading: no thread and no lock; every operation runs on the signalling
// host queue (the service queue). A call never leaves the table while an
// operation iterates it: ending a call only starts the end, and the call
// posts its own removal.
class GanCallManager : public KZPLAT::NoCopy {
 public:
  // `controller` (not owned) is the owner.
  explicit GanCallManager(GanController* controller);
  // Takes this manager's queued destructions off the host queue, then deletes
  // the calls (without ending them: their destructors may still reach the
  // stack), then the stack, then the stack callback object.
  ~GanCallManager();

  // Creates and initialises the stack on the first call with a local
  // address, else refreshes its address; then hands it the user's settings.
  void startSignalStack(UserInfo* userInfo);
  void restartSignalStack(UserInfo* userInfo);
  // Refreshes a running stack's settings; starts it when not yet started.
  void updateGanStack(UserInfo* userInfo);
  GanStack* getGanStack() const { return _stack.get(); }
  bool isStackStarted() const { return _stackStarted; }

  // Appends a call; the table takes ownership.
  void addCall(std::unique_ptr<GanBasicCall> call);
  // Removes and deletes the first call with that stack handle (or, for
  // handle -1, with that index) and its stack call. When the table becomes
  // empty the controller applies a parked server configuration.
  void destroyCall(int32_t stackCallHandle, int32_t callIndex);
  // Queues destroyCall as the urgent task "&GanCallManager::destroyCall" on
  // the host queue; the way a disconnected call removes itself.
  void postDestroyCall(int32_t stackCallHandle, int32_t callIndex);
  // Lookups: the first match in table order, or null. The table keeps
  // ownership.
  GanBasicCall* getCallByIndex(int32_t callIndex) const;
  GanBasicCall* getCallByHandle(int32_t stackCallHandle) const;
  // The first conference call whose roster holds `uri`.
  GanCall* getTheSameCall(const std::string& uri) const;
  // The first conference call whose local URI is `uri`.
  GanCall* getCallByUri(const std::string& uri) const;
  size_t getCallCount() const { return _calls.size(); }
  // The calls in table order; the table keeps ownership.
  std::vector<GanBasicCall*> getCallList() const;
  // 0 for an unknown index.
  int32_t getCallState(int32_t callIndex) const;
  bool isCaller(int32_t callIndex) const;
  bool hasOtherPreconnectedCall(int32_t stackCallHandle) const;
  bool hasOtherCall(int32_t callIndex) const;

  // Hands an admitted inbound message (protoFlag 2 a control message, else
  // a call message) to the stack; false only without a stack. The message
  // stays the caller's.
  bool msgReceived(GanInnerMsg* msg, uint8_t protoFlag);
  // A conference call's state report, passed to the controller. When a
  // connected call disconnects, incoming content-only calls end with
  // "SIG:486": they belong to the call that ended.
  void onCallStateChanged(GanBasicCall* call, CallState state, const std::string& reason,
                          const std::string& meetingId, const std::string& reportText, const std::string& localUri,
                          const std::string& remoteUri, const std::string& automute, const std::string& text,
                          const std::string& commonStr);
  void onWatchConfStateChanged(GanBasicCall* call, const std::string& vcNumber, int32_t state,
                               const std::string& reason);

  // The network is lost: connected calls wait for it, the others end with
  // "SIG:499" unless reliable delivery is on.
  void networkDisProcess();
  // Every connected call recovers on the new address.
  void recoveryAllCalls(const std::string& newAddress);
  // Ends every call of one kind (0 conference, 1 surveillance) with
  // "STATE:200"; other types end nothing.
  void endSpecifyTypeCalls(int32_t callType);
  void endAllCalls(const std::string& reason);

  // Placing, answering and ending calls. The result is "STATE:200" when a
  // call was dialled, answered, merged or (by the one-call rule) skipped,
  // else the failure code; `callId` receives the stack call id.
  std::string processCallMake(UserInfo* userInfo, std::string& callId, const MakeCallParams& params,
                              const std::string& sdpText);
  std::string processCallMakeAnswer(UserInfo* userInfo, std::string& callId, const AnswerCallParams& params,
                                    const std::string& sdpText);
  // The one-call rule (without the multiple-calls flag): cancels pending
  // outgoing calls and ends an established call (endExistingCall) or keeps
  // it. 0 go on, 2 an established call stays. Ringing calls are left alone.
  int32_t checkCallBehavior(bool endExistingCall, int32_t newCallIndex);
  // False only when no call was ended.
  bool callDrop(int32_t callIndex, std::string reason);
  std::string addOtherCallee(int32_t callIndex, const std::string& ae,
                             const std::map<std::string, std::vector<std::string>>& callees, std::string callType);

  // Dial-string rules: "STATE:200" when `dialString` may be dialled (it may
  // have been rewritten into the server's form), else the failure code
  // ("SIG:4457" to "SIG:4461"); on failure the text may be partly
  // rewritten. Every position is checked against the current length.
  static std::string checkDialString(std::string& dialString);
  // Matches `dialNumString` against the configured service numbers.
  static std::string checkServiceNumber(const std::string& countryCode, std::string& dialString,
                                        const std::string& dialNumString, const std::string& prefix);

  // Conference features and surveillance, each for the call with that index.
  // An unknown index, or a call of the other kind, changes nothing.
  void callModeChanged(int32_t callIndex, int32_t callMode, bool audioMute, bool videoMute);
  void updatePairId(int32_t callIndex, const std::string& pairId);
  void whiteboardStart(int32_t callIndex);
  void whiteboardStop(int32_t callIndex);
  void contentliveStart(int32_t callIndex, int32_t mode, bool enableAnnotation);
  void contentliveStop(int32_t callIndex, int32_t mode);
  void annotationStart(int32_t callIndex);
  void annotationStop(int32_t callIndex);
  void recordCtrlStart(int32_t callIndex, const std::string& remoteUri, bool isTransfer);
  void recordCtrlStop(int32_t callIndex, const std::string& remoteUri);
  void recordCtrlOperate(int32_t callIndex, const std::string& remoteUri, const std::string& operType);
  void liveCtrlStart(int32_t callIndex, const std::string& liveId);
  void liveCtrlStop(int32_t callIndex);
  void terminateRecord(int32_t callIndex, const std::string& remoteUri, bool isRecording);
  void checkRecord(int32_t callIndex, const std::string& remoteUri, const std::string& reason);
  void cancelAddCallee(int32_t callIndex, const std::vector<std::string>& callees);
  void dialDtmf(int32_t callIndex, const std::string& targetUri, const std::string& digits);
  void mute(int32_t callIndex, int32_t procId, bool mute, int32_t mr, bool updateChains);
  int32_t orientationChanged(int32_t orientation);
  void callEventNotify(int32_t callIndex, const std::string& remoteUri, int32_t eventType,
                       const std::string& content);
  void setForcedFocus(int32_t callIndex, bool focus);
  void sendInformation(int32_t callIndex, const std::vector<std::string>& destinations, const std::string& data);
  // 0, also when there is no such conference call.
  int32_t updateRoster(int32_t callIndex, const std::map<std::string, std::string>& users);
  void recoverCall(int32_t callIndex);
  void noMediaFlowTimeout(int32_t callIndex, int32_t isUdpBlocked, bool isLocalDisconnect);
  void changeMediaServer(int32_t callIndex, const std::string& oldAddress);
  // Ends every conference call, then dials a new watch under that index or
  // adds the targets to the existing one. The list is taken by value.
  void startWatch(int32_t callIndex, UserInfo* userInfo, std::vector<SurvTarget> watchList);
  void stopWatch(int32_t callIndex, std::vector<SurvTarget> watchList);
  void startMonitor(int32_t callIndex, const std::vector<std::string>& uriList);
  void stopMonitor(int32_t callIndex, const std::vector<std::string>& uriList);

 private:
  // Hands the stack the user's settings and the reliable-delivery switch.
  void applyStackSettings(UserInfo* userInfo, bool withAddress);

  std::vector<std::unique_ptr<GanBasicCall>> _calls;
  std::unique_ptr<GanStack> _stack;
  bool _stackStarted = false;
  std::unique_ptr<GanCallBackImp> _callBackImp;
  GanController* _controller;
};

}  // namespace Gandar
