#pragma once

// HTTP answer parsing and the websocket client protocol on top of the
// event-loop networking library (evloop.h). A websocket connection opens with
// el_connect_websocket: the HTTP handler runs from connect until the upgrade
// answer, then the websocket handler frames every byte. Both are protocol
// handlers: the library's dispatch calls them before the user handler, and
// they reach the user with el_dispatch_event(nc, nc->handler, ...).
//
// Threading: as the library itself, everything here runs on the thread that
// polls the connection's manager. The pure functions over bytes (parsers,
// frame codec, URL and key helpers) keep no state and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vesksdk/src/evloop.h"

// Events of this layer (numbers are part of the interface).
#define EL_EV_HTTP_REQUEST 100                 // server side; never raised
#define EL_EV_HTTP_REPLY 101                   // el_http_message* of a complete answer
#define EL_EV_HTTP_CHUNK 102                   // el_http_message*, chunked body joined so far
#define EL_EV_WEBSOCKET_HANDSHAKE_REQUEST 111  // server side; never raised
#define EL_EV_WEBSOCKET_HANDSHAKE_DONE 112     // none
#define EL_EV_WEBSOCKET_FRAME 113              // websocket_message* (data message)
#define EL_EV_WEBSOCKET_CONTROL_FRAME 114      // websocket_message* (close, ping or pong)
#define EL_EV_WEBSOCKET_PONG 115               // websocket_message* of the pong
#define EL_EV_WEBSOCKET_PING_SENT 116          // none

// Opcodes; those with bit 3 set are control frames.
#define WEBSOCKET_OP_CONTINUE 0
#define WEBSOCKET_OP_TEXT 1
#define WEBSOCKET_OP_BINARY 2
#define WEBSOCKET_OP_CLOSE 8
#define WEBSOCKET_OP_PING 9
#define WEBSOCKET_OP_PONG 10
// Or'ed into the opcode of el_websocket_send_frame: more fragments follow.
#define WEBSOCKET_DONT_FIN 0x100

#define EL_MAX_HTTP_HEADERS 40
// An answer head must end within this many bytes.
#define EL_MAX_HTTP_HEAD_SIZE 8192
// Largest websocket message accepted, joined fragments included. Signalling
// messages are a few kilobytes; 8 MiB leaves ample room while keeping the
// receive buffer (which holds at most one message, its last frame header and
// one read) well under the library's receive-buffer bound. A peer announcing
// more gets the connection closed at once, before the payload is buffered.
#define EL_WEBSOCKET_MAX_MESSAGE_SIZE (8u * 1024u * 1024u)
// An open websocket idle for more than this many seconds sends a ping.
#define EL_WEBSOCKET_IDLE_PING_SECONDS 30
// Longest frame header: 2 bytes, 8 bytes of length, 4 bytes of mask.
#define EL_WEBSOCKET_MAX_HEADER_SIZE 14

// "Length unknown" of el_str lengths in el_http_message.
#define EL_HTTP_LENGTH_UNKNOWN (~static_cast<size_t>(0))

// A view: pointer and length.
struct el_str {
  const char* p;
  size_t len;
};

// Views into the receive buffer, valid only during the event.
struct el_http_message {
  el_str message;  // whole message; len EL_HTTP_LENGTH_UNKNOWN when unknown
  // Request line (server side).
  el_str method;
  el_str uri;
  el_str proto;
  el_str query_string;
  // Status line (answer; its protocol is in proto).
  int resp_code;
  el_str resp_status_msg;
  // At most EL_MAX_HTTP_HEADERS - 1 are filled; an empty name ends the list.
  el_str header_names[EL_MAX_HTTP_HEADERS];
  el_str header_values[EL_MAX_HTTP_HEADERS];
  el_str body;  // len EL_HTTP_LENGTH_UNKNOWN when unknown
};

// A view into the receive buffer, valid only during the event.
struct websocket_message {
  unsigned char* data;
  uint32_t size;
  // First header byte: bit 7 final fragment, low 4 bits the opcode. For a
  // message joined from fragments: the last fragment's high bits and the
  // first fragment's opcode.
  unsigned char flags;
};

// ---------------------------------------------------------------------------
// Connection level.

// Opens a websocket client connection to a "ws://" or "wss://" URL and
// queues the upgrade request. Returns the connection (resolving or
// connecting), or none for an unusable URL or when the address cannot be
// connected. Manager's thread.
el_connection* el_connect_websocket(el_manager* mgr, el_event_handler handler, const char* url);

// Appends one frame to the send buffer (masked on a client connection); a
// close frame makes the connection close once its output is sent. Returns
// the frame's length, or 0 when it cannot be buffered (no memory, or the
// send buffer would pass EL_MAX_SEND_BUFFER_SIZE): then nothing of it is
// queued. Manager's thread.
size_t el_websocket_send_frame(el_connection* nc, int op, const void* data, size_t len);

// The two protocol handlers (installed by el_connect_websocket).
void el_http_handler(el_connection* nc, int ev, void* ev_data);
void el_websocket_handler(el_connection* nc, int ev, void* ev_data);

// ---------------------------------------------------------------------------
// Pure functions over bytes.

// Length of the head at the start of buf: the bytes up to and including the
// first "\n\n" or "\n\r\n". 0 when no end yet, -1 when a byte below 128 is
// neither printable nor CR nor LF.
int el_http_head_length(const char* buf, size_t len);

// Parses a request (is_request) or answer head. Returns the head length (> 0)
// with hm filled, 0 when incomplete, -1 when invalid. Message and body
// lengths come from "Content-Length" (unknown without it; an empty body for a
// request other than PUT or POST).
int el_parse_http(const char* buf, size_t len, el_http_message* hm, int is_request);

