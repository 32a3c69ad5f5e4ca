// The crash handler: each case runs in a forked child that installs it (in
// place of the sanitizers' own fatal-signal handlers, which the child
// inherited) and then faults; the test reads what the child left behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/CrashHandler.h"
#include "winnmedia/src/WinNLog.h"

namespace crashhandlertest {

namespace fs = std::filesystem;

// Local time of the children: a fixed zone five and a half hours east of UTC.
const char childTimeZone[] = "CRT-5:30";
// POSIX zone strings count west as positive, so the -5:30 in childTimeZone means east. The two
// must agree: 19800 s turns midnight UTC into a record named 05-30-00. expectRecordName subtracts
// the offset and the pipe test adds it.
constexpr int64_t childUtcOffset = 5 * 3600 + 30 * 60;

// ---- Ways to die, out of the sanitizers' sight ---------------------------------------------------

volatile int* volatile nullTarget = nullptr;
// Volatile, so the compiler cannot see the zero and fold the division away.
volatile int zeroDivisor = 0;
// Read again at every level, so the compiler must assume the recursion can end and cannot treat it
// as endless.
volatile bool keepRecursing = true;

// Each fault must really happen at any optimisation: out of line, and with
// a result that goes somewhere, or the optimiser drops the faulting step.
volatile int divisionResult = 0;

// The index is scaled by the size of an int, which fixes the fault address the tests look for: 10
// gives 0x28, 1 gives 0x4.
__attribute__((no_sanitize("undefined"), noinline)) void writeThroughNull(int index) { nullTarget[index] = 1; }

__attribute__((no_sanitize("undefined"), noinline)) void divideByZero() { divisionResult = 7 / zeroDivisor; }

// The addition after the inner call keeps this from becoming a loop by tail call, and the volatile
// array makes every level use at least 512 bytes, so the stack really runs out.
__attribute__((no_sanitize("undefined"), noinline)) int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (!keepRecursing) return frame[0];
  return recurse(depth + 1) + frame[0];
}

// ---- Children ------------------------------------------------------------------------------------

struct ChildEnd {
  // Set only when waitpid collected the child in time. Until then `status` means nothing, and the
  // checks below answer false.
  bool ended = false;
  int status = 0;
  bool bySignal(int signal) const { return ended && WIFSIGNALED(status) && WTERMSIG(status) == signal; }
  bool exitedWith(int code) const { return ended && WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs `body` in a child with the fixed time zone, working in `workDir`; the
// child exits with 0 when the body returns. Killed when it does not end.
ChildEnd runChild(const std::string& workDir, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Set before the body, so that the handler is installed with the zone already in place. The
    // parent's own zone stays as it was.
    setenv("TZ", childTimeZone, 1);
    // A code of its own tells a failed setup from a crash. Tests print the raw wait status, where
    // exit code 90 appears as 90 * 256 = 23040.
    if (chdir(workDir.c_str()) != 0) _exit(90);
    body();
    // _exit skips the exit handlers and stream flushing inherited from the test process, which
    // would otherwise run a second time here.
    _exit(0);
  }
  ChildEnd end;
  if (pid < 0) return end;
  // WNOHANG makes each try return at once, so the wait can time out. The try that succeeds also
  // reaps the child and fills in `status`.
  end.ended = KZPLAT::test::waitUntil([&] { return waitpid(pid, &end.status, WNOHANG) == pid; },
                                    std::chrono::seconds(30));
  if (!end.ended) {
    kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie stays behind. Its status is dropped, so a timeout
    // cannot pass for a death by signal.
    waitpid(pid, nullptr, 0);
  }
  return end;
}

// Widens byte by byte, which is right for ASCII paths only.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

void install(const std::string& directory) {
  const std::wstring dir = wide(directory);
  WinNMedia::InstallCrashHandler(dir.c_str());
}

// The children fork without exec, so the link read in the parent names the same program that the
// child's record does.
std::string executableName() {
  return fs::read_symlink("/proc/self/exe").filename().string();
}

// A directory that cannot be opened gives an empty list through `ec` instead of an exception, so
// an empty result does not prove that the directory exists.
std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) names.push_back(entry.path().filename().string());
  return names;
}

