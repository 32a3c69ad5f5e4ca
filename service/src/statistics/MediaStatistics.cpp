#include "service/src/statistics/MediaStatistics.h"

namespace KZSERVICE {

namespace {
constexpr int32_t defaultStatisticsPeriodMs = 2000;
}

MediaStatistics::MediaStatistics(int32_t periodMs) : _periodMs(periodMs ? periodMs : defaultStatisticsPeriodMs) {}

void MediaStatistics::update(const MediaStatisticsSnapshot& snapshot) {
  ++_updates;
  _previous = snapshot;
}

void MediaStatistics::toMap(KZPLAT::GenericMap& out) {
  out.clear();
  out.setInteger("timer", _periodMs);
  for (const char* name : {"network", "audio", "video"}) out.setObject(name, KZPLAT::GenericMap());
}

}  // namespace KZSERVICE
