// The video send chain at 720p30.
//
// BM_VideoSendStages720p/265 and /264: one sent stream as the send chain
// builds it (resampler, encoder with the H.265 encoder, or the project's own
// H.264 encoder, that the codec factory makes at 1.5 Mbit/s, RTP sender
// paced at that rate) fed 60 testsrc2 frames captured
// at 1080p, one frame at a time as a camera hands them in, each followed to
// its last RTP packet at a stand-in for the socket stage (a queue of its own,
// as the socket stage has). Per frame, from the tenth on:
//   resample_cpu_ms, encode_cpu_ms, packetise_cpu_ms: CPU of each stage's
//     queue thread (the encoder's with its library's worker threads), less what
//     handing its output on costs;
//   hop_cpu_us: CPU of the four queue hand-offs (capture to resampler,
//     resampler to encoder, encoder to sender, sender to socket for every
//     packet) on the handing side;
//   hop_wait_us: how long the handed-in frame and packets waited for their
//     queue's thread (every hand-off but the first, whose queue has no seam);
//   allocs_per_frame: operator new calls of the whole process.
// Beside the H.265 encoder, ffmpeg's libx265 (ultrafast, zerolatency, same rate)
// codes the very frames the resampler produces: its CPU and wall time per
// frame come from two runs (all frames, the first ten), so that start-up and
// warm-up cancel out.
//
// BM_VideoLoopGlassToGlass720p: a camera stand-in draws the counter pattern
// at 1280x720, 30 frames/s in real time, into the capture sink; the send
// chain carries it over loopback UDP to a receive chain, whose decoded
// pictures reach a render sink that reads each picture's counter. Glass to
// glass (p50_ms, p99_ms) is the time from a frame's hand-over to the capture
// sink to its picture reaching the render sink, over 5 s after a second of
// warm-up.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/bench/BenchAllocations.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Network/PacketSendProcessor.h"
#include "media_engine/src/Video/AsyncEncoderProcessor.h"
#include "media_engine/src/Video/VideoRecvProcChain.h"
#include "media_engine/src/Video/VideoResampleProcessor.h"
#include "media_engine/src/Video/VideoResampler.h"
#include "media_engine/src/Video/VideoSendProcChain.h"
#include "media_engine/src/Video/VideoSendSubProcChain.h"
#include "media_engine/tests/VideoLoopTestSupport.h"

