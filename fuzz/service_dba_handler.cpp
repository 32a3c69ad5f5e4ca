// Arbitrary DBR and TMMBR events, statistics records and setter calls into
// a started bandwidth-adaptation handler while the clock advances. Each
// record starts with an operation byte:
//  - 0: a received DBR (call id, subtype, seq, bitrate, duration, flag)
//  - 1: a received TMMBR (call id, bitrate, loss value)
//  - 2: a statistics step (counters growing, jumping or going back)
//  - 3: the private-transport statistics step
//  - 4: a setter (user bandwidth, participants, receive parameter, modes,
//       probe request or stop from the core, stop/start, resetRecvSeq)
//  - 5: the clock advances by up to 2.55 s; due repetitions run
//  - 6: the queries (history, detected bandwidth, quality)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "dba/tests/DbaTestSupport.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/dba/DBAHandler.h"

namespace {

// Drives one bandwidth-adaptation handler per input and looks for crashes only: the owner's
// callbacks just count, and query results are dropped. The input's first bytes become the start
// parameter, and the rest is read as records until it runs out. DBR and TMMBR records are posted
// as events through the message processor, while the other calls run as lambdas on the service
// queue, with the fuzzing thread waiting for each. Statistics build up over an input, whereas the
// clock and the queue live on and carry their time into the next one.
constexpr uint32_t kFuzzCall = 3;

// An owner that only counts.
class CountingOwner : public KZSERVICE::IDBACallback {
 public:
  void onProbeRequest(uint32_t, uint16_t, uint8_t) override { ++calls; }
  void onProbeStop() override { ++calls; }
  void onUplinkBitrateChanged(uint32_t) override { ++calls; }
  void onDownlinkBitrateChanged(uint32_t) override { ++calls; }
  void sendBandwidthMessage(uint32_t, uint32_t, uint32_t) override { ++calls; }
  void sendDBR(uint8_t, uint16_t, uint16_t, uint16_t, uint8_t) override { ++calls; }
  void setUplinkBitrate(uint32_t) override { ++calls; }
  void setDownlinkBitrate(uint32_t) override { ++calls; }
  uint64_t calls = 0;
};

// Gives the post macro the object and member function it needs to run an arbitrary function on the
// queue.
struct QueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

// One clock and one service queue for the whole run: the clock must be
// installed before the queue starts.
struct FuzzWorld {
  FuzzWorld() { KZPLAT::setLogLevel(0); }
  // Built before processor because it is declared first; swapping the two would start the queue
  // without the manual clock.
  KZPLAT::ManualClock clock;
  KZSERVICE::KZMessageProcessor processor;

