// Event-loop library: DNS reply parsing, query building and the resolver
// against dnsmasq and a scripted responder on loopback.

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "vesksdk/src/evloop.h"

// Hand-builds DNS packets and checks them in two ways: given straight to the parser, query builder
// and matcher, or sent over loopback UDP to a live event loop that is resolving a host name. In
// the loop tests one thread plays both sides, so the scripted server reads its socket between
// polls of the loop. The name server setting belongs to the library and not to a manager, so those
// tests cannot run side by side in one process. They declare the override and the event record
// before the loop, so that the loop is torn down while both still exist.
extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;

// Network byte order, high byte first: 0x8180 is written as 0x81, 0x80.
void dnsPut16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<unsigned char>(v >> 8));
  b->push_back(static_cast<unsigned char>(v));
}

void dnsPutName(Bytes* b, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    // The last label has no dot after it; taking the end of the string puts start past the end,
    // which stops the loop.
    if (dot == std::string::npos) dot = name.size();
    b->push_back(static_cast<unsigned char>(dot - start));
    b->insert(b->end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  b->push_back(0);
}

// The fixed 12 bytes that begin a DNS message, with the authority and additional counts zero. The
// question and answer counts are written as given, so the caller has to append that many records,
// or may claim a different number on purpose.
Bytes dnsHeader(uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers) {
  Bytes b;
  dnsPut16(&b, id);
  dnsPut16(&b, flags);
  dnsPut16(&b, questions);
  dnsPut16(&b, answers);
  dnsPut16(&b, 0);
  dnsPut16(&b, 0);
  return b;
}

// An answer whose name points at the first question.
void dnsPutAnswer(Bytes* b, uint16_t type, const Bytes& rdata, uint32_t ttl = 60) {
  // 0xc0 marks a compression pointer and 12 is its target, the first byte after the header. The
  // packet must therefore already hold a question there.
  b->push_back(0xc0);
  b->push_back(12);
  dnsPut16(b, type);
  dnsPut16(b, 1);
  // The 32-bit TTL goes out as two 16-bit halves, the upper one first.
  dnsPut16(b, static_cast<uint16_t>(ttl >> 16));
  dnsPut16(b, static_cast<uint16_t>(ttl));
  dnsPut16(b, static_cast<uint16_t>(rdata.size()));
  b->insert(b->end(), rdata.begin(), rdata.end());
}

// A reply to `query` (its id and question) with A answers.
Bytes dnsReplyTo(const Bytes& query, const std::vector<Bytes>& addresses, uint16_t flags = 0x8180) {
  // The query must hold at least its 12 header bytes; the id is in the first two, high byte first.
  const uint16_t id = static_cast<uint16_t>((query[0] << 8) | query[1]);
  Bytes b = dnsHeader(id, flags, 1, static_cast<uint16_t>(addresses.size()));
  // Everything after the query's header is copied as the question, which holds because the
  // builder's queries end with their one question.
  b.insert(b.end(), query.begin() + 12, query.end());
  for (const Bytes& a : addresses) dnsPutAnswer(&b, EL_DNS_A_RECORD, a);
  return b;
}

// The tests' listening sockets are on this address, so a connection that succeeds shows that this
// answer was the one used.
const Bytes kDnsGood = {127, 0, 0, 1};
// Loopback too, but nothing listens there: a connection made from a reply
// that should have been ignored is refused.
const Bytes kDnsBad = {127, 0, 0, 2};

// What a connection's user handler saw.
struct DnsEvents {
  std::vector<int> events;
  std::vector<int> connect_errors;
  bool closed = false;
};

// Dereferences user_data on every event but a poll, so the DnsEvents given to connect() must
// outlive the loop.
void dnsHandler(el_connection* nc, int ev, void* data) {
  DnsEvents* r = static_cast<DnsEvents*>(nc->user_data);
  // Polls come in numbers that depend on timing; leaving them out lets tests compare the event
  // list exactly.
  if (ev == EL_EV_POLL) return;
  r->events.push_back(ev);
  // With this event data points to an int: 0 for success, otherwise an error.
  if (ev == EL_EV_CONNECT) r->connect_errors.push_back(*static_cast<int*>(data));
  if (ev == EL_EV_CLOSE) r->closed = true;
}


// Owns one descriptor and closes it at the end of the scope; a negative value means there is
// nothing to close.
struct DnsFd {
  int fd;
  explicit DnsFd(int f) : fd(f) {}
  ~DnsFd() {
    if (fd >= 0) close(fd);
  }
};

// Points the resolver at a loopback server for one test.
struct DnsServerOverride {
  explicit DnsServerOverride(uint16_t port) {
    el_set_nameserver(("udp://127.0.0.1:" + std::to_string(port)).c_str());
  }
  // Clears the setting, so that a later test does not query a port that is already closed.
  ~DnsServerOverride() { el_set_nameserver(nullptr); }
};

struct DnsLoop {
  el_manager mgr;
  DnsLoop() { el_manager_init(&mgr, nullptr); }
  ~DnsLoop() { el_manager_free(&mgr); }
  el_connection* connect(const std::string& address, DnsEvents* events) {
    el_connect_opts opts;
    // Zeroed so that the options not set here do not hold stack garbage.
    memset(&opts, 0, sizeof(opts));
    opts.user_data = events;
    return el_connect_address_opt(&mgr, address.c_str(), dnsHandler, opts);
  }
  // Polls the loop until pred holds, running each after every pass; that hook is where a test
  // serves its own sockets. pred is tested first, so a condition already met costs no pass. The
  // ten-second limit uses the real steady clock and works even while a test holds the library's
  // clock still.
  template <class Pred, class Each>
  bool pollUntil(Pred pred, Each each) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      el_manager_poll(&mgr, 5);
      each();
    }
    return true;
  }
  template <class Pred>
  bool pollUntil(Pred pred) {
    return pollUntil(pred, [] {});
  }
};

