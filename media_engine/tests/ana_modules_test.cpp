// The generic playout modules of an audio process and the merge handler
// that smooths the seams of its waiting audio.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "media_engine/src/ana/AudioProcess.h"
#include "media_engine/src/ana/MergeHandler.h"
#include "media_engine/src/ana/Modules.h"
#include "media_engine/tests/ana_test_support.h"

namespace {

// Plain data for one labelled stretch of samples that all share a value. With a constant input,
// whatever differs at the output is the fade gain itself: 500 read back from a run of 1000 means a
// gain of 0.5.
struct PcmRun {
  int32_t length;
  int32_t type;
  int16_t value;
};

// Appends the runs in order, one appendTyped call per run, so each run carries its own segment
// type into the buffer. The vector lives only for one pass of the loop.
void appendRuns(ANA::PcmBuffer& pcm, const std::vector<PcmRun>& runs) {
  for (const PcmRun& r : runs) {
    std::vector<int16_t> v(size_t(r.length), r.value);
    pcm.appendTyped(v.data(), uint32_t(v.size()), r.type);
  }
}

// 200 Hz with two harmonics: a steady voiced signal the time stretches
// find a pitch period in.
void appendVoiced(ANA::PcmBuffer& pcm, uint32_t n, int32_t type = ANA::kSegmentDecoded) {
  std::vector<int16_t> v(n);
  // The three sines share a period of 48000 / 200 = 240 samples, which is the pitch the time
  // stretches have to find. The phase starts at zero on each call, so two calls join smoothly only
  // if the first length is a multiple of 240. The amplitudes add up to 10500 at most, so the cast
  // to int16_t cannot overflow.
  for (uint32_t i = 0; i < n; ++i) {
    const double t = double(i) / 48000.0;
    v[i] = int16_t(6000 * std::sin(2 * M_PI * 200 * t) + 3000 * std::sin(2 * M_PI * 400 * t) +
                   1500 * std::sin(2 * M_PI * 600 * t));
  }
  pcm.appendTyped(v.data(), n, type);
}

// Builds a packet whose timestamp follows from its sequence number, 160 per packet, so a skipped
// number also leaves a hole in the timestamps. At 8 bytes per millisecond the default 160 bytes
// last 20 ms, which is 960 samples once decoded to 48 kHz.
std::shared_ptr<KZPLAT::Sample> g711Packet(uint16_t seq, uint32_t bytes = 160) {
  ana_test::PacketFields f;
  f.seq = seq;
  f.timestamp = uint32_t(seq) * 160u;
  f.payloadType = 0;
  f.durationMs = int32_t(bytes / 8);
  return ana_test::makePayloadPacket(f, std::vector<uint8_t>(bytes, 0x55));
}

// Each case runs the handler once over a fresh buffer and checks both the segment labels it leaves
// and single samples inside the fades. The labels matter as much as the samples, because other
// modules decide by them what may be removed.
TEST(AnaMergeHandlerTest, SeamsBetweenComfortNoiseExpansionAndAudio) {
  // A sample position, counted from the first sample still waiting after the handler ran, with the
  // inclusive range its value must lie in. Equal bounds stand where the gain is exactly 0 or 1;
  // inside a fade the range leaves room for rounding.
  struct Probe {
    int32_t index;
    int16_t low;
    int16_t high;
  };
  struct Case {
    const char* name;
    bool playedAudio;  // decoded audio in the history
    std::vector<PcmRun> input;
    std::vector<ANA::Segment> expected;
    std::vector<Probe> samples;
  };
  // Fades from or to comfort noise last up to a 960-sample frame: sample 480 of a fade-in of 1000
  // is 1000 * 480 / 960 = 500. Cross-fades overlap the end of the expansion, so the total shrinks
  // by their length: 960 + 960 samples leave 960 + 860. There the fade starts at 860, and sample
  // 910 is halfway from 1000 to 2000, 1500. With only 6 samples of audio it starts at 954, and
  // sample 959 is 1000 + 1000 * 5 / 6 = 1833.
  const std::vector<Case> cases = {
      {"leading comfort noise goes, the audio fades in",
       false,
       {{960, ANA::kSegmentComfortNoise, 0}, {960, ANA::kSegmentDecoded, 1000}},
       {{960, ANA::kSegmentDecoded}},
       {{0, 0, 0}, {480, 499, 501}, {959, 997, 999}}},
      {"decoded audio fades out into comfort noise",
       true,
       {{1920, ANA::kSegmentDecoded, 1000}, {960, ANA::kSegmentComfortNoise, 0}},
       {{1920, ANA::kSegmentDecoded}, {960, ANA::kSegmentComfortNoise}},
       {{959, 1000, 1000}, {960, 1000, 1000}, {1440, 499, 501}, {1919, 0, 2}}},
      {"a short run before comfort noise fades over its own length",
       true,
       {{100, ANA::kSegmentDecoded, 1000}, {960, ANA::kSegmentComfortNoise, 0}},
       {{100, ANA::kSegmentDecoded}, {960, ANA::kSegmentComfortNoise}},
       {{0, 1000, 1000}, {50, 499, 501}, {99, 9, 11}}},
      {"audio after comfort noise in the history fades in",
       false,
       {{1920, ANA::kSegmentDecoded, 1000}},
       {{1920, ANA::kSegmentDecoded}},
       {{0, 0, 0}, {959, 997, 999}, {960, 1000, 1000}}},
      {"audio after an expansion is cross-faded into it over 100 samples",
       true,
       {{960, ANA::kSegmentExpanded, 1000}, {960, ANA::kSegmentDecoded, 2000}},
       {{960, ANA::kSegmentExpanded}, {860, ANA::kSegmentDecoded}},
       {{859, 1000, 1000}, {860, 1000, 1000}, {910, 1499, 1501}, {959, 1989, 1991}, {960, 2000, 2000}}},
      {"audio shorter than the fade after an expansion bounds it",
       true,
       {{960, ANA::kSegmentExpanded, 1000}, {6, ANA::kSegmentDecoded, 2000}},
       {{960, ANA::kSegmentExpanded}},
       {{953, 1000, 1000}, {954, 1000, 1000}, {957, 1499, 1501}, {959, 1833, 1834}}},
      {"a fade after a short expansion is as long as the expansion",
       true,
       {{40, ANA::kSegmentExpanded, 1000}, {960, ANA::kSegmentDecoded, 2000}},
       {{40, ANA::kSegmentExpanded}, {920, ANA::kSegmentDecoded}},
       {{0, 1000, 1000}, {20, 1499, 1501}, {40, 2000, 2000}}},
      // Labelled all as comfort noise, the decoded audio was later removed
      // with it, and the audio around it spliced with a click.
      {"segments after an expansion keep their labels",
       true,
       {{960, ANA::kSegmentExpanded, 1000}, {100, ANA::kSegmentComfortNoise, 0}, {960, ANA::kSegmentDecoded, 2000}},
       {{960, ANA::kSegmentExpanded}, {960, ANA::kSegmentDecoded}},
       {{960, 2000, 2000}, {1919, 2000, 2000}}},
      {"audio after comfort noise inside the next frame fades in",
       true,
       {{200, ANA::kSegmentDecoded, 1000}, {200, ANA::kSegmentComfortNoise, 0}, {560, ANA::kSegmentDecoded, 2000}},
       {{200, ANA::kSegmentDecoded}, {200, ANA::kSegmentComfortNoise}, {560, ANA::kSegmentDecoded}},
       {{400, 0, 0}, {680, 999, 1001}, {959, 1992, 1997}}},
      {"merged audio after an expansion is left alone",
       true,
       {{960, ANA::kSegmentExpanded, 1000}, {960, ANA::kSegmentMerged, 2000}},
       {{960, ANA::kSegmentExpanded}, {960, ANA::kSegmentMerged}},
       {{959, 1000, 1000}, {960, 2000, 2000}}},
      {"full scale stays at full scale across a cross-fade",
       true,
       {{200, ANA::kSegmentExpanded, 32767}, {200, ANA::kSegmentDecoded, 32767}},
       {{200, ANA::kSegmentExpanded}, {100, ANA::kSegmentDecoded}},
       {{100, 32766, 32767}, {150, 32766, 32767}, {199, 32766, 32767}, {200, 32767, 32767}}},
      {"negative full scale too",
       true,
       {{200, ANA::kSegmentExpanded, -32768}, {200, ANA::kSegmentDecoded, -32768}},
       {{200, ANA::kSegmentExpanded}, {100, ANA::kSegmentDecoded}},
       {{100, -32768, -32767}, {199, -32768, -32767}, {200, -32768, -32768}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ANA::PcmBuffer pcm(48000, 48000);
    // One frame played before the input decides the fade-in.
    appendRuns(pcm, {{960, c.playedAudio ? ANA::kSegmentDecoded : ANA::kSegmentComfortNoise, 0}});
    appendRuns(pcm, c.input);
    // The lead-in frame moves out of the waiting audio but stays readable as history, so sample 0
    // below is the first sample of the case's input.
    pcm.dropHead(960);
    ANA::MergeHandler handler(pcm);
    handler.process();
    // The length is read after processing, since removed comfort noise and cross-fades shorten the
    // waiting audio. The comparison covers every remaining segment, so a stray or relabelled one
    // fails the case.
    EXPECT_EQ(pcm.segments(pcm.available()), c.expected);
    for (const Probe& s : c.samples) {
      EXPECT_GE(pcm.at(s.index), s.low) << "at " << s.index;
      EXPECT_LE(pcm.at(s.index), s.high) << "at " << s.index;
    }
  }
}

TEST(AnaMergeHandlerTest, RampStopsAtItsLimit) {
  ANA::PcmBuffer pcm(4800, 0);
  appendRuns(pcm, {{20, ANA::kSegmentDecoded, 1000}});
  // Rising by 0.25 reaches 1 after four samples; the rest stay untouched.
  ANA::MergeHandler::ramp(pcm, 0, 20, 0.0, 0.25);
  // The gain of sample i is 0.25 * i until it reaches 1, so the constant 1000 turns into 250 * i.
  const int16_t expected[6] = {0, 250, 500, 750, 1000, 1000};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pcm.at(i), expected[i]) << i;
  // The falling direction, away from the samples checked above: the gains are 1.0 and then 0.5.
  // The next gain would be 0, and the ramp ends before writing it, so sample 12 keeps its 1000
  // instead of becoming silent.
  ANA::MergeHandler::ramp(pcm, 10, 20, 1.0, -0.5);
  EXPECT_EQ(pcm.at(10), 1000);
  EXPECT_EQ(pcm.at(11), 500);
  EXPECT_EQ(pcm.at(12), 1000);  // gain reached 0: stopped
}

// The decoder type decides which modules fill the slots, and a second createDecoder call on the
// same process swaps them. G.711 gets the generic concealment and expansion, Opus does not.
TEST(AnaModulesTest, ProcessFillsEverySlot) {
  ANA::AudioProcess process(1);
  ASSERT_TRUE(process.createDecoder(ANA::kDecoderG711U));
  EXPECT_NE(dynamic_cast<ANA::ConcealmentModule*>(process.concealmentModule()), nullptr);
  EXPECT_NE(dynamic_cast<ANA::ExpandModule*>(process.expandModule()), nullptr);
  EXPECT_NE(process.stretchModule(), nullptr);
  EXPECT_NE(process.compressModule(), nullptr);
  EXPECT_NE(process.dataDropperModule(), nullptr);
  EXPECT_NE(process.transitionModule(), nullptr);
  ASSERT_TRUE(process.createDecoder(ANA::kDecoderOpus));
  // The dynamic_cast gives null both for another module type and for an empty slot, so this shows
  // only that the generic module is gone.
  EXPECT_EQ(dynamic_cast<ANA::ConcealmentModule*>(process.concealmentModule()), nullptr);
  EXPECT_EQ(dynamic_cast<ANA::ExpandModule*>(process.expandModule()), nullptr);
}

TEST(AnaModulesTest, ConcealmentSkipsTheGapAndPlaysTheNextPacket) {
  ANA::AudioProcess process(1);
  ASSERT_TRUE(process.createDecoder(ANA::kDecoderG711U));
  ASSERT_TRUE(process.jitterBuffer().push(g711Packet(1)));
  ASSERT_EQ(process.decodeOneFrame(), ANA::AudioProcess::kDecodeDone);
  // Removes the audio of packet 1, so the count below holds only what the concealment added.
  process.pcmBuffer().clear();
  // Packets 2 and 3 are missing. The concealment is expected to decode packet 4 straight away:
  // exactly its 960 samples appear, with nothing put in for the gap.
  ASSERT_TRUE(process.jitterBuffer().push(g711Packet(4)));
  EXPECT_TRUE(process.concealmentModule()->process(960));
  EXPECT_EQ(process.pcmBuffer().available(), 960u);
  EXPECT_TRUE(process.jitterBuffer().empty());
  // With the jitter buffer empty the call reports failure and must leave the waiting audio as it
  // was.
  EXPECT_FALSE(process.concealmentModule()->process(960));
  EXPECT_EQ(process.pcmBuffer().available(), 960u);
}

TEST(AnaModulesTest, ExpandThenMergeTheNextPacket) {
  ANA::AudioProcess process(1);
  ASSERT_TRUE(process.createDecoder(ANA::kDecoderG711U));
  ANA::PcmBuffer& pcm = process.pcmBuffer();
  // Appended and dropped at once, the voiced signal becomes played history. That is all the
  // expansion has to continue from, as nothing is waiting.
  appendVoiced(pcm, 4800);
  pcm.dropHead(4800);
  ASSERT_TRUE(process.expandModule()->process());
  ASSERT_GT(pcm.available(), 0u);
  EXPECT_EQ(pcm.newestLive().type, ANA::kSegmentExpanded);
  // Nothing to merge: the expansion stays.
  const uint32_t expanded = pcm.available();
  EXPECT_FALSE(process.expandModule()->merge());
  EXPECT_EQ(pcm.available(), expanded);
  ASSERT_TRUE(process.jitterBuffer().push(g711Packet(0)));
  EXPECT_TRUE(process.expandModule()->merge());
  // Merged over the expansion, the packet would leave less than a frame
  // needs, and the next frame would expand and merge again: it goes after
  // the expansion, which is played.
  EXPECT_EQ(pcm.newestLive().type, ANA::kSegmentDecoded);
  // The packet decodes to 960 samples. Requiring more than 800 of them on top of the expansion
  // allows a short overlap at the seam, but not a packet absorbed by the expansion.
  EXPECT_GT(pcm.available(), expanded + 800u);

  // With a frame's worth of audio waiting before the expansion, the packet
  // is merged into it.
  ANA::AudioProcess second(1);
  ASSERT_TRUE(second.createDecoder(ANA::kDecoderG711U));
  ANA::PcmBuffer& waiting = second.pcmBuffer();
  appendVoiced(waiting, 4800);
  // Leaves the newest 960 samples waiting, with the 3840 before them as history.
  waiting.dropHead(4800 - 960);
  ASSERT_TRUE(second.expandModule()->process());
  ASSERT_TRUE(second.jitterBuffer().push(g711Packet(0)));
  EXPECT_TRUE(second.expandModule()->merge());
  const std::vector<ANA::Segment> parts = waiting.segments(waiting.available());
  // Any position is accepted, because a merged part can be followed by the rest of the packet
  // under its decoded label.
  EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [](const ANA::Segment& p) { return p.type == ANA::kSegmentMerged; }));
}

