/*
 * Drives WASAPIRenderer against a virtual speaker named "spk" whose 10 ms periods run when a test
 * asks for them, with time held by a manual clock. The render thread calls back into
 * RenderingCallbacks, which fills the buffers with a counted pattern and records each chunk under
 * a mutex. The tests then compare that record with what the speaker played, or with the events and
 * log lines produced. Test and render thread move in lock step: run a period, then wait until the
 * expected chunks are in and the thread is waiting again. Running the next period too early would
 * change the queue depths that are compared exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "compat/src/CoreAudio.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualAudioEngine.h"
#include "compat/src/WinBase.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "winnmedia/src/WASAPIRenderer.h"
#include "winnmedia/tests/CaptureTestSupport.h"
#include "winnmedia/tests/EndpointTestSupport.h"

using compat::ComPtr;
using compat::vdev::DeviceKind;
using KZPLAT::test::waitUntil;

namespace wasapirenderertest {

constexpr GUID kManagerContext = {0x83c4ac17, 0x4f12, 0x4325, {0xa9, 0x2e, 0xa4, 0x6b, 0x28, 0x54, 0x82, 0xaa}};

// Writes a running count into every chunk it is asked for and keeps it.
class RenderingCallbacks : public WinNMedia::IAudioClientCallbacks {
 public:
  void OnAudioClientEvent(int dataFlow, int event, int loopback, int ordinal) override {
    std::lock_guard<std::mutex> lock(m);
    events.push_back({dataFlow, event, loopback, ordinal});
  }
  void OnEndpointVolumeChanged(int, int) override {
    std::lock_guard<std::mutex> lock(m);
    ++volumeChanges;
  }
  void OnCaptureData(const uint8_t*, uint32_t, const PCMFormat*, int64_t, int, const char*) override {}
  void OnLoopbackData(const uint8_t*, uint32_t, const PCMFormat*, int64_t, int, const char*) override {}
  void OnRenderData(float* buffer, uint32_t bytes, const PCMFormat* f, int ordinal) override {
    // The lock is held for the whole chunk, so a count from calls() includes a chunk only after
    // its samples are recorded too.
    std::lock_guard<std::mutex> lock(m);
    format = *f;
    chunkBytes.push_back(bytes);
    // Read inside the callback, before this chunk is queued, so the value is what the device still
    // had ahead of it.
    queuedMs.push_back(KZME::renderQueuedMs());
    for (uint32_t i = 0; i < bytes / 4; ++i) {
      // Counting starts at 1, so the first sample is 0.001 and differs from the silence before it.
      // The count runs on across chunks, so a chunk dropped, repeated or swapped shows up as wrong
      // values.
      buffer[i] = float(next++ % 1000) / 1000.0f;
      rendered.push_back(buffer[i]);
    }
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(m);
    return chunkBytes.size();
  }
  // At least `n` chunks rendered and the render thread back in its wait: a
  // period run before it was would take from the queue while it tops it up.
  bool toppedUp(size_t n) { return calls() >= n && KZPLAT::ManualClock::waitCount() > 0; }
  size_t eventCount(int event) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    for (const auto& e : events) n += e[1] == event ? 1 : 0;
    return n;
  }

  // Guards the fields below while the render thread runs. After Stop() has joined that thread, the
  // first test reads them without it.
  std::mutex m;
  // Slots are data flow, event, loopback and ordinal; eventCount() matches on slot 1.
  std::vector<std::array<int, 4>> events;
  std::vector<uint32_t> chunkBytes;
  std::vector<uint32_t> queuedMs;  // the device's queue reported ahead of each chunk
  std::vector<float> rendered;
  PCMFormat format{};
  int volumeChanges = 0;
  uint32_t next = 1;
};

class WasapiRendererTest : public capturetest::CaptureTest {
 protected:
  // The base fixture is set up first, then the speaker that speaker() looks up by the id "spk" is
  // added.
  void SetUp() override {
    capturetest::CaptureTest::SetUp();
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kSpeaker, "spk", "Speaker"}, {}));
  }
  ComPtr<IMMDevice> speaker() {
    ComPtr<IMMDevice> d;
    EXPECT_EQ(compat::coreaudio::getEndpointDevice(DeviceKind::kSpeaker, "spk", d.ReleaseAndGetAddressOf()), S_OK);
    return d;
  }

  KZPLAT::ManualClock clock;
  // Renderers are locals of the test bodies and keep pointers to the callbacks and sessions. As
  // fixture members these outlive them.
  RenderingCallbacks callbacks;
  capturetest::NoSessionEvents sessions;
  WinNMedia::MediaDeviceInfo info;
};

}  // namespace wasapirenderertest

using namespace wasapirenderertest;

// Predicts the queue with simple arithmetic while the real thread runs, then checks the chunk
// count, the reported depths and the played samples against that prediction. The second case
// repeats it at a rate and channel count where a chunk is 441 mono frames.
TEST_F(WasapiRendererTest, SpeakerPlaysWhatTheManagerRendered) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    uint32_t mask;
    uint32_t threshold;
    uint32_t chunk;
  } cases[] = {{48000, 2, 0x3, 960, 480}, {44100, 1, 0x4, 882, 441}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    compat::vaudio::setMixFormat(DeviceKind::kSpeaker, "spk", c.rate, c.channels, c.mask);
    // Both cases play on the same endpoint, so samples kept from the first would spoil the size
    // check of the second.
    compat::vaudio::clearPlayed("spk");
    RenderingCallbacks rendering;
    WinNMedia::WASAPIRenderer renderer(1, &rendering, &sessions, kManagerContext);
    renderer.SetDevice(speaker().Get(), info);
    ASSERT_TRUE(renderer.Start());
    EXPECT_EQ(rendering.eventCount(WinNMedia::kAudioClientStarted), 1u);
    EXPECT_EQ(rendering.volumeChanges, 1);

    // The endpoint starts with its whole buffer (100 ms) of silence; the
    // thread tops it up to the threshold (20 ms, two periods), one chunk at a time, and
    // reports the queue ahead of each chunk.
    const uint32_t buffer = c.rate / 10;
    // At 48 kHz the model starts at 4800 frames. Eight periods bring it to 960, which is not below
    // the threshold; the ninth leaves 480, so one chunk is expected, reported behind 480 * 1000 /
    // 48000 = 10 ms. Forty periods thus expect 32 chunks.
    uint32_t padding = buffer;
    size_t expectedCalls = 0;
    std::vector<uint32_t> expectedQueued;
    const int periods = 40;
    for (int p = 0; p < periods; ++p) {
      ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk"));
      // The min keeps the unsigned padding from wrapping below zero if the queue holds less than a
      // period.
      padding -= std::min(padding, c.chunk);
      while (padding < c.threshold) {
        expectedQueued.push_back(padding * 1000 / c.rate);
        padding += c.chunk;
        ++expectedCalls;
      }
      ASSERT_TRUE(waitUntil([&] { return rendering.toppedUp(expectedCalls); }));
    }
    renderer.Stop();
    EXPECT_EQ(rendering.eventCount(WinNMedia::kAudioClientStopped), 2u);  // SetDevice stops first
    EXPECT_FALSE(renderer.IsStarted());
    EXPECT_EQ(rendering.queuedMs, expectedQueued);
    EXPECT_EQ(KZME::renderQueuedMs(), 0u);  // a stopped renderer holds nothing

    EXPECT_EQ(rendering.format.sampleRate, c.rate);
    EXPECT_EQ(rendering.format.numChannels, c.channels);
    EXPECT_EQ(rendering.format.channelMask, c.mask);
    EXPECT_EQ(rendering.format.containerSize, 32u);
    // 480 stereo frames of 4-byte floats make 3840 bytes; 441 mono frames make 1764.
    for (uint32_t bytes : rendering.chunkBytes) EXPECT_EQ(bytes, c.chunk * c.channels * 4);
    const std::vector<float> played = compat::vaudio::played("spk");
    const size_t silent = size_t(buffer) * c.channels;
    ASSERT_EQ(played.size(), size_t(periods) * c.chunk * c.channels);
    // More is rendered than played, as the last chunks are still queued at Stop(). At 48 kHz 32
    // chunks were rendered, while the 40 periods played 10 of silence and 30 of chunks.
    ASSERT_GE(rendering.rendered.size(), played.size() - silent);
    for (size_t i = 0; i < played.size(); ++i) {
      ASSERT_EQ(played[i], i < silent ? 0.0f : rendering.rendered[i - silent]) << i;
    }
  }
}

// Holds the render thread inside the next chunk at a gate, as a descheduled
// thread would be.
class HeldRendering : public RenderingCallbacks {
 public:
  void OnRenderData(float* buffer, uint32_t bytes, const PCMFormat* f, int ordinal) override {
    // The base class records the chunk and releases its mutex first, so the test can still read
    // the counts while the thread is held.
    RenderingCallbacks::OnRenderData(buffer, bytes, f, ordinal);
    // The exchange disarms the gate as it is taken, so one chunk is held and later ones pass
    // freely.
    if (KZPLAT::test::Gate* held = gate.exchange(nullptr)) held->pass();
  }
  std::atomic<KZPLAT::test::Gate*> gate{nullptr};
};

// Two periods are kept queued while the thread keeps up; once the device
// used up what was queued ahead of a late thread, three.
TEST_F(WasapiRendererTest, QueueGrowsByAPeriodOnceTheDeviceRanDry) {
  HeldRendering rendering;
  WinNMedia::WASAPIRenderer renderer(1, &rendering, &sessions, kManagerContext);
  renderer.SetDevice(speaker().Get(), info);
  ASSERT_TRUE(renderer.Start());
  // 100 ms of silence first; from the ninth period on one chunk per period,
  // each behind 10 ms.
  for (int p = 1; p <= 12; ++p) {
    ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk"));
    ASSERT_TRUE(waitUntil([&] { return rendering.toppedUp(size_t(std::max(0, p - 8))); }));
  }
  {
    std::lock_guard<std::mutex> lock(rendering.m);
    EXPECT_EQ(rendering.queuedMs, std::vector<uint32_t>({10, 10, 10, 10}));
  }
  // The thread is held in its next chunk while the device plays the 10 ms
  // queued ahead of it.
  KZPLAT::test::Gate gate;
  // The last wait saw the thread idle with four chunks done, so the gate catches the fifth. That
  // chunk has already noted 10 ms as its queue when it stops.
  rendering.gate = &gate;
  ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk"));
  ASSERT_TRUE(gate.waitEntered());
  // This period plays the remaining 10 ms and leaves the queue empty. Once released, the fifth
  // chunk brings it to 10 ms, the sixth to 20 and the seventh to 30, hence the wait for seven
  // calls.
  ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk"));
  gate.open();
  // It tops the queue up to 30 ms and keeps it there.
  ASSERT_TRUE(waitUntil([&] { return rendering.toppedUp(7); }));
  for (size_t p = 1; p <= 3; ++p) {
    ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk"));
    ASSERT_TRUE(waitUntil([&] { return rendering.toppedUp(7 + p); }));
  }
  renderer.Stop();
  std::lock_guard<std::mutex> lock(rendering.m);
  // Four steady chunks, then the held one and the sixth behind 10 ms, the seventh behind 20, and
  // three more at the new depth, where a period takes 30 ms down to 20.
  EXPECT_EQ(rendering.queuedMs, std::vector<uint32_t>({10, 10, 10, 10, 10, 10, 20, 20, 20, 20}));
}

// Sets levels through the renderer and reads the resulting scalar through a second client, so an
// error shared by the setter and getter cannot hide.
TEST_F(WasapiRendererTest, VolumeCurveReadsBackAsSet) {
  WinNMedia::WASAPIRenderer renderer(1, &callbacks, &sessions, kManagerContext);
  int level = -7;
  // Without a started stream both calls fail. The odd starting value of level lies outside 0 to
  // 100, so a write by the failing getter would show.
  EXPECT_EQ(renderer.SetSimpleVolume(50), E_FAIL);
  EXPECT_EQ(renderer.GetSimpleVolume(&level), E_FAIL);
  EXPECT_EQ(level, -7);  // untouched
  renderer.SetDevice(speaker().Get(), info);
  ASSERT_TRUE(renderer.Start());
  ASSERT_EQ(renderer.GetSimpleVolume(&level), S_OK);
  EXPECT_EQ(level, 100);  // Initialize sets the session to full volume

  ComPtr<IAudioClient> client;
  ASSERT_EQ(speaker()->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr,
                                reinterpret_cast<void**>(client.ReleaseAndGetAddressOf())),
            S_OK);
  // A frame is 2 channels of 4 bytes, so 8 bytes, and 48000 of them make 384000 bytes a second.
  // The buffer duration passed below is in 100 ns units: 1000000 is 100 ms.
  WAVEFORMATEX format{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
  ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 1000000, 0, &format, nullptr), S_OK);
  ComPtr<ISimpleAudioVolume> session;  // the same default session, seen from outside
  ASSERT_EQ(client->GetService(IID_ISimpleAudioVolume, reinterpret_cast<void**>(session.ReleaseAndGetAddressOf())),
            S_OK);
  const struct {
    int level;
    // Levels outside the range are clamped: 150 gives the scalar of 100, and -5 that of 0.
    float scalar;
  } points[] = {{50, 0.316228f}, {30, 0.187772f}, {100, 1.0f}, {150, 1.0f}, {0, 0.0f}, {-5, 0.0f}};
  for (const auto& point : points) {
    ASSERT_EQ(renderer.SetSimpleVolume(point.level), S_OK);
    float scalar = -1;
    ASSERT_EQ(session->GetMasterVolume(&scalar), S_OK);
    EXPECT_NEAR(scalar, point.scalar, 1e-6) << point.level;
  }
  for (int l = 0; l <= 100; ++l) {
    ASSERT_EQ(renderer.SetSimpleVolume(l), S_OK);
    ASSERT_EQ(renderer.GetSimpleVolume(&level), S_OK);
    // Four levels do not survive the trip through the scalar and come back one lower, for example
    // 11 as 10. The test pins this exact set.
    const bool oneLower = l == 11 || l == 22 || l == 53 || l == 59;
    EXPECT_EQ(level, oneLower ? l - 1 : l) << l;
  }
  client.Reset();
  session.Reset();
  renderer.Stop();
}

TEST_F(WasapiRendererTest, StallsAreReportedEveryTwoSecondsAndRestartNeedsADevice) {
  const uint64_t staleBefore = compat::staleHandleCloses();
  WinNMedia::WASAPIRenderer renderer(1, &callbacks, &sessions, kManagerContext);
  renderer.SetDevice(speaker().Get(), info);
  ASSERT_TRUE(renderer.Start());
  for (size_t n = 1; n <= 2; ++n) {
    // The clock may move only once the thread is waiting; a wait entered after the advance would
    // be timed from the later moment.
    ASSERT_TRUE(waitUntil([] { return KZPLAT::ManualClock::waitCount() > 0; }));
    // At 1999 ms the count is still that of the previous round, and one more millisecond brings
    // the report. The second round shows that the reports repeat.
    clock.advanceMs(1999);
    EXPECT_EQ(callbacks.eventCount(WinNMedia::kAudioClientStalled), n - 1);
    clock.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return callbacks.eventCount(WinNMedia::kAudioClientStalled) == n; }));
  }
  renderer.Stop();
  EXPECT_EQ(compat::staleHandleCloses(), staleBefore);  // the thread handle was closed once

  // Stop() let the endpoint go, so Start() fails and logs until SetDevice() supplies one again.
  EXPECT_FALSE(renderer.Start());
  EXPECT_EQ(capturetest::countLines("Initialize failed, endpoint is null."), 1u);
  renderer.SetDevice(speaker().Get(), info);
  ASSERT_TRUE(renderer.Start());
  renderer.Stop();

  // Any non-null value would do; it lets the check below see that a refused query clears the
  // pointer.
  void* object = &object;
  EXPECT_EQ(renderer.QueryInterface(IID_IAudioClient, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(renderer.QueryInterface(IID_IAudioEndpointVolumeCallback, &object), S_OK);
  EXPECT_EQ(object, static_cast<IAudioEndpointVolumeCallback*>(&renderer));
  // Gives back the reference taken by the successful query, leaving the count at one.
  EXPECT_EQ(renderer.Release(), 1u);
}

TEST_F(WasapiRendererTest, InitializeStepFailuresAreLoggedAndFailStart) {
  const struct {
    const char* site;
    const char* text;
  } steps[] = {
      {"IAudioClient::Initialize", "Initialize: IAudioClient Initialize failed"},
      {"IAudioClient::GetBufferSize", "Initialize: IAudioClient GetBufferSize failed"},
      {"IAudioClient::SetEventHandle", "Initialize: IAudioClient SetEventHandle(samplesReadyEvent) failed"},
      {"IAudioRenderClient::GetBuffer", "Start: renderClient GetBuffer failed"},
      {"IAudioRenderClient::ReleaseBuffer", "Start: renderClient ReleaseBuffer failed"},
      {"IAudioClient::Start", "Start: audioClient Start failed"},
  };
  // Each row gets a new renderer. A later row must get through calls that earlier rows made fail,
  // such as Initialize before GetBufferSize, so a fault must not stay in force after it has fired.
  for (const auto& step : steps) {
    WinNMedia::WASAPIRenderer renderer(1, &callbacks, &sessions, kManagerContext);
    renderer.SetDevice(speaker().Get(), info);
    compat::vdev::setFault(step.site, static_cast<HRESULT>(0x88890004u));
    EXPECT_FALSE(renderer.Start()) << step.site;
    const auto lines = capturetest::linesWith(step.text);
    ASSERT_EQ(lines.size(), 1u) << step.site;
    // rfind with position 0 matches at the start of the line only, so the error code has to lead
    // the text.
    EXPECT_EQ(lines[0].text.rfind("0x88890004 - ", 0), 0u) << lines[0].text;
    renderer.Stop();
  }
}

// Start and stop in a loop while the test runs the speaker's periods: each
// cycle renders, and each stop joins its thread and lets the stream go.
TEST_F(WasapiRendererTest, StartStopCyclesWhileTheEngineRuns) {
  const uint64_t staleBefore = compat::staleHandleCloses();
  WinNMedia::WASAPIRenderer renderer(1, &callbacks, &sessions, kManagerContext);
  constexpr int kCycles = 20;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // Needed in every cycle, because a stopped renderer has no endpoint to start on.
    renderer.SetDevice(speaker().Get(), info);
    ASSERT_TRUE(renderer.Start()) << cycle;
    const size_t before = callbacks.calls();
    // The predicate also drives the engine: each failed poll moves the clock and plays one period.
    // Several polls are needed, as the opening silence must drain before a chunk is asked for.
    ASSERT_TRUE(waitUntil([&] {
      if (callbacks.calls() > before) return true;
      clock.advanceMs(10);
      compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk");
      return false;
    })) << cycle;
    renderer.Stop();
    EXPECT_FALSE(renderer.IsStarted());
  }
  EXPECT_EQ(callbacks.eventCount(WinNMedia::kAudioClientStarted), size_t(kCycles));
  // The renderer is still alive here, so it was Stop() and not the destructor that released the
  // streams.
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kSpeaker, "spk"), 0u);
  EXPECT_EQ(compat::staleHandleCloses(), staleBefore);
}
