/*
 * Drives the statistics records the way media stages would and checks the counters, time stamps
 * and sliding summaries they keep. The records read the time without being handed a clock, so
 * tests that depend on time create a ManualClock first and advance it between calls. ValueSummary
 * is the shared building block: it holds up to one value more than its window and feeds the
 * averages and maxima of the jitter, decoder, enhancement and output records. Many tests are
 * tables of steps played against one record, so a row's expected result depends on the rows before
 * it.
 */
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/MEStatistics.h"

namespace KZME {
namespace {

// A sample with `length` used payload bytes and a parameter object of type
// P in place (or none for P = void).
template <class P>
std::shared_ptr<KZPLAT::Sample> statsSampleWith(uint32_t length) {
  // The extra byte keeps the buffer non-empty even for length 0. The parameter's size is reserved
  // here because the next line constructs the object in that space.
  auto sample = std::make_shared<KZPLAT::Sample>(length + 1, static_cast<uint32_t>(sizeof(P)), 0);
  sample->emplaceParam<P>();
  // The byte counters are expected to follow this used size, not the capacity, which is one
  // larger.
  sample->setUsedSize(length);
  return sample;
}

// Reserves no parameter space, for the cases where a counter must cope with a sample that carries
// no description.
std::shared_ptr<KZPLAT::Sample> statsBareSample(uint32_t length) {
  auto sample = std::make_shared<KZPLAT::Sample>(length + 1, 0, 0);
  sample->setUsedSize(length);
  return sample;
}

TEST(StatisticsRecords, FreshAggregatesStartAtTheirDefaults) {
  const AudioRxStreamStatistics audioRx;
  const AudioTxStreamStatistics audioTx;
  const VideoRxStreamStatistics videoRx;
  const VideoTxStreamStatistics videoTx;

  // The RTP record must start the same in all four stream kinds; no direction presets isSender or
  // the payload type.
  for (const RTPStreamStatistics* rtp : {&audioRx.rtp, &audioTx.rtp, &videoRx.rtp, &videoTx.rtp}) {
    EXPECT_FALSE(rtp->isSender);
    EXPECT_EQ(rtp->cname, "unknown");
    EXPECT_EQ(rtp->r_payloadtype, 126u);
    EXPECT_EQ(rtp->r_totalRetransBytes, 0u);
    EXPECT_EQ(rtp->r_repeats, 0);
    EXPECT_EQ(rtp->downLinkePattern.netLost100_unlimit, 0u);
    EXPECT_EQ(rtp->inputCount, 0u);
    EXPECT_EQ(rtp->startTime, 0u);
    EXPECT_EQ(rtp->processHistoryCount, 0u);
  }
  EXPECT_EQ(audioRx.glitchCount, 0u);
  EXPECT_TRUE(audioRx.decoder.chainStatistics.empty());
  EXPECT_TRUE(audioRx.flowControl.flowControl.empty());
  // A window of n lets a summary hold n + 1 values, so 250 here means at most 251.
  EXPECT_EQ(audioRx.output.outputEnergy.window(), 250u);
  EXPECT_EQ(audioTx.encoder.audioType, 99);
  EXPECT_EQ(audioTx.ec.mic.window(), 500u);
  EXPECT_EQ(audioTx.ec.spk.window(), 500u);
  EXPECT_EQ(audioTx.ec.micEnergy.window(), 100u);
  EXPECT_EQ(audioTx.ec.spkEnergy.window(), 100u);
  EXPECT_EQ(audioTx.ec.inputEnergy.window(), 250u);
  EXPECT_FALSE(audioTx.ec.mic.computeVariance());
  EXPECT_EQ(videoRx.decoder.videoType, -1);
  EXPECT_EQ(videoRx.decoder.freezeTimeVector.window(), 30u);
  EXPECT_TRUE(videoRx.decoder.freezeTimeVector.computeVariance());
  EXPECT_EQ(videoRx.jitter.queueLengthVector.window(), 1u);
  EXPECT_EQ(videoRx.jitter.missSyncVector.window(), 15u);
  EXPECT_EQ(videoRx.jitter.delayVector.window(), 15u);
  EXPECT_EQ(videoRx.jitter.averageQueueLength, 0.0);
  EXPECT_EQ(videoTx.checkCount, 0u);
  EXPECT_EQ(videoTx.encoder.idrCount, 0u);
  // The initial values for unset types differ by record: 126 for RTP, 99 for the audio codecs and
  // -1 for the video decoder. Testing for zero would not recognise a fresh record.
  EXPECT_EQ(AudioDecoderProcChainStatistics().payloadType, 99u);
}

TEST(StatisticsRecords, CopiesAreDeepAndIndependent) {
  VideoRxStreamStatistics original;
  original.jitter.missSyncVector.add(-7);
  original.rtp.cname = "peer";
  AudioRxStreamStatistics audio;
  AudioSampleParam param;
  param.ssrc = 5;
  audio.decoder.countChainInput(param);

  // The video record goes through copy construction and the audio record through copy assignment,
  // so both paths are covered.
  VideoRxStreamStatistics copy = original;
  AudioRxStreamStatistics audioCopy;
  audioCopy = audio;
  // The changes come after the copies. If the summary or the entry list were shared, the copy
  // would hold two values and its entry would count 2.
  original.jitter.missSyncVector.add(100);
  original.rtp.cname = "changed";
  audio.decoder.countChainInput(param);

  EXPECT_EQ(copy.jitter.missSyncVector.size(), 1u);
  EXPECT_EQ(copy.jitter.missSyncVector.summary(), -7);
  EXPECT_EQ(copy.rtp.cname, "peer");
  ASSERT_EQ(audioCopy.decoder.chainStatistics.size(), 1u);
  EXPECT_EQ(audioCopy.decoder.chainStatistics[0].inputCount, 1u);
}

TEST(ProcessorStatistics, InputCountStampsStartTimeOnce) {
  KZPLAT::ManualClock clock;
  ProcessorStatistics stats;
  // Taken before the first input. The second input comes 250 ms later and must not move startTime.
  const uint64_t first = clock.nowMs();
  stats.increaseInputCount();
  clock.advanceMs(250);
  stats.increaseInputCount();
  stats.increaseOutputCount();
  stats.increaseProcessCount();
  // Adding time does not count a step: two additions give 7 + 5 = 12 while processCount stays at
  // 1.
  stats.addProcessTime(7);
  stats.addProcessTime(5);
  EXPECT_EQ(stats.startTime, first);
  EXPECT_EQ(stats.inputCount, 2u);
  EXPECT_EQ(stats.outputCount, 1u);
  EXPECT_EQ(stats.processCount, 1u);
  EXPECT_EQ(stats.totalProcessTime, 12u);
}

// Each step: idle time before the step starts, the step's duration, then the
// expected ranking (value, and end time relative to the test's start).
TEST(ProcessorStatistics, MarkProcessEndRanksAndExpiresTheLargestSteps) {
  struct Step {
    uint64_t idleMs;
    uint64_t durationMs;
    uint32_t max;
    int64_t maxAt;  // -1: time 0
    uint32_t second;
    int64_t secondAt;
  };
  // End times add up over the rows: 10, 40, 60, 65, 5040, 5041 and 15091 ms. The maximum of 30
  // ended at 40, so its age is 5000 at the fifth step and 5001 at the sixth. There the 20 that
  // ended at 60 moves up and the second place is left empty; the 1 ms step that triggers this does
  // not fill it. In the last row 50 beats 20 and becomes the maximum at once.
  const Step steps[] = {
      {0, 10, 10, 10, 0, -1},
      {0, 30, 30, 40, 0, -1},     // a new maximum clears the second
      {0, 20, 30, 40, 20, 60},    // 10, 30, 20: max 30, second 20
      {0, 5, 30, 40, 20, 60},
      {4974, 1, 30, 40, 20, 60},  // exactly 5000 ms after the maximum: kept
      // 5001 ms after the maximum's end, a shorter step promotes the second.
      {0, 1, 20, 60, 0, -1},
      // A maximum set by this very step survives its own expiry check even
      // though the previous maximum is long gone.
      {10000, 50, 50, 15091, 0, -1},
  };
  KZPLAT::ManualClock clock;
  const uint64_t t0 = clock.nowMs();
  ProcessorStatistics stats;
  for (const Step& s : steps) {
    clock.advanceMs(s.idleMs);
    // Called after the idle time has passed, so that only durationMs counts as processing.
    stats.markProcessStart();
    clock.advanceMs(s.durationMs);
    EXPECT_EQ(stats.markProcessEnd(), s.durationMs);
    EXPECT_EQ(stats.maxProcessInterval, s.max) << "after step of " << s.durationMs;
    EXPECT_EQ(stats.timeOfMaxProcessInterval, s.maxAt < 0 ? 0 : t0 + s.maxAt);
    EXPECT_EQ(stats.secondProcessInterval, s.second);
    EXPECT_EQ(stats.timeOfSecondProcessInterval, s.secondAt < 0 ? 0 : t0 + s.secondAt);
  }
  // Seven steps: the first two fell out of the five-step history.
  ASSERT_EQ(stats.processHistoryCount, ProcessorStatistics::kProcessHistorySize);
  // Index 0 is the oldest step still kept, here the third, which ran from 40 to 60; the newest is
  // last.
  EXPECT_EQ(stats.processHistory[0].beginTime, t0 + 40);
  EXPECT_EQ(stats.processHistory[0].endTime, t0 + 60);
  EXPECT_EQ(stats.processHistory[4].beginTime, t0 + 15041);
  EXPECT_EQ(stats.processHistory[4].endTime, t0 + 15091);
}

TEST(ValueSummary, HoldsWindowPlusOneValuesAndSumsExactlyThose) {
  // Holds 16 values, so adding the sixteenth evicts nothing and adding the seventeenth drops the
  // first, 10. What remains is 20 to 170 with a sum of 1520 and an average of 95.
  ValueSummary<unsigned> summary(15);
  std::vector<unsigned> added;
  for (unsigned i = 1; i <= 17; ++i) {
    summary.add(i * 10);
    added.push_back(i * 10);
    if (i == 16) {
      EXPECT_EQ(summary.size(), 16u);
    }
  }
  EXPECT_EQ(summary.size(), 16u);
  const std::vector<unsigned> held(added.end() - 16, added.end());
  EXPECT_EQ(std::vector<unsigned>(summary.values().begin(), summary.values().end()), held);
  // The 64-bit start value decides the type std::accumulate adds in; a plain 0 would make it sum
  // in int.
  const uint64_t sum = std::accumulate(held.begin(), held.end(), uint64_t{0});
  EXPECT_EQ(summary.summary(), sum);
  EXPECT_DOUBLE_EQ(summary.getAverage(), double(sum) / 16);
  EXPECT_EQ(summary.min(), 20u);
  EXPECT_EQ(summary.max(), 170u);
  EXPECT_EQ(summary.var(), 0.0);  // variance off
}

TEST(ValueSummary, SignedValuesSumSignedAndNeverOverflow) {
  struct Case {
    std::vector<int> values;
    uint32_t window;
    int64_t sum;
    double average;
    int min;
    int max;
  };
  // The sum must be wider than the values: three times INT_MIN is -6442450944, far below the
  // 32-bit range. In the last row a window of 1 holds two values, so -100 leaves and 7 + 9 = 16
  // remains.
  const Case cases[] = {
      {{-5, -10, -3}, 15, -18, -6.0, -10, -3},
      {{-20, 10}, 15, -10, -5.0, -20, 10},
      {{INT_MIN, INT_MIN, INT_MIN}, 15, 3 * int64_t{INT_MIN}, double(INT_MIN), INT_MIN, INT_MIN},
      {{INT_MAX, INT_MAX, INT_MAX}, 15, 3 * int64_t{INT_MAX}, double(INT_MAX), INT_MAX, INT_MAX},
      // The oldest value leaves the sum with its sign.
      {{-100, 7, 9}, 1, 16, 8.0, 7, 9},
  };
  for (const Case& c : cases) {
    ValueSummary<int> summary(c.window);
    for (int v : c.values) summary.add(v);
    EXPECT_EQ(summary.summary(), c.sum);
    EXPECT_DOUBLE_EQ(summary.getAverage(), c.average);
    EXPECT_EQ(summary.min(), c.min);
    EXPECT_EQ(summary.max(), c.max);
  }

  // Sixteen values fill a window of 15 completely, which makes this the largest sum that window
  // can reach: 68719476720.
  ValueSummary<unsigned> big(15);
  for (int i = 0; i < 16; ++i) big.add(UINT_MAX);
  EXPECT_EQ(big.summary(), 16 * uint64_t{UINT_MAX});
  EXPECT_DOUBLE_EQ(big.getAverage(), double(UINT_MAX));
}

TEST(ValueSummary, VarianceIsKeptOnlyWhenSwitchedOn) {
  ValueSummary<int> on(100, true);
  ValueSummary<int> off(100);
  // The values average 5 and their squared distances add up to 32, so the variance is 32 / 8 = 4.
  // Negating them flips the average but not the spread.
  for (int v : {2, 4, 4, 4, 5, 5, 7, 9}) {
    on.add(-v);
    off.add(-v);
  }
  EXPECT_DOUBLE_EQ(on.var(), 4.0);
  EXPECT_DOUBLE_EQ(on.stdVar(), 2.0);
  EXPECT_DOUBLE_EQ(on.getAverage(), -5.0);
  EXPECT_EQ(off.var(), 0.0);
  EXPECT_EQ(off.stdVar(), 0.0);
}

TEST(ValueSummary, SetWindowTrimsToTheNewestAndRecomputesOnlyAtTheNextAddition) {
  ValueSummary<int> summary(15);
  for (int i = 1; i <= 16; ++i) summary.add(i);
  ASSERT_EQ(summary.size(), 16u);

  // Trimming keeps exactly `window` values, whereas an addition may bring the count to one more.
  // So one value is left now and two are held after the next add.
  summary.setWindow(1);
  EXPECT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary.values().front(), 16);
  EXPECT_EQ(summary.summary(), 16);
  EXPECT_EQ(summary.window(), 1u);
  // 8.5 is 136 / 16, the average of 1 to 16 before the trim, while size and sum already describe
  // the single value 16.
  EXPECT_DOUBLE_EQ(summary.getAverage(), 8.5);  // stale until the next add
  EXPECT_EQ(summary.min(), 1);

