// Video capture sink, render sources and audio endpoints: request planning,
// routing and pacing, conversion, input checks and handler lifetimes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Sample.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/SharedPool.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSinkImp.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"

using namespace KZME;

namespace {

// Stands for the service: records every call as one line.
class RecordingService : public IVideoCaptureSourceCallback,
                         public IVideoRenderSourceCallback,
                         public IAudioCaptureSourceCallback,
                         public IAudioRenderSourceCallback {
 public:
  // The rate goes through a stream, so a whole rate prints without decimals: 15 gives "@15".
  // std::to_string would give "@15.000000" and match none of the expected lines.
  void onVideoSourceRequested(const std::string& id, int32_t key, uint32_t w, uint32_t h, float fps) override {
    std::ostringstream line;
    line << "req " << id << " " << key << " " << w << "x" << h << "@" << fps;
    add(line.str());
  }
  void onVideoSourceReleased(const std::string& id, int32_t key) override {
    add("rel " + id + " " + std::to_string(key));
  }
  void onVideoInputException(int32_t key, bool noInput) override {
    add("input " + std::to_string(key) + " " + (noInput ? "none" : "ok"));
  }
  // Of the six values only the first and the last are recorded. VideoRenderSource registers 1 to 6
  // and so expects "1 6", which would show a shifted argument list.
  void onVideoSinkRequested(const std::string& id, int32_t key, int32_t v1, int32_t, int32_t, int32_t, int32_t,
                            int32_t v6) override {
    add("sinkreq " + id + " " + std::to_string(key) + " " + std::to_string(v1) + " " + std::to_string(v6));
  }
  void onVideoSinkReleased(const std::string& id, int32_t key) override {
    add("sinkrel " + id + " " + std::to_string(key));
  }
  void onVideoFrameReady(const std::string& id, int32_t, const std::shared_ptr<KZPLAT::Sample>&, uint32_t w,
                         uint32_t h, uint64_t pts, int32_t fmt) override {
    add("frame " + id + " " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(pts) + " " +
        std::to_string(fmt));
  }
  void onAudioSourceRequested(const std::string& id, int32_t key) override {
    add("areq " + id + " " + std::to_string(key));
  }
  void onAudioSourceReleased(const std::string& id, int32_t key) override {
    add("arel " + id + " " + std::to_string(key));
  }
  void onAudioInputException(int32_t key, bool noInput) override {
    add("ainput " + std::to_string(key) + " " + std::to_string(noInput));
  }
  void onAudioSinkRequested(const std::string& id, int32_t key) override {
    add("sinkareq " + id + " " + std::to_string(key));
  }
  void onAudioSinkReleased(const std::string& id, int32_t key) override {
    add("sinkarel " + id + " " + std::to_string(key));
  }

  // Swaps the log out under the lock, so each call returns only the lines added since the one
  // before. Tests also call it and drop the result, to clear set-up lines before the step they
  // check.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(_lock);
    std::vector<std::string> out;
    out.swap(_calls);
    return out;
  }

 private:
  // The lock is needed because announces can arrive on another thread than the one calling take(),
  // such as the input check running on the shared queue.
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(_lock);
    _calls.push_back(line);
  }
  std::mutex _lock;
  std::vector<std::string> _calls;
};

// Keeps a reference to each sample it gets, so pictures stay alive until samples is cleared; the
// pool tests depend on that. It has no lock, so frames must be put on the thread that reads the
// vectors.
struct RecordingHandler : IVideoPutHandler {
  void onPutData(const std::string& id, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    ids.push_back(id);
    samples.push_back(sample);
  }
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<KZPLAT::Sample>> samples;
};

// Packs the width into the high 32 bits and the height into the low ones: 640x360 gives 640 * 2^32
// + 360 = 2748779069800. The parameters are 64-bit because shifting a 32-bit value by 32 is
// undefined.
std::string sizeId(uint64_t w, uint64_t h) { return "video_" + std::to_string(w << 32 | h); }

// A packed I420 frame of w x h whose luma bytes carry the counter.
struct I420Frame {
  // The plane pointers in record point into this vector. The frame must therefore outlive the
  // putFrame call, and a copied I420Frame would still point at the bytes of the one it was copied
  // from.
  std::vector<uint8_t> bytes;
  VideoCaptureFrame record;
  I420Frame(uint16_t w, uint16_t h, uint64_t ts, uint8_t counter) {
    // The size is the picture plus one spare row of w bytes: 16x16 gives 384 + 16 = 400. The
    // chroma planes then start at 256 and 320, and their bytes carry the counter too.
    bytes.assign(size_t(w) * h * 3 / 2 + w, counter);
    record.plane0 = bytes.data();
    record.stride0 = w;
    record.plane1 = bytes.data() + size_t(w) * h;
    record.stride1 = w / 2;
    record.plane2 = bytes.data() + size_t(w) * h + size_t(w / 2) * (h / 2);
    record.stride2 = w / 2;
    record.width = w;
    record.height = h;
    record.captureTime = ts;
    record.format = kPixelFormatI420;
  }
};

// Moves the manual clock one input-check period on and returns once the
// timers that fell due ran on "MESharedThread".
void runInputCheckPeriod(KZPLAT::ManualClock& clock) {
  KZPLAT::WorkQueue& queue = MESharedThreads::getInstance().getSharedQueue();
  // Must match the sinks' input-check period. A shorter step would leave the check not yet due,
  // and the tests would read the state too early.
  clock.advanceMs(5000);
  queue.settleTimersForTest();
  struct Noop {
    void run() {}
  } noop;
  // The job does nothing; waiting for it is the point. It runs behind timer work queued before it,
  // so the results of the checks can be read once this returns.
  KZPLAT_POST_AND_WAIT(queue, false, &noop, &Noop::run);
}

}  // namespace

