// The conference manager driving the real signalling controller, with a
// scripted far end: outgoing and incoming calls from the first frame to
// their removal, a replacing answer, and the provider going down with a
// call connected.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanMsg.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/tests/GanProtoc.h"
#include "kzplat/src/Utils.h"
#include "media_engine/include/IProcChain.h"
#include "service/src/common/KZServiceProvider.h"
#include "service/src/conference/ProcChainManager.h"
#include "service/src/conference/SurveillanceManager.h"
#include "service/src/util/KZServiceTypeConverter.h"
#include "service/tests/ConferenceManagerTestSupport.h"
#include "service/tests/MediaKeyTestSupport.h"
#include "service/tests/ProviderTestSupport.h"
#include "testbed/signalling/ScriptedPeer.h"

namespace KZSERVICE {
namespace {

// The server's answer with the media key it always sends.
testbed::ServerMedia keyedServerMedia() {
  testbed::ServerMedia media;
  media.cryptoValue = mediakeytest::keyText();
  return media;
}

using confmgrtest::ConfMgrFixture;

const char* const confCallAlice = "alice@vesk";
// The uri must stay equal to confCallAlice, because the call record is expected to name that
// constant as callerUri. The me@vesk that shows up as local uri in the log is not taken from this
// text.
const char* const confCallConfig = R"({"uri":"alice@vesk","displayName":"Alice"})";

// These values live in the process rather than in a manager, so they outlast a test. Clearing them
// before and after a run keeps call indexes and signalling settings independent of the order in
// which tests run.
void resetSignallingProcessState() {
  Gandar::ConfigManager::resetProcessValuesForTest();
  Gandar::GanRetransmitMgr::resetConfigForTest();
  Gandar::GanController::resetCallIndexForTest(0);
}

// Adds the far end's side of a call to the shared fixture: frames go in through deliver(), and
// what comes out is read from listener.frames and from the lines in log. Apart from
// generateCallIndex(), the manager is used inside onService(). The lambdas there write to locals
// that are read right after, so onService() has to finish its work before it returns.
class ConferenceManagerCallTest : public ConfMgrFixture {
 protected:
  void SetUp() override {
    resetSignallingProcessState();
    ConfMgrFixture::SetUp();
    // No controller is passed in, so the manager works with a real one. The process values have to
    // be cleared before this, so that the controller starts from known ones.
    start(nullptr);
    onService([&] {
      manager->setConfigure(confCallConfig);
      manager->networkStateChanged("10.0.0.5", static_cast<NetWorkType>(1), "lan");
    });
  }
  void TearDown() override {
    ConfMgrFixture::TearDown();
    resetSignallingProcessState();
  }

