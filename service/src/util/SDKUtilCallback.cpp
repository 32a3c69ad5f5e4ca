/*
 * Keeps one process-wide callback pointer in an atomic, null until set; the holder does not own
 * the object.
 */
#include "service/src/util/SDKUtilCallback.h"

#include <atomic>

namespace KZSERVICE {

namespace {
std::atomic<SDKUtilCallback*> g_sdkUtilCallback{nullptr};
}

void setSDKUtilCallback(SDKUtilCallback* callback) { g_sdkUtilCallback.store(callback); }
SDKUtilCallback* getSDKUtilCallback() { return g_sdkUtilCallback.load(); }

}  // namespace KZSERVICE
