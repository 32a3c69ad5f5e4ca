#pragma once

// The SDK's client of the server's HTTPS/JSON interface: login (directly or
// after an external-user look-up), logout, server and user configuration,
// display name, call-URL look-up, callee password check and the
// conference-control chairman request. Every URL is signed (RestSign.h).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "kzplat/src/Mutex.h"
#include "vesksdk/src/RestApiCallback.h"

typedef void CURL;
struct curl_slist;

namespace KZPLAT {
class WorkQueue;
}

namespace VeskSDK {

// Path prefixes; the two v3 prefixes are kept apart on purpose.
extern const char kSdkLoginPathPrefix[];
extern const char kRestPathPrefix[];
extern const char kCallUrlPathPrefix[];
extern const char kExternalPathPrefix[];

// "SOFT" 1 ... "WEBRTC" 14, exact and case-sensitive; any other text logs
// "invalid device type %s" and gives 0.
int32_t deviceTypeFromName(const std::string& name);
// 1 "SOFT", 2 "HARD", every other number "DESK".
std::string deviceTypeName(int32_t type);

// Result codes: 0 success, 1000 transport failure (no handle, transfer
// failed or timed out, no response code), 1001..1047 server refusals.
class RestAPI {
 public:
  static constexpr int32_t kTransportFailure = 1000;
  static constexpr long kConnectTimeoutMs = 10000;
  static constexpr long kTransferTimeoutMs = 30000;
  // The longest answer kept; a longer one fails its request with
  // kTransportFailure.
  static constexpr size_t kMaxAnswerBytes = 1024 * 1024;

  // Initialises libcurl and creates the one transfer handle; without a
  // handle ("init curl error") every request ends with 1000. The callback
  // and the queue are not owned and must outlive the client.
  RestAPI(const std::string& server, const std::string& confCtrlServer, const std::string& confCtrlKey,
          RestApiCallback* callback, KZPLAT::WorkQueue* workQueue);
  // Drops this client's queued tasks (waiting for one that runs), then
  // frees the handle and ends libcurl's global state. Not on the queue's
  // thread while a task of this client runs there.
  virtual ~RestAPI();
  RestAPI(const RestAPI&) = delete;
  RestAPI& operator=(const RestAPI&) = delete;

  // Posting operations: copy the arguments, post the task (urgent) on the
  // work queue and return at once. Any thread.
  void getExUserId(const std::string& extId, const std::string& displayName, const std::string& externalUserId);
  void sdkLogin(const std::string& account, const std::string& password);
  void sdkLogin(const std::string& extId, const std::string& account, const std::string& password);
  void sdkLogout();
  void logout();
  void getCallUrlInfo(const std::string& number, const std::string& password, _SDKCallMode callMode,
                      const std::string& displayName);
  void validateCalleePassword(const RestGetCallUriResponse& response);

  // Runs the request at once on the calling thread, which must be the work
  // queue's thread. An empty call uri cancels the chairman; one without "@"
  // sends nothing. No callback follows.
  void setChairman(const std::string& enterpriseId, const std::string& callUri, const std::string& conferenceNo);

  // Copies of the stored login record and server configuration. Any thread
  // (the service thread reads them while the work queue may replace them).
  RestLoginResponse getLoginResponse() const;
  RestServerConfigResponse getServerConfig() const;
  RestUserConfig getUserConfig() const;

  // The complete URL with "?sign=" or "&sign=" and the base64 SHA-256 of its
  // path and query, the signing key and the first 100 bytes of `body` (null:
  // no body). A present but empty body gives an empty sign value.
  static std::string signUri(const std::string& uri, const char* body);

  // The result code of an HTTP status and its answer text.
  static int32_t toRestApiCode(long httpStatus, const std::string& answer);
  // The callback's error number of a result code (7, 1, 6 or 3), handed to
  // onError. Work queue thread.
  void notifyError(int32_t code);

  // Answer readers: keys that are missing or of another JSON type leave
  // their fields at 0, false or empty; text that is not JSON reads as an
  // empty object. Pure.
  static RestExUserIdResponse readExUserIdAnswer(const std::string& answer);
  static RestLoginResponse readLoginAnswer(const std::string& answer);
  static RestServerConfigResponse readServerConfigAnswer(const std::string& answer);
  static RestUserConfig readUserConfigAnswer(const std::string& answer);
  // Fills callUrl, enablePwd and displayName of `response`.
  static void readCallUrlAnswer(const std::string& answer, RestGetCallUriResponse* response);

  // Any thread. abortTransfers ends the transfer in progress (within about a
  // second) and fails every later one at once with kTransportFailure, until
  // resumeTransfers; close does the same for good, for a client about to go.
  void abortTransfers();
  void resumeTransfers();
  void close();
  // Whether a transfer must end now. Any thread.
  bool transferAborted() const;

  // Test seam: shorter time-outs than 10 s to connect and 30 s in all. Any
  // thread; takes effect from the next request.
  void setTimeoutsForTest(long connectMs, long transferMs);

 private:
  // Tasks, on the work queue.
  void _getExUserId(std::string extId, std::string displayName, std::string externalUserId);
  void _sdkLogin(std::string extId, std::string account, std::string password);
  void _sdkLogout();
  void _logout();
  void _getCallUrlInfo(std::string number, std::string password, _SDKCallMode callMode, std::string displayName);
  void _validateCalleePassword(RestGetCallUriResponse response);
  void _getServerConfig(bool primary);
  void _getUserConfig();
  void _setDisplayName();

  int32_t _httpGet(const std::string& url, std::string* answer);
  int32_t _httpPut(const std::string& url, const std::string& body, std::string* answer);
  // Resets the handle and sets what every request carries; the method's own
  // options follow.
  void prepareRequest(const std::string& url);
  int32_t performRequest(const char* method, std::string* answer);
  void _logoutAs(const char* function, const char* resource);

  KZPLAT::WorkQueue* _workQueue;
  CURL* _curl = nullptr;
  curl_slist* _headers = nullptr;
  const std::string _server;
  const std::string _confCtrlServer;
  const std::string _confCtrlKey;
  RestApiCallback* _callback;

  // Written only on the work queue's thread, always under _recordLock;
  // read there without it, elsewhere through the getters.
  mutable KZPLAT::Mutex _recordLock;
  RestLoginResponse _loginResponse;
  RestServerConfigResponse _serverConfig;
  RestUserConfig _userConfig;

  std::atomic<long> _connectTimeoutMs{kConnectTimeoutMs};
  std::atomic<long> _transferTimeoutMs{kTransferTimeoutMs};
  std::atomic<bool> _aborting{false};
  std::atomic<bool> _closed{false};
};

}  // namespace VeskSDK
