// Signalling frames into a live stack: the input is a script of chunks, most
// of them serialized messages handed to reliable delivery as received
// payloads (which admits them into the stack), some of them local call
// operations and steps of the manual clock that fire the stack's and the
// retransmission timers. The stack, reliable delivery and a call layer that
// re-enters the stack all keep their state across the chunks of one input.
//
// Input: byte 0 holds switches (bit 0 reliable delivery on, bit 1 the call
// layer deletes calls inside their disconnected report, bit 2 it refuses
// messages without call event, bit 3 it drops an identical call from its
// new-call handler). Then chunks: one opcode byte, and for frames two length
// bytes (little endian) and the payload. A frame whose call id is "@n" gets
// the call id of stack call n, so that messages can reach the calls made.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/GanControlMsg.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanStackTimer.h"
#include "gandar/source/IGanCallBack.h"
#include "gandar/source/IGanDeliveryController.h"
#include "gandar/source/Sdp.h"
#include "google/protobuf/stubs/logging.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/WorkQueue.h"

namespace {

void fuzzStackSilence(google::protobuf::LogLevel, const char*, int, const std::string&) {}

class FuzzStackWorld : public Gandar::IGanCallBack, public Gandar::IGanDeliveryController {
 public:
  FuzzStackWorld(KZPLAT::WorkQueue* queue, uint8_t switches) : _queue(queue), _switches(switches) {
    stack.init(this, "10.0.0.5");
    stack.setUri("alice@vesk");
    stack.setDisplayName("Alice");
    stack.setSigVersion("2.1");
    stack.setEngineVersion("6");
    stack.setRetransmitEnabled((switches & 1) != 0);
  }

  void onGanStkCallStateChanged(int32_t hGanCall, int32_t state, std::string, const Gandar::Sdp* sdp,
                                const std::string&, const std::string&, const std::string&, const std::string&,
                                const std::string&) override {
    if (sdp != nullptr) (void)sdp->getSdpText();
    if (state == Gandar::STK_DISCONNECTED && (_switches & 2) != 0) {
      int32_t handle = hGanCall;
      stack.ganCallDelete(handle);
    }
  }
  bool onGanStkNotCallMsgCallBack(int32_t, Gandar::GanMsg*) override { return (_switches & 4) == 0; }
  bool onGanStkNotCallEventCallBack(int32_t, int32_t, Gandar::GanMsg* msg) override {
    return msg != nullptr && !msg->toString().empty();
  }
  bool onGanStkCheckMsgCanExecuted(int32_t, Gandar::GanMsg*, int32_t&) override { return true; }
  void onGanStkIncoming(int32_t hGanCall, const std::string&, const std::string&, const Gandar::GanUriHeader&,
                        const std::string&, bool, const std::string&, const std::string&, bool,
                        const std::string&) override {
    // Ends the previous call as the call layer does for an identical caller.
    if ((_switches & 8) != 0 && hGanCall > 0) stack.ganCallDrop(hGanCall - 1, "STATE:200");
  }
  void onSetSignalProperty(Gandar::GanMsg*) override {}
  int32_t onGanStkSendMsg(int32_t callIndex, Gandar::GanInnerMsg* msg, int32_t sigMode, uint8_t protoFlag) override {
    return mgr.sendMsg(callIndex, msg, sigMode, protoFlag);
  }
  void onGanStkLog(int32_t, int32_t, const char*, va_list) override {}
  KZPLAT::WorkQueue* getWorkQueue() override { return _queue; }
  int32_t getCallIndex(int32_t hGanCall) override { return hGanCall + 100; }

  int32_t msgSend(int32_t, const Gandar::GanBuffer& payload, const std::string&, int32_t, uint8_t) override {
    _sentBytes += payload.length();
    return 0;
  }
  int32_t getSigMode(const std::string& callId, int32_t& sigMode) override {
    return stack.getSigMode(callId, sigMode);
  }
  std::string findCallId(const std::string& localUri, const std::string& remoteUri,
                         const std::string& meetingId) override {
    return stack.findCallId(localUri, remoteUri, meetingId);
  }
  void callDrop(int32_t callIndex, const std::string&, const std::string& reason) override {
    stack.ganCallDrop(callIndex - 100, reason);
  }
  bool callManagerMsgReceived(Gandar::GanInnerMsg* msg, uint8_t protoFlag) override {
    stack.msgReceived(msg, protoFlag);
    return true;
  }
  void callManagerNetworkDisProcess() override {}
  void callManagerStartSignalStack(Gandar::UserInfo*) override {}
  void callManagerUpdateGanStack(Gandar::UserInfo*) override {}
  void callManagerRecoveryAllCalls(const std::string&) override {}

  // A received payload; a call id "@n" becomes the id of stack call n.
  void receive(const uint8_t* data, size_t size, uint8_t protoFlag) {
    if (protoFlag == 1) {
      GanProto::GanMsg record;
      if (record.ParseFromArray(data, static_cast<int>(size)) && record.sigheader().callid().size() == 2 &&
          record.sigheader().callid()[0] == '@') {
        record.mutable_sigheader()->set_callid(stack.getCallId(record.sigheader().callid()[1] - '0'));
        const std::string bytes = record.SerializeAsString();
        mgr.receiveMsg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), protoFlag);
        return;
      }
    }
    mgr.receiveMsg(data, size, protoFlag);
  }

  Gandar::GanStack stack;
  Gandar::GanRetransmitMgr mgr{this};

 private:
  KZPLAT::WorkQueue* _queue;
  uint8_t _switches;
  size_t _sentBytes = 0;
};

