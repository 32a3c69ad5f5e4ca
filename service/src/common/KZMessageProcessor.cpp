#include "service/src/common/KZMessageProcessor.h"

#include <cstring>

#include "kzplat/src/Log.h"

namespace KZSERVICE {
namespace {

const char kMpTag[] = "KZSRV";
// Posted many times a second; their normal posts write no line. An RTCP
// report arrives for every stream a host receives, about ten a second in an
// 8-party call.
const char* const kMpQuietEvents[] = {"kMsgMicOutEnergyReport", "kMsgRtcpReportReceived"};

bool isQuietEvent(const char* name) {
  for (const char* quiet : kMpQuietEvents) {
    if (std::strcmp(name, quiet) == 0) return true;
  }
  return false;
}

}  // namespace

KZMessageProcessor::KZMessageProcessor() : _workQueue("KZSRV_PROC") {
  _workQueue.start(1);
  // Media-side events (device requests, howling, microphone energy) share
  // this thread with call signalling.
  _workQueue.enableRealtime(true, true);
}

KZMessageProcessor::~KZMessageProcessor() {
  _workQueue.stop();
  // Members go in reverse order: hub, queue, then the handles still
  // subscribed (a component that never unsubscribed).
}

bool KZMessageProcessor::post(KZPLAT::Event event, KZPLAT::EvtArgument* extra) {
  return publish(event, extra, false, false, "AN");
}

bool KZMessageProcessor::postUrgent(KZPLAT::Event event, KZPLAT::EvtArgument* extra) {
  return publish(event, extra, true, false, "AH");
}

bool KZMessageProcessor::postSync(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra) {
  return publish(event, extra, false, true, "SN");
}

bool KZMessageProcessor::publish(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra, bool urgent, bool wait,
                                 const char* mode) {
  // Task names are static texts; event names are process-lifetime constants.
  const char* name = event.getName() ? event.getName() : "";
  int32_t id;
  if (wait) {
    id = _workQueue.postAndWait(name, urgent, &_eventHub, &KZPLAT::EventHub::dispatch, event, extra);
  } else {
    id = _workQueue.post(name, urgent, &_eventHub, &KZPLAT::EventHub::dispatch, event, extra);
  }
  checkPending();
  if (urgent || wait || !isQuietEvent(name)) {
    KZPLAT::log(kMpTag, KZPLAT::kLogDebug, "KZSRV_PROC: SKD %s (%s), id=%ld", name, mode, static_cast<long>(id));
  }
  return true;
}

void KZMessageProcessor::checkPending() {
  const int pending = _workQueue.getPendingCount();
  if (pending > kPendingWarnCount) {
    KZPLAT::log(kMpTag, KZPLAT::kLogDebug, "KZSRV_PROC: pending msg (%d)", pending);
  }
}

void KZMessageProcessor::unregisterHandlers(void* object) {
  for (auto& [name, handles] : _handles) {
    for (size_t i = 0; i < handles.size();) {
      if (handles[i]->getObject() != object) {
        ++i;
        continue;
      }
      // removeHandler waits for a call of the handle running on another
      // thread, so deleting it afterwards is safe; a call on this thread is
      // the handler itself, which no longer touches its handle.
      std::unique_ptr<SDKMessageHandlerAbstract> gone = std::move(handles[i]);
      handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(i));
      _eventHub.removeHandler(name.c_str(), gone.get());
    }
  }
}

void KZMessageProcessor::logSlowHandler(uint64_t elapsedMs, const char* eventName, const std::string& function) {
  KZPLAT::log(kMpTag, KZPLAT::kLogDebug, "KZSRV_PROC: proctime=%llu, msg=%s, func=%s",
              static_cast<unsigned long long>(elapsedMs), eventName ? eventName : "", function.c_str());
}

}  // namespace KZSERVICE
