// Arbitrary statistics samples, link bandwidths, expectations, SFR and ARR
// events and calculator reports into a call's bandwidth manager while the
// clock advances. Each record starts with an operation byte:
//  - 0: a statistics sample (counters growing, jumping or going back)
//  - 1: an uplink or downlink bandwidth
//  - 2: an uplink or downlink expectation
//  - 3: a received SFR or ARR
//  - 4: a calculator report, or a sample straight into a calculator
//  - 5: sessions: add, remove, flags, audio mode, endpoint map, merges
//  - 6: the clock advances by up to 2.55 s; due delayed changes run
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "dba/include/IBwCalculator.h"
#include "dba/tests/DbaTestSupport.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthManager.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"

namespace {

// Turns a byte string into calls on one bandwidth manager. It looks only for crashes, since the
// owner just counts its callbacks and nothing here reads the count. The input loop takes a
// record's fields on the fuzzing thread, then hands a lambda to the service queue and waits, so
// the manager is built, called and destroyed on that queue's thread. SFR and ARR records go in as
// posted events, and a separate calculator is driven on the fuzzing thread. Clock and queue
// outlive an input; manager, owner and statistics do not.
class CountingBwmOwner : public KZSERVICE::IBandwidthManagerCallback {
 public:
  void onSendBandwidthChanged(uint32_t) override { ++calls; }
  void onRecvBandwidthChanged(uint32_t) override { ++calls; }
  void onAudioSendFiguresChanged(int32_t, const KZSERVICE::AudioSendParamEx*) override { ++calls; }
  void onAudioRecvFiguresChanged(int32_t, const KZSERVICE::AudioRecvParamEx*) override { ++calls; }
  void onFecSendParam(int32_t, uint16_t, int32_t) override { ++calls; }
  void onExpectedBitrateChanged(int32_t, uint32_t, uint32_t) override { ++calls; }
  void onVideoBandwidthChanged(int32_t, uint32_t) override { ++calls; }
  uint64_t calls = 0;
};

struct BwmFuzzQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

// One clock and one service queue for the whole run: the clock must be
// installed before the queue starts.
struct BwmFuzzWorld {
  BwmFuzzWorld() {
    KZPLAT::setLogLevel(0);
    clock.advanceMs(1000000);
  }
  // Must stay declared above processor: members are built in this order, and the manual clock has
  // to be in place when the queue starts.
  KZPLAT::ManualClock clock;
  KZSERVICE::KZMessageProcessor processor;

