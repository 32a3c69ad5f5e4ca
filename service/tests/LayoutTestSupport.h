#pragma once

// Shared by the layout suites: a session's resource interface answering
// from the real receive tables with a decoder capability the test sets, and
// small builders for participants, tiles and calculation inputs.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/common/ParticipantInfo.h"
#include "service/src/layout/ILayoutResourceManager.h"
#include "service/src/layout/LayoutCalcParam.h"
#include "service/src/layout/LayoutElement.h"
#include "service/tests/CapabilityTestSupport.h"

namespace KZSERVICE {
namespace layouttest {

class FakeLayoutResourceManager : public ILayoutResourceManager {
 public:
  int32_t sessionType = 0;
  VideoCapability decCap{1920, 1080, 30.0f};
  VideoCapability decCap265;
  // Handed out front first; empty answers once they are gone.
  std::vector<int32_t> freeUIResources;
  std::vector<uint32_t> uiResourceRequests;

  void getMaxDecCap(VideoCapability& cap) override { cap = decCap; }
  void getMaxDecCap265(VideoCapability& cap) override { cap = decCap265; }
  int32_t getAudioBandwidth(int32_t) override { return BandwidthTableSet::getInstance()->getAudioBandwidth(sessionType); }
  int32_t getMin(int32_t width, int32_t height, float frameRate, int32_t, int32_t tableKind) override {
    return lookupReceiveBandwidth(false, sessionType, width, height, frameRate, tableKind);
  }
  int32_t getMax(int32_t width, int32_t height, float frameRate, int32_t, int32_t tableKind) override {
    return lookupReceiveBandwidth(true, sessionType, width, height, frameRate, tableKind);
  }
  std::vector<int32_t> allocateUIResources(uint32_t ssrc) override {
    uiResourceRequests.push_back(ssrc);
    if (freeUIResources.empty()) return {};
    std::vector<int32_t> one{freeUIResources.front()};
    freeUIResources.erase(freeUIResources.begin());
    return one;
  }

  // What the tables give a format (0 for the empty one).
  int32_t min(const VideoCapability& cap, int32_t kind) { return getMin(cap.width, cap.height, cap.frameRate, 0, kind); }
  int32_t max(const VideoCapability& cap, int32_t kind) { return getMax(cap.width, cap.height, cap.frameRate, 0, kind); }
};

// The settings, tables and codec resources of a fresh process.
class LayoutTest : public captest::CapabilityTest {
 protected:
  void SetUp() override {
    captest::CapabilityTest::SetUp();
    BandwidthTableSet::createInstance();
  }
};

// Runs work on the queue and waits for it, as the service's own posts do.
inline void runOnQueue(KZPLAT::WorkQueue& queue, std::function<void()> work) {
  struct Call {
    std::function<void()> work;
    void run() { work(); }
  } call{std::move(work)};
  queue.postAndWait("&LayoutTest::run", false, &call, &Call::run);
}

inline ParticipantInfo participant(uint32_t pid, const std::string& callUri) {
  ParticipantInfo info;
  info.pid = pid;
  info.deviceId = callUri;
  info.displayName = "name" + std::to_string(pid);
  return info;
}

// A tile of participant pid with call URI "u<pid>".
inline LayoutElement tile(ILayoutResourceManager* manager, uint32_t pid) {
  LayoutElement element(manager);
  element.initFromParticipant(participant(pid, "u" + std::to_string(pid)));
  return element;
}

inline std::vector<uint32_t> pidsOf(const std::vector<LayoutElement>& tiles) {
  std::vector<uint32_t> pids;
  for (const LayoutElement& t : tiles) pids.push_back(t._pid);
  return pids;
}

// A calculation input over caller-owned elements, current layout and
// history, as a layout manager keeps them.
struct CalcInput {
  std::map<uint32_t, LayoutElement> elements;
  std::vector<LayoutElement> current;
  std::vector<uint32_t> history;
  LayoutCalcParam param;

  explicit CalcInput(uint32_t visible = 4) {
    param._visableNum = visible;
    param._streamContentEnabled = true;
    param._screenNum = 1;
    param._layoutMode = 5;
    param._elements = &elements;
  }
  LayoutElement& add(ILayoutResourceManager* manager, uint32_t pid) {
    return elements.emplace(pid, tile(manager, pid)).first->second;
  }
  const LayoutCalcParam& withCurrent() {
    param._currentLayout = &current;
    param._speakerHistory = &history;
    return param;
  }
};

}  // namespace layouttest
}  // namespace KZSERVICE
