// Event-loop networking library: buffers, manager, connections, the poll
// pass, address parsing and address texts. TLS is in evloop_tls.cpp, the
// resolver in evloop_dns.cpp.

#include "vesksdk/src/evloop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace {

const char* const kElcTag = "VeskSDK";

// Plain reads per connection and pass: enough to drain a busy socket without
// letting one peer starve the others.
const int kElcMaxReadsPerPass = 256;
// With kElcMaxReadsPerPass this bounds what one plain stream connection can take in a pass: 256
// reads of 1024 bytes are 256 KiB.
const size_t kElcReadChunk = 1024;
const size_t kElcDatagramSize = 1500;

// Guards elcHostsPath. Both are function-local statics, so they are built on first use and do not
// depend on the order in which other files' globals are set up.
std::mutex& elcHostsMutex() {
  static std::mutex m;
  return m;
}
std::string& elcHostsPath() {
  static std::string path = "/etc/hosts";
  return path;
}

// True when a socket call should simply be tried again on a later pass. Pass an errno taken right
// after that call, since anything run in between may overwrite it.
bool elcWouldBlock(int e) {
  return e == EINTR || e == EINPROGRESS || e == EAGAIN || e == EWOULDBLOCK;
}

void elcSetError(el_connection* nc, int err) {
  // The first failure is the one to report.
  if (nc->err == 0) nc->err = err;
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffers.

void el_buffer_init(el_buffer* a, size_t initial_size) {
  a->len = a->size = 0;
  a->buf = nullptr;
  // A failed or refused allocation leaves an empty buffer with size 0, which is still valid: the
  // first insert allocates what it needs.
  if (initial_size > 0 && initial_size <= UINT32_MAX) {
    a->buf = static_cast<char*>(malloc(initial_size));
    if (a->buf != nullptr) a->size = static_cast<uint32_t>(initial_size);
  }
}

void el_buffer_free(el_buffer* a) {
  if (a == nullptr) return;
  free(a->buf);
  a->buf = nullptr;
  a->len = a->size = 0;
}

// Inserts all n bytes or none, returning n or 0, so a 0 for n == 0 cannot be told from a failure.
// With data null the gap is opened but left unfilled, which el_send_reserve relies on. The data
// must not lie inside this same buffer, because realloc may move it before the copy.
size_t el_buffer_insert(el_buffer* a, size_t off, const void* data, size_t n) {
  assert(a != NULL);
  if (a == nullptr) return 0;
  assert(a->len <= a->size);
  assert(off <= a->len);
  // The asserts vanish when NDEBUG is defined, so the same conditions are refused here as well;
  // otherwise a->len - off would wrap in the memmove.
  if (a->len > a->size || off > a->len) return 0;
  // Growth is computed in 64 bits: (len + n) * 1.5 in 32 bits wraps and
  // would shrink the buffer under a copy.
  const uint64_t needed = static_cast<uint64_t>(a->len) + n;
  if (needed > UINT32_MAX) return 0;
  if (needed > a->size) {
    // Half as much again is reserved so that repeated small appends do not reallocate each time.
    // For len 1000, size 1000 and n 500, needed is 1500 and the new size 2250.
    uint64_t new_size = needed + needed / 2;
    if (new_size > UINT32_MAX) new_size = UINT32_MAX;
    char* p = static_cast<char*>(realloc(a->buf, static_cast<size_t>(new_size)));
    if (p == nullptr) return 0;
    a->buf = p;
    a->size = static_cast<uint32_t>(new_size);
  }
  if (n == 0) return 0;
  memmove(a->buf + off + n, a->buf + off, a->len - off);
  if (data != nullptr) memcpy(a->buf + off, data, n);
  a->len = static_cast<uint32_t>(needed);
  return n;
}

size_t el_buffer_append(el_buffer* a, const void* data, size_t n) {
  if (a == nullptr) return 0;
  return el_buffer_insert(a, a->len, data, n);
}

void el_buffer_remove(el_buffer* a, size_t n) { el_buffer_remove_range(a, 0, n); }

// A range that does not lie wholly inside the data removes nothing; it is not clamped. Comparing n
// with len - off avoids the overflow that off + n could have. With len 10, off 4 and n 3, the last
// 3 bytes move from 7 to 4 and len becomes 7. The allocation keeps its size.
void el_buffer_remove_range(el_buffer* a, size_t off, size_t n) {
  if (a == nullptr || n == 0 || off > a->len || n > a->len - off) return;
  memmove(a->buf + off, a->buf + off + n, a->len - off - n);
  a->len -= static_cast<uint32_t>(n);
}

int el_buffer_resize(el_buffer* a, size_t new_size) {
  if (a == nullptr || new_size > UINT32_MAX || new_size < a->len) return -1;
  if (new_size == a->size) return 0;
  // Zero is handled apart because realloc with size 0 may return null, which the code below would
  // take for a failure.
  if (new_size == 0) {
    free(a->buf);
    a->buf = nullptr;
    a->size = 0;
    return 0;
  }
  char* p = static_cast<char*>(realloc(a->buf, new_size));
  if (p == nullptr) return -1;
  a->buf = p;
  a->size = static_cast<uint32_t>(new_size);
  return 0;
}

void el_buffer_trim(el_buffer* a) {
  if (a != nullptr) el_buffer_resize(a, a->len);
}

// Takes ownership of chunk, which must come from malloc, on both paths. An empty buffer takes over
// the chunk itself and saves the copy; otherwise the bytes are appended and the chunk freed. A
// result other than n means the bytes were lost.
size_t el_buffer_adopt(el_buffer* a, char* chunk, size_t n) {
  if (a->len == 0 && n <= UINT32_MAX) {
    free(a->buf);
    a->buf = chunk;
    a->len = a->size = static_cast<uint32_t>(n);
    return n;
  }
  const size_t kept = el_buffer_append(a, chunk, n);
  free(chunk);
  return kept;
}

// ---------------------------------------------------------------------------
// Clock and dispatch.

double el_time() { return static_cast<double>(KZPLAT::currentTimeMs()) / 1000.0; }

// With no explicit handler the protocol handler goes first, and the user's handler is the
// fallback. A protocol handler passes events on by naming nc->handler.
void el_dispatch_event(el_connection* nc, el_event_handler handler, int ev, void* ev_data) {
  if (handler == nullptr) handler = nc->proto_handler != nullptr ? nc->proto_handler : nc->handler;
  if (handler == nullptr) return;
  const bool user = handler == nc->handler;
  const uint32_t before = nc->flags;
  handler(nc, ev, ev_data);
  // After the user's handler, only the EL_F_USER_CHANGEABLE bits keep their new value; every other
  // bit returns to what it was before the call, even if library code set it meanwhile. A protocol
  // handler's changes all stay. As nc is read here, no handler may free its connection.
  if (user) nc->flags = (before & ~EL_F_USER_CHANGEABLE) | (nc->flags & EL_F_USER_CHANGEABLE);
}

// ---------------------------------------------------------------------------
// Manager.

void el_manager_init(el_manager* mgr, void* user_data) {
  memset(mgr, 0, sizeof(*mgr));
  // Zero is a valid descriptor, so the memset alone would make el_manager_free close descriptor 0
  // whenever the pair could not be created.
  mgr->ctl[0] = mgr->ctl[1] = EL_INVALID_SOCKET;
  mgr->user_data = user_data;
  el_tls_init();
  // Nothing in this system writes to the control pair; it is only watched,
  // so a manager without one works the same.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0) {
    mgr->ctl[0] = pair[0];
    mgr->ctl[1] = pair[1];
  } else {
    KZPLAT::log(kElcTag, KZPLAT::kLogWarning, "evloop: cannot create the control socket pair: %d", errno);
  }
}

