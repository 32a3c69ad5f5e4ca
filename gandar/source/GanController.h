#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/GanControlInterface.h"
#include "gandar/source/IGanDeliveryController.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

class CapabilityManager;
class ConfigManager;
class GanBasicCall;
class GanCallManager;
class GanRetransmitMgr;
class UserInfo;

// The signalling controller: the one object through which the conference
// layer drives signalling, and the only place where signalling messages
// cross to the host's channel. Outbound messages get the five-byte frame
// header and go to a host callback; inbound frames lose it and go to
// reliable delivery. Events of the call layer reach the host through the
// relay operations, which log and forward them.
//
// Frame: 0xE1, 0x02, 0x01, sigflag (1 conference, 4 surveillance),
// protoflag (1 a GanMsg, 2 a GanControlMsg), then the serialized message; its
// length is that of the buffer that carries it.
//
// Threading: no thread and no lock. Every operation and relay runs on the
// host thread that owns the queue given to setWorkQueue, except
// newCallIndex, which any thread may call. The process-wide instance is
// read and written on that thread only.
class GanController : public GanControlInterface, public IGanDeliveryController, public KZPLAT::NoCopy {
 public:
  // Becomes the process-wide instance. `configText` (may be null) is copied.
  explicit GanController(const char* configText = nullptr);
  // Deletes the configuration, capability and call managers, the user info
  // and reliable delivery, in this order; clears the process-wide instance
  // when it is this object.
  ~GanController() override;

  // The process-wide instance; without one, a new controller built from the
  // last constructor's text, which nobody owns until a caller deletes it.
  static GanController* getInstance();
  // The process-wide instance, or null; never creates one.
  static GanController* currentInstance();
  // Test seam: the next newCallIndex returns `last` + 1 (or 1 past the top).
  static void resetCallIndexForTest(int32_t last = 0);

  // Frame coding, shared with the fuzz target. decodeBinarys checks a frame
  // of `length` bytes and points `payload` into it (logging why a frame is
  // refused); encodeBinarys writes the frame of `payload` into `frame`.
  static bool decodeBinarys(const uint8_t* data, int32_t length, const uint8_t*& payload, size_t& payloadLength,
                            uint8_t& protoFlag);
  static bool encodeBinarys(const uint8_t* payload, size_t payloadLength, int32_t sigMode, uint8_t protoFlag,
                            std::vector<uint8_t>& frame);