namespace {

constexpr int kVscBenchFrames = 60;
// Frames before the measured ones: the encoder is made by the first frame,
// and the first is a key frame.
constexpr int kVscBenchWarmFrames = 10;
constexpr int kVscBenchCaptureWidth = 1920;
constexpr int kVscBenchCaptureHeight = 1080;
constexpr int kVscBenchWidth = 1280;
constexpr int kVscBenchHeight = 720;
constexpr int kVscBenchFps = 30;
constexpr unsigned kVscBenchRate = 1500000;
constexpr uint32_t kVscBenchSsrc = 0xB0B0;

// Files for ffmpeg, one pair per process, removed at exit.
struct VscBenchFiles {
  VscBenchFiles()
      : capture("/tmp/vesk-vsc-bench-1080p-" + std::to_string(getpid()) + ".yuv"),
        resampled("/tmp/vesk-vsc-bench-720p-" + std::to_string(getpid()) + ".yuv") {}
  ~VscBenchFiles() {
    std::remove(capture.c_str());
    std::remove(resampled.c_str());
  }
  std::string capture;
  std::string resampled;
};

const VscBenchFiles& vscBenchFiles() {
  static const VscBenchFiles files;
  return files;
}

const std::vector<std::shared_ptr<KZPLAT::Sample>>& vscBenchCaptured() {
  static const std::vector<std::shared_ptr<KZPLAT::Sample>> frames = [] {
    std::vector<std::shared_ptr<KZPLAT::Sample>> out;
    KZPLAT::test::commandOutput("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                                std::to_string(kVscBenchFrames) + " -pix_fmt yuv420p -f rawvideo -y " +
                                vscBenchFiles().capture);
    const uint32_t bytes = kVscBenchCaptureWidth * kVscBenchCaptureHeight * 3 / 2;
    std::vector<uint8_t> buffer(bytes);
    FILE* file = std::fopen(vscBenchFiles().capture.c_str(), "rb");
    uint64_t pts = 0;
    while (file && std::fread(buffer.data(), 1, bytes, file) == bytes) {
      std::shared_ptr<KZPLAT::Sample> sample = KZME::createVideoSampleUnpooled(bytes);
      auto* p = static_cast<KZME::VideoSampleParam*>(sample->getParam());
      p->fmt = KZME::kPixelFormatI420;
      p->w = p->orig_w = kVscBenchCaptureWidth;
      p->h = p->orig_h = kVscBenchCaptureHeight;
      p->stride = kVscBenchCaptureWidth;
      p->pts_ms = pts;
      pts += 33;
      sample->writeData(0, buffer.data(), bytes);
      out.push_back(sample);
    }
    if (file) std::fclose(file);
    return out;
  }();
  return frames;
}

// The 720p frames the chain's resampler makes (same settings: crop, no
// arbitrary size), written once for ffmpeg. False when none could be.
bool vscBenchWriteResampled() {
  static const bool written = [] {
    KZVF::VideoResampler resampler;
    resampler.setParam(kVscBenchWidth, kVscBenchHeight, true, false);
    FILE* file = std::fopen(vscBenchFiles().resampled.c_str(), "wb");
    if (!file) return false;
    int frames = 0;
    for (const auto& frame : vscBenchCaptured()) {
      std::shared_ptr<KZPLAT::Sample> out = resampler.resample(frame);
      if (out && std::fwrite(out->getData(), 1, out->getUsedSize(), file) == out->getUsedSize()) ++frames;
    }
    std::fclose(file);
    return frames == kVscBenchFrames;
  }();
  return written;
}

// The service turns the sample pool on when it starts; the chain's stages
// draw their frames and packets from it.
class VscBenchSamplePool {
 public:
  VscBenchSamplePool() { KZPLAT::setSamplePoolEnabled(true); }
  ~VscBenchSamplePool() { KZPLAT::setSamplePoolEnabled(false); }
  VscBenchSamplePool(const VscBenchSamplePool&) = delete;
  VscBenchSamplePool& operator=(const VscBenchSamplePool&) = delete;
};

int64_t vscBenchSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t vscBenchThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

pid_t vscBenchTid() { return pid_t(syscall(SYS_gettid)); }

// CPU time a thread of this process has run so far (ns), 0 once it is gone.
uint64_t vscBenchThreadRunNs(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  in >> ns;
  return ns;
}

std::string vscBenchThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::set<pid_t> vscBenchThreads() {
  std::set<pid_t> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') tids.insert(pid_t(std::atoi(entry->d_name)));
    }
    closedir(dir);
  }
  return tids;
}

// The thread a stage's queue runs on.
struct VscBenchQueueThread {
  pid_t tid = 0;
  void read() { tid = vscBenchTid(); }
};

pid_t vscBenchQueueThreadOf(KZME::ThreadedProcessor* stage) {
  VscBenchQueueThread probe;
  stage->getWorkQueue()->postAndWait("&VscBenchQueueThread::read", false, &probe, &VscBenchQueueThread::read);
  return probe.tid;
}

// One queue hand-off: what handing a sample in costs the handing thread,
// and how long the sample then waits for the queue's thread. Samples leave
// a queue in the order they entered it, so a ring of hand-over times pairs
// them (one handing thread, one queue thread).
class VscBenchHop {
 public:
  // Handing thread: around the hand-over.
  uint64_t handing() {
    const uint64_t cpu = vscBenchThreadCpuNs();
    _handedAt[_handed.load(std::memory_order_relaxed) % _handedAt.size()].store(vscBenchSteadyNs(),
                                                                             std::memory_order_relaxed);
    _handed.fetch_add(1, std::memory_order_release);
    return cpu;
  }
  void handed(uint64_t cpuBefore) { _postCpuNs.fetch_add(vscBenchThreadCpuNs() - cpuBefore); }
  // Queue thread: the sample's processing begins.
  void taken() {
    const uint64_t i = _taken++;
    if (i >= _handed.load(std::memory_order_acquire)) return;
    _waitNs.fetch_add(uint64_t(vscBenchSteadyNs() - _handedAt[i % _handedAt.size()].load(std::memory_order_relaxed)));
    _waits.fetch_add(1);
  }

