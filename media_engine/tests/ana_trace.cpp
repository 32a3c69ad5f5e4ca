/*
 * Simulates packets crossing a network and measures how the jitter buffer copes. makeTrace turns a
 * scenario and a seed into packets sorted by arrival time, and the with... functions take such a
 * trace by value and return an altered copy, so they can be chained. A finished trace goes either
 * to play, which drives the buffer and the controller directly with silent audio, or to
 * playThroughAdaptor, which sends encoded audio through the complete adaptor and compares what
 * comes out with a plain decode. Both walk the packets once from the front, so arrival order has
 * to hold after each alteration. Figures leave out the first two seconds where start-up would
 * distort them.
 */
#include "media_engine/tests/ana_trace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>

#include <opus/opus.h>

#include <cstdarg>
#include <cstring>
#include <map>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/ana/Decoder.h"
#include "media_engine/src/ana/NetAdaptor.h"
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
// Samples in one 20 ms packet at 48 kHz.
constexpr uint32_t kFrame = 960;
constexpr double kWarmUpMs = 2000.0;

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks a name; "?" is
// left for values outside the enumeration.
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
    case Scenario::kLoss2: return "loss 2%";
    case Scenario::kLoss10: return "loss 10%";
    case Scenario::kBurstLoss5: return "bursts 5%";
    case Scenario::kLoadedHost: return "loaded host";
  }
  return "?";
}

// Leaves out kLoss2, kLoss10, kBurstLoss5 and kLoadedHost, which a caller has to ask for by name.
std::vector<Scenario> allScenarios() {
  return {Scenario::kClean, Scenario::kJitter40, Scenario::kJitter100, Scenario::kPareto,
          Scenario::kOutage, Scenario::kLoss, Scenario::kBurstLoss, Scenario::kLate,
          Scenario::kDuplicates, Scenario::kFastSender, Scenario::kSlowSender};
}

