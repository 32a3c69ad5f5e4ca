#include "kzplat/src/Logger.h"

#include <climits>
#include <cstdio>

#include "kzplat/src/Date.h"
#include "kzplat/src/LogServer.h"

namespace KZPLAT {

namespace {

constexpr int kLoggerOffsetUnset = INT_MIN;
std::atomic<int> g_loggerHourOffset{kLoggerOffsetUnset};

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

void Logger::write(const char* tag, int level, const char* text, uint32_t threadId, LogServer* server) {
  if (isDiscard()) return;
  LogServer& target = server ? *server : LogServer::getInstance();
  // A closed server drops the line anyway; skip the formatting.
  if (!target.isOpen()) return;

  const std::string time = Date::now().toShortString(static_cast<int16_t>(hourOffset()));
  char line[kMaxLineLength + 1];
  snprintf(line, sizeof line, "%s [%s] %lu [%s%s] - %s", time.c_str(), levelName(level),
           static_cast<unsigned long>(threadId), _tagPrefix.c_str(), tag ? tag : "", text ? text : "");
  target.pushLine(line);
}

}  // namespace KZPLAT
