#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/exstream/ExstreamManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/src/vom/VomCalculator.h"
#include "service/src/vom/VomManager.h"
#include "service/src/vom/SpendFloorTable.h"
#include "service/tests/CapabilityTestSupport.h"
#include "service/tests/VomTestSupport.h"

namespace KZSERVICE {
namespace {

using captest::settings;

// Records what the manager reports, as the send-side adaptor would keep it.
struct VomRecordingCallback : IVideoOutManagerCallback {
  std::vector<VomResult> results;
  std::vector<std::pair<uint32_t, bool>> capabilityChanges;
  void storeSessionResult(uint32_t sessionId, const VomResult& result) override {
    lastSession = sessionId;
    results.push_back(result);
  }
  void onVOMEncoderCapabilityChanged(uint32_t sessionId, bool hasCapability) override {
    capabilityChanges.emplace_back(sessionId, hasCapability);
  }
  const VomResult& last() const { return results.back(); }
  uint32_t lastSession = 0;
};

MCUStreamReq mcuRequest(int resolution, int frameRate, int payloadType, uint32_t kbps, uint32_t weight = 1,
                        uint8_t mask = 0) {
  MCUStreamReq request;
  request.mask = mask;
  request.resolutions.push_back({resolution, frameRate, payloadType});
  request.bandwidths.push_back({kbps, weight});
  return request;
}

VideoSendParamEx baseParam(std::vector<unsigned> ssrcs) {
  VideoSendParamEx param;
  for (unsigned ssrc : ssrcs) {
    KZME::VideoRecvSubParam entry;
    entry.ssrc = ssrc;
    param.svcRecvEntries.push_back(entry);
  }
  return param;
}

using vomtest::streamTexts;

class VomManagerTest : public captest::CapabilityTest {
 protected:
  void SetUp() override {
    captest::CapabilityTest::SetUp();
    BandwidthTableSet::createInstance();
  }
  void TearDown() override {
    _manager.reset();
    ExstreamManager::getInstance().setActiveSession(nullptr);
    CodecResourceManager::resetForTest();
    captest::CapabilityTest::TearDown();
  }

  // The codec resource manager of a system type, with the encoder groups
  // that an external device of these capabilities gives.
  void startResources(int systemType, std::map<int, VideoCapability> exDevice, bool h265 = false) {
    settings().set(SettingsKey::KEY_SYS_TYPE, systemType);
    settings().set(SettingsKey::enableCodec265V2, h265);
    CodecResourceManager* manager = CodecResourceManager::initInstance(nullptr, _probe, _capture.setter());
    if (!exDevice.empty()) manager->setExDeviceEncCap(exDevice);
  }
  VomManager& create(int sessionType = 0, uint32_t sessionId = 0) {
    _manager = std::make_unique<VomManager>(sessionId, sessionType, &_callback);
    return *_manager;
  }
  // Base parameters, chain running, bandwidth: what lets a calculation run.
  void ready(VomManager& manager, uint32_t sendBandwidth, std::vector<unsigned> ssrcs = {1000, 1005}) {
    manager.updateEncoderParam(baseParam(std::move(ssrcs)));
    manager.updateEncoderParamFinished();
    manager.onProcChainStateChanged(true, false);
    manager.setSendBandwidth(sendBandwidth);
  }

  // A session sending 640x360 at 30 frames/s at the ask of 1280x720 at
  // 512 kbit/s, with 2 Mbit/s to send with.
  void send360p30(VomManager& manager) {
    ready(manager, 2000000);
    manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 512)});
    EXPECT_EQ(sentFormat(manager), "(360P 30.00fps");
  }
  // The one stream calculated now: its picture and frame rate.
  std::string sentFormat(VomManager& manager) {
    manager.calculate();
    const std::vector<std::string> texts = streamTexts(_callback.last().streams);
    return texts.size() == 1 ? texts.front().substr(0, 14) : std::string("?");
  }
  // The statistics' figures of the stream sent now, every 500 ms for this
  // long; true when a floor moved.
  bool spend(VomManager& manager, KZPLAT::ManualClock& clock, uint32_t bps, float fps, uint64_t ms) {
    const uint32_t ssrc = static_cast<uint32_t>(_callback.last().vtxParam.streams.front().streamId);
    bool moved = false;
    for (uint64_t t = 0; t < ms; t += 500) {
      clock.advanceMs(500);
      moved |= manager.noteEncoderSpend(ssrc, bps, fps);
    }
    return moved;
  }

  captest::FakeCapabilityProbe _probe;
  captest::CaptureSizeRecorder _capture;
  VomRecordingCallback _callback;
  std::unique_ptr<VomManager> _manager;
};

