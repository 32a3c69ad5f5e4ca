#pragma once

// The RTCP endpoint of one media stream pair (audio, video or content) of a
// call, as its users see it: its parameters, its operations and the events
// it raises to observers.
//
// Users hold what createRTCPSession returns. Every operation may be called
// from any thread: it runs on the process-wide RTCP work queue
// "rtcp_taskQueue", either waiting for it (resetStat, update, addObserver,
// removeObserver) or asynchronously (every send and setUseTcp).
// getRecvPacketCount and getSessionHandle answer at once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/include/MEStatistics.h"

namespace KZPLAT {
namespace RTCSocket {
class RTCSocket;
}
}  // namespace KZPLAT

namespace KZNW {

using RtpStatisticsMap = std::map<uint32_t, KZME::RTPStreamStatistics>;

// Copied by the session on creation and on every update.
struct RTCPSessionParam {
  std::string name;       // the session's identifier in every log line
  int32_t mediaType = 2;  // 0 "Audio", 1 "Video", 2 "Content", other "Unknown"
  int32_t keepaliveInterval = 5000;  // ms; 0 sends no keepalive
  std::string localAddr;
  int32_t localPort = 0;
  uint16_t socketOption = 0;
  // Received datagrams must carry this multiplex id while multiplexing is on.
  uint16_t localChannelId = 0;
  std::string remoteAddr;
  int32_t remotePort = 0;
  // Added to every sent datagram while multiplexing is on (16 bits used).
  uint32_t remoteChannelId = 0;
  // 1, 2 and 4 select AES-128, AES-256 and SM4 (SM3 digest); others keep the
  // current choice.
  int32_t encryptionMode = 1;
  std::vector<uint8_t> encryptionKey;
  // Authentication keys of the tag on sent and on received RTCP; an empty
  // one turns the tag off in that direction.
  std::vector<uint8_t> txToken;
  std::vector<uint8_t> rxToken;
  bool channelIdEnabled = true;  // multiplexing
  bool natEnabled = false;       // learn the peer's address from what arrives
  // A socket shared with another owner: used instead of an own one, never
  // released by the session. Must outlive the session.
  KZPLAT::RTCSocket::RTCSocket* externalSocket = nullptr;
  int32_t dscp = 0;
  std::string chainName;
};

class IRTCPSession;

// What an RTCP session reports. Every event runs on the RTCP work queue with
// the reporting session first; observers must not block it. Observers may add
// and remove observers from inside an event: an observer removed meanwhile
// gets nothing more.
class IRTCPSessionObserver {
 public:
  virtual ~IRTCPSessionObserver() = default;

  // SR, RR, and an SDES that changed a CNAME: the session's statistics of its
  // own streams (what the peer reported about them, round-trip time
  // included) and of the remote senders (their last SR and CNAME).
  virtual void onRtcpReportReceived(IRTCPSession* session, const RtpStatisticsMap& sendStatistics,
                                    const RtpStatisticsMap& recvStatistics) {}
  // Generic NACK and the own retransmission request: the sequence numbers
  // asked for.
  virtual void onNACKReceived(IRTCPSession* session, uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) {}
  virtual void onRtpRetransReceived(IRTCPSession* session, uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) {}
  // One per entry; the bitrate is 0xFFFFFFFF for an exponent out of range.
  virtual void onTMMBRReceived(IRTCPSession* session, uint32_t ssrc, uint32_t bitrate, uint16_t overhead) {}
  virtual void onTMMBNReceived(IRTCPSession* session, uint32_t ssrc, uint32_t bitrate, uint16_t overhead) {}
  // Never raised.
  virtual void onReservedEvent(IRTCPSession* session) {}
  virtual void onFIRReceived(IRTCPSession* session, uint32_t ssrc) {}
  virtual void onARRReqReceived(IRTCPSession* session, uint32_t mediaSsrc, uint8_t mainPkgLevel,
                                uint8_t redundantPkgLevel, uint8_t count, uint8_t maxRedundantNum,
                                uint8_t ptimeLevel) {}
  virtual void onARRAckReceived(IRTCPSession* session, uint32_t mediaSsrc, uint8_t count) {}
  virtual void onDBRReceived(IRTCPSession* session, uint8_t dbrType, uint16_t sequence, uint16_t bitrate,
                             uint16_t duration, uint8_t flag) {}
  // The answer to our time sync request: local time now and the responder's
  // send time (ms, 32 bits), and the one-way delay.
  virtual void onTimeSyncReceived(IRTCPSession* session, uint16_t identifier, uint32_t now, uint32_t sendTime,
                                  int32_t delay) {}
  virtual void onAudioSyncMapReceived(IRTCPSession* session, uint16_t identifier, uint32_t now, uint32_t value,
                                      const std::map<uint32_t, uint32_t>& syncMap) {}
  virtual void onMediaSyncReceived(IRTCPSession* session, uint32_t mediaSsrc, uint8_t byteValue, uint32_t value) {}
};

class IRTCPSession {
 public:
  virtual ~IRTCPSession() = default;

