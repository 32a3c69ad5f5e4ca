// The dial-string rules: which callee texts may be dialled, and the form a
// telephone number is rewritten into.

#include <gtest/gtest.h>

#include <string>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanCallManager.h"

namespace dialstringtest {

using Gandar::GanCallManager;

// One row of the table: a text to dial, the service numbers in force, and what must come back. A
// result of "STATE:200" accepts the text, a "SIG:" code refuses it.
struct DialCase {
  const char* name;
  std::string dial;
  std::string serviceNumbers;  // the configured comma-separated list
  std::string result;
  std::string after;  // the text afterwards; ignored when partlyRewritten
  // Set on refused rows whose text may already have been changed when the refusal was found; only
  // the result is compared there.
  bool partlyRewritten = false;
};

// gtest finds this by argument lookup, so it has to stay in the namespace of DialCase. A failing
// row is then shown by its name instead of a dump of the struct's bytes.
void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class DialStringTest : public ::testing::TestWithParam<DialCase> {
 protected:
  // The service numbers are process-wide, so they are reset on both sides of a row. Otherwise
  // "HotlineBehindArea" could leave its list behind, and "HotlineBehindAreaNotConfigured", which
  // dials the same text, would no longer be refused.
  void SetUp() override { Gandar::ConfigManager::resetProcessValuesForTest(); }
  void TearDown() override { Gandar::ConfigManager::resetProcessValuesForTest(); }
};

TEST_P(DialStringTest, ResultAndRewrittenText) {
  const DialCase& c = GetParam();
  if (!c.serviceNumbers.empty()) {
    Gandar::ConfigManager config;
    // The list is pasted into the JSON without escaping, so rows may hold only digits and commas.
    // The values must outlive `config`, which is destroyed at the end of this block, before the
    // check runs.
    config.setConfigContent(R"({"serviceNumber":")" + c.serviceNumbers + R"("})", nullptr);
    // Stops the row if the list was not taken over, so that a configuration problem is not
    // mistaken for a wrong dialling result.
    ASSERT_FALSE(Gandar::ConfigManager::getServiceNumbers().empty());
  }
  // checkDialString rewrites its argument, and the row itself is const, so it works on a copy.
  std::string dial = c.dial;
  EXPECT_EQ(GanCallManager::checkDialString(dial), c.result);
  if (!c.partlyRewritten) {
    EXPECT_EQ(dial, c.after);
  }
}

// A mobile number such as 13800138000 gains "+86-", and a leading 0 is dropped first. Service
// numbers depend on the configured entries: 0109512345 leaves 9512345 behind the area code 010,
// seven digits, which passes with the seven-digit entry 9500000 but not with the five-digit 95000.
// For three digits the entry must be equal: 110 passes with 110, while 120 is refused with 129.
const DialCase kDialCases[] = {
    {"TwoCharacters", "ab", "", "SIG:4457", "ab"},
    {"BareLettersGetTheDefaultArea", "abc", "", "STATE:200", "010abc"},
    {"BareNumberWithLeadingZeroStays", "0123", "", "STATE:200", "0123"},
    {"SoftSuffix", "x@SOFT", "", "STATE:200", "x@SOFT"},
    {"ConferenceNumberAnywhere", "a@CONFNO-extra", "", "STATE:200", "a@CONFNO-extra"},
    {"LetterBeforeTel", "a@TEL", "", "SIG:4459", "", true},
    {"H323WithExtension", "10.0.0.1##1234@H323", "", "STATE:200", "10.0.0.1##1234@H323"},
    {"H323StarSeparator", "10.0.0.1**1234@H323", "", "STATE:200", "10.0.0.1**1234@H323"},
    {"H323WithoutSeparator", "10.0.0.1@H323", "", "SIG:4457", "10.0.0.1@H323"},
    {"H323SeparatorAtStart", "##1234567@H323", "", "SIG:4457", "##1234567@H323"},
    {"H323SeparatorTooLate", "12345##@H323", "", "SIG:4457", "12345##@H323"},
    {"Mobile", "13800138000@TEL", "", "STATE:200", "+86-13800138000@TEL"},
    {"MobileTooShort", "1380013800@TEL", "", "SIG:4459", "", true},
    {"NotZeroOrOne", "23800138000@TEL", "", "SIG:4460", "", true},
    {"MobileWithTrunkZero", "013800138000@TEL", "", "STATE:200", "+86-13800138000@TEL"},
    {"InternationalKeepsCountryCode", "+1-2345678901@TEL", "", "STATE:200", "+1-2345678901@TEL"},
    {"InternationalTooShort", "+1-23@TEL", "", "SIG:4461", "", true},
    {"InternationalWithoutHyphen", "+442012345678@TEL", "", "STATE:200", "+442012345678@TEL"},
    {"AreaCodeAndLocalNumber", "01087654321@TEL", "", "STATE:200", "+86-01087654321@TEL"},
    {"FourDigitAreaCode", "075587654321@TEL", "", "STATE:200", "+86-075587654321@TEL"},
    {"LocalNumberStartingLikeAShortCode", "01012345678@TEL", "", "SIG:4461", "", true},
    {"LocalNumberTooShort", "0105432@TEL", "", "SIG:4459", "", true},
    {"AreaCodeOnly", "0101@TEL", "", "SIG:4459", "", true},
    {"StarredMobile", "*13800138000", "", "STATE:200", "*+86-13800138000"},
    {"ShortHotline", "95123@TEL", "", "SIG:4460", "", true},
    {"HotlineWithoutArea", "951234@TEL", "", "SIG:4460", "", true},
    {"HotlineBehindArea", "0109512345@TEL", "9500000", "STATE:200", "+86-0109512345@TEL"},
    {"HotlineBehindAreaNotConfigured", "0109512345@TEL", "", "SIG:4461", "", true},
    {"HotlineOfOtherLength", "0109512345@TEL", "95000", "SIG:4461", "", true},
    {"FreephoneMatchesPattern", "4001234567@TEL", "4000000000", "STATE:200", "+86-4001234567@TEL"},
    {"FreephoneBehindAreaDropsArea", "0104001234567@TEL", "4000000000", "STATE:200", "+86-4001234567@TEL"},
    {"ShortCodeExactEntry", "010110@TEL", "110", "STATE:200", "+86-010110@TEL"},
    {"ShortCodeFirstMatchingEntryWins", "01012345@TEL", "95000,12000", "STATE:200", "+86-01012345@TEL"},
    {"ShortCodeThreeDigitsNeedsExactEntry", "010120@TEL", "129", "SIG:4461", "", true},
    // Rewriting that empties or shortens the number never reads past it.
    {"EmptiedByRewriting", "+86-@TEL", "", "SIG:4459", "", true},
    {"PlusAndTelOnly", "+@TEL", "", "SIG:4461", "", true},
    {"OneDigitLeft", "+86-1@TEL", "", "SIG:4459", "", true},
    {"OneOtherDigitLeft", "+86-4@TEL", "", "SIG:4460", "", true},
    {"TwoDigitsLeft", "+86-40@TEL", "", "SIG:4460", "", true},
    {"StarOnly", "**x", "", "SIG:4459", "", true},
    {"InternationalEmptied", "+1-@TEL", "", "SIG:4461", "", true},
};

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, DialStringTest, ::testing::ValuesIn(kDialCases),
                         [](const ::testing::TestParamInfo<DialCase>& info) { return info.param.name; });

}  // namespace dialstringtest
