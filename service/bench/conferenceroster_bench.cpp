// A conference's roster handlers at MCU sizes: a full bulk roster of 1000
// participants and a 500-entry broadcast roster, each through its handler
// on the service queue, beside rapidjson alone parsing the same broadcast
// text (the floor the generic-map parse and the member checks add to).
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/Conference.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace {

// Times a conference's two roster handlers against a prebuilt event and reports entries per
// second, plus bytes per second where the input is text. Each handler benchmark makes its own
// world, which builds the conference, calls it and destroys it on the processor's work queue,
// while the benchmark thread waits for each step. Events are prepared before the timed loop, so an
// iteration covers the handler plus one post and wait. The parse benchmark runs on the benchmark
// thread and pays no queue cost.
constexpr int32_t rosterBenchCall = 5;

struct RosterBenchQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

struct RosterBenchWorld {
  RosterBenchWorld() {
    KZPLAT::setLogLevel(0);
    // The process's tables and codec resources the call's layout fronts read.
    static const bool processReady = [] {
      // The static initialiser runs this once per process, although the library may call a
      // benchmark function several times and each call makes a new world.
      KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
      settings.set(KZSERVICE::SettingsKey::KEY_SYS_TYPE, 2);
      KZSERVICE::KZServiceSettings::setLayoutMode(settings, KZSERVICE::SettingsKey::layoutMode, 5);
      KZSERVICE::BandwidthTableSet::createInstance();
      KZSERVICE::CodecResourceManager::initInstance(nullptr)->reloadSettings(true);
      return true;
    }();
    (void)processReady;
    onService([this] {
      conference = std::make_unique<KZSERVICE::Conference>(rosterBenchCall, &processor, nullptr, nullptr);
    });
  }
  // The destructor body runs before the members go, so the processor's queue still exists here. It
  // leaves the pointer empty, and nothing of the conference remains to be destroyed on the
  // benchmark thread.
  ~RosterBenchWorld() {
    onService([this] { conference.reset(); });
  }
  // Posts pointers to two locals, the call object and the function. That works only because the
  // post waits: without the wait, the task could run after both had left the stack.
  void onService(std::function<void()> f) {
    RosterBenchQueueCall call;
    KZPLAT_POST_AND_WAIT(*processor.getWorkQueue(), false, &call, &RosterBenchQueueCall::run, &f);
  }
  KZSERVICE::KZMessageProcessor processor;
  std::unique_ptr<KZSERVICE::Conference> conference;
};

// Two entries give {"partis":[A,B]}, where A is
// {"u":"user0@vesk","attrs":[{"k":"ag","v":"0"},{"k":"nm","v":"name 0"}]}. The "ag" value
// alternates between 0 and 1; zero entries give an empty array.
std::string rosterBenchBroadcastText(int entries) {
  std::string text = R"({"partis":[)";
  for (int i = 0; i < entries; ++i) {
    if (i) text += ",";
    text += R"({"u":"user)" + std::to_string(i) + R"(@vesk","attrs":[{"k":"ag","v":")" + std::to_string(i % 2) +
            R"("},{"k":"nm","v":"name )" + std::to_string(i) + R"("}]})";
  }
  return text + "]}";
}

void BM_ConferenceBulkRoster(benchmark::State& state) {
  RosterBenchWorld world;
  KZSERVICE::UdpBulkRosterParam param;
  param.confId = rosterBenchCall;
  param.isFull = true;
  param.total = static_cast<uint32_t>(state.range(0));
  for (int64_t i = 0; i < state.range(0); ++i) {
    KZSERVICE::UdpBulkRosterEntry entry;
    // Ids are distinct and never zero: 16, 32 and so on up to 16000 for 1000 entries.
    entry.pid = static_cast<uint32_t>(16 * (i + 1));
    entry.deviceId = "user" + std::to_string(i) + "@vesk";
    entry.displayName = "name " + std::to_string(i);
    param.added.push_back(entry);
  }
  KZPLAT::Event event(KZSERVICE::kMsgUdpBulkRosterReceived);
  event.args.setParam(KZSERVICE::kMsgUdpRosterReceived, param);
  for (auto _ : state) {
    // The same event goes to the same conference every time, so only the first iteration meets a
    // new conference; the rest repeat an identical full roster.
    world.onService([&] { world.conference->handleUdpBulkRoster(event, nullptr); });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConferenceBulkRoster)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ConferenceBroadcastRoster(benchmark::State& state) {
  RosterBenchWorld world;
  KZSERVICE::BroadcastRecvParam param;
  param.confId = rosterBenchCall;
  param.type = 1;
  param.msg = rosterBenchBroadcastText(static_cast<int>(state.range(0)));
  KZPLAT::Event event = KZSERVICE::makeServiceEvent(KZSERVICE::kMsgBroadcastRecv, param);
  for (auto _ : state) {
    world.onService([&] { world.conference->handleBroadcastRecv(event, nullptr); });
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(param.msg.size()));
}
BENCHMARK(BM_ConferenceBroadcastRoster)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_RapidjsonBroadcastRosterParse(benchmark::State& state) {
  const std::string text = rosterBenchBroadcastText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Built inside the loop, so each iteration also pays for the document's allocation and
    // release.
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    // Uses the parse result, so that the compiler cannot drop the parse as dead work.
    benchmark::DoNotOptimize(document.HasParseError());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RapidjsonBroadcastRosterParse)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
