// The conference object on a real "KZSRV_PROC" under the test clock, with
// its real layout fronts, real AV sessions, a recording controller and a
// recording listener.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gandar/source/ProcChainParams.h"
#include "kzplat/src/Utils.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/ProcChainManager.h"
#include "service/tests/ConferenceManagerTestSupport.h"
#include "service/tests/MediaKeyTestSupport.h"
#include "service/tests/ProcChainFakes.h"

namespace KZSERVICE {
namespace {

using confmgrtest::confMgrNum;
using confmgrtest::RecordingGanController;

// Every record built here carries this index, and the expected strings below spell it out as
// "Conf_7" or as the first figure in "ctl.mute(7,". Changing the value means changing those
// literals too.
constexpr int32_t conferenceTestIndex = 7;

// Records the events the conference raises for others.
struct ConferenceTestEvents {
  // Borrowed from the fixture. Both handlers use it without a null check, so it has to be set
  // before they are registered.
  confmgrtest::ConfMgrLog* log = nullptr;
  // The reason is logged as it arrives, giving lines such as "drop(7,stopWatch)". An event that
  // lacks the parameter adds no line, so a test that expects a drop fails in that case too.
  void drop(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    DropCallParam param;
    if (event.args.getParam(kMsgDropCall, &param)) log->add("drop(" + confMgrNum(param.callIndex) + "," + param.reason + ")");
  }
  void faceDetect(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    AIFaceDetectEnableReport param;
    if (event.args.getParam(kMsgAIFaceDetectEnableReport, &param)) {
      log->add("faceDetect(" + confMgrNum(param.callIndex) + "," + confMgrNum(param.enable) + ")");
    }
  }
};

// The receive quality the layout front would measure, as the test sets it.
class ConferenceWithSetQuality : public Conference {
 public:
  using Conference::Conference;
  // One map for each report, keyed by the session id as text: "0" for people and "1" for content.
  // An empty vector stands for a report with no figures at all.
  std::vector<std::map<std::string, double>> ratios;
  // The test moves this by hand. It wraps around the list: with two maps, reports 0, 1, 2, 3 read
  // maps 0, 1, 0, 1, and with a single map each report reads the same one.
  size_t next = 0;
  // Opens the protected freeze tracker for reading, so that a test can check what a stream list
  // left in it.
  const VideoFreezeTracker& freezes() const { return _videoFreeze; }

 protected:
  std::map<std::string, double> receiveQuality(const StatisticsSnapshot&) const override {
    return ratios.empty() ? std::map<std::string, double>{} : ratios[next % ratios.size()];
  }
};

// The conference is not created in SetUp. Each test calls make() itself, which leaves room to
// write settings that the conference reads while it is constructed.
class ConferenceTest : public confmgrtest::ConfMgrFixture {
 protected:
  // The base set-up comes first because the processor used below belongs to it, and the log
  // pointer is filled in before a handler could need it.
  void SetUp() override {
    ConfMgrFixture::SetUp();
    events.log = &log;
    processor->registerHandler(&events, kMsgDropCall, &ConferenceTestEvents::drop);
    processor->registerHandler(&events, kMsgAIFaceDetectEnableReport, &ConferenceTestEvents::faceDetect);
  }
  // The conference goes first, while the processor, listener and controller it points to still
  // exist. The handlers are removed after that, so an event handled during destruction can still
  // be recorded.
  void TearDown() override {
    destroy();
    processor->unregisterHandlers(&events);
    ConfMgrFixture::TearDown();
  }
  // The conference receives plain pointers to the processor, the listener and the controller and
  // does not own them, so all three must outlive it.
  void make() {
    onService([&] {
      conference = std::make_unique<ConferenceWithSetQuality>(conferenceTestIndex, processor.get(), &listener,
                                                              &controller);
    });
  }
  // The null check lets a test destroy the conference halfway to look at the result, and lets
  // TearDown call this again without harm.
  void destroy() {
    if (conference) onService([&] { conference.reset(); });
  }
  // The record is stored under the event's own name unless a key is given. The key matters for
  // events whose handler looks the record up under another name, as the bulk roster does.
  template <class T>
  void raise(const char* name, const T& record, const char* key = nullptr) {
    KZPLAT::Event event(name);
    event.args.setParam(key ? key : name, record);
    publish(event);
  }
  // Settling after the clock has moved lets the work of timers that came due finish, so the checks
  // that follow can see its effect.
  void advance(uint64_t ms) {
    clock->advanceMs(ms);
    settle();
  }
  static ParticipantInfo endpoint(uint32_t pid, const std::string& uri) {
    ParticipantInfo info;
    info.pid = pid;
    info.deviceId = uri;
    info.displayName = "n" + std::to_string(pid);
    return info;
  }
  // A session id of -1 means "the same number as the kind", so epMap(1, {}) describes session 1
  // with type 1. Passing an id of its own, such as 5 with kind 0, builds a map whose session does
  // not match a known one.
  static UdpRosterParam epMap(int32_t kind, std::vector<ParticipantInfo> entries, int32_t confId = conferenceTestIndex,
                              int32_t sessionId = -1) {
    UdpRosterParam map;
    map.confId = confId;
    map.sessionId = sessionId < 0 ? kind : sessionId;
    map.sType = kind;
    // The size has to be read before the entries are moved away on the next line, otherwise the
    // total could come out as zero.
    map.total = static_cast<uint32_t>(entries.size());
    map.entries = std::move(entries);
    return map;
  }
  // Counts the log lines written when a participant map is applied. Other calls, such as
  // prepareCallMode(6), write the same line, so tests compare against a count taken earlier and
  // not against zero.
  size_t applied() const { return logs.count("LMA::onParticipantsChanged()"); }
  // The controller writes into the shared log with a "ctl." prefix. Callers include the opening
  // bracket in the name, which keeps "mute(" from matching a longer method name.
  std::vector<std::string> controllerCalls(const std::string& name) const { return log.starting("ctl." + name); }

