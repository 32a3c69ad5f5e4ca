#pragma once

// The audio library's log route captured for a test: while an instance
// lives, every line the library logs is kept with its level. One instance at
// a time (the route is process-wide).

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio_enhancement/source/AELogRoute.h"

namespace aetest {

class AeLogCapture {
 public:
  AeLogCapture() {
    clear();
    AudioEnhancement_SetLogCallback(&AeLogCapture::capture);
  }
  ~AeLogCapture() { AudioEnhancement_SetLogCallback(nullptr); }
  AeLogCapture(const AeLogCapture&) = delete;
  AeLogCapture& operator=(const AeLogCapture&) = delete;

  // Lines as "<level>:<text>".
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }
  // Lines that contain `part`.
  size_t count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(_mutex);
    size_t n = 0;
    for (const std::string& line : _lines) n += line.find(part) != std::string::npos;
    return n;
  }
  bool contains(const std::string& part) const { return count(part) > 0; }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.clear();
  }

  // The callback itself, for tests that install it by hand.
  static int capture(int level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.push_back(std::to_string(level) + ":" + text);
    return 0;
  }

 private:
  static inline std::mutex _mutex;
  static inline std::vector<std::string> _lines;
};

}  // namespace aetest
