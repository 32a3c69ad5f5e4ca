// The AV session manager's session control: adaptation configuration and
// callbacks, the probe split, endpoint maps, the change-MCU check, the
// no-media check of the sessions, the statistics step and the call record.
// Real sessions over recording fake chains, on "KZSRV_PROC" under a manual
// clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzudp/include/DBARecords.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/conference/CallLossEstimator.h"
#include "service/src/statistics/NetworkIndicator.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

using avstest::Calls;
using DBAField = KZME::DBAParam::Field;

// The manager under test is built with this call id. The expected log prefixes
// ("AVSessionManager_7") and event texts spell it out as 7, and ctlCall + 1 plays the foreign
// conference, logged as 8, so a new value must be carried into those strings too.
constexpr int ctlCall = 7;

// The reference leads to the one settings object of the process, so a value set here outlives the
// manager that read it until the settings are cleared or reset.
SDKSettings& ctlSettings() { return SDKSettingsManager::getInstance().settings(); }

// Every event of interest as the conference manager would read it.
class CtlEventRecorder {
 public:
  // Records session id, silence in milliseconds and the no-RTCP flag, so "noMedia(0,16000,1)" is
  // session 0 after 16 s without RTCP. An event whose parameter cannot be read adds nothing and
  // shows up as a missing entry.
  void noMedia(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    EventNoMediaExceptionParam p;
    if (event.args.getParam(kMsgNoMediaException, &p)) add("noMedia(" + std::to_string(p.sid) + "," +
                                                            std::to_string(p.durationMs) + "," +
                                                            std::to_string(p.noRtcp) + ")");
  }
  // The command travels as JSON text, so it is parsed here and reduced to the "exclusiveMcu"
  // address. Other keys of the command are not checked by these tests.
  void changeMcu(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    EventChangeMcuReqParam p;
    if (!event.args.getParam(kMsgChangeMcuReq, &p)) return;
    const KZPLAT::GenericMap command = KZPLAT::jsonToGenericMap(p.command);
    add("changeMcu(" + std::to_string(p.confIndex) + "," + command.getString("exclusiveMcu") + ")");
  }
  void useTcp(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    kMsgNoMediaUseTcpParam p;
    if (event.args.getParam(kMsgNoMediaUseTcp, &p)) add("useTcp(" + std::to_string(p.useTcp) + ")");
  }
  // Writes one participant id and a semicolon for each video freeze entry: a single entry for
  // participant 64 gives "cdr(64;)", an empty array "cdr()". A missing or null record is dropped
  // before it is dereferenced.
  void cdr(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    std::shared_ptr<KZPLAT::GenericMap> record;
    if (!event.args.getParam(kMsgCDRReport, &record) || !record) return;
    std::string text = "cdr(";
    for (const KZPLAT::GenericMap& entry : record->getObjectArray("video_freeze")) {
      text += std::to_string(entry.getInteger("participant_id")) + ";";
    }
    add(text + ")");
  }
  // Swapping under the lock hands over what was seen so far and leaves the list empty. A test can
  // therefore compare the whole result with just the events since its previous call, and an empty
  // result proves that nothing was posted in between.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(_m);
    std::vector<std::string> out;
    out.swap(_seen);
    return out;
  }

 private:
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(_m);
    _seen.push_back(text);
  }
  std::mutex _m;
  std::vector<std::string> _seen;
};

// Keeps the hold callbacks as "first:second" text; the endpoint map test sees the call id first
// and the new hold state second, as in "7:1". There is no lock, so read the list after a run() has
// returned.
class CtlListener : public avstest::RecordingListener {
 public:
  void onEPMapUpdated(int32_t a, int32_t b) override { holds.push_back(std::to_string(a) + ":" + std::to_string(b)); }
  std::vector<std::string> holds;
};

class SessionControlTest : public avstest::ServiceFixture {
 public:
  // The handlers are in place before a manager exists, so nothing that a manager posts from its
  // construction on can be missed.
  SessionControlTest() {
    processor->registerHandler(&events, kMsgNoMediaException, &CtlEventRecorder::noMedia);
    processor->registerHandler(&events, kMsgChangeMcuReq, &CtlEventRecorder::changeMcu);
    processor->registerHandler(&events, kMsgNoMediaUseTcp, &CtlEventRecorder::useTcp);
    processor->registerHandler(&events, kMsgCDRReport, &CtlEventRecorder::cdr);
  }
  // The manager goes first, on the service thread, because its destruction still posts a call
  // record to handlers that must then exist. The handlers are removed before the members are
  // destroyed, since the processor holds the address of the recorder. The test for null covers
  // tests that have already reset the manager themselves.
  ~SessionControlTest() override {
    if (manager) onService([&] { manager.reset(); });
    processor->unregisterHandlers(&events);
  }

  // The RTP setting is written before the constructor runs, so the new manager finds it. Passing
  // false does not write "false": it leaves the setting alone, so a test that builds twice has to
  // restore the defaults in between.
  void build(bool newRtp = false) {
    if (newRtp) ctlSettings().set(SettingsKey::enableNewRtp, "true");
    onService([&] { manager = std::make_unique<AVSessionManager>(ctlCall, processor.get(), &listener); });
  }
  // The fake factories are installed in the same service call that creates the session, before a
  // chain can be opened on it; the chains opened later are then fakes that record their calls.
  // Type 0 is a people session, type 1 a content session.
  void create(int sid, int sType = 0) {
    onService([&] {
      manager->createAVSession(avstest::sessionParam(sid, sType));
      manager->findAVSession(sid)->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
    });
  }
  // Tests read locals that the closure filled as soon as this returns, so it depends on the
  // closure being finished by then. A fatal assertion inside the closure leaves the closure, not
  // the test body.
  void run(std::function<void(AVSessionManager&)> f) {
    onService([&] { f(*manager); });
  }
  AVSession* session(int sid) { return manager->findAVSession(sid); }
  // Participants for the media controller and the session running.
  void activate(int sid) {
    run([&](AVSessionManager& m) {
      ParticipantMap participants;
      participants[1].pid = 1;
      m.findAVSession(sid)->updateParticipants(participants, SelfParticipantInfo());
      m.findAVSession(sid)->changeInactive(false);
    });
  }
  // The chain's record with its own remote address.
  std::shared_ptr<AudioSendParamEx> atxTo(const std::string& remoteIp) {
    auto p = avstest::atxRecord(audio);
    p->basic.remoteIp = remoteIp;
    return p;
  }
  // Adaptation records are kept apart from the call texts that fakes.take() returns, so each list
  // has to be drained on its own. The swap makes the next call return just the records that came
  // after this one.
  std::vector<KZME::DBAParam> takeDbaParams() {
    std::lock_guard<std::mutex> lock(fakes.m);
    std::vector<KZME::DBAParam> out;
    out.swap(fakes.dbaParams);
    return out;
  }
  // The due check runs before the first no-op; what it published, before
  // the second.
  void tick(int checks) {
    for (int i = 0; i < checks; ++i) {
      // The clock moves one second per round instead of all at once, so the periodic check falls
      // due once per round and the argument of tick() equals the number of checks the tests count.
      clock->advanceMs(1000);
      settle();
      settle();
    }
  }

  CtlListener listener;
  CtlEventRecorder events;
  std::unique_ptr<AVSessionManager> manager;
};

