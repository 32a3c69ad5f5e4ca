/*
 * Checks the static helpers of Transformer and the exit log line of ScopedTrace against exact
 * expected values. Most tests walk a table of inputs and compare each result with its row, so a
 * changed fall-back value, text or range limit shows up as one named or numbered failure. Where a
 * helper also logs, a KZPLAT::LogCapture must be alive before the call, and transformerTestCount
 * then looks for the expected line. The string helpers are tried at their edges too: null, empty,
 * missing terminators and values just past a limit. Only the call-id test leaves the process, to
 * let Python read an id back.
 */
#include "gandar/source/Transformer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "GanProto/GandarDef.pb.h"
#include "gandar/source/ScopedTrace.h"
#include "kzplat/src/LogCapture.h"

namespace Gandar {
namespace {

// Lines of the capture at `level` whose text contains `fragment`.
size_t transformerTestCount(const KZPLAT::LogCapture& capture, int level, const std::string& fragment) {
  // Callers compare the count with 1 instead of asking whether the line exists, so a message
  // logged twice fails as well. The match is a substring search, which lets a fragment leave out
  // whatever the logger puts around it, but only lines tagged "GD" are counted.
  size_t count = 0;
  for (const auto& line : capture.lines()) {
    if (line.tag == "GD" && line.level == level && line.text.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

// One conversion with its expected outcome. The result is cast to int so that conversions
// returning different enums, and the payload type lookup that yields -1, fit in one table. The
// level matters only when log is not empty.
struct ConversionCase {
  const char* name;
  std::function<int()> convert;
  int expected;
  const char* log;  // expected error/warning line, or "" for none
  int level;
};

TEST(TransformerTest, EnumConversionsKeepDefinedValuesAndFallBackWithALog) {
  using namespace GanProto;
  // The fall-back is not the same number everywhere. Bad methods become 3 towards proto and 5
  // towards sig, bad sub-types 9 and 26, a codec without payload type -1, and the other kinds 0.
  // H264Inter and H264High are named codecs that still have no payload type, and they log at level
  // 1, while the undefined codec 13 logs at level 0.
  const std::vector<ConversionCase> cases = {
      {"method sig->proto", [] { return (int)Transformer::MethodFromSigToProto(ACK); }, 4, "", 0},
      {"method sig->proto bad", [] { return (int)Transformer::MethodFromSigToProto(Gandar::METHOD_UNKNOWN); }, 3,
       "MethodFromSigToProto unknown GanMethod 5", 0},
      {"method proto->sig bad", [] { return (int)Transformer::MethodFromProtoToSig(static_cast<Method>(-1)); }, 5,
       "MethodFromProtoToSig unknown GanProto::Method -1", 0},
      {"subtype sig->proto", [] { return (int)Transformer::SubTypeFromSigToProto(Gandar::SUB_RESUME_RECORD); }, 25,
       "", 0},
      {"subtype sig->proto bad", [] { return (int)Transformer::SubTypeFromSigToProto(Gandar::SUB_UNKNOWN); }, 9,
       "SubTypeFromSigToProto unknown GanSubType 26", 0},
      {"subtype proto->sig bad", [] { return (int)Transformer::SubTypeFromProtoToSig(static_cast<SubType>(30)); },
       26, "SubTypeFromProtoToSig unknown GanProto::SubType 30", 0},
      {"event sig->proto", [] { return (int)Transformer::EventTypeFromSigToProto(Gandar::ConfmgmtJson); }, 7, "", 0},
      {"event sig->proto bad", [] { return (int)Transformer::EventTypeFromSigToProto(static_cast<GanEventType>(8)); },
       0, "EventTypeFromSigToProto unknown GanEventType 8", 0},
      {"event proto->sig bad", [] { return (int)Transformer::EventTypeFromProtoToSig(static_cast<EventType>(8)); }, 0,
       "EventTypeFromProtoToSig unknown GanProto::EventType 8", 0},
      {"attr sig->proto", [] { return (int)Transformer::MediaAttrFromSigToProto(Gandar::Inactive); }, 3, "", 0},
      {"attr sig->proto bad", [] { return (int)Transformer::MediaAttrFromSigToProto(static_cast<MediaAttr>(4)); }, 0,
       "MediaAttrFromSigToProto unknown MediaAttr 4", 0},
      {"media sig->proto bad", [] { return (int)Transformer::MediaTypeFromSigToProto(static_cast<MediaType>(6)); }, 0,
       "MediaTypeFromSigToProto unknown MediaType 6", 0},
      {"media proto->sig", [] { return (int)Transformer::MediaTypeFromProtoToSig(GanProto::ContentFecc); }, 5, "", 0},
      {"media proto->sig bad",
       [] { return (int)Transformer::MediaTypeFromProtoToSig(static_cast<GanProto::MediaType>(9)); }, 0,
       "MediaTypeFromProtoToSig unknown GanProto::MediaType 9", 0},
      {"crypto sig->proto", [] { return (int)Transformer::CryptoTypeFromSigToProto(Gandar::SM4); }, 3, "", 0},
      {"crypto sig->proto bad",
       [] { return (int)Transformer::CryptoTypeFromSigToProto(static_cast<CryptoAlgType>(4)); }, 0,
       "CryptoTypeFromSigToProto unknown CryptoAlgType 4", 0},
      {"crypto proto->sig bad",
       [] { return (int)Transformer::CryptoTypeFromProtoToSig(static_cast<CryptoType>(-2)); }, 0,
       "CryptoTypeFromProtoToSig unknown GanProto::CryptoType -2", 0},
      {"pt of H264Inter", [] { return Transformer::PayloadTypeFromCodecName(GanProto::H264Inter); }, -1,
       "PayloadTypeFromCodecName H264Inter cannot convert!!!", 1},
      {"pt of H264High", [] { return Transformer::PayloadTypeFromCodecName(GanProto::H264High); }, -1,
       "PayloadTypeFromCodecName H264High cannot convert!!!", 1},
      {"pt of bad codec", [] { return Transformer::PayloadTypeFromCodecName(static_cast<CodecName>(13)); }, -1,
       "PayloadTypeFromCodecName unknown GanProto::CodecName 13", 0},
      {"codec of pt 96", [] { return (int)Transformer::CodecNameFromPayloadType(96); }, 0,
       "CodecNameFromPayloadType unknown PayloadType 96", 0},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the lines of earlier rows out of the count. It has to exist
    // before convert() runs, because the line is logged during that call.
    KZPLAT::LogCapture capture;
    EXPECT_EQ(c.convert(), c.expected) << c.name;
    // A row without a log text demands complete silence: any captured line fails it, whatever its
    // tag or level.
    if (*c.log != '\0') {
      EXPECT_EQ(transformerTestCount(capture, c.level, c.log), 1u) << c.name;
    } else {
      EXPECT_TRUE(capture.lines().empty()) << c.name;
    }
  }
}

TEST(TransformerTest, PayloadTypesAndCodecNamesAreInverse) {
  // H264Inter and H264High are left out because they have no payload type, so they could not make
  // the round trip.
  const std::vector<std::pair<int, GanProto::CodecName>> table = {
      {0, GanProto::PCMU},     {8, GanProto::PCMA},     {18, GanProto::G729A}, {99, GanProto::OPUS},
      {100, GanProto::FECC},   {101, GanProto::RFC2833}, {102, GanProto::H264Base}, {106, GanProto::H264SVC},
      {108, GanProto::H264PS}, {109, GanProto::H263},   {126, GanProto::KIVO}};
  for (const auto& [pt, codec] : table) {
    // Both directions are needed to prove a one-to-one mapping. If H264Base were given 106 by
    // mistake, the lookup of 102 could still return H264Base, and only the way back would fail.
    EXPECT_EQ(Transformer::CodecNameFromPayloadType(pt), codec) << pt;
    EXPECT_EQ(Transformer::PayloadTypeFromCodecName(codec), pt) << pt;
  }
}

TEST(TransformerTest, DisplayTextsAndTheirFallBacks) {
  // The result is held as a std::string, so the comparison below is by content and not by pointer.
  struct TextCase {
    std::string got;
    const char* expected;
  };
  // Rows sit on both sides of a limit where possible: chain 12 is "ALL" and 13 is already
  // "Unknown", call mode 8 has a text and 9 has none. Call events also have a hole inside their
  // range, as 5 is unknown although 7 is "loadMedia". The fall-back texts differ in wording and
  // capitals between helpers and are compared exactly.
  const std::vector<TextCase> cases = {
      {Transformer::getProcChainIdStr(0), "ATX"},
      {Transformer::getProcChainIdStr(11), "CFECCRX"},
      {Transformer::getProcChainIdStr(12), "ALL"},
      {Transformer::getProcChainIdStr(13), "Unknown"},
      {Transformer::getProcChainIdStr(-1), "Unknown"},
      {Transformer::getRecordStateStr(3), "record stopping"},
      {Transformer::getRecordStateStr(4), "Unknown"},
      {Transformer::getCallEventStr(4), "chargePrompt"},
      {Transformer::getCallEventStr(5), "unknown"},
      {Transformer::getCallEventStr(7), "loadMedia"},
      {Transformer::getCallEventStr(8), "unknown"},
      {Transformer::getDualStreamStateStr(3), "dual stream unsupported"},
      {Transformer::getDualStreamStateStr(4), "dual stream unknown state"},
      {Transformer::getCallModeStr(8), "device detection"},
      {Transformer::getCallModeStr(9), "unknown call mode"},
      {Transformer::getAnnotationStateStr(2), "annotation sending"},
      {Transformer::getAnnotationStateStr(3), "dual stream unknown state"},
      {Transformer::getMethodName(GanProto::ACK), "ack"},
      {Transformer::getSubTypeName(GanProto::SUB_RESUME_RECORD), "resume-record"},
      {Transformer::getSubTypeName(GanProto::SUB_CONTENTLIVE_START), "start-contentlive"},
      {Transformer::getEventName(GanProto::AutoAnswer), "autoanswer"},
      {Transformer::getEventName(GanProto::ConfmgmtJson), "ConfmgmtJson"},
      {Transformer::getMediaTypeName(GanProto::ContentFecc), "ContentFecc"},
      {Transformer::getMediaTypeName(static_cast<GanProto::MediaType>(6)), "unknown type"},
      {Transformer::getMediaAttrName(GanProto::RecvOnly), "RecvOnly"},
      {Transformer::getMediaAttrName(static_cast<GanProto::MediaAttr>(4)), "unknown attr"},
      {Transformer::getCodecName(GanProto::KIVO), "KIVO"},
      {Transformer::getCodecName(static_cast<GanProto::CodecName>(13)), "unknown codec"},
  };
  // The rows carry no name, so the index is what leads from a failure back to its row.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;

  // Peer chains: the opposite direction of the same stream.
  EXPECT_EQ(Transformer::getPeerProcChainId(0), 1);
  // Chains pair up as even and following odd number, so 0 gives 1 and 11 gives 10. The id 12,
  // whose text is "ALL", has no opposite and comes back unchanged, as does an id out of range.
  // Flipping the lowest bit without a range check would turn 12 into 13 and -3 into -4.
  EXPECT_EQ(Transformer::getPeerProcChainId(11), 10);
  EXPECT_EQ(Transformer::getPeerProcChainId(12), 12);
  EXPECT_EQ(Transformer::getPeerProcChainId(-3), -3);

  // Every sub-type has its own log name.
  std::set<std::string> names;
  // The set drops repeated names, so two sub-types sharing one text would leave fewer than 26
  // entries for the values 0 to 25.
  for (int i = 0; i <= 25; ++i) names.insert(Transformer::getSubTypeName(static_cast<GanProto::SubType>(i)));
  EXPECT_EQ(names.size(), 26u);

  // Opened only now, so the lookups above cannot add to the counts. The values 5, 26 and 8 lie
  // directly after the last defined method, sub-type and event, and each must give both the text
  // "unknown" and exactly one line at level 0.
  KZPLAT::LogCapture capture;
  EXPECT_EQ(Transformer::getMethodName(static_cast<GanProto::Method>(5)), "unknown");
  EXPECT_EQ(Transformer::getSubTypeName(static_cast<GanProto::SubType>(26)), "unknown");
  EXPECT_EQ(Transformer::getEventName(static_cast<GanProto::EventType>(8)), "unknown");
  EXPECT_EQ(transformerTestCount(capture, 0, "getMethodName unknown GanProto::Method 5"), 1u);
  EXPECT_EQ(transformerTestCount(capture, 0, "getSubTypeName unknown GanProto::SubType 26"), 1u);
  EXPECT_EQ(transformerTestCount(capture, 0, "getEventName unknown GanProto::EventType 8"), 1u);
}

TEST(TransformerTest, CallStatesTextsAndModes) {
  struct StateCase {
    int sigState;
    CallState expected;
    const char* log;
  };
  // States 5 and 6 have no case of their own and end up idle, just like state 0. The result alone
  // cannot tell them apart, so the logged label is checked too: "default" for 5 and 6,
  // "CALL_STATE_IDLE" for 0.
  for (const StateCase& c : std::vector<StateCase>{{0, CALL_STATE_IDLE, "CALL_STATE_IDLE"},
                                                   {1, CALL_STATE_INCOMING, "CALL_STATE_INCOMING"},
                                                   {2, CALL_STATE_OFFERING, "CALL_STATE_OFFERING"},
                                                   {3, CALL_STATE_PROCESSING, "CALL_STATE_PROCESSING"},
                                                   {4, CALL_STATE_CONNECTED, "CALL_STATE_CONNECTED"},
                                                   {5, CALL_STATE_IDLE, "default"},
                                                   {6, CALL_STATE_IDLE, "default"},
                                                   {7, CALL_STATE_DISCONNECTED, "CALL_STATE_DISCONNECTED"},
                                                   {8, CALL_STATE_EARLY_MEDIA, "CALL_STATE_EARLY_MEDIA"}}) {
    KZPLAT::LogCapture capture;
    EXPECT_EQ(Transformer::getCallStateFromSigState(c.sigState), c.expected) << c.sigState;
    EXPECT_EQ(transformerTestCount(capture, 3,
                                   std::string("Gandar::Transformer::getCallStateFromSigState, ") + c.log),
              1u)
        << c.sigState;
  }

  EXPECT_EQ(Transformer::getStr(CALL_STATE_EARLY_MEDIA), "receive early media");
  EXPECT_EQ(Transformer::getStr(CALL_STATE_RINGBACK), "call ringback");
  // These values have no display text. The caller gets an empty string, not a placeholder such as
  // "unknown", and the only hint is one line at level 1.
  for (int state : {6, 7, 10}) {
    KZPLAT::LogCapture capture;
    EXPECT_EQ(Transformer::getStr(static_cast<CallState>(state)), "") << state;
    EXPECT_EQ(transformerTestCount(capture, 1, "Gandar::Transformer::getStr, no this state"), 1u) << state;
  }

  struct ModeCase {
    const char* text;
    int mode;
  };
  // The text has to match as a whole: "audio" and "audio only" stay at 0 while "AUDIO_ONLY" gives
  // 1. Since 0 is also the answer for an empty text, a 0 does not tell the caller that the text
  // was recognised.
  for (const ModeCase& c : std::vector<ModeCase>{{"Observer", 2},
                                                 {"audio", 0},
                                                 {"AUDIO_ONLY", 1},
                                                 {"observed", 3},
                                                 {"tel", 4},
                                                 {"audio_video", 0},
                                                 {"audio only", 0},
                                                 {"", 0}}) {
    EXPECT_EQ(Transformer::getCallModeFromStr(c.text), c.mode) << c.text;
  }
}

TEST(TransformerTest, RealStatusTextForOldPeers) {
  struct StatusCase {
    const char* statusStr;
    int statusOld;
    GanSubType subType;
    const char* expected;
  };
  // The rows fix the precedence of the rules. A given text is returned as it is, and status 0
  // yields nothing. Charge codes beat the recording sub-types, so 414 with SUB_START_RECORD is
  // CHARGE, while 404 with the same sub-type is REC. 460 and 467 are REC even for other sub-types.
  // 421, 430 and 431 turn into a 7xx code that depends on the feature, for example 421 into 706
  // for annotation, and keep their number where no replacement exists. 700 still counts as a
  // charge code, 701 does not.
  const std::vector<StatusCase> cases = {
      {"", 200, SUB_INVITE, "STATE:200"},
      {"", 0, SUB_INVITE, ""},
      {"SIG:486", 200, SUB_INVITE, "SIG:486"},  // a text always wins
      {"", 467, SUB_INFO, "REC:467"},
      {"", 460, SUB_INVITE, "REC:460"},
      {"", 404, SUB_START_RECORD, "REC:404"},
      {"", 512, SUB_RESUME_RECORD, "REC:512"},
      {"", 404, SUB_INFO, "SIG:404"},
      {"", 650, SUB_INFO, "CHARGE:650"},
      {"", 601, SUB_INFO, "CHARGE:601"},
      {"", 700, SUB_INFO, "CHARGE:700"},
      {"", 701, SUB_INFO, "SIG:701"},
      {"", 481, SUB_INFO, "CHARGE:481"},
      {"", 414, SUB_START_RECORD, "CHARGE:414"},
      {"", 421, SUB_ANNOTATION_START, "SIG:706"},
      {"", 421, SUB_CONTENTLIVE_STOP, "SIG:707"},
      {"", 421, SUB_WHITEBOARD_START, "SIG:708"},
      {"", 421, SUB_INFO, "SIG:421"},
      {"", 430, SUB_ANNOTATION_STOP, "SIG:711"},
      {"", 430, SUB_CONTENTLIVE_START, "SIG:430"},
      {"", 430, SUB_WHITEBOARD_STOP, "SIG:712"},
      {"", 431, SUB_ANNOTATION_START, "SIG:713"},
      {"", 431, SUB_WHITEBOARD_START, "SIG:714"},
      {"", 487, SUB_BYE, "SIG:487"},
      {"", -1, SUB_BYE, "SIG:-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Transformer::getRealStatusStr(c.statusStr, c.statusOld, OFFER, c.subType), c.expected)
        << c.statusOld << "/" << c.subType;
  }
  // The first row of the table makes the same conversion, so the capture starts after the loop to
  // keep the count at one. The returned text is ignored here, only the log line matters.
  KZPLAT::LogCapture capture;
  Transformer::getRealStatusStr("", 200, ANSWER, SUB_INVITE);
  EXPECT_EQ(transformerTestCount(capture, 2, "getRealStatusStr, statusOld:200, new statusStr:STATE:200"), 1u);
}

TEST(TransformerTest, SplitLineTakesOnlyAnAdjacentCrLfAsOneLineEnd) {
  struct SplitCase {
    const char* text;
    std::vector<std::string> lines;  // every line handed out, the remainder last
  };
  // Blanks and tabs are trimmed only from lines that have a line end, as the "key = v" row shows
  // against the remainder with its trailing spaces. A text that finishes with a line end still
  // yields one last empty line.
  const std::vector<SplitCase> cases = {
      {"a\nb\r\n", {"a", "b", ""}},  // no character is lost between mixed line ends
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\rb\r\n", {"a", "b", ""}},
      {"a\n\rb", {"a", "", "b"}},    // "\n\r" is two line ends
      {" \t key = v \t\r\nnext", {"key = v", "next"}},
      {"\r\n\r\n", {"", "", ""}},
      {"no line end  ", {"no line end  "}},  // the remainder is left untouched
      {"", {""}},
  };
  for (const auto& c : cases) {
    // splitLine takes a char* cursor and hands its lines out as C strings, so every row works on
    // its own writable copy. The extra byte is the terminating NUL. Without it the scan of the
    // remainder would run past the vector, and the empty text would have no byte to point at.
    std::vector<char> buffer(c.text, c.text + strlen(c.text) + 1);
    std::vector<std::string> got;
    char* cursor = buffer.data();
    // A null return means that the line just handed out was the remainder, so the line is stored
    // before the loop ends. "a\nb\r\n" takes three calls: "a", "b", then "" together with null.
    while (true) {
      char* line = nullptr;
      char* next = Transformer::splitLine(cursor, &line);
      // Must stop the test here, because building a std::string from a null pointer is undefined.
      ASSERT_NE(line, nullptr) << c.text;
      got.push_back(line);
      if (next == nullptr) break;
      cursor = next;
    }
    EXPECT_EQ(got, c.lines) << "text: \"" << c.text << "\"";
  }
  // Starts as a non-null value that is never dereferenced, so the check below proves that
  // splitLine sets the output to null and does not merely leave it alone.
  char* line = reinterpret_cast<char*>(1);
  EXPECT_EQ(Transformer::splitLine(nullptr, &line), nullptr);
  EXPECT_EQ(line, nullptr);
}

TEST(TransformerTest, AddressChecksReadTheTextOnly) {
  struct AddressCase {
    const char* text;
    bool v4;
    bool v6;
  };
  // Each text goes through both checks, which also shows that no row counts as both kinds: an IPv6
  // address with an IPv4 tail is IPv6 only. A leading zero as in "01" is accepted. The octet of
  // twenty nines does not fit in 64 bits, so an implementation that lets the number wrap could
  // accept it by accident. A zone after '%' is allowed but must not be empty.
  const std::vector<AddressCase> cases = {
      {"10.0.0.1", true, false},
      {"255.255.255.255", true, false},
      {"192.168.1.256", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1..2.3", false, false},
      {"1.2.3.", false, false},
      {".1.2.3", false, false},
      {"1.2.3.4 ", false, false},
      {"01.2.3.4", true, false},
      {"99999999999999999999.1.1.1", false, false},
      {"::1", false, true},
      {"2001:db8::8a2e:370:7334", false, true},
      {"::ffff:1.2.3.4", false, true},
      {"fe80::1%eth0", false, true},
      {"fe80::1%", false, false},
      {"1::2::3", false, false},
      {"[::1]", false, false},
      // Host names are neither, and deciding that takes no name server.
      {"localhost", false, false},
      {"conf.example.com", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Transformer::isIpv4Address(c.text), c.v4) << c.text;
    EXPECT_EQ(Transformer::isIpv6Address(c.text), c.v6) << c.text;
  }
  // Null is a valid argument that means "no address". The cast gives it the exact type const
  // char*.
  EXPECT_FALSE(Transformer::isIpv4Address(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(Transformer::isIpv6Address(static_cast<const char*>(nullptr)));
}

// 8-4-4-4-12 lower-case hexadecimal digits, version 1, RFC 4122 variant.
bool transformerTestUuidLayout(const std::string& id) {
  // Has to come first, since the fixed positions 14 and 19 are read below without another check.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    // Comparing the two conditions catches both errors at once, a missing dash at one of the four
    // positions and a dash anywhere else.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
  // the variant fixes the top two bits to 10, which leaves only the digits 8, 9, a and b.
  return id[14] == '1' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

TEST(TransformerTest, CallIdsAreUniqueVersionOneUuids) {
  std::set<std::string> ids;
  // The ids are made back to back, so many of them are likely to fall close together in time and
  // must still differ. The set drops repeats, and its final size reveals even a single one.
  const int kCount = 20000;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = Transformer::generateCallId();
    ASSERT_TRUE(transformerTestUuidLayout(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));

  // The node is drawn once per process and marked as not a hardware address.
  const std::string first = Transformer::generateCallId();
  const std::string second = Transformer::generateCallId();
  // The last twelve digits are the node. The lowest bit of its first byte is the multicast bit,
  // which the address of a real network card does not have set, so that byte must be odd.
  EXPECT_EQ(first.substr(24), second.substr(24));
  EXPECT_EQ(std::stoi(first.substr(24, 2), nullptr, 16) & 1, 1);

  // An independent reader agrees on the version and variant, and the time
  // it reads is the present.
  const std::string command = "/usr/bin/python3 -c \"import uuid, sys, time; u = uuid.UUID(sys.argv[1]); "
                              "t = (u.time - 0x01B21DD213814000) / 1e7; "
                              "print(u.version, u.variant == uuid.RFC_4122, abs(t - time.time()) < 3600)\" " +
                              first;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char output[128] = {0};
  // Reading comes before pclose, so the script can finish writing. pclose then returns its exit
  // status, which is not zero if Python is absent or rejects the id.
  const size_t got = fread(output, 1, sizeof(output) - 1, pipe);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(std::string(output, got), "1 True True\n");
}

TEST(TransformerTest, UniqueId12IsTimeThenCounter) {
  const std::string a = Transformer::generateUniqueId12();
  const std::string b = Transformer::generateUniqueId12();
  ASSERT_EQ(a.size(), 12u);
  ASSERT_EQ(b.size(), 12u);
  // The id is raw bytes, not text, with the counter in the last four in the byte order of the
  // machine. memcpy avoids an unaligned read, and the size checks above keep it inside the
  // strings. The unsigned sum wraps to 0 after the largest value, so the comparison holds there as
  // well.
  uint32_t counterA = 0;
  uint32_t counterB = 0;
  memcpy(&counterA, a.data() + 8, 4);
  memcpy(&counterB, b.data() + 8, 4);
  EXPECT_EQ(counterB, counterA + 1);
}

TEST(TransformerTest, MaskingOfCallerNumbers) {
  struct MaskCase {
    const char* text;
    const char* expected;
  };
  // Only a value made of eleven digits starting with 1, with or without a country prefix, is
  // masked. The prefix disappears too, and the last five digits stay: "86-13812345678" becomes
  // "***45678". Five or twelve digits, a leading 2 or a missing closing quote leave the text as it
  // was.
  const std::vector<MaskCase> cases = {
      {R"({"caller_number":"13812345678","x":1})", R"({"caller_number":"***45678","x":1})"},
      {R"({"caller_number":"86-13812345678"})", R"({"caller_number":"***45678"})"},
      {R"({"caller_number":"12345"})", R"({"caller_number":"12345"})"},
      {R"({"caller_number":"138123456789"})", R"({"caller_number":"138123456789"})"},
      {R"({"caller_number":"23812345678"})", R"({"caller_number":"23812345678"})"},
      {R"({"caller_number":"13812345678)", R"({"caller_number":"13812345678)"},  // no closing quote
      {R"(caller_number:)", R"(caller_number:)"},                               // value past the end
      {R"(caller_number)", R"(caller_number)"},
      {R"({"other":"13812345678"})", R"({"other":"13812345678"})"},
  };
  for (const auto& c : cases) {
    // The masking works in place, so it needs a copy and the row keeps its original for the
    // failure message.
    std::string text = c.text;
    Transformer::maskCallerNumber(text);
    EXPECT_EQ(text, c.expected) << c.text;
  }
  EXPECT_TRUE(Transformer::isMobileNumber("13800000000"));
  EXPECT_TRUE(Transformer::isMobileNumber("+86-13800000000"));
  EXPECT_FALSE(Transformer::isMobileNumber("1380000000"));
  EXPECT_FALSE(Transformer::isMobileNumber(""));
}

TEST(TransformerTest, SurveillanceUrisRoundTrip) {
  // The URI puts the device first, then enterprise, platform and quorlan id. The playback id has
  // no place in it, so it is set here only to show that it is dropped and parsed back as empty.
  SurvTarget target;
  target.enterpriseID = "ent";
  target.platformID = "plat";
  target.deviceID = "dev01";
  target.quorlanID = "q9";
  target.playbackID = "ignored";
  const std::string uri = Transformer::buildSurveillanceUri(target);
  EXPECT_EQ(uri, "dev01:ent:plat:q9@QRLN");
  const SurvTarget parsed = Transformer::parseSurveillanceUri(uri);
  EXPECT_EQ(parsed.deviceID, "dev01");
  EXPECT_EQ(parsed.enterpriseID, "ent");
  EXPECT_EQ(parsed.platformID, "plat");
  EXPECT_EQ(parsed.quorlanID, "q9");
  EXPECT_EQ(parsed.playbackID, "");

  // Further colons are skipped; the quorlan id is what follows the last one.
  const SurvTarget extra = Transformer::parseSurveillanceUri("a:b:c:d:e@QRLN");
  EXPECT_EQ(extra.platformID, "c");
  EXPECT_EQ(extra.quorlanID, "e");
}

TEST(TransformerTest, Base64WithoutPadding) {
  // Input lengths 1, 2 and 3 cover every remainder of a three-byte group. Standard Base64 would
  // end the first in "==" and the second in "=", while the third needs no padding at all.
  EXPECT_EQ(Transformer::base64EncodeNoPad("a"), "YQ");
  EXPECT_EQ(Transformer::base64EncodeNoPad("ab"), "YWI");
  EXPECT_EQ(Transformer::base64EncodeNoPad("abc"), "YWJj");
  EXPECT_EQ(Transformer::base64EncodeNoPad(""), "");
}

TEST(ScopedTraceTest, ExitLineAtTheKeptLevel) {
  KZPLAT::LogCapture capture;
  {
    // The inner scope ends the trace while the capture is still alive, since the line is written
    // on destruction.
    ScopedTrace trace("Gandar::GanController::setConfigId", 2);
    EXPECT_STREQ(trace.name(), "Gandar::GanController::setConfigId");
    EXPECT_TRUE(capture.lines().empty());  // nothing on entry
  }
  { ScopedTrace trace("Gandar::GanStack::init", 3); }
  { ScopedTrace trace("Gandar::Other", 7); }
  // Lines come in the order in which the scopes ended. The third trace asked for level 7 but is
  // logged at 3, whereas 2 and 3 are kept as given.
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Exit, Gandar::GanController::setConfigId");
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].tag, "GD");
  EXPECT_EQ(lines[1].level, 3);
  EXPECT_EQ(lines[2].level, 3);
}

}  // namespace
}  // namespace Gandar
