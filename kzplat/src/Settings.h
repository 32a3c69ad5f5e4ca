#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"

namespace KZPLAT {

// Thread-safe key/value store that keeps every value as text. Typed writers
// format a value into text, typed readers parse it back with stream
// extraction, so a value written with one type reads with another.
// Every operation may be called from any thread; each holds the store's lock
// for its whole run.
class Settings {
 public:
  Settings();
  virtual ~Settings();

  // Replace the key's text with the formatted value (decimals with up to 18
  // significant digits, booleans as "1" or "0"). A null C text stores "".
  void set(const std::string& key, const std::string& value);
  void set(const std::string& key, const char* value);
  void set(const std::string& key, int value);
  void set(const std::string& key, unsigned int value);
  void set(const std::string& key, int64_t value);
  void set(const std::string& key, float value);
  void set(const std::string& key, double value);
  void set(const std::string& key, bool value);
  // Decimals each followed by one blank; texts joined with ",".
  void setArray(const std::string& key, const std::vector<double>& values);
  void setArray(const std::string& key, const std::vector<std::string>& values);

  // The key's text read as T: int, unsigned int, int64_t, float, double,
  // bool, std::string (the first blank-delimited word) or std::vector<double>.
  // A bool is true exactly for "true", "1" and "True". The key must be
  // present: an absent key asserts and, where assertions are off, reads T().
  template <typename T>
  T get(const std::string& key) const;
  // The stored text unchanged. Same precondition as get.
  std::string getString(const std::string& key) const;
  bool hasKey(const std::string& key) const;

  // Stores every integer, text, decimal, boolean, text list and decimal list
  // of a JSON object; other values are dropped. Holds the lock across all
  // its writes, so readers see none or all of the document.
  void loadFromJson(const std::string& json);
  void clear();

 private:
  // Re-entrant: readers check the key through hasKey and the loader calls
  // the writers while holding it.
  mutable Mutex _lock;
  std::map<std::string, std::string> _values;
};

template <>
bool Settings::get<bool>(const std::string& key) const;
template <>
std::vector<double> Settings::get<std::vector<double>>(const std::string& key) const;

}  // namespace KZPLAT
