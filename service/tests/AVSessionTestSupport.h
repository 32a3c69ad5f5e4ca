#pragma once

// Shared pieces of the AV session and AV session manager tests: the service
// queue on a manual clock, the recording fake chains, loopback RTCP ports,
// chain records, a recording owner, listener and kMsgVTXStatusChange
// subscriber.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/RtcpWorkQueue.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/AVSession.h"
#include "service/src/util/ParamEx.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/tests/ProcChainFakes.h"
#include "service/tests/ProviderTestSupport.h"

namespace KZSERVICE {
namespace avstest {

using Calls = std::vector<std::string>;

struct QueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

// The local RTCP port is left to the system: a fixed one may be taken by
// another process meanwhile, and the socket factory's bind retry waits on
// the (manual) clock.
struct Ports {
  uint16_t local = 0;
  uint16_t peer = KZPLAT::test::freeUdpPort();
};

inline KZME::BasicParam basicOf(const Ports& ports, int rate, bool ice = false) {
  KZME::BasicParam basic;
  basic.name = "avs";
  basic.localIp = "127.0.0.1";
  basic.localRtcpPort = ports.local;
  basic.remoteIp = "127.0.0.1";
  basic.remoteRtcpPort = ports.peer;
  basic.cidEnable = false;
  basic.rtpSampleRate = rate;
  basic.ice = ice;
  return basic;
}

inline std::shared_ptr<AudioSendParamEx> atxRecord(const Ports& ports) {
  auto p = std::make_shared<AudioSendParamEx>();
  p->basic = basicOf(ports, 48000);
  return p;
}
inline std::shared_ptr<AudioRecvParamEx> arxRecord(const Ports& ports, bool ice = false) {
  auto p = std::make_shared<AudioRecvParamEx>();
  p->basic = basicOf(ports, 1000, ice);
  return p;
}
inline std::shared_ptr<VideoSendParamEx> vtxRecord(const Ports& ports, std::vector<int> ids = {}, bool ice = false) {
  auto p = std::make_shared<VideoSendParamEx>();
  p->basic = basicOf(ports, 90000, ice);
  for (int id : ids) {
    KZME::VideoSendStreamParam stream;
    stream.streamId = id;
    stream.width = static_cast<uint16_t>(320 * (p->streams.size() + 1));
    stream.height = static_cast<uint16_t>(180 * (p->streams.size() + 1));
    stream.layers.push_back(KZME::VideoSendLayerParam{7.5f, 100000});
    stream.layers.push_back(KZME::VideoSendLayerParam{15.9f, 200000});
    p->streams.push_back(stream);
  }
  return p;
}
inline std::shared_ptr<VideoRecvParamEx> vrxRecord(const Ports& ports, bool mute = false) {
  auto p = std::make_shared<VideoRecvParamEx>();
  p->basic = basicOf(ports, 1000);
  p->mute = mute;
  return p;
}
inline std::shared_ptr<H224ParamEx> h224Record() { return std::make_shared<H224ParamEx>(); }

inline AVSessionParam sessionParam(int sid, int sType, bool vrxMute = false) {
  AVSessionParam param;
  param.sid = sid;
  param.sType = sType;
  param.isVrxMute = vrxMute;
  return param;
}

// Whether expected appears in calls in this order (other calls between).
inline bool inOrder(const Calls& calls, const Calls& expected) {
  size_t next = 0;
  for (const std::string& call : calls) {
    if (next < expected.size() && call == expected[next]) ++next;
  }
  return next == expected.size();
}

inline size_t countOf(const Calls& calls, const std::string& call) {
  size_t n = 0;
  for (const std::string& c : calls) n += c == call ? 1 : 0;
  return n;
}

class RecordingOwner : public IAVSessionCallback {
 public:
  void onMaxRxCapRestriction(int32_t, int32_t, int32_t, int32_t) override {}
  void onProcChainStateChanged(AVSession*, int32_t procId, bool started) override {
    events.push_back(std::to_string(procId) + (started ? "+" : "-"));
  }
  void retryProbe() override { ++retries; }

  std::vector<std::string> events;
  int retries = 0;
};

// The provider tests' listener (every other slot empty), keeping the video
// statuses.
class RecordingListener : public providertest::RecordingListener {
 public:
  RecordingListener() : providertest::RecordingListener(&_calls) {}
  void onVideoStatusChange(uint32_t status) override { statuses.push_back(static_cast<int32_t>(status)); }
  std::vector<int32_t> statuses;

 private:
  providertest::CallLog _calls;
};

// kMsgVTXStatusChange as the provider reads it, on "KZSRV_PROC".
class VtxStatusRecorder {
 public:
  void handle(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    VTXStatusChangeParam record;
    if (!event.args.getParam(kMsgVTXStatusChange, &record)) return;
    std::string text = std::to_string(record.procId) + "/" + std::to_string(record.sid) + ":";
    for (const KZPLAT::GenericMap& stream : record.streams) {
      text += "[" + std::to_string(stream.getInteger("width")) + "x" + std::to_string(stream.getInteger("height")) +
              "@" + std::to_string(stream.getInteger("frameRate")) + "]";
    }
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(text);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }

 private:
  std::mutex m;
  std::vector<std::string> seen;
};

// The service queue on a manual clock, with the fake chain world installed.
class ServiceFixture : public ::testing::Test {
 public:
  ServiceFixture() {
    KZNW::RtcpWorkQueue::getInstance().stop();
    clock.emplace();
    KZNW::RtcpWorkQueue::getInstance().start();
    fakechains::world() = &fakes;
    processor = std::make_unique<KZMessageProcessor>();
    processor->registerHandler(&vtxStatus, kMsgVTXStatusChange, &VtxStatusRecorder::handle);
  }
  ~ServiceFixture() override {
    processor.reset();
    fakechains::world() = nullptr;
    SDKSettingsManager::getInstance().resetDefaults();
    KZNW::RtcpWorkQueue::getInstance().stop();
    clock.reset();
    KZNW::RtcpWorkQueue::getInstance().start();
  }

  void onService(std::function<void()> f) {
    QueueCall call;
    KZPLAT_POST_AND_WAIT(*processor->getWorkQueue(), false, &call, &QueueCall::run, &f);
  }
  // Lets the events posted so far run.
  void settle() { onService([] {}); }

  std::optional<KZPLAT::ManualClock> clock;
  KZPLAT::LogCapture logs;
  fakechains::World fakes;
  Ports audio;
  Ports video;
  VtxStatusRecorder vtxStatus;
  std::unique_ptr<KZMessageProcessor> processor;
};

}  // namespace avstest
}  // namespace KZSERVICE
