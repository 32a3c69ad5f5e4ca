// Wire checks of the signalling schema: our bytes are read back by the
// independent protocol-buffer compiler, raw (field numbers and wire types as
// the protocol fixes them) and against the schema files in the tree.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "GanProto/GandarControl.pb.h"
#include "GanProto/GandarDef.pb.h"
#include "google/protobuf/descriptor.pb.h"
#include "gandar/tests/GanProtoc.h"
#include "kzplat/tests/TestSupport.h"

namespace {


// Every round trip to the compiler in these tests goes through this wrapper. The callers read the
// first member of the pair as an exit status, where 0 means the bytes were decoded, and the second
// as the printed text, which they also stream into the failure message.
std::pair<int, std::string> schemaTestProtoc(const std::string& args, const std::string& bytes) {
  return gandartest::ganProtoc(args, bytes);
}

// Sets header fields 1 to 26 so that one dump shows each number. Most values carry their own field
// number: "u3" is field 3 of the nested sender, "Gh16" is field 16 of the header, and sequence is
// 13. A mixed-up number therefore shows up as a mismatched pair in the output. Values must also
// stay non-zero, since proto3 leaves a plain scalar holding its default off the wire and its line
// would vanish.
GanProto::GanMsg schemaTestFullHeader() {
  GanProto::GanMsg msg;
  GanProto::Headers* h = msg.mutable_sigheader();
  h->set_methodtype(GanProto::NOTIFY);
  h->set_subtype(GanProto::SUB_RESUME_RECORD);
  GanProto::UriHeader* from = h->mutable_from();
  // String values can't be changed freely. A raw decode has no schema, so it prints a
  // length-delimited field as a nested message whenever its bytes happen to parse as one. "u1"
  // stays a string because 'u' (0x75) reads as field 14 with a four-byte value and only one byte
  // follows; a five-character value such as "u1000" would parse and print as a block instead.
  from->set_uri("u1");
  from->set_displayname("u2");
  from->set_number("u3");
  from->set_pwd("u4");
  from->set_ae("u5");
  from->set_hide("u6");
  from->set_calltype("u7");
  from->set_dt("u8");
  from->set_tel("u9");
  from->add_alias("u10a");
  from->add_alias("u10b");
  from->set_forceautoanswer(true);
  from->set_triggerby("u12");
  // Only the uri is set here, which is enough to tell the recipient (field 4) from the sender
  // (field 3), as both are the same kind of message.
  h->mutable_to()->set_uri("t1");
  h->set_version("Gh5");
  h->set_action("Gh6");
  h->set_meetingid("Gh7");
  h->set_replmeetingid("Gh8");
  h->set_append("Gh9");
  h->set_vc("Gh10");
  h->set_gvc("Gh11");
  h->set_role("Gh12");
  h->set_sequence(13);
  h->set_status(14);
  h->set_callid("Gh15");
  h->set_domain("Gh16");
  h->set_liveid("Gh17");
  h->set_recordroute("Gh18");
  // The three values are below 128, so each takes one byte, and the run prints as the octal
  // escapes \004\005\007. Their order here is the order on the wire.
  h->add_event(GanProto::ContentliveMode);
  h->add_event(GanProto::MeetingCheck);
  h->add_event(GanProto::ConfmgmtJson);
  h->set_scheduledeventid("Gh20");
  h->set_needack(true);
  h->set_statusstr("Gh22");
  h->set_sitecode("Gh23");
  h->set_meetingmode("Gh24");
  h->set_conf_aux_properties("Gh25");
  h->set_mpvc("Gh26");
  return msg;
}

// Compares the whole dump rather than searching it, so a missing, extra, renumbered or retyped
// field fails. A field newly added to the schema is covered only once schemaTestFullHeader sets it
// and the expected text gains its line.
TEST(SchemaTest, HeaderFieldNumbersAndWireTypes) {
  const auto [status, raw] = schemaTestProtoc("--decode_raw", schemaTestFullHeader().SerializeAsString());
  // A failed decode ends the test here, because comparing its output with the dump would only add
  // noise.
  ASSERT_EQ(status, 0) << raw;
  // Field 19 is one packed run of varints (4, 5, 7), not three entries.
  EXPECT_EQ(raw,
            "1 {\n"
            "  1: 2\n"
            "  2: 25\n"
            "  3 {\n"
            "    1: \"u1\"\n"
            "    2: \"u2\"\n"
            "    3: \"u3\"\n"
            "    4: \"u4\"\n"
            "    5: \"u5\"\n"
            "    6: \"u6\"\n"
            "    7: \"u7\"\n"
            "    8: \"u8\"\n"
            "    9: \"u9\"\n"
            "    10: \"u10a\"\n"
            "    10: \"u10b\"\n"
            "    11: 1\n"
            "    12: \"u12\"\n"
            "  }\n"
            "  4 {\n"
            "    1: \"t1\"\n"
            "  }\n"
            "  5: \"Gh5\"\n"
            "  6: \"Gh6\"\n"
            "  7: \"Gh7\"\n"
            "  8: \"Gh8\"\n"
            "  9: \"Gh9\"\n"
            "  10: \"Gh10\"\n"
            "  11: \"Gh11\"\n"
            "  12: \"Gh12\"\n"
            "  13: 13\n"
            "  14: 14\n"
            "  15: \"Gh15\"\n"
            "  16: \"Gh16\"\n"
            "  17: \"Gh17\"\n"
            "  18: \"Gh18\"\n"
            "  19: \"\\004\\005\\007\"\n"
            "  20: \"Gh20\"\n"
            "  21: 1\n"
            "  22: \"Gh22\"\n"
            "  23: \"Gh23\"\n"
            "  24: \"Gh24\"\n"
            "  25: \"Gh25\"\n"
            "  26: \"Gh26\"\n"
            "}\n");
}

// Checks one deeply nested body twice: raw, for numbers and nesting, and then through the schema
// files, for names. The C++ class GanBody_SdpBody must appear as GanProto.GanBody.SdpBody, because
// the Any type is built from the schema's full name and not from the C++ one.
TEST(SchemaTest, BodiesTravelAsAnyWithTheirFullNames) {
  GanProto::GanBody_SdpBody sdp;
  sdp.set_v("2.1");
  sdp.set_c("10.0.0.1");
  sdp.set_cryptokey(GanProto::SM4);
  sdp.set_cryptovalue("key");
  GanProto::GanBody_SdpMedia* media = sdp.add_medias();
  media->set_mediatype(GanProto::ContentVideo);
  media->set_mediaattr(GanProto::RecvOnly);
  media->set_rtpport(5000);
  media->set_rtcpport(5001);
  media->set_rtpchannelid(3);
  media->set_rtcpchannelid(4);
  media->set_orientation(90);
  // Indexing the map inserts the entry, and the reference then fills it in place. On the wire a
  // map is a repeated entry message with the key as field 1 and the value as field 2, hence "1:
  // 126" followed by a "2 {" block. A single entry keeps the dump stable, since protobuf doesn't
  // promise an order for map entries.
  GanProto::GanBody_PTInfo& pt = (*media->mutable_ptmaps())[126];
  pt.set_codecname(GanProto::KIVO);
  GanProto::GanBody_Ssrc* ssrc = pt.add_ssrclist();
  ssrc->set_ssrc(11);
  ssrc->set_width(1280);
  ssrc->set_height(720);
  sdp.set_append("ap");
  GanProto::GanBody_Channel* channel = sdp.add_channellist();
  channel->set_id(1);
  channel->set_name("main");

  GanProto::GanMsg msg;
  msg.set_contenttype(GanProto::BodySdp);
  // PackFrom serializes the body at this moment, so each field of sdp has to be set before it;
  // later changes to sdp would not reach msg. The header is left unset, which is why the dump
  // starts at field 2.
  msg.mutable_contentbody()->PackFrom(sdp);
  const std::string bytes = msg.SerializeAsString();

  const auto [rawStatus, raw] = schemaTestProtoc("--decode_raw", bytes);
  ASSERT_EQ(rawStatus, 0) << raw;
  EXPECT_EQ(raw,
            "2: 1\n"
            "3 {\n"
            "  1: \"type.googleapis.com/GanProto.GanBody.SdpBody\"\n"
            "  2 {\n"
            "    1: \"2.1\"\n"
            "    2: \"10.0.0.1\"\n"
            "    3: 3\n"
            "    4: \"key\"\n"
            "    5 {\n"
            "      1: 4\n"
            "      2: 2\n"
            "      3: 5000\n"
            "      4: 5001\n"
            "      5: 3\n"
            "      6: 4\n"
            "      7 {\n"
            "        1: 126\n"
            "        2 {\n"
            "          1: 12\n"
            "          2 {\n"
            "            1: 11\n"
            "            2: 1280\n"
            "            3: 720\n"
            "          }\n"
            "        }\n"
            "      }\n"
            "      8: 90\n"
            "    }\n"
            "    6: \"ap\"\n"
            "    7 {\n"
            "      1: 1\n"
            "      2: \"main\"\n"
            "    }\n"
            "  }\n"
            "}\n");

  // The schema files in the tree read the same bytes, names and all.
  const auto [status, text] = schemaTestProtoc("--decode=GanProto.GanMsg Gandar.proto", bytes);
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("contentType: BodySdp"), std::string::npos) << text;
  EXPECT_NE(text.find("type_url: \"type.googleapis.com/GanProto.GanBody.SdpBody\""), std::string::npos) << text;
  // Within GanMsg the body is an opaque bytes value, so its field names can only be checked by
  // decoding that value again as its own type, without the Any envelope.
  const auto [bodyStatus, body] =
      schemaTestProtoc("--decode=GanProto.GanBody.SdpBody Gandar.proto", msg.contentbody().value());
  ASSERT_EQ(bodyStatus, 0) << body;
  // Picks names from different depths, from the body itself down to the stream inside a map entry,
  // so that a renamed field or enum value at one of these levels is noticed.
  for (const char* expected : {"cryptoKey: SM4", "mediaType: ContentVideo", "mediaAttr: RecvOnly", "rtcpPort: 5001",
                               "key: 126", "codecName: KIVO", "width: 1280", "orientation: 90", "name: \"main\""}) {
    EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
  }
}

