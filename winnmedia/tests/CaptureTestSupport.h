/*
 * Redirects both loggers into one in-memory list that tests search by substring, and resets the
 * virtual devices around each test. Recording and searching take the same mutex, so other threads
 * may log while a test looks. The list is emptied in SetUp, not in TearDown.
 */
#pragma once

// Shared by the capture-device tests: a recording of the layer's log lines
// (both loggers, as UTF-8) and a clean virtual-device registry per test.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "compat/src/VirtualDevices.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace capturetest {

struct LogLine {
  int level;
  std::string tag;
  std::string text;
};

// A static inside an inline function is one object for the whole program, built on first use.
inline std::mutex& logLock() {
  static std::mutex m;
  return m;
}
// Returns a bare reference: hold logLock() for as long as it is used.
inline std::vector<LogLine>& logLines() {
  static std::vector<LogLine> lines;
  return lines;
}
inline void recordNarrow(int level, std::string tag, const char* text) {
  std::lock_guard<std::mutex> lock(logLock());
  logLines().push_back({level, tag, text ? text : ""});
}
inline void recordWide(int level, const wchar_t* tag, const wchar_t* text) {
  std::lock_guard<std::mutex> lock(logLock());
  // Null text is recorded as empty, but the tag must not be null.
  logLines().push_back({level, WinNMedia::WideToUtf8(tag), WinNMedia::WideToUtf8(text ? text : L"")});
}

// Lines whose text contains `part`.
inline size_t countLines(const std::string& part) {
  std::lock_guard<std::mutex> lock(logLock());
  size_t n = 0;
  // A line counts once however often it contains the text; an empty `part` matches every line.
  for (const LogLine& line : logLines()) n += line.text.find(part) != std::string::npos ? 1 : 0;
  return n;
}
inline std::vector<LogLine> linesWith(const std::string& part) {
  std::lock_guard<std::mutex> lock(logLock());
  // Copies, so the caller can read them unlocked while recording goes on.
  std::vector<LogLine> out;
  for (const LogLine& line : logLines()) {
    if (line.text.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A derived fixture that overrides SetUp or TearDown must call these too, or the sinks are not
// installed or put back.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    {
      std::lock_guard<std::mutex> lock(logLock());
      logLines().clear();
    }
    WinNMedia::LogCallback = recordNarrow;
    WinNMedia::LogCallbackW = recordWide;
  }
  void TearDown() override {
    WinNMedia::LogCallback = WinNMedia::ConsoleLog;
    WinNMedia::LogCallbackW = WinNMedia::ConsoleLogW;
    compat::vdev::reset();
  }
};

}  // namespace capturetest
