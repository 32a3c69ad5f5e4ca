#include "kzwm/include/IVideoWatermark.h"

// Each watermarker joins this dispatch when it is built; until then its type
// answers null, as an unknown type does.
IVideoWatermark* createVideoWatermark(int type, bool async) {
  (void)type;
  (void)async;
  return nullptr;
}
