// The AV session manager's statistics step fed by a real video receive
// chain on loopback: the received stream's figures, as the chain reports
// them, carry the ordinary-mode adaptation out of its start phase.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media_engine/include/ChainFactory.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Video/VideoRecvProcChain.h"
#include "media_engine/tests/FfmpegPeer.h"
#include "media_engine/tests/VideoRecvStreamSupport.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

constexpr uint32_t kStreamSsrc = 0x5151;

// The last core status line the adaptation logged, or "".
std::string lastStatusLine(const KZPLAT::LogCapture& logs) {
  std::string last;
  for (const auto& line : logs.lines()) {
    if (line.text.compare(0, 11, "DBA status:") == 0) last = line.text;
  }
  return last;
}

class VideoRecvAdaptationTest : public avstest::ServiceFixture {
 protected:
  ~VideoRecvAdaptationTest() override {
    chain.reset();
    if (manager) onService([&] { manager.reset(); });
  }
  void run(std::function<void(AVSessionManager&)> f) {
    onService([&] { f(*manager); });
  }

  avstest::RecordingListener listener;
  std::unique_ptr<AVSessionManager> manager;
  std::unique_ptr<KZME::IVideoRecvProcChain> chain;
};

TEST_F(VideoRecvAdaptationTest, ReceivedVideoEndsTheStartPhase) {
  if (!rtppeer::peerHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
  KZPLAT::test::TempDir dir("vrxdba");
  const std::string clip = dir.file("clip.h264");
  ASSERT_TRUE(rtppeer::peerMakeClip(clip));
  const std::vector<rtptest::Bytes> datagrams =
      rtppeer::peerReceive("-i " + clip + " -c copy -f rtp -payload_type 109");
  ASSERT_GT(datagrams.size(), 60u);

  SDKSettingsManager::getInstance().settings().set(SettingsKey::enableDba, "true");
  onService([&] { manager = std::make_unique<AVSessionManager>(7, processor.get(), &listener); });
  onService([&] {
    manager->createAVSession(avstest::sessionParam(0, 0));
    manager->findAVSession(0)->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
    ParticipantMap participants;
    participants[1].pid = 1;
    manager->findAVSession(0)->updateParticipants(participants, SelfParticipantInfo());
    manager->findAVSession(0)->changeInactive(false);
    manager->openProcChain(0, PROCID_ATX, avstest::atxRecord(audio));
    manager->openProcChain(0, PROCID_ARX, avstest::arxRecord(audio));
  });

  // The real receive chain: its shared receive stage and one stream.
  KZME::VideoRecvParam p;
  p.type = 3;
  p.basic.name = "dbaVR";
  p.basic.localIp = "127.0.0.1";
  p.basic.localPort = KZPLAT::test::freeUdpPort();
  p.basic.socketOption = true;
  p.basic.cidEnable = false;
  p.basic.localPayloadType = 109;
  p.basic.remotePayloadType = 109;
  p.flags = KZVF::VideoRecvProcChain::kFlagRtpReceive | KZVF::VideoRecvProcChain::kFlagParamAdaptor;
  KZME::VideoRecvSubParam sub;
  sub.ssrc = kStreamSsrc;
  p.subParams.push_back(sub);
  chain = KZME::createVideoRecvProcChain(p, nullptr, nullptr);
  ASSERT_TRUE(chain && chain->start());

  // Each 500 ms step the sender passes on a slice of the clip's packets
  // (numbered on across repetitions); the step reads the chain's figures.
  vrecvtest::LoopbackSender sender(uint16_t(p.basic.localPort));
  const size_t perStep = 40;
  size_t sent = 0;
  std::vector<std::string> statusLines;
  for (int step = 0; step < 16; ++step) {
    for (size_t i = 0; i < perStep; ++i, ++sent) {
      rtptest::Bytes d = datagrams[sent % datagrams.size()];
      const uint16_t seq = uint16_t(sent);
      d[2] = uint8_t(seq >> 8);
      d[3] = uint8_t(seq);
      const uint32_t ts = KZNW::readU32BE(d.data(), 4) + uint32_t(sent / datagrams.size()) * 900000u;
      d[4] = uint8_t(ts >> 24);
      d[5] = uint8_t(ts >> 16);
      d[6] = uint8_t(ts >> 8);
      d[7] = uint8_t(ts);
      d[8] = uint8_t(kStreamSsrc >> 24);
      d[9] = uint8_t(kStreamSsrc >> 16);
      d[10] = uint8_t(kStreamSsrc >> 8);
      d[11] = uint8_t(kStreamSsrc);
      sender.send(d);
    }
    CollectedStatistics stats;
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
      stats.sessionCache["0"].videoRxStreams = chain->getStatistics();
      const auto& streams = stats.sessionCache["0"].videoRxStreams;
      return streams.count(kStreamSsrc) != 0 && streams.at(kStreamSsrc).rtp.r_packets >= sent;
    }));
    clock->advanceMs(500);
    run([&](AVSessionManager& m) { m.onStatisticsUpdated(&stats); });
    statusLines.push_back(lastStatusLine(logs));
  }
  std::string seen;
  for (const std::string& line : statusLines) seen += line + "\n";
  SCOPED_TRACE(seen);
  // The video's bytes reach the adaptation as its receive rate (from the
  // second step on: the first has no earlier count)...
  EXPECT_EQ(std::string::npos, statusLines[1].find("rbr=0,"));
  // ...which starts in its start phase and leaves it after five seconds of them.
  EXPECT_NE(std::string::npos, statusLines.front().find("down=-int"));
  EXPECT_EQ(std::string::npos, statusLines.back().find("down=-int"));
  chain->stop();
}

}  // namespace
}  // namespace KZSERVICE
