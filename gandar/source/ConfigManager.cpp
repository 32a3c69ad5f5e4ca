/*
 * Merges the service's JSON settings into three places: this object's fields, one set of
 * process-wide values, and the caller's UserInfo. setConfigContent does the main work, and
 * checkPendingConfig feeds it a text parked earlier. A key that is absent or of the wrong type
 * leaves the earlier value standing, so configurations add up instead of starting afresh. The
 * process-wide values are shared by every ConfigManager, and with no lock they rely on all use
 * staying on one queue.
 */
#include "gandar/source/ConfigManager.h"

#include "gandar/source/GanController.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/Transformer.h"
#include "gandar/source/UserInfo.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kConfigTag = "GD";
const char* const kSigVersion = "2.1";

// These initial values hold until a configuration or setter replaces them, and they are what
// resetProcessValuesForTest restores by assigning a new struct.
struct ConfigProcessValues {
  std::vector<std::string> serviceNumbers;
  std::string sdpAppend;
  int32_t orientation = 0;
  bool supportMultipleCall = false;
  std::string engineVersion = "2";
  std::string cryptoSuite = "AES_CM_128_HMAC_SHA1_80";
  bool featureFlag = false;
};

ConfigProcessValues& configProcessValues() {
  // Built on the first call, so it is ready whatever the order in which other static objects are
  // set up.
  static ConfigProcessValues values;
  return values;
}

// The text up to and including the first "::"; "" when there is none.
std::string configIpv6Prefix(const std::string& address) {
  // The + 2 keeps the "::" itself: in "a:b::c" it is found at 3, and five characters give "a:b::".
  const size_t at = address.find("::");
  return at == std::string::npos ? std::string() : address.substr(0, at + 2);
}

// On false, out is untouched. Callers can therefore load it with the current value first and
// ignore the result.
bool configGetString(const KZPLAT::GenericMap& map, const char* key, std::string& out) {
  if (map.getType(key) != KZPLAT::GenericMap::kTypeString) return false;
  out = map.getString(key);
  return true;
}

}  // namespace

ConfigManager::ConfigManager(GanController* controller) : _controller(controller) {}

std::vector<std::string> ConfigManager::getServiceNumbers() { return configProcessValues().serviceNumbers; }
std::string ConfigManager::getSdpAppend() { return configProcessValues().sdpAppend; }
int32_t ConfigManager::getOrientation() { return configProcessValues().orientation; }
void ConfigManager::setOrientation(int32_t orientation) { configProcessValues().orientation = orientation; }
bool ConfigManager::isSupportMultipleCall() { return configProcessValues().supportMultipleCall; }
std::string ConfigManager::getEngineVersion() { return configProcessValues().engineVersion; }
std::string ConfigManager::getCryptoSuite() { return configProcessValues().cryptoSuite; }
bool ConfigManager::getFeatureFlag() { return configProcessValues().featureFlag; }
void ConfigManager::resetProcessValuesForTest() { configProcessValues() = ConfigProcessValues(); }

