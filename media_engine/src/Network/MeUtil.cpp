/*
 * Maps a payload type to clock ticks per millisecond through a stateless switch, so 20 ms of type
 * 99 spans 20 * 48 = 960 ticks.
 */
#include "media_engine/src/Network/MeUtil.h"

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"

namespace KZNW {
namespace MeUtil {

int getSampleRateByPt(int pt) {
  switch (pt) {
    case 0:
    case 8:
      return 8;
    case 9:
      return 16;
    case 98:
    case 105:
    case 106:
    case 109:
    case 111:
      return 90;
    case 99:
      return 48;
    case 100:
      return 1;
    case 113:
    case 114:
    case 115:
      return 32;
    default:
      // The cast makes a negative pt show up as a huge number in the log.
      KZPLAT::log("ME", KZPLAT::kLogError, "get sample rate fail, pt %u is unknow", static_cast<unsigned>(pt));
      KZPLAT_ASSERT(false);
      return -1;
  }
}

}  // namespace MeUtil
}  // namespace KZNW
