// The external stream server as the host drives it: the service provider's
// start, stop, view and stop-stream slots on the real server, and the
// reports that come back to the service listener on "KZSRV_PROC".
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/exstream/ExstreamManager.h"
#include "service/tests/ExstreamTestFakes.h"
#include "service/tests/ProviderTestSupport.h"

namespace KZSERVICE {
namespace {

using exstreamtest::Client;
using KZPLAT::test::waitUntil;

// Adjacent raw literals join into one JSON text, a type 0 message. Both streaming clients send it
// unchanged, so only the host's views differ between the two cases.
const std::string provExsForwardRequest =
    R"({"type":0,"senderIP":"127.0.0.1","senderPayload":96,"senderRtpPort":5004,"senderRtpChannel":21,)"
    R"("senderRtcpPort":5005,"senderRtcpChannel":22,"srtpEnable":false})";

// Records the external stream reports and the thread they came on.
class ExstreamListener : public providertest::RecordingListener {
 public:
  using RecordingListener::RecordingListener;
  // Each session is written as id, colon, name and a trailing comma: id 0 named "cam" gives
  // "state(0:cam,)", an unnamed id 1 gives "state(1:,)", and no sessions give "state()".
  void onExStreamStateChanged(const ExStreamState& state) override {
    std::string text;
    for (const ExStreamState::Session& s : state.sessions) text += std::to_string(s.id) + ":" + s.name + ",";
    add("state(" + text + ")");
  }
  // Only the first 12 characters of the source id are kept, which is exactly "exvstream_0_", so
  // the expected text does not depend on what follows. The last field is 1 when a view id is set
  // and 0 otherwise.
  void onExStreamVideoReceived(const ExStreamVideoInfo& info) override {
    add("received(" + info.sourceId.substr(0, 12) + "," + std::to_string(info.sid) + "," +
        std::to_string(info.width) + "x" + std::to_string(info.height) + "," + std::to_string(info.sourceKey) +
        "," + std::to_string(info.viewId != nullptr) + ")");
  }
  void onExStreamVideoRemoved(const ExStreamVideoInfo& info) override {
    add("removed(" + info.sourceId.substr(0, 12) + "," + std::to_string(info.sid) + ")");
  }
  // Matches the whole text at any position, so it proves that a report came but not when or how
  // often.
  bool has(const std::string& report) const {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const std::string& r : _reports) {
      if (r == report) return true;
    }
    return false;
  }
  // "-" stands for no report yet, which no real report text can equal.
  std::string last() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _reports.empty() ? "-" : _reports.back();
  }
  bool offService() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _offService;
  }

  // Until SetUp fills this in, it holds the default id, which equals no running thread, so an
  // earlier report would count as off the service thread.
  std::thread::id serviceThread;

 private:
  void add(std::string report) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (std::this_thread::get_id() != serviceThread) _offService = true;
    _reports.push_back(std::move(report));
  }

  mutable std::mutex _mutex;
  std::vector<std::string> _reports;
  // Once set it stays set, so one check at the end covers every report before it.
  bool _offService = false;
};

class ProviderExstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    providertest::resetProviderProcessState();
    KZME::EngineConfig::setEngineStepHookForTest([](KZME::EngineConfig::EngineStep, bool) { return true; });
    ExstreamManager::resetInstanceForTest();
    ExstreamRelayFactory relays;
    relays.videoHost = [this](const std::string&) { return std::make_shared<exstreamtest::FakeVideoHost>(events); };
    // The fixture keeps its own reference to each preview, so a test can inspect it even after the
    // server has let go. The lock is needed because the factory may run on another thread than the
    // test body.
    relays.videoPreview = [this](uint32_t) {
      auto preview = std::make_shared<exstreamtest::FakeVideoPreview>(events);
      std::lock_guard<std::mutex> lock(previewsMutex);
      previews.push_back(preview);
      return preview;
    };
    relays.videoRenderSource = KZME::getVideoRenderSource(0, 3);
    ExstreamManager::getInstance().setRelayFactoryForTest(relays);
    KZServiceConfig config;
    config.sysType = 10;
    config.noLogFile = true;
    config.enableNetworkMonitor = false;
    provider = std::make_unique<KZServiceProvider>(config, &listener, &components);
    KZPLAT::WorkQueue* service = provider->getMessageProcessor()->getWorkQueue();
    // Waiting here makes sure the thread id is stored before a test body can cause a report.
    service->postAndWait("&provexs::thread", false, this, &ProviderExstreamTest::noteServiceThread);
  }
  void TearDown() override {
    // The provider goes first because it holds pointers to the listener and components.
    provider.reset();
    ExstreamManager::resetInstanceForTest();
    providertest::resetProviderProcessState();
  }
  void noteServiceThread() { listener.serviceThread = std::this_thread::get_id(); }
  // Gives back the port for clients to connect to, once the log shows the server listening. EXPECT
  // is used because gtest's ASSERT macros cannot return from a non-void function.
  uint16_t start() {
    const uint16_t port = exstreamtest::exsFreePort();
    provider->startExstream("127.0.0.1", port);
    EXPECT_TRUE(log.waitFor("listen on 127.0.0.1:" + std::to_string(port) + " success"));
    return port;
  }
  bool reported(const std::string& report) {
    return waitUntil([&] { return listener.has(report); });
  }

  KZPLAT::LogCapture log;
  providertest::CallLog calls;
  ExstreamListener listener{&calls};
  providertest::RecordingComponents components{&calls};
  exstreamtest::Events events;
  std::mutex previewsMutex;
  std::vector<std::shared_ptr<exstreamtest::FakeVideoPreview>> previews;
  // Declared last so that it is destroyed before the members it points to, even without TearDown.
  std::unique_ptr<KZServiceProvider> provider;
};

TEST_F(ProviderExstreamTest, SlotsDriveTheServerAndReportsReachTheListener) {
  const uint16_t port = start();
  Client first(port);
  first.handshake();
  first.send(6, R"({"type":6,"displayName":"cam"})");
  EXPECT_EQ(first.nextType(), 7);
  EXPECT_TRUE(reported("state(0:cam,)"));

  // Without views the stream goes into the call: render source (0, 3) shows
  // it to the host.
  first.send(0, provExsForwardRequest);
  EXPECT_EQ(first.nextType(), 1);
  EXPECT_TRUE(reported("received(exvstream_0_,0,1920x1080,3,0)"));
  provider->stopExstreamActiveStream();
  EXPECT_EQ(first.nextType(), 2);
  EXPECT_TRUE(first.closedByServer());
  EXPECT_TRUE(reported("removed(exvstream_0_,0)"));
  // The last report is compared, since an empty state could also have been reported earlier.
  EXPECT_TRUE(waitUntil([&] { return listener.last() == "state()"; }));

  // With the host's views the next stream is previewed on the first one.
  exstreamtest::FakeView view(events);
  // Only the address matters: it serves as a second view, distinct from the first.
  int other = 0;
  ExStreamUIResource resource;
  resource.views = {&view, &other};
  provider->setExstreamUIResource(resource);
  Client second(port);
  second.handshake();
  second.send(0, provExsForwardRequest);
  EXPECT_EQ(second.nextType(), 1);
  ASSERT_TRUE(waitUntil([&] { return events.has("vpreview.start"); }));
  {
    std::lock_guard<std::mutex> lock(previewsMutex);
    // Must be fatal, because the next line indexes element 1. The block frees the lock before the
    // later waits.
    ASSERT_EQ(previews.size(), 2u);
    EXPECT_EQ(previews[1]->started.surface, static_cast<void*>(&view));
  }
  EXPECT_TRUE(events.has("view.clear:000"));
  EXPECT_TRUE(reported("state(1:,)"));

  // Stop closes every client; the server starts again on the same slot.
  provider->stopExstream();
  EXPECT_TRUE(second.closedByServer());
  EXPECT_TRUE(log.waitFor("ExstreamManager: stopped"));
  const uint16_t again = start();
  Client third(again);
  third.handshake();
  // Session ids carry on across a stop and start: 0 and 1 were used before, so this client gets 2.
  EXPECT_TRUE(reported("state(2:,)"));
  EXPECT_FALSE(listener.offService());

  // The provider's destruction shuts the server down and closes the client.
  provider.reset();
  EXPECT_TRUE(third.closedByServer());
}

}  // namespace
}  // namespace KZSERVICE
