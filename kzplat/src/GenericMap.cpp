/*
 * Keeps typed values under text keys in ten ordered maps, one for each kind of value. Setters
 * first clear the key through remove() and then write to the map of their kind, which keeps a key
 * in one place at a time. Counting, listing and type lookup rely on that rule and go over all ten
 * maps, while a getter looks only in its own and never converts between kinds. A new kind would
 * therefore have to be added to size, getKeys, getType, remove and clear alike.
 */
#include "kzplat/src/GenericMap.h"

#include <cassert>

namespace KZPLAT {

GenericMap::GenericMap() = default;
GenericMap::GenericMap(const GenericMap& other) = default;
GenericMap& GenericMap::operator=(const GenericMap& other) = default;
// Being noexcept lets a std::vector of maps move its elements when it grows, instead of copying
// whole nested trees.
GenericMap::GenericMap(GenericMap&& other) noexcept = default;
GenericMap& GenericMap::operator=(GenericMap&& other) noexcept = default;
GenericMap::~GenericMap() = default;

size_t GenericMap::size() const {
  // The sum counts distinct keys because none is in two members: setting "a" as an integer and
  // then as a string leaves the size at 1.
  return _stringGenericMap.size() + _integerGenericMap.size() + _decimalGenericMap.size() +
         _booleanGenericMap.size() + _objectGenericMap.size() + _stringArrayGenericMap.size() +
         _integerArrayGenericMap.size() + _decimalArrayGenericMap.size() +
         _booleanArrayGenericMap.size() + _objectArrayGenericMap.size();
}

std::vector<std::string> GenericMap::getKeys() const {
  std::vector<std::string> keys;
  // size() is exact, so the appends below never reallocate.
  keys.reserve(size());
  for (const auto& kv : _stringGenericMap) keys.push_back(kv.first);
  for (const auto& kv : _integerGenericMap) keys.push_back(kv.first);
  for (const auto& kv : _decimalGenericMap) keys.push_back(kv.first);
  for (const auto& kv : _booleanGenericMap) keys.push_back(kv.first);
  for (const auto& kv : _objectGenericMap) keys.push_back(kv.first);
  for (const auto& kv : _stringArrayGenericMap) keys.push_back(kv.first);
  for (const auto& kv : _integerArrayGenericMap) keys.push_back(kv.first);
  for (const auto& kv : _decimalArrayGenericMap) keys.push_back(kv.first);
  for (const auto& kv : _booleanArrayGenericMap) keys.push_back(kv.first);
  for (const auto& kv : _objectArrayGenericMap) keys.push_back(kv.first);
  return keys;
}

bool GenericMap::hasKey(const std::string& key) const {
  // True for a key of any kind, so it does not tell which getter will find the value; getType
  // does.
  return getType(key) != kTypeNone;
}

int GenericMap::getType(const std::string& key) const {
  // The order of these tests does not affect the answer while a key has a single home. An absent
  // key costs ten lookups.
  if (_stringGenericMap.count(key)) return kTypeString;
  if (_integerGenericMap.count(key)) return kTypeInteger;
  if (_decimalGenericMap.count(key)) return kTypeDecimal;
  if (_booleanGenericMap.count(key)) return kTypeBoolean;
  if (_objectGenericMap.count(key)) return kTypeObject;
  if (_stringArrayGenericMap.count(key)) return kTypeStringArray;
  if (_integerArrayGenericMap.count(key)) return kTypeIntegerArray;
  if (_decimalArrayGenericMap.count(key)) return kTypeDecimalArray;
  if (_booleanArrayGenericMap.count(key)) return kTypeBooleanArray;
  if (_objectArrayGenericMap.count(key)) return kTypeObjectArray;
  return kTypeNone;
}

void GenericMap::remove(const std::string& key) {
  // The caller does not name a kind, so every member is tried; erasing an absent key does nothing.
  // References handed out earlier by getObject or getObjectArray for this key dangle afterwards.
  _stringGenericMap.erase(key);
  _integerGenericMap.erase(key);
  _decimalGenericMap.erase(key);
  _booleanGenericMap.erase(key);
  _objectGenericMap.erase(key);
  _stringArrayGenericMap.erase(key);
  _integerArrayGenericMap.erase(key);
  _decimalArrayGenericMap.erase(key);
  _booleanArrayGenericMap.erase(key);
  _objectArrayGenericMap.erase(key);
}

void GenericMap::clear() {
  _stringGenericMap.clear();
  _integerGenericMap.clear();
  _decimalGenericMap.clear();
  _booleanGenericMap.clear();
  _objectGenericMap.clear();
  _stringArrayGenericMap.clear();
  _integerArrayGenericMap.clear();
  _decimalArrayGenericMap.clear();
  _booleanArrayGenericMap.clear();
  _objectArrayGenericMap.clear();
}

void GenericMap::setInteger(const std::string& key, int64_t value) {
  // Without this, a key that held the string "x" would stay in the string member too, and getType,
  // which tests strings first, would go on answering kTypeString.
  remove(key);
  _integerGenericMap[key] = value;
}

void GenericMap::setString(const std::string& key, const std::string& value) {
  remove(key);
  _stringGenericMap[key] = value;
}

void GenericMap::setDecimal(const std::string& key, double value) {
  remove(key);
  // NaN and infinities are stored as given; genericMapToJson writes them as null.
  _decimalGenericMap[key] = value;
}

void GenericMap::setBoolean(const std::string& key, bool value) {
  remove(key);
  _booleanGenericMap[key] = value;
}

void GenericMap::setObject(const std::string& key, const GenericMap& value) {
  // Copy first: value may be a map nested under key in this very map, which
  // remove() would destroy.
  GenericMap copy(value);
  remove(key);
  // emplace leaves an existing entry unchanged, so it stores the new value only because remove()
  // ran first. Moving the copy avoids a second deep copy.
  _objectGenericMap.emplace(key, std::move(copy));
}

void GenericMap::setIntegerArray(const std::string& key, const std::vector<int64_t>& value) {
  std::vector<int64_t> copy(value);
  remove(key);
  // An empty array still creates the key, and getType then answers kTypeIntegerArray.
  _integerArrayGenericMap.emplace(key, std::move(copy));
}

void GenericMap::setStringArray(const std::string& key, const std::vector<std::string>& value) {
  std::vector<std::string> copy(value);
  remove(key);
  _stringArrayGenericMap.emplace(key, std::move(copy));
}

void GenericMap::setDecimalArray(const std::string& key, const std::vector<double>& value) {
  std::vector<double> copy(value);
  remove(key);
  _decimalArrayGenericMap.emplace(key, std::move(copy));
}

void GenericMap::setBooleanArray(const std::string& key, const std::vector<bool>& value) {
  std::vector<bool> copy(value);
  remove(key);
  _booleanArrayGenericMap.emplace(key, std::move(copy));
}

void GenericMap::setObjectArray(const std::string& key, const std::vector<GenericMap>& value) {
  // value may be the very vector getObjectArray returned for this key, which remove() destroys, so
  // it is copied beforehand.
  std::vector<GenericMap> copy(value);
  remove(key);
  _objectArrayGenericMap.emplace(key, std::move(copy));
}

// Each getter asserts with its own member in the message so that a failed
// precondition names the kind the caller expected.

int64_t GenericMap::getInteger(const std::string& key) const {
  // find() rather than operator[], which would insert a missing key and cannot be used in a const
  // method.
  auto it = _integerGenericMap.find(key);
  assert(it != _integerGenericMap.end());
  // Tested again because the assertion is compiled out under NDEBUG, and dereferencing end() would
  // be undefined.
  return it != _integerGenericMap.end() ? it->second : 0;
}

std::string GenericMap::getString(const std::string& key) const {
  auto it = _stringGenericMap.find(key);
  assert(it != _stringGenericMap.end());
  return it != _stringGenericMap.end() ? it->second : std::string();
}

double GenericMap::getDecimal(const std::string& key) const {
  auto it = _decimalGenericMap.find(key);
  // An integer is not found here: a JSON member 5 is stored as an integer and 5.5 as a decimal, so
  // callers that accept both should check getType.
  assert(it != _decimalGenericMap.end());
  return it != _decimalGenericMap.end() ? it->second : 0.0;
}

bool GenericMap::getBoolean(const std::string& key) const {
  auto it = _booleanGenericMap.find(key);
  assert(it != _booleanGenericMap.end());
  return it != _booleanGenericMap.end() ? it->second : false;
}

const GenericMap& GenericMap::getObject(const std::string& key) const {
  // The result is a reference, so the fallback must outlive the call; one constant empty map
  // serves all callers.
  static const GenericMap kEmptyMap;
  auto it = _objectGenericMap.find(key);
  assert(it != _objectGenericMap.end());
  return it != _objectGenericMap.end() ? it->second : kEmptyMap;
}

std::vector<int64_t> GenericMap::getIntegerArray(const std::string& key) const {
  auto it = _integerArrayGenericMap.find(key);
  assert(it != _integerArrayGenericMap.end());
  // Returns a copy, which stays usable after the key is rewritten or removed but costs a full copy
  // on each call.
  return it != _integerArrayGenericMap.end() ? it->second : std::vector<int64_t>();
}

std::vector<std::string> GenericMap::getStringArray(const std::string& key) const {
  auto it = _stringArrayGenericMap.find(key);
  assert(it != _stringArrayGenericMap.end());
  return it != _stringArrayGenericMap.end() ? it->second : std::vector<std::string>();
}

std::vector<double> GenericMap::getDecimalArray(const std::string& key) const {
  auto it = _decimalArrayGenericMap.find(key);
  assert(it != _decimalArrayGenericMap.end());
  return it != _decimalArrayGenericMap.end() ? it->second : std::vector<double>();
}

std::vector<bool> GenericMap::getBooleanArray(const std::string& key) const {
  auto it = _booleanArrayGenericMap.find(key);
  assert(it != _booleanArrayGenericMap.end());
  return it != _booleanArrayGenericMap.end() ? it->second : std::vector<bool>();
}

const std::vector<GenericMap>& GenericMap::getObjectArray(const std::string& key) const {
  // Static for the same reason as the empty map in getObject: a reference to a local vector would
  // dangle.
  static const std::vector<GenericMap> kEmptyArray;
  auto it = _objectArrayGenericMap.find(key);
  assert(it != _objectArrayGenericMap.end());
  return it != _objectArrayGenericMap.end() ? it->second : kEmptyArray;
}

}  // namespace KZPLAT
