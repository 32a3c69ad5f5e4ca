#pragma once

namespace KZSERVICE {

class ProcChainManager;

// The statistics side of an AV session: reads the session's chains through
// its processing-chain manager. Only the link so far; the session
// statistics work adds the two media-statistics objects.
class MediaStatisticsBuilder {
 public:
  // manager is not owned and outlives the builder.
  explicit MediaStatisticsBuilder(ProcChainManager* manager) : _chainManager(manager) {}

 protected:
  ProcChainManager* _chainManager;  // not owned
};

}  // namespace KZSERVICE
