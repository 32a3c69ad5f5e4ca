#pragma once

// A raw websocket server for tests: a loopback TCP listener whose bytes the
// test writes itself, so it can send what no server library would (broken
// frames, odd splits, codes in pings) and read back exactly what the client
// sent, frames unmasked. Never blocks: the test drives it from its own
// thread with pump() inside a bounded wait.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vesksdk/src/evloop_http.h"

namespace VeskSDK {
namespace test {

// One frame as a server sends it (unmasked unless asked).
inline std::string wsFrame(int op, const std::string& payload, bool masked = false) {
  const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
  unsigned char h[EL_WEBSOCKET_MAX_HEADER_SIZE];
  const size_t n = el_ws_encode_frame_header(h, op, payload.size(), masked ? key : nullptr);
  std::string out(reinterpret_cast<char*>(h), n);
  std::string body = payload;
  if (masked && !body.empty()) el_ws_mask(reinterpret_cast<unsigned char*>(&body[0]), body.size(), key, 0);
  return out + body;
}

struct WsFrameSeen {
  unsigned flags;  // first header byte
  std::string payload;
  bool masked;
};

// The whole frames at the start of n bytes, unmasked; *used is the bytes
// they take.
inline std::vector<WsFrameSeen> readFrames(const unsigned char* p, size_t n, size_t* used) {
  std::vector<WsFrameSeen> out;
  size_t off = 0;
  el_ws_frame_header h;
  while (el_ws_parse_frame_header(p + off, n - off, &h) == 1 && h.payload_len <= n - off - h.header_len) {
    std::string payload(reinterpret_cast<const char*>(p + off + h.header_len), h.payload_len);
    if (h.masked && !payload.empty()) {
      el_ws_mask(reinterpret_cast<unsigned char*>(&payload[0]), payload.size(), p + off + h.header_len - 4, 0);
    }
    out.push_back({h.flags, payload, h.masked});
    off += h.header_len + h.payload_len;
  }
  *used = off;
  return out;
}

class RawWsPeer {
 public:
  RawWsPeer() {
    // A non-blocking listener, so pump() never waits for a client.
    _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (_listen < 0 || ::bind(_listen, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::listen(_listen, 4) != 0 || ::getsockname(_listen, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (_listen >= 0) ::close(_listen);
      _listen = -1;
      return;
    }
    _port = ntohs(sa.sin_port);
  }
  ~RawWsPeer() {
    dropClient();
    if (_listen >= 0) ::close(_listen);
  }
  RawWsPeer(const RawWsPeer&) = delete;
  RawWsPeer& operator=(const RawWsPeer&) = delete;

  bool ok() const { return _listen >= 0; }
  uint16_t port() const { return _port; }
  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(_port) + path; }

  // Accepts the client once it has come and takes in what it sent so far.
  void pump() {
    if (_client < 0) {
      _client = ::accept4(_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (_client < 0) return;
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(_client, buf, sizeof(buf), 0);
      if (n > 0) {
        _fromClient.append(buf, static_cast<size_t>(n));
      } else {
        if (n == 0) _clientClosed = true;
        return;
      }
    }
  }
  bool hasClient() const { return _client >= 0; }
  // Sends what the socket takes now of bytes from *offset on; true once all is out.
  bool sendSome(const std::string& bytes, size_t* offset) {
    if (_client < 0) return false;
    const ssize_t n = ::send(_client, bytes.data() + *offset, bytes.size() - *offset, MSG_NOSIGNAL);
    if (n > 0) *offset += static_cast<size_t>(n);
    return *offset == bytes.size();
  }
  // Ends the client's TCP connection at once.
  void dropClient() {
    if (_client >= 0) ::close(_client);
    _client = -1;
  }
  // Forgets the client and what it sent; the next pump accepts a new one.
  void reset() {
    dropClient();
    _fromClient.clear();
    _clientClosed = false;
  }

  const std::string& fromClient() const { return _fromClient; }
  bool clientClosed() const { return _clientClosed; }

  // The upgrade request's key once the request is complete.
  bool requestKey(std::string* key) {
    el_http_message hm;
    if (el_parse_http(_fromClient.data(), _fromClient.size(), &hm, 1) <= 0) return false;
    el_str* k = el_get_http_header(&hm, "Sec-WebSocket-Key");
    *key = k != nullptr ? std::string(k->p, k->len) : std::string();
    return true;
  }
  static std::string acceptAnswer(const std::string& key) {
    char accept[29];
    el_websocket_accept_key(key.data(), key.size(), accept);
    return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
           "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
  }
  // The frames the client sent after its request, unmasked.
  std::vector<WsFrameSeen> clientFrames() const {
    const size_t head = _fromClient.find("\r\n\r\n");
    if (head == std::string::npos) return {};
    size_t used = 0;
    return readFrames(reinterpret_cast<const unsigned char*>(_fromClient.data()) + head + 4,
                      _fromClient.size() - head - 4, &used);
  }

 private:
  int _listen = -1;
  int _client = -1;
  uint16_t _port = 0;
  std::string _fromClient;
  bool _clientClosed = false;
};

}  // namespace test
}  // namespace VeskSDK
