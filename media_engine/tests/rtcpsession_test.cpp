// RTCP sessions on loopback: every report and feedback kind reaches the far
// observer with the values sent, the bytes on the wire (report blocks, NACK
// packing, FIR sequence numbers, keepalives), tags, multiplex ids, NAT
// learning, the compound walk, TCP and back, the proxy's guarantees, a real
// peer (ffmpeg) and an independent dissector (tshark) on our dumps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/src/Sample.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/RtcpWorkQueue.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Network/NetSimulator.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/RTCPSession.h"
#include "media_engine/src/Network/RtcpPacket.h"

namespace {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;
using KZME::RTPStreamStatistics;

KZPLAT::WorkQueue& sessionQueue() { return RtcpWorkQueue::getInstance().getWorkQueue(); }

// Returns once every task posted to the RTCP work queue before it has run.
void drainRtcpQueue() {
  struct Mark {
    void pass() {}
  } mark;
  KZPLAT_POST_AND_WAIT(sessionQueue(), false, &mark, &Mark::pass);
}

// Holds the RTCP work queue inside a task from close() to open(), as the
// queue of a busy host is held.
class RtcpQueueHold {
 public:
  ~RtcpQueueHold() { open(); }
  // Returns once the queue runs the holding task.
  bool close() {
    {
      std::lock_guard<std::mutex> lock(_m);
      _held = false;
      _open = false;
    }
    KZPLAT_POST(sessionQueue(), false, this, &RtcpQueueHold::hold);
    std::unique_lock<std::mutex> lock(_m);
    return _cv.wait_for(lock, std::chrono::seconds(10), [&] { return _held; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(_m);
    _open = true;
    _cv.notify_all();
  }

 private:
  void hold() {
    std::unique_lock<std::mutex> lock(_m);
    _held = true;
    _cv.notify_all();
    _cv.wait_for(lock, std::chrono::seconds(20), [&] { return _open; });
  }

  std::mutex _m;
  std::condition_variable _cv;
  bool _held = false, _open = true;
};

sockaddr_in loopbackAddress(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// A plain UDP socket on a loopback address: the far end whose bytes a test
// reads and writes itself.
class RawPeer {
 public:
  explicit RawPeer(const std::string& ip = "127.0.0.1", uint16_t port = 0) : _ip(ip) {
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(ip, port);
    socklen_t length = sizeof address;
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot bind " << ip << ":" << port;
      return;
    }
    _port = ntohs(address.sin_port);
  }
  ~RawPeer() {
    if (_fd >= 0) ::close(_fd);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  uint16_t port() const { return _port; }
  const std::string& ip() const { return _ip; }

  void sendTo(const Bytes& bytes, uint16_t port, const std::string& ip = "127.0.0.1") const {
    const sockaddr_in to = loopbackAddress(ip, port);
    ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The next datagram within `timeoutMs`; false when none came.
  bool receive(Bytes* out, int timeoutMs = 10000) const {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    uint8_t buffer[65536];
    const ssize_t got = ::recv(_fd, buffer, sizeof buffer, 0);
    if (got < 0) return false;
    out->assign(buffer, buffer + got);
    return true;
  }
  // True when a datagram is waiting right now.
  bool pending() const {
    pollfd p{_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  std::string _ip;
  int _fd = -1;
  uint16_t _port = 0;
};

std::string joinSeqs(const std::vector<uint16_t>& seqs) {
  std::string text;
  for (size_t i = 0; i < seqs.size(); ++i) text += (i ? "," : "") + std::to_string(seqs[i]);
  return text;
}

// Writes every event as a line of text, and keeps the maps of the last
// report. Events arrive on the RTCP work queue; the test reads them on its
// own thread.
class SessionEventRecorder : public IRTCPSessionObserver {
 public:
  void onRtcpReportReceived(IRTCPSession* session, const RtpStatisticsMap& send, const RtpStatisticsMap& recv) override {
    std::lock_guard<std::mutex> lock(_m);
    _lastSend = send;
    _lastRecv = recv;
    pushLocked(session, "report");
  }
  void onNACKReceived(IRTCPSession* session, uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
    push(session, "nack " + std::to_string(ssrc) + " " + joinSeqs(seqs));
  }
  void onRtpRetransReceived(IRTCPSession* session, uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
    push(session, "retrans " + std::to_string(ssrc) + " " + joinSeqs(seqs));
  }
  void onTMMBRReceived(IRTCPSession* session, uint32_t ssrc, uint32_t bitrate, uint16_t overhead) override {
    push(session, "tmmbr " + std::to_string(ssrc) + " " + std::to_string(bitrate) + " " + std::to_string(overhead));
  }
  void onTMMBNReceived(IRTCPSession* session, uint32_t ssrc, uint32_t bitrate, uint16_t overhead) override {
    push(session, "tmmbn " + std::to_string(ssrc) + " " + std::to_string(bitrate) + " " + std::to_string(overhead));
  }
  void onFIRReceived(IRTCPSession* session, uint32_t ssrc) override { push(session, "fir " + std::to_string(ssrc)); }
  void onARRReqReceived(IRTCPSession* session, uint32_t ssrc, uint8_t main, uint8_t redundant, uint8_t count,
                        uint8_t maxRedundant, uint8_t ptime) override {
    std::ostringstream text;
    text << "arrreq " << ssrc << " main=" << int(main) << " red=" << int(redundant) << " count=" << int(count)
         << " max=" << int(maxRedundant) << " ptime=" << int(ptime);
    push(session, text.str());
  }
  void onARRAckReceived(IRTCPSession* session, uint32_t ssrc, uint8_t count) override {
    push(session, "arrack " + std::to_string(ssrc) + " " + std::to_string(count));
  }
  void onDBRReceived(IRTCPSession* session, uint8_t type, uint16_t seq, uint16_t bitrate, uint16_t duration,
                     uint8_t flag) override {
    std::ostringstream text;
    text << "dbr " << int(type) << " " << seq << " " << bitrate << " " << duration << " " << int(flag);
    push(session, text.str());
  }
  void onTimeSyncReceived(IRTCPSession* session, uint16_t id, uint32_t, uint32_t sendTime,
                          int32_t delay) override {
    std::lock_guard<std::mutex> lock(_m);
    _lastDelay = delay;
    _lastTimeSyncSend = sendTime;
    pushLocked(session, "timesync " + std::to_string(id));
  }
  void onAudioSyncMapReceived(IRTCPSession* session, uint16_t id, uint32_t, uint32_t value,
                              const std::map<uint32_t, uint32_t>& syncMap) override {
    std::string text = "syncmap " + std::to_string(id) + " " + std::to_string(value) + " ";
    for (const auto& pair : syncMap) text += std::to_string(pair.first) + ":" + std::to_string(pair.second) + ",";
    push(session, text);
  }
  void onMediaSyncReceived(IRTCPSession* session, uint32_t ssrc, uint8_t byteValue, uint32_t value) override {
    push(session, "mediasync " + std::to_string(ssrc) + " " + std::to_string(byteValue) + " " + std::to_string(value));
  }

  // Waits (bounded) for an event line equal to `line`.
  bool waitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(_m);
    return _cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::find(_events.begin(), _events.end(), line) != _events.end();
    });
  }
  // Waits (bounded) until the predicate holds for the event lines.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock<std::mutex> lock(_m);
    return _cv.wait_for(lock, std::chrono::seconds(10), [&] { return pred(_events); });
  }
  // Waits (bounded) for a report whose maps satisfy the predicate; copies them.
  bool waitForReport(const std::function<bool(const RtpStatisticsMap&, const RtpStatisticsMap&)>& pred,
                     RtpStatisticsMap* send = nullptr, RtpStatisticsMap* recv = nullptr) {
    std::unique_lock<std::mutex> lock(_m);
    const bool ok =
        _cv.wait_for(lock, std::chrono::seconds(10), [&] { return _reports > 0 && pred(_lastSend, _lastRecv); });
    if (send) *send = _lastSend;
    if (recv) *recv = _lastRecv;
    return ok;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(_m);
    return _events;
  }
  std::vector<uint64_t> handles() {
    std::lock_guard<std::mutex> lock(_m);
    return _handles;
  }
  int32_t lastDelay() {
    std::lock_guard<std::mutex> lock(_m);
    return _lastDelay;
  }
  uint32_t lastTimeSyncSend() {
    std::lock_guard<std::mutex> lock(_m);
    return _lastTimeSyncSend;
  }

 protected:
  void push(IRTCPSession* session, const std::string& line) {
    std::lock_guard<std::mutex> lock(_m);
    pushLocked(session, line);
  }
  void pushLocked(IRTCPSession* session, const std::string& line) {
    if (line == "report") ++_reports;
    _events.push_back(line);
    _handles.push_back(session->getSessionHandle());
    _cv.notify_all();
  }

  std::mutex _m;
  std::condition_variable _cv;
  std::vector<std::string> _events;
  std::vector<uint64_t> _handles;
  RtpStatisticsMap _lastSend;
  RtpStatisticsMap _lastRecv;
  int _reports = 0;
  int32_t _lastDelay = 0;
  uint32_t _lastTimeSyncSend = 0;
};

RTCPSessionParam loopbackParam(uint16_t localPort, uint16_t remotePort, int32_t keepalive = 0) {
  RTCPSessionParam param;
  param.name = "t" + std::to_string(localPort);
  param.mediaType = 0;
  param.keepaliveInterval = keepalive;
  param.localAddr = "127.0.0.1";
  param.localPort = localPort;
  param.remoteAddr = "127.0.0.1";
  param.remotePort = remotePort;
  param.channelIdEnabled = false;
  return param;
}

// Two sessions on loopback, each the other's remote, each with a recorder.
struct SessionPair {
  explicit SessionPair(const std::function<void(RTCPSessionParam&, RTCPSessionParam&)>& tweak = nullptr)
      : pa(KZPLAT::test::freeUdpPort()), pb(KZPLAT::test::freeUdpPort()), paramA(loopbackParam(pa, pb)), paramB(loopbackParam(pb, pa)) {
    if (tweak) tweak(paramA, paramB);
    a = createRTCPSession(paramA, true);
    b = createRTCPSession(paramB, true);
    a->addObserver(&ra);
    b->addObserver(&rb);
  }
  ~SessionPair() {
    a->removeObserver(&ra);
    b->removeObserver(&rb);
  }

  uint16_t pa, pb;
  RTCPSessionParam paramA, paramB;
  SessionEventRecorder ra, rb;
  std::unique_ptr<IRTCPSession> a, b;
};

RTPStreamStatistics sendingStream(uint64_t packets, uint64_t bytes, uint32_t rtpTimestamp, uint64_t ntp,
                                  const std::string& cname = "unknown") {
  RTPStreamStatistics s;
  s.s_packets = packets;
  s.s_bytes = bytes;
  s.s_rtpTimestamp = rtpTimestamp;
  s.s_ntpTimestamp = ntp;
  s.cname = cname;
  return s;
}

RTPStreamStatistics receivedStream(uint64_t packets, uint64_t lost, uint32_t maxSeq = 0, uint32_t jitter = 0) {
  RTPStreamStatistics s;
  s.r_packets = packets;
  s.r_lostPackets = lost;
  s.r_maxSeq = maxSeq;
  s.r_jitter = jitter;
  return s;
}

// An SR from `ssrc` with the given NTP time and no blocks.
Bytes srFrom(uint32_t ssrc, uint64_t ntp, uint32_t packets = 0, uint32_t octets = 0) {
  SenderReportMessagePacket sr;
  sr.senderInfo.ssrc = ssrc;
  sr.senderInfo.ntpMsw = static_cast<uint32_t>(ntp >> 32);
  sr.senderInfo.ntpLsw = static_cast<uint32_t>(ntp);
  sr.senderInfo.packetCount = packets;
  sr.senderInfo.octetCount = octets;
  Bytes out;
  sr.serialize(out);
  return out;
}

Bytes nackBytes(uint32_t mediaSsrc, uint16_t seq) {
  GenericNACKMessagePacket nack;
  nack.mediaSsrc = mediaSsrc;
  nack.pairs.push_back({seq, 0});
  Bytes out;
  nack.serialize(out);
  return out;
}

// Every RTCP work-queue test starts with the queue running on the clock in
// force.
class RtcpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RtcpWorkQueue::getInstance().start()); }
};