// Checks a record's name against the format and its time against the
// window [from, to] of UTC seconds.
void expectRecordName(const std::string& name, time_t from, time_t to) {
  const std::regex format(R"(\[(\d{4})-(\d{2})-(\d{2})\]_\[(\d{2})-(\d{2})-(\d{2})\]_(.+)_0\.0\.0\.0\.dmp)");
  std::smatch parts;
  // Must be an ASSERT: without a match the groups are empty, and std::stoi below would throw.
  ASSERT_TRUE(std::regex_match(name, parts, format)) << name;
  EXPECT_EQ(parts[7].str(), executableName());
  struct tm fields {};
  fields.tm_year = std::stoi(parts[1]) - 1900;
  fields.tm_mon = std::stoi(parts[2]) - 1;
  fields.tm_mday = std::stoi(parts[3]);
  fields.tm_hour = std::stoi(parts[4]);
  fields.tm_min = std::stoi(parts[5]);
  fields.tm_sec = std::stoi(parts[6]);
  // The name holds the child's local time. timegm reads the fields as if they were UTC, so taking
  // off the offset gives the real second: 05-30-00 becomes 00:00:00 UTC.
  const time_t utc = timegm(&fields) - childUtcOffset;
  EXPECT_GE(utc, from) << name;
  EXPECT_LE(utc, to) << name;
}

