/*
 * Turns the platform's text store into typed settings and remembers which audio and video devices
 * the sessions use. A read goes to the store when the key is there and otherwise converts the
 * default registered in the key table, so both paths have to convert alike. JSON is parsed first,
 * members whose kind does not suit their key are removed, and the rest is loaded in one call.
 * Device selection sits beside the store under its own lock, and run-time status has a separate
 * store of the same class.
 */
#include "service/src/util/SDKSettingsManager.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "service/src/common/EventArgRecords.h"

namespace KZSERVICE {

namespace {

const char kSsmTag[] = "KZSRV";

// The platform store's conversions, for registered defaults of absent keys.
template <typename T>
T ssmParse(const std::string& text) {
  std::istringstream stream(text);
  // The classic locale keeps the point as decimal separator whatever the process locale is.
  stream.imbue(std::locale::classic());
  T value{};
  // No check is needed: a text that is no number leaves 0, and "12 px" gives 12.
  stream >> value;
  return value;
}

template <>
bool ssmParse<bool>(const std::string& text) {
  return text == "true" || text == "1" || text == "True";
}

// Splits into words before converting, so a bad word becomes 0 and does not end the list: "30 x
// 15" gives 30, 0, 15.
template <>
std::vector<double> ssmParse<std::vector<double>>(const std::string& text) {
  std::vector<double> values;
  std::istringstream stream(text);
  std::string word;
  while (stream >> word) values.push_back(ssmParse<double>(word));
  return values;
}

// Keeps the first word only, so "a b" gives "a"; getString returns a default whole.
template <>
std::string ssmParse<std::string>(const std::string& text) {
  std::istringstream stream(text);
  std::string word;
  stream >> word;
  return word;
}

// Null means either that the key is outside the vocabulary or that it has no registered default.
const char* ssmDefaultText(const std::string& key) {
  const SettingsKeyInfo* info = findSettingsKey(key);
  return info != nullptr ? info->defaultText : nullptr;
}

// A whole text holding one number of type T and nothing else (no blanks).
template <typename T>
bool ssmWholeNumber(const std::string& text, T* value) {
  // Extraction would skip leading blanks, so they are refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  stream >> *value;
  // The end is reached only if the number used up the text: "12" passes, "12 " and "12x" do not.
  return !stream.fail() && stream.eof();
}

bool ssmIntegerFits(const KZPLAT::GenericMap& map, const std::string& key, int64_t low, int64_t high) {
  switch (map.getType(key)) {
    case KZPLAT::GenericMap::kTypeInteger: {
      const int64_t value = map.getInteger(key);
      return value >= low && value <= high;
    }
    case KZPLAT::GenericMap::kTypeDecimal: {
      // Stored in general notation: 16.0 becomes "16" and reads as 16.
      const double value = map.getDecimal(key);
      // NaN fails the comparisons and infinity lies outside the bounds, so only finite whole
      // numbers pass: 16.0 does, 16.5 does not.
      return value >= static_cast<double>(low) && value <= static_cast<double>(high) &&
             std::floor(value) == value;
    }
    case KZPLAT::GenericMap::kTypeString: {
      long long value = 0;
      // Parsing in 64 bits lets the range test see the real number: for an unsigned key "-1" is
      // refused instead of wrapping, and so is "4294967296". The text "16.0" is refused too,
      // because parsing stops at the point.
      return ssmWholeNumber(map.getString(key), &value) && value >= low && value <= high;
    }
    default:
      return false;
  }
}

// Whether a loaded JSON member may replace the value of a key of this type.
bool ssmAcceptsJsonValue(SettingType type, const KZPLAT::GenericMap& map, const std::string& key) {
  const int kind = map.getType(key);
  switch (type) {
    case SettingType::kText:
      return true;
    case SettingType::kBool:
      if (kind == KZPLAT::GenericMap::kTypeBoolean) return true;
      if (kind == KZPLAT::GenericMap::kTypeInteger) {
        const int64_t value = map.getInteger(key);
        // Other integers would read back as false, so 2 is refused and does not switch the flag
        // off.
        return value == 0 || value == 1;
      }
      if (kind == KZPLAT::GenericMap::kTypeString) {
        const std::string text = map.getString(key);
        // The false texts are listed because a read treats every unlisted text as false; without
        // them "yes" could not be told from a real "false".
        return text == "true" || text == "1" || text == "True" || text == "false" || text == "0" ||
               text == "False";
      }
      return false;
    case SettingType::kInt:
      return ssmIntegerFits(map, key, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max());
    case SettingType::kUInt:
      return ssmIntegerFits(map, key, 0, std::numeric_limits<uint32_t>::max());
    case SettingType::kDecimal:
      if (kind == KZPLAT::GenericMap::kTypeInteger || kind == KZPLAT::GenericMap::kTypeDecimal) return true;
      if (kind == KZPLAT::GenericMap::kTypeString) {
        double value = 0.0;
        return ssmWholeNumber(map.getString(key), &value);
      }
      return false;
    case SettingType::kDecimalList:
      return kind == KZPLAT::GenericMap::kTypeDecimalArray;
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

}  // namespace

template <typename T>
T SDKSettings::get(const std::string& key) const {
  // Check and read are two store calls, which works because a key found here is not removed while
  // readers exist.
  if (_store.hasKey(key)) return _store.get<T>(key);
  const char* fallback = ssmDefaultText(key);
  KZPLAT::log(kSsmTag, KZPLAT::kLogWarning, "SDKSettings: %s is not set, read as %s", key.c_str(),
              fallback != nullptr ? fallback : "empty");
  // A null default must not reach ssmParse, which takes a std::string; T() gives 0, false or an
  // empty value instead.
  return fallback != nullptr ? ssmParse<T>(fallback) : T();
}

// The template's body is visible only in this file, so a caller using a further type fails to link
// until it is instantiated here.
template int SDKSettings::get<int>(const std::string& key) const;
template unsigned int SDKSettings::get<unsigned int>(const std::string& key) const;
template int64_t SDKSettings::get<int64_t>(const std::string& key) const;
template float SDKSettings::get<float>(const std::string& key) const;
template double SDKSettings::get<double>(const std::string& key) const;
template bool SDKSettings::get<bool>(const std::string& key) const;
template std::string SDKSettings::get<std::string>(const std::string& key) const;
template std::vector<double> SDKSettings::get<std::vector<double>>(const std::string& key) const;

std::string SDKSettings::getString(const std::string& key) const {
  if (_store.hasKey(key)) return _store.getString(key);
  const char* fallback = ssmDefaultText(key);
  KZPLAT::log(kSsmTag, KZPLAT::kLogWarning, "SDKSettings: %s is not set, read as %s", key.c_str(),
              fallback != nullptr ? fallback : "empty");
  return fallback != nullptr ? std::string(fallback) : std::string();
}

void SDKSettings::loadFromJson(const std::string& json) {
  KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(json);
  // While this stays false the caller's own text is loaded, without a round trip through the map.
  bool dropped = false;
  for (const std::string& key : map.getKeys()) {
    const SettingsKeyInfo* info = findSettingsKey(key);
    // A key outside the vocabulary has no type to check against and is loaded as it is.
    if (info == nullptr || ssmAcceptsJsonValue(info->type, map, key)) continue;
    KZPLAT::log(kSsmTag, KZPLAT::kLogWarning, "SDKSettings: %s of the wrong kind ignored, value kept",
                key.c_str());
    map.remove(key);
    dropped = true;
  }
  // The platform loader writes the whole document under the store's lock,
  // so readers see none or all of it; the filtered document goes the same way.
  _store.loadFromJson(dropped ? KZPLAT::genericMapToJson(map) : json);
}

SDKSettingsManager& SDKSettingsManager::getInstance() {
  // The language runs this initialisation once even if threads race; the others wait until the
  // constructor has written the defaults.
  static SDKSettingsManager instance;
  return instance;
}

SDKSettingsManager::SDKSettingsManager() {
  resetDefaults();
}

SDKSettingsManager::~SDKSettingsManager() = default;

void SDKSettingsManager::resetDefaults() {
  // Clearing first also drops keys that the creation table does not list.
  _settings.clear();
  for (const SettingDefault& entry : settingsCreationDefaults()) _settings.set(entry.key, entry.text);
}

// Each set is a separate store call, so a concurrent reader can see new values beside old ones
// until the loop ends.
void SDKSettingsManager::applyProviderDefaults(const ProviderSettingValues& values) {
  _settings.set(SettingsKey::KEY_DEVICE_MODEL, values.deviceModel);
  _settings.set(SettingsKey::KEY_OS_VERSION, values.osVersion);
  _settings.set(SettingsKey::KEY_SW_VERSION, values.swVersion);
  _settings.set(SettingsKey::KEY_HW_VERSION, values.hwVersion);
  _settings.set(SettingsKey::KEY_SYS_TYPE, values.sysType);
  _settings.set(SettingsKey::KEY_LOG_LEVEL, values.logLevel);
  _settings.set(SettingsKey::KEY_LOG_PATH, values.logFilePath);
  _settings.set(SettingsKey::KEY_MPDEBUG_PATH, values.mediaDebugPath);
  _settings.set(SettingsKey::KEY_MPDEBUG_MASK, values.mediaDebugMask);
  _settings.set(SettingsKey::KEY_RECORD_PATH, values.recordPath);
  _settings.set(SettingsKey::KEY_SDK_PATH, values.sdkPath);
  _settings.set(SettingsKey::KEY_VESK_MACHINE_TYPE, values.machineType);
  _settings.set(SettingsKey::AndroidRoomSystemProductLine, values.productLine);
  // Runs last, so the table's text would win for a key written above as well. Keys in neither
  // group keep their values.
  for (const SettingDefault& entry : settingsProviderDefaults()) _settings.set(entry.key, entry.text);
}

void SDKSettingsManager::setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param) {
  KZPLAT::AutoLock lock(&_deviceLock);
  if (type != KZME::kAudioDeviceCapture) {
    _renderDeviceParam = param;
  } else {
    _captureDeviceParam = param;
  }
}

KZME::AudioDeviceInfo SDKSettingsManager::getAudioDeviceParam(KZME::AudioDeviceType type) const {
  KZPLAT::AutoLock lock(&_deviceLock);
  return type != KZME::kAudioDeviceCapture ? _renderDeviceParam : _captureDeviceParam;
}

void SDKSettingsManager::setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources,
                                               int sessionIndex) {
  KZPLAT::AutoLock lock(&_deviceLock);
  // Adds the session if it is new; an empty list leaves an entry that reads the same as an unknown
  // session.
  _audioDeviceSources[sessionIndex] = sources;
}

std::vector<KZME::AudioDeviceSource> SDKSettingsManager::getAudioDeviceSources(int sessionIndex) const {
  KZPLAT::AutoLock lock(&_deviceLock);
  auto it = _audioDeviceSources.find(sessionIndex);
  return it != _audioDeviceSources.end() ? it->second : std::vector<KZME::AudioDeviceSource>();
}

void SDKSettingsManager::setExVideoDevice(const KZME::ExVideoDeviceSource& source, int sessionIndex) {
  KZPLAT::AutoLock lock(&_deviceLock);
  _exVideoDevices[sessionIndex] = source;
}

KZME::ExVideoDeviceSource SDKSettingsManager::getExVideoDevice(int sessionIndex) const {
  KZPLAT::AutoLock lock(&_deviceLock);
  // A lookup that adds nothing matters here, since findAudioSourceSession scans the entries of
  // this map.
  auto it = _exVideoDevices.find(sessionIndex);
  return it != _exVideoDevices.end() ? it->second : KZME::ExVideoDeviceSource();
}

void SDKSettingsManager::setAVDeviceMapping(const std::map<KZME::ExDeviceSource, KZME::ExDeviceSource>& mapping) {
  KZPLAT::AutoLock lock(&_deviceLock);
  _avDeviceMapping = mapping;
}

int SDKSettingsManager::findAudioSourceSession(const ActiveAudioDeviceSrcChanged& change) const {
  KZME::ExDeviceSource audioDevice;
  audioDevice.deviceId = change.source.di;
  audioDevice.cid = change.source.cid;

  // One lock spans the mapping lookup and the session scan, so both see the same selection.
  KZPLAT::AutoLock lock(&_deviceLock);
  auto mapped = _avDeviceMapping.find(audioDevice);
  if (mapped == _avDeviceMapping.end()) return -1;
  // The map iterates in ascending key order, which makes the first match the lowest session: if 2
  // and 5 hold the device, 2 is returned.
  for (const auto& entry : _exVideoDevices) {
    // Both fields must match; an equal deviceId with another cid is a different device.
    if (entry.second.deviceId == mapped->second.deviceId && entry.second.cid == mapped->second.cid) {
      return entry.first;
    }
  }
  return -1;
}

void SDKSettingsManager::clearDeviceSelection() {
  // Held across all the resets, so findAudioSourceSession cannot meet a mapping whose sessions are
  // already gone.
  KZPLAT::AutoLock lock(&_deviceLock);
  _captureDeviceParam = KZME::AudioDeviceInfo();
  _renderDeviceParam = KZME::AudioDeviceInfo();
  _exVideoDevices.clear();
  _audioDeviceSources.clear();
  _avDeviceMapping.clear();
}

SDKStatusManager& SDKStatusManager::getInstance() {
  static SDKStatusManager instance;
  return instance;
}

SDKStatusManager::SDKStatusManager() {
  resetDefaults();
}

SDKStatusManager::~SDKStatusManager() = default;

void SDKStatusManager::resetDefaults() {
  _settings.clear();
  // With the key present from creation, a read before the first report gives -1 and logs no
  // missing-key warning.
  _settings.set(SettingsKey::keyNetworkSignalStrength, "-1");
}

}  // namespace KZSERVICE