  // Declared before the conference, so that it is destroyed after it.
  RecordingGanController controller{&log};
  ConferenceTestEvents events;
  std::unique_ptr<ConferenceWithSetQuality> conference;
};

// ---- Construction and destruction -------------------------------------------------------------

TEST_F(ConferenceTest, FreshConferenceHasBothSessionsKnownToBothFronts) {
  make();
  onService([&] {
    // ASSERT guards the pointers used just below. Inside a lambda it returns from the lambda only,
    // so the log check at the end of the test still runs.
    ASSERT_NE(conference->findAVSession(0), nullptr);
    ASSERT_NE(conference->findAVSession(1), nullptr);
    EXPECT_EQ(conference->findAVSession(0)->getSessionType(), 0);
    EXPECT_EQ(conference->findAVSession(1)->getSessionType(), 1);
    EXPECT_EQ(conference->layoutAdaptor().managers().count(0), 1u);
    EXPECT_EQ(conference->layoutAdaptor().managers().count(1), 1u);
    EXPECT_NE(conference->videoOutAdaptor().getManager(0), nullptr);
    EXPECT_NE(conference->videoOutAdaptor().getManager(1), nullptr);
    EXPECT_EQ(conference->getDualStreamType(), 4);
    EXPECT_FALSE(conference->isPreLayoutEnabled());
    EXPECT_EQ(conference->getConfMgmtState().isMuteSpeaker, "keep");
  });
  EXPECT_TRUE(logs.contains("Conf_7: constuct, this = "));
}

TEST_F(ConferenceTest, DestructionCancelsThePendingMapUpdateAndTellsEachSessionOnce) {
  make();
  // An empty content map is held back and not applied at once, which leaves exactly the pending
  // timer this test needs.
  raise(kMsgUdpRosterReceived, epMap(1, {}));
  bool pending = false;
  onService([&] { pending = conference->hasPendingRosterUpdate(); });
  ASSERT_TRUE(pending);
  // Taken while the map is still waiting, so a later increase could only come from the held map
  // being applied after all.
  const size_t before = applied();
  destroy();
  // Two lines in total and one for each session id: this rules out one session being told twice
  // while the other is missed.
  EXPECT_EQ(logs.count("LMA::onAVSessionDestoried()"), 2u);
  EXPECT_EQ(logs.count("sessioinId:0"), 1u);
  EXPECT_EQ(logs.count("sessioinId:1"), 1u);
  EXPECT_EQ(logs.count("LMA::willDestoried()"), 1u);
  // A timer left behind would run on the freed conference (ASan).
  advance(1000);
  EXPECT_EQ(applied(), before);
  EXPECT_TRUE(logs.contains("Conf_7: destuct, this = "));
}

// ---- Chains ---------------------------------------------------------------------------------

TEST_F(ConferenceTest, ChainParametersReachTheFrontsAndContentSendGetsTheLongQueue) {
  make();
  SDKSettingsManager::getInstance().settings().set(SettingsKey::uri, "me@vesk");
  CallInfo info;
  info.remoteUri = "mcu@vesk";
  // The call info is set before the chains open, because the remote URI must already be known when
  // the decoder parameters are logged with "peeruri:".
  onService([&] { conference->setCallInfo(info); });
  onService([&] {
    Gandar::VideoPeopleParams people;
    people.networkParams._remoteIP = "10.0.0.1";
    people.networkParams._remotePort = 5000;
    Gandar::ContentVideoParams content;
    content.networkParams._remoteIP = "10.0.0.2";
    content.networkParams._remotePort = 6000;
    // Chain 2 is people video send on session 0, chain 4 is content video send and chain 5 content
    // video receive, both on session 1. keyed() adds a media key, without which the open would be
    // refused.
    conference->procChainOpen(2, mediakeytest::keyed(people));
    conference->procChainOpen(4, mediakeytest::keyed(content));
    Gandar::ContentVideoParams receive;
    receive.networkParams._remoteIP = "10.0.0.3";
    conference->procChainOpen(5, mediakeytest::keyed(receive));
  });
  onService([&] {
    ProcChainParamGroup people;
    conference->findAVSession(0)->getProcChainParams(people);
    ProcChainParamGroup content;
    conference->findAVSession(1)->getProcChainParams(content);
    // None of the opened parameters set a queue length, so both figures are supplied on the way:
    // 500 for people and 3000 for content.
    EXPECT_EQ(people.videoSend.basic.maxPacketSendingQueueLen, 500);
    EXPECT_EQ(content.videoSend.basic.maxPacketSendingQueueLen, 3000);
  });
  EXPECT_TRUE(logs.contains("LMA::updateDecoderParam()"));
  EXPECT_TRUE(logs.contains("peeruri:mcu@vesk"));

  // Far-end camera control receive cannot be updated.
  onService([&] { conference->procChainUpdate(7, Gandar::ProcChainParams()); });
  EXPECT_TRUE(logs.contains("not support proc id 5"));
  EXPECT_EQ(conference->getMcuAddress(), "10.0.0.3");

  // Closing the content receive chain resets that session's layout.
  onService([&] { conference->procChainClose(5); });
  EXPECT_TRUE(logs.contains("LMA::reset()") && logs.contains("sessionId:1"));
  EXPECT_EQ(conference->getMcuAddress(), "");
  EXPECT_EQ(conference->getMcuPort(), 0);

  // The camera-control send update tells the layout front the reinvite
  // went through.
  onService([&] { conference->procChainUpdate(6, mediakeytest::Keyed<>()); });
  // The log has not been cleared since the start, so a count of one also shows that the refused
  // update of chain 7 gave no such notice.
  EXPECT_EQ(logs.count("LMA::onReinviteSuccess()"), 1u);
}

TEST_F(ConferenceTest, SessionResourceUsesEachSessionsOwnParametersAndSkipsTypesNeverOpened) {
  make();
  onService([&] {
    // The two sessions get different addresses, so parameters taken from the wrong session would
    // show up in the checks below.
    Gandar::VideoPeopleParams people;
    people.networkParams._remoteIP = "10.0.0.1";
    Gandar::ContentVideoParams content;
    content.networkParams._remoteIP = "10.0.0.2";
    conference->procChainOpen(2, mediakeytest::keyed(people));
    conference->procChainOpen(4, mediakeytest::keyed(content));
  });
  // Each session gets its own resource, with channel 40 for session 0 and 41 for session 1. The
  // event reuses what signalling opened earlier and does not bring a full set of parameters.
  for (uint32_t sid : {0u, 1u}) {
    UdpSetSessionResourceReceivedParam resource;
    resource.confId = conferenceTestIndex;
    resource.resource.sessionId = sid;
    resource.resource.videoRtpChannelId = 40 + sid;
    raise(kMsgUdpSetSessionResourceReceived, resource);
  }
  onService([&] {
    ProcChainParamGroup people;
    conference->findAVSession(0)->getProcChainParams(people);
    ProcChainParamGroup content;
    conference->findAVSession(1)->getProcChainParams(content);
    EXPECT_EQ(people.videoSend.basic.remoteIp, "10.0.0.1");
    EXPECT_EQ(content.videoSend.basic.remoteIp, "10.0.0.2");
    // The long content queue must survive the session resource, not just the first open.
    EXPECT_EQ(content.videoSend.basic.maxPacketSendingQueueLen, 3000);
    // Audio was never opened by signalling: nothing is opened from nothing.
    EXPECT_FALSE(conference->isProcChainOpen(0, PROCID_ATX));
    EXPECT_FALSE(conference->isProcChainOpen(1, PROCID_ARX));
  });
  // The skip is logged for each session and chain type, so these lines show that the audio chains
  // were considered and passed over.
  EXPECT_TRUE(logs.contains("Conf_7: session resource skipped for AVSId=0 type=0, never opened by signalling"));
  EXPECT_TRUE(logs.contains("Conf_7: session resource skipped for AVSId=1 type=4, never opened by signalling"));

  // Another call's resource changes nothing here.
  UdpSetSessionResourceReceivedParam foreign;
  // Every other field keeps its default, so the call index 8 is what gets this record refused.
  foreign.confId = 8;
  raise(kMsgUdpSetSessionResourceReceived, foreign);
  EXPECT_TRUE(logs.contains("Conf_7: invalid UdpSetSessionResource, confId=8"));
}

TEST_F(ConferenceTest, ExtraSessionsJoinAndLeaveBothFronts) {
  make();
  AVSessionParam extra;
  // Session 3 lies outside the two built-in sessions but has type 0, so it is an additional
  // session of the people type.
  extra.sid = 3;
  extra.sType = 0;
  onService([&] { conference->onAVSessionCreated(extra); });
  onService([&] {
    EXPECT_NE(conference->findAVSession(3), nullptr);
    EXPECT_EQ(conference->layoutAdaptor().managers().count(3), 1u);
    EXPECT_NE(conference->videoOutAdaptor().getManager(3), nullptr);
  });
  onService([&] { conference->closeExtraMediaSession(3); });
  onService([&] {
    EXPECT_EQ(conference->findAVSession(3), nullptr);
    EXPECT_EQ(conference->layoutAdaptor().managers().count(3), 0u);
    EXPECT_EQ(conference->videoOutAdaptor().getManager(3), nullptr);
  });
  destroy();
  // One line came from closing session 3 and two come from destroying sessions 0 and 1. A session
  // that was closed must not be announced again at destruction.
  EXPECT_EQ(logs.count("LMA::onAVSessionDestoried()"), 3u);
}

// ---- Endpoint map, rosters, recording targets ----------------------------------------------------

TEST_F(ConferenceTest, EmptyContentMapWaitsHalfASecondForAFullerOne) {
  make();
  const size_t start = applied();
  // Empty, then a full one within 500 ms: the empty one never applies.
  raise(kMsgUdpRosterReceived, epMap(1, {}));
  // 300 ms is short of the 500 ms wait, so the empty map is still pending here.
  advance(300);
  EXPECT_EQ(applied(), start);
  // A map with entries applies at once and cancels the waiting empty one. The next step moves to
  // 900 ms, well past the old deadline, and the count stays the same.
  raise(kMsgUdpRosterReceived, epMap(1, {endpoint(16, "a@vesk")}));
  EXPECT_EQ(applied(), start + 1);
  advance(600);
  EXPECT_EQ(applied(), start + 1);

  // Two empties within 500 ms: the first applies, 500 ms after it came.
  raise(kMsgUdpRosterReceived, epMap(1, {}));
  advance(200);
  // The second empty map arrives 200 ms into the wait. It must not restart the wait, or a steady
  // run of empty maps could put the update off forever.
  raise(kMsgUdpRosterReceived, epMap(1, {}));
  // 200 + 299 makes 499 ms since the first empty map, one short of the limit. The single
  // millisecond after it reaches 500 and applies the map.
  advance(299);
  EXPECT_EQ(applied(), start + 1);
  advance(1);
  EXPECT_EQ(applied(), start + 2);
  // Had the second empty map started a wait of its own, it would have ended at 700 ms. Moving on
  // to 1100 ms shows that nothing more was due.
  advance(600);
  EXPECT_EQ(applied(), start + 2);
}

TEST_F(ConferenceTest, PeopleMapReachesControllerAndListenerContentMapDoesNot) {
  make();
  // The content map goes first, so the empty checks below cannot be confused by lines from a
  // people map.
  raise(kMsgUdpRosterReceived, epMap(1, {endpoint(16, "a@vesk")}));
  EXPECT_TRUE(controllerCalls("updateRoster(").empty());
  EXPECT_TRUE(log.starting("onEPMapChanged(").empty());
  raise(kMsgUdpRosterReceived, epMap(0, {endpoint(16, "a@vesk"), endpoint(32, "b@vesk")}));
  // Comparing the whole vector also proves that there was just one call. The figures are the call
  // index and the number of entries.
  EXPECT_EQ(controllerCalls("updateRoster("), std::vector<std::string>{"ctl.updateRoster(7,2)"});
  EXPECT_EQ(log.starting("onEPMapChanged("), std::vector<std::string>{"onEPMapChanged(7,2)"});

  const size_t before = applied();
  // Each of these two maps is wrong in one respect: the first names call 8, the second names the
  // right call but session 5. Neither may be applied.
  raise(kMsgUdpRosterReceived, epMap(0, {endpoint(16, "a@vesk")}, 8));
  raise(kMsgUdpRosterReceived, epMap(0, {endpoint(16, "a@vesk")}, conferenceTestIndex, 5));
  EXPECT_EQ(applied(), before);
  EXPECT_TRUE(logs.contains("Conference 7: invalid udp EPMap, confId=8"));
  EXPECT_TRUE(logs.contains("Conference 7: invalid udp EPMap, sessionId=5"));
}

TEST_F(ConferenceTest, RecordingTargetsThatLeaveAreStoppedOnce) {
  make();
  onService([&] {
    // The second argument marks a room target and the third comes back as the last figure of
    // terminateRecord. An endpoint target with the third argument false is kept even when it is
    // missing from the roster, as "may@vesk" shows.
    conference->addRecordTarget("must@vesk", false, true);
    conference->addRecordTarget("may@vesk", false, false);
    conference->addRecordTarget("room@vesk", true, false);
    conference->requestStartRecording(conferenceTestIndex, "kept@vesk", true);
  });
  EXPECT_EQ(controllerCalls("recordCtrlStart("), std::vector<std::string>{"ctl.recordCtrlStart(7,kept@vesk,1)"});
  // This map lacks "must", "may" and "room", which stops the first and the last of them. The
  // second map still lacks them, and the exact lists below show that they are not stopped again.
  raise(kMsgUdpRosterReceived, epMap(0, {endpoint(16, "kept@vesk")}));
  raise(kMsgUdpRosterReceived, epMap(0, {endpoint(16, "kept@vesk"), endpoint(32, "x@vesk")}));
  EXPECT_EQ(controllerCalls("terminateRecord("),
            (std::vector<std::string>{"ctl.terminateRecord(7,must@vesk,1)", "ctl.terminateRecord(7,room@vesk,0)"}));
  // The last figure tells endpoint (0) from room (1). Endpoint targets are reported before room
  // targets, so the order in this list matters.
  EXPECT_EQ(log.starting("onRecordStateChanged("),
            (std::vector<std::string>{"onRecordStateChanged(must@vesk,0,STATE:200,0)",
                                      "onRecordStateChanged(room@vesk,0,STATE:200,1)"}));
  onService([&] {
    EXPECT_EQ(conference->getEpRecordTargets().count("may@vesk"), 1u);
    EXPECT_EQ(conference->getEpRecordTargets().count("kept@vesk"), 1u);
    EXPECT_TRUE(conference->getRoomRecordTargets().empty());
    // An explicit stop removes the target even though its endpoint is still in the roster.
    conference->requestStopRecording(conferenceTestIndex, "kept@vesk");
    EXPECT_EQ(conference->getEpRecordTargets().count("kept@vesk"), 0u);
  });
}

TEST_F(ConferenceTest, ObserverDropsTheCallWhenTheWatchedPeerIsMissing) {
  make();
  CallInfo info;
  // Call mode 2 makes this side an observer, with the remote URI as the peer being watched.
  info.callMode = 2;
  info.remoteUri = "watched@vesk";
  onService([&] { conference->setCallInfo(info); });
  raise(kMsgUdpRosterReceived, epMap(0, {endpoint(16, "watched@vesk")}));
  // The drop is an event the conference itself publishes while it handles the roster, so that
  // event has to be delivered before the log is read. This also makes the empty check below
  // meaningful.
  settle();
  EXPECT_TRUE(log.starting("drop(").empty());
  EXPECT_TRUE(logs.contains("Conf_7: found watch target"));
  // The roster is not empty, but the watched peer is not in it. That alone ends the call.
  raise(kMsgUdpRosterReceived, epMap(0, {endpoint(32, "other@vesk")}));
  settle();
  EXPECT_EQ(log.starting("drop("), std::vector<std::string>{"drop(7,stopWatch)"});
}

// A chain whose media key is missing or short is refused, and the call
// ends once with a reason the host receives, not left connected without media.
TEST_F(ConferenceTest, ChainsWithoutUsableMediaKeyEndTheCallOnce) {
  make();
  onService([&] {
    Gandar::VideoPeopleParams people;
    Gandar::AudioParams audio;
    // These parameters are passed without keyed(), so they carry no media key. Three attempts
    // follow, two opens and one update, and together they may raise a single drop.
    conference->procChainOpen(2, people);
    conference->procChainOpen(0, audio);
    conference->procChainUpdate(2, people);
  });
  settle();
  EXPECT_EQ(log.starting("drop("), std::vector<std::string>{"drop(7,SIG:488)"});
  EXPECT_TRUE(logs.contains("Conf_7: open procChain 2 failed, no usable media key"));
}

TEST_F(ConferenceTest, BulkRosterTable) {
  make();
  CallInfo info;
  // The local URI is how the conference recognises its own entry in the bulk lists and leaves it
  // out of what the listener gets.
  info.localUri = "me@vesk";
  onService([&] { conference->setCallInfo(info); });
  auto entry = [](uint32_t pid, const std::string& uri) {
    UdpBulkRosterEntry e;
    e.pid = pid;
    e.deviceId = uri;
    return e;
  };
  auto bulk = [&](bool full, std::vector<UdpBulkRosterEntry> added, std::vector<uint32_t> deleted,
                  int32_t sessionId = 0) {
    UdpBulkRosterParam param;
    param.sessionId = sessionId;
    param.isFull = full;
    // A fixed figure that does not match the number of entries, so the later check shows that the
    // total is passed on and not counted again.
    param.total = 9;
    param.added = std::move(added);
    param.deleted = std::move(deleted);
    // The handler reads the record under the roster event's key and not under the bulk event's own
    // name, hence the explicit key.
    raise(kMsgUdpBulkRosterReceived, param, kMsgUdpRosterReceived);
  };
  // A full list with nobody but this side changes nothing for the host, and neither does the
  // removal of the unknown pid 77 after it.
  bulk(true, {entry(1, "me@vesk")}, {});
  EXPECT_TRUE(listener.bulkRosters.empty());
  bulk(false, {}, {77});
  EXPECT_TRUE(listener.bulkRosters.empty());
  bulk(true, {entry(1, "me@vesk"), entry(2, "a@vesk"), entry(3, "b@vesk")}, {});
  bulk(false, {}, {2, 77}, 1);  // another session: ignored
  // Pid 2 is known and leaves; 77 is unknown and is dropped from the report. Deletions arrive as
  // pids, so the URI given to the listener has to come from the stored roster.
  bulk(false, {}, {2, 77});
  ASSERT_EQ(listener.bulkRosters.size(), 2u);
  // Kind 0 is a report made from a full list and kind 1 one made from a change.
  EXPECT_EQ(listener.bulkRosters[0].kind, 0);
  EXPECT_EQ(listener.bulkRosters[0].added.size(), 2u);
  EXPECT_EQ(listener.bulkRosters[0].total, 9);
  EXPECT_EQ(listener.bulkRosters[1].kind, 1);
  EXPECT_EQ(listener.bulkRosters[1].removedUris, std::vector<std::string>{"a@vesk"});
  onService([&] { EXPECT_EQ(conference->getBulkRoster().count(3), 1u); });
  // A full list that names only this side: the last other one left.
  bulk(true, {entry(1, "me@vesk")}, {});
  // Kind stays 0 because the list was full, yet it names a removed URI: "b@vesk" was found by
  // comparing the new list with the stored one.
  ASSERT_EQ(listener.bulkRosters.size(), 3u);
  EXPECT_EQ(listener.bulkRosters[2].kind, 0);
  EXPECT_TRUE(listener.bulkRosters[2].added.empty());
  EXPECT_EQ(listener.bulkRosters[2].removedUris, std::vector<std::string>{"b@vesk"});
  // Read under the event's own name it is not found.
  UdpBulkRosterParam misplaced;
  raise(kMsgUdpBulkRosterReceived, misplaced);
  EXPECT_TRUE(logs.contains("Conf_7: get kMsgUdpBulkRosterReceived param failed"));
}

TEST_F(ConferenceTest, BroadcastRosterChecksEveryMemberTheMcuSent) {
  make();
  CallInfo info;
  info.localUri = "me@vesk";
  onService([&] { conference->setCallInfo(info); });
  auto broadcast = [&](const std::string& text, int32_t confId = conferenceTestIndex, int32_t sessionId = 0) {
    BroadcastRecvParam param;
    param.confId = confId;
    param.sessionId = sessionId;
    param.type = 1;
    param.msg = text;
    raise(kMsgBroadcastRecv, param);
  };
  // Both members carry "ag", but one of them is this side, so a single line is expected. The value
  // "1" turns up as majsid=1 and the key "x" is passed over.
  broadcast(R"({"partis":[{"u":"a@vesk","attrs":[{"k":"ag","v":"1"},{"k":"x","v":"2"}]},)"
            R"({"u":"me@vesk","attrs":[{"k":"ag","v":"1"}]}]})");
  EXPECT_EQ(logs.count("callUrl="), 1u);
  EXPECT_TRUE(logs.contains("callUrl=a@vesk, majsid=1"));
  // Clearing here lets the later count of zero cover just the malformed and misdirected messages.
  logs.clear();
  // Members of the wrong kind are skipped without a report or a change.
  const char* badRosters[] = {
      R"({"partis":[{"u":5,"attrs":[{"k":"ag","v":"1"}]}]})",
      R"({"partis":[{"u":"a@vesk","attrs":"ag"}]})",
      R"({"partis":[{"u":"a@vesk","attrs":[{"k":1,"v":"1"},{"k":"ag","v":1},{"k":"ag","v":"x1"}]}]})",
      R"({"partis":[{"attrs":[{"k":"ag"}]}]})",
      R"({"partis":"none"})",
      "not json",
  };
  // The six texts break the structure at different depths: the whole text, the list, the member's
  // URI, its attributes, and the key or value of an attribute. "x1" is a string as required, but
  // not a number.
  for (const char* text : badRosters) broadcast(text);
  // This text and the next are well formed. The first is refused for its call index 8, the second
  // for coming from session 1 and not the default people session.
  broadcast(R"({"partis":[{"u":"a@vesk","attrs":[{"k":"ag","v":"1"}]}]})", 8);
  broadcast(R"({"partis":[{"u":"a@vesk","attrs":[{"k":"ag","v":"1"}]}]})", conferenceTestIndex, 1);
  EXPECT_EQ(logs.count("callUrl="), 0u);
  // Reading a member as the wrong kind must be avoided by checking its kind first, not caught by
  // an assertion afterwards.
  EXPECT_FALSE(logs.contains("assert at file"));
  EXPECT_TRUE(logs.contains("Conf_7: invalid Broadcast info, confId=8"));
  EXPECT_TRUE(logs.contains("Conf_7: Broadcast msg not recv from session default people"));
}

TEST_F(ConferenceTest, SoloRequestNamesTheTutorChairmanOnly) {
  make();
  ConfMgmtState state;
  state.isChairmanMode = true;
  state.chairmanUri = "chair@vesk";
  state.conferenceMode = "tutor";
  // With role 0 the request goes out with 0, even though the roster is empty and the chairman
  // cannot be found in it.
  state.role = 0;
  onService([&] { conference->setConfMgmtState(state); });
  EXPECT_TRUE(logs.contains("traySendSoloReq cm=1,cu=chair@vesk,cm=tutor,r=0"));
  EXPECT_TRUE(logs.contains("send solo req 0"));
  EXPECT_TRUE(logs.contains("LMA::updateLayoutManagerWithConfMgmtInfo()"));
  // Without this the "send solo req" line from role 0 would still be in the log and break the
  // negative check below.
  logs.clear();
  state.role = 1;
  onService([&] { conference->setConfMgmtState(state); });
  // The chairman is not in the roster yet: no solo change at all.
  EXPECT_FALSE(logs.contains("send solo req"));
}

TEST_F(ConferenceTest, ConferenceParameterFlagAndAccessories) {
  make();
  UdpConfParamReceivedParam param;
  param.type = 4;
  param.value1 = 1;
  raise(kMsgUdpConfParamReceived, param);
  onService([&] { EXPECT_TRUE(conference->getConfParamFlag()); });
  // Type 3 carries the value 0, yet the flag set through type 4 stays true. The value counts for
  // the flag only under the right type.
  param.type = 3;
  param.value1 = 0;
  raise(kMsgUdpConfParamReceived, param);
  onService([&] { EXPECT_TRUE(conference->getConfParamFlag()); });

  AccessoryState pen{"pen", true, "Pen", "i", 1};
  AccessoryState gone{"gone", false, "", "", 0};
  onService([&] {
    // "gone" is reported as disconnected without ever having been connected, so there is nothing
    // to remove; it is logged and the call carries on with no entry for it.
    conference->updateAccessaryState({pen, gone});
    EXPECT_EQ(conference->getAccessories().count("pen"), 1u);
    // The same accessory, now disconnected, has to be removed from the map and not kept with a
    // cleared flag.
    pen.connected = false;
    conference->updateAccessaryState({pen});
    EXPECT_TRUE(conference->getAccessories().empty());
  });
  EXPECT_TRUE(logs.contains("Conf_7: disconnected accessory gone is not found"));
}

// ---- Layout routing, stream requests, sinks -------------------------------------------------------

TEST_F(ConferenceTest, LayoutCommandsGoToTheAdaptorWithoutPreLayout) {
  make();
  onService([&] {
    conference->requestLayoutInfo();
    conference->requestRoster(0, 8);
    conference->setContentMode(true);
    conference->setManualPollingMode(true);
    conference->onWhiteboardStateChanged(true);
    conference->reloadLayoutSettings();
  });
  for (const char* line : {"LMA::requestLayoutInfo()", "LMA::requestRoster()", "LMA::setContentMode()",
                           "LMA::setManualPollingMode()", "LMA::onWhiteboardStateChanged()",
                           "LMA::reloadSettings()"}) {
    EXPECT_TRUE(logs.contains(line)) << line;
  }
}

TEST_F(ConferenceTest, LayoutCommandsWithPreLayoutDropTheAdaptorOnes) {
  // Written before make(), because the conference takes up the pre-layout choice when it is
  // constructed.
  SDKSettingsManager::getInstance().settings().set(SettingsKey::enablePreLayout, true);
  make();
  onService([&] { EXPECT_TRUE(conference->isPreLayoutEnabled()); });
  // Drops the lines from construction, so that the negative checks cover the four commands below
  // and nothing else.
  logs.clear();
  onService([&] {
    conference->requestRoster(0, 8);
    conference->customLayout(CustomLayoutInfo());
    conference->setContentMode(true);
    conference->setManualPollingMode(true);
  });
  EXPECT_FALSE(logs.contains("LMA::requestRoster()"));
  EXPECT_FALSE(logs.contains("LMA::customLayout()"));
  EXPECT_FALSE(logs.contains("LMA::setContentMode()"));
  // Manual polling is the exception among these commands: it still reaches the adaptor when
  // pre-layout is on.
  EXPECT_TRUE(logs.contains("LMA::setManualPollingMode()"));
  destroy();
  // The pre-layout front hears of the sessions; the adaptor is not asked to
  // report its emptied roster.
  EXPECT_EQ(logs.count("PreLayoutManager::onAVSessionDestoried"), 2u);
  EXPECT_FALSE(logs.contains("LMA::willDestoried()"));
}

TEST_F(ConferenceTest, McuStreamRequestsRaiseFaceDetectionOnChangesOnly) {
  make();
  auto request = [&](std::vector<uint8_t> masks, int32_t sType = 0, int32_t confId = conferenceTestIndex) {
    UdpMcuStreamRequestReceivedParam param;
    param.confId = confId;
    param.sType = sType;
    for (uint8_t mask : masks) {
      MCUStreamReq req;
      req.mask = mask;
      param.requests.push_back(req);
    }
    raise(kMsgUdpMcuStreamRequestReceived, param);
    settle();
  };
  // 0x04 and 0x05 share the bit 0x04, so the first two requests both ask for detection, the second
  // from another stream. The demand as a whole has not changed, and one event is raised for the
  // two.
  request({0x04, 0});
  request({0, 0x05});
  request({0, 0, 0}, 1);  // another session's identity: the demand stays
  // No mask is left set, so the demand ends and the second event follows with 0.
  request({0, 0, 0});
  // This names call 8 and would turn detection on again if it were accepted.
  request({0x04}, 0, 8);
  EXPECT_EQ(log.starting("faceDetect("), (std::vector<std::string>{"faceDetect(7,1)", "faceDetect(7,0)"}));
  onService([&] {
    EXPECT_FALSE(conference->isFaceDetectRequested());
    // The count comes from the last accepted request, which had three entries. The foreign one
    // with a single entry leaves it alone.
    EXPECT_EQ(conference->getMcuRequestStreamCount(), 3);
  });
  EXPECT_TRUE(logs.contains("Conf_7: invalid MCUSreamReq, confId=8"));
}

TEST_F(ConferenceTest, VideoSinkKeysNameTheSessionAndTheFirstSetsTheRecordDelaysOnce) {
  make();
  onService([&] { conference->setCallState(4, "STATE:200"); });
  // The clock has not moved since the conference was made, so the delay since the start and the
  // delay since connecting are both 40 ms when the first sink arrives.
  advance(40);
  // The session is half the key, rounded down: 0 gives 0, 2 gives 1 and 7 gives 3. Session 3 does
  // not exist here, but its key is still decoded and logged.
  for (int32_t key : {0, 2, 7}) {
    VideoSinkRequestedParam sink;
    sink.id = "sink" + std::to_string(key);
    sink.key = key;
    sink.width = 640;
    sink.height = 360;
    sink.pid = 16;
    raise(kMsgVideoSinkRequested, sink);
    // The later sinks arrive at 50 and 60 ms. The delays checked below must stay at 40, the time
    // of the first one.
    advance(10);
  }
  EXPECT_TRUE(logs.contains("session=0, key=0, id=sink0"));
  EXPECT_TRUE(logs.contains("session=1, key=2, id=sink2"));
  EXPECT_TRUE(logs.contains("session=3, key=7, id=sink7"));
  EXPECT_TRUE(logs.contains("LMA::onVideoSinkRequested(), ") && logs.contains("session:1, sid:sink2, pid:16, 640x360"));
  onService([&] {
    EXPECT_EQ(conference->getCDRReport().firstVideoReqSinceConnect, 40u);
    EXPECT_EQ(conference->getCDRReport().firstVideoReqSinceStart, 40u);
  });
}

TEST_F(ConferenceTest, StreamRequestsAreBroadcastWhenAsked) {
  fakechains::World fakes;
  fakechains::world() = &fakes;
  // The conference's chains go before the world they record into.
  std::shared_ptr<void> worldReset(nullptr, [this](void*) {
    // shared_ptr runs its deleter even for a null pointer. As it is declared after the fakes, it
    // runs before they are destroyed, including when an ASSERT ends the test early.
    destroy();
    fakechains::world() = nullptr;
  });
  SDKSettingsManager::getInstance().settings().set("broadcastLayoutReq", true);
  make();
  CallInfo info;
  info.localUri = "me@vesk";
  onService([&] {
    conference->setCallInfo(info);
    // The fake factories must be in place before the chain is opened, since the open is what
    // builds it.
    conference->findAVSession(1)->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
    conference->procChainOpen(10, mediakeytest::Keyed<>());
  });
  // Throws away the calls recorded while the chain was opened, so that the next take() starts with
  // the stream request.
  fakes.take();
  std::vector<StreamRequest> requests(2);
  requests[0].pid = 16;
  requests[1].pid = 48;
  onService([&] { conference->sendStreamRequest(1, requests); });
  std::string json;
  for (const std::string& call : fakes.take()) {
    const std::string prefix = "sendBroadcast(0,";
    const size_t at = call.find(prefix);
    // Cuts the prefix off the front and, through the final -1, the closing bracket off the end,
    // which leaves the bare JSON argument.
    if (at != std::string::npos) json = call.substr(at + prefix.size(), call.size() - at - prefix.size() - 1);
  }
  ASSERT_FALSE(json.empty());
  // A separate JSON parser reads the text, so the test checks that it is valid JSON and does not
  // depend on member order. The text sits in single quotes for the shell and must not contain one
  // itself.
  const std::string read = KZPLAT::test::commandOutput(
      "printf '%s' '" + json +
      "' | python3 -c 'import json,sys; m=json.load(sys.stdin); print(m[\"LayoutReq\"], m[\"SessionName\"], "
      "m[\"SenderUri\"])'");
  EXPECT_EQ(read, "[16, 48] content me@vesk\n");
}

// The layout front's roster notice reaches the host; its expected receive
// streams reach the session's video monitor, which reports a stream asked
// smaller than the layout wanted; an unknown session takes nothing.
TEST_F(ConferenceTest, RosterNoticeReachesTheHostAndExpectedStreamsTheSessionsMonitor) {
  // With this setting off the host gets the short roster notice in place of onRosterChanged, which
  // the two checks below confirm.
  SDKSettingsManager::getInstance().settings().set(SettingsKey::uiNeedRoster, false);
  make();
  onService([&] { conference->onCallModeChanged(0); });
  raise(kMsgUdpRosterReceived, epMap(0, {endpoint(16, "a@vesk"), endpoint(32, "b@vesk")}));
  // The notice does not have to come out at once with the map, so the clock is moved on before the
  // log is read.
  advance(100);
  const std::vector<std::string> notices = log.starting("onRosterNotice(");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(log.starting("onRosterChanged(").empty());

  auto stream = [](uint32_t pid, int32_t resolution) {
    StreamRequest request;
    request.pid = pid;
    request.kbps = 300;
    request.levels.push_back({resolution, 6, 106});
    return request;
  };
  SDKLayoutResult shown;
  shown.participants.resize(1);
  shown.participants[0].layoutState = kLayoutStateReceived;
  onService([&] {
    AVSession* people = conference->findAVSession(0);
    // Pid 16 was asked for at resolution 3, while the layout expects 4 below. That gap is what the
    // monitor reports.
    people->videoMonitor().setStreamRequests({stream(16, 3)});
    people->updateLayoutInfo(shown);
    // Session 5 does not exist. The list is the same one that triggers a report for session 0
    // further down, so the silence here comes from the session id alone.
    conference->updateExpectedRecvStreams(5, {stream(16, 4)});
  });
  EXPECT_TRUE(log.starting("onVideoStatusChange(").empty());
  onService([&] { conference->updateExpectedRecvStreams(0, {stream(16, 4)}); });
  EXPECT_EQ(log.starting("onVideoStatusChange("), std::vector<std::string>{"onVideoStatusChange(1)"});
}

// The content type marks the call record: a media file the first flag, a
// desktop the second; other types mark nothing and nothing is unmarked.
TEST_F(ConferenceTest, ContentTypeMarksTheCallRecord) {
  make();
  struct Step {
    int32_t type;
    bool mediaFile;
    bool desktop;
  };
  // The steps share one conference and add up, so their order matters. Type 1 sets the first flag,
  // it survives type 3, type 0 adds the second flag, and type 4 clears neither.
  const Step steps[] = {{2, false, false}, {1, true, false}, {3, true, false}, {0, true, true}, {4, true, true}};
  for (const Step& step : steps) {
    bool mediaFile = false;
    bool desktop = false;
    onService([&] {
      conference->setDualStreamType(step.type);
      mediaFile = conference->getCDRReport().contentMediaFile;
      desktop = conference->getCDRReport().contentDesktop;
    });
    EXPECT_EQ(mediaFile, step.mediaFile) << step.type;
    EXPECT_EQ(desktop, step.desktop) << step.type;
  }
}

// Session 0's audio receive, audio send and video receive chains take the
// raw-data input in that order; other chains and sessions never see it.
TEST_F(ConferenceTest, RawDataInputReachesSessionZerosChains) {
  fakechains::World fakes;
  fakechains::world() = &fakes;
  // Ties the end of the conference to this scope, so its chains are gone before the fake world
  // they write to.
  std::shared_ptr<void> worldReset(nullptr, [this](void*) {
    destroy();
    fakechains::world() = nullptr;
  });
  make();
  onService([&] {
    conference->findAVSession(0)->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
    // Session 1 gets fakes as well. Without them, input wrongly passed to its chain would go
    // unnoticed.
    conference->findAVSession(1)->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
    for (int32_t id : {0, 1, 2, 3, 10}) conference->procChainOpen(id, mediakeytest::Keyed<>());
  });
  fakes.take();
  // Serves as a non-null address and nothing more. The fakes record just that a receiver was set,
  // and the value is not read through this pointer.
  int receiver = 0;
  onService([&] { conference->setRawDataInput(reinterpret_cast<KZME::IRawDataReceiver*>(&receiver)); });
  std::vector<std::string> calls;
  for (const std::string& call : fakes.take()) {
    // Other recorded calls are left out, but the order is kept, because the comparison below
    // checks the order as well.
    if (call.find("setRawDataInput") != std::string::npos) calls.push_back(call);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"ARX.setRawDataInput(set)", "ATX.setRawDataInput(set)",
                                              "VRX.setRawDataInput(set)"}));
}

