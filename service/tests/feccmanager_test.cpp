#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/FECCManager.h"
#include "service/tests/ProcChainFakes.h"

namespace KZSERVICE {
namespace {

constexpr int feccTestCall = 5;
constexpr int feccTestSession = 1;

// The host's camera interface as text, in call order. Written on the service
// thread; the test reads it after a waiting post.
class FeccRecordingListener : public IFECCListener {
 public:
  void onLocalCameraControl(int32_t kind, int32_t speed, int32_t amount) override {
    calls.push_back("control " + std::to_string(kind) + " " + std::to_string(speed) + " " + std::to_string(amount));
  }
  void onLocalCameraPanStop() override { calls.push_back("panStop"); }
  void onLocalCameraTiltStop() override { calls.push_back("tiltStop"); }
  void onLocalCameraZoomStop() override { calls.push_back("zoomStop"); }
  void onLocalCameraMoveStop() override { calls.push_back("moveStop"); }
  void onFarEndCameraCommand(bool flag, int32_t ssrc, int32_t command, int32_t timeout) override {
    calls.push_back("command " + std::to_string(flag) + " " + std::to_string(ssrc) + " " + std::to_string(command) +
                    " " + std::to_string(timeout));
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  std::vector<std::string> calls;
};

struct FeccSentMessage {
  uint32_t ssrc;
  int32_t action;
  int32_t value;
  int32_t timeout;
  uint64_t atMs;  // since the test began
  bool operator==(const FeccSentMessage& o) const {
    return ssrc == o.ssrc && action == o.action && value == o.value && timeout == o.timeout && atMs == o.atMs;
  }
};

std::ostream& operator<<(std::ostream& os, const FeccSentMessage& m) {
  return os << "{" << m.ssrc << "," << m.action << "," << m.value << "," << m.timeout << ",@" << m.atMs << "}";
}

// The H.224 chain, keeping what was sent and when.
class FeccRecordingChain : public fakechains::FakeMessage {
 public:
  explicit FeccRecordingChain(uint64_t originMs) : _originMs(originMs) {}
  bool sendFecc(uint32_t ssrc, int32_t action, int32_t value, int32_t timeout) override {
    sent.push_back({ssrc, action, value, timeout, KZPLAT::currentTimeMs() - _originMs});
    return true;
  }
  std::vector<FeccSentMessage> sent;

 private:
  uint64_t _originMs;
};

struct FeccQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

class FeccManagerTest : public ::testing::Test {
 public:
  FeccManagerTest() {
    fakechains::world() = &fakes;
    chain = std::make_unique<FeccRecordingChain>(originMs);
  }
  ~FeccManagerTest() override {
    onService([&] { manager.reset(); });
    chain.reset();
    fakechains::world() = nullptr;
  }

  void onService(std::function<void()> f) {
    FeccQueueCall call;
    KZPLAT_POST_AND_WAIT(*processor->getWorkQueue(), false, &call, &FeccQueueCall::run, &f);
  }
  void create(bool passthrough = false, bool withChain = true) {
    onService([&] {
      manager = std::make_unique<FECCManager>(processor.get(), feccTestCall, feccTestSession, &listener, passthrough);
      if (withChain) manager->setMessageChain(chain.get());
    });
  }
  // Virtual time in 10 ms steps; the timers due at each step run before the next.
  void advance(uint64_t ms) {
    for (uint64_t done = 0; done < ms; done += 10) {
      clock.advanceMs(10);
      processor->getWorkQueue()->settleTimersForTest();
      onService([] {});
    }
  }
  void command(int cmd, int angle = 0, int pid = 77) {
    onService([&] { manager->farEndHardwareControl(pid, cmd, angle); });
  }
  void receive(uint32_t action, uint32_t value, uint32_t timeout, int32_t call = feccTestCall,
               int32_t session = feccTestSession) {
    FeccRequestReceivedParam r;
    r.confId = call;
    r.sessionId = session;
    r.ssrc = 2010;
    r.action = action;
    r.value = value;
    r.timeout = timeout;
    r.flag = true;
    processor->postSync(makeServiceEvent(kMsgFeccRequestReceived, r), nullptr);
  }
  uint64_t now() const { return KZPLAT::currentTimeMs() - originMs; }

