#pragma once
// Seeded network traces of a 20 ms audio stream and a driver that plays them
// through the adaptive jitter buffer's packet intake and playout decisions,
// measuring late loss, added delay and how often each playout operation ran.
// `play` executes each decision on the real buffers with a simple model of
// the playout modules (no audio is decoded: every packet is 960 samples);
// `playThroughAdaptor` sends real Opus or G.711 packets of a voiced signal
// through the net adaptor, one getData per 20 ms of trace time.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ana_trace {

enum class Scenario {
  kClean,
  kJitter40,     // uniform 0..40 ms
  kJitter100,    // uniform 0..100 ms
  kPareto,       // heavy-tailed, capped at 400 ms
  kOutage,       // 300 ms without packets every 10 s, then a burst
  kLoss,         // 5 % random loss over 0..30 ms jitter
  kBurstLoss,    // 1 % of packets start a burst of 2..6 lost, over 0..30 ms jitter
  kLate,         // 3 % of packets 40 ms late
  kDuplicates,   // 1 % of packets arrive twice
  kFastSender,   // sender clock 0.5 % fast
  kSlowSender,   // sender clock 0.5 % slow
  kLoss2,        // 2 % random loss over 0..30 ms jitter
  kLoss10,       // 10 % random loss over 0..30 ms jitter
  kBurstLoss5,   // 5 % of packets lost in bursts of 2..6, over 0..30 ms jitter
  // A clean road seen through busy hosts: the receiving thread stalls
  // 5..40 ms every 0.2..0.6 s and 60..100 ms every 3..6 s (what arrives
  // meanwhile comes at the stall's end), the playout's pulls come up to
  // 25 ms late now and then and catch up, and the sender's stamps, taken
  // from its capture, wander +-3 ms.
  kLoadedHost,
};

const char* scenarioName(Scenario scenario);
// The scenarios up to the slow sender (the loss variants after it are for
// the concealment figures).
std::vector<Scenario> allScenarios();

struct TracePacket {
  double arrivalMs = 0;  // trace time
  uint16_t seq = 0;
  uint32_t sendTs = 0;   // sender stamp, ms (wraps during the trace)
  uint32_t recvTs = 0;   // arrival stamp, ms (wraps during the trace)
  bool duplicate = false;
  bool redundant = false;  // a redundant copy, as the sender's redundancy sends
  uint32_t csrc = 1;
};

struct Control {
  int32_t comM = 0;
  int32_t comF = 0;
  uint8_t mode = 0;
  uint8_t flag = 0;
};

struct Trace {
  Scenario scenario = Scenario::kClean;
  std::vector<TracePacket> packets;  // in arrival order
  std::vector<double> outageStartsMs;
  int lossBursts = 0;
  double durationMs = 0;
  // Trace times of the playout's pulls, ascending; empty: one every 20 ms.
  std::vector<double> pullsMs;
};

// 120 s of 20 ms packets with a 50 ms base delay; sequence numbers and both
// stamps wrap on the way.
Trace makeTrace(Scenario scenario, uint32_t seed, double seconds = 120.0);

// One extra packet at atMs whose sequence number (and sender stamp) runs
// `offset` packets past the one that arrives with it (behind it when
// negative).
Trace withStrayPacket(Trace trace, double atMs, int32_t offset);
// Every packet preceded (or followed) at the same time by a redundant copy,
// as a sender with redundancy on sends them.
Trace withRedundantCopies(Trace trace, bool copyFirst);
// Every packet arriving from atMs on numbered `offset` further (a sender
// restarting its numbers behind when negative).
Trace withSequenceJump(Trace trace, double atMs, int32_t offset);
// Every packet arriving in [fromMs, fromMs + lengthMs) followed by `copies`
// copies whose CSRC alternates in runs of `run` (run 2: 2, 2, 1, 1, 2, 2,
// ...; run 1 with one copy: every arrival under the other CSRC).
Trace withCsrcFlipDuplicates(Trace trace, double fromMs, double lengthMs, int copies, int run = 2);
// Packets arriving in [fromMs, fromMs + lengthMs) come from another talker
// on the same SSRC: CSRC `csrc`, numbers `seqOffset` from the first's (behind
// when negative) and sender stamps of its own clock.
Trace withTalker(Trace trace, double fromMs, double lengthMs, int32_t seqOffset, uint32_t csrc);
// The packet arriving at atMs carries a sender stamp `stampOffsetMs` off
// (its number is the right one).
Trace withWrongStamp(Trace trace, double atMs, int32_t stampOffsetMs);
// From atMs on, `copies` copies of the packet arriving then, one every
// `spacingMs`, each sender stamp `stampStepMs` past the one before.
Trace withCopiesOfOneNumber(Trace trace, double atMs, int copies, double spacingMs, int32_t stampStepMs);