// The same on a manual clock: the queue is restarted under the clock and
// stopped before the clock goes.
class RtcpSessionClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RtcpWorkQueue::getInstance().stop();
    _clock.emplace();
    ASSERT_TRUE(RtcpWorkQueue::getInstance().start());
  }
  void TearDown() override {
    RtcpWorkQueue::getInstance().stop();
    _clock.reset();
    RtcpWorkQueue::getInstance().start();
  }
  // Moves the clock and lets every timer now due run.
  void advance(uint64_t ms) {
    _clock->advanceMs(ms);
    sessionQueue().settleTimersForTest();
    drainRtcpQueue();
  }

  std::optional<KZPLAT::ManualClock> _clock;
};

// ======================================================================
// Two sessions

// Every feedback kind crosses from one session to the other's observer with
// the values sent; TMMBR is answered by a matching TMMBN; every event names
// the session that raised it.
TEST_F(RtcpSessionTest, FeedbackReachesFarObserver) {
  SessionPair pair;
  auto& a = pair.a;
  auto& b = pair.b;
  SessionEventRecorder& ra = pair.ra;
  SessionEventRecorder& rb = pair.rb;
  KZPLAT::LogCapture log;

  struct Case {
    std::function<void()> send;
    SessionEventRecorder* at;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {[&] { a->sendNACKFeedback(0x1111, {118, 100, 101, 117}); }, &rb, {"nack 4369 100,101,117,118"}},
      {[&] { a->sendRetransReq(0x1111, {7, 5, 40}); }, &rb, {"retrans 4369 5,7,40"}},
      {[&] { a->sendTMMBRFeedback(0x2222, 2000000, 40); }, &rb, {"tmmbr 8738 1999872 40"}},
      {nullptr, &ra, {"tmmbn 8738 1999872 40"}},
      {[&] { a->sendFIRFeedback({0x3333, 0x4444}); }, &rb, {"fir 13107", "fir 17476"}},
      {[&] { a->sendARRFeedback(0x5555, 9, 12, 3, 5, 2, 1); }, &rb, {"arrreq 21845 main=9 red=12 count=3 max=5 ptime=2"}},
      {[&] { a->sendARRAckFeedback(0x5555, 9, 12, 4, 5, 2, 1); }, &rb, {"arrack 21845 4"}},
      {[&] { a->sendDBRRequest(3, 77, 1500, 20, true); }, &rb, {"dbr 3 77 1500 20 1"}},
      {[&] { a->sendAudioSyncMap(9, 1234, {{2, 20}, {1, 10}}); }, &rb, {"syncmap 9 1234 1:10,2:20,"}},
      {[&] { a->sendMediaSync(0x6666, 99, 7); }, &rb, {"mediasync 26214 7 99"}},
      // The answer echoes the request's identifier.
      {[&] { a->sendTimeSyncRequest(42, static_cast<uint32_t>(KZPLAT::currentTimeMs())); }, &ra, {"timesync 42"}},
  };
  for (const Case& c : cases) {
    if (c.send) c.send();
    for (const std::string& line : c.expected) EXPECT_TRUE(c.at->waitFor(line)) << line;
  }
  EXPECT_TRUE(log.waitFor("removed pending TMMBR ssrc=8738"));

  for (uint64_t handle : rb.handles()) EXPECT_EQ(handle, b->getSessionHandle());
  for (uint64_t handle : ra.handles()) EXPECT_EQ(handle, a->getSessionHandle());
  EXPECT_NE(a->getSessionHandle(), b->getSessionHandle());
  EXPECT_GE(b->getRecvPacketCount(), 10u);
}

