// The provider's settings tasks: a new settings text goes into the settings
// store, and the components that keep their own copies are refreshed from
// the whole store. Everything runs on "KZSRV_PROC".

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "kzplat/src/EventReport.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/common/KZServiceProvider.h"
#include "service/src/common/KZServiceProviderSettingsText.h"
#include "service/src/conference/DualStreamClientManager.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {

namespace {

constexpr const char* kSettingsTag = "KZSRV";
// The device type whose capture gets the engine's dummy consumer.
constexpr int32_t kDummyCaptureSysType = 4;

// Looks for the key alone, so a key counts even when its value is empty or of an unexpected kind.
bool mapHasAny(const KZPLAT::GenericMap& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (map.hasKey(key)) return true;
  }
  return false;
}

// The map's text for the key; a member of another kind counts as absent.
bool mapText(const KZPLAT::GenericMap& map, const char* key, std::string* text) {
  // On false the output keeps what it held before, so a caller can start with an empty string and
  // skip the result check, as applySettingsTask does for forceSite.
  if (!map.hasKey(key) || map.getType(key) != KZPLAT::GenericMap::kTypeString) return false;
  *text = map.getString(key);
  return true;
}

}  // namespace

namespace providersettings {

std::string unescapeQuotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to pair with and is copied like any other character.
    // Three backslashes and a quote become two backslashes and a quote: the first two are consumed
    // as a pair, and the third then belongs to the quote.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      // An escaped backslash stays as it is, so the quote after it keeps its meaning.
      if (text[i + 1] == '\\') out.push_back('\\');
      out.push_back(text[i + 1]);
      // Steps over the second character of the pair; otherwise the second backslash of a pair
      // would be examined again and could swallow the quote after it.
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

int64_t leadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  // The post-increment compares the sign and steps over it at once. A second sign is not a digit,
  // so "--5" gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  constexpr int64_t kLimit = std::numeric_limits<int32_t>::max();
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Clamping after each digit keeps the value at 2147483648 or less, so the next multiplication
    // by ten fits in 64 bits however long the digit run is. "99999999999" gives 2147483648, and
    // with a minus sign -2147483648.
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), kLimit + 1);
  }
  return negative ? -value : value;
}

// A ceiling of 2048 becomes 2097152, so with a limit of 1500000 the result is 1500000. The 64-bit
// product matters from a ceiling of 4194304 on, where 32 bits would wrap to 0. A zero in either
// argument is the smaller value and gives 0.
int32_t dbaLimit(uint32_t ceilingRate, uint32_t limit) {
  const uint64_t smaller = std::min<uint64_t>(uint64_t{ceilingRate} * 1024u, limit);
  return static_cast<int32_t>(std::min<uint64_t>(smaller, std::numeric_limits<int32_t>::max()));
}

// Only the exact texts "1" and "true" switch the flag on, and it is written as the text "true",
// not as a JSON boolean.
std::string buildSdpAppend(const std::string& forceSite, const std::string& enableNewRtp) {
  KZPLAT::GenericMap object;
  if (!forceSite.empty()) object.setString("forceSite", forceSite);
  if (enableNewRtp == "1" || enableNewRtp == "true") object.setString("useNewRtp", "true");
  // The writer lists texts by key, which puts forceSite before useNewRtp.
  return object.size() == 0 ? std::string() : KZPLAT::genericMapToJson(object);
}

}  // namespace providersettings

