/*
 * Turns signalling values into other forms: log texts, protobuf enums and back, payload types,
 * call ids, and parsed or split text. The conversions keep nothing between calls; the two id
 * generators do, each behind its own mutex, so that threads calling them at once get different
 * ids. Enum casts and name tables both rest on the numeric values, so renumbering an enum or
 * reordering a table changes meanings without a compile error. Input outside the known range gets
 * a fixed fallback instead of a failure, in many cases with a log line.
 */
#include "gandar/source/Transformer.h"

#include <algorithm>

#include <arpa/inet.h>
#include <strings.h>
#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <random>

#include "GanProto/GandarDef.pb.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"

namespace Gandar {

namespace {

const char* const kTransformerTag = "GD";

// Unpredictable bytes for call ids; the kernel's generator, with the C++
// library's device as a fall-back should the call be refused.
void transformerFillRandom(uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    // The kernel may hand over fewer bytes than asked, so each pass continues behind the bytes
    // already written. A zero or negative result ends the loop and leaves the rest to the
    // fall-back.
    const ssize_t got = getrandom(out + done, length - done, 0);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  if (done < length) {
    std::random_device device;
    // Continues at `done`, so bytes the kernel did deliver are kept; each call to the device
    // supplies one byte.
    for (; done < length; ++done) out[done] = static_cast<uint8_t>(device());
  }
}

// Bounds-checked table lookup. The index is a signed 64-bit value, so a negative number or an
// unknown enum value fails the range test and yields the fallback instead of reading outside the
// array. N comes from the array itself, so adding a text widens the range by itself.
template <size_t N>
const char* transformerPick(const char* const (&table)[N], int64_t index, const char* fallback) {
  return index >= 0 && index < static_cast<int64_t>(N) ? table[index] : fallback;
}

}  // namespace

// An unlisted value gives an empty text and a warning, unlike the table lookups below, which
// return a placeholder text without logging.
std::string Transformer::getStr(CallState state) {
  switch (state) {
    case CALL_STATE_IDLE:
      return "call idle";
    case CALL_STATE_PROCESSING:
      return "remote has received offer";
    case CALL_STATE_OFFERING:
      return "send a call offer";
    case CALL_STATE_RINGBACK:
      return "call ringback";
    case CALL_STATE_CONNECTED:
      return "call connected";
    case CALL_STATE_DISCONNECTED:
      return "call disconnected";
    case CALL_STATE_INCOMING:
      return "receive a new call";
    case CALL_STATE_EARLY_MEDIA:
      return "receive early media";
    default:
      KZPLAT::log(kTransformerTag, KZPLAT::kLogWarning, "%s, no this state", "Gandar::Transformer::getStr");
      return "";
  }
}

// The order matters beyond the texts: each TX name sits at an even index with its RX partner right
// after it, the pairing getPeerProcChainId computes with. Index 12, "ALL", has no partner.
std::string Transformer::getProcChainIdStr(int32_t procChainId) {
  static const char* const kTexts[] = {"ATX",  "ARX", "PVTX",    "PVRX",    "CVTX", "CVRX", "FECCTX",
                                       "FECCRX", "CATX", "CARX", "CFECCTX", "CFECCRX", "ALL"};
  return transformerPick(kTexts, procChainId, "Unknown");
}

// Swaps the two ends of a chain: what one side sends on 2 (PVTX) the other receives on 3 (PVRX),
// and 3 gives 2 again. Values outside 0 to 11, such as 12 for "ALL", come back unchanged.
int32_t Transformer::getPeerProcChainId(int32_t procChainId) {
  if (procChainId < 0 || procChainId > 11) return procChainId;
  return procChainId % 2 == 0 ? procChainId + 1 : procChainId - 1;
}

std::string Transformer::getRecordStateStr(int32_t state) {
  static const char* const kTexts[] = {"record idle", "record starting", "record started", "record stopping"};
  return transformerPick(kTexts, state, "Unknown");
}

std::string Transformer::getCallEventStr(int32_t event) {
  // Indexes 5 and 6 are filled with "unknown" so that "loadMedia" stays at 7.
  static const char* const kTexts[] = {"buzzer", "emoticon", "changeTel", "chargeUpdated",
                                       "chargePrompt", "unknown", "unknown", "loadMedia"};
  return transformerPick(kTexts, event, "unknown");
}

std::string Transformer::getDualStreamStateStr(int32_t state) {
  static const char* const kTexts[] = {"dual stream idle", "dual stream acquiring", "dual stream sending",
                                       "dual stream unsupported"};
  return transformerPick(kTexts, state, "dual stream unknown state");
}

std::string Transformer::getCallModeStr(int32_t callMode) {
  static const char* const kTexts[] = {"audio video", "audio only",   "observer", "observed",        "tel",
                                       "emergency",   "content only", "inactive", "device detection"};
  return transformerPick(kTexts, callMode, "unknown call mode");
}

std::string Transformer::getAnnotationStateStr(int32_t state) {
  static const char* const kTexts[] = {"annotation idle", "annotation acquiring", "annotation sending"};
  // The unknown-state text is the one the content states use.
  return transformerPick(kTexts, state, "dual stream unknown state");
}

// Reverse of getCallModeStr for modes 0 to 4 only, and with different spellings: "audio_only"
// here, "audio only" there. The output of one is therefore not valid input for the other.
int32_t Transformer::getCallModeFromStr(const std::string& text) {
  static const char* const kName = "Gandar::Transformer::getCallModeFromStr";
  struct Entry {
    const char* text;
    int32_t mode;
    const char* log;
  };
  static const Entry kEntries[] = {
      {"audio_only", 1, "%s, CALL_MODE_AUDIO_ONLY"}, {"observer", 2, "%s, CALL_MODE_OBSERVER"},
      {"observed", 3, "%s, CALL_MODE_OBSERVED"},     {"tel", 4, "%s, CALL_MODE_TEL"},
      {"audio_video", 0, "%s, CALL_MODE_AUDIO_VIDEO"}};
  for (const Entry& entry : kEntries) {
    // Letter case is ignored, so "TEL" and "tel" both give 4.
    if (strcasecmp(text.c_str(), entry.text) == 0) {
      KZPLAT::log(kTransformerTag, KZPLAT::kLogDebug, entry.log, kName);
      return entry.mode;
    }
  }
  // Unmatched text, the empty one included, counts as audio and video. The log line is the same as
  // for a real "audio_video", so the log does not tell the two apart.
  KZPLAT::log(kTransformerTag, KZPLAT::kLogDebug, "%s, CALL_MODE_AUDIO_VIDEO", kName);
  return 0;
}

// The two numberings differ, so this is a mapping and not a cast. Values without a case, 5 and 6
// among them, become CALL_STATE_IDLE, and only the "default" log text tells them from a real 0.
// CALL_STATE_RINGBACK is never a result.
CallState Transformer::getCallStateFromSigState(int32_t sigState) {
  static const char* const kName = "Gandar::Transformer::getCallStateFromSigState";
  CallState state = CALL_STATE_IDLE;
  // Used as the format string of the log call at the end, so each text assigned here must hold
  // exactly one %s, for kName.
  const char* text = "%s, default";
  switch (sigState) {
    case 0:
      state = CALL_STATE_IDLE;
      text = "%s, CALL_STATE_IDLE";
      break;
    case 1:
      state = CALL_STATE_INCOMING;
      text = "%s, CALL_STATE_INCOMING";
      break;
    case 2:
      state = CALL_STATE_OFFERING;
      text = "%s, CALL_STATE_OFFERING";
      break;
    case 3:
      state = CALL_STATE_PROCESSING;
      text = "%s, CALL_STATE_PROCESSING";
      break;
    case 4:
      state = CALL_STATE_CONNECTED;
      text = "%s, CALL_STATE_CONNECTED";
      break;
    case 7:
      state = CALL_STATE_DISCONNECTED;
      text = "%s, CALL_STATE_DISCONNECTED";
      break;
    case 8:
      state = CALL_STATE_EARLY_MEDIA;
      text = "%s, CALL_STATE_EARLY_MEDIA";
      break;
    default:
      break;
  }
  KZPLAT::log(kTransformerTag, KZPLAT::kLogDebug, text, kName);
  return state;
}

// Uncut: the service keys its camera table by this id and matches it
// against the roster's URIs, so a cut id would never be found again.
std::string Transformer::buildSurveillanceUri(SurvTarget target) {
  // The order of the parts is a contract with parseSurveillanceUri: d, e, p and q become
  // "d:e:p:q@QRLN" and are read back the same way. A part that itself contains ':' or '@' does not
  // survive the round trip.
  return target.deviceID + ":" + target.enterpriseID + ":" + target.platformID + ":" + target.quorlanID + "@QRLN";
}

// Single pass that closes a part at each ':' and stops at the first '@'. For "d:e:p:q@QRLN" the
// three colons close d, e and p, and the '@' closes q. Parts that are not closed by their
// separator stay empty, so "d:e" sets only deviceID; nothing is logged or reported as an error.
SurvTarget Transformer::parseSurveillanceUri(const std::string& uri) {
  SurvTarget target;
  size_t partStart = 0;
  int colons = 0;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == ':') {
      const std::string part = uri.substr(partStart, i - partStart);
      ++colons;
      if (colons == 1) {
        target.deviceID = part;
      } else if (colons == 2) {
        target.enterpriseID = part;
      } else if (colons == 3) {
        target.platformID = part;
      }
      // Moved for every colon, also past the third, so quorlanID is the text between the last
      // colon and the '@'.
      partStart = i + 1;
    } else if (uri[i] == '@') {
      target.quorlanID = uri.substr(partStart, i - partStart);
      break;
    }
  }
  return target;
}

