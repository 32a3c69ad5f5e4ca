/*
 * Runs WASAPICapture on virtual audio endpoints under a manual clock, so the test alone decides
 * when an engine period passes and when a timeout expires. A test gives the capture a device,
 * starts it, then moves the clock and runs periods. Packets and events come back through a
 * recorder whose counts are polled with waitUntil, because packets are delivered from the
 * capture's own thread. Microphone capture is driven by the engine's periods, while loopback
 * capture polls on a timer and so also needs the clock to move. The packet list is read directly
 * only after Stop has ended the thread.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "compat/src/CoreAudio.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualAudioEngine.h"
#include "compat/src/WinBase.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/WASAPICapture.h"
#include "winnmedia/tests/CaptureTestSupport.h"
#include "winnmedia/tests/EndpointTestSupport.h"

using compat::ComPtr;
using compat::vdev::DeviceKind;
using KZPLAT::test::waitUntil;

namespace wasapicapturetest {

// One delivered buffer with the values that came along with it. The bytes are copied, so they can
// be compared long after the callback has returned.
struct Packet {
  std::vector<uint8_t> bytes;
  int64_t timestamp;
  int ordinal;
  std::string deviceId;
  bool loopback;
};

// Collects what the capture reports. Microphone and loopback data both end in record(), which
// notes the path they took. Everything is written under the mutex, because the capture thread
// writes while the test thread polls the counts.
class RecordingCallbacks : public WinNMedia::IAudioClientCallbacks {
 public:
  void OnAudioClientEvent(int dataFlow, int event, int loopback, int ordinal) override {
    std::lock_guard<std::mutex> lock(m);
    // The tests read these entries by position: 0 is the data flow, 1 the event, 2 the loopback
    // flag, 3 the ordinal.
    events.push_back({dataFlow, event, loopback, ordinal});
  }
  void OnEndpointVolumeChanged(int dataFlow, int ordinal) override {
    std::lock_guard<std::mutex> lock(m);
    ++volumeChanges;
  }
  void OnCaptureData(const uint8_t* data, uint32_t bytes, const PCMFormat* format, int64_t ts, int ordinal,
                     const char* id) override {
    record(data, bytes, format, ts, ordinal, id, false);
  }
  void OnLoopbackData(const uint8_t* data, uint32_t bytes, const PCMFormat* format, int64_t ts, int ordinal,
                      const char* id) override {
    record(data, bytes, format, ts, ordinal, id, true);
  }
  void OnRenderData(float*, uint32_t, const PCMFormat*, int) override {}

  size_t packetCount() {
    std::lock_guard<std::mutex> lock(m);
    return packets.size();
  }
  size_t eventCount(int event) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    // Counts since the recorder was made, so events caused by SetDevice are included as well as
    // those of Start and Stop.
    for (const auto& e : events) n += e[1] == event ? 1 : 0;
    return n;
  }

  std::mutex m;
  std::vector<Packet> packets;
  std::vector<std::array<int, 4>> events;
  int volumeChanges = 0;
  PCMFormat format{};

 private:
  void record(const uint8_t* data, uint32_t bytes, const PCMFormat* f, int64_t ts, int ordinal, const char* id,
              bool loopback) {
    std::lock_guard<std::mutex> lock(m);
    // Only the latest format is kept, so a check after a run speaks for the last packet.
    format = *f;
    packets.push_back({std::vector<uint8_t>(data, data + bytes), ts, ordinal, id, loopback});
  }
};

// The members outlive each test's capture object, which is a local of the test body, so late
// callbacks still find a live recorder and clock.
class WasapiCaptureTest : public capturetest::EndpointTest {
 protected:
  // One engine period after the clock moved on by 10 ms.
  void period(DeviceKind kind, const char* id) {
    // The clock moves before the period runs, so the packet carries the new time, which a test can
    // read afterwards as the expected timestamp.
    clock.advanceMs(10);
    ASSERT_TRUE(compat::vaudio::runPeriod(kind, id));
  }
  // Waits until the capture thread sleeps on the platform clock.
  static void threadWaiting() { ASSERT_TRUE(waitUntil([] { return KZPLAT::ManualClock::waitCount() > 0; })); }

  KZPLAT::ManualClock clock;
  RecordingCallbacks callbacks;
  capturetest::NoSessionEvents sessions;
};

}  // namespace wasapicapturetest

using namespace wasapicapturetest;

TEST_F(WasapiCaptureTest, MicrophoneToneArrivesWithoutGapsAndSilentPacketsAsZeros) {
  // With one channel, a 10 ms period at 48000 Hz is 480 floats, or 1920 bytes.
  compat::vaudio::setMixFormat(DeviceKind::kMicrophone, "mic", 48000, 1, SPEAKER_FRONT_CENTER);
  compat::vaudio::setMicSource("mic", {compat::vaudio::MicSource::kTone, 1000.0, 0.5f});
  // The check at the end is on the difference, so closes counted before this test do not matter.
  const uint64_t staleBefore = compat::staleHandleCloses();
  WinNMedia::WASAPICapture capture(2, &callbacks, &sessions, false);
  // The last argument asks for raw capture; rawModeSet below shows that it reached the endpoint.
  capture.SetDevice(device(DeviceKind::kMicrophone, "mic").Get(), info, true);
  ASSERT_TRUE(capture.Start());
  EXPECT_TRUE(capture.IsStarted());
  // Checked without waiting: the started event and the volume notice have to be out before Start
  // returns.
  EXPECT_EQ(callbacks.eventCount(WinNMedia::kAudioClientStarted), 1u);
  EXPECT_EQ(callbacks.volumeChanges, 1);
  EXPECT_EQ(capturetest::countLines("unmute the microphone"), 1u);
  compat::vdev::AudioEndpointSetup setup;
  ASSERT_TRUE(compat::vdev::audioEndpointSetup(DeviceKind::kMicrophone, "mic", &setup));
  EXPECT_TRUE(setup.rawModeSet);

  std::vector<int64_t> periodTimes;
  for (int i = 0; i < 10; ++i) {
    period(DeviceKind::kMicrophone, "mic");
    periodTimes.push_back(int64_t(KZPLAT::currentTime100ns()));
  }
  compat::vaudio::sendSilentPackets("mic", 1);
  period(DeviceKind::kMicrophone, "mic");
  periodTimes.push_back(int64_t(KZPLAT::currentTime100ns()));
  // Ten tone packets and one silent one. The periods ran without waiting for the capture thread,
  // so the timestamps below match reliably only if each packet carries the time of its period and
  // not the time it was read.
  ASSERT_TRUE(waitUntil([&] { return callbacks.packetCount() == 11; }));
  capture.Stop();
  EXPECT_FALSE(capture.IsStarted());
  EXPECT_EQ(callbacks.eventCount(WinNMedia::kAudioClientStopped), 2u);  // SetDevice stops first
  // Stop closed the thread handle once; Shutdown did not close it again.
  EXPECT_EQ(compat::staleHandleCloses(), staleBefore);

  EXPECT_EQ(callbacks.format.formatType, uint32_t(PCM_FORMAT_IEEE_FLOAT));
  EXPECT_EQ(callbacks.format.containerSize, 32u);
  EXPECT_EQ(callbacks.format.numChannels, 1u);
  EXPECT_EQ(callbacks.format.channelMask, uint32_t(SPEAKER_FRONT_CENTER));
  for (size_t p = 0; p < callbacks.packets.size(); ++p) {
    const Packet& packet = callbacks.packets[p];
    ASSERT_EQ(packet.bytes.size(), 1920u) << p;  // 480 frames of one float
    EXPECT_EQ(packet.timestamp, periodTimes[p]);
    // Timestamps are in 100 ns units, so the limit is 200 ms. The clock has stood still since the
    // last period, which makes the oldest of the eleven packets 100 ms old, or 1000000 units.
    EXPECT_LT(std::llabs(packet.timestamp - int64_t(KZPLAT::currentTime100ns())), 2000000);  // the gateway's 200 ms
    EXPECT_EQ(packet.ordinal, 2);
    EXPECT_EQ(packet.deviceId, "SWD\\MIC\\1");
    EXPECT_FALSE(packet.loopback);
    const auto* samples = reinterpret_cast<const float*>(packet.bytes.data());
    for (int i = 0; i < 480; ++i) {
      // Time runs on across packets. At 1000 Hz a packet holds exactly ten cycles, so all tone
      // packets have the same samples: a break inside a packet shows here, a lost or swapped one
      // in the count and the timestamps.
      const double t = double(p * 480 + i) / 48000.0;
      // Index 10 is the packet sent as silent, which must arrive as zeros at full length.
      const float expected = p == 10 ? 0.0f : float(0.5 * std::sin(6.283185307179586 * 1000.0 * t));
      ASSERT_NEAR(samples[i], expected, 1e-4) << "packet " << p << " sample " << i;
    }
  }
  EXPECT_EQ(capturetest::countLines("same TS for two frames detected!"), 0u);
}

TEST_F(WasapiCaptureTest, SameTimestampIsReportedAndDelivered) {
  WinNMedia::WASAPICapture capture(1, &callbacks, &sessions, false);
  capture.SetDevice(device(DeviceKind::kMicrophone, "mic").Get(), info, false);
  ASSERT_TRUE(capture.Start());
  clock.advanceMs(10);
  ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic"));
  clock.advanceUs(500);  // 0.5 ms later
  ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic"));
  ASSERT_TRUE(waitUntil([&] { return callbacks.packetCount() == 2; }));
  capture.Stop();
  // 500 us are 5000 units of 100 ns. The stamps need not be equal to be reported: this distance is
  // enough, while the 10 ms steps of the test above log nothing.
  EXPECT_EQ(callbacks.packets[1].timestamp - callbacks.packets[0].timestamp, 5000);
  // 480 frames of two floats, 8 bytes each.
  EXPECT_EQ(callbacks.packets[0].bytes.size(), 3840u);  // the default stereo mix
  EXPECT_EQ(capturetest::countLines("same TS for two frames detected!"), 1u);
  compat::vdev::AudioEndpointSetup setup;
  ASSERT_TRUE(compat::vdev::audioEndpointSetup(DeviceKind::kMicrophone, "mic", &setup));
  EXPECT_FALSE(setup.rawModeSet);  // raw capture not asked for
}

TEST_F(WasapiCaptureTest, StalledMicrophoneReportsEveryTwoSeconds) {
  WinNMedia::WASAPICapture capture(1, &callbacks, &sessions, false);
  capture.SetDevice(device(DeviceKind::kMicrophone, "mic").Get(), info, true);
  ASSERT_TRUE(capture.Start());
  for (size_t n = 1; n <= 2; ++n) {
    // The clock may move only once the thread sleeps. A step taken earlier would not count towards
    // its timeout, and as nothing else moves the clock, the stall would not come.
    threadWaiting();
    // Stops 1 ms short of the two seconds. The wait has to keep its deadline across this step; if
    // it began anew here, the last millisecond would not complete it.
    clock.advanceMs(1999);
    clock.advanceMs(1);
    // The second round shows that the thread goes on waiting after a stall and reports again.
    ASSERT_TRUE(waitUntil([&] { return callbacks.eventCount(WinNMedia::kAudioClientStalled) == n; }));
  }
  capture.Stop();
  std::lock_guard<std::mutex> lock(callbacks.m);
  for (const auto& e : callbacks.events) {
    EXPECT_EQ(e[0], 1);  // capture
    EXPECT_EQ(e[2], 0);  // not loopback
  }
}

TEST_F(WasapiCaptureTest, LoopbackDeliversWhatTheSpeakerPlayed) {
  // A render stream of the test's own plays a ramp into the speaker.
  ComPtr<IMMDevice> spk = device(DeviceKind::kSpeaker, "spk");
  ComPtr<IAudioClient> render;
  ASSERT_EQ(spk->Activate(IID_IAudioClient, CLSCTX_INPROC_SERVER, nullptr,
                          reinterpret_cast<void**>(render.ReleaseAndGetAddressOf())),
            S_OK);
  // Two 32-bit channels make a frame of 8 bytes, and 48000 frames a second make 384000 bytes.
  WAVEFORMATEX format{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
  // The buffer length is 1000000 units of 100 ns, or 100 ms: 4800 frames, room enough for the 960
  // written below.
  ASSERT_EQ(render->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 1000000, 0, &format, nullptr), S_OK);
  ComPtr<IAudioRenderClient> renderClient;
  ASSERT_EQ(render->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(renderClient.ReleaseAndGetAddressOf())),
            S_OK);
  BYTE* data = nullptr;
  ASSERT_EQ(renderClient->GetBuffer(960, &data), S_OK);
  // The ramp repeats every 97 samples, which does not divide the 960 samples of a period. The
  // first packet starts at 0.00 and the second at 0.87, so swapped or repeated packets would be
  // noticed. The largest value is 0.96, within full scale.
  for (int i = 0; i < 1920; ++i) reinterpret_cast<float*>(data)[i] = float(i % 97) / 100.0f;
  ASSERT_EQ(renderClient->ReleaseBuffer(960, 0), S_OK);
  ASSERT_EQ(render->Start(), S_OK);

  WinNMedia::WASAPICapture capture(1, &callbacks, &sessions, true);
  capture.SetDevice(spk.Get(), info, true);
  ASSERT_TRUE(capture.Start());
  for (int i = 0; i < 2; ++i) {
    threadWaiting();  // on its 10 ms timer
    // The reverse order of period(): the speaker's packet must be there before the tick wakes the
    // thread, or the poll finds nothing.
    ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk"));
    clock.advanceMs(10);
    ASSERT_TRUE(waitUntil([&] { return callbacks.packetCount() == size_t(i + 1); }));
  }
  capture.Stop();

  const std::vector<float> played = compat::vaudio::played("spk");
  ASSERT_EQ(played.size(), 1920u);
  ASSERT_EQ(callbacks.packets.size(), 2u);
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(callbacks.packets[p].bytes.size(), 3840u);
    EXPECT_TRUE(callbacks.packets[p].loopback);
    // The offset counts samples, 480 stereo frames a packet, and the length counts bytes. The
    // comparison is exact, so loopback data has to arrive unconverted.
    EXPECT_EQ(memcmp(callbacks.packets[p].bytes.data(), played.data() + p * 960, 3840), 0);
  }
  // Loopback mode leaves the endpoint's controls alone.
  EXPECT_EQ(callbacks.volumeChanges, 0);
  EXPECT_EQ(capturetest::countLines("unmute the microphone"), 0u);
  std::lock_guard<std::mutex> lock(callbacks.m);
  for (const auto& e : callbacks.events) {
    // Loopback is reported with the same data flow as a microphone; only the flag at position 2
    // tells them apart.
    EXPECT_EQ(e[0], 1);
    EXPECT_EQ(e[2], 1);
  }
}

TEST_F(WasapiCaptureTest, FailedStartsShutDown) {
  WinNMedia::WASAPICapture capture(1, &callbacks, &sessions, false);
  capture.SetDevice(device(DeviceKind::kMicrophone, "mic").Get(), info, true);
  // Nothing lifts this fault later, so the test counts on the failed Start using it up before the
  // Start that must succeed.
  compat::vdev::setFault("IAudioClient::SetEventHandle", E_FAIL);
  EXPECT_FALSE(capture.Start());
  EXPECT_FALSE(capture.IsStarted());
  EXPECT_EQ(capturetest::countLines("Initialize: IAudioClient SetEventHandle(samplesReadyEvent) failed"), 1u);
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kMicrophone, "mic"), 0u);  // the client was let go

  // Without SetDevice after a stop, nothing to open.
  capture.SetDevice(device(DeviceKind::kMicrophone, "mic").Get(), info, true);
  ASSERT_TRUE(capture.Start());
  capture.Stop();
  EXPECT_FALSE(capture.Start());
  EXPECT_EQ(capturetest::countLines("Initialize failed, endpoint is null."), 1u);
  EXPECT_FALSE(capture.IsStarted());
}

// Loopback capture polls on a 10 ms timer: 200 polls in a row without a
// packet report a stall, and a packet starts the count again.
TEST_F(WasapiCaptureTest, LoopbackStallAfterTwoHundredEmptyPeriods) {
  ComPtr<IMMDevice> spk = device(DeviceKind::kSpeaker, "spk");
  WinNMedia::WASAPICapture capture(1, &callbacks, &sessions, true);
  capture.SetDevice(spk.Get(), info, true);
  ASSERT_TRUE(capture.Start());
  // Moves the clock a period at a time while the thread waits for its timer,
  // until the stall count reaches `stalls`; the number of periods it took.
  // A tick that comes while the thread is busy may merge with the next, so
  // it may take more periods than the thread counted polls, never fewer.
  auto periodsUntilStall = [&](size_t stalls) {
    int periods = 0;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(waitUntil(
        [&] {
          // Looked at before the clock moves, so no further period is added once the stall has
          // been seen.
          if (callbacks.eventCount(WinNMedia::kAudioClientStalled) == stalls) return true;
          if (KZPLAT::ManualClock::waitCount() > 0) {
            clock.advanceMs(10);
            ++periods;
          }
          return false;
        },
        std::chrono::seconds(30)));
    return periods;
  };
  EXPECT_GE(periodsUntilStall(1), 199);  // the first poll comes without a tick

  // One packet of the speaker, then silence again: a full 200 more.
  ASSERT_TRUE(compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk"));
  ASSERT_TRUE(waitUntil([&] {
    if (callbacks.packetCount() == 1) return true;
    // The packet is already waiting at the endpoint; the clock moves only until a poll picks it
    // up.
    if (KZPLAT::ManualClock::waitCount() > 0) clock.advanceMs(10);
    return false;
  }));
  // Read afresh and not taken as 1, so the next wait is for a stall that comes after the packet.
  const size_t stallsBefore = callbacks.eventCount(WinNMedia::kAudioClientStalled);
  EXPECT_GE(periodsUntilStall(stallsBefore + 1), 199);  // a tick may have been in flight
  capture.Stop();
  std::lock_guard<std::mutex> lock(callbacks.m);
  for (const auto& e : callbacks.events) {
    EXPECT_EQ(e[0], 1);  // capture
    EXPECT_EQ(e[2], 1);  // loopback
  }
}

// Start and stop in a loop while the test runs the endpoint's periods, in
// both modes: each cycle delivers, and each stop joins its thread and lets
// the stream go.
TEST_F(WasapiCaptureTest, StartStopCyclesWhileTheEngineRuns) {
  compat::vaudio::setMicSource("mic", {compat::vaudio::MicSource::kTone, 440.0, 0.5f});
  const uint64_t staleBefore = compat::staleHandleCloses();
  struct Case {
    bool loopback;
    DeviceKind kind;
    const char* id;
  };
  for (const Case& c : {Case{false, DeviceKind::kMicrophone, "mic"}, Case{true, DeviceKind::kSpeaker, "spk"}}) {
    SCOPED_TRACE(c.id);
    // A recorder for each mode, so the counts start at zero. It is declared before the capture and
    // therefore outlives it.
    RecordingCallbacks recording;
    WinNMedia::WASAPICapture capture(1, &recording, &sessions, c.loopback);
    constexpr int kCycles = 20;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      // Needed in every cycle, since Stop lets go of the endpoint and a bare Start would fail.
      capture.SetDevice(device(c.kind, c.id).Get(), info, false);
      ASSERT_TRUE(capture.Start()) << cycle;
      // Taken after Start, so packets of earlier cycles cannot satisfy the wait.
      const size_t before = recording.packetCount();
      ASSERT_TRUE(waitUntil([&] {
        if (recording.packetCount() > before) return true;
        // Each round moves both drivers, the clock for loopback and the period for the microphone.
        // It does not wait for the thread to sleep: a tick that goes unused is made up for by the
        // next round.
        clock.advanceMs(10);  // the loopback poll's timer
        compat::vaudio::runPeriod(c.kind, c.id);
        return false;
      })) << cycle;
      capture.Stop();
      EXPECT_FALSE(capture.IsStarted());
    }
    // Only starts are compared with the cycle count, because SetDevice adds stopped events of its
    // own.
    EXPECT_EQ(recording.eventCount(WinNMedia::kAudioClientStarted), size_t(kCycles));
    // The capture object still exists here, so the stream was released by Stop and not by the
    // destructor.
    EXPECT_EQ(compat::vaudio::streamCount(c.kind, c.id), 0u);
  }
  EXPECT_EQ(compat::staleHandleCloses(), staleBefore);
}
