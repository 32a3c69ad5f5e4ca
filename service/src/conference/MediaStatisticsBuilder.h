#pragma once

#include <memory>

#include "service/src/statistics/MediaStatistics.h"
#include "service/src/statistics/MediaStatisticsSummarizer.h"

namespace KZSERVICE {

class ProcChainManager;

// The statistics side of an AV session: the call-long media statistics of
// the call record, the per-period quality summary, and the session's chains
// read through its processing-chain manager.
class MediaStatisticsBuilder {
 public:
  // manager is not owned and outlives the builder.
  explicit MediaStatisticsBuilder(ProcChainManager* manager)
      : _mediaStatistics(std::make_unique<MediaStatistics>(mediaStatisticsPeriodMs)),
        _summarizer(std::make_unique<MediaStatisticsSummarizer>()),
        _chainManager(manager) {}

  static constexpr int32_t mediaStatisticsPeriodMs = 2000;

 protected:
  std::unique_ptr<MediaStatistics> _mediaStatistics;
  std::unique_ptr<MediaStatisticsSummarizer> _summarizer;
  ProcChainManager* _chainManager;  // not owned
};

}  // namespace KZSERVICE
