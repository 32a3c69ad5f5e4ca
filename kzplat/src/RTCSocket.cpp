/*
 * Sends and receives media packets over UDP, or over TCP as frames with a length in front. An
 * outgoing packet may get a trailer that carries a multiplex id; incoming bytes are copied into a
 * pooled sample, relieved of that trailer and handed to the receivers. Both transports end in
 * deliverReceived, TCP after cutting its stream into frames. Sends run under _socketLock, and two
 * flags tell the owning factory whether a socket wants to be watched for reading or writing.
 */
#include "kzplat/src/RTCSocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/ByteOrder.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/SharedPool.h"

namespace KZPLAT {
namespace RTCSocket {

namespace {

constexpr const char* kRtcTag = "KZPLAT";
constexpr int32_t kRtcMaxDataLength = 0x18000;
// What a datagram socket may hold while its reading thread waits for a
// processor: a loaded machine can keep the thread off for hundreds of
// milliseconds, and a call with many parties receives several hundred
// datagrams a second, each costing the kernel about twice its length.
constexpr int kRtcUdpReceiveBufferBytes = 2 << 20;
// The trailer check reads bytes 2..3 and the last 4 bytes.
constexpr uint32_t kRtcMinTrailedLength = 2 + kMultiplexTrailerSize;

// Either no remote at all or a complete one; an address without a port, or the reverse, does not
// pass.
bool rtcRemotePairValid(const std::string& ip, int32_t port) {
  return (ip.empty() && port == INVALID_PORT) || (!ip.empty() && port > 0);
}

}  // namespace

void RtpBufferParam::setSenderIp(const std::string& ip) {
  // Longer text is cut so that the terminator always fits.
  const size_t length = std::min(ip.size(), kIpTextSize - 1);
  std::memcpy(senderIp, ip.data(), length);
  senderIp[length] = '\0';
}

// Adds the two inverted words and folds the carry back in. For w 0x1234 and id 0x0001 that is
// 0xEDCB + 0xFFFE = 0x1EDC9, which folds to 0xEDCA. One fold is enough: the largest sum, 0x1FFFE,
// gives 0xFFFF.
uint16_t multiplexCheckTag(uint16_t w, uint16_t multiplexId) {
  const uint32_t x = uint32_t(~w & 0xFFFFu) + uint32_t(~multiplexId & 0xFFFFu);
  return static_cast<uint16_t>(((x & 0xFFFFu) + (x >> 16)) & 0xFFFFu);
}

// Writes the tag and then the id, both big-endian. The tag covers only the id and bytes 2..3 of
// the payload, so changes to other bytes do not show in it.
void writeMultiplexTrailer(const uint8_t* data, uint32_t length, uint16_t multiplexId, uint8_t* out) {
  KZPLAT_ASSERT(length >= 4);
  const uint16_t w = length >= 4 ? readBe16(data + 2) : 0;
  writeBe16(out, multiplexCheckTag(w, multiplexId));
  writeBe16(out + 2, multiplexId);
}

bool appendMultiplexTrailer(Sample& sample, uint16_t multiplexId) {
  const uint32_t used = sample.getUsedSize();
  // The sum is taken in 64 bits so that it cannot wrap. On false the sample has not been touched.
  if (sample.getData() == nullptr || used < 4 || uint64_t(used) + kMultiplexTrailerSize > sample.getSize()) {
    return false;
  }
  uint8_t trailer[kMultiplexTrailerSize];
  writeMultiplexTrailer(sample.getData(), used, multiplexId, trailer);
  return sample.writeData(used, trailer, kMultiplexTrailerSize);
}

uint32_t stripMultiplexTrailer(const uint8_t* data, uint32_t length, Nullable<uint16_t>* multiplexId) {
  // Reset first, so an empty id after the call means that no trailer was found.
  multiplexId->reset();
  if (data == nullptr || length <= kRtcMinTrailedLength) return length;
  const uint16_t w = readBe16(data + 2);
  const uint16_t tag = readBe16(data + length - 4);
  const uint16_t id = readBe16(data + length - 2);
  // The matching tag is the only sign of a trailer. With 12 bytes, the tag is read at 8..9 and the
  // id at 10..11, and a match returns 8.
  if (tag != multiplexCheckTag(w, id)) return length;
  *multiplexId = id;
  return length - kMultiplexTrailerSize;
}

Nullable<uint16_t> stripMultiplexTrailer(Sample& sample) {
  Nullable<uint16_t> id;
  const uint32_t length = stripMultiplexTrailer(sample.getData(), sample.getUsedSize(), &id);
  // Only the used size shrinks; the trailer bytes stay behind it in the buffer.
  if (!id.isEmpty()) sample.setUsedSize(length);
  return id;
}

std::shared_ptr<Sample> allocateRecvSample(uint32_t length) {
  // Added in 64 bits, so a huge length is refused here instead of wrapping round to a small
  // allocation.
  if (uint64_t(length) + kRtcRecvExtraSize + kRtcRecvOffsetSize >= SharedPool::kMaxSampleSize) return nullptr;
  std::shared_ptr<Sample> sample =
      SampleAllocator::allocate(length + kRtcRecvExtraSize, kRtcRecvParamSize, kRtcRecvOffsetSize);
  // A sample without its parameter block is given up as well, because deliverReceived uses the
  // block without checking for null.
  if (!sample || sample->emplaceParam<RtpBufferParam>() == nullptr) return nullptr;
  return sample;
}

// ---------------------------------------------------------------- RTCSocket

RTCSocket::RTCSocket(const std::string& localIp, int32_t localPort, bool recvWithMultiplexId, uint16_t protocol)
    : _refCount(1),
      _localIp(localIp),
      _localPort(localPort),
      _recvWithMultiplexId(recvWithMultiplexId),
      _noReceiverCount(0),
      _protocol(protocol),
      _droppedCount(0),
      _pollable(false),
      _wantsWritable(false),
      _owner(nullptr),
      _fromSocks(false) {
  log(kRtcTag, kLogInfo, "RTCSocket : %p [%d %d]", static_cast<void*>(this), 0, 0);
}

RTCSocket::~RTCSocket() { log(kRtcTag, kLogInfo, "~RTCSocket  %p [%d %d]", static_cast<void*>(this), 0, 0); }

// Asks the open socket itself rather than returning _localPort, which the constructor filled with
// the requested number; 0 while nothing is open.
int32_t RTCSocket::getLocalPort() {
  Socket* socket = getSocket();
  return socket != nullptr && socket->isOpen() ? socket->getLocalPort() : 0;
}

int32_t RTCSocket::addRef() {
  AutoLock lock(&_socketLock);
  return ++_refCount;
}

// Counts only, and stops at zero. Nothing is deleted here; the caller has to act on the returned
// count. The count starts at 1, for the creator.
int32_t RTCSocket::release() {
  AutoLock lock(&_socketLock);
  if (_refCount > 0) --_refCount;
  return _refCount;
}

int32_t RTCSocket::getRefCount() {
  AutoLock lock(&_socketLock);
  return _refCount;
}

// Drops 1 to 20 are logged, then 1000, 2000 and so on, so a steady flood of bad packets does not
// fill the log.
bool RTCSocket::shouldLogDrop(uint32_t count) { return count <= 20 || count % 1000 == 0; }

uint8_t* RTCSocket::receiveBuffer() {
  // Per thread rather than one static, so that factories of their own (tests)
  // never share it; in the product only the factory thread receives.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  // Allocated on a thread's first receive and reused after that. The next receive on the same
  // thread overwrites the contents, which is why deliverReceived copies them.
  if (!buffer) buffer.reset(new uint8_t[kRtcRecvBufferSize]);
  return buffer.get();
}

void RTCSocket::setWaitFlag(std::atomic<bool>& flag, bool value) {
  // The exchange yields the previous value, so only a real change wakes the factory, and the new
  // value is already stored when it wakes. A socket without an owner just keeps the flag.
  if (flag.exchange(value, std::memory_order_acq_rel) == value) return;
  RTCSocketFactory* owner = _owner.load(std::memory_order_acquire);
  if (owner != nullptr) owner->wakeForChange();
}

void RTCSocket::setPollable(bool pollable) { setWaitFlag(_pollable, pollable); }

void RTCSocket::setWantsWritable(bool wanted) { setWaitFlag(_wantsWritable, wanted); }

// Returns false only when the packet was dropped before delivery; a packet that no receiver took
// still returns true. The data is copied, so the caller may reuse its buffer at once.
bool RTCSocket::deliverReceived(const std::string& ip, uint16_t port, const uint8_t* data, uint32_t length) {
  if (_recvWithMultiplexId && length <= kRtcMinTrailedLength) {
    const uint32_t dropped = _droppedCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (length == 0) {
      log(kRtcTag, kLogInfo, "recv: datasize==0 WithMultiplexId len=%d", static_cast<int>(length));
    } else if (shouldLogDrop(dropped)) {
      // Too short to carry a trailer behind the two bytes the check reads.
      log(kRtcTag, kLogInfo, "recv: datasize too small WithMultiplexId len=%d, ip=%s, port=%d",
          static_cast<int>(length), ip.c_str(), static_cast<int>(port));
    }
    return false;
  }

  std::shared_ptr<Sample> sample = allocateRecvSample(length);
  if (!sample) {
    const uint32_t dropped = _droppedCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (shouldLogDrop(dropped)) {
      log(kRtcTag, kLogWarning, "recv: no sample buffer, dropped len=%u, ip=%s, port=%d, drops=%u", length,
          ip.c_str(), static_cast<int>(port), dropped);
    }
    return false;
  }
  // On a socket without multiplex ids an empty packet is still delivered, as a sample of used size
  // 0.
  if (length > 0) {
    sample->writeData(0, data, length);
  } else {
    sample->setUsedSize(0);
  }
  RtpBufferParam* param = sample->getParam<RtpBufferParam>();
  param->setSenderIp(ip);
  param->senderPort = port;
  param->recvTime = currentTimeMs();
  // Zero here means either no id or id 0; the Nullable passed to deliver tells the two apart.
  param->multiplexId = 0;

  Nullable<uint16_t> multiplexId;
  if (_recvWithMultiplexId) {
    multiplexId = stripMultiplexTrailer(*sample);
    // Untagged data goes out with an empty id, and a refusal by all receivers is not counted in
    // _noReceiverCount.
    if (multiplexId.isEmpty()) {
      // Not ours to judge: the next layer decides what an untagged datagram
      // on a multiplexed socket is.
      deliver(sample, ip, port, multiplexId);
      return true;
    }
    param->multiplexId = multiplexId.value();
  }
  if (deliver(sample, ip, port, multiplexId) == 0) {
    const uint32_t count = _noReceiverCount.fetch_add(1, std::memory_order_relaxed) + 1;
    // Logs the first 999 and then every 50th: 1000, 1050 and so on.
    if (count < 1000 || count % 50 == 0) {
      log(kRtcTag, kLogInfo, "sock has no data-reciever: ip=%s, port=%d, cid=%d", ip.c_str(), static_cast<int>(port),
          static_cast<int>(param->multiplexId));
    }
  }
  return true;
}

// ------------------------------------------------------------- UDPRTCSocket

UDPRTCSocket::UDPRTCSocket(const std::string& localIp, int32_t localPort, bool recvWithMultiplexId,
                           const std::string& remoteIp, int32_t remotePort, bool bindLocal)
    : RTCSocket(localIp, localPort, recvWithMultiplexId, 0),
      _remoteIp(remoteIp),
      _remotePort(remotePort),
      maxDataLength(kRtcMaxDataLength),
      _tos(0) {
  KZPLAT_ASSERT(rtcRemotePairValid(remoteIp, remotePort));
  // A half-set remote is treated as none. The socket still opens and can receive, but sends are
  // refused until setRemote supplies an address.
  if (!rtcRemotePairValid(remoteIp, remotePort)) {
    _remoteIp.clear();
    _remotePort = INVALID_PORT;
  }
  bool opened;
  if (bindLocal) {
    // An impossible port fails like a bind that was refused: port 0 after.
    opened = localPort >= 0 && localPort <= 0xFFFF && _udpSocket.open(localIp, static_cast<uint16_t>(localPort));
  } else {
    // Creates the socket without binding it; localIp then only selects the address family.
    opened = _udpSocket.create(!Socket::isIPv6(localIp));
  }
  // A socket that did not open never becomes pollable.
  if (!opened) return;
  // A receive with nothing waiting must return instead of holding up the thread.
  _udpSocket.setBlocking(false);
  if (_udpSocket.setBufferSize(maxDataLength) != 0) {
    // maxDataLength is also the limit that sendTo checks, so the fallback lowers the largest
    // payload too: from 98304 to 49152, exclusive.
    maxDataLength /= 2;
    _udpSocket.setBufferSize(maxDataLength);
  }
  _udpSocket.setReceiveBufferSize(kRtcUdpReceiveBufferBytes);
  // Comes last, once the socket is fully set up. No owner is attached during construction, so this
  // only stores the flag.
  setPollable(true);
}

UDPRTCSocket::~UDPRTCSocket() = default;

int UDPRTCSocket::send(const void* data, uint32_t length, int tos, const Nullable<uint16_t>& multiplexId) {
  AutoLock lock(&_socketLock);
  // The option is set only when the value changes, not for each packet. setTos and sendTo take the
  // lock again, which works because it is recursive.
  if (tos != _tos) {
    setTos(tos);
    _tos = tos;
  }
  return sendTo(data, length, _remoteIp, _remotePort, multiplexId);
}

int UDPRTCSocket::sendToRemote(const void* data, uint32_t length, const Nullable<uint16_t>& multiplexId) {
  AutoLock lock(&_socketLock);
  return sendTo(data, length, _remoteIp, _remotePort, multiplexId);
}

int UDPRTCSocket::sendTo(const void* data, uint32_t length, const std::string& ip, int32_t port,
                         const Nullable<uint16_t>& multiplexId) {
  KZPLAT_ASSERT(!ip.empty() && port >= 0);
  KZPLAT_ASSERT(length < static_cast<uint32_t>(maxDataLength));
  // Checks the arguments before anything is locked or copied; length must stay strictly below
  // maxDataLength.
  if (ip.empty() || port < 0 || port > 0xFFFF || length >= static_cast<uint32_t>(maxDataLength)) return -1;
  if (data == nullptr) return -1;
  // The plain socket allows one sending thread at a time (it caches the
  // destination), so every send of this socket goes under its lock.
  AutoLock lock(&_socketLock);
  const void* out = data;
  uint32_t outLength = length;
  if (!multiplexId.isEmpty()) {
    KZPLAT_ASSERT(length >= 4);
    if (length < 4) return -1;
    // Payload and trailer must leave in one datagram and the caller's data is const, so both are
    // put together in a buffer that is reused under the lock.
    _sendBuffer.resize(length + kMultiplexTrailerSize);
    std::memcpy(_sendBuffer.data(), data, length);
    writeMultiplexTrailer(static_cast<const uint8_t*>(data), length, multiplexId.value(), _sendBuffer.data() + length);
    out = _sendBuffer.data();
    outLength = length + kMultiplexTrailerSize;
  }
  uint32_t sent = 0;
  // The socket must have taken the trailer too, but the caller gets back its own length: 100 bytes
  // sent with a trailer are 104 on the wire and return 100.
  if (!_udpSocket.sendTo(ip, static_cast<uint16_t>(port), out, outLength, &sent) || sent != outLength) return -1;
  return static_cast<int>(length);
}

// Only changes where later sends go. An invalid pair leaves the current remote in place.
void UDPRTCSocket::setRemote(const std::string& ip, int32_t port) {
  KZPLAT_ASSERT(!ip.empty() && port != INVALID_PORT);
  if (ip.empty() || port == INVALID_PORT) return;
  AutoLock lock(&_socketLock);
  _remoteIp = ip;
  _remotePort = port;
}

std::string UDPRTCSocket::getRemoteIp() {
  AutoLock lock(&_socketLock);
  return _remoteIp;
}

int32_t UDPRTCSocket::getRemotePort() {
  AutoLock lock(&_socketLock);
  return _remotePort;
}

void UDPRTCSocket::setTos(int tos) {
  AutoLock lock(&_socketLock);
  _udpSocket.setTos(tos, _remoteIp);
}

bool UDPRTCSocket::receive() {
  uint8_t* buffer = receiveBuffer();
  uint16_t port = 0;
  int32_t size = static_cast<int32_t>(kRtcRecvBufferSize);
  // size goes in as the buffer's capacity and comes back as the number of bytes received.
  const bool received = _udpSocket.recvFrom(_fromIp, port, buffer, size);
  // An empty datagram is data too (size 0); anything else is a failure.
  if (!received && size != 0) return false;
  return deliverReceived(_fromIp, port, buffer, received ? static_cast<uint32_t>(size) : 0);
}

// ------------------------------------------------------------- TCPRTCSocket

TCPRTCSocket::TCPRTCSocket(const std::string& localIp, int32_t localPort, bool recvWithMultiplexId,
                           const std::string& remoteIp, int32_t remotePort)
    : RTCSocket(localIp, localPort, recvWithMultiplexId, 1),
      _remotePort(INVALID_PORT),
      maxDataLength(kRtcMaxDataLength),
      _tos(0),
      _closed(false),
      _unsentOffset(0) {
  KZPLAT_ASSERT(rtcRemotePairValid(remoteIp, remotePort));
  if (_tcpSocket.create(true)) {
    _tcpSocket.setBlocking(false);
    // Refused for stream sockets, which leaves the half size: the largest
    // payload then always fits the 2-byte frame length.
    if (_tcpSocket.setBufferSize(maxDataLength) != 0) {
      // Halved, the largest payload is 49151 bytes; with its 4-byte trailer that makes 49155,
      // below the 65535 that the frame length can express.
      maxDataLength /= 2;
      _tcpSocket.setBufferSize(maxDataLength);
    }
  }
  if (!remoteIp.empty() && remotePort > 0) {
    // connectLocked expects its caller to hold the lock.
    AutoLock lock(&_socketLock);
    connectLocked(remoteIp, remotePort);
  }
}

TCPRTCSocket::~TCPRTCSocket() = default;

// Stores the remote only after the connect was accepted, so an empty _remoteIp means that none
// ever was, which send and sendToRemote rely on. Polling also starts here, not at construction.
// The socket is non-blocking, so the connection may still be in progress; sendTo checks for that
// separately.
bool TCPRTCSocket::connectLocked(const std::string& ip, int32_t port) {
  if (port <= 0 || port > 0xFFFF || !_tcpSocket.connect(ip, static_cast<uint16_t>(port))) {
    log(kRtcTag, kLogInfo, "tcp connect remoteip=%s, remote port=%d fail", ip.c_str(), static_cast<int>(port));
    return false;
  }
  _remoteIp = ip;
  _remotePort = port;
  setPollable(true);
  return true;
}

int TCPRTCSocket::send(const void* data, uint32_t length, int tos, const Nullable<uint16_t>& multiplexId) {
  AutoLock lock(&_socketLock);
  // No connection was ever started: a network outcome, not a caller error.
  if (_remoteIp.empty()) return -1;
  if (tos != _tos) {
    setTos(tos);
    _tos = tos;
  }
  return sendTo(data, length, _remoteIp, _remotePort, multiplexId);
}

int TCPRTCSocket::sendToRemote(const void* data, uint32_t length, const Nullable<uint16_t>& multiplexId) {
  AutoLock lock(&_socketLock);
  if (_remoteIp.empty()) return -1;
  return sendTo(data, length, _remoteIp, _remotePort, multiplexId);
}

// Sends what is left of a partly sent frame. With 1000 bytes left of which 600 are taken, the
// offset moves to 600 and the result is kPending; once the other 400 go, the buffer is emptied and
// the writable watch ends. Errors that pass by themselves also count as pending, all others as
// broken.
TCPRTCSocket::Flush TCPRTCSocket::flushUnsentLocked() {
  if (_unsentOffset >= _unsent.size()) return Flush::kDone;
  uint32_t sent = 0;
  if (!_tcpSocket.send(_unsent.data() + _unsentOffset, static_cast<uint32_t>(_unsent.size() - _unsentOffset), sent)) {
    // Read at once, before another call can overwrite it.
    const int err = errno;
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS ? Flush::kPending : Flush::kBroken;
  }
  _unsentOffset += sent;
  if (_unsentOffset < _unsent.size()) return Flush::kPending;
  _unsent.clear();
  _unsentOffset = 0;
  setWantsWritable(false);
  return Flush::kDone;
}

void TCPRTCSocket::markClosedLocked() {
  // The exchange lets only the first caller through, so the closing is logged and cleaned up once.
  // The handle itself stays open; _pending is left to the callers.
  if (_closed.exchange(true, std::memory_order_acq_rel)) return;
  log(kRtcTag, kLogWarning, "tcp media connection closed: remote ip=%s, port=%d, s=%d", _remoteIp.c_str(),
      static_cast<int>(_remotePort), _tcpSocket.getHandle());
  _unsent.clear();
  _unsentOffset = 0;
  setWantsWritable(false);
  // A dead connection stays readable, so it must no longer be polled.
  setPollable(false);
}

// Sends the waiting tail when the connection can take more, so a frame gets finished even if
// nobody sends again. Only a broken connection is marked closed; a pending one keeps its watch.
void TCPRTCSocket::onWritable() {
  AutoLock lock(&_socketLock);
  if (isClosed() || flushUnsentLocked() != Flush::kBroken) return;
  markClosedLocked();
  // Nothing more will be read: an unfinished frame never completes.
  _pending.clear();
}

int TCPRTCSocket::sendTo(const void* data, uint32_t length, const std::string& ip, int32_t port,
                         const Nullable<uint16_t>& multiplexId) {
  KZPLAT_ASSERT(!ip.empty() && port >= 0);
  KZPLAT_ASSERT(length < static_cast<uint32_t>(maxDataLength));
  if (ip.empty() || port < 0 || length >= static_cast<uint32_t>(maxDataLength)) return -1;
  if (data == nullptr) return -1;
  const uint32_t trailer = multiplexId.isEmpty() ? 0 : kMultiplexTrailerSize;
  if (trailer != 0) {
    KZPLAT_ASSERT(length >= 4);
    if (length < 4) return -1;
  }
  const uint32_t payload = length + trailer;
  // The frame length covers payload and trailer together and has to fit its field.
  if (payload > kTcpMaxFramePayload) return -1;

  AutoLock lock(&_socketLock);
  if (isClosed() || !_tcpSocket.isConnected()) return -1;
  // The stream must never carry half a frame followed by another one: the
  // tail of a partly sent frame goes first, and while it cannot, this frame
  // is dropped whole.
  if (flushUnsentLocked() != Flush::kDone) return -1;
  _sendBuffer.resize(kTcpFrameHeaderSize + payload);
  uint8_t* frame = _sendBuffer.data();
  // The length leaves out its own two bytes: 100 bytes with a trailer are announced as 104 and
  // make a frame of 106.
  writeBe16(frame, static_cast<uint16_t>(payload));
  std::memcpy(frame + kTcpFrameHeaderSize, data, length);
  if (trailer != 0) {
    writeMultiplexTrailer(static_cast<const uint8_t*>(data), length, multiplexId.value(),
                          frame + kTcpFrameHeaderSize + length);
  }
  const uint32_t frameSize = kTcpFrameHeaderSize + payload;
  uint32_t sent = 0;
  // If nothing was taken the frame can be dropped whole, since the stream still ends on a frame
  // boundary.
  if (!_tcpSocket.send(frame, frameSize, sent) || sent == 0) return -1;
  // If 40 of 106 bytes went out, the other 66 are kept in _unsent. The call still reports the full
  // length, because the frame is sure to be either finished or lost with the connection.
  if (sent < frameSize) {
    // Part of the frame is on the stream: it is committed, the rest follows
    // as soon as the connection takes it, whether or not more is sent.
    _unsent.assign(frame + sent, frame + frameSize);
    _unsentOffset = 0;
    setWantsWritable(true);
  }
  return static_cast<int>(length);
}

size_t TCPRTCSocket::getUnsentBytes() {
  AutoLock lock(&_socketLock);
  // The offset marks bytes already sent that have not been removed from the buffer yet.
  return _unsent.size() - _unsentOffset;
}

void TCPRTCSocket::setRemote(const std::string& ip, int32_t port) {
  KZPLAT_ASSERT(!ip.empty() && port != INVALID_PORT);
  if (ip.empty() || port == INVALID_PORT) return;
  AutoLock lock(&_socketLock);
  // Unlike the UDP version this starts a connection. If that fails, the previous remote stays
  // recorded and the failure is only logged.
  connectLocked(ip, port);
}

std::string TCPRTCSocket::getRemoteIp() {
  AutoLock lock(&_socketLock);
  return _remoteIp;
}

int32_t TCPRTCSocket::getRemotePort() {
  AutoLock lock(&_socketLock);
  return _remotePort;
}

void TCPRTCSocket::setTos(int tos) {
  AutoLock lock(&_socketLock);
  _tcpSocket.setTos(tos, _remoteIp);
}

bool TCPRTCSocket::receive() {
  uint8_t* buffer = receiveBuffer();
  int32_t size = static_cast<int32_t>(kRtcRecvBufferSize);
  uint16_t port = 0;
  bool received = false;
  {
    // The plain TCP socket wants every call serialised, senders included.
    AutoLock lock(&_socketLock);
    // After closing, no more reads are tried, so the close is handled once.
    if (isClosed()) return false;
    received = _tcpSocket.recv(buffer, size);
    if (received) {
      _fromIp = _tcpSocket.getRemoteIp();
      port = _tcpSocket.getRemotePort();
    } else {
      // A readable socket whose receive fails has either nothing after all
      // (try again next pass) or a connection that is gone for good, which
      // would otherwise stay readable and fail on every pass.
      uint8_t probe = 0;
      // Peeking leaves the byte in the stream for the next receive. A result of 0 means that the
      // peer has ended the connection.
      const ssize_t peeked = ::recv(_tcpSocket.getHandle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      const int err = errno;
      if (peeked == 0 || (peeked < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) markClosedLocked();
    }
  }
  if (!received) {
    // A partly received frame can no longer be completed, so its bytes are dropped.
    if (isClosed()) _pending.clear();
    return false;
  }
  // One read may hold several frames or only part of one; _pending carries the unfinished part
  // over to the next call. The socket lock is already released here, so senders need not wait
  // while receivers run.
  splitTcpFrames(_pending, buffer, static_cast<size_t>(size), [this, port](const uint8_t* payload, uint32_t length) {
    deliverReceived(_fromIp, port, payload, length);
  });
  // True because bytes were read, even if no frame was completed or deliverReceived dropped some.
  return true;
}

}  // namespace RTCSocket
}  // namespace KZPLAT