// Each row: the mode, a sequence of handler changes, and the exact calls the
// service hears after each change. Releases always come before requests.
TEST(VideoCaptureSinkTest, RequestPlanningPerMode) {
  RecordingService service;
  // One change and what it must cause. An empty calls list is a check too: the service must hear
  // nothing. For 'x' the size and rate are not used, hence the zeros.
  struct Step {
    char op;  // 'r' register, 'u' update, 'x' unregister
    const char* id;
    uint32_t w, h;
    float fps;
    std::vector<std::string> calls;
  };
  struct Case {
    const char* name;
    int mode;
    std::vector<Step> steps;
  };
  const std::string vid640 = sizeId(640, 360);
  // In mode 1 "a" asks for 1280x720@30 and still gets 640x360@15, and only the last handler to
  // leave causes a release. In mode 3 a changed rate repeats the request under the same id without
  // a release: "b" leaving takes 640x360 from 25 back to 15. When "c" moves to 640x360@10 its old
  // size is released, and nothing new is requested because "a" already holds 15.
  const std::vector<Case> cases = {
      {"mode 1: one fixed request while any consumer exists",
       1,
       {{'r', "a", 1280, 720, 30, {"req video_capture_pool 0 640x360@15"}},
        {'r', "b", 320, 180, 15, {}},
        {'u', "b", 1920, 1080, 30, {}},
        {'x', "a", 0, 0, 0, {}},
        {'x', "b", 0, 0, 0, {"rel video_capture_pool 0"}}}},
      {"mode 2: the largest size and rate, release before the new request",
       2,
       {{'r', "a", 320, 180, 15, {"req video_capture_pool 0 320x180@15"}},
        {'r', "b", 1280, 720, 30, {"rel video_capture_pool 0", "req video_capture_pool 0 1280x720@30"}},
        {'r', "c", 1280, 1080, 30, {"rel video_capture_pool 0", "req video_capture_pool 0 1280x1080@30"}},
        {'r', "d", 320, 180, 15, {}},
        {'x', "c", 0, 0, 0, {"rel video_capture_pool 0", "req video_capture_pool 0 1280x720@30"}},
        {'x', "a", 0, 0, 0, {}},
        {'x', "b", 0, 0, 0, {"rel video_capture_pool 0", "req video_capture_pool 0 320x180@15"}},
        {'x', "d", 0, 0, 0, {"rel video_capture_pool 0"}}}},
      {"mode 3: one request per size at its largest rate",
       3,
       {{'r', "a", 640, 360, 15, {"req " + vid640 + " 0 640x360@15"}},
        {'r', "b", 640, 360, 25, {"req " + vid640 + " 0 640x360@25"}},
        {'r', "c", 1280, 720, 30, {"req " + sizeId(1280, 720) + " 0 1280x720@30"}},
        {'x', "b", 0, 0, 0, {"req " + vid640 + " 0 640x360@15"}},
        {'u', "c", 640, 360, 10, {"rel " + sizeId(1280, 720) + " 0"}},
        {'x', "c", 0, 0, 0, {}},
        {'x', "a", 0, 0, 0, {"rel " + vid640 + " 0"}}}},
  };
  // One handler serves all ids, as no frames flow here. It must be the same object for 'r' and
  // 'u', because an update that names another handler is refused.
  RecordingHandler handler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new sink, with the mode set before the first handler: a sink that has
    // handlers keeps its mode. The callback must also come first, since registering without one is
    // refused.
    VideoCaptureSinkImp sink(0, 0);
    sink.setMode(c.mode);
    sink.setCallback(&service);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      bool ok = s.op == 'r'   ? sink.registerHandler(s.id, &handler, s.w, s.h, s.fps)
                : s.op == 'u' ? sink.updateHandler(s.id, &handler, s.w, s.h, s.fps)
                              : sink.unregisterHandler(s.id);
      EXPECT_TRUE(ok);
      // Taking the log after each step ties the calls to the step that caused them, and comparing
      // whole vectors checks their order as well.
      EXPECT_EQ(service.take(), s.calls);
    }
    // Each case ends with its last handler leaving, so no request may be left open.
    EXPECT_FALSE(sink.isRequested());
  }
}

// The default request size, the media-file sink (no mode 1 or 2 requests,
// its own mode 3 ids), and a sink without callback.
TEST(VideoCaptureSinkTest, RequestSizeMediaFileAndNoCallback) {
  RecordingService service;
  RecordingHandler handler;
  VideoCaptureSinkImp sink(0, 0);
  EXPECT_FALSE(sink.registerHandler("a", &handler, 640, 360, 15));  // no callback yet
  sink.setCallback(&service);
  sink.setDefaultRequestSize(1280, 720);
  // The same id registers now, so the refused attempt above left no entry behind.
  ASSERT_TRUE(sink.registerHandler("a", &handler, 640, 360, 15));
  // A new sink is in mode 1, where the request size is fixed. The default size replaces it, the
  // handler's 640x360 is still ignored and the rate stays 15.
  EXPECT_EQ(service.take(), std::vector<std::string>{"req video_capture_pool 0 1280x720@15"});

  VideoCaptureSinkImp file(0, kSourceKeyMediaFile);
  file.setCallback(&service);
  ASSERT_TRUE(file.registerHandler("a", &handler, 640, 360, 15));
  EXPECT_TRUE(service.take().empty());
  // The handler has to leave before setMode(3), because the mode does not change while one is
  // registered.
  ASSERT_TRUE(file.unregisterHandler("a"));
  file.setMode(3);
  ASSERT_TRUE(file.registerHandler("a", &handler, 640, 360, 15));
  // The size is packed as in sizeId, but the id has its own prefix, so a file and a camera of
  // equal size do not share an id. The 1 after it is the source key.
  EXPECT_EQ(service.take(),
            std::vector<std::string>{"req media_file_video_" + std::to_string(640ull << 32 | 360) + " 1 640x360@15"});
}

// Every refusal a caller can reach leaves the sink as it was.
TEST(VideoCaptureSinkTest, RefusalsChangeNothing) {
  RecordingService service;
  RecordingHandler handler, other;
  VideoCaptureSinkImp sink(0, 0);
  sink.setCallback(&service);
  ASSERT_TRUE(sink.registerHandler("a", &handler, 640, 360, 15));
  // Drops the line of the valid registration, so the empty log checked below speaks for the
  // refusals alone.
  service.take();
  EXPECT_FALSE(sink.registerHandler("a", &other, 1280, 720, 30));
  EXPECT_FALSE(sink.updateHandler("a", &other, 1280, 720, 30));
  EXPECT_FALSE(sink.updateHandler("b", &handler, 1280, 720, 30));
  EXPECT_FALSE(sink.unregisterHandler("b"));
  sink.setMode(3);
  // setMode has no return value to check here; with a handler registered it simply leaves the mode
  // at 1.
  EXPECT_EQ(sink.getMode(), 1);
  EXPECT_TRUE(service.take().empty());

  I420Frame frame(16, 16, 1000, 7);
  frame.record.format = 0;
  EXPECT_FALSE(sink.putFrame("video_capture_pool", frame.record));
  EXPECT_TRUE(handler.ids.empty());
  // The unknown format is turned away before the frame is counted, so a refused frame does not
  // show up in the input statistics.
  EXPECT_EQ(sink.getStatistics().inputCount, 0u);
  // The first handler still gets frames.
  I420Frame good(16, 16, 1000, 7);
  // This frame has the same capture time, 1000, as the refused one. It passes, so the refused
  // frame did not move the pacing forward either.
  EXPECT_TRUE(sink.putFrame("video_capture_pool", good.record));
  EXPECT_EQ(handler.ids, std::vector<std::string>{"a"});
}

