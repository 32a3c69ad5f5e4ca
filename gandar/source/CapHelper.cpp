/*
 * Translates between the names, enum values and numbers that describe media capabilities, and
 * builds small JSON texts about media modes, call events and tunnel data. Names are resolved
 * through constant tables that are created on first use and then just read, so the functions share
 * no changing state. Unknown input yields a fallback value instead of an error. JSON is assembled
 * by joining strings, with text from outside passed through one quoting helper, except for the
 * tunnel data body, which goes in unchanged.
 */
#include "gandar/source/CapHelper.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "gandar/source/Transformer.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const capHelperLogTag = "GD";
const size_t tunnelDataMaxLength = 2047;

const std::map<std::string, int32_t>& cryptoSuiteNames() {
  static const std::map<std::string, int32_t> table = {{"AES_CM_128_HMAC_SHA1_80", AES128},
                                                        {"AES_CM_256_HMAC_SHA1_80", AES256},
                                                        {"AES_CM_512_HMAC_SHA1_80", AES512},
                                                        {"SM4", SM4}};
  return table;
}

const std::map<std::string, int32_t>& codecNames() {
  static const std::map<std::string, int32_t> table = {
      {"opus", PT_OPUS}, {"h264svchigh", PT_H264_SVC}, {"h264", PT_H264_109}, {"fecc", PT_FECC}};
  return table;
}

const std::map<std::string, int32_t>& rtpmapNames() {
  static const std::map<std::string, int32_t> table = {{"KIVO/48000", PT_KIVO}, {"H264-SVC/90000", PT_H264_SVC}};
  return table;
}

// The names give rates in hundredths of a frame per second, joined by underscores when several are
// offered. The highest one counts: 3000_1500_750 maps to 30 frames.
const std::map<std::string, int32_t>& frameRateNames() {
  static const std::map<std::string, int32_t> table = {{"750", FRAME_RATE_7_5},
                                                        {"1500", FRAME_RATE_15},
                                                        {"1500_750", FRAME_RATE_15},
                                                        {"3000", FRAME_RATE_30},
                                                        {"3000_1500_750", FRAME_RATE_30}};
  return table;
}

// Each value appears once, which lets resolutionToName search the table backwards without
// ambiguity.
const std::map<std::string, int32_t>& resolutionNames() {
  static const std::map<std::string, int32_t> table = {
      {"1920_1080", RES_1920x1080}, {"1280_720", RES_1280x720}, {"960_540", RES_960x540},
      {"640_360", RES_640x360},     {"480_270", RES_480x270},   {"424_240", RES_424x240},
      {"320_180", RES_320x180},     {"160_90", RES_160x90}};
  return table;
}

// Matches the whole key, case included, and uses find so that a miss adds nothing to the shared
// table.
int32_t lookUp(const std::map<std::string, int32_t>& table, const std::string& key, int32_t fallback) {
  const auto it = table.find(key);
  return it == table.end() ? fallback : it->second;
}