namespace {

// New connections go in at the head because el_manager_poll depends on it: a pass under way has
// already moved beyond the head, so its poll results still match the rest of the list.
void elcLink(el_manager* mgr, el_connection* nc) {
  nc->next = mgr->active_connections;
  nc->prev = nullptr;
  if (mgr->active_connections != nullptr) mgr->active_connections->prev = nc;
  mgr->active_connections = nc;
}

void elcUnlink(el_connection* nc) {
  el_manager* mgr = nc->mgr;
  if (nc->prev == nullptr) {
    if (mgr->active_connections == nc) mgr->active_connections = nc->next;
  } else {
    nc->prev->next = nc->next;
  }
  if (nc->next != nullptr) nc->next->prev = nc->prev;
  nc->next = nc->prev = nullptr;
}

// The order matters: the handler sees the connection whole, then it leaves the list, and only then
// is it freed. The pointer is dead afterwards, so a loop over the list must fetch the next element
// first.
void elcClose(el_connection* nc) {
  el_dispatch_event(nc, nullptr, EL_EV_CLOSE, nullptr);
  elcUnlink(nc);
  el_destroy_connection(nc);
}

}  // namespace

void el_manager_free(el_manager* mgr) {
  if (mgr == nullptr) return;
  // One pass without waiting gives queued output a last chance to leave and closes the connections
  // already marked for it. The loop below then closes the rest, whatever they still hold. The
  // el_manager itself belongs to the caller and is not freed.
  el_manager_poll(mgr, 0);
  for (int i = 0; i < 2; ++i) {
    if (mgr->ctl[i] != EL_INVALID_SOCKET) close(mgr->ctl[i]);
    mgr->ctl[i] = EL_INVALID_SOCKET;
  }
  while (mgr->active_connections != nullptr) elcClose(mgr->active_connections);
}

