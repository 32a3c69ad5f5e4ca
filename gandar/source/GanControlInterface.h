#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gandar/source/GanCallParams.h"
#include "gandar/source/IUICallBack.h"

namespace KZPLAT {
class WorkQueue;
}

namespace Gandar {

// The one way the conference layer drives signalling. The declaration order
// of the operations is fixed (the destructor comes last).
//
// Threading: every operation runs on the one host thread that owns the work
// queue given to setWorkQueue (the service queue); nothing is locked, except
// that newCallIndex may be called from any thread. A call index is issued by
// newCallIndex.
class GanControlInterface {
 public:
  // The callbacks and the queue are not owned and must outlive their use.
  virtual void setUICallBack(IUICallBack* callback) = 0;
  virtual void setMPCallBack(IMPCallBack* callback) = 0;
  virtual void setSurCallBack(ISurCallBack* callback) = 0;
  virtual void setWorkQueue(KZPLAT::WorkQueue* queue) = 0;
  // 1, 2, 3 ... and after 2147483647 again 1; never 0 or negative.
  virtual int32_t newCallIndex() = 0;
  virtual void setFeatureFlag(int32_t featureId, bool flag) = 0;
  // 0: the media engine's version text; 1: the SRTP crypto suite.
  virtual void setConfigId(int32_t configId, const std::string& value) = 0;
  // One frame from the server. For non-null `data` with `*length` above 0
  // the controller takes the buffer over (it must come from new[]) and
  // releases it whatever the outcome; otherwise it stays the caller's.
  virtual void msgReceived(uint8_t* data, int32_t* length) = 0;
  // The server configuration (JSON); parked while calls exist.
  virtual void setConfigContent(const std::string& json) = 0;
  virtual void forceUpdateSettings(const std::string& json) = 0;
  // The local address changed; "" when the network is lost.
  virtual void networkChanged(const std::string& newAddress) = 0;
  // The call id, or "" after an exception report with the call index.
  virtual std::string callMake(const MakeCallParams& params, const std::string& sdpText) = 0;
  virtual std::string callMakeAnswer(const AnswerCallParams& params, const std::string& sdpText) = 0;
  virtual void callDrop(int32_t callIndex, const std::string& text, const std::string& reason) = 0;
  virtual void callModeChanged(int32_t callIndex, int32_t callMode, bool audioMute, bool videoMute) = 0;
  virtual void updatePairId(int32_t callIndex, const std::string& pairId) = 0;
  virtual void whiteboardStart(int32_t callIndex) = 0;
  virtual void whiteboardStop(int32_t callIndex) = 0;
  virtual void contentliveStart(int32_t callIndex, int32_t mode, bool enableAnnotation) = 0;
  virtual void contentliveStop(int32_t callIndex, int32_t mode) = 0;
  virtual void annotationStart(int32_t callIndex) = 0;
  virtual void annotationStop(int32_t callIndex) = 0;
  virtual void recordCtrlStart(int32_t callIndex, const std::string& remoteUri, bool isTransfer) = 0;
  virtual void recordCtrlStop(int32_t callIndex, const std::string& remoteUri) = 0;
  virtual void recordCtrlOperate(int32_t callIndex, const std::string& remoteUri, const std::string& operType) = 0;
  virtual void liveCtrlStart(int32_t callIndex, const std::string& liveId) = 0;
  virtual void liveCtrlStop(int32_t callIndex) = 0;
  virtual void terminateRecord(int32_t callIndex, const std::string& remoteUri, bool isRecording) = 0;
  virtual void checkRecord(int32_t callIndex, const std::string& remoteUri, const std::string& reason) = 0;
  // Callee URI to its aliases.
  virtual void addOtherCallee(int32_t callIndex, const std::string& ae,
                              const std::map<std::string, std::vector<std::string>>& callees,
                              std::string callType) = 0;
  virtual void cancelAddCallee(int32_t callIndex, const std::vector<std::string>& callees) = 0;
  virtual void dialDtmf(int32_t callIndex, const std::string& targetUri, const std::string& digits) = 0;
  virtual void mute(int32_t callIndex, int32_t procId, bool mute, int32_t mr, bool updateChains) = 0;
  virtual int32_t orientationChanged(int32_t orientation) = 0;
  virtual void callEventNotify(int32_t callIndex, const std::string& remoteUri, int32_t eventType,
                               const std::string& content) = 0;
  virtual void setForcedFocus(int32_t callIndex, bool focus) = 0;
  virtual void sendInformation(int32_t callIndex, const std::vector<std::string>& destinations,
                               const std::string& data) = 0;
  // "" without a user identity.
  virtual std::string getLocalUri() = 0;
  // Participant URI to device type; 0 when no conference call has the index.
  virtual int32_t updateRoster(int32_t callIndex, const std::map<std::string, std::string>& roster) = 0;
  virtual void recoverCall(int32_t callIndex) = 0;
  virtual void reservedOperation(int32_t callIndex, int32_t first, int32_t second) = 0;
  virtual void noMediaFlowTimeout(int32_t callIndex, int32_t isUdpBlocked, bool isLocalDisconnect) = 0;
  virtual void changeMediaServer(int32_t callIndex, const std::string& oldAddress) = 0;
  virtual void startWatch(int32_t callIndex, std::vector<SurvTarget> watchList) = 0;
  virtual void stopWatch(int32_t callIndex, std::vector<SurvTarget> watchList) = 0;
  // "2.1".
  virtual std::string getSigVersion() = 0;
  virtual void startMonitor(int32_t callIndex, const std::vector<std::string>& uriList) = 0;
  virtual void stopMonitor(int32_t callIndex, const std::vector<std::string>& uriList) = 0;
  virtual ~GanControlInterface() = default;
};

}  // namespace Gandar
