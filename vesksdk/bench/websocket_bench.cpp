// Websocket throughput through one loopback connection: the client library
// sends masked binary messages and receives them back from an in-process
// echo peer (a plain blocking-socket thread). Items are echoed messages, bytes
// their payload (one direction); eight messages are in flight at a time.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vesksdk/src/evloop.h"
#include "vesksdk/src/evloop_http.h"

namespace {

// Accepts one connection, answers the upgrade, echoes every data frame
// unmasked and stops at a close frame, the peer's close or stop().
class WsBenchEchoPeer {
 public:
  // Binds port 0, so the kernel picks a free port and getsockname reads it back. Listening starts
  // before the thread does, so a client may connect at once. On failure no thread runs and port()
  // stays 0, which the benchmark checks.
  WsBenchEchoPeer() {
    _listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (_listen < 0 || bind(_listen, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(_listen, 1) != 0 ||
        getsockname(_listen, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    _port = ntohs(sa.sin_port);
    _thread = std::thread([this] { run(); });
  }
  ~WsBenchEchoPeer() {
    // The thread still polls _listen, so it must be stopped and joined before that descriptor is
    // closed.
    _stop = true;
    if (_thread.joinable()) _thread.join();
    if (_listen >= 0) close(_listen);
  }
  WsBenchEchoPeer(const WsBenchEchoPeer&) = delete;
  WsBenchEchoPeer& operator=(const WsBenchEchoPeer&) = delete;

  uint16_t port() const { return _port; }

 private:
  // Waits until fd is ready for `events`; false when stopping.
  bool wait(int fd, short events) {
    while (!_stop) {
      pollfd p{fd, events, 0};
      // The 50 ms timeout bounds how long a stop goes unnoticed. A hangup or socket error also
      // ends the wait with true; the caller's next recv or send then reports it.
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  bool sendAll(int fd, const std::string& out) {
    size_t off = 0;
    while (off < out.size()) {
      if (!wait(fd, POLLOUT)) return false;
      // A send may take only part of the data, so off advances by what was accepted. MSG_NOSIGNAL
      // turns a closed connection into an error return instead of a SIGPIPE that would end the
      // process.
      const ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (n > 0) off += static_cast<size_t>(n);
    }
    return true;
  }

  void run() {
    if (!wait(_listen, POLLIN)) return;
    const int fd = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    serve(fd);
    close(fd);
  }

  void serve(int fd) {
    // Holds bytes not yet consumed across reads. A masked 65536-byte message takes 65550 bytes
    // with its 14-byte header, more than one recv into buf can return.
    std::string in;
    char buf[65536];
    bool upgraded = false;
    while (wait(fd, POLLIN)) {
      const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      in.append(buf, static_cast<size_t>(n));
      std::string out;
      size_t off = 0;
      if (!upgraded) {
        el_http_message hm;
        const int head = el_parse_http(in.data(), in.size(), &hm, 1);
        if (head <= 0) continue;
        el_str* key = el_get_http_header(&hm, "Sec-WebSocket-Key");
        if (key == nullptr) return;
        // A 20-byte SHA-1 digest is 28 characters in base64, plus the NUL.
        char accept[29];
        el_websocket_accept_key(key->p, key->len, accept);
        out = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
        upgraded = true;
        off = static_cast<size_t>(head);
      }
      bool closing = false;
      el_ws_frame_header h;
      auto* p = reinterpret_cast<unsigned char*>(&in[0]);
      // Stops at the first incomplete frame. Comparing with what remains after the header, rather
      // than adding to payload_len, keeps a huge length from overflowing.
      while (el_ws_parse_frame_header(p + off, in.size() - off, &h) == 1 &&
             h.payload_len <= in.size() - off - h.header_len) {
        unsigned char* payload = p + off + h.header_len;
        // The four mask bytes sit directly before the payload, which is unmasked in place inside
        // `in`.
        if (h.masked) el_ws_mask(payload, h.payload_len, payload - 4, 0);
        unsigned char header[EL_WEBSOCKET_MAX_HEADER_SIZE];
        const size_t hl = el_ws_encode_frame_header(header, h.flags & 0x0f, h.payload_len, nullptr);
        out.append(reinterpret_cast<char*>(header), hl);
        out.append(reinterpret_cast<char*>(payload), h.payload_len);
        closing = closing || (h.flags & 0x0f) == WEBSOCKET_OP_CLOSE;
        off += h.header_len + h.payload_len;
      }
      // Drops the handled bytes and keeps a partial frame for the next read. p and payload point
      // into `in`, so this has to follow the loop.
      in.erase(0, off);
      if (!out.empty() && !sendAll(fd, out)) return;
      // The close frame was echoed above like the others; returning makes run() close the socket.
      if (closing) return;
    }
  }

  int _listen = -1;
  uint16_t _port = 0;
  // Written by the destructor's thread while the peer thread reads it, hence atomic.
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// Reached by the handler through the manager's user_data, so it has to outlive the manager.
struct WsBenchClient {
  bool open = false;
  bool closed = false;
  size_t echoed = 0;
  size_t bytes = 0;
};

void wsBenchHandler(el_connection* nc, int ev, void* data) {
  auto* c = static_cast<WsBenchClient*>(nc->mgr->user_data);
  if (ev == EL_EV_WEBSOCKET_HANDSHAKE_DONE) {
    c->open = true;
  } else if (ev == EL_EV_WEBSOCKET_FRAME) {
    ++c->echoed;
    c->bytes += static_cast<websocket_message*>(data)->size;
  } else if (ev == EL_EV_CLOSE) {
    c->closed = true;
  }
}

// Tests pred before polling, so a condition that already holds returns at once; gives false after
// 10 seconds.
template <class Pred>
bool wsBenchPollUntil(el_manager* mgr, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    el_manager_poll(mgr, 1);
  }
  return true;
}

void BM_WebsocketEcho(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  constexpr size_t kInFlight = 8;
  WsBenchEchoPeer peer;
  WsBenchClient client;
  el_manager mgr;
  el_manager_init(&mgr, &client);
  const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/bench";
  el_connection* nc = el_connect_websocket(&mgr, wsBenchHandler, url.c_str());
  // Waiting for closed as well lets a refused connection end the wait early; open then tells the
  // two outcomes apart.
  if (peer.port() == 0 || nc == nullptr || !wsBenchPollUntil(&mgr, [&] { return client.open || client.closed; }) ||
      !client.open) {
    state.SkipWithError("no websocket connection to the echo peer");
    el_manager_free(&mgr);
    return;
  }
  const std::string payload(size, 'v');
  for (auto _ : state) {
    // Each iteration sends a batch of eight and waits until it is all back: the targets run 8, 16,
    // 24.
    const size_t target = client.echoed + kInFlight;
    for (size_t i = 0; i < kInFlight; ++i) el_websocket_send_frame(nc, WEBSOCKET_OP_BINARY, payload.data(), size);
    if (!wsBenchPollUntil(&mgr, [&] { return client.echoed >= target || client.closed; }) || client.closed) {
      state.SkipWithError("echo stalled");
      break;
    }
  }
  // Totals are taken before the close exchange, so that stays out of them. 100 iterations at 1024
  // bytes give 800 items and 819200 bytes.
  state.SetItemsProcessed(static_cast<int64_t>(client.echoed));
  state.SetBytesProcessed(static_cast<int64_t>(client.bytes));
  if (!client.closed) {
    // The two bytes are status 1000, normal closure, in network byte order.
    el_websocket_send_frame(nc, WEBSOCKET_OP_CLOSE, "\x03\xe8", 2);
    wsBenchPollUntil(&mgr, [&] { return client.closed; });
  }
  el_manager_free(&mgr);
}
// Wall time is used because the echo work runs on another thread, which the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_WebsocketEcho)->Arg(1024)->Arg(65536)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
