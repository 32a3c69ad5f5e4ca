/*
 * Turns cumulative media counters into figures for one statistics period by subtracting the sample
 * kept from the period before. The entry point runs the audio, video and network steps on one
 * long-lived summary, logs the receive counts the first two steps leave behind, and stores the new
 * counters as the next baseline only at the end. Streams are matched between samples by their map
 * key; one without an earlier sample has no difference to add. The halvings and the concealment
 * scale assume that calls come about two seconds apart.
 */
#include "service/src/statistics/MediaStatisticsSummarizer.h"

#include <algorithm>
#include <cmath>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace KZSERVICE {
namespace {

constexpr const char* summaryLogTag = "KZSRV";
// One above the highest real percentage, so it cannot be mistaken for a measured ratio.
constexpr uint32_t noPixelRatio = 101;
constexpr uint64_t maxLinkBw = 65535;
constexpr uint64_t maxPercent = 100;
// Delay figures are held at the top of a byte although the summary fields are 32 bits wide.
constexpr uint64_t maxDelayField = 255;
constexpr int64_t maxLipSync = 127;
// Concealed samples of one 2-second period at 48 kHz.
constexpr uint64_t concealSamplesPerPeriod = 96000;

// A negative ratio means there is none and gives 101. Otherwise the percentage is cut to a whole
// number and held at 100: 0.756 gives 75 and 1.5 gives 100. The test against 102 comes before the
// cast, so a huge ratio never reaches a conversion that uint32_t cannot hold.
uint32_t pixelRatioPercent(double ratio) {
  if (ratio < 0) return noPixelRatio;
  const double percent = ratio * 100;
  if (percent >= noPixelRatio + 1) return 100;
  return static_cast<uint32_t>(percent) == noPixelRatio ? noPixelRatio : std::min<uint32_t>(percent, 100);
}

// Counts 1024 bits to the kilobit and is capped before narrowing: 1024000 gives 1000, and anything
// from 65535 kbit/s up reads 65535.
uint32_t linkKbps(uint64_t bitrate) { return static_cast<uint32_t>(std::min<uint64_t>(bitrate / 1024, maxLinkBw)); }

// A figure that does not fit in 16 bits once in kbit/s reads 0 rather than
// its wrapped low bits.
uint16_t expectedKbps(int64_t bitrate) {
  // The shift keeps the sign, so a small negative input such as -1 becomes -1 rather than 0 and is
  // caught by the test below; 2048000 gives 2000.
  const int64_t kbps = bitrate >> 10;
  return kbps < 0 || kbps > 0xFFFF ? 0 : static_cast<uint16_t>(kbps);
}

// Only growth counts: a counter that went backwards contributes 0.
uint64_t grownBy(uint64_t current, uint64_t previous) { return current > previous ? current - previous : 0; }
// Keeps divisors away from zero when a counter did not move during the period.
uint64_t atLeastOne(uint64_t value) { return value ? value : 1; }
// The minimum is taken in 64 bits, before the cast; narrowing first would let a large value wrap
// into a small one that passes the limit.
uint32_t clampTo(uint64_t value, uint64_t limit) { return static_cast<uint32_t>(std::min(value, limit)); }

// 10 * log10(e / 2^30), or -90 for silence.
int8_t energyDb(double energy) {
  // An energy of 2^20 gives a ratio of about 0.00098, or -30.1 dB, which the integer cast cuts to
  // -30. The negated comparison also sends a NaN to -90, and it keeps zero away from the
  // logarithm.
  const double ratio = energy / static_cast<double>(uint64_t{1} << 30);
  if (!(ratio > 1e-9)) return -90;
  return static_cast<int8_t>(static_cast<int>(10 * std::log10(ratio)));
}

// Share of the lost packets in lost plus other, cut to a whole percent: 5 lost and 95 received
// give 5. An idle period gives 0 instead of dividing by zero.
uint64_t summaryLossPercent(uint64_t lost, uint64_t other) {
  const uint64_t all = lost + other;
  return all ? lost * 100 / all : 0;
}

// Finds the same stream in the sample of the period before, or null if it is new. The pointer
// refers into the stored sample, so it is good only until update() replaces that map.
template <class Map>
const typename Map::mapped_type* earlierSample(const Map& previous, typename Map::key_type id) {
  const auto it = previous.find(id);
  return it == previous.end() ? nullptr : &it->second;
}

// Adds up one medium's packet growth over its streams. Plain packets and FEC packets are kept
// apart because the loss is worked out for both and the worse one is reported.
struct PacketSums {
  uint64_t received = 0, lost = 0, fec = 0, fecLost = 0;
  bool empty() const { return !received && !lost && !fec && !fecLost; }
  void add(const KZME::RTPStreamStatistics& c, const KZME::RTPStreamStatistics& p) {
    received += grownBy(c.r_packets, p.r_packets);
    lost += grownBy(c.r_lostPackets, p.r_lostPackets);
    fec += grownBy(c.r_fecPkgNum, p.r_fecPkgNum);
    fecLost += grownBy(c.r_fecPkgLostNum, p.r_fecPkgLostNum);
  }
  // With 2 lost and 98 received, and 1 FEC packet lost against 9 counted, the two shares are 2 and
  // 10, so the result is 10.
  uint32_t lossPct() const {
    return clampTo(std::max(summaryLossPercent(lost, received), summaryLossPercent(fecLost, fec)), maxPercent);
  }
};

// Merges streams of equal size into one entry. The rate passed in is frames per period, so the
// mean over the streams is halved to get frames per second: 60 and 30 frames at one size sum to
// 90, which over two streams and two seconds reads 22. The undivided sum stays in the entry so
// that a further stream can be averaged in without rounding loss.
void addResolution(std::vector<MediaStatisticsSummary::Resolution>& list, uint32_t width, uint32_t height,
                   uint32_t rate) {
  for (MediaStatisticsSummary::Resolution& entry : list) {
    if (entry.width != width || entry.height != height) continue;
    ++entry.streamCount;
    entry.frameRateSum += rate;
    entry.frameRate = entry.frameRateSum / entry.streamCount / 2;
    return;
  }
  MediaStatisticsSummary::Resolution entry;
  entry.width = width;
  entry.height = height;
  entry.streamCount = 1;
  entry.frameRateSum = rate;
  entry.frameRate = rate / 2;
  list.push_back(entry);
}

}  // namespace

