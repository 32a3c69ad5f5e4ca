#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/IPtsSource.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/src/Video/VideoJitterProc.h"
#include "media_engine/src/Video/VideoRecvSubPipleline.h"
#include "media_engine/tests/DecoderStageTestSupport.h"

namespace KZVF {
namespace {

using KZPLAT::test::waitUntil;

// One call into the render source.
struct SubSinkCall {
  bool registered = false;
  std::string name;
  KZME::IVideoGetHandler* handler = nullptr;
  std::vector<int32_t> values;  // the six values of a registration
};

class SubRecordingRenderSource : public KZME::VideoRenderSource {
 public:
  bool getData(const std::string&, std::shared_ptr<KZPLAT::Sample>&) override { return false; }
  void putFrame(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override {}
  bool registerHandler(const std::string& sourceId, KZME::IVideoGetHandler* handler, int32_t v1, int32_t v2,
                       int32_t v3, int32_t v4, int32_t v5, int32_t v6) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.push_back({true, sourceId, handler, {v1, v2, v3, v4, v5, v6}});
    return true;
  }
  bool unRegisterHandler(const std::string& sourceId) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.push_back({false, sourceId, nullptr, {}});
    return true;
  }
  void setCallback(KZME::IVideoRenderSourceCallback*) override {}

  std::vector<SubSinkCall> calls() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _calls;
  }
  size_t count(bool registered) {
    size_t n = 0;
    for (const SubSinkCall& c : calls()) n += c.registered == registered ? 1 : 0;
    return n;
  }

 private:
  std::mutex _mutex;
  std::vector<SubSinkCall> _calls;
};

class SubRecordingChain : public VideoRecvSubPiplelineOwner {
 public:
  void onRequestIDR(uint32_t ssrc) override {}
  void onRtpRetransCacheTimeChange(uint32_t, uint32_t) override {}
  void onAiPacketReceived(const KZME::AIParam&) override {}
  void onVideoStreamInfo(const KZME::VideoStreamInfo& info) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _infos.push_back(info);
  }
  std::vector<KZME::VideoStreamInfo> infos() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _infos;
  }

 private:
  std::mutex _mutex;
  std::vector<KZME::VideoStreamInfo> _infos;
};

class SubRawReceiver : public KZME::IRawDataReceiver {
 public:
  void onRawData(int32_t kind, const std::shared_ptr<KZPLAT::Sample>&) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _kinds.push_back(kind);
  }
  void onRawDataControl(int32_t, int32_t, uint32_t, int32_t) override {}
  std::vector<int32_t> kinds() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _kinds;
  }

 private:
  std::mutex _mutex;
  std::vector<int32_t> _kinds;
};

constexpr uint32_t kSubSsrc = 0x5000;      // the frames' SSRC (20480)
constexpr uint32_t kSubSource = 0x1C0;     // source of their CSRC 0x1C5
const std::string kSubName = "3video_20480";
const std::string kSubSuffix = "204803video";

class VideoRecvSubPiplelineTest : public ::testing::Test {
 protected:
  VideoRecvSubPiplelineTest() {
    common.name = "video";
    common.sessionID = 3;
    common.localPayloadType = 105;
    common.localRtpChannelId = 7;
    common.rtpSampleRate = 90000;
    sub.ssrc = kSubSsrc;
    sub.pid = static_cast<int>(kSubSource);
    sub.width = 640;
    sub.height = 360;
    sub.isrequesting = false;
  }
  ~VideoRecvSubPiplelineTest() override { pipeline.reset(); }

  void make(uint32_t flags, KZNW::KZNetworkProcessor* network = nullptr, bool pushDataToRender = false) {
    pipeline = std::make_unique<VideoRecvSubPipleline>(KZPLAT::Nullable<unsigned>(kSubSsrc), nullptr, &chain, flags,
                                                       sub, &renderSource, pushDataToRender, common, network);
    if (auto* decoder = dynamic_cast<AsyncDecoderProcessor*>(pipeline->getDecoder())) {
      decoder->setNextDecoderForTest(std::make_unique<test::ScriptedDecoder>(script));
    }
    // Frames go through the jitter stage at once: no pacing against a clock.
    pipeline->setLipSyncEnabled(false);
  }
  uint64_t decoded() { return pipeline->getDecoder()->getStatistics().outputCount; }
  // Feeds a frame at the head and waits until the decoder put it out.
  void feedDecoded(const test::FrameRecipe& recipe) {
    const uint64_t before = decoded();
    pipeline->getHeadProcessor()->putData(test::makeFrame(recipe), "_rtp");
    ASSERT_TRUE(waitUntil([&] { return decoded() > before; }));
  }
  static test::FrameRecipe keyFrame(uint32_t width = 640, uint32_t height = 360) {
    test::FrameRecipe r;
    r.width = width;
    r.height = height;
    r.origWidth = 1280;
    r.origHeight = 720;
    return r;
  }
  static test::FrameRecipe deltaFrame(uint64_t pts) {
    test::FrameRecipe r;
    r.pts = pts;
    return r;
  }

