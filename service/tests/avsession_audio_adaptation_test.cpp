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
  // An audio call with adaptation on, one far participant.
  void startCall() {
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
  }
  std::vector<std::string> statusLines() const {
    std::vector<std::string> found;
    for (const auto& line : logs.lines()) {
      if (line.text.rfind("DBA status: ", 0) == 0) found.push_back(line.text);
    }
    return found;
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
  startCall();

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

  const std::vector<std::string> statusLines = this->statusLines();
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

// Streams come and go during a call (a new resolution is a new stream, a
// stream the layout drops is retired); the counters the adaptation gets go
// on growing by what was received, or the core takes the interval for a
// restart with nothing received.
TEST_F(AudioAdaptationTest, ReplacedStreamsKeepTheReceiveCountersGrowing) {
  startCall();
  using Counters = KZNW::KZReceiveCounters;
  CollectedStatistics stats;
  auto& streams = stats.sessionCache["0"].audioRxStreams;
  // 40 packets of 200 bytes per 500 ms on each stream: 128 kbit/s.
  constexpr uint64_t kPackets = 40, kBytes = 200;
  auto grow = [&](uint32_t ssrc, uint64_t steps) {
    KZNW::PacketReceiveSessionStatus status;
    status.ssrc = ssrc;
    status.lastPayloadType = 99;
    status.packetsReceived = steps * kPackets;
    status.bytesReceived = steps * kPackets * kBytes;
    status.counters0to6[Counters::kLost] = steps;
    status.delayTrendCount = steps * kPackets;
    status.delayTrendSum = steps * kPackets * 20;
    KZAF::AudioRecvProcChain::copyReceiveStatus(status, &streams[ssrc].rtp);
  };
  uint64_t bytes = 0;
  for (int step = 1; step <= 12; ++step) {
    clock->advanceMs(500);
    // Stream 1 all along; stream 2 from the 4th step, replaced by stream 3
    // at the 8th (its counters start over); stream 1 gone after the 10th.
    if (step <= 10) grow(1, step);
    if (step == 11) streams.erase(1);
    if (step >= 4 && step < 8) grow(2, step - 3);
    if (step == 8) streams.erase(2);
    if (step >= 8) grow(3, step - 7);
    bytes += ((step <= 10) + (step >= 4)) * kPackets * kBytes;
    run([&](AVSessionManager& m) { m.onStatisticsUpdated(&stats); });
    run([&](AVSessionManager& m) {
      EXPECT_EQ(m.lastCallStatsSummary().rxBytes, bytes) << "step " << step;
    });
  }
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.text.find("DBA error stat, "), std::string::npos) << line.text;
  }
  const std::vector<std::string> lines = statusLines();
  ASSERT_EQ(lines.size(), 12u);
  // From the second step on (the first has no earlier count) the receive
  // rate is what arrived: one stream's, then two, then one again.
  for (size_t i = 1; i < lines.size(); ++i) {
    const bool two = i >= 3 && i <= 9;
    EXPECT_NE(lines[i].find(two ? ",rbr=256000," : ",rbr=128000,"), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace KZSERVICE
