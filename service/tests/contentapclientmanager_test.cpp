// Content sent to a receiver box outside a call: the manager's own chain
// manager with recording fake chains, the records it builds from the host's
// encoder group, and its life across start, update, scene and stop. Every
// operation runs on "KZSRV_PROC" under a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/EventReport.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/RtcpWorkQueue.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/contentshare/ContentApClientManager.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/ProcChainFakes.h"

namespace KZSERVICE {
namespace {

using ContentApCalls = std::vector<std::string>;

// Lets a lambda go through the post macros, which take an object and a member function. The
// function is passed by pointer, so it must stay alive until the queue has run it; a waiting post
// ensures that by itself.
struct ContentApQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

// The ports, payloads and channels all differ, so a builder that swaps two of them fails the
// endpoint test.
APServerParam contentApReceiver() {
  APServerParam server;
  server.receiverIP = "127.0.54.2";
  server.receiverRtcpPort = 5001;
  server.receiverRtpPort = 5000;
  server.receiverVideoPayload = 96;
  server.receiverVideoRtcpChannel = 21;
  server.receiverVideoRtpChannel = 20;
  server.receiverAudioPayload = 111;
  server.receiverAudioRtcpChannel = 23;
  server.receiverAudioRtpChannel = 22;
  return server;
}

// One encoder whose stream id is 3000; the record test looks for the same id in the stream built
// from it.
APEncoderGroupParams contentApGroup(int width, int height, float fps, int bitrate, bool arbitrary = false) {
  APEncoderGroupParams group;
  group.encoders.push_back({3000, width, height, fps, bitrate});
  group.arbitraryResolution = arbitrary;
  return group;
}

class ContentApClientManagerTest : public ::testing::Test {
 public:
  ContentApClientManagerTest() {
    // The capture sinks the records point at time their input checks on the
    // engine's shared queue, which must outlive them at process exit.
    KZME::MESharedThreads::getInstance();
    // The RTCP queue is one instance for the whole process and outlives each test, so it is
    // stopped while the clock is installed and runs again only under the manual one.
    KZNW::RtcpWorkQueue::getInstance().stop();
    clock.emplace();
    KZNW::RtcpWorkQueue::getInstance().start();
    // The fake chains report to this world through a global pointer, so it is set before the
    // manager can create a chain.
    fakechains::world() = &fakes;
    SDKSettingsManager::getInstance().settings().clear();
    processor = std::make_unique<KZMessageProcessor>();
    // The factories go in within the same task that creates the manager, so no start can come
    // between them and open a real chain.
    onService([&] {
      manager = std::make_unique<ContentApClientManager>(processor.get(), nullptr);
      manager->setProcChainFactoriesForTest(fakechains::fakeFactories());
    });
  }
  // Goes backwards through the constructor. The manager must be destroyed first, because that runs
  // on the processor's queue and deletes chains that still write to the fake world. The clock goes
  // last, again with the RTCP queue stopped around it.
  ~ContentApClientManagerTest() override {
    onService([&] { manager.reset(); });
    processor.reset();
    fakechains::world() = nullptr;
    SDKSettingsManager::getInstance().settings().clear();
    KZNW::RtcpWorkQueue::getInstance().stop();
    clock.reset();
    KZNW::RtcpWorkQueue::getInstance().start();
  }

  // Waits for the function to finish, so callers may capture locals by reference and read the
  // results on the test thread straight afterwards.
  void onService(std::function<void()> f) {
    ContentApQueueCall call;
    KZPLAT_POST_AND_WAIT(*processor->getWorkQueue(), false, &call, &ContentApQueueCall::run, &f);
  }
  void start(const std::string& local = "127.0.54.1") {
    onService([&] { manager->contentShareToApStart(local, contentApReceiver(), false); });
  }
  // Empties the recorder and keeps the life-cycle calls, so tests can compare exact lists whatever
  // else a chain records. It matches parts of the text because some entries carry arguments, such
  // as "VTX.update(fecOnRetrans=1,fecNum=0)".
  std::vector<std::string> takeCreatesUpdatesAndDeletes() {
    std::vector<std::string> kept;
    for (const std::string& call : fakes.take()) {
      if (call.find(".create") != std::string::npos || call.find(".update") != std::string::npos ||
          call.find(".~") != std::string::npos || call.find(".start") != std::string::npos ||
          call.find(".stop") != std::string::npos) {
        kept.push_back(call);
      }
    }
    return kept;
  }
  // Looks up the chain that exists now; null when there is none of this type. A second start
  // deletes the old chains, so the pointer must be fetched again after it and not kept.
  fakechains::FakeVideoSend* videoChain() {
    return dynamic_cast<fakechains::FakeVideoSend*>(fakes.chain("VTX"));
  }
  fakechains::FakeAudioSend* audioChain() {
    return dynamic_cast<fakechains::FakeAudioSend*>(fakes.chain("ATX"));
  }