// Present fields of a DBAParam as "index=value" in field order.
std::string ctlFieldsOf(const KZME::DBAParam& p) {
  std::string text;
  for (int i = 0; i < KZME::DBAParam::kFieldCount; ++i) {
    // Presence has to be asked separately, because get() also gives a value for a field that was
    // not set: a fresh record reads 1 for kEnable and still must print as empty text.
    if (!p.has(static_cast<DBAField>(i))) continue;
    if (!text.empty()) text += ",";
    text += std::to_string(i) + "=" + std::to_string(p.get(static_cast<DBAField>(i)));
  }
  return text;
}

// Separates the default from the content: enable reads as 1 although no field is marked present.
// Setting kUpMax, the field with index 2, to 5 then makes exactly that field appear as "2=5".
TEST(DBAParamRecord, FreshRecordEnablesAndCarriesNothing) {
  KZME::DBAParam p;
  EXPECT_EQ(p.get(KZME::DBAParam::kEnable), 1);
  EXPECT_EQ(ctlFieldsOf(p), "");
  p.set(KZME::DBAParam::kUpMax, 5);
  EXPECT_EQ(ctlFieldsOf(p), "2=5");
}

// --- Adaptation configuration ------------------------------------------------

TEST_F(SessionControlTest, LoadDBAConfigBySystemType) {
  struct Row {
    int sysType;
    int upProtect;  // kbit/s; 0: key absent
    int downProtect;
    int maxRecvVideo;  // -1: key absent
    uint32_t upStart, upMax, upDevMax, downStart, downMax, downDevMax;
    int32_t smallVideos;
  };
  // The protect ceilings replace just the two device maxima, converted with 1024: 1000 kbit/s
  // gives 1024000 and 2000 kbit/s gives 2048000, even where that is below the expected maximum of
  // 2220032. The small video count is maxRecvVideo less one, so 5 gives 4; 0 is first taken as 1
  // and gives 0; a missing key gives 3.
  const Row rows[] = {
      {6, 0, 0, -1, 2220032, 2220032, 3268608, 2220032, 2547712, 3596288, 3},
      {11, 0, 0, 5, 2220032, 2220032, 3268608, 2220032, 2547712, 3596288, 4},
      {13, 0, 0, -1, 4317184, 4317184, 4317184, 4317184, 4644864, 4644864, 3},
      {14, 0, 0, -1, 2220032, 2220032, 8388608, 2547712, 2547712, 8388608, 3},
      {14, 1000, 2000, 0, 2220032, 2220032, 1024000, 2547712, 2547712, 2048000, 0},
      {5, 0, 0, -1, 2220032, 2220032, 3596288, 2547712, 2547712, 3596288, 3},
      {12, 0, 3000, -1, 2220032, 2220032, 3268608, 2547712, 2547712, 3072000, 3},
      {0, 0, 0, -1, 647168, 1171456, 2220032, 1499136, 1499136, 2547712, 3},
  };
  build();
  for (const Row& row : rows) {
    SCOPED_TRACE("sysType " + std::to_string(row.sysType));
    // Cleared, so that "maxRecvVideo" can be missing.
    ctlSettings().clear();
    ctlSettings().set(SettingsKey::KEY_SYS_TYPE, row.sysType);
    if (row.upProtect) ctlSettings().set(SettingsKey::upLinkProtectCeilingRate, row.upProtect);
    if (row.downProtect) ctlSettings().set(SettingsKey::downLinkProtectCeilingRate, row.downProtect);
    // Zero is a real value for this key and has to be written, so absence is marked by -1. The two
    // protect ceilings above use 0 for absence instead.
    if (row.maxRecvVideo >= 0) ctlSettings().set(SettingsKey::maxRecvVideo, row.maxRecvVideo);
    ctlSettings().set(SettingsKey::upLinkCeilingRate, 1000);
    ctlSettings().set(SettingsKey::KEY_DBA_DOWN_LINK_LIMIT, 700000u);
    // One manager serves all rows, so the configuration is reloaded explicitly after the settings
    // change. A figure left over from the row before would fail the comparison wherever the two
    // rows differ.
    run([&](AVSessionManager& m) {
      m.loadDBAConfig();
      const DBAHandlerParam& c = m.dbaConfig();
      EXPECT_EQ(c.uplinkStart, row.upStart);
      EXPECT_EQ(c.maxUplink, row.upMax);
      EXPECT_EQ(c.maxActualUplink, row.upDevMax);
      EXPECT_EQ(c.startBitrate, row.downStart);
      EXPECT_EQ(c.bitrate1, row.downMax);
      EXPECT_EQ(c.maxDownlink, row.downDevMax);
      EXPECT_EQ(c.userTx, 1024000u);   // ceiling 1000 kbit/s below the limit
      EXPECT_EQ(c.userRx, 700000u);    // the limit below the ceiling
      EXPECT_EQ(m.maxRecvSmallVideoNum(), row.smallVideos);
      EXPECT_TRUE(m.dbaEnabled());
    });
  }
  // Exactly one row sets maxRecvVideo to 0, so the correction is logged once; the rows with a
  // missing key must not log it.
  EXPECT_EQ(logs.count("AVSessionManager_7: maxRecvVideo 0 taken as 1"), 1u);
}

// Every operation that adapts bandwidth, with the new RTP path: the record
// the first session's audio send chain receives; without it: no record.
TEST_F(SessionControlTest, DBAParamOfEachOperation) {
  for (bool newRtp : {true, false}) {
    SCOPED_TRACE(newRtp ? "new rtp" : "classic");
    // The manager of the first pass is destroyed on the service thread before its settings are
    // reset and a second one is built.
    if (manager) onService([&] { manager.reset(); });
    // Without this the second pass would still run with the new RTP path, because build(false)
    // does not take back the "true" that the first pass wrote.
    SDKSettingsManager::getInstance().resetDefaults();
    ctlSettings().set(SettingsKey::maxRecvVideo, 3);
    build(newRtp);
    create(0);
    activate(0);
    run([&](AVSessionManager& m) { m.openProcChain(0, PROCID_ATX, avstest::atxRecord(audio)); });
    const std::vector<KZME::DBAParam> opened = takeDbaParams();
    if (newRtp) {
      // Opening the chain sends one full record. Its rates are those of the system type 0 row in
      // the configuration test, such as 647168 for the uplink start and 1171456 for the uplink
      // maximum. Fields 13, 14 and 16 are absent because the operations that set them have not run
      // yet.
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(ctlFieldsOf(opened[0]),
                "0=1,1=647168,2=1171456,3=2220032,4=838860800,5=2097152,6=131072,7=1499136,8=2547712,9=1499136,"
                "10=131072,11=838860800,12=2097152");
    } else {
      EXPECT_TRUE(opened.empty());
    }

    struct Step {
      const char* name;
      std::function<void(AVSessionManager&)> op;
      const char* fields;  // with the new RTP path
    };
    // The steps run in this order on one manager and their effects add up. "exp vtx" asks for
    // 300000 and gets 524288 because of the floor, which holds only while the call is active and
    // not audio-only; it therefore has to come before the "audio only" and "inactive" steps.
    const Step steps[] = {
        {"exp vtx", [](AVSessionManager& m) { m.onExpectedBitrateChanged(0, 300000, 100000); }, "2=524288,6=100000"},
        {"exp vrx", [](AVSessionManager& m) { m.onExpectedBitrateChanged(1, 900000, 200000); }, "7=900000,10=200000"},
        {"user", [](AVSessionManager& m) { m.updateDBAParam(700000, 800000); }, "4=700000,11=800000"},
        {"assist down", [](AVSessionManager& m) { m.onTransAssistDown(100000, 3000000); }, "8=3000000,12=3000000"},
        {"assist up", [](AVSessionManager& m) { m.onTransAssistUp(2500000); }, "3=2500000,5=2500000"},
        {"audio only", [](AVSessionManager& m) { m.setAudioOnlyMode(true); }, "14=94400"},
        {"inactive", [](AVSessionManager& m) { m.updateCallMode(true); }, "0=0"},
        {"conf param", [this](AVSessionManager&) {
           KZPLAT::Event event(kMsgUdpConfParamReceived);
           event.args.setParam(kMsgUdpConfParamReceived, UdpConfParamReceivedParam{ctlCall, 0, 0, 0, 10, 64});
           processor->postSync(event, nullptr);
         }, "16=1"},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      run(step.op);
      // Draining after each step ties the records to the operation that caused them; a leftover
      // record would be taken for the first record of the next step.
      const std::vector<KZME::DBAParam> got = takeDbaParams();
      if (newRtp) {
        // The operation's own record first; the bandwidth manager may answer
        // with another.
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(ctlFieldsOf(got[0]), step.fields);
      } else {
        EXPECT_TRUE(got.empty());
      }
    }
    // The expected maxima move again with the bandwidth manager's answers;
    // the rest stays as the operations set it.
    uint32_t upMax = 0;
    // These checks run in both passes: without the new RTP path the operations still change the
    // configuration, they just send no record. The uplink maximum is saved rather than compared
    // with a constant, since the bandwidth manager may have moved it.
    run([&](AVSessionManager& m) {
      const DBAHandlerParam& c = m.dbaConfig();
      upMax = c.maxUplink;
      EXPECT_EQ(c.userTx, 700000u);
      EXPECT_EQ(c.userRx, 800000u);
      EXPECT_EQ(c.maxDownlink, 3000000u);
      EXPECT_EQ(c.probeCap2, 3000000u);
      EXPECT_EQ(c.maxActualUplink2, 2500000u);
    });
    // Leaving inactive restarts with the whole configuration.
    run([](AVSessionManager& m) { m.updateCallMode(false); });
    const std::vector<KZME::DBAParam> restarted = takeDbaParams();
    if (newRtp) {
      ASSERT_EQ(restarted.size(), 1u);
      EXPECT_EQ(restarted[0].get(KZME::DBAParam::kEnable), 1);
      EXPECT_EQ(restarted[0].get(KZME::DBAParam::kUpMax), static_cast<int32_t>(upMax));
    }
  }
}

