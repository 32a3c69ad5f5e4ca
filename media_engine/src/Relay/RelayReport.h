#pragma once

// The relay hosts' answer to an RTCP report of the client: one receiver
// report carrying what the RTP receiver counted per SSRC. The hosts send
// nothing of their own.

#include "media_engine/include/IRTCPSession.h"
#include "media_engine/src/Network/IPacketReceiveProcessor.h"

namespace KZRL {

// recvStatistics: the session's map as the notification gave it. Runs on
// the RTCP queue; waits for the receiver's status.
void sendRelayReceiverReport(KZNW::IRTCPSession* session, KZNW::IPacketReceiveProcessor* receiver,
                             const KZNW::RtpStatisticsMap& recvStatistics);

}  // namespace KZRL