  // Held are now 16 and -4, giving 12 and an average of 6. The minimum drops from the stale 1 to
  // -4.
  summary.add(-4);
  EXPECT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary.summary(), 12);
  EXPECT_DOUBLE_EQ(summary.getAverage(), 6.0);
  EXPECT_EQ(summary.min(), -4);
  EXPECT_EQ(summary.max(), 16);

  // A window of 0 empties the summary at once, yet each addition still keeps the value just added.
  summary.setWindow(0);
  EXPECT_EQ(summary.size(), 0u);
  EXPECT_EQ(summary.summary(), 0);
  summary.add(3);
  EXPECT_EQ(summary.size(), 1u);
  EXPECT_DOUBLE_EQ(summary.getAverage(), 3.0);

  // A window that grows keeps what is held.
  summary.setWindow(40);
  summary.add(5);
  // Under the former window of 0 the 3 would have been pushed out by the 5.
  EXPECT_EQ(summary.size(), 2u);
}

TEST(FrameStatistics, CountFrameCountsKindsAndSizes) {
  struct Case {
    bool videoParam;
    uint8_t isKeyFrame;
    uint32_t frameType;
    uint32_t length;
  };
  // The rows build one running total. Rows 1 and 6 are the key frames, rows 3 and 6 the type 2
  // frames, and the sizes add up to 9000 with the bare sample included.
  const Case cases[] = {
      {true, 1, 0, 3000},  // a key frame of type 0 counts as IDR and P0
      {true, 0, 1, 500},
      {true, 0, 2, 400},
      {true, 0, 7, 100},   // unknown type: size only
      {false, 1, 0, 5000}, // no video description: size only, but a new max
      {true, 1, 2, 0},
  };
  VideoEncoderStatistics stats;
  for (const Case& c : cases) {
    auto sample = c.videoParam ? statsSampleWith<VideoSampleParam>(c.length) : statsBareSample(c.length);
    // The bare sample has no parameter object, so there is nothing to fill in for it.
    if (c.videoParam) {
      auto* param = sample->getParam<VideoSampleParam>();
      param->isKeyFrame = c.isKeyFrame;
      param->frameType = c.frameType;
    }
    stats.countFrame(sample);
  }
  // A null sample is accepted and changes none of the totals below.
  stats.countFrame(nullptr);
  EXPECT_EQ(stats.idrCount, 2u);
  EXPECT_EQ(stats.p0Count, 1u);
  EXPECT_EQ(stats.p1Count, 1u);
  EXPECT_EQ(stats.p2Count, 2u);
  EXPECT_EQ(stats.totalBytes, 9000u);
  EXPECT_EQ(stats.maxFrameSize, 5000u);
  EXPECT_EQ(stats.inputCount, 0u);  // frame counting is separate from the stage counters
}