  struct Totals {
    uint64_t postCpuNs = 0;
    uint64_t waitNs = 0;
    uint64_t waits = 0;
    Totals operator-(const Totals& o) const { return {postCpuNs - o.postCpuNs, waitNs - o.waitNs, waits - o.waits}; }
  };
  Totals totals() const { return {_postCpuNs.load(), _waitNs.load(), _waits.load()}; }

 private:
  std::array<std::atomic<int64_t>, 4096> _handedAt{};
  std::atomic<uint64_t> _handed{0};
  uint64_t _taken = 0;  // queue thread only
  std::atomic<uint64_t> _postCpuNs{0};
  std::atomic<uint64_t> _waitNs{0};
  std::atomic<uint64_t> _waits{0};
};

// A stage of the chain with its hand-off metered: the sub-chain builds it
// through its stage seams in place of the plain stage.
template <class Stage>
class VscBenchMetered : public Stage {
 public:
  template <class... Args>
  explicit VscBenchMetered(VscBenchHop* hop, Args&&... args) : Stage(std::forward<Args>(args)...), _hop(hop) {}
  ~VscBenchMetered() override { this->stop(); }

  void putData(const KZME::SamplePtr& sample, const std::string& fromName) override {
    const uint64_t cpu = _hop->handing();
    Stage::putData(sample, fromName);
    _hop->handed(cpu);
  }
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override {
    _hop->taken();
    const int64_t begin = vscBenchSteadyNs();
    const bool done = Stage::onProcessData(sample, fromName);
    _busyNs.fetch_add(uint64_t(vscBenchSteadyNs() - begin));
    return done;
  }
  // Wall time spent processing samples so far.
  uint64_t busyNs() const { return _busyNs.load(); }

 private:
  VscBenchHop* const _hop;
  std::atomic<uint64_t> _busyNs{0};
};

// Where the sender's packets go: a queue of its own, as the socket stage,
// that counts packets and frame ends (RTP marker) instead of sending.
class VscBenchSocket : public KZME::ThreadedProcessor {
 public:
  VscBenchSocket() : KZME::ThreadedProcessor(nullptr, "vsc_bench_skt", false, 1) {}
  ~VscBenchSocket() override { stop(); }

  void putData(const KZME::SamplePtr& sample, const std::string& fromName) override {
    const uint64_t cpu = hop.handing();
    KZME::ThreadedProcessor::putData(sample, fromName);
    hop.handed(cpu);
  }
  bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
    hop.taken();
    const bool marker = sample && sample->getUsedSize() >= 12 && (sample->getData()[1] & 0x80) != 0;
    std::lock_guard<std::mutex> g(_lock);
    ++_packets;
    if (marker) ++_frames;
    _changed.notify_all();
    return true;
  }
  // False when the frame's last packet did not come within two seconds (a
  // frame the encoder skipped).
  bool waitForFrames(uint64_t frames) {
    std::unique_lock<std::mutex> g(_lock);
    return _changed.wait_for(g, std::chrono::seconds(2), [&] { return _frames >= frames; });
  }
  uint64_t frames() {
    std::lock_guard<std::mutex> g(_lock);
    return _frames;
  }
  uint64_t packets() {
    std::lock_guard<std::mutex> g(_lock);
    return _packets;
  }

  VscBenchHop hop;

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  uint64_t _frames = 0;
  uint64_t _packets = 0;
};

// The capture side's owner: every source request is granted.
class VscBenchCameraService : public KZME::IVideoCaptureSourceCallback {
 public:
  void onVideoSourceRequested(const std::string&, int32_t, uint32_t, uint32_t, float) override { ++requests; }
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
  std::atomic<int> requests{0};
};

class VscBenchSendCallbacks : public KZME::IVideoSendProcChainCallbacks {
 public:
  void onContentSceneChanged(uint32_t, uint32_t) override {}
  void onRequestKeyFrame(uint32_t, bool) override {}
};

