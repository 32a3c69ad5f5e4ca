// HTTP answer parsing, chunked bodies and the websocket protocol: the pure
// parsers and codecs, the two protocol handlers on a detached connection (so
// every byte boundary is under the test's control), and the library end to
// end against a scripted TCP peer that sends what real servers will not.

#include "vesksdk/src/evloop_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vesksdk/src/evloop.h"
#include "vesksdk/tests/RawWsPeer.h"

namespace {

using VeskSDK::test::RawWsPeer;
using VeskSDK::test::wsFrame;

// Builds the string from pointer and length, so a field is read to its stated end and no
// terminating NUL is needed after it.
std::string httpTStr(const el_str& s) { return std::string(s.p, s.len); }

// ---------------------------------------------------------------------------
// Head parsing.

TEST(HttpHeadParse, ResponseLineAndHeaders) {
  // The five bytes after the blank line are body. They let the test tell the head length, the body
  // length and the whole message length apart.
  const std::string text =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Empty:\r\n"
      "sec-websocket-accept: abc=  \r\nContent-Length: 5\r\n\r\nhello";
  el_http_message hm;
  // The last argument selects the form: 0 parses an answer, 1 a request. The result is the length
  // of the head with its blank line, here the text without "hello".
  const int head = el_parse_http(text.data(), text.size(), &hm, 0);
  ASSERT_EQ(head, static_cast<int>(text.size()) - 5);
  EXPECT_EQ(httpTStr(hm.proto), "HTTP/1.1");
  EXPECT_EQ(hm.resp_code, 101);
  EXPECT_EQ(httpTStr(hm.resp_status_msg), "Switching Protocols");
  // Lookup ignores case; trailing blanks are cut; an empty value does not
  // hide the headers after it.
  el_str* accept = el_get_http_header(&hm, "Sec-WebSocket-Accept");
  ASSERT_NE(accept, nullptr);
  EXPECT_EQ(httpTStr(*accept), "abc=");
  ASSERT_NE(el_get_http_header(&hm, "X-Empty"), nullptr);
  EXPECT_EQ(el_get_http_header(&hm, "X-Empty")->len, 0u);
  // The name asked for is a mere prefix of a header that is present, so the lookup has to compare
  // whole names.
  EXPECT_EQ(el_get_http_header(&hm, "Sec-WebSocket"), nullptr);
  EXPECT_EQ(hm.body.len, 5u);
  // The message length is the head plus the declared Content-Length, here head + 5, which is the
  // full text.
  EXPECT_EQ(hm.message.len, text.size());
  EXPECT_EQ(httpTStr(el_str{hm.body.p, hm.body.len}), "hello");
}

// Runs the answer form over one text per row. The body length is compared only in complete rows,
// so the zeros beside results 0 and -1 carry no meaning.
TEST(HttpHeadParse, ResultsTable) {
  struct Case {
    const char* text;
    int result;  // -1 invalid, 0 incomplete, 1 complete
    size_t body_len;
  };
  // An answer with no Content-Length gets this marker instead of 0, since 0 would say that the
  // body is known to be empty.
  const size_t unknown = EL_HTTP_LENGTH_UNKNOWN;
  // The rows pin the edges: bare LF line ends and leading blanks pass, 099 and 600 lie just
  // outside the accepted status range, and a head that lacks its very last LF is incomplete, not
  // invalid. A Content-Length that is no number counts as 0, not as unknown.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 1, unknown},
      {"HTTP/1.1 200 OK\n\n", 1, unknown},
      {"  HTTP/1.0 404 \r\n\r\n", 1, unknown},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1, 0},
      {"HTTP/1.1 200 OK\r\ncontent-length:12\r\n\r\n", 1, 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", 1, 0},
      {"HTTP/1.1 200 OK\r\n", 0, 0},
      {"HTTP/1.1 200 OK\r\nHost: a\r\n\r", 0, 0},
      {"", 0, 0},
      {"HTTP/1.1 099 Low\r\n\r\n", -1, 0},
      {"HTTP/1.1 600 High\r\n\r\n", -1, 0},
      {"HTTP/1.1 20x OK\r\n\r\n", -1, 0},
      {"HTTP/1.1 200\r\n\r\n", -1, 0},  // the status needs the blank after it
      {"HTTP/1.1\r\n\r\n", -1, 0},
      {"HTTP/1.1 200 OK\r\nA: \x01\r\n\r\n", -1, 0},
      {"HTTP/1.1 200 OK\r\nA:\tb\r\n\r\n", -1, 0},
      {"HTTP/1.1 200 \xe4\xb8\xad\r\n\r\n", 1, unknown},  // bytes above 127 pass
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    el_http_message hm;
    // strlen gives the length, so a row cannot hold a NUL byte; the parser would not be shown what
    // follows it.
    const int r = el_parse_http(c.text, std::strlen(c.text), &hm, 0);
    // Invalid and incomplete have fixed results and are compared exactly. A complete head returns
    // its own length, which differs by row, so only its sign is checked below.
    if (c.result <= 0) {
      EXPECT_EQ(r, c.result);
      continue;
    }
    EXPECT_GT(r, 0);
    EXPECT_EQ(hm.body.len, c.body_len);
  }
}

// The digits spell a number beyond 2^64. Kept modulo 2^64 it could come out small, and the message
// would seem complete long before its body had arrived.
TEST(HttpHeadParse, HugeContentLengthNeitherWrapsNorOverflows) {
  const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999999\r\n\r\n";
  el_http_message hm;
  const int head = el_parse_http(text.data(), text.size(), &hm, 0);
  ASSERT_GT(head, 0);
  EXPECT_GT(hm.body.len, static_cast<size_t>(1) << 62);
  // The sum of head and body must also stay clear of the marker, or a declared length would be
  // taken for a missing one.
  EXPECT_NE(hm.message.len, EL_HTTP_LENGTH_UNKNOWN);
  EXPECT_GE(hm.message.len, hm.body.len);  // no wrap past the head
}

TEST(HttpHeadParse, RequestFormAndHeaderLimit) {
  std::string text = "GET /chat?room=1&x=2 HTTP/1.1\r\n";
  // Writes H0 to H44, six more than the parser keeps, so H38 is the last one found and H39 the
  // first one dropped.
  for (int i = 0; i < 45; ++i) text += "H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  text += "\r\n";
  el_http_message hm;
  // The result still covers the entire head although some headers are dropped; otherwise the body
  // would be taken to start in the middle of the header lines.
  ASSERT_EQ(el_parse_http(text.data(), text.size(), &hm, 1), static_cast<int>(text.size()));
  EXPECT_EQ(httpTStr(hm.method), "GET");
  EXPECT_EQ(httpTStr(hm.uri), "/chat");
  // The question mark separates the two parts and belongs to neither.
  EXPECT_EQ(httpTStr(hm.query_string), "room=1&x=2");
  EXPECT_EQ(httpTStr(hm.proto), "HTTP/1.1");
  EXPECT_EQ(hm.body.len, 0u);  // GET without a length
  EXPECT_NE(el_get_http_header(&hm, "H38"), nullptr);
  EXPECT_EQ(el_get_http_header(&hm, "H39"), nullptr);  // 39 headers at most
  EXPECT_EQ(hm.header_names[39].len, 0u);

  // A POST without a length has an unknown body length, where the GET above has 0. The same
  // message struct is used again, so nothing of the GET may survive the second parse.
  const char post[] = "POST /x HTTP/1.1\r\n\r\n";
  // The array ends in a NUL that is not part of the request, hence the - 1.
  ASSERT_GT(el_parse_http(post, sizeof(post) - 1, &hm, 1), 0);
  EXPECT_EQ(hm.body.len, EL_HTTP_LENGTH_UNKNOWN);
}

// ---------------------------------------------------------------------------
// Chunked bodies.