TEST(AnaModulesTest, StretchRateLimitsByTheBufferedTime) {
  // One buffer level and mode, with the frame numbers out of eight on which the audio must grow.
  // Mode 0 stretches on every frame whatever is buffered; in mode 1 the spacing widens as more
  // audio is buffered.
  struct Case {
    int packetsBuffered;  // 20 ms each
    int mode;
    std::vector<int> stretchedFrames;
  };
  const std::vector<Case> cases = {
      {0, 1, {0, 3, 6}},   // up to 400 ms: every third frame
      {15, 1, {0, 3, 6}},  // 300 ms
      {25, 1, {0, 4}},     // up to 600 ms: every fourth
      {35, 1, {0, 5}},     // above: every fifth
      {0, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packetsBuffered << " packets, mode " << c.mode);
    ANA::AudioProcess process(1);
    ASSERT_TRUE(process.createDecoder(ANA::kDecoderG711U));
    for (int i = 0; i < c.packetsBuffered; ++i) ASSERT_TRUE(process.jitterBuffer().push(g711Packet(uint16_t(100 + i))));
    std::vector<int> stretched;
    for (int frame = 0; frame < 8; ++frame) {
      ANA::PcmBuffer& pcm = process.pcmBuffer();
      // Each frame starts again from the same 60 ms, so growth can come only from this call. That
      // is enough audio for the stretch to leave the jitter buffer alone, which keeps the buffered
      // time constant over the eight frames.
      pcm.clear();
      appendVoiced(pcm, 2880);
      // A frame skipped by the rate limit also returns true, so the stretched frames have to be
      // recognised by their length.
      ASSERT_TRUE(process.stretchModule()->doStretch(c.mode));
      if (pcm.available() > 2880) {
        stretched.push_back(frame);
        EXPECT_EQ(pcm.newestLive().type, ANA::kSegmentStretched);
      }
      // Moves the process's frame count on, from which the distance to the last stretch is
      // measured.
      process.countFrame();
    }
    EXPECT_EQ(stretched, c.stretchedFrames);
  }
}

