#pragma once

// The packet receive stage of a standard-RTP receive chain. It owns (or
// borrows) the media socket, learns the peer's NAT address from incoming
// traffic, sends keepalives, offers every datagram to the FEC decoder,
// screens, checks and decrypts RTP packets, sorts them into one receive
// session per SSRC and hands the frames those sessions complete to the next
// processor: the first downstream when there is one, else the route of the
// SSRC, else the wildcard route.
//
// Threads: datagrams arrive on the socket factory's thread (onDataReady)
// and are queued; everything else runs on the stage's own queue. Every
// public operation below runs its handler there: while started the caller
// waits for it (so never call one from a task that the queue itself waits
// for), while stopped it runs at once on the caller's thread.
//
// Lifetime: stopping or destroying the stage first leaves its socket (or
// the network simulator), which waits for a delivery in progress, so no
// datagram reaches the stage afterwards.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/MediaSource.h"
#include "kzplat/src/Nullable.h"
#include "kzplat/src/RTCSocket.h"
#include "kzudp/src/fec/Fec.h"
#include "media_engine/src/Network/EncryptionUtil.h"
#include "media_engine/src/Network/IPacketReceiveProcessor.h"
#include "media_engine/src/Network/PacketReceiveSessionManager.h"

namespace KZNW {

class PacketReceiveProcessor : public IPacketReceiveProcessor,
                               public PacketReceiveSessionCallback,
                               public KZPLAT::DataReceiver<std::shared_ptr<KZPLAT::Sample>>,
                               public FEC::IFecDecoderCallback {
 public:
  using Route = std::pair<KZPLAT::Nullable<unsigned>, KZME::Processor*>;

  // Datagram bytes counted beyond their size (lower layers' headers).
  static constexpr uint64_t kDatagramOverhead = 32;
  // Misses of one SSRC without a route before they are reported.
  static constexpr uint64_t kMissReportAfter = 1000;
  // SSRCs whose misses are counted at once; a sender inventing SSRCs
  // cannot grow the table past it.
  static constexpr size_t kMissTableLimit = 1024;
  // Payload type of packets handled while the RTP mode is off.
  static constexpr uint8_t kRawPayloadType = 119;
  // Largest packet the FEC decoder may recover into a sample.
  static constexpr uint32_t kRecoveredSampleSize = 1500;

  // Takes the record; priority as the threaded processor's; socks: make the
  // own UDP socket through the SOCKS proxy when one is enabled.
  PacketReceiveProcessor(const std::string& name, std::unique_ptr<KZME::RtpReceiveProcessorParam> param, int priority,
                         bool socks);
  ~PacketReceiveProcessor() override;

  // Routes: a null key is the wildcard route, which serves one SSRC at a time.
  void safeConnect(std::list<Route> routes) override;
  void safeDisconnect(std::list<KZPLAT::Nullable<unsigned>> ssrcs) override;
  void bindAddress(const std::string& localIp, uint16_t localPort, uint16_t channelId, bool retry) override;
  KZME::packetStreamStatistics getStreamStatus() override;
  void getStatus(std::vector<PacketReceiveSessionStatus>* status) override;
  void setSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                   const std::vector<uint8_t>& authKey) override;
  // The socket is not made again.
  void update(const KZME::RtpReceiveProcessorParam& param) override;
  void useTcp(bool useTcp) override;
  // The chain's callbacks; it outlives the stage. Null is a programming
  // error (asserted, ignored).
  void setCallback(PacketReceiveProcessorCallback* callback);
  // Forgets every session.
  void reset();

  void stop() override;
  void onStart() override;
  void onStop() override;
  // One datagram, on the queue.
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // One RTP packet (a datagram, or a packet the FEC decoder recovered, with
  // its sender time in `value`). True: the packet went on to a session.
  virtual bool processRtpPacket(const KZME::SamplePtr& sample, const KZPLAT::Nullable<uint64_t>& value,
                                bool recovered);

  // The socket's delivery: drops datagrams of another multiplex id, queues
  // the rest. Socket factory thread.
  bool onDataReady(const std::shared_ptr<KZPLAT::Sample>& data, const std::string& fromIp, uint16_t fromPort,
                   const KZPLAT::Nullable<uint16_t>& multiplexId) override;