// Walks the packets in sending order, gives each a delay, drops or doubles some, then sorts by
// arrival. Random numbers come from one generator in a fixed order, so an added or removed draw
// changes everything after it in that scenario.
Trace makeTrace(Scenario scenario, uint32_t seed, double seconds) {
  Trace trace;
  trace.scenario = scenario;
  trace.durationMs = seconds * 1000.0;
  // Mixing in the scenario gives each one its own random sequence under the same seed, while the
  // same pair repeats its trace.
  std::mt19937 rng(seed * 7919u + uint32_t(scenario));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int count = int(trace.durationMs / kPacketMs);
  // Scales the real sending interval but not the stamps. A fast sender emits a packet every 19.9
  // ms while its stamps still advance by 20, so after 1000 packets the stamps are 100 ms ahead of
  // real time.
  const double clock = scenario == Scenario::kFastSender ? 0.995 : scenario == Scenario::kSlowSender ? 1.005 : 1.0;
  int burstLeft = 0;
  // The receiving thread's stalls, [start, end) in trace time, for kLoadedHost.
  std::vector<std::pair<double, double>> stalls;
  if (scenario == Scenario::kLoadedHost) {
    double nextLong = 3000.0 + 3000.0 * unit(rng);
    // Stalls start 200 to 600 ms apart and last at most 100 ms, so they come out sorted and never
    // overlap, which the single forward walk over them below relies on. The extra second covers
    // packets that arrive after the last one is sent.
    for (double t = 200.0 + 400.0 * unit(rng); t < trace.durationMs + 1000.0; t += 200.0 + 400.0 * unit(rng)) {
      double length = 5.0 + 35.0 * unit(rng);
      if (t >= nextLong) {
        length = 60.0 + 40.0 * unit(rng);
        nextLong = t + 3000.0 + 3000.0 * unit(rng);
      }
      stalls.emplace_back(t, t + length);
    }
  }
  size_t stall = 0;
  for (int i = 0; i < count; ++i) {
    const double sent = i * kPacketMs * clock;
    double delay = kBaseDelayMs;
    switch (scenario) {
      case Scenario::kJitter40: delay += 40.0 * unit(rng); break;
      case Scenario::kJitter100: delay += 100.0 * unit(rng); break;
      case Scenario::kPareto: {
        // Shape 1.5, scale 10 ms: mostly small, now and then hundreds of ms.
        const double u = std::max(1e-9, unit(rng));
        // A draw of 1 adds nothing, 0.125 adds 10 * (4 - 1) = 30 ms, and 0.001 would add 990 ms
        // but is capped at 400.
        delay += std::min(400.0, 10.0 * (std::pow(u, -1.0 / 1.5) - 1.0));
        break;
      }
      case Scenario::kLoss:
      case Scenario::kLoss2:
      case Scenario::kLoss10:
      case Scenario::kBurstLoss5:
      case Scenario::kBurstLoss: delay += 30.0 * unit(rng); break;
      case Scenario::kLate:
        // Enough to be overtaken by the next packet: number 10 comes at 290 ms instead of 250,
        // after number 11 at 270. Number 12, also due at 290, stays behind it because the sort is
        // stable.
        if (unit(rng) < 0.03) delay += 40.0;
        break;
      default: break;
    }
    const double lossRate = scenario == Scenario::kLoss     ? 0.05
                            : scenario == Scenario::kLoss2  ? 0.02
                            : scenario == Scenario::kLoss10 ? 0.10
                                                            : 0.0;
    // A lost packet still uses up its index, so number and stamp show a gap. Scenarios without a
    // loss rate draw no random number here.
    if (lossRate > 0 && unit(rng) < lossRate) continue;
    if (scenario == Scenario::kBurstLoss || scenario == Scenario::kBurstLoss5) {
      // While a burst runs, no new one can start; the chance below is tried only for packets
      // outside a burst.
      if (burstLeft > 0) {
        --burstLeft;
        continue;
      }
      // Bursts of 4 on average: 1.25 % of packets starting one lose 5 %.
      if (unit(rng) < (scenario == Scenario::kBurstLoss ? 0.01 : 0.0125)) {
        burstLeft = 1 + int(unit(rng) * 5);  // this one and 1..5 more: 2..6
        ++trace.lossBursts;
        continue;
      }
    }
    double arrival = sent + delay;
    int32_t stampJitter = 0;
    if (scenario == Scenario::kLoadedHost) {
      arrival += 2.0 * unit(rng);
      while (stall < stalls.size() && stalls[stall].second <= arrival) ++stall;
      // Packets due during a stall are all handed over at its end: with a stall from 1000 to 1080
      // ms, arrivals at 1011, 1031, 1051 and 1071 all become 1080. The index never has to go back,
      // as in this scenario arrivals grow by at least 18 ms a packet.
      if (stall < stalls.size() && stalls[stall].first <= arrival) arrival = stalls[stall].second;
      // Shifts the sender's stamp by -3 to 3 ms; a negative value works through unsigned
      // wrap-around when it is added to the stamp.
      stampJitter = int32_t(std::lround(6.0 * unit(rng) - 3.0));
    }
    if (scenario == Scenario::kOutage) {
      // From 5 s on, every 10 s, nothing arrives for 300 ms; then all of it at once.
      const double phase = std::fmod(arrival - 5000.0, 10000.0);
      // An arrival at 5100 ms has phase 100 and moves to 5300. The check for 5000 is needed
      // because fmod gives a negative phase before that, which would also pass as below 300.
      if (arrival >= 5000.0 && phase < 300.0) arrival += 300.0 - phase;
    }
    TracePacket p;
    p.arrivalMs = arrival;
    p.seq = uint16_t(kFirstSeq + i);
    p.sendTs = kFirstSendTs + uint32_t(i) * 20u + uint32_t(stampJitter);
    trace.packets.push_back(p);
    // The copy follows its original by up to 20 ms and keeps number and stamp. It is appended out
    // of order here and put in place by the sort below.
    if (scenario == Scenario::kDuplicates && unit(rng) < 0.01) {
      p.arrivalMs = arrival + 20.0 * unit(rng);
      p.duplicate = true;
      trace.packets.push_back(p);
    }
  }
  if (scenario == Scenario::kLoadedHost) {
    // The playout thread's own stalls: a pull due meanwhile comes at the
    // stall's end, the ones after it on time again.
    double stallEnd = 0;
    for (double due = 7.0; due < trace.durationMs + 200.0; due += kPacketMs) {
      // A stall begins exactly at a due pull, so that pull is delayed as well. If the pull due at
      // 1007 ms starts a stall until 1031, the one due at 1027 also comes at 1031, and the next is
      // on time at 1047.
      if (due >= stallEnd && unit(rng) < 0.03) stallEnd = due + 5.0 + 20.0 * unit(rng);
      trace.pullsMs.push_back(due < stallEnd ? stallEnd : due);
    }
  }
  if (scenario == Scenario::kOutage) {
    for (double t = 5000.0; t < trace.durationMs; t += 10000.0) trace.outageStartsMs.push_back(t);
  }
  // Stable, so packets with equal arrival times, such as those released by a stall or an outage,
  // stay in sending order.
  std::stable_sort(trace.packets.begin(), trace.packets.end(),
                   [](const TracePacket& a, const TracePacket& b) { return a.arrivalMs < b.arrivalMs; });
  // Stamped last, when stalls, outages and copies have settled the arrival times; the receiver's
  // clock counts whole milliseconds.
  for (TracePacket& p : trace.packets) p.recvTs = kFirstRecvTs + uint32_t(std::floor(p.arrivalMs));
  return trace;
}