// The expected maximum is raised to 524288 unless the call is inactive or
// audio-only; the receive side tells the server in kbit/s.
TEST_F(SessionControlTest, ExpectedBitrateFloor) {
  build();
  create(0);
  // The H224 channel has to be open for the message to the server to leave a trace. The take()
  // after it drops the calls made by the opening, so the list compared at the end starts empty.
  run([&](AVSessionManager& m) { m.openProcChain(0, PROCID_FECCTX, avstest::h224Record()); });
  fakes.take();
  struct Row {
    bool inactive, audioOnly;
    uint32_t upMax;
  };
  // Both modes are set in each round, so no row inherits a mode from the one before. The same
  // request for 300000 becomes 524288 in the normal mode and stays 300000 when the call is
  // inactive or audio-only.
  for (const Row& row : {Row{false, false, 524288}, Row{true, false, 300000}, Row{false, true, 300000}}) {
    run([&](AVSessionManager& m) {
      m.updateCallMode(row.inactive);
      m.setAudioOnlyMode(row.audioOnly);
      m.onExpectedBitrateChanged(0, 300000, 1000);
      EXPECT_EQ(m.dbaConfig().maxUplink, row.upMax);
    });
  }
  // Back in the normal mode the floor applies to the receive side too: 300000 becomes 524288, sent
  // as 524288 / 1024 = 512 kbit/s. Index 5 is neither side and must have no effect.
  run([](AVSessionManager& m) {
    m.updateCallMode(false);
    m.setAudioOnlyMode(false);
    m.onExpectedBitrateChanged(1, 300000, 1000);
    m.onExpectedBitrateChanged(5, 1, 1);
  });
  // Nothing was taken since the opening, so this single entry also shows that the send-side
  // changes in the loop told the server nothing.
  EXPECT_EQ(fakes.take(), Calls({"H224.sendUdpConfParam(1,512,0)"}));
  EXPECT_EQ(logs.count("AVSessionManager_7: DBA exp vrx change to 524288, min:1000"), 1u);
}

// The probe request split over the sending sessions.
TEST_F(SessionControlTest, ProbeSplit) {
  build();
  create(0);
  create(2);
  create(3);
  activate(0);
  avstest::Ports extra2, extra3;
  run([&](AVSessionManager& m) {
    m.openProcChain(0, PROCID_ATX, avstest::atxRecord(audio));
    m.openProcChain(2, PROCID_ATX, avstest::atxRecord(extra2));
    m.openProcChain(3, PROCID_ATX, avstest::atxRecord(extra3));
  });
  // The current send totals are read from the manager instead of being written as constants, so
  // the expected split follows whatever the chains' audio records amount to.
  uint64_t own[3] = {};
  uint64_t actual = 0;
  run([&](AVSessionManager& m) {
    int i = 0;
    for (int sid : {0, 2, 3}) {
      ASSERT_TRUE(m.findAVSession(sid)->isAtxRunning());
      own[i] = m.bandwidthFigures().at(sid).sendTotal;
      actual += own[i++];
    }
  });
  fakes.take();
  // The manual clock stands still during the test, so one deadline, 500 ms ahead, fits all the
  // requests below.
  const uint64_t deadline = KZPLAT::currentTimeMs() + 500;
  auto probeOf = [&](uint64_t target, bool flag) {
    return "ATX.onProbeRequestMessage(1," + std::to_string(target) + ",40," + std::string(flag ? "1" : "0") + "," +
           std::to_string(deadline) + ")";
  };

  // The 300000 above the current total is dealt out in session order, at most 131072 each:
  // sessions 0 and 2 get 131072, and session 3 gets the remaining 300000 - 262144 = 37856.
  run([&](AVSessionManager& m) { m.onProbeRequest(static_cast<uint32_t>(actual + 300000), 40, 0); });
  EXPECT_EQ(fakes.take(), Calls({probeOf(own[0] + 131072, false), probeOf(own[1] + 131072, false),
                                 probeOf(own[2] + 37856, false)}));

  // At the current total: flag off only logs, flag on probes at the
  // current bitrates.
  run([&](AVSessionManager& m) { m.onProbeRequest(static_cast<uint32_t>(actual), 40, 0); });
  EXPECT_TRUE(fakes.take().empty());
  EXPECT_EQ(logs.count("Conf_7: probe biterae lesss than actual p="), 1u);
  run([&](AVSessionManager& m) { m.onProbeRequest(static_cast<uint32_t>(actual), 40, 1); });
  EXPECT_EQ(fakes.take(), Calls({probeOf(own[0], true), probeOf(own[1], true), probeOf(own[2], true)}));

  // The stored request is repeated by retryProbe; a stop clears it.
  run([](AVSessionManager& m) {
    m.onProbeStop();
    m.retryProbe();
  });
  const Calls stopped = fakes.take();
  EXPECT_EQ(avstest::countOf(stopped, "ATX.onProbeRequestMessage(0,0,0,0,0)"), 3u);
  EXPECT_EQ(stopped.size(), 3u);
}

