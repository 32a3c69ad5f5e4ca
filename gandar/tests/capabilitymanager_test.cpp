// The supported payload tables, media lists, name tables and the JSON texts
// of the information bodies.

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/CapHelper.h"
#include "gandar/source/CapabilityManager.h"
#include "gandar/source/ConfigManager.h"
#include "gandar/source/Sdp.h"
#include "gandar/source/Transformer.h"
#include "gandar/tests/GanProtoc.h"
#include "kzplat/src/LogCapture.h"

namespace {

using namespace Gandar;

// Empty text is a parse error here and gives false, so a refused tunnelDataJson, which returns "",
// has to be compared with "" rather than passed to this check.
bool isJson(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  return !document.HasParseError();
}

// Keeps the order of the set's list, so a comparison with an expected vector checks position as
// well as membership. videoTypes does the same for video.
std::vector<int32_t> audioTypes(const CapsSet& caps) {
  std::vector<int32_t> types;
  for (const auto& cap : caps.getPeopleAudio()) types.push_back(cap->payloadType);
  return types;
}

std::vector<int32_t> videoTypes(const CapsSet& caps) {
  std::vector<int32_t> types;
  for (const auto& cap : caps.getPeopleVideo()) types.push_back(cap->payloadType);
  return types;
}

// The manager member is built before SetUp runs, so the seed governs the SSRC bases drawn later by
// getFullLocalCaps, not anything the constructor does. The orientation is static state that would
// outlive a test, hence the reset in TearDown.
class CapabilityManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { seedSsrcRandom(11); }
  void TearDown() override { ConfigManager::setOrientation(0); }
  CapabilityManager manager{"ignored"};
};

// The supported tables are static and shared by all managers, yet tied to the life of each:
// destroying one manager empties them for another that is still alive.
TEST_F(CapabilityManagerTest, TablesLiveWithTheManagerAndShareTheFeccSet) {
  EXPECT_EQ(CapabilityManager::getFullSupportedCaps().size(), 6u);
  EXPECT_EQ(CapabilityManager::getBasicSupportedCaps().size(), 3u);
  EXPECT_EQ(CapabilityManager::getFullSupportedCaps().at(PeopleFecc),
            CapabilityManager::getBasicSupportedCaps().at(PeopleFecc));
  {
    CapabilityManager second(nullptr);
    // A count other than the usual 3, so that the check after the block can tell a reset by the
    // destructor from a value that was never changed.
    setAudioSsrcCount(5);
  }
  // The fixture's manager still exists at this point; the tables are empty because the inner one
  // was destroyed.
  EXPECT_TRUE(CapabilityManager::getFullSupportedCaps().empty());
  EXPECT_TRUE(CapabilityManager::getBasicSupportedCaps().empty());
  EXPECT_EQ(audioSsrcCount(), 3);
  EXPECT_TRUE(CapabilityManager::isContentCapsEnabled());
  manager.initSupportedCaps();
}

// The second argument switches a codec on or off and the third selects content instead of people
// media. Each step works on the tables the previous step left, so the order of the calls matters:
// the media list at the end relies on people FECC having been removed earlier.
TEST_F(CapabilityManagerTest, UpdateLocalCapsChangesTheFullTable) {
  KZPLAT::LogCapture log;
  // An empty name is no codec: nothing changes.
  manager.updateLocalCaps("", false, false);
  EXPECT_TRUE(log.contains("Invalid payload type for codec "));
  EXPECT_EQ(videoTypes(manager.getFullLocalCaps()), (std::vector<int32_t>{106}));

  manager.updateLocalCaps("h264", true, false);
  // The new codec goes behind the existing one: "h264" maps to 109, and the list becomes 106, 109.
  // The cast further down relies on this when it takes index 1.
  ASSERT_EQ(videoTypes(manager.getFullLocalCaps()), (std::vector<int32_t>{106, 109}));
  EXPECT_EQ(audioTypes(manager.getFullLocalCaps()), (std::vector<int32_t>{99}));
  // The number alone would not show which class was built, so the cast checks that 109 is held as
  // an H264VideoCap and not as the SVC kind.
  EXPECT_NE(dynamic_cast<const H264VideoCap*>(manager.getFullLocalCaps().getPeopleVideo()[1].get()), nullptr);

  // The people FECC set is one object in both tables.
  manager.updateLocalCaps("fecc", false, false);
  EXPECT_EQ(manager.getFullLocalCaps().getPeopleFecc(), nullptr);
  EXPECT_EQ(manager.getBasicLocalCaps().getPeopleFecc(), nullptr);

  // No name with content stands for the three content codecs.
  manager.updateLocalCaps("", false, true);
  const CapsSet noContent = manager.getFullLocalCaps();
  EXPECT_TRUE(noContent.getContentAudio().empty());
  EXPECT_TRUE(noContent.getContentVideo().empty());
  EXPECT_EQ(noContent.getContentFecc(), nullptr);
  const std::vector<MediaProfile> list = manager.makeMediaListFromCaps(noContent, {});
  // The three content media vanish from the list, while people FECC, switched off above, keeps its
  // place as the third entry with no payloads and a log line. A missing people FECC therefore does
  // not shift the entries.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[2].payloads.empty());
  EXPECT_TRUE(log.contains("Fecc Cap is NULL!"));
  // People and content audio share payload type 99, so this shows that the removal went by medium
  // and not by number.
  EXPECT_EQ(audioTypes(noContent), (std::vector<int32_t>{99}));
}

