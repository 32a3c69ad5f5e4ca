// JSON text <-> GenericMap through rapidjson. The conversion's diagnostics
// go to the log: every REST answer, roster and server setting passes through
// here inside a host's process, whose standard output is the host's own.

#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// rapidjson 1.1.0's internal stack compares a null pointer plus an offset
// before its first allocation; clang's UndefinedBehaviorSanitizer stops on
// that in every parse. The comparison is harmless on every target we build.
// The standard headers rapidjson uses are included above so that the
// attribute reaches rapidjson's own functions only.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"

namespace KZPLAT {

namespace {

// Directly nested objects beyond this level are stored as empty maps.
// Objects inside arrays start counting again.
constexpr int kGmjMaxObjectDepth = 20;

// Because arrays restart the object count, {"a":[{"a":[... could nest
// without end and recurse until the stack runs out. This cap counts every
// object and array from the root; an object beyond it is treated like one
// beyond kGmjMaxObjectDepth. It bounds the recursion of the walk below and
// the depth of every map it builds (whose copy and destruction recurse too).
constexpr int kGmjMaxNesting = 64;

// The iterative parser keeps its state on the heap, so no input can exhaust
// the stack while parsing. It accepts exactly the grammar of the default,
// recursive one (strict JSON). The document's pool allocator frees without
// walking the tree, so destroying a deep document does not recurse either.
// Numbers keep the default precision (a decimal may land a few units in the
// last place off the nearest double): rapidjson 1.1.0's full-precision path
// reaches undefined behaviour (clz of zero) on long integer texts.
constexpr unsigned kGmjParseFlags = rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag;

// The tag of the conversion's diagnostics. A JSON null member is ordinary in
// a server's answers and logs at the info level; what the map loses beyond
// that (numbers it cannot hold, nesting cut, arrays it cannot type) warns.
constexpr char genericMapJsonLogTag[] = "GenericMap";

using GmjValue = rapidjson::Value;
using GmjWriter = rapidjson::Writer<rapidjson::StringBuffer>;

std::string gmjText(const GmjValue& value) {
  // By length: a \u0000 escape puts a NUL inside the text.
  return std::string(value.GetString(), value.GetStringLength());
}

// The parser lets through a few numbers whose value overflows a double
// (42949672951e300 becomes infinity) although it refuses 1e400. JSON cannot
// carry an infinity, so such a number is treated as one the map cannot hold.
bool gmjIsFiniteDouble(const GmjValue& value) {
  return value.IsDouble() && std::isfinite(value.GetDouble());
}

// A number as the double that arrays of decimals hold: integers as far as a
// double holds them, decimals within float range through single precision.
double gmjNumberToDouble(const GmjValue& value) {
  if (value.IsInt()) return value.GetInt();
  if (value.IsInt64()) return static_cast<double>(value.GetInt64());
  if (value.IsUint()) return value.GetUint();
  if (value.IsUint64()) return static_cast<double>(value.GetUint64());
  if (value.IsFloat()) return value.GetFloat();
  return value.GetDouble();
}

// A whole number as a 64-bit integer, with the same bits for values above
// 2^63 - 1 as an integer member gets.
int64_t gmjNumberToInteger(const GmjValue& value) {
  if (value.IsInt64()) return value.GetInt64();
  return static_cast<int64_t>(value.GetUint64());
}

}  // namespace

// Friend of GenericMap: moves converted nested maps into place and writes
// members without per-key lookups.
struct GenericMapJson {
  static GenericMap convertObject(const GmjValue& object, int depth, int nesting);
  static void convertArray(const GmjValue& array, const std::string& key, int nesting,
                           GenericMap& out);
  static void convertNumber(const GmjValue& value, const std::string& key, GenericMap& out);
  static void writeObject(const GenericMap& map, GmjWriter& writer);
};

// depth: directly nested objects so far (0 outside any); nesting: containers
// of any kind enclosing this object.
GenericMap GenericMapJson::convertObject(const GmjValue& object, int depth, int nesting) {
  GenericMap result;
  ++depth;
  ++nesting;
  if (depth > kGmjMaxObjectDepth || nesting > kGmjMaxNesting) {
    log(genericMapJsonLogTag, kLogWarning, "too deep!");
    return result;
  }
  for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
    const std::string key = gmjText(member->name);
    const GmjValue& value = member->value;
    switch (value.GetType()) {
      case rapidjson::kNullType:
        log(genericMapJsonLogTag, kLogInfo, "not support type [%d]", static_cast<int>(rapidjson::kNullType));
        break;
      case rapidjson::kFalseType:
      case rapidjson::kTrueType:
        result.setBoolean(key, value.IsTrue());
        break;
      case rapidjson::kObjectType: {
        GenericMap child = convertObject(value, depth, nesting);
        result.remove(key);
        result._objectGenericMap.emplace(key, std::move(child));
        break;
      }
      case rapidjson::kArrayType:
        convertArray(value, key, nesting, result);
        break;
      case rapidjson::kStringType:
        result.setString(key, gmjText(value));
        break;
      case rapidjson::kNumberType:
        convertNumber(value, key, result);
        break;
    }
  }
  return result;
}

