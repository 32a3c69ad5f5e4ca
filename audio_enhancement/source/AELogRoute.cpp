#include "audio_enhancement/source/AELogRoute.h"

#include <atomic>

namespace {

int aeLogRouteDiscard(int, const char*, ...) { return 0; }

// The service installs the callback while instances on other threads log.
std::atomic<AudioEnhancementLogCallback> g_aeLogCallback{&aeLogRouteDiscard};

}  // namespace

extern "C" void AudioEnhancement_SetLogCallback(AudioEnhancementLogCallback callback) {
  g_aeLogCallback.store(callback ? callback : &aeLogRouteDiscard, std::memory_order_release);
}

AudioEnhancementLogCallback AELogRoute_Get() {
  return g_aeLogCallback.load(std::memory_order_acquire);
}