  // A frame of the far end, as the facade hands it over.
  void deliver(const Gandar::GanMsg& msg) {
    const std::vector<uint8_t> frame = testbed::frameOf(msg);
    auto bytes = std::make_shared<std::vector<uint8_t>>(frame);
    onService([&] { manager->callMessageReceived(bytes, static_cast<int32_t>(frame.size())); });
  }
  // The call messages this side sent, from frame `from` on.
  std::vector<std::unique_ptr<Gandar::GanMsg>> sentFrom(size_t from) const {
    std::vector<std::unique_ptr<Gandar::GanMsg>> out;
    for (size_t i = from; i < listener.frames.size(); ++i) {
      // A frame that does not read back as a call message is skipped, so positions in the result
      // need not match positions in listener.frames.
      if (std::unique_ptr<Gandar::GanMsg> msg = testbed::messageOf(listener.frames[i])) out.push_back(std::move(msg));
    }
    return out;
  }
  // The states reported for the call, in order.
  std::vector<std::string> statesOf(int32_t callIndex) const {
    std::vector<std::string> out;
    const std::string prefix = "onCallStateUpdated(" + std::to_string(callIndex) + ",";
    // The prefix ends in the comma after the index, so call 1 does not pick up lines of call 12.
    // One character is taken after it: "onCallStateUpdated(1,4," yields "4", which is enough for
    // states of a single digit.
    for (const std::string& line : log.starting(prefix)) out.push_back(line.substr(prefix.size(), 1));
    return out;
  }
  std::string callIdOf(int32_t callIndex) {
    std::string id;
    onService([&] {
      if (Conference* conference = manager->findConference(callIndex)) id = conference->getCDRReport().callId;
    });
    return id;
  }
  // An incoming call announced by the server; its call index.
  int32_t announce(const std::string& callId, const std::string& caller) {
    testbed::NewCallNotice notice;
    notice.callId = callId;
    notice.self = confCallAlice;
    notice.caller = caller;
    notice.callerNumber = "2002";
    notice.callerName = "Caller";
    notice.callerDeviceType = "SOFT";
    notice.meetingId = "m-in";
    const size_t before = listener.invitations.size();
    deliver(*testbed::newCallNotify(notice));
    EXPECT_EQ(listener.invitations.size(), before + 1);
    const std::vector<std::string> lines = log.starting("onCallInvitation(");
    if (lines.empty()) return -1;
    // "onCallInvitation(" is 17 characters long, so the text behind it starts with the index, and
    // std::stoi stops at the first character that is no digit. The last line is used because
    // earlier invitations stay in the log; -1 stands for no line at all.
    return std::stoi(lines.back().substr(17));
  }
  void accept(int32_t callIndex, const std::string& remote, bool replace) {
    Gandar::AnswerCallParams answer;
    answer.callIndex = callIndex;
    // The far end's uri goes into calleeUri although the far end is the caller here.
    answer.calleeUri = remote;
    answer.replace = replace;
    onService([&] { manager->acceptCall(answer); });
  }
};

TEST_F(ConferenceManagerCallTest, OutgoingCallFromOfferToRemoval) {
  // Both variants run on one manager. The log and the frames are emptied per pass, so that
  // frames[0] is this pass's offer; each pass also draws a new call index.
  for (const bool earlyMedia : {true, false}) {
    SCOPED_TRACE(earlyMedia ? "with early media" : "without early media");
    log.lines.clear();
    listener.frames.clear();
    const int32_t index = manager->generateCallIndex();
    Gandar::MakeCallParams params;
    params.callIndex = index;
    params.calleeUri = "bob@SOFT";
    params.channelList = {{3, "carol@SOFT"}};
    // The password contains a comma to put the masking to the test: the logged text has to hide
    // the whole quoted value, not just the part up to the comma, and leave callee_uri readable.
    params.requestText = R"({"callee_uri":"bob@SOFT","password":"x,y"})";
    onService([&] { manager->startCall(params); });
    EXPECT_TRUE(logs.contains(R"(ConfMgr: start conf:{"callee_uri":"bob@SOFT","password":"******"}, localUri:me@vesk)"));
    const std::string callId = callIdOf(index);
    ASSERT_FALSE(callId.empty());

    // The offer went to the host's channel and reads back with protoc.
    ASSERT_FALSE(listener.frames.empty());
    EXPECT_EQ(log.starting("onCallMsgSendRequest(")[0],
              "onCallMsgSendRequest(" + std::to_string(listener.frames[0].size()) + ",0,0)");
    const std::vector<uint8_t>& offerFrame = listener.frames[0];
    // protoc reads the bare message, so the 5 bytes that precede it in the frame are left out.
    // Decoding with an outside tool checks the frame against the schema and not merely against
    // this project's own parser.
    const auto [status, text] = gandartest::ganProtoc("--decode=GanProto.GanMsg Gandar.proto",
                                                      std::string(offerFrame.begin() + 5, offerFrame.end()));
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("bob@SOFT"), std::string::npos) << text;
    EXPECT_NE(text.find(callId), std::string::npos) << text;

    testbed::SignalPeer bob(callId, "bob@SOFT", confCallAlice);
    deliver(*bob.trying("m-1"));
    if (earlyMedia) deliver(*bob.earlyMedia(testbed::serverMedia(keyedServerMedia())));
    const size_t beforeAnswer = listener.frames.size();
    // Emptied here so that the count of addOtherCallee lines below covers just what the answer set
    // off. A hand-over before the connection would be missing from the count, leaving it at 0
    // instead of 1.
    logs.clear();
    deliver(*bob.answerWith("STATE:200", testbed::serverMedia(keyedServerMedia())));

    Conference* conference = nullptr;
    // The pointer is fetched on the service thread and then read from the test's thread. That
    // holds as long as nothing is delivered in between; after the bye below the conference is gone
    // and the pointer must not be used.
    onService([&] { conference = manager->getActiveConference(); });
    ASSERT_NE(conference, nullptr);
    EXPECT_EQ(conference->getCallIndex(), index);
    EXPECT_EQ(collector->getActiveConference(), conference);
    EXPECT_TRUE(collector->hasObserver(conference));
    const CDRReport& record = conference->getCDRReport();
    EXPECT_TRUE(record.caller);
    EXPECT_EQ(record.callerUri, confCallAlice);
    EXPECT_EQ(record.calleeUri, "bob@SOFT");
    EXPECT_EQ(record.meetingId, "m-1");
    EXPECT_NE(log.indexOf("onCallStart(" + std::to_string(index) + ",m-1)"), -1);
    EXPECT_NE(log.indexOf("onCallLocalUri(" + std::to_string(index) + ",me@vesk)"), -1);
    // The channel's callee was handed to the call once, after the
    // connection (the signalling call sends the invitation).
    EXPECT_EQ(logs.count("Enter, Gandar::Conference::addOtherCallee, add callee carol@SOFT, "), 1u);
    (void)beforeAnswer;
    EXPECT_TRUE(conference->getCallInfoRecord().channelMap.empty());

    deliver(*bob.bye("STATE:200"));
    onService([&] {
      EXPECT_EQ(manager->getConferenceCount(), 0u);
      EXPECT_EQ(manager->getActiveConference(), nullptr);
    });
    EXPECT_EQ(collector->getActiveConference(), nullptr);
    EXPECT_NE(log.indexOf("onCallEnd(" + std::to_string(index) + ",m-1)"), -1);
    // Offering, processing (the trying notice), early media, connected,
    // disconnected.
    EXPECT_EQ(statesOf(index), earlyMedia ? std::vector<std::string>({"2", "1", "9", "4", "5"})
                                          : std::vector<std::string>({"2", "1", "4", "5"}));
    // Every state reached the listener as a notice first, then an update.
    const std::string notify = "onCallStateNotify(" + std::to_string(index) + ",4,";
    const std::string update = "onCallStateUpdated(" + std::to_string(index) + ",4,";
    int notifyAt = -1, updateAt = -1;
    for (size_t i = 0; i < log.lines.size(); ++i) {
      if (log.lines[i].compare(0, notify.size(), notify) == 0) notifyAt = static_cast<int>(i);
      if (log.lines[i].compare(0, update.size(), update) == 0) updateAt = static_cast<int>(i);
    }
    EXPECT_NE(notifyAt, -1);
    EXPECT_EQ(updateAt, notifyAt + 1);
  }
}

// What the server's answer negotiated reaches every chain the call opens:
// the far end's address and ports, the payload types and the media key.
TEST_F(ConferenceManagerCallTest, AnswerValuesReachEveryChain) {
  const int32_t index = manager->generateCallIndex();
  Gandar::MakeCallParams params;
  params.callIndex = index;
  params.calleeUri = "bob@SOFT";
  onService([&] { manager->startCall(params); });
  testbed::SignalPeer bob(callIdOf(index), "bob@SOFT", confCallAlice);
  testbed::ServerMedia media = keyedServerMedia();
  media.cryptoType = 1;
  // These keys differ from our own payload types 99, 106 and 100, so a chain that mixes up the two
  // directions shows. Audio send expects 111 as its remote type while audio receive expects 99.
  // The 113 must not turn up in the camera control chain, where both sides are 100.
  media.audioKey = 111;
  media.videoKey = 112;
  media.feccKey = 113;
  deliver(*bob.answerWith("STATE:200", testbed::serverMedia(media)));

  const std::vector<uint8_t> key = KZPLAT::stringToBytes("0123456789abcdef0123456789abcdef");
  ProcChainParamGroup chains;
  std::unique_ptr<KZME::H224Param> cameraControl;
  onService([&] {
    Conference* conference = manager->findConference(index);
    // An ASSERT inside a lambda leaves just the lambda, not the test. A failure here keeps
    // cameraControl null, and the assertion after the block then ends the test before anything is
    // dereferenced.
    ASSERT_NE(conference, nullptr);
    conference->findAVSession(0)->getProcChainParams(chains);
    // The camera control is checked from the kept signalling values, converted to engine form. The
    // cast relies on PROCID_FECCTX yielding an H224Param, and the copy lets the values outlive
    // this lambda.
    const Gandar::ProcChainParams* kept = conference->getKeptChainParams(0, PROCID_FECCTX);
    ASSERT_NE(kept, nullptr);
    auto engine = KZServiceTypeConverter::toEngineParam(*kept, PROCID_FECCTX, 0, 0, "np", nullptr, nullptr);
    ASSERT_NE(engine, nullptr);
    cameraControl = std::make_unique<KZME::H224Param>(*std::static_pointer_cast<KZME::H224Param>(engine));
  });
  ASSERT_NE(cameraControl, nullptr);
  // Send chains address the server's payload keys; receive chains (and the
  // camera control) take our own payload type on both sides. Every chain
  // shares the call's one local media port.
  struct Expected {
    const char* chain;
    const KZME::BasicParam* basic;
    int remotePort;
    int localPayloadType;
    int remotePayloadType;
  };
  const Expected rows[] = {
      {"audio send", &chains.audioSend.basic, 6000, 99, 111},
      {"audio receive", &chains.audioRecv.basic, 6000, 99, 99},
      {"video send", &chains.videoSend.basic, 6010, 106, 112},
      {"video receive", &chains.videoRecv.basic, 6010, 106, 106},
      {"camera control", &cameraControl->basic, 6020, 100, 100},
  };
  for (const Expected& row : rows) {
    SCOPED_TRACE(row.chain);
    const KZME::BasicParam& b = *row.basic;
    EXPECT_EQ(b.remoteIp, "192.0.2.8");
    EXPECT_EQ(b.remotePort, row.remotePort);
    EXPECT_EQ(b.remoteRtcpPort, row.remotePort + 1);
    EXPECT_EQ(b.localIp, "10.0.0.5");
    EXPECT_NE(b.localPort, 0);
    // One shared port is shown by comparing each chain with audio send. The check for non-zero
    // before it matters, because ports left at 0 would also be equal.
    EXPECT_EQ(b.localPort, chains.audioSend.basic.localPort);
    EXPECT_EQ(b.localPayloadType, row.localPayloadType);
    EXPECT_EQ(b.remotePayloadType, row.remotePayloadType);
    EXPECT_EQ(b.encryptionMode, 2);  // AES-256
    EXPECT_EQ(b.encryptionKey, key);
  }
}

TEST_F(ConferenceManagerCallTest, IncomingCallsAnsweredAndReplaced) {
  // Accepting an index nobody announced sends nothing.
  accept(99, "nobody@SOFT", false);
  EXPECT_TRUE(listener.frames.empty());

  const int32_t first = announce("srv-1", "carol@vesk");
  ASSERT_GT(first, 0);
  ASSERT_EQ(listener.invitations.size(), 1u);
  EXPECT_EQ(listener.invitations[0].remoteUri, "carol@vesk");
  EXPECT_EQ(listener.invitations[0].originMark, -1);
  EXPECT_FALSE(listener.invitations[0].isCaller);
  size_t sent = listener.frames.size();
  accept(first, "carol@vesk", false);
  ASSERT_GT(listener.frames.size(), sent);
  const std::string firstId = callIdOf(first);
  ASSERT_FALSE(firstId.empty());
  testbed::SignalPeer carol(firstId, "carol@vesk", confCallAlice);
  deliver(*carol.answerWith("STATE:200", testbed::serverMedia(keyedServerMedia())));
  EXPECT_EQ(statesOf(first).back(), "4");

  // A second call answered in place of the first.
  const int32_t second = announce("srv-2", "dave@vesk");
  ASSERT_GT(second, 0);
  ASSERT_NE(second, first);
  // From here on the log holds the replacement alone. Without this, the states the first call went
  // through up to its connection would break the check for an empty list below.
  log.lines.clear();
  sent = listener.frames.size();
  accept(second, "dave@vesk", true);
  bool byeSent = false;
  // The number and order of frames is left open, since accepting may also send messages of the
  // second call. A BYE counts just when it carries the first call's id.
  for (const std::unique_ptr<Gandar::GanMsg>& msg : sentFrom(sent)) {
    if (msg->getMethod() == Gandar::BYE && msg->getCallId() == firstId) byeSent = true;
  }
  EXPECT_TRUE(byeSent);
  bool firstLeft = false;
  // The first call leaves during the accept itself, before the second far end has answered.
  onService([&] { firstLeft = manager->findConference(first) == nullptr; });
  EXPECT_TRUE(firstLeft);
  const std::string secondId = callIdOf(second);
  ASSERT_FALSE(secondId.empty());
  testbed::SignalPeer dave(secondId, "dave@vesk", confCallAlice);
  testbed::ServerMedia daveMedia = keyedServerMedia();
  daveMedia.connection = "192.0.2.9";
  deliver(*dave.answerWith("STATE:200", testbed::serverMedia(daveMedia)));

  // The replacement is reported; neither the end of the first call nor the
  // connection of the second is reported as a call state.
  EXPECT_TRUE(statesOf(first).empty());
  EXPECT_TRUE(statesOf(second).empty());
  EXPECT_EQ(log.starting("onCallReplaceNotify(").size(), 1u);
  EXPECT_EQ(log.starting("onCallReplaced(" + std::to_string(first) + "," + std::to_string(second) + ",").size(), 1u);
  Conference* active = nullptr;
  onService([&] { active = manager->getActiveConference(); });
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->getCallIndex(), second);
}