// Number and stamp move together, so the stray looks like a packet from elsewhere in the same
// stream: an offset of 500 puts its stamp 10 s ahead. It goes right behind the packet it was
// copied from with the same arrival time, which keeps the order. A time past the last arrival
// leaves the trace as it was.
Trace withStrayPacket(Trace trace, double atMs, int32_t offset) {
  auto at = std::find_if(trace.packets.begin(), trace.packets.end(),
                         [atMs](const TracePacket& p) { return p.arrivalMs >= atMs; });
  if (at == trace.packets.end()) return trace;
  TracePacket stray = *at;
  stray.seq = uint16_t(stray.seq + offset);
  stray.sendTs += uint32_t(offset * 20);
  trace.packets.insert(at + 1, stray);
  return trace;
}

// Each copy shares the arrival time of its original and differs only in the redundant flag, so
// copyFirst alone decides which of the two is received first. Only playThroughAdaptor passes the
// flag on; play sees plain duplicates.
Trace withRedundantCopies(Trace trace, bool copyFirst) {
  std::vector<TracePacket> out;
  out.reserve(trace.packets.size() * 2);
  for (const TracePacket& p : trace.packets) {
    TracePacket copy = p;
    copy.redundant = true;
    if (copyFirst) out.push_back(copy);
    out.push_back(p);
    if (!copyFirst) out.push_back(copy);
  }
  trace.packets.swap(out);
  return trace;
}

// Only the numbers jump; stamps and arrival times run on without a break.
Trace withSequenceJump(Trace trace, double atMs, int32_t offset) {
  for (TracePacket& p : trace.packets) {
    if (p.arrivalMs >= atMs) p.seq = uint16_t(p.seq + offset);
  }
  return trace;
}

// The copies arrive together with their original and change source in runs: with 6 copies and a
// run of 2, csrc goes 2, 2, 1, 1, 2, 2. The run must not be zero. Only playThroughAdaptor passes
// csrc on.
Trace withCsrcFlipDuplicates(Trace trace, double fromMs, double lengthMs, int copies, int run) {
  std::vector<TracePacket> out;
  out.reserve(trace.packets.size());
  for (const TracePacket& p : trace.packets) {
    out.push_back(p);
    if (p.arrivalMs < fromMs || p.arrivalMs >= fromMs + lengthMs) continue;
    for (int i = 0; i < copies; ++i) {
      TracePacket copy = p;
      copy.duplicate = true;
      copy.csrc = (i / run) % 2 == 0 ? 2 : 1;
      out.push_back(copy);
    }
  }
  trace.packets.swap(out);
  return trace;
}

// Rewrites the packets inside the window instead of adding new ones, so the first sender is silent
// meanwhile and resumes afterwards with the numbers and stamps it would have had anyway.
Trace withTalker(Trace trace, double fromMs, double lengthMs, int32_t seqOffset, uint32_t csrc) {
  for (TracePacket& p : trace.packets) {
    if (p.arrivalMs < fromMs || p.arrivalMs >= fromMs + lengthMs) continue;
    p.seq = uint16_t(p.seq + seqOffset);
    p.sendTs += 0x40000000u;  // another sender's clock
    p.csrc = csrc;
  }
  return trace;
}

// Changes one packet only, and leaves its number and receive time right. A negative offset moves
// the stamp back through unsigned wrap-around.
Trace withWrongStamp(Trace trace, double atMs, int32_t stampOffsetMs) {
  auto at = std::find_if(trace.packets.begin(), trace.packets.end(),
                         [atMs](const TracePacket& p) { return p.arrivalMs >= atMs; });
  if (at != trace.packets.end()) at->sendTs += uint32_t(stampOffsetMs);
  return trace;
}

Trace withCopiesOfOneNumber(Trace trace, double atMs, int copies, double spacingMs, int32_t stampStepMs) {
  auto at = std::find_if(trace.packets.begin(), trace.packets.end(),
                         [atMs](const TracePacket& p) { return p.arrivalMs >= atMs; });
  if (at == trace.packets.end()) return trace;
  // Copied by value, because push_back below may reallocate the vector and leave the iterator
  // dangling.
  const TracePacket original = *at;
  TracePacket copy = original;
  copy.duplicate = true;
  for (int i = 0; i < copies; ++i) {
    // Spacing and stamp step add up from copy to copy: with 30 ms and 5 ms, the third copy arrives
    // 90 ms after the original with a stamp 15 higher.
    copy.arrivalMs += spacingMs;
    copy.sendTs += uint32_t(stampStepMs);
    copy.recvTs = original.recvTs + uint32_t(std::floor(copy.arrivalMs - original.arrivalMs));
    trace.packets.push_back(copy);
  }
  std::stable_sort(trace.packets.begin(), trace.packets.end(),
                   [](const TracePacket& a, const TracePacket& b) { return a.arrivalMs < b.arrivalMs; });
  return trace;
}

Trace withStampClock(Trace trace, uint32_t ticksPerMs) {
  if (trace.packets.empty()) return trace;
  const uint32_t first = kFirstSendTs;
  // Scales the distance from the first stamp, so at 48 ticks the second packet lies 960 after the
  // base instead of 20. The subtraction is modulo 2^32, which keeps distances right across the
  // stamp's wrap.
  for (TracePacket& p : trace.packets) p.sendTs = first + (p.sendTs - first) * ticksPerMs;
  return trace;
}

