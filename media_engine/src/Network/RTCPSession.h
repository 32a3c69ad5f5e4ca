#pragma once

// The RTCP endpoint of one media stream pair: owns (or shares) the RTCP
// socket, walks received compound packets and hands every message to its
// observers, keeps the per-SSRC report state, builds reports and feedback,
// tags and checks RTCP, learns the peer's address behind NAT and keeps the
// path open with keepalives.
//
// Threads: everything but onDataReady and getRecvPacketCount runs on the
// RTCP work queue (users reach it through RTCPSessionProxy, which creates
// and destroys it there). onDataReady runs on the socket's delivering
// thread and only posts.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kzplat/src/MediaSource.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/src/Network/EncryptionUtil.h"
#include "media_engine/src/Network/LogRateLimiter.h"
#include "media_engine/src/Network/RtcpObserverContainer.h"
#include "media_engine/src/Network/RtcpPacket.h"

namespace KZNW {

class RTCPSession : public IRTCPSession,
                    public KZPLAT::DataReceiver<std::shared_ptr<KZPLAT::Sample>>,
                    public KZPLAT::NoCopy {
 public:
  static constexpr uint32_t kKeepaliveSize = 16;
  static constexpr uint32_t kStatisticsIntervalMs = 2000;
  // One SR or RR holds at most this many report blocks; more go into
  // further RRs of the same compound datagram.
  static constexpr size_t kMaxBlocksPerReport = 31;
  // Senders whose SRs we keep although we receive none of their streams
  // (yet): the newest ones, each for as long as it keeps sending SRs.
  static constexpr size_t kMaxOtherSenders = 16;
  static constexpr uint64_t kOtherSenderIdleMs = 60000;
  // Datagrams waiting for the RTCP work queue; more are dropped.
  static constexpr uint32_t kMaxQueuedDatagrams = 256;
  // Bytes of an unknown packet shown in its log line.
  static constexpr size_t kSkippedDumpBytes = 64;

  // Only plain state: nothing reaches the session before open. Any thread.
  RTCPSession(const RTCPSessionParam& param, bool useSocks);
  // Sets up the socket (a failure leaves the session without one, and every
  // send then fails), the tag keys and the keepalive timer. Once, on the
  // RTCP work queue: datagrams may arrive as soon as the socket is there.
  void open(const RTCPSessionParam& param);
  // Leaves the socket first (no delivery is running once that returned),
  // then drops the session's queued tasks and both timers, then releases an
  // own socket.
  ~RTCPSession() override;

  void resetStat() override;
  void update(const RTCPSessionParam& param) override;
  // Any thread.
  uint64_t getRecvPacketCount() override { return _recvDatagrams.load(std::memory_order_relaxed); }
  void addObserver(IRTCPSessionObserver* observer) override;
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
  // Any thread.
  uint64_t getSessionHandle() override { return reinterpret_cast<uintptr_t>(this); }
  void setUseTcp(bool useTcp) override;

  // Socket's delivering thread: drops a datagram without the expected
  // multiplex id, or when kMaxQueuedDatagrams wait already, and posts the
  // rest to the RTCP work queue.
  bool onDataReady(const std::shared_ptr<KZPLAT::Sample>& datagram, const std::string& fromIp, uint16_t fromPort,
                   const KZPLAT::Nullable<uint16_t>& multiplexId) override;
  // The receive road of one datagram: count, tag check, NAT learning,
  // keepalive, compound walk, dump. The datagram's used bytes may be
  // shortened (the tag is stripped in place).
  void onDataReadyImpl(std::shared_ptr<KZPLAT::Sample> datagram, std::string fromIp, uint16_t fromPort);
  // The task onDataReady posts: onDataReadyImpl for a queued datagram.
  void onQueuedDatagram(std::shared_ptr<KZPLAT::Sample> datagram, std::string fromIp, uint16_t fromPort);
  // Timer tasks.
  void keepAliveTimerHandler();
  // Logs what was sent and received since the previous call.
  void dumpStatistics();

  // Tags, dumps and sends one datagram; `ssrc` names it in the dump. The
  // bytes handed to the socket, or -1.
  int sendPacket(const std::vector<uint8_t>& bytes, uint32_t ssrc);

 private:
  enum Counter : size_t {
    kSentRr, kSentSr, kSentNack, kSentRetrans, kSentTmmbr, kSentFir, kSentArr, kSentTimeSync, kSentAudioSync,
    kSentMediaSync, kSentDbr, kSentKeepalive,
    kRecvRr, kRecvSr, kRecvSdes, kRecvBye, kRecvNack, kRecvTmmbr, kRecvTmmbn, kRecvFir, kRecvArr, kRecvDbr,
    kRecvRetrans, kRecvTimeSync, kRecvMediaSync, kRecvAudioSync,
    kCounterCount
  };
  // What a handler did with one packet of a compound datagram.
  enum class Handled { kOk, kFailed };

  const char* mediaTypeName() const;
  const char* name() const { return _param.name.c_str(); }

  bool setupSocket(const RTCPSessionParam& param);
  void attach(KZPLAT::RTCSocket::RTCSocket* socket);
  void detach();
  void releaseOwnSocket();
  void setupEncryption(const RTCPSessionParam& param);
  void setupKeepalive(int32_t interval);
  void cancelKeepalive();

  uint32_t ownSsrc() const;
  uint32_t nowMs32() const;
  uint64_t ntpNow() const;
  uint64_t ntpAt(uint64_t timeMs) const;
  // Sends the reports of one round: the blocks are filled once and the same
  // blocks go into every sender's report.
  void sendReports(const RtpStatisticsMap& sendStatistics, const RtpStatisticsMap& recvStatistics);
  // The blocks of one round about `recvStatistics`.
  std::vector<RTCPReportBlock> fillReportBlocks(const RtpStatisticsMap& recvStatistics);
  // An RR from our own SSRC with `blocks` (none at all is a valid one) and
  // our SDES.
  void sendReceiverReport(const std::vector<RTCPReportBlock>& blocks);
  // Appends an SR (with `sr`) or an RR from `reporter` carrying `blocks`,
  // and further RRs for the blocks one report cannot hold. False when a
  // packet could not be written.
  bool appendReports(std::vector<uint8_t>& out, SenderReportMessagePacket* sr, uint32_t reporter,
                     const std::vector<RTCPReportBlock>& blocks);
  // The streams we receive are the ones the caller reports about; the
  // remembered state of others is dropped or bounded.
  void noteReceivedStreams(const RtpStatisticsMap& recvStatistics);
  // Drops idle senders we receive nothing from, then the oldest of them
  // while more than `keep` are left.
  void pruneOtherSenders(size_t keep);
  // Fills a block for a reported stream; false when no SR is known at all.
  bool fillReportBlock(uint32_t ssrc, const KZME::RTPStreamStatistics& current, RTCPReportBlock* block);
  // The SDES of the own streams (nothing when none is known).
  void appendSdes(std::vector<uint8_t>& out);
  void sendNackPairs(uint32_t mediaSsrc, const std::vector<uint16_t>& seqs, bool retransmission);
  void count(Counter counter) { ++_counters[counter]; }
  // Writes one packet into the reused buffer and sends it, counting it under
  // `counter` (kCounterCount: not counted) when the socket took it.
  template <class Packet>
  void sendOne(Packet& packet, uint32_t dumpSsrc, Counter counter);

  // Receive handlers: the bytes left from `data` on, the SSRCs seen, the
  // bytes the packet's parser consumed; kFailed ends the walk. A report's
  // times run from `arrivalNtp`, when the socket read the datagram: the
  // time it then waited for the work queue is no part of the round trip.
  Handled handleSr(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs, int* consumed, uint64_t arrivalNtp);
  Handled handleRr(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs, int* consumed, uint64_t arrivalNtp);
  void handleReportBlocks(const std::vector<RTCPReportBlock>& blocks, uint64_t arrivalNtp);
  Handled handleSdes(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs, int* consumed);
  Handled handleBye(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs, int* consumed);
  Handled handleNack(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs, int* consumed);
  Handled handleTmmbr(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs, int* consumed);
  Handled handleTmmbn(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs, int* consumed);
  Handled handleFir(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs, int* consumed);
  Handled handleAppFeedback(const uint8_t* data, size_t size, std::set<uint32_t>& ssrcs, int* consumed,
                            uint64_t arrivalMs);
  Handled handleTimeSync(const uint8_t* data, size_t size, int* consumed, uint64_t arrivalMs);
  // Parses one packet of the walk; on a refusal logs the handler's line
  // (none for a null `what`) and gives false.
  template <class Packet>
  bool parsePacket(Packet& packet, const uint8_t* data, size_t size, int* consumed, const char* what);
  // Skips a packet of a type we do not handle by its declared length.
  Handled skipPacket(const uint8_t* data, size_t size, int* consumed);

  RTCPSessionParam _param;
  const bool _useSocks;
  bool _useTcp = false;
  // The own socket (released by us) or the external one; and the one we
  // are a receiver of, directly or behind the network simulator.
  KZPLAT::RTCSocket::RTCSocket* _ownSocket = nullptr;
  KZPLAT::RTCSocket::RTCSocket* _attached = nullptr;
  bool _attachedViaSimulator = false;
  // Read on the delivering thread.
  std::atomic<bool> _multiplexed{false};
  std::atomic<uint16_t> _localChannelId{0};

  std::string _natAddr;
  uint16_t _natPort = 0;

  RtcpObserverContainer _observers;
  EncryptionUtil _checker;
  EncryptionUtil _protector;

  RtpStatisticsMap _sendStatistics;
  RtpStatisticsMap _recvStatistics;
  // Counters last put into a report block for a stream that had no SR of
  // its own (its block borrows another sender's LSR, never its counters).
  RtpStatisticsMap _reportedOnly;
  // The streams of the last report round (the ones we receive).
  std::set<uint32_t> _receivedSsrcs;
  LogRateLimiter _skipLog{1000};
  LogRateLimiter _senderLog{1000};
  std::atomic<uint32_t> _queuedDatagrams{0};
  std::atomic<uint64_t> _droppedDatagrams{0};
  std::map<uint32_t, RTCPTmmbEntry> _pendingTmmbr;

  std::array<uint64_t, kCounterCount> _counters{};
  std::array<uint64_t, kCounterCount> _dumpedCounters{};
  std::atomic<uint64_t> _recvDatagrams{0};
  bool _sent = false;

  int32_t _keepaliveInterval = 0;
  KZPLAT::WorkQueue::TimerId _keepaliveTimer = nullptr;

  // Reused so that steady-state sending allocates only the datagram sample.
  std::vector<uint8_t> _packetBuffer;
};

}  // namespace KZNW
