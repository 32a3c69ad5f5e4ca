/*
 * Turns SDK operations into signed HTTPS/JSON requests and reports their results through a
 * callback. A posting method hands its arguments to a task on the work queue; the task builds a
 * URL, has it signed and runs it through _httpGet or _httpPut, which share one curl handle and so
 * must not overlap. HTTP status and answer text become a result code, and the answer readers turn
 * JSON into plain records. A successful login stores its record first, because the configuration,
 * display name, call-URL, password and logout requests take the security key from it. Stored
 * records are replaced under a lock that is released before the callback runs.
 */
#include "vesksdk/src/RestAPI.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kzplat/src/CurlTlsTrust.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "kzplat/src/WorkQueue.h"
#include "vesksdk/src/CredentialMask.h"
#include "vesksdk/src/RestSign.h"

namespace VeskSDK {

const char kSdkLoginPathPrefix[] = "/api/rest/v3/en/";
const char kRestPathPrefix[] = "/api/rest/v3/en/";
const char kCallUrlPathPrefix[] = "/api/rest/v4/en/";
const char kExternalPathPrefix[] = "/api/rest/external/v1/";

namespace {

const char kRestLogTag[] = "VeskSDK";
// Ends in "securityKey=", so _getServerConfig appends the key directly and adds the user id after
// it.
const char kServerConfigFallbackPath[] = "/api/rest/clientConfg/v3/getUserServerConfig?securityKey=";

struct RestDeviceTypeName {
  const char* name;
  int32_t type;
};
// Searched by deviceTypeFromName only. deviceTypeName has its own short list, so a row added here
// does not change the names it gives.
const RestDeviceTypeName kRestDeviceTypes[] = {
    {"SOFT", 1},   {"HARD", 2},    {"BROWSER", 3}, {"TEL", 4},    {"DESK", 5},    {"H323", 6},    {"TORVE", 7},
    {"TVBOX", 8},  {"CONFNO", 9},  {"QRLN", 10},   {"WECHAT", 11}, {"PSTNGW", 12}, {"TRANSEP", 13}, {"WEBRTC", 14},
};

// Pairs the errorCode found in a server's JSON answer with the result code handed to the callback.
struct RestErrorCodeMapping {
  int32_t errorCode;
  int32_t code;
};
// Used for HTTP status 400. Two server codes may share a result, as 700001 and 700002 both give
// 1009.
const RestErrorCodeMapping kRestBadRequestCodes[] = {
    {467, 1039},   {639, 1034},   {640, 1035},   {641, 1036},   {2004, 1040},   {2009, 1041},   {2025, 1042},
    {2030, 1002},  {2034, 1003},  {2037, 1004},  {3069, 1043},  {3080, 1006},   {3903, 1007},   {3904, 1008},
    {4118, 1044},  {60001, 1045}, {80003, 1046}, {90002, 1037}, {90003, 1038},  {600001, 1033}, {700001, 1009},
    {700002, 1009}, {700003, 1010},
};
// Used for HTTP status 403. The same server code can mean another result here than under 400: 2009
// gives 1032 here and 1041 there, while 600001 gives 1033 in both. Keep the tables separate.
const RestErrorCodeMapping kRestForbiddenCodes[] = {
    {2001, 1014}, {2008, 1015}, {2009, 1032}, {2018, 1017}, {2024, 1018}, {2030, 1019}, {2032, 1020},
    {2033, 1021}, {2034, 1022}, {2035, 1023}, {2036, 1024}, {2040, 1025}, {2043, 1026}, {3080, 1027},
    {4101, 1028}, {4102, 1029}, {4103, 1030}, {4104, 1031}, {600001, 1033},
};

// The table's length is deduced from the argument, so rows can be added without updating a count.
// The first match wins; with the 400 table, 2030 gives 1002 and an unlisted code gives
// `otherwise`.
template <size_t N>
int32_t restMapErrorCode(const RestErrorCodeMapping (&table)[N], int32_t errorCode, int32_t otherwise) {
  for (const RestErrorCodeMapping& m : table) {
    if (m.errorCode == errorCode) return m.code;
  }
  return otherwise;
}

// Typed answer reading: a key of another JSON type counts as absent.
int32_t restReadInt(const KZPLAT::GenericMap& map, const char* key) {
  // The type is tested before the value is fetched, so a number sent as text, such as "5", reads
  // as 0.
  return map.getType(key) == KZPLAT::GenericMap::kTypeInteger ? static_cast<int32_t>(map.getInteger(key)) : 0;
}
// `absent` stands in for a missing key and for a value of another type alike; a present empty
// string stays empty.
std::string restReadText(const KZPLAT::GenericMap& map, const char* key, const char* absent = "") {
  return map.getType(key) == KZPLAT::GenericMap::kTypeString ? map.getString(key) : std::string(absent);
}
bool restReadBool(const KZPLAT::GenericMap& map, const char* key) {
  // Needs a real JSON true; the text "true" reads as false here.
  return map.getType(key) == KZPLAT::GenericMap::kTypeBoolean && map.getBoolean(key);
}
// Returns a reference, so `map` must outlive the result. The static empty map gives the absent
// case something lasting to refer to; a local one would be gone on return.
const KZPLAT::GenericMap& restReadObject(const KZPLAT::GenericMap& map, const char* key) {
  static const KZPLAT::GenericMap empty;
  return map.getType(key) == KZPLAT::GenericMap::kTypeObject ? map.getObject(key) : empty;
}

// Where an answer collects. A server that never stops sending would
// otherwise grow it until the transfer's time-out: past the cap the transfer
// ends as failed.
struct RestAnswerSink {
  std::string* answer;
  // Lets performRequest tell an answer over the cap from other failed transfers, since libcurl
  // reports just a write error.
  bool tooLong;
};

// libcurl hands over an answer in pieces, so this may run many times for one request and has to
// append.
size_t restWriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<RestAnswerSink*>(user);
  const size_t bytes = size * count;
  // Comparing with the room left avoids an overflowing sum. The subtraction cannot wrap, because
  // the answer starts empty and grows only after this test. With 1048000 bytes stored, 576 remain:
  // a piece of 576 fits and one of 577 is refused.
  if (bytes > RestAPI::kMaxAnswerBytes - sink->answer->size()) {
    sink->tooLong = true;
    return 0;  // anything other than `bytes` makes libcurl end the transfer
  }
  sink->answer->append(data, bytes);
  return bytes;
}

// Called by libcurl during every transfer, also while it waits for the
// server: a non-zero result ends the transfer.
int restProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Reads two atomics and takes no lock, so abortTransfers or close on another thread can reach a
  // transfer that is under way.
  return static_cast<const RestAPI*>(user)->transferAborted() ? 1 : 0;
}