// Feeds `wire` to the joiner in pieces of `step` bytes, as reads would.
struct HttpTJoined {
  // Chunk data only, with the size lines and the CR LF after each chunk taken out. It stays empty
  // when the joiner fails.
  std::string body;
  std::string rest;  // buffer bytes after the message once complete
  // Keeps the marker until the joiner has seen the last chunk and its trailer, so it doubles as
  // the "complete" sign.
  size_t message_len = EL_HTTP_LENGTH_UNKNOWN;
  // Result of the last joiner call; negative means malformed.
  int rc = 0;
};
// Keeps head, joined data and raw bytes in one buffer, as a receive buffer would. After each piece
// the joiner moves finished chunks together in place and reports the shorter length. `joined` must
// live across the calls, because it tells the joiner where joined data ends and raw bytes begin.
// `step` must be above 0, or the loop would not advance.
HttpTJoined httpTJoinInPieces(const std::string& head, const std::string& wire, size_t step) {
  std::string buf = head;
  size_t joined = 0;
  HttpTJoined out;
  for (size_t off = 0; off < wire.size(); off += step) {
    buf += wire.substr(off, step);
    // Set anew by each call, unlike `joined`, which the next call continues from.
    size_t new_len = 0;
    out.rc = el_http_join_chunks(&buf[0], buf.size(), head.size(), &joined, &new_len, &out.message_len);
    if (out.rc < 0) return out;
    // The freed end is zeroed.
    for (size_t i = new_len; i < buf.size(); ++i) EXPECT_EQ(buf[i], '\0');
    // Cuts off the zeroed end. If it stayed, the next piece would land behind zeros instead of
    // right after the raw bytes it continues.
    buf.resize(new_len);
    // Stops at the end of the message, so later pieces are not fed and `rest` holds only what came
    // in the same piece.
    if (out.message_len != EL_HTTP_LENGTH_UNKNOWN) break;
  }
  out.body = buf.substr(head.size(), joined);
  // The last chunk and its trailer stay in the buffer behind the joined data, so the rest starts
  // at the message length, not at the end of the body.
  if (out.message_len != EL_HTTP_LENGTH_UNKNOWN) out.rest = buf.substr(out.message_len);
  return out;
}

TEST(HttpChunked, JoinsChunksSplitAnywhere) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Three data chunks: "hello", a single blank whose size line has an extension, and ten digits
  // with the hexadecimal size A. A trailer line follows the zero chunk, and "NEXT" belongs to
  // whatever comes after the message.
  const std::string wire = "5\r\nhello\r\n1;ext=1\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  // A step of 1 puts a read boundary between all neighbouring bytes, also inside size lines and CR
  // LF pairs; 1000 delivers everything at once.
  for (size_t step : {1u, 2u, 7u, 1000u}) {
    SCOPED_TRACE(step);
    const HttpTJoined j = httpTJoinInPieces(head, wire, step);
    ASSERT_EQ(j.rc, 0);
    EXPECT_EQ(j.body, "hello 0123456789");
    ASSERT_NE(j.message_len, EL_HTTP_LENGTH_UNKNOWN);
    // The message ends after the last chunk and its trailer.
    EXPECT_EQ(j.message_len, head.size() + 16 + std::string("0\r\nTrailer: x\r\n\r\n").size());
    // The 54 bytes of chunked wire end at a multiple of 1 and 2, so those steps leave no rest.
    // Step 7 has then fed 56 bytes and leaves "NE". Only the single big read holds all of "NEXT".
    if (step == 1000) {
      EXPECT_EQ(j.rest, "NEXT");
    }
  }
}

TEST(HttpChunked, MalformedOrImpossibleChunksFail) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // In turn: no hex digit, a size line without CR, other bytes where the CR LF after the data is
  // due, a size beyond 64 bits, and 0x1000001, which is 16777217. The last two fail on the size
  // line alone, before any data is there.
  for (const char* wire : {"x\r\nabc\r\n", "3\nabc\r\n", "3\r\nabcXY", "FFFFFFFFFFFFFFFFFFFF\r\n", "1000001\r\n"}) {
    SCOPED_TRACE(wire);
    EXPECT_EQ(httpTJoinInPieces(head, wire, 1000).rc, -1);
  }
  // Incomplete is not an error.
  const HttpTJoined j = httpTJoinInPieces(head, "5\r\nhel", 1000);
  EXPECT_EQ(j.rc, 0);
  // Only whole chunks are joined. Three of five bytes are there, so they stay raw and do not show
  // in the body.
  EXPECT_EQ(j.body, "");
  EXPECT_EQ(j.message_len, EL_HTTP_LENGTH_UNKNOWN);
}

// ---------------------------------------------------------------------------
// URL, keys, base64.

TEST(WebsocketUrl, PartsTable) {
  // `host` is the authority as the URL has it, with a port only if one was written. `address` is
  // what to connect to and gets a default port: 443 with TLS, 80 without.
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    const char* address;
    const char* path;
  };
  // No scheme means plain ws, and a missing path becomes "/". A blank or a line break in the path
  // is refused because the path is written into the GET line: a blank would end the target there,
  // and CR LF would start a header line.
  const Case cases[] = {
      {"wss://example.com/access/ws?sn=1", true, true, "example.com", "example.com:443", "/access/ws?sn=1"},
      {"ws://example.com:8080", true, false, "example.com:8080", "example.com:8080", "/"},
      {"ws://10.0.0.1/", true, false, "10.0.0.1", "10.0.0.1:80", "/"},
      {"wss://h:9443/p/q", true, true, "h:9443", "h:9443", "/p/q"},
      {"example.com/x", true, false, "example.com", "example.com:80", "/x"},
      {"ws://", false, false, "", "", ""},
      {"wss:///path", false, false, "", "", ""},
      {"", false, false, "", "", ""},
      {"ws://h/a b", false, false, "", "", ""},
      {"ws://h/a\r\nX-Evil: 1", false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    el_websocket_url u;
    ASSERT_EQ(el_parse_websocket_url(c.url, &u), c.ok);
    // After a refusal the output fields are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(u.tls, c.tls);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.address, c.address);
    EXPECT_EQ(u.path, c.path);
  }
  el_websocket_url u;
  EXPECT_FALSE(el_parse_websocket_url(nullptr, &u));
}

TEST(WebsocketKeys, AcceptKeyAndBase64) {
  // The example handshake of the websocket standard.
  char accept[29];
  const char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
  // The accept key is the base64 form of a 20-byte SHA-1, 28 characters, so 29 bytes hold it with
  // its NUL. The key's own NUL must stay out of the hash, hence sizeof - 1.
  ASSERT_EQ(el_websocket_accept_key(key, sizeof(key) - 1, accept), 0);
  EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  // Covers each kind of padding: one byte left over gives two "=", two give one, full groups of
  // three give none. The returned length leaves out the terminating NUL, which is written even for
  // empty input.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    char out[16];
    EXPECT_EQ(el_base64_encode(reinterpret_cast<const unsigned char*>(c.in), std::strlen(c.in), out),
              std::strlen(c.out));
    EXPECT_STREQ(out, c.out);
  }
  // Long input: one line, no line breaks.
  std::vector<unsigned char> big(300, 0xfb);
  // 300 bytes are 100 groups of three, each giving four characters: 400, plus one for the NUL.
  std::vector<char> out(4 * 100 + 1);
  EXPECT_EQ(el_base64_encode(big.data(), big.size(), out.data()), 400u);
  EXPECT_EQ(std::strchr(out.data(), '\n'), nullptr);
}

// ---------------------------------------------------------------------------
// Frame codec.

TEST(WebsocketFrameCodec, HeaderSizesRoundTrip) {
  const unsigned char key[4] = {1, 2, 3, 4};
  // The lengths sit on both sides of each change of form: 7 bits up to 125, 16 bits up to 65535,
  // then 64 bits. 2^32 + 7 cut to 32 bits would be 7 and would wrongly get the 2-byte header.
  const struct {
    uint64_t len;
    size_t plain;
  } cases[] = {{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}, {(1ull << 32) + 7, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    for (bool masked : {false, true}) {
      unsigned char h[EL_WEBSOCKET_MAX_HEADER_SIZE];
      const size_t n = el_ws_encode_frame_header(h, WEBSOCKET_OP_BINARY, c.len, masked ? key : nullptr);
      // The mask key adds four bytes to any of the three forms.
      EXPECT_EQ(n, c.plain + (masked ? 4 : 0));
      // 0x82 is the final-frame bit 0x80 plus opcode 2, binary.
      EXPECT_EQ(h[0], 0x82);
      el_ws_frame_header parsed;
      // Each shorter prefix must ask for more bytes, including cuts inside the length field or the
      // key, since a read can end anywhere.
      for (size_t cut = 0; cut < n; ++cut) EXPECT_EQ(el_ws_parse_frame_header(h, cut, &parsed), 0);
      ASSERT_EQ(el_ws_parse_frame_header(h, n, &parsed), 1);
      EXPECT_EQ(parsed.payload_len, c.len);
      EXPECT_EQ(parsed.header_len, n);
      EXPECT_EQ(parsed.masked, masked);
      if (masked) {
        // The key is the last part of the header, directly before the payload.
        EXPECT_EQ(std::memcmp(h + n - 4, key, 4), 0);
      }
    }
  }
  unsigned char h[EL_WEBSOCKET_MAX_HEADER_SIZE];
  // The flag leaves the final-frame bit clear, so the first byte is the bare text opcode 0x01
  // instead of 0x81.
  el_ws_encode_frame_header(h, WEBSOCKET_OP_TEXT | WEBSOCKET_DONT_FIN, 3, nullptr);
  EXPECT_EQ(h[0], 0x01);
}

// The offset is the place of the first byte within the key's cycle, which allows a payload to be
// masked in parts. With offset 3, byte 0 is combined with key[3] and byte 1 with key[0].
TEST(WebsocketFrameCodec, MaskMatchesBytewiseXorAtAnyOffset) {
  const unsigned char key[4] = {0xde, 0xad, 0xbe, 0xef};
  // 77 is a multiple of neither 4 nor 8, so code that masks whole words also has to handle a tail.
  std::vector<unsigned char> data(77);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13);
  for (size_t offset = 0; offset < 4; ++offset) {
    std::vector<unsigned char> fast = data;
    el_ws_mask(fast.data(), fast.size(), key, offset);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(fast[i], data[i] ^ key[(offset + i) % 4]) << i;
  }
}

