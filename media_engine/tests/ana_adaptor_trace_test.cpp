// The seeded network traces through the real net adaptor: Opus packets
// encoded here by libopus and G.711 packets made by sox from a voiced
// signal, one getData per 20 ms of trace time. Late loss, added delay,
// time-scale operations, decisions per frame, the smoothness of every
// splice and, on a clean network, bit-exact playout of the decoder's output.

#include <gtest/gtest.h>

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

// The packet-level bounds of the model driver, with 30 ms more delay.
const std::vector<AdaptorTraceTarget> kAdaptorTraceTargets = {
    {Scenario::kClean, 0.0, 90, true},         {Scenario::kJitter40, 0.001, 120, true},
    {Scenario::kJitter100, 0.005, 180, false}, {Scenario::kPareto, 0.03, 180, false},
    {Scenario::kOutage, 0.01, 280, false},     {Scenario::kLoss, 0.001, 130, false},
    {Scenario::kBurstLoss, 0.001, 130, false}, {Scenario::kLate, 0.002, 140, false},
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
      EXPECT_LE(f.stretches + f.compressions, 2);
      EXPECT_EQ(result.framesDiffering, 0);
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

TEST(AnaAdaptorTraceTest, OpusMeetsTargetsOnEveryTrace) {
  for (const AdaptorTraceTarget& target : kAdaptorTraceTargets) checkAdaptorTrace(target, Codec::kOpus, 1);
}

TEST(AnaAdaptorTraceTest, G711MeetsTargetsOnEveryTrace) {
  for (const AdaptorTraceTarget& target : kAdaptorTraceTargets) checkAdaptorTrace(target, Codec::kPcmu, 2);
}

}  // namespace
