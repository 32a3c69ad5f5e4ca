#pragma once

#include <cstdint>
#include <memory>

#include "kzplat/src/Sample.h"

namespace KZPLAT {

class SampleAllocator {
 public:
  // Any thread. A sample of at least size payload bytes with a paramSize-byte
  // parameter area and offsetSize bytes of headroom: from the process-wide
  // pool when the sample-pool switch is on, else a plain one. The caller
  // places its parameter object with Sample::emplaceParam afterwards.
  // Empty ("no buffer") when size + offsetSize >= SharedPool::kMaxSampleSize,
  // when the buffer would pass Sample::kMaxCapacity, or when the pool's list
  // of that size is full.
  static std::shared_ptr<Sample> allocate(uint32_t size, uint32_t paramSize, uint32_t offsetSize);
};

// The process-wide sample-pool switch: off at load; the service turns it on
// when it starts. Any thread.
void setSamplePoolEnabled(bool enabled);
bool isSamplePoolEnabled();

// Keeps the C library's large blocks (pictures, codec buffers, frame pools)
// in mappings of their own for the rest of the process, so that their pages
// go back to the system when they are freed. Once per process; leaves a
// threshold the host set through the environment alone. Any thread.
void keepLargeBlocksMapped();

}  // namespace KZPLAT
