/*
 * Checks the order and the error handling of the engine's start and stop, first with a hook in
 * place of the real steps and then on the real objects, and after that the network simulator and
 * dump controls. All of this works on process-wide singletons, so the tests share state: the hook
 * is removed by its owner's destructor, the simulators are switched off and the log level put back
 * at the end of their test, and the first dumper is stopped after use.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/RtcpWorkQueue.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Network/NetSimulator.h"

namespace KZME {
namespace {

using Step = EngineConfig::EngineStep;
using Call = std::pair<Step, bool>;

// Stands in for the engine's objects: records every step and fails the
// chosen one.
class ScriptedEngineSteps {
 public:
  // The step is recorded before its result is decided, so the failing one appears in calls as
  // well; -1 matches no step. The hook holds this object's address, so the object has to stay
  // where it is.
  explicit ScriptedEngineSteps(int failingStep) {
    EngineConfig::setEngineStepHookForTest([this, failingStep](Step step, bool starting) {
      calls.emplace_back(step, starting);
      return static_cast<int>(step) != failingStep;
    });
  }
  // Without this, later starts would call into a destroyed object, and the test on real objects
  // would not reach them.
  ~ScriptedEngineSteps() { EngineConfig::setEngineStepHookForTest(nullptr); }

  std::vector<Call> calls;
};

// last is included, and -1 gives an empty list. Relies on the steps being numbered from 0 without
// gaps, in the order they run.
std::vector<Call> stepsUpTo(int last, bool starting) {
  std::vector<Call> calls;
  for (int i = 0; i <= last; ++i) calls.emplace_back(static_cast<Step>(i), starting);
  return calls;
}

TEST(EngineControl, StartStopsAtTheFirstFailureButIgnoresTheFirstDumper) {
  constexpr int kNone = -1;
  constexpr int kLast = EngineConfig::kEngineStepCount - 1;
  struct Case {
    int failing;
    bool result;
    int lastStepRun;
  };
  // The queue step stands at the end, so its failure changes the result but cuts nothing off.
  const Case cases[] = {
      {kNone, true, kLast},
      {EngineConfig::kStepDumperVesk, true, kLast},
      {EngineConfig::kStepDumperExternal, false, EngineConfig::kStepDumperExternal},
      {EngineConfig::kStepSocketFactory, false, EngineConfig::kStepSocketFactory},
      {EngineConfig::kStepRtcpQueue, false, kLast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    ScriptedEngineSteps steps(c.failing);
    EXPECT_EQ(c.result, EngineConfig::getInstance().startEngine());
    EXPECT_EQ(stepsUpTo(c.lastStepRun, true), steps.calls);
  }
}

TEST(EngineControl, StopTriesEveryStepInOrder) {
  constexpr int kLast = EngineConfig::kEngineStepCount - 1;
  for (int failing = -1; failing <= kLast; ++failing) {
    SCOPED_TRACE(failing);
    ScriptedEngineSteps steps(failing);
    // A failure changes the result, except that of the first dumper, but never the list of steps
    // run: a stop that gave up early would leave later objects running.
    EXPECT_EQ(failing == -1 || failing == EngineConfig::kStepDumperVesk, EngineConfig::getInstance().stopEngine());
    EXPECT_EQ(stepsUpTo(kLast, false), steps.calls);
  }
}

TEST(EngineControl, RealObjectsStartAndStopTwice) {
  EngineConfig& config = EngineConfig::getInstance();
  auto& factory = KZPLAT::RTCSocket::RTCSocketFactory::getInstance();
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(config.startEngine());
    // A second start of a running engine must succeed as well, and the second round shows that a
    // stopped engine can start again.
    EXPECT_TRUE(config.startEngine());
    EXPECT_TRUE(DataDumper::getInstance(DumperSide_External)->isRunning());
    EXPECT_TRUE(MESharedThreads::getInstance().getSharedQueue().isRunning());
    EXPECT_TRUE(factory.isRunning());
    EXPECT_TRUE(KZNW::RtcpWorkQueue::getInstance().getWorkQueue().isRunning());

    EXPECT_TRUE(config.stopEngine());
    EXPECT_TRUE(config.stopEngine());
    EXPECT_FALSE(DataDumper::getInstance(DumperSide_Vesk)->isRunning());
    EXPECT_FALSE(DataDumper::getInstance(DumperSide_External)->isRunning());
    EXPECT_FALSE(MESharedThreads::getInstance().getSharedQueue().isRunning());
    EXPECT_FALSE(factory.isRunning());
    EXPECT_FALSE(KZNW::RtcpWorkQueue::getInstance().getWorkQueue().isRunning());
  }
  EXPECT_TRUE(config.startEngine());
}

TEST(EngineControl, SimulatorModes) {
  const int savedLevel = KZPLAT::getLogLevel();
  // Debug level lets the simulator messages checked below through to the capture.
  KZPLAT::setLogLevel(KZPLAT::kLogDebug);
  KZNW::NetSimulator& send = KZNW::NetSimulator::sendSide();
  KZNW::NetSimulator& receive = KZNW::NetSimulator::receiveSide();
  send.setMode(false);
  receive.setMode(false);
  {
    KZPLAT::LogCapture log;
    EXPECT_TRUE(EngineConfig::getInstance().setNetSimulatorLostMode(true, true, 3, 50, 0, 0, 0));
    EXPECT_TRUE(send.isEnabled());
    EXPECT_FALSE(receive.isEnabled());
    EXPECT_TRUE(log.contains("set simulator send lost mode=3, rate=50"));
    EXPECT_FALSE(log.contains("set simulator recv"));
  }
  {
    // A mode above 3 is refused before anything changes.
    KZPLAT::LogCapture log;
    EXPECT_FALSE(EngineConfig::getInstance().setNetSimulatorLostMode(false, true, 4, 50, 0, 0, 0));
    EXPECT_FALSE(receive.isEnabled());
    EXPECT_FALSE(log.contains("set simulator"));
    // Mode 0 with rate 0 is still a valid setting and switches the receive side on. The first
    // argument picks the side: true for sending, false for receiving.
    EXPECT_TRUE(EngineConfig::getInstance().setNetSimulatorLostMode(false, true, 0, 0, 0, 0, 0));
    EXPECT_TRUE(receive.isEnabled());
    EXPECT_TRUE(log.contains("set simulator recv lost mode=0, rate=0"));
  }
  send.setMode(false);
  receive.setMode(false);
  KZPLAT::setLogLevel(savedLevel);
}

TEST(EngineControl, DumpControlsReachTheFirstDumper) {
  EngineConfig& config = EngineConfig::getInstance();
  DataDumper& dumper = *DataDumper::getInstance(DumperSide_Vesk);
  dumper.stop();
  KZPLAT::GenericMap status;
  // Planted to show that the map is emptied even when there is no running dumper to fill it.
  status.setInteger("stale", 1);
  config.getDumpStatusAndReset(status);
  EXPECT_EQ(0u, status.size());  // the dumper is stopped: nothing to read

  config.setMediaDumpEnabled(true);
  EXPECT_TRUE(config.isMediaDumpEnabled());
  EXPECT_TRUE(dumper.isRunning());
  config.setDataDump(1u << DumpType_AudioIn);
  config.closeDumpFiles();
  config.getDumpStatusAndReset(status);  // waits for the queue, so the mask is in place
  EXPECT_EQ(1u << DumpType_AudioIn, dumper.getDataDumpMask());
  config.setDataDump(0);
  config.getDumpStatusAndReset(status);
  EXPECT_EQ(0u, dumper.getDataDumpMask());
  dumper.stop();
}

}  // namespace
}  // namespace KZME
