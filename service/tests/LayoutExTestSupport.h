/*
 * The fixture fills a real RosterManager on the service queue, then builds the LayoutManagerEx
 * when a test first asks for it. The layout manager reports to RecordingLayoutOwner, which stores
 * what it is told for the test to compare. Creation, the fixture's calls into both managers and
 * their destruction run as queue tasks that the test thread waits for.
 */
#pragma once

// Shared by the roster-driven layout suites: a recording owner, a roster
// manager over a people session 0 (participants 2, 4, 6, 8, 10; 10 video
// muted) and a content session 1 (participant 12), and the extended layout
// manager on the adaptor suites' service queue and manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "service/src/layoutex/LayoutManagerEx.h"
#include "service/src/prelayout/RosterManager.h"
#include "service/tests/AdaptorTestSupport.h"

namespace KZSERVICE {
namespace layoutextest {

class RecordingLayoutOwner : public ILayoutManagerExCallback {
 public:
  std::vector<std::string> calls;  // operation names in call order
  // Arguments are kept per callback, so the nth entry here belongs to the nth
  // "onExpectedRecvBandwidthChanged" in calls. The other lists pair up with their names the same
  // way.
  std::vector<std::pair<uint32_t, uint32_t>> expectedRanges;
  std::vector<SDKLayoutResult> layoutResults;
  std::vector<std::pair<int32_t, SessionLayoutResultEx>> vrxParams;
  std::vector<std::pair<int32_t, std::vector<StreamRequest>>> streamRequests;

  void onExpectedRecvBandwidthChanged(uint32_t min, uint32_t max) override {
    calls.push_back("onExpectedRecvBandwidthChanged");
    expectedRanges.emplace_back(min, max);
  }
  void onLayoutResultChanged(const SDKLayoutResult& result) override {
    calls.push_back("onLayoutResultChanged");
    layoutResults.push_back(result);
  }
  void onVrxParamChanged(int32_t sessionId, const SessionLayoutResultEx& result) override {
    calls.push_back("onVrxParamChanged");
    vrxParams.emplace_back(sessionId, result);
  }
  void sendStreamRequest(int32_t sessionId, const std::vector<StreamRequest>& streams) override {
    calls.push_back("sendStreamRequest");
    streamRequests.emplace_back(sessionId, streams);
  }
  // Empties every list at once by assigning a fresh object. The address stays the same, so the
  // layout manager's pointer remains valid.
  void clear() { *this = RecordingLayoutOwner(); }
};

class SilentRosterOwner : public IRosterManagerCallback {
 public:
  void onRosterInfoChanged(const RosterSummary&) override {}
};

// Sets just these four fields; the others keep the defaults of CustomLayoutEntry.
inline CustomLayoutEntry viewEntry(int32_t sid, uint32_t pid, uint32_t w = 640, uint32_t h = 360) {
  CustomLayoutEntry e;
  e.sid = sid;
  e.pid = pid;
  e.w = w;
  e.h = h;
  return e;
}

inline CustomLayoutInfo layoutOf(std::vector<CustomLayoutEntry> entries) {
  CustomLayoutInfo info;
  info.layoutMode = "1+N";
  info.req = std::move(entries);
  return info;
}

class LayoutExTest : public adaptortest::AdaptorTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the task below is posted to its queue.
    adaptortest::AdaptorTest::SetUp();
    onQueue([this] {
      roster = std::make_unique<RosterManager>(&queue, &rosterOwner);
      roster->updateSessions({{0, adaptortest::sessionOf(0, 0)}, {1, adaptortest::sessionOf(1, 1)}});
      ParticipantMap people;
      for (uint32_t pid = 2; pid <= 10; pid += 2) {
        people[pid] = layouttest::participant(pid, "sip:" + std::to_string(pid));
      }
      // Participant 10 already exists from the loop, so this changes the entry rather than adding
      // one.
      people[10].videoMute = 1;
      ParticipantMap content{{12, layouttest::participant(12, "sip:12")}};
      roster->onParticipantsChanged({{0, people}, {1, content}}, {}, 0);
    });
  }
  void TearDown() override {
    onQueue([this] {
      // The layout manager holds a raw pointer to the roster, so it has to go first.
      manager.reset();
      roster.reset();
    });
    adaptortest::AdaptorTest::TearDown();
  }
  LayoutManagerEx& lmx() {
    // Built on first use, so a test can still change the roster beforehand. Later calls return the
    // same object.
    if (!manager) onQueue([this] { manager = std::make_unique<LayoutManagerEx>(0, &queue, roster.get(), &owner); });
    return *manager;
  }
  // People session 0 and content session 1 with their layouts.
  void twoLayouts() {
    // Fetched before posting, so the task finds the manager already built.
    LayoutManagerEx& m = lmx();
    onQueue([&] {
      m.onAVSessionCreated(adaptortest::sessionOf(0, 0));
      m.onAVSessionCreated(adaptortest::sessionOf(1, 1));
    });
  }
  void decoderParamsEx(int32_t sid, uint32_t startSsrc) {
    onQueue([&] {
      VideoRecvParamEx param;
      param.firstStreamId = static_cast<int>(startSsrc);
      lmx().updateDecoderParam(sid, param);
    });
  }
  // Compares whole names, so a misspelt one yields 0 rather than an error.
  size_t ownerCount(const std::string& call) const {
    size_t n = 0;
    for (const std::string& c : owner.calls) n += c == call ? 1 : 0;
    return n;
  }

  // Each callback object is declared before the manager that points to it and is thus destroyed
  // after it.
  SilentRosterOwner rosterOwner;
  std::unique_ptr<RosterManager> roster;
  RecordingLayoutOwner owner;
  std::unique_ptr<LayoutManagerEx> manager;
};

}  // namespace layoutextest
}  // namespace KZSERVICE
