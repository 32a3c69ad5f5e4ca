#pragma once

// Shared by the capability and bandwidth-table suites: a clean settings
// store and table set per test, a scripted processor probe, and a way to run
// work on the service queue as the service does.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CapabilityProbe.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace captest {

// A failed platform assertion ends a build with assertions; elsewhere it is
// reported and the call returns safely.
#ifdef NDEBUG
#define CAP_EXPECT_ASSERT(stmt)                          \
  do {                                                   \
    KZPLAT::LogCapture capAssertLog;                     \
    stmt;                                                \
    EXPECT_TRUE(capAssertLog.contains("assert at file")); \
  } while (0)
#else
#define CAP_EXPECT_ASSERT(stmt) EXPECT_DEATH(stmt, "")
#endif

inline SDKSettings& settings() { return SDKSettingsManager::getInstance().settings(); }

// Restores the process-wide objects the capability code reads.
inline void resetCapabilityWorld() {
  CodecResourceManager::resetForTest();
  BandwidthTableSet::resetForTest();
  SDKSettingsManager::getInstance().resetDefaults();
  // Kept in the engine's configuration, not in the settings.
  KZServiceSettings::setUIResources({});
  KZME::EngineConfig& config = KZME::EngineConfig::getInstance();
  config.setEncoderFramework(264, true, 0);
  config.setEncoderFramework(265, true, 0);
}

// The process's tables and codec resources a call's layout fronts read, for a
// system type they know (1080p30 decoding); resetCapabilityWorld undoes it.
// The probe outlives the manager.
inline void setUpCallResources(CapabilityProbe& probe) {
  settings().set(SettingsKey::KEY_SYS_TYPE, 2);
  KZServiceSettings::setLayoutMode(settings(), SettingsKey::layoutMode, 5);
  BandwidthTableSet::createInstance();
  CodecResourceManager::initInstance(nullptr, probe, [](int, int, int) {})->reloadSettings(true);
}

class CapabilityTest : public ::testing::Test {
 protected:
  void SetUp() override { resetCapabilityWorld(); }
  void TearDown() override { resetCapabilityWorld(); }
};

// A processor whose answers the test sets. The counter advances by
// `ticksPer100Ms` across the measurement's wait.
class FakeCapabilityProbe : public CapabilityProbe {
 public:
  std::string namePiece = "3.60GHz";
  int processors = 4;
  int flags = 0x8000 | 0x200 | 0x10;  // AVX2, SSE4.2, SSE2
  uint64_t ticksPer100Ms = 0;
  int sleeps = 0;

  std::string cpuNamePiece() override { return namePiece; }
  uint64_t readTimeStampCounter() override { return _counter; }
  void sleepMs(uint32_t) override {
    ++sleeps;
    _counter += ticksPer100Ms;
  }
  int logicalProcessorCount() override { return processors; }
  int cpuFlags() override { return flags; }

 private:
  uint64_t _counter = 1000;
};

// Runs work on "KZSRV_PROC" and waits for it, as the service's own posts do.
inline void runOnServiceQueue(KZMessageProcessor& processor, std::function<void()> work) {
  struct Call {
    std::function<void()> work;
    void run() { work(); }
  } call{std::move(work)};
  processor.getWorkQueue()->postAndWait("&CapabilityTest::run", false, &call, &Call::run);
}

// Records the capture sizes the parser hands out.
struct CaptureSizeRecorder {
  struct Size {
    int source;
    int width;
    int height;
  };
  std::vector<Size> sizes;
  CaptureSizeSetter setter() {
    return [this](int source, int width, int height) { sizes.push_back({source, width, height}); };
  }
};

}  // namespace captest
}  // namespace KZSERVICE