  KZPLAT::LogCapture logs;
  KZME::BasicParam common;
  KZME::VideoRecvSubParam sub;
  SubRecordingRenderSource renderSource;
  SubRecordingChain chain;
  std::shared_ptr<test::ScriptState> script = std::make_shared<test::ScriptState>();
  std::deque<SubRawReceiver> rawReceivers;  // outlive the pipeline
  std::unique_ptr<VideoRecvSubPipleline> pipeline;
};

struct SubStageCase {
  uint32_t flags;
  std::vector<std::string> names;  // in link order
};

TEST_F(VideoRecvSubPiplelineTest, StagesFollowTheFlagsInLinkOrder) {
  const SubStageCase cases[] = {
      {0x57, {"video_vJit" + kSubSuffix, "video_vDec" + kSubSuffix, "NoneThreadProcessor", "NoneThreadProcessor"}},
      {0x4F, {"video_vJit" + kSubSuffix, "video_vDec" + kSubSuffix, "video_vPad", "NoneThreadProcessor"}},
      {0x80 | 0x100, {"video_vKzRtpX" + kSubSuffix, "video_vKzAIX" + kSubSuffix}},
  };
  // The output and render stages carry their base's name; the output stage
  // offers the stream under the pipeline's name (checked with registration).
  for (const SubStageCase& c : cases) {
    SCOPED_TRACE(c.flags);
    make(c.flags);
    const std::vector<KZME::Processor*>& stages = pipeline->getStages();
    ASSERT_EQ(stages.size(), c.names.size());
    EXPECT_EQ(pipeline->getHeadProcessor(), stages.front());
    for (size_t i = 0; i < stages.size(); ++i) {
      EXPECT_EQ(stages[i]->getName(), c.names[i]);
      const std::vector<KZME::Processor*> next = stages[i]->getDownstreams();
      if (i + 1 < stages.size()) {
        EXPECT_EQ(next, std::vector<KZME::Processor*>{stages[i + 1]});
      } else {
        EXPECT_TRUE(next.empty());
      }
    }
    EXPECT_EQ(pipeline->getDecoder() != nullptr, (c.flags & 0x1) != 0);
    EXPECT_EQ(pipeline->getJitter() != nullptr, (c.flags & 0x2) != 0);
    EXPECT_EQ(pipeline->getKzReceiver() != nullptr, (c.flags & 0x80) != 0);
    EXPECT_EQ(pipeline->getAiReceiver() != nullptr, (c.flags & 0x100) != 0);
    EXPECT_EQ(pipeline->getParamAdaptor() != nullptr, (c.flags & 0x8) != 0);
    if (c.flags & 0x4) {
      // Behind the decoder (and adaptor), ahead of the render stage.
      EXPECT_EQ(stages[(c.flags & 0x8) ? 3 : 2], static_cast<KZME::Processor*>(pipeline->getOutput()));
    }
    pipeline.reset();
  }
}

