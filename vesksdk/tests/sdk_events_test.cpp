// Service events reaching the host: call state by call index, invitations
// during a call, layout and content states, capture requests, conference
// information, rosters and decoded frames. The service double raises every
// event on its own "KZSRV_PROC" thread.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Sample.h"
#include "kzplat/src/Utils.h"
#include "media_engine/include/MediaSample.h"
#include "service/src/conference/CallInfo.h"
#include "vesksdk/src/VeskSDKImpl.h"
#include "vesksdk/tests/SdkTestDoubles.h"

namespace sdkeventtest {

using KZSERVICE::IKZServiceListener;
using sdktest::sdkDoubles;

// Fixture that starts a new SDK on recording doubles for each test. An event passed to raise
// enters through the service listener and comes out as text lines: _host.journal holds what the
// host was told, sdkDoubles().journal what the SDK asked of the service and the devices. The
// doubles are shared by the tests, so SetUp resets them before the SDK exists.
class SdkEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdkDoubles().reset();
    _sdk = std::make_unique<VeskSDK::VeskSDKImpl>();
    // The factory has to be in place before startup, so that the SDK talks to the recording
    // provider.
    _sdk->setServiceFactoryForTest(sdktest::recordingServiceFactory());
    ASSERT_TRUE(_sdk->startup(&_host, "/tmp/vesk", "s", "c", "k"));
    // Reached only if startup succeeded. After a failed ASSERT in SetUp, gtest skips the test body
    // but still runs TearDown.
    _provider = sdkDoubles().provider;
  }
  void TearDown() override {
    _sdk->shutdown();
    // Members are destroyed in reverse order, so _host would go before _sdk. Releasing the SDK
    // here ensures that it never outlives the host it was given.
    _sdk.reset();
  }

  // Callers read the host journal right after this returns, and one lambda captures a loop
  // variable by reference, so the event must have finished running by then.
  void raise(const std::function<void(IKZServiceListener*)>& event) { _provider->raise(event); }
  // Offers a call in which only the index and URI vary. The fixed name, number and type reappear
  // in the expected onCallInvitation line.
  void invite(int32_t index, const char* uri) {
    KZSERVICE::CallInfo info;
    info.remoteUri = uri;
    info.remoteName = "Caller";
    info.remoteNumber = "8001";
    info.remoteType = "DT_SOFT";
    info.callMode = 1;
    raise([index, info](IKZServiceListener* l) { l->onCallInvitation(index, info); });
  }
  // The lambda copies the pointers, not the text, so pass string literals. State 4 reaches the
  // host as onCallStateChanged(0,...) and state 5 as onCallStateChanged(1,...).
  void callState(int32_t index, int32_t state, const char* reason, const char* vc) {
    raise([=](IKZServiceListener* l) { l->onCallStateUpdated(index, state, reason, "mid", "uri", vc, ""); });
  }
  // Everything queued on "VeskSDk" so far has run.
  void settleSdkQueue() { _sdk->getMonitorList(); }
  // Call notifications pass through the SDK queue, so it is drained before the journal is read.
  // Matching is by prefix: "onCall" finds both invitations and state changes.
  std::vector<std::string> hostLines(const std::string& prefix) {
    settleSdkQueue();
    return _host.journal.matching(prefix);
  }

  std::unique_ptr<VeskSDK::VeskSDKImpl> _sdk;
  sdktest::RecordingHost _host;
  sdktest::RecordingProvider* _provider = nullptr;
};

TEST_F(SdkEventsTest, CallStateFollowsOnlyTheCurrentCallIndex) {
  invite(7, "sip:caller@x");
  callState(9, 4, "", "other");  // another call: ignored
  callState(7, 4, "", "123456");
  // The event carries no conference number. The 123456 in the expected page query is the one given
  // when call 7 connected.
  raise([](IKZServiceListener* l) { l->onConfMgmtStateChanged(7, "update", KZSERVICE::ConfMgmtState()); });
  // Ends the current call, so the exception and the hangup that follow have no index to act on.
  callState(7, 5, "STATE:200", "");
  raise([](IKZServiceListener* l) { l->onCallException(7, "late", 0); });  // no call any more
  _sdk->hangup();

  // The exact list also proves what is absent: index 9 and the late exception would have added
  // lines with this prefix.
  EXPECT_EQ(hostLines("onCall"),
            (std::vector<std::string>{"onCallInvitation(1,sip:caller@x,Caller,8001,DT_SOFT)",
                                      "onCallStateChanged(0,0,OK,123456)", "onCallStateChanged(1,0,STATE:200,)"}));
  EXPECT_EQ(hostLines("onConfMgmtPage"),
            (std::vector<std::string>{
                "onConfMgmtPage(?conferenceNo=123456&securityKey=&locale=zh-CN&platform=pc&version=1.0.0)"}));
  EXPECT_TRUE(sdkDoubles().journal.matching("endCall").empty()) << "no call index after the disconnection";
  // Idle stops the audio devices.
  EXPECT_EQ(sdkDoubles().journal.matching("StopCapture(1)").size(), 1u);
  EXPECT_EQ(sdkDoubles().journal.matching("StopRender()").size(), 1u);

  invite(8, "sip:b@x");
  // Call 8 was offered but never connected, yet the exception still reports the ended state 1,
  // with its own text as the reason.
  raise([](IKZServiceListener* l) { l->onCallException(8, "media lost", 0); });
  EXPECT_EQ(hostLines("onCallStateChanged").back(), "onCallStateChanged(1,8,media lost,)");
}

