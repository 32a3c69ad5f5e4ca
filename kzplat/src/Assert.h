#pragma once

#include <cassert>

namespace KZPLAT {

// Reports a failed platform assertion: counts it for the event report
// ("ASSERT_EVENT", detail "<file>_<line>") and logs the warning
// "assert at file%s, line %d". Any thread.
void assertFailed(const char* file, int line);

}  // namespace KZPLAT

// The platform assertion: report, warn, then the standard assertion, which
// NDEBUG builds compile out. An assertion that outside input can reach must
// be followed by a safe return at the call site.
#define KZPLAT_ASSERT(cond)                              \
  do {                                                   \
    if (!(cond)) {                                       \
      ::KZPLAT::assertFailed(__FILE__, __LINE__);        \
      assert(false);                                     \
    }                                                    \
  } while (0)