TEST(WebsocketText, Utf8CheckHoldsAtEverySplit) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"\x7f\xc2\x80\xdf\xbf", true},              // U+007F, U+0080, U+07FF
      {"\xe0\xa0\x80\xed\x9f\xbf", true},          // U+0800, U+D7FF
      {"\xee\x80\x80\xef\xbf\xbf", true},          // U+E000, U+FFFF
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},  // U+10000, U+10FFFF
      {"caf\xc3\xa9 costs 3 \xe2\x82\xac, a long ascii tail", true},
      {"\x80", false},      // a continuation byte first
      {"\xc0\x80", false},  // overlong forms
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xed\xa0\x80", false},  // surrogates
      {"\xed\xbf\xbf", false},
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"abc\xe2\x82", false},  // cut short at the end
      {"\xf0\x90\x80", false},
      {"abcdefgh\xe2\x82\x41", false},  // a code point broken off
  };
  // Checks each text once for each place where it can be cut in two, including cuts at 0 and at
  // the full length, where one half is empty. The verdict has to be the same for all of them.
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.text.data());
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(testing::PrintToString(c.text) + " cut at " + std::to_string(cut));
      // One state serves both halves and carries a code point that the cut has split.
      el_utf8_state st{};
      // The second half is checked only if the first passed. `need` must end at 0, because a text
      // that stops inside a code point, such as "abc" with two of three bytes, is not valid.
      const bool ok = el_utf8_check(&st, p, cut) && el_utf8_check(&st, p + cut, c.text.size() - cut) && st.need == 0;
      EXPECT_EQ(ok, c.valid);
    }
  }
}

// ---------------------------------------------------------------------------
// Frame delivery over a bare buffer.

struct HttpTDelivered {
  // Either a message event or a control frame event.
  int ev;
  // First byte of the frame: the final bit 0x80 plus the opcode, so a whole text message shows as
  // 0x81.
  unsigned flags;
  // A copy, so the checks do not depend on the receive buffer after delivery.
  std::string payload;
};

// Drives the frame reader without any connection: bytes go into `_io`, feed() calls the reader
// until it has nothing more to give, and record() stores what it reports in `_got`. `_state`
// remembers an open fragmented message between the calls.
class WebsocketDelivery : public ::testing::Test {
 protected:
  void TearDown() override { el_buffer_free(&_io); }

  // Appends bytes and delivers every complete frame; returns the last result.
  int feed(const std::string& bytes, bool no_defrag = false, size_t max_message = EL_WEBSOCKET_MAX_MESSAGE_SIZE) {
    el_buffer_append(&_io, bytes.data(), bytes.size());
    int rc;
    // One append can complete several frames and a call delivers one, so this goes on until the
    // result is something else: more bytes needed, or a refusal.
    while ((rc = el_ws_deliver_frame(&_state, &_io, no_defrag, max_message, record, this)) == EL_WS_DELIVER_DONE) {
    }
    return rc;
  }
  // Static because the reader takes a plain function; the fixture comes back through `ctx`. The
  // size is passed along since a payload may contain NUL bytes.
  static void record(void* ctx, int ev, websocket_message* wm) {
    static_cast<WebsocketDelivery*>(ctx)->_got.push_back(
        {ev, wm->flags, std::string(reinterpret_cast<char*>(wm->data), wm->size)});
  }

  el_buffer _io{};
  // Has to persist across feed() calls, as the fragments of a message may arrive in different
  // reads.
  el_ws_reassembly _state{};
  std::vector<HttpTDelivered> _got;
};

TEST_F(WebsocketDelivery, FramesInOneReadAndFragmentsByteByByte) {
  // Five frames that make three deliveries: a text, a pong and one binary message in three
  // fragments.
  const std::string wire = wsFrame(WEBSOCKET_OP_TEXT, "one") + wsFrame(WEBSOCKET_OP_PONG, "p") +
                           wsFrame(WEBSOCKET_OP_BINARY | WEBSOCKET_DONT_FIN, "ab") +
                           wsFrame(WEBSOCKET_OP_CONTINUE | WEBSOCKET_DONT_FIN, "cd") +
                           wsFrame(WEBSOCKET_OP_CONTINUE, "ef");
  // The result is "none" even for the byte that completes a frame, because feed() delivers that
  // frame and then calls once more on what is left.
  for (char c : wire) EXPECT_EQ(feed(std::string(1, c)), EL_WS_DELIVER_NONE);
  ASSERT_EQ(_got.size(), 3u);
  EXPECT_EQ(_got[0].ev, EL_EV_WEBSOCKET_FRAME);
  EXPECT_EQ(_got[0].payload, "one");
  // 0x80 final + 1 text; the pong below is 0x80 + 10.
  EXPECT_EQ(_got[0].flags, 0x81u);
  EXPECT_EQ(_got[1].ev, EL_EV_WEBSOCKET_CONTROL_FRAME);
  EXPECT_EQ(_got[1].flags, 0x8au);
  // Delivered once, joined; the message keeps its first fragment's opcode.
  EXPECT_EQ(_got[2].ev, EL_EV_WEBSOCKET_FRAME);
  EXPECT_EQ(_got[2].payload, "abcdef");
  EXPECT_EQ(_got[2].flags, 0x82u);
  // Delivered bytes have left the buffer, and the last fragment has closed the message.
  EXPECT_EQ(_io.len, 0u);
  EXPECT_FALSE(_state.active);
}

TEST_F(WebsocketDelivery, ControlFramesBetweenFragmentsAreHandledAtOnce) {
  // The text is still open when the ping arrives. The ping is reported alone, and "Hel" is held
  // back until the message ends.
  feed(wsFrame(WEBSOCKET_OP_TEXT | WEBSOCKET_DONT_FIN, "Hel") + wsFrame(WEBSOCKET_OP_PING, "pp"));
  ASSERT_EQ(_got.size(), 1u);
  EXPECT_EQ(_got[0].ev, EL_EV_WEBSOCKET_CONTROL_FRAME);
  EXPECT_EQ(_got[0].payload, "pp");
  // The pong must not disturb the joining, and the text that follows in the same read must start a
  // new message instead of extending the finished one.
  feed(wsFrame(WEBSOCKET_OP_CONTINUE | WEBSOCKET_DONT_FIN, "lo ") + wsFrame(WEBSOCKET_OP_PONG, "") +
       wsFrame(WEBSOCKET_OP_CONTINUE, "world") + wsFrame(WEBSOCKET_OP_TEXT, "next"));
  ASSERT_EQ(_got.size(), 4u);
  EXPECT_EQ(_got[1].ev, EL_EV_WEBSOCKET_CONTROL_FRAME);
  EXPECT_EQ(_got[1].flags, 0x8au);
  EXPECT_EQ(_got[2].ev, EL_EV_WEBSOCKET_FRAME);
  EXPECT_EQ(_got[2].payload, "Hello world");
  EXPECT_EQ(_got[3].payload, "next");
}

TEST_F(WebsocketDelivery, UnjoinedWhenAsked) {
  // With joining off each fragment is delivered on its own with its own first byte: 0x01 is text
  // without the final bit, 0x80 a final continuation.
  feed(wsFrame(WEBSOCKET_OP_TEXT | WEBSOCKET_DONT_FIN, "a") + wsFrame(WEBSOCKET_OP_CONTINUE, "b"), true);
  ASSERT_EQ(_got.size(), 2u);
  EXPECT_EQ(_got[0].flags, 0x01u);
  EXPECT_EQ(_got[1].flags, 0x80u);
  EXPECT_EQ(_got[1].payload, "b");
}

