// The video decoding stage with a scripted wrapper: key-frame waits and
// request spacing, overload shedding, jitter-dropped frames, stream reports,
// payload changes, csrc rules, statistics as the service reads them,
// callbacks from a wrapper thread; and with the real software decoders, an
// x264 clip in and ffmpeg's own decode out, x264 and x265 clips whose
// access units begin with a delimiter, and a damaged picture that the
// decoder conceals.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/DecoderProcessor.h"
#include "media_engine/src/Video/SoftwareFFDecoder.h"
#include "media_engine/src/Video/VideoFormatConverter.h"
#include "media_engine/tests/DecoderStageTestSupport.h"

namespace {

using KZVF::test::FrameRecipe;
using KZVF::test::makeFrame;

class PictureSink : public KZME::NoneThreadProcessor {
 public:
  PictureSink() : KZME::NoneThreadProcessor("sink") {}
  bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _pictures.push_back(sample);
    return true;
  }
  std::vector<KZME::SamplePtr> pictures() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _pictures;
  }

 private:
  std::mutex _mutex;
  std::vector<KZME::SamplePtr> _pictures;
};

struct DecoderStageNoop {
  void run() {}
};

class DecoderProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.advanceMs(100000);
    auto param = std::make_unique<KZME::VideoDecoderProcessorParam>();
    param->width = 1280;
    param->height = 720;
    stage.reset(KZVF::createAsyncDecoderProcessor(std::move(param), "vrx_vDec"));
    ASSERT_NE(stage, nullptr);
    stage->setCallback(&owner);
    stage->setNextDecoderForTest(std::make_unique<KZVF::test::ScriptedDecoder>(script));
    sink.attachTo(stage.get());
    stage->start();
  }
  void TearDown() override {
    stage->stop();
    sink.detachFrom(stage.get());
  }

  // Hands the frame in and waits until the stage's queue has run it and the
  // output it posted.
  void feed(const FrameRecipe& f) {
    stage->putData(makeFrame(f), "jitter");
    flush();
  }
  void flush() {
    DecoderStageNoop noop;
    stage->getWorkQueue()->postAndWait("noop", false, &noop, &DecoderStageNoop::run);
    stage->getWorkQueue()->postAndWait("noop", false, &noop, &DecoderStageNoop::run);
  }
  std::vector<uint64_t> decoded() {
    std::lock_guard<std::mutex> lock(script->mutex);
    return script->decodedPts;
  }
  FrameRecipe key(uint64_t pts, uint32_t w = 1280, uint32_t h = 720) {
    FrameRecipe f;
    f.pts = pts;
    f.width = w;
    f.height = h;
    return f;
  }
  FrameRecipe delta(uint64_t pts) {
    FrameRecipe f;
    f.pts = pts;
    return f;
  }

  KZPLAT::ManualClock clock;
  KZVF::test::RecordingOwner owner;
  std::shared_ptr<KZVF::test::ScriptState> script = std::make_shared<KZVF::test::ScriptState>();
  PictureSink sink;
  std::unique_ptr<KZVF::AsyncDecoderProcessor> stage;
};

TEST_F(DecoderProcessorTest, DeltaFramesFirstWaitForAKeyFrameWithSpacedRequests) {
  for (int i = 0; i < 6; ++i) {
    feed(delta(1000 + 40 * i));
    clock.advanceMs(400);
  }
  feed(key(2000));
  feed(delta(2040));
  EXPECT_EQ(decoded(), (std::vector<uint64_t>{2000, 2040}));
  const auto stats = stage->getStatistics();
  EXPECT_EQ(stats.dropCountForIDR, 6u);
  // Frames at 0, 400, ..., 2000 ms: requests at 0, 1200 (the 800 and 2000
  // ones fall within 1000 ms of the last).
  EXPECT_EQ(owner.requests(), (std::vector<uint32_t>{0x5000, 0x5000}));
  EXPECT_EQ(stats.IDRRequestCount, 2u);
  EXPECT_EQ(sink.pictures().size(), 2u);
}

TEST_F(DecoderProcessorTest, KeyFrameRequestsAreSpacedByMoreThanASecond) {
  struct Case {
    uint64_t gap;
    size_t requests;
  } cases[] = {{1000, 1}, {1001, 2}, {0, 1}};
  for (const Case& c : cases) {
    KZVF::test::RecordingOwner local;
    stage->setCallback(&local);
    clock.advanceMs(5000);
    stage->requestIDR(7);
    clock.advanceMs(c.gap);
    stage->requestIDR(7);
    EXPECT_EQ(local.requests().size(), c.requests) << c.gap;
  }
  stage->setCallback(nullptr);
  KZPLAT::LogCapture log;
  clock.advanceMs(5000);
  stage->requestIDR(7);
  EXPECT_TRUE(log.contains("DecoderProcessor callback null"));
  stage->setCallback(&owner);
}

