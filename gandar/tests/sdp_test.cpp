/*
 * Checks how URI headers and media descriptions move between plain structs, protobuf messages and
 * printed text. One shared header and one shared description feed the tests, and the description
 * is printed after filling and again after a trip through the wire, both times against the same
 * expected text. A change to the sample data therefore has to be matched in that text and in the
 * literal counts and ports of the tests. The remaining tests feed in unknown enum numbers,
 * undecodable bodies and odd addresses, with a log capture open around the call that is expected
 * to complain.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/LogCapture.h"

namespace sdptest {

using Gandar::GanUriHeader;
using Gandar::MediaProfile;
using Gandar::PayloadEntry;
using Gandar::Sdp;
using Gandar::SdpInfo;

// Every value differs from the others, so a field copied into the wrong place shows up. The last
// two, forceAutoAnswer and triggerBy, are set although parseFromProto does not write them, which
// lets the writing test show that they are held back.
GanUriHeader fullHeader() {
  GanUriHeader header;
  header.uri = "alice@example";
  header.displayname = "QWxpY2U";
  header.number = "1001";
  header.pwd = "secret";
  header.ae = "entity";
  header.hide = "h1";
  header.callType = "group";
  header.dt = "pc";
  header.tel = "555";
  header.alias = {"a1@example", "a2@example"};
  header.forceAutoAnswer = true;
  header.triggerBy = "admin";
  return header;
}

PayloadEntry payload(int32_t type) {
  PayloadEntry entry;
  entry.payloadType = type;
  return entry;
}

// Two media lines, channels given out of order.
SdpInfo sampleInfo() {
  SdpInfo info;
  info.connection = "10.1.2.3";
  info.version = "2.1";
  info.append = "hd";
  info.cryptoType = 3;
  MediaProfile audio(0);
  audio.mediaAttr = 0;
  audio.rtpPort = 6000;
  // The ports and channel ids are all different so that the output shows which one went where. In
  // the body rtcpPort and rtpChannelId are 0 and rtcpChannelId is 7, the rtpChannelId given here;
  // 6001 and 8 do not appear.
  audio.rtcpPort = 6001;
  audio.rtpChannelId = 7;
  audio.rtcpChannelId = 8;
  audio.payloads[0] = payload(0);
  audio.payloads[99] = payload(99);
  // Streams of a payload are not announced.
  audio.payloads[99].ssrcList.push_back({1234, 0, 0});
  MediaProfile fecc(2);
  fecc.mediaAttr = 1;
  fecc.rtpPort = 6004;
  fecc.rtpChannelId = 9;
  fecc.orientation = 90;
  fecc.payloads[100] = payload(100);
  info.medias = {audio, fecc};
  info.channels = {{2, "b"}, {1, "a"}};
  return info;
}

// The lines follow the body rather than the input struct: channels come out by ascending id, and
// orientation appears under the FECC line, which was given 90, but not under audio, which was
// given none.
const char* const kSampleText =
    "v:2.1\n"
    "c:10.1.2.3\n"
    "append:hd\n"
    "PeopleAudio:  SendRecv rtp:6000 rtcp:0 channel:0 rtcpChannel:7\n"
    "\t0-PCMU\n"
    "\t99-OPUS\n"
    "PeopleFecc:  SendOnly rtp:6004 rtcp:0 channel:0 rtcpChannel:9\n"
    "\t100-FECC\n"
    "\torientation:90\n"
    "id:1 name:a\n"
    "id:2 name:b\n"
    "cryptoAlg:3\n";

google::protobuf::Any packed(const google::protobuf::Message& body) {
  google::protobuf::Any any;
  any.PackFrom(body);
  return any;
}

TEST(GanUriHeader, WritesOnlySetFieldsAndNeverTheReceiveOnlyOnes) {
  GanProto::UriHeader onlyUri;
  // Despite its name, parseFromProto writes the header into the message it is given; fromProto is
  // the reading direction.
  GanUriHeader("bob@example").parseFromProto(&onlyUri);
  GanProto::UriHeader expected;
  expected.set_uri("bob@example");
  // Comparing serialized bytes covers the whole message at once: any further field that reached
  // the wire would make the two strings differ.
  EXPECT_EQ(onlyUri.SerializeAsString(), expected.SerializeAsString());

  GanProto::UriHeader written;
  fullHeader().parseFromProto(&written);
  EXPECT_EQ(written.pwd(), "secret");
  EXPECT_EQ(written.calltype(), "group");
  ASSERT_EQ(written.alias_size(), 2);
  EXPECT_EQ(written.alias(1), "a2@example");
  EXPECT_FALSE(written.forceautoanswer());
  EXPECT_TRUE(written.triggerby().empty());

  KZPLAT::LogCapture log;
  // A null message is logged and the call returns without writing.
  GanUriHeader("x").parseFromProto(nullptr);
  EXPECT_TRUE(log.contains("[GanUriHeader::parseFromProto] input UriHeader is NULL!"));
}

TEST(GanUriHeader, ReadsEveryReceivedField) {
  GanProto::UriHeader received;
  fullHeader().parseFromProto(&received);
  // The writer leaves these two out, so they are set by hand here, as a received message would
  // carry them.
  received.set_forceautoanswer(true);
  received.set_triggerby("admin");
  GanProto::UriHeader reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(received.SerializeAsString()));

  // Starts with old values to show that reading replaces them. If aliases were appended, the list
  // would hold three entries instead of the two wanted.
  GanUriHeader header("stale@example");
  header.alias = {"stale-alias"};
  header.fromProto(reparsed);
  const GanUriHeader want = fullHeader();
  EXPECT_EQ(header.uri, want.uri);
  EXPECT_EQ(header.displayname, want.displayname);
  EXPECT_EQ(header.number, want.number);
  EXPECT_EQ(header.pwd, want.pwd);
  EXPECT_EQ(header.ae, want.ae);
  EXPECT_EQ(header.hide, want.hide);
  EXPECT_EQ(header.callType, want.callType);
  EXPECT_EQ(header.dt, want.dt);
  EXPECT_EQ(header.tel, want.tel);
  EXPECT_EQ(header.alias, want.alias);
  EXPECT_TRUE(header.forceAutoAnswer);
  EXPECT_EQ(header.triggerBy, "admin");
}

TEST(Sdp, FillGivesTheBodyAndItsText) {
  Sdp sdp;
  EXPECT_FALSE(sdp.isValid());
  sdp.setFrom(sampleInfo());
  ASSERT_TRUE(sdp.isValid());
  EXPECT_EQ(sdp.getSdpText(), kSampleText);

  // A local copy, so the references taken into it below stay unaffected by the second fill.
  const GanProto::GanBody_SdpBody body = sdp.getBody();
  ASSERT_EQ(body.medias_size(), 2);
  const GanProto::GanBody_SdpMedia& audio = body.medias(0);
  EXPECT_EQ(audio.rtcpport(), 0);
  EXPECT_EQ(audio.rtpchannelid(), 0);
  EXPECT_EQ(audio.rtcpchannelid(), 7);
  ASSERT_EQ(audio.ptmaps().count(99), 1u);
  EXPECT_EQ(audio.ptmaps().at(99).codecname(), GanProto::OPUS);
  EXPECT_EQ(audio.ptmaps().at(99).ssrclist_size(), 0);
  ASSERT_EQ(body.channellist_size(), 2);
  EXPECT_EQ(body.channellist(0).id(), 1);
  EXPECT_EQ(body.channellist(1).id(), 2);
  EXPECT_EQ(body.cryptokey(), GanProto::SM4);
  EXPECT_TRUE(body.cryptovalue().empty());
  EXPECT_EQ(sdp.getProfiles().size(), 2u);
  // The lookup goes by media type, not by position: FECC is type 2 but sits at index 1. A type
  // without a line gives port 0.
  EXPECT_EQ(sdp.getRtpPort(2), 6004);
  EXPECT_EQ(sdp.getRtpPort(4), 0);

  // A second fill replaces lines, channels and profiles.
  SdpInfo smaller = sampleInfo();
  smaller.medias.pop_back();
  smaller.channels.clear();
  sdp.setFrom(smaller);
  EXPECT_EQ(sdp.getBody().medias_size(), 1);
  EXPECT_EQ(sdp.getBody().channellist_size(), 0);
  EXPECT_EQ(sdp.getProfiles().size(), 1u);
}

TEST(Sdp, ParseOfAFilledBodyGivesTheSameText) {
  Sdp sent;
  sent.setFrom(sampleInfo());
  // Through the wire, as a peer would send it back.
  const google::protobuf::Any onWire = packed(sent.getBody());
  google::protobuf::Any received;
  ASSERT_TRUE(received.ParseFromString(onWire.SerializeAsString()));

  Sdp parsed;
  ASSERT_TRUE(parsed.sdpParseSdpBody(received));
  EXPECT_TRUE(parsed.isValid());
  EXPECT_EQ(parsed.getSdpText(), kSampleText);
  EXPECT_EQ(parsed.getConnection(), "10.1.2.3");
  EXPECT_EQ(parsed.getVersion(), "2.1");
  EXPECT_EQ(parsed.getCryptoType(), 3);
  ASSERT_EQ(parsed.getProfiles().size(), 2u);
  const MediaProfile& audio = parsed.getProfiles()[0];
  EXPECT_EQ(audio.mediaType, 0);
  EXPECT_EQ(audio.rtpPort, 6000);
  // The profile is rebuilt from the body, so this is 7 and not the 8 that sampleInfo set.
  EXPECT_EQ(audio.rtcpChannelId, 7);
  ASSERT_EQ(audio.payloads.size(), 2u);
  EXPECT_EQ(audio.payloads.at(99).payloadType, 99);

  // Parsing again mirrors the new body; nothing of the old one stays.
  GanProto::GanBody_SdpBody oneLine = sent.getBody();
  // Drops the FECC line. One profile must remain; appending to the earlier two would give three.
  oneLine.mutable_medias()->RemoveLast();
  ASSERT_TRUE(parsed.sdpParseSdpBody(packed(oneLine)));
  EXPECT_EQ(parsed.getProfiles().size(), 1u);
}

TEST(Sdp, ReceivedStreamsAndUnknownValuesAreShownSafely) {
  GanProto::GanBody_SdpBody body;
  body.set_c("::1");
  body.set_cryptokey(static_cast<GanProto::CryptoType>(7));
  body.set_cryptovalue("key-material");
  GanProto::GanBody_SdpMedia* video = body.add_medias();
  video->set_mediatype(GanProto::ContentVideo);
  video->set_mediaattr(static_cast<GanProto::MediaAttr>(9));
  GanProto::GanBody_PTInfo& h264 = (*video->mutable_ptmaps())[106];
  h264.set_codecname(GanProto::H264SVC);
  GanProto::GanBody_Ssrc* layer = h264.add_ssrclist();
  layer->set_ssrc(1234);
  layer->set_width(640);
  layer->set_height(360);
  GanProto::GanBody_SdpMedia* odd = body.add_medias();
  odd->set_mediatype(static_cast<GanProto::MediaType>(9));
  (*odd->mutable_ptmaps())[120].set_codecname(static_cast<GanProto::CodecName>(42));

  KZPLAT::LogCapture log;
  Sdp sdp;
  ASSERT_TRUE(sdp.sdpParseSdpBody(packed(body)));
  // The text prints the raw crypto number 7, and an empty version or append still gets its line.
  // "c:::1" is the label "c:" followed by the address "::1". The second media line sets no
  // attribute and prints as SendRecv.
  EXPECT_EQ(sdp.getSdpText(),
            "v:\nc:::1\nappend:\n"
            "ContentVideo:  unknown attr rtp:0 rtcp:0 channel:0 rtcpChannel:0\n"
            "\t106-H264SVC\n"
            "\tssrc:1234 640_360\n"
            "unknown type:  SendRecv rtp:0 rtcp:0 channel:0 rtcpChannel:0\n"
            "\t120-unknown codec\n"
            "cryptoAlg:7\n");
  ASSERT_EQ(sdp.getProfiles().size(), 2u);
  const PayloadEntry& entry = sdp.getProfiles()[0].payloads.at(106);
  ASSERT_EQ(entry.ssrcList.size(), 1u);
  EXPECT_EQ(entry.ssrcList[0].width, 640);
  // Media type 9 is unknown and becomes 0 in the profile, the same number audio uses, while the
  // text still says "unknown type".
  EXPECT_EQ(sdp.getProfiles()[1].mediaType, 0);
  // payloadType is derived from the codec, not from the map key: the entry stays under 120, but
  // codec 42 has no payload type and gives -1.
  EXPECT_EQ(sdp.getProfiles()[1].payloads.at(120).payloadType, -1);
  // The getter maps the unknown 7 to 0 and logs it, although the body keeps 7 for the text.
  EXPECT_EQ(sdp.getCryptoType(), 0);
  EXPECT_EQ(sdp.getCryptoValue(), "key-material");
  EXPECT_TRUE(log.contains("unknown GanProto::CryptoType 7"));
  EXPECT_EQ(sdp.getRtpPort(9), 0);
}

TEST(Sdp, PayloadTypesBecomeCodecs) {
  SdpInfo info;
  MediaProfile video(1);
  video.payloads[126] = payload(126);
  video.payloads[96] = payload(96);
  info.medias = {video};
  KZPLAT::LogCapture log;
  Sdp sdp;
  sdp.setFrom(info);
  const GanProto::GanBody_SdpBody body = sdp.getBody();
  // This refers into body, which is why body is held in a named local instead of being chained
  // from getBody().
  const auto& ptMaps = body.medias(0).ptmaps();
  EXPECT_EQ(ptMaps.at(126).codecname(), GanProto::KIVO);
  // A payload type without a known codec falls back to PCMU, even on a video line, and is logged.
  EXPECT_EQ(ptMaps.at(96).codecname(), GanProto::PCMU);
  EXPECT_TRUE(log.contains("CodecNameFromPayloadType unknown PayloadType 96"));
}

TEST(Sdp, ABodyOfAnotherKindLeavesTheDescriptionAlone) {
  Sdp sdp;
  sdp.setFrom(sampleInfo());

  GanProto::GanBody_CommonBody common;
  common.set_key("k");
  // The right type name over bytes that are no media description.
  google::protobuf::Any garbage;
  // With the matching type name, unpacking gets past the name check and fails on the bytes,
  // whereas the common body is refused by its name.
  garbage.set_type_url("type.googleapis.com/GanProto.GanBody.SdpBody");
  garbage.set_value(std::string("\x2a\xff\xff", 3));

  for (const google::protobuf::Any& any : {packed(common), garbage}) {
    // Opened anew for each body, so each has to produce its own error line.
    KZPLAT::LogCapture log;
    EXPECT_FALSE(sdp.sdpParseSdpBody(any));
    EXPECT_TRUE(log.contains("[Sdp::sdpParseSdpBody] UnpackTo SdpBody Error!!!"));
    EXPECT_TRUE(sdp.isValid());
    // A failed parse must leave the text, the profiles and the valid flag of the earlier fill as
    // they were.
    EXPECT_EQ(sdp.getSdpText(), kSampleText);
    EXPECT_EQ(sdp.getProfiles().size(), 2u);
  }

  Sdp empty;
  EXPECT_FALSE(empty.sdpParseSdpBody(packed(common)));
  // Nor may a failed parse turn a fresh description valid.
  EXPECT_FALSE(empty.isValid());
}

TEST(Sdp, ConnectionAddressIsNeverLookedUpOnTheSignallingQueue) {
  struct Case {
    const char* connection;
    const char* result;
    bool errorLine;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", false},
      {"2001:db8::1", "2001:db8::1", false},
      // Names stay as they are, for the media path to resolve; no lookup
      // (and so no wait on a name server) happens here.
      {"media.invalid", "media.invalid", false},
      {"mcu-7", "mcu-7", false},
      {"256.1.1.1", "", true},
      {"1.2.3", "", true},
      {"not a host", "", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    SdpInfo info;
    info.connection = c.connection;
    Sdp sdp;
    sdp.setFrom(info);
    // Opened after the fill, so the captured lines come from sdpGetString alone.
    KZPLAT::LogCapture log;
    EXPECT_EQ(sdp.sdpGetString(), c.result);
    EXPECT_EQ(log.contains("Sdp::sdpGetString,connection is not a valid IP or Domain!"), c.errorLine);
  }
}

}  // namespace sdptest
