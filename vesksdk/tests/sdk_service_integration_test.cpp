// The SDK object with the real conference service behind it (and the device
// layer's doubles) against the loopback conferencing service
// (testbed/service/vesk_service.py) over HTTPS and wss: the whole signalling
// road from a host call to a websocket frame and back. The tests wait on the
// service's timeline lines and on the host's callbacks, each with a bound.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualAudioEngine.h"
#include "compat/src/VirtualCameras.h"
#include "compat/src/VirtualDevices.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "vesksdk/src/MediaDeviceManager.h"
#include "vesksdk/src/RestAPI.h"
#include "vesksdk/src/VeskSDKImpl.h"
#include "vesksdk/src/WebsocketManager.h"
#include "vesksdk/tests/SdkTestDoubles.h"
#include "winnmedia/src/MediaEngineGateway.h"

namespace sdkintegrationtest {

using sdktest::sdkDoubles;
using Clock = std::chrono::steady_clock;

constexpr char kConference[] = "9001";
constexpr char kAnnUri[] = "1001@DESK";
constexpr char kBobUri[] = "1002@DESK";
constexpr auto kBound = std::chrono::seconds(20);

// The service's standard output, one JSON event a line, kept as read so a
// test can look for an event after a mark.
class ServiceTimeline {
 public:
  explicit ServiceTimeline(KZPLAT::test::ChildProcess* process) : _process(process) {}

  size_t mark() const { return _lines.size(); }

  // The first line at or after `since` whose kind is `kind` and that holds
  // every `"key":value` fragment given; empty after the bound.
  std::string waitFor(const std::string& kind, size_t since, const std::vector<std::string>& fragments = {},
                      std::chrono::milliseconds bound = kBound) {
    const std::string wanted = "\"kind\":\"" + kind + "\"";
    const auto deadline = Clock::now() + bound;
    for (size_t i = since;; ++i) {
      while (i >= _lines.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::string line;
        if (left.count() <= 0 || !_process->readLine(&line, left)) return "";
        _lines.push_back(line);
      }
      const std::string& line = _lines[i];
      if (line.find(wanted) == std::string::npos) continue;
      bool all = true;
      for (const std::string& f : fragments) all = all && line.find(f) != std::string::npos;
      if (all) return line;
    }
  }

  // Every line read so far, for a failure's message.
  std::string dump(size_t since = 0) const {
    std::string text;
    for (size_t i = since; i < _lines.size(); ++i) text += _lines[i] + "\n";
    return text;
  }

 private:
  KZPLAT::test::ChildProcess* _process;
  std::vector<std::string> _lines;
};

// A `"key":"value"` fragment of a timeline line.
std::string field(const std::string& key, const std::string& value) { return "\"" + key + "\":\"" + value + "\""; }
// A `"key":number` fragment.
std::string field(const std::string& key, int64_t value) { return "\"" + key + "\":" + std::to_string(value); }

// A call binds its media on the local address of its websocket at one fixed
// port (5000), and every test here reaches the service over 127.0.0.1: two
// test processes in calls at once (CTest runs tests side by side) cannot both
// bind it, and the one that does not has no media or control channel (its
// roster never arrives). Each test holds this lock, shared by every process
// of the machine, from before its SDK starts until it is gone.
class MediaPortLock {
 public:
  bool acquire() {
    _fd = ::open("/tmp/vesk-test-media-port-5000.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return _fd >= 0 && KZPLAT::test::waitUntil([this] { return ::flock(_fd, LOCK_EX | LOCK_NB) == 0; },
                                                std::chrono::seconds(240));
  }
  void release() {
    if (_fd >= 0) ::close(_fd);  // closing the file releases its lock
    _fd = -1;
  }
  ~MediaPortLock() { release(); }

