#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KZPLAT {

// Typed key/value record: REST bodies, settings, event reports and
// statistics travel as generic maps. A key lives in exactly one of the ten
// members; every setter first removes the key from all ten. Values are owned
// by the map (nested maps and arrays are deep copies).
// A value type: not thread-safe, one thread uses a map at a time.
class GenericMap {
 public:
  // Type tags returned by getType; 0 means no such key.
  enum Type {
    kTypeNone = 0,
    kTypeInteger = 1,
    kTypeString = 2,
    kTypeDecimal = 3,
    kTypeBoolean = 4,
    kTypeObject = 5,
    kTypeIntegerArray = 6,
    kTypeStringArray = 7,
    kTypeDecimalArray = 8,
    kTypeBooleanArray = 9,
    kTypeObjectArray = 10,
  };

  GenericMap();
  GenericMap(const GenericMap& other);
  GenericMap& operator=(const GenericMap& other);
  GenericMap(GenericMap&& other) noexcept;
  GenericMap& operator=(GenericMap&& other) noexcept;
  virtual ~GenericMap();

  // Total number of keys over the ten members.
  size_t size() const;
  // All keys, grouped by member in the order texts, integers, decimals,
  // booleans, objects, text arrays, integer arrays, decimal arrays, boolean
  // arrays, object arrays; ascending within one member.
  std::vector<std::string> getKeys() const;
  bool hasKey(const std::string& key) const;
  int getType(const std::string& key) const;
  // An absent key is no error.
  void remove(const std::string& key);
  void clear();

  void setInteger(const std::string& key, int64_t value);
  void setString(const std::string& key, const std::string& value);
  void setDecimal(const std::string& key, double value);
  void setBoolean(const std::string& key, bool value);
  void setObject(const std::string& key, const GenericMap& value);
  void setIntegerArray(const std::string& key, const std::vector<int64_t>& value);
  void setStringArray(const std::string& key, const std::vector<std::string>& value);
  void setDecimalArray(const std::string& key, const std::vector<double>& value);
  void setBooleanArray(const std::string& key, const std::vector<bool>& value);
  void setObjectArray(const std::string& key, const std::vector<GenericMap>& value);

  // Getters require the key in their own member (test with hasKey or getType
  // first); otherwise they assert and, where assertions are off, return a
  // zero, an empty text or an empty sequence or map.
  int64_t getInteger(const std::string& key) const;
  std::string getString(const std::string& key) const;
  double getDecimal(const std::string& key) const;
  bool getBoolean(const std::string& key) const;
  // The reference stays valid until the key is next written or removed.
  const GenericMap& getObject(const std::string& key) const;
  std::vector<int64_t> getIntegerArray(const std::string& key) const;
  std::vector<std::string> getStringArray(const std::string& key) const;
  std::vector<double> getDecimalArray(const std::string& key) const;
  std::vector<bool> getBooleanArray(const std::string& key) const;
  // The reference stays valid until the key is next written or removed.
  const std::vector<GenericMap>& getObjectArray(const std::string& key) const;

 private:
  // The JSON conversion fills and walks the members directly.
  friend struct GenericMapJson;

  std::map<std::string, std::string> _stringGenericMap;
  std::map<std::string, int64_t> _integerGenericMap;
  std::map<std::string, double> _decimalGenericMap;
  std::map<std::string, bool> _booleanGenericMap;
  std::map<std::string, GenericMap> _objectGenericMap;
  std::map<std::string, std::vector<std::string>> _stringArrayGenericMap;
  std::map<std::string, std::vector<int64_t>> _integerArrayGenericMap;
  std::map<std::string, std::vector<double>> _decimalArrayGenericMap;
  std::map<std::string, std::vector<bool>> _booleanArrayGenericMap;
  std::map<std::string, std::vector<GenericMap>> _objectArrayGenericMap;
};

// Parses JSON text into a map. Malformed text gives an empty map; values the
// map cannot hold are dropped with a line on standard output. A root array
// is stored under the key "null". Any thread; no shared state.
GenericMap jsonToGenericMap(const std::string& json);

// Whether the text is well-formed JSON whose root is an object. Any thread.
bool isJsonObjectText(const std::string& json);

// Writes the map as compact JSON, members grouped by kind as getKeys lists
// them. Any thread; no shared state.
std::string genericMapToJson(const GenericMap& map);

}  // namespace KZPLAT