TEST_F(WebsocketDelivery, OversizedLengthsAreRefusedBeforeThePayloadArrives) {
  struct Case {
    const char* name;
    std::string header;
  };
  // 64-bit lengths near 2^64 wrapped "header + payload <= received"; 2^32 + 3
  // held in 32 bits read as 3.
  const Case cases[] = {
      {"wrapping 64-bit", std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xf8", 10)},
      {"over 32 bits", std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x03", 10) + "abc"},
      {"just over the cap", std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x01\x01", 10)},
  };
  // The numbers: 2^64 - 8 plus the 10-byte header wraps to 2, which is less than the 10 bytes
  // received. 2^32 + 3 would be taken as 3, and "abc" would fill it. 0x101 is 257, one above the
  // cap of 256 used here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Buffer and state of its own for each row, so that a refused header is not seen by the next
    // one.
    el_buffer io{};
    el_ws_reassembly st{};
    el_buffer_append(&io, c.header.data(), c.header.size());
    EXPECT_EQ(el_ws_deliver_frame(&st, &io, false, 256, record, this), EL_WS_DELIVER_TOO_BIG);
    el_buffer_free(&io);
  }
  EXPECT_TRUE(_got.empty());
  // The cap holds for the joined message, not just one fragment.
  EXPECT_EQ(feed(wsFrame(WEBSOCKET_OP_BINARY | WEBSOCKET_DONT_FIN, std::string(200, 'a')), false, 256),
            EL_WS_DELIVER_NONE);
  // Each fragment fits by itself, but 200 + 57 = 257 passes the cap of 256.
  EXPECT_EQ(feed(wsFrame(WEBSOCKET_OP_CONTINUE, std::string(57, 'b')), false, 256), EL_WS_DELIVER_TOO_BIG);
  EXPECT_TRUE(_got.empty());
}

// ---------------------------------------------------------------------------
// The protocol handlers on a connection that no manager polls.

struct HttpTEvent {
  int ev;
  int code;  // answer status of HTTP events
  // Body of an HTTP event or payload of a websocket frame; empty for other events.
  std::string data;
  // First byte of a websocket frame; 0 for other events.
  unsigned flags;
};

// Runs the handlers with no socket: feed() puts bytes into the receive buffer and dispatches a
// receive event, the handler reports through record(), and what the client would send stays in the
// send buffer, where sentFrames() decodes it. The connection starts as a websocket client that
// awaits the answer to its upgrade request.
class WebsocketHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    _nc.sock = EL_INVALID_SOCKET;
    _nc.handler = record;
    _nc.user_data = this;
    _nc.proto_handler = el_http_handler;
    el_http_proto_data* pd = el_http_get_proto_data(&_nc);
    ASSERT_NE(pd, nullptr);
    pd->websocket_client = true;
    // No request is sent here, so the accept value the answer must carry is filled in by hand from
    // the fixed key.
    ASSERT_EQ(el_websocket_accept_key(kKey, std::strlen(kKey), pd->accept), 0);
  }
  void TearDown() override {
    // The protocol data brings its own destructor, which is called only if one was set.
    if (_nc.proto_data_destructor != nullptr) _nc.proto_data_destructor(_nc.proto_data);
    el_buffer_free(&_nc.recv_buf);
    el_buffer_free(&_nc.send_buf);
  }

  // Copies what the event points to, so the tests can look at it after the handler has returned.
  static void record(el_connection* nc, int ev, void* data) {
    auto* self = static_cast<WebsocketHandlers*>(nc->user_data);
    HttpTEvent e{ev, 0, "", 0};
    if (ev == EL_EV_HTTP_REPLY || ev == EL_EV_HTTP_CHUNK) {
      auto* hm = static_cast<el_http_message*>(data);
      e.code = hm->resp_code;
      e.data = std::string(hm->body.p, hm->body.len);
      // The flag is set during the callback: it asks the handler to drop the chunk data joined so
      // far once this event is over.
      if (ev == EL_EV_HTTP_CHUNK && self->_deleteChunks) nc->flags |= EL_F_DELETE_CHUNK;
    } else if (ev >= EL_EV_WEBSOCKET_FRAME && ev <= EL_EV_WEBSOCKET_PONG) {
      // The cast relies on the event numbers from FRAME to PONG all coming with a
      // websocket_message. An event added within that range must do the same.
      auto* wm = static_cast<websocket_message*>(data);
      e.data = std::string(reinterpret_cast<char*>(wm->data), wm->size);
      e.flags = wm->flags;
    }
    // Receive events are left out unless a test asks for them, since each feed() causes at least
    // one and they would clutter the expected lists.
    if (ev != EL_EV_RECV || self->_keepRecv) self->_events.push_back(e);
  }

  void feed(const std::string& bytes) {
    // The bytes must be in the buffer before the event is dispatched; the event itself carries
    // only their count.
    el_buffer_append(&_nc.recv_buf, bytes.data(), bytes.size());
    int n = static_cast<int>(bytes.size());
    el_dispatch_event(&_nc, nullptr, EL_EV_RECV, &n);
  }
  std::string upgradeAnswer(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
  }
  // Uses the same key as SetUp(), so the two values agree.
  std::string goodAccept() {
    char a[29];
    el_websocket_accept_key(kKey, std::strlen(kKey), a);
    return a;
  }
  // Completes the handshake and then forgets its events, so a test sees only what comes later. A
  // failed ASSERT here leaves this helper only; the test itself goes on.
  void open() {
    feed(upgradeAnswer(goodAccept()));
    ASSERT_TRUE(_nc.flags & EL_F_IS_WEBSOCKET);
    _events.clear();
  }
  // Frames the client queued, unmasked.
  std::vector<VeskSDK::test::WsFrameSeen> sentFrames() {
    // Decodes the whole send buffer and takes nothing out of it. Repeated calls therefore see the
    // earlier frames again, and the tests count totals.
    size_t used = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(_nc.send_buf.buf);
    std::vector<VeskSDK::test::WsFrameSeen> out = VeskSDK::test::readFrames(p, _nc.send_buf.len, &used);
    // If bytes were left over, the client would have queued an incomplete frame.
    EXPECT_EQ(used, _nc.send_buf.len);
    for (const VeskSDK::test::WsFrameSeen& f : out) EXPECT_TRUE(f.masked);  // a client masks every frame
    return out;
  }
  std::vector<int> eventNumbers() const {
    std::vector<int> out;
    for (const HttpTEvent& e : _events) out.push_back(e.ev);
    return out;
  }

  static constexpr const char* kKey = "x3JJHMbDL1EzLkh9GBhXDw==";
  el_connection _nc{};
  std::vector<HttpTEvent> _events;
  // Makes record() keep receive events too.
  bool _keepRecv = false;
  // Makes record() ask for the joined data to be dropped at each chunk event.
  bool _deleteChunks = false;
};

TEST_F(WebsocketHandlers, UpgradeThenFrameInTheSameRead) {
  _keepRecv = true;
  // The frame is already in the buffer when the upgrade succeeds. The second receive event, raised
  // after the handshake, hands it to the websocket handler; without that it would lie there until
  // the peer sent more.
  feed(upgradeAnswer(goodAccept()) + wsFrame(WEBSOCKET_OP_BINARY, "\x01payload"));
  EXPECT_EQ(eventNumbers(),
            (std::vector<int>{EL_EV_RECV, EL_EV_WEBSOCKET_HANDSHAKE_DONE, EL_EV_RECV, EL_EV_WEBSOCKET_FRAME}));
  EXPECT_EQ(_events.back().data, "\x01payload");
  EXPECT_TRUE(_nc.flags & EL_F_IS_WEBSOCKET);
  EXPECT_EQ(_nc.proto_handler, el_websocket_handler);
  EXPECT_EQ(_nc.recv_buf.len, 0u);
  EXPECT_FALSE(_nc.flags & EL_F_CLOSE_IMMEDIATELY);
}

TEST_F(WebsocketHandlers, SplitHeadWaitsForItsEnd) {
  const std::string answer = upgradeAnswer(goodAccept()) + wsFrame(WEBSOCKET_OP_TEXT, "hi");
  // Feeds all but the last byte one at a time. The "hi" frame is four bytes long, two of header
  // and two of text, so the head ends four bytes before the end and no event may come earlier.
  for (size_t i = 0; i + 1 < answer.size(); ++i) {
    feed(answer.substr(i, 1));
    if (i + 1 < answer.size() - 4) {
      ASSERT_TRUE(_events.empty()) << i;
    }
  }
  // This byte completes the frame.
  feed(answer.substr(answer.size() - 1));
  EXPECT_EQ(eventNumbers(), (std::vector<int>{EL_EV_WEBSOCKET_HANDSHAKE_DONE, EL_EV_WEBSOCKET_FRAME}));
  EXPECT_FALSE(_nc.flags & EL_F_CLOSE_IMMEDIATELY);
}

TEST_F(WebsocketHandlers, HeadOfAtMost8192BytesOpens) {
  // A head of exactly 8192 bytes is accepted, in any number of reads.
  const std::string base = upgradeAnswer(goodAccept());
  // "X-Fill: " and its CR LF take 10 bytes, hence the - 10. The header goes in before the closing
  // blank line, so the total is (base - 2) + (8192 - base) + 2 = 8192.
  const std::string filler = "X-Fill: " + std::string(8192 - base.size() - 10, 'f') + "\r\n";
  const std::string answer = base.substr(0, base.size() - 2) + filler + "\r\n";
  ASSERT_EQ(answer.size(), 8192u);
  for (size_t off = 0; off < answer.size(); off += 1000) feed(answer.substr(off, 1000));
  EXPECT_EQ(eventNumbers(), (std::vector<int>{EL_EV_WEBSOCKET_HANDSHAKE_DONE}));
}