// The dummy request lives on the sink that took it, whichever sink turns it off.
TEST(VideoCaptureSinkTest, DummyRequestIsReleasedOnItsOwnSink) {
  RecordingService service;
  DeviceProxyRegistry::resetForTest();
  // The different source keys, 0 and 2, show in the recorded lines which sink made a call. Neither
  // sink knows the other, yet the second sees that the dummy request is held, so that state is
  // shared between sinks.
  VideoCaptureSinkImp first(0, 0), second(0, 2);
  first.setCallback(&service);
  second.setCallback(&service);
  first.enableDummyRequest(true);
  second.enableDummyRequest(true);  // already held: nothing
  EXPECT_EQ(service.take(), std::vector<std::string>{"req video_capture_pool 0 640x360@15"});
  second.enableDummyRequest(false);
  // Key 0 shows that the release went out through the first sink, although the second one was told
  // to turn the request off.
  EXPECT_EQ(service.take(), std::vector<std::string>{"rel video_capture_pool 0"});
  EXPECT_FALSE(first.isRequested());
  second.enableDummyRequest(true);
  EXPECT_EQ(service.take(), std::vector<std::string>{"req video_capture_pool 2 640x360@15"});
  // Gives the request back while both sinks still exist, so that no holder outlives this test.
  second.enableDummyRequest(false);
  service.take();
}

// Mode-3 routing by width and the marker bit.
TEST(VideoCaptureSinkTest, ModeThreeRoutesByWidth) {
  RecordingService service;
  VideoCaptureSinkImp sink(0, 0);
  sink.setMode(3);
  sink.setCallback(&service);
  RecordingHandler h1280, h1920, marked;
  ASSERT_TRUE(sink.registerHandler("h1280", &h1280, 1280, 720, 30));
  ASSERT_TRUE(sink.registerHandler("h1920", &h1920, 1920, 1080, 30));
  // A size of 65535x65535 signs this handler up for marked frames; it is no real picture size, and
  // unmarked frames do not reach it.
  ASSERT_TRUE(sink.registerHandler("marked", &marked, 65535, 65535, 30));

  // Describes a frame by plane0 and length alone. It holds 64 bytes whatever width it claims, so
  // it serves to check the routing and not the picture.
  auto put = [&](uint16_t w, uint64_t ts, int32_t fmt = kPixelFormatI420) {
    std::vector<uint8_t> bytes(64, 1);
    VideoCaptureFrame f;
    f.plane0 = bytes.data();
    f.width = w;
    f.height = 4;
    f.captureTime = ts;
    f.format = fmt;
    f.length = uint32_t(bytes.size());
    return sink.putFrame("cam", f);
  };
  EXPECT_TRUE(put(1920, 100));
  EXPECT_TRUE(put(1280, 200));
  // The 1920 frame reaches both size handlers and the 1280 frame only h1280, which gives 1 and 2.
  // A handler thus also gets frames wider than it asked for, but none narrower.
  EXPECT_EQ(h1920.ids.size(), 1u);
  EXPECT_EQ(h1280.ids.size(), 2u);
  EXPECT_TRUE(marked.ids.empty());
  // The top bit of the 16-bit width is the marker: 0x8000 | 1920 is 34688. With it set the frame
  // goes to the marked handler and the two size handlers stay at their counts.
  EXPECT_TRUE(put(0x8000 | 1920, 300));
  EXPECT_EQ(marked.ids.size(), 1u);
  EXPECT_EQ(h1280.ids.size(), 2u);
  EXPECT_EQ(h1920.ids.size(), 1u);
  // The delivered width is cleared of the marker.
  EXPECT_EQ(marked.samples[0]->getParam<VideoSampleParam>()->w, 1920);
  // A marked hardware frame reaches nobody.
  auto* hw = new KZVF::HWVideoBuffer();
  VideoCaptureFrame f;
  f.plane0 = hw;
  f.width = 0x8000 | 1920;
  f.height = 4;
  f.captureTime = 400;
  f.format = kPixelFormatHWBuffer;
  // Returns true although no handler gets the frame: the result says that the sink took it, not
  // that it was delivered.
  EXPECT_TRUE(sink.putFrame("cam", f));
  EXPECT_EQ(marked.ids.size(), 1u);
}

