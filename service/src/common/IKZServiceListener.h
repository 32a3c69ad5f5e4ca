#pragma once

// The service's events for the SDK layer. The SDK object implements it and
// hands it to the provider at construction; the provider and the components
// it creates call it on "KZSRV_PROC", except the direct relays, which come on
// the reporting thread (EV bias and input checks on the analysis chains'
// threads, frames on the render source's thread, media-file events on the
// media-file source's queue, upload requests on the asking thread).
//
// Pointers and references are valid only during the call; texts by value
// belong to the callee. The declaration order is the SDK layer's contract.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "media_engine/include/AudioDeviceSource.h"
#include "media_engine/include/VideoStreamInfo.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/common/MediaEventRecords.h"

namespace KZPLAT {
class Sample;
}

namespace KZSERVICE {

// Records owned by the conference and call-record code.
struct CallInfo;
struct CallAddingInfo;
struct ConfereeResult;
struct ConfMgmtState;
struct CDRParam;

// A call's endpoint map as the host and the signalling controller get it:
// each endpoint's call URI with its device-type name.
struct EPMapInfo {
  std::map<std::string, std::string> deviceTypes;
};

// One bulk-roster message of the conference server as the host gets it.
struct BulkRosterChange {
  int32_t total = 0;
  int32_t kind = 0;  // 0 full list, 1 update
  std::vector<UdpBulkRosterEntry> added;
  std::vector<UdpBulkRosterEntry> changed;
  std::vector<std::string> removedUris;
};

// Far-end camera control requests for the local camera.
class IFECCListener {
 public:
  virtual void onLocalCameraControl(int32_t kind, int32_t speed, int32_t amount) = 0;
  virtual void onLocalCameraPanStop() = 0;
  virtual void onLocalCameraTiltStop() = 0;
  virtual void onLocalCameraZoomStop() {}
  virtual void onLocalCameraMoveStop() {}
  virtual void onFarEndCameraCommand(bool flag, int32_t sourceSsrc, int32_t command, int32_t timeout) {
    (void)flag, (void)sourceSsrc, (void)command, (void)timeout;
  }

 protected:
  ~IFECCListener() = default;
};

class IKZServiceListener : public IFECCListener {
 public:
  virtual ~IKZServiceListener() = default;