  // The clock is installed before the queue starts and goes after it.
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture logs;
  fakechains::World fakes;
  FeccRecordingListener listener;
  std::unique_ptr<KZMessageProcessor> processor = std::make_unique<KZMessageProcessor>();
  const uint64_t originMs = KZPLAT::currentTimeMs();
  std::unique_ptr<FeccRecordingChain> chain;  // made once the fake world is installed
  std::unique_ptr<FECCManager> manager;
};

// --- Outgoing ----------------------------------------------------------------

TEST_F(FeccManagerTest, ContinuousPanRepeatsEvery100msUntilTheStop) {
  create();
  command(0);
  advance(350);
  command(4);
  advance(500);
  const std::vector<FeccSentMessage> expected = {
      {77, 1, 1, 80, 0}, {77, 1, 1, 80, 100}, {77, 1, 1, 80, 200}, {77, 1, 1, 80, 300}, {77, 1, 5, 0, 350}};
  EXPECT_EQ(chain->sent, expected);
  EXPECT_EQ(logs.count("FECCManager::farEndHardwareControl, participantId:77, command:0, angle:0"), 1u);
  EXPECT_EQ(logs.count("FECCManager::sendFeccPkg, ssrc:77, action:1, value:1"), 4u);
}

TEST_F(FeccManagerTest, ASecondContinuousCommandReplacesTheAxisRepeatAndOtherAxesKeepTheirs) {
  create();
  command(0);  // pan, first direction
  command(5);  // tilt runs beside it
  advance(50);
  command(2);  // pan, second direction
  advance(200);
  std::vector<int32_t> values;
  for (const FeccSentMessage& m : chain->sent) values.push_back(m.value);
  // t0: 1, 6; t50: 3; t100: 6; t150: 3; t200: 6; t250: 3.
  EXPECT_EQ(values, (std::vector<int32_t>{1, 6, 3, 6, 3, 6, 3}));
}

// Every host command against an independent transcription of the table:
// continuous ones carry 80, steps the angle as one byte, stops 0.
TEST_F(FeccManagerTest, EveryHostCommandSendsItsActionValueAndTimeout) {
  struct Row {
    int32_t action, value, timeout;
  };
  const Row table[24] = {{1, 1, 80},  {1, 2, 44},  {1, 3, 80},  {1, 4, 44},  {1, 5, 0},   {2, 6, 80},
                         {2, 7, 44},  {2, 8, 80},  {2, 9, 44},  {2, 10, 0},  {3, 11, 80}, {3, 13, 80},
                         {3, 12, 44}, {3, 14, 44}, {3, 15, 0},  {4, 16, 80}, {4, 17, 44}, {4, 18, 80},
                         {4, 19, 44}, {4, 20, 80}, {4, 21, 44}, {4, 22, 80}, {4, 23, 44}, {4, 24, 0}};
  create();
  for (int cmd = 0; cmd < 24; ++cmd) {
    SCOPED_TRACE(cmd);
    chain->sent.clear();
    command(cmd, 300);  // 300 goes out as 44
    ASSERT_EQ(chain->sent.size(), 1u);
    EXPECT_EQ(chain->sent[0].action, table[cmd].action);
    EXPECT_EQ(chain->sent[0].value, table[cmd].value);
    EXPECT_EQ(chain->sent[0].timeout, table[cmd].timeout);
    EXPECT_EQ(chain->sent[0].ssrc, 77u);
  }
  // Each axis ended with its stop command: nothing repeats.
  chain->sent.clear();
  advance(200);
  EXPECT_TRUE(chain->sent.empty());

  chain->sent.clear();
  for (int cmd : {-1, 24, 1000}) command(cmd);
  EXPECT_TRUE(chain->sent.empty());
}

TEST_F(FeccManagerTest, ClearingTheChainEndsTheRepeatsBeforeTheChainGoes) {
  create();
  command(0);
  command(10);
  advance(100);
  ASSERT_EQ(chain->sent.size(), 4u);
  onService([&] { manager->setMessageChain(nullptr); });
  chain.reset();  // a repeat still armed would now call freed memory
  advance(500);
  EXPECT_EQ(logs.count("No H224 ProcChain for sending FECC"), 0u);

  // A chain opened again gets nothing until the host commands again.
  chain = std::make_unique<FeccRecordingChain>(originMs);
  onService([&] { manager->setMessageChain(chain.get()); });
  advance(300);
  EXPECT_TRUE(chain->sent.empty());
  command(15);
  advance(100);
  EXPECT_EQ(chain->sent.size(), 2u);
}

TEST_F(FeccManagerTest, SendWithoutAChainOnlyWarns) {
  create(false, false);
  onService([&] { manager->sendFeccPkg(9, KZNW::FECC_ACTION_PAN, KZNW::FECC_PAN_STOP, 0); });
  EXPECT_EQ(logs.count("No H224 ProcChain for sending FECC"), 1u);
  EXPECT_TRUE(chain->sent.empty());
}

// --- Incoming ----------------------------------------------------------------

TEST_F(FeccManagerTest, IncomingRepeatsStartTheCameraOnceAndItStops800msAfterTheLast) {
  create();
  for (int i = 0; i < 5; ++i) {
    receive(1, 1, 80);
    advance(100);
  }
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"control 0 100 360"}));
  // The last repeat came at 400; the camera stops at 1200.
  advance(690);
  EXPECT_TRUE(listener.calls.empty()) << now();
  advance(10);
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"panStop"}));
  advance(1000);
  EXPECT_TRUE(listener.calls.empty());
  EXPECT_EQ(logs.count("FECCManager::handleMainCamerLeftRight, value:1, timeout:80"), 5u);
}

