#pragma once

// Two private network processors facing each other over loopback UDP, as the
// private path's end-to-end tests set them up.

#include <cstdint>

#include "media_engine/src/Transport/KZNetworkProcessor.h"

namespace kzloopback {

// A processor bound to 127.0.0.1:localPort that sends to 127.0.0.1:remotePort,
// with the authentication key both ends share.
inline KZNW::KZNetworkProcessorParam loopbackParam(uint16_t localPort, uint16_t remotePort) {
  KZNW::KZNetworkProcessorParam param;
  param.authKey = {9, 8, 7, 6, 5, 4, 3, 2};
  param.authMode = 1;
  param.localIp = "127.0.0.1";
  param.localPort = localPort;
  param.bindRetry = true;
  param.remoteIp = "127.0.0.1";
  param.remotePort = remotePort;
  return param;
}

}  // namespace kzloopback