// Cuts one line off the front of a writable, null-terminated buffer, in place: the line starts at
// *lineStart and the return value is where the next one begins. With " a=1 \r\nb" the line is
// "a=1" and the result points at "b". Both pointers refer into the caller's buffer, so nothing is
// to be freed. Text without a line end is still delivered through lineStart while the result is
// null, so a reading loop must handle the line before it tests the result.
char* Transformer::splitLine(char* text, char** lineStart) {
  // Cleared first, so that null text leaves the caller with a null line and not a stale pointer.
  if (lineStart != nullptr) *lineStart = nullptr;
  if (text == nullptr) return nullptr;
  char* start = text;
  while (*start == ' ' || *start == '\t') ++start;
  if (lineStart != nullptr) *lineStart = start;

  char* cr = strchr(start, '\r');
  char* lf = strchr(start, '\n');
  if (cr == nullptr && lf == nullptr) return nullptr;
  // The earlier of the two characters ends the line; either may be absent, but not both at this
  // point.
  char* end = cr == nullptr ? lf : (lf == nullptr ? cr : (cr < lf ? cr : lf));
  // Only an adjacent "\r\n" is one line end; a lone '\r' or '\n' is one too,
  // so the character after it belongs to the next line.
  char* next = (end[0] == '\r' && end[1] == '\n') ? end + 2 : end + 1;
  *end = '\0';
  // The lower bound matters for a blank line, where `end` equals `start`: without it the loop
  // would read, and could overwrite, characters in front of the line.
  while (end > start && (end[-1] == ' ' || end[-1] == '\t')) {
    --end;
    *end = '\0';
  }
  return next;
}

