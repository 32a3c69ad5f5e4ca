// The product library as a host sees it: exactly the SDK factory and
// Debian's Opus interface are exported, and the Opus calls, the variadic
// control calls among them, reach libopus (through a probe program that
// loads the library in a process of its own).

#include <gtest/gtest.h>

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

TEST(ProductLibrary, OpusCallsReachLibopus) {
  std::string output;
  const int status =
      KZPLAT::test::runCommand(std::string(VESK_PRODUCT_PROBE) + " " + VESK_PRODUCT_LIBRARY + " 2>&1", &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("version libopus"), std::string::npos) << output;
  for (const char* line : {"create 0\n", "set bitrate 0\n", "get bitrate 0 24000\n", "reset 0\n",
                           "set complexity 11 -1\n", "encode ok\n",
                           "decode 960\n", "decoder rate 48000\n"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << " in:\n" << output;
  }
}

#endif

}  // namespace productlibtest
