/*
 * Pins down the rules that turn host settings into watermark state: which digit arrangement a key
 * selects, which texts are accepted and how they are cut, and what strengths and modes are stored.
 * The free functions findKeyBook, isDigitText and isMailText are tested directly, then the same
 * rules are driven through WatermarkState setters and read back through its getters, its printed
 * messages and getPattern. Two rule families run side by side, one that trims texts and one that
 * takes them whole, so a change to either shows up here.
 */
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzwm/include/IVideoWatermark.h"
#include "kzwm/src/WatermarkRules.h"
#include "kzwm/src/WatermarkState.h"
#include "kzwm/tests/WatermarkTestKit.h"

namespace KZWM {
namespace {

using test::asyncOptions;
using test::dftOptions;
using test::dwtDctOptions;
using test::printedBy;
using test::sameImage;

std::string bookText(const KeyBook& book) {
  std::string text;
  for (uint8_t digit : book) text += static_cast<char>('0' + digit);
  return text;
}

// Keys count from 1 to 10! = 3628800. The order is not the dictionary's: the tail 789 goes 789,
// 798, 879, 897, 987, 978, as when each later digit is swapped into place in turn, so key 6 ends
// in 978. The last key gives 9012345678 and not 9876543210. Changing the order would change the
// meaning of every stored key.
TEST(WatermarkKeyBookTest, ArrangementsInEnumerationOrder) {
  const struct {
    uint32_t key;
    const char* book;
  } cases[] = {{1, "0123456789"},
               {2, "0123456798"},
               {3, "0123456879"},
               {6, "0123456978"},
               {3628800, "9012345678"}};
  for (const auto& c : cases) {
    KeyBook book;
    ASSERT_TRUE(findKeyBook(c.key, book)) << c.key;
    EXPECT_EQ(bookText(book), c.book) << c.key;
  }
  KeyBook book;
  // 0 and 3628801 are the nearest values outside the range.
  EXPECT_FALSE(findKeyBook(0, book));
  EXPECT_FALSE(findKeyBook(3628801, book));
}

TEST(WatermarkKeyBookTest, SetKeyRejectsKeysOutsideRange) {
  WatermarkState state(dwtDctOptions());
  EXPECT_EQ(printedBy([&] { state.setKey(7); }), "");
  for (uint32_t bad : {0u, 3628801u, 0xFFFFFFFFu}) {
    EXPECT_EQ(printedBy([&] { state.setKey(bad); }), "invalid cipher key\n") << bad;
    // A refused key prints its message and leaves the former key in force.
    EXPECT_EQ(state.key(), 7u);
  }
  EXPECT_EQ(printedBy([&] { state.setKey(3628800); }), "");
  EXPECT_EQ(state.key(), 3628800u);
}

// A digit d in symbol mode is drawn with the glyph of the i for which book[i] = d.
TEST(WatermarkKeyBookTest, WorkingTableFollowsTheBook) {
  for (uint32_t key : {1u, 2u, 6u, 3628800u}) {
    WatermarkState state(dftOptions());
    state.setKey(key);
    KeyBook book;
    ASSERT_TRUE(findKeyBook(key, book));
    for (int i = 0; i < 10; ++i) {
      // For key 2 the book is 0123456798, so book[8] = 9 and the entry "9" must hold glyph 8.
      // Looking up by i instead of book[i] would test the inverse arrangement, which for key
      // 3628800 is a different one.
      const PatternEntry* entry = state.workingEntry(std::string(1, static_cast<char>('0' + book[i])));
      ASSERT_NE(entry, nullptr);
      EXPECT_TRUE(sameImage(entry->image, state.glyphEntry(std::string(1, static_cast<char>('0' + i)))->image))
          << "key " << key << " position " << i;
    }
    // "S" takes no part in the arrangement and keeps its own glyph under each key.
    ASSERT_NE(state.workingEntry("S"), nullptr);
    EXPECT_TRUE(sameImage(state.workingEntry("S")->image, state.glyphEntry("S")->image));
  }
}

TEST(WatermarkKeyBookTest, SameKeyTwiceRebuildsNothing) {
  WatermarkState state(dwtDctOptions());
  state.setMode(2);
  state.setKey(2);
  state.setWatermark("9");
  const cv::Mat* scaled = state.getPattern(640, 360);
  ASSERT_NE(scaled, nullptr);
  const uchar* pixels = scaled->data;
  state.setKey(2);
  const PatternEntry* entry = state.workingEntry("S");
  ASSERT_NE(entry, nullptr);
  // The two sizes are the reference one and 640x360. A rebuild would throw the second away, which
  // is what the change to key 3 below shows by falling back to 1.
  EXPECT_EQ(entry->sizes.size(), 2u);
  EXPECT_EQ(state.getPattern(640, 360)->data, pixels);
  state.setKey(3);
  EXPECT_EQ(state.workingEntry("S")->sizes.size(), 1u);
}

// One input with its outcome under both rule families. Kind 0 is an invalid text, 1 a digit text
// and 2 a mail name; a kind of 0 also means the message is expected.
struct TextCase {
  const char* name;
  uint32_t mode;
  std::string input;
  // Expected for the DWT-DCT rules, then for the DFT and asynchronous rules.
  std::string trimmedText;
  int trimmedKind;
  std::string wholeText;
  int wholeKind;
};

const std::string kInvalid = "invalid watermark Str\n";

// The trimming rules drop a prefix and spaces and keep 11 digits; both families cut a mail name to
// 15 characters. An invalid text may still be stored: the whole-text rules keep "12x" from "1 2x",
// and symbol mode keeps "Sa b!" in both. In mode 0 the whole-text rules accept "555" but store
// nothing.
TEST(WatermarkTextRulesTest, BothFamilies) {
  const TextCase cases[] = {
      {"prefix and spaces", 1, "ID-123 456 78", "12345678", 1, "ID-123 456 78", 0},
      {"fourteen digits", 1, "12345678901234", "12345678901", 1, "12345678901234", 1},
      {"mail", 1, "john.doe_99@mail.example.com", "john.doe_99", 2, "john.doe_99", 2},
      {"long mail name", 1, "averyveryverylongname@x.cn", "averyveryverylo", 2, "averyveryverylo", 2},
      {"capital after at", 1, "john@Mail.com", "", 0, "john@Mail.com", 0},
      {"empty", 1, "", "", 1, "", 1},
      {"symbol digits", 2, "12 34", "S1234", 1, "S1234", 1},
      {"symbol mail", 2, "ann@x.org", "Sann", 2, "Sann", 2},
      {"symbol invalid", 2, "a b!", "Sa b!", 0, "Sa b!", 0},
      {"spaces before the failure go", 1, "1 2x", "", 0, "12x", 0},
      {"mode 0", 0, "555", "555", 1, "", 1},
  };
  for (const TextCase& c : cases) {
    for (bool trimmed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (trimmed ? " (dwt-dct rules)" : " (whole-text rules)"));
      WatermarkState state(trimmed ? dwtDctOptions() : asyncOptions());
      // The mode goes first, because setWatermark consults it to decide on the leading "S".
      state.setMode(c.mode);
      const int kind = trimmed ? c.trimmedKind : c.wholeKind;
      EXPECT_EQ(printedBy([&] { state.setWatermark(c.input); }), kind == 0 ? kInvalid : "");
      EXPECT_EQ(state.text(), trimmed ? c.trimmedText : c.wholeText);
      EXPECT_EQ(state.kind(), kind);
    }
  }
}

TEST(WatermarkTextRulesTest, InvalidTextKeepsTheStoredOne) {
  WatermarkState state(dwtDctOptions());
  state.setWatermark("4711");
  EXPECT_EQ(printedBy([&] { state.setWatermark("x@Y"); }), kInvalid);
  EXPECT_EQ(state.text(), "4711");
  // The old text survives but its kind drops to 0, so frames go unmarked instead of carrying the
  // previous watermark.
  EXPECT_EQ(state.kind(), 0);
  EXPECT_EQ(state.getPattern(1280, 720), nullptr);
}

// isDigitText edits its argument while it scans. In "1 2a 3" the space before the "a" is gone when
// the scan fails there, and the one behind it stays. Callers therefore see a changed text even on
// false. Empty and all-space texts count as digits.
TEST(WatermarkTextRulesTest, DigitTestRemovesSpacesUpToTheFailure) {
  const struct {
    const char* input;
    bool digits;
    const char* after;
  } cases[] = {{"1 2 3", true, "123"}, {" ", true, ""}, {"", true, ""},
               {"12a 3", false, "12a 3"}, {"1 2a 3", false, "12a 3"}, {"-1", false, "-1"}};
  for (const auto& c : cases) {
    std::string text = c.input;
    EXPECT_EQ(isDigitText(text), c.digits) << c.input;
    EXPECT_EQ(text, c.after) << c.input;
  }
}

const char* const kMailExpression =
    "([0-9A-Za-z\\-_\\.]+)@([0-9a-z]+(\\.[a-z]+){0,3}(\\.[a-z]{2,3})?)";

// The regular expression serves as the reference answer for the hand-written test, so both must be
// changed together.
TEST(WatermarkTextRulesTest, MailTestAgreesWithTheExpression) {
  const std::regex expression(kMailExpression, std::regex::ECMAScript);
  const char* const named[] = {"a@b",          "a@b.c",        "a@b.c.d.e",    "a@b.c.d.e.fg",
                               "a@b.c.d.e.f",  "a@b.c.d.e.fgh", "a@b.c.d.e.fghi", "a@b.c.d.e.fg.hi",
                               "@b",           "a@",           "a@b.",         "a@b..c",
                               "a@b.c1",       "a@@b",         "a b@c",        "A-_.z@9x",
                               "a@B",          "x.y@1a2.com",  "a@b.co.uk",    "a@b.c.d.e.f.g"};
  for (const char* text : named) {
    EXPECT_EQ(isMailText(text), std::regex_match(text, expression)) << text;
  }
  // Random short texts over the characters that matter.
  std::mt19937 random(136);
  // The alphabet holds characters that are legal on one side of the "@" only, such as "Z" and "_",
  // and a space, legal on neither. Lengths run from 0 to 11, and the fixed seed makes a failure
  // repeatable.
  const std::string alphabet = "ab9Z._-@ ";
  for (int n = 0; n < 20000; ++n) {
    std::string text(random() % 12, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(isMailText(text), std::regex_match(text, expression)) << '"' << text << '"';
  }
}

// A host text of any length: no deep recursion, no image of millions of columns.
TEST(WatermarkTextRulesTest, MegabyteTextsAreSafe) {
  const std::string digits(1 << 20, '7');
  const std::string mail = std::string(1 << 20, 'm') + "@example.com";
  std::string spaced(1 << 20, ' ');
  spaced += "12";
  EXPECT_TRUE(isDigitText(spaced));
  EXPECT_EQ(spaced, "12");
  EXPECT_TRUE(isMailText(mail));
  for (bool trimmed : {true, false}) {
    SCOPED_TRACE(trimmed ? "dwt-dct rules" : "whole-text rules");
    WatermarkState state(trimmed ? dwtDctOptions() : dftOptions());
    state.setWatermark(digits);
    EXPECT_EQ(state.kind(), 1);
    // The trimmed text is 11 digits and can be drawn. The whole one is accepted with all 1048576
    // digits, yet its image would be too wide, so getPattern answers null.
    EXPECT_EQ(state.text().size(), trimmed ? 11u : digits.size());
    const cv::Mat* pattern = state.getPattern(1280, 720);
    if (trimmed) {
      EXPECT_NE(pattern, nullptr);
    } else {
      EXPECT_EQ(pattern, nullptr);
    }
    state.setWatermark(mail);
    EXPECT_EQ(state.kind(), 2);
    EXPECT_EQ(state.text(), std::string(15, 'm'));
  }
}

TEST(WatermarkTextRulesTest, StrengthPerLevelAndTable) {
  // The expected values are divided as double and then narrowed to float, as the exact comparisons
  // need. Levels outside 1 to 3 give strength 0.
  const struct {
    int level;
    float dwtDct;
    float dft;
  } cases[] = {{1, static_cast<float>(0.1 / 255), static_cast<float>(0.05 / 255)},
               {2, static_cast<float>(0.2 / 255), static_cast<float>(0.1 / 255)},
               {3, static_cast<float>(0.3 / 255), static_cast<float>(0.3 / 255)},
               {0, 0.0f, 0.0f},
               {4, 0.0f, 0.0f},
               {-1, 0.0f, 0.0f}};
  for (const auto& c : cases) {
    const bool valid = c.level >= 1 && c.level <= 3;
    WatermarkState dwtDct(dwtDctOptions());
    WatermarkState dft(dftOptions());
    WatermarkState async(asyncOptions());
    dwtDct.setStrength(c.level);
    dft.setStrength(c.level);
    async.setStrength(c.level);
    EXPECT_EQ(dwtDct.strength(), c.dwtDct) << c.level;
    EXPECT_EQ(dft.strength(), c.dft) << c.level;
    EXPECT_EQ(async.strength(), c.dwtDct) << c.level;
    EXPECT_EQ(dwtDct.level(), valid ? c.level : 0);
    EXPECT_EQ(dft.level(), valid ? c.level : 0);
    // The asynchronous rules share the DWT-DCT strengths but report the level as it was given,
    // even -1 or 4, where the others report 0.
    EXPECT_EQ(async.level(), c.level);
  }
  // The printed approximations name the same floats.
  WatermarkState dwtDct(dwtDctOptions());
  dwtDct.setStrength(1);
  EXPECT_FLOAT_EQ(dwtDct.strength(), 0.00039215686f);
}

TEST(WatermarkTextRulesTest, ModeOtherThanTextOrSymbolStopsMarking) {
  WatermarkState state(dwtDctOptions());
  state.setWatermark("42");
  state.setMode(2);
  EXPECT_EQ(state.mode(), 2u);
  state.setMode(3);
  // An unknown mode is stored as 0 and does not leave the earlier mode 2 in place.
  EXPECT_EQ(state.mode(), 0u);
  // The capture has to exist before getPattern runs, since that call writes the line looked for.
  KZPLAT::LogCapture capture;
  EXPECT_EQ(state.getPattern(1280, 720), nullptr);
  ASSERT_EQ(capture.count("invalid frame type\n"), 1u);
  const auto lines = capture.lines();
  bool found = false;
  for (const auto& line : lines) {
    if (line.text == "invalid frame type\n") {
      found = true;
      EXPECT_EQ(line.tag, "ME");
      EXPECT_EQ(line.level, KZPLAT::kLogDebug);
    }
  }
  EXPECT_TRUE(found);
}

TEST(WatermarkFactoryTest, UnknownTypesAnswerNull) {
  for (int type : {2, -1, 100}) {
    // The asynchronous flag must not turn an unknown type into an object.
    for (bool async : {false, true}) EXPECT_EQ(createVideoWatermark(type, async), nullptr);
  }
}

}  // namespace
}  // namespace KZWM
