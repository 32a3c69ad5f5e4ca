// Asynchronous DNS resolver of the event-loop library: A-record queries over
// UDP to one name server, the reply parser and the query builder.
//
// The resolver's socket is connected to the name server, so the kernel drops
// datagrams from anyone else; each lookup uses a random transaction id, and a
// reply counts only when its id, response bit and question match the query.
// Every read of a reply is bounded by its length.

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <mutex>
#include <string>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "vesksdk/src/evloop.h"

namespace {

const char* const kEldTag = "VeskSDK";
// Used when /etc/resolv.conf names no IPv4 server.
const char* const kEldFallbackNameserver = "udp://8.8.8.8:53";
const size_t kEldMaxQuery = 12 + 256 + 4;

std::mutex& eldMutex() {
  static std::mutex m;
  return m;
}
// Empty: not read yet.
std::string& eldNameserver() {
  static std::string text;
  return text;
}

std::string eldCurrentNameserver() {
  std::lock_guard<std::mutex> lock(eldMutex());
  std::string& text = eldNameserver();
  if (text.empty()) {
    char found[64];
    text = el_read_nameserver("/etc/resolv.conf", found, sizeof(found)) == 0 ? found : kEldFallbackNameserver;
  }
  return text;
}

uint16_t eldBe16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t eldBe32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Offset after the name at off, or 0 when the packet ends inside it. A byte
// of 64 or more starts a 2-byte compression pointer, which ends the name.
size_t eldSkipName(const unsigned char* buf, size_t len, size_t off) {
  while (off < len) {
    const unsigned char b = buf[off];
    if (b == 0) return off + 1;
    if (b >= 64) return off + 2 <= len ? off + 2 : 0;
    off += 1 + static_cast<size_t>(b);
  }
  return 0;
}

struct el_resolve_request {
  char name[1024];
  uint16_t query;
  el_resolve_callback callback;
  void* data;
  int max_retries;
  int64_t timeout;  // seconds
  int err;
  int retries;
  uint64_t last_send_ms;
  uint16_t id;
};

uint16_t eldRandomId() {
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 1) {
    id = static_cast<uint16_t>(KZPLAT::currentTimeUs() * 2654435761u >> 16);
  }
  return id;
}

void eldSendQuery(el_connection* nc, el_resolve_request* req) {
  unsigned char query[kEldMaxQuery];
  const int n = el_dns_build_query(req->name, req->query, req->id, query, sizeof(query));
  if (n > 0) el_send_bytes(nc, query, static_cast<size_t>(n));
}

void eldFinish(el_connection* nc, el_resolve_request* req, el_dns_message* reply, int err) {
  nc->user_data = nullptr;
  req->callback(reply, req->data, err);
  free(req);
}

void eldHandler(el_connection* nc, int ev, void* ev_data) {
  el_resolve_request* req = static_cast<el_resolve_request*>(nc->user_data);
  if (req == nullptr) return;
  switch (ev) {
    case EL_EV_CONNECT:
      if (*static_cast<int*>(ev_data) != 0) break;  // the close that follows reports it
      // fall through
    case EL_EV_POLL: {
      const uint64_t now = KZPLAT::currentTimeMs();
      const bool due = req->retries == 0 || now - req->last_send_ms >= static_cast<uint64_t>(req->timeout) * 1000;
      if (!due) break;
      // The last query gets its full time-out to be answered before the
      // lookup gives up.
      if (req->retries > req->max_retries) {
        req->err = EL_RESOLVE_EXCEEDED_RETRIES;
        nc->flags |= EL_F_CLOSE_IMMEDIATELY;
        break;
      }
      eldSendQuery(nc, req);
      req->last_send_ms = now;
      req->retries++;
      break;
    }
    case EL_EV_RECV: {
      el_dns_message* msg = static_cast<el_dns_message*>(malloc(sizeof(el_dns_message)));
      const bool parsed = msg != nullptr &&
                          el_parse_dns(reinterpret_cast<const unsigned char*>(nc->recv_buf.buf), nc->recv_buf.len,
                                       msg) == 0;
      if (parsed && el_dns_reply_matches(msg, req->id, req->name, req->query)) {
        nc->flags |= EL_F_CLOSE_IMMEDIATELY;
        if (msg->num_answers > 0) {
          eldFinish(nc, req, msg, EL_RESOLVE_OK);
        } else {
          req->err = EL_RESOLVE_NO_ANSWERS;
        }
      } else {
        // Not an answer to our query (a stray, late or forged datagram):
        // dropped, the lookup goes on.
        KZPLAT::log(kEldTag, KZPLAT::kLogWarning, "evloop: ignored a DNS datagram of %u bytes for %s",
                    nc->recv_buf.len, req->name);
      }
      free(msg);
      el_buffer_remove(&nc->recv_buf, nc->recv_buf.len);
      break;
    }
    case EL_EV_SEND:
      // A failed send must not end the lookup: the next retry sends again.
      if (*static_cast<int*>(ev_data) < 0) {
        nc->flags &= ~EL_F_CLOSE_IMMEDIATELY;
        el_buffer_remove(&nc->send_buf, nc->send_buf.len);
      }
      break;
    case EL_EV_TIMER:
      req->err = EL_RESOLVE_TIMEOUT;
      nc->flags |= EL_F_CLOSE_IMMEDIATELY;
      break;
    case EL_EV_CLOSE:
      eldFinish(nc, req, nullptr, req->err != 0 ? req->err : EL_RESOLVE_TIMEOUT);
      break;
    default:
      break;
  }
}

}  // namespace