// A second call offered during a call keeps its own index: refusing it, or
// its going away, leaves the call in progress alone.
TEST_F(SdkEventsTest, InvitationDuringACall) {
  invite(3, "sip:first@x");
  _sdk->acceptCall();
  callState(3, 4, "", "111");
  invite(9, "sip:second@x");
  // Applies to the pending offer 9, not to call 3. The later hangup then ends 3, which gives the
  // order of the two endCall lines.
  _sdk->rejectCall();
  callState(9, 5, "STATE:603", "");
  _sdk->hangup();
  settleSdkQueue();
  EXPECT_EQ(sdkDoubles().journal.matching("acceptCall"), (std::vector<std::string>{"acceptCall(3,1,sip:first@x,0)"}));
  EXPECT_EQ(sdkDoubles().journal.matching("endCall"),
            (std::vector<std::string>{"endCall(9,STATE:200)", "endCall(3,STATE:200)"}));
  // The state 5 raised for index 9 leaves no line here. The host hears only that call 3 connected.
  EXPECT_EQ(hostLines("onCallStateChanged"), (std::vector<std::string>{"onCallStateChanged(0,0,OK,111)"}));

  // Another offer during the call, accepted: it becomes the current call
  // once connected, and hanging up ends it.
  invite(11, "sip:third@x");
  _sdk->acceptCall();
  callState(11, 4, "", "222");
  _sdk->hangup();
  settleSdkQueue();
  // The journal still holds the lines of calls 3 and 9, so only the newest entry is compared.
  EXPECT_EQ(sdkDoubles().journal.matching("acceptCall").back(), "acceptCall(11,1,sip:third@x,0)");
  EXPECT_EQ(sdkDoubles().journal.matching("endCall").back(), "endCall(11,STATE:200)");
  EXPECT_EQ(hostLines("onCallStateChanged").back(), "onCallStateChanged(0,0,OK,222)");
}

TEST_F(SdkEventsTest, VideoStreamsAreMappedForTheHost) {
  const int32_t serviceStates[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Paired by position with serviceStates: 1 becomes 0 and 7 becomes 6, while 8 and 9 both become
  // 7, and 0 and everything from 10 up become 8.
  const int32_t hostStates[] = {8, 0, 1, 2, 3, 4, 5, 6, 7, 7, 8, 8, 8};
  std::vector<KZSERVICE::UILayoutInfo> streams;
  for (int32_t i = 0; i < 13; ++i) {
    KZSERVICE::UILayoutInfo info;
    info.layoutState = serviceStates[i];
    info.pid = 100 + i;
    info.sType = i % 2;
    info.feccOri = 3;
    info.aMute = i == 0;
    info.callUri = "sip:" + std::to_string(i);
    info.alias = "alias";
    info.dataSourceId = "ds";
    const std::string name = "Ünïcode " + std::to_string(i);
    // The service side carries names in base64 and the host must get them decoded. The non-ASCII
    // letters show that multi-byte text survives.
    info.name = KZPLAT::base64Encode(name.data(), name.size());
    streams.push_back(info);
  }
  raise([streams](IKZServiceListener* l) { l->onVideoStreamChanged(streams); });
  // The loop below runs to got.size(), so an empty list would pass unchecked without this
  // assertion on 13.
  ASSERT_EQ(_host.journal.matching("onVideoStreamsChanged"), (std::vector<std::string>{"onVideoStreamsChanged(13)"}));
  const VeskSDK::SDKArray<VeskSDK::SDKVideoStreamInfo>& got = _host.lastStreams;
  for (uint32_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].layoutState, hostStates[i]);
    EXPECT_STREQ(got[i].displayName.c_str(), ("Ünïcode " + std::to_string(i)).c_str());
    // The size includes the terminating null, so it is one more than the length.
    EXPECT_EQ(got[i].displayName.size, got[i].displayName.length() + 1);
    EXPECT_EQ(got[i].sourceKey, static_cast<int32_t>(100 + i));
    EXPECT_EQ(got[i].isSessionType1, i % 2);
    EXPECT_EQ(got[i].audioMuted, i == 0 ? 1 : 0);
    EXPECT_EQ(got[i].feccOrientation, 3);
    EXPECT_STREQ(got[i].callUri.c_str(), ("sip:" + std::to_string(i)).c_str());
  }
}

