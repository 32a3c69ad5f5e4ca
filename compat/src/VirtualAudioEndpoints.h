#pragma once

// Properties and controls of the virtual microphones and speakers of the
// device registry (compat::vdev): volume and mute, the device topology
// behind the endpoint, and whether the audio client accepts the raw stream
// mode. Kept under this table's own lock and forgotten at
// compat::vdev::reset(). Any thread.

#include <functional>
#include <string>
#include <vector>

#include "compat/src/VirtualDevices.h"
#include "compat/src/WinTypes.h"

namespace compat {
namespace vdev {

// One part of the topology chain that follows the endpoint's connector and
// the adapter's connector it is plugged into, in walking order.
struct TopologyPart {
  bool connector = false;  // else a sub-unit
  GUID subType{};          // sub-units: KSNODETYPE_AGC, _LOUDNESS, _VOLUME ...
  std::wstring name;
  // Connectors: plugged into a further connector (the chain goes on behind
  // it), else of `connectorType` (Software_IO ends a capture walk).
  bool connected = false;
  int connectorType = 3;
  // Sub-units with a control: its switch (AGC, loudness).
  bool enabled = true;
};

// One value of the endpoint's property store. kDefault gives what a plain
// endpoint of the kind reports (see AudioEndpointSetup); the others stand
// for a missing value or one of that type.
struct EndpointProperty {
  enum Type { kDefault, kMissing, kText, kNumber, kGuid };
  Type type = kDefault;
  std::wstring text;
  uint32_t number = 0;
  GUID guid{};

  static EndpointProperty missing() { return EndpointProperty{kMissing, {}, 0, {}}; }
  static EndpointProperty ofText(std::wstring value) { return EndpointProperty{kText, std::move(value), 0, {}}; }
  static EndpointProperty ofNumber(uint32_t value) { return EndpointProperty{kNumber, {}, value, {}}; }
  static EndpointProperty ofGuid(const GUID& value) { return EndpointProperty{kGuid, {}, 0, value}; }
};

enum class RawMode { kAccepted, kRefused, kNoAudioClient2 };

struct AudioEndpointSetup {
  float volume = 1.0f;
  bool muted = false;
  unsigned connectorCount = 1;
  int endpointDataFlow = 1;  // of the endpoint's connector: 1 Out
  std::vector<TopologyPart> topology;
  RawMode rawMode = RawMode::kAccepted;
  HRESULT rawRefusal = static_cast<HRESULT>(0x88890008u);
  // The property store. Defaults: the device's name; form factor 4
  // (microphone) or 1 (speakers); interface "Virtual Audio Adapter"; a
  // container GUID made from the id; the adapter's instance id
  // "SWD\\VAUDIO\\<id>" (read from the adapter's topology device).
  EndpointProperty friendlyName;
  EndpointProperty formFactor;
  EndpointProperty interfaceName;
  EndpointProperty containerId;
  EndpointProperty adapterInstanceId;
  // DEVICE_STATE_* (1 active); change it with coreaudio::setEndpointState.
  uint32_t state = 1;
  // The jack behind the adapter's connector: -1 reports no sink
  // information, else a KSJACK_SINK_CONNECTIONTYPE (0 HDMI).
  int jackSinkType = -1;
  // Set by the audio client when the raw mode was accepted.
  bool rawModeSet = false;
  int rawCategory = -1;
};

// Adds the device to the registry (kind kMicrophone or kSpeaker) with its
// properties; false when the registry already has it.
bool addAudioEndpoint(const Device& device, const AudioEndpointSetup& setup);
// The properties as they stand now (controls included); false when none.
bool audioEndpointSetup(DeviceKind kind, const std::string& id, AudioEndpointSetup* out);
// Changes the properties under the table's lock; false when none.
bool updateAudioEndpoint(DeviceKind kind, const std::string& id, const std::function<void(AudioEndpointSetup&)>& change);

}  // namespace vdev
}  // namespace compat
