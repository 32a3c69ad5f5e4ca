/*
 * Drives a real GanController through a call while the test thread stays outside the signalling
 * queue: each step goes through run(), which posts work and waits for it. place() dials and
 * creates the far end, connect() goes on to an answered call, and deliver() feeds in the far end's
 * messages. What the controller does in return lands in host, as frames, events and chain
 * snapshots. sentFrom(), sentOf() and reports() read those logs back, so a test acts first and
 * then inspects.
 */
#pragma once

// A conference call placed through the controller on its own queue, with
// the scripted far end and a host that keeps what every chain record held
// when it was lent, on the test clock.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanCall.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanCallParams.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/ProcChainParams.h"
#include "gandar/source/Sdp.h"
#include "gandar/tests/ControllerFixture.h"
#include "gandar/tests/FakeHost.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/WorkQueue.h"
#include "testbed/signalling/ScriptedPeer.h"

namespace gandartest {

const char* const confCallAlice = "alice@vesk";
const char* const confCallBob = "bob@SOFT";
// place(), state() and call() all use this index, so the fixture handles one call at a time.
const int32_t confCallIndex = 7;

// What the host saw of one chain record when it was lent: the record's
// address (to tell the same object from a new one) and its fields.
struct ChainSeen {
  std::string name;
  uint32_t id = 0;
  // Meant for comparing addresses between reports; the values to check are the copies in the other
  // fields, which stay as they were when the record was lent.
  const Gandar::ProcChainParams* record = nullptr;
  int32_t localPayload = 0;
  int32_t codecPayload = 0;
  int32_t remotePayload = 0;
  Gandar::NetworkParams network;
  Gandar::SRTPParams srtp;
  std::string tokenTx;
  std::string tokenRx;
  bool mute = false;
  bool needReset = false;
  // Filled for VideoPeopleParams and ContentVideoParams records; empty for other kinds.
  std::vector<Gandar::SVCSsrcAttr> svc;
  // This and the next three fields are taken from AudioParams records and stay 0 for other kinds.
  int32_t recvStreamCount = 0;
  int32_t streamSsrcStart = 0;
  int32_t bitRate = 0;
  int32_t sendStreamSsrc = 0;
};

// Adds typed snapshots to the text log of FakeHost: each override first keeps the record's fields,
// then calls the base method, so the same callback also shows up in events.
class ChainHost : public gandartest::FakeHost {
 public:
  std::vector<ChainSeen> chains;

  void procChainOpen(int32_t callIndex, uint32_t id, Gandar::ProcChainParams* params) override {
    keep("procChainOpen", id, params);
    FakeHost::procChainOpen(callIndex, id, params);
  }
  void procChainUpdate(int32_t callIndex, uint32_t id, Gandar::ProcChainParams* params) override {
    keep("procChainUpdate", id, params);
    FakeHost::procChainUpdate(callIndex, id, params);
  }
  // A watch's records, all six in one report.
  void onSurvMediaParamReady(int32_t callIndex, std::map<int32_t, Gandar::ProcChainParams*>* params) override {
    if (params != nullptr) {
      // The map key serves as the chain id. A null record yields no snapshot here, though the base
      // class still logs it as "(null)".
      for (const auto& entry : *params) keep("onSurvMediaParamReady", static_cast<uint32_t>(entry.first), entry.second);
    }
    FakeHost::onSurvMediaParamReady(callIndex, params);
  }
  std::vector<ChainSeen> seen(const std::string& name) const {
    std::vector<ChainSeen> out;
    for (const ChainSeen& one : chains) {
      if (one.name == name) out.push_back(one);
    }
    return out;
  }
  std::map<uint32_t, ChainSeen> byId(const std::string& name) const {
    std::map<uint32_t, ChainSeen> out;
    // A later report of the same id replaces the earlier one: after two procChainUpdate calls for
    // chain 2, the map holds only the second. Use seen() to check every report.
    for (const ChainSeen& one : seen(name)) out[one.id] = one;
    return out;
  }

