#pragma once

#include <cstdint>
#include <string>

namespace KZPLAT {

// A UTC instant, kept both as calendar fields and as milliseconds since
// 1970-01-01 00:00:00 UTC; the two always agree. Plain copyable value; no
// shared state, so every operation may be called from any thread.
class Date {
 public:
  // 1970-01-01 00:00:00.000.
  Date();
  // Fields are UTC. Out-of-range arguments are programming errors: they
  // assert, and where assertions are compiled out the Date is the 1970 epoch.
  // A day past the end of its month (February 30) rolls over into the next
  // month, so the fields always agree with the millisecond count.
  Date(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second,
       uint32_t millisecond);

  // The calendar fields stay 0 when the runtime cannot convert the count.
  static Date fromMilliseconds(uint64_t msSince1970);
  // The process-wide wall clock (Clock.h), so a test's manual clock sets it.
  static Date now();

  uint64_t getMilliseconds() const { return _milliseconds; }
  // A result before 1970 is clamped to the epoch.
  Date addMilliseconds(int32_t delta) const;

  // Each form shows the instant shifted by hourOffset hours; a shifted
  // instant before 1970 shows as the epoch.
  // "%04d-%02d-%02d %02d:%02d:%02d.%03d"
  std::string toString(int16_t hourOffset) const;
  // "%04d-%02d-%02d %02d:%02d:%02d"
  std::string toSecondString(int16_t hourOffset) const;
  // "%02d-%02d %02d:%02d:%02d.%03d", the time stamp of every log line.
  std::string toShortString(int16_t hourOffset) const;

  // Whole hours of local time minus UTC at the process-wide wall clock's
  // current time, daylight saving included, truncated toward zero (+5:30
  // gives 5). Reads the TZ setting like the C runtime does.
  static int localHourOffset();

  uint32_t getYear() const { return _year; }
  uint32_t getMonth() const { return _month; }
  uint32_t getDay() const { return _day; }
  uint32_t getHour() const { return _hour; }
  uint32_t getMinute() const { return _minute; }
  uint32_t getSecond() const { return _second; }
  uint32_t getMillisecond() const { return _millisecond; }

 private:
  Date shifted(int16_t hourOffset) const;
  void setFromMilliseconds(uint64_t msSince1970);

  uint32_t _year = 1970;
  uint32_t _month = 1;
  uint32_t _day = 1;
  uint32_t _hour = 0;
  uint32_t _minute = 0;
  uint32_t _second = 0;
  uint32_t _millisecond = 0;
  uint64_t _milliseconds = 0;
};

}  // namespace KZPLAT