TEST_F(WebsocketHandlers, OversizedOrInvalidHeadCloses) {
  // 8191 bytes without an end still wait; the 8192nd closes.
  const std::string start = "HTTP/1.1 101 Switching Protocols\r\nX-Fill: ";
  // One byte below the limit with no blank line yet: the head may still end in time, so the
  // handler has to wait.
  feed(start + std::string(8191 - start.size(), 'f'));
  ASSERT_EQ(_nc.recv_buf.len, 8191u);
  EXPECT_FALSE(_nc.flags & EL_F_CLOSE_IMMEDIATELY);
  // These five bytes complete a well-formed head, but it is 8196 bytes long, so it is refused for
  // its size. The buffer is emptied and nothing is reported.
  feed("f\r\n\r\n");
  EXPECT_TRUE(_nc.flags & EL_F_CLOSE_IMMEDIATELY);
  EXPECT_EQ(_nc.recv_buf.len, 0u);
  EXPECT_TRUE(_events.empty());
}

TEST_F(WebsocketHandlers, InvalidByteInHeadCloses) {
  // No blank line has arrived yet: an invalid byte ends the connection at once instead of waiting
  // for the rest of the head.
  feed("HTTP/1.1 101 OK\r\nA: \x02\r\n");
  EXPECT_TRUE(_nc.flags & EL_F_CLOSE_IMMEDIATELY);
  EXPECT_TRUE(_events.empty());
}

TEST_F(WebsocketHandlers, AnswersThatRefuseTheUpgradeEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    int code;
    std::string body;
  };
  const std::string bad =
      "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n";
  // For a websocket client an answer without a length is reported at once with an empty body, not
  // held until the close. The last row has the right accept value but the wrong status, so both
  // are needed for an upgrade.
  const Case cases[] = {
      {"403 with a body in two reads",
       {"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nForb", "idden"},
       403,
       "Forbidden"},
      {"403 without a length", {"HTTP/1.1 403 Forbidden\r\nServer: x\r\n\r\n"}, 403, ""},
      {"chunked 500", {"HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfail\r\n0\r\n\r\n"}, 500, "fail"},
      {"101 with a wrong accept", {bad}, 101, ""},
      {"101 without an accept", {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"}, 101, ""},
      {"200 with the right accept",
       {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nSec-WebSocket-Accept: " + goodAccept() + "\r\n\r\n"},
       200,
       ""},
  };
  // All rows share one connection. Flags, buffer length and protocol handler are put back to what
  // they were before an answer; the expected accept value remains from SetUp().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _events.clear();
    _nc.flags = 0;
    _nc.recv_buf.len = 0;
    _nc.proto_handler = el_http_handler;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      feed(c.reads[i]);
      // While part of the declared body is missing the connection must stay open, or the reply
      // could not carry the full text.
      if (i + 1 < c.reads.size()) {
        ASSERT_FALSE(_nc.flags & EL_F_CLOSE_IMMEDIATELY);
      }
    }
    EXPECT_TRUE(_nc.flags & EL_F_CLOSE_IMMEDIATELY);
    EXPECT_FALSE(_nc.flags & EL_F_IS_WEBSOCKET);
    std::vector<int> evs = eventNumbers();
    if (c.code == 500) evs.erase(evs.begin());  // the chunk event before the answer
    ASSERT_EQ(evs, (std::vector<int>{EL_EV_HTTP_REPLY}));
    EXPECT_EQ(_events.back().code, c.code);
    EXPECT_EQ(_events.back().data, c.body);
    // The close that follows reports nothing more.
    el_dispatch_event(&_nc, nullptr, EL_EV_CLOSE, nullptr);
    EXPECT_EQ(_events.back().ev, EL_EV_CLOSE);
    EXPECT_EQ(_events[_events.size() - 2].ev, EL_EV_HTTP_REPLY);
  }
}

TEST_F(WebsocketHandlers, PlainHttpChunksAndCloseDelimitedAnswers) {
  // Without this flag the connection is plain HTTP and stays open after an answer.
  el_http_get_proto_data(&_nc)->websocket_client = false;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk "de" lacks its closing CR LF and does not count yet. Only "abc" is reported, and the
  // next read brings the second event.
  feed(head + "3\r\nabc\r\n2\r\nde");
  feed("\r\n");
  _deleteChunks = true;
  feed("1\r\nf\r\n");
  _deleteChunks = false;
  // One read finishes the chunked answer and holds a complete second one, and both must be
  // reported. The first reply has just "gh" as its body, because the six bytes before it were
  // dropped.
  feed("2\r\ngh\r\n0\r\n\r\nHTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(eventNumbers(), (std::vector<int>{EL_EV_HTTP_CHUNK, EL_EV_HTTP_CHUNK, EL_EV_HTTP_CHUNK, EL_EV_HTTP_CHUNK,
                                              EL_EV_HTTP_REPLY, EL_EV_HTTP_REPLY}));
  EXPECT_EQ(_events[0].data, "abc");
  EXPECT_EQ(_events[1].data, "abcde");
  EXPECT_EQ(_events[2].data, "abcdef");  // dropped after this event
  EXPECT_EQ(_events[3].data, "gh");
  EXPECT_EQ(_events[4].data, "gh");
  EXPECT_EQ(_events[5].code, 204);
  EXPECT_FALSE(_nc.flags & EL_F_CLOSE_IMMEDIATELY);
  EXPECT_EQ(_nc.recv_buf.len, 0u);

  // An answer without a length ends at the close.
  _events.clear();
  // With no length and no chunks the end of the body is unknown, so no event may come until the
  // connection closes.
  feed("HTTP/1.1 200 OK\r\n\r\nbody ");
  feed("to the end");
  EXPECT_TRUE(_events.empty());
  // The close makes everything received so far the body and reports the reply ahead of the close
  // event itself.
  el_dispatch_event(&_nc, nullptr, EL_EV_CLOSE, nullptr);
  ASSERT_EQ(eventNumbers(), (std::vector<int>{EL_EV_HTTP_REPLY, EL_EV_CLOSE}));
  EXPECT_EQ(_events[0].data, "body to the end");
}

TEST_F(WebsocketHandlers, ControlFramesAndTheirFollowUps) {
  open();
  // Two frames in one read, each followed up by its own opcode.
  feed(wsFrame(WEBSOCKET_OP_PING, "are you there") + wsFrame(WEBSOCKET_OP_PONG, "yes"));
  // Both frames give a control event. The ping is then answered with a queued pong, while the pong
  // gives an event of its own and no answer.
  EXPECT_EQ(eventNumbers(),
            (std::vector<int>{EL_EV_WEBSOCKET_CONTROL_FRAME, EL_EV_WEBSOCKET_CONTROL_FRAME, EL_EV_WEBSOCKET_PONG}));
  EXPECT_EQ(_events[2].data, "yes");
  std::vector<VeskSDK::test::WsFrameSeen> sent = sentFrames();
  ASSERT_EQ(sent.size(), 1u);
  // 0x8a is a final pong; it returns the ping's payload unchanged.
  EXPECT_EQ(sent[0].flags, 0x8au);
  EXPECT_EQ(sent[0].payload, "are you there");

  // A close is answered with the peer's code, and nothing follows it.
  _events.clear();
  // 0x0f 0xa1 is the close code 4001. The reply repeats these two bytes without the reason text.
  feed(wsFrame(WEBSOCKET_OP_CLOSE, "\x0f\xa1sn conflict") + wsFrame(WEBSOCKET_OP_PING, "late"));
  EXPECT_EQ(eventNumbers(), (std::vector<int>{EL_EV_WEBSOCKET_CONTROL_FRAME, EL_EV_WEBSOCKET_CONTROL_FRAME}));
  EXPECT_EQ(_events[0].data, "\x0f\xa1sn conflict");
  EXPECT_TRUE(_nc.flags & EL_F_SEND_AND_CLOSE);
  sent = sentFrames();
  // The earlier pong and the close reply. The ping that came after the close was still reported
  // but got no pong.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].flags, 0x88u);
  EXPECT_EQ(sent[1].payload, "\x0f\xa1");
}

TEST_F(WebsocketHandlers, OurCloseIsNotAnsweredTwice) {
  open();
  // Sending a close marks the connection to close once the buffer is sent, and the peer's own
  // close, code 1000, must then queue no second close frame.
  el_websocket_send_frame(&_nc, WEBSOCKET_OP_CLOSE, "close", 5);
  EXPECT_TRUE(_nc.flags & EL_F_SEND_AND_CLOSE);
  feed(wsFrame(WEBSOCKET_OP_CLOSE, std::string("\x03\xe8", 2)));
  ASSERT_EQ(sentFrames().size(), 1u);
}