// A scripted name server: receives queries and answers as a test says.
struct DnsResponder {
  uint16_t port = 0;
  // Must stay below port: members are initialised in declaration order, and bindLoopback writes
  // the chosen port through the pointer. With port declared later, its own initialiser would set
  // it back to 0.
  DnsFd fd{KZPLAT::test::bindLoopback(SOCK_DGRAM, &port)};
  // The sender of the latest query, which is where send() directs its datagrams.
  sockaddr_in client{};
  socklen_t client_len = sizeof(client);
  std::vector<Bytes> queries;

  // Takes every query that has arrived.
  void receive() {
    unsigned char buf[2048];
    for (;;) {
      // recvfrom overwrites the length with the size it stored, so it is set afresh for each call.
      client_len = sizeof(client);
      const ssize_t n =
          recvfrom(fd.fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client), &client_len);
      if (n <= 0) return;
      queries.emplace_back(buf, buf + n);
    }
  }
  // Answers the last client seen, so receive() must have taken a query first. Passing another
  // socket as from makes the reply come from a different source port.
  void send(const Bytes& datagram, int from = -1) {
    sendto(from >= 0 ? from : fd.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client),
           client_len);
  }
};

// ---------------------------------------------------------------------------

TEST(EvloopDnsParse, ReadsQuestionsAndAnswersWithinBounds) {
  Bytes pkt = dnsHeader(0xbeef, 0x8180, 1, 2);
  dnsPutName(&pkt, "www.example.test");
  dnsPut16(&pkt, 1);
  dnsPut16(&pkt, 1);
  // The pointer's target, 16, is the offset of "example" in the question: the header takes bytes 0
  // to 11 and the label "www" with its length byte 12 to 15. The data thus reads as "web" followed
  // by "example.test".
  dnsPutAnswer(&pkt, EL_DNS_CNAME_RECORD, Bytes{3, 'w', 'e', 'b', 0xc0, 16}, 300);
  dnsPutAnswer(&pkt, EL_DNS_A_RECORD, kDnsGood);

  el_dns_message msg;
  ASSERT_EQ(0, el_parse_dns(pkt.data(), pkt.size(), &msg));
  EXPECT_EQ(0xbeef, msg.transaction_id);
  EXPECT_EQ(0x8180, msg.flags);
  ASSERT_EQ(1, msg.num_questions);
  ASSERT_EQ(2, msg.num_answers);
  char name[256];
  // The result is the length of the text without its terminator: 3 + 1 + 7 + 1 + 4 = 16.
  EXPECT_EQ(16, el_dns_uncompress_name(&msg, msg.questions[0].name, name, sizeof(name)));
  EXPECT_STREQ("www.example.test", name);
  EXPECT_EQ(EL_DNS_CNAME_RECORD, msg.answers[0].rtype);
  EXPECT_EQ(300u, msg.answers[0].ttl);
  // The CNAME's data ends in a pointer to "example.test".
  el_dns_record target = msg.answers[0];
  EXPECT_EQ(-1, el_dns_uncompress_name(&msg, target.rdata, name, 5));  // does not fit
  EXPECT_EQ(16, el_dns_uncompress_name(&msg, target.rdata, name, sizeof(name)));
  EXPECT_STREQ("web.example.test", name);
  EXPECT_EQ(EL_DNS_A_RECORD, msg.answers[1].rtype);
  ASSERT_EQ(4u, msg.answers[1].rdata_len);
  EXPECT_EQ(0, memcmp(kDnsGood.data(), msg.answers[1].rdata, 4));

  // Every cut of the packet parses without reading past it, and keeps only
  // the records that are whole.
  for (size_t len = 0; len < pkt.size(); ++len) {
    // Copied into a buffer of its own size, so that reading past the cut leaves the allocation
    // instead of landing on the rest of pkt.
    Bytes cut(pkt.begin(), pkt.begin() + static_cast<long>(len));
    el_dns_message m;
    const int rc = el_parse_dns(cut.data(), cut.size(), &m);
    // Below 12 bytes there is no whole header and parsing fails; from there on a cut packet is
    // accepted with fewer records.
    EXPECT_EQ(len < 12 ? -1 : 0, rc) << len;
    // Every cut loses at least the last byte of the second answer. m starts uninitialised and is
    // read after a failed parse too, so the parser has to set the count even then.
    EXPECT_LT(m.num_answers, 2) << len;
    for (int i = 0; i < m.num_answers; ++i) {
      EXPECT_LE(m.answers[i].rdata + m.answers[i].rdata_len, cut.data() + cut.size());
    }
  }
}

