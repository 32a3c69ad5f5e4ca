#pragma once

// The one object through which the audio and video chains of a call reach
// the private UDP transport. Shared by every chain of the process through
// KZNetworkProcessorHolder: a chain takes it, starts it, configures it with
// update, registers its receive processors per channel and feeds it finished
// private packets as processor input; on teardown it unregisters and
// releases it. The processor owns the transport and the socket thread.
//
// Threads: every state change runs on the processor's queue "kzNetWork":
// the control operations below post their handler as an urgent task and
// wait for it (on the queue's own thread, or while the processor is not
// started, the handler runs at once on the caller's thread), received
// datagrams and packet input are queued without waiting, and a 20 ms timer
// drives the transport's clock. The transport therefore sees one thread.
// getStatistics and getDbaStatus may be called from any thread.
//
// Never call a control operation from a task that "kzNetWork" itself waits
// for (the transport's own callbacks run on it and never wait).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/WorkQueue.h"
#include "kzudp/src/IKZUDP.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Transport/SocketThread.h"

namespace KZNW {

// The payload kind of a 7-bit payload type, as the RTP path classifies it:
// 1, 2 and 5 travel on the video socket, 3 and 4 on the audio socket, 0 on
// none.
using RtpDataType = PayloadMediaType;

// The stream types that name a transport socket in setBitrate, setFecnum and
// getStatistics (the service's stream-type values); any other names none.
constexpr int32_t kNetworkStreamVideo = 0;
constexpr int32_t kNetworkStreamAudio = 1;

// The configuration a chain hands to update; copied by value. An empty text
// or a zero port leaves the stored value as it is.
struct KZNetworkProcessorParam {
  bool useTcp = false;
  std::vector<uint8_t> authKey;
  int32_t authMode = 0;
  std::string localIp;
  int32_t localPort = 0;  // low 16 bits
  bool bindRetry = false;  // the socket factory's bind flag
  std::string remoteIp;
  int32_t remotePort = 0;  // low 16 bits
  // Receives the two bitrates the transport's adaptation raises. Not owned;
  // the first one set stays.
  KZME::IAudioSendProcChainCallbacks* callback = nullptr;
};

class KZNetworkProcessor : public KZME::ThreadedProcessor,
                           public KZUDP::IKZUDPCallback,
                           public ISocketTreadCallBack {
 public:
  // Makes the transport (createKZUDP by default).
  using TransportFactory = std::function<KZUDP::IKZUDP*(const KZUDP::KZUDPCreateParam*)>;
  // Test seam, process-wide: every processor made afterwards builds its
  // transport through `factory`; an empty one restores createKZUDP. Set it
  // while no processor lives.
  static void setTransportFactoryForTest(TransportFactory factory);

  KZNetworkProcessor();
  // Takes the socket away first (so nothing more arrives), then stops the
  // queue (dropping queued datagrams, packets and timer runs, waiting for
  // the task in progress), and only then deletes the transport those tasks
  // used and the socket thread.
  ~KZNetworkProcessor() override;

  // Control operations: see the threading rule above. Owner's thread.
  void update(const KZNetworkProcessorParam& param);
  void bindAddress(const std::string& localIp, uint16_t localPort, bool retry);
  // The receiver gets the channel's packets of the socket the data type
  // names. Registrations of a channel are counted: its datagrams flow while
  // any remains.
  void registerReceiver(KZUDP::IKZDataReceiver* receiver, RtpDataType type, uint16_t channelId);
  void unRegisterReceiver(KZUDP::IKZDataReceiver* receiver, RtpDataType type, uint16_t channelId);
  void setBitrate(int32_t streamType, uint32_t bitrate);
  void setFecnum(int32_t streamType, uint16_t fecNum);
  void resetRecvProcChain();
  void updateDbaParam(KZUDP::KZUDPDBAParam param);
  void dbaTimer(const KZUDP::KZUDPDBAInput& input);

  // The transport counters of the stream type's socket copied into
  // `statistics`; left unchanged without a transport or socket. Any thread.
  void getStatistics(int32_t streamType, KZME::RTPStreamStatistics* statistics);
  // The transport's adaptation status; unchanged without a transport. Any thread.
  void getDbaStatus(KZSERVICE::DBAStatusEx* status);

  // Packet input's processing step (on the queue): the packet goes to the
  // socket of its payload kind. False when dropped.
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  bool sendPacket(const KZME::SamplePtr& sample);

  // Asked, on "kzNetWork", for a key frame once the transport dropped media
  // of its channel because it waited too long to be sent. One per channel
  // (every send chain that shares the processor sends on its own); an empty
  // function removes it. It runs under a lock that setKeyFrameRequester
  // takes too, so once removal returns it runs no more: it must not wait.
  // Any thread.
  using KeyFrameRequester = std::function<void(uint16_t channelId)>;
  void setKeyFrameRequester(uint16_t channelId, KeyFrameRequester requester);

  // From the transport, on the queue.
  void onNotify(uint32_t first, uint32_t second) override;
  void onDbaBitrate(uint32_t bitrate) override;
  void onDbaRedvBitrate(uint32_t bitrate) override;
  // Any thread: transport levels 0, 1, 2 are written as information,
  // warning and error; detail (3) is dropped.
  __attribute__((format(printf, 3, 4))) void log(int level, const char* format, ...) override;

  // From the socket thread, on the platform socket factory's thread: queued
  // (never waits), or handled at once while the queue does not run.
  void onDataReady(const std::shared_ptr<KZPLAT::Sample>& sample, uint64_t receiveTimeMs, const std::string& ip,
                   uint16_t port, uint16_t channelId) override;

  // Datagrams waiting for "kzNetWork"; more are dropped and counted.
  static constexpr uint32_t kMaxQueuedDatagrams = 1024;

  // Observation for tests and diagnostics; any thread.
  uint32_t getQueuedDatagrams() const { return _queuedDatagrams.load(std::memory_order_relaxed); }
  uint64_t getDroppedDatagrams() const { return _droppedDatagrams.load(std::memory_order_relaxed); }
  int32_t getVideoSocketId() const { return _videoSocketId.load(std::memory_order_acquire); }
  int32_t getAudioSocketId() const { return _audioSocketId.load(std::memory_order_acquire); }
  // The socket thread, null before the first update; on the queue (or after
  // a waiting control call returned).
  SocketThread* getSocketThread() { return _socketThread.get(); }

 private:
  void handleUpdate(const KZNetworkProcessorParam& param);
  void handleBindAddress(const std::string& localIp, uint16_t localPort, bool retry);
  void handleRegisterReceiver(KZUDP::IKZDataReceiver* receiver, RtpDataType type, uint16_t channelId);
  void handleUnRegisterReceiver(KZUDP::IKZDataReceiver* receiver, RtpDataType type, uint16_t channelId);
  void handleSetBitrate(int32_t streamType, uint32_t bitrate);
  void handleSetFecnum(int32_t streamType, uint16_t fecNum);
  void handleResetRecvProcChain();
  void handleUpdateDbaParam(const KZUDP::KZUDPDBAParam& param);
  void handleDbaTimer(const KZUDP::KZUDPDBAInput& input);
  void handleTimer();
  void handleDataReady(const std::shared_ptr<KZPLAT::Sample>& sample, uint64_t receiveTimeMs, const std::string& ip,
                       uint16_t port, uint16_t channelId);
  void handleQueuedDatagram(const std::shared_ptr<KZPLAT::Sample>& sample, uint64_t receiveTimeMs,
                            const std::string& ip, uint16_t port, uint16_t channelId);
  // A copy of a received datagram that the transport may write and keep.
  static std::shared_ptr<KZPLAT::Sample> ownCopy(const KZPLAT::Sample& sample);

  void createTransport();
  void setAuthMode(const std::vector<uint8_t>& key, int32_t mode);
  int32_t socketIdOfDataType(int type) const;
  // The socket a receiver (un)registration names, with its log line
  // ("<action> socketId=..."); -1, logged as invalid, without a transport
  // or for a type that names no socket.
  int32_t receiverSocketId(const char* action, const KZUDP::IKZDataReceiver* receiver, RtpDataType type,
                           uint16_t channelId) const;
  int32_t socketIdOfStreamType(int32_t streamType) const;

  // Written on the queue; read by getStatistics and getDbaStatus on any
  // thread, so published atomically. Lives until the destructor.
  std::unique_ptr<KZUDP::IKZUDP> _kzudp;
  std::atomic<KZUDP::IKZUDP*> _transport{nullptr};
  std::vector<int32_t> _socketIds;
  std::unique_ptr<SocketThread> _socketThread;
  std::atomic<int32_t> _videoSocketId{-1};
  std::atomic<int32_t> _audioSocketId{-1};
  KZNetworkProcessorParam _param;
  KZPLAT::WorkQueue::TimerId _timerId{};
  std::map<uint16_t, uint16_t> _channelRefs;
  std::mutex _keyFrameRequesterLock;
  std::map<uint16_t, KeyFrameRequester> _keyFrameRequesters;
  std::atomic<uint32_t> _queuedDatagrams{0};
  std::atomic<uint64_t> _droppedDatagrams{0};
  std::atomic<uint64_t> _unreportedDrops{0};
};

// The process-wide owner of the shared processor. Created on first use and
// never destroyed. Any thread.
class KZNetworkProcessorHolder {
 public:
  static KZNetworkProcessorHolder& getInstance();

  // The shared processor with one more reference; made on the first call.
  KZNetworkProcessor* getNetworkProc();
  // One reference less; the last deletes the processor. Not on "kzNetWork".
  void releaseNetworkProc();

 private:
  KZNetworkProcessorHolder() = default;

  KZPLAT::Mutex _lock;
  std::unique_ptr<KZNetworkProcessor> _processor;
  int32_t _refNum = 0;
};

}  // namespace KZNW
