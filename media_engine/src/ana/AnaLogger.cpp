/*
 * Shares the logger through one atomic pointer: release store pairs with acquire load, so readers
 * see it fully constructed.
 */
#include "media_engine/src/ana/AnaLogger.h"

#include <atomic>

namespace ANA {
namespace {
std::atomic<Logger*> anaProcessLogger{nullptr};
}  // namespace

void setLogger(Logger* logger) { anaProcessLogger.store(logger, std::memory_order_release); }
Logger* getLogger() { return anaProcessLogger.load(std::memory_order_acquire); }

}  // namespace ANA