// The only record in `directory`, checked by name; empty when not exactly one.
std::string onlyRecord(const std::string& directory, time_t from, time_t to) {
  const std::vector<std::string> names = filesIn(directory);
  EXPECT_EQ(names.size(), 1u) << directory;
  if (names.size() != 1) return std::string();
  expectRecordName(names[0], from, to);
  return KZPLAT::test::readFile(directory + "/" + names[0]);
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// ---- Records of each fatal signal ---------------------------------------------------------------

TEST(CrashHandlerTest, FatalSignalEndsTheProcessWithOneNamedRecord) {
  struct Case {
    const char* label;
    std::function<void()> crash;
    int signal;
    const char* signalLine;
    const char* faultAddress;  // null: not known beforehand
  };
  const Case cases[] = {
      {"null write", [] { writeThroughNull(10); }, SIGSEGV, "signal: 11 SIGSEGV", "0x0000000000000028"},
      {"division by zero", [] { divideByZero(); }, SIGFPE, "signal: 8 SIGFPE", nullptr},
      {"abort", [] { abort(); }, SIGABRT, "signal: 6 SIGABRT", nullptr},
      {"stack overflow of the installing thread", [] { recurse(0); }, SIGSEGV, "signal: 11 SIGSEGV", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case, since onlyRecord fails if an earlier case's record is still
    // there.
    KZPLAT::test::TempDir dir("vesk-crash");
    ASSERT_TRUE(dir.ok());
    // Taken before the fork, and `to` after the child is reaped, so the second in the record's
    // name must lie between them, ends included.
    const time_t from = time(nullptr);
    const ChildEnd end = runChild(dir.path(), [&] {
      install(dir.path());
      c.crash();
    });
    const time_t to = time(nullptr);
    // The process must still die of the original signal after the record is written, not exit
    // normally from the handler.
    EXPECT_TRUE(end.bySignal(c.signal)) << "status " << end.status;

    const std::string record = onlyRecord(dir.path(), from, to);
    EXPECT_EQ(occurrences(record, "crash record\n"), 1u);
    EXPECT_NE(record.find(std::string(c.signalLine) + "\n"), std::string::npos) << record.substr(0, 200);
    EXPECT_NE(record.find("\nfault address: 0x"), std::string::npos);
    if (c.faultAddress != nullptr) {
      EXPECT_NE(record.find(std::string("\nfault address: ") + c.faultAddress + "\n"), std::string::npos);
    }
    if (c.signal == SIGFPE) {
      // A division fault names the faulting instruction.
      const size_t at = record.find("\nfault address: ");
      const size_t rip = record.find("\n  rip ");
      // Both positions must be valid before the offsets are added: npos + 16 wraps round to 15,
      // and unrelated text would be compared.
      ASSERT_NE(at, std::string::npos);
      ASSERT_NE(rip, std::string::npos);
      // The offsets skip the labels, 16 characters for "\nfault address: " and 7 for "\n  rip ".
      // The 18 compared are "0x" and 16 hex digits.
      EXPECT_EQ(record.substr(at + 16, 18), record.substr(rip + 7, 18));
    }
    EXPECT_NE(record.find("\nthread: "), std::string::npos);
    EXPECT_NE(record.find("\nregisters:\n  rax 0x"), std::string::npos);
    EXPECT_NE(record.find("\nstack:\n  #0 0x"), std::string::npos);
    const size_t maps = record.find("\nmaps:\n");
    ASSERT_NE(maps, std::string::npos);
    // Searched from the maps heading onwards, so the program's name earlier in the record cannot
    // satisfy the check.
    EXPECT_NE(record.find(executableName(), maps), std::string::npos) << "the copy of the process's mappings";
  }
}

// ---- Where the record goes ----------------------------------------------------------------------

TEST(CrashHandlerTest, DirectoryOfTheRecord) {
  // Each component stays below the usual 255-byte limit for a file name, while two of them and a
  // slash already make 401 characters.
  const std::string longName(200, 'd');
  struct Case {
    const char* label;
    // Installed in this order within one child, so the last entry decides where the record goes.
    std::vector<const char*> installs;  // "<null>": a null directory; relative to the test's folder
    std::string expected;               // relative folder that gets the record ("." the working one)
  };
  const Case cases[] = {
      {"null", {"<null>"}, "."},
      {"empty", {""}, "."},
      {"without its /", {"a"}, "a"},
      {"with its /", {"a/"}, "a"},
      {"a second install moves the next record", {"a", "b"}, "b"},
      {"longer than 260 characters", {"long"}, "long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KZPLAT::test::TempDir root("vesk-crash");
    ASSERT_TRUE(root.ok());
    const std::string work = root.file("work");
    const std::string longDir = root.path() + "/" + longName + "/" + longName;
    ASSERT_GT(longDir.size(), 260u);
    // All candidate folders exist before the fork, so a record in the wrong one is seen and the
    // handler need not create any.
    for (const std::string& d : {work, root.file("a"), root.file("b"), longDir}) fs::create_directories(d);
    auto absolute = [&](const std::string& relative) {
      if (relative == ".") return work;
      if (relative == "long") return longDir;
      return root.file(relative);
    };

    const time_t from = time(nullptr);
    const ChildEnd end = runChild(work, [&] {
      for (const char* d : c.installs) {
        if (std::string(d) == "<null>") {
          WinNMedia::InstallCrashHandler(nullptr);
        } else if (*d == '\0') {
          // Passes a pointer to an empty string, which is a different input from the null pointer
          // above, though both expect the working directory.
          install("");
        } else {
          std::string dir = std::string(d) == "long" ? longDir : root.file(d);
          if (d[std::strlen(d) - 1] == '/') dir += "/";
          install(dir);
        }
      }
      writeThroughNull(0);
    });
    const time_t to = time(nullptr);
    EXPECT_TRUE(end.bySignal(SIGSEGV)) << "status " << end.status;
    const std::string record = onlyRecord(absolute(c.expected), from, to);
    EXPECT_NE(record.find("signal: 11 SIGSEGV\n"), std::string::npos);
    for (const char* other : {".", "a", "b", "long"}) {
      // Compares resolved paths, so just the folder that should hold the record is left out of the
      // emptiness check.
      if (absolute(other) == absolute(c.expected)) continue;
      EXPECT_TRUE(filesIn(absolute(other)).empty()) << other;
    }
  }
}

TEST(CrashHandlerTest, DirectoryTooLongForAPathIsRefusedAtInstall) {
  KZPLAT::test::TempDir dir("vesk-crash");
  ASSERT_TRUE(dir.ok());
  // Static, so the lambda below can count in it without a capture. The counting happens in the
  // child's copy of memory; the parent's stays 0, which is why the child checks it.
  static std::atomic<int> refusals{0};
  const time_t from = time(nullptr);
  const ChildEnd end = runChild(dir.path(), [&] {
    WinNMedia::LogCallback = [](int level, std::string tag, const char* text) {
      if (level == 0 && std::string(text).find("refused") != std::string::npos) ++refusals;
    };
    install(dir.path());
    install(dir.path() + "/" + std::string(PATH_MAX, 'x'));
    // Exactly one refusal: none for the valid directory, one for the long one. Otherwise the child
    // exits with 3, which the parent sees as status 768 and no signal.
    if (refusals != 1) _exit(3);
    // The refused directory leaves the previous one in place.
    writeThroughNull(0);
  });
  const time_t to = time(nullptr);
  EXPECT_TRUE(end.bySignal(SIGSEGV)) << "status " << end.status;
  const std::string record = onlyRecord(dir.path(), from, to);
  EXPECT_NE(record.find("signal: 11 SIGSEGV\n"), std::string::npos);
}

// Whether the thread's blocked signals include `signal` (as they do while it
// runs the crash handler).
bool threadBlocks(pid_t pid, pid_t tid, int signal) {
  const std::string status =
      KZPLAT::test::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  const size_t at = status.find("SigBlk:\t");
  if (at == std::string::npos) return false;
  return (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (signal - 1) & 1) != 0;
}

// The record goes into a pipe named as the record would be (one for each
// second the crash may fall in) and of one page, so the writer stays in the
// handler until the test reads; the test then sends a second fatal signal,
// which another thread of the child takes, and reads everything written.
TEST(CrashHandlerTest, SecondCrashWhileTheRecordIsWrittenLeavesItWhole) {
  KZPLAT::test::TempDir dir("vesk-crash");
  ASSERT_TRUE(dir.ok());
  const unsigned noVersion[4] = {0, 0, 0, 0};
  // Must equal the suffix the child's handler builds, or the record would go to a new file instead
  // of one of the pipes.
  const std::string suffix = WinNMedia::CrashDumpNameSuffix(fs::read_symlink("/proc/self/exe").string(), noVersion);
  const time_t from = time(nullptr);
  std::vector<int> pipes;
  for (time_t second = from; second < from + 30; ++second) {
    char path[PATH_MAX];
    // The formatter writes the seconds as given, with no zone conversion, so the child's offset is
    // added here. The prefix needs its closing slash.
    ASSERT_NE(WinNMedia::FormatCrashDumpPath(path, sizeof(path), (dir.path() + "/").c_str(), second + childUtcOffset,
                                             suffix.c_str()),
              0u);
    ASSERT_EQ(mkfifo(path, 0600), 0) << path;
    // A non-blocking open for reading succeeds with no writer yet. With the read ends open before
    // the fork, the handler's open finds a reader and need not wait for one.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETPIPE_SZ, 4096);
    pipes.push_back(fd);
  }
  std::vector<std::string> written(pipes.size());
  auto drain = [&] {
    for (size_t i = 0; i < pipes.size(); ++i) {
      char chunk[4096];
      ssize_t got;
      while ((got = read(pipes[i], chunk, sizeof(chunk))) > 0) written[i].append(chunk, static_cast<size_t>(got));
    }
  };

  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TZ", childTimeZone, 1);
    install(dir.path());
    // Crashing in a second thread leaves the main thread waiting in join with SIGSEGV unblocked,
    // free to take the second signal.
    std::thread first([] { writeThroughNull(1); });
    first.join();
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  bool firstWriting = KZPLAT::test::waitUntil([&] {
    for (int fd : pipes) {
      pollfd p{fd, POLLIN, 0};
      // A closed pipe can also make poll return 1, so POLLIN is tested by itself: it shows that
      // record bytes have arrived.
      if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) return true;
    }
    return false;
  });
  EXPECT_TRUE(firstWriting);
  if (firstWriting) {
    kill(pid, SIGSEGV);  // the main thread takes it: the writer blocks it
    // The main thread's id equals the process id, hence `pid` twice.
    EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return threadBlocks(pid, pid, SIGSEGV); }))
        << "the second crash reached the handler";
  }
  ended = KZPLAT::test::waitUntil(
      [&] {
        // Emptied on every try: a record larger than the pipe would otherwise keep the writer
        // blocked, and the child would never end.
        drain();
        return waitpid(pid, &status, WNOHANG) == pid;
      },
      std::chrono::seconds(30));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Collects what was written between the last drain and the child's end. The bytes are kept as
  // long as the read ends are open.
  drain();
  for (int fd : pipes) close(fd);

  EXPECT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
  std::vector<std::string> records;
  for (const std::string& text : written) {
    if (!text.empty()) records.push_back(text);
  }
  // A second record under a later second would make this 2. One under the same second would share
  // the pipe and show up in the counts below.
  ASSERT_EQ(records.size(), 1u);
  const std::string& record = records[0];
  EXPECT_EQ(record.find('\0'), std::string::npos);
  EXPECT_EQ(occurrences(record, "crash record\n"), 1u);
  EXPECT_EQ(occurrences(record, "\nsignal: "), 1u);
  EXPECT_EQ(occurrences(record, "\nmaps:\n"), 1u);
  // Address 4 comes from index 1 of an int pointer, so this belongs to the thread's own fault and
  // not to the signal sent with kill.
  EXPECT_NE(record.find("\nfault address: 0x0000000000000004\n"), std::string::npos) << "the first crash's record";
  EXPECT_NE(record.find("\n  cr2 0x0000000000000004\n"), std::string::npos);
  EXPECT_NE(record.find("[stack]\n", record.find("\nmaps:\n")), std::string::npos) << "the copy of the mappings, whole";
}

