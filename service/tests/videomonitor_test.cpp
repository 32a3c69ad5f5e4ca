// The video monitor's status from the layout, the hold state, the no-media
// durations and the network monitor's judgement, which arrives from another
// thread and is handed over to the service queue.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/VideoMonitor.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

class MonitorTestRecordingCallback : public VideoMonitorCallBack {
 public:
  void onVideoStatusChanged(int32_t status) override {
    std::lock_guard<std::mutex> lock(_m);
    _statuses.push_back(status);
  }
  std::vector<int32_t> take() {
    std::lock_guard<std::mutex> lock(_m);
    std::vector<int32_t> out;
    out.swap(_statuses);
    return out;
  }

 private:
  std::mutex _m;
  std::vector<int32_t> _statuses;
};

struct MonitorTestQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

SDKLayoutElement monitorTestEntry(bool content, int32_t state) {
  SDKLayoutElement e;
  e.name = content ? "content" : "people";
  e.ssrc = 0x40;
  e.content = content;
  e.layoutState = state;
  return e;
}

class VideoMonitorTest : public ::testing::Test {
 public:
  ~VideoMonitorTest() override {
    if (monitor) onService([&] { monitor.reset(); });
    SDKSettingsManager::getInstance().resetDefaults();
  }
  void onService(std::function<void()> f) {
    MonitorTestQueueCall call;
    KZPLAT_POST_AND_WAIT(*processor.getWorkQueue(), false, &call, &MonitorTestQueueCall::run, &f);
  }
  void makeMonitor(int netType) {
    SDKSettingsManager::getInstance().settings().set(SettingsKey::KEY_NET_TYPE, netType);
    monitor = std::make_unique<VideoMonitor>(&callback, processor.getWorkQueue());
  }
  void layout(std::vector<SDKLayoutElement> entries) {
    onService([&] { monitor->setLayoutInfos(entries, false); });
  }

  KZPLAT::LogCapture logs;
  MonitorTestRecordingCallback callback;
  KZMessageProcessor processor;
  std::unique_ptr<VideoMonitor> monitor;
};

TEST_F(VideoMonitorTest, LayoutStatus) {
  const int32_t noBw = kLayoutStateNoBandwidth;
  const int32_t noDec = kLayoutStateNoDecoder;
  const int32_t ok = kLayoutStateReceived;
  const struct {
    std::vector<SDKLayoutElement> entries;
    int32_t status;
  } cases[] = {
      {{}, 0},
      {{monitorTestEntry(true, noDec)}, 0},
      {{monitorTestEntry(false, noDec), monitorTestEntry(true, ok)}, 2},
      {{monitorTestEntry(true, ok), monitorTestEntry(false, noDec)}, 0},
      {{monitorTestEntry(true, noBw)}, 1},
      {{monitorTestEntry(false, ok), monitorTestEntry(false, noBw), monitorTestEntry(false, noDec)}, 1},
      {{monitorTestEntry(false, noDec), monitorTestEntry(false, noBw)}, 2},
      {{monitorTestEntry(false, kLayoutStateIdle), monitorTestEntry(false, kLayoutStateNoCpuResource), monitorTestEntry(false, 42)}, 0},
  };
  for (const auto& c : cases) {
    makeMonitor(2);
    layout(c.entries);
    layout(c.entries);  // the same again reports nothing
    const std::vector<int32_t> expected = c.status ? std::vector<int32_t>{c.status} : std::vector<int32_t>{};
    EXPECT_EQ(callback.take(), expected) << c.entries.size() << " entries";
  }
  EXPECT_TRUE(logs.contains("layoutState = 4 remoteName = people"));
  EXPECT_TRUE(logs.contains("layoutState = 5 remoteName = people ssrc=64"));
  EXPECT_TRUE(logs.contains("VideoMonitor VideoStatusChanged:2"));
}

