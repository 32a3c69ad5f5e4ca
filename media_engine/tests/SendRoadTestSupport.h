#pragma once

// What the send road's tests and benchmark share.

#include <cstdint>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainParams.h"

namespace roadtest {

// The send socket stage's record for a road on loopback: its own socket on
// a free local port, towards 127.0.0.1:remotePort, no channel-id trailer,
// no following of NAT moves.
inline KZME::BasicParam loopbackSocketParam(uint16_t remotePort) {
  KZME::BasicParam basic;
  basic.localIp = "127.0.0.1";
  basic.localPort = KZPLAT::test::freeUdpPort();
  basic.remoteIp = "127.0.0.1";
  basic.remotePort = remotePort;
  basic.cidEnable = false;
  basic.enableNat = false;
  basic.socketOption = true;
  return basic;
}

}  // namespace roadtest
