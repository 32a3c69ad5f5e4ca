// The call record, the freeze accounting and the network indicator as the AV
// session manager reaches them: statistics steps with hand-built records, a
// layout result, and the final record published when the manager goes.
// Real sessions over recording fake chains, on "KZSRV_PROC" under a manual
// clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "service/src/conference/AVSessionManager.h"
#include "service/src/statistics/NetworkIndicator.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

constexpr int recordTestCall = 5;

class CallLevelListener : public avstest::RecordingListener {
 public:
  void onNetworkIndicatorLevel(uint32_t level) override { levels.push_back(level); }
  std::vector<uint32_t> levels;
};

// "kMsgCDRReport" as the provider reads it.
class CallRecordSink {
 public:
  void handle(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    std::shared_ptr<KZPLAT::GenericMap> record;
    if (!event.args.getParam(kMsgCDRReport, &record)) return;
    std::lock_guard<std::mutex> lock(_m);
    _records.push_back(record);
  }
  std::vector<std::shared_ptr<KZPLAT::GenericMap>> records() {
    std::lock_guard<std::mutex> lock(_m);
    return _records;
  }

 private:
  std::mutex _m;
  std::vector<std::shared_ptr<KZPLAT::GenericMap>> _records;
};

class ManagerRecordTest : public avstest::ServiceFixture {
 public:
  ManagerRecordTest() {
    processor->registerHandler(&sink, kMsgCDRReport, &CallRecordSink::handle);
    onService([&] { manager = std::make_unique<AVSessionManager>(recordTestCall, processor.get(), &listener); });
    onService([&] {
      manager->createAVSession(avstest::sessionParam(0, 0));
      AVSession* s = manager->findAVSession(0);
      s->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
      ParticipantMap participants;
      participants[1].pid = 1;
      s->updateParticipants(participants, SelfParticipantInfo());
      s->changeInactive(false);
      manager->openProcChain(0, PROCID_ARX, avstest::arxRecord(audio));
      manager->startProcChain(0, PROCID_ARX);
    });
  }
  ~ManagerRecordTest() override {
    if (manager) onService([&] { manager.reset(); });
    processor->unregisterHandlers(&sink);
  }

  void run(std::function<void(AVSessionManager&)> f) {
    onService([&] { f(*manager); });
  }
  // One statistics step: the audio stream's cumulative counts and jitter,
  // and the shown participant's video stream with its last-frame time.
  void step(uint64_t received, uint64_t lost, uint64_t jitter, uint64_t lastFrame) {
    CollectedStatistics stats;
    SessionStatisticsCache& entry = stats.sessionCache["0"];
    entry.audioRxStreams[1].rtp.r_packets = received;
    entry.audioRxStreams[1].rtp.r_lostPackets = lost;
    entry.audioRxStreams[1].rtp.r_jitter = jitter;
    entry.videoRxStreams[2].decoder.csrc = 64 | 3;
    entry.videoRxStreams[2].decoder.lastGoodFrameTS = lastFrame;
    run([&](AVSessionManager& m) {
      m.onStatisticsUpdated(&stats);
      m.updateSessionStatistics(&stats, 1.0, 1.0);
    });
  }

  CallLevelListener listener;
  CallRecordSink sink;
  std::unique_ptr<AVSessionManager> manager;
};

TEST_F(ManagerRecordTest, StatisticsStepsMoveTheLevelAndFeedTheFreezeAccounting) {
  UILayoutResult layout;
  layout.layoutInfos.resize(1);
  layout.layoutInfos[0].pid = 64;
  layout.layoutInfos[0].layoutState = kLayoutStateReceived;
  run([&](AVSessionManager& m) { m.onLayoutResultChanged(layout); });

  const uint64_t frame = clock->nowMs();
  step(100, 0, 10, frame);
  step(200, 0, 20, frame);  // same grade: not reported again
  clock->advanceMs(2500);
  step(300, 0, 120, frame);  // high jitter; the picture stood still 2.5 s
  EXPECT_EQ(listener.levels, std::vector<uint32_t>({4, 2}));
  run([](AVSessionManager& m) { EXPECT_EQ(m.networkIndicator()->level(), 2); });

  // The manager goes: one record with the freeze figures of the call.
  clock->advanceMs(500);
  onService([&] { manager.reset(); });
  settle();
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  const std::vector<KZPLAT::GenericMap>& freeze = records[0]->getObjectArray("video_freeze");
  ASSERT_EQ(freeze.size(), 1u);
  EXPECT_EQ(freeze[0].getInteger("participant_id"), 64);
  EXPECT_EQ(freeze[0].getInteger("other_freeze_time"), 2500);
  EXPECT_EQ(freeze[0].getInteger("video_time"), 3000);
  EXPECT_EQ(freeze[0].getInteger("layout_freeze_time"), 0);
}

TEST_F(ManagerRecordTest, DestructionPublishesOneRecordWithTheSessionsStatistics) {
  run([](AVSessionManager& m) {
    m.setCDRParam(12, "call-5");
    m.setCDRParam(6, int64_t{0});
    m.startChangeMcuTimer();  // the call's media connected
  });
  step(100, 0, 10, 0);
  clock->advanceMs(1200);
  onService([&] { manager.reset(); });
  settle();
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  const KZPLAT::GenericMap& record = *records[0];
  EXPECT_EQ(record.getString("call_id"), "call-5");
  EXPECT_EQ(record.getString("call_mode"), "audio_video");
  EXPECT_EQ(record.getString("cdr_version"), "1.3.1");
  EXPECT_TRUE(record.getBoolean("last_piece"));
  EXPECT_TRUE(record.getBoolean("call_connect"));
  EXPECT_EQ(record.getInteger("sequence_num"), 0);
  EXPECT_EQ(record.getObject("call_duration").getInteger("duration"), 2);
  EXPECT_FALSE(record.hasKey("media_dual_stream"));
  ASSERT_EQ(record.getType("media"), KZPLAT::GenericMap::kTypeObject);
  const KZPLAT::GenericMap& media = record.getObject("media");
  EXPECT_EQ(media.getInteger("timer"), 2000);
  ASSERT_EQ(media.getType("network"), KZPLAT::GenericMap::kTypeObject);
  // The dictionaries were fed by the statistics step: their sections are there.
  EXPECT_EQ(media.getObject("network").getType("lr"), KZPLAT::GenericMap::kTypeObject);
  EXPECT_EQ(media.getObject("network").getType("bt"), KZPLAT::GenericMap::kTypeObject);
  EXPECT_EQ(logs.count("AVSessionManager_5: handle CDRGEN"), 1u);
}

}  // namespace
}  // namespace KZSERVICE