Trace withLossRuns(Trace trace, double fromMs, double everyMs, int run) {
  std::set<uint16_t> lost;
  double due = fromMs;
  for (const TracePacket& p : trace.packets) {
    if (p.arrivalMs < due) continue;
    // Marks numbers rather than positions, so duplicates and redundant copies of a lost packet go
    // with it. Arrival at 3004 ms with number 700 and a run of 3 removes 700, 701 and 702.
    for (int i = 0; i < run; ++i) lost.insert(uint16_t(p.seq + i));
    due += everyMs;
  }
  trace.packets.erase(std::remove_if(trace.packets.begin(), trace.packets.end(),
                                     [&](const TracePacket& p) { return lost.count(p.seq) > 0; }),
                      trace.packets.end());
  return trace;
}

// Models a sender that sends nothing for a while: packets in the windows vanish and later numbers
// close up, while stamps keep the pause. The receiver thus sees a jump in time without a gap in
// numbers, unlike with withLossRuns.
Trace withSenderPauses(Trace trace, const std::vector<std::pair<double, double>>& windows) {
  // Indices counted from the first number, so that the wrap keeps its order.
  std::vector<uint32_t> unsent;
  for (const TracePacket& p : trace.packets) {
    for (const auto& [start, length] : windows) {
      if (p.arrivalMs >= start && p.arrivalMs < start + length) unsent.push_back(uint16_t(p.seq - kFirstSeq));
    }
  }
  std::sort(unsent.begin(), unsent.end());
  // Copies of a packet share an index; leaving them in would count it twice in the shift below.
  unsent.erase(std::unique(unsent.begin(), unsent.end()), unsent.end());
  std::vector<TracePacket> out;
  out.reserve(trace.packets.size());
  for (TracePacket p : trace.packets) {
    const uint32_t index = uint16_t(p.seq - kFirstSeq);
    if (std::binary_search(unsent.begin(), unsent.end(), index)) continue;
    // The number of unsent packets before this one is how far its number moves down. With indices
    // 100 to 149 unsent, index 150 has 50 before it and becomes 100. Both searches need the sorted
    // list.
    const auto before = std::lower_bound(unsent.begin(), unsent.end(), index) - unsent.begin();
    p.seq = uint16_t(p.seq - before);
    out.push_back(p);
  }
  trace.packets.swap(out);
  return trace;
}

// lateLoss is held as a fraction and printed in percent, so 0.0125 shows as 1.2500%.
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

// Stands in for the adaptor with as few parts as possible: for each 20 ms pull it pushes the
// packets that have arrived, then carries out the controller's decisions until a frame can leave.
// The audio is silence, because only the amounts and segment types in the PCM buffer matter here.
// It uses its own even pull times and ignores the trace's pullsMs.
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

  // Swaps one packet for one frame of the given type; with no packet to pop it appends nothing and
  // returns false.
  auto decodeOne = [&](int32_t type) {
    ANA::PacketRef packet;
    if (!jb.pop(packet)) return false;
    pcm.appendTyped(silence.data(), kFrame, type);
    return true;
  };
  // Time scaling wants at least 30 ms of audio: with 960 samples waiting, one packet brings it to
  // 1920. On failure the frames already decoded stay in the buffer.
  auto topUp = [&]() {
    while (pcm.available() < 1440) {
      if (!decodeOne(ANA::kSegmentDecoded)) return false;
    }
    return true;
  };

  const double end = trace.durationMs + 200.0;
  // Pulls fall between the arrivals of an undisturbed trace, 50, 70 and so on against 47, 67 and
  // 87, so a tie cannot decide which pull sees a packet.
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
      // Read before the push, so the packet is compared with what was expected until now. The very
      // first arrival has nothing to be older than.
      const bool older = figures.arrivals > 0 && ANA::seqAfter(jb.expectedSeq(), tp.seq);
      const bool stored = jb.push(sample);
      ++figures.arrivals;
      // Counts packets refused for lateness only: a refused duplicate was seen before, and a
      // packet refused for another reason is not older than the expected number.
      if (!stored && firstCopy && older) ++figures.lateFirstCopies;
      // Refused packets feed the controller too, since their delay says as much about the network
      // as that of stored ones.
      if (!p->unwrappedSendAbsent && !p->unwrappedRecvAbsent) {
        controller.update(p->unwrappedSendTime, p->durationMs, p->unwrappedRecvTime);
      }
    }

    ++frameCounter;
    const bool counting = now >= kWarmUpMs && now < trace.durationMs;
    int decisions = 0;
    // One pull can take several decisions, for example a decode followed by an output; the loop
    // ends once output is chosen with a whole frame waiting.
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
          // Counts the decision even when no packet was there to merge.
          if (counting) ++figures.merges;
          break;
        case ANA::kStatusStretch:
          // Comfort noise at the tail goes first, so that topUp measures and refills with decoded
          // audio instead.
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
          // The fuller the buffer, the more often it may compress: the rate runs from 0.3 when
          // empty to 0.6 at 2500 ms. At 1250 ms it is 0.45, which asks for 2.22 frames between
          // compressions.
          const double rate = 0.6 - (2500.0 - jbMs) * 0.3 / 2500.0;
          const double d = rate > 0 ? 1.0 / rate : 0.0;
          uint64_t k = uint64_t(d);
          // Carries the part lost by truncation. At 2.22 frames the carry passes 1 on the fifth
          // time, so the waits are 2, 2, 2, 2 and then 3.
          fraction += d - double(k);
          if (fraction > 1.0) {
            fraction -= 1.0;
            ++k;
          }
          if (frameCounter - lastCompression < k) break;
          lastCompression = frameCounter;
          const uint32_t n = pcm.available();
          pcm.readHead(scratch.data(), n);
          // Shortens the waiting audio by 10 ms, 1920 samples coming back as 1440. topUp has
          // ensured at least 1440, so the unsigned subtraction cannot wrap.
          pcm.appendTyped(scratch.data(), n - 480, ANA::kSegmentCompressed);
          if (counting) ++figures.compressions;
          break;
        }
        case ANA::kStatusDrop: {
          ANA::PacketRef packet;
          // Drops at least one packet whatever the level, then goes on until no more than 1300 ms
          // remain or the buffer is empty.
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
    // Kept for warm-up frames as well, since the outage comparison below picks its own time
    // windows.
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
  // The figure is a difference in level, not a length of time: a mean of 80 ms in the second
  // before an outage and 95 ms in the sixth second after its start give 15. Starts ascend, so the
  // first one without six seconds left ends the search.
  for (double start : trace.outageStartsMs) {
    if (start + 6000.0 > trace.durationMs) break;
    const double before = meanLevel(start - 1000.0, start);
    const double after = meanLevel(start + 5000.0, start + 6000.0);
    figures.worstOutageRecoveryMs = std::max(figures.worstOutageRecoveryMs, std::fabs(after - before));
  }
  return figures;
}

