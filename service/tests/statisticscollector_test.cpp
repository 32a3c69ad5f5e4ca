// The statistics collector over a real AV session manager whose sessions
// run the recording fake chains, on "KZSRV_PROC" under a manual clock, with
// a resource monitor over scripted figures: the pass and its alarm rules,
// the timer and the observers, and the two queries.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/SysResMonitor.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

// Machine and process use as fixed shares of every sampling period.
class StatsTestResources : public KZPLAT::SysResSource {
 public:
  // Every call stands for one period of 1000 units, whatever the clock says. With system at 96 it
  // adds 960 to user and 40 to idle. As kernel repeats idle, the total grows by 1000, of which 40
  // are idle, which makes 96 % busy.
  bool readSystemTimes(KZPLAT::SysCpuTimes* out) override {
    const uint64_t busy = static_cast<uint64_t>(system.load()) * 10;
    _user += busy;
    _idle += 1000 - busy;
    out->user = _user;
    out->idle = _idle;
    out->kernel = _idle;  // kernel time holds idle time
    return true;
  }
  // Uses the same 1000-unit period as the system times, so the two figures compare directly:
  // process at 10 adds 100, a tenth of the machine.
  bool readProcessTimes(uint64_t* out100ns) override {
    _process += static_cast<uint64_t>(process.load()) * 10;
    *out100ns = _process;
    return true;
  }
  // 300 MiB is 307200 KiB, the number the tests expect in the "cur pro cpu" line and in
  // workingSetKiB.
  bool readWorkingSetBytes(uint64_t* outBytes) override {
    *outBytes = 300ull << 20;
    return true;
  }

  // Percentages from 0 to 100; above 100 the idle share in readSystemTimes would wrap, being
  // unsigned. setCpu changes them while the monitor owns this object and may be sampling, hence
  // the atomics.
  std::atomic<int> system{0};
  std::atomic<int> process{0};

 private:
  // Running totals that are not reset when a share changes. The new share shows in the difference
  // between two later readings.
  uint64_t _user = 0;
  uint64_t _idle = 0;
  uint64_t _process = 0;
};

class StatsTestObserver : public StatisticsCollectorObserver {
 public:
  // Copies the size during the call instead of keeping the pointer, so the tests can read it after
  // the record has changed. It holds the latest pass only, while updates counts them all.
  void onStatisticsUpdated(const CollectedStatistics* statistics) override {
    ++updates;
    sessions = statistics->sessionCache.size();
  }
  // Keeps one entry per call, so a test can check both the number of passes that reported and the
  // figure each one handed over.
  void onCpuUsageUpdated(int cpuUsage) override { cpu.push_back(cpuUsage); }
  int updates = 0;
  size_t sessions = 0;
  std::vector<int> cpu;
};

constexpr int statsTestCall = 4;
// These ids come back as the first number of the alarm details: 100 in "100:4:15", 7 in "7:3001"
// and 5 in "5:35".
constexpr uint32_t statsTestVtxId = 100;
constexpr uint32_t statsTestVrxId = 7;
constexpr uint32_t statsTestArxId = 5;

// Adds one stream with one layer to the support record. The layer's 15 frames/s and 8,000,000
// bit/s are the references in the expected details "100:4:15" and "100:8000kbps:11718kbps". A
// stream reported under another id finds no such parameter.
std::shared_ptr<VideoSendParamEx> statsVtxRecord(const avstest::Ports& ports) {
  auto record = avstest::vtxRecord(ports);
  KZME::VideoSendStreamParam stream;
  stream.streamId = static_cast<int>(statsTestVtxId);
  stream.layers.push_back(KZME::VideoSendLayerParam{15.0f, 8000000});
  record->streams.push_back(stream);
  return record;
}

