#pragma once

// The virtual audio engine behind the audio clients of the virtual
// microphones and speakers (compat::vdev kinds kMicrophone and kSpeaker).
// Nothing runs on its own: a test calls runPeriod for an endpoint, usually
// after moving a manual platform clock by 10 ms, and the engine does one
// 10 ms period of that endpoint:
// - a microphone makes one packet in its mix format (silence, a tone or PCM
//   injected beforehand) stamped with the period's QPC position (the
//   platform clock in 100-ns units), queues it on every running capture
//   stream and signals their events;
// - a speaker takes up to 10 ms from every running render stream, mixes them
//   at their session volume, keeps the mix (played()), queues it as a packet
//   on every running loopback stream, updates its meter and signals the
//   render streams' events.
// The engine's state is forgotten at compat::vdev::reset(); the streams of
// an endpoint that went away report AUDCLNT_E_DEVICE_INVALIDATED. Any
// thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compat/src/CoreAudio.h"
#include "compat/src/VirtualDevices.h"

namespace compat {
namespace vaudio {

struct MicSource {
  enum Kind { kSilence, kTone, kInjected };
  Kind kind = kSilence;
  double toneHz = 440.0;
  float amplitude = 0.5f;
};

// The endpoint's mix format (32-bit float, extensible); every endpoint
// starts at 48 kHz stereo (mask 0x3). A change disconnects the endpoint's
// streams (DisconnectReasonFormatChanged to their session events; their
// calls then fail with AUDCLNT_E_DEVICE_INVALIDATED).
void setMixFormat(vdev::DeviceKind kind, const std::string& id, uint32_t sampleRate, uint16_t channels,
                  uint32_t channelMask);
void setMicSource(const std::string& micId, const MicSource& source);
// Interleaved samples in the mix format, played out period by period after
// whatever was injected before; silence once they run out.
void injectPcm(const std::string& micId, const float* samples, size_t count);
// A stalled endpoint does nothing in its periods: no packets, no events.
void setStalled(vdev::DeviceKind kind, const std::string& id, bool stalled);
// The microphone's next `count` packets are flagged AUDCLNT_BUFFERFLAGS_SILENT
// and their bytes are garbage, as a real engine may hand them out.
void sendSilentPackets(const std::string& micId, int count);
// Volume changes made from outside (another program, the mixer): the
// default session's volume with its events, and the endpoint volume with
// its callbacks. `eventContext` may be null.
void setSessionVolume(vdev::DeviceKind kind, const std::string& id, float level, const GUID* eventContext);
void setEndpointVolume(vdev::DeviceKind kind, const std::string& id, float level, const GUID* eventContext);

// One 10 ms period of the endpoint; false for an endpoint the registry does
// not have.
bool runPeriod(vdev::DeviceKind kind, const std::string& id);

// What the speaker played, interleaved in its mix format, since the last
// clearPlayed (or the registry's reset).
std::vector<float> played(const std::string& speakerId);
void clearPlayed(const std::string& speakerId);
// Streams open on the endpoint now.
size_t streamCount(vdev::DeviceKind kind, const std::string& id);

// For the Core Audio objects of compat/src/CoreAudio.cpp.
namespace detail {
struct Stream;
std::shared_ptr<Stream> newStream(vdev::DeviceKind kind, const std::string& id);
HRESULT initialize(Stream& stream, AUDCLNT_SHAREMODE shareMode, DWORD flags, REFERENCE_TIME bufferDuration,
                   const WAVEFORMATEX* format, LPCGUID session);
HRESULT getBufferSize(Stream& stream, UINT32* frames);
HRESULT getCurrentPadding(Stream& stream, UINT32* frames);
HRESULT getMixFormat(Stream& stream, WAVEFORMATEX** format);
HRESULT start(Stream& stream);
HRESULT stop(Stream& stream);
HRESULT setEventHandle(Stream& stream, HANDLE event);
HRESULT getService(const std::shared_ptr<Stream>& stream, REFIID iid, void** object);
HRESULT activateMeter(vdev::DeviceKind kind, const std::string& id, void** object);
HRESULT registerVolumeCallback(vdev::DeviceKind kind, const std::string& id, IAudioEndpointVolumeCallback* callback);
HRESULT unregisterVolumeCallback(vdev::DeviceKind kind, const std::string& id,
                                 IAudioEndpointVolumeCallback* callback);
}  // namespace detail

}  // namespace vaudio
}  // namespace compat