// The SSRC bases are random, so the expected list is built from the bases of the very set that is
// turned into media. A second call to getFullLocalCaps would draw new ones.
TEST_F(CapabilityManagerTest, MediaListOfTheFullSet) {
  // A value other than 0 makes it visible that the two FECC media carry the orientation and the
  // other four stay at 0.
  ConfigManager::setOrientation(90);
  const CapsSet caps = manager.getFullLocalCaps();
  const int32_t audioBase = caps.getPeopleAudio()[0]->ssrcBase;
  const int32_t contentAudioBase = caps.getContentAudio()[0]->ssrcBase;
  // The people list can hold several video classes, so the base is reached through the SVC class.
  // A cast to a reference throws if the first entry is of another class, which fails the test.
  const int32_t svcBase = dynamic_cast<const H264SvcVideoCap&>(*caps.getPeopleVideo()[0]).ssrcBase;
  const int32_t contentSvcBase = caps.getContentVideo()[0]->ssrcBase;

  // Muting the people audio send chain leaves that medium RecvOnly, and muting the content video
  // receive chain leaves it SendOnly. The chains missing from the map count as unmuted, so the
  // other four media are SendRecv.
  const std::vector<MediaProfile> list = manager.makeMediaListFromCaps(caps, {{PROC_ATX, true}, {PROC_CVRX, true}});

  struct Expected {
    int32_t mediaType;
    int32_t mediaAttr;
    int32_t payload;
    std::vector<int32_t> ssrcs;
    int32_t orientation;
  };
  // Audio announces a block of three SSRCs, for example 100500, 100501 and 100502 for a base of
  // 100500. SVC video announces its base alone and FECC none.
  const std::vector<Expected> expected = {
      {PeopleAudio, RecvOnly, 99, {audioBase, audioBase + 1, audioBase + 2}, 0},
      {PeopleVideo, SendRecv, 106, {svcBase}, 0},
      {PeopleFecc, SendRecv, 100, {}, 90},
      {ContentAudio, SendRecv, 99, {contentAudioBase, contentAudioBase + 1, contentAudioBase + 2}, 0},
      {ContentVideo, SendOnly, 106, {contentSvcBase}, 0},
      {ContentFecc, SendRecv, 100, {}, 90},
  };
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    const MediaProfile& profile = list[i];
    EXPECT_EQ(profile.mediaType, expected[i].mediaType);
    EXPECT_EQ(profile.mediaAttr, expected[i].mediaAttr);
    EXPECT_EQ(profile.orientation, expected[i].orientation);
    EXPECT_EQ(profile.rtpPort, 0);
    // Must stop the test on failure, since the next line dereferences begin().
    ASSERT_EQ(profile.payloads.size(), 1u);
    const auto& entry = *profile.payloads.begin();
    EXPECT_EQ(entry.first, expected[i].payload);
    // The payload type is stored twice, as the map key and inside the entry, and the two have to
    // agree.
    EXPECT_EQ(entry.second.payloadType, expected[i].payload);
    std::vector<int32_t> ssrcs;
    for (const SsrcEntry& ssrc : entry.second.ssrcList) {
      EXPECT_EQ(ssrc.width, 0);
      EXPECT_EQ(ssrc.height, 0);
      ssrcs.push_back(ssrc.ssrc);
    }
    EXPECT_EQ(ssrcs, expected[i].ssrcs);
  }
}

