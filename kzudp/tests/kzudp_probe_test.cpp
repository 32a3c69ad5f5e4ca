#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/KZUDPPacket.h"
#include "kzudp/src/send/KZProbeBuilder.h"
#include "kzudp/src/send/KZProbeCollector.h"
#include "kzudp/src/send/KZProbeSendProcessor.h"
#include "kzudp/tests/KZSendChainFixture.h"

namespace kzudp_probe_test {

using KZPLAT::Sample;
using SamplePtr = std::shared_ptr<Sample>;

constexpr uint32_t kHistoryBody = 984;  // a 1000-byte datagram
constexpr int64_t kHistoryBits = (1000 + 28) * 8;

// A framed media datagram as the socket stage hands it back: header, body
// bytes counting up from `tag`, both trailers.
SamplePtr framedDatagram(uint32_t sendTimeMs, uint8_t tag, uint32_t socketId = 1) {
  auto sample = std::make_shared<Sample>(kHistoryBody + 64, KZUDP::kKZUDPParamSize, 100);
  std::vector<uint8_t> body(kHistoryBody);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(tag + i);
  sample->writeData(0, body.data(), kHistoryBody);
  KZUDP::kzudpInitHeader(sample, 0);
  KZUDP::kzudpSetSendTime(sample, sendTimeMs);
  const uint8_t trailers[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sample->writeData(trailers, sizeof(trailers));
  auto* param = sample->emplaceParam<KZUDP::KZBufferParam>();
  param->framed = true;
  param->socketId = socketId;
  param->channelId = 9;
  param->priority = 1;
  param->seq = tag;
  return sample;
}

SamplePtr mediaBody(uint32_t length) {
  auto sample = std::make_shared<Sample>(length + 64, KZUDP::kKZUDPParamSize, 100);
  sample->setUsedSize(length);
  auto* param = sample->emplaceParam<KZUDP::KZBufferParam>();
  param->socketId = 1;
  param->channelId = 9;
  param->isProbeCopy = true;  // stale flags are cleared on the way out
  return sample;
}

const KZUDP::KZBufferParam& paramOf(const SamplePtr& packet) { return *packet->getParam<KZUDP::KZBufferParam>(); }

class ProbeBuilderTest : public ::testing::Test {
 protected:
  ProbeBuilderTest() { stage.addDownstream(&sink); }

  void fillHistory(int count) {
    for (int i = 0; i < count; ++i) {
      history.push_back(framedDatagram(uint32_t(clock.nowMs()), uint8_t(i * 16)));
      stage.handleData(nullptr, history.back());
    }
  }
  // One transport tick: a media body (none when 0) passes the probe stage,
  // then the builder ticks. Returns the probe copies of the tick.
  struct TickResult {
    bool mediaMarked = false;
    int copies = 0;
  };
  TickResult tick(uint32_t mediaLength, uint64_t advanceMs = 20) {
    TickResult result;
    if (mediaLength > 0) {
      const size_t before = sink.packets.size();
      stage.handleData(nullptr, mediaBody(mediaLength));
      EXPECT_EQ(sink.packets.size(), before + 1);
      result.mediaMarked = paramOf(sink.packets.back()).isProbe;
      EXPECT_FALSE(paramOf(sink.packets.back()).isProbeCopy);
    }
    const size_t before = sink.packets.size();
    clock.advanceMs(advanceMs);
    builder.onTimer(clock.nowMs());
    for (size_t i = before; i < sink.packets.size(); ++i) {
      const SamplePtr& copy = sink.packets[i];
      const KZUDP::KZBufferParam& param = paramOf(copy);
      EXPECT_TRUE(param.isProbe && param.isProbeCopy);
      EXPECT_FALSE(param.isRetrans || param.framed);
      EXPECT_EQ(param.channelId, 9);
      EXPECT_EQ(param.priority, 1);
      // The body alone, without header and trailers, ready to be framed anew.
      EXPECT_EQ(copy->getUsedSize(), kHistoryBody);
      EXPECT_EQ(copy->getData()[1], static_cast<uint8_t>(param.seq + 1));
      ++result.copies;
    }
    return result;
  }

  KZPLAT::ManualClock clock;
  kzudp_send_test::RecordingLog log;
  KZUDP::KZUDPStatistics statistics;
  KZUDP::KZProbeBuilder builder{&log};
  kzudp_send_test::RecordingStage sink;
  // The datagrams given to the history, as the retransmission store holds them too.
  std::vector<SamplePtr> history;
  KZUDP::KZProbeSendProcessor stage{KZUDP::KZProbeProcessorParam("probe_send", 1), &log, &statistics, &builder};
};

// 1 Mbit/s for 1000 ms: 50 ticks, each topping the marked media up to
// 20,000 bits with copies of 8224 bits, the overshoot carried to the next.
TEST_F(ProbeBuilderTest, ContinuousModeTopsUpEachTickLessMarkedMedia) {
  fillHistory(10);
  builder.enableProbe(true, 1000000, 1000, false);
  EXPECT_TRUE(log.has(0, "KZProbeBuilder   enableProbe,flagNewDba=0,bitrate=1000000,duration=1000"));
  const int64_t mediaBits = (456 + 44) * 8;
  int64_t sent = 0;
  int copies = 0;
  for (int k = 1; k <= 50; ++k) {
    const TickResult result = tick(456);
    EXPECT_TRUE(result.mediaMarked) << k;
    copies += result.copies;
    sent += mediaBits + result.copies * kHistoryBits;
    EXPECT_GE(sent, 20000 * k) << k;
    EXPECT_LT(sent, 20000 * k + kHistoryBits) << k;
  }
  EXPECT_FALSE(builder.isStopped());
  // The tick after the last ends the probe; media is no longer marked.
  const TickResult last = tick(456);
  EXPECT_TRUE(last.mediaMarked);
  EXPECT_EQ(last.copies, 0);
  EXPECT_TRUE(builder.isStopped());
  EXPECT_FALSE(builder.isMarking());
  const TickResult after = tick(456);
  EXPECT_FALSE(after.mediaMarked);
  EXPECT_EQ(after.copies, 0);
  // Only the copies are flagged: the datagrams they came from, which the
  // retransmission store shares, stay as they were sent.
  for (const SamplePtr& datagram : history) {
    EXPECT_FALSE(paramOf(datagram).isProbeCopy);
    EXPECT_FALSE(paramOf(datagram).isProbe);
  }
  EXPECT_EQ(statistics.probeSentPackets, uint64_t(51 + copies));
  EXPECT_EQ(statistics.probeSentBytes, uint64_t(51 * (456 + 44) + copies * (kHistoryBody + 44)));
}

TEST_F(ProbeBuilderTest, ExcessTrafficIsCreditedAgainstTheNextTopUp) {
  fillHistory(10);
  builder.enableProbe(true, 1000000, 1000, false);
  // 24,352 bits of media against a 20,000-bit target: nothing to add, and
  // 4352 bits of credit.
  EXPECT_EQ(tick(3000).copies, 0);
  // 15,648 bits are due: two copies, where 20,000 would take three.
  EXPECT_EQ(tick(0).copies, 2);
  EXPECT_EQ(tick(0).copies, 3);
}

TEST_F(ProbeBuilderTest, ProbingEndsOrSendsNothingWhereItCannot) {
  // No history: nothing to copy.
  builder.enableProbe(true, 1000000, 1000, false);
  EXPECT_EQ(tick(0).copies, 0);
  EXPECT_FALSE(builder.isStopped());

  // A history of a socket without probe stage: skipped, yet counted.
  stage.handleData(nullptr, framedDatagram(uint32_t(clock.nowMs()), 0, 2));
  EXPECT_EQ(tick(0).copies, 0);

  // A tick more than a second after the previous one ends the probe.
  fillHistory(3);
  EXPECT_GT(tick(0).copies, 0);
  EXPECT_EQ(tick(0, 1200).copies, 0);
  EXPECT_TRUE(builder.isStopped());
  EXPECT_TRUE(log.has(0, "KZProbeBuilder too long redundant duraion=1200"));
  EXPECT_EQ(tick(0).copies, 0);

  // Disabling stops at once.
  builder.enableProbe(true, 1000000, 1000, false);
  EXPECT_GT(tick(456).copies, 0);
  builder.enableProbe(false, 0, 0, false);
  EXPECT_TRUE(log.has(0, "KZProbeBuilder disableProbe"));
  EXPECT_FALSE(tick(456).mediaMarked);
  EXPECT_EQ(tick(0).copies, 0);
}

// Windowed: probe copies and marked media only from 900 to 1100 ms of each
// 1500 ms cycle, the window stretched a tick at a time while the traffic is
// ahead of its target, to 1160 at most; the first tick past it sends a last
// burst of 10,000 bits.
TEST_F(ProbeBuilderTest, WindowedModeProbesOnlyInItsWindow) {
  const struct {
    const char* name;
    uint32_t media;
    uint64_t lastBurstPhase;
  } cases[] = {
      {"behind target: the window closes at 1100", 456, 1120},
      {"ahead of target: stretched to 1160", 3000, 1180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KZUDP::KZProbeBuilder windowed(&log);
    kzudp_send_test::RecordingStage windowSink;
    KZUDP::KZUDPStatistics windowStatistics;
    KZUDP::KZProbeSendProcessor windowStage(KZUDP::KZProbeProcessorParam("probe_send", 1), &log, &windowStatistics,
                                            &windowed);
    windowStage.addDownstream(&windowSink);
    for (int i = 0; i < 10; ++i) {
      windowStage.handleData(nullptr, framedDatagram(uint32_t(clock.nowMs()), uint8_t(i * 16)));
    }
    windowed.enableProbe(true, 1000000, 3000, true);
    EXPECT_FALSE(windowed.isMarking());
    for (int i = 0; i < 150; ++i) {
      const uint64_t phase = uint64_t(i) * 20 % 1500;
      SCOPED_TRACE(phase);
      windowStage.handleData(nullptr, mediaBody(c.media));
      const bool marked = paramOf(windowSink.packets.back()).isProbe;
      const size_t before = windowSink.packets.size();
      clock.advanceMs(20);
      windowed.onTimer(clock.nowMs());
      const int64_t copyBits = int64_t(windowSink.packets.size() - before) * kHistoryBits;
      const bool inWindow = phase >= 940 && phase <= c.lastBurstPhase;
      EXPECT_EQ(marked, inWindow);
      if (!inWindow) {
        EXPECT_EQ(copyBits, 0);
      }
      if (phase == c.lastBurstPhase) {
        EXPECT_GE(copyBits, 10000);
        EXPECT_LT(copyBits, 10000 + kHistoryBits);
      }
      if (c.media == 456 && phase >= 940 && phase < c.lastBurstPhase) {
        EXPECT_GT(copyBits, 0);
      }
      if (c.media == 3000 && phase < c.lastBurstPhase) {
        EXPECT_EQ(copyBits, 0);
      }
    }
    EXPECT_FALSE(windowed.isStopped());
    clock.advanceMs(20);
    windowed.onTimer(clock.nowMs());
    EXPECT_TRUE(windowed.isStopped());
  }
}

TEST_F(ProbeBuilderTest, HistoryHoldsAbout200MsOfMediaDatagrams) {
  // Framed packets that are not media never become filler.
  for (int kind = 0; kind < 3; ++kind) {
    SamplePtr datagram = framedDatagram(0, 0);
    auto* param = datagram->getParam<KZUDP::KZBufferParam>();
    param->isMsg = kind == 0;
    param->isProbeCopy = kind == 1;
    param->isRetrans = kind == 2;
    stage.handleData(nullptr, datagram);
  }
  EXPECT_EQ(builder.getHistorySize(), 0u);
  EXPECT_TRUE(sink.packets.empty());

  // One datagram every 10 ms: at most one is trimmed per insertion, so 22
  // stay, 210 ms apart.
  for (uint32_t n = 1; n <= 100; ++n) {
    stage.handleData(nullptr, framedDatagram((n - 1) * 10, uint8_t(n)));
    EXPECT_EQ(builder.getHistorySize(), n < 22 ? n : 22u) << n;
    EXPECT_EQ(builder.getHistoryBits(), builder.getHistorySize() * uint64_t(kHistoryBits));
  }
  EXPECT_TRUE(sink.packets.empty());

  // The 24-bit send time wraps: the span then reads as too wide.
  KZUDP::KZProbeBuilder wrapping(&log);
  for (uint32_t sendTime : {0xFFFFF0u, 0xFFFFFAu, 0x000004u}) wrapping.addToHistory(framedDatagram(sendTime, 0));
  EXPECT_EQ(wrapping.getHistorySize(), 3u);
  wrapping.addToHistory(framedDatagram(0x00000E, 0));
  EXPECT_EQ(wrapping.getHistorySize(), 3u);
}

// Probes of 1000 bytes (1044 on the wire) at 0, 10, ..., 90 ms.
TEST(ProbeCollectorTest, MeasuresTheRateOfAProbeBurst) {
  struct Event {
    uint64_t timeMs;
    bool probe;
  };
  auto burst = [](uint64_t start, uint64_t step) {
    std::vector<Event> events;
    for (int i = 0; i < 10; ++i) events.push_back({start + i * step, true});
    return events;
  };
  auto join = [](std::vector<Event> a, const std::vector<Event>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Event> probes = burst(0, 10);
  const struct {
    const char* name;
    std::vector<Event> events;
    uint64_t result;
  } cases[] = {
      // 83,520,000 bits*ms over 90 ms plus the first packet's 9 ms.
      {"media 110 ms after the burst closes it", join(probes, {{200, false}}), 843636},
      {"media 50 ms after leaves the burst open", join(probes, {{140, false}}), 0},
      {"and a later one closes it", join(probes, {{140, false}, {200, false}}), 843636},
      {"the result holds until 600 ms", join(probes, {{200, false}, {500, false}, {689, false}}), 843636},
      {"then it is forgotten", join(probes, {{200, false}, {690, false}}), 0},
      {"700 ms without a result keeps the burst", join(probes, {{790, false}}), 0},
      // 20 probes over 890 ms, the first taking 44 ms at the raw rate.
      {"so that later probes add to it", join(join(probes, {{790, false}}), join(burst(800, 10), {{1000, false}})),
       167040000 / 934},
      // 10 probes over 180 ms, the first taking 18 ms.
      {"a probe after a result starts a new burst", join(join(probes, {{200, false}}), join(burst(300, 20), {{600, false}})),
       83520000 / 198},
      {"a single probe gives no rate", {{100, true}, {200, false}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kzudp_send_test::RecordingLog log;
    KZUDP::KZProbeCollector collector(&log);
    uint64_t result = 0;
    for (const Event& event : c.events) result = collector.measure(1000, event.timeMs, event.probe);
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace kzudp_probe_test