 private:
  int _fd = -1;
};

class SdkServiceIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_mediaPort.acquire()) << "another test held the media port for 240 s";
    ASSERT_TRUE(KZPLAT::test::testCa().ok);
    setenv("SSL_CERT_FILE", KZPLAT::test::testCa().ca.c_str(), 1);
    unsetenv("CURL_CA_BUNDLE");
    sdkDoubles().reset();
    startService();
    if (HasFatalFailure()) return;
    _sdk = std::make_unique<VeskSDK::VeskSDKImpl>();
    // No service factory is set: the object makes the real service.
    const std::string server = "127.0.0.1:" + std::to_string(_restPort);
    ASSERT_TRUE(_sdk->startup(&_host, _dir.path().c_str(), server.c_str(), server.c_str(), ""));
  }

  void TearDown() override {
    if (_sdk) _sdk->shutdown();
    // The service is a strict peer: what it logged as the client's fault
    // fails the test that caused it.
    if (_adminPort > 0) expectNoServiceFaults();
    VeskSDK::WebsocketManager::resetForTest();
    _sdk.reset();
    _bob.stop();
    _service.stop();
    unsetenv("SSL_CERT_FILE");
    _mediaPort.release();
  }

  // The service's fault lines, read by the whole-call checks' own reader of
  // its timeline (testbed/call/analysis.py), so that both hold the client to
  // the same faults. An admin request's line marks the end of what the test
  // made the service write.
  void expectNoServiceFaults() {
    const size_t since = _timeline.mark();
    const bool marked = admin(R"({"op":"state","mark":"teardown"})").find("\"ok\": true") != std::string::npos &&
                        !_timeline.waitFor("admin", since, {field("mark", "teardown")}).empty();
    ASSERT_TRUE(marked) << "the service did not answer at the end of the test";
    const std::string timeline = _dir.file("service-timeline.jsonl");
    std::ofstream(timeline) << _timeline.dump();
    KZPLAT::test::ChildProcess checker;
    ASSERT_TRUE(checker.start({"/usr/bin/python3", "-c",
                               "import sys\n"
                               "sys.path.insert(0, sys.argv[1])\n"
                               "import analysis\n"
                               "for line in analysis.service_report(sys.argv[2])['faults']:\n"
                               "    print('fault ' + line)\n"
                               "print('checked')\n",
                               KZPLAT::test::sourceTreePath(__FILE__, "../../testbed/call"), timeline}));
    std::string faults;
    std::string line;
    bool checked = false;
    while (!checked && checker.readLine(&line, kBound)) {
      if (line == "checked") {
        checked = true;
      } else {
        faults += line + "\n";
      }
    }
    EXPECT_TRUE(checked) << "the fault check did not run: " << faults;
    EXPECT_EQ(faults, "") << "the service logged these as the client's faults";
  }

  void startService() {
    const std::string config = R"({"host":"127.0.0.1","media_address":"127.0.0.1",)"
                               R"("tls":{"cert":")" + KZPLAT::test::testCa().cert + R"(","key":")" +
                               KZPLAT::test::testCa().key + R"("},)"
                               R"("accounts":[{"account":"ann","password":"pw","user_id":1001,"display_name":"Ann Lee"},)"
                               R"({"account":"bob","password":"pw","user_id":1002,"display_name":"Bob Ray"}],)"
                               R"("conferences":[{"number":")" + std::string(kConference) +
                               R"(","display_name":"Weekly"}],)"
                               R"("signalling":{"ring_timeout":60,"reconnect_grace":60}})";
    std::ofstream(_dir.file("service.json")) << config;
    ASSERT_TRUE(_service.start({"/usr/bin/python3",
                                KZPLAT::test::sourceTreePath(__FILE__, "../../testbed/service/vesk_service.py"),
                                "--config", _dir.file("service.json"), "--ready-file", _dir.file("ready.json")}));
    ASSERT_FALSE(_timeline.waitFor("service.ready", 0).empty()) << _timeline.dump();
    const KZPLAT::GenericMap ready = KZPLAT::jsonToGenericMap(KZPLAT::test::readFile(_dir.file("ready.json")));
    _restPort = static_cast<int>(ready.getInteger("rest_port"));
    _adminPort = static_cast<int>(ready.getInteger("admin_port"));
    ASSERT_GT(_restPort, 0);
    ASSERT_GT(_adminPort, 0);
  }

  // One request on the service's admin port; its one-line answer ("" when
  // none came within the bound).
  std::string admin(const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(_adminPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string line = request + "\n";
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        const auto deadline = Clock::now() + kBound;
        while (answer.find('\n') == std::string::npos && Clock::now() < deadline) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          char chunk[4096];
          const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          answer.append(chunk, static_cast<size_t>(n));
        }
      }
    }
    if (fd >= 0) ::close(fd);
    return answer;
  }

  bool hostHas(const std::string& prefix, size_t count = 1) { return _host.journal.waitForCount(prefix, count); }
  std::string hostLines() const {
    std::string text;
    for (const std::string& l : _host.journal.lines()) text += l + "\n";
    return text;
  }

  // Logs in as Ann and waits for the websocket (the `nth` time the host
  // hears of either).
  void loginAndOpen(size_t nth = 1) {
    const size_t since = _timeline.mark();
    _sdk->loginZanlorAccount("ann", "pw");
    ASSERT_TRUE(hostHas("onLoginStateChanged(0,0)", nth)) << hostLines() << _timeline.dump(since);
    ASSERT_TRUE(hostHas("onWebsocketStateChanged(1)", nth)) << hostLines();
    ASSERT_FALSE(_timeline.waitFor("ws.open", since, {field("uri", kAnnUri)}).empty()) << _timeline.dump(since);
    EXPECT_STREQ(_host.lastLogin.callUri.c_str(), kAnnUri);
  }

  // A second participant (a scripted client of the service) in the
  // conference before Ann; killed with the test.
  void joinSecondParticipant() {
    const size_t since = _timeline.mark();
    ASSERT_TRUE(_bob.start({"/usr/bin/python3",
                            KZPLAT::test::sourceTreePath(__FILE__, "../../testbed/service/tests/scripted_participant.py"),
                            "--ready", _dir.file("ready.json"), "--ca", KZPLAT::test::testCa().ca, "--account", "bob",
                            "--password", "pw", "--uri", kBobUri, "--conference", kConference}));
    std::string line;
    ASSERT_TRUE(_bob.readLine(&line, kBound));
    ASSERT_EQ(line, "joined");
    ASSERT_FALSE(_timeline.waitFor("conf.join", since, {field("uri", kBobUri)}).empty()) << _timeline.dump(since);
  }

  // Places a call to the conference and waits until both ends say it is
  // connected; the participant's join line.
  std::string callConference() {
    const size_t since = _timeline.mark();
    const size_t connected = _host.journal.matching("onCallStateChanged(0,").size();
    _sdk->makeCall(kConference, "", 0, "Ann Lee");
    const std::string join = _timeline.waitFor("conf.join", since, {field("uri", kAnnUri)});
    EXPECT_FALSE(join.empty()) << _timeline.dump(since) << hostLines();
    EXPECT_TRUE(hostHas("onCallStateChanged(0,", connected + 1)) << hostLines() << _timeline.dump(since);
    return join;
  }

  MediaPortLock _mediaPort;
  KZPLAT::test::TempDir _dir{"vesk-sdkint"};
  KZPLAT::test::ChildProcess _service;
  KZPLAT::test::ChildProcess _bob;
  ServiceTimeline _timeline{&_service};
  int _restPort = 0;
  int _adminPort = 0;
  sdktest::RecordingHost _host;
  std::unique_ptr<VeskSDK::VeskSDKImpl> _sdk;
};

