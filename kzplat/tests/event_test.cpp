/*
 * Exercises the typed argument store, the event that carries one, and the hub that hands events to
 * handlers by name. The store must refuse a read with another type, the event must clone its
 * arguments when copied, and the hub must keep registration order even when handlers add, remove
 * or destroy handlers in mid-dispatch. The hub is given plain pointers, so the threaded tests
 * check that a removal waits for a call running elsewhere, after which the owner may destroy the
 * handler. Handlers are mostly FnSink objects whose behaviour the test sets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Event.h"
#include "kzplat/src/EventHub.h"
#include "kzplat/src/EvtArgument.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Runnable.h"
#include "kzplat/tests/TestSupport.h"

namespace KZPLAT {
namespace {

// EXPECT_EQ on two const char* values compares addresses, so a check of getName() against one of
// these arrays holds only if the very same pointer was kept.
const char kEvtMain[] = "kMsgTestMain";
const char kEvtOther[] = "kMsgTestOther";

constexpr auto kEvtBound = std::chrono::seconds(10);

using test::waitUntil;

// A failed assertion ends the process only where assertions are compiled in;
// elsewhere the call must come back with its failure result.
#ifdef NDEBUG
#define EXPECT_ASSERT_FAILS(stmt, text) EXPECT_FALSE(stmt)
// For calls that return nothing there is no result to check, so the call is merely made; the lines
// after it show that nothing changed.
#define EXPECT_ASSERT_RETURNS(stmt, text) stmt
#else
// The statement runs in a child process, so its side effects do not reach the test and the checks
// that follow hold in both kinds of build. The text is a regular expression matched against the
// child's error output.
#define EXPECT_ASSERT_FAILS(stmt, text) EXPECT_DEATH(stmt, text)
#define EXPECT_ASSERT_RETURNS(stmt, text) EXPECT_DEATH(stmt, text)
#endif

struct RecordA {
  int x = 0;
  std::string s;
  bool operator==(const RecordA& o) const { return x == o.x && s == o.s; }
};
struct RecordB {  // same layout as RecordA, a different type
  int x = 0;
  std::string s;
  bool operator==(const RecordB& o) const { return x == o.x && s == o.s; }
};
struct BaseRecord {
  virtual ~BaseRecord() = default;
  int v = 0;
  bool operator==(const BaseRecord& o) const { return v == o.v; }
};
// Adds no members and inherits the comparison, so nothing but its type tells it from a BaseRecord.
struct DerivedRecord : BaseRecord {};

// Stores `stored`, reads it back as Wrong: the read must fail and leave the
// destination as it was; the stored value stays readable as its own type.
template <class Stored, class Wrong>
void expectWrongTypeRead(const char* label, const Stored& stored, const Wrong& sentinel) {
  SCOPED_TRACE(label);
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EvtArgument args;
  ASSERT_TRUE(args.setParam("key", stored));
  Wrong dest = sentinel;
  EXPECT_ASSERT_FAILS(args.getParam("key", &dest), "typeOrig == typeDest");
  EXPECT_TRUE(dest == sentinel);
  Stored back{};
  EXPECT_TRUE(args.getParam("key", &back));
  EXPECT_TRUE(back == stored);
}

TEST(EvtArgumentTest, ReadWithAnotherTypeFailsAndKeepsDestination) {
  DerivedRecord derived;
  derived.v = 3;
  BaseRecord base;
  base.v = 9;
  auto sharedA = std::make_shared<RecordA>(RecordA{1, "a"});
  // -1 converted to unsigned would be a huge number; the read must fail rather than convert.
  expectWrongTypeRead("int as unsigned", -1, 7u);
  expectWrongTypeRead("int as 64-bit int", 5, int64_t{9});
  expectWrongTypeRead("text as C text", std::string("abc"), static_cast<const char*>("x"));
  expectWrongTypeRead("record as same-layout record", RecordA{1, "a"}, RecordB{2, "b"});
  expectWrongTypeRead("derived record as its base", derived, base);
  expectWrongTypeRead("shared record as other shared record", sharedA, std::make_shared<RecordB>());
  expectWrongTypeRead("shared record as the record", sharedA, RecordA{4, "d"});
}

TEST(EvtArgumentTest, SetReplacesWhateverTypeWasThereAndMissingKeyLeavesDestination) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EvtArgument args;
  auto counted = std::make_shared<int>(1);
  args.setParam("k", counted);
  // One owner is this variable, the other is the copy inside args, which makes the count a measure
  // of the stored copies.
  EXPECT_EQ(counted.use_count(), 2);
  EXPECT_TRUE(args.setParam("k", RecordA{7, "seven"}));
  EXPECT_EQ(counted.use_count(), 1);  // the replaced value is gone

  std::shared_ptr<int> asFirstType;
  EXPECT_ASSERT_FAILS(args.getParam("k", &asFirstType), "typeOrig == typeDest");
  RecordA rec;
  EXPECT_TRUE(args.getParam("k", &rec));
  EXPECT_EQ(rec, (RecordA{7, "seven"}));

  RecordA untouched{42, "keep"};
  EXPECT_FALSE(args.getParam("absent", &untouched));
  EXPECT_FALSE(args.getParam("K", &untouched));  // keys are case-sensitive
  EXPECT_EQ(untouched, (RecordA{42, "keep"}));

  EvtArgument::ParamValue empty;  // what a map lookup creates before assignment
  // An entry without a value gives a plain failure, not an assertion like a wrong type.
  EXPECT_FALSE(empty.get(&untouched));
  EXPECT_EQ(untouched, (RecordA{42, "keep"}));
  // The cast gives the template its type, which a bare nullptr could not.
  EXPECT_ASSERT_FAILS(args.getParam("k", static_cast<RecordA*>(nullptr)), "out");
  EXPECT_EQ(EvtArgument::ParamValue(RecordA{}).getTypeId(), EvtArgument::ParamValue(RecordA{1, "x"}).getTypeId());
  EXPECT_NE(EvtArgument::ParamValue(RecordA{}).getTypeId(), EvtArgument::ParamValue(RecordB{}).getTypeId());
  EXPECT_NE(EvtArgument::ParamValue(RecordA{}).getTypeId().find("RecordA"), std::string::npos);
}

TEST(EventTest, CopyClonesArgumentsAndKeepsTheNamePointer) {
  auto counted = std::make_shared<int>(5);
  auto original = std::make_unique<Event>(kEvtMain);
  original->args.setParam(kEvtMain, RecordA{1, "one"});
  original->args.setParam("counted", counted);
  EXPECT_EQ(counted.use_count(), 2);

  Event copy(*original);
  EXPECT_EQ(copy.getName(), kEvtMain);
  EXPECT_EQ(counted.use_count(), 3);  // every value cloned
  original->args.setParam(kEvtMain, RecordA{2, "two"});
  original.reset();
  // Back to two, the local variable and the copy: the original took its own clones with it, and
  // the copy did not depend on them.
  EXPECT_EQ(counted.use_count(), 2);

  RecordA rec;
  ASSERT_TRUE(copy.args.getParam(kEvtMain, &rec));
  EXPECT_EQ(rec, (RecordA{1, "one"}));

  Event assigned(kEvtOther);
  assigned.args.setParam("other", 3);
  assigned = copy;
  EXPECT_EQ(assigned.getName(), kEvtMain);
  int other = 0;
  // Assignment replaces the whole argument set rather than merging, so the key held before is
  // gone.
  EXPECT_FALSE(assigned.args.getParam("other", &other));
  EXPECT_TRUE(assigned.args.getParam(kEvtMain, &rec));
  const Event& alias = assigned;
  // An assignment that cleared its own arguments before copying would find nothing left to copy
  // here.
  assigned = alias;  // self-assignment keeps the values
  EXPECT_TRUE(assigned.args.getParam(kEvtMain, &rec));
  // The local variable, copy and assigned hold one reference apiece, so self-assignment neither
  // leaked nor lost one.
  EXPECT_EQ(counted.use_count(), 3);
}

// A handler that runs whatever the test wires into it.
class FnSink : public EventSink {
 public:
  std::function<void(const Event&, EvtArgument*)> fn;
  void handle(const Event& event, EvtArgument* extra) override {
    // Calling an empty std::function throws, so a sink with nothing wired simply ignores the
    // event.
    if (fn) fn(event, extra);
  }
};

TEST(EventHubTest, DeliversToEachHandlerOnceInRegistrationOrder) {
  EventHub hub;
  FnSink a, b, c;
  std::vector<std::string> order;
  EvtArgument extra;
  // Both are captured by reference and set before a dispatch, so the same handlers serve two
  // dispatches with different names.
  const char* expectedName = nullptr;
  const Event* seen = nullptr;
  a.fn = [&](const Event& e, EvtArgument* x) {
    order.push_back("a");
    EXPECT_EQ(e.getName(), expectedName);  // the pointer travels unchanged
    EXPECT_EQ(x, &extra);
    RecordA rec;
    EXPECT_TRUE(e.args.getParam(kEvtMain, &rec));
    EXPECT_EQ(rec.x, 11);
    seen = &e;
  };
  b.fn = [&](const Event& e, EvtArgument*) {
    order.push_back("b");
    if (seen) {
      EXPECT_EQ(&e, seen);  // handlers of one dispatch share its one copy
    }
  };
  c.fn = [&](const Event& e, EvtArgument*) {
    order.push_back("c");
    EXPECT_EQ(&e, seen);
  };
  hub.addHandler(kEvtMain, &b);
  hub.addHandler(kEvtMain, &a);
  hub.addHandler(kEvtMain, &b);  // already there: stored once
  hub.addHandler(kEvtMain, &c);
  hub.addHandler(kEvtOther, &a);
  EXPECT_EQ(hub.getHandlerCount(kEvtMain), 3u);
  EXPECT_EQ(hub.getHandlerCount(kEvtOther), 1u);
  EXPECT_EQ(hub.getHandlerCount("kMsgUnknown"), 0u);

  // Lookup goes by the text, not by the pointer.
  const std::string sameText(kEvtMain);
  // A separate buffer with equal text: a hub that looked names up by address would find no
  // handler.
  Event event(sameText.c_str());
  event.args.setParam(kEvtMain, RecordA{11, "x"});
  expectedName = sameText.c_str();
  EXPECT_TRUE(hub.dispatch(event, &extra));
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));

  order.clear();
  seen = nullptr;
  hub.removeHandler(kEvtMain, &b);
  hub.removeHandler(kEvtMain, &b);  // no longer there: ignored
  hub.removeHandler("kMsgUnknown", &b);
  EXPECT_EQ(hub.getHandlerCount(kEvtMain), 2u);
  Event named(kEvtMain);
  named.args.setParam(kEvtMain, RecordA{11, "x"});
  expectedName = kEvtMain;
  EXPECT_TRUE(hub.dispatch(named, &extra));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
}

TEST(EventHubTest, WarnsOnlyForANameThatNeverHadAHandler) {
  LogCapture capture;
  EventHub hub;
  FnSink a;
  int calls = 0;
  a.fn = [&](const Event&, EvtArgument*) { ++calls; };

  // A dispatch without handlers still succeeds; the missing handler shows up just in the log.
  EXPECT_TRUE(hub.dispatch(Event("kMsgNobody"), nullptr));
  EXPECT_EQ(capture.count("event kMsgNobody has no handler"), 1u);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].tag, "KZPLAT");
  EXPECT_EQ(lines[0].level, 1);

  // Registering and removing leaves no handler but makes the name known, and that is what silences
  // the warning.
  hub.addHandler(kEvtMain, &a);
  hub.removeHandler(kEvtMain, &a);
  capture.clear();
  EXPECT_TRUE(hub.dispatch(Event(kEvtMain), nullptr));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(EventHubTest, NullHandlerIsRefused) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EventHub hub;
  EXPECT_ASSERT_RETURNS(hub.addHandler(kEvtMain, nullptr), "handler");
  EXPECT_ASSERT_RETURNS(hub.removeHandler(kEvtMain, nullptr), "handler");
  EXPECT_EQ(hub.getHandlerCount(kEvtMain), 0u);
}

// Handlers a, b, c; a case wires what they do and registers them, then two
// dispatches of the main event must call them in the expected orders.
struct Reentry {
  // The sinks capture the address of this object, so a Reentry must not be copied or moved once
  // built.
  EventHub hub;
  FnSink a, b, c;
  std::vector<std::string> order;
  bool nested = false;
  Reentry() {
    a.fn = [this](const Event&, EvtArgument*) { order.push_back("a"); };
    b.fn = [this](const Event&, EvtArgument*) { order.push_back("b"); };
    c.fn = [this](const Event&, EvtArgument*) { order.push_back("c"); };
  }
  // Makes s record its name and then run act.
  void also(FnSink& s, const char* name, std::function<void()> act) {
    // name and act are captured by value because the sink runs them after this call has returned.
    s.fn = [this, name, act](const Event&, EvtArgument*) {
      order.push_back(name);
      act();
    };
  }
};

struct ReentryCase {
  const char* label;
  std::function<void(Reentry&)> wire;
  std::vector<std::string> first;
  std::vector<std::string> second;
};

TEST(EventHubTest, HandlersChangingTheRegistryDuringDispatch) {
  const ReentryCase cases[] = {
      {"adds a handler: called in the same dispatch, last",
       [](Reentry& r) {
         // On the second dispatch c is already registered and the repeated add has no effect, so
         // both orders are equal.
         r.also(r.a, "a", [&r] { r.hub.addHandler(kEvtMain, &r.c); });
         r.hub.addHandler(kEvtMain, &r.a);
         r.hub.addHandler(kEvtMain, &r.b);
       },
       {"a", "b", "c"},
       {"a", "b", "c"}},
      {"removes a later handler: it is not called",
       [](Reentry& r) {
         r.also(r.a, "a", [&r] { r.hub.removeHandler(kEvtMain, &r.b); });
         for (FnSink* s : {&r.a, &r.b, &r.c}) r.hub.addHandler(kEvtMain, s);
       },
       {"a", "c"},
       {"a", "c"}},
      {"removes an earlier handler: the rest still run",
       [](Reentry& r) {
         // a has had its call in the first dispatch when b removes it, so it is missing only from
         // the second.
         r.also(r.b, "b", [&r] { r.hub.removeHandler(kEvtMain, &r.a); });
         for (FnSink* s : {&r.a, &r.b, &r.c}) r.hub.addHandler(kEvtMain, s);
       },
       {"a", "b", "c"},
       {"b", "c"}},
      {"removes itself",
       [](Reentry& r) {
         // The call that is removing a is the one still running; waiting for it to end here would
         // hang.
         r.also(r.a, "a", [&r] { r.hub.removeHandler(kEvtMain, &r.a); });
         r.hub.addHandler(kEvtMain, &r.a);
         r.hub.addHandler(kEvtMain, &r.b);
       },
       {"a", "b"},
       {"b"}},
      {"removes and re-adds itself: not called twice",
       [](Reentry& r) {
         // Re-adding puts a behind b. The first dispatch has already called a and must not call it
         // again from its new place; the second calls b, then a, which moves to the end once more.
         r.also(r.a, "a", [&r] {
           r.hub.removeHandler(kEvtMain, &r.a);
           r.hub.addHandler(kEvtMain, &r.a);
         });
         r.hub.addHandler(kEvtMain, &r.a);
         r.hub.addHandler(kEvtMain, &r.b);
       },
       {"a", "b"},
       {"b", "a"}},
      {"dispatches another event from inside",
       [](Reentry& r) {
         // The inner dispatch finishes before the outer one goes on, hence c between a and b.
         r.also(r.a, "a", [&r] { r.hub.dispatch(Event(kEvtOther), nullptr); });
         r.hub.addHandler(kEvtMain, &r.a);
         r.hub.addHandler(kEvtMain, &r.b);
         r.hub.addHandler(kEvtOther, &r.c);
       },
       {"a", "c", "b"},
       {"a", "c", "b"}},
      {"dispatches its own event again from inside",
       [](Reentry& r) {
         r.also(r.a, "a", [&r] {
           // Ends the recursion. The outer a records itself and dispatches; the inner a records
           // and stops here, the inner b follows, then the outer b: a, a, b, b.
           if (r.nested) return;
           r.nested = true;
           r.hub.dispatch(Event(kEvtMain), nullptr);
           r.nested = false;
         });
         r.hub.addHandler(kEvtMain, &r.a);
         r.hub.addHandler(kEvtMain, &r.b);
       },
       {"a", "a", "b", "b"},
       {"a", "a", "b", "b"}},
  };
  for (const ReentryCase& tc : cases) {
    SCOPED_TRACE(tc.label);
    Reentry r;
    tc.wire(r);
    EXPECT_TRUE(r.hub.dispatch(Event(kEvtMain), nullptr));
    EXPECT_EQ(r.order, tc.first);
    r.order.clear();
    r.hub.dispatch(Event(kEvtMain), nullptr);
    EXPECT_EQ(r.order, tc.second);
  }
}

// A handler destroyed during a dispatch, after its call, and a new handler
// that the allocator puts at its address (made certain here) and that is
// registered in the same dispatch: the new one is another handler and is
// called.
TEST(EventHubTest, NewHandlerAtTheAddressOfOneDestroyedDuringTheDispatchIsCalled) {
  EventHub hub;
  std::vector<std::string> order;
  alignas(FnSink) unsigned char slot[sizeof(FnSink)];
  // Placement new fixes the address, so the later object in slot gets it again whatever the heap
  // does.
  FnSink* first = new (slot) FnSink;
  first->fn = [&](const Event&, EvtArgument*) { order.push_back("first"); };
  FnSink replacer;
  FnSink* second = nullptr;
  replacer.fn = [&](const Event&, EvtArgument*) {
    order.push_back("replacer");
    if (second) return;
    // The order matters: the hub must drop its pointer before the object dies, and the new sink
    // must have its function before it is registered. If the hub recognised handlers already
    // called by address alone, second would be passed over.
    hub.removeHandler(kEvtMain, first);
    first->~FnSink();
    second = new (slot) FnSink;
    second->fn = [&](const Event&, EvtArgument*) { order.push_back("second"); };
    hub.addHandler(kEvtMain, second);
  };
  hub.addHandler(kEvtMain, first);
  hub.addHandler(kEvtMain, &replacer);
  ASSERT_TRUE(hub.dispatch(Event(kEvtMain), nullptr));
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "replacer", "second"}));
  order.clear();
  hub.dispatch(Event(kEvtMain), nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"replacer", "second"}));
  // Placement new has no matching delete, so the destructor is called by hand, after the hub has
  // let go of the pointer.
  hub.removeHandler(kEvtMain, second);
  second->~FnSink();
}

TEST(EventHubTest, PostedDispatchDeliversTheEventAsItWasWhenPosted) {
  EventHub hub;
  FnSink a;
  RecordA got;
  a.fn = [&](const Event& e, EvtArgument* extra) {
    EXPECT_EQ(extra, nullptr);
    EXPECT_TRUE(e.args.getParam(kEvtMain, &got));
  };
  hub.addHandler(kEvtMain, &a);
  Event event(kEvtMain);
  event.args.setParam(kEvtMain, RecordA{1, "posted"});
  // The task must hold a copy of the event: the change made after this line must not reach the
  // handler.
  std::unique_ptr<Runnable> task = makeRunnable(kEvtMain, &hub, &EventHub::dispatch, event, nullptr);
  event.args.setParam(kEvtMain, RecordA{2, "changed after posting"});
  task->run();
  EXPECT_EQ(got, (RecordA{1, "posted"}));
}

TEST(EventHubConcurrencyTest, RemovalFromAnotherThreadWaitsForTheRunningCall) {
  EventHub hub;
  auto sink = std::make_unique<FnSink>();
  std::promise<void> entered;
  bool callFinished = false;  // plain on purpose: the hub must order it before the removal returns
  sink->fn = [&](const Event&, EvtArgument*) {
    entered.set_value();
    // Keep the call running until the remover has taken the handler off the
    // list; from then on the remover can only wait for this call.
    EXPECT_TRUE(waitUntil([&] { return hub.getHandlerCount(kEvtMain) == 0; }));
    callFinished = true;
  };
  hub.addHandler(kEvtMain, sink.get());
  std::thread dispatcher([&] { hub.dispatch(Event(kEvtMain), nullptr); });
  // The removal must start while the handler is running; a remover that came first would leave the
  // dispatch with nobody to call.
  ASSERT_EQ(entered.get_future().wait_for(kEvtBound), std::future_status::ready);

  bool finishedWhenRemoved = false;
  std::thread remover([&] {
    hub.removeHandler(kEvtMain, sink.get());
    // Read before the sink is destroyed and without a lock. It is true only if removeHandler
    // waited for the call to end.
    finishedWhenRemoved = callFinished;
    sink.reset();  // the owner may destroy its handler now
  });
  remover.join();
  dispatcher.join();
  EXPECT_TRUE(finishedWhenRemoved);
}

TEST(EventHubConcurrencyTest, HandlersRemovingEachOtherOnTwoThreadsDoNotHang) {
  LogCapture capture;
  EventHub hub;
  FnSink first, second;
  // Holds both handlers until the two are running, so each removal aims at a call in progress on
  // the other thread and the waits would form a circle.
  std::atomic<int> inside{0};
  first.fn = [&](const Event&, EvtArgument*) {
    ++inside;
    EXPECT_TRUE(waitUntil([&] { return inside.load() == 2; }));
    hub.removeHandler(kEvtOther, &second);
  };
  second.fn = [&](const Event&, EvtArgument*) {
    ++inside;
    EXPECT_TRUE(waitUntil([&] { return inside.load() == 2; }));
    hub.removeHandler(kEvtMain, &first);
  };
  hub.addHandler(kEvtMain, &first);
  hub.addHandler(kEvtOther, &second);
  // std::async gives futures, whose wait can be bounded; joining a std::thread cannot.
  auto a = std::async(std::launch::async, [&] { hub.dispatch(Event(kEvtMain), nullptr); });
  auto b = std::async(std::launch::async, [&] { hub.dispatch(Event(kEvtOther), nullptr); });
  ASSERT_EQ(a.wait_for(kEvtBound), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kEvtBound), std::future_status::ready);
  // One of the two could not wait without hanging both, and says so.
  EXPECT_EQ(capture.count("still running on another thread"), 1u);
  // Both handlers are off the hub's lists, including the one whose removal could not wait.
  EXPECT_EQ(hub.getHandlerCount(kEvtMain) + hub.getHandlerCount(kEvtOther), 0u);
}

// Handlers come and go (and are destroyed right after removal) while several
// threads dispatch; the sanitizers check that no call reaches a dead handler.
TEST(EventHubConcurrencyTest, ConcurrentDispatchWithHandlersComingAndGoing) {
  // Detects calls on a destroyed handler. alive is a plain int, so a call that overlaps the
  // destructor is a data race that a thread sanitizer can report even if the counter misses it.
  struct ChurnSink : EventSink {
    int alive = 1;  // written by the destructor without a lock on purpose
    std::atomic<int>* calls;
    std::atomic<int>* deadCalls;
    ChurnSink(std::atomic<int>* c, std::atomic<int>* d) : calls(c), deadCalls(d) {}
    ~ChurnSink() override { alive = 0; }
    void handle(const Event&, EvtArgument*) override {
      if (alive != 1) ++*deadCalls;
      ++*calls;
    }
  };
  constexpr int kDispatchers = 4;
  constexpr int kEventsEach = 300;
  constexpr int kChurns = 300;
  EventHub hub;
  std::atomic<int> stableCalls{0}, churnCalls{0}, deadCalls{0};
  ChurnSink stable(&stableCalls, &deadCalls);
  hub.addHandler(kEvtMain, &stable);

  // Dispatchers spin on this until the threads have been created, so that dispatching overlaps the
  // churn below.
  std::atomic<bool> go{false};
  std::vector<std::thread> dispatchers;
  for (int t = 0; t < kDispatchers; ++t) {
    dispatchers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEventsEach; ++i) hub.dispatch(Event(kEvtMain), nullptr);
    });
  }
  go = true;
  for (int i = 0; i < kChurns; ++i) {
    auto sink = std::make_unique<ChurnSink>(&churnCalls, &deadCalls);
    hub.addHandler(kEvtMain, sink.get());
    // Gives the dispatchers a chance to find the new sink before it goes; how often they do
    // varies, so churnCalls is not checked.
    std::this_thread::yield();
    hub.removeHandler(kEvtMain, sink.get());
  }
  for (std::thread& t : dispatchers) t.join();
  // 4 * 300 = 1200: a handler that stays registered gets each event once, whatever happens around
  // it.
  EXPECT_EQ(stableCalls.load(), kDispatchers * kEventsEach);
  EXPECT_EQ(deadCalls.load(), 0);
  EXPECT_EQ(hub.getHandlerCount(kEvtMain), 1u);
}

}  // namespace
}  // namespace KZPLAT