void GenericMapJson::convertNumber(const GmjValue& value, const std::string& key, GenericMap& out) {
  if (value.IsInt()) {
    out.setInteger(key, value.GetInt());
  } else if (value.IsInt64()) {
    out.setInteger(key, value.GetInt64());
  } else if (value.IsUint()) {
    out.setInteger(key, value.GetUint());
  } else if (value.IsUint64()) {
    out.setInteger(key, static_cast<int64_t>(value.GetUint64()));
  } else if (value.IsFloat()) {
    out.setDecimal(key, value.GetFloat());
  } else if (gmjIsFiniteDouble(value)) {
    out.setDecimal(key, value.GetDouble());
  } else {
    log(genericMapJsonLogTag, kLogWarning, "unsupport number type");
  }
}

// nesting: containers enclosing the array.
void GenericMapJson::convertArray(const GmjValue& array, const std::string& key, int nesting,
                                  GenericMap& out) {
  if (array.Empty()) return;
  const GmjValue& first = array[0];
  switch (first.GetType()) {
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: {
      std::vector<bool> values;
      for (const GmjValue& element : array.GetArray()) {
        if (element.IsBool()) values.push_back(element.IsTrue());
      }
      out.setBooleanArray(key, values);
      break;
    }
    case rapidjson::kObjectType: {
      std::vector<GenericMap> values;
      for (const GmjValue& element : array.GetArray()) {
        if (element.IsObject()) values.push_back(convertObject(element, 0, nesting + 1));
      }
      out.remove(key);
      out._objectArrayGenericMap.emplace(key, std::move(values));
      break;
    }
    case rapidjson::kStringType: {
      std::vector<std::string> values;
      for (const GmjValue& element : array.GetArray()) {
        if (element.IsString()) values.push_back(gmjText(element));
      }
      out.setStringArray(key, values);
      break;
    }
    case rapidjson::kNumberType: {
      bool decimal = false;
      for (const GmjValue& element : array.GetArray()) {
        if (element.IsNumber() && element.IsDouble()) {
          decimal = true;
          break;
        }
      }
      if (decimal) {
        std::vector<double> values;
        for (const GmjValue& element : array.GetArray()) {
          if (!element.IsNumber() || (element.IsDouble() && !gmjIsFiniteDouble(element))) {
            log(genericMapJsonLogTag, kLogWarning, "unsupport number type");
            continue;
          }
          values.push_back(gmjNumberToDouble(element));
        }
        out.setDecimalArray(key, values);
      } else {
        // Whole numbers are taken exactly. Going through a double, as arrays
        // of decimals do, would lose precision beyond 2^53 and make the
        // conversion back to an integer undefined near and above 2^63.
        std::vector<int64_t> values;
        for (const GmjValue& element : array.GetArray()) {
          if (!element.IsNumber()) {
            log(genericMapJsonLogTag, kLogWarning, "unsupport number type");
            continue;
          }
          values.push_back(gmjNumberToInteger(element));
        }
        out.setIntegerArray(key, values);
      }
      break;
    }
    case rapidjson::kNullType:
    case rapidjson::kArrayType:
      log(genericMapJsonLogTag, kLogWarning, "not support array type [%d]!", static_cast<int>(first.GetType()));
      break;
  }
}