 private:
  void keep(const char* name, uint32_t id, const Gandar::ProcChainParams* params) {
    if (params == nullptr) return;
    ChainSeen one;
    one.name = name;
    one.id = id;
    one.record = params;
    one.localPayload = params->localPayLoadType;
    one.codecPayload = params->codecPayLoadType;
    one.remotePayload = params->remotePayLoadType;
    one.network = params->networkParams;
    one.srtp = params->srtpParams;
    one.tokenTx = params->authTokenTx;
    one.tokenRx = params->authTokenRx;
    one.mute = params->mute;
    one.needReset = params->needReset;
    // The kind-specific fields are reached by dynamic_cast, which gives null for a record of
    // another type, so the defaults of ChainSeen remain.
    if (auto* video = dynamic_cast<const Gandar::VideoPeopleParams*>(params)) one.svc = video->svcParams.ssrcAttrs;
    if (auto* video = dynamic_cast<const Gandar::ContentVideoParams*>(params)) one.svc = video->svcParams.ssrcAttrs;
    if (auto* audio = dynamic_cast<const Gandar::AudioParams*>(params)) {
      one.recvStreamCount = audio->_recvStreamCount;
      one.streamSsrcStart = audio->_streamSsrcStart;
      one.bitRate = audio->_bitRate;
      one.sendStreamSsrc = audio->_sendStreamSsrc;
    }
    chains.push_back(one);
  }
};

class ConferenceCallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // These settings are process-wide, so they are reset before the controller is built, and again
    // in TearDown() for the tests that follow.
    Gandar::ConfigManager::resetProcessValuesForTest();
    Gandar::GanRetransmitMgr::resetConfigForTest();
    // A fixed seed makes each test start from the same random sequence.
    Gandar::seedSsrcRandom(11);
    // run() waits for its task, so the queue has to be started before the first run().
    queue.start(1);
    run([this] {
      controller = std::make_unique<Gandar::GanController>(nullptr);
      controller->setUICallBack(&host);
      controller->setMPCallBack(&host);
      controller->setSurCallBack(&host);
      controller->setWorkQueue(&queue);
      // The raw string pieces join around the uri to give
      // {"uri":"alice@vesk","displayName":"Alice","sdpAppend":"room=5"}.
      controller->setConfigContent(std::string(R"({"uri":")") + confCallAlice +
                                   R"(","displayName":"Alice","sdpAppend":"room=5"})");
      controller->networkChanged("10.0.0.5");
      // Borrowed from the controller and not to be used after TearDown() has destroyed it.
      manager = controller->getCallManager();
    });
  }
  void TearDown() override {
    // The controller is destroyed on the queue it worked on, which must therefore still be
    // running; only then is the queue stopped.
    run([this] { controller.reset(); });
    queue.stop();
    Gandar::ConfigManager::resetProcessValuesForTest();
    Gandar::GanRetransmitMgr::resetConfigForTest();
  }

  // Runs on the signalling queue and returns once it ran.
  void run(std::function<void()> fn) {
    // Because the call waits, lambdas passed in may capture the caller's locals by reference, as
    // state() and place() do.
    gandartest::OnQueue onQueue(queue);
    onQueue(std::move(fn));
  }
  // Moves the test clock; the timers due by then have run on return.
  void advance(uint64_t ms) {
    // The clock step comes first; the empty task then makes the caller wait for the queue.
    clock.advanceMs(ms);
    run([] {});
  }
  void deliver(const Gandar::GanMsg& msg) {
    run([&] { testbed::deliver(*controller, msg); });
  }

  // Dials bob from alice; the scripted far end of the call is `bob`.
  void place(int32_t callMode = 0, const std::string& monitorMode = "") {
    run([&] {
      Gandar::MakeCallParams params;
      params.callIndex = confCallIndex;
      params.calleeUri = confCallBob;
      params.callMode = callMode;
      params.monitorMode = monitorMode;
      params.channelList = {{3, "main"}, {4, "side"}};
      callId = controller->callMake(params, "");
    });
    ASSERT_FALSE(callId.empty());
    // The peer needs the id that callMake returned, so it can be created only after the dial.
    bob = std::make_unique<testbed::SignalPeer>(callId, confCallBob, confCallAlice);
  }
  // Placed, answered with `media` and connected.
  void connect(const testbed::ServerMedia& media = testbed::ServerMedia()) {
    place();
    // Each deliver() returns after its message was handed in on the queue, so the trying message
    // is processed before the answer.
    deliver(*bob->trying("m-1"));
    deliver(*bob->answerWith("STATE:200", testbed::serverMedia(media)));
    ASSERT_EQ(state(), Gandar::CALL_STATE_CONNECTED);
  }
  int32_t state() {
    int32_t now = -1;
    run([&] { now = manager->getCallState(confCallIndex); });
    return now;
  }
  // The cast gives null when the object under the index is not a GanCall.
  Gandar::GanCall* call() { return dynamic_cast<Gandar::GanCall*>(manager->getCallByIndex(confCallIndex)); }

  // The call messages this side sent from frame `from` on.
  std::vector<std::unique_ptr<Gandar::GanMsg>> sentFrom(size_t from) const {
    std::vector<std::unique_ptr<Gandar::GanMsg>> out;
    // Take host.frames.size() before an action and pass it as `from`: with 3 frames logged so far,
    // from = 3 starts at the fourth.
    for (size_t i = from; i < host.frames.size(); ++i) {
      std::unique_ptr<Gandar::GanMsg> msg = testbed::messageOf(host.frames[i].bytes);
      // Frames that messageOf() turns into null are left out, so a position in the result need not
      // match one in host.frames.
      if (msg) out.push_back(std::move(msg));
    }
    return out;
  }
  std::vector<std::unique_ptr<Gandar::GanMsg>> sentOf(Gandar::GanSubType subType, size_t from = 0) const {
    std::vector<std::unique_ptr<Gandar::GanMsg>> out;
    // The vector returned by sentFrom() lives until the loop ends, so its messages can be moved
    // out instead of copied.
    for (std::unique_ptr<Gandar::GanMsg>& msg : sentFrom(from)) {
      if (msg->getSubType() == subType) out.push_back(std::move(msg));
    }
    return out;
  }
  // The host's state reports of the call: {state, reason}.
  std::vector<std::pair<std::string, std::string>> reports() const {
    std::vector<std::pair<std::string, std::string>> out;
    // The positions follow the argument list in FakeHost::onCallStateUpdated: args[0] is the state
    // in decimal, so a state of value 3 reads "3", and args[1] is the reason.
    for (const FakeHostEvent& event : host.named("onCallStateUpdated")) out.push_back({event.args[0], event.args[1]});
    return out;
  }

  // Members are destroyed in reverse order, so the clock, queue and host declared here outlive the
  // controller, which holds pointers to the queue and the host.
  KZPLAT::ManualClock clock;
  KZPLAT::WorkQueue queue{"conference_call"};
  ChainHost host;
  std::unique_ptr<Gandar::GanController> controller;
  Gandar::GanCallManager* manager = nullptr;
  std::string callId;
  // Null until place() has dialled.
  std::unique_ptr<testbed::SignalPeer> bob;
};

}  // namespace gandartest