TEST_F(VomManagerTest, ReportsAnEmptyResultUntilTheChainRuns) {
  startResources(10, {});
  VomManager& manager = create(0, 7);
  EXPECT_EQ(manager.getCaps264(), (std::vector<int32_t>{28, 16, 10}));
  EXPECT_EQ(_callback.capabilityChanges, (std::vector<std::pair<uint32_t, bool>>{{7, true}}));

  manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 2000)});
  manager.calculate();
  ASSERT_EQ(_callback.results.size(), 1u);
  EXPECT_EQ(_callback.lastSession, 7u);
  EXPECT_TRUE(_callback.last().streams.empty());
  EXPECT_EQ(_callback.last().expectedBandwidth, 256000u);
  EXPECT_EQ(manager.getCalcSeq(), 0u);

  // Between the two base-parameter calls the results say "already applied".
  manager.updateEncoderParam(baseParam({1000}));
  manager.onProcChainStateChanged(true, false);
  manager.setSendBandwidth(5000000);
  manager.calculate();
  EXPECT_TRUE(_callback.last().skipVtxParam);
  EXPECT_TRUE(_callback.last().procChainRunning);
  EXPECT_EQ(streamTexts(_callback.last().streams),
            (std::vector<std::string>{"(720P 30.00fps, codec: 264, 2L, 2,000,000bps)"}));
  EXPECT_EQ(_callback.last().expectedBandwidth, 2000000u);
  manager.updateEncoderParamFinished();
  manager.calculate();
  EXPECT_FALSE(_callback.last().skipVtxParam);

  // A stopped chain drops the server's requests: empty again.
  manager.onProcChainStateChanged(false, false);
  manager.calculate();
  EXPECT_TRUE(_callback.last().streams.empty());
  EXPECT_FALSE(_callback.last().procChainRunning);
  EXPECT_TRUE(manager.getRequests().empty());
}

TEST_F(VomManagerTest, SsrcsFollowTheBaseAndStayWithTheirStreams) {
  startResources(10, {{264, VideoCapability(3840, 2160, 30)}, {265, VideoCapability(3840, 2160, 30)}}, true);
  VomManager& manager = create();
  ready(manager, 5000000, {1005, 1000});
  MCUStreamReq both = mcuRequest(2, 5, 106, 1000);
  both.resolutions.push_back({2, 5, 98});
  manager.updateMCURequestStreams({mcuRequest(2, 5, 106, 1000), both});
  manager.calculate();
  auto ssrcs = [&] {
    std::vector<std::pair<int, int>> result;  // (codec, SSRC) in parameter order
    for (const KZME::VideoSendStreamParam& sp : _callback.last().vtxParam.streams) result.emplace_back(sp.codec, sp.streamId);
    return result;
  };
  // Two new 640x360 streams: base + 2, then 6 further on.
  EXPECT_EQ(ssrcs(), (std::vector<std::pair<int, int>>{{264, 1002}, {265, 1008}}));
  // Assignments list the streams in reverse.
  ASSERT_EQ(_callback.last().assignments.size(), 2u);
  EXPECT_EQ(_callback.last().assignments[0].ssrc, 1008u);
  EXPECT_EQ(_callback.last().assignments[0].payloadType, 98);
  EXPECT_EQ(_callback.last().assignments[1].payloadType, 106);

  // Another bandwidth keeps each stream's SSRC.
  manager.updateMCURequestStreams({mcuRequest(2, 5, 106, 900), both});
  manager.calculate();
  EXPECT_EQ(ssrcs(), (std::vector<std::pair<int, int>>{{264, 1002}, {265, 1008}}));

  // A new base renews them all.
  manager.updateEncoderParam(baseParam({2000, 2003}));
  manager.updateEncoderParamFinished();
  manager.calculate();
  EXPECT_EQ(ssrcs(), (std::vector<std::pair<int, int>>{{264, 2002}, {265, 2008}}));

  // An entry without an SSRC is skipped with a warning.
  KZPLAT::LogCapture log;
  VideoSendParamEx param = baseParam({3001});
  param.svcRecvEntries.insert(param.svcRecvEntries.begin(), KZME::VideoRecvSubParam());
  manager.updateEncoderParam(param);
  EXPECT_TRUE(log.contains("svc entry without ssrc"));
  manager.calculate();
  EXPECT_EQ(ssrcs(), (std::vector<std::pair<int, int>>{{264, 3003}, {265, 3009}}));
}