// Points at the caller's body without copying it; the string has to stay unchanged until the
// transfer ends.
struct RestBodyReader {
  const std::string* body;
  size_t offset;
};

size_t restReadCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<RestBodyReader*>(user);
  // Hands out the smaller of what is left and what the buffer holds. A 100-byte body with a
  // 64-byte buffer goes out as 64, then 36, then 0, and 0 tells libcurl that the upload is
  // finished. An empty body gives 0 at once.
  const size_t n = std::min(reader->body->size() - reader->offset, size * count);
  if (n) memcpy(buffer, reader->body->data() + reader->offset, n);
  reader->offset += n;
  return n;
}

// libcurl's trace goes to the log at debug level, one line per line of it,
// with every security key in it masked. Bodies are not traced (they carry
// passwords); the curl program's own verbose mode shows none either.
int restTraceCallback(CURL*, curl_infotype type, char* data, size_t size, void*) {
  const char* marker = type == CURLINFO_TEXT ? "*" : type == CURLINFO_HEADER_IN ? "<" :
                       type == CURLINFO_HEADER_OUT ? ">" : nullptr;
  if (marker == nullptr) return 0;
  // The data has no terminating zero, so its size must be passed along. Masking comes before the
  // split into lines, so that what is logged below is already masked.
  const std::string text = maskCredentials(std::string(data, size));
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    // Header lines end in "\r\n"; the "\r" is cut off as well. The blank line that closes a header
    // block then has no length and is not logged.
    if (stop > start && text[stop - 1] == '\r') --stop;
    if (stop > start) {
      KZPLAT::log(kRestLogTag, KZPLAT::kLogDebug, "curl %s %.*s", marker, static_cast<int>(stop - start),
                  text.data() + start);
    }
    // Without a final newline `end` is the text's size, so `start` passes it and the loop stops.
    start = end + 1;
  }
  return 0;
}

}  // namespace

