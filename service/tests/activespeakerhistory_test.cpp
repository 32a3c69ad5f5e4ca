#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/prelayout/ActiveSpeakerHistoryManager.h"

namespace KZSERVICE {
namespace {

RosterKey speaker(uint32_t pid, int32_t sessionId = 0) {
  return RosterKey{sessionId, 0, "sip:" + std::to_string(pid), pid};
}

std::vector<uint32_t> pidsOf(const std::vector<RosterKey>& keys) {
  std::vector<uint32_t> pids;
  for (const RosterKey& key : keys) pids.push_back(key.pid);
  return pids;
}

class ActiveSpeakerHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { queue.start(1); }
  void TearDown() override {
    history.reset();
    queue.stop();
  }
  // Moves the clock on and lets the due timers run on the queue.
  void advance(uint64_t ms) {
    clock.advanceMs(ms);
    queue.settleTimersForTest();
    struct Noop {
      void run() {}
    } noop;
    queue.postAndWait("&Noop::run", false, &noop, &Noop::run);
  }
  // Every history entry, newest first, read through the recent-speaker
  // view with a maximum of three.
  std::vector<uint32_t> recent() { return pidsOf(history->getRecentSpeakers()); }

  // The clock goes in before the queue starts and out after it stopped.
  KZPLAT::ManualClock clock;
  KZPLAT::WorkQueue queue{"KZSRV_PROC"};
  std::unique_ptr<ActiveSpeakerHistoryManager> history = std::make_unique<ActiveSpeakerHistoryManager>(&queue);
};

TEST_F(ActiveSpeakerHistoryTest, NewestFirstOneEntryPerParticipantAndTrimmedToTheMaximum) {
  history->addActiveSpeaker(speaker(1));
  history->addActiveSpeaker(speaker(2));
  history->addActiveSpeaker(speaker(1));
  EXPECT_EQ(recent(), (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(history->isLatestActiveSpeaker(speaker(1)));
  EXPECT_TRUE(history->isLatestActiveSpeaker(0, 1));
  EXPECT_FALSE(history->isLatestActiveSpeaker(1, 1)) << "another session";
  EXPECT_FALSE(history->isLatestActiveSpeaker(speaker(2)));

  history->setMaxSize(2);
  history->addActiveSpeaker(speaker(3));
  EXPECT_EQ(recent(), (std::vector<uint32_t>{3, 1}));

  history->setMaxSize(10);
  for (uint32_t pid = 4; pid <= 8; ++pid) history->addActiveSpeaker(speaker(pid));
  EXPECT_EQ(recent(), (std::vector<uint32_t>{8, 7, 6})) << "at most three recent speakers";
}

TEST_F(ActiveSpeakerHistoryTest, AgingRemovesSilentSpeakersButNeverTheLastEntry) {
  history->addActiveSpeaker(speaker(2));  // B, older
  advance(50000);
  history->addActiveSpeaker(speaker(1));  // A, newest
  advance(130000);                        // 180 s: B exactly three minutes silent, kept
  EXPECT_EQ(recent(), (std::vector<uint32_t>{1, 2}));
  advance(30000);  // the timer at 210 s: B silent 210 s, A 160 s
  EXPECT_EQ(recent(), (std::vector<uint32_t>{1}));
  advance(600000);
  EXPECT_EQ(recent(), (std::vector<uint32_t>{1})) << "the last entry stays however old";
}

TEST_F(ActiveSpeakerHistoryTest, TheNewestIsRemovedFirstWhenAllAreSilent) {
  history->addActiveSpeaker(speaker(2));  // B
  advance(10000);
  history->addActiveSpeaker(speaker(1));  // A, newest
  advance(200000);                        // both silent beyond three minutes
  EXPECT_EQ(recent(), (std::vector<uint32_t>{2})) << "A goes, then the walk stops with one entry";
}

TEST_F(ActiveSpeakerHistoryTest, DepartedParticipantsLeave) {
  history->addActiveSpeaker(speaker(1));
  history->addActiveSpeaker(speaker(2));
  history->addActiveSpeaker(speaker(3));
  RosterSummary summary;
  summary.sessions[0] = RostersInSession(0, 0, 3);
  RosterElement stays;
  stays.callUri = "sip:2";
  summary.sessions[0].rosters = {stays};
  history->onRosterInfoChanged(summary);
  EXPECT_EQ(recent(), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(history->isLatestActiveSpeaker(speaker(2)));
}

}  // namespace
}  // namespace KZSERVICE