// SR one way, SR with a report block the other: the receiver keeps the
// sender's counts, time stamps and CNAME; the sender learns what the far
// end reported about its stream, with a round-trip time.
TEST_F(RtcpSessionTest, ReportsCarryCountersAndRoundTrip) {
  SessionPair pair;
  auto& a = pair.a;
  auto& b = pair.b;
  SessionEventRecorder& ra = pair.ra;
  SessionEventRecorder& rb = pair.rb;

  const uint32_t sa = 0xA0A0, sb = 0xB0B0;
  const uint64_t ntp = KZME::EngineConfig::getInstance().getNtpTime();
  a->sendReport({{sa, sendingStream(10, 1000, 90000, ntp, "alice")}}, {});
  RtpStatisticsMap recv;
  ASSERT_TRUE(rb.waitForReport(
      [&](const RtpStatisticsMap&, const RtpStatisticsMap& r) { return r.count(sa) && r.at(sa).cname == "alice"; },
      nullptr, &recv));
  EXPECT_EQ(recv.at(sa).s_packets, 10u);
  EXPECT_EQ(recv.at(sa).s_bytes, 1000u);
  EXPECT_EQ(recv.at(sa).s_rtpTimestamp, 90000u);
  EXPECT_EQ(recv.at(sa).s_ntpTimestamp, ntp);

  b->sendReport({{sb, sendingStream(1, 100, 0, ntp, "bob")}}, {{sa, receivedStream(95, 5, 100, 7)}});
  RtpStatisticsMap send;
  ASSERT_TRUE(ra.waitForReport(
      [&](const RtpStatisticsMap& s, const RtpStatisticsMap&) { return s.count(sa) && s.at(sa).r_maxSeq == 100; },
      &send));
  EXPECT_EQ(send.at(sa).r_fractionLost, 5u * 256 / 100);
  EXPECT_EQ(send.at(sa).r_lostPackets, 5u);
  EXPECT_EQ(send.at(sa).r_jitter, 7u);
  EXPECT_LT(send.at(sa).s_roundTripTime, 1000u);  // loopback

  // With nothing sent of its own the far end answers with an RR.
  b->resetStat();
  a->sendReport({{sa, sendingStream(20, 2000, 1, ntp)}}, {});
  ASSERT_TRUE(rb.waitForReport(
      [&](const RtpStatisticsMap&, const RtpStatisticsMap& r) { return r.count(sa) && r.at(sa).s_packets == 20; }));
  b->sendReport({}, {{sa, receivedStream(200, 0, 300, 1)}});
  ASSERT_TRUE(ra.waitForReport(
      [&](const RtpStatisticsMap& s, const RtpStatisticsMap&) { return s.count(sa) && s.at(sa).r_maxSeq == 300; }));
}

// The one-way delay of a time sync answer on a clock that stands still: the
// request claims to have left 100 ms ago and was held 0 ms.
TEST_F(RtcpSessionClockTest, TimeSyncDelay) {
  SessionPair pair;
  const uint32_t now = static_cast<uint32_t>(KZPLAT::currentTimeMs());
  pair.a->sendTimeSyncRequest(7, now - 100);
  ASSERT_TRUE(pair.ra.waitFor("timesync 7"));
  EXPECT_EQ(pair.ra.lastDelay(), 50);
  EXPECT_EQ(pair.ra.lastTimeSyncSend(), now);
}

// ======================================================================
// The bytes on the wire

class RawPeerSession {
 public:
  explicit RawPeerSession(int32_t keepalive = 0) {
    param = loopbackParam(KZPLAT::test::freeUdpPort(), peer.port(), keepalive);
    session = createRTCPSession(param, true);
  }
  // The next datagram the session sent to the peer.
  Bytes next() {
    Bytes bytes;
    EXPECT_TRUE(peer.receive(&bytes));
    return bytes;
  }
  void fromPeer(const Bytes& bytes) { peer.sendTo(bytes, static_cast<uint16_t>(param.localPort)); }
  // Sends `bytes` from the peer and waits until the session handled it.
  void fromPeerHandled(const Bytes& bytes) {
    const uint64_t before = session->getRecvPacketCount();
    fromPeer(bytes);
    EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return session->getRecvPacketCount() > before; }));
    drainRtcpQueue();
  }

  RawPeer peer;
  RTCPSessionParam param;
  std::unique_ptr<IRTCPSession> session;
};

// Sequence numbers pack into (PID, BLP) pairs: sorted, duplicates once, a
// gap above 16 opens a new pair.
TEST_F(RtcpSessionTest, NackPacking) {
  struct Case {
    std::vector<uint16_t> seqs;
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
  };
  const Case cases[] = {
      {{100, 101, 117, 118}, {{100, 0x0001}, {117, 0x0001}}},
      {{118, 117, 101, 100}, {{100, 0x0001}, {117, 0x0001}}},
      {{100, 100}, {{100, 0x0000}}},
      {{100, 116}, {{100, 0x8000}}},
      {{100, 117}, {{100, 0x0000}, {117, 0x0000}}},
      {{5}, {{5, 0x0000}}},
  };
  RawPeerSession s;
  for (const Case& c : cases) {
    for (bool retransmission : {false, true}) {
      if (retransmission) s.session->sendRetransReq(0xCAFE, c.seqs);
      else s.session->sendNACKFeedback(0xCAFE, c.seqs);
      const Bytes bytes = s.next();
      std::vector<RTCPNackPair> pairs;
      if (retransmission) {
        RetransReqFeedbackPacket packet;
        ASSERT_GT(packet.parse(bytes.data(), bytes.size()), 0);
        EXPECT_EQ(packet.mediaSsrc, 0xCAFEu);
        pairs = packet.pairs;
      } else {
        GenericNACKMessagePacket packet;
        ASSERT_GT(packet.parse(bytes.data(), bytes.size()), 0);
        EXPECT_EQ(packet.mediaSsrc, 0xCAFEu);
        pairs = packet.pairs;
      }
      ASSERT_EQ(pairs.size(), c.pairs.size()) << joinSeqs(c.seqs);
      for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(pairs[i].pid, c.pairs[i].first);
        EXPECT_EQ(pairs[i].blp, c.pairs[i].second);
      }
    }
  }
  KZPLAT::LogCapture log;
  s.session->sendNACKFeedback(1, {});
  s.session->sendRetransReq(1, {});
  drainRtcpQueue();
  EXPECT_TRUE(log.contains("send nack fail, invalid param"));
  EXPECT_TRUE(log.contains("send rtp lost feedback invalid param"));
  EXPECT_FALSE(s.peer.pending());
}

// FIR sequence numbers count per stream; a stream whose sender sent no SR
// uses the first known sender's counter; with no sender known at all the
// number is 0.
TEST_F(RtcpSessionTest, FirSequenceNumbers) {
  RawPeerSession s;
  auto firSeqs = [&](const std::vector<uint32_t>& ssrcs) {
    s.session->sendFIRFeedback(ssrcs);
    const Bytes bytes = s.next();
    FIRMessagePacket fir;
    EXPECT_GT(fir.parse(bytes.data(), bytes.size()), 0);
    std::vector<int> seqs;
    for (const RTCPFirEntry& e : fir.entries) seqs.push_back(e.sequence);
    return seqs;
  };
  EXPECT_EQ(firSeqs({0x10}), (std::vector<int>{0}));
  EXPECT_EQ(firSeqs({0x10}), (std::vector<int>{0}));
  s.fromPeerHandled(srFrom(0x10, 1));
  s.fromPeerHandled(srFrom(0x20, 1));
  EXPECT_EQ(firSeqs({0x10}), (std::vector<int>{0}));
  EXPECT_EQ(firSeqs({0x10, 0x20}), (std::vector<int>{1, 0}));
  EXPECT_EQ(firSeqs({0x99}), (std::vector<int>{2}));  // borrows 0x10's
  EXPECT_EQ(firSeqs({0x10}), (std::vector<int>{3}));
}

