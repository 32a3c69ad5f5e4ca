#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/IVideoCaptureDevice.h"
#include "media_engine/src/DeviceProxy/StreamingCapture.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/tests/FfmpegPeer.h"

namespace KZME {
namespace {

using KZPLAT::test::runCommand;
using KZPLAT::test::waitUntil;

// Records what the device reports; the device calls from its own queue.
class CaptureRecorder : public IVideoCaptureDeviceCallbacks {
 public:
  void onVideoFrame(const VideoCaptureFrame* frame) override {
    // The packed I420 picture, hashed as ffmpeg's framemd5 hashes it.
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    const uint8_t* planes[3] = {static_cast<const uint8_t*>(frame->plane0), static_cast<const uint8_t*>(frame->plane1),
                                static_cast<const uint8_t*>(frame->plane2)};
    const int strides[3] = {frame->stride0, frame->stride1, frame->stride2};
    for (int p = 0; p < 3; ++p) {
      const int width = p == 0 ? frame->width : (frame->width + 1) / 2;
      const int height = p == 0 ? frame->height : (frame->height + 1) / 2;
      for (int row = 0; row < height; ++row) av_md5_update(md5, planes[p] + row * strides[p], width);
    }
    uint8_t digest[16];
    av_md5_final(md5, digest);
    av_free(md5);
    char text[33];
    for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    std::lock_guard<std::mutex> lock(_lock);
    _hashes.emplace_back(text);
    _formatsOk = _formatsOk && frame->format == 6 && frame->sarW == 1 && frame->sarH == 1 &&
                 frame->length == static_cast<uint32_t>(frame->height * frame->stride0 * 3 / 2) &&
                 frame->presentTime == 0 && frame->memoryKind == 0;
    _captureTimes.push_back(frame->captureTime);
  }
  void onStateChanged(int32_t state) override {
    std::lock_guard<std::mutex> lock(_lock);
    _states.push_back(state);
  }

  size_t frames() {
    std::lock_guard<std::mutex> lock(_lock);
    return _hashes.size();
  }
  std::vector<std::string> hashes() {
    std::lock_guard<std::mutex> lock(_lock);
    return _hashes;
  }
  std::vector<int32_t> states() {
    std::lock_guard<std::mutex> lock(_lock);
    return _states;
  }
  bool formatsOk() {
    std::lock_guard<std::mutex> lock(_lock);
    return _formatsOk;
  }
  // Waits (bounded) until `count` states have been reported.
  bool waitForStates(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return waitUntil([&] { return states().size() >= count; }, bound);
  }

 private:
  std::mutex _lock;
  std::vector<std::string> _hashes;
  std::vector<uint64_t> _captureTimes;
  std::vector<int32_t> _states;
  bool _formatsOk = true;
};

bool ffmpeg(const std::string& args) {
  return runCommand("ffmpeg -nostdin -loglevel error -y " + args + " >/dev/null 2>&1") == 0;
}

// The media files of the tests, each made by ffmpeg on its first use in
// the process (an empty path when ffmpeg failed).
std::string fixture(const std::string& name) {
  static KZPLAT::test::TempDir dir("capture");
  static std::mutex lock;
  static std::map<std::string, bool> made;
  const std::string video = "-f lavfi -i testsrc2=size=176x144:rate=25 ";
  const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000 ";
  const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
  const std::map<std::string, std::string> recipes = {
      // H.264 with B-frames (decoder delay) and AAC.
      {"av.mp4", video + tone + "-t 1 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac"},
      {"audio.m4a", tone + "-t 1 -c:a aac"},
      {"mjpeg.mkv", video + tone + "-t 1 -c:v mjpeg -c:a pcm_s16le"},
      {"subs.mkv", "-i " + dir.file("subs.srt")},
      {"video.mkv", video + "-t 1 " + x264},
      // Both streams start at 0, and neither decoder holds frames back.
      {"equal.mkv", video + tone + "-t 1 -c:v rawvideo -pix_fmt yuv420p -c:a pcm_s16le"},
      // A 2 s jump in the timestamps after the fifth picture.
      {"jump.mkv", video + "-frames:v 10 " + x264 + "-vf setpts='PTS+if(gte(N\\,5)\\,2/TB\\,0)' -fps_mode passthrough"},
  };
  const std::string path = dir.file(name);
  std::lock_guard<std::mutex> guard(lock);
  auto recipe = recipes.find(name);
  if (recipe == recipes.end()) return path;  // a file that does not exist
  auto done = made.find(name);
  if (done == made.end()) {
    if (name == "subs.mkv") std::ofstream(dir.file("subs.srt")) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
    done = made.emplace(name, ffmpeg(recipe->second + " " + path)).first;
  }
  return done->second ? path : std::string();
}

class StreamingCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rtppeer::peerHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg missing");
  }