// The three steps compare against _previous, so the copies at the end must stay behind them; moved
// earlier, the differences would come out as zero. Only the six members that serve as baselines
// are copied, so a step that needs another earlier value must add its copy here. The summary is a
// member that outlives the call, which means a figure not rewritten in a period keeps its old
// value.
MediaStatisticsSummary MediaStatisticsSummarizer::update(const MediaStatisticsSnapshot& snapshot,
                                                         const std::vector<uint32_t>& targets) {
  ++_summary.index;
  _summary.isLastPiece = 1;
  updateAudio(snapshot, targets);
  updateVideo(snapshot);
  // Each period's packets, so that the receive loss of a whole call can be
  // weighed by them: the host's loss figure is one short interval every few
  // seconds, a sample too small to judge a lossy call's loss by.
  auto llu = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo,
              "mediaStatisitcs receive at=%llu audio lost=%llu received=%llu video lost=%llu received=%llu",
              llu(KZPLAT::currentTimeMs()), llu(_audioReceived.lost), llu(_audioReceived.received),
              llu(_videoReceived.lost), llu(_videoReceived.received));
  updateNetwork(snapshot);
  _previous.videoTxStreams = snapshot.videoTxStreams;
  _previous.videoRxStreams = snapshot.videoRxStreams;
  _previous.audioTxStreams = snapshot.audioTxStreams;
  _previous.audioRxStreams = snapshot.audioRxStreams;
  _previous.videoTxRtp = snapshot.videoTxRtp;
  _previous.audioTxRtp = snapshot.audioTxRtp;
  return _summary;
}