struct FuzzStackRig {
  FuzzStackRig() {
    KZPLAT::setLogLevel(-1);
    google::protobuf::SetLogHandler(&fuzzStackSilence);
    queue.start(1);
  }
  ~FuzzStackRig() { queue.stop(); }
  // In steps no longer than the shortest repeating interval (2 s): a
  // repeating timer that fell behind catches up one run per queue pass, and
  // such runs must not go on after the flush while this thread drives the
  // stack.
  void advance(uint64_t ms) {
    do {
      const uint64_t step = ms < 1000 ? ms : 1000;
      clock.advanceMs(step);
      queue.postAndWait("&FuzzStackRig::noop", false, this, &FuzzStackRig::noop);
      ms -= step;
    } while (ms > 0);
  }
  void noop() {}

  KZPLAT::ManualClock clock;
  KZPLAT::WorkQueue queue{"fuzz_stack"};
};

Gandar::SdpInfo fuzzStackMedia() {
  Gandar::SdpInfo sdp;
  Gandar::MediaProfile audio(0);
  audio.rtpPort = 5000;
  audio.payloads[99].payloadType = 99;
  sdp.medias = {audio};
  return sdp;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // One input here covers tens of thousands of features (stack, delivery,
  // queue and messages together); entropic scheduling would spend nearly
  // every second of a short run on its own bookkeeping for them. Off unless
  // the command line decides.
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
  static FuzzStackRig rig;
  if (size == 0) return 0;
  Gandar::GanRetransmitMgr::resetConfigForTest();
  auto world = std::make_unique<FuzzStackWorld>(&rig.queue, data[0]);
  if ((data[0] & 1) != 0) {
    KZPLAT::GenericMap cfg;
    cfg.setString("RemoteSDKConfig", R"({"enableRetransmit":"1","ganRetransmitTimer":[{"type":1,"count":2}]})");
    world->mgr.updateCfg(cfg);
  }
  world->mgr.networkChanged("", "10.0.0.5", nullptr);

  size_t pos = 1;
  while (pos < size) {
    const uint8_t op = data[pos++];
    const uint8_t arg = pos < size ? data[pos] : 0;
    switch (op & 0x0f) {
      case 0:
      case 1:
      case 2:
      case 3: {
        if (pos + 2 > size) return 0;
        size_t length = data[pos] | (static_cast<size_t>(data[pos + 1]) << 8);
        pos += 2;
        if (length > size - pos) length = size - pos;
        const uint8_t protoFlag = (op & 0x30) == 0x30 ? 3 : (op & 0x10) != 0 ? 2 : 1;
        world->receive(data + pos, length, protoFlag);
        pos += length;
        break;
      }
      case 4: {
        int32_t handle = (op & 0x10) != 0 ? arg % 4 : -1;
        Gandar::SdpInfo sdp = fuzzStackMedia();
        world->stack.ganCallMake(handle, "", "", "1001", "bob@vesk", "", "", {"b1"}, sdp, "", "", "", "",
                                 (op & 0x20) != 0, arg & 1, "", "");
        ++pos;
        break;
      }
      case 5:
        world->stack.ganCallDrop(arg % 4, (op & 0x10) != 0 ? "SIG:487" : "STATE:200");
        ++pos;
        break;
      case 6:
        // Clock steps of up to 64 s fire whatever timers fall due.
        rig.advance(static_cast<uint64_t>(arg % 65) * 1000);
        ++pos;
        break;
      case 7: {
        const int32_t handle = arg % 4;
        switch ((op >> 4) & 7) {
          case 0:
            world->stack.sendOffer(handle, Gandar::SUB_START_RECORD, "bob@vesk", nullptr, Gandar::STK_TIMER_RECORD,
                                   (arg & 0x80) != 0);
            break;
          case 1:
            world->stack.sendOffer(handle, Gandar::SUB_START_LIVE, "bob@vesk", Gandar::STK_TIMER_LIVE, "live");
            break;
          case 2:
            world->stack.sendOfferAdd(handle, Gandar::SUB_ADD, Gandar::GanUriHeader("carol@vesk"), "", "",
                                      Gandar::STK_TIMER_ADD);
            break;
          case 3:
            world->stack.sendWhiteboardIndication(handle, Gandar::SUB_WHITEBOARD_START, Gandar::STK_TIMER_WHITEBOARD,
                                                  {"wb", "on"});
            break;
          case 4:
            world->stack.ganCallReConn(handle, "bob@vesk", nullptr, "m-1");
            break;
          case 5:
            world->stack.sendMonitor(handle, {"cam-1"});
            break;
          case 6:
            world->stack.ganCallMerge(handle, (arg >> 2) % 4);
            break;
          default: {
            Gandar::SdpInfo sdp = fuzzStackMedia();
            int32_t surveillance = -1;
            world->stack.ganSurCallMake(surveillance, "cam@vesk", "", sdp);
            break;
          }
        }
        ++pos;
        break;
      }
      case 8: {
        int32_t handle = arg % 4;
        world->stack.ganCallDelete(handle);
        ++pos;
        break;
      }
      default:
        break;
    }
  }
  rig.advance(0);
  world.reset();
  // Every stack timer and retransmission timer went with its owner.
  if (rig.queue.getTimerCount() != 0) abort();
  return 0;
}