TEST(EvloopDnsParse, ClampsCountsAndRejectsPointerLoops) {
  Bytes pkt = dnsHeader(1, 0x8180, 1, 40);
  dnsPutName(&pkt, "many.test");
  dnsPut16(&pkt, 1);
  dnsPut16(&pkt, 1);
  for (int i = 0; i < 40; ++i) dnsPutAnswer(&pkt, EL_DNS_A_RECORD, Bytes{10, 0, 0, static_cast<unsigned char>(i)});
  el_dns_message msg;
  ASSERT_EQ(0, el_parse_dns(pkt.data(), pkt.size(), &msg));
  EXPECT_EQ(EL_MAX_DNS_ANSWERS, msg.num_answers);
  // Answer i carries the address 10.0.0.i, so finding 31 at index 31 shows that the first answers
  // are kept, in packet order.
  EXPECT_EQ(31, msg.answers[31].rdata[3]);

  // A question whose name points at itself.
  Bytes loop = dnsHeader(1, 0x8180, 1, 0);
  // The name starts at offset 12 and is a pointer to offset 12. Parsing can step over the two
  // pointer bytes, but expanding the name has to give up rather than follow it for ever.
  loop.push_back(0xc0);
  loop.push_back(12);
  dnsPut16(&loop, 1);
  dnsPut16(&loop, 1);
  ASSERT_EQ(0, el_parse_dns(loop.data(), loop.size(), &msg));
  ASSERT_EQ(1, msg.num_questions);
  char name[256];
  EXPECT_EQ(-1, el_dns_uncompress_name(&msg, msg.questions[0].name, name, sizeof(name)));
  EXPECT_FALSE(el_dns_reply_matches(&msg, 1, "loop.test", EL_DNS_A_RECORD));
}