TEST(VideoDecoderStatistics, FreezeTimeMeasuresGapsBetweenOutputs) {
  KZPLAT::ManualClock clock;
  VideoDecoderStatistics stats;
  const uint64_t t0 = clock.nowMs();
  // There is no earlier output to measure from, so no gap is recorded; a zero here would pull down
  // the average and the deviation.
  stats.updateFreezeTime();  // first output: only stamps
  EXPECT_EQ(stats.lastGoodFrameTS, t0);
  EXPECT_EQ(stats.freezeTimeVector.size(), 0u);
  stats.increaseOutputCount();

  // gap, then the expected max, truncated average and truncated std. dev.
  struct Gap {
    uint64_t ms;
    uint64_t max;
    uint32_t average;
    uint32_t stdVar;
  };
  // After the third gap the values are 40, 60 and 41. The average is 141 / 3 = 47, the variance
  // 254 / 3, about 84.7, and its root 9.2 is cut to 9.
  const Gap gaps[] = {{40, 40, 40, 0}, {60, 60, 50, 10}, {41, 60, 47, 9}};
  for (const Gap& g : gaps) {
    clock.advanceMs(g.ms);
    stats.updateFreezeTime();
    stats.increaseOutputCount();
    EXPECT_EQ(stats.maxFreezeTime, g.max);
    EXPECT_EQ(stats.averageFreeze, g.average);
    EXPECT_EQ(stats.freezeStdVar, g.stdVar);
    EXPECT_EQ(stats.lastGoodFrameTS, clock.nowMs());
  }

  // The maximum is the largest of the last 31 gaps, not since the start.
  for (int i = 0; i < 31; ++i) {
    clock.advanceMs(20);
    stats.updateFreezeTime();
  }
  EXPECT_EQ(stats.freezeTimeVector.size(), 31u);
  EXPECT_EQ(stats.maxFreezeTime, 20u);
  EXPECT_EQ(stats.averageFreeze, 20u);
  EXPECT_EQ(stats.freezeStdVar, 0u);
}

