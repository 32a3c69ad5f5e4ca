/*
 * Checks a key-value store that keeps values as text, whatever type they were written with.
 * Writers turn a value into text and readers parse it again, so the exact stored form is the
 * contract between them and is pinned down here character by character. Further tests cover absent
 * keys, JSON loaded on top of existing keys, and a reader thread running beside loads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Settings.h"

namespace KZPLAT {
namespace {

TEST(SettingsTest, WritersStoreTheseTextForms) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> write;
    std::string text;
  };
  // Decimals come out with 18 significant digits, more than the 17 a double needs to read back
  // exactly, and without trailing zeros: 30.0 becomes "30". A decimal list puts a space after each
  // element, the last included; a text list puts a comma only between elements.
  const std::vector<Case> cases = {
      {"text", [](Settings& s) { s.set("k", std::string("1+N two")); }, "1+N two"},
      {"C text", [](Settings& s) { s.set("k", "c text"); }, "c text"},
      {"null C text", [](Settings& s) { s.set("k", static_cast<const char*>(nullptr)); }, ""},
      {"int", [](Settings& s) { s.set("k", 25); }, "25"},
      {"negative int", [](Settings& s) { s.set("k", -1); }, "-1"},
      {"unsigned int", [](Settings& s) { s.set("k", 4294967295u); }, "4294967295"},
      {"64-bit int", [](Settings& s) { s.set("k", INT64_C(-9223372036854775807)); },
       "-9223372036854775807"},
      {"float", [](Settings& s) { s.set("k", 0.1f); }, "0.100000001490116119"},
      {"decimal", [](Settings& s) { s.set("k", 0.1); }, "0.100000000000000006"},
      {"decimal 1.5", [](Settings& s) { s.set("k", 1.5); }, "1.5"},
      {"whole decimal", [](Settings& s) { s.set("k", 30.0); }, "30"},
      {"small decimal", [](Settings& s) { s.set("k", 0.00001); }, "1.00000000000000008e-05"},
      {"true", [](Settings& s) { s.set("k", true); }, "1"},
      {"false", [](Settings& s) { s.set("k", false); }, "0"},
      {"decimal list", [](Settings& s) { s.setArray("k", std::vector<double>{1.5, 2}); }, "1.5 2 "},
      {"empty decimal list", [](Settings& s) { s.setArray("k", std::vector<double>{}); }, ""},
      {"text list", [](Settings& s) { s.setArray("k", std::vector<std::string>{"a", "b"}); }, "a,b"},
      {"empty text list", [](Settings& s) { s.setArray("k", std::vector<std::string>{}); }, ""},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.set("k", "previous value of another type");
    c.write(settings);
    EXPECT_EQ(settings.getString("k"), c.text) << c.name;
  }
}

TEST(SettingsTest, ReadersParseTheStoredText) {
  Settings settings;
  // Returns the key, so a write and the read after it fit in one expression: the argument is
  // evaluated before get runs.
  auto store = [&settings](const std::string& text) {
    settings.set("k", text);
    return "k";
  };
  // Booleans compare the whole text without trimming, so "TRUE" and "1 " are both false.
  for (const char* text : {"true", "1", "True"}) EXPECT_TRUE(settings.get<bool>(store(text))) << text;
  for (const char* text : {"TRUE", "yes", "0", "", " 1", "1 ", "false"}) {
    EXPECT_FALSE(settings.get<bool>(store(text))) << text;
  }

  // Numbers skip leading blanks and stop at the first character that does not fit; without any
  // digits the result is 0.
  EXPECT_EQ(settings.get<int>(store(" 25 ")), 25);
  EXPECT_EQ(settings.get<int>(store("12abc")), 12);
  EXPECT_EQ(settings.get<int>(store("abc")), 0);
  EXPECT_EQ(settings.get<unsigned int>(store("4294967295")), 4294967295u);
  EXPECT_EQ(settings.get<int64_t>(store("-9223372036854775807")), INT64_C(-9223372036854775807));
  EXPECT_EQ(settings.get<float>(store("0.100000001490116119")), 0.1f);
  EXPECT_EQ(settings.get<double>(store("1.00000000000000008e-05")), 0.00001);
  // For a string, get returns the first word only, while getString returns the stored text whole.
  EXPECT_EQ(settings.get<std::string>(store("  two words")), "two");
  EXPECT_EQ(settings.getString("k"), "  two words");

  // A value written with one type reads with another.
  settings.set("k", 25);
  EXPECT_EQ(settings.get<float>("k"), 25.0f);
  settings.set("k", true);
  EXPECT_TRUE(settings.get<bool>("k"));
  EXPECT_EQ(settings.get<int>("k"), 1);
}

TEST(SettingsTest, DecimalListsReadBackElementForElement) {
  Settings settings;
  const std::vector<double> values = {1.5, 2, 0.1, -1e-300};
  settings.setArray("k", values);
  EXPECT_EQ(settings.get<std::vector<double>>("k"), values);
  // The second read must give the same list, so reading may not use up or alter the stored text.
  EXPECT_EQ(settings.get<std::vector<double>>("k"), values);

  // Runs of blanks make no extra elements, and a word that is no number counts as 0 instead of
  // ending the list.
  settings.set("k", "  1   x 3.5");
  EXPECT_EQ(settings.get<std::vector<double>>("k"), (std::vector<double>{1, 0, 3.5}));
  EXPECT_EQ(settings.getString("k"), "  1   x 3.5");
  settings.set("k", "");
  EXPECT_TRUE(settings.get<std::vector<double>>("k").empty());
}

TEST(SettingsTest, ClearRemovesEveryKey) {
  Settings settings;
  settings.set("a", 1);
  settings.set("b", "x");
  EXPECT_TRUE(settings.hasKey("a"));
  settings.clear();
  EXPECT_FALSE(settings.hasKey("a"));
  EXPECT_FALSE(settings.hasKey("b"));
}

TEST(SettingsDeathTest, ReadingAnAbsentKeyAsserts) {
  Settings settings;
  // The starting values differ from the expected fallbacks. With NDEBUG the statements run in this
  // process and their assignments are checked below; otherwise each runs in a child process that
  // dies on the assert, and the variables here keep their values.
  int number = -1;
  EXPECT_DEBUG_DEATH(number = settings.get<int>("absent"), "hasKey\\(key\\) == true");
  bool flag = true;
  EXPECT_DEBUG_DEATH(flag = settings.get<bool>("absent"), "hasKey\\(key\\) == true");
  std::string text = "unset";
  EXPECT_DEBUG_DEATH(text = settings.getString("absent"), "hasKey\\(key\\) == true");
  size_t count = 1;
  EXPECT_DEBUG_DEATH(count = settings.get<std::vector<double>>("absent").size(),
                     "hasKey\\(key\\) == true");
#ifdef NDEBUG
  EXPECT_EQ(number, 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(text, "");
  EXPECT_EQ(count, 0u);
#else
  (void)number, (void)flag, (void)count;
#endif
  EXPECT_FALSE(settings.hasKey("absent"));
}

TEST(SettingsTest, LoadFromJsonStoresScalarsAndTextAndDecimalLists) {
  Settings settings;
  settings.set("untouched", "keep");
  // The decimal is stored as 0.1f would be, not as the double 0.1. 18446744073709551615 is 2^64 -
  // 1, whose bits read as a signed 64-bit number give -1.
  settings.loadFromJson(
      R"({"i":25,"s":"a b","d":0.1,"b":true,"sl":["a","b"],"dl":[1.5,2],)"
      R"("o":{"x":1},"il":[1,2],"bl":[true],"ol":[{"x":1}],"big":18446744073709551615})");
  EXPECT_EQ(settings.getString("i"), "25");
  EXPECT_EQ(settings.getString("s"), "a b");
  EXPECT_EQ(settings.getString("d"), "0.100000001490116119");
  EXPECT_EQ(settings.getString("b"), "1");
  EXPECT_EQ(settings.getString("sl"), "a,b");
  EXPECT_EQ(settings.getString("dl"), "1.5 2 ");
  EXPECT_EQ(settings.getString("big"), "-1");
  EXPECT_EQ(settings.getString("untouched"), "keep");
  for (const char* key : {"o", "il", "bl", "ol"}) EXPECT_FALSE(settings.hasKey(key)) << key;
}

TEST(SettingsTest, LoadFromJsonOverAKeyOfAnotherType) {
  struct Case {
    std::string json;
    std::string text;  // of "k" afterwards
  };
  // "k" holds the int 5 before each load; values the loader does not keep
  // leave it as it was.
  const std::vector<Case> cases = {
      {R"({"k":"abc"})", "abc"},
      {R"({"k":true})", "1"},
      {R"({"k":false})", "0"},
      {R"({"k":1.5})", "1.5"},
      {R"({"k":-7})", "-7"},
      {R"({"k":["a",1,"b"]})", "a,b"},
      {R"({"k":[1,2.5]})", "1 2.5 "},
      {R"({"k":[]})", "5"},
      {R"({"k":null})", "5"},
      {R"({"k":{"x":1}})", "5"},
      {R"({"k":[1,2]})", "5"},
      {R"({"k":[true]})", "5"},
      {R"({"k":[{"x":1}]})", "5"},
      {R"({"k":"x",})", "5"},
      {"not json", "5"},
      {R"(["a"])", "5"},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.set("k", 5);
    // Whatever the load prints is captured and dropped; a capture must end before the next round
    // starts one.
    testing::internal::CaptureStdout();
    settings.loadFromJson(c.json);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(settings.hasKey("k")) << c.json;
    EXPECT_EQ(settings.getString("k"), c.text) << c.json;
  }
  Settings settings;
  settings.loadFromJson(R"(["a","b"])");
  EXPECT_EQ(settings.getString("null"), "a,b");
}

// Under ThreadSanitizer this shows every path takes the store's lock.
TEST(SettingsTest, ConcurrentLoadsAndReads) {
  Settings settings;
  settings.loadFromJson(R"({"a":0,"b":[0.5]})");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // The thread only counts bad values; the check follows the join. Loads write a number from 0 to
  // 9 and a one-element list, so the reader must never see anything else.
  std::thread reader([&] {
    while (!done.load()) {
      const int a = settings.get<int>("a");
      const std::vector<double> b = settings.get<std::vector<double>>("b");
      if (a < 0 || a > 9 || b.size() != 1) bad.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    settings.loadFromJson("{\"a\":" + std::to_string(i % 10) + ",\"b\":[" + std::to_string(i) + ".5]}");
    settings.set("c", i);
  }
  // Must come before the join, or the reader would loop for good.
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // The last round has i = 1999, and 1999 % 10 is 9.
  EXPECT_EQ(settings.get<int>("a"), 9);
}

}  // namespace
}  // namespace KZPLAT