// Report blocks from totals: the fraction covers what changed since the
// last block, negative loss reads 0 and losing everything reads 255. A
// stream without an SR of its own borrows another sender's LSR and leaves
// that sender's counters alone.
TEST_F(RtcpSessionClockTest, ReportBlocks) {
  RawPeerSession s;
  const uint32_t sender = 0x100, other = 0x200;
  const uint64_t srNtp = 0x0001234567890000ull;  // LSR 0x23456789
  s.fromPeerHandled(srFrom(sender, srNtp));
  advance(500);  // DLSR: 500 ms in 1/65536 s

  struct Row {
    uint64_t packets, lost;
    uint8_t fraction;
  };
  const Row rows[] = {
      {100, 0, 0},      // nothing lost
      {150, 50, 128},   // 50 of 100 expected: 50 %
      {150, 150, 255},  // 100 of 100: all of it, not 0
      {250, 140, 0},    // fewer lost than before: negative
  };
  for (const Row& row : rows) {
    s.session->sendReport({}, {{sender, receivedStream(row.packets, row.lost, 7, 3)}});
    const Bytes bytes = s.next();
    ReceiverReportMessagePacket rr;
    ASSERT_GT(rr.parse(bytes.data(), bytes.size()), 0);
    ASSERT_EQ(rr.reportBlocks.size(), 1u);
    const RTCPReportBlock& block = rr.reportBlocks[0];
    EXPECT_EQ(block.ssrc, sender);
    EXPECT_EQ(block.fractionLost, row.fraction) << row.packets << "/" << row.lost;
    EXPECT_EQ(block.cumulativeLost, static_cast<int32_t>(row.lost));
    EXPECT_EQ(block.extendedHighestSeq, 7u);
    EXPECT_EQ(block.jitter, 3u);
    EXPECT_EQ(block.lastSr, 0x23456789u);
    EXPECT_NEAR(block.delaySinceLastSr, 500u * 65536 / 1000, 2);
  }

  // The other stream has no SR: its block borrows the sender's LSR.
  s.session->sendReport({}, {{sender, receivedStream(350, 140)}, {other, receivedStream(1000, 500)}});
  Bytes bytes = s.next();
  ReceiverReportMessagePacket rr;
  ASSERT_GT(rr.parse(bytes.data(), bytes.size()), 0);
  ASSERT_EQ(rr.reportBlocks.size(), 2u);
  EXPECT_EQ(rr.reportBlocks[0].fractionLost, 0);
  EXPECT_EQ(rr.reportBlocks[1].ssrc, other);
  EXPECT_EQ(rr.reportBlocks[1].lastSr, 0x23456789u);
  EXPECT_EQ(rr.reportBlocks[1].fractionLost, 500u * 256 / 1500);
  // ... and neither stream's next block sees the other's counters.
  s.session->sendReport({}, {{sender, receivedStream(440, 150)}, {other, receivedStream(1100, 500)}});
  bytes = s.next();
  ASSERT_GT(rr.parse(bytes.data(), bytes.size()), 0);
  ASSERT_EQ(rr.reportBlocks.size(), 2u);
  EXPECT_EQ(rr.reportBlocks[0].fractionLost, 10u * 256 / 100);
  EXPECT_EQ(rr.reportBlocks[1].fractionLost, 0);

  // Two sending streams: one datagram each, each its own SR and the same
  // SDES chunks.
  s.session->sendReport({{1, sendingStream(1, 1, 1, 1, "one")}, {2, sendingStream(2, 2, 2, 2, "two")}}, {});
  for (uint32_t ssrc : {1u, 2u}) {
    bytes = s.next();
    SenderReportMessagePacket sr;
    const int consumed = sr.parse(bytes.data(), bytes.size());
    ASSERT_GT(consumed, 0);
    EXPECT_EQ(sr.senderInfo.ssrc, ssrc);
    EXPECT_EQ(sr.senderInfo.packetCount, ssrc);
    SourceDescriptionMessagePacket sdes;
    ASSERT_GT(sdes.parse(bytes.data() + consumed, bytes.size() - consumed), 0);
    ASSERT_EQ(sdes.chunks.size(), 2u);
    EXPECT_EQ(sdes.chunks[0].cname, "one");
    EXPECT_EQ(sdes.chunks[1].cname, "two");
  }

  // Nothing to report about: nothing sent.
  s.session->resetStat();
  KZPLAT::LogCapture log;
  s.session->sendReport({}, {{sender, receivedStream(1, 0)}});
  drainRtcpQueue();
  EXPECT_TRUE(log.contains("no rr needs send"));
  EXPECT_FALSE(s.peer.pending());
}

// The compound packets of one report datagram in order: (packet type,
// reporter or sender SSRC, report block SSRCs).
struct ReportPacket {
  uint8_t type;
  uint32_t ssrc;
  std::vector<uint32_t> blocks;
  std::vector<uint8_t> fractions;
};
std::vector<ReportPacket> readReports(const Bytes& datagram) {
  std::vector<ReportPacket> packets;
  size_t pos = 0;
  while (pos < datagram.size()) {
    RTCPHeader header;
    if (header.parse(datagram.data() + pos, datagram.size() - pos) < 0 || header.length == 0 ||
        header.length > datagram.size() - pos) {
      ADD_FAILURE() << "cut datagram at " << pos;
      break;
    }
    ReportPacket packet{header.packetType, 0, {}, {}};
    std::vector<RTCPReportBlock> blocks;
    if (header.packetType == kRtcpSr) {
      SenderReportMessagePacket sr;
      EXPECT_GT(sr.parse(datagram.data() + pos, datagram.size() - pos), 0);
      packet.ssrc = sr.senderInfo.ssrc;
      blocks = sr.reportBlocks;
    } else if (header.packetType == kRtcpRr) {
      ReceiverReportMessagePacket rr;
      EXPECT_GT(rr.parse(datagram.data() + pos, datagram.size() - pos), 0);
      packet.ssrc = rr.ssrc;
      blocks = rr.reportBlocks;
    }
    for (const RTCPReportBlock& block : blocks) {
      packet.blocks.push_back(block.ssrc);
      packet.fractions.push_back(block.fractionLost);
    }
    packets.push_back(packet);
    pos += header.length;
  }
  return packets;
}

// One report round fills the blocks once: every sender's SR carries the
// same loss, not only the first one's.
TEST_F(RtcpSessionClockTest, EverySenderReportOfARoundCarriesTheLoss) {
  RawPeerSession s;
  const uint32_t remote = 0x100;
  s.fromPeerHandled(srFrom(remote, 0x0001234567890000ull));
  const RtpStatisticsMap sending = {{1, sendingStream(1, 1, 1, 1)}, {2, sendingStream(2, 2, 2, 2)}};
  s.session->sendReport(sending, {{remote, receivedStream(100, 0)}});
  s.next();
  s.next();
  s.session->sendReport(sending, {{remote, receivedStream(150, 50)}});  // 50 of the next 100 lost
  for (uint32_t ssrc : {1u, 2u}) {
    const std::vector<ReportPacket> packets = readReports(s.next());
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].ssrc, ssrc);
    ASSERT_EQ(packets[0].fractions.size(), 1u);
    EXPECT_EQ(packets[0].fractions[0], 128) << "SR of " << ssrc;
  }
}

// Beyond what one report holds the blocks go on in further RRs of the same
// datagram, for a receiver-only report and for a sender's.
TEST_F(RtcpSessionClockTest, ManyReceivedStreamsSplitOverFurtherReceiverReports) {
  RawPeerSession s;
  const uint32_t remote = 0x100;
  s.fromPeerHandled(srFrom(remote, 0x0001234567890000ull));
  for (size_t streams : {31u, 32u, 40u, 70u}) {
    for (bool sending : {true, false}) {  // from the first on, the own SSRC is 0x77
      SCOPED_TRACE(std::to_string(streams) + (sending ? " sending" : " receiving only"));
      RtpStatisticsMap received;
      std::vector<uint32_t> expected;
      for (size_t i = 0; i < streams; ++i) {
        const uint32_t ssrc = i == 0 ? remote : 0x1000 + static_cast<uint32_t>(i);
        received[ssrc] = receivedStream(10, 0);
      }
      for (const auto& entry : received) expected.push_back(entry.first);
      RtpStatisticsMap senders;
      if (sending) senders[0x77] = sendingStream(1, 1, 1, 1, "me");
      s.session->sendReport(senders, received);
      const std::vector<ReportPacket> packets = readReports(s.next());
      const size_t reports = (streams + 30) / 31;
      ASSERT_GE(packets.size(), reports);
      std::vector<uint32_t> blocks;
      for (size_t i = 0; i < reports; ++i) {
        EXPECT_EQ(packets[i].type, i == 0 && sending ? kRtcpSr : kRtcpRr) << i;
        EXPECT_EQ(packets[i].ssrc, 0x77u) << i;
        EXPECT_LE(packets[i].blocks.size(), 31u);
        blocks.insert(blocks.end(), packets[i].blocks.begin(), packets[i].blocks.end());
      }
      EXPECT_EQ(blocks, expected);
      // Only the source description follows.
      for (size_t i = reports; i < packets.size(); ++i) EXPECT_EQ(packets[i].type, kRtcpSdes);
    }
  }
}

