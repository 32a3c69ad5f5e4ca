/*
 * Drives the asynchronous DWT/DCT watermarker over real queue threads and checks what its callback
 * delivers. A plane given to process() passes a forward and an inverse step and reaches the
 * Collector on the thread named "InverseTrans", so the tests wait on the Collector or poll the log
 * before they look at results. Expected bytes come from markedInPlace, which does the whole
 * computation on the test's own thread. Settings are applied before the first frame is sent.
 * Further tests take the forward step, the float buffer pool and the downstream lists on their
 * own.
 */
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "kzwm/include/IVideoWatermark.h"
#include "kzwm/src/AsyncDwtDctWatermarker.h"
#include "kzwm/src/DwtDctWatermarker.h"
#include "kzwm/src/Wavelet53.h"
#include "kzwm/src/WatermarkPatterns.h"
#include "kzwm/src/WatermarkProcessor.h"
#include "kzwm/src/WatermarkState.h"
#include "kzwm/tests/WatermarkTestKit.h"

namespace KZWM {
namespace asynctest {
namespace {

using test::LumaFrame;
using test::printedBy;

// Upper limit for a wait on another thread. The waits end as soon as their condition holds, so the
// full time passes only when something is stuck, and the test then fails instead of hanging.
constexpr auto kBound = std::chrono::seconds(30);

struct Settings {
  int level = 2;
  std::string text = "13800138000";
  unsigned mode = 1;
};

// A template because the watermarkers and the bare WatermarkState share these setter names without
// one common type here. Running the setters inside printedBy keeps what they print out of the test
// output; the captured text is dropped.
template <class Target>
void configure(Target& target, const Settings& s) {
  printedBy([&] {
    target.setKey(kFixedWatermarkKey);
    target.setMode(s.mode);
    target.setStrength(s.level);
    target.setWatermark(s.text);
  });
}

// Collects the frames handed back: a copy of each plane and the thread it
// came on. Optionally holds the queue thread in the first call until released.
class Collector : public IVideoWatermarkCallback {
 public:
  struct Frame {
    std::vector<uint8_t> bytes;
    int stride, width, height;
    std::string thread;
  };

  void onWatermarkedFrame(const uint8_t* luma, int stride, int width, int height) override {
    // Linux limits a thread name to 15 characters plus the terminator, so 16 bytes hold any name.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Copies stride * height bytes, row padding included, so nothing depends on how long `luma`
    // stays valid. FramesKeepTheirOrder reads its frame number from that padding.
    Frame frame{std::vector<uint8_t>(luma, luma + static_cast<size_t>(stride) * height), stride, width, height,
                name};
    std::unique_lock<std::mutex> lock(_mutex);
    _frames.push_back(std::move(frame));
    _changed.notify_all();
    // Waiting gives up the mutex, so waitFor() and frames() keep working while the callback is
    // held. The frame is already stored and announced at this point, which lets a test see it
    // before release(). Without a hold the predicate is true at once; with one, the time limit
    // frees the queue thread even if a failed assertion skips release().
    _changed.wait_for(lock, kBound, [&] { return !_hold; });
  }

  // Counts frames since construction, so those that came before the call are included. True means
  // at least `count` frames, not exactly that many; false means the time ran out.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, kBound, [&] { return _frames.size() >= count; });
  }
  // Has to be called before the frame whose callback is to block is processed. No notification is
  // needed, since setting the flag cannot make a waiter's predicate true.
  void hold() {
    std::lock_guard<std::mutex> lock(_mutex);
    _hold = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(_mutex);
    _hold = false;
    // Callback and test wait on the same condition variable with different predicates, so all
    // waiters are woken and each rechecks its own.
    _changed.notify_all();
  }
  // Returns a copy made under the lock, since the queue thread may still be appending.
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _frames;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Frame> _frames;
  bool _hold = false;
};

// Member order matters: `mark` is declared after `collector` and is therefore destroyed first, so
// the watermarker is gone before the object it calls back.
struct Pipeline {
  Collector collector;
  std::unique_ptr<asyncDwtDCTWatermarker> mark;

