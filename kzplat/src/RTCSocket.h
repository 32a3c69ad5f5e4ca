#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/ByteOrder.h"
#include "kzplat/src/MediaSource.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/Nullable.h"
#include "kzplat/src/Sample.h"
#include "kzplat/src/Socket.h"
#include "kzplat/src/TCPClientSock.h"
#include "kzplat/src/UDPSocket.h"

namespace KZPLAT {

// What a media socket is made for; passed by value to makeSocket.
struct RTCSocketParam {
  std::string localIP;
  int32_t localPort = 0;  // 0: any port (such a socket is never shared)
  // Received data carries the multiplex trailer, and sends may add one.
  bool recvWithMultipexId = false;
  int32_t protocol = 0;  // 0 UDP, 1 TCP
  // UDP only: bind to the local address and port; when false the system
  // picks the address on the first send.
  bool bindLocal = true;
  // The peer, or "" with INVALID_PORT for none; the pair must be consistent.
  std::string remoteIP;
  int32_t remotePort = 0;
  // Make the socket through the SOCKS manager when one is enabled.
  bool useSocks = false;
};

namespace RTCSocket {

class RTCSocketFactory;

// "No peer" port of RTCSocketParam and setRemote.
constexpr int32_t INVALID_PORT = 0;
// Size of the shared receive buffers, and the largest UDP media datagram.
constexpr uint32_t kRtcRecvBufferSize = 98304;
// Headroom and extra payload room of every received Sample.
constexpr uint32_t kRtcRecvOffsetSize = 100;
constexpr uint32_t kRtcRecvExtraSize = 64;
// Multiplex trailer: check tag and id, 2 bytes each, big-endian.
constexpr uint32_t kMultiplexTrailerSize = 4;
// TCP media frame header: the payload length, 2 bytes big-endian.
constexpr uint32_t kTcpFrameHeaderSize = 2;
constexpr uint32_t kTcpMaxFramePayload = 0xFFFF;

// Parameter object of every received Sample.
class RtpBufferParam : public BaseSampleParam {
 public:
  static constexpr size_t kIpTextSize = 46;  // longest IPv6 text and its terminator

  // Kept as a fixed array so that filling a pooled Sample never allocates.
  const char* getSenderIp() const { return senderIp; }
  // Cuts a text that does not fit (never one of a real address).
  void setSenderIp(const std::string& ip);

  char senderIp[kIpTextSize] = {};
  uint16_t senderPort = 0;
  uint64_t recvTime = 0;  // currentTimeMs at receipt
  uint16_t multiplexId = 0;  // 0 when the datagram had no valid trailer
};

// Size of the parameter area of received Samples: the 48 bytes of the wire
// era's records, or what the parameter object needs on this build.
constexpr uint32_t kRtcRecvParamSize =
    static_cast<uint32_t>(((sizeof(RtpBufferParam) > 48 ? sizeof(RtpBufferParam) : 48) + 7) & ~size_t(7));

// --- Multiplex trailer and TCP framing: pure functions on bytes, any thread.

// The check tag of a trailer: the 16-bit ones' complement sum of the
// complements of W (bytes 2..3 of the datagram without the trailer) and M.
uint16_t multiplexCheckTag(uint16_t w, uint16_t multiplexId);
// Writes the 4 trailer bytes for a datagram of `length` (>= 4) bytes to out.
void writeMultiplexTrailer(const uint8_t* data, uint32_t length, uint16_t multiplexId, uint8_t* out);
// Appends the trailer behind the Sample's used bytes. False, with the Sample
// untouched, when fewer than 4 bytes are used or there is no room.
bool appendMultiplexTrailer(Sample& sample, uint16_t multiplexId);
// Looks for a valid trailer at the end of a datagram of more than 6 bytes.
// Returns the length without it and sets `multiplexId`, or returns `length`
// and leaves `multiplexId` empty when there is none.
uint32_t stripMultiplexTrailer(const uint8_t* data, uint32_t length, Nullable<uint16_t>* multiplexId);
// The same on a received Sample: shortens its used size when valid.
Nullable<uint16_t> stripMultiplexTrailer(Sample& sample);

// Reassembles TCP media frames from a byte stream. `pending` carries an
// unfinished frame (from its length field on) from one call to the next;
// every complete payload is passed to onFrame(const uint8_t*, uint32_t) in
// stream order. Allocates only while `pending` grows to the largest frame.
template <class OnFrame>
void splitTcpFrames(std::vector<uint8_t>& pending, const uint8_t* data, size_t length, OnFrame&& onFrame) {
  size_t pos = 0;
  if (!pending.empty()) {
    if (pending.size() < kTcpFrameHeaderSize) {
      const size_t take = std::min(kTcpFrameHeaderSize - pending.size(), length);
      pending.insert(pending.end(), data, data + take);
      pos += take;
      if (pending.size() < kTcpFrameHeaderSize) return;
    }
    const size_t frameSize = kTcpFrameHeaderSize + readBe16(pending.data());
    const size_t take = std::min(frameSize - pending.size(), length - pos);
    pending.insert(pending.end(), data + pos, data + pos + take);
    pos += take;
    if (pending.size() < frameSize) return;
    onFrame(static_cast<const uint8_t*>(pending.data() + kTcpFrameHeaderSize),
            static_cast<uint32_t>(frameSize - kTcpFrameHeaderSize));
    pending.clear();
  }
  while (pos < length) {
    const size_t left = length - pos;
    if (left < kTcpFrameHeaderSize) {
      pending.assign(data + pos, data + length);
      return;
    }
    const size_t payload = readBe16(data + pos);
    if (left - kTcpFrameHeaderSize < payload) {
      pending.assign(data + pos, data + length);
      return;
    }
    onFrame(static_cast<const uint8_t*>(data + pos + kTcpFrameHeaderSize), static_cast<uint32_t>(payload));
    pos += kTcpFrameHeaderSize + payload;
  }
}

// A received Sample for `length` bytes: length + 64 bytes of payload room,
// 100 bytes of headroom and an RtpBufferParam in place. Empty when the
// allocator has no buffer. Any thread.
std::shared_ptr<Sample> allocateRecvSample(uint32_t length);

// A media socket: made, shared and deleted by the RTCSocketFactory, read only
// by the factory's thread, which hands every datagram (or TCP frame) as a
// pooled Sample to each receiver (the MediaSource part). Receivers run on the
// factory thread: they hand the Sample to their own queue and return, and
// never delete the socket they are called from.
class RTCSocket : public MediaSource<std::shared_ptr<Sample>> {
 public:
  RTCSocket(const std::string& localIp, int32_t localPort, bool recvWithMultiplexId, uint16_t protocol);
  virtual ~RTCSocket();
  RTCSocket(const RTCSocket&) = delete;
  RTCSocket& operator=(const RTCSocket&) = delete;