TEST_F(VomManagerTest, LayersAndAssignments) {
  {
    startResources(10, {{264, VideoCapability(3840, 2160, 30)}});
    VomManager& manager = create();
    ready(manager, 5000000);
    manager.updateMCURequestStreams({mcuRequest(5, 5, 106, 4000)});
    manager.calculate();
    const VomResult& result = _callback.last();
    ASSERT_EQ(result.vtxParam.streams.size(), 1u);
    const KZME::VideoSendStreamParam& sp = result.vtxParam.streams.front();
    EXPECT_EQ(sp.width, 3840);
    EXPECT_EQ(sp.height, 2160);
    EXPECT_EQ(sp.frameRate, 30);
    EXPECT_EQ(sp.streamId, 1005);
    std::vector<std::pair<float, unsigned>> layers;
    for (const KZME::VideoSendLayerParam& layer : sp.layers) layers.emplace_back(layer.frameRate, layer.bitrate);
    EXPECT_EQ(layers, (std::vector<std::pair<float, unsigned>>{{7.5f, 2000000}, {15.0f, 1200000}, {30.0f, 800000}}));
    ASSERT_EQ(result.assignments.size(), 1u);
    const StreamAssignment& a = result.assignments[0];
    EXPECT_EQ(std::vector<int>(a.kbps, a.kbps + 3), (std::vector<int>{2000, 3200, 4000}));
    EXPECT_EQ(a.frameRateLevel, 5);
    EXPECT_EQ(a.resolutionLevel, 5);
    EXPECT_EQ(a.ssrc, 1005u);
    _manager.reset();
    CodecResourceManager::resetForTest();
  }
  {
    // System type 14 announces every stream with two layers; the encoder
    // keeps its one.
    startResources(14, {});
    VomManager& manager = create();
    ready(manager, 1000000);
    manager.updateMCURequestStreams({mcuRequest(4, 4, 106, 900)});
    manager.calculate();
    const VomResult& result = _callback.last();
    EXPECT_EQ(streamTexts(result.streams), (std::vector<std::string>{"(1080P 15.00fps, codec: 264, 1L, 900,000bps)"}));
    ASSERT_EQ(result.vtxParam.streams.front().layers.size(), 1u);
    const StreamAssignment& a = result.assignments.at(0);
    EXPECT_EQ(std::vector<int>(a.kbps, a.kbps + 3), (std::vector<int>{600, 900, 0}));
    EXPECT_EQ(a.frameRateLevel, 4);
  }
}

TEST_F(VomManagerTest, ContentInTheCallCapsPeopleCapabilities) {
  startResources(10, {{264, VideoCapability(3840, 2160, 30)}, {265, VideoCapability(3840, 2160, 30)}}, true);
  VomManager& manager = create();
  ready(manager, 10000000);
  MCUStreamReq uhd = mcuRequest(5, 5, 106, 8000);
  uhd.resolutions.push_back({5, 5, 98});
  manager.updateMCURequestStreams({uhd});
  manager.calculate();
  EXPECT_EQ(streamTexts(_callback.last().streams),
            (std::vector<std::string>{"(2160P 30.00fps, codec: 265, 3L, 5,000,000bps)"}));
  // With content: 2160p30 and 1080p60 become 1080p30 for H.264, and the
  // largest H.265 capability goes.
  manager.updateHasContent(true);
  manager.calculate();
  EXPECT_EQ(streamTexts(_callback.last().streams),
            (std::vector<std::string>{"(1080P 60.00fps, codec: 265, 3L, 2,500,000bps)"}));
  EXPECT_EQ(manager.getCaps264(), (std::vector<int32_t>{34, 29, 16}));  // the manager's own list stays
}