// One H.265 (codec 265) or H.264 (264) stream of 1280x720 at 30 frames/s
// and 1.5 Mbit/s; every frame coded (as ffmpeg does) and no periodic key
// frame within the run.
KZME::VideoSendStreamParam vscBenchStream(int codec) {
  KZME::VideoSendStreamParam stream;
  stream.streamId = int(kVscBenchSsrc);
  stream.width = kVscBenchWidth;
  stream.height = kVscBenchHeight;
  stream.codec = codec;
  stream.sourceId = "cam";
  stream.intraPeriod = 100;
  stream.layers.push_back({float(kVscBenchFps), kVscBenchRate});
  return stream;
}

// CPU and wall time per frame of ffmpeg's libx265 over the resampled frames
// after the first kVscBenchWarmFrames; zeros when ffmpeg gave no figures.
struct VscBenchFfmpeg {
  double cpuMs = 0;
  double wallMs = 0;
};

bool vscBenchFfmpegRun(int frames, double* cpuSeconds, double* wallSeconds) {
  const std::string out = KZPLAT::test::commandOutput(
      "ffmpeg -nostdin -benchmark -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i " + vscBenchFiles().resampled +
      " -frames:v " + std::to_string(frames) +
      " -c:v libx265 -preset ultrafast -tune zerolatency -b:v 1500k -x265-params log-level=error -f null - 2>&1");
  double user = 0;
  double system = 0;
  double real = 0;
  const size_t at = out.find("bench: utime=");
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "bench: utime=%lfs stime=%lfs rtime=%lfs", &user, &system, &real) != 3) {
    return false;
  }
  *cpuSeconds = user + system;
  *wallSeconds = real;
  return true;
}

VscBenchFfmpeg vscBenchFfmpeg() {
  VscBenchFfmpeg result;
  double cpuAll = 0, wallAll = 0, cpuWarm = 0, wallWarm = 0;
  if (!vscBenchFfmpegRun(kVscBenchFrames, &cpuAll, &wallAll) ||
      !vscBenchFfmpegRun(kVscBenchWarmFrames, &cpuWarm, &wallWarm)) {
    return result;
  }
  const double frames = kVscBenchFrames - kVscBenchWarmFrames;
  result.cpuMs = std::max(0.0, cpuAll - cpuWarm) * 1000.0 / frames;
  result.wallMs = std::max(0.0, wallAll - wallWarm) * 1000.0 / frames;
  return result;
}

// What one pass of the frames through the stages measured, summed over the
// measured frames.
struct VscBenchStageTotals {
  uint64_t frames = 0;
  uint64_t encoded = 0;
  uint64_t packets = 0;
  uint64_t resampleNs = 0;
  uint64_t encodeNs = 0;
  uint64_t encodePoolNs = 0;
  uint64_t encodeWallNs = 0;
  uint64_t packetiseNs = 0;
  uint64_t hopCpuNs = 0;
  uint64_t hopWaitNs = 0;
  uint64_t hopWaits = 0;
  uint64_t allocations = 0;
  int encoderThreads = 0;
};

