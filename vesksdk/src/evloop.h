#pragma once

// Event-loop networking library: a small single-threaded library of plain
// records and functions that drives every client socket of one el_manager
// from repeated calls of el_manager_poll. TCP and UDP client connections,
// growable send and receive buffers, TLS over OpenSSL, an asynchronous DNS
// resolver over UDP and per-connection event handlers.
//
// Threading: not thread-safe. A manager and all its connections are used
// from one thread; every handler runs inside el_manager_poll on that thread.
// The process-wide settings (name server, hosts file) may be set from any
// thread.
//
// Failures are none (nullptr) or -1 results; a connection's failures reach
// its handler as EL_EV_CONNECT with a non-zero error and EL_EV_CLOSE.

#include <netinet/in.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct ssl_st;
struct ssl_ctx_st;

struct el_connection;
struct el_manager;

// Event numbers are part of the interface (the websocket client switches on
// them). 100 and up belong to the HTTP/websocket layer (evloop_http.h).
#define EL_EV_POLL 0     // int64_t* current time, whole seconds
#define EL_EV_ACCEPT 1   // peer address (server side; never raised)
#define EL_EV_CONNECT 2  // int* error, 0 = connected
#define EL_EV_RECV 3     // int* count of bytes just received
#define EL_EV_SEND 4     // int* result of the write attempt
#define EL_EV_CLOSE 5    // none
#define EL_EV_TIMER 6    // double* current time (never raised: no per-connection timers)

// Connection flags (32-bit flag word of each connection).
#define EL_F_LISTENING (1u << 0)            // listening socket (never set here)
#define EL_F_UDP (1u << 1)                  // datagram connection
#define EL_F_RESOLVING (1u << 2)            // host name being resolved
#define EL_F_CONNECTING (1u << 3)           // connect (and, with TLS, handshake) in progress
#define EL_F_SSL_HANDSHAKE_DONE (1u << 4)   // TLS handshake finished
#define EL_F_WANT_READ (1u << 5)            // TLS waits for the socket to become readable
#define EL_F_WANT_WRITE (1u << 6)           // TLS waits for the socket to become writable
#define EL_F_IS_WEBSOCKET (1u << 7)         // websocket handshake done
#define EL_F_SEND_AND_CLOSE (1u << 10)      // close as soon as the send buffer is empty
#define EL_F_CLOSE_IMMEDIATELY (1u << 11)   // close at the end of this poll pass
#define EL_F_WEBSOCKET_NO_DEFRAG (1u << 12) // deliver websocket fragments unjoined
#define EL_F_DELETE_CHUNK (1u << 13)        // drop the chunked body delivered so far
#define EL_F_USER_1 (1u << 20)
#define EL_F_USER_2 (1u << 21)
#define EL_F_USER_3 (1u << 22)
#define EL_F_USER_4 (1u << 23)
#define EL_F_USER_5 (1u << 24)
#define EL_F_USER_6 (1u << 25)

// Bits a user handler may change; every other bit it changed is restored
// after it returns.
#define EL_F_USER_CHANGEABLE 0x3f03c80u
// Bits of the caller's flags taken at connection creation.
#define EL_F_CREATION_MASK 0x3f01000u

#define EL_INVALID_SOCKET (-1)

// A connection's receive buffer never grows past this many bytes: a peer
// that sends more than that without the handler consuming it (an endless
// HTTP head, a huge websocket frame) gets the connection closed.
#define EL_MAX_RECV_BUFFER_SIZE (16u * 1024u * 1024u)
// Nor does its send buffer: a send that would take it past this many bytes
// queues nothing and fails, so a peer that stops reading cannot make the
// connection hold more of its output than this.
#define EL_MAX_SEND_BUFFER_SIZE (16u * 1024u * 1024u)

// A TCP connect (with TLS, connect plus handshake) that has not finished
// after this many seconds of the process-wide clock fails with ETIMEDOUT.
#define EL_CONNECT_TIMEOUT_SECONDS 30

// Handler: (connection, event number, event data; type by event).
typedef void (*el_event_handler)(el_connection* nc, int ev, void* ev_data);

// ---------------------------------------------------------------------------
// Growable byte buffer. Invariant: len <= size.
struct el_buffer {
  char* buf;      // heap, may be none
  uint32_t len;   // bytes in use
  uint32_t size;  // bytes allocated
};

