// The send-side video adaptor: the bandwidth split between people and
// content sessions, network-caused mutes and the content timer, publishing
// the managers' results, MCU request flags and external devices. Real
// send-stream managers, a real message processor, the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "service/src/capability/VideoOutManagerAdaptor.h"
#include "service/src/common/EventArgRecords.h"
#include "service/tests/CapabilityTestSupport.h"

namespace KZSERVICE {
namespace {

using captest::settings;

struct VomaRecorder : IVideoOutManagerAdaptorCallback {
  std::vector<std::string> calls;
  VideoSendParamEx lastParam;
  std::vector<StreamAssignment> lastAssignments;

  void onExpectedSendBandwidthChanged(uint32_t bitrate) override {
    calls.push_back("expected " + std::to_string(bitrate));
  }
  void onVtxParamChanged(uint32_t sessionId, const VideoSendParamEx& param) override {
    lastParam = param;
    calls.push_back("vtx " + std::to_string(sessionId));
  }
  void sendVtxStreamInfo(uint32_t sessionId, const std::vector<StreamAssignment>& assignments) override {
    lastAssignments = assignments;
    calls.push_back("info " + std::to_string(sessionId) + " " + std::to_string(assignments.size()));
  }
  void onEncoderCapabilityChanged(int32_t mediaKind, bool hasCapability) override {
    calls.push_back("cap " + std::to_string(mediaKind) + " " + std::to_string(hasCapability));
  }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// The two events the adaptor publishes, as their subscribers receive them.
struct VomaEventRecorder {
  std::vector<std::string> events;
  void onNetCauseMute(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    EventNetCauseMuteParam param;
    if (readEventParam(event, &param)) {
      events.push_back("mute " + std::to_string(param.confId) + " " + std::to_string(param.mute) + " " +
                       std::to_string(param.media));
    }
  }
  void onNoBandwidth(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    EventDualStreamNoBandwidthParam param;
    if (readEventParam(event, &param)) events.push_back("nobw " + std::to_string(param.confId));
  }
};

MCUStreamReq mcuStreamRequest(int resolution, int frameRate, uint32_t kbps, uint8_t mask = 0) {
  MCUStreamReq request;
  request.mask = mask;
  request.resolutions.push_back({resolution, frameRate, 106});
  request.bandwidths.push_back({kbps, 1});
  return request;
}

SessionMuteState avSession(int32_t sid, int32_t type) {
  SessionMuteState state;
  state.sid = sid;
  state.sType = type;
  return state;
}

StreamAssignment announcement(uint32_t ssrc, uint16_t kbps) {
  StreamAssignment a;
  a.ssrc = ssrc;
  a.kbps[0] = kbps;
  return a;
}

constexpr int32_t kAdaptorConfIndex = 7;

// With the built send tables: people 320x180 minimum 80000, 1280x720
// minimum 512000; content 1280x720 minimum 128000, 1920x1080 minimum 512000;
// audio 48000 for both.
class VideoOutManagerAdaptorTest : public captest::CapabilityTest {
 protected:
  void SetUp() override {
    captest::CapabilityTest::SetUp();
    clock.advanceMs(100000);
    BandwidthTableSet::createInstance();
    settings().set(SettingsKey::KEY_SYS_TYPE, 10);
    CodecResourceManager::initInstance(nullptr, probe, capture.setter());
    onService([&] {
      processor->registerHandler(&events, kMsgNetCauseMute, &VomaEventRecorder::onNetCauseMute);
      processor->registerHandler(&events, kMsgDualStreamNoBandwidth, &VomaEventRecorder::onNoBandwidth);
      adaptor = std::make_unique<VideoOutManagerAdaptor>(kAdaptorConfIndex, processor.get(), &recorder);
    });
  }
  void TearDown() override {
    onService([&] {
      adaptor.reset();
      processor->unregisterHandlers(&events);
    });
    processor.reset();
    captest::CapabilityTest::TearDown();
  }
  void onService(std::function<void()> work) { captest::runOnServiceQueue(*processor, std::move(work)); }
  void advance(uint64_t ms) {
    clock.advanceMs(ms);
    processor->getWorkQueue()->settleTimersForTest();
    onService([] {});
    // A timer that fired above posted its events behind that wait.
    onService([] {});
  }

