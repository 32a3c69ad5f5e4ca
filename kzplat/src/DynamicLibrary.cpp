#include "kzplat/src/DynamicLibrary.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

#include "kzplat/src/Log.h"

namespace KZPLAT {

namespace {

// dlopen keeps no error number (glibc even restores errno), so the number is
// derived: the file's own error when a path names it, ENOEXEC for a file
// that exists but does not load, ENOENT for a name not found on the search
// path.
int dynamicLibraryErrorNumber(const std::string& path, int errnoAfter) {
  if (errnoAfter != 0) return errnoAfter;
  if (path.find('/') == std::string::npos) return ENOENT;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  return ENOEXEC;
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::string& path) {
  errno = 0;
  _handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!_handle) {
    const int errnoAfter = errno;
    const char* reason = dlerror();  // also clears the thread's pending error
    log("KZPLAT", kLogError, "LoadLibrary, err=%d", dynamicLibraryErrorNumber(path, errnoAfter));
    // The number alone cannot tell a missing dependency or symbol from a
    // missing file; the loader's own text can.
    if (reason) log("KZPLAT", kLogError, "%s", reason);
  }
}

DynamicLibrary::~DynamicLibrary() {
  if (_handle) dlclose(_handle);
}

}  // namespace KZPLAT