void ConfigManager::setConfigContent(std::string json, UserInfo* userInfo) {
  const char* const fn = "Gandar::ConfigManager::setConfigContent";
  KZPLAT::log(kConfigTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 2);
  if (json.empty()) {
    KZPLAT::log(kConfigTag, KZPLAT::kLogWarning, "%s, configuration data is empty!", fn);
    return;
  }
  // The service's text is outside input: anything but an object is refused
  // whole rather than half-applied.
  if (!KZPLAT::isJsonObjectText(json)) {
    KZPLAT::log(kConfigTag, KZPLAT::kLogWarning, "%s, configuration data is not a JSON object!", fn);
    return;
  }
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(json);
  ConfigProcessValues& values = configProcessValues();
  // Working copies start from the current values, so a key the service leaves out keeps what was
  // there.
  std::string uri = _uri;
  std::string number = _number;
  std::string displayName = _displayName;
  int32_t callMode = _callMode;
  std::string siteCode = _siteCode;
  std::string sdpAppend = values.sdpAppend;

  configGetString(map, "uri", uri);
  configGetString(map, "number", number);
  configGetString(map, "displayName", displayName);
  // Shared by several keys below; it is read only after configGetString returned true, so text
  // left from an earlier key is never used.
  std::string text;
  if (configGetString(map, "serviceNumber", text)) {
    // The piece after the last comma always counts: "a,b," gives three
    // entries, "" one empty entry.
    values.serviceNumbers.clear();
    size_t start = 0;
    // For "a,b" the comma at 1 yields "a" and moves start to 2; no further comma is found, so "b"
    // is added after the loop. Blanks are not trimmed.
    for (size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
      values.serviceNumbers.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    values.serviceNumbers.push_back(text.substr(start));
  }
  if (configGetString(map, "callMode", text)) callMode = Transformer::getCallModeFromStr(text);
  // The type must match exactly: a number sent as a string is ignored.
  if (map.getType("feccOri") == KZPLAT::GenericMap::kTypeInteger) {
    values.orientation = static_cast<int32_t>(map.getInteger("feccOri"));
  }
  configGetString(map, "sdpAppend", sdpAppend);
  if (map.getType("supportMultipleCall") == KZPLAT::GenericMap::kTypeBoolean) {
    values.supportMultipleCall = map.getBoolean("supportMultipleCall");
  }
  if (configGetString(map, "cloudIPAddress", text)) {
    const std::string prefix = configIpv6Prefix(text);
    // An address without "::" does not clear a prefix learned earlier.
    if (!prefix.empty()) _cloudIPv6Prefix = prefix;
  }
  configGetString(map, "siteCode", siteCode);

  _uri = uri;
  _number = number;
  _displayName = displayName;
  _callMode = callMode;
  _siteCode = siteCode;
  // Needs the fields assigned above, since it copies from them, and must run before
  // updateGanStack, which passes the user info on to a running stack.
  updateUserInfo(userInfo);
  if (_controller != nullptr) {
    if (GanRetransmitMgr* delivery = _controller->getRetransmitMgr()) delivery->updateCfg(map);
    _controller->updateGanStack();
  }
  // Stored last, so code run by updateCfg or updateGanStack still gets the former text from
  // getSdpAppend, while the service numbers and orientation are already new.
  values.sdpAppend = sdpAppend;
}

void ConfigManager::forceUpdateSettings(std::string json) {
  const char* const fn = "Gandar::ConfigManager::forceUpdateSettings";
  KZPLAT::log(kConfigTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 2);
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(json);
  std::string address;
  if (!configGetString(map, "cloudIPAddress", address)) return;
  const std::string prefix = configIpv6Prefix(address);
  if (prefix.empty()) return;
  KZPLAT::log(kConfigTag, KZPLAT::kLogInfo, "%s, forceUpdateSettings update cloudIPv6Prefix: from %s to %s", fn,
              _cloudIPv6Prefix.c_str(), prefix.c_str());
  // Neither the user info nor the stack is refreshed; the new prefix takes effect with the next
  // synthesizeIpv6Address.
  _cloudIPv6Prefix = prefix;
}

void ConfigManager::checkPendingConfig(UserInfo* userInfo) {
  const char* const fn = "Gandar::ConfigManager::checkPendingConfig";
  KZPLAT::log(kConfigTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  // Taken before it is applied: a text parked while it applies is newer and
  // stays parked.
  std::string pending;
  pending.swap(_pendingConfig);
  // The parked text is already gone by now, so one that setConfigContent refuses is not tried
  // again.
  if (!pending.empty()) setConfigContent(std::move(pending), userInfo);
}

void ConfigManager::updateUserInfo(UserInfo* userInfo) {
  const char* const fn = "Gandar::ConfigManager::updateUserInfo";
  KZPLAT::log(kConfigTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  if (userInfo == nullptr) return;
  userInfo->setUri(_uri);
  userInfo->setNumber(_number);
  userInfo->setDisplayName(_displayName);
  userInfo->setEngineVersion(configProcessValues().engineVersion);
  userInfo->setCallMode(_callMode);
  // setLocalIpAddr only stores the address, so a change reaches the user record when this method
  // next runs.
  userInfo->setLocalIpAddr(_localIpAddr);
  userInfo->setSigVersion(kSigVersion);
  userInfo->setSiteCode(_siteCode);
}

void ConfigManager::setFeatureFlag(int32_t featureId, bool flag) {
  if (featureId == 0) configProcessValues().featureFlag = flag;
}

void ConfigManager::setConfigId(int32_t configId, const std::string& value, UserInfo* userInfo) {
  if (configId == 0) {
    configProcessValues().engineVersion = value;
    // Written to the record at once, because updateUserInfo is not run here. The crypto suite is
    // not part of the record, and other ids change nothing.
    if (userInfo != nullptr) userInfo->setEngineVersion(value);
  } else if (configId == 1) {
    configProcessValues().cryptoSuite = value;
  }
}

std::string ConfigManager::synthesizeIpv6Address(const std::string& address) const {
  // All three conditions are needed; otherwise the address is returned as it came. A result made
  // here is no longer plain IPv4, so passing it in again does not add the prefix twice.
  if (_cloudIPv6Prefix.empty() || !Transformer::isIpv6Address(_localIpAddr) || !Transformer::isIpv4Address(address)) {
    return address;
  }
  // Plain joining is enough, because IPv6 notation allows the last 32 bits to be written as dotted
  // IPv4.
  return _cloudIPv6Prefix + address;
}

}  // namespace Gandar
