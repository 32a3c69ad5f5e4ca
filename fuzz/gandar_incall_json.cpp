// The server's JSON texts of a conference call: one arbitrary text read as
// the conference-management update, the far end's call-mode request, the
// annotation body of a received message and the content description of a
// received content-live offer. A text that is no JSON object must leave the
// stored state as it was.
//
// Input: byte 0 holds the call's current and previous call modes (low and
// high nibble, modulo 9) and the content-live stream bits to start from
// (bits 4-5 reused); the rest is the text.
#include <cstdint>
#include <memory>
#include <string>

#include "gandar/source/AnnotationManager.h"
#include "gandar/source/CapHelper.h"
#include "gandar/source/ContentLiveManager.h"
#include "gandar/source/GanCall.h"
#include "gandar/source/GanController.h"
#include "gandar/tests/FakeHost.h"
#include "google/protobuf/stubs/logging.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"

namespace {

void fuzzInCallSilence(google::protobuf::LogLevel, const char*, int, const std::string&) {}

// A conference call without a stack: every relay reaches the recording host
// through the process-wide controller.
struct FuzzInCallRig {
  FuzzInCallRig() {
    KZPLAT::setLogLevel(-1);
    google::protobuf::SetLogHandler(&fuzzInCallSilence);
    controller = std::make_unique<Gandar::GanController>(nullptr);
    controller->setUICallBack(&host);
    controller->setMPCallBack(&host);
  }

  gandartest::FakeHost host;
  std::unique_ptr<Gandar::GanController> controller;
};

class FuzzInCallCall : public Gandar::GanCall {
 public:
  FuzzInCallCall() : GanCall(3, "", nullptr, 0, "alice@vesk", "", "bob@SOFT") {
    callState = Gandar::CALL_STATE_CONNECTED;
  }
  void setModes(int32_t current, int32_t previous) {
    callMode = current;
    previousCallMode = previous;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzInCallRig rig;
  if (size == 0) return 0;
  rig.host.events.clear();
  rig.host.confMgmtInfos.clear();
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool isObject = KZPLAT::isJsonObjectText(text);
  FuzzInCallCall call;
  call.setModes((data[0] & 0x0f) % 9, (data[0] >> 4) % 9);

  // Conference management: an object updates and reports, anything else
  // changes and reports nothing.
  const std::string storedBefore = call.getConfMgmtInfo().toString();
  call.processConfMgmtJson(text);
  if (!isObject && (call.getConfMgmtInfo().toString() != storedBefore || !rig.host.confMgmtInfos.empty())) {
    __builtin_trap();
  }
  if (isObject && rig.host.confMgmtInfos.size() != 1) __builtin_trap();

  // The far end's call-mode request reaches the host at most once, never
  // for the mode the call has, and only for a JSON object.
  rig.host.events.clear();
  call.processCallModeNotification(text);
  const std::vector<gandartest::FakeHostEvent> asked = rig.host.named("onNeedChangeCallModeNotifcation");
  if (asked.size() > 1 || (!asked.empty() && (!isObject || asked[0].args[0] == std::to_string(call.getCallMode())))) {
    __builtin_trap();
  }

  // The annotation body of a received start notification.
  Gandar::GanMsg annotation(Gandar::NOTIFY, Gandar::SUB_ANNOTATION_START);
  Gandar::CommonInfo body;
  body.key = "annotation";
  body.value = text;
  annotation.setCommonInfo(body);
  annotation.setStatusStr("STATE:200");
  annotation.setDirection(Gandar::GanMsg::kDirectionReceived);
  bool start = false;
  std::string globalStatus = "keep";
  std::string url = "keep";
  call.getAnnotationManager().extractAnnotationInfo(&annotation, start, globalStatus, url);
  if (!isObject && (start || globalStatus != "keep" || url != "keep")) __builtin_trap();
  call.getAnnotationManager().handleMsg(&annotation);

  // The content description of a received content-live offer: only the two
  // stream bits can change.
  Gandar::ContentLiveManager& live = call.getContentLiveManager();
  Gandar::GanMsg mine(Gandar::OFFER, Gandar::SUB_CONTENTLIVE_START);
  Gandar::ContentliveInfo bits;
  bits.content = Gandar::CapHelper::audioVideoModeJson((data[0] >> 4) & 3);
  mine.setContentliveInfo(bits);
  live.extractContentLiveInfo(&mine);
  const int32_t modeBefore = live.getStreamMode();
  Gandar::GanMsg offer(Gandar::OFFER, Gandar::SUB_CONTENTLIVE_START);
  Gandar::ContentliveInfo described;
  described.content = text;
  offer.setContentliveInfo(described);
  offer.setDirection(Gandar::GanMsg::kDirectionReceived);
  live.handleMsg(&offer);
  if ((live.getStreamMode() & ~3) != 0 || (!isObject && live.getStreamMode() != modeBefore)) __builtin_trap();
  return 0;
}
