#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gandar/source/CapsSet.h"

namespace Gandar {

// 0 = 7.5, 1 = 15, 2 = 30 frames per second.
enum FrameRate : int32_t { FRAME_RATE_7_5 = 0, FRAME_RATE_15 = 1, FRAME_RATE_30 = 2 };

// Proc-chain ids of the signalling: the keys of a call's mute map.
enum ProcChainId : int32_t {
  PROC_ATX = 0,
  PROC_ARX = 1,
  PROC_PVTX = 2,
  PROC_PVRX = 3,
  PROC_CVTX = 4,
  PROC_CVRX = 5,
  PROC_FECCTX = 6,
  PROC_FECCRX = 7,
  PROC_CATX = 8,
  PROC_CARX = 9,
  PROC_CFECCTX = 10,
  PROC_CFECCRX = 11,
  PROC_ALL = 12
};

// Proc-chain id -> muted; an absent id is not muted.
using MuteMap = std::map<int32_t, bool>;

// The signalling's name tables and the small JSON texts the calls send as
// information bodies. The tables are built once and only read; everything
// runs on the signalling host queue.
namespace CapHelper {

// Crypto suite text -> Gandar::CryptoAlgType; 0 when unknown.
int32_t cryptoSuiteFromName(const std::string& name);
// "opus", "h264svchigh", "h264", "fecc" -> payload type; -1 when unknown.
int32_t payloadTypeFromCodec(const std::string& codec);
// "KIVO/48000", "H264-SVC/90000" -> payload type; -1 when unknown.
int32_t payloadTypeFromRtpmap(const std::string& rtpmap);
// An unknown text gives 7.5 frames per second, with a warning.
FrameRate strToFrameRate(const std::string& text);
// Frames per 100 seconds; 0 for an unknown value.
int32_t frameRateToInt(FrameRate rate);
// "1280_720" and the like; 8 when unknown.
Resolution nameToResolution(const std::string& name);
// "" when the value has no name.
std::string resolutionToName(Resolution resolution);
// The four sizes the video send chains use; anything else gives 320x180
// with a warning.
void resolutionToWeidthAndHeight(Resolution resolution, int32_t& width, int32_t& height);
// Macroblocks per frame; -1 with a warning for an unknown value.
int32_t getMBSFromResolution(Resolution resolution);
MediaType mediaTypeFromPayloadType(int32_t payloadType, bool content);
// The schema's MediaAttr of a media from the mute flags of its two chains.
int32_t mediaAttrFromMuteMap(int32_t mediaType, const MuteMap& muteMap);
// "sendrecv", "sendonly", "recvonly", "inactive"; "" for any other value.
std::string mediaAttrToText(int32_t mediaAttr);

// The JSON texts below are built whole and their inserted texts are escaped.
std::string mediaAttrJson(const MuteMap& muteMap, int32_t mr);
std::string callEventJson(int32_t eventType, const std::string& content);
std::string contentJson(const std::string& text);
std::string intToText(int32_t value);
std::string boolToText(bool value);
std::string pairIdJson(const std::string& pairId);
// Bit 0 audio, bit 1 video: "sendrecv" when set, "inactive" otherwise.
std::string audioVideoModeJson(int32_t bits);
// {"dst":[...],"data":<data>}; `data` is inserted as given (it is JSON
// itself). Empty when the whole text would pass 2047 characters.
std::string tunnelDataJson(const std::vector<std::string>& destinations, const std::string& data);

}  // namespace CapHelper

}  // namespace Gandar