TEST(VideoJitterStatistics, AddQueueLengthFollowsTheGivenWindow) {
  struct Step {
    uint32_t window;
    uint32_t length;
    size_t held;
    double average;
  };
  // The new window applies before the length is added. The fourth step keeps 6 and 8 and adds 2,
  // hence 16 / 3; the last step empties the vector first and then holds just the 9.
  const Step steps[] = {
      {1, 4, 1, 4.0}, {1, 6, 2, 5.0}, {1, 8, 2, 7.0}, {3, 2, 3, 16.0 / 3}, {3, 1, 4, 17.0 / 4}, {0, 9, 1, 9.0},
  };
  VideoJitterStatistics stats;
  for (const Step& s : steps) {
    stats.addQueueLength(s.window, s.length);
    EXPECT_EQ(stats.queueLengthVector.size(), s.held);
    EXPECT_DOUBLE_EQ(stats.averageQueueLength, s.average);
  }
}

TEST(AudioEnhancementStatistics, CountInputFeedsEachSidesIntervals) {
  struct Buffer {
    bool isSpeaker;
    uint64_t ptsMs;
    uint32_t sampleRate;
  };
  // Microphone and speaker buffers are interleaved so that a time stamp shared between the sides
  // would give wrong intervals. A side's first buffer has no predecessor and adds none: the
  // microphone times 1000, 1010, 1030 and 990 give 10, 20 and -40.
  const Buffer buffers[] = {
      {false, 1000, 16000}, {true, 5000, 48000}, {false, 1010, 16000}, {false, 1030, 32000},
      {true, 5020, 48000},  {false, 990, 32000},  // the clock went back 40 ms
  };
  AudioEnhancementStatistics stats;
  for (const Buffer& b : buffers) {
    auto sample = statsSampleWith<AudioSampleParam>(320);
    auto* param = sample->getParam<AudioSampleParam>();
    param->pts_ms = b.ptsMs;
    param->format.sampleRate = b.sampleRate;
    stats.countInput(sample, b.isSpeaker);
  }
  // Without a parameter there is no time stamp or rate to read, so the last microphone time stays
  // 990 and the rate 32000, though both input counters rise.
  stats.countInput(statsBareSample(10), false);  // counted, feeds no interval

  EXPECT_EQ(stats.inputCount, 7u);
  EXPECT_EQ(stats.microphoneInputCount, 5u);
  EXPECT_EQ(stats.speakerInputCount, 2u);
  EXPECT_EQ(std::vector<int>(stats.mic.values().begin(), stats.mic.values().end()), (std::vector<int>{10, 20, -40}));
  EXPECT_EQ(stats.mic.summary(), -10);
  // The intervals must be kept signed; a clock that jumps back would otherwise add a huge positive
  // value.
  EXPECT_LT(stats.mic.getAverage(), 0.0);
  EXPECT_EQ(stats.mic.min(), -40);
  EXPECT_EQ(std::vector<int>(stats.spk.values().begin(), stats.spk.values().end()), (std::vector<int>{20}));
  EXPECT_EQ(stats.lastMicTimestamp, 990u);
  EXPECT_EQ(stats.lastSpeakerTimestamp, 5020u);
  EXPECT_EQ(stats.micSampleRate, 32000u);
  EXPECT_EQ(stats.speakerSampleRate, 48000u);
}