// ---------------------------------------------------------------------------
// Connections.

void el_destroy_connection(el_connection* nc) {
  // Only releases: it raises no event and does not touch the list, so a linked connection has to
  // go through elcClose. It also serves connections that were never linked, such as one whose
  // set-up failed halfway, whose unset pointers are null from calloc.
  if (nc == nullptr) return;
  if (nc->proto_data != nullptr && nc->proto_data_destructor != nullptr) {
    nc->proto_data_destructor(nc->proto_data);
  }
  nc->proto_data = nullptr;
  if (nc->sock != EL_INVALID_SOCKET) close(nc->sock);
  nc->sock = EL_INVALID_SOCKET;
  el_tls_release(nc);
  el_buffer_free(&nc->recv_buf);
  el_buffer_free(&nc->send_buf);
  free(nc->host);
  free(nc);
}

void el_finish_connect(el_connection* nc, int err) {
  nc->flags &= ~EL_F_CONNECTING;
  // A failed connection is only marked here and is closed by the last loop of el_manager_poll, so
  // nc is still valid when this returns. The handler gets the connect event first, then the close
  // event.
  if (err != 0) nc->flags |= EL_F_CLOSE_IMMEDIATELY;
  el_dispatch_event(nc, nullptr, EL_EV_CONNECT, &err);
}

// Starts a non-blocking connect and links the connection even when that fails at once. The error
// waits in nc->err until elcHandle reports it on a later pass, so the user's handler is not called
// from inside the connect call.
void el_connect_now(el_connection* nc) {
  nc->flags |= EL_F_CONNECTING;
  nc->connect_start_ms = KZPLAT::currentTimeMs();
  const int type = (nc->flags & EL_F_UDP) ? SOCK_DGRAM : SOCK_STREAM;
  nc->sock = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (nc->sock == EL_INVALID_SOCKET) {
    // In nc->err, 0 means no failure, so a failed socket() must store something else even if errno
    // is 0.
    elcSetError(nc, errno != 0 ? errno : 1);
  } else if (connect(nc->sock, reinterpret_cast<const sockaddr*>(&nc->sa), sizeof(nc->sa)) != 0 &&
             !elcWouldBlock(errno)) {
    // A UDP socket is connected too: the kernel then drops datagrams from
    // any other source, so only the peer can answer.
    elcSetError(nc, errno);
  }
  elcLink(nc->mgr, nc);
}

namespace {

// Ends a name lookup started by el_connect_address_opt. Until here the connection is not in the
// manager's list, so no poll pass visits it. The first usable IPv4 answer starts the connect, and
// later ones are not tried if that connect fails.
void elcResolveDone(el_dns_message* reply, void* data, int err) {
  el_connection* nc = static_cast<el_connection*>(data);
  nc->flags &= ~EL_F_RESOLVING;
  nc->priv_2 = nullptr;
  if (reply != nullptr) {
    for (int i = 0; i < reply->num_answers; ++i) {
      const el_dns_record& rr = reply->answers[i];
      // Class 1 is the Internet class, and an IPv4 address has exactly 4 bytes. They are already
      // in network order, as sin_addr needs them, so they are copied without swapping.
      if (rr.rtype == EL_DNS_A_RECORD && rr.rclass == 1 && rr.rdata_len == 4) {
        memcpy(&nc->sa.sin_addr, rr.rdata, 4);
        el_connect_now(nc);
        return;
      }
    }
  }
  KZPLAT::log(kElcTag, KZPLAT::kLogWarning, "evloop: cannot resolve %s (%d)", nc->host ? nc->host : "",
              reply != nullptr ? EL_RESOLVE_NO_ANSWERS : err);
  int failed = -1;
  // As the connection was never linked, the last loop of el_manager_poll would not find it; both
  // events are raised and the memory freed right here.
  el_dispatch_event(nc, nullptr, EL_EV_CONNECT, &failed);
  el_dispatch_event(nc, nullptr, EL_EV_CLOSE, nullptr);
  el_destroy_connection(nc);
}

}  // namespace

el_connection* el_connect_address(el_manager* mgr, const char* address, el_event_handler handler) {
  el_connect_opts opts;
  memset(&opts, 0, sizeof(opts));
  return el_connect_address_opt(mgr, address, handler, opts);
}

