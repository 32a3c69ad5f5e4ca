/*
 * Feeds each media snapshot to three dictionaries and gathers their maps into one report. An
 * update runs the dictionaries first and keeps the snapshot afterwards, because they measure
 * growth against the one before. Writing a report resets the dictionaries but not the kept
 * snapshot, so the next report continues from the same counters.
 */
#include "service/src/statistics/MediaStatistics.h"

namespace KZSERVICE {

namespace {
constexpr int32_t defaultStatisticsPeriodMs = 2000;
}

MediaStatistics::MediaStatistics(int32_t periodMs) : _periodMs(periodMs ? periodMs : defaultStatisticsPeriodMs) {
  _dicts.push_back(new NetworkDict(this));
  _dicts.push_back(new AudioDict(this));
  _dicts.push_back(new VideoDict(this));
}

MediaStatistics::~MediaStatistics() {
  for (BaseDict* dict : _dicts) delete dict;
}

void MediaStatistics::update(const MediaStatisticsSnapshot& snapshot) {
  ++_updates;
  for (BaseDict* dict : _dicts) dict->update(snapshot);
  // Copied only after the loop: if it were done before, the differences taken against previous()
  // would come out as 0.
  _previous.videoRxStreams = snapshot.videoRxStreams;
  _previous.audioRxStreams = snapshot.audioRxStreams;
  _previous.videoTxStreams = snapshot.videoTxStreams;
  _previous.audioTxStreams = snapshot.audioTxStreams;
  _previous.videoTxRtp = snapshot.videoTxRtp;
  _previous.audioTxRtp = snapshot.audioTxRtp;
}

void MediaStatistics::setTarget(const std::vector<SDKLayoutElement>& targets) {
  if (targets.empty()) return;
  const SDKLayoutElement* target = &targets.front();
  for (const SDKLayoutElement& cell : targets) {
    if (_following && cell.pid == _followed) target = &cell;
  }
  _following = true;
  _followed = target->pid;
  for (BaseDict* dict : _dicts) dict->setTarget(*target);
}

void MediaStatistics::toMap(KZPLAT::GenericMap& out) {
  out.clear();
  out.setInteger("timer", _periodMs);
  for (BaseDict* dict : _dicts) {
    dict->buildMap();
    out.setObject(dict->name(), dict->map());
    dict->reset();
  }
}

}  // namespace KZSERVICE