  // Sends to the stored remote, marking the traffic with `tos` first when it
  // changed. Payload length or -1. Any thread (serialised by the socket lock).
  virtual int send(const void* data, uint32_t length, int tos, const Nullable<uint16_t>& multiplexId) = 0;
  // Sends to the stored remote. Payload length or -1. Any thread.
  virtual int sendToRemote(const void* data, uint32_t length, const Nullable<uint16_t>& multiplexId) = 0;
  // Sends one datagram (TCP: one frame on the connection), with the trailer
  // when the id is set (then data has at least 4 bytes). Payload length or
  // -1. Any thread.
  virtual int sendTo(const void* data, uint32_t length, const std::string& ip, int32_t port,
                     const Nullable<uint16_t>& multiplexId) = 0;
  // The owned plain socket; it lives as long as this socket.
  virtual Socket* getSocket() = 0;
  // Any thread.
  virtual void setRemote(const std::string& ip, int32_t port) = 0;
  virtual std::string getRemoteIp() = 0;
  virtual int32_t getRemotePort() = 0;
  // Any thread.
  virtual void setTos(int tos) = 0;
  // Reads what is waiting and delivers it. Factory thread only.
  virtual bool receive() = 0;
  // The socket can take more bytes (it asked for this with
  // setWantsWritable): sends what waits. Factory thread only.
  virtual void onWritable() {}

  // The plain socket's bound port, 0 before binding. Any thread.
  int32_t getLocalPort();
  // Reference count, under the socket lock. release stops at 0 and returns
  // the new count. Any thread.
  int32_t addRef();
  int32_t release();
  int32_t getRefCount();

  // Builds a Sample of the bytes, strips the trailer of a multiplexed socket
  // and offers it to every receiver. False when nothing was delivered.
  // Factory thread (a socket type of its own calls it from its receive).
  bool deliverReceived(const std::string& ip, uint16_t port, const uint8_t* data, uint32_t length);

  const std::string& getLocalIp() const { return _localIp; }
  int32_t getRequestedPort() const { return _localPort; }
  bool isMultiplexed() const { return _recvWithMultiplexId; }
  uint16_t getProtocol() const { return _protocol; }
  // Data that no receiver accepted, and data dropped before delivery (no
  // buffer from the allocator, a multiplexed datagram too short for a trailer).
  uint32_t getNoReceiverCount() const { return _noReceiverCount.load(std::memory_order_relaxed); }
  uint32_t getDroppedCount() const { return _droppedCount.load(std::memory_order_relaxed); }
  // True while the factory thread should wait on this socket: open, and for
  // TCP connected and not closed by the peer. Any thread.
  bool isPollable() const { return _pollable.load(std::memory_order_acquire); }
  // True while the factory thread should also wait for the socket to become
  // writable, and then call onWritable. Any thread.
  bool wantsWritable() const { return _wantsWritable.load(std::memory_order_acquire); }

 protected:
  friend class RTCSocketFactory;

  // The factory thread's receive buffer (kRtcRecvBufferSize bytes), one per
  // thread that receives, shared by every socket that thread reads.
  static uint8_t* receiveBuffer();
  // Whether the count-th drop of a socket gets a line: the first few, then
  // one in a thousand.
  static bool shouldLogDrop(uint32_t count);
  // Record whether the factory thread should wait on the socket (for
  // writability) and tell the owning factory, so that it rebuilds its wait
  // set. Any thread, any lock.
  void setPollable(bool pollable);
  void setWantsWritable(bool wanted);