void el_buffer_init(el_buffer* a, size_t initial_size);
void el_buffer_free(el_buffer* a);
// Inserts n bytes from `data` at `off` (data none only reserves: the bytes
// at off..off+n are left unset). Returns n, or 0 when nothing changed (no
// memory, the result would not fit 32 bits, or a bad offset).
size_t el_buffer_insert(el_buffer* a, size_t off, const void* data, size_t n);
// Insert at len.
size_t el_buffer_append(el_buffer* a, const void* data, size_t n);
// Removes n bytes from the front when 0 < n <= len (the rest moves down).
void el_buffer_remove(el_buffer* a, size_t n);
// Removes the n bytes at off when 0 < n and off + n <= len (what follows
// moves down).
void el_buffer_remove_range(el_buffer* a, size_t off, size_t n);
// Reallocates to new_size bytes when that grows the buffer, or shrinks it
// without losing bytes in use (new_size >= len). Returns 0 on success, -1
// when nothing changed.
int el_buffer_resize(el_buffer* a, size_t new_size);
// Shrinks the allocation to len.
void el_buffer_trim(el_buffer* a);
// Takes a received chunk of heap memory (malloc'ed, n bytes): adopted whole
// when the buffer is empty, else appended and released. Returns n, or 0 when
// the bytes could not be kept (the chunk is released either way).
size_t el_buffer_adopt(el_buffer* a, char* chunk, size_t n);

// ---------------------------------------------------------------------------
// Records.

struct el_manager {
  el_connection* active_connections;  // newest first
  const char* hexdump_file;           // always none
  int ctl[2];                         // control socket pair; [1] receives
  void* user_data;
  void* el_mgr_impl;  // not used
};

struct el_connection {
  el_connection* next;
  el_connection* prev;
  el_connection* listener;  // always none: client connections only
  el_manager* mgr;
  int sock;                     // EL_INVALID_SOCKET when none
  int err;                      // error recorded before the connect finished
  struct sockaddr_in sa;        // remote IPv4 address
  uint32_t recv_buffer_limit;   // reading pauses at this length (largest value)
  el_buffer recv_buf;
  el_buffer send_buf;
  ssl_st* ssl;
  ssl_ctx_st* ssl_ctx;
  int64_t last_io_time;         // whole seconds of the library clock
  double ev_timer_time;         // never set
  el_event_handler proto_handler;  // HTTP, websocket or none
  void* proto_data;
  void (*proto_data_destructor)(void* proto_data);
  el_event_handler handler;     // user handler
  void* user_data;
  void* priv_1;
  void* priv_2;                 // the DNS connection resolving this one's host
  void* el_conn_impl;           // not used
  uint32_t flags;
  // Host name or dotted address as the address text gave it: the name the
  // TLS layer sends as SNI and checks the server certificate against.
  char* host;
  // Library clock (ms) when the connect started; 0 before.
  uint64_t connect_start_ms;
};

// ---------------------------------------------------------------------------
// Manager.

// Zeroes the manager, initialises TLS once per process and creates the
// control socket pair (left invalid when that fails; nothing needs it).
void el_manager_init(el_manager* mgr, void* user_data);
// None does nothing; else one poll pass with time-out 0, then every
// connection is closed (EL_EV_CLOSE, then destroyed).
void el_manager_free(el_manager* mgr);
// One poll() pass of at most timeout_ms; returns the library time in whole
// seconds.
int64_t el_manager_poll(el_manager* mgr, int timeout_ms);

// The library clock: the process-wide millisecond clock / 1000.
double el_time();

// ---------------------------------------------------------------------------
// Connections.

struct el_connect_opts {
  void* user_data;            // the connection's user pointer
  uint32_t flags;             // only EL_F_CREATION_MASK bits are taken
  const char** error_string;  // when given, receives the failure text
};

// Address forms: optional "tcp://" or "udp://", then "a.b.c.d:port" or
// "host:port". Returns the connection (resolving or connecting), or none
// with "failed create connection", "cannot parse address" or "cannot
// schedule DNS lookup".
el_connection* el_connect_address(el_manager* mgr, const char* address, el_event_handler handler);
el_connection* el_connect_address_opt(el_manager* mgr, const char* address, el_event_handler handler,
                                      el_connect_opts opts);