TEST(EvloopDnsQuery, EncodesNamesAndRefusesBadOnes) {
  unsigned char out[300];
  // 12 bytes of header, 9 of name (2 ab 1 c 2 de 0) and 4 of type and class. The trailing dot adds
  // no label.
  ASSERT_EQ(12 + 9 + 4, el_dns_build_query("ab.c.de.", EL_DNS_A_RECORD, 0x1234, out, sizeof(out)));
  const Bytes expected = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                          2,    'a',  'b',  1,    'c', 2, 'd', 'e', 0, 0, 1, 0, 1};
  EXPECT_EQ(expected, Bytes(out, out + expected.size()));

  // DNS allows 63 bytes in a label, because the two top bits of the length byte mark a pointer; 64
  // is the first length to refuse.
  const std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_GT(el_dns_build_query((label63 + ".test").c_str(), 1, 1, out, sizeof(out)), 0);
  const char* refused[] = {"", ".", "a..b", ".a", nullptr};
  for (const char* name : refused) {
    EXPECT_EQ(-1, el_dns_build_query(name, 1, 1, out, sizeof(out))) << (name ? name : "(none)");
  }
  EXPECT_EQ(-1, el_dns_build_query((label64 + ".test").c_str(), 1, 1, out, sizeof(out)));
  std::string too_long;
  // Five labels of 63 bytes with their length bytes make 320, over the 255 that DNS allows for a
  // name and also more than out can hold.
  for (int i = 0; i < 5; ++i) too_long += label63 + ".";
  EXPECT_EQ(-1, el_dns_build_query(too_long.c_str(), 1, 1, out, sizeof(out)));
  // This query needs 12 + 8 + 4 = 24 bytes.
  EXPECT_EQ(-1, el_dns_build_query("a.test", 1, 1, out, 20));  // no room
}

TEST(EvloopDnsQuery, ReplyMustAnswerTheQuery) {
  unsigned char q[300];
  const int n = el_dns_build_query("Host.Example.test", EL_DNS_A_RECORD, 0x4242, q, sizeof(q));
  const Bytes query(q, q + n);
  struct Case {
    const char* what;
    Bytes reply;
    const char* name;
    bool matches;
  };
  Bytes other_id = dnsReplyTo(query, {kDnsGood});
  // Turns id 0x4242 into 0x4243, the smallest possible difference.
  other_id[1] ^= 1;
  Bytes other_type = dnsReplyTo(query, {kDnsGood});
  // The index comes to n - 3. The last four bytes of the query are type and class, two each, so
  // this is the low byte of the type.
  other_type[12 + (n - 12) - 3] = 28;  // question type AAAA
  // Flags 0x0100 lack the top bit that marks a response. "host.example.tes" is one letter short,
  // which a comparison stopping at the shorter name would accept.
  const Case cases[] = {
      {"same", dnsReplyTo(query, {kDnsGood}), "host.example.test", true},
      {"fully qualified", dnsReplyTo(query, {kDnsGood}), "HOST.example.test.", true},
      {"other id", other_id, "host.example.test", false},
      {"not a response", dnsReplyTo(query, {kDnsGood}, 0x0100), "host.example.test", false},
      {"other name", dnsReplyTo(query, {kDnsGood}), "host.example.tes", false},
      {"other type", other_type, "host.example.test", false},
      {"no question", dnsHeader(0x4242, 0x8180, 0, 0), "host.example.test", false},
  };
  for (const Case& c : cases) {
    el_dns_message msg;
    // Each reply parses, so a refusal can come only from the matching.
    ASSERT_EQ(0, el_parse_dns(c.reply.data(), c.reply.size(), &msg)) << c.what;
    EXPECT_EQ(c.matches, el_dns_reply_matches(&msg, 0x4242, c.name, EL_DNS_A_RECORD)) << c.what;
  }
}

TEST(EvloopDnsConfig, ReadsTheFirstIpv4NameServer) {
  KZPLAT::test::TempDir dir("evloop");
  // The wanted line comes after comments, another keyword and an IPv6 server, and has odd spacing
  // around it; the IPv4 server below it must not win. The temporary stream closes at the end of
  // the statement, so the file is complete before it is read.
  std::ofstream(dir.file("a.conf")) << "# nameserver 1.1.1.1\n; comment\nsearch lan\n"
                                       "nameserver fe80::1\n  nameserver\t192.0.2.53  \nnameserver 192.0.2.54\n";
  std::ofstream(dir.file("b.conf")) << "nameserver ::1\noptions ndots:2\n";
  char out[64];
  ASSERT_EQ(0, el_read_nameserver(dir.file("a.conf").c_str(), out, sizeof(out)));
  EXPECT_STREQ("udp://192.0.2.53:53", out);
  EXPECT_EQ(-1, el_read_nameserver(dir.file("b.conf").c_str(), out, sizeof(out)));
  EXPECT_EQ(-1, el_read_nameserver(dir.file("missing.conf").c_str(), out, sizeof(out)));
}