// Works out lip sync, receive delay, loss and concealment over the received streams, then the
// capture level and send delay from the first sent stream.
void MediaStatisticsSummarizer::updateAudio(const MediaStatisticsSnapshot& snapshot,
                                            const std::vector<uint32_t>& targets) {
  // Lip sync over every received video stream; a miss-sync of 1.27 s or
  // more would not fit the signed byte and is held at its top.
  _summary.lipSync = 0;
  if (!snapshot.videoRxStreams.empty()) {
    // Magnitudes are summed, so a stream that runs ahead cannot cancel one that lags. Averages of
    // 40 and -81 sum to 121; (121 + 1) / 2 is 61, and rounding to tens gives 6.
    int64_t sum = 0;
    for (const auto& stream : snapshot.videoRxStreams)
      sum += static_cast<int64_t>(std::fabs(stream.second.jitter.missSyncVector.getAverage()));
    const int64_t n = static_cast<int64_t>(snapshot.videoRxStreams.size());
    _summary.lipSync = static_cast<int8_t>(std::min(((sum + 1) / n + 5) / 10, maxLipSync));
  }

  KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo, "mediaStatisitcs arxMap size = %d lastarxmap = %d",
              static_cast<int>(snapshot.audioRxStreams.size()), static_cast<int>(_previous.audioRxStreams.size()));
  PacketSums packets;
  uint64_t delaySum = 0;
  uint64_t concealSum = 0;
  uint64_t compared = 0;
  for (const auto& entry : snapshot.audioRxStreams) {
    const KZME::AudioRxStreamStatistics& stream = entry.second;
    _summary.renderEnergy = energyDb(stream.output.outputEnergy.max());
    if (const auto* old = earlierSample(_previous.audioRxStreams, entry.first)) {
      // Mean delay of this stream over the period: a total that grew by 4000 over 100 measurements
      // gives 40. Both sides are raised to at least one, so an idle stream adds 1 and does not
      // divide by zero.
      delaySum += atLeastOne(grownBy(stream.output.totalDelayTime, old->output.totalDelayTime)) /
                  atLeastOne(grownBy(stream.output.totalDelayClcNum, old->output.totalDelayClcNum));
      packets.add(stream.rtp, old->rtp);
      const KZME::RTPStreamStatistics& c = stream.rtp;
      const KZME::RTPStreamStatistics& p = old->rtp;
      // The FEC counters are logged only when FEC packets arrived; the block changes no figure.
      if (grownBy(c.r_fecPkgNum, p.r_fecPkgNum)) {
        auto llu = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo, "r_fecPkgNum = %llu old r_fecPkgNum = %llu", llu(c.r_fecPkgNum),
                    llu(p.r_fecPkgNum));
        KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo, "r_fecClcNum = %llu old r_fecClcNum = %llu", llu(c.r_fecClcNum),
                    llu(p.r_fecClcNum));
        KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo, "r_fecRdtNum = %llu old r_fecRdtNum = %llu", llu(c.r_fecRdtNum),
                    llu(p.r_fecRdtNum));
        KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo, "r_fecLeftLost = %llu old r_fecLeftLost = %llu",
                    llu(c.r_fecLeftLost), llu(p.r_fecLeftLost));
        KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo, "r_fecPkgLostNum = %llu old r_fecPkgLostNum = %llu",
                    llu(c.r_fecPkgLostNum), llu(p.r_fecPkgLostNum));
      }
    }
    // The target list carries no end mark, so all of it is scanned.
    for (const KZME::AudioFlowControlProcChainStatistics& record : stream.flowControl.flowControl) {
      // The six low bits number a participant's streams, so clearing them leaves the id the target
      // list holds: 0x1047 becomes 0x1040.
      const uint32_t source = record.ssrc & ~uint32_t{0x3F};
      if (std::find(targets.begin(), targets.end(), source) == targets.end()) continue;
      const auto old = std::find_if(_lastFlowControl.begin(), _lastFlowControl.end(),
                                    [&record](const KZME::AudioFlowControlProcChainStatistics& r) {
                                      return r.ssrc == record.ssrc;
                                    });
      // A record without an earlier one has no baseline, and a smaller delayCount means the
      // counters restarted. Both are skipped, which also keeps the unsigned subtraction below from
      // wrapping.
      if (old == _lastFlowControl.end() || record.delayCount < old->delayCount) continue;
      const int64_t frames = static_cast<int64_t>(record.delayCount - old->delayCount);
      // Scales the concealment counters by decoded samples per delay count, divided by 127. If 10
      // counts went with 1270 decoded samples, the factor is 1 and 500 new concealed samples count
      // as 500. With no new counts the division is impossible and 0.5 is used.
      const float factor =
          frames ? static_cast<float>(static_cast<int64_t>(record.decodedSamples - old->decodedSamples)) / frames / 127
                 : 0.5f;
      // A negative product (a counter or the scale that went backwards)
      // counts 0 instead of converting to a huge unsigned value.
      for (auto member : {&KZME::AudioFlowControlProcChainStatistics::cngSamples,
                          &KZME::AudioFlowControlProcChainStatistics::concealedSamples,
                          &KZME::AudioFlowControlProcChainStatistics::expandedSamples}) {
        const float product = static_cast<float>(static_cast<int64_t>(record.*member - (*old).*member)) * factor;
        // Converting a float of 2^64 or more to a 64-bit integer is undefined in C++, so such a
        // product is replaced by the largest value.
        if (product > 0) concealSum += product < 0x1p64f ? static_cast<uint64_t>(product) : UINT64_MAX;
      }
      ++compared;
    }
    _lastFlowControl = stream.flowControl.flowControl;
  }
  // Taken before the fallback on the next line, because the log in update() must show only what
  // the receive streams counted.
  _audioReceived = {packets.lost, packets.received};
  // When the receive streams show no growth at all, the same counters of the send-side RTP record
  // are used for the loss.
  if (packets.empty()) packets.add(snapshot.audioTxRtp, _previous.audioTxRtp);

  const uint64_t streams = snapshot.audioRxStreams.size();
  if (streams) {
    _summary.audioRecvLost = packets.lossPct();
    KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo,
                "mediaStatisitcs r_totalNums = %d recv recvLost = %d r_packets = %d r_lostPackets = %d",
                static_cast<int>(streams), static_cast<int>(_summary.audioRecvLost), static_cast<int>(packets.received),
                static_cast<int>(packets.lost));
    // The sum is averaged over the compared records and set against the samples of one period:
    // 19200 from a single record give 20 percent, from two records 10.
    _summary.plcPct = compared ? clampTo(concealSum * 100 / compared / concealSamplesPerPeriod, maxPercent) : 0;
    // Stream means of 40 and 80 average to 60 and are reported as 6.
    _summary.audioRecvDelay = clampTo(delaySum / streams / 10, maxDelayField);
  } else {
    KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo, "mediaStatisitcs r_totalNums  = %d", 0);
    _summary.audioRecvLost = 0;
    _summary.plcPct = 0;
    _summary.audioRecvDelay = 0;
  }

  // Cleared first, so that a period without a sent stream, or with one that has no earlier sample,
  // does not repeat the last figures.
  _summary.captureEnergy = 0;
  _summary.audioSendDelay = 0;
  if (!snapshot.audioTxStreams.empty()) {
    const auto& first = *snapshot.audioTxStreams.begin();
    _summary.captureEnergy = energyDb(first.second.ec.inputEnergy.max());
    if (const auto* old = earlierSample(_previous.audioTxStreams, first.first)) {
      const KZME::RTPStreamStatistics& c = first.second.rtp;
      const KZME::RTPStreamStatistics& p = old->rtp;
      // The delay is averaged per packet, or per frame if no packet was counted, with one as the
      // last resort. For 100 packets, a delay growth of 150 gives 650 / 1000, so 0, and 700 gives
      // 1200 / 1000, so 1.
      uint64_t count = grownBy(c.s_packets, p.s_packets);
      if (!count) count = atLeastOne(grownBy(c.s_totalFrameNum, p.s_totalFrameNum));
      const uint64_t delay = grownBy(c.s_totalDelay, p.s_totalDelay);
      // The field counts 10 ms, to the nearest: a stage that sends each
      // frame as it comes (1-2 ms a packet) reads 0, as the measure says.
      _summary.audioSendDelay = clampTo((delay + 5 * count) / (10 * count), maxDelayField);
    }
  }
}

