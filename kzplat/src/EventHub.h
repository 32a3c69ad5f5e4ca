#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Event.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"

namespace KZPLAT {

// A handler of events. Usually an adapter that forwards to a member function
// of its owner.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called by EventHub::dispatch on the dispatching thread, with no hub lock
  // held. event is the dispatcher's own copy and lives until the dispatch
  // ends; extra is the pointer given to dispatch, unchanged.
  virtual void handle(const Event& event, EvtArgument* extra) = 0;
};

// Registry of handlers by event name and their dispatcher. The hub never owns
// or deletes a handler. Handlers may add and remove handlers (their own
// included) and dispatch further events from inside handle.
class EventHub : public NoCopy {
 public:
  EventHub();
  // Must not run while a dispatch is still running on another thread.
  virtual ~EventHub();

  // Appends handler to the name's list unless that pointer is already there.
  // Any thread.
  void addHandler(const char* name, EventSink* handler);
  // Removes every occurrence of handler from the name's list; unknown names
  // and handlers are ignored. Any thread. When it returns, no dispatch on
  // another thread is still inside handler->handle for this name, so the
  // caller may destroy the handler: it waits for such calls to end. Do not
  // hold a lock that a running handler needs while calling it.
  void removeHandler(const char* name, EventSink* handler);
  // Delivers event to every handler of its name, in registration order,
  // re-scanning the list after each call: handlers added meanwhile are still
  // called, handlers removed before their turn are not, and none is called
  // twice, not even one that removes and adds itself again during its call.
  // A handler registered after another's call ended is a new handler even at
  // the same address (the first one destroyed meanwhile) and is called.
  // Always true. Any thread; several dispatches may run at once.
  bool dispatch(Event event, EvtArgument* extra);

  // Number of handlers registered under name (0 for an unknown name).
  // Any thread.
  size_t getHandlerCount(const char* name) const;

 private:
  // A handle call in progress: which handler, under which name, on which
  // thread. Lets removeHandler wait for the call before its caller destroys
  // the handler.
  struct Call {
    const std::string* name;  // key of the registry entry (entries are never erased)
    EventSink* sink;
    std::thread::id thread;
  };
  // A thread blocked in removeHandler until calls of (name, sink) elsewhere end.
  struct Waiter {
    std::thread::id thread;
    const std::string* name;
    EventSink* sink;
  };
  // One registration. The number tells registrations apart where the
  // pointer cannot: a handler destroyed during a dispatch and a new one
  // that the allocator puts at its address.
  struct Entry {
    EventSink* sink;
    uint64_t registration;
  };

  bool isBusyElsewhere(const std::string* name, EventSink* sink, std::thread::id self) const;
  bool wouldDeadlock(const std::string* name, EventSink* sink, std::thread::id self) const;

  mutable Mutex _lock;
  std::map<std::string, std::vector<Entry>> _handlers;
  uint64_t _nextRegistration = 0;  // lock
  std::vector<Call> _calls;
  std::vector<Waiter> _waiters;
  std::condition_variable_any _callEnded;
};

}  // namespace KZPLAT