// Pacing: the sink paces to the largest handler rate (counted in dropCount),
// each handler to its own; H.264 is never held back. With the device
// requested, the camera's own preview id is dropped.
TEST(VideoCaptureSinkTest, PacingAndPreviewDrop) {
  RecordingService service;
  VideoCaptureSinkImp sink(0, 0);
  sink.setMode(2);
  sink.setCallback(&service);
  RecordingHandler fast, slow;
  ASSERT_TRUE(sink.registerHandler("fast", &fast, 640, 360, 30));
  ASSERT_TRUE(sink.registerHandler("slow", &slow, 640, 360, 15));
  ASSERT_TRUE(sink.isRequested());

  // 30 fps in from a counter-stamped camera; one early frame between.
  for (int i = 0; i < 10; ++i) {
    // Frames come 34 ms apart. That is just over the 33.3 ms of 30 fps, so "fast" gets each one,
    // and two steps, 68 ms, are just over the 66.7 ms of 15 fps, so "slow" gets every second one.
    // The counter in the bytes tells the pictures apart.
    I420Frame frame(16, 16, 1000 + uint64_t(i) * 34, uint8_t(i));
    EXPECT_TRUE(sink.putFrame("video_capture_pool", frame.record));
  }
  // Stamped 1311, 5 ms after the last frame at 1306. That is too early even for the fastest
  // handler, so the sink itself drops it, and putFrame returns false.
  I420Frame early(16, 16, 1000 + 9 * 34 + 5, 99);
  EXPECT_FALSE(sink.putFrame("video_capture_pool", early.record));
  EXPECT_EQ(sink.getStatistics().dropCount, 1u);
  ASSERT_EQ(fast.samples.size(), 10u);
  ASSERT_EQ(slow.samples.size(), 5u);
  for (size_t i = 0; i < slow.samples.size(); ++i) {
    // The first luma byte is the frame's counter, so the pictures must be 0, 2, 4, 6 and 8.
    // Checking the count alone would miss a wrong choice of frames.
    EXPECT_EQ(slow.samples[i]->getData()[0], uint8_t(2 * i)) << i;  // every second frame
  }

  // H.264 frames arrive back to back and all pass.
  std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  for (int i = 0; i < 3; ++i) {
    VideoCaptureFrame f;
    f.plane0 = idr.data();
    f.width = 16;
    f.height = 16;
    // All three frames carry the same capture time. Raw frames stamped like this would be held
    // back by the pacing after the first.
    f.captureTime = 2000;
    f.format = kPixelFormatH264;
    f.length = uint32_t(idr.size());
    f.frameType = 2;
    EXPECT_TRUE(sink.putFrame("video_capture_pool", f));
  }
  // The 5 paced frames plus all 3 H.264 ones, even for the slower handler.
  ASSERT_EQ(slow.samples.size(), 8u);
  const auto* param = slow.samples.back()->getParam<VideoSampleParam>();
  // The frame went in with frameType 2 and comes out marked as a key frame with frameType 0. The
  // sample's value is not the device record's, so the two must not be compared directly.
  EXPECT_EQ(param->isKeyFrame, 1);
  EXPECT_EQ(param->frameType, 0u);
  EXPECT_EQ(param->fmt, kPixelFormatH264);

  I420Frame preview(16, 16, 5000, 1);
  // The stamp 5000 is far past the last frame, so pacing cannot be the reason for the refusal; the
  // id is.
  EXPECT_FALSE(sink.putFrame("LocalPreviewID", preview.record));
  EXPECT_EQ(slow.samples.size(), 8u);
  const auto statistics = sink.getStatistics();
  // Fifteen frames were put: ten paced, one early, three H.264 and the preview. One refused frame
  // is thus missing from inputCount. outputCount is 14 as well, though only 13 frames reached a
  // handler, so it must not be read as the number delivered.
  EXPECT_EQ(statistics.inputCount, 14u);
  EXPECT_EQ(statistics.outputCount, 14u);
}

// Time stamps, the delta, the preview pool and the analysis parameters.
TEST(VideoCaptureSinkTest, FrameDescriptionPreviewAndAnalysis) {
  RecordingService service;
  VideoCaptureSinkImp sink(0, 0);
  sink.setCallback(&service);
  RecordingHandler handler;
  ASSERT_TRUE(sink.registerHandler("a", &handler, 640, 360, 30));
  std::shared_ptr<KZPLAT::Sample> preview;
  // Registering a handler puts nothing in the preview pool; the first accepted frame does.
  EXPECT_FALSE(sink.getLocalPreviewPool()->get(preview));

  sink.setTsDelta(40);
  AIParam ai;
  ai.type = 1;
  ai.faces.resize(2);
  // The sink keeps the parameters until the next frame takes them along, so this call has to come
  // before putFrame.
  sink.updateAIParam(ai);
  I420Frame frame(16, 16, 1000, 3);
  frame.record.sarW = 4;
  frame.record.sarH = 3;
  frame.record.rotation = 90;
  ASSERT_TRUE(sink.putFrame("video_capture_pool", frame.record));
  ASSERT_EQ(handler.samples.size(), 1u);
  const auto* param = handler.samples[0]->getParam<VideoSampleParam>();
  EXPECT_EQ(param->pts_ms, 1000u);  // the delta moves the capture time only
  EXPECT_EQ(param->fmt, kPixelFormatI420);
  EXPECT_EQ(param->sarW, 4);
  EXPECT_EQ(param->rotation, 90);
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_TRUE(param->aiParam);
  EXPECT_EQ(param->aiParam->faces.size(), 2u);
  ASSERT_TRUE(sink.getLocalPreviewPool()->get(preview));
  // The preview and the handler share one sample, not two copies. A handler that writes into its
  // sample therefore changes the preview picture too.
  EXPECT_EQ(preview, handler.samples[0]);

  I420Frame next(16, 16, 1100, 4);
  ASSERT_TRUE(sink.putFrame("video_capture_pool", next.record));
  EXPECT_FALSE(handler.samples[1]->getParam<VideoSampleParam>()->aiParam);  // handed on once

  // Reset and clear differ: after a reset the pool still hands out a sample, but an empty one,
  // while after a clear there is nothing to get.
  sink.resetLocalPreview();
  ASSERT_TRUE(sink.getLocalPreviewPool()->get(preview));
  EXPECT_EQ(preview->getUsedSize(), 0u);
  sink.clearLocalPreview();
  EXPECT_FALSE(sink.getLocalPreviewPool()->get(preview));
}

// A 5-second period without frames reports no input once; frames again
// report it back. Nothing is reported without handlers.
TEST(VideoCaptureSinkInput, ReportsNoInputOnceAndRecovery) {
  // Made before the shared threads are reset, so the new queue picks this clock up, and declared
  // outside the block, so it is still there when the queue is stopped at the end.
  KZPLAT::ManualClock clock;
  MESharedThreads::resetForTest();  // the shared queue runs on the manual clock now
  RecordingService service;
  auto tick = [&] {
    runInputCheckPeriod(clock);
    return service.take();
  };
  {
    // The inner block destroys the sink, and its timer with it, before the shared threads are
    // stopped below.
    VideoCaptureSinkImp sink(0, 0);
    sink.setCallback(&service);
    EXPECT_TRUE(tick().empty());  // no handler
    RecordingHandler handler;
    ASSERT_TRUE(sink.registerHandler("a", &handler, 640, 360, 15));
    service.take();
    EXPECT_EQ(tick(), std::vector<std::string>{"input 0 none"});
    // A second period without frames stays silent, because only a change of the state is reported.
    EXPECT_TRUE(tick().empty());
    I420Frame frame(16, 16, clock.nowMs(), 1);
    ASSERT_TRUE(sink.putFrame("video_capture_pool", frame.record));
    EXPECT_EQ(tick(), std::vector<std::string>{"input 0 ok"});
  }
  MESharedThreads::getInstance().stop();
}

