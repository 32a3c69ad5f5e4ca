#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Event.h"
#include "kzplat/src/EventHub.h"
#include "kzplat/src/EvtArgument.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/WorkQueue.h"

namespace KZSERVICE {

// The service's event dispatcher and the owner of the service thread
// "KZSRV_PROC". Components publish named events from any thread and
// subscribe member functions of their own; every subscribed member runs on
// "KZSRV_PROC". The same queue carries the service's named tasks and timers.
class KZMessageProcessor : public KZPLAT::NoCopy {
 public:
  // A subscription as the processor keeps it: an event sink that knows the
  // object it calls.
  class SDKMessageHandlerAbstract : public KZPLAT::EventSink {
   public:
    // The subscribed object, untyped.
    virtual void* getObject() const = 0;
  };

  // One subscription of an object of class T through its member of type
  // MemberFn (a member taking the event by constant reference and the extra
  // argument pointer). Subscriptions are told apart by object and typed
  // member pointer: comparing the members' code addresses would not be
  // portable (virtual members, several bases, identical code folding).
  template <class T, class MemberFn>
  class SDKMessageHandle : public SDKMessageHandlerAbstract {
   public:
    SDKMessageHandle(T* object, MemberFn member) : _object(object), _member(member) {}

    // Runs on "KZSRV_PROC". Touches nothing of the handle after the member
    // returns: the member may have unsubscribed its object, which deletes
    // this handle.
    void handle(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) override {
      const uint64_t start = KZPLAT::currentTimeMs();
      (_object->*_member)(event, extra);
      const uint64_t elapsed = KZPLAT::currentTimeMs() - start;
      if (elapsed > kSlowHandlerMs) logSlowHandler(elapsed, event.getName(), functionName());
    }
    void* getObject() const override { return const_cast<void*>(static_cast<const void*>(_object)); }
    MemberFn getMember() const { return _member; }

    // The qualified name of handle with its template arguments, spelled the
    // same by every compiler of the platform (demangled, not decorated).
    static const std::string& functionName() {
      static const std::string name =
          KZPLAT::EvtArgument::typeName(typeid(SDKMessageHandle<T, MemberFn>)) + "::handle";
      return name;
    }

   private:
    T* _object;  // not owned
    MemberFn _member;
  };

  // Creates and starts "KZSRV_PROC" at normal priority in real-time mode
  // ("Playback", raised). Any thread.
  KZMessageProcessor();
  // Stops the queue (pending events are dropped), then releases the hub,
  // the queue and every handle still subscribed. Not on "KZSRV_PROC".
  virtual ~KZMessageProcessor();

  // The service queue, for components that post their own named tasks and
  // timers. Any thread.
  KZPLAT::WorkQueue* getWorkQueue() { return &_workQueue; }

  // Publishing. Any thread. The event is copied; extra is handed unchanged
  // to every handler. Always true, even when the queue refused the task
  // (not running; the event is lost and the log line shows id -1).
  // post: normal list, not waited for.
  bool post(KZPLAT::Event event, KZPLAT::EvtArgument* extra);
  // postUrgent: urgent list (overtakes every waiting normal event), not waited for.
  bool postUrgent(KZPLAT::Event event, KZPLAT::EvtArgument* extra);
  // postSync: normal list; returns once every handler has run. On
  // "KZSRV_PROC" itself the handlers run inline, before it returns. Never
  // from a queue that a task on "KZSRV_PROC" may at that moment be waiting
  // for (a waiting post from the service into that queue): each would wait
  // for the other.
  bool postSync(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);

  // Logs "KZSRV_PROC: pending msg (%d)" when more than 20 tasks wait. Any thread.
  void checkPending();

  // Subscribes object's member under the event name; a second subscription
  // of the same object and member under one name changes nothing. Always
  // true. Called from the constructors and destructors of service components
  // or on "KZSRV_PROC"; never concurrently with itself or unregisterHandlers.
  template <class T, class MemberFn>
  bool registerHandler(T* object, std::string name, MemberFn member) {
    static_assert(std::is_member_function_pointer_v<MemberFn>, "the handler is a member function");
    static_assert(std::is_invocable_v<MemberFn, T*, const KZPLAT::Event&, KZPLAT::EvtArgument*>,
                  "the handler takes (const KZPLAT::Event&, KZPLAT::EvtArgument*)");
    using Handle = SDKMessageHandle<T, MemberFn>;
    std::vector<std::unique_ptr<SDKMessageHandlerAbstract>>& handles = _handles[name];
    for (const std::unique_ptr<SDKMessageHandlerAbstract>& existing : handles) {
      const auto* same = dynamic_cast<const Handle*>(existing.get());
      if (same && same->getObject() == static_cast<const void*>(object) && same->getMember() == member) {
        return true;
      }
    }
    handles.push_back(std::make_unique<Handle>(object, member));
    _eventHub.addHandler(name.c_str(), handles.back().get());
    return true;
  }

  // Removes and deletes every subscription of the object (the same pointer
  // it subscribed with). When it returns, none of the object's handlers runs
  // on another thread. Same calling rule as registerHandler; a handler may
  // unsubscribe its own object while it runs.
  void unregisterHandlers(void* object);

 private:
  static constexpr uint64_t kSlowHandlerMs = 20;
  static constexpr int kPendingWarnCount = 20;

  static void logSlowHandler(uint64_t elapsedMs, const char* eventName, const std::string& function);
  // The posting steps shared by the three operations.
  bool publish(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra, bool urgent, bool wait,
               const char* mode);

  // Declaration order is construction order: handle map, queue, hub. The
  // destructor stops the queue first, so the hub and the handles go while
  // nothing dispatches.
  std::map<std::string, std::vector<std::unique_ptr<SDKMessageHandlerAbstract>>> _handles;
  KZPLAT::WorkQueue _workQueue;
  KZPLAT::EventHub _eventHub;
};

}  // namespace KZSERVICE
