#pragma once

// The virtual audio engine behind the audio clients of the virtual
// microphones and speakers (compat::vdev kinds kMicrophone and kSpeaker).
// Nothing runs on its own: a test calls runPeriod for an endpoint, usually
// after moving a manual platform clock by 10 ms, and the engine does one
// 10 ms period of that endpoint:
// - a microphone makes one packet in its mix format (silence, a tone, PCM
//   injected beforehand or samples pulled from a reader) stamped with the period's QPC position (the
//   platform clock in 100-ns units), queues it on every running capture
//   stream and signals their events;
// - a speaker takes up to 10 ms from every running render stream, mixes them
//   at their session volume, keeps the mix (played()), queues it as a packet
//   on every running loopback stream, updates its meter and signals the
//   render streams' events; a writer set on it gets each period's mix too.
// The engine's state is forgotten at compat::vdev::reset(); the streams of
// an endpoint that went away report AUDCLNT_E_DEVICE_INVALIDATED. Any
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compat/src/CoreAudio.h"
#include "compat/src/VirtualDevices.h"

namespace compat {
namespace vaudio {

struct MicSource {
  enum Kind { kSilence, kTone, kInjected, kReader };
  Kind kind = kSilence;
  double toneHz = 440.0;
  float amplitude = 0.5f;
  // A tone: a second tone of markerHz (0: none) added for the first
  // markerMs of every whole second of the platform clock, the moment a
  // receiver finds again in what it plays and in the pictures of the same
  // sender that carry their capture time. A packet's samples are taken to
  // span the period before the packet's QPC position.
  double markerHz = 0.0;
  float markerAmplitude = 0.0f;
  uint32_t markerMs = 200;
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
// Samples pulled period by period, such as a WAV file read as it plays (files
// are read and written above this layer). The reader writes up to `count`
// interleaved samples in the mix format and returns how many it wrote; the
// rest of the period is silence. Setting one makes it the microphone's
// source (kReader); an empty one leaves silence. Readers and writers run
// under the engine's lock on the thread that runs the period, so they must
// not call the engine; a replaced one is destroyed outside the lock.
using PcmReader = std::function<size_t(float* samples, size_t count)>;
void setMicReader(const std::string& micId, PcmReader reader);
// Each period's mix of the speaker, interleaved in its mix format, besides
// played(): a WAV file of what it played, say. Empty to stop.
using PcmWriter = std::function<void(const float* samples, size_t count)>;
void setSpeakerWriter(const std::string& speakerId, PcmWriter writer);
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
