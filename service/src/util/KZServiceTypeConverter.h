#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/include/ChainParams.h"
#include "service/src/common/ParticipantInfo.h"

namespace Gandar {
class ProcChainParams;
}

namespace KZME {
struct SessionResource;
}

namespace KZSERVICE {

struct AVSessionParam;

// Conversions between signalling's and the media engine's view of a call's
// processing chains, the device-type names and the endpoint map of the
// control channel. Plain functions without state; they run on the caller's
// thread (the service thread) and read the settings store, the engine
// configuration and the device proxy.
class KZServiceTypeConverter {
 public:
  // deviceTypeFromString's answer for a name outside the table.
  static constexpr int32_t kUnknownDeviceType = 255;

  // Null as well for a record without a usable media key
  // (hasUsableMediaKey).
  // One engine record for the chain: service id 0 an AudioSendParamEx, 1 an
  // AudioRecvParamEx, 2 a VideoSendParamEx, 3 a VideoRecvParamEx, 4 an
  // H224ParamEx; other ids log "update procChain %s is not supported yet"
  // and give null. The record's name is prefix + "AT", "AR", "VT", "VR" or
  // "H224". resource and session are both given for the surveillance call
  // (its channel ids, SSRCs and mutes replace signalling's) or both null.
  // contentType is the call's content (dual stream) type: with 2, an
  // external stream, a content audio chain takes its audio from the active
  // external stream.
  static std::shared_ptr<KZME::ProcChainParam> toEngineParam(const Gandar::ProcChainParams& in,
                                                             int serviceProcId, int mediaSessionKind,
                                                             int contentType, const std::string& prefix,
                                                             const KZME::SessionResource* resource,
                                                             const AVSessionParam* session);

  // Signalling's chain ids 0..11. Ids above 11 are programming errors:
  // toServiceProcType asserts and gives 6 (all), isContentProcId asserts and
  // gives false; toMediaSessionType gives 2 for every id above 7.
  static int toServiceProcType(int signallingId);
  static bool isContentProcId(int signallingId);
  static int toMediaSessionType(int signallingId);
  // "nc" for content chains, "np" for people chains.
  static std::string chainNamePrefix(int signallingId);

  // The device-type name table: "soft" 0 ... "webrtc" 14. An unknown name
  // gives kUnknownDeviceType, an unknown number "soft"; both log an error.
  static int32_t deviceTypeFromString(const std::string& text);
  static std::string deviceTypeToString(int32_t deviceType);

  // The endpoint map of the control channel as the service keeps it: every
  // endpoint under its participant id, without the own endpoint (matched
  // by selfUri on its device id or alias). Fills the device-type names by
  // participant id, the on-hold state of the own endpoint and the own entry.
  static void convertEndpointMap(const std::string& selfUri, const std::vector<ParticipantInfo>& entries,
                                 ParticipantMap* result, std::map<std::string, std::string>* deviceNames,
                                 bool* onHold, ParticipantInfo* selfEntry);

  // The key text of the signalling record, strict base64 (line feeds and
  // carriage returns ignored). False, appending nothing, for text that is
  // not base64; otherwise the decoded bytes are appended to key.
  static bool decodeKeyText(const std::string& text, std::vector<uint8_t>* key);
  // Whether the record's key decodes to at least as many bytes as its
  // crypto type's cipher uses (32 for AES-256, 16 for the others). Every
  // chain is encrypted, so a record without such a key opens no chain
  // (toEngineParam gives null); false logs why, never the key.
  static bool hasUsableMediaKey(const Gandar::ProcChainParams& in);
  // "address:port" with a port of 1..65535 in decimal digits; false, with
  // the outputs untouched, for anything else.
  static bool parseRemoteAddress(const std::string& text, std::string* ip, int* port);
};

}  // namespace KZSERVICE
