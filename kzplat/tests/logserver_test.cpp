#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogServer.h"
#include "kzplat/src/Logger.h"
#include "kzplat/src/MsgQueue.h"
#include "kzplat/tests/TestSupport.h"

using KZPLAT::LogServer;
using KZPLAT::Logger;
using KZPLAT::MsgQueue;

namespace logserver_test {

using KZPLAT::test::TempDir;
using KZPLAT::test::readFile;
using KZPLAT::test::waitUntil;

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool fileHas(const std::string& path, const std::string& fragment) {
  return readFile(path).find(fragment) != std::string::npos;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string numbered(const char* format, int n) {
  char text[64];
  snprintf(text, sizeof text, format, n);
  return text;
}

const std::string kBannerBytes = "\n\n******** New Log Session ********\n\n";

}  // namespace logserver_test

using namespace logserver_test;

TEST(LogServerSession, BannerHeadsEachSessionAndOnlyOpenTimeLinesReachTheFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("session.log");
  const std::string other = dir.file("other.log");
  LogServer server;

  server.pushLine("before open");
  server.open(path, 1000000, 3);
  server.open(other, 10, 1);  // already open: the first settings stay
  server.pushLine("first session");
  ASSERT_TRUE(waitUntil([&] { return fileHas(path, "first session\n"); }));
  server.close();
  server.pushLine("after close");

  server.open(path, 1000000, 3);
  server.pushLine("second session");
  ASSERT_TRUE(waitUntil([&] { return fileHas(path, "second session\n"); }));
  server.close();

  EXPECT_EQ(std::string(LogServer::kBanner), kBannerBytes);
  EXPECT_EQ(readFile(path), kBannerBytes + "first session\n" + kBannerBytes + "second session\n");
  EXPECT_FALSE(fileExists(other));
}

TEST(LogServerSession, OverlongLineIsCutTo10238CharactersPlusLineFeed) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("long.log");
  LogServer server;
  server.open(path, 1000000, 1);
  server.pushLine(std::string(20000, 'x'));
  server.pushLine("end");
  ASSERT_TRUE(waitUntil([&] { return fileHas(path, "\nend\n"); }));
  server.close();
  EXPECT_EQ(readFile(path), kBannerBytes + std::string(10238, 'x') + "\nend\n");
}

TEST(LogServerRotation, KeepsTheFileCountAndDropsTheOldestText) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("rot.log");
  LogServer server;
  server.open(path, 1000, 3);
  // 60 lines of 100 bytes: several rotations of ~1000-byte files.
  const std::string filler(90, '.');
  for (int i = 0; i < 60; ++i) server.pushLine(numbered("line %03d", i) + filler);
  ASSERT_TRUE(waitUntil([&] { return fileHas(path, "line 059"); }));
  server.close();

  EXPECT_TRUE(fileExists(path));
  EXPECT_TRUE(fileExists(path + ".1"));
  EXPECT_TRUE(fileExists(path + ".2"));
  EXPECT_FALSE(fileExists(path + ".3"));
  for (const std::string& name : {path, path + ".1", path + ".2"})
    EXPECT_LE(readFile(name).size(), 1000u + 100u) << name;

  // Oldest generation first, the lines run on without a gap up to the last;
  // the first lines (and the banner) were rotated away.
  const std::vector<std::string> lines = nonEmptyLines(readFile(path + ".2") + readFile(path + ".1") + readFile(path));
  ASSERT_FALSE(lines.empty());
  const int first = 60 - static_cast<int>(lines.size());
  EXPECT_GT(first, 0);
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], numbered("line %03d", first + static_cast<int>(i)) + filler);
}