namespace {

// Counts the adaptor's lines that the trace figures are made of: merges are
// the expand-reset decisions, as in the model driver.
class AdaptorTraceLogger : public ANA::Logger {
 public:
  // Recognizes lines by the beginning of their format string, so rewording a message in the
  // adaptor silently stops its count. An expand or merge line also counts as a status line.
  void log(int, const char* format, ...) override {
    // Most lines are debug chatter: look at the format before formatting.
    const bool drop = std::strncmp(format, "JitterBuffer drop old pkt", 25) == 0;
    const bool status = std::strncmp(format, "======>", 7) == 0;
    const bool stretch = std::strncmp(format, "stretch %d samples", 18) == 0;
    const bool compress = std::strncmp(format, "compress %d samples", 19) == 0;
    const bool merge = std::strncmp(format, "======> status expand reset", 27) == 0;
    const bool expand = std::strncmp(format, "======> status expand t=", 24) == 0;
    if (status) ++statusLines;
    if (stretch) ++stretches;
    if (compress) ++compressions;
    if (merge) ++merges;
    if (expand) ++expands;
    if (drop) {
      va_list args;
      va_start(args, format);
      // Reads only the first argument, so the drop message must keep the sequence number in front.
      const unsigned seq = va_arg(args, unsigned);
      va_end(args);
      ++dropsBySeq[uint16_t(seq)];
    }
  }
  void flush() override {}

  int statusLines = 0;
  int stretches = 0;
  int compressions = 0;
  int merges = 0;
  int expands = 0;
  std::map<uint16_t, int> dropsBySeq;
};

}  // namespace

std::string AdaptorFigures::summary() const {
  char text[320];
  std::snprintf(text, sizeof(text),
                ", steps in %d out %d, frames differing %lld/%lld, not decoded %.1f/%lld frames (%.2f%%), "
                "uncounted %lld samples, slowest pull %.1f ms",
                largestInputStep, largestOutputStep, static_cast<long long>(framesDiffering),
                static_cast<long long>(framesCompared), framesNotDecoded, static_cast<long long>(framesPlayed),
                notDecodedShare() * 100.0, static_cast<long long>(samplesUncounted), slowestPullMs);
  return figures.summary() + text;
}

// Sums six harmonics of 200 Hz, which repeat every 240 samples. With steady set there are no
// pauses and the level stays constant.
std::vector<int16_t> voicedSignal(size_t samples, bool steady) {
  std::vector<int16_t> out(samples);
  constexpr double kPi = 3.14159265358979;
  for (size_t i = 0; i < samples; ++i) {
    // 300 ms syllables with 100 ms pauses, each syllable a raised sine.
    const double t = double(i) / 48000.0;
    const double phase = std::fmod(t, 0.4);
    const double envelope = steady ? 1.0 : phase < 0.3 ? std::pow(std::sin(kPi * phase / 0.3), 2) : 0.0;
    double v = 0;
    for (int k = 1; k <= 6; ++k) v += std::sin(2 * kPi * 200.0 * k * t) / k;
    // The six terms add up to at most 1 + 1/2 + ... + 1/6 = 2.45, so no value exceeds 14700 and
    // the cast cannot overflow.
    out[i] = int16_t(std::lround(6000.0 * envelope * v));
  }
  return out;
}

