#pragma once

// The three interfaces through which the signalling library reports to its
// host (the conference layer, and the surveillance manager for surveillance
// calls), with the records they carry by value. Kept light: the text
// conversions include it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Gandar {

struct ConfMgmtInfo;
struct ConfereeInfo;
class ProcChainParams;

// The call states reported to the conference layer.
enum CallState : int32_t {
  CALL_STATE_IDLE = 0,
  CALL_STATE_PROCESSING = 1,
  CALL_STATE_OFFERING = 2,
  CALL_STATE_RINGBACK = 3,
  CALL_STATE_CONNECTED = 4,
  CALL_STATE_DISCONNECTED = 5,
  CALL_STATE_HOLD = 6,
  CALL_STATE_HELD = 7,
  CALL_STATE_INCOMING = 8,
  CALL_STATE_EARLY_MEDIA = 9
};

// A watched camera of a surveillance call.
struct SurvTarget {
  std::string enterpriseID;
  std::string platformID;
  std::string deviceID;
  std::string quorlanID;
  std::string playbackID;
  std::string displayName;

  // The six texts joined by "_" (the "surID" of the log lines).
  std::string toString() const {
    return enterpriseID + "_" + platformID + "_" + deviceID + "_" + quorlanID + "_" + playbackID + "_" + displayName;
  }
  // The same camera request: all six texts agree.
  bool operator==(const SurvTarget& other) const {
    return enterpriseID == other.enterpriseID && platformID == other.platformID && deviceID == other.deviceID &&
           quorlanID == other.quorlanID && playbackID == other.playbackID && displayName == other.displayName;
  }
};

// Every operation below is called on the service queue that drives the
// signalling controller, from inside a controller operation, a task of the
// host work queue or a frame the host delivered. Texts, records and frame
// bytes are lent for the duration of the call: the host copies what it keeps.
// The declaration order of the operations is fixed.

// Conference-call events and the frames of conference calls.
class IUICallBack {
 public:
  virtual ~IUICallBack() = default;

  // A frame for the server; `flag` is always 1 and `*length` the frame's size.
  virtual void sendSignalMsg(int32_t flag, const uint8_t* frame, int32_t* length, const std::string& callId) = 0;
  // A call was not placed or not answered: `reason` is a "SIG:" code, `list`
  // holds the dial string or the remote URI.
  virtual void onExceptionReport(int32_t callIndex, const std::string& reason,
                                 const std::vector<std::string>& list) = 0;
  virtual void onCallStateUpdated(int32_t callIndex, CallState state, const std::string& reason,
                                  const std::string& meetingId, const std::string& localUri,
                                  const std::string& remoteUri, const std::string& vc, const std::string& automute,
                                  const std::string& commonStr) = 0;
  // `state`: 0 idle, 1 starting, 2 started, 3 stopping.
  virtual void onRecordStateChanged(int32_t callIndex, const std::string& remoteUri, int32_t state,
                                    const std::string& reason, bool isRecorded, bool isTransfer) = 0;
  virtual void onWhiteboardStateChanged(int32_t callIndex, const std::string& data, const std::string& reason) = 0;
  // `state`: 0 idle, 1 acquiring, 2 sending, 3 unsupported.
  virtual void onDualStreamStateChanged(int32_t callIndex, int32_t state, int32_t mode,
                                        const std::string& reason) = 0;
  virtual void onCallIncoming(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                              const std::string& remoteNumber, const std::string& remoteName, int32_t callMode,
                              const std::string& append, const std::string& remoteType, bool autoAnswer,
                              bool forceAutoAnswer, std::string triggerBy, const std::string& commonStr) = 0;
  // `callMode` is always 0.
  virtual void onCallAdding(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                            const std::string& remoteNumber, const std::string& remoteName, int32_t callMode,
                            const std::string& append, std::string groupVc, const std::string& remoteType,
                            bool autoAnswer, bool forceAutoAnswer, std::string triggerBy,
                            const std::string& commonStr) = 0;
  virtual void onCallEventReport(int32_t callIndex, int32_t eventType, const std::string& content) = 0;
  // The record stays the call's.
  virtual void onConfereeStateChange(int32_t callIndex, ConfereeInfo* info) = 0;
  virtual void onDetectNat(const std::string& natType, const std::string& natAddr, int32_t symmetricStep) = 0;
  virtual void onConfMgmtStateChanged(int32_t callIndex, const std::string& operation,
                                      const ConfMgmtInfo& info) = 0;
  virtual void onCcsNotification(int32_t callIndex, int32_t waitingLength) = 0;
  virtual void onImNotification(int32_t callIndex, std::string message) = 0;
  virtual void onInformation(int32_t callIndex, const std::string& info) = 0;
  // `state`: 0 idle, 1 acquiring, 2 sending.
  virtual void onAnnotationStateChanged(int32_t callIndex, int32_t state, const std::string& url,
                                        const std::string& code, bool isStart, const std::string& globalCode) = 0;
  virtual void onRecordStatusNotification(int32_t callIndex, bool start, std::string recName, std::string uri,
                                          std::string status) = 0;
  virtual void onLiveStatusNotification(int32_t callIndex, bool start, std::string liveName, std::string uri) = 0;
  virtual void onOperateRecordAck(int32_t callIndex, const std::string& remoteUri, const std::string& operType,
                                  const std::string& reason) = 0;
  virtual void onNeedChangeCallModeNotifcation(int32_t callIndex, int32_t callMode, const std::string& reason) = 0;
  virtual void onConfAuxPropNotification(int32_t callIndex, const std::string& confAuxProperties) = 0;
};

// Requests to create, start, stop, update and destroy the media processing
// chains of a call. The parameter records stay the call's and are never null.
class IMPCallBack {
 public:
  virtual ~IMPCallBack() = default;

  virtual void procChainOpen(int32_t callIndex, uint32_t procChainId, ProcChainParams* params) = 0;
  virtual void procChainClose(int32_t callIndex, uint32_t procChainId) = 0;
  virtual void procChainStart(int32_t callIndex, uint32_t procChainId) = 0;
  virtual void procChainStop(int32_t callIndex, uint32_t procChainId) = 0;
  virtual void procChainUpdate(int32_t callIndex, uint32_t procChainId, ProcChainParams* params) = 0;
};

// Surveillance events and the frames of surveillance calls.
class ISurCallBack {
 public:
  virtual ~ISurCallBack() = default;

  virtual void sendSignalMsg(const uint8_t* frame, int32_t* length, const std::string& callId) = 0;
  virtual void onWatchConfStateChanged(int32_t callIndex, const std::string& vcNumber, int32_t state,
                                       const std::string& reason) = 0;
  // `state`: 3 the camera is watched, 4 it is not.
  virtual void onWatchIPCStateChanged(int32_t callIndex, const std::string& confNum, SurvTarget target,
                                      int32_t state, const std::string& reason) = 0;
  // Proc-chain id to its record; an entry may be null.
  virtual void onSurvMediaParamReady(int32_t callIndex, std::map<int32_t, ProcChainParams*>* params) = 0;
  virtual void procSurvChainClose(int32_t callIndex, uint32_t procChainId) = 0;
};

}  // namespace Gandar