// The bandwidth manager's callbacks, with and without the session they
// address.
TEST_F(SessionControlTest, BandwidthManagerCallbacks) {
  build();
  run([](AVSessionManager& m) {
    // No session at all: logged and skipped.
    m.onSendBandwidthChanged(1000000);
    m.onRecvBandwidthChanged(2000000);
    AudioSendParamEx send;
    m.onAudioSendFiguresChanged(0, &send);
    m.onFecSendParam(1, 3, 1);
    m.onVideoBandwidthChanged(1, 300000);
    m.setRecvVideoScore(10);
    // The network indicator gets both bandwidths even though there is no session, so the missing
    // session skips just the work that needs one.
    EXPECT_EQ(m.networkIndicator()->inputs().sendBandwidth, 1000000u);
    EXPECT_EQ(m.networkIndicator()->inputs().recvBandwidth, 2000000u);
  });
  EXPECT_EQ(logs.count("AVSessionManager_7, FEC send Param not find active AVS"), 1u);
  EXPECT_EQ(logs.count("AVSessionManager_7: audio send figures skipped, no AVS 0"), 1u);
  EXPECT_EQ(logs.count("AVSessionManager_7: recv video score skipped, no active AVS(P)"), 1u);

  create(0);
  activate(0);
  avstest::Ports vtxPorts;
  run([&](AVSessionManager& m) {
    m.openProcChain(0, PROCID_FECCTX, avstest::h224Record());
    m.openProcChain(0, PROCID_VTX, avstest::vtxRecord(vtxPorts, {1}));
  });
  fakes.take();
  struct Row {
    const char* name;
    std::function<void(AVSessionManager&)> op;
    Calls calls;
  };
  // The first argument of the bandwidth callback is the direction. Receive (1) goes to the server
  // in kbit/s, 1024000 / 1024 = 1000, while send (0) reaches the video chain unconverted as 64000.
  // A FEC kind other than 1 and a null audio record must cause no call at all.
  const Row rows[] = {
      {"fec kind 1", [](AVSessionManager& m) { m.onFecSendParam(1, 3, 1); }, {"H224.sendFecReq(1,3)"}},
      {"fec other kind", [](AVSessionManager& m) { m.onFecSendParam(2, 3, 1); }, {}},
      {"video recv", [](AVSessionManager& m) { m.onVideoBandwidthChanged(1, 1024000); },
       {"H224.sendUdpConfParam(2,1000,0)"}},
      {"video send", [](AVSessionManager& m) { m.onVideoBandwidthChanged(0, 64000); }, {"VTX.updateEx(64000,1)"}},
      {"no audio record", [](AVSessionManager& m) { m.onAudioSendFiguresChanged(0, nullptr); }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run(row.op);
    Calls calls = fakes.take();
    // Comparing the full list also catches extra calls, for instance a receive change that would
    // touch the send chain as well.
    EXPECT_EQ(calls, row.calls);
  }
  run([](AVSessionManager& m) {
    AudioRecvParamEx recv;
    m.onAudioRecvFiguresChanged(0, &recv);
    EXPECT_EQ(m.networkIndicator()->inputs().audioRecvTotal, m.bandwidthFigures().at(0).recvTotal);
  });
}

// "kMsgBandwidthChange" for this call drives the adaptation callbacks;
// another conference's is dropped.
TEST_F(SessionControlTest, BandwidthChangeEvent) {
  build(true);
  create(0);
  run([&](AVSessionManager& m) { m.openProcChain(0, PROCID_FECCTX, avstest::h224Record()); });
  fakes.take();
  // The second event differs in both call id and rate: had it been accepted, a message with
  // 4096000 / 1024 = 4000 kbit/s would appear next to the expected 2000.
  for (const BandwidthChangeParam& p : {BandwidthChangeParam{ctlCall, 0, 1, 2048000},
                                        BandwidthChangeParam{ctlCall + 1, 0, 1, 4096000}}) {
    KZPLAT::Event event(kMsgBandwidthChange);
    event.args.setParam(kMsgBandwidthChange, p);
    processor->post(event, nullptr);
  }
  // The events are posted without waiting, so the queue has to run dry before the calls are read.
  settle();
  // The downlink in kbit/s, then what the bandwidth manager leaves for video.
  const Calls calls = fakes.take();
  ASSERT_FALSE(calls.empty());
  // Just the first call is fixed, since the bandwidth manager may follow with video limits of its
  // own. The count after it makes sure that the downlink itself is announced once.
  EXPECT_EQ(calls[0], "H224.sendUdpConfParam(3,2000,0)");
  EXPECT_EQ(avstest::countOf(calls, "H224.sendUdpConfParam(3,2000,0)"), 1u);
  EXPECT_EQ(logs.count("AVSessionManager_7: DownLinkBandwidthChange confId:7,bandwidth=2048000"), 1u);
  EXPECT_EQ(logs.count("AVSessionManager_7: invalid BandwidthChangeParam confId:8"), 1u);
}

// --- Endpoint maps --------------------------------------------------------------

UdpRosterParam ctlEpMap(int confId, int sid, int sType, int count, bool selfOnHold = false) {
  UdpRosterParam map;
  map.confId = confId;
  map.sessionId = sid;
  map.sType = sType;
  ParticipantInfo self;
  self.deviceId = "me@local";
  self.pid = 100;
  self.hd = selfOnHold;
  map.entries.push_back(self);
  for (int i = 1; i < count; ++i) {
    ParticipantInfo other;
    other.deviceId = "peer" + std::to_string(i);
    other.pid = static_cast<uint32_t>(i);
    map.entries.push_back(other);
  }
  map.total = static_cast<uint32_t>(count);
  return map;
}

TEST_F(SessionControlTest, EndpointMaps) {
  build(true);
  create(0);
  create(1, 1);
  run([&](AVSessionManager& m) {
    m.setLocalUri("me@local");
    m.openProcChain(0, PROCID_ATX, avstest::atxRecord(audio));
  });
  // Drops the full record sent when the chain opened, so that the final comparison sees just what
  // the maps caused.
  takeDbaParams();
  run([&](AVSessionManager& m) {
    EXPECT_FALSE(m.updateEPMap(ctlEpMap(ctlCall + 1, 0, 0, 3)));
    // Five people: four others, the participant figure capped at 3.
    EXPECT_TRUE(m.updateEPMap(ctlEpMap(ctlCall, 0, 0, 5, true)));
    EXPECT_TRUE(m.isOnHold());
    EXPECT_EQ(m.networkIndicator()->inputs().otherParticipants, 4u);
    EXPECT_TRUE(m.networkIndicator()->inputs().onHold);
    // A content map changes neither the figure nor the hold state.
    EXPECT_TRUE(m.updateEPMap(ctlEpMap(ctlCall, 1, 1, 2, false)));
    EXPECT_TRUE(m.isOnHold());
    EXPECT_EQ(m.networkIndicator()->inputs().otherParticipants, 4u);
    EXPECT_TRUE(m.updateEPMap(ctlEpMap(ctlCall, 0, 0, 2, false)));
    EXPECT_FALSE(m.isOnHold());
    // A map for a session that does not exist is kept but only logged.
    EXPECT_TRUE(m.updateEPMap(ctlEpMap(ctlCall, 4, 0, 2, false)));
  });
  EXPECT_EQ(logs.count("AVSessionManager_7: invalid udp EPMap, confId=8)"), 1u);
  EXPECT_EQ(logs.count("AVSessionManager_7: onhold state 0 -> 1"), 1u);
  EXPECT_EQ(logs.count("AVSessionManager_7: onhold state 1 -> 0"), 1u);
  EXPECT_EQ(logs.count("AVSessionManager_7: update EPMap, no active AVS for session 4"), 1u);
  // Four maps are accepted, but the listener hears of two changes: on hold with the first, off
  // hold with the third. The content map and the map for session 4 report nothing.
  EXPECT_EQ(listener.holds, std::vector<std::string>({"7:1", "7:0"}));
  std::vector<std::string> figures;
  for (const KZME::DBAParam& p : takeDbaParams()) figures.push_back(ctlFieldsOf(p));
  // Field 13 follows the people maps alone: 99200 for the map of five and 38400 for the map of
  // two. The content map and the one for the missing session 4 must send no record.
  EXPECT_EQ(figures, std::vector<std::string>({"13=99200", "13=38400"}));
}

// Two opens of the audio send chain to the same address record one entry.
TEST_F(SessionControlTest, AudioSendAddressHistory) {
  build();
  create(0);
  run([&](AVSessionManager& m) {
    m.openProcChain(0, PROCID_ATX, atxTo("10.0.0.1"));
    m.updateProcChain(0, PROCID_ATX, atxTo("10.0.0.1"));
    m.updateProcChain(0, PROCID_ATX, atxTo("10.0.0.2"));
    // The second call repeats the address that was recorded last and adds nothing; the third
    // brings a new one, which is appended, so the list keeps the order of use.
    EXPECT_EQ(m.atxAddressHistory(), std::vector<std::string>({"10.0.0.1", "10.0.0.2"}));
  });
}

TEST_F(SessionControlTest, SmallRequestsThroughTheMainSession) {
  build();
  create(0);
  create(2);
  run([&](AVSessionManager& m) {
    m.setLocalUri("me@local");
    m.openProcChain(0, PROCID_FECCTX, avstest::h224Record());
  });
  fakes.take();
  run([](AVSessionManager& m) {
    // Session 5 does not exist, so this request ends in a log line and must not send anything.
    m.switchMajorAVSession(5, true);
    // A valid switch sends two messages, a parameter for the server and a broadcast. The broadcast
    // names the local device by its URI, which is why setLocalUri was called first.
    m.switchMajorAVSession(2, true);
    m.subscribeInOutReminder(false);  // unchanged: nothing sent
    m.subscribeInOutReminder(true);
    EXPECT_TRUE(m.isProcChainOpen(0, PROCID_FECCTX));
    EXPECT_FALSE(m.isProcChainOpen(0, PROCID_ATX));
    // Asking about a session that does not exist is allowed and answers false, the same as for a
    // closed chain.
    EXPECT_FALSE(m.isProcChainOpen(9, PROCID_FECCTX));
    m.setCallMode(3);
    EXPECT_EQ(m.networkIndicator()->inputs().callMode, 3);
  });
  // The three messages leave through the H224 channel of session 0, also the ones about session 2,
  // which has no such channel open.
  EXPECT_EQ(fakes.take(), Calls({"H224.sendUdpConfParam(5,2,0)",
                                 "H224.sendBroadcast(1,{\"partis\":[{\"u\":\"me@local\",\"attrs\":[{\"k\":\"ag\",\"v\":"
                                 "\"2\"}]}]})",
                                 "H224.sendUdpConfParam(6,1,0)"}));
  EXPECT_EQ(logs.count("AVSessionManager_7: switchMajorAVSession avsession not exist for 5"), 1u);
}

// --- The change-MCU check -------------------------------------------------------------

TEST_F(SessionControlTest, ChangeMcuOnlyLogsWithoutTheSetting) {
  build();
  create(0);
  run([&](AVSessionManager& m) {
    m.openProcChain(0, PROCID_ATX, atxTo("10.1.1.1"));
    m.startChangeMcuTimer();
  });
  // Five silent checks are what triggers a request in the next test. Here the setting is not
  // switched on, so the attempt is logged, no event follows and the timer stays armed.
  tick(5);
  EXPECT_EQ(logs.count("AVSessionManager try change mcu"), 1u);
  EXPECT_TRUE(events.take().empty());
  run([](AVSessionManager& m) { EXPECT_TRUE(m.isChangeMcuTimerArmed()); });
}

TEST_F(SessionControlTest, ChangeMcuRequestsThenTcp) {
  // The keys are worded as negatives, so "false" turns the feature on. TCP is enabled too, but no
  // streak in this test reaches ten silent checks, so a useTcp event would be an error.
  ctlSettings().set(SettingsKey::disableChangeMcu, "false");
  ctlSettings().set(SettingsKey::disableChangeTcp, "false");
  build();
  create(0);
  run([&](AVSessionManager& m) {
    m.setLocalUri("me@local");
    m.openProcChain(0, PROCID_ATX, atxTo("10.1.1.1"));
    m.updateEPMap(ctlEpMap(ctlCall, 0, 0, 2));
    m.startChangeMcuTimer();
  });
  CollectedStatistics stats;
  uint64_t packets = 0;
  // Raises the packet total by one on every call, so the next check finds a figure that differs
  // from the last one and ends the silent streak.
  auto packetsArrive = [&] {
    stats.sessionCache["0"].packetCount = ++packets;
    run([&](AVSessionManager& m) { m.onStatisticsUpdated(&stats); });
  };
  tick(4);
  EXPECT_TRUE(events.take().empty());
  // The request is logged; the host's standard output stays its own.
  testing::internal::CaptureStdout();
  tick(1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(events.take(), std::vector<std::string>({"changeMcu(7,10.1.1.1)"}));
  EXPECT_EQ(logs.count("######## ip = 10.1.1.1"), 1u);
  // A new streak after packets arrived: the fifth silent check asks again.
  packetsArrive();
  tick(1);
  run([](AVSessionManager& m) { EXPECT_EQ(m.noStreamNum(), 0); });
  tick(5);
  EXPECT_EQ(events.take(), std::vector<std::string>({"changeMcu(7,10.1.1.1)"}));
  // On hold nothing counts.
  run([&](AVSessionManager& m) { m.updateEPMap(ctlEpMap(ctlCall, 0, 0, 2, true)); });
  // Ten checks would be enough for both a request and the switch to TCP, so an empty result shows
  // that the hold suspends the counting.
  tick(10);
  EXPECT_TRUE(events.take().empty());
  run([&](AVSessionManager& m) { m.updateEPMap(ctlEpMap(ctlCall, 0, 0, 2, false)); });
  // The streak that the hold interrupted ends with packets; the third
  // request then stops the check.
  packetsArrive();
  tick(1);
  // This streak brings the third request, which is still sent; the check then disarms itself. The
  // ten further ticks below must stay without effect.
  tick(5);
  EXPECT_EQ(events.take(), std::vector<std::string>({"changeMcu(7,10.1.1.1)"}));
  EXPECT_EQ(logs.count("AVSessionManager stop check as too many chagne"), 1u);
  run([](AVSessionManager& m) { EXPECT_FALSE(m.isChangeMcuTimerArmed()); });
  tick(10);
  EXPECT_TRUE(events.take().empty());
}

TEST_F(SessionControlTest, TenthSilentCheckSwitchesToTcp) {
  // The change-MCU setting is left alone, so the fifth silent check posts nothing and the list
  // after ten checks holds the TCP switch and nothing else.
  ctlSettings().set(SettingsKey::disableChangeTcp, "false");
  build();
  create(0);
  create(1, 1);
  run([&](AVSessionManager& m) { m.startChangeMcuTimer(); });
  tick(10);
  // Only the people session asks; every chain manager switches.
  EXPECT_EQ(events.take(), std::vector<std::string>({"useTcp(1)"}));
  EXPECT_EQ(logs.count("AVSessionManager stop check"), 1u);
  run([](AVSessionManager& m) { EXPECT_FALSE(m.isChangeMcuTimerArmed()); });
  run([](AVSessionManager& m) { m.updateCallMode(true); });
}

// --- The no-media check of a session ----------------------------------------------------------

CollectedStatistics ctlPackets(uint64_t audio, uint64_t video) {
  CollectedStatistics stats;
  SessionStatisticsCache& entry = stats.sessionCache["0"];
  entry.audioRxStreams[11].rtp.r_packets = audio;
  entry.videoRxStreams[22].rtp.r_packets = video;
  return stats;
}

TEST_F(SessionControlTest, NoMediaAfterEightSilentChecks) {
  build();
  create(0);
  activate(0);
  run([&](AVSessionManager& m) { m.openProcChain(0, PROCID_ARX, avstest::arxRecord(audio)); });
  // Feeds the session directly, past the manager, and then settles so that a posted event has
  // reached the recorder. The clock does not move: the reported duration comes from the number of
  // silent checks, 2000 ms for each.
  auto check = [&](const CollectedStatistics& stats) {
    run([&](AVSessionManager& m) { m.findAVSession(0)->onStatisticsUpdated(stats); });
    settle();
  };
  // The first call sets the totals to compare with and does not count as silence. The seven after
  // it stay below the limit, the eighth reports 8 x 2000 = 16000 ms and the ninth 18000 ms.
  check(ctlPackets(10, 10));
  for (int i = 0; i < 7; ++i) check(ctlPackets(10, 10));
  EXPECT_TRUE(events.take().empty());
  check(ctlPackets(10, 10));
  EXPECT_EQ(events.take(), std::vector<std::string>({"noMedia(0,16000,1)"}));
  EXPECT_EQ(logs.count("AVS_0: no media exception, dur:16000"), 1u);
  check(ctlPackets(10, 10));
  EXPECT_EQ(events.take(), std::vector<std::string>({"noMedia(0,18000,1)"}));
  // One packet restarts the count.
  check(ctlPackets(11, 10));
  run([](AVSessionManager& m) { EXPECT_EQ(m.findAVSession(0)->noMediaTicks(), 0); });

  // Counts past 2^31 are media, not a wrapped silence.
  const uint64_t big = uint64_t{1} << 31;
  for (uint64_t i = 1; i <= 9; ++i) check(ctlPackets(big + i, big));
  run([](AVSessionManager& m) { EXPECT_EQ(m.findAVSession(0)->noMediaTicks(), 0); });
  EXPECT_TRUE(events.take().empty());
}

TEST_F(SessionControlTest, NoMediaOnlyLoggedWhileRtcpArrives) {
  // This test sends real datagrams to the chain's port, so it needs one that is free on the
  // machine.
  audio.local = KZPLAT::test::freeUdpPort();
  build();
  create(0);
  activate(0);
  run([&](AVSessionManager& m) { m.openProcChain(0, PROCID_ARX, avstest::arxRecord(audio)); });
  KZNW::IRTCPSession* rtcp = nullptr;
  run([&](AVSessionManager& m) { rtcp = m.findAVSession(0)->procChainManager().getAudioRtcpSession(); });
  ASSERT_NE(rtcp, nullptr);
  uint16_t senderPort = 0;
  const int sender = KZPLAT::test::bindLoopback(SOCK_DGRAM, &senderPort);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(audio.local);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char datagram[8] = {'\x80', '\xc9', 0, 1, 0, 0, 0, 1};
  // The first round sets the totals to compare with, so ten rounds make nine silent checks. The
  // limit of eight is reached in the ninth round and passed in the tenth, which gives the two log
  // lines expected below.
  for (int i = 0; i < 10; ++i) {
    run([&](AVSessionManager& m) { m.findAVSession(0)->onStatisticsUpdated(ctlPackets(5, 5)); });
    // RTCP keeps arriving during the silence.
    const uint64_t before = rtcp->getRecvPacketCount();
    ASSERT_EQ(::sendto(sender, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(datagram)));
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return rtcp->getRecvPacketCount() > before; }));
  }
  ::close(sender);
  settle();
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(logs.count("AVS_0: no media exception, dur:"), 2u);  // the ninth and tenth checks
}

