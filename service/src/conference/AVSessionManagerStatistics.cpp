// The call's statistics step: the per-stream statistics of every AV session
// reduced to the call's summary and bandwidth record, handed to the
// adaptation handler, the bandwidth manager and the network indicator; the
// hand-over of the snapshot to the sessions; and the final call record.
#include <cstring>
#include <memory>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzudp/include/DBARecords.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/statistics/NetworkIndicator.h"

namespace KZSERVICE {
namespace {

constexpr char statsLogTag[] = "KZSRV";

// Ties the two layouts together: dbaInputOf copies the summary as one block and then writes the
// time at fixed word positions. A field added to CallStatsSummary alone must stop the build here,
// because otherwise the time would overwrite it or the copy would run past the words.
static_assert(sizeof(CallStatsSummary) + 8 == sizeof(KZUDP::KZUDPDBAInput), "the summary's words, then the time");

// The summary's words in their order (no implicit padding, see its
// static_asserts; little-endian, so each 64-bit counter low half first),
// then the time of the sample.
KZUDP::KZUDPDBAInput dbaInputOf(const CallStatsSummary& summary, uint64_t nowMs) {
  KZUDP::KZUDPDBAInput input;
  std::memcpy(input.words, &summary, sizeof(summary));
  // Low half first, like the summary's own 64-bit counters. A time of 4294967297 ms (2^32 + 1)
  // becomes 1 in word 44 and 1 in word 45.
  input.words[44] = static_cast<uint32_t>(nowMs);
  input.words[45] = static_cast<uint32_t>(nowMs >> 32);
  return input;
}

// The cache is keyed by the sid in decimal text, so sid 3 is looked up as "3". A session without
// an entry gets one shared empty entry, which lets callers loop over its streams without a check.
// The result refers into the statistics passed in and is valid only as long as they are.
const SessionStatisticsCache& statsEntryOf(const CollectedStatistics& statistics, int32_t sid) {
  static const SessionStatisticsCache emptyStatsEntry;
  const auto it = statistics.sessionCache.find(std::to_string(sid));
  return it == statistics.sessionCache.end() ? emptyStatsEntry : it->second;
}

// What the send streams of every active session add up to; the means are
// taken once over all of them. A stream no receiver report has reached yet
// (its highest sequence number still 0) has no loss, jitter or round trip
// to give: counted as zeros it pulled the means down (a relay that ends
// video reports halved every figure).
struct CallSendSums {
  // Sums of the raw RTCP loss fraction, counted in 1/256. They stay raw until applyMeans divides
  // by 2.56 to get percent, so rounding happens once and not per stream.
  uint64_t audioFraction = 0;
  uint64_t videoFraction = 0;
  // Round trip and jitter are not split by kind, so their divisor is the audio and video stream
  // counts together.
  uint64_t rtt = 0;
  uint64_t jitter = 0;
  uint32_t audioStreams = 0;
  uint32_t videoStreams = 0;

  // The flag picks the loss sum and the stream counter. Both conditional expressions yield the
  // member itself, so the addition lands in the struct and not in a temporary.
  void add(const KZME::RTPStreamStatistics& rtp, bool video) {
    if (rtp.r_maxSeq == 0) return;
    (video ? videoFraction : audioFraction) += rtp.r_fractionLost;
    rtt += rtp.s_roundTripTime;
    jitter += rtp.r_jitter;
    // Reached only by streams whose figures were added above, which keeps divisor and sums in
    // step.
    ++(video ? videoStreams : audioStreams);
  }