TEST_F(SdkServiceIntegrationTest, CallToAConferenceMutesAndHangsUp) {
  loginAndOpen();
  size_t since = _timeline.mark();
  const std::string join = callConference();
  ASSERT_FALSE(join.empty());
  EXPECT_EQ(_host.journal.matching("onCallStateChanged").front().rfind("onCallStateChanged(2,0,", 0), 0u)
      << hostLines();
  // The offer went out as a framed call message and was answered on the
  // same call id.
  EXPECT_FALSE(_timeline.waitFor("sig.recv", since, {field("uri", kAnnUri), "OFFER"}).empty()) << _timeline.dump(since);
  EXPECT_FALSE(_timeline.waitFor("sig.send", since, {field("uri", kAnnUri), "ANSWER"}).empty());

  // Mute and unmute travel to the service as the client's notifications.
  since = _timeline.mark();
  _sdk->setMicMute(true);
  ASSERT_TRUE(hostHas("onMicMuteChanged(1)"));
  const std::string muted = _timeline.waitFor("sig.recv", since, {field("uri", kAnnUri), "NOTIFY"});
  EXPECT_NE(muted.find(R"(\"a\": \"recvonly\")"), std::string::npos) << _timeline.dump(since);
  since = _timeline.mark();
  _sdk->setMicMute(false);
  ASSERT_TRUE(hostHas("onMicMuteChanged(0)"));
  const std::string unmuted = _timeline.waitFor("sig.recv", since, {field("uri", kAnnUri), "NOTIFY"});
  EXPECT_NE(unmuted.find(R"(\"a\": \"sendrecv\")"), std::string::npos) << _timeline.dump(since);

  // The hang-up leaves the conference with a bye and the host's call goes
  // back to idle.
  since = _timeline.mark();
  _sdk->hangup();
  EXPECT_FALSE(_timeline.waitFor("conf.leave", since, {field("uri", kAnnUri), field("why", "bye")}).empty())
      << _timeline.dump(since);
  EXPECT_TRUE(hostHas("onCallStateChanged(1,")) << hostLines();
}

