#include "media_engine/src/Audio/AudioRecvProcChain.h"

namespace KZAF {

AudioRecvProcChain::AudioRecvProcChain(const KZME::AudioRecvParam& param,
                                       KZME::IAudioRecvProcChainCallbacks* callbacks,
                                       KZNW::IRTCPSession* rtcpSession)
    : _param(param) {}

AudioRecvProcChain::~AudioRecvProcChain() = default;

}  // namespace KZAF