TEST(AudioEnhancementStatistics, HowlingCountAndFirstTime) {
  // Report time (ms from the start), flags, then the expected count and the
  // expected first-howling time (-1: not yet).
  struct Report {
    uint64_t at;
    bool mic;
    bool spk;
    uint32_t count;
    int64_t firstAt;
  };
  // A report counts when either flag is set, even if the one before it was set too: 9000 and 9500
  // raise the count to 2 and then 3. The first time settles at 4000 and later howlings leave it
  // alone.
  const Report reports[] = {
      {500, false, false, 0, -1},
      {1000, true, false, 1, 1000},
      {4000, false, false, 1, 4000},  // the end of the first howling stamps again
      {9000, false, true, 2, 4000},
      {9500, true, true, 3, 4000},
  };
  KZPLAT::ManualClock clock;
  const uint64_t t0 = clock.nowMs();
  AudioEnhancementStatistics stats;
  for (const Report& r : reports) {
    // Turns the absolute report time into a step forward. The subtraction is unsigned, so the
    // reports must be listed in ascending order.
    clock.advanceMs(t0 + r.at - clock.nowMs());
    stats.countHowling(r.mic, r.spk);
    EXPECT_EQ(stats.numHowlingsReported, r.count) << "at " << r.at;
    EXPECT_EQ(stats.firstHowlingTime, r.firstAt < 0 ? 0 : t0 + r.firstAt) << "at " << r.at;
  }
}

