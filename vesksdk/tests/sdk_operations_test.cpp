// Host operations that need no server: what reaches the service and the
// host in and out of a call, the video profile and layout requests, the
// statistics reader, the host's own log lines, frames and audio readings.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "service/src/conference/CallInfo.h"
#include "vesksdk/src/VeskSDKImpl.h"
#include "vesksdk/tests/SdkTestDoubles.h"

namespace sdkopstest {

using KZSERVICE::IKZServiceListener;
using sdktest::sdkDoubles;
using Lines = std::vector<std::string>;

class SdkOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdkDoubles().reset();
    _sdk = std::make_unique<VeskSDK::VeskSDKImpl>();
    _sdk->setServiceFactoryForTest(sdktest::recordingServiceFactory());
    ASSERT_TRUE(_sdk->startup(&_host, "/tmp/vesk-ops", "127.0.0.1:1", "127.0.0.1:1", "k"));
    // The provider belongs to the SDK and is destroyed by its shutdown, so this raw pointer must
    // not be used after that.
    _provider = sdkDoubles().provider;
    ASSERT_NE(_provider, nullptr);
    settle();
    // Start-up itself writes to the doubles' journal. Settling first and clearing afterwards keeps
    // those lines, and late ones from queued tasks, out of the exact comparisons in the tests.
    sdkDoubles().journal.clear();
  }
  void TearDown() override { _sdk.reset(); }

  // An offered call, answered and reported connected: the current call.
  void connectedCall(int32_t index) {
    // The invitation has to come first, since it introduces the index that the state report then
    // refers to. The settle at the end lets the SDK take in both events before the test makes its
    // next call.
    KZSERVICE::CallInfo info;
    info.remoteUri = "sip:peer@x";
    info.callMode = 1;
    _provider->raise([index, info](IKZServiceListener* l) { l->onCallInvitation(index, info); });
    _provider->raise(
        [index](IKZServiceListener* l) { l->onCallStateUpdated(index, 4, "", "mid", "uri", "555", ""); });
    settle();
  }
  // Everything queued on "VeskSDk" so far has run.
  void settle() { _sdk->getLocalPreviewRender(); }
  // Settling first lets the tests make a run of calls and compare the lines without waits of their
  // own. The prefix "on" picks up all the host's callbacks in the order they came.
  Lines host(const std::string& prefix) {
    settle();
    return _host.journal.matching(prefix);
  }
  Lines service(const std::string& prefix) {
    settle();
    return sdkDoubles().journal.matching(prefix);
  }

  std::unique_ptr<VeskSDK::VeskSDKImpl> _sdk;
  sdktest::RecordingHost _host;
  sdktest::RecordingProvider* _provider = nullptr;
};

TEST_F(SdkOperationsTest, OutsideACallOnlyTheHostHears) {
  _sdk->makeCall("+86-10-5555", "", 1, "me");  // not logged in
  _sdk->setMicMute(true);
  _sdk->setVideoMute(true);
  _sdk->hangup();
  _sdk->acceptCall();
  _sdk->startContentSharing(true);
  _sdk->stopContentSharing();
  _sdk->setAudioPeakMeterEnabled(true);  // needs no call
  _sdk->logout();

  // The refused makeCall accounts for the first two lines. Starting and stopping content report
  // states 4 and 0, and logout gives the last line. The mutes, hangup and acceptCall tell the host
  // nothing when there is no call.
  EXPECT_EQ(host("on"), (Lines{"onError(5)", "onCallStateChanged(1,5,WrongStateMachine,)",
                               "onContentStateChanged(4)", "onContentStateChanged(0)", "onLoginStateChanged(3,0)"}));
  // Matching is by case, so "s" finds the setters but not the device layer's "Start..." lines.
  // Those are looked for separately in the loop below.
  EXPECT_EQ(service("s"), (Lines{"setAudioPeakMeterEnabled(1)"}));
  for (const char* call : {"mute", "dualStream", "endCall", "acceptCall", "Start"}) {
    EXPECT_TRUE(service(call).empty()) << call;
  }
}