TEST_F(SdkEventsTest, VideoStreamsReachTheHostOnlyWhenWhatItSeesChanges) {
  // The steps edit this one vector in turn, so each starts from the result of the step before.
  std::vector<KZSERVICE::UILayoutInfo> streams(2);
  for (int32_t i = 0; i < 2; ++i) {
    streams[i].pid = 7 + i;
    streams[i].callUri = "sip:" + std::to_string(i);
    streams[i].layoutState = KZSERVICE::kLayoutStateReceived;
  }
  const auto notices = [this] { return _host.journal.matching("onVideoStreamsChanged").size(); };
  const auto send = [this](const std::vector<KZSERVICE::UILayoutInfo>& list) {
    raise([list](IKZServiceListener* l) { l->onVideoStreamChanged(list); });
  };
  struct Step {
    const char* what;
    std::function<void(std::vector<KZSERVICE::UILayoutInfo>&)> change;
    size_t notices;  // after the step
  };
  // The last number is a running total, not a count per step. The swap raises it from 2 to 3
  // although no stream changed, because order matters to the host. The first empty list is
  // reported, the second is not.
  const Step steps[] = {
      {"first list", [](auto&) {}, 1},
      {"same list again", [](auto&) {}, 1},
      {"only fields the host does not see", [](auto& l) { l[0].w = 320; l[0].activeSpeaker = 1; }, 1},
      {"a layout state", [](auto& l) { l[1].layoutState = KZSERVICE::kLayoutStateMute; }, 2},
      {"the order", [](auto& l) { std::swap(l[0], l[1]); }, 3},
      {"an alias", [](auto& l) { l[0].alias = "a"; }, 4},
      {"one stream fewer", [](auto& l) { l.pop_back(); }, 5},
      {"empty", [](auto& l) { l.clear(); }, 6},
      {"empty again", [](auto&) {}, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change(streams);
    send(streams);
    EXPECT_EQ(notices(), step.notices);
  }
  EXPECT_EQ(_host.lastStreams.size(), 0u);
}

TEST_F(SdkEventsTest, ContentStatesAndScreenCapture) {
  struct Case {
    int32_t serviceState;
    int32_t hostState;
    const char* capture;  // the device action, if any
  };
  // Service states 3 and 5 both become host state 4, but only 3 stops the screen capture, so the
  // device action cannot be derived from the host state.
  const Case cases[] = {{2, 1, "StartScreenCapture()"}, {0, 0, "StopScreenCapture()"}, {1, 2, nullptr},
                        {3, 4, "StopScreenCapture()"},  {4, 3, nullptr},                {5, 4, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serviceState);
    // Both journals are emptied so that the lines compared below belong to this case alone.
    sdkDoubles().journal.clear();
    _host.journal.clear();
    raise([&c](IKZServiceListener* l) { l->onDualStreamStateChanged(0, c.serviceState, 2, "", 0); });
    EXPECT_EQ(_host.journal.lines(),
              (std::vector<std::string>{"onContentStateChanged(" + std::to_string(c.hostState) + ")"}));
    // The prefix covers StartScreenCapture and StopScreenCapture alike. Only the first match is
    // compared, so later device lines starting with "St" do not fail the case.
    const std::vector<std::string> screen = sdkDoubles().journal.matching("St");
    if (c.capture == nullptr) {
      EXPECT_TRUE(screen.empty());
    } else {
      ASSERT_FALSE(screen.empty());
      EXPECT_EQ(screen.front(), c.capture);
    }
  }
  // A number as the fourth argument selects this overload, where the loop's "" selects the string
  // one. State 2 must again give host state 1.
  raise([](IKZServiceListener* l) { l->onDualStreamStateChanged(0, 2, 0, 0, 0); });  // the second form
  EXPECT_EQ(_host.journal.lines().back(), "onContentStateChanged(1)");
}

TEST_F(SdkEventsTest, CameraSourceReplacesTheLocalPreviewDuringACall) {
  // The frame rate is cut to a whole number, 29.97 to 29. In the next request, source type 2
  // arrives at the device as 1.
  raise([](IKZServiceListener* l) { l->onVideoSourceRequested("call-cam", 0, 640, 360, 29.97f); });
  raise([](IKZServiceListener* l) { l->onVideoSourceRequested("screen", 2, 1920, 1080, 5.0f); });
  raise([](IKZServiceListener* l) { l->onVideoSourceReleased("call-cam", 0); });  // no call: no preview back
  // Device requests are carried out asynchronously, so wait for the last one expected before
  // comparing the lists.
  ASSERT_TRUE(sdkDoubles().journal.waitForCount("RemoveVideoCapRequest(call-cam", 1));
  EXPECT_EQ(sdkDoubles().journal.matching("AddVideoCapRequest"),
            (std::vector<std::string>{"AddVideoCapRequest(call-cam,0,640,360,29)",
                                      "AddVideoCapRequest(screen,1,1920,1080,5)"}));
  // Requesting the camera removes the local preview first. The release then removes only the
  // camera request, and no LocalPreviewID appears among the additions above.
  EXPECT_EQ(sdkDoubles().journal.matching("RemoveVideoCapRequest"),
            (std::vector<std::string>{"RemoveVideoCapRequest(LocalPreviewID,0)", "RemoveVideoCapRequest(call-cam,0)"}));

  invite(4, "sip:a@x");
  callState(4, 4, "", "44");
  // Lets the work caused by connecting finish before the journal is cleared, so that it cannot mix
  // with the lines of the release.
  settleSdkQueue();
  sdkDoubles().journal.clear();
  raise([](IKZServiceListener* l) { l->onVideoSourceReleased("call-cam", 0); });
  ASSERT_TRUE(sdkDoubles().journal.waitForCount("AddVideoCapRequest", 1));
  // Compares the whole journal, so the order counts: the call's request goes before the preview
  // returns, at 1280x720 and 30 frames.
  EXPECT_EQ(sdkDoubles().journal.lines(), (std::vector<std::string>{"RemoveVideoCapRequest(call-cam,0)",
                                                                     "AddVideoCapRequest(LocalPreviewID,0,1280,720,30)"}));

  raise([](IKZServiceListener* l) {
    l->onAudioSourceRequested("mic", 0);
    l->onAudioSinkRequested("spk", 0);
    l->onAudioSinkReleased("spk", 0);
    l->onAudioSourceReleased("mic", 0);
  });
  // Waiting for both removals ensures that the additions before them are recorded too. The last
  // field is 1 for the source and 0 for the sink.
  ASSERT_TRUE(sdkDoubles().journal.waitForCount("RemoveAudioStream", 2));
  EXPECT_EQ(sdkDoubles().journal.matching("AddAudioStream"),
            (std::vector<std::string>{"AddAudioStream(mic,0,0,1)", "AddAudioStream(spk,0,0,0)"}));
}

TEST_F(SdkEventsTest, ConferenceInformationAndSimpleRelays) {
  KZSERVICE::ConfInfo info;
  info.chairManUrl = "sip:chair@x";
  info.participantCount = 5;
  // The host receives 6 and 2. The 6 is from the last entry, which starts with the same two
  // numbers as the first, whose 4 is not reported. Neither participantCount 5 nor the 9 shows up.
  info.sessionInfos = {{0, 0, 4}, {1, 1, 2}, {2, 0, 9}, {0, 0, 6}};
  raise([info](IKZServiceListener* l) {
    l->onConfInfoChanged(info);
    l->onHowlingDetected(true);
    l->onVideoStatusChange(3);
    // Status 3 is passed on unchanged, but 6 reaches the host as 0.
    l->onVideoStatusChange(6);
    l->onNetworkIndicatorLevel(4);
    l->onMicOutEnergyReport(77);
  });
  EXPECT_EQ(_host.journal.lines(),
            (std::vector<std::string>{"onConfInfoChanged(sip:chair@x,6,2)", "onHowlingDetected(1)",
                                      "onVideoStatusChanged(3)", "onVideoStatusChanged(0)",
                                      "onNetworkIndicatorLevel(4)", "onMicEnergyReport(77)"}));
}

TEST_F(SdkEventsTest, RostersKeepTheirEntriesAndOrder) {
  KZSERVICE::RosterInfo roster;
  roster.participantsNum = 3;
  auto element = [](const char* uri, bool audioMute) {
    KZSERVICE::RosterElement e;
    e.callUri = uri;
    e.displayName = std::string("name-") + uri;
    e.alias = std::string("alias-") + uri;
    e.audioMute = audioMute;
    // Always the opposite of audioMute, so that swapped flags would be noticed.
    e.videoMute = !audioMute;
    return e;
  };
  // Person 2 is listed before person 1 on purpose: the host must get them by id, after the content
  // entry, as c5, p1, p2.
  roster.peopleElements = {{2, element("p2", false)}, {1, element("p1", true)}};
  roster.contentElements = {{5, element("c5", false)}};
  raise([roster](IKZServiceListener* l) { l->onRosterChanged(roster); });
  {
    const VeskSDK::SDKRosterInfo& got = _host.lastRoster;
    EXPECT_EQ(got.num, 3);
    EXPECT_EQ(got.type, 0);
    ASSERT_EQ(got.added.size(), 3u);
    EXPECT_STREQ(got.added[0].firstText.c_str(), "c5");
    EXPECT_STREQ(got.added[1].firstText.c_str(), "p1");
    EXPECT_STREQ(got.added[2].firstText.c_str(), "p2");
    EXPECT_STREQ(got.added[1].secondText.c_str(), "name-p1");
    EXPECT_STREQ(got.added[1].thirdText.c_str(), "alias-p1");
    EXPECT_EQ(got.added[1].firstFlag, 1);
    EXPECT_EQ(got.added[1].secondFlag, 0);
    // Each roster arrives as additions only. Sizes are unsigned, so a zero sum means that both
    // lists are empty.
    EXPECT_EQ(got.changed.size() + got.deleted.size(), 0u);
  }

  // The roster by session: sessions in id order, participants in id order.
  KZSERVICE::RosterInfoEx bySession;
  bySession.participantsNum = 12;
  bySession.sessionElements[1] = {{9, element("s1p9", true)}};
  bySession.sessionElements[0] = {{4, element("s0p4", false)}, {3, element("s0p3", false)}};
  raise([bySession](IKZServiceListener* l) { l->onRosterChanged(bySession); });
  const VeskSDK::SDKRosterInfo& got = _host.lastRoster;
  // This is participantsNum as sent, not the number of entries, which is 3.
  EXPECT_EQ(got.num, 12);
  EXPECT_EQ(got.type, 0);
  // Still 3 rather than 6: the second roster replaces the first in what the host holds.
  ASSERT_EQ(got.added.size(), 3u);
  EXPECT_STREQ(got.added[0].firstText.c_str(), "s0p3");
  EXPECT_STREQ(got.added[1].firstText.c_str(), "s0p4");
  EXPECT_STREQ(got.added[2].firstText.c_str(), "s1p9");
  EXPECT_STREQ(got.added[2].secondText.c_str(), "name-s1p9");
  EXPECT_EQ(got.added[2].firstFlag, 1);
  EXPECT_EQ(got.added[2].secondFlag, 0);
  EXPECT_EQ(got.changed.size() + got.deleted.size(), 0u);
}

TEST_F(SdkEventsTest, DecodedFrameReachesTheHostWithoutCopy) {
  // Reserves 256 bytes of data and a parameter area just large enough for one VideoSampleParam,
  // which emplaceParam fills below.
  auto sample = std::make_shared<KZPLAT::Sample>(256, static_cast<uint32_t>(sizeof(KZME::VideoSampleParam)), 0);
  auto* param = sample->emplaceParam<KZME::VideoSampleParam>();
  ASSERT_NE(param, nullptr);
  param->w = 640;
  param->h = 360;
  param->sarW = 4;
  param->sarH = 3;
  param->rotation = 90;
  param->captureFlag = 1;
  ASSERT_TRUE(sample->writeData("pixels", 6));
  raise([sample](IKZServiceListener* l) { l->onVideoFrameReady("remote-1", 0, sample, 640, 360, 0, 6); });
  EXPECT_EQ(_host.journal.lines(), (std::vector<std::string>{"onVideoFrame(remote-1)"}));
  const VeskSDK::SDKVideoFrameInfo& frame = _host.lastFrame;
  // Equal pointers prove that the pixels were not copied. The local sample keeps the buffer alive
  // during the comparison.
  EXPECT_EQ(frame.data, sample->getData());
  // Counts the 6 bytes written, not the 256 reserved.
  EXPECT_EQ(frame.size, 6);
  EXPECT_EQ(frame.width, 640u);
  EXPECT_EQ(frame.height, 360u);
  // Aspect ratio, rotation and flag are not arguments of the event, so they can only come from the
  // sample's parameter area.
  EXPECT_EQ(frame.sarWidth, 4u);
  EXPECT_EQ(frame.sarHeight, 3u);
  EXPECT_EQ(frame.rotation, 90u);
  EXPECT_EQ(frame.flag, 1);
}

}  // namespace sdkeventtest