// Returns null only for failures found at once: no memory, a bad address, or a lookup that cannot
// start. Everything later, including a refused connect, arrives as an event. The reason goes to
// the log and, if asked for, to opts.error_string, which points to a literal and must not be
// freed.
el_connection* el_connect_address_opt(el_manager* mgr, const char* address, el_event_handler handler,
                                      el_connect_opts opts) {
  const char* failure = nullptr;
  el_connection* nc = static_cast<el_connection*>(calloc(1, sizeof(el_connection)));
  if (nc == nullptr) {
    failure = "failed create connection";
  } else {
    nc->sock = EL_INVALID_SOCKET;
    nc->handler = handler;
    nc->mgr = mgr;
    nc->last_io_time = static_cast<int64_t>(el_time());
    nc->flags = opts.flags & EL_F_CREATION_MASK;
    nc->user_data = opts.user_data;
    nc->recv_buffer_limit = UINT32_MAX;

    char host[200];
    int proto = SOCK_STREAM;
    const int rc = el_parse_socket_address(address, &nc->sa, &proto, host, sizeof(host));
    if (rc < 0) {
      failure = "cannot parse address";
    } else {
      // The parser leaves host empty when the text is only a port, as in ":80"; the any-address is
      // then written out so that nc->host is never empty.
      if (host[0] == '\0') inet_ntop(AF_INET, &nc->sa.sin_addr, host, sizeof(host));
      nc->host = strdup(host);
      if (nc->host == nullptr) failure = "failed create connection";
    }
    if (failure == nullptr) {
      if (proto == SOCK_DGRAM) nc->flags |= EL_F_UDP;
      // A positive result means nc->sa is complete; 0 means that only the port is known and the
      // name still has to be looked up.
      if (rc > 0) {
        el_connect_now(nc);
      } else {
        el_connection* dns = nullptr;
        if (el_resolve_name(mgr, nc->host, elcResolveDone, nc, &dns) != 0) {
          failure = "cannot schedule DNS lookup";
        } else {
          nc->priv_2 = dns;
          nc->flags |= EL_F_RESOLVING;
        }
      }
    }
    if (failure != nullptr) {
      el_destroy_connection(nc);
      nc = nullptr;
    }
  }
  if (failure != nullptr) {
    KZPLAT::log(kElcTag, KZPLAT::kLogWarning, "evloop: connect %s: %s", address ? address : "(none)", failure);
    if (opts.error_string != nullptr) *opts.error_string = failure;
  }
  return nc;
}

// Adds n bytes to the output and returns where to write them. They already count as queued, so the
// caller must fill all n before the next poll pass, and the pointer is good only until the buffer
// changes again. Null means nothing was queued.
char* el_send_reserve(el_connection* nc, size_t n) {
  el_buffer* out = &nc->send_buf;
  // The limit is compared by subtraction, after n is known not to exceed it, so the sum of len and
  // n cannot overflow.
  if (n == 0 || n > EL_MAX_SEND_BUFFER_SIZE || out->len > EL_MAX_SEND_BUFFER_SIZE - n) return nullptr;
  const size_t start = out->len;
  if (el_buffer_append(out, nullptr, n) != n) return nullptr;
  nc->last_io_time = static_cast<int64_t>(el_time());
  return out->buf + start;
}

size_t el_send_bytes(el_connection* nc, const void* data, size_t len) {
  if (data == nullptr) return 0;
  char* dst = el_send_reserve(nc, len);
  if (dst == nullptr) return 0;
  memcpy(dst, data, len);
  return len;
}

int el_send_formatted_v(el_connection* nc, const char* fmt, va_list ap) {
  char small[100];
  va_list copy;
  // vsnprintf uses up its va_list, and a long text is formatted twice, so each round works on its
  // own copy. Up to 99 characters fit in small with the terminator; 100 characters take the heap
  // path with 101 bytes.
  va_copy(copy, ap);
  const int n = vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  // A formatter error does not go away with a bigger buffer: nothing is sent.
  if (n < 0) return -1;
  if (static_cast<size_t>(n) < sizeof(small)) {
    return n == 0 || el_send_bytes(nc, small, static_cast<size_t>(n)) != 0 ? n : -1;
  }
  char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (big == nullptr) return -1;
  va_copy(copy, ap);
  vsnprintf(big, static_cast<size_t>(n) + 1, fmt, copy);
  va_end(copy);
  const size_t queued = el_send_bytes(nc, big, static_cast<size_t>(n));
  free(big);
  return queued != 0 ? n : -1;
}

int el_send_formatted(el_connection* nc, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = el_send_formatted_v(nc, fmt, ap);
  va_end(ap);
  return n;
}

void el_socket_address_text(const struct sockaddr_in* sa, char* buf, size_t len, int flags) {
  if (buf == nullptr || len == 0) return;
  buf[0] = '\0';
  char ip[INET_ADDRSTRLEN] = "";
  if (flags & EL_SOCK_STRINGIFY_IP) inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof(ip));
  const unsigned port = ntohs(sa->sin_port);
  if ((flags & EL_SOCK_STRINGIFY_IP) && (flags & EL_SOCK_STRINGIFY_PORT)) {
    snprintf(buf, len, "%s:%u", ip, port);
  } else if (flags & EL_SOCK_STRINGIFY_IP) {
    snprintf(buf, len, "%s", ip);
  } else if (flags & EL_SOCK_STRINGIFY_PORT) {
    snprintf(buf, len, "%u", port);
  }
}