// ---- Mute, call mode, quality -------------------------------------------------------------------

TEST_F(ConferenceTest, MuteSequences) {
  make();
  struct Step {
    int32_t type;
    bool mute;
    int32_t reason;
    const char* controllerCall;  // "" when the controller hears nothing
    int32_t videoReason;
  };
  // Reasons hold the mute independently. After 2 and 1 have both muted, clearing 2 leaves the
  // video muted with reason 1, and only clearing 1 unmutes it. In the expected call the second
  // figure is the port (type 0 is 2, type 2 is 0, type 3 is 1), the third the resulting mute, the
  // fourth the reason, and the last is 0 while reason 2 holds.
  const Step steps[] = {
      {0, true, 2, "ctl.mute(7,2,1,2,0)", 2},
      {0, false, 0, "ctl.mute(7,2,1,2,0)", 2},  // the devices' mute holds
      {0, true, 1, "ctl.mute(7,2,1,1,0)", 1},
      {0, false, 2, "ctl.mute(7,2,1,1,1)", 1},
      {0, true, 0, "ctl.mute(7,2,1,0,1)", 0},
      {0, false, 0, "ctl.mute(7,2,1,1,1)", 1},
      {0, false, 1, "ctl.mute(7,2,0,1,1)", 1},
      {0, true, 5, "ctl.mute(7,2,0,5,1)", 5},  // no flag of its own: nothing mutes
      {2, true, 3, "ctl.mute(7,0,1,3,1)", 5},
      {3, true, 0, "ctl.mute(7,1,1,0,1)", 5},
      {9, true, 0, "", 5},
  };
  // The steps build on the mutes left by earlier ones, so they cannot be reordered or run alone.
  // Only the log is cleared between them.
  for (const Step& step : steps) {
    log.lines.clear();
    onService([&] { conference->setMute(step.type, step.mute, step.reason); });
    const std::vector<std::string> calls = controllerCalls("mute(");
    if (*step.controllerCall) {
      EXPECT_EQ(calls, std::vector<std::string>{step.controllerCall}) << step.type << "/" << step.reason;
    } else {
      EXPECT_TRUE(calls.empty());
    }
    onService([&] { EXPECT_EQ(conference->getVideoMuteReason(), step.videoReason); });
  }
  onService([&] {
    // Video and audio steps write the call record; content and unknown do not.
    const std::vector<KZPLAT::GenericMap>& entries = conference->getCDRReport().mediaMute;
    // Eight of the eleven steps are video and one is audio, which makes nine. The audio step comes
    // last among them, so it is the entry at the back.
    ASSERT_EQ(entries.size(), 9u);
    EXPECT_EQ(entries.back().getString("media_type"), "audio");
    EXPECT_TRUE(entries.back().getBoolean("isMute"));
  });
  EXPECT_TRUE(logs.contains("Conf_7: mute unknow meida type 9"));

  // Without the people session an audio mute reaches neither side.
  log.lines.clear();
  // Destroying session 0 takes away what an audio mute acts on. The request must then fail before
  // the controller is told, or the two sides would disagree.
  onService([&] {
    conference->destroyAVSession(0);
    conference->setMute(2, false, 0);
  });
  EXPECT_TRUE(controllerCalls("mute(").empty());
  EXPECT_TRUE(logs.contains("Conf_7: mute failed, no active AVS for port:0"));
}

