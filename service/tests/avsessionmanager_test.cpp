// The AV session manager with real sessions over recording fake chains, on
// "KZSRV_PROC" under a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media_engine/include/EngineDeviceRecords.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

using avstest::Calls;

// The expected log texts below spell this call index out as "AVSessionManager_9", so changing it
// means changing those strings too.
constexpr int managerTestCall = 9;

// The manager is built, used and destroyed only inside onService. The helpers depend on onService
// returning after its closure has run: the closures capture locals by reference, and create()
// reads its result straight afterwards.
class AVSessionManagerTest : public avstest::ServiceFixture {
 public:
  AVSessionManagerTest() {
    onService([&] { manager = std::make_unique<AVSessionManager>(managerTestCall, processor.get(), &listener); });
  }
  // Resets the manager explicitly, because leaving it to member destruction would run its teardown
  // outside onService. The null check covers a test that has already destroyed the manager itself.
  ~AVSessionManagerTest() override {
    if (manager) onService([&] { manager.reset(); });
  }

  // Returns what createAVSession reports, which is false for an id already in use. The fake
  // factories go in within the same service step, before a test can open a chain on the session.
  // After a refused duplicate the lookup finds the existing session, which gets the fakes again.
  bool create(int sid, int sType = 0) {
    bool created = false;
    onService([&] {
      created = manager->createAVSession(avstest::sessionParam(sid, sType));
      if (AVSession* s = manager->findAVSession(sid)) {
        s->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
      }
    });
    return created;
  }
  void run(std::function<void(AVSessionManager&)> f) {
    onService([&] { f(*manager); });
  }
  // Gives the session one participant, pid 1, and then clears its inactive state. The session must
  // already exist, since the lookup result is dereferenced unchecked.
  void activate(int sid) {
    run([&](AVSessionManager& m) {
      ParticipantMap participants;
      participants[1].pid = 1;
      m.findAVSession(sid)->updateParticipants(participants, SelfParticipantInfo());
      m.findAVSession(sid)->changeInactive(false);
    });
  }

  // Declared before the manager, which holds a raw pointer to it: members are destroyed in reverse
  // order, so the listener outlives its user.
  avstest::RecordingListener listener;
  std::unique_ptr<AVSessionManager> manager;
};

TEST_F(AVSessionManagerTest, SessionsByIdAndLookup) {
  // Session 1 is created before session 0, so the list check below proves that the order follows
  // the id and not the creation.
  EXPECT_TRUE(create(1, 1));
  EXPECT_TRUE(create(0));
  AVSession* first = nullptr;
  // Kept to show that the refused duplicate leaves the same session object in place. The pointer
  // must not be used after session 0 is destroyed further down.
  run([&](AVSessionManager& m) { first = m.findAVSession(0); });
  EXPECT_FALSE(create(0));
  EXPECT_EQ(logs.count("AVSessionManager_9: already create avsession for {sid:0, sType:0"), 1u);
  run([&](AVSessionManager& m) {
    EXPECT_EQ(m.findAVSession(0), first);
    EXPECT_EQ(m.getMajorAVSession(), first);
    std::vector<AVSession*> list;
    m.getAVSessionList(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->getSessionId(), 0);
    EXPECT_EQ(list[1]->getSessionId(), 1);
    EXPECT_EQ(m.findAVSession(7), nullptr);
    EXPECT_FALSE(m.getAVSession(avstest::sessionParam(7, 0)));
    // Looking up by parameters also passes them on to the existing session: the third argument,
    // true here, is read back as isVrxMute on the next line.
    EXPECT_TRUE(m.getAVSession(avstest::sessionParam(0, 0, true)));
    EXPECT_TRUE(first->getSessionParam().isVrxMute);
    m.destroyAVSession(0);
    // With session 0 gone, the remaining session 1 takes over as the major one.
    EXPECT_EQ(m.getMajorAVSession()->getSessionId(), 1);
    EXPECT_EQ(m.getCallIndex(), managerTestCall);
  });
  EXPECT_EQ(logs.count("AVSessionManager_9: avsession not exist for {sid:7"), 1u);
  // The logged size is the count after removal: two sessions less the destroyed one leaves 1.
  EXPECT_EQ(logs.count("AVSessionManager_9: destroy AVSession 0, partMap size 1"), 1u);
}