void vscBenchRunStages(VscBenchStageTotals* totals, int codec) {
  VscBenchHop encoderHop;
  VscBenchHop senderHop;
  VscBenchHop captureHop;
  VscBenchMetered<KZVF::AsyncEncoderProcessor>* encoder = nullptr;
  KZVF::VideoSendSubProcChain::setEncoderFactoryForTest(
      [&](KZME::VideoEncoderProcessorParam* param, const std::string& name) -> KZVF::EncoderProcessor* {
        encoder = new VscBenchMetered<KZVF::AsyncEncoderProcessor>(&encoderHop, *param, name);
        return encoder;
      });
  KZVF::VideoSendSubProcChain::setSenderFactoryForTest(
      [&](bool, const std::string& name,
          std::unique_ptr<KZME::RtpSendProcessorParam> param) -> std::unique_ptr<KZNW::IPacketSendProcessor> {
        return std::make_unique<VscBenchMetered<KZNW::PacketSendProcessor>>(&senderHop, name, std::move(param), 1);
      });

  VscBenchSocket socket;
  socket.start();
  KZME::VideoSendParam param;
  param.basic.sessionID = 7;
  param.basic.name = "vscBench";
  param.recordingStream = true;
  param.basic.localPayloadType = 105;  // the H.264 stream's
  param.flags = KZVF::kVideoSendFlagRtpSender | KZVF::kVideoSendFlagEncoder | KZVF::kVideoSendFlagResampler;
  param.streams.push_back(vscBenchStream(codec));
  KZME::VideoCaptureSink* sink = KZME::getVideoCaptureSink(0, 0);
  auto sub = std::make_unique<KZVF::VideoSendSubProcChain>("vt7", kVscBenchSsrc, param, sink, &socket, nullptr,
                                                           nullptr);
  KZVF::VideoSendSubProcChain::setEncoderFactoryForTest({});
  KZVF::VideoSendSubProcChain::setSenderFactoryForTest({});
  if (!sub->getResampler() || !encoder || !sub->getSender()) return;
  // The owning chain would call this on its queue; here nothing else drives
  // the sub-chain.
  sub->start();

  const pid_t resampleTid = vscBenchQueueThreadOf(sub->getResampler());
  const pid_t encoderTid = vscBenchQueueThreadOf(encoder);
  const pid_t senderTid = vscBenchQueueThreadOf(sub->getSender());
  const std::set<pid_t> before = vscBenchThreads();

  struct Snapshot {
    uint64_t resample, encoderThread, sender, pool, encodeWall;
    VscBenchHop::Totals captureHop, encoderHop, senderHop, socketHop;
  };
  std::vector<pid_t> pool;
  auto snapshot = [&] {
    Snapshot s{};
    s.resample = vscBenchThreadRunNs(resampleTid);
    s.encoderThread = vscBenchThreadRunNs(encoderTid);
    s.sender = vscBenchThreadRunNs(senderTid);
    for (pid_t tid : pool) s.pool += vscBenchThreadRunNs(tid);
    s.encodeWall = encoder->busyNs();
    s.captureHop = captureHop.totals();
    s.encoderHop = encoderHop.totals();
    s.senderHop = senderHop.totals();
    s.socketHop = socket.hop.totals();
    return s;
  };

  Snapshot start{};
  // Taken apart from the snapshots, whose reading of /proc allocates.
  uint64_t allocationsBefore = 0;
  const std::string encoderThreadName = vscBenchThreadName(encoderTid);
  const auto& captured = vscBenchCaptured();
  for (size_t i = 0; i < captured.size(); ++i) {
    if (i == size_t(kVscBenchWarmFrames)) {
      // The encoder's library made its workers on the encoder's queue
      // thread, which they are named after.
      for (pid_t tid : vscBenchThreads()) {
        if (!before.count(tid) && !encoderThreadName.empty() && vscBenchThreadName(tid) == encoderThreadName) {
          pool.push_back(tid);
        }
      }
      start = snapshot();
      allocationsBefore = KZME::bench::allocationCount();
    }
    const uint64_t framesBefore = socket.frames();
    const uint64_t cpu = captureHop.handing();
    sub->onPutData("cam", captured[i]);
    captureHop.handed(cpu);
    const bool came = socket.waitForFrames(framesBefore + 1);
    if (i >= size_t(kVscBenchWarmFrames)) {
      ++totals->frames;
      totals->encoded += came;
    }
  }
  const uint64_t allocationsAfter = KZME::bench::allocationCount();
  const Snapshot end = snapshot();
  sub->stop();
  sub.reset();
  socket.stop();

  const auto hops = [&](const Snapshot& s) {
    return std::array<VscBenchHop::Totals, 4>{s.captureHop, s.encoderHop, s.senderHop, s.socketHop};
  };
  const auto hopsStart = hops(start);
  const auto hopsEnd = hops(end);
  VscBenchHop::Totals hop[4];
  for (int h = 0; h < 4; ++h) hop[h] = hopsEnd[h] - hopsStart[h];
  // Each stage's thread hands its output to the next queue: that share is
  // the hop's, not the stage's. (Two clocks of one thread: never below 0.)
  const auto without = [](uint64_t whole, uint64_t part) { return whole > part ? whole - part : 0; };
  totals->resampleNs += without(end.resample - start.resample, hop[1].postCpuNs);
  totals->encodeNs += without(end.encoderThread - start.encoderThread, hop[2].postCpuNs);
  totals->encodePoolNs += end.pool - start.pool;
  totals->encodeWallNs += end.encodeWall - start.encodeWall;
  totals->packetiseNs += without(end.sender - start.sender, hop[3].postCpuNs);
  for (int h = 0; h < 4; ++h) {
    totals->hopCpuNs += hop[h].postCpuNs;
    // The resampler's queue, which the sub-chain makes without a seam, is
    // not metered for waits.
    if (h > 0) totals->hopWaitNs += hop[h].waitNs;
  }
  totals->hopWaits += hop[1].waits + hop[2].waits + hop[3].waits;
  totals->packets += hop[3].waits;
  totals->allocations += allocationsAfter - allocationsBefore;
  totals->encoderThreads = int(pool.size()) + 1;
}