TEST(LogServerRotation, FifteenFilesNameGenerationsUpToFourteen) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("veskSdk.log");
  LogServer server;
  // A maximum of 0 rotates before every line once the file holds anything,
  // so each generation holds one line.
  server.open(path, 0, 15);
  const struct {
    uint32_t n;
    std::string name;
  } names[] = {{0, path}, {1, path + ".1"}, {9, path + ".9"}, {10, path + ".10"}, {14, path + ".14"}};
  for (const auto& c : names) EXPECT_EQ(server.numberedName(c.n), c.name);

  for (int i = 0; i < 20; ++i) server.pushLine(numbered("gen %02d", i));
  ASSERT_TRUE(waitUntil([&] { return fileHas(path, "gen 19\n"); }));
  server.close();

  EXPECT_EQ(readFile(path), "gen 19\n");
  EXPECT_EQ(readFile(path + ".1"), "gen 18\n");
  EXPECT_EQ(readFile(path + ".10"), "gen 09\n");
  EXPECT_EQ(readFile(path + ".14"), "gen 05\n");
  EXPECT_FALSE(fileExists(path + ".15"));
}

TEST(LogServerRotation, FileCountBelowOneCountsAsOne) {
  for (uint32_t numFiles : {0u, 1u}) {
    SCOPED_TRACE(numFiles);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("one.log");
    LogServer server;
    // With a single file a rotation removes the current file and starts anew.
    server.open(path, 0, numFiles);
    for (int i = 0; i < 5; ++i) server.pushLine(numbered("only %d", i));
    ASSERT_TRUE(waitUntil([&] { return fileHas(path, "only 4\n"); }));
    server.close();
    EXPECT_EQ(readFile(path), "only 4\n");
    EXPECT_FALSE(fileExists(path + ".1"));
  }
}

TEST(LogServerSession, UnopenableFileDropsLinesAndStillCloses) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("missing-folder/x.log");
  LogServer server;
  server.open(path, 1000, 3);
  EXPECT_TRUE(server.isOpen());
  for (int i = 0; i < 50; ++i) server.pushLine("nowhere to go");
  server.close();
  EXPECT_FALSE(server.isOpen());
  EXPECT_FALSE(fileExists(path));
}

TEST(LogServerSession, DeletedFileIsRecreatedWithin21LinesWithoutBanner) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("gone.log");
  LogServer server;
  server.open(path, 1000000, 3);
  server.pushLine("warm");
  ASSERT_TRUE(waitUntil([&] { return fileHas(path, "warm\n"); }));
  ASSERT_EQ(unlink(path.c_str()), 0);

  for (int i = 1; i <= 30; ++i) server.pushLine(numbered("after delete %02d", i));
  ASSERT_TRUE(waitUntil([&] { return fileHas(path, "after delete 30\n"); }));
  server.close();

  const std::vector<std::string> lines = nonEmptyLines(readFile(path));
  ASSERT_FALSE(lines.empty());
  int first = 0;
  ASSERT_EQ(sscanf(lines[0].c_str(), "after delete %d", &first), 1) << lines[0];
  EXPECT_LE(first, 21);
  ASSERT_EQ(lines.size(), static_cast<size_t>(30 - first + 1));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], numbered("after delete %02d", first + static_cast<int>(i)));
}

TEST(LogServerSession, CloseWritesEveryLineQueuedBeforeIt) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("burst.log");
  LogServer server;
  server.open(path, 1 << 24, 3);
  const int count = 20000;
  for (int i = 0; i < count; ++i) server.pushLine(numbered("burst %05d", i));
  server.close();
  server.pushLine("after close");

  const std::vector<std::string> lines = nonEmptyLines(readFile(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(count) + 1);
  EXPECT_EQ(lines[0], "******** New Log Session ********");
  for (int i = 0; i < count; ++i) ASSERT_EQ(lines[i + 1], numbered("burst %05d", i));
  EXPECT_EQ(server.getCounters().written, static_cast<uint64_t>(count));
}

