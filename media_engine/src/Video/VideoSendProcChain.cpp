#include "media_engine/src/Video/VideoSendProcChain.h"

namespace KZVF {

VideoSendProcChain::VideoSendProcChain(const KZME::VideoSendParam& param,
                                       KZME::IVideoSendProcChainCallbacks* callbacks,
                                       KZNW::IRTCPSession* rtcpSession)
    : _param(param) {}

VideoSendProcChain::~VideoSendProcChain() = default;

}  // namespace KZVF