// Keepalives: zeros at start and whenever a tick finds nothing sent since
// the last one; once streams are known, a receiver report from our own
// stream in place of the zeros: its sender report would repeat a time long
// past, which the far end took for the time the report left.
TEST_F(RtcpSessionClockTest, Keepalive) {
  RawPeerSession s(5000);
  const Bytes zeros(16, 0);
  EXPECT_EQ(s.next(), zeros);  // at once
  s.session->sendNACKFeedback(1, {5});
  EXPECT_NE(s.next(), zeros);
  advance(5000);  // something was sent: nothing
  EXPECT_FALSE(s.peer.pending());
  advance(5000);
  EXPECT_EQ(s.next(), zeros);
  EXPECT_FALSE(s.peer.pending());

  s.session->sendReport({{0x77, sendingStream(3, 300, 30, 1)}}, {});
  Bytes bytes = s.next();
  advance(5000);
  EXPECT_FALSE(s.peer.pending());
  advance(5000);
  std::vector<ReportPacket> packets = readReports(s.next());
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].type, kRtcpRr);
  EXPECT_EQ(packets[0].ssrc, 0x77u);
  EXPECT_TRUE(packets[0].blocks.empty());
  EXPECT_EQ(packets[1].type, kRtcpSdes);
  EXPECT_FALSE(s.peer.pending());

  // With a sender's report held, the keepalive reports on it, and the delay
  // since it keeps growing.
  s.fromPeerHandled(srFrom(0x100, 0x0001234567890000ull));
  advance(5000);
  const Bytes rrBytes = s.next();
  ReceiverReportMessagePacket rr;
  ASSERT_GT(rr.parse(rrBytes.data(), rrBytes.size()), 0);
  ASSERT_EQ(rr.reportBlocks.size(), 1u);
  EXPECT_EQ(rr.reportBlocks[0].lastSr, 0x23456789u);
  EXPECT_NEAR(rr.reportBlocks[0].delaySinceLastSr, 5000u * 65536 / 1000, 2);
  EXPECT_FALSE(s.peer.pending());
}

// A busy host's reports wait on the RTCP work queue, coming and going; the
// time they wait there is no part of the round trip. A sender's report
// counts as arrived when the socket read it (the delay since it, in our next
// block, runs from then); ours leaves with the time it is written (its RTP
// time moved with it); a receiver's report arrives when the socket read it.
TEST_F(RtcpSessionClockTest, RoundTripLeavesOutTheTimeReportsWaitOnTheQueue) {
  SessionEventRecorder recorder;  // outlives the session
  RawPeerSession s;
  s.session->addObserver(&recorder);
  RtcpQueueHold hold;
  const uint32_t remote = 0x100, own = 0x200;
  const auto datagramWaits = [] { return KZPLAT::test::waitUntil([] { return sessionQueue().getPendingCount() > 0; }); };

  // The peer's SR, read at once, handled 500 ms later; our block 100 ms after.
  ASSERT_TRUE(hold.close());
  s.fromPeer(srFrom(remote, 0x0001234567890000ull));
  ASSERT_TRUE(datagramWaits());
  _clock->advanceMs(500);
  hold.open();
  drainRtcpQueue();
  _clock->advanceMs(100);
  s.session->sendReport({}, {{remote, receivedStream(10, 0)}});
  Bytes bytes = s.next();
  ReceiverReportMessagePacket rr;
  ASSERT_GT(rr.parse(bytes.data(), bytes.size()), 0);
  ASSERT_EQ(rr.reportBlocks.size(), 1u);
  EXPECT_NEAR(rr.reportBlocks[0].delaySinceLastSr, 600u * 65536 / 1000, 2);

  // Our SR, its times taken 300 ms before the queue writes it.
  const uint64_t taken = KZME::EngineConfig::getInstance().getNtpTime();
  RTPStreamStatistics sending = sendingStream(5, 500, 90000, taken);
  sending.s_rtpClockKhz = 90;
  ASSERT_TRUE(hold.close());
  s.session->sendReport({{own, sending}}, {});
  _clock->advanceMs(300);
  hold.open();
  bytes = s.next();
  SenderReportMessagePacket sr;
  ASSERT_GT(sr.parse(bytes.data(), bytes.size()), 0);
  const uint64_t sent = (uint64_t(sr.senderInfo.ntpMsw) << 32) | sr.senderInfo.ntpLsw;
  EXPECT_EQ(sent, taken + 300 * KZME::EngineConfig::kNtpUnitsPerMs);
  EXPECT_EQ(sr.senderInfo.rtpTimestamp, 90000u + 300 * 90);

  // The peer's answer, read 150 ms after our SR left and 100 ms after the
  // peer had it, handled 400 ms later: a round trip of 50 ms.
  _clock->advanceMs(150);
  ReceiverReportMessagePacket answer;
  answer.ssrc = remote;
  RTCPReportBlock block;
  block.ssrc = own;
  block.lastSr = static_cast<uint32_t>(sent >> 16);
  block.delaySinceLastSr = 100 * 65536 / 1000;
  answer.reportBlocks.push_back(block);
  bytes.clear();
  answer.serialize(bytes);
  ASSERT_TRUE(hold.close());
  s.fromPeer(bytes);
  ASSERT_TRUE(datagramWaits());
  _clock->advanceMs(400);
  hold.open();
  RtpStatisticsMap send;
  ASSERT_TRUE(recorder.waitForReport(
      [&](const RtpStatisticsMap& m, const RtpStatisticsMap&) { return m.count(own) && m.at(own).s_roundTripTime; },
      &send));
  EXPECT_NEAR(send.at(own).s_roundTripTime, 50u, 2);
  s.session->removeObserver(&recorder);
}

// ======================================================================
// The receive road

// Compound datagrams: each packet is handled in turn; unknown types are
// skipped by their length; a packet whose parser stops short of its
// declared length (a report with a profile extension, a sync map longer than
// its count) does not derail the walk; zeros are only counted.
// A peer counts the time it held our report at its own granularity: a hold
// reckoned a fraction of a ms above what our clock shows leaves a round
// trip just below 0, which is none (it read 65 535 ms); a hold below it
// leaves the rest.
TEST_F(RtcpSessionClockTest, AnAnswerThatOvercountsItsHoldLeavesNoRoundTrip) {
  SessionEventRecorder recorder;  // outlives the session
  RawPeerSession s;
  s.session->addObserver(&recorder);
  const uint32_t remote = 0x100, own = 0x200;
  s.session->sendReport({{own, sendingStream(5, 500, 90000, KZME::EngineConfig::getInstance().getNtpTime())}}, {});
  Bytes bytes = s.next();
  SenderReportMessagePacket sr;
  ASSERT_GT(sr.parse(bytes.data(), bytes.size()), 0);
  const uint64_t sent = (uint64_t(sr.senderInfo.ntpMsw) << 32) | sr.senderInfo.ntpLsw;
  _clock->advanceMs(20);
  struct Case {
    const char* name;
    uint32_t delaySinceLastSr;
    uint32_t roundTrip;
  } cases[] = {
      {"held 0.5 ms more than passed", 20 * 65536 / 1000 + 33, 0},
      {"held 10 of the 20 ms", 10 * 65536 / 1000, 10},
  };
  int reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverReportMessagePacket answer;
    answer.ssrc = remote;
    RTCPReportBlock block;
    block.ssrc = own;
    block.lastSr = static_cast<uint32_t>(sent >> 16);
    block.delaySinceLastSr = c.delaySinceLastSr;
    block.extendedHighestSeq = static_cast<uint32_t>(++reports);
    answer.reportBlocks.push_back(block);
    bytes.clear();
    answer.serialize(bytes);
    s.fromPeer(bytes);
    RtpStatisticsMap send;
    ASSERT_TRUE(recorder.waitForReport(
        [&](const RtpStatisticsMap& m, const RtpStatisticsMap&) {
          return m.count(own) && m.at(own).r_maxSeq == static_cast<uint32_t>(reports);
        },
        &send));
    EXPECT_NEAR(send.at(own).s_roundTripTime, c.roundTrip, 1);
  }
  s.session->removeObserver(&recorder);
}

