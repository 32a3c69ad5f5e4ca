#pragma once

#include <cstddef>

namespace KZPLAT {

// Storage of posted tasks, recycled. A task is made by the posting thread
// and destroyed by the queue's thread, so the allocator would hand every
// block across threads (and trim and grow its heap as a backlog comes and
// goes); recycled blocks make a queue in steady state post without touching
// the heap at all. Blocks come in four sizes up to 256 bytes; larger tasks
// use the heap directly. The recycled blocks are kept for reuse, never given
// back: the memory held is what the most tasks ever alive at once needed.
//
// Any thread; a block may be released on another thread than the one that
// took it.
void* taskStorageAllocate(size_t size);
// `size` is the one given to taskStorageAllocate.
void taskStorageRelease(void* block, size_t size) noexcept;

}  // namespace KZPLAT