// Chain requests for a session that does not exist are logged and touch no
// bandwidth figure; a known session's audio chains record theirs.
TEST_F(AVSessionManagerTest, UnknownSessionChangesNoBandwidthFigure) {
  create(0);
  run([&](AVSessionManager& m) {
    m.openProcChain(3, PROCID_ATX, avstest::atxRecord(audio));
    m.updateProcChain(3, PROCID_ARX, avstest::arxRecord(audio));
    m.closeProcChain(3, PROCID_ATX);
    EXPECT_EQ(m.bandwidthFigures().count(3), 0u);
    EXPECT_TRUE(m.atxAddressHistory().empty());
    m.openProcChain(0, PROCID_ATX, avstest::atxRecord(audio));
    EXPECT_EQ(m.bandwidthFigures().count(0), 1u);
    EXPECT_EQ(m.atxAddressHistory(), std::vector<std::string>({"127.0.0.1"}));
  });
  EXPECT_EQ(logs.count("AVSessionManager_9: open procChain failed, sessionId=3"), 1u);
  EXPECT_EQ(logs.count("AVSessionManager_9: update procChain failed, failed, sessionId=3"), 1u);
  EXPECT_EQ(logs.count("AVSessionManager_9: close procChain failed, no active VASId=3"), 1u);
  // Of the two ATX opens, for sessions 3 and 0, only the one for session 0 reached the factory.
  EXPECT_EQ(avstest::countOf(fakes.take(), "ATX.create"), 1u);
}

// An extra session is announced and withdrawn through the main session's
// control chain and becomes active at once; without a main session both are
// logged and skipped.
TEST_F(AVSessionManagerTest, ExtraSessionWithAndWithoutMainSession) {
  // A missing main session doesn't make creation fail; only the announcement is dropped.
  EXPECT_TRUE(create(2));
  EXPECT_EQ(logs.count("AVSessionManager_9: no main session to announce a media session"), 1u);
  run([](AVSessionManager& m) { m.destroyAVSession(2); });
  EXPECT_EQ(logs.count("AVSessionManager_9: no main session to stop a media session"), 1u);

  create(0);
  // The announcement travels over this chain, so it has to be open before session 2 is created
  // again.
  run([&](AVSessionManager& m) { m.openProcChain(0, PROCID_FECCTX, avstest::h224Record()); });
  // take() hands over the recorded calls and empties the record, so the exact comparison below
  // sees only what creating session 2 sends.
  fakes.take();
  EXPECT_TRUE(create(2));
  EXPECT_EQ(fakes.take(), Calls({"H224.sendStartMediaSession(2,0000)"}));
  // Active: its audio send chain starts when opened.
  avstest::Ports extra;
  run([&](AVSessionManager& m) { m.openProcChain(2, PROCID_ATX, avstest::atxRecord(extra)); });
  EXPECT_TRUE(avstest::inOrder(fakes.take(), {"ATX.create", "ATX.start"}));
  run([](AVSessionManager& m) { m.destroyAVSession(2); });
  // The extra session's chain is destroyed first, and only then is the stop message sent.
  EXPECT_TRUE(avstest::inOrder(fakes.take(), {"ATX.~", "H224.sendStopMediaSession(2)"}));
  // Sessions 0 and 1 are never announced.
  create(1, 1);
  run([](AVSessionManager& m) { m.destroyAVSession(1); });
  EXPECT_TRUE(fakes.take().empty());
}

// Lip sync goes only to sessions with a running chain.
TEST_F(AVSessionManagerTest, EnableAVSyncOnlyWhereAChainRuns) {
  run([](AVSessionManager& m) { m.enableAVSync(true); });
  EXPECT_EQ(logs.count("AVSessionManager_9: enable AVSync failed, no active AVS"), 1u);
  create(0);
  create(1, 1);
  avstest::Ports contentVideo;
  run([&](AVSessionManager& m) {
    m.openProcChain(0, PROCID_VRX, avstest::vrxRecord(video));
    m.openProcChain(1, PROCID_VRX, avstest::vrxRecord(contentVideo));
  });
  // Only session 0 is activated. Session 1 has a video receive chain open too, but it isn't
  // running, so exactly one lip sync call is expected.
  activate(0);
  fakes.take();
  run([](AVSessionManager& m) { m.enableAVSync(true); });
  EXPECT_EQ(fakes.take(), Calls({"VRX.setLipSyncEnabled(1)"}));
}

