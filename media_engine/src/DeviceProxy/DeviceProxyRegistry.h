#pragma once

namespace KZME {

// The four process-wide endpoint registries (video capture sinks, video
// render sources, audio capture sinks, audio render sources), each two maps
// from source key to endpoint chosen by a selector of 0 or 1. The lookups
// are getVideoCaptureSink, getVideoRenderSource, getAudioCaptureSink and
// getAudioRenderSource; endpoints live until the process ends.
class DeviceProxyRegistry {
 public:
  // Test only: destroys every endpoint (their timers stop first), so the
  // next lookup makes a fresh one. No endpoint may be in use.
  static void resetForTest();
};

}  // namespace KZME
