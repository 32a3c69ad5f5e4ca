#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/Settings.h"
#include "service/src/common/ForeignRecords.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/EngineDeviceRecords.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

struct ActiveAudioDeviceSrcChanged;

// The service's settings store: a KZPLAT::Settings that knows the service's
// key vocabulary. The platform store is held, not inherited, so no caller
// can reach its reads or its loader past the vocabulary: an absent key never
// trips the store's presence assertion, and a loaded value of the wrong kind
// never replaces a typed key's value. Writers are the platform store's.
// Every operation may be called from any thread.
class SDKSettings {
 public:
  void set(const std::string& key, const std::string& value) { _store.set(key, value); }
  void set(const std::string& key, const char* value) { _store.set(key, value); }
  void set(const std::string& key, int value) { _store.set(key, value); }
  void set(const std::string& key, unsigned int value) { _store.set(key, value); }
  void set(const std::string& key, int64_t value) { _store.set(key, value); }
  void set(const std::string& key, float value) { _store.set(key, value); }
  void set(const std::string& key, double value) { _store.set(key, value); }
  void set(const std::string& key, bool value) { _store.set(key, value); }
  void setArray(const std::string& key, const std::vector<double>& values) { _store.setArray(key, values); }
  void setArray(const std::string& key, const std::vector<std::string>& values) { _store.setArray(key, values); }

  // The key's text read as T (int, unsigned int, int64_t, float, double,
  // bool, std::string or std::vector<double>), converted as the platform
  // store converts: "true", "1" and "True" are the only true texts, a text
  // that does not begin with a number reads as 0. An absent key reads as
  // its registered default, or T() when it has none, with a warning.
  // Keys are removed only by clear, which the owners call before any reader
  // exists (and tests between cases).
  template <typename T>
  T get(const std::string& key) const;
  // The stored text unchanged; an absent key gives its registered default
  // text, or "".
  std::string getString(const std::string& key) const;
  bool hasKey(const std::string& key) const { return _store.hasKey(key); }

  // Loads a JSON object as the platform store does, in one step under the
  // store's lock, except that a member whose key has a numeric or boolean
  // type in the vocabulary and whose value is not of that kind (a text that
  // is no number, a number out of the key's range, "yes" for a flag, a
  // list) is skipped with a warning, so the key keeps its value.
  void loadFromJson(const std::string& json);
  void clear() { _store.clear(); }

 private:
  KZPLAT::Settings _store;
};

// The keys of the provider's start-up configuration, with the record's
// defaults. Any record with these member names converts through
// SDKSettingsManager::applyProviderDefaults.
struct ProviderSettingValues {
  std::string deviceModel = kSettingUnknown;
  std::string osVersion = kSettingUnknown;
  std::string swVersion = kSettingUnknown;
  std::string hwVersion = kSettingUnknown;
  int32_t sysType = 0;
  int32_t logLevel = 3;
  std::string logFilePath;
  std::string mediaDebugPath;
  uint32_t mediaDebugMask = 0;
  std::string recordPath;
  std::string sdkPath;
  std::string machineType;
  std::string productLine = kSettingUnknown;
};

// Process-wide holder of the service's settings store and of the audio and
// video device selection that the host reports.
class SDKSettingsManager {
 public:
  // The instance, created (with the creation defaults) on first call. Any thread.
  static SDKSettingsManager& getInstance();
  virtual ~SDKSettingsManager();
  SDKSettingsManager(const SDKSettingsManager&) = delete;
  SDKSettingsManager& operator=(const SDKSettingsManager&) = delete;

  // The store; it guards itself. Any thread.
  SDKSettings& settings() { return _settings; }

  // Clears the store and writes the creation defaults. Runs once at
  // creation; afterwards only tests call it (readers see a partly filled
  // store meanwhile).
  void resetDefaults();
  // Writes the start-up configuration's keys, then the provider's fixed
  // defaults, replacing what those keys held. Every provider construction.
  void applyProviderDefaults(const ProviderSettingValues& values);
  template <class Config>
  void applyProviderDefaults(const Config& config) {
    ProviderSettingValues values;
    values.deviceModel = config.deviceModel;
    values.osVersion = config.osVersion;
    values.swVersion = config.swVersion;
    values.hwVersion = config.hwVersion;
    values.sysType = config.sysType;
    values.logLevel = config.logLevel;
    values.logFilePath = config.logFilePath;
    values.mediaDebugPath = config.mediaDebugPath;
    values.mediaDebugMask = config.mediaDebugMask;
    values.recordPath = config.recordPath;
    values.sdkPath = config.sdkPath;
    values.machineType = config.machineType;
    values.productLine = config.productLine;
    applyProviderDefaults(values);
  }

  // Device selection. Written by conference-manager tasks and read by
  // conference and media-session code; every accessor takes the selection's
  // own lock and hands out copies, so any thread may call them.

  // A non-zero type is the speaker, zero the microphone.
  void setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param);
  KZME::AudioDeviceInfo getAudioDeviceParam(KZME::AudioDeviceType type) const;
  // Replaces the session's list; an unknown session reads as an empty list.
  void setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources, int sessionIndex);
  std::vector<KZME::AudioDeviceSource> getAudioDeviceSources(int sessionIndex) const;
  // Replaces the session's device; an unknown session reads as a
  // default-constructed device.
  void setExVideoDevice(const KZME::ExVideoDeviceSource& source, int sessionIndex);
  KZME::ExVideoDeviceSource getExVideoDevice(int sessionIndex) const;
  // Replaces the whole map from external audio device to its video device.
  void setAVDeviceMapping(const std::map<KZME::ExDeviceSource, KZME::ExDeviceSource>& mapping);
  // The lowest session index whose external video device is the one the
  // changed audio device maps to; -1 when the device has no mapping or no
  // session has that video device.
  int findAudioSourceSession(const ActiveAudioDeviceSrcChanged& change) const;

  // Test-only: forgets the device selection.
  void clearDeviceSelection();

 private:
  SDKSettingsManager();

  SDKSettings _settings;
  mutable KZPLAT::Mutex _deviceLock;
  KZME::AudioDeviceInfo _captureDeviceParam;
  KZME::AudioDeviceInfo _renderDeviceParam;
  std::map<int, KZME::ExVideoDeviceSource> _exVideoDevices;
  std::map<int, std::vector<KZME::AudioDeviceSource>> _audioDeviceSources;
  std::map<KZME::ExDeviceSource, KZME::ExDeviceSource> _avDeviceMapping;
};

// Process-wide store of run-time status values ("keyNetworkSignalStrength").
class SDKStatusManager {
 public:
  // The instance, created (with its default) on first call. Any thread.
  static SDKStatusManager& getInstance();
  virtual ~SDKStatusManager();
  SDKStatusManager(const SDKStatusManager&) = delete;
  SDKStatusManager& operator=(const SDKStatusManager&) = delete;

  SDKSettings& settings() { return _settings; }
  // Clears the store and sets "keyNetworkSignalStrength" to "-1". Runs once
  // at creation; afterwards only tests call it.
  void resetDefaults();

 private:
  SDKStatusManager();

  SDKSettings _settings;
};

}  // namespace KZSERVICE
