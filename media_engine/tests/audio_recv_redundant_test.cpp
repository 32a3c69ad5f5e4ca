// Redundancy requests of the audio receive side: what the loss seen on the
// Opus sequence numbers, the sender's acknowledgements and new parameters
// ask the sender for, and when.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "media_engine/src/Audio/AudioAdaptor/RedundantProcessor.h"

namespace redundant_test {

// Scripted steps advance a manual clock and call the redundancy processor, while a recording
// callback notes each request together with the ordinal of the packet being handled. The first
// test compares the complete list of requests with an expected one, so a missing, extra or late
// request fails it. The other tests check bounds instead: request counts under steady loss, the
// number of trackers, and field ranges while other threads change the inputs. The processor gets
// only the callback, so the tests steer time through the clock and never wait.
struct Request {
  int packet;  // ordinal of the packet that sent it
  uint8_t bw, rbw, num, max, ptime;
  uint16_t repeat;
  bool operator==(const Request& o) const {
    return packet == o.packet && bw == o.bw && rbw == o.rbw && num == o.num && max == o.max && ptime == o.ptime &&
           repeat == o.repeat;
  }
};

// The int casts are needed because a stream prints uint8_t as a character. The operator sits in
// Request's namespace, where the test library finds it when it prints a failed comparison.
std::ostream& operator<<(std::ostream& os, const Request& r) {
  return os << "{packet " << r.packet << ": bw " << int(r.bw) << ", rbw " << int(r.rbw) << ", num " << int(r.num)
            << ", max " << int(r.max) << ", ptime " << int(r.ptime) << ", repeat " << r.repeat << "}";
}

class RecordingCallback : public KZAF::RedundantProcessorCallback {
 public:
  void onRequestRedundantMessagePackets(uint32_t ssrc, uint8_t bw, uint8_t rbw, uint8_t num, uint8_t max,
                                        uint8_t ptime, uint16_t repeat) override {
    std::lock_guard<std::mutex> lock(mutex);
    lastSsrc = ssrc;
    requests.push_back({packet, bw, rbw, num, max, ptime, repeat});
  }
  // Public so that the threaded test can hold it while it reads the list.
  std::mutex mutex;
  // Advanced by the harness after each packet, not by the callback. It therefore counts from 0,
  // and a request sent between two packets would carry the ordinal of the next one.
  int packet = 0;
  uint32_t lastSsrc = 0;
  std::vector<Request> requests;
};

struct Step {
  // The kind and then a to d must stay the first fields in this order, because ack, param and
  // repeatCap fill them by position.
  enum Kind { kPackets, kAck, kParam, kReset, kRepeatCap } kind;
  // kPackets: count packets, sequence numbers from `seq` up by `seqStep`, one
  // every gapMs (the first after gapMs too). kAck: num in a. kParam: a..d.
  uint32_t a = 0, b = 0, c = 0, d = 0;
  int count = 0;
  uint16_t seq = 0;
  // A step of 5 delivers one packet in five, which is 80 % loss: 1, 6, 11 and so on.
  uint16_t seqStep = 1;
  uint64_t gapMs = 20;
};

Step packets(uint16_t seq, int count, uint16_t seqStep = 1, uint64_t gapMs = 20) {
  Step s{Step::kPackets};
  s.seq = seq;
  s.count = count;
  s.seqStep = seqStep;
  s.gapMs = gapMs;
  return s;
}
Step ack(uint32_t num) { return Step{Step::kAck, num}; }
// The redundancy bitrate comes before the main one, the reverse of the bw, rbw order in Request.
Step param(uint32_t max, uint32_t rdtBw, uint32_t mainBw, uint32_t ptime) {
  return Step{Step::kParam, max, rdtBw, mainBw, ptime};
}
Step resetStep() { return Step{Step::kReset}; }
Step repeatCap(uint32_t cap) { return Step{Step::kRepeatCap, cap}; }

constexpr uint32_t kRedundantTestSsrc = 0x1000;

// A processor with its recording callback, driven through a list of steps.
struct RedundantHarness {
  explicit RedundantHarness(KZPLAT::ManualClock& clock) : clock(clock) {}