// The resolution lists are rebuilt from empty in each call, since addResolution() would otherwise
// merge into the entries of the period before. Receive figures come first, then the send side.
void MediaStatisticsSummarizer::updateVideo(const MediaStatisticsSnapshot& snapshot) {
  _summary.recvResolutions.clear();
  _summary.sendResolutions.clear();
  PacketSums packets;
  uint64_t delaySum = 0;
  uint64_t jitterSum = 0;
  for (const auto& entry : snapshot.videoRxStreams) {
    const KZME::VideoRxStreamStatistics& stream = entry.second;
    // A negative average is raised to 0 first, because converting a negative double to an unsigned
    // type is undefined.
    delaySum += static_cast<uint64_t>(std::max(stream.jitter.delayVector.getAverage(), 0.0));
    if (const auto* old = earlierSample(_previous.videoRxStreams, entry.first)) {
      packets.add(stream.rtp, old->rtp);
      // Mean queue time per queued item for this period. Only the divisor is raised to one, so a
      // stream that queued nothing adds 0.
      jitterSum += grownBy(stream.rtp.r_totalQueueTime, old->rtp.r_totalQueueTime) /
                   atLeastOne(grownBy(stream.rtp.r_totalQueueCount, old->rtp.r_totalQueueCount));
    }
  }
  for (const auto& entry : snapshot.videoRxStreams) {
    const KZME::VideoDecoderStatistics& d = entry.second.decoder;
    auto llu = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    uint64_t rate = 0;
    if (const auto* old = earlierSample(_previous.videoRxStreams, entry.first)) {
      const KZME::VideoDecoderStatistics& o = old->decoder;
      // Frames decoded in the period, summed over the three counters. A rate below 2 or above 120
      // is logged with the raw counters but still used.
      rate = grownBy(d.p0Count, o.p0Count) + grownBy(d.p1Count, o.p1Count) + grownBy(d.p2Count, o.p2Count);
      if (rate < 2 || rate > 120) {
        KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo, "mediaStatisitcs iter p0 = %llu p1 = %llu", llu(d.p0Count),
                    llu(d.p1Count));
        KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo, "mediaStatisitcs iterold p0 = %llu p1 = %llu", llu(o.p0Count),
                    llu(o.p1Count));
      }
    } else {
      // A new stream offers only totals since its start, not a period's growth. Above 60 the p2
      // count is left out, and the remainder by 30 keeps the figure small: 10, 25 and 40 sum to
      // 75, drop to 35 and end as 5.
      rate = d.p0Count + d.p1Count + d.p2Count;
      if (rate > 60) {
        KZPLAT::log(summaryLogTag, KZPLAT::kLogInfo, "mediaStatisitcs iter p0 = %llu p1 = %llu p2 = %llu",
                    llu(d.p0Count), llu(d.p1Count), llu(d.p2Count));
        rate = d.p0Count + d.p1Count;
      }
      rate %= 30;
    }
    // Sixty frames a period, or 30 a second once addResolution() halves it, is the most a stream
    // can contribute.
    rate = std::min<uint64_t>(rate, 60);
    // A stream whose decoder reports no size yet has no resolution to be listed under.
    if (d.width && d.height) addResolution(_summary.recvResolutions, d.width, d.height, static_cast<uint32_t>(rate));
  }
  _videoReceived = {packets.lost, packets.received};
  if (packets.empty()) packets.add(snapshot.videoTxRtp, _previous.videoTxRtp);

  const uint64_t streams = snapshot.videoRxStreams.size();
  if (streams) {
    _summary.videoRecvLost = packets.lossPct();
    _summary.videoRecvDelay = clampTo(delaySum / streams / 10, maxDelayField);
    // The jitter sum holds only streams that were also in the last sample, so it is divided by
    // that sample's size, or by one if it was empty. A sum of 50 over two gives 25, rounded to 3.
    const uint64_t n = atLeastOne(_previous.videoRxStreams.size());
    _summary.recvJitter = clampTo((jitterSum / n + 5) / 10, maxDelayField);
  } else {
    _summary.videoRecvLost = 0;
    _summary.videoRecvDelay = 0;
    _summary.recvJitter = 0;
  }
  _summary.pvrxPxRatio = pixelRatioPercent(snapshot.peopleRxPxRatio);
  _summary.cvrxPxRatio = pixelRatioPercent(snapshot.contentRxPxRatio);

  uint64_t sendDelaySum = 0;
  uint64_t counted = 0;
  uint64_t frames = 0;
  for (const auto& entry : snapshot.videoTxStreams) {
    const KZME::VideoTxStreamStatistics& stream = entry.second;
    if (const auto* old = earlierSample(_previous.videoTxStreams, entry.first)) {
      frames = atLeastOne(grownBy(stream.rtp.s_totalFrameNum, old->rtp.s_totalFrameNum));
      // Only streams whose delay total grew enter the mean, so idle ones do not pull it down. A
      // growth of 1800 over 60 frames gives 30; if no other stream counted, the field reads 3.
      if (stream.rtp.s_totalDelay > old->rtp.s_totalDelay) {
        sendDelaySum += (stream.rtp.s_totalDelay - old->rtp.s_totalDelay) / frames;
        ++counted;
      }
    }
    const uint32_t rate = static_cast<uint32_t>(std::min<uint64_t>(frames, 60));
    if (stream.encoder.width && stream.encoder.height)
      addResolution(_summary.sendResolutions, stream.encoder.width, stream.encoder.height, rate);
  }
  _summary.videoSendDelay = counted ? clampTo(sendDelaySum / counted / 10, maxDelayField) : 0;
  _summary.maxLayoutFreezeTime = clampTo(snapshot.maxLayoutFreezeTime / 10, UINT32_MAX);
  _summary.maxOtherFreezeTime = clampTo(snapshot.maxOtherFreezeTime / 10, UINT32_MAX);
}

