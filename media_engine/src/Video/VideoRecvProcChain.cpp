#include "media_engine/src/Video/VideoRecvProcChain.h"

namespace KZVF {

VideoRecvProcChain::VideoRecvProcChain(const KZME::VideoRecvParam& param,
                                       KZME::IVideoRecvProcChainCallbacks* callbacks,
                                       KZNW::IRTCPSession* rtcpSession)
    : _param(param) {}

VideoRecvProcChain::~VideoRecvProcChain() = default;

}  // namespace KZVF