int32_t deviceTypeFromName(const std::string& name) {
  for (const RestDeviceTypeName& d : kRestDeviceTypes) {
    if (name == d.name) return d.type;
  }
  KZPLAT::log(kRestLogTag, KZPLAT::kLogError, "invalid device type %s", name.c_str());
  return 0;
}

// Not the inverse of deviceTypeFromName: "BROWSER" gives 3, but 3 comes back as "DESK".
// readLoginAnswer uses this for the part of the call uri after "@".
std::string deviceTypeName(int32_t type) {
  if (type == 1) return "SOFT";
  if (type == 2) return "HARD";
  return "DESK";
}

RestAPI::RestAPI(const std::string& server, const std::string& confCtrlServer, const std::string& confCtrlKey,
                 RestApiCallback* callback, KZPLAT::WorkQueue* workQueue)
    : _workQueue(workQueue),
      _server(server),
      _confCtrlServer(confCtrlServer),
      _confCtrlKey(confCtrlKey),
      _callback(callback) {
  // libcurl counts these calls, so each client's call is balanced by the curl_global_cleanup in
  // its destructor.
  curl_global_init(CURL_GLOBAL_ALL);
  _curl = curl_easy_init();
  if (_curl == nullptr) {
    KZPLAT::log(kRestLogTag, KZPLAT::kLogError, "init curl error");
    // Leaves _curl and _headers null, which the request methods test for and the destructor
    // accepts.
    return;
  }
  // "Expect:" with no value keeps libcurl from adding an Expect header.
  for (const char* header : {"Accept: *", "Charset: utf-8", "Expect:", "Content-Type:application/json",
                             "User-Agent: curl/7.51.0"}) {
    curl_slist* grown = curl_slist_append(_headers, header);
    // A failed append returns null and leaves the old list intact. Keeping _headers as it was
    // preserves the headers added so far and lets the destructor free them.
    if (grown == nullptr) break;
    _headers = grown;
  }
}

RestAPI::~RestAPI() {
  // Has to come first: a running task still uses the handle and the header list freed below.
  if (_workQueue) _workQueue->removeTasksOf(this);
  if (_curl) curl_easy_cleanup(_curl);
  // Freed after the handle, which holds a pointer to this list and no copy of it.
  curl_slist_free_all(_headers);
  curl_global_cleanup();
}

// ---- posting operations ----

void RestAPI::getExUserId(const std::string& extId, const std::string& displayName,
                          const std::string& externalUserId) {
  // `this` marks the task's owner, by which the destructor finds and drops it. With no work queue
  // nothing is posted and no callback follows.
  if (_workQueue) KZPLAT_POST(*_workQueue, true, this, &RestAPI::_getExUserId, extId, displayName, externalUserId);
}

void RestAPI::sdkLogin(const std::string& account, const std::string& password) {
  sdkLogin(std::string(), account, password);
}

void RestAPI::sdkLogin(const std::string& extId, const std::string& account, const std::string& password) {
  if (_workQueue) KZPLAT_POST(*_workQueue, true, this, &RestAPI::_sdkLogin, extId, account, password);
}

void RestAPI::sdkLogout() {
  if (_workQueue) KZPLAT_POST(*_workQueue, true, this, &RestAPI::_sdkLogout);
}

void RestAPI::logout() {
  if (_workQueue) KZPLAT_POST(*_workQueue, true, this, &RestAPI::_logout);
}

void RestAPI::getCallUrlInfo(const std::string& number, const std::string& password, _SDKCallMode callMode,
                             const std::string& displayName) {
  if (_workQueue) {
    KZPLAT_POST(*_workQueue, true, this, &RestAPI::_getCallUrlInfo, number, password, callMode, displayName);
  }
}

