// The call information text: labels, every session's stream entries and
// the JSON of getCallInfo, on hand-built statistics.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

// Feeds hand-built statistics to the session manager and checks the texts, stream entries and JSON
// it makes of them. The fixture builds a manager with a people session (0), a content session (1),
// an encryption mode and one known participant, either in classic or in new RTP mode. Adding a
// session's streams fills a caller's map and also leaves the encryption types that getCallInfo
// reports later, so the order of these calls matters. The last tests reach through the manager to
// a session with fake chains and check its statistics message and send figures.
constexpr int infoCall = 4;

// A set makes the comparison independent of key order, while a missing or an extra key still fails
// the test.
std::set<std::string> infoKeysOf(const KZPLAT::GenericMap& map) {
  const std::vector<std::string> keys = map.getKeys();
  return std::set<std::string>(keys.begin(), keys.end());
}

TEST(CallInfoLabels, ResolutionNames) {
  struct Row {
    unsigned width;
    int height;
    const char* name;
  };
  // Both dimensions count: 1280 wide is SXGA at 1024 lines but 720P at 720. Some names accept
  // heights 8 lines either side, such as 1072 to 1088 for 1080P. A size without a name is written
  // as width*height, so 1920x720 does not become the nearest label.
  const Row rows[] = {{1920, 1072, "1080P"}, {1920, 1080, "1080P"}, {1920, 1088, "1080P"}, {1280, 1024, "SXGA"},
                      {1280, 720, "720P"},   {1024, 768, "XGA"},    {960, 540, "540P"},    {704, 576, "4CIF"},
                      {704, 480, "4SIF"},    {704, 288, "2CIF"},    {640, 352, "360P"},    {640, 360, "360P"},
                      {640, 368, "360P"},    {640, 480, "VGA"},     {480, 270, "270P"},    {352, 576, "ICIF"},
                      {352, 288, "CIF"},     {352, 240, "SIF"},     {320, 176, "180P"},    {320, 180, "180P"},
                      {320, 192, "180P"},    {320, 240, "QVGA"},    {176, 144, "QCIF"},    {176, 120, "QSIF"},
                      {160, 90, "90P"},      {128, 96, "SQCIF"},    {240, 240, "SQVGA"},   {1366, 768, "1366*768"},
                      {0, 0, "0*0"},         {1920, 720, "1920*720"}};
  for (const Row& row : rows) EXPECT_EQ(AVSessionManager::resolutionName(row.width, row.height), row.name);
}

TEST(CallInfoLabels, EncryptionLabels) {
  // The position in this array is the encryption code; a code outside it, such as 7, reads as
  // None.
  const char* labels[] = {"None", "AES128", "AES256", "AES512", "SM4"};
  for (int code = 0; code < 5; ++code) EXPECT_EQ(AVSessionManager::encryptLabel(code), labels[code]);
  EXPECT_EQ(AVSessionManager::encryptLabel(7), "None");
}