// An empty text is the sign of failure: no socket, no peer yet for EL_SOCK_STRINGIFY_REMOTE, or an
// address that is not IPv4.
void el_connection_address_text(el_connection* nc, char* buf, size_t len, int flags) {
  if (buf == nullptr || len == 0) return;
  buf[0] = '\0';
  if (nc == nullptr || nc->sock == EL_INVALID_SOCKET) return;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  socklen_t sa_len = sizeof(sa);
  const int rc = (flags & EL_SOCK_STRINGIFY_REMOTE)
                     ? getpeername(nc->sock, reinterpret_cast<sockaddr*>(&sa), &sa_len)
                     : getsockname(nc->sock, reinterpret_cast<sockaddr*>(&sa), &sa_len);
  if (rc != 0 || sa.sin_family != AF_INET) return;
  el_socket_address_text(&sa, buf, len, flags);
}

// ---------------------------------------------------------------------------
// Address parsing.

void el_set_hosts_file(const char* path) {
  std::lock_guard<std::mutex> lock(elcHostsMutex());
  elcHostsPath() = path != nullptr ? path : "/etc/hosts";
}

// Returns 0 with the address of the first line that lists the name, else -1. The comparison is
// case-sensitive, and lines that do not start with an IPv4 address are skipped. The path is copied
// under the lock so that the file is read without holding it.
int el_resolve_from_hosts_file(const char* name, struct in_addr* addr) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(elcHostsMutex());
    path = elcHostsPath();
  }
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  int result = -1;
  char* line = nullptr;
  size_t cap = 0;
  while (result != 0 && getline(&line, &cap, f) >= 0) {
    if (line[0] == '#') continue;
    char* save = nullptr;
    char* tok = strtok_r(line, " \t\r\n", &save);
    struct in_addr found;
    if (tok == nullptr || inet_pton(AF_INET, tok, &found) != 1) continue;
    while ((tok = strtok_r(nullptr, " \t\r\n", &save)) != nullptr && tok[0] != '#') {
      if (strcmp(tok, name) == 0) {
        *addr = found;
        result = 0;
        break;
      }
    }
  }
  free(line);
  fclose(f);
  return result;
}

namespace {

// Reads decimal digits at s; false when there are none or the value passes
// `max` (no sign, no blanks, no wrap-around).
bool elcParseNumber(const char*& s, unsigned max, unsigned* value) {
  if (*s < '0' || *s > '9') return false;
  unsigned v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + static_cast<unsigned>(*s - '0');
    // Checking after each digit keeps v small enough that the next multiplication cannot wrap.
    // With max 65535, "65536" goes from 6553 to 65536 and is refused. On failure *value is
    // untouched, but s may already have moved.
    if (v > max) return false;
    ++s;
  }
  *value = v;
  return true;
}

bool elcEndsAddress(char c) { return c == '\0' || c == ',' || c == ' ' || c == '\t'; }

// "a.b.c.d" at s: 1 parsed (s moved past it), 0 not a dotted quad (a host
// name may still start like one), -1 a dotted quad with an octet over 255.
int elcParseDotted(const char*& s, struct in_addr* addr) {
  // Parsing runs on a copy, so s stays where it was unless the result is 1.
  const char* p = s;
  uint32_t ip = 0;
  bool bad = false;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return 0;
      ++p;
    }
    if (*p < '0' || *p > '9') return 0;
    unsigned octet = 0;
    while (*p >= '0' && *p <= '9') {
      // Once octet reaches 1000 it stops growing but the digits are still skipped, so a long run
      // cannot wrap round to a small number: "4294967297" stays at 4294 and is marked bad.
      if (octet < 1000) octet = octet * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
    if (octet > 255) bad = true;
    ip = (ip << 8) | (octet & 0xff);
  }
  const char c = *p;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
      c == '_') {
    return 0;  // part of a longer name such as "1.2.3.4.example"
  }
  if (bad) return -1;
  addr->s_addr = htonl(ip);
  s = p;
  return 1;
}

}  // namespace

