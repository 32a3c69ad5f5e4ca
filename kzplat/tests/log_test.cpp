/*
 * Logs through the front end and the logger into real files and checks the text that arrives
 * there. A message passes the level filter, is formatted in a queue slot and is put in the file by
 * the server's writer thread, so the tests wait for a known fragment before they read. Fixture
 * tests share the process-wide server and switches: they open the log, write, and mostly end with
 * finish(), which sends a marker line and closes. A capture object shows what passed the filter
 * independently of the file. Helpers split lines into fields, switch the time zone and measure
 * stack use.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <regex.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/LogServer.h"
#include "kzplat/src/Logger.h"
#include "kzplat/src/Thread.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"

using KZPLAT::LogServer;
using KZPLAT::Logger;

namespace log_test {

using LogTempDir = KZPLAT::test::TempDir;
using KZPLAT::test::readFile;

// Polls the file that the writer thread fills, for at most 10 s.
bool waitForText(const std::string& path, const std::string& fragment) {
  return KZPLAT::test::waitUntil([&] { return readFile(path).find(fragment) != std::string::npos; });
}

// The fields stay text, so comparing them also checks padding and digits, as in "02-29
// 21:00:00.250".
struct ParsedLine {
  std::string stamp;
  std::string letter;
  std::string threadId;
  std::string text;
};

// "MM-DD hh:mm:ss.mmm [L] <tid> [KZPLAT] - text"
bool parseLine(const std::string& line, ParsedLine* out) {
  regex_t pattern;
  // REG_NEWLINE is not set, so the last group would also take in a line feed. Callers strip it
  // first if they compare the text.
  if (regcomp(&pattern,
              "^([0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}) \\[(.)\\] ([0-9]+) \\[KZPLAT\\] - (.*)$",
              REG_EXTENDED) != 0)
    return false;
  // Slot 0 is the whole match, slots 1 to 4 the groups.
  regmatch_t m[5];
  const bool matched = regexec(&pattern, line.c_str(), 5, m, 0) == 0;
  regfree(&pattern);
  if (!matched) return false;
  // rm_eo is one past the end. The 18-character stamp gives 0 and 18, and the level letter behind
  // " [" gives 20 and 21, so a length of 1.
  auto group = [&](int i) { return line.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so); };
  *out = ParsedLine{group(1), group(2), group(3), group(4)};
  return true;
}

std::vector<ParsedLine> parsedLines(const std::string& text) {
  std::vector<ParsedLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    ParsedLine parsed;
    // The banner and its blank lines don't fit the pattern and drop out here.
    if (parseLine(line, &parsed)) lines.push_back(parsed);
  }
  return lines;
}

// Sets the time zone for one scope. The logger's hour offset is reset after each tzset(), on entry
// and on exit, so that an offset from the other zone is not carried over.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    // An unset TZ and an empty one mean different zones, so the destructor has to know which it
    // was. The value is copied because setenv() may invalidate the pointer from getenv().
    _had = old != nullptr;
    if (old) _saved = old;
    setenv("TZ", tz, 1);
    tzset();
    Logger::resetHourOffsetForTest();
  }
  ~ScopedTz() {
    if (_had) setenv("TZ", _saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    Logger::resetHourOffsetForTest();
  }

 private:
  bool _had = false;
  std::string _saved;
};

const char* const kEndMarker = "end of test lines";

// Bytes of its stack that a fresh thread's body used beyond what an empty
// body uses. The thread runs on memory filled with a pattern; the deepest
// byte that no longer holds it marks the high-water line.
constexpr size_t kStackProbeBytes = 2 * 1024 * 1024;
constexpr unsigned char kStackPattern = 0xA5;

// Gives the body the signature pthread_create() wants. The function pointer travels as the
// thread's void* argument.
void* runStackProbeBody(void* body) {
  reinterpret_cast<void (*)()>(body)();
  return nullptr;
}

// Reads memory the sanitizers may still mark as another thread's stack.
__attribute__((no_sanitize_address, no_sanitize_thread, noinline)) size_t untouchedStackBytes(
    const unsigned char* stack) {
  // The scan starts at the lowest address and relies on a stack that grows downwards, so the
  // untouched bytes form one run at this end.
  size_t i = 0;
  while (i < kStackProbeBytes && stack[i] == kStackPattern) ++i;
  return i;
}

// Returns SIZE_MAX if the memory or the thread can't be had. If the lowest changed byte is at
// index 2088960, the result is 2097152 - 2088960 = 8192. The thread library's own use is included,
// so callers subtract the result for an empty body.
size_t stackUsedBy(void (*body)()) {
  void* memory = nullptr;
  if (posix_memalign(&memory, 4096, kStackProbeBytes) != 0) return SIZE_MAX;
  memset(memory, kStackPattern, kStackProbeBytes);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // The caller owns a stack set this way and gets no guard area, so a body must fit well within
  // the probe size.
  pthread_attr_setstack(&attributes, memory, kStackProbeBytes);
  pthread_t thread;
  size_t used = SIZE_MAX;
  if (pthread_create(&thread, &attributes, runStackProbeBody, reinterpret_cast<void*>(body)) == 0) {
    // The thread runs on this memory, so it must have ended before the bytes are read or freed.
    pthread_join(thread, nullptr);
    used = kStackProbeBytes - untouchedStackBytes(static_cast<const unsigned char*>(memory));
  }
  pthread_attr_destroy(&attributes);
  free(memory);
  return used;
}

}  // namespace log_test

using namespace log_test;

// Every test logs into the process-wide server on a file of its own and puts
// the process-wide switches back as it found them.
class LogFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.ok());
    _path = _dir.file("front.log");
    _savedLevel = KZPLAT::getLogLevel();
    _savedLogId = KZPLAT::isLogIdEnabled();
  }
  void TearDown() override {
    // Also covers a test that an ASSERT ended early. A server left open would keep its first path,
    // and the next test's lines would go to the wrong file.
    LogServer::getInstance().close();
    KZPLAT::setLogLevel(_savedLevel);
    KZPLAT::setLogIdEnabled(_savedLogId);
    KZPLAT::setLogId(0);
  }
  // 16 MiB is far more than a test here writes, so no rotation moves lines out of the one file
  // that gets read.
  void openLog() { LogServer::getInstance().open(_path, 1 << 24, 3); }
  // Lines of one thread keep their order: once the end marker is in the file
  // everything this thread logged before it is too.
  std::string finish() {
    // A test may leave a maximum such as -1, which filters out even level 0 and so the marker. The
    // marker also shows up in a live capture as one extra line.
    KZPLAT::setLogLevel(3);
    KZPLAT::log("KZPLAT", 0, "%s", kEndMarker);
    EXPECT_TRUE(waitForText(_path, kEndMarker));
    LogServer::getInstance().close();
    return readFile(_path);
  }

  LogTempDir _dir;
  std::string _path;
  // If SetUp() fails before saving, TearDown() still runs and applies these defaults.
  int _savedLevel = 3;
  bool _savedLogId = false;
};

// A line passes when its level is not above the maximum, compared as signed numbers: {2, 3} is
// dropped, {3, -1} passes. Levels outside 0 to 3 get the letter "?".
TEST_F(LogFrontTest, LevelFilterAndLetters) {
  const struct {
    int maxLevel;
    int level;
    const char* letter;  // nullptr: filtered out
  } cases[] = {
      {2, 3, nullptr}, {3, 3, "D"}, {7, 7, "?"},      {3, 0, "E"},     {3, 1, "W"},
      {3, 2, "I"},     {0, 1, nullptr}, {-1, 0, nullptr}, {3, -1, "?"},
  };
  openLog();
  KZPLAT::LogCapture capture;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    KZPLAT::setLogLevel(cases[i].maxLevel);
    EXPECT_EQ(KZPLAT::getLogLevel(), cases[i].maxLevel);
    KZPLAT::log("KZPLAT", cases[i].level, "case %zu", i);
  }
  const std::vector<ParsedLine> lines = parsedLines(finish());

  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    const std::string text = "case " + std::to_string(i);
    const ParsedLine* found = nullptr;
    for (const ParsedLine& line : lines)
      if (line.text == text) found = &line;
    // The search above keeps just the last match, so this count is what notices a line delivered
    // twice.
    size_t captured = 0;
    for (const KZPLAT::LogCapture::Line& line : capture.lines()) captured += line.text == text ? 1 : 0;
    EXPECT_EQ(captured, cases[i].letter ? 1u : 0u);
    if (!cases[i].letter) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->letter, cases[i].letter);
  }
}

// In a POSIX TZ string the sign is reversed: "JST-9" lies nine hours east of UTC, which turns
// 12:00 into 21:00 on the same day.
TEST_F(LogFrontTest, LineFormatWithLocalTimeStamp) {
  // 2020-02-29 12:00:00.250 UTC, shown nine hours ahead.
  ScopedTz tz("JST-9");
  {
    KZPLAT::ManualClock clock;
    clock.setWallTimeMs(1582977600250ull);
    openLog();
    KZPLAT::log("KZPLAT", 2, "hello %s %d", "world", 42);
    ASSERT_TRUE(waitForText(_path, "hello world 42"));
    // Closed while the manual clock still exists. finish() is not used, because its marker would
    // add a second line behind the banner.
    LogServer::getInstance().close();
  }
  const std::string text = readFile(_path);
  const std::string banner = LogServer::kBanner;
  ASSERT_EQ(text.compare(0, banner.size(), banner), 0);
  const std::string line = text.substr(banner.size());
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  ParsedLine parsed;
  ASSERT_TRUE(parseLine(line.substr(0, line.size() - 1), &parsed)) << line;
  EXPECT_EQ(parsed.stamp, "02-29 21:00:00.250");
  EXPECT_EQ(parsed.letter, "I");
  EXPECT_EQ(parsed.threadId, std::to_string(KZPLAT::Thread::currentThreadId()));
  EXPECT_EQ(parsed.text, "hello world 42");
}

TEST_F(LogFrontTest, LogIdPrefix) {
  openLog();
  KZPLAT::setLogIdEnabled(true);
  struct Body {
    int32_t seen = -1;
    void run() {
      seen = KZPLAT::getLogId();
      KZPLAT::log("KZPLAT", 2, "plain thread");
    }
  } body;
  KZPLAT::Thread thread;
  ASSERT_TRUE(thread.start("logid", &body, &Body::run));
  // The join makes body.seen readable here and puts the thread's line ahead of "runner".
  thread.join();
  KZPLAT::setLogId(10003);
  KZPLAT::log("KZPLAT", 2, "runner");
  KZPLAT::setLogId(0);
  KZPLAT::setLogIdEnabled(false);
  KZPLAT::log("KZPLAT", 2, "switched off");

  EXPECT_EQ(body.seen, 0);
  const std::string text = finish();
  EXPECT_NE(text.find("[KZPLAT] - [0]plain thread\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[KZPLAT] - [10003]runner\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[KZPLAT] - switched off\n"), std::string::npos) << text;
}

// The capture sees the bare message, while the file's limit includes the line header. With a
// four-digit thread id the header takes 39 characters, leaving 10199 of the message.
TEST_F(LogFrontTest, LongMessageIsCutToTheLineLimit) {
  openLog();
  KZPLAT::LogCapture capture;
  const std::string longText(20000, 'm');
  KZPLAT::log("KZPLAT", 2, "%s", longText.c_str());
  const std::string text = finish();

  // The message buffer holds 10239 characters; the finished line 10238.
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0].text, std::string(10239, 'm'));
  std::istringstream in(text);
  std::string longLine;
  for (std::string line; std::getline(in, line);)
    if (line.find("mmmm") != std::string::npos) longLine = line;
  EXPECT_EQ(longLine.size(), 10238u);
  EXPECT_EQ(longLine.back(), 'm');
  EXPECT_NE(text.find(longLine + "\n"), std::string::npos);
}

TEST_F(LogFrontTest, NullTagOrFormatIsRefused) {
  openLog();
  KZPLAT::LogCapture capture;
  const char* none = nullptr;
  KZPLAT::log(none, 2, "no tag");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  KZPLAT::log("KZPLAT", 2, none);
#pragma GCC diagnostic pop
  const std::string text = finish();
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].text, kEndMarker);
  EXPECT_EQ(text.find("no tag"), std::string::npos);
  // The null format leaves no text to search for, so the count proves that only the marker was
  // written.
  EXPECT_EQ(parsedLines(text).size(), 1u);
}

// Once the first lines have set things up, a passing line costs the caller
// and the writer no heap allocation.
TEST_F(LogFrontTest, SteadyStateLoggingAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  openLog();
  const std::string word = "steady";
  for (int i = 0; i < 100; ++i) KZPLAT::log("KZPLAT", 2, "warm-up %d of %s", i, word.c_str());
  // The writer's allocations count too, so it must have finished the warm-up as well.
  ASSERT_TRUE(waitForText(_path, "warm-up 99 of steady"));

  // A running total, hence the wait for 1001 more: 1000 lines and the marker. The lines cycle
  // through levels 0 to 3, so the maximum level must be at least 3 on entry.
  const uint64_t written = LogServer::getInstance().getCounters().written;
  const uint64_t allocations = KZPLAT::test::allocationsDuring([&] {
    for (int i = 0; i < 1000; ++i) KZPLAT::log("KZPLAT", i % 4, "steady line %d of %s %.2f", i, word.c_str(), i / 4.0);
    KZPLAT::log("KZPLAT", 0, "%s", kEndMarker);
    // The writer gets through the lines while we count.
    KZPLAT::test::waitUntil([&] { return LogServer::getInstance().getCounters().written >= written + 1001; });
  });
  EXPECT_EQ(allocations, 0u);
  const std::string text = finish();
  EXPECT_NE(text.find("steady line 999 of steady 249.75\n"), std::string::npos);
}

// The line is built in its queue slot, not in message and line buffers on
// the caller's stack (10 KB each).
TEST_F(LogFrontTest, LoggingUsesLittleOfTheCallersStack) {
  openLog();
  KZPLAT::log("KZPLAT", 2, "first line of the process sets up the clock");
  const size_t idle = stackUsedBy([] {});
  // Only a lambda without captures converts to the plain function pointer, so the text is built
  // inside. Its 3000 characters live on the heap and don't count as stack.
  const size_t logging = stackUsedBy([] {
    const std::string longText(3000, 's');
    KZPLAT::log("KZPLAT", 2, "from a small stack %d %s", 7, longText.c_str());
  });
  // A failed probe must stop the test before the subtraction. The 8 KB limit is below the size of
  // one line buffer, so even a single one on the stack would exceed it.
  ASSERT_NE(idle, SIZE_MAX);
  ASSERT_NE(logging, SIZE_MAX);
  EXPECT_LT(logging - idle, 8u * 1024) << "idle " << idle << ", logging " << logging;
  EXPECT_NE(finish().find("from a small stack 7 sss"), std::string::npos);
}

// A logger and a server of the test's own: discard mode drops every line,
// so the file holds the banner and only what was written after it ended.
TEST(LoggerTest, DiscardModeLeavesOnlyTheBanner) {
  LogTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("discard.log");
  LogServer server;
  Logger logger;
  server.open(path, 1 << 20, 1);
  logger.setDiscard(true);
  // The thread id is handed in rather than looked up, so the line must show exactly 4812.
  logger.write("KZPLAT", 2, "discarded", 4812, &server);
  logger.setDiscard(false);
  logger.write("KZPLAT", 1, "kept", 4812, &server);
  ASSERT_TRUE(waitForText(path, "kept\n"));
  server.close();

  const std::string text = readFile(path);
  const std::string banner = LogServer::kBanner;
  // A matching banner also proves the text is long enough for the substr() below, which throws
  // when it starts past the end.
  ASSERT_EQ(text.compare(0, banner.size(), banner), 0) << text;
  const std::string rest = text.substr(banner.size());
  ParsedLine parsed;
  // Everything behind the banner is parsed as one line. A second line would end up in the text
  // field and fail the comparison with "kept".
  ASSERT_TRUE(parseLine(rest.substr(0, rest.size() - 1), &parsed)) << rest;
  EXPECT_EQ(parsed.letter, "W");
  EXPECT_EQ(parsed.threadId, "4812");
  EXPECT_EQ(parsed.text, "kept");
  EXPECT_EQ(text.find("discarded"), std::string::npos);
}
