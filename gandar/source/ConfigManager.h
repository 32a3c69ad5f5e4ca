#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanController;
class UserInfo;

// What the conferencing service tells the signalling library about the
// local user and the service (the server configuration, JSON), the current
// local address, and the process-wide settings that the call manager and the
// call objects read.
//
// Threading: no lock. The object and the process-wide values are used only
// on the signalling host queue (the service queue).
class ConfigManager : public KZPLAT::NoCopy {
 public:
  // `controller` (not owned, may be null) receives the delivery settings of
  // each configuration and re-applies the user info to a running stack.
  explicit ConfigManager(GanController* controller = nullptr);

  // Applies a server configuration and copies it into `userInfo` (may be
  // null). Text that does not parse as a JSON object changes nothing.
  void setConfigContent(std::string json, UserInfo* userInfo);
  // Applies forced settings: only "cloudIPAddress" is read.
  void forceUpdateSettings(std::string json);
  // Parks a configuration that arrived while calls exist; the latest wins.
  void setPendingConfig(const std::string& json) { _pendingConfig = json; }
  const std::string& getPendingConfig() const { return _pendingConfig; }
  // Applies the parked configuration, if any, and clears it.
  void checkPendingConfig(UserInfo* userInfo);
  // Copies the configuration into `userInfo`; a null record changes nothing.
  void updateUserInfo(UserInfo* userInfo);
  // Feature 0 sets the process-wide flag; other ids are ignored.
  void setFeatureFlag(int32_t featureId, bool flag);
  // Id 0: engine version text (also into `userInfo`); id 1: crypto suite.
  void setConfigId(int32_t configId, const std::string& value, UserInfo* userInfo);
  void setLocalIpAddr(const std::string& address) { _localIpAddr = address; }
  std::string getLocalIpAddr() const { return _localIpAddr; }
  // With a prefix configured, an IPv6 local address and a dotted IPv4
  // `address`: the prefix followed by the address (NAT64); else `address`.
  std::string synthesizeIpv6Address(const std::string& address) const;

  std::string getUri() const { return _uri; }
  std::string getNumber() const { return _number; }
  std::string getDisplayName() const { return _displayName; }
  int32_t getCallMode() const { return _callMode; }
  std::string getCloudIPv6Prefix() const { return _cloudIPv6Prefix; }
  std::string getSiteCode() const { return _siteCode; }

  // Process-wide values, read by the call manager and the call objects.
  static std::vector<std::string> getServiceNumbers();
  static std::string getSdpAppend();
  static int32_t getOrientation();
  static void setOrientation(int32_t orientation);
  static bool isSupportMultipleCall();
  static std::string getEngineVersion();
  static std::string getCryptoSuite();
  static bool getFeatureFlag();
  // Test seam: every process-wide value back at its initial value.
  static void resetProcessValuesForTest();

 private:
  GanController* _controller;
  std::string _uri;
  std::string _number;
  std::string _displayName;
  int32_t _callMode = 0;
  std::string _cloudIPv6Prefix;
  std::string _siteCode;
  std::string _localIpAddr;
  std::string _pendingConfig;
};

}  // namespace Gandar