TEST(AudioEnhancementStatistics, EnergyEchoAndClipping) {
  KZPLAT::ManualClock clock;
  AudioEnhancementStatistics stats;
  // The first argument feeds the microphone and the second the speaker. The averages come out as
  // (-60 - 40) / 2 = -50 on one side and a sum of -30 + 10 = -20 on the other.
  stats.addEnergy(-60, -30);
  stats.addEnergy(-40, 10);
  stats.addInputEnergy(7);
  stats.increaseEchoDetected();
  stats.increaseEchoDetected();
  // Moves the clock away from its starting point, so the stamp has to come from the markClipping
  // call itself.
  clock.advanceMs(33);
  stats.markClipping();
  EXPECT_DOUBLE_EQ(stats.micEnergy.getAverage(), -50.0);
  EXPECT_EQ(stats.spkEnergy.summary(), -20);
  EXPECT_EQ(stats.spkEnergy.max(), 10);
  EXPECT_EQ(stats.inputEnergy.summary(), 7u);
  EXPECT_EQ(stats.numEchoDetected, 2u);
  EXPECT_EQ(stats.lastClippingTime, clock.nowMs());

  AudioOutputStatistics output;
  output.addOutputEnergy(100);
  output.addOutputEnergy(300);
  EXPECT_DOUBLE_EQ(output.outputEnergy.getAverage(), 200.0);
}

