/*
 * Exercises GenericMap, a store of keyed values of ten kinds, and its conversion from and to JSON
 * text. The first tests drive setters, getters and copies directly. The JSON tests parse text with
 * jsonToGenericMap and mostly write the map back with genericMapToJson to compare exact text,
 * which works because keys come out in a fixed order. Where log lines matter, gmConvertCapturing
 * runs both steps and returns what was logged. The nesting tests build input and expected output
 * with the same helpers, gmRepeat and gmNestedObjects. Each test makes its own maps, so the tests
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"

namespace KZPLAT {
namespace {

// Converts JSON text to a map and back, returning the conversion's log lines
// on the way, one a line. Nothing may reach standard output, which belongs to
// the host.
std::string gmConvertCapturing(const std::string& json, GenericMap* map, std::string* written) {
  // Has to exist before the conversion starts so that the lines logged during it are collected;
  // they are read below while this object is still alive.
  LogCapture capture;
  // googletest permits one stdout capture at a time, so GetCapturedStdout has to end this one
  // before the next call can begin another.
  testing::internal::CaptureStdout();
  *map = jsonToGenericMap(json);
  *written = genericMapToJson(*map);
  // EXPECT is used because ASSERT needs a function returning void. The input is cut to 80
  // characters since the deepest inputs run to hundreds of thousands.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << json.substr(0, 80);
  std::string logged;
  for (const LogCapture::Line& line : capture.lines()) {
    // Lines under other tags would upset the callers' exact comparisons.
    if (line.tag != "GenericMap") continue;
    // The separator goes in front of later lines only, so nothing logged gives an empty string and
    // a single line carries no newline.
    if (!logged.empty()) logged += '\n';
    logged += line.text;
  }
  return logged;
}

// A count of zero gives an empty string. The count must not be negative: it is multiplied with an
// unsigned size and would become a huge reservation.
std::string gmRepeat(const std::string& text, int count) {
  std::string result;
  result.reserve(text.size() * count);
  for (int i = 0; i < count; ++i) result += text;
  return result;
}

// A key lives under one kind at a time: setting it with another kind removes the old value, so the
// size stays 1 while the type goes from 1 to 2 and then 10.
TEST(GenericMapTest, SetterReplacesKeyAcrossKinds) {
  GenericMap map;
  map.setInteger("k", 1);
  map.setString("k", "x");
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.getType("k"), 2);
  EXPECT_EQ(map.getString("k"), "x");

  map.setObjectArray("k", {GenericMap()});
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.getType("k"), 10);

  // Removing a key that is not there is allowed and changes nothing; type 0 is the answer for an
  // absent key.
  map.remove("absent");
  map.remove("k");
  EXPECT_FALSE(map.hasKey("k"));
  EXPECT_EQ(map.getType("k"), 0);
  EXPECT_EQ(map.size(), 0u);
}

TEST(GenericMapTest, KeysAreGroupedByKindThenOrderedByBytes) {
  GenericMap map;
  // Kinds are inserted in exactly the reverse of the expected order, so insertion order cannot
  // make the test pass. An empty array set directly keeps its key, whereas an empty array read
  // from JSON loses it.
  map.setObjectArray("a", {});
  map.setBooleanArray("b", {true});
  map.setDecimalArray("c", {1.0});
  map.setIntegerArray("d", {1});
  map.setStringArray("e", {"x"});
  map.setObject("f", GenericMap());
  map.setBoolean("g", true);
  map.setDecimal("h", 1.0);
  map.setInteger("j", 1);
  map.setInteger("i", 1);
  map.setInteger("\xff", 1);
  map.setInteger("I", 1);
  map.setString("z", "x");
  // Text comes before integers, and text arrays before integer arrays, so the grouping does not
  // follow the type numbers. Within the integers the bytes compare as unsigned: "I" is 0x49, "i"
  // 0x69, "j" 0x6a, and 0xff comes last; a signed comparison would put it first.
  const std::vector<std::string> expected = {"z", "I", "i", "j", "\xff", "h", "g",
                                             "f", "e", "d", "c", "b", "a"};
  EXPECT_EQ(map.getKeys(), expected);
  const std::vector<int> types = {2, 1, 1, 1, 1, 3, 4, 5, 7, 6, 8, 9, 10};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(map.getType(expected[i]), types[i]) << i;

  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(map.getKeys().empty());
}

TEST(GenericMapTest, CopiesAreDeep) {
  GenericMap inner;
  inner.setInteger("n", 1);
  GenericMap map;
  map.setObject("o", inner);
  map.setObjectArray("a", {inner, inner});

  GenericMap copy(map);
  GenericMap assigned;
  assigned = map;
  // This is a copy of the nested map, so changing it alters nothing until it is stored again, and
  // then only in the map it is stored in. The value 1 should survive in the source map, with 2 in
  // the copy and 3 in the local inner map.
  GenericMap changed = map.getObject("o");
  changed.setInteger("n", 2);
  copy.setObject("o", changed);
  assigned.remove("a");
  inner.setInteger("n", 3);

  EXPECT_EQ(map.getObject("o").getInteger("n"), 1);
  EXPECT_EQ(map.getObjectArray("a").at(1).getInteger("n"), 1);
  EXPECT_EQ(copy.getObject("o").getInteger("n"), 2);
  EXPECT_EQ(copy.getObjectArray("a").size(), 2u);
  EXPECT_FALSE(assigned.hasKey("a"));
  EXPECT_TRUE(map.hasKey("a"));
}

TEST(GenericMapTest, StoringAValueReadFromTheSameKeyKeepsIt) {
  // The reference handed to the setter points into the member the setter
  // clears first.
  GenericMap inner;
  inner.setString("s", "kept");
  GenericMap map;
  map.setObject("o", inner);
  map.setObjectArray("a", {inner});
  map.setObject("o", map.getObject("o"));
  map.setObjectArray("a", map.getObjectArray("a"));
  EXPECT_EQ(map.getObject("o").getString("s"), "kept");
  // ASSERT stops the test here, because indexing an empty vector on the next line would be
  // undefined.
  ASSERT_EQ(map.getObjectArray("a").size(), 1u);
  EXPECT_EQ(map.getObjectArray("a")[0].getString("s"), "kept");
}

// A getter used on a key outside its member names the member it expected
// and, where assertions are compiled out, returns an empty value.
TEST(GenericMapDeathTest, GetterOutsideItsMemberAsserts) {
  GenericMap map;
  map.setString("text", "x");
  map.setInteger("number", 7);

  // With assertions on, the statement runs in a child process and its assignment never reaches
  // this variable; with NDEBUG it runs here. The starting values differ from the empty results, so
  // the checks at the end prove that the getters really returned something.
  int64_t integer = -1;
  // The pattern is matched against the text of the failed assertion, so renaming the member or its
  // iterator in GenericMap means changing it here too.
  EXPECT_DEBUG_DEATH(integer = map.getInteger("text"), "it != _integerGenericMap.end\\(\\)");
  std::string text = "unset";
  EXPECT_DEBUG_DEATH(text = map.getString("number"), "it != _stringGenericMap.end\\(\\)");
  double decimal = -1;
  EXPECT_DEBUG_DEATH(decimal = map.getDecimal("absent"), "it != _decimalGenericMap.end\\(\\)");
  bool boolean = true;
  EXPECT_DEBUG_DEATH(boolean = map.getBoolean("absent"), "it != _booleanGenericMap.end\\(\\)");
  size_t objectSize = 1;
  EXPECT_DEBUG_DEATH(objectSize = map.getObject("text").size(), "it != _objectGenericMap.end\\(\\)");
  size_t arraySize = 1;
  EXPECT_DEBUG_DEATH(arraySize = map.getIntegerArray("absent").size(),
                     "it != _integerArrayGenericMap.end\\(\\)");
  // Adding to the size keeps one variable enough for five getters: the sum is 0 only if every
  // array came back empty.
  EXPECT_DEBUG_DEATH(arraySize += map.getStringArray("absent").size(),
                     "it != _stringArrayGenericMap.end\\(\\)");
  EXPECT_DEBUG_DEATH(arraySize += map.getDecimalArray("absent").size(),
                     "it != _decimalArrayGenericMap.end\\(\\)");
  EXPECT_DEBUG_DEATH(arraySize += map.getBooleanArray("absent").size(),
                     "it != _booleanArrayGenericMap.end\\(\\)");
  EXPECT_DEBUG_DEATH(arraySize += map.getObjectArray("absent").size(),
                     "it != _objectArrayGenericMap.end\\(\\)");
#ifdef NDEBUG
  EXPECT_EQ(integer, 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(decimal, 0.0);
  EXPECT_FALSE(boolean);
  EXPECT_EQ(objectSize, 0u);
  EXPECT_EQ(arraySize, 0u);
#else
  (void)integer, (void)decimal, (void)boolean, (void)objectSize, (void)arraySize;
#endif
}

// One row of the conversion table. The output lists keys by kind and then by bytes, so it can
// differ in order from the input.
struct GmJsonCase {
  const char* name;
  std::string input;
  std::string output;   // the map written back as JSON
  std::string logged;  // the conversion's log lines, one a line
};

// Array kind follows the first element, except that one decimal among numbers makes the whole
// array decimal: [1,2.5,3] becomes [1.0,2.5,3.0]. Later elements that do not fit are dropped, with
// a log line only in number arrays. A first element of null or array drops the whole key. A root
// array is stored under the key "null"; other roots that are not objects give an empty map. The
// type numbers in the log are a different set from those of getType: null is 0 and text is 5.
TEST(GenericMapJsonTest, ConversionTable) {
  // Integers up to 64 unsigned bits are kept as signed bits, so 18446744073709551615 reads as -1,
  // and one more becomes a decimal. Decimals within float range are rounded to single precision,
  // so 0.1 is written as 0.10000000149011612, while 3.4028235e38 lies just above the largest float
  // and stays a double. Integers inside a decimal array skip that rounding: 16777217 survives,
  // though a float would make it 16777216.
  const std::vector<GmJsonCase> cases = {
      {"every kind",
       R"({"a":1,"b":"x","c":1.5,"d":true,"e":{"f":2},"g":[1,2],"h":["p"],"i":[1.5,2],"j":[true],"k":[{"l":1}]})",
       R"({"b":"x","a":1,"c":1.5,"d":true,"e":{"f":2},"h":["p"],"g":[1,2],"i":[1.5,2.0],"j":[true],"k":[{"l":1}]})",
       ""},
      {"empty object", "{}", "{}", ""},
      {"empty nested object", R"({"e":{}})", R"({"e":{}})", ""},
      {"white space", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})", ""},
      {"empty array drops the key", R"({"a":[],"b":1})", R"({"b":1})", ""},
      {"null member skipped", R"({"n":null,"b":1})", R"({"b":1})", "not support type [0]"},
      {"later duplicate wins across kinds", R"({"a":1,"a":"x"})", R"({"a":"x"})", ""},
      {"a decimal makes a decimal array", R"({"a":[1,2.5,3]})", R"({"a":[1.0,2.5,3.0]})", ""},
      {"non-number in a number array", R"({"a":[1,"a",2]})", R"({"a":[1,2]})",
       "unsupport number type"},
      {"non-text in a text array", R"({"a":["a",1,"b"]})", R"({"a":["a","b"]})", ""},
      {"non-boolean in a boolean array", R"({"a":[true,1,false]})", R"({"a":[true,false]})", ""},
      {"non-object in an object array", R"({"k":[{"l":1},2,{}]})", R"({"k":[{"l":1},{}]})", ""},
      {"array of nulls", R"({"a":[null,1],"b":2})", R"({"b":2})", "not support array type [0]!"},
      {"array of arrays", R"({"a":[[1],2]})", "{}", "not support array type [4]!"},
      {"root array", "[1,2]", R"({"null":[1,2]})", ""},
      {"root array of objects", R"([{"a":1},{"b":[]}])", R"({"null":[{"a":1},{}]})", ""},
      {"root number", "5", "{}", "Cur system doesn't support type [6]"},
      {"root text", R"("x")", "{}", "Cur system doesn't support type [5]"},
      {"root null", "null", "{}", "Cur system doesn't support type [0]"},
      {"root true", "true", "{}", "Cur system doesn't support type [2]"},
      {"root false", "false", "{}", "Cur system doesn't support type [1]"},
      {"integers", R"({"a":4294967295,"b":18446744073709551615,"c":-9223372036854775808,"d":9223372036854775807,"e":-2147483649,"f":-0})",
       R"({"a":4294967295,"b":-1,"c":-9223372036854775808,"d":9223372036854775807,"e":-2147483649,"f":0})",
       ""},
      {"an integer beyond 64 bits is a decimal", R"({"a":18446744073709551616})",
       R"({"a":18446744073709553000.0})", ""},
      {"decimals within float range go through single precision",
       R"({"a":0.1,"b":2.0,"c":-0.5e-3,"d":-0.0,"e":3.4028234e38})",
       R"({"a":0.10000000149011612,"b":2.0,"c":-0.0005000000237487257,"d":-0.0,"e":3.4028234663852887e38})",
       ""},
      {"decimals beyond float range keep their double", R"({"a":1e300,"b":3.4028235e38,"c":-1E+300})",
       R"({"a":1e300,"b":3.4028235e38,"c":-1e300})", ""},
      {"numbers that overflow a double are dropped", R"({"a":42949672951e300,"b":[1.5,-42949672951e300,2],"c":1})",
       R"({"c":1,"b":[1.5,2.0]})", "unsupport number type\nunsupport number type"},
      {"decimal array elements", R"({"a":[0.1,16777217,18446744073709551615]})",
       R"({"a":[0.10000000149011612,16777217.0,18446744073709553000.0]})", ""},
      {"integer array elements are exact", R"({"a":[9007199254740993,18446744073709551615,-9223372036854775808]})",
       R"({"a":[9007199254740993,-1,-9223372036854775808]})", ""},
      {"escapes", R"({"s":"q\"b\\s\/\b\f\n\r\t\u0001\u001f\u00e9\ud83d\ude00\u0000z"})",
       "{\"s\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001F\xc3\xa9\xf0\x9f\x98\x80\\u0000z\"}", ""},
      {"escaped key with a NUL", R"({"k\u0000ey":1})", R"({"k\u0000ey":1})", ""},
      {"raw UTF-8 passes through", "{\"\xe4\xbd\xa0\":\"\xe5\xa5\xbd\"}",
       "{\"\xe4\xbd\xa0\":\"\xe5\xa5\xbd\"}", ""},
  };
  for (const GmJsonCase& c : cases) {
    GenericMap map;
    std::string written;
    const std::string logged = gmConvertCapturing(c.input, &map, &written);
    EXPECT_EQ(written, c.output) << c.name;
    // Order and number of lines count too: the overflow row expects the same message twice, once
    // for the member and once for the array element.
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

TEST(GenericMapJsonTest, KindsAndValuesOfTheParsedMap) {
  GenericMap map = jsonToGenericMap(
      R"({"a":1,"b":"x","c":1.5,"d":true,"e":{"f":2},"g":[1,2],"h":["p"],"i":[1.5,2],"j":[true],"k":[{"l":1}],"z":[]})");
  const std::vector<std::pair<std::string, int>> types = {
      {"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"g", 6},
      {"h", 7}, {"i", 8}, {"j", 9}, {"k", 10}, {"z", 0}};
  // The empty array "z" reports type 0 because its key was dropped, which is also why eleven
  // members give a size of 10.
  for (const auto& t : types) EXPECT_EQ(map.getType(t.first), t.second) << t.first;
  EXPECT_EQ(map.size(), 10u);
  EXPECT_EQ(map.getObject("e").getInteger("f"), 2);
  EXPECT_EQ(map.getIntegerArray("g"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(map.getDecimalArray("i"), (std::vector<double>{1.5, 2.0}));
  EXPECT_EQ(map.getObjectArray("k").at(0).getInteger("l"), 1);
  // The parsed value equals the float nearest to 0.1 widened to double, not the double 0.1.
  EXPECT_EQ(jsonToGenericMap(R"({"a":0.1})").getDecimal("a"), static_cast<double>(0.1f));
  EXPECT_EQ(jsonToGenericMap("[1,2]").getIntegerArray("null"), (std::vector<int64_t>{1, 2}));
}

TEST(GenericMapJsonTest, MapSurvivesJsonRoundTrip) {
  GenericMap inner;
  // The explicit length of 8 is needed because of the embedded NUL; without it the string would
  // end after "a".
  inner.setString("t", std::string("a\0\"\\\n\x01\xc3\xa9", 8));
  // Decimals here either fit a float exactly, like -0.25, or lie beyond its range and keep their
  // double, like 1e300. A value such as 0.1 would come back changed.
  inner.setDecimalArray("d", {-0.25, 1e300, 0.0});
  GenericMap map;
  map.setString("", "empty key");
  map.setInteger("min", std::numeric_limits<int64_t>::min());
  map.setInteger("max", std::numeric_limits<int64_t>::max());
  map.setDecimal("float", 1.5);
  map.setDecimal("double", 1.0000000000000002e200);
  map.setBoolean("no", false);
  map.setObject("inner", inner);
  // Arrays in this map are not empty, since an empty one would lose its key on the way back.
  map.setStringArray("texts", {"", "b"});
  map.setIntegerArray("ints", {std::numeric_limits<int64_t>::min(), 9007199254740993, -1});
  map.setBooleanArray("bools", {false, true});
  map.setObjectArray("objects", {inner, GenericMap()});

  const std::string json = genericMapToJson(map);
  testing::internal::CaptureStdout();
  const GenericMap back = jsonToGenericMap(json);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Equal text covers the nested values as well, and holds only because keys are written in an
  // order that does not depend on insertion.
  EXPECT_EQ(genericMapToJson(back), json);
  EXPECT_EQ(back.getKeys(), map.getKeys());
  for (const std::string& key : map.getKeys()) EXPECT_EQ(back.getType(key), map.getType(key)) << key;
  EXPECT_EQ(back.getObject("inner").getString("t"), inner.getString("t"));
  EXPECT_EQ(back.getIntegerArray("ints"), map.getIntegerArray("ints"));
  EXPECT_EQ(back.getDecimal("double"), 1.0000000000000002e200);
}

TEST(GenericMapJsonTest, DecimalsJsonCannotHoldAreWrittenAsNull) {
  // Without this the writer stops at the first one and the text is cut off.
  GenericMap map;
  map.setDecimal("nan", std::numeric_limits<double>::quiet_NaN());
  map.setDecimal("z", 1.5);
  map.setDecimalArray("inf", {1.5, std::numeric_limits<double>::infinity()});
  map.setInteger("after", 1);
  // Such text does not restore the map: a null member is skipped when read, so "nan" would be
  // gone.
  EXPECT_EQ(genericMapToJson(map), R"({"after":1,"nan":null,"z":1.5,"inf":[1.5,null]})");
}

TEST(GenericMapJsonTest, MalformedTextGivesAnEmptyMapSilently) {
  const std::vector<std::string> inputs = {
      "", " ", "{", "}", "[", "]", "{\"a\":1,}", "[1,]", "{'a':1}", "{a:1}", "{\"a\" 1}",
      "{\"a\":}", "{\"a\":01}", "{\"a\":-}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":1e}",
      "{\"a\":+1}", "{\"a\":0x10}", "NaN", "{\"a\":NaN}", "{\"a\":Infinity}", "{\"a\":-Infinity}",
      "{\"a\":1e400}", "{\"a\":-1e400}", "{\"a\":18446744073709551615844674407e400}", "/* c */{}", "{}// c", "{} {}", "{}x", "tru", "nul", "\"abc",
      "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\x01\"}", "{\"a\":\"\n\"}", std::string("{\"a\0\":1}", 8), "[[[[1]]]", "{\"a\":{\"b\":1}"};
  for (const std::string& input : inputs) {
    testing::internal::CaptureStdout();
    const GenericMap map = jsonToGenericMap(input);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << input;
    EXPECT_EQ(map.size(), 0u) << input;
  }
}