TEST_F(SdkServiceIntegrationTest, RosterOfTheConferenceReachesTheHost) {
  joinSecondParticipant();
  loginAndOpen();
  const size_t since = _timeline.mark();
  ASSERT_FALSE(callConference().empty());
  // The roster travels on the people camera-control channel, never on the
  // websocket: the service sees the client's acknowledgement of it.
  ASSERT_FALSE(_timeline.waitFor("control.delivered", since, {field("name", "bulk_roster")}).empty())
      << _timeline.dump(since);
  ASSERT_TRUE(hostHas("onRosterChanged")) << hostLines() << _timeline.dump(since);
  const VeskSDK::SDKRosterInfo roster = _host.lastRoster;
  EXPECT_EQ(roster.type, 0) << "a full list first";
  ASSERT_EQ(roster.added.count, 1u) << "everyone but Ann herself";
  EXPECT_STREQ(roster.added[0].firstText.c_str(), kBobUri);
}

TEST_F(SdkServiceIntegrationTest, IncomingCallIsAcceptedOnceAndRejectedOnce) {
  loginAndOpen();
  const std::string ring = R"({"op":"ring","conference":")" + std::string(kConference) + R"(","uri":")" + kAnnUri + "\"}";

  size_t since = _timeline.mark();
  ASSERT_NE(admin(ring).find("\"ok\": true"), std::string::npos);
  ASSERT_TRUE(hostHas("onCallInvitation")) << hostLines() << _timeline.dump(since);
  EXPECT_STREQ(_host.lastInvitation.callerUri.c_str(), "9001@CONFNO") << hostLines();
  EXPECT_FALSE(_timeline.waitFor("ring.ringing", since, {field("uri", kAnnUri)}).empty()) << _timeline.dump(since);
  _sdk->acceptCall();
  EXPECT_FALSE(_timeline.waitFor("ring.accepted", since, {field("uri", kAnnUri)}).empty()) << _timeline.dump(since);
  EXPECT_FALSE(_timeline.waitFor("conf.join", since, {field("uri", kAnnUri)}).empty()) << _timeline.dump(since);
  ASSERT_TRUE(hostHas("onCallStateChanged(0,")) << hostLines();
  _sdk->hangup();
  EXPECT_FALSE(_timeline.waitFor("conf.leave", since, {field("uri", kAnnUri), field("why", "bye")}).empty())
      << _timeline.dump(since);
  ASSERT_TRUE(hostHas("onCallStateChanged(1,")) << hostLines();

  since = _timeline.mark();
  ASSERT_NE(admin(ring).find("\"ok\": true"), std::string::npos);
  ASSERT_TRUE(hostHas("onCallInvitation", 2)) << hostLines() << _timeline.dump(since);
  _sdk->rejectCall();
  EXPECT_FALSE(_timeline.waitFor("ring.rejected", since, {field("uri", kAnnUri)}).empty()) << _timeline.dump(since);
  EXPECT_TRUE(_timeline.waitFor("conf.join", since, {field("uri", kAnnUri)}, std::chrono::milliseconds(0)).empty());
  EXPECT_EQ(_host.journal.matching("onCallStateChanged(0,").size(), 1u) << hostLines();
}