void RestAPI::validateCalleePassword(const RestGetCallUriResponse& response) {
  // Of this record only the number and password are sent to the server; the whole record comes
  // back through the callback on success.
  if (_workQueue) KZPLAT_POST(*_workQueue, true, this, &RestAPI::_validateCalleePassword, response);
}

// ---- stored records ----

RestLoginResponse RestAPI::getLoginResponse() const {
  // The copy to return is made before the lock is released, so a reader cannot see a half-replaced
  // record.
  KZPLAT::AutoLock lock(&_recordLock);
  return _loginResponse;
}

RestServerConfigResponse RestAPI::getServerConfig() const {
  KZPLAT::AutoLock lock(&_recordLock);
  return _serverConfig;
}

RestUserConfig RestAPI::getUserConfig() const {
  KZPLAT::AutoLock lock(&_recordLock);
  return _userConfig;
}

void RestAPI::abortTransfers() { _aborting = true; }

void RestAPI::resumeTransfers() { _aborting = false; }

// No method clears _closed, so resumeTransfers cannot bring a closed client back.
void RestAPI::close() { _closed = true; }

bool RestAPI::transferAborted() const { return _closed.load() || _aborting.load(); }

void RestAPI::setTimeoutsForTest(long connectMs, long transferMs) {
  _connectTimeoutMs = connectMs;
  _transferTimeoutMs = transferMs;
}

// ---- result codes ----

int32_t RestAPI::toRestApiCode(long httpStatus, const std::string& answer) {
  // Any 2xx status counts as success and the answer is not parsed, even if it holds an errorCode.
  if (httpStatus >= 200 && httpStatus <= 299) return 0;
  // No table lists -1, so an answer without an integer errorCode falls through to the general code
  // of its status. For example, 403 with errorCode 2030 gives 1019, and 403 with an empty answer
  // gives 1013.
  int32_t errorCode = -1;
  if (!answer.empty()) {
    const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(answer);
    if (map.getType("errorCode") == KZPLAT::GenericMap::kTypeInteger) {
      errorCode = static_cast<int32_t>(map.getInteger("errorCode"));
    }
  }
  switch (httpStatus) {
    case 400:
      return restMapErrorCode(kRestBadRequestCodes, errorCode, 1001);
    case 401:
      // Statuses 401 and 410 have one result each, whatever errorCode the answer holds.
      return 1012;
    case 403:
      return restMapErrorCode(kRestForbiddenCodes, errorCode, 1013);
    case 410:
      return 1011;
    default:
      return 1047;
  }
}

void RestAPI::notifyError(int32_t code) {
  // Result codes without a case of their own, transport failure 1000 included, are reported as 3.
  // As an example of the others, status 400 with errorCode 4118 becomes 1044 and reaches the host
  // as 7.
  int32_t error = 3;
  if (code == 1044) error = 7;
  else if (code == 1045) error = 1;
  else if (code == 1046) error = 6;
  if (_callback) _callback->onError(error);
}

// ---- answer readers ----

RestExUserIdResponse RestAPI::readExUserIdAnswer(const std::string& answer) {
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(answer);
  RestExUserIdResponse r;
  r.userProfileId = restReadInt(map, "userProfileId");
  r.userIdentifierId = restReadInt(map, "userIdentifierId");
  r.userName = restReadText(map, "userName");
  r.password = restReadText(map, "password");
  return r;
}

RestLoginResponse RestAPI::readLoginAnswer(const std::string& answer) {
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(answer);
  RestLoginResponse r;
  r.securityKey = restReadText(map, "securityKey");
  // Refers into `map`, as `profile` does below, so both are used only while the map is alive.
  const KZPLAT::GenericMap& device = restReadObject(map, "userDevice");
  r.userDeviceId = restReadInt(device, "id");
  r.userDeviceType = restReadInt(device, "type");
  const KZPLAT::GenericMap& profile = restReadObject(map, "userProfile");
  r.userProfileId = restReadInt(profile, "id");
  r.displayName = restReadText(profile, "displayName");
  // Built from the fields just read: profile 42 with device type 2 gives "42@HARD". If both are
  // missing, the result is "0@DESK".
  r.callUri = KZPLAT::intToString(r.userProfileId) + "@" + deviceTypeName(r.userDeviceType);
  return r;
}