// The sender's stamps counted in its codec's clock, ticksPerMs to the
// millisecond from the same first stamp, as a standard RTP peer sends them.
Trace withStampClock(Trace trace, uint32_t ticksPerMs);
// From fromMs on, every everyMs of arrival time, the `run` packets numbered
// from the one arriving then are lost.
Trace withLossRuns(Trace trace, double fromMs, double everyMs, int run);
// The sender sends nothing while packets would arrive in each window
// [start, start + length): the packets after it number on from the last one
// sent, while their stamps tell the time that passed (talk spurts).
Trace withSenderPauses(Trace trace, const std::vector<std::pair<double, double>>& windows);

struct Figures {
  uint64_t arrivals = 0;
  uint64_t lateFirstCopies = 0;  // first copies refused as older than expected
  double lateLoss = 0;           // lateFirstCopies / arrivals
  double meanLevelMs = 0;        // per frame, from 2 s on
  int stretches = 0;             // from 2 s on (all counts)
  int compressions = 0;
  int expands = 0;
  int merges = 0;
  int maxDecisionsPerFrame = 0;
  double worstOutageRecoveryMs = 0;  // |level 5 s after an outage - level before it|
  std::string summary() const;
};

Figures play(const Trace& trace, const Control& control);

enum class Codec { kOpus, kPcmu };

struct AdaptorFigures {
  // lateLoss from the jitter buffer's "drop old pkt" lines (duplicates
  // excluded); meanLevelMs is levelSum / getDataCalls; stretches,
  // compressions, expands and merges count module lines from 2 s on.
  Figures figures;
  int largestInputStep = 0;   // between neighbouring samples of the decoded input
  int largestOutputStep = 0;  // of the played output, after the first second
  // Output frames after the first second that differ from the decoder's own
  // output frame at the alignment last found (searched again after each
  // frame that differs); -1 when no frame aligned.
  int64_t framesDiffering = -1;
  int64_t framesCompared = 0;
  // From 2 s on: frames' worth of played audio not decoded from packets
  // (concealed, expanded, comfort noise, the cross-fades after expansions,
  // and silence without a stream).
  double framesNotDecoded = 0;
  // From 2 s on: played samples that no statistic counts.
  int64_t samplesUncounted = 0;
  int64_t framesPlayed = 0;
  double notDecodedShare() const { return framesPlayed ? framesNotDecoded / double(framesPlayed) : 0; }
  // Per frame from 2 s on: (trace time, buffer level in ms).
  std::vector<std::pair<double, double>> levels;
  // Per frame from 2 s on: (trace time, the delay estimator's target in ms).
  std::vector<std::pair<double, double>> targets;
  // Per frame from 2 s on: (trace time, frames' worth not decoded).
  std::vector<std::pair<double, double>> notDecodedByFrame;
  double slowestPullMs = 0;  // wall time of the slowest getData
  int timeScaleOps = 0;      // stretches and compressions, from 2 s on
  std::string summary() const;
};

// The voiced test signal: 200 Hz with harmonics in 300 ms syllables (or,
// steady, without pauses: a vowel held, a tone).
std::vector<int16_t> voicedSignal(size_t samples, bool steady = false);
// One 20 ms payload per packet of the trace's sender, in sequence order.
// G.711 payloads are made by sox; empty on failure.
std::vector<std::vector<uint8_t>> encodePayloads(Codec codec, size_t packets, bool steady = false);

AdaptorFigures playThroughAdaptor(const Trace& trace, const Control& control, Codec codec,
                                  const std::vector<std::vector<uint8_t>>& payloads);

}  // namespace ana_trace
