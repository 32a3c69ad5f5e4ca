// The REST client against the testbed's HTTPS server (testbed/rest_server.py)
// on loopback: a real work queue, a recording callback, scripted answers and
// the raw requests read back. The server recomputes every signature.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"
#include "kzplat/tests/TestSupport.h"
#include "vesksdk/src/RestAPI.h"

namespace {

using VeskSDK::RestAPI;
using Events = std::vector<std::string>;

// Each test scripts answers with route(), and start() writes them to a JSON file, launches the
// Python server and builds a RestAPI client for its port. Client calls become tasks on _queue,
// whose callbacks RestRecorder turns into lines of text. drain() posts a mark behind those tasks,
// waits for it and returns the lines, while next() and nextPaths() read back what the server
// received. Routes must therefore be added before start(), and events compared after drain(). The
// key below goes to both server and client, so that their signatures agree.
constexpr char kRestTestConfKey[] = "conference key";

std::string restServerScript() { return KZPLAT::test::sourceTreePath(__FILE__, "../../testbed/rest_server.py"); }

// Every callback as one line of text, checked to run on the queue's thread.
class RestRecorder : public VeskSDK::RestApiCallback {
 public:
  void onGetExUserIdResponse(int32_t code, VeskSDK::RestExUserIdResponse r) override {
    note("exuser " + std::to_string(code) + " ext=" + r.extId + " profile=" + std::to_string(r.userProfileId) +
         " identifier=" + std::to_string(r.userIdentifierId) + " name=" + r.userName + " password=" + r.password);
  }
  void onLoginResponse(int32_t code, VeskSDK::RestLoginResponse r) override {
    note("login " + std::to_string(code) + " " + r.callUri + " key=" + r.securityKey +
         " device=" + std::to_string(r.userDeviceId) + "/" + std::to_string(r.userDeviceType) + " name=" +
         r.displayName);
  }
  void onServerConfigResponse(VeskSDK::RestServerConfigResponse r) override {
    note("server " + r.accessServer + " " + r.conferenceControlUrl);
  }
  void onUserConfigChanged(VeskSDK::RestUserConfig c) override {
    // The flags print as numbers, so bulk roster on and face detection off read "user bulk=1
    // face=0".
    note("user bulk=" + std::to_string(c.enableBulkRoster) + " face=" + std::to_string(c.enableFaceDetect));
  }
  void onGetCallUriResponse(int32_t code, VeskSDK::RestGetCallUriResponse r) override {
    note("calluri " + std::to_string(code) + " number=" + r.number + " url=" + r.callUrl + " mode=" +
         std::to_string(r.callMode) + " pwd=" + std::to_string(r.enablePwd) + " password=" + r.password +
         " name=" + r.displayName);
  }
  void onValidateCalleePasswordResponse(int32_t code, VeskSDK::RestGetCallUriResponse r) override {
    note("validate " + std::to_string(code) + " number=" + r.number + " password=" + r.password);
  }
  void onError(int32_t error) override { note("error " + std::to_string(error)); }

  // SetUp posts this to the queue before a test makes its first client call, so the stored id is
  // that of the queue's thread. Without it the id would stay empty and note() would count every
  // event as off the thread.
  void captureThread() { _queueThread = std::this_thread::get_id(); }
  void mark() {
    std::lock_guard<std::mutex> lock(_m);
    ++_marks;
    _cv.notify_all();
  }
  // Waits until the queue reached the mark posted last.
  bool waitMarks(int marks) {
    std::unique_lock<std::mutex> lock(_m);
    // The count is tested before sleeping and compared with >=, so a mark that ran before this
    // call is not missed. False means that a minute passed without it.
    return _cv.wait_for(lock, std::chrono::seconds(60), [&] { return _marks >= marks; });
  }
  // The events since the last take.
  Events take() {
    std::lock_guard<std::mutex> lock(_m);
    Events out;
    // Swapping leaves the recorder empty, so each drain() compares just the events since the one
    // before.
    out.swap(_events);
    return out;
  }
  int offThread() {
    std::lock_guard<std::mutex> lock(_m);
    return _offThread;
  }

 private:
  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(_m);
    // A callback on a wrong thread is counted here and still recorded; TearDown turns the count
    // into a test failure.
    if (std::this_thread::get_id() != _queueThread) ++_offThread;
    _events.push_back(event);
  }

  std::mutex _m;
  std::condition_variable _cv;
  Events _events;
  int _marks = 0;
  int _offThread = 0;
  std::thread::id _queueThread;
};

// One request as the server read it.
struct RestRequest {
  std::string requestLine, method, target, path, body, signedBy;
  std::vector<std::string> headers;
  bool verified = false;

