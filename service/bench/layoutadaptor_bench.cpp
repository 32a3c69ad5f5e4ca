// One layout change and its result run in a call of 1000 participants shown
// in 55 tiles: the change run (expected layout, bandwidth split, results
// with SSRCs and UI resources) and the result run (comparison, reports,
// merge). Both run on the service queue, so their time is what every other
// service task waits. The queue stays stopped: the bench calls the timer
// tasks itself, and each run cancels its own timer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Log.h"
#include "service/bench/LayoutBenchSupport.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/layout/LayoutManagerAdaptor.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace {

// Drives a layout adaptor through repeated active speaker changes and times the two runs that
// follow each change. This callback discards the adaptor's reports and keeps only the tile count
// of the latest layout result, so the reports cost next to nothing. Setup fills the process-wide
// settings, tables and codec resources first, then gives the adaptor a session, a roster, decoder
// parameters and bandwidth. Teardown goes the other way: the adaptor goes before the shared state
// is cleared.
class SilentConference : public KZSERVICE::ILayoutManagerAdaptorCallback {
 public:
  void onExpectedRecvBandwidthChanged(uint32_t, uint32_t) override {}
  void onRosterChanged(const KZSERVICE::RosterInfo&) override {}
  void onRosterNotice(int32_t) override {}
  void updateExpectedRecvStreams(int, const std::vector<KZSERVICE::StreamRequest>&) override {}
  void onRosterExChanged(const KZSERVICE::RosterInfoEx&) override {}
  void onSessionLayoutResultChanged(int, const KZSERVICE::SDKLayoutResult&) override {}
  void onLayoutResultChanged(const KZSERVICE::SDKLayoutResult& result) override { tiles = result.participants.size(); }
  void onVrxParamChanged(int, const KZSERVICE::SessionLayoutResult&) override {}
  void sendStreamRequest(int, const std::vector<KZSERVICE::StreamRequest>&) override {}
  void sendMcuRosterReq(int, const KZSERVICE::McuRosterReq&, bool, bool, bool) override {}
  size_t tiles = 0;
};

void BM_LayoutAdaptorChangeAndResultRun(benchmark::State& state) {
  KZPLAT::setLogLevel(0);
  KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
  settings.set(KZSERVICE::SettingsKey::KEY_SYS_TYPE, 2);
  settings.set(KZSERVICE::SettingsKey::maxRecvVideo, 55);
  KZSERVICE::KZServiceSettings::setLayoutMode(settings, KZSERVICE::SettingsKey::layoutMode, 6);
  std::vector<int32_t> resources;
  // One id for each of the 55 tiles: 100 to 154.
  for (int32_t i = 0; i < 55; ++i) resources.push_back(100 + i);
  KZSERVICE::KZServiceSettings::setUIResources(resources);
  KZSERVICE::BandwidthTableSet::createInstance();
  layoutbench::QuietProbe probe;
  KZSERVICE::CodecResourceManager::initInstance(nullptr, probe, [](int, int, int) {})->reloadSettings(true);

  KZPLAT::WorkQueue queue("KZSRV_PROC");
  SilentConference conference;
  auto adaptor = std::make_unique<KZSERVICE::LayoutManagerAdaptor>(1, &queue, &conference);
  KZSERVICE::SessionMuteState people;
  adaptor->onAVSessionCreated(people);
  KZSERVICE::ParticipantMap roster;
  // Even ids from 2 to 2000 make 1000 participants, with indexes 1 to 1000. The speaker loop below
  // relies on this numbering.
  for (uint32_t pid = 2; pid <= 2000; pid += 2) {
    KZSERVICE::ParticipantInfo& p = roster[pid];
    p.pid = pid;
    p.index = pid / 2;
    p.deviceId = "sip:" + std::to_string(pid);
    p.displayName = "participant " + std::to_string(pid);
  }
  KZSERVICE::SessionRosterSummary summary;
  summary.hasValidNum = true;
  summary.participantNum = 1001;
  adaptor->onParticipantsChanged({{0, roster}}, {{0, summary}}, 0);
  KZSERVICE::VideoRecvParamEx param;
  param.firstStreamId = 1000;
  adaptor->updateDecoderParam(0, param);
  adaptor->onRecvBandwidthChanged(100000000);
  // Runs the first layout outside the timed loop, so that the iterations measure a change to an
  // existing layout and not the initial build.
  adaptor->handleProcessChangeTimer(0);
  adaptor->handleProcessResultTimer();

  uint32_t speaker = 2;
  for (auto _ : state) {
    // Steps to the next even id and wraps from 2000 to 2. The first iteration picks 4, so the
    // speaker differs from the previous one every time and is always in the roster.
    speaker = speaker >= 2000 ? 2 : speaker + 2;
    adaptor->onActiveSpeakerChanged(0, speaker);
    // The order matters: the change run works out the new layout, and the result run then compares
    // and reports it.
    adaptor->handleProcessChangeTimer(0);
    adaptor->handleProcessResultTimer();
  }
  // Holds the tile count of the last reported result. The timing stands for a full page only if
  // this reads 55.
  state.counters["tiles"] = static_cast<double>(conference.tiles);
  // Destroyed by hand while the queue, the callback and the codec resources it was built on still
  // exist.
  adaptor.reset();
  KZSERVICE::KZServiceSettings::setUIResources({});
  // The manager was set up with this function's local probe, so it is reset before the probe goes
  // out of scope.
  KZSERVICE::CodecResourceManager::resetForTest();
}
BENCHMARK(BM_LayoutAdaptorChangeAndResultRun)->Unit(benchmark::kMicrosecond);

}  // namespace
