#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <set>
#include <string>

namespace KZPLAT {

// Thin base of the platform's BSD sockets: address parsing, binding,
// readiness waits on the process-wide clock, DSCP marking and a log switch.
// A socket has no lock: its owner serialises the calls, except that
// UDPSocket lets one sending and one receiving thread work at once.
class Socket {
 public:
  Socket();
  // Closes the handle when it is still open.
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Creates the socket and binds it to the local address (port 0: any port).
  virtual bool open(const std::string& ip, uint16_t port) = 0;
  // Closes the handle and drops the DSCP mark; a closed socket is left alone.
  virtual void close();
  // 0 when the mode was set; the base class has no mode and answers -1.
  virtual int setBlocking(bool blocking);
  // 0 when both buffer sizes were set; the base class answers -1.
  virtual int setBufferSize(int bytes);

  // Waits until the handle is ready for any of the chosen directions, at most
  // `ms` milliseconds of the process-wide clock (-1: no limit). Returns 0 when
  // ready, 1 on time-out, -1 on failure.
  int selectOne(bool read, bool write, bool error, int ms);
  // selectOne on the read (write) direction only; -1 when not open.
  int waitReadable(int ms);
  int waitWritable(int ms);
  // The open sockets of the set that become readable within `ms`; empty on
  // time-out or failure. Sockets sharing one handle are waited on once.
  static std::set<Socket*> select(const std::set<Socket*>& sockets, int ms);

  // The bound local address and port; "" and 0 when they cannot be read.
  std::string getLocalIp();
  uint16_t getLocalPort();

  static bool isIPv6(const std::string& ip);
  // Dotted quad of four decimal groups up to 255 (leading zeros accepted).
  static bool isIPv4(const std::string& ip);
  // Fills a zeroed IPv6 (text parses as IPv6) or IPv4 socket address with the
  // port in network order and its length; false when the text does not parse.
  bool makeSockAddr(const std::string& ip, uint16_t port, sockaddr_storage* address, socklen_t* length);

  // Marks the outgoing traffic with the type-of-service byte `tos` (its upper
  // six bits are the DSCP; 0xB8 is DSCP 46). tos 0 removes an earlier mark.
  // Non-zero when the mark was set. Call from the socket's sending thread.
  int setTos(int tos, const std::string& destIp);

  bool isOpen() const { return _socket >= 0; }
  // The system handle, -1 when not open.
  int getHandle() const { return _socket; }
  // AF_INET or AF_INET6 of the current (or last) handle.
  int getFamily() const { return _family; }
  // When off, the socket writes none of its log lines. Set it before the
  // socket is shared between threads.
  void setLogEnabled(bool enabled) { _logEnabled = enabled; }
  bool isLogEnabled() const { return _logEnabled; }

 protected:
  // Sets non-blocking mode to the opposite of `blocking` on the handle: the
  // setBlocking of the kinds that have a mode. 0 when set, -1 otherwise.
  int setHandleBlocking(bool blocking);
  // A failing socket in a media loop must not flood the log: only the first
  // failures of a run are written (sends, receives), and a success starts a
  // new run. countFailure adds one to a run and saturates.
  static constexpr uint32_t kSendFailLogLimit = 5;
  static constexpr uint32_t kRecvFailLogLimit = 20;
  static void countFailure(uint32_t& counter);

  // A new socket of the address's family, bound to it; the handle or -1.
  int createAndBind(const std::string& ip, uint16_t port, bool tcp, bool reuse);
  // A new unbound socket of the family; records the family; the handle or -1.
  int createSocket(bool ipv4, bool tcp, bool reuse);
  // Local address and port of an open handle, without the not-open line.
  void readLocalName(std::string& ip, uint16_t& port) const;
  void sockLog(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

  // Stands where the QoS handle was: true from a setTos with a non-zero tos
  // until the next setTos or close, which take the mark away again.
  bool _qosHandle;
  int _socket;
  int _family;
  bool _logEnabled;
  // Consecutive failures of the receive and the send side.
  uint32_t _recvFailCount;
  uint32_t _sendFailCount;
};

}  // namespace KZPLAT