// The work queue takes an object and a member function, so this adapter carries a lambda there.
// The function is passed by pointer and must stay alive until it has run, which waiting in
// postAndWait() ensures for a local.
struct ConfCallServiceRun {
  void run(std::function<void()>* f) { (*f)(); }
};

// A provider whose call with the peer's media connected, as the host sees it.
struct ConfCallConnectedProvider {
  confmgrtest::ConfMgrLog log;
  confmgrtest::ConfMgrListener listener{&log};
  KZServiceProvider* provider = nullptr;
  int32_t index = 0;

  // An ASSERT in this function returns from start() alone, so a test has to check provider again
  // before using it. The steps build on each other: create, configure, report the network, start
  // the call, hand in the answer.
  void start() {
    providertest::resetProviderProcessState();
    resetSignallingProcessState();
    KZServiceConfig config;
    config.sysType = 10;
    config.noLogFile = true;
    // With the monitor off, the address comes from the networkStateChanged() call below and not
    // from the machine the test runs on.
    config.enableNetworkMonitor = false;
    provider = static_cast<KZServiceProvider*>(createKZServiceProvider(config, &listener));
    ASSERT_NE(provider, nullptr);
    ConferenceManager* manager = provider->getConferenceManager();
    provider->getMessageProcessor()->getWorkQueue()->postAndWait("&confmgrtest::configure", true, manager,
                                                                 &ConferenceManager::setConfigure,
                                                                 std::string(confCallConfig));
    provider->networkStateChanged("10.0.0.5", static_cast<NetWorkType>(1), "lan");

    index = provider->generateCallIndex();
    Gandar::MakeCallParams params;
    params.callIndex = index;
    params.calleeUri = "bob@SOFT";
    provider->startCall(params);
    ASSERT_FALSE(listener.frames.empty());
    // Nothing waits here, so the offer must be with the listener by the time startCall() returns.
    // Its call id is the one the scripted far end has to answer with.
    std::unique_ptr<Gandar::GanMsg> offer = testbed::messageOf(listener.frames[0]);
    ASSERT_NE(offer, nullptr);
    testbed::SignalPeer bob(offer->getCallId(), "bob@SOFT", confCallAlice);
    const std::vector<uint8_t> answer =
        testbed::frameOf(*bob.answerWith("STATE:200", testbed::serverMedia(keyedServerMedia())));
    const int32_t length = static_cast<int32_t>(answer.size());
    provider->notifyCallMsgReceived(answer.data(), length, false);
  }
  void stop() {
    if (provider) destroyKZServiceProvider(provider);
    provider = nullptr;
    providertest::resetProviderProcessState();
    resetSignallingProcessState();
  }
};