TEST(EvloopResolver, IgnoresRepliesThatDoNotAnswerTheQuery) {
  DnsResponder dns;
  ASSERT_GE(dns.fd.fd, 0);
  uint16_t stranger_port = 0;
  DnsFd stranger(KZPLAT::test::bindLoopback(SOCK_DGRAM, &stranger_port));
  uint16_t tcp_port = 0;
  DnsFd listener(KZPLAT::test::bindLoopback(SOCK_STREAM, &tcp_port));
  DnsServerOverride server(dns.port);
  KZPLAT::LogCapture log;
  DnsEvents events;
  DnsLoop loop;

  // Returns before the address is known. While the name is being resolved the flag is set and
  // priv_2 is not null; both are checked again once connected.
  el_connection* nc = loop.connect("scripted.test:" + std::to_string(tcp_port), &events);
  ASSERT_NE(nullptr, nc);
  EXPECT_TRUE(nc->flags & EL_F_RESOLVING);
  EXPECT_NE(nullptr, nc->priv_2);
  ASSERT_TRUE(loop.pollUntil([&] { return !dns.queries.empty(); }, [&] { dns.receive(); }));
  // Refers into dns.queries, so receive() must not run while it is in use: a growing vector would
  // move the element.
  const Bytes& query = dns.queries[0];
  // The id is random (the first query of a process is not id 1 by rule).
  el_dns_message parsed;
  ASSERT_EQ(0, el_parse_dns(query.data(), query.size(), &parsed));
  EXPECT_EQ(0x0100, parsed.flags);

  Bytes wrong_id = dnsReplyTo(query, {kDnsBad});
  wrong_id[0] ^= 0x80;
  unsigned char other[300];
  // Built with the id of the real query, so that the question is the one thing wrong with this
  // reply.
  const int other_len = el_dns_build_query("other.test", EL_DNS_A_RECORD,
                                           static_cast<uint16_t>((query[0] << 8) | query[1]), other, sizeof(other));
  Bytes oversized = dnsReplyTo(query, {kDnsBad});
  // Begins as a reply that would match and is padded with zeros, so its length alone has to rule
  // it out.
  oversized.resize(2000, 0);

  dns.send(dnsReplyTo(query, {kDnsBad}), stranger.fd);           // wrong source
  dns.send(wrong_id);                                            // wrong id
  dns.send(dnsReplyTo(Bytes(other, other + other_len), {kDnsBad}));  // wrong question
  dns.send(oversized);                                           // longer than a datagram read
  dns.send(Bytes(query.begin(), query.begin() + 5));             // runt
  // Sent last on purpose: the responder's bad datagrams are queued ahead of it, so the resolver
  // meets them before it can finish.
  dns.send(dnsReplyTo(query, {kDnsGood}));

  ASSERT_TRUE(loop.pollUntil([&] { return !events.connect_errors.empty(); }));
  EXPECT_EQ(0, events.connect_errors[0]);
  EXPECT_FALSE(nc->flags & EL_F_RESOLVING);
  EXPECT_EQ(nullptr, nc->priv_2);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), nc->sa.sin_addr.s_addr);
  pollfd p{listener.fd, POLLIN, 0};
  EXPECT_EQ(1, poll(&p, 1, 10000));
  EXPECT_EQ(1u, dns.queries.size());
  // Each bad datagram was met and set aside; the forged one never arrived.
  EXPECT_EQ(3u, log.count("ignored a DNS datagram"));
  // The three ignored ones above are the wrong id, the wrong question and the runt; the oversized
  // one has this message of its own.
  EXPECT_EQ(1u, log.count("dropped a datagram of 2000 bytes"));
}