// --- The statistics step ------------------------------------------------------------------

TEST(CallLossEstimatorExamples, GrowthCapAndCountersGoingBack) {
  CallLossEstimator grow;
  // Media loss 0.1, FEC loss 0.2 over 1000 new packets: 0.2 / 0.8 x 1000.
  EXPECT_EQ(grow.update(100, 1000, 20, 80), 250u);
  // 0.95 is taken as 0.9: 9 per new packet.
  CallLossEstimator capped;
  // 950 lost and 50 received is a ratio of 0.95, cut to 0.9, and 0.9 / 0.1 x 50 = 450. The cut
  // keeps the divisor, one minus the ratio, away from zero.
  EXPECT_EQ(capped.update(950, 50, 0, 0), 450u);
  // The arguments are totals, so the new part is 1900 lost and 100 received: again 0.95, cut to
  // 0.9, which adds 9 x 100 = 900 to the 450 already estimated.
  EXPECT_EQ(capped.update(950 + 1900, 150, 0, 0), 450u + 900u);
  // Counters going back: a negative ratio counts as 0, no new packets.
  EXPECT_EQ(capped.update(10, 20, 0, 0), 1350u);
  CallLossEstimator none;
  EXPECT_EQ(none.update(0, 0, 0, 0), 0u);
}

