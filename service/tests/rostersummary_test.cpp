/*
 * These tests check how a participant map becomes the roster elements of a session, and how
 * sessions and whole summaries answer questions about those elements. The building tests run
 * buildSessionRosters on endpoints, while the others fill the rosters field directly, so a query
 * is tested apart from the building. Summary tests place sessions in a map and check equality,
 * lookup order and the exact text. Each test makes its own values and shares no state with the
 * rest.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/prelayout/RosterSummary.h"

namespace KZSERVICE {
namespace {

// deviceId holds the URI here; building carries it over into the element's callUri.
ParticipantInfo endpoint(uint32_t pid) {
  ParticipantInfo e;
  e.pid = pid;
  e.deviceId = "sip:" + std::to_string(pid);
  return e;
}

// Elements made without an index all share rosterIndex 0, so tests that look at index ranges must
// pass one.
RosterElement element(uint32_t pid, uint32_t index = 0) {
  RosterElement r;
  r.pid = pid;
  r.rosterIndex = index;
  r.callUri = "sip:" + std::to_string(pid);
  return r;
}

// Two results are checked apart: whether the endpoint gets an element, and whether it counts as
// another participant. They can differ: with audio and video both 3 there is no element, but the
// endpoint still counts. With audio 3 and video 1 the element depends on da: set, there is none;
// left unset, there is one.
TEST(RosterBuildingTest, WhichEndpointsGiveElementsAndWhichCountAsOthers) {
  struct Case {
    const char* name;
    std::function<void(ParticipantInfo&)> change;
    bool element;
    bool other;
  };
  const std::vector<Case> cases = {
      {"plain", [](ParticipantInfo&) {}, true, true},
      {"on hold", [](ParticipantInfo& e) { e.hd = true; }, false, false},
      {"recorder", [](ParticipantInfo& e) { e.deviceType = DT_RECORD; }, false, false},
      {"hidden", [](ParticipantInfo& e) { e.hi = "h"; }, false, false},
      {"audio 3, video 3", [](ParticipantInfo& e) { e.audioMute = 3; e.videoMute = 3; }, false, true},
      {"audio 3, video 1, ae text", [](ParticipantInfo& e) { e.audioMute = 3; e.videoMute = 1; e.da = "x"; }, false,
       true},
      {"audio 3, video 1, no ae text", [](ParticipantInfo& e) { e.audioMute = 3; e.videoMute = 1; }, true, true},
      {"audio 1, video 3", [](ParticipantInfo& e) { e.audioMute = 1; e.videoMute = 3; }, true, true},
  };
  for (const Case& c : cases) {
    ParticipantInfo e = endpoint(9);
    c.change(e);
    RostersInSession session(0, 0, 2);
    // Starts false for each case, so a true can only come from the builder.
    bool others = false;
    buildSessionRosters({{9, e}}, session, others);
    EXPECT_EQ(session.rosters.size(), c.element ? 1u : 0u) << c.name;
    EXPECT_EQ(others, c.other) << c.name;
  }
}

TEST(RosterBuildingTest, ElementFieldsComeFromTheEndpointInAscendingParticipantOrder) {
  ParticipantInfo e = endpoint(7);
  e.deviceType = DT_QUORLAN;
  e.displayName = "Seven";
  e.alias = "seven";
  e.index = 3;
  e.ori = 90;
  e.audioMute = 2;  // only the second audio flag: not muted
  // The value 3 comes out as vm:1, while audioMute 2 comes out as am:0.
  e.videoMute = 3;
  e.vmr = 5;
  e.ob = true;
  e.isTel = true;
  e.ff = true;
  e.la = true;
  e.po = true;
  // An element starts with ae on, as the summary text test shows, so only false proves that the
  // value was taken from the endpoint.
  e.ae = false;
  e.extra = "x";
  RostersInSession session(1, 0, 3);
  bool others = false;
  // Participant 7 is listed first on purpose: the element of pid 2 must still come out ahead of
  // it.
  buildSessionRosters({{7, e}, {2, endpoint(2)}}, session, others);
  ASSERT_EQ(session.getRosterCount(), 2u);
  EXPECT_EQ(session.rosters[0].pid, 2u);
  const RosterElement& r = session.rosters[1];
  EXPECT_EQ(toString(r),
            "dt:10,pid:7,ori:90,di:sip:7,dn:Seven,da:seven,mr:5,tl:1,ob:1,ao:1,am:0,vm:1,ae:0,ff:1,rq:1,ri:3,maj:1");
  EXPECT_TRUE(r.contentActive);
  // The text form leaves extraInfo out, so it needs a check of its own.
  EXPECT_EQ(r.extraInfo, "x");
}

// The count comes from the session's total: type 0 takes one off and stops at 0, type 1 reports
// the total unchanged.
TEST(RostersInSessionTest, EndpointCountLeavesOutTheOwnEndpointOfPeopleSessionsOnly) {
  struct Case {
    int32_t type;
    int32_t total;
    int32_t count;
  };
  // A people session whose total is unknown (0) must not report -1: the
  // runners would ask the server for a range of that length.
  for (const Case& c : std::vector<Case>{{0, 5, 4}, {1, 2, 2}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}}) {
    RostersInSession session(3, c.type, c.total);
    // Three elements whatever the total is, which shows that the elements are not what is counted:
    // a total of 5 gives 4.
    session.rosters = {element(1), element(2), element(3)};
    EXPECT_EQ(session.getEndpointCount(), c.count) << c.type << "/" << c.total;
  }
}

// A lone element is the sender. Among several, forceFocus decides first and contentActive second,
// and with neither set there is no sender and the caller's key is left alone.
TEST(RostersInSessionTest, ContentSender) {
  RostersInSession session(2, 1, 2);
  RosterKey key;
  EXPECT_FALSE(session.getContentSender(key));

  session.rosters = {element(4)};
  ASSERT_TRUE(session.getContentSender(key));  // the only one, whatever its flags
  EXPECT_EQ(key.sessionId, 2);
  EXPECT_EQ(key.sessionType, 1);
  EXPECT_EQ(key.callUri, "sip:4");
  EXPECT_EQ(key.pid, 4u);

  session.rosters = {element(5), element(6)};
  // The earlier success filled the key, so it is put back to its defaults before the "untouched"
  // check.
  key = RosterKey();
  EXPECT_FALSE(session.getContentSender(key));
  EXPECT_EQ(key.sessionId, -1) << "untouched";

  session.rosters[0].contentActive = true;
  session.rosters[1].forceFocus = true;
  ASSERT_TRUE(session.getContentSender(key));
  EXPECT_EQ(key.pid, 6u) << "focus beats content activity";
  session.rosters[1].forceFocus = false;
  ASSERT_TRUE(session.getContentSender(key));
  EXPECT_EQ(key.pid, 5u);
}

TEST(RostersInSessionTest, Queries) {
  RostersInSession session(0, 0, 4);
  KZPLAT::LogCapture logs;
  EXPECT_TRUE(session.checkRosterRangeExist("sip:me", {"sip:me"})) << "the own URI needs no element";
  EXPECT_TRUE(logs.contains("PreLayoutManager: RostersInSession checkRosterRangeExist selfUri:sip:me"));
  // The own URI passes, but "sip:4" has no element yet, and one missing URI fails the whole list.
  EXPECT_FALSE(session.checkRosterRangeExist("sip:me", {"sip:me", "sip:4"}));
  EXPECT_TRUE(logs.contains("PreLayoutManager: RostersInSession checkRosterRangeExist roster not exist"));

  // The indexes 0, 1 and 3 leave a gap at 2: the range from 0 up to but not including 2 is
  // complete, the one up to 4 is not. The empty range at 5 passes.
  session.rosters = {element(4, 0), element(8, 1), element(9, 3)};
  session.rosters[1].annotationEnabled = false;
  EXPECT_TRUE(session.checkRosterRangeExist("sip:me", {"sip:4", "sip:9"}));
  EXPECT_TRUE(session.checkIndexRangeExist(0, 2));
  EXPECT_FALSE(session.checkIndexRangeExist(0, 4));
  EXPECT_TRUE(session.checkIndexRangeExist(5, 5));
  EXPECT_EQ(session.getCallUriByPid(8), "sip:8");
  EXPECT_EQ(session.getCallUriByPid(7), "");
  uint32_t pid = 0;
  EXPECT_TRUE(session.getPidByCallUri("sip:9", pid));
  EXPECT_EQ(pid, 9u);
  EXPECT_FALSE(session.getPidByCallUri("sip:7", pid));
  RosterElement found;
  EXPECT_TRUE(session.getParticipant(9, found));
  EXPECT_EQ(found.rosterIndex, 3u);
  EXPECT_FALSE(session.getParticipant(1, found));
  EXPECT_TRUE(session.isAnnotationEnabled(4));
  EXPECT_FALSE(session.isAnnotationEnabled(8));
  // A pid without an element reads as not enabled, just like pid 8 whose flag was cleared.
  EXPECT_FALSE(session.isAnnotationEnabled(1));

  RosterKey a{0, 0, "other", 8};
  // Session and pid decide the match: key a is found although its URI differs. In the next check
  // pid and URI agree but the session does not, and that is no match.
  EXPECT_TRUE(RostersInSession::isRecentSpeaker({RosterKey{1, 0, "", 8}, a}, RosterKey{0, 0, "sip:8", 8}));
  EXPECT_FALSE(RostersInSession::isRecentSpeaker({a}, RosterKey{1, 0, "other", 8}));
}

TEST(RosterSummaryTest, EqualityIgnoresTheOwnUriAndTheSessionType) {
  RosterSummary a;
  a.sessions[0] = RostersInSession(0, 0, 3);
  a.sessions[0].rosters = {element(1)};
  a.selfUri = "sip:me";
  RosterSummary b = a;
  b.selfUri = "sip:other";
  b.sessions[0].sessionType = 1;
  EXPECT_EQ(a, b);
  b.sessions[0].rosters[0].contentActive = true;  // not compared either
  EXPECT_EQ(a, b);
  // The differences made above are still in place and ignored, so the total alone makes the two
  // unequal.
  b.sessions[0].total = 4;
  EXPECT_NE(a, b);
  // Copying a again before each change leaves exactly one difference to blame for the inequality.
  b = a;
  b.sessions[0].rosters[0].displayName = "x";
  EXPECT_NE(a, b);
  b = a;
  // A session with no elements and a total of 0 still counts as a difference.
  b.sessions[1] = RostersInSession(1, 1, 0);
  EXPECT_NE(a, b);
  b = a;
  b.annotationEnabled = true;
  EXPECT_NE(a, b);
}

// Session 1 is stored first, yet session 0 is asked first. Both hold "sip:5", so the lookup
// returns pid 6 from session 0 and not pid 5 from session 1.
TEST(RosterSummaryTest, QueriesAskTheSessionsInAscendingId) {
  RosterSummary summary;
  summary.sessions[1] = RostersInSession(1, 1, 1);
  summary.sessions[1].rosters = {element(5)};
  summary.sessions[0] = RostersInSession(0, 0, 2);
  summary.sessions[0].rosters = {element(6)};
  summary.sessions[0].rosters[0].callUri = "sip:5";  // pid 6 under the URI that pid 5 has in session 1
  EXPECT_TRUE(summary.hasCallUri("sip:5"));
  // The element of pid 6 had its URI replaced, so no session holds this one.
  EXPECT_FALSE(summary.hasCallUri("sip:6"));
  uint32_t pid = 0;
  EXPECT_TRUE(summary.getPidByCallUri("sip:5", pid));
  EXPECT_EQ(pid, 6u);
  EXPECT_FALSE(summary.getPidByCallUri("sip:9", pid));
  // Session 0 has no pid 5, so the search has to go on to session 1.
  EXPECT_EQ(summary.getCallUriByPid(5), "sip:5");
  EXPECT_EQ(summary.getCallUriByPid(9), "");
}

// The whole text is compared, so a change to a label, a separator or the order of fields fails
// here. Sessions print by ascending id although 1 is stored first, and one without elements still
// prints its sid line and a blank line. A session's total does not appear.
TEST(RosterSummaryTest, TextForms) {
  RosterSummary summary;
  summary.callmode = 0;
  summary.subscribeSequence = 7;
  summary.pidNum = 2;
  summary.asPid = 4;
  summary.hasOtherPids = true;
  summary.contentSenderPid = 4;
  summary.contentNum = 1;
  summary.selfPid = 3;
  summary.selfUri = "sip:me";
  summary.sessions[1] = RostersInSession(1, 1, 1);
  summary.sessions[1].rosters = {element(4)};
  summary.sessions[0] = RostersInSession(0, 0, 3);
  EXPECT_EQ(toString(summary),
            "callmode:0, subscribeSequence:7\n"
            "P roster info: pidNum:2, asPid:4, hasOtherPids:1\n"
            "C roster info: recvVideoContent:0, contentSenderPid:4, forceContent:0, contentNum:1, "
            "peopleFollowupContent:0\n"
            "selfPid:3\n"
            "selfUri:sip:me\n"
            "sid:0\n"
            "\n"
            "sid:1\n"
            "\t{dt:-1,pid:4,ori:0,di:sip:4,dn:,da:,mr:0,tl:0,ob:0,ao:0,am:0,vm:0,ae:1,ff:0,rq:0,ri:0,maj:1}\n"
            "\n");
}

}  // namespace
}  // namespace KZSERVICE