  std::vector<Request> run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      switch (s.kind) {
        case Step::kPackets:
          for (int i = 0; i < s.count; ++i) {
            // Time moves before the packet is handed over, so with 20 ms gaps packet 500 comes
            // exactly 10 s after packet 0, where the refresh cases expect their second request.
            clock.advanceMs(s.gapMs);
            // The sum is an int and the cast brings it back to 16 bits, so a run may cross the
            // wrap: 65535 + 1 becomes 0.
            processor.onPacket(kRedundantTestSsrc, static_cast<uint16_t>(s.seq + i * s.seqStep));
            ++callback.packet;
          }
          break;
        case Step::kAck:
          processor.handleSetRedundantMessagePacketsResponse(kRedundantTestSsrc, static_cast<uint8_t>(s.a));
          break;
        case Step::kParam:
          processor.updateParam(s.a, s.b, s.c, s.d);
          break;
        case Step::kReset:
          processor.reset();
          break;
        case Step::kRepeatCap:
          processor.setRepeatCap(static_cast<uint16_t>(s.a));
          break;
      }
    }
    return callback.requests;
  }

  KZPLAT::ManualClock& clock;
  // Declared before the processor, which keeps its address: members are built in this order and
  // destroyed in reverse.
  RecordingCallback callback;
  KZAF::RedundantProcessor processor{&callback};
};

class RedundantProcessorTest : public ::testing::Test {
 protected:
  // The first-packet rule counts from time 0: the clock stands well past it.
  void SetUp() override { clock.advanceMs(20000); }
  KZPLAT::ManualClock clock;
};

TEST_F(RedundantProcessorTest, RequestsFollowLossAcknowledgementsAndParameters) {
  // Defaults: main 48000 -> bw 11, redundancy 8000 -> rbw 1, max 4, 20 ms -> ptime 0.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Bitrates in the rows fit steps of 4000 counted from 0: 24000 / 4000 - 1 = 5 and 12000 / 4000
    // - 1 = 2. 200000 would give 49 and is held at 15, while 2000 gives 0. The packet times fit 20
    // ms steps in the same way, so 40 ms gives 1 and 200 ms is held at 3.
    std::vector<Request> expected;
  } cases[] = {
      {"no loss: the first packet, then a refresh every 10 s",
       {packets(1, 1100)},
       {{0, 11, 1, 0, 4, 0, 0}, {500, 11, 1, 0, 4, 0, 0}, {1000, 11, 1, 0, 4, 0, 0}}},
      {"no loss, acknowledged: the same",
       {packets(1, 1), ack(0), packets(2, 600)},
       {{0, 11, 1, 0, 4, 0, 0}, {500, 11, 1, 0, 4, 0, 0}}},
      {"new parameters: one request with min(acknowledged, max)",
       {packets(1, 1), ack(3), param(2, 12000, 24000, 40), packets(2, 2)},
       {{0, 11, 1, 0, 4, 0, 0}, {1, 5, 2, 2, 2, 1, 0}}},
      {"zero parameters take the defaults",
       {packets(1, 1), param(9, 0, 0, 0), packets(2, 1)},
       {{0, 11, 1, 0, 4, 0, 0}, {1, 11, 2, 0, 4, 0, 0}}},
      {"a new active speaker requests on the next packet",
       {packets(1, 10), resetStep(), packets(11, 2)},
       {{0, 11, 1, 0, 4, 0, 0}, {10, 11, 1, 0, 4, 0, 0}}},
      {"a gap of four packets asks for two copies",
       {packets(1, 2), packets(7, 1), ack(2), packets(8, 5)},
       {{0, 11, 1, 0, 4, 0, 0}, {2, 11, 1, 2, 4, 0, 0}}},
      {"unacknowledged, the decaying burst waits for the spacing",
       {packets(1, 1), packets(6, 4)},
       {{0, 11, 1, 0, 4, 0, 0}, {1, 11, 1, 2, 4, 0, 0}}},
      {"an acknowledged 3 steps down to 2 after 10 s without loss",
       {packets(1, 1), ack(3), packets(2, 520)},
       {{0, 11, 1, 0, 4, 0, 0}, {500, 11, 1, 2, 4, 0, 0}}},
      {"a sequence wrap restarts the tracking without loss",
       {packets(65534, 2), packets(0, 3)},
       {{0, 11, 1, 0, 4, 0, 0}}},
      {"80 % loss per window: repeat level 2 with the fixed values",
       {packets(1, 2, 5), ack(2), packets(11, 60, 5)},
       {{0, 11, 1, 0, 4, 0, 0}, {1, 11, 1, 2, 4, 0, 0}, {42, 2, 2, 4, 4, 0, 2}}},
      {"the repeat cap bounds the level",
       {repeatCap(1), packets(1, 2, 5), ack(2), packets(11, 60, 5)},
       {{0, 11, 1, 0, 4, 0, 0}, {1, 11, 1, 2, 4, 0, 0}, {42, 2, 2, 4, 4, 0, 1}}},
      // The request's fields are four bits (bw, rbw) and two bits (ptime).
      {"out-of-range parameters are clamped to their fields",
       {packets(1, 1), param(4, 100000, 200000, 200), packets(2, 1), param(4, 3000, 2000, 10), packets(3, 1)},
       {{0, 11, 1, 0, 4, 0, 0}, {1, 15, 15, 0, 4, 3, 0}, {2, 0, 0, 0, 4, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh processor, but the fixture's clock runs on from case to case, so
    // expectations may depend only on time differences.
    RedundantHarness h(clock);
    EXPECT_EQ(h.run(c.steps), c.expected);
    EXPECT_EQ(h.callback.lastSsrc, kRedundantTestSsrc);
  }
}

// Loss on most packets, in bursts of changing length, for 10 s (500
// packets): requests stay a few per second whether the sender never
// answers or answers each with less than asked (its own limit).
TEST_F(RedundantProcessorTest, RequestsStayAFewPerSecondUnderSteadyLoss) {
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "the sender answers 1" : "no answer");
    RedundantHarness h(clock);
    uint16_t seq = 1;
    size_t seen = 0;
    for (int i = 0; i < 500; ++i) {
      clock.advanceMs(20);
      // Every fifth packet follows its predecessor directly; the others skip one to four numbers.
      // From seq 1 the first five packets are 3, 6, 10, 15 and 16, with gaps of 1, 2, 3, 4 and 0.
      seq = static_cast<uint16_t>(seq + 1 + (i % 5 == 4 ? 0 : 1 + i % 4));
      h.processor.onPacket(kRedundantTestSsrc, seq);
      // The answer is given after onPacket has returned, and only when the list has grown, so it
      // never runs inside the callback.
      if (answered && h.callback.requests.size() != seen) {
        seen = h.callback.requests.size();
        h.processor.handleSetRedundantMessagePacketsResponse(kRedundantTestSsrc, 1);
      }
    }
    EXPECT_LE(h.callback.requests.size(), answered ? 12u : 45u);
    // Without a lower bound, a processor that stopped asking would pass the limit above.
    EXPECT_GE(h.callback.requests.size(), 2u);
  }
}

