#pragma once

#include <cstdint>
#include <string>

#include "gandar/source/CapsSet.h"
#include "gandar/source/IUICallBack.h"

// The schema's enumerations, declared opaquely so that this header stays
// free of protobuf; their values are those of "GandarDef.proto".
namespace GanProto {
enum Method : int;
enum SubType : int;
enum EventType : int;
enum CryptoType : int;
enum MediaType : int;
enum MediaAttr : int;
enum CodecName : int;
}  // namespace GanProto

namespace Gandar {

// The signalling library's own enumerations. Their values equal those of the
// schema's twins; the fixed underlying type lets them carry any number a peer
// sends, which the conversions below then log and replace.
enum GanMethod : int32_t { OFFER = 0, ANSWER = 1, NOTIFY = 2, BYE = 3, ACK = 4, METHOD_UNKNOWN = 5 };

enum GanSubType : int32_t {
  SUB_INVITE = 0,
  SUB_BYE = 1,
  SUB_NEWCALL = 2,
  SUB_TRYING = 3,
  SUB_ADD = 4,
  SUB_START_RECORD = 5,
  SUB_STOP_RECORD = 6,
  SUB_START_LIVE = 7,
  SUB_STOP_LIVE = 8,
  SUB_INFO = 9,
  SUB_DTMF = 10,
  SUB_REINVITE = 11,
  SUB_EARLY_MEDIA = 12,
  SUB_CONTENTLIVE_START = 13,
  SUB_CONTENTLIVE_STOP = 14,
  SUB_WHITEBOARD_START = 15,
  SUB_WHITEBOARD_STOP = 16,
  SUB_ANNOTATION_START = 17,
  SUB_ANNOTATION_STOP = 18,
  SUB_RENEGOTIATE = 19,
  SUB_SUR_INVITE = 20,
  SUB_SUR_ADD = 21,
  SUB_SUR_BYE = 22,
  SUB_MONITOR = 23,
  SUB_PAUSE_RECORD = 24,
  SUB_RESUME_RECORD = 25,
  SUB_UNKNOWN = 26
};

enum GanEventType : int32_t {
  Mute = 0,
  ForceMute = 1,
  Live = 2,
  AutoAnswer = 3,
  ContentliveMode = 4,
  MeetingCheck = 5,
  Monitor = 6,
  ConfmgmtJson = 7
};

enum MediaAttr : int32_t { SendRecv = 0, SendOnly = 1, RecvOnly = 2, Inactive = 3 };

// Stateless conversions and texts of the signalling library. Everything runs
// on the signalling host queue; only the call-id generator keeps
// process-wide counters, which rely on that single queue.
class Transformer {
 public:
  // Display texts.
  static std::string getStr(CallState state);  // "" and a warning for 6, 7 and unknown values
  static std::string getProcChainIdStr(int32_t procChainId);
  static int32_t getPeerProcChainId(int32_t procChainId);
  static std::string getRecordStateStr(int32_t state);
  static std::string getCallEventStr(int32_t event);
  static std::string getDualStreamStateStr(int32_t state);
  static std::string getCallModeStr(int32_t callMode);
  static std::string getAnnotationStateStr(int32_t state);
  static int32_t getCallModeFromStr(const std::string& text);
  // `sigState` is a stack call state (0 idle, 1 incoming, 2 offering,
  // 3 proceeding, 4 connected, 7 disconnected, 8 early media).
  static CallState getCallStateFromSigState(int32_t sigState);

  // Camera URI "device:enterprise:platform:quorlan@QRLN" and its inverse.
  static std::string buildSurveillanceUri(SurvTarget target);
  static SurvTarget parseSurveillanceUri(const std::string& uri);

  // Splits off the first line of `text` in place: `lineStart` receives the
  // line without its leading blanks and tabs, the line end becomes '\0' and
  // trailing blanks and tabs go. Returns the start of the next line, or null
  // (with `lineStart` set) when the text holds no line end.
  static char* splitLine(char* text, char** lineStart);

  // Decided from the text alone; a null or empty text is false.
  static bool isIpv4Address(const char* text);
  static bool isIpv4Address(const std::string& text) { return isIpv4Address(text.c_str()); }
  static bool isIpv6Address(const char* text);
  static bool isIpv6Address(const std::string& text) { return isIpv6Address(text.c_str()); }

  // A new time-based (version 1) UUID text, 36 lower-case characters.
  static std::string generateCallId();
  // 12 bytes: the monotonic time in ms (8 bytes, host order), then a counter
  // seeded at random (4 bytes).
  static std::string generateUniqueId12();
  // Base64 of the text's bytes, cut at the first '='.
  static std::string base64EncodeNoPad(const std::string& text);

  // Conversions between the stack's and the schema's enumerations. Values
  // outside the defined range are logged at error level and replaced by a
  // fixed fall-back.
  static GanProto::Method MethodFromSigToProto(GanMethod method);
  static GanMethod MethodFromProtoToSig(GanProto::Method method);
  static GanProto::SubType SubTypeFromSigToProto(GanSubType subType);
  static GanSubType SubTypeFromProtoToSig(GanProto::SubType subType);
  static GanProto::EventType EventTypeFromSigToProto(GanEventType event);
  static GanEventType EventTypeFromProtoToSig(GanProto::EventType event);
  static GanProto::MediaAttr MediaAttrFromSigToProto(MediaAttr attr);
  static GanProto::MediaType MediaTypeFromSigToProto(MediaType type);
  static MediaType MediaTypeFromProtoToSig(GanProto::MediaType type);
  static GanProto::CryptoType CryptoTypeFromSigToProto(CryptoAlgType type);
  static CryptoAlgType CryptoTypeFromProtoToSig(GanProto::CryptoType type);
  // -1 for codecs without a payload type (H264Inter, H264High) and unknown ones.
  static int32_t PayloadTypeFromCodecName(GanProto::CodecName codec);
  // PCMU for an unknown payload type.
  static GanProto::CodecName CodecNameFromPayloadType(int32_t payloadType);

  // Names of schema values in message logs; "unknown" (with an error log)
  // outside the range.
  static std::string getMethodName(GanProto::Method method);
  static std::string getSubTypeName(GanProto::SubType subType);
  static std::string getEventName(GanProto::EventType event);
  // Names in the SDP text; "unknown type", "unknown attr", "unknown codec".
  static std::string getMediaTypeName(GanProto::MediaType type);
  static std::string getMediaAttrName(GanProto::MediaAttr attr);
  static std::string getCodecName(GanProto::CodecName codec);

  // The status text to use for a received message: peers of the old
  // protocol send only the number `statusOld`.
  static std::string getRealStatusStr(const std::string& statusStr, int32_t statusOld, GanMethod method,
                                      GanSubType subType);

  // Eleven characters starting with '1', after whatever a '-' precedes.
  static bool isMobileNumber(const std::string& number);
  // Replaces a mobile "caller_number" value in a JSON-like text by "***" and
  // its last five characters, so logs never show the whole number.
  static void maskCallerNumber(std::string& text);
};

}  // namespace Gandar