// On hold the layout counts for nothing; the hold itself re-evaluates nothing.
TEST_F(VideoMonitorTest, OnHoldReportsNothing) {
  makeMonitor(2);
  onService([&] { monitor->setOnHold(true); });
  layout({monitorTestEntry(false, kLayoutStateNoBandwidth)});
  EXPECT_TRUE(callback.take().empty());
  onService([&] { monitor->setOnHold(false); });
  EXPECT_TRUE(callback.take().empty());
  onService([&] { monitor->onVideoSinkRequested("cam", 1); });
  EXPECT_EQ(callback.take(), std::vector<int32_t>({1}));
  onService([&] { monitor->setOnHold(true); });
  layout({monitorTestEntry(false, kLayoutStateNoBandwidth)});
  EXPECT_EQ(callback.take(), std::vector<int32_t>({0}));
}

// On a network of type 1 a poor local network overrides the layout; on any
// other type the judgement counts for nothing.
TEST_F(VideoMonitorTest, PoorNetworkOnNetworkTypeOne) {
  for (const int netType : {1, 0, 2}) {
    makeMonitor(netType);
    layout({monitorTestEntry(false, kLayoutStateNoBandwidth)});
    EXPECT_EQ(callback.take(), std::vector<int32_t>({1}));
    monitor->onLocalNetworkStatusChanged(true);
    monitor->onLocalNetworkStatusChanged(true);
    onService([] {});
    monitor->onLocalNetworkStatusChanged(false);
    onService([] {});
    const std::vector<int32_t> expected = netType == 1 ? std::vector<int32_t>{5, 1} : std::vector<int32_t>{};
    EXPECT_EQ(callback.take(), expected) << netType;
    onService([&] { monitor.reset(); });
  }
}

// Status 4 needs both sessions' no-media durations beyond 5 s and no content
// shown; the bandwidth rules give nothing while no receive bandwidth is known.
TEST_F(VideoMonitorTest, NoMediaAndBandwidthRules) {
  makeMonitor(1);
  onService([&] {
    monitor->setNoMediaDuration(0, 10);
    monitor->setNoMediaDuration(0, 10);
  });
  EXPECT_TRUE(callback.take().empty());
  onService([&] { monitor->setNoMediaDuration(1, 6); });
  EXPECT_EQ(callback.take(), std::vector<int32_t>({4}));
  layout({monitorTestEntry(true, kLayoutStateReceived)});
  EXPECT_EQ(callback.take(), std::vector<int32_t>({0}));
  layout({monitorTestEntry(false, kLayoutStateReceived)});
  EXPECT_EQ(callback.take(), std::vector<int32_t>({4}));
  onService([&] { monitor->setNoMediaDuration(1, 0); });
  EXPECT_EQ(callback.take(), std::vector<int32_t>({0}));

  StreamRequest request;
  request.kbps = 500;
  onService([&] {
    monitor->setStreamRequests({request});
    monitor->setTotalTxBw(10);
    monitor->setTxExpectBw(100000);
    monitor->onVideoSinkRequested("cam", 0);
  });
  EXPECT_TRUE(callback.take().empty());
}