void BM_VideoSendStages720p(benchmark::State& state) {
  if (vscBenchCaptured().size() != size_t(kVscBenchFrames) || !vscBenchWriteResampled()) {
    state.SkipWithError("ffmpeg could not make the frames");
    return;
  }
  const int codec = int(state.range(0));
  VscBenchStageTotals t;
  {
    const VscBenchSamplePool pool;
    for (auto _ : state) vscBenchRunStages(&t, codec);
  }
  if (t.frames == 0 || t.encoded == 0) {
    state.SkipWithError("nothing was encoded");
    return;
  }
  const double frames = double(t.frames);
  auto msPerFrame = [&](uint64_t ns) { return double(ns) / 1e6 / frames; };
  const double resampleMs = msPerFrame(t.resampleNs);
  const double encodeMs = msPerFrame(t.encodeNs + t.encodePoolNs);
  const double packetiseMs = msPerFrame(t.packetiseNs);
  const double hopMs = msPerFrame(t.hopCpuNs);
  const double chainMs = resampleMs + encodeMs + packetiseMs + hopMs;
  state.SetLabel(codec == 265 ? "H.265 (libx265 ultrafast zerolatency, " + std::to_string(t.encoderThreads) + " threads)"
                              : "H.264 (own encoder, " + std::to_string(t.encoderThreads) + " threads)");
  state.counters["resample_cpu_ms"] = resampleMs;
  state.counters["encode_cpu_ms"] = encodeMs;
  state.counters["encode_wall_ms"] = msPerFrame(t.encodeWallNs);
  state.counters["packetise_cpu_ms"] = packetiseMs;
  state.counters["hop_cpu_us"] = hopMs * 1000.0;
  // The metered hand-offs of a frame together (resampler to encoder,
  // encoder to sender, sender to socket once per packet), and one of them.
  state.counters["hop_wait_us"] = msPerFrame(t.hopWaitNs) * 1000.0;
  state.counters["hop_wait_each_us"] = t.hopWaits ? double(t.hopWaitNs) / 1e3 / double(t.hopWaits) : 0.0;
  state.counters["chain_cpu_ms"] = chainMs;
  state.counters["frame_budget_pct"] = 100.0 * chainMs / (1000.0 / kVscBenchFps);
  state.counters["packets_per_frame"] = double(t.packets) / frames;
  state.counters["encoded_pct"] = 100.0 * double(t.encoded) / frames;
  if (KZME::bench::allocationCountingWorks()) state.counters["allocs_per_frame"] = double(t.allocations) / frames;
  if (codec != 265) return;
  const VscBenchFfmpeg ffmpeg = vscBenchFfmpeg();
  if (ffmpeg.cpuMs > 0) {
    state.counters["ffmpeg_x265_cpu_ms"] = ffmpeg.cpuMs;
    state.counters["ffmpeg_x265_wall_ms"] = ffmpeg.wallMs;
    state.counters["encode_vs_ffmpeg_pct"] = 100.0 * encodeMs / ffmpeg.cpuMs;
  } else {
    std::fprintf(stderr, "BM_VideoSendStages720p: no ffmpeg with libx265 here, its figures are left out\n");
  }
}

