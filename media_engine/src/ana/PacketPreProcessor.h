#pragma once
// Turns the 32-bit millisecond send and receive stamps of every packet into
// continuous 64-bit times per SSRC, which the jitter estimator needs.
// One per network adaptor; used on the adaptor's putData thread, and reset
// from process retirement inside getData: the owner serialises the two.

#include <cstddef>
#include <cstdint>
#include <map>

#include "kzplat/src/NoCopy.h"

namespace KZPLAT {
class Sample;
}

namespace ANA {

class PacketParam;

class PacketPreProcessor : public KZPLAT::NoCopy {
 public:
  // SSRCs remembered at once: a peer inventing SSRCs cannot grow the map
  // past this; the least recently seen one is forgotten first.
  static constexpr size_t kMaxStreams = 256;

  // Fills the packet's unwrapped send and receive times; true. A sample
  // without a PacketParam is left alone (false).
  bool process(KZPLAT::Sample& packet);
  bool process(PacketParam& packet);
  // Forgets the SSRC.
  void reset(uint32_t ssrc);

  size_t streamCount() const { return _history.size(); }

 private:
  struct History {
    uint32_t csrc = 0;
    int32_t payloadType = -1;
    uint32_t lastSendTs = 0;
    uint64_t sendTime = 0;
    uint32_t lastRecvTs = 0;
    uint64_t recvTime = 0;
    uint64_t lastUse = 0;
  };

  std::map<uint32_t, History> _history;
  uint64_t _useCounter = 0;
};

}  // namespace ANA