// The path is a link to /dev/full, which takes no byte: every write or
// flush fails and each failure reopens the path. Once the link names a real
// file, the next failure's reopen lands there: the error line first, then
// the line itself. A line that reached no file is never counted as written.
TEST(LogServerFailure, FailedWriteOrFlushTakesTheReopenPath) {
  const struct {
    const char* what;
    size_t length;       // of the line, without its line feed
    const char* result;  // what the error line reports as returned
  } cases[] = {
      {"flush fails (line fits the stream buffer)", 40, "-1"},
      {"write fails (line larger than the stream buffer)", 9000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("full.log");
    const std::string real = dir.file("real.log");
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    LogServer server;
    server.open(path, 1 << 24, 2);  // the banner fails twice already
    server.pushLine("nowhere to go");
    ASSERT_TRUE(waitUntil([&] { return server.getCounters().unwritten == 1; }));
    EXPECT_EQ(server.getCounters().written, 0u);

    std::ofstream(real).flush();
    const std::string link = dir.file("next");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(rename(link.c_str(), path.c_str()), 0);
    const std::string line(c.length, 'b');
    server.pushLine(line);
    ASSERT_TRUE(waitUntil([&] { return fileHas(real, line + "\n"); }));
    server.close();

    const LogServer::Counters counters = server.getCounters();
    EXPECT_EQ(counters.written, 1u);
    EXPECT_EQ(counters.unwritten, 1u);
    EXPECT_EQ(counters.writeFailures, 5u);
    const std::string text = readFile(real);
    const size_t firstEnd = text.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    const std::string error = text.substr(0, firstEnd);
    const std::string prefix = "-----> logsvr: write " + std::to_string(c.length + 1) + " return ";
    const std::string suffix = std::string(", errno = ") + strerror(ENOSPC);
    EXPECT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
    ASSERT_GE(error.size(), suffix.size());
    EXPECT_EQ(error.substr(error.size() - suffix.size()), suffix) << error;
    if (c.result) {
      EXPECT_EQ(error, prefix + c.result + suffix);
    }
    EXPECT_EQ(text.substr(firstEnd + 1), line + "\n");
  }
}

// A line still being built holds back every line behind it, so the ring
// fills: later lines are dropped at once (never waited for), the order of
// what was taken is kept, and the file says how many were lost where they
// went missing.
TEST(LogServerRing, FullRingDropsNewLinesWithoutWaiting) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("full-ring.log");
  LogServer server(64 * 1024);
  server.open(path, 1 << 24, 2);
  char* held = server.reserveLine(100);
  ASSERT_NE(held, nullptr);
  const int pushed = 5000;
  for (int i = 0; i < pushed; ++i) server.pushLine(numbered("queued %04d", i));
  const uint64_t dropped = server.getCounters().dropped;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<uint64_t>(pushed));
  memcpy(held, "held", 4);
  server.commitLine(held, 4);
  const size_t taken = pushed - static_cast<size_t>(dropped);
  ASSERT_TRUE(waitUntil([&] { return server.getCounters().written == taken + 1; }));
  server.pushLine("after the gap");
  server.close();

  const std::vector<std::string> lines = nonEmptyLines(readFile(path));
  ASSERT_EQ(lines.size(), 1 + 1 + taken + 2);
  EXPECT_EQ(lines[1], "held");
  for (size_t i = 0; i < taken; ++i) ASSERT_EQ(lines[2 + i], numbered("queued %04d", static_cast<int>(i)));
  EXPECT_EQ(lines[2 + taken], "-----> logsvr: " + std::to_string(dropped) + " lines dropped, queue full");
  EXPECT_EQ(lines.back(), "after the gap");
  EXPECT_EQ(server.getCounters().dropped, dropped);
}

// Loggers on several threads share a small ring that wraps many times:
// every line is whole, each thread's lines keep their order, and every line
// is either in the file or counted as dropped.
TEST(LogServerConcurrency, LoggersKeepTheirOrderAcrossRingWraps) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("wraps.log");
  LogServer server(128 * 1024);
  Logger logger;
  server.open(path, 1 << 30, 2);
  const int threads = 4;
  const int perThread = 3000;
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&server, &logger, t] {
      char text[64];
      for (int n = 0; n < perThread; ++n) {
        snprintf(text, sizeof text, "logger %d line %d", t, n);
        logger.write("WRAP", 2, text, static_cast<uint32_t>(t), &server);
      }
    });
  }
  for (std::thread& t : loggers) t.join();
  server.close();

  const LogServer::Counters counters = server.getCounters();
  EXPECT_EQ(counters.written + counters.dropped, static_cast<uint64_t>(threads * perThread));
  EXPECT_EQ(counters.unwritten, 0u);
  std::vector<int> last(threads, -1);
  uint64_t seen = 0;
  for (const std::string& line : nonEmptyLines(readFile(path))) {
    if (line == "******** New Log Session ********" || line.rfind("-----> logsvr: ", 0) == 0) continue;
    const size_t body = line.find("[WRAP] - ");
    ASSERT_NE(body, std::string::npos) << line;
    int t = -1, n = -1;
    char rest = 0;
    ASSERT_EQ(sscanf(line.c_str() + body, "[WRAP] - logger %d line %d%c", &t, &n, &rest), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    EXPECT_GT(n, last[t]) << line;
    last[t] = n;
    ++seen;
  }
  EXPECT_EQ(seen, counters.written);
}