  // Optional because the clock may only be built between the stop and the start of the RTCP queue;
  // a plain member would already exist before the constructor's body runs.
  std::optional<KZPLAT::ManualClock> clock;
  KZPLAT::LogCapture logs;
  fakechains::World fakes;
  std::unique_ptr<KZMessageProcessor> processor;
  std::unique_ptr<ContentApClientManager> manager;
};

TEST(ContentApRecordsTest, ReceiverTextAndFixedEndpoint) {
  EXPECT_EQ(contentApReceiver().toString(),
            "receiverIP: 127.0.54.2\treceiverRtcpPort: 5001\treceiverRtpPort: 5000\treceiverVideoPayload: 96\t"
            "receiverVideoRtcpChannel: 21\treceiverVideoRtpChannel: 20\treceiverAudioPayload: 111\t"
            "receiverAudioRtcpChannel: 23\treceiverAudioRtpChannel: 22\t");

  // Only the address is set here. The local ports, payload types and channels checked below
  // therefore come from the endpoint's defaults or from the builders.
  APLocalEndpoint local;
  local.localIP = "10.0.0.5";
  const KZME::BasicParam video = ContentApClientManager::buildVideoNetworkParam(local, contentApReceiver());
  const KZME::BasicParam audio = ContentApClientManager::buildAudioNetworkParam(local, contentApReceiver());
  // Holds what differs between video and audio; the checks written with literals apply to both.
  // The reference is to one of the two records above, which outlive the loop.
  struct Row {
    const KZME::BasicParam& p;
    int payload, rtcpChannel, rtpChannel, remotePayload, remoteRtcpChannel, remoteRtpChannel;
    bool nat;
  };
  for (const Row& r : {Row{video, 106, 10001, 10000, 96, 21, 20, true}, Row{audio, 99, 10003, 10002, 111, 23, 22, false}}) {
    EXPECT_EQ(r.p.localIp, "10.0.0.5");
    EXPECT_EQ(r.p.localPort, 40000);
    EXPECT_EQ(r.p.localRtcpPort, 40000);
    EXPECT_EQ(r.p.localPayloadType, r.payload);
    EXPECT_EQ(r.p.localRtcpChannelId, r.rtcpChannel);
    EXPECT_EQ(r.p.localRtpChannelId, r.rtpChannel);
    EXPECT_EQ(r.p.remoteIp, "127.0.54.2");
    EXPECT_EQ(r.p.remotePort, 5000);
    EXPECT_EQ(r.p.remoteRtcpPort, 5001);
    EXPECT_EQ(r.p.remotePayloadType, r.remotePayload);
    EXPECT_EQ(r.p.remoteRtcpChannelId, r.remoteRtcpChannel);
    EXPECT_EQ(r.p.remoteRtpChannelId, r.remoteRtpChannel);
    EXPECT_EQ(r.p.enableNat, r.nat);
    EXPECT_TRUE(r.p.cidEnable);
    EXPECT_FALSE(r.p.ice);
    EXPECT_TRUE(r.p.enableFullRetrans);
    EXPECT_EQ(r.p.maxPacketSendingQueueLen, 3000);
    EXPECT_TRUE(r.p.ptCheck);
    EXPECT_EQ(r.p.rtpSampleRate, 0);
    EXPECT_EQ(r.p.encryptionMode, 0);
  }
}

// Full HD is capped at 15 fps; every stream gets two temporal layers at
// half and full rate with 0.666 and 0.334 of the bit rate; host values
// outside the fields' ranges are clamped.
TEST_F(ContentApClientManagerTest, VideoRecordFromTheEncoderGroup) {
  // The group handed in and the values expected from it. The sizes are 16 bits wide like the limit
  // they are clamped to, 65535; "capped" tells whether the log line about the 15 fps cap is due.
  struct Case {
    const char* name;
    APEncoderGroupParams group;
    uint16_t width, height;
    int fps;
    int bitrate;
    float layer0Fps, layer1Fps;
    unsigned layer0Bitrate, layer1Bitrate;
    bool capped;
  };
  // NaN needs a row of its own because it compares false with both ends of a range, so a plain
  // clamp can let it through. The expected rate is 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Rates and shares are cut, not rounded: 29.97 fps becomes 29 with a lower layer of 14.5, and
  // 100 bit/s splits into 66 and 33, one less than the total. A 1080p stream already at 15 fps
  // logs no cap. The oversized row keeps its rate although it is larger than Full HD, so the cap
  // is not a rule for "this size or above".
  const Case cases[] = {
      {"1080p30", contentApGroup(1920, 1080, 30.0f, 2000000), 1920, 1080, 15, 2000000, 7.5f, 15.0f, 1332000, 668000,
       true},
      {"1920 wide", contentApGroup(1920, 1200, 25.0f, 1000), 1920, 1200, 15, 1000, 7.5f, 15.0f, 666, 334, true},
      {"1080p15", contentApGroup(1920, 1080, 15.0f, 1000), 1920, 1080, 15, 1000, 7.5f, 15.0f, 666, 334, false},
      {"720p30", contentApGroup(1280, 720, 30.0f, 2500000), 1280, 720, 30, 2500000, 15.0f, 30.0f, 1665000, 835000,
       false},
      {"fraction", contentApGroup(1280, 720, 29.97f, 100), 1280, 720, 29, 100, 14.5f, 29.0f, 66, 33, false},
      {"negative", contentApGroup(-1, -720, -30.0f, -5), 0, 0, 0, 0, 0.0f, 0.0f, 0, 0, false},
      {"nan", contentApGroup(1280, 720, nan, 100), 1280, 720, 0, 100, 0.0f, 0.0f, 66, 33, false},
      {"oversized", contentApGroup(70000, 1 << 30, inf, std::numeric_limits<int>::max()), 65535, 65535,
       std::numeric_limits<int>::max(), std::numeric_limits<int>::max(),
       static_cast<float>(std::numeric_limits<int>::max()) / 2.0f, static_cast<float>(std::numeric_limits<int>::max()),
       static_cast<unsigned>(std::numeric_limits<int>::max() * 0.666),
       static_cast<unsigned>(std::numeric_limits<int>::max() * 0.334), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cap line is counted per case, so lines left by the previous case must go first.
    logs.clear();
    std::shared_ptr<KZME::VideoSendParam> param;
    onService([&] {
      // No share is running, so the update only stores the group and the build call reads it. That
      // is why a capped case logs its line once and not twice.
      manager->contentShareToApUpdateParam(c.group);
      param = manager->buildVideoSendParam();
    });
    ASSERT_EQ(param->streams.size(), 1u);
    const KZME::VideoSendStreamParam& s = param->streams.front();
    EXPECT_EQ(s.streamId, 3000);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.frameRate, c.fps);
    EXPECT_EQ(s.bitrate, c.bitrate);
    ASSERT_EQ(s.layers.size(), 2u);
    EXPECT_FLOAT_EQ(s.layers.front().frameRate, c.layer0Fps);
    EXPECT_FLOAT_EQ(s.layers.back().frameRate, c.layer1Fps);
    EXPECT_EQ(s.layers.front().bitrate, c.layer0Bitrate);
    EXPECT_EQ(s.layers.back().bitrate, c.layer1Bitrate);
    EXPECT_EQ(logs.count("ProcChainManager::buildVTXParam for software encoder, change 1080p framerate to 15 fps."),
              c.capped ? 1u : 0u);
    EXPECT_EQ(param->flags, 39);
  }
}

// The host's flag alone is not enough, nor is the setting alone; only the last row, with "1" and
// the flag, turns it on.
TEST_F(ContentApClientManagerTest, ArbitraryResolutionNeedsSettingAndGroup) {
  struct Case {
    const char* setting;  // null: absent
    bool groupFlag;
    bool expected;
  };
  const Case cases[] = {{nullptr, true, false}, {"0", true, false}, {"1", false, false}, {"1", true, true}};
  for (const Case& c : cases) {
    SDKSettings& settings = SDKSettingsManager::getInstance().settings();
    settings.clear();
    // A null leaves the key out altogether, which is a different state from a stored "0" although
    // both mean off.
    if (c.setting) settings.set(SettingsKey::enableArbitraryResolutionNew, c.setting);
    std::shared_ptr<KZME::VideoSendParam> param;
    onService([&] {
      manager->contentShareToApUpdateParam(contentApGroup(1280, 720, 30.0f, 100, c.groupFlag));
      param = manager->buildVideoSendParam();
    });
    EXPECT_EQ(param->streams.front().arbitraryResolution, c.expected)
        << (c.setting ? c.setting : "absent") << " " << c.groupFlag;
  }
}

// Checks the order in which the chains open and the records they get, then starts again without a
// stop in between.
TEST_F(ContentApClientManagerTest, StartOpensBothSendChainsAndStartAgainBeginsAfresh) {
  start();
  EXPECT_TRUE(logs.contains("ContentApClientManager::contentShareToApStart locapIP: 127.0.54.1, serverParam: "
                            "receiverIP: 127.0.54.2\t"));
  EXPECT_EQ(takeCreatesUpdatesAndDeletes(), (ContentApCalls{"VTX.create", "VTX.start", "ATX.create", "ATX.start"}));
  ASSERT_NE(videoChain(), nullptr);
  ASSERT_NE(audioChain(), nullptr);
  // Copied, because the chain holding the record is deleted by the second start.
  const KZME::VideoSendParam video = videoChain()->param;
  EXPECT_EQ(video.basic.localPayloadType, 106);
  EXPECT_EQ(video.basic.remoteRtpChannelId, 20);
  ASSERT_EQ(video.streams.size(), 1u);
  // No group was given, so these are the values start itself puts in: 1280 wide, 30 fps and
  // 2500000 bit/s.
  EXPECT_EQ(video.streams.front().width, 1280);
  EXPECT_EQ(video.streams.front().frameRate, 30);
  EXPECT_EQ(video.streams.front().bitrate, 2500000);
  EXPECT_NE(video.captureSink, nullptr);
  const KZME::AudioSendParam audio = audioChain()->param;
  EXPECT_EQ(audio.basic.localPayloadType, 99);
  EXPECT_EQ(audio.basic.remotePayloadType, 111);
  EXPECT_FALSE(audio.basic.enableNat);
  EXPECT_EQ(audio.audioCodec.bitrate, 48000);
  EXPECT_NE(audio.captureSink, nullptr);

  start("127.0.54.3");
  const ContentApCalls again = takeCreatesUpdatesAndDeletes();
  // Gives the index of the first such call, or the list's size when it is missing. The two asserts
  // below use that to make sure the deletions were recorded before their order is compared.
  const auto position = [&](const std::string& call) {
    return std::find(again.begin(), again.end(), call) - again.begin();
  };
  ASSERT_LT(position("VTX.~"), static_cast<long>(again.size()));
  ASSERT_LT(position("ATX.~"), static_cast<long>(again.size()));
  EXPECT_LT(position("VTX.~"), position("VTX.create"));
  // The old audio chain must be gone before the new video chain is made, so both old chains go
  // before the first new one appears.
  EXPECT_LT(position("ATX.~"), position("VTX.create"));
  EXPECT_EQ(videoChain()->param.basic.localIp, "127.0.54.3");
}

TEST_F(ContentApClientManagerTest, UpdateBeforeStartIsKeptUntilStartReplacesIt) {
  onService([&] { manager->contentShareToApUpdateParam(contentApGroup(640, 360, 10.0f, 300000)); });
  EXPECT_TRUE(logs.contains("ContentApClientManager::contentShareToApUpdateParam _procchainManager is NULL, not run"));
  // Read on the test thread, which is allowed because the waiting post has finished and nothing
  // else is queued for the manager.
  EXPECT_EQ(manager->getEncoderGroup().encoders.front().width, 640);
  EXPECT_TRUE(takeCreatesUpdatesAndDeletes().empty());

  start();
  // Still one encoder: start replaces the stored group and does not append to it.
  EXPECT_EQ(manager->getEncoderGroup().encoders.size(), 1u);
  EXPECT_EQ(manager->getEncoderGroup().encoders.front().width, 1280);
  fakes.take();
  // The running video chain is updated in place, with no delete or create, and the new group
  // passes through the same 15 fps cap as at a start.
  onService([&] { manager->contentShareToApUpdateParam(contentApGroup(1920, 1080, 30.0f, 3000000)); });
  EXPECT_EQ(takeCreatesUpdatesAndDeletes(), (ContentApCalls{"VTX.update(fecOnRetrans=1,fecNum=0)"}));
  EXPECT_EQ(videoChain()->param.streams.front().frameRate, 15);
}

// The scene can be set before a share exists; it is kept silently and goes into the first video
// record. Later changes reach the running chain as updates.
TEST_F(ContentApClientManagerTest, SceneIsRememberedAndAppliedOncePerChange) {
  onService([&] { manager->changeContentSceneMode(1); });
  EXPECT_EQ(manager->getContentScene(), 1);
  EXPECT_FALSE(logs.contains("changeContentSceneMode"));
  start();
  EXPECT_EQ(videoChain()->param.streams.front().sceneMode, 1);
  fakes.take();
  // The second call repeats the scene already stored, so it must add neither an update nor a log
  // line.
  onService([&] {
    manager->changeContentSceneMode(3);
    manager->changeContentSceneMode(3);
  });
  EXPECT_EQ(takeCreatesUpdatesAndDeletes(), (ContentApCalls{"VTX.update(fecOnRetrans=1,fecNum=0)"}));
  EXPECT_EQ(logs.count("ContentApClientManager::changeContentSceneMode param.contentScene=3"), 1u);
  EXPECT_EQ(videoChain()->param.streams.front().sceneMode, 3);
}

// Stop deletes the chains and drops the manager's tasks still queued on
// "KZSRV_PROC"; the destructor does the same for a manager still sharing.
TEST_F(ContentApClientManagerTest, StopDeletesChainsAndDropsQueuedTasks) {
  start();
  fakes.take();
  // Holds the service queue so that the two posts below pile up behind it. These posts do not
  // wait, so the gate, the function and the call object must stay in scope until the empty waiting
  // post has returned.
  KZPLAT::test::Gate gate;
  std::function<void()> hold = [&] { gate.pass(); };
  ContentApQueueCall call;
  KZPLAT_POST(*processor->getWorkQueue(), false, &call, &ContentApQueueCall::run, &hold);
  ASSERT_TRUE(gate.waitEntered());
  // Posted before the stop and yet expected not to run. For that, the stop, posted with true where
  // the others pass false, has to run ahead of it and remove it from the queue.
  KZPLAT_POST(*processor->getWorkQueue(), false, manager.get(), &ContentApClientManager::contentShareToApUpdateParam,
              contentApGroup(640, 360, 10.0f, 1000));
  KZPLAT_POST(*processor->getWorkQueue(), true, manager.get(), &ContentApClientManager::contentShareToApStop);
  gate.open();
  // An empty waiting post: when it returns, the gate's task and the stop are done, and the logs
  // and recorded calls can be read.
  onService([] {});
  EXPECT_FALSE(logs.contains("ContentApClientManager::contentShareToApUpdateParam enter"));
  EXPECT_TRUE(logs.contains("ContentApClientManager::contentShareToApStop exit"));
  const ContentApCalls calls = takeCreatesUpdatesAndDeletes();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "VTX.stop"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "VTX.~"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ATX.~"), calls.end());
  EXPECT_FALSE(manager->isSharing());

  // The same manager can share again after a stop. This time it is destroyed while sharing, and
  // the fixture's own reset later finds an empty pointer.
  start();
  fakes.take();
  onService([&] { manager.reset(); });
  const ContentApCalls atDestruction = takeCreatesUpdatesAndDeletes();
  EXPECT_NE(std::find(atDestruction.begin(), atDestruction.end(), "VTX.~"), atDestruction.end());
  EXPECT_NE(std::find(atDestruction.begin(), atDestruction.end(), "ATX.~"), atDestruction.end());
}

}  // namespace
}  // namespace KZSERVICE