  Mutex _socketLock;  // guards the remote, tos, sends and the reference count
  int32_t _refCount;
  std::string _localIp;
  int32_t _localPort;
  bool _recvWithMultiplexId;
  std::atomic<uint32_t> _noReceiverCount;
  uint16_t _protocol;

 private:
  void setWaitFlag(std::atomic<bool>& flag, bool value);

  std::atomic<uint32_t> _droppedCount;
  std::atomic<bool> _pollable;
  std::atomic<bool> _wantsWritable;
  // The factory that holds the socket in its set (null outside one).
  std::atomic<RTCSocketFactory*> _owner;
  // Made by the SOCKS manager, which takes it back at deletion.
  bool _fromSocks;
};

class UDPRTCSocket : public RTCSocket {
 public:
  UDPRTCSocket(const std::string& localIp, int32_t localPort, bool recvWithMultiplexId, const std::string& remoteIp,
               int32_t remotePort, bool bindLocal);
  ~UDPRTCSocket() override;

  int send(const void* data, uint32_t length, int tos, const Nullable<uint16_t>& multiplexId) override;
  int sendToRemote(const void* data, uint32_t length, const Nullable<uint16_t>& multiplexId) override;
  int sendTo(const void* data, uint32_t length, const std::string& ip, int32_t port,
             const Nullable<uint16_t>& multiplexId) override;
  Socket* getSocket() override { return &_udpSocket; }
  void setRemote(const std::string& ip, int32_t port) override;
  std::string getRemoteIp() override;
  int32_t getRemotePort() override;
  void setTos(int tos) override;
  bool receive() override;

  int32_t getMaxDataLength() const { return maxDataLength; }

 protected:
  std::string _remoteIp;
  int32_t _remotePort;
  int32_t maxDataLength;
  UDPSocket _udpSocket;
  int32_t _tos;

 private:
  // Datagram with its trailer, under the socket lock.
  std::vector<uint8_t> _sendBuffer;
  // Sender of the last datagram; factory thread only.
  std::string _fromIp;
};

class TCPRTCSocket : public RTCSocket {
 public:
  // Starts the connect when a remote is given (as setRemote does).
  TCPRTCSocket(const std::string& localIp, int32_t localPort, bool recvWithMultiplexId, const std::string& remoteIp,
               int32_t remotePort);
  ~TCPRTCSocket() override;

  int send(const void* data, uint32_t length, int tos, const Nullable<uint16_t>& multiplexId) override;
  int sendToRemote(const void* data, uint32_t length, const Nullable<uint16_t>& multiplexId) override;
  // A frame goes onto the stream whole or not at all: when the system takes
  // only part of it, the rest is kept and sent before anything else (by the
  // factory thread as soon as the connection can take it, or by the next
  // send), and the frame counts as sent. -1 while an earlier tail is still
  // waiting (this frame is dropped), when nothing could be sent, or once the
  // peer has gone.
  int sendTo(const void* data, uint32_t length, const std::string& ip, int32_t port,
             const Nullable<uint16_t>& multiplexId) override;
  Socket* getSocket() override { return &_tcpSocket; }
  void setRemote(const std::string& ip, int32_t port) override;
  std::string getRemoteIp() override;
  int32_t getRemotePort() override;
  void setTos(int tos) override;
  // A receive that finds the connection closed or broken logs once, takes
  // the socket out of the factory's wait set and makes every send fail.
  bool receive() override;
  // Sends the tail of a partly sent frame; a connection that refuses it for
  // good counts as closed.
  void onWritable() override;

  int32_t getMaxDataLength() const { return maxDataLength; }
  // Bytes of a partly sent frame still waiting to go out. Any thread.
  size_t getUnsentBytes();
  // True once the peer closed the connection or it broke. Any thread.
  bool isClosed() const { return _closed.load(std::memory_order_acquire); }

 private:
  enum class Flush { kDone, kPending, kBroken };
  // Sends what is left of a partly sent frame: kDone when nothing is left,
  // kBroken when the connection refused it for good.
  Flush flushUnsentLocked();
  // The connection is gone: logs once, drops the unsent tail, leaves the
  // factory's wait set and fails every later send.
  void markClosedLocked();
  bool connectLocked(const std::string& ip, int32_t port);

  std::string _remoteIp;
  int32_t _remotePort;
  int32_t maxDataLength;
  TCPClientSock _tcpSocket;
  // The unfinished frame received last (one connection per socket, so the
  // per-handle map of partial frames has one entry). Factory thread only.
  std::vector<uint8_t> _pending;
  int32_t _tos;
  std::atomic<bool> _closed;
  // Under the socket lock: the frame being built, and the unsent tail of
  // the last frame (from _unsentOffset on).
  std::vector<uint8_t> _sendBuffer;
  std::vector<uint8_t> _unsent;
  size_t _unsentOffset;
  // Sender of the received frames; factory thread only.
  std::string _fromIp;
};

}  // namespace RTCSocket
}  // namespace KZPLAT
