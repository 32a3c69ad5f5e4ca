// The session's statistics reports on the manual clock: the quality summary
// and statistics start message to the server, the poor-quality network dump
// collection and upload, and the call record's network section.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/GenericMap.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

constexpr int statsTestCall = 6;

class StatsUploadListener : public avstest::RecordingListener {
 public:
  void onCollectionUpload(std::string json) override { uploads.push_back(std::move(json)); }
  std::vector<std::string> uploads;
};

class SessionStatisticsTest : public avstest::ServiceFixture {
 public:
  ~SessionStatisticsTest() override {
    if (session) onService([&] { session.reset(); });
  }
  // A session with its message chain open; with an audio send chain running
  // when audio is set.
  void make(int sid, int sType, bool audio) {
    SDKSettingsManager::getInstance().settings().clear();
    onService([&] {
      session = std::make_unique<AVSession>(statsTestCall, processor.get(), &listener,
                                            avstest::sessionParam(sid, sType), &owner, sid == 0, false);
      session->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
      ParticipantMap participants;
      participants[1].pid = 1;
      session->updateParticipants(participants, SelfParticipantInfo());
      session->changeInactive(false);
      session->createProcChain(avstest::h224Record(), PROCID_FECCTX);
      if (audio) session->createProcChain(avstest::atxRecord(ports), PROCID_ATX);
    });
    fakes.take();
  }
  void run(std::function<void(AVSession&)> f) {
    onService([&] { f(*session); });
  }
  // One update; ratio is the people receive pixel ratio (below 0.6: poor).
  avstest::Calls collect(double ratio, bool reportFlag = false) {
    MediaStatisticsSnapshot figures;
    figures.peopleRxPxRatio = ratio;
    figures.upTotalBitrate = 2048 * 1024;
    onService([&] { session->collectNetStatus(CollectedStatistics(), figures, reportFlag, ParticipantMap()); });
    avstest::Calls sent;
    for (const std::string& call : fakes.take()) {
      if (call.find("H224.sendStatistics") == 0) sent.push_back(call);
    }
    return sent;
  }

  avstest::RecordingOwner owner;
  StatsUploadListener listener;
  avstest::Ports ports;
  std::unique_ptr<AVSession> session;
};

const char statsStartCall[] = "H224.sendStatisticsStartToMcu(0,8,0,0,,unknown,unknown,,unknown)";
const char statsPeopleCall[] = "H224.sendStatistics(people,start=8,pvrx=90,up=2048)";

// The first summary, the report flag and a changed pairing id send the
// statistics start; every summary reaches the server with its stream kind.
TEST_F(SessionStatisticsTest, SummaryAndStatisticsStart) {
  make(0, 0, true);
  EXPECT_EQ(collect(0.9), avstest::Calls({statsStartCall, statsPeopleCall}));
  EXPECT_EQ(collect(0.9), avstest::Calls({statsPeopleCall}));
  EXPECT_EQ(collect(0.9, true), avstest::Calls({statsStartCall, statsPeopleCall}));
  SDKSettingsManager::getInstance().settings().set(SettingsKey::deviceParingId, "pair-2");
  EXPECT_EQ(collect(0.9), avstest::Calls({"H224.sendStatisticsStartToMcu(0,8,0,0,,unknown,unknown,pair-2,unknown)",
                                          statsPeopleCall}));
  EXPECT_EQ(collect(0.9), avstest::Calls({statsPeopleCall}));
  // No poor summary: nothing to collect.
  run([](AVSession& s) { EXPECT_FALSE(s.isNetDumpPending()); });
}

// A poor summary schedules one collection; further poor ones within the
// 10 s do not, and the timer's collection frees the next.
TEST_F(SessionStatisticsTest, PoorQualitySchedulesOneCollection) {
  make(0, 0, true);
  collect(0.59);
  run([](AVSession& s) { EXPECT_TRUE(s.isNetDumpPending()); });
  clock->advanceMs(9000);
  collect(0.1);
  settle();
  EXPECT_EQ(logs.count("AVS_0: collect data as the score is low"), 0u);
  clock->advanceMs(1000);
  settle();
  EXPECT_EQ(logs.count("AVS_0: collect data as the score is low"), 1u);
  run([](AVSession& s) { EXPECT_FALSE(s.isNetDumpPending()); });
  clock->advanceMs(10000);
  settle();
  EXPECT_EQ(logs.count("AVS_0: collect data as the score is low"), 1u);
  collect(0.1);
  run([](AVSession& s) { EXPECT_TRUE(s.isNetDumpPending()); });
}