TEST_F(RedundantProcessorTest, SsrcZeroIsIgnoredAndTrackersAreBounded) {
  RedundantHarness h(clock);
  h.processor.onPacket(0, 1);
  EXPECT_TRUE(h.callback.requests.empty());
  EXPECT_EQ(h.processor.trackerCountForTest(), 0u);
  // Three times as many senders as there are trackers, one millisecond apart, so the count must
  // stay at the limit while new senders keep coming.
  for (uint32_t ssrc = 1; ssrc <= 3 * KZAF::RedundantProcessor::kMaxTrackers; ++ssrc) {
    clock.advanceMs(1);
    h.processor.onPacket(ssrc, 7);
  }
  EXPECT_EQ(h.processor.trackerCountForTest(), KZAF::RedundantProcessor::kMaxTrackers);
}

// Acknowledgements arrive on the RTCP queue and parameters on the session
// thread while the packet path decides.
TEST_F(RedundantProcessorTest, AcknowledgementsAndParametersFromOtherThreads) {
  RedundantHarness h(clock);
  std::atomic<bool> done{false};
  std::thread acks([&] {
    for (uint32_t i = 0; !done.load(); ++i) h.processor.handleSetRedundantMessagePacketsResponse(1, uint8_t(i % 5));
  });
  std::thread params([&] {
    for (uint32_t i = 0; !done.load(); ++i) {
      // The values include zeros and a maximum of 5, above the 4 that the checks below allow. The
      // main bitrate reaches 64000, which gives exactly 15, the largest value its field holds.
      h.processor.updateParam(i % 6, 8000 * (i % 7), 16000 * (i % 5), 20 * (i % 4));
      h.processor.setRepeatCap(uint16_t(i % 3));
    }
  });
  for (int i = 0; i < 5000; ++i) {
    if (i % 50 == 0) clock.advanceMs(11);
    // The changing factor makes the numbers jump both ways, for example 0, 2, 6, 3, 8, so the
    // packet path meets gaps and backward steps while the other threads write.
    h.processor.onPacket(1, static_cast<uint16_t>(i * (1 + i % 3)));
  }
  // Both loops run until this is set, and they use the harness by reference, so the joins must
  // come before it goes out of scope.
  done = true;
  acks.join();
  params.join();
  std::lock_guard<std::mutex> lock(h.callback.mutex);
  EXPECT_FALSE(h.callback.requests.empty());
  for (const Request& r : h.callback.requests) {
    EXPECT_LE(r.bw, 15);
    EXPECT_LE(r.rbw, 15);
    EXPECT_LE(r.ptime, 3);
    EXPECT_LE(r.num, 4);
    EXPECT_LE(r.max, 4);
    EXPECT_LE(r.repeat, 2);
  }
}

}  // namespace redundant_test
