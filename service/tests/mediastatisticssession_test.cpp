// The session hands its layout to its media statistics: the first cell's
// participant becomes the target of the receive-side figures.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kzplat/src/GenericMap.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

class MediaStatisticsSessionTest : public avstest::ServiceFixture {
 public:
  // The session is built and used on the service thread, so it is destroyed there too; leaving it
  // to the member's own destructor would run that on the test thread. The check covers a test that
  // never called make().
  ~MediaStatisticsSessionTest() override {
    if (session) onService([&] { session.reset(); });
  }
  void make() {
    SDKSettingsManager::getInstance().settings().clear();
    onService([&] {
      session = std::make_unique<AVSession>(7, processor.get(), &listener, avstest::sessionParam(0, 0), &owner, true,
                                            false);
      // The fake factories go in before the first createProcChain, so both chains below are built
      // from them.
      session->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
      session->changeInactive(false);
      session->createProcChain(avstest::h224Record(), PROCID_FECCTX);
      session->createProcChain(avstest::atxRecord(ports), PROCID_ATX);
    });
    fakes.take();
  }
  // One feed in which participant 64 sends one 1280-wide stream.
  void feed() {
    CollectedStatistics statistics;
    KZME::VideoRxStreamStatistics stream;
    // The stream carries 66 while the layout names participant 64, so the match cannot rest on
    // equal numbers.
    stream.rtp.csrc = 64 + 2;
    stream.decoder.width = 1280;
    statistics.sessionCache["0"].videoRxStreams[1] = stream;
    onService([&] { session->collectNetStatus(statistics, MediaStatisticsSnapshot(), false, ParticipantMap()); });
  }
  int64_t counted720P() {
    KZPLAT::GenericMap map;
    onService([&] { session->reportNetworkStatus(map); });
    return map.getObject("video").getObject("resolution").getInteger("720P");
  }

  avstest::RecordingOwner owner;
  avstest::RecordingListener listener;
  avstest::Ports ports;
  std::unique_ptr<AVSession> session;
};

TEST_F(MediaStatisticsSessionTest, LayoutTargetSkipsOneFeedThenCounts) {
  make();
  for (int i = 0; i < 3; ++i) feed();
  EXPECT_EQ(counted720P(), 0);  // no layout yet: not the target
  SDKLayoutResult layout;
  layout.participants.resize(2);
  layout.participants[0].pid = 64;
  layout.participants[1].pid = 128;
  onService([&] { session->updateLayoutInfo(layout); });
  // The first feed after the layout change is skipped and the next two count one stream each,
  // hence 2. Only the width is set, so 1280 alone is enough for 720P.
  for (int i = 0; i < 3; ++i) feed();
  EXPECT_EQ(counted720P(), 2);
}

}  // namespace
}  // namespace KZSERVICE
