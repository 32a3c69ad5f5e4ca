/*
 * Checks how a date converts between calendar fields, a count of milliseconds since 1970 in UTC,
 * and text with an hour offset. Expected values are written out, so two conversions that are wrong
 * in the same way still fail. Tests of the current time drive a ManualClock, and the test of the
 * local offset also swaps the process time zone for the length of one table row.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Date.h"

using KZPLAT::Date;

namespace date_test {

// 2020-02-29 12:00:00.250 UTC
constexpr uint64_t kLeapDayMs = 1582977600250ull;
// 2020-01-15 and 2020-07-15, 12:00 UTC
constexpr uint64_t kWinterMs = 1579089600000ull;
constexpr uint64_t kSummerMs = 1594814400000ull;

std::string fields(const Date& d) {
  char text[80];
  snprintf(text, sizeof text, "%u-%u-%u %u:%u:%u.%u", d.getYear(), d.getMonth(), d.getDay(), d.getHour(),
           d.getMinute(), d.getSecond(), d.getMillisecond());
  return text;
}

// Switches the process time zone for one scope and restores it on exit. TZ is shared by the whole
// process, so overlapping instances must be destroyed in reverse order, or the wrong value is put
// back.
class DateTz {
 public:
  explicit DateTz(const char* tz) {
    const char* old = getenv("TZ");
    _had = old != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (old) _saved = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ now; localtime_r, for one, is not required to do so
    // itself.
    tzset();
  }
  ~DateTz() {
    if (_had) setenv("TZ", _saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool _had = false;
  std::string _saved;
};

}  // namespace date_test

using namespace date_test;

TEST(DateTest, CalendarFieldsAndCountAgree) {
  const Date leap(2020, 2, 29, 12, 0, 0, 250);
  EXPECT_EQ(leap.getMilliseconds(), kLeapDayMs);
  EXPECT_EQ(fields(Date::fromMilliseconds(kLeapDayMs)), "2020-2-29 12:0:0.250");

  EXPECT_EQ(fields(Date::fromMilliseconds(0)), "1970-1-1 0:0:0.0");
  EXPECT_EQ(Date::fromMilliseconds(0).toString(0), "1970-01-01 00:00:00.000");

  // A day past the end of its month rolls over, so both forms still agree.
  const Date pastEnd(2021, 2, 29, 0, 0, 0, 0);
  EXPECT_EQ(fields(pastEnd), "2021-3-1 0:0:0.0");
  EXPECT_EQ(Date::fromMilliseconds(pastEnd.getMilliseconds()).toString(0), pastEnd.toString(0));

  const Date lastMs(2020, 2, 29, 23, 59, 59, 750);
  // 750 + 250 fills the second, and the carry runs through minute, hour and day into March, as 29
  // February is the last day of the month in 2020.
  EXPECT_EQ(lastMs.addMilliseconds(250).toString(0), "2020-03-01 00:00:00.000");
  EXPECT_EQ(lastMs.addMilliseconds(-750).toString(0), "2020-02-29 23:59:59.000");
  // 100 - 200 would wrap round in an unsigned count; the result is held at 0 instead.
  EXPECT_EQ(Date::fromMilliseconds(100).addMilliseconds(-200).getMilliseconds(), 0u);
}

TEST(DateTest, TextForms) {
  const Date leap = Date::fromMilliseconds(kLeapDayMs);
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {leap.toString(8), "2020-02-29 20:00:00.250"},
      {leap.toString(0), "2020-02-29 12:00:00.250"},
      {leap.toString(12), "2020-03-01 00:00:00.250"},
      {leap.toString(-13), "2020-02-28 23:00:00.250"},
      {leap.toSecondString(0), "2020-02-29 12:00:00"},
      {leap.toSecondString(-5), "2020-02-29 07:00:00"},
      {leap.toShortString(0), "02-29 12:00:00.250"},
      {leap.toShortString(8), "02-29 20:00:00.250"},
      // Shifted before 1970: shown as the epoch.
      {Date::fromMilliseconds(0).toString(-1), "1970-01-01 00:00:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(DateTest, NowReadsTheProcessWallClock) {
  KZPLAT::ManualClock clock;
  clock.setWallTimeMs(kLeapDayMs);
  EXPECT_EQ(Date::now().getMilliseconds(), kLeapDayMs);
  clock.advanceMs(1000);
  EXPECT_EQ(Date::now().toString(0), "2020-02-29 12:00:01.250");
}

TEST(DateTest, LocalHourOffset) {
  // POSIX zone strings count hours west of Greenwich as positive, so CET-1 is one hour ahead of
  // UTC and gives 1, while EST5 gives -5. The rows with M rules include summer time, which is why
  // the same zone gives 1 in January and 2 in July.
  const struct {
    const char* tz;
    uint64_t when;
    int expected;
  } cases[] = {
      {"UTC0", kWinterMs, 0},
      {"CET-1", kWinterMs, 1},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kWinterMs, 1},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSummerMs, 2},
      {"IST-5:30", kWinterMs, 5},  // the half hour is lost
      {"EST5", kWinterMs, -5},
      {"EST5EDT,M3.2.0,M11.1.0", kSummerMs, -4},
      {"NST3:30", kWinterMs, -3},  // truncated toward zero
  };
  KZPLAT::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tz << " at " << c.when);
    DateTz tz(c.tz);
    clock.setWallTimeMs(c.when);
    EXPECT_EQ(Date::localHourOffset(), c.expected);
  }
}

// Out-of-range fields are programming errors: they assert where assertions
// are compiled in and give the 1970 epoch where they are not.
TEST(DateTest, OutOfRangeFieldsAreRefused) {
#ifdef GTEST_FLAG_SET
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#else
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
#endif
  const struct {
    uint32_t year, month, day, hour, minute, second, millisecond;
    const char* condition;
  } cases[] = {
      {1969, 12, 31, 0, 0, 0, 0, "year >= 1970"},
      {2020, 0, 1, 0, 0, 0, 0, "month >= 1 && month <= 12"},
      {2020, 13, 1, 0, 0, 0, 0, "month >= 1 && month <= 12"},
      {2020, 1, 0, 0, 0, 0, 0, "day >= 1 && day <= 31"},
      {2020, 1, 32, 0, 0, 0, 0, "day >= 1 && day <= 31"},
      {2020, 1, 1, 24, 0, 0, 0, "hour <= 23"},
      {2020, 1, 1, 0, 60, 0, 0, "minute <= 59"},
      {2020, 1, 1, 0, 0, 60, 0, "second <= 59"},
      {2020, 1, 1, 0, 0, 0, 1000, "millisecond <= 999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    // Starts from a date other than the epoch, so a count of 0 afterwards proves that the
    // assignment took place.
    Date date = Date::fromMilliseconds(kLeapDayMs);
    // With assertions compiled in, the statement runs in a child process and date here keeps its
    // value; with NDEBUG it runs in this process. The checks on date therefore apply to the second
    // case alone.
    EXPECT_DEBUG_DEATH(date = Date(c.year, c.month, c.day, c.hour, c.minute, c.second, c.millisecond), c.condition);
#ifdef NDEBUG
    EXPECT_EQ(date.getMilliseconds(), 0u);
    EXPECT_EQ(fields(date), "1970-1-1 0:0:0.0");
#endif
  }
}
