/*
 * Asks for round-robin real-time scheduling of a thread and remembers what it had before.
 * mmEnterClass saves the old policy in the handle and tries the new one; raising and reverting
 * then act only if that first request was granted. mmRevert ends the handle's life.
 */
#include <pthread.h>
#include <sched.h>
#include <string.h>

#include <string>

#include "kzplat/src/Log.h"
#include "kzplat/src/MmScheduling.h"

namespace KZPLAT {

struct MmThreadHandle {
  pthread_t thread;
  int oldPolicy;
  sched_param oldParam;
  // True only when the base priority was granted; otherwise there is nothing to raise or restore.
  bool changed;
  std::string task;
};

namespace {

// Low real-time priorities: media threads must pre-empt ordinary work but
// never starve the kernel's own real-time threads.
int basePriorityFor(const char* task) {
  if (strcmp(task, "Pro Audio") == 0) return 4;
  if (strcmp(task, "Playback") == 0) return 3;
  return 2;
}

bool applyRoundRobin(MmThreadHandle* h, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  int rc = pthread_setschedparam(h->thread, SCHED_RR, &param);
  if (rc != 0) {
    log("KZPLAT", 2, "real-time class %s not granted: %s", h->task.c_str(), strerror(rc));
    return false;
  }
  return true;
}

}  // namespace

MmThreadHandle* mmEnterClass(const char* taskName) {
  auto* h = new MmThreadHandle{pthread_self(), SCHED_OTHER, {}, false, taskName ? taskName : ""};
  // Must come before the change, since mmRevert restores exactly these values.
  pthread_getschedparam(h->thread, &h->oldPolicy, &h->oldParam);
  h->changed = applyRoundRobin(h, basePriorityFor(h->task.c_str()));
  return h;
}

void mmSetHighPriority(MmThreadHandle* handle) {
  if (!handle || !handle->changed) return;
  // "Playback" goes from 3 to 4. A refusal leaves the base priority in force.
  applyRoundRobin(handle, basePriorityFor(handle->task.c_str()) + 1);
}

void mmRevert(MmThreadHandle* handle) {
  if (!handle) return;
  if (handle->changed) pthread_setschedparam(handle->thread, handle->oldPolicy, &handle->oldParam);
  delete handle;
}

void mmSwitchPlayback(MmThreadHandle*& handle, bool enable, bool raise) {
  if (enable) {
    // Already in the class: a second enable neither nests nor applies a different raise.
    if (handle) return;
    handle = mmEnterClass("Playback");
    if (raise) mmSetHighPriority(handle);
  } else if (handle) {
    mmRevert(handle);
    handle = nullptr;
  }
}

}  // namespace KZPLAT
