/*
 * Builds the engine's processing chains and external-stream objects and hands each out behind its
 * interface, so code that includes ChainFactory.h need not include the concrete classes. Each
 * function makes one new object, passes its arguments straight to the constructor and gives sole
 * ownership to the caller. Allocation uses the nothrow form of new, so a caller must test the
 * result for empty before using it. Nothing is cached or registered here, and the functions share
 * no state.
 */
#include "media_engine/include/ChainFactory.h"

#include <new>

#include "media_engine/src/AI/AIFaceDetectProcChain.h"
#include "media_engine/src/AI/AIFaceTrackProcChain.h"
#include "media_engine/src/AI/AISilenceSignProcChain.h"
#include "media_engine/src/AI/AIVideoMotionProcChain.h"
#include "media_engine/src/Audio/AudioRecvProcChain.h"
#include "media_engine/src/Audio/AudioSendProcChain.h"
#include "media_engine/src/Message/H224ProcChain.h"
#include "media_engine/src/Relay/ExStreamAudioHost.h"
#include "media_engine/src/Relay/ExStreamAudioPreview.h"
#include "media_engine/src/Relay/ExStreamVideoHost.h"
#include "media_engine/src/Relay/ExStreamVideoPreview.h"
#include "media_engine/src/Video/VideoRecvProcChain.h"
#include "media_engine/src/Video/VideoSendProcChain.h"

namespace KZME {

// The callbacks and session pointers go on to the chain unchecked, null included. They stay raw
// pointers, so this function neither takes ownership of them nor extends their lifetime.
std::unique_ptr<IAudioSendProcChain> createAudioSendProcChain(const AudioSendParam& param,
                                                              IAudioSendProcChainCallbacks* callbacks,
                                                              KZNW::IRTCPSession* rtcpSession) {
  // std::make_unique would use the throwing new, hence the explicit wrap. The nothrow form covers
  // the storage of the object itself: if that fails, the constructor is skipped and the result is
  // empty. An exception thrown inside the constructor still reaches the caller, after the storage
  // has been released.
  return std::unique_ptr<IAudioSendProcChain>(new (std::nothrow)
                                                  KZAF::AudioSendProcChain(param, callbacks, rtcpSession));
}

std::unique_ptr<IAudioRecvProcChain> createAudioRecvProcChain(const AudioRecvParam& param,
                                                              IAudioRecvProcChainCallbacks* callbacks,
                                                              KZNW::IRTCPSession* rtcpSession) {
  // The conversion to the interface pointer compiles just as long as the concrete chain derives
  // publicly from it. The returned pointer also deletes through the interface, which therefore
  // needs a virtual destructor.
  return std::unique_ptr<IAudioRecvProcChain>(new (std::nothrow)
                                                  KZAF::AudioRecvProcChain(param, callbacks, rtcpSession));
}

std::unique_ptr<IVideoSendProcChain> createVideoSendProcChain(const VideoSendParam& param,
                                                              IVideoSendProcChainCallbacks* callbacks,
                                                              KZNW::IRTCPSession* rtcpSession) {
  return std::unique_ptr<IVideoSendProcChain>(new (std::nothrow)
                                                  KZVF::VideoSendProcChain(param, callbacks, rtcpSession));
}

std::unique_ptr<IVideoRecvProcChain> createVideoRecvProcChain(const VideoRecvParam& param,
                                                              IVideoRecvProcChainCallbacks* callbacks,
                                                              KZNW::IRTCPSession* rtcpSession) {
  return std::unique_ptr<IVideoRecvProcChain>(new (std::nothrow)
                                                  KZVF::VideoRecvProcChain(param, callbacks, rtcpSession));
}

// Unlike the audio and video chains, this one takes no RTCP session.
std::unique_ptr<IMessageProcChain> createH224ProcChain(const H224Param& param,
                                                       IMessageProcChainCallbacks* callbacks) {
  return std::unique_ptr<IMessageProcChain>(new (std::nothrow) KZMG::H224ProcChain(param, callbacks));
}

std::unique_ptr<IAIVideoProcChain> createAIFaceDetectProcChain(const AIFaceDetectParam& param,
                                                               IAIVideoProcChainCallbacks* callbacks) {
  return std::unique_ptr<IAIVideoProcChain>(new (std::nothrow) KZAI::AIFaceDetectProcChain(param, callbacks));
}

std::unique_ptr<IAIVideoProcChain> createAIFaceTrackProcChain(const AIFaceTrackParam& param,
                                                              IAIVideoProcChainCallbacks* callbacks) {
  return std::unique_ptr<IAIVideoProcChain>(new (std::nothrow) KZAI::AIFaceTrackProcChain(param, callbacks));
}

// Returns the motion interface rather than IAIVideoProcChain, though results are reported through
// the same callback type as for the face chains.
std::unique_ptr<IAIMotionDetectProcChain> createAIVideoMotionProcChain(const AIVideoMotionParam& param,
                                                                       IAIVideoProcChainCallbacks* callbacks) {
  return std::unique_ptr<IAIMotionDetectProcChain>(new (std::nothrow)
                                                       KZAI::AIVideoMotionProcChain(param, callbacks));
}

// Configured with the face-tracking record; there is no parameter type of its own.
std::unique_ptr<IAISilenceSignProcChain> createAISilenceSignProcChain(const AIFaceTrackParam& param,
                                                                      IAIVideoProcChainCallbacks* callbacks) {
  return std::unique_ptr<IAISilenceSignProcChain>(new (std::nothrow)
                                                      KZAI::AISilenceSignProcChain(param, callbacks));
}

// No lookup by id takes place: two calls with the same id construct two separate objects.
std::unique_ptr<IExStreamAudioPreview> createExStreamAudioPreview(int id) {
  return std::unique_ptr<IExStreamAudioPreview>(new (std::nothrow) KZRL::ExStreamAudioPreview(id));
}

std::unique_ptr<IExStreamVideoPreview> createExStreamVideoPreview(int id) {
  return std::unique_ptr<IExStreamVideoPreview>(new (std::nothrow) KZRL::ExStreamVideoPreview(id));
}

// The name is handed to the constructor as it is, with no check for an empty or repeated one.
std::unique_ptr<IExStreamAudioHost> createExStreamAudioHost(const std::string& name) {
  return std::unique_ptr<IExStreamAudioHost>(new (std::nothrow) KZRL::ExStreamAudioHost(name));
}

std::unique_ptr<IExStreamVideoHost> createExStreamVideoHost(const std::string& name) {
  return std::unique_ptr<IExStreamVideoHost>(new (std::nothrow) KZRL::ExStreamVideoHost(name));
}

}  // namespace KZME
