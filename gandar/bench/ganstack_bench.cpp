// Signalling messages per second through the whole receive-and-answer road:
// payload parse and admission by reliable delivery, matching and dispatch by
// the stack, the call layer's answer built by the stack call, and its
// serialisation by reliable delivery; beside the raw protocol-buffer parse
// of the same request and serialisation of the same answer record, which is
// the floor under the road. Log lines are filtered (level -1) in both, so the
// figures show the work, not the log formatting.
//
// Release build on this machine (shared, load average about 40), a 200-byte
// information request: the road about 4.1 us per message (some 246,000
// messages per second), the raw parse and answer 0.87 us (1.15 million per
// second). Besides the parse, the road serialises the request again for the
// call's last-received copy and the answer twice (the call's
// last-sent copy and the wire).

#include <benchmark/benchmark.h>

#include <cstdarg>
#include <memory>
#include <string>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/IGanCallBack.h"
#include "gandar/source/IGanDeliveryController.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/Log.h"

namespace {

using namespace Gandar;

// A call layer that answers every in-call request of the far end.
class BenchCallLayer : public IGanCallBack, public IGanDeliveryController {
 public:
  BenchCallLayer() {
    stack.init(this, "10.0.0.5");
    stack.setUri("alice@vesk");
    stack.setEngineVersion("6");
  }

  void onGanStkCallStateChanged(int32_t, int32_t, std::string, const Sdp*, const std::string&, const std::string&,
                                const std::string&, const std::string&, const std::string&) override {}
  bool onGanStkNotCallMsgCallBack(int32_t hGanCall, GanMsg* msg) override {
    if (msg->getDirection() == GanMsg::kDirectionReceived) {
      stack.sendAnswer(hGanCall, msg->getSubType(), msg->getFrom().uri, "STATE:200", nullptr);
    }
    return true;
  }
  bool onGanStkNotCallEventCallBack(int32_t, int32_t, GanMsg*) override { return true; }
  bool onGanStkCheckMsgCanExecuted(int32_t, GanMsg*, int32_t&) override { return true; }
  void onGanStkIncoming(int32_t, const std::string&, const std::string&, const GanUriHeader&, const std::string&,
                        bool, const std::string&, const std::string&, bool, const std::string&) override {}
  void onSetSignalProperty(GanMsg*) override {}
  int32_t onGanStkSendMsg(int32_t callIndex, GanInnerMsg* msg, int32_t sigMode, uint8_t protoFlag) override {
    return mgr.sendMsg(callIndex, msg, sigMode, protoFlag);
  }
  void onGanStkLog(int32_t, int32_t, const char*, va_list) override {}
  KZPLAT::WorkQueue* getWorkQueue() override { return nullptr; }
  int32_t getCallIndex(int32_t hGanCall) override { return hGanCall + 1; }

  int32_t msgSend(int32_t, const GanBuffer& payload, const std::string&, int32_t, uint8_t) override {
    sentBytes += payload.length();
    ++sent;
    return 0;
  }
  int32_t getSigMode(const std::string& callId, int32_t& sigMode) override {
    return stack.getSigMode(callId, sigMode);
  }
  std::string findCallId(const std::string& l, const std::string& r, const std::string& m) override {
    return stack.findCallId(l, r, m);
  }
  void callDrop(int32_t, const std::string&, const std::string&) override {}
  bool callManagerMsgReceived(GanInnerMsg* msg, uint8_t protoFlag) override {
    stack.msgReceived(msg, protoFlag);
    return true;
  }
  void callManagerNetworkDisProcess() override {}
  void callManagerStartSignalStack(UserInfo*) override {}
  void callManagerUpdateGanStack(UserInfo*) override {}
  void callManagerRecoveryAllCalls(const std::string&) override {}

  GanStack stack;
  GanRetransmitMgr mgr{this};
  size_t sentBytes = 0;
  int64_t sent = 0;
};

// An in-call request of the far end: an information offer with a body,
// addressed to the call `callId`.
std::string benchRequest(const std::string& callId) {
  GanstkCall far(0, nullptr);
  far.setCallId(callId);
  far.setLocalUri(GanUriHeader("bob@vesk"));
  far.setMeetingId("meeting-0123456789");
  far.setVc("vc-42");
  std::unique_ptr<GanMsg> msg = far.makeNotify(SUB_INFO, "alice@vesk", "STATE:200", nullptr);
  msg->setCommonInfo({"chat", std::string(120, 'x')});
  const GanBuffer bytes = msg->buildProtoMsg();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length());
}

void BM_StackReceiveAndAnswer(benchmark::State& state) {
  KZPLAT::setLogLevel(-1);
  BenchCallLayer layer;
  int32_t handle = -1;
  SdpInfo sdp;
  layer.stack.ganCallMake(handle, "", "", "", "bob@vesk", "", "", {}, sdp, "", "", "", "", false, 0, "", "");
  const std::string request = benchRequest(layer.stack.getCallId(handle));
  const auto* data = reinterpret_cast<const uint8_t*>(request.data());
  const int64_t before = layer.sent;
  for (auto _ : state) {
    layer.mgr.receiveMsg(data, request.size(), 1);
  }
  if (layer.sent - before != state.iterations()) state.SkipWithError("not every request was answered");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.size()));
  KZPLAT::setLogLevel(3);
}
BENCHMARK(BM_StackReceiveAndAnswer);

void BM_RawProtobufParseAndAnswer(benchmark::State& state) {
  const std::string request = benchRequest("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  GanProto::GanMsg parsed;
  GanProto::GanMsg answer;
  std::string out;
  for (auto _ : state) {
    parsed.ParseFromString(request);
    // The answer record: the request's header with method and parties turned.
    answer.Clear();
    GanProto::Headers* header = answer.mutable_sigheader();
    header->set_methodtype(GanProto::ANSWER);
    header->set_subtype(parsed.sigheader().subtype());
    header->mutable_from()->set_uri(parsed.sigheader().to().uri());
    header->mutable_to()->set_uri(parsed.sigheader().from().uri());
    header->set_callid(parsed.sigheader().callid());
    header->set_sequence(parsed.sigheader().sequence());
    header->set_meetingid(parsed.sigheader().meetingid());
    header->set_statusstr("STATE:200");
    answer.SerializeToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_RawProtobufParseAndAnswer);

}  // namespace
