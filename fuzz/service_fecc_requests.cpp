// Arbitrary far-end camera control requests and host commands into a camera
// control manager while the clock advances. Each record starts with an
// operation byte:
//  - 0: a received request (call and session mostly this manager's, action,
//       value, timeout as four bytes each, flag)
//  - 1: a host command (command as a signed byte, angle as four bytes,
//       participant id as two)
//  - 2: the clock advances by up to 2.55 s; due timers run
//  - 3: the H.224 chain is cleared or set again
//  - 4: a new manager, with or without passthrough
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "dba/tests/DbaTestSupport.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/FECCManager.h"
#include "service/tests/ProcChainFakes.h"

namespace {

constexpr int feccFuzzCall = 4;
constexpr int feccFuzzSession = 1;

class FeccCountingListener : public KZSERVICE::IFECCListener {
 public:
  void onLocalCameraControl(int32_t, int32_t, int32_t) override { ++calls; }
  void onLocalCameraPanStop() override { ++calls; }
  void onLocalCameraTiltStop() override { ++calls; }
  void onLocalCameraZoomStop() override { ++calls; }
  void onLocalCameraMoveStop() override { ++calls; }
  void onFarEndCameraCommand(bool, int32_t, int32_t, int32_t) override { ++calls; }
  uint64_t calls = 0;
};

class FeccCountingChain : public KZSERVICE::fakechains::FakeMessage {
 public:
  bool sendFecc(uint32_t, int32_t, int32_t, int32_t) override {
    ++sent;
    return true;
  }
  uint64_t sent = 0;
};

struct FeccFuzzQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

// One clock and one service queue for the whole run: the clock must be
// installed before the queue starts.
struct FeccFuzzWorld {
  FeccFuzzWorld() {
    KZPLAT::setLogLevel(0);
    KZSERVICE::fakechains::world() = &fakes;
  }
  KZPLAT::ManualClock clock;
  KZSERVICE::fakechains::World fakes;
  KZSERVICE::KZMessageProcessor processor;

  void onService(std::function<void()> f) {
    FeccFuzzQueueCall call;
    KZPLAT_POST_AND_WAIT(*processor.getWorkQueue(), false, &call, &FeccFuzzQueueCall::run, &f);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FeccFuzzWorld* world = new FeccFuzzWorld();  // lives for the process
  dba_test::FuzzBytes in(data, size);
  FeccCountingListener listener;
  auto chain = std::make_unique<FeccCountingChain>();
  std::unique_ptr<KZSERVICE::FECCManager> manager;
  auto create = [&](bool passthrough) {
    world->onService([&] {
      manager.reset();
      manager = std::make_unique<KZSERVICE::FECCManager>(&world->processor, feccFuzzCall, feccFuzzSession,
                                                         &listener, passthrough);
      manager->setMessageChain(chain.get());
    });
  };
  create(in.take(1) & 1);

  while (!in.empty()) {
    switch (in.take(1) % 5) {
      case 0: {
        KZSERVICE::FeccRequestReceivedParam r;
        const uint64_t foreign = in.take(1);
        r.confId = (foreign & 7) == 0 ? static_cast<int32_t>(in.take(4)) : feccFuzzCall;
        r.sessionId = (foreign & 0x70) == 0 ? static_cast<int32_t>(in.take(4)) : feccFuzzSession;
        r.ssrc = static_cast<uint32_t>(in.take(4));
        r.action = static_cast<uint32_t>(in.take(4));
        r.value = static_cast<uint32_t>(in.take(4));
        r.timeout = static_cast<uint32_t>(in.take(4));
        r.flag = in.take(1) & 1;
        world->processor.postSync(KZSERVICE::makeServiceEvent(KZSERVICE::kMsgFeccRequestReceived, r), nullptr);
        break;
      }
      case 1: {
        const int command = static_cast<int8_t>(in.take(1));
        const int angle = static_cast<int>(in.take(4));
        const int pid = static_cast<int>(in.take(2));
        world->onService([&] {
          // The AV session passes host commands only while the chain is open.
          if (manager->getMessageChain()) manager->farEndHardwareControl(pid, command, angle);
        });
        break;
      }
      case 2:
        world->clock.advanceMs(in.take(1) * 10);
        world->processor.getWorkQueue()->settleTimersForTest();
        world->onService([] {});
        break;
      case 3:
        world->onService([&] {
          if (manager->getMessageChain()) {
            manager->setMessageChain(nullptr);
            chain = std::make_unique<FeccCountingChain>();  // the old one is gone, as a closed chain is
          } else {
            manager->setMessageChain(chain.get());
          }
        });
        break;
      default:
        create(in.take(1) & 1);
        break;
    }
  }
  world->onService([&] { manager.reset(); });
  return 0;
}