TEST_F(SdkServiceIntegrationTest, WebsocketDropDuringACallReconnectsAndReinvites) {
  loginAndOpen();
  const std::string join = callConference();
  ASSERT_FALSE(join.empty());
  const KZPLAT::GenericMap joined = KZPLAT::jsonToGenericMap(join);
  const int64_t pid = joined.getInteger("pid");
  const std::string callId = joined.getString("call_id");
  const size_t since = _timeline.mark();
  // Going away (1001) is a close after which the client comes back.
  ASSERT_NE(admin(R"({"op":"ws_close","uri":")" + std::string(kAnnUri) + R"(","code":1001})").find("\"ok\": true"),
            std::string::npos);
  EXPECT_FALSE(_timeline.waitFor("conf.participant_away", since, {field("pid", pid)}).empty()) << _timeline.dump(since);
  ASSERT_TRUE(hostHas("onWebsocketStateChanged(0)")) << hostLines();
  ASSERT_TRUE(hostHas("onWebsocketStateChanged(1)", 2)) << hostLines() << _timeline.dump(since);
  // The same call, offered again on the new channel, keeps its place.
  EXPECT_FALSE(
      _timeline.waitFor("sig.recv", since, {field("sub_type", "SUB_REINVITE"), field("call_id", callId)}).empty())
      << _timeline.dump(since) << hostLines();
  EXPECT_FALSE(_timeline.waitFor("conf.reinvite", since, {field("pid", pid)}).empty()) << _timeline.dump(since);
  EXPECT_FALSE(_timeline.waitFor("sig.send", since, {field("method", "ANSWER"), field("sub_type", "SUB_REINVITE"),
                                                     field("call_id", callId)})
                   .empty())
      << _timeline.dump(since);
  // The call lived through it.
  EXPECT_TRUE(_host.journal.matching("onCallStateChanged(1,").empty()) << hostLines();
  _sdk->hangup();
  EXPECT_FALSE(_timeline.waitFor("conf.leave", since, {field("uri", kAnnUri), field("why", "bye")}).empty())
      << _timeline.dump(since);
}

// Standard output and error go to a file while this lives.
class StandardStreamsToFile {
 public:
  explicit StandardStreamsToFile(const std::string& path) : _path(path) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    _out = ::dup(1);
    _err = ::dup(2);
    ::dup2(file, 1);
    ::dup2(file, 2);
    ::close(file);
  }
  ~StandardStreamsToFile() { restore(); }
  // What was written, once the streams are back.
  std::string restore() {
    if (_out >= 0) {
      std::fflush(stdout);
      std::fflush(stderr);
      ::dup2(_out, 1);
      ::dup2(_err, 2);
      ::close(_out);
      ::close(_err);
      _out = _err = -1;
    }
    return KZPLAT::test::readFile(_path);
  }

 private:
  const std::string _path;
  int _out = -1;
  int _err = -1;
};