TEST_F(SdkOperationsTest, InACallMutesAndContentReachTheService) {
  connectedCall(4);
  _host.journal.clear();
  sdkDoubles().journal.clear();
  _sdk->setVideoMute(true);
  _sdk->setMicMute(true);
  _sdk->startContentSharing(true);
  // The flag chooses the second argument of dualStreamStart: 3 for true and 2 for false. Both
  // calls go through, because the service has not yet reported that sharing began.
  _sdk->startContentSharing(false);
  _sdk->stopContentSharing();  // not sharing yet: the state as it is
  // The stop above has to run while the SDK still believes it is not sharing. Without this settle,
  // the raised state could overtake it and the stop would end a real share.
  settle();
  _provider->raise([](IKZServiceListener* l) { l->onDualStreamStateChanged(4, 2, 3, std::string("OK"), 0); });
  // Asking again while sharing restarts the screen capture and repeats state 1 to the host, but
  // sends no further dualStreamStart. Hence three StartScreenCapture lines against two
  // dualStreamStart lines.
  _sdk->startContentSharing(true);  // already sharing
  _sdk->stopContentSharing();

  EXPECT_EQ(service("mute"), (Lines{"mute(4,0,1,0)", "mute(4,2,1,0)"}));
  EXPECT_EQ(service("dualStream"), (Lines{"dualStreamStart(4,3,0,0)", "dualStreamStart(4,2,0,0)",
                                          "dualStreamStop(4,2,0)"}));
  EXPECT_EQ(service("St"), (Lines{"StartScreenCapture()", "StartScreenCapture()", "StartScreenCapture()",
                                  "StopScreenCapture()"}));
  EXPECT_EQ(host("on"), (Lines{"onMicMuteChanged(1)", "onContentStateChanged(0)", "onContentStateChanged(1)",
                               "onContentStateChanged(1)"}));
}

TEST_F(SdkOperationsTest, VideoProfileAndLayoutAsTheServiceTakesThem) {
  VeskSDK::SDKVideoProfile profile;
  // Values outside the tables fall back to a default: the resolutions 7 and -1 both become
  // 1280_720, and the frame rate 9 becomes 30.00. The second profile stays in range, with 4 giving
  // 1920_1080, 0 giving 160_90 or 3.75, and 5 giving 60.00.
  profile.maxSendResolution = 7;
  profile.maxRecvResolution = -1;
  profile.maxSendFrameRate = 2;
  profile.maxRecvFrameRate = 9;
  _sdk->setVideoProfile(&profile);
  profile = {4, 0, 5, 0};
  _sdk->setVideoProfile(&profile);

  VeskSDK::SDKLayoutItem items[2];
  // A flag other than 0 is sent as 1, so this 7 shows up as "1:a@x:2:3". The second item has no id
  // and is still sent, as "0::0:1".
  items[0].flag = 7;
  items[0].id = "a@x";
  items[0].first = 2;
  items[0].second = 3;
  items[1].second = 1;
  VeskSDK::SDKLayoutReq request;
  request.pageIndex = 1;
  request.maxViewCountPerPage = 4;
  request.entries = items;
  request.entryCount = 2;
  _sdk->requestLayout(&request);

  // The empty prefix matches every line, so this also proves that nothing else reached the service
  // or the device layer.
  EXPECT_EQ(service(""),
            (Lines{"applySettings({\"maxFrameRateRx\":\"30.00\",\"maxFrameRateTx\":\"7.50\",\"maxResolutionRx\":"
                   "\"1280_720\",\"maxResolutionTx\":\"1280_720\"})",
                   "applySettings({\"maxFrameRateRx\":\"3.75\",\"maxFrameRateTx\":\"60.00\",\"maxResolutionRx\":"
                   "\"160_90\",\"maxResolutionTx\":\"1920_1080\"})",
                   "requestLayout(0,1,4,[1:a@x:2:3;0::0:1])"}));
}

