/*
 * Checks copyFile and DynamicLibrary against real files, a device and the system loader, on
 * success and on failure. The copy tests build their inputs in a temporary folder, run the copy
 * through a helper that captures standard output, then compare the return value, the printed line
 * and what is left on disk. The library test reads captured log lines instead, along with the
 * loader's own pending error. The write-error test changes the process-wide file-size limit and a
 * signal action around one copy and puts both back before judging the result.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kzplat/src/DynamicLibrary.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/OsUtil.h"
#include "kzplat/tests/TestSupport.h"

namespace KZPLAT {
namespace {

namespace fs = std::filesystem;

// The seed is fixed, so a shorter result is a prefix of a longer one. The top byte is taken
// because the low bits of such a generator repeat after short periods, which could hide a
// misplaced block.
std::string osPatternBytes(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 0x12345678u;
  for (auto& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

void osWriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// copyFile with its standard output captured.
bool copyCapturing(const std::string& source, const std::string& destination, std::string* printed) {
  ::testing::internal::CaptureStdout();
  const bool ok = copyFile(source, destination);
  *printed = ::testing::internal::GetCapturedStdout();
  return ok;
}

TEST(CopyFileTest, CopiesEveryByteAndEmptiesAnOldDestination) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // Sizes around the 1 MiB buffer; 3 MiB + 5 takes four reads.
  const size_t sizes[] = {0, 5, 1 << 20, (3 << 20) + 5};
  for (size_t size : sizes) {
    const std::string data = osPatternBytes(size);
    osWriteFile(dir.file("src"), data);
    osWriteFile(dir.file("dst"), osPatternBytes((4 << 20) + 1));  // longer than any source
    std::string printed;
    EXPECT_TRUE(copyCapturing(dir.file("src"), dir.file("dst"), &printed)) << size;
    EXPECT_EQ(printed, "") << size;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(test::readFile(dir.file("dst")) == data) << size;
  }
}

TEST(CopyFileTest, FailuresPrintTheirLineAndLeaveNoCopy) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  osWriteFile(dir.file("src"), "payload");
  fs::create_directory(dir.file("folder"));
  const struct {
    const char* name;
    std::string source;
    std::string destination;
    const char* printed;
  } cases[] = {
      {"missing source", dir.file("missing"), dir.file("dst1"), "err : open the src file.\n"},
      {"destination folder missing", dir.file("src"), dir.file("no/dst2"), "err : create the dst file.\n"},
      // Reading a folder fails after the destination was created.
      {"read error on the source", dir.file("folder"), dir.file("dst3"), "err : copy the file.\n"},
  };
  for (const auto& c : cases) {
    std::string printed;
    EXPECT_FALSE(copyCapturing(c.source, c.destination, &printed)) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_FALSE(fs::exists(c.destination)) << c.name;
  }
}

TEST(CopyFileTest, OntoItselfFailsWithoutEmptyingTheSource) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  osWriteFile(dir.file("src"), "payload");
  // The link reaches the source by another path, so comparing path strings would not notice it,
  // and opening it with truncation would empty the source.
  fs::create_symlink(dir.file("src"), dir.file("link"));
  for (const std::string& destination : {dir.file("src"), dir.file("link")}) {
    std::string printed;
    EXPECT_FALSE(copyCapturing(dir.file("src"), destination, &printed)) << destination;
    EXPECT_EQ(printed, "err : create the dst file.\n");
    EXPECT_EQ(test::readFile(dir.file("src")), "payload");
  }
}

TEST(CopyFileTest, WriteErrorsAreReported) {
  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = osPatternBytes((3 << 20) + 5);
  osWriteFile(dir.file("src"), data);

  // A device that refuses every write: false, and the device stays.
  struct stat st;
  if (::stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) {
    std::string printed;
    EXPECT_FALSE(copyCapturing(dir.file("src"), "/dev/full", &printed));
    EXPECT_EQ(printed, "err : copy the file.\n");
    // Cleanup after a failed copy must not unlink a destination that is a device.
    EXPECT_EQ(::stat("/dev/full", &st), 0);
  }

  // A regular file that fills up part-way (a file-size limit of 1.5 MiB):
  // false, and the partial copy is gone.
  struct sigaction ignore = {}, old = {};
  // By default SIGXFSZ ends the process; when it is ignored, a write past the limit fails with
  // EFBIG and copyFile can report it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  const rlimit saved = limit;
  // Only the soft limit is lowered, to 1572864 bytes, so it can be raised again without
  // privileges. The source has 3145733 bytes, so the copy fails part-way.
  limit.rlim_cur = (3 << 20) / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string printed;
  const bool copied = copyCapturing(dir.file("src"), dir.file("dst"), &printed);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_FALSE(copied);
  EXPECT_EQ(printed, "err : copy the file.\n");
  EXPECT_FALSE(fs::exists(dir.file("dst")));
}

TEST(DynamicLibraryTest, LoadsASystemLibraryAndFailsCleanlyOnAMissingOne) {
  LogCapture capture;
  {
    // The inner block destroys the library before the log is checked, so unloading is covered too.
    DynamicLibrary libm("libm.so.6");
    ASSERT_TRUE(libm.isLoaded());
    auto cosine = reinterpret_cast<double (*)(double)>(dlsym(libm.getHandle(), "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
  }
  EXPECT_FALSE(capture.contains("LoadLibrary"));

  test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // loader opens it.
  std::ofstream(dir.file("libjunk.so")) << "not a shared object";
  const struct {
    const char* path;
    const char* line;
  } failures[] = {
      {"/nonexistent-kzplat/libmissing.so", "LoadLibrary, err=2"},  // ENOENT
      {"libkzplat-missing.so.1", "LoadLibrary, err=2"},
      {nullptr, "LoadLibrary, err=8"},  // ENOEXEC: there, but no library
  };
  for (const auto& f : failures) {
    capture.clear();
    // A null path stands for the junk file, whose name is known only at run time.
    const std::string path = f.path ? f.path : dir.file("libjunk.so");
    DynamicLibrary missing(path);
    EXPECT_FALSE(missing.isLoaded()) << path;
    EXPECT_EQ(missing.getHandle(), nullptr);
    const auto lines = capture.lines();
    // Fatal on a mismatch, because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u) << path;
    EXPECT_EQ(lines[0].tag, "KZPLAT");
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[0].text, f.line) << path;
    EXPECT_NE(lines[1].text.find(path), std::string::npos) << "the loader's reason: " << lines[1].text;
    // dlerror hands out a pending error once, so null here means the failed load already consumed
    // its own.
    EXPECT_EQ(dlerror(), nullptr) << "no stale error left for the next user";
  }
}

}  // namespace
}  // namespace KZPLAT