TEST_F(DecoderProcessorTest, ShedsInputAboveThirtyWaitingTasksUntilTheQueueDrains) {
  feed(key(1000));
  clock.advanceMs(5000);
  KZPLAT::test::Gate gate;
  stage->getWorkQueue()->post("gate", false, &gate, &KZPLAT::test::Gate::pass);
  ASSERT_TRUE(gate.waitEntered());
  for (int i = 0; i < 32; ++i) stage->putData(makeFrame(delta(1040 + 40 * i)), "jitter");
  gate.open();
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return stage->getStatistics().dropCount == 32; }));
  flush();
  auto stats = stage->getStatistics();
  EXPECT_EQ(stats.dropCount, 32u);  // the first sees 31 waiting, the last none
  EXPECT_EQ(owner.requests().size(), 1u);
  EXPECT_EQ(decoded(), (std::vector<uint64_t>{1000}));

  feed(delta(3000));  // waiting for a key frame now
  feed(key(3040));
  feed(delta(3080));
  stats = stage->getStatistics();
  EXPECT_EQ(stats.dropCountForIDR, 1u);
  EXPECT_EQ(decoded(), (std::vector<uint64_t>{1000, 3040, 3080}));
}

TEST_F(DecoderProcessorTest, JitterDroppedFrameAsksForAKeyFrame) {
  feed(key(1000));
  feed(delta(1040));
  clock.advanceMs(5000);
  FrameRecipe damaged = delta(1080);
  damaged.jitterDrop = true;
  KZPLAT::LogCapture log;
  feed(damaged);
  feed(delta(1120));
  feed(key(1160));
  const auto stats = stage->getStatistics();
  EXPECT_EQ(stats.failureFrameCount, 1u);
  EXPECT_EQ(stats.dropCountForIDR, 1u);
  EXPECT_TRUE(log.contains("SyncDecoderProcessor req IDR 20480 as jitter drop"));
  EXPECT_EQ(owner.requests().size(), 1u);
  EXPECT_EQ(decoded(), (std::vector<uint64_t>{1000, 1040, 1160}));
}

TEST_F(DecoderProcessorTest, StreamReportsWaitForDecodedPicturesOfLargeSizes) {
  feed(key(1000, 640, 360));
  ASSERT_EQ(owner.infos().size(), 1u);  // reported as the first picture left
  EXPECT_EQ(owner.infos()[0].width, 640);
  EXPECT_EQ(owner.infos()[0].height, 360);
  EXPECT_EQ(owner.infos()[0].csrc, 0x1C5u);
  EXPECT_EQ(owner.infos()[0].sourceId, 0x1C0u);
  EXPECT_EQ(owner.infos()[0].ssrc, 0x5000u);

  script->emitPictures = false;
  KZPLAT::LogCapture log;
  feed(key(1040, 1280, 720));
  EXPECT_TRUE(log.contains("(1280x720) - sps/pps"));
  EXPECT_EQ(owner.infos().size(), 1u);
  script->emitPictures = true;
  feed(delta(1080));
  ASSERT_EQ(owner.infos().size(), 2u);
  EXPECT_EQ(owner.infos()[1].width, 1280);

  script->emitPictures = false;
  feed(key(1120, 160, 96));  // small pictures are reported at once
  ASSERT_EQ(owner.infos().size(), 3u);
  EXPECT_EQ(owner.infos()[2].height, 96);
  EXPECT_EQ(stage->getStatistics().height, 96u);
}

TEST_F(DecoderProcessorTest, ReconfigurationReportsAgainAndAsksPeriodically) {
  feed(key(1000, 640, 360));
  ASSERT_EQ(owner.infos().size(), 1u);
  KZME::VideoDecoderProcessorParam next;
  next.pid = 9;
  next.force = false;
  next.idrIntervalSec = 2;
  stage->reconfigDecoder(next);
  feed(key(1040, 640, 360));  // the same stream, reported anew for the new participant
  EXPECT_EQ(owner.infos().size(), 2u);
  EXPECT_TRUE(owner.requests().empty());
  for (size_t expected = 1; expected <= 2; ++expected) {
    clock.advanceMs(2001);
    stage->getWorkQueue()->settleTimersForTest();
    flush();
    EXPECT_EQ(owner.requests().size(), expected);
  }
  next.idrIntervalSec = 0;
  stage->reconfigDecoder(next);  // unchanged participant: nothing reported again, no more requests
  feed(key(1080, 640, 360));
  clock.advanceMs(4001);
  stage->getWorkQueue()->settleTimersForTest();
  flush();
  EXPECT_EQ(owner.infos().size(), 2u);
  EXPECT_EQ(owner.requests().size(), 2u);
}

