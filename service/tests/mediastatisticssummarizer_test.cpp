// The 2-second media statistics summary from hand-built snapshot pairs.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "service/src/statistics/MediaStatisticsSummarizer.h"

namespace KZSERVICE {
namespace {

using SummaryResolution = MediaStatisticsSummary::Resolution;

// width, height, stream count, frame-rate value, frame-rate sum
using ResolutionRow = std::array<uint32_t, 5>;
std::vector<ResolutionRow> rowsOf(const std::vector<SummaryResolution>& list) {
  std::vector<ResolutionRow> rows;
  for (const SummaryResolution& r : list) rows.push_back({r.width, r.height, r.streamCount, r.frameRate, r.frameRateSum});
  return rows;
}

// p0, p1 and p2 are running totals; a test raises them between two updates, and the growth gives
// that period's frames.
KZME::VideoRxStreamStatistics videoRx(uint32_t width, uint32_t height, uint64_t p0, uint64_t p1, uint64_t p2) {
  KZME::VideoRxStreamStatistics s;
  s.decoder.width = width;
  s.decoder.height = height;
  s.decoder.p0Count = p0;
  s.decoder.p1Count = p1;
  s.decoder.p2Count = p2;
  return s;
}

TEST(MediaStatisticsSummarizerTest, AudioLossFromReceiveStreamsOrSendRecord) {
  struct Case {
    const char* name;
    uint64_t packets, lost, fec, fecLost;  // receive stream growth
    uint64_t txPackets, txLost;            // send record's receive counters growth
    uint32_t recvLost;
  };
  // The loss is lost / (received + lost) in percent: 10 of 200 packets is 5, and 10 of 100 FEC
  // packets is 10, where the higher of the two wins. With no growth in the receive stream the send
  // record's counters are used, 10 of 100.
  const Case cases[] = {
      {"packet loss", 190, 10, 0, 0, 0, 0, 5},
      {"fec loss above packet loss", 190, 10, 90, 10, 0, 0, 10},
      {"no receive difference: send record", 0, 0, 0, 0, 90, 10, 10},
      {"counter went back", 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZPLAT::LogCapture logs;
    MediaStatisticsSummarizer summarizer;
    MediaStatisticsSnapshot s;
    s.audioRxStreams[9].rtp.r_packets = 1000;
    s.audioRxStreams[9].rtp.r_lostPackets = 50;
    EXPECT_EQ(summarizer.update(s, {}).audioRecvLost, 0u);  // first sight adds nothing
    logs.clear();
    KZME::RTPStreamStatistics& rtp = s.audioRxStreams[9].rtp;
    rtp.r_packets += c.packets;
    rtp.r_lostPackets += c.lost;
    // Sets the total below the 50 already seen; the period's loss must read 0 and not come from a
    // negative difference.
    if (std::string(c.name) == "counter went back") rtp.r_lostPackets = 0;
    rtp.r_fecPkgNum += c.fec;
    rtp.r_fecPkgLostNum += c.fecLost;
    s.audioTxRtp.r_packets += c.txPackets;
    s.audioTxRtp.r_lostPackets += c.txLost;
    const MediaStatisticsSummary summary = summarizer.update(s, {});
    EXPECT_EQ(summary.index, 2u);
    EXPECT_EQ(summary.isLastPiece, 1);
    EXPECT_EQ(summary.audioRecvLost, c.recvLost);
    EXPECT_EQ(logs.count("mediaStatisitcs r_totalNums = 1 recv recvLost = " + std::to_string(c.recvLost)), 1u);
    // The FEC line appears only when FEC packets were counted in the period.
    EXPECT_EQ(logs.count("r_fecPkgNum = "), c.fec ? 1u : 0u);
  }
}

// The log carries each period's received and lost packets of both media,
// from the receive streams alone: a call's loss is summed over them.
TEST(MediaStatisticsSummarizerTest, LogsEachPeriodsReceivedPackets) {
  KZPLAT::LogCapture logs;
  MediaStatisticsSummarizer summarizer;
  MediaStatisticsSnapshot s;
  s.audioRxStreams[9].rtp.r_packets = 1000;
  s.videoRxStreams[1].rtp.r_packets = 500;
  s.videoRxStreams[2].rtp.r_packets = 70;
  summarizer.update(s, {});  // first sight: nothing to count from
  logs.clear();
  s.audioRxStreams[9].rtp.r_packets += 90;
  s.audioRxStreams[9].rtp.r_lostPackets += 10;
  s.videoRxStreams[1].rtp.r_packets += 55;
  s.videoRxStreams[1].rtp.r_lostPackets += 5;
  s.videoRxStreams[2].rtp.r_packets += 36;
  s.videoRxStreams[2].rtp.r_lostPackets += 4;
  s.videoTxRtp.r_packets += 400;  // the send record's: not what this side received
  summarizer.update(s, {});
  // Audio has one stream, 90 and 10. Video sums its two: 55 + 36 = 91 received and 5 + 4 = 9 lost.
  // The send record's 400 would have made it 491.
  EXPECT_EQ(logs.count("audio lost=10 received=90 video lost=9 received=91"), 1u);
  // A period with nothing received reads 0, not the send record's counters.
  s.audioTxRtp.r_packets += 300;
  s.audioTxRtp.r_lostPackets += 30;
  s.videoTxRtp.r_lostPackets += 40;
  summarizer.update(s, {});
  EXPECT_EQ(logs.count("audio lost=0 received=0 video lost=0 received=0"), 1u);
  EXPECT_EQ(logs.count("mediaStatisitcs receive at="), 2u);
}

TEST(MediaStatisticsSummarizerTest, NoAudioReceiveStreamGivesZeros) {
  KZPLAT::LogCapture logs;
  MediaStatisticsSummarizer summarizer;
  MediaStatisticsSnapshot s;
  s.audioTxRtp.r_packets = 100;
  s.audioTxRtp.r_lostPackets = 100;
  summarizer.update(s, {});
  // The record's lost counter grows by 100 with no packets received, which as a percentage would
  // be 100. The result must stay 0, because the send record stands in for a receive stream without
  // growth and not for a missing one.
  s.audioTxRtp.r_lostPackets = 200;
  const MediaStatisticsSummary summary = summarizer.update(s, {});
  EXPECT_EQ(summary.audioRecvLost, 0u);
  EXPECT_EQ(summary.plcPct, 0u);
  EXPECT_EQ(summary.audioRecvDelay, 0u);
  EXPECT_EQ(logs.count("mediaStatisitcs r_totalNums  = 0"), 2u);
}

TEST(MediaStatisticsSummarizerTest, ReceiveResolutionsFirstUpdateAndLater) {
  MediaStatisticsSummarizer summarizer;
  MediaStatisticsSnapshot s;
  s.videoRxStreams[1] = videoRx(1280, 720, 35, 0, 0);    // 35 % 30 = 5
  s.videoRxStreams[2] = videoRx(1280, 720, 20, 20, 30);  // above 60: 40 % 30 = 10
  s.videoRxStreams[3] = videoRx(640, 360, 0, 0, 0);
  s.videoRxStreams[4] = videoRx(0, 0, 10, 0, 0);  // unknown size: no entry
  s.videoRxStreams[1].rtp.r_lostPackets = 50;
  s.videoRxStreams[1].rtp.r_bytes = 1 << 20;
  MediaStatisticsSummary summary = summarizer.update(s, {});
  // On a first update there is no earlier total, so a stream's frames are reduced to a remainder
  // by 30. Streams of one size share an entry: 5 + 10 = 15 frames, over 2 streams and 2 seconds,
  // is 3.75 and reads 3.
  EXPECT_EQ(rowsOf(summary.recvResolutions),
            (std::vector<ResolutionRow>{{1280, 720, 2, 3, 15}, {640, 360, 1, 0, 0}}));
  EXPECT_EQ(summary.videoRecvLost, 0u);
  EXPECT_EQ(summary.vidoeDownLinkBw, 0u);

  s.videoRxStreams[1].decoder.p0Count += 30;
  s.videoRxStreams[2].decoder.p1Count += 200;  // held at 60
  s.videoRxStreams[3].decoder.p0Count += 1;
  s.videoRxStreams[1].rtp.r_packets += 90;
  s.videoRxStreams[1].rtp.r_lostPackets += 10;
  s.videoRxStreams[1].rtp.r_bytes += 256 * 1024;
  summary = summarizer.update(s, {});
  // Growth of 30 and a held 60 adds up to 90, and 90 / 2 / 2 = 22.5 reads 22. The single frame of
  // the small stream stays in the sum, but its rate is cut to 0.
  EXPECT_EQ(rowsOf(summary.recvResolutions),
            (std::vector<ResolutionRow>{{1280, 720, 2, 22, 90}, {640, 360, 1, 0, 1}}));
  EXPECT_EQ(summary.videoRecvLost, 10u);
  // 256 KiB in 2 seconds is 128 KiB a second, or 1024 units of 1024 bits.
  EXPECT_EQ(summary.vidoeDownLinkBw, 1024u);
}

TEST(MediaStatisticsSummarizerTest, SendResolutionsAndDelay) {
  MediaStatisticsSummarizer summarizer;
  MediaStatisticsSnapshot s;
  for (uint32_t id : {1u, 2u}) {
    s.videoTxStreams[id].encoder.width = 1280;
    s.videoTxStreams[id].encoder.height = 720;
  }
  summarizer.update(s, {});
  s.videoTxStreams[1].rtp.s_totalFrameNum = 30;
  s.videoTxStreams[1].rtp.s_totalDelay = 30 * 400;
  s.videoTxStreams[2].rtp.s_totalFrameNum = 100;  // held at 60
  s.videoTxStreams[3].encoder.width = 640;         // new: takes the frames before it
  s.videoTxStreams[3].encoder.height = 360;
  const MediaStatisticsSummary summary = summarizer.update(s, {});
  // Streams 1 and 2 give 30 + 60 = 90, so 22. Stream 3 takes the held 60 of stream 2, not its 100,
  // and as the only one of its size reads 60 / 2 = 30.
  EXPECT_EQ(rowsOf(summary.sendResolutions),
            (std::vector<ResolutionRow>{{1280, 720, 2, 22, 90}, {640, 360, 1, 30, 60}}));
  // Stream 1 averages 12000 / 30 = 400 ms a frame, which is 40 in units of 10 ms. The 100 frames
  // of stream 2 carry no delay and do not pull it down.
  EXPECT_EQ(summary.videoSendDelay, 40u);
}

// Concealment from the jitter-buffer records of the targets' streams.
// The audio send delay counts 10 ms, to the nearest over the report's
// packets (frames where none was counted): a stage that sends each frame as
// it comes, 1.3-1.8 ms a packet, reads 0, as does one whose packets were
// all timed at 0 ms.
TEST(MediaStatisticsSummarizerTest, AudioSendDelayInTensOfMsToTheNearest) {
  struct Case {
    uint64_t packets, frames, delaySum;
    uint32_t sendDelay;
  };
  // With 100 packets, 499 ms is under 5 ms each and reads 0, 500 reaches 5 and rounds up to 1, and
  // 1449 is 14.49 and reads 1. Without packets, 50 frames share 600 ms, 12 each, so 1; with
  // neither, the sum itself is rounded, 3 to 0 and 5 to 1.
  const Case cases[] = {
      {100, 100, 0, 0},    {100, 0, 0, 0},      {100, 100, 180, 0},  {100, 100, 449, 0}, {100, 100, 499, 0},
      {100, 100, 500, 1},  {100, 100, 1449, 1}, {100, 100, 1500, 2}, {0, 50, 600, 1},    {0, 0, 3, 0},
      {0, 0, 5, 1},        {100, 100, 1840, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packets << " packets, " << c.delaySum << " ms");
    MediaStatisticsSummarizer summarizer;
    MediaStatisticsSnapshot s;
    // Nonzero starting totals show that only growth counts: from the totals the first case would
    // be 5000 / 107, about 47 ms, and read 5.
    s.audioTxStreams[1].rtp.s_packets = 7;
    s.audioTxStreams[1].rtp.s_totalFrameNum = 7;
    s.audioTxStreams[1].rtp.s_totalDelay = 5000;
    summarizer.update(s, {});
    s.audioTxStreams[1].rtp.s_packets += c.packets;
    s.audioTxStreams[1].rtp.s_totalFrameNum += c.frames;
    s.audioTxStreams[1].rtp.s_totalDelay += c.delaySum;
    EXPECT_EQ(summarizer.update(s, {}).audioSendDelay, c.sendDelay);
  }
}

TEST(MediaStatisticsSummarizerTest, ConcealmentPercentOfTargets) {
  auto record = [](uint32_t ssrc, uint64_t frames, uint64_t scale, uint64_t concealed) {
    KZME::AudioFlowControlProcChainStatistics r;
    r.ssrc = ssrc;
    r.delayCount = frames;
    r.decodedSamples = scale;
    r.concealedSamples = concealed;
    return r;
  };
  struct Case {
    const char* name;
    KZME::AudioFlowControlProcChainStatistics before, after;
    uint32_t plcPct;
  };
  // A growth of 960 at factor 1 is 1 percent, so twice 96000 would be 200 and is held at 100.
  // Factor 1 comes from 1270 over 10 frames; with no new frames the factor is 0.5, and 1920 * 0.5
  // is again 960. A fall in any of the three counters gives 0.
  const Case cases[] = {
      {"factor 1", record(65, 10, 0, 0), record(65, 20, 1270, 960), 1},
      {"held at 100", record(65, 10, 0, 0), record(65, 20, 1270, 96000 * 2), 100},
      {"no frames: factor 0.5", record(65, 10, 0, 0), record(65, 10, 0, 1920), 1},
      {"not a target", record(129, 10, 0, 0), record(129, 20, 1270, 96000), 0},
      {"frame count went back", record(65, 10, 0, 0), record(65, 5, 1270, 96000), 0},
      {"scale counter went back", record(65, 10, 2540, 0), record(65, 20, 0, 96000), 0},
      {"concealment went back", record(65, 10, 0, 96000), record(65, 20, 1270, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaStatisticsSummarizer summarizer;
    MediaStatisticsSnapshot s;
    s.audioRxStreams[1].flowControl.flowControl = {c.before};
    // The targets are participants 64 and 192. Source 65 belongs to the first; 129 lies past 128
    // and belongs to neither.
    summarizer.update(s, {64, 128 + 64});
    s.audioRxStreams[1].flowControl.flowControl = {c.after};
    EXPECT_EQ(summarizer.update(s, {64, 128 + 64}).plcPct, c.plcPct);
  }
}

TEST(MediaStatisticsSummarizerTest, ClampsAtTheirEdges) {
  MediaStatisticsSummarizer summarizer;
  MediaStatisticsSnapshot s;
  s.videoRxStreams[1].jitter.missSyncVector.add(-2000);  // ((2000 + 1) + 5) / 10 = 200: held at 127
  s.audioRxStreams[1].output.totalDelayTime = 0;
  s.audioTxStreams[1].rtp.s_packets = 0;
  // In units of 1024 the first value is 65535, the most that 16 bits hold. One more is replaced by
  // 0, while the total bitrates below are held at 65535 instead.
  s.downMinExpectedBw = int64_t{0xFFFF} << 10;
  s.downMaxExpectedBw = int64_t{0x10000} << 10;  // does not fit: 0
  s.upTotalBitrate = uint64_t{65536} * 1024;
  s.downTotalBitrate = uint64_t{65535} * 1024;
  // 1.5 would be 150 percent and is held at 100. The cvrx ratio, for which nothing is set here,
  // reads 101, just above what a held percentage can reach.
  s.peopleRxPxRatio = 1.5;
  summarizer.update(s, {});
  s.audioRxStreams[1].output.totalDelayTime = 2555;  // one measurement: 255
  s.audioRxStreams[1].output.totalDelayClcNum = 1;
  s.audioTxStreams[1].rtp.s_packets = 1;
  s.audioTxStreams[1].rtp.s_totalDelay = 2545;  // (2545 + 5) / 10 = 255
  MediaStatisticsSummary summary = summarizer.update(s, {});
  EXPECT_EQ(summary.lipSync, 127);
  EXPECT_EQ(summary.audioRecvDelay, 255u);
  EXPECT_EQ(summary.audioSendDelay, 255u);
  EXPECT_EQ(summary.downMinExpectedBw, 0xFFFF);
  EXPECT_EQ(summary.downMaxExpectedBw, 0);
  EXPECT_EQ(summary.upLinkTotalBw, 65535u);
  EXPECT_EQ(summary.downLinkTotalBw, 65535u);
  EXPECT_EQ(summary.pvrxPxRatio, 100u);
  EXPECT_EQ(summary.cvrxPxRatio, 101u);

  // A fresh summary replaces the old one, since adding to it would mix the new value with the
  // -2000. This one reaches 127 by itself, without being held.
  s.videoRxStreams[1].jitter.missSyncVector = KZME::ValueSummary<int>();
  s.videoRxStreams[1].jitter.missSyncVector.add(1264);  // ((1264 + 1) + 5) / 10 = 127
  s.audioRxStreams[1].output.totalDelayTime += 2569;  // 256: held at 255
  s.audioRxStreams[1].output.totalDelayClcNum += 1;
  s.audioTxStreams[1].rtp.s_packets += 1;
  s.audioTxStreams[1].rtp.s_totalDelay += 2544;  // 254
  s.audioRxStreams[1].output.outputEnergy.add(0);
  summary = summarizer.update(s, {});
  EXPECT_EQ(summary.lipSync, 127);
  EXPECT_EQ(summary.audioRecvDelay, 255u);
  EXPECT_EQ(summary.audioSendDelay, 254u);
  EXPECT_EQ(summary.renderEnergy, -90);
}

}  // namespace
}  // namespace KZSERVICE
