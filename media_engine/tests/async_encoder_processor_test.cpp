// The two concrete encoder stages: the encoding one with a scripted wrapper
// (guards, wrapper lifetime, key frames, histories, late-frame warning,
// content scenes) and with the real H.265 encoder, and the cloud one against
// a host that records what it is asked.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/AsyncEncoderProcessor.h"
#include "media_engine/src/Video/CloudEncoderProcessor.h"
#include "media_engine/src/Video/SceneAnalyzer.h"
#include "media_engine/tests/FakeLumoEncoder.h"

namespace async_encoder_processor_test {
namespace {

using KZVF::AsyncEncoderProcessor;
using KZVF::VideoEncoderParameter;

// What the scripted wrappers of one stage saw; shared with the test.
struct WrapperScript {
  // The wrappers and their factory take this for each access. Tests take it when an encode may be
  // running, and read the fields bare only after settle() has waited the stage's queue out.
  std::mutex lock;
  std::condition_variable changed;
  // Creates less destroys is the number of wrappers alive, so a test can tell a wrapper that was
  // kept from one that was replaced by another just like it.
  int creates = 0;
  int destroys = 0;
  std::vector<VideoEncoderParameter> created;
  std::vector<VideoEncoderParameter> reconfigs;
  std::vector<bool> forced;  // one per encodeAsync
  // Width and height of each frame handed to encodeAsync, which can differ from the size the
  // wrapper was created with; that one is in `created`.
  std::vector<std::pair<int, int>> sizes;
  // Behaviour.
  bool produce = true;
  uint64_t encodeMs = 0;  // manual clock advanced inside each encode
  KZPLAT::ManualClock* clock = nullptr;
  bool gate = false;  // encodeAsync waits while set
  // True from the entry of an encode until it passes the gate. A test waits for it to know that a
  // frame has left the queue and is held inside the wrapper.
  bool inside = false;
  std::deque<bool> reconfigAnswers;  // then true

  // Takes the lock itself, and std::mutex is not recursive, so a caller must not hold it already.
  size_t encodes() {
    std::lock_guard<std::mutex> g(lock);
    return forced.size();
  }
};

// A wrapper that answers within the call: encodeAsync invokes its callback before it returns, so
// once the queue has run a frame its outcome has been reported too. It keeps a reference to the
// script, which must outlive it.
class ScriptedEncoder : public KZVF::AsyncVideoEncoder {
 public:
  explicit ScriptedEncoder(WrapperScript& script) : _script(script) {}
  ~ScriptedEncoder() override {
    std::lock_guard<std::mutex> g(_script.lock);
    ++_script.destroys;
  }
  void encodeAsync(bool forceKeyFrame, std::shared_ptr<KZPLAT::Sample> input) override {
    bool produce = false;
    {
      std::unique_lock<std::mutex> g(_script.lock);
      _script.inside = true;
      _script.changed.notify_all();
      // The wait gives the lock up, so the test can open the gate meanwhile. The frame is recorded
      // only after this point, so encodes() does not count one that is still held here.
      _script.changed.wait(g, [&] { return !_script.gate; });
      _script.inside = false;
      auto* p = input->getParam<KZME::VideoSampleParam>();
      _script.forced.push_back(forceKeyFrame);
      _script.sizes.emplace_back(p->w, p->h);
      produce = _script.produce;
      // The clock moves before the callback and for skipped frames as well, so the stage sees
      // encodeMs pass whether or not a frame comes out.
      if (_script.clock && _script.encodeMs) _script.clock->advanceMs(_script.encodeMs);
    }
    // The lock was released with the block above, so the callbacks run without it and whatever
    // they reach can use the script again.
    if (!_callback) return;
    if (!produce) {
      _callback->onNoEncodedFrame();
      return;
    }
    // Four bytes are enough: the tests on scripted stages look at the output's parameters and not
    // at its bytes.
    auto out = KZME::createVideoSampleFrom(4, input->getParam<KZME::VideoSampleParam>());
    const uint8_t payload[4] = {0, 0, 0, 1};
    out->writeData(payload, 4);
    auto* p = out->getParam<KZME::VideoSampleParam>();
    p->fmt = KZME::kPixelFormatH264;
    // An output is marked as a key frame only when the stage forced it; the script never makes one
    // of its own accord.
    p->isKeyFrame = forceKeyFrame ? 1 : 0;
    _callback->onEncodedFrame(out);
  }
  // Records the parameters before it picks the answer, so `reconfigs` counts attempts, the refused
  // ones included.
  bool reconfig(const VideoEncoderParameter& param) override {
    std::lock_guard<std::mutex> g(_script.lock);
    _script.reconfigs.push_back(param);
    // Answers are used up from the front: {false, false} refuses twice, and every later call is
    // accepted.
    if (_script.reconfigAnswers.empty()) return true;
    const bool answer = _script.reconfigAnswers.front();
    _script.reconfigAnswers.pop_front();
    return answer;
  }
  void onOwnerNotify() override {}

