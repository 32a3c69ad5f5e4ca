/*
 * These tests feed a RosterManager hand-made participant maps and check the summaries it reports
 * to its owner and the order in which it returns roster keys. Participants go in through
 * onParticipantsChanged, mostly by way of the fixture's roster(). Results come back as recorded
 * summaries, or as sorted keys cut down to their pids. Ordering has a memory: a new order builds
 * on the one before it, so the sequence of calls inside a test is part of what it checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/prelayout/RosterManager.h"
#include "service/tests/LayoutTestSupport.h"

namespace KZSERVICE {
namespace {

// Keeps a copy of each report in order, so a test can show from an unchanged size that a call
// reported nothing.
class RecordingRosterOwner : public IRosterManagerCallback {
 public:
  std::vector<RosterSummary> summaries;
  void onRosterInfoChanged(const RosterSummary& summary) override { summaries.push_back(summary); }
};

// The URI follows from the pid, 50 giving "sip:50", so expected URIs can be written down without a
// lookup.
ParticipantInfo rosterEndpoint(uint32_t pid, uint32_t index = 0) {
  ParticipantInfo p = layouttest::participant(pid, "sip:" + std::to_string(pid));
  p.index = index;
  return p;
}

// Each index equals its pid, so an index window in a test can be read as a range of pids.
ParticipantMap rosterEndpoints(std::initializer_list<uint32_t> pids) {
  ParticipantMap map;
  for (uint32_t pid : pids) map[pid] = rosterEndpoint(pid, pid);
  return map;
}

std::vector<uint32_t> keyPids(const std::vector<RosterKey>& keys) {
  std::vector<uint32_t> pids;
  for (const RosterKey& key : keys) pids.push_back(key.pid);
  return pids;
}

// The queue stays stopped: the history's timer never runs; everything runs
// on the test's thread.
class RosterManagerTest : public layouttest::LayoutTest {
 protected:
  void SetUp() override {
    layouttest::LayoutTest::SetUp();
    // The codec resource singleton is set up before the manager is built and reset after the
    // manager is gone, so the manager never runs without it.
    CodecResourceManager::initInstance(nullptr, probe, [](int, int, int) {})->reloadSettings(true);
    manager = std::make_unique<RosterManager>(&queue, &owner);
    SessionMuteState people;
    SessionMuteState content;
    content.sid = 1;
    content.sType = 1;
    manager->updateSessions({{0, people}, {1, content}});
  }
  void TearDown() override {
    // Must come before resetForTest(), for the reason given in SetUp.
    manager.reset();
    CodecResourceManager::resetForTest();
    layouttest::LayoutTest::TearDown();
  }
  // A negative total means "derive it": the number of people plus one for the own endpoint, so six
  // people give 7. The sequence number is fixed at 1, so successive calls differ only in their
  // participants and totals.
  void roster(const ParticipantMap& people, const ParticipantMap& content = {}, int32_t total = -1) {
    RosterManager::EndpointStates states;
    states[0].total = total >= 0 ? total : static_cast<int32_t>(people.size()) + 1;
    states[1].total = static_cast<int32_t>(content.size());
    manager->onParticipantsChanged({{0, people}, {1, content}}, states, 1);
  }
  std::vector<uint32_t> sortedA(const RosterManager::ForcedCallUris& forced = {}) {
    std::vector<RosterKey> sorted;
    manager->getSortedRosterKeys(forced, sorted);
    return keyPids(sorted);
  }

  captest::FakeCapabilityProbe probe;
  KZPLAT::WorkQueue queue{"KZSRV_PROC"};
  RecordingRosterOwner owner;
  // Declared last and so destroyed first, ahead of the queue and the owner whose addresses it was
  // given.
  std::unique_ptr<RosterManager> manager;
};

TEST_F(RosterManagerTest, SummaryIdentityCountsAndContent) {
  RosterManager::EndpointStates states;
  // The people total includes the own endpoint, so 4 is reported as pidNum 3, while the content
  // total of 1 is reported as it is.
  states[0].total = 4;
  states[0].self = rosterEndpoint(50);
  states[1].total = 1;
  ParticipantMap content = rosterEndpoints({6});
  content[6].la = true;
  manager->onParticipantsChanged({{0, rosterEndpoints({2, 4, 8})}, {1, content}}, states, 7);
  ASSERT_EQ(owner.summaries.size(), 1u);
  const RosterSummary& summary = owner.summaries.back();
  EXPECT_EQ(summary.selfPid, 50u);
  EXPECT_EQ(summary.selfUri, "sip:50");
  EXPECT_EQ(summary.pidNum, 3u) << "three people besides the own endpoint";
  EXPECT_EQ(summary.contentNum, 1u);
  EXPECT_EQ(summary.contentSenderPid, 6u);
  EXPECT_EQ(summary.subscribeSequence, 7u);
  EXPECT_EQ(manager->getPeopleCount(), 3);
  EXPECT_EQ(manager->getRosterCount(), 4u);
  RosterKey sender;
  ASSERT_TRUE(manager->getContentSender(sender));
  EXPECT_EQ(sender.pid, 6u);

  // Unchanged: no report. The own endpoint sending content: none received.
  manager->onParticipantsChanged({{0, rosterEndpoints({2, 4, 8})}, {1, content}}, states, 7);
  EXPECT_EQ(owner.summaries.size(), 1u);
  // Participant 6 stays in the content map with la set, yet the flag on the own endpoint wins: the
  // sender pid drops to 0 and forceContent is set.
  states[1].self.ff = true;
  manager->onParticipantsChanged({{0, rosterEndpoints({2, 4, 8})}, {1, content}}, states, 7);
  ASSERT_EQ(owner.summaries.size(), 2u);
  EXPECT_EQ(owner.summaries.back().contentSenderPid, 0u);
  EXPECT_TRUE(owner.summaries.back().forceContent);

  KZPLAT::LogCapture log;
  // Session 9 was never registered, so the call leaves a log line and no third summary.
  manager->onActiveSpeakerChanged(9, 2);
  EXPECT_TRUE(log.contains("session id not exist, cannot update activespeaker. sid:9, pid:2"));
  EXPECT_EQ(owner.summaries.size(), 2u);
  manager->onActiveSpeakerChanged(0, 4);
  EXPECT_EQ(owner.summaries.back().asPid, 4u);
  EXPECT_TRUE(manager->isLatestActiveSpeaker(0, 4));
}

// Blocks follow ascending category number behind the pinned key. In the first ordering each block
// holds one participant: 10 pinned, then 8, 6, 2, 4 and 12. One manager serves all stages, so each
// starts from the order the last one left.
TEST_F(RosterManagerTest, OrderingCategoriesAndTheCache) {
  ParticipantMap people = rosterEndpoints({2, 4, 6, 8, 10, 12});
  people[4].audioMute = 1;          // category 6
  people[6].deviceType = DT_QUORLAN;  // category 4
  people[8].ff = true;              // category 2
  people[12].videoMute = 1;
  people[12].audioMute = 1;  // category 8
  roster(people);
  // First ordering: plain concatenation; pinned first.
  EXPECT_EQ(sortedA({{0, {"sip:10"}}}), (std::vector<uint32_t>{10, 8, 6, 2, 4, 12}));

  // 2 leaves the unmuted block; 10 is no longer pinned and joins it.
  people.erase(2);
  roster(people);
  EXPECT_EQ(sortedA(), (std::vector<uint32_t>{8, 6, 10, 4, 12}));

  // The newest speaker takes position 0 once nothing is ahead of it; a key
  // of the same session and URI under another pid counts as the same.
  manager->onActiveSpeakerChanged(0, 12);
  // With ff cleared, 8 no longer stands ahead of the speaker, and 12 leads although its audio and
  // video are both muted.
  people[8].ff = false;
  roster(people);
  EXPECT_EQ(sortedA().front(), 12u);
  ParticipantMap renamed = people;
  ParticipantInfo moved = renamed[12];
  renamed.erase(12);
  moved.pid = 14;
  moved.index = 14;
  renamed[14] = moved;  // same call URI "sip:12"
  roster(renamed);
  manager->onActiveSpeakerChanged(0, 14);
  EXPECT_EQ(sortedA().front(), 14u);
}

// The window form takes a first index and a length: 10 and 4 cover indexes 10 to 13. Slots 11 and
// 13 have no participant and hold a key with session id -1, and whoever lies outside the window
// goes to the sorted list.
TEST_F(RosterManagerTest, WindowAndListedForms) {
  roster(rosterEndpoints({10, 12, 20, 30}));
  std::vector<RosterKey> page;
  std::vector<RosterKey> sorted;
  manager->getSortedRosterKeys(10, 4, {}, page, sorted);
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(page[0].pid, 10u);
  EXPECT_EQ(page[1].sessionId, -1);
  EXPECT_EQ(page[2].pid, 12u);
  EXPECT_EQ(page[3].sessionId, -1);
  EXPECT_EQ(keyPids(sorted), (std::vector<uint32_t>{20, 30}));

  // A window near the top of the index range does not wrap.
  manager->getSortedRosterKeys(0xFFFFFFFEu, 4, {}, page, sorted);
  // In 32 bits 0xFFFFFFFE + 4 wraps to 2. No participant has an index that high, so all four must
  // land in the sorted list.
  EXPECT_EQ(keyPids(sorted).size(), 4u);

  std::vector<RosterKey> listed;
  manager->getSortedRosterKeys({"sip:30", "sip:12"}, {}, listed, sorted);
  EXPECT_EQ(keyPids(listed), (std::vector<uint32_t>{12, 30})) << "roster order";
  EXPECT_EQ(keyPids(sorted).size(), 2u);

  // The end index is exclusive: 10 to 11 needs only index 10, while 10 to 13 fails because 11 is
  // missing. An empty range holds even where nobody sits.
  EXPECT_TRUE(manager->checkRosterRangeExist(5, 5));
  EXPECT_TRUE(manager->checkRosterRangeExist(10, 11));
  EXPECT_FALSE(manager->checkRosterRangeExist(10, 13));
}

// Random rosters and changes: every ordering is a permutation of the
// participants, and one that stays in its category keeps its position while
// the position lies in the category's new block.
TEST_F(RosterManagerTest, OrderingPropertiesOnRandomRosters) {
  // The seed is fixed and the generator's raw output is used, so a failing round comes back on
  // every run.
  std::mt19937 random(20261212);
  ParticipantMap people;
  std::map<uint32_t, int> previousCategory;
  std::map<uint32_t, size_t> previousPosition;
  for (int round = 0; round < 200; ++round) {
    for (int change = 0; change < 3; ++change) {
      // Even pids from 2 to 80: few enough that later changes often hit a participant already
      // present and move it to another category.
      const uint32_t pid = 2 * (1 + random() % 40);
      if (random() % 4 == 0) {
        people.erase(pid);
      } else {
        ParticipantInfo p = rosterEndpoint(pid, pid);
        p.audioMute = random() % 2;
        p.videoMute = random() % 2;
        people[pid] = p;
      }
    }
    roster(people);
    const std::vector<uint32_t> order = sortedA();
    std::vector<uint32_t> expected;
    for (const auto& [pid, p] : people) expected.push_back(pid);
    std::vector<uint32_t> sortedOrder = order;
    std::sort(sortedOrder.begin(), sortedOrder.end());
    // The map yields pids in ascending order, so one comparison catches lost, extra and duplicated
    // keys.
    ASSERT_EQ(sortedOrder, expected) << "round " << round;

    // Numbers the four mute combinations 0 to 3. The test only compares these for equality, so
    // they need not match the manager's own categories.
    auto categoryOf = [&](uint32_t pid) {
      const ParticipantInfo& p = people.at(pid);
      return (p.audioMute ? 1 : 0) + (p.videoMute ? 2 : 0);
    };
    std::map<int, std::pair<size_t, size_t>> blocks;  // category -> [first, last]
    for (size_t i = 0; i < order.size(); ++i) {
      // A category seen before is not inserted again, and only its last position moves on.
      // Categories 0, 0, 1 give the blocks [0, 1] and [2, 2].
      auto [it, fresh] = blocks.emplace(categoryOf(order[i]), std::make_pair(i, i));
      if (!fresh) it->second.second = i;
    }
    for (size_t i = 0; i < order.size(); ++i) {
      const uint32_t pid = order[i];
      const int category = categoryOf(pid);
      auto before = previousPosition.find(pid);
      // Newcomers and participants that changed category may go anywhere in their block, so they
      // are skipped.
      if (before == previousPosition.end() || previousCategory[pid] != category) continue;
      const auto& block = blocks[category];
      // If a participant was at 5 and its block now spans 2 to 4, the old position is out of reach
      // and nothing is demanded.
      if (before->second >= block.first && before->second <= block.second) {
        EXPECT_EQ(i, before->second) << "round " << round << " pid " << pid;
      }
    }
    // Rebuilt from nothing each round, so a participant that left and comes back later counts as
    // new.
    previousPosition.clear();
    previousCategory.clear();
    for (size_t i = 0; i < order.size(); ++i) {
      previousPosition[order[i]] = i;
      previousCategory[order[i]] = categoryOf(order[i]);
    }
  }
}

}  // namespace
}  // namespace KZSERVICE
