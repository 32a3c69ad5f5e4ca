/*
 * Stands in for both neighbours of the pre-layout code and builds its inputs. The builders turn a
 * few numbers into rosters and view requests, feedRoster pushes a roster into a RosterManager, and
 * the two recorders collect what the code under test calls back. The recorders have no lock, so
 * the calls and the checks have to be on one thread or be ordered by the test. A clear() between
 * two steps leaves just the second step's calls to compare.
 */
#pragma once

// Shared by the pre-layout suites: a recording pre-layout manager as the
// runners see it, a recording conference as the pre-layout manager sees
// it, roster builders, view-request builders, and the extended layout
// suites' queue, clock, roster manager and layout manager.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "service/src/prelayout/PreLayoutManager.h"
#include "service/src/prelayout/PreLayoutRunnerBase.h"
#include "service/tests/LayoutExTestSupport.h"

namespace KZSERVICE {
namespace prelayouttest {

// withMap keeps the two range calls apart: without it, a call with an empty map would equal a call
// that has no map.
struct RosterRequest {
  int32_t start;
  int32_t length;
  bool withMap;
  SessionCallUriMap map;
  bool operator==(const RosterRequest& o) const {
    return start == o.start && length == o.length && withMap == o.withMap && map == o.map;
  }
};

// The pre-layout manager as the runners see it. Session 1 is content.
class RecordingRunnerOwner : public IPreLayoutRunnerCallback {
 public:
  std::vector<RosterRequest> ranges;  // both range forms, in call order
  std::vector<SessionCallUriMap> subscriptions;

  void onRosterRequested(int32_t start, int32_t length, const SessionCallUriMap& map) override {
    ranges.push_back({start, length, true, map});
  }
  void onRosterRequested(int32_t start, int32_t length) override { ranges.push_back({start, length, false, {}}); }
  void onRosterSubscribed(const SessionCallUriMap& map) override { subscriptions.push_back(map); }
  int32_t getSessionType(int32_t sessionId) override { return sessionId == 1 ? 1 : 0; }
  // Assigning a fresh object empties each list, and a field added later is covered without a
  // change here.
  void clear() { *this = RecordingRunnerOwner(); }
};

// The conference as the pre-layout manager sees it: every call, in order.
class RecordingPreLayoutConference : public IPreLayoutManagerCallback {
 public:
  struct RosterReqCall {
    int32_t sessionId;
    McuRosterReq request;
    bool range;
    bool force;
    bool subscribe;
  };
  // The names give the order across all kinds of call, while the arguments are in the lists below,
  // each in its own order. The third "onConfInfoChanged" in calls thus belongs to confInfos[2].
  std::vector<std::string> calls;
  std::vector<UILayoutResult> results;
  std::vector<ConfInfo> confInfos;
  std::vector<std::pair<int32_t, std::vector<StreamRequest>>> streamRequests;
  std::vector<RosterReqCall> rosterRequests;
  std::vector<std::pair<int32_t, SessionLayoutResultEx>> vrxParams;