// Accepts exactly four decimal numbers from 0 to 255 with single dots between them and nothing
// before or after. "1.2.3" fails on the final count, "1..2.3" on an empty number.
bool Transformer::isIpv4Address(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  int parts = 0;
  const char* p = text;
  while (true) {
    int value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      ++digits;
      // Tested after each digit, which also keeps `value` from overflowing on a long run of
      // digits.
      if (value > 255) return false;
      ++p;
    }
    if (digits == 0) return false;
    ++parts;
    if (*p == '\0') break;
    // A dot after the fourth number is refused here, so neither "1.2.3.4." nor "1.2.3.4.5" passes.
    if (*p != '.' || parts == 4) return false;
    ++p;
  }
  return parts == 4;
}

bool Transformer::isIpv6Address(const char* text) {
  // Decided from the text: a host name is no IPv6 address, and the signalling
  // queue must never wait on a name server.
  if (text == nullptr || *text == '\0') return false;
  std::string address(text);
  // inet_pton does not take a zone suffix, so it is cut off first: "fe80::1%eth0" is checked as
  // "fe80::1". A '%' with nothing behind it is refused; the zone name itself is not checked.
  const size_t zone = address.find('%');
  if (zone != std::string::npos) {
    if (zone + 1 >= address.size()) return false;
    address.resize(zone);
  }
  in6_addr parsed;
  // Only 1 means a parsed address; 0 stands for malformed text and -1 for an unsupported family.
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// Builds a time-based id in the UUID text layout. The time, sequence and node are settled under
// the lock and copied to locals, so the formatting below works without holding it.
std::string Transformer::generateCallId() {
  // UUID time: 100 ns steps since 1582-10-15, the start of the Gregorian calendar.
  static constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
  static std::mutex guard;
  static uint64_t lastTime = 0;
  static uint16_t clockSequence = 0;
  static uint8_t node[6] = {0, 0, 0, 0, 0, 0};

  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  // The system clock counts from 1970 and the UUID time from 1582, so the offset is added after
  // the division into 100 ns steps.
  uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100) +
                 kGregorianOffset;

  uint64_t time;
  uint16_t sequence;
  uint8_t nodeCopy[6];
  {
    std::lock_guard<std::mutex> lock(guard);
    // Two ids within one clock step still differ in their time fields.
    time = now > lastTime ? now : lastTime + 1;
    // Remembering the value handed out, not the clock reading, keeps the times rising even when
    // the clock is set back: after 500, readings of 500 and 498 give 501 and 502.
    lastTime = time;
    uint8_t random[2];
    transformerFillRandom(random, sizeof(random));
    clockSequence = static_cast<uint16_t>((random[0] << 8) | random[1]);
    ++clockSequence;
    sequence = clockSequence;
    // True only for the first id of the process: the bit set below keeps the first byte non-zero
    // from then on, so later ids share the same node.
    if (node[0] == 0 && node[1] == 0 && node[2] == 0 && node[3] == 0 && node[4] == 0 && node[5] == 0) {
      transformerFillRandom(node, sizeof(node));
      // The multicast bit marks a node that is not a hardware address.
      node[0] |= 0x01;
    }
    memcpy(nodeCopy, node, sizeof(node));
  }

  char buffer[64];
  // The time is written low part first: 32 bits, then the next 16, then the top 12, with 0x1000
  // marking a version 1 UUID. The text is 36 characters, well within the buffer.
  const int written = snprintf(
      buffer, sizeof(buffer), "%08lx-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x",
      static_cast<unsigned long>(time & 0xFFFFFFFFULL), static_cast<unsigned>((time >> 32) & 0xFFFF),
      static_cast<unsigned>(((time >> 48) & 0x0FFF) | 0x1000), static_cast<unsigned>((sequence & 0x1FFF) | 0x8000),
      nodeCopy[0], nodeCopy[1], nodeCopy[2], nodeCopy[3], nodeCopy[4], nodeCopy[5]);
  // snprintf returns the length it needed, so a value at or above the buffer size means cut text;
  // an empty id is returned then.
  if (written < 0 || written >= static_cast<int>(sizeof(buffer))) return std::string();
  return std::string(buffer, static_cast<size_t>(written));
}

