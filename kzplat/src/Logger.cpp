#include "kzplat/src/Logger.h"

#include <string.h>

#include <climits>
#include <cstdio>
#include <memory>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/LogServer.h"

namespace KZPLAT {

namespace {

constexpr int kLoggerOffsetUnset = INT_MIN;
std::atomic<int> g_loggerHourOffset{kLoggerOffsetUnset};
constexpr int64_t kLoggerMsPerHour = 3600000;
// A line's slot: the head (at most a whole line) and the message buffer
// behind it.
constexpr size_t kLoggerSlotRoom = Logger::kMaxLineLength + Logger::kMessageBufferSize;

size_t loggerClamp(int n, size_t most) {
  if (n < 0) return 0;
  return static_cast<size_t>(n) > most ? most : static_cast<size_t>(n);
}

// Appends to a line and stops quietly at its end, as a truncating
// formatted print would.
class LoggerHeadWriter {
 public:
  LoggerHeadWriter(char* line, size_t most) : _start(line), _at(line), _end(line + most) {}

  void put(const char* text, size_t length) {
    const size_t room = static_cast<size_t>(_end - _at);
    if (length > room) length = room;
    memcpy(_at, text, length);
    _at += length;
  }
  void put(const char* text) { put(text, strlen(text)); }
  void putDecimal(unsigned long value) {
    char digits[24];
    char* first = digits + sizeof digits;
    do {
      *--first = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    put(first, static_cast<size_t>(digits + sizeof digits - first));
  }
  size_t length() const { return static_cast<size_t>(_at - _start); }

 private:
  char* const _start;
  char* _at;
  char* const _end;
};

// Two or three digits of a field the calendar keeps in range.
void loggerDigits(char* out, uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "MM-DD hh:mm:ss" of the last second this thread logged in: within a
// second only the milliseconds change, so the calendar is worked out once.
struct LoggerStampCache {
  uint64_t second = UINT64_MAX;
  char text[14];
};
thread_local LoggerStampCache t_loggerStamp;

// Date::toShortString's "MM-DD hh:mm:ss.mmm" of now in local time (an
// instant shifted before 1970 shows as the epoch), without a string.
void loggerStamp(char out[18]) {
  const int64_t shift = static_cast<int64_t>(Logger::hourOffset()) * kLoggerMsPerHour;
  const uint64_t now = currentWallTimeMs();
  const uint64_t local = shift < 0 && static_cast<uint64_t>(-shift) > now ? 0 : now + static_cast<uint64_t>(shift);
  LoggerStampCache& cache = t_loggerStamp;
  if (cache.second != local / 1000) {
    const Date d = Date::fromMilliseconds(local);
    char* t = cache.text;
    loggerDigits(t, d.getMonth(), 2);
    t[2] = '-';
    loggerDigits(t + 3, d.getDay(), 2);
    t[5] = ' ';
    loggerDigits(t + 6, d.getHour(), 2);
    t[8] = ':';
    loggerDigits(t + 9, d.getMinute(), 2);
    t[11] = ':';
    loggerDigits(t + 12, d.getSecond(), 2);
    cache.second = local / 1000;
  }
  memcpy(out, cache.text, sizeof cache.text);
  out[14] = '.';
  loggerDigits(out + 15, static_cast<uint32_t>(local % 1000), 3);
}

// "time [level] thread [prefix tag] - " at the start of the line; returns
// its length, at most a whole line.
size_t loggerFormatHead(char* line, const char* tagPrefix, const char* tag, int level, uint32_t threadId) {
  char stamp[18];
  loggerStamp(stamp);
  LoggerHeadWriter head(line, Logger::kMaxLineLength);
  head.put(stamp, sizeof stamp);
  head.put(" [");
  head.put(Logger::levelName(level));
  head.put("] ");
  head.putDecimal(threadId);
  head.put(" [");
  head.put(tagPrefix);
  head.put(tag);
  head.put("] - ");
  return head.length();
}

}  // namespace

Logger::Logger() = default;
Logger::~Logger() = default;

Logger& Logger::getInstance() {
  static Logger* const instance = new Logger;
  return *instance;
}

const char* Logger::levelName(int level) {
  switch (level) {
    case 0:
      return "E";
    case 1:
      return "W";
    case 2:
      return "I";
    case 3:
      return "D";
    default:
      return "?";
  }
}

int Logger::hourOffset() {
  int offset = g_loggerHourOffset.load(std::memory_order_acquire);
  if (offset != kLoggerOffsetUnset) return offset;
  offset = Date::localHourOffset();
  // Racing first writers compute the same value; the first one stored wins so
  // every line of the process agrees.
  int expected = kLoggerOffsetUnset;
  if (!g_loggerHourOffset.compare_exchange_strong(expected, offset, std::memory_order_acq_rel)) return expected;
  return offset;
}

void Logger::resetHourOffsetForTest() { g_loggerHourOffset.store(kLoggerOffsetUnset, std::memory_order_release); }

// Fill writes the message into (buffer, size), terminated, and returns its
// length. The message goes straight behind the line's head in the slot; only
// when no line is queued and a test captures does it need a buffer of its
// own.
template <class Fill>
void Logger::emit(LogServer& target, const char* tag, int level, uint32_t threadId, bool capture, Fill fill) {
  char* line = !isDiscard() && target.isOpen() ? target.reserveLine(kLoggerSlotRoom) : nullptr;
  if (!line) {
    if (capture) {
      std::unique_ptr<char[]> message(new char[kMessageBufferSize]);
      fill(message.get(), kMessageBufferSize);
      LogCapture::deliver(tag, level, message.get());
    }
    return;
  }
  const size_t head = loggerFormatHead(line, _tagPrefix.c_str(), tag, level, threadId);
  char* const message = line + head;
  const size_t length = fill(message, kMessageBufferSize);
  if (capture) LogCapture::deliver(tag, level, message);
  const size_t total = head + length;
  target.commitLine(line, total > kMaxLineLength ? kMaxLineLength : total);
}

void Logger::write(const char* tag, int level, const char* text, uint32_t threadId, LogServer* server) {
  if (!text) text = "";
  emit(server ? *server : LogServer::getInstance(), tag ? tag : "", level, threadId, false,
       [text](char* buffer, size_t size) {
         const size_t length = strnlen(text, size - 1);
         memcpy(buffer, text, length);
         buffer[length] = '\0';
         return length;
       });
}

void Logger::writeFormatted(const char* tag, int level, uint32_t threadId, const char* fmt, va_list args) {
  emit(LogServer::getInstance(), tag, level, threadId, LogCapture::isActive(), [fmt, &args](char* buffer, size_t size) {
    size_t prefix = 0;
    buffer[0] = '\0';
    if (isLogIdEnabled()) prefix = loggerClamp(snprintf(buffer, size, "[%d]", static_cast<int>(getLogId())), size - 1);
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(buffer + prefix, size - prefix, fmt, copy);
    va_end(copy);
    buffer[size - 1] = '\0';
    return prefix + loggerClamp(n, size - 1 - prefix);
  });
}

}  // namespace KZPLAT