RestServerConfigResponse RestAPI::readServerConfigAnswer(const std::string& answer) {
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(answer);
  RestServerConfigResponse r;
  r.accessServer = restReadText(map, "accessServer");
  r.conferenceControlUrl = restReadText(map, "conferenceControlUrl");
  return r;
}

RestUserConfig RestAPI::readUserConfigAnswer(const std::string& answer) {
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(answer);
  RestUserConfig r;
  // Both flags are expected as text. Exactly "true" switches one on; a JSON boolean or "TRUE"
  // leaves it off.
  r.enableBulkRoster = restReadText(map, "enableBulkRoster", "false") == "true";
  r.enableFaceDetect = restReadText(map, "enableFaceDetect", "false") == "true";
  r.mediaConfig = restReadText(map, "mediaConfig");
  return r;
}

void RestAPI::readCallUrlAnswer(const std::string& answer, RestGetCallUriResponse* response) {
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(answer);
  // Sets just these three fields; _getCallUrlInfo adds the number, call mode and password from its
  // own arguments.
  response->callUrl = restReadText(map, "callUrl");
  response->enablePwd = restReadBool(map, "enablePwd");
  response->displayName = restReadText(map, "displayName");
}

// ---- transfers ----

void RestAPI::prepareRequest(const std::string& url) {
  // Each request starts from a clean handle so that nothing of the previous
  // one (method, upload, read source) leaks into it; the reset keeps the
  // handle's open connections and caches.
  curl_easy_reset(_curl);
  // The reset clears this option too, so the list built in the constructor is attached again for
  // each request.
  curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, _headers);
  // libcurl copies the URL text, so the caller's string need not outlast this call.
  curl_easy_setopt(_curl, CURLOPT_URL, url.c_str());
  KZPLAT::applyCurlTlsTrust(_curl);
  // Without time-outs a server that never answers would hold the SDK queue
  // for ever. No signals: the transfer runs on a queue thread.
  curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(_curl, CURLOPT_CONNECTTIMEOUT_MS, _connectTimeoutMs.load());
  curl_easy_setopt(_curl, CURLOPT_TIMEOUT_MS, _transferTimeoutMs.load());
}

int32_t RestAPI::performRequest(const char* method, std::string* answer) {
  // Lives on the stack while the handle keeps its address. This is sound because the transfer ends
  // before this method returns and prepareRequest resets the handle before the next one.
  RestAnswerSink sink{answer, false};
  curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, restWriteCallback);
  curl_easy_setopt(_curl, CURLOPT_XFERINFOFUNCTION, restProgressCallback);
  curl_easy_setopt(_curl, CURLOPT_XFERINFODATA, this);
  // libcurl calls the progress callback only when this option is 0; without it a running transfer
  // could not be aborted.
  curl_easy_setopt(_curl, CURLOPT_NOPROGRESS, 0L);
  // Tested before the start as well, so an aborted or closed client opens no connection.
  const CURLcode res = transferAborted() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(_curl);
  // Tested ahead of `res`, because exceeding the cap also makes curl_easy_perform fail. This order
  // gives the more exact log line and discards the partial answer.
  if (sink.tooLong) {
    KZPLAT::log(kRestLogTag, KZPLAT::kLogError, "RestAPI::%s answer longer than %u bytes, dropped", method,
                static_cast<unsigned>(kMaxAnswerBytes));
    answer->clear();
    return kTransportFailure;
  }
  if (res != CURLE_OK) {
    KZPLAT::log(kRestLogTag, KZPLAT::kLogError, "curl_easy_perform() failed: %s", curl_easy_strerror(res));
    return kTransportFailure;
  }
  // libcurl writes a long through this pointer; a narrower type would be overrun.
  long status = 0;
  const CURLcode info = curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status);
  if (info != CURLE_OK) {
    KZPLAT::log(kRestLogTag, KZPLAT::kLogError, "curl_easy_getinfo() failed: %s", curl_easy_strerror(info));
    return kTransportFailure;
  }
  // libcurl treats an answer such as 404 as a completed transfer, so server refusals are
  // recognised here by their status.
  const int32_t code = toRestApiCode(status, *answer);
  if (code != 0) {
    KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "RestAPI::%s fail, restApiCode=%d, httpCode=%d, retStr='%s'", method,
                code, static_cast<int>(status), answer->c_str());
  }
  return code;
}