  // People session 0 asking for 1280x720; content session 1 asking for
  // 1280x720 (1000 kbit/s) and 1920x1080 (1500 kbit/s), its chain running.
  void peopleAndContent() {
    onService([&] {
      adaptor->onAVSessionCreated(avSession(0, 0));
      adaptor->onAVSessionCreated(avSession(1, 1));
      adaptor->onVTXProcChainStateChanged(1, true);
      adaptor->updateMCURequestStreams(0, {mcuStreamRequest(3, 5, 2000)});
      adaptor->updateMCURequestStreams(1, {mcuStreamRequest(3, 4, 1000), mcuStreamRequest(4, 4, 1500)});
    });
  }
  std::vector<uint32_t> splitAt(uint32_t total, std::vector<uint32_t> sessions = {0, 1}) {
    std::vector<uint32_t> shares;
    onService([&] {
      adaptor->updateSendBandwidth(total);
      for (uint32_t sid : sessions) shares.push_back(adaptor->getSessionSendBandwidth(sid));
    });
    return shares;
  }

  // The clock is installed before the queue starts and goes after it.
  KZPLAT::ManualClock clock;
  std::unique_ptr<KZMessageProcessor> processor = std::make_unique<KZMessageProcessor>();
  captest::FakeCapabilityProbe probe;
  captest::CaptureSizeRecorder capture;
  VomaRecorder recorder;
  VomaEventRecorder events;
  std::unique_ptr<VideoOutManagerAdaptor> adaptor;
};

TEST_F(VideoOutManagerAdaptorTest, PeopleAndContentSplitFollowsTheBandwidthSteps) {
  peopleAndContent();
  // People base 80000, minimum 512000; content base 128000, minimum 640000,
  // maximum 2500000.
  const std::tuple<uint32_t, uint32_t, uint32_t> cases[] = {
      {150000, 0, 150000},         // below both bases: content takes everything
      {500000, 80000, 420000},     // people keep their base, content the rest
      {1000000, 360000, 640000},   // content at its minimum
      {2000000, 512000, 1488000},  // people at their minimum
      {4000000, 1500000, 2500000}, // content at its maximum
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitAt(std::get<0>(c)), (std::vector<uint32_t>{std::get<1>(c), std::get<2>(c)})) << std::get<0>(c);
  }

