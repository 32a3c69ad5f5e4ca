#include "gandar/source/GanBasicCall.h"

#include "gandar/source/Conference.h"
#include "gandar/source/ScopedTrace.h"
#include "kzplat/src/Log.h"

namespace Gandar {

GanBasicCall::GanBasicCall() : conference(std::make_unique<Conference>(this)) {}

GanBasicCall::~GanBasicCall() = default;

bool GanBasicCall::recovery(const std::string& newAddress) {
  // Re-offering the media on the new address needs the call's own media
  // state, which the conference and surveillance calls add; a bare call has
  // nothing to recover.
  reconnectHandler.setRecovering();
  if (!newAddress.empty()) localAddress = newAddress;
  waitingReconnect = false;
  return false;
}

void GanBasicCall::muteMedias(const std::map<int32_t, bool>& changes, int32_t mr, bool updateChains) {
  const char* const fn = "Gandar::GanBasicCall::muteMedias";
  KZPLAT::log("GD", KZPLAT::kLogInfo, "Enter, %s, changes:%zu, mr:%d, updateChains:%d", fn, changes.size(), mr,
              updateChains);
  ScopedTrace trace(fn, 2);
}

void GanBasicCall::serverForceReNegotiation() {
  // The renegotiation itself needs the call's media state, which the
  // conference and surveillance calls add.
  KZPLAT::log("GD", KZPLAT::kLogInfo, "Enter, %s, ", "Gandar::GanBasicCall::serverForceReNegotiation");
}

}  // namespace Gandar
