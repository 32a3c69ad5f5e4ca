// Websocket framing: frame header codec, masking, frame delivery with
// fragment joining, the websocket protocol handler and frame sending.

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "kzplat/src/Log.h"
#include "vesksdk/src/evloop_http.h"

namespace {

const char kWsLogTag[] = "VeskSDK";

void wsMaskingKey(unsigned char key[4]) {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof(v)) != 1) {
    static thread_local std::minstd_rand fallback(std::random_device{}());
    v = static_cast<uint32_t>(fallback());
  }
  key[0] = static_cast<unsigned char>(v);
  key[1] = static_cast<unsigned char>(v >> 8);
  key[2] = static_cast<unsigned char>(v >> 16);
  key[3] = static_cast<unsigned char>(v >> 24);
}

// Queues a frame this side owes the peer (a pong, a close, the idle ping).
// One that does not fit under the send-buffer cap means the peer has long
// stopped reading: the connection closes rather than hold more for it.
bool wsSendOwed(el_connection* nc, int op, const void* data, size_t len) {
  if (el_websocket_send_frame(nc, op, data, len) != 0) return true;
  KZPLAT::log(kWsLogTag, KZPLAT::kLogWarning, "evloop: cannot queue websocket opcode %d, closing connection %p", op,
              static_cast<void*>(nc));
  nc->flags |= EL_F_CLOSE_IMMEDIATELY;
  return false;
}

// Per delivered message: the user's event, then the follow-up its opcode asks for.
void wsOnMessage(void* ctx, int ev, websocket_message* wm) {
  el_connection* nc = static_cast<el_connection*>(ctx);
  el_dispatch_event(nc, nc->handler, ev, wm);
  if (ev != EL_EV_WEBSOCKET_CONTROL_FRAME) return;
  switch (wm->flags & 0x0f) {
    case WEBSOCKET_OP_PONG:
      el_dispatch_event(nc, nc->handler, EL_EV_WEBSOCKET_PONG, wm);
      break;
    case WEBSOCKET_OP_PING:
      // Nothing may follow our own close frame.
      if (!(nc->flags & EL_F_SEND_AND_CLOSE)) wsSendOwed(nc, WEBSOCKET_OP_PONG, wm->data, wm->size);
      break;
    case WEBSOCKET_OP_CLOSE:
      // The closing handshake: answer with the peer's status code unless our
      // own close frame went first.
      if (!(nc->flags & EL_F_SEND_AND_CLOSE)) wsSendOwed(nc, WEBSOCKET_OP_CLOSE, wm->data, wm->size >= 2 ? 2 : 0);
      nc->flags |= EL_F_SEND_AND_CLOSE;
      break;
    default:
      break;
  }
}

// What no conforming server sends, judged on a frame's header and the
// message open before it. No extension is ever negotiated, so the reserved
// bits stay clear; only a client masks.
bool wsBreaksProtocol(const el_ws_frame_header& h, const el_ws_reassembly& st) {
  const unsigned op = h.flags & 0x0f;
  if ((h.flags & 0x70) != 0 || h.masked) return true;
  if (op & 0x08) return op > WEBSOCKET_OP_PONG || !(h.flags & 0x80) || h.payload_len > 125;
  if (op == WEBSOCKET_OP_CONTINUE) return !st.active;
  if (op != WEBSOCKET_OP_TEXT && op != WEBSOCKET_OP_BINARY) return true;
  return st.active;
}

// Fails the connection as the protocol asks: a close frame with the code,
// nothing more read, the close once it is sent.
void wsFail(el_connection* nc, el_http_proto_data* pd, unsigned code) {
  KZPLAT::log(kWsLogTag, KZPLAT::kLogWarning,
              "evloop: websocket peer broke the protocol, closing connection %p with %u", static_cast<void*>(nc), code);
  pd->ws_failed = true;
  pd->ws = el_ws_reassembly{};
  nc->recv_buf.len = 0;
  if (nc->flags & EL_F_SEND_AND_CLOSE) return;  // our close frame already went
  const unsigned char status[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
  wsSendOwed(nc, WEBSOCKET_OP_CLOSE, status, sizeof(status));
}

}  // namespace

bool el_utf8_check(el_utf8_state* st, const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (st->need == 0) {
      // Signalling texts are mostly ASCII: skip it eight bytes at a time.
      for (uint64_t v; i + 8 <= n; i += 8) {
        std::memcpy(&v, p + i, sizeof(v));
        if (v & 0x8080808080808080ull) break;
      }
      if (i == n) break;
      const unsigned char c = p[i++];
      if (c < 0x80) continue;
      st->lo = 0x80;
      st->hi = 0xbf;
      if (c >= 0xc2 && c <= 0xdf) {
        st->need = 1;
      } else if (c >= 0xe0 && c <= 0xef) {
        st->need = 2;
        if (c == 0xe0) st->lo = 0xa0;  // overlong below U+0800
        if (c == 0xed) st->hi = 0x9f;  // surrogates
      } else if (c >= 0xf0 && c <= 0xf4) {
        st->need = 3;
        if (c == 0xf0) st->lo = 0x90;  // overlong below U+10000
        if (c == 0xf4) st->hi = 0x8f;  // above U+10FFFF
      } else {
        return false;  // a continuation byte, an overlong lead or past U+10FFFF
      }
    } else {
      const unsigned char c = p[i++];
      if (c < st->lo || c > st->hi) return false;
      --st->need;
      st->lo = 0x80;
      st->hi = 0xbf;
    }
  }
  return true;
}