  // Forgets the statistics of both directions and the pending TMMBRs. Waits.
  virtual void resetStat() = 0;
  // New addresses, keys and keepalive interval. Waits.
  virtual void update(const RTCPSessionParam& param) = 0;
  // Datagrams received so far. Answers at once.
  virtual uint64_t getRecvPacketCount() = 0;
  // A null observer is refused; one already there is not added twice.
  // Waits: no event reaches a removed observer once removeObserver returns.
  virtual void addObserver(IRTCPSessionObserver* observer) = 0;
  virtual void removeObserver(IRTCPSessionObserver* observer) = 0;

  // One datagram per sending stream (SR, report blocks, SDES), or one RR
  // with SDES when nothing is sent. Totals since each stream began.
  virtual void sendReport(const RtpStatisticsMap& sendStatistics, const RtpStatisticsMap& recvStatistics) = 0;
  virtual void sendNACKFeedback(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) = 0;
  virtual void sendRetransReq(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) = 0;
  virtual void sendTMMBRFeedback(uint32_t ssrc, uint32_t bitrate, uint16_t overhead) = 0;
  virtual void sendFIRFeedback(const std::vector<uint32_t>& ssrcs) = 0;
  virtual void sendARRFeedback(uint32_t mediaSsrc, uint8_t mainPkgLevel, uint8_t redundantPkgLevel, uint8_t count,
                               uint8_t maxRedundantNum, uint8_t ptimeLevel, uint16_t extraLevel) = 0;
  // The last two are not carried by the acknowledgement.
  virtual void sendARRAckFeedback(uint32_t mediaSsrc, uint8_t mainPkgLevel, uint8_t redundantPkgLevel,
                                  uint8_t count, uint8_t maxRedundantNum, uint8_t ptimeLevel,
                                  uint16_t extraLevel) = 0;
  virtual void sendDBRRequest(uint8_t dbrType, uint16_t sequence, uint16_t bitrate, uint16_t duration,
                              bool flag) = 0;
  virtual void sendTimeSyncRequest(uint16_t identifier, uint32_t t0) = 0;
  virtual void sendAudioSyncMap(uint16_t identifier, uint32_t value, const std::map<uint32_t, uint32_t>& syncMap) = 0;
  virtual void sendMediaSync(uint32_t mediaSsrc, uint32_t value, uint8_t byteValue) = 0;
  // Zeros or a report, unless something was sent since the last one.
  virtual void sendKeepaliveMessagePacket() = 0;
  // The identity of the session object, the same through every holder.
  // Answers at once.
  virtual uint64_t getSessionHandle() = 0;
  // Moves an own socket to TCP or back to UDP (same addresses); with an
  // external socket only the flag is kept.
  virtual void setUseTcp(bool useTcp) = 0;
};

// A new session behind its proxy. useSocks makes an own UDP socket through
// the SOCKS proxy when one is enabled. A session whose socket could not be
// made is still returned; every send of it fails. Any thread.
std::unique_ptr<IRTCPSession> createRTCPSession(const RTCPSessionParam& param, bool useSocks);

}  // namespace KZNW
