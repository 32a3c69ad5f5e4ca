// The surveillance manager and its surveillance against a recording
// signalling controller, a recording listener and the real statistics
// collector, with the surveillance's chains as recording fakes, on
// "KZSRV_PROC" under a manual clock.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gandar/source/ProcChainParams.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/conference/Surveillance.h"
#include "service/src/conference/SurveillanceManager.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/AVSessionTestSupport.h"
#include "service/tests/SurveillanceTestSupport.h"

namespace KZSERVICE {
namespace {

using avstest::Calls;

// The provider tests' listener, keeping what surveillance reports.
class SurvTestListener : public providertest::RecordingListener {
 public:
  SurvTestListener() : providertest::RecordingListener(&_log) {}
  void onSurveillanceLayoutChanged(const std::string& json) override { layouts.push_back(json); }
  void onCallMsgSendRequest(const uint8_t*, const int32_t& length, int32_t context, bool isSurv) override {
    calls.push_back("send(" + std::to_string(length) + "," + std::to_string(context) + "," +
                    std::to_string(isSurv) + ")");
  }
  void onCallStateNotify(int32_t callIndex, int32_t state, const std::string& reason, const std::string& a,
                         const std::string& b, const std::string& c) override {
    calls.push_back("notify(" + std::to_string(callIndex) + "," + std::to_string(state) + "," + reason + "," + a +
                    b + c + ")");
  }
  void onCallStateUpdated(int32_t callIndex, int32_t state, const std::string& reason, const std::string& a,
                          const std::string& b, const std::string& c, const std::string& d) override {
    calls.push_back("updated(" + std::to_string(callIndex) + "," + std::to_string(state) + "," + reason + "," + a +
                    b + c + d + ")");
  }

  std::vector<std::string> layouts;
  std::vector<std::string> calls;

 private:
  providertest::CallLog _log;
};

// The control chain keeps the stream requests it was given.
std::mutex survTestRequestsMutex;
std::vector<StreamRequest> survTestRequests;

class SurvTestMessageChain : public fakechains::FakeMessage {
 public:
  void sendUdpStreamRequest(const std::vector<StreamRequest>& list) override {
    FakeMessage::sendUdpStreamRequest(list);
    std::lock_guard<std::mutex> lock(survTestRequestsMutex);
    survTestRequests = list;
  }
};

std::unique_ptr<KZME::IMessageProcChain> makeSurvTestMessageChain(const KZME::H224Param&,
                                                                  KZME::IMessageProcChainCallbacks*) {
  auto chain = std::make_unique<SurvTestMessageChain>();
  chain->rec("create");
  return chain;
}

// A camera object of a request; its request id is "<device>:ent:plat:qr@QRLN".
std::string survTestCamera(const std::string& device) {
  return R"({"enterpriseID":"ent","platformID":"plat","deviceID":")" + device +
         R"(","quorlanID":"qr","playbackID":"pb-)" + device + R"(","displayName":"Cam )" + device + R"("})";
}
std::string survTestList(const std::vector<std::string>& devices) {
  std::string cameras;
  for (const std::string& device : devices) cameras += (cameras.empty() ? "" : ",") + survTestCamera(device);
  return R"({"ipcList":[)" + cameras + "]}";
}
std::string survTestId(const std::string& device) { return device + ":ent:plat:qr@QRLN"; }
Gandar::SurvTarget survTestTarget(const std::string& device) {
  Gandar::SurvTarget target;
  target.enterpriseID = "ent";
  target.platformID = "plat";
  target.deviceID = device;
  target.quorlanID = "qr";
  return target;
}

class SurveillanceManagerTest : public avstest::ServiceFixture {
 public:
  SurveillanceManagerTest() : collector(processor.get(), 10) {
    KZServiceSettings::setUIResources({});
    onService([&] { manager = std::make_unique<SurveillanceManager>(processor.get(), &listener, &controller, &collector); });
  }
  ~SurveillanceManagerTest() override {
    if (manager) onService([&] { manager.reset(); });
    KZServiceSettings::setUIResources({});
    std::lock_guard<std::mutex> lock(survTestRequestsMutex);
    survTestRequests.clear();
  }

