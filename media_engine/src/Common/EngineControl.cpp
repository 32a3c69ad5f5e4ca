// The engine's start and stop and the diagnostic controls of EngineConfig:
// kept apart from the configuration itself because they reach the dumper,
// the simulators and the platform singletons, which read the configuration.

#include <mutex>

#include "kzplat/src/Assert.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/src/SysResMonitor.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/RtcpWorkQueue.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Network/NetSimulator.h"

namespace KZME {

namespace {

// Guards the hook below against being replaced while a step is reading or running it.
std::mutex engineStepHookLock;
// A function-local static is built on first use, so the hook is ready even if a caller runs during
// static initialisation.
EngineConfig::EngineStepHook& engineStepHook() {
  static EngineConfig::EngineStepHook hook;
  return hook;
}

bool runEngineStep(EngineConfig::EngineStep step, bool starting) {
  {
    // The lock stays held while the hook runs, so a hook must not call startEngine, stopEngine or
    // setEngineStepHookForTest on the same thread: std::mutex is not recursive. Without a hook the
    // scope ends first, and the real step runs unlocked.
    std::lock_guard<std::mutex> lock(engineStepHookLock);
    if (engineStepHook()) return engineStepHook()(step, starting);
  }
  switch (step) {
    case EngineConfig::kStepDumperVesk:
    case EngineConfig::kStepDumperExternal: {
      DataDumper* dumper =
          DataDumper::getInstance(step == EngineConfig::kStepDumperVesk ? DumperSide_Vesk : DumperSide_External);
      return starting ? dumper->start() : dumper->stop();
    }
    case EngineConfig::kStepSharedThreads:
      return starting ? MESharedThreads::getInstance().start() : MESharedThreads::getInstance().stop();
    case EngineConfig::kStepSocketFactory: {
      auto& factory = KZPLAT::RTCSocket::RTCSocketFactory::getInstance();
      return starting ? factory.startup() : factory.shutdown();
    }
    case EngineConfig::kStepResourceMonitor:
      return starting ? KZPLAT::SysResMonitor::getInstance().start() : KZPLAT::SysResMonitor::getInstance().stop();
    case EngineConfig::kStepRtcpQueue:
      return starting ? KZNW::RtcpWorkQueue::getInstance().start() : KZNW::RtcpWorkQueue::getInstance().stop();
    // The count is no step; it shares the false result of an unknown value.
    case EngineConfig::kEngineStepCount:
      break;
  }
  return false;
}

// A failure of this dumper is ignored: startEngine goes on to the next step and stopEngine can
// still return true.
bool engineStepResultCounts(EngineConfig::EngineStep step) { return step != EngineConfig::kStepDumperVesk; }

DataDumper& vesksDumper() { return *DataDumper::getInstance(DumperSide_Vesk); }

}  // namespace

void EngineConfig::setEngineStepHookForTest(EngineStepHook hook) {
  std::lock_guard<std::mutex> lock(engineStepHookLock);
  engineStepHook() = std::move(hook);
}

// Runs the steps in enum order and returns at the first failure that counts. Steps already started
// are left running, so a caller that gets false needs stopEngine to bring them down.
bool EngineConfig::startEngine() {
  for (int i = 0; i < kEngineStepCount; ++i) {
    const auto step = static_cast<EngineStep>(i);
    if (!runEngineStep(step, true) && engineStepResultCounts(step)) return false;
  }
  return true;
}

// Goes through the same enum order as the start, not the reverse. Unlike startEngine it carries on
// after a failure, so one step that won't stop doesn't keep the later ones running.
bool EngineConfig::stopEngine() {
  bool allStopped = true;
  for (int i = 0; i < kEngineStepCount; ++i) {
    const auto step = static_cast<EngineStep>(i);
    if (!runEngineStep(step, false) && engineStepResultCounts(step)) allStopped = false;
  }
  return allStopped;
}

void EngineConfig::setDataDump(uint32_t mask) { vesksDumper().setDataDump(mask); }

void EngineConfig::closeDumpFiles() { vesksDumper().requestCloseDumpFiles(); }

void EngineConfig::saveDump(const std::string& folder, bool /*flag*/) { vesksDumper().saveDump(folder); }

void EngineConfig::getDumpStatusAndReset(KZPLAT::GenericMap& status) { vesksDumper().getStatusDumpAndReset(status); }

bool EngineConfig::setNetSimulatorLostMode(bool sendSide, bool enable, int32_t mode, uint32_t rate,
                                           uint32_t bandwidth, int32_t window, int32_t hold) {
  KZPLAT_ASSERT(mode <= 3);
  // Mode 3 is still accepted; mode 4 returns here, before either simulator is touched.
  if (mode > 3) return false;
  KZNW::NetSimulator& simulator = sendSide ? KZNW::NetSimulator::sendSide() : KZNW::NetSimulator::receiveSide();
  simulator.setMode(enable);
  simulator.configure(mode, rate, bandwidth, window, hold);
  // The send and receive simulators are configured separately, so the text names the side. The
  // cast makes the unsigned rate match %d.
  KZPLAT::log("ME", KZPLAT::kLogDebug,
              sendSide ? "set simulator send lost mode=%d, rate=%d\n" : "set simulator recv lost mode=%d, rate=%d\n",
              mode, static_cast<int>(rate));
  return true;
}

}  // namespace KZME
