// Arbitrary surveillance requests and signalling reports into a surveillance
// manager with recording fake chains. Each record starts with an operation
// byte; texts are a length byte and that many bytes:
//  - 0, 1, 2: a start, stop or camera-control request (text)
//  - 3: the watch's media parameters, for its own call or another
//  - 4: a camera's watch state (device id text, state byte)
//  - 5: a roster of the watch (entry count, then per entry a device id text
//       and a participant id as two bytes)
//  - 6: a renderer attached or released (participant id byte, source id text)
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dba/tests/DbaTestSupport.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/RtcpWorkQueue.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/Surveillance.h"
#include "service/src/conference/SurveillanceManager.h"
#include "service/tests/ProcChainFakes.h"
#include "service/tests/ProviderTestSupport.h"
#include "service/tests/SurveillanceTestSupport.h"

namespace {

struct SurvFuzzQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

// One clock and one service queue for the whole run: the clock must be
// installed before the queues start.
struct SurvFuzzWorld {
  SurvFuzzWorld() {
    KZPLAT::setLogLevel(0);
    KZSERVICE::fakechains::world() = &fakes;
    KZNW::RtcpWorkQueue::getInstance().stop();
    clock = std::make_unique<KZPLAT::ManualClock>();
    KZNW::RtcpWorkQueue::getInstance().start();
    processor = std::make_unique<KZSERVICE::KZMessageProcessor>();
  }
  std::unique_ptr<KZPLAT::ManualClock> clock;
  KZSERVICE::fakechains::World fakes;
  std::unique_ptr<KZSERVICE::KZMessageProcessor> processor;
  KZSERVICE::providertest::CallLog log;
  KZSERVICE::providertest::RecordingListener listener{&log};

  void onService(std::function<void()> f) {
    SurvFuzzQueueCall call;
    KZPLAT_POST_AND_WAIT(*processor->getWorkQueue(), false, &call, &SurvFuzzQueueCall::run, &f);
  }
};

std::string survFuzzText(dba_test::FuzzBytes& in) {
  std::string text;
  for (uint64_t n = in.take(1); n > 0 && !in.empty(); --n) text.push_back(static_cast<char>(in.take(1)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SurvFuzzWorld* world = new SurvFuzzWorld();  // lives for the process
  dba_test::FuzzBytes in(data, size);
  KZSERVICE::survtest::RecordingSurvController controller;
  std::unique_ptr<KZSERVICE::SurveillanceManager> manager;
  world->onService([&] {
    manager = std::make_unique<KZSERVICE::SurveillanceManager>(world->processor.get(), &world->listener,
                                                               &controller, nullptr);
  });
  auto ownIndex = [&] {
    KZSERVICE::Surveillance* s = manager->getSurveillance();
    return s ? s->getCallIndex() : 0;
  };

  while (!in.empty()) {
    const uint64_t op = in.take(1) % 7;
    switch (op) {
      case 0:
      case 1:
      case 2: {
        const std::string text = survFuzzText(in);
        world->onService([&] {
          if (op == 0) {
            manager->startSurveillances(text);
            if (KZSERVICE::Surveillance* s = manager->getSurveillance()) {
              s->findAVSession(0)->procChainManager().setFactoriesForTest(
                  KZSERVICE::fakechains::fakeFactories());
            }
          } else if (op == 1) {
            manager->stopSurveillances(text);
          } else {
            manager->ptzSurvIpc(text);
          }
        });
        break;
      }
      case 3: {
        const bool foreign = in.take(1) & 1;
        KZSERVICE::survtest::SurvMediaParams media(9, 9);
        std::map<int32_t, Gandar::ProcChainParams*> params = media.map();
        world->onService([&] { manager->onSurvMediaParamReady(ownIndex() + (foreign ? 1 : 0), &params); });
        break;
      }
      case 4: {
        Gandar::SurvTarget target;
        target.deviceID = survFuzzText(in);
        const int32_t state = static_cast<int32_t>(in.take(1));
        world->onService([&] { manager->onWatchIPCStateChanged(ownIndex(), "", target, state, ""); });
        break;
      }
      case 5: {
        KZSERVICE::UdpRosterParam roster;
        for (uint64_t n = in.take(1) % 8; n > 0 && !in.empty(); --n) {
          KZSERVICE::ParticipantInfo entry;
          entry.deviceId = survFuzzText(in) + ":::@QRLN";
          entry.pid = static_cast<uint32_t>(in.take(2));
          roster.entries.push_back(entry);
        }
        world->onService([&] { roster.confId = ownIndex(); });
        world->processor->postSync(KZSERVICE::makeServiceEvent(KZSERVICE::kMsgUdpRosterReceived, roster), nullptr);
        break;
      }
      default: {
        const bool attach = in.take(1) & 1;
        KZSERVICE::VideoSinkRequestedParam sink;
        sink.pid = static_cast<int32_t>(in.take(1));
        sink.id = survFuzzText(in);
        if (attach) {
          world->processor->postSync(KZSERVICE::makeServiceEvent(KZSERVICE::kMsgVideoSinkRequested, sink), nullptr);
        } else {
          KZSERVICE::VideoSinkReleasedParam release;
          release.id = sink.id;
          world->processor->postSync(KZSERVICE::makeServiceEvent(KZSERVICE::kMsgVideoSinkReleased, release),
                                     nullptr);
        }
        break;
      }
    }
  }
  world->onService([&] { manager.reset(); });
  return 0;
}