int32_t RestAPI::_httpGet(const std::string& url, std::string* answer) {
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "%s url=%s", "VeskSDK::RestAPI::_httpGet",
              maskCredentials(url).c_str());
  // Has to precede prepareRequest, which uses the handle without testing it.
  if (_curl == nullptr) return kTransportFailure;
  prepareRequest(url);
  curl_easy_setopt(_curl, CURLOPT_HTTPGET, 1L);
  return performRequest("_httpGet", answer);
}

int32_t RestAPI::_httpPut(const std::string& url, const std::string& body, std::string* answer) {
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "%s url=%s, body=%s", "VeskSDK::RestAPI::_httpPut",
              maskCredentials(url).c_str(), maskCredentials(body).c_str());
  if (_curl == nullptr) return kTransportFailure;
  prepareRequest(url);
  // Safe to keep on the stack, since performRequest blocks until the transfer is over.
  RestBodyReader reader{&body, 0};
  // An upload over HTTP is a PUT.
  curl_easy_setopt(_curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(_curl, CURLOPT_READFUNCTION, restReadCallback);
  curl_easy_setopt(_curl, CURLOPT_READDATA, &reader);
  // Announcing the size lets libcurl send a Content-Length, which is 0 for an empty body.
  curl_easy_setopt(_curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // The trace callback is called only in verbose mode. The next reset turns it off again, so GET
  // requests are not traced.
  curl_easy_setopt(_curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(_curl, CURLOPT_DEBUGFUNCTION, restTraceCallback);
  return performRequest("_httpPut", answer);
}

// ---- tasks ----

void RestAPI::_getExUserId(std::string extId, std::string displayName, std::string externalUserId) {
  static const char function[] = "VeskSDK::RestAPI::_getExUserId";
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "Enter %s", function);
  std::string url = "https://" + _server + kRestPathPrefix + "sdk/user?extId=" + extId +
                    "&displayName=" + urlEncode(displayName);
  if (!externalUserId.empty()) url += "&externalUserId=" + externalUserId;
  std::string answer;
  // A null body tells signUri that the request has none; an empty string would be signed
  // differently.
  const int32_t code = _httpGet(signUri(url, nullptr), &answer);
  RestExUserIdResponse response;
  if (code != 0) {
    notifyError(code);
  } else {
    response = readExUserIdAnswer(answer);
  }
  // Set on failure too, since the answer reader does not fill it. A failed look-up therefore gives
  // the host onError first, then this response with nothing but extId filled in.
  response.extId = extId;
  _callback->onGetExUserIdResponse(code, response);
}

void RestAPI::_sdkLogin(std::string extId, std::string account, std::string password) {
  static const char function[] = "VeskSDK::RestAPI::_sdkLogin";
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "Enter %s", function);
  KZPLAT::GenericMap body;
  body.setString("account", account);
  body.setString("password", password);
  // Gives 5, the table's number for "DESK".
  body.setInteger("deviceType", deviceTypeFromName("DESK"));
  body.setString("model", account + "Win");
  body.setString("deviceSn", account);
  body.setString("deviceDisplayName", "");
  // Serialised once, so that the text signed is the same text that is sent.
  const std::string json = KZPLAT::genericMapToJson(body);
  const std::string url = "https://" + _server + kSdkLoginPathPrefix + "sdk/login";
  std::string answer;
  const int32_t code = _httpPut(signUri(url, json.c_str()), json, &answer);
  if (code != 0) {
    KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "%s : fail %d", function, code);
    notifyError(code);
    // The record handed over is the one stored before this attempt: that of an earlier login, or
    // the initial one.
    _callback->onLoginResponse(code, _loginResponse);
    return;
  }
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "%s : success", function);
  {
    // Parsing is done before the lock is taken, so readers on other threads wait only for the
    // move. The block ends before the callback, which may then call getLoginResponse without
    // meeting a held lock.
    RestLoginResponse response = readLoginAnswer(answer);
    KZPLAT::AutoLock lock(&_recordLock);
    _loginResponse = std::move(response);
  }
  _callback->onLoginResponse(0, _loginResponse);
  // These run directly within the login task, after the host has heard of the login. One failing
  // does not stop the next, and each reads the security key stored above.
  _getServerConfig(true);
  _getUserConfig();
  _setDisplayName();
}