  // The queue gets only the addresses of call and f, which live in this stack frame, so the post
  // has to wait. The callers' lambdas capture locals by reference and rely on the same wait.
  void onService(std::function<void()> f) {
    BwmFuzzQueueCall call;
    KZPLAT_POST_AND_WAIT(*processor.getWorkQueue(), false, &call, &BwmFuzzQueueCall::run, &f);
  }
};

// A mode byte of 0 to 199 adds up to 65,535, 200 to 229 subtracts as much, and 230 to 255 replaces
// the whole value. Subtraction may wrap: a counter of 5 less 10 becomes 2^64 - 5.
void moveCounter(uint64_t* counter, dba_test::FuzzBytes& in) {
  const uint64_t mode = in.take(1);
  if (mode < 200) {
    *counter += in.take(2);
  } else if (mode < 230) {
    *counter -= in.take(2);
  } else {
    *counter = in.take(8);
  }
}

// Two bytes scaled by 60,000: 30,000 gives 0.5 and 65,534 about 1.09. The top value, 0xFFFF, is
// set aside for the one negative result, -1.
double takeFraction(dba_test::FuzzBytes& in) {
  const uint64_t raw = in.take(2);
  if (raw == 0xFFFF) return -1.0;
  return static_cast<double>(raw) / 60000.0;  // a little past 1 at the top
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static BwmFuzzWorld* world = new BwmFuzzWorld();  // lives for the process
  dba_test::FuzzBytes in(data, size);
  // Declared before bwm, which holds a pointer to it, so that the owner is destroyed after the
  // manager.
  CountingBwmOwner owner;
  std::unique_ptr<KZSERVICE::BandwidthManager> bwm;
  world->onService([&] { bwm = std::make_unique<KZSERVICE::BandwidthManager>(&world->processor, &owner); });
  // Kept across records, so the counters of one sample continue from the sample before.
  KZSERVICE::BandwidthStatistics stats;

  while (!in.empty()) {
    switch (in.take(1) % 7) {
      case 0:
        for (uint64_t* c : {&stats.audioRxBytes, &stats.videoRxLost, &stats.videoRxPackets, &stats.qt}) {
          moveCounter(c, in);
        }
        stats.downLinkProtectCeilingRate = static_cast<uint32_t>(in.take(4));
        stats.upLinkProtectCeilingRate = static_cast<uint32_t>(in.take(4));
        stats.crtt = static_cast<uint32_t>(in.take(2));
        stats.audioTxLoss = static_cast<uint32_t>(in.take(1));
        stats.videoTxLoss = static_cast<uint32_t>(in.take(1));
        stats.txJitter = static_cast<uint32_t>(in.take(2));
        stats.videoRxFigure3 = static_cast<uint32_t>(in.take(1));
        world->onService([&] { bwm->onStatistics(stats); });
        break;
      case 1: {
        const bool up = in.take(1) & 1;
        const uint32_t b = static_cast<uint32_t>(in.take(4));
        world->onService([&] { up ? bwm->onUplinkBandwidthChanged(b) : bwm->onDownlinkBandwidthChanged(b); });
        break;
      }
      case 2: {
        const bool up = in.take(1) & 1;
        const uint32_t a = static_cast<uint32_t>(in.take(4));
        const uint32_t b = static_cast<uint32_t>(in.take(4));
        // The uplink call ignores b, yet b is read for both directions, so the record has the same
        // length either way.
        world->onService([&] { up ? bwm->setUplinkExpectedBitrate(a) : bwm->setDownlinkExpectedBitrate(a, b); });
        break;
      }
      case 3:
        if (in.take(1) & 1) {
          KZSERVICE::SFRReceivedParam r;
          r.number = static_cast<uint8_t>(in.take(1));
          world->processor.postSync(KZSERVICE::makeServiceEvent(KZSERVICE::kMsgSFRReceived, r), nullptr);
        } else {
          KZSERVICE::SendARRParam r;
          r.num = static_cast<uint32_t>(in.take(4));
          r.repeat = static_cast<uint32_t>(in.take(1));
          world->processor.postSync(KZSERVICE::makeServiceEvent(KZSERVICE::kMsgSendARR, r), nullptr);
        }
        break;
      case 4: {
        const uint64_t which = in.take(1);
        // Bit 0 of which picks index 0 or 1 and bit 1 picks the route: 3 reports index 1 to the
        // manager, while 0 feeds a separate calculator.
        const int32_t index = static_cast<int32_t>(which & 1);
        const int32_t fec = static_cast<int32_t>(in.take(1));
        const int32_t bitrate = static_cast<int32_t>(in.take(4));
        if (which & 2) {
          world->onService([&] { bwm->onBwcStatistics(index, fec, bitrate); });
        } else {
          // A calculator of its own fed an arbitrary sample.
          DBA::BwCalculatorConfig config;
          // fec comes from one byte, so the remainder is 0 to 99; 250 becomes 50.
          config.maxRepair = fec % 100;
          std::unique_ptr<DBA::IBwCalculator> calc(DBA::createBwCalculator(config));
          // Lives outside the loop because time is added to, not replaced: the four samples never
          // go back in time, though two may share one.
          DBA::BwSample s;
          for (int i = 0; i < 4; ++i) {
            s.bitrate = static_cast<int32_t>(in.take(4));
            s.rateValue = static_cast<int32_t>(in.take(4));
            s.loss = takeFraction(in);
            s.e = static_cast<uint32_t>(in.take(2));
            s.rtt = static_cast<uint32_t>(in.take(4));
            s.time += in.take(2);
            s.minBitrate = static_cast<uint32_t>(in.take(4));
            s.f3 = static_cast<uint32_t>(in.take(1));
            calc->update(s);
          }
          DBA::BwcStatistics out;
          calc->getBandwidth(&out);
        }
        break;
      }
      case 5: {
        const uint64_t which = in.take(1) % 6;
        // Only five session ids, so that adds, removals and updates often meet on the same one. An
        // id may also be used before it was added or after it was removed.
        const int32_t session = static_cast<int32_t>(in.take(1) % 5);
        const uint64_t bits = in.take(1);
        world->onService([&] {
          switch (which) {
            case 0: {
              KZSERVICE::SessionMuteState m;
              m.sid = session;
              m.sType = static_cast<int32_t>(bits & 1);
              m.isAtxMute = bits & 2;
              m.isArxMute = bits & 4;
              bwm->addAudioSession(m);
              break;
            }
            case 1: bwm->removeAudioSession(session); break;
            case 2: bwm->setSessionFlag(session, bits & 1, bits & 2); break;
            case 3: bwm->setAudioMode(bits & 1); break;
            case 4: {
              KZSERVICE::ParticipantMap map;
              // The low three bits give 0 to 7 participants and the high four bits the mute value
              // they share: 0x35 makes five entries with audioMute 3. An empty map is possible.
              for (uint32_t p = 0; p < (bits & 7); ++p) map[p].audioMute = static_cast<uint8_t>(bits >> 4);
              bwm->updateAudioEPMap(session, map);
              break;
            }
            default: {
              KZSERVICE::AudioSendParamEx send;
              send.basic.localPayloadType = (bits & 1) ? 99 : 0;
              KZSERVICE::AudioRecvParamEx recv;
              bwm->updateAudioSendParam(session, send);
              bwm->updateAudioRecvParam(session, recv);
              (void)bwm->getAudioSendBandwidth(session);
              (void)bwm->getAudioRecvBandwidth(session);
              break;
            }
          }
        });
        break;
      }
      default:
        world->clock.advanceMs(in.take(1) * 10);
        world->processor.getWorkQueue()->settleTimersForTest();
        // An empty job, waited for, so that work the settled timers put on the queue ahead of it
        // is done before the next record is read.
        world->onService([] {});
        break;
    }
  }
  // Without this the manager would be destroyed on the fuzzing thread at scope exit, not on the
  // service thread where its calls run.
  world->onService([&] { bwm.reset(); });
  return 0;
}