TEST(EvloopResolver, MatchingRepliesWithoutAnAddressFailTheConnection) {
  struct Case {
    const char* what;
    std::function<Bytes(const Bytes&)> reply;
  };
  // Each reply matches the query's id and question but yields no usable IPv4 address. The flags
  // 0x8185 are an ordinary response with code 5, refused, in the low four bits.
  const Case cases[] = {
      {"refused, no answers", [](const Bytes& q) { return dnsReplyTo(q, {}, 0x8185); }},
      {"only a CNAME",
       [](const Bytes& q) {
         Bytes b = dnsReplyTo(q, {});
         // Low byte of the answer count in the header, raised from 0 to match the record appended
         // next.
         b[7] = 1;
         dnsPutAnswer(&b, EL_DNS_CNAME_RECORD, Bytes{1, 'x', 0});
         return b;
       }},
      {"address cut off",
       [](const Bytes& q) {
         Bytes b = dnsReplyTo(q, {kDnsGood});
         // Leaves two of the four address bytes while the header still announces one answer.
         b.resize(b.size() - 2);
         return b;
       }},
      {"address of 16 bytes", [](const Bytes& q) { return dnsReplyTo(q, {Bytes(16, 1)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DnsResponder dns;
    DnsServerOverride server(dns.port);
    DnsEvents events;
    DnsLoop loop;
    ASSERT_NE(nullptr, loop.connect("failing.test:80", &events));
    ASSERT_TRUE(loop.pollUntil([&] { return !dns.queries.empty(); }, [&] { dns.receive(); }));
    dns.send(c.reply(dns.queries[0]));
    ASSERT_TRUE(loop.pollUntil([&] { return events.closed; }));
    // The failure reaches the handler as a connect event with an error, followed by a close.
    EXPECT_EQ((std::vector<int>{EL_EV_CONNECT, EL_EV_CLOSE}), events.events);
    EXPECT_EQ((std::vector<int>{-1}), events.connect_errors);
    // The DNS connection is gone and the failed one was never linked.
    for (int i = 0; i < 3; ++i) el_manager_poll(&loop.mgr, 0);
    EXPECT_EQ(nullptr, loop.mgr.active_connections);
  }
}

TEST(EvloopResolver, SilentServerGetsThreeQueriesFiveSecondsApart) {
  // Replaces real time, so the timeouts pass at once and can be tested to the millisecond.
  KZPLAT::ManualClock clock;
  DnsResponder dns;
  DnsServerOverride server(dns.port);
  DnsEvents events;
  DnsLoop loop;
  ASSERT_NE(nullptr, loop.connect("silent.test:80", &events));
  ASSERT_TRUE(loop.pollUntil([&] { return !dns.queries.empty(); }, [&] { dns.receive(); }));

  // Loopback datagrams are queued on the receiver when send returns, so
  // what a pass sent can be read right after it.
  auto passes = [&] {
    for (int i = 0; i < 3; ++i) el_manager_poll(&loop.mgr, 0);
    dns.receive();
  };
  // Each round stops one millisecond short of the timeout, where nothing may change, and then
  // crosses it. Rounds 1 and 2 raise the count to 2 and 3; round 3 sends no fourth query and fails
  // the connection instead.
  for (size_t sent = 1; sent <= 3; ++sent) {
    clock.advanceMs(EL_RESOLVE_TIMEOUT_SECONDS * 1000 - 1);
    passes();
    EXPECT_EQ(sent, dns.queries.size());
    EXPECT_TRUE(events.events.empty());
    clock.advanceMs(1);
    passes();
    EXPECT_EQ(sent < 3 ? sent + 1 : 3, dns.queries.size());
  }
  EXPECT_EQ((std::vector<int>{EL_EV_CONNECT, EL_EV_CLOSE}), events.events);
  EXPECT_EQ((std::vector<int>{-1}), events.connect_errors);
  // Every retry repeats the same query.
  EXPECT_EQ(dns.queries[0], dns.queries[1]);
  // The id is the same as well, so a late reply to an earlier query would still match.
  EXPECT_EQ(dns.queries[0], dns.queries[2]);
}

// dnsmasq on a loopback port, answering example.test (and names under it)
// with 127.0.0.1 and refusing everything else.
class DnsMasq {
 public:
  DnsMasq() {
    // The probed port is free only at the moment of the probe and another process may take it
    // before dnsmasq binds it, so a failed start is tried again with a new port.
    for (int attempt = 0; attempt < 5 && _pid <= 0; ++attempt) {
      uint16_t port = 0;
      {
        // The inner scope closes the probe before dnsmasq is started on the same port.
        DnsFd probe(KZPLAT::test::bindLoopback(SOCK_DGRAM, &port));
      }
      const std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv",
                                             "--no-hosts", "--conf-file=/dev/null", "--pid-file",
                                             "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                                             "--bind-interfaces", "--address=/example.test/127.0.0.1",
                                             "--user=" + std::string(geteuid() == 0 ? "root" : "nobody")};
      std::vector<char*> argv;
      // These pointers borrow the strings in args, which must stay unchanged until the spawn has
      // returned.
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      pid_t pid = -1;
      // A program that cannot be started will not start on another port either, so there is no
      // retry and running() stays false.
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
      _pid = pid;
      _port = port;
      if (!ready()) stop();
    }
  }
  ~DnsMasq() { stop(); }
  uint16_t port() const { return _port; }
  bool running() const { return _pid > 0; }

 private:
  // Answers a query within a bounded time.
  bool ready() {
    DnsFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned char q[64];
    const int n = el_dns_build_query("example.test", EL_DNS_A_RECORD, 7, q, sizeof(q));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // dnsmasq has exited, for instance because it could not bind. waitpid has reaped it, so the
      // pid is forgotten at once; the system may reuse it and stop() must not signal a stranger.
      if (waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = -1;
        return false;
      }
      // Sent anew in each round, because a datagram that arrives before dnsmasq has bound its port
      // is lost.
      sendto(fd.fd, q, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
      pollfd p{fd.fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) return true;
    }
    return false;
  }
  // Does nothing when no child is left, so the constructor, after a failed start, and the
  // destructor can both call it. The blocking wait reaps the child, leaving no zombie behind.
  void stop() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    int status = 0;
    waitpid(_pid, &status, 0);
    _pid = -1;
  }
  pid_t _pid = -1;
  uint16_t _port = 0;
};

TEST(EvloopResolver, ResolvesThroughDnsmasq) {
  DnsMasq dnsmasq;
  ASSERT_TRUE(dnsmasq.running());
  DnsServerOverride server(dnsmasq.port());
  uint16_t tcp_port = 0, udp_port = 0;
  DnsFd listener(KZPLAT::test::bindLoopback(SOCK_STREAM, &tcp_port));
  DnsFd udp_peer(KZPLAT::test::bindLoopback(SOCK_DGRAM, &udp_port));
  DnsEvents tcp_events, udp_events, unknown_events;
  DnsLoop loop;
  el_connection* tcp = loop.connect("Www.Example.test:" + std::to_string(tcp_port), &tcp_events);
  el_connection* udp = loop.connect("udp://example.test:" + std::to_string(udp_port), &udp_events);
  ASSERT_NE(nullptr, loop.connect("unknown.invalid:80", &unknown_events));
  ASSERT_NE(nullptr, tcp);
  ASSERT_NE(nullptr, udp);
  // The three names are resolved in one loop at the same time, so each outcome has to reach its
  // own connection's record.
  ASSERT_TRUE(loop.pollUntil([&] {
    return !tcp_events.connect_errors.empty() && !udp_events.connect_errors.empty() && unknown_events.closed;
  }));
  EXPECT_EQ((std::vector<int>{0}), tcp_events.connect_errors);
  EXPECT_EQ((std::vector<int>{0}), udp_events.connect_errors);
  EXPECT_EQ((std::vector<int>{-1}), unknown_events.connect_errors);
  // The host keeps the spelling it was given, although the name was matched without regard to
  // case.
  EXPECT_EQ(std::string("Www.Example.test"), tcp->host);

  pollfd p{listener.fd, POLLIN, 0};
  EXPECT_EQ(1, poll(&p, 1, 10000));
  el_send_bytes(udp, "hi", 2);
  char buf[8];
  ssize_t n = -1;
  // The loop may send the bytes in a later pass, so the peer is read after every pass; n stays -1
  // until the datagram is there.
  ASSERT_TRUE(loop.pollUntil([&] { return n == 2; },
                             [&] { n = recv(udp_peer.fd, buf, sizeof(buf), MSG_DONTWAIT); }));
}

}  // namespace