TEST(AudioCodecStatistics, RedundancyRequestsCountLevelsZeroToFourOnly) {
  AudioEncoderStatistics encoder;
  AudioDecoderStatistics decoder;
  for (int level : {-1, 0, 1, 1, 2, 3, 4, 4, 4, 5, 99}) encoder.increaseRedundantPackageReq(level);
  // The decoder takes an unsigned byte, so its list has 255 where the encoder's has -1. Levels
  // outside 0 to 4 raise no counter on either side, which lets both share one expected table.
  for (int level : {0, 1, 1, 2, 3, 4, 4, 4, 5, 255}) decoder.increaseRedundantPackageReq(static_cast<uint8_t>(level));

  const uint64_t expected[] = {1, 2, 1, 1, 3};
  const uint64_t received[] = {encoder.receivedRedundantPackageReq0, encoder.receivedRedundantPackageReq1,
                               encoder.receivedRedundantPackageReq2, encoder.receivedRedundantPackageReq3,
                               encoder.receivedRedundantPackageReq4};
  const uint64_t sent[] = {decoder.sentRedundantPackageReq0, decoder.sentRedundantPackageReq1,
                           decoder.sentRedundantPackageReq2, decoder.sentRedundantPackageReq3,
                           decoder.sentRedundantPackageReq4};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(received[i], expected[i]) << "level " << i;
    EXPECT_EQ(sent[i], expected[i]) << "level " << i;
  }
}

TEST(AudioCodecStatistics, EncoderBytesAndVoiceActivity) {
  AudioEncoderStatistics encoder;
  // The used sizes count, 60 + 40, whether or not the sample has a parameter object; the null
  // sample adds nothing.
  encoder.addTotalByte(statsBareSample(60));
  encoder.addTotalByte(statsSampleWith<AudioSampleParam>(40));
  encoder.addTotalByte(nullptr);
  EXPECT_EQ(encoder.totalByte, 100u);

  // Has to exist before the calls that may log, or their lines would be missed.
  KZPLAT::LogCapture capture;
  encoder.countInputVad(true, false);
  encoder.countInputVad(false, false);
  // The first flag raises the counter and the second asks for the log line. The line shows 2, so
  // this input is counted before printing.
  encoder.countInputVad(true, true);
  EXPECT_EQ(encoder.inputVadCnt, 2u);
  EXPECT_EQ(capture.count("AudioEncoderStatistics Count every five seconds vad= 2"), 1u);
  EXPECT_EQ(capture.count("AudioEncoderStatistics Count"), 1u);
}

TEST(AudioCodecStatistics, DecoderKeepsOneEntryPerSsrcInArrivalOrder) {
  struct Input {
    uint32_t ssrc;
    std::vector<uint32_t> csrc;
    int32_t type;
    uint32_t sampleRate;
  };
  // An entry takes just the first contributing source, 7 out of {7, 8}. The fourth input meets the
  // existing entry for 10 and overwrites its source, type and rate, so the order stays 30, 10, 20.
  const Input inputs[] = {
      {30, {7, 8}, 111, 48000}, {10, {}, 9, 16000}, {20, {5}, 0, 8000}, {10, {6}, 111, 48000},
  };
  AudioDecoderStatistics stats;
  for (const Input& in : inputs) {
    AudioSampleParam param;
    param.ssrc = in.ssrc;
    param.csrc.clear();
    for (uint32_t c : in.csrc) param.csrc.push_back(c);
    param.type = in.type;
    param.format.sampleRate = in.sampleRate;
    stats.countChainInput(param);
  }
  stats.setDecoderValues(20, 1, 2, 3);
  // It must not create an entry either, which the size check of 3 confirms.
  stats.setDecoderValues(99, 4, 5, 6);  // no such entry: nothing

  struct Entry {
    uint32_t ssrc;
    uint32_t csrc;
    uint32_t payloadType;
    uint32_t sampleRate;
    uint64_t inputs;
    uint32_t decodeInfo[3];
  };
  const Entry expected[] = {
      {30, 7, 111, 48000, 1, {0, 0, 0}},
      {10, 6, 111, 48000, 2, {0, 0, 0}},  // updated in place by its second input
      {20, 5, 0, 8000, 1, {1, 2, 3}},
  };
  ASSERT_EQ(stats.chainStatistics.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const AudioDecoderProcChainStatistics& entry = stats.chainStatistics[i];
    EXPECT_EQ(entry.ssrc, expected[i].ssrc);
    EXPECT_EQ(entry.csrc, expected[i].csrc);
    EXPECT_EQ(entry.payloadType, expected[i].payloadType);
    EXPECT_EQ(entry.sampleRate, expected[i].sampleRate);
    EXPECT_EQ(entry.inputCount, expected[i].inputs);
    // No manual clock is set up in this test, so the exact time is unknown and only its presence
    // can be checked.
    EXPECT_NE(entry.startTime, 0u);
    EXPECT_EQ(entry.decodeInfo0, expected[i].decodeInfo[0]);
    EXPECT_EQ(entry.decodeInfo1, expected[i].decodeInfo[1]);
    EXPECT_EQ(entry.decodeInfo2, expected[i].decodeInfo[2]);
  }
  EXPECT_EQ(stats.inputCount, 0u);  // the per-SSRC entries count, not the record
}