// Returns 12 raw bytes, not printable text: 8 of millisecond time, then 4 of counter, both in the
// machine's byte order. Zero bytes can occur, so use the string's size and not its c_str() length.
std::string Transformer::generateUniqueId12() {
  static std::mutex guard;
  static bool seeded = false;
  static uint32_t counter = 0;
  uint32_t value;
  {
    std::lock_guard<std::mutex> lock(guard);
    // A separate flag is needed because 0 is a legal counter value, both as a random start and
    // after wrapping.
    if (!seeded) {
      transformerFillRandom(reinterpret_cast<uint8_t*>(&counter), sizeof(counter));
      seeded = true;
    }
    // Tells apart ids made in the same millisecond; unsigned arithmetic lets it wrap to 0 without
    // harm.
    value = counter++;
  }
  const uint64_t nowMs = KZPLAT::currentTimeMs();
  std::string id(12, '\0');
  memcpy(&id[0], &nowMs, sizeof(nowMs));
  memcpy(&id[8], &value, sizeof(value));
  return id;
}

std::string Transformer::base64EncodeNoPad(const std::string& text) {
  KZPLAT::log(kTransformerTag, KZPLAT::kLogDebug, "base64 src: %s", text.c_str());
  std::string encoded = KZPLAT::base64Encode(text.data(), text.size());
  // Padding occurs only at the end of base64 text, so cutting at the first '=' loses no data:
  // "YQ==" becomes "YQ".
  const size_t pad = encoded.find('=');
  if (pad != std::string::npos) encoded.resize(pad);
  // The encoder breaks its output into 72-character lines; a header value
  // must stay on one line.
  encoded.erase(std::remove(encoded.begin(), encoded.end(), '\n'), encoded.end());
  KZPLAT::log(kTransformerTag, KZPLAT::kLogDebug, "base64 ret: %s", encoded.c_str());
  return encoded;
}