// The receive-side inputs the AV session feeds: a receive rate under a fifth
// of the expected one lacks bandwidth; above four fifths, five low scores in
// a row (not four, and not after a good score) mean a low score.
TEST_F(VideoMonitorTest, ReceiveBandwidthAndScoreInputs) {
  makeMonitor(0);
  StreamRequest request;
  request.kbps = 500;
  layout({monitorTestEntry(false, kLayoutStateReceived)});
  onService([&] {
    monitor->setStreamRequests({request});
    monitor->setRxExpectBw(100000);
    monitor->setTotalRxBw(10000);
    monitor->onVideoSinkRequested("cam", 0);
  });
  EXPECT_EQ(callback.take(), std::vector<int32_t>({1}));
  onService([&] {
    monitor->setTotalRxBw(90000);
    for (int i = 0; i < 4; ++i) monitor->setVideoScore(24);
    monitor->setVideoScore(25);
    for (int i = 0; i < 4; ++i) monitor->setVideoScore(10);
    monitor->onVideoSinkRequested("cam", 0);
  });
  EXPECT_EQ(callback.take(), std::vector<int32_t>({0}));
  onService([&] {
    monitor->setVideoScore(10);
    monitor->onVideoSinkRequested("cam", 0);
  });
  EXPECT_EQ(callback.take(), std::vector<int32_t>({3}));
  // The network type the host reports later replaces the configured one.
  onService([&] {
    monitor->setNetType(1);
    monitor->onLocalNetworkStatusChanged(true);
  });
  onService([] {});
  EXPECT_EQ(callback.take(), std::vector<int32_t>({5}));
}

// The layout's unbounded wish against what it asked: a participant asked at
// a smaller resolution or a lower frame rate than wanted lacks bandwidth;
// one asked as wanted, or not asked at all, does not change the status.
TEST_F(VideoMonitorTest, StreamsAskedSmallerThanExpectedLackBandwidth) {
  makeMonitor(0);
  auto stream = [](uint32_t pid, int32_t resolution, int32_t frameRate) {
    StreamRequest request;
    request.pid = pid;
    request.kbps = 300;
    request.levels.push_back({resolution, frameRate, 106});
    return request;
  };
  const std::vector<StreamRequest> wanted{stream(2, 4, 6), stream(3, 3, 6)};
  layout({monitorTestEntry(false, kLayoutStateReceived), monitorTestEntry(false, kLayoutStateReceived)});
  const struct {
    const char* name;
    std::vector<StreamRequest> asked;
    int32_t status;
  } cases[] = {
      {"as wanted", {stream(2, 4, 6), stream(3, 3, 6)}, 0},
      {"smaller picture", {stream(2, 3, 6), stream(3, 3, 6)}, 1},
      {"lower frame rate", {stream(2, 4, 6), stream(3, 3, 4)}, 1},
      {"one participant not asked", {stream(2, 4, 6)}, 0},
  };
  int32_t status = 0;
  for (const auto& c : cases) {
    onService([&] {
      monitor->setStreamRequests(c.asked);
      monitor->setExpectedRecvStreams(wanted);
    });
    const std::vector<int32_t> reported = callback.take();
    if (!reported.empty()) status = reported.back();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_LE(reported.size(), 1u) << c.name;
  }
}

// Judgements from another thread while the service thread feeds layouts: the
// status ends as the last judgement says (TSan: no shared state touched off
// the service thread).
TEST_F(VideoMonitorTest, NotificationsFromAnotherThread) {
  makeMonitor(1);
  std::thread netmonitor([&] {
    for (int i = 0; i < 200; ++i) monitor->onLocalNetworkStatusChanged(i % 2 == 0);
  });
  for (int i = 0; i < 50; ++i) {
    layout({monitorTestEntry(false, i % 2 ? kLayoutStateNoBandwidth : kLayoutStateReceived)});
  }
  netmonitor.join();
  onService([] {});
  std::vector<int32_t> statuses = callback.take();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), 1);  // last layout lacks bandwidth, last judgement good
  for (size_t i = 1; i < statuses.size(); ++i) EXPECT_NE(statuses[i], statuses[i - 1]);
}

// A judgement still queued when the monitor goes (on the service thread,
// as its owner destroys it) is dropped with it.
TEST_F(VideoMonitorTest, DestructionDropsAQueuedNotification) {
  makeMonitor(1);
  onService([&] {
    std::thread netmonitor([&] { monitor->onLocalNetworkStatusChanged(true); });
    netmonitor.join();
    monitor.reset();
  });
  onService([] {});
  EXPECT_TRUE(callback.take().empty());
}

}  // namespace
}  // namespace KZSERVICE
