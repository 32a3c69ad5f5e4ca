// The conference server's bulk roster reaching the host: a real conference
// on its own "KZSRV_PROC" reports to the SDK object, which hands the host
// its change record from "VeskSDk".

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Event.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/CallInfo.h"
#include "service/src/conference/Conference.h"
#include "service/tests/CapabilityTestSupport.h"
#include "vesksdk/src/VeskSDKImpl.h"
#include "vesksdk/tests/SdkTestDoubles.h"

namespace sdkrostertest {

using sdktest::sdkDoubles;

// Notes the thread of every roster and login report.
class ThreadNotingHost : public sdktest::RecordingHost {
 public:
  // The thread is noted before the base class runs, and the base writes its journal line last.
  // Once a test can see that line, the matching thread id is already in the vector.
  void onRosterChanged(const VeskSDK::SDKRosterInfo* info) override {
    note(&rosterThreads);
    RecordingHost::onRosterChanged(info);
  }
  void onLoginStateChanged(int32_t state, int32_t error, const VeskSDK::SDKLoginInfo* info) override {
    note(&loginThreads);
    RecordingHost::onLoginStateChanged(state, error, info);
  }
  // note() fills these under the lock but the test reads them without it, so they may be read only
  // after settleSdkQueue(), when no report is still running.
  std::vector<std::thread::id> rosterThreads, loginThreads;

 private:
  void note(std::vector<std::thread::id>* to) {
    std::lock_guard<std::mutex> lock(_mutex);
    to->push_back(std::this_thread::get_id());
  }
  std::mutex _mutex;
};

class SdkBulkRosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdkDoubles().reset();
    KZSERVICE::captest::resetCapabilityWorld();
    KZSERVICE::captest::setUpCallResources(_probe);
    _sdk = std::make_unique<VeskSDK::VeskSDKImpl>();
    // Must come before startup(), so that the SDK object gets the recording service. The real
    // Conference under test is built below by the fixture, on its own processor.
    _sdk->setServiceFactoryForTest(sdktest::recordingServiceFactory());
    // A failed assertion leaves SetUp() here with _processor still null, which is why TearDown()
    // tests it before using the queue.
    ASSERT_TRUE(_sdk->startup(&_host, "/tmp/vesk-roster", "127.0.0.1:1", "127.0.0.1:1", "k"));
    _processor = std::make_unique<KZSERVICE::KZMessageProcessor>();
    onService([this] {
      // The conference is created on the processor's own queue, where its events are handled too.
      // Its id 7 is the confId that bulk() sends.
      _conference = std::make_unique<KZSERVICE::Conference>(7, _processor.get(), _sdk.get(), nullptr);
      KZSERVICE::CallInfo info;
      // This address marks the local endpoint: the entry with the same uri in a roster is left out
      // of what the host receives.
      info.localUri = "me@vesk";
      _conference->setCallInfo(info);
    });
  }
  void TearDown() override {
    if (_processor) {
      // The conference holds raw pointers to the processor and the SDK object, so it goes first,
      // on its own queue, then the processor, and the SDK object last.
      onService([this] { _conference.reset(); });
      _processor.reset();
    }
    _sdk.reset();
    KZSERVICE::captest::resetCapabilityWorld();
  }

  // Blocks until fn has run, so the lambdas given here may use the fixture and the caller's
  // locals.
  void onService(std::function<void()> fn) {
    _processor->getWorkQueue()->postAndWait("&sdkrostertest::run", false, &_runner, &sdktest::CallRunner::run,
                                            std::move(fn));
  }
  static KZSERVICE::UdpBulkRosterEntry entry(uint32_t pid, const std::string& uri, bool audioMute = false) {
    KZSERVICE::UdpBulkRosterEntry e;
    e.pid = pid;
    e.deviceId = uri;
    e.displayName = "name-" + uri;
    e.alias = "alias-" + uri;
    e.audioMute = audioMute;
    // The two mute flags are always opposite, so a mix-up of them would show: entry(2, "a@vesk",
    // true) must arrive with firstFlag 1 and secondFlag 0.
    e.videoMute = !audioMute;
    return e;
  }
  // A bulk roster message of the people session, as the media engine raises it.
  void bulk(bool full, std::vector<KZSERVICE::UdpBulkRosterEntry> added,
            std::vector<KZSERVICE::UdpBulkRosterEntry> changed, std::vector<uint32_t> deleted) {
    KZSERVICE::UdpBulkRosterParam param;
    param.confId = 7;
    param.isFull = full;
    // A fixed total, independent of the entries passed. It is the 5 in "onRosterChanged(5,0)"
    // although the first message carries three entries.
    param.total = 5;
    param.added = std::move(added);
    param.changed = std::move(changed);
    param.deleted = std::move(deleted);
    KZPLAT::Event event(KZSERVICE::kMsgUdpBulkRosterReceived);
    event.args.setParam(KZSERVICE::kMsgUdpRosterReceived, param);
    _processor->post(event, nullptr);
    // An empty call queued behind the event: when it returns, the conference has handled the
    // roster message and the SDK object has been told.
    onService([] {});
  }
  // Everything queued on "VeskSDk" so far has run.
  void settleSdkQueue() { _sdk->getLocalPreviewRender(); }

  KZSERVICE::captest::FakeCapabilityProbe _probe;
  ThreadNotingHost _host;
  std::unique_ptr<VeskSDK::VeskSDKImpl> _sdk;
  std::unique_ptr<KZSERVICE::KZMessageProcessor> _processor;
  std::unique_ptr<KZSERVICE::Conference> _conference;
  sdktest::CallRunner _runner;
};

