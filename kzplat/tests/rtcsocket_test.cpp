/*
 * Exercises the media socket layer over real loopback UDP and TCP sockets, plus the two byte-level
 * helpers beneath it: the four-byte multiplex trailer and the two-byte length framing used on TCP.
 * In most of the socket tests an RTCSocketFactory makes the sockets and its thread reads them, so
 * a test sends from its own thread, polls with waitUntil until a receiver's atomic counter reaches
 * the expected number, and only then checks the recorded deliveries. Receivers are locals declared
 * after the factory and so are destroyed before it, which is why the tests remove them before they
 * end. Two tests build a socket directly, without a factory, to drive delivery or sending by hand.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/MediaSource.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/SharedPool.h"
#include "kzplat/src/TCPClientSock.h"
#include "kzplat/src/TCPServerSock.h"
#include "kzplat/src/UDPSocket.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using KZPLAT::Nullable;
using KZPLAT::Sample;
using KZPLAT::RTCSocket::RTCSocketFactory;
using KZPLAT::RTCSocket::RtpBufferParam;
using KZPLAT::test::waitUntil;
using RtcBytes = std::vector<uint8_t>;
using RtcSamplePtr = std::shared_ptr<Sample>;

// What a receiver saw of one delivery.
struct RtcSeen {
  RtcBytes bytes;
  // ip, port and id are the arguments of the delivery call, while the param fields below come from
  // the RtpBufferParam attached to the sample. Keeping both lets a test check that the two routes
  // agree. The param fields keep these defaults when the sample carries no such parameter.
  std::string ip;
  uint16_t port = 0;
  Nullable<uint16_t> id;
  std::string paramIp;
  uint16_t paramPort = 0;
  uint16_t paramId = 0;
  uint64_t recvTime = 0;
  uint32_t headroom = 0;
};

// Records every delivery; the Sample itself is let go at once, as a real
// receiver that copies into its own queue would.
class RtcCollector : public KZPLAT::DataReceiver<RtcSamplePtr> {
 public:
  // Runs on the delivering thread. The bytes have to be copied here because the record outlives
  // the sample reference, and the copy is made before the lock is taken so that a reader of seen()
  // is held up only for the push.
  bool onDataReady(const RtcSamplePtr& sample, const std::string& ip, uint16_t port,
                   const Nullable<uint16_t>& id) override {
    RtcSeen seen;
    seen.bytes.assign(sample->getData(), sample->getData() + sample->getUsedSize());
    seen.ip = ip;
    seen.port = port;
    seen.id = id;
    if (auto* param = sample->getParam<RtpBufferParam>()) {
      seen.paramIp = param->getSenderIp();
      seen.paramPort = param->senderPort;
      seen.paramId = param->multiplexId;
      seen.recvTime = param->recvTime;
    }
    seen.headroom = sample->getOffsetSize();
    std::lock_guard<std::mutex> lock(_mutex);
    _seen.push_back(std::move(seen));
    // Stored after the push and still under the lock, so a test that sees count() reach n and then
    // calls seen() finds at least n complete entries.
    _count.store(_seen.size());
    return true;
  }
  // Takes no lock, so waitUntil can poll it often without slowing the delivering thread.
  size_t count() const { return _count.load(); }
  // Returns a copy made under the lock, so the test can index it freely while further deliveries
  // are still being appended.
  std::vector<RtcSeen> seen() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _seen;
  }

 private:
  std::mutex _mutex;
  std::vector<RtcSeen> _seen;
  std::atomic<size_t> _count{0};
};

// Byte i is seed + 7 * i, cut to eight bits: seed 1 gives 1, 8, 15 and so on. The same length and
// seed give the same bytes again, so a test can rebuild the expected payload instead of keeping
// it.
RtcBytes rtcPayload(size_t length, uint8_t seed) {
  RtcBytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Takes its input by value and returns it four bytes longer. The trailer is built in a separate
// array first, because the insert may move the vector's storage and the trailer is computed from
// the bytes that stand there.
RtcBytes rtcWithTrailer(RtcBytes bytes, uint16_t id) {
  uint8_t trailer[4];
  KZPLAT::RTCSocket::writeMultiplexTrailer(bytes.data(), static_cast<uint32_t>(bytes.size()), id, trailer);
  bytes.insert(bytes.end(), trailer, trailer + 4);
  return bytes;
}

// Puts the payload length in front as two bytes, high byte first: 300 bytes start with 01 2C. The
// field holds at most 65535, so a longer payload would get a wrong length.
RtcBytes rtcFrame(const RtcBytes& payload) {
  // Sized once: growing a two-byte vector by the payload made g++ -O3 see a
  // copy past its first buffer.
  RtcBytes frame(2 + payload.size());
  frame[0] = static_cast<uint8_t>(payload.size() >> 8);
  frame[1] = static_cast<uint8_t>(payload.size() & 0xFF);
  std::copy(payload.begin(), payload.end(), frame.begin() + 2);
  return frame;
}

// Leaves remoteIP and remotePort as RTCSocketParam sets them; tests that need a fixed peer fill
// them in afterwards. Protocol 0 is used here for UDP sockets and 1 for TCP ones.
KZPLAT::RTCSocketParam rtcParam(const std::string& ip, int32_t port, bool multiplexed, int32_t protocol = 0) {
  KZPLAT::RTCSocketParam param;
  param.localIP = ip;
  param.localPort = port;
  param.recvWithMultipexId = multiplexed;
  param.protocol = protocol;
  return param;
}

// A loopback UDP port that was free a moment ago.
int32_t rtcFreeUdpPort() {
  KZPLAT::UDPSocket probe;
  // Port 0 lets the system choose. EXPECT is used because a gtest ASSERT can only return from a
  // void function, and this one returns the port.
  EXPECT_TRUE(probe.open("127.0.0.1", 0));
  return probe.getLocalPort();
}

// The ASSERT inside leaves only this helper, so after a failed send the caller carries on and
// normally fails at its next wait.
void rtcSendRaw(KZPLAT::UDPSocket& sender, const std::string& ip, int32_t port, const RtcBytes& bytes) {
  uint32_t sent = 0;
  // An empty vector may give a null data pointer. This byte supplies a valid address for a
  // datagram of length zero and is itself never sent.
  static const uint8_t kEmpty = 0;
  ASSERT_TRUE(sender.sendTo(ip, static_cast<uint16_t>(port), bytes.empty() ? &kEmpty : bytes.data(),
                            static_cast<uint32_t>(bytes.size()), &sent));
}

}  // namespace

// Received data comes from the pool, as in the product.
class RtcSocketTest : public ::testing::Test {
 protected:
  // The pool switch is not tied to one test object, so TearDown turns it off again for the tests
  // that do not use this fixture, such as the trailer and splitter tests.
  void SetUp() override { KZPLAT::setSamplePoolEnabled(true); }
  void TearDown() override { KZPLAT::setSamplePoolEnabled(false); }
};

// Checks the trailer functions first on plain byte arrays and then on a Sample, where the used
// size has to change along with the bytes.
TEST(RtcTrailer, CheckTagStripAndAppend) {
  EXPECT_EQ(KZPLAT::RTCSocket::multiplexCheckTag(0x1234, 1), 0xEDCA);

  // A 6-byte datagram whose last four bytes pass the check as written: the
  // check needs bytes 2..3 apart from the trailer, so it must not be cut.
  RtcBytes sixPassing{0x80, 0x60, 0x12, 0x34, 0x00, 0x00};
  // Searches for the id whose tag over 0x1234 is 0x1234 itself, so that bytes 2..3 serve both as
  // input to the check and as the stored tag. The counter is 32 bits wide because a 16-bit one
  // could never exceed 0xFFFF and the loop might not end.
  for (uint32_t m = 0; m <= 0xFFFF; ++m) {
    if (KZPLAT::RTCSocket::multiplexCheckTag(0x1234, static_cast<uint16_t>(m)) == 0x1234) {
      sixPassing[4] = static_cast<uint8_t>(m >> 8);
      sixPassing[5] = static_cast<uint8_t>(m & 0xFF);
      break;
    }
  }
  RtcBytes wrongTag = rtcWithTrailer(rtcPayload(6, 1), 7);
  // The payload is 6 bytes, so bytes 6..7 are the tag and 8..9 the id. Flipping one tag bit must
  // leave all 10 bytes in place and report no id.
  wrongTag[6] ^= 0x01;

  const struct {
    const char* name;
    RtcBytes bytes;
    uint32_t length;
    int id;  // -1: none
  } cases[] = {
      {"right id", rtcWithTrailer(rtcPayload(6, 1), 7), 6, 7},
      {"id 0", rtcWithTrailer(rtcPayload(20, 2), 0), 20, 0},
      {"wrong tag", wrongTag, 10, -1},
      {"empty", RtcBytes{}, 0, -1},
      {"one byte", RtcBytes{0x80}, 1, -1},
      {"six bytes", sixPassing, 6, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts out holding a value, so the cases without a trailer prove that the function clears
    // the id and does not merely leave it alone.
    Nullable<uint16_t> id(99);
    EXPECT_EQ(KZPLAT::RTCSocket::stripMultiplexTrailer(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &id),
              c.length);
    EXPECT_EQ(id.isEmpty(), c.id < 0);
    if (c.id >= 0) {
      EXPECT_EQ(id.value(), c.id);
    }
  }

  // On a Sample: the example datagram start gets ED CA 00 01, and stripping
  // gives the used size back.
  Sample sample(64, 0, 0);
  const uint8_t head[] = {0x80, 0x60, 0x12, 0x34};
  ASSERT_TRUE(sample.writeData(head, 4));
  // The trailer is the tag followed by the id, both high byte first. For bytes 2..3 of 0x1234 and
  // id 1 the tag is 0xEDCA, the value checked at the top of this test.
  ASSERT_TRUE(KZPLAT::RTCSocket::appendMultiplexTrailer(sample, 1));
  ASSERT_EQ(sample.getUsedSize(), 8u);
  EXPECT_EQ(RtcBytes(sample.getData() + 4, sample.getData() + 8), (RtcBytes{0xED, 0xCA, 0x00, 0x01}));
  const Nullable<uint16_t> id = KZPLAT::RTCSocket::stripMultiplexTrailer(sample);
  ASSERT_FALSE(id.isEmpty());
  EXPECT_EQ(id.value(), 1);
  EXPECT_EQ(sample.getUsedSize(), 4u);
  // The trailer was written behind the payload, so this confirms that neither appending nor
  // stripping ran past the sample's buffer into its check word.
  EXPECT_TRUE(sample.isCheckWordIntact());

  // Three bytes do not fill bytes 2..3, which the tag is computed from, so the append must refuse
  // and leave the sample as it was.
  Sample tooShort(64, 0, 0);
  ASSERT_TRUE(tooShort.writeData(head, 3));
  EXPECT_FALSE(KZPLAT::RTCSocket::appendMultiplexTrailer(tooShort, 1));
  EXPECT_EQ(tooShort.getUsedSize(), 3u);
}

TEST(RtcTcpFrames, SplitterDeliversWholeFramesInOrder) {
  // Framed, these take 7, 2, 302 and 3 bytes, 314 in all, so the frames start at offsets 0, 7, 9
  // and 311. The empty payload is there because it must still produce a callback, with length
  // zero.
  const std::vector<RtcBytes> frames = {rtcPayload(5, 1), RtcBytes{}, rtcPayload(300, 3), rtcPayload(1, 4)};
  RtcBytes stream;
  for (const RtcBytes& f : frames) {
    const RtcBytes framed = rtcFrame(f);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  // Chunk boundaries, as offsets into the stream.
  const struct {
    const char* name;
    std::vector<size_t> cuts;
  } cases[] = {
      {"all in one read", {}},
      {"after a length byte", {1}},
      {"between frames and inside the long payload", {7, 9, 100, 200}},
      {"inside the second length field", {7, 8}},
      {"every byte", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> cuts = c.cuts;
    // This case is recognised by its name, since its cuts depend on the stream length: it gets 1
    // to 313, and the end is added below as for the other cases.
    if (std::string(c.name) == "every byte") {
      for (size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
    }
    // The end of the stream is the last cut in each case, so the loop below feeds every byte
    // exactly once. A case without cuts becomes one single read.
    cuts.push_back(stream.size());
    std::vector<RtcBytes> got;
    // Carries the unfinished part of a frame from one call to the next. It belongs to the caller,
    // one per stream, and must be the same object for each chunk.
    RtcBytes pending;
    size_t from = 0;
    for (size_t cut : cuts) {
      KZPLAT::RTCSocket::splitTcpFrames(pending, stream.data() + from, cut - from,
                                        [&](const uint8_t* p, uint32_t n) { got.emplace_back(p, p + n); });
      from = cut;
    }
    EXPECT_EQ(got, frames);
    EXPECT_TRUE(pending.empty());
  }

  // A stream that stops inside a frame keeps the frame's bytes for later.
  RtcBytes pending;
  size_t calls = 0;
  // Twelve bytes hold the first two frames (7 + 2) and three bytes of the third: its length field
  // and one payload byte. Those three must stay in pending, length field included, so that the
  // next call can resume.
  KZPLAT::RTCSocket::splitTcpFrames(pending, stream.data(), 12, [&](const uint8_t*, uint32_t) { ++calls; });
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(pending, RtcBytes(stream.begin() + 9, stream.begin() + 12));
}

TEST_F(RtcSocketTest, SocketsAreSharedByAddressAndReferenceCounted) {
  RTCSocketFactory factory;
  // A definite port is needed here, because two requests can only share a socket when both name
  // the same address and port.
  const int32_t port = rtcFreeUdpPort();
  auto* first = factory.makeSocket(rtcParam("127.0.0.1", port, false));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getLocalPort(), port);
  auto* second = factory.makeSocket(rtcParam("127.0.0.1", port, false));
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->getRefCount(), 2);
  EXPECT_EQ(factory.getSocketCount(), 1u);
  // Drops the count from 2 to 1, so the object stays alive and the pointer may still be used. Each
  // successful makeSocket needs its own deleteSocket, and the last one removes the socket.
  factory.deleteSocket(first);
  EXPECT_EQ(factory.getSocketCount(), 1u);
  EXPECT_EQ(second->getRefCount(), 1);
  factory.deleteSocket(second);
  EXPECT_EQ(factory.getSocketCount(), 0u);

  // Port 0 and an empty address are never shared.
  auto* anyA = factory.makeSocket(rtcParam("127.0.0.1", 0, false));
  auto* anyB = factory.makeSocket(rtcParam("127.0.0.1", 0, false));
  ASSERT_NE(anyA, nullptr);
  ASSERT_NE(anyB, nullptr);
  EXPECT_NE(anyA, anyB);
  EXPECT_NE(anyA->getLocalPort(), 0);
  EXPECT_NE(anyB->getLocalPort(), 0);
  factory.deleteSocket(anyA);
  factory.deleteSocket(anyB);

  // A protocol other than 0 or 1 gives a null pointer, not a socket of some default kind.
  EXPECT_EQ(factory.makeSocket(rtcParam("127.0.0.1", 0, false, 2)), nullptr);

  // A port that is taken: three more tries, then the socket with port 0.
  KZPLAT::UDPSocket holder;
  ASSERT_TRUE(holder.open("127.0.0.1", 0));
  {
    KZPLAT::LogCapture capture;
    auto* unbound = factory.makeSocket(rtcParam("127.0.0.1", holder.getLocalPort(), false));
    ASSERT_NE(unbound, nullptr);
    EXPECT_EQ(unbound->getLocalPort(), 0);
    // The first try and three more construct four sockets. Three are destroyed and the fourth is
    // kept with local port 0. The counts are read before deleteSocket, because ending the fourth
    // socket would change the second one.
    EXPECT_EQ(capture.count("RTCSocket : "), 4u);
    EXPECT_EQ(capture.count("~RTCSocket  "), 3u);
    factory.deleteSocket(unbound);
  }
  EXPECT_EQ(factory.getSocketCount(), 0u);
}

TEST_F(RtcSocketTest, DatagramsArriveAsSamplesWithTheTrailerStripped) {
  RTCSocketFactory factory;
  auto* muxed = factory.makeSocket(rtcParam("127.0.0.1", 0, true));
  auto* plain = factory.makeSocket(rtcParam("127.0.0.1", 0, false));
  auto* plain6 = factory.makeSocket(rtcParam("::1", 0, false));
  ASSERT_TRUE(muxed && plain && plain6);
  RtcCollector onMuxed, onPlain, onPlain6;
  muxed->addReceiver(&onMuxed);
  plain->addReceiver(&onPlain);
  plain6->addReceiver(&onPlain6);

  KZPLAT::UDPSocket sender;
  ASSERT_TRUE(sender.open("127.0.0.1", 0));
  KZPLAT::UDPSocket sender6;
  ASSERT_TRUE(sender6.open("::1", 0));
  const RtcBytes tagged = rtcWithTrailer(rtcPayload(6, 1), 7);
  RtcBytes badTag = tagged;
  // Byte 7 is the low byte of the tag, so the trailer no longer matches. The datagram must then
  // arrive with all ten bytes and no id.
  badTag[7] ^= 0x40;
  const uint64_t before = KZPLAT::currentTimeMs();

  // Of these four, the tagged one arrives stripped and the bad tag arrives whole, while the
  // four-byte and the empty datagram are dropped. That gives the two deliveries and two drops
  // waited for below.
  for (const RtcBytes& bytes : {tagged, badTag, RtcBytes{1, 2, 3, 4}, RtcBytes{}}) {
    rtcSendRaw(sender, "127.0.0.1", muxed->getLocalPort(), bytes);
  }
  for (const RtcBytes& bytes : {RtcBytes{}, tagged}) rtcSendRaw(sender, "127.0.0.1", plain->getLocalPort(), bytes);
  rtcSendRaw(sender6, "::1", plain6->getLocalPort(), rtcPayload(30, 5));

  // Waiting for the drops as well as the deliveries shows that all four datagrams were handled, so
  // the record checked below is final.
  ASSERT_TRUE(waitUntil([&] { return onMuxed.count() == 2 && muxed->getDroppedCount() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return onPlain.count() == 2 && onPlain6.count() == 1; }));

  const auto m = onMuxed.seen();
  EXPECT_EQ(m[0].bytes, rtcPayload(6, 1));
  ASSERT_FALSE(m[0].id.isEmpty());
  EXPECT_EQ(m[0].id.value(), 7);
  EXPECT_EQ(m[0].paramId, 7);
  EXPECT_EQ(m[1].bytes, badTag);
  EXPECT_TRUE(m[1].id.isEmpty());
  EXPECT_EQ(m[1].paramId, 0);
  for (const RtcSeen& seen : m) {
    EXPECT_EQ(seen.ip, "127.0.0.1");
    EXPECT_EQ(seen.port, sender.getLocalPort());
    EXPECT_EQ(seen.paramIp, "127.0.0.1");
    EXPECT_EQ(seen.paramPort, sender.getLocalPort());
    EXPECT_GE(seen.recvTime, before);
    EXPECT_LE(seen.recvTime, KZPLAT::currentTimeMs());
    // Checks that received data starts at least this far into its buffer, leaving room in front of
    // the payload.
    EXPECT_GE(seen.headroom, KZPLAT::RTCSocket::kRtcRecvOffsetSize);
  }

  // Without multiplexing an empty datagram is data, and a trailer is payload.
  const auto p = onPlain.seen();
  EXPECT_TRUE(p[0].bytes.empty());
  EXPECT_EQ(p[1].bytes, tagged);
  EXPECT_TRUE(p[1].id.isEmpty());
  const auto p6 = onPlain6.seen();
  EXPECT_EQ(p6[0].bytes, rtcPayload(30, 5));
  EXPECT_EQ(p6[0].ip, "::1");
  EXPECT_EQ(p6[0].paramIp, "::1");

  // The collectors are destroyed before the factory when the test ends, so they must be taken off
  // first; otherwise the factory's thread could call a dead object.
  muxed->removeReceiver(&onMuxed);
  plain->removeReceiver(&onPlain);
  plain6->removeReceiver(&onPlain6);
  factory.deleteSocket(muxed);
  factory.deleteSocket(plain);
  factory.deleteSocket(plain6);
}

// Notes the nice value of the thread that delivers, and holds that thread
// in its first delivery until released.
class RtcHeldReader : public KZPLAT::DataReceiver<RtcSamplePtr> {
 public:
  bool onDataReady(const RtcSamplePtr&, const std::string&, uint16_t, const Nullable<uint16_t>&) override {
    // The counter goes up before the wait, so the test can tell from a count of 1 that the thread
    // has entered the callback. Only the first call blocks; later ones just count.
    if (count.fetch_add(1) == 0) {
      // On Linux the nice value belongs to the single thread, so it is read with the thread's own
      // id from inside the delivery.
      nice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())));
      std::unique_lock<std::mutex> lock(_mutex);
      // The predicate makes the order harmless: if release() runs before the thread gets here, the
      // wait returns at once.
      _wake.wait(lock, [this] { return _released; });
    }
    return true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(_mutex);
    _released = true;
    _wake.notify_all();
  }
  std::atomic<int> nice{0};
  std::atomic<size_t> count{0};

 private:
  std::mutex _mutex;
  std::condition_variable _wake;
  bool _released = false;
};

// On a loaded machine the reading thread must get a processor before the
// codecs do, and the socket must hold what arrives while it waits: 1000
// datagrams of 1200 bytes (a second and more of a many-party call) sent
// while the thread is held all arrive once it reads again.
TEST_F(RtcSocketTest, DatagramsWaitInALargeBufferForAReaderAheadOfOrdinaryThreads) {
  // The kernel caps the receive buffer a program may ask for at rmem_max. Below 2 MiB (2 << 20 =
  // 2097152 bytes) the burst might not fit, so the test is skipped. An unreadable file leaves 0
  // and skips it too.
  int systemMax = 0;
  if (FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(file, "%d", &systemMax) != 1) systemMax = 0;
    std::fclose(file);
  }
  if (systemMax < (2 << 20)) GTEST_SKIP() << "the system caps receive buffers at " << systemMax << " bytes";
  RTCSocketFactory factory;
  auto* socket = factory.makeSocket(rtcParam("127.0.0.1", 0, false));
  ASSERT_NE(socket, nullptr);
  RtcHeldReader reader;
  socket->addReceiver(&reader);
  KZPLAT::UDPSocket sender;
  ASSERT_TRUE(sender.open("127.0.0.1", 0));
  rtcSendRaw(sender, "127.0.0.1", socket->getLocalPort(), rtcPayload(20, 1));
  // The reader must already be stuck in its first delivery before the burst starts. Otherwise it
  // could drain datagrams as they come, and the buffer would not be put to the test.
  ASSERT_TRUE(waitUntil([&] { return reader.count.load() == 1; }));
  const RtcBytes datagram = rtcPayload(1200, 2);
  for (int i = 0; i < 1000; ++i) rtcSendRaw(sender, "127.0.0.1", socket->getLocalPort(), datagram);
  reader.release();
  // One datagram that held the thread plus the 1000 that waited. Their payload alone is 1,200,000
  // bytes, and the kernel charges its own overhead per datagram on top.
  EXPECT_TRUE(waitUntil([&] { return reader.count.load() == 1001; })) << reader.count.load();
  // Raising a priority needs the privilege; without it the thread keeps its own.
  if (geteuid() == 0) {
    EXPECT_EQ(reader.nice.load(), -15);
  }
  socket->removeReceiver(&reader);
  factory.deleteSocket(socket);
}

TEST_F(RtcSocketTest, ThousandTaggedDatagramsReachTwoReceiversAsPooledSamples) {
  constexpr int kCount = 1000;
  // kCount has to stay a multiple of this, since the wait for all deliveries happens only at
  // window ends. With 1000 and 50 the last wait falls on the last datagram.
  constexpr int kWindow = 50;
  RTCSocketFactory factory;
  auto* receiver = factory.makeSocket(rtcParam("127.0.0.1", 0, true));
  ASSERT_NE(receiver, nullptr);
  const int rcvbuf = 4 << 20;
  setsockopt(receiver->getSocket()->getHandle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  // The sender's own receive side is not multiplexed, yet it can still send with an id: the
  // trailer depends on the id passed with each send, not on this flag.
  KZPLAT::RTCSocketParam senderParam = rtcParam("127.0.0.1", 0, false);
  senderParam.remoteIP = "127.0.0.1";
  senderParam.remotePort = receiver->getLocalPort();
  auto* sender = factory.makeSocket(senderParam);
  ASSERT_NE(sender, nullptr);

  RtcCollector first, second;
  receiver->addReceiver(&first);
  receiver->addReceiver(&second);

  auto& pool = KZPLAT::SharedPool::getInstance();
  KZPLAT::SharedPool::Counters warm{};
  for (int i = 0; i < kCount; ++i) {
    RtcBytes payload = rtcPayload(120, static_cast<uint8_t>(i));
    // The index takes two bytes because 1000 does not fit in one: 999 is stored as 3 and 231, and
    // 3 * 256 + 231 gives it back. This is how the order is checked later.
    payload[0] = static_cast<uint8_t>(i >> 8);
    payload[1] = static_cast<uint8_t>(i & 0xFF);
    // The result counts the payload only. The datagram on the wire has 124 bytes, the four extra
    // ones being the trailer with id 9.
    ASSERT_EQ(sender->sendToRemote(payload.data(), static_cast<uint32_t>(payload.size()), Nullable<uint16_t>(9)), 120);
    if ((i + 1) % kWindow == 0) {
      // Paced so that a slow machine cannot overrun the receive buffer.
      ASSERT_TRUE(waitUntil([&] { return first.count() == size_t(i + 1) && second.count() == size_t(i + 1); }))
          << "after " << i + 1 << ": " << first.count() << " " << second.count();
      // The first window is the warm-up in which the pool may still create samples. The counters
      // are taken only after both receivers have seen all 50.
      if (i + 1 == kWindow) warm = pool.getCounters();
    }
  }
  const KZPLAT::SharedPool::Counters after = pool.getCounters();
  // One sample at a time is out, so the warm pool serves every datagram.
  EXPECT_EQ(after.made, warm.made);
  // The 950 datagrams after the warm-up must each have reused at least one pooled sample. It is a
  // lower bound because the counters belong to the shared pool, not to this socket.
  EXPECT_GE(after.reused - warm.reused, uint64_t(kCount - kWindow));
  EXPECT_EQ(after.blockAllocations, warm.blockAllocations);

  for (RtcCollector* collector : {&first, &second}) {
    const auto seen = collector->seen();
    ASSERT_EQ(seen.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(seen[i].bytes.size(), 120u);
      EXPECT_EQ((seen[i].bytes[0] << 8) | seen[i].bytes[1], i);
      ASSERT_FALSE(seen[i].id.isEmpty());
      EXPECT_EQ(seen[i].id.value(), 9);
      EXPECT_EQ(seen[i].paramId, 9);
      EXPECT_EQ(seen[i].port, sender->getLocalPort());
    }
  }
  EXPECT_EQ(receiver->getNoReceiverCount(), 0u);
  EXPECT_EQ(receiver->getDroppedCount(), 0u);

  receiver->removeReceiver(&first);
  receiver->removeReceiver(&second);
  factory.deleteSocket(receiver);
  factory.deleteSocket(sender);
}

TEST_F(RtcSocketTest, UndeliveredDataIsCountedWithRateLimitedLines) {
  // Made without a factory, so no thread reads it and the test's own deliverReceived calls are its
  // only input. That keeps the counts below exact.
  KZPLAT::RTCSocket::UDPRTCSocket socket("127.0.0.1", 0, false, "", 0, true);
  const RtcBytes bytes = rtcPayload(20, 1);
  KZPLAT::LogCapture capture;
  // A datagram without a receiver still returns true: it counts as handled, unlike the failed
  // allocation further down.
  for (int i = 0; i < 1100; ++i) EXPECT_TRUE(socket.deliverReceived("10.1.2.3", 5004, bytes.data(), 20));
  EXPECT_EQ(socket.getNoReceiverCount(), 1100u);
  // Each of the first 999, then the 1000th, 1050th and 1100th.
  EXPECT_EQ(capture.count("sock has no data-reciever: ip=10.1.2.3, port=5004, cid=0"), 1002u);

  // An allocator without a buffer drops the datagram and counts it.
  std::vector<RtcSamplePtr> hoard;
  hoard.reserve(KZPLAT::SharedBufferList::kMaxListSize);
  // Holds on to each sample so that none returns to the pool, until the allocator answers null.
  // The size check inside ends the test if the allocator never runs out.
  while (true) {
    RtcSamplePtr sample = KZPLAT::RTCSocket::allocateRecvSample(20);
    if (!sample) break;
    hoard.push_back(std::move(sample));
    ASSERT_LE(hoard.size(), size_t(KZPLAT::SharedBufferList::kMaxListSize));
  }
  EXPECT_FALSE(socket.deliverReceived("10.1.2.3", 5004, bytes.data(), 20));
  EXPECT_EQ(socket.getDroppedCount(), 1u);
  // Unchanged by the failed delivery: without a buffer the datagram is counted as dropped only,
  // not also as undelivered.
  EXPECT_EQ(socket.getNoReceiverCount(), 1100u);
  EXPECT_TRUE(capture.contains("recv: no sample buffer, dropped len=20"));
  // Letting the samples go returns their buffers, so the next delivery works again. Running out is
  // a passing state, not one the socket stays in.
  hoard.clear();
  EXPECT_TRUE(socket.deliverReceived("10.1.2.3", 5004, bytes.data(), 20));
}

namespace {

// Changes the receiver list and the socket set from inside its first call.
class RtcMeddler : public KZPLAT::DataReceiver<RtcSamplePtr> {
 public:
  RtcMeddler(RTCSocketFactory* factory, KZPLAT::RTCSocket::RTCSocket* socket, RtcCollector* replacement,
             KZPLAT::RTCSocket::RTCSocket* victim)
      : _factory(factory), _socket(socket), _replacement(replacement), _victim(victim) {}
  bool onDataReady(const RtcSamplePtr&, const std::string&, uint16_t, const Nullable<uint16_t>&) override {
    // Only the first call may do this. The victim is gone afterwards and _victim points at nothing
    // usable, so a second pass would delete it twice.
    if (_calls.fetch_add(1) == 0) {
      // The receiver removes itself from within its own delivery. This must neither wait for that
      // same delivery to finish nor upset the pass over the list.
      _socket->removeReceiver(this);
      _socket->addReceiver(_replacement);
      auto* extra = _factory->makeSocket(rtcParam("127.0.0.1", 0, false));
      if (extra != nullptr) _factory->deleteSocket(extra);
      _factory->deleteSocket(_victim);
    }
    return true;
  }
  int calls() const { return _calls.load(); }

 private:
  RTCSocketFactory* _factory;
  KZPLAT::RTCSocket::RTCSocket* _socket;
  RtcCollector* _replacement;
  KZPLAT::RTCSocket::RTCSocket* _victim;
  std::atomic<int> _calls{0};
};

// Counts calls that come after its owner said the removal had returned.
class RtcRemovalWatch : public KZPLAT::DataReceiver<RtcSamplePtr> {
 public:
  bool onDataReady(const RtcSamplePtr&, const std::string&, uint16_t, const Nullable<uint16_t>&) override {
    _calls.fetch_add(1);
    // _removed is set only after removeReceiver has returned, so a call that was still running at
    // that moment could show up here as late. The test therefore also checks that removal waits
    // for a delivery in progress.
    if (_removed.load()) _late.fetch_add(1);
    return true;
  }
  std::atomic<int> _calls{0};
  std::atomic<bool> _removed{false};
  std::atomic<int> _late{0};
};

}  // namespace

TEST_F(RtcSocketTest, ReceiversMayChangeReceiversAndSocketsDuringDelivery) {
  constexpr int kDatagrams = 20;
  RTCSocketFactory factory;
  auto* socket = factory.makeSocket(rtcParam("127.0.0.1", 0, false));
  auto* victim = factory.makeSocket(rtcParam("127.0.0.1", 0, false));
  ASSERT_TRUE(socket && victim);
  RtcCollector steady, replacement;
  RtcMeddler meddler(&factory, socket, &replacement, victim);
  socket->addReceiver(&steady);
  socket->addReceiver(&meddler);

  // Another thread keeps the gate busy, so that a receiver waiting for it
  // from inside a pass would deadlock.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      auto* s = factory.makeSocket(rtcParam("127.0.0.1", 0, false));
      if (s != nullptr) factory.deleteSocket(s);
    }
  });

  KZPLAT::UDPSocket sender;
  ASSERT_TRUE(sender.open("127.0.0.1", 0));
  for (int i = 0; i < kDatagrams; ++i) {
    rtcSendRaw(sender, "127.0.0.1", socket->getLocalPort(), rtcPayload(8, static_cast<uint8_t>(i)));
    // Sending one datagram at a time keeps the count per receiver predictable: the meddler's
    // changes happen in the first delivery, and the rest run with the new list.
    ASSERT_TRUE(waitUntil([&] { return steady.count() == size_t(i + 1); })) << "datagram " << i;
  }
  stop.store(true);
  // The extra thread must be finished before the socket count is checked, since it may have a
  // socket of its own in the factory at any moment until then.
  churn.join();

  EXPECT_EQ(meddler.calls(), 1);
  // The replacement, added during the first delivery, takes that datagram too.
  EXPECT_EQ(replacement.count(), size_t(kDatagrams));
  // The victim went with the receiver's deleteSocket; only our socket is left.
  EXPECT_EQ(factory.getSocketCount(), 1u);

  // Removal from another thread: once removeReceiver returned, never again.
  RtcRemovalWatch watch;
  socket->addReceiver(&watch);
  std::atomic<bool> sending{true};
  std::thread flood([&] {
    KZPLAT::UDPSocket s;
    if (!s.open("127.0.0.1", 0)) return;
    const RtcBytes bytes = rtcPayload(8, 1);
    uint32_t sent = 0;
    while (sending.load()) s.sendTo("127.0.0.1", static_cast<uint16_t>(socket->getLocalPort()), bytes.data(), 8, &sent);
  });
  // Twenty calls first, so the removal happens in the middle of a steady flow and not before the
  // flood has begun.
  ASSERT_TRUE(waitUntil([&] { return watch._calls.load() >= 20; }));
  socket->removeReceiver(&watch);
  watch._removed.store(true);
  // The steady receiver proves that deliveries went on: at least 20 more must arrive after the
  // removal, or zero late calls would say nothing.
  const size_t seenThen = steady.count();
  ASSERT_TRUE(waitUntil([&] { return steady.count() >= seenThen + 20; }));
  sending.store(false);
  // The thread reads the socket's port in its loop, so it has to be joined before the socket is
  // deleted.
  flood.join();
  EXPECT_EQ(watch._late.load(), 0);

  socket->removeReceiver(&steady);
  socket->removeReceiver(&replacement);
  factory.deleteSocket(socket);
}

namespace {

// A listening loopback server, a TCP media socket made by the factory that
// connects to it, and the accepted peer.
struct RtcTcpPair {
  KZPLAT::TCPServerSock server;
  std::unique_ptr<KZPLAT::TCPClientSock> peer;
  KZPLAT::RTCSocket::RTCSocket* socket = nullptr;

  // The server listens before the factory makes the socket, because making it starts the
  // connection. Failures are noted with EXPECT, as a gtest ASSERT cannot return from a
  // constructor, so each test checks socket and peer itself. The factory owns the socket, and the
  // test must give it back with deleteSocket.
  RtcTcpPair(RTCSocketFactory& factory, bool multiplexed) {
    EXPECT_TRUE(server.open("127.0.0.1", 0));
    EXPECT_TRUE(server.listen(4));
    KZPLAT::RTCSocketParam param = rtcParam("127.0.0.1", 0, multiplexed, 1);
    param.remoteIP = "127.0.0.1";
    param.remotePort = server.getLocalPort();
    socket = factory.makeSocket(param);
    EXPECT_NE(socket, nullptr);
    peer = server.accept();
    EXPECT_NE(peer, nullptr);
  }
  void peerSend(const RtcBytes& bytes) {
    uint32_t sent = 0;
    ASSERT_TRUE(peer->send(bytes.data(), static_cast<uint32_t>(bytes.size()), sent));
    ASSERT_EQ(sent, bytes.size());
  }
};

}  // namespace

TEST_F(RtcSocketTest, TcpFramesTravelWholeInBothDirections) {
  RTCSocketFactory factory;
  RtcTcpPair pair(factory, true);
  ASSERT_TRUE(pair.socket && pair.peer);
  RtcCollector collector;
  pair.socket->addReceiver(&collector);

  // Three frames in one write (the last too short for a trailer), then one
  // written in two parts.
  const RtcBytes tagged = rtcWithTrailer(rtcPayload(6, 1), 5);
  const RtcBytes untagged = rtcPayload(20, 2);
  const RtcBytes last = rtcWithTrailer(rtcPayload(400, 3), 6);
  RtcBytes burst = rtcFrame(tagged);
  // The burst is 12 + 22 + 5 = 39 bytes in one write. The three-byte payload cannot hold a
  // trailer, so it is dropped and counted, and the framing must still be right for what follows.
  for (const RtcBytes& f : {rtcFrame(untagged), rtcFrame(RtcBytes{1, 2, 3})}) burst.insert(burst.end(), f.begin(), f.end());
  pair.peerSend(burst);
  const RtcBytes lastFrame = rtcFrame(last);
  // The frame carries 404 bytes, so its length field is 01 94. Sending the 01 alone lets the
  // reader see half a length field, which it must keep until the rest comes.
  pair.peerSend(RtcBytes(lastFrame.begin(), lastFrame.begin() + 1));
  pair.peerSend(RtcBytes(lastFrame.begin() + 1, lastFrame.end()));

  ASSERT_TRUE(waitUntil([&] { return collector.count() == 3 && pair.socket->getDroppedCount() == 1; }));
  const auto seen = collector.seen();
  EXPECT_EQ(seen[0].bytes, rtcPayload(6, 1));
  EXPECT_EQ(seen[0].paramId, 5);
  EXPECT_EQ(seen[1].bytes, untagged);
  EXPECT_TRUE(seen[1].id.isEmpty());
  EXPECT_EQ(seen[2].bytes, rtcPayload(400, 3));
  EXPECT_EQ(seen[2].paramId, 6);
  for (const RtcSeen& s : seen) {
    EXPECT_EQ(s.ip, "127.0.0.1");
    // On a TCP socket the reported sender is the connected remote end, so the port is the
    // server's.
    EXPECT_EQ(s.port, pair.server.getLocalPort());
  }

  // Outgoing: the length covers the trailer.
  const RtcBytes out = rtcPayload(8, 9);
  ASSERT_EQ(pair.socket->sendToRemote(out.data(), 8, Nullable<uint16_t>(3)), 8);
  RtcBytes received;
  // TCP may hand the bytes over in pieces of any size. The whole frame is 2 bytes of length, 8 of
  // payload and 4 of trailer, and its length field says 12.
  while (received.size() < 14) {
    uint8_t buffer[64];
    // Goes in as the room in the buffer and comes back as the number of bytes received, so it has
    // to be set again for each call.
    int32_t size = sizeof(buffer);
    ASSERT_TRUE(pair.peer->recv(buffer, size));
    received.insert(received.end(), buffer, buffer + size);
  }
  EXPECT_EQ(received, rtcFrame(rtcWithTrailer(out, 3)));

  pair.socket->removeReceiver(&collector);
  factory.deleteSocket(pair.socket);
}

TEST_F(RtcSocketTest, ClosedTcpPeerLeavesTheWaitSet) {
  RTCSocketFactory factory;
  KZPLAT::LogCapture capture;
  RtcTcpPair pair(factory, false);
  ASSERT_TRUE(pair.socket && pair.peer);
  auto* tcp = static_cast<KZPLAT::RTCSocket::TCPRTCSocket*>(pair.socket);
  RtcCollector collector;
  pair.socket->addReceiver(&collector);
  // The socket must be seen in the wait set first. Otherwise the later wait for 0 could succeed
  // before the thread had ever polled it.
  ASSERT_TRUE(waitUntil([&] { return factory.getPolledSocketCount() == 1; }));

  pair.peerSend(rtcFrame(rtcPayload(10, 1)));
  ASSERT_TRUE(waitUntil([&] { return collector.count() == 1; }));
  pair.peer->close();

  // The closed connection would stay readable for ever: it must leave the
  // wait set instead of failing a receive on every pass.
  ASSERT_TRUE(waitUntil([&] { return factory.getPolledSocketCount() == 0; }));
  EXPECT_TRUE(tcp->isClosed());
  // Taken after the closed socket has left, so the comparison below shows that later passes ran
  // and that the single log lines were not repeated in them.
  const uint64_t passes = factory.getPassCount();
  // Another socket's traffic makes passes; the closed one is not read in them.
  auto* other = factory.makeSocket(rtcParam("127.0.0.1", 0, false));
  ASSERT_NE(other, nullptr);
  RtcCollector otherCollector;
  other->addReceiver(&otherCollector);
  KZPLAT::UDPSocket sender;
  ASSERT_TRUE(sender.open("127.0.0.1", 0));
  for (int i = 0; i < 5; ++i) {
    rtcSendRaw(sender, "127.0.0.1", other->getLocalPort(), rtcPayload(8, 1));
    ASSERT_TRUE(waitUntil([&] { return otherCollector.count() == size_t(i + 1); }));
  }
  EXPECT_GT(factory.getPassCount(), passes);
  EXPECT_EQ(capture.count("tcp media connection closed"), 1u);
  EXPECT_EQ(capture.count("sock closed: s=" + std::to_string(pair.socket->getSocket()->getHandle())), 1u);

  const RtcBytes bytes = rtcPayload(8, 2);
  // The object itself stays usable until deleteSocket. Both ways of sending on the closed
  // connection must return -1.
  EXPECT_EQ(pair.socket->sendToRemote(bytes.data(), 8, Nullable<uint16_t>()), -1);
  EXPECT_EQ(pair.socket->send(bytes.data(), 8, 0, Nullable<uint16_t>()), -1);

  other->removeReceiver(&otherCollector);
  factory.deleteSocket(other);
  pair.socket->removeReceiver(&collector);
  factory.deleteSocket(pair.socket);
}

TEST_F(RtcSocketTest, PartialTcpSendKeepsTheStreamFramed) {
  constexpr uint32_t kBig = 30000;
  constexpr uint32_t kSmall = 8;
  KZPLAT::TCPServerSock server;
  ASSERT_TRUE(server.open("127.0.0.1", 0));
  const int small = 4096;
  // Set on the listening socket before listen, since accepted connections inherit it. Together
  // with the small send buffer below, it makes the connection fill up after little data.
  setsockopt(server.getHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_TRUE(server.listen(4));
  // Not in a factory: nothing reads this socket but the test's peer.
  KZPLAT::RTCSocket::TCPRTCSocket socket("127.0.0.1", 0, false, "127.0.0.1", server.getLocalPort());
  setsockopt(socket.getSocket()->getHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(peer->setBlocking(false), 0);
  ASSERT_EQ(socket.getSocket()->waitWritable(5000), 0);

  // The first four bytes carry the sequence number and the rest is a pattern seeded by it. The
  // reader can so rebuild the expected frame from the received number and length alone. The length
  // must be at least 4.
  auto makeFrame = [](uint32_t seq, uint32_t length) {
    RtcBytes payload = rtcPayload(length, static_cast<uint8_t>(seq));
    std::memcpy(payload.data(), &seq, sizeof(seq));
    return payload;
  };
  std::vector<uint32_t> accepted;
  bool sawTail = false;
  uint32_t seq = 0;
  auto offer = [&](uint32_t length) {
    const RtcBytes payload = makeFrame(seq, length);
    // There are only two legal answers: the full length, even if part of the frame is still held
    // as a tail, or -1 for a frame of which nothing may ever appear in the stream.
    const int result = socket.sendTo(payload.data(), length, "127.0.0.1", server.getLocalPort(), Nullable<uint16_t>());
    EXPECT_TRUE(result == static_cast<int>(length) || result == -1) << result;
    if (result == static_cast<int>(length)) accepted.push_back(seq);
    // Refused frames use up a number too, so the accepted list has gaps, and a refused frame that
    // did reach the peer would show up in the comparison at the end.
    ++seq;
    if (socket.getUnsentBytes() > 0) sawTail = true;
    return result == static_cast<int>(length);
  };

  // Fill the connection, with nobody reading, until a frame is refused.
  while (seq < 100000 && offer(kBig)) {
  }
  ASSERT_LT(seq, 100000u);

  // Now the peer reads. Big frames go on until three more were taken, then
  // small ones until no tail is left; refused frames must never arrive, and
  // taken ones must arrive whole and in order.
  std::vector<uint32_t> parsed;
  bool corrupt = false;
  RtcBytes pending;
  size_t takenAfterRefusal = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // No factory thread serves this socket, so it is these further offers that move a waiting tail
    // on. Once three big frames were taken and no tail is left, the loop only reads until the peer
    // has as many frames as were accepted.
    if (takenAfterRefusal < 3 || socket.getUnsentBytes() > 0) {
      const bool big = takenAfterRefusal < 3;
      if (offer(big ? kBig : kSmall) && big) ++takenAfterRefusal;
    } else if (parsed.size() >= accepted.size()) {
      break;
    }
    // Nothing to read within the wait sends the loop back to offering, so neither side can hold
    // the other up until the deadline.
    if (peer->waitReadable(100) != 0) continue;
    uint8_t buffer[65536];
    int32_t size = sizeof(buffer);
    if (!peer->recv(buffer, size)) continue;
    KZPLAT::RTCSocket::splitTcpFrames(pending, buffer, size, [&](const uint8_t* p, uint32_t n) {
      uint32_t got = 0;
      // A frame too short for a sequence number can only come from a broken stream. It is caught
      // here because the copy below would read past its end.
      if (n < sizeof(got)) {
        corrupt = true;
        return;
      }
      std::memcpy(&got, p, sizeof(got));
      if (RtcBytes(p, p + n) != makeFrame(got, n)) corrupt = true;
      parsed.push_back(got);
    });
  }
  EXPECT_TRUE(sawTail);
  EXPECT_EQ(takenAfterRefusal, 3u);
  EXPECT_FALSE(corrupt);
  // Compares the numbers in order, so a lost, repeated, reordered or wrongly delivered frame fails
  // here even if its content is intact.
  EXPECT_EQ(parsed, accepted);
  // Confirms that at least one offer was refused; without a refusal the test would not have
  // covered that path.
  EXPECT_LT(accepted.size(), size_t(seq));
  EXPECT_EQ(socket.getUnsentBytes(), 0u);
  EXPECT_TRUE(pending.empty());
}

TEST_F(RtcSocketTest, TailOfAPartlySentFrameGoesOutWithoutAnotherSend) {
  // Small buffers on both ends, so that one large frame cannot go out whole.
  const int small = 4096;
  KZPLAT::TCPServerSock server;
  ASSERT_TRUE(server.open("127.0.0.1", 0));
  setsockopt(server.getHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_TRUE(server.listen(4));
  RTCSocketFactory factory;
  KZPLAT::RTCSocketParam param = rtcParam("127.0.0.1", 0, false, 1);
  param.remoteIP = "127.0.0.1";
  param.remotePort = server.getLocalPort();
  auto* socket = static_cast<KZPLAT::RTCSocket::TCPRTCSocket*>(factory.makeSocket(param));
  ASSERT_NE(socket, nullptr);
  setsockopt(socket->getSocket()->getHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  auto peer = server.accept();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(peer->setBlocking(false), 0);
  ASSERT_EQ(socket->getSocket()->waitWritable(5000), 0);

  // One large frame, then the sender goes quiet; the peer reads a little at
  // a time and must still get all of it.
  const RtcBytes payload = rtcPayload(40000, 5);
  // The full length is returned although part of the frame is still held by the socket. From here
  // on only the factory's thread can send the rest.
  ASSERT_EQ(socket->sendToRemote(payload.data(), 40000, Nullable<uint16_t>()), 40000);
  ASSERT_GT(socket->getUnsentBytes(), 0u) << "the frame went out whole: nothing to test";
  RtcBytes pending;
  std::vector<RtcBytes> frames;
  // Reads at most 512 bytes per poll, so the connection opens up in small steps and the tail needs
  // many rounds. waitReadable(0) does not block, which leaves the time limit to waitUntil.
  ASSERT_TRUE(waitUntil([&] {
    uint8_t buffer[512];
    int32_t size = sizeof(buffer);
    if (peer->waitReadable(0) == 0 && peer->recv(buffer, size)) {
      KZPLAT::RTCSocket::splitTcpFrames(pending, buffer, size,
                                        [&](const uint8_t* p, uint32_t n) { frames.emplace_back(p, p + n); });
    }
    return !frames.empty();
  })) << "received " << pending.size() << " bytes of the frame";
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], payload);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(socket->getUnsentBytes(), 0u);
  // Nothing left to send: the thread no longer waits for writability.
  EXPECT_FALSE(socket->wantsWritable());

  // A tail that the peer never takes holds up neither the socket's deletion
  // nor the thread's stop.
  ASSERT_EQ(socket->sendToRemote(payload.data(), 40000, Nullable<uint16_t>()), 40000);
  ASSERT_GT(socket->getUnsentBytes(), 0u);
  // With a tail left, the thread is waiting for a writability that never comes, since the peer has
  // stopped reading. Deletion and stop are tried in exactly this state.
  EXPECT_TRUE(socket->wantsWritable());
  factory.deleteSocket(socket);
  EXPECT_EQ(factory.getSocketCount(), 0u);
  // The stop runs on another thread so that the wait on its future can be limited to ten seconds
  // and reported as a failure.
  auto stopped = std::async(std::launch::async, [&] { return factory.shutdown(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
}

TEST_F(RtcSocketTest, StopAndRestartDoNotDependOnTheClock) {
  // Declared before the factory, so it is in place when the factory's thread starts and is still
  // there after the factory has gone.
  KZPLAT::ManualClock clock;
  RTCSocketFactory factory;
  EXPECT_TRUE(factory.isRunning());
  // Starting a factory that already runs is allowed and reports success.
  EXPECT_TRUE(factory.startup());
  auto* socket = factory.makeSocket(rtcParam("127.0.0.1", 0, false));
  ASSERT_NE(socket, nullptr);
  RtcCollector collector;
  socket->addReceiver(&collector);
  KZPLAT::UDPSocket sender;
  ASSERT_TRUE(sender.open("127.0.0.1", 0));
  rtcSendRaw(sender, "127.0.0.1", socket->getLocalPort(), rtcPayload(8, 1));
  ASSERT_TRUE(waitUntil([&] { return collector.count() == 1; }));

  // The clock never moves: the stop must still end the thread's wait.
  auto stopped = std::async(std::launch::async, [&] { return factory.shutdown(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_FALSE(factory.isRunning());
  EXPECT_EQ(factory.getPolledSocketCount(), 0u);

  // What arrives while stopped waits in the socket for the next start.
  rtcSendRaw(sender, "127.0.0.1", socket->getLocalPort(), rtcPayload(8, 2));
  EXPECT_EQ(collector.count(), 1u);
  // The collector was added before the stop and is not added again: sockets and their receivers
  // survive a stop, and only the wait set is emptied.
  EXPECT_TRUE(factory.startup());
  ASSERT_TRUE(waitUntil([&] { return collector.count() == 2; }));
  EXPECT_EQ(collector.seen()[1].bytes, rtcPayload(8, 2));

  socket->removeReceiver(&collector);
  factory.deleteSocket(socket);

  // Nor do the pauses between tries at a taken port.
  KZPLAT::UDPSocket holder;
  ASSERT_TRUE(holder.open("127.0.0.1", 0));
  auto unbound = std::async(std::launch::async,
                            [&] { return factory.makeSocket(rtcParam("127.0.0.1", holder.getLocalPort(), false)); });
  ASSERT_EQ(unbound.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto* taken = unbound.get();
  ASSERT_NE(taken, nullptr);
  // All tries at the held port have failed by now, so the socket comes back unbound instead of as
  // a null pointer.
  EXPECT_EQ(taken->getLocalPort(), 0);
  factory.deleteSocket(taken);
}
