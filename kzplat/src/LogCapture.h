#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KZPLAT {

// Test seam: while an instance lives, every log line that passes the level is
// also handed to it (tag, level and the formatted message, log-id prefix
// included), whether or not a log file is open. One instance at a time.
class LogCapture {
 public:
  struct Line {
    std::string tag;
    int level;
    std::string text;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Number of captured lines whose text contains the fragment.
  size_t count(const std::string& fragment) const;
  bool contains(const std::string& fragment) const { return count(fragment) > 0; }
  // Waits (real time, bounded) until a line containing the fragment arrived.
  bool waitFor(const std::string& fragment, uint32_t timeoutMs = 10000) const;
  void clear();

  // Called by the logger for every passing line.
  static void deliver(const char* tag, int level, const char* text);
  // Whether an instance lives: the logger builds a message that no file
  // takes only for it.
  static bool isActive();

 struct State;

 private:
  State* _state;
};

}  // namespace KZPLAT