// The cast is right only while both enums number their methods alike and without gaps from OFFER
// to ACK. The same holds for the range-tested casts below: a value added at the end needs the
// upper bound moved in both directions. Unknown input is sent as BYE.
GanProto::Method Transformer::MethodFromSigToProto(GanMethod method) {
  if (method >= OFFER && method <= ACK) return static_cast<GanProto::Method>(method);
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "MethodFromSigToProto unknown GanMethod %d", static_cast<int>(method));
  return GanProto::BYE;
}

GanMethod Transformer::MethodFromProtoToSig(GanProto::Method method) {
  if (method >= GanProto::OFFER && method <= GanProto::ACK) return static_cast<GanMethod>(method);
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "MethodFromProtoToSig unknown GanProto::Method %d",
              static_cast<int>(method));
  // Unlike the outgoing direction, an unknown method stays recognisable here, as its own value.
  return METHOD_UNKNOWN;
}

GanProto::SubType Transformer::SubTypeFromSigToProto(GanSubType subType) {
  if (subType >= SUB_INVITE && subType <= SUB_RESUME_RECORD) return static_cast<GanProto::SubType>(subType);
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "SubTypeFromSigToProto unknown GanSubType %d",
              static_cast<int>(subType));
  // An unknown subtype goes out as plain SUB_INFO; the incoming direction reports SUB_UNKNOWN
  // instead.
  return GanProto::SUB_INFO;
}

GanSubType Transformer::SubTypeFromProtoToSig(GanProto::SubType subType) {
  if (subType >= GanProto::SUB_INVITE && subType <= GanProto::SUB_RESUME_RECORD) {
    return static_cast<GanSubType>(subType);
  }
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "SubTypeFromProtoToSig unknown GanProto::SubType %d",
              static_cast<int>(subType));
  return SUB_UNKNOWN;
}

GanProto::EventType Transformer::EventTypeFromSigToProto(GanEventType event) {
  if (event >= Mute && event <= ConfmgmtJson) return static_cast<GanProto::EventType>(event);
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "EventTypeFromSigToProto unknown GanEventType %d",
              static_cast<int>(event));
  return GanProto::Mute;
}

GanEventType Transformer::EventTypeFromProtoToSig(GanProto::EventType event) {
  if (event >= GanProto::Mute && event <= GanProto::ConfmgmtJson) return static_cast<GanEventType>(event);
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "EventTypeFromProtoToSig unknown GanProto::EventType %d",
              static_cast<int>(event));
  // The result equals a real Mute event, so only the error line shows that the number was unknown.
  return Mute;
}

