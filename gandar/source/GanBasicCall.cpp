#include "gandar/source/GanBasicCall.h"

namespace Gandar {

bool GanBasicCall::recovery(const std::string& newAddress) {
  // Re-offering the media on the new address needs the call's own media
  // state, which the conference and surveillance calls add; a bare call has
  // nothing to recover.
  if (!newAddress.empty()) localAddress = newAddress;
  waitingReconnect = false;
  return false;
}

}  // namespace Gandar
