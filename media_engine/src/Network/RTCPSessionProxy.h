#pragma once

// What every user of an RTCP session holds: runs each call of the session on
// the process-wide RTCP work queue "rtcp_taskQueue", so that the session is
// single-threaded whatever thread its users are on. The waiting calls
// (resetStat, update, addObserver, removeObserver) have happened when they
// return; the sends and setUseTcp are queued. getRecvPacketCount and
// getSessionHandle answer at once. Any thread, except that the proxy must
// not be destroyed from inside one of its session's events.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kzplat/src/NoCopy.h"
#include "media_engine/include/IRTCPSession.h"

namespace KZNW {

class RTCPSession;

class RTCPSessionProxy : public IRTCPSession, public KZPLAT::NoCopy {
 public:
  // Makes the session, opens it on the RTCP work queue (on the caller's
  // thread when the queue does not run) and starts its statistics line
  // every 2000 ms.
  RTCPSessionProxy(const RTCPSessionParam& param, bool useSocks);
  // Destroys the session on the RTCP work queue, waiting for it: the session
  // leaves its socket first, so no datagram reaches it afterwards, then its
  // queued tasks and both timers go.
  ~RTCPSessionProxy() override;

  void resetStat() override;
  void update(const RTCPSessionParam& param) override;
  uint64_t getRecvPacketCount() override;
  void addObserver(IRTCPSessionObserver* observer) override;
  // Also drops every task still queued for the observer object.
  void removeObserver(IRTCPSessionObserver* observer) override;
  void sendReport(const RtpStatisticsMap& sendStatistics, const RtpStatisticsMap& recvStatistics) override;
  void sendNACKFeedback(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) override;
  void sendRetransReq(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) override;
  void sendTMMBRFeedback(uint32_t ssrc, uint32_t bitrate, uint16_t overhead) override;
  void sendFIRFeedback(const std::vector<uint32_t>& ssrcs) override;
  void sendARRFeedback(uint32_t mediaSsrc, uint8_t mainPkgLevel, uint8_t redundantPkgLevel, uint8_t count,
                       uint8_t maxRedundantNum, uint8_t ptimeLevel, uint16_t extraLevel) override;
  void sendARRAckFeedback(uint32_t mediaSsrc, uint8_t mainPkgLevel, uint8_t redundantPkgLevel, uint8_t count,
                          uint8_t maxRedundantNum, uint8_t ptimeLevel, uint16_t extraLevel) override;
  void sendDBRRequest(uint8_t dbrType, uint16_t sequence, uint16_t bitrate, uint16_t duration, bool flag) override;
  void sendTimeSyncRequest(uint16_t identifier, uint32_t t0) override;
  void sendAudioSyncMap(uint16_t identifier, uint32_t value, const std::map<uint32_t, uint32_t>& syncMap) override;
  void sendMediaSync(uint32_t mediaSsrc, uint32_t value, uint8_t byteValue) override;
  void sendKeepaliveMessagePacket() override;
  // The wrapped session's handle.
  uint64_t getSessionHandle() override;
  void setUseTcp(bool useTcp) override;

 private:
  // On the RTCP work queue; `done` tells the caller that the task ran.
  void openSession(RTCPSessionParam param, bool* done);
  void destroySession(bool* done);

  std::unique_ptr<RTCPSession> _session;
};

}  // namespace KZNW
