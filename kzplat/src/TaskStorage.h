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
// A thread gathers the blocks it releases into a chain of its own and hands
// the chain on whole: when it holds a batch of them, and when it flushes (a
// queue thread does that whenever its queue has run dry, so that what it
// released is at once there for its posters). A thread that posts takes a
// chain at a time into a small cache of its own, and what that cache and its
// released chain hold goes back to the shared pool when the thread ends.
// Whole chains move between threads, so a post never walks blocks that
// another core last wrote. The shared pool keeps at most 2 MB per size and
// returns the rest to the heap, so producer threads that come and go leave
// nothing behind that the next ones cannot use, and the memory held stays
// bounded.
//
// Any thread; a block may be released on another thread than the one that
// took it.
void* taskStorageAllocate(size_t size);
// `size` is the one given to taskStorageAllocate.
void taskStorageRelease(void* block, size_t size) noexcept;
// Sets up the calling thread's own share of the storage now rather than at
// its first post or release (setting up allocates once, for the clean-up at
// the thread's end): queue threads call it as they start, so that releasing
// their first task takes nothing from the heap.
void taskStorageAttachThread() noexcept;
// Hands what the calling thread has released and still holds to the shared
// pool. Cheap (no lock; nothing to do when it holds nothing). Any thread.
void taskStorageFlushReleased() noexcept;

}  // namespace KZPLAT
