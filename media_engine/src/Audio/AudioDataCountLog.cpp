/*
 * Thins out per-item log lines by running count; logAudioDataCount() applies the test itself, so a
 * caller can pass each count unfiltered.
 */
#include "media_engine/src/Audio/AudioDataCountLog.h"

#include "kzplat/src/Log.h"

namespace KZAF {

bool isAudioDataCountLogged(uint64_t n) {
  if (n == 0) return false;
  if (n <= 10) return true;
  if (n <= 100) return n % 20 == 0;
  // 400 gets a line, 500 does not.
  if (n <= 1000) return n % 200 == 0;
  return n % 2000 == 0;
}

void logAudioDataCount(const char* name, uint64_t n) {
  if (!isAudioDataCountLogged(n)) return;
  const unsigned long long count = n;
  // The wording changes with the count: first, up to 1000, beyond.
  if (n == 1) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: (%s) on first data", name);
  } else if (n <= 1000) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: (%s) on %llu data", name, count);
  } else {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: (%s) handle %llu data", name, count);
  }
}

}  // namespace KZAF
