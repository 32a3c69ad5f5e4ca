/*
 * Tests two routes from statistics records to text. In the first, a test fills report records by
 * hand, passes them to a format function and compares the returned string, whole or by fragment.
 * In the second, a record's print() writes to the log, LogCapture collects the lines, and the test
 * compares them in order. That route leans on state no call passes along: a ManualClock, advanced
 * before start times are taken from it, and a print mask that decides which kinds write. Expected
 * strings pin exact tabs, spaces and line breaks, so a layout change in the product needs the same
 * change here.
 */
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/StatisticsText.h"

namespace KZME {
namespace {

// With no records, the audio receive report must also leave out its "output energy" line, which is
// otherwise taken from the first record.
TEST(StatisticsReports, EmptyVectorsGiveTheHeaderAlone) {
  EXPECT_EQ(formatAudioRecvStatistics({}), "Audio Recv Statistics\n");
  EXPECT_EQ(formatAudioSendStatistics({}), "Audio Send Statistics\n");
  EXPECT_EQ(formatVideoRecvStatistics({}), "Video Recv Statistics\n");
  EXPECT_EQ(formatVideoSendStatistics({}), "Video Send Statistics\n");
}

// The report makes two passes over the records: one summary line for each, then the energy line,
// then a detail block for each. Two records are needed to show that the passes are not
// interleaved.
TEST(StatisticsReports, AudioReceiveGolden) {
  ReportAudioRxStatistics a;
  a.ssrc = 1;
  a.csrc = 2;
  a.packets = 3;
  a.lost = 4;
  // Feeds both "ji=5" in the summary and "jitter:5ms" under ANA. The RTP block's "jitter: 15"
  // comes from the separate jitter field, so the two must hold different numbers here.
  a.anaJitter = 5;
  a.delayAvg = 6;
  a.ex = -7;
  a.vex = 8;
  a.fixD = 9;
  a.merD = 10;
  a.lipS = -11;
  a.outputEnergy = 12;
  a.firstOutput = 13;
  a.payloadType = 99;
  a.ptime = 20;
  a.primaryLength = 40;
  a.repeatNum = 0xFFFF;  // a signed 16-bit number
  // Shown divided by 1024: 1048576 / 1024 gives "bw: 1024".
  a.bitRate = 1048576;
  a.fecBlockNum = 2;
  a.jitter = 15;
  a.anaSsrc = 16;
  a.anaCsrc = 17;
  a.delayMax = 18;
  a.stretchRelative = 19;
  a.stretchTotal = 20;
  a.compressRelative = 21;
  a.compressTotal = 22;
  a.dropRelative = 23;
  a.dropTotal = 24;
  a.redundant = 25;
  a.probe = 26;
  ReportAudioRxStatistics b;
  // A first report loses just the RTP jitter line. The ANA jitter stays, as "jitter:0ms".
  b.isFirst = true;
  b.ssrc = 100;
  b.outputEnergy = 555;  // only the first record's energy is shown

  const std::string expected =
      "Audio Recv Statistics\n"
      "s=1,c=2,cr=3,lr=4,ji=5,dl=6,ex=-7,vex=8,fixD=9, merD=10,lipS=-11\n"
      "s=100,c=0,cr=0,lr=0,ji=0,dl=0,ex=0,vex=0,fixD=0, merD=0,lipS=0\n"
      "output energy: 12\n"
      "ssrc: 1\ncsrc: 2\nRTP: \n\tfirst output: 13\n\tpt: 99\n\tptime: 20\n\tprimary len: 40\n"
      "\trepeat num: -1\n\tbw: 1024\n\tnum: 3\n\tfec block num: 2\n\tlost: 4\n\tjitter: 15\n"
      "ANA:\n\tssrc : 16\n\tcsrc : 17\n\tdelay (avg: 6ms, max: 18ms)\n\tjitter:5ms\n"
      "\tstretch (relative: 19, total: 20)\n\tcompress (relative: 21, total: 22)\n"
      "\tdrop (relative: 23, total: 24)\n\tredundant: 25\n\tprobe: 26\n"
      "ssrc: 100\ncsrc: 0\nRTP: \n\tfirst output: 0\n\tpt: 0\n\tptime: 0\n\tprimary len: 0\n"
      "\trepeat num: 0\n\tbw: 0\n\tnum: 0\n\tfec block num: 0\n\tlost: 0\n"
      "ANA:\n\tssrc : 0\n\tcsrc : 0\n\tdelay (avg: 0ms, max: 0ms)\n\tjitter:0ms\n"
      "\tstretch (relative: 0, total: 0)\n\tcompress (relative: 0, total: 0)\n"
      "\tdrop (relative: 0, total: 0)\n\tredundant: 0\n\tprobe: 0\n";
  EXPECT_EQ(formatAudioRecvStatistics({a, b}), expected);
}

// The two records differ only in isFirst, so whatever is missing from the second block is due to
// that flag.
TEST(StatisticsReports, AudioSendGolden) {
  ReportAudioTxStatistics a;
  a.ssrc = 9;
  a.captureProcess = 1;
  a.aeProcess = 2;
  a.encoderProcess = 3;
  a.inputEnergy = 4;
  a.micRate = 5;
  a.spkRate = 6;
  a.howlings = 7;
  a.echoDetected = 8;
  // Inserted as it stands below the rate line. The text brings its own line break; without one,
  // "Speaker:" would continue the same line.
  a.micText = "<mic>\n";
  a.spkText = "<spk>\n";
  a.codec = -1;
  a.redundant = 10;
  // Printed undivided as "BitR: 11", unlike the receive report's bw, which is divided by 1024.
  a.bitRate = 11;
  a.lostRate = 12;
  a.jitter = 13;
  a.countRate = 14;
  a.rtt = 15;
  ReportAudioTxStatistics b = a;
  b.isFirst = true;

  // The part common to both records. The full report adds LostR and Jitter after the first copy
  // only, because a first report omits these two lines.
  const std::string block =
      "ssrc: 9\nINTERVAL: \n\tCapture Process: 1\n\tAE Process: 2\n\tEncoder Process: 3\ninput energy: 4\n"
      "\nAE: \nMicrophone: \n\tRate: 5\n<mic>\nSpeaker: \n\tRate: 6\n<spk>\nhowlings: 7\nechoDetected: 8\n"
      "\nEncoder: \n\tCodec: -1\n\tRedundent: 10\n\nRTP\n\tRTT: 15\n\tBitR: 11\n\tCountR: 14\n";
  EXPECT_EQ(formatAudioSendStatistics({a, b}),
            "Audio Send Statistics\n" + block + "\tLostR: 12\n\tJitter: 13\n" + block);
}

// Base record for the video receive tests. The golden test prints it unchanged and the loss test
// alters a few fields for each case, so a new value here also affects fragments expected there.
ReportVideoRxStatistics videoRxRecord() {
  ReportVideoRxStatistics r;
  r.ssrc = 1;
  r.csrc = 2;
  r.jitter = 3;
  r.bitRate = 2048;
  // Received packets do not include the lost ones: the loss is 1 / (3 + 1), printed as "packet
  // lost: 25%".
  r.recvNum = 3;
  r.lost = 1;
  r.retrans = 4;
  r.firstOut = 5;
  r.idrReq = 6;
  // Loss before recovery is worked out the same way from its own pair: 1 / (1 + 1) gives "ori
  // lost: 50%". fecLost, in contrast, is printed as given, with a percent sign added.
  r.oriLost = 1;
  r.oriRecv = 1;
  r.fec = 7;
  r.fecLost = 8;
  // The delay line puts delay1 ahead of delay0, hence "11,10,12, 13" from 10, 11, 12, 13.
  r.delay0 = 10;
  r.delay1 = 11;
  r.delay2 = 12;
  r.delay3 = 13;
  r.frame = 14;
  r.beforeFr = 15;
  r.afterFr = 16;
  r.badNum = 17;
  r.decIdrReq = 18;
  r.maxFreeze = 19;
  r.freezeStd = 20;
  r.width = 640;
  r.height = 360;
  r.payloadType = 106;
  r.idrRecv = 21;
  r.maxVideoDelay = -22;
  r.minVideoDelay = 23;
  r.t0 = 24;
  r.t1 = 25;
  r.t2 = 26;
  r.jitterFr = 27;
  // Used twice: as "m=28" in the summary line and as the first of the three "aver miss sync"
  // figures.
  r.missSync0 = 28;
  r.missSync1 = -29;
  r.missSync2 = 30;
  r.forceAudioDelay = 31;
  r.renderDelay = 32;
  r.sendIdrDelay = 33;
  r.averQueueLength = 1.5;
  // Also used twice, as "dl=34" in the summary and as "program delay: 34" in the last line.
  r.programDelay = 34;
  r.averDiff = 35;
  return r;
}

TEST(StatisticsReports, VideoReceiveGolden) {
  const std::string expected =
      "Video Recv Statistics\n"
      "s=1,c=2,rn=3,rl=1,i=21,ir=6,fr=16,m=28,dl=34\n"
      "ssrc: 1\ncsrc: 2\nNetwork: \n\tfirst out: 5\n\tframe: 14, idr req: 6\n"
      "\tbw: 2, \trecv num: 3, lost: 1, retrans: 4, fec: 7, \tori lost: 50%, fec lost: 8%, packet lost: 25%\n"
      "\tjitter: 3\n"
      "\tdelay: 11,10,12, 13\n "
      "Decoder: \n\tpt: 106\n\tres: 640x360\n\tbefore fr: 15\n\tafter fr: 16, \tidr req: 18,idr recv:21\n"
      "bad num: 17\n\tT0:T1:T2\t24:25:26\n\tmax freeze: 19, freeze std.: 20\n"
      "Video Jitter Sample\n\tfr: 27, \tmax video delay: -22\nmin video delay: 23\n"
      "\taver miss sync: 28/-29/30\n\taver que len: 1.5\n\taver diff: 35\n\tforce audio delay: 31\n"
      "\trender delay: 32\n\tsend idr delay: 33\n\tprogram delay: 34\n";
  EXPECT_EQ(formatVideoRecvStatistics({videoRxRecord()}), expected);
}

// Covers the edges of the two loss percentages and the shorter first report. Each case looks for a
// fragment instead of a whole report, so a failure points at the figure in question.
TEST(StatisticsReports, VideoReceiveLossFigures) {
  struct Row {
    const char* name;
    std::function<void(ReportVideoRxStatistics&)> change;
    const char* fragment;
  };
  // A zero denominator gives "NA" in place of a division. In the 2^32 case the sum is 4294967296
  // and the share just below 100, which is cut to 99 and not rounded up.
  const Row rows[] = {
      {"no packets", [](ReportVideoRxStatistics& r) { r.recvNum = r.lost = 0; }, "packet lost: NA\n"},
      {"nothing before recovery", [](ReportVideoRxStatistics& r) { r.oriLost = r.oriRecv = 0; }, "\tori lost: NA, "},
      // 32-bit sums wrapped to 0 here and 32-bit products to small numbers.
      {"sum at 2^32", [](ReportVideoRxStatistics& r) { r.oriLost = 0xFFFFFFFFu; r.oriRecv = 1; }, "\tori lost: 99%, "},
      {"product above 2^32",
       [](ReportVideoRxStatistics& r) {
         // 50000000 * 100 is 5000000000, above the 32-bit limit of 4294967295. Wrapped, it would
         // be 705032704, and dividing by 50000000 would report 14% in place of 100%.
         r.lost = 50000000;
         r.recvNum = 0;
       },
       "packet lost: 100%\n"},
      {"first report",
       [](ReportVideoRxStatistics& r) { r.isFirst = true; }, "\trecv num: 3, lost: 1, \tdelay: 11,10,12, 13\n "},
  };
  for (const Row& row : rows) {
    // A fresh record for each row keeps one row's change from reaching the next.
    ReportVideoRxStatistics record = videoRxRecord();
    row.change(record);
    EXPECT_NE(formatVideoRecvStatistics({record}).find(row.fragment), std::string::npos) << row.name;
  }
  // The table can only prove that a text is present. These checks prove that a first report leaves
  // out the network jitter line and the retransmission figure.
  ReportVideoRxStatistics first = videoRxRecord();
  first.isFirst = true;
  const std::string text = formatVideoRecvStatistics({first});
  EXPECT_EQ(text.find("\tjitter: "), std::string::npos);
  EXPECT_EQ(text.find("retrans: "), std::string::npos);
}

// The first record pins the full layout, the second the first-report layout, in which the delay
// stays but retrans bw, probe bw, lost and jitter go.
TEST(StatisticsReports, VideoSendGolden) {
  ReportVideoTxStatistics a;
  a.ssrc = 5;
  a.payloadType = 106;
  a.width = 1280;
  a.height = 720;
  a.beforeFr = 30;
  a.afterFr = 29;
  a.dropFr = 1;
  // All five bandwidths are divided by 1024 for display: here 1048576 becomes 1024, and below
  // 524288 becomes 512 and 10240 becomes 10.
  a.setBw = 1048576;
  a.actBw = 524288;
  a.idr = 2;
  a.t0 = 3;
  a.t1 = 4;
  a.t2 = 5;
  a.totalNum = 6;
  a.bw = 10240;
  a.retransBw = 2048;
  a.probeBw = 1024;
  a.lost = 7;
  a.jitter = 8;
  a.delay = 9;
  ReportVideoTxStatistics b;
  b.isFirst = true;
  b.ssrc = 6;
  b.bw = 2048;
  b.delay = 4;
  b.lost = 99;  // not shown in a first report
  const std::string expected =
      "Video Send Statistics\n"
      "ssrc: 5\nEncoder: \n\tpt: 106,res: 1280x720\n\tbefor fr: 30, after fr: 29\tdrop fr: 1\n"
      "\tset bw: 1024,act bw: 512\n\tidr:2,T0:T1:T2\t3:4:5\nNetwork:\n\ttotal num: 6\n"
      "\tbw: 10\tretrans bw: 2\tprobe bw: 1\n\tlost: 7, jitter: 8ms, delay:9ms\n"
      "ssrc: 6\nEncoder: \n\tpt: 0,res: 0x0\n\tbefor fr: 0, after fr: 0\tdrop fr: 0\n"
      "\tset bw: 0,act bw: 0\n\tidr:0,T0:T1:T2\t0:0:0\nNetwork:\n\ttotal num: 0\n"
      "\tbw: 2\ndelay:4ms\n";
  EXPECT_EQ(formatVideoSendStatistics({a, b}), expected);
}

// formatSide(true) describes the speaker and formatSide(false) the microphone. Howling and echo
// counts belong to the record as a whole and are not kept per side.
TEST(StatisticsReports, EnhancementSideSummary) {
  KZPLAT::ManualClock clock;
  // Moves time well past the 30000 ms clipping window, so that subtracting the window from the
  // current time below cannot fall under zero.
  clock.advanceMs(100000);
  AudioEnhancementStatistics stats;
  stats.speakerSampleRate = 48000;
  stats.micSampleRate = 16000;
  // Energies of -30 and -20 give an average of -25. The maximum is -20, the value closer to zero,
  // which a comparison by magnitude would get wrong.
  stats.spkEnergy.add(-30);
  stats.spkEnergy.add(-20);
  // These samples become the "interval (ms)" block: average 15, maximum 20, minimum 10.
  stats.spk.add(10);
  stats.spk.add(20);
  stats.numHowlingsReported = 2;
  stats.numEchoDetected = 3;
  EXPECT_EQ(stats.formatSide(true),
            "\t sample rate: 48000\n\t energy (db): \n\t\t avg: -25\n\t\t max: -20\n\t\t min: -30\n"
            "\t interval (ms): \n\t\t avg: 15\n\t\t max: 20\n\t\t min: 10\n"
            "\t howlings:2\n\t echoDetected:3\n");

  const std::string clipped = "\t (input has clipped)\n";
  EXPECT_EQ(stats.formatSide(false).find(clipped), std::string::npos) << "never clipped";
  // One millisecond inside the window, so the clipping note must appear, directly before the
  // howlings line.
  stats.lastClippingTime = clock.nowMs() - 29999;
  EXPECT_NE(stats.formatSide(false).find(clipped + "\t howlings:2\n"), std::string::npos);
  // Checked while the clipping time is still recent, so it is the side and not the age that keeps
  // the note away.
  EXPECT_EQ(stats.formatSide(true).find(clipped), std::string::npos) << "the speaker side never clips";
  EXPECT_NE(stats.formatSide(false).find("\t sample rate: 16000\n"), std::string::npos);
  // An age of exactly 30000 ms is already outside the window; together with 29999 above, this
  // fixes the limit to the millisecond.
  stats.lastClippingTime = clock.nowMs() - 30000;
  EXPECT_EQ(stats.formatSide(false).find(clipped), std::string::npos);
}

// Restores the product's print mask when a test ends.
struct PrintMaskScope {
  explicit PrintMaskScope(uint32_t mask) { setStatisticsPrintMaskForTest(mask); }
  // Sets 0 instead of a remembered value, so scopes may follow one another but must not be nested:
  // the end of an inner one would also end the outer one's mask.
  ~PrintMaskScope() { setStatisticsPrintMaskForTest(0); }
};

// Runs print() under a capture and returns the line texts in order. Tag and level are checked
// here, so the callers compare text only. A wrong tag or level is reported, but the line is still
// returned.
std::vector<std::string> printedLines(const ProcessorStatistics& record) {
  KZPLAT::LogCapture capture;
  record.print();
  std::vector<std::string> texts;
  for (const KZPLAT::LogCapture::Line& line : capture.lines()) {
    EXPECT_EQ(line.tag, "ME");
    EXPECT_EQ(line.level, 2);
    texts.push_back(line.text);
  }
  return texts;
}

// Each row builds one kind of record and lists every line it should print: title, base counters,
// then the kind's own figures. The loop below then tries the record under three masks. A new kind
// needs a row with its own bit.
TEST(StatisticsPrint, EachKindPrintsUnderItsOwnBitOnly) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(50000);
  const uint64_t now = clock.nowMs();
  // Base lines of a record with zero counts and no elapsed time. The duration, inRate and outRate
  // lines appear only once time has passed since startTime, so rows with startTime = now leave
  // them out.
  const std::vector<std::string> idleBase = {"inNum=0", "outNum=0", "handleNum=0"};
  // Takes the head by value, so appending the tail changes a copy and idleBase can be used again
  // by later rows.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Row {
    const char* name;
    uint32_t bit;
    // Builds the record as its concrete type and returns it through the base pointer, so the test
    // reaches print() the way a caller holding mixed kinds would.
    std::function<std::unique_ptr<ProcessorStatistics>()> make;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"video capture", 0x1,
       [now] {
         auto r = std::make_unique<VideoCaptureStatistics>();
         r->startTime = now;
         r->dropCount = 3;
         return r;
       },
       with(with({"video capture stat"}, idleBase), {"discard_num=3"})},
      {"video resample", 0x2,
       [now] {
         auto r = std::make_unique<VideoResampleStatistics>();
         r->startTime = now;
         return r;
       },
       with({"video resample stat"}, idleBase)},
      {"video decoder", 0x4,
       [now] {
         auto r = std::make_unique<VideoDecoderStatistics>();
         // One second of running time makes the rates equal the counts: 10 in and 8 out over 1000
         // ms give inRate=10 and outRate=8.
         r->startTime = now - 1000;
         r->inputCount = 10;
         r->outputCount = 8;
         r->processCount = 4;
         // The average is taken over processed frames: 20 / 4 gives "avrProcTime=5ms".
         r->totalProcessTime = 20;
         r->idrCount = 1;
         r->p0Count = 2;
         r->p1Count = 3;
         r->p2Count = 4;
         r->maxFrameSize = 500;
         // 1000 bytes are 8000 bits, over one second "avr_bw=8000bps".
         r->totalBytes = 1000;
         r->dropCountForIDR = 5;
         r->badFrameCount = 6;
         r->failureFrameCount = 7;
         r->IDRRequestCount = 8;
         r->maxFreezeTime = 9;
         return r;
       },
       {"video decoder stat", "inNum=10", "outNum=8", "handleNum=4", "duration=1000", "inRate=10", "outRate=8",
        "avrProcTime=5ms", "IDR_num=1", "p0_num=2", "p1_num=3", "p2_num=4", "max_num=500", "total_bytes=1000",
        "discard_num=5", "bad_num=6", "fail_num=7", "IDR_req_num=8", "max_freeze=9", "eclipseTime=1000",
        "avr_bw=8000bps"}},
      {"video jitter", 0x8,
       [now] {
         auto r = std::make_unique<VideoJitterStatistics>();
         r->startTime = now;
         // The divisor for both averages below: 40 / 4 gives avr_miss_time=10ms and 8 / 4 gives
         // avr_miss_time_sync=2ms.
         r->outputCount = 4;
         r->dropCount = 2;
         // One negative and one positive sample show that the minimum keeps its sign: -5 and 7 are
         // printed as they are.
         r->missSyncVector.add(-5);
         r->missSyncVector.add(7);
         r->averageQueueLength = 2.5;
         r->missSyncDuration = 40;
         r->misssSyncTotal = 8;
         return r;
       },
       {"video jitter stat", "inNum=0", "outNum=4", "handleNum=0", "discard_num=2", "max_miss_delay=7",
        "min_miss_delay=-5", "avr_buffer_num=2.50", "avr_miss_time=10ms", "avr_miss_time_sync=2ms"}},
      {"video encoder, no time yet", 0x10,
       [now] {
         auto r = std::make_unique<VideoEncoderStatistics>();
         r->startTime = now;
         // Bytes without elapsed time: the total is printed, but there is no bandwidth line, since
         // the division would be by zero.
         r->totalBytes = 100;
         r->responderIDRCount = 1;
         r->responderBackpressure = 2;
         return r;
       },
       with(with({"video encoder stat"}, idleBase),
            {"IDR_num=0", "p0_num=0", "p1_num=0", "p2_num=0", "max_num=0", "total_bytes=100", "rsp_idr_num=1",
             "bp=2", "time from start=0"})},
      {"render", 0x20,
       [now] {
         auto r = std::make_unique<VideoRenderStatistics>();
         r->startTime = now;
         return r;
       },
       with({"render stat"}, idleBase)},
      {"rtp sending", 0x40,
       [now] {
         auto r = std::make_unique<RTPStreamStatistics>();
         r->startTime = now;
         // Picks both the mask bit and the set of lines: 0x40 for a sending stream, 0x80 for a
         // receiving one. The title is "packet send stat" in either case.
         r->isSender = true;
         r->cname = "a";
         // Printed as a signed 32-bit number, hence "ssrc=-1".
         r->ssrc = 0xFFFFFFFFu;
         // 1000 bytes in 10 packets give "avrSeize=100". The receiving row below sends nothing and
         // has no such line.
         r->s_bytes = 1000;
         r->s_packets = 10;
         r->s_rtpTimestamp = 7;
         r->s_ntpTimestamp = 8;
         r->s_roundTripTime = 9;
         r->r_bytes = 77;  // receive figures of a sending stream stay out
         // This field and the next three are printed for a sending stream as well, together with
         // r_lost. What a sender leaves out starts at r_size, which is why the 77 bytes above do
         // not show.
         r->r_fractionLost = 1;
         r->r_jitter = 2;
         r->r_maxSeq = 3;
         r->r_lastFirSeq = 4;
         return r;
       },
       with(with({"packet send stat"}, idleBase),
            {"sender=1", "name=a", "ssrc=-1", "csrc=0", "s_size=1000", "s_num=10", "avrSeize=100", "s_packetTs=7",
             "s_ntpTs=8", "s_rtt=9", "r_lost=0", "r_flost=1", "r_jitter=2", "r_max_seq=3", "r_last_idr_seq=4"})},
      {"rtp receiving", 0x80,
       [now] {
         auto r = std::make_unique<RTPStreamStatistics>();
         r->startTime = now;
         r->cname = "b";
         r->ssrc = 5;
         r->csrc = 6;
         r->r_bytes = 300;
         r->r_packets = 3;
         // 1 lost against 3 received is 1 / (3 + 1), printed with two decimals as "lost=25.00".
         r->r_lostPackets = 1;
         r->r_ntpTimestamp = 11;
         r->r_networkTotalLost = 12;
         r->r_networkPr0Lost = 13;
         r->r_logicTotalLost = 14;
         r->r_logicPr0Lost = 15;
         r->r_retransReqNum = 16;
         r->r_lostCausedIDRNumber = 17;
         r->r_timeoutNumber = 18;
         r->r_repeatPkgNumber = 19;
         r->r_firstValidateOutputInterval = 20;
         return r;
       },
       with(with({"packet send stat"}, idleBase),
            {"sender=0", "name=b", "ssrc=5", "csrc=6", "s_size=0", "s_num=0", "s_packetTs=0", "s_ntpTs=0", "s_rtt=0",
             "r_size=300", "r_num=3", "avrSize=100", "lost=25.00", "r_lost=1", "r_flost=0", "r_jitter=0",
             "r_max_seq=0", "r_last_idr_seq=0", "r_ntp_ts=11", "r_lost_num=12", "r_pr0_lost_num=13",
             "r_logic_lost_num=14", "r_logic_pr0_lost_num=15", "r_retrans_num=16", "r_lost_trigger_idr=17",
             "r_timeout_num=18", "r_repeat_num=19", "r_first_out=20"})},
      {"audio decoder", 0x100,
       [now] {
         auto r = std::make_unique<AudioDecoderStatistics>();
         r->startTime = now - 2000;
         r->totalSize = 500;
         r->failNum = 1;
         // Separate from the base class's outputCount: "out_num=2" is printed while "outNum=0"
         // stays at zero.
         r->outNum = 2;
         r->lostNum = 4;
         r->rdtNum = 3;
         return r;
       },
       {"audio decoder stat", "inNum=0", "outNum=0", "handleNum=0", "duration=2000", "inRate=0", "outRate=0",
        "total_size=500", "fail_num=1", "out_num=2", "lost_num=4", "rdt_num=3", "time from start=2000", "lost=2",
        "avr_bw=2000bps"}},
      {"audio encoder", 0x200,
       [now] {
         auto r = std::make_unique<AudioEncoderStatistics>();
         r->startTime = now - 1000;
         // 100 bytes are 800 bits, over one second "avr bw=800bps". The audio decoder row spreads
         // 4000 bits over two seconds and gets 2000.
         r->totalByte = 100;
         r->sendRedundantPackages = 1;
         r->sendResponseCount = 2;
         r->inputVadCnt = 3;
         return r;
       },
       {"audio encoder stat", "inNum=0", "outNum=0", "handleNum=0", "duration=1000", "inRate=0", "outRate=0",
        "total_size=100", "send_rdt_num=1", "send_rsp_num=2", "in_vad_num=3", "time from start=1000",
        "avr bw=800bps"}},
      {"ana", 0x400,
       [now] {
         auto r = std::make_unique<ANAStatistics>();
         r->startTime = now;
         return r;
       },
       with({"audio net adaptor stat"}, idleBase)},
      {"audio output", 0x800,
       [now] {
         auto r = std::make_unique<AudioOutputStatistics>();
         r->startTime = now;
         return r;
       },
       with({"audio output stat"}, idleBase)},
      {"audio enhancement", 0x2000,
       [now] {
         auto r = std::make_unique<AudioEnhancementStatistics>();
         r->startTime = now;
         r->speakerInputCount = 4;
         r->microphoneInputCount = 5;
         return r;
       },
       with(with({"audio enhancement stat"}, idleBase), {"spk_in_num=4", "min_in_num=5"})},
      {"audio capture", 0x10000,
       [now] {
         auto r = std::make_unique<AudioCaptureStatistics>();
         r->startTime = now;
         return r;
       },
       with({"audio capture stat"}, idleBase)},
      {"audio play", 0x20000,
       [now] {
         auto r = std::make_unique<AudioPlayStatistics>();
         r->startTime = now;
         return r;
       },
       with({"audio play statistics"}, idleBase)},
  };
  for (const Row& row : rows) {
    // The same record is printed under all three masks.
    const std::unique_ptr<ProcessorStatistics> record = row.make();
    {
      PrintMaskScope mask(row.bit);
      EXPECT_EQ(printedLines(*record), row.lines) << row.name;
    }
    {
      // With every other bit set the record must stay silent, which catches a kind that answers to
      // a neighbour's bit.
      PrintMaskScope mask(~row.bit);
      EXPECT_TRUE(printedLines(*record).empty()) << row.name << " printed without its bit";
    }
    // Both scopes have ended here, so the mask is the one set by the destructor's 0, under which
    // none of these kinds print.
    EXPECT_TRUE(printedLines(*record).empty()) << row.name << " printed with the product's mask";
  }
}