  std::unique_ptr<StreamingCapture> makeDevice(const std::string& url) {
    EXPECT_FALSE(url.empty());
    auto device = std::make_unique<StreamingCapture>(&recorder);
    device->setUrl(url);
    return device;
  }

  // Plays `url` on the manual clock to its end, far faster than real time.
  void playToEnd(const std::string& url, bool muted = false) {
    ASSERT_FALSE(url.empty());
    KZPLAT::ManualClock clock;
    auto device = makeDevice(url);
    device->setOutputMuted(muted);
    device->start();
    device->settleForTest();
    clock.advanceMs(100000);
    ASSERT_TRUE(recorder.waitForStates(1));
    device->settleForTest();
  }

  CaptureRecorder recorder;
};

std::vector<std::string> ffmpegFrameHashes(const std::string& path) {
  return rtppeer::peerFrameMd5Column(KZPLAT::test::commandOutput(
      "ffmpeg -nostdin -loglevel error -i " + path + " -map 0:v -fps_mode passthrough -pix_fmt yuv420p -f framemd5 - 2>/dev/null"));
}

TEST_F(StreamingCaptureTest, FramesMatchFfmpegAndEndTwiceWithFour) {
  const std::string path = fixture("av.mp4");
  playToEnd(path);
  const std::vector<std::string> expected = ffmpegFrameHashes(path);
  ASSERT_EQ(25u, expected.size());
  EXPECT_EQ(expected, recorder.hashes());
  EXPECT_TRUE(recorder.formatsOk());
  EXPECT_EQ((std::vector<int32_t>{4, 4}), recorder.states());
}

// A video graph that yields two pictures, the two fields, per decoded one.
int buildFieldSplittingGraph(const DecodeFilterChain& chain, const AVCodecContext* decoder, AVRational timeBase,
                             const char*) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  *chain.graph = graph;
  if (!graph) return AVERROR(ENOMEM);
  char args[256];
  snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=1/1", decoder->width,
           decoder->height, decoder->pix_fmt, timeBase.num, timeBase.den);
  int ret = avfilter_graph_create_filter(chain.source, avfilter_get_by_name("buffer"), "in", args, nullptr, graph);
  if (ret >= 0) {
    ret = avfilter_graph_create_filter(chain.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph);
  }
  if (ret < 0) return ret;
  const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P};
  ret = av_opt_set_bin(*chain.sink, "pix_fmts", reinterpret_cast<const uint8_t*>(formats), sizeof formats,
                       AV_OPT_SEARCH_CHILDREN);
  if (ret < 0) return ret;
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  if (outputs && inputs) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = *chain.source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = *chain.sink;
    ret = avfilter_graph_parse_ptr(graph, "separatefields", &inputs, &outputs, nullptr);
    if (ret >= 0) ret = avfilter_graph_config(graph, nullptr);
  } else {
    ret = AVERROR(ENOMEM);
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  return ret;
}

// Every picture a graph yields is delivered, not just the last of those that
// one decoded picture gave.
TEST_F(StreamingCaptureTest, EveryPictureOfTheGraphIsDelivered) {
  const std::string path = fixture("video.mkv");
  ASSERT_FALSE(path.empty());
  {
    KZPLAT::ManualClock clock;
    auto device = makeDevice(path);
    device->setVideoGraphBuilderForTest(buildFieldSplittingGraph);
    device->start();
    device->settleForTest();
    clock.advanceMs(100000);
    ASSERT_TRUE(recorder.waitForStates(1));
    device->settleForTest();
  }
  const std::vector<std::string> expected = rtppeer::peerFrameMd5Column(KZPLAT::test::commandOutput(
      "ffmpeg -nostdin -loglevel error -i " + path +
      " -map 0:v -vf separatefields -fps_mode passthrough -pix_fmt yuv420p -f framemd5 - 2>/dev/null"));
  ASSERT_EQ(50u, expected.size());
  EXPECT_EQ(expected, recorder.hashes());
  EXPECT_EQ((std::vector<int32_t>{4, 4}), recorder.states());
}

