// The seeded network traces through the real net adaptor: Opus packets
// encoded here by libopus and G.711 packets made by sox from a voiced
// signal, one getData per 20 ms of trace time. Late loss, added delay,
// time-scale operations, decisions per frame, the smoothness of every
// splice and, on a clean network, bit-exact playout of the decoder's output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "media_engine/tests/ana_trace.h"

namespace {

using ana_trace::Codec;
using ana_trace::Scenario;

struct AdaptorTraceTarget {
  Scenario scenario;
  double maxLateLoss;     // fraction of arrivals
  double maxMeanLevelMs;  // added delay
  bool smooth;            // no output step above 1.5x the input's largest
};

// The packet-level bounds of the model driver, with 30 ms more delay. Under
// 0..40 ms of jitter a packet overtaken by the next one is given up when its
// turn comes first (up to 0.9 % of G.711 packets here): the buffer is no
// longer raised by holding packets back after every expansion inside speech.
const std::vector<AdaptorTraceTarget> kAdaptorTraceTargets = {
    {Scenario::kClean, 0.0, 90, true},         {Scenario::kJitter40, 0.01, 120, true},
    {Scenario::kJitter100, 0.005, 180, false}, {Scenario::kPareto, 0.03, 180, false},
    {Scenario::kOutage, 0.01, 280, false},     {Scenario::kLoss, 0.001, 130, true},
    {Scenario::kBurstLoss, 0.001, 130, true},  {Scenario::kLate, 0.002, 140, false},
    {Scenario::kDuplicates, 0.002, 140, false}, {Scenario::kFastSender, 0.0, 160, true},
    {Scenario::kSlowSender, 0.0, 160, true},
};

const std::vector<std::vector<uint8_t>>& adaptorTracePayloads(Codec codec) {
  static const std::vector<std::vector<uint8_t>> opus = ana_trace::encodePayloads(Codec::kOpus, 6200);
  static const std::vector<std::vector<uint8_t>> pcmu = ana_trace::encodePayloads(Codec::kPcmu, 6200);
  return codec == Codec::kOpus ? opus : pcmu;
}

void checkAdaptorTrace(const AdaptorTraceTarget& target, Codec codec, uint32_t seed) {
  const auto& payloads = adaptorTracePayloads(codec);
  ASSERT_EQ(payloads.size(), 6200u) << "payloads could not be made";
  const ana_trace::Trace trace = ana_trace::makeTrace(target.scenario, seed);
  const ana_trace::AdaptorFigures result = ana_trace::playThroughAdaptor(trace, ana_trace::Control(), codec, payloads);
  const ana_trace::Figures& f = result.figures;
  const std::string label = std::string(codec == Codec::kOpus ? "opus " : "pcmu ") +
                            ana_trace::scenarioName(target.scenario) + " seed " + std::to_string(seed);
  std::printf("%s: %s\n", label.c_str(), result.summary().c_str());
  SCOPED_TRACE(label + ": " + result.summary());
  EXPECT_LE(f.lateLoss, target.maxLateLoss);
  EXPECT_LE(f.meanLevelMs, target.maxMeanLevelMs);
  EXPECT_LE(f.maxDecisionsPerFrame, 16);
  const bool smooth = target.smooth && (target.scenario != Scenario::kJitter40 || codec == Codec::kOpus);
  if (smooth) {
    EXPECT_LE(result.largestOutputStep, result.largestInputStep * 3 / 2);
  }
  switch (target.scenario) {
    case Scenario::kClean:
      // The start-up wait's packets beyond the target go in a few
      // compressions; every frame but those a splice touches (the one it is
      // in and, for Opus, the next) is the decoder's own.
      EXPECT_EQ(f.stretches, 0);
      EXPECT_LE(f.compressions, 6);
      EXPECT_LE(result.framesDiffering, 2 * f.compressions);
      EXPECT_GT(result.framesCompared, 5000);
      break;
    case Scenario::kFastSender:
      EXPECT_GE(f.compressions, 20);
      EXPECT_LE(f.compressions, 400);
      break;
    case Scenario::kSlowSender:
      EXPECT_GE(f.stretches, 20);
      EXPECT_LE(f.stretches, 400);
      break;
    default:
      break;
  }
}

// The figures hold only if every run plays the same packets: the G.711
// payloads come from sox, whose dither is seeded afresh per run unless told
// otherwise.
TEST(AnaAdaptorTraceTest, PayloadsAreTheSameEveryRun) {
  for (Codec codec : {Codec::kOpus, Codec::kPcmu}) {
    const auto first = ana_trace::encodePayloads(codec, 200);
    ASSERT_EQ(first.size(), 200u) << "payloads could not be made";
    EXPECT_TRUE(first == ana_trace::encodePayloads(codec, 200)) << (codec == Codec::kOpus ? "opus" : "pcmu");
  }
}

TEST(AnaAdaptorTraceTest, OpusMeetsTargetsOnEveryTrace) {
  for (const AdaptorTraceTarget& target : kAdaptorTraceTargets) checkAdaptorTrace(target, Codec::kOpus, 1);
}

TEST(AnaAdaptorTraceTest, G711MeetsTargetsOnEveryTrace) {
  for (const AdaptorTraceTarget& target : kAdaptorTraceTargets) checkAdaptorTrace(target, Codec::kPcmu, 2);
}

// One packet far ahead of or behind a clean stream must not cost more than a
// few frames (ahead, it used to move the expected number past every real
// packet, and only the stream's retirement after 5 s brought audio back); a
// stream whose numbers really jump, or a sender restarting its numbers far
// behind, must be followed as quickly.
TEST(AnaAdaptorTraceTest, StrayPacketAndRealJumpEitherWayCostAFewFrames) {
  struct Case {
    const char* name;
    bool stray;  // one stray packet, else every packet from then on
    int32_t offset;
  };
  // Closer than the distance at which a packet is held aside, a stray
  // packet used to lift the level by its distance: the waiting packets were
  // compressed away, the playout skipped to the stray and every real packet
  // after it came too late (+99: 109 / 118 frames without decoded audio,
  // +64: 63, +50: 44).
  const Case cases[] = {{"stray +3000", true, 3000},      {"stray +30000", true, 30000},
                        {"stray -3000", true, -3000},     {"jump +1000", false, 1000},
                        {"restart -3000", false, -3000},  {"restart -30000", false, -30000},
                        {"restart -200", false, -200},    {"stray +5", true, 5},
                        {"stray +20", true, 20},          {"stray +50", true, 50},
                        {"stray +64", true, 64},          {"stray +99", true, 99},
                        {"jump +50", false, 50}};
  for (Codec codec : {Codec::kOpus, Codec::kPcmu}) {
    const auto& payloads = adaptorTracePayloads(codec);
    ASSERT_EQ(payloads.size(), 6200u) << "payloads could not be made";
    for (const Case& c : cases) {
      const ana_trace::Trace clean = ana_trace::makeTrace(Scenario::kClean, 3, 12.0);
      const ana_trace::Trace trace = c.stray ? ana_trace::withStrayPacket(clean, 5000.0, c.offset)
                                             : ana_trace::withSequenceJump(clean, 5000.0, c.offset);
      const ana_trace::AdaptorFigures result = ana_trace::playThroughAdaptor(trace, ana_trace::Control(), codec, payloads);
      const std::string label = std::string(codec == Codec::kOpus ? "opus " : "pcmu ") + c.name;
      std::printf("%s: %s\n", label.c_str(), result.summary().c_str());
      SCOPED_TRACE(label + ": " + result.summary());
      EXPECT_LE(result.framesNotDecoded, 3.0);
      EXPECT_GT(result.framesPlayed, 450);
      // A stray packet's stamps say nothing of the stream's jitter.
      EXPECT_LE(result.figures.meanLevelMs, 60.0);
    }
  }
}

// 0.2 s and 2 s of packets each followed by 299 copies whose CSRC flips in
// pairs: every flip used to hand the buffered packets to the PCM buffer and
// let the next copy in again, 20 ms more delay per flip (a 2 s burst did not
// finish in ten minutes). The copies are refused; the delay is back under
// 100 ms within 1 s of the burst's end.
TEST(AnaAdaptorTraceTest, DuplicatesUnderFlippingCsrcsDoNotPileUpDelay) {
  for (Codec codec : {Codec::kOpus, Codec::kPcmu}) {
    const auto& payloads = adaptorTracePayloads(codec);
    ASSERT_EQ(payloads.size(), 6200u) << "payloads could not be made";
    for (double burstLength : {200.0, 2000.0}) {
      constexpr double kBurstStart = 4000.0;
      const ana_trace::Trace trace = ana_trace::withCsrcFlipDuplicates(
          ana_trace::makeTrace(Scenario::kClean, 4, 10.0), kBurstStart, burstLength, 299);
      const ana_trace::AdaptorFigures result =
          ana_trace::playThroughAdaptor(trace, ana_trace::Control(), codec, payloads);
      double worst = 0, worstAfter = 0;
      for (const auto& [at, level] : result.levels) {
        worst = std::max(worst, level);
        if (at >= kBurstStart + burstLength + 1000.0) worstAfter = std::max(worstAfter, level);
      }
      const std::string label = std::string(codec == Codec::kOpus ? "opus" : "pcmu") + " csrc flip duplicates " +
                                std::to_string(int(burstLength)) + " ms";
      std::printf("%s: highest level %.0f ms, level from 1 s after the burst %.0f ms, %s\n", label.c_str(), worst,
                  worstAfter, result.summary().c_str());
      SCOPED_TRACE(label + ": " + result.summary());
      EXPECT_LT(worstAfter, 100.0);
    }
  }
}

// Copies under a CSRC that alternates with every arrival from the stream's
// first packet on emptied the start-up wait before any copy was recognised,
// and the stream never started (all of its first 4 s lost). A new talker on
// the SSRC whose numbers run behind the previous talker's is no copy: its
// packets carry stamps of their own (10 behind: 10 frames lost, 200 behind:
// 222, a 3 s turn 200 behind: all of it).
TEST(AnaAdaptorTraceTest, CopiesUnderAnotherCsrcAndNewTalkersBehind) {
  struct Case {
    const char* name;
    bool copies;
    double from, length;
    int32_t seqOffset;
  };
  const Case cases[] = {{"copies alternating per arrival from the start", true, 0.0, 4000.0, 0},
                        {"copies alternating per arrival mid-stream", true, 4000.0, 2000.0, 0},
                        {"talker 10 behind", false, 4000.0, 1e9, -10},
                        {"talker 200 behind", false, 4000.0, 1e9, -200},
                        {"3 s turn 200 behind", false, 4000.0, 3000.0, -200}};
  for (Codec codec : {Codec::kOpus, Codec::kPcmu}) {
    const auto& payloads = adaptorTracePayloads(codec);
    ASSERT_EQ(payloads.size(), 6200u) << "payloads could not be made";
    for (const Case& c : cases) {
      const ana_trace::Trace clean = ana_trace::makeTrace(Scenario::kClean, 7, 12.0);
      const ana_trace::Trace trace = c.copies ? ana_trace::withCsrcFlipDuplicates(clean, c.from, c.length, 1, 1)
                                              : ana_trace::withTalker(clean, c.from, c.length, c.seqOffset, 2);
      const ana_trace::AdaptorFigures result = ana_trace::playThroughAdaptor(trace, ana_trace::Control(), codec, payloads);
      const std::string label = std::string(codec == Codec::kOpus ? "opus " : "pcmu ") + c.name;
      std::printf("%s: %s\n", label.c_str(), result.summary().c_str());
      SCOPED_TRACE(label + ": " + result.summary());
      // A talker change plays what the old one left, then starts afresh.
      EXPECT_LE(result.framesNotDecoded, 3.0);
      EXPECT_GT(result.framesPlayed, 450);
    }
  }
}

// One packet whose sender stamp is seconds off, or a thousand copies of one
// number with stamps moving on, held the delay near 0.9 s for tens of
// seconds: the copies reached the delay estimate although refused, and one
// stamp set the reference every later packet was measured against.
TEST(AnaAdaptorTraceTest, AWrongStampDoesNotHoldTheDelay) {
  struct Case {
    const char* name;
    int32_t stampOffset;  // one packet's stamp
    int copies;           // else copies of one number
    double spacingMs;
  };
  const Case cases[] = {{"stamp 2 s ahead", 2000, 0, 0},          {"stamp 10 s ahead", 10000, 0, 0},
                        {"stamp 5 s behind", -5000, 0, 0},        {"1000 copies, one per 20 ms", 0, 1000, 20.0},
                        {"1000 copies at once", 0, 1000, 0.0}};
  constexpr double kAt = 5000.0;
  for (Codec codec : {Codec::kOpus, Codec::kPcmu}) {
    const auto& payloads = adaptorTracePayloads(codec);
    ASSERT_EQ(payloads.size(), 6200u) << "payloads could not be made";
    for (const Case& c : cases) {
      const ana_trace::Trace clean = ana_trace::makeTrace(Scenario::kJitter40, 8, 40.0);
      const ana_trace::Trace trace = c.copies > 0
                                         ? ana_trace::withCopiesOfOneNumber(clean, kAt, c.copies, c.spacingMs, 20)
                                         : ana_trace::withWrongStamp(clean, kAt, c.stampOffset);
      const ana_trace::AdaptorFigures result = ana_trace::playThroughAdaptor(trace, ana_trace::Control(), codec, payloads);
      double worstAfter = 0;
      for (const auto& [at, level] : result.levels) {
        if (at >= kAt + 2000.0) worstAfter = std::max(worstAfter, level);
      }
      const std::string label = std::string(codec == Codec::kOpus ? "opus " : "pcmu ") + c.name;
      std::printf("%s: level from 2 s after %.0f ms, %s\n", label.c_str(), worstAfter, result.summary().c_str());
      SCOPED_TRACE(label + ": " + result.summary());
      EXPECT_LT(worstAfter, 150.0);
      EXPECT_LE(result.figures.meanLevelMs, 80.0);
    }
  }
}

// Everything lost for a while under 5 % loss and 0..30 ms of jitter: the
// audio after it plays at the delay it had before. After 3 s (past the
// distance at which the buffer jumps to the new numbers) the jump left the
// play timestamp behind, the first packets read as a talk spurt after a 3 s
// pause, and about 500 ms of them were held back and drained over 4 s (the
// video, lip-synced to the sound, was as late). Shorter outages cross the
// gap number by number; after 10 s the stream starts afresh.
TEST(AnaAdaptorTraceTest, AudioAfterAnOutageIsNotHeldBack) {
  constexpr double kOutageStart = 10000.0;
  for (Codec codec : {Codec::kOpus, Codec::kPcmu}) {
    const auto& payloads = adaptorTracePayloads(codec);
    ASSERT_EQ(payloads.size(), 6200u) << "payloads could not be made";
    for (double outage : {1500.0, 3000.0, 10000.0}) {
      ana_trace::Trace trace = ana_trace::makeTrace(Scenario::kLoss, 6, 30.0);
      const auto lost = [&](const ana_trace::TracePacket& p) {
        return p.arrivalMs >= kOutageStart && p.arrivalMs < kOutageStart + outage;
      };
      trace.packets.erase(std::remove_if(trace.packets.begin(), trace.packets.end(), lost), trace.packets.end());
      const ana_trace::AdaptorFigures result =
          ana_trace::playThroughAdaptor(trace, ana_trace::Control(), codec, payloads);
      double worstAfter = 0;
      for (const auto& [at, level] : result.levels) {
        if (at >= kOutageStart + outage + 500.0) worstAfter = std::max(worstAfter, level);
      }
      const std::string label = std::string(codec == Codec::kOpus ? "opus" : "pcmu") + " outage " +
                                std::to_string(int(outage)) + " ms";
      std::printf("%s: level from 0.5 s after it %.0f ms, %s\n", label.c_str(), worstAfter, result.summary().c_str());
      SCOPED_TRACE(label + ": " + result.summary());
      EXPECT_LT(worstAfter, 150.0);
    }
  }
}

// The concealment, delay and time-scale figures of the real adaptor: the
// share of played audio not decoded from packets under random and bursty
// loss, the mean delay under 0, 40 and 100 ms of jitter, and how often the
// waiting audio is stretched or compressed.
TEST(AnaAdaptorTraceTest, ConcealmentDelayAndTimeScaleFigures) {
  struct Row {
    Scenario scenario;
    double maxNotDecoded;  // share of frames
    int maxTimeScaleOps;   // over the 118 s counted
    double maxMeanDelayMs;
  };
  // Under 0..100 ms of jitter, acting on every crossing of the band stretched
  // or compressed 1717 (Opus) and 1738 (G.711) times at 103.3 and 102.9 ms:
  // at most half as often now, without more delay. G.711 under 10 % loss
  // stretches more (374 -> about 520 times) since it no longer sits below
  // the level stretching needs, expanding and merging every frame (3853 ->
  // about 1450 expansions).
  const Row rows[] = {
      {Scenario::kClean, 0.0, 6, 25},        {Scenario::kJitter40, 0.01, 120, 60}, {Scenario::kJitter100, 0.001, 850, 103},
      {Scenario::kLoss2, 0.03, 200, 60},     {Scenario::kLoss, 0.06, 300, 60},    {Scenario::kLoss10, 0.11, 600, 60},
      {Scenario::kBurstLoss5, 0.06, 200, 60},
  };
  for (Codec codec : {Codec::kOpus, Codec::kPcmu}) {
    const auto& payloads = adaptorTracePayloads(codec);
    ASSERT_EQ(payloads.size(), 6200u) << "payloads could not be made";
    for (const Row& row : rows) {
      const ana_trace::Trace trace = ana_trace::makeTrace(row.scenario, 5);
      const ana_trace::AdaptorFigures r = ana_trace::playThroughAdaptor(trace, ana_trace::Control(), codec, payloads);
      const std::string label = std::string(codec == Codec::kOpus ? "opus " : "pcmu ") +
                                ana_trace::scenarioName(row.scenario);
      std::printf("figures %-16s not decoded %5.2f%%, mean delay %5.1f ms, stretch+compress %4d, %s\n", label.c_str(),
                  r.notDecodedShare() * 100.0, r.figures.meanLevelMs, r.timeScaleOps, r.summary().c_str());
      SCOPED_TRACE(label + ": " + r.summary());
      EXPECT_LE(r.notDecodedShare(), row.maxNotDecoded);
      EXPECT_LE(r.timeScaleOps, row.maxTimeScaleOps);
      EXPECT_LE(r.figures.meanLevelMs, row.maxMeanDelayMs);
      // No splice under loss steps above 1.5x the input's largest step.
      if (row.scenario != Scenario::kJitter100) {
        EXPECT_LE(r.largestOutputStep, r.largestInputStep * 3 / 2);
      }
      // Every played sample is counted as what it is: the cross-fade after
      // an expansion used to be counted nowhere, and G.711 under 5 % loss
      // reported a third of the expansion it played.
      EXPECT_EQ(r.samplesUncounted, 0);
    }
  }
}

// A sender with redundancy on sends every packet twice, and its redundant
// copy may come first: that copy is the one stored, and the delay estimate
// must still learn every number's arrival from the packet after it. Taking
// only stored packets' times, it learnt none, and on a busy host's clean
// road the buffer ran at its floor, below the host's own stalls.
TEST(AnaAdaptorTraceTest, RedundantCopiesComingFirstStillTimeTheRoad) {
  struct Case {
    const char* name;
    bool copies;
    bool copyFirst;
  };
  const Case cases[] = {{"no copies", false, false}, {"copy after", true, false}, {"copy first", true, true}};
  for (Codec codec : {Codec::kOpus, Codec::kPcmu}) {
    const auto& payloads = adaptorTracePayloads(codec);
    ASSERT_EQ(payloads.size(), 6200u) << "payloads could not be made";
    const ana_trace::Trace loaded = ana_trace::makeTrace(Scenario::kLoadedHost, 9, 60.0);
    double plainLevel = 0;
    for (const Case& c : cases) {
      const ana_trace::Trace trace = c.copies ? ana_trace::withRedundantCopies(loaded, c.copyFirst) : loaded;
      const ana_trace::AdaptorFigures r = ana_trace::playThroughAdaptor(trace, ana_trace::Control(), codec, payloads);
      const std::string label = std::string(codec == Codec::kOpus ? "opus " : "pcmu ") + "loaded host, " + c.name;
      std::printf("%s: not decoded %.2f%%, %s\n", label.c_str(), r.notDecodedShare() * 100.0, r.summary().c_str());
      SCOPED_TRACE(label + ": " + r.summary());
      if (!c.copies) plainLevel = r.figures.meanLevelMs;
      EXPECT_LE(r.notDecodedShare(), 0.01);
      EXPECT_GE(r.figures.meanLevelMs, plainLevel - 10.0);
    }
  }
}

// A thin buffer on a busy host's road (the level near two packets, the
// playout expanding whenever the host stalls), three packets lost every 2 s,
// and the transition module free to hold packets back. A standard peer
// stamps its packets in its codec's clock (8 kHz for G.711, 48 kHz for
// Opus): read as milliseconds, every packet looked like a talk spurt after a
// pause and was held back under comfort noise, the hold's limit growing with
// the comfort noise it played (an ffmpeg G.711 peer lost a quarter of its
// tone; here G.711 concealed 7.1 % against 1.3 %, Opus 4.5 % against 3.1 %).
// Our own senders' millisecond stamps are the control.
TEST(AnaAdaptorTraceTest, ThinBufferLossOfThreeAndHoldsWhateverTheStampClock) {
  for (Codec codec : {Codec::kOpus, Codec::kPcmu}) {
    const auto& payloads = adaptorTracePayloads(codec);
    ASSERT_EQ(payloads.size(), 6200u) << "payloads could not be made";
    const ana_trace::Trace lossy =
        ana_trace::withLossRuns(ana_trace::makeTrace(Scenario::kLoadedHost, 11, 30.0), 3000.0, 2000.0, 3);
    double controlNotDecoded = 0, controlLevel = 0;
    for (uint32_t ticksPerMs : {1u, codec == Codec::kOpus ? 48u : 8u}) {
      const ana_trace::AdaptorFigures r = ana_trace::playThroughAdaptor(ana_trace::withStampClock(lossy, ticksPerMs),
                                                                        ana_trace::Control(), codec, payloads);
      const std::string label = std::string(codec == Codec::kOpus ? "opus" : "pcmu") + ", stamps at " +
                                std::to_string(ticksPerMs) + " to the ms";
      std::printf("%s: not decoded %.2f%%, %s\n", label.c_str(), r.notDecodedShare() * 100.0, r.summary().c_str());
      SCOPED_TRACE(label + ": " + r.summary());
      // 3 of every 100 packets are lost; what is concealed beyond them is
      // the seams' and the host's stalls'.
      EXPECT_LE(r.notDecodedShare(), 0.04);
      EXPECT_LE(r.figures.meanLevelMs, 70.0);
      if (ticksPerMs == 1) {
        controlNotDecoded = r.notDecodedShare();
        controlLevel = r.figures.meanLevelMs;
        continue;
      }
      // The stamps' clock costs at most a point of concealment and 10 ms.
      EXPECT_LE(r.notDecodedShare(), controlNotDecoded + 0.01);
      EXPECT_LE(r.figures.meanLevelMs, controlLevel + 10.0);
    }
  }
}

// A talk spurt of 300 ms between pauses of 2 s and 2.7 s is held back at its
// start (the buffer resumes fuller after a silence); when it ends before the
// hold's limit, no packet brings another transition, and it waited in the
// hold under comfort noise until the next spurt began.
TEST(AnaAdaptorTraceTest, AShortTalkSpurtHeldBackIsPlayedWhenItEnds) {
  for (Codec codec : {Codec::kOpus, Codec::kPcmu}) {
    const auto& payloads = adaptorTracePayloads(codec);
    ASSERT_EQ(payloads.size(), 6200u) << "payloads could not be made";
    const ana_trace::Trace trace = ana_trace::withSenderPauses(ana_trace::makeTrace(Scenario::kClean, 12, 12.0),
                                                               {{4000.0, 2000.0}, {6300.0, 2700.0}});
    const ana_trace::AdaptorFigures r = ana_trace::playThroughAdaptor(trace, ana_trace::Control(), codec, payloads);
    double decoded = 0;
    for (const auto& [at, notDecoded] : r.notDecodedByFrame) {
      if (at >= 6000.0 && at < 7000.0) decoded += 1.0 - notDecoded;
    }
    const std::string label = codec == Codec::kOpus ? "opus" : "pcmu";
    std::printf("%s: frames decoded within 0.7 s of the spurt's end %.1f of 15, %s\n", label.c_str(), decoded,
                r.summary().c_str());
    SCOPED_TRACE(label + ": " + r.summary());
    EXPECT_GE(decoded, 13.0);
  }
}

}  // namespace