TEST_F(DecoderProcessorTest, RotationTurnsTheReportedSizes) {
  FrameRecipe f = key(1000, 1280, 720);
  f.rotation = 1;
  f.origWidth = 1920;
  f.origHeight = 1080;
  f.csrcs = {};  // the ssrc stands in
  feed(f);
  ASSERT_EQ(owner.infos().size(), 1u);
  const KZME::VideoStreamInfo info = owner.infos()[0];
  EXPECT_EQ(info.width, 720);
  EXPECT_EQ(info.height, 1280);
  EXPECT_EQ(info.origWidth, 1080);
  EXPECT_EQ(info.origHeight, 1920);
  EXPECT_EQ(info.csrc, 0x5000u);
  const auto stats = stage->getStatistics();
  EXPECT_EQ(stats.width, 720u);
  EXPECT_EQ(stats.csrc, 0x5000u);
}

TEST_F(DecoderProcessorTest, RefusedFramesAreDroppedAndReported) {
  struct Case {
    int payloadType;
    std::vector<uint32_t> csrcs;
    const char* line;
  } cases[] = {{97, {1}, "DecoderProcessor::checkPayloadType 97 is not supported yet"},
               {105, {1, 2}, "AsyncDecoderProcessor incorrect csrcs=2"}};
  feed(key(1000));
  for (const Case& c : cases) {
    FrameRecipe f = key(2000);
    f.payloadType = c.payloadType;
    f.csrcs = c.csrcs;
    KZPLAT::LogCapture log;
    feed(f);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    EXPECT_TRUE(log.contains("assert at file")) << c.line;
  }
  EXPECT_EQ(decoded(), (std::vector<uint64_t>{1000}));
  feed(delta(3000));  // the stage goes on
  EXPECT_EQ(decoded(), (std::vector<uint64_t>{1000, 3000}));
}

TEST_F(DecoderProcessorTest, PayloadChangeReplacesTheDecoderBeforeDecoding) {
  feed(key(1000));
  KZVF::AsyncVideoDecoder* first = stage->decoderForTest();
  auto second = std::make_shared<KZVF::test::ScriptState>();
  stage->setNextDecoderForTest(std::make_unique<KZVF::test::ScriptedDecoder>(second));
  FrameRecipe hevc;
  hevc.payloadType = 98;
  hevc.pts = 1040;
  hevc.key = true;
  feed(hevc);
  EXPECT_TRUE(script->destroyed);
  EXPECT_NE(stage->decoderForTest(), first);
  EXPECT_EQ(decoded(), (std::vector<uint64_t>{1000}));
  std::lock_guard<std::mutex> lock(second->mutex);
  EXPECT_EQ(second->decodedPts, (std::vector<uint64_t>{1040}));
  EXPECT_EQ(stage->getStatistics().videoType, 98);
}

TEST_F(DecoderProcessorTest, StatisticsFillBothHistoriesForTheLoadCheck) {
  const uint64_t start = clock.nowMs();
  for (int i = 0; i < 5; ++i) {
    feed(i == 0 ? key(1000) : delta(1000 + 40 * i));
    clock.advanceMs(40);
  }
  auto stats = stage->getStatistics();
  ASSERT_EQ(stats.inputHistoryCount, 5u);
  ASSERT_EQ(stats.processHistoryCount, 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(stats.inputHistory[i].mediaTime, 1000 + 40 * i);
    EXPECT_EQ(stats.inputHistory[i].arrivalTime, start + 40 * i);
    EXPECT_GE(stats.processHistory[i].endTime, stats.processHistory[i].beginTime);
  }
  EXPECT_EQ(stats.inputCount, 5u);
  EXPECT_EQ(stats.outputCount, 5u);
  EXPECT_EQ(stats.processCount, 5u);
  EXPECT_EQ(stats.idrCount, 1u);
  EXPECT_EQ(stats.lastGoodFrameTS, start + 160);
  EXPECT_EQ(stats.maxFreezeTime, 40u);

  feed(delta(1000 + 40 * 5 + 2001));  // a pts jump starts the history anew
  EXPECT_EQ(stage->getStatistics().inputHistoryCount, 1u);
  feed(delta(1000));  // and so does a step back
  EXPECT_EQ(stage->getStatistics().inputHistoryCount, 1u);
}