 private:
  WrapperScript& _script;
};

// The stage gets a raw pointer and is the one to delete it, which the script sees as a destroy.
// The lambda holds the script by reference, so the script must live as long as the stage may
// create wrappers.
AsyncEncoderProcessor::WrapperFactory scriptedFactory(WrapperScript& script) {
  return [&script](const VideoEncoderParameter& param, const std::string&) -> KZVF::AsyncVideoEncoder* {
    std::lock_guard<std::mutex> g(script.lock);
    ++script.creates;
    script.created.push_back(param);
    return new ScriptedEncoder(script);
  };
}

// Stands downstream of the stage and holds on to each sample, so parameter pointers taken from
// them stay good while the collector or a returned list lives.
class Collector : public KZME::Processor {
 public:
  Collector() : KZME::Processor("sender") {}
  void putData(const KZME::SamplePtr& sample, const std::string&) override {
    std::lock_guard<std::mutex> g(_lock);
    _samples.push_back(sample);
  }
  // Returns a copy made under the lock, so a test can walk it while the stage is still delivering.
  std::vector<KZME::SamplePtr> samples() {
    std::lock_guard<std::mutex> g(_lock);
    return _samples;
  }

 private:
  std::mutex _lock;
  std::vector<KZME::SamplePtr> _samples;
};

class SceneRecorder : public KZVF::EncoderProcessorCallback {
 public:
  void onContentSceneChanged(uint32_t ssrc, int32_t scene) override {
    std::lock_guard<std::mutex> g(lock);
    reports.emplace_back(ssrc, scene);
  }
  std::vector<std::pair<uint32_t, int32_t>> snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return reports;
  }
  std::mutex lock;
  std::vector<std::pair<uint32_t, int32_t>> reports;
};

// postAndWait needs an object and a method to run; this one does nothing, so that only the waiting
// counts.
struct Noop {
  void run() {}
};

// The defaults describe a 640 x 360 stream at 30 frames a second with one layer of 800 kbit/s.
// Encoder type 5 keeps its wrapper when the frame size changes, while type 0 makes a new one.
KZME::VideoEncoderProcessorParam stageParam(int32_t encoderType = 5, int32_t payloadType = 105) {
  KZME::VideoEncoderProcessorParam param;
  VideoEncoderParameter& p = param.encoderParam;
  p.encoderType = encoderType;
  p.algorithmType = payloadType;
  p.width = 640;
  p.height = 360;
  p.frameRate = 30.0f;
  p.bitRate[0] = 800000;
  param.ssrc = 0x5151;
  return param;
}

// An I420 frame whose every byte is `fill`.
KZME::SamplePtr i420Frame(uint16_t w, uint16_t h, uint64_t pts, uint8_t fill = 128) {
  // A full-size luma plane and two chroma planes of a quarter each: 640 x 360 gives 230400 + 2 x
  // 57600 = 345600 bytes. The cast keeps the product of two 16-bit sizes out of signed int.
  const uint32_t size = uint32_t(w) * h * 3 / 2;
  auto sample = KZME::createVideoSampleUnpooled(size);
  std::vector<uint8_t> bytes(size, fill);
  sample->writeData(bytes.data(), size);
  auto* p = sample->getParam<KZME::VideoSampleParam>();
  p->fmt = KZME::kPixelFormatI420;
  p->w = w;
  p->h = h;
  // The source size starts equal to the frame size. A test that wants a source change alone
  // overwrites these two and leaves w and h as they are.
  p->orig_w = w;
  p->orig_h = h;
  p->stride = w;
  p->pts_ms = pts;
  return sample;
}

// A started stage with a scripted wrapper and a sender behind it.
struct StageRig {
  // The order of the members matters: the stage comes last, so it is destroyed first, while the
  // script, sender and scene recorder it points to still exist.
  WrapperScript script;
  Collector sender;
  SceneRecorder scenes;
  Noop noop;
  std::unique_ptr<AsyncEncoderProcessor> stage;