  bool hasHeader(const std::string& prefix) const {
    // A prefix match, so "Content-Length:" finds the header whatever its value. Letter case
    // counts.
    for (const std::string& h : headers) {
      if (h.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }
  // Our five headers, in the order they came.
  std::vector<std::string> ownHeaders() const {
    // "Expect:" is in this list but not in kRestOwnHeaders, so a request that sends it yields one
    // entry too many and fails the comparison.
    static const char* const own[] = {"Accept:", "Charset:", "Expect:", "Content-Type:", "User-Agent:"};
    std::vector<std::string> out;
    for (const std::string& h : headers) {
      for (const char* o : own) {
        if (h.compare(0, strlen(o), o) == 0) out.push_back(h);
      }
    }
    return out;
  }
};

// One scripted answer. With silent set the server takes the request and holds it without replying,
// which the timeout and abort tests need; they give status 0 and an empty body with it.
struct RestAnswer {
  int status;
  std::string body;
  bool silent = false;
};

// Compared as whole lines, so spacing counts: Content-Type has no space after its colon, the
// others have one.
const std::vector<std::string> kRestOwnHeaders = {"Accept: *", "Charset: utf-8", "Content-Type:application/json",
                                                  "User-Agent: curl/7.51.0"};

// The tests derive their expectations from these values: profile id 1234 and device type 2 give
// the call URI "1234@HARD", and 1234 returns in the paths of the user configuration and the
// logouts.
const char kRestLoginAnswer[] =
    R"({"securityKey":"K3y","userDevice":{"id":7,"type":2},"userProfile":{"id":1234,"displayName":"Ann Lee"}})";
const char kRestServerConfigAnswer[] = R"({"accessServer":"wss://a.example:443","conferenceControlUrl":"https://cc"})";

class RestServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(KZPLAT::test::testCa().ok);
    setenv("SSL_CERT_FILE", KZPLAT::test::testCa().ca.c_str(), 1);
    // The client prefers CURL_CA_BUNDLE to SSL_CERT_FILE, so a value inherited from the shell
    // would replace the test CA and break the handshakes.
    unsetenv("CURL_CA_BUNDLE");
    _queue.start(1);
    KZPLAT_POST_AND_WAIT(_queue, true, &_rec, &RestRecorder::captureThread);
  }
  void TearDown() override {
    // The client goes first because it holds pointers to the queue and the recorder. The
    // off-thread count is read at the end, after the queue has stopped.
    _client.reset();
    _queue.stop();
    _server.stop();
    unsetenv("SSL_CERT_FILE");
    unsetenv("CURL_CA_BUNDLE");
    EXPECT_EQ(_rec.offThread(), 0) << "a callback ran off the work queue";
  }

  // Adds one route for the next start(). Its answers are given in order to successive requests,
  // and a single answer can serve repeated ones: the transport test gets two good replies from
  // one.
  void route(const std::string& method, const std::string& path, const std::vector<RestAnswer>& answers) {
    KZPLAT::GenericMap r;
    r.setString("method", method);
    r.setString("path", path);
    std::vector<KZPLAT::GenericMap> list;
    for (const RestAnswer& a : answers) {
      KZPLAT::GenericMap m;
      m.setInteger("status", a.status);
      m.setString("body", a.body);
      m.setBoolean("silent", a.silent);
      list.push_back(m);
    }
    r.setObjectArray("answers", list);
    _routes.push_back(r);
  }
  void loginRoutes(const std::vector<RestAnswer>& serverConfig = {{200, kRestServerConfigAnswer}}) {
    route("PUT", "/api/rest/v3/en/sdk/login", {{200, kRestLoginAnswer}});
    route("GET", "/api/rest/v3/en/getServerConfig", serverConfig);
    // The flags are texts here and their case matters: "true" comes out as bulk=1, "True" as
    // face=0.
    route("GET", "/api/rest/v3/en/user/1234/config",
          {{200, R"({"enableBulkRoster":"true","enableFaceDetect":"True"})"}});
    route("PUT", "/api/rest/v3/en/userprofile/", {{200, ""}});
  }