TEST_F(WebsocketHandlers, PingBetweenFragmentsIsAnsweredAtOnce) {
  open();
  // The binary message is open when the ping arrives; its pong must not wait for the last
  // fragment.
  feed(wsFrame(WEBSOCKET_OP_BINARY | WEBSOCKET_DONT_FIN, "\x01part1,") + wsFrame(WEBSOCKET_OP_PING, "mid"));
  ASSERT_EQ(eventNumbers(), (std::vector<int>{EL_EV_WEBSOCKET_CONTROL_FRAME}));
  ASSERT_EQ(sentFrames().size(), 1u);
  EXPECT_EQ(sentFrames()[0].payload, "mid");
  feed(wsFrame(WEBSOCKET_OP_CONTINUE, "part2"));
  ASSERT_EQ(eventNumbers(), (std::vector<int>{EL_EV_WEBSOCKET_CONTROL_FRAME, EL_EV_WEBSOCKET_FRAME}));
  EXPECT_EQ(_events[1].data, "\x01part1,part2");
  // Opcode of the first fragment with the final bit of the last one.
  EXPECT_EQ(_events[1].flags, 0x82u);
}

TEST_F(WebsocketHandlers, WrappingLengthClosesWithoutDelivering) {
  open();
  // 2^64 - 2 plus the 10-byte header wraps to 8, which is less than the 12 bytes received, so a
  // wrapped sum would make the frame look complete.
  feed(std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xfe", 10) + "xx");
  EXPECT_TRUE(_nc.flags & EL_F_CLOSE_IMMEDIATELY);
  EXPECT_TRUE(_events.empty());
  EXPECT_EQ(_nc.recv_buf.len, 0u);
}

TEST_F(WebsocketHandlers, IdlePingAfterThirtySeconds) {
  open();
  _nc.last_io_time = 1000;
  // Exactly 30 idle seconds are not enough; the ping goes out at 31.
  int64_t now = 1030;
  el_dispatch_event(&_nc, nullptr, EL_EV_POLL, &now);
  EXPECT_EQ(_nc.send_buf.len, 0u);
  now = 1031;
  el_dispatch_event(&_nc, nullptr, EL_EV_POLL, &now);
  EXPECT_EQ(eventNumbers(), (std::vector<int>{EL_EV_POLL, EL_EV_POLL, EL_EV_WEBSOCKET_PING_SENT}));
  std::vector<VeskSDK::test::WsFrameSeen> sent = sentFrames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, 0x89u);
  EXPECT_EQ(sent[0].payload, "");
  // The ping moved the last I/O time: no second ping on the next pass.
  EXPECT_GT(_nc.last_io_time, 0);
  // Sets the test's own clock value again, so the next poll sees zero idle seconds.
  _nc.last_io_time = 1031;
  el_dispatch_event(&_nc, nullptr, EL_EV_POLL, &now);
  EXPECT_EQ(sentFrames().size(), 1u);
  // A closing connection pings no more.
  _nc.flags |= EL_F_SEND_AND_CLOSE;
  // 3969 idle seconds would call for a ping, but the connection is already set to close after
  // sending.
  now = 5000;
  el_dispatch_event(&_nc, nullptr, EL_EV_POLL, &now);
  EXPECT_EQ(sentFrames().size(), 1u);
}

TEST_F(WebsocketHandlers, SendsThatWouldPassTheCapQueueNothing) {
  open();
  // Leaves room for 8 bytes. The plain sends below need 9, and so do the frames: 2 of header, 4 of
  // key, 3 of payload.
  const std::string fill(EL_MAX_SEND_BUFFER_SIZE - 8, 'x');
  ASSERT_EQ(el_send_bytes(&_nc, fill.data(), fill.size()), fill.size());
  EXPECT_EQ(el_send_bytes(&_nc, "123456789", 9), 0u);
  EXPECT_EQ(el_send_formatted(&_nc, "%s", "123456789"), -1);
  EXPECT_EQ(el_websocket_send_frame(&_nc, WEBSOCKET_OP_TEXT, "abc", 3), 0u);
  EXPECT_EQ(el_websocket_send_frame(&_nc, WEBSOCKET_OP_CLOSE, "\x03\xe8!", 3), 0u);
  // A send is queued whole or not at all. Part of a frame in the buffer would make the peer
  // misread everything after it.
  EXPECT_EQ(_nc.send_buf.len, fill.size());
  EXPECT_FALSE(_nc.flags & EL_F_SEND_AND_CLOSE);  // the close that was refused sets nothing
  // What fits exactly is still taken.
  EXPECT_EQ(el_websocket_send_frame(&_nc, WEBSOCKET_OP_BINARY, "ab", 2), 8u);
  EXPECT_EQ(_nc.send_buf.len, EL_MAX_SEND_BUFFER_SIZE);
  // The buffer is now full to the last byte, so even one more is refused. An empty formatted text
  // still returns 0, not the -1 of a refusal.
  EXPECT_EQ(el_send_bytes(&_nc, "1", 1), 0u);
  EXPECT_EQ(el_send_formatted(&_nc, "%s", ""), 0);
}

TEST_F(WebsocketHandlers, FramesOwedToAPeerThatStopsReadingCloseTheConnection) {
  struct Case {
    const char* name;
    std::string received;  // none: the idle ping is due
  };
  const Case cases[] = {
      {"pong", wsFrame(WEBSOCKET_OP_PING, std::string(125, 'p'))},
      {"close reply", wsFrame(WEBSOCKET_OP_CLOSE, "\x03\xe8")},
      {"idle ping", ""},
  };
  open();
  // Leaves room for 4 bytes. A masked frame needs at least 6 even without payload, so none of the
  // three frames fits.
  const std::string fill(EL_MAX_SEND_BUFFER_SIZE - 4, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _events.clear();
    // Each row starts from an open websocket with the same nearly full buffer; the close flag set
    // by the row before must go.
    _nc.flags = EL_F_IS_WEBSOCKET;
    _nc.send_buf.len = 0;
    ASSERT_EQ(el_send_bytes(&_nc, fill.data(), fill.size()), fill.size());
    if (c.received.empty()) {
      // The first second at which the idle ping is due.
      int64_t now = _nc.last_io_time + EL_WEBSOCKET_IDLE_PING_SECONDS + 1;
      el_dispatch_event(&_nc, nullptr, EL_EV_POLL, &now);
    } else {
      feed(c.received);
    }
    // Nothing was queued in part, and since the owed frame cannot be sent the connection is closed
    // at once, without waiting for the buffer to drain.
    EXPECT_EQ(_nc.send_buf.len, fill.size());
    EXPECT_TRUE(_nc.flags & EL_F_CLOSE_IMMEDIATELY);
    for (const HttpTEvent& e : _events) EXPECT_NE(e.ev, EL_EV_WEBSOCKET_PING_SENT);
  }
}

TEST_F(WebsocketHandlers, SentFramesUseTheShortestLengthFormAndFreshKeys) {
  // Header sizes include the 4-byte key: 2 + 4, 4 + 4 and 10 + 4. The lengths lie on both sides of
  // each change of form.
  const struct {
    size_t len;
    size_t header;
  } cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    _nc.send_buf.len = 0;
    std::string payload(c.len, '\0');
    // A varying pattern, so that bytes masked with the wrong part of the key or put in the wrong
    // place show up.
    for (size_t i = 0; i < c.len; ++i) payload[i] = static_cast<char>(i * 7);
    el_websocket_send_frame(&_nc, WEBSOCKET_OP_BINARY, payload.data(), payload.size());
    ASSERT_EQ(_nc.send_buf.len, c.header + c.len);
    // The key is the last four bytes of the header.
    keys.emplace_back(_nc.send_buf.buf + c.header - 4, 4);
    std::vector<VeskSDK::test::WsFrameSeen> sent = sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, 0x82u);
    // Compared inside EXPECT_TRUE so that a failure does not print up to 65536 bytes.
    EXPECT_TRUE(sent[0].payload == payload);
  }
  // Compares two keys against two others. Single random keys would match by chance once in 2^32
  // runs, pairs only once in 2^64.
  EXPECT_NE(keys[0] + keys[1], keys[2] + keys[3]);
  EXPECT_FALSE(_nc.flags & EL_F_SEND_AND_CLOSE);
}

// ---------------------------------------------------------------------------
// End to end against a scripted TCP peer. One thread: the test polls the
// client's manager while it waits for the peer's socket, so every step is a
// bounded wait on a condition.

struct HttpTPeerEvents {
  std::vector<HttpTEvent> events;
  bool has(int ev) const {
    for (const HttpTEvent& e : events) {
      if (e.ev == ev) return true;
    }
    return false;
  }
};