// A peer inventing SSRCs: the record stays at its bound, the stream that
// keeps sending keeps its entry and count, and the index still finds every
// entry after the evictions.
TEST(AudioCodecStatistics, DecoderEntriesAreBoundedAndTheActiveStreamStays) {
  AudioDecoderStatistics stats;
  AudioSampleParam param;
  param.type = 99;
  constexpr uint32_t kActive = 7;
  // The active stream sends after each invented one. Its entry is among the oldest, so evicting
  // purely by order of creation would remove it.
  for (uint32_t i = 0; i < 10000; ++i) {
    param.ssrc = 1000 + i;
    stats.countChainInput(param);
    param.ssrc = kActive;
    stats.countChainInput(param);
  }
  ASSERT_EQ(stats.chainStatistics.size(), AudioDecoderStatistics::kMaxChainEntries);
  const auto active = std::find_if(stats.chainStatistics.begin(), stats.chainStatistics.end(),
                                   [](const AudioDecoderProcChainStatistics& e) { return e.ssrc == kActive; });
  ASSERT_NE(active, stats.chainStatistics.end());
  // The full count shows the entry was there throughout; evicted and created again, it would have
  // started over.
  EXPECT_EQ(active->inputCount, 10000u);
  // Each entry gets its own SSRC as a value through the lookup. Checking waits for a second loop,
  // so a lookup that hit the wrong entry shows up once all writes are done. setDecoderValues
  // neither adds nor removes entries, which keeps this iteration valid.
  for (const AudioDecoderProcChainStatistics& entry : stats.chainStatistics) {
    stats.setDecoderValues(entry.ssrc, entry.ssrc, 0, 0);
  }
  for (const AudioDecoderProcChainStatistics& entry : stats.chainStatistics) EXPECT_EQ(entry.decodeInfo0, entry.ssrc);
  // The newest invented SSRC is kept, the oldest is gone.
  EXPECT_EQ(stats.chainStatistics.back().ssrc, 1000u + 9999u);
  for (const AudioDecoderProcChainStatistics& entry : stats.chainStatistics) EXPECT_NE(entry.ssrc, 1000u);
}

TEST(NetLostPattern, RunsCountInTheirLengthClass) {
  NetLostPattern pattern;
  // Both ends of the wider classes are hit: 9 and 30, 31 and 100, then 101 upward. The run of
  // length 0 belongs to no class, so sixteen calls give a total of fifteen.
  for (uint32_t length : {0u, 1u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 30u, 31u, 100u, 101u, 100000u}) {
    pattern.addLostRun(length);
  }
  const uint32_t counts[] = {pattern.netLost1, pattern.netLost2, pattern.netLost3,     pattern.netLost4,
                             pattern.netLost5, pattern.netLost6, pattern.netLost7,     pattern.netLost8,
                             pattern.netLost9_30, pattern.netLost31_100, pattern.netLost100_unlimit};
  const uint32_t expected[] = {2, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(counts[i], expected[i]) << "class " << i;
}

TEST(StatisticsRecords, AudioReceivePrintWithTheProductMaskIsTheGlitchCountAlone) {
  AudioRxStreamStatistics stats;
  stats.glitchCount = (uint64_t{1} << 32) + 3;  // printed as its low 32 bits
  // A nonzero counter in another stage, to show that the default print leaves it out.
  stats.decoder.inputCount = 4;
  KZPLAT::LogCapture capture;
  stats.print();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.back().text, "glitch count=3");
  EXPECT_EQ(lines.back().tag, "ME");
}

}  // namespace
}  // namespace KZME