  // Without running content the people session takes it all.
  onService([&] { adaptor->onVTXProcChainStateChanged(1, false); });
  EXPECT_EQ(splitAt(1000000), (std::vector<uint32_t>{1000000, 0}));
}

TEST_F(VideoOutManagerAdaptorTest, SeveralPeopleSessionsShareInSessionOrder) {
  peopleAndContent();
  onService([&] {
    adaptor->onAVSessionCreated(avSession(2, 0));
    adaptor->updateMCURequestStreams(2, {mcuStreamRequest(2, 5, 800)});
  });
  // Bases: content 128000, people 80000 each; minimums: content 640000,
  // people 512000 and 128000; maximums: content 2500000, people 2000000 and
  // 800000.
  const std::tuple<uint32_t, std::vector<uint32_t>> cases[] = {
      {200000, {0, 200000, 0}},          // content base plus the rest shared by its two levels
      {500000, {0, 500000, 0}},          // content short of its minimum
      {1000000, {360000, 640000, 0}},    // people fill in order from what content leaves
      {3000000, {500000, 2500000, 0}},   // content at its maximum, people at their minimums
      {5000000, {2000000, 2500000, 500000}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAt(std::get<0>(c), {0, 1, 2}), std::get<1>(c)) << std::get<0>(c);

  // People alone: bases while the total is short of them, else minimums and
  // the rest shared by level count.
  onService([&] { adaptor->onVTXProcChainStateChanged(1, false); });
  EXPECT_EQ(splitAt(100000, {0, 1, 2}), (std::vector<uint32_t>{80000, 0, 0}));
  EXPECT_EQ(splitAt(1000000, {0, 1, 2}), (std::vector<uint32_t>{692000, 0, 308000}));
}

TEST_F(VideoOutManagerAdaptorTest, ContentAloneTakesEverythingAndUnknownSessionsGetNothing) {
  onService([&] {
    adaptor->onAVSessionCreated(avSession(1, 1));
    adaptor->onVTXProcChainStateChanged(1, true);
    adaptor->updateMCURequestStreams(1, {mcuStreamRequest(3, 4, 1000)});
  });
  EXPECT_EQ(splitAt(700000, {1, 5}), (std::vector<uint32_t>{700000, 0}));
}

TEST_F(VideoOutManagerAdaptorTest, LowBandwidthContentPreference) {
  settings().set(SettingsKey::enableLowBandwidthContentPrefer, true);
  peopleAndContent();
  KZPLAT::LogCapture logs;
  EXPECT_EQ(splitAt(1000000), (std::vector<uint32_t>{200000, 800000}));
  EXPECT_TRUE(logs.contains("VOMA: bwsplit result for low bandwidth content prefer. t:1000000, p:200000, c:800000"));
  EXPECT_EQ(splitAt(2048000), (std::vector<uint32_t>{512000, 1536000}));
  // No content share, no preference.
  onService([&] { adaptor->onVTXProcChainStateChanged(1, false); });
  EXPECT_EQ(splitAt(1000000), (std::vector<uint32_t>{1000000, 0}));
}

TEST_F(VideoOutManagerAdaptorTest, ContentWithoutBandwidthRaisesItsEventAfterSixSeconds) {
  peopleAndContent();
  KZPLAT::LogCapture logs;
  splitAt(40000);  // below the content audio bandwidth, and below 80000 + 128000 for people
  splitAt(30000);
  EXPECT_TRUE(adaptor->isContentMuted());
  EXPECT_EQ(logs.count("VOMA: start content bandwidth exception timer"), 1u);
  advance(5999);
  EXPECT_EQ(events.events, (std::vector<std::string>{"mute 7 1 0"}));

  // Bandwidth back in time: the timer goes and nothing follows.
  splitAt(300000);
  EXPECT_FALSE(adaptor->hasContentTimer());
  EXPECT_TRUE(logs.contains("VOMA: stop content bandwidth exception timer"));
  advance(10000);
  EXPECT_EQ(events.events, (std::vector<std::string>{"mute 7 1 0", "mute 7 0 0"}));

  // In a content-only call the send bandwidth falls back to audio + 20000.
  onService([&] { adaptor->updateCallMode(2); });
  splitAt(40000);
  advance(6000);
  EXPECT_EQ(events.events.back(), "nobw 7");
  EXPECT_FALSE(adaptor->hasContentTimer());
  EXPECT_EQ(adaptor->getSendBandwidth(), 68000u);
  EXPECT_EQ(adaptor->getSessionSendBandwidth(1), 68000u);
  // Content-only calls never mute people.
  EXPECT_EQ(events.events.size(), 3u);
}

TEST_F(VideoOutManagerAdaptorTest, PeopleMuteWithoutContentFollowsTheAudioBandwidth) {
  onService([&] { adaptor->onAVSessionCreated(avSession(0, 0)); });
  splitAt(47999);
  splitAt(48000);
  onService([&] { adaptor->updateCallMode(1); });
  splitAt(1000);
  EXPECT_EQ(events.events, (std::vector<std::string>{"mute 7 1 0", "mute 7 0 0"}));
}

TEST_F(VideoOutManagerAdaptorTest, DestructionStopsTheContentTimer) {
  peopleAndContent();
  splitAt(1000);
  EXPECT_TRUE(adaptor->hasContentTimer());
  onService([&] { adaptor.reset(); });
  advance(7000);
  for (const std::string& e : events.events) EXPECT_NE(e, "nobw 7");
}

// Results stored for a session without a manager stay as stored, so the
// publishing rules can be driven directly.
TEST_F(VideoOutManagerAdaptorTest, PublishingReportsOnlyChanges) {
  const auto publish = [&](const VomResult& result) {
    onService([&] {
      adaptor->storeSessionResult(9, result);
      adaptor->updateCallMode(0);
    });
    return recorder.take();
  };
  onService([&] { adaptor->updateCallMode(0); });
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"expected 256000"}));  // a total of 0
  onService([&] { adaptor->updateCallMode(0); });
  EXPECT_TRUE(recorder.take().empty());