  void run(std::function<void(SurveillanceManager&)> f) {
    onService([&] { f(*manager); });
  }
  void start(const std::string& json) {
    run([&](SurveillanceManager& m) {
      m.startSurveillances(json);
      // The surveillance's chains are fakes from its creation on.
      if (Surveillance* s = m.getSurveillance()) {
        ProcChainFactories factories = fakechains::fakeFactories();
        factories.h224 = &makeSurvTestMessageChain;
        s->findAVSession(0)->procChainManager().setFactoriesForTest(factories);
      }
    });
  }
  void stop(const std::string& json) {
    run([&](SurveillanceManager& m) { m.stopSurveillances(json); });
  }
  int32_t callIndex() {
    int32_t index = 0;
    run([&](SurveillanceManager& m) { index = m.getSurveillance() ? m.getSurveillance()->getCallIndex() : 0; });
    return index;
  }
  // The media parameters of the watch: audio receive, video receive and
  // camera control, as signalling hands them.
  void mediaReady(int32_t forIndex) {
    survtest::SurvMediaParams media(audio.peer, video.peer);
    std::map<int32_t, Gandar::ProcChainParams*> params = media.map();
    params[7] = nullptr;
    params[2] = &media.videoRecv;
    run([&](SurveillanceManager& m) { m.onSurvMediaParamReady(forIndex, &params); });
  }
  // One roster of the watch conference: (device, participant id) pairs.
  void roster(const std::vector<std::pair<std::string, uint32_t>>& cameras) {
    UdpRosterParam param;
    param.confId = callIndex();
    param.total = static_cast<uint32_t>(cameras.size());
    for (const auto& camera : cameras) {
      ParticipantInfo entry;
      entry.deviceId = camera.first.find('@') == std::string::npos ? survTestId(camera.first) : camera.first;
      entry.displayName = "Roster " + camera.first;
      entry.pid = camera.second;
      param.entries.push_back(entry);
    }
    processor->postSync(makeServiceEvent(kMsgUdpRosterReceived, param), nullptr);
  }
  // Status of each watched camera by device id.
  std::map<std::string, int32_t> statuses() {
    std::map<std::string, int32_t> out;
    run([&](SurveillanceManager& m) {
      if (!m.getSurveillance()) return;
      for (const auto& entry : m.getSurveillance()->layoutMap()) out[entry.second.target.deviceID] = entry.second.status;
    });
    return out;
  }
  size_t subStreams() {
    size_t n = 0;
    run([&](SurveillanceManager& m) {
      const auto& vrx = m.getSurveillance()->videoRecvParam();
      n = vrx ? vrx->subParams.size() : 0;
    });
    return n;
  }

  survtest::RecordingSurvController controller;
  SurvTestListener listener;
  StatisticsCollector collector;
  std::unique_ptr<SurveillanceManager> manager;
};

// The manager sets the controller up as the conference manager does.
TEST_F(SurveillanceManagerTest, ControllerSetUpAndOwnController) {
  EXPECT_EQ(controller.surCallBack, static_cast<Gandar::ISurCallBack*>(manager.get()));
  EXPECT_EQ(controller.workQueue, processor->getWorkQueue());
  EXPECT_EQ(controller.take(),
            Calls({"setConfigId(0," + std::to_string(KZME::getEngineVersionNumber()) + ")",
                   "setConfigId(1,AES_CM_128_HMAC_SHA1_80)"}));
  onService([&] { manager.reset(); });
  EXPECT_EQ(controller.surCallBack, nullptr);

  // Without a controller the manager makes and deletes its own (LeakSanitizer).
  onService([&] {
    SurveillanceManager own(processor.get(), &listener, nullptr, &collector);
    EXPECT_NE(own.getSignalController(), nullptr);
  });
}