TEST(DeviceProxyRegistry, SelectorsKeysAndReset) {
  DeviceProxyRegistry::resetForTest();
  // Valid selectors are 0 and 1. Others, whether too large or negative, give null instead of
  // creating an endpoint.
  EXPECT_EQ(getVideoCaptureSink(2, 0), nullptr);
  EXPECT_EQ(getVideoRenderSource(-1, 0), nullptr);
  EXPECT_EQ(getAudioCaptureSink(2, 0), nullptr);
  EXPECT_EQ(getAudioRenderSource(2, 0), nullptr);
  VideoCaptureSink* sink = getVideoCaptureSink(0, 0);
  // An endpoint is found by selector and source key together: the same pair returns the same
  // object, and changing either part returns another one.
  EXPECT_EQ(sink, getVideoCaptureSink(0, 0));
  EXPECT_NE(sink, getVideoCaptureSink(1, 0));
  EXPECT_NE(sink, getVideoCaptureSink(0, 2));
  EXPECT_EQ(getVideoCaptureSink(1, 2)->getSourceKey(), 2);
  EXPECT_EQ(getAudioRenderSource(0, 3)->getSourceKey(), 3);
  EXPECT_EQ(getAudioCaptureSink(0, 1), getAudioCaptureSink(0, 1));
  EXPECT_EQ(getVideoRenderSource(1, 1), getVideoRenderSource(1, 1));

  // First lookups from many threads agree on one endpoint.
  DeviceProxyRegistry::resetForTest();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own slot and the vector never moves.
  // The slots are read only after all joins, which is why no lock is needed.
  std::vector<VideoCaptureSink*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = getVideoCaptureSink(0, 0); });
  }
  for (auto& t : threads) t.join();
  for (VideoCaptureSink* s : seen) EXPECT_EQ(s, seen[0]);
  DeviceProxyRegistry::resetForTest();
}

// --- Render sources ---------------------------------------------------------------

namespace {
// Replaces the caller's sample with a new one of 4 bytes and counts the pulls, so a test can tell
// whether a pull reached the handler or was answered elsewhere.
struct FrameHandler : IVideoGetHandler {
  bool onGetData(const std::string&, std::shared_ptr<KZPLAT::Sample>& sample) override {
    ++pulls;
    sample = createVideoSample(4);
    return true;
  }
  int pulls = 0;
};
}  // namespace

TEST(VideoRenderSource, PullsRegistrationAndPreviews) {
  DeviceProxyRegistry::resetForTest();
  RecordingService service;
  VideoRenderSource* source = getVideoRenderSource(0, 0);
  FrameHandler handler;
  std::shared_ptr<KZPLAT::Sample> sample;

  // No preview before the camera sink stored a frame.
  EXPECT_FALSE(source->getData("LocalPreviewID", sample));
  // The render source answers "LocalPreviewID" from the camera sink's preview, which it finds
  // through the registry. A reset stores an empty sample, and that is enough for the pull to
  // succeed.
  VideoCaptureSink* camera = getVideoCaptureSink(0, 0);
  camera->resetLocalPreview();
  EXPECT_TRUE(source->getData("LocalPreviewID", sample));
  // The media file preview has its own id and source; the camera's sample does not stand in for
  // it.
  EXPECT_FALSE(source->getData("MediaFileLocalPreviewID", sample));

  // Without a callback the handler is kept and also removed again.
  EXPECT_TRUE(source->registerHandler("r1", &handler, 1, 2, 3, 4, 5, 6));
  EXPECT_TRUE(source->getData("r1", sample));
  EXPECT_TRUE(source->unRegisterHandler("r1"));
  EXPECT_FALSE(source->getData("r1", sample));
  // Only the pull made while "r1" was registered reached the handler; the one after its removal
  // did not.
  EXPECT_EQ(handler.pulls, 1);

  source->setCallback(&service);
  EXPECT_TRUE(source->registerHandler("r1", &handler, 1, 2, 3, 4, 5, 6));
  // A video pull for an unknown id fails even though a handler is registered. AudioRenderSource
  // below behaves differently and falls back to another handler.
  EXPECT_FALSE(source->getData("r2", sample));
  EXPECT_TRUE(source->unRegisterHandler("r1"));
  auto frame = createVideoSample(4);
  auto* param = frame->getParam<VideoSampleParam>();
  param->w = 320;
  param->h = 180;
  param->pts_ms = 77;
  param->fmt = kPixelFormatI420;
  source->putFrame("r1", frame);
  // The frame line comes after "sinkrel", so putFrame needs the callback but no registered
  // handler. The earlier registration without a callback left no lines.
  EXPECT_EQ(service.take(), (std::vector<std::string>{"sinkreq r1 0 1 6", "sinkrel r1 0", "frame r1 320x180 77 6"}));
  DeviceProxyRegistry::resetForTest();
}

namespace {
// Fills the buffer with one constant, so the value read back tells which handler answered. length
// counts bytes: 16 bytes make 4 floats. The values used, 0.5 and 0.25, are exact in binary and can
// be compared with equality.
struct PcmHandler : IAudioGetHandler {
  explicit PcmHandler(float v) : value(v) {}
  bool onGetData(const std::string&, float* buffer, uint32_t length, const PCMFormat&) override {
    for (uint32_t i = 0; i < length / sizeof(float); ++i) buffer[i] = value;
    return true;
  }
  bool onGetPeakMeters(PeakMeterList& meters) override {
    meters.emplace_back(1, value);
    return true;
  }
  float value;
};
}  // namespace

TEST(AudioRenderSource, PullFallbackAndRegistration) {
  RecordingService service;
  AudioRenderSourceImp source(0);
  const PCMFormat format = {PCM_FORMAT_IEEE_FLOAT, 48000, 1, 0x4, 32, 32};
  float buffer[4] = {};
  EXPECT_FALSE(source.getData("a", buffer, sizeof buffer, format));
  source.setCallback(&service);
  PcmHandler first(0.5f), second(0.25f);
  EXPECT_TRUE(source.registerHandler("b", &first));
  EXPECT_TRUE(source.registerHandler("c", &second));
  EXPECT_TRUE(source.registerHandler("b", &second));  // kept: first stays
  EXPECT_TRUE(source.getData("zzz", buffer, sizeof buffer, format));
  EXPECT_EQ(buffer[3], 0.5f);  // the first handler in id order serves an unknown id
  EXPECT_TRUE(source.getData("c", buffer, sizeof buffer, format));
  EXPECT_EQ(buffer[0], 0.25f);
  PeakMeterList meters;
  // Peak meters have no fallback: an unknown id fails here, while getData above served it from the
  // first handler.
  EXPECT_FALSE(source.getPeakMeters("zzz", meters));
  EXPECT_TRUE(source.getPeakMeters("b", meters));
  EXPECT_EQ(meters.size(), 1u);
  EXPECT_TRUE(source.unregisterHandler("b"));
  // Removing an id that is already gone still returns true but announces nothing, hence the single
  // "sinkarel b" below. The repeated registration of "b" is not announced either.
  EXPECT_TRUE(source.unregisterHandler("b"));
  EXPECT_EQ(service.take(), (std::vector<std::string>{"sinkareq b 0", "sinkareq c 0", "sinkarel b 0"}));
}