// Each packet counts 100 bytes, and the queue figures are the same for all streams, so a sum shows
// how many streams went into it: 7 x 4 means four.
KZME::RTPStreamStatistics ctlRx(uint64_t packets, uint64_t lost, uint32_t jitter) {
  KZME::RTPStreamStatistics rtp;
  rtp.r_packets = packets;
  rtp.r_lostPackets = lost;
  rtp.r_jitter = jitter;
  rtp.r_bytes = packets * 100;
  rtp.r_totalQueueTime = 7;
  rtp.r_totalQueueCount = 3;
  rtp.r_fecExtra = 1000;
  rtp.r_packetsExtra = 64000;
  return rtp;
}

// The lost fraction is in 1/256, so 64 stands for 64 / 2.56 = 25 percent. A highest sequence
// number other than 0 marks the stream as covered by a receiver report, which lets its loss, round
// trip and jitter enter the averages.
KZME::RTPStreamStatistics ctlTx(uint64_t bytes, uint32_t fraction, uint32_t rtt, uint32_t jitter) {
  KZME::RTPStreamStatistics rtp;
  rtp.s_bytes = bytes;
  rtp.s_packets = bytes / 100;
  rtp.r_fractionLost = fraction;
  rtp.s_roundTripTime = rtt;
  rtp.r_jitter = jitter;
  rtp.r_maxSeq = 1000;  // a receiver report came
  return rtp;
}

