#pragma once

// The one media socket of the private path, between the platform socket
// factory and the private transport: datagrams the factory's thread reads go
// to the owner (the network processor) with their channel id; datagrams the
// transport finishes go out to the socket's remote address. It has no thread
// of its own: receipt runs on the factory's thread, sends on whichever queue
// the transport sends from ("kzNetWork" or a pacing queue "kzflowCtrl").
//
// Threads: updateMediaSocket and changeDstAddress run on the owner's queue
// only. sendRawData and destroySocket may be called on any thread: the
// socket pointer is guarded, so a send never reaches a socket that a rebind
// or the owner's teardown is taking away.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kzplat/src/MediaSource.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Nullable.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/Sample.h"
#include "kzudp/src/KZUDPInterfaces.h"

namespace KZNW {

// What the socket thread reports to its owner.
class ISocketTreadCallBack {
 public:
  virtual ~ISocketTreadCallBack() = default;
  // One datagram whose multiplex trailer the socket checked and removed;
  // channelId is the trailer's multiplex id. Platform socket factory's thread
  // (or the network simulator's delivering thread); the owner may keep the
  // sample.
  virtual void onDataReady(const std::shared_ptr<KZPLAT::Sample>& sample, uint64_t receiveTimeMs,
                           const std::string& ip, uint16_t port, uint16_t channelId) = 0;
};

class SocketThread : public KZUDP::IKZRawDataSender,
                     public KZPLAT::DataReceiver<std::shared_ptr<KZPLAT::Sample>>,
                     public KZPLAT::NoCopy {
 public:
  // callback: not owned, outlives the socket thread.
  SocketThread(bool useTcp, ISocketTreadCallBack* callback);
  // Destroys the socket.
  ~SocketThread() override;

  // The datagram's used bytes to the socket's remote address, with no
  // multiplex id (the transport appended the channel trailer itself). Does
  // nothing without a socket. Any thread.
  void sendRawData(const std::shared_ptr<KZPLAT::Sample>& datagram) override;

  // A new socket on ip:port: false (nothing changed) for port 0 or for the
  // address the socket has now; otherwise the old socket goes, a new one is
  // made and the answer is true. Owner's queue.
  bool updateMediaSocket(const std::string& ip, uint16_t port, bool retry);
  // Points the socket at ip:port (a TCP socket connects). False without a
  // socket, or when ip and port are the stored ones. Owner's queue.
  bool changeDstAddress(const std::string& ip, uint16_t port);
  // Leaves the socket's (or the simulator's) receiver list, which waits for
  // a delivery to us in progress, and gives the socket back to the factory.
  // No datagram reaches the owner once it returns. Any thread but the
  // factory's.
  void destroySocket();

  // The socket's delivery: datagrams without a multiplex id are dropped.
  bool onDataReady(const std::shared_ptr<KZPLAT::Sample>& data, const std::string& fromIp, uint16_t fromPort,
                   const KZPLAT::Nullable<uint16_t>& multiplexId) override;

  // Observation for tests and diagnostics; any thread.
  KZPLAT::RTCSocket::RTCSocket* getSocket();
  bool isTcp() const { return _useTcp; }

 private:
  // Owner's queue, while the local port is not 0.
  void createSocket();

  // Guards _socket: held across every send, and while the pointer changes.
  std::mutex _socketLock;
  KZPLAT::RTCSocket::RTCSocket* _socket = nullptr;
  // Where this thread was put as a receiver; set and cleared with _socket
  // under the lock.
  bool _registeredViaSimulator = false;
  // Under the lock: whether the socket has a destination (a send without one
  // would only raise the socket's assertion, once per datagram).
  bool _socketHasRemote = false;

  const bool _useTcp;
  // The owner's queue only.
  std::string _localIp;
  uint16_t _localPort = 0;
  bool _bindRetry = false;
  std::string _remoteIp;
  uint16_t _remotePort = 0;
  const bool _recvWithMultiplexId = true;
  ISocketTreadCallBack* const _callback;
};

}  // namespace KZNW