int el_ws_parse_frame_header(const unsigned char* p, size_t n, el_ws_frame_header* h) {
  if (n < 2) return 0;
  const size_t mask_len = (p[1] & 0x80) ? 4 : 0;
  const unsigned len_field = p[1] & 0x7f;
  const size_t length_bytes = len_field < 126 ? 0 : (len_field == 126 ? 2 : 8);
  h->flags = p[0];
  h->masked = mask_len != 0;
  h->header_len = 2 + length_bytes + mask_len;
  if (n < h->header_len) return 0;
  uint64_t v = len_field < 126 ? len_field : 0;
  for (size_t i = 0; i < length_bytes; ++i) v = (v << 8) | p[2 + i];
  h->payload_len = v;
  return 1;
}

size_t el_ws_encode_frame_header(unsigned char out[EL_WEBSOCKET_MAX_HEADER_SIZE], int op, uint64_t len,
                                 const unsigned char* mask_key) {
  out[0] = static_cast<unsigned char>(((op & WEBSOCKET_DONT_FIN) ? 0 : 0x80) | (op & 0x0f));
  size_t n;
  if (len < 126) {
    out[1] = static_cast<unsigned char>(len);
    n = 2;
  } else if (len <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(len >> 8);
    out[3] = static_cast<unsigned char>(len);
    n = 4;
  } else {
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(len >> (8 * (7 - i)));
    n = 10;
  }
  if (mask_key != nullptr) {
    out[1] |= 0x80;
    std::memcpy(out + n, mask_key, 4);
    n += 4;
  }
  return n;
}

void el_ws_mask(unsigned char* data, size_t n, const unsigned char key[4], size_t offset) {
  unsigned char k[8];
  for (int i = 0; i < 8; ++i) k[i] = key[(offset + static_cast<size_t>(i)) % 4];
  uint64_t k64;
  std::memcpy(&k64, k, sizeof(k64));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, sizeof(v));
    v ^= k64;
    std::memcpy(data + i, &v, sizeof(v));
  }
  for (; i < n; ++i) data[i] ^= k[i % 4];
}

int el_ws_deliver_frame(el_ws_reassembly* st, el_buffer* io, bool no_defrag, size_t max_message, el_ws_message_fn fn,
                        void* ctx) {
  // While a message is being joined its payload so far leads the buffer and
  // the next frame follows it.
  const size_t start = st->active ? st->joined : 0;
  if (io->buf == nullptr || io->len <= start) return EL_WS_DELIVER_NONE;
  unsigned char* frame = reinterpret_cast<unsigned char*>(io->buf) + start;
  const size_t avail = io->len - start;
  el_ws_frame_header h;
  if (!el_ws_parse_frame_header(frame, avail, &h)) return EL_WS_DELIVER_NONE;

  if (wsBreaksProtocol(h, *st)) return EL_WS_DELIVER_PROTOCOL_ERROR;
  const bool fin = (h.flags & 0x80) != 0;
  const unsigned op = h.flags & 0x0f;
  const bool control = (op & 0x08) != 0;
  // Whether a message is joined is settled by its first fragment.
  const bool joining = !control && (st->active ? !st->unjoined : !no_defrag && !fin);
  // Judged on the announced length, before any of the payload is buffered.
  const size_t already = joining ? start : 0;
  if (max_message < already || h.payload_len > max_message - already) return EL_WS_DELIVER_TOO_BIG;
  if (h.payload_len > avail - h.header_len) return EL_WS_DELIVER_NONE;

  const size_t payload_len = static_cast<size_t>(h.payload_len);
  unsigned char* payload = frame + h.header_len;

  if (!control) {
    // Fragments may split a code point: the message is checked as one text.
    const bool first = op != WEBSOCKET_OP_CONTINUE;
    const unsigned message_op = first ? op : st->opcode;
    el_utf8_state text = first ? el_utf8_state{} : st->utf8;
    if (message_op == WEBSOCKET_OP_TEXT && (!el_utf8_check(&text, payload, payload_len) || (fin && text.need != 0))) {
      return EL_WS_DELIVER_BAD_TEXT;
    }
    st->opcode = static_cast<unsigned char>(message_op);
    st->utf8 = text;
  }

  if (!joining) {
    // Control frames are handled at once, even between the fragments of a
    // message, whose joined part stays in front of them.
    if (!control) {
      st->active = !fin;
      st->unjoined = !fin;
    }
    websocket_message wm{payload, static_cast<uint32_t>(payload_len), h.flags};
    fn(ctx, control ? EL_EV_WEBSOCKET_CONTROL_FRAME : EL_EV_WEBSOCKET_FRAME, &wm);
    el_buffer_remove_range(io, start, h.header_len + payload_len);
    return EL_WS_DELIVER_DONE;
  }

  if (!st->active) {
    st->active = true;
    st->unjoined = false;
    st->joined = 0;
  }
  // Dropping the header moves the payload down to follow the joined part.
  el_buffer_remove_range(io, start, h.header_len);
  st->joined += static_cast<uint32_t>(payload_len);
  if (fin) {
    const uint32_t joined = st->joined;
    st->active = false;
    st->joined = 0;
    websocket_message wm{reinterpret_cast<unsigned char*>(io->buf), joined,
                         static_cast<unsigned char>((h.flags & 0xf0) | st->opcode)};
    fn(ctx, EL_EV_WEBSOCKET_FRAME, &wm);
    el_buffer_remove_range(io, 0, joined);
  }
  return EL_WS_DELIVER_DONE;
}