  explicit StageRig(const KZME::VideoEncoderProcessorParam& param = stageParam()) {
    stage = std::make_unique<AsyncEncoderProcessor>(param, "vtx_vEnc", scriptedFactory(script));
    // Callback and downstream are connected before start(), so there is no moment when a running
    // stage has nowhere to report to.
    stage->setCallback(&scenes);
    stage->addDownstream(&sender);
    stage->start();
  }
  // A test may have stopped the stage already, as the reconfiguration test does, so stop() has to
  // bear a second call.
  ~StageRig() { stage->stop(); }
  // A barrier: the queue runs its tasks in order, so when this empty one returns, the frames and
  // reconfigurations posted before it are done.
  void settle() { stage->getWorkQueue()->postAndWait("noop", false, &noop, &Noop::run); }
  // One frame at a time, each finished before the next, so the limit on waiting frames does not
  // come into play for tests that use only this.
  void feed(const KZME::SamplePtr& frame) {
    stage->putData(frame, "vtx_rsp");
    settle();
  }
};

TEST(AsyncEncoderProcessorTest, FullQueueDropsFramesWithABackedOffWarning) {
  KZPLAT::LogCapture log;
  StageRig rig;
  {
    // The gate has to be closed before the first frame is posted, or that frame could run through
    // before the others pile up.
    std::lock_guard<std::mutex> g(rig.script.lock);
    rig.script.gate = true;
  }
  rig.stage->putData(i420Frame(640, 360, 0), "vtx_rsp");
  {
    std::unique_lock<std::mutex> g(rig.script.lock);
    // Without this wait the first frame might still be queued when the 25 arrive. It would then
    // find 25 behind itself and be dropped too, giving 21 drops instead of 20.
    ASSERT_TRUE(rig.script.changed.wait_for(g, std::chrono::seconds(10), [&] { return rig.script.inside; }));
  }
  // 25 frames wait behind the one being encoded: the first 20 of them find
  // five or more behind themselves and are dropped.
  for (int i = 1; i <= 25; ++i) rig.stage->putData(i420Frame(640, 360, uint64_t(i) * 33), "vtx_rsp");
  {
    std::lock_guard<std::mutex> g(rig.script.lock);
    rig.script.gate = false;
  }
  // The held encode sleeps on this condition and looks at the gate again only when it is notified.
  rig.script.changed.notify_all();
  // Settle only once every frame went through, or the settling task itself
  // would count as a pending frame.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return rig.stage->getStatistics().inputCount == 26; }));
  rig.settle();

  // The frame held at the gate and the last five: frame 20 still finds five behind it and goes,
  // frame 21 finds four and is encoded.
  EXPECT_EQ(rig.script.encodes(), 6u);
  const KZME::VideoEncoderStatistics s = rig.stage->getStatistics();
  EXPECT_EQ(s.dropCount, 20u);
  EXPECT_EQ(s.inputCount, 26u);
  EXPECT_EQ(s.outputCount, 6u);
  // Drops 0-9, then every tenth (the eleventh drop is number 10).
  EXPECT_EQ(log.count("too much input frames for encoder queueLen="), 11u);
  EXPECT_TRUE(log.contains("too much input frames for encoder queueLen=24. dropp current frame."));
}

// Frame sizes against the manual clock: which are encoded, and how often the
// wrapper is made.
TEST(AsyncEncoderProcessorTest, SizeChangesWithin300MsAreDroppedAndType0RecreatesTheWrapper) {
  // One frame: the clock moves by advanceMs first, then a frame of w x h is fed, and `encoded`
  // tells whether the wrapper should see it.
  struct Step {
    uint64_t advanceMs;
    uint16_t w, h;
    bool encoded;
  };
  // In clock time the frames come at 10000, 10400, 10500, 10650, 10700, 10701 and 10801 ms. The
  // wait counts from the last size accepted, at 10400, and a dropped frame does not restart it:
  // otherwise the frame at 10701 would come only 1 ms after the last drop and be refused.
  const std::vector<Step> steps = {
      {0, 640, 360, true},     // the first size is always taken
      {400, 320, 180, true},   // 400 ms after it
      {100, 640, 360, false},  // 100 ms after the last change
      {150, 320, 180, true},   // the accepted size itself
      {50, 640, 360, false},   // 300 ms after the change
      {1, 640, 360, true},     // 301 ms
      {100, 320, 180, false},
  };
  for (int32_t type : {5, 0}) {
    SCOPED_TRACE(type);
    // Declared before the rig and so outliving it. It is not passed to the stage, yet the stage's
    // 300 ms are measured by it.
    KZPLAT::ManualClock clock;
    clock.advanceMs(10000);
    StageRig rig(stageParam(type));
    size_t expected = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      clock.advanceMs(steps[i].advanceMs);
      rig.feed(i420Frame(steps[i].w, steps[i].h, i * 33));
      if (steps[i].encoded) {
        ++expected;
        // Asserted before the next line, because back() on an empty vector is undefined.
        ASSERT_EQ(rig.script.encodes(), expected);
        EXPECT_EQ(rig.script.sizes.back(), std::make_pair(int(steps[i].w), int(steps[i].h)));
      }
      // For a dropped frame this is the check that counts: the number of encodes must not have
      // moved.
      ASSERT_EQ(rig.script.encodes(), expected);
    }
    // Type 0 follows the frame size (three changes taken); the others keep
    // their wrapper and are handed the frames as they come.
    EXPECT_EQ(rig.script.creates, type == 0 ? 3 : 1);
    // For type 0 this is the third wrapper, made when 640 x 360 was accepted again; for type 5 it
    // is the only one, made with the configured size.
    EXPECT_EQ(rig.script.created.back().width, 640);
  }
}

TEST(AsyncEncoderProcessorTest, ReconfigurationKeepsOrRecreatesTheWrapper) {
  StageRig rig;
  // The wrapper is made with the first frame. Without one, the new rate would go into its creation
  // and never reach reconfig().
  rig.feed(i420Frame(640, 360, 0));
  ASSERT_EQ(rig.script.creates, 1);

  // Bit rate only: the same wrapper, told the new rate on the next frame.
  VideoEncoderParameter next = stageParam().encoderParam;
  next.bitRate[0] = 400000;
  rig.stage->reconfigEncoder(next);
  rig.feed(i420Frame(640, 360, 33));
  EXPECT_EQ(rig.script.creates, 1);
  ASSERT_EQ(rig.script.reconfigs.size(), 1u);
  EXPECT_EQ(rig.script.reconfigs[0].bitRate[0], 400000);

  // Another payload type: a new wrapper for the next frame.
  next.algorithmType = 98;
  rig.stage->reconfigEncoder(next);
  // After settling, the new payload type shows in the statistics, but the old wrapper is still
  // there: the exchange waits for the next frame.
  rig.settle();
  EXPECT_EQ(rig.script.creates, 1);
  EXPECT_EQ(rig.stage->getStatistics().algorithmType, 98);
  rig.feed(i420Frame(640, 360, 66));
  EXPECT_EQ(rig.script.creates, 2);
  EXPECT_EQ(rig.script.destroys, 1);
  EXPECT_EQ(rig.script.created.back().algorithmType, 98);
  // Still one: the new wrapper received the parameters through the factory, not through
  // reconfig().
  EXPECT_EQ(rig.script.reconfigs.size(), 1u);
  EXPECT_EQ(rig.sender.samples().back()->getParam<KZME::VideoSampleParam>()->type, 98);

  // Stopping destroys the wrapper.
  rig.stage->stop();
  EXPECT_EQ(rig.script.destroys, 2);
}