// Makes the connection a TLS client. Returns none on success or the failure
// text ("SSL for UDP is not supported", "SSL_CTX_new() failed", "Invalid ssl
// cert", "Invalid CA cert", "SSL_new() failed"). The server certificate is
// verified against the system trust store (plus ca_file when given) and the
// connection's host name, which is sent as SNI. On failure the connection
// fails (EL_EV_CONNECT with an error, then EL_EV_CLOSE): it never goes on in
// clear text.
const char* el_set_tls(el_connection* nc, const char* cert_file, const char* ca_file);

// Stamps the last-I/O time and appends to the send buffer; the bytes leave
// on a later poll pass. Returns len, or 0 when they could not be queued (no
// memory, or the send buffer would pass EL_MAX_SEND_BUFFER_SIZE): then
// nothing of them is queued.
size_t el_send_bytes(el_connection* nc, const void* data, size_t len);
// printf-style; returns the length queued, or -1 when formatting failed or
// the text could not be queued (nothing of it is).
int el_send_formatted(el_connection* nc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int el_send_formatted_v(el_connection* nc, const char* fmt, va_list ap);

// Address of the connection's socket as text. Option bits:
#define EL_SOCK_STRINGIFY_IP 1
#define EL_SOCK_STRINGIFY_PORT 2
#define EL_SOCK_STRINGIFY_REMOTE 4
// With IP and PORT: "a.b.c.d:port"; PORT alone: the port's digits. No buffer
// or capacity 0 does nothing. Empty text when the socket has no address.
void el_connection_address_text(el_connection* nc, char* buf, size_t len, int flags);
// The same for a given address.
void el_socket_address_text(const struct sockaddr_in* sa, char* buf, size_t len, int flags);

// Calls `handler`, or when none the protocol handler, or the user handler
// when there is no protocol handler. When the called handler is the user
// handler, flag bits outside EL_F_USER_CHANGEABLE are restored afterwards.
// Protocol handlers reach the user with el_dispatch_event(nc, nc->handler, ...).
void el_dispatch_event(el_connection* nc, el_event_handler handler, int ev, void* ev_data);

// ---------------------------------------------------------------------------
// Address parsing.

// Parses an address text (see el_connect_address). *proto becomes
// SOCK_STREAM or SOCK_DGRAM. The host part (the name or the dotted address,
// without the port) is copied to host (capacity host_len, may be none).
// Returns the count of characters read (> 0) when sa holds the address
// (numeric or found in the hosts file), 0 when the name must be resolved by
// DNS (the port is in sa, the name in host), -1 when the text is not an
// address. Pure apart from reading the hosts file.
int el_parse_socket_address(const char* str, struct sockaddr_in* sa, int* proto, char* host,
                            size_t host_len);

// Hosts file looked up by el_parse_socket_address; none restores
// "/etc/hosts". Any thread; for tests.
void el_set_hosts_file(const char* path);
// Looks `name` up in the hosts file; 0 and *addr (network order) when found.
int el_resolve_from_hosts_file(const char* name, struct in_addr* addr);

// ---------------------------------------------------------------------------
// DNS.

#define EL_MAX_DNS_QUESTIONS 32
#define EL_MAX_DNS_ANSWERS 32
#define EL_DNS_A_RECORD 1
#define EL_DNS_CNAME_RECORD 5
#define EL_DNS_AAAA_RECORD 28

enum el_dns_record_kind { EL_DNS_INVALID_RECORD = 0, EL_DNS_QUESTION, EL_DNS_ANSWER };

// One question or answer; every pointer lies inside the parsed packet.
struct el_dns_record {
  const unsigned char* name;  // where the (possibly compressed) name starts
  int kind;                   // el_dns_record_kind
  uint16_t rtype;
  uint16_t rclass;
  uint32_t ttl;
  const unsigned char* rdata;  // answers only
  size_t rdata_len;
};

struct el_dns_message {
  const unsigned char* pkt;
  size_t pkt_len;
  uint16_t transaction_id;
  uint16_t flags;
  int num_questions;  // complete questions kept (at most 32)
  int num_answers;    // complete answers kept (at most 32)
  el_dns_record questions[EL_MAX_DNS_QUESTIONS];
  el_dns_record answers[EL_MAX_DNS_ANSWERS];
};

// Parses a DNS reply. Pure function over the bytes: every read is bounded by
// len; counts above 32 are read as 32; a record cut off by the packet end
// ends the lists. Returns 0, or -1 below 12 bytes.
int el_parse_dns(const unsigned char* buf, size_t len, el_dns_message* msg);
// Writes the dotted form of the name at `name` (following compression
// pointers, bounded) into dst. Returns its length, or -1 when the name is
// malformed or does not fit.
int el_dns_uncompress_name(const el_dns_message* msg, const unsigned char* name, char* dst,
                           size_t dst_len);
// Builds a query for (name, type) with the id into out. Returns its length,
// or -1 when the name cannot be encoded (a label over 63 bytes, an empty
// label, over 253 characters) or out is too small.
int el_dns_build_query(const char* name, uint16_t query_type, uint16_t id, unsigned char* out,
                       size_t out_len);
// True when `reply` answers the query (id, response bit, the one question's
// name in any case, type and class).
bool el_dns_reply_matches(const el_dns_message* reply, uint16_t id, const char* name,
                          uint16_t query_type);

// Resolver outcomes handed to the callback with no reply.
#define EL_RESOLVE_OK 0
#define EL_RESOLVE_NO_ANSWERS 1
#define EL_RESOLVE_EXCEEDED_RETRIES 2
#define EL_RESOLVE_TIMEOUT 3

#define EL_RESOLVE_MAX_RETRIES 2
#define EL_RESOLVE_TIMEOUT_SECONDS 5

// (reply or none, data, error); the reply is valid only during the call.
typedef void (*el_resolve_callback)(el_dns_message* reply, void* data, int err);

// Starts an A-record lookup over UDP. Returns 0 and, when dns_nc is given,
// the DNS connection; -1 when it cannot start (unencodable name, no socket).
// The callback runs once, from inside a later poll pass (or from
// el_manager_free).
int el_resolve_name(el_manager* mgr, const char* name, el_resolve_callback cb, void* data,
                    el_connection** dns_nc);

// Name server for lookups, an address text such as "udp://127.0.0.1:53".
// None restores the default: the first IPv4 "nameserver" of
// /etc/resolv.conf, else a public resolver. Any thread; for tests.
void el_set_nameserver(const char* address);
// Reads the first IPv4 name server of a resolv.conf file as
// "udp://a.b.c.d:53". Returns 0, or -1 when the file names none.
int el_read_nameserver(const char* resolv_conf_path, char* out, size_t out_len);

// ---------------------------------------------------------------------------
// Library internals shared between its source files.

// Initialises the TLS library once per process.
void el_tls_init();
// The TLS handshake step; see evloop_tls.cpp.
void el_tls_handshake(el_connection* nc);
// TLS stream read (or the handshake step while it is not done).
void el_tls_read(el_connection* nc);
// TLS write of the send buffer: false when it ended without a result to
// report (handshake step, or the TLS layer waits), else *result is set.
bool el_tls_write(el_connection* nc, int* result);
// TLS error rule for result r; returns the SSL_get_error outcome.
int el_tls_error(el_connection* nc, int r);
// Releases the connection's TLS object and context.
void el_tls_release(el_connection* nc);
// Attaches the socket to the TLS object; 0 or -1.
int el_tls_attach_socket(el_connection* nc);
// Finishes a connect with err (0 = connected).
void el_finish_connect(el_connection* nc, int err);
// Creates the socket, connects and links the connection (EL_F_CONNECTING).
void el_connect_now(el_connection* nc);
// Releases the connection's resources (no unlink, no event).
void el_destroy_connection(el_connection* nc);
// Receive path for a heap chunk of n bytes (takes ownership).
void el_recv_common(el_connection* nc, char* chunk, size_t n);
// Reserves n > 0 bytes at the end of the send buffer and stamps the last-I/O
// time; returns where the bytes go, or none (nothing changed) when they do
// not fit under EL_MAX_SEND_BUFFER_SIZE or memory is short.
char* el_send_reserve(el_connection* nc, size_t n);
