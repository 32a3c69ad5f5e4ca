// The SDK object against the loopback service: the testbed's HTTPS server
// (testbed/rest_server.py) and websocket peer (testbed/websocket_peer.py),
// the service and device doubles, a recording host and the manual clock,
// advanced in 20 ms steps while the websocket must be polled.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/common/KZServiceType.h"
#include "vesksdk/src/RestAPI.h"
#include "vesksdk/src/VeskSDKImpl.h"
#include "vesksdk/src/WebsocketManager.h"
#include "vesksdk/tests/SdkTestDoubles.h"

namespace sdkchanneltest {

using KZSERVICE::IKZServiceListener;
using sdktest::sdkDoubles;
using Lines = std::vector<std::string>;

// startSdk gives this key to the SDK and to the REST server, and both sides must hold the same one
// for hmac signatures to match.
constexpr char kChannelConfKey[] = "conference key";
// Later expectations are built on these values: K3y in the URLs, 1234 in the request paths and in
// the call URI 1234@HARD, 7 in userDeviceId. A change here has to be carried through to them.
constexpr char kChannelLoginAnswer[] =
    R"({"securityKey":"K3y","userDevice":{"id":7,"type":2},"userProfile":{"id":1234,"displayName":"Ann Lee"}})";
// The websocket target the SDK asks for, behind the access server's path.
constexpr char kChannelWsTail[] = "/en/websocket/message?securityKey=K3y&sigver=3&start=true";

// One scripted REST answer. With silent set, the server takes the request but leaves it
// unanswered, which holds the client in its wait.
struct ChannelAnswer {
  int status;
  std::string body;
  bool silent = false;
};

// Ends the process when a test does not finish in time: a deadlock must
// fail the run, not hang it.
class ChannelWatchdog {
 public:
  // The thread sleeps until the destructor sets _done or the time is up. It aborts the process
  // because a deadlocked test cannot be unwound from outside. It starts in the constructor's body,
  // when the mutex, the condition variable and the flag already exist.
  explicit ChannelWatchdog(int seconds) {
    _thread = std::thread([this, seconds] {
      std::unique_lock<std::mutex> lock(_mutex);
      if (!_cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return _done; })) {
        std::fprintf(stderr, "watchdog: the test is stuck\n");
        std::abort();
      }
    });
  }
  ~ChannelWatchdog() {
    {
      // _done changes under the lock so that the waiting thread cannot miss it between its check
      // and its sleep. The block ends before join: the thread needs the mutex to wake up, so
      // joining with the lock held would hang.
      std::lock_guard<std::mutex> lock(_mutex);
      _done = true;
    }
    _cv.notify_all();
    _thread.join();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _done = false;
  std::thread _thread;
};

class SdkChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KZPLAT::test::testCa().ok);
    // Makes TLS trust the test authority whose certificate startSdk hands to the REST server.
    // CURL_CA_BUNDLE is removed so that a setting from the developer's shell cannot name other
    // authorities.
    setenv("SSL_CERT_FILE", KZPLAT::test::testCa().ca.c_str(), 1);
    unsetenv("CURL_CA_BUNDLE");
    sdkDoubles().reset();
    // The manual clock is in place before the SDK object is built and is destroyed after it in
    // TearDown, so the object's timers depend on step() throughout.
    _clock = std::make_unique<KZPLAT::ManualClock>();
    _sdk = std::make_unique<VeskSDK::VeskSDKImpl>();
    _sdk->setServiceFactoryForTest(sdktest::recordingServiceFactory());
  }
  void TearDown() override {
    // A test may have destroyed the object itself, hence the check. The order matters: shut down,
    // let the websocket manager deliver its last closes, then destroy the object, then the clock,
    // and stop the servers last.
    if (_sdk) _sdk->shutdown();
    // The closes of destroyed clients still reach the object.
    VeskSDK::WebsocketManager::resetForTest();
    _sdk.reset();
    _clock.reset();
    _rest.stop();
    _peer.stop();
    unsetenv("SSL_CERT_FILE");
  }

  // Queues the answers for one method and path. They are used up in order, and the last one goes
  // on answering: the call test relies on this for its refused lookups. Routes are written to disk
  // by startSdk, so add them before it.
  void route(const std::string& method, const std::string& path, const std::vector<ChannelAnswer>& answers) {
    KZPLAT::GenericMap r;
    r.setString("method", method);
    r.setString("path", path);
    std::vector<KZPLAT::GenericMap> list;
    for (const ChannelAnswer& a : answers) {
      KZPLAT::GenericMap m;
      m.setInteger("status", a.status);
      m.setString("body", a.body);
      m.setBoolean("silent", a.silent);
      list.push_back(m);
    }
    r.setObjectArray("answers", list);
    _routes.push_back(r);
  }
  // The login chain, whose server configuration points at the peer's script.
  void loginRoutes(const std::string& script) {
    route("PUT", "/api/rest/v3/en/sdk/login", {{200, kChannelLoginAnswer}});
    // The port is copied into the text here, so startPeer must have run first; until then
    // _peerPort is 0.
    route("GET", "/api/rest/v3/en/getServerConfig",
          {{200, R"({"accessServer":"ws://127.0.0.1:)" + std::to_string(_peerPort) + "/script/" + script +
                     R"(","conferenceControlUrl":"https://cc"})"}});
    route("GET", "/api/rest/v3/en/user/1234/config", {{200, R"({"enableBulkRoster":true})"}});
    route("PUT", "/api/rest/v3/en/userprofile/", {{200, ""}});
  }

  // The websocket peer with its scripts (name: JSON action list); each
  // script runs for the SDK's own target behind "/script/<name>".
  void startPeer(const std::vector<std::pair<std::string, std::string>>& scripts) {
    std::string json = "{";
    for (const auto& s : scripts) {
      // A size above 1 means that an entry already follows the opening brace, so a comma is due.
      // The script "kick" becomes the key "kick" plus the channel's tail, with its action list as
      // the raw JSON value.
      json += std::string(json.size() > 1 ? "," : "") + "\"" + s.first + kChannelWsTail + "\":" + s.second;
    }
    json += "}";
    std::ofstream(_dir.file("ws.json")) << json;
    std::string line;
    ASSERT_TRUE(_peer.start({"/usr/bin/python3",
                             KZPLAT::test::sourceTreePath(__FILE__, "../../testbed/websocket_peer.py"), "--script",
                             _dir.file("ws.json")}));
    // The peer prints its port as its first line once it is up. Reading it both waits for the
    // start and tells loginRoutes where to point. Text that is not a number gives 0 and fails the
    // check.
    ASSERT_TRUE(_peer.readLine(&line));
    _peerPort = std::atoi(line.c_str());
    ASSERT_GT(_peerPort, 0);
  }

  // The REST server with the routes so far, and the SDK started against it.
  void startSdk() {
    KZPLAT::GenericMap script;
    script.setObjectArray("routes", _routes);
    std::ofstream(_dir.file("routes.json")) << KZPLAT::genericMapToJson(script);
    std::string line;
    ASSERT_TRUE(_rest.start({"/usr/bin/python3", KZPLAT::test::sourceTreePath(__FILE__, "../../testbed/rest_server.py"),
                             "--cert", KZPLAT::test::testCa().cert, "--key", KZPLAT::test::testCa().key, "--script",
                             _dir.file("routes.json"), "--hmac-key", kChannelConfKey}));
    ASSERT_TRUE(_rest.readLine(&line));
    const std::string server = "127.0.0.1:" + line;
    // The REST server's port comes from its first output line, so the SDK can be started only
    // after that line is read. One address serves for both server arguments.
    ASSERT_TRUE(_sdk->startup(&_host, _dir.path().c_str(), server.c_str(), server.c_str(), kChannelConfKey));
    // The REST client is reached after startup. These short limits suit the ordinary tests; the
    // tests with a silent server raise the second value to 60000 afterwards.
    _sdk->restApiForTest()->setTimeoutsForTest(2000, 4000);
    // The recording factory leaves its provider in the doubles during startup, so _provider is
    // null, and the sending helpers unusable, before this point.
    _provider = sdkDoubles().provider;
    ASSERT_NE(_provider, nullptr);
  }

  // One step: the clock 20 ms on, the websocket polled, "VeskSDk" drained.
  void step() {
    // The order lets one step carry an event through: time moves, the poll picks up what is due or
    // has arrived, and the last call waits for the work this put on the SDK's thread. Its return
    // value is not used.
    _clock->advanceMs(20);
    VeskSDK::WebsocketManager::getInstance()->flushForTest();
    _sdk->getLocalPreviewRender();
  }
  bool stepUntil(const std::function<bool()>& done) {
    // The limit is real time, because the manual clock moves only through step(). The condition is
    // tested before the first step, so one that already holds costs no manual time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      step();
    }
    return true;
  }
  // Counts all matching lines in the journal so far, not just new ones. To wait for a second
  // occurrence, pass 2. Part of a line is enough, as in "onLoginStateChanged(3,".
  bool hostHas(const std::string& line, size_t count = 1) {
    return stepUntil([&] { return _host.journal.matching(line).size() >= count; });
  }
  bool serviceHas(const std::string& line, size_t count = 1) {
    return stepUntil([&] { return sdkDoubles().journal.matching(line).size() >= count; });
  }
  // The next request line of the REST server as "METHOD target".
  std::string nextRequest() {
    // Takes the lines in the order of the requests and uses each up, so a test must read past
    // earlier requests to reach its own. An empty string means that no line came.
    std::string line;
    if (!_rest.readLine(&line)) return "";
    const KZPLAT::GenericMap m = KZPLAT::jsonToGenericMap(line);
    return m.getString("method") + " " + m.getString("target");
  }
  // Logs in and waits until the websocket is open.
  void loginAndOpen() {
    _sdk->loginZanlorAccount("ann", "pw");
    ASSERT_TRUE(hostHas("onWebsocketStateChanged(1)"));
  }
  // Sends as the service does, from "KZSRV_PROC".
  void sendFromService(const std::string& bytes, bool surveillance) {
    // The lambda holds its own copy of the bytes, and the length comes from the string's size, so
    // a frame may contain zero bytes.
    _provider->raise([bytes, surveillance](IKZServiceListener* l) {
      const int32_t length = static_cast<int32_t>(bytes.size());
      l->onCallMsgSendRequest(reinterpret_cast<const uint8_t*>(bytes.data()), length, 0, surveillance);
    });
  }

  KZPLAT::test::TempDir _dir{"vesk-sdkch"};
  KZPLAT::test::ChildProcess _rest;
  KZPLAT::test::ChildProcess _peer;
  int _peerPort = 0;
  std::vector<KZPLAT::GenericMap> _routes;
  std::unique_ptr<KZPLAT::ManualClock> _clock;
  std::unique_ptr<VeskSDK::VeskSDKImpl> _sdk;
  // Declared after _sdk, so it would be destroyed before it, although the SDK holds its address.
  // TearDown therefore has to destroy the SDK object explicitly.
  sdktest::RecordingHost _host;
  sdktest::RecordingProvider* _provider = nullptr;
};

