#pragma once

// Every line of the external stream server goes to the platform log under
// the tag "EXSTREAM". Never to standard output: the library runs inside a
// host whose standard output may be a data channel.

#include "kzplat/src/Log.h"

namespace KZSERVICE {

// Any thread. level is a KZPLAT::LogLevel.
void exstreamLog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace KZSERVICE
