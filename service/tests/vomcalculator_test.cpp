#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/src/vom/VomCalculator.h"
#include "service/tests/CapabilityTestSupport.h"
#include "service/tests/VomTestSupport.h"

namespace KZSERVICE {
namespace {

// A send table whose cells a test writes: exact numbers for the arithmetic
// that the real tables do not happen to show.
class FixtureTable : public IBandwidthTable {
 public:
  struct Cell {
    int min = 0;
    int max = 0;
    int level = 0;
  };
  void set(int cell, int min, int max, int level) { _cells[cell] = {min, max, level}; }
  int getAudioBandwidth() override { return 48000; }
  int getMinBandwidth(int cell) override { return _cells[cell].min; }
  int getMaxBandwidth(int cell) override { return _cells[cell].max; }
  int getLevel(int cell) override { return _cells[cell].level; }
  int getMaxFrameRateIndex(int resolution) override {
    int fastest = -1;
    for (int f = 0; f < 6; ++f) {
      if (_cells[resolution * 6 + f].min > 0) fastest = f;
    }
    return fastest;
  }
  void setCell(int, int) override {}
  int getEncoderKind() override { return 0; }

 private:
  std::array<Cell, 36> _cells{};
};

SendStreamRequest request(int id264, int bandwidth, int count = 1, int id265 = -1) {
  return SendStreamRequest(id264, id265, bandwidth, count);
}

using vomtest::streamTexts;

class VomCalculatorTest : public captest::CapabilityTest {
 protected:
  void SetUp() override {
    captest::CapabilityTest::SetUp();
    _tables = BandwidthTableSet::createInstance();
  }
  IBandwidthTable* table264() { return _tables->getSendTable(0); }
  IBandwidthTable* table265() { return _tables->getSend265Table(0); }

  std::set<Stream> run(VOMCalculator& calculator, int sendBandwidth, const std::set<SendStreamRequest>& requests,
                       int mode = 0) {
    std::set<Stream> out;
    _expected = -1;
    calculator.calculate(sendBandwidth, mode, requests, out, _expected);
    return out;
  }

