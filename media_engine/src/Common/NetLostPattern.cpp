/*
 * Sorts each run of losses by its length into one counter, so a long run counts once.
 */
#include "media_engine/include/NetLostPattern.h"

namespace KZME {

void NetLostPattern::addLostRun(uint32_t length) {
  uint32_t* const single[] = {&netLost1, &netLost2, &netLost3, &netLost4,
                              &netLost5, &netLost6, &netLost7, &netLost8};
  if (length == 0) return;
  if (length <= 8) {
    // A run of 3 takes index 2, which is netLost3.
    ++*single[length - 1];
  } else if (length <= 30) {
    ++netLost9_30;
  } else if (length <= 100) {
    ++netLost31_100;
  } else {
    ++netLost100_unlimit;
  }
}

}  // namespace KZME