  // Starts the server with the routes so far and a client for it (or for
  // `host` when given: "h:port" with %d for the server's port).
  void start(const char* host = nullptr) {
    // After the swap _routes holds what the previous start used, and clearing it drops that. A
    // test that starts the server once per table row thus scripts each row's routes alone.
    _routes.swap(_startedRoutes);
    _routes.clear();
    KZPLAT::GenericMap script;
    script.setObjectArray("routes", _startedRoutes);
    // The counter gives each start within a test a file of its own.
    const std::string file = _dir.file("routes" + std::to_string(++_starts) + ".json");
    std::ofstream(file) << KZPLAT::genericMapToJson(script);
    std::string line;
    ASSERT_TRUE(_server.start({"/usr/bin/python3", restServerScript(), "--cert", KZPLAT::test::testCa().cert, "--key",
                               KZPLAT::test::testCa().key, "--script", file, "--hmac-key", kRestTestConfKey}));
    // The server's first output line is its port. It has to be consumed here, since next() takes
    // every later line for a request. Text that is no number becomes 0 and fails the check below.
    ASSERT_TRUE(_server.readLine(&line));
    _port = std::atoi(line.c_str());
    ASSERT_GT(_port, 0);
    makeClient(host ? host : "127.0.0.1:%d");
  }
  void makeClient(const std::string& hostFormat) {
    char host[128];
    // A host without %d leaves the port argument unused, which is how the transport test points a
    // client at a closed or mute port.
    snprintf(host, sizeof host, hostFormat.c_str(), _port);
    // Destroys the old client before the new one exists. The assignment alone would construct the
    // new one first, with the old one's tasks still on the queue.
    _client.reset();
    _client = std::make_unique<RestAPI>(host, host, kRestTestConfKey, &_rec, &_queue);
    // Short limits keep the silent server and the missing handshake within the eight seconds that
    // their tests allow.
    _client->setTimeoutsForTest(1000, 2000);
  }

  // Waits until every task posted so far has run; the events they gave.
  Events drain() {
    // The mark is queued behind the client's tasks, so once it has run their callbacks have been
    // recorded.
    KZPLAT_POST(_queue, true, &_rec, &RestRecorder::mark);
    // Both counters run on through the whole test: the second drain() waits for a count of 2, not
    // for one more mark.
    EXPECT_TRUE(_rec.waitMarks(++_marks));
    return _rec.take();
  }

  // The next request the server read; an empty request line when none came.
  RestRequest next() {
    // Requests come in the order the server printed them and wait there until read, so a test must
    // take those of an earlier step before it can look at a later one.
    RestRequest r;
    std::string line;
    if (!_server.readLine(&line)) return r;
    const KZPLAT::GenericMap m = KZPLAT::jsonToGenericMap(line);
    r.requestLine = m.getString("request_line");
    r.method = m.getString("method");
    r.target = m.getString("target");
    r.path = m.getString("path");
    r.body = m.getString("body");
    r.signedBy = m.getString("signed");
    r.headers = m.getStringArray("headers");
    r.verified = m.getBoolean("verified");
    return r;
  }
  // The next requests, each checked for its signature, as "METHOD path".
  std::vector<std::string> nextPaths(size_t count, std::vector<RestRequest>* requests = nullptr) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
      RestRequest r = next();
      // A request that never came has verified false, so it fails here too, not just in the
      // comparison of paths.
      EXPECT_TRUE(r.verified) << r.requestLine;
      out.push_back(r.method + " " + r.path);
      // Appends without clearing, so indexes run on across calls: after three requests and then
      // two more, reqs[3] is the first of the second batch.
      if (requests) requests->push_back(r);
    }
    return out;
  }

public:
  // Runs on the queue, as the SDK object calls it.
  void chairman(std::string enterpriseId, std::string callUri, std::string conferenceNo) {
    _client->setChairman(enterpriseId, callUri, conferenceNo);
  }

 protected:

  RestRecorder _rec;
  KZPLAT::WorkQueue _queue{"VeskSDk"};
  KZPLAT::test::ChildProcess _server;
  KZPLAT::test::TempDir _dir{"vesk-rest"};
  std::vector<KZPLAT::GenericMap> _routes, _startedRoutes;
  int _starts = 0;
  // Marks posted so far; the recorder's member of the same name counts those that have run.
  int _marks = 0;
  int _port = 0;
  // Goes first: its destructor withdraws its tasks from the queue.
  std::unique_ptr<RestAPI> _client;
};