// The algorithm label: the record's encryption mode is the signalling
// profile plus one, so an AES128 call (profile 0) is "AES128".
TEST_F(AVSessionManagerTest, DynamicEncryptInfo) {
  // Both ends of the table, 0 and 5, lie outside the labelled modes 1 to 4 and give "None".
  const std::vector<std::pair<int, std::string>> labels = {{0, "None"}, {1, "AES128"}, {2, "AES256"},
                                                           {3, "AES512"}, {4, "SM4"},   {5, "None"}};
  for (const auto& label : labels) EXPECT_EQ(AVSessionManager::encryptLabel(label.first), label.second);

  create(0);
  auto aes128 = avstest::atxRecord(audio);
  aes128->basic.encryptionMode = 0 + 1;
  auto sm4 = avstest::vrxRecord(video);
  sm4->basic.encryptionMode = 4;
  run([&](AVSessionManager& m) {
    m.setDynamicEncryptInfo(0, PROCID_ATX, aes128);
    EXPECT_EQ(m.getEncryptAlgorithm(), "AES128");
    // The same SM4 record changes nothing when it comes with the control chain or for unknown
    // session 5. Given for session 0's video receive chain below, it replaces the AES128 label.
    m.setDynamicEncryptInfo(0, PROCID_FECCTX, sm4);
    m.setDynamicEncryptInfo(5, PROCID_VRX, sm4);
    EXPECT_EQ(m.getEncryptAlgorithm(), "AES128");
    m.setDynamicEncryptInfo(0, PROCID_VRX, sm4);
    EXPECT_EQ(m.getEncryptAlgorithm(), "SM4");
  });
  EXPECT_EQ(logs.count("AVSessionManager_9: set dynamicEncryptInfo failed, sessionId=5"), 1u);
}