TEST_F(FeccManagerTest, StepWhileMovingIsIgnoredAndTheMovementStillTimesOut) {
  create();
  receive(2, 6, 80);  // tilt, continuous
  advance(100);
  receive(2, 7, 30);  // a step while moving
  advance(690);
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"control 2 100 360"}));
  advance(10);
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"tiltStop"}));
  receive(2, 9, 30);  // idle now: the step is made
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"control 3 2 30"}));
}

// Every axis: both kinds of value in each direction, the stop value, and the
// values that mean nothing.
TEST_F(FeccManagerTest, IncomingValuesMoveStepAndStopEachAxis) {
  struct AxisCase {
    uint32_t action;
    std::vector<std::pair<uint32_t, int>> continuous;  // value, direction
    std::vector<std::pair<uint32_t, int>> steps;
    uint32_t stop;
    const char* stopCall;
  };
  const AxisCase cases[] = {
      {1, {{1, 0}, {3, 1}}, {{2, 0}, {4, 1}}, 5, "panStop"},
      {2, {{6, 2}, {8, 3}}, {{7, 2}, {9, 3}}, 10, "tiltStop"},
      {3, {{11, 4}, {13, 5}}, {{12, 4}, {14, 5}}, 15, "zoomStop"},
      {4, {{16, 6}, {18, 7}, {20, 8}, {22, 9}}, {{17, 10}, {19, 11}, {21, 12}, {23, 13}}, 24, "moveStop"},
  };
  create();
  for (const AxisCase& c : cases) {
    SCOPED_TRACE(c.action);
    for (const auto& [value, direction] : c.continuous) {
      receive(c.action, value, 80);
      receive(c.action, value, 80);  // the same direction again: no second start
      receive(c.action, c.stop, 0);
      EXPECT_EQ(listener.take(), (std::vector<std::string>{"control " + std::to_string(direction) + " 100 360",
                                                           c.stopCall}));
    }
    for (const auto& [value, direction] : c.steps) {
      receive(c.action, value, 25);
      EXPECT_EQ(listener.take(), (std::vector<std::string>{"control " + std::to_string(direction) + " 2 25"}));
    }
    // A stop when idle and values of other axes do nothing.
    receive(c.action, c.stop, 0);
    for (uint32_t other : {0u, 25u, 1000u, c.action == 1 ? 6u : 1u}) receive(c.action, other, 80);
    EXPECT_TRUE(listener.take().empty());
  }
  // A changed direction starts the camera again without stopping it first.
  receive(1, 1, 80);
  receive(1, 3, 80);
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"control 0 100 360", "control 1 100 360"}));
  // Nothing above leaves a movement without its end.
  advance(800);
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"panStop"}));
}