  // Calls and signalling.
  virtual void onCallMsgSendRequest(const uint8_t* data, const int32_t& length, int32_t context, bool isSurv) {
    (void)data, (void)length, (void)context, (void)isSurv;
  }
  virtual void onCallException(int32_t callIndex, const std::string& exception, int32_t value) = 0;
  virtual void onCallStateUpdated(int32_t callIndex, int32_t callState, const std::string& reason,
                                  const std::string& meetingId, const std::string& remoteUri, const std::string& vc,
                                  const std::string& commonText) {
    (void)callIndex, (void)callState, (void)reason, (void)meetingId, (void)remoteUri, (void)vc, (void)commonText;
  }
  virtual void onCallStateNotify(int32_t callIndex, int32_t callState, const std::string& reason,
                                 const std::string& meetingId, const std::string& remoteUri, const std::string& vc) {
    (void)callIndex, (void)callState, (void)reason, (void)meetingId, (void)remoteUri, (void)vc;
  }
  virtual void onWhiteboardStateChanged(int32_t callIndex, const std::string& data, const std::string& reason) = 0;
  virtual void onRecordStateChanged(const std::string& remoteUri, int32_t state, const std::string& reason,
                                    bool isRecorded) = 0;
  virtual void onCallInvitation(int32_t index, const CallInfo& info) = 0;
  virtual void onCallAdding(int32_t callIndex, const CallAddingInfo& added) = 0;
  virtual void onConfereeStateChanged(int32_t callIndex, const ConfereeResult& result) = 0;
  virtual void onCallReplaced(int32_t replacedIndex, int32_t callIndex, int32_t callMode,
                              const std::string& meetingId, const std::string& remoteUri, const std::string& vc,
                              const std::string& commonText) {
    (void)replacedIndex, (void)callIndex, (void)callMode, (void)meetingId, (void)remoteUri, (void)vc,
        (void)commonText;
  }
  virtual void onCallReplaceNotify(int32_t replacedIndex, int32_t callIndex, int32_t callMode,
                                   const std::string& meetingId, const std::string& remoteUri,
                                   const std::string& vc) {
    (void)replacedIndex, (void)callIndex, (void)callMode, (void)meetingId, (void)remoteUri, (void)vc;
  }
  virtual void onConfMgmtStateChanged(int32_t callIndex, const std::string& operation,
                                      const ConfMgmtState& state) = 0;
  virtual void onCallLocalUri(int32_t callIndex, std::string localUri) { (void)callIndex, (void)localUri; }
  virtual void onCcsNotification(int32_t callIndex, const std::string& text) = 0;
  virtual void onImNotification(int32_t callIndex, std::string text) = 0;
  virtual void onInformation(int32_t callIndex, const std::string& text) = 0;
  virtual void onRecordStatusNotification(int32_t callIndex, int32_t flag, std::string a, std::string b,
                                          std::string c) {
    (void)callIndex, (void)flag, (void)a, (void)b, (void)c;
  }
  virtual void onRecordStatusNotification(int32_t callIndex, int32_t flag, std::string a, std::string b) = 0;
  virtual void onLiveStatusNotification(int32_t callIndex, int32_t flag, std::string a, std::string b) = 0;
  virtual void onAnnotationStateChanged(int32_t callIndex, int32_t state, const std::string& url,
                                        const std::string& reason, bool isStart, const std::string& globalReason) {
    (void)callIndex, (void)state, (void)url, (void)reason, (void)isStart, (void)globalReason;
  }
  virtual void onDualStreamStateChanged(int32_t callIndex, int32_t state, int32_t mode, const std::string& reason,
                                        int32_t type) {
    (void)callIndex, (void)state, (void)mode, (void)reason, (void)type;
  }
  virtual void onDualStreamStateChanged(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
    (void)a, (void)b, (void)c, (void)d, (void)e;
  }
  virtual void onOperateRecordAck(const std::string& json) { (void)json; }
  virtual void onNeedChangeCallModeNotifcation(int32_t callIndex, int32_t a, int32_t b) {
    (void)callIndex, (void)a, (void)b;
  }
  virtual void onConfAuxPropNotification(int32_t callIndex, const std::string& text) { (void)callIndex, (void)text; }

  // Devices the engine asks for.
  virtual void onVideoSourceRequested(const std::string& sourceId, int32_t datasourceKey, int32_t width,
                                      int32_t height, float frameRate) = 0;
  virtual void onVideoSourceReleased(const std::string& sourceId, int32_t datasourceKey) = 0;
  virtual void onAudioSourceRequested(const std::string& sourceId, int32_t key) = 0;
  virtual void onAudioSourceReleased(const std::string& sourceId, int32_t key) = 0;
  virtual void onAudioSinkRequested(const std::string& sinkId, int32_t key) = 0;
  virtual void onAudioSinkReleased(const std::string& sinkId, int32_t key) = 0;
  virtual void onVideoInputException(int32_t key, bool exception) = 0;
  virtual void onInfoReport(const CDRParam& record) = 0;
  virtual void reservedNotification40(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g,
                                      int32_t h, int32_t i, int32_t j, int32_t k, int32_t l, int32_t m, int32_t n,
                                      int32_t o) = 0;
  virtual void reservedNotification41(std::string a, std::string b) = 0;
  virtual void reservedNotification42(int32_t a) = 0;

  // Video analysis.
  virtual void onAIMotionDetectionResult(const AI_MotionDetectionResult& result) = 0;
  virtual void onEVBiasChange(int32_t bias) = 0;
  virtual void onEVBiasReset() = 0;
  virtual void onAiFaceRecv(const AI_FaceDetectionResult& result) { (void)result; }
  virtual void onAIFaceDetectionResult(const AI_FaceDetectionResult& result) { (void)result; }
  // Whether face detection (and so tracking and recognition) has the model
  // archives it needs: after initFaceDetectModel and when detection starts.
  virtual void onFaceDetectionAvailable(bool available) { (void)available; }
  virtual void onVideoInputAbnormalDetected(bool bFrozen, bool bPureColor) { (void)bFrozen, (void)bPureColor; }
  virtual void onBroadcastRecv(const std::string& base64) { (void)base64; }
  virtual void onUnicastRecv(const KZPLAT::GenericMap& message) { (void)message; }
  virtual void onAISilenceSignResult(const AI_SilenceSignResult& result) { (void)result; }