// The count includes the innermost object, so 3 with "{}" gives {"a":{"a":{}}} and 1 gives the
// innermost text alone. It must be at least 1, as count - 1 is used as a length.
std::string gmNestedObjects(int count, const std::string& innermost) {
  return gmRepeat("{\"a\":", count - 1) + innermost + std::string(count - 1, '}');
}

TEST(GenericMapJsonTest, TwentyFirstDirectlyNestedObjectIsEmpty) {
  GenericMap map;
  std::string written;
  EXPECT_EQ(gmConvertCapturing(gmNestedObjects(20, R"({"x":1})"), &map, &written), "");
  EXPECT_EQ(written, gmNestedObjects(20, R"({"x":1})"));

  EXPECT_EQ(gmConvertCapturing(gmNestedObjects(21, R"({"x":1})"), &map, &written), "too deep!");
  // The object beyond the limit stays as an empty one; its content is lost but its key and all
  // outer levels remain.
  EXPECT_EQ(written, gmNestedObjects(21, "{}"));

  // A sibling after the deep branch is back at its own level.
  const std::string sibling =
      "{\"d\":" + gmNestedObjects(20, R"({"x":1})") + R"(,"s":{"t":{"u":1}}})";
  // The root is level 1, so the twenty objects under "d" fill levels 2 to 21 and the last is
  // emptied. "s" and "t" sit at levels 2 and 3 and would be cut as well if the count were not
  // restored after "d".
  EXPECT_EQ(gmConvertCapturing(sibling, &map, &written), "too deep!");
  EXPECT_EQ(written, "{\"d\":" + gmNestedObjects(20, "{}") + R"(,"s":{"t":{"u":1}}})");
}

