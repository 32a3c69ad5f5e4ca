/*
 * Drives KZMessageProcessor from outside with small recording handlers and checks order, thread,
 * subscription and logging. Events posted from test threads run on the processor's own service
 * thread, where handlers write to a journal; a test reads it after a waiting post or after polling
 * a counter. Where several events must be waiting at once, a gate handler first holds the service
 * thread, and the posts are made before it is released. Objects that handlers use must live until
 * the service thread has finished with them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Event.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/common/KZMessageProcessor.h"

namespace KZSERVICE {
namespace {

using KZPLAT::Event;
using KZPLAT::EvtArgument;
using KZPLAT::test::waitUntil;

const char kMpEvtA[] = "kMsgMpTestA";
const char kMpEvtB[] = "kMsgMpTestB";
const char kMpEvtGate[] = "kMsgMpTestGate";
const char kMpEvtUnheard[] = "kMsgMpTestNobodyListens";
// The processor's logging treats this name specially and leaves out its normal posts, so the text
// has to stay as it is.
const char kMpEvtEnergy[] = "kMsgMicOutEnergyReport";

struct MpStamp {
  int poster = 0;
  int seq = 0;
};

Event mpEvent(const char* name, int poster = 0, int seq = 0) {
  Event event(name);
  // The stamp is stored under the event's own name, so a handler has to ask for it with that same
  // name.
  event.args.setParam(name, MpStamp{poster, seq});
  return event;
}

// What the handlers saw, in the order they saw it; written on the service
// thread, read by the test once that thread is done with it.
struct MpJournal {
  std::mutex m;
  std::vector<std::string> entries;
  std::atomic<int> count{0};

  void add(const std::string& entry) {
    {
      std::lock_guard<std::mutex> lock(m);
      entries.push_back(entry);
    }
    // Raised after the entry is in, so a test that sees the count reach 3 also finds three
    // entries.
    count.fetch_add(1);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return entries;
  }
};

// Holds the service thread inside a handler until released (bounded).
struct MpGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};

  void onGate(const Event&, EvtArgument*) {
    // Set before the wait, so a test that sees it knows the service thread is held here and later
    // posts will queue up.
    entered = true;
    std::unique_lock<std::mutex> lock(m);
    // The condition also covers a release that came before the wait, and open is not set back, so
    // later passes go straight through. After 10 seconds the handler goes on by itself, so a
    // failed test does not hang.
    cv.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

// A subscriber with two bases, so that its members' pointers carry a
// this-adjustment, and with a virtual member.
struct MpBaseOne {
  virtual ~MpBaseOne() = default;
  int one = 1;
};
struct MpBaseTwo {
  virtual ~MpBaseTwo() = default;
  // Reads its own members through this, so a call with a pointer not adjusted to the second base
  // would miss journal and tag.
  void onFromSecondBase(const Event& e, EvtArgument*) { journal->add(tag + ":second:" + e.getName()); }
  MpJournal* journal = nullptr;
  std::string tag;
};
struct MpSubscriber : MpBaseOne, MpBaseTwo {
  MpSubscriber(MpJournal* j, std::string t) {
    journal = j;
    tag = std::move(t);
  }
  void onA(const Event& e, EvtArgument*) { journal->add(tag + ":a:" + e.getName()); }
  void onB(const Event& e, EvtArgument*) { journal->add(tag + ":b:" + e.getName()); }
  virtual void onVirtual(const Event& e, EvtArgument*) { journal->add(tag + ":v:" + e.getName()); }
};

class MessageProcessorTest : public ::testing::Test {
 protected:
  // Runs everything queued before it: a waiting post from outside returns
  // once the service thread reached it.
  void drain() {
    // Being of normal priority, the flush comes after the normal events already posted. A test
    // with a B handler would see this event as well.
    Event flush(kMpEvtB);
    _processor->postSync(flush, nullptr);
  }

  KZPLAT::LogCapture _log;
  MpJournal _journal;
  // Declared last and so destroyed first, while the log and the journal are still there for the
  // service thread.
  std::unique_ptr<KZMessageProcessor> _processor = std::make_unique<KZMessageProcessor>();
};

TEST_F(MessageProcessorTest, EventsFromSeveralThreadsKeepEachPostersOrderOnTheServiceThread) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 300;
  std::mutex m;
  std::vector<MpStamp> seen;
  std::atomic<bool> offThread{false};
  std::thread::id serviceThread;

  struct Recorder {
    std::mutex* m;
    std::vector<MpStamp>* seen;
    std::thread::id* serviceThread;
    std::atomic<bool>* offThread;
    void onA(const Event& e, EvtArgument*) {
      MpStamp stamp;
      ASSERT_TRUE(e.args.getParam(kMpEvtA, &stamp));
      std::lock_guard<std::mutex> lock(*m);
      if (seen->empty()) *serviceThread = std::this_thread::get_id();
      if (*serviceThread != std::this_thread::get_id()) *offThread = true;
      seen->push_back(stamp);
    }
  } recorder{&m, &seen, &serviceThread, &offThread};
  _processor->registerHandler(&recorder, kMpEvtA, &Recorder::onA);

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([this, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        // Every third event waits for its handlers; the rest do not.
        if (i % 3 == 0) {
          EXPECT_TRUE(_processor->postSync(mpEvent(kMpEvtA, p, i), nullptr));
        } else {
          EXPECT_TRUE(_processor->post(mpEvent(kMpEvtA, p, i), nullptr));
        }
      }
    });
  }
  for (std::thread& t : posters) t.join();
  // Joining proves only that all posts were made. The last two of each poster, 298 and 299, did
  // not wait, and the drain lets them run before seen is read.
  drain();

  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPosters * kPerPoster));
  EXPECT_FALSE(offThread.load());
  EXPECT_NE(serviceThread, std::this_thread::get_id());
  // Only the order within one poster is fixed: 0 of poster 1, 0 of poster 3, 1 of poster 1 is
  // fine, while 0 then 2 of one poster fails.
  std::vector<int> next(kPosters, 0);
  for (const MpStamp& s : seen) {
    ASSERT_EQ(s.seq, next[s.poster]) << "poster " << s.poster;
    ++next[s.poster];
  }
}

TEST_F(MessageProcessorTest, UrgentEventOvertakesWaitingNormalEvents) {
  MpGate gate;
  MpSubscriber sub(&_journal, "s");
  _processor->registerHandler(&gate, kMpEvtGate, &MpGate::onGate);
  _processor->registerHandler(&sub, kMpEvtA, &MpSubscriber::onA);
  _processor->registerHandler(&sub, kMpEvtB, &MpSubscriber::onB);

  // The gate keeps the three posts below waiting together; without it the service thread could run
  // an A before the urgent B is posted.
  _processor->post(Event(kMpEvtGate), nullptr);
  ASSERT_TRUE(waitUntil([&] { return gate.entered.load(); }));
  _processor->post(Event(kMpEvtA), nullptr);
  _processor->post(Event(kMpEvtA), nullptr);
  _processor->postUrgent(Event(kMpEvtB), nullptr);
  gate.release();
  ASSERT_TRUE(waitUntil([&] { return _journal.count.load() == 3; }));

  EXPECT_EQ(_journal.snapshot(),
            (std::vector<std::string>{"s:b:kMsgMpTestB", "s:a:kMsgMpTestA", "s:a:kMsgMpTestA"}));
}

TEST_F(MessageProcessorTest, SubscriptionsAreToldApartByObjectAndTypedMember) {
  MpSubscriber first(&_journal, "1");
  MpSubscriber second(&_journal, "2");
  // Repeats of one object and member under one name are ignored; other
  // members and other objects are kept, in subscription order.
  _processor->registerHandler(&first, kMpEvtA, &MpSubscriber::onA);
  _processor->registerHandler(&first, kMpEvtA, &MpSubscriber::onA);
  // Although written with MpSubscriber, this pointer has the type of a member of MpBaseTwo, so the
  // comparison has to cope with different pointer types.
  _processor->registerHandler(&first, kMpEvtA, &MpSubscriber::onFromSecondBase);
  _processor->registerHandler(&first, kMpEvtA, &MpSubscriber::onFromSecondBase);
  _processor->registerHandler(&first, kMpEvtA, &MpSubscriber::onVirtual);
  _processor->registerHandler(&first, kMpEvtA, &MpSubscriber::onVirtual);
  _processor->registerHandler(&second, kMpEvtA, &MpSubscriber::onA);
  _processor->registerHandler(&first, kMpEvtA, &MpSubscriber::onB);
  // The same member under another name is another subscription.
  _processor->registerHandler(&first, kMpEvtB, &MpSubscriber::onA);

  _processor->postSync(Event(kMpEvtA), nullptr);
  EXPECT_EQ(_journal.snapshot(), (std::vector<std::string>{"1:a:kMsgMpTestA", "1:second:kMsgMpTestA",
                                                           "1:v:kMsgMpTestA", "2:a:kMsgMpTestA",
                                                           "1:b:kMsgMpTestA"}));

  // One call removes the object under both names: afterwards A reaches only second, and B nobody,
  // which adds one entry to the five.
  _processor->unregisterHandlers(&first);
  _processor->postSync(Event(kMpEvtA), nullptr);
  _processor->postSync(Event(kMpEvtB), nullptr);
  const std::vector<std::string> all = _journal.snapshot();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back(), "2:a:kMsgMpTestA");
  // A name left with an empty list is dropped quietly; a name nobody ever
  // subscribed gets the hub's warning, on the service thread.
  EXPECT_EQ(_log.count("has no handler"), 0u);
  _processor->postSync(Event(kMpEvtUnheard), nullptr);
  EXPECT_EQ(_log.count("event kMsgMpTestNobodyListens has no handler"), 1u);
}

TEST_F(MessageProcessorTest, HandlersMaySubscribeAndUnsubscribeDuringDispatch) {
  struct Dynamic {
    KZMessageProcessor* processor;
    MpJournal* journal;
    MpSubscriber* late;
    MpSubscriber* removed;
    void onFirst(const Event& e, EvtArgument*) {
      journal->add("first");
      processor->registerHandler(late, kMpEvtA, &MpSubscriber::onA);  // still called in this dispatch
      processor->unregisterHandlers(removed);                        // not called any more
    }
    void onSelfRemoving(const Event& e, EvtArgument*) {
      journal->add("self");
      // Removes both subscriptions of this object, onFirst too, so the second post finds only
      // late.
      processor->unregisterHandlers(this);  // deletes the handle that is calling us
    }
  };
  MpSubscriber late(&_journal, "late");
  MpSubscriber removed(&_journal, "removed");
  Dynamic dynamic{_processor.get(), &_journal, &late, &removed};
  _processor->registerHandler(&dynamic, kMpEvtA, &Dynamic::onFirst);
  _processor->registerHandler(&removed, kMpEvtA, &MpSubscriber::onA);
  _processor->registerHandler(&dynamic, kMpEvtA, &Dynamic::onSelfRemoving);

  _processor->postSync(Event(kMpEvtA), nullptr);
  // late was subscribed during this dispatch and comes last, since it was added at the end of the
  // list.
  EXPECT_EQ(_journal.snapshot(), (std::vector<std::string>{"first", "self", "late:a:kMsgMpTestA"}));

  _processor->postSync(Event(kMpEvtA), nullptr);
  EXPECT_EQ(_journal.snapshot(), (std::vector<std::string>{"first", "self", "late:a:kMsgMpTestA",
                                                           "late:a:kMsgMpTestA"}));
}

TEST_F(MessageProcessorTest, UnsubscribingFromAnotherThreadWaitsForTheRunningHandler) {
  struct Slow {
    MpGate gate;
    std::atomic<bool> unregisterReturned{false};
    std::atomic<bool> returnedWhileRunning{false};
    void onA(const Event& e, EvtArgument* extra) {
      gate.onGate(e, extra);
      // Still inside the handler at this point. If the flag were already set, unregisterHandlers
      // would have returned while the handler was using its object, which the caller could then
      // have destroyed.
      returnedWhileRunning = unregisterReturned.load();
    }
  } slow;
  _processor->registerHandler(&slow, kMpEvtA, &Slow::onA);
  _processor->post(Event(kMpEvtA), nullptr);
  ASSERT_TRUE(waitUntil([&] { return slow.gate.entered.load(); }));

  std::thread remover([&] {
    _processor->unregisterHandlers(&slow);
    slow.unregisterReturned = true;
  });
  slow.gate.release();
  remover.join();
  EXPECT_FALSE(slow.returnedWhileRunning.load());
  _processor->postSync(Event(kMpEvtA), nullptr);  // no handler left to call
}

TEST_F(MessageProcessorTest, WaitingPostFromAHandlerRunsTheNestedEventInline) {
  struct Nesting {
    KZMessageProcessor* processor;
    MpJournal* journal;
    void onOuter(const Event&, EvtArgument*) {
      journal->add("outer-before");
      // The service thread is the one that runs events, so queueing the nested one and waiting for
      // it here would block for good. It is run on the spot, between the two outer entries.
      EXPECT_TRUE(processor->postSync(Event(kMpEvtB), nullptr));
      journal->add("outer-after");
    }
    void onInner(const Event&, EvtArgument* extra) {
      journal->add(extra ? "inner-extra" : "inner");
    }
  } nesting{_processor.get(), &_journal};
  _processor->registerHandler(&nesting, kMpEvtA, &Nesting::onOuter);
  _processor->registerHandler(&nesting, kMpEvtB, &Nesting::onInner);

  _processor->postSync(Event(kMpEvtA), nullptr);
  EXPECT_EQ(_journal.snapshot(), (std::vector<std::string>{"outer-before", "inner", "outer-after"}));
  EXPECT_EQ(_log.count("KZSRV_PROC: SKD kMsgMpTestB (SN), id=-1"), 1u);

  // The extra argument reaches the handler unchanged.
  EvtArgument extra;
  _processor->postSync(Event(kMpEvtB), &extra);
  EXPECT_EQ(_journal.snapshot().back(), "inner-extra");
}

TEST_F(MessageProcessorTest, PostingLogsItsKindExceptForNormalMicEnergyAndRtcpReports) {
  struct Case {
    const char* name;
    int kind;  // 0 post, 1 postUrgent, 2 postSync
    const char* line;  // null: no line at all
  };
  // In the marks, A stands for a post that returns at once, S for a waiting one, N for normal and
  // H for urgent. Both report names lose the line only for the plain post; an urgent post of
  // either is logged.
  const Case cases[] = {
      {kMpEvtA, 0, "KZSRV_PROC: SKD kMsgMpTestA (AN), id="},
      {kMpEvtA, 1, "KZSRV_PROC: SKD kMsgMpTestA (AH), id="},
      {kMpEvtA, 2, "KZSRV_PROC: SKD kMsgMpTestA (SN), id="},
      {kMpEvtEnergy, 0, nullptr},
      {kMpEvtEnergy, 1, "KZSRV_PROC: SKD kMsgMicOutEnergyReport (AH), id="},
      {kMpEvtEnergy, 2, "KZSRV_PROC: SKD kMsgMicOutEnergyReport (SN), id="},
      {"kMsgRtcpReportReceived", 0, nullptr},
      {"kMsgRtcpReportReceived", 1, "KZSRV_PROC: SKD kMsgRtcpReportReceived (AH), id="},
  };
  for (const Case& c : cases) {
    _log.clear();
    Event event(c.name);
    bool posted = false;
    if (c.kind == 0) posted = _processor->post(event, nullptr);
    if (c.kind == 1) posted = _processor->postUrgent(event, nullptr);
    if (c.kind == 2) posted = _processor->postSync(event, nullptr);
    EXPECT_TRUE(posted);
    const std::string prefix = std::string("KZSRV_PROC: SKD ") + c.name;
    size_t lines = 0;
    for (const KZPLAT::LogCapture::Line& l : _log.lines()) {
      // The service thread writes lines of its own, such as the warning that an event has no
      // handler, and these are not counted.
      if (l.text.rfind(prefix, 0) != 0) continue;
      ++lines;
      EXPECT_EQ(l.tag, "KZSRV");
      EXPECT_EQ(l.level, 3);
      if (c.line) {
        EXPECT_EQ(l.text.rfind(c.line, 0), 0u) << l.text;
      }
    }
    EXPECT_EQ(lines, c.line ? 1u : 0u) << c.name << " kind " << c.kind;
  }
  drain();
}

TEST_F(MessageProcessorTest, PendingWarningStartsAboveTwentyWaitingTasks) {
  MpGate gate;
  _processor->registerHandler(&gate, kMpEvtGate, &MpGate::onGate);
  _processor->post(Event(kMpEvtGate), nullptr);
  ASSERT_TRUE(waitUntil([&] { return gate.entered.load(); }));

  // The event in the gate is running and no longer waiting, so these 20 bring the number exactly
  // to the limit.
  for (int i = 0; i < 20; ++i) _processor->post(Event(kMpEvtB), nullptr);
  EXPECT_EQ(_log.count("pending msg"), 0u);
  // An urgent event counts along with the normal ones, as the 21st, and the next post above the
  // limit logs again.
  _processor->postUrgent(Event(kMpEvtB), nullptr);
  EXPECT_EQ(_log.count("KZSRV_PROC: pending msg (21)"), 1u);
  _processor->post(Event(kMpEvtB), nullptr);
  EXPECT_EQ(_log.count("KZSRV_PROC: pending msg (22)"), 1u);
  gate.release();
  // Waits until the service thread has left onGate, because gate is destroyed at the end of the
  // test.
  drain();
}

TEST_F(MessageProcessorTest, EventsPostedAfterTheQueueStoppedAreLostButStillReportTrue) {
  MpSubscriber sub(&_journal, "s");
  _processor->registerHandler(&sub, kMpEvtA, &MpSubscriber::onA);
  _processor->getWorkQueue()->stop();
  EXPECT_TRUE(_processor->post(Event(kMpEvtA), nullptr));
  // A waiting post has to return too, though its event will not run any more. The result true
  // therefore does not tell a caller that the event was handled.
  EXPECT_TRUE(_processor->postSync(Event(kMpEvtA), nullptr));
  EXPECT_EQ(_log.count("item cannot insert to workQueue KZSRV_PROC : not running"), 2u);
  EXPECT_EQ(_log.count("KZSRV_PROC: SKD kMsgMpTestA (AN), id=-1"), 1u);
  EXPECT_EQ(_journal.count.load(), 0);
  // Destroyed with the subscription still in place: the handle is released.
  _processor.reset();
}

// The slow-handler line, on a clock that only the handler moves.
TEST(MessageProcessorClockTest, HandlerTakingMoreThanTwentyMillisecondsIsLogged) {
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture log;
  struct MpSlowHandler {
    KZPLAT::ManualClock* clock;
    uint64_t advance = 0;
    void onA(const Event&, EvtArgument*) { clock->advanceMs(advance); }
  } slow{&clock};
  {
    // The inner block ends the processor and its thread before the clock, the log and the handler
    // go.
    KZMessageProcessor processor;
    processor.registerHandler(&slow, kMpEvtA, &MpSlowHandler::onA);

    // The limit itself is not slow: 20 stays silent, and 21 is the first value logged.
    slow.advance = 20;
    processor.postSync(Event(kMpEvtA), nullptr);
    EXPECT_EQ(log.count("proctime="), 0u);

    slow.advance = 21;
    processor.postSync(Event(kMpEvtA), nullptr);
    std::string line;
    for (const KZPLAT::LogCapture::Line& l : log.lines()) {
      if (l.text.find("proctime=") != std::string::npos) line = l.text;
    }
    EXPECT_EQ(line.rfind("KZSRV_PROC: proctime=21, msg=kMsgMpTestA, func=KZSERVICE::KZMessageProcessor::"
                         "SDKMessageHandle<",
                         0),
              0u)
        << line;
    // The subscribing class is named the same way on every compiler.
    EXPECT_NE(line.find("MpSlowHandler"), std::string::npos) << line;
    EXPECT_NE(line.find(">::handle"), std::string::npos) << line;
    // Some compilers put the keyword into a type's name, as in struct MpSlowHandler, so the logged
    // text must come without it.
    EXPECT_EQ(line.find("class "), std::string::npos) << line;
    EXPECT_EQ(line.find("struct "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace KZSERVICE
