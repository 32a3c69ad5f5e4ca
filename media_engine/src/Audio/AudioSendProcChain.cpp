#include "media_engine/src/Audio/AudioSendProcChain.h"

namespace KZAF {

AudioSendProcChain::AudioSendProcChain(const KZME::AudioSendParam& param,
                                       KZME::IAudioSendProcChainCallbacks* callbacks,
                                       KZNW::IRTCPSession* rtcpSession)
    : _param(param) {}

AudioSendProcChain::~AudioSendProcChain() = default;

}  // namespace KZAF
