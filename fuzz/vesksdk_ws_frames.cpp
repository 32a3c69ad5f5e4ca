// Arbitrary bytes as the websocket frames a peer sends. The first byte picks
// the read size, the message limit and whether fragments are joined.
// Delivering the frames read by read must give exactly what delivering them
// at once gives (same events, flags, payloads and the same verdict: oversize,
// protocol breach or bad text); every message must lie inside the buffer and
// be one a conforming server may send (no reserved bits, a known opcode,
// control frames whole and at most 125 bytes, text messages valid UTF-8 by a
// decoder of this file's own). The UTF-8 check itself, fed the bytes in two
// parts, must agree with that decoder. The same reads then go through the
// websocket protocol handler of a detached client connection, whose answers
// (pongs, the close reply, the close that fails the connection with 1002 or
// 1007) must be well-formed masked frames, nothing after a close.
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

// RFC 3629 by decoding: shortest form, no surrogates, at most U+10FFFF.
bool fuzzIsUtf8(const std::string& s) {
  static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t more;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      more = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i - 1 < more) return false;
    for (size_t k = 1; k <= more; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < kLeast[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

// What a conforming server may send; text messages are checked whole, also
// when their fragments arrive one by one.
struct FuzzConformance {
  bool textOpen = false;
  std::string text;

  void check(int ev, const websocket_message* wm) {
    const unsigned op = wm->flags & 0x0f;
    const bool fin = (wm->flags & 0x80) != 0;
    fuzzCheck((wm->flags & 0x70) == 0);
    if (ev == EL_EV_WEBSOCKET_CONTROL_FRAME) {
      fuzzCheck(fin && wm->size <= 125 &&
                (op == WEBSOCKET_OP_CLOSE || op == WEBSOCKET_OP_PING || op == WEBSOCKET_OP_PONG));
      return;
    }
    fuzzCheck(op <= WEBSOCKET_OP_BINARY);
    if (op != WEBSOCKET_OP_CONTINUE) {
      textOpen = op == WEBSOCKET_OP_TEXT;
      text.clear();
    }
    if (textOpen) text.append(reinterpret_cast<const char*>(wm->data), wm->size);
    if (fin && textOpen) fuzzCheck(fuzzIsUtf8(text));
  }
};

struct FuzzRun {
  el_buffer io{};
  std::vector<FuzzMessage> got;
  FuzzConformance conformance;
  int last = EL_WS_DELIVER_NONE;
};

void fuzzRecord(void* ctx, int ev, websocket_message* wm) {
  auto* run = static_cast<FuzzRun*>(ctx);
  const auto* lo = reinterpret_cast<unsigned char*>(run->io.buf);
  fuzzCheck(wm->size == 0 || (wm->data >= lo && wm->size <= run->io.len - (wm->data - lo)));
  fuzzCheck((ev == EL_EV_WEBSOCKET_CONTROL_FRAME) == ((wm->flags & 0x08) != 0));
  run->conformance.check(ev, wm);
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
    if (run->last < 0) break;  // every refusal is final
  }
  el_buffer_free(&run->io);
}

struct FuzzUser {
  FuzzConformance conformance;
  bool closeReceived = false;
};

void fuzzUser(el_connection* nc, int ev, void* data) {
  auto* user = static_cast<FuzzUser*>(nc->user_data);
  if (ev != EL_EV_WEBSOCKET_FRAME && ev != EL_EV_WEBSOCKET_CONTROL_FRAME) return;
  const auto* wm = static_cast<const websocket_message*>(data);
  user->conformance.check(ev, wm);
  if ((wm->flags & 0x0f) == WEBSOCKET_OP_CLOSE) user->closeReceived = true;
}

// `verdict`: what delivering the whole wire at once gave with this run's
// settings, or EL_WS_DELIVER_NONE when that run used others.
void fuzzHandlerRun(const std::string& wire, size_t step, int verdict) {
  FuzzUser user;
  el_connection nc;
  std::memset(&nc, 0, sizeof(nc));
  nc.sock = EL_INVALID_SOCKET;
  nc.handler = fuzzUser;
  nc.user_data = &user;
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
  std::string lastClose;
  while (off < nc.send_buf.len) {
    fuzzCheck(!closed);
    fuzzCheck(el_ws_parse_frame_header(p + off, nc.send_buf.len - off, &h) == 1 && h.masked);
    fuzzCheck(h.payload_len <= nc.send_buf.len - off - h.header_len);
    closed = (h.flags & 0x0f) == WEBSOCKET_OP_CLOSE;
    if (closed) {
      lastClose.assign(reinterpret_cast<const char*>(p + off + h.header_len), h.payload_len);
      el_ws_mask(reinterpret_cast<unsigned char*>(&lastClose[0]), lastClose.size(), p + off + h.header_len - 4, 0);
    }
    off += h.header_len + h.payload_len;
  }
  if (verdict == EL_WS_DELIVER_PROTOCOL_ERROR || verdict == EL_WS_DELIVER_BAD_TEXT) {
    // Failed: nothing more is read, and unless the peer's close came first,
    // our close frame carries the reason.
    fuzzCheck(nc.recv_buf.len == 0 && (nc.flags & EL_F_SEND_AND_CLOSE));
    if (!user.closeReceived) {
      fuzzCheck(lastClose == (verdict == EL_WS_DELIVER_BAD_TEXT ? std::string("\x03\xef") : std::string("\x03\xea")));
    }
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

  fuzzHandlerRun(wire, step,
                 !no_defrag && max_message == EL_WEBSOCKET_MAX_MESSAGE_SIZE ? whole.last : EL_WS_DELIVER_NONE);

  // The incremental UTF-8 check, the wire split at `step`, against the decoder.
  el_utf8_state text{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(wire.data());
  const size_t cut = step < wire.size() ? step : wire.size();
  const bool valid =
      el_utf8_check(&text, bytes, cut) && el_utf8_check(&text, bytes + cut, wire.size() - cut) && text.need == 0;
  fuzzCheck(valid == fuzzIsUtf8(wire));
  return 0;
}
