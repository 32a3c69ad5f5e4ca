/*
 * Captures log output while an object is in scope: the constructor empties the store before
 * hooking in, the destructor unhooks before emptying it. Store and mutex are static because the
 * callback receives no object, so two live instances would share lines.
 */
#pragma once

// Collects the detector's log lines for a test; installed by the fixture,
// removed (and the level restored) afterwards.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kzfd/src/DetectorLog.h"

namespace KZFD {
namespace test {

class DetectorLogLines {
 public:
  DetectorLogLines() {
    clear();
    setLogLevel(0);
    setLogCallback(&DetectorLogLines::collect);
  }
  ~DetectorLogLines() {
    setLogCallback(nullptr);
    setLogLevel(1);
    clear();
  }
  static std::vector<std::pair<unsigned, std::string>> lines() {
    std::lock_guard<std::mutex> lock(mutex());
    return store();
  }
  static bool contains(unsigned level, const std::string& text) {
    // lines() has returned its copy and released the non-recursive mutex by now, so another thread
    // can go on logging during the search.
    for (const auto& line : lines())
      if (line.first == level && line.second.find(text) != std::string::npos) return true;
    return false;
  }
  static void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    store().clear();
  }

 private:
  static void collect(unsigned level, const char* text) {
    std::lock_guard<std::mutex> lock(mutex());
    store().emplace_back(level, text);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<unsigned, std::string>>& store() {
    static std::vector<std::pair<unsigned, std::string>> s;
    return s;
  }
};

}  // namespace test
}  // namespace KZFD