  // Audio.
  virtual void onHowlingDetected(bool detected) = 0;
  virtual void onMicClippingDetected() = 0;
  virtual void onSetMicVolumeRequest(int32_t volumeDB) = 0;
  virtual void onBestMicChangeRequest(int32_t bestMic) = 0;

  virtual void onVideoStatusChange(uint32_t status) = 0;
  virtual void reservedNotification57() = 0;
  virtual void onCallEventReport(int32_t callIndex, int32_t eventType, const std::string& content) = 0;
  // A collection of the call's diagnostics (JSON text) for the host to upload.
  virtual void onCollectionUpload(std::string json) = 0;
  // kind 0: a log text to upload; 1: a dump.
  virtual void onUploadFileRequest(int32_t kind, const std::string& path) = 0;
  virtual void reservedNotification61(int32_t a, int32_t b, std::string c) = 0;
  virtual void onDummyKeyFrameRequest(int32_t value) = 0;
  virtual void onVTXStatusChange(int32_t a, int32_t b, const std::vector<uint32_t>& list) {
    (void)a, (void)b, (void)list;
  }
  // A decoded frame for the host, with the render source's own arguments.
  virtual void onVideoFrameReady(std::string sourceId, int32_t sourceKey,
                                 const std::shared_ptr<KZPLAT::Sample>& sample, uint32_t width, uint32_t height,
                                 uint64_t ptsMs, int32_t format) {
    (void)sourceId, (void)sourceKey, (void)sample, (void)width, (void)height, (void)ptsMs, (void)format;
  }
  virtual void onCheckKZContextStatus() {}
  virtual void onEPMapChanged(int32_t callIndex, const EPMapInfo& map) { (void)callIndex, (void)map; }
  virtual void reservedNotification67(int32_t a, int32_t b, int32_t c) { (void)a, (void)b, (void)c; }
  virtual void reservedNotification68(int32_t a, int32_t b) { (void)a, (void)b; }
  // The media-file source's event with its eight words.
  virtual void onMediaFileEvent(int32_t event, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t w4,
                                int32_t w5, int32_t w6, int32_t w7) = 0;
  virtual void onRosterChanged(const RosterInfo& roster) { (void)roster; }
  virtual void onRosterNotice(int32_t value) { (void)value; }
  virtual void onVideoStreamChanged(const std::vector<UILayoutInfo>& streams) { (void)streams; }
  virtual void onLayoutResultChanged(const UILayoutResult& result) = 0;
  virtual void onVideoStreamInfo(const KZME::VideoStreamInfo& info) { (void)info; }
  virtual void onConfInfoChanged(const ConfInfo& info) { (void)info; }
  virtual void reservedNotification76(int32_t a) { (void)a; }
  virtual void onRosterChanged(const RosterInfoEx& roster) { (void)roster; }
  virtual void onEPMapUpdated(int32_t a, int32_t b) { (void)a, (void)b; }
  virtual void onNetworkIndicatorLevel(uint32_t level) { (void)level; }
  virtual void onExStreamStateChanged(const ExStreamState& state) { (void)state; }
  virtual void onExStreamVideoReceived(const ExStreamVideoInfo& info) { (void)info; }
  virtual void onExStreamVideoRemoved(const ExStreamVideoInfo& info) { (void)info; }
  virtual void onSocksProxyValidateResult(std::string result) { (void)result; }
  virtual void onInspectionInfoChange(const std::string& mcuAddress) { (void)mcuAddress; }
  virtual void onSurveillanceLayoutChanged(const std::string& json) { (void)json; }
  virtual void onSendStreamStateChanged(int32_t a, bool b) { (void)a, (void)b; }
  virtual void reservedNotification87(int32_t a, int32_t b) { (void)a, (void)b; }
  virtual void onMicOutEnergyReport(int32_t energy) { (void)energy; }
  virtual void onActiveAudioDeviceSrcChanged(const KZME::AudioDeviceSource& source, int32_t value) {
    (void)source, (void)value;
  }
  // The bulk roster's changes (the roster form of the endpoint-map path goes
  // to onRosterChanged).
  virtual void onBulkRosterChanged(const BulkRosterChange& change) { (void)change; }
};

}  // namespace KZSERVICE
