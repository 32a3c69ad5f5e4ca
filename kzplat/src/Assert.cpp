/*
 * Records a failed assertion and returns; aborting is left to the macro.
 */
#include "kzplat/src/Assert.h"

#include "kzplat/src/EventReport.h"
#include "kzplat/src/Log.h"

namespace KZPLAT {

void assertFailed(const char* file, int line) {
  // A null file is passed on as an empty name.
  EventReportManager::getInstance().reportAssert(file ? file : "", line);
  log("KZPLAT", kLogWarning, "assert at file%s, line %d", file ? file : "", line);
}

}  // namespace KZPLAT