  explicit Pipeline(const Settings& s, bool withCallback = true) : mark(std::make_unique<asyncDwtDCTWatermarker>()) {
    configure(*mark, s);
    if (withCallback) mark->setCallback(&collector);
  }
  void process(LumaFrame& f) { mark->process(f.data(), f.stride, f.width, f.height); }
};

// The synchronous computation with the rectangle in the band's corner.
std::vector<uint8_t> markedInPlace(const LumaFrame& frame, const Settings& s) {
  WatermarkState state(test::asyncOptions());
  configure(state, s);
  // Only whole groups of four are transformed: 642 x 362 gives 640 x 360, and the two columns and
  // two rows left over stay as copied from the frame. It also keeps both sides of the half-size
  // band even, which cv::dct requires.
  const int w4 = frame.width / 4 * 4;
  const int h4 = frame.height / 4 * 4;
  const cv::Mat* pattern = state.getPattern(w4, h4);
  std::vector<uint8_t> out = frame.bytes;
  // Without a pattern the expected result is the unchanged frame.
  if (pattern == nullptr) return out;
  cv::Mat plane(h4, w4, CV_32SC1);
  for (int y = 0; y < h4; ++y) {
    for (int x = 0; x < w4; ++x) plane.at<int32_t>(y, x) = frame.at(x, y);
  }
  WaveletContext context;
  EXPECT_TRUE(waveletForward53(context, plane.ptr<int32_t>(), w4, h4));
  // A view into `plane`, not a copy: the top-left quadrant that holds the LL band after the
  // forward transform, 640 x 360 for a 1280 x 720 frame.
  cv::Mat ll = plane(cv::Rect(0, 0, w4 / 2, h4 / 2));
  cv::Mat band, dct;
  ll.convertTo(band, CV_32F);
  cv::dct(band, dct);
  EXPECT_TRUE(embedPattern(dct, *pattern, state.strength(), 0.0));
  cv::dct(dct, band, cv::DCT_INVERSE);
  // `ll` already has this size and type, so convertTo writes the rounded values straight into
  // `plane`, where the inverse wavelet expects them. A reallocation would leave the plane
  // unmarked.
  band.convertTo(ll, CV_32S);
  EXPECT_TRUE(waveletInverse53(context, plane.ptr<int32_t>(), w4, h4));
  for (int y = 0; y < h4; ++y) {
    for (int x = 0; x < w4; ++x) {
      // A changed band can push the inverse transform outside 0..255; without the clamp the cast
      // would wrap, turning 256 into 0.
      out[static_cast<size_t>(y) * frame.stride + x] = static_cast<uint8_t>(std::clamp(plane.at<int32_t>(y, x), 0, 255));
    }
  }
  return out;
}

// The magnitudes of the band's DCT inside `rect`, as a reader would take them.
cv::Mat bandMagnitudes(const std::vector<uint8_t>& bytes, int stride, int width, int height, cv::Rect rect) {
  // Same rounding as the embedding side. With another size the band's DCT would have different
  // coefficients and `rect` would point at the wrong ones.
  const int w4 = width / 4 * 4;
  const int h4 = height / 4 * 4;
  cv::Mat plane(h4, w4, CV_32SC1);
  for (int y = 0; y < h4; ++y) {
    for (int x = 0; x < w4; ++x) plane.at<int32_t>(y, x) = bytes[static_cast<size_t>(y) * stride + x];
  }
  WaveletContext context;
  EXPECT_TRUE(waveletForward53(context, plane.ptr<int32_t>(), w4, h4));
  cv::Mat band, dct;
  plane(cv::Rect(0, 0, w4 / 2, h4 / 2)).convertTo(band, CV_32F);
  cv::dct(band, dct);
  return cv::abs(dct(rect));
}

TEST(AsyncWatermarkTest, ProcessPostsAndTheCallbackGetsTheSynchronousMark) {
  const Settings settings;
  Pipeline pipeline(settings);
  LumaFrame first(1280, 720, 1);
  LumaFrame second(642, 362, 2);
  const LumaFrame original = first;
  KZPLAT::LogCapture log;
  // Set before the first process() call, so that the first callback is sure to block.
  pipeline.collector.hold();
  pipeline.process(first);
  ASSERT_TRUE(pipeline.collector.waitFor(1));
  // The inverse step's thread is held in the first callback: process must
  // still return, and the caller's plane is only read.
  pipeline.process(second);
  // The count stays at one because the second frame's callback needs the thread that is still
  // held.
  EXPECT_EQ(pipeline.collector.frames().size(), 1u);
  pipeline.collector.release();
  ASSERT_TRUE(pipeline.collector.waitFor(2));
  EXPECT_EQ(first.bytes, original.bytes);

  const auto frames = pipeline.collector.frames();
  const LumaFrame* sent[] = {&first, &second};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].thread, "InverseTrans");
    EXPECT_EQ(frames[i].stride, sent[i]->stride);
    EXPECT_EQ(frames[i].width, sent[i]->width);
    EXPECT_EQ(frames[i].height, sent[i]->height);
    // Rules out a match between two unmarked frames, which the next check alone would accept.
    EXPECT_NE(frames[i].bytes, sent[i]->bytes);
    EXPECT_TRUE(frames[i].bytes == markedInPlace(*sent[i], settings));
  }
  EXPECT_EQ(pipeline.mark->frameCounter(), 2u);
  // Having the second frame does not prove that its cost line has been logged yet, so the count is
  // polled.
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return log.count(" inverseTransProcessor cost:") == 2; }));
  EXPECT_EQ(log.count(" forwardTransProcessor cost:"), 2u);
}