// Cameras come and go inside one surveillance call; the last stop deletes
// it, and the next start gets a new call index.
TEST_F(SurveillanceManagerTest, StartStopAndTheCallsLife) {
  controller.take();
  start(survTestList({"A", "B"}));
  EXPECT_EQ(callIndex(), 1);
  start(survTestList({"A", "C"}));
  start(survTestList({"A", "C"}));  // all watched: nothing for signalling
  EXPECT_EQ(controller.take(), Calls({"startWatch(1:A,B)", "startWatch(1:C)"}));
  EXPECT_EQ(logs.count("Surveillance::startSurveillances, surReq(A:ent:plat:qr@QRLN) already exist!"), 2u);

  stop(survTestList({"X"}));  // unknown: only logged
  EXPECT_EQ(logs.count("Surveillance::stopSuvrveillances, surreq(X:ent:plat:qr@QRLN) not found!"), 1u);
  stop(survTestList({"A", "X", "B"}));
  EXPECT_EQ(controller.take(), Calls({"stopWatch(1:A,B)"}));
  EXPECT_EQ(callIndex(), 1);
  stop(survTestList({"C"}));
  EXPECT_EQ(controller.take(), Calls({"stopWatch(1:C)"}));
  EXPECT_EQ(callIndex(), 0);
  stop(survTestList({"C"}));  // no surveillance: nothing
  EXPECT_TRUE(controller.take().empty());

  start(survTestList({"D"}));
  EXPECT_EQ(callIndex(), 2);
  EXPECT_EQ(controller.take(), Calls({"startWatch(2:D)"}));
}

// Requests that are no JSON object or have no camera array end the task
// with a log line; a first one still creates the surveillance.
TEST_F(SurveillanceManagerTest, BadRequestsEndTheTask) {
  controller.take();
  start("not json");
  EXPECT_EQ(callIndex(), 1);
  const char* badRequests[] = {
      "",          "[1,2]",           R"({"ipcList":[]})", R"({"ipcList":5})", R"({"ipcList":["A"]})",
      R"({"ipc":{}})", R"({"ipcList":{"deviceID":"A"}})",
  };
  for (const char* request : badRequests) {
    start(request);
    stop(request);
    run([&](SurveillanceManager& m) { m.ptzSurvIpc(request); });
  }
  run([&](SurveillanceManager& m) { m.ptzSurvIpc(R"({"ipc":)" + survTestCamera("A") + "}"); });
  EXPECT_TRUE(controller.take().empty());
  EXPECT_EQ(callIndex(), 1);
  EXPECT_GE(logs.count("SurveillanceManager: startSurveillances, request is not a JSON object"), 3u);
  EXPECT_GE(logs.count("SurveillanceManager: stopSurveillances, no camera in ipcList"), 4u);
  EXPECT_GE(logs.count("SurveillanceManager: ptzSurvIpc, no camera in ipc"), 3u);

  // Missing and mistyped members of a camera read as "".
  start(R"({"ipcList":[{"deviceID":"M","enterpriseID":7}]})");
  EXPECT_EQ(controller.take(), Calls({"startWatch(1:M)"}));
  EXPECT_EQ(statuses(), (std::map<std::string, int32_t>{{"M", 1}}));
  run([&](SurveillanceManager& m) { EXPECT_EQ(m.getSurveillance()->layoutMap().count("M:::@QRLN"), 1u); });
}

