/*
 * Converts between UTC calendar fields and a millisecond count, and formats the result as text.
 * The count is the working form: the field constructor turns its arguments into one, the
 * arithmetic adds to it, and setFromMilliseconds then derives the fields again. The text forms
 * print the fields of a shifted temporary, so the object itself stays in UTC. Only the local
 * offset calculation consults the time zone.
 */
#include "kzplat/src/Date.h"

#include <time.h>

#include <cassert>
#include <climits>
#include <cstdio>
#include <mutex>

#include "kzplat/src/Clock.h"

namespace KZPLAT {

namespace {

constexpr int64_t kDateMsPerHour = 3600000;

}  // namespace

Date::Date() = default;

Date::Date(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second,
           uint32_t millisecond) {
  assert(year >= 1970);
  assert(month >= 1 && month <= 12);
  assert(day >= 1 && day <= 31);
  assert(hour <= 23);
  assert(minute <= 59);
  assert(second <= 59);
  assert(millisecond <= 999);
  // The test against 1970 comes first, so year - 1900u cannot wrap, and the last test keeps that
  // difference within the int that tm_year holds.
  const bool inRange = year >= 1970 && (month >= 1 && month <= 12) && (day >= 1 && day <= 31) && hour <= 23 &&
                       minute <= 59 && second <= 59 && millisecond <= 999 &&
                       year - 1900u <= static_cast<uint32_t>(INT_MAX);
  if (!inRange) return;  // stays the epoch

  struct tm fields = {};
  fields.tm_year = static_cast<int>(year - 1900u);
  fields.tm_mon = static_cast<int>(month) - 1;
  fields.tm_mday = static_cast<int>(day);
  fields.tm_hour = static_cast<int>(hour);
  fields.tm_min = static_cast<int>(minute);
  fields.tm_sec = static_cast<int>(second);
  // timegm reads the fields as UTC whatever the TZ setting, and normalizes a day past the month's
  // end.
  const time_t seconds = timegm(&fields);
  // Years so far out that the count cannot hold them are refused like any
  // other out-of-range value.
  if (seconds < 0 || static_cast<uint64_t>(seconds) > (UINT64_MAX - 999u) / 1000u) return;
  // The fields come from the count, not from the arguments, so 30 February 2023 is stored as 2
  // March.
  setFromMilliseconds(static_cast<uint64_t>(seconds) * 1000u + millisecond);
}

// The count is stored before the conversion, so it survives even when the fields end up 0. For
// example, 86400001 ms gives 86400 s and a remainder of 1, which is 1970-01-02 00:00:00.001.
void Date::setFromMilliseconds(uint64_t msSince1970) {
  _milliseconds = msSince1970;
  const time_t seconds = static_cast<time_t>(msSince1970 / 1000u);
  struct tm fields;
  if (!gmtime_r(&seconds, &fields)) {
    _year = _month = _day = _hour = _minute = _second = _millisecond = 0;
    return;
  }
  _year = static_cast<uint32_t>(fields.tm_year) + 1900u;
  _month = static_cast<uint32_t>(fields.tm_mon) + 1u;
  _day = static_cast<uint32_t>(fields.tm_mday);
  _hour = static_cast<uint32_t>(fields.tm_hour);
  _minute = static_cast<uint32_t>(fields.tm_min);
  // A leap second is never produced from a count, but keep the field in range.
  _second = static_cast<uint32_t>(fields.tm_sec > 59 ? 59 : fields.tm_sec);
  _millisecond = static_cast<uint32_t>(msSince1970 % 1000u);
}

Date Date::fromMilliseconds(uint64_t msSince1970) {
  Date date;
  date.setFromMilliseconds(msSince1970);
  return date;
}

Date Date::now() { return fromMilliseconds(currentWallTimeMs()); }

Date Date::addMilliseconds(int32_t delta) const {
  // Widening before the negation matters because the smallest int32_t has no positive counterpart
  // in 32 bits.
  if (delta < 0 && static_cast<uint64_t>(-static_cast<int64_t>(delta)) > _milliseconds) return Date();
  // A negative delta becomes a huge unsigned value and the sum wraps modulo 2^64, which subtracts:
  // 5000 with -2000 gives 3000.
  return fromMilliseconds(_milliseconds + static_cast<uint64_t>(static_cast<int64_t>(delta)));
}

Date Date::shifted(int16_t hourOffset) const {
  // The product needs 64 bits, since 600 hours in milliseconds already exceeds an int32_t.
  const int64_t shift = static_cast<int64_t>(hourOffset) * kDateMsPerHour;
  if (shift < 0 && static_cast<uint64_t>(-shift) > _milliseconds) return Date();
  return fromMilliseconds(_milliseconds + static_cast<uint64_t>(shift));
}

std::string Date::toString(int16_t hourOffset) const {
  const Date d = shifted(hourOffset);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", static_cast<int>(d._year),
           static_cast<int>(d._month), static_cast<int>(d._day), static_cast<int>(d._hour),
           static_cast<int>(d._minute), static_cast<int>(d._second), static_cast<int>(d._millisecond));
  return text;
}

std::string Date::toSecondString(int16_t hourOffset) const {
  const Date d = shifted(hourOffset);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(d._year), static_cast<int>(d._month),
           static_cast<int>(d._day), static_cast<int>(d._hour), static_cast<int>(d._minute),
           static_cast<int>(d._second));
  return text;
}

std::string Date::toShortString(int16_t hourOffset) const {
  const Date d = shifted(hourOffset);
  char text[64];
  snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d.%03d", static_cast<int>(d._month), static_cast<int>(d._day),
           static_cast<int>(d._hour), static_cast<int>(d._minute), static_cast<int>(d._second),
           static_cast<int>(d._millisecond));
  return text;
}

// Reads the same UTC clock fields once as UTC and once as local time; the gap is the offset. At
// 12:00 UTC in a UTC+8 zone, mktime takes 12:00 as local, meaning 04:00 UTC, so the difference is
// 28800 s, or 8.
int Date::localHourOffset() {
  // The C library guards its time-zone state with a lock that the thread
  // checker cannot see; callers on several threads (loggers, event reports)
  // take this one so the conversions never overlap.
  static std::mutex timeZoneLock;
  std::lock_guard<std::mutex> guard(timeZoneLock);
  const time_t now = static_cast<time_t>(currentWallTimeMs() / 1000u);
  struct tm utcFields;
  if (!gmtime_r(&now, &utcFields)) return 0;
  // timegm and mktime may rewrite their argument, so each gets its own copy.
  struct tm asUtc = utcFields;
  struct tm asLocal = utcFields;
  // Let the runtime decide whether daylight saving applies to these fields.
  asLocal.tm_isdst = -1;
  const time_t utcSeconds = timegm(&asUtc);
  const time_t localSeconds = mktime(&asLocal);
  // Both calls report failure as -1, and the offset then falls back to 0, which is UTC.
  if (utcSeconds == static_cast<time_t>(-1) || localSeconds == static_cast<time_t>(-1)) return 0;
  return static_cast<int>((static_cast<int64_t>(utcSeconds) - static_cast<int64_t>(localSeconds)) / 3600);
}

}  // namespace KZPLAT
