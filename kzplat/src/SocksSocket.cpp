/*
 * Negotiates a UDP relay with a SOCKS5 proxy over a TCP control connection, then sends and
 * receives datagrams through that relay, wrapped in a SOCKS header. The caller drives it by
 * calling poll repeatedly: step sends what the current state calls for, and onSessionReadable
 * gathers and parses the reply and lets a handler choose the next state. The states run from
 * connecting through method choice, optional password check and associate request to established;
 * a failure leads to a new attempt until the attempts run out. The state is atomic, while
 * _socketLock guards the relay address, the error name and the outgoing datagram.
 */
#include "kzplat/src/SocksSocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/ByteOrder.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/SocketUtil.h"

namespace KZPLAT {
namespace RTCSocket {

// "OK" is set at construction and again when the association stands, so the error of a failed
// attempt stays readable while later attempts are running.
const char* const kSocksErrorOk = "OK";
const char* const kSocksErrorNetwork = "SOCK_ERROR_NETWORK";
const char* const kSocksErrorAuthMethod = "SOCK_ERROR_AUTH_METHOD";
const char* const kSocksErrorUserPassword = "SOCK_ERROR_USER_PASSWORD";
const char* const kSocksErrorServerRefused = "SOCK_ERROR_SERVER_REFUSED";

namespace {

constexpr const char* kSocksTag = "KZPLAT";
constexpr uint8_t kSocksVersion = 5;
constexpr uint8_t kSocksAuthVersion = 1;
constexpr uint8_t kSocksMethodNone = 0x00;
constexpr uint8_t kSocksMethodUserPassword = 0x02;
constexpr uint8_t kSocksCommandUdpAssociate = 0x03;
// One read of the control connection.
constexpr int32_t kSocksReadSize = 64;
// Longest time one pass waits for the connect; the whole connect is limited separately by
// kConnectTimeoutMs, across many passes.
constexpr int kSocksConnectWaitMs = 50;
constexpr int kSocksReadCheckMs = 1;
// Version, REP, reserved, ATYP: enough to see a refusal.
constexpr size_t kSocksCommandHeadSize = 4;

// Dotted quad of four decimal groups up to 255, the same text that
// Socket::isIPv4 accepts.
bool socksParseIPv4(const std::string& text, uint8_t* out) {
  // The text is validated before anything is written, so a refusal leaves out untouched. It also
  // keeps the loop below simple: there are exactly three dots and no group exceeds 255.
  if (!Socket::isIPv4(text)) return false;
  unsigned group = 0;
  unsigned value = 0;
  for (const char c : text) {
    if (c == '.') {
      out[group++] = static_cast<uint8_t>(value);
      value = 0;
    } else {
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
  }
  out[group] = static_cast<uint8_t>(value);
  return true;
}

void socksIPv4Text(const uint8_t* bytes, std::string* out) {
  char text[16];
  std::snprintf(text, sizeof(text), "%hhu.%hhu.%hhu.%hhu", bytes[0], bytes[1], bytes[2], bytes[3]);
  out->assign(text);
}

}  // namespace

// ------------------------------------------------------------ wire format

SocksParse parseSocksMethodReply(const uint8_t* data, size_t length, SocksReply* reply) {
  // A wrong version is reported from the first byte alone, so a peer speaking another protocol is
  // refused without waiting for more data.
  if (length >= 1 && data[0] != kSocksVersion) return SocksParse::kMalformed;
  if (length < 2) return SocksParse::kIncomplete;
  reply->length = 2;
  reply->code = data[1];
  return SocksParse::kComplete;
}

SocksParse parseSocksAuthReply(const uint8_t* data, size_t length, SocksReply* reply) {
  // The password exchange carries its own version number, 1 instead of 5, so this reply cannot be
  // read with the method parser.
  if (length >= 1 && data[0] != kSocksAuthVersion) return SocksParse::kMalformed;
  if (length < 2) return SocksParse::kIncomplete;
  reply->length = 2;
  reply->code = data[1];
  return SocksParse::kComplete;
}

// Reads a fixed head and then an address whose size depends on its type. It keeps nothing between
// calls: the caller passes all bytes gathered so far, and the parse starts from the beginning each
// time.
SocksParse parseSocksCommandReply(const uint8_t* data, size_t length, SocksReply* reply) {
  if (length >= 1 && data[0] != kSocksVersion) return SocksParse::kMalformed;
  if (length < kSocksCommandHeadSize) return SocksParse::kIncomplete;
  reply->code = data[1];
  reply->addressType = data[3];
  reply->address.clear();
  reply->port = 0;
  // A refusal is complete with the head alone. Waiting for the address as well could stall on a
  // proxy that closes right after refusing.
  if (reply->code != 0) {
    reply->length = kSocksCommandHeadSize;
    return SocksParse::kComplete;
  }
  size_t addressSize;
  size_t addressOffset = kSocksCommandHeadSize;
  switch (reply->addressType) {
    case kSocksAddressIPv4:
      addressSize = 4;
      break;
    case kSocksAddressIPv6:
      addressSize = 16;
      break;
    case kSocksAddressDomain:
      // A domain name starts with a length byte, which must have arrived before it can be read; it
      // also moves the address one byte further on.
      if (length < kSocksCommandHeadSize + 1) return SocksParse::kIncomplete;
      addressSize = data[kSocksCommandHeadSize];
      addressOffset += 1;
      break;
    default:
      // Without a known type the end of the reply cannot be worked out, so waiting for more bytes
      // would be pointless.
      return SocksParse::kMalformed;
  }
  // The last 2 bytes are the port. An IPv4 reply takes 4 + 4 + 2 = 10 bytes, an IPv6 reply 22, and
  // a domain of 11 characters 5 + 11 + 2 = 18.
  const size_t total = addressOffset + addressSize + 2;
  if (length < total) return SocksParse::kIncomplete;
  const uint8_t* address = data + addressOffset;
  if (reply->addressType == kSocksAddressIPv4) {
    socksIPv4Text(address, &reply->address);
  } else if (reply->addressType == kSocksAddressIPv6) {
    char text[64];
    if (addressToString(AF_INET6, address, text, sizeof(text)) != nullptr) reply->address = text;
  } else {
    reply->address.assign(reinterpret_cast<const char*>(address), addressSize);
  }
  reply->port = readBe16(address + addressSize);
  reply->length = total;
  return SocksParse::kComplete;
}

// Offers both "no authentication" and "user name and password", whether or not credentials are
// set; the proxy's choice decides if they are sent. Fills 4 bytes.
void writeSocksMethodRequest(uint8_t* out) {
  out[0] = kSocksVersion;
  out[1] = 2;
  out[2] = kSocksMethodNone;
  out[3] = kSocksMethodUserPassword;
}

// Each text follows a single length byte, hence the size limit. "ab" with "xyz" gives 01 02 61 62
// 03 78 79 7A. When either text is too long, out keeps its old content.
bool buildSocksAuthRequest(const std::string& userName, const std::string& password, std::vector<uint8_t>* out) {
  if (userName.size() > kSocksMaxCredentialLength || password.size() > kSocksMaxCredentialLength) return false;
  out->clear();
  out->reserve(3 + userName.size() + password.size());
  out->push_back(kSocksAuthVersion);
  out->push_back(static_cast<uint8_t>(userName.size()));
  out->insert(out->end(), userName.begin(), userName.end());
  out->push_back(static_cast<uint8_t>(password.size()));
  out->insert(out->end(), password.begin(), password.end());
  return true;
}

void writeSocksAssociateRequest(const std::string& localIp, int32_t localPort, uint8_t* out) {
  out[0] = kSocksVersion;
  out[1] = kSocksCommandUdpAssociate;
  out[2] = 0;
  out[3] = kSocksAddressIPv4;
  if (!socksParseIPv4(localIp, out + 4)) std::memset(out + 4, 0, 4);
  writeBe16(out + 8, localPort >= 0 && localPort <= 0xFFFF ? static_cast<uint16_t>(localPort) : 0);
}

bool writeSocksUdpHeader(const std::string& ip, uint16_t port, uint8_t* out) {
  // Parsed first, so a destination that is not IPv4 leaves the output untouched.
  if (!socksParseIPv4(ip, out + 4)) return false;
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;
  out[3] = kSocksAddressIPv4;
  writeBe16(out + 8, port);
  return true;
}

size_t parseSocksUdpHeader(const uint8_t* data, size_t length, std::string* ip, uint16_t* port) {
  if (data == nullptr || length < kSocksUdpHeaderSize) return 0;
  // The third byte is the fragment number; fragments are not put back together here, so any value
  // but 0 is refused. A return of 0 leaves ip and port unchanged, while a datagram holding just
  // the header is accepted with an empty payload.
  if (data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != kSocksAddressIPv4) return 0;
  socksIPv4Text(data + 4, ip);
  *port = readBe16(data + 8);
  return kSocksUdpHeaderSize;
}

// ------------------------------------------------------------- SocksSocket

SocksSocket::SocksSocket(const std::string& localIp, int32_t localPort, bool recvWithMultiplexId,
                         const std::string& proxyIp, int32_t proxyPort, const std::string& userName,
                         const std::string& password)
    : UDPRTCSocket(localIp, localPort, recvWithMultiplexId, std::string(), INVALID_PORT, true),
      _state(kStateNew),
      _attempts(0),
      _relayPort(0),
      _errorName(kSocksErrorOk),
      _elapsed(0),
      _stateSinceMs(currentTimeMs()),
      _proxyIp(proxyIp),
      _proxyPort(proxyPort),
      _userName(userName),
      _password(password),
      _strayCount(0) {}

SocksSocket::~SocksSocket() { _session.close(); }

// Starts over with a full set of attempts. Bytes left in _reply are dropped so they cannot be
// parsed as the new proxy's answer. The old relay address stays stored, but sendTo and isFromRelay
// ignore it once the state is no longer established.
void SocksSocket::updateProxy(const std::string& proxyIp, int32_t proxyPort, const std::string& userName,
                              const std::string& password) {
  _proxyIp = proxyIp;
  _proxyPort = proxyPort;
  _userName = userName;
  _password = password;
  _session.close();
  _reply.clear();
  _attempts.store(0, std::memory_order_release);
  setState(kStateNew);
}

void SocksSocket::setState(int32_t state) {
  // Both time-outs count from here, so every change of state starts a fresh period. The time is
  // written before the state is published.
  _stateSinceMs = currentTimeMs();
  _state.store(state, std::memory_order_release);
}

void SocksSocket::setErrorName(const char* errorName) {
  AutoLock lock(&_socketLock);
  _errorName = errorName;
}

std::string SocksSocket::getErrorName() {
  AutoLock lock(&_socketLock);
  return _errorName;
}

std::string SocksSocket::getRelayIp() {
  AutoLock lock(&_socketLock);
  return _relayIp;
}

int32_t SocksSocket::getRelayPort() {
  AutoLock lock(&_socketLock);
  return _relayPort;
}

// The common way out for a failed attempt; it returns false so that step can end with "return
// fail(...)". It takes _socketLock through setErrorName, and onCommandReply calls it only before
// taking that lock itself.
bool SocksSocket::fail(const char* errorName, const char* message) {
  _session.close();
  _reply.clear();
  setState(kStateFailed);
  setErrorName(errorName);
  log(kSocksTag, kLogWarning, "%s", message);
  return false;
}

bool SocksSocket::sendRequest(const uint8_t* data, size_t length) {
  uint32_t sent = 0;
  // The control connection is fresh and its requests are small: a short
  // send means the connection is not usable, never that it is merely busy.
  return _session.send(data, static_cast<uint32_t>(length), sent) && sent == length;
}

// Returns 0 when the control connection is ready, 1 when it is not yet and -1 on failure, as
// Socket::selectOne does. Activity on wakeFd ends the wait early and yields 1 unless the
// connection is ready too; wakeFd is not read here, and a negative value leaves it out.
int SocksSocket::waitSession(bool write, int ms, int wakeFd) {
  if (!_session.isOpen()) return -1;
  pollfd entries[2] = {};
  entries[0].fd = _session.getHandle();
  entries[0].events = static_cast<short>(write ? POLLOUT : POLLIN);
  entries[1].fd = wakeFd;
  entries[1].events = POLLIN;
  const int ready = pollOnClock(entries, wakeFd >= 0 ? 2 : 1, ms);
  if (ready < 0) return -1;
  if (ready == 0) return 1;
  if (entries[0].revents & POLLNVAL) return -1;
  // Errors and hang-ups count as ready: the send or receive that follows
  // reports them.
  return entries[0].revents != 0 ? 0 : 1;
}

// Runs one pass of the negotiation and returns true while more passes are needed. A failure with
// attempts left also returns true, and the next pass starts the new attempt. False means
// established or out of attempts.
bool SocksSocket::poll(int wakeFd) {
  const bool stepped = step(wakeFd);
  // No reply can be due while connecting, and step has already waited in that state. After a
  // failed step the session is closed, so there is nothing to read.
  if (stepped && getState() != kStateConnecting) {
    const int ready = waitSession(false, kSocksReadCheckMs, wakeFd);
    if (ready == 0) {
      onSessionReadable();
    } else if (ready < 0) {
      onSessionError();
    }
  }
  const int32_t state = getState();
  return !(state == kStateEstablished || (state == kStateFailed && getAttempts() >= kMaxAttempts));
}

bool SocksSocket::step(int wakeFd) {
  const int32_t state = getState();
  const uint64_t now = currentTimeMs();
  switch (state) {
    case kStateNew:
    case kStateFailed: {
      if (state == kStateFailed && getAttempts() >= kMaxAttempts) return false;
      // Counted before anything can fail, so that even a socket that cannot be created uses up an
      // attempt and the retries come to an end.
      _attempts.fetch_add(1, std::memory_order_acq_rel);
      _elapsed = 0;
      _reply.clear();
      _session.close();
      if (!_session.create(true)) return fail(kSocksErrorNetwork, "create SOCKS Tcp session socket fail");
      // Set before the connect so that it does not block; its completion is awaited under
      // kStateConnecting in short slices.
      _session.setBlocking(false);
      // The range is tested before the cast, which would otherwise turn 70000 into port 4464.
      if (_proxyPort <= 0 || _proxyPort > 0xFFFF ||
          !_session.connect(_proxyIp, static_cast<uint16_t>(_proxyPort))) {
        return fail(kSocksErrorNetwork, "connect SOCKS Tcp session fail");
      }
      setState(kStateConnecting);
      return true;
    }
    case kStateConnecting: {
      const int ready = waitSession(true, kSocksConnectWaitMs, wakeFd);
      if (ready != 0) {
        // Measured on the clock rather than counted in waits, so that early
        // wake-ups and the time between passes are both accounted for.
        const uint64_t elapsed = currentTimeMs() - _stateSinceMs;
        // Only the published figure is capped, to fit a signed 32-bit value; the time-out test
        // below uses the full one.
        _elapsed = static_cast<int32_t>(elapsed > 0x7FFFFFFF ? 0x7FFFFFFF : elapsed);
        if (ready < 0 || elapsed >= kConnectTimeoutMs) return fail(kSocksErrorNetwork, "connect SOCKS Tcp session fail");
        return true;
      }
      uint8_t request[kSocksMethodRequestSize];
      writeSocksMethodRequest(request);
      if (!sendRequest(request, sizeof(request))) {
        return fail(kSocksErrorNetwork, "send SOCKS auth methond negotiation message fail");
      }
      setState(kStateMethodSent);
      return true;
    }
    case kStateAuthToSend: {
      std::vector<uint8_t> request;
      if (!buildSocksAuthRequest(_userName, _password, &request)) {
        // RFC 1929 cannot carry it; the proxy would read the rest as garbage.
        return fail(kSocksErrorUserPassword, "SOCKS user name or password longer than 255 bytes");
      }
      if (!sendRequest(request.data(), request.size())) {
        return fail(kSocksErrorNetwork, "send sub method negotiation message fail");
      }
      setState(kStateAuthSent);
      return true;
    }
    case kStateAssociateToSend: {
      uint8_t request[kSocksAssociateRequestSize];
      writeSocksAssociateRequest(_localIp, _localPort, request);
      if (!sendRequest(request, sizeof(request))) return fail(kSocksErrorNetwork, "send SOCKS UDP command request fail");
      setState(kStateAssociateSent);
      return true;
    }
    // The reply time runs from the moment the request was sent, and a partial reply does not
    // extend it, because only setState restarts the clock. Reading the reply itself is left to
    // poll.
    case kStateMethodSent:
    case kStateAuthSent:
    case kStateAssociateSent:
      // A proxy that never answers must not hold the negotiation (and a
      // validation waiting for it) for ever.
      if (now - _stateSinceMs >= kReplyTimeoutMs) {
        char message[64];
        std::snprintf(message, sizeof(message), "SOCKS reply timeout in state %d", static_cast<int>(state));
        return fail(kSocksErrorNetwork, message);
      }
      return true;
    default:
      return true;
  }
}

void SocksSocket::onSessionError() { fail(kSocksErrorNetwork, kSocksErrorNetwork); }

// Reads at most 64 bytes per call, so a long reply takes several passes: the largest domain reply,
// 5 + 255 + 2 = 262 bytes, needs at least five.
void SocksSocket::onSessionReadable() {
  uint8_t buffer[kSocksReadSize];
  // Holds the buffer's capacity on the way in and the number of bytes received on the way out.
  int32_t size = kSocksReadSize;
  if (!_session.recv(buffer, size)) {
    fail(kSocksErrorNetwork, kSocksErrorNetwork);
    return;
  }
  const int32_t state = getState();
  // Bytes arriving when no reply is awaited, for example after the association stands, are read
  // and dropped.
  if (state != kStateMethodSent && state != kStateAuthSent && state != kStateAssociateSent) return;

  // TCP may deliver a reply in pieces: gather until it is whole.
  _reply.insert(_reply.end(), buffer, buffer + size);
  SocksReply reply;
  SocksParse parsed;
  if (state == kStateMethodSent) {
    parsed = parseSocksMethodReply(_reply.data(), _reply.size(), &reply);
  } else if (state == kStateAuthSent) {
    parsed = parseSocksAuthReply(_reply.data(), _reply.size(), &reply);
  } else {
    parsed = parseSocksCommandReply(_reply.data(), _reply.size(), &reply);
  }
  // The state stays as it is, so the next pass appends to the same bytes and parses them again.
  if (parsed == SocksParse::kIncomplete) {
    log(kSocksTag, kLogDebug, "SOCKS reply incomplete in state %d, %u bytes so far", static_cast<int>(state),
        static_cast<unsigned>(_reply.size()));
    return;
  }
  // The proxy sends nothing unasked, so nothing behind a reply is kept.
  _reply.clear();
  if (parsed == SocksParse::kMalformed) {
    char message[64];
    std::snprintf(message, sizeof(message), "malformed SOCKS reply in state %d", static_cast<int>(state));
    fail(kSocksErrorNetwork, message);
    return;
  }
  // Uses the state read before parsing. The handlers only choose the next state; the request that
  // belongs to it goes out from step on the next pass.
  if (state == kStateMethodSent) {
    onMethodReply(reply);
  } else if (state == kStateAuthSent) {
    onAuthReply(reply);
  } else {
    onCommandReply(reply);
  }
}

void SocksSocket::onMethodReply(const SocksReply& reply) {
  log(kSocksTag, kLogWarning, "receive SOCKS auth method negotiation reply, method is %x\n",
      static_cast<unsigned>(reply.code));
  if (reply.code == kSocksMethodNone) {
    setState(kStateAssociateToSend);
  } else if (reply.code == kSocksMethodUserPassword) {
    setState(kStateAuthToSend);
  } else {
    fail(kSocksErrorAuthMethod, "unsupported SOCKS auth method\n");
  }
}

// Any code but 0 is a refusal. It counts as a failed attempt like the others, so the same
// credentials are tried again until the attempts run out or updateProxy changes them.
void SocksSocket::onAuthReply(const SocksReply& reply) {
  log(kSocksTag, kLogWarning, "receive SOCKS sub methond negotiation reply, result is %x\n",
      static_cast<unsigned>(reply.code));
  if (reply.code == 0) {
    setState(kStateAssociateToSend);
  } else {
    _session.close();
    setState(kStateFailed);
    setErrorName(kSocksErrorUserPassword);
  }
}

// Takes the relay address from the reply and makes it visible to sendTo and receive. The control
// connection is left open on success, because a SOCKS5 UDP association ends when its TCP
// connection does.
void SocksSocket::onCommandReply(const SocksReply& reply) {
  log(kSocksTag, kLogWarning, "receive SOCKS cmd request reply, result is %x\n", static_cast<unsigned>(reply.code));
  if (reply.code != 0) {
    _session.close();
    setState(kStateFailed);
    setErrorName(kSocksErrorServerRefused);
    return;
  }
  if (reply.addressType != kSocksAddressIPv4) {
    // Our datagram socket is IPv4 and cannot reach another kind of relay.
    fail(kSocksErrorNetwork, "SOCKS not support ip type other than ipv4\n");
    return;
  }
  if (reply.port == 0) {
    fail(kSocksErrorNetwork, "SOCKS UDP relay port is 0");
    return;
  }
  // RFC 1928 lets a server answer 0.0.0.0 for "the address you reached me
  // at"; datagrams sent there would never leave this host. Kept in the form
  // the system writes a sender in, which is how receive recognises it.
  std::string relayIp = reply.address;
  if (relayIp == "0.0.0.0") {
    relayIp = _proxyIp;
    uint8_t proxyAddress[4];
    if (socksParseIPv4(_proxyIp, proxyAddress)) socksIPv4Text(proxyAddress, &relayIp);
  }
  {
    AutoLock lock(&_socketLock);
    _relayIp = relayIp;
    _relayPort = reply.port;
    // A failure of an earlier attempt is history once the association stands.
    _errorName = kSocksErrorOk;
    // sendTo reads the relay only after it has seen the established state.
    setState(kStateEstablished);
  }
  log(kSocksTag, kLogWarning, "SOCKS UDP relay ip : %s, port : %d\n", relayIp.c_str(), static_cast<int>(reply.port));
}

// Wraps the payload in a SOCKS header naming the real destination and sends it to the relay.
// Returns the payload length without header and trailer, 0 when no association stands, and -1 for
// bad arguments or a failed send.
int SocksSocket::sendTo(const void* data, uint32_t length, const std::string& ip, int32_t port,
                        const Nullable<uint16_t>& multiplexId) {
  if (getState() != kStateEstablished) return 0;
  KZPLAT_ASSERT(!ip.empty() && port >= 0);
  KZPLAT_ASSERT(length < static_cast<uint32_t>(maxDataLength));
  // Repeats the asserted conditions as ordinary tests, and adds the null and upper port checks, so
  // that bad arguments come back as -1.
  if (data == nullptr || ip.empty() || port < 0 || port > 0xFFFF || length >= static_cast<uint32_t>(maxDataLength)) {
    return -1;
  }
  const bool withTrailer = !multiplexId.isEmpty();
  KZPLAT_ASSERT(!withTrailer || length >= 4);
  if (withTrailer && length < 4) return -1;

  AutoLock lock(&_socketLock);
  // The relay may be renegotiated meanwhile; under the lock it is stable.
  if (getState() != kStateEstablished) return 0;
  // The buffer is a member reused for every datagram, so it may be touched only under the lock.
  // Its layout is header, payload, then the optional trailer.
  _datagram.resize(kSocksUdpHeaderSize + length + (withTrailer ? kMultiplexTrailerSize : 0));
  // Only IPv4 destinations can be named in the header.
  if (!writeSocksUdpHeader(ip, static_cast<uint16_t>(port), _datagram.data())) return -1;
  std::memcpy(_datagram.data() + kSocksUdpHeaderSize, data, length);
  if (withTrailer) {
    writeMultiplexTrailer(static_cast<const uint8_t*>(data), length, multiplexId.value(),
                          _datagram.data() + kSocksUdpHeaderSize + length);
  }
  const uint32_t total = static_cast<uint32_t>(_datagram.size());
  uint32_t sent = 0;
  // A datagram counts as sent only when all of it went out, including header and trailer.
  if (!_udpSocket.sendTo(_relayIp, static_cast<uint16_t>(_relayPort), _datagram.data(), total, &sent) ||
      sent != total) {
    return -1;
  }
  return static_cast<int>(length);
}

bool SocksSocket::isFromRelay(const std::string& ip, uint16_t port) {
  if (getState() != kStateEstablished) return false;
  AutoLock lock(&_socketLock);
  // Both must match the stored relay; the port is compared first because that is cheaper than the
  // text.
  return port == _relayPort && ip == _relayIp;
}

// Reads one datagram and delivers it only if it came from the relay and carries a valid header.
// False covers a failed read, a stray and a bad header alike.
bool SocksSocket::receive() {
  uint8_t* buffer = receiveBuffer();
  uint16_t relayPort = 0;
  int32_t size = static_cast<int32_t>(kRtcRecvBufferSize);
  if (!_udpSocket.recvFrom(_relayFromIp, relayPort, buffer, size)) return false;
  if (!isFromRelay(_relayFromIp, relayPort)) {
    // fetch_add returns the count before this datagram, so 1 is added to include it; shouldLogDrop
    // decides from that total whether a line is written.
    const uint32_t strays = _strayCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (shouldLogDrop(strays)) {
      log(kSocksTag, kLogWarning, "SOCKS datagram not from the relay dropped: ip=%s, port=%d, drops=%u",
          _relayFromIp.c_str(), static_cast<int>(relayPort), strays);
    }
    return false;
  }
  uint16_t peerPort = 0;
  const size_t header = parseSocksUdpHeader(buffer, static_cast<size_t>(size), &_peerIp, &peerPort);
  if (header == 0) return false;
  // The payload is passed on in place, just behind the header, with the peer taken from the header
  // instead of the relay's own address. The subtraction cannot go below zero, as a non-zero header
  // means the datagram was at least that long.
  return deliverReceived(_peerIp, peerPort, buffer + header, static_cast<uint32_t>(size - header));
}

}  // namespace RTCSocket
}  // namespace KZPLAT
