#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gandar/source/GanBasicCall.h"

namespace Gandar {

struct MakeCallParams;

// One conference call. So far it carries what the call manager and the stack
// callback object need: dialling (the stack places the offer with the local
// address; capabilities and media come with the media work), the state
// reports of the stack (kept, passed to the manager, and the call's own
// removal posted once disconnected), ending, the roster, and the merge of an
// answered call. The feature operations (recording, live, whiteboard, content
// live, annotation, in-call information, monitoring, call-mode changes) only
// log their entry until their own work lands.
//
// Threading: the signalling host queue only.
class GanCall : public GanBasicCall {
 public:
  // `stack` is not owned; `direction` 0 placed by this side, 1 received.
  GanCall(int32_t callIndex, const std::string& localAddress, GanStack* stack, int32_t direction,
          const std::string& localUri, const std::string& number, const std::string& remoteUri);
  ~GanCall() override;

  // Drops the stack call; a call still ringing ends with "SIG:486", one in
  // early media with "SIG:487" in place of a plain "STATE:200".
  void endCall(std::string reason) override;
  bool notCallEventHandle(int32_t event, GanMsg* msg) override;
  bool notCallMsgHandle(GanMsg* msg) override;
  bool onCallStateUpdated(int32_t state, const Sdp* remoteSdp, std::string reason, const std::string& meetingId,
                          const std::string& remoteUri, const std::string& automute, const std::string& text,
                          const std::string& commonStr) override;
  void allConnected(const Sdp* remoteSdp) override;
  void reportReconnState(bool isSucc, bool isResetMedia, const Sdp* remoteSdp) override;

  // Places the call; the stack's call id, empty when nothing was placed.
  // `mediaAddress` (may be null or empty) replaces the local media address.
  std::string dialCall(MakeCallParams params, const std::string* mediaAddress);

  // The roster: participant URI -> device type, replaced as a whole.
  int32_t updateRoster(const std::map<std::string, std::string>& users);
  void checkUserCount(int32_t count);
  bool isTheSameCall(const std::string& uri) const { return roster.count(uri) != 0; }
  int32_t getRosterUserCount() const { return rosterUserCount; }

  void setMeetingId(const std::string& id) { meetingId = id; }
  void setStackCall(int32_t handle) { stackCallHandle = handle; }
  void setReportText(const std::string& text) { reportText = text; }
  void setIncomingText(const std::string& text) { incomingText = text; }
  std::string getRemoteUri() const { return remoteUri; }
  std::string getLocalUri() const { return localUri; }
  // A conference call never holds back a received message.
  bool canExecuteMsg(GanMsg* msg, int32_t& errorCode);

  // Added parties, through the call's conference.
  void accept(GanCall* otherCall);
  void addOtherCallee(const std::string& ae, const std::map<std::string, std::vector<std::string>>& callees,
                      std::string callType);
  void cancelAddCallee(const std::vector<std::string>& callees);

  // Conference features.
  void recordStart(const std::string& remoteUri, bool isTransfer);
  void recordStop(const std::string& remoteUri);
  void recordOperate(const std::string& remoteUri, const std::string& operType);
  void terminateRecord(const std::string& remoteUri, bool isRecording);
  void recordCheckResult(const std::string& remoteUri, const std::string& reason);
  void liveStart(const std::string& liveId);
  void liveStop();
  void whiteboardStart();
  void whiteboardStop();
  void contentliveStart(int32_t mode, bool enableAnnotation);
  void contentliveStop(int32_t mode);
  void annotationStart();
  void annotationStop();
  void callModeChange(int32_t callMode, bool audioMute, bool videoMute);
  void updatePairId(const std::string& pairId);
  void callEventNotify(const std::string& remoteUri, int32_t eventType, const std::string& content);
  void dialDtmf(const std::string& targetUri, const std::string& digits);
  void setForcedFocus(bool focus);
  void sendInformation(const std::vector<std::string>& destinations, const std::string& data);
  void orientationChanged(int32_t orientation);
  void changeMediaServer(const std::string& oldAddress);
  void noMediaFlowProcess(bool isUdpBlocked, bool isLocalDisconnect);
  void startMonitor(const std::vector<std::string>& uriList);
  // Monitoring is renewed once a reconnect offer is answered.
  virtual void reMonitor();
  void stopMonitor(const std::vector<std::string>& uriList);

 protected:
  std::string reportText;
  std::string incomingText;
  std::string localNumber;
  int64_t startTimeMs = 0;
  int32_t rosterUserCount = 0;
  std::map<std::string, std::string> roster;
  std::string append;
  std::string associatedEntity;
  std::map<std::string, std::vector<std::string>> groupCall;
  std::string automute;
  std::string monitorMode;
};

}  // namespace Gandar