TEST_F(RestServer, LoginRunsItsChainInOneTaskWithExactRequests) {
  loginRoutes();
  start();
  KZPLAT::LogCapture log;
  _client->sdkLogin("ann", "pw");
  // The mark was posted right after sdkLogin, so finding all three events before it shows that the
  // follow-up requests ran inside the login task and were not queued behind it.
  EXPECT_EQ(drain(), (Events{"login 0 1234@HARD key=K3y device=7/2 name=Ann Lee",
                             "server wss://a.example:443 https://cc", "user bulk=1 face=0"}));
  std::vector<RestRequest> reqs;
  // Four requests for three events: the display name update at the end of the chain reports
  // nothing to the callback.
  ASSERT_EQ(nextPaths(4, &reqs), (std::vector<std::string>{
                                     "PUT /api/rest/v3/en/sdk/login", "GET /api/rest/v3/en/getServerConfig",
                                     "GET /api/rest/v3/en/user/1234/config", "PUT /api/rest/v3/en/userprofile/"}));

  const KZPLAT::GenericMap body = KZPLAT::jsonToGenericMap(reqs[0].body);
  // Six keys are checked below, so the size rules out extra ones and also proves that
  // deviceDisplayName is present although empty.
  EXPECT_EQ(body.size(), 6u);
  EXPECT_EQ(body.getString("account"), "ann");
  EXPECT_EQ(body.getString("password"), "pw");
  EXPECT_EQ(body.getInteger("deviceType"), 5);
  EXPECT_EQ(body.getString("model"), "annWin");
  EXPECT_EQ(body.getString("deviceSn"), "ann");
  EXPECT_EQ(body.getString("deviceDisplayName"), "");
  EXPECT_EQ(reqs[0].signedBy, "sign");
  // rfind with position 0 tests for a prefix. The signature's value is left out, as the server has
  // already verified it.
  EXPECT_EQ(reqs[1].target.rfind("/api/rest/v3/en/getServerConfig?securityKey=K3y&sign=", 0), 0u);
  EXPECT_EQ(reqs[2].target.rfind("/api/rest/v3/en/user/1234/config?securityKey=K3y&sign=", 0), 0u);
  EXPECT_EQ(reqs[3].target.rfind("/api/rest/v3/en/userprofile/?securityKey=K3y&sign=", 0), 0u);
  EXPECT_EQ(reqs[3].body, R"({"fields":[{"name":"displayName","value":"Ann Lee"}]})");

  // Each request carries its own method and options only: a GET after a PUT
  // sends no body; the custom headers come in order, with no Expect header.
  for (const RestRequest& r : reqs) {
    EXPECT_EQ(r.ownHeaders(), kRestOwnHeaders) << r.requestLine;
    EXPECT_EQ(r.requestLine.rfind(r.method + " ", 0), 0u);
    EXPECT_NE(r.requestLine.find(" HTTP/1.1"), std::string::npos);
    if (r.method == "GET") {
      EXPECT_FALSE(r.hasHeader("Content-Length:")) << r.requestLine;
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_TRUE(r.hasHeader("Content-Length: " + std::to_string(r.body.size()))) << r.requestLine;
    }
  }

  // The PUT trace reaches the log at debug level with the key masked.
  size_t traced = 0;
  for (const KZPLAT::LogCapture::Line& l : log.lines()) {
    if (l.text.rfind("curl ", 0) != 0) continue;
    ++traced;
    EXPECT_EQ(l.level, 3);
    EXPECT_EQ(l.text.find("K3y"), std::string::npos) << l.text;
  }
  // Without this the loop above would pass on a log that holds no trace at all.
  EXPECT_GT(traced, 0u);
  // Tracing belongs to the PUTs only; a GET that traces kept a PUT's options.
  EXPECT_FALSE(log.contains("curl > GET"));
  EXPECT_TRUE(log.contains("curl > PUT /api/rest/v3/en/userprofile/?securityKey=***&sign="));

  const VeskSDK::RestLoginResponse stored = _client->getLoginResponse();
  EXPECT_EQ(stored.securityKey, "K3y");
  EXPECT_EQ(stored.userProfileId, 1234);
  EXPECT_EQ(_client->getServerConfig().accessServer, "wss://a.example:443");
  EXPECT_TRUE(_client->getUserConfig().enableBulkRoster);

  // The three-text form sends the same body; its first text never leaves.
  _client->sdkLogin("ext-1", "ann", "pw");
  drain();
  std::vector<RestRequest> again;
  nextPaths(4, &again);
  EXPECT_EQ(again[0].body, reqs[0].body);
  // The whole target matches, signature included, so both forms of the call sign the same input.
  EXPECT_EQ(again[0].target, reqs[0].target);
}

