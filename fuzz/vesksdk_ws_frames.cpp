// Arbitrary bytes as the websocket frames a peer sends. The first byte picks
// the read size, the message limit and whether fragments are joined.
// Delivering the frames read by read must give exactly what delivering them
// at once gives (same events, flags, payloads and the same oversize verdict);
// every message must lie inside the buffer. The same reads then go through
// the websocket protocol handler of a detached client connection, whose
// answers (pongs, the close reply) must be well-formed masked frames.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vesksdk/src/evloop.h"
#include "vesksdk/src/evloop_http.h"

namespace {

void fuzzCheck(bool ok) {
  if (!ok) std::abort();
}

struct FuzzMessage {
  int ev;
  unsigned flags;
  std::string payload;
  bool operator==(const FuzzMessage& o) const { return ev == o.ev && flags == o.flags && payload == o.payload; }
};

struct FuzzRun {
  el_buffer io{};
  std::vector<FuzzMessage> got;
  int last = EL_WS_DELIVER_NONE;
};

void fuzzRecord(void* ctx, int ev, websocket_message* wm) {
  auto* run = static_cast<FuzzRun*>(ctx);
  const auto* lo = reinterpret_cast<unsigned char*>(run->io.buf);
  fuzzCheck(wm->size == 0 || (wm->data >= lo && wm->size <= run->io.len - (wm->data - lo)));
  fuzzCheck((ev == EL_EV_WEBSOCKET_CONTROL_FRAME) == ((wm->flags & 0x08) != 0));
  run->got.push_back({ev, wm->flags, std::string(reinterpret_cast<char*>(wm->data), wm->size)});
}

void fuzzDeliver(FuzzRun* run, const std::string& wire, size_t step, bool no_defrag, size_t max_message) {
  el_ws_reassembly st{};
  for (size_t off = 0; off < wire.size(); off += step) {
    const std::string piece = wire.substr(off, step);
    el_buffer_append(&run->io, piece.data(), piece.size());
    while ((run->last = el_ws_deliver_frame(&st, &run->io, no_defrag, max_message, fuzzRecord, run)) ==
           EL_WS_DELIVER_DONE) {
      fuzzCheck(!st.active || st.joined <= run->io.len);
    }
    if (run->last == EL_WS_DELIVER_TOO_BIG) break;
  }
  el_buffer_free(&run->io);
}

void fuzzNoUser(el_connection*, int, void*) {}

void fuzzHandlerRun(const std::string& wire, size_t step) {
  el_connection nc;
  std::memset(&nc, 0, sizeof(nc));
  nc.sock = EL_INVALID_SOCKET;
  nc.handler = fuzzNoUser;
  nc.proto_handler = el_websocket_handler;
  nc.flags = EL_F_IS_WEBSOCKET;
  for (size_t off = 0; off < wire.size() && !(nc.flags & EL_F_CLOSE_IMMEDIATELY); off += step) {
    const std::string piece = wire.substr(off, step);
    el_buffer_append(&nc.recv_buf, piece.data(), piece.size());
    int n = static_cast<int>(piece.size());
    el_dispatch_event(&nc, nullptr, EL_EV_RECV, &n);
  }
  // What the client queued: whole masked frames, nothing after a close.
  const auto* p = reinterpret_cast<const unsigned char*>(nc.send_buf.buf);
  size_t off = 0;
  bool closed = false;
  el_ws_frame_header h;
  while (off < nc.send_buf.len) {
    fuzzCheck(!closed);
    fuzzCheck(el_ws_parse_frame_header(p + off, nc.send_buf.len - off, &h) == 1 && h.masked);
    fuzzCheck(h.payload_len <= nc.send_buf.len - off - h.header_len);
    closed = (h.flags & 0x0f) == WEBSOCKET_OP_CLOSE;
    off += h.header_len + h.payload_len;
  }
  if (nc.proto_data_destructor != nullptr) nc.proto_data_destructor(nc.proto_data);
  el_buffer_free(&nc.recv_buf);
  el_buffer_free(&nc.send_buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = (data[0] & 0x1f) + 1;
  const bool no_defrag = (data[0] & 0x20) != 0;
  const size_t max_message = (data[0] & 0x40) ? 64 : EL_WEBSOCKET_MAX_MESSAGE_SIZE;
  const std::string wire(reinterpret_cast<const char*>(data + 1), size - 1);

  FuzzRun whole;
  fuzzDeliver(&whole, wire, wire.size() + 1, no_defrag, max_message);
  FuzzRun pieces;
  fuzzDeliver(&pieces, wire, step, no_defrag, max_message);
  fuzzCheck(whole.last == pieces.last);
  fuzzCheck(whole.got == pieces.got);

  fuzzHandlerRun(wire, step);
  return 0;
}
