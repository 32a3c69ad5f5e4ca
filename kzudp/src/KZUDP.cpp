#include "kzudp/src/IKZUDP.h"

namespace KZUDP {

// Placeholder until the transport object lands.
IKZUDP* createKZUDP(const KZUDPCreateParam*) { return nullptr; }

}  // namespace KZUDP
