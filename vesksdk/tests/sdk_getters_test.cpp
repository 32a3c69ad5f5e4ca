// The host's getters called from several threads at once: each thread's
// record stays whole and valid until that thread calls the same getter
// again, whatever the other threads do meanwhile.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vesksdk/src/VeskSDKImpl.h"
#include "vesksdk/tests/SdkTestDoubles.h"

namespace sdkgetterstest {

using sdktest::sdkDoubles;

// The text gives one audioRx entry, one videoRx entry and an rtt of 40, but no rxLost. The second
// test relies on that gap: rxLost reads 0 until a later text brings the 9.
constexpr char kGettersStatistics[] =
    R"({"people":{"audioRxInfo":[{"actBw":64,"disName":"Bo","codecType":"opus"}],)"
    R"("videoRxInfo":[{"actBw":900,"disName":"Bo","codecType":"H264","resolution":"1280_720","frameRate":30}]},)"
    R"("content":{},"networkInfo":{"rtt":40}})";

class SdkGettersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdkDoubles().reset();
    sdkDoubles().cameras = {sdktest::deviceInfo(L"cam-1", L"Camera One"), sdktest::deviceInfo(L"cam-2", L"Camera Two")};
    WinNMedia::MonitorListEntry monitor;
    monitor.deviceName = "\\\\.\\DISPLAY1";
    monitor.rcMonitor = {0, 0, 1920, 1080};
    sdkDoubles().monitors = {monitor};
    // The factory goes in before startup, which builds the provider through it. The statistics
    // text can be set only after startup, since the doubles have no provider to hold it until
    // then.
    _sdk = std::make_unique<VeskSDK::VeskSDKImpl>();
    _sdk->setServiceFactoryForTest(sdktest::recordingServiceFactory());
    ASSERT_TRUE(_sdk->startup(&_host, "/tmp/vesk-getters", "127.0.0.1:1", "127.0.0.1:1", "k"));
    sdkDoubles().provider->statistics = kGettersStatistics;
  }
  void TearDown() override { _sdk.reset(); }

  std::unique_ptr<VeskSDK::VeskSDKImpl> _sdk;
  sdktest::RecordingHost _host;
};

TEST_F(SdkGettersTest, TwoThreadsReadWholeRecords) {
  // Each thread keeps its records across the other thread's calls and reads
  // them only after its own next round has begun elsewhere.
  auto reader = [this](std::vector<std::string>* faults) {
    for (int round = 0; round < 150; ++round) {
      const VeskSDK::SDKArray<VeskSDK::SDKMediaDevInfo>* cameras = _sdk->getDevList(VeskSDK::SDK_MEDIA_DEV_CAMERA);
      const VeskSDK::SDKArray<VeskSDK::SDKMonitorInfo>* monitors = _sdk->getMonitorList();
      const VeskSDK::SDKStatistics* statistics = _sdk->getStatistics();
      // The checks wait until all three getters have returned, so the camera record has to outlive
      // two calls to other getters here as well as whatever the other thread is calling. A record
      // shared between threads could be rewritten between the size check and the read of data[1].
      if (cameras->size() != 2 || std::string(cameras->data[1].name.c_str()) != "Camera Two") {
        faults->push_back("cameras in round " + std::to_string(round));
      }
      if (monitors->size() != 1 || monitors->data[0].width != 1920.0f) {
        faults->push_back("monitors in round " + std::to_string(round));
      }
      if (statistics->rtt != 40 || statistics->people.videoRx.size() != 1 ||
          std::string(statistics->people.videoRx[0].resolution.c_str()) != "1280_720") {
        faults->push_back("statistics in round " + std::to_string(round));
      }
    }
  };
  // Each thread writes to its own list of faults, so the lists need no lock. They are compared
  // after the join, on the test's own thread, and a failure then names the getter and the round.
  std::vector<std::string> first, second;
  std::thread other(reader, &second);
  reader(&first);
  other.join();
  EXPECT_EQ(first, std::vector<std::string>{});
  EXPECT_EQ(second, std::vector<std::string>{});
}

TEST_F(SdkGettersTest, AnotherThreadsCallLeavesARecordAsItWas) {
  const VeskSDK::SDKArray<VeskSDK::SDKMediaDevInfo>* mine = _sdk->getDevList(VeskSDK::SDK_MEDIA_DEV_CAMERA);
  const VeskSDK::SDKStatistics* myStatistics = _sdk->getStatistics();
  // The sources change after this thread has its two records and before the other thread reads. A
  // shared record would therefore show up below as one camera instead of two, or as an rxLost of 9
  // instead of 0.
  sdkDoubles().cameras = {sdktest::deviceInfo(L"cam-3", L"Camera Three")};
  sdkDoubles().provider->statistics = R"({"people":{},"content":{},"networkInfo":{"rxLost":9}})";
  size_t theirs = 0;
  int32_t theirRtt = 0;
  std::thread other([&] {
    theirs = _sdk->getDevList(VeskSDK::SDK_MEDIA_DEV_CAMERA)->size();
    theirRtt = _sdk->getStatistics()->rtt;
  });
  other.join();
  EXPECT_EQ(theirs, 1u);
  EXPECT_EQ(theirRtt, 40) << "a figure the text leaves out keeps the last value, whichever thread read it";
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_STREQ(mine->data[0].name.c_str(), "Camera One");
  EXPECT_EQ(myStatistics->people.audioRx.size(), 1u);
  EXPECT_EQ(myStatistics->rxLost, 0);
  // This thread's next call replaces its own record.
  EXPECT_EQ(_sdk->getDevList(VeskSDK::SDK_MEDIA_DEV_CAMERA)->size(), 1u);
  EXPECT_EQ(_sdk->getStatistics()->rxLost, 9);
}

}  // namespace sdkgetterstest
