#pragma once

// One endpoint of a session's roster as the server lists it: the record the
// engine callback proxy fills from every endpoint-map message and that the
// AV session manager keeps per session, keyed by participant id.

#include <cstdint>
#include <map>
#include <string>

namespace KZSERVICE {

struct ParticipantInfo {
  int32_t deviceType = 0;   // "type"; -1 for a device-type text nobody knows
  std::string displayName;  // "dn"
  std::string alias;        // "da" of the layout records
  std::string deviceId;     // "di": the call URI, the participant's identity
  std::string da;           // the second alias text ("ae" text of the layout records)
  std::string hi;           // non-empty: not shown in layouts
  uint32_t pid = 0;         // "pi"
  uint32_t index = 0;       // "ri": position in the endpoint-map message, from 0
  int32_t ori = 0;          // orientation
  uint8_t audioMute = 0;    // "am": bit 0 muted, bit 1 a second audio flag
  uint8_t videoMute = 0;    // "vm": bit 0 muted; bits 0 and 1 both set: audio-only participant
  int32_t vmr = 0;          // "mr": the video mute reason
  bool ob = false;          // observer
  bool isTel = false;       // "tl": telephone
  bool ff = false;          // forced focus
  bool la = false;          // "contentActive": the endpoint sends content
  bool hd = false;          // "oh": on hold
  bool po = false;          // "pl": polling preferred
  bool ae = true;           // annotation enabled
  std::string extra;        // "extraInfo"

  // Every field but extra.
  bool operator==(const ParticipantInfo& o) const {
    return deviceType == o.deviceType && displayName == o.displayName && alias == o.alias &&
           deviceId == o.deviceId && da == o.da && hi == o.hi && pid == o.pid && index == o.index && ori == o.ori &&
           audioMute == o.audioMute && videoMute == o.videoMute && vmr == o.vmr && ob == o.ob &&
           isTel == o.isTel && ff == o.ff && la == o.la && hd == o.hd && po == o.po && ae == o.ae;
  }
  bool operator!=(const ParticipantInfo& o) const { return !(*this == o); }
};

// A session's endpoint map: participant id -> endpoint.
using ParticipantMap = std::map<uint32_t, ParticipantInfo>;

}  // namespace KZSERVICE