TEST_F(SdkChannelTest, LoginOpensTheChannelFramesFlowAndACloseRetries) {
  // The first byte of a frame is its kind. 01 and e1 (225) are passed to the service, while 02, 03
  // and 14 (hex, so 20) are not. The last 01ee proves that the kinds in between did not stop the
  // flow. "recv" then holds the connection until the test sends.
  startPeer({{"main", R"([["send","01aa"],["send","e1bb"],["send","02cc"],["send","03dd"],["send","14"],)"
                      R"(["send","01ee"],["recv"],["close",1000,"bye"]])"}});
  loginRoutes("main");
  route("PUT", "/api/rest/v3/en/1234/logout", {{200, ""}});
  startSdk();
  // Capturing starts before the login, so the check for the key also covers what the login
  // requests log.
  KZPLAT::LogCapture log;
  loginAndOpen();

  EXPECT_EQ(_host.journal.matching("onLoginStateChanged"), (Lines{"onLoginStateChanged(1,0)", "onLoginStateChanged(0,0)"}));
  EXPECT_STREQ(_host.lastLogin.callUri.c_str(), "1234@HARD");
  EXPECT_STREQ(_host.lastLogin.displayName.c_str(), "Ann Lee");
  EXPECT_EQ(_host.lastLogin.userProfileId, 1234);
  EXPECT_EQ(_host.lastLogin.userDeviceId, 7);
  std::string open;
  ASSERT_TRUE(_peer.readLineStartingWith("open ", &open));
  EXPECT_EQ(open, std::string("open /script/main") + kChannelWsTail);
  // The key the channel's URL carries never reaches the log.
  EXPECT_TRUE(log.contains("/en/websocket/message?securityKey=***&sigver=3&start=true"));
  EXPECT_FALSE(log.contains("K3y"));
  EXPECT_EQ(sdkDoubles().journal.matching("networkStateChanged"), (Lines{"networkStateChanged(127.0.0.1,6,)"}));
  // An exact text comparison, so key order counts: strings first, then the integer, then the
  // booleans, each group sorted by name. uiNeedBulkRoster is true as enableBulkRoster is in the
  // user configuration.
  EXPECT_EQ(sdkDoubles().journal.matching("applySettings"),
            (Lines{"applySettings({\"displayName\":\"Ann Lee\",\"maxFrameRateRx\":\"30.0\",\"maxFrameRateTx\":"
                   "\"30.0\",\"maxResolutionRx\":\"1280_720\",\"maxResolutionTx\":\"1280_720\",\"uri\":"
                   "\"1234@HARD\",\"userId\":\"1234\",\"maxRecvVideo\":16,\"enablePreLayout\":true,"
                   "\"pushVideoToRender\":true,\"uiNeedBulkRoster\":true,\"uiNeedRoster\":false})"}));

  // Signalling frames (kinds 1 and 225) reach the service whole, in order.
  ASSERT_TRUE(serviceHas("notifyCallMsgReceived", 3));
  EXPECT_EQ(sdkDoubles().journal.matching("notifyCallMsgReceived"),
            (Lines{"notifyCallMsgReceived(01aa,0)", "notifyCallMsgReceived(e1bb,0)", "notifyCallMsgReceived(01ee,0)"}));

  // A surveillance frame never leaves; the next frame is the one the peer reads.
  sendFromService("\x01surv", true);
  sendFromService(std::string("\x01\x02\x03", 3), false);
  std::string recv;
  // The short 5 ms wait lets the loop return to step(), without which the websocket is not polled
  // and the frame would not go out.
  ASSERT_TRUE(stepUntil([&] { return _peer.readLineStartingWith("recv ", &recv, std::chrono::milliseconds(5)); }));
  EXPECT_EQ(recv, "recv binary 010203");

  // Close 1000: state 0, and a new attempt exactly 1000 ms later.
  ASSERT_TRUE(hostHas("onWebsocketStateChanged(0)"));
  EXPECT_EQ(sdkDoubles().journal.matching("networkStateChanged").back(), "networkStateChanged(,6,)");
  const size_t attempts = log.count("in VeskSDK::VeskSDKImpl::_reconnectWebsocket");
  // 49 steps of 20 ms make 980 ms, still too early. The single step after the loop reaches 1000 ms
  // and must bring exactly one attempt.
  for (int i = 0; i < 49; ++i) step();
  EXPECT_EQ(log.count("in VeskSDK::VeskSDKImpl::_reconnectWebsocket"), attempts);
  step();
  EXPECT_EQ(log.count("in VeskSDK::VeskSDKImpl::_reconnectWebsocket"), attempts + 1);
  ASSERT_TRUE(hostHas("onWebsocketStateChanged(1)", 2));

  // Logout: (2,0), (3,0), the logout request; the destroyed client's close
  // brings no new attempt.
  _sdk->logout();
  ASSERT_TRUE(hostHas("onLoginStateChanged(3,0)"));
  ASSERT_TRUE(hostHas("onWebsocketStateChanged(0)", 2));
  const size_t after = log.count("in VeskSDK::VeskSDKImpl::_reconnectWebsocket");
  // 60 steps are 1200 ms, past the 1000 ms after which a retry would have come.
  for (int i = 0; i < 60; ++i) step();
  EXPECT_EQ(log.count("in VeskSDK::VeskSDKImpl::_reconnectWebsocket"), after);
  EXPECT_EQ(_host.journal.matching("onLoginStateChanged").size(), 4u);
  EXPECT_EQ(_host.journal.matching("onLoginStateChanged")[2], "onLoginStateChanged(2,0)");
  Lines requests;
  // The login chain makes four requests: login, server configuration, user configuration and user
  // profile. The websocket's second connection adds none, so the logout is the fifth, at index 4.
  for (int i = 0; i < 5; ++i) requests.push_back(nextRequest());
  EXPECT_EQ(requests[4].rfind("PUT /api/rest/v3/en/1234/logout?securityKey=K3y&sign=", 0), 0u) << requests[4];
}

