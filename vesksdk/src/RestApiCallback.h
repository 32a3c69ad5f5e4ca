#pragma once

// The records the REST client fills from server answers and the interface
// through which it reports them.

#include <cstdint>
#include <string>

#include "vesksdk/include/VeskSDK.h"

namespace VeskSDK {

// Filled by a successful login; kept until the next one.
struct RestLoginResponse {
  int32_t userProfileId = 0;   // "id" of the answer's "userProfile"
  int32_t userDeviceId = 0;    // "id" of "userDevice"
  int32_t userDeviceType = 0;  // "type" of "userDevice"
  std::string callUri;         // userProfileId "@" deviceTypeName(userDeviceType)
  std::string displayName;     // "displayName" of "userProfile"
  std::string securityKey;     // "securityKey"
};

struct RestServerConfigResponse {
  std::string accessServer;
  std::string conferenceControlUrl;
};

struct RestUserConfig {
  bool enableBulkRoster = false;
  bool enableFaceDetect = false;
  // "mediaConfig": the server's media settings for this user (a JSON object
  // text, such as the transport choice), handed to the service as it stands;
  // empty when the answer has none.
  std::string mediaConfig;
};

struct RestExUserIdResponse {
  int32_t userIdentifierId = 0;
  int32_t userProfileId = 0;
  std::string userName;
  std::string password;
  std::string extId;  // the external id that was looked up
};

struct RestGetCallUriResponse {
  std::string number;  // the dialled number as sent
  std::string callUrl;
  // The host's call mode, carried through unchanged.
  _SDKCallMode callMode = 0;
  bool enablePwd = false;  // the meeting needs a password
  std::string password;    // the password the host gave with the call
  std::string displayName;
};

// Implemented by the SDK object. Every operation is called on the REST
// client's work queue thread, inside the task of the request; records are
// copies the receiver keeps.
class RestApiCallback {
 public:
  virtual void onGetExUserIdResponse(int32_t code, RestExUserIdResponse response) = 0;
  virtual void onLoginResponse(int32_t code, RestLoginResponse response) = 0;
  virtual void onServerConfigResponse(RestServerConfigResponse response) = 0;
  virtual void onUserConfigChanged(RestUserConfig config) = 0;
  // The code is always 0: only successful look-ups are reported here.
  virtual void onGetCallUriResponse(int32_t code, RestGetCallUriResponse response) = 0;
  // The code is always 0: a refused password is reported through onError.
  virtual void onValidateCalleePasswordResponse(int32_t code, RestGetCallUriResponse response) = 0;
  // Error number 1, 3, 6 or 7 (RestAPI::notifyError).
  virtual void onError(int32_t error) = 0;

 protected:
  ~RestApiCallback() = default;
};

}  // namespace VeskSDK