// The text as a quoted JSON string: a quote or a control character in a
// peer's name must not end the string early.
std::string quoted(const std::string& text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  // The length is passed explicitly, so a zero byte inside the text is escaped instead of ending
  // it. The result includes the surrounding quotes.
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

// An unknown suite gives 0, whereas the payload type lookups below give -1.
int32_t CapHelper::cryptoSuiteFromName(const std::string& name) { return lookUp(cryptoSuiteNames(), name, 0); }

int32_t CapHelper::payloadTypeFromCodec(const std::string& codec) { return lookUp(codecNames(), codec, -1); }

int32_t CapHelper::payloadTypeFromRtpmap(const std::string& rtpmap) { return lookUp(rtpmapNames(), rtpmap, -1); }

// Searches the table itself instead of using lookUp, so that a miss can be logged before the
// lowest rate is returned.
FrameRate CapHelper::strToFrameRate(const std::string& text) {
  const auto it = frameRateNames().find(text);
  if (it != frameRateNames().end()) return static_cast<FrameRate>(it->second);
  KZPLAT::log(capHelperLogTag, KZPLAT::kLogWarning, "%s, strToFrameRate, incorrect framerate, use default 7.5 frame",
              "Gandar::CapHelper::strToFrameRate");
  return FRAME_RATE_7_5;
}

// Gives back a single rate, so a combined name does not survive the round trip: 1500_750 becomes
// FRAME_RATE_15 and then 1500.
int32_t CapHelper::frameRateToInt(FrameRate rate) {
  switch (rate) {
    case FRAME_RATE_7_5:
      return 750;
    case FRAME_RATE_15:
      return 1500;
    case FRAME_RATE_30:
      return 3000;
    default:
      return 0;
  }
}

Resolution CapHelper::nameToResolution(const std::string& name) {
  return static_cast<Resolution>(lookUp(resolutionNames(), name, RES_UNKNOWN));
}

std::string CapHelper::resolutionToName(Resolution resolution) {
  for (const auto& entry : resolutionNames()) {
    if (entry.second == resolution) return entry.first;
  }
  return std::string();
}

// Both outputs are set on every path; a resolution without a case of its own logs a warning and
// gets 320 by 180.
void CapHelper::resolutionToWeidthAndHeight(Resolution resolution, int32_t& width, int32_t& height) {
  switch (resolution) {
    case RES_1920x1080:
      width = 1920, height = 1080;
      return;
    case RES_1280x720:
      width = 1280, height = 720;
      return;
    case RES_640x360:
      width = 640, height = 360;
      return;
    case RES_320x180:
      width = 320, height = 180;
      return;
    default:
      KZPLAT::log(capHelperLogTag, KZPLAT::kLogWarning, "%s, resolutionToWeidthAndHeight,resolution:%d is not valid",
                  "Gandar::CapHelper::resolutionToWeidthAndHeight", static_cast<int>(resolution));
      width = 320, height = 180;
      return;
  }
}

int32_t CapHelper::getMBSFromResolution(Resolution resolution) {
  // Indexed by the enum value, so the order here must follow the numbering of Resolution. A
  // macroblock covers 16 by 16 pixels: 1280 by 720 makes 80 times 45, or 3600.
  static const int32_t macroblocks[] = {8160, 3600, 2025, 900, 510, 397, 225, 56};
  if (resolution >= 0 && resolution < static_cast<int32_t>(sizeof(macroblocks) / sizeof(macroblocks[0]))) {
    return macroblocks[resolution];
  }
  KZPLAT::log(capHelperLogTag, KZPLAT::kLogWarning, "%s, unsupported resolution, %d",
              "Gandar::CapHelper::getMBSFromResolution", static_cast<int>(resolution));
  return -1;
}

// A payload type without a case, such as the -1 of a failed lookup, comes out as PeopleAudio
// whatever content says.
MediaType CapHelper::mediaTypeFromPayloadType(int32_t payloadType, bool content) {
  switch (payloadType) {
    case PT_OPUS:
    case PT_KIVO:
      return content ? ContentAudio : PeopleAudio;
    case PT_FECC:
      return content ? ContentFecc : PeopleFecc;
    // The single-layer H.264 types are video too: "h264" added to the table
    // must land among the video payloads, not make an audio capability.
    case PT_H264_SVC:
    case PT_H264_109:
    case PT_H264_110:
    case PT_H264_111:
      return content ? ContentVideo : PeopleVideo;
    default:
      return PeopleAudio;
  }
}

int32_t CapHelper::mediaAttrFromMuteMap(int32_t mediaType, const MuteMap& muteMap) {
  // The content FECC pair is the starting value, so ContentFecc and any type without a case below
  // use it.
  int32_t send = PROC_CFECCTX;
  int32_t receive = PROC_CFECCRX;
  switch (mediaType) {
    case PeopleAudio:
      send = PROC_ATX, receive = PROC_ARX;
      break;
    case PeopleVideo:
      send = PROC_PVTX, receive = PROC_PVRX;
      break;
    case PeopleFecc:
      send = PROC_FECCTX, receive = PROC_FECCRX;
      break;
    case ContentAudio:
      send = PROC_CATX, receive = PROC_CARX;
      break;
    case ContentVideo:
      send = PROC_CVTX, receive = PROC_CVRX;
      break;
    default:
      break;
  }
  const auto muted = [&muteMap](int32_t id) {
    // An id missing from the map counts as not muted, so an empty map gives SendRecv for every
    // media type.
    const auto it = muteMap.find(id);
    return it != muteMap.end() && it->second;
  };
  const bool sendMuted = muted(send);
  const bool receiveMuted = muted(receive);
  // Both directions have to be tested first, or a fully muted medium would be reported as
  // RecvOnly. With PROC_ATX muted and PROC_ARX absent, PeopleAudio falls to the next line and
  // gives RecvOnly.
  if (sendMuted && receiveMuted) return Inactive;
  if (sendMuted) return RecvOnly;
  if (receiveMuted) return SendOnly;
  return SendRecv;
}

std::string CapHelper::mediaAttrToText(int32_t mediaAttr) {
  // The attribute value is the index, so this order must match the numbering of the attributes; a
  // value outside 0 to 3 gives an empty text.
  static const char* const texts[] = {"sendrecv", "sendonly", "recvonly", "inactive"};
  return mediaAttr >= 0 && mediaAttr < 4 ? texts[mediaAttr] : "";
}

// Audio and video of both kinds follow the mute map, while f and cf are fixed to sendrecv. Nothing
// needs quoting here, as the inserted texts come from the fixed list above and mr is a number.
std::string CapHelper::mediaAttrJson(const MuteMap& muteMap, int32_t mr) {
  const auto attr = [&muteMap](MediaType type) { return mediaAttrToText(mediaAttrFromMuteMap(type, muteMap)); };
  return "{\"a\": \"" + attr(PeopleAudio) + "\", \"v\": \"" + attr(PeopleVideo) + "\", \"f\": \"sendrecv\", \"mr\": " +
         std::to_string(mr) + ", \"ca\": \"" + attr(ContentAudio) + "\", \"cv\": \"" + attr(ContentVideo) +
         "\", \"cf\": \"sendrecv\"}";
}

std::string CapHelper::callEventJson(int32_t eventType, const std::string& content) {
  // The event name becomes the key and the content is wrapped by contentJson, so the text hi ends
  // up as [{"content": "hi"}] under that key.
  return "{" + quoted(Transformer::getCallEventStr(eventType)) + ":" + contentJson(content) + "}";
}

std::string CapHelper::contentJson(const std::string& text) { return "[{\"content\": " + quoted(text) + "}]"; }

std::string CapHelper::intToText(int32_t value) { return std::to_string(value); }

std::string CapHelper::boolToText(bool value) { return value ? "true" : "false"; }

std::string CapHelper::pairIdJson(const std::string& pairId) { return "{\"pairId\":" + quoted(pairId) + "}"; }

// Bit 0 switches audio and bit 1 video; higher bits are ignored. A value of 1 gives audio sendrecv
// and video inactive, and both members are written in any case.
std::string CapHelper::audioVideoModeJson(int32_t bits) {
  std::string text = "{";
  text += (bits & 1) != 0 ? "\"a\":{\"m\":\"sendrecv\"}" : "\"a\":{\"m\":\"inactive\"}";
  text += (bits & 2) != 0 ? ",\"v\":{\"m\":\"sendrecv\"}" : ",\"v\":{\"m\":\"inactive\"}";
  text += "}";
  return text;
}

// Destinations are quoted here, but data is inserted as it stands and so must already be a valid
// JSON value.
std::string CapHelper::tunnelDataJson(const std::vector<std::string>& destinations, const std::string& data) {
  std::string text = "{\"dst\":[";
  for (size_t i = 0; i < destinations.size(); ++i) {
    if (i != 0) text += ",";
    text += quoted(destinations[i]);
  }
  text += "],\"data\":";
  // A cut text would be broken JSON: a body that does not fit is not sent.
  if (text.size() + data.size() + 1 > tunnelDataMaxLength) return std::string();
  text += data;
  text += "}";
  return text;
}

}  // namespace Gandar
