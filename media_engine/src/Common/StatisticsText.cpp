// Text forms of the statistics: the per-chain report formatters, the audio
// enhancement side summary and the stage records' print overrides.

#include "media_engine/include/StatisticsText.h"

#include <atomic>
#include <locale>
#include <sstream>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MEStatistics.h"

namespace KZME {

namespace {

// Kind bits of the print mask.
enum StatisticsPrintBit : uint32_t {
  // Each kind has a bit of its own, so kinds combine by OR: 0x1 | 0x40 prints video capture and
  // RTP send. The values have gaps, so a new kind must take an unused bit, not simply the next one
  // after its neighbour.
  kPrintVideoCapture = 0x1,
  kPrintVideoResample = 0x2,
  kPrintVideoDecoder = 0x4,
  kPrintVideoJitter = 0x8,
  kPrintVideoEncoder = 0x10,
  kPrintVideoRender = 0x20,
  kPrintRtpSend = 0x40,
  kPrintRtpRecv = 0x80,
  kPrintAudioDecoder = 0x100,
  kPrintAudioEncoder = 0x200,
  kPrintAna = 0x400,
  kPrintAudioOutput = 0x800,
  kPrintAudioEnhancement = 0x2000,
  kPrintAudioCapture = 0x10000,
  kPrintAudioPlay = 0x20000,
};

// A clipping this recent marks the microphone summary.
constexpr uint64_t kClippingMarkMs = 30000;

// Starts at zero, so no record prints until a mask is set. Atomic because printing and setting may
// happen on different threads.
std::atomic<uint32_t> statisticsPrintMask{0};

// One info line with tag "ME"; formatted by the logger, so no text is cut.
template <class... Args>
void statisticsLine(const char* fmt, Args... args) {
  // The arguments are not checked against the format here, so each call must match them itself;
  // 64-bit values go through statisticsU64 for that reason.
  KZPLAT::log("ME", KZPLAT::kLogInfo, fmt, args...);
}

// uint64_t is unsigned long on some platforms and unsigned long long on others; the cast makes it
// fit %llu on both.
unsigned long long statisticsU64(uint64_t value) { return static_cast<unsigned long long>(value); }

// The header and base lines of a stage record whose kind is enabled; false
// (nothing written) when the mask leaves the kind out.
bool printHeaderAndBase(const ProcessorStatistics& record, uint32_t kindBit, const char* header) {
  // The mask is looked at once per record. A print method that gets true goes on to its end even
  // if the mask changes meanwhile.
  if (!isStatisticsPrintEnabled(kindBit)) return false;
  // Passed as an argument rather than as the format, so a percent sign in a header would be
  // printed and not interpreted.
  statisticsLine("%s", header);
  // The qualified name calls the base version directly. A plain print() would dispatch back to the
  // stage's override, which calls this function, without end.
  record.ProcessorStatistics::print();
  return true;
}

// Shared by the video decoder and encoder, whose records both contain these frame counters. It
// does not look at the mask, so call it only after printHeaderAndBase has returned true.
void printFrameLines(const FrameStatistics& frames) {
  statisticsLine("IDR_num=%llu", statisticsU64(frames.idrCount));
  statisticsLine("p0_num=%llu", statisticsU64(frames.p0Count));
  statisticsLine("p1_num=%llu", statisticsU64(frames.p1Count));
  statisticsLine("p2_num=%llu", statisticsU64(frames.p2Count));
  statisticsLine("max_num=%llu", statisticsU64(frames.maxFrameSize));
  statisticsLine("total_bytes=%llu", statisticsU64(frames.totalBytes));
}

// Multiplies before dividing to keep precision: 125000 bytes in 2000 ms give 125000 * 8000 / 2000
// = 500000. elapsedMs must not be zero, which callers check first.
uint64_t statisticsBitsPerSecond(uint64_t bytes, uint64_t elapsedMs) { return bytes * 1000 * 8 / elapsedMs; }

// A stream with the classic locale, so that no process-wide locale turns
// numbers into "1,024".
std::ostringstream classicReportStream() {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  return out;
}

// Percentage of part in part + rest, in 64 bits: 32-bit products and sums
// wrapped for large counts, down to a division by zero.
bool reportPercentOf(uint32_t part, uint32_t rest, uint64_t* percent) {
  // Widening the first operand makes the whole sum 64 bits wide.
  const uint64_t total = uint64_t{part} + rest;
  // With nothing counted there is no percentage; *percent stays untouched and the caller prints
  // NA. Otherwise the division rounds down: 1 lost and 2 received give 100 / 3 = 33.
  if (total == 0) return false;
  *percent = uint64_t{part} * 100 / total;
  return true;
}

}  // namespace

bool isStatisticsPrintEnabled(uint32_t kindBit) {
  // True if at least one of the given bits is set. Relaxed order is enough because the mask stands
  // alone: no other data is published through it.
  return (statisticsPrintMask.load(std::memory_order_relaxed) & kindBit) != 0;
}

// Replaces the whole mask rather than adding to it, so bits left out of the argument are switched
// off.
void setStatisticsPrintMaskForTest(uint32_t mask) { statisticsPrintMask.store(mask, std::memory_order_relaxed); }

// --- Report formatters -------------------------------------------------------

std::string formatAudioRecvStatistics(const std::vector<ReportAudioRxStatistics>& records) {
  // Writes two passes over the same records: first one compact line for each, then a detailed
  // block for each. An empty list gives just the title line.
  std::ostringstream out = classicReportStream();
  out << "Audio Recv Statistics\n";
  for (const ReportAudioRxStatistics& r : records) {
    // The short keys sum up the detailed block below; "ji" is the ANA jitter, not the RTP jitter
    // that the block prints separately.
    out << "s=" << r.ssrc << ",c=" << r.csrc << ",cr=" << r.packets << ",lr=" << r.lost << ",ji=" << r.anaJitter
        << ",dl=" << r.delayAvg << ",ex=" << r.ex << ",vex=" << r.vex << ",fixD=" << r.fixD << ", merD=" << r.merD
        << ",lipS=" << r.lipS << std::endl;
  }
  // Written once, from the first record only; the check keeps front() from being called on an
  // empty vector.
  if (!records.empty()) out << "output energy: " << records.front().outputEnergy << "\n";
  for (const ReportAudioRxStatistics& r : records) {
    // The repeat number is cast to int16_t so that it prints as a number even if its type is
    // character-sized. The shift by 10 divides the bit rate by 1024 and drops the rest, so 1000000
    // shows as 976.
    out << "ssrc: " << r.ssrc << "\n"
        << "csrc: " << r.csrc << "\n"
        << "RTP: \n"
        << "\tfirst output: " << r.firstOutput << "\n"
        << "\tpt: " << r.payloadType << "\n"
        << "\tptime: " << r.ptime << "\n"
        << "\tprimary len: " << r.primaryLength << "\n"
        << "\trepeat num: " << static_cast<int16_t>(r.repeatNum) << "\n"
        << "\tbw: " << (r.bitRate >> 10) << "\n"
        << "\tnum: " << r.packets << "\n"
        << "\tfec block num: " << r.fecBlockNum << "\n"
        << "\tlost: " << r.lost << "\n";
    // A record marked as first has no RTP jitter line; the ANA jitter below is printed in either
    // case.
    if (!r.isFirst) out << "\tjitter: " << r.jitter << "\n";
    out << "ANA:\n"
        << "\tssrc : " << r.anaSsrc << "\n"
        << "\tcsrc : " << r.anaCsrc << "\n"
        << "\tdelay (avg: " << r.delayAvg << "ms, max: " << r.delayMax << "ms)\n"
        << "\tjitter:" << r.anaJitter << "ms\n"
        << "\tstretch (relative: " << r.stretchRelative << ", total: " << r.stretchTotal << ")\n"
        << "\tcompress (relative: " << r.compressRelative << ", total: " << r.compressTotal << ")\n"
        << "\tdrop (relative: " << r.dropRelative << ", total: " << r.dropTotal << ")\n"
        << "\tredundant: " << r.redundant << "\n"
        << "\tprobe: " << r.probe << "\n";
  }
  return out.str();
}

std::string formatAudioSendStatistics(const std::vector<ReportAudioTxStatistics>& records) {
  // Unlike the receive reports this has no compact lines, just one block for each record in the
  // order given.
  std::ostringstream out = classicReportStream();
  out << "Audio Send Statistics\n";
  for (const ReportAudioTxStatistics& r : records) {
    // micText and spkText are inserted as they are and must end with a line break, as the text
    // from formatSide does; otherwise the "Speaker" heading or the howlings count would run on
    // from their last line.
    out << "ssrc: " << r.ssrc << "\n"
        << "INTERVAL: \n"
        << "\tCapture Process: " << r.captureProcess << "\n"
        << "\tAE Process: " << r.aeProcess << "\n"
        << "\tEncoder Process: " << r.encoderProcess << "\n"
        << "input energy: " << r.inputEnergy << "\n"
        << "\nAE: \n"
        << "Microphone: \n"
        << "\tRate: " << r.micRate << "\n"
        << r.micText << "Speaker: \n"
        << "\tRate: " << r.spkRate << "\n"
        << r.spkText << "howlings: " << r.howlings << "\n"
        << "echoDetected: " << r.echoDetected << "\n"
        << "\nEncoder: \n"
        << "\tCodec: " << r.codec << "\n"
        << "\tRedundent: " << r.redundant << "\n"
        << "\nRTP\n"
        << "\tRTT: " << r.rtt << "\n"
        << "\tBitR: " << r.bitRate << "\n"
        << "\tCountR: " << r.countRate << "\n";
    // The loss rate and jitter are left out for a record marked as first; the round trip and rates
    // above are printed regardless.
    if (!r.isFirst) {
      out << "\tLostR: " << r.lostRate << "\n"
          << "\tJitter: " << r.jitter << "\n";
    }
  }
  return out.str();
}

std::string formatVideoRecvStatistics(const std::vector<ReportVideoRxStatistics>& records) {
  // Follows the audio receive report: a compact line for each record, then the detailed blocks.
  // Nothing is computed across records.
  std::ostringstream out = classicReportStream();
  out << "Video Recv Statistics\n";
  for (const ReportVideoRxStatistics& r : records) {
    out << "s=" << r.ssrc << ",c=" << r.csrc << ",rn=" << r.recvNum << ",rl=" << r.lost << ",i=" << r.idrRecv
        << ",ir=" << r.idrReq << ",fr=" << r.afterFr << ",m=" << r.missSync0 << ",dl=" << r.programDelay << "\n";
  }
  for (const ReportVideoRxStatistics& r : records) {
    out << "ssrc: " << r.ssrc << "\n"
        << "csrc: " << r.csrc << "\n"
        << "Network: \n"
        << "\tfirst out: " << r.firstOut << "\n"
        << "\tframe: " << r.frame << ", idr req: " << r.idrReq << "\n";
    // Ends without a line break, since the loss figures continue the line. For a first record,
    // which skips them, the delay text follows on the same line.
    out << "\tbw: " << (r.bitRate >> 10) << ", \trecv num: " << r.recvNum << ", lost: " << r.lost << ", ";
    if (!r.isFirst) {
      out << "retrans: " << r.retrans << ", fec: " << r.fec << ", ";
      uint64_t percent = 0;
      // The share of losses in losses plus arrivals: 5 lost and 95 received give 5%. The fec loss
      // below is printed as it stands in the record, not worked out here.
      if (reportPercentOf(r.oriLost, r.oriRecv, &percent)) {
        out << "\tori lost: " << percent << "%, ";
      } else {
        out << "\tori lost: NA, ";
      }
      out << "fec lost: " << r.fecLost << "%, ";
      // Reusing percent is fine because it is read only after a call that returned true and has
      // therefore just set it.
      if (reportPercentOf(r.lost, r.recvNum, &percent)) {
        out << "packet lost: " << percent << "%\n";
      } else {
        out << "packet lost: NA\n";
      }
      out << "\tjitter: " << r.jitter << "\n";
    }
    // The order is delay1, delay0, delay2, delay3, so the numbers in the text do not follow the
    // field numbers.
    out << "\tdelay: " << r.delay1 << "," << r.delay0 << "," << r.delay2 << ", " << r.delay3 << "\n ";
    out << "Decoder: \n"
        << "\tpt: " << r.payloadType << "\n"
        << "\tres: " << r.width << "x" << r.height << "\n"
        << "\tbefore fr: " << r.beforeFr << "\n"
        << "\tafter fr: " << r.afterFr << ", \tidr req: " << r.decIdrReq << ",idr recv:" << r.idrRecv << "\n"
        << "bad num: " << r.badNum << "\n"
        << "\tT0:T1:T2\t" << r.t0 << ":" << r.t1 << ":" << r.t2 << "\n"
        << "\tmax freeze: " << r.maxFreeze << ", freeze std.: " << r.freezeStd << "\n";
    // The three miss sync values are separated by slashes; the first of them is also the "m"
    // figure of the compact line, and the program delay is its "dl".
    out << "Video Jitter Sample\n"
        << "\tfr: " << r.jitterFr << ", \tmax video delay: " << r.maxVideoDelay << "\n"
        << "min video delay: " << r.minVideoDelay << "\n"
        << "\taver miss sync: " << r.missSync0 << "/" << r.missSync1 << "/" << r.missSync2 << "\n"
        << "\taver que len: " << r.averQueueLength << "\n"
        << "\taver diff: " << r.averDiff << "\n"
        << "\tforce audio delay: " << r.forceAudioDelay << "\n"
        << "\trender delay: " << r.renderDelay << "\n"
        << "\tsend idr delay: " << r.sendIdrDelay << "\n"
        << "\tprogram delay: " << r.programDelay << "\n";
  }
  return out.str();
}

std::string formatVideoSendStatistics(const std::vector<ReportVideoTxStatistics>& records) {
  std::ostringstream out = classicReportStream();
  out << "Video Send Statistics\n";
  for (const ReportVideoTxStatistics& r : records) {
    // Target and actual bandwidth are shifted alike, so the two can be compared directly; values
    // below 1024 show as 0.
    out << "ssrc: " << r.ssrc << "\n"
        << "Encoder: \n"
        << "\tpt: " << r.payloadType << ",res: " << r.width << "x" << r.height << "\n"
        << "\tbefor fr: " << r.beforeFr << ", after fr: " << r.afterFr << "\tdrop fr: " << r.dropFr << "\n"
        << "\tset bw: " << (r.setBw >> 10) << ",act bw: " << (r.actBw >> 10) << "\n"
        << "\tidr:" << r.idr << ",T0:T1:T2\t" << r.t0 << ":" << r.t1 << ":" << r.t2 << "\n"
        << "Network:\n"
        << "\ttotal num: " << r.totalNum << "\n";
    // A first record gets just the bandwidth and the delay. Retransmission, probe, loss and jitter
    // figures appear from later records on.
    if (!r.isFirst) {
      out << "\tbw: " << (r.bw >> 10) << "\tretrans bw: " << (r.retransBw >> 10) << "\tprobe bw: "
          << (r.probeBw >> 10) << "\n"
          << "\tlost: " << r.lost << ", jitter: " << r.jitter << "ms, delay:" << r.delay << "ms\n";
    } else {
      out << "\tbw: " << (r.bw >> 10) << "\n"
          << "delay:" << r.delay << "ms\n";
    }
  }
  return out.str();
}

// --- Audio enhancement summary -----------------------------------------------

std::string AudioEnhancementStatistics::formatSide(bool isSpeaker) const {
  // Selects the sample rate, energy and interval of one side once, so that both sides share the
  // text below. In the record, mic and spk are the intervals, while the energies have fields of
  // their own.
  const uint32_t rate = isSpeaker ? speakerSampleRate : micSampleRate;
  const ValueSummary<int>& energy = isSpeaker ? spkEnergy : micEnergy;
  const ValueSummary<int>& interval = isSpeaker ? spk : mic;
  std::ostringstream out = classicReportStream();
  out << "\t sample rate: " << rate << "\n"
      << "\t energy (db): \n"
      << "\t\t avg: " << energy.getAverage() << "\n"
      << "\t\t max: " << energy.max() << "\n"
      << "\t\t min: " << energy.min() << "\n"
      << "\t interval (ms): \n"
      << "\t\t avg: " << interval.getAverage() << "\n"
      << "\t\t max: " << interval.max() << "\n"
      << "\t\t min: " << interval.min() << "\n";
  // Zero means that no clipping was noted; without that check, a clock still below 30000 would
  // count zero as recent. A clipping 25000 ms ago sets the mark, one exactly 30000 ms ago no
  // longer does.
  if (!isSpeaker && lastClippingTime != 0 && KZPLAT::currentTimeMs() - lastClippingTime < kClippingMarkMs) {
    out << "\t (input has clipped)\n";
  }
  // These two counts belong to the whole enhancement stage, so the microphone and the speaker text
  // show the same numbers.
  out << "\t howlings:" << numHowlingsReported << "\n"
      << "\t echoDetected:" << numEchoDetected << "\n";
  return out.str();
}

// --- Stage records' print ----------------------------------------------------

void VideoCaptureStatistics::print() const {
  if (!printHeaderAndBase(*this, kPrintVideoCapture, "video capture stat")) return;
  // dropCount is one of the common counters, shown here under its own label.
  statisticsLine("discard_num=%llu", statisticsU64(dropCount));
}

// This stage and the five below have nothing to add to the common lines, so the result telling
// whether they were printed is not needed.
void VideoResampleStatistics::print() const { printHeaderAndBase(*this, kPrintVideoResample, "video resample stat"); }

void VideoRenderStatistics::print() const { printHeaderAndBase(*this, kPrintVideoRender, "render stat"); }

void AudioCaptureStatistics::print() const { printHeaderAndBase(*this, kPrintAudioCapture, "audio capture stat"); }

void AudioPlayStatistics::print() const { printHeaderAndBase(*this, kPrintAudioPlay, "audio play statistics"); }

void ANAStatistics::print() const { printHeaderAndBase(*this, kPrintAna, "audio net adaptor stat"); }

void AudioOutputStatistics::print() const { printHeaderAndBase(*this, kPrintAudioOutput, "audio output stat"); }

void VideoDecoderStatistics::print() const {
  // Leaves early when the decoder bit is off, before the clock is read or a figure is worked out.
  if (!printHeaderAndBase(*this, kPrintVideoDecoder, "video decoder stat")) return;
  printFrameLines(*this);
  // Shows the drops counted in dropCountForIDR; the common dropCount is a different counter.
  statisticsLine("discard_num=%llu", statisticsU64(dropCountForIDR));
  statisticsLine("bad_num=%llu", statisticsU64(badFrameCount));
  statisticsLine("fail_num=%llu", statisticsU64(failureFrameCount));
  statisticsLine("IDR_req_num=%llu", statisticsU64(IDRRequestCount));
  statisticsLine("max_freeze=%llu", statisticsU64(maxFreezeTime));
  const uint64_t elapsed = KZPLAT::currentTimeMs() - startTime;
  statisticsLine("eclipseTime=%llu", statisticsU64(elapsed));
  // An average over the whole time since startTime, not a current rate. The check avoids a
  // division by zero when the record is printed in the millisecond it started.
  if (elapsed > 0) statisticsLine("avr_bw=%llubps", statisticsU64(statisticsBitsPerSecond(totalBytes, elapsed)));
}

void VideoJitterStatistics::print() const {
  if (!printHeaderAndBase(*this, kPrintVideoJitter, "video jitter stat")) return;
  statisticsLine("discard_num=%llu", statisticsU64(dropCount));
  statisticsLine("max_miss_delay=%d", missSyncVector.max());
  statisticsLine("min_miss_delay=%d", missSyncVector.min());
  statisticsLine("avr_buffer_num=%.2f", averageQueueLength);
  // Both times are averaged over the frames put out, so they need at least one. The division drops
  // fractions: 1000 ms over 300 outputs shows as 3.
  if (outputCount > 0) {
    statisticsLine("avr_miss_time=%llums", statisticsU64(missSyncDuration / outputCount));
    statisticsLine("avr_miss_time_sync=%llums", statisticsU64(misssSyncTotal / outputCount));
  }
}

void VideoEncoderStatistics::print() const {
  if (!printHeaderAndBase(*this, kPrintVideoEncoder, "video encoder stat")) return;
  // These frame counts appear in the log text only; the JSON export of the encoder does not carry
  // them.
  printFrameLines(*this);
  statisticsLine("rsp_idr_num=%llu", statisticsU64(responderIDRCount));
  statisticsLine("bp=%llu", statisticsU64(responderBackpressure));
  const uint64_t elapsed = KZPLAT::currentTimeMs() - startTime;
  statisticsLine("time from start=%llu", statisticsU64(elapsed));
  // Like the decoder's figure, this spreads the bytes over the full time since the start, so
  // pauses lower it.
  if (elapsed > 0) statisticsLine("avr bw=%llubps", statisticsU64(statisticsBitsPerSecond(totalBytes, elapsed)));
}

void AudioDecoderStatistics::print() const {
  if (!printHeaderAndBase(*this, kPrintAudioDecoder, "audio decoder stat")) return;
  statisticsLine("total_size=%llu", statisticsU64(totalSize));
  statisticsLine("fail_num=%llu", statisticsU64(failNum));
  statisticsLine("out_num=%llu", statisticsU64(outNum));
  statisticsLine("lost_num=%llu", statisticsU64(lostNum));
  statisticsLine("rdt_num=%llu", statisticsU64(rdtNum));
  const uint64_t elapsed = KZPLAT::currentTimeMs() - startTime;
  statisticsLine("time from start=%llu", statisticsU64(elapsed));
  if (elapsed > 0) {
    // Losses per second, not a percentage: 50 lost in 10000 ms give 50 * 1000 / 10000 = 5. Less
    // than one per second shows as 0.
    statisticsLine("lost=%llu", statisticsU64(lostNum * 1000 / elapsed));
    statisticsLine("avr_bw=%llubps", statisticsU64(statisticsBitsPerSecond(totalSize, elapsed)));
  }
}

void AudioEncoderStatistics::print() const {
  if (!printHeaderAndBase(*this, kPrintAudioEncoder, "audio encoder stat")) return;
  statisticsLine("total_size=%llu", statisticsU64(totalByte));
  statisticsLine("send_rdt_num=%llu", statisticsU64(sendRedundantPackages));
  statisticsLine("send_rsp_num=%llu", statisticsU64(sendResponseCount));
  statisticsLine("in_vad_num=%llu", statisticsU64(inputVadCnt));
  const uint64_t elapsed = KZPLAT::currentTimeMs() - startTime;
  statisticsLine("time from start=%llu", statisticsU64(elapsed));
  // Uses totalByte, the same figure printed above as total_size, so the two lines can be checked
  // against each other.
  if (elapsed > 0) statisticsLine("avr bw=%llubps", statisticsU64(statisticsBitsPerSecond(totalByte, elapsed)));
}

void AudioEnhancementStatistics::print() const {
  if (!printHeaderAndBase(*this, kPrintAudioEnhancement, "audio enhancement stat")) return;
  // Just the two input counts are added here; the energy and interval summaries are written by
  // formatSide.
  statisticsLine("spk_in_num=%llu", statisticsU64(speakerInputCount));
  statisticsLine("min_in_num=%llu", statisticsU64(microphoneInputCount));
}

// Both directions share the header text; the mask tells them apart.
void RTPStreamStatistics::print() const {
  // The direction selects the mask bit, so sending and receiving streams can be switched on
  // separately.
  if (!printHeaderAndBase(*this, isSender ? kPrintRtpSend : kPrintRtpRecv, "packet send stat")) return;
  const bool receiving = !isSender;
  statisticsLine("sender=%d", isSender ? 1 : 0);
  statisticsLine("name=%s", cname.c_str());
  statisticsLine("ssrc=%d", static_cast<int>(ssrc));
  statisticsLine("csrc=%d", static_cast<int>(csrc));
  statisticsLine("s_size=%llu", statisticsU64(s_bytes));
  statisticsLine("s_num=%llu", statisticsU64(s_packets));
  // Skipped while nothing has been sent, to avoid a division by zero. This part is written for
  // receiving streams too.
  if (s_packets > 0) statisticsLine("avrSeize=%llu", statisticsU64(s_bytes / s_packets));
  statisticsLine("s_packetTs=%d", static_cast<int>(s_rtpTimestamp));
  statisticsLine("s_ntpTs=%llu", statisticsU64(s_ntpTimestamp));
  statisticsLine("s_rtt=%d", static_cast<int>(s_roundTripTime));
  if (receiving) {
    statisticsLine("r_size=%llu", statisticsU64(r_bytes));
    statisticsLine("r_num=%llu", statisticsU64(r_packets));
    if (r_packets > 0) statisticsLine("avrSize=%llu", statisticsU64(r_bytes / r_packets));
    // The loss share of everything expected, received plus lost: 90 received and 10 lost print
    // 10.00. The check keeps a stream without traffic from dividing by zero.
    if (r_packets + r_lostPackets > 0) {
      const float lostPercent = static_cast<float>(r_lostPackets) * 100.0f / static_cast<float>(r_packets + r_lostPackets);
      statisticsLine("lost=%.2f", static_cast<double>(lostPercent));
    }
  }
  // From here to the last IDR sequence the lines are written for both directions, although the
  // fields carry the receiver prefix.
  statisticsLine("r_lost=%llu", statisticsU64(r_lostPackets));
  statisticsLine("r_flost=%d", static_cast<int>(r_fractionLost));
  statisticsLine("r_jitter=%d", static_cast<int>(r_jitter));
  statisticsLine("r_max_seq=%llu", statisticsU64(r_maxSeq));
  statisticsLine("r_last_idr_seq=%d", static_cast<int>(r_lastFirSeq));
  // A second receiver-only part, kept apart from the first so that the shared lines in between
  // hold their place in the output.
  if (receiving) {
    statisticsLine("r_ntp_ts=%llu", statisticsU64(r_ntpTimestamp));
    statisticsLine("r_lost_num=%llu", statisticsU64(r_networkTotalLost));
    statisticsLine("r_pr0_lost_num=%llu", statisticsU64(r_networkPr0Lost));
    statisticsLine("r_logic_lost_num=%llu", statisticsU64(r_logicTotalLost));
    statisticsLine("r_logic_pr0_lost_num=%llu", statisticsU64(r_logicPr0Lost));
    statisticsLine("r_retrans_num=%llu", statisticsU64(r_retransReqNum));
    statisticsLine("r_lost_trigger_idr=%llu", statisticsU64(r_lostCausedIDRNumber));
    statisticsLine("r_timeout_num=%llu", statisticsU64(r_timeoutNumber));
    statisticsLine("r_repeat_num=%llu", statisticsU64(r_repeatPkgNumber));
    statisticsLine("r_first_out=%llu", statisticsU64(r_firstValidateOutputInterval));
  }
}

}  // namespace KZME
