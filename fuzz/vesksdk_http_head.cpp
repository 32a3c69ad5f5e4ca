// Arbitrary bytes as an HTTP answer (and request) head with a chunked body.
// The first byte picks the read size and the connection kind. Checks: every
// view the head parser hands out lies inside the head; joining chunks read by
// read gives the same body, message length and result as joining them at
// once; and the HTTP protocol handler, fed the same reads on a detached
// connection, never reads or writes out of bounds whatever it makes of them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vesksdk/src/evloop.h"
#include "vesksdk/src/evloop_http.h"

namespace {

void fuzzCheck(bool ok) {
  if (!ok) std::abort();
}

void fuzzCheckView(const el_str& s, const char* lo, const char* hi) {
  if (s.len == 0) return;
  fuzzCheck(s.p >= lo && s.p <= hi && s.len <= static_cast<size_t>(hi - s.p));
}

struct FuzzJoin {
  int rc = 0;
  std::string body;
  size_t message_len = EL_HTTP_LENGTH_UNKNOWN;
  std::string rest;
};

FuzzJoin fuzzJoin(const std::string& head, const std::string& wire, size_t step) {
  std::string buf = head;
  size_t joined = 0;
  FuzzJoin out;
  for (size_t off = 0; off < wire.size(); off += step) {
    buf += wire.substr(off, step);
    size_t new_len = 0;
    const size_t before = joined;
    out.rc = el_http_join_chunks(&buf[0], buf.size(), head.size(), &joined, &new_len, &out.message_len);
    fuzzCheck(joined >= before && new_len <= buf.size() && head.size() + joined <= new_len);
    if (out.rc < 0) return out;
    for (size_t i = new_len; i < buf.size(); ++i) fuzzCheck(buf[i] == '\0');
    buf.resize(new_len);
    if (out.message_len != EL_HTTP_LENGTH_UNKNOWN) {
      fuzzCheck(out.message_len >= head.size() + joined && out.message_len <= buf.size());
      break;
    }
  }
  out.body = buf.substr(head.size(), joined);
  if (out.message_len != EL_HTTP_LENGTH_UNKNOWN) out.rest = buf.substr(out.message_len);
  return out;
}

void fuzzUserHandler(el_connection* nc, int ev, void* data) {
  if (ev == EL_EV_HTTP_REPLY || ev == EL_EV_HTTP_CHUNK) {
    auto* hm = static_cast<el_http_message*>(data);
    const char* lo = nc->recv_buf.buf;
    const char* hi = lo + nc->recv_buf.len;
    fuzzCheckView(hm->proto, lo, hi);
    fuzzCheckView(hm->resp_status_msg, lo, hi);
    fuzzCheckView(hm->body, lo, hi);
    fuzzCheck(hm->message.len == EL_HTTP_LENGTH_UNKNOWN || hm->message.len <= nc->recv_buf.len);
    // Dropping the body so far is the handler's choice.
    if (ev == EL_EV_HTTP_CHUNK && (hm->body.len & 1)) nc->flags |= EL_F_DELETE_CHUNK;
  } else if (ev == EL_EV_WEBSOCKET_FRAME || ev == EL_EV_WEBSOCKET_CONTROL_FRAME) {
    auto* wm = static_cast<websocket_message*>(data);
    const auto* lo = reinterpret_cast<unsigned char*>(nc->recv_buf.buf);
    fuzzCheck(wm->size == 0 || (wm->data >= lo && wm->size <= nc->recv_buf.len - (wm->data - lo)));
  }
}

void fuzzHandlerRun(const std::string& wire, size_t step, bool websocket_client) {
  el_connection nc;
  std::memset(&nc, 0, sizeof(nc));
  nc.sock = EL_INVALID_SOCKET;
  nc.handler = fuzzUserHandler;
  nc.proto_handler = el_http_handler;
  el_http_proto_data* pd = el_http_get_proto_data(&nc);
  if (pd == nullptr) return;
  pd->websocket_client = websocket_client;
  const char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
  el_websocket_accept_key(key, sizeof(key) - 1, pd->accept);
  for (size_t off = 0; off < wire.size() && !(nc.flags & EL_F_CLOSE_IMMEDIATELY); off += step) {
    const std::string piece = wire.substr(off, step);
    el_buffer_append(&nc.recv_buf, piece.data(), piece.size());
    int n = static_cast<int>(piece.size());
    el_dispatch_event(&nc, nullptr, EL_EV_RECV, &n);
    fuzzCheck(nc.recv_buf.len <= nc.recv_buf.size);
  }
  el_dispatch_event(&nc, nullptr, EL_EV_CLOSE, nullptr);
  if (nc.proto_data_destructor != nullptr) nc.proto_data_destructor(nc.proto_data);
  el_buffer_free(&nc.recv_buf);
  el_buffer_free(&nc.send_buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = (data[0] & 0x3f) + 1;
  const bool websocket_client = (data[0] & 0x40) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* lo = text.data();

  int head = 0;
  for (int is_request : {0, 1}) {
    el_http_message hm;
    const int r = el_parse_http(text.data(), text.size(), &hm, is_request);
    fuzzCheck(r <= static_cast<int>(text.size()));
    if (r <= 0) {
      // Incomplete is judged by the head's end alone.
      fuzzCheck((r == 0) == (el_http_head_length(text.data(), text.size()) == 0));
      continue;
    }
    head = r;
    const char* hi = lo + r;
    fuzzCheck(hm.body.p == hi);
    fuzzCheck(hm.message.len == EL_HTTP_LENGTH_UNKNOWN || hm.message.len >= static_cast<size_t>(r));
    fuzzCheckView(hm.proto, lo, hi);
    fuzzCheckView(hm.method, lo, hi);
    fuzzCheckView(hm.uri, lo, hi);
    fuzzCheckView(hm.query_string, lo, hi);
    fuzzCheckView(hm.resp_status_msg, lo, hi);
    if (!is_request) fuzzCheck(hm.resp_code >= 100 && hm.resp_code <= 599);
    for (int i = 0; i < EL_MAX_HTTP_HEADERS && hm.header_names[i].len > 0; ++i) {
      fuzzCheck(i < EL_MAX_HTTP_HEADERS - 1);
      fuzzCheckView(hm.header_names[i], lo, hi);
      fuzzCheckView(hm.header_values[i], lo, hi);
      const std::string name(hm.header_names[i].p, hm.header_names[i].len);
      if (name.find('\0') == std::string::npos) fuzzCheck(el_get_http_header(&hm, name.c_str()) != nullptr);
    }
  }

  // Chunks after the head (or from the start when there is none).
  const std::string headText = text.substr(0, static_cast<size_t>(head));
  const std::string wire = text.substr(static_cast<size_t>(head));
  const FuzzJoin whole = fuzzJoin(headText, wire, wire.size() + 1);
  const FuzzJoin pieces = fuzzJoin(headText, wire, step);
  fuzzCheck(whole.rc == pieces.rc);
  if (whole.rc == 0) {
    fuzzCheck(whole.body == pieces.body);
    fuzzCheck(whole.message_len == pieces.message_len);
    if (whole.message_len != EL_HTTP_LENGTH_UNKNOWN) {
      // Read by read, the bytes after the message are those not yet fed.
      fuzzCheck(whole.rest.compare(0, pieces.rest.size(), pieces.rest) == 0);
    }
  }

  fuzzHandlerRun(text, step, websocket_client);
  return 0;
}