TEST_F(ConferenceTest, CallModesAndCallEvents) {
  make();
  // Construction may already have applied a map, so the comparison starts from the count at this
  // point.
  const size_t announced = applied();
  onService([&] { conference->prepareCallMode(7); });
  EXPECT_EQ(applied(), announced);
  // Mode 6 announces the participants once, while mode 7 before it announces nothing.
  onService([&] { conference->prepareCallMode(6); });
  EXPECT_EQ(applied(), announced + 1);
  onService([&] {
    conference->onCallModeChanged(6);
    EXPECT_EQ(conference->getCallInfoRecord().callMode, 6);
    conference->setTelCallMode();
    EXPECT_EQ(conference->getCallInfoRecord().callMode, 4);
    EXPECT_EQ(conference->getCDRReport().callMode, 4);
    // Content only is an inactive call: the media watch does not start.
    conference->setCallState(4, "STATE:200");
    // State 4 alone is not enough: the mode at this point is still the 4 set by setTelCallMode.
    EXPECT_FALSE(conference->isChangeMcuTimerArmed());
    conference->onCallModeChanged(0);
    // Now the mode is right but the state is not. The timer needs both, as the next call with
    // state 4 shows.
    conference->setCallState(2, "calling");
    EXPECT_FALSE(conference->isChangeMcuTimerArmed());
    conference->setCallState(4, "STATE:200");
    EXPECT_TRUE(conference->isChangeMcuTimerArmed());
    EXPECT_EQ(conference->getCallInfoRecord().stateReason, "STATE:200");
    conference->reportConnecting();
    // The argument is text, but the record holds it as a boolean, which is checked through
    // getBoolean below.
    conference->reportConnected("true");
    const std::vector<KZPLAT::GenericMap>& reconn = conference->getCDRReport().reconn;
    ASSERT_EQ(reconn.size(), 2u);
    // The record carries both moments as milliseconds since 1970, as numbers.
    EXPECT_EQ(reconn[0].getType("connecting"), KZPLAT::GenericMap::kTypeDecimal);
    EXPECT_EQ(reconn[1].getType("connected"), KZPLAT::GenericMap::kTypeDecimal);
    EXPECT_TRUE(reconn[1].getBoolean("net_changed"));
  });
  EXPECT_TRUE(logs.contains("LMA::onCallModeChanged()"));
  EXPECT_EQ(logs.count("LMA::onReinviteSuccess()"), 1u);
}