// --- Audio capture ----------------------------------------------------------------

namespace {
struct AudioHandler : IAudioPutHandler {
  void onPutData(const std::string& id, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    std::lock_guard<std::mutex> lock(mutex);
    mic.push_back(sample);
    (void)id;
  }
  void onPutLoopbackData(const std::string&, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    std::lock_guard<std::mutex> lock(mutex);
    loopback.push_back(sample);
  }
  int32_t getInputLevel() override { return level; }
  std::mutex mutex;
  std::vector<std::shared_ptr<KZPLAT::Sample>> mic, loopback;
  int32_t level = 0;
};

// One second of this format is 48000 * 2 = 96000 bytes, so the 960-byte buffers used below hold 10
// ms.
const PCMFormat kMono48k = {PCM_FORMAT_PCM, 48000, 1, 0x4, 16, 16};
}  // namespace

TEST(AudioCaptureSink, BuffersRegistrationAndRefusals) {
  RecordingService service;
  AudioCaptureSinkImp sink(0);
  AudioHandler first, second;
  EXPECT_FALSE(sink.registerHandler("mic", &first));  // no callback
  sink.setCallback(&service);
  ASSERT_TRUE(sink.registerHandler("mic", &first));
  ASSERT_TRUE(sink.registerHandler("mic", &second));  // first stays, nothing announced
  EXPECT_EQ(service.take(), std::vector<std::string>{"areq mic 0"});

  std::vector<uint8_t> pcm(960, 0x11);
  // An empty buffer, a rate of zero and a channel count of zero are each refused before any
  // handler is called.
  EXPECT_FALSE(sink.putMicData("mic", pcm.data(), 0, kMono48k, 0, 0, 1));
  PCMFormat noRate = kMono48k;
  noRate.sampleRate = 0;
  PCMFormat noChannels = kMono48k;
  noChannels.numChannels = 0;
  EXPECT_FALSE(sink.putMicData("mic", pcm.data(), 960, noRate, 10000000, 0, 1));
  EXPECT_FALSE(sink.putData("mic", pcm.data(), 960, noChannels, 0, AudioCaptureInfo{}));
  EXPECT_TRUE(first.mic.empty());

  // The time counts units of 100 ns. 123456789 / 10000 gives 12345 ms, and the remaining 6789
  // units make 678900 ns, the two parts checked below.
  ASSERT_TRUE(sink.putMicData("mic", pcm.data(), 960, kMono48k, 123456789, 7, 1));
  AudioCaptureInfo info;
  info.time = 20000000;
  info.oriSeq = 9;
  info.vad = 2;
  info.energy = 55;
  ASSERT_TRUE(sink.putData("mic", pcm.data(), 960, kMono48k, 3, info));
  ASSERT_TRUE(sink.putLoopbackData("mic", pcm.data(), 960, kMono48k, 0));
  EXPECT_TRUE(sink.putMicData("other", pcm.data(), 960, kMono48k, 0, 0, 1));  // dropped, still true
  // putMicData and putData both end in onPutData, which makes two; loopback data has its own
  // callback and list.
  ASSERT_EQ(first.mic.size(), 2u);
  ASSERT_EQ(first.loopback.size(), 1u);
  EXPECT_TRUE(second.mic.empty());
  const auto* mic = first.mic[0]->getParam<AudioSampleParam>();
  EXPECT_EQ(mic->pts_ms, 12345u);
  EXPECT_EQ(mic->pts_ns, 678900u);
  EXPECT_EQ(mic->type, 7);
  EXPECT_EQ(mic->vad, 1);
  EXPECT_EQ(first.mic[0]->getUsedSize(), 960u);
  const auto* data = first.mic[1]->getParam<AudioSampleParam>();
  EXPECT_EQ(data->oriSeq, 9);
  EXPECT_EQ(data->energy, 55u);
  EXPECT_EQ(data->vad, 2);
  // putLoopbackData takes no type, so its samples carry -1.
  EXPECT_EQ(first.loopback[0]->getParam<AudioSampleParam>()->type, -1);

  first.level = 12;
  // The id "x" is not registered, yet the level comes from the handler that is. With no handler
  // left the level is 0, as checked below.
  EXPECT_EQ(sink.getInputLevel("x"), 12);
  EXPECT_FALSE(sink.unregisterHandler("nobody"));
  EXPECT_TRUE(sink.unregisterHandler("mic"));
  EXPECT_EQ(sink.getInputLevel("x"), 0);
  EXPECT_EQ(service.take(), std::vector<std::string>{"arel mic 0"});
}

// 48 kHz in 10 ms buffers: a skew of 60 ms is logged once per second of
// audio, one of exactly 50 ms never.
TEST(AudioCaptureSink, ClockSkewWatch) {
  for (int skewMs : {60, 50}) {
    SCOPED_TRACE(skewMs);
    KZPLAT::LogCapture log;
    AudioCaptureSinkImp sink(0);
    std::vector<uint8_t> pcm(960);
    const uint64_t start = 1000000;  // ms
    for (int i = 0; i < 301; ++i) {
      // The first buffer is on time and sets the reference; each later one is late by the same
      // skew. 301 buffers span 300 steps of 10 ms, which is 3 seconds of audio and so 3 log lines.
      const uint64_t ms = start + uint64_t(i) * 10 + (i ? skewMs : 0);
      // Neither a callback nor a handler is set: the buffer is still accepted and the skew is
      // still watched.
      ASSERT_TRUE(sink.putMicData("mic", pcm.data(), 960, kMono48k, ms * 10000, 0, 1));
    }
    // The limit is exclusive: 60 ms is over it, 50 ms lies exactly on it and logs nothing.
    EXPECT_EQ(log.count("capture clock skew"), skewMs == 60 ? 3u : 0u);
  }
}

