/*
 * Checks the text, level filtering, output routing and length limits of the encoder's trace
 * messages. Most tests send messages through lumo_encoder_trace into an EncoderLogCapture and
 * compare the stored lines, clearing it between steps because lines accumulate. The defaults test
 * uses a bare CRivuEncoderLog and captures standard error instead. Expected prefixes are built
 * with AddressText from the address of the object that owns the sink.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "h264enc/tests/EncoderLogCapture.h"
#include "h264enc/wrapper/RivuEncoderLog.h"

using namespace RivuEnc;
using h264enc_test::EncoderLogCapture;

namespace {

std::string AddressText(const void* pAddress) {
  char szText[32];
  snprintf(szText, sizeof szText, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pAddress));
  return szText;
}

// Levels 3 and 16 expect "Detail", so a level must equal 1, 2, 4 or 8 exactly to get its own name.
// The capture's level of 64 lies above every row, which keeps 16 from being dropped.
TEST(RivuEncoderLog, PrefixNamesTheLevelAndPrintsTheAddressOnce) {
  EncoderLogCapture cCapture(64);
  const std::string sAddress = AddressText(&cCapture);
  struct {
    int32_t iLevel;
    const char* pName;
  } const kLevels[] = {{1, "Error"}, {2, "Warning"}, {4, "Info"}, {8, "Debug"}, {3, "Detail"}, {16, "Detail"}};
  for (const auto& kLevel : kLevels) {
    cCapture.clear();
    lumo_encoder_trace(cCapture.sink(), kLevel.iLevel, "value %d, text %s", 42, "ok");
    ASSERT_EQ(cCapture.lines().size(), 1u) << kLevel.iLevel;
    EXPECT_EQ(cCapture.lines()[0].iLevel, kLevel.iLevel);
    EXPECT_EQ(cCapture.lines()[0].sText,
              "Lumocodec this = " + sAddress + ", " + kLevel.pName + ":value 42, text ok");
  }
}

TEST(RivuEncoderLog, LevelsAboveTheTraceLevelAreDropped) {
  EncoderLogCapture cCapture(RIVU_LOG_LEVEL_WARNING);
  for (int32_t iLevel : {1, 2, 4, 8}) lumo_encoder_trace(cCapture.sink(), iLevel, "level %d", iLevel);
  // Levels 1 and 2 get through and 4 and 8 do not, so a message at the trace level itself is kept.
  ASSERT_EQ(cCapture.lines().size(), 2u);
  EXPECT_EQ(cCapture.lines()[1].iLevel, 2);
  // Trace level 0 silences everything (what the wrapper sets).
  cCapture.clear();
  cCapture.log().SetTraceLevel(0);
  lumo_encoder_trace(cCapture.sink(), RIVU_LOG_LEVEL_ERROR, "gone");
  EXPECT_TRUE(cCapture.lines().empty());
}

TEST(RivuEncoderLog, DefaultsToWarningsOnStandardError) {
  int iInstance = 0;
  CRivuEncoderLog cLog(&iInstance);
  EXPECT_EQ(cLog.GetTraceLevel(), RIVU_LOG_LEVEL_WARNING);
  testing::internal::CaptureStderr();
  lumo_encoder_trace(cLog.Sink(), RIVU_LOG_LEVEL_WARNING, "disk %s", "full");
  lumo_encoder_trace(cLog.Sink(), RIVU_LOG_LEVEL_INFO, "not shown");
  const std::string sErr = testing::internal::GetCapturedStderr();
  // The exact comparison also proves that the info message was dropped and that a newline ends the
  // line here, which captured lines do not have.
  EXPECT_EQ(sErr, "Lumocodec this = " + AddressText(&iInstance) + ", Warning:disk full\n");

  // Without an output function nothing is written; a null sink is ignored.
  cLog.SetTraceOutput(nullptr);
  testing::internal::CaptureStderr();
  lumo_encoder_trace(cLog.Sink(), RIVU_LOG_LEVEL_ERROR, "silent");
  lumo_encoder_trace(nullptr, RIVU_LOG_LEVEL_ERROR, "nowhere");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RivuEncoderLog, OverlongFormatsAndTextsAreBounded) {
  EncoderLogCapture cCapture;
  // Formats cut by the buffer before, inside and after their conversions.
  for (size_t uiPad = 960; uiPad < 1000; ++uiPad) {
    cCapture.clear();
    const std::string sFormat = std::string(uiPad, 'a') + "%d%s";
    lumo_encoder_trace(cCapture.sink(), RIVU_LOG_LEVEL_ERROR, sFormat.c_str(), 7, "tail");
    ASSERT_EQ(cCapture.lines().size(), 1u);
    // Strictly less than the buffer size, because the terminating null takes one byte.
    EXPECT_LT(cCapture.lines()[0].sText.size(), static_cast<size_t>(kRivuLogBufferSize));
  }
  cCapture.clear();
  lumo_encoder_trace(cCapture.sink(), RIVU_LOG_LEVEL_ERROR, "%s", std::string(3000, 'b').c_str());
  // 3000 characters overflow the buffer, so the text fills it up to the null.
  EXPECT_EQ(cCapture.lines()[0].sText.size(), static_cast<size_t>(kRivuLogBufferSize - 1));
}

}  // namespace