// Signalling's reports reach the listener and the surveillance only for the
// surveillance's own call; frames travel both ways unchanged.
TEST_F(SurveillanceManagerTest, ControllerReportsAndFrames) {
  const uint8_t frame[] = {0xAA, 0x00, 0x05, 0x04, 0x01, 0x02};
  int32_t length = sizeof frame;
  run([&](SurveillanceManager& m) {
    m.sendSignalMsg(frame, &length, "c");  // no surveillance: dropped
    m.onWatchConfStateChanged(1, "vc", 4, "STATE:200");
    m.onWatchIPCStateChanged(1, "vc", survTestTarget("A"), 3, "");
    m.procSurvChainClose(1, 3);
  });
  EXPECT_TRUE(listener.calls.empty());
  EXPECT_EQ(logs.count("_surveillance is null, return"), 1u);

  start(survTestList({"A"}));
  run([&](SurveillanceManager& m) {
    m.sendSignalMsg(frame, &length, "c");
    m.onWatchConfStateChanged(7, "vc", 4, "STATE:200");
    m.onWatchConfStateChanged(1, "vc", 4, "STATE:200");
    m.onWatchIPCStateChanged(7, "vc", survTestTarget("A"), 3, "");
    m.procSurvChainClose(7, 3);
    m.survMessageReceived(std::make_shared<std::vector<uint8_t>>(frame, frame + sizeof frame), sizeof frame);
  });
  EXPECT_EQ(listener.calls, Calls({"send(6,0,1)", "notify(1,4,STATE:200,)", "updated(1,4,STATE:200,)"}));
  EXPECT_EQ(logs.count("callIndex is different! 7, 1"), 1u);
  EXPECT_EQ(logs.count("callIndex[7] is not equal to survCallIndex[1]!!"), 1u);
  EXPECT_EQ(controller.lastFrame, std::vector<uint8_t>(frame, frame + sizeof frame));
  EXPECT_EQ(statuses(), (std::map<std::string, int32_t>{{"A", 1}}));

  // Foreign media parameters open nothing; the own ones open the receive
  // chains (started) and the camera-control chain.
  fakes.take();
  mediaReady(7);
  EXPECT_TRUE(fakes.take().empty());
  mediaReady(1);
  const Calls opened = fakes.take();
  EXPECT_TRUE(avstest::inOrder(opened, {"ARX.create", "ARX.start"}));
  EXPECT_TRUE(avstest::inOrder(opened, {"VRX.create", "VRX.start"}));
  EXPECT_EQ(avstest::countOf(opened, "H224.create"), 1u);
  EXPECT_EQ(logs.count("Surveillance::onSurvMediaParamReady, ProcID:7 find ProcChainParams is NULL!"), 1u);

  // Signalling's chain ids map to the session's chain types: the audio
  // receive (1), video receive (3) and camera-control (6) chains close.
  run([&](SurveillanceManager& m) {
    m.procSurvChainClose(1, 1);
    m.procSurvChainClose(1, 3);
    m.procSurvChainClose(1, 6);
    m.procSurvChainClose(1, 40);
    Surveillance* s = m.getSurveillance();
    EXPECT_FALSE(s->isProcChainOpen(0, PROCID_ARX));
    EXPECT_FALSE(s->isProcChainOpen(0, PROCID_VRX));
    EXPECT_FALSE(s->isProcChainOpen(0, PROCID_FECCTX));
  });
  EXPECT_EQ(logs.count("close proc chain. callIndex[1], procId[3]"), 1u);
}

// The statistics collector follows the video receive chain, and lets go of
// the surveillance before it is deleted: by the last stop and by the
// manager's destruction.
TEST_F(SurveillanceManagerTest, CollectorReleasedBeforeTheSurveillanceGoes) {
  std::string text = "kept";
  run([&](SurveillanceManager& m) { m.getStatisticsInfo(&text); });
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(logs.count("SurveillanceManager: get statistics not found active surveillance"), 1u);

  for (bool byDestruction : {false, true}) {
    SCOPED_TRACE(byDestruction ? "destruction" : "last stop");
    start(survTestList({"A"}));
    mediaReady(callIndex());
    Surveillance* surveillance = nullptr;
    run([&](SurveillanceManager& m) { surveillance = m.getSurveillance(); });
    EXPECT_EQ(collector.getActiveConference(), surveillance);
    EXPECT_TRUE(collector.hasObserver(surveillance));
    run([&](SurveillanceManager& m) { m.getStatisticsInfo(&text); });
    EXPECT_NE(text, "kept");
    if (byDestruction) {
      onService([&] { manager.reset(); });
    } else {
      stop(survTestList({"A"}));
    }
    EXPECT_EQ(collector.getActiveConference(), nullptr);
    EXPECT_EQ(collector.getObserverCount(), 0u);
  }
}