TEST_F(VomManagerTest, ServerRequestsAndFlags) {
  startResources(14, {});  // no H.265 encoder
  settings().set(SettingsKey::enableArbitraryResolutionNew, true);
  VomManager& manager = create();
  KZPLAT::LogCapture log;

  manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 1200)});
  EXPECT_TRUE(manager.getArbitraryResolution());
  EXPECT_FALSE(manager.getRecordingStream());
  EXPECT_TRUE(log.contains("VOM: arbitraryResoultion default=1"));

  manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 1200, 1, 1), mcuRequest(2, 5, 106, 600, 1, 2)});
  EXPECT_TRUE(manager.getRecordingStream());
  EXPECT_FALSE(manager.getArbitraryResolution());
  EXPECT_EQ(log.count("VOM: arbitraryResoultion set=false"), 1u);

  manager.updateMCURequestStreams({});
  EXPECT_FALSE(manager.getRecordingStream());
  EXPECT_FALSE(manager.getArbitraryResolution());

  // Equal entries merge with their weights summed; the same message again
  // changes nothing. The H.265 entry is ignored without an H.265 encoder,
  // and levels off the axes give no id.
  MCUStreamReq first = mcuRequest(3, 5, 106, 1200, 2);
  first.resolutions.push_back({3, 5, 98});
  const std::vector<MCUStreamReq> message{first, mcuRequest(3, 5, 106, 1200, 3), mcuRequest(9, 5, 106, 500),
                                          mcuRequest(2, 7, 106, 400)};
  manager.updateMCURequestStreams(message);
  std::vector<std::string> requests;
  for (const SendStreamRequest& r : manager.getRequests()) requests.push_back(r.toString());
  EXPECT_EQ(requests, (std::vector<std::string>{"(264:N/A, 265:N/A, 400,000bps, 1)", "(264:N/A, 265:N/A, 500,000bps, 1)",
                                                "(264:720P 30.00fps, 265:N/A, 1,200,000bps, 5)"}));
  EXPECT_TRUE(log.contains("VOM: MCUREQ error, invalid resolution. mask:0[res:9,fr:5,pt:106] [bw:500,wt:1] "));
  EXPECT_TRUE(log.contains("VOM: MCUREQ error, invalid framerate. mask:0[res:2,fr:7,pt:106] [bw:400,wt:1] "));
  const uint32_t seq = manager.getChangeSeq();
  manager.updateMCURequestStreams(message);
  EXPECT_EQ(manager.getChangeSeq(), seq);
  ASSERT_TRUE(manager.getArbitraryResolution());
  manager.updateMCURequestFlags(false, true);
  EXPECT_EQ(manager.getChangeSeq(), seq);
  manager.updateMCURequestFlags(true, false);
  EXPECT_EQ(manager.getChangeSeq(), seq + 1);

  // Server numbers saturate instead of wrapping: bandwidth and merged counts.
  manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 0xFFFFFFFFu, 0xFFFFFFFFu),
                                   mcuRequest(3, 5, 106, 0xFFFFFFFFu, 0x7FFFFFFFu)});
  ASSERT_EQ(manager.getRequests().size(), 1u);
  EXPECT_EQ(manager.getRequests().begin()->bandwidth, 2147483647);
  EXPECT_EQ(manager.getRequests().begin()->count, 2147483647);
  ready(manager, 0xFFFFFFFFu);
  manager.calculate();
  for (const KZME::VideoSendStreamParam& sp : _callback.last().vtxParam.streams) {
    for (const KZME::VideoSendLayerParam& layer : sp.layers) EXPECT_LE(layer.bitrate, 2147483647u);
  }
  EXPECT_FALSE(_callback.last().streams.empty());

  // Queries of the bandwidth split. A request without an H.264 id names no
  // table cell.
  manager.updateMCURequestStreams({mcuRequest(3, 5, 98, 800), mcuRequest(3, 5, 106, 3000), mcuRequest(1, 4, 106, 300)});
  KZPLAT::LogCapture queries;
  EXPECT_EQ(manager.getRequestBandwidth(0), 0);
  EXPECT_EQ(manager.getRequestBandwidth(3), 2000000);
  EXPECT_EQ(manager.getRequestBandwidth(1), 300000);
  EXPECT_EQ(manager.getRequestedResolutions(), (std::set<int32_t>{0, 1, 3}));
  EXPECT_EQ(manager.getMinBandwidth(1), 80000);
  EXPECT_EQ(manager.getMinBandwidth(3), 512000);
  EXPECT_EQ(manager.getAudioBandwidth(), 48000);
  EXPECT_FALSE(queries.contains("assert at file"));
  EXPECT_EQ(manager.getMinBandwidth(6), 0);
  EXPECT_TRUE(queries.contains("assert at file"));
}