// Stopped chains: without a pairing id nothing happens; with one a people
// session is still evaluated and sent, a content session only evaluated.
TEST_F(SessionStatisticsTest, StoppedSessionsAndPairingId) {
  struct Row {
    int sid, sType;
    const char* pairing;
    avstest::Calls expected;
  };
  const std::vector<Row> rows = {
      {0, 0, "", {}},
      {0, 0, "p", {"H224.sendStatisticsStartToMcu(0,8,0,0,,unknown,unknown,p,unknown)", statsPeopleCall}},
      {1, 1, "p", {"H224.sendStatisticsStartToMcu(0,8,0,0,,unknown,unknown,p,unknown)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sid);
    make(row.sid, row.sType, false);
    if (*row.pairing) SDKSettingsManager::getInstance().settings().set(SettingsKey::deviceParingId, row.pairing);
    EXPECT_EQ(collect(0.9), row.expected);
    onService([&] { session.reset(); });
  }
}

TEST_F(SessionStatisticsTest, NetworkDumpUpload) {
  make(0, 0, true);
  run([](AVSession& s) { s.uploadNetStatusDump(true); });
  EXPECT_EQ(logs.count("AVS_0: will not dump rtp header as no data"), 1u);

  KZPLAT::GenericMap dump;
  dump.setString("data", "ab");
  run([&](AVSession& s) {
    s.setNetDumpForTest(dump);
    s.uploadNetStatusDump(true);
  });
  EXPECT_EQ(logs.count("AVS_0: will not dump rtp header as multi point confrence"), 1u);
  EXPECT_TRUE(listener.uploads.empty());

  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  settings.set(SettingsKey::deviceId, "dev-7");
  settings.set(SettingsKey::KEY_NET_TYPE, 2);
  settings.set(SettingsKey::KEY_NET_KEY, "wifi-1");
  dump.setString("data", "a");
  dump.setInteger("series", 3);
  run([&](AVSession& s) {
    s.setNetDumpForTest(dump);
    s.uploadNetStatusDump(true);
  });
  EXPECT_EQ(logs.count("AVS_0: upload rtp header"), 1u);
  ASSERT_EQ(listener.uploads.size(), 1u);
  const KZPLAT::GenericMap upload = KZPLAT::jsonToGenericMap(listener.uploads[0]);
  EXPECT_EQ(upload.getString("collection"), "rtpHeaderDump");
  ASSERT_EQ(upload.getType("content"), KZPLAT::GenericMap::kTypeObject);
  const KZPLAT::GenericMap& content = upload.getObject("content");
  EXPECT_EQ(content.getString("data"), "a");
  EXPECT_EQ(content.getInteger("series"), 3);
  EXPECT_EQ(content.getString("deviceId"), "dev-7");
  EXPECT_EQ(content.getString("netType"), "2");
  EXPECT_EQ(content.getString("netKey"), "wifi-1");
  EXPECT_EQ(content.getString("timestamp"), std::to_string(KZPLAT::currentTimeMs()));
  EXPECT_EQ(content.getInteger("version"), 2);
}

// Without ping samples the network section keeps the media statistics'
// entries and gains no "ping".
TEST_F(SessionStatisticsTest, NetworkSectionWithoutPing) {
  make(0, 0, true);
  KZPLAT::GenericMap record;
  record.setInteger("stale", 1);
  run([&](AVSession& s) { s.reportNetworkStatus(record); });
  EXPECT_EQ(record.getInteger("timer"), 2000);
  ASSERT_EQ(record.getType("network"), KZPLAT::GenericMap::kTypeObject);
  EXPECT_FALSE(record.getObject("network").hasKey("ping"));
  EXPECT_FALSE(record.hasKey("stale"));
}

TEST_F(SessionStatisticsTest, StatisticsTextNamesTheSession) {
  make(0, 0, true);
  std::string text;
  run([&](AVSession& s) { s.dumpStatistics(text); });
  EXPECT_EQ(text.rfind("Stat for session 0\n", 0), 0u);
}

}  // namespace
}  // namespace KZSERVICE
