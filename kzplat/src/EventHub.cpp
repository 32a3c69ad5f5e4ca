#include "kzplat/src/EventHub.h"

#include <algorithm>
#include <cassert>

#include "kzplat/src/Log.h"

namespace KZPLAT {
namespace {

// A null name is looked up as the empty name rather than crashing the
// dispatcher's thread.
std::string eventHubKey(const char* name) { return name ? std::string(name) : std::string(); }

}  // namespace

EventHub::EventHub() = default;

EventHub::~EventHub() {
  AutoLock lock(&_lock);
  _handlers.clear();
}

void EventHub::addHandler(const char* name, EventSink* handler) {
  assert(handler);
  if (!handler) return;
  const std::string key = eventHubKey(name);
  AutoLock lock(&_lock);
  std::vector<Entry>& list = _handlers[key];
  if (std::none_of(list.begin(), list.end(), [handler](const Entry& e) { return e.sink == handler; })) {
    list.push_back({handler, _nextRegistration++});
  }
}

void EventHub::removeHandler(const char* name, EventSink* handler) {
  assert(handler);
  if (!handler) return;
  const std::string key = eventHubKey(name);
  const std::thread::id self = std::this_thread::get_id();
  AutoLock lock(&_lock);
  auto it = _handlers.find(key);
  if (it == _handlers.end()) return;  // never registered: no call of it can be running
  std::vector<Entry>& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [handler](const Entry& e) { return e.sink == handler; }),
             list.end());

  // A dispatch on another thread may already have picked the handler; its
  // owner destroys it once this returns, so wait for that call to end. Calls
  // on this thread are the caller's own stack (a handler removing itself).
  const std::string* entry = &it->first;
  while (isBusyElsewhere(entry, handler, self)) {
    if (wouldDeadlock(entry, handler, self)) {
      // The running call is itself waiting for this thread's handler; waiting
      // here would hang both. The caller must not destroy the handler yet.
      log("KZPLAT", kLogWarning, "removeHandler: handler of event %s still running on another thread",
          key.c_str());
      break;
    }
    _waiters.push_back({self, entry, handler});
    _callEnded.wait(_lock);  // the hub lock is held exactly once here
    _waiters.erase(std::find_if(_waiters.begin(), _waiters.end(),
                                [&](const Waiter& w) { return w.thread == self; }));
  }
}

bool EventHub::dispatch(Event event, EvtArgument* extra) {
  const std::string key = eventHubKey(event.getName());
  const std::thread::id self = std::this_thread::get_id();
  // The handlers called so far, each with the registration number that was
  // next when its call ended: a registration of that pointer below it is the
  // one called, or the same handler adding itself again during its call;
  // one above it came later, after the handler could have been destroyed.
  struct Called {
    EventSink* sink;
    uint64_t endedBefore;
  };
  std::vector<Called> called;

  _lock.lock();
  auto it = _handlers.find(key);
  if (it == _handlers.end()) {
    _lock.unlock();
    log("KZPLAT", kLogWarning, "event %s has no handler", key.c_str());
    return true;
  }
  // The entry stays until the hub goes, so it is safe to keep across calls.
  const std::string* entry = &it->first;
  const std::vector<Entry>& list = it->second;
  for (;;) {
    // Re-scan from the front after every call: the list may have changed.
    EventSink* picked = nullptr;
    for (const Entry& e : list) {
      if (std::none_of(called.begin(), called.end(), [&e](const Called& c) {
            return c.sink == e.sink && e.registration < c.endedBefore;
          })) {
        picked = e.sink;
        break;
      }
    }
    if (!picked) break;
    _calls.push_back({entry, picked, self});
    _lock.unlock();

    picked->handle(event, extra);

    _lock.lock();
    for (auto c = _calls.rbegin(); c != _calls.rend(); ++c) {
      if (c->name == entry && c->sink == picked && c->thread == self) {
        _calls.erase(std::next(c).base());
        break;
      }
    }
    if (!_waiters.empty()) _callEnded.notify_all();
    called.push_back({picked, _nextRegistration});
  }
  _lock.unlock();
  return true;
}

size_t EventHub::getHandlerCount(const char* name) const {
  const std::string key = eventHubKey(name);
  AutoLock lock(&_lock);
  auto it = _handlers.find(key);
  return it == _handlers.end() ? 0 : it->second.size();
}

bool EventHub::isBusyElsewhere(const std::string* name, EventSink* sink, std::thread::id self) const {
  return std::any_of(_calls.begin(), _calls.end(), [&](const Call& c) {
    return c.name == name && c.sink == sink && c.thread != self;
  });
}

// Would waiting for the calls of (name, sink) on other threads close a cycle
// of threads each waiting in removeHandler for a call running on the next?
bool EventHub::wouldDeadlock(const std::string* name, EventSink* sink, std::thread::id self) const {
  std::vector<std::thread::id> seen;
  std::vector<std::thread::id> pending;
  auto addCallers = [&](const std::string* n, EventSink* s, std::thread::id waiter) {
    for (const Call& c : _calls) {
      if (c.name == n && c.sink == s && c.thread != waiter &&
          std::find(seen.begin(), seen.end(), c.thread) == seen.end()) {
        seen.push_back(c.thread);
        pending.push_back(c.thread);
      }
    }
  };
  addCallers(name, sink, self);
  while (!pending.empty()) {
    const std::thread::id t = pending.back();
    pending.pop_back();
    if (t == self) return true;
    for (const Waiter& w : _waiters) {
      if (w.thread == t) addCallers(w.name, w.sink, t);
    }
  }
  return false;
}

}  // namespace KZPLAT