TEST(AsyncWatermarkTest, SymbolSitsInTheBandsCorner) {
  Settings settings;
  settings.level = 3;
  settings.text = "12345";
  settings.mode = 2;
  Pipeline pipeline(settings);
  LumaFrame frame(1280, 720);
  pipeline.process(frame);
  ASSERT_TRUE(pipeline.collector.waitFor(1));
  const auto got = pipeline.collector.frames()[0];
  // The band of a 1280 x 720 frame is 640 x 360, so a 160 x 160 symbol flush with its bottom-right
  // corner starts at 640 - 160 = 480 and 360 - 160 = 200.
  const cv::Rect corner(480, 200, 160, 160);
  const auto glyphs = makeGlyphTable(1);
  const double own = test::correlation(bandMagnitudes(got.bytes, got.stride, 1280, 720, corner), glyphs.at("S").image);
  EXPECT_GT(own, 0.95);
  // The control: the same place in the source frame must not resemble the symbol, or the high
  // correlation above would prove nothing.
  EXPECT_LT(test::correlation(bandMagnitudes(frame.bytes, frame.stride, 1280, 720, corner), glyphs.at("S").image), 0.3);
}

TEST(AsyncWatermarkTest, FramesThatCannotBeMarkedArriveUnchanged) {
  struct Case {
    const char* name;
    int width, height;
    Settings settings;
  };
  const Case cases[] = {
      {"no valid text", 640, 360, {2, "12a45", 1}},
      {"no mode", 640, 360, {2, "12345", 0}},
      {"width not above 320", 320, 240, {2, "12345", 1}},
      {"height not above 180", 640, 180, {2, "12345", 1}},
      {"smaller than a wavelet can take", 2, 1, {2, "12345", 1}},
      // The 180-px symbol is wider than the 162-px band.
      {"pattern wider than the band", 324, 1800, {3, "12345", 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline pipeline(c.settings);
    LumaFrame frame(c.width, c.height);
    pipeline.process(frame);
    // A frame that cannot be marked must still be delivered, so the receiver gets one callback per
    // frame sent.
    ASSERT_TRUE(pipeline.collector.waitFor(1));
    const auto got = pipeline.collector.frames()[0];
    EXPECT_EQ(got.thread, "InverseTrans");
    EXPECT_TRUE(got.bytes == frame.bytes);
    // The counter counts marked frames, not delivered ones.
    EXPECT_EQ(pipeline.mark->frameCounter(), 0u);
  }
}

TEST(AsyncWatermarkTest, LevelZeroStillMarksWithTheSmallestMagnitude) {
  // The forward step alone, its output taken on its own thread.
  struct Capture : Processor {
    Capture() : Processor("capture") {}
    void putData(const cv::Mat& m, int, int, int, const std::string& from) override {
      std::lock_guard<std::mutex> lock(mutex);
      // Copying a cv::Mat shares its pixels. The clone keeps the values even if the step uses its
      // buffer again for another frame.
      got = m.clone();
      fromName = from;
    }
    std::mutex mutex;
    cv::Mat got;
    std::string fromName;
  } capture;
  Settings settings;
  settings.level = 0;
  settings.text = "12345";
  settings.mode = 2;
  forwardTransProcessor forward(new ProcessorParameter());
  configure(forward.state(), settings);
  EXPECT_EQ(forward.state().level(), 0);
  // Connected before start(), so that the first output already has somewhere to go.
  forward.addDownstream(&capture);
  forward.start();
  LumaFrame frame(1280, 720);
  forward.putData(cv::Mat(frame.height, frame.stride, CV_8UC1, frame.data()), frame.stride, frame.width,
                  frame.height, "oriData");
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(capture.mutex);
    return !capture.got.empty();
  }, kBound));
  // Stopped before the checks below, which read `capture` without taking its mutex.
  forward.stop();
  EXPECT_EQ(capture.fromName, "ForwardTrans");
  ASSERT_EQ(capture.got.type(), CV_32FC1);
  ASSERT_EQ(capture.got.size(), cv::Size(frame.stride, frame.height));

  // The band's smallest magnitude before marking.
  cv::Mat plain = bandMagnitudes(frame.bytes, frame.stride, 1280, 720, cv::Rect(0, 0, 640, 360));
  double smallest = 0;
  // `plain` holds absolute values, so the minimum is the magnitude closest to zero.
  cv::minMaxLoc(plain, &smallest);
  const cv::Mat strokes = makeGlyphTable(1).at("S").image;
  // The step's output is as large as the padded frame, with the band's coefficients at its top
  // left, so the symbol's corner has the same coordinates as within the band.
  const cv::Mat marked = cv::abs(capture.got(cv::Rect(480, 200, 160, 160)));
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 160; ++x) {
      // Strokes carry the smallest magnitude and the background is zero. Exact comparison works
      // because `smallest` came from a float, so casting it back loses nothing.
      const float expected = strokes.at<float>(y, x) == 1.0f ? static_cast<float>(smallest) : 0.0f;
      ASSERT_EQ(marked.at<float>(y, x), expected) << x << "," << y;
    }
  }
}

