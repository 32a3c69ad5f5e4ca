#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/SocketUtil.h"
#include "NetTool/src/IcmpPing.h"
#include "NetTool/src/IcmpSocket.h"
#include "NetTool/src/Ping.h"
#include "NetTool/src/SysPing.h"
#include "NetTool/src/UdpPing.h"
#include "NetTool/tests/PingTestSupport.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/UDPSocket.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using NNT::test::PingRecorder;
using KZPLAT::test::waitUntil;

// A ping whose run only waits to be stopped and then reports, so a test can
// hand it replies as the ping thread would.
class FedPing : public NNT::Ping {
 public:
  FedPing(const NNT::PingParams& params, NNT::IPingResultHandler* handler) : Ping(params, handler) {}
  ~FedPing() override { stop(); }
  void run(const std::string&, int32_t, int32_t) override {
    pollfd entry{};
    entry.fd = stopEventFd();
    entry.events = POLLIN;
    while (running()) KZPLAT::pollOnClock(&entry, 1, -1);
    reportSummary();
  }
};

NNT::PingParams icmpParams(const std::string& target, int32_t interval) {
  NNT::PingParams params;
  params.target = target;
  params.interval = interval;
  params.kind = NNT::kPingIcmp;
  return params;
}

bool icmpAvailable(NNT::IcmpSocket::Kind kind = NNT::IcmpSocket::Kind::kAuto) {
  struct NoCallback : NNT::IIcmpSocketCallback {
    void onIcmpReply(const std::string&, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  } callback;
  return NNT::IcmpSocket(&callback, kind).isOpen();
}

}  // namespace

TEST(PingStatistics, LossRoundTripsAndDeviation) {
  struct Reply {
    int32_t sequence;
    int32_t rttUs;
  };
  const struct {
    const char* name;
    std::vector<Reply> replies;
    size_t accepted;
    double loss;
    double avg;
    double min;
    double max;
    double stdDev;
  } cases[] = {
      {"gap of one", {{0, 10000}, {1, 12000}, {3, 11000}}, 3, 25.0, 11.0, 10.0, 12.0, std::sqrt(2.0 / 3.0)},
      // The late reply counts neither way; the next one counts its gap.
      {"late reply", {{0, 10000}, {1, 3500000}, {2, 20000}}, 2, 100.0 / 3.0, 15.0, 10.0, 20.0, 5.0},
      {"exactly the time-out", {{0, 3000999}}, 1, 0.0, 3000.999, 3000.999, 3000.999, 0.0},
      // A reordered reply neither adds loss nor takes it back.
      {"reordered", {{0, 1000}, {2, 1000}, {1, 1000}}, 3, 25.0, 1.0, 1.0, 1.0, 0.0},
      // A send time from the future is no measurement, like a late reply.
      {"negative", {{0, 2000}, {1, -5}, {2, 4000}}, 2, 100.0 / 3.0, 3.0, 2.0, 4.0, 1.0},
  };
  for (const auto& c : cases) {
    PingRecorder recorder;
    {
      FedPing ping(icmpParams("127.0.0.2", 500), &recorder);
      ping.start();
      for (const Reply& r : c.replies) ping.onPingResult("127.0.0.2", 63, r.rttUs, r.sequence, 0, 64);
      ping.stop();
    }
    SCOPED_TRACE(c.name);
    ASSERT_EQ(recorder.replyCount(), c.accepted);
    ASSERT_TRUE(recorder.errors().empty());
    ASSERT_EQ(recorder.summaries().size(), 1u);
    const NNT::PingSummary s = recorder.summaries()[0];
    EXPECT_EQ(s.target, "127.0.0.2");
    EXPECT_EQ(s.interval, 500);
    EXPECT_EQ(s.received, static_cast<int32_t>(c.accepted));
    EXPECT_NEAR(s.loss, c.loss, 1e-9);
    EXPECT_NEAR(s.avgRtt, c.avg, 1e-9);
    EXPECT_NEAR(s.minRtt, c.min, 1e-9);
    EXPECT_NEAR(s.maxRtt, c.max, 1e-9);
    EXPECT_NEAR(s.stdDev, c.stdDev, 1e-9);
    EXPECT_TRUE(s.error.empty());
    EXPECT_FALSE(s.useGateway);
  }
}