TEST_F(RtcpSessionTest, CompoundWalk) {
  RawPeerSession s;
  SessionEventRecorder r;
  s.session->addObserver(&r);
  KZPLAT::LogCapture log;

  auto withExtension = [](Bytes packet, size_t extra) {
    packet.insert(packet.end(), extra, 0xEE);
    const uint16_t words = static_cast<uint16_t>(packet.size() / 4 - 1);
    packet[2] = static_cast<uint8_t>(words >> 8);
    packet[3] = static_cast<uint8_t>(words);
    return packet;
  };
  Bytes app = {0x80, 204, 0x00, 0x02, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  Bytes sdes;
  SourceDescriptionMessagePacket chunk;
  chunk.chunks.push_back({0x51, "peer"});
  chunk.serialize(sdes);
  TimeSyncFeedbackPacket syncMap;
  syncMap.timeSyncType = 2;
  syncMap.syncMap = {{1, 2}};
  Bytes longMap;
  syncMap.write(longMap);
  longMap = withExtension(longMap, 8);  // a second pair its count does not name
  ReceiverReportMessagePacket rr;
  rr.ssrc = 0x52;
  Bytes rrBytes;
  rr.serialize(rrBytes);

  struct Case {
    const char* what;
    std::vector<Bytes> packets;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"SR+SDES+APP+NACK", {srFrom(0x51, 5), sdes, app, nackBytes(0x51, 1)}, {"report", "report", "nack 81 1"}},
      {"SR with extension", {withExtension(srFrom(0x51, 6), 8), nackBytes(0x51, 2)}, {"report", "nack 81 2"}},
      {"RR with extension", {withExtension(rrBytes, 12), nackBytes(0x51, 3)}, {"report", "nack 81 3"}},
      {"long sync map", {longMap, nackBytes(0x51, 4)}, {"syncmap 0 0 1:2,", "nack 81 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = r.events().size();
    Bytes datagram;
    for (const Bytes& p : c.packets) datagram.insert(datagram.end(), p.begin(), p.end());
    s.fromPeerHandled(datagram);
    const std::vector<std::string> events = r.events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()), c.expected);
  }
  EXPECT_TRUE(log.contains("rtcp skip unsupported packet 204"));

  // Zeros are counted and ignored; a truncated packet stops the walk after
  // what came before it.
  const size_t before = r.events().size();
  s.fromPeerHandled(Bytes(16, 0));
  Bytes cut = nackBytes(0x51, 9);
  cut.resize(10);
  Bytes datagram = nackBytes(0x51, 8);
  datagram.insert(datagram.end(), cut.begin(), cut.end());
  s.fromPeerHandled(datagram);
  const std::vector<std::string> events = r.events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()), (std::vector<std::string>{"nack 81 8"}));
  EXPECT_TRUE(log.contains("rtcp handle recv packet fail"));

  // BYE removes the sender's entry.
  ByeMessagePacket bye;
  bye.ssrcs = {0x51};
  Bytes byeBytes;
  bye.serialize(byeBytes);
  s.fromPeerHandled(byeBytes);
  EXPECT_TRUE(log.contains("remove recv stata for ssrc=81"));
  s.session->removeObserver(&r);
}

// SRs naming ever new sources keep only the newest few of them besides the
// streams we receive, and the state of a received stream survives the flood.
TEST_F(RtcpSessionTest, SenderReportsOfUnknownSourcesAreBounded) {
  RawPeerSession s;
  SessionEventRecorder r;
  s.session->addObserver(&r);
  const uint32_t kept = 0x51;
  s.session->sendReport({}, {{kept, receivedStream(10, 0)}});
  s.fromPeerHandled(srFrom(kept, 0x0001234567890000ull));
  for (uint32_t round = 0; round < 4; ++round) {
    Bytes flood;
    for (uint32_t i = 0; i < 400; ++i) {
      const Bytes sr = srFrom(0x10000 + round * 1000 + i, 5);
      flood.insert(flood.end(), sr.begin(), sr.end());
    }
    s.fromPeerHandled(flood);
  }
  RtpStatisticsMap recv;
  ASSERT_TRUE(r.waitForReport([](const RtpStatisticsMap&, const RtpStatisticsMap&) { return true; }, nullptr, &recv));
  EXPECT_LE(recv.size(), 1 + RTCPSession::kMaxOtherSenders);
  ASSERT_EQ(recv.count(kept), 1u);
  EXPECT_EQ(recv.at(kept).s_ntpTimestamp, 0x0001234567890000ull);
  // The newest other sender is among the ones kept.
  EXPECT_EQ(recv.count(0x10000 + 3 * 1000 + 399), 1u);
  s.session->removeObserver(&r);
}

// An unknown packet is logged with its own bytes only, cut short, and a
// datagram of many of them gives one line, not one per packet.
TEST_F(RtcpSessionTest, UnknownPacketsAreLoggedShortAndRarely) {
  RawPeerSession s;
  KZPLAT::LogCapture log;
  Bytes datagram;
  for (int i = 0; i < 1000; ++i) datagram.insert(datagram.end(), {0x80, 204, 0x00, 0x00});
  Bytes big = {0x80, 204, 0x00, 0x3F};  // 256 bytes
  big.resize(256, 0xAB);
  datagram.insert(datagram.begin(), big.begin(), big.end());
  s.fromPeerHandled(datagram);
  const size_t lines = log.count("rtcp skip unsupported packet 204");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
  for (const auto& line : log.lines()) {
    if (line.text.find("rtcp skip unsupported packet") != std::string::npos) {
      EXPECT_LT(line.text.size(), 400u);
    }
  }
}

// Datagrams wait for the RTCP queue up to a bound; the rest are dropped
// (and said so) rather than kept for as long as the queue is busy.
TEST_F(RtcpSessionTest, QueuedDatagramsAreBounded) {
  RTCPSessionParam param;
  param.name = "bounded";
  param.channelIdEnabled = false;
  RTCPSession session(param, false);
  RtcpQueueHold hold;
  ASSERT_TRUE(hold.close());
  KZPLAT::LogCapture log;
  size_t taken = 0;
  for (int i = 0; i < 1000; ++i) {
    auto datagram = KZME::createSample(16);
    datagram->setUsedSize(16);
    std::memset(datagram->getData(), 0, 16);
    taken += session.onDataReady(datagram, "127.0.0.1", 5000, KZPLAT::Nullable<uint16_t>()) ? 1 : 0;
  }
  EXPECT_EQ(taken, RTCPSession::kMaxQueuedDatagrams);
  hold.open();
  drainRtcpQueue();
  EXPECT_EQ(session.getRecvPacketCount(), RTCPSession::kMaxQueuedDatagrams);
  EXPECT_TRUE(log.contains("datagrams dropped"));
  // Room again once the queue moved on.
  auto datagram = KZME::createSample(16);
  datagram->setUsedSize(16);
  std::memset(datagram->getData(), 0, 16);
  EXPECT_TRUE(session.onDataReady(datagram, "127.0.0.1", 5000, KZPLAT::Nullable<uint16_t>()));
  drainRtcpQueue();
}

// The authentication tag: off, matching, or mismatched (the datagram is
// dropped whole, after being counted).
TEST_F(RtcpSessionTest, Tags) {
  struct Case {
    Bytes tx, rx;
    bool delivered;
  };
  const Bytes k1 = {1, 2, 3, 4}, k2 = {9, 9, 9};
  const Case cases[] = {{{}, {}, true}, {k1, k1, true}, {k1, k2, false}, {{}, k1, false}, {k1, {}, true}};
  uint16_t seq = 0;
  for (const Case& c : cases) {
    SessionPair pair([&](RTCPSessionParam& a, RTCPSessionParam& b) {
      a.txToken = c.tx;
      b.rxToken = c.rx;
    });
    KZPLAT::LogCapture log;
    ++seq;
    pair.a->sendNACKFeedback(3, {seq});
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return pair.b->getRecvPacketCount() == 1; }));
    drainRtcpQueue();
    const std::vector<std::string> events = pair.rb.events();
    const bool gotNack = !events.empty() && events[0] == "nack 3 " + std::to_string(seq);
    if (c.tx.size() && c.rx.empty()) {
      // Read without a key the tag is 4 stray bytes behind the NACK, which
      // the walk refuses after handling the NACK.
      EXPECT_TRUE(gotNack);
    } else {
      EXPECT_EQ(gotNack, c.delivered);
      EXPECT_EQ(log.contains("rtcp auth fail"), !c.delivered);
    }
  }
}

// Multiplex ids: with multiplexing on, only datagrams that carry our local
// channel id get through.
TEST_F(RtcpSessionTest, MultiplexIds) {
  SessionPair pair([](RTCPSessionParam& a, RTCPSessionParam& b) {
    a.channelIdEnabled = b.channelIdEnabled = true;
    a.remoteChannelId = 7;
    b.localChannelId = 8;
  });
  pair.a->sendNACKFeedback(1, {1});  // id 7: dropped
  pair.paramA.remoteChannelId = 8;
  pair.a->update(pair.paramA);
  pair.a->sendNACKFeedback(1, {2});
  ASSERT_TRUE(pair.rb.waitFor("nack 1 2"));
  EXPECT_EQ(pair.rb.events(), (std::vector<std::string>{"nack 1 2"}));
  EXPECT_EQ(pair.b->getRecvPacketCount(), 1u);

  // A datagram with no trailer at all.
  RawPeer peer;
  peer.sendTo(nackBytes(1, 3), pair.pb);
  pair.a->sendNACKFeedback(1, {4});
  ASSERT_TRUE(pair.rb.waitFor("nack 1 4"));
  EXPECT_EQ(pair.rb.events(), (std::vector<std::string>{"nack 1 2", "nack 1 4"}));
}