TEST(AsyncWatermarkTest, FramesKeepTheirOrder) {
  Pipeline pipeline(Settings{});
  constexpr int kFrames = 200;
  std::vector<LumaFrame> frames;
  frames.reserve(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    // 324 x 184 is just above the 320 x 180 limit, so these frames are small yet still marked. The
    // stride is 324 + 12 = 336, which makes byte 324 the first padding byte of row 0. Numbers 0 to
    // 199 fit in one byte without repeating.
    frames.emplace_back(324, 184, static_cast<uint32_t>(i));
    // The row padding is handed back as it came: it carries the number.
    frames.back().bytes[324] = static_cast<uint8_t>(i);
  }
  for (auto& frame : frames) pipeline.process(frame);
  ASSERT_TRUE(pipeline.collector.waitFor(kFrames));
  const auto got = pipeline.collector.frames();
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i].bytes[324], static_cast<uint8_t>(i)) << i;
  EXPECT_EQ(pipeline.mark->frameCounter(), static_cast<uint32_t>(kFrames));
}

TEST(AsyncWatermarkTest, WithoutACallbackFramesAreMarkedAndDropped) {
  KZPLAT::LogCapture log;
  auto mark = std::make_unique<asyncDwtDCTWatermarker>();
  configure(*mark, Settings{});
  LumaFrame frame(640, 360);
  for (int i = 0; i < 3; ++i) mark->process(frame.data(), frame.stride, frame.width, frame.height);
  // With no callback, the log is the only place where this test can see that the inverse step ran.
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return log.count(" inverseTransProcessor cost:") == 3; }, kBound));
  mark.reset();
}

TEST(AsyncWatermarkTest, DestroyedWithFramesInFlightCallsBackNoMore) {
  // Held by pointers so that the test decides the order of destruction: watermarker first, then
  // the frames, then the collector.
  auto collector = std::make_unique<Collector>();
  auto mark = std::make_unique<asyncDwtDCTWatermarker>();
  configure(*mark, Settings{});
  mark->setCallback(collector.get());
  auto frames = std::make_unique<std::vector<LumaFrame>>(20, LumaFrame(1280, 720));
  for (auto& frame : *frames) mark->process(frame.data(), frame.stride, frame.width, frame.height);
  // Destroyed without waiting, while some of the 20 frames are probably still queued.
  mark.reset();
  // Anything still running on a queue thread would now touch freed memory.
  const size_t delivered = collector->frames().size();
  frames.reset();
  collector.reset();
  // Only an upper bound can be checked: how many frames got through before destruction depends on
  // timing.
  EXPECT_LE(delivered, 20u);
}

