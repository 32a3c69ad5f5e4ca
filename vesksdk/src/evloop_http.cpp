// HTTP answer head parsing, chunked body joining, the websocket upgrade and
// the HTTP protocol handler.

#include "vesksdk/src/evloop_http.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "vesksdk/src/CredentialMask.h"

namespace {

const char kHttpLogTag[] = "VeskSDK";
// Mixed into the digest by el_websocket_accept_key. The value is fixed by the websocket protocol,
// so changing one character makes every upgrade answer fail the accept check.
const char kWebsocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool httpIsBlank(char c) { return c == ' '; }
bool httpIsLineEnd(char c) { return c == '\r' || c == '\n'; }

char httpLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The view is not zero-terminated, so the lengths must agree before any byte is read. Folding
// covers ASCII letters and ignores the locale.
bool httpEqualsNoCase(const el_str& s, const char* text) {
  const size_t n = std::strlen(text);
  if (s.len != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (httpLower(s.p[i]) != httpLower(text[i])) return false;
  }
  return true;
}

// First CR or LF at or after p; the head always ends with one.
const char* httpLineEnd(const char* p, const char* end) {
  while (p < end && !httpIsLineEnd(*p)) ++p;
  return p;
}

// A token running up to a blank or the line end; blanks after it are skipped.
const char* httpToken(const char* p, const char* eol, el_str* out) {
  const char* start = p;
  while (p < eol && !httpIsBlank(*p)) ++p;
  // Recorded before the blanks are skipped, so they are not part of the token. At eol the token
  // has length 0, which el_parse_http takes as a missing field.
  out->p = start;
  out->len = static_cast<size_t>(p - start);
  while (p < eol && httpIsBlank(*p)) ++p;
  return p;
}

// Past one line end ("\r\n" or "\n").
const char* httpSkipLineEnd(const char* p, const char* end) {
  // Takes at most one line end: on "\r\n\r\n" the second pair stays, and the header loop in
  // el_parse_http stops at that empty line.
  if (p < end && *p == '\r') ++p;
  if (p < end && *p == '\n') ++p;
  return p;
}

// Leading decimal digits, saturating at UINT64_MAX.
uint64_t httpDecimal(const el_str& s) {
  uint64_t v = 0;
  for (size_t i = 0; i < s.len && s.p[i] >= '0' && s.p[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(s.p[i] - '0');
    // Tested before multiplying, since v * 10 + d would wrap. With v = 1844674407370955161 the
    // digit 5 still fits and gives exactly UINT64_MAX; the digit 6 lowers the limit to ...160 and
    // saturates.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

int httpHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Tells el_http_join_chunks where the size digits end.
  return -1;
}

void httpRandomBytes(unsigned char* out, size_t n) {
  // RAND_bytes reports success with 1; any other result falls through to the second source.
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // The DRBG failing is next to impossible; the key only has to differ
  // between connections, so any unpredictable source will do.
  std::random_device rd;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
}

// proto_data is a void pointer, so the delete has to go through the real type.
// el_http_get_proto_data installs this together with the object.
void httpFreeProtoData(void* data) { delete static_cast<el_http_proto_data*>(data); }

// The connection can never become what it was opened for: drop what was
// received and close at the end of this pass (the user sees EL_EV_CLOSE).
void httpFail(el_connection* nc) {
  nc->flags |= EL_F_CLOSE_IMMEDIATELY;
  // Emptying the buffer also keeps el_http_handler from delivering the dropped bytes as an answer
  // when EL_EV_CLOSE arrives.
  nc->recv_buf.len = 0;
}

// Decides whether the bytes after the head are websocket frames. A connection from
// el_connect_websocket needs status 101 and the exact value computed when the request was queued;
// for other connections the presence of the header is enough.
bool httpUpgradeAccepted(const el_http_proto_data* pd, el_http_message* hm) {
  el_str* accept = el_get_http_header(hm, "Sec-WebSocket-Accept");
  if (!pd->websocket_client) return accept != nullptr;
  // The length is compared first because the header value is a view without a terminator. The
  // comparison is case-sensitive, as base64 text is.
  return hm->resp_code == 101 && accept != nullptr && accept->len == std::strlen(pd->accept) &&
         std::memcmp(accept->p, pd->accept, accept->len) == 0;
}

void httpSwitchToWebsocket(el_connection* nc, int head_len, void* ev_data) {
  // The head goes first so that the buffer starts at the first frame; from here on the views in
  // the caller's hm are stale. The flag and the handler are set before the events, so the user
  // handler already finds a websocket connection. The last call delivers frames that arrived in
  // the same read as the head, which would otherwise wait for more data.
  el_buffer_remove(&nc->recv_buf, static_cast<size_t>(head_len));
  nc->flags |= EL_F_IS_WEBSOCKET;
  nc->proto_handler = el_websocket_handler;
  el_dispatch_event(nc, nc->handler, EL_EV_WEBSOCKET_HANDSHAKE_DONE, nullptr);
  el_dispatch_event(nc, nc->handler, EL_EV_RECV, ev_data);
  el_websocket_deliver_frames(nc);
}

// Handles as many complete answers as the buffer holds. An incomplete one stays in place and its
// head is parsed again on the next receive, so only chunk_joined has to be remembered between
// calls. The views in hm are rebuilt each round because the buffer may have changed.
void httpOnRecv(el_connection* nc, el_http_proto_data* pd, void* ev_data) {
  el_buffer* io = &nc->recv_buf;
  while (!(nc->flags & EL_F_CLOSE_IMMEDIATELY) && io->len > 0) {
    el_http_message hm;
    // The cap makes an overlong head look incomplete (0) to the parser; the size test below then
    // tells it from one still arriving. 8000 bytes without an end wait for more, 8192 close the
    // connection.
    const size_t scan = io->len < EL_MAX_HTTP_HEAD_SIZE ? io->len : EL_MAX_HTTP_HEAD_SIZE;
    const int head = el_parse_http(io->buf, scan, &hm, 0);
    if (head < 0) {
      KZPLAT::log(kHttpLogTag, KZPLAT::kLogWarning, "evloop: invalid HTTP answer head, closing connection %p",
                  static_cast<void*>(nc));
      httpFail(nc);
      return;
    }
    if (head == 0) {
      if (io->len >= EL_MAX_HTTP_HEAD_SIZE) {
        KZPLAT::log(kHttpLogTag, KZPLAT::kLogWarning, "evloop: HTTP answer head over %d bytes, closing connection %p",
                    EL_MAX_HTTP_HEAD_SIZE, static_cast<void*>(nc));
        httpFail(nc);
      }
      return;
    }

    // Must come before any body handling: after an accepted upgrade the following bytes are
    // frames, whatever the headers say about a body.
    if (httpUpgradeAccepted(pd, &hm)) {
      httpSwitchToWebsocket(nc, head, ev_data);
      return;
    }

    size_t message_len = hm.message.len;
    size_t body_len = hm.body.len;
    if (pd->websocket_client && hm.resp_code == 101) {
      // A switch without the right accept value: there is no body to wait for.
      KZPLAT::log(kHttpLogTag, KZPLAT::kLogWarning, "evloop: websocket upgrade answer without a valid accept key");
      // Counting the head as the whole message makes it complete, so the user still gets
      // EL_EV_HTTP_REPLY with an empty body before the connection is closed below.
      message_len = static_cast<size_t>(head);
      body_len = 0;
    } else {
      el_str* te = el_get_http_header(&hm, "Transfer-Encoding");
      if (te != nullptr && httpEqualsNoCase(*te, "chunked")) {
        // Joined bytes have lost their size lines, so the joiner must start after them or it would
        // read body data as a chunk size. The old count also shows whether this read added
        // anything worth an event.
        const size_t before = pd->chunk_joined;
        size_t joined = before;
        size_t new_len = io->len;
        if (el_http_join_chunks(io->buf, io->len, static_cast<size_t>(head), &joined, &new_len, &message_len) < 0) {
          KZPLAT::log(kHttpLogTag, KZPLAT::kLogWarning, "evloop: malformed chunked body, closing connection %p",
                      static_cast<void*>(nc));
          httpFail(nc);
          return;
        }
        // Joining removes size lines, so the buffer gets shorter. Its length must be right before
        // the handler runs or anything is removed.
        io->len = static_cast<uint32_t>(new_len);
        pd->chunk_joined = joined;
        if (joined > before) {
          hm.message.len = message_len;
          hm.body.len = joined;
          // Cleared first, so that finding it set afterwards means the handler asked for removal
          // during this very event.
          nc->flags &= ~EL_F_DELETE_CHUNK;
          el_dispatch_event(nc, nc->handler, EL_EV_HTTP_CHUNK, &hm);
          if (nc->flags & EL_F_DELETE_CHUNK) {
            el_buffer_remove_range(io, static_cast<size_t>(head), joined);
            // The removed bytes were counted in the total. With a 100-byte head, 50 joined bytes
            // and a 5-byte last chunk, 155 becomes 105. The joined count goes back to 0 because
            // the next raw chunk now follows the head directly.
            if (message_len != EL_HTTP_LENGTH_UNKNOWN) message_len -= joined;
            pd->chunk_joined = 0;
          }
          if (nc->flags & EL_F_CLOSE_IMMEDIATELY) return;
        }
        // Holds just what the handler left in the buffer; after a deletion the final reply has an
        // empty body.
        body_len = pd->chunk_joined;
      } else if (message_len == EL_HTTP_LENGTH_UNKNOWN && pd->websocket_client) {
        // An answer refusing the upgrade whose body would run to the close:
        // the websocket can never open, so it ends with the head.
        message_len = static_cast<size_t>(head);
        body_len = 0;
      }
    }

    // Also the way out for a chunked body whose last chunk has not arrived.
    if (message_len == EL_HTTP_LENGTH_UNKNOWN) return;  // runs to the close
    // Tested before waiting for the rest: a message above the buffer bound could never become
    // complete.
    if (message_len > EL_MAX_RECV_BUFFER_SIZE) {
      KZPLAT::log(kHttpLogTag, KZPLAT::kLogWarning,
                  "evloop: HTTP message of %zu bytes too large, closing connection %p", message_len,
                  static_cast<void*>(nc));
      httpFail(nc);
      return;
    }
    if (message_len > io->len) return;
    // For a chunked answer the message still includes the last chunk and its trailer, so its
    // length is more than head plus body.
    hm.message.len = message_len;
    hm.body.len = body_len;
    el_dispatch_event(nc, nc->handler, EL_EV_HTTP_REPLY, &hm);
    // The next answer on this connection starts with nothing joined; a stale count would make the
    // joiner skip its first bytes.
    pd->chunk_joined = 0;
    if (pd->websocket_client) {
      // A complete answer that is not the upgrade: the websocket failed.
      KZPLAT::log(kHttpLogTag, KZPLAT::kLogWarning, "evloop: websocket upgrade refused with status %d, closing %p",
                  hm.resp_code, static_cast<void*>(nc));
      httpFail(nc);
      return;
    }
    // Whatever follows belongs to the next answer, which the loop parses at once.
    el_buffer_remove_range(io, 0, message_len);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Head parsing.

int el_http_head_length(const char* buf, size_t len) {
  // Keeps i + 1 within the int that is returned.
  if (len > static_cast<size_t>(INT_MAX)) len = static_cast<size_t>(INT_MAX);
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    // Bytes from 128 up pass, while a tab is refused like other control bytes. The scan returns at
    // the end of the head, so a binary body is not tested.
    if (c < 128 && (c < 0x20 || c == 0x7f) && c != '\r' && c != '\n') return -1;
    if (c == '\n') {
      if (i >= 1 && buf[i - 1] == '\n') return static_cast<int>(i + 1);
      // For "A\n\r\n" the match comes at i = 3 and gives 4. A "\r\n" at the very start does not
      // count as an end, since no line end comes before it.
      if (i >= 2 && buf[i - 1] == '\r' && buf[i - 2] == '\n') return static_cast<int>(i + 1);
    }
  }
  return 0;
}

int el_parse_http(const char* buf, size_t len, el_http_message* hm, int is_request) {
  const int head_len = el_http_head_length(buf, len);
  if (head_len <= 0) return head_len;

  // The zeroed names are what ends the header list for el_get_http_header. When the head is
  // incomplete or has a bad byte, hm is left untouched.
  std::memset(hm, 0, sizeof(*hm));
  hm->message.p = buf;
  hm->message.len = EL_HTTP_LENGTH_UNKNOWN;
  hm->body.p = buf + head_len;
  hm->body.len = EL_HTTP_LENGTH_UNKNOWN;

  const char* p = buf;
  const char* end = buf + head_len;
  while (p < end && httpIsBlank(*p)) ++p;
  const char* eol = httpLineEnd(p, end);

  if (is_request) {
    p = httpToken(p, eol, &hm->method);
    p = httpToken(p, eol, &hm->uri);
    hm->proto.p = p;
    hm->proto.len = static_cast<size_t>(eol - p);
    if (hm->method.len == 0 || hm->uri.len == 0) return -1;
    const char* q = static_cast<const char*>(std::memchr(hm->uri.p, '?', hm->uri.len));
    if (q != nullptr) {
      hm->query_string.p = q + 1;
      // Computed while uri.len still covers the query; the next line cuts it. "/a?b=1" becomes uri
      // "/a" and query "b=1".
      hm->query_string.len = static_cast<size_t>(hm->uri.p + hm->uri.len - (q + 1));
      hm->uri.len = static_cast<size_t>(q - hm->uri.p);
    }
  } else {
    p = httpToken(p, eol, &hm->proto);
    // Three digits and a blank must follow the protocol; the reason text after them may be empty,
    // but the blank may not be missing.
    if (hm->proto.len == 0 || eol - p < 4 || !httpIsBlank(p[3])) return -1;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
      if (p[i] < '0' || p[i] > '9') return -1;
      code = code * 10 + (p[i] - '0');
    }
    if (code < 100 || code > 599) return -1;
    hm->resp_code = code;
    hm->resp_status_msg.p = p + 4;
    hm->resp_status_msg.len = static_cast<size_t>(eol - (p + 4));
  }

  p = httpSkipLineEnd(eol, end);
  // Stops one short of the array size, so the last name stays empty and ends the list. Headers
  // beyond that are not looked at, Content-Length included.
  for (int i = 0; i < EL_MAX_HTTP_HEADERS - 1 && p < end; ++i) {
    eol = httpLineEnd(p, end);
    el_str name{p, 0};
    while (p < eol && *p != ':' && !httpIsBlank(*p)) ++p;
    name.len = static_cast<size_t>(p - name.p);
    // The empty line closing the head ends the loop here.
    if (name.len == 0) break;
    while (p < eol && (*p == ':' || httpIsBlank(*p))) ++p;
    el_str value{p, static_cast<size_t>(eol - p)};
    while (value.len > 0 && httpIsBlank(value.p[value.len - 1])) --value.len;
    // An empty value is kept as such: ending the list there would hide every
    // header after it (the accept key among them).
    hm->header_names[i] = name;
    hm->header_values[i] = value;
    if (httpEqualsNoCase(name, "Content-Length")) {
      const uint64_t body = httpDecimal(value);
      // Keeps the sum below the "unknown" mark. With a 100-byte head and a saturated length the
      // message gets EL_HTTP_LENGTH_UNKNOWN - 1: a known, huge length, not one that runs to the
      // close.
      const size_t room = EL_HTTP_LENGTH_UNKNOWN - 1 - static_cast<size_t>(head_len);
      hm->body.len = body > room ? room : static_cast<size_t>(body);
      hm->message.len = static_cast<size_t>(head_len) + hm->body.len;
    }
    p = httpSkipLineEnd(eol, end);
  }

  if (hm->body.len == EL_HTTP_LENGTH_UNKNOWN && is_request && !httpEqualsNoCase(hm->method, "PUT") &&
      !httpEqualsNoCase(hm->method, "POST")) {
    hm->body.len = 0;
    hm->message.len = static_cast<size_t>(head_len);
  }
  return head_len;
}

// The result points into hm, so it lives no longer than hm does, and the text it views no longer
// than the buffer.
el_str* el_get_http_header(el_http_message* hm, const char* name) {
  const size_t n = std::strlen(name);
  for (int i = 0; i < EL_MAX_HTTP_HEADERS && hm->header_names[i].len > 0; ++i) {
    el_str* h = &hm->header_names[i];
    if (h->len == n && httpEqualsNoCase(*h, name)) return &hm->header_values[i];
  }
  return nullptr;
}

int el_http_join_chunks(char* buf, size_t len, size_t head_len, size_t* joined, size_t* new_len, size_t* message_len) {
  *message_len = EL_HTTP_LENGTH_UNKNOWN;
  *new_len = len;
  // The order matters: once head_len is known to fit, the subtraction cannot wrap.
  if (head_len > len || *joined > len - head_len) return -1;
  // Two positions drive the loop: data is written at body_end and read at pos. For a 10-byte head
  // and "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", they go from 10 and 10 to 13 and 18, then to 15 and
  // 25. Closing the gap of 10 shortens the buffer from 30 to 20 bytes, with 5 joined.
  size_t body_end = head_len + *joined;  // end of the joined body
  size_t pos = body_end;                 // first chunk not yet joined
  int rc = 0;
  // pos moves only past a chunk that is complete, so leaving the loop early keeps a partial chunk
  // whole for the next call, which reads its size line again.
  for (;;) {
    size_t i = pos;
    size_t size = 0;
    while (i < len && httpHexDigit(buf[i]) >= 0) {
      size = size * 16 + static_cast<size_t>(httpHexDigit(buf[i]));
      // A chunk larger than any receive buffer can never complete.
      if (size > EL_MAX_RECV_BUFFER_SIZE) return -1;
      ++i;
    }
    // More digits may still come: a buffered "1" can turn out to be "1a".
    if (i == len) break;
    if (i == pos) {
      rc = -1;
      break;
    }
    if (buf[i] == ';') {  // chunk extension: ignored
      while (i < len && !httpIsLineEnd(buf[i])) ++i;
      if (i == len) break;
    }
    if (buf[i] != '\r') {
      rc = -1;
      break;
    }
    if (len - i < 2) break;
    if (buf[i + 1] != '\n') {
      rc = -1;
      break;
    }
    i += 2;
    if (size == 0) {
      // Last chunk: optional trailer lines, then an empty line.
      bool complete = false;
      while (i < len) {
        size_t e = i;
        while (e < len && buf[e] != '\n') ++e;
        if (e == len) break;
        const size_t line = e - i;
        i = e + 1;
        // An empty line is "\n" or "\r\n"; other lines are trailers and are skipped. In
        // "0\r\n\r\n" the first line looked at is already the empty one.
        if (line == 0 || (line == 1 && buf[e - 1] == '\r')) {
          complete = true;
          break;
        }
      }
      // Counted as if the gap were closed, which happens after the loop: the last chunk moves from
      // pos down to body_end. In the example above this is 15 + 5 = 20.
      if (complete) *message_len = body_end + (i - pos);
      break;
    }
    // The data and its closing CR LF must both be in. Subtracting instead of adding avoids
    // overflow: with size 3 and 4 bytes left, 1 is less than 2 and the chunk waits.
    if (size > len - i || len - i - size < 2) break;
    if (buf[i + size] != '\r' || buf[i + size + 1] != '\n') {
      rc = -1;
      break;
    }
    // Source and target may overlap, as the data often moves down by just the length of its size
    // line.
    std::memmove(buf + body_end, buf + i, size);
    body_end += size;
    pos = i + size + 2;
  }
  // Runs after an error in a later chunk too, so the chunks joined before it are left consistent.
  // Without a newly joined chunk there is no gap.
  if (pos > body_end) {
    const size_t gap = pos - body_end;
    std::memmove(buf + body_end, buf + pos, len - pos);
    std::memset(buf + len - gap, 0, gap);
    *new_len = len - gap;
  }
  *joined = body_end - head_len;
  return rc;
}

// ---------------------------------------------------------------------------
// URL and keys.

bool el_parse_websocket_url(const char* url, el_websocket_url* out) {
  if (url == nullptr) return false;
  for (const char* c = url; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    // Blanks or line ends would let the URL rewrite the request head.
    if (u <= 0x20 || u == 0x7f) return false;
  }
  const char* p = url;
  out->tls = false;
  if (std::strncmp(p, "ws://", 5) == 0) {
    p += 5;
  } else if (std::strncmp(p, "wss://", 6) == 0) {
    p += 6;
    out->tls = true;
  }
  const char* slash = std::strchr(p, '/');
  const size_t host_len = slash != nullptr ? static_cast<size_t>(slash - p) : std::strlen(p);
  if (host_len == 0) return false;
  out->host.assign(p, host_len);
  out->address = out->host;
  if (out->host.rfind(':') == std::string::npos) out->address += out->tls ? ":443" : ":80";
  out->path = (slash != nullptr) ? std::string(slash) : std::string("/");
  return true;
}

size_t el_base64_encode(const unsigned char* src, size_t n, char* dst) {
  std::string text = KZPLAT::base64Encode(src, n);
  size_t w = 0;
  for (char c : text) {
    // Line breaks are dropped because the text goes into a header line, where one would end the
    // header.
    if (c != '\n') dst[w++] = c;
  }
  dst[w] = '\0';
  return w;
}

int el_websocket_accept_key(const char* key, size_t key_len, char out[29]) {
  // Leaves an empty string when the digest fails.
  out[0] = '\0';
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, key, key_len) == 1 &&
                  EVP_DigestUpdate(ctx, kWebsocketGuid, sizeof(kWebsocketGuid) - 1) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1 && digest_len == 20;
  // Accepts null, so this one call covers a failed allocation and every failed step.
  EVP_MD_CTX_free(ctx);
  if (!ok) return -1;
  // 20 bytes make 28 characters plus the terminator, hence the 29 bytes of out.
  el_base64_encode(digest, 20, out);
  return 0;
}

// ---------------------------------------------------------------------------
// Connection level.

el_http_proto_data* el_http_get_proto_data(el_connection* nc) {
  if (nc->proto_data == nullptr) {
    // The parentheses zero all fields: nothing joined, not a websocket client. Without memory the
    // result is null, which callers must check.
    nc->proto_data = new (std::nothrow) el_http_proto_data();
    if (nc->proto_data != nullptr) nc->proto_data_destructor = httpFreeProtoData;
  }
  return static_cast<el_http_proto_data*>(nc->proto_data);
}

void el_http_handler(el_connection* nc, int ev, void* ev_data) {
  el_http_proto_data* pd = el_http_get_proto_data(nc);
  if (pd == nullptr) {
    // The user still gets the event; the connection is failed afterwards, since nothing can be
    // tracked without the protocol data.
    el_dispatch_event(nc, nc->handler, ev, ev_data);
    httpFail(nc);
    return;
  }
  if (ev == EL_EV_CLOSE && nc->recv_buf.len > 0) {
    // An answer without a length ends at the close.
    el_http_message hm;
    const size_t scan = nc->recv_buf.len < EL_MAX_HTTP_HEAD_SIZE ? nc->recv_buf.len : EL_MAX_HTTP_HEAD_SIZE;
    const int head = el_parse_http(nc->recv_buf.buf, scan, &hm, 0);
    if (head > 0) {
      // The lengths become what actually arrived, so an answer cut off before its announced length
      // is delivered with a shorter body.
      hm.message.len = nc->recv_buf.len;
      hm.body.len = nc->recv_buf.len - static_cast<size_t>(head);
      el_dispatch_event(nc, nc->handler, EL_EV_HTTP_REPLY, &hm);
    }
  }
  // The user sees the raw event after a reply completed by the close, but before the messages
  // parsed from a receive.
  el_dispatch_event(nc, nc->handler, ev, ev_data);
  if (ev == EL_EV_RECV) httpOnRecv(nc, pd, ev_data);
}

// Null means that no connection was made. Later failures return a connection already marked for
// closing, and the caller learns of them through its handler.
el_connection* el_connect_websocket(el_manager* mgr, el_event_handler handler, const char* url) {
  el_websocket_url u;
  if (!el_parse_websocket_url(url, &u)) return nullptr;
  el_connection* nc = el_connect_address(mgr, u.address.c_str(), handler);
  if (nc == nullptr) return nullptr;
  nc->proto_handler = el_http_handler;
  el_http_proto_data* pd = el_http_get_proto_data(nc);
  if (pd == nullptr) {
    httpFail(nc);
    return nc;
  }
  // Makes httpOnRecv demand the exact accept value and close on any other complete answer.
  pd->websocket_client = true;

  if (u.tls) {
    const char* err = el_set_tls(nc, nullptr, nullptr);
    if (err != nullptr) {
      // The library fails the connection (EL_EV_CONNECT with an error, then
      // EL_EV_CLOSE); the upgrade request is not even queued, so nothing of
      // it can leave in clear text.
      KZPLAT::log(kHttpLogTag, KZPLAT::kLogError, "evloop: TLS set-up for %s failed: %s",
                  VeskSDK::maskCredentials(url).c_str(), err);
      return nc;
    }
  }

  // 16 random bytes give a 24-character key, which fits key with its terminator.
  unsigned char nonce[16];
  httpRandomBytes(nonce, sizeof(nonce));
  char key[32];
  el_base64_encode(nonce, sizeof(nonce), key);
  // The expected answer is stored before the request is queued, ready for httpUpgradeAccepted.
  if (el_websocket_accept_key(key, std::strlen(key), pd->accept) != 0) {
    httpFail(nc);
    return nc;
  }
  // The request is queued in three parts; the lone "\r\n" at the end closes the head. Path and
  // host cannot break a line, because el_parse_websocket_url refuses blanks and control
  // characters.
  el_send_formatted(nc,
                    "GET %s HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n",
                    u.path.c_str(), key);
  el_send_formatted(nc, "Host: %s\r\n", u.host.c_str());
  el_send_formatted(nc, "\r\n");
  return nc;
}