  void onVideoStreamChanged(const UILayoutResult& result) override {
    calls.push_back("onVideoStreamChanged");
    results.push_back(result);
  }
  void onConfInfoChanged(const ConfInfo& info) override {
    calls.push_back("onConfInfoChanged");
    confInfos.push_back(info);
  }
  void sendStreamRequest(int32_t sessionId, const std::vector<StreamRequest>& streams) override {
    calls.push_back("sendStreamRequest");
    streamRequests.emplace_back(sessionId, streams);
  }
  void sendMcuRosterReq(int32_t sessionId, const McuRosterReq& request, bool range, bool force,
                        bool subscribe) override {
    calls.push_back("sendMcuRosterReq");
    rosterRequests.push_back({sessionId, request, range, force, subscribe});
  }
  // This call and the next leave only their names: a test can check that they came and when, but
  // not with which values.
  void sendDbaParam(uint32_t, uint16_t) override { calls.push_back("sendDbaParam"); }
  void onExpectedRecvBandwidthChanged(uint32_t, uint32_t) override { calls.push_back("onExpectedRecvBandwidthChanged"); }
  void onVrxParamChanged(int32_t sessionId, const SessionLayoutResultEx& result) override {
    calls.push_back("onVrxParamChanged");
    vrxParams.emplace_back(sessionId, result);
  }
  // The match is exact, so a misspelt name gives 0 just like a call that did not come.
  size_t count(const std::string& call) const {
    size_t n = 0;
    for (const std::string& c : calls) n += c == call ? 1 : 0;
    return n;
  }
  void clear() { *this = RecordingPreLayoutConference(); }
};

// People with pids 2, 4, ... (call URI "sip:<pid>", roster index 0, 1, ...).
inline ParticipantMap peopleRoster(uint32_t count, uint32_t firstIndex = 0) {
  ParticipantMap map;
  for (uint32_t i = 0; i < count; ++i) {
    // For count 2 and firstIndex 3 this gives pid 8 with index 3 and pid 10 with index 4. Pids
    // made here are even, so a test can use an odd one for somebody outside the roster without a
    // clash.
    const uint32_t pid = 2 * (firstIndex + i) + 2;
    map[pid] = layouttest::participant(pid, "sip:" + std::to_string(pid));
    map[pid].index = firstIndex + i;
  }
  return map;
}

// People session 0 with `total` endpoints besides the own one, content
// session 1.
inline void feedRoster(RosterManager& roster, const ParticipantMap& people, int32_t total,
                       const ParticipantMap& content = {}) {
  RosterManager::EndpointStates states;
  // total may be larger than people.size(), which describes a roster of which just a part was
  // delivered: peopleRoster(10) with total 50 gives ten entries and a count of 51. For content the
  // count is the size of the map.
  states[0].total = total + 1;
  states[1].total = static_cast<int32_t>(content.size());
  roster.onParticipantsChanged({{0, people}, {1, content}}, states, 1);
}

inline UIViewBasicInfo view(int32_t resolution = 2, int32_t quality = 1) {
  UIViewBasicInfo v;
  v.resolution = resolution;
  v.quality = quality;
  return v;
}

inline UICommonReqElement commonView(int32_t sid = 0, const std::string& callUri = "") {
  UICommonReqElement e;
  e.sid = sid;
  e.callUri = callUri;
  e.uiSubViewInfo = view();
  return e;
}

inline UILayoutReq normalRequest(size_t freeViews) {
  UILayoutReq req;
  // The views are equal copies with session 0 and no call URI, so none names a person. layoutMode
  // keeps its default, unlike in autoPollingRequest.
  req.commonReq.reqList.assign(freeViews, commonView());
  return req;
}

inline UILayoutReq autoPollingRequest(size_t polledViews, int32_t command = 0, int32_t interval = 1000,
                                      std::vector<std::string> callUris = {}) {
  UILayoutReq req;
  // Mode 1 goes with the autoPolling part filled below; commonReq stays as constructed. The number
  // of views and the number of call URIs are independent, so a test can poll more people than
  // there are views.
  req.layoutMode = 1;
  req.autoPolling.pollingCommand = command;
  req.autoPolling.pollingInterval = interval;
  req.autoPolling.reqList.assign(polledViews, view());
  req.autoPolling.pollingCallUriList = std::move(callUris);
  return req;
}

inline std::vector<uint32_t> entryPids(const std::vector<CustomLayoutEntry>& entries) {
  std::vector<uint32_t> pids;
  // Order and repeats are kept, so comparing the result checks the placement as well as who is
  // there.
  for (const CustomLayoutEntry& e : entries) pids.push_back(e.pid);
  return pids;
}

}  // namespace prelayouttest
}  // namespace KZSERVICE