TEST_F(ConferenceTest, QualityWindowOfFourReports) {
  make();
  struct Case {
    std::vector<std::map<std::string, double>> ratios;
    const char* line;  // the window's log line, from its means
  };
  // Key "0" feeds pvrx and key "1" feeds cvrx. In the last case the four reports give 0.5, -1,
  // 0.5, -1: the negative ones are left out, so the total is 1.00 over 2 and the mean 0.50. With
  // no valid figure at all the result is -1.00, and a missing key counts as 0.00.
  const Case cases[] = {
      {{{{"0", -1.0}, {"1", -1.0}}}, "cvrxPxRatio = -1.00,  pvrxPxRatio = -1.00"},
      {{{}}, "cvrxPxRatio = 0.00,  pvrxPxRatio = 0.00"},
      {{{{"0", 1.5}, {"1", 0.5}}}, "cvrxPxRatio = 0.50,  pvrxPxRatio = 1.50"},
      {{{{"0", 0.5}}, {{"0", -1.0}}}, "_pvrxTotalScore = 1.00, _pvrxNum = 2, cvrxPxRatio = 0.00,  pvrxPxRatio = 0.50"},
  };
  CollectedStatistics statistics;
  for (const Case& c : cases) {
    logs.clear();
    onService([&] {
      conference->ratios = c.ratios;
      // Exactly four reports fill one window, so each case starts with an empty one. Another
      // number would carry figures over into the next case.
      for (int i = 0; i < 4; ++i) {
        conference->next = static_cast<size_t>(i);
        conference->onStatisticsUpdated(&statistics);
      }
    });
    EXPECT_EQ(logs.count("onStatisticsUpdated: _cvrxTotalScore"), 1u);
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
  }
  // A ratio above 1.2 is logged on its own report.
  EXPECT_EQ(logs.count("Conf_7: VQ stat updated, pvrxPxRatio = 0.50"), 0u);
  // A single report follows, too few to fill a window, so the line expected below has to come from
  // the report itself.
  logs.clear();
  onService([&] {
    conference->ratios = {{{"0", 1.5}}};
    conference->onStatisticsUpdated(&statistics);
  });
  EXPECT_TRUE(logs.contains("Conf_7: VQ stat updated, pvrxPxRatio = 1.50, cvrxPxRatio = 0.00"));
}

