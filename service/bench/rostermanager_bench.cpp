// The roster manager's ordering with a warm position cache, at 100, 1000 and
// 5000 participants: one speaker change between orderings, as a running
// call sees them. The ordering runs on the service queue; its growth with
// the roster should stay near linear.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Log.h"
#include "service/bench/LayoutBenchSupport.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/prelayout/RosterManager.h"

namespace {

// Builds one roster of the requested size, hands it to a roster manager and then times a speaker
// change followed by a fresh ordering. The bandwidth table and codec resource singletons are set
// up before the manager is created. The owner ignores roster notifications, so the loop pays for
// no work on its side.
class QuietRosterOwner : public KZSERVICE::IRosterManagerCallback {
 public:
  void onRosterInfoChanged(const KZSERVICE::RosterSummary&) override {}
};

void BM_RosterManagerSortedKeysWarmCache(benchmark::State& state) {
  KZPLAT::setLogLevel(0);
  KZSERVICE::BandwidthTableSet::createInstance();
  layoutbench::QuietProbe probe;
  KZSERVICE::CodecResourceManager::initInstance(nullptr, probe, [](int, int, int) {});
  KZPLAT::WorkQueue queue("KZSRV_PROC");
  QuietRosterOwner owner;
  auto manager = std::make_unique<KZSERVICE::RosterManager>(&queue, &owner);
  KZSERVICE::SessionMuteState people;
  manager->updateSessions({{0, people}});
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  KZSERVICE::ParticipantMap roster;
  for (uint32_t i = 0; i < count; ++i) {
    // Participant ids are even and start at 2: index 0 gives 2 and index 3 gives 8. The speaker
    // change below uses the same formula, so it always names someone in the roster.
    KZSERVICE::ParticipantInfo& p = roster[2 * i + 2];
    p.pid = 2 * i + 2;
    p.index = i;
    p.deviceId = "sip:participant" + std::to_string(p.pid) + "@example.com";
    p.audioMute = (i % 3 == 0) ? 1 : 0;
    p.videoMute = (i % 5 == 0) ? 1 : 0;
  }
  KZSERVICE::RosterManager::EndpointStates states;
  states[0].total = static_cast<int32_t>(count + 1);
  manager->onParticipantsChanged({{0, roster}}, states, 0);
  std::vector<KZSERVICE::RosterKey> sorted;
  // This first ordering runs outside the loop, so filling the cache is not measured.
  manager->getSortedRosterKeys({}, sorted);
  uint32_t speaker = 0;
  for (auto _ : state) {
    // 7 shares no factor with 100, 1000 or 5000, so the speaker visits the whole roster before
    // repeating; at 100 participants, 98 is followed by 5.
    speaker = (speaker + 7) % count;
    manager->onActiveSpeakerChanged(0, 2 * speaker + 2);
    manager->getSortedRosterKeys({}, sorted);
    benchmark::DoNotOptimize(sorted.data());
  }
  state.SetComplexityN(state.range(0));
  // The manager is destroyed before the codec resource singleton is reset.
  manager.reset();
  KZSERVICE::CodecResourceManager::resetForTest();
}
BENCHMARK(BM_RosterManagerSortedKeysWarmCache)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