TEST(AsyncWatermarkTest, SettersAndFactory) {
  std::unique_ptr<IVideoWatermark> made(createVideoWatermark(0, true));
  auto* async = dynamic_cast<asyncDwtDCTWatermarker*>(made.get());
  ASSERT_NE(async, nullptr);
  configure(*made, Settings{});
  // The getter returns an empty string here even though a text has just been set.
  EXPECT_EQ(made->getWatermark(), "");
  forwardTransProcessor forward(nullptr);
  // Level 7 is stored as given, but its strength is 0.
  forward.state().setStrength(7);
  EXPECT_EQ(forward.state().level(), 7);
  EXPECT_EQ(forward.state().strength(), 0.0f);
}

TEST(AsyncWatermarkTest, FloatFramesAreReusedOnceGivenBack) {
  TransitBuffers buffers;
  cv::Mat frame = buffers.take(360, 652);
  const uint8_t* const data = frame.data;
  buffers.give(frame);
  // Drops the test's own header, since cv::Mat copies share one buffer and the pool should be left
  // as its holder.
  frame.release();
  // Another size is made anew; the one given back serves the next of its size.
  EXPECT_NE(buffers.take(362, 652).data, data);
  cv::Mat again = buffers.take(360, 652);
  EXPECT_EQ(again.data, data);
  EXPECT_EQ(again.type(), CV_32FC1);
  // `again` is still in use, so a second request for the same size must get other memory.
  EXPECT_NE(buffers.take(360, 652).data, data);
}

// Counts what reaches it, on whichever thread.
struct Counter : Processor {
  explicit Counter(const char* name) : Processor(name) {}
  void putData(const cv::Mat&, int, int, int, const std::string&) override { ++count; }
  std::atomic<int> count{0};
};

struct CountingStep : ThreadedProcessor {
  CountingStep() : ThreadedProcessor("CountingStep", new ProcessorParameter(), false, 1) {}
  // The thread must end while this object is still whole. By the time a base destructor ran,
  // `count` and the onProcessData override would already be gone.
  ~CountingStep() override { stop(); }
  void onProcessData(const cv::Mat&, int, int, int, const std::string&) override { ++count; }
  std::atomic<int> count{0};
};

TEST(AsyncWatermarkProcessorTest, DownstreamListAndStoppedSteps) {
  struct Case {
    const char* name;
    std::vector<std::pair<char, int>> ops;  // '+' add, '-' remove downstream a (0) or b (1)
    int a, b;
  };
  const Case cases[] = {
      {"added twice is kept once", {{'+', 0}, {'+', 0}}, 1, 0},
      {"removal takes the match only", {{'+', 0}, {'+', 1}, {'-', 0}}, 0, 1},
      {"removal of an absent one", {{'+', 1}, {'-', 0}}, 0, 1},
      {"removed and added again", {{'+', 0}, {'-', 0}, {'+', 0}, {'+', 1}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Processor source("source");
    Counter a("a"), b("b");
    Processor* targets[] = {&a, &b};
    for (const auto& op : c.ops) {
      if (op.first == '+') source.addDownstream(targets[op.second]);
      else source.removeDownstream(targets[op.second]);
    }
    // A plain Processor delivers on the calling thread, so the counters can be read right away. In
    // the second case a and b are added and a is removed, which leaves counts of 0 and 1.
    source.deliverData(cv::Mat(), 0, 0, 0);
    EXPECT_EQ(a.count, c.a);
    EXPECT_EQ(b.count, c.b);
  }

  CountingStep step;
  const cv::Mat frame(4, 4, CV_8UC1, cv::Scalar(0));
  // Sent before start(), this frame must be dropped rather than kept for later; the final count of
  // one covers it as well as the frame sent after stop().
  step.putData(frame, 4, 4, 4, "early");
  step.start();
  EXPECT_TRUE(step.isStarted());
  step.putData(frame, 4, 4, 4, "running");
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return step.count == 1; }, kBound));
  step.stop();
  EXPECT_FALSE(step.isStarted());
  step.putData(frame, 4, 4, 4, "late");
  EXPECT_EQ(step.count, 1);
}

}  // namespace
}  // namespace asynctest
}  // namespace KZWM
