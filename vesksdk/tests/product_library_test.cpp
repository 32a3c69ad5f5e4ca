// The product library as a host sees it: exactly the SDK factory and
// Debian's Opus interface are exported, every symbol it needs comes from a
// library it names, and a probe program that loads it in a process of its
// own with every symbol bound at load reaches libopus through the Opus calls
// (the variadic control calls among them) and starts and shuts down the SDK.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kzplat/tests/TestSupport.h"

namespace productlibtest {

#ifdef VESK_PRODUCT_LIBRARY

std::string definedSymbols(const std::string& library) {
  return KZPLAT::test::commandOutput("nm -D --defined-only " + library + " | awk '{print $2, $3}' | sort");
}

TEST(ProductLibrary, ExportsOnlyTheFactoryAndOpus) {
  const std::string ours = definedSymbols(VESK_PRODUCT_LIBRARY);
  const std::string opus = KZPLAT::test::commandOutput(
      "(echo 'T getVeskSdkInstance'; nm -D --defined-only /usr/lib/x86_64-linux-gnu/libopus.so.0 | awk '{print $2, $3}')"
      " | sort");
  ASSERT_FALSE(opus.empty());
  EXPECT_EQ(ours, opus);
}

// Undefined symbols of the library that our own components define, or that
// name one of our namespaces: code of ours left out of the link. The
// components' archives lie beside it in the build folder.
TEST(ProductLibrary, NeedsNothingOfOurs) {
  const std::string library = VESK_PRODUCT_LIBRARY;
  const std::string folder = library.substr(0, library.rfind('/'));
  const std::string needed =
      KZPLAT::test::commandOutput("nm -D --undefined-only '" + library + "' | awk '{print $2}' | sort -u");
  ASSERT_FALSE(needed.empty());
  const std::string ours = KZPLAT::test::commandOutput(
      "nm -D --undefined-only '" + library +
      "' | awk '{print $2}' | sort -u > /tmp/vesk-needed.$$; "
      "nm --defined-only -g '" + folder +
      "'/*/lib*.a 2>/dev/null | awk 'NF == 3 {print $3}' | sort -u | comm -12 /tmp/vesk-needed.$$ - | c++filt; "
      "c++filt < /tmp/vesk-needed.$$ | grep -E "
      "'(^|[ (<,*&])(WinNMedia|VeskSDK|compat|Gandar|GanProto|ANA|DBA|NNT|FEC|RTCSocket|KZ[A-Z]*|Rivu[A-Za-z]*)::'; "
      "rm -f /tmp/vesk-needed.$$");
  EXPECT_EQ(ours, "");
}

// The dynamic linker resolves every symbol and relocation of the library
// against the libraries it names (a sanitizer build leaves the sanitizer
// runtime's entry points to the program, as a host built with it provides).
TEST(ProductLibrary, DynamicLinkerResolvesEverything) {
  std::string output;
  ASSERT_EQ(KZPLAT::test::runCommand(std::string("ldd -r '") + VESK_PRODUCT_LIBRARY + "' 2>&1", &output), 0) << output;
  std::string unresolved;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("undefined symbol") == std::string::npos && line.find("not found") == std::string::npos) continue;
    if (line.find("__asan") != std::string::npos || line.find("__ubsan") != std::string::npos ||
        line.find("__sanitizer") != std::string::npos || line.find("__lsan") != std::string::npos ||
        line.find("__sancov") != std::string::npos) {
      continue;
    }
    unresolved += line + "\n";
  }
  EXPECT_EQ(unresolved, "");
}

TEST(ProductLibrary, OpusCallsReachLibopus) {
  std::string output;
  const int status =
      KZPLAT::test::runCommand(std::string(VESK_PRODUCT_PROBE) + " " + VESK_PRODUCT_LIBRARY + " 2>&1", &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("version libopus"), std::string::npos) << output;
  for (const char* line : {"create 0\n", "set bitrate 0\n", "get bitrate 0 24000\n", "reset 0\n",
                           "set complexity 11 -1\n", "encode ok\n",
                           "decode 960\n", "decoder rate 48000\n", "startup 1\n", "shutdown\n",
                           "startup again 1\n", "shutdown again\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
  }
}

#endif

}  // namespace productlibtest