  // GanControlInterface.
  void setUICallBack(IUICallBack* callback) override { _uiCallBack = callback; }
  void setMPCallBack(IMPCallBack* callback) override { _mpCallBack = callback; }
  void setSurCallBack(ISurCallBack* callback) override { _surCallBack = callback; }
  void setWorkQueue(KZPLAT::WorkQueue* queue) override { _workQueue = queue; }
  int32_t newCallIndex() override;
  void setFeatureFlag(int32_t featureId, bool flag) override;
  void setConfigId(int32_t configId, const std::string& value) override;
  void msgReceived(uint8_t* data, int32_t* length) override;
  void setConfigContent(const std::string& json) override;
  void forceUpdateSettings(const std::string& json) override;
  void networkChanged(const std::string& newAddress) override;
  std::string callMake(const MakeCallParams& params, const std::string& sdpText) override;
  std::string callMakeAnswer(const AnswerCallParams& params, const std::string& sdpText) override;
  void callDrop(int32_t callIndex, const std::string& text, const std::string& reason) override;
  void callModeChanged(int32_t callIndex, int32_t callMode, bool audioMute, bool videoMute) override;
  void updatePairId(int32_t callIndex, const std::string& pairId) override;
  void whiteboardStart(int32_t callIndex) override;
  void whiteboardStop(int32_t callIndex) override;
  void contentliveStart(int32_t callIndex, int32_t mode, bool enableAnnotation) override;
  void contentliveStop(int32_t callIndex, int32_t mode) override;
  void annotationStart(int32_t callIndex) override;
  void annotationStop(int32_t callIndex) override;
  void recordCtrlStart(int32_t callIndex, const std::string& remoteUri, bool isTransfer) override;
  void recordCtrlStop(int32_t callIndex, const std::string& remoteUri) override;
  void recordCtrlOperate(int32_t callIndex, const std::string& remoteUri, const std::string& operType) override;
  void liveCtrlStart(int32_t callIndex, const std::string& liveId) override;
  void liveCtrlStop(int32_t callIndex) override;
  void terminateRecord(int32_t callIndex, const std::string& remoteUri, bool isRecording) override;
  void checkRecord(int32_t callIndex, const std::string& remoteUri, const std::string& reason) override;
  void addOtherCallee(int32_t callIndex, const std::string& ae,
                      const std::map<std::string, std::vector<std::string>>& callees, std::string callType) override;
  void cancelAddCallee(int32_t callIndex, const std::vector<std::string>& callees) override;
  void dialDtmf(int32_t callIndex, const std::string& targetUri, const std::string& digits) override;
  void mute(int32_t callIndex, int32_t procId, bool mute, int32_t mr, bool updateChains) override;
  int32_t orientationChanged(int32_t orientation) override;
  void callEventNotify(int32_t callIndex, const std::string& remoteUri, int32_t eventType,
                       const std::string& content) override;
  void setForcedFocus(int32_t callIndex, bool focus) override;
  void sendInformation(int32_t callIndex, const std::vector<std::string>& destinations,
                       const std::string& data) override;
  std::string getLocalUri() override;
  int32_t updateRoster(int32_t callIndex, const std::map<std::string, std::string>& roster) override;
  void recoverCall(int32_t callIndex) override;
  void reservedOperation(int32_t, int32_t, int32_t) override {}
  void noMediaFlowTimeout(int32_t callIndex, int32_t isUdpBlocked, bool isLocalDisconnect) override;
  void changeMediaServer(int32_t callIndex, const std::string& oldAddress) override;
  void startWatch(int32_t callIndex, std::vector<SurvTarget> watchList) override;
  void stopWatch(int32_t callIndex, std::vector<SurvTarget> watchList) override;
  std::string getSigVersion() override { return "2.1"; }
  void startMonitor(int32_t callIndex, const std::vector<std::string>& uriList) override;
  void stopMonitor(int32_t callIndex, const std::vector<std::string>& uriList) override;

  // IGanDeliveryController. msgSend frames `payload` and lends the frame to
  // the UI callback (sigMode 0) or the surveillance callback (sigMode 1);
  // another sigMode, or a missing callback, sends nothing. 0, or -1 when no
  // frame could be built.
  int32_t msgSend(int32_t callIndex, const GanBuffer& payload, const std::string& callId, int32_t sigMode,
                  uint8_t protoFlag) override;
  // 0 and the stack's sig mode of the call; -1 without a stack or such a call.
  int32_t getSigMode(const std::string& callId, int32_t& sigMode) override;
  // "" without a stack.
  std::string findCallId(const std::string& localUri, const std::string& remoteUri,
                         const std::string& meetingId) override;
  bool callManagerMsgReceived(GanInnerMsg* msg, uint8_t protoFlag) override;
  void callManagerNetworkDisProcess() override;
  void callManagerStartSignalStack(UserInfo* userInfo) override;
  void callManagerUpdateGanStack(UserInfo* userInfo) override;
  void callManagerRecoveryAllCalls(const std::string& newAddress) override;
  // Null before setWorkQueue.
  KZPLAT::WorkQueue* getWorkQueue() override { return _workQueue; }

  // The owned objects.
  ConfigManager* getConfigManager() const { return _configManager.get(); }
  CapabilityManager* getCapabilityManager() const { return _capabilityManager.get(); }
  GanCallManager* getCallManager() const { return _callManager.get(); }
  GanRetransmitMgr* getRetransmitMgr() const { return _retransmitMgr.get(); }
  UserInfo* getUserInfo() const { return _userInfo.get(); }
  GanBasicCall* getCallByHandle(int32_t stackCallHandle);
  // The process-wide switch of reliable delivery.
  bool isRetransmitEnabled() const;
  // Applies a server configuration parked while calls existed.
  void checkPendingConfig();
  // Re-applies the user info to a running stack (starting it when needed).
  void updateGanStack();