// Value of the first header named `name` (any case), or none.
el_str* el_get_http_header(el_http_message* hm, const char* name);

// Chunked body joining over buf[0, len): the head (head_len bytes), the body
// already joined (*joined bytes), then chunked data. Every complete chunk's
// data moves down to follow the joined body and the unparsed rest follows it;
// the freed end of buf is zeroed. Afterwards *joined and *new_len are the new
// joined length and buffer length; *message_len is the whole message's length
// once the last (zero-size) chunk with its trailer is in, which stays in place
// after the joined body, else EL_HTTP_LENGTH_UNKNOWN. Returns 0, or -1 when
// the data is not chunked encoding (buf may then be partly joined).
int el_http_join_chunks(char* buf, size_t len, size_t head_len, size_t* joined, size_t* new_len, size_t* message_len);

// A "ws://" or "wss://" URL taken apart. Without a known scheme the text is
// the host part of a plain URL.
struct el_websocket_url {
  bool tls;
  std::string host;     // host part as written (the Host header value)
  std::string address;  // host part with the default port added when it has none
  std::string path;     // from the first "/" on; "/" when there is none
};
// False for an empty host part or a URL with control characters or blanks.
bool el_parse_websocket_url(const char* url, el_websocket_url* out);

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) of n bytes
// into dst, which must hold 4 * ((n + 2) / 3) + 1 bytes; zero-terminated.
// Returns the text length.
size_t el_base64_encode(const unsigned char* src, size_t n, char* dst);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: base64 of the SHA-1
// digest of the key followed by the websocket GUID. out holds 29 bytes.
// Returns 0, or -1 when the digest cannot be computed.
int el_websocket_accept_key(const char* key, size_t key_len, char out[29]);

struct el_ws_frame_header {
  unsigned char flags;  // first header byte
  bool masked;
  size_t header_len;     // 2 to 14 bytes
  uint64_t payload_len;  // as announced; may be anything up to 2^64 - 1
};
// Parses the frame header at p. Returns 1 when the whole header is in the n
// bytes (the payload may not be), 0 when more bytes are needed.
int el_ws_parse_frame_header(const unsigned char* p, size_t n, el_ws_frame_header* h);

// Writes a frame header for op (WEBSOCKET_DONT_FIN clears the final bit) and
// a payload of len bytes; with mask_key the 4 key bytes follow. Returns the
// header length.
size_t el_ws_encode_frame_header(unsigned char out[EL_WEBSOCKET_MAX_HEADER_SIZE], int op, uint64_t len,
                                 const unsigned char* mask_key);

// XORs n bytes with key[(offset + i) % 4]; masking and unmasking alike.
void el_ws_mask(unsigned char* data, size_t n, const unsigned char key[4], size_t offset);

// Incremental UTF-8 validation (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF). Zero-initialised at the start of a text.
struct el_utf8_state {
  unsigned char need;    // continuation bytes still to come
  unsigned char lo, hi;  // range of the next one
};
// Checks the next n bytes of a text; false as soon as they cannot continue
// valid UTF-8. The text is complete and valid when every call gave true and
// st->need is 0 at its end, so a code point may be split between calls.
bool el_utf8_check(el_utf8_state* st, const unsigned char* p, size_t n);

// Receiving state of one connection: the open fragmented message, if any.
// While a message is being joined, its payload so far sits at the front of
// the receive buffer.
struct el_ws_reassembly {
  bool active;           // a fragmented message is open
  bool unjoined;         // its fragments are delivered one by one
  unsigned char opcode;  // its first fragment's
  uint32_t joined;       // payload bytes at the front of the buffer
  el_utf8_state utf8;    // the open text message so far
};

// Called for each delivered message with EL_EV_WEBSOCKET_FRAME or
// EL_EV_WEBSOCKET_CONTROL_FRAME; the message points into the buffer.
typedef void (*el_ws_message_fn)(void* ctx, int ev, websocket_message* wm);

#define EL_WS_DELIVER_BAD_TEXT (-3)        // a text message that is not UTF-8
#define EL_WS_DELIVER_PROTOCOL_ERROR (-2)  // a frame no conforming server sends
#define EL_WS_DELIVER_TOO_BIG (-1)         // a message over max_message was announced
#define EL_WS_DELIVER_NONE 0               // no complete frame buffered
#define EL_WS_DELIVER_DONE 1               // one frame handled

// Handles at most one complete frame that a server sent in io: delivers it
// (a data frame joined into its message unless no_defrag held when the
// message began; a control frame at once, also between fragments) and
// removes it from io. A frame that no server may send (masked, reserved bits
// set, an unknown opcode, a control frame over 125 bytes or fragmented, a
// continuation with no message open, a new message while one is) is refused
// on its header, a text message that is no valid UTF-8 as soon as a fragment
// shows it; nothing of either is delivered or removed.
int el_ws_deliver_frame(el_ws_reassembly* st, el_buffer* io, bool no_defrag, size_t max_message, el_ws_message_fn fn,
                        void* ctx);

// ---------------------------------------------------------------------------
// Layer internals shared between its source files.

// Protocol data of a connection (created by the first handler call or by
// el_connect_websocket; released with the connection).
struct el_http_proto_data {
  size_t chunk_joined;    // chunked body bytes already joined
  bool websocket_client;  // opened by el_connect_websocket
  char accept[32];        // expected Sec-WebSocket-Accept value
  el_ws_reassembly ws;
  bool ws_failed;  // the peer broke the protocol: nothing more is read
};
el_http_proto_data* el_http_get_proto_data(el_connection* nc);
// Delivers every complete frame buffered on nc; closes on an oversized one,
// and fails the connection (a close frame with 1002, or 1007 for bad text,
// then the close) on a frame that breaks the protocol.
void el_websocket_deliver_frames(el_connection* nc);
