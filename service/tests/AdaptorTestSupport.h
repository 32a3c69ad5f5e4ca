#pragma once

// Shared by the adaptor suites: a recording conference, a service queue on
// the manual clock with the process-wide tables and codec resources, and
// builders for rosters and session results.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/layout/LayoutManagerAdaptor.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/LayoutTestSupport.h"

namespace KZSERVICE {
namespace adaptortest {

using captest::settings;

// The conference as the adaptor sees it: every call, in order.
class RecordingConference : public ILayoutManagerAdaptorCallback {
 public:
  struct RosterRequestCall {
    int sessionId;
    McuRosterReq request;
    bool range;
    bool force;
    bool subscribe;
  };
  std::vector<std::string> calls;  // operation names in call order
  std::vector<std::pair<uint32_t, uint32_t>> expectedRanges;
  std::vector<RosterInfo> rosters;
  std::vector<RosterInfoEx> rostersEx;
  std::vector<std::pair<int, SDKLayoutResult>> sessionResults;
  std::vector<SDKLayoutResult> layoutResults;
  std::vector<std::pair<int, SessionLayoutResult>> vrxParams;
  std::vector<std::pair<int, std::vector<StreamRequest>>> streamRequests;
  std::vector<RosterRequestCall> rosterRequests;
  std::vector<int32_t> rosterNotices;
  std::vector<std::pair<int, std::vector<StreamRequest>>> expectedStreams;

  void onExpectedRecvBandwidthChanged(uint32_t min, uint32_t max) override {
    calls.push_back("onExpectedRecvBandwidthChanged");
    expectedRanges.emplace_back(min, max);
  }
  void onRosterChanged(const RosterInfo& info) override {
    calls.push_back("onRosterChanged");
    rosters.push_back(info);
  }
  void onRosterNotice(int32_t value) override {
    calls.push_back("onRosterNotice");
    rosterNotices.push_back(value);
  }
  void updateExpectedRecvStreams(int sessionId, const std::vector<StreamRequest>& streams) override {
    calls.push_back("updateExpectedRecvStreams");
    expectedStreams.emplace_back(sessionId, streams);
  }
  void onRosterExChanged(const RosterInfoEx& info) override {
    calls.push_back("onRosterExChanged");
    rostersEx.push_back(info);
  }
  void onSessionLayoutResultChanged(int sessionId, const SDKLayoutResult& result) override {
    calls.push_back("onSessionLayoutResultChanged");
    sessionResults.emplace_back(sessionId, result);
  }
  void onLayoutResultChanged(const SDKLayoutResult& result) override {
    calls.push_back("onLayoutResultChanged");
    layoutResults.push_back(result);
  }
  void onVrxParamChanged(int sessionId, const SessionLayoutResult& result) override {
    calls.push_back("onVrxParamChanged");
    vrxParams.emplace_back(sessionId, result);
  }
  void sendStreamRequest(int sessionId, const std::vector<StreamRequest>& streams) override {
    calls.push_back("sendStreamRequest");
    streamRequests.emplace_back(sessionId, streams);
  }
  void sendMcuRosterReq(int sessionId, const McuRosterReq& request, bool rangeChanged, bool forceChanged,
                        bool subscribeChanged) override {
    calls.push_back("sendMcuRosterReq");
    rosterRequests.push_back({sessionId, request, rangeChanged, forceChanged, subscribeChanged});
  }
  void clear() { *this = RecordingConference(); }
};

inline SessionMuteState sessionOf(int32_t sid, int32_t type) {
  SessionMuteState s;
  s.sid = sid;
  s.sType = type;
  return s;
}

inline ParticipantMap rosterOf(std::initializer_list<uint32_t> pids) {
  ParticipantMap map;
  uint32_t index = 0;
  for (uint32_t pid : pids) {
    map[pid] = layouttest::participant(pid, "sip:" + std::to_string(pid));
    map[pid].index = index++;
  }
  return map;
}

inline SessionRosterSummary validSummary(int32_t number) {
  SessionRosterSummary s;
  s.hasValidNum = true;
  s.participantNum = number;
  return s;
}

// A session result with one SDK element per (pid, state).
inline SessionLayoutResult resultWith(int32_t sid, std::initializer_list<std::pair<uint32_t, int32_t>> tiles) {
  SessionLayoutResult r;
  for (const auto& [pid, state] : tiles) {
    SDKLayoutElement e;
    e.sid = sid;
    e.pid = pid;
    e.layoutState = state;
    r.sdkResult.participants.push_back(e);
  }
  r.sdkResult.participantsCount = static_cast<int32_t>(r.sdkResult.participants.size());
  return r;
}

// A service queue on the manual clock with the process's tables and codec
// resources (1080p30 decoding, as system type 2 detects it), four UI
// resources and content shown as a stream. Tests build the adaptor on the
// queue; `idle` keeps the queue stopped so that timers only pile up.
class AdaptorTest : public layouttest::LayoutTest {
 protected:
  void SetUp() override {
    layouttest::LayoutTest::SetUp();
    settings().set(SettingsKey::KEY_SYS_TYPE, 2);
    settings().set(SettingsKey::streamContentEnabled, true);
    settings().set(SettingsKey::uiNeedRoster, true);
    KZServiceSettings::setLayoutMode(settings(), SettingsKey::layoutMode, 5);
    KZServiceSettings::setUIResources({101, 102, 103, 104});
    configure();
    CodecResourceManager::initInstance(nullptr, probe, [](int, int, int) {})->reloadSettings(true);
    if (!idle) queue.start(1);
  }
  void TearDown() override {
    if (!idle) onQueue([this] { adaptor.reset(); });
    adaptor.reset();
    queue.stop();
    KZServiceSettings::setUIResources({});
    CodecResourceManager::resetForTest();
    layouttest::LayoutTest::TearDown();
  }
  // Settings read when the adaptor is built; fixtures override.
  virtual void configure() {}

  void onQueue(std::function<void()> work) {
    if (idle) {
      work();
      return;
    }
    layouttest::runOnQueue(queue, std::move(work));
  }
  // Moves the clock on and lets the due timers run.
  void advance(uint64_t ms) {
    clock.advanceMs(ms);
    if (idle) return;
    queue.settleTimersForTest();
    onQueue([] {});
  }
  LayoutManagerAdaptor& lma() {
    if (!adaptor) onQueue([this] { adaptor = std::make_unique<LayoutManagerAdaptor>(7, &queue, &conference); });
    return *adaptor;
  }
  // People session 0 and content session 1 with their managers.
  void twoSessions() {
    LayoutManagerAdaptor& a = lma();
    onQueue([&] {
      a.onAVSessionCreated(sessionOf(0, 0));
      a.onAVSessionCreated(sessionOf(1, 1));
    });
  }
  void decoderParams(int32_t sid, uint32_t startSsrc) {
    onQueue([&] {
      VideoRecvParamEx param;
      param.firstStreamId = static_cast<int>(startSsrc);
      lma().updateDecoderParam(sid, param);
    });
  }

  bool idle = false;
  captest::FakeCapabilityProbe probe;
  KZPLAT::ManualClock clock;
  KZPLAT::WorkQueue queue{"KZSRV_PROC"};
  RecordingConference conference;
  std::unique_ptr<LayoutManagerAdaptor> adaptor;
};

}  // namespace adaptortest
}  // namespace KZSERVICE
