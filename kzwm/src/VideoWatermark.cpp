#include "kzwm/include/IVideoWatermark.h"

#include "kzwm/src/DwtDctWatermarker.h"

// Each watermarker joins this dispatch when it is built; until then its type
// answers null, as an unknown type does.
IVideoWatermark* createVideoWatermark(int type, bool async) {
  if (type == 0 && !async) return new KZWM::dwtDCTWatermarker();
  return nullptr;
}