TEST(PingStatistics, ReplyRecordsAndRunsWithoutReplies) {
  PingRecorder recorder;
  FedPing ping(icmpParams("127.0.0.2", 500), &recorder);
  // Not running: nothing is counted.
  ping.onPingResult("127.0.0.2", 63, 1000, 0, 0, 64);
  EXPECT_EQ(recorder.replyCount(), 0u);

  ping.start();
  ping.onPingResult("127.0.0.9", 147, 1234, 9, -2, 55);
  ping.stop();
  ASSERT_EQ(recorder.replyCount(), 1u);
  const NNT::PingReply r = recorder.replies()[0];
  EXPECT_EQ(r.address, "127.0.0.9");
  EXPECT_EQ(r.size, 147);
  EXPECT_EQ(r.rtt, 1234);
  EXPECT_EQ(r.echoed, -2);
  EXPECT_EQ(r.ttl, 55);
  EXPECT_EQ(r.sequence, 9);
  // After the stop, replies are no longer counted.
  ping.onPingResult("127.0.0.9", 147, 1234, 10, 0, 55);
  EXPECT_EQ(recorder.replyCount(), 1u);

  // A second run starts its statistics afresh: only late replies, so none.
  ping.start();
  ping.onPingResult("127.0.0.9", 63, 4000000, 11, 0, 64);
  ping.stop();
  EXPECT_EQ(recorder.summaries().size(), 1u);
  EXPECT_EQ(recorder.errors(), std::vector<int>{NNT::kPingErrorNoReply});
}

TEST(PingLifecycle, CreationAndRefusedStarts) {
  PingRecorder recorder;
  NNT::PingParams params = icmpParams("127.0.0.2", 500);
  const struct {
    int32_t kind;
    bool made;
  } kinds[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}};
  for (const auto& k : kinds) {
    params.kind = k.kind;
    std::unique_ptr<NNT::IPing> ping = NNT::createPing(params, &recorder);
    EXPECT_EQ(ping != nullptr, k.made) << k.kind;
  }
  params.kind = NNT::kPingIcmp;
  EXPECT_NE(dynamic_cast<NNT::IcmpPing*>(NNT::createPing(params, &recorder).get()), nullptr);
  params.kind = NNT::kPingSystem;
  EXPECT_NE(dynamic_cast<NNT::SysPing*>(NNT::createPing(params, &recorder).get()), nullptr);

  // No target and no gateway wanted: nothing starts.
  KZPLAT::LogCapture capture;
  NNT::PingParams empty = icmpParams("", 500);
  auto ping = NNT::createPing(empty, &recorder);
  ping->start();
  EXPECT_FALSE(ping->isRunning());
  EXPECT_TRUE(capture.contains("Ping target ip is empty, cancel ping"));
  EXPECT_FALSE(capture.contains("Ping started"));
}

// The UDP kind sends nothing, even with a peer that would answer, and ends at
// once without a report.
TEST(PingLifecycle, UdpKindEndsAtOnceAndSendsNothing) {
  KZPLAT::UDPSocket echo;
  ASSERT_TRUE(echo.open("127.0.0.1", 0));
  KZPLAT::LogCapture capture;
  PingRecorder recorder;
  NNT::PingParams params = icmpParams("127.0.0.1", 100);
  params.kind = NNT::kPingUdp;
  auto ping = NNT::createPing(params, &recorder);
  ASSERT_NE(dynamic_cast<NNT::UdpPing*>(ping.get()), nullptr);
  ping->start();
  EXPECT_TRUE(capture.contains("Ping started"));
  ASSERT_TRUE(waitUntil([&] { return !ping->isRunning(); }));
  ping->stop();
  EXPECT_EQ(echo.waitReadable(0), 1);
  EXPECT_EQ(recorder.replyCount(), 0u);
  EXPECT_TRUE(recorder.errors().empty());
  EXPECT_TRUE(recorder.summaries().empty());
}

