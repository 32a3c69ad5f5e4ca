/*
 * Checks the JSON text that the statistics exporters write: which members an object has, their
 * order, how integers wrap, and in a few cases the exact characters. A test fills a record by
 * hand, exports it, and either compares the text with a literal or parses it with RapidJSON and
 * looks at the tree. parseExport and expectMapOrder serve most tests, the latter relying on
 * RapidJSON keeping members in document order. The last test ties the two export levels together:
 * a stream's members must equal what the stage exporters give for the same records.
 */
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "kzplat/src/GenericMap.h"
#include "media_engine/include/StatisticsExport.h"

namespace KZME {
namespace {

// gtest's ASSERT macros need a function returning void, so these checks are EXPECT. After a
// failure the caller still receives the document and goes on with it.
rapidjson::Document parseExport(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  EXPECT_FALSE(doc.HasParseError()) << text;
  EXPECT_TRUE(doc.IsObject()) << text;
  return doc;
}

// The set drops order and duplicates, so comparisons made with it say nothing about member order;
// expectMapOrder covers that.
std::set<std::string> keysOf(const rapidjson::Value& object) {
  std::set<std::string> keys;
  for (const auto& member : object.GetObject()) keys.insert(member.name.GetString());
  return keys;
}

// The kind rank of the generic map's member groups: texts, integers,
// decimals, booleans, objects.
int kindRank(const rapidjson::Value& v) {
  if (v.IsString()) return 0;
  if (v.IsInt64() || v.IsUint64()) return 1;
  // The parser picks the type from the text: 15.0 is a decimal of rank 2, while 15 would be an
  // integer of rank 1. A decimal printed without its fraction would therefore land in the wrong
  // group.
  if (v.IsDouble()) return 2;
  if (v.IsBool()) return 3;
  return 4;
}

// Every object, nested ones included, lists its members grouped by kind and
// ascending by key within a group.
void expectMapOrder(const rapidjson::Value& object, const std::string& path) {
  // Lower than any rank, so the first member passes whatever its key.
  int lastRank = -1;
  std::string lastKey;
  for (const auto& member : object.GetObject()) {
    const std::string key = member.name.GetString();
    const int rank = kindRank(member.value);
    // The strict comparison also rejects a repeated key within a group. Keys compare by byte
    // value, so capitals sort first: "Channel" comes before "outputEnergy" among the objects.
    EXPECT_TRUE(rank > lastRank || (rank == lastRank && key > lastKey)) << path << "." << key;
    lastRank = rank;
    lastKey = key;
    if (member.value.IsObject()) expectMapOrder(member.value, path + "." + key);
  }
}

TEST(StatisticsExport, FreshVideoSendStreamShape) {
  VideoTxStreamStatistics stream;
  const std::string text = exportVideoTxStatistics(stream);
  rapidjson::Document doc = parseExport(text);
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_EQ((std::set<std::string>{"capture", "encoder", "resample", "rtp"}), keysOf(doc));
  EXPECT_EQ((std::set<std::string>{"algorithmType", "height", "responderBackpressure", "responderIDRCount", "width"}),
            keysOf(doc["encoder"]));
  const rapidjson::Value& rtp = doc["rtp"];
  EXPECT_STREQ("unknown", rtp["cname"].GetString());
  EXPECT_EQ(126, rtp["r_payloadtype"].GetInt64());
  // The rtp object shows no stage counters, neither nested under "Channel" nor listed flat as they
  // are in the capture object.
  EXPECT_FALSE(rtp.HasMember("Channel"));
  EXPECT_FALSE(rtp.HasMember("taskQueueLen"));
  EXPECT_FALSE(rtp.HasMember("s_fecBytes"));  // private-transport fields stay out
  EXPECT_EQ(12u, keysOf(doc["capture"]).size());
  EXPECT_TRUE(doc["capture"].HasMember("timeOfSecondProcessInterval"));
  expectMapOrder(doc, "");
}

TEST(StatisticsExport, IntegersKeepTheirSignAndWrapAboveInt64) {
  RTPStreamStatistics rtp;
  rtp.isSender = true;
  rtp.ssrc = 4294967295u;
  rtp.r_repeats = -1;
  // One bit above the signed range: 2^63 + 5 is exported with the same 64 bits read as signed,
  // which gives INT64_MIN + 5.
  rtp.s_bytes = (uint64_t{1} << 63) + 5;
  rtp.r_maxSeq = 65535;
  // One run of three lost packets raises netLost3 by one, not by three; the run of 200 falls into
  // the open class above 100.
  rtp.downLinkePattern.addLostRun(3);
  rtp.uplinkPattern.addLostRun(200);
  rapidjson::Document doc = parseExport(exportRTPStreamStatistics(rtp));
  // Stops the test here if the section is missing, because RapidJSON's operator[] requires the
  // member to exist.
  ASSERT_TRUE(doc.HasMember("RTPStream"));
  const rapidjson::Value& r = doc["RTPStream"];
  EXPECT_EQ(4294967295, r["ssrc"].GetInt64());
  EXPECT_EQ(-1, r["r_repeats"].GetInt64());
  EXPECT_EQ(INT64_MIN + 5, r["s_bytes"].GetInt64());
  EXPECT_TRUE(r["isSender"].GetBool());
  EXPECT_EQ(1, r["downLinkePattern"]["netLost3"].GetInt64());
  EXPECT_EQ(1, r["uplinkPattern"]["netLost100_unlimit"].GetInt64());
  EXPECT_EQ(11u, keysOf(r["uplinkPattern"]).size());
  // cname is the only text, isSender the only boolean: first and after the
  // integers, before the two pattern objects.
  std::vector<std::string> order;
  for (const auto& member : r.GetObject()) order.push_back(member.name.GetString());
  // Must be an ASSERT, since the positions below count back from the end. With 62 members,
  // isSender sits at index 59 and the two patterns at 60 and 61.
  ASSERT_EQ(62u, order.size());
  EXPECT_EQ("cname", order.front());
  EXPECT_EQ("isSender", order[order.size() - 3]);
  EXPECT_EQ("downLinkePattern", order[order.size() - 2]);
  EXPECT_EQ("uplinkPattern", order.back());
  expectMapOrder(doc, "");

  VideoDecoderStatistics decoder;
  decoder.videoType = -1;
  rapidjson::Document dec = parseExport(exportVideoDecoderStatistics(decoder));
  EXPECT_EQ(-1, dec["VideoDecoder"]["videoType"].GetInt64());
}

TEST(StatisticsExport, ExactTexts) {
  VideoEncoderStatistics encoder;
  encoder.responderIDRCount = 1;
  encoder.responderBackpressure = 2;
  encoder.width = 1280;
  encoder.height = 720;
  encoder.algorithmType = -1;
  encoder.inputCount = 99;  // neither the base object nor the frame counters
  encoder.idrCount = 7;
  EXPECT_EQ(
      "{\"VideoEncoder\":{\"algorithmType\":-1,\"height\":720,\"responderBackpressure\":2,"
      "\"responderIDRCount\":1,\"width\":1280}}",
      exportVideoEncoderStatistics(encoder));

  AudioPlayStatistics play;
  play.inputCount = 3;
  // Above INT32_MAX, so a signed 32-bit conversion would show up as a negative number in the text.
  play.maxProcessInterval = 4000000000u;
  play.timeOfSecondProcessInterval = 17;
  EXPECT_EQ(
      "{\"AudioPlay\":{\"dropCount\":0,\"inputCount\":3,\"maxProcessInterval\":4000000000,\"outputCount\":0,"
      "\"processBeginTime\":0,\"processCount\":0,\"secondProcessInterval\":0,\"startTime\":0,\"taskQueueLen\":0,"
      "\"timeOfMaxProcessInterval\":0,\"timeOfSecondProcessInterval\":17,\"totalProcessTime\":0}}",
      exportAudioPlayStatistics(play));
  EXPECT_EQ(exportAudioPlayStatistics(play), play.toKeyValues("AudioPlay"));

  AudioOutputStatistics output;
  // 10 and 20 have a variance of 25, yet the text expects 0.0 for var and stdVar, because this
  // summary does not compute variance. The average is still 15.0.
  output.outputEnergy.add(10);
  output.outputEnergy.add(20);
  output.totalDelayTime = 5;
  EXPECT_EQ(
      "{\"AudioOutput\":{\"totalDelayClcNum\":0,\"totalDelayTime\":5,\"Channel\":{\"dropCount\":0,\"inputCount\":0,"
      "\"maxProcessInterval\":0,\"outputCount\":0,\"processBeginTime\":0,\"processCount\":0,"
      "\"secondProcessInterval\":0,\"startTime\":0,\"taskQueueLen\":0,\"timeOfMaxProcessInterval\":0,"
      "\"timeOfSecondProcessInterval\":0,\"totalProcessTime\":0},\"outputEnergy\":{\"max\":20,\"min\":10,"
      "\"size\":2,\"summary\":30,\"average\":15.0,\"stdVar\":0.0,\"var\":0.0}}}",
      exportAudioOutputStatistics(output));
}

TEST(StatisticsExport, ValueSummaries) {
  ValueSummary<unsigned> empty;
  // With no values held, min, max and size are integer zeros, but the average must still be
  // written as a decimal.
  rapidjson::Document doc = parseExport(KZPLAT::genericMapToJson(empty.toGenericMap()));
  EXPECT_EQ(0, doc["size"].GetInt64());
  EXPECT_TRUE(doc["average"].IsDouble());
  EXPECT_EQ(0.0, doc["average"].GetDouble());
  EXPECT_EQ(0, doc["max"].GetInt64());
  EXPECT_EQ(0, doc["min"].GetInt64());

  // Traced by hand: the sum is -5 + 3 = -2 and the average -1. Both values lie 4 away from it, so
  // the variance is (16 + 16) / 2 = 16, divided by the count and not by the count less one.
  ValueSummary<int> signedValues(10, true);
  signedValues.add(-5);
  signedValues.add(3);
  doc = parseExport(KZPLAT::genericMapToJson(signedValues.toGenericMap()));
  EXPECT_EQ(-5, doc["min"].GetInt64());
  EXPECT_EQ(-2, doc["summary"].GetInt64());
  EXPECT_DOUBLE_EQ(-1.0, doc["average"].GetDouble());
  EXPECT_DOUBLE_EQ(16.0, doc["var"].GetDouble());
  EXPECT_DOUBLE_EQ(4.0, doc["stdVar"].GetDouble());

  ValueSummary<unsigned> unsignedValues(10);
  unsignedValues.add(4294967295u);
  doc = parseExport(KZPLAT::genericMapToJson(unsignedValues.toGenericMap()));
  EXPECT_EQ(4294967295, doc["max"].GetInt64());
}

// Each member of a stream export is the section object of the stage export
// of the same record, and "Channel" appears exactly where the stage has one.
TEST(StatisticsExport, StreamMembersAreTheStageSections) {
  AudioRxStreamStatistics audioRx;
  // Marker values differ between stages, so a stream export that took a section from the wrong
  // record would not match. With fresh records, two stages of the same shape could compare equal.
  audioRx.rtp.r_bytes = 10;
  audioRx.output.totalDelayTime = 4;
  audioRx.play.inputCount = 6;
  audioRx.flowControl.dropCount = 2;
  AudioTxStreamStatistics audioTx;
  audioTx.ec.mic.add(-3);
  audioTx.ec.numEchoDetected = 1;
  audioTx.encoder.audioType = -2;
  audioTx.capture.outputCount = 8;
  VideoRxStreamStatistics videoRx;
  videoRx.decoder.width = 640;
  videoRx.jitter.averageQueueLength = 2.5;
  videoRx.jitter.missSyncVector.add(-7);
  videoRx.render.processCount = 9;
  VideoTxStreamStatistics videoTx;
  videoTx.resample.inputCount = 11;
  videoTx.rtp.isSender = true;

  // `key` is the member name within the stream, `section` the name the stage exporter wraps the
  // same object in, and `stageText` that exporter's complete output.
  struct Member {
    const char* key;
    std::string stageText;
    const char* section;
    bool hasChannel;
  };
  struct Case {
    std::string streamText;
    std::vector<Member> members;
  };
  const std::vector<Case> cases = {
      {exportAudioRxStatistics(audioRx),
       {{"rtp", exportRTPStreamStatistics(audioRx.rtp), "RTPStream", false},
        {"flowControl", exportAudioFlowControlStatistics(audioRx.flowControl), "AudioFlowControl", false},
        {"output", exportAudioOutputStatistics(audioRx.output), "AudioOutput", true},
        {"play", exportAudioPlayStatistics(audioRx.play), "AudioPlay", false}}},
      {exportAudioTxStatistics(audioTx),
       {{"capture", exportAudioCaptureStatistics(audioTx.capture), "AudioCapture", false},
        {"ec", exportAudioEnhancementStatistics(audioTx.ec), "AudioEnhancement", true},
        {"encoder", exportAudioEncoderStatistics(audioTx.encoder), "AudioEncoder", true},
        {"rtp", exportRTPStreamStatistics(audioTx.rtp), "RTPStream", false}}},
      {exportVideoRxStatistics(videoRx),
       {{"rtp", exportRTPStreamStatistics(videoRx.rtp), "RTPStream", false},
        {"decoder", exportVideoDecoderStatistics(videoRx.decoder), "VideoDecoder", true},
        {"jitter", exportVideoJitterStatistics(videoRx.jitter), "VideoJitter", true},
        {"render", exportVideoRenderStatistics(videoRx.render), "VideoRender", false}}},
      {exportVideoTxStatistics(videoTx),
       {{"capture", exportVideoCaptureStatistics(videoTx.capture), "VideoCapture", false},
        {"resample", exportVideoResampleStatistics(videoTx.resample), "VideoResample", false},
        {"encoder", exportVideoEncoderStatistics(videoTx.encoder), "VideoEncoder", false},
        {"rtp", exportRTPStreamStatistics(videoTx.rtp), "RTPStream", false}}},
  };
  for (const Case& c : cases) {
    rapidjson::Document stream = parseExport(c.streamText);
    // Together with the HasMember check for each listed key, the equal count rules out extra
    // members.
    EXPECT_EQ(c.members.size(), stream.MemberCount());
    expectMapOrder(stream, "");
    for (const Member& m : c.members) {
      SCOPED_TRACE(m.key);
      rapidjson::Document stage = parseExport(m.stageText);
      // A failing ASSERT leaves the whole test, not just this round of the loop, so later cases
      // and the checks after the loop do not run.
      ASSERT_EQ(1u, stage.MemberCount());
      ASSERT_TRUE(stage.HasMember(m.section));
      ASSERT_TRUE(stream.HasMember(m.key));
      // RapidJSON compares objects by member name regardless of order, which is why expectMapOrder
      // runs on the stream separately.
      EXPECT_TRUE(stream[m.key] == stage[m.section]);
      EXPECT_EQ(m.hasChannel, stream[m.key].HasMember("Channel"));
    }
  }
  // Equality alone would also hold if both exports dropped a value, so a few of the marker values
  // are checked in absolute terms.
  rapidjson::Document enhancement = parseExport(exportAudioEnhancementStatistics(audioTx.ec));
  EXPECT_EQ(-3, enhancement["AudioEnhancement"]["mic"]["min"].GetInt64());
  EXPECT_EQ(1, enhancement["AudioEnhancement"]["numEchoDetected"].GetInt64());
  rapidjson::Document jitter = parseExport(exportVideoJitterStatistics(videoRx.jitter));
  EXPECT_EQ(2.5, jitter["VideoJitter"]["averageQueueLength"].GetDouble());
}

}  // namespace
}  // namespace KZME