TEST(AnaModulesTest, StretchAndCompressFillFromTheJitterBufferAndDropComfortNoise) {
  ANA::AudioProcess process(1);
  ASSERT_TRUE(process.createDecoder(ANA::kDecoderG711U));
  ANA::PcmBuffer& pcm = process.pcmBuffer();
  appendRuns(pcm, {{960, ANA::kSegmentComfortNoise, 0}});
  // No packet: both give up without leaving the comfort noise behind.
  EXPECT_FALSE(process.stretchModule()->doStretch(0));
  EXPECT_EQ(pcm.available(), 0u);
  EXPECT_FALSE(process.compressModule()->doCompress());
  for (uint16_t s = 0; s < 2; ++s) ASSERT_TRUE(process.jitterBuffer().push(g711Packet(s)));
  EXPECT_TRUE(process.stretchModule()->doStretch(0));
  // Two packets give 2 * 960 = 1920 samples. The lower bound holds whether or not a period was
  // added to them; the point is that both packets were fetched.
  EXPECT_GE(pcm.available(), 1920u);
  EXPECT_TRUE(process.jitterBuffer().empty());
}

TEST(AnaModulesTest, CompressionWithAnEmptyBufferRunsEveryThirdOrFourthFrame) {
  ANA::AudioProcess process(1);
  ASSERT_TRUE(process.createDecoder(ANA::kDecoderG711U));
  std::vector<int> compressed;
  for (int frame = 0; frame < 30; ++frame) {
    ANA::PcmBuffer& pcm = process.pcmBuffer();
    pcm.clear();
    appendVoiced(pcm, 2880);
    ASSERT_TRUE(process.compressModule()->doCompress());
    // As with the stretch, success is also reported for frames left alone, so a shorter buffer is
    // the sign of a cut.
    if (pcm.available() < 2880) {
      compressed.push_back(frame);
      EXPECT_EQ(pcm.newestLive().type, ANA::kSegmentCompressed);
    }
    process.countFrame();
  }
  // The rate was not set here, so 0.3 is what the module picks for an empty jitter buffer. One cut
  // per 1 / 0.3 = 3.33 frames gives gaps of 3 or 4, and about 9 cuts in 30 frames; asking for 7
  // leaves room for a late start.
  EXPECT_NEAR(static_cast<ANA::CompressModule*>(process.compressModule())->rate(), 0.3, 1e-9);
  ASSERT_GE(compressed.size(), 7u);
  for (size_t i = 1; i < compressed.size(); ++i) {
    const int gap = compressed[i] - compressed[i - 1];
    EXPECT_TRUE(gap == 3 || gap == 4) << "gap " << gap << " at " << compressed[i];
  }
}