class CallInfoTest : public avstest::ServiceFixture {
 public:
  ~CallInfoTest() override {
    if (manager) onService([&] { manager.reset(); });
  }
  void build(bool newRtp) {
    // Written before the manager is created, so the mode is in place whenever the manager reads
    // it.
    if (newRtp) SDKSettingsManager::getInstance().settings().set(SettingsKey::enableNewRtp, "true");
    onService([&] {
      manager = std::make_unique<AVSessionManager>(infoCall, processor.get(), nullptr);
      manager->createAVSession(avstest::sessionParam(0, 0));
      manager->createAVSession(avstest::sessionParam(1, 1));
      manager->setLocalUri("me@local");
      // An AES128 call.
      auto keys = std::make_shared<KZME::AudioSendParam>();
      // Mode 1 is the code labelled AES128. It is set through the audio send record of session 0
      // only, yet the video entries of that session are expected to show it too.
      keys->basic.encryptionMode = 1;
      manager->setDynamicEncryptInfo(0, PROCID_ATX, keys);
      UdpRosterParam map;
      map.confId = infoCall;
      ParticipantInfo peer;
      peer.deviceId = "peer@remote";
      peer.displayName = "Zoë Peer";
      // Stream ids differ from this in the low digit: ssrc 0x12345 must still be matched to
      // participant 0x12340.
      peer.pid = 0x12340;
      map.entries.push_back(peer);
      map.total = 1;
      manager->updateEPMap(map);
    });
  }
  // People statistics: one video stream each way (the send one of three
  // 15 fps layers, the receive one of three 30 fps layers) and one audio
  // stream each way; a send stream without a picture is left out.
  static ProcChainReportStatistics peopleStreams() {
    ProcChainReportStatistics s;
    KZME::ReportVideoTxStatistics tx;
    tx.ssrc = 0x12345;
    tx.width = 1280;
    tx.height = 720;
    tx.payloadType = 98;
    // The send entry adds the layers up: 15 + 15 + 15 gives the expected frame rate of 45.
    tx.t0 = tx.t1 = tx.t2 = 15;
    // What went out (with headers, retransmissions and probes) is the
    // stream's rate, not what the encoder produced.
    tx.actBw = 900000;
    // Rates are reported in units of 1024: 1024000 / 1024 = 1000. The 900000 above would give 878,
    // so the test can tell which field was used.
    tx.bw = 1024000;
    // With no packets counted, the loss rate has to come out as 0 and not as a division by zero.
    tx.totalNum = 0;
    tx.lost = 0;
    s.videoSend.push_back(tx);
    KZME::ReportVideoTxStatistics blank;
    s.videoSend.push_back(blank);
    KZME::ReportVideoRxStatistics rx;
    rx.ssrc = 0x12345;
    rx.width = 640;
    rx.height = 360;
    rx.payloadType = 77;
    rx.t0 = rx.t1 = rx.t2 = 30;
    rx.bitRate = 512000;
    // Loss is a share of received plus lost: 10 / (90 + 10) is 10 percent, where 10 / 90 would
    // give 11. The original figures follow the same rule, 30 / (70 + 30) being 30 percent.
    rx.recvNum = 90;
    rx.lost = 10;
    rx.oriLost = 30;
    rx.oriRecv = 70;
    s.videoRecv.push_back(rx);
    KZME::ReportAudioTxStatistics atx;
    atx.ssrc = 0x99;
    atx.codec = 99;
    atx.bitRate = 65536;
    s.audioSend.push_back(atx);
    KZME::ReportAudioRxStatistics arx;
    arx.ssrc = 0x12341;
    // This payload type has no codec name here, so the entry reads UNKNOWN.
    arx.payloadType = 0;
    arx.packets = 75;
    arx.lost = 25;
    s.audioRecv.push_back(arx);
    return s;
  }

  std::unique_ptr<AVSessionManager> manager;
};

