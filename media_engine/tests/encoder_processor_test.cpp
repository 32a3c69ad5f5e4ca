// The encoder stage's shared behaviour through a small variant: the 300 ms
// key-frame policy on the manual clock, the common output path, and where
// reconfigurations run.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Video/EncoderProcessor.h"

namespace {

// Encodes every frame into a four-byte payload, a key frame when one was
// forced.
class TestEncoderProcessor : public KZVF::EncoderProcessor {
 public:
  using KZVF::EncoderProcessor::EncoderProcessor;
  // Stops here as well as in the rig, so stop() has to tolerate a second call. By the time the
  // base destructor runs, the overrides and the reconfig fields of this class are already gone.
  ~TestEncoderProcessor() override { stop(); }

  // Written by whichever thread runs the reconfiguration and read by the test without a lock, so a
  // test must wait for the queue before looking at it.
  std::thread::id reconfigThread;
  int reconfigWidth = 0;

 protected:
  bool encodeFrame(const KZME::SamplePtr& sample, const std::string&) override {
    auto out = KZME::createVideoSampleFrom(4, sample->getParam<KZME::VideoSampleParam>());
    const uint8_t payload[4] = {0, 0, 0, 1};
    out->writeData(payload, 4);
    auto* p = out->getParam<KZME::VideoSampleParam>();
    // Drops any attachment that came along with the copied parameters, so one found downstream
    // must have been put back by the common output path.
    p->aiParam.reset();
    p->isKeyFrame = _forceKeyFrame ? 1 : 0;
    // Makes the request one-shot. Left set, it would turn each later frame into a key frame too.
    _forceKeyFrame = false;
    handleEncodedData(out);
    return true;
  }
  void handleReconfigEncoder(const KZVF::VideoEncoderParameter& param) override {
    reconfigThread = std::this_thread::get_id();
    reconfigWidth = param.width;
  }
};

// Keeps what the stage delivers. The lock is needed because a test polls samples() while frames
// may still be arriving, and samples() returns a copy of the list for the same reason.
class Collector : public KZME::Processor {
 public:
  Collector() : KZME::Processor("sender") {}
  void putData(const KZME::SamplePtr& sample, const std::string&) override {
    std::lock_guard<std::mutex> lock(_lock);
    _samples.push_back(sample);
  }
  std::vector<KZME::SamplePtr> samples() {
    std::lock_guard<std::mutex> lock(_lock);
    return _samples;
  }

 private:
  std::mutex _lock;
  std::vector<KZME::SamplePtr> _samples;
};

struct Noop {
  void run() {}
};

KZME::VideoEncoderProcessorParam encoderParam() {
  KZME::VideoEncoderProcessorParam param;
  param.encoderParam.algorithmType = 97;
  param.encoderParam.width = 1280;
  param.encoderParam.height = 720;
  param.ssrc = 0x1234;
  return param;
}

// The stage on the manual clock, started, with a sender behind it.
struct EncoderRig {
  KZPLAT::ManualClock clock;
  TestEncoderProcessor stage{encoderParam(), "vtx_vEnc"};
  Collector sender;
  Noop noop;