TEST_F(SdkOperationsTest, StatisticsReadWhatTheTextHolds) {
  const std::string full =
      R"({"people":{"audioRxInfo":[{"actBw":64,"disName":"Bo","codecType":"opus"},{"disName":"Cy"}],)"
      R"("audioTxInfo":[{"actBw":32,"codecType":"opus","disName":"ignored"}],)"
      R"("videoRxInfo":[{"actBw":900,"disName":"Bo","codecType":"H264","resolution":"1280_720","frameRate":30}],)"
      R"("videoTxInfo":[{"actBw":800,"codecType":"H264","resolution":"640_360","frameRate":15}]},)"
      R"("content":{"videoRxInfo":[{"actBw":5,"resolution":"1920_1080"}]},)"
      R"("networkInfo":{"rtt":40,"rxLost":1,"rxJitter":2,"rxDetectBw":3,"txLost":4,"txJitter":5,"txDetectBw":6}})";
  _provider->statistics = full;
  VeskSDK::SDKStatistics* stats = _sdk->getStatistics();
  ASSERT_EQ(stats->people.audioRx.size(), 2u);
  EXPECT_STREQ(stats->people.audioRx[0].disName.c_str(), "Bo");
  EXPECT_EQ(stats->people.audioRx[0].actBw, 64);
  EXPECT_EQ(stats->people.audioRx[1].actBw, 0) << "a missing key reads 0 after an element that had it";
  EXPECT_STREQ(stats->people.audioRx[1].codecType.c_str(), "");
  ASSERT_EQ(stats->people.audioTx.size(), 1u);
  // Sent streams are named "local" whatever the text says: the audio entry's "ignored" is dropped,
  // and the video entry has no name at all.
  EXPECT_STREQ(stats->people.audioTx[0].disName.c_str(), "local");
  ASSERT_EQ(stats->people.videoRx.size(), 1u);
  EXPECT_STREQ(stats->people.videoRx[0].resolution.c_str(), "1280_720");
  EXPECT_EQ(stats->people.videoRx[0].frameRate, 30);
  ASSERT_EQ(stats->people.videoTx.size(), 1u);
  EXPECT_STREQ(stats->people.videoTx[0].disName.c_str(), "local");
  EXPECT_EQ(stats->people.videoTx[0].actBw, 800);
  EXPECT_EQ(stats->content.videoRx.size(), 1u);
  EXPECT_EQ(stats->content.audioRx.size(), 0u);
  EXPECT_EQ(stats->rtt, 40);
  EXPECT_EQ(stats->txDetectBw, 6);

  // Texts without the parts: empty lists, the figures as they were.
  struct Case {
    const char* text;
    size_t peopleAudioRx;
    int32_t rtt;
  };
  // The order of the cases matters because the network figures carry over from one text to the
  // next. The rxLost of 9 from the first case is still checked after the loop, and the rtt of 7
  // from the last is what the end of the test reads. Lists do not carry over: a text without them,
  // or with the wrong type in their place, empties them.
  const Case cases[] = {
      {R"({"people":{"audioRxInfo":[{"actBw":1}]},"networkInfo":{"rxLost":9}})", 1, 40},
      {"{}", 0, 40},
      {"not json {", 0, 40},
      {"", 0, 40},
      {R"({"people":[1,2],"content":"x","networkInfo":{"rtt":"fast"}})", 0, 40},
      {R"({"networkInfo":{"rtt":7}})", 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    _provider->statistics = c.text;
    // The pointer is fetched anew each round, since a call on the same thread replaces the record
    // that the earlier pointer referred to.
    stats = _sdk->getStatistics();
    EXPECT_EQ(stats->people.audioRx.size(), c.peopleAudioRx);
    EXPECT_EQ(stats->people.videoTx.size(), 0u);
    EXPECT_EQ(stats->content.videoRx.size(), 0u);
    EXPECT_EQ(stats->rtt, c.rtt);
    EXPECT_EQ(stats->txDetectBw, 6);
  }
  EXPECT_EQ(stats->rxLost, 9);

  // The private transport's audio: one summary object in place of a list.
  _provider->statistics =
      R"({"people":{"audioRxInfo":{"actBw":30,"disName":"kzudprx","codecType":"Opus"},)"
      R"("audioTxInfo":{"actBw":29,"disName":"kzudptx","codecType":"Opus"},"videoTxInfo":[]}})";
  stats = _sdk->getStatistics();
  ASSERT_EQ(stats->people.audioRx.size(), 1u);
  EXPECT_EQ(stats->people.audioRx[0].actBw, 30);
  EXPECT_STREQ(stats->people.audioRx[0].codecType.c_str(), "Opus");
  ASSERT_EQ(stats->people.audioTx.size(), 1u);
  EXPECT_EQ(stats->people.audioTx[0].actBw, 29);
  EXPECT_STREQ(stats->people.audioTx[0].disName.c_str(), "local");
  EXPECT_EQ(stats->people.videoTx.size(), 0u);

  // Without a service the record stays as it was.
  _sdk->shutdown();
  // The provider is gone by now and cannot supply a text. The 7 comes from the loop's last case,
  // as the summary text above has no networkInfo to change it.
  EXPECT_EQ(_sdk->getStatistics()->rtt, 7);
}

TEST_F(SdkOperationsTest, HostLinesAreNeverFormats) {
  KZPLAT::LogCapture log;
  // Used as a printf format, this text would make %s and %n take arguments that were never passed,
  // and %n would even write through one. It has to come out character for character.
  _sdk->dumpInfo("app says %n%s 100%");
  _sdk->setMicVolume(55);
  settle();
  bool found = false;
  for (const KZPLAT::LogCapture::Line& l : log.lines()) {
    if (l.tag == "VeskAPP") {
      found = true;
      EXPECT_EQ(l.level, 2);
      // The text is searched for and not compared whole, so the log line may carry more around the
      // host's words.
      EXPECT_NE(l.text.find("app says %n%s 100%"), std::string::npos) << l.text;
    }
  }
  EXPECT_TRUE(found);
  // The host's scale of 0 to 100 is divided by 100 before it reaches the device layer: 55 becomes
  // 0.55.
  EXPECT_TRUE(log.contains("in VeskSDK::VeskSDKImpl::setMicVolume, value=0.55"));
  ASSERT_TRUE(sdkDoubles().journal.waitForCount("SetMicVolumeScale", 1));
  EXPECT_EQ(sdkDoubles().journal.matching("SetMicVolumeScale"), (Lines{"SetMicVolumeScale(0.55)"}));
}

// A receive chain that hands out one prepared frame.
class SdkOpsFrameHandler : public KZME::IVideoGetHandler {
 public:
  // The source id is ignored, so any caller gets the same frame. With no frame prepared, the
  // sample is set to null and the result is false.
  bool onGetData(const std::string& sourceId, std::shared_ptr<KZPLAT::Sample>& sample) override {
    sample = frame;
    return frame != nullptr;
  }
  std::shared_ptr<KZPLAT::Sample> frame;
};

TEST_F(SdkOperationsTest, VideoFrameIsACopyTheHostFrees) {
  VeskSDK::SDKVideoFrameInfo frame;
  EXPECT_FALSE(_sdk->getVideoFrame("remote-never", 9123, &frame)) << "a new key, no handler";
  EXPECT_EQ(frame.data, nullptr);

  // The sample is made with 64 bytes, of which 12 are marked as used below. The frame's size has
  // to follow the used figure, so a copy of the full 64 would fail the check.
  auto sample = std::make_shared<KZPLAT::Sample>(64, static_cast<uint32_t>(sizeof(KZME::VideoSampleParam)), 0);
  auto* param = sample->emplaceParam<KZME::VideoSampleParam>();
  ASSERT_NE(param, nullptr);
  param->w = 4;
  param->h = 2;
  param->rotation = 90;
  param->captureFlag = 3;
  // A value other than 0 is needed here: it is what makes the 0 read back at the end show that the
  // field was left out of the copy.
  param->sarW = 16;
  ASSERT_NE(sample->getData(), nullptr);
  // The bytes run from 1 to 12, so finding 12 at index 11 proves that the copy reaches the last
  // used byte.
  for (int i = 0; i < 12; ++i) sample->getData()[i] = static_cast<uint8_t>(i + 1);
  sample->setUsedSize(12);
  SdkOpsFrameHandler handler;
  handler.frame = sample;
  // The key 9124 given here is the one getVideoFrame is asked for later, and both have to name the
  // same source for the handler to be found.
  KZME::VideoRenderSource* source = KZME::getVideoRenderSource(0, 9124);
  ASSERT_NE(source, nullptr);
  source->registerHandler("remote-1", &handler, 0, 0, 0, 0, 0, 0);

  ASSERT_TRUE(_sdk->getVideoFrame("remote-1", 9124, &frame));
  // The handler is a local of this test, so it has to leave the source before it is destroyed. The
  // checks that follow read the host's copy and need neither the handler nor the source.
  source->unRegisterHandler("remote-1");
  ASSERT_NE(frame.data, nullptr);
  EXPECT_NE(frame.data, sample->getData());
  EXPECT_EQ(frame.size, 12);
  EXPECT_EQ(frame.data[11], 12);
  EXPECT_EQ(frame.width, 4u);
  EXPECT_EQ(frame.height, 2u);
  EXPECT_EQ(frame.rotation, 90u);
  EXPECT_EQ(frame.flag, 3);
  EXPECT_EQ(frame.sarWidth, 0u) << "the aspect fields are not written";
  // The host owns the copy and releases it with std::free, so the SDK has to allocate it with
  // malloc's family and not with new[]. The cast is needed because the field points to const
  // bytes.
  std::free(const_cast<uint8_t*>(frame.data));
}

TEST(SdkOperationsBeforeStartup, ReadingsAreZeroAndStatisticsUntouched) {
  // This object is never started, so there is no service or device manager behind the readings.
  // getStatistics still returns a record that can be read, with its lists empty.
  VeskSDK::VeskSDKImpl sdk;
  EXPECT_EQ(sdk.getSpeakerVolume(), 0);
  EXPECT_EQ(sdk.getSpeakerPeakLevel(), 0);
  EXPECT_EQ(sdk.getMicPeakLevel(), 0);
  EXPECT_EQ(sdk.getStatistics()->people.audioRx.size(), 0u);
}

}  // namespace sdkopstest
