/*
 * Drives the gateway's exported DS_ calls and its video helpers against the engine's real capture
 * sinks and render sources, with small recording or producing handlers at the far end. Captured
 * audio and video go in through the gateway and are checked where the sink hands them to a
 * handler; rendered audio, peak meters and frames run the other way, from a handler out to the
 * caller. The device registry, the gateway's timestamp state and the log callback are global, so
 * the tests that use them reset them first. Sinks are fetched after that reset, since a handler
 * has to be registered on the instance the gateway will find.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "winnmedia/src/MediaEngineGateway.h"
#include "winnmedia/src/WinNLog.h"

// Stands for the service: accepts every request.
struct QuietService : KZME::IAudioCaptureSourceCallback, KZME::IVideoCaptureSourceCallback {
  void onAudioSourceRequested(const std::string&, int32_t) override {}
  void onAudioSourceReleased(const std::string&, int32_t) override {}
  void onAudioInputException(int32_t, bool) override {}
  void onVideoSourceRequested(const std::string&, int32_t, uint32_t, uint32_t, float) override {}
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
};

// What reached the send chain: each buffer's timestamp (100 ns), kind and vad.
struct AudioRecorder : KZME::IAudioPutHandler {
  struct Buffer {
    uint64_t ts;
    int32_t kind;
    int32_t vad;
  };
  static Buffer describe(const std::shared_ptr<KZPLAT::Sample>& sample) {
    auto* p = sample->getParam<KZME::AudioSampleParam>();
    // The timestamp arrives split into whole milliseconds and a nanosecond remainder, and is
    // joined again in 100 ns units: 5 ms and 300 ns give 50000 + 3 = 50003. This lets a test
    // compare it directly with the value it passed in.
    return {p->pts_ms * 10000 + p->pts_ns / 100, p->type, p->vad};
  }
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    // One mutex covers both lists, because microphone and loopback buffers can arrive on different
    // threads. Tests read the lists without it, but only after the delivering call has returned or
    // its thread has been joined.
    std::lock_guard<std::mutex> lock(m);
    mic.push_back(describe(sample));
  }
  void onPutLoopbackData(const std::string&, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    std::lock_guard<std::mutex> lock(m);
    loopback.push_back(describe(sample));
  }
  int32_t getInputLevel() override { return 0; }
  std::mutex m;
  std::vector<Buffer> mic, loopback;
};

namespace {

std::vector<std::string> g_log;
std::mutex g_logLock;
void recordLog(int level, std::string tag, const char* text) {
  std::lock_guard<std::mutex> lock(g_logLock);
  g_log.push_back(tag + ": " + text);
}
// Counts lines, not occurrences, over everything logged since g_log was last cleared, so expected
// counts within a test are cumulative. A short fragment such as "same TS" matches every path's
// line, while one ending in "detected ts=" leaves out the content line, which has "[content]" in
// between.
size_t logCount(const std::string& fragment) {
  std::lock_guard<std::mutex> lock(g_logLock);
  size_t n = 0;
  for (const auto& line : g_log) n += line.find(fragment) != std::string::npos;
  return n;
}

const PCMFormat kMono48k = {PCM_FORMAT_PCM, 48000, 1, 0x4, 16, 16};

}  // namespace

// The real capture sink of key 0 with a recording handler, on the manual clock.
class GatewayAudioTest : public ::testing::Test {
 protected:
  // The manual clock is a member, so it is already in place when the shared threads are reset
  // here. The registry is reset before the sink is fetched, and the old log lines are dropped
  // before recordLog is installed, so counts start at zero.
  void SetUp() override {
    KZME::MESharedThreads::resetForTest();  // the sink's timers run on the manual clock
    KZME::DeviceProxyRegistry::resetForTest();
    WinNMedia::resetGatewayForTest();
    g_log.clear();
    WinNMedia::LogCallback = recordLog;
    sink = KZME::getAudioCaptureSink(0, 0);
    sink->setCallback(&service);
    ASSERT_TRUE(sink->registerHandler("mic", &recorder));
    // 960 bytes of 16-bit mono are 480 samples, which is 10 ms at 48 kHz.
    pcm.assign(960, 0);
  }
  // The recorder is unregistered while the sink pointer is still good and before the fixture's
  // members are destroyed. The shared threads are stopped here too, while the manual clock they
  // run on still exists.
  void TearDown() override {
    sink->unregisterHandler("mic");
    KZME::DeviceProxyRegistry::resetForTest();
    KZME::MESharedThreads::getInstance().stop();
    WinNMedia::resetGatewayForTest();
    WinNMedia::LogCallback = WinNMedia::ConsoleLog;
  }
  // Main and content buffers both go to key 0 and end up in recorder.mic; the content flag only
  // changes which timestamp history applies.
  bool putMic(int64_t ts, bool content = false) {
    return DS_PutAudioData("mic", 0, content, pcm.data(), uint32_t(pcm.size()), kMono48k, ts);
  }
  bool putLoopback(int64_t ts) {
    return DS_PutLoopbackData("mic", 0, pcm.data(), uint32_t(pcm.size()), kMono48k, ts);
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  KZPLAT::ManualClock clock;
  QuietService service;
  AudioRecorder recorder;
  KZME::AudioCaptureSink* sink = nullptr;
  std::vector<uint8_t> pcm;
};

// A timestamp up to 200 ms from the clock passes unchanged; 201 ms away, on
// either side, is replaced by the clock and counted. The buffer is raw PCM
// whose voice activity is left to the send chain.
TEST_F(GatewayAudioTest, TimestampWindowAndRawKind) {
  struct Case {
    int64_t offsetMs;
    bool replaced;
  } cases[] = {{0, false}, {200, false}, {-200, false}, {201, true}, {-201, true}};
  for (const Case& c : cases) {
    recorder.mic.clear();
    clock.advanceMs(5);  // keeps adjacent buffers apart
    // The manual clock stands still between this reading and the put, so a replaced timestamp can
    // be compared for equality. The window is inclusive: 200 ms is 2000000 units and passes, 201
    // ms is 2010000 and does not.
    const int64_t clockNow = static_cast<int64_t>(KZPLAT::currentTime100ns());
    const int64_t ts = clockNow + c.offsetMs * 10000;
    ASSERT_TRUE(putMic(ts));
    ASSERT_EQ(recorder.mic.size(), 1u);
    EXPECT_EQ(recorder.mic[0].ts, uint64_t(c.replaced ? clockNow : ts)) << c.offsetMs;
    EXPECT_EQ(recorder.mic[0].kind, -1);
    EXPECT_EQ(recorder.mic[0].vad, -1);
  }
  EXPECT_EQ(logCount("bad timestamp detected, use systime as ts."), 2u);
}

// The bad-timestamp line: the first ten, every 50th below 1000, then every 500th.
TEST_F(GatewayAudioTest, BadTimestampLogIsThinned) {
  const int64_t far = 1;  // far from any clock reading
  // Both numbers are running totals. At 999 buffers the lines are the first 10 plus one for each
  // of 50, 100, ... 950, which is 10 + 19 = 29; buffer 1000 adds the 30th and 1500 the 31st.
  struct Step {
    int total;
    size_t lines;
  } steps[] = {{10, 10}, {11, 10}, {49, 10}, {50, 11}, {999, 29}, {1000, 30}, {1499, 30}, {1500, 31}};
  // Carried across the steps, so each step sends only the difference: going from 50 to 999 puts
  // 949 more buffers.
  int done = 0;
  for (const Step& s : steps) {
    for (; done < s.total; ++done) ASSERT_TRUE(putMic(far));
    EXPECT_EQ(logCount("bad timestamp detected"), s.lines) << s.total;
  }
  EXPECT_EQ(recorder.mic.size(), 1500u);  // every buffer is delivered
}

// Buffers less than 1 ms apart are logged and still delivered; a timestamp
// going back is not. Main, content and loopback keep their own last values.
TEST_F(GatewayAudioTest, AdjacentTimestampsPerPath) {
  const int64_t ts = static_cast<int64_t>(KZPLAT::currentTime100ns());
  ASSERT_TRUE(putMic(ts));
  ASSERT_TRUE(putMic(ts, true));
  ASSERT_TRUE(putLoopback(ts));
  EXPECT_EQ(logCount("same TS"), 0u);  // each path's first buffer

  // 10000 units make 1 ms, so 9999 is the largest gap that still counts as the same timestamp.
  ASSERT_TRUE(putMic(ts + 9999));
  EXPECT_EQ(logCount("DS_PutAudioData: same TS for two adjacent frames detected ts="), 1u);
  ASSERT_TRUE(putMic(ts + 5000));  // backwards
  EXPECT_EQ(logCount("same TS"), 1u);
  // This shows that the backwards timestamp was stored as the last one: from 5000 the gap is
  // exactly 10000 and nothing is logged, whereas from 9999 it would be 5001 and a line would
  // appear.
  ASSERT_TRUE(putMic(ts + 15000));  // 1 ms after the last
  EXPECT_EQ(logCount("same TS"), 1u);

  ASSERT_TRUE(putMic(ts, true));
  EXPECT_EQ(logCount("DS_PutAudioData: same TS for two adjacent frames detected[content] ts="), 1u);
  ASSERT_TRUE(putLoopback(ts));
  EXPECT_EQ(logCount("DS_PutLoopbackData: same TS for two adjacent frames detected ts="), 1u);
  // Four main and two content buffers share this list.
  EXPECT_EQ(recorder.mic.size(), 6u);
  EXPECT_EQ(recorder.loopback.size(), 2u);
}

// Microphone and loopback threads at once (ThreadSanitizer: the shared
// timestamp state is atomic).
TEST_F(GatewayAudioTest, MicrophoneAndLoopbackThreadsTogether) {
  constexpr int kBuffers = 300;
  auto feed = [&](bool loopback) {
    std::vector<uint8_t> data(960);
    for (int i = 0; i < kBuffers; ++i) {
      // Every third timestamp is 300 seconds ahead, far outside the 200 ms window, so each thread
      // sends 100 bad buffers out of 300.
      const int64_t ts = static_cast<int64_t>(KZPLAT::currentTime100ns()) + (i % 3 == 0 ? 3000000000ll : 0);
      if (loopback) {
        DS_PutLoopbackData("mic", 0, data.data(), 960, kMono48k, ts);
      } else {
        // Alternates content and main, so this thread touches both of their last-timestamp values
        // while the other thread uses the loopback one.
        DS_PutAudioData("mic", 0, i % 2 == 0, data.data(), 960, kMono48k, ts);
      }
    }
  };
  std::thread mic(feed, false);
  std::thread loop(feed, true);
  mic.join();
  loop.join();
  EXPECT_EQ(recorder.mic.size(), size_t(kBuffers));
  EXPECT_EQ(recorder.loopback.size(), size_t(kBuffers));
  // 200 bad buffers in all: 10 + 50, 100, 150, 200.
  EXPECT_EQ(logCount("bad timestamp detected"), 14u);
}

// --- Render pulls --------------------------------------------------------------------

namespace {

struct PcmSource : KZME::IAudioGetHandler {
  bool onGetData(const std::string&, float* buffer, uint32_t length, const PCMFormat& format) override {
    // The length is in bytes: the 32 bytes of the test's buffer make 8 floats, so checking out[7]
    // proves that the last one was filled.
    for (uint32_t i = 0; i < length / sizeof(float); ++i) buffer[i] = 0.25f;
    lastRate = format.sampleRate;
    return true;
  }
  bool onGetPeakMeters(KZME::PeakMeterList& meters) override {
    meters = {{3, 0.5f}, {9, 0.75f}};
    return true;
  }
  uint32_t lastRate = 0;
};

// Hands out a fresh frame per pull and keeps no reference to it.
struct FrameSource : KZME::IVideoGetHandler {
  bool onGetData(const std::string&, std::shared_ptr<KZPLAT::Sample>& sample) override {
    // More room is asked for than the 48 bytes written below, so the size of 48 the test expects
    // has to come from the data written and not from the allocation. 48 bytes are an 8 x 4 picture
    // at 12 bits per pixel.
    sample = KZME::createVideoSampleUnpooled(64);
    auto* param = sample->getParam<KZME::VideoSampleParam>();
    param->w = 8;
    param->h = 4;
    param->rotation = 3;
    const uint8_t pixels[48] = {9, 8, 7};
    sample->writeData(pixels, sizeof(pixels));
    return true;
  }
};

}  // namespace

// The render sources start the engine's shared threads, whose timed waits
// would count as waiters on a later test's manual clock: stopped after.
class GatewayRender : public ::testing::Test {
 protected:
  void SetUp() override {
    KZME::DeviceProxyRegistry::resetForTest();
    WinNMedia::resetGatewayForTest();
  }
  void TearDown() override {
    KZME::DeviceProxyRegistry::resetForTest();
    KZME::MESharedThreads::getInstance().stop();
    WinNMedia::resetGatewayForTest();
  }
};

TEST_F(GatewayRender, AudioAndPeakMeters) {
  PcmSource handler;
  const PCMFormat stereo = {PCM_FORMAT_IEEE_FLOAT, 44100, 2, 0x3, 32, 32};
  float out[8] = {};
  EXPECT_FALSE(DS_GetAudioData("spk", 1, stereo, sizeof(out), out));  // nothing registered
  ASSERT_TRUE(KZME::getAudioRenderSource(0, 1)->registerHandler("spk", &handler));
  ASSERT_TRUE(DS_GetAudioData("spk", 1, stereo, sizeof(out), out));
  EXPECT_EQ(out[7], 0.25f);
  EXPECT_EQ(handler.lastRate, 44100u);

  // DS_GetPeakMeters takes no key, unlike the audio pull above, so the handler is registered with
  // the key 0 source as well.
  ASSERT_TRUE(KZME::getAudioRenderSource(0, 0)->registerHandler("spk", &handler));
  std::map<uint32_t, float> meters = {{3, 0.1f}, {4, 0.2f}};
  DS_GetPeakMeters("spk", meters);
  // The handler's values are merged into the caller's map: 3 is overwritten, 4 is kept because the
  // handler does not report it, and 9 is added.
  EXPECT_EQ(meters, (std::map<uint32_t, float>{{3, 0.5f}, {4, 0.2f}, {9, 0.75f}}));
}

// A pulled frame lives until it is released (ASan), and only once.
TEST_F(GatewayRender, PulledFrameLivesUntilReleased) {
  uint8_t* plane = nullptr;
  uint32_t size = 0, width = 0, height = 0, rotation = 0;
  EXPECT_FALSE(DS_PullRenderFrame("remote", &plane, &size, &width, &height, &rotation));
  EXPECT_EQ(plane, nullptr);

  FrameSource handler;
  ASSERT_TRUE(KZME::getVideoRenderSource(0, 0)->registerHandler("remote", &handler, 0, 0, 0, 0, 0, 0));
  ASSERT_TRUE(DS_PullRenderFrame("remote", &plane, &size, &width, &height, &rotation));
  // Two frames are held at once, so the gateway has to track each by its plane address. Releasing
  // the first must leave the second readable, and releasing the first again must fail even though
  // another frame is still out.
  uint8_t* second = nullptr;
  ASSERT_TRUE(DS_PullRenderFrame("remote", &second, &size, &width, &height, &rotation));
  EXPECT_NE(second, plane);
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(width, 8u);
  EXPECT_EQ(height, 4u);
  EXPECT_EQ(rotation, 3u);
  EXPECT_EQ(plane[0] + plane[1] + plane[2], 24);  // still alive
  EXPECT_TRUE(DS_ReleaseRenderFrame(plane));
  EXPECT_FALSE(DS_ReleaseRenderFrame(plane));
  EXPECT_EQ(second[0], 9);
  EXPECT_TRUE(DS_ReleaseRenderFrame(second));
  // The handler is a local of this test, so it must leave the source before it goes out of scope.
  KZME::getVideoRenderSource(0, 0)->unRegisterHandler("remote");
}

// --- Captured video -----------------------------------------------------------------

TEST(GatewayVideo, CaptureFrameRecordTable) {
  int object = 0;
  // The second and third addresses are made up, so building the record must only store the
  // pointers and not read through them.
  void* planes[3] = {&object, reinterpret_cast<void*>(0x2000), reinterpret_cast<void*>(0x3000)};
  // The expected columns vary independently: memoryKind follows the buffer kind, with an unknown
  // kind treated as 0, and key is 2 for content and 0 otherwise. FourCC codes have their first
  // letter in the lowest byte, so 0x30323449 starts with 0x49, 'I'. In the rows not taken, the
  // last three columns are not read.
  struct Case {
    int32_t kind;
    uint32_t pixelFormat;
    bool content;
    bool taken;
    int32_t format;
    int32_t memoryKind;
    int32_t key;
  } cases[] = {
      {0, 0x30323449, false, true, 6, 0, 0},  // 'I420'
      {0, 0x32595559, true, true, 4, 0, 2},   // 'YUY2'
      {1, 0x3231564E, false, true, 8, 4, 0},  // 'NV12', Media Foundation sample
      {2, 20, true, true, 1, 3, 2},           // RGB24, DirectShow sample
      {7, 22, false, true, 3, 0, 0},          // RGB32, unknown kind
      {0, 0x41424752, false, false, 0, 0, 0},  // 'RGBA'
      {0, 21, false, false, 0, 0, 0},          // A8R8G8B8
  };
  for (const Case& c : cases) {
    KZME::VideoCaptureFrame frame;
    frame.captureFlag = 9;  // overwritten when taken
    int32_t key = -1;
    const bool taken = WinNMedia::makeCaptureFrame(c.kind, c.pixelFormat, c.content, planes[0], 640, planes[1], 320,
                                                   planes[2], 321, 640, 360, 123456, &frame, &key);
    ASSERT_EQ(taken, c.taken) << c.pixelFormat;
    if (!taken) {
      // A refused format must leave both outputs alone, which the starting values -1 and 9 make
      // visible.
      EXPECT_EQ(key, -1);
      EXPECT_EQ(frame.captureFlag, 9);
      continue;
    }
    EXPECT_EQ(frame.format, c.format);
    EXPECT_EQ(frame.memoryKind, c.memoryKind);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(frame.plane0, planes[0]);
    EXPECT_EQ(frame.plane2, planes[2]);
    EXPECT_EQ(frame.stride1, 320);
    EXPECT_EQ(frame.stride2, 321);
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 360);
    EXPECT_EQ(frame.sarW, 1);
    EXPECT_EQ(frame.sarH, 1);
    EXPECT_EQ(frame.captureTime, 123456u);
    EXPECT_EQ(frame.presentTime, 0u);
    EXPECT_EQ(frame.rotation, 0);
    EXPECT_EQ(frame.captureFlag, 0);
    // The length is width times height, 230400, whatever the format; it is not the picture's byte
    // count, which for I420 would be 345600.
    EXPECT_EQ(frame.length, 640u * 360u);
  }
}

namespace {
struct VideoRecorder : KZME::IVideoPutHandler {
  // Each frame is flattened into one string, so a single vector comparison checks the id, size,
  // format, time and number of frames together.
  void onPutData(const std::string& id, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    auto* p = sample->getParam<KZME::VideoSampleParam>();
    frames.push_back(id + " " + std::to_string(p->w) + "x" + std::to_string(p->h) + " fmt" + std::to_string(p->fmt) +
                     " pts" + std::to_string(p->pts_ms));
  }
  std::vector<std::string> frames;
};
}  // namespace

// System-memory frames reach the camera sink, or the content sink when the
// content flag is set; a format the engine does not take reaches neither.
TEST(GatewayVideo, DeliversToCameraOrContentSink) {
  KZME::DeviceProxyRegistry::resetForTest();
  QuietService service;
  VideoRecorder camera, content;
  KZME::VideoCaptureSink* cameraSink = KZME::getVideoCaptureSink(0, 0);
  // Key 2 is the one makeCaptureFrame picks for content.
  KZME::VideoCaptureSink* contentSink = KZME::getVideoCaptureSink(0, 2);
  cameraSink->setCallback(&service);
  contentSink->setCallback(&service);
  ASSERT_TRUE(cameraSink->registerHandler("cam", &camera, 16, 16, 15));
  ASSERT_TRUE(contentSink->registerHandler("share", &content, 16, 16, 15));

  std::vector<uint8_t> i420(16 * 16 * 3 / 2, 0x80);
  // A 16 x 16 I420 picture is 256 luma bytes followed by two 8 x 8 chroma planes of 64 bytes, 384
  // in all.
  uint8_t* y = i420.data();
  uint8_t* u = y + 256;
  uint8_t* v = u + 64;
  EXPECT_TRUE(WinNMedia::deliverVideoFrame(0, 0x30323449, "cam", false, y, 16, u, 8, v, 8, 16, 16, 1000));
  EXPECT_TRUE(WinNMedia::deliverVideoFrame(0, 0x30323449, "share", true, y, 16, u, 8, v, 8, 16, 16, 2000));
  // As RGBA this picture would need 64 x 16 = 1024 bytes, more than the 384 there are, so it must
  // be refused before any pixel is read. Had it been delivered, a second entry with pts3000 would
  // show up in camera.frames.
  EXPECT_FALSE(WinNMedia::deliverVideoFrame(0, 0x41424752, "cam", false, y, 64, nullptr, 0, nullptr, 0, 16, 16, 3000));
  // Checked with no wait after the calls, so delivery must be finished by the time
  // deliverVideoFrame returns.
  EXPECT_EQ(camera.frames, std::vector<std::string>{"cam 16x16 fmt6 pts1000"});
  EXPECT_EQ(content.frames, std::vector<std::string>{"share 16x16 fmt6 pts2000"});
  // The recorders and the service are locals, so the handlers are removed and the registry is
  // reset before they are destroyed.
  cameraSink->unregisterHandler("cam");
  contentSink->unregisterHandler("share");
  KZME::DeviceProxyRegistry::resetForTest();
}
