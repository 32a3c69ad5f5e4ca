// Arbitrary bytes as JSON text from the server: converted to a map, written
// back and read again. The written text must read back: every value the
// first pass keeps survives a second one (only "{}", or members that are all
// empty arrays, whose element kind the text cannot carry, may give an empty
// map),
// and from then on the round trip is a fixed point, but for decimals, which
// the parser may read a few units in the last place off. Deep nesting must
// neither exhaust the stack nor build an unbounded map.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"

namespace {

using KZPLAT::GenericMap;

bool fuzzCloseDecimals(double a, double b) {
  if (a == b) return true;
  return std::fabs(a - b) <= 1e-13 * std::fmax(std::fabs(a), std::fabs(b));
}

bool fuzzSameMap(const GenericMap& a, const GenericMap& b) {
  if (a.getKeys() != b.getKeys()) return false;
  for (const std::string& key : a.getKeys()) {
    if (a.getType(key) != b.getType(key)) return false;
    switch (a.getType(key)) {
      case GenericMap::kTypeInteger:
        if (a.getInteger(key) != b.getInteger(key)) return false;
        break;
      case GenericMap::kTypeString:
        if (a.getString(key) != b.getString(key)) return false;
        break;
      case GenericMap::kTypeDecimal:
        if (!fuzzCloseDecimals(a.getDecimal(key), b.getDecimal(key))) return false;
        break;
      case GenericMap::kTypeBoolean:
        if (a.getBoolean(key) != b.getBoolean(key)) return false;
        break;
      case GenericMap::kTypeObject:
        if (!fuzzSameMap(a.getObject(key), b.getObject(key))) return false;
        break;
      case GenericMap::kTypeStringArray:
        if (a.getStringArray(key) != b.getStringArray(key)) return false;
        break;
      case GenericMap::kTypeIntegerArray:
        if (a.getIntegerArray(key) != b.getIntegerArray(key)) return false;
        break;
      case GenericMap::kTypeDecimalArray: {
        const std::vector<double> x = a.getDecimalArray(key);
        const std::vector<double> y = b.getDecimalArray(key);
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
          if (!fuzzCloseDecimals(x[i], y[i])) return false;
        }
        break;
      }
      case GenericMap::kTypeBooleanArray:
        if (a.getBooleanArray(key) != b.getBooleanArray(key)) return false;
        break;
      case GenericMap::kTypeObjectArray: {
        const std::vector<GenericMap>& x = a.getObjectArray(key);
        const std::vector<GenericMap>& y = b.getObjectArray(key);
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i) {
          if (!fuzzSameMap(x[i], y[i])) return false;
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Whether every member is an array without elements: written as "[]", such
// a member has no element kind to be read back as.
bool fuzzOnlyEmptyArrays(const GenericMap& map) {
  for (const std::string& key : map.getKeys()) {
    switch (map.getType(key)) {
      case GenericMap::kTypeIntegerArray:
        if (!map.getIntegerArray(key).empty()) return false;
        break;
      case GenericMap::kTypeStringArray:
        if (!map.getStringArray(key).empty()) return false;
        break;
      case GenericMap::kTypeDecimalArray:
        if (!map.getDecimalArray(key).empty()) return false;
        break;
      case GenericMap::kTypeBooleanArray:
        if (!map.getBooleanArray(key).empty()) return false;
        break;
      case GenericMap::kTypeObjectArray:
        if (!map.getObjectArray(key).empty()) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The conversion reports dropped values on standard output; keep the
  // fuzzer's own output readable and the runs fast.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const GenericMap read = KZPLAT::jsonToGenericMap(input);
  const std::string first = KZPLAT::genericMapToJson(read);

  const GenericMap second = KZPLAT::jsonToGenericMap(first);
  if (second.size() == 0 && !fuzzOnlyEmptyArrays(read)) abort();

  const GenericMap third = KZPLAT::jsonToGenericMap(KZPLAT::genericMapToJson(second));
  if (!fuzzSameMap(second, third)) abort();
  return 0;
}