// Without the session an operation needs: its line, at its level, and
// nothing else (a content session alone is no main session).
TEST_F(AVSessionManagerTest, MissingSessionLines) {
  create(1, 1);
  // One operation, the text its log line must contain, and the level that line must have. Session
  // 4 never exists here, so operations naming it fail on the id; most others fail for want of a
  // main session.
  struct Case {
    std::function<void(AVSessionManager&)> op;
    std::string line;
    int level;
  };
  const std::vector<Case> cases = {
      {[](AVSessionManager& m) { m.startProcChain(4, PROCID_ATX); },
       "AVSessionManager_9: start procChain failed, no active AVSId=4", 0},
      {[](AVSessionManager& m) { m.stopProcChain(4, PROCID_ATX); },
       "AVSessionManager_9: stop procChain failed, no active AVSId=4", 0},
      {[](AVSessionManager& m) { m.forceSendAllIDR(PROCID_VTX, 4); },
       "AVSessionManager_9: forceSendAllIDR failed, no active AVSId=4", 0},
      {[](AVSessionManager& m) { m.onRequestAllIDR(PROCID_VRX, 4); },
       "AVSessionManager_9: onRequestAllIDR failed, no active AVSId=4", 0},
      {[](AVSessionManager& m) { m.startPlaySound("a.wav"); },
       "AVSessionManager_9: start play sound failed, no active AVS", 1},
      {[](AVSessionManager& m) { m.stopPlaySound("a.wav"); }, "AVSessionManager_9: stop play sound failed, no active AVS",
       1},
      {[](AVSessionManager& m) { m.setEnableVidEncRC(true); },
       "AVSessionManager_9: set enable VidEncRC failed, no active AVS", 1},
      {[](AVSessionManager& m) { m.setAudioFeature(1, 2, 3); },
       "AVSessionManager_9: set audio feature failed, no active AVS", 1},
      {[](AVSessionManager& m) { m.setAudioDeviceParam(0, KZME::AudioDeviceInfo()); },
       "AVSessionManager_9, set audio device param failed, no active AVS", 1},
      {[](AVSessionManager& m) { m.notifyAudioDeviceEvent(1, KZME::AudioDeviceEvent()); },
       "AVSessionManager_9: notify audio device envent failed, no active AVS", 1},
      {[](AVSessionManager& m) { m.enableAEDumper("/tmp/ae", 4); },
       "AVSessionManager_9: enable AE dumper failed, no active AVS", 1},
      {[](AVSessionManager& m) { m.disableAEDumper(); }, "AVSessionManager_9: disable AE dumper failed, no active VAS",
       1},
      {[](AVSessionManager& m) { m.markAEDumper(); }, "AVSessionManager_9: mark AE dumper failed, no active AVS", 1},
      {[](AVSessionManager& m) { m.setAudioInDRCParam(3); },
       "AVSessionManager_9: setAudioInDRCParam failed, no active AVS", 1},
      {[](AVSessionManager& m) { m.enableAudioDecisionDump(true, false); },
       "AVSessionManager_9, enableAudioDecisionDump enabled 1  enableTerminalLifeCycleLoop 0 failed, no active AVS", 1},
      {[](AVSessionManager& m) { m.audioConfigUpdate(); }, "AVSessionManager_9: audioConfigUpdate failed, no active AVS",
       1},
      {[](AVSessionManager& m) { m.setForceAudioSolo(3, 4); }, "setForceAudioSolo not find ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared for each case, so that a line logged by an earlier operation can't satisfy or spoil
    // the count of exactly one.
    logs.clear();
    run(c.op);
    size_t found = 0;
    for (const KZPLAT::LogCapture::Line& line : logs.lines()) {
      if (line.text.find(c.line) == std::string::npos) continue;
      ++found;
      EXPECT_EQ(line.level, c.level);
    }
    EXPECT_EQ(found, 1u);
  }
  // None of the operations fell through to a chain of the content session.
  EXPECT_TRUE(fakes.take().empty());
}

// Opening the main session's control chain sends the language and, with
// pre-layout and bulk rosters, asks for the bulk roster.
TEST_F(AVSessionManagerTest, ControlChainOpenSendsLanguageAndBulkRosterRequest) {
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  // The settings must be in place before the chain opens, because the messages that depend on them
  // are sent during the open.
  settings.set(SettingsKey::LanguageType, "fr");
  settings.set(SettingsKey::enablePreLayout, true);
  settings.set(SettingsKey::uiNeedBulkRoster, true);
  create(0);
  run([&](AVSessionManager& m) {
    // Set before the open as well, since the broadcast carries it as callUri.
    m.setLocalUri("me@x");
    m.openProcChain(0, PROCID_FECCTX, avstest::h224Record());
  });
  // The exact list also fixes the order: the chain is started before anything is sent over it.
  EXPECT_EQ(fakes.take(), Calls({"H224.create", "H224.start",
                                 "H224.sendBroadcast(0,{\"AudioLanguage\":\"fr\",\"callUri\":\"me@x\"})",
                                 "H224.sendUdpConfParam(9,1,0)"}));
  run([&](AVSessionManager& m) {
    EXPECT_EQ(m.layoutChanged(), 0);
    // Opening the control chain leaves layoutChanged() at 0; it is the later update of the same
    // chain that turns it to 1.
    m.updateProcChain(0, PROCID_FECCTX, avstest::h224Record());
    EXPECT_EQ(m.layoutChanged(), 1);
  });
}

// The change-MCU timer: armed once by the start of media, which also marks
// the call record.
TEST_F(AVSessionManagerTest, StartOfMediaArmsOneTimer) {
  // Moving the clock first makes the lower bound at the end meaningful: a start time left at zero
  // would fail it.
  clock->advanceMs(5000);
  run([](AVSessionManager& m) {
    EXPECT_FALSE(m.isChangeMcuTimerArmed());
    m.startChangeMcuTimer();
    m.startChangeMcuTimer();
    EXPECT_TRUE(m.isChangeMcuTimerArmed());
    EXPECT_TRUE(m.isCallStarted());
    EXPECT_GE(m.getCallStartTime(), 5000u);
  });
}

// Teardown with running threaded chains in several sessions, an armed timer
// and queued events; the last session gone, none is left alive.
TEST_F(AVSessionManagerTest, TeardownWithWorkPending) {
  // The live count is static and shared by all sessions in the process, so the test compares
  // against this baseline instead of zero.
  const int32_t before = AVSession::liveCount();
  fakes.threaded = true;
  create(0);
  create(1, 1);
  avstest::Ports contentAudio;
  avstest::Ports contentVideo;
  run([&](AVSessionManager& m) {
    m.openProcChain(0, PROCID_ARX, avstest::arxRecord(audio));
    m.openProcChain(0, PROCID_ATX, avstest::atxRecord(audio));
    m.openProcChain(0, PROCID_VRX, avstest::vrxRecord(video));
    m.openProcChain(0, PROCID_FECCTX, avstest::h224Record());
    m.openProcChain(1, PROCID_ATX, avstest::atxRecord(contentAudio));
    m.openProcChain(1, PROCID_VTX, avstest::vtxRecord(contentVideo, {4}));
  });
  activate(0);
  activate(1);
  EXPECT_EQ(AVSession::liveCount(), before + 2);
  // Arming, posting and destroying share one service step, so the manager is gone while the timer
  // and both events are still pending.
  onService([&] {
    manager->startChangeMcuTimer();
    processor->post(KZPLAT::Event(kMsgUdpConfParamReceived), nullptr);
    processor->post(KZPLAT::Event(kMsgVideoSinkRequested), nullptr);
    manager.reset();
  });
  // Time moves on only after the manager is destroyed, so a timer that outlived it would get its
  // chance to fire here.
  clock->advanceMs(3000);
  processor->getWorkQueue()->settleTimersForTest();
  settle();
  EXPECT_EQ(AVSession::liveCount(), before);
  // The event was posted without its parameter, so a handler that still received it would log this
  // line. A count of zero shows that none did.
  EXPECT_EQ(logs.count("get kMsgVideoSinkRequested param failed"), 0u);
}

}  // namespace
}  // namespace KZSERVICE