// Two sending sessions (0 and 2) and one without an open chain (3): the
// summary and the bandwidth record the bandwidth manager receives.
TEST_F(SessionControlTest, ClassicStatisticsStep) {
  build();
  create(0);
  create(2);
  create(3);
  activate(0);
  avstest::Ports extra2;
  run([&](AVSessionManager& m) {
    m.openProcChain(0, PROCID_ATX, avstest::atxRecord(audio));
    m.openProcChain(0, PROCID_ARX, avstest::arxRecord(audio));
    m.openProcChain(2, PROCID_ATX, avstest::atxRecord(extra2));
  });
  CollectedStatistics stats;
  SessionStatisticsCache& s0 = stats.sessionCache["0"];
  s0.audioRxStreams[1].rtp = ctlRx(1000, 10, 30);
  s0.audioRxStreams[2].rtp = ctlRx(500, 0, 10);
  s0.videoRxStreams[3].rtp = ctlRx(900, 100, 0);
  // The FEC loss is 20 / (80 + 20) = 0.2, above the media loss of 100 / 1000 = 0.1, so it decides
  // the estimate: 0.2 / 0.8 x 900 = 225 lost video packets.
  s0.videoRxStreams[3].rtp.r_fecPkgNum = 80;
  s0.videoRxStreams[3].rtp.r_fecPkgLostNum = 20;
  s0.videoRxStreams[3].decoder.csrc = 55;
  s0.videoRxStreams[3].decoder.averageFreeze = 40;
  s0.audioTxStreams[4].rtp = ctlTx(10000, 64, 100, 20);
  s0.videoTxStreams[5].rtp = ctlTx(50000, 128, 200, 40);
  // A stream no report has reached: its bytes count, its zeros do not.
  s0.videoTxStreams[9].rtp = ctlTx(0, 0, 0, 0);
  // Takes back the value that ctlTx sets, so the stream counts as not yet reported. Counting its
  // zeros would turn the round trip average of 600 / 3 = 200 into 600 / 4 = 150.
  s0.videoTxStreams[9].rtp.r_maxSeq = 0;
  s0.packetCount = 3;
  SessionStatisticsCache& s2 = stats.sessionCache["2"];
  s2.audioTxStreams[6].rtp = ctlTx(20000, 0, 300, 60);
  s2.audioRxStreams[7].rtp = ctlRx(300, 0, 50);
  s2.packetCount = 4;
  SessionStatisticsCache& s3 = stats.sessionCache["3"];
  s3.audioRxStreams[8].rtp = ctlRx(777, 0, 999);  // no open chain: not counted
  s3.packetCount = 5;

  uint32_t txAudio2 = 0;
  run([&](AVSessionManager& m) {
    m.onStatisticsUpdated(&stats);
    txAudio2 = static_cast<uint32_t>(m.bandwidthFigures().at(2).sendTotal);
  });
  run([&](AVSessionManager& m) {
    const CallStatsSummary& s = m.lastCallStatsSummary();
    EXPECT_EQ(s.rxPackets, 1000u + 500u + 900u + 300u);
    // Video: estimated, FEC loss 0.2 over 900 new packets.
    EXPECT_EQ(s.rxLost, 10u + 225u);
    EXPECT_EQ(s.rxBytes, (1000u + 500u + 900u + 300u) * 100);  // every received stream's bytes
    // Jitter is averaged over the three audio streams, 90 / 3 = 30; the video stream with its zero
    // is left out.
    EXPECT_EQ(s.rxJitter, (30u + 10u + 50u) / 3);
    EXPECT_EQ(s.rxQueueTime, 7u * 4);
    EXPECT_EQ(s.rxExtraD, 3u * 4);
    EXPECT_EQ(s.rxExtraA, 64000u);
    EXPECT_EQ(s.rxFecPackets, 80u);
    EXPECT_EQ(s.rxFecLost, 20u);
    EXPECT_EQ(s.txAudioBandwidth, txAudio2);
    EXPECT_EQ(s.txRtt, (100u + 200u + 300u) / 3);
    EXPECT_EQ(s.txJitter, (20u + 40u + 60u) / 3);
    // The fractions 64, 128 and 0 add up to 192, which is 75 percent over three reported streams,
    // so 25.
    EXPECT_EQ(s.txLostPercent, static_cast<uint32_t>(192 / 2.56 / 3));
    EXPECT_EQ(s.txBytes, 80000u);
    EXPECT_EQ(s.txPackets, 800u);
    EXPECT_EQ(s.txTotalBytes, 80000u);  // no send extra C: the video bytes
    EXPECT_EQ(s.rxVideoPacketsDelta, 900u);
    // The 12 is 3 + 4 + 5: the packet count of session 3 is included although its stream is left
    // out of the 2700, because that session has no open chain.
    EXPECT_EQ(m.currentPacketTotal(), 2700u + 12u);

    const BandwidthStatistics& b = m.lastCallBandwidthStats();
    EXPECT_EQ(b.audioRxBytes, (1000u + 500u + 300u) * 100);
    EXPECT_EQ(b.audioRxLost, 10u);
    EXPECT_EQ(b.audioRxPackets, 1800u);
    EXPECT_EQ(b.videoRxLost, 225u);
    EXPECT_EQ(b.videoRxPackets, 900u);
    EXPECT_EQ(b.downLinkProtectCeilingRate, m.dbaConfig().maxDownlink);
    EXPECT_EQ(b.upLinkProtectCeilingRate, m.dbaConfig().maxActualUplink);
    EXPECT_EQ(b.crtt, m.dbaHandler().getLastCrtt());
    // Audio and video loss are averaged separately: (64 + 0) / 2.56 / 2 is 12.5, cut to 12, and
    // the one reported video stream has 128 / 2.56 = 50.
    EXPECT_EQ(b.audioTxLoss, static_cast<uint32_t>(64 / 2.56 / 2));
    EXPECT_EQ(b.videoTxLoss, 50u);
    EXPECT_EQ(b.txJitter, 40u);
    EXPECT_EQ(b.videoRxFigure1, 40u);
    EXPECT_EQ(m.networkIndicator()->inputs().recvPackets, 2700u);
  });
  // The same totals again: no new video packets.
  run([&](AVSessionManager& m) {
    m.onStatisticsUpdated(&stats);
    EXPECT_EQ(m.lastCallStatsSummary().rxVideoPacketsDelta, 0u);
    EXPECT_EQ(m.lastCallStatsSummary().rxLost, 235u);
  });
}

// The private transport's aggregates; the first session's chain gets the
// summary as adaptation input.
TEST_F(SessionControlTest, NewRtpStatisticsStep) {
  build(true);
  create(0);
  activate(0);
  run([&](AVSessionManager& m) { m.openProcChain(0, PROCID_ATX, avstest::atxRecord(audio)); });
  CollectedStatistics stats;
  // In this mode the received and sent totals come from the two aggregate records, while round
  // trip and send loss still come from the streams of the session: 80 ms and 256 / 2.56 = 100
  // percent.
  stats.audioRtp = ctlRx(1000, 5, 12);
  stats.audioRtp.s_bytes = 3000;
  stats.audioRtp.s_packets = 30;
  stats.videoRtp = ctlRx(4000, 40, 0);
  stats.videoRtp.s_bytes = 9000;
  stats.videoRtp.s_fecBytes = 9500;
  stats.sessionCache["0"].audioTxStreams[1].rtp = ctlTx(0, 256, 80, 8);
  stats.sessionCache["0"].packetCount = 6;
  run([&](AVSessionManager& m) { m.onStatisticsUpdated(&stats); });
  run([&](AVSessionManager& m) {
    const CallStatsSummary& s = m.lastCallStatsSummary();
    EXPECT_EQ(s.rxPackets, 5000u);
    // The losses are added up as reported, 5 + 40, without the estimate that the classic path uses
    // for video.
    EXPECT_EQ(s.rxLost, 45u);
    EXPECT_EQ(s.rxBytes, 500000u);
    EXPECT_EQ(s.rxJitter, 12u);
    EXPECT_EQ(s.rxExtraA, 64000u);
    EXPECT_EQ(s.txBytes, 12000u);
    // The total takes the video bytes including FEC, 9500 in place of the plain 9000 that goes
    // into txBytes, so the two figures differ by 500.
    EXPECT_EQ(s.txTotalBytes, 3000u + 9500u);
    EXPECT_EQ(s.txRtt, 80u);
    EXPECT_EQ(s.txLostPercent, 100u);
    EXPECT_EQ(s.rxVideoPacketsDelta, 4000u);
    EXPECT_EQ(m.currentPacketTotal(), 5006u);
  });
  std::lock_guard<std::mutex> lock(fakes.m);
  // One statistics step must give the chain exactly one input, so a second hand-over would fail
  // here.
  ASSERT_EQ(fakes.dbaInputs.size(), 1u);
  const uint32_t* words = fakes.dbaInputs[0].words;
  EXPECT_EQ(words[0], 5000u);  // rxPackets, low half
  EXPECT_EQ(words[2], 45u);    // rxLost
  EXPECT_EQ(words[12], 12u);   // rxJitter
  // The 64-bit time is spread over two 32-bit words with the low half first. It can be compared
  // exactly because the manual clock has not moved since the step.
  const uint64_t time = words[44] | (uint64_t{words[45]} << 32);
  EXPECT_EQ(time, KZPLAT::currentTimeMs());
}