TEST(AsyncEncoderProcessorTest, ArbitraryResolutionKeepsTheEncoderSizeAndReportsTheFittedFrame) {
  KZME::VideoEncoderProcessorParam param = stageParam();
  param.encoderParam.arbitraryResolution = true;
  StageRig rig(param);
  // Copied with arbitraryResolution still on, so the 1920 x 1080 set below must not reach the
  // encoder. It also comes before the first frame, which is why the check is on the parameters of
  // the creation.
  VideoEncoderParameter next = param.encoderParam;
  next.width = 1920;
  next.height = 1080;
  rig.stage->reconfigEncoder(next);
  // A 4:3 frame of 640 x 480 fits the 640 x 360 budget as 554 x 416.
  rig.feed(i420Frame(640, 480, 0));
  ASSERT_EQ(rig.script.created.size(), 1u);
  EXPECT_EQ(rig.script.created[0].width, 640);
  EXPECT_EQ(rig.script.created[0].height, 360);
  const KZME::VideoEncoderStatistics s = rig.stage->getStatistics();
  // The fitted size keeps the area of 640 x 360, 230400 pixels, in the frame's own shape: the root
  // of 230400 x 4 / 3 is 554.3, and three quarters of that is 415.7.
  EXPECT_EQ(s.width, 554u);
  EXPECT_EQ(s.height, 416u);

  // Turning it off takes the new size.
  next.arbitraryResolution = false;
  rig.stage->reconfigEncoder(next);
  rig.feed(i420Frame(640, 480, 33));
  // The wrapper is kept and told the new size, and the statistics go back from the fitted size to
  // the configured one.
  ASSERT_EQ(rig.script.reconfigs.size(), 1u);
  EXPECT_EQ(rig.script.reconfigs[0].width, 1920);
  EXPECT_EQ(rig.stage->getStatistics().width, 1920u);
}

TEST(AsyncEncoderProcessorTest, KeyFramesAreForcedFirstOnRequestAndOnASourceSizeChange) {
  StageRig rig;
  rig.feed(i420Frame(640, 360, 0));
  rig.feed(i420Frame(640, 360, 33));
  rig.stage->requestKeyFrame(true, false);
  rig.feed(i420Frame(640, 360, 66));
  auto moved = i420Frame(640, 360, 99);
  // Only the source size moves here; the frame itself stays 640 x 360, so the key frame cannot
  // come from a change of the encoded size.
  moved->getParam<KZME::VideoSampleParam>()->orig_w = 1280;
  moved->getParam<KZME::VideoSampleParam>()->orig_h = 720;
  rig.feed(moved);
  rig.feed(i420Frame(640, 360, 132));  // the source size changes back
  rig.feed(i420Frame(640, 360, 165));
  // In order: the first frame, a plain one, the requested one, the source going to 1280 x 720, the
  // source coming back, and a plain one again. A request or a change forces one frame and is then
  // used up.
  EXPECT_EQ(rig.script.forced, (std::vector<bool>{true, false, true, true, true, false}));
}

TEST(AsyncEncoderProcessorTest, FillsTheInputAndProcessHistoriesTheLoadCheckReads) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(5000);
  StageRig rig;
  rig.script.clock = &clock;
  rig.script.encodeMs = 12;
  const uint64_t firstArrival = clock.nowMs();
  for (int i = 0; i < 7; ++i) {
    // Only the fourth frame yields no output. It is missing from processCount and outputCount
    // below, which are 6, but its 12 ms are still in totalProcessTime.
    if (i == 3) rig.script.produce = false;  // a frame the encoder skipped
    if (i == 4) rig.script.produce = true;
    rig.feed(i420Frame(640, 360, 1000 + uint64_t(i) * 33));
    // 12 ms inside the encode and 21 here make 33 ms, the step of the media time, so arrival and
    // media times advance together.
    clock.advanceMs(21);
  }
  const KZME::VideoEncoderStatistics s = rig.stage->getStatistics();
  ASSERT_EQ(s.inputHistoryCount, 5u);
  ASSERT_EQ(s.processHistoryCount, 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The histories keep the latest five, so after seven frames entry 0 is frame 2: media time
    // 1066, arriving 66 ms after the first.
    EXPECT_EQ(s.inputHistory[i].mediaTime, 1000 + uint64_t(i + 2) * 33);
    EXPECT_EQ(s.inputHistory[i].arrivalTime, firstArrival + uint64_t(i + 2) * 33);
    EXPECT_EQ(s.processHistory[i].endTime - s.processHistory[i].beginTime, 12u);
  }
  EXPECT_EQ(s.processCount, 6u);
  EXPECT_EQ(s.totalProcessTime, 7u * 12u);
  EXPECT_EQ(s.outputCount, 6u);
  EXPECT_EQ(s.width, 640u);
  EXPECT_EQ(s.height, 360u);

  // A pause in the stream starts the input history anew.
  rig.feed(i420Frame(640, 360, 60000));
  EXPECT_EQ(rig.stage->getStatistics().inputHistoryCount, 1u);
}

