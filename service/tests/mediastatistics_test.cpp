// The call-long media statistics dictionaries: buckets, coarsening and the
// rendered maps for hand-built snapshot sequences, read back as parsed JSON.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/statistics/MediaStatistics.h"

namespace KZSERVICE {
namespace {

// Every leaf of the map's JSON as "a/b/c" -> its JSON text, parsed by an
// independent JSON reader so the rendering itself is checked too.
std::map<std::string, std::string> leavesOf(const KZPLAT::GenericMap& map) {
  KZPLAT::test::TempDir dir("mediastats");
  EXPECT_TRUE(dir.ok());
  {
    // Both output streams are temporaries, so each file is flushed and closed at its semicolon,
    // before the command below reads it.
    std::ofstream(dir.file("map.json")) << KZPLAT::genericMapToJson(map);
    // The script descends only into non-empty objects. An empty section therefore stays visible as
    // a leaf "{}", and an array is printed whole as one compact value.
    std::ofstream(dir.file("leaves.py")) << R"PY(
import json, sys
def walk(path, value):
    if isinstance(value, dict) and value:
        for k, v in value.items():
            walk(path + "/" + k if path is not None else k, v)
    else:
        print("%s\t%s" % (path, json.dumps(value, separators=(",", ":"))))
walk(None, json.load(open(sys.argv[1])))
)PY";
  }
  std::string text;
  EXPECT_EQ(KZPLAT::test::runCommand("/usr/bin/python3 " + dir.file("leaves.py") + " " + dir.file("map.json"), &text),
            0);
  std::map<std::string, std::string> leaves;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The split is at the first tab. Values can't contain a raw tab because json.dumps escapes it;
    // they also keep their JSON quotes, so a string leaf must be compared with the quotes
    // included.
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) leaves[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return leaves;
}

TEST(MediaStatisticsHistogramTest, BucketsAtEveryWidth) {
  // Sign extension turns -1 into 2^64 - 1, which is how a negative 32-bit difference looks once
  // widened. It must end in the last bucket like any other huge value.
  const uint64_t negativeWidened = static_cast<uint64_t>(static_cast<int64_t>(int32_t{-1}));
  for (uint32_t width : {1u, 5u, 10u, 50u, 1000u}) {
    SCOPED_TRACE(width);
    // Buckets include their lower edge and exclude their upper one, and the last also takes
    // everything beyond: with width 5, 4 gives 0, 5 gives 1, and both 45 and 50 give 9. The value
    // 2^32 would become 0 and land in bucket 0 if it were cut to 32 bits.
    const struct {
      uint64_t value;
      uint32_t bucket;
    } cases[] = {{0, 0},         {width - 1, 0},         {width, 1},          {9ull * width, 9},
                 {10ull * width, 9}, {uint64_t{1} << 32, 9}, {negativeWidened, 9}};
    for (const auto& c : cases) EXPECT_EQ(StatisticsHistogram::bucketOf(c.value, width), c.bucket) << c.value;
    StatisticsHistogram histogram(width);
    histogram.add(width);
    const KZPLAT::GenericMap m = histogram.toMap();
    EXPECT_EQ(m.size(), 10u);
    // Labels are upper edges: a value equal to width sits in bucket 1, which is rendered under 2 *
    // width. Unhit buckets are still rendered, with 0.
    EXPECT_EQ(m.getInteger(std::to_string(2 * width)), 1);
    EXPECT_EQ(m.getInteger(std::to_string(10 * width)), 0);
  }
}

TEST(MediaStatisticsHistogramTest, CoarseningAtEachBoundary) {
  // The pairs straddle the points where the step changes. 51200 is 12.5 steps of 4096 and goes up
  // to 13 steps, 53248; 511999 is just under 62.5 steps of 8192 and goes down to 62, 507904.
  const struct {
    uint64_t value;
    uint64_t coarse;
  } cases[] = {{10239, 10239},     {10240, 10240},   {51199, 51200},     {51200, 53248},
               {102399, 102400},   {102400, 106496}, {511999, 507904},   {512000, 524288},
               {1023999, 1015808}, {1024000, 1048576}};
  for (const auto& c : cases) EXPECT_EQ(coarsenByteCount(c.value), c.coarse) << c.value;
}

class MediaStatisticsDictTest : public ::testing::Test {
 protected:
  // Rendering also starts a new collection period, so a test that needs several leaves of one
  // period must keep the returned map instead of calling this again.
  std::map<std::string, std::string> render() {
    KZPLAT::GenericMap out;
    statistics.toMap(out);
    return leavesOf(out);
  }
  // The width of 1280 is what makes a stream count under "720P", which other tests use to tell
  // whether a stream was counted at all.
  static KZME::VideoRxStreamStatistics videoRx(uint32_t csrc, uint64_t jitterOut) {
    KZME::VideoRxStreamStatistics s;
    s.rtp.csrc = csrc;
    s.decoder.width = 1280;
    s.jitter.outputCount = jitterOut;
    return s;
  }
  static SDKLayoutElement cell(uint32_t pid) {
    SDKLayoutElement e;
    e.pid = pid;
    return e;
  }

