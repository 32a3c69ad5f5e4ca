// Arbitrary bytes as a settings JSON document loaded into the service's
// settings and status stores, then the document's keys read through every
// typed getter.
// A key of a numeric or flag type must still hold a text of its kind: a
// loaded member of the wrong kind may not replace it.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace {

void ssfCheck(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
bool ssfWhole(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  T value{};
  stream >> value;
  return !stream.fail() && stream.eof();
}

void ssfCheckKind(const KZSERVICE::SDKSettings& settings, const KZSERVICE::SettingsKeyInfo& info) {
  if (!settings.hasKey(info.key)) return;
  const std::string text = settings.getString(info.key);
  switch (info.type) {
    case KZSERVICE::SettingType::kBool:
      ssfCheck(text == "1" || text == "0" || text == "true" || text == "false" || text == "True" ||
               text == "False");
      break;
    case KZSERVICE::SettingType::kInt:
    case KZSERVICE::SettingType::kUInt:
      ssfCheck(ssfWhole<long long>(text));
      break;
    case KZSERVICE::SettingType::kDecimal:
      ssfCheck(ssfWhole<double>(text));
      break;
    default:
      break;
  }
}

void ssfReadAll(const KZSERVICE::SDKSettings& settings, const std::string& key) {
  // Unsigned so that summing large readings wraps instead of overflowing.
  uint64_t sink = static_cast<uint64_t>(settings.get<int>(key));
  sink += settings.get<unsigned int>(key);
  sink += static_cast<uint64_t>(settings.get<int64_t>(key));
  sink += static_cast<uint64_t>(settings.get<float>(key) != 0.0f);
  sink += static_cast<uint64_t>(settings.get<double>(key) != 0.0);
  sink += settings.get<bool>(key) ? 1 : 0;
  sink += static_cast<uint64_t>(settings.get<std::string>(key).size());
  sink += static_cast<uint64_t>(settings.get<std::vector<double>>(key).size());
  sink += static_cast<uint64_t>(settings.getString(key).size());
  volatile uint64_t keep = sink;
  (void)keep;
}

}  // namespace

// Reads of absent keys warn on every call; the lines are not what is tested.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KZPLAT::setLogLevel(KZPLAT::kLogError);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string json(reinterpret_cast<const char*>(data), size);
  KZSERVICE::SDKSettingsManager& manager = KZSERVICE::SDKSettingsManager::getInstance();
  manager.resetDefaults();
  manager.applyProviderDefaults(KZSERVICE::ProviderSettingValues());
  KZSERVICE::SDKSettings& settings = manager.settings();
  settings.loadFromJson(json);
  for (const KZSERVICE::SettingsKeyInfo& info : KZSERVICE::settingsKeyTable()) ssfCheckKind(settings, info);
  // Every getter on every key the document names (in the vocabulary or not),
  // and on one key without a default, read while absent.
  for (const std::string& key : KZPLAT::jsonToGenericMap(json).getKeys()) ssfReadAll(settings, key);
  ssfReadAll(settings, "enableCBR");

  KZSERVICE::SDKStatusManager& status = KZSERVICE::SDKStatusManager::getInstance();
  status.resetDefaults();
  status.settings().loadFromJson(json);
  ssfReadAll(status.settings(), "keyNetworkSignalStrength");
  return 0;
}