// Pushers keep going through close and reopen: lines pushed while the server
// is closed are dropped, never written into freed memory, and every line in
// the file is whole.
TEST(LogServerConcurrency, CloseRacingPushersIsClean) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("race.log");
  LogServer server;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&server, &stop, t] {
      for (int n = 0; !stop.load(); ++n) {
        server.pushLine("pusher " + std::to_string(t) + " " + std::to_string(n));
        std::this_thread::yield();
      }
    });
  }
  for (int round = 1; round <= 3; ++round) {
    server.open(path, 1 << 24, 2);
    // Wait for a pusher line of this session behind its banner.
    ASSERT_TRUE(waitUntil([&] {
      const std::string text = readFile(path);
      const size_t banner = text.rfind("******** New Log Session");
      return banner != std::string::npos && text.find("pusher", banner) != std::string::npos;
    }));
    server.close();
  }
  stop = true;
  for (std::thread& t : pushers) t.join();

  const std::vector<std::string> lines = nonEmptyLines(readFile(path));
  size_t banners = 0;
  for (const std::string& line : lines) {
    if (line == "******** New Log Session ********") {
      ++banners;
      continue;
    }
    int t = -1, n = -1;
    char rest = 0;
    EXPECT_EQ(sscanf(line.c_str(), "pusher %d %d%c", &t, &n, &rest), 2) << line;
  }
  EXPECT_EQ(banners, 3u);
}

TEST(LogServerClock, StopsPromptlyUnderManualClock) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("manual.log");
  KZPLAT::ManualClock clock;
  {
    LogServer server;
    server.open(path, 1000000, 3);
    server.pushLine("written while the clock stands still");
    ASSERT_TRUE(waitUntil([&] { return fileHas(path, "stands still\n"); }));
    // The writer waits on the manual clock, which never moves: only the
    // close wakes it.
    server.close();
  }
  EXPECT_EQ(readFile(path), kBannerBytes + "written while the clock stands still\n");
}

// A capped counting semaphore would strand every item past 65535; the queue
// must hand out the whole backlog.
TEST(MsgQueueTest, BacklogBeyond65535ItemsIsDrained) {
  MsgQueue<int> queue;
  const int count = 70000;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(queue.push(i));
  EXPECT_EQ(queue.size(), static_cast<size_t>(count));
  int value = -1;
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(queue.pop(0, value)) << i;
    ASSERT_EQ(value, i);
  }
  EXPECT_FALSE(queue.pop(0, value));
}

TEST(MsgQueueTest, TimedPopRunsOnTheProcessClockAndCloseWakesIt) {
  KZPLAT::ManualClock clock;
  MsgQueue<int> queue;

  // Times out only when the manual clock passes the deadline.
  auto timed = std::async(std::launch::async, [&queue] {
    int value;
    return queue.pop(100, value);
  });
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (timed.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < bound)
    clock.advanceMs(100);
  ASSERT_EQ(timed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(timed.get());

  // A pop with a long time-out on a clock that never moves ends at the close.
  std::atomic<bool> entered{false};
  auto waiting = std::async(std::launch::async, [&queue, &entered] {
    entered = true;
    int value;
    return queue.pop(60000, value);
  });
  ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
  queue.close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  EXPECT_FALSE(queue.push(1));
  int value = -1;
  EXPECT_FALSE(queue.pop(0, value));
  queue.reopen();
  EXPECT_TRUE(queue.push(2));
  EXPECT_TRUE(queue.pop(0, value));
  EXPECT_EQ(value, 2);

  // Close drops what is still queued.
  queue.push(3);
  queue.close();
  EXPECT_EQ(queue.size(), 0u);
}