TEST_F(DecoderProcessorTest, PicturesWhileStoppingAreDropped) {
  feed(key(1000));
  stage->stop();
  auto picture = KZME::createVideoSample(24);
  stage->onDecodedData(picture);
  stage->onDecodedDataReady(nullptr);
  EXPECT_EQ(sink.pictures().size(), 1u);
  EXPECT_EQ(stage->getStatistics().outputCount, 1u);
  EXPECT_TRUE(script->destroyed);  // stopping releases the decoder
  EXPECT_EQ(stage->decoderForTest(), nullptr);
}

// A wrapper that answers from its own thread, as the hardware decoder does.
TEST_F(DecoderProcessorTest, CallbacksFromAWrapperThread) {
  std::vector<std::thread> threads;
  std::mutex threadsMutex;
  script->onDecode = [&](KZVF::AsyncVideoDecoderCallback* cb, const std::shared_ptr<KZPLAT::Sample>& frame) {
    const uint64_t pts = frame->getParam<KZME::VideoSampleParam>()->pts_ms;
    std::lock_guard<std::mutex> lock(threadsMutex);
    threads.emplace_back([cb, pts] {
      KZVF::DecoderInputStatus status;
      cb->getInputStatus(&status);
      auto picture = KZME::createVideoSample(24);
      picture->getParam<KZME::VideoSampleParam>()->pts_ms = pts;
      cb->onDecodedData(picture);
      cb->onRequestIDR(0x5000);
      cb->onDecoderDelay(int(pts % 100));
    });
  };
  feed(key(1000));
  for (int i = 1; i < 4; ++i) {
    stage->getStatistics();
    feed(key(1000 + 40 * i));  // the wrapper's key-frame requests make the stage wait
  }
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    for (std::thread& t : threads) t.join();
  }
  flush();
  EXPECT_EQ(sink.pictures().size(), 4u);
  EXPECT_EQ(stage->getStatistics().outputCount, 4u);
  EXPECT_EQ(owner.delays().size(), 4u);
  EXPECT_EQ(owner.requests().size(), 1u);  // within one second
  script->onDecode = nullptr;
}

TEST(DecoderProcessorSoftware, ClipDecodesAsFfmpegDecodesIt) {
  KZME::EngineConfig::resetForTest();
  KZPLAT::test::TempDir dir("vdec");
  ASSERT_TRUE(dir.ok());
  const std::string stream = dir.file("clip.h264");
  const std::string raw = dir.file("clip.yuv");
  ASSERT_EQ(KZPLAT::test::runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 "
                                     "-frames:v 12 -c:v libx264 -threads 1 -preset ultrafast -tune zerolatency -g 6 -bf 0 -f h264 -y " +
                                     stream + " >/dev/null 2>&1"),
            0);
  ASSERT_EQ(KZPLAT::test::runCommand("ffmpeg -nostdin -loglevel error -threads 1 -i " + stream +
                                     " -pix_fmt yuv420p -f rawvideo -y " + raw + " >/dev/null 2>&1"),
            0);
  const std::string bits = KZPLAT::test::readFile(stream);
  const std::string pictures = KZPLAT::test::readFile(raw);
  // Access units: a new one at each SPS or slice that follows a slice.
  const auto units = KZVF::splitH264NalUnits(reinterpret_cast<const uint8_t*>(bits.data()), uint32_t(bits.size()));
  std::vector<std::vector<uint8_t>> accessUnits;
  bool sliceSeen = false;
  for (const KZVF::NalUnit& u : units) {
    const bool slice = u.type == 1 || u.type == 5;
    if (accessUnits.empty() || (sliceSeen && (slice || u.type == 7))) {
      accessUnits.emplace_back();
      sliceSeen = false;
    }
    if (u.type == 6) continue;  // SEI: the first unit must start with the SPS
    accessUnits.back().insert(accessUnits.back().end(), u.start, u.start + u.size);
    sliceSeen |= slice;
  }
  ASSERT_EQ(accessUnits.size(), 12u);

  KZVF::test::RecordingOwner owner;
  PictureSink sink;
  auto param = std::make_unique<KZME::VideoDecoderProcessorParam>();
  param->width = 320;
  param->height = 240;
  std::unique_ptr<KZVF::AsyncDecoderProcessor> stage(KZVF::createAsyncDecoderProcessor(std::move(param), "vDec"));
  stage->setCallback(&owner);
  sink.attachTo(stage.get());
  stage->start();
  for (size_t i = 0; i < accessUnits.size(); ++i) {
    auto frame = KZME::createVideoSample(uint32_t(accessUnits[i].size()));
    frame->writeData(accessUnits[i].data(), uint32_t(accessUnits[i].size()));
    auto* p = frame->getParam<KZME::VideoSampleParam>();
    p->type = 105;
    p->pts_ms = 1000 + 40 * i;
    p->ssrc = 0x77;
    stage->putData(frame, "jitter");
  }
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return sink.pictures().size() == 12; }));
  EXPECT_NE(dynamic_cast<KZVF::SoftwareFFDecoder*>(stage->decoderForTest()), nullptr);
  stage->stop();
  sink.detachFrom(stage.get());
  const size_t size = KZVF::packedI420Size(320, 240);
  ASSERT_EQ(pictures.size(), 12 * size);
  const auto got = sink.pictures();
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i]->getUsedSize(), size);
    EXPECT_EQ(0, std::memcmp(got[i]->getData(), pictures.data() + i * size, size)) << "picture " << i;
  }
  ASSERT_EQ(owner.infos().size(), 1u);
  EXPECT_EQ(owner.infos()[0].width, 320);
  EXPECT_EQ(owner.infos()[0].csrc, 0u);  // a fresh frame's csrc list holds 0
}