TEST_F(SdkChannelTest, KickedOffCloseEndsTheCycle) {
  startPeer({{"kick", R"([["close",4003,"kicked"]])"}});
  loginRoutes("kick");
  startSdk();
  KZPLAT::LogCapture log;
  _sdk->loginZanlorAccount("ann", "pw");
  ASSERT_TRUE(hostHas("onWebsocketStateChanged(0)"));
  // The error must come before the state change, and the host gets both. An ordinary close such as
  // 1000 is followed by a retry; 4003 is not.
  EXPECT_EQ(_host.journal.matching("onWebsocket"),
            (Lines{"onWebsocketStateChanged(1)", "onWebsocketError(4003)", "onWebsocketStateChanged(0)"}));
  for (int i = 0; i < 60; ++i) step();
  // The one logged call is the first connection, which goes through the same function as a retry.
  EXPECT_EQ(log.count("in VeskSDK::VeskSDKImpl::_reconnectWebsocket"), 1u) << "no new attempt";
}

TEST_F(SdkChannelTest, ServerConfigurationFailuresReachTheHost) {
  route("PUT", "/api/rest/v3/en/sdk/login", {{200, kChannelLoginAnswer}});
  route("GET", "/api/rest/v3/en/getServerConfig", {{500, ""}});
  // A second path is asked when getServerConfig fails. Both refuse here, and the host must still
  // hear of it just once. By the code table, 500 becomes 1047, which is reported as 3.
  route("GET", "/api/rest/clientConfg/v3/getUserServerConfig", {{500, ""}});
  route("GET", "/api/rest/v3/en/user/1234/config", {{200, "{}"}});
  route("PUT", "/api/rest/v3/en/userprofile/", {{200, ""}});
  startSdk();
  _sdk->loginZanlorAccount("ann", "pw");
  ASSERT_TRUE(hostHas("onError"));
  // 500 is a server refusal that the REST client reports as error 3.
  EXPECT_EQ(_host.journal.matching("onError"), (Lines{"onError(3)"}));
  // Error 3 leaves the call state alone, unlike errors 5 and 6, which come with a state line in
  // the call tests.
  EXPECT_TRUE(_host.journal.matching("onCallStateChanged").empty());
}