// Our description on the wire, read back by protoc and by our own reader,
// then negotiated against the set that made it.
TEST_F(CapabilityManagerTest, FullSetSurvivesTheWireAndNegotiatesWithItself) {
  const CapsSet local = manager.getFullLocalCaps();
  SdpInfo info;
  info.connection = "192.0.2.7";
  info.version = "1";
  info.cryptoType = AES256;
  // With an empty mute map no direction is restricted.
  info.medias = manager.makeMediaListFromCaps(local, {});
  Sdp sdp;
  sdp.setFrom(info);
  const std::string bytes = sdp.body().SerializeAsString();

  // protoc decodes the bytes from the schema alone, so a mistake shared by our writer and our
  // reader would still show up here.
  const auto [status, text] =
      gandartest::ganProtoc("--decode=GanProto.GanBody.SdpBody Gandar.proto", bytes);
  ASSERT_EQ(status, 0) << text;
  for (const char* fragment :
       {"cryptoKey: AES256", "mediaType: PeopleVideo", "mediaType: ContentFecc", "key: 99", "codecName: OPUS",
        "key: 106", "codecName: H264SVC", "key: 100", "codecName: FECC"}) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment << "\n" << text;
  }
  // The writer announces the payload keys only, never the streams.
  EXPECT_EQ(text.find("ssrcList"), std::string::npos) << text;

  google::protobuf::Any any;
  GanProto::GanBody_SdpBody parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  // The reader takes the body wrapped in an Any, as it sits in a message, so the parsed bytes are
  // packed again before being handed over.
  any.PackFrom(parsed);
  Sdp received;
  ASSERT_TRUE(received.sdpParseSdpBody(any));
  CapsSet remote;
  remote.initByRemoteSdp(&received);
  // Negotiation narrows the set it is called on, so it works on a copy and the local set stays as
  // announced.
  CapsSet negotiated(local);
  negotiated.negotiateWithRemoteCaps(remote);

  ASSERT_EQ(negotiated.getPeopleAudio().size(), 1u);
  EXPECT_EQ(negotiated.getPeopleAudio()[0]->remotePayloadType, 99);
  ASSERT_EQ(negotiated.getPeopleVideo().size(), 1u);
  EXPECT_EQ(negotiated.getPeopleVideo()[0]->remotePayloadType, 106);
  EXPECT_EQ(negotiated.getPeopleFecc()->remotePayloadType, 100);
  EXPECT_EQ(negotiated.getContentAudio().size(), 1u);
  ASSERT_EQ(negotiated.getContentVideo().size(), 1u);
  EXPECT_EQ(negotiated.getContentVideo()[0]->remotePayloadType, 106);
  EXPECT_EQ(negotiated.getCryptoType(), AES256);
}