TEST_F(RestServer, ServerConfigFallsBackOnceAndReportsWhenBothFail) {
  struct Row {
    const char* what;
    RestAnswer fallback;
    Events events;
  };
  // In the second row the failure of the first address is not reported by itself: one "error 7"
  // stands for both. The chain then still fetches the user configuration.
  const std::vector<Row> rows = {
      {"fallback answers", {200, R"({"accessServer":"wss://b","conferenceControlUrl":"https://cb"})"},
       {"login 0 1234@HARD key=K3y device=7/2 name=Ann Lee", "server wss://b https://cb", "user bulk=1 face=0"}},
      {"both fail", {400, R"({"errorCode":4118})"},
       {"login 0 1234@HARD key=K3y device=7/2 name=Ann Lee", "error 7", "user bulk=1 face=0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    loginRoutes({{500, R"({"errorCode":4118})"}});
    route("GET", "/api/rest/clientConfg/v3/getUserServerConfig", {row.fallback});
    start();
    _client->sdkLogin("ann", "pw");
    EXPECT_EQ(drain(), row.events);
    std::vector<RestRequest> reqs;
    EXPECT_EQ(nextPaths(5, &reqs),
              (std::vector<std::string>{"PUT /api/rest/v3/en/sdk/login", "GET /api/rest/v3/en/getServerConfig",
                                        "GET /api/rest/clientConfg/v3/getUserServerConfig",
                                        "GET /api/rest/v3/en/user/1234/config", "PUT /api/rest/v3/en/userprofile/"}));
    // Unlike the first address, the fallback also names the user, with the profile id from the
    // login answer.
    EXPECT_EQ(reqs[2].target.rfind("/api/rest/clientConfg/v3/getUserServerConfig?securityKey=K3y&userId=1234&sign=",
                                   0),
              0u);
  }
}

TEST_F(RestServer, FailedLoginKeepsTheRecordAndLogoutsSendEmptyBodies) {
  route("PUT", "/api/rest/v3/en/sdk/login",
        {{200, kRestLoginAnswer}, {400, R"({"errorCode":60001})"}, {401, R"({"errorCode":60001})"}});
  start();
  KZPLAT::LogCapture log;
  _client->sdkLogin("ann", "pw");
  drain();
  nextPaths(5);  // the chain, answered 404 past the login (server configuration twice)
  _client->sdkLogin("ann", "bad");
  // The error comes before the login callback, which carries the failure code together with the
  // record of the earlier successful login.
  EXPECT_EQ(drain(), (Events{"error 1", "login 1045 1234@HARD key=K3y device=7/2 name=Ann Lee"}));
  _client->sdkLogin("ann", "bad");
  // The body is the same as before, yet status 401 gives error 3 and code 1012 where 400 gave
  // error 1 and 1045: the HTTP status decides here before errorCode is considered.
  EXPECT_EQ(drain(), (Events{"error 3", "login 1012 1234@HARD key=K3y device=7/2 name=Ann Lee"}));
  EXPECT_EQ(nextPaths(2), (std::vector<std::string>(2, "PUT /api/rest/v3/en/sdk/login")));
  EXPECT_TRUE(log.contains("VeskSDK::RestAPI::_sdkLogin : fail 1045"));

  _client->sdkLogout();
  _client->logout();
  // Neither logout has a route, so both fail. That shows in the log as 1047 and gives no callback.
  EXPECT_EQ(drain(), Events{});
  std::vector<RestRequest> reqs;
  nextPaths(2, &reqs);
  EXPECT_EQ(reqs[0].target.rfind("/api/rest/v3/en/sdk/1234/logout?securityKey=K3y&sign=", 0), 0u);
  EXPECT_EQ(reqs[1].target.rfind("/api/rest/v3/en/1234/logout?securityKey=K3y&sign=", 0), 0u);
  for (const RestRequest& r : reqs) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(r.hasHeader("Content-Length: 0"));
  }
  EXPECT_TRUE(log.contains("VeskSDK::RestAPI::_sdkLogout : fail 1047"));
  EXPECT_TRUE(log.contains("VeskSDK::RestAPI::_logout : fail 1047"));
}

TEST_F(RestServer, UserLookupEncodesTheDisplayNameAndReportsEveryOutcome) {
  route("GET", "/api/rest/v3/en/sdk/user",
        {{200, R"({"userProfileId":5,"userIdentifierId":6,"userName":"u1","password":"p1"})"},
         {200, "{}"},
         {400, R"({"errorCode":80003})"}});
  start();
  _client->getExUserId("ext1", "a b/c", "");
  _client->getExUserId("ext2", "x", "eu9");
  _client->getExUserId("ext3", "x", "");
  // The ext value comes from the call, since no answer contains it. An empty object still counts
  // as success, with zeros and empty texts. The refused lookup reports twice, first the error and
  // then the response with its code.
  EXPECT_EQ(drain(), (Events{"exuser 0 ext=ext1 profile=5 identifier=6 name=u1 password=p1",
                             "exuser 0 ext=ext2 profile=0 identifier=0 name= password=", "error 6",
                             "exuser 1046 ext=ext3 profile=0 identifier=0 name= password="}));
  std::vector<RestRequest> reqs;
  nextPaths(3, &reqs);
  // The name is form-encoded: in "a b/c" the space becomes + and the slash %2F. An empty external
  // user id leaves its parameter out altogether.
  EXPECT_EQ(reqs[0].target.rfind("/api/rest/v3/en/sdk/user?extId=ext1&displayName=a+b%2Fc&sign=", 0), 0u);
  EXPECT_EQ(reqs[1].target.rfind("/api/rest/v3/en/sdk/user?extId=ext2&displayName=x&externalUserId=eu9&sign=", 0),
            0u);
}

TEST_F(RestServer, KeysOfAnotherTypeReadAsAbsent) {
  route("PUT", "/api/rest/v3/en/sdk/login",
        {{200, R"({"securityKey":12,"userDevice":{"id":"7","type":5},"userProfile":[1,2]})"}});
  route("GET", "/api/rest/v3/en/getServerConfig", {{200, R"({"accessServer":1,"conferenceControlUrl":["x"]})"}});
  // The path has user 0 because the login's userProfile is an array and gives no id. These flags
  // are read as texts, so the boolean true counts as off and "true" as on.
  route("GET", "/api/rest/v3/en/user/0/config", {{200, R"({"enableBulkRoster":true,"enableFaceDetect":"true"})"}});
  // enablePwd is the opposite case: it is read as a boolean, so the text "true" gives pwd=0, while
  // the next test's plain true gives pwd=1.
  route("GET", "/api/rest/v4/en/callUrlInfo", {{200, R"({"callUrl":5,"enablePwd":"true","displayName":7})"}});
  start();
  _client->sdkLogin("ann", "pw");
  _client->getCallUrlInfo("77", "", 1, "");
  // A device type other than 1 and 2 names the device "DESK".
  EXPECT_EQ(drain(), (Events{"login 0 0@DESK key= device=0/5 name=", "server  ", "user bulk=0 face=1",
                             "calluri 0 number=77 url= mode=1 pwd=0 password= name="}));
  std::vector<RestRequest> reqs;
  // Four requests of the login chain and the call URL lookup. The display name update has no route
  // here, and its failure gives no event.
  nextPaths(5, &reqs);
  EXPECT_EQ(reqs[1].target.rfind("/api/rest/v3/en/getServerConfig?securityKey=&sign=", 0), 0u);
}

TEST_F(RestServer, CallUrlLookupAndPasswordCheck) {
  route("GET", "/api/rest/v4/en/callUrlInfo",
        {{200, R"({"callUrl":"sip:9001@x","enablePwd":true,"displayName":"Srv"})"},
         {200, R"({"callUrl":"sip:9001@x","enablePwd":true,"displayName":"Srv"})"},
         {400, R"({"errorCode":80003})"}});
  route("PUT", "/api/rest/v3/en/cloudmeeting/validation", {{204, ""}, {400, R"({"errorCode":4118})"}});
  start();
  _client->getCallUrlInfo("9001", "pw", 3, "");
  _client->getCallUrlInfo("9001", "pw", 3, "Mine");
  _client->getCallUrlInfo("9001", "pw", 3, "Mine");
  // A display name passed by the caller wins over the server's "Srv", which fills in when the
  // caller gives none. A refusal yields the error alone, with no calluri event.
  EXPECT_EQ(drain(), (Events{"calluri 0 number=9001 url=sip:9001@x mode=3 pwd=1 password=pw name=Srv",
                             "calluri 0 number=9001 url=sip:9001@x mode=3 pwd=1 password=pw name=Mine", "error 6"}));
  std::vector<RestRequest> reqs;
  nextPaths(3, &reqs);
  // No login took place, so the key is empty, but its parameter is still sent and signed.
  EXPECT_EQ(reqs[0].target.rfind("/api/rest/v4/en/callUrlInfo?securityKey=&number=9001&areaCode=&version=v4&sign=", 0),
            0u);

  VeskSDK::RestGetCallUriResponse record;
  record.number = "9001";
  record.password = "pw";
  record.callMode = 3;
  _client->validateCalleePassword(record);
  _client->validateCalleePassword(record);
  EXPECT_EQ(drain(), (Events{"validate 0 number=9001 password=pw", "error 7"}));
  nextPaths(2, &reqs);
  EXPECT_EQ(reqs[3].body, R"({"number":"9001","passwd":"pw"})");
  EXPECT_EQ(reqs[3].target.rfind("/api/rest/v3/en/cloudmeeting/validation?securityKey=&sign=", 0), 0u);
}

TEST_F(RestServer, ChairmanRequestsAreHmacSigned) {
  route("PUT", "/api/rest/external/v1/conferenceControl/777/mainImage", {{200, ""}});
  start();
  KZPLAT::LogCapture log;
  // The four cases are a full URI, an empty one that cancels the chairman, one without @ that is
  // rejected, and one with an unknown device type, which is logged and still sent as type 0.
  for (const char* uri : {"1234@HARD", "", "x", "5@NOPE"}) {
    KZPLAT_POST(_queue, true, this, &RestServer::chairman, std::string("ent"), std::string(uri), std::string("777"));
  }
  EXPECT_EQ(drain(), Events{});
  std::vector<RestRequest> reqs;
  nextPaths(3, &reqs);  // "x" sends nothing
  const char* bodies[] = {R"({"id":1234,"type":2})", "", R"({"id":5,"type":0})"};
  for (size_t i = 0; i < reqs.size(); ++i) {
    // These requests carry their signature in "signature", where the login request uses "sign".
    EXPECT_EQ(reqs[i].signedBy, "signature");
    EXPECT_EQ(reqs[i].body, bodies[i]);
    EXPECT_EQ(reqs[i].target.rfind("/api/rest/external/v1/conferenceControl/777/mainImage?enterpriseId=ent&signature=",
                                   0),
              0u);
  }
  EXPECT_TRUE(log.contains("RestAPI::setChairman calluri(x) is unnormal"));
  EXPECT_TRUE(log.contains("invalid device type NOPE"));
  EXPECT_TRUE(log.contains("RestAPI::setChairman calluri is empty, cancel current chairman mode"));
}

TEST_F(RestServer, TransportFailuresGiveCode1000) {
  route("GET", "/api/rest/v4/en/callUrlInfo", {{200, R"({"callUrl":"u"})"}});
  start();
  // Binding and closing at once leaves a port number with no listener behind it.
  uint16_t closedPort = 0;
  ::close(KZPLAT::test::bindLoopback(SOCK_STREAM, &closedPort, false));
  uint16_t mutePort = 0;  // accepts TCP (the backlog) and never speaks TLS
  const int mute = KZPLAT::test::bindLoopback(SOCK_STREAM, &mutePort);
  ASSERT_GE(mute, 0);
  const std::string ok = "calluri 0 number=1 url=u mode=0 pwd=0 password= name=";
  struct Row {
    const char* what;
    std::string host;
    const char* sslCertFile;
    const char* curlCaBundle;
    std::string event;
  };
  // The rows keep raw pointers into these strings, so ca has to live as long as they do.
  const KZPLAT::test::TestCa& ca = KZPLAT::test::testCa();
  // "another name" reaches the same server as "trusted" but through localhost, which its
  // certificate does not cover. In "CURL_CA_BUNDLE first" SSL_CERT_FILE names the wrong CA, so
  // success proves that the other variable takes precedence.
  const Row rows[] = {
      {"trusted", "127.0.0.1:%d", ca.ca.c_str(), nullptr, ok},
      {"closed port", "127.0.0.1:" + std::to_string(closedPort), ca.ca.c_str(), nullptr, "error 3"},
      {"another CA", "127.0.0.1:%d", ca.otherCa.c_str(), nullptr, "error 3"},
      {"another name", "localhost:%d", ca.ca.c_str(), nullptr, "error 3"},
      {"CURL_CA_BUNDLE first", "127.0.0.1:%d", ca.otherCa.c_str(), ca.ca.c_str(), ok},
      {"no handshake", "127.0.0.1:" + std::to_string(mutePort), ca.ca.c_str(), nullptr, "error 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KZPLAT::LogCapture log;
    // Both variables are set or cleared for each row before its client is made, so nothing carries
    // over from the row before.
    setenv("SSL_CERT_FILE", row.sslCertFile, 1);
    if (row.curlCaBundle) setenv("CURL_CA_BUNDLE", row.curlCaBundle, 1);
    else unsetenv("CURL_CA_BUNDLE");
    makeClient(row.host);
    const auto began = std::chrono::steady_clock::now();
    _client->getCallUrlInfo("1", "", 0, "");
    EXPECT_EQ(drain(), Events{row.event});
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
    // The curl failure line must appear exactly in the rows that fail.
    EXPECT_EQ(log.contains("curl_easy_perform() failed: "), row.event != ok);
  }
  ::close(mute);
}

TEST_F(RestServer, SilentServerTimesOutThenTheNextRequestWorks) {
  route("GET", "/api/rest/v4/en/callUrlInfo", {{0, "", true}, {200, R"({"callUrl":"u"})"}});
  start();
  KZPLAT::LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  _client->getCallUrlInfo("1", "", 0, "");
  EXPECT_EQ(drain(), Events{"error 3"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
  EXPECT_TRUE(log.contains("curl_easy_perform() failed: Timeout was reached"));
  _client->getCallUrlInfo("1", "", 0, "");
  EXPECT_EQ(drain(), Events{"calluri 0 number=1 url=u mode=0 pwd=0 password= name="});
  // The request that timed out had reached the server too, so two are read back.
  EXPECT_EQ(nextPaths(2), std::vector<std::string>(2, "GET /api/rest/v4/en/callUrlInfo"));
}

TEST_F(RestServer, AnswersPastTheCapFailTheirRequest) {
  // A call-URL answer of exactly `length` bytes.
  auto answerOf = [](size_t length) {
    const std::string head = R"({"callUrl":"u","pad":")";
    const std::string tail = R"("})";
    // The head is 22 bytes and the tail 2, so an answer of 1048576 bytes gets 1048552 fill
    // characters. A length below 24 would wrap around.
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  // The first two answers sit on the limit and one byte past it. The third swaps its opening brace
  // for a 15-byte start with an errorCode, which makes a valid refusal 114 bytes over the limit.
  route("GET", "/api/rest/v4/en/callUrlInfo",
        {{200, answerOf(RestAPI::kMaxAnswerBytes)},
         {200, answerOf(RestAPI::kMaxAnswerBytes + 1)},
         {400, "{\"errorCode\":1," + answerOf(RestAPI::kMaxAnswerBytes + 100).substr(1)},
         {200, R"({"callUrl":"u"})"}});
  start();
  // Answers of a megabyte get more time, so that an error can be put down to their length and not
  // to a timeout.
  _client->setTimeoutsForTest(2000, 20000);
  KZPLAT::LogCapture log;
  const std::string ok = "calluri 0 number=1 url=u mode=0 pwd=0 password= name=";
  for (int i = 0; i < 4; ++i) _client->getCallUrlInfo("1", "", 0, "");
  // The refusal's answer is cut as well: it ends as a transport failure,
  // not as the refusal's code; the handle serves the next request.
  EXPECT_EQ(drain(), (Events{ok, "error 3", "error 3", ok}));
  EXPECT_EQ(log.count("RestAPI::_httpGet answer longer than 1048576 bytes, dropped"), 2u);
  EXPECT_FALSE(log.contains("restApiCode=")) << "an answer past the cap was read";
}

TEST_F(RestServer, CredentialsNeverReachTheLog) {
  loginRoutes();
  route("GET", "/api/rest/v4/en/callUrlInfo", {{200, R"({"callUrl":"u"})"}});
  route("PUT", "/api/rest/v3/en/cloudmeeting/validation", {{204, ""}});
  route("PUT", "/api/rest/v3/en/1234/logout", {{200, ""}});
  start();
  KZPLAT::LogCapture log;
  // The quote inside the password is escaped in the JSON body. Masking that stopped at the first
  // quote would leave the end of the password in the log, which the search for pass" below would
  // find.
  _client->sdkLogin("ann", "Secr3t\"pass");
  _client->getCallUrlInfo("9001", "", 0, "");
  VeskSDK::RestGetCallUriResponse call;
  call.number = "9001";
  call.password = "M33ting";
  _client->validateCalleePassword(call);
  _client->logout();
  drain();
  for (const KZPLAT::LogCapture::Line& l : log.lines()) {
    for (const char* secret : {"K3y", "Secr3t", "pass\"", "M33ting"}) {
      EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
    }
  }
  // The lines and their other fields stay.
  EXPECT_TRUE(log.contains(R"(body={"account":"ann","deviceDisplayName":"","deviceSn":"ann","model":"annWin",)"
                           R"("password":"***","deviceType":5})"));
  EXPECT_TRUE(log.contains("VeskSDK::RestAPI::_httpGet url=https://127.0.0.1:" + std::to_string(_port) +
                           "/api/rest/v4/en/callUrlInfo?securityKey=***&number=9001&areaCode=&version=v4&sign="));
  EXPECT_TRUE(log.contains(R"(body={"number":"9001","passwd":"***"})"));
  EXPECT_TRUE(log.contains("/api/rest/v3/en/1234/logout?securityKey=***&sign="));
}

TEST_F(RestServer, AbortEndsATransferAndFailsTheNextUntilResumed) {
  route("GET", "/api/rest/v4/en/callUrlInfo", {{0, "", true}, {200, R"({"callUrl":"u"})"}});
  start();
  // With a limit this long, finishing within the 20 seconds checked below can only come from the
  // abort.
  _client->setTimeoutsForTest(2000, 60000);
  const auto began = std::chrono::steady_clock::now();
  _client->getCallUrlInfo("1", "", 0, "");
  // Waiting for the server to report the request makes sure the abort meets a transfer in
  // progress, not a task still queued.
  RestRequest held = next();  // the server holds it
  EXPECT_NE(held.target.find("number=1&"), std::string::npos) << held.requestLine;
  _client->abortTransfers();
  _client->getCallUrlInfo("2", "", 0, "");
  EXPECT_EQ(drain(), (Events{"error 3", "error 3"}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  // Comes after drain() on purpose: resuming earlier could let request 2 go out if its task had
  // not run yet.
  _client->resumeTransfers();
  _client->getCallUrlInfo("3", "", 0, "");
  EXPECT_EQ(drain(), Events{"calluri 0 number=3 url=u mode=0 pwd=0 password= name="});
  // The request made while aborting never left.
  RestRequest after = next();
  EXPECT_NE(after.target.find("number=3&"), std::string::npos) << after.requestLine;
}

}  // namespace
