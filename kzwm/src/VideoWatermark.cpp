/*
 * Allocates the watermarker for a type number: async matters only for type 0, and an unknown type
 * yields null.
 */
#include "kzwm/include/IVideoWatermark.h"

#include "kzwm/src/AsyncDwtDctWatermarker.h"
#include "kzwm/src/DftWatermarker.h"
#include "kzwm/src/DwtDctWatermarker.h"

IVideoWatermark* createVideoWatermark(int type, bool async) {
  if (type == 0) {
    if (async) return new asyncDwtDCTWatermarker();
    return new KZWM::dwtDCTWatermarker();
  }
  if (type == 1) return new KZWM::DFTWatermarker();
  return nullptr;
}
