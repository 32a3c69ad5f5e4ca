/*
 * Formats a printf-style message on the stack, or on the heap when it is too long, and passes the
 * whole text to the platform log.
 */
#include "service/src/exstream/ExstreamLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace KZSERVICE {

void exstreamLog(int level, const char* fmt, ...) {
  char small[512];
  std::string text;
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The first vsnprintf consumes args, so a second pass needs its own copy.
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof small, fmt, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  // needed excludes the terminating null: 511 still fits, 512 takes the second pass.
  if (static_cast<size_t>(needed) < sizeof small) {
    text.assign(small, static_cast<size_t>(needed));
  } else {
    // Room for the null vsnprintf writes, trimmed off again below.
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(&text[0], text.size(), fmt, again);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(again);
  // The log only: the host's standard output may carry its own data.
  KZPLAT::log("EXSTREAM", level, "%s", text.c_str());
}

}  // namespace KZSERVICE