// NAT learning: the first datagram teaches its source (also when it is the
// configured remote); later a new address with the same port, or a new port
// on the same address, changes nothing; a change of both re-targets.
TEST_F(RtcpSessionTest, NatLearning) {
  RawPeer configured("127.0.0.1");
  RTCPSessionParam param = loopbackParam(KZPLAT::test::freeUdpPort(), configured.port());
  param.natEnabled = true;
  auto session = createRTCPSession(param, true);
  KZPLAT::LogCapture log;
  auto sendFrom = [&](const RawPeer& peer) {
    const uint64_t before = session->getRecvPacketCount();
    peer.sendTo(Bytes(16, 0), static_cast<uint16_t>(param.localPort));
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return session->getRecvPacketCount() > before; }));
    drainRtcpQueue();
  };
  auto nextNackReaches = [&](const RawPeer& peer) {
    session->sendNACKFeedback(1, {1});
    Bytes bytes;
    return peer.receive(&bytes, 2000) && bytes == nackBytes(1, 1);
  };

  sendFrom(configured);
  EXPECT_EQ(log.count("udpate NAT"), 1u);
  RawPeer learned("127.0.0.2");
  sendFrom(learned);
  EXPECT_EQ(log.count("udpate NAT"), 2u);
  EXPECT_TRUE(nextNackReaches(learned));

  RawPeer samePort("127.0.0.3", learned.port());
  sendFrom(samePort);
  RawPeer sameAddress("127.0.0.2");
  sendFrom(sameAddress);
  EXPECT_EQ(log.count("udpate NAT"), 2u);
  EXPECT_TRUE(nextNackReaches(learned));

  // The learned address survives an update with the configured one.
  session->update(param);
  EXPECT_TRUE(nextNackReaches(learned));
}

// ======================================================================
// Sockets

// TCP and back: a session moved to TCP connects to the peer's port, sends
// and receives framed RTCP there, and once back on UDP reaches its UDP peer
// again.
TEST_F(RtcpSessionTest, UdpTcpUdp) {
  SessionPair pair;
  auto& a = pair.a;
  SessionEventRecorder& ra = pair.ra;
  SessionEventRecorder& rb = pair.rb;
  const uint16_t pb = pair.pb;
  a->sendNACKFeedback(1, {6});
  ASSERT_TRUE(rb.waitFor("nack 1 6"));

  // A TCP listener on the same port number as b's UDP socket.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = loopbackAddress("127.0.0.1", pb);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Another test running beside this one holds that TCP port number.
    ::close(listener);
    GTEST_SKIP() << "TCP port " << pb << " is taken";
  }
  ASSERT_EQ(::listen(listener, 1), 0);

  a->setUseTcp(true);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  const int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  a->sendNACKFeedback(1, {7});
  uint8_t frame[256];
  size_t got = 0;
  const Bytes nack7 = nackBytes(1, 7);
  while (got < 2 + nack7.size()) {
    pollfd c{conn, POLLIN, 0};
    ASSERT_EQ(::poll(&c, 1, 10000), 1);
    const ssize_t n = ::recv(conn, frame + got, sizeof frame - got, 0);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(readU16BE(frame, 0), nack7.size());
  EXPECT_EQ(Bytes(frame + 2, frame + 2 + nack7.size()), nack7);
  // ... and what comes back on the connection reaches a's observer.
  Bytes back = nackBytes(1, 8);
  back.insert(back.begin(), {0, static_cast<uint8_t>(back.size())});
  ASSERT_EQ(::send(conn, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(ra.waitFor("nack 1 8"));

  a->setUseTcp(false);
  a->sendNACKFeedback(1, {9});
  EXPECT_TRUE(rb.waitFor("nack 1 9"));
  ::close(conn);
  ::close(listener);
}

// A shared socket belongs to its owner: moving to TCP keeps it, and the
// session goes on sending through it.
TEST_F(RtcpSessionTest, ExternalSocketStaysWithItsOwner) {
  RawPeer peer;
  KZPLAT::RTCSocketParam socketParam;
  socketParam.localIP = "127.0.0.1";
  socketParam.localPort = KZPLAT::test::freeUdpPort();
  auto& factory = KZPLAT::RTCSocket::RTCSocketFactory::getInstance();
  KZPLAT::RTCSocket::RTCSocket* socket = factory.makeSocket(socketParam);
  ASSERT_NE(socket, nullptr);
  socket->setRemote("127.0.0.1", peer.port());
  {
    RTCPSessionParam param = loopbackParam(0, 0);
    param.localAddr.clear();
    param.externalSocket = socket;
    auto session = createRTCPSession(param, true);
    session->setUseTcp(true);
    session->sendNACKFeedback(1, {1});
    Bytes bytes;
    ASSERT_TRUE(peer.receive(&bytes));
    EXPECT_EQ(bytes, nackBytes(1, 1));
    EXPECT_EQ(socket->getRefCount(), 1);
  }
  EXPECT_EQ(socket->getReceiverCount(), 0u);
  factory.deleteSocket(socket);
}

// With the network simulator on, the session receives through it, and
// leaves it when it goes.
TEST_F(RtcpSessionTest, ReceivesThroughTheNetworkSimulator) {
  NetSimulator& simulator = NetSimulator::receiveSide();
  simulator.configure(0, 0, 0, 0, 0);
  simulator.setMode(true);
  {
    RawPeerSession s;
    SessionEventRecorder r;
    s.session->addObserver(&r);
    EXPECT_EQ(simulator.getReceiverCount(), 1u);
    EXPECT_NE(simulator.getSocket(), nullptr);
    s.fromPeer(nackBytes(1, 1));
    EXPECT_TRUE(r.waitFor("nack 1 1"));
    s.session->removeObserver(&r);
  }
  EXPECT_EQ(simulator.getReceiverCount(), 0u);
  EXPECT_EQ(simulator.getSocket(), nullptr);
  simulator.setMode(false);
}

// ======================================================================
// Proxy and observers

class Counting : public IRTCPSessionObserver {
 public:
  void onNACKReceived(IRTCPSession*, uint32_t, const std::vector<uint16_t>&) override {
    ++events;
    if (removed.load()) ++late;
  }
  std::atomic<int> events{0};
  std::atomic<int> late{0};
  std::atomic<bool> removed{false};
};

// Added twice and removed once leaves no registration; a null observer is
// refused; nothing reaches an observer once removeObserver has returned,
// however fast datagrams arrive.
TEST_F(RtcpSessionTest, RemoveObserverIsFinal) {
  RawPeerSession s;
  Counting twice, flood;
  SessionEventRecorder marker;
  s.session->addObserver(&twice);
  s.session->addObserver(&twice);
  s.session->removeObserver(&twice);
  s.session->addObserver(nullptr);
  s.session->addObserver(&marker);
  s.session->addObserver(&flood);
  s.fromPeer(nackBytes(1, 1));
  ASSERT_TRUE(marker.waitFor("nack 1 1"));
  EXPECT_EQ(twice.events.load(), 0);

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const Bytes nack = nackBytes(1, 2);
    const uint64_t base = s.session->getRecvPacketCount();
    uint64_t sent = 0;
    while (!stop.load()) {
      s.fromPeer(nack);
      ++sent;
      // A few datagrams in flight at any time, never a backlog.
      KZPLAT::test::waitUntil([&] { return stop.load() || s.session->getRecvPacketCount() + 8 >= base + sent; },
                              std::chrono::seconds(1));
    }
  });
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return flood.events.load() > 20; }));
  s.session->removeObserver(&flood);
  flood.removed = true;
  const uint64_t handled = s.session->getRecvPacketCount();
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return s.session->getRecvPacketCount() > handled + 50; }));
  stop = true;
  sender.join();
  drainRtcpQueue();
  EXPECT_EQ(flood.late.load(), 0);
  s.session->removeObserver(&marker);
}

