#pragma once

#include <cstdint>

namespace KZPLAT {
class GenericMap;
}

namespace KZME {

// Network losses of one stream direction, counted by the length of each run
// of consecutive lost packets. A plain value type; its owner serialises use.
struct NetLostPattern {
  // Counts one run of `length` consecutive losses in its length class; a run
  // of length 0 is no loss and counts nothing.
  void addLostRun(uint32_t length);
  // One integer per length class, under the member's name.
  KZPLAT::GenericMap toGenericMap() const;

  uint32_t netLost1 = 0;
  uint32_t netLost2 = 0;
  uint32_t netLost3 = 0;
  uint32_t netLost4 = 0;
  uint32_t netLost5 = 0;
  uint32_t netLost6 = 0;
  uint32_t netLost7 = 0;
  uint32_t netLost8 = 0;
  uint32_t netLost9_30 = 0;
  uint32_t netLost31_100 = 0;
  uint32_t netLost100_unlimit = 0;
};

}  // namespace KZME