// Such an entry writes neither a title nor a line of its own. No PrintMaskScope is opened, so the
// base lines have to come out without any bit being set.
TEST(StatisticsPrint, PerSsrcEntriesPrintTheBaseLinesWithoutAMask) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(1000);
  AudioDecoderProcChainStatistics entry;
  entry.startTime = clock.nowMs();
  entry.inputCount = 2;
  EXPECT_EQ(printedLines(entry), (std::vector<std::string>{"inNum=2", "outNum=0", "handleNum=0"}));
}

TEST(StatisticsPrint, AggregatesPrintTheirMembersInOrder) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(1000);
  // Turns on every bit, so a missing title means that the aggregate skipped a member and not that
  // the mask hid it.
  PrintMaskScope mask(0xFFFFFFFFu);
  auto headers = [](const std::function<void()>& print) {
    KZPLAT::LogCapture capture;
    print();
    std::vector<std::string> found;
    for (const KZPLAT::LogCapture::Line& line : capture.lines()) {
      // Keeps the titles and the glitch line and drops the counters, so the order can be compared
      // without regard to times or values. "time from start=" does not match, because " start"
      // does not contain " stat".
      if (line.text.find(" stat") != std::string::npos || line.text.rfind("glitch", 0) == 0) {
        found.push_back(line.text);
      }
    }
    return found;
  };
  AudioRxStreamStatistics audioRx;
  audioRx.glitchCount = 2;
  AudioTxStreamStatistics audioTx;
  VideoRxStreamStatistics videoRx;
  VideoTxStreamStatistics videoTx;
  // Members follow the path of the media: receiving streams begin with the packets and end at the
  // output, sending streams end with the packets. The glitch count comes last, after the members.
  EXPECT_EQ(headers([&] { audioRx.print(); }),
            (std::vector<std::string>{"packet send stat", "audio decoder stat", "audio net adaptor stat",
                                      "audio output stat", "glitch count=2"}));
  EXPECT_EQ(headers([&] { audioTx.print(); }),
            (std::vector<std::string>{"audio enhancement stat", "audio encoder stat", "packet send stat"}));
  EXPECT_EQ(headers([&] { videoRx.print(); }),
            (std::vector<std::string>{"packet send stat", "video decoder stat", "video jitter stat", "render stat"}));
  EXPECT_EQ(headers([&] { videoTx.print(); }),
            (std::vector<std::string>{"video capture stat", "video resample stat", "video encoder stat",
                                      "packet send stat"}));
}

}  // namespace
}  // namespace KZME