GanProto::MediaAttr Transformer::MediaAttrFromSigToProto(MediaAttr attr) {
  if (attr >= SendRecv && attr <= Inactive) return static_cast<GanProto::MediaAttr>(attr);
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "MediaAttrFromSigToProto unknown MediaAttr %d",
              static_cast<int>(attr));
  return GanProto::SendRecv;
}

GanProto::MediaType Transformer::MediaTypeFromSigToProto(MediaType type) {
  // Sdp::setFrom casts a plain integer from the profile to this enum, so the value may be any
  // number and the range test is what catches it.
  if (type >= PeopleAudio && type <= ContentFecc) return static_cast<GanProto::MediaType>(type);
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "MediaTypeFromSigToProto unknown MediaType %d",
              static_cast<int>(type));
  return GanProto::PeopleAudio;
}

MediaType Transformer::MediaTypeFromProtoToSig(GanProto::MediaType type) {
  if (type >= GanProto::PeopleAudio && type <= GanProto::ContentFecc) return static_cast<MediaType>(type);
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "MediaTypeFromProtoToSig unknown GanProto::MediaType %d",
              static_cast<int>(type));
  return PeopleAudio;
}

GanProto::CryptoType Transformer::CryptoTypeFromSigToProto(CryptoAlgType type) {
  // Also fed by a cast in Sdp::setFrom, from the record's cryptoType, so out-of-range numbers do
  // arrive here and become AES128.
  if (type >= AES128 && type <= SM4) return static_cast<GanProto::CryptoType>(type);
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "CryptoTypeFromSigToProto unknown CryptoAlgType %d",
              static_cast<int>(type));
  return GanProto::AES128;
}

CryptoAlgType Transformer::CryptoTypeFromProtoToSig(GanProto::CryptoType type) {
  if (type >= GanProto::AES128 && type <= GanProto::SM4) return static_cast<CryptoAlgType>(type);
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "CryptoTypeFromProtoToSig unknown GanProto::CryptoType %d",
              static_cast<int>(type));
  return AES128;
}

// Codec numbers and payload types are unrelated, hence a switch and not a cast. Apart from the
// cases that return -1, each result leads back to the same codec in CodecNameFromPayloadType, so
// change both together. -1 means no payload type, since 0 is a valid one (PCMU).
int32_t Transformer::PayloadTypeFromCodecName(GanProto::CodecName codec) {
  switch (codec) {
    case GanProto::PCMU:
      return 0;
    case GanProto::PCMA:
      return 8;
    case GanProto::G729A:
      return 18;
    case GanProto::OPUS:
      return 99;
    case GanProto::FECC:
      return 100;
    case GanProto::RFC2833:
      return 101;
    case GanProto::H264Base:
      return 102;
    case GanProto::H264Inter:
      KZPLAT::log(kTransformerTag, KZPLAT::kLogWarning, "PayloadTypeFromCodecName H264Inter cannot convert!!!");
      return -1;
    case GanProto::H264High:
      KZPLAT::log(kTransformerTag, KZPLAT::kLogWarning, "PayloadTypeFromCodecName H264High cannot convert!!!");
      return -1;
    case GanProto::H264SVC:
      return 106;
    case GanProto::H264PS:
      return 108;
    case GanProto::H263:
      return 109;
    case GanProto::KIVO:
      return 126;
    default:
      KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "PayloadTypeFromCodecName unknown GanProto::CodecName %d",
                  static_cast<int>(codec));
      return -1;
  }
}

// Unknown numbers give PCMU, the same as a real 0. That includes the -1 from
// PayloadTypeFromCodecName, so test for -1 before passing its result on.
GanProto::CodecName Transformer::CodecNameFromPayloadType(int32_t payloadType) {
  switch (payloadType) {
    case 0:
      return GanProto::PCMU;
    case 8:
      return GanProto::PCMA;
    case 18:
      return GanProto::G729A;
    case 99:
      return GanProto::OPUS;
    case 100:
      return GanProto::FECC;
    case 101:
      return GanProto::RFC2833;
    case 102:
      return GanProto::H264Base;
    case 106:
      return GanProto::H264SVC;
    case 108:
      return GanProto::H264PS;
    case 109:
      return GanProto::H263;
    case 126:
      return GanProto::KIVO;
    default:
      KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "CodecNameFromPayloadType unknown PayloadType %d", payloadType);
      return GanProto::PCMU;
  }
}