// A regular call that took the collector keeps it when the watch's video
// starts or stops and when the watch ends.
TEST_F(SurveillanceManagerTest, RegularCallKeepsTheCollector) {
  start(survTestList({"A"}));
  mediaReady(callIndex());
  std::unique_ptr<Surveillance> call;
  run([&](SurveillanceManager& m) {
    call = std::make_unique<Surveillance>(99, &m, processor.get(), &listener);
    collector.setActiveConference("nat", "addr", call.get());
  });
  run([&](SurveillanceManager& m) { m.onSurveillanceVideoRunning(true); });
  EXPECT_EQ(collector.getActiveConference(), call.get());
  run([&](SurveillanceManager& m) { m.onSurveillanceVideoRunning(false); });
  EXPECT_EQ(collector.getActiveConference(), call.get());
  stop(survTestList({"A"}));
  EXPECT_EQ(collector.getActiveConference(), call.get());
  run([&](SurveillanceManager&) { call.reset(); });
}

// "maxRecvVideo" 4 with two UI resources gives two slots: the third camera
// never reaches signalling.
TEST_F(SurveillanceManagerTest, ReceiveSlotsFromSettingAndUIResources) {
  SDKSettingsManager::getInstance().settings().set(SettingsKey::maxRecvVideo, 4);
  KZServiceSettings::setUIResources({30, 10});
  controller.take();
  start(survTestList({"A", "B", "C"}));
  EXPECT_EQ(controller.take(), Calls({"startWatch(1:A,B)"}));
  EXPECT_EQ(logs.count("Surveillance::startSurveillances, no enough resource for surReq(C:ent:plat:qr@QRLN)"), 1u);
  run([&](SurveillanceManager& m) {
    const auto& map = m.getSurveillance()->layoutMap();
    EXPECT_EQ(map.at(survTestId("A")).ssrc, 65001);
    EXPECT_EQ(map.at(survTestId("A")).viewHandle, 10);
    EXPECT_EQ(map.at(survTestId("B")).ssrc, 65002);
    EXPECT_EQ(map.at(survTestId("B")).viewHandle, 30);
    EXPECT_TRUE(m.getSurveillance()->freeSlots().empty());
  });
}

// Slots return to the back of the pool: a stopped camera's slot is used last.
TEST_F(SurveillanceManagerTest, StoppedSlotIsReusedLast) {
  SDKSettingsManager::getInstance().settings().set(SettingsKey::maxRecvVideo, 3);
  start(survTestList({"A", "B"}));
  stop(survTestList({"A"}));
  run([&](SurveillanceManager& m) {
    EXPECT_EQ(m.getSurveillance()->freeSlots(),
              (std::vector<std::pair<int32_t, int32_t>>{{65003, 0}, {65001, 0}}));
  });
  start(survTestList({"C", "D"}));
  run([&](SurveillanceManager& m) {
    const auto& map = m.getSurveillance()->layoutMap();
    EXPECT_EQ(map.at(survTestId("C")).ssrc, 65003);
    EXPECT_EQ(map.at(survTestId("D")).ssrc, 65001);
  });
}

