// One change of a roster-driven layout and its runs in a call of 1000
// participants shown in 55 tiles: the runners' custom layout moves on by one
// participant, then the change run (session layouts, bandwidth split,
// results with SSRCs and UI resources) and the result run (comparison,
// reports, merge). Both run on the service queue, so their time is what
// every other service task waits; the first generation's figure is
// BM_LayoutAdaptorChangeAndResultRun. The queue stays stopped: the bench
// calls the timer tasks itself, and each run cancels its own timer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Log.h"
#include "kzplat/src/WorkQueue.h"
#include "service/bench/LayoutBenchSupport.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/layoutex/LayoutManagerEx.h"
#include "service/src/prelayout/RosterManager.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace {

class SilentLayoutOwner : public KZSERVICE::ILayoutManagerExCallback {
 public:
  void onExpectedRecvBandwidthChanged(uint32_t, uint32_t) override {}
  void onLayoutResultChanged(const KZSERVICE::SDKLayoutResult& result) override { tiles = result.participants.size(); }
  void onVrxParamChanged(int32_t, const KZSERVICE::SessionLayoutResultEx&) override {}
  void sendStreamRequest(int32_t, const std::vector<KZSERVICE::StreamRequest>&) override {}
  size_t tiles = 0;
};

class SilentRosterReports : public KZSERVICE::IRosterManagerCallback {
 public:
  void onRosterInfoChanged(const KZSERVICE::RosterSummary&) override {}
};

// 55 views from participant `first` on: one large, the rest small.
KZSERVICE::CustomLayoutInfo pageFrom(uint32_t first) {
  KZSERVICE::CustomLayoutInfo info;
  info.layoutMode = "1+N";
  for (uint32_t i = 0; i < 55; ++i) {
    KZSERVICE::CustomLayoutEntry e;
    e.sid = 0;
    e.pid = first + 2 * i;
    e.w = i == 0 ? 1280 : 320;
    e.h = i == 0 ? 720 : 180;
    info.req.push_back(e);
  }
  return info;
}

void BM_LayoutManagerExChangeAndResultRun(benchmark::State& state) {
  KZPLAT::setLogLevel(0);
  KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
  settings.set(KZSERVICE::SettingsKey::KEY_SYS_TYPE, 2);
  settings.set(KZSERVICE::SettingsKey::maxRecvVideo, 55);
  KZSERVICE::KZServiceSettings::setLayoutMode(settings, KZSERVICE::SettingsKey::layoutMode, 6);
  std::vector<int32_t> resources;
  for (int32_t i = 0; i < 55; ++i) resources.push_back(100 + i);
  KZSERVICE::KZServiceSettings::setUIResources(resources);
  KZSERVICE::BandwidthTableSet::createInstance();
  layoutbench::QuietProbe probe;
  KZSERVICE::CodecResourceManager::initInstance(nullptr, probe, [](int, int, int) {})->reloadSettings(true);

  KZPLAT::WorkQueue queue("KZSRV_PROC");
  SilentRosterReports reports;
  auto roster = std::make_unique<KZSERVICE::RosterManager>(&queue, &reports);
  roster->updateSessions({{0, KZSERVICE::SessionMuteState()}});
  KZSERVICE::ParticipantMap people;
  for (uint32_t pid = 2; pid <= 2000; pid += 2) {
    KZSERVICE::ParticipantInfo& p = people[pid];
    p.pid = pid;
    p.index = pid / 2;
    p.deviceId = "sip:" + std::to_string(pid);
    p.displayName = "participant " + std::to_string(pid);
  }
  KZSERVICE::RosterManager::EndpointStates states;
  states[0].total = 1001;
  roster->onParticipantsChanged({{0, people}}, states, 0);

  SilentLayoutOwner owner;
  auto layouts = std::make_unique<KZSERVICE::LayoutManagerEx>(0, &queue, roster.get(), &owner);
  layouts->onAVSessionCreated(KZSERVICE::SessionMuteState());
  KZSERVICE::VideoRecvParamEx param;
  param.firstStreamId = 1000;
  layouts->updateDecoderParam(0, param);
  layouts->onRecvBandwidthChanged(100000000);
  layouts->customLayout(pageFrom(2));
  layouts->handleProcessChangeTimer();
  layouts->handleProcessResultTimer();

  uint32_t first = 2;
  for (auto _ : state) {
    first = first >= 1880 ? 2 : first + 2;
    layouts->customLayout(pageFrom(first));
    layouts->handleProcessChangeTimer();
    layouts->handleProcessResultTimer();
  }
  state.counters["tiles"] = static_cast<double>(owner.tiles);
  layouts.reset();
  roster.reset();
  KZSERVICE::KZServiceSettings::setUIResources({});
  KZSERVICE::CodecResourceManager::resetForTest();
}
BENCHMARK(BM_LayoutManagerExChangeAndResultRun)->Unit(benchmark::kMicrosecond);

}  // namespace