TEST(GenericMapJsonTest, ObjectsInsideArraysCountAgain) {
  // Nineteen objects, then an array whose object holds another twenty.
  const std::string input =
      gmRepeat("{\"a\":", 19) + "[" + gmNestedObjects(20, R"({"x":1})") + "]" + std::string(19, '}');
  GenericMap map;
  std::string written;
  // There are 39 objects in all, yet nothing is cut, because the object in the array starts again
  // at one. Total nesting is 19 + 1 + 20 = 40, below the overall cap of 64.
  EXPECT_EQ(gmConvertCapturing(input, &map, &written), "");
  EXPECT_EQ(written, input);
}

TEST(GenericMapJsonTest, NestingThroughArraysIsCapped) {
  // Arrays restart the object count, so alternating objects and arrays would
  // otherwise nest without end. Object level n sits at nesting 2n - 1 (2n
  // under a root array); the 33rd is beyond 64 either way and is cut.
  const int levels = 40;
  const std::string input =
      gmRepeat("{\"a\":[", levels - 1) + R"({"x":1})" + gmRepeat("]}", levels - 1);
  GenericMap map;
  std::string written;
  EXPECT_EQ(gmConvertCapturing(input, &map, &written), "too deep!");
  // Object 32 sits at nesting 63 and is kept; object 33 would sit at 65. Cutting there drops
  // everything below it, so the message appears once and not for each deeper level.
  EXPECT_EQ(written, gmRepeat("{\"a\":[", 32) + "{}" + gmRepeat("]}", 32));

  const std::string rootArray = "[" + input + "]";
  EXPECT_EQ(gmConvertCapturing(rootArray, &map, &written), "too deep!");
  // Under the root array object 32 lands exactly on 64 and is still kept, so the cut falls on the
  // same object.
  EXPECT_EQ(written, "{\"null\":[" + gmRepeat("{\"a\":[", 32) + "{}" + gmRepeat("]}", 32) + "]}");
}

