#include "kzplat/src/OsUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>

namespace KZPLAT {

namespace {

constexpr size_t kCopyBufferSize = 1048576;

bool osUtilWriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Copies until the end of `in`; false on the first read or write error.
bool osUtilCopyData(int in, int out) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferSize]);
  if (!buffer) return false;
  for (;;) {
    const ssize_t n = ::read(in, buffer.get(), kCopyBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!osUtilWriteAll(out, buffer.get(), static_cast<size_t>(n))) return false;
  }
}

bool osUtilSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool copyFile(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::printf("err : open the src file.\n");
    return false;
  }
  // Opened without truncation: copying a file onto itself must fail before
  // it empties the source.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0) {
    std::printf("err : create the dst file.\n");
    ::close(in);
    return false;
  }
  struct stat inStat;
  struct stat outStat;
  const bool statsOk = ::fstat(in, &inStat) == 0 && ::fstat(out, &outStat) == 0;
  const bool regularOut = statsOk && S_ISREG(outStat.st_mode);
  if (!statsOk || osUtilSameFile(inStat, outStat) || (regularOut && ::ftruncate(out, 0) != 0)) {
    std::printf("err : create the dst file.\n");
    ::close(out);
    ::close(in);
    return false;
  }

  bool ok = osUtilCopyData(in, out);
  // A failed close can be the first report of a failed write.
  if (::close(out) != 0) ok = false;
  ::close(in);
  if (ok) return true;

  std::printf("err : copy the file.\n");
  // Only the regular file we wrote goes; never a device such as /dev/full,
  // nor whatever replaced our file under its name meanwhile.
  struct stat now;
  if (regularOut && ::lstat(destination.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
      osUtilSameFile(now, outStat)) {
    ::unlink(destination.c_str());
  }
  return false;
}

std::vector<std::string> listFiles(const std::string& folder) { return {}; }

bool removeFile(const std::string& path) { return true; }

}  // namespace KZPLAT
