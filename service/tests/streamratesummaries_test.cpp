// The per-stream rates of the conference's resource text, from two passes of
// cumulative counters.

#include <gtest/gtest.h>

#include "service/src/conference/StreamRateSummaries.h"

namespace KZSERVICE {
namespace {

KZME::VideoTxStreamStatistics sentStream(uint64_t scale) {
  KZME::VideoTxStreamStatistics s;
  s.capture.processCount = 15 * scale;
  s.encoder.processCount = 12 * scale;
  s.encoder.idrCount = 1 * scale;
  s.encoder.p0Count = 6 * scale;
  s.encoder.p1Count = 5 * scale;
  s.encoder.totalBytes = 40000 * scale;
  s.rtp.s_bytes = 45000 * scale;
  return s;
}

KZME::VideoRxStreamStatistics receivedStream(uint64_t scale) {
  KZME::VideoRxStreamStatistics s;
  s.decoder.outputCount = 14 * scale;
  s.rtp.r_bytes = 30000 * scale;
  s.rtp.r_delayAverage = 70;
  return s;
}

CollectedStatistics pass(uint64_t scale) {
  CollectedStatistics statistics;
  statistics.sessionCache["0"].videoTxStreams[100] = sentStream(scale);
  statistics.sessionCache["0"].videoRxStreams[7] = receivedStream(scale);
  return statistics;
}

TEST(StreamRateSummariesTest, RatesComeFromTheGrowthBetweenPasses) {
  StreamRateSummaries rates;
  struct Step {
    uint64_t scale;
    uint64_t atMs;
    float captureFps, encodeFps, recvFps;
    uint32_t rtpBitrate, encodeBitrate, recvBitrate;
    uint64_t keyFrames, t0, t1;
  };
  const Step steps[] = {
      // The first pass has nothing to compare with.
      {1, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      // One pass's growth in 500 ms: twice it per second.
      {2, 1500, 30, 24, 28, 720000, 640000, 480000, 1, 6, 5},
      // Counters that went back (a restarted stage) give no rate.
      {1, 2000, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      // A pass at the same millisecond gives no rates, only its counts.
      {3, 2000, 0, 0, 0, 0, 0, 0, 2, 12, 10},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.atMs);
    StatisticsSnapshot snapshot;
    VideoTxStatistics sent;
    rates.update(pass(step.scale), step.atMs, &snapshot, &sent);
    ASSERT_EQ(sent[0].size(), 1u);
    const VideoTxStreamSummary& tx = sent[0][0];
    EXPECT_EQ(tx.ssrc, 100u);
    EXPECT_FLOAT_EQ(tx.captureFrameRate, step.captureFps);
    EXPECT_FLOAT_EQ(tx.encodeFrameRate, step.encodeFps);
    EXPECT_EQ(tx.rtpBitrate, step.rtpBitrate);
    EXPECT_EQ(tx.encodeBitrate, step.encodeBitrate);
    EXPECT_EQ(tx.keyFrames, step.keyFrames);
    EXPECT_EQ(tx.layerFrames[0], step.t0);
    EXPECT_EQ(tx.layerFrames[1], step.t1);
    EXPECT_EQ(tx.layerFrames[2], 0u);
    ASSERT_EQ(snapshot.videoRx["0"].streams.size(), 1u);
    const VideoRxStreamSummary& rx = snapshot.videoRx["0"].streams[0];
    EXPECT_EQ(rx.ssrc, 7u);
    EXPECT_FLOAT_EQ(rx.frameRate, step.recvFps);
    EXPECT_EQ(rx.bitrate, step.recvBitrate);
    EXPECT_EQ(rx.delay, 70u);
    EXPECT_EQ(snapshot.videoRx["0"].bySsrc.count(7), 1u);
  }
}

TEST(StreamRateSummariesTest, SessionsAreComparedWithTheirOwnPreviousPass) {
  StreamRateSummaries rates;
  StatisticsSnapshot snapshot;
  VideoTxStatistics sent;
  rates.update(pass(1), 0, &snapshot, &sent);
  // The same SSRC in another session is a stream first seen.
  CollectedStatistics moved;
  moved.sessionCache["1"] = pass(2).sessionCache["0"];
  snapshot = StatisticsSnapshot();
  sent.clear();
  rates.update(moved, 500, &snapshot, &sent);
  EXPECT_EQ(sent.count(0), 0u);
  ASSERT_EQ(sent[1].size(), 1u);
  EXPECT_EQ(sent[1][0].rtpBitrate, 0u);
  EXPECT_FLOAT_EQ(snapshot.videoRx["1"].streams[0].frameRate, 0.0f);
}

}  // namespace
}  // namespace KZSERVICE