std::string Transformer::getMethodName(GanProto::Method method) {
  static const char* const kNames[] = {"offer", "answer", "notify", "bye", "ack"};
  // The fallback is null, to tell an unknown value from a named one and log it. It must be tested
  // before the return, because a std::string cannot be built from a null pointer.
  const char* name = transformerPick(kNames, method, nullptr);
  if (name != nullptr) return name;
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "getMethodName unknown GanProto::Method %d", static_cast<int>(method));
  return "unknown";
}

std::string Transformer::getSubTypeName(GanProto::SubType subType) {
  // The position is the subtype's number, "invite" being 0 and "resume-record" 25, so a new name
  // belongs at the place of its enum value.
  static const char* const kNames[] = {
      "invite",           "bye",           "new-call",         "trying",           "add",
      "start-record",     "stop-record",   "start-live",       "stop-live",        "info",
      "dtmf",             "reinvite",      "early-media",      "start-contentlive", "stop-contentlive",
      "start-whiteboard", "stop-whiteboard", "start-annotation", "stop-annotation", "renegotiate",
      "sur-invite",       "sur-add",       "sur-bye",          "monitor",          "pause-record",
      "resume-record"};
  const char* name = transformerPick(kNames, subType, nullptr);
  if (name != nullptr) return name;
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "getSubTypeName unknown GanProto::SubType %d",
              static_cast<int>(subType));
  return "unknown";
}

std::string Transformer::getEventName(GanProto::EventType event) {
  static const char* const kNames[] = {"mute",         "forcemute", "live",    "autoanswer",
                                       "ContentliveMode", "MeetingCheck", "Monitor", "ConfmgmtJson"};
  const char* name = transformerPick(kNames, event, nullptr);
  if (name != nullptr) return name;
  KZPLAT::log(kTransformerTag, KZPLAT::kLogError, "getEventName unknown GanProto::EventType %d",
              static_cast<int>(event));
  return "unknown";
}

std::string Transformer::getMediaTypeName(GanProto::MediaType type) {
  static const char* const kNames[] = {"PeopleAudio",  "PeopleVideo",  "PeopleFecc",
                                       "ContentAudio", "ContentVideo", "ContentFecc"};
  // Gives a placeholder without logging, so Sdp::buildText can describe a body with unknown values
  // line by line.
  return transformerPick(kNames, type, "unknown type");
}

std::string Transformer::getMediaAttrName(GanProto::MediaAttr attr) {
  static const char* const kNames[] = {"SendRecv", "SendOnly", "RecvOnly", "Inactive"};
  return transformerPick(kNames, attr, "unknown attr");
}

std::string Transformer::getCodecName(GanProto::CodecName codec) {
  // Follows the numbering of the codec enum, not the payload types: index 3 is OPUS, whose payload
  // type is 99.
  static const char* const kNames[] = {"PCMU",     "PCMA",    "G729A",   "OPUS",   "FECC", "RFC2833", "H264Base",
                                       "H264Inter", "H264High", "H264SVC", "H264PS", "H263", "KIVO"};
  return transformerPick(kNames, codec, "unknown codec");
}