  BandwidthTableSet* _tables = nullptr;
  int _expected = 0;
};

// People H.264 send table (software encoder, normal variant) cells used
// below: 9 180p15 80k..450k L2, 15 360p15 128k..850k L2, 16 360p30
// 420k..1.5M L2, 21 720p15 512k..1.2M L2, 22 720p30 1M..2M L2, 27 1080p15
// 728k..1.5M L1, 28 1080p30 1M..2.5M L2, 29 1080p60 2M..5M L3, 34 2160p30
// 4M..8M L3.

TEST_F(VomCalculatorTest, RequestsAreCappedLoweredAndMerged) {
  VOMCalculator calculator(table264(), table265());
  calculator.setCapabilities({34, 28, 22, 16, 9}, {});
  EXPECT_EQ(calculator.getMinStream().toString(), "(180P 15.00fps, codec: 264, 2L, 80,000bps)");
  EXPECT_EQ(calculator.getMin90pStream().streamId, -1);  // the people table has no 160x90 cell

  struct Case {
    SendStreamRequest given;
    int sendBandwidth;
    int id264;
    int bandwidth;
  } cases[] = {
      {request(22, 3000000), 5000000, 22, 2000000},  // cut to the cell's maximum
      {request(22, 3000000), 1500000, 22, 1500000},  // cut to the send bandwidth
      // Below the 720p30 floor a smaller picture keeps the frame rate; a
      // slower one only where no smaller picture keeps it, or where asked.
      {request(22, 800000), 5000000, 16, 800000},
      {request(22, 3000000), 800000, 16, 800000},
      {request(29, 900000), 5000000, 16, 900000},   // 1080p60: 30 frames/s kept
      {request(22, 300000), 5000000, 15, 300000},   // 360p30 needs 420k
      {request(21, 800000), 5000000, 21, 800000},   // 720p15 as asked
      {request(28, 800000), 5000000, 16, 800000},
      {request(22, 100000), 5000000, 9, 100000},     // lowered across resolutions
      {request(22, 50000), 5000000, 9, 80000},       // reaches no cell: the lowest stream
  };
  for (const Case& c : cases) {
    run(calculator, c.sendBandwidth, {c.given});
    ASSERT_EQ(calculator.getPreparedRequests().size(), 1u) << c.given.toString();
    const SendStreamRequest& prepared = *calculator.getPreparedRequests().begin();
    EXPECT_EQ(prepared.id264(), c.id264) << c.given.toString();
    EXPECT_EQ(prepared.bandwidth, c.bandwidth) << c.given.toString();
  }
  // What is sent for a 720p30 request on a 700 kbit/s uplink.
  EXPECT_EQ(streamTexts(run(calculator, 700000, {request(22, 1500000)})),
            (std::vector<std::string>{"(360P 30.00fps, codec: 264, 2L, 700,000bps)"}));
  // Above the largest capability: lowered to it.
  calculator.setCapabilities({28, 22}, {});
  run(calculator, 8000000, {request(34, 6000000)});
  EXPECT_EQ(calculator.getPreparedRequests().begin()->toString(), "(264:1080P 30.00fps, 265:N/A, 2,500,000bps, 1, 1.00)");
  calculator.setCapabilities({34, 28, 22, 16, 9}, {});

  // Two requests that normalise alike merge; a request of bandwidth 0 is
  // left out but counts among the requesters.
  run(calculator, 5000000, {request(22, 3000000, 1), request(22, 2500000, 2), request(16, 0, 1)});
  ASSERT_EQ(calculator.getPreparedRequests().size(), 1u);
  const SendStreamRequest& merged = *calculator.getPreparedRequests().begin();
  EXPECT_EQ(merged.count, 3);
  EXPECT_DOUBLE_EQ(merged.weight, 0.75);
  EXPECT_EQ(merged.index, 0);
  // Expected bandwidth: the largest normalised request per resolution, the
  // request of bandwidth 0 included (it normalises to the lowest stream).
  EXPECT_EQ(_expected, 2000000 + 80000);
}

TEST_F(VomCalculatorTest, SubStreamsUpgradesAndScores) {
  VOMCalculator calculator(table264(), table265());
  std::vector<std::string> subs;
  for (const Stream& s : calculator.getSubStreams(Stream(29, 3, 1200000))) subs.push_back(s.toString());
  EXPECT_EQ(subs, (std::vector<std::string>{"(1080P 60.00fps, codec: 264, 3L, 1,200,000bps)",
                                            "(1080P 30.00fps, codec: 264, 2L, 960,000bps)",
                                            "(1080P 15.00fps, codec: 264, 1L, 600,000bps)"}));
  EXPECT_EQ(calculator.getSubStreams(Stream(22, 2, 900000)).back().bandwidth, 600000);
  {
    KZPLAT::LogCapture log;
    EXPECT_TRUE(calculator.getSubStreams(Stream(23, 2, 900000)).empty());  // no such cell
    EXPECT_TRUE(log.contains("assert at file"));
  }

  // Upgrades of a 1,000,000 bps stream: one step to level 2 up to x1.5, to
  // level 3 up to x1.25; two steps only to level 3, up to x2; none to a
  // cell of level 1.
  FixtureTable fixture;
  fixture.set(9, 80000, 450000, 2);
  fixture.set(18, 100000, 5000000, 1);
  fixture.set(19, 100000, 5000000, 2);
  fixture.set(20, 100000, 5000000, 3);
  fixture.set(24, 100000, 5000000, 1);
  fixture.set(25, 100000, 5000000, 1);
  fixture.set(26, 100000, 5000000, 3);
  VOMCalculator upgrades(&fixture, table265());
  upgrades.setCapabilities({26, 20}, {});
  auto offered = [&](int requested) {
    run(upgrades, 8000000, {request(requested, 1000000)});
    std::set<std::pair<int, int>> cells;
    for (const Stream& s : upgrades.getCandidates()) {
      if (s.streamId > requested) cells.insert({s.streamId, s.bandwidth});
    }
    return cells;
  };
  EXPECT_EQ(offered(18), (std::set<std::pair<int, int>>{{19, 100000}, {19, 1500000}, {20, 100000}, {20, 2000000}}));
  EXPECT_EQ(offered(19), (std::set<std::pair<int, int>>{{20, 100000}, {20, 1250000}}));
  EXPECT_EQ(offered(24), (std::set<std::pair<int, int>>{{26, 100000}, {26, 2000000}}));  // not to 25
  EXPECT_EQ(offered(25), (std::set<std::pair<int, int>>{{26, 100000}, {26, 1250000}}));

  // 640x360 at 30 fps for a 1280x720 request: frame-rate priority mode 1
  // scores it as if it had the request's resolution.
  const Stream s360(16, 2, 1000000);
  const SendStreamRequest r720 = request(22, 2000000);
  run(calculator, 5000000, {r720}, 0);
  EXPECT_NEAR(calculator.calcScore(s360, r720), (1.0 + 0.25 + 1000001.0 / 1500001.0) / 3 * 100, 1e-9);
  run(calculator, 5000000, {r720}, 1);
  EXPECT_NEAR(calculator.calcScore(s360, r720), (0.8 + 1.0 + 1000001.0 / 1500001.0) / 3 * 100, 1e-9);
  EXPECT_NEAR(calculator.calcDetailScore(s360, r720), (80.0 + 576.0 + 100.0 * 1000001.0 / 1500001.0) / 3, 1e-9);
  // A stream above the request, or needing more than it offers, serves nothing.
  EXPECT_EQ(calculator.calcScore(Stream(28, 2, 1000000), r720), 0.0);
  EXPECT_EQ(calculator.calcScore(Stream(22, 2, 2000001), r720), 0.0);
  // H.265 adds 20 % and a resolution bonus to the resolution term.
  const SendStreamRequest both = request(22, 2000000, 1, 22);
  EXPECT_NEAR(calculator.calcScore(Stream(22, 2, 1800000, 265), both),
              (1.0 + 1.2 + 0.004 + 1800001.0 / 1800001.0) / 3 * 100, 1e-9);
}

TEST_F(VomCalculatorTest, ReductionLowersMembersInProportionToTheirRoom) {
  FixtureTable fixture;
  fixture.set(9, 80000, 450000, 1);
  fixture.set(16, 200000, 600000, 1);
  fixture.set(22, 400000, 800000, 1);
  VOMCalculator calculator(&fixture, table265());
  calculator.setCapabilities({22, 16}, {});
  // The scores grow linearly with bandwidth, so the winner is a pair with
  // one member at its cell's minimum; over 900000 bps it is lowered by the
  // excess (100000) in proportion to each member's room above its minimum
  // (the member at its minimum keeps it).
  EXPECT_EQ(streamTexts(run(calculator, 900000, {request(22, 800000, 2), request(16, 600000, 1)})),
            (std::vector<std::string>{"(360P 30.00fps, codec: 264, 1L, 200,000bps)",
                                      "(720P 30.00fps, codec: 264, 1L, 700,000bps)"}));
  EXPECT_EQ(streamTexts(run(calculator, 900000, {request(22, 800000, 1), request(16, 600000, 1)})),
            (std::vector<std::string>{"(360P 30.00fps, codec: 264, 1L, 500,000bps)",
                                      "(720P 30.00fps, codec: 264, 1L, 400,000bps)"}));
  // The lowered streams joined the candidates behind the first ones, and
  // the pair at both maxima was lowered too: excess 400000 over a room of
  // 800000 takes half of each member's room.
  std::set<std::pair<int, int>> reduced;
  for (const Stream& s : calculator.getCandidates()) reduced.insert({s.streamId, s.bandwidth});
  EXPECT_TRUE(reduced.count({22, 600000}) == 0);
  run(calculator, 1000000, {request(22, 800000, 1), request(16, 600000, 1)});
  reduced.clear();
  for (const Stream& s : calculator.getCandidates()) reduced.insert({s.streamId, s.bandwidth});
  EXPECT_TRUE(reduced.count({22, 600000}) == 1 && reduced.count({16, 400000}) == 1);
}

TEST_F(VomCalculatorTest, CombinationRules) {
  VOMCalculator calculator(table264(), table265());
  // No more streams than requests, whatever the capabilities and bandwidth.
  calculator.setCapabilities({34, 28, 22, 16, 9}, {});
  EXPECT_EQ(run(calculator, 20000000, {request(22, 2000000)}).size(), 1u);
  EXPECT_EQ(streamTexts(run(calculator, 20000000, {request(22, 2000000), request(16, 1500000)})),
            (std::vector<std::string>{"(360P 30.00fps, codec: 264, 2L, 1,500,000bps)",
                                      "(720P 30.00fps, codec: 264, 2L, 2,000,000bps)"}));
  // Two streams of one codec and resolution never go together: 720p30 with
  // a 15 fps layer that fits the second request serves both (the upgrade of
  // 1200000 bps at 720p15 by x1.5).
  EXPECT_EQ(streamTexts(run(calculator, 20000000, {request(22, 2000000), request(21, 1200000)})),
            (std::vector<std::string>{"(720P 30.00fps, codec: 264, 2L, 1,800,000bps)"}));

  // While H.265 is in use, an H.264 and an H.265 stream share 640x360 but
  // not 1280x720.
  calculator.setCapabilities({16}, {16});
  EXPECT_EQ(streamTexts(run(calculator, 5000000, {request(16, 1000000), request(16, 1000000, 1, 16)})),
            (std::vector<std::string>{"(360P 30.00fps, codec: 264, 2L, 1,000,000bps)",
                                      "(360P 30.00fps, codec: 265, 2L, 1,000,000bps)"}));
  calculator.setCapabilities({22}, {22});
  EXPECT_EQ(streamTexts(run(calculator, 5000000, {request(22, 1800000), request(22, 1800000, 1, 22)})),
            (std::vector<std::string>{"(720P 30.00fps, codec: 264, 2L, 1,800,000bps)"}));
}

TEST_F(VomCalculatorTest, SearchSelectionAndFallback) {
  VOMCalculator calculator(table264(), table265());
  calculator.setCapabilities({34, 29, 28, 22, 21, 16, 15, 9}, {34, 29, 28, 22, 16, 9});
  {
    KZPLAT::LogCapture log;
    run(calculator, 8000000, {request(22, 2000000), request(16, 1000000)});
    EXPECT_LE(calculator.getPoolSize(), 20u);
    EXPECT_TRUE(log.contains("VOMCalculator::findSolution()"));
    EXPECT_TRUE(log.contains("VOM: calctime: "));
  }
  {
    // A pool above 20 takes the depth-first search although some
    // candidates serve every request.
    KZPLAT::LogCapture log;
    std::set<SendStreamRequest> many;
    const int ids[] = {34, 29, 28, 27, 22, 21, 16, 15, 9};
    for (int i = 0; i < 9; ++i) many.insert(request(ids[i], 900000 + 500000 * i, 1, ids[i]));
    std::set<Stream> out = run(calculator, 8000000, many);
    EXPECT_GT(calculator.getPoolSize(), 20u);
    EXPECT_FALSE(calculator.getComplete().empty());
    EXPECT_TRUE(log.contains("VOMCalculator::findSolutionEx()"));
    EXPECT_FALSE(out.empty());
    EXPECT_LE(out.size(), 4u);
  }
  // No requesters at all: every weight is 0, nothing is complete, and the
  // fallback sends the lowest stream alone.
  EXPECT_EQ(streamTexts(run(calculator, 8000000, {request(22, 2000000, 0), request(16, 1000000, 0)})),
            (std::vector<std::string>{"(180P 15.00fps, codec: 264, 2L, 80,000bps)"}));
  EXPECT_TRUE(calculator.getComplete().empty());
  // No bandwidth or no request: nothing.
  EXPECT_TRUE(run(calculator, 0, {request(22, 2000000)}).empty());
  EXPECT_TRUE(run(calculator, 8000000, {}).empty());
  // In frame-rate priority mode 1 every 640x360 at 30 fps candidate joins the pool.
  run(calculator, 8000000, {request(22, 2000000)}, 1);
  size_t pool0 = calculator.getPoolSize();
  EXPECT_GE(pool0, 1u);
}

TEST_F(VomCalculatorTest, CompletionWith160x90) {
  FixtureTable fixture;
  fixture.set(3, 60000, 60000, 1);
  fixture.set(9, 80000, 450000, 1);
  fixture.set(16, 420000, 1500000, 1);
  VOMCalculator calculator(&fixture, table265());
  calculator.setCapabilities({16, 9}, {});
  EXPECT_EQ(calculator.getMin90pStream().toString(), "(90P 15.00fps, codec: 264, 1L, 60,000bps)");

  // Result 600000 + 380000 of 1000000 bps: the largest stream gives up what
  // the 160x90 stream needs.
  std::set<SendStreamRequest> requests{request(16, 600000), request(9, 380000), request(3, 60000),
                                       request(3, 70000)};
  KZPLAT::LogCapture log;
  EXPECT_EQ(streamTexts(run(calculator, 1000000, requests)),
            (std::vector<std::string>{"(90P 15.00fps, codec: 264, 1L, 60,000bps)",
                                      "(180P 15.00fps, codec: 264, 1L, 380,000bps)",
                                      "(360P 30.00fps, codec: 264, 1L, 560,000bps)"}));
  EXPECT_TRUE(log.contains("VOM: bandwidth not enough, remodify for 90P. total: 1000000, 90P: 60000, "
                           "maxBandwidthInStream:600000"));
  // Enough bandwidth: added as it is.
  EXPECT_EQ(run(calculator, 2000000, requests).size(), 3u);
  // Only 160x90 requests: no search, no fallback, the 160x90 stream alone.
  EXPECT_EQ(streamTexts(run(calculator, 1000000, {request(3, 60000), request(3, 70000)})),
            (std::vector<std::string>{"(90P 15.00fps, codec: 264, 1L, 60,000bps)"}));

  // After the fallback the send bandwidth may not cover even the largest
  // stream: it is kept and no 160x90 stream is added, rather than lowered
  // to 0 or below.
  FixtureTable tight;
  tight.set(3, 60000, 60000, 1);
  tight.set(9, 300000, 450000, 1);
  VOMCalculator fallback(&tight, table265());
  fallback.setCapabilities({9}, {});
  std::set<Stream> out = run(fallback, 60000, {request(9, 400000), request(3, 60000)});
  EXPECT_EQ(streamTexts(out), (std::vector<std::string>{"(180P 15.00fps, codec: 264, 1L, 300,000bps)"}));
}

// Random capabilities, requests and bandwidths: the chosen streams always
// carry a positive bandwidth, use distinct capabilities and fit into the
// send bandwidth (the lowest-stream fallback aside).
TEST_F(VomCalculatorTest, RandomRequestsKeepTheInvariants) {
  const int cells264[] = {9, 15, 16, 21, 22, 27, 28, 29, 34};
  const int cells265[] = {9, 15, 16, 21, 22, 27, 28, 29, 34};
  std::mt19937 random(20261212);
  VOMCalculator calculator(table264(), table265());
  for (int round = 0; round < 300; ++round) {
    std::vector<int> caps264, caps265;
    for (int i = 0, n = 1 + random() % 5; i < n; ++i) caps264.push_back(cells264[random() % 9]);
    if (random() % 2) {
      for (int i = 0, n = 1 + random() % 4; i < n; ++i) caps265.push_back(cells265[random() % 9]);
    }
    std::set<SendStreamRequest> requests;
    for (int i = 0, n = 1 + random() % 12; i < n; ++i) {
      int id265 = caps265.empty() ? -1 : static_cast<int>(random() % 37) - 1;
      requests.insert(request(static_cast<int>(random() % 37) - 1, static_cast<int>(random() % 4000000),
                              static_cast<int>(random() % 6), id265));
    }
    const int sendBandwidth = static_cast<int>(random() % 7000000);
    calculator.setCapabilities(caps264, caps265);
    std::set<Stream> out = run(calculator, sendBandwidth, requests);

    std::map<int, std::multiset<int>> free{{264, {caps264.begin(), caps264.end()}},
                                           {265, {caps265.begin(), caps265.end()}}};
    std::vector<Stream> byId(out.begin(), out.end());
    std::sort(byId.begin(), byId.end(), [](const Stream& a, const Stream& b) { return a.streamId < b.streamId; });
    long long total = 0;
    const bool fallback = out.size() == 1 && *out.begin() == calculator.getMinStream();
    for (const Stream& s : byId) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " " << s.toString());
      EXPECT_GT(s.bandwidth, 0);
      EXPECT_GE(s.layers, 1);
      total += s.bandwidth;
      if (fallback) continue;
      auto cap = free[s.codec].lower_bound(s.streamId);
      ASSERT_NE(cap, free[s.codec].end());
      free[s.codec].erase(cap);
    }
    if (!fallback) {
      EXPECT_LE(total, sendBandwidth) << "round " << round;
    }
  }
}