// An ffmpeg-made clip cut into access units at each delimiter (aud=1),
// delimiter included, as a sender that writes them hands them on.
struct AudClip {
  const char* name;
  int payloadType;
  const char* encoder;
  int delimiterType;
};

std::vector<std::vector<uint8_t>> makeAudClip(const AudClip& clip, int frames) {
  KZPLAT::test::TempDir dir("vdec-aud");
  const std::string stream = dir.file("clip.bin");
  const bool h265 = clip.payloadType == 98;
  const std::string command =
      std::string("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v ") +
      std::to_string(frames) + " -c:v " + clip.encoder + " -preset ultrafast -tune zerolatency -g 30 -bf 0 " +
      (h265 ? "-x265-params aud=1:log-level=error -f hevc" : "-threads 1 -x264-params aud=1 -f h264") + " -y " +
      stream + " >/dev/null 2>&1";
  std::vector<std::vector<uint8_t>> units;
  if (KZPLAT::test::runCommand(command) != 0) return units;
  const std::string bits = KZPLAT::test::readFile(stream);
  const auto* data = reinterpret_cast<const uint8_t*>(bits.data());
  const auto nals = h265 ? KZVF::splitH265NalUnits(data, uint32_t(bits.size()))
                         : KZVF::splitH264NalUnits(data, uint32_t(bits.size()));
  for (const KZVF::NalUnit& u : nals) {
    if (u.type == clip.delimiterType || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), u.start, u.start + u.size);
  }
  return units;
}

const AudClip kAudClips[] = {{"x264", 105, "libx264", 9}, {"x265", 98, "libx265", 35}};

// A real decoder stage fed one access unit at a time (so that no frame is
// shed for a backlog), waiting until the stage has handled each.
class SoftwareStageRig {
 public:
  explicit SoftwareStageRig(int payloadType) : _payloadType(payloadType) {
    KZME::EngineConfig::resetForTest();
    auto param = std::make_unique<KZME::VideoDecoderProcessorParam>();
    param->width = 320;
    param->height = 240;
    stage.reset(KZVF::createAsyncDecoderProcessor(std::move(param), "vDec"));
    stage->setCallback(&owner);
    sink.attachTo(stage.get());
    stage->start();
  }
  ~SoftwareStageRig() {
    stage->stop();
    sink.detachFrom(stage.get());
  }
  void feed(const std::vector<uint8_t>& unit, size_t index, bool jitterDrop = false) {
    auto frame = KZME::createVideoSample(uint32_t(unit.size()));
    frame->writeData(unit.data(), uint32_t(unit.size()));
    auto* p = frame->getParam<KZME::VideoSampleParam>();
    p->type = _payloadType;
    p->pts_ms = 1000 + 40 * index;
    p->ssrc = 0x77;
    p->jitterDrop = jitterDrop ? 1 : 0;
    stage->putData(frame, "jitter");
    DecoderStageNoop noop;
    for (int i = 0; i < 2; ++i) stage->getWorkQueue()->postAndWait("noop", false, &noop, &DecoderStageNoop::run);
  }
  std::vector<uint64_t> shownPts() {
    std::vector<uint64_t> pts;
    for (const KZME::SamplePtr& picture : sink.pictures()) {
      pts.push_back(picture->getParam<KZME::VideoSampleParam>()->pts_ms);
    }
    return pts;
  }

