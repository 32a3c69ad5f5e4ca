#pragma once

// How a WASAPI client reports to its owner. Data flows are 0 render and
// 1 capture; the ordinal numbers the clients of one flow (the renderer and
// the loopback client 1, the microphones 1 and 2).

#include <cstdint>

#include "audio_enhancement/source/PcmFormat.h"

namespace WinNMedia {

// Event codes of OnAudioClientEvent, passed on to the host unchanged.
enum AudioClientEvent : int {
  kAudioClientStarted = 0,         // a client's Start, after the stream started
  kAudioClientStopped = 1,         // a client's Stop
  kAudioClientStartCompleted = 2,  // the manager's start request ran (also when already running)
  kAudioClientStalled = 3,         // no buffer event within 2000 ms, or a silent loopback
};

class IAudioClientCallbacks {
 public:
  virtual ~IAudioClientCallbacks() = default;
  // From a client's Start, Stop and its own thread; the callee may hand it
  // to another thread. loopback: non-zero for the loopback client.
  virtual void OnAudioClientEvent(int dataFlow, int event, int loopback, int ordinal) = 0;
  // The renderer's and microphones' endpoint volume changed (also once at
  // the end of Start); may be handed to another thread.
  virtual void OnEndpointVolumeChanged(int dataFlow, int ordinal) = 0;
  // Once per packet on a microphone's capture thread; must not block. The
  // timestamp is the packet's position in 100-ns units.
  virtual void OnCaptureData(const uint8_t* data, uint32_t byteCount, const PCMFormat* format, int64_t timestamp,
                             int ordinal, const char* deviceInstanceId) = 0;
  // As OnCaptureData, for the loopback client.
  virtual void OnLoopbackData(const uint8_t* data, uint32_t byteCount, const PCMFormat* format, int64_t timestamp,
                              int ordinal, const char* deviceInstanceId) = 0;
  // Once per 10 ms chunk on the renderer's thread: the callee fills the
  // buffer; must not block.
  virtual void OnRenderData(float* buffer, uint32_t byteCount, const PCMFormat* format, int ordinal) = 0;
};

}  // namespace WinNMedia
