#pragma once

// The conference manager's content tasks, written against its public
// interface. Both run on "KZSRV_PROC".

#include <cstdint>

#include "service/src/common/KZServiceType.h"

namespace KZSERVICE {

class ConferenceManager;
class KZMessageProcessor;

// Asks signalling to open the call's content channel. A call index that
// names no conference still settles the request: the content state idle
// with "SIG:430" (and a conference's default type, 4) is published, so the
// requester hears of it and the dual-stream gate opens again.
void conferenceDualStreamStart(ConferenceManager* manager, KZMessageProcessor* processor, int32_t callIndex,
                               DualStreamMode mode, bool enableAnnotation);
// Asks signalling to close the call's content channel.
void conferenceDualStreamStop(ConferenceManager* manager, int32_t callIndex, DualStreamMode mode);

}  // namespace KZSERVICE
