#pragma once

#include <cstdint>
#include <string>

namespace Gandar {

// The local identity that the signalling stack and the call objects use. The
// controller owns the one record, the configuration fills it, and the call
// manager hands it to the stack. Used on the signalling host queue only.
class UserInfo {
 public:
  std::string getUri() const { return _uri; }
  void setUri(const std::string& uri) { _uri = uri; }
  std::string getNumber() const { return _number; }
  void setNumber(const std::string& number) { _number = number; }
  std::string getDisplayName() const { return _displayName; }
  void setDisplayName(const std::string& displayName) { _displayName = displayName; }
  std::string getSigVersion() const { return _sigVersion; }
  void setSigVersion(const std::string& sigVersion) { _sigVersion = sigVersion; }
  std::string getEngineVersion() const { return _engineVersion; }
  void setEngineVersion(const std::string& engineVersion) { _engineVersion = engineVersion; }
  int32_t getCallMode() const { return _callMode; }
  void setCallMode(int32_t callMode) { _callMode = callMode; }
  std::string getLocalIpAddr() const { return _localIpAddr; }
  void setLocalIpAddr(const std::string& localIpAddr) { _localIpAddr = localIpAddr; }
  std::string getSiteCode() const { return _siteCode; }
  void setSiteCode(const std::string& siteCode) { _siteCode = siteCode; }

 private:
  std::string _uri;
  std::string _number;
  std::string _displayName;
  std::string _sigVersion;
  std::string _engineVersion;
  int32_t _callMode = 0;
  std::string _localIpAddr;
  std::string _siteCode;
};

}  // namespace Gandar