// Two sources are read here: map holds just the top level of this text, while settings is the
// whole store after the text has gone in. The map mostly decides whether a component needs a
// refresh and the store mostly supplies the values, so a text with one changed key still refreshes
// its component with the full set.
void KZServiceProvider::applySettingsTask(std::string json) {
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(json);
  if (_config.sysType == kDummyCaptureSysType) {
    if (KZME::VideoCaptureSink* sink = KZME::getVideoCaptureSink(0, 0)) sink->enableDummyRequest(true);
  }

  settings.loadFromJson(json);
  // Taken before mediaConfig can overwrite it; the check after that load puts it back when the
  // store then reads 0. With "4" in the outer text and "0" in mediaConfig, the store ends up with
  // "4" again.
  const std::string maxRecvVideo = settings.getString("maxRecvVideo");

  const std::string socksIp = settings.hasKey("SocksProxyIp") ? settings.getString("SocksProxyIp") : std::string();
  // The empty case switches the proxy off explicitly, so clearing SocksProxyIp undoes a proxy set
  // by an earlier text.
  if (!socksIp.empty()) {
    KZPLAT::RTCSocket::RTCSocketFactory::getInstance().setSocksProxy(true, socksIp, settings.get<int>("SocksProxyPort"),
                                                          settings.getString("SocksProxyUserName"),
                                                          settings.getString("SocksProxyPassword"));
  } else {
    KZPLAT::RTCSocket::RTCSocketFactory::getInstance().setSocksProxy(false, std::string(), 0, std::string(), std::string());
  }

  std::string nested;
  // The member is a JSON text carried as a string, and its quotes can still be escaped after the
  // outer parse, so that level is removed before the text is loaded.
  if (mapText(map, "mediaConfig", &nested)) {
    const std::string text = providersettings::unescapeQuotes(nested);
    KZPLAT::log(kSettingsTag, KZPLAT::kLogInfo, "SProvider: applySetting mediaconfig %s", text.c_str());
    settings.loadFromJson(text);
    if (settings.get<int>("maxRecvVideo") == 0) settings.set("maxRecvVideo", maxRecvVideo);
  }
  // Loaded last, after mediaConfig; the zero check on maxRecvVideo is not repeated for it.
  if (mapText(map, "RemoteSDKConfig", &nested)) {
    const std::string text = providersettings::unescapeQuotes(nested);
    KZPLAT::log(kSettingsTag, KZPLAT::kLogInfo, "SProvider: applySetting RemoteSDKConfig %s", text.c_str());
    settings.loadFromJson(text);
  }

  // Has to follow all the loads, because a cap and the value it limits can arrive in different
  // texts, and has to precede the reloads below so that they come after the capped values are
  // stored.
  applyVideoCaps();

  if (mapHasAny(map, {"uri", "userId", "deviceId", "displayName", "KEY_SW_VERSION", "KEY_DEVICE_MODEL"})) {
    const std::string uri = settings.getString("uri");
    const std::string userId = settings.getString("userId");
    const std::string deviceId = settings.getString("deviceId");
    const std::string displayName = settings.getString("displayName");
    const std::string version = settings.getString("KEY_SW_VERSION");
    const std::string model = settings.getString("KEY_DEVICE_MODEL");
    const std::string deviceType = settings.hasKey("deviceType") ? settings.getString("deviceType") : std::string();
    KZPLAT::log(kSettingsTag, KZPLAT::kLogInfo, "EPEventParam: uri=%s, usrId=%s, displayName=%s", uri.c_str(),
                userId.c_str(), displayName.c_str());
    KZPLAT::EventReportManager& reports = KZPLAT::EventReportManager::getInstance();
    // Starting from the current parameters keeps the fields that are not assigned here.
    KZPLAT::EventReportManagerParam param = reports.getParam();
    const size_t at = uri.find('@');
    // For "100@ABC" the type is "ABC", and without an '@' it is the whole uri. The stored
    // deviceType is used only when this leaves nothing, as with an empty uri or one that ends in
    // '@'.
    param.deviceType = at == std::string::npos ? uri : uri.substr(at + 1);
    if (param.deviceType.empty()) param.deviceType = deviceType;
    param.deviceId = deviceId.empty() ? userId : deviceId;
    param.displayName = displayName;
    param.softwareVersion = version;
    param.deviceModel = model;
    reports.init(param);
    KZPLAT::log(kSettingsTag, KZPLAT::kLogInfo, "EPEvnetParam: deviceType=%s, deviceId=%s, displayName=%s, deviceModel=%s",
                param.deviceType.c_str(), param.deviceId.c_str(), param.displayName.c_str(), param.deviceModel.c_str());
  }

  // RemoteSDKConfig is in the list because rates inside that nested text are invisible to a test
  // of top-level keys.
  if (mapHasAny(map, {"KEY_DBA_DOWN_LINK_LIMIT", "KEY_DBA_UP_LINK_LIMIT", "RemoteSDKConfig", "upLinkCeilingRate",
                      "downLinkCeilingRate"})) {
    const int32_t up = providersettings::dbaLimit(settings.get<unsigned int>("upLinkCeilingRate"),
                                                  settings.get<unsigned int>("KEY_DBA_UP_LINK_LIMIT"));
    const int32_t down = providersettings::dbaLimit(settings.get<unsigned int>("downLinkCeilingRate"),
                                                    settings.get<unsigned int>("KEY_DBA_DOWN_LINK_LIMIT"));
    _conferenceManager->updateDBAParam(up, down);
  }

  std::string language;
  if (mapText(map, "LanguageType", &language)) _conferenceManager->setLanguageType(language);
  if (map.hasKey("deviceSubType")) {
    const std::string subType = settings.getString("deviceSubType");
    _conferenceManager->setDeviceSubType(subType);
    KZPLAT::log(kSettingsTag, KZPLAT::kLogInfo, "set vesk sub type: %s", subType.c_str());
  }
  // The codec resource manager is optional, while the conference manager is used without a check
  // and must exist before this task runs.
  if (_codecResourceManager) _codecResourceManager->reloadSettings(false);
  if (mapHasAny(map, {"layoutMode", "screenNum", "maxRecvVideo", "layoutUIResource", "toggleCustomLayout",
                      "uiNeedRoster"})) {
    _conferenceManager->reloadLayoutSettings();
  }
  // Tested against the store, so once AESMethod is stored the suite is set again with each later
  // text.
  if (settings.hasKey("AESMethod")) _conferenceManager->setCryptoSuite(settings.getString("AESMethod"));

  // The site comes from this text alone, but enableNewRtp is remembered by the store. A text
  // without forceSite therefore yields additions without a site.
  std::string forceSite;
  mapText(map, "forceSite", &forceSite);
  const std::string newRtp = settings.hasKey("enableNewRtp") ? settings.getString("enableNewRtp") : std::string();
  map.setString("sdpAppend", providersettings::buildSdpAppend(forceSite, newRtp));

  // The stored values are in hundredths: 150 is passed on as 1.5.
  if (settings.hasKey("outDRCGain") || settings.hasKey("outDRCLimit")) {
    const float gain = settings.get<float>("outDRCGain") / 100.0f;
    const float limit = settings.get<float>("outDRCLimit") / 100.0f;
    KZPLAT::log(kSettingsTag, KZPLAT::kLogInfo, "set outdrcparam, gain %f, limit %f", gain, limit);
    KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, this, &KZServiceProvider::setAudioOutDRCParam, gain, limit);
  }

  // Sends this text's own top level plus sdpAppend, not the store, so values capped or merged from
  // the nested texts do not show up here outside their original members.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setConfigure,
                       KZPLAT::genericMapToJson(map));
}