// Runs the remaining body types through the same raw, envelope and body decodes, then does the
// same for the control message, which has its own schema file.
TEST(SchemaTest, EveryBodyMessageDecodesAgainstTheTreeSchema) {
  GanProto::GanBody_ConfmgmtBody conf;
  conf.set_confmgmt("mute");
  // Field 20 is set before field 17 on purpose or not, the dump lists 17 first, as fields are
  // serialized by number and not by the order of the setters.
  conf.set_urireason("r20");
  conf.set_rollcallpi(17);
  GanProto::GanBody_RecordBody record;
  record.set_start(true);
  record.set_status("s5");
  GanProto::GanBody_ContentLiveBody live;
  live.set_content("c1");
  live.set_enableannotation(true);
  GanProto::GanBody_MonitorBody monitor;
  monitor.add_urilist("a");
  monitor.add_urilist("b");
  GanProto::GanBody_CommonBody common;
  common.set_key("k");
  common.set_value("v");

  // The body pointer is borrowed from the locals above, which must outlive the table. The
  // four-space indent in rawBody matches its depth inside the Any value, because the text is
  // pasted straight into the expected dump.
  struct Case {
    GanProto::BodyType type;
    const google::protobuf::Message* body;
    const char* rawBody;  // the body as decode_raw shows it (field numbers)
    const char* name;     // the Any type as the schema shows it
    const char* field;    // one field of the body as the schema shows it
  };
  // The same record message appears under two body types. The Any type is identical for both, so
  // only contentType (3 or 4) tells a receiver which one was meant.
  const std::vector<Case> cases = {
      {GanProto::BodyCommon, &common, "    1: \"k\"\n    2: \"v\"\n", "GanProto.GanBody.CommonBody",
       "value: \"v\""},
      {GanProto::BodyConfMgmt, &conf, "    1: \"mute\"\n    17: 17\n    20: \"r20\"\n",
       "GanProto.GanBody.ConfmgmtBody", "uriReason: \"r20\""},
      {GanProto::BodyRecord, &record, "    1: 1\n    5: \"s5\"\n", "GanProto.GanBody.RecordBody", "start: true"},
      {GanProto::BodyNativeRecord, &record, "    1: 1\n    5: \"s5\"\n", "GanProto.GanBody.RecordBody",
       "status: \"s5\""},
      {GanProto::BodyContentLive, &live, "    1: \"c1\"\n    2: 1\n", "GanProto.GanBody.ContentLiveBody",
       "enableAnnotation: true"},
      {GanProto::BodyMonitor, &monitor, "    1: \"a\"\n    1: \"b\"\n", "GanProto.GanBody.MonitorBody",
       "uriList: \"b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GanProto::GanMsg msg;
    msg.set_contenttype(c.type);
    msg.mutable_contentbody()->PackFrom(*c.body);
    const std::string bytes = msg.SerializeAsString();
    const auto [rawStatus, raw] = schemaTestProtoc("--decode_raw", bytes);
    ASSERT_EQ(rawStatus, 0) << raw;
    // BodyCommon is 0, the proto3 default, and so is never written: its dump begins directly with
    // "3 {". BodyMonitor is 6 and gives "2: 6" first.
    const std::string typeLine = c.type == 0 ? "" : "2: " + std::to_string(c.type) + "\n";
    EXPECT_EQ(raw, typeLine + "3 {\n  1: \"type.googleapis.com/" + c.name + "\"\n  2 {\n" + c.rawBody + "  }\n}\n");

    const auto [status, text] = schemaTestProtoc("--decode=GanProto.GanMsg Gandar.proto", bytes);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find(std::string("type_url: \"type.googleapis.com/") + c.name + "\""), std::string::npos) << text;
    // The schema decode omits the zero type in the same way, so there is no name to look for with
    // BodyCommon.
    if (c.type != 0) {
      EXPECT_NE(text.find("contentType: " + GanProto::BodyType_Name(c.type)), std::string::npos) << text;
    }
    const auto [bodyStatus, body] =
        schemaTestProtoc(std::string("--decode=") + c.name + " Gandar.proto", msg.contentbody().value());
    ASSERT_EQ(bodyStatus, 0) << body;
    EXPECT_NE(body.find(c.field), std::string::npos) << body;
  }

  // The control message and its meeting information.
  GanProto::GanControlBody_MeetingInfo info;
  info.set_meetingid("m1");
  info.set_vc("vc");
  info.set_uri("u");
  info.set_callid("cid");
  info.set_insamemeeting(true);
  GanProto::GanControlMsg control;
  // This value is 0, so it leaves no line, and the expected dump opens with the Any in field 2.
  control.set_controltype(GanProto::ControlType_MeetingCheck);
  control.mutable_controlbody()->PackFrom(info);
  const auto [rawStatus, raw] = schemaTestProtoc("--decode_raw", control.SerializeAsString());
  ASSERT_EQ(rawStatus, 0) << raw;
  EXPECT_EQ(raw,
            "2 {\n"
            "  1: \"type.googleapis.com/GanProto.GanControlBody.MeetingInfo\"\n"
            "  2 {\n"
            "    1: \"m1\"\n"
            "    2: \"vc\"\n"
            "    3: \"u\"\n"
            "    4: \"cid\"\n"
            "    5: 1\n"
            "  }\n"
            "}\n");
  const auto [status, text] =
      schemaTestProtoc("--decode=GanProto.GanControlMsg GandarControl.proto", control.SerializeAsString());
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("type_url: \"type.googleapis.com/GanProto.GanControlBody.MeetingInfo\""), std::string::npos)
      << text;
  const auto [bodyStatus, body] = schemaTestProtoc("--decode=GanProto.GanControlBody.MeetingInfo GandarControl.proto",
                                                   control.controlbody().value());
  ASSERT_EQ(bodyStatus, 0) << body;
  EXPECT_NE(body.find("inSameMeeting: true"), std::string::npos) << body;
}