  VomResult result;
  result.procChainRunning = true;
  result.expectedBandwidth = 300000;
  result.vtxParam.streams.emplace_back();
  result.assignments = {announcement(10, 100), announcement(11, 200)};
  EXPECT_EQ(publish(result), (std::vector<std::string>{"vtx 9", "info 9 2", "expected 300000"}));

  // The same streams in another order are the same assignment.
  std::swap(result.assignments[0], result.assignments[1]);
  EXPECT_TRUE(publish(result).empty());

  // Parameters being installed are not sent back, but the assignment is.
  result.skipVtxParam = true;
  result.vtxParam.streams.front().width = 640;
  EXPECT_EQ(publish(result), (std::vector<std::string>{"info 9 2"}));
  result.skipVtxParam = false;
  EXPECT_TRUE(publish(result).empty());

  // A result that is no longer valid withdraws the announcements once.
  result.procChainRunning = false;
  result.expectedBandwidth = 0;
  EXPECT_EQ(publish(result), (std::vector<std::string>{"info 9 0", "expected 256000"}));
  EXPECT_TRUE(publish(result).empty());
}

TEST_F(VideoOutManagerAdaptorTest, ALargerPictureHeldBackIsTakenWhenItsWaitEndsWithoutAnotherChange) {
  VideoSendParamEx param;
  KZME::VideoRecvSubParam entry;
  entry.ssrc = 1000u;
  param.svcRecvEntries.push_back(entry);
  onService([&] {
    adaptor->onAVSessionCreated(avSession(0, 0));
    adaptor->onVTXProcChainStateChanged(0, true);
    adaptor->updateMCURequestStreams(0, {mcuStreamRequest(2, 5, 800)});
    adaptor->updateSendBandwidth(2000000);
    adaptor->updateEncoderParam(0, param);
  });
  // The height of the one stream the session sends.
  auto sent = [&] {
    int height = 0;
    onService([&] {
      const std::set<Stream>& streams = adaptor->getManager(0)->getResult().streams;
      if (streams.size() == 1) height = BandwidthTable::resolutionHeight(streamResolution(streams.begin()->streamId));
    });
    return height;
  };
  EXPECT_EQ(sent(), 360);

  onService([&] { adaptor->updateMCURequestStreams(0, {mcuStreamRequest(3, 5, 1000)}); });
  EXPECT_EQ(sent(), 360);
  EXPECT_TRUE(adaptor->hasStepUpTimer());
  advance(VomManager::kFirstStepUpAfterMs - 1);
  EXPECT_EQ(sent(), 360);
  advance(1);
  EXPECT_EQ(sent(), 720);
  EXPECT_FALSE(adaptor->hasStepUpTimer());
}

