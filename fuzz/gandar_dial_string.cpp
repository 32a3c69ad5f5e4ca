// Any text as a callee dial string, checked (and possibly rewritten) against
// a small service-number list.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanCallManager.h"
#include "kzplat/src/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    KZPLAT::setLogLevel(-1);
    Gandar::ConfigManager config;
    config.setConfigContent(R"({"serviceNumber":"110,12345,9500000,96000,4000000000,8001234567"})", nullptr);
    return true;
  }();
  (void)configured;
  if (size > 4096) return 0;
  std::string dial(reinterpret_cast<const char*>(data), size);
  const std::string original = dial;
  const std::string result = Gandar::GanCallManager::checkDialString(dial);
  const bool known = result == "STATE:200" || result == "SIG:4457" || result == "SIG:4459" ||
                     result == "SIG:4460" || result == "SIG:4461";
  if (!known) abort();
  // Accepted numbers are in the server's form or untouched addresses.
  if (result == "STATE:200" && dial != original && dial.find("@TEL") == std::string::npos && dial[0] != '*' &&
      dial.compare(0, 3, "010") != 0) {
    abort();
  }
  return 0;
}