// A watch through the surveillance manager on the conference manager's own
// controller: its frames go out marked as surveillance and read back with
// protoc; stopping the last camera ends the surveillance.
TEST_F(ConferenceManagerCallTest, WatchFramesLeaveOnTheSharedController) {
  const char* const watch =
      R"({"ipcList":[{"enterpriseID":"e1","platformID":"p1","deviceID":"d1","quorlanID":"q1","playbackID":"",)"
      R"("displayName":"Gate"}]})";
  std::unique_ptr<SurveillanceManager> surveillance;
  onService([&] {
    surveillance = std::make_unique<SurveillanceManager>(processor.get(), &listener, manager->getSignalController(),
                                                         collector.get());
    surveillance->startSurveillances(watch);
  });
  ASSERT_FALSE(listener.frames.empty());
  const std::vector<uint8_t>& offer = listener.frames[0];
  // The last value tells this frame from one of an ordinary call, whose line ends in ",0,0)" in
  // the outgoing test.
  EXPECT_EQ(log.starting("onCallMsgSendRequest(")[0], "onCallMsgSendRequest(" + std::to_string(offer.size()) + ",0,1)");
  ASSERT_GT(offer.size(), 5u);
  EXPECT_EQ(offer[3], 4);
  const auto [status, text] =
      gandartest::ganProtoc("--decode=GanProto.GanMsg Gandar.proto", std::string(offer.begin() + 5, offer.end()));
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("subType: SUB_SUR_INVITE"), std::string::npos) << text;

  bool ended = false;
  onService([&] {
    surveillance->stopSurveillances(watch);
    ended = surveillance->getSurveillance() == nullptr;
  });
  EXPECT_TRUE(ended);
  // Destroyed on the service thread and ahead of TearDown(), since it was built on the manager's
  // controller and the collector.
  onService([&] { surveillance.reset(); });
}