// Observers that change the list from inside an event: one removed
// meanwhile hears nothing more, one added hears the next event.
TEST_F(RtcpSessionTest, ObserversChangeTheListInsideAnEvent) {
  RawPeerSession s;
  struct Editor : SessionEventRecorder {
    IRTCPSessionObserver* remove = nullptr;
    IRTCPSessionObserver* add = nullptr;
    void onNACKReceived(IRTCPSession* session, uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
      if (remove) session->removeObserver(remove);
      if (add) session->addObserver(add);
      remove = add = nullptr;
      SessionEventRecorder::onNACKReceived(session, ssrc, seqs);
    }
  } editor;
  SessionEventRecorder removed, added;
  editor.remove = &removed;
  editor.add = &added;
  s.session->addObserver(&editor);
  s.session->addObserver(&removed);
  s.fromPeerHandled(nackBytes(1, 1));
  s.fromPeerHandled(nackBytes(1, 2));
  EXPECT_EQ(editor.events(), (std::vector<std::string>{"nack 1 1", "nack 1 2"}));
  EXPECT_TRUE(removed.events().empty());
  EXPECT_EQ(added.events(), (std::vector<std::string>{"nack 1 2"}));
  s.session->removeObserver(&editor);
  s.session->removeObserver(&added);
}

// Sessions made and destroyed while datagrams pour into their port: no
// delivery, task or timer outlives its session.
TEST_F(RtcpSessionTest, DestructionWhileDatagramsFlow) {
  RawPeer peer;
  const uint16_t port = KZPLAT::test::freeUdpPort();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const Bytes nack = nackBytes(1, 1);
    while (!stop.load()) peer.sendTo(nack, port);
  });
  for (int round = 0; round < 20; ++round) {
    Counting observer;
    auto session = createRTCPSession(loopbackParam(port, peer.port()), true);
    session->addObserver(&observer);
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return session->getRecvPacketCount() > 0; }));
    session->sendNACKFeedback(1, {1});
    session->sendReport({{1, sendingStream(1, 1, 1, 1)}}, {});
    session.reset();
  }
  stop = true;
  sender.join();
  drainRtcpQueue();
}

// The statistics line every 2000 ms, and none once the session is gone.
TEST_F(RtcpSessionClockTest, StatisticsLine) {
  KZPLAT::LogCapture log;
  RawPeerSession s;
  s.session->sendNACKFeedback(1, {1});
  s.next();
  advance(2000);
  EXPECT_EQ(log.count("RTCP send:rr=0,sr=0,nack=1,"), 1u);
  advance(2000);
  EXPECT_EQ(log.count("RTCP send:rr=0,sr=0,nack=0,"), 1u);
  s.session.reset();
  advance(2000);
  advance(2000);
  EXPECT_EQ(log.count("RTCP send:"), 2u);
}

// ======================================================================
// Real peer and dissector

// ffmpeg's RTP muxer reports on the port above its RTP port: its SR and
// SDES arrive as a report with its SSRC, CNAME and counts, and its closing
// BYE (sent only when asked for) removes the entry.
TEST_F(RtcpSessionTest, FfmpegSenderReports) {
  if (KZPLAT::test::commandOutput("command -v ffmpeg").empty()) KZPLAT_TEST_MISSING_TOOL("ffmpeg is not installed");
  // An even RTP port whose RTCP port above it is free.
  RawPeer rtp;
  uint16_t rtpPort = rtp.port();
  std::optional<RawPeer> evenRtp;
  if (rtpPort % 2) {
    rtpPort = static_cast<uint16_t>(KZPLAT::test::freeUdpPort() & ~1u);
    evenRtp.emplace("127.0.0.1", rtpPort);
  }
  RTCPSessionParam param = loopbackParam(static_cast<uint16_t>(rtpPort + 1), 0);
  param.remoteAddr.clear();
  auto session = createRTCPSession(param, true);
  SessionEventRecorder r;
  session->addObserver(&r);
  KZPLAT::LogCapture log;

  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i testsrc2=size=160x120:rate=25 -t 3 "
      "-c:v libx264 -rtpflags send_bye -f rtp -ssrc 4660 -cname peer rtp://127.0.0.1:" + std::to_string(rtpPort) + " >/dev/null 2>&1";
  ASSERT_EQ(KZPLAT::test::runCommand(command), 0);
  ASSERT_TRUE(log.waitFor("remove recv stata for ssrc=4660"));
  RtpStatisticsMap recv;
  EXPECT_TRUE(r.waitForReport(
      [](const RtpStatisticsMap&, const RtpStatisticsMap& m) {
        return m.count(4660) && m.at(4660).cname == "peer" && m.at(4660).s_packets > 0;
      },
      nullptr, &recv));
  if (recv.count(4660)) {
    EXPECT_GT(recv.at(4660).s_bytes, recv.at(4660).s_packets);
  }
  session->removeObserver(&r);
}

// The session's dumps of a loopback exchange are the packets sent, as an
// independent dissector reads them.
TEST_F(RtcpSessionTest, DumpsReadByTshark) {
  if (KZPLAT::test::commandOutput("command -v tshark").empty()) KZPLAT_TEST_MISSING_TOOL("tshark is not installed");
  KZPLAT::test::TempDir folder("rtcpdump");
  ASSERT_TRUE(folder.ok());
  KZME::EngineConfig::getInstance().setMediaDebugFolder(folder.path());
  KZME::DataDumper* dumper = KZME::DataDumper::getInstance(KZME::DumperSide_Vesk);
  dumper->setMediaDumpEnabled(true);
  struct Mark {
    void pass() {}
  } mark;
  dumper->setDataDump((1u << KZME::DumpType_RtcpIn) | (1u << KZME::DumpType_RtcpOut));
  dumper->postAndWait("&Mark::pass", false, &mark, &Mark::pass);  // the mask is set on the dumper's queue

  uint16_t pb = 0;
  {
    SessionPair pair;
    pb = pair.pb;
    pair.a->sendReport({{0xAA, sendingStream(1, 2, 3, 4)}}, {});
    pair.a->sendNACKFeedback(0xBB, {1, 2});
    pair.a->sendFIRFeedback({0xCC});
    ASSERT_TRUE(pair.rb.waitFor("fir 204"));
    // 40 received streams: the SR with 31 blocks, an RR with the other 9.
    pair.b->sendReport({{0xB1, sendingStream(1, 2, 3, 4)}}, {});
    ASSERT_TRUE(pair.ra.waitForReport([](const RtpStatisticsMap&, const RtpStatisticsMap& recv) {
      return recv.count(0xB1) == 1;
    }));
    RtpStatisticsMap received;
    for (uint32_t i = 0; i < 40; ++i) received[0xB1 + i] = receivedStream(10, 0);
    pair.a->sendReport({{0xAA, sendingStream(5, 6, 7, 8)}}, received);
    ASSERT_TRUE(pair.rb.waitForReport([](const RtpStatisticsMap&, const RtpStatisticsMap& recv) {
      return recv.count(0xAA) == 1 && recv.at(0xAA).s_packets == 5;
    }));
  }
  dumper->setDataDump(0);
  dumper->requestCloseDumpFiles();
  dumper->postAndWait("&Mark::pass", false, &mark, &Mark::pass);
  KZME::EngineConfig::getInstance().setMediaDebugFolder("");

  auto read = [&](const std::string& file, uint16_t port) {
    const std::string command = "tshark -n -d udp.port==" + std::to_string(port) + ",rtcp -r " + folder.file(file) +
                                " -T fields -E separator=' ' -e udp.dstport -e rtcp.pt -e rtcp.rtpfb.fmt "
                                "-e rtcp.psfb.fmt -e rtcp.senderssrc -e rtcp.rc 2>/dev/null";
    return KZPLAT::test::commandOutput(command);
  };
  // Sent: the SR (+SDES) and the feedback of a; received by b: the same.
  const std::string sent = read("media.rtcp.out.pcap", pb);
  const std::string received = read("media.rtcp.in.pcap", pb);
  const std::string pbText = std::to_string(pb);
  EXPECT_NE(sent.find(pbText + " 200,202   0x000000aa"), std::string::npos) << sent;
  EXPECT_NE(sent.find(pbText + " 205 1 "), std::string::npos) << sent;
  EXPECT_NE(sent.find(pbText + " 206  4 "), std::string::npos) << sent;
  EXPECT_NE(received.find(pbText + " 200,202   0x000000aa"), std::string::npos) << received;
  EXPECT_NE(received.find(pbText + " 205 1 "), std::string::npos) << received;
  EXPECT_NE(received.find(pbText + " 206  4 "), std::string::npos) << received;
  EXPECT_NE(sent.find(pbText + " 200,201,202   0x000000aa,0x000000aa 31,9"), std::string::npos) << sent;
  EXPECT_NE(received.find(pbText + " 200,201,202   0x000000aa,0x000000aa 31,9"), std::string::npos) << received;
}

}  // namespace
