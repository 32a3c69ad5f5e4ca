// The ordinary-mode bandwidth adaptation of an audio-only call, fed with
// receive records filled exactly as the audio receive chain fills them from
// its receive stage's status: the detected probe bandwidth, the delay trend
// and the processor's byte count must reach the adaptation core, and the
// core must leave its start phase although every interval has loss.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "media_engine/src/Audio/AudioRecvProcChain.h"
#include "media_engine/src/Network/PacketOrderWindow.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

constexpr int audioAdaptationCall = 9;

class AudioAdaptationTest : public avstest::ServiceFixture {
 public:
  ~AudioAdaptationTest() override {
    if (manager) onService([&] { manager.reset(); });
  }
  void run(std::function<void(AVSessionManager&)> f) {
    onService([&] { f(*manager); });
  }

  avstest::RecordingListener listener;
  std::unique_ptr<AVSessionManager> manager;
};

// The "down" tag of a status line of the core ("...,down=<tag>,action=N").
std::string downTagOf(const std::string& line) {
  const size_t from = line.find(",down=");
  if (from == std::string::npos) return "?";
  const size_t to = line.find(",action=", from);
  return line.substr(from + 6, to == std::string::npos ? std::string::npos : to - from - 6);
}

TEST_F(AudioAdaptationTest, ReceiveStatusFromTheChainLeadsTheCoreOutOfItsStartPhaseUnderLoss) {
  SDKSettingsManager::getInstance().settings().set(SettingsKey::enableDba, "true");
  onService([&] { manager = std::make_unique<AVSessionManager>(audioAdaptationCall, processor.get(), &listener); });
  run([&](AVSessionManager& m) {
    m.createAVSession(avstest::sessionParam(0, 0));
    m.findAVSession(0)->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
    ParticipantMap participants;
    participants[1].pid = 1;
    m.findAVSession(0)->updateParticipants(participants, SelfParticipantInfo());
    m.findAVSession(0)->changeInactive(false);
    m.openProcChain(0, PROCID_ATX, avstest::atxRecord(audio));
    m.openProcChain(0, PROCID_ARX, avstest::arxRecord(audio));
  });

  // One received Opus stream: 25 packets of 120 bytes per 500 ms, a tenth
  // of them lost, behind a standing queue of 150 ms; the probe estimator
  // measured 300 kbit/s.
  using Counters = KZNW::KZReceiveCounters;
  KZNW::PacketReceiveSessionStatus status;
  status.ssrc = 0x5a5a;
  status.lastPayloadType = 99;
  status.probeBandwidth = 300000;
  CollectedStatistics stats;
  constexpr uint64_t kPackets = 25, kBytes = 120, kLost = 3, kQueueMs = 150;
  for (int step = 1; step <= 30; ++step) {
    clock->advanceMs(500);
    status.packetsReceived += kPackets - kLost;
    status.bytesReceived += (kPackets - kLost) * kBytes;
    status.counters0to6[Counters::kLost] += kLost;
    status.delayTrendCount += kPackets - kLost;
    status.delayTrendSum += (kPackets - kLost) * kQueueMs;
    status.processorBytesReceived += (kPackets - kLost) * (kBytes + 32);
    KZAF::AudioRecvProcChain::copyReceiveStatus(status, &stats.sessionCache["0"].audioRxStreams[status.ssrc].rtp);
    stats.sessionCache["0"].packetCount = status.packetsReceived;
    run([&](AVSessionManager& m) { m.onStatisticsUpdated(&stats); });
  }

  std::vector<std::string> statusLines;
  for (const auto& line : logs.lines()) {
    if (line.text.rfind("DBA status: ", 0) == 0) statusLines.push_back(line.text);
  }
  ASSERT_EQ(statusLines.size(), 30u);
  std::string trace;
  for (const auto& line : statusLines) trace += downTagOf(line) + " ";
  SCOPED_TRACE(trace);
  // The start phase answers "-int" while it runs; its last interval is the
  // tenth with received bytes.
  EXPECT_EQ(downTagOf(statusLines[2]), "-int");
  for (size_t i = 12; i < statusLines.size(); ++i) {
    EXPECT_EQ(downTagOf(statusLines[i]).find("-int"), std::string::npos) << statusLines[i];
  }
  // What the chain's record carries arrives in the core's measures.
  const std::string& last = statusLines.back();
  EXPECT_NE(last.find(",dbr=300000,"), std::string::npos) << last;
  EXPECT_NE(last.find(",l=12,"), std::string::npos) << last;  // 3 of 25
  EXPECT_NE(last.find(",qt=150,"), std::string::npos) << last;
  run([&](AVSessionManager& m) {
    const CallStatsSummary& s = m.lastCallStatsSummary();
    EXPECT_EQ(s.rxExtraA, 300000u);
    EXPECT_EQ(s.rxQueueTime, status.delayTrendSum);
    EXPECT_EQ(s.rxExtraD, status.delayTrendCount);
    EXPECT_EQ(s.rxBytes, status.bytesReceived);
    EXPECT_EQ(s.rxLost, 30u * kLost);
  });
}

}  // namespace
}  // namespace KZSERVICE