int el_parse_socket_address(const char* str, struct sockaddr_in* sa, int* proto, char* host,
                            size_t host_len) {
  memset(sa, 0, sizeof(*sa));
  sa->sin_family = AF_INET;
  *proto = SOCK_STREAM;
  if (host != nullptr && host_len > 0) host[0] = '\0';
  if (str == nullptr) return -1;
  const char* s = str;
  if (strncmp(s, "udp://", 6) == 0) {
    *proto = SOCK_DGRAM;
    s += 6;
  } else if (strncmp(s, "tcp://", 6) == 0) {
    s += 6;
  }

  unsigned port = 0;
  bool dns = false;
  const char* p = s;
  struct in_addr addr;
  addr.s_addr = htonl(INADDR_ANY);
  const int dotted = elcParseDotted(p, &addr);
  if (dotted < 0) return -1;
  if (dotted > 0 && *p == ':') {
    ++p;
    if (!elcParseNumber(p, 65535, &port)) return -1;
    if (host != nullptr && host_len > 0) {
      const size_t n = static_cast<size_t>(strchr(s, ':') - s);
      if (n >= host_len) return -1;
      memcpy(host, s, n);
      host[n] = '\0';
    }
  } else {
    // A dotted quad without a port also lands here, with p already moved past it, hence the reset.
    // It is refused in the end: its first octet reads as a port, and the dot after it does not end
    // an address.
    p = s;
    const size_t text_len = strlen(s);
    const char* colon = strchr(s, ':');
    const size_t name_len = colon != nullptr ? static_cast<size_t>(colon - s) : 0;
    // A name counts only with a port behind it. A bare host name fails this test and then fails as
    // a number, so the result is -1.
    const bool named = text_len < 200 && colon != nullptr && name_len > 0 &&
                       memchr(s, ' ', name_len) == nullptr && memchr(s, '\t', name_len) == nullptr &&
                       colon[1] >= '0' && colon[1] <= '9';
    if (named) {
      std::string name(s, name_len);
      p = colon + 1;
      // The port is checked for names as well: a port over 65535 must not
      // quietly wrap into another one.
      if (!elcParseNumber(p, 65535, &port)) return -1;
      if (host != nullptr) {
        if (name_len >= host_len) return -1;
        memcpy(host, s, name_len);
        host[name_len] = '\0';
      }
      // The hosts file is asked first; only a name missing there makes the result 0 and costs a
      // DNS query.
      dns = el_resolve_from_hosts_file(name.c_str(), &addr) != 0;
    } else {
      // ":port" or "port" alone: the any-address.
      if (*p == ':') ++p;
      if (!elcParseNumber(p, 65535, &port)) return -1;
    }
  }
  if (!elcEndsAddress(*p)) return -1;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  if (dns) return 0;
  sa->sin_addr = addr;
  return static_cast<int>(p - str);
}

// ---------------------------------------------------------------------------
// Poll pass.

namespace {

void elcRecvChunkFree(char* chunk) { free(chunk); }

}  // namespace

// Common end of the receive paths: it owns chunk on every path, adds it to recv_buf and raises
// EL_EV_RECV with the count of new bytes. The handler finds the data in recv_buf, along with
// whatever it left there before.
void el_recv_common(el_connection* nc, char* chunk, size_t n) {
  if (nc->flags & EL_F_CLOSE_IMMEDIATELY) {
    elcRecvChunkFree(chunk);
    return;
  }
  if (static_cast<uint64_t>(nc->recv_buf.len) + n > EL_MAX_RECV_BUFFER_SIZE) {
    KZPLAT::log(kElcTag, KZPLAT::kLogWarning, "evloop: receive buffer of %p passes %u bytes, closing",
                static_cast<void*>(nc), EL_MAX_RECV_BUFFER_SIZE);
    elcRecvChunkFree(chunk);
    nc->flags |= EL_F_CLOSE_IMMEDIATELY;
    return;
  }
  nc->last_io_time = static_cast<int64_t>(el_time());
  if (el_buffer_adopt(&nc->recv_buf, chunk, n) != n) {
    // Dropping bytes from the middle of a stream would corrupt it.
    nc->flags |= EL_F_CLOSE_IMMEDIATELY;
    return;
  }
  int count = static_cast<int>(n);
  el_dispatch_event(nc, nullptr, EL_EV_RECV, &count);
}