// The provider goes down with a call connected: the collector lets go of
// the call before the conference, the controller and the collector go.
TEST(ConferenceManagerProviderShutdown, ShutdownWithACallConnected) {
  ConfCallConnectedProvider call;
  call.start();
  ASSERT_NE(call.provider, nullptr);
  EXPECT_EQ(call.provider->getActiveCallIndex(), call.index);
  EXPECT_NE(call.provider->getStatisticsCollector()->getActiveConference(), nullptr);
  // Nothing is checked after this: a wrong order of destruction would show as a crash or a
  // sanitizer report while the provider goes down.
  call.stop();
}

// Down with the call's chains open and an emptied content map waiting for
// its deferred update: the update never runs on the gone conference (ASan).
TEST(ConferenceManagerProviderShutdown, ShutdownWithOpenChainsAndAPendingMapUpdate) {
  ConfCallConnectedProvider call;
  call.start();
  ASSERT_NE(call.provider, nullptr);
  KZMessageProcessor* processor = call.provider->getMessageProcessor();
  // No entries are filled in, which makes this the emptied map. confId has to be the connected
  // call's index for the event to reach its conference.
  UdpRosterParam emptied;
  emptied.confId = call.index;
  emptied.sessionId = 1;
  emptied.sType = 1;
  processor->postSync(makeServiceEvent(kMsgUdpRosterReceived, emptied), nullptr);
  bool chainsOpen = false;
  bool pending = false;
  std::function<void()> look = [&] {
    Conference* conference = call.provider->getConferenceManager()->findConference(call.index);
    // A missing conference leaves both flags false, so the test fails on its expectations rather
    // than on a null pointer.
    if (!conference) return;
    chainsOpen = conference->isProcChainOpen(0, PROCID_ATX) || conference->isProcChainOpen(0, PROCID_VRX);
    pending = conference->hasPendingRosterUpdate();
  };
  ConfCallServiceRun run;
  processor->getWorkQueue()->postAndWait("&confmgrtest::look", false, &run, &ConfCallServiceRun::run, &look);
  // These two are the point of the set-up: without an open chain and a waiting update, the
  // shutdown below would pass without meeting the case.
  EXPECT_TRUE(chainsOpen);
  EXPECT_TRUE(pending);
  call.stop();
}

}  // namespace
}  // namespace KZSERVICE