int el_parse_dns(const unsigned char* buf, size_t len, el_dns_message* msg) {
  memset(msg, 0, sizeof(*msg));
  if (buf == nullptr || len < 12) return -1;
  msg->pkt = buf;
  msg->pkt_len = len;
  msg->transaction_id = eldBe16(buf);
  msg->flags = eldBe16(buf + 2);
  int questions = eldBe16(buf + 4);
  int answers = eldBe16(buf + 6);
  if (questions > EL_MAX_DNS_QUESTIONS) questions = EL_MAX_DNS_QUESTIONS;
  if (answers > EL_MAX_DNS_ANSWERS) answers = EL_MAX_DNS_ANSWERS;

  size_t off = 12;
  for (int i = 0; i < questions; ++i) {
    const size_t start = off;
    off = eldSkipName(buf, len, off);
    if (off == 0 || len - off < 4) return 0;
    el_dns_record& rr = msg->questions[msg->num_questions++];
    rr.name = buf + start;
    rr.kind = EL_DNS_QUESTION;
    rr.rtype = eldBe16(buf + off);
    rr.rclass = eldBe16(buf + off + 2);
    off += 4;
  }
  for (int i = 0; i < answers; ++i) {
    const size_t start = off;
    off = eldSkipName(buf, len, off);
    if (off == 0 || len - off < 10) return 0;
    const size_t rdlen = eldBe16(buf + off + 8);
    if (len - off - 10 < rdlen) return 0;
    el_dns_record& rr = msg->answers[msg->num_answers++];
    rr.name = buf + start;
    rr.kind = EL_DNS_ANSWER;
    rr.rtype = eldBe16(buf + off);
    rr.rclass = eldBe16(buf + off + 2);
    rr.ttl = eldBe32(buf + off + 4);
    rr.rdata = buf + off + 10;
    rr.rdata_len = rdlen;
    off += 10 + rdlen;
  }
  return 0;
}

int el_dns_uncompress_name(const el_dns_message* msg, const unsigned char* name, char* dst, size_t dst_len) {
  if (msg == nullptr || msg->pkt == nullptr || name == nullptr || dst == nullptr || dst_len == 0) return -1;
  if (name < msg->pkt || name >= msg->pkt + msg->pkt_len) return -1;
  const unsigned char* pkt = msg->pkt;
  const size_t len = msg->pkt_len;
  size_t off = static_cast<size_t>(name - pkt);
  size_t out = 0;
  int jumps = 0;
  for (;;) {
    if (off >= len) return -1;
    const unsigned char b = pkt[off];
    if (b == 0) break;
    if (b >= 0xc0) {
      // A pointer chain longer than any sane name is a loop.
      if (off + 1 >= len || ++jumps > 64) return -1;
      off = (static_cast<size_t>(b & 0x3f) << 8) | pkt[off + 1];
      continue;
    }
    if (b >= 64) return -1;
    if (len - off - 1 < b) return -1;
    const size_t need = (out > 0 ? 1 : 0) + b;
    if (out + need >= dst_len) return -1;
    if (out > 0) dst[out++] = '.';
    memcpy(dst + out, pkt + off + 1, b);
    out += b;
    off += 1 + static_cast<size_t>(b);
  }
  dst[out] = '\0';
  return static_cast<int>(out);
}