TEST(AsyncEncoderProcessorTest, LateFramesWarnOncePerHundredOverEveryStageWithoutDividingByZero) {
  struct Case {
    float frameRate;
    uint64_t encodeMs;
    bool late;
  };
  // Limit: 1000 / rate + 30 ms; rates below one frame a second count as one.
  const Case cases[] = {{30.0f, 63, false}, {30.0f, 64, true}, {0.0f, 1030, false},
                        {0.0f, 1031, true},  {0.5f, 1031, true}, {60.0f, 47, true}};
  // The limits work out as 63.3 ms at 30 frames a second, 46.7 ms at 60 and 1030 ms at 0. At 0.5
  // the rate counts as 1 as well; taken as it stands it would allow 2030 ms, and 1031 would not be
  // late.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frameRate << " fps, " << c.encodeMs << " ms");
    KZPLAT::ManualClock clock;
    // The count belongs to the class and not to a stage, so late frames of earlier cases and tests
    // would otherwise be carried into this one.
    AsyncEncoderProcessor::resetLateFrameCountForTest();
    KZME::VideoEncoderProcessorParam param = stageParam();
    param.encoderParam.frameRate = c.frameRate;
    StageRig rig(param);
    rig.script.clock = &clock;
    rig.script.encodeMs = c.encodeMs;
    rig.feed(i420Frame(640, 360, 0));
    EXPECT_EQ(AsyncEncoderProcessor::lateFrameCount(), c.late ? 1u : 0u);
  }

  // Two stages share the count: 100 late frames between them, one warning.
  KZPLAT::LogCapture log;
  KZPLAT::ManualClock clock;
  AsyncEncoderProcessor::resetLateFrameCountForTest();
  StageRig a, b;
  for (StageRig* rig : {&a, &b}) {
    rig->script.clock = &clock;
    // 100 ms is over the 63.3 ms limit of the default 30 frames a second. Both stages move the
    // same clock, so one may also see the other's advance, which can only make its frame later.
    rig->script.encodeMs = 100;
  }
  std::thread other([&] {
    // Posted without waiting, so these frames can pile up and some may be dropped before they are
    // encoded.
    for (int i = 0; i < 50; ++i) b.stage->putData(i420Frame(640, 360, uint64_t(i) * 33), "vtx_rsp");
  });
  // 49 here and at most 50 from the other thread make 99 at the most, so the warning cannot come
  // before the count is checked.
  for (int i = 0; i < 49; ++i) a.feed(i420Frame(640, 360, uint64_t(i) * 33));
  other.join();
  a.settle();
  b.settle();
  // Queue drops may shed some of b's frames: top up to exactly 99 late ones.
  while (AsyncEncoderProcessor::lateFrameCount() < 99) a.feed(i420Frame(640, 360, 10000));
  EXPECT_EQ(log.count("TMET: "), 0u);
  // The hundredth late frame gives the one warning and sets the shared count back to zero.
  a.feed(i420Frame(640, 360, 20000));
  EXPECT_EQ(log.count("TMET: "), 1u);
  EXPECT_EQ(AsyncEncoderProcessor::lateFrameCount(), 0u);
}

TEST(AsyncEncoderProcessorTest, APayloadWithoutAnEncoderDropsFramesAndClosesTheirStep) {
  KZPLAT::LogCapture log;
  KZME::VideoEncoderProcessorParam param = stageParam(5, 96);  // the codec factory makes none
  // No wrapper factory is passed, so the stage uses the codec factory, unlike the scripted rigs.
  AsyncEncoderProcessor stage(param, "vtx_vEnc");
  Collector sender;
  Noop noop;
  stage.addDownstream(&sender);
  stage.start();
  for (int i = 0; i < 6; ++i) {
    stage.putData(i420Frame(640, 360, uint64_t(i) * 33), "vtx_rsp");
    // Waiting after each frame keeps the queue empty, so the six drops below come from the absent
    // encoder and not from a backlog.
    stage.getWorkQueue()->postAndWait("noop", false, &noop, &Noop::run);
  }
  const KZME::VideoEncoderStatistics s = stage.getStatistics();
  EXPECT_EQ(s.dropCount, 6u);
  // Dropped frames also complete a history entry; six went in and the history keeps five.
  EXPECT_EQ(s.processHistoryCount, 5u);
  EXPECT_TRUE(sender.samples().empty());
  EXPECT_TRUE(log.contains("AsyncEncoderProcessor: no encoder for payload type 96, frame dropped"));
  stage.stop();
}