// In each call the first key names the cap and the second the value it limits. The result is
// written back to the store under the second key.
void KZServiceProvider::applyVideoCaps() {
  capFrameRateSetting("maxFrameRateTx", "pvtxFrameRate");
  capFrameRateSetting("maxFrameRateRx", "pvrxFrameRate");
  capFrameRateSetting("maxFrameRateCVTx", "cvtxFrameRate");
  capFrameRateSetting("maxFrameRateCVTx", "cvrxFrameRate");
  capResolutionSetting("maxResolutionTx", "pvtxResolution");
  capResolutionSetting("maxResolutionRx", "pvrxResolution");
  capResolutionSetting("maxResolutionCVTx", "cvtxResolution");
  capResolutionSetting("maxResolutionCVRx", "cvrxResolution");
}

// A cap that is missing, empty or "0" means no cap. A limited value that is missing, empty or "0"
// takes over the cap's text as it is.
void KZServiceProvider::capFrameRateSetting(const std::string& capKey, const std::string& cappedKey) {
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  if (!settings.hasKey(capKey)) return;
  const std::string cap = settings.getString(capKey);
  if (cap.empty() || cap == "0") return;
  const float capValue = std::strtof(cap.c_str(), nullptr);
  const std::string capped = settings.hasKey(cappedKey) ? settings.getString(cappedKey) : std::string();
  if (capped.empty() || capped == "0") {
    settings.set(cappedKey, cap);
    return;
  }
  // The margin of 0.1 absorbs float noise and tiny differences: with a cap of "30", a value of
  // "30.05" stays, while "60" is replaced by "30".
  if (std::strtof(capped.c_str(), nullptr) - capValue > 0.1f) settings.set(cappedKey, cap);
}

void KZServiceProvider::capResolutionSetting(const std::string& capKey, const std::string& cappedKey) {
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  if (!settings.hasKey(capKey)) return;
  const std::string cap = settings.getString(capKey);
  if (cap.empty()) return;
  const std::string capped = settings.hasKey(cappedKey) ? settings.getString(cappedKey) : std::string();
  if (capped.empty()) {
    settings.set(cappedKey, cap);
    return;
  }
  // Only the number before the first '_' is compared, or the whole text if there is none. A cap of
  // "1280_720" against "1920_1080" compares 1280 with 1920 and replaces the whole value; equal
  // widths leave it alone.
  const int64_t capWidth = providersettings::leadingInteger(cap.substr(0, cap.find('_')));
  const int64_t cappedWidth = providersettings::leadingInteger(capped.substr(0, capped.find('_')));
  if (capWidth < cappedWidth) settings.set(cappedKey, cap);
}

void KZServiceProvider::doSetDualStreamSupport(bool support) {
  KZPLAT::log(kSettingsTag, KZPLAT::kLogInfo, "SProvider: eanble dual stream support (%d)", support);
  _dualStreamClientManager->setDualStreamSupport(support);
  // Stored before the reload below, so that the layout is refreshed with the new flag already in
  // place.
  SDKSettingsManager::getInstance().settings().set("streamContentEnabled", support);
  _conferenceManager->reloadLayoutSettings();
}

void KZServiceProvider::doSetLayoutConfig(LayoutMode mode, std::vector<UILaoyoutResource> resources) {
  KZPLAT::log(kSettingsTag, KZPLAT::kLogDebug, "SProvider: set layout config, uiResources.size: %d",
              static_cast<int32_t>(resources.size()));
  // Mode and resource ids must both be stored before the two reloads at the end; a reload placed
  // between them could pair the new mode with the old resources.
  KZServiceSettings::setLayoutMode(SDKSettingsManager::getInstance().settings(), "layoutMode",
                                   static_cast<int32_t>(mode));
  std::vector<int32_t> ids;
  ids.reserve(resources.size());
  for (const UILaoyoutResource& resource : resources) ids.push_back(static_cast<int32_t>(resource.resourceId));
  KZServiceSettings::setUIResources(ids);
  if (_codecResourceManager) _codecResourceManager->reloadSettings(false);
  _conferenceManager->reloadLayoutSettings();
}

}  // namespace KZSERVICE