void RestAPI::_getServerConfig(bool primary) {
  static const char function[] = "VeskSDK::RestAPI::_getServerConfig";
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "Enter %s", function);
  std::string url = "https://" + _server;
  if (primary) {
    // The first form identifies the user by the security key alone; the fallback adds the user id.
    url += std::string(kRestPathPrefix) + "getServerConfig?securityKey=" + _loginResponse.securityKey;
  } else {
    url += kServerConfigFallbackPath + _loginResponse.securityKey + "&userId=" +
           KZPLAT::intToString(_loginResponse.userProfileId);
  }
  std::string answer;
  const int32_t code = _httpGet(signUri(url, nullptr), &answer);
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "%s retCode = %d", function, code);
  if (code != 0) {
    // Both forms failing is reported like a failed user configuration:
    // otherwise the host would believe itself logged in while no websocket
    // ever comes.
    if (primary) _getServerConfig(false);
    else notifyError(code);
    return;
  }
  {
    RestServerConfigResponse config = readServerConfigAnswer(answer);
    KZPLAT::AutoLock lock(&_recordLock);
    _serverConfig = std::move(config);
  }
  _callback->onServerConfigResponse(_serverConfig);
}

void RestAPI::_getUserConfig() {
  static const char function[] = "VeskSDK::RestAPI::_getUserConfig";
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "Enter %s", function);
  const std::string url = "https://" + _server + kRestPathPrefix + "user/" +
                          KZPLAT::intToString(_loginResponse.userProfileId) +
                          "/config?securityKey=" + _loginResponse.securityKey;
  std::string answer;
  const int32_t code = _httpGet(signUri(url, nullptr), &answer);
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "%s retCode = %d", function, code);
  if (code != 0) {
    notifyError(code);
    // The configuration stored earlier stays in place, and onUserConfigChanged is not called.
    return;
  }
  {
    const RestUserConfig config = readUserConfigAnswer(answer);
    KZPLAT::AutoLock lock(&_recordLock);
    _userConfig = config;
  }
  _callback->onUserConfigChanged(_userConfig);
}

void RestAPI::_setDisplayName() {
  static const char function[] = "VeskSDK::RestAPI::_setDisplayName";
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "Enter %s", function);
  KZPLAT::GenericMap field;
  field.setString("name", "displayName");
  field.setString("value", _loginResponse.displayName);
  KZPLAT::GenericMap body;
  // Wraps the single name/value pair in an array, giving
  // {"fields":[{"name":"displayName","value":"..."}]}.
  body.setObjectArray("fields", {field});
  const std::string json = KZPLAT::genericMapToJson(body);
  const std::string url =
      "https://" + _server + kRestPathPrefix + "userprofile/?securityKey=" + _loginResponse.securityKey;
  std::string answer;
  // A failure is only logged; the host gets no onError for it.
  if (_httpPut(signUri(url, json.c_str()), json, &answer) != 0) {
    KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "setDisplayName failed");
  }
}

void RestAPI::_logoutAs(const char* function, const char* resource) {
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "Enter %s", function);
  // `resource` carries its own trailing slash. For profile 42, "sdk/" gives ".../sdk/42/logout"
  // and "" gives ".../42/logout".
  const std::string url = "https://" + _server + kRestPathPrefix + resource +
                          KZPLAT::intToString(_loginResponse.userProfileId) +
                          "/logout?securityKey=" + _loginResponse.securityKey;
  std::string answer;
  // The PUT body is empty, yet signUri gets null: a present but empty body would give an empty
  // sign value. The outcome is logged and no callback follows.
  const int32_t code = _httpPut(signUri(url, nullptr), std::string(), &answer);
  if (code != 0) KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "%s : fail %d", function, code);
}

