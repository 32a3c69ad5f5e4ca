/*
 * Overlays the RTP receiver's per-SSRC status on a copy of the session's receive statistics and
 * sends the result with an empty send map.
 */
#include "media_engine/src/Relay/RelayReport.h"

#include "media_engine/src/Video/VideoRecvProcChain.h"

namespace KZRL {

void sendRelayReceiverReport(KZNW::IRTCPSession* session, KZNW::IPacketReceiveProcessor* receiver,
                             const KZNW::RtpStatisticsMap& recvStatistics) {
  if (!session || !receiver) return;
  KZNW::RtpStatisticsMap report = recvStatistics;
  std::vector<KZNW::PacketReceiveSessionStatus> status;
  receiver->getStatus(&status);
  // Indexing adds an entry for an SSRC the session's map lacks, so it is reported too.
  for (const KZNW::PacketReceiveSessionStatus& s : status) KZVF::copyVideoReceiveStatus(s, &report[s.ssrc]);
  session->sendReport(KZNW::RtpStatisticsMap(), report);
}

}  // namespace KZRL