TEST_F(VomManagerTest, HostRequest) {
  startResources(10, {});
  VomManager& manager = create();
  uint32_t seq = manager.getChangeSeq();
  manager.updateHostRequestStream(264, 1280, 720, 3000, 1200);
  EXPECT_EQ(manager.getHostRequest().toString(), "(264:720P 30.00fps, 265:N/A, 1,200,000bps, 1)");
  EXPECT_EQ(manager.getChangeSeq(), ++seq);
  manager.updateHostRequestStream(264, 1280, 720, 3000, 1200);
  EXPECT_EQ(manager.getChangeSeq(), seq);
  manager.updateHostRequestStream(264, 1280, 720, 0, 1200);
  EXPECT_EQ(manager.getHostRequest().toString(), "(264:N/A, 265:N/A, 0bps, 0)");
  manager.updateHostRequestStream(265, 640, 360, 3000, 900);
  EXPECT_EQ(manager.getHostRequest().toString(), "(264:N/A, 265:360P 30.00fps, 900,000bps, 1)");
  {
    KZPLAT::LogCapture log;
    manager.updateHostRequestStream(264, 1000, 700, 3000, 900);
    EXPECT_TRUE(log.contains("ConvertToStreamId invalid parameter: res=1000x700, fps=3000"));
    EXPECT_FALSE(log.contains("assert at file"));
  }
  // With an external device host requests are ignored.
  KZME::ExVideoDeviceSource device;
  device.deviceId = "usb-capture";
  manager.setExDevice(device);
  manager.updateHostRequestStream(264, 1280, 720, 3000, 1200);
  EXPECT_EQ(manager.getHostRequest().id264(), -1);
}

TEST_F(VomManagerTest, HostStepAdjustsTheChosenStreams) {
  struct Case {
    const char* name;
    std::vector<MCUStreamReq> requests;
    uint32_t sendBandwidth;
    uint32_t width, height, frameRate100, kbps;
    std::vector<std::string> before;
    std::vector<std::string> after;
  } cases[] = {
      {"host stream replaces the match; the other stream still serves 720p15",
       {mcuRequest(3, 4, 106, 800), mcuRequest(2, 5, 106, 500)},
       5000000,
       1280, 720, 3000, 1200,
       {"(360P 30.00fps, codec: 264, 2L, 500,000bps)", "(720P 15.00fps, codec: 264, 2L, 800,000bps)"},
       {"(360P 30.00fps, codec: 264, 2L, 500,000bps)", "(720P 30.00fps, codec: 264, 2L, 1,200,000bps)"}},
      {"the match has bandwidth enough: only its id rises",
       {mcuRequest(3, 4, 106, 1200)},
       5000000,
       1280, 720, 3000, 1000,
       {"(720P 15.00fps, codec: 264, 2L, 1,200,000bps)"},
       {"(720P 30.00fps, codec: 264, 2L, 1,200,000bps)"}},
      {"host stream over the send bandwidth and no other capability: reverted",
       {mcuRequest(1, 4, 106, 200)},
       300000,
       320, 180, 1500, 450,
       {"(180P 15.00fps, codec: 264, 2L, 200,000bps)"},
       {"(180P 15.00fps, codec: 264, 2L, 200,000bps)"}},
  };
  startResources(10, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VomManager& manager = create();
    ready(manager, c.sendBandwidth);
    manager.updateMCURequestStreams(c.requests);
    manager.calculate();
    EXPECT_EQ(streamTexts(_callback.last().streams), c.before);
    manager.updateHostRequestStream(264, c.width, c.height, c.frameRate100, c.kbps);
    manager.calculate();
    EXPECT_EQ(streamTexts(_callback.last().streams), c.after);
  }
}