// A camera's status through signalling, roster and renderer, and what the
// server is asked for.
TEST_F(SurveillanceManagerTest, CameraStatusTable) {
  controller.take();
  start(survTestList({"A", "B"}));
  auto report = [&](const std::string& device, int32_t state) {
    run([&](SurveillanceManager& m) { m.onWatchIPCStateChanged(1, "vc", survTestTarget(device), state, ""); });
  };
  report("A", 4);
  report("Z", 3);
  EXPECT_EQ(logs.count("KZSERVICE::Surveillance::onIpcSurvConnectStateChanged : not found survReqId(Z:ent:plat:qr@QRLN) "
                       "in layoutMap"),
            1u);
  EXPECT_EQ(statuses(), (std::map<std::string, int32_t>{{"A", 2}, {"B", 1}}));
  start(survTestList({"A", "B"}));  // the failed one is asked for again
  EXPECT_EQ(controller.take(), Calls({"startWatch(1:A,B)", "startWatch(1:A)"}));
  EXPECT_EQ(logs.count("Surveillance::startSurveillances, retry surReq(A:ent:plat:qr@QRLN)!"), 1u);
  EXPECT_EQ(statuses(), (std::map<std::string, int32_t>{{"A", 1}, {"B", 1}}));
  report("A", 3);
  report("B", 3);

  roster({{"A", 21}});  // before the media parameters: ignored
  EXPECT_EQ(logs.count("Surveillance::handleUdpRoster, vrxParam is still NULL, ignore it"), 1u);
  EXPECT_EQ(statuses(), (std::map<std::string, int32_t>{{"A", 3}, {"B", 3}}));

  mediaReady(1);
  fakes.take();
  roster({{"A", 21}, {"stranger@QRLN", 5}});
  EXPECT_EQ(statuses(), (std::map<std::string, int32_t>{{"A", 4}, {"B", 3}}));
  EXPECT_EQ(logs.count("Surveillance::handleUdpRoster : roster( stranger@QRLN) not found in layoutMap"), 1u);
  EXPECT_EQ(logs.count("Conf_  1: handle udp EPMap"), 2u);
  EXPECT_TRUE(avstest::inOrder(fakes.take(), {"H224.sendUdpStreamRequest(21)", "VRX.update"}));
  {
    std::lock_guard<std::mutex> lock(survTestRequestsMutex);
    ASSERT_EQ(survTestRequests.size(), 1u);
    const StreamRequest& request = survTestRequests[0];
    EXPECT_EQ(request.ssrc, 65001u);
    EXPECT_EQ(request.pid, 21u);
    EXPECT_EQ(request.kbps, 8096);
    EXPECT_TRUE(request.anyCapability);
    EXPECT_FALSE(request.reserved1);
    EXPECT_FALSE(request.reserved2);
    EXPECT_EQ(request.levels, (std::vector<StreamRequest::Level>{{4, 5, 106}, {4, 5, 98}}));
  }
  run([&](SurveillanceManager& m) {
    const auto& vrx = m.getSurveillance()->videoRecvParam();
    ASSERT_EQ(vrx->subParams.size(), 1u);
    const KZME::VideoRecvSubParam& stream = vrx->subParams[0];
    EXPECT_EQ(stream.ssrc.value(), 65001u);
    EXPECT_EQ(stream.pid, 21);
    EXPECT_EQ(stream.width, 1920);
    EXPECT_EQ(stream.height, 1080);
    EXPECT_EQ(stream.bitrate, 8290304);
    EXPECT_EQ(m.getSurveillance()->layoutMap().at(survTestId("A")).displayName, "Roster A");
  });

  report("A", 3);  // success while receiving: unchanged
  EXPECT_EQ(statuses().at("A"), 4);
  // A renderer for another key or participant changes nothing.
  VideoSinkRequestedParam sink;
  sink.id = "src-A";
  sink.key = 1;
  sink.pid = 21;
  processor->postSync(makeServiceEvent(kMsgVideoSinkRequested, sink), nullptr);
  sink.key = 0;
  sink.pid = 99;
  processor->postSync(makeServiceEvent(kMsgVideoSinkRequested, sink), nullptr);
  EXPECT_EQ(statuses().at("A"), 4);
  sink.pid = 21;
  processor->postSync(makeServiceEvent(kMsgVideoSinkRequested, sink), nullptr);
  EXPECT_EQ(statuses().at("A"), 5);
  report("A", 3);
  EXPECT_EQ(statuses().at("A"), 5);
  // The release is matched by the data source id its request stored.
  VideoSinkReleasedParam released;
  released.id = "src-other";
  processor->postSync(makeServiceEvent(kMsgVideoSinkReleased, released), nullptr);
  EXPECT_EQ(statuses().at("A"), 5);
  released.id = "src-A";
  processor->postSync(makeServiceEvent(kMsgVideoSinkReleased, released), nullptr);
  EXPECT_EQ(statuses().at("A"), 4);
  run([&](SurveillanceManager& m) {
    EXPECT_EQ(m.getSurveillance()->layoutMap().at(survTestId("A")).dataSourceId, "");
  });

  // Left out of the roster: failed, its stream dropped; listed again:
  // receiving with a new stream.
  roster({{"B", 22}});
  EXPECT_EQ(statuses(), (std::map<std::string, int32_t>{{"A", 2}, {"B", 4}}));
  EXPECT_EQ(subStreams(), 1u);
  roster({{"B", 22}, {"A", 23}});
  EXPECT_EQ(statuses(), (std::map<std::string, int32_t>{{"A", 4}, {"B", 4}}));
  EXPECT_EQ(subStreams(), 2u);
  fakes.take();
  roster({{"B", 22}, {"A", 23}});  // nothing changed: requests again, no update
  const Calls again = fakes.take();
  EXPECT_EQ(avstest::countOf(again, "H224.sendUdpStreamRequest(22,23)"), 1u);
  EXPECT_EQ(avstest::countOf(again, "VRX.update"), 0u);
}

