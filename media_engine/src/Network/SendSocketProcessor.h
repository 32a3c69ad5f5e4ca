#pragma once

// The last stage of a standard-RTP send chain: writes every packet it gets
// to the media socket towards the remote address. It owns that socket (UDP
// or TCP) unless the chain lends it one, marks the traffic with the chain's
// type-of-service value, and listens on the same socket: anything arriving
// there shows that the path works and, with NAT traversal, moves the
// destination to where it came from. A destination change asks the chain
// for a key frame.
//
// Threads: packets are sent on the delivering stage's thread; update,
// useTcp and getStreamStatus run at once under the processing lock, while
// setCallback and updateNatAddr run before the next packet. Datagrams
// arrive on the socket factory's thread, which holds the factory's and the
// socket's locks meanwhile: they never take the processing lock (the
// commands make and release sockets under it, which waits for those locks).
// A datagram marks the path as working at once; a new source address is
// looked at before the next packet is sent.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "kzplat/src/MediaSource.h"
#include "kzplat/src/RTCSocket.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/Processor.h"
#include "media_engine/include/StreamStatistics.h"

namespace KZME {

struct SendSocketProcessorParam : public ProcessorParameter {
  // Used instead of a socket of the stage's own; the owner keeps it alive.
  KZPLAT::RTCSocket::RTCSocket* externalSocket = nullptr;
};

}  // namespace KZME

namespace KZNW {

// Implemented by the owning chain.
class ISendSocketProcessorCallback {
 public:
  virtual ~ISendSocketProcessorCallback() = default;
  // The destination changed: the far end needs a key frame.
  virtual void requestIDR() = 0;
};

class SendSocketProcessor : public KZME::NoneThreadProcessor,
                            public KZPLAT::DataReceiver<std::shared_ptr<KZPLAT::Sample>> {
 public:
  // The producer name of datagrams that arrived on the socket.
  static constexpr const char* kReceivedFrom = "SendSocketRecv";
  static constexpr uint32_t kSendLogEvery = 16384;

  // Takes the external socket of the record (which may be null); makes no
  // socket yet.
  SendSocketProcessor(const std::string& name, const KZME::SendSocketProcessorParam* param);
  // Leaves and releases the own socket; an external one is left alone.
  ~SendSocketProcessor() override;

  void update(const KZME::SendSocketProcessorParam* param, const KZME::BasicParam* basic);
  void setCallback(ISendSocketProcessorCallback* callback);
  void useTcp(bool useTcp);
  void updateNatAddr(const std::string& ip, uint16_t port);
  KZME::StreamStatistics getStreamStatus();

  bool onProcessData(const KZME::SamplePtr& packet, const std::string& fromName) override;
  // Socket factory thread.
  bool onDataReady(const std::shared_ptr<KZPLAT::Sample>& data, const std::string& fromIp, uint16_t fromPort,
                   const KZPLAT::Nullable<uint16_t>& multiplexId) override;

  // Under the processing lock, or for tests while nothing else runs.
  const std::string& getRemoteIp() const { return _remoteIp; }
  uint16_t getRemotePort() const { return _remotePort; }
  uint16_t getCid() const { return _cid; }
  uint32_t getTos() const { return _tos; }
  KZPLAT::RTCSocket::RTCSocket* getSocket() const { return _socket; }
  uint64_t getSendErrors() const { return _sendErrors; }
  uint16_t getBoundPort() const { return _boundPort; }

  void handleUpdate(const KZME::SendSocketProcessorParam* param, const KZME::BasicParam* basic);
  void handleSetCallback(ISendSocketProcessorCallback* callback);
  void handleUseTcp(bool useTcp);
  void handleUpdateNatAddr(const std::string& ip, uint16_t port);
  void handleGetStreamStatus(KZME::StreamStatistics* status);
  void handleReceivedFrom(std::string ip, uint16_t port);

 private:
  bool changeLocalAddress(const std::string& ip, uint16_t port, uint8_t retry);
  bool changeDstAddress(std::string ip, uint16_t port, uint16_t cid);
  // Makes the own socket for the stored binding; null on failure.
  KZPLAT::RTCSocket::RTCSocket* makeSocket();
  // Leaves and releases the own socket (waiting for a delivery to us).
  void releaseSocket();
  // A datagram from this source arrived; under the processing lock.
  void handleReceived(const std::string& ip, uint16_t port);

  bool _cidEnabled = false;
  bool _natEnabled = true;
  uint16_t _cid = 0;
  KZPLAT::RTCSocket::RTCSocket* _socket = nullptr;
  std::string _localIp;
  uint16_t _localPort = 0;
  uint8_t _retry = 0;
  std::string _remoteIp;
  uint16_t _remotePort = 0;
  uint32_t _sendCounter = 0;
  uint64_t _sendErrors = 0;
  std::string _natIp;
  uint16_t _natPort = 0;
  bool _tcp = false;
  std::atomic<bool> _keepAliveSeen{false};
  KZPLAT::RTCSocket::RTCSocket* _externalSocket;
  ISendSocketProcessorCallback* _callback = nullptr;
  std::string _boundIp;
  uint16_t _boundPort = 0;
  uint32_t _tos = 0;
  // The last source looked at: one task per move, not per datagram.
  std::mutex _sourceLock;
  std::string _lastSourceIp;
  uint16_t _lastSourcePort = 0;
};

}  // namespace KZNW