TEST_F(CallInfoTest, ClassicStreamEntries) {
  build(false);
  KZPLAT::GenericMap people;
  KZPLAT::GenericMap content;
  onService([&] {
    manager->addSessionStreams(people, 0, peopleStreams(), KZME::ReportKZUDPStatistics());
    ProcChainReportStatistics audioOnly;
    // Audio alone for the content session, so that getCallInfo later lists a content audio type
    // but no content video type.
    audioOnly.audioRecv.push_back(KZME::ReportAudioRxStatistics());
    manager->addSessionStreams(content, 1, audioOnly, KZME::ReportKZUDPStatistics());
  });
  // Through JSON, as the host reads it.
  people = KZPLAT::jsonToGenericMap(KZPLAT::genericMapToJson(people));
  ASSERT_EQ(people.getObjectArray("videoTxInfo").size(), 1u);
  const KZPLAT::GenericMap& vtx = people.getObjectArray("videoTxInfo")[0];
  EXPECT_EQ(infoKeysOf(vtx), (std::set<std::string>{"resolution", "frameRate", "actBw", "codecType", "packageLost",
                                                    "lostRate", "jitter", "encrypt", "encryptAlgorithm", "callUri"}));
  EXPECT_EQ(vtx.getString("resolution"), "720P");
  EXPECT_EQ(vtx.getInteger("frameRate"), 45);
  EXPECT_EQ(vtx.getInteger("actBw"), 1000);
  EXPECT_EQ(vtx.getString("codecType"), "H265SVC");
  EXPECT_EQ(vtx.getInteger("lostRate"), 0);
  EXPECT_EQ(vtx.getString("encryptAlgorithm"), "AES128");
  EXPECT_EQ(vtx.getString("callUri"), "peer@remote");  // participant 0x12340

  const KZPLAT::GenericMap& vrx = people.getObjectArray("videoRxInfo")[0];
  EXPECT_EQ(infoKeysOf(vrx),
            (std::set<std::string>{"disName", "participantId", "resolution", "frameRate", "actBw", "codecType",
                                   "packageLost", "lostRate", "oriLost", "jitter", "encrypt", "encryptAlgorithm",
                                   "callUri"}));
  EXPECT_EQ(vrx.getInteger("participantId"), 0x12340);
  EXPECT_EQ(vrx.getInteger("frameRate"), 0);  // 30 modulo 30
  EXPECT_EQ(vrx.getString("codecType"), "H264SVCHigh");
  EXPECT_EQ(vrx.getInteger("lostRate"), 10);
  EXPECT_EQ(vrx.getInteger("oriLost"), 30);
  std::string decoded;
  // The name is base64 in the entry. That alphabet has no single quote, so the shell quoting
  // holds, and the non-ASCII letter shows that the UTF-8 bytes survive.
  ASSERT_EQ(KZPLAT::test::runCommand("printf %s '" + vrx.getString("disName") + "' | base64 -d", &decoded), 0);
  EXPECT_EQ(decoded, "Zoë Peer");

  const KZPLAT::GenericMap& atx = people.getObjectArray("audioTxInfo")[0];
  EXPECT_EQ(infoKeysOf(atx), (std::set<std::string>{"actBw", "codecType", "packageLost", "lostRate", "jitter",
                                                    "encrypt", "encryptAlgorithm", "callUri"}));
  EXPECT_EQ(atx.getString("codecType"), "Opus");
  // The key stays although the address is empty; this stream's ssrc 0x99 matches no participant in
  // the map.
  EXPECT_EQ(atx.getString("callUri"), "");
  const KZPLAT::GenericMap& arx = people.getObjectArray("audioRxInfo")[0];
  EXPECT_EQ(infoKeysOf(arx), (std::set<std::string>{"actBw", "disName", "codecType", "packageLost", "lostRate",
                                                    "jitter", "encrypt", "encryptAlgorithm", "callUri"}));
  EXPECT_EQ(arx.getString("codecType"), "UNKNOWN");
  EXPECT_EQ(arx.getInteger("lostRate"), 25);

  // Encryption types by session kind: content had audio only.
  std::string json;
  onService([&] { manager->getCallInfo(json); });
  const KZPLAT::GenericMap top = KZPLAT::jsonToGenericMap(json);
  EXPECT_EQ(infoKeysOf(top), (std::set<std::string>{"people", "content", "networkInfo", "encryptType"}));
  EXPECT_EQ(infoKeysOf(top.getObject("encryptType")),
            (std::set<std::string>{"pVEncrypt", "pAEncrypt", "cAEncrypt"}));
  EXPECT_EQ(top.getObject("encryptType").getString("pVEncrypt"), "AES128");
}

TEST_F(CallInfoTest, NewRtpEntriesAndDetectedBandwidth) {
  build(true);
  KZPLAT::GenericMap people;
  KZME::ReportKZUDPStatistics summary;
  // In new RTP mode the audio entries are single objects fed by this transport summary and not by
  // the audio streams: 40960 / 1024 = 40, where the stream's 65536 would give 64.
  summary.sendBitrate = 40960;
  summary.recvBitrate = 81920;
  summary.jitter = 7;
  std::string json;
  onService([&] {
    manager->addSessionStreams(people, 0, peopleStreams(), summary);
    manager->setUplinkBitrate(1048576);
    // The extra 1023 checks that the division rounds down: the result stays 2048.
    manager->setDownlinkBitrate(2097152 + 1023);
    manager->getCallInfo(json);
  });
  EXPECT_EQ(people.getObjectArray("videoTxInfo")[0].hasKey("callUri"), false);
  const KZPLAT::GenericMap& tx = people.getObject("audioTxInfo");
  EXPECT_EQ(infoKeysOf(tx),
            (std::set<std::string>{"actBw", "disName", "codecType", "jitter", "encrypt", "encryptAlgorithm"}));
  EXPECT_EQ(tx.getInteger("actBw"), 40);
  EXPECT_EQ(tx.getString("disName"), "kzudptx");
  EXPECT_EQ(people.getObject("audioRxInfo").getInteger("actBw"), 80);
  EXPECT_EQ(people.getObject("audioRxInfo").getInteger("jitter"), 7);

  const KZPLAT::GenericMap top = KZPLAT::jsonToGenericMap(json);
  EXPECT_EQ(top.getObject("networkInfo").getInteger("txDetectBw"), 1024);
  EXPECT_EQ(top.getObject("networkInfo").getInteger("rxDetectBw"), 2048);
  // Streams were added here as well, but in this mode they leave no encryption types behind.
  EXPECT_TRUE(infoKeysOf(top.getObject("encryptType")).empty());
}

