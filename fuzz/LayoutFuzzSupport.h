#pragma once

// Shared by the layout fuzz targets: one clock, one service queue and the
// process-wide tables and codec resources for the run, and builders for
// arbitrary rosters.

#include <cstdint>
#include <functional>
#include <string>

#include "dba/tests/DbaTestSupport.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CapabilityProbe.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/common/ParticipantInfo.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace layoutfuzz {

using dba_test::FuzzBytes;

class QuietProbe : public KZSERVICE::CapabilityProbe {
 public:
  std::string cpuNamePiece() override { return "3.60GHz"; }
  uint64_t readTimeStampCounter() override { return _counter; }
  void sleepMs(uint32_t) override {}
  int logicalProcessorCount() override { return 4; }
  int cpuFlags() override { return 0x8000 | 0x200 | 0x10; }

 private:
  uint64_t _counter = 1000;
};

// Runs a function on the service queue and waits for it.
struct QueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

// One clock, one service queue and the process-wide tables for the run.
struct FuzzWorld {
  FuzzWorld() {
    KZPLAT::setLogLevel(0);
    KZSERVICE::SDKSettings& s = KZSERVICE::SDKSettingsManager::getInstance().settings();
    KZSERVICE::KZServiceSettings::setLayoutMode(s, KZSERVICE::SettingsKey::layoutMode, 5);
    KZSERVICE::BandwidthTableSet::createInstance();
    KZSERVICE::CodecResourceManager::initInstance(nullptr, probe, [](int, int, int) {});
    queue.start(1);
  }
  QuietProbe probe;
  KZPLAT::ManualClock clock;
  KZPLAT::WorkQueue queue{"KZSRV_PROC"};

  void onService(std::function<void()> f) {
    QueueCall call;
    KZPLAT_POST_AND_WAIT(queue, false, &call, &QueueCall::run, &f);
  }
  // Moves the clock on and lets the due timers run.
  void advance(uint64_t ms) {
    clock.advanceMs(ms);
    queue.settleTimersForTest();
    onService([] {});
  }
};

inline std::string takeText(FuzzBytes& in, size_t max) {
  const size_t length = static_cast<size_t>(in.take(1)) % (max + 1);
  std::string text;
  for (size_t i = 0; i < length && !in.empty(); ++i) text += static_cast<char>(in.take(1));
  return text;
}

inline KZSERVICE::ParticipantMap takeRoster(FuzzBytes& in) {
  KZSERVICE::ParticipantMap map;
  const uint64_t count = in.take(1) % 17;
  for (uint64_t i = 0; i < count && !in.empty(); ++i) {
    KZSERVICE::ParticipantInfo p;
    p.pid = static_cast<uint32_t>(in.take(1));
    p.deviceType = static_cast<int32_t>(in.take(1) % 16);
    p.deviceId = "sip:" + std::to_string(in.take(1) % 32);
    p.displayName = takeText(in, 80);
    const uint64_t flags = in.take(2);
    p.audioMute = static_cast<uint8_t>(flags & 3);
    p.videoMute = static_cast<uint8_t>((flags >> 2) & 3);
    p.ob = (flags >> 4) & 1;
    p.isTel = (flags >> 5) & 1;
    p.ff = (flags >> 6) & 1;
    p.hd = (flags >> 7) & 1;
    p.po = (flags >> 8) & 1;
    if ((flags >> 9) & 1) p.hi = "h";
    if ((flags >> 10) & 1) p.da = "a";
    map[p.pid] = p;
  }
  return map;
}

}  // namespace layoutfuzz