// The answer for an unknown input differs by function and callers must test for the right one: 0
// for crypto suites and frame rates, -1 for payload types and macroblock counts, 8 for a
// resolution name, and empty text for the name of an unknown resolution.
TEST(CapHelperTest, NameTables) {
  struct Case {
    const char* name;
    int32_t got;
    int32_t want;
  };
  int32_t width = 0;
  int32_t height = 0;
  // Has to run before the table is built, because the rows copy width and height at that moment.
  // 960x540 is not among the sizes known here and falls back to 320x180.
  CapHelper::resolutionToWeidthAndHeight(RES_960x540, width, height);
  // The calls run while this array is initialised; the loop below merely compares. The 720p value
  // equals 1280 * 720 / 256 = 3600, and the 90p value is 160 * 90 / 256 = 56.25 cut to 56. In the
  // last row payload type 8 yields PeopleAudio although the content flag is set.
  const Case cases[] = {
      {"suite 256", CapHelper::cryptoSuiteFromName("AES_CM_256_HMAC_SHA1_80"), 1},
      {"suite SM4", CapHelper::cryptoSuiteFromName("SM4"), 3},
      {"suite empty", CapHelper::cryptoSuiteFromName(""), 0},
      {"codec h264", CapHelper::payloadTypeFromCodec("h264"), 109},
      {"codec unknown", CapHelper::payloadTypeFromCodec("vp8"), -1},
      {"rtpmap kivo", CapHelper::payloadTypeFromRtpmap("KIVO/48000"), 126},
      {"rtpmap unknown", CapHelper::payloadTypeFromRtpmap("opus/48000"), -1},
      {"rate 1500_750", CapHelper::strToFrameRate("1500_750"), 1},
      {"rate 3000_1500_750", CapHelper::strToFrameRate("3000_1500_750"), 2},
      {"rate unknown", CapHelper::strToFrameRate("25"), 0},
      {"rate 30 as int", CapHelper::frameRateToInt(FRAME_RATE_30), 3000},
      {"rate 3 as int", CapHelper::frameRateToInt(static_cast<FrameRate>(3)), 0},
      {"name 424_240", CapHelper::nameToResolution("424_240"), 5},
      {"name unknown", CapHelper::nameToResolution("1366_768"), 8},
      {"mbs 720p", CapHelper::getMBSFromResolution(RES_1280x720), 3600},
      {"mbs 90p", CapHelper::getMBSFromResolution(RES_160x90), 56},
      {"mbs unknown", CapHelper::getMBSFromResolution(RES_UNKNOWN), -1},
      {"unlisted size width", width, 320},
      {"unlisted size height", height, 180},
      {"kivo content", CapHelper::mediaTypeFromPayloadType(126, true), ContentAudio},
      {"fecc people", CapHelper::mediaTypeFromPayloadType(100, false), PeopleFecc},
      {"svc content", CapHelper::mediaTypeFromPayloadType(106, true), ContentVideo},
      {"h264 people", CapHelper::mediaTypeFromPayloadType(110, false), PeopleVideo},
      {"other content", CapHelper::mediaTypeFromPayloadType(8, true), PeopleAudio},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  CapHelper::resolutionToWeidthAndHeight(RES_1920x1080, width, height);
  // Folds both sizes into one number, 19201080, which is unambiguous because the height stays
  // below 10000.
  EXPECT_EQ(width * 10000 + height, 1920 * 10000 + 1080);
  EXPECT_EQ(CapHelper::resolutionToName(RES_640x360), "640_360");
  EXPECT_EQ(CapHelper::resolutionToName(RES_UNKNOWN), "");
  EXPECT_EQ(CapHelper::mediaAttrToText(2), "recvonly");
  EXPECT_EQ(CapHelper::mediaAttrToText(4), "");
}

TEST(CapHelperTest, MediaAttributesFromTheMuteMap) {
  struct Case {
    MuteMap mutes;
    int32_t mediaType;
    int32_t attr;
  };
  // A muted send chain gives RecvOnly, a muted receive chain SendOnly, both together Inactive. An
  // entry of false counts like a missing one, as the people video row shows, and media type 9 is
  // answered from the content FECC chains.
  const Case cases[] = {
      {{}, PeopleAudio, SendRecv},
      {{{PROC_ATX, true}, {PROC_ARX, true}}, PeopleAudio, Inactive},
      {{{PROC_PVTX, true}, {PROC_PVRX, false}}, PeopleVideo, RecvOnly},
      {{{PROC_FECCRX, true}}, PeopleFecc, SendOnly},
      {{{PROC_CATX, true}}, ContentAudio, RecvOnly},
      {{{PROC_CVRX, true}}, ContentVideo, SendOnly},
      {{{PROC_CFECCTX, true}}, 9, RecvOnly},
  };
  for (const Case& c : cases) EXPECT_EQ(CapHelper::mediaAttrFromMuteMap(c.mediaType, c.mutes), c.attr) << c.mediaType;

  const std::string json = CapHelper::mediaAttrJson({{PROC_ATX, true}}, 2);
  // The text is compared exactly, spaces included. The muted audio send chain changes "a" alone,
  // and "mr" is the second argument passed through.
  EXPECT_EQ(json,
            "{\"a\": \"recvonly\", \"v\": \"sendrecv\", \"f\": \"sendrecv\", \"mr\": 2, \"ca\": \"sendrecv\", "
            "\"cv\": \"sendrecv\", \"cf\": \"sendrecv\"}");
  EXPECT_TRUE(isJson(json));
  // The mode acts as two bits: 1 turns audio on, 2 turns video on, and 3 is both.
  EXPECT_EQ(CapHelper::audioVideoModeJson(0), "{\"a\":{\"m\":\"inactive\"},\"v\":{\"m\":\"inactive\"}}");
  EXPECT_EQ(CapHelper::audioVideoModeJson(1), "{\"a\":{\"m\":\"sendrecv\"},\"v\":{\"m\":\"inactive\"}}");
  EXPECT_EQ(CapHelper::audioVideoModeJson(2), "{\"a\":{\"m\":\"inactive\"},\"v\":{\"m\":\"sendrecv\"}}");
  EXPECT_EQ(CapHelper::audioVideoModeJson(3), "{\"a\":{\"m\":\"sendrecv\"},\"v\":{\"m\":\"sendrecv\"}}");
}

TEST(CapHelperTest, InformationBodiesAreWholeJson) {
  EXPECT_EQ(CapHelper::callEventJson(0, "ring"), "{\"buzzer\":[{\"content\": \"ring\"}]}");
  EXPECT_EQ(CapHelper::callEventJson(5, "x"), "{\"unknown\":[{\"content\": \"x\"}]}");
  EXPECT_EQ(CapHelper::contentJson("12#"), "[{\"content\": \"12#\"}]");
  EXPECT_EQ(CapHelper::pairIdJson("p-1"), "{\"pairId\":\"p-1\"}");
  EXPECT_EQ(CapHelper::intToText(-90), "-90");
  EXPECT_EQ(CapHelper::boolToText(true), "true");
  // The destinations become quoted strings, but the data is inserted as it stands, so the caller
  // has to pass valid JSON.
  EXPECT_EQ(CapHelper::tunnelDataJson({"a@x", "b@y"}, "{\"k\":1}"), "{\"dst\":[\"a@x\",\"b@y\"],\"data\":{\"k\":1}}");

  // Long or hostile texts once gave cut or broken JSON.
  const std::string longText(300, 'z');
  // One text is long enough to expose cutting; the other holds a quote, a backslash and a newline,
  // which must be escaped to stay inside a JSON string.
  for (const std::string& text : {longText, std::string("say \"hi\"\\\n")}) {
    const std::string event = CapHelper::callEventJson(7, text);
    const std::string content = CapHelper::contentJson(text);
    const std::string pair = CapHelper::pairIdJson(text);
    for (const std::string* json : {&event, &content, &pair}) {
      rapidjson::Document document;
      ASSERT_FALSE(document.Parse(json->c_str()).HasParseError()) << *json;
    }
    rapidjson::Document document;
    document.Parse(event.c_str());
    // Valid JSON could still hold a shortened text, so the value is read back and compared. It has
    // to be read before the next Parse, which replaces the document's contents.
    EXPECT_EQ(document["loadMedia"][0]["content"].GetString(), text);
    document.Parse(pair.c_str());
    EXPECT_EQ(document["pairId"].GetString(), text);
  }
}

TEST(CapHelperTest, TunnelDataIsSentWholeOrNotAtAll) {
  // One destination "d": the array text is 5 characters, and the text
  // around the array and the data adds 16.
  for (size_t arrayAndData : {2031u, 2032u, 2047u, 2048u, 3005u}) {
    SCOPED_TRACE(arrayAndData);
    // Takes off 5 characters for the array and 2 for the quotes. For 2031 that leaves 2024 x's,
    // and the whole text is 2031 + 16 = 2047 characters, the longest that is sent; 2032 gives 2048
    // and is refused.
    const std::string data = "\"" + std::string(arrayAndData - 5 - 2, 'x') + "\"";
    const std::string json = CapHelper::tunnelDataJson({"d"}, data);
    if (arrayAndData + 16 <= 2047) {
      EXPECT_EQ(json.size(), arrayAndData + 16);
      EXPECT_TRUE(isJson(json));
    } else {
      // The 2047 case lands here too: the limit applies to the whole text, 2063 characters, and
      // not just to the array and data.
      EXPECT_EQ(json, "");
    }
  }
  const std::string quoted = CapHelper::tunnelDataJson({"a\"b"}, "1");
  rapidjson::Document document;
  ASSERT_FALSE(document.Parse(quoted.c_str()).HasParseError()) << quoted;
  EXPECT_STREQ(document["dst"][0].GetString(), "a\"b");
}

}  // namespace
