#include "kzplat/src/SampleAllocator.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kzplat/src/SharedPool.h"

namespace KZPLAT {

namespace {
std::atomic<bool> g_samplePoolEnabled{false};
// glibc's own starting threshold: blocks from 128 KiB on are mapped.
constexpr int kLargeBlockBytes = 128 * 1024;
}  // namespace

void setSamplePoolEnabled(bool enabled) { g_samplePoolEnabled.store(enabled, std::memory_order_relaxed); }

bool isSamplePoolEnabled() { return g_samplePoolEnabled.load(std::memory_order_relaxed); }

void keepLargeBlocksMapped() {
#ifdef __GLIBC__
  // glibc raises its mapping threshold past every mapped block freed, after
  // which blocks up to that size come from the heap. A call frees and makes
  // its encoder's and decoders' buffers (5 MB at 640x360, 18 MB at 1280x720)
  // at every picture size switch, and from the heap the new ones land among
  // what the old ones left: a long call's memory climbed a few MB an hour
  // while what it held did not. A fixed threshold ends the raising.
  static std::once_flag once;
  std::call_once(once, [] {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "mmap_threshold") != nullptr) return;
    mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  });
#endif
}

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
