// The provider's event handlers and service-thread tasks. Their work (the
// listener calls, the conference and call-record hand-overs, the SOCKS
// validation cycle) comes with the handlers' own work; the subscriptions and
// the task names are fixed here. Everything runs on "KZSRV_PROC".

#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZServiceProvider.h"

namespace KZSERVICE {

void KZServiceProvider::registerEventHandlers() {
  _processor->registerHandler(this, kMsgVideoSourceRequested, &KZServiceProvider::handleVideoSourceRequested);
  _processor->registerHandler(this, kMsgVideoSourceReleased, &KZServiceProvider::handleVideoSourceReleased);
  _processor->registerHandler(this, kMsgAudioSourceRequested, &KZServiceProvider::handleAudioSourceRequested);
  _processor->registerHandler(this, kMsgAudioSourceReleased, &KZServiceProvider::handleAudioSourceReleased);
  _processor->registerHandler(this, kMsgAudioSinkRequested, &KZServiceProvider::handleAudioSinkRequested);
  _processor->registerHandler(this, kMsgAudioSinkReleased, &KZServiceProvider::handleAudioSinkReleased);
  _processor->registerHandler(this, kMsgHowlingDetected, &KZServiceProvider::handleHowlingDetected);
  _processor->registerHandler(this, kMsgSetMicVolumeRequest, &KZServiceProvider::handleSetMicVolumeRequest);
  _processor->registerHandler(this, kMsgBestMicChangeRequest, &KZServiceProvider::handleBestMicChangeRequest);
  _processor->registerHandler(this, kMsgMicOutEnergyReport, &KZServiceProvider::handleMicOutEnergyReport);
  _processor->registerHandler(this, kMsgMicClippingDetected, &KZServiceProvider::handleMicClippingDetected);
  _processor->registerHandler(this, kMsgActiveAudioDeviceSrcChanged, &KZServiceProvider::handleActiveAudioDeviceSrcChanged);
  _processor->registerHandler(this, kMsgInfoReport, &KZServiceProvider::handleInfoReport);
  _processor->registerHandler(this, kMsgEventReport, &KZServiceProvider::handleEventReport);
  _processor->registerHandler(this, kMsgCDRReport, &KZServiceProvider::handleCDRReport);
  _processor->registerHandler(this, kMsgAIFaceDetectionResult, &KZServiceProvider::handleAIFaceDetectionResult);
  _processor->registerHandler(this, kMsgAISilenceSignResult, &KZServiceProvider::handleAISilenceSignResult);
  _processor->registerHandler(this, kMsgAIMotionDetectionResult, &KZServiceProvider::handleAIMotionDetectionResult);
  _processor->registerHandler(this, kMsgNetCauseMute, &KZServiceProvider::handleNetCauseMute);
  _processor->registerHandler(this, kMsgAudioInputException, &KZServiceProvider::handleAudioInputException);
  _processor->registerHandler(this, kMsgVideoInputException, &KZServiceProvider::handleVideoInputException);
  _processor->registerHandler(this, kMsgVTXStatusChange, &KZServiceProvider::handleVTXStatusChange);
  _processor->registerHandler(this, kMsgAiFaceRecv, &KZServiceProvider::handleAiFaceRecv);
  _processor->registerHandler(this, kMsgBroadcastRecv, &KZServiceProvider::handleBroadcastRecv);
  _processor->registerHandler(this, kMsgVideoStreamInfo, &KZServiceProvider::handleVideoStreamInfo);
  _processor->registerHandler(this, kMsgContentSceneChanged, &KZServiceProvider::handleContentSceneChanged);
  _processor->registerHandler(this, kMsgUnicastRecv, &KZServiceProvider::handleUnicastRecv);
}

void KZServiceProvider::handleVideoSourceRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleVideoSourceReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleAudioSourceRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleAudioSourceReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleAudioSinkRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleAudioSinkReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleHowlingDetected(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleSetMicVolumeRequest(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleBestMicChangeRequest(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleMicOutEnergyReport(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleMicClippingDetected(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleActiveAudioDeviceSrcChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleInfoReport(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleEventReport(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleCDRReport(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleAIFaceDetectionResult(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleAISilenceSignResult(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleAIMotionDetectionResult(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleNetCauseMute(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleAudioInputException(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleVideoInputException(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleVTXStatusChange(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleAiFaceRecv(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleBroadcastRecv(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleVideoStreamInfo(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleContentSceneChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }
void KZServiceProvider::handleUnicastRecv(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) { (void)event, (void)extra; }

void KZServiceProvider::handleCheckKZContextStatus() {}
void KZServiceProvider::handleExStreamStateChanged(ExStreamState state) { (void)state; }
void KZServiceProvider::handleExStreamVideoReceived(ExStreamVideoInfo info) { (void)info; }
void KZServiceProvider::handleExStreamVideoRemoved(ExStreamVideoInfo info) { (void)info; }
void KZServiceProvider::handleHeartbeat() {}
void KZServiceProvider::handleValidateSocksProxy(std::string host, int32_t port, std::string user,
                                                 std::string password) {
  (void)host, (void)port, (void)user, (void)password;
}
void KZServiceProvider::handleSocksProxyValidateCompleted(std::string result) { (void)result; }

}  // namespace KZSERVICE
