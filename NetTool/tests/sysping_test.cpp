/*
 * Tests the parser that sorts one line of ping output into a kind, then whole runs that start a
 * child process and read its output. Each live case starts a SysPing, waits on a condition because
 * the work goes on in the background, and then compares the captured log, the recorder's replies,
 * errors and summaries, and the child's pid. The log capture and recorder are declared before the
 * ping, so they are destroyed after it and its recorder pointer stays valid throughout. Cases that
 * need no real ping pass another program as the third constructor argument.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "NetTool/src/SysPing.h"
#include "NetTool/tests/PingTestSupport.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using NNT::SysPingLineKind;
using NNT::test::PingRecorder;
using KZPLAT::test::waitUntil;

// Output of iputils `ping -c 2 -i 0.5 127.0.0.2` and `ping -c 1 localhost`,
// as captured on this system.
const char* const kIputilsOutput =
    "PING 127.0.0.2 (127.0.0.2) 56(84) bytes of data.\n"
    "64 bytes from 127.0.0.2: icmp_seq=1 ttl=64 time=0.048 ms\n"
    "64 bytes from 127.0.0.2: icmp_seq=2 ttl=64 time=0.060 ms\n"
    "\n"
    "--- 127.0.0.2 ping statistics ---\n"
    "2 packets transmitted, 2 received, 0% packet loss, time 517ms\n"
    "rtt min/avg/max/mdev = 0.048/0.054/0.060/0.006 ms\n";

// The process is gone: killed and reaped, not left as a zombie.
bool childReaped(pid_t pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

// The interval is in milliseconds: 200 reaches the command line as `-i 0.2`. Zero for the interval
// or the data size leaves out `-i` or `-s`.
NNT::PingParams sysParams(const std::string& target, int32_t interval, int32_t dataSize = 0) {
  NNT::PingParams params;
  params.target = target;
  params.interval = interval;
  params.dataSize = dataSize;
  params.kind = NNT::kPingSystem;
  return params;
}

}  // namespace

TEST(SysPingLine, RealOutputOfThisSystemsPing) {
  // One kind for each line of the sample, in order. The blank line is ignored, while the three
  // statistics lines count as errors because they fit neither the header nor the reply form. In a
  // live run such a line ends the run.
  const SysPingLineKind expected[] = {
      SysPingLineKind::kInfo,   SysPingLineKind::kReply, SysPingLineKind::kReply,
      SysPingLineKind::kIgnore, SysPingLineKind::kError, SysPingLineKind::kError,
      SysPingLineKind::kError,
  };
  std::istringstream in(kIputilsOutput);
  std::string line;
  std::vector<NNT::SysPingLine> replies;
  size_t index = 0;
  while (std::getline(in, line)) {
    // A fatal check, since a longer sample would otherwise index past the table on the next line.
    ASSERT_LT(index, sizeof(expected) / sizeof(expected[0]));
    NNT::SysPingLine parsed;
    // getline strips the line feed, so it is put back to give the parser the line as ping printed
    // it.
    EXPECT_EQ(NNT::parseSysPingLine(line + "\n", &parsed), expected[index]) << line;
    if (expected[index] == SysPingLineKind::kReply) replies.push_back(parsed);
    ++index;
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].address, "127.0.0.2");
  EXPECT_EQ(replies[0].size, 64);
  EXPECT_EQ(replies[0].sequence, 1);
  EXPECT_EQ(replies[0].ttl, 64);
  // Round-trip times are whole microseconds: 0.048 ms becomes 48.
  EXPECT_EQ(replies[0].rtt, 48);
  EXPECT_EQ(replies[1].sequence, 2);
  EXPECT_EQ(replies[1].rtt, 60);
}

TEST(SysPingLine, OtherLineForms) {
  // The address and the four numbers are compared for replies alone; the other rows hold
  // placeholders. Rows ending in a bare line, a line feed or a carriage return and line feed show
  // that the ending does not affect a reply. For the times, 10.123 ms gives 10123 and 1234 ms
  // gives 1234000. Among very short lines, three characters including any line feed are ignored,
  // but the five of "abcd\n" are an error.
  const struct {
    const char* line;
    SysPingLineKind kind;
    const char* address;
    int32_t size;
    int32_t sequence;
    int32_t ttl;
    int32_t rtt;
  } cases[] = {
      {"64 bytes from localhost (127.0.0.1): icmp_seq=1 ttl=64 time=0.051 ms\n", SysPingLineKind::kReply,
       "127.0.0.1", 64, 1, 64, 51},
      {"2008 bytes from 127.0.0.2: icmp_seq=1 ttl=64 time=0.240 ms\n", SysPingLineKind::kReply, "127.0.0.2",
       2008, 1, 64, 240},
      // BSD's form, and a slow reply in whole milliseconds; no line feed.
      {"64 bytes from 10.1.2.3: icmp_seq=0 ttl=116 time=10.123 ms", SysPingLineKind::kReply, "10.1.2.3", 64, 0,
       116, 10123},
      {"64 bytes from 10.1.2.3: icmp_seq=7 ttl=50 time=1234 ms\r\n", SysPingLineKind::kReply, "10.1.2.3", 64, 7,
       50, 1234000},
      {"PING 127.0.0.2 (127.0.0.2) 56(84) bytes of data.\n", SysPingLineKind::kInfo, "", 0, 0, 0, 0},
      {"Request timeout for icmp_seq 3\n", SysPingLineKind::kInfo, "", 0, 0, 0, 0},
      {"From 10.0.0.1 icmp_seq=3 Destination Host Unreachable\n", SysPingLineKind::kInfo, "", 0, 0, 0, 0},
      {"ping: cannot resolve nohost: Unknown host\n", SysPingLineKind::kUnknownHost, "", 0, 0, 0, 0},
      {"ping: bad..host: Name or service not known\n", SysPingLineKind::kUnknownHost, "", 0, 0, 0, 0},
      {"ab\n", SysPingLineKind::kIgnore, "", 0, 0, 0, 0},
      {"abc", SysPingLineKind::kIgnore, "", 0, 0, 0, 0},
      {"", SysPingLineKind::kIgnore, "", 0, 0, 0, 0},
      {"abcd\n", SysPingLineKind::kError, "", 0, 0, 0, 0},
      // Eleven parts, but not the numbers a reply has.
      {"xx bytes from 10.1.2.3: icmp_seq=1 ttl=64 time=0.1 ms\n", SysPingLineKind::kError, "", 0, 0, 0, 0},
      {"64 bytes from 10.1.2.3: icmp_seq=1 ttl=64 time=fast ms\n", SysPingLineKind::kError, "", 0, 0, 0, 0},
      {"64 bytes from 10.1.2.3 icmp_seq=1 ttl=64 time=0.1 ms\n", SysPingLineKind::kError, "", 0, 0, 0, 0},
      {"64 bytes from 10.1.2.3: icmp_seq=1 ttl=64 time=0.1 ms (DUP!)\n", SysPingLineKind::kError, "", 0, 0, 0, 0},
      {"64 bytes from 10.1.2.3: icmp_seq=1 ttl=64 time=-1 ms\n", SysPingLineKind::kError, "", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    NNT::SysPingLine parsed;
    // A wrong kind ends the whole test here, so the fields below are not compared on a line that
    // was misread.
    ASSERT_EQ(NNT::parseSysPingLine(c.line, &parsed), c.kind) << c.line;
    if (c.kind != SysPingLineKind::kReply) continue;
    EXPECT_EQ(parsed.address, c.address) << c.line;
    EXPECT_EQ(parsed.size, c.size) << c.line;
    EXPECT_EQ(parsed.sequence, c.sequence) << c.line;
    EXPECT_EQ(parsed.ttl, c.ttl) << c.line;
    EXPECT_EQ(parsed.rtt, c.rtt) << c.line;
  }
}

// The real command toward a loopback peer; stopping kills and reaps it.
TEST(SysPingLive, RepliesUntilStoppedThenKillsAndReaps) {
  KZPLAT::LogCapture capture;
  PingRecorder recorder;
  NNT::SysPing ping(sysParams("127.0.0.2", 200), &recorder);
  ping.start();
  // Two replies, not one, show that the run keeps reading after its first result.
  ASSERT_TRUE(waitUntil([&] { return recorder.replyCount() >= 2; }));
  const pid_t pid = ping.lastChildPid();
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and just asks whether the pid exists. This check gives the one after
  // the stop its meaning: the same pid must go from present to gone.
  EXPECT_EQ(::kill(pid, 0), 0);
  ping.stop();
  // There is no wait here, so stop() must have killed and reaped the child before it returns. A
  // child that was killed but not reaped would still be found by its pid.
  EXPECT_TRUE(childReaped(pid));
  EXPECT_TRUE(capture.contains("ping cmd is: ping -i 0.2 127.0.0.2 2>&1"));
  EXPECT_TRUE(capture.contains("Ping PING 127.0.0.2 (127.0.0.2) 56(84) bytes of data."));
  EXPECT_TRUE(capture.contains("Ping: stop system ping done"));
  EXPECT_FALSE(capture.contains("Ping pase input error"));

  // Taken after the stop, so the list can be compared with the count in the summary.
  const std::vector<NNT::PingReply> replies = recorder.replies();
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].address, "127.0.0.2");
    EXPECT_EQ(replies[i].size, 64);
    // Ping numbers its requests from 1, so the reply at index 0 carries 1. A lost, repeated or
    // reordered reply would break the match.
    EXPECT_EQ(replies[i].sequence, static_cast<int32_t>(i + 1));
    EXPECT_GT(replies[i].ttl, 0);
    EXPECT_GE(replies[i].rtt, 0);
  }
  ASSERT_TRUE(recorder.errors().empty());
  ASSERT_EQ(recorder.summaries().size(), 1u);
  EXPECT_EQ(recorder.summaries()[0].received, static_cast<int32_t>(replies.size()));
  EXPECT_TRUE(recorder.summaries()[0].error.empty());
}

TEST(SysPingLive, UnknownHostEndsTheRunWithItsError) {
  KZPLAT::LogCapture capture;
  PingRecorder recorder;
  // The two dots leave an empty label in the name, so it cannot be resolved whatever the network
  // offers.
  NNT::SysPing ping(sysParams("bad..host", 200), &recorder);
  ping.start();
  ASSERT_TRUE(waitUntil([&] { return !ping.isRunning(); }));
  // Checked as soon as isRunning() turns false, so the child has to be reaped before the run
  // reports its end.
  EXPECT_TRUE(childReaped(ping.lastChildPid()));
  EXPECT_TRUE(capture.contains("Ping dns error: ping: bad..host: Name or service not known"));
  EXPECT_EQ(recorder.errors(), std::vector<int>{NNT::kPingErrorUnknownHost});
  // An unknown host is reported as an error in place of a summary, not in addition to one.
  EXPECT_TRUE(recorder.summaries().empty());
}

// `echo` stands in for the command and prints the arguments it was given,
// which the run then reads as an unexpected line: no shell ever sees them.
TEST(SysPingLive, CommandTextAndArguments) {
  // `command` is the text that is logged and `echoed` is what the program receives; the two differ
  // on purpose. The log names ping and shows `2>&1` even though echo runs, while the real
  // arguments have `--` before the target, so a target that begins with a dash is not taken as an
  // option. An interval of 1500 is written as 1.5 and 1000 as plain 1. The last target must arrive
  // unexpanded, as one literal string.
  const struct {
    std::string target;
    int32_t interval;
    int32_t dataSize;
    const char* command;
    std::string echoed;
  } cases[] = {
      {"127.0.0.2", 500, 0, "ping cmd is: ping -i 0.5 127.0.0.2 2>&1", "-i 0.5 -- 127.0.0.2"},
      {"127.0.0.2", 1000, 100, "ping cmd is: ping -i 1 -s 100 127.0.0.2 2>&1", "-i 1 -s 100 -- 127.0.0.2"},
      {"127.0.0.2", 0, 0, "ping cmd is: ping 127.0.0.2 2>&1", "-- 127.0.0.2"},
      {"$(touch x);-c", 1500, 0, "ping cmd is: ping -i 1.5 $(touch x);-c 2>&1", "-i 1.5 -- $(touch x);-c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    KZPLAT::LogCapture capture;
    PingRecorder recorder;
    NNT::SysPing ping(sysParams(c.target, c.interval, c.dataSize), &recorder, "echo");
    ping.start();
    ASSERT_TRUE(waitUntil([&] { return !ping.isRunning(); }));
    EXPECT_TRUE(capture.contains(c.command));
    // The echoed line is of the error kind, so the run logs it and stops by itself; no call to
    // stop() is needed.
    EXPECT_TRUE(capture.contains("Ping pase input error: " + c.echoed));
    EXPECT_TRUE(capture.contains("Ping: stop system ping as error"));
    EXPECT_TRUE(childReaped(ping.lastChildPid()));
    // Stopped without a reply: the summary step reports none.
    EXPECT_EQ(recorder.errors(), std::vector<int>{NNT::kPingErrorNoReply});
  }
}

// The two failures arrive by different routes: a command that cannot be started gives a summary
// with an error text, a missing gateway gives an error code.
TEST(SysPingLive, FailuresBeforeTheCommandRuns) {
  {
    KZPLAT::LogCapture capture;
    PingRecorder recorder;
    NNT::SysPing ping(sysParams("127.0.0.2", 500), &recorder, "/nonexistent/ping");
    ping.start();
    ASSERT_TRUE(waitUntil([&] { return !ping.isRunning(); }));
    EXPECT_TRUE(capture.contains("Ping: open system ping fail!"));
    ASSERT_EQ(recorder.summaries().size(), 1u);
    const NNT::PingSummary s = recorder.summaries()[0];
    EXPECT_EQ(s.error, "Ping: open system ping fail!");
    EXPECT_EQ(s.received, 0);
    // The interval is 0 although 500 was asked for: a summary for a failed start does not carry
    // the request's settings.
    EXPECT_EQ(s.interval, 0);
    EXPECT_EQ(s.avgRtt, 0.0);
    EXPECT_TRUE(recorder.errors().empty());
  }
  {
    // The gateway is wanted, and this platform never knows it.
    KZPLAT::LogCapture capture;
    PingRecorder recorder;
    NNT::PingParams params = sysParams("127.0.0.2", 500);
    params.useGateway = true;
    NNT::SysPing ping(params, &recorder);
    ping.start();
    ASSERT_TRUE(waitUntil([&] { return !ping.isRunning(); }));
    EXPECT_TRUE(capture.contains("SysPing get gw error!"));
    EXPECT_EQ(recorder.errors(), std::vector<int>{NNT::kPingErrorNoGateway});
    // Zero means that no child was started: the gateway check comes before the command.
    EXPECT_EQ(ping.lastChildPid(), 0);
  }
}