TEST_F(SdkBulkRosterTest, FullListThenUpdateReachTheHostOnTheSdkQueue) {
  bulk(true, {entry(1, "me@vesk"), entry(2, "a@vesk", true), entry(3, "b@vesk")}, {}, {});
  settleSdkQueue();
  ASSERT_EQ(_host.journal.matching("onRosterChanged"), std::vector<std::string>{"onRosterChanged(5,0)"});
  {
    const VeskSDK::SDKRosterInfo& got = _host.lastRoster;
    ASSERT_EQ(got.added.size(), 2u) << "the local endpoint is not listed";
    EXPECT_STREQ(got.added[0].firstText.c_str(), "a@vesk");
    EXPECT_STREQ(got.added[0].secondText.c_str(), "name-a@vesk");
    EXPECT_STREQ(got.added[0].thirdText.c_str(), "alias-a@vesk");
    EXPECT_EQ(got.added[0].firstFlag, 1);
    EXPECT_EQ(got.added[0].secondFlag, 0);
    EXPECT_STREQ(got.added[1].firstText.c_str(), "b@vesk");
    EXPECT_EQ(got.changed.size() + got.deleted.size(), 0u);
  }

  // Ids 2 and 3 are known from the full list. The update adds 4, mutes 3 and deletes 2 and 99. A
  // deletion carries only an id, so "a@vesk" must come from the earlier list, and 99 matches
  // nothing there.
  bulk(false, {entry(4, "c@vesk")}, {entry(3, "b@vesk", true)}, {2, 99});
  settleSdkQueue();
  ASSERT_EQ(_host.journal.matching("onRosterChanged").size(), 2u);
  EXPECT_EQ(_host.journal.matching("onRosterChanged").back(), "onRosterChanged(5,1)");
  {
    const VeskSDK::SDKRosterInfo& got = _host.lastRoster;
    ASSERT_EQ(got.added.size(), 1u);
    EXPECT_STREQ(got.added[0].firstText.c_str(), "c@vesk");
    ASSERT_EQ(got.changed.size(), 1u);
    EXPECT_STREQ(got.changed[0].firstText.c_str(), "b@vesk");
    EXPECT_EQ(got.changed[0].firstFlag, 1);
    ASSERT_EQ(got.deleted.size(), 1u) << "an id never listed removes nobody";
    EXPECT_STREQ(got.deleted[0].c_str(), "a@vesk");
  }

  // Delivered on "VeskSDk", where a logout reports too.
  _sdk->logout();
  settleSdkQueue();
  // The logout report supplies the thread id that both roster reports are compared with. The size
  // checks assert, because the indexing below would otherwise run past the end.
  ASSERT_EQ(_host.loginThreads.size(), 1u);
  ASSERT_EQ(_host.rosterThreads.size(), 2u);
  EXPECT_EQ(_host.rosterThreads[0], _host.loginThreads[0]);
  EXPECT_EQ(_host.rosterThreads[1], _host.loginThreads[0]);
}

}  // namespace sdkrostertest