// A reconfiguration the wrapper refuses is logged, counted and handed again
// with a frame at least kReconfigRetryMs later, until it is taken.
TEST(AsyncEncoderProcessorTest, RefusedReconfigurationIsRetriedUntilTaken) {
  KZPLAT::LogCapture log;
  KZPLAT::ManualClock clock;
  clock.advanceMs(100000);
  StageRig rig;
  // The first two attempts are refused and the third is taken.
  rig.script.reconfigAnswers = {false, false};
  rig.feed(i420Frame(640, 360, 0));
  VideoEncoderParameter cut = stageParam().encoderParam;
  cut.bitRate[0] = 300000;
  cut.frameRate = 25.0f;
  rig.stage->reconfigEncoder(cut);
  rig.settle();
  auto reconfigs = [&] {
    std::lock_guard<std::mutex> g(rig.script.lock);
    return rig.script.reconfigs.size();
  };
  uint64_t pts = 40;
  // After each step: how many attempts the wrapper has seen and how many of them were refused.
  const struct Step {
    uint64_t advanceMs;
    size_t reconfigs;
    uint32_t refused;
  } steps[] = {{0, 1, 1}, {100, 1, 1}, {150, 2, 2}, {100, 2, 2}, {150, 3, 2}, {250, 3, 2}};
  // reconfigEncoder was called once; the later attempts are the stage's own. The first is refused
  // at 0 ms and 100 ms is too soon. At 250 ms it tries again and is refused, 350 is too soon
  // again, at 500 it is taken, and at 750 nothing is left to hand over.
  for (const Step& step : steps) {
    clock.advanceMs(step.advanceMs);
    rig.feed(i420Frame(640, 360, pts += 40));
    EXPECT_EQ(reconfigs(), step.reconfigs) << pts;
    EXPECT_EQ(rig.stage->refusedReconfigCount(), step.refused) << pts;
  }
  std::lock_guard<std::mutex> g(rig.script.lock);
  // Each attempt carries the full new parameters, so the rate that was refused is the rate finally
  // taken.
  for (const VideoEncoderParameter& p : rig.script.reconfigs) EXPECT_EQ(p.bitRate[0], 300000);
  EXPECT_EQ(log.count("AsyncEncoderProcessor: encoder refused reconfiguration to 300000 bps at 25.00 fps"), 2u);
}

// Two content streams behind one capture sink get the same frame from the
// resampler: their scene steps must not write into it. Each stage's output
// still carries its own signature.
TEST(AsyncEncoderProcessorTest, SharedFrameIsNotWrittenByTwoContentStages) {
  KZME::VideoEncoderProcessorParam param = stageParam();
  param.encoderParam.isContentStream = true;
  StageRig a(param), b(param);
  std::vector<KZME::SamplePtr> frames;
  // The brightness climbs by 5 a frame, up to 195, so the content differs from frame to frame and
  // the value still fits a byte.
  for (int i = 0; i < 40; ++i) frames.push_back(i420Frame(320, 180, uint64_t(i) * 33, uint8_t(i * 5)));
  std::thread other([&] {
    for (const KZME::SamplePtr& f : frames) b.feed(f);
  });
  for (const KZME::SamplePtr& f : frames) a.feed(f);
  // Each feed waits for its own stage, so after the join neither stage is still working on the
  // frames whose parameters are read next.
  other.join();
  for (const KZME::SamplePtr& f : frames) {
    const auto* p = f->getParam<KZME::VideoSampleParam>();
    EXPECT_EQ(p->auxValue, 0u);
    EXPECT_EQ(p->auxFlag, 0u);
  }
  for (StageRig* rig : {&a, &b}) {
    const auto out = rig->sender.samples();
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out.back()->getParam<KZME::VideoSampleParam>()->auxValue, 0u);
  }
}

// A still content stream over the analyzer's window: one change of scene,
// to presentation. A people stream never runs the analysis.
TEST(AsyncEncoderProcessorTest, StillContentReportsPresentationOnceAndPeopleNever) {
  for (bool content : {true, false}) {
    SCOPED_TRACE(content);
    KZME::VideoEncoderProcessorParam param = stageParam();
    param.encoderParam.isContentStream = content;
    param.encoderParam.frameRate = 5.0f;  // a window of ten frames
    StageRig rig(param);
    // Thirty identical frames fill the window three times over, yet one report is expected: it is
    // sent when the scene changes, not for each window.
    for (int i = 0; i < 30; ++i) rig.feed(i420Frame(320, 180, uint64_t(i) * 200, 90));
    const auto reports = rig.scenes.snapshot();
    if (content) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0], std::make_pair(0x5151u, int32_t(KZVF::CONTENT_SCENE_PRESENTATION)));
      EXPECT_NE(rig.sender.samples().back()->getParam<KZME::VideoSampleParam>()->auxValue, 0u);
    } else {
      EXPECT_TRUE(reports.empty());
      EXPECT_EQ(rig.sender.samples().back()->getParam<KZME::VideoSampleParam>()->auxValue, 0u);
    }
  }
}

TEST(AsyncEncoderProcessorTest, RealH265EncoderThroughTheCodecFactory) {
  KZME::VideoEncoderProcessorParam param = stageParam(5, 98);
  param.encoderParam.width = 320;
  param.encoderParam.height = 180;
  param.encoderParam.frameRate = 5.0f;
  param.encoderParam.bitRate[0] = 300000;
  param.encoderParam.isContentStream = true;
  // Encoder type 5 makes the factory return the encoding stage; type 3, further down, gives the
  // cloud one.
  std::unique_ptr<KZVF::EncoderProcessor> stage(KZVF::createEncoderProcessor(&param, "vtx_vEnc"));
  ASSERT_NE(dynamic_cast<AsyncEncoderProcessor*>(stage.get()), nullptr);
  SceneRecorder scenes;
  Collector sender;
  Noop noop;
  stage->setCallback(&scenes);
  stage->addDownstream(&sender);
  stage->start();
  for (int i = 0; i < 24; ++i) {
    stage->putData(i420Frame(320, 180, uint64_t(i) * 200, 60), "vtx_rsp");
    stage->getWorkQueue()->postAndWait("noop", false, &noop, &Noop::run);
  }
  // Stopped before anything is read, so the list of frames and the counts no longer move and can
  // be compared.
  stage->stop();

  const auto frames = sender.samples();
  ASSERT_FALSE(frames.empty());
  const auto* first = frames[0]->getParam<KZME::VideoSampleParam>();
  EXPECT_EQ(first->isKeyFrame, 1);
  EXPECT_EQ(first->type, 98);
  // An H.265 stream opens with its parameter sets: VPS (type 32) first.
  const uint8_t* data = frames[0]->getData();
  // The next line reads byte 4, the first one after a four-byte start code, so the length is
  // asserted first.
  ASSERT_GT(frames[0]->getUsedSize(), 5u);
  // In the first byte of an H.265 unit header the type is the six bits below the top one: 0x40
  // shifted right by one is 32.
  EXPECT_EQ((data[4] >> 1) & 0x3F, 32);
  const KZME::VideoEncoderStatistics s = stage->getStatistics();
  EXPECT_EQ(s.outputCount, frames.size());
  EXPECT_EQ(s.inputHistoryCount, 5u);
  EXPECT_EQ(s.processHistoryCount, 5u);
  const auto reports = scenes.snapshot();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, int32_t(KZVF::CONTENT_SCENE_PRESENTATION));
}