TEST_F(StreamingCaptureTest, InputsWithoutPlayableVideo) {
  struct Case {
    const char* file;
    std::vector<int32_t> states;
  };
  const Case cases[] = {
      {"audio.m4a", {4, 4}},  // audio is consumed in time order, then the end
      {"mjpeg.mkv", {4, 4}},  // Motion JPEG video counts as none
      {"subs.mkv", {2}},      // neither video nor audio: the open fails
      {"missing.mp4", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CaptureRecorder fresh;
    {
      KZPLAT::ManualClock clock;
      StreamingCapture device(&fresh);
      device.setUrl(fixture(c.file));
      device.start();
      device.settleForTest();
      clock.advanceMs(100000);
      ASSERT_TRUE(fresh.waitForStates(c.states.size()));
      device.settleForTest();
    }
    EXPECT_EQ(c.states, fresh.states());
    EXPECT_EQ(0u, fresh.frames());
  }
}

// Packets the decoder refuses as invalid are dropped one by one; playing
// goes on to the end.
TEST_F(StreamingCaptureTest, CorruptPacketsAreDropped) {
  KZPLAT::test::TempDir dir("corrupt");
  const std::string path = dir.file("bad.aac");
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a aac -f adts " + path));
  std::string bytes = KZPLAT::test::readFile(path);
  // Scrambles the payload of every third ADTS frame, keeping its header.
  size_t frames = 0;
  for (size_t at = 0; at + 7 <= bytes.size(); ++frames) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    ASSERT_EQ(0xFF, b(0));
    const size_t length = ((b(3) & 3u) << 11) | (b(4) << 3) | (b(5) >> 5);
    ASSERT_GE(length, 7u);
    if (frames % 3 == 1) {
      for (size_t k = at + 7; k < at + length && k < bytes.size(); ++k) bytes[k] = static_cast<char>(bytes[k] * 37 + 11);
    }
    at += length;
  }
  std::ofstream(path, std::ios::binary) << bytes;
  KZPLAT::LogCapture log;
  playToEnd(path);
  EXPECT_GE(log.count("packet dropped"), frames / 3 - 1);
  EXPECT_EQ((std::vector<int32_t>{4, 4}), recorder.states());
}

TEST_F(StreamingCaptureTest, MutedOutputStillAdvancesToTheEnd) {
  playToEnd(fixture("video.mkv"), true);
  EXPECT_EQ(0u, recorder.frames());
  EXPECT_EQ((std::vector<int32_t>{4, 4}), recorder.states());
}

TEST_F(StreamingCaptureTest, PacingOnTheClock) {
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture log;
  auto device = makeDevice(fixture("video.mkv"));
  device->start();
  device->settleForTest();
  EXPECT_EQ(1u, recorder.frames());  // the first frame goes at once
  clock.advanceMs(39);
  device->settleForTest();
  EXPECT_EQ(1u, recorder.frames());
  clock.advanceMs(1);
  device->settleForTest();
  EXPECT_EQ(2u, recorder.frames());
  // Late by ten frames: they follow one another without waiting.
  EXPECT_FALSE(log.contains("<= 0"));
  clock.advanceMs(400);
  EXPECT_TRUE(waitUntil([&] { return recorder.frames() >= 12; }));
  device->settleForTest();
  EXPECT_EQ(12u, recorder.frames());
  EXPECT_TRUE(log.contains("<= 0"));
  clock.advanceMs(39);
  device->settleForTest();
  EXPECT_EQ(12u, recorder.frames());
  device->stop();
  ASSERT_TRUE(recorder.waitForStates(1));
  device->stop();
  ASSERT_TRUE(recorder.waitForStates(2));
  EXPECT_EQ((std::vector<int32_t>{1, 1}), recorder.states());
  // A step still pending from the stopped run does nothing.
  clock.advanceMs(1000);
  device->settleForTest();
  EXPECT_EQ(12u, recorder.frames());
}

TEST_F(StreamingCaptureTest, AWaitAboveASecondBecomesTenMs) {
  KZPLAT::ManualClock clock;
  auto device = makeDevice(fixture("jump.mkv"));
  device->start();
  device->settleForTest();
  for (int i = 0; i < 4; ++i) {
    clock.advanceMs(40);
    device->settleForTest();
  }
  ASSERT_EQ(5u, recorder.frames());
  // The sixth frame is 2 s later in media time: it comes after 10 ms.
  clock.advanceMs(9);
  device->settleForTest();
  EXPECT_EQ(5u, recorder.frames());
  clock.advanceMs(1);
  device->settleForTest();
  EXPECT_EQ(6u, recorder.frames());
}

TEST_F(StreamingCaptureTest, AudioGoesFirstAtEqualTimes) {
  KZPLAT::ManualClock clock;
  auto device = makeDevice(fixture("equal.mkv"));
  device->start();
  device->settleForTest();
  // Both streams start at 0: the audio frame goes first, and the first
  // picture follows 60 ms later.
  EXPECT_EQ(0u, recorder.frames());
  clock.advanceMs(59);
  device->settleForTest();
  EXPECT_EQ(0u, recorder.frames());
  // The picture is due now; on a loaded machine its decode may still be
  // running, so allow a few more settled steps before it shows.
  for (int step = 0; step < 50 && recorder.frames() == 0; ++step) {
    clock.advanceMs(1);
    device->settleForTest();
  }
  EXPECT_EQ(1u, recorder.frames());
}

