/*
 * Keeps settings as text in one locked map and converts at the edges. Each typed writer turns its
 * value into text and ends in the string overload of set, the one place that changes an entry;
 * readers look the text up and parse it while still holding the lock. Loading JSON picks a writer
 * by value type for each key. Writing and parsing must agree on number format and list separators,
 * so a change to one side needs the same change on the other.
 */
#include "kzplat/src/Settings.h"

#include <algorithm>
#include <cassert>
#include <locale>
#include <sstream>

#include "kzplat/src/GenericMap.h"

namespace KZPLAT {

namespace {

// Up to 18 significant digits in the default floating format: enough for a
// double to read back as the same value, with no trailing zeros.
template <typename T>
std::string settingsFormat(const T& value) {
  std::ostringstream stream;
  // The classic locale fixes '.' as the decimal point and leaves digits ungrouped. Under a
  // grouping global locale 1234 could be stored as "1,234", which settingsParse would read as 1.
  stream.imbue(std::locale::classic());
  stream.precision(18);
  stream << value;
  return stream.str();
}

// Plain stream extraction: leading blanks skipped, reading stops at the first
// character that does not belong to the value, a failed read gives what the
// stream gives (zero for numbers, an empty text).
template <typename T>
T settingsParse(const std::string& text) {
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  // Empty text ends the extraction before it writes to value, so the initializer is what supplies
  // the zero.
  T value{};
  stream >> value;
  return value;
}

}  // namespace

Settings::Settings() = default;

Settings::~Settings() {
  clear();
}

void Settings::set(const std::string& key, const std::string& value) {
  AutoLock lock(&_lock);
  // emplace leaves an existing entry untouched, so the old one has to go first for the new text to
  // take effect.
  _values.erase(key);
  _values.emplace(key, value);
}

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and std::string a user-defined one.
void Settings::set(const std::string& key, const char* value) {
  set(key, std::string(value != nullptr ? value : ""));
}

void Settings::set(const std::string& key, int value) {
  set(key, settingsFormat(value));
}

void Settings::set(const std::string& key, unsigned int value) {
  set(key, settingsFormat(value));
}

void Settings::set(const std::string& key, int64_t value) {
  set(key, settingsFormat(value));
}

void Settings::set(const std::string& key, float value) {
  set(key, settingsFormat(value));
}

void Settings::set(const std::string& key, double value) {
  set(key, settingsFormat(value));
}

void Settings::set(const std::string& key, bool value) {
  set(key, std::string(value ? "1" : "0"));
}

// {1.5, 2} is stored as "1.5 2 " and an empty list as "", which reads back as an empty vector.
void Settings::setArray(const std::string& key, const std::vector<double>& values) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  stream.precision(18);
  // The trailing blank stays: readers split at blanks and skip empty pieces.
  for (double value : values) stream << value << ' ';
  set(key, stream.str());
}

// Nothing is escaped: a comma inside a text looks like a separator afterwards, and an empty list
// stores the same "" as a list of one empty text.
void Settings::setArray(const std::string& key, const std::vector<std::string>& values) {
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += ',';
    joined += values[i];
  }
  set(key, joined);
}

template <typename T>
T Settings::get(const std::string& key) const {
  AutoLock lock(&_lock);
  assert(hasKey(key) == true);
  auto it = _values.find(key);
  if (it == _values.end()) return T();
  return settingsParse<T>(it->second);
}

// The template body is visible only in this file, so a further type needs its own line here or its
// callers fail to link.
template int Settings::get<int>(const std::string& key) const;
template unsigned int Settings::get<unsigned int>(const std::string& key) const;
template int64_t Settings::get<int64_t>(const std::string& key) const;
template float Settings::get<float>(const std::string& key) const;
template double Settings::get<double>(const std::string& key) const;
template std::string Settings::get<std::string>(const std::string& key) const;

// Compares the whole text instead of parsing a number, so "2", "TRUE" and " 1" all read as false.
template <>
bool Settings::get<bool>(const std::string& key) const {
  AutoLock lock(&_lock);
  assert(hasKey(key) == true);
  auto it = _values.find(key);
  if (it == _values.end()) return false;
  const std::string& text = it->second;
  return text == "true" || text == "1" || text == "True";
}

template <>
std::vector<double> Settings::get<std::vector<double>>(const std::string& key) const {
  AutoLock lock(&_lock);
  assert(hasKey(key) == true);
  std::vector<double> values;
  auto it = _values.find(key);
  if (it == _values.end()) return values;
  const std::string& text = it->second;
  size_t pos = 0;
  while (pos < text.size()) {
    // The last piece may lack a blank; min turns npos into the text size, since npos + 1 would
    // wrap pos to 0 and loop for ever. For "1.5 2 " pos goes 0, 4, 6 and yields 1.5 and 2.
    const size_t end = std::min(text.find(' ', pos), text.size());
    if (end > pos) values.push_back(settingsParse<double>(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return values;
}

// Blanks survive here: for "a b" this returns "a b", while get<std::string> returns "a".
std::string Settings::getString(const std::string& key) const {
  AutoLock lock(&_lock);
  assert(hasKey(key) == true);
  auto it = _values.find(key);
  return it != _values.end() ? it->second : std::string();
}

bool Settings::hasKey(const std::string& key) const {
  AutoLock lock(&_lock);
  return _values.count(key) != 0;
}

// Merges into the store: keys the document does not name keep their values.
void Settings::loadFromJson(const std::string& json) {
  AutoLock lock(&_lock);
  const GenericMap map = jsonToGenericMap(json);
  for (const std::string& key : map.getKeys()) {
    switch (map.getType(key)) {
      case GenericMap::kTypeInteger:
        set(key, map.getInteger(key));
        break;
      case GenericMap::kTypeString:
        set(key, map.getString(key));
        break;
      case GenericMap::kTypeDecimal:
        set(key, map.getDecimal(key));
        break;
      case GenericMap::kTypeBoolean:
        set(key, map.getBoolean(key));
        break;
      case GenericMap::kTypeStringArray:
        setArray(key, map.getStringArray(key));
        break;
      case GenericMap::kTypeDecimalArray:
        setArray(key, map.getDecimalArray(key));
        break;
      default:
        // Objects and lists of integers, booleans and objects are not kept.
        break;
    }
  }
}

void Settings::clear() {
  AutoLock lock(&_lock);
  _values.clear();
}

}  // namespace KZPLAT