// The bounded search gives what exploring every combination gives, on
// random tables of capabilities, requests and send bandwidths (the
// reduction included: at most 10 requests).
TEST_F(VomCalculatorTest, BoundedSearchChoosesWhatTheFullSearchChooses) {
  const int cells[] = {9, 15, 16, 21, 22, 27, 28, 29, 34};
  std::mt19937 random(20261213);
  VOMCalculator bounded(table264(), table265());
  VOMCalculator full(table264(), table265());
  full.setBoundedSearchForTest(false);
  // The reference explores everything; the bounded search keeps its budget.
  full.setSearchBudgetForTest(0);
  int levelSearches = 0;
  uint32_t mostWork = 0;
  for (int round = 0; round < 1000; ++round) {
    std::vector<int> caps264, caps265;
    for (int i = 0, n = 1 + random() % 4; i < n; ++i) caps264.push_back(cells[random() % 9]);
    if (random() % 2) {
      for (int i = 0, n = 1 + random() % 3; i < n; ++i) caps265.push_back(cells[random() % 9]);
    }
    std::set<SendStreamRequest> requests;
    for (int i = 0, n = 1 + random() % 10; i < n; ++i) {
      requests.insert(request(cells[random() % 9], 100000 + static_cast<int>(random() % 80) * 100000,
                              1 + static_cast<int>(random() % 4), caps265.empty() ? -1 : cells[random() % 9]));
    }
    const int sendBandwidth = 500000 + static_cast<int>(random() % 8000000);
    bounded.setCapabilities(caps264, caps265);
    full.setCapabilities(caps264, caps265);
    KZPLAT::LogCapture log;
    const std::set<Stream> chosen = run(bounded, sendBandwidth, requests);
    const int expected = _expected;
    if (log.contains("VOMCalculator::findSolution()")) {
      ++levelSearches;
      mostWork = std::max(mostWork, bounded.getSearchWork());
    }
    ASSERT_FALSE(log.contains("stopped at its budget")) << "round " << round;
    const std::set<Stream> reference = run(full, sendBandwidth, requests);
    ASSERT_EQ(vomtest::streamTexts(chosen), vomtest::streamTexts(reference)) << "round " << round;
    ASSERT_EQ(expected, _expected) << "round " << round;
  }
  EXPECT_GT(levelSearches, 500);
  printf("most combinations one bounded search evaluated: %u (budget %u)\n", mostWork, bounded.getSearchBudget());
}