// ---- The name ------------------------------------------------------------------------------------

TEST(CrashHandlerTest, RecordName) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* prefix;
    // The name is what follows the last slash: "/usr/bin/app" gives app, "app" without a slash
    // gives NULL, and "/opt/vesk/" gives an empty name between the underscores.
    const char* executable;
    unsigned version[4];
    const char* expected;
  };
  const Case cases[] = {
      {2024, 3, 7, 9, 5, 3, "/var/log/sdk/", "/usr/bin/app", {0, 0, 0, 0},
       "/var/log/sdk/[2024-03-07]_[09-05-03]_app_0.0.0.0.dmp"},
      {2000, 2, 29, 23, 59, 59, "./", "app", {2, 1, 0, 5}, "./[2000-02-29]_[23-59-59]_NULL_2.1.0.5.dmp"},
      {1969, 12, 31, 23, 59, 59, "d/", "/a/b/host prog", {65535, 0, 1, 12},
       "d/[1969-12-31]_[23-59-59]_host prog_65535.0.1.12.dmp"},
      {2038, 1, 19, 3, 14, 8, "", "/x", {1, 2, 3, 4}, "[2038-01-19]_[03-14-08]_x_1.2.3.4.dmp"},
      {2100, 3, 1, 0, 0, 0, "/", "/opt/vesk/", {0, 0, 0, 0}, "/[2100-03-01]_[00-00-00]__0.0.0.0.dmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    struct tm fields {};
    fields.tm_year = c.year - 1900;
    fields.tm_mon = c.month - 1;
    fields.tm_mday = c.day;
    fields.tm_hour = c.hour;
    fields.tm_min = c.minute;
    fields.tm_sec = c.second;
    // Needs 64 bits and a sign: the 1969 case is -1, and the 2038 case is 2147483648, one past the
    // largest 32-bit value.
    const int64_t seconds = timegm(&fields);
    const std::string suffix = WinNMedia::CrashDumpNameSuffix(c.executable, c.version);
    char path[PATH_MAX];
    const size_t length = WinNMedia::FormatCrashDumpPath(path, sizeof(path), c.prefix, seconds, suffix.c_str());
    EXPECT_EQ(std::string(path), c.expected);
    // The returned length leaves out the terminating zero, hence the `length + 1` for the exact
    // buffer below.
    EXPECT_EQ(length, std::strlen(c.expected));

    // Exactly the room it needs, and one byte less.
    std::vector<char> exact(length + 1, '#');
    EXPECT_EQ(WinNMedia::FormatCrashDumpPath(exact.data(), exact.size(), c.prefix, seconds, suffix.c_str()), length);
    EXPECT_EQ(std::string(exact.data()), c.expected);
    std::vector<char> tight(length, '#');
    // Room for the text but not for its terminator must give 0 and an empty string, not a
    // shortened path. The '#' filling proves that the call itself wrote the zero.
    EXPECT_EQ(WinNMedia::FormatCrashDumpPath(tight.data(), tight.size(), c.prefix, seconds, suffix.c_str()), 0u);
    EXPECT_EQ(tight[0], '\0');
  }
}

}  // namespace crashhandlertest