// --- Glass to glass ----------------------------------------------------------

constexpr int kVscBenchLoopWarmMs = 1000;
constexpr int kVscBenchLoopWindowMs = 5000;
// Frames the camera can put in during a run, with room to spare.
constexpr size_t kVscBenchLoopMaxFrames = size_t(kVscBenchFps) * 30;

class VscBenchRecvCallbacks : public KZME::IVideoRecvProcChainCallbacks {
 public:
  void onVideoRecvError(uint32_t, uint32_t) override {}
  void onAiFaceRecv(const KZME::AIParam&) override {}
  void onVideoStreamInfo(KZME::VideoStreamInfo&) override {}
};

// The glass-to-glass figures of one run.
struct VscBenchLoopRun {
  looptest::CounterRun counters;
  const char* failure = nullptr;
};

VscBenchLoopRun vscBenchRunLoop() {
  VscBenchLoopRun result;
  KZME::MESharedThreads::getInstance().start();
  KZME::VideoCaptureSink* sink = KZME::getVideoCaptureSink(0, 0);
  if (!sink) {
    result.failure = "no capture sink";
    return result;
  }
  VscBenchCameraService service;
  sink->setCallback(&service);
  looptest::CounterRenderer render(kVscBenchWidth, kVscBenchHeight, kVscBenchLoopMaxFrames);
  VscBenchRecvCallbacks recvCallbacks;
  VscBenchSendCallbacks sendCallbacks;

  const KZME::VideoRecvParam r = looptest::loopRecvParam(8, "vscBenchVR", 98, kVscBenchSsrc, &render);
  KZME::VideoSendParam s = looptest::loopSendParam(8, "vscBenchVT", 96, uint16_t(r.basic.localPort), sink);
  s.streams.push_back(vscBenchStream(265));
  s.streams.front().intraPeriod = 0;

  std::unique_ptr<KZME::IVideoRecvProcChain> recv = KZME::createVideoRecvProcChain(r, &recvCallbacks, nullptr);
  auto send = std::make_unique<KZVF::VideoSendProcChain>(s, &sendCallbacks, nullptr);
  auto camera = std::make_unique<looptest::PatternCamera>(sink, kVscBenchWidth, kVscBenchHeight, kVscBenchFps,
                                                          kVscBenchLoopMaxFrames);
  recv->start();
  send->start();
  if (!KZPLAT::test::waitUntil([&] { return service.requests.load() > 0; })) {
    result.failure = "the send chain asked for no camera";
  } else {
    result.counters = looptest::runCamera(*camera, render, kVscBenchLoopWarmMs, kVscBenchLoopWindowMs);
    if (!result.counters.drewAny) result.failure = "no picture came through the loop";
  }
  camera.reset();
  send->stop();
  send.reset();
  recv->stop();
  recv.reset();
  sink->setCallback(nullptr);
  return result;
}

void BM_VideoLoopGlassToGlass720p(benchmark::State& state) {
  VscBenchLoopRun run;
  {
    const VscBenchSamplePool pool;
    for (auto _ : state) run = vscBenchRunLoop();
  }
  if (run.failure) {
    state.SkipWithError(run.failure);
    return;
  }
  if (run.counters.latenciesMs.empty()) {
    state.SkipWithError("no picture of the measured window was drawn");
    return;
  }
  const std::vector<uint64_t>& l = run.counters.latenciesMs;
  state.SetLabel("H.265 1280x720 30 fps over loopback UDP");
  state.counters["p50_ms"] = double(l[l.size() / 2]);
  state.counters["p99_ms"] = double(l[std::min(l.size() - 1, l.size() * 99 / 100)]);
  state.counters["max_ms"] = double(l.back());
  state.counters["first_picture_ms"] = double(run.counters.firstMs);
  state.counters["drawn_pct"] = 100.0 * run.counters.share;
}

}  // namespace

BENCHMARK(BM_VideoSendStages720p)->Arg(265)->Arg(264)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_VideoLoopGlassToGlass720p)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