TEST_F(VomManagerTest, UnchangedInputsReuseTheLastResult) {
  startResources(10, {});
  VomManager& manager = create();
  ready(manager, 5000000);
  manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 2000)});
  KZPLAT::LogCapture log;
  manager.calculate();
  manager.calculate();
  EXPECT_EQ(log.count("VOM: calctime"), 1u);
  ASSERT_EQ(_callback.results.size(), 2u);
  EXPECT_EQ(_callback.results[0].streams, _callback.results[1].streams);
  EXPECT_EQ(_callback.results[0].vtxParam, _callback.results[1].vtxParam);
  EXPECT_EQ(manager.getCalcSeq(), manager.getChangeSeq());
  manager.setSendBandwidth(5000000);  // no change, no bump
  manager.calculate();
  EXPECT_EQ(log.count("VOM: calctime"), 1u);
  manager.setSendBandwidth(4000000);
  manager.calculate();
  EXPECT_EQ(log.count("VOM: calctime"), 2u);

  const std::string text = manager.toString();
  for (const char* piece : {"--------------------\n         sid: 0\n  ResFpsMode: 0\n       bw: 4,000,000bps",
                            "\n    cap264: [(1080P 30.00fps), (360P 30.00fps), (180P 30.00fps)]",
                            "\n    cap265: []", "\n         streams: [(720P 30.00fps, codec: 264, 2L, 2,000,000bps)]",
                            "\n         details: request: (264:  720P 30.00fps, 265: N/A, 2,000,000bps,  1), "
                            "matched: ( 720P 30.00fps, codec: 264, 2L, 2,000,000bps)",
                            "\n         localpreview: (264:N/A, 265:N/A, 0bps, 0)\n--------------------"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  }
}

// A codec-framework change rebuilds every table (the old ones are freed)
// between two calculations; the result text read meanwhile uses the new ones.
TEST_F(VomManagerTest, ResultTextAfterTheTablesWereRebuilt) {
  startResources(10, {});
  VomManager& manager = create();
  ready(manager, 5000000);
  manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 2000)});
  manager.calculate();
  const std::string before = manager.toString();
  BandwidthTableSet::getInstance()->rebuildAll();
  EXPECT_EQ(manager.toString(), before);
}

TEST_F(VomManagerTest, ContentSceneAndExternalStream) {
  startResources(10, {});
  VomManager& people = create(0, 0);
  EXPECT_FALSE(people.onContentSceneChanged(3));
  VomManager& content = create(1, 1);
  ASSERT_FALSE(content.getCaps264().empty());
  ready(content, 3000000);
  content.updateMCURequestStreams({mcuRequest(3, 4, 106, 1200)});
  content.calculate();
  ASSERT_FALSE(_callback.last().vtxParam.streams.empty());
  EXPECT_EQ(_callback.last().vtxParam.streams.front().sceneMode, 2);
  EXPECT_TRUE(_callback.last().vtxParam.streams.front().contentStream);

  const size_t reports = _callback.results.size();
  EXPECT_TRUE(content.onContentSceneChanged(3));
  EXPECT_EQ(_callback.results.size(), reports + 1);
  for (const KZME::VideoSendStreamParam& sp : _callback.last().vtxParam.streams) EXPECT_EQ(sp.sceneMode, 3);
  EXPECT_FALSE(content.onContentSceneChanged(4));  // neither scene is 2
  EXPECT_FALSE(content.onContentSceneChanged(3));
  EXPECT_EQ(_callback.results.size(), reports + 1);

  // Content from the external stream service: its stream limit trims the
  // capabilities, and its video host feeds every stream.
  auto session = std::make_shared<ExstreamSession>(1);
  session->setClientMaxStreamCount(1);
  ExstreamManager::getInstance().setActiveSession(session);
  content.updateDualStreamType(2);
  content.updateMCURequestStreams({mcuRequest(3, 4, 106, 1200), mcuRequest(4, 5, 106, 2000)});
  content.calculate();
  const VomResult& result = _callback.last();
  ASSERT_EQ(result.vtxParam.streams.size(), 1u);
  EXPECT_EQ(result.vtxParam.streams.front().encoderType, 3);
  EXPECT_EQ(result.vtxParam.streams.front().sceneMode, 3);
}