// The same road with the device layer itself over virtual devices: a
// microphone, a speaker and a camera.
class SdkDeviceCycleTest : public SdkServiceIntegrationTest {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    KZME::MESharedThreads::resetForTest();
    KZME::DeviceProxyRegistry::resetForTest();
    WinNMedia::resetGatewayForTest();
    VeskSDK::MediaDeviceManager::setAudioDevicesFactoryForTest(nullptr);
    VeskSDK::MediaDeviceManager::setVideoDevicesFactoryForTest(nullptr);
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({compat::vdev::DeviceKind::kMicrophone, "mic", "Desk Mic"}, {}));
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({compat::vdev::DeviceKind::kSpeaker, "spk", "Speakers"}, {}));
    compat::vdev::CameraSetup camera;
    camera.symbolicLink = _cameraLink;
    camera.types = {{0x32595559 /* YUY2 */, 320, 240, 30, 1}};
    ASSERT_TRUE(compat::vdev::addCamera({compat::vdev::DeviceKind::kCamera, "cam", "Desk Cam"}, camera));
    SdkServiceIntegrationTest::SetUp();
  }
  void TearDown() override {
    SdkServiceIntegrationTest::TearDown();
    VeskSDK::MediaDeviceManager::setAudioDevicesFactoryForTest(sdktest::recordingAudioDevicesFactory());
    VeskSDK::MediaDeviceManager::setVideoDevicesFactoryForTest(sdktest::recordingVideoDevicesFactory());
    KZME::DeviceProxyRegistry::resetForTest();
    KZME::MESharedThreads::getInstance().stop();
    WinNMedia::resetGatewayForTest();
    compat::vdev::reset();
  }

  // The streams open on each device now.
  std::string streams() const {
    using compat::vdev::DeviceKind;
    return "microphone " + std::to_string(compat::vaudio::streamCount(DeviceKind::kMicrophone, "mic")) +
           ", speaker " + std::to_string(compat::vaudio::streamCount(DeviceKind::kSpeaker, "spk")) + ", camera " +
           std::to_string(compat::vdev::cameraStreamCount(_cameraLink));
  }
  bool streamsBecome(const std::string& wanted) {
    return KZPLAT::test::waitUntil([&] { return streams() == wanted; }, kBound);
  }

  const std::wstring _cameraLink = compat::vdev::usbCameraLink(0x046d, 0x0825, "cam");
};

// A host shuts the SDK down in a call with its camera on: every device
// closes (the speaker's two streams are playback and its echo reference).
// A second start-up opens the microphone and speaker again and a call goes
// through; none of it writes to the host's standard output or error.
TEST_F(SdkDeviceCycleTest, ShutdownClosesTheDevicesAndASecondStartupCalls) {
  ASSERT_TRUE(streamsBecome("microphone 1, speaker 2, camera 0")) << streams();
  loginAndOpen();
  ASSERT_FALSE(callConference().empty());
  _sdk->startCamera();
  ASSERT_TRUE(streamsBecome("microphone 1, speaker 2, camera 1")) << streams();
  _sdk->shutdown();
  EXPECT_EQ(streams(), "microphone 0, speaker 0, camera 0");

  StandardStreamsToFile quiet(_dir.file("standard-streams.txt"));
  const std::string server = "127.0.0.1:" + std::to_string(_restPort);
  ASSERT_TRUE(_sdk->startup(&_host, _dir.path().c_str(), server.c_str(), server.c_str(), ""));
  const bool reopened = streamsBecome("microphone 1, speaker 2, camera 0");
  loginAndOpen(2);
  const bool called = !callConference().empty();
  _sdk->shutdown();
  const std::string written = quiet.restore();
  EXPECT_TRUE(reopened) << streams();
  EXPECT_TRUE(called) << hostLines();
  EXPECT_EQ(streams(), "microphone 0, speaker 0, camera 0");
  EXPECT_EQ(written, "");
}

}  // namespace sdkintegrationtest