// A new start while playing (and a stop in between) leaves exactly one
// playback loop: pictures keep their one-per-40-ms pace.
TEST_F(StreamingCaptureTest, RestartLeavesOneLoop) {
  KZPLAT::ManualClock clock;
  auto device = makeDevice(fixture("video.mkv"));
  device->start();
  device->settleForTest();
  clock.advanceMs(20);
  device->stop();
  device->start();
  device->settleForTest();
  EXPECT_EQ(2u, recorder.frames());
  clock.advanceMs(20);  // the first run's step would be due now
  device->settleForTest();
  EXPECT_EQ(2u, recorder.frames());
  clock.advanceMs(20);
  device->settleForTest();
  EXPECT_EQ(3u, recorder.frames());
  EXPECT_EQ((std::vector<int32_t>{1}), recorder.states());
}

TEST_F(StreamingCaptureTest, DestroyedWhilePlaying) {
  KZPLAT::ManualClock clock;
  {
    auto device = makeDevice(fixture("av.mp4"));
    device->start();
    device->settleForTest();
    clock.advanceMs(100);
    EXPECT_TRUE(waitUntil([&] { return recorder.frames() > 0; }));
  }
  // Everything was released without a report (the leak check of the
  // sanitizer build sees the rest).
  EXPECT_TRUE(recorder.states().empty());
}

TEST(StreamingCaptureOptions, ByUrlPrefix) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* url;
    Options options;
  };
  const Case cases[] = {
      {"rtmp://h/live/s", {{"rw_timeout", "6000000"}}},
      {"http://h/s.ts", {{"timeout", "6000000"}}},
      {"rtsp://h/s", {{"timeout", "6000000"}, {"rtsp_transport", " tcp"}}},
      {"RTSP://h/s", {}},  // the prefix test is case-sensitive
      {"https://h/s", {}},
      {"/tmp/file.mp4", {}},
      {"rtsp", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.options, StreamingCapture::inputOptionsFor(c.url)) << c.url;

  CaptureRecorder recorder;
  EXPECT_EQ(nullptr, createStreamingCapture(0, &recorder));
  std::unique_ptr<IVideoCaptureDevice> device(createStreamingCapture(1, &recorder));
  EXPECT_NE(nullptr, device);
}

// Whether a TCP socket listens on the loopback port (read from /proc, so
// that the single-connection server is not used up by the check).
bool isListening(uint16_t port) {
  char wanted[16];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  std::istringstream lines(KZPLAT::test::readFile("/proc/net/tcp"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

uint16_t unusedTcpPort() {
  uint16_t port = 0;
  const int fd = KZPLAT::test::bindLoopback(SOCK_STREAM, &port, false);
  if (fd >= 0) ::close(fd);
  return port;
}

class StreamingCaptureNetworkTest : public StreamingCaptureTest {
 protected:
  // Serves the H.264 + AAC fixture in real time from ffmpeg listening on a
  // loopback port, plays it and returns the states reported.
  void playFromServer(const std::string& format, const std::string& scheme, const std::string& path) {
    const uint16_t port = unusedTcpPort();
    ASSERT_NE(0, port);
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(port) + path;
    const std::string source = fixture("av.mp4");
    ASSERT_FALSE(source.empty());
    std::thread server([&] { ffmpeg("-re -i " + source + " -c copy -f " + format + " -listen 1 " + url); });
    ASSERT_TRUE(waitUntil([&] { return isListening(port); }));
    {
      StreamingCapture device(&recorder);
      device.setUrl(url);
      device.start();
      EXPECT_TRUE(recorder.waitForStates(1));
      device.settleForTest();
    }
    server.join();
  }
};

TEST_F(StreamingCaptureNetworkTest, RtmpStreamPlaysAndEnds) {
  playFromServer("flv", "rtmp", "/live/s");
  EXPECT_GT(recorder.frames(), 20u);
  ASSERT_FALSE(recorder.states().empty());
  EXPECT_EQ(4, recorder.states().front());
}

TEST_F(StreamingCaptureNetworkTest, HttpTransportStreamPlaysAndEnds) {
  playFromServer("mpegts", "http", "/s.ts");
  EXPECT_GT(recorder.frames(), 20u);
  ASSERT_FALSE(recorder.states().empty());
  EXPECT_EQ(4, recorder.states().front());
}

TEST_F(StreamingCaptureNetworkTest, ClosedPortFails) {
  StreamingCapture device(&recorder);
  device.setUrl("rtmp://127.0.0.1:" + std::to_string(unusedTcpPort()) + "/live/s");
  device.start();
  ASSERT_TRUE(recorder.waitForStates(1));
  device.settleForTest();
  EXPECT_EQ((std::vector<int32_t>{2}), recorder.states());
}

}  // namespace
}  // namespace KZME