// Past its budget the level search answers with the best combination found
// so far, after the same amount of work on any machine.
TEST_F(VomCalculatorTest, LevelSearchStopsAtItsBudgetOfCombinations) {
  const std::vector<int> caps = {9, 15, 16, 21, 22, 27};
  std::set<SendStreamRequest> requests;
  for (int id : {9, 15, 16, 21, 22, 27, 28, 29}) requests.insert(request(id, 4000000, 3, -1));
  VOMCalculator open(table264(), table265());
  open.setCapabilities(caps, {});
  open.setBoundedSearchForTest(false);
  open.setSearchBudgetForTest(0);
  run(open, 8000000, requests);
  const uint32_t whole = open.getSearchWork();
  ASSERT_GT(whole, 40u) << "the case must need a search of some size";

  VOMCalculator limited(table264(), table265());
  limited.setCapabilities(caps, {});
  limited.setBoundedSearchForTest(false);
  limited.setSearchBudgetForTest(whole / 4);
  KZPLAT::LogCapture log;
  const std::set<Stream> chosen = run(limited, 8000000, requests);
  EXPECT_TRUE(log.contains("stopped at its budget of " + std::to_string(whole / 4) + " combinations"));
  EXPECT_FALSE(chosen.empty());
  // It stops before the next combination's children past the budget: at
  // most one pool's worth beyond it.
  EXPECT_GE(limited.getSearchWork(), whole / 4);
  EXPECT_LT(limited.getSearchWork(), whole / 4 + limited.getPoolSize() + 1);
}

}  // namespace
}  // namespace KZSERVICE