// Live echo toward a second loopback address (replies from 127.0.0.1 are
// skipped), with each socket kind this host permits.
TEST(IcmpPingLive, RepliesFromLoopbackPeer) {
  const struct {
    NNT::IcmpSocket::Kind kind;
    int32_t dataSize;
    int32_t size;
  } cases[] = {
      {NNT::IcmpSocket::Kind::kRawOnly, 0, 63},
      {NNT::IcmpSocket::Kind::kRawOnly, 1000, 1047},
      {NNT::IcmpSocket::Kind::kDatagramOnly, 0, 63},
  };
  bool ranOne = false;
  for (const auto& c : cases) {
    if (!icmpAvailable(c.kind)) continue;
    ranOne = true;
    SCOPED_TRACE(c.dataSize);
    PingRecorder recorder;
    NNT::PingParams params = icmpParams("127.0.0.2", 100);
    params.dataSize = c.dataSize;
    NNT::IcmpPing ping(params, &recorder, c.kind);
    ping.start();
    ASSERT_TRUE(waitUntil([&] { return recorder.replyCount() >= 3; }));
    ping.stop();
    EXPECT_FALSE(ping.isRunning());
    const std::vector<NNT::PingReply> replies = recorder.replies();
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].address, "127.0.0.2");
      EXPECT_EQ(replies[i].size, c.size);
      EXPECT_EQ(replies[i].sequence, static_cast<int32_t>(i));
      EXPECT_EQ(replies[i].echoed, 0);
      EXPECT_GT(replies[i].ttl, 0);
      EXPECT_GE(replies[i].rtt, 0);
      EXPECT_LT(replies[i].rtt, 1000000);
    }
    ASSERT_TRUE(recorder.errors().empty());
    ASSERT_EQ(recorder.summaries().size(), 1u);
    const NNT::PingSummary s = recorder.summaries()[0];
    EXPECT_EQ(s.received, static_cast<int32_t>(replies.size()));
    EXPECT_EQ(s.loss, 0.0);
    EXPECT_LE(s.minRtt, s.avgRtt);
    EXPECT_LE(s.avgRtt, s.maxRtt);
  }
  if (!ranOne) GTEST_SKIP() << "no ICMP socket permitted";
}

// A raw socket sees every echo reply the machine receives, those of another
// pinging socket too: each is skipped into the log, and nothing reaches the
// host's standard output however many arrive.
TEST(IcmpPingLive, AnotherSocketsRepliesGoToTheLogNotToStandardOutput) {
  if (!icmpAvailable(NNT::IcmpSocket::Kind::kRawOnly)) GTEST_SKIP() << "no raw ICMP socket permitted";
  struct Replies : NNT::IIcmpSocketCallback {
    void onIcmpReply(const std::string&, int32_t, int32_t, int32_t, int32_t, int32_t) override { ++count; }
    int count = 0;
  } listened, pinged;
  NNT::IcmpSocket listener(&listened, NNT::IcmpSocket::Kind::kRawOnly);
  // The identifier comes from the millisecond clock: the pinging socket
  // must be made in a later millisecond to differ.
  std::unique_ptr<NNT::IcmpSocket> pinger;
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    pinger = std::make_unique<NNT::IcmpSocket>(&pinged, NNT::IcmpSocket::Kind::kRawOnly);
    return pinger->getIdentifier() != listener.getIdentifier();
  }));
  KZPLAT::LogCapture capture;
  ::testing::internal::CaptureStdout();
  for (int32_t sequence = 0; sequence < 200 && !capture.contains("Ping: Not Expected Identifier"); ++sequence) {
    ASSERT_EQ(pinger->sendEcho("127.0.0.2", sequence, 0, 64), 0);
    listener.receive(20);
  }
  std::fflush(stdout);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(capture.contains("Ping: Not Expected Identifier, exp=" + std::to_string(listener.getIdentifier())));
  EXPECT_EQ(printed, "");
  EXPECT_EQ(listened.count, 0);
}

