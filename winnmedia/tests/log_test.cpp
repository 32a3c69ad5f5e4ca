#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kzplat/tests/AllocationCounter.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace {

struct Line {
  int level;
  std::string tag;
  std::string text;
};
std::vector<Line> g_lines;

void narrowSink(int level, std::string tag, const char* text) { g_lines.push_back({level, tag, text}); }
void wideSink(int level, const wchar_t* tag, const wchar_t* text) {
  g_lines.push_back({level, WinNMedia::WideToUtf8(tag), WinNMedia::WideToUtf8(text)});
}
// As the host's wide sink does: hands the line on to its narrow sink.
void forwardingWideSink(int level, const wchar_t* tag, const wchar_t* text) {
  WinNMedia::LogCallback(level, WinNMedia::WideToUtf8(tag), WinNMedia::WideToUtf8(text).c_str());
}

}  // namespace

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    WinNMedia::LogCallback = narrowSink;
    WinNMedia::LogCallbackW = wideSink;
  }
  void TearDown() override {
    WinNMedia::LogCallback = WinNMedia::ConsoleLog;
    WinNMedia::LogCallbackW = WinNMedia::ConsoleLogW;
  }
};

// Lengths at the edges of each buffer: what fits (with its terminating zero)
// is delivered whole, anything longer is replaced by the overflow line.
TEST_F(LogTest, BufferLimits) {
  const std::string narrowOverflow = "===exceeded logger buffer size(1024)====\n";
  const std::string wideOverflow = "===exceeded logger buffer size(6000)====\n";
  struct Case {
    bool wide;
    size_t length;
    bool whole;
  } cases[] = {
      {false, 1023, true}, {false, 1024, false}, {true, 1023, true},
      {true, 1024, true},  {true, 5999, true},   {true, 6000, false},
  };
  for (const Case& c : cases) {
    g_lines.clear();
    const std::string text(c.length, 'x');
    if (c.wide) {
      const std::wstring wtext(c.length, L'x');
      WinNMedia::WriteLogW(2, L"WideTag", L"%ls", wtext.c_str());
    } else {
      WinNMedia::WriteLog(2, "NarrowTag", "%s", text.c_str());
    }
    ASSERT_EQ(g_lines.size(), 1u) << c.length;
    EXPECT_EQ(g_lines[0].level, 2);
    EXPECT_EQ(g_lines[0].tag, c.wide ? "WideTag" : "NarrowTag");
    EXPECT_EQ(g_lines[0].text, c.whole ? text : (c.wide ? wideOverflow : narrowOverflow)) << c.length;
  }
}

// Text that cannot be converted is reported as such, not as a long line,
// and the caller's errno is kept.
TEST_F(LogTest, UnencodableTextIsNotReportedAsOverflow) {
  const std::string failed = "===logger could not encode the line====\n";
  errno = EAGAIN;
  // A lone surrogate has no multibyte form in any locale.
  WinNMedia::WriteLog(1, "NarrowTag", "%ls", L"a\xD800");
  // Bytes that are no character: the wide logger cannot widen them, in its
  // stack buffer or (for a longer line) its heap buffer.
  WinNMedia::WriteLogW(1, L"WideTag", L"%s", "\xff\xfe");
  const std::string longText(2000, 'x');
  WinNMedia::WriteLogW(1, L"WideTag", L"%s%s", longText.c_str(), "\xff");
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(g_lines.size(), 3u);
  for (const Line& line : g_lines) EXPECT_EQ(line.text, failed);
}

TEST_F(LogTest, NullSinksSilenceAndWideTextReachesANarrowSinkAsUtf8) {
  WinNMedia::LogCallback = nullptr;
  WinNMedia::LogCallbackW = nullptr;
  WinNMedia::WriteLog(0, "T", "%d", 1);
  WinNMedia::WriteLogW(0, L"T", L"%d", 1);
  EXPECT_TRUE(g_lines.empty());

  WinNMedia::LogCallback = narrowSink;
  WinNMedia::LogCallbackW = forwardingWideSink;
  WinNMedia::WriteLogW(1, L"Kamera\u00e9\u4e2d", L"%ls=%d", L"\u00fc", 3);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].tag, "Kamera\xc3\xa9\xe4\xb8\xad");
  EXPECT_EQ(g_lines[0].text, "\xc3\xbc=3");
}

// A line that fits the stack buffer reaches the sink without a heap copy,
// whatever the length of its tag.
TEST_F(LogTest, ShortLinesAllocateNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "no allocation hook in this build";
  static int delivered = 0;
  WinNMedia::LogCallback = [](int, std::string, const char*) { ++delivered; };
  WinNMedia::LogCallbackW = [](int, const wchar_t*, const wchar_t*) { ++delivered; };
  const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([] {
    WinNMedia::WriteLog(2, "Camera[MF]", "captured %dth frame.", 3601);
    WinNMedia::WriteLogW(2, L"Camera[dshow]", L"captured %dth frame.", 3601);
  });
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(delivered, 2);
}

TEST(WinNStrings, WideToUtf8AndToLower) {
  struct Case {
    std::wstring in;
    std::string out;
  } cases[] = {
      {L"", ""},
      {L"abc", "abc"},
      {L"\u00e9", "\xc3\xa9"},
      {L"\u20ac", "\xe2\x82\xac"},
      {std::wstring(1, wchar_t(0x1F600)), "\xf0\x9f\x98\x80"},
      {std::wstring(1, wchar_t(0xD800)), "\xef\xbf\xbd"},  // a lone surrogate is no character
  };
  for (const Case& c : cases) EXPECT_EQ(WinNMedia::WideToUtf8(c.in), c.out);
  EXPECT_EQ(WinNMedia::ToLowerW(L"USB\\VID_046D&PID"), L"usb\\vid_046d&pid");
  EXPECT_EQ(WinNMedia::ToLowerW(L""), L"");
}