  // Relays to the host callbacks: each logs its entry and forwards its
  // arguments unchanged; without the callback the event is dropped.
  void exceptionReport(int32_t callIndex, const std::string& reason, const std::vector<std::string>& list);
  // `reportText` is logged, not passed on.
  void callStateChanged(int32_t callIndex, CallState state, const std::string& reason, const std::string& meetingId,
                        const std::string& reportText, const std::string& localUri, const std::string& remoteUri,
                        const std::string& vc, const std::string& automute, const std::string& commonStr);
  void recordStateChanged(int32_t callIndex, const std::string& remoteUri, int32_t state, const std::string& reason,
                          bool isRecorded, bool isTransfer);
  void whiteboardStateChanged(int32_t callIndex, const std::string& data, const std::string& reason);
  void dualStreamStateChanged(int32_t callIndex, int32_t state, int32_t mode, const std::string& reason);
  void callIncoming(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                    const std::string& remoteNumber, const std::string& remoteName, int32_t callMode,
                    const std::string& append, const std::string& remoteType, bool autoAnswer, bool forceAutoAnswer,
                    std::string triggerBy, const std::string& commonStr);
  void callAdding(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                  const std::string& remoteNumber, const std::string& remoteName, int32_t callMode,
                  const std::string& append, std::string groupVc, const std::string& remoteType, bool autoAnswer,
                  bool forceAutoAnswer, std::string triggerBy, const std::string& commonStr);
  void callEventReport(int32_t callIndex, int32_t eventType, const std::string& content);
  void confereeStateChange(int32_t callIndex, ConfereeInfo* info);
  void DetectNat(const std::string& natType, const std::string& natAddr, int32_t symmetricStep);
  void confMgmtStateChanged(int32_t callIndex, const std::string& operation, const ConfMgmtInfo& info);
  void ccsNotification(int32_t callIndex, int32_t waitingLength);
  void imNotification(int32_t callIndex, std::string message);
  void information(int32_t callIndex, const std::string& info);
  void onAnnotationStateChanged(int32_t callIndex, int32_t state, const std::string& url, const std::string& code,
                                bool isStart, const std::string& globalCode);
  void recordStatusNotification(int32_t callIndex, bool start, std::string recName, std::string uri,
                                std::string status);
  void liveStatusNotification(int32_t callIndex, bool start, std::string liveName, std::string uri);
  void operateRecordAck(int32_t callIndex, const std::string& remoteUri, const std::string& operType,
                        const std::string& reason);
  void needChangeCallModeNotifcation(int32_t callIndex, int32_t callMode, const std::string& reason);
  void onConfAuxPropNotification(int32_t callIndex, const std::string& confAuxProperties);
  // A null record is dropped without a line.
  void procChainOpen(int32_t callIndex, uint32_t procChainId, ProcChainParams* params);
  void procChainClose(int32_t callIndex, uint32_t procChainId);
  void procChainStart(int32_t callIndex, uint32_t procChainId);
  void procChainStop(int32_t callIndex, uint32_t procChainId);
  // A null record is dropped without a line.
  void procChainUpdate(int32_t callIndex, uint32_t procChainId, ProcChainParams* params);
  void onWatchConfStateChanged(int32_t callIndex, const std::string& vcNumber, int32_t state,
                               const std::string& reason);
  void onWatchIPCStateChanged(int32_t callIndex, const std::string& confNum, SurvTarget target, int32_t state,
                              const std::string& reason);
  void onSurvMediaParamReady(int32_t callIndex, std::map<int32_t, ProcChainParams*>* params);
  void procSurvChainClose(int32_t callIndex, uint32_t procChainId);

 private:
  bool hasStack() const;
  // Logs the refusal when there is no stack.
  bool requireStack(const char* fn) const;
  void forwardMonitor(const char* fn, int32_t callIndex, const std::vector<std::string>& uriList,
                      void (GanCallManager::*operation)(int32_t, const std::vector<std::string>&));
  // Reports a refused placement or answer: `reason` with the one text.
  void reportRefusal(int32_t callIndex, const std::string& reason, const std::string& text);

  IUICallBack* _uiCallBack = nullptr;
  IMPCallBack* _mpCallBack = nullptr;
  ISurCallBack* _surCallBack = nullptr;
  std::unique_ptr<UserInfo> _userInfo;
  std::unique_ptr<ConfigManager> _configManager;
  std::unique_ptr<CapabilityManager> _capabilityManager;
  std::unique_ptr<GanCallManager> _callManager;
  KZPLAT::WorkQueue* _workQueue = nullptr;
  std::unique_ptr<GanRetransmitMgr> _retransmitMgr;
};

}  // namespace Gandar