namespace {

void gmjWriteString(GmjWriter& writer, const std::string& text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()), true);
}

void gmjWriteDecimal(GmjWriter& writer, double value) {
  // JSON has no NaN or infinity, and the writer, refusing them, would leave
  // a member without a value and stop: everything after it would be lost.
  if (std::isfinite(value)) {
    writer.Double(value);
  } else {
    writer.Null();
  }
}

}  // namespace

void GenericMapJson::writeObject(const GenericMap& map, GmjWriter& writer) {
  writer.StartObject();
  auto key = [&writer](const std::string& name) {
    writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()), true);
  };
  for (const auto& kv : map._stringGenericMap) {
    key(kv.first);
    gmjWriteString(writer, kv.second);
  }
  for (const auto& kv : map._integerGenericMap) {
    key(kv.first);
    writer.Int64(kv.second);
  }
  for (const auto& kv : map._decimalGenericMap) {
    key(kv.first);
    gmjWriteDecimal(writer, kv.second);
  }
  for (const auto& kv : map._booleanGenericMap) {
    key(kv.first);
    writer.Bool(kv.second);
  }
  for (const auto& kv : map._objectGenericMap) {
    key(kv.first);
    writeObject(kv.second, writer);
  }
  for (const auto& kv : map._stringArrayGenericMap) {
    key(kv.first);
    writer.StartArray();
    for (const std::string& text : kv.second) gmjWriteString(writer, text);
    writer.EndArray();
  }
  for (const auto& kv : map._integerArrayGenericMap) {
    key(kv.first);
    writer.StartArray();
    for (int64_t value : kv.second) writer.Int64(value);
    writer.EndArray();
  }
  for (const auto& kv : map._decimalArrayGenericMap) {
    key(kv.first);
    writer.StartArray();
    for (double value : kv.second) gmjWriteDecimal(writer, value);
    writer.EndArray();
  }
  for (const auto& kv : map._booleanArrayGenericMap) {
    key(kv.first);
    writer.StartArray();
    for (bool value : kv.second) writer.Bool(value);
    writer.EndArray();
  }
  for (const auto& kv : map._objectArrayGenericMap) {
    key(kv.first);
    writer.StartArray();
    for (const GenericMap& object : kv.second) writeObject(object, writer);
    writer.EndArray();
  }
  writer.EndObject();
}

GenericMap jsonToGenericMap(const std::string& json) {
  rapidjson::Document document;
  document.Parse<kGmjParseFlags>(json.data(), json.size());
  if (document.HasParseError()) return GenericMap();
  if (document.IsObject()) return GenericMapJson::convertObject(document, 0, 0);
  GenericMap result;
  if (document.IsArray()) {
    GenericMapJson::convertArray(document, "null", 0, result);
  } else {
    log(genericMapJsonLogTag, kLogWarning, "Cur system doesn't support type [%d]", static_cast<int>(document.GetType()));
  }
  return result;
}

bool isJsonObjectText(const std::string& json) {
  rapidjson::Document document;
  document.Parse<kGmjParseFlags>(json.data(), json.size());
  return !document.HasParseError() && document.IsObject();
}

std::string genericMapToJson(const GenericMap& map) {
  rapidjson::StringBuffer buffer;
  GmjWriter writer(buffer);
  GenericMapJson::writeObject(map, writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace KZPLAT
