#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace KZPLAT {

class LogServer;

// Turns a message into a log line and queues it in a log server. The line is
// built straight in a slot of the server's ring, so logging allocates nothing
// and keeps no big buffer on the caller's stack. The process uses the one
// object that getInstance returns; tests may make their own. write runs on
// the caller's thread and may be called from any thread.
class Logger {
 public:
  // Most characters of a finished line; the writer adds one line feed.
  static constexpr size_t kMaxLineLength = 10238;
  // A message, log-id prefix included, holds at most this minus one
  // characters.
  static constexpr size_t kMessageBufferSize = 10240;

  Logger();
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process-wide logger: built on first use and never destroyed, so lines
  // logged by other objects' destructors at exit are still safe.
  static Logger& getInstance();

  // Builds "time [level] thread [prefix tag] - text" and queues it in the
  // given server, or in the process-wide one when none is given. Any thread.
  virtual void write(const char* tag, int level, const char* text, uint32_t threadId, LogServer* server = nullptr);
  // The body of KZPLAT::log: formats the message, behind the "[id]" prefix
  // when the log-id switch is on, into the line queued in the process-wide
  // server, and hands the message to a live LogCapture (even when no line
  // is queued). Any thread.
  void writeFormatted(const char* tag, int level, uint32_t threadId, const char* fmt, va_list args);

  // Discard mode: every line is dropped before it is queued. Any thread.
  void setDiscard(bool on) { _discard.store(on, std::memory_order_relaxed); }
  bool isDiscard() const { return _discard.load(std::memory_order_relaxed); }

  // "E", "W", "I", "D" for levels 0 to 3; "?" for any other value.
  static const char* levelName(int level);

  // The hour offset of local time used for every time stamp: taken from
  // Date::localHourOffset on the first write of the process and kept.
  static int hourOffset();
  // Test seam: forget the kept offset so that the next write takes it anew
  // (after a test changed TZ). Not for production code.
  static void resetHourOffsetForTest();

 private:
  template <class Fill>
  void emit(LogServer& target, const char* tag, int level, uint32_t threadId, bool capture, Fill fill);

  std::atomic<bool> _discard{false};
  const std::string _tagPrefix;
};

}  // namespace KZPLAT