void el_websocket_deliver_frames(el_connection* nc) {
  el_http_proto_data* pd = el_http_get_proto_data(nc);
  if (pd == nullptr) {
    nc->flags |= EL_F_CLOSE_IMMEDIATELY;
    return;
  }
  if (pd->ws_failed) {
    nc->recv_buf.len = 0;
    return;
  }
  while (!(nc->flags & EL_F_CLOSE_IMMEDIATELY)) {
    const int rc = el_ws_deliver_frame(&pd->ws, &nc->recv_buf, (nc->flags & EL_F_WEBSOCKET_NO_DEFRAG) != 0,
                                       EL_WEBSOCKET_MAX_MESSAGE_SIZE, wsOnMessage, nc);
    if (rc == EL_WS_DELIVER_NONE) break;
    if (rc == EL_WS_DELIVER_PROTOCOL_ERROR || rc == EL_WS_DELIVER_BAD_TEXT) {
      wsFail(nc, pd, rc == EL_WS_DELIVER_BAD_TEXT ? 1007 : 1002);
      break;
    }
    if (rc == EL_WS_DELIVER_TOO_BIG) {
      KZPLAT::log(kWsLogTag, KZPLAT::kLogWarning,
                  "evloop: websocket message over %u bytes announced, closing connection %p",
                  EL_WEBSOCKET_MAX_MESSAGE_SIZE, static_cast<void*>(nc));
      nc->flags |= EL_F_CLOSE_IMMEDIATELY;
      nc->recv_buf.len = 0;
      pd->ws = el_ws_reassembly{};
      break;
    }
  }
}

void el_websocket_handler(el_connection* nc, int ev, void* ev_data) {
  el_dispatch_event(nc, nc->handler, ev, ev_data);
  if (ev == EL_EV_RECV) {
    el_websocket_deliver_frames(nc);
  } else if (ev == EL_EV_POLL && (nc->flags & EL_F_IS_WEBSOCKET) && ev_data != nullptr &&
             !(nc->flags & (EL_F_SEND_AND_CLOSE | EL_F_CLOSE_IMMEDIATELY))) {
    const int64_t now = *static_cast<int64_t*>(ev_data);
    if (now - nc->last_io_time > EL_WEBSOCKET_IDLE_PING_SECONDS && wsSendOwed(nc, WEBSOCKET_OP_PING, nullptr, 0)) {
      el_dispatch_event(nc, nc->handler, EL_EV_WEBSOCKET_PING_SENT, nullptr);
    }
  }
}

size_t el_websocket_send_frame(el_connection* nc, int op, const void* data, size_t len) {
  if (nc == nullptr || (data == nullptr && len > 0) || len > EL_MAX_SEND_BUFFER_SIZE) return 0;
  // Only a server leaves its frames unmasked.
  const bool client = nc->listener == nullptr;
  unsigned char key[4];
  if (client) wsMaskingKey(key);
  unsigned char header[EL_WEBSOCKET_MAX_HEADER_SIZE];
  const size_t header_len = el_ws_encode_frame_header(header, op, len, client ? key : nullptr);

  auto* dst = reinterpret_cast<unsigned char*>(el_send_reserve(nc, header_len + len));
  if (dst == nullptr) return 0;
  std::memcpy(dst, header, header_len);
  if (len > 0) {
    std::memcpy(dst + header_len, data, len);
    if (client) el_ws_mask(dst + header_len, len, key, 0);
  }
  if ((op & 0x0f) == WEBSOCKET_OP_CLOSE) nc->flags |= EL_F_SEND_AND_CLOSE;
  return header_len + len;
}