void MediaStatisticsSummarizer::updateNetwork(const MediaStatisticsSnapshot& snapshot) {
  // Sums the byte growth of streams known from the last sample; a new stream's total would pass a
  // longer history off as one period. 256000 bytes are 2000 kbit, which over two seconds read
  // 1000. The lambda is generic because the audio and video maps differ in type.
  auto downKbps = [](const auto& streams, const auto& previous) {
    uint64_t bytes = 0;
    for (const auto& entry : streams)
      if (const auto* old = earlierSample(previous, entry.first)) bytes += grownBy(entry.second.rtp.r_bytes, old->rtp.r_bytes);
    return clampTo(bytes * 8 / 1024 / 2, maxLinkBw);
  };
  _summary.vidoeDownLinkBw = downKbps(snapshot.videoRxStreams, _previous.videoRxStreams);
  _summary.audioDownLinkBw = downKbps(snapshot.audioRxStreams, _previous.audioRxStreams);
  // These inputs are bitrates already, so they need a unit change but no earlier sample. Too large
  // a total is held at the cap, while the expected figures below read 0 in that case.
  _summary.upLinkTotalBw = linkKbps(snapshot.upTotalBitrate);
  _summary.downLinkTotalBw = linkKbps(snapshot.downTotalBitrate);
  _summary.downMinExpectedBw = expectedKbps(snapshot.downMinExpectedBw);
  _summary.downMaxExpectedBw = expectedKbps(snapshot.downMaxExpectedBw);
  _summary.upExpectedBw = expectedKbps(snapshot.upExpectedBw);
}

}  // namespace KZSERVICE
