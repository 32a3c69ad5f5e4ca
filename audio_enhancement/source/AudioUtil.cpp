#include "audio_enhancement/source/AudioUtil.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kzplat/src/Clock.h"

namespace {

// Empties the directory open as `dirFd` (consumed) and everything below it.
// Entries are opened relative to their parent with O_NOFOLLOW, so a symbolic
// link (or one swapped in meanwhile) is unlinked, never entered.
void audioUtilEmptyDirectory(int dirFd) {
  DIR* dir = fdopendir(dirFd);
  if (!dir) {
    close(dirFd);
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int childFd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (childFd >= 0) audioUtilEmptyDirectory(childFd);
      unlinkat(dirFd, name, AT_REMOVEDIR);
    } else {
      unlinkat(dirFd, name, 0);
    }
  }
  closedir(dir);
}

}  // namespace

extern "C" int64_t QpcTime(uint32_t unit) {
  const uint64_t ticks = KZPLAT::currentTime100ns();
  switch (unit) {
    case QPC_UNIT_MS:
      return int64_t(ticks / 10000);
    case QPC_UNIT_US:
      return int64_t(ticks / 10);
    case QPC_UNIT_100NS:
      return int64_t(ticks);
    default:
      return int64_t(ticks);
  }
}

extern "C" int DeleteDirectoryRecursive(const char* path) {
  if (!path) return -1;
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  audioUtilEmptyDirectory(fd);
  rmdir(path);
  return 0;
}