int el_dns_build_query(const char* name, uint16_t query_type, uint16_t id, unsigned char* out, size_t out_len) {
  if (name == nullptr) return -1;
  size_t name_len = strlen(name);
  if (name_len > 0 && name[name_len - 1] == '.') --name_len;  // fully qualified form
  if (name_len == 0 || name_len > 253) return -1;
  const size_t total = 12 + name_len + 2 + 4;
  if (out == nullptr || out_len < total) return -1;
  memset(out, 0, 12);
  out[0] = static_cast<unsigned char>(id >> 8);
  out[1] = static_cast<unsigned char>(id);
  out[2] = 0x01;  // recursion desired
  out[5] = 1;     // one question
  size_t w = 12;
  size_t start = 0;
  while (start <= name_len) {
    const char* dot = static_cast<const char*>(memchr(name + start, '.', name_len - start));
    const size_t end = dot != nullptr ? static_cast<size_t>(dot - name) : name_len;
    const size_t label = end - start;
    if (label == 0 || label > 63) return -1;
    out[w++] = static_cast<unsigned char>(label);
    memcpy(out + w, name + start, label);
    w += label;
    start = end + 1;
  }
  out[w++] = 0;
  out[w++] = static_cast<unsigned char>(query_type >> 8);
  out[w++] = static_cast<unsigned char>(query_type);
  out[w++] = 0;
  out[w++] = 1;  // class IN
  return static_cast<int>(w);
}

bool el_dns_reply_matches(const el_dns_message* reply, uint16_t id, const char* name, uint16_t query_type) {
  if (reply->transaction_id != id || !(reply->flags & 0x8000) || reply->num_questions < 1) return false;
  const el_dns_record& q = reply->questions[0];
  if (q.rtype != query_type || q.rclass != 1) return false;
  char asked[256];
  if (el_dns_uncompress_name(reply, q.name, asked, sizeof(asked)) < 0) return false;
  std::string expected(name);
  if (!expected.empty() && expected.back() == '.') expected.pop_back();
  return strcasecmp(asked, expected.c_str()) == 0;
}

int el_resolve_name(el_manager* mgr, const char* name, el_resolve_callback cb, void* data, el_connection** dns_nc) {
  if (name == nullptr || cb == nullptr) return -1;
  // A name no query can carry fails now instead of after the retries.
  unsigned char probe[kEldMaxQuery];
  if (strlen(name) >= sizeof(el_resolve_request::name) ||
      el_dns_build_query(name, EL_DNS_A_RECORD, 0, probe, sizeof(probe)) < 0) {
    KZPLAT::log(kEldTag, KZPLAT::kLogWarning, "evloop: cannot look up a name of %zu characters", strlen(name));
    return -1;
  }
  const std::string server = eldCurrentNameserver();
  // The name server must be an address: resolving it would need itself.
  struct sockaddr_in sa;
  int proto = 0;
  if (el_parse_socket_address(server.c_str(), &sa, &proto, nullptr, 0) <= 0) return -1;

  el_resolve_request* req = static_cast<el_resolve_request*>(calloc(1, sizeof(el_resolve_request)));
  if (req == nullptr) return -1;
  snprintf(req->name, sizeof(req->name), "%s", name);
  req->query = EL_DNS_A_RECORD;
  req->callback = cb;
  req->data = data;
  req->max_retries = EL_RESOLVE_MAX_RETRIES;
  req->timeout = EL_RESOLVE_TIMEOUT_SECONDS;
  req->id = eldRandomId();

  el_connect_opts opts;
  memset(&opts, 0, sizeof(opts));
  opts.user_data = req;
  el_connection* nc = el_connect_address_opt(mgr, server.c_str(), eldHandler, opts);
  if (nc == nullptr) {
    free(req);
    return -1;
  }
  if (dns_nc != nullptr) *dns_nc = nc;
  return 0;
}

void el_set_nameserver(const char* address) {
  std::lock_guard<std::mutex> lock(eldMutex());
  eldNameserver() = address != nullptr ? address : "";
}

int el_read_nameserver(const char* resolv_conf_path, char* out, size_t out_len) {
  FILE* f = fopen(resolv_conf_path, "r");
  if (f == nullptr) return -1;
  int result = -1;
  char line[512];
  while (result != 0 && fgets(line, sizeof(line), f) != nullptr) {
    char keyword[32];
    char value[256];
    if (sscanf(line, " %31s %255s", keyword, value) != 2 || strcmp(keyword, "nameserver") != 0) continue;
    struct in_addr addr;
    if (inet_pton(AF_INET, value, &addr) != 1) continue;  // IPv6 servers are not used
    if (out != nullptr && out_len > 0 && snprintf(out, out_len, "udp://%s:53", value) < static_cast<int>(out_len)) {
      result = 0;
    }
  }
  fclose(f);
  return result;
}