TEST_F(VideoRecvSubPiplelineTest, FirstDecodedStreamReportRegistersTheOutputStage) {
  make(0x57);
  pipeline->start();
  // A packet of the stream that decodes to nothing registers nothing.
  script->emitPictures = false;
  pipeline->getHeadProcessor()->putData(test::makeFrame(keyFrame()), "_rtp");
  ASSERT_TRUE(waitUntil([&] { return pipeline->getDecoder()->getStatistics().inputCount == 1; }));
  EXPECT_EQ(renderSource.count(true), 0u);
  script->emitPictures = true;
  feedDecoded(keyFrame());

  // The renderer is registered before the chain hears of the stream, on the
  // decoder's thread: wait for both.
  ASSERT_TRUE(waitUntil([&] { return renderSource.count(true) == 1 && chain.infos().size() == 1; }));
  const SubSinkCall call = renderSource.calls().back();
  EXPECT_EQ(call.name, kSubName);
  EXPECT_EQ(call.handler, static_cast<KZME::IVideoGetHandler*>(pipeline->getOutput()));
  EXPECT_EQ(call.values, (std::vector<int32_t>{int32_t(kSubSource), 640, 360, 1280, 720, int32_t(kSubSsrc)}));
  ASSERT_EQ(chain.infos().size(), 1u);
  EXPECT_EQ(chain.infos()[0].sourceId, kSubSource);
  EXPECT_TRUE(pipeline->getStreamState().handlerRegistered);

  // A report of another stream is not this pipeline's.
  KZME::VideoStreamInfo foreign = chain.infos()[0];
  foreign.ssrc = kSubSsrc + 1;
  foreign.width = 1920;
  pipeline->onVideoStreamInfoUpdated(foreign);
  EXPECT_TRUE(logs.contains("VRX_Sub:(20480): received video stream with ssrc = 20481"));
  EXPECT_EQ(renderSource.count(true), 1u);
  EXPECT_EQ(pipeline->getStreamState().width, 640u);

  pipeline->stop();
  pipeline->stop();
  EXPECT_EQ(renderSource.count(false), 1u);
  EXPECT_EQ(renderSource.calls().back().name, kSubName);
  const VideoRecvSubPipleline::StreamState state = pipeline->getStreamState();
  EXPECT_FALSE(state.handlerRegistered);
  EXPECT_EQ(state.sourceId, 0u);
  EXPECT_TRUE(logs.contains("VRX_Sub:(20480) csrc 448 already stopped"));
}

// Without a renderer the render stage reports its frame interval. A picture
// the output stage pushes to the host is shown as it leaves there: the
// interval is no delay of it, and the jitter stage, counting it as one,
// released every frame that much ahead of its sound. Pictures a renderer
// pulls at its own pace keep the interval as their wait.
TEST_F(VideoRecvSubPiplelineTest, TheFrameIntervalCountsAsRenderDelayOnlyForPulledPictures) {
  for (const bool push : {false, true}) {
    SCOPED_TRACE(push ? "pushed to the host" : "pulled by a renderer");
    make(0x57, nullptr, push);
    pipeline->start();
    feedDecoded(keyFrame());
    for (uint64_t k = 1; k <= 20; ++k) feedDecoded(deltaFrame(1000 + 33 * k));
    // Every picture has passed the render stage once the decoder stopped.
    pipeline->stop();
    if (push) {
      EXPECT_EQ(pipeline->getJitter()->getRenderDelay(), 0);
    } else {
      EXPECT_GT(pipeline->getJitter()->getRenderDelay(), 5);
    }
    pipeline.reset();
  }
}

// The stream stalls for 3 s, then pictures come again.
TEST_F(VideoRecvSubPiplelineTest, StalledStreamIsWithdrawnUnlessItIsTheExpectedSource) {
  for (bool expected : {false, true}) {
    SCOPED_TRACE(expected);
    KZPLAT::ManualClock clock;
    logs.clear();
    SubRecordingRenderSource source;
    sub.pid = static_cast<int>(expected ? kSubSource : kSubSource + 0x40);
    pipeline = std::make_unique<VideoRecvSubPipleline>(KZPLAT::Nullable<unsigned>(kSubSsrc), nullptr, &chain, 0x5,
                                                       sub, &source, false, common, nullptr);
    dynamic_cast<AsyncDecoderProcessor*>(pipeline->getDecoder())
        ->setNextDecoderForTest(std::make_unique<test::ScriptedDecoder>(script));
    pipeline->checkFreeze();  // nothing decoded yet
    pipeline->start();
    feedDecoded(keyFrame());
    ASSERT_TRUE(waitUntil([&] { return source.count(true) == 1; }));

    clock.advanceMs(3000);
    pipeline->checkFreeze();
    EXPECT_FALSE(pipeline->getStreamState().frozen);
    clock.advanceMs(1);
    pipeline->checkFreeze();
    pipeline->checkFreeze();
    EXPECT_EQ(pipeline->getStreamState().frozen, !expected);
    EXPECT_EQ(source.count(false), expected ? 0u : 1u);
    EXPECT_EQ(logs.count("enter freezed mode silently"), expected ? 2u : 0u);
    EXPECT_TRUE(pipeline->getStreamState().handlerRegistered);

    feedDecoded(deltaFrame(40));
    pipeline->checkFreeze();
    EXPECT_FALSE(pipeline->getStreamState().frozen);
    const std::vector<SubSinkCall> calls = source.calls();
    ASSERT_EQ(calls.size(), expected ? 1u : 3u);
    // Back with the same figures as at the first registration.
    EXPECT_TRUE(calls.back().registered);
    EXPECT_EQ(calls.back().values, calls.front().values);
    pipeline.reset();
  }
}