// Up to five seconds may wait in the buffer; the stretches work on the
// newest samples that fit their arrays and leave the older ones as they were.
TEST(AnaModulesTest, LongBuffersAreStretchedAndCompressedAtTheirNewestEnd) {
  for (int compress = 0; compress < 2; ++compress) {
    SCOPED_TRACE(compress ? "compress" : "stretch");
    ANA::AudioProcess process(1);
    ASSERT_TRUE(process.createDecoder(ANA::kDecoderG711U));
    ANA::PcmBuffer& pcm = process.pcmBuffer();
    // Five seconds less the room a stretch may add: the buffer's cap drops
    // the oldest samples past five seconds.
    const uint32_t total = ANA::AudioProcess::kPcmLiveCapacity - ANA::StretchModule::kMaxGrowth;
    appendVoiced(pcm, total);
    std::vector<int16_t> before(total);
    pcm.copyLast(before.data(), total);
    if (compress) {
      // Fixes the rate at 1.0 in place of the automatic one, which cuts only on some frames, so
      // that this single call has to cut.
      process.compressModule()->setAutoRate(false);
      process.compressModule()->setRate(1.0);
      process.countFrame();
      ASSERT_TRUE(process.compressModule()->doCompress());
      EXPECT_LT(pcm.available(), total);
    } else {
      ASSERT_TRUE(process.stretchModule()->doStretch(0));
      EXPECT_GT(pcm.available(), total);
    }
    const std::vector<ANA::Segment> segs = pcm.segments(pcm.available());
    // Exactly two parts may remain: the untouched older audio under its decoded label and the
    // reworked newest part. The next checks limit the reworked part to the newest 9600 samples,
    // 200 ms.
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].type, ANA::kSegmentDecoded);
    EXPECT_GE(segs[0].length, int32_t(total - 9600));
    // Compares a spread of samples instead of all of them. A step of 997 moves 37 places within
    // the 240-sample period each time, so the probes hit different phases and audio shifted by a
    // few samples would show.
    for (int32_t i = 0; i < segs[0].length; i += 997) ASSERT_EQ(pcm.at(i), before[size_t(i)]) << i;
  }
}

