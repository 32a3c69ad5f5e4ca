/*
 * Turns stored setting texts into small numbers and back, and carries the UI resource id list to
 * and from the engine configuration. The layout functions work on the settings object they are
 * handed, while the hardware model is read from the shared settings manager. Mode names live in
 * one table, and the reverse table is built from it on first use, so both directions agree.
 * Resource ids have 32 bits here and 64 in the engine's list, so they are converted on the way in
 * and out.
 */
#include "service/src/util/KZServiceSettings.h"

#include <map>

#include "kzplat/src/Assert.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {
namespace KZServiceSettings {

namespace {

const std::map<std::string, int32_t>& kssModeByName() {
  static const std::map<std::string, int32_t> table = {
      {"VeskApp", 0}, {"VeskHome", 1}, {"Multi720P", 2}, {"ScreenWall", 3},
      {"Room", 4},    {"1+N", 5},      {"MxN", 6},
  };
  return table;
}

const std::map<int32_t, std::string>& kssNameByMode() {
  static const std::map<int32_t, std::string> table = [] {
    std::map<int32_t, std::string> built;
    // emplace keeps the first name it meets for a number, so two names sharing a mode would lose
    // one here; the numbers have to stay distinct.
    for (const auto& entry : kssModeByName()) built.emplace(entry.second, entry.first);
    return built;
  }();
  return table;
}

}  // namespace

int32_t getLayoutMode(const SDKSettings& settings, const std::string& key) {
  if (!settings.hasKey(key)) return kLayoutModeNone;
  auto it = kssModeByName().find(settings.getString(key));
  return it != kssModeByName().end() ? it->second : kLayoutModeNone;
}

bool setLayoutMode(SDKSettings& settings, const std::string& key, int32_t mode) {
  auto it = kssNameByMode().find(mode);
  if (it == kssNameByMode().end()) return false;
  settings.set(key, it->second);
  return true;
}

bool getHardwareModelIndex(int32_t* index) {
  const SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  if (!settings.hasKey(SettingsKey::KEY_SYS_TYPE)) {
    // A creation default: only a store cleared by hand lacks it. Reported,
    // and read as no room system.
    KZPLAT::assertFailed(__FILE__, __LINE__);
    return false;
  }
  if (settings.get<int>(SettingsKey::KEY_SYS_TYPE) != kRoomSystemSysType) return false;
  // Still a room system, so the answer is true, but *index is not written: a caller that reads it
  // has to give it a value beforehand.
  if (!settings.hasKey(SettingsKey::AndroidRoomSystemProductLine)) return true;
  const std::string productLine = settings.getString(SettingsKey::AndroidRoomSystemProductLine);
  int32_t found = kRoomModelOther;
  if (productLine == kRoomModelA) {
    found = 0;
  } else if (productLine == kRoomModelB) {
    found = 1;
  } else if (productLine == kRoomModelC) {
    found = 2;
  }
  if (index != nullptr) *index = found;
  return true;
}

bool setUIResources(const std::vector<int32_t>& resources) {
  KZME::EngineConfig::getInstance().setUIResourceList(std::vector<int64_t>(resources.begin(), resources.end()));
  return true;
}

std::set<int32_t> getUIResources() {
  std::set<int32_t> ids;
  for (int64_t id : KZME::EngineConfig::getInstance().getUIResourceList()) ids.insert(static_cast<int32_t>(id));
  return ids;
}

}  // namespace KZServiceSettings

std::vector<int32_t> getLayoutUIResources() {
  std::vector<int32_t> ids;
  for (int64_t id : KZME::EngineConfig::getInstance().getUIResourceList()) ids.push_back(static_cast<int32_t>(id));
  return ids;
}
}  // namespace KZSERVICE