TEST_F(SdkChannelTest, TheUserConfigurationsMediaSettingsReachTheService) {
  route("PUT", "/api/rest/v3/en/sdk/login", {{200, kChannelLoginAnswer}});
  route("GET", "/api/rest/v3/en/getServerConfig", {{500, ""}});
  route("GET", "/api/rest/clientConfg/v3/getUserServerConfig", {{500, ""}});
  route("GET", "/api/rest/v3/en/user/1234/config",
        {{200, R"({"enableBulkRoster":"true","mediaConfig":"{\"enableNewRtp\":\"true\"}"})"}});
  route("PUT", "/api/rest/v3/en/userprofile/", {{200, ""}});
  startSdk();
  _sdk->loginZanlorAccount("ann", "pw");
  ASSERT_TRUE(serviceHas("applySettings"));
  // With no server configuration there is no channel, so the longer settings of the first test are
  // absent and this is the sole entry.
  EXPECT_EQ(sdkDoubles().journal.matching("applySettings"),
            (Lines{R"(applySettings({"mediaConfig":"{\"enableNewRtp\":\"true\"}"}))"}));
}

TEST_F(SdkChannelTest, CallsLookUpThenStart) {
  startPeer({{"hold", "[]"}});
  loginRoutes("hold");
  route("GET", "/api/rest/v4/en/callUrlInfo",
        {{200, R"({"callUrl":"sip:9001@x","enablePwd":false})"},
         {200, R"({"callUrl":"sip:9002@x","enablePwd":true})"},
         {200, R"({"callUrl":"sip:9003@x","enablePwd":true})"},
         {400, R"({"errorCode":80003})"}});
  route("PUT", "/api/rest/v3/en/cloudmeeting/validation", {{204, ""}, {400, R"({"errorCode":80003})"}});
  startSdk();
  loginAndOpen();
  // Reads past the four requests of the login chain, so that the next line read is the first
  // lookup.
  for (int i = 0; i < 4; ++i) nextRequest();
  sdkDoubles().journal.clear();

  _sdk->makeCall("+86-10-9001", "", 1, "me");
  ASSERT_TRUE(serviceHas("startCall"));
  EXPECT_EQ(_host.journal.matching("onCallStateChanged"), (Lines{"onCallStateChanged(2,0,OK,+86-10-9001)"}));
  // The number loses its country prefix: with a leading "+", everything through the first "-"
  // goes, so "+86-10-9001" is looked up as "10-9001". The host still sees the text it dialled.
  EXPECT_EQ(nextRequest().rfind("GET /api/rest/v4/en/callUrlInfo?securityKey=K3y&number=10-9001&", 0), 0u);
  _sdk->makeCall("9009", "", 1, "me");  // calling: the host sees the call that exists
  ASSERT_TRUE(hostHas("onCallStateChanged(2,0,OK,+86-10-9001)", 2));
  // Ends call 1. Without this event the next makeCall would just repeat the state of the running
  // call, as the one for 9009 did.
  _provider->raise([](IKZServiceListener* l) { l->onCallStateUpdated(1, 5, "STATE:200", "", "", "", ""); });

  _sdk->makeCall("9002", "pw", 3, "");
  ASSERT_TRUE(serviceHas("startCall", 2));
  _provider->raise([](IKZServiceListener* l) { l->onCallStateUpdated(2, 5, "STATE:200", "", "", "", ""); });
  // The lookup for 9003 asks for a password, and the validation refuses it with 400 and 80003.
  // That becomes code 1046 and error 6, so no third startCall follows.
  _sdk->makeCall("9003", "bad", 3, "");
  ASSERT_TRUE(hostHas("onError"));
  EXPECT_EQ(sdkDoubles().journal.matching("startCall"),
            (Lines{"startCall({\"append\":\"\",\"callee_uri\":\"sip:9001@x\",\"live_id\":\"\",\"local_type\":\"\","
                   "\"call_index\":1,\"call_mode\":1})",
                   "startCall({\"append\":\"\",\"callee_uri\":\"sip:9002@x\",\"live_id\":\"\",\"local_type\":\"\","
                   "\"password\":\"pw\",\"call_index\":2,\"call_mode\":3})"}));
  EXPECT_EQ(sdkDoubles().journal.matching("generateCallIndex").size(), 2u) << "a password check takes no index";
  EXPECT_EQ(_host.journal.matching("onError"), (Lines{"onError(6)"}));
  // The refusal's state line reaches the host after its error: wait for it.
  ASSERT_TRUE(hostHas("onCallStateChanged(1,6,InvalidConfPasswd,)"));
  EXPECT_EQ(_host.journal.matching("onCallStateChanged").back(), "onCallStateChanged(1,6,InvalidConfPasswd,)");
  // Skips four requests: a lookup and a password validation each for 9002 and 9003. The lookup for
  // 9001 was read above, and 9009 sent none.
  for (int i = 0; i < 4; ++i) nextRequest();

  // The number the lookup gets; the call state keeps the host's text.
  struct NumberCase {
    const char* dialled;
    const char* looked;
  };
  // The edges of the prefix rule: "+123" has no "-" and stays whole, "+-" leaves nothing, and
  // "8001" has no "+" and stays as it is.
  const NumberCase numbers[] = {{"+86-10-77", "10-77"}, {"+123", "+123"}, {"+-", ""}, {"8001", "8001"}};
  // Starts at the one error already recorded, so each ++refused waits for the error of its own
  // round.
  size_t refused = _host.journal.matching("onError").size();
  for (const NumberCase& n : numbers) {
    SCOPED_TRACE(n.dialled);
    _sdk->makeCall(n.dialled, "", 1, "");
    ASSERT_TRUE(hostHas("onError", ++refused));  // every later lookup is refused
    EXPECT_EQ(nextRequest().rfind(std::string("GET /api/rest/v4/en/callUrlInfo?securityKey=K3y&number=") + n.looked +
                                      "&areaCode=",
                                  0),
              0u);
    const Lines states = _host.journal.matching("onCallStateChanged");
    EXPECT_EQ(states[states.size() - 2], std::string("onCallStateChanged(2,0,OK,") + n.dialled + ")");
  }
}

TEST_F(SdkChannelTest, FailedUserLookupThenALoginThatProceeds) {
  startPeer({{"hold", "[]"}});
  loginRoutes("hold");
  // The first lookup fails and the second supplies the user name and password with which the
  // ordinary login chain goes on.
  route("GET", "/api/rest/v3/en/sdk/user",
        {{500, ""}, {200, R"({"userProfileId":1234,"userIdentifierId":6,"userName":"u1","password":"p1"})"}});
  startSdk();
  _sdk->loginExternalAccount("ext1", "", "Ann");
  ASSERT_TRUE(hostHas("onLoginStateChanged(3,"));
  _sdk->loginExternalAccount("ext1", "", "Ann");
  ASSERT_TRUE(hostHas("onWebsocketStateChanged(1)"));
  const Lines states = _host.journal.matching("onLoginStateChanged");
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0], "onLoginStateChanged(1,0)");
  // The failed lookup ends in state 3 with a non-zero error, whereas a logout ends in (3,0). State
  // 3 lets the next login start anew.
  EXPECT_NE(states[1], "onLoginStateChanged(3,0)");
  EXPECT_EQ(states[2], "onLoginStateChanged(1,0)");
  EXPECT_EQ(states[3], "onLoginStateChanged(0,0)");
  // Logged in: a login call only repeats the state.
  _sdk->loginZanlorAccount("ann", "pw");
  ASSERT_TRUE(hostHas("onLoginStateChanged(0,0)", 2));
  EXPECT_EQ(_host.journal.matching("onLoginStateChanged").size(), 5u);
}

TEST_F(SdkChannelTest, ShutdownDuringALoginToASilentServer) {
  route("PUT", "/api/rest/v3/en/sdk/login", {{0, "", true}});
  startSdk();
  // The shutdown begins while the silent request still waits (the second
  // login is dropped only then) and ends it, long before its time-out.
  _sdk->restApiForTest()->setTimeoutsForTest(2000, 60000);
  _sdk->loginZanlorAccount("ann", "pw");
  _sdk->loginExternalAccount("ext", "", "");  // runs while the first login does: dropped
  EXPECT_EQ(nextRequest().rfind("PUT /api/rest/v3/en/sdk/login", 0), 0u);
  // 90 s is longer than the 60 s request limit. A shutdown that merely waits for the time-out thus
  // fails the 20 s check below, and the abort is left for a real deadlock.
  ChannelWatchdog watchdog(90);
  const auto began = std::chrono::steady_clock::now();
  _sdk->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  // Destroys the object before the journal is read, so no late callback can add a line. A single
  // state 1 proves that the second login did not start.
  _sdk.reset();
  EXPECT_EQ(_host.journal.matching("onLoginStateChanged").front(), "onLoginStateChanged(1,0)");
  EXPECT_EQ(_host.journal.matching("onLoginStateChanged(1,").size(), 1u);
}

TEST_F(SdkChannelTest, LogoutEndsAHeldLoginChainAndLogsOutAtOnce) {
  route("PUT", "/api/rest/v3/en/sdk/login", {{200, kChannelLoginAnswer}});
  route("GET", "/api/rest/v3/en/getServerConfig", {{0, "", true}});
  route("PUT", "/api/rest/v3/en/1234/logout", {{200, ""}});
  startSdk();
  _sdk->restApiForTest()->setTimeoutsForTest(2000, 60000);
  ChannelWatchdog watchdog(90);
  _sdk->loginZanlorAccount("ann", "pw");
  EXPECT_EQ(nextRequest().rfind("PUT /api/rest/v3/en/sdk/login", 0), 0u);
  // The chain waits for the silent server configuration.
  EXPECT_EQ(nextRequest().rfind("GET /api/rest/v3/en/getServerConfig", 0), 0u);
  const auto began = std::chrono::steady_clock::now();
  _sdk->logout();
  // The rest of the chain fails without a request; the logout goes out.
  EXPECT_EQ(nextRequest().rfind("PUT /api/rest/v3/en/1234/logout?securityKey=K3y&sign=", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  ASSERT_TRUE(hostHas("onLoginStateChanged(3,0)"));
  EXPECT_EQ(_host.journal.matching("onLoginStateChanged"),
            (Lines{"onLoginStateChanged(1,0)", "onLoginStateChanged(0,0)", "onLoginStateChanged(2,0)",
                   "onLoginStateChanged(3,0)"}));
}

TEST_F(SdkChannelTest, PeakMetersWhileTheReconnectWaitsForTheService) {
  startPeer({{"hold", "[]"}});
  loginRoutes("hold");
  std::atomic<bool> metersPosted{false};
  std::mutex postedMutex;
  std::condition_variable postedCv;
  // Reports each post to the SDK's thread by name; just the peak meter post matters. The flag is
  // set under the mutex so that the waiting hook cannot miss the notification.
  _sdk->setPostObserverForTest([&](const char* name) {
    if (std::string(name) != "&MediaDeviceManager::getAudioPeakMeters") return;
    {
      std::lock_guard<std::mutex> lock(postedMutex);
      metersPosted = true;
    }
    postedCv.notify_all();
  });
  startSdk();
  std::thread meters;
  // Inside the reconnect's wait for the service: the host asks for meters
  // and the service replaces the stream list.
  _provider->duringSigVersion = [&] {
    // The meters call gets its own thread because the SDK's thread is still inside the reconnect.
    // The hook goes on once the call is queued, then changes the stream list. A lock held across
    // the service call would deadlock here and set off the watchdog.
    meters = std::thread([&] { _sdk->getAudioPeakMeters(); });
    {
      std::unique_lock<std::mutex> lock(postedMutex);
      postedCv.wait_for(lock, std::chrono::seconds(10), [&] { return metersPosted.load(); });
    }
    std::vector<KZSERVICE::UILayoutInfo> streams(1);
    streams[0].callUri = "peer@x";
    _sdk->onVideoStreamChanged(streams);
  };
  ChannelWatchdog watchdog(60);
  loginAndOpen();
  // The thread uses the test's locals by reference, so it has to be joined before they go. The
  // hook must run once only, because assigning to a std::thread that is still joinable ends the
  // process.
  meters.join();
  EXPECT_TRUE(metersPosted);
  EXPECT_EQ(_host.journal.matching("onVideoStreamsChanged"), (Lines{"onVideoStreamsChanged(1)"}));
}

TEST_F(SdkChannelTest, ServerConfigurationMeetsAnOpenClientWhileFramesArrive) {
  std::string burst = "[";
  // 200 frames give the peer enough to send that some can still be arriving when the client is
  // replaced. The wait for a first frame makes sure that the burst has begun.
  for (int i = 0; i < 200; ++i) burst += std::string(i ? "," : "") + R"(["sendsize",64,1])";
  burst += "]";
  startPeer({{"busy", burst}});
  loginRoutes("busy");
  startSdk();
  ChannelWatchdog watchdog(60);
  loginAndOpen();
  ASSERT_TRUE(serviceHas("notifyCallMsgReceived", 1));
  // A second answer replaces the open client while its frames come in.
  _sdk->onServerConfigResponse(VeskSDK::RestServerConfigResponse());
  ASSERT_TRUE(hostHas("onWebsocketStateChanged(1)", 2));
  EXPECT_EQ(_host.journal.matching("onWebsocket"),
            (Lines{"onWebsocketStateChanged(1)", "onWebsocketStateChanged(0)", "onWebsocketStateChanged(1)"}));
}

// Cross-thread: run under TSan too.
class SdkChannelRace : public SdkChannelTest {};

TEST_F(SdkChannelRace, SendsAgainstLogout) {
  startPeer({{"hold", "[]"}});
  loginRoutes("hold");
  route("PUT", "/api/rest/v3/en/1234/logout", {{200, ""}});
  startSdk();
  loginAndOpen();
  for (int i = 0; i < 50; ++i) {
    // raiseLater does not wait, so sends can fall before, during and after the logout. The test
    // sets no order between them; it asks that the logout completes and no data race shows.
    _provider->raiseLater([](IKZServiceListener* l) {
      const uint8_t bytes[] = {1, 2};
      l->onCallMsgSendRequest(bytes, 2, 0, false);
    });
  }
  _sdk->logout();
  ASSERT_TRUE(hostHas("onLoginStateChanged(3,0)"));
  _provider->raise([](IKZServiceListener*) {});
}

TEST_F(SdkChannelRace, ErrorFiveAgainstCallStateEvents) {
  startSdk();
  for (int i = 0; i < 20; ++i) {
    _provider->raiseLater([i](IKZServiceListener* l) { l->onCallStateUpdated(i, 4, "", "", "", "", ""); });
    // Nobody is logged in, so each call is refused with error 5 while service events change the
    // call state from another thread. All 20 refusals must arrive, each with its own state line.
    _sdk->makeCall("9001", "", 1, "");
  }
  _provider->raise([](IKZServiceListener*) {});
  ASSERT_TRUE(hostHas("onError(5)", 20));
  EXPECT_EQ(_host.journal.matching("onCallStateChanged(1,5,WrongStateMachine,)").size(), 20u);
}

}  // namespace sdkchanneltest