// Recorder for connections run by a manager; it finds its list through the manager's user data.
// Poll, send and receive events are left out because their number depends on timing, which would
// make exact event lists impossible.
void httpTPeerHandler(el_connection* nc, int ev, void* data) {
  if (ev == EL_EV_POLL || ev == EL_EV_SEND || ev == EL_EV_RECV) return;
  auto* rec = static_cast<HttpTPeerEvents*>(nc->mgr->user_data);
  HttpTEvent e{ev, 0, "", 0};
  if (ev == EL_EV_HTTP_REPLY) {
    e.code = static_cast<el_http_message*>(data)->resp_code;
  } else if (ev == EL_EV_CONNECT) {
    // A connect event points to an int with the result, which is kept in the same field as an HTTP
    // status.
    e.code = *static_cast<int*>(data);
  } else if (ev == EL_EV_WEBSOCKET_FRAME || ev == EL_EV_WEBSOCKET_CONTROL_FRAME) {
    auto* wm = static_cast<websocket_message*>(data);
    e.data = std::string(reinterpret_cast<char*>(wm->data), wm->size);
    e.flags = wm->flags;
  }
  rec->events.push_back(e);
}

// Client and peer share one thread, so nothing moves unless pollUntil() runs. Each wait in a test
// therefore goes through it and gives both sides their turn.
class WebsocketScriptedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder is handed over as user data and has to outlive the manager; TearDown() frees
    // the manager while it still exists.
    el_manager_init(&_mgr, &_rec);
    ASSERT_TRUE(_peer.ok());
    _port = _peer.port();
  }
  void TearDown() override { el_manager_free(&_mgr); }

  // Polls the client until pred holds; false after 10 s.
  bool pollUntil(const std::function<bool()>& pred) {
    // A steady clock, so a change of the system time neither shortens nor extends the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested first; if it already holds, nothing is polled and the state stays as
    // it was.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      el_manager_poll(&_mgr, 5);
      _peer.pump();
    }
    return true;
  }
  void sendPeer(const std::string& bytes) {
    // `off` keeps the progress between attempts. A send may take only part of the bytes, and the
    // client has to read in between to make room for the rest.
    size_t off = 0;
    ASSERT_TRUE(pollUntil([&] { return _peer.sendSome(bytes, &off); }));
  }

  el_connection* openClient(const std::string& path) {
    return el_connect_websocket(&_mgr, httpTPeerHandler, _peer.url(path).c_str());
  }
  // Waits for the upgrade request; returns its key.
  std::string readRequest() {
    std::string key;
    // EXPECT and not ASSERT, because a fatal check needs a function that returns void.
    EXPECT_TRUE(pollUntil([&] { return _peer.requestKey(&key); }));
    return key;
  }
  std::string acceptAnswer(const std::string& key) { return RawWsPeer::acceptAnswer(key); }
  std::vector<VeskSDK::test::WsFrameSeen> clientFrames() { return _peer.clientFrames(); }

  el_manager _mgr{};
  HttpTPeerEvents _rec;
  RawWsPeer _peer;
  uint16_t _port = 0;
};

TEST_F(WebsocketScriptedPeer, RequestFormatAndHeadSplitAcrossReads) {
  el_connection* nc = openClient("/access?sn=7");
  ASSERT_NE(nc, nullptr);
  const std::string key = readRequest();
  // 16 bytes in base64 make 24 characters.
  ASSERT_EQ(key.size(), 24u);
  // The request is compared byte for byte, so the order of the headers counts too. Host carries
  // the port because the URL names one.
  EXPECT_EQ(_peer.fromClient(),
            "GET /access?sn=7 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                key + "\r\nHost: 127.0.0.1:" + std::to_string(_port) + "\r\n\r\n");

  // Each piece is read by the client before the next leaves.
  const std::string head = acceptAnswer(key);
  const std::string answer = head + wsFrame(WEBSOCKET_OP_BINARY, "\x01hello");
  // Two cuts inside the head, one a byte before its end, one three bytes into the frame, and the
  // end.
  const size_t cuts[] = {10, 40, head.size() - 1, head.size() + 3, answer.size()};
  size_t sent = 0;
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    sendPeer(answer.substr(sent, cut - sent));
    sent = cut;
    if (cut < head.size()) {
      // Seeing exactly this many bytes in the buffer proves that the piece was read alone. Without
      // the wait TCP could merge it with the next one.
      ASSERT_TRUE(pollUntil([&] { return nc->recv_buf.len == cut; }));
      EXPECT_FALSE(_rec.has(EL_EV_WEBSOCKET_HANDSHAKE_DONE));
    } else if (cut < answer.size()) {
      ASSERT_TRUE(pollUntil([&] { return _rec.has(EL_EV_WEBSOCKET_HANDSHAKE_DONE); }));
      // The head has been taken out of the buffer, and the first three bytes of the frame wait for
      // the rest.
      ASSERT_TRUE(pollUntil([&] { return nc->recv_buf.len == 3; }));
      EXPECT_FALSE(_rec.has(EL_EV_WEBSOCKET_FRAME));
    }
  }
  ASSERT_TRUE(pollUntil([&] { return _rec.has(EL_EV_WEBSOCKET_FRAME); }));
  ASSERT_EQ(_rec.events.size(), 3u);
  EXPECT_EQ(_rec.events[0].ev, EL_EV_CONNECT);
  EXPECT_EQ(_rec.events[1].ev, EL_EV_WEBSOCKET_HANDSHAKE_DONE);
  EXPECT_EQ(_rec.events[2].data, "\x01hello");
}

TEST_F(WebsocketScriptedPeer, HeadOver8192BytesCloses) {
  ASSERT_NE(openClient("/"), nullptr);
  const std::string key = readRequest();
  std::string answer = acceptAnswer(key);
  // Goes in before the last CR LF, the blank line, so the head stays well formed and is refused
  // for its size alone.
  answer.insert(answer.size() - 2, "X-Pad: " + std::string(9000, 'p') + "\r\n");
  sendPeer(answer);
  ASSERT_TRUE(pollUntil([&] { return _rec.has(EL_EV_CLOSE); }));
  EXPECT_FALSE(_rec.has(EL_EV_WEBSOCKET_HANDSHAKE_DONE));
  EXPECT_FALSE(_rec.has(EL_EV_HTTP_REPLY));
  EXPECT_TRUE(pollUntil([&] { return _peer.clientClosed(); }));
}

TEST_F(WebsocketScriptedPeer, WrappingFrameLengthCloses) {
  ASSERT_NE(openClient("/"), nullptr);
  sendPeer(acceptAnswer(readRequest()));
  ASSERT_TRUE(pollUntil([&] { return _rec.has(EL_EV_WEBSOCKET_HANDSHAKE_DONE); }));
  // 2^64 - 10 plus the 10-byte header is exactly 2^64, which wraps to 0. The good frame ahead of
  // it in the same bytes must still be delivered.
  sendPeer(wsFrame(WEBSOCKET_OP_TEXT, "ok") + std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xf6", 10) +
           "0123456789");
  ASSERT_TRUE(pollUntil([&] { return _rec.has(EL_EV_CLOSE); }));
  std::vector<int> frames;
  for (const HttpTEvent& e : _rec.events) {
    if (e.ev == EL_EV_WEBSOCKET_FRAME) frames.push_back(e.ev);
  }
  EXPECT_EQ(frames.size(), 1u);  // "ok" only
  EXPECT_TRUE(pollUntil([&] { return _peer.clientClosed(); }));
}

TEST_F(WebsocketScriptedPeer, PingBetweenFragments) {
  ASSERT_NE(openClient("/"), nullptr);
  sendPeer(acceptAnswer(readRequest()));
  ASSERT_TRUE(pollUntil([&] { return _rec.has(EL_EV_WEBSOCKET_HANDSHAKE_DONE); }));
  sendPeer(wsFrame(WEBSOCKET_OP_TEXT | WEBSOCKET_DONT_FIN, "first,") + wsFrame(WEBSOCKET_OP_PING, "ping-data"));
  // The pong leaves while the message is still incomplete.
  ASSERT_TRUE(pollUntil([&] { return !clientFrames().empty(); }));
  EXPECT_FALSE(_rec.has(EL_EV_WEBSOCKET_FRAME));
  EXPECT_EQ(clientFrames()[0].flags, 0x8au);
  EXPECT_EQ(clientFrames()[0].payload, "ping-data");
  sendPeer(wsFrame(WEBSOCKET_OP_CONTINUE, "second"));
  ASSERT_TRUE(pollUntil([&] { return _rec.has(EL_EV_WEBSOCKET_FRAME); }));
  EXPECT_EQ(_rec.events.back().data, "first,second");
  EXPECT_EQ(_rec.events.back().flags, 0x81u);
}