// The last stream's stop closes the receive chains and the camera-control
// chain it opened; the next media parameters open them again.
TEST_F(SurveillanceManagerTest, LastStreamStopClosesTheChains) {
  start(survTestList({"A", "B", "C"}));
  mediaReady(1);
  roster({{"A", 21}, {"B", 22}});
  fakes.take();
  stop(survTestList({"A"}));
  EXPECT_EQ(fakes.take(), Calls({"VRX.update"}));
  EXPECT_EQ(subStreams(), 1u);
  stop(survTestList({"B"}));
  const Calls closed = fakes.take();
  for (const char* chain : {"ARX.~", "VRX.~", "H224.~"}) EXPECT_EQ(avstest::countOf(closed, chain), 1u) << chain;
  EXPECT_EQ(logs.count("Surveillance::stopSuvrveillances,  no connected surv exist, clear vrxParam"), 1u);
  run([&](SurveillanceManager& m) {
    EXPECT_FALSE(m.getSurveillance()->isMediaReady());
    EXPECT_EQ(m.getSurveillance()->videoRecvParam(), nullptr);
  });
  mediaReady(1);
  const Calls reopened = fakes.take();
  for (const char* chain : {"ARX.create", "VRX.create", "H224.create"}) {
    EXPECT_EQ(avstest::countOf(reopened, chain), 1u) << chain;
  }
}

// Camera ids are built uncut: a camera with ids beyond 255 characters is
// found in the roster.
TEST_F(SurveillanceManagerTest, LongCameraIdsMatchTheRoster) {
  const std::string device(300, 'd');
  start(survTestList({device}));
  mediaReady(1);
  roster({{device, 31}});
  EXPECT_EQ(statuses().at(device), 4);
}

// The camera table as the host reads it, checked with Python's json module.
TEST_F(SurveillanceManagerTest, CameraTableJson) {
  start(survTestList({"A", "B"}));
  mediaReady(1);
  roster({{"A", 21}});
  ASSERT_FALSE(listener.layouts.empty());
  KZPLAT::test::TempDir dir("survjson");
  const std::string path = dir.path() + "/layout.json";
  std::ofstream(path) << listener.layouts.back();
  const std::string script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1]))\n"
      "print(d['survId'])\n"
      "for c in d['layoutList']:\n"
      "  print('|'.join(str(c[k]) for k in ('enterpriseID','platformID','deviceID','quorlanID','playbackID',"
      "'status','viewHandler','displayName','dataSourceID','participantId')))\n";
  std::ofstream(dir.path() + "/read.py") << script;
  EXPECT_EQ(KZPLAT::test::commandOutput("/usr/bin/python3 " + dir.path() + "/read.py " + path),
            "1\n"
            "ent|plat|A|qr|pb-A|4|0|Roster A||21\n"
            "ent|plat|B|qr|pb-B|1|0|Cam B||0\n");
}

}  // namespace
}  // namespace KZSERVICE