TEST_F(FeccManagerTest, TimeoutZeroStopsAfterTheShortestInterval) {
  create();
  receive(3, 11, 0);
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"control 4 100 360"}));
  advance(10);
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"zoomStop"}));
  // The deferred twin of that early stop finds the axis idle.
  advance(1000);
  EXPECT_TRUE(listener.calls.empty());
}

TEST_F(FeccManagerTest, RequestsOfOtherCallsSessionsAndActionsAreIgnored) {
  create();
  receive(1, 1, 80, feccTestCall, feccTestSession + 1);
  receive(1, 1, 80, feccTestCall + 1, feccTestSession);
  receive(7, 1, 80);
  EXPECT_TRUE(listener.calls.empty());
  EXPECT_EQ(logs.count("handleFeccRequestReceived param action unknown 7"), 1u);

  processor->postSync(KZPLAT::Event(kMsgFeccRequestReceived), nullptr);
  EXPECT_EQ(logs.count("get kMsgFeccRequestReceived param failed"), 1u);
  EXPECT_TRUE(listener.calls.empty());
}

TEST_F(FeccManagerTest, PassthroughGivesEveryRequestToTheHostAsACommandNumber) {
  create(true);
  // Independent transcription: pan 1..5 -> 0..4, tilt 6..10 -> 5..9, zoom
  // 11..15 -> 10, 12, 11, 13, 14; everything else 24, move included.
  auto expectedCommand = [](uint32_t action, uint32_t value) {
    if (action == 1 && value >= 1 && value <= 5) return static_cast<int>(value) - 1;
    if (action == 2 && value >= 6 && value <= 10) return static_cast<int>(value) - 1;
    if (action == 3 && value >= 11 && value <= 15) {
      const int zoom[] = {10, 12, 11, 13, 14};
      return zoom[value - 11];
    }
    return 24;
  };
  for (uint32_t action = 0; action <= 5; ++action) {
    for (uint32_t value = 0; value <= 25; ++value) {
      SCOPED_TRACE(std::to_string(action) + "/" + std::to_string(value));
      receive(action, value, value * 3);
      EXPECT_EQ(listener.take(), (std::vector<std::string>{"command 1 2010 " +
                                                           std::to_string(expectedCommand(action, value)) + " " +
                                                           std::to_string(value * 3)}));
    }
  }
  // Nothing moved by itself and nothing is left to stop.
  advance(1000);
  EXPECT_TRUE(listener.calls.empty());
  EXPECT_EQ(logs.count("handleFeccRequestReceived passthrough param action  3 value 13 timeout 39"), 1u);
  EXPECT_EQ(logs.count("convertFeccCommand command  b"), 1u);  // (3, 13) only
  EXPECT_EQ(logs.count("convertFeccCommand param action unknown 4"), 26u);
}

TEST_F(FeccManagerTest, DestructionStopsMovingAxesAndLeavesNoTimerBehind) {
  create();
  command(0);        // an outgoing repeat
  receive(1, 3, 80);  // pan moves
  receive(4, 20, 80);  // the robot moves
  receive(2, 7, 10);  // a tilt step: nothing to stop
  listener.take();
  onService([&] { manager.reset(); });
  EXPECT_EQ(listener.take(), (std::vector<std::string>{"panStop", "moveStop"}));
  chain->sent.clear();
  advance(1000);
  EXPECT_TRUE(listener.calls.empty());
  EXPECT_TRUE(chain->sent.empty());
  receive(1, 1, 80);  // no subscription left
  EXPECT_TRUE(listener.calls.empty());
}

}  // namespace
}  // namespace KZSERVICE
