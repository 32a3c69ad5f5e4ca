// The codec load check of the capability manager reads what the video
// decoding stage records: five frames through the stage fill both histories,
// and the check then measures them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/src/Video/DecoderProcessor.h"
#include "media_engine/tests/DecoderStageTestSupport.h"
#include "service/src/capability/CodecResourceManager.h"

namespace {

struct LoadCheckNoop {
  void run() {}
};

TEST(DecoderLoadCheckTest, FiveDecodedFramesReachTheLoadCheck) {
  KZPLAT::ManualClock clock;
  KZVF::test::RecordingOwner owner;
  auto script = std::make_shared<KZVF::test::ScriptState>();
  auto param = std::make_unique<KZME::VideoDecoderProcessorParam>();
  param->width = 1280;
  param->height = 720;
  std::unique_ptr<KZVF::AsyncDecoderProcessor> stage(KZVF::createAsyncDecoderProcessor(std::move(param), "vDec"));
  stage->setCallback(&owner);
  stage->setNextDecoderForTest(std::make_unique<KZVF::test::ScriptedDecoder>(script));
  stage->start();
  LoadCheckNoop noop;
  for (int i = 0; i < 5; ++i) {
    KZVF::test::FrameRecipe f;
    f.pts = 1000 + 40 * uint64_t(i);
    if (i == 0) {
      f.width = 640;
      f.height = 360;
    }
    stage->putData(KZVF::test::makeFrame(f), "jitter");
    stage->getWorkQueue()->postAndWait("noop", false, &noop, &LoadCheckNoop::run);
    if (i == 3) {
      // Four frames are not enough to judge.
      KZPLAT::LogCapture early;
      EXPECT_FALSE(KZSERVICE::CodecResourceManager::checkProcOverrun(stage->getStatistics(), "vDec", true, true));
      EXPECT_FALSE(early.contains("dump last five"));
    }
    clock.advanceMs(40);
  }
  const KZME::VideoDecoderStatistics stats = stage->getStatistics();
  stage->stop();
  KZPLAT::LogCapture log;
  EXPECT_FALSE(KZSERVICE::CodecResourceManager::checkProcOverrun(stats, "vDec", true, true));
  EXPECT_TRUE(log.contains("proc stat[vDec] dump last five sample diffs:40 40 40 40"));
  EXPECT_TRUE(log.contains("input_cnt=5, output_cnt=5"));
}

}  // namespace