TEST_F(CallInfoTest, ResourceLine) {
  build(false);
  struct Row {
    int64_t samples;
    const char* line;
  };
  // CPU figures are sums over the samples, in hundredfold form: 12 * 100 / 4 = 300 and 34 * 100 /
  // 4 = 850. With 0 samples they are printed as given, which avoids dividing by zero.
  for (const Row& row : {Row{0, "ProcCPU:12%, TotalCPU:34%, Mem:256M\n\n"},
                         Row{4, "ProcCPU:300%, TotalCPU:850%, Mem:256M\n\n"}}) {
    KZPLAT::GenericMap figures;
    figures.setInteger("memory", 256);
    figures.setInteger("procCpu", 12);
    figures.setInteger("totalCpu", 34);
    figures.setInteger("sampleCount", row.samples);
    std::string text;
    onService([&] { manager->getResourceInfo(text, figures); });
    std::string decoded;
    ASSERT_EQ(KZPLAT::test::runCommand("printf %s '" + text + "' | base64 -d", &decoded), 0);
    EXPECT_EQ(decoded, row.line);
  }
}

// The statistics start message: the settings' values, defaults for missing
// keys, nothing without a message chain.
TEST_F(CallInfoTest, StatisticsStartFromTheSettings) {
  build(false);
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  onService([&] {
    manager->findAVSession(0)->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
    manager->findAVSession(0)->sendStatisticsStart();  // no message chain yet
    manager->openProcChain(0, PROCID_FECCTX, avstest::h224Record());
  });
  // Drops the calls made while the chain opened, so the final comparison holds just the two start
  // messages.
  fakes.take();
  // Removes what the fixture had set too, so the first message shows the defaults: 0 for the
  // numbers, an empty text for both ids, and unknown for the versions and the machine type.
  settings.clear();
  onService([&] { manager->findAVSession(0)->sendStatisticsStart(); });
  settings.set(SettingsKey::KEY_NET_TYPE, 3);
  settings.set(SettingsKey::KEY_SYS_TYPE, 14);
  settings.set(SettingsKey::deviceId, "dev-1");
  settings.set(SettingsKey::KEY_SW_VERSION, "2.1");
  settings.set(SettingsKey::KEY_OS_VERSION, "linux");
  settings.set(SettingsKey::deviceParingId, "pair-9");
  settings.set(SettingsKey::KEY_VESK_MACHINE_TYPE, "box");
  onService([&] {
    manager->findAVSession(0)->sendStatisticsStart();
    // The same 8 appears as the second argument of both messages, with or without settings.
    EXPECT_EQ(manager->findAVSession(0)->statisticsStartFlag(), 8);
  });
  EXPECT_EQ(fakes.take(), avstest::Calls({"H224.sendStatisticsStartToMcu(0,8,0,0,,unknown,unknown,,unknown)",
                                          "H224.sendStatisticsStartToMcu(0,8,3,14,dev-1,2.1,linux,pair-9,box)"}));
}

// The send information: each block only while its chain runs.
TEST_F(CallInfoTest, SendInformationOfRunningChains) {
  build(false);
  avstest::Ports vtxPorts;
  onService([&] {
    AVSession* s = manager->findAVSession(0);
    // Has to precede both opens, or the chains would not come from the fake factories.
    s->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
    manager->openProcChain(0, PROCID_ATX, avstest::atxRecord(audio));
    manager->openProcChain(0, PROCID_VTX, avstest::vtxRecord(vtxPorts, {1}));
  });
  struct Row {
    bool atx, vtx;
  };
  // Each row starts or stops both chains explicitly, so no result rests on the row before. Audio
  // is also started again after a stop.
  for (const Row& row : {Row{false, false}, Row{true, false}, Row{false, true}, Row{true, true}}) {
    SendReportStatistics info;
    onService([&] {
      AVSession* s = manager->findAVSession(0);
      row.atx ? s->startProcChain(PROCID_ATX) : s->stopProcChain(PROCID_ATX);
      row.vtx ? s->startProcChain(PROCID_VTX) : s->stopProcChain(PROCID_VTX);
      s->getSendInfo(info);
      ProcChainParamGroup params;
      // The parameters, unlike the send figures, are there even while both chains are stopped.
      s->getProcChainParams(params);
      EXPECT_EQ(params.audioSend.basic.remoteIp, "127.0.0.1");
    });
    EXPECT_EQ(info.audio.sendBitrate, row.atx ? 64000u : 0u);
    EXPECT_EQ(info.video.sendBitrate != 0, row.vtx);
  }
}

}  // namespace
}  // namespace KZSERVICE