TEST_F(VideoOutManagerAdaptorTest, EncoderParametersComeBackAsPublishedAndInTheStatistics) {
  onService([&] {
    adaptor->onAVSessionCreated(avSession(0, 0));
    adaptor->onVTXProcChainStateChanged(0, true);
    adaptor->updateMCURequestStreams(0, {mcuStreamRequest(3, 5, 1500)});
    adaptor->updateSendBandwidth(3000000);
  });
  recorder.take();
  VideoSendParamEx param;
  KZME::VideoRecvSubParam entry;
  entry.ssrc = 1000u;
  param.svcRecvEntries.push_back(entry);
  onService([&] { adaptor->updateEncoderParam(0, param); });
  // The parameters being installed are not sent back to the chain.
  const std::vector<std::string> calls = recorder.take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "vtx 0"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "info 0 1"), 1);
  ASSERT_EQ(param.streams.size(), 1u);
  const KZME::VideoSendStreamParam& stream = param.streams.front();
  EXPECT_EQ(stream.width, 1280);
  EXPECT_EQ(adaptor->getExpectedSendBandwidth(), adaptor->getManager(0)->getResult().expectedBandwidth);

  VideoTxStatistics statistics;
  VideoTxStreamSummary summary;
  summary.ssrc = static_cast<uint32_t>(stream.streamId);
  summary.keyFrames = 2;
  summary.layerFrames[0] = 30;
  summary.layerFrames[1] = 15;
  summary.captureFrameRate = 30;
  summary.encodeFrameRate = 29;
  summary.encodeBitrate = 1400000;
  summary.rtpBitrate = 1450000;
  statistics[0] = {summary};
  std::string text;
  onService([&] { text = adaptor->dumpStatistics(statistics); });
  EXPECT_EQ(text.rfind("========== VideoOutPut Statistics: TotalTxBw:3000000, TotalTxBwExp:", 0), 0u) << text;
  EXPECT_NE(text.find("---------- session: 0, txBandwidth:3000000 ----------\nssrc:" + std::to_string(summary.ssrc) +
                      ",res:(1280x720),setfps:30,setbw:1500kb,layers:2,IFrame:2,T0:T1:T2:(30:15:0),capfps:30,"
                      "encfps:29,encbw:1400kb,rtpbw:1450kb\n\ncalc reuslt description:\n--------------------"),
            std::string::npos)
      << text;

  statistics[0].front().ssrc = 1;
  onService([&] { text = adaptor->dumpStatistics(statistics); });
  EXPECT_NE(text.find("layers:2,no video statistics\n\n"), std::string::npos) << text;
  onService([&] { text = adaptor->dumpStatistics({}); });
  EXPECT_EQ(text.find("session:"), std::string::npos);

  // A destroyed session's expectation leaves the total.
  ASSERT_GT(adaptor->getExpectedSendBandwidth(), 256000u);
  onService([&] {
    adaptor->onAVSessionDestoried(0);
    adaptor->updateCallMode(0);
  });
  EXPECT_EQ(recorder.take().back(), "expected 256000");
  EXPECT_EQ(adaptor->getSessionSendBandwidth(0), 0u);
}

// The engine's parameter equality leaves the scene out; the change must
// still reach the chain.
TEST_F(VideoOutManagerAdaptorTest, ContentSceneChangeIsPublishedAtOnce) {
  VideoSendParamEx param;
  KZME::VideoRecvSubParam entry;
  entry.ssrc = 2000u;
  param.svcRecvEntries.push_back(entry);
  onService([&] {
    adaptor->onAVSessionCreated(avSession(1, 1));
    adaptor->onVTXProcChainStateChanged(1, true);
    adaptor->updateMCURequestStreams(1, {mcuStreamRequest(3, 4, 1000)});
    adaptor->updateEncoderParam(1, param);
    adaptor->updateCallMode(1);  // a recalculation after the parameters are installed
  });
  ASSERT_FALSE(param.streams.empty());
  recorder.take();
  onService([&] { adaptor->onContentSceneChanged(3, 2000); });
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"vtx 1"}));
  EXPECT_EQ(recorder.lastParam.streams.front().sceneMode, 3);
  onService([&] { adaptor->onContentSceneChanged(4, 2000); });  // neither side is scene 2
  EXPECT_TRUE(recorder.take().empty());
}