// --- the cloud variant --------------------------------------------------------

class RecordingHost : public KZME::IExStreamVideoHost {
 public:
  // One recorded call: slot 5 is a stream request, 6 a release and 7 a key frame request. Only a
  // request fills in `request`; the other two leave it at its defaults.
  struct Call {
    int slot;
    KZME::IVideoPutHandler* receiver;
    KZME::ExStreamVideoRequest request;
  };
  // These calls are ignored without a record, so the lists hold only what a receiver asks for.
  void setCallback(KZME::IExStreamVideoHostCallback*) override {}
  void start(const KZME::ExStreamVideoHostParam&) override {}
  void update(const KZME::ExStreamVideoHostParam&) override {}
  void stop() override {}
  void requestStream(KZME::IVideoPutHandler* receiver, const KZME::ExStreamVideoRequest& request) override {
    record({5, receiver, request});
  }
  void releaseStream(KZME::IVideoPutHandler* receiver) override { record({6, receiver, {}}); }
  void requestIDR(KZME::IVideoPutHandler* receiver) override { record({7, receiver, {}}); }
  void setClientMaxStreamCount(int32_t) override {}

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(_lock);
    return _calls;
  }
  // Reduces the calls to their numbers, so a test can compare a whole sequence, order included, in
  // one line.
  std::vector<int> slots() {
    std::vector<int> out;
    for (const Call& c : calls()) out.push_back(c.slot);
    return out;
  }

 private:
  void record(Call call) {
    std::lock_guard<std::mutex> g(_lock);
    _calls.push_back(call);
  }
  std::mutex _lock;
  std::vector<Call> _calls;
};

// Opens the pending key frame flag to the test, which can then set it without a request going to
// the host.
class ProbedCloud : public KZVF::CloudEncoderProcessor {
 public:
  using KZVF::CloudEncoderProcessor::CloudEncoderProcessor;
  bool keyFramePending() const { return _forceKeyFrame; }
  void setKeyFramePending() { _forceKeyFrame = true; }
};

KZME::VideoEncoderProcessorParam cloudParam(const std::shared_ptr<RecordingHost>& host) {
  KZME::VideoEncoderProcessorParam param = stageParam(3, 105);
  // Two layers of 300000 and 200000: the host is asked for their sum, 500000, and for two layers.
  param.encoderParam.bitRate[0] = 300000;
  param.encoderParam.bitRate[1] = 200000;
  param.encoderParam.arbitraryResolution = true;
  param.encoderParam.host = host;
  return param;
}

// w and h are left unset, so a size that shows up in the statistics must have been read from the
// stream itself.
KZME::SamplePtr hostFrame(const std::vector<uint8_t>& bytes, int32_t payloadType, bool key) {
  auto sample = KZME::createVideoSampleUnpooled(uint32_t(bytes.size()));
  sample->writeData(bytes.data(), uint32_t(bytes.size()));
  auto* p = sample->getParam<KZME::VideoSampleParam>();
  p->type = payloadType;
  p->fmt = KZME::kPixelFormatH264;
  p->isKeyFrame = key ? 1 : 0;
  return sample;
}