namespace {

void elcReadStream(el_connection* nc) {
  if (nc->ssl != nullptr) {
    el_tls_read(nc);
    return;
  }
  for (int i = 0; i < kElcMaxReadsPerPass && !(nc->flags & EL_F_CLOSE_IMMEDIATELY); ++i) {
    const uint64_t room = static_cast<uint64_t>(nc->recv_buffer_limit) - nc->recv_buf.len;
    const size_t want = room < kElcReadChunk ? static_cast<size_t>(room) : kElcReadChunk;
    // At the limit reading stops without closing the connection. The rest waits in the socket, and
    // el_manager_poll asks for POLLIN again once the handler has taken bytes out.
    if (want == 0) return;
    char* chunk = static_cast<char*>(malloc(kElcReadChunk));
    if (chunk == nullptr) return;
    const ssize_t n = recv(nc->sock, chunk, want, 0);
    if (n > 0) {
      el_recv_common(nc, chunk, static_cast<size_t>(n));
      // Fewer bytes than asked for means the socket is empty, which saves a call that would only
      // fail with EAGAIN. With 2500 bytes waiting, the reads give 1024, 1024 and 452, and the last
      // one ends the loop.
      if (static_cast<size_t>(n) < want) return;  // drained
      continue;
    }
    // errno is saved first because free may change it. A result of 0 is the peer's orderly end of
    // the stream; what came before it has already been handed on.
    const int e = errno;
    free(chunk);
    if (n == 0 || !elcWouldBlock(e)) nc->flags |= EL_F_CLOSE_IMMEDIATELY;
    return;
  }
}

void elcReadDatagram(el_connection* nc) {
  char* chunk = static_cast<char*>(malloc(kElcDatagramSize));
  if (chunk == nullptr) return;
  // MSG_TRUNC reports the datagram's real length: one that did not fit is
  // dropped rather than handed on cut short.
  const ssize_t n = recv(nc->sock, chunk, kElcDatagramSize, MSG_TRUNC);
  if (n <= 0 || static_cast<size_t>(n) > kElcDatagramSize) {
    if (n > 0) {
      KZPLAT::log(kElcTag, KZPLAT::kLogWarning, "evloop: dropped a datagram of %zd bytes", n);
    }
    free(chunk);
    return;
  }
  el_recv_common(nc, chunk, static_cast<size_t>(n));
}

// Needs a non-empty send_buf. A UDP connection's whole buffer leaves as a single datagram, while a
// stream may take only part of it. EL_EV_SEND carries the bytes taken, 0 when the socket was full,
// or a negative number on failure. MSG_NOSIGNAL turns a broken pipe into an error instead of a
// SIGPIPE.
void elcWrite(el_connection* nc) {
  int n = 0;
  const size_t len = nc->send_buf.len;
  if (nc->flags & EL_F_UDP) {
    const ssize_t r = send(nc->sock, nc->send_buf.buf, len, MSG_NOSIGNAL);
    n = r < 0 ? (elcWouldBlock(errno) ? 0 : -1) : static_cast<int>(r);
  } else if (nc->ssl != nullptr) {
    if (!el_tls_write(nc, &n)) return;
  } else {
    const size_t chunk = len > INT32_MAX ? static_cast<size_t>(INT32_MAX) : len;
    const ssize_t r = send(nc->sock, nc->send_buf.buf, chunk, MSG_NOSIGNAL);
    // A full socket buffer is not a failure; the rest goes on a later pass.
    n = r < 0 ? (elcWouldBlock(errno) ? 0 : -1) : static_cast<int>(r);
  }
  if (n > 0) {
    el_buffer_remove(&nc->send_buf, static_cast<size_t>(n));
  } else if (n < 0) {
    nc->flags |= EL_F_CLOSE_IMMEDIATELY;
  }
  el_dispatch_event(nc, nullptr, EL_EV_SEND, &n);
}

const int kElcReadable = 1;
const int kElcWritable = 2;
// Not tested by itself: it makes fd_flags non-zero, which is enough to end the wait of a
// connecting socket.
const int kElcError = 4;

// Handles one connection for one pass, in the order connect, read, write, idle. A connection that
// has just opened goes on to read and write in the same pass.
void elcHandle(el_connection* nc, int fd_flags, uint64_t now_ms) {
  if (nc->flags & EL_F_CONNECTING) {
    if (nc->err != 0) {
      // Failed at connect() time, or the TLS set-up failed: never go on.
      el_finish_connect(nc, nc->err);
    } else if (now_ms - nc->connect_start_ms >= static_cast<uint64_t>(EL_CONNECT_TIMEOUT_SECONDS) * 1000) {
      KZPLAT::log(kElcTag, KZPLAT::kLogWarning, "evloop: connect of %p timed out", static_cast<void*>(nc));
      el_finish_connect(nc, ETIMEDOUT);
    } else if (fd_flags != 0) {
      int err = 0;
      if (!(nc->flags & EL_F_UDP)) {
        socklen_t len = sizeof(err);
        // Readiness only says that the connect has ended, not how; SO_ERROR holds the outcome, 0
        // for success.
        if (getsockopt(nc->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = 1;
      }
      // For TLS the connect event is not raised here on success, because the handshake has to come
      // first.
      if (nc->ssl != nullptr && err == 0) {
        if (el_tls_attach_socket(nc) != 0) {
          el_finish_connect(nc, 1);
        } else {
          el_tls_handshake(nc);
        }
      } else {
        el_finish_connect(nc, err);
      }
    }
  }

  if (fd_flags & kElcReadable) {
    if (nc->flags & EL_F_UDP) {
      elcReadDatagram(nc);
    } else {
      elcReadStream(nc);
    }
    if (nc->flags & EL_F_CLOSE_IMMEDIATELY) return;
  }

  if ((fd_flags & kElcWritable) && !(nc->flags & EL_F_CLOSE_IMMEDIATELY)) {
    if (nc->send_buf.len > 0) {
      // Plain bytes leave only once connected; a TLS connection's write
      // runs its handshake first.
      if (!(nc->flags & EL_F_CONNECTING) || nc->ssl != nullptr) elcWrite(nc);
    } else if (nc->ssl != nullptr && (nc->flags & EL_F_WANT_WRITE) &&
               (nc->flags & EL_F_SSL_HANDSHAKE_DONE)) {
      // A read that had to write first.
      elcReadStream(nc);
    }
  }

  // EL_EV_POLL is the idle tick, carrying the time in seconds. It comes only in passes where the
  // socket was neither readable nor writable, and for TLS not before the handshake is done.
  if (!(fd_flags & (kElcReadable | kElcWritable))) {
    if (nc->ssl == nullptr || (nc->flags & EL_F_SSL_HANDSHAKE_DONE)) {
      int64_t now = static_cast<int64_t>(now_ms / 1000);
      el_dispatch_event(nc, nullptr, EL_EV_POLL, &now);
    }
  }
}

}  // namespace

// One pass: collect the sockets, wait, handle each connection, then close the marked ones.
// Connections are closed only in the last loop, so handlers ask for it through flags. A negative
// timeout counts as 0 and does not wait forever.
int64_t el_manager_poll(el_manager* mgr, int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<el_connection*> owners;
  if (mgr->ctl[1] != EL_INVALID_SOCKET) {
    fds.push_back(pollfd{mgr->ctl[1], POLLIN, 0});
    owners.push_back(nullptr);
  }
  for (el_connection* nc = mgr->active_connections; nc != nullptr; nc = nc->next) {
    if (nc->sock == EL_INVALID_SOCKET) continue;
    short events = 0;
    if (!(nc->flags & EL_F_WANT_WRITE) && nc->recv_buf.len < nc->recv_buffer_limit) events |= POLLIN;
    // Writability is asked for only when something waits on it: a connect, queued output or TLS.
    // An idle socket is nearly always writable and would otherwise make every poll return at once.
    if (((nc->flags & EL_F_CONNECTING) && !(nc->flags & EL_F_WANT_READ)) ||
        (nc->send_buf.len > 0 && !(nc->flags & EL_F_CONNECTING)) ||
        (nc->ssl != nullptr && (nc->flags & EL_F_WANT_WRITE))) {
      events |= POLLOUT;
    }
    fds.push_back(pollfd{nc->sock, events, 0});
    owners.push_back(nc);
  }

  const int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms < 0 ? 0 : timeout_ms);
  const uint64_t now_ms = KZPLAT::currentTimeMs();

  size_t first = 0;
  if (!owners.empty() && owners[0] == nullptr) {
    first = 1;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      char drain[8196];
      if (recv(mgr->ctl[1], drain, sizeof(drain), 0) > 0) {
        (void)send(mgr->ctl[1], "", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }

  // Connections linked during this pass (at the head) are not visited; the
  // list order of the others does not change, so the poll results are met
  // in order.
  size_t next_slot = first;
  el_connection* next = nullptr;
  for (el_connection* nc = mgr->active_connections; nc != nullptr; nc = next) {
    next = nc->next;
    int fd_flags = 0;
    if (ready > 0) {
      // Both sequences run in list order, so the search resumes after the last match. A connection
      // without a socket has no slot: it finds nothing, leaves next_slot alone and is still
      // handled with no flags, which is how a failed socket() gets reported.
      for (size_t i = next_slot; i < owners.size(); ++i) {
        if (owners[i] == nc) {
          const short r = fds[i].revents;
          // Hang-up and error are noticed by the read that follows.
          if (r & (POLLIN | POLLHUP | POLLERR)) fd_flags |= kElcReadable;
          if (r & POLLOUT) fd_flags |= kElcWritable;
          if (r & (POLLERR | POLLNVAL)) fd_flags |= kElcError;
          next_slot = i + 1;
          break;
        }
      }
    }
    elcHandle(nc, fd_flags, now_ms);
  }

  for (el_connection* nc = mgr->active_connections; nc != nullptr; nc = next) {
    next = nc->next;
    // EL_F_SEND_AND_CLOSE waits until the output is gone, while EL_F_CLOSE_IMMEDIATELY discards
    // what is left. The next pointer is taken beforehand because elcClose frees nc.
    if ((nc->flags & EL_F_CLOSE_IMMEDIATELY) ||
        ((nc->flags & EL_F_SEND_AND_CLOSE) && nc->send_buf.len == 0)) {
      elcClose(nc);
    }
  }
  return static_cast<int64_t>(now_ms / 1000);
}