// The hand-over to the sessions runs their no-media check; the ratios are
// -1 while on hold.
TEST_F(SessionControlTest, HandOverToSessions) {
  build();
  create(0);
  activate(0);
  run([&](AVSessionManager& m) { m.openProcChain(0, PROCID_ARX, avstest::arxRecord(audio)); });
  const CollectedStatistics stats = ctlPackets(3, 3);
  // The same totals come three times: the first pass sets the figures to compare with and the
  // other two are silent, hence 2 ticks. This shows that the manager's hand-over reaches the check
  // that other tests call directly.
  for (int i = 0; i < 3; ++i) run([&](AVSessionManager& m) { m.updateSessionStatistics(&stats, 0.5, 0.5); });
  run([](AVSessionManager& m) { EXPECT_EQ(m.findAVSession(0)->noMediaTicks(), 2); });
}

// Destruction posts the final call record once, with the participants the
// freeze statistics saw.
TEST_F(SessionControlTest, DestructionPostsTheCallRecordOnce) {
  build();
  create(0);
  activate(0);
  run([&](AVSessionManager& m) { m.openProcChain(0, PROCID_ARX, avstest::arxRecord(audio)); });
  UILayoutResult layout;
  layout.layoutInfos.resize(1);
  layout.layoutInfos[0].pid = 64;
  layout.layoutInfos[0].layoutState = kLayoutStateReceived;
  CollectedStatistics stats;
  // The decoder reports its source as the participant id plus 42, and the call record must show
  // the plain id 64 again.
  stats.sessionCache["0"].videoRxStreams[9].decoder.csrc = 64 + 42;
  run([&](AVSessionManager& m) {
    m.onLayoutResultChanged(layout);
    m.onStatisticsUpdated(&stats);
  });
  settle();
  // The statistics alone must not post a record; it comes when the manager is destroyed. The reset
  // also leaves the pointer null, so the fixture's destructor does not destroy it a second time.
  EXPECT_TRUE(events.take().empty());
  onService([&] { manager.reset(); });
  settle();
  EXPECT_EQ(events.take(), std::vector<std::string>({"cdr(64;)"}));
  EXPECT_EQ(logs.count("AVSessionManager_7: handle CDRGEN"), 1u);
}

// The ordinary mode's adaptation, fed as the engine fills the records:
// received streams near the start rate, lossless for 30 s, then a fifth of
// every stream's packets lost behind a standing queue. The adaptation leaves
// its start phase at the start rate and applies a lower downlink once the
// loss begins. (The probe asked for on the first step after the start phase
// used to run for the whole call and hold the decrease off.)
TEST_F(SessionControlTest, ClassicLossLowersTheAppliedDownlink) {
  ctlSettings().set(SettingsKey::enableDba, "true");
  build();
  create(0);
  activate(0);
  run([&](AVSessionManager& m) {
    m.openProcChain(0, PROCID_ATX, avstest::atxRecord(audio));
    m.openProcChain(0, PROCID_ARX, avstest::arxRecord(audio));
  });
  uint64_t startRate = 0;
  // Read before the first statistics step, so it is the rate the adaptation starts from. It must
  // be above 0, or the final check for a lower rate could not succeed.
  run([&](AVSessionManager& m) { startRate = m.dbaDownlink(); });
  ASSERT_GT(startRate, 0u);

  CollectedStatistics stats;
  SessionStatisticsCache& s0 = stats.sessionCache["0"];
  KZME::RTPStreamStatistics& audioRx = s0.audioRxStreams[1].rtp;
  KZME::RTPStreamStatistics& videoRx = s0.videoRxStreams[2].rtp;
  KZME::RTPStreamStatistics& audioTx = s0.audioTxStreams[3].rtp;
  audioTx.s_roundTripTime = 80;
  // Per 500 ms step: 25 audio packets of 200 bytes, 70 video packets of
  // 1200 bytes: about 1.4 Mbit/s when nothing is lost; 80 ms round trip.
  constexpr uint64_t kAudioPackets = 25, kAudioBytes = 200, kVideoPackets = 70, kVideoBytes = 1200;
  std::vector<uint64_t> rates;
  // 120 steps of 500 ms are 60 s, and the loss begins with step 61, after 30 s. The counters are
  // running totals, so each step adds to them.
  for (int step = 1; step <= 120; ++step) {
    clock->advanceMs(500);
    const bool lossy = step > 60;
    // A fifth is 5 of 25 audio and 14 of 70 video packets, so a lossy step delivers 20 and 56.
    // Both divide without a remainder, which keeps the loss at exactly 20 percent.
    const uint64_t audioLost = lossy ? kAudioPackets / 5 : 0;
    const uint64_t videoLost = lossy ? kVideoPackets / 5 : 0;
    audioRx.r_packets += kAudioPackets - audioLost;
    audioRx.r_lostPackets += audioLost;
    audioRx.r_bytes += (kAudioPackets - audioLost) * kAudioBytes;
    videoRx.r_packets += kVideoPackets - videoLost;
    videoRx.r_lostPackets += videoLost;
    videoRx.r_bytes += (kVideoPackets - videoLost) * kVideoBytes;
    // A congested path: the loss comes with a standing queue of 150 ms.
    videoRx.r_totalQueueCount += kVideoPackets - videoLost;
    // The time grows by 150 for each packet received, 56 x 150 = 8400 per lossy step, against a
    // count that grows by 56: the average over the new packets is then 150 ms. In the lossless
    // half the count grows and the time does not, so the average is 0.
    videoRx.r_totalQueueTime += lossy ? (kVideoPackets - videoLost) * 150 : 0;
    audioTx.s_packets += kAudioPackets;
    audioTx.s_bytes += kAudioPackets * kAudioBytes;
    // Counts received packets alone: 95 in a lossless step, 76 in a lossy one.
    s0.packetCount += kAudioPackets + kVideoPackets - audioLost - videoLost;
    run([&](AVSessionManager& m) {
      m.onStatisticsUpdated(&stats);
      rates.push_back(m.dbaDownlink());
    });
  }
  std::string seen;
  // The course of the rate, divided by 1024, is printed with a failed check, so the step where it
  // moved can be seen.
  for (uint64_t r : rates) seen += std::to_string(r / 1024) + " ";
  SCOPED_TRACE(seen);
  // Index 59 is step 60, the last one without loss: up to there the adaptation must neither have
  // raised nor lowered the rate it started from. The last entry is taken after 30 s of loss.
  EXPECT_EQ(rates[59], startRate);
  EXPECT_LT(rates.back(), startRate);
}

}  // namespace
}  // namespace KZSERVICE