TEST(IcmpPingLive, RunsThatEndWithAnError) {
  if (!icmpAvailable()) GTEST_SKIP() << "no ICMP socket permitted";
  const struct {
    const char* name;
    std::string target;
    bool useGateway;
    bool stopNeeded;
    int error;
    const char* logged;
  } cases[] = {
      // The only answers come from the local address, which does not count.
      {"local", "127.0.0.1", false, true, NNT::kPingErrorNoReply, "Ping: local src msg"},
      // Rejected by the resolver without asking any server.
      {"unresolvable", "bad..host", false, false, NNT::kPingErrorNoReply, "Ping: Get IP bad..host Error!\n"},
      {"no gateway, no target", "", true, false, NNT::kPingErrorNoGateway, "SysPing get gw error!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KZPLAT::LogCapture capture;
    PingRecorder recorder;
    NNT::PingParams params = icmpParams(c.target, 100);
    params.useGateway = c.useGateway;
    auto ping = NNT::createPing(params, &recorder);
    ping->start();
    ASSERT_TRUE(capture.waitFor(c.logged));
    if (c.stopNeeded) {
      ping->stop();
    } else {
      ASSERT_TRUE(waitUntil([&] { return !ping->isRunning(); }));
    }
    EXPECT_EQ(recorder.errors(), std::vector<int>{c.error});
    EXPECT_TRUE(recorder.summaries().empty());
    EXPECT_EQ(recorder.replyCount(), 0u);
  }
}

TEST(IcmpPingLive, GatewayWantedButUnknownPingsTheTarget) {
  if (!icmpAvailable()) GTEST_SKIP() << "no ICMP socket permitted";
  KZPLAT::LogCapture capture;
  PingRecorder recorder;
  NNT::PingParams params = icmpParams("127.0.0.2", 100);
  params.useGateway = true;
  auto ping = NNT::createPing(params, &recorder);
  ping->start();
  ASSERT_TRUE(waitUntil([&] { return recorder.replyCount() >= 1; }));
  ping->stop();
  EXPECT_TRUE(capture.contains("SysPing get gw error, use target ip 127.0.0.2"));
  EXPECT_EQ(recorder.replies()[0].address, "127.0.0.2");
  ASSERT_EQ(recorder.summaries().size(), 1u);
  EXPECT_TRUE(recorder.summaries()[0].useGateway);
}

// With an interval of 500 ms and 2 s of run time, the fifth request ends the
// run (5 x 500 ms > 2 s), without a summary. The manual clock makes the count
// exact.
TEST(IcmpPingLive, MaximumRunTimeEndsTheRun) {
  if (!icmpAvailable()) GTEST_SKIP() << "no ICMP socket permitted";
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture capture;
  PingRecorder recorder;
  NNT::PingParams params = icmpParams("127.0.0.2", 500);
  params.maxRunTime = 2;
  auto ping = NNT::createPing(params, &recorder);
  ping->start();
  ASSERT_TRUE(waitUntil([&] {
    clock.advanceMs(50);
    return !ping->isRunning();
  }));
  ping->stop();
  EXPECT_EQ(capture.count("Ping exit as timeout, run time="), 1u);
  EXPECT_TRUE(capture.contains("Ping exit as timeout, run time=2500"));
  EXPECT_TRUE(recorder.summaries().empty());
  EXPECT_TRUE(recorder.errors().empty());
  for (const NNT::PingReply& r : recorder.replies()) EXPECT_LT(r.sequence, 5);
}

// No ICMP socket at all: the run goes on without replies, one wait per
// interval rather than a busy loop, and stopping it reports no reply.
TEST(IcmpPingLive, WithoutSocketTheRunIsPacedAndReportsNoReply) {
  KZPLAT::LogCapture capture;
  PingRecorder recorder;
  const auto begin = std::chrono::steady_clock::now();
  NNT::IcmpPing ping(icmpParams("127.0.0.2", 100), &recorder, NNT::IcmpSocket::Kind::kNone);
  EXPECT_TRUE(capture.contains("Ping: Create Socket Fail, errorCode=1, text="));
  ping.start();
  ASSERT_TRUE(waitUntil([&] { return capture.count("Ping: Select Error!") >= 3; }));
  ping.stop();
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_LE(capture.count("Ping: Select Error!"), static_cast<size_t>(elapsedMs / 100 + 2));
  EXPECT_EQ(recorder.errors(), std::vector<int>{NNT::kPingErrorNoReply});
  EXPECT_TRUE(recorder.summaries().empty());
}