  // From the sessions, on the queue.
  void onRequestIDR(uint32_t ssrc) override;
  void onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) override;

  // From the FEC decoder, on the queue.
  bool onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char* remoteAddress, uint16_t remotePort,
                         uint64_t receiveTimeMs, uint64_t senderTime, uint16_t multiplexId) override;
  void onFecError(const char* text) override;

  // The process-wide per-SSRC miss counters (tests).
  static void resetMissCountersForTest();
  static size_t missCounterCountForTest();

 private:
  struct NullableLess {
    bool operator()(const KZPLAT::Nullable<unsigned>& a, const KZPLAT::Nullable<unsigned>& b) const {
      if (a.isEmpty() || b.isEmpty()) return a.isEmpty() && !b.isEmpty();
      return a.value() < b.value();
    }
  };

  // Runs a handler on the queue (waiting) while started, else at once.
  template <class Fn, class... Args>
  void runHandler(const char* name, Fn handler, Args&&... args);

  void handleSafeConnect(const std::list<Route>& routes);
  void handleSafeDisconnect(const std::list<KZPLAT::Nullable<unsigned>>& ssrcs);
  void handleBindAddress(const std::string& localIp, uint16_t localPort, uint16_t channelId, bool retry);
  void handleGetStreamStatus(KZME::packetStreamStatistics* status);
  void handleGetStatus(std::vector<PacketReceiveSessionStatus>* status);
  void handleSetSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                         const std::vector<uint8_t>& authKey);
  void handleUpdate(const KZME::RtpReceiveProcessorParam& param);
  void handleUseTcp(bool useTcp);
  void handleSetCallback(PacketReceiveProcessorCallback* callback);
  void handleReset();
  void handleKeepAliveTimer();
  void handleCheckNoStreamTimer();
  void handleRetransCacheMonitorTimer();
  // Forgets the reported cache time of every SSRC without a session.
  void pruneReportedCacheTimes();

  void createSocket();
  void destroySocket();
  // The multiplex id the socket side accepts, or -1 for any.
  void refreshAcceptedMultiplexId();
  // First downstream (as a flag), else the SSRC's route, else the wildcard.
  KZME::Processor* findNextProcessor(uint32_t ssrc, bool* toDownstream);
  void countMiss(uint32_t ssrc, int kind);
  void deliver(KZME::Processor* next, bool toDownstream, const KZME::SamplePtr& sample);
  void dumpPacket(const KZME::SamplePtr& packet, int kind, uint32_t ssrc, const char* fromIp, uint16_t fromPort);

  KZME::RtpReceiveProcessorParam* const _param;
  std::unique_ptr<FEC::IFecDecoder> _fecDecoder;
  // Bytes received, then the FEC decoder's counters: recovered-side
  // packets (expected minus lost), lost, FEC packets taken, whole-group
  // figure, redundancy count.
  uint64_t _recvBytes = 0;
  uint64_t _fecCounters[5] = {};
  PacketReceiveSessionManager _sessions;
  KZPLAT::RTCSocket::RTCSocket* _socket = nullptr;
  // Registered as receiver of _socket or of the external socket.
  KZPLAT::RTCSocket::RTCSocket* _registeredOn = nullptr;
  bool _registeredViaSimulator = false;
  std::string _localIp;
  uint16_t _localPort = 0;
  bool _retry = false;
  int _currentKind = 0;
  std::map<KZPLAT::Nullable<unsigned>, KZME::Processor*, NullableLess> _routes;
  PacketReceiveProcessorCallback* _callback = nullptr;
  VideoPktReceiveProcessorCallback* _videoCallback = nullptr;
  bool _encryptionEnabled = false;
  EncryptionUtil _encryption;
  uint32_t _packetCount = 0;
  uint64_t _lastInLogTime = 0;
  uint64_t _firstPacketTime = 0;  // wall clock
  uint64_t _firstOutputDelay = 0;
  std::set<uint32_t> _wildcardSsrcs;
  std::string _learnedIp;
  uint16_t _learnedPort = 0;
  KZPLAT::WorkQueue::TimerId _keepAliveTimer = nullptr;
  uint16_t _keepAliveSeq = 0;
  bool _addressLearned = false;
  KZPLAT::WorkQueue::TimerId _monitorTimer = nullptr;
  std::map<uint32_t, uint32_t> _reportedCacheTimes;
  bool _noStream = false;
  bool _receiving = false;
  KZPLAT::WorkQueue::TimerId _noStreamTimer = nullptr;
  int _idleTicks = 0;
  int _packetsSinceTick = 0;
  const bool _socks;
  bool _useTcp = false;
  int64_t _probeBandwidth = 0;
  // Read on the socket thread: the id datagrams must carry, -1 for any.
  std::atomic<int32_t> _acceptedMultiplexId{-1};
  SampleList _frames;  // reused per packet
};

}  // namespace KZNW