void RestAPI::_sdkLogout() { _logoutAs("VeskSDK::RestAPI::_sdkLogout", "sdk/"); }

void RestAPI::_logout() { _logoutAs("VeskSDK::RestAPI::_logout", ""); }

void RestAPI::_getCallUrlInfo(std::string number, std::string password, _SDKCallMode callMode, std::string displayName) {
  static const char function[] = "VeskSDK::RestAPI::_getCallUrlInfo";
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "Enter %s", function);
  const std::string url = "https://" + _server + kCallUrlPathPrefix + "callUrlInfo?securityKey=" +
                          _loginResponse.securityKey + "&number=" + number + "&areaCode=&version=v4";
  std::string answer;
  const int32_t code = _httpGet(signUri(url, nullptr), &answer);
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "%s retCode = %d, result=%s", function, code, answer.c_str());
  if (code != 0) {
    notifyError(code);
    // A failed look-up reaches the host through onError alone; onGetCallUriResponse is called only
    // on success.
    return;
  }
  RestGetCallUriResponse response;
  readCallUrlAnswer(answer, &response);
  // A name given by the caller replaces the server's; an empty one keeps what the answer supplied.
  if (!displayName.empty()) response.displayName = displayName;
  response.number = number;
  response.callMode = callMode;
  // Carried along because validateCalleePassword takes its number and password from this record.
  response.password = password;
  _callback->onGetCallUriResponse(0, response);
}

void RestAPI::_validateCalleePassword(RestGetCallUriResponse response) {
  static const char function[] = "VeskSDK::RestAPI::_validateCalleePassword";
  KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "Enter %s", function);
  KZPLAT::GenericMap body;
  body.setString("number", response.number);
  // The server's key is "passwd", while the record's field is called password.
  body.setString("passwd", response.password);
  const std::string json = KZPLAT::genericMapToJson(body);
  const std::string url = "https://" + _server + kRestPathPrefix + "cloudmeeting/validation?securityKey=" +
                          _loginResponse.securityKey;
  std::string answer;
  const int32_t code = _httpPut(signUri(url, json.c_str()), json, &answer);
  if (code != 0) {
    notifyError(code);
    return;
  }
  // Reached only on success, so the code is always 0; a refusal arrives through onError instead.
  _callback->onValidateCalleePasswordResponse(0, response);
}

void RestAPI::setChairman(const std::string& enterpriseId, const std::string& callUri,
                          const std::string& conferenceNo) {
  // Base, path and query stay apart because signUriWithHmac takes them separately. This request
  // uses the conference-control server and key, not the login's security key.
  const std::string base = "https://" + _confCtrlServer + kExternalPathPrefix;
  const std::string path = "conferenceControl/" + conferenceNo + "/mainImage";
  const std::string query = "enterpriseId=" + enterpriseId;
  std::string body;
  if (!callUri.empty()) {
    const size_t at = callUri.find('@');
    if (at == std::string::npos) {
      KZPLAT::log(kRestLogTag, KZPLAT::kLogWarning, "RestAPI::setChairman calluri(%s) is unnormal", callUri.c_str());
      return;
    }
    KZPLAT::GenericMap chairman;
    // For "42@HARD" the id comes from "42" and the type is 2. An unknown name after "@" is logged,
    // gives type 0 and is still sent.
    chairman.setInteger("id", KZPLAT::stringToInt(callUri.substr(0, at)));
    chairman.setInteger("type", deviceTypeFromName(callUri.substr(at + 1)));
    body = KZPLAT::genericMapToJson(chairman);
  } else {
    KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "RestAPI::setChairman calluri is empty, cancel current chairman mode");
  }
  // An empty call uri leaves `body` empty, and that empty body is what gets signed and sent to
  // cancel the chairman.
  const std::string url = signUriWithHmac(base, path, query.c_str(), body.c_str(), _confCtrlKey);
  std::string answer;
  if (_httpPut(url, body, &answer) != 0) {
    KZPLAT::log(kRestLogTag, KZPLAT::kLogInfo, "RestAPI::setChairman failed");
  }
}

}  // namespace VeskSDK
