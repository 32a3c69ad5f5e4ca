#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kzplat/src/Nullable.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/TCPClientSock.h"

namespace KZPLAT {
namespace RTCSocket {

// --- SOCKS5 wire format (RFC 1928, RFC 1929): pure functions, any thread.

// Result texts of a negotiation.
extern const char* const kSocksErrorOk;
extern const char* const kSocksErrorNetwork;
extern const char* const kSocksErrorAuthMethod;
extern const char* const kSocksErrorUserPassword;
extern const char* const kSocksErrorServerRefused;

constexpr size_t kSocksMethodRequestSize = 4;
constexpr size_t kSocksAssociateRequestSize = 10;
// Reserved, fragment, address type, IPv4 address, port.
constexpr size_t kSocksUdpHeaderSize = 10;
// RFC 1929 carries each length in one byte.
constexpr size_t kSocksMaxCredentialLength = 255;

constexpr uint8_t kSocksAddressIPv4 = 1;
constexpr uint8_t kSocksAddressDomain = 3;
constexpr uint8_t kSocksAddressIPv6 = 4;

// What the bytes gathered so far on the control connection hold.
enum class SocksParse { kIncomplete, kComplete, kMalformed };

struct SocksReply {
  size_t length = 0;        // bytes the reply took (kComplete)
  uint8_t code = 0;         // the chosen method, the status or REP
  uint8_t addressType = 0;  // UDP ASSOCIATE reply only
  std::string address;      // dotted IPv4, IPv6 text or the domain name
  uint16_t port = 0;
};

// Method selection reply: 05, method.
SocksParse parseSocksMethodReply(const uint8_t* data, size_t length, SocksReply* reply);
// User name and password reply: 01, status.
SocksParse parseSocksAuthReply(const uint8_t* data, size_t length, SocksReply* reply);
// UDP ASSOCIATE reply: 05, REP, 00, ATYP, address, port. A refusal is
// complete once its first four bytes are there (the server closes after
// it); a success is complete with the whole address of its type, of which
// only IPv4 is usable here; any other type is malformed.
SocksParse parseSocksCommandReply(const uint8_t* data, size_t length, SocksReply* reply);

// The method request offering "no authentication" and "user name and
// password" (4 bytes).
void writeSocksMethodRequest(uint8_t* out);
// The RFC 1929 request; false, with out untouched, when the user name or
// the password is longer than 255 bytes.
bool buildSocksAuthRequest(const std::string& userName, const std::string& password, std::vector<uint8_t>* out);
// UDP ASSOCIATE for the local address and port the datagrams will come
// from (10 bytes); text that is not dotted IPv4 and ports outside 0..65535
// are sent as zeros, which tells the server they are not known.
void writeSocksAssociateRequest(const std::string& localIp, int32_t localPort, uint8_t* out);

// Writes the UDP request header for an IPv4 destination (10 bytes); false
// when the text is not dotted IPv4.
bool writeSocksUdpHeader(const std::string& ip, uint16_t port, uint8_t* out);
// Reads the header of a datagram from the relay: the header length (10) and
// the peer that sent the payload, or 0 when the datagram is shorter than a
// header or is not an unfragmented IPv4 one. `ip` receives dotted text.
size_t parseSocksUdpHeader(const uint8_t* data, size_t length, std::string* ip, uint16_t* port);

// A UDP media socket whose datagrams travel through a SOCKS5 proxy's UDP
// relay. It holds the TCP control connection of the association and
// negotiates it step by step through poll, which its SocksSocketManager
// calls on its own thread; sendTo wraps each datagram in the UDP request
// header and receive unwraps what the relay delivers.
//
// Threads: poll and updateProxy run under the manager's lock (the manager
// thread, or a caller holding that lock); receive runs on the factory
// thread; sendTo, send and sendToRemote on any media thread. The relay
// address and the result text are guarded by the socket lock.
class SocksSocket : public UDPRTCSocket {
 public:
  enum State : int32_t {
    kStateNew = 0,
    kStateConnecting = 1,
    kStateMethodSent = 2,
    kStateAuthToSend = 3,
    kStateAuthSent = 4,
    kStateAssociateToSend = 5,
    kStateAssociateSent = 6,
    kStateFailed = 7,
    kStateEstablished = 8,
  };
  // Connection attempts of one negotiation before the socket gives up.
  static constexpr int32_t kMaxAttempts = 3;
  // Time for the TCP connection to the proxy.
  static constexpr uint64_t kConnectTimeoutMs = 3000;
  // Time the proxy has to answer each request.
  static constexpr uint64_t kReplyTimeoutMs = 5000;