TEST(AnaModulesTest, DropPopsUntilTheLimitLessTwoHundredMs) {
  struct Case {
    int packets;
    int expectedLeft;  // packets left
  };
  // 100 packets of 20 ms (2000 ms) go down to 1300 ms; at least one pop
  // happens even under the limit.
  const std::vector<Case> cases = {{100, 65}, {66, 65}, {10, 9}, {1, 0}};
  // No decoder is created, since dropping works on undecoded packets. With the limit of 1500 ms
  // the target is 1300 ms, or 65 packets of 20 ms, so 66 packets lose one. A single packet is
  // dropped too, and the call still succeeds on the buffer it empties.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packets);
    ANA::AudioProcess process(1);
    for (int i = 0; i < c.packets; ++i) ASSERT_TRUE(process.jitterBuffer().push(g711Packet(uint16_t(i))));
    // The start value of -1 shows that doDrop sets the result rather than adding to it. Each
    // popped packet counts 80, so the first case gives 35 * 80 = 2800.
    int32_t dropped = -1;
    EXPECT_TRUE(process.dataDropperModule()->doDrop(1500, dropped));
    EXPECT_EQ(process.jitterBuffer().count(), c.expectedLeft);
    EXPECT_EQ(dropped, (c.packets - c.expectedLeft) * 80);
  }
}

