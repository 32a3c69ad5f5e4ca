#pragma once

// The merged host result of a layout front, shared by both generations: the
// sessions' SDK results in one, and the wait for the first stream.
// "KZSRV_PROC" only.

#include "service/src/common/KZServiceType.h"

namespace KZSERVICE {

// The merged result starts over from the call's content state.
void clearMergedResult(SDKLayoutResult& merged, bool hasVideoContent);

// Adds one session's result: content tiles in front, people tiles behind
// with their count; other session types add only their content flags.
void mergeSessionResult(SDKLayoutResult& merged, int sessionType, const SDKLayoutResult& session);

// Nothing was reported yet and the merged result is one tile still waiting
// for its stream: worth holding back for a moment.
bool isFirstRequestingTile(const SDKLayoutResult& reported, const SDKLayoutResult& merged);

}  // namespace KZSERVICE
