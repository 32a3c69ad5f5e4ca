/*
 * Builds the host's result by addition: one clear, then one merge per session, since merging
 * removes nothing from an earlier round.
 */
#include "service/src/layout/LayoutResultMerge.h"

namespace KZSERVICE {

// reason and delayReport2UI keep their old values; the caller sets them.
void clearMergedResult(SDKLayoutResult& merged, bool hasVideoContent) {
  merged.hasContent = false;
  merged.showContent = false;
  merged.participantsCount = 0;
  merged.participants.clear();
  merged.hasVideoContent = hasVideoContent;
}

void mergeSessionResult(SDKLayoutResult& merged, int sessionType, const SDKLayoutResult& session) {
  merged.showContent = merged.showContent || session.showContent;
  merged.hasContent = merged.hasContent || session.hasContent;
  if (sessionType == 1) {
    // Inserted at the front, so content leads whatever the session order; its participants are not
    // added to the count.
    merged.participants.insert(merged.participants.begin(), session.participants.begin(), session.participants.end());
  } else if (sessionType == 0) {
    merged.participantsCount += session.participantsCount;
    merged.participants.insert(merged.participants.end(), session.participants.begin(), session.participants.end());
  }
}

bool isFirstRequestingTile(const SDKLayoutResult& reported, const SDKLayoutResult& merged) {
  return reported.participants.empty() && merged.participants.size() == 1 &&
         merged.participants.front().layoutState == kLayoutStateRequesting;
}

}  // namespace KZSERVICE