  EncoderRig() {
    stage.addDownstream(&sender);
    stage.start();
  }
  // The sender is declared after the stage and so destroyed before it. Stopping first keeps the
  // stage from delivering into a dead collector.
  ~EncoderRig() { stage.stop(); }
  // Lets the requests already posted, and the timers due now, run.
  void settle() {
    stage.getWorkQueue()->settleTimersForTest();
    // Blocks until the no-op has run, which the tests rely on to mean that requests posted earlier
    // have been handled.
    stage.getWorkQueue()->postAndWait("noop", false, &noop, &Noop::run);
  }
  void advance(uint64_t ms) {
    clock.advanceMs(ms);
    settle();
  }
  // Counts forced requests, not encoded frames: it rises in the key-frame tests although they feed
  // no frame.
  uint64_t forced() { return stage.getStatistics().responderIDRCount; }
};

TEST(EncoderProcessorKeyFrames, DelayableRequestsFoldIntoOneKeyFrameAtTheWindowEnd) {
  KZPLAT::LogCapture log;
  EncoderRig rig;
  // The first delayable request: nothing forced yet, so at once.
  rig.stage.requestKeyFrame(true, true);
  rig.settle();
  EXPECT_EQ(rig.forced(), 1u);

  // Now 100 ms into the window, so the next request has 300 - 100 = 200 ms left to wait.
  rig.advance(100);
  rig.stage.requestKeyFrame(true, true);
  rig.settle();
  EXPECT_TRUE(log.contains("EncoderProcessor: delay IDR req 200 ms"));
  rig.advance(100);
  rig.stage.requestKeyFrame(false, true);
  rig.settle();
  EXPECT_TRUE(log.contains("EncoderProcessor had delayed IDR req, drop current"));
  EXPECT_EQ(rig.forced(), 1u);

  rig.advance(99);
  EXPECT_EQ(rig.forced(), 1u);
  rig.advance(1);  // 300 ms after the forced key frame
  EXPECT_EQ(rig.forced(), 2u);
  EXPECT_EQ(log.count("EncoderProcessor: onDealyIDRReq"), 1u);
  // Well past another window, to show that the dropped request left no timer behind.
  rig.advance(1000);
  EXPECT_EQ(rig.forced(), 2u);

  // The window restarts at the delayed key frame.
  rig.stage.requestKeyFrame(true, true);
  rig.settle();
  EXPECT_EQ(rig.forced(), 3u);
}

TEST(EncoderProcessorKeyFrames, NonDelayableRequestForcesAtOnceAndCancelsTheDelayedOne) {
  KZPLAT::LogCapture log;
  EncoderRig rig;
  rig.stage.requestKeyFrame(true, false);
  rig.settle();
  EXPECT_EQ(rig.forced(), 1u);
  EXPECT_TRUE(log.contains("EncoderProcessor force send fir"));

  rig.advance(100);
  rig.stage.requestKeyFrame(true, true);  // delayed to 300 ms
  // At 150 ms, still inside the window: a non-delayable request does not wait for its end.
  rig.advance(50);
  rig.stage.requestKeyFrame(true, false);
  rig.settle();
  EXPECT_EQ(rig.forced(), 2u);
  rig.advance(1000);
  EXPECT_EQ(rig.forced(), 2u);
  // The count alone could hide a timer that fired and did nothing; the missing log line shows that
  // it never fired.
  EXPECT_EQ(log.count("EncoderProcessor: onDealyIDRReq"), 0u);
}

TEST(EncoderProcessorOutput, EncodedFramesCarryAttachmentAndPayloadType) {
  EncoderRig rig;
  auto attachment = std::make_shared<KZME::AIParam>();
  for (int i = 0; i < 3; ++i) {
    auto frame = KZME::createVideoSampleUnpooled(16);
    frame->setUsedSize(16);
    auto* p = frame->getParam<KZME::VideoSampleParam>();
    p->aiParam = attachment;
    // Differs from the configured 97, so the type checked below must come from the stage's
    // parameters and not from the input.
    p->type = 0;
    p->pts_ms = 1000 + 33 * i;
    rig.stage.putData(frame, "vtx_rsp");
  }
  // Fatal on timeout, since the loop below runs over what arrived and would pass with too few
  // frames.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return rig.sender.samples().size() == 3; }));
  const auto got = rig.sender.samples();
  for (size_t i = 0; i < got.size(); ++i) {
    const auto* p = got[i]->getParam<KZME::VideoSampleParam>();
    EXPECT_EQ(p->aiParam, attachment);
    EXPECT_EQ(p->type, 97);
    EXPECT_EQ(p->isKeyFrame, i == 0 ? 1 : 0);  // the first frame encoded is a key frame
  }
  // Nothing to send: not counted, not delivered.
  rig.stage.handleEncodedData(nullptr);
  // Has capacity but no used size set, unlike the input frames above.
  rig.stage.handleEncodedData(KZME::createVideoSampleUnpooled(8));
  const auto stats = rig.stage.getStatistics();
  EXPECT_EQ(stats.outputCount, 3u);
  EXPECT_EQ(stats.idrCount, 1u);
  // Three frames of four payload bytes each.
  EXPECT_EQ(stats.totalBytes, 12u);
  EXPECT_EQ(stats.algorithmType, 97);
  EXPECT_EQ(rig.sender.samples().size(), 3u);
}

TEST(EncoderProcessorReconfig, PostedWhenStartedDirectOtherwise) {
  TestEncoderProcessor stage(encoderParam(), "vtx_vEnc");
  KZVF::VideoEncoderParameter param;
  param.width = 640;
  // Not started yet, so the call runs on this thread and its result can be read at once.
  stage.reconfigEncoder(param);
  EXPECT_EQ(stage.reconfigThread, std::this_thread::get_id());
  EXPECT_EQ(stage.reconfigWidth, 640);

  stage.start();
  param.width = 320;
  stage.reconfigEncoder(param);
  Noop noop;
  // Waits for the posted reconfiguration; without it the two checks below would race with the
  // worker.
  stage.getWorkQueue()->postAndWait("noop", false, &noop, &Noop::run);
  EXPECT_NE(stage.reconfigThread, std::this_thread::get_id());
  EXPECT_EQ(stage.reconfigWidth, 320);
  stage.stop();

  // Defaults of the record the sub-chain fills.
  const KZVF::VideoEncoderParameter fresh;
  EXPECT_EQ(fresh.encoderType, 5);
  EXPECT_EQ(fresh.pixelFormat, KZME::kPixelFormatI420);
  EXPECT_EQ(fresh.contentScene, 2);
  EXPECT_EQ(fresh.videoPackMode, 1);
}

}  // namespace