// The audio input check records the state, never reports, and lives only
// while handlers exist.
TEST(AudioCaptureSinkInput, TimerFollowsHandlersAndNeverReports) {
  KZPLAT::ManualClock clock;
  MESharedThreads::resetForTest();
  RecordingService service;
  auto tick = [&] { runInputCheckPeriod(clock); };
  {
    AudioCaptureSinkImp sink(0);
    sink.setCallback(&service);
    AudioHandler handler;
    EXPECT_FALSE(sink.hasInputCheckTimer());
    ASSERT_TRUE(sink.registerHandler("mic", &handler));
    EXPECT_TRUE(sink.hasInputCheckTimer());
    tick();
    EXPECT_TRUE(sink.getNoInputState());
    std::vector<uint8_t> pcm(960);
    ASSERT_TRUE(sink.putMicData("mic", pcm.data(), 960, kMono48k, 0, 0, 1));
    tick();
    EXPECT_FALSE(sink.getNoInputState());
    tick();
    // A buffer counts only for the period in which it arrived, so the next period without data
    // sets the state again.
    EXPECT_TRUE(sink.getNoInputState());
    ASSERT_TRUE(sink.unregisterHandler("mic"));
    EXPECT_FALSE(sink.hasInputCheckTimer());
    ASSERT_TRUE(sink.registerHandler("mic", &handler));
    EXPECT_TRUE(sink.hasInputCheckTimer());
    EXPECT_FALSE(sink.getNoInputState());  // reset with the new timer
    // Only registrations and releases were heard. An "ainput" line would appear here had one of
    // the state changes been reported.
    EXPECT_EQ(service.take(), (std::vector<std::string>{"areq mic 0", "arel mic 0", "areq mic 0"}));
  }
  MESharedThreads::getInstance().stop();
}

// --- Concurrency -------------------------------------------------------------------

namespace {
// Holds the audio announce it receives at its gate.
struct BlockingAudioService : IAudioCaptureSourceCallback {
  void onAudioSourceRequested(const std::string&, int32_t) override { hold(); }
  void onAudioSourceReleased(const std::string&, int32_t) override { hold(); }
  void onAudioInputException(int32_t, bool) override {}
  // Blocks until the test opens the gate and only then sets left, so left being true means the
  // announce got past the point where it was held.
  void hold() {
    gate.pass();
    left.store(true);
  }
  KZPLAT::test::Gate gate;
  std::atomic<bool> left{false};
};
}  // namespace

// The service clears its callback before it goes: clearing must wait for an
// announce already on its way, or the announce would run on a freed service.
TEST(AudioCaptureSink, ClearingTheCallbackWaitsForAnAnnounceInFlight) {
  // Covers both announces. The release run first registers through the quiet service, which does
  // not block, and then swaps in the blocking one so that only the release is held.
  for (bool unregistering : {false, true}) {
    SCOPED_TRACE(unregistering ? "release" : "request");
    AudioCaptureSinkImp sink(0);
    RecordingService quiet;
    BlockingAudioService service;
    AudioHandler handler;
    // The two services are unrelated types, so the conditional needs one of them cast to the
    // shared callback interface.
    sink.setCallback(unregistering ? static_cast<IAudioCaptureSourceCallback*>(&quiet) : &service);
    if (unregistering) {
      ASSERT_TRUE(sink.registerHandler("mic", &handler));
      sink.setCallback(&service);
    }
    std::thread device([&] {
      if (unregistering) {
        sink.unregisterHandler("mic");
      } else {
        sink.registerHandler("mic", &handler);
      }
    });
    // The owner thread may start only once the announce is inside the service. Otherwise it could
    // clear the callback first and there would be nothing to wait for.
    ASSERT_TRUE(service.gate.waitEntered());
    std::atomic<bool> cleared{false};
    std::atomic<bool> leftBeforeCleared{false};
    std::thread owner([&] {
      sink.setCallback(nullptr);
      // Read right after setCallback returns: if the call did wait, the announce has already left
      // the service by then.
      leftBeforeCleared.store(service.left.load());
      cleared.store(true);
    });
    // Gives a setCallback that does not wait time to return and be noticed. A slow owner thread
    // cannot make the check below fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cleared.load());
    // The gate must open before the joins: the owner waits for the announce and the announce for
    // the gate, so joining first would hang.
    service.gate.open();
    owner.join();
    device.join();
    EXPECT_TRUE(leftBeforeCleared.load());
    if (!unregistering) {
      // The registration went through, but without a callback the sink refuses to remove the
      // handler again.
      EXPECT_FALSE(sink.unregisterHandler("mic"));  // no callback: refused
    }
  }
}

namespace {
// Fails the test when called after its owner said it was gone.
struct GuardedHandler : IVideoPutHandler {
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override {
    if (gone.load()) failures.fetch_add(1);
    calls.fetch_add(1);
  }
  std::atomic<bool> gone{false};
  std::atomic<int> failures{0};
  std::atomic<int> calls{0};
};
}  // namespace

// A capture thread pushes while handlers come and go and a renderer pulls
// the preview; an unregistered handler is never called again.
TEST(DeviceProxyConcurrency, HandlersComeAndGoWhileFramesFlow) {
  DeviceProxyRegistry::resetForTest();
  RecordingService service;
  // Taken from the registry and not built here, so that the renderer's source finds this same sink
  // for the preview.
  auto* sink = static_cast<VideoCaptureSinkImp*>(getVideoCaptureSink(0, 0));
  sink->setCallback(&service);
  std::atomic<bool> stop{false};
  std::thread camera([&] {
    for (uint64_t i = 0; !stop.load(); ++i) {
      // Stamps are 100 ms apart, far over the 33.3 ms of 30 fps, so the pacing lets the frames
      // through however fast this loop runs.
      I420Frame frame(32, 16, 1000 + i * 100, uint8_t(i));
      sink->putFrame("video_capture_pool", frame.record);
    }
  });
  std::thread renderer([&] {
    std::shared_ptr<KZPLAT::Sample> sample;
    VideoRenderSource* source = getVideoRenderSource(0, 0);
    while (!stop.load()) source->getData("LocalPreviewID", sample);
  });
  int failures = 0, calls = 0;
  for (int round = 0; round < 200; ++round) {
    // Lives on the stack for one round only, so a call after unregisterHandler returned could hit
    // a destroyed object. The ids repeat every three rounds, which also exercises registering an
    // id again.
    GuardedHandler handler;
    const std::string id = "h" + std::to_string(round % 3);
    ASSERT_TRUE(sink->registerHandler(id, &handler, 640, 360, 30));
    // Most rounds can be over before a frame arrives. Waiting in every twentieth makes sure that
    // some calls happen, which the last check needs.
    if (round % 20 == 0) {
      KZPLAT::test::waitUntil([&] { return handler.calls.load() > 0; });
    }
    ASSERT_TRUE(sink->unregisterHandler(id));
    handler.gone.store(true);
    failures += handler.failures.load();
    calls += handler.calls.load();
  }
  // Both threads use endpoints owned by the registry, so they must be joined before it is reset.
  stop.store(true);
  camera.join();
  renderer.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(calls, 0);
  service.take();
  DeviceProxyRegistry::resetForTest();
}

