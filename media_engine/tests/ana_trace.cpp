#include "media_engine/tests/ana_trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/ana/JitterBuffer.h"
#include "media_engine/src/ana/LogicController.h"
#include "media_engine/src/ana/PacketParam.h"
#include "media_engine/src/ana/PacketPreProcessor.h"
#include "media_engine/src/ana/PcmBuffer.h"

namespace ana_trace {
namespace {

constexpr double kPacketMs = 20.0;
constexpr double kBaseDelayMs = 50.0;
constexpr uint16_t kFirstSeq = 65536 - 3000;         // wraps after 60 s
constexpr uint32_t kFirstSendTs = 0xFFFFFFFFu - 60000;  // wraps after 60 s
constexpr uint32_t kFirstRecvTs = 0xFFFFFFFFu - 70000;  // wraps after 70 s
constexpr uint32_t kFrame = 960;
constexpr double kWarmUpMs = 2000.0;

}  // namespace

const char* scenarioName(Scenario scenario) {
  switch (scenario) {
    case Scenario::kClean: return "clean";
    case Scenario::kJitter40: return "jitter40";
    case Scenario::kJitter100: return "jitter100";
    case Scenario::kPareto: return "pareto";
    case Scenario::kOutage: return "outage";
    case Scenario::kLoss: return "loss";
    case Scenario::kBurstLoss: return "bursts";
    case Scenario::kLate: return "late";
    case Scenario::kDuplicates: return "duplicates";
    case Scenario::kFastSender: return "fast sender";
    case Scenario::kSlowSender: return "slow sender";
  }
  return "?";
}

std::vector<Scenario> allScenarios() {
  return {Scenario::kClean, Scenario::kJitter40, Scenario::kJitter100, Scenario::kPareto,
          Scenario::kOutage, Scenario::kLoss, Scenario::kBurstLoss, Scenario::kLate,
          Scenario::kDuplicates, Scenario::kFastSender, Scenario::kSlowSender};
}

Trace makeTrace(Scenario scenario, uint32_t seed, double seconds) {
  Trace trace;
  trace.scenario = scenario;
  trace.durationMs = seconds * 1000.0;
  std::mt19937 rng(seed * 7919u + uint32_t(scenario));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int count = int(trace.durationMs / kPacketMs);
  const double clock = scenario == Scenario::kFastSender ? 0.995 : scenario == Scenario::kSlowSender ? 1.005 : 1.0;
  int burstLeft = 0;
  for (int i = 0; i < count; ++i) {
    const double sent = i * kPacketMs * clock;
    double delay = kBaseDelayMs;
    switch (scenario) {
      case Scenario::kJitter40: delay += 40.0 * unit(rng); break;
      case Scenario::kJitter100: delay += 100.0 * unit(rng); break;
      case Scenario::kPareto: {
        // Shape 1.5, scale 10 ms: mostly small, now and then hundreds of ms.
        const double u = std::max(1e-9, unit(rng));
        delay += std::min(400.0, 10.0 * (std::pow(u, -1.0 / 1.5) - 1.0));
        break;
      }
      case Scenario::kLoss:
      case Scenario::kBurstLoss: delay += 30.0 * unit(rng); break;
      case Scenario::kLate:
        if (unit(rng) < 0.03) delay += 40.0;
        break;
      default: break;
    }
    if (scenario == Scenario::kLoss && unit(rng) < 0.05) continue;
    if (scenario == Scenario::kBurstLoss) {
      if (burstLeft > 0) {
        --burstLeft;
        continue;
      }
      if (unit(rng) < 0.01) {
        burstLeft = 1 + int(unit(rng) * 5);  // this one and 1..5 more: 2..6
        ++trace.lossBursts;
        continue;
      }
    }
    double arrival = sent + delay;
    if (scenario == Scenario::kOutage) {
      // From 5 s on, every 10 s, nothing arrives for 300 ms; then all of it at once.
      const double phase = std::fmod(arrival - 5000.0, 10000.0);
      if (arrival >= 5000.0 && phase < 300.0) arrival += 300.0 - phase;
    }
    TracePacket p;
    p.arrivalMs = arrival;
    p.seq = uint16_t(kFirstSeq + i);
    p.sendTs = kFirstSendTs + uint32_t(i) * 20u;
    trace.packets.push_back(p);
    if (scenario == Scenario::kDuplicates && unit(rng) < 0.01) {
      p.arrivalMs = arrival + 20.0 * unit(rng);
      p.duplicate = true;
      trace.packets.push_back(p);
    }
  }
  if (scenario == Scenario::kOutage) {
    for (double t = 5000.0; t < trace.durationMs; t += 10000.0) trace.outageStartsMs.push_back(t);
  }
  std::stable_sort(trace.packets.begin(), trace.packets.end(),
                   [](const TracePacket& a, const TracePacket& b) { return a.arrivalMs < b.arrivalMs; });
  for (TracePacket& p : trace.packets) p.recvTs = kFirstRecvTs + uint32_t(std::floor(p.arrivalMs));
  return trace;
}

std::string Figures::summary() const {
  char text[320];
  std::snprintf(text, sizeof(text),
                "late-loss %.4f%% (%llu/%llu), mean level %.1f ms, stretch %d, compress %d, expand %d, merge %d, "
                "max decisions %d, outage recovery %.0f ms",
                lateLoss * 100.0, static_cast<unsigned long long>(lateFirstCopies),
                static_cast<unsigned long long>(arrivals), meanLevelMs, stretches, compressions, expands, merges,
                maxDecisionsPerFrame, worstOutageRecoveryMs);
  return text;
}

Figures play(const Trace& trace, const Control& control) {
  Figures figures;
  ANA::PacketPreProcessor pre;
  ANA::JitterBuffer jb;
  ANA::PcmBuffer pcm(240000, 480000);
  ANA::ProcessBufferView view(jb, pcm);
  ANA::LogicController controller(view);
  controller.setControl(control.comM, control.comF, control.mode, control.flag);

  std::vector<int16_t> silence(kFrame * 2, 0);
  std::vector<int16_t> scratch(240000);
  // Sequence numbers seen once already, to tell first copies from duplicates.
  std::vector<bool> seen(65536, false);
  size_t next = 0;
  uint64_t frameCounter = 0;
  uint64_t lastCompression = 0;
  double fraction = 0;
  double levelSum = 0;
  uint64_t levelFrames = 0;
  std::vector<std::pair<double, double>> levels;  // (trace time, level)

  auto decodeOne = [&](int32_t type) {
    ANA::PacketRef packet;
    if (!jb.pop(packet)) return false;
    pcm.appendTyped(silence.data(), kFrame, type);
    return true;
  };
  auto topUp = [&]() {
    while (pcm.available() < 1440) {
      if (!decodeOne(ANA::kSegmentDecoded)) return false;
    }
    return true;
  };

  const double end = trace.durationMs + 200.0;
  for (double now = 7.0; now < end; now += kPacketMs) {
    while (next < trace.packets.size() && trace.packets[next].arrivalMs <= now) {
      const TracePacket& tp = trace.packets[next++];
      auto sample = KZME::createAudioSample(16);
      ANA::PacketParam* p = sample->emplaceParam<ANA::PacketParam>();
      p->ssrc = 1;
      p->csrc = 1;
      p->seq = tp.seq;
      p->timestamp = tp.sendTs;
      p->netRecvTimestamp = tp.recvTs;
      p->payloadType = 99;
      p->durationMs = 20;
      pre.process(*sample);
      const bool firstCopy = !seen[tp.seq];
      seen[tp.seq] = true;
      const bool older = figures.arrivals > 0 && ANA::seqAfter(jb.expectedSeq(), tp.seq);
      const bool stored = jb.push(sample);
      ++figures.arrivals;
      if (!stored && firstCopy && older) ++figures.lateFirstCopies;
      if (!p->unwrappedSendAbsent && !p->unwrappedRecvAbsent) {
        controller.update(p->unwrappedSendTime, p->durationMs, p->unwrappedRecvTime);
      }
    }

    ++frameCounter;
    const bool counting = now >= kWarmUpMs && now < trace.durationMs;
    int decisions = 0;
    for (;;) {
      const int32_t status = controller.decide();
      ++decisions;
      if (status == ANA::kStatusOutput) {
        if (pcm.available() >= kFrame) {
          pcm.dropHead(kFrame);
          break;
        }
        if (decisions > 64) break;  // a stuck controller is reported, not looped on
        continue;
      }
      switch (status) {
        case ANA::kStatusDecode:
          decodeOne(ANA::kSegmentDecoded);
          break;
        case ANA::kStatusPlc: {
          ANA::PacketRef packet;
          jb.pop(packet);  // skips the gap
          pcm.appendTyped(silence.data(), kFrame, ANA::kSegmentConcealed);
          break;
        }
        case ANA::kStatusExpand:
          pcm.appendTyped(silence.data(), kFrame, ANA::kSegmentExpanded);
          if (counting) ++figures.expands;
          break;
        case ANA::kStatusCng:
          pcm.appendTyped(silence.data(), kFrame, ANA::kSegmentComfortNoise);
          break;
        case ANA::kStatusExpandReset:
          // The merge joins the expansion to the next packet, when there is one.
          decodeOne(ANA::kSegmentMerged);
          if (counting) ++figures.merges;
          break;
        case ANA::kStatusStretch:
          pcm.removeTailType(ANA::kSegmentComfortNoise);
          if (topUp()) {
            pcm.appendTyped(silence.data(), 480, ANA::kSegmentStretched);
            if (counting) ++figures.stretches;
          }
          break;
        case ANA::kStatusCompress: {
          pcm.removeTailType(ANA::kSegmentComfortNoise);
          if (!topUp()) break;
          const double jbMs = std::min(2500, jb.getTime());
          const double rate = 0.6 - (2500.0 - jbMs) * 0.3 / 2500.0;
          const double d = rate > 0 ? 1.0 / rate : 0.0;
          uint64_t k = uint64_t(d);
          fraction += d - double(k);
          if (fraction > 1.0) {
            fraction -= 1.0;
            ++k;
          }
          if (frameCounter - lastCompression < k) break;
          lastCompression = frameCounter;
          const uint32_t n = pcm.available();
          pcm.readHead(scratch.data(), n);
          pcm.appendTyped(scratch.data(), n - 480, ANA::kSegmentCompressed);
          if (counting) ++figures.compressions;
          break;
        }
        case ANA::kStatusDrop: {
          ANA::PacketRef packet;
          do {
            jb.pop(packet);
          } while (jb.getTime() > 1300 && !jb.empty());
          break;
        }
        default:
          break;
      }
    }
    figures.maxDecisionsPerFrame = std::max(figures.maxDecisionsPerFrame, decisions);
    const double level = controller.levelMs();
    levels.emplace_back(now, level);
    if (counting && now < trace.durationMs) {
      levelSum += level;
      ++levelFrames;
    }
  }
  figures.lateLoss = figures.arrivals ? double(figures.lateFirstCopies) / double(figures.arrivals) : 0;
  figures.meanLevelMs = levelFrames ? levelSum / double(levelFrames) : 0;

  auto meanLevel = [&](double from, double to) {
    double sum = 0;
    int n = 0;
    for (const auto& [t, l] : levels) {
      if (t >= from && t < to) sum += l, ++n;
    }
    return n ? sum / n : 0.0;
  };
  for (double start : trace.outageStartsMs) {
    if (start + 6000.0 > trace.durationMs) break;
    const double before = meanLevel(start - 1000.0, start);
    const double after = meanLevel(start + 5000.0, start + 6000.0);
    figures.worstOutageRecoveryMs = std::max(figures.worstOutageRecoveryMs, std::fabs(after - before));
  }
  return figures;
}

}  // namespace ana_trace
