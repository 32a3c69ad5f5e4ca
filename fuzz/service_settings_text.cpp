// Arbitrary bytes as a settings text, through the steps of the provider's
// settings application that read it: the generic map, the two nested texts
// unescaped and loaded into the settings store, the resolution widths and
// the offer additions written back as JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kzplat/src/GenericMap.h"
#include "service/src/common/KZServiceProviderSettingsText.h"
#include "service/src/util/SDKSettingsManager.h"

namespace {

void sstCheck(bool ok) {
  if (!ok) std::abort();
}

void sstNested(const KZPLAT::GenericMap& map, const char* key) {
  if (map.getType(key) != KZPLAT::GenericMap::kTypeString) return;
  const std::string text = map.getString(key);
  const std::string unescaped = KZSERVICE::providersettings::unescapeQuotes(text);
  sstCheck(unescaped.size() <= text.size());
  // Without backslashes left there is nothing more to unescape.
  if (unescaped.find('\\') == std::string::npos) {
    sstCheck(KZSERVICE::providersettings::unescapeQuotes(unescaped) == unescaped);
  }
  KZSERVICE::SDKSettingsManager::getInstance().settings().loadFromJson(unescaped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
  settings.loadFromJson(json);
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(json);
  sstNested(map, "mediaConfig");
  sstNested(map, "RemoteSDKConfig");

  const std::string resolution = settings.getString("pvtxResolution");
  const int64_t width = KZSERVICE::providersettings::leadingInteger(resolution.substr(0, resolution.find('_')));
  sstCheck(width >= -2147483648LL && width <= 2147483648LL);

  const std::string forceSite =
      map.getType("forceSite") == KZPLAT::GenericMap::kTypeString ? map.getString("forceSite") : std::string();
  const std::string sdpAppend =
      KZSERVICE::providersettings::buildSdpAppend(forceSite, settings.getString("enableNewRtp"));
  if (!sdpAppend.empty()) {
    const KZPLAT::GenericMap back = KZPLAT::jsonToGenericMap(sdpAppend);
    sstCheck(KZPLAT::isJsonObjectText(sdpAppend));
    if (!forceSite.empty()) sstCheck(back.getType("forceSite") == KZPLAT::GenericMap::kTypeString &&
                                     back.getString("forceSite") == forceSite);
  }
  const int32_t up = KZSERVICE::providersettings::dbaLimit(settings.get<unsigned int>("upLinkCeilingRate"),
                                                           settings.get<unsigned int>("KEY_DBA_UP_LINK_LIMIT"));
  sstCheck(up >= 0 && static_cast<uint32_t>(up) <= settings.get<unsigned int>("KEY_DBA_UP_LINK_LIMIT"));
  KZSERVICE::SDKSettingsManager::getInstance().resetDefaults();
  return 0;
}