  // With no reporting stream both records keep what they held. The results are truncated: one
  // audio stream with fraction 64 and one video stream with fraction 0 give 64 / 2.56 / 2 = 12.5,
  // stored as 12 in txLostPercent, while audioTxLoss becomes 25 and videoTxLoss 0.
  void applyMeans(CallStatsSummary& summary, BandwidthStatistics& bandwidth) const {
    const uint32_t n = audioStreams + videoStreams;
    if (n == 0) return;
    summary.txRtt = static_cast<uint32_t>(rtt / n);
    summary.txJitter = static_cast<uint32_t>(jitter / n);
    summary.txLostPercent = static_cast<uint32_t>(static_cast<double>(audioFraction + videoFraction) / 2.56 / n);
    // Provisional: onStatisticsUpdated later replaces crtt with the adaptation's figure, while rtt
    // keeps this mean.
    bandwidth.crtt = summary.txRtt;
    bandwidth.rtt = summary.txRtt;
    bandwidth.txJitter = summary.txJitter;
    // Each kind is divided by its own count, so a call that sends only audio must not reach the
    // video division with 0 streams.
    if (audioStreams != 0) {
      bandwidth.audioTxLoss = static_cast<uint32_t>(static_cast<double>(audioFraction) / 2.56 / audioStreams);
    }
    if (videoStreams != 0) {
      bandwidth.videoTxLoss = static_cast<uint32_t>(static_cast<double>(videoFraction) / 2.56 / videoStreams);
    }
  }
};

// The three receive figures of a decoded video stream for the bandwidth
// manager: mean freeze, longest freeze and the freeze deviation.
void addDecoderFigures(const KZME::VideoDecoderStatistics& decoder, BandwidthStatistics& bandwidth) {
  // These are sums until averageDecoderFigures has run. The longest freeze is summed like the
  // other two, so streams with 200 and 400 end up as 300.
  bandwidth.videoRxFigure1 += decoder.averageFreeze;
  bandwidth.videoRxFigure2 += static_cast<uint32_t>(decoder.maxFreezeTime);
  bandwidth.videoRxFigure3 += decoder.freezeStdVar;
}

// The count must equal the number of addDecoderFigures calls made on this record. With 0 streams
// there is nothing to divide and the figures stay as they are.
void averageDecoderFigures(uint32_t streams, BandwidthStatistics& bandwidth) {
  if (streams == 0) return;
  bandwidth.videoRxFigure1 /= streams;
  bandwidth.videoRxFigure2 /= streams;
  bandwidth.videoRxFigure3 /= streams;
}

}  // namespace

// Collects in one of two modes, lets the adaptation work on the summary, then completes the
// bandwidth record with the adaptation's results before passing it on. The collecting step must
// come first, since the later consumers read the two records it fills. A null pointer leaves the
// previous records in place.
void AVSessionManager::onStatisticsUpdated(const CollectedStatistics* statistics) {
  if (!statistics) return;
  // The collecting methods hold references to entries inside this copy, so it has to live until
  // they return.
  const CollectedStatistics snapshot = *statistics;
  CallStatsSummary summary;
  BandwidthStatistics bandwidth;
  uint32_t dbaFigure1 = 0;
  uint64_t dbaFigure2 = 0;
  if (!_enableNewRtp) {
    collectClassicStatistics(snapshot, summary, bandwidth);
    // The handler is fed before its two figures are read, so that they can take this sample into
    // account.
    _dbaHandler.onReceiveStatistics(summary);
    dbaFigure1 = _dbaHandler.getLastCrtt();
    dbaFigure2 = _dbaHandler.getLastQt();
  } else {
    collectNewRtpStatistics(snapshot, summary, bandwidth);
    // In this mode a single session, the first in the map, runs the adaptation for the whole call.
    // Without any session both figures stay 0 and the handler is not fed.
    if (!_avSessions.empty()) {
      AVSession* first = _avSessions.begin()->second.get();
      // The timer step gets the new sample before the status is read back. The handler then
      // receives summary and status from the same round.
      first->dbaTimer(dbaInputOf(summary, KZPLAT::currentTimeMs()));
      DBAStatusEx status;
      first->getDbaStats(&status);
      dbaFigure1 = status.status.crtt;
      dbaFigure2 = status.status.qt;
      _dbaHandler.onReceiveStatistics(summary, status);
    }
  }
  bandwidth.qt = dbaFigure2;
  bandwidth.downLinkProtectCeilingRate = _dbaConfig.maxDownlink;
  bandwidth.upLinkProtectCeilingRate = _dbaConfig.maxActualUplink;
  // Has to follow the collecting step, where applyMeans writes the plain mean round trip into the
  // same field.
  bandwidth.crtt = dbaFigure1;
  _bandwidthManager.onStatistics(bandwidth);
  // The indicator is optional. It reads the summary only, so the adaptation's figures do not reach
  // it from here.
  if (_networkIndicator) {
    _networkIndicator->updateNetworkStatistics(summary.rxJitter, summary.txJitter, summary.txLostPercent,
                                               summary.rxLost, summary.rxPackets);
  }
  // Kept after the hand-overs, so the stored pair changes only once this sample has been passed
  // on.
  _lastSummary = summary;
  _lastBandwidthStats = bandwidth;
}

// Builds the records from the streams of each session with an active chain. Received packets,
// bytes and queue figures take a detour through _receiveTotals, send means through CallSendSums,
// and video loss through a per-session estimator. The remaining counters are added straight into
// the records, which the caller must therefore pass in fresh.
void AVSessionManager::collectClassicStatistics(const CollectedStatistics& statistics, CallStatsSummary& s,
                                                BandwidthStatistics& bw) {
  uint64_t transportPackets = 0;
  uint64_t videoPackets = 0;
  uint32_t audioCandidate = 0;
  uint32_t videoCandidate = 0;
  uint64_t rxJitterSum = 0;
  uint32_t audioRecvStreams = 0;
  uint32_t videoRecvStreams = 0;
  CallSendSums send;
  // Opens the round of add calls below. It is closed by end before the totals are read.
  _receiveTotals.begin();

  for (auto& item : _avSessions) {
    const int32_t sid = item.first;
    AVSession& session = *item.second;
    const SessionStatisticsCache& entry = statsEntryOf(statistics, sid);
    // Added before the check below, so a session without an active chain still contributes its
    // transport packets to _curTPkt, though none of its streams.
    transportPackets += entry.packetCount;
    if (!session.hasActiveProcChain()) continue;

    bool first = true;
    for (const auto& stream : entry.audioRxStreams) {
      const KZME::RTPStreamStatistics& rtp = stream.second.rtp;
      rxJitterSum += rtp.r_jitter;
      s.rxBytesProbe += static_cast<uint32_t>(rtp.r_bytesProbe);
      s.rxPacketsProbe += static_cast<uint32_t>(rtp.r_packetsProbe);
      bw.audioRxBytes += rtp.r_bytes;
      bw.audioRxLost += rtp.r_lostPackets;
      bw.audioRxPackets += rtp.r_packets;
      // The adaptation's received rate comes from the bytes: every received
      // stream's, as the new-RTP mode counts them (the private-transport
      // byte figure is never filled on this path, and the adaptation would
      // never leave its start phase).
      _receiveTotals.add(ReceiveTotals::key(sid, false, stream.first),
                         {rtp.r_packets, rtp.r_lostPackets, rtp.r_bytes, 0, rtp.r_totalQueueTime,
                          rtp.r_totalQueueCount});
      // Only the first stream in map order supplies the candidate, and a later active session with
      // audio streams replaces an earlier one's.
      if (first) {
        audioCandidate = static_cast<uint32_t>(rtp.r_packetsExtra);
        first = false;
      }
      ++audioRecvStreams;
    }

    // Declared inside the loop because the estimator needs this session's own sums. Carried over,
    // they would mix in the previous session's packets.
    uint64_t lost = 0, packets = 0, fecLost = 0, fecPackets = 0;
    first = true;
    for (const auto& stream : entry.videoRxStreams) {
      const KZME::RTPStreamStatistics& rtp = stream.second.rtp;
      lost += rtp.r_lostPackets;
      packets += rtp.r_packets;
      fecLost += rtp.r_fecPkgLostNum;
      fecPackets += rtp.r_fecPkgNum;
      s.rxRetransBytes += rtp.r_totalRetransBytes;
      s.rxPr0 += rtp.r_totalPr0;
      s.rxBytesProbe += static_cast<uint32_t>(rtp.r_bytesProbe);
      s.rxPacketsProbe += static_cast<uint32_t>(rtp.r_packetsProbe);
      s.rxFecPackets += rtp.r_fecPkgNum;
      s.rxFecLost += rtp.r_fecPkgLostNum;
      // Loss comes from the session's estimate below.
      _receiveTotals.add(ReceiveTotals::key(sid, true, stream.first),
                         {rtp.r_packets, 0, rtp.r_bytes, rtp.r_totalRetrans, rtp.r_totalQueueTime,
                          rtp.r_totalQueueCount});
      // Feeds the freeze watch whose deltas updateSessionStatistics takes and whose list
      // handleCDRGen puts into the final record.
      _videoFreeze.updateFrameTime(stream.second.decoder.csrc, stream.second.decoder.lastGoodFrameTS);
      ++videoRecvStreams;
      addDecoderFigures(stream.second.decoder, bw);
      if (first) {
        videoCandidate = static_cast<uint32_t>(rtp.r_packetsExtra);
        first = false;
      }
    }
    // The estimator is found by sid, and the subscript creates one on the first update of a new
    // session. Its result goes into both records in place of the plain lost count.
    const uint64_t estimate = _lossEstimators[sid].update(lost, packets, fecLost, fecPackets);
    s.rxLost += estimate;
    bw.videoRxLost += estimate;
    bw.videoRxPackets += packets;
    videoPackets += packets;

    // Assigned and not added: with several active sessions the last one visited sets the figure.
    s.txAudioBandwidth = _bandwidthManager.getAudioSendBandwidth(sid);
    for (const auto& stream : entry.audioTxStreams) {
      const KZME::RTPStreamStatistics& rtp = stream.second.rtp;
      send.add(rtp, false);
      s.txBytes += rtp.s_bytes;
      s.txPackets += rtp.s_packets;
      s.txTotalBytes += rtp.s_bytes;
      s.txBytesProbe += rtp.s_bytesProbe;
    }
    // Chooses what the video streams add to txTotalBytes. With s_bytes of 1000 and 2000 and a
    // first stream whose s_fecBytes is 3500, 3500 is added; if that first figure is 0, the plain
    // sum 3000 is added below.
    uint64_t firstExtra = 0;
    uint64_t videoBytes = 0;
    first = true;
    for (const auto& stream : entry.videoTxStreams) {
      const KZME::RTPStreamStatistics& rtp = stream.second.rtp;
      send.add(rtp, true);
      s.txRetransBytes += rtp.s_retrans_bytes;
      s.txRetransPackets += rtp.s_retrans_packets;
      s.txBytes += rtp.s_bytes;
      s.txPackets += rtp.s_packets;
      s.txBytesProbe += rtp.s_bytesProbe;
      if (first) {
        s.txTotalBytes += rtp.s_fecBytes;
        firstExtra = rtp.s_fecBytes;
        first = false;
      }
      videoBytes += rtp.s_bytes;
    }
    if (firstExtra == 0) s.txTotalBytes += videoBytes;
  }

  _receiveTotals.end();
  const ReceiveTotals::Counters& received = _receiveTotals.totals();
  s.rxPackets += received.packets;
  // Brings in audio loss only. The video streams were entered with a loss of 0, so the estimates
  // already in rxLost are not counted twice.
  s.rxLost += received.lost;
  s.rxBytes += received.bytes;
  s.rxRetrans += received.retrans;
  s.rxQueueTime += received.queueTime;
  s.rxExtraD += received.queueCount;

  // One mean over every active session's streams: per-session means summed
  // over two sending sessions were twice too large.
  if (audioRecvStreams != 0) s.rxJitter = static_cast<uint32_t>(rxJitterSum / audioRecvStreams);
  send.applyMeans(s, bw);
  // The video candidate steps in when no audio stream gave a figure or the figure was 0.
  s.rxExtraA = audioCandidate != 0 ? audioCandidate : videoCandidate;
  // The counters are unsigned, so a total that dropped, for instance because a session left, must
  // give 0 and not wrap. After 1000 packets a total of 1250 gives 250, and a total of 900 gives 0.
  // _totalPkt may be replaced only after this line.
  s.rxVideoPacketsDelta = videoPackets > _totalPkt ? videoPackets - _totalPkt : 0;
  // Needs the final rxPackets, so it comes after the receive totals were added.
  _curTPkt = s.rxPackets + transportPackets;
  _totalPkt = videoPackets;
  averageDecoderFigures(videoRecvStreams, bw);
}

// Takes the byte, packet and loss counters from the two call-wide RTP records, with loss as
// counted there and no estimator. The sessions supply only what those records are not used for:
// decoder figures, send means, transport packets and the audio send bandwidth.
void AVSessionManager::collectNewRtpStatistics(const CollectedStatistics& statistics, CallStatsSummary& s,
                                               BandwidthStatistics& bw) {
  const KZME::RTPStreamStatistics& audio = statistics.audioRtp;
  s.rxBytes += audio.r_bytes;
  s.rxExtraA += static_cast<uint32_t>(audio.r_packetsExtra);
  s.rxPackets += audio.r_packets;
  s.rxLost += audio.r_lostPackets;
  s.rxPacketsProbe += static_cast<uint32_t>(audio.r_packetsProbe);
  s.rxBytesProbe += static_cast<uint32_t>(audio.r_bytesProbe);
  // Jitter comes from the audio record alone, as in the classic mode, where only audio streams
  // enter the mean.
  s.rxJitter += audio.r_jitter;
  s.rxQueueTime += audio.r_totalQueueTime;
  s.rxExtraD += audio.r_totalQueueCount;
  bw.audioRxBytes += audio.r_bytes;
  bw.audioRxLost += audio.r_lostPackets;
  bw.audioRxPackets += audio.r_packets;

  const KZME::RTPStreamStatistics& video = statistics.videoRtp;
  s.rxBytes += video.r_bytes;
  s.rxPackets += video.r_packets;
  s.rxLost += video.r_lostPackets;
  s.rxPacketsProbe += static_cast<uint32_t>(video.r_packetsProbe);
  s.rxBytesProbe += static_cast<uint32_t>(video.r_bytesProbe);
  s.rxRetrans += video.r_totalRetrans;
  s.rxRetransBytes += video.r_totalRetransBytes;
  s.rxPr0 += video.r_totalPr0;
  s.rxQueueTime += video.r_totalQueueTime;
  s.rxExtraD += video.r_totalQueueCount;
  s.rxFecPackets += video.r_fecPkgNum;
  s.rxFecLost += video.r_fecPkgLostNum;
  bw.videoRxLost += video.r_lostPackets;
  bw.videoRxPackets += video.r_packets;

  uint64_t transportPackets = 0;
  uint32_t videoRecvStreams = 0;
  CallSendSums send;
  // No byte or stream packet counters are added in this loop, since the call-wide records already
  // cover them and they would count twice.
  for (auto& item : _avSessions) {
    const SessionStatisticsCache& entry = statsEntryOf(statistics, item.first);
    transportPackets += entry.packetCount;
    if (!item.second->hasActiveProcChain()) continue;
    for (const auto& stream : entry.videoRxStreams) {
      _videoFreeze.updateFrameTime(stream.second.decoder.csrc, stream.second.decoder.lastGoodFrameTS);
      addDecoderFigures(stream.second.decoder, bw);
      ++videoRecvStreams;
    }
    for (const auto& stream : entry.audioTxStreams) send.add(stream.second.rtp, false);
    for (const auto& stream : entry.videoTxStreams) send.add(stream.second.rtp, true);
    s.txAudioBandwidth = _bandwidthManager.getAudioSendBandwidth(item.first);
  }

  s.txBytes += audio.s_bytes;
  s.txTotalBytes += audio.s_bytes;
  s.txPackets += audio.s_packets;
  s.txBytesProbe += audio.s_bytesProbe;
  s.txRetransBytes += video.s_retrans_bytes;
  s.txRetransPackets += video.s_retrans_packets;
  s.txBytes += video.s_bytes;
  s.txPackets += video.s_packets;
  s.txBytesProbe += video.s_bytesProbe;
  // The same choice as in the classic mode, made on the call-wide record: s_fecBytes when it is
  // not 0, otherwise s_bytes.
  s.txTotalBytes += video.s_fecBytes != 0 ? video.s_fecBytes : video.s_bytes;

  send.applyMeans(s, bw);
  _curTPkt = s.rxPackets + transportPackets;
  // Compared with the previous total before that total is replaced, and held at 0 when the counter
  // went back.
  s.rxVideoPacketsDelta = video.r_packets > _totalPkt ? video.r_packets - _totalPkt : 0;
  _totalPkt = video.r_packets;
  averageDecoderFigures(videoRecvStreams, bw);
}

// Builds one set of call-wide figures and gives it to every session together with the statistics.
// A null pointer changes nothing, so a pending layout change stays pending.
void AVSessionManager::updateSessionStatistics(const CollectedStatistics* statistics, double contentRatio,
                                               double peopleRatio) {
  if (!statistics) return;
  // On hold both ratios are -1, whatever the caller passed, and the figures below carry that value
  // on.
  _cvrxRatio = _isOnHold ? -1 : contentRatio;
  _pvrxRatio = _isOnHold ? -1 : peopleRatio;
  // Cleared first, so a maximum from the previous update cannot remain if the call below leaves
  // one unwritten.
  _freezeSummary[0] = 0;
  _freezeSummary[1] = 0;
  _videoFreeze.takeMaxFreezeDeltas(&_freezeSummary[0], &_freezeSummary[1]);
  MediaStatisticsSnapshot figures;
  for (const auto& channel : _bwFigures) {
    const BandwidthFigures& bw = channel.second;
    figures.sendBandwidth[channel.first] = {bw.sendCodec, bw.sendPayload, bw.sendTotal,
                                            bw.recvCodec, bw.recvPayload, bw.recvTotal};
  }
  figures.vupOneHop = _atxAddressHistory;
  figures.peopleRxPxRatio = _pvrxRatio;
  figures.contentRxPxRatio = _cvrxRatio;
  figures.maxLayoutFreezeTime = _freezeSummary[0];
  figures.maxOtherFreezeTime = _freezeSummary[1];
  figures.upTotalBitrate = _sendBandwidth;
  figures.downTotalBitrate = _recvBandwidth;
  figures.downMinExpectedBw = _rxMinExpected;
  figures.downMaxExpectedBw = _downMaxExpectedBw;
  figures.upExpectedBw = _upMaxExpectedBw;
  for (auto& entry : _avSessions) {
    AVSession& session = *entry.second;
    // Session type 0 uses the first part map and any other type the second. The layout flag is
    // passed while still set, so all sessions see the same value.
    session.collectNetStatus(*statistics, figures, _layoutChanged != 0,
                             _partMap[session.getSessionType() != 0 ? 1 : 0]);
    session.onStatisticsUpdated(*statistics);
  }
  // Cleared after the loop and only from 1. Another nonzero value stays and is reported again on
  // the next update.
  if (_layoutChanged == 1) _layoutChanged = 0;
}

// Asks the report builder for a record of sessions 0 and 1 and posts it to the service.
void AVSessionManager::handleCDRGen(bool final) {
  KZPLAT::log(statsLogTag, KZPLAT::kLogInfo, "AVSessionManager_%d: handle CDRGEN", _callIndex);
  // The freeze list must be set before the report is built, or the final record would lack it.
  if (final) setCDRParam(CDRBuilder::kVideoFreezeField, _videoFreeze.buildFreezeList());
  std::shared_ptr<KZPLAT::GenericMap> record;
  editCDRReport().report(record, findAVSession(0), findAVSession(1), final);
  // The builder may leave the record null, and then no event is posted.
  if (!record) return;
  KZPLAT::Event event(kMsgCDRReport);
  event.args.setParam(kMsgCDRReport, record);
  _msgProcessor->post(event, nullptr);
}

}  // namespace KZSERVICE