// Holding packets back is for a talk spurt's start (the sender paused). A
// late packet inside speech, whose stamp follows the last one played, is
// played at once: holding it played 100-220 ms more concealment while it
// waited.
TEST(AnaModulesTest, TransitionHoldsPacketsOnlyWhereTheSenderPaused) {
  // The waiting audio is the same in every case and only the next packet's numbering and stamp
  // differ, so those alone decide between holding (cacheMs above 0) and playing at once.
  struct Case {
    const char* what;
    uint32_t gapMs;  // sender time between the last played packet and the next
    int cacheMs;
  };
  const Case cases[] = {{"speech goes on", 20, 0}, {"one lost before it", 40, 0}, {"a talk spurt starts", 1000, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ANA::AudioProcess process(1);
    ASSERT_TRUE(process.createDecoder(ANA::kDecoderG711U));
    // Stamps are given directly here and advance by 20 per packet, unlike the 160 of g711Packet,
    // so a case can open a gap in time without a gap in sequence numbers.
    auto packet = [](uint16_t seq, uint32_t timestamp) {
      ana_test::PacketFields f;
      f.seq = seq;
      f.timestamp = timestamp;
      f.payloadType = 0;
      return ana_test::makePayloadPacket(f, std::vector<uint8_t>(160, 0x55));
    };
    // Plays packets 0 to 4, stamped 1000 to 1080, so 1080 is the last played stamp that the gaps
    // below are added to.
    for (uint16_t seq = 0; seq < 5; ++seq) {
      ASSERT_TRUE(process.jitterBuffer().push(packet(seq, 1000 + 20u * seq)));
      ASSERT_EQ(process.decodeOneFrame(), ANA::AudioProcess::kDecodeDone);
    }
    appendRuns(process.pcmBuffer(), {{4800, ANA::kSegmentExpanded, 0}, {4800, ANA::kSegmentComfortNoise, 0}});
    // A gap of 40 means one packet was lost, so number 5 is skipped. The talk spurt keeps number 5
    // although its stamp jumps from 1080 to 2080: nothing was lost, the sender was silent.
    const uint16_t next = c.gapMs == 40 ? 6 : 5;
    ASSERT_TRUE(process.jitterBuffer().push(packet(next, 1080 + c.gapMs)));
    ASSERT_TRUE(process.jitterBuffer().push(packet(uint16_t(next + 1), 1100 + c.gapMs)));
    EXPECT_TRUE(process.transitionModule()->onTransition(ANA::kStatusCng, ANA::kStatusTransition));
    // Either both 20 ms packets are held, which gives 40 ms, or neither is.
    EXPECT_EQ(static_cast<ANA::TransitionModule*>(process.transitionModule())->cache().getTime(), c.cacheMs);
  }
}

TEST(AnaModulesTest, TransitionHoldsPacketsAfterSilenceUntilTheLimitAndHalfASecond) {
  // Declared before the process, so it is destroyed after it and can record whatever the modules
  // log in between.
  ana_test::RecordingLogger log;
  ANA::AudioProcess process(1);
  ASSERT_TRUE(process.createDecoder(ANA::kDecoderG711U));
  appendRuns(process.pcmBuffer(), {{9600, ANA::kSegmentComfortNoise, 0}});  // 200 ms
  ANA::ITransitionModule* transition = process.transitionModule();
  // A reference to the module's own cache, so each step below reads its current content.
  const ANA::JitterBuffer& cache = static_cast<ANA::TransitionModule*>(transition)->cache();
  uint16_t seq = 0;
  // The steps share one process and build on each other, so their order matters. The third finds
  // 60 ms held and 3 packets buffered; together 120 ms is over the limit, and all 6 go back. The
  // fourth holds them again, and the fifth adds a packet after 24 frames, 480 ms. One more frame
  // makes 500 ms and releases all 7.
  struct Step {
    const char* what;
    int frames;  // played since the step before, 20 ms each
    int push;  // packets of 20 ms
    int from;
    int cacheMs;
    int bufferPackets;  // the buffered time would count the gap the moves leave
  };
  const std::vector<Step> steps = {
      {"200 ms of comfort noise: 60 ms are held", 0, 3, 3, 60, 0},
      {"other statuses hold nothing", 0, 1, 1, 60, 1},
      {"over the 100 ms limit, first release", 0, 2, 3, 0, 6},
      {"within 500 ms of a release held again up to 400 ms", 0, 0, 3, 120, 0},
      {"still within 500 ms", 24, 1, 3, 140, 0},
      {"500 ms after the release: released", 1, 0, 3, 0, 7},
      {"expansion shorter than 80 ms right after a release: held up to 400 ms", 0, 0, 7, 140, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (int i = 0; i < s.frames; ++i) process.countFrame();
    for (int i = 0; i < s.push; ++i) ASSERT_TRUE(process.jitterBuffer().push(g711Packet(seq++)));
    // Replaces the comfort noise with a frame of audio and a 960-sample expansion. That is 20 ms,
    // well below the 80 ms this step is about.
    if (s.from == 7) {
      process.pcmBuffer().clear();
      appendRuns(process.pcmBuffer(), {{960, ANA::kSegmentDecoded, 0}, {960, ANA::kSegmentExpanded, 0}});
    }
    EXPECT_TRUE(transition->onTransition(s.from, 9));
    EXPECT_EQ(cache.getTime(), s.cacheMs);
    EXPECT_EQ(process.jitterBuffer().count(), s.bufferPackets);
  }
  // The two releases are the third and the sixth step. The count is taken before the explicit
  // putCacheDataBack below, so that call cannot affect it.
  EXPECT_EQ(log.count("cache data back!"), 2u);
  // A CSRC change puts everything back at once.
  EXPECT_TRUE(transition->putCacheDataBack());
  EXPECT_EQ(cache.getTime(), 0);
  EXPECT_EQ(process.jitterBuffer().count(), 7);
  // Packets keep their order through the cache.
  std::shared_ptr<KZPLAT::Sample> packet;
  // All 7 packets pushed must come out once and in sequence, although they moved between buffer
  // and cache several times and newer packets were already buffered when older ones came back.
  for (uint16_t expected = 0; expected < seq; ++expected) {
    ASSERT_TRUE(process.jitterBuffer().pop(packet));
    EXPECT_EQ(ana_test::paramOf(packet).seq, expected);
  }
}

}  // namespace
