/*
 * Runs one real receive sub-pipeline under a stub owner and checks that its sink registration
 * crosses the render source and the provider to reach the conference. The result is read in two
 * places: the kMsgVideoSinkRequested event, caught by a tap on the provider's message processor,
 * and the captured log lines. Provider and conference share one service queue, so the test drains
 * that queue before it reads either.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kzplat/src/LogCapture.h"
#include "media_engine/include/VideoStreamInfo.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Video/VideoRecvSubPipleline.h"
#include "service/tests/ConferenceManagerTestSupport.h"
#include "service/tests/ProviderTestSupport.h"

namespace KZSERVICE {
namespace {

class SinkBoundaryChain : public KZVF::VideoRecvSubPiplelineOwner {
 public:
  void onRequestIDR(uint32_t) override {}
  void onRtpRetransCacheTimeChange(uint32_t, uint32_t) override {}
  void onAiPacketReceived(const KZME::AIParam&) override {}
  void onVideoStreamInfo(const KZME::VideoStreamInfo&) override {}
};

struct SinkBoundaryTap {
  void onSink(const KZPLAT::Event& event, KZPLAT::EvtArgument*) { readEventParam(event, &sink); }
  VideoSinkRequestedParam sink;
};

// A receive stream's registration with the render source of the content
// session (key 2) reaches the conference's layout front through the
// provider, which the render source calls.
class VideoSinkBoundaryTest : public ::testing::Test {
 protected:
  // The conference keeps to the provider's message processor, so the provider comes first and the
  // conference is built on that processor's queue; TearDown goes the other way round.
  void SetUp() override {
    provider = providertest::makeQuietProvider(&listener, &components);
    onService([this] {
      conference = std::make_unique<Conference>(7, provider->getMessageProcessor(), &confListener, &controller);
    });
  }
  void TearDown() override {
    onService([this] { conference.reset(); });
    provider.reset();
    providertest::resetProviderProcessState();
  }
  // Blocks until fn has run on the service queue, so fn may capture the caller's locals by
  // reference. An empty fn serves as a barrier for work posted before it.
  void onService(std::function<void()> fn) {
    provider->getMessageProcessor()->getWorkQueue()->postAndWait("&sinkboundary::run", false, this,
                                                                  &VideoSinkBoundaryTest::run, std::move(fn));
  }
  void run(const std::function<void()>& fn) { fn(); }

  KZPLAT::LogCapture logs;
  providertest::CallLog log;
  providertest::RecordingListener listener{&log};
  providertest::RecordingComponents components{&log};
  confmgrtest::ConfMgrLog confLog;
  confmgrtest::ConfMgrListener confListener{&confLog};
  confmgrtest::RecordingGanController controller{&confLog};
  std::unique_ptr<KZServiceProvider> provider;
  std::unique_ptr<Conference> conference;
};

TEST_F(VideoSinkBoundaryTest, ReceiveStreamRegistrationReachesTheLayoutFront) {
  SinkBoundaryTap tap;
  provider->getMessageProcessor()->registerHandler(&tap, kMsgVideoSinkRequested, &SinkBoundaryTap::onSink);
  SinkBoundaryChain chain;
  KZME::BasicParam common;
  common.name = "video";
  common.sessionID = 1;
  KZME::VideoRecvSubParam sub;
  sub.ssrc = 0x5000u;
  sub.pid = 0x1C0;
  {
    KZVF::VideoRecvSubPipleline pipeline(KZPLAT::Nullable<unsigned>(0x5000u), nullptr, &chain, 0x4, sub,
                                         KZME::getVideoRenderSource(0, 2), false, common, nullptr);
    pipeline.start();
    // What the decoding stage reports for a picture of participant 0x1C0.
    KZME::VideoStreamInfo info;
    // The expected pid below is the sourceId 0x1C0, not the csrc 0x1C5, which differs in its low
    // bits.
    info.ssrc = 0x5000;
    info.csrc = 0x1C5;
    info.sourceId = 0x1C0;
    info.width = 640;
    info.height = 360;
    info.origWidth = 1280;
    info.origHeight = 720;
    pipeline.onVideoStreamInfoUpdated(info);
    onService([] {});
    pipeline.stop();
  }
  // The tap is a local, so the queue is drained once more before its handlers are unregistered and
  // its fields are read.
  onService([] {});
  provider->getMessageProcessor()->unregisterHandlers(&tap);

  // The id joins session 1, the name "video", an underscore and the ssrc in decimal: 0x5000 is
  // 20480. The picture size arrives as width and height, the original size as the sink size.
  EXPECT_EQ(tap.sink.id, "1video_20480");
  EXPECT_EQ((std::vector<int32_t>{tap.sink.key, tap.sink.pid, tap.sink.width, tap.sink.height, tap.sink.sinkWidth,
                                  tap.sink.sinkHeight}),
            (std::vector<int32_t>{2, 0x1C0, 640, 360, 1280, 720}));
  EXPECT_TRUE(logs.contains("session=1, key=2, id=1video_20480"));
  EXPECT_TRUE(logs.contains("session:1, sid:1video_20480, pid:448, 640x360"));
}

}  // namespace
}  // namespace KZSERVICE
