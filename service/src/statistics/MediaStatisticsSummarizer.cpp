#include "service/src/statistics/MediaStatisticsSummarizer.h"

#include <algorithm>

namespace KZSERVICE {
namespace {

constexpr uint32_t noPixelRatio = 101;
constexpr uint64_t maxLinkBw = 65535;

uint32_t pixelRatioPercent(double ratio) {
  if (ratio < 0) return noPixelRatio;
  const double percent = ratio * 100;
  if (percent >= noPixelRatio + 1) return 100;
  return static_cast<uint32_t>(percent) == noPixelRatio ? noPixelRatio : std::min<uint32_t>(percent, 100);
}

uint32_t linkKbps(uint64_t bitrate) { return static_cast<uint32_t>(std::min<uint64_t>(bitrate / 1024, maxLinkBw)); }

// A figure that does not fit in 16 bits once in kbit/s reads 0 rather than
// its wrapped low bits.
uint16_t expectedKbps(int64_t bitrate) {
  const int64_t kbps = bitrate >> 10;
  return kbps < 0 || kbps > 0xFFFF ? 0 : static_cast<uint16_t>(kbps);
}

}  // namespace

MediaStatisticsSummary MediaStatisticsSummarizer::update(const MediaStatisticsSnapshot& snapshot,
                                                         const std::vector<uint32_t>& targets) {
  (void)targets;
  ++_summary.index;
  _summary.isLastPiece = 1;
  _summary.pvrxPxRatio = pixelRatioPercent(snapshot.peopleRxPxRatio);
  _summary.cvrxPxRatio = pixelRatioPercent(snapshot.contentRxPxRatio);
  _summary.maxLayoutFreezeTime = static_cast<uint32_t>(snapshot.maxLayoutFreezeTime / 10);
  _summary.maxOtherFreezeTime = static_cast<uint32_t>(snapshot.maxOtherFreezeTime / 10);
  _summary.upLinkTotalBw = linkKbps(snapshot.upTotalBitrate);
  _summary.downLinkTotalBw = linkKbps(snapshot.downTotalBitrate);
  _summary.downMinExpectedBw = expectedKbps(snapshot.downMinExpectedBw);
  _summary.downMaxExpectedBw = expectedKbps(snapshot.downMaxExpectedBw);
  _summary.upExpectedBw = expectedKbps(snapshot.upExpectedBw);
  _previous = snapshot;
  return _summary;
}

}  // namespace KZSERVICE