// Gives one payload per packet, or an empty list if any step fails; a caller has to check for
// that, since playThroughAdaptor needs at least one payload.
std::vector<std::vector<uint8_t>> encodePayloads(Codec codec, size_t packets, bool steady) {
  const std::vector<int16_t> signal = voicedSignal(packets * kFrame, steady);
  std::vector<std::vector<uint8_t>> payloads(packets);
  if (codec == Codec::kOpus) {
    int error = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    if (enc == nullptr || error != OPUS_OK) return {};
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    uint8_t out[1500];
    // One encoder runs over the packets in order, because Opus carries state from frame to frame.
    for (size_t i = 0; i < packets; ++i) {
      const int bytes = opus_encode(enc, signal.data() + i * kFrame, int(kFrame), out, opus_int32(sizeof(out)));
      if (bytes <= 0) {
        opus_encoder_destroy(enc);
        return {};
      }
      payloads[i].assign(out, out + bytes);
    }
    opus_encoder_destroy(enc);
    return payloads;
  }
  KZPLAT::test::TempDir dir("ana-trace");
  const std::string in = dir.file("voiced.s16");
  const std::string out = dir.file("voiced.ul");
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fwrite(signal.data(), 2, signal.size(), f);
    std::fclose(f);
  }
  // -R: sox seeds its dither afresh per run otherwise, and every figure would move.
  if (KZPLAT::test::runCommand("sox -R -t raw -r 48000 -e signed -b 16 -c 1 " + in + " -t ul -r 8000 -c 1 " + out +
                               " 2>&1") != 0) {
    return {};
  }
  const std::string law = KZPLAT::test::readFile(out);
  // At 8 kHz and one byte a sample, a 20 ms packet takes 160 bytes; a shorter result would leave
  // the last packets without data.
  if (law.size() < packets * 160) return {};
  for (size_t i = 0; i < packets; ++i) {
    payloads[i].assign(law.begin() + long(i * 160), law.begin() + long((i + 1) * 160));
  }
  return payloads;
}