// A road that stalls and then delivers its queue at once (a link that
// narrowed, drained): the audio played in the queue's place stays as delay
// above what the road asks once the target lets the stall go. That excess
// leaves as fast as time-scaling hides: the level lies more than 60 ms
// above the target for at most 2.4 ms per ms of stall in all, and no second
// of speech loses more than a quarter of its time (and a pitch period and a
// packet, the granularity); the pauses between syllables go faster, up to
// half. One pitch period every third frame took 60-130 ms a second out:
// 1.4-2.8 s more than 60 ms late (0.24-1.06 s now).
TEST(AnaAdaptorTraceTest, AQueueThatDrainedIntoTheBufferLeavesAtATalkersPace) {
  constexpr double kStallAt = 10000.0;
  struct Row {
    Codec codec;
    bool steady;  // a held vowel: speech throughout
    double stallMs;
    double mostInASecondMs;
  };
  const Row rows[] = {
      {Codec::kOpus, false, 300.0, 500.0},
      {Codec::kOpus, false, 500.0, 500.0},
      {Codec::kPcmu, false, 500.0, 500.0},
      {Codec::kOpus, true, 500.0, 250.0 + 15.0 + 20.0},
  };
  static const auto steadyOpus = ana_trace::encodePayloads(Codec::kOpus, 6200, true);
  for (const Row& row : rows) {
    const auto& payloads = row.steady ? steadyOpus : adaptorTracePayloads(row.codec);
    ASSERT_EQ(payloads.size(), 6200u) << "payloads could not be made";
    ana_trace::Trace trace = ana_trace::makeTrace(Scenario::kClean, 7, 25.0);
    const double burst = kStallAt + row.stallMs;
    for (ana_trace::TracePacket& p : trace.packets) {
      if (p.arrivalMs < kStallAt || p.arrivalMs >= burst) continue;
      p.recvTs += uint32_t(std::floor(burst - p.arrivalMs));
      p.arrivalMs = burst;
    }
    std::stable_sort(trace.packets.begin(), trace.packets.end(),
                     [](const auto& a, const auto& b) { return a.arrivalMs < b.arrivalMs; });
    const ana_trace::AdaptorFigures r = ana_trace::playThroughAdaptor(trace, ana_trace::Control(), row.codec, payloads);
    ASSERT_EQ(r.levels.size(), r.targets.size());
    double highest = 0, aboveMs = 0, worstSecond = 0, lastAbove = 0;
    for (size_t i = 0; i < r.levels.size(); ++i) {
      const auto& [at, level] = r.levels[i];
      if (at < burst) continue;
      highest = std::max(highest, level);
      if (level > r.targets[i].second + 60.0) {
        aboveMs += 20.0;
        lastAbove = at;
      }
      // The level a second on: packets come at the pace they are played,
      // so what it fell by was taken out.
      if (i + 50 < r.levels.size() && at >= burst + 100.0) {
        worstSecond = std::max(worstSecond, level - r.levels[i + 50].second);
      }
    }
    const std::string label = std::string(row.codec == Codec::kOpus ? "opus" : "pcmu") +
                              (row.steady ? " steady" : " syllables") + " stall " + std::to_string(int(row.stallMs)) +
                              " ms";
    std::printf("%s: level after the burst up to %.0f ms, over 60 ms above the target for %.0f ms (last %.0f ms "
                "after it), most taken out in a second %.0f ms, %s\n",
                label.c_str(), highest, aboveMs, lastAbove - burst, worstSecond, r.summary().c_str());
    SCOPED_TRACE(label + ": " + r.summary());
    EXPECT_GE(highest, row.stallMs * 0.8);
    EXPECT_LE(aboveMs, row.stallMs * 2.4);
    EXPECT_LE(worstSecond, row.mostInASecondMs);
    EXPECT_LE(r.largestOutputStep, r.largestInputStep * 3 / 2);
  }
}
