#pragma once

#include <cstddef>

namespace KZPLAT {

// Storage of posted tasks, recycled. A task is made by the posting thread
// and destroyed by the queue's thread, so the allocator would hand every
// block across threads (and trim and grow its heap as a backlog comes and
// goes); recycled blocks make a queue in steady state post without touching
// the heap at all. Blocks come in four sizes up to 256 bytes; larger tasks
// use the heap directly.
//
// Released blocks go to one shared pool per size; a thread that posts
// takes a batch of them at a time into a small cache of its own, and what
// that cache holds goes back to the shared pool when the thread ends. The
// shared pool keeps at most 2 MB per size and returns the rest to the heap,
// so producer threads that come and go leave nothing behind that the next
// ones cannot use, and the memory held stays bounded.
//
// Any thread; a block may be released on another thread than the one that
// took it.
void* taskStorageAllocate(size_t size);
// `size` is the one given to taskStorageAllocate.
void taskStorageRelease(void* block, size_t size) noexcept;

}  // namespace KZPLAT