TEST_F(VideoRecvSubPiplelineTest, UpdateReconfiguresOnNewPidOrRequestAndRegistersTheExpectedSource) {
  sub.pid = static_cast<int>(kSubSource + 0x40);
  make(0x5);
  pipeline->start();
  feedDecoded(keyFrame());
  ASSERT_TRUE(waitUntil([&] { return renderSource.count(true) == 1; }));

  // Same pid, not requesting: the decoder keeps its view of the stream.
  pipeline->update(sub, common);
  feedDecoded(deltaFrame(40));
  EXPECT_EQ(chain.infos().size(), 1u);
  EXPECT_EQ(renderSource.count(true), 1u);

  // Requesting: reconfigured although the pid stayed, so the next picture
  // reports the stream again.
  sub.isrequesting = true;
  pipeline->update(sub, common);
  EXPECT_EQ(renderSource.count(true), 1u);
  feedDecoded(deltaFrame(80));
  ASSERT_TRUE(waitUntil([&] { return chain.infos().size() == 2; }));
  EXPECT_EQ(renderSource.count(true), 2u);

  // The layout now expects the stream's own source: registered at once.
  sub.isrequesting = false;
  sub.pid = static_cast<int>(kSubSource);
  pipeline->update(sub, common);
  EXPECT_EQ(renderSource.count(true), 3u);
  EXPECT_TRUE(logs.contains("VRX_Sub:(20480) registerHandler 3video_20480 - for update"));
  EXPECT_EQ(pipeline->getStreamState().expectedPid, kSubSource);
  EXPECT_EQ(pipeline->getSubParam().pid, int(kSubSource));
}

struct SubTapCase {
  uint32_t flags;
  int32_t kind;
};

TEST_F(VideoRecvSubPiplelineTest, RawTapTakesTheLastStageOutputAlsoWhenSetWhileRunning) {
  // With decoding the tap sees pictures, without it encoded frames.
  for (const SubTapCase& c : {SubTapCase{0x57, 4}, SubTapCase{0x6, 3}}) {
    SCOPED_TRACE(c.flags);
    SubRawReceiver& before = rawReceivers.emplace_back();
    make(c.flags);
    pipeline->setRawDataInput(&before);
    pipeline->start();
    pipeline->getHeadProcessor()->putData(test::makeFrame(keyFrame()), "_rtp");
    ASSERT_TRUE(waitUntil([&] { return before.kinds().size() == 1; }));
    EXPECT_EQ(before.kinds()[0], c.kind);

    // Set on a running stream: frames reach it without a restart.
    SubRawReceiver& during = rawReceivers.emplace_back();
    pipeline->setRawDataInput(&during);
    pipeline->getHeadProcessor()->putData(test::makeFrame(deltaFrame(40)), "_rtp");
    ASSERT_TRUE(waitUntil([&] { return during.kinds().size() == 1; }));
    EXPECT_EQ(during.kinds()[0], c.kind);

    pipeline->setRawDataInput(nullptr);
    pipeline->getHeadProcessor()->putData(test::makeFrame(deltaFrame(80)), "_rtp");
    if (pipeline->getDecoder()) {
      ASSERT_TRUE(waitUntil([&] { return decoded() == 3; }));
    }
    pipeline.reset();
    EXPECT_EQ(during.kinds().size(), 1u);
    EXPECT_EQ(before.kinds().size(), 1u);
  }
}

