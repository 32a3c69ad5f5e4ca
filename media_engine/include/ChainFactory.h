#pragma once

// Factory functions of the processing chains, the analysis chains and the
// external-stream relay objects. Each allocates the object, constructs it
// with the given arguments and returns it through its interface; the caller
// owns it and deletes it through the interface (after stop). An empty result
// means no memory. The record is copied; callbacks and the RTCP session are
// not owned and must outlive the chain. Called on the creating thread (the
// service thread for the media chains).

#include <cstdint>
#include <memory>
#include <string>

#include "media_engine/include/ChainParams.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/IExStreamPreview.h"
#include "media_engine/include/IProcChain.h"

namespace KZNW {
class IRTCPSession;
}

namespace KZPLAT {
class Sample;
}

namespace KZSERVICE {
struct AI_SilenceSignResult;
struct DBAStatusEx;  // kzudp/include/DBARecords.h
}

namespace KZME {

class IAudioSendProcChainCallbacks;
class IAudioRecvProcChainCallbacks;
class IVideoSendProcChainCallbacks;
class IVideoRecvProcChainCallbacks;
class IMessageProcChainCallbacks;
struct AIParam;

// The analysis chains' results, implemented by the service facade. Every
// operation comes on the reporting chain's own thread and must return at
// once (copy and post); records are valid only during the call.
class IAIVideoProcChainCallbacks {
 public:
  virtual ~IAIVideoProcChainCallbacks() = default;
  // The face detection chain's result (when no tracking chain exists).
  virtual void onAIFaceDetectionResult(bool flag, const AIParam& result) = 0;
  // The face tracking chain's result.
  virtual void onAIFaceTrackResult(bool flag, const AIParam& result) = 0;
  virtual void onAIMotionDetectionResult(bool motion, int32_t lumaLevel,
                                         const std::shared_ptr<KZPLAT::Sample>& frame) = 0;
  virtual void onEVBiasChange(int32_t bias) = 0;
  virtual void onEVBiasReset() = 0;
  virtual void onVideoInputAbnormalDetected(bool bFrozen, bool bPureColor) = 0;
  virtual void onSilenceSignPhotoTaken() = 0;
  virtual void onSilenceSignResult(const KZSERVICE::AI_SilenceSignResult& result) = 0;
  // Whether the local face detector has its models (the host's or those
  // beside the program); without them face detection finds nothing.
  virtual void onFaceDetectionAvailable(bool available) { (void)available; }
};

std::unique_ptr<IAudioSendProcChain> createAudioSendProcChain(const AudioSendParam& param,
                                                              IAudioSendProcChainCallbacks* callbacks,
                                                              KZNW::IRTCPSession* rtcpSession);
// The private transport's bandwidth-adaptation state of an audio send chain
// made by createAudioSendProcChain, into `status`; false (status unchanged)
// for another implementation of the interface, a null argument, or a chain
// without the private transport. Any thread.
bool getAudioSendChainDbaState(IAudioSendProcChain* chain, KZSERVICE::DBAStatusEx* status);
std::unique_ptr<IAudioRecvProcChain> createAudioRecvProcChain(const AudioRecvParam& param,
                                                              IAudioRecvProcChainCallbacks* callbacks,
                                                              KZNW::IRTCPSession* rtcpSession);
std::unique_ptr<IVideoSendProcChain> createVideoSendProcChain(const VideoSendParam& param,
                                                              IVideoSendProcChainCallbacks* callbacks,
                                                              KZNW::IRTCPSession* rtcpSession);
std::unique_ptr<IVideoRecvProcChain> createVideoRecvProcChain(const VideoRecvParam& param,
                                                              IVideoRecvProcChainCallbacks* callbacks,
                                                              KZNW::IRTCPSession* rtcpSession);
// The H.224 chain uses no RTCP session.
std::unique_ptr<IMessageProcChain> createH224ProcChain(const H224Param& param,
                                                       IMessageProcChainCallbacks* callbacks);

std::unique_ptr<IAIVideoProcChain> createAIFaceDetectProcChain(const AIFaceDetectParam& param,
                                                               IAIVideoProcChainCallbacks* callbacks);
std::unique_ptr<IAIVideoProcChain> createAIFaceTrackProcChain(const AIFaceTrackParam& param,
                                                              IAIVideoProcChainCallbacks* callbacks);
std::unique_ptr<IAIMotionDetectProcChain> createAIVideoMotionProcChain(const AIVideoMotionParam& param,
                                                                       IAIVideoProcChainCallbacks* callbacks);
// Takes the full-HD form of the face-tracking record.
std::unique_ptr<IAISilenceSignProcChain> createAISilenceSignProcChain(const AIFaceTrackParam& param,
                                                                      IAIVideoProcChainCallbacks* callbacks);

std::unique_ptr<IExStreamAudioPreview> createExStreamAudioPreview(int id);
std::unique_ptr<IExStreamVideoPreview> createExStreamVideoPreview(int id);
std::unique_ptr<IExStreamAudioHost> createExStreamAudioHost(const std::string& name);
std::unique_ptr<IExStreamVideoHost> createExStreamVideoHost(const std::string& name);

}  // namespace KZME