TEST_F(VideoOutManagerAdaptorTest, McuRequestFlags) {
  settings().set(SettingsKey::enableArbitraryResolutionNew, true);
  onService([&] { adaptor->onAVSessionCreated(avSession(0, 0)); });
  const std::tuple<std::vector<MCUStreamReq>, bool, bool> cases[] = {
      {{mcuStreamRequest(3, 5, 1000, 1)}, true, true},
      {{mcuStreamRequest(3, 5, 1000, 0), mcuStreamRequest(2, 5, 500, 2)}, false, false},
      {{mcuStreamRequest(3, 5, 1000, 3)}, true, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    onService([&] { adaptor->updateMCURequestStreams(0, std::get<0>(c)); });
    EXPECT_EQ(adaptor->getManager(0)->getRecordingStream(), std::get<1>(c));
    EXPECT_EQ(adaptor->getManager(0)->getArbitraryResolution(), std::get<2>(c));
  }
}

TEST_F(VideoOutManagerAdaptorTest, ExternalDeviceCapabilityGoesToTheCodecResources) {
  settings().set(SettingsKey::enableCodec265V2, true);
  CodecResourceManager::resetForTest();
  settings().set(SettingsKey::KEY_SYS_TYPE, 12);  // people H.265 at most 1280x720 by default
  CodecResourceManager* resources = CodecResourceManager::initInstance(nullptr, probe, capture.setter());
  onService([&] {
    adaptor->onAVSessionCreated(avSession(0, 0));
    adaptor->onAVSessionCreated(avSession(1, 1));
  });
  KZME::ExVideoDeviceSource device;
  device.deviceId = "cam";
  device.cid = 4;
  device.codecType = 3;
  device.maxHeight = 1080;
  device.maxFrameRate = 30;
  KZPLAT::LogCapture logs;
  onService([&] { adaptor->setExDevice(1, device); });  // content sessions keep their capabilities
  EXPECT_FALSE(logs.contains("VOMA::call setExDeviceEncCap start"));
  onService([&] { adaptor->setExDevice(0, device); });
  EXPECT_TRUE(logs.contains("VOMA::setExDevice() enter, session:0, exDevice:di:cam,si:4,ct:3,mRes:1080,mFR:30"));
  EXPECT_TRUE(logs.contains("CRM: setExDeviceEncCap update."));
  EXPECT_TRUE(resources->getMaxEncCap265(0).equals(VideoCapability(1920, 1080, 30)));
  EXPECT_TRUE(resources->getMaxEncCap(0).equals(VideoCapability(1920, 1080, 30)));

  // An unknown codec type clears the device's capabilities.
  device.codecType = 0;
  logs.clear();
  onService([&] { adaptor->setExDevice(0, device); });
  EXPECT_TRUE(logs.contains("CRM: setExDeviceEncCap update."));
  EXPECT_TRUE(resources->getMaxEncCap265(0).equals(VideoCapability(1280, 720, 30)));
}

TEST_F(VideoOutManagerAdaptorTest, EncoderCapabilityIsReportedForContentOnly) {
  onService([&] {
    adaptor->onAVSessionCreated(avSession(0, 0));
    adaptor->onAVSessionCreated(avSession(1, 1));
    recorder.take();
    adaptor->onVOMEncoderCapabilityChanged(0, false);
    adaptor->onVOMEncoderCapabilityChanged(1, false);
    adaptor->onVOMEncoderCapabilityChanged(1, true);
  });
  EXPECT_EQ(recorder.take(), (std::vector<std::string>{"cap 2 0", "cap 2 1"}));
}

TEST_F(VideoOutManagerAdaptorTest, UnknownSessionsAreLoggedAndIgnored) {
  KZPLAT::LogCapture logs;
  VideoSendParamEx param;
  param.flags = 12345;
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { adaptor->onAVSessionDestoried(3); }, "VOMA::onAVSessionDestoried(), manager for session 3 not found"},
      {[&] { adaptor->onVTXProcChainStateChanged(3, true); },
       "VOMA::onVTXProcChainStateChanged(), manager for session 3 not found"},
      {[&] { adaptor->updateEncoderParam(3, param); }, "VOMA::updateEncoderParam() no manager for 3 session"},
      {[&] { adaptor->updateHostRequestStream(3, 264, 1280, 720, 3000, 1000); },
       "VOMA::updateHostRequestStream() no manager for 3 session"},
      {[&] { adaptor->updateMCURequestStreams(3, {mcuStreamRequest(3, 5, 1000)}); },
       "VOMA::updateMCURequestStreams() no manager for 3 session"},
      {[&] { adaptor->setExDevice(3, KZME::ExVideoDeviceSource()); }, "VOMA::setExDevice() no manager for session:3"},
      {[&] { adaptor->reset(3); }, "VOMA::reset() no manager for 3 session"},
  };
  for (const auto& c : cases) {
    onService(c.first);
    EXPECT_TRUE(logs.contains(c.second)) << c.second;
  }
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_EQ(param.flags, 12345);

  onService([&] {
    adaptor->onAVSessionCreated(avSession(3, 0));
    adaptor->onAVSessionCreated(avSession(3, 1));
  });
  EXPECT_TRUE(logs.contains("VOMA::onAVSessionCreated(), manager for session 3 already created"));
  // The first creation stands: session 3 stays a people session.
  onService([&] { adaptor->onVOMEncoderCapabilityChanged(3, true); });
  EXPECT_TRUE(recorder.calls.empty());
}

}  // namespace
}  // namespace KZSERVICE