// In the first seconds of sending the estimates are guesses: a larger
// picture waits 10 s from the first picture sent. Later the rate is
// measured, and one that has covered the larger picture for 3 s steps up:
// after a narrow spell the senders came back to 640x360 no sooner than
// 10 s after their receivers asked for it.
TEST_F(VomManagerTest, ALargerPictureWaitsForARateThatCoversItASmallerOneComesAtOnce) {
  KZPLAT::ManualClock clock;
  startResources(10, {});
  VomManager& manager = create();
  ready(manager, 2000000);
  auto sent = [&] {
    manager.calculate();
    const std::vector<std::string> texts = streamTexts(_callback.last().streams);
    return texts.size() == 1 ? texts.front().substr(0, 5) : std::string("?");
  };
  manager.updateMCURequestStreams({mcuRequest(2, 5, 106, 800)});
  ASSERT_EQ(sent(), "(360P");
  const uint64_t firstSent = clock.nowMs();

  // 1280x720 asked at its floor (1 Mbit/s), 2 Mbit/s to send with, 2 s into
  // sending: not before the session has sent for 10 s.
  clock.advanceMs(2000);
  manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 1000)});
  EXPECT_EQ(sent(), "(360P");
  ASSERT_TRUE(manager.stepUpDueMs().has_value());
  EXPECT_EQ(*manager.stepUpDueMs(), firstSent + 10000);
  clock.advanceMs(7999);
  manager.onStepUpDue();
  EXPECT_EQ(sent(), "(360P");
  clock.advanceMs(1);
  manager.onStepUpDue();
  EXPECT_EQ(sent(), "(720P");
  EXPECT_FALSE(manager.stepUpDueMs().has_value());

  // Below its floor: 640x360 at once.
  manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 900)});
  EXPECT_EQ(sent(), "(360P");

  // Asked again later: 3 s.
  manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 1000)});
  EXPECT_EQ(sent(), "(360P");
  EXPECT_EQ(*manager.stepUpDueMs(), clock.nowMs() + 3000);
  clock.advanceMs(2999);
  manager.onStepUpDue();
  EXPECT_EQ(sent(), "(360P");
  clock.advanceMs(1);
  manager.onStepUpDue();
  EXPECT_EQ(sent(), "(720P");
  manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 900)});
  EXPECT_EQ(sent(), "(360P");

  // A send bandwidth short of the margin over the floor never steps up; a
  // dip of it starts the wait over.
  manager.setSendBandwidth(1200000);
  manager.updateMCURequestStreams({mcuRequest(3, 5, 106, 1000)});
  EXPECT_EQ(sent(), "(360P");
  EXPECT_FALSE(manager.stepUpDueMs().has_value());
  clock.advanceMs(2 * VomManager::kFirstStepUpAfterMs);
  manager.onStepUpDue();
  manager.setSendBandwidth(1300000);
  EXPECT_EQ(sent(), "(360P");
  clock.advanceMs(VomManager::kStepUpDwellMs / 2);
  manager.setSendBandwidth(1200000);
  EXPECT_EQ(sent(), "(360P");
  manager.setSendBandwidth(1300000);
  EXPECT_EQ(sent(), "(360P");
  clock.advanceMs(VomManager::kStepUpDwellMs - 1);
  manager.onStepUpDue();
  EXPECT_EQ(sent(), "(360P");
  clock.advanceMs(1);
  manager.onStepUpDue();
  EXPECT_EQ(sent(), "(720P");
}