TEST_F(ConferenceTest, StreamListReachesTheHostOnlyWhenItsContentChanges) {
  make();
  auto stream = [](int32_t sid, const char* uri, bool speaker = false) {
    UILayoutInfo info;
    info.sid = sid;
    info.sType = sid;
    info.callUri = uri;
    info.activeSpeaker = speaker;
    return info;
  };
  auto uris = [](const std::vector<UILayoutInfo>& list) {
    std::vector<std::string> out;
    for (const UILayoutInfo& info : list) out.push_back(info.callUri);
    return out;
  };
  // Five lists go in and three come out. The second and third hold the same streams as the first
  // in another order, the fourth differs in one flag, and the fifth lacks "a".
  const std::vector<std::vector<UILayoutInfo>> layouts = {
      {stream(0, "b"), stream(0, "a"), stream(1, "c")},
      {stream(1, "c"), stream(0, "a"), stream(0, "b")},  // the same streams in another order
      {stream(0, "a"), stream(0, "b"), stream(1, "c")},
      {stream(0, "a", true), stream(0, "b"), stream(1, "c")},  // a changed flag
      {stream(0, "b"), stream(1, "c")},                          // one left
  };
  onService([&] {
    for (const auto& list : layouts) {
      UILayoutResult result;
      result.layoutInfos = list;
      conference->onVideoStreamChanged(result);
    }
  });
  ASSERT_EQ(listener.streamLists.size(), 3u);
  // The first list went in as b, a, c and is delivered as a, b, c. Putting the streams into a
  // fixed order is what makes the comparison ignore the order they arrive in.
  EXPECT_EQ(uris(listener.streamLists[0]), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(listener.streamLists[1][0].activeSpeaker);
  EXPECT_EQ(uris(listener.streamLists[2]), (std::vector<std::string>{"b", "c"}));
}

// The pre-layout front's stream list is what the freeze accounting follows.
TEST_F(ConferenceTest, StreamListFeedsTheFreezeAccounting) {
  make();
  UILayoutResult result;
  result.layoutInfos.resize(2);
  // The tracker files its entries under the pid, so the two streams need different ones.
  result.layoutInfos[0].pid = 64;
  result.layoutInfos[0].layoutState = kLayoutStateReceived;
  result.layoutInfos[1].pid = 128;
  result.layoutInfos[1].layoutState = kLayoutStateRequesting;
  onService([&] { conference->onVideoStreamChanged(result); });
  const auto& entries = conference->freezes().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at(64).state, kLayoutStateReceived);
  EXPECT_EQ(entries.at(128).state, kLayoutStateRequesting);
}

TEST_F(ConferenceTest, ResourceTextDecodes) {
  make();
  KZPLAT::GenericMap figures;
  // The CPU figures are sums over the samples: 30 over 3 samples gives 10, printed as 1000%, and
  // 90 gives 30, printed as 3000%. Memory is printed as it stands.
  figures.setInteger("memory", 321);
  figures.setInteger("procCpu", 30);
  figures.setInteger("totalCpu", 90);
  figures.setInteger("sampleCount", 3);
  std::string text;
  onService([&] { conference->getResourceInfo(text, figures); });
  // Base64 text contains no quote characters, so it can be put between single quotes for the
  // shell.
  const std::string decoded = KZPLAT::test::commandOutput("printf '%s' '" + text + "' | base64 -d");
  // rfind with position 0 tests for a prefix. What follows the blank line is not checked, and the
  // full text is printed on failure.
  EXPECT_EQ(decoded.rfind("ProcCPU:1000%, TotalCPU:3000%, Mem:321M\n\n", 0), 0u) << decoded;
}

}  // namespace
}  // namespace KZSERVICE