class StatisticsCollectorTest : public avstest::ServiceFixture {
 public:
  StatisticsCollectorTest() {
    auto source = std::make_unique<StatsTestResources>();
    // The raw pointer is taken before the source moves into the monitor. It stays good as long as
    // the monitor lives, and setCpu writes through it.
    resources = source.get();
    monitor = std::make_unique<KZPLAT::SysResMonitor>(std::move(source));
    onService([&] { manager = std::make_unique<AVSessionManager>(statsTestCall, processor.get(), &listener); });
  }
  ~StatisticsCollectorTest() override {
    // The collector goes first because it was given the manager by inCall and the monitor at
    // construction. It and the manager are released on the service thread, where they were made,
    // and the monitor follows once nothing uses it.
    onService([&] {
      collector.reset();
      manager.reset();
    });
    monitor.reset();
  }

  // The monitor's latest sample becomes these figures (it samples on the
  // manual clock, so the clock moves until it has).
  void setCpu(int system, int process) {
    resources->system = system;
    resources->process = process;
    auto shows = [&] {
      // The -1 cannot be mistaken for a reading. If no sample has been written yet, a wanted
      // figure of 0, as in the idle-machine case, does not match by accident.
      int32_t s = -1, p = -1, ws = 0;
      monitor->getUsage(&s, &p, &ws);
      return s == system && p == process;
    };
    // The clock triggers a sample, and the wait of up to 200 ms of real time lets it arrive. The
    // limit of 20 periods makes a monitor that does not follow fail the assertion below instead of
    // hanging the test.
    for (int i = 0; i < 20 && !shows(); ++i) {
      clock->advanceMs(KZPLAT::SysResMonitor::kPeriodMs);
      KZPLAT::test::waitUntil(shows, std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(shows());
  }
  // A collector without a timer: the test runs each pass itself.
  void makeManualCollector() {
    // Replacing the collector also discards its high-pass count and its previous stream records,
    // so a table case starts from nothing. The observer outlives the collectors and has to be
    // registered again with each new one.
    onService([&] {
      collector = std::make_unique<StatisticsCollector>(nullptr, 10, monitor.get());
      collector->addObserver(&observer);
    });
  }
  // The clock moves before the check, so the advance is the time over which this pass forms its
  // rates: 15 more frames after 500 ms are 30/s.
  void pass(uint64_t advanceMs = 500) {
    clock->advanceMs(advanceMs);
    onService([&] { collector->statisticsCheck(); });
  }
  void run(std::function<void(AVSessionManager&)> f) {
    onService([&] { f(*manager); });
  }
  // May be called again for the same session: an existing one is kept and gains the listed chains.
  // Callers use this to open chains halfway through a test.
  void openSession(int sid, std::vector<int> procIds) {
    run([&](AVSessionManager& m) {
      if (!m.findAVSession(sid)) {
        m.createAVSession(avstest::sessionParam(sid, sid == 0 ? 0 : 1));
        // The fake factories must be in place before the first openProcChain, which would
        // otherwise build its chains with the session's own factories.
        m.findAVSession(sid)->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
      }
      for (int procId : procIds) {
        switch (procId) {
          case PROCID_ATX: m.openProcChain(sid, procId, avstest::atxRecord(audio)); break;
          case PROCID_ARX: m.openProcChain(sid, procId, avstest::arxRecord(audio)); break;
          case PROCID_VTX: m.openProcChain(sid, procId, statsVtxRecord(video)); break;
          // Any id other than the three above gets the video receive record, so a new kind of
          // chain needs its own case here.
          default: m.openProcChain(sid, procId, avstest::vrxRecord(video)); break;
        }
        m.startProcChain(sid, procId);
      }
    });
  }
  // Passes gather session records only after this call. The two strings are markers that the test
  // of the general statistics expects back unchanged.
  void inCall() {
    onService([&] { collector->setActiveConference("natType", "natAddr", manager.get()); });
  }
  // The stream records the fakes report from now on.
  void script(std::function<void(fakechains::World&)> f) {
    // Edits the records on the service thread, where the passes also run, so a pass does not see a
    // half-written script.
    onService([&] { f(fakes); });
  }
  size_t raised(const std::string& name, const std::string& details) const {
    return logs.count("report event name=" + name + ", details=" + details);
  }
  // The comma closes the name, so an alarm whose name merely starts with the same text is not
  // counted.
  size_t raisedAny(const std::string& name) const { return logs.count("report event name=" + name + ","); }

  StatsTestResources* resources = nullptr;
  std::unique_ptr<KZPLAT::SysResMonitor> monitor;
  avstest::RecordingListener listener;
  std::unique_ptr<AVSessionManager> manager;
  std::unique_ptr<StatisticsCollector> collector;
  StatsTestObserver observer;
};

// ---- The CPU rule --------------------------------------------------------------

struct StatsCpuCase {
  const char* name;
  int system;
  int process;
  int passes;
  size_t raises;      // "ALARM_PERFORMANCE_CPU_TOOHIGH"
  size_t shareLines;  // "cur pro cpu"
};

// The machine rule starts at 95 inclusive and lets 30 high passes go by, then raises in each
// further one: 33 passes give 3. The process rule needs more than 95 and has no such wait, as its
// cases run a single pass. With the machine at 0 there is nothing to divide by, and the process
// figure stands alone.
TEST_F(StatisticsCollectorTest, CpuRuleRaisesFromTheThirtyFirstHighPass) {
  const StatsCpuCase cases[] = {
      {"96 for 30 passes", 96, 10, 30, 0, 0},
      {"96 for 31 passes", 96, 10, 31, 1, 0},
      {"96 for 33 passes", 96, 10, 33, 3, 0},
      {"exactly 95 counts as high", 95, 10, 31, 1, 0},
      {"94 never", 94, 10, 40, 0, 0},
      {"process share exactly 95", 100, 95, 1, 0, 0},
      {"process share 96", 100, 96, 1, 0, 1},
      {"idle machine: the process figure alone", 0, 96, 1, 0, 1},
  };
  for (const StatsCpuCase& c : cases) {
    SCOPED_TRACE(c.name);
    // setCpu moves the clock too, but the manual collector has no timer, so no hidden pass adds to
    // the count being tested.
    setCpu(c.system, c.process);
    makeManualCollector();
    logs.clear();
    // The observer is shared by all cases. Without this, the comparison at the end of the loop
    // would also see the figures of earlier ones.
    observer.cpu.clear();
    for (int i = 0; i < c.passes; ++i) pass();
    const std::string figure = std::to_string(c.system);
    EXPECT_EQ(raised("ALARM_PERFORMANCE_CPU_TOOHIGH", figure + "%"), c.raises);
    EXPECT_EQ(logs.count("StatisticsCollector::statisticsCheckForResource CPU is too high(" + figure + ")"), c.raises);
    EXPECT_EQ(logs.count("cur pro cpu 307200, total cpu " + std::to_string(c.process) + ", full cpu " + figure),
              c.shareLines);
    // Every pass hands the machine's figure to the observers.
    EXPECT_EQ(observer.cpu, std::vector<int>(static_cast<size_t>(c.passes), c.system));
  }
}

// One low pass must clear the count, not just pause it. 31 high passes raise once, and after the
// drop 30 more stay quiet until the 31st raises again. A paused count would raise in all of those
// 30.
TEST_F(StatisticsCollectorTest, CpuRuleCountRestartsWhenTheFigureDrops) {
  setCpu(96, 10);
  makeManualCollector();
  for (int i = 0; i < 31; ++i) pass();
  EXPECT_EQ(raised("ALARM_PERFORMANCE_CPU_TOOHIGH", "96%"), 1u);
  setCpu(94, 10);
  pass();
  setCpu(96, 10);
  for (int i = 0; i < 30; ++i) pass();
  EXPECT_EQ(raised("ALARM_PERFORMANCE_CPU_TOOHIGH", "96%"), 1u);
  pass();
  EXPECT_EQ(raised("ALARM_PERFORMANCE_CPU_TOOHIGH", "96%"), 2u);
}

// ---- The media rules ------------------------------------------------------------

struct StatsMediaCase {
  const char* name;
  int passes;
  // Applies from the second pass on; the first one uses 500 ms in every case.
  uint64_t advanceMs;
  // Fills the fakes' records for pass p (0-based).
  std::function<void(fakechains::World&, int p)> records;
  std::vector<std::pair<std::string, std::string>> alarms;  // name, details; each raised exactly once
  std::vector<std::string> silent;                          // alarms never raised
  std::vector<std::pair<std::string, size_t>> lines;        // other log lines and their counts
};

// The cases add values in order, and the expected detail names the first one beyond 2000 in either
// direction: 2000 is passed over for -2500, but 2001 is named before -3000. The queue length of
// 1.5 ends the detail text. INT_MIN is there because its absolute value does not fit an int.
KZME::VideoRxStreamStatistics statsMissSync(std::vector<int> values) {
  KZME::VideoRxStreamStatistics stream;
  for (int v : values) stream.jitter.missSyncVector.add(v);
  stream.jitter.averageQueueLength = 1.5;
  return stream;
}

// A send stream capturing 30/s and encoding 15/s, sending bytesPerPass.
KZME::VideoTxStreamStatistics statsSending(int p, uint64_t bytesPerPass, uint64_t encodedPerPass = 8) {
  // The counters are totals up to pass p and start at 0, so neighbouring passes differ by the
  // per-pass amount. At 500 ms the default of 8 encoded frames is 16/s.
  KZME::VideoTxStreamStatistics stream;
  stream.capture.processCount = 15u * static_cast<uint64_t>(p);
  stream.encoder.processCount = encodedPerPass * static_cast<uint64_t>(p);
  stream.rtp.s_bytes = bytesPerPass * static_cast<uint64_t>(p);
  return stream;
}

TEST_F(StatisticsCollectorTest, MediaRulesRaiseTheirAlarmsWithTheirDetails) {
  const std::string flowLow = "ALARM_AUDIO_RX_FLOWCONTROL_TOOLOW";
  const std::string missSync = "ALARM_VIDEO_RX_JITTER_MISSSYNC";
  const std::string firstOutput = "ALARM_VIDEO_RX_RTP_FIRSTOUTPUT_TOOLONG";
  const std::string capture = "ALARM_VIDEO_TX_CAPTURE_TOO_LOW";
  const std::string encoder = "ALARM_VIDEO_TX_ENCODER_TOO_LOW";
  const std::string exceed = "ALARM_VIDEO_TX_RTP_EXCEED_BW";
  // A base of 1000 puts the total above 200 from the first pass, so the rate is judged. With base
  // 0 and 25 per pass, the eighth pass reaches just 175 and the low rate stays silent.
  auto arx = [](uint64_t perPass, uint64_t base) {
    return [=](fakechains::World& w, int p) {
      w.arxStreams[statsTestArxId].flowControl.outputCount = base + perPass * static_cast<uint64_t>(p);
    };
  };
  auto vrx = [](KZME::VideoRxStreamStatistics stream) {
    return [=](fakechains::World& w, int) { w.vrxStreams[statsTestVrxId] = stream; };
  };
  auto vtx = [](uint32_t id, uint64_t bytesPerPass, uint64_t encodedPerPass = 8) {
    return [=](fakechains::World& w, int p) { w.vtxStreams[id] = statsSending(p, bytesPerPass, encodedPerPass); };
  };
  // Lives outside the table because the changed-csrc case refers to it when its passes run. There
  // csrc goes from 9 to 10 between the two passes, and the same interval of 3001 raises nothing.
  KZME::VideoRxStreamStatistics lateOutput;
  lateOutput.rtp.csrc = 9;
  lateOutput.rtp.r_firstValidateOutputInterval = 3001;

  // A send stream is tested 2500 ms after its first pass, be that five steps of 500 ms or one late
  // step. In the late case 10 encoded frames over 2.5 s give 4/s, below 0.4 x 15 = 6, while 15
  // captured frames give exactly 6/s and stay quiet. For the unmatched id 999 the limit is 0, and
  // 1000 bytes in 500 ms are 16,000 bit/s, or 15 after the shift by 10.
  const StatsMediaCase cases[] = {
      {"flow control: at most 200 frames in all", 8, 1000, arx(25, 0), {}, {flowLow}, {}},
      {"flow control at 35/s", 2, 1000, arx(35, 1000), {{flowLow, "5:35"}}, {}, {{flowLow + ": ", 0}}},
      {"flow control at 30/s", 2, 1000, arx(30, 1000), {{flowLow, "5:30"}}, {}, {{flowLow + ": 30", 1}}},
      {"miss-sync 2000/-2500", 2, 500, vrx(statsMissSync({2000, -2500})), {{missSync, "7:-2500ms1.5"}}, {}, {}},
      {"miss-sync 2001/-3000", 2, 500, vrx(statsMissSync({2001, -3000})), {{missSync, "7:2001ms1.5"}}, {}, {}},
      {"miss-sync at INT32_MIN", 2, 500, vrx(statsMissSync({INT_MIN})), {{missSync, "7:-2147483648ms1.5"}}, {}, {}},
      {"first output 3001 with the same csrc", 2, 500, vrx(lateOutput), {{firstOutput, "7:3001"}}, {}, {}},
      {"first output 3001 with a changed csrc", 2, 500,
       [&](fakechains::World& w, int p) {
         w.vrxStreams[statsTestVrxId] = lateOutput;
         w.vrxStreams[statsTestVrxId].rtp.csrc = 9u + static_cast<uint32_t>(p);
       },
       {}, {firstOutput}, {}},
      // Capture 30/s against 0.4 x 15: the capture rule stays quiet; the
      // encoder's 16/s likewise.
      {"video send: five passes are not enough", 5, 500, vtx(statsTestVtxId, 1000, 0), {}, {capture, encoder, exceed},
       {}},
      {"video send: first tested in the sixth pass", 6, 500,
       [](fakechains::World& w, int p) {
         w.vtxStreams[statsTestVtxId] = statsSending(p, 1000);
         // Capture stands still while the encoder keeps 16/s, which separates the capture alarm
         // from the encoder alarm.
         w.vtxStreams[statsTestVtxId].capture.processCount = 0;
       },
       {{capture, ""}}, {encoder, exceed}, {}},
      {"video send: a late pass tests a stream seen twice", 2, 2500,
       [](fakechains::World& w, int p) { w.vtxStreams[statsTestVtxId] = statsSending(p, 1000, 10); },
       {{encoder, "100:4:15"}}, {capture}, {}},
      {"video send: encoder rate 0 never raises", 8, 500, vtx(statsTestVtxId, 1000, 0), {}, {encoder}, {}},
      {"video send: encoder below 0.4 of its frame rate", 6, 500, vtx(statsTestVtxId, 1000, 1),
       {{encoder, "100:2:15"}}, {}, {}},
      {"video send: no matching send-stream parameter", 6, 500, vtx(999, 1000), {{exceed, "999:0kbps:15kbps"}},
       {encoder}, {}},
      // 750,000 bytes in 500 ms: 12,000,000 bit/s, 11718 in kbit/s (>> 10),
      // against a layer set to 8 Mbit/s.
      {"video send: 12 Mbit/s against 8", 6, 500, vtx(statsTestVtxId, 750000),
       {{exceed, "100:8000kbps:11718kbps"}}, {}, {}},
      // 600,000 bytes in 500 ms: 9375 kbit/s, under 1.2 x 8000.
      {"video send: 9.6 Mbit/s against 8", 6, 500, vtx(statsTestVtxId, 600000), {}, {exceed}, {}},
  };
  // One session with its four chains serves the whole table. What changes between cases is the
  // scripted records and the collector.
  openSession(0, {PROCID_ATX, PROCID_ARX, PROCID_VTX, PROCID_VRX});
  for (const StatsMediaCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Streams left by the case before, such as id 999, would otherwise still be reported and could
    // raise alarms in this one.
    script([](fakechains::World& w) {
      w.arxStreams.clear();
      w.vrxStreams.clear();
      w.vtxStreams.clear();
    });
    makeManualCollector();
    inCall();
    logs.clear();
    for (int p = 0; p < c.passes; ++p) {
      // The records for pass p must be in place before the pass reads them. Pass 0 gives the
      // starting values, and rates exist from pass 1 on.
      script([&](fakechains::World& w) { c.records(w, p); });
      pass(p == 0 ? 500 : c.advanceMs);
    }
    for (const auto& alarm : c.alarms) EXPECT_EQ(raised(alarm.first, alarm.second), 1u) << alarm.first;
    for (const std::string& alarm : c.silent) EXPECT_EQ(raisedAny(alarm), 0u) << alarm;
    for (const auto& line : c.lines) EXPECT_EQ(logs.count(line.first), line.second) << line.first;
  }
}

// ---- The record, the timer and the observers ----------------------------------------

TEST_F(StatisticsCollectorTest, TimerNotifiesObserversInAndOutOfCalls) {
  // Done before the collector exists, since the clock steps in setCpu would otherwise fire its
  // timer and upset the update counts below.
  setCpu(10, 5);
  onService([&] {
    collector = std::make_unique<StatisticsCollector>(processor.get(), 10, monitor.get());
    // Adding an observer twice keeps it once, and removing one that was not added changes nothing.
    // A second entry would double the update counts below.
    collector->addObserver(&observer);
    collector->addObserver(&observer);
    StatsTestObserver stranger;
    collector->removeObserver(&stranger);
    EXPECT_EQ(collector->getObserverCount(), 1u);
  });
  EXPECT_EQ(logs.count("StatisticsCollector: observer "), 1u);
  for (const KZPLAT::LogCapture::Line& line : logs.lines()) {
    if (line.text.find("already in list") != std::string::npos) {
      EXPECT_EQ(line.level, KZPLAT::kLogInfo);
    }
  }

  // Steps one period at a time and settles in between, so an update is delivered before the clock
  // moves again and the number of ticks equals the number of updates.
  auto tick = [&](int passes) {
    for (int i = 0; i < passes; ++i) {
      clock->advanceMs(500);
      processor->getWorkQueue()->settleTimersForTest();
      settle();
    }
  };
  tick(3);
  EXPECT_EQ(observer.updates, 3);
  EXPECT_EQ(observer.sessions, 0u);

  GeneralStatistics outOfCall;
  // Set to true beforehand, so the check shows that the query itself writes false outside a call.
  // The resource figures are filled in all the same.
  outOfCall.valid = true;
  onService([&] { collector->getStatistics(&outOfCall); });
  EXPECT_FALSE(outOfCall.valid);
  EXPECT_EQ(outOfCall.resourceUsage.workingSetKiB, 300u * 1024u);

  openSession(0, {PROCID_VRX});
  inCall();
  tick(2);
  EXPECT_EQ(observer.updates, 5);
  EXPECT_EQ(observer.sessions, 1u);
  // A null manager ends the call for the collector. The next pass still notifies the observers,
  // now with an empty record.
  onService([&] { collector->setActiveConference("", "", nullptr); });
  tick(1);
  EXPECT_EQ(observer.updates, 6);
  EXPECT_EQ(observer.sessions, 0u);

  // Gone with the collector: no pass reaches the observer any more.
  onService([&] { collector.reset(); });
  // The destroyed collector must have withdrawn its timer. One left running would act on freed
  // memory or raise the count beyond 6.
  tick(2);
  EXPECT_EQ(observer.updates, 6);
}

TEST_F(StatisticsCollectorTest, FirstSessionSuppliesSendFiguresAndEverySessionItsEntry) {
  script([](fakechains::World& w) {
    w.vtxRtp.s_bytes = 4242;
    w.atxRtp.s_bytes = 77;
    w.vrxStreams[statsTestVrxId].rtp.r_packets = 3;
  });
  openSession(0, {});
  // Session 1 has the send chains with scripted counters of 4242 and 77. The zeros expected below
  // show that the figures are not taken from a later session when the first has none.
  openSession(1, {PROCID_VTX, PROCID_ATX, PROCID_VRX});
  makeManualCollector();
  inCall();
  pass();
  GeneralStatistics general;
  onService([&] {
    const CollectedStatistics& record = collector->collected();
    ASSERT_EQ(record.sessionCache.size(), 2u);
    EXPECT_TRUE(record.sessionCache.at("0").videoRxStreams.empty());
    EXPECT_EQ(record.sessionCache.at("1").videoRxStreams.at(statsTestVrxId).rtp.r_packets, 3u);
    EXPECT_EQ(record.sessionCache.at("1").params.videoSend.streams.size(), 1u);
    EXPECT_EQ(record.sessionCache.at("1").session, manager->findAVSession(1));
    // Session 0 comes first and has no send chain.
    EXPECT_EQ(record.videoRtp.s_bytes, 0u);
    EXPECT_EQ(record.audioRtp.s_bytes, 0u);
    collector->getStatistics(&general);
  });
  EXPECT_TRUE(general.valid);
  EXPECT_EQ(general.status, "Unknown");
  EXPECT_EQ(general.natType, "natType");
  EXPECT_EQ(general.natAddr, "natAddr");
  EXPECT_EQ(general.sendInfo.video.sendBitrate, 0u);
  // The record keeps an entry for session 0 although it has no chain, but the general statistics
  // leave that session out.
  EXPECT_EQ(general.sessions.count("0"), 0u);
  ASSERT_EQ(general.sessions.count("1"), 1u);
  EXPECT_EQ(general.sessions.at("1").streams.videoSend.size(), 1u);
  EXPECT_FALSE(general.resourceInfo.empty());

  // Session 0 still exists and only gains its send chains, so the next pass takes the call's send
  // figures from it.
  openSession(0, {PROCID_VTX, PROCID_ATX});
  pass();
  onService([&] {
    EXPECT_EQ(collector->collected().videoRtp.s_bytes, 4242u);
    EXPECT_EQ(collector->collected().audioRtp.s_bytes, 77u);
    collector->getStatistics(&general);
  });
  // These do not follow from the scripted counters: 4242 bytes in 500 ms would be 67,872 bit/s,
  // not 1,500,000.
  EXPECT_EQ(general.sendInfo.video.sendBitrate, 1500000u);
  EXPECT_EQ(general.sendInfo.audio.sendBitrate, 64000u);
}

// A session replaced under the same id starts over: its first pass has no
// previous records, so no rate is formed across the two objects; a session
// the call no longer has leaves the record.
TEST_F(StatisticsCollectorTest, ReplacedSessionRestartsItsRates) {
  openSession(0, {PROCID_ARX});
  makeManualCollector();
  inCall();
  // 1000 is above the 200 frames below which the flow-control rule stays silent, so silence after
  // the replacement comes from the missing previous record.
  script([](fakechains::World& w) { w.arxStreams[statsTestArxId].flowControl.outputCount = 1000; });
  pass();
  run([](AVSessionManager& m) { m.destroyAVSession(0); });
  // A pass without the session drops its old entry before the id is used again.
  pass();
  openSession(0, {PROCID_ARX});
  // Against the old object's 1000 this would be 2/s and raise.
  script([](fakechains::World& w) { w.arxStreams[statsTestArxId].flowControl.outputCount = 1001; });
  pass();
  EXPECT_EQ(raisedAny("ALARM_AUDIO_RX_FLOWCONTROL_TOOLOW"), 0u);
  // Now two passes have seen the new session: one more frame in 500 ms is 2/s, which gives the
  // detail "5:2".
  script([](fakechains::World& w) { w.arxStreams[statsTestArxId].flowControl.outputCount = 1002; });
  pass();
  EXPECT_EQ(raised("ALARM_AUDIO_RX_FLOWCONTROL_TOOLOW", "5:2"), 1u);
  // The call stays active here, so the entry has to leave because its session is gone, not because
  // the call ended.
  run([](AVSessionManager& m) { m.destroyAVSession(0); });
  pass();
  onService([&] { EXPECT_TRUE(collector->collected().sessionCache.empty()); });
}

// ---- The automation text ----------------------------------------------------------------

std::string statsPythonKeys(const std::string& json) {
  // Lets Python's parser judge the text independently of the project's own JSON code. Top-level
  // keys print in text order and nested ones sorted, so the result can be compared as a string.
  // The text travels in a file, which keeps its quotes away from the shell.
  KZPLAT::test::TempDir dir;
  const std::string path = dir.path() + "/stats.json";
  {
    // Closed before Python starts, so that the buffered text is on disk. The temporary directory
    // must last until the command has run.
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return "no file";
    std::fputs(json.c_str(), file);
    std::fclose(file);
  }
  return KZPLAT::test::commandOutput(
      "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "print(\",\".join(k+\"=\"+json.dumps(d[k],sort_keys=True) for k in d))' " +
      path);
}

TEST_F(StatisticsCollectorTest, AutomationTextParsesAsJson) {
  makeManualCollector();
  std::string text = "untouched";
  onService([&] { collector->getStatisticsForAutomation(&text, true); });
  EXPECT_EQ(text, "untouched");  // no manager: the text stays as it was

  // With a session but no chains, the text still carries the four direction keys with empty
  // objects, so a reader can rely on their presence.
  openSession(0, {});
  inCall();
  pass();
  text.clear();
  onService([&] { collector->getStatisticsForAutomation(&text, false); });
  EXPECT_EQ(statsPythonKeys(text), "ARX={},ATX={},VRX={},VTX={}\n");

  script([](fakechains::World& w) {
    KZME::AudioRxStreamStatistics audio;
    audio.play.inputCount = 11;
    audio.rtp.r_packets = (1ull << 32) + 12;  // low 32 bits
    w.arxStreams[statsTestArxId] = audio;
    KZME::VideoRxStreamStatistics video;
    video.decoder.inputCount = 13;
    video.decoder.height = 720;
    w.vrxStreams[statsTestVrxId] = video;
    // A send stream with default values. The short text still shows VTX as empty, while the full
    // text lists its encoder.
    w.vtxStreams[statsTestVtxId] = KZME::VideoTxStreamStatistics();
  });
  openSession(0, {PROCID_ARX, PROCID_VRX, PROCID_VTX});
  pass();
  text.clear();
  // True asks for the short text, limited to a few receive counters and the height; false, further
  // down, gives the full records. Both read what the last pass collected, hence the pass before
  // them.
  onService([&] { collector->getStatisticsForAutomation(&text, true); });
  EXPECT_EQ(statsPythonKeys(text),
            "ARX={\"play\": {\"inputCount\": 11}, \"rtp\": {\"'r_packets\": 12}},ATX={},"
            "VRX={\"decoder\": {\"Channel\": {\"inputCount\": 13}, \"height\": 720}},VTX={}\n");
  text.clear();
  onService([&] { collector->getStatisticsForAutomation(&text, false); });
  const KZPLAT::GenericMap full = KZPLAT::jsonToGenericMap(text);
  ASSERT_TRUE(full.hasKey("VTX"));
  EXPECT_TRUE(full.getObject("VTX").hasKey("encoder"));
  EXPECT_TRUE(full.getObject("ARX").hasKey("flowControl"));
  EXPECT_TRUE(full.getObject("VRX").hasKey("jitter"));
}

}  // namespace
}  // namespace KZSERVICE