TEST_F(VomManagerTest, AFasterRateCostsWhatTheEncoderSpentAtItWithinItsPictureSize) {
  BandwidthTable base(2, false);
  SpendFloorTable floors;
  floors.setBase(&base);
  const int k360p15 = 15, k360p30 = 16, k720p30 = 22;
  struct Case {
    const char* what;
    int cell;
    int64_t spent;
    int64_t target;
    bool changed;
    int floor;
    int stepUp;  // what a step up to the size must cover
  };
  const Case cases[] = {
      {"the table's floor until something was spent", k360p30, 0, 0, false, 420000, 420000},
      {"spent near its target: it needs at least that, nothing kept", k360p30, 500000, 512000, false, 420000, 420000},
      {"spent well under its target: that with its margin", k360p30, 260000, 512000, true, 286000, 128000},
      {"a spend within a tenth of the kept one changes nothing", k360p30, 280000, 512000, false, 286000, 128000},
      {"held near a lower target it needs more than kept", k360p30, 340000, 390000, true, 374000, 128000},
      {"never above the table's floor", k360p30, 400000, 1500000, true, 420000, 420000},
      {"never below the slower rate's floor", k360p30, 90000, 512000, true, 128000, 128000},
      {"the slowest rate of a size keeps its floor", k360p15, 60000, 400000, true, 128000, 128000},
      {"a faster rate of a larger size no lower than its slower rate", k720p30, 300000, 2000000, true, 512000, 512000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(floors.noteSpend(c.cell, c.spent, c.target), c.changed);
    EXPECT_EQ(floors.getMinBandwidth(c.cell), c.floor);
    EXPECT_EQ(floors.stepUpFloor(c.cell), c.stepUp);
    // Everything else is the table's.
    EXPECT_EQ(floors.getMaxBandwidth(c.cell), base.getMaxBandwidth(c.cell));
    EXPECT_EQ(floors.getLevel(c.cell), base.getLevel(c.cell));
  }
  floors.clear();
  EXPECT_EQ(floors.getMinBandwidth(k360p30), 420000);
}

TEST_F(VomManagerTest, ALimitUnderTheTablesFloorKeepsTheFrameRateTheEncoderWasSeenToAfford) {
  KZPLAT::ManualClock clock;
  startResources(10, {});
  VomManager& manager = create();
  send360p30(manager);

  // 260 kbit/s at 30 frames/s, then a limit of 391 kbit/s (the table's
  // floor is 420): the frame rate stays.
  EXPECT_TRUE(spend(manager, clock, 260000, 30.0f, 10000));
  manager.setSendBandwidth(391000);
  EXPECT_EQ(sentFormat(manager), "(360P 30.00fps");
  // Under what the encoder spent with its margin: half the frame rate.
  manager.setSendBandwidth(280000);
  EXPECT_EQ(sentFormat(manager), "(360P 15.00fps");
  manager.setSendBandwidth(391000);
  EXPECT_EQ(sentFormat(manager), "(360P 30.00fps");

  // Livelier pictures fill the 391 kbit/s: it needs more than that.
  EXPECT_TRUE(spend(manager, clock, 385000, 30.0f, 10000));
  EXPECT_EQ(sentFormat(manager), "(360P 15.00fps");

  // An encoder that drops frames says nothing about what the rate needs; a
  // session that starts again forgets what it saw.
  manager.onProcChainStateChanged(false, false);
  manager.reset();
  send360p30(manager);
  EXPECT_FALSE(spend(manager, clock, 200000, 20.0f, 10000));
  manager.setSendBandwidth(391000);
  EXPECT_EQ(sentFormat(manager), "(360P 15.00fps");
}

TEST_F(VomManagerTest, AStepUpToASizeWhoseRateWasMeasuredWaitsForTheSizeAlone) {
  KZPLAT::ManualClock clock;
  startResources(10, {});
  VomManager& manager = create();
  send360p30(manager);
  EXPECT_TRUE(spend(manager, clock, 233000, 30.0f, 10000));

  // A narrow spell, then 311 kbit/s: 640x360 at 30 frames/s costs 256
  // kbit/s, short of the margin a larger picture waits for (321), but 640x360
  // itself (128 at 15) has it: the usual wait, then the measured rate.
  manager.setSendBandwidth(100000);
  ASSERT_EQ(sentFormat(manager), "(180P 15.00fps");
  manager.setSendBandwidth(311000);
  EXPECT_EQ(sentFormat(manager), "(180P 15.00fps");
  ASSERT_TRUE(manager.stepUpDueMs().has_value());
  clock.advanceMs(VomManager::kStepUpDwellMs);
  manager.onStepUpDue();
  EXPECT_EQ(sentFormat(manager), "(360P 30.00fps");
}

}  // namespace
}  // namespace KZSERVICE