TEST(GenericMapJsonTest, HundredThousandLevelsDoNotExhaustTheStack) {
  const int depth = 100000;
  GenericMap map;
  std::string written;

  // The text is valid, but the root array's first element is itself an array, so conversion gives
  // up at once with a single message.
  EXPECT_EQ(gmConvertCapturing(std::string(depth, '[') + std::string(depth, ']'), &map, &written),
            "not support array type [4]!");
  EXPECT_EQ(written, "{}");

  EXPECT_EQ(gmConvertCapturing(gmNestedObjects(depth, "{}"), &map, &written), "too deep!");
  // The limits give the same result as for inputs only just too deep, whatever the remaining
  // depth.
  EXPECT_EQ(written, gmNestedObjects(21, "{}"));

  EXPECT_EQ(gmConvertCapturing(gmRepeat("{\"a\":[", depth) + gmRepeat("]}", depth), &map, &written),
            "too deep!");
  EXPECT_EQ(written, gmRepeat("{\"a\":[", 32) + "{}" + gmRepeat("]}", 32));

  // Unterminated: rejected, nothing logged.
  EXPECT_EQ(gmConvertCapturing(std::string(depth, '['), &map, &written), "");
  EXPECT_EQ(written, "{}");
  // No "too deep!" is logged although the nesting passes the limit, which shows that the whole
  // text is checked for syntax before conversion begins.
  EXPECT_EQ(gmConvertCapturing(gmRepeat("{\"a\":", depth), &map, &written), "");
  EXPECT_EQ(written, "{}");
}

}  // namespace
}  // namespace KZPLAT