  // Binds the UDP socket to the local address and port (port 0: any).
  SocksSocket(const std::string& localIp, int32_t localPort, bool recvWithMultiplexId, const std::string& proxyIp,
              int32_t proxyPort, const std::string& userName, const std::string& password);
  // Closes the control connection.
  ~SocksSocket() override;

  // New proxy settings: the control connection closes and the negotiation
  // starts again from the beginning (the relay and result text stay until
  // replaced). Under the manager's lock.
  void updateProxy(const std::string& proxyIp, int32_t proxyPort, const std::string& userName,
                   const std::string& password);
  // One negotiation step, then a read check of the control connection of up
  // to 1 ms. While `wakeFd` (-1: none) is readable the waits of the step and
  // of the check end at once. False once the association is established or
  // the socket has given up. Under the manager's lock.
  bool poll(int wakeFd = -1);

  // 0 (nothing sent) until the association is established; else the
  // payload length, or -1 when the datagram did not go out whole.
  int sendTo(const void* data, uint32_t length, const std::string& ip, int32_t port,
             const Nullable<uint16_t>& multiplexId) override;
  // Reads one datagram from the relay and delivers its payload as coming
  // from the peer named in its header. A datagram from anywhere else (or
  // before the relay is known) is dropped and counted: whoever reaches the
  // bound port could otherwise inject media under any peer's name.
  // Factory thread.
  bool receive() override;

  // Observation, any thread.
  int32_t getState() const { return _state.load(std::memory_order_acquire); }
  int32_t getAttempts() const { return _attempts.load(std::memory_order_acquire); }
  // "OK", or the name of the last failure of the negotiation.
  std::string getErrorName();
  std::string getRelayIp();
  int32_t getRelayPort();
  // Datagrams dropped because they did not come from the relay.
  uint32_t getStrayCount() const { return _strayCount.load(std::memory_order_relaxed); }

 protected:
  // The step of the current state; false when it failed or there is nothing
  // left to try. Under the manager's lock.
  bool step(int wakeFd);
  // Reads what the proxy sent and acts on a complete reply.
  void onSessionReadable();
  void onSessionError();

 private:
  void setState(int32_t state);
  // Closes the control connection, records the failure, logs the message.
  bool fail(const char* errorName, const char* message);
  void setErrorName(const char* errorName);
  // Sends all of a request; a short send counts as a failure.
  bool sendRequest(const uint8_t* data, size_t length);
  // True when the association stands and the sender is its relay.
  bool isFromRelay(const std::string& ip, uint16_t port);
  // Waits up to ms on the control connection (or the wake descriptor): 0
  // ready, 1 not yet, -1 failure.
  int waitSession(bool write, int ms, int wakeFd);
  void onMethodReply(const SocksReply& reply);
  void onAuthReply(const SocksReply& reply);
  void onCommandReply(const SocksReply& reply);

  TCPClientSock _session;
  std::atomic<int32_t> _state;
  std::atomic<int32_t> _attempts;
  // Under the socket lock.
  std::string _relayIp;
  int32_t _relayPort;
  std::string _errorName;
  // Manager's lock: the negotiation.
  int32_t _elapsed;
  uint64_t _stateSinceMs;
  std::vector<uint8_t> _reply;
  std::string _proxyIp;
  int32_t _proxyPort;
  std::string _userName;
  std::string _password;
  // Under the socket lock: the datagram being sent.
  std::vector<uint8_t> _datagram;
  // Factory thread: the relay that sent the last datagram, and its peer.
  std::string _relayFromIp;
  std::string _peerIp;
  std::atomic<uint32_t> _strayCount;
};

}  // namespace RTCSocket
}  // namespace KZPLAT
