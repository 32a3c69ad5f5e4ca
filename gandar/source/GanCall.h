#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gandar/source/AnnotationManager.h"
#include "gandar/source/ContentLiveManager.h"
#include "gandar/source/GanBasicCall.h"
#include "gandar/source/GanMsg.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/RecordManager.h"

namespace Gandar {

struct MakeCallParams;

class GanCall;

// One live stream of a conference call: the live id travels in the call's
// start and stop offers.
struct CallLive {
  // Sends the start offer for `liveId` on the call's stack call.
  void start();
  void stop();

  GanCall* call = nullptr;
  std::string remoteUri;
  std::string liveId;
};

// One conference call: dialling, the reaction to every state the stack
// reports (media set-up on early media and connection, the response
// timeout, the tear-down that posts the call's own removal), the
// reconnection exchange, the roster and the no-media rule, live, whiteboard
// and monitoring requests, the in-call notifications (dispatched to the
// recording, annotation, content-live and added-party objects, or turned
// into host reports) and call-mode changes from either side.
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
  // Deletes every chain record and closes its chain in the host.
  void closeAllProcChains() override;

  // Places the call; the stack's call id, empty when nothing was placed
  // (no local port, or the stack refused the offer).
  // `mediaAddress` (may be null or empty) replaces the local media address.
  std::string dialCall(MakeCallParams params, const std::string* mediaAddress);

  // The roster: participant URI -> device type, replaced as a whole.
  int32_t updateRoster(const std::map<std::string, std::string>& users);
  void checkUserCount(int32_t count);
  bool isTheSameCall(const std::string& uri) const { return roster.count(uri) != 0; }
  bool hasDeskUser() const;
  int32_t getRosterUserCount() const { return rosterUserCount; }

  void setMeetingId(const std::string& id) { meetingId = id; }
  void setStackCall(int32_t handle) { stackCallHandle = handle; }
  void setReportText(const std::string& text) { reportText = text; }
  void setIncomingText(const std::string& text) { incomingText = text; }
  std::string getRemoteUri() const { return remoteUri; }
  std::string getLocalUri() const { return localUri; }
  const std::set<std::string>& getMonitorUris() const { return monitorUris; }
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
  // Relays of the feature objects' reports to the host.
  void onWhiteboardStateChanged(const std::string& data, const std::string& reason);
  void onDualStreamStateChanged(int32_t state, int32_t mode, std::string reason);
  void onAnnotationStateChanged(int32_t state, const std::string& url, const std::string& code, bool isStart,
                                const std::string& globalCode);
  void callModeChange(int32_t callMode, bool audioMute, bool videoMute);
  // The far end's request to change the call mode (a "callMode" common
  // body): handed to the host, which answers with a local change.
  void processCallModeNotification(const std::string& text);
  // False (with the reason logged) unless `text` is a JSON object with a
  // known "callMode" text and a "reason" text.
  bool getCallModeDetail(const std::string& text, int32_t& mode, std::string& reason);
  // "audioOnly" 1, "none" the previous mode; false for any other text.
  bool transStrToCallMode(const std::string& text, int32_t& mode);
  // False for content only (6) and inactive (7).
  static bool isCallModeChangeable(int32_t mode);
  void updatePairId(const std::string& pairId);
  void callEventNotify(const std::string& remoteUri, int32_t eventType, const std::string& content);
  void dialDtmf(const std::string& targetUri, const std::string& digits);
  void setForcedFocus(bool focus);
  void sendInformation(const std::vector<std::string>& destinations, const std::string& data);
  void orientationChanged(int32_t orientation);
  void changeMediaServer(const std::string& oldAddress);

  // In-call notifications: an information message (always handled) and
  // its steps.
  bool infoProcess(GanMsg* msg);
  void processCommonBodyInfo(GanMsg* msg);
  void processIMNotification(const std::string& text);
  void processTunnelledData(const std::string& text);
  void processConfAuxPropNotification(const std::string& text);
  void processConfMgmt(const ConfMgmtInfo& info);
  // An incremental update of the stored conference-management state; a
  // text that is not a JSON object changes nothing.
  void processConfMgmtJson(const std::string& text);
  void processRecordStatusNotify(const RecordInfo& record, const GanUriHeader& to);
  // The media server's resources changed: the open chains follow `sdp`.
  void processUpdateMcuResource(const Sdp* sdp);
  // Maps a media direction in `operation` to mute/unmute and the speaker
  // flag against the current speaker mute.
  static void applyMediaDirection(ConfMgmtInfo& info, bool speakerMuted);
  const ConfMgmtInfo& getConfMgmtInfo() const { return confMgmtInfo; }

  // The feature objects (tests and the call's own handlers).
  RecordManager& getRecordManager() { return recordManager; }
  AnnotationManager& getAnnotationManager() { return annotationManager; }
  ContentLiveManager& getContentLiveManager() { return contentLiveManager; }
  // The host saw no media for too long: ends the call unless the
  // conference is empty, muted by the server or holds a desk user.
  void noMediaFlowProcess(bool isUdpBlocked, bool isLocalDisconnect);
  void startMonitor(const std::vector<std::string>& uriList);
  // Monitoring (monitor mode "MONITOR" only): the whole URI set is sent on
  // every change, and again once a reconnect offer is answered.
  virtual void reMonitor();
  void stopMonitor(const std::vector<std::string>& uriList);

 protected:
  // CONNECTED after early media: the chains run already.
  void mediaConnected();
  // Applies a call-mode change that arrived before the call was connected.
  void applyPendingCallMode();
  void clearLocalData() { localUri.clear(); }
  void sendMonitorList();
  // Sends one information NOTIFY {key, value} to `target`.
  void sendInfoNotify(const std::string& target, const std::string& key, const std::string& value);

  std::string reportText;
  std::string incomingText;
  std::string localNumber;
  int64_t startTimeMs = 0;
  int64_t endTimeMs = 0;
  int32_t rosterUserCount = 0;
  std::map<std::string, std::string> roster;
  std::string append;
  std::string associatedEntity;
  std::map<std::string, std::vector<std::string>> groupCall;
  RecordManager recordManager{this};
  AnnotationManager annotationManager{this};
  ContentLiveManager contentLiveManager{this};
  std::string automute;
  std::unique_ptr<CallLive> live;
  std::set<std::string> monitorUris;
  ConfMgmtInfo confMgmtInfo;
};

}  // namespace Gandar
