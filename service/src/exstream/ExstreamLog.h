#pragma once

// Every line of the external stream server goes to the platform log under
// the tag "EXSTREAM" and, with the same text, to standard output prefixed
// "[I]: ", "[E]: " or "[D]: " (warning lines "[W]: "): the service is
// followed on a device console where no log file is read.

#include "kzplat/src/Log.h"

namespace KZSERVICE {

// Any thread. level is a KZPLAT::LogLevel.
void exstreamLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace KZSERVICE
