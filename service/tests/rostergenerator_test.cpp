/*
 * Feeds a roster generator with participants, session summaries, call mode, speaker and major
 * session, and checks when it reports and what the reports contain. The roster has a plain and an
 * extended form, each with its own input call, and a recording owner collects both. Reports wait
 * until the call mode is known, and the uiNeedRoster setting decides whether the owner gets
 * rosters or just notices of the participant count. Tests usually look at the newest entry
 * collected, and at the number of entries to show that nothing was sent.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/layout/RosterGenerator.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/AdaptorTestSupport.h"

namespace KZSERVICE {
namespace {

using adaptortest::rosterOf;
using adaptortest::validSummary;
using captest::settings;

// Plays the owner of the generator: it stores each report in order and answers the question for a
// session's type.
class RecordingOwner : public RosterGeneratorCallback {
 public:
  std::vector<RosterInfo> rosters;
  std::vector<RosterInfoEx> rostersEx;
  std::vector<int32_t> notices;
  // Session 1 is of type 1, which these tests use for content; sessions 0 and 2 are of type 0. An
  // unknown session also counts as type 0.
  std::map<int, int> types{{0, 0}, {1, 1}, {2, 0}};

  void onRosterChanged(const RosterInfo& info) override { rosters.push_back(info); }
  void onRosterExChanged(const RosterInfoEx& info) override { rostersEx.push_back(info); }
  void onRosterNotice(int32_t participantsNum) override { notices.push_back(participantsNum); }
  int getSessionType(int sessionId) override { return types.count(sessionId) != 0 ? types[sessionId] : 0; }
};

class RosterGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captest::resetCapabilityWorld();
    // Set after the reset, which could otherwise undo it.
    settings().set(SettingsKey::uiNeedRoster, true);
  }
  void TearDown() override { captest::resetCapabilityWorld(); }

  RecordingOwner owner;
};

TEST_F(RosterGeneratorTest, NothingIsReportedBeforeARosterAndACallMode) {
  RosterGenerator generator(3, &owner);
  KZPLAT::LogCapture log;
  // The roster holds two participants while the summary says 3. The expected number 2 comes from
  // the summary, 3 - 1, as ParticipantNumberRule spells out.
  const SessionParticipants roster{{0, rosterOf({2, 4})}};
  generator.onParticipantsChanged(roster, {{0, validSummary(3)}}, 1);
  generator.onParticipantsChangedEx(roster, {{0, validSummary(3)}}, 1);
  EXPECT_TRUE(owner.rosters.empty() && owner.rostersEx.empty());
  EXPECT_TRUE(log.contains("RGen: info is not initialized"));

  // The mode is the last missing piece. The rosters given earlier were kept, so both forms are now
  // reported without being sent again.
  generator.onCallModeChanged(0);
  ASSERT_EQ(owner.rosters.size(), 1u);
  ASSERT_EQ(owner.rostersEx.size(), 1u);
  EXPECT_EQ(owner.rosters[0].confId, 3);
  EXPECT_EQ(owner.rosters[0].participantsNum, 2);
  EXPECT_EQ(owner.rosters[0].subscribeSequence, 1u);

  // The same roster again is no news.
  generator.onParticipantsChanged(roster, {{0, validSummary(3)}}, 1);
  generator.onParticipantsChangedEx(roster, {{0, validSummary(3)}}, 1);
  EXPECT_EQ(owner.rosters.size(), 1u);
  EXPECT_EQ(owner.rostersEx.size(), 1u);

  // A departure, and the speaker only while present.
  generator.onActiveSpeakerChanged(4);
  EXPECT_EQ(owner.rosters.back().activeSpeakerPid, 4u);
  const SessionParticipants smaller{{0, rosterOf({2})}};
  generator.onParticipantsChanged(smaller, {{0, validSummary(2)}}, 1);
  EXPECT_EQ(owner.rosters.back().peopleElements.count(4), 0u);
  EXPECT_EQ(owner.rosters.back().activeSpeakerPid, 0u);
}

TEST_F(RosterGeneratorTest, HostThatWantsNoRosterGetsNoneUntilItAsks) {
  settings().set(SettingsKey::uiNeedRoster, false);
  RosterGenerator generator(0, &owner);
  generator.onCallModeChanged(0);
  generator.onParticipantsChanged({{0, rosterOf({2})}}, {}, 0);
  EXPECT_TRUE(owner.rosters.empty());
  // Answers with the roster stored so far, although neither the call mode nor the new participants
  // led to a report.
  generator.requestRoster();
  EXPECT_EQ(owner.rosters.size(), 1u) << "an explicit request is always answered";
  generator.update(true);
  EXPECT_EQ(owner.rosters.size(), 2u);
}

TEST_F(RosterGeneratorTest, HostWithoutRostersIsNoticedOfEachNewParticipantCount) {
  settings().set(SettingsKey::uiNeedRoster, false);
  RosterGenerator generator(0, &owner);
  generator.onParticipantsChanged({{0, rosterOf({2, 4})}}, {}, 0);
  EXPECT_TRUE(owner.notices.empty()) << "nothing before the call mode is known";
  generator.onCallModeChanged(0);
  // The same two participants as before the mode was known. Their count may be noticed once, and
  // the speaker change that follows leaves it at 2, so the next notice is the 3.
  generator.onParticipantsChanged({{0, rosterOf({2, 4})}}, {}, 1);
  generator.onActiveSpeakerChanged(4);
  generator.onParticipantsChanged({{0, rosterOf({2, 4, 6})}}, {}, 2);
  EXPECT_EQ(owner.notices, (std::vector<int32_t>{2, 3})) << "once per count, not per roster change";
  EXPECT_TRUE(owner.rosters.empty());
  // From here on the owner takes rosters, so the drop to one participant arrives as a roster and
  // not as a notice.
  generator.update(true);
  generator.onParticipantsChanged({{0, rosterOf({2})}}, {}, 3);
  EXPECT_EQ(owner.notices.size(), 2u) << "a host that takes rosters gets no notice";
  EXPECT_EQ(owner.rosters.back().participantsNum, 1);
}

TEST_F(RosterGeneratorTest, ContentParticipantsInBothForms) {
  RosterGenerator generator(0, &owner);
  generator.onCallModeChanged(0);
  // Participant 6 is present in the content session only. The plain form lists it one higher, as
  // 7, while the extended form keeps it as 6 under session 1.
  SessionParticipants roster{{0, rosterOf({2, 4})}, {1, rosterOf({6})}};
  // Marks 6 as the one sending content. Both forms derive their content sender from it, but only
  // the extended form also shows the flag on the element.
  roster[1][6].la = true;
  const SessionRosterSummaries summaries{{0, validSummary(3)}, {1, validSummary(1)}};
  generator.onParticipantsChanged(roster, summaries, 0);
  generator.onParticipantsChangedEx(roster, summaries, 0);
  const RosterInfo& plain = owner.rosters.back();
  ASSERT_EQ(plain.contentElements.count(7), 1u);
  EXPECT_EQ(plain.contentElements.at(7).pid, 7u);
  EXPECT_FALSE(plain.contentElements.at(7).contentActive) << "the plain form leaves the sending flag out";
  EXPECT_EQ(plain.contentSenderPid, 7u);
  EXPECT_TRUE(plain.recvingVideoContent);
  EXPECT_EQ(plain.contentTotalNum, 1);
  const RosterInfoEx& extended = owner.rostersEx.back();
  ASSERT_EQ(extended.sessionElements.at(1).count(6), 1u);
  EXPECT_TRUE(extended.sessionElements.at(1).at(6).contentActive);
  EXPECT_EQ(extended.contentSenderPid, 6u);

  // The conference says the content stopped.
  SessionRosterSummaries stopped = summaries;
  // The roster still contains 6 with its flag set. The summary takes precedence and clears both
  // the sender and the receiving state.
  stopped[1].contentStoppedUnlessForced = true;
  generator.onParticipantsChanged(roster, stopped, 0);
  EXPECT_EQ(owner.rosters.back().contentSenderPid, 0u);
  EXPECT_FALSE(owner.rosters.back().recvingVideoContent);
}

TEST_F(RosterGeneratorTest, MajorSessionMarksTheParticipantsOtherElements) {
  RosterGenerator generator(0, &owner);
  generator.onCallModeChanged(0);
  // Participant 2 is in two sessions and 8 in one, so the test can tell a change for one
  // participant from a change for a whole session.
  const SessionParticipants roster{{0, rosterOf({2})}, {2, rosterOf({2, 8})}};
  generator.onParticipantsChangedEx(roster, {}, 0);
  EXPECT_FALSE(owner.rostersEx.back().sessionElements.at(2).at(2).maj) << "only sessions 0 and 1 start major";
  EXPECT_EQ(generator.findParticipantByCallUrl("sip:8"), 8u);
  EXPECT_EQ(generator.findParticipantByCallUrl("sip:9"), 0u);

  // Moving the major session of 2 to session 2 has to clear its flag in session 0, so that one
  // participant is not major twice.
  generator.onMajorSessionChanged(2, 2);
  const RosterInfoEx& info = owner.rostersEx.back();
  EXPECT_FALSE(info.sessionElements.at(0).at(2).maj);
  EXPECT_TRUE(info.sessionElements.at(2).at(2).maj);
  EXPECT_FALSE(info.sessionElements.at(2).at(8).maj) << "other participants keep their flag";

  const size_t reports = owner.rostersEx.size();
  // Participant 2 has no element in session 5. Accepting it would leave the participant without
  // any major element.
  generator.onMajorSessionChanged(2, 5);
  EXPECT_EQ(owner.rostersEx.size(), reports) << "an unknown major session changes nothing";
  // The flag survives the next roster.
  generator.onParticipantsChangedEx(roster, {}, 0);
  EXPECT_TRUE(owner.rostersEx.back().sessionElements.at(2).at(2).maj);
}

TEST_F(RosterGeneratorTest, ParticipantNumberRule) {
  struct Case {
    const char* machine;
    bool valid;
    int32_t number;
    size_t laidOut;
    int32_t expected;
  };
  // Normally a valid number is reported less one, so 6 gives 5. If that leaves nothing, as with 1
  // or 0, or if the number is not valid, the laid-out participants are counted.
  // "WinDispatcherClient" takes the number as it is, 6, and falls back to the count for 0.
  const Case cases[] = {
      {"", true, 6, 3, 5},
      {"", false, 6, 3, 3},
      {"", true, 0, 3, 3},  // a valid 0 takes the fall-backs, never -1
      {"", true, 0, 0, 0},
      {"", true, 1, 2, 2},
      {"WinDispatcherClient", true, 6, 3, 6},
      {"WinDispatcherClient", true, 0, 2, 2},
  };
  for (const Case& c : cases) {
    settings().set(SettingsKey::KEY_VESK_MACHINE_TYPE, c.machine);
    // Empties the lists of the previous row. The owner keeps its address, and the generator is
    // built afresh below so that it carries no roster over.
    owner = RecordingOwner();
    RosterGenerator generator(0, &owner);
    generator.onCallModeChanged(0);
    ParticipantMap people;
    for (uint32_t pid = 1; pid <= c.laidOut; ++pid) people[pid] = layouttest::participant(pid, "u");
    SessionRosterSummary summary;
    summary.hasValidNum = c.valid;
    summary.participantNum = c.number;
    generator.onParticipantsChanged({{0, people}}, {{0, summary}}, 0);
    generator.onParticipantsChangedEx({{0, people}}, {{0, summary}}, 0);
    ASSERT_FALSE(owner.rosters.empty());
    EXPECT_EQ(owner.rosters.back().participantsNum, c.expected) << c.machine << " " << c.number;
    EXPECT_EQ(generator.infoEx().participantsNum, c.expected) << c.machine << " " << c.number;
  }
}

TEST(LaidOutCountTest, MuteAndVisibilityFilters) {
  // Participants 1, 2, 3 and 5 drop out, which leaves 4, 6 and 7 and so the expected 3.
  ParticipantMap map = rosterOf({1, 2, 3, 4, 5, 6, 7});
  map[1].hi = "hidden";
  map[2].deviceType = DT_RECORD;
  map[3].audioMute = 3;
  map[3].videoMute = 3;
  map[4].audioMute = 3;
  map[4].videoMute = 3;
  map[4].deviceType = DT_DESKTOP;  // never left out for being fully muted
  // The video of 5 is not muted to the level that drops 3, but together with the da value it is
  // still left out.
  map[5].audioMute = 3;
  map[5].videoMute = 1;
  map[5].da = "x";
  map[6].hd = true;  // on hold: still counted
  EXPECT_EQ(countLaidOutParticipants(map), 3);
}

}  // namespace
}  // namespace KZSERVICE