  // Has to block until f has run: call and f are locals passed by address, and the lambdas refer
  // to the caller's locals.
  void onService(std::function<void()> f) {
    QueueCall call;
    KZPLAT_POST_AND_WAIT(*processor.getWorkQueue(), false, &call, &QueueCall::run, &f);
  }
};

// Fills the record with raw bytes, so its fields can hold any bit pattern. It takes 56 input bytes
// whatever the record's size; DBAHandlerParam must stay trivially copyable and no larger than
// that, or the array has to grow with it.
KZSERVICE::DBAHandlerParam takeParam(dba_test::FuzzBytes& in) {
  uint32_t words[14];
  for (uint32_t& w : words) w = static_cast<uint32_t>(in.take(4));
  KZSERVICE::DBAHandlerParam p;
  std::memcpy(&p, words, sizeof p);
  return p;
}

// Most mode bytes (0 to 199) make the counter grow, 200 to 229 take it back and the rest overwrite
// it. Going back below zero wraps to a huge value, as the counter is unsigned.
void moveCounter(uint64_t* counter, dba_test::FuzzBytes& in) {
  const uint64_t mode = in.take(1);
  if (mode < 200) *counter += in.take(2);
  else if (mode < 230) *counter -= in.take(2);
  else *counter = in.take(8);
}

// Updates s in place, so the caller must pass the same record each time for the counters to form a
// history. The ten listed counters may go either way and rxBytesProbe is only added to; the
// remaining fields are set afresh at each step.
void takeStatistics(KZSERVICE::CallStatsSummary& s, dba_test::FuzzBytes& in) {
  for (uint64_t* c : {&s.rxPackets, &s.rxLost, &s.rxBytes, &s.rxRetrans, &s.rxQueueTime, &s.rxExtraD,
                      &s.txTotalBytes, &s.txBytesProbe, &s.txRetransBytes, &s.rxRetransBytes}) {
    moveCounter(c, in);
  }
  s.rxBytesProbe += static_cast<uint32_t>(in.take(2));
  s.rxJitter = static_cast<uint32_t>(in.take(2));
  s.rxExtraA = static_cast<uint32_t>(in.take(4));
  s.txLostPercent = static_cast<uint32_t>(in.take(1));
  s.txJitter = static_cast<uint32_t>(in.take(2));
  s.txRtt = static_cast<uint32_t>(in.take(2));
  s.rxVideoPacketsDelta = in.take(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzWorld* world = new FuzzWorld();  // lives for the process
  dba_test::FuzzBytes in(data, size);
  CountingOwner owner;
  auto handler = std::make_unique<KZSERVICE::DBAHandler>(&owner, &world->processor, kFuzzCall);
  // Taken before any record and kept, because a later setter record can start the handler again
  // with the same values.
  KZSERVICE::DBAHandlerParam startParam = takeParam(in);
  world->onService([&] { handler->start(startParam); });
  // Shared by operations 2 and 3, so both kinds of statistics step move the same counters.
  KZSERVICE::CallStatsSummary stats;
  KZSERVICE::DBAStatusEx status;

  while (!in.empty()) {
    switch (in.take(1) % 7) {
      case 0: {
        KZSERVICE::DBRReceivedParam r;
        // One selector byte in eight, those with the low three bits clear, gives an arbitrary call
        // id: 16 does, 17 gives kFuzzCall. Most events thus carry the handler's own id, and some a
        // foreign one.
        r.confId = (in.take(1) & 7) == 0 ? static_cast<int32_t>(in.take(4)) : static_cast<int32_t>(kFuzzCall);
        r.subtype = static_cast<uint8_t>(in.take(1));
        r.seq = static_cast<uint16_t>(in.take(2));
        r.bitrate = static_cast<uint16_t>(in.take(2));
        r.duration = static_cast<uint16_t>(in.take(2));
        r.flag = static_cast<uint8_t>(in.take(1));
        world->processor.postSync(KZSERVICE::makeServiceEvent(KZSERVICE::kMsgDBRReceived, r), nullptr);
        break;
      }
      case 1: {
        KZSERVICE::TMMBRReceivedParam r;
        r.confId = (in.take(1) & 7) == 0 ? static_cast<int32_t>(in.take(4)) : static_cast<int32_t>(kFuzzCall);
        r.bitrate = static_cast<uint32_t>(in.take(4));
        r.overhead = static_cast<uint16_t>(in.take(2));
        world->processor.postSync(KZSERVICE::makeServiceEvent(KZSERVICE::kMsgTMMBRReceived, r), nullptr);
        break;
      }
      case 2:
        takeStatistics(stats, in);
        world->onService([&] { handler->onReceiveStatistics(stats); });
        break;
      case 3: {
        takeStatistics(stats, in);
        uint32_t* words[] = {&status.status.erbr, &status.status.maxBitrate, &status.status.jitter,
                             &status.status.qt, &status.status.llal, &status.sendBitrate,
                             &status.recvBitrate, &status.lastMaxUplink, &status.hasSendBitrate};
        // hasSendBitrate is in this list too, so it can hold any 32-bit value, not just 0 or 1.
        for (uint32_t* w : words) *w = static_cast<uint32_t>(in.take(4));
        status.status.l = static_cast<uint8_t>(in.take(1));
        world->onService([&] { handler->onReceiveStatistics(stats, status); });
        break;
      }
      case 4: {
        const uint64_t which = in.take(1) % 10;
        const uint32_t value = static_cast<uint32_t>(in.take(4));
        KZSERVICE::DBAHandlerParam p;
        // Only setUserBandwidth uses p, so the other setters don't spend 56 bytes of input on it.
        if (which == 0) p = takeParam(in);
        world->onService([&] {
          switch (which) {
            case 0: handler->setUserBandwidth(p); break;
            case 1: handler->onParticipantNumChanged(value & 0xFF); break;
            // The shift binds before the mask: bits 16 and 17 give the first argument and the low
            // 16 bits the last. A value of 0x00020280 passes 2 and 640.
            case 2: handler->onRecvParam(value >> 16 & 3, 0, static_cast<uint16_t>(value)); break;
            case 3: handler->setInactiveMode(value & 1); break;
            case 4: handler->setAudioOnlyMode(value & 1); break;
            case 5: handler->sendDBR(true, value, value >> 16, value & 1); break;
            case 6: handler->sendDBR(false, 0, 0, false); break;
            // Nothing pairs stop with start: either may come twice in a row, and later records
            // still reach a stopped handler.
            case 7: handler->stop(); break;
            case 8: handler->start(startParam); break;
            default: handler->resetRecvSeq(); break;
          }
        });
        break;
      }
      case 5:
        world->clock.advanceMs(in.take(1) * 10);
        world->processor.getWorkQueue()->settleTimersForTest();
        // Waiting for an empty job lets the queue work through what the settled timers posted
        // before the next record begins.
        world->onService([] {});
        break;
      default:
        world->onService([&] {
          (void)handler->takeHistory();
          (void)handler->getDetectBandwidth();
          (void)handler->isNetworkPoor();
          (void)handler->getLastQt();
          (void)handler->getLastCrtt();
        });
        break;
    }
  }
  // Ends the handler while the owner it points to still exists. Unlike the calls above,
  // construction and destruction happen on the fuzzing thread.
  handler.reset();
  return 0;
}