  MediaStatistics statistics{2000};
};

TEST_F(MediaStatisticsDictTest, FreshAndResetRenderTimerAndEmptySections) {
  const std::map<std::string, std::string> empty = {
      {"timer", "2000"}, {"network", "{}"}, {"audio", "{}"}, {"video", "{}"}};
  EXPECT_EQ(render(), empty);
  statistics.update(MediaStatisticsSnapshot());
  // Even a snapshot without streams fills the sections with buckets, hence more leaves than the
  // four of the empty form.
  EXPECT_GT(render().size(), 4u);
  EXPECT_EQ(render(), empty);  // the render before reset the dictionaries
}

TEST_F(MediaStatisticsDictTest, VideoFrameRateBucketsAndResolution) {
  MediaStatisticsSnapshot s;
  // The jitter output count is cumulative, so the updates after the first see steps of 31, 1 and 0
  // frames.
  for (uint64_t jitterOut : {100, 131, 132, 132}) {
    s.videoRxStreams[7] = videoRx(0, jitterOut);
    statistics.update(s);
  }
  const auto leaves = render();
  EXPECT_EQ(leaves.at("video/framerate/13f"), "1");
  EXPECT_EQ(leaves.at("video/framerate/1f"), "1");
  EXPECT_EQ(leaves.at("video/framerate/0f"), "1");
  EXPECT_EQ(leaves.at("video/framerate/9f"), "0");
  // Resolution is counted once per update, the first included, so four updates give 4.
  EXPECT_EQ(leaves.at("video/resolution/720P"), "4");
  EXPECT_EQ(leaves.at("video/resolution/1080P"), "0");
}

TEST_F(MediaStatisticsDictTest, LipSyncBuckets) {
  MediaStatisticsSnapshot s;
  for (int average : {-100, -99, 500}) {
    // Assigning a fresh stream drops the sample of the previous round, so each average is exactly
    // the one value added next. -100 still belongs to "n100", while -99 already falls into "m0".
    s.videoRxStreams[7] = videoRx(0, 0);
    s.videoRxStreams[7].jitter.missSyncVector.add(average);
    statistics.update(s);
  }
  const auto leaves = render();
  EXPECT_EQ(leaves.at("audio/lipsync/n100"), "1");
  EXPECT_EQ(leaves.at("audio/lipsync/m0"), "1");
  EXPECT_EQ(leaves.at("audio/lipsync/p500"), "1");
  EXPECT_EQ(leaves.at("audio/lipsync/p100"), "0");
}

TEST_F(MediaStatisticsDictTest, AudioLostPacketBucketsAndNetworkCounters) {
  MediaStatisticsSnapshot s;
  s.audioRxStreams[3].rtp.r_lostPackets = 0;
  // These are running totals; the histogram receives their steps 0, 4, 5 and 100. With buckets 5
  // wide, 5 goes to "10" and 100 is clamped into the last one, "50".
  for (uint64_t lost : {0, 4, 9, 109}) {
    s.audioRxStreams[3].rtp.r_lostPackets = lost;
    s.audioRxStreams[3].rtp.r_netMissOrder = lost * 2;
    s.audioRxStreams[3].rtp.r_netDuplicated = lost;
    s.audioRxStreams[3].rtp.downLinkePattern.netLost9_30 = 6;
    statistics.update(s);
  }
  const auto leaves = render();
  EXPECT_EQ(leaves.at("network/lr/AList/lost/5"), "2");  // 0 and 4
  EXPECT_EQ(leaves.at("network/lr/AList/lost/10"), "1");
  EXPECT_EQ(leaves.at("network/lr/AList/lost/50"), "1");
  // Counters are summed over the period rather than bucketed: steps of 0, 8, 10 and 200 make 218.
  EXPECT_EQ(leaves.at("network/lr/AList/missOduplicatedrder"), "218");
  EXPECT_EQ(leaves.at("network/lr/AList/"), "109");
  // The loss pattern is 6 in all four snapshots and is rendered as 6, not added up to 24.
  EXPECT_EQ(leaves.at("network/lr/lostdown/lost30"), "6");
  EXPECT_EQ(leaves.at("network/lr/lostup/lost30"), "0");
}

TEST_F(MediaStatisticsDictTest, BackwardsCounterZeroesItsGroupButLaterStreamsAdd) {
  MediaStatisticsSnapshot s;
  s.videoRxStreams[1].rtp.r_packets = 1000;
  s.videoRxStreams[2].rtp.r_packets = 100;
  statistics.update(s);  // whole counters: 1100 -> "500"
  // The result depends on stream 1 being handled before stream 2. In the other order the reset
  // would wipe out the 60 packets of stream 2, and the update would count as 0.
  s.videoRxStreams[1].rtp.r_packets = 900;  // backwards
  s.videoRxStreams[2].rtp.r_packets = 160;
  statistics.update(s);  // zeroed at stream 1, then 60 -> "100"
  const auto leaves = render();
  EXPECT_EQ(leaves.at("network/lr/VList/recv/500"), "1");
  EXPECT_EQ(leaves.at("network/lr/VList/recv/100"), "1");
}

TEST_F(MediaStatisticsDictTest, SendTotalsAndBandwidthRunLengths) {
  MediaStatisticsSnapshot s;
  s.vupOneHop = {"a", "b"};
  // Consecutive equal values collapse into one entry of value in thousands and run length: 1000
  // once, then 2000 twice. The constant 3000 makes a single run of 3.
  for (uint64_t up : {1000, 2000, 2000}) {
    s.sendBandwidth[0] = {up, 0, 0, 0, 0, 3000};
    s.audioTxRtp.s_bytes += 64 * 100;
    s.audioTxRtp.s_packets += 10;
    statistics.update(s);
  }
  const auto leaves = render();
  EXPECT_EQ(leaves.at("network/bt/set/aup/t"), R"([{"1":1},{"2":2}])");
  EXPECT_EQ(leaves.at("network/bt/set/adown/r"), R"([{"3":3}])");
  EXPECT_EQ(leaves.at("network/bt/set/vupOneHop"), R"(["a","b"])");
  // Three updates add 19200 bytes, which is 153600 bits or 150 units of 1024 bits.
  EXPECT_EQ(leaves.at("network/bt/sentBTA"), "150");
  EXPECT_EQ(leaves.at("network/bt/sentAudioNum"), "30");
}

// Jitter-buffer records of the first audio receive stream: factor 0.5 when
// no frames passed, averaging over records, and backwards counters.
TEST_F(MediaStatisticsDictTest, JitterBufferConcealment) {
  auto record = [](uint32_t ssrc, uint64_t frames, uint64_t scale, uint64_t concealed) {
    KZME::AudioFlowControlProcChainStatistics r;
    r.ssrc = ssrc;
    r.delayCount = frames;
    r.decodedSamples = scale;
    r.concealedSamples = concealed;
    return r;
  };
  MediaStatisticsSnapshot s;
  // The reference stays bound to the stream inside the snapshot, so assigning to flow changes what
  // the next update sees. Records are matched with those of the previous update by ssrc.
  auto& flow = s.audioRxStreams[5].flowControl.flowControl;
  flow = {record(1, 10, 0, 0)};
  statistics.update(s);  // no earlier records: 0
  flow = {record(1, 10, 0, 40), record(2, 0, 0, 0)};
  statistics.update(s);  // factor 0.5: 20 (record 2 is new) -> "30"
  flow = {record(1, 10, 2540, 40), record(2, 100, 12700, 60)};
  statistics.update(s);  // (0 + 60 * 1) / 2 records = 30 -> "40"
  flow = {record(1, 20, 0, 140), record(2, 200, 12700, 160)};
  statistics.update(s);  // scale counter went back (negative factor), unchanged: both 0
  flow = {record(1, 30, 2540, 100), record(2, 300, 25400, 160)};
  statistics.update(s);  // concealment counter went back: 0
  const auto leaves = render();
  // Buckets are 10 wide, so the zeros of the first, fourth and fifth updates share "10", while 20
  // and 30 sit on lower edges and go to "30" and "40".
  EXPECT_EQ(leaves.at("audio/fc/conceal/10"), "3");
  EXPECT_EQ(leaves.at("audio/fc/conceal/30"), "1");
  EXPECT_EQ(leaves.at("audio/fc/conceal/40"), "1");
  EXPECT_EQ(leaves.at("audio/fc/conceal/100"), "0");
  EXPECT_EQ(leaves.at("audio/fc/cng/10"), "5");
}

TEST_F(MediaStatisticsDictTest, NoAudioStreamsCountZerosAndClearSendFigures) {
  MediaStatisticsSnapshot s;
  s.audioTxStreams[1].ec.numHowlingsReported = 2;
  s.audioTxStreams[1].ec.firstHowlingTime = 86400000;  // 1970-01-02 00:00:00 UTC
  s.audioTxStreams[1].rtp.s_totalDelay = 77;
  s.audioTxStreams[1].encoder.inputVadCnt = 3;
  statistics.update(s);
  s.audioTxStreams[1].encoder.inputVadCnt = 13;
  statistics.update(s);
  auto leaves = render();
  EXPECT_EQ(leaves.at("audio/ae/howlings"), "2");
  // The expected text is eight hours ahead of UTC.
  EXPECT_EQ(leaves.at("audio/ae/1sthowling"), "\"1970-01-02 08:00:00\"");
  // The first update has no predecessor and adds no value; its 3 would have shown up under "5".
  // The step from 3 to 13 is 10, which falls under "15".
  EXPECT_EQ(leaves.at("audio/ain/vad/15"), "1");  // one value: 10
  EXPECT_EQ(leaves.at("audio/ain/vad/5"), "0");
  s.audioTxStreams.clear();
  statistics.update(s);
  leaves = render();
  EXPECT_EQ(leaves.at("audio/ae/howlings"), "0");
  // With no audio receive stream the update still records a zero, which lands in the first bucket.
  EXPECT_EQ(leaves.at("audio/fc/len/1000"), "1");
}

TEST_F(MediaStatisticsDictTest, TargetChangeSkipsReceiveStreamsOfOneUpdate) {
  MediaStatisticsSnapshot s;
  // A csrc of 67 belongs to participant 64: the low bits may differ from the pid of the cell.
  s.videoRxStreams[1] = videoRx(64 + 3, 0);
  s.videoRxStreams[2] = videoRx(128, 0);  // another participant
  statistics.setTarget({});  // no cell: target unchanged, nothing skipped
  statistics.setTarget({cell(64), cell(128)});
  for (int i = 0; i < 3; ++i) statistics.update(s);
  // The first of three updates after the target change is skipped. The other two count one stream
  // each; counting participant 128 as well would give 4.
  EXPECT_EQ(render().at("video/resolution/720P"), "2");
  // The same target handed over again (the layout changed otherwise)
  // skips nothing.
  for (int i = 0; i < 2; ++i) {
    statistics.setTarget({cell(64)});
    statistics.update(s);
  }
  EXPECT_EQ(render().at("video/resolution/720P"), "2");
  statistics.setTarget({cell(128)});
  for (int i = 0; i < 2; ++i) statistics.update(s);
  EXPECT_EQ(render().at("video/resolution/720P"), "1");
  // Cells that only changed their order (tiles moved) keep the participant
  // followed: nothing is skipped while it stays shown.
  for (int i = 0; i < 3; ++i) {
    // Participant 128 is followed from the previous step, although 64 comes first in two of the
    // three lists. Taking the first cell each time would change the target on every call, and no
    // update would count.
    statistics.setTarget(i % 2 == 0 ? std::vector<SDKLayoutElement>{cell(64), cell(128)}
                                    : std::vector<SDKLayoutElement>{cell(128), cell(64)});
    statistics.update(s);
  }
  EXPECT_EQ(render().at("video/resolution/720P"), "3");
}

}  // namespace
}  // namespace KZSERVICE