TEST_F(WebsocketScriptedPeer, RefusedUpgradeEndsTheConnection) {
  ASSERT_NE(openClient("/"), nullptr);
  readRequest();
  // The body is complete and the answer asks to keep the connection, yet a refused upgrade leaves
  // the client no use for it.
  sendPeer("HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nConnection: keep-alive\r\n\r\nForbidden");
  // The peer keeps its end open: the client ends the connection itself.
  ASSERT_TRUE(pollUntil([&] { return _rec.has(EL_EV_CLOSE); }));
  // Connect, reply and close at least, with the reply right before the close.
  ASSERT_GE(_rec.events.size(), 3u);
  EXPECT_EQ(_rec.events[_rec.events.size() - 2].ev, EL_EV_HTTP_REPLY);
  EXPECT_EQ(_rec.events[_rec.events.size() - 2].code, 403);
  EXPECT_FALSE(_rec.has(EL_EV_WEBSOCKET_HANDSHAKE_DONE));
  EXPECT_TRUE(pollUntil([&] { return _peer.clientClosed(); }));
}

TEST_F(WebsocketScriptedPeer, FramesNoServerSendsFailTheConnection) {
  const auto frame = [](int op, const std::string& payload) { return wsFrame(op, payload); };
  const int kDontFin = WEBSOCKET_DONT_FIN;
  struct Case {
    const char* name;
    std::string frames;
    unsigned code;                      // the client's close code; 0: the frames are fine
    std::vector<std::string> messages;  // delivered between "ok" and "after" when fine
  };
  // Code 1002 stands for a protocol error, 1007 for text that is not valid UTF-8. The raw bytes
  // combine bits: 0xc1, 0xa2 and 0x99 each have one reserved bit set, and 0x83 and 0x8b hold the
  // unassigned opcodes 3 and 11. Lengths are given where a literal holds a NUL.
  const Case cases[] = {
      {"ping over 125 bytes", frame(WEBSOCKET_OP_PING, std::string(126, 'p')), 1002, {}},
      {"close over 125 bytes", frame(WEBSOCKET_OP_CLOSE, "\x03\xe8" + std::string(124, 'c')), 1002, {}},
      {"fragmented ping", frame(WEBSOCKET_OP_PING | kDontFin, "p"), 1002, {}},
      {"fragmented pong", frame(WEBSOCKET_OP_PONG | kDontFin, "p"), 1002, {}},
      {"masked frame", wsFrame(WEBSOCKET_OP_TEXT, "hidden", true), 1002, {}},
      {"reserved bit 1", std::string("\xc1\x02hi", 4), 1002, {}},
      {"reserved bit 2", std::string("\xa2\x02hi", 4), 1002, {}},
      {"reserved bit 3 on a ping", std::string("\x99\x00", 2), 1002, {}},
      {"unknown data opcode", std::string("\x83\x00", 2), 1002, {}},
      {"unknown control opcode", std::string("\x8b\x00", 2), 1002, {}},
      {"continuation with no message open", frame(WEBSOCKET_OP_CONTINUE, "x"), 1002, {}},
      {"text while a message is open",
       frame(WEBSOCKET_OP_TEXT | kDontFin, "a") + frame(WEBSOCKET_OP_TEXT, "b"),
       1002,
       {}},
      {"binary while a message is open",
       frame(WEBSOCKET_OP_BINARY | kDontFin, "a") + frame(WEBSOCKET_OP_BINARY, "b"),
       1002,
       {}},
      {"invalid byte", frame(WEBSOCKET_OP_TEXT, "\xff"), 1007, {}},
      {"overlong form", frame(WEBSOCKET_OP_TEXT, "\xc0\xaf"), 1007, {}},
      {"surrogate", frame(WEBSOCKET_OP_TEXT, "\xed\xa0\x80"), 1007, {}},
      {"past U+10FFFF", frame(WEBSOCKET_OP_TEXT, "\xf4\x90\x80\x80"), 1007, {}},
      {"code point cut at the message end",
       frame(WEBSOCKET_OP_TEXT | kDontFin, "abc\xe2") + frame(WEBSOCKET_OP_CONTINUE, "\x82"),
       1007,
       {}},
      {"code point broken off between fragments",
       frame(WEBSOCKET_OP_TEXT | kDontFin, "\xe2\x82") + frame(WEBSOCKET_OP_CONTINUE, "AB"),
       1007,
       {}},
      // What a server may send.
      {"code point split between fragments",
       frame(WEBSOCKET_OP_TEXT | kDontFin, "\xe2") + frame(WEBSOCKET_OP_PING, "") +
           frame(WEBSOCKET_OP_CONTINUE | kDontFin, "\x82") + frame(WEBSOCKET_OP_CONTINUE, "\xac"),
       0,
       {"\xe2\x82\xac"}},
      {"binary is not text", frame(WEBSOCKET_OP_BINARY, "\xff\xfe"), 0, {"\xff\xfe"}},
      {"control frames of 125 bytes",
       frame(WEBSOCKET_OP_PING, std::string(125, 'p')) + frame(WEBSOCKET_OP_PONG, std::string(125, 'q')),
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new connection and an empty record.
    _peer.reset();
    _rec.events.clear();
    el_connection* nc = openClient("/");
    ASSERT_NE(nc, nullptr);
    sendPeer(acceptAnswer(readRequest()));
    ASSERT_TRUE(pollUntil([&] { return _rec.has(EL_EV_WEBSOCKET_HANDSHAKE_DONE); }));
    // "ok" shows that the connection worked before the frames under test; "after" shows whether it
    // outlived them.
    sendPeer(wsFrame(WEBSOCKET_OP_TEXT, "ok") + c.frames + wsFrame(WEBSOCKET_OP_TEXT, "after"));

    std::vector<std::string> messages;
    // Rebuilds the list from the record on each call, so it can be asked again while events keep
    // coming.
    const auto delivered = [&] {
      messages.clear();
      for (const HttpTEvent& e : _rec.events) {
        if (e.ev == EL_EV_WEBSOCKET_FRAME) messages.push_back(e.data);
      }
      return messages;
    };
    // Either the client fails the connection or the frame after the test
    // frames arrives.
    ASSERT_TRUE(pollUntil([&] {
      // delivered() must come before messages.back(): it fills the list, and the empty check
      // guards back().
      return (_rec.has(EL_EV_CLOSE) && _peer.clientClosed()) || (!delivered().empty() && messages.back() == "after");
    }));
    // The wait may have ended on the close, where the part that refreshes the list was skipped.
    delivered();
    if (c.code != 0) {
      // Our close frame with the reason went out, then the connection
      // closed; nothing after the fault was delivered.
      EXPECT_TRUE(_rec.has(EL_EV_CLOSE));
      EXPECT_EQ(messages, std::vector<std::string>{"ok"});
      const std::vector<VeskSDK::test::WsFrameSeen> sent = clientFrames();
      // The close code as two bytes, high byte first: 1002 is 0x03 0xea and 1007 is 0x03 0xef.
      const std::string reason{static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xff)};
      // One combined condition, so back() is not called on an empty list.
      EXPECT_TRUE(!sent.empty() && sent.back().flags == 0x88u && sent.back().payload == reason);
    } else {
      std::vector<std::string> want{"ok"};
      want.insert(want.end(), c.messages.begin(), c.messages.end());
      want.push_back("after");
      EXPECT_EQ(messages, want);
      EXPECT_FALSE(_rec.has(EL_EV_CLOSE));
      for (const VeskSDK::test::WsFrameSeen& f : clientFrames()) EXPECT_NE(f.flags, 0x88u);
    }
    // Rows that pass leave the connection open. It is closed and its close event awaited here, so
    // that the event does not fall into the next row. `nc` is touched only if no close has been
    // reported.
    if (!_rec.has(EL_EV_CLOSE)) {
      nc->flags |= EL_F_CLOSE_IMMEDIATELY;
      ASSERT_TRUE(pollUntil([&] { return _rec.has(EL_EV_CLOSE); }));
    }
  }
}

TEST(WebsocketConnect, UnusableUrlsGiveNone) {
  el_manager mgr;
  // No user data is given, though the handler writes through it. That works because these calls
  // must fail before any event is raised.
  el_manager_init(&mgr, nullptr);
  EXPECT_EQ(el_connect_websocket(&mgr, httpTPeerHandler, "ws://"), nullptr);
  // 99999 is past 65535, the highest port. The URL has a host, so this one is refused for its
  // port.
  EXPECT_EQ(el_connect_websocket(&mgr, httpTPeerHandler, "ws://127.0.0.1:99999/"), nullptr);
  // A failed call must leave no half-made connection in the manager's list.
  EXPECT_EQ(mgr.active_connections, nullptr);
  el_manager_free(&mgr);
}

}  // namespace
