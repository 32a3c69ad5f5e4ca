// Temporary: the event report manager takes over the counting.
#include "kzplat/src/Assert.h"

#include "kzplat/src/Log.h"

namespace KZPLAT {

void assertFailed(const char* file, int line) { log("KZPLAT", 1, "assert at file%s, line %d", file, line); }

}  // namespace KZPLAT