TEST(CloudEncoderProcessorTest, AsksItsHostForTheStreamWhileStartedAndForwardsKeyFrameRequests) {
  auto host = std::make_shared<RecordingHost>();
  auto other = std::make_shared<RecordingHost>();
  KZME::VideoEncoderProcessorParam param = cloudParam(host);
  KZPLAT::LogCapture log;
  std::unique_ptr<KZVF::EncoderProcessor> stage(KZVF::createEncoderProcessor(&param, "vtx_vEnc"));
  auto* cloud = dynamic_cast<KZVF::CloudEncoderProcessor*>(stage.get());
  ASSERT_NE(cloud, nullptr);
  EXPECT_TRUE(log.contains("create enc proc, type 3"));
  // Creating the stage asks the host for nothing; the request goes out with start().
  EXPECT_TRUE(host->calls().empty());

  stage->start();
  ASSERT_EQ(host->slots(), std::vector<int>{5});
  const KZME::ExStreamVideoRequest asked = host->calls()[0].request;
  // The stage names itself as the receiver, the object whose onPutData takes the host's frames.
  EXPECT_EQ(host->calls()[0].receiver, static_cast<KZME::IVideoPutHandler*>(cloud));
  EXPECT_FALSE(asked.isPreview);
  EXPECT_EQ(asked.width, 640u);
  EXPECT_EQ(asked.height, 360u);
  EXPECT_EQ(asked.bitrate, 500000u);
  EXPECT_EQ(asked.layers, 2u);
  EXPECT_FLOAT_EQ(asked.framerate, 30.0f);
  EXPECT_TRUE(asked.arbitraryResolution);

  // No throttle: two requests in a row both reach the host.
  stage->requestKeyFrame(true, true);
  stage->requestKeyFrame(true, true);
  // Same host, new rate: asked again.
  VideoEncoderParameter next = param.encoderParam;
  next.bitRate[1] = 0;
  stage->reconfigEncoder(next);
  // Another host: the old one is released, the new one asked.
  next.host = other;
  stage->reconfigEncoder(next);
  Noop noop;
  // Lets anything the reconfigurations put on the queue finish before the stage is stopped.
  stage->getWorkQueue()->postAndWait("noop", false, &noop, &Noop::run);
  stage->stop();
  // Start, two key frame requests, the request at the new rate, and the release when the host was
  // exchanged. Stopping adds nothing here, because by then the stream belongs to the other host.
  EXPECT_EQ(host->slots(), (std::vector<int>{5, 7, 7, 5, 6}));
  EXPECT_EQ(host->calls()[3].request.bitrate, 300000u);
  // The second layer's rate is now 0, so it no longer counts as a layer.
  EXPECT_EQ(host->calls()[3].request.layers, 1u);
  EXPECT_EQ(other->slots(), (std::vector<int>{5, 6}));

  // Stopped, a reconfiguration asks nobody (nothing would withdraw it); the
  // next start asks with its values.
  next.bitRate[0] = 100000;
  stage->reconfigEncoder(next);
  EXPECT_EQ(other->slots(), (std::vector<int>{5, 6}));
  stage->start();
  EXPECT_EQ(other->slots(), (std::vector<int>{5, 6, 5}));
  EXPECT_EQ(other->calls()[2].request.bitrate, 100000u);
  // Destroyed without a stop(): the destructor has to withdraw the request, or the host would keep
  // a pointer to a receiver that is gone.
  stage.reset();
  EXPECT_EQ(other->slots(), (std::vector<int>{5, 6, 5, 6}));
}

TEST(CloudEncoderProcessorTest, CopiesTheHostsFramesReadsTheirSpsAndRejectsOthers) {
  const std::vector<std::vector<uint8_t>> clip = KZVF::test::svcAnnexBFrames(2, 1);
  ASSERT_EQ(clip.size(), 2u);
  auto host = std::make_shared<RecordingHost>();
  KZME::VideoEncoderProcessorParam param = cloudParam(host);
  ProbedCloud stage(param, "vtx_vEnc");
  Collector sender;
  stage.addDownstream(&sender);
  KZPLAT::LogCapture log;

  // Nothing is taken before the stream was asked for.
  stage.onPutData("exvstream", hostFrame(clip[1], 105, false));
  EXPECT_TRUE(sender.samples().empty());

  stage.start();
  // Set by hand to show what clears it: the ordinary frame that follows leaves it pending, and
  // only the key frame takes it down.
  stage.setKeyFramePending();
  stage.onPutData("exvstream", hostFrame(clip[1], 105, false));
  EXPECT_TRUE(stage.keyFramePending());
  const KZME::SamplePtr key = hostFrame(clip[0], 105, true);
  stage.onPutData("exvstream", key);
  EXPECT_FALSE(stage.keyFramePending());

  // Wrong payload kinds and a frame that is not video.
  stage.onPutData("exvstream", hostFrame(clip[1], 0, false));
  stage.onPutData("exvstream", hostFrame(clip[1], -1, false));
  // This sample carries no video parameters, so it is refused by a check of its own, before a
  // payload type could be looked at.
  auto audio = KZME::createAudioSample(16);
  stage.onPutData("exvstream", audio);
  EXPECT_EQ(log.count("wrong payload type for this processor! pt="), 2u);
  EXPECT_EQ(log.count("wrong VideoSampleParam for this processor!"), 1u);

  const auto delivered = sender.samples();
  ASSERT_EQ(delivered.size(), 2u);
  // The host's sample is not passed on itself: the sender gets another object with the same bytes
  // and the same key frame mark.
  EXPECT_NE(delivered[1].get(), key.get());
  // Asserted first, so that the comparison below stays inside the delivered buffer.
  ASSERT_EQ(delivered[1]->getUsedSize(), clip[0].size());
  EXPECT_EQ(0, std::memcmp(delivered[1]->getData(), clip[0].data(), clip[0].size()));
  EXPECT_EQ(delivered[1]->getParam<KZME::VideoSampleParam>()->isKeyFrame, 1);
  const KZME::VideoEncoderStatistics s = stage.getStatistics();
  // 64 x 64 can only come from the stream's SPS: the stage was configured for 640 x 360 and the
  // samples carry no size.
  EXPECT_EQ(s.width, 64u);
  EXPECT_EQ(s.height, 64u);
  EXPECT_EQ(s.inputCount, 5u);
  // Only the two frames that were passed on count as processed, while the input count also takes
  // in refused ones.
  EXPECT_EQ(s.processCount, 2u);
  EXPECT_EQ(s.outputCount, 2u);
  EXPECT_TRUE(log.contains("CloudEncoderProcessor statistics width = 64, height = 64"));
  stage.stop();
}

}  // namespace
}  // namespace async_encoder_processor_test