// Plays the trace through a real adaptor and gathers its figures from three sources: the log
// lines, the published statistics and the output samples themselves. The payload list must not be
// empty, as packet numbers are mapped onto it by remainder.
AdaptorFigures playThroughAdaptor(const Trace& trace, const Control& control, Codec codec,
                                  const std::vector<std::vector<uint8_t>>& payloads) {
  AdaptorFigures result;
  Figures& figures = result.figures;
  const int32_t payloadType = codec == Codec::kOpus ? 99 : 0;
  auto packetOf = [&](uint16_t seq, const std::vector<uint8_t>& payload, uint32_t csrc = 1) {
    auto sample = KZME::createAudioSample(uint32_t(payload.size()) + 16);
    ANA::PacketParam* p = sample->emplaceParam<ANA::PacketParam>();
    p->ssrc = 1;
    p->csrc = csrc;
    p->seq = seq;
    p->payloadType = payloadType;
    p->durationMs = 20;
    p->size = int32_t(payload.size());
    if (!payload.empty()) sample->writeData(0, payload.data(), uint32_t(payload.size()));
    return sample;
  };

  // The decoder's own output of every packet in order, and its largest step.
  std::vector<int16_t> decoded;
  {
    std::unique_ptr<ANA::IDecoder> decoder =
        ANA::createDecoder(codec == Codec::kOpus ? ANA::kDecoderOpus : ANA::kDecoderG711U);
    std::vector<int16_t> buffer(ANA::IDecoder::kMaxFrameSamples);
    decoded.reserve(payloads.size() * kFrame);
    for (size_t i = 0; i < payloads.size(); ++i) {
      uint32_t count = uint32_t(buffer.size());
      // count goes in as the buffer's capacity and comes back as the samples written. A failed
      // decode adds nothing to the reference.
      if (!decoder->decode(*packetOf(uint16_t(kFirstSeq + i), payloads[i]), buffer.data(), count)) count = 0;
      decoded.insert(decoded.end(), buffer.begin(), buffer.begin() + count);
    }
    for (size_t i = 1; i < decoded.size(); ++i) {
      // The largest jump between neighbouring samples in the plain decode is the yardstick for
      // largestOutputStep, where a click at a bad join would show up.
      result.largestInputStep = std::max(result.largestInputStep, std::abs(int(decoded[i]) - int(decoded[i - 1])));
    }
  }

  AdaptorTraceLogger logger;
  // Saved before the adaptor is created with its own logger, so that the caller's can be put back
  // at the end.
  ANA::Logger* const previousLogger = ANA::getLogger();
  ANA::NetAdaptorParam param;
  param.comM = control.comM;
  param.comF = control.comF;
  param.mode = control.mode;
  param.flag = control.flag;
  param.logger = &logger;
  std::unique_ptr<ANA::INetAdaptor> adaptor = ANA::createNetAdaptor(param);
  // Room for 960 samples of two bytes, the amount copied out after each pull.
  auto frame = KZME::createAudioSample(1920);
  frame->emplaceParam<ANA::PacketParam>();

  std::map<uint16_t, int> copies;
  size_t next = 0;
  int16_t previous = 0;
  bool havePrevious = false;
  // Where the played frames sit in the decoded input, once found.
  int64_t alignment = 0;
  bool aligned = false;
  bool everAligned = false;
  int alignmentSearches = 0;
  uint64_t lastLevelSum = 0;
  uint64_t lastTargetSum = 0;
  uint64_t lastSynthesized = 0;
  uint64_t lastCounted = 0;
  uint64_t lastCalls = 0;
  std::vector<std::pair<double, double>> levels;
  int frameIndex = 0;
  const double end = trace.durationMs + 200.0;
  std::vector<double> pulls = trace.pullsMs;
  // Traces without pull times of their own get the same even pulls as in play.
  if (pulls.empty()) {
    for (double now = 7.0; now < end; now += kPacketMs) pulls.push_back(now);
  }
  for (size_t pull = 0; pull < pulls.size(); ++pull, ++frameIndex) {
    const double now = pulls[pull];
    while (next < trace.packets.size() && trace.packets[next].arrivalMs <= now) {
      const TracePacket& tp = trace.packets[next++];
      // Numbers past the payloads (a stray, a jump) carry audio all the same.
      const size_t index = uint16_t(tp.seq - kFirstSeq) % payloads.size();
      auto sample = packetOf(tp.seq, payloads[index], tp.csrc);
      ANA::PacketParam* p = ANA::packetParamOf(sample.get());
      p->timestamp = tp.sendTs;
      p->netRecvTimestamp = tp.recvTs;
      p->isRdt = tp.redundant;
      ++copies[tp.seq];
      ++figures.arrivals;
      adaptor->putData(sample);
    }
    const bool counting = now >= kWarmUpMs && now < trace.durationMs;
    // Remembers the counts before the pull so that they can be set back if it falls in the warm-up
    // or past the end. Drops are not set back, because arrivals are counted over the whole trace
    // too.
    const int stretches = logger.stretches, compressions = logger.compressions, merges = logger.merges,
              expands = logger.expands;
    logger.statusLines = 0;
    const auto pullStart = std::chrono::steady_clock::now();
    adaptor->getData(*frame);
    result.slowestPullMs = std::max(
        result.slowestPullMs,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pullStart).count());
    // A pull that logs no status line counts as one decision.
    figures.maxDecisionsPerFrame = std::max(figures.maxDecisionsPerFrame, logger.statusLines + 1);
    if (!counting) {
      logger.stretches = stretches;
      logger.compressions = compressions;
      logger.merges = merges;
      logger.expands = expands;
    }
    // Statistics are published at the start of a pull: what is read after
    // pull N describes pull N - 1.
    const std::vector<ANA::ProcessStatistics> stats = adaptor->getStatistics();
    if (!stats.empty()) {
      const ANA::ProcessStatistics& st = stats[0];
      // A retired and remade stream starts its counters again.
      if (st.getDataCalls < lastCalls) lastLevelSum = lastTargetSum = lastSynthesized = lastCounted = lastCalls = 0;
      // Samples not decoded straight from a packet; stretched and compressed audio is left out
      // because it is made from decoded audio.
      const uint64_t synthesized = st.concealedSamples + st.expandedSamples + st.cngSamples + st.mergedSamples;
      const uint64_t counted = st.decodedSamples + st.stretchedSamples + st.compressedSamples + st.concealedSamples +
                               st.expandedSamples + st.cngSamples + st.mergedSamples;
      // The counters only grow, so the level is the growth since the last reading divided by the
      // calls in between: 8000 to 8120 over one call is 120 ms. The lower bound of 1 avoids
      // dividing by zero when no call was added.
      const double level = double(st.levelSum - lastLevelSum) / double(std::max<uint64_t>(1, st.getDataCalls - lastCalls));
      const double target =
          double(st.targetSum - lastTargetSum) / double(std::max<uint64_t>(1, st.getDataCalls - lastCalls));
      levels.emplace_back(now, level);
      if (counting && st.getDataCalls == lastCalls) {
        // A stream that has not started yet plays silence.
        result.framesNotDecoded += 1;
        result.framesPlayed += 1;
      }
      if (counting) {
        // Compares the samples played with those accounted for, with sign. A pull that adds 1920
        // counted samples gives -960 and one that adds none gives 960, so audio merely waiting in
        // the buffer evens out.
        result.samplesUncounted += int64_t((st.getDataCalls - lastCalls) * kFrame) - int64_t(counted - lastCounted);
        result.levels.emplace_back(now, level);
        result.targets.emplace_back(now, target);
        result.notDecodedByFrame.emplace_back(now, double(synthesized - lastSynthesized) / kFrame);
        // Counted in parts of a frame: 480 synthesized samples are half a frame.
        result.framesNotDecoded += double(synthesized - lastSynthesized) / kFrame;
        result.framesPlayed += int64_t(st.getDataCalls - lastCalls);
      }
      lastLevelSum = st.levelSum;
      lastTargetSum = st.targetSum;
      lastSynthesized = synthesized;
      lastCounted = counted;
      lastCalls = st.getDataCalls;
    } else if (counting) {
      // With no statistics to read, the pull counts as a frame played without decoded audio.
      result.framesNotDecoded += 1;
      result.framesPlayed += 1;
    }

    int16_t out[kFrame];
    std::memcpy(out, frame->getData(), sizeof(out));
    // The first second is kept out of both the step measurement and the comparison.
    if (now < 1000.0) continue;
    for (uint32_t i = 0; i < kFrame; ++i) {
      // The last sample carries over from frame to frame, so jumps at frame borders are measured
      // as well.
      if (havePrevious) result.largestOutputStep = std::max(result.largestOutputStep, std::abs(int(out[i]) - int(previous)));
      previous = out[i];
      havePrevious = true;
    }
    if (now >= trace.durationMs) continue;
    if (!aligned) {
      // Played audio trails the sender by at most the buffer's delay.
      if (++alignmentSearches > 500) continue;
      // Looks back at most 150 frames, or 3 s: for frame 400 it tries offsets from 240000 up to
      // 384960. The earliest match wins.
      const size_t from = frameIndex > 150 ? size_t(frameIndex - 150) * kFrame : 0;
      // The search runs again after every frame that differs (hundreds of
      // times on a jittery trace): the first samples rule out almost every
      // offset before a whole frame is compared.
      const int16_t* input = decoded.data();
      for (size_t at = from; at + kFrame <= decoded.size() && at <= size_t(frameIndex + 1) * kFrame; ++at) {
        if (input[at] != out[0] || input[at + 1] != out[1]) continue;
        if (std::memcmp(input + at, out, sizeof(out)) == 0) {
          // Stored relative to the frame index, so it stays the same while playout runs
          // undisturbed. Frame 100 found at sample 93120 gives -2880, which is 60 ms behind.
          alignment = int64_t(at) - int64_t(frameIndex) * kFrame;
          aligned = true;
          break;
        }
      }
      if (!aligned) {
        // Frames without a match count only after some frame has matched; until then the start of
        // the audio is still being looked for.
        if (everAligned) ++result.framesDiffering;
        continue;
      }
      if (!everAligned) result.framesDiffering = 0;
      everAligned = true;
    }
    const int64_t at = alignment + int64_t(frameIndex) * kFrame;
    ++result.framesCompared;
    if (at < 0 || size_t(at) + kFrame > decoded.size() || std::memcmp(decoded.data() + at, out, sizeof(out)) != 0) {
      ++result.framesDiffering;
      // A stretch or compress moves the rest of the playout against the
      // input: the search starts over from the next frame.
      aligned = false;
    }
  }
  const std::vector<ANA::ProcessStatistics> stats = adaptor->getStatistics();
  if (!stats.empty() && stats[0].getDataCalls > 0) {
    // Taken over all calls of the stream, warm-up included, unlike the mean in play.
    figures.meanLevelMs = double(stats[0].levelSum) / double(stats[0].getDataCalls);
  }
  for (const auto& [seq, drops] : logger.dropsBySeq) {
    // A number counts as lost only when each of its copies was dropped: with two copies and one
    // drop, the other got through.
    if (drops >= copies[seq]) ++figures.lateFirstCopies;
  }
  figures.lateLoss = figures.arrivals ? double(figures.lateFirstCopies) / double(figures.arrivals) : 0;
  figures.stretches = logger.stretches;
  figures.compressions = logger.compressions;
  figures.merges = logger.merges;
  figures.expands = logger.expands;
  result.timeScaleOps = logger.stretches + logger.compressions;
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
    // Same measure as in play: how far the level in the sixth second after an outage began lies
    // from the second before it.
    figures.worstOutageRecoveryMs = std::max(figures.worstOutageRecoveryMs,
                                             std::fabs(meanLevel(start + 5000.0, start + 6000.0) -
                                                       meanLevel(start - 1000.0, start)));
  }
  // The adaptor holds a pointer to the local logger, so it goes first; the caller's logger is then
  // put back before the local one leaves scope.
  adaptor.reset();
  ANA::setLogger(previousLogger);
  return result;
}

}  // namespace ana_trace
