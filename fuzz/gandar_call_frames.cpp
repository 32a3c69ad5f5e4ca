// A placed conference call, or a camera watch, fed arbitrary far-end frames
// through the controller, between host requests and steps of the manual
// clock: answers with media, early media, information, re-invite answers,
// camera answers and byes drive the call's negotiation, chain records, media
// status, cameras, timers and reconnection.
//
// Input: byte 0 holds switches (bit 0 the call is placed audio only, bit 1 in
// monitor mode, bit 2 a watch of two cameras in place of the call). Then
// chunks: one opcode byte and one argument byte; for frames (opcode 0) two
// length bytes (little endian) and a serialized message, whose empty call id
// becomes the placed call's id before it is framed and delivered.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanCallParams.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/ConfigManager.h"
#include "gandar/tests/FakeHost.h"
#include "google/protobuf/stubs/logging.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/WorkQueue.h"

namespace {

void fuzzCallSilence(google::protobuf::LogLevel, const char*, int, const std::string&) {}

struct FuzzCallRig {
  FuzzCallRig() {
    KZPLAT::setLogLevel(-1);
    google::protobuf::SetLogHandler(&fuzzCallSilence);
    queue.start(1);
  }
  ~FuzzCallRig() { queue.stop(); }
  void run(std::function<void()> fn) { queue.postAndWait("&FuzzCallRig::call", false, this, &FuzzCallRig::call, fn); }
  void call(const std::function<void()>& fn) { fn(); }
  // In steps of ten seconds, each flushed: a timer armed by one that fired
  // (a drop guarded by the stack, say) runs in a later step.
  void advance(uint64_t ms) {
    while (ms > 0) {
      const uint64_t step = ms < 10000 ? ms : 10000;
      clock.advanceMs(step);
      run([] {});
      ms -= step;
    }
  }

  KZPLAT::ManualClock clock;
  KZPLAT::WorkQueue queue{"fuzz_call"};
};

// Camera n of the watch: "devN:ent:plat:q@QRLN".
Gandar::SurvTarget fuzzCamera(int n) {
  Gandar::SurvTarget target;
  target.enterpriseID = "ent";
  target.platformID = "plat";
  target.deviceID = "dev" + std::to_string(n);
  target.quorlanID = "q";
  target.displayName = "Cam";
  return target;
}

void deliverFuzzFrame(Gandar::GanController& controller, const uint8_t* bytes, size_t length,
                      const std::string& callId, int32_t sigMode) {
  std::string payload(reinterpret_cast<const char*>(bytes), length);
  GanProto::GanMsg msg;
  if (msg.ParseFromString(payload) && msg.sigheader().callid().empty()) {
    msg.mutable_sigheader()->set_callid(callId);
    payload = msg.SerializeAsString();
  }
  std::vector<uint8_t> frame;
  Gandar::GanController::encodeBinarys(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), sigMode, 1,
                                       frame);
  auto* owned = new uint8_t[frame.size()];
  std::copy(frame.begin(), frame.end(), owned);
  int32_t size = static_cast<int32_t>(frame.size());
  controller.msgReceived(owned, &size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // One input covers tens of thousands of features (controller, call, stack,
  // delivery and queue together); entropic scheduling would spend most of a
  // short run on its own bookkeeping for them. Off unless the command line
  // decides.
  static std::vector<char*> args;
  bool given = false;
  for (int i = 0; i < *argc; ++i) {
    args.push_back((*argv)[i]);
    if (std::string((*argv)[i]).rfind("-entropic=", 0) == 0) given = true;
  }
  static char entropicOff[] = "-entropic=0";
  if (!given) args.push_back(entropicOff);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzCallRig rig;
  if (size == 0) return 0;
  const int32_t callIndex = 7;
  gandartest::FakeHost host;
  std::unique_ptr<Gandar::GanController> controller;
  std::string callId;
  const bool watching = (data[0] & 4) != 0;
  rig.run([&] {
    Gandar::ConfigManager::resetProcessValuesForTest();
    Gandar::GanRetransmitMgr::resetConfigForTest();
    controller = std::make_unique<Gandar::GanController>(nullptr);
    controller->setUICallBack(&host);
    controller->setMPCallBack(&host);
    controller->setSurCallBack(&host);
    controller->setWorkQueue(&rig.queue);
    controller->setConfigContent(R"({"uri":"alice@vesk","displayName":"Alice"})");
    controller->networkChanged("10.0.0.5");
    if (watching) {
      controller->startWatch(callIndex, {fuzzCamera(0), fuzzCamera(1)});
      GanProto::GanMsg offer;
      if (!host.frames.empty() && host.frames[0].bytes.size() > 5 &&
          offer.ParseFromArray(host.frames[0].bytes.data() + 5, static_cast<int>(host.frames[0].bytes.size() - 5))) {
        callId = offer.sigheader().callid();
      }
      return;
    }
    Gandar::MakeCallParams params;
    params.callIndex = callIndex;
    params.calleeUri = "bob@SOFT";
    params.callMode = (data[0] & 1) != 0 ? 1 : 0;
    if ((data[0] & 2) != 0) params.monitorMode = "MONITOR";
    callId = controller->callMake(params, "");
  });

  size_t pos = 1;
  while (pos + 1 < size) {
    const uint8_t op = data[pos];
    const uint8_t arg = data[pos + 1];
    pos += 2;
    switch (op % 8) {
      case 0: {
        if (pos + 2 > size) {
          pos = size;
          break;
        }
        size_t length = data[pos] | (static_cast<size_t>(data[pos + 1]) << 8);
        pos += 2;
        if (length > size - pos) length = size - pos;
        const uint8_t* frame = data + pos;
        pos += length;
        rig.run([&] { deliverFuzzFrame(*controller, frame, length, callId, watching ? 1 : 0); });
        break;
      }
      case 1:
        rig.advance(static_cast<uint64_t>(arg) * 1000);
        break;
      case 2: {
        static const char* const addresses[] = {"", "10.0.0.9", "10.0.0.5"};
        rig.run([&] { controller->networkChanged(addresses[arg % 3]); });
        break;
      }
      case 3:
        rig.run([&] { controller->getCallManager()->mute(callIndex, arg % 13, (arg & 0x10) != 0, arg >> 5, true); });
        break;
      case 4:
        rig.run([&] { controller->getCallManager()->callModeChanged(callIndex, arg % 10, arg & 1, arg & 2); });
        break;
      case 5:
        rig.run([&] {
          controller->getCallManager()->updateRoster(callIndex, {{"p1", (arg & 4) != 0 ? "DESK" : "SOFT"}});
          controller->getCallManager()->noMediaFlowTimeout(callIndex, arg & 1, (arg & 2) != 0);
        });
        break;
      case 6:
        rig.run([&] {
          if (watching) {
            if ((arg & 0x80) != 0) {
              controller->stopWatch(callIndex, {fuzzCamera(arg % 4)});
            } else {
              controller->startWatch(callIndex, {fuzzCamera(arg % 4)});
            }
            return;
          }
          const std::vector<std::string> uris{"cam" + std::to_string(arg % 4)};
          if ((arg & 0x80) != 0) {
            controller->stopMonitor(callIndex, uris);
          } else {
            controller->startMonitor(callIndex, uris);
          }
        });
        break;
      default:
        rig.run([&] { controller->callDrop(callIndex, "", "STATE:200"); });
        break;
    }
  }
  // Queued removals run before the controller goes.
  rig.run([] {});
  rig.run([&] { controller.reset(); });
  return 0;
}
