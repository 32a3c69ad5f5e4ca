#include "kzplat/src/SampleAllocator.h"

#include <atomic>

#include "kzplat/src/SharedPool.h"

namespace KZPLAT {

namespace {
std::atomic<bool> g_samplePoolEnabled{false};
}  // namespace

void setSamplePoolEnabled(bool enabled) { g_samplePoolEnabled.store(enabled, std::memory_order_relaxed); }

bool isSamplePoolEnabled() { return g_samplePoolEnabled.load(std::memory_order_relaxed); }

std::shared_ptr<Sample> SampleAllocator::allocate(uint32_t size, uint32_t paramSize, uint32_t offsetSize) {
  if (isSamplePoolEnabled()) return SharedPool::getInstance().get(size, paramSize, offsetSize);
  // The pool's limits hold for plain samples too, so that a caller sees the
  // same "no buffer" answer whichever way the switch stands.
  if (uint64_t(size) + offsetSize >= SharedPool::kMaxSampleSize ||
      uint64_t(size) + paramSize + offsetSize + sizeof(Sample::_checkByte) > Sample::kMaxCapacity) {
    return nullptr;
  }
  auto sample = std::make_shared<Sample>(size, paramSize, offsetSize);
  if (!sample->getData()) return nullptr;
  return sample;
}

}  // namespace KZPLAT
