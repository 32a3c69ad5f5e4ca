#pragma once

namespace KZPLAT {

// Stand-in for the multimedia class scheduler ("Playback", "Capture",
// "Pro Audio"): a best-effort request for real-time scheduling of the calling
// thread. It never fails the caller: when the system refuses, it logs once
// per call and returns a handle all the same, and the thread runs on at its
// ordinary priority.
struct MmThreadHandle;

// Registers the calling thread under the task name; never null.
MmThreadHandle* mmEnterClass(const char* taskName);
// Raises the registered thread further (the class's "high" priority).
void mmSetHighPriority(MmThreadHandle* handle);
// Restores the thread's scheduling as it was before mmEnterClass; frees the handle.
void mmRevert(MmThreadHandle* handle);

// A queue thread's real-time switch, kept in `handle` (null while off):
// enable enters the "Playback" class (raised further when `raise` is set)
// unless already in; clearing enable leaves it. Call it on the thread that
// entered the class, or once that thread no longer runs the queue's tasks.
void mmSwitchPlayback(MmThreadHandle*& handle, bool enable, bool raise);

}  // namespace KZPLAT
