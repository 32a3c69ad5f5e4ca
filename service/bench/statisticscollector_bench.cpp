// One statistics pass over a call of two media sessions whose four chains
// each report eight streams (recording fakes), on the service queue: the
// resource sample, the copies of every stream record and chain record, the
// alarm rules and the observer call; beside a bare copy of the same stream
// maps, the floor any pass must pay. Target: well under 1 ms per pass.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "kzplat/src/SysResMonitor.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/src/util/ParamEx.h"
#include "service/tests/ProcChainFakes.h"
#include "service/tests/ProviderTestSupport.h"

namespace {

using namespace KZSERVICE;

// A complete call is built from fakes on the service queue, and the collector's pass is then
// repeated there, so manager, sessions and collector are touched by that queue alone. The fake
// chains take their stream records from one shared world, which must be installed before the call
// is built and stay until it is gone. A second benchmark copies maps of the same shape without any
// collector, which gives a figure to compare the pass with.
constexpr int kScbStreams = 8;

// Posting takes an object and a member function, so this adapter lets any lambda run on the queue.
struct ScbQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

class ScbResources : public KZPLAT::SysResSource {
 public:
  // Each read adds 10 to user and 90 to idle and kernel: the first gives 10, 90, 90 and the second
  // 20, 180, 180. The times therefore advance between samples, and the process time follows the
  // same tick, which only this method raises.
  bool readSystemTimes(KZPLAT::SysCpuTimes* out) override {
    out->user = ++_ticks * 10;
    out->idle = _ticks * 90;
    out->kernel = out->idle;
    return true;
  }
  bool readProcessTimes(uint64_t* out) override {
    *out = _ticks;
    return true;
  }
  bool readWorkingSetBytes(uint64_t* out) override {
    *out = 1u << 26;
    return true;
  }

 private:
  uint64_t _ticks = 0;
};

KZME::BasicParam scbBasic(int rate) {
  KZME::BasicParam basic;
  basic.name = "scb";
  basic.localIp = "127.0.0.1";
  basic.remoteIp = "127.0.0.1";
  basic.remoteRtcpPort = 9;
  basic.cidEnable = false;
  basic.rtpSampleRate = rate;
  return basic;
}

// Owns the whole call. Construction and teardown of the manager and collector are posted to the
// service queue, while the processor and monitor live outside it.
struct ScbCall {
  fakechains::World fakes;
  providertest::CallLog log;
  providertest::RecordingListener listener{&log};
  std::unique_ptr<KZMessageProcessor> processor;
  std::unique_ptr<KZPLAT::SysResMonitor> monitor;
  std::unique_ptr<AVSessionManager> manager;
  std::unique_ptr<StatisticsCollector> collector;

  ScbCall() {
    fakechains::world() = &fakes;
    for (uint32_t i = 0; i < kScbStreams; ++i) {
      // Each kind of stream has its own id range, so the ids of the four maps never overlap.
      fakes.atxStreams[100 + i].rtp.s_bytes = i;
      fakes.arxStreams[200 + i].flowControl.outputCount = 300 + i;
      fakes.vtxStreams[300 + i].rtp.s_bytes = i;
      fakes.vrxStreams[400 + i].rtp.r_packets = i;
    }
    processor = std::make_unique<KZMessageProcessor>();
    monitor = std::make_unique<KZPLAT::SysResMonitor>(std::make_unique<ScbResources>());
    onService([&] {
      manager = std::make_unique<AVSessionManager>(1, processor.get(), &listener);
      // Two sessions with four chains of eight streams each make 64 stream records per pass.
      for (int sid : {0, 1}) {
        AVSessionParam param;
        param.sid = sid;
        param.sType = sid;
        manager->createAVSession(param);
        // The fake factories must be set before the chains are opened, since opening is what
        // creates them.
        manager->findAVSession(sid)->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
        auto atx = std::make_shared<AudioSendParamEx>();
        atx->basic = scbBasic(48000);
        auto arx = std::make_shared<AudioRecvParamEx>();
        arx->basic = scbBasic(1000);
        auto vtx = std::make_shared<VideoSendParamEx>();
        vtx->basic = scbBasic(90000);
        auto vrx = std::make_shared<VideoRecvParamEx>();
        vrx->basic = scbBasic(1000);
        manager->openProcChain(sid, PROCID_ATX, atx);
        manager->openProcChain(sid, PROCID_ARX, arx);
        manager->openProcChain(sid, PROCID_VTX, vtx);
        manager->openProcChain(sid, PROCID_VRX, vrx);
        for (int procId : {PROCID_ATX, PROCID_ARX, PROCID_VTX, PROCID_VRX}) manager->startProcChain(sid, procId);
      }
      collector = std::make_unique<StatisticsCollector>(nullptr, 10, monitor.get());
      collector->setActiveConference("", "", manager.get());
      // One pass is made during setup, so the cost of the first one stays out of the loop.
      collector->statisticsCheck();
    });
  }
  ~ScbCall() {
    onService([&] {
      // The collector holds plain pointers to the manager and the monitor, and the manager holds
      // one to the processor, so they are released in that order.
      collector.reset();
      manager.reset();
    });
    processor.reset();
    monitor.reset();
    fakechains::world() = nullptr;
  }
  void onService(std::function<void()> f) {
    ScbQueueCall call;
    // The caller blocks until the task has run, which keeps the function and the adapter on this
    // stack valid and lets lambdas capture locals by reference.
    KZPLAT_POST_AND_WAIT(*processor->getWorkQueue(), false, &call, &ScbQueueCall::run, &f);
  }
};

void BM_StatisticsPass(benchmark::State& state) {
  ScbCall call;
  // The whole loop runs as one task on the service queue, where the pass lives.
  call.onService([&] {
    for (auto _ : state) call.collector->statisticsCheck();
  });
  // Should read 2; a lower number would mean that the passes covered less than the intended call.
  call.onService([&] { state.counters["sessions"] = static_cast<double>(call.collector->collected().sessionCache.size()); });
}
BENCHMARK(BM_StatisticsPass)->Unit(benchmark::kMicrosecond);

void BM_BareCopyOfTheRecords(benchmark::State& state) {
  fakechains::World fakes;
  for (uint32_t i = 0; i < kScbStreams; ++i) {
    fakes.atxStreams[100 + i] = KZME::AudioTxStreamStatistics();
    fakes.arxStreams[200 + i] = KZME::AudioRxStreamStatistics();
    fakes.vtxStreams[300 + i] = KZME::VideoTxStreamStatistics();
    fakes.vrxStreams[400 + i] = KZME::VideoRxStreamStatistics();
  }
  for (auto _ : state) {
    // Copies all four maps twice, once per session, which matches the 64 records of a statistics
    // pass.
    for (int session = 0; session < 2; ++session) {
      auto atx = fakes.atxStreams;
      auto arx = fakes.arxStreams;
      auto vtx = fakes.vtxStreams;
      auto vrx = fakes.vrxStreams;
      // Marks each copy as used, so the compiler cannot drop it.
      benchmark::DoNotOptimize(atx);
      benchmark::DoNotOptimize(arx);
      benchmark::DoNotOptimize(vtx);
      benchmark::DoNotOptimize(vrx);
    }
  }
}
BENCHMARK(BM_BareCopyOfTheRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