// Pins names and numbers of the enumerations together: a name's position in its list is its
// number. Inserting a value in the middle shifts the later ones and fails; appending one needs a
// new entry at the end of the list.
TEST(SchemaTest, EnumerationsAreClosedRangesFromZero) {
  struct EnumCase {
    const google::protobuf::EnumDescriptor* descriptor;
    std::vector<std::string> names;  // values 0, 1, 2, ...
  };
  const std::vector<EnumCase> cases = {
      {GanProto::Method_descriptor(), {"OFFER", "ANSWER", "NOTIFY", "BYE", "ACK"}},
      {GanProto::SubType_descriptor(),
       {"SUB_INVITE",           "SUB_BYE",              "SUB_NEWCALL",          "SUB_TRYING",
        "SUB_ADD",              "SUB_START_RECORD",     "SUB_STOP_RECORD",      "SUB_START_LIVE",
        "SUB_STOP_LIVE",        "SUB_INFO",             "SUB_DTMF",             "SUB_REINVITE",
        "SUB_EARLY_MEDIA",      "SUB_CONTENTLIVE_START", "SUB_CONTENTLIVE_STOP", "SUB_WHITEBOARD_START",
        "SUB_WHITEBOARD_STOP",  "SUB_ANNOTATION_START", "SUB_ANNOTATION_STOP",  "SUB_RENEGOTIATE",
        "SUB_SUR_INVITE",       "SUB_SUR_ADD",          "SUB_SUR_BYE",          "SUB_MONITOR",
        "SUB_PAUSE_RECORD",     "SUB_RESUME_RECORD"}},
      {GanProto::EventType_descriptor(),
       {"Mute", "ForceMute", "Live", "AutoAnswer", "ContentliveMode", "MeetingCheck", "Monitor", "ConfmgmtJson"}},
      {GanProto::BodyType_descriptor(),
       {"BodyCommon", "BodySdp", "BodyConfMgmt", "BodyRecord", "BodyNativeRecord", "BodyContentLive", "BodyMonitor"}},
      {GanProto::CryptoType_descriptor(), {"AES128", "AES256", "AES512", "SM4"}},
      {GanProto::MediaType_descriptor(),
       {"PeopleAudio", "PeopleVideo", "PeopleFecc", "ContentAudio", "ContentVideo", "ContentFecc"}},
      {GanProto::MediaAttr_descriptor(), {"SendRecv", "SendOnly", "RecvOnly", "Inactive"}},
      {GanProto::CodecName_descriptor(),
       {"PCMU", "PCMA", "G729A", "OPUS", "FECC", "RFC2833", "H264Base", "H264Inter", "H264High", "H264SVC", "H264PS",
        "H263", "KIVO"}},
      {GanProto::ControlType_descriptor(), {"ControlType_MeetingCheck"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor->name());
    // Must stop the test on a mismatch, since the loop below indexes names by the descriptor's
    // count and would run past the end of a shorter list.
    ASSERT_EQ(c.descriptor->value_count(), static_cast<int>(c.names.size()));
    for (int i = 0; i < c.descriptor->value_count(); ++i) {
      // value(i) follows declaration order, so this demands that values are declared in ascending
      // order with no gaps or aliases.
      EXPECT_EQ(c.descriptor->value(i)->number(), i);
      EXPECT_EQ(c.descriptor->value(i)->name(), c.names[static_cast<size_t>(i)]);
    }
  }
  EXPECT_EQ(GanProto::GanMsg::descriptor()->file()->options().optimize_for(), google::protobuf::FileOptions::SPEED);
  // The raw dumps above depend on proto3 rules: zero scalars are left out and repeated enums are
  // packed by default.
  EXPECT_EQ(GanProto::GanMsg::descriptor()->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
}

// Feeds hand-written bytes to the parser, as a serializer working from a map can't emit a key
// twice. Each entry reads: 3a is field 7, length-delimited; 06 its length; 08 08 the key 8; 12 02
// a two-byte value message; and 08 01 or 08 03 the codec, PCMA or OPUS.
TEST(SchemaTest, RepeatedMapKeyKeepsTheLastEntry) {
  // Two ptMaps entries with key 8: PCMA first, then OPUS.
  const std::string entryA("\x3a\x06\x08\x08\x12\x02\x08\x01", 8);
  const std::string entryB("\x3a\x06\x08\x08\x12\x02\x08\x03", 8);
  GanProto::GanBody_SdpMedia media;
  // Joining two encodings is itself a valid encoding, equal to one message that lists both entries
  // in this order.
  ASSERT_TRUE(media.ParseFromString(entryA + entryB));
  ASSERT_EQ(media.ptmaps().size(), 1u);
  EXPECT_EQ(media.ptmaps().at(8).codecname(), GanProto::OPUS);
}

}  // namespace
