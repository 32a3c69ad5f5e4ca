#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace KZPLAT {

class LogServer;

// Turns a formatted message into a log line and queues it in a log server.
// The process uses the one object that getInstance returns; tests may make
// their own. write runs on the caller's thread, takes no lock of its own and
// may be called from any thread.
class Logger {
 public:
  // Most characters of a finished line; the writer adds one line feed.
  static constexpr size_t kMaxLineLength = 10238;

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
  std::atomic<bool> _discard{false};
  const std::string _tagPrefix;
};

}  // namespace KZPLAT