TEST_F(VideoRecvSubPiplelineTest, PrivateReceiveStageFollowsPayloadKindChannelAndRestart) {
  // Without a transport the network processor only logs what it is asked.
  KZNW::KZNetworkProcessor network;
  auto added = [&](int kind, int channel) {
    return logs.count("addReceiver invalid kzudp, RtpDataType=" + std::to_string(kind) +
                      ",channelId=" + std::to_string(channel) + ",");
  };
  auto removed = [&](int kind, int channel) {
    return logs.count("removeReceiver invalid kzudp, RtpDataType=" + std::to_string(kind) +
                      ",channelId=" + std::to_string(channel) + ",");
  };
  // Never started: the stage still gives its channel back when it goes.
  make(0x80, &network);
  pipeline.reset();
  EXPECT_EQ(added(KZNW::kPayloadVideo, 7), 1u);
  EXPECT_EQ(removed(KZNW::kPayloadVideo, 7), 1u);
  logs.clear();

  make(0x80 | 0x2 | 0x1, &network);
  EXPECT_EQ(added(KZNW::kPayloadVideo, 7), 1u);

  pipeline->update(sub, common);  // nothing moves
  common.localPayloadType = 110;  // another kind
  pipeline->update(sub, common);
  EXPECT_EQ(removed(KZNW::kPayloadVideo, 7), 1u);
  EXPECT_EQ(added(KZNW::kPayloadSimpleVideo, 7), 1u);
  common.localRtpChannelId = 9;
  pipeline->update(sub, common);
  EXPECT_EQ(removed(KZNW::kPayloadSimpleVideo, 7), 1u);
  EXPECT_EQ(added(KZNW::kPayloadSimpleVideo, 9), 1u);
  EXPECT_EQ(logs.count("addReceiver "), 3u);

  // A stopped stream gives its channel back; started again it takes it.
  pipeline->start();
  pipeline->stop();
  EXPECT_EQ(removed(KZNW::kPayloadSimpleVideo, 9), 1u);
  pipeline->start();
  EXPECT_EQ(added(KZNW::kPayloadSimpleVideo, 9), 2u);
  pipeline.reset();
  EXPECT_EQ(removed(KZNW::kPayloadSimpleVideo, 9), 2u);
}

// The decoding stage reports new sizes while the control thread checks,
// updates and reads: the stream fields and the registrations stay whole.
TEST(VideoRecvSubPiplelineThreadTest, StreamReportsRaceTheControlThread) {
  KZME::BasicParam common;
  common.name = "video";
  common.sessionID = 3;
  common.localPayloadType = 105;
  KZME::VideoRecvSubParam sub;
  sub.ssrc = kSubSsrc;
  sub.pid = static_cast<int>(kSubSource + 0x40);
  SubRecordingRenderSource source;
  SubRecordingChain chain;
  auto script = std::make_shared<test::ScriptState>();
  VideoRecvSubPipleline pipeline(KZPLAT::Nullable<unsigned>(kSubSsrc), nullptr, &chain, 0x5, sub, &source, false,
                                 common, nullptr);
  dynamic_cast<AsyncDecoderProcessor*>(pipeline.getDecoder())
      ->setNextDecoderForTest(std::make_unique<test::ScriptedDecoder>(script));
  pipeline.start();

  std::atomic<bool> done{false};
  std::thread control([&] {
    KZME::VideoRecvSubParam requesting = sub;
    requesting.isrequesting = true;
    while (!done) {
      pipeline.checkFreeze();
      pipeline.update(requesting, common);
      const VideoRecvSubPipleline::StreamState state = pipeline.getStreamState();
      EXPECT_EQ(state.width * 9, state.height * 16);
    }
  });
  // Sizes of one shape, some small enough to be reported before decoding.
  for (uint64_t i = 0; i < 40; ++i) {
    test::FrameRecipe frame;
    frame.width = 160 + 32 * uint32_t(i % 4);
    frame.height = frame.width * 9 / 16;
    frame.pts = i * 40;
    pipeline.getHeadProcessor()->putData(test::makeFrame(frame), "_rtp");
    if (!waitUntil([&] { return pipeline.getDecoder()->getStatistics().outputCount == i + 1; })) break;
  }
  done = true;
  control.join();
  ASSERT_EQ(pipeline.getDecoder()->getStatistics().outputCount, 40u);
  pipeline.stop();
  const std::vector<SubSinkCall> calls = source.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_FALSE(calls.back().registered);
  const SubSinkCall& last = calls[calls.size() - 2];
  ASSERT_TRUE(last.registered);
  EXPECT_EQ(last.values[1] * 9, last.values[2] * 16);
}

}  // namespace
}  // namespace KZVF