// Gives a bare numeric status the prefixed form, such as "STATE:200". A text that is already there
// wins, and status 0 with no text stays empty.
std::string Transformer::getRealStatusStr(const std::string& statusStr, int32_t statusOld, GanMethod method,
                                          GanSubType subType) {
  (void)method;  // takes part in no rule
  if (!statusStr.empty() || statusOld == 0) return statusStr;

  auto isOneOf = [statusOld](std::initializer_list<int32_t> codes) {
    for (int32_t code : codes) {
      if (code == statusOld) return true;
    }
    return false;
  };
  // These subtypes move a set of general codes to the "REC:" family: 403 gives "REC:403" for them
  // and "SIG:403" for others.
  const bool recordingSubType = subType == SUB_START_RECORD || subType == SUB_STOP_RECORD ||
                                subType == SUB_START_LIVE || subType == SUB_STOP_LIVE || subType == SUB_PAUSE_RECORD ||
                                subType == SUB_RESUME_RECORD;
  const std::string code = std::to_string(statusOld);

  std::string result;
  // The first matching family wins, so the order counts: 467 is in both the recording and the
  // charge list and always becomes "REC:467". Codes in no list end up as "SIG:".
  if (statusOld == 200) {
    result = "STATE:" + code;
  } else if (isOneOf({460, 463, 465, 466, 467}) ||
             (recordingSubType &&
              isOneOf({400, 401, 402, 403, 404, 405, 406, 469, 470, 503, 505, 506, 507, 509, 511, 512}))) {
    result = "REC:" + code;
  } else if ((statusOld >= 601 && statusOld <= 700) ||
             isOneOf({414, 415, 416, 441, 450, 451, 452, 453, 454, 455, 457, 458, 459, 464, 467, 471, 472, 473, 474,
                      475, 476, 477, 478, 481})) {
    result = "CHARGE:" + code;
  } else {
    // Content live, whiteboard and annotation answers of old peers share
    // three codes whose meaning depends on the feature.
    int32_t mapped = 0;
    const bool annotation = subType == SUB_ANNOTATION_START || subType == SUB_ANNOTATION_STOP;
    const bool contentLive = subType == SUB_CONTENTLIVE_START || subType == SUB_CONTENTLIVE_STOP;
    const bool whiteboard = subType == SUB_WHITEBOARD_START || subType == SUB_WHITEBOARD_STOP;
    if (statusOld == 421) {
      // 421 becomes "SIG:706" for an annotation subtype and "SIG:708" for a whiteboard one. A 0
      // means no special meaning, and the code is then kept, as for 430 with a content live
      // subtype: "SIG:430".
      mapped = annotation ? 706 : contentLive ? 707 : whiteboard ? 708 : 0;
    } else if (statusOld == 430) {
      mapped = annotation ? 711 : whiteboard ? 712 : 0;
    } else if (statusOld == 431) {
      mapped = annotation ? 713 : whiteboard ? 714 : 0;
    }
    result = "SIG:" + (mapped != 0 ? std::to_string(mapped) : code);
  }
  KZPLAT::log(kTransformerTag, KZPLAT::kLogInfo, "getRealStatusStr, statusOld:%d, new statusStr:%s", statusOld,
              result.c_str());
  return result;
}

// Judged by shape alone: after an optional prefix up to the first '-', exactly 11 characters of
// which the first is '1'. The other ten are not checked to be digits.
bool Transformer::isMobileNumber(const std::string& number) {
  const size_t dash = number.find('-');
  const std::string rest = dash == std::string::npos ? number : number.substr(dash + 1);
  return rest.size() == 11 && rest[0] == '1';
}

// Works on the text in place without parsing it, and changes the first "caller_number" value only.
// Each early return leaves the text as it was.
void Transformer::maskCallerNumber(std::string& text) {
  const size_t key = text.find("caller_number");
  if (key == std::string::npos) return;
  const size_t colon = text.find(':', key);
  if (colon == std::string::npos) return;
  const size_t valueStart = colon + 2;  // past the opening quote
  if (valueStart > text.size()) return;
  const size_t valueEnd = text.find('"', valueStart);
  if (valueEnd == std::string::npos) return;
  const std::string value = text.substr(valueStart, valueEnd - valueStart);
  // Other numbers stay readable. Passing this test also means at least 11 characters, so the
  // size() - 5 below cannot wrap.
  if (!isMobileNumber(value)) return;
  // The last five characters stay, and a prefix before the '-' goes with the rest, so the result
  // is always eight characters long.
  text.replace(valueStart, value.size(), "***" + value.substr(value.size() - 5));
}

}  // namespace Gandar