  KZVF::test::RecordingOwner owner;
  PictureSink sink;
  std::unique_ptr<KZVF::AsyncDecoderProcessor> stage;

 private:
  int _payloadType;
};

// The stage waits for a key frame at its start and again after a frame the
// jitter stage pushed out incomplete; a key frame behind a delimiter must
// end both waits.
TEST(DecoderProcessorSoftware, KeyFramesBehindDelimitersEndEveryWait) {
  for (const AudClip& clip : kAudClips) {
    SCOPED_TRACE(clip.name);
    const auto units = makeAudClip(clip, 90);
    ASSERT_EQ(units.size(), 90u);
    for (bool forcedWait : {false, true}) {
      SCOPED_TRACE(forcedWait ? "after a jitter drop" : "from the start");
      SoftwareStageRig rig(clip.payloadType);
      std::vector<uint64_t> expected;
      for (size_t i = 0; i < units.size(); ++i) {
        // Frame 40 arrives incomplete: 41..59 wait for the key frame at 60.
        const bool dropped = forcedWait && i == 40;
        rig.feed(units[i], i, dropped);
        if (!forcedWait || i < 40 || i >= 60) expected.push_back(1000 + 40 * i);
      }
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return rig.sink.pictures().size() >= expected.size(); }));
      EXPECT_EQ(rig.shownPts(), expected);
    }
  }
}

// One P frame's slice data damaged in the middle: the H.264 decoder
// conceals it and flags the picture, and the sender is asked for a key
// frame. The H.265 decoder conceals nothing; a damaged slice header is
// refused and asks too.
TEST(DecoderProcessorSoftware, DamagedPictureAsksForAKeyFrame) {
  for (const AudClip& clip : kAudClips) {
    SCOPED_TRACE(clip.name);
    const auto units = makeAudClip(clip, 20);
    ASSERT_EQ(units.size(), 20u);
    SoftwareStageRig rig(clip.payloadType);
    for (size_t i = 0; i < units.size(); ++i) {
      std::vector<uint8_t> unit = units[i];
      if (i == 10) {
        // Past the delimiter's 7 bytes (H.265) or 6 (H.264), the slice's
        // start code and header: the slice header, or the middle.
        const size_t from = clip.payloadType == 98 ? 12 : unit.size() / 2;
        const size_t count = clip.payloadType == 98 ? 4 : 40;
        for (size_t k = from; k < from + count && k < unit.size(); ++k) unit[k] ^= 0x5A;
      }
      rig.feed(unit, i);
      if (i == 9) {
        ASSERT_EQ(rig.sink.pictures().size(), 10u);
        ASSERT_TRUE(rig.owner.requests().empty());
      }
    }
    EXPECT_EQ(rig.owner.requests().size(), 1u);
    EXPECT_EQ(rig.stage->getStatistics().IDRRequestCount, 1u);
  }
}

// An H.265 P picture lost whole (the jitter stage never sees a packet of
// it): the next picture predicts from one the decoder does not have.
// libavcodec stands a picture in without any mark; the stream's reference
// sets show the gap, and the sender is asked for a key frame once.
TEST(DecoderProcessorSoftware, LostH265PictureAsksForAKeyFrame) {
  const AudClip& clip = kAudClips[1];
  ASSERT_EQ(clip.payloadType, 98);
  const auto units = makeAudClip(clip, 20);
  ASSERT_EQ(units.size(), 20u);
  SoftwareStageRig rig(clip.payloadType);
  for (size_t i = 0; i < units.size(); ++i) {
    if (i == 10) continue;
    rig.feed(units[i], i);
    if (i == 9) {
      ASSERT_EQ(rig.sink.pictures().size(), 10u);
      ASSERT_TRUE(rig.owner.requests().empty());
    }
  }
  EXPECT_EQ(rig.owner.requests().size(), 1u);
  EXPECT_EQ(rig.stage->getStatistics().IDRRequestCount, 1u);
}

}  // namespace