// A busy moment holds the preview's picture, the one the send chain works on
// and a new one at once. The sink's first picture reserves them all, so such
// a moment minutes into a call makes none and the idle sweeps keep them;
// pictures of a new size take over the reservation.
TEST(VideoCaptureSinkAllocation, FirstPictureReservesWhatABusyMomentHolds) {
  KZPLAT::ManualClock clock;
  // The pool is shared by the whole process; emptying it first makes the counts below start at
  // zero.
  KZPLAT::SharedPool::getInstance().clear();
  KZPLAT::setSamplePoolEnabled(true);
  {
    RecordingService service;
    VideoCaptureSinkImp sink(0, 0);
    sink.setCallback(&service);
    RecordingHandler handler;
    ASSERT_TRUE(sink.registerHandler("a", &handler, 640, 360, 30));
    // Each put moves the stamp on by 40 ms, over the 33.3 ms of 30 fps, so no picture is lost to
    // pacing.
    uint64_t ts = 1000;
    auto put = [&](uint16_t w, uint16_t h) {
      I420Frame frame(w, h, ts += 40, 1);
      return sink.putFrame("video_capture_pool", frame.record);
    };
    // Finds the pool list that the newest picture came from by adding up its data, parameter and
    // offset sizes. The handler must still hold a picture, since back() on an empty vector is
    // undefined.
    auto listOf = [&](uint16_t w, uint16_t h) {
      const std::shared_ptr<KZPLAT::Sample>& picture = handler.samples.back();
      EXPECT_EQ(picture->getParam<VideoSampleParam>()->w, w);
      KZPLAT::SharedBufferList::Info info;
      EXPECT_TRUE(KZPLAT::SharedPool::getInstance().getListInfo(
          uint32_t(picture->getSize() + picture->getParamSize() + picture->getOffsetSize()), &info));
      (void)h;
      return info;
    };
    ASSERT_TRUE(put(64, 48));
    KZPLAT::SharedBufferList::Info info = listOf(64, 48);
    EXPECT_EQ(info.currentSize, VideoCaptureSinkImp::kReservedPictures);
    // Drops the handler's reference only; the preview still holds this picture.
    handler.samples.clear();

    // Minutes of one picture at a time, then the handler holds three.
    for (int minute = 0; minute < 3; ++minute) {
      ASSERT_TRUE(put(64, 48));
      handler.samples.clear();
      sink.clearLocalPreview();
      // Moves on by a whole idle window each turn with all pictures given back, so unused buffers
      // would be due for removal if the reservation did not keep them.
      clock.advanceMs(KZPLAT::SharedBufferList::kIdleWindowMs);
    }
    for (uint32_t i = 0; i < VideoCaptureSinkImp::kReservedPictures; ++i) ASSERT_TRUE(put(64, 48));
    info = listOf(64, 48);
    // made counts the buffers ever created in the list. Still being equal to the reservation, it
    // shows that the busy moment made none, and currentSize shows that the sweeps removed none.
    EXPECT_EQ(info.made, uint64_t(VideoCaptureSinkImp::kReservedPictures));
    EXPECT_EQ(info.currentSize, VideoCaptureSinkImp::kReservedPictures);
    handler.samples.clear();
    sink.clearLocalPreview();

    // A new size: its pictures are reserved and the old size's go.
    const uint32_t oldList = uint32_t(64 * 48 * 3 / 2 + 64);
    ASSERT_TRUE(put(128, 96));
    EXPECT_EQ(listOf(128, 96).currentSize, VideoCaptureSinkImp::kReservedPictures);
    KZPLAT::SharedBufferList::Info old;
    ASSERT_TRUE(KZPLAT::SharedPool::getInstance().getListInfo(
        uint32_t(KZPLAT::SharedPool::roundSize(oldList + sizeof(VideoSampleParam))), &old));
    EXPECT_EQ(old.currentSize, 0u);
    handler.samples.clear();
    sink.clearLocalPreview();
  }
  KZPLAT::setSamplePoolEnabled(false);
  KZPLAT::SharedPool::getInstance().clear();
  DeviceProxyRegistry::resetForTest();
}

// With the sample pool on, a raw frame's way through the sink to a handler
// allocates nothing once the pool holds a buffer.
TEST(VideoCaptureSinkAllocation, SteadyStateAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "no allocation hook in this build";
  KZPLAT::setSamplePoolEnabled(true);
  {
    RecordingService service;
    VideoCaptureSinkImp sink(0, 0);
    sink.setCallback(&service);
    // Keeps no sample, so each buffer goes back to the pool. RecordingHandler would hold them and
    // also allocate as its vectors grow.
    struct Dropper : IVideoPutHandler {
      void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override { ++count; }
      int count = 0;
    } handler;
    ASSERT_TRUE(sink.registerHandler("a", &handler, 640, 360, 30));
    // Built once outside the measured part: passing a literal would create a std::string on each
    // put, which may allocate.
    const std::string id = "video_capture_pool";
    std::vector<uint8_t> nv12(64 * 48 * 3 / 2, 0x55);
    VideoCaptureFrame frame;
    frame.plane0 = nv12.data();
    frame.stride0 = 64;
    frame.width = 64;
    frame.height = 48;
    frame.format = kPixelFormatNV12;
    uint64_t ts = 1000;
    auto put = [&] {
      VideoCaptureFrame f = frame;
      f.captureTime = ts += 40;
      return sink.putFrame(id, f);
    };
    // Warm up past the start-up log lines; the next ten frames stay clear
    // of the periodic ones.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(put());
    // Counts this thread's allocations only. The measured loop holds no gtest checks, which could
    // allocate themselves; the handler count below confirms that the ten frames arrived, 40 + 10 =
    // 50.
    const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
      for (int i = 0; i < 10; ++i) put();
    });
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(handler.count, 50);
    // Gives the last picture back while the sample pool is still on.
    sink.clearLocalPreview();
  }
  KZPLAT::setSamplePoolEnabled(false);
}
