#pragma once

#include <memory>

#include "kzplat/src/GenericMap.h"
#include "service/src/statistics/CDRBuilder.h"

namespace KZSERVICE {

class MediaStatisticsBuilder;

// Turns a call's record into the JSON call record that "kMsgCDRReport"
// carries. So far it writes the last-piece flag and the video-freeze list;
// the call-record work adds the remaining keys and the sessions' media
// statistics. On "KZSRV_PROC".
class CDRReport {
 public:
  // people and content may be null (session missing). out stays empty when
  // there is nothing to report.
  static void report(std::shared_ptr<KZPLAT::GenericMap>& out, const CDRBuilder& record,
                     MediaStatisticsBuilder* people, MediaStatisticsBuilder* content, bool lastPiece) {
    (void)people, (void)content;
    auto map = std::make_shared<KZPLAT::GenericMap>();
    map->setBoolean("last_piece", lastPiece);
    map->setObjectArray("video_freeze", record.videoFreezeList());
    out = std::move(map);
  }
};

}  // namespace KZSERVICE
