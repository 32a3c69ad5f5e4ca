/*
 * Logs events whose record could not be read, printing a null name as empty text.
 */
#include "service/src/common/EventArgRecords.h"

#include "kzplat/src/Log.h"

namespace KZSERVICE {

void logEventParamFailed(const KZPLAT::Event& event) {
  const char* name = event.getName();
  KZPLAT::log("KZSRV", KZPLAT::kLogError, "get %s param failed", name ? name : "");
}

}  // namespace KZSERVICE
