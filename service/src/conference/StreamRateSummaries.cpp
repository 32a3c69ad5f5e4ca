/*
 * Forms per-stream rates from counters that only make sense as differences between two calls. An
 * update looks up a stream's earlier record by session id and SSRC, divides the growth by the time
 * since the last call, and puts received streams into the snapshot and sent ones into a separate
 * map. It then keeps the present records as the base of the next call, so the passes have to go to
 * one object in time order.
 */
#include "service/src/conference/StreamRateSummaries.h"

#include <cstdlib>

namespace KZSERVICE {

namespace {

// A counter that went back (a restarted stage) gives no rate.
uint64_t streamCounterGrowth(uint64_t current, uint64_t previous) {
  return current > previous ? current - previous : 0;
}

uint32_t streamPerSecond(uint64_t current, uint64_t previous, uint64_t intervalMs) {
  // A zero interval is caught before the division. With 1000000 bits of growth in 500 ms the
  // result is 1000000 * 1000 / 500 = 2000000 per second; multiplying first keeps the precision
  // that integer division would drop.
  if (intervalMs == 0) return 0;
  return static_cast<uint32_t>(streamCounterGrowth(current, previous) * 1000u / intervalMs);
}

float streamFrameRate(uint64_t current, uint64_t previous, uint64_t intervalMs) {
  if (intervalMs == 0) return 0.0f;
  // Computed in double so that fractions survive: 59 frames in 2000 ms give 29.5.
  return static_cast<float>(static_cast<double>(streamCounterGrowth(current, previous)) * 1000.0 /
                            static_cast<double>(intervalMs));
}

template <typename Record>
const Record* streamBefore(const std::map<uint32_t, Record>* previous, uint32_t ssrc) {
  // A session that was not in the previous pass has no map to search, which callers treat like an
  // unknown SSRC.
  if (previous == nullptr) return nullptr;
  const auto it = previous->find(ssrc);
  return it == previous->end() ? nullptr : &it->second;
}

}  // namespace

void StreamRateSummaries::update(const CollectedStatistics& statistics, uint64_t nowMs, StatisticsSnapshot* snapshot,
                                 VideoTxStatistics* sent) {
  // A clock that stands still or goes back gives 0 rather than a wrapped unsigned difference.
  const uint64_t interval = nowMs > _previousMs ? nowMs - _previousMs : 0;
  std::map<std::string, SessionRecords> current;
  for (const auto& [sid, cache] : statistics.sessionCache) {
    const auto before = _previous.find(sid);
    const SessionRecords* old = before == _previous.end() ? nullptr : &before->second;

    StatisticsSnapshot::SessionVideoRx& rx = snapshot->videoRx[sid];
    rx.bySsrc = cache.videoRxStreams;
    rx.streams.reserve(cache.videoRxStreams.size());
    for (const auto& [ssrc, stream] : cache.videoRxStreams) {
      VideoRxStreamSummary summary;
      summary.ssrc = ssrc;
      summary.delay = stream.rtp.r_delayAverage;
      if (const auto* p = streamBefore(old ? &old->videoRx : nullptr, ssrc)) {
        summary.frameRate = streamFrameRate(stream.decoder.outputCount, p->decoder.outputCount, interval);
        summary.bitrate = streamPerSecond(stream.rtp.r_bytes * 8u, p->rtp.r_bytes * 8u, interval);
      }
      rx.streams.push_back(summary);
    }

    // The sent streams are keyed by the numeric session id.
    char* end = nullptr;
    const unsigned long id = std::strtoul(sid.c_str(), &end, 10);
    // The whole id has to be a number: "12a" stops at the "a" and is skipped. An empty id is
    // tested separately because it would also end at the terminator and pass as 0.
    if (!sid.empty() && *end == '\0') {
      std::vector<VideoTxStreamSummary>& streams = (*sent)[static_cast<uint32_t>(id)];
      for (const auto& [ssrc, stream] : cache.videoTxStreams) {
        VideoTxStreamSummary summary;
        summary.ssrc = ssrc;
        if (const auto* p = streamBefore(old ? &old->videoTx : nullptr, ssrc)) {
          // These four are plain counts for the interval, not divided by time.
          summary.keyFrames = streamCounterGrowth(stream.encoder.idrCount, p->encoder.idrCount);
          summary.layerFrames[0] = streamCounterGrowth(stream.encoder.p0Count, p->encoder.p0Count);
          summary.layerFrames[1] = streamCounterGrowth(stream.encoder.p1Count, p->encoder.p1Count);
          summary.layerFrames[2] = streamCounterGrowth(stream.encoder.p2Count, p->encoder.p2Count);
          summary.captureFrameRate =
              streamFrameRate(stream.capture.processCount, p->capture.processCount, interval);
          summary.encodeFrameRate =
              streamFrameRate(stream.encoder.processCount, p->encoder.processCount, interval);
          summary.encodeBitrate = streamPerSecond(stream.encoder.totalBytes * 8u, p->encoder.totalBytes * 8u, interval);
          summary.rtpBitrate = streamPerSecond(stream.rtp.s_bytes * 8u, p->rtp.s_bytes * 8u, interval);
        }
        streams.push_back(summary);
      }
    }
    current[sid] = SessionRecords{cache.videoTxStreams, cache.videoRxStreams};
  }
  // Replaced only after the loop, since old points into the previous map. A session absent from
  // this pass is dropped and starts without rates when it returns.
  _previous = std::move(current);
  _previousMs = nowMs;
}

}  // namespace KZSERVICE
