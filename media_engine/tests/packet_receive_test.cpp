// The packet receive stage: NAT learning from keepalives and media, the
// payload-type check and its throttle, kind changes, the wildcard route,
// the miss report, the no-stream and receiving flags on the manual clock,
// probe trains, bindAddress and update, hostile datagrams, FEC repair with
// the real encoder, decryption, and tearing a started stage down while
// datagrams flow.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "kzudp/src/fec/Fec.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/EncryptionUtil.h"
#include "media_engine/src/Network/NetSimulator.h"
#include "media_engine/src/Network/PacketReceiveProcessor.h"
#include "media_engine/src/Network/ProbeBandwidthEstimator.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/tests/ReceiveStageTestSupport.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace {

using namespace KZNW;
using rtptest::Bytes;

using Collector = rxtest::SampleCollector;
using ChainCallback = rxtest::RecordingChainCallback;

// The stage takes ownership of the returned parameter, so a test that needs other settings changes
// the object before handing it over. Channel ids are not compared unless a test sets cidEnable
// again.
std::unique_ptr<KZME::RtpReceiveProcessorParam> prParam(int expectedPt, int rewritePt = -1) {
  auto param = std::make_unique<KZME::RtpReceiveProcessorParam>();
  param->remotePayloadType = expectedPt;
  param->localPayloadType = rewritePt;
  param->cidEnable = false;
  return param;
}

// A received datagram from ip:port.
KZME::SamplePtr prDatagram(const Bytes& bytes, const char* ip = "10.0.0.1", uint16_t port = 4000,
                           uint64_t recvTime = 0) {
  auto sample = rtptest::makeRtpBytes(bytes.data(), static_cast<uint32_t>(bytes.size()), recvTime);
  // The sender address travels in the sample's RtpBufferParam, not as an argument of
  // onProcessData. The cast result is used unchecked, so this relies on makeRtpBytes attaching
  // that parameter type.
  auto* param = dynamic_cast<KZPLAT::RTCSocket::RtpBufferParam*>(sample->getParam());
  param->setSenderIp(ip);
  param->senderPort = port;
  return sample;
}

// The timestamp follows the sequence number in steps of 160, so seq 3 gives 480. With the default
// four-byte payload the datagram is 16 bytes long: the 12-byte fixed header plus the payload. The
// malformed-header cases further down count on that size.
Bytes prRtp(uint8_t pt, uint16_t seq, uint32_t ssrc = 0x1111, Bytes payload = {1, 2, 3, 4}, bool marker = true) {
  rtptest::RtpFields fields;
  fields.pt = pt;
  fields.seq = seq;
  fields.ts = seq * 160u;
  fields.ssrc = ssrc;
  fields.marker = marker;
  fields.payload = std::move(payload);
  return rtptest::sampleBytes(rtptest::makeRtp(fields));
}

// An unstarted stage fed through its datagram road on the test thread.
struct Road {
  explicit Road(std::unique_ptr<KZME::RtpReceiveProcessorParam> param)
      : stage("test_Rtp", std::move(param), 1, false) {
    stage.setCallback(&callback);
    stage.addDownstream(&collector);
  }
  // The collector is detached while both it and the stage are still alive. A test may already have
  // removed it or connected other routes.
  ~Road() { stage.removeDownstream(&collector); }
  // Calls the processing step directly, so everything the stage does for this datagram has
  // happened when the call returns and the test can check it without waiting.
  bool feed(const Bytes& bytes, const char* ip = "10.0.0.1", uint16_t port = 4000, uint64_t recvTime = 0) {
    return stage.onProcessData(prDatagram(bytes, ip, port, recvTime), "");
  }
  std::vector<PacketReceiveSessionStatus> status() {
    // getStatus appends to the vector it is given, so a fresh one per call keeps records of
    // earlier calls out of the result.
    std::vector<PacketReceiveSessionStatus> records;
    stage.getStatus(&records);
    return records;
  }
  // Callback and collector are declared before the stage, so they are built first and destroyed
  // last. The stage holds plain pointers to both and must not outlive them.
  ChainCallback callback;
  Collector collector;
  PacketReceiveProcessor stage;
};

TEST(PacketReceiveProcessorTest, KeepalivesAndMediaTeachTheNatAddress) {
  KZPLAT::LogCapture log;
  Road road(prParam(0));
  // Twelve zero bytes are as long as an RTP header but carry version 0, which is how a keepalive
  // differs from media here. Its payload type also reads as 0, the type this stage expects.
  const Bytes keepalive(12, 0);
  road.feed(keepalive, "10.0.0.1", 4000);
  // The same address a second time must not call back again; only a change is reported.
  road.feed(keepalive, "10.0.0.1", 4000);
  ASSERT_EQ(1u, road.callback.addresses.size());
  EXPECT_EQ(std::make_pair(std::string("10.0.0.1"), uint16_t(4000)), road.callback.addresses[0]);
  EXPECT_TRUE(road.stage.getStreamStatus().addressLearned);
  // Media from elsewhere no longer moves it; a keepalive does.
  road.feed(prRtp(0, 1), "10.0.0.2", 4002);
  EXPECT_EQ(1u, road.callback.addresses.size());
  road.feed(keepalive, "10.0.0.3", 4003);
  EXPECT_EQ(2u, road.callback.addresses.size());
  EXPECT_TRUE(log.contains("PktRecvProc nat change as ka 10.0.0.3:4003"));

  // After a start media teaches it again, until the next keepalive.
  road.stage.onStart();
  road.feed(prRtp(0, 2), "10.0.0.4", 4004);
  road.feed(prRtp(0, 3), "10.0.0.5", 4005);
  // Two addresses were known before, and each of the two media packets came from a new one: 2 + 2
  // = 4. Media therefore keeps moving the address after a start, not just once.
  EXPECT_EQ(4u, road.callback.addresses.size());
  EXPECT_TRUE(log.contains("PktRecvProc nat change to 10.0.0.5:4005"));
  // A datagram too short for a header teaches nothing.
  road.feed({0x80, 0, 0, 1, 0}, "10.0.0.6", 4006);
  EXPECT_EQ(4u, road.callback.addresses.size());
}

TEST(PacketReceiveProcessorTest, PayloadTypeCheckDropsAndThrottlesItsWarning) {
  KZPLAT::LogCapture log;
  Road road(prParam(109));
  // A zero keepalive (payload type 0) teaches the address, then fails the check.
  road.feed(Bytes(12, 0));
  EXPECT_EQ(1u, road.callback.addresses.size());
  EXPECT_TRUE(log.contains("PktRecvProc inv pt=0, exp=109"));
  EXPECT_FALSE(log.contains("PktRecvProc recv keep alive pkg"));
  log.clear();
  // The keepalive above was already the first mismatch, so packet i is the stage's mismatch number
  // i. Clearing the log does not restart that count, which is why the loop begins at 2.
  for (uint16_t i = 2; i <= 400; ++i) road.feed(prRtp(0, i));
  // Packets 2-9, then 200 and 400.
  EXPECT_EQ(10u, log.count("PktRecvProc inv pt=0, exp=109"));
  // The drop comes before routing: nothing reaches the collector and no session is created for the
  // stream.
  EXPECT_EQ(0u, road.collector.count());
  EXPECT_TRUE(road.status().empty());
}

TEST(PacketReceiveProcessorTest, PayloadTypesThatPassTheCheck) {
  struct Case {
    const char* name;
    bool externalSide;
    uint8_t pt;
    bool passes;
  };
  const Case cases[] = {
      {"expected type", false, 0, true},
      {"other type", false, 8, false},
      {"secondary video type on the own side", false, 98, true},
      {"secondary video type on the external side", true, 98, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road(prParam(0));
    road.stage._dumpSideExternal = c.externalSide;
    Bytes packet = prRtp(c.pt, 1);
    // Type 98 needs a packet of its own, because the plain one from prRtp has no header extension
    // and would be dropped whatever the type check decides.
    if (c.pt == 98) {
      // A kind-1 packet needs its 3-word extension to pass the screen.
      rtptest::RtpFields fields;
      fields.pt = 98;
      fields.extensionWords = 3;
      fields.payload = {0x65, 1};
      fields.marker = true;
      auto p = rtptest::makeRtp(fields);
      // The first and IDR flags live in the header extension, so they can only be set once makeRtp
      // has laid out its three words.
      VideoPktParser::setFirst(p, true);
      VideoPktParser::setIdr(p, true);
      packet = rtptest::sampleBytes(p);
    }
    road.feed(packet);
    // A session record exists only if the packet got past the check, so this judges the check
    // itself and not what the session later makes of the packet.
    EXPECT_EQ(c.passes ? 1u : 0u, road.status().size());
  }
}

TEST(PacketReceiveProcessorTest, RewrittenPayloadTypeAndSessionIndexReachTheOutput) {
  auto param = prParam(0, 8);
  param->sessionId = 3;
  Road road(std::move(param));
  // The packet arrives with type 0, which is what the check compares; the 8 only appears on the
  // sample that goes downstream.
  road.feed(prRtp(0, 1));
  ASSERT_EQ(1u, road.collector.count());
  const auto* audio = dynamic_cast<const KZME::AudioSampleParam*>(road.collector.samples()[0]->getParam());
  ASSERT_NE(nullptr, audio);
  EXPECT_EQ(8, audio->type);
  EXPECT_EQ(3, audio->session);
}

TEST(PacketReceiveProcessorTest, KindChangeReplacesTheSession) {
  auto param = prParam(0);
  // With the check on, the type 96 packet below would be dropped as not being 0 and the kind could
  // never change.
  param->payloadTypeCheck = false;
  Road road(std::move(param));
  road.feed(prRtp(0, 1));
  road.feed(prRtp(0, 2));
  ASSERT_EQ(1u, road.status().size());
  EXPECT_EQ(2u, road.status()[0].packetsReceived);
  road.feed(prRtp(96, 3));  // kind 5 now
  ASSERT_EQ(1u, road.status().size());
  // The SSRC is the same for all three packets. A count of 1 instead of 3 shows that the old
  // session was thrown away with its counters, not converted.
  EXPECT_EQ(1u, road.status()[0].packetsReceived);
}

TEST(PacketReceiveProcessorTest, RoutesByStreamAndTheWildcardServesOneAtATime) {
  auto param = prParam(0);
  Road road(std::move(param));
  // Without this the collector would stay connected as a further route and could take streams
  // meant for the two below.
  road.stage.removeDownstream(&road.collector);
  Collector forA, anyOther;
  // A Nullable without a value is the wildcard route, which takes streams that have no route of
  // their own. 0xA goes to its own collector and never to the wildcard's.
  road.stage.safeConnect({{KZPLAT::Nullable<unsigned>(0xA), &forA}, {KZPLAT::Nullable<unsigned>(), &anyOther}});
  road.feed(prRtp(0, 1, 0xA));
  road.feed(prRtp(0, 1, 0xB));
  road.feed(prRtp(0, 2, 0xB));
  EXPECT_EQ(1u, forA.count());
  EXPECT_EQ(2u, anyOther.count());
  // 0xC takes the wildcard over: 0xB's session goes; 0xB again replaces 0xC's.
  road.feed(prRtp(0, 1, 0xC));
  // One record belongs to 0xA and one to the wildcard's current stream, however many streams have
  // passed through the wildcard.
  EXPECT_EQ(2u, road.status().size());
  road.feed(prRtp(0, 3, 0xB));
  auto records = road.status();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(0xBu, records[1].ssrc);
  // 0xB had received two packets before 0xC displaced it. Its new session starts from zero, so the
  // count is 1, not 3.
  EXPECT_EQ(1u, records[1].packetsReceived);

  // Disconnecting a route also removes the session it was serving, so only 0xA's record is left.
  road.stage.safeDisconnect({KZPLAT::Nullable<unsigned>()});
  EXPECT_EQ(1u, road.status().size());
  road.feed(prRtp(0, 4, 0xB));
  // The four are two packets of 0xB, one of 0xC and one of 0xB after its return.
  EXPECT_EQ(4u, anyOther.count());  // nothing more after the disconnect
}

TEST(PacketReceiveProcessorTest, MissesAreReportedAfterAThousandAndTheTableIsBounded) {
  KZPLAT::LogCapture log;
  // The miss counters are shared by all stages in the process, so they are cleared before the test
  // and again at its end to keep tests independent of their order.
  PacketReceiveProcessor::resetMissCountersForTest();
  Road road(prParam(0));
  road.stage.removeDownstream(&road.collector);
  // With no route left, every packet is a miss. The 1001 misses of one stream give a single
  // report; the log prints the SSRC in decimal, and 0x5151 is 20817.
  for (uint16_t i = 0; i < 1001; ++i) road.feed(prRtp(0, i, 0x5151));
  EXPECT_EQ(1u, log.count("PktRecvProc: find next err, s=20817, t=4"));
  EXPECT_TRUE(road.status().empty());
  // Each of these 2999 SSRCs misses once. Without a limit the table would gain an entry for each,
  // as a sender can pick any SSRC it likes.
  for (uint32_t ssrc = 1; ssrc < 3000; ++ssrc) road.feed(prRtp(0, 1, ssrc));
  EXPECT_LE(PacketReceiveProcessor::missCounterCountForTest(), PacketReceiveProcessor::kMissTableLimit);
  PacketReceiveProcessor::resetMissCountersForTest();
}

// A server's probe train made of copies of a stream this side no longer
// takes (a layout that left it out) still measures the link, and its copies
// are no missed route.
TEST(PacketReceiveProcessorTest, ProbeTrainsOfAStreamNotTakenStillMeasureTheLink) {
  // The estimator is one instance for the whole process, so a rate left by another test would show
  // up in this one's status.
  ProbeBandwidthEstimator::getInstance().resetForTest();
  PacketReceiveProcessor::resetMissCountersForTest();
  auto param = prParam(106);
  param->optionByteA = 1;
  Road road(std::move(param));
  road.stage.removeDownstream(&road.collector);
  Collector taken;
  road.stage.safeConnect({{KZPLAT::Nullable<unsigned>(0xA), &taken}});
  // Builds a video packet with a 1000-byte payload; copy sets both probe marks in its extension.
  // Ordinary packets have both cleared.
  auto packet = [](uint32_t ssrc, uint16_t seq, bool copy) {
    rtptest::RtpFields fields;
    fields.pt = 106;
    fields.seq = seq;
    fields.ssrc = ssrc;
    fields.extensionWords = 3;
    fields.payload = Bytes(1000, 0x41);
    KZNW::RtpPacketPtr rtp = rtptest::makeRtp(fields);
    PktParser::setProbe(rtp, copy);
    PktParser::setProbing(rtp, copy);
    return rtptest::sampleBytes(rtp);
  };
  road.feed(packet(0xA, 1, false), "10.0.0.1", 4000, 10000);
  // 150 ms of copies of stream 0xB, then the next packet of the stream taken.
  for (uint16_t i = 0; i <= 15; ++i) road.feed(packet(0xB, i, true), "10.0.0.1", 4000, 10010 + 10 * i);
  // The rate is worked out when the first packet that is not a probe follows the train. This
  // packet also belongs to the stream with a session, whose record then shows the rate.
  road.feed(packet(0xA, 2, false), "10.0.0.1", 4000, 10170);
  const auto records = road.status();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(0xAu, records[0].ssrc);
  EXPECT_GT(records[0].probeBandwidth, 700000);
  // Copies of 0xB have no route, yet they must not be counted as misses, or each probe train would
  // push the stream towards a miss report.
  EXPECT_EQ(0u, PacketReceiveProcessor::missCounterCountForTest());
  road.stage.safeDisconnect({KZPLAT::Nullable<unsigned>(0xA)});
  ProbeBandwidthEstimator::getInstance().resetForTest();
}

TEST(PacketReceiveProcessorTest, HostileDatagramsAreDroppedSafely) {
  auto kind1 = [](uint16_t words) {
    rtptest::RtpFields fields;
    fields.pt = 98;
    fields.extensionWords = words;
    fields.payload = {0x65};
    return rtptest::sampleBytes(rtptest::makeRtp(fields));
  };
  Bytes csrcBeyond = prRtp(0, 1);
  // The low four bits of the first byte are the CSRC count. Fifteen entries of 4 bytes after the
  // 12-byte header need 72 bytes, far more than the packet has.
  csrcBeyond[0] = 0x8F;  // 15 CSRCs in a 16-byte packet
  Bytes extensionBeyond = kind1(3);
  // Bytes 14 and 15 hold the extension length in 32-bit words. Writing 200 to the low byte claims
  // 800 bytes of extension.
  extensionBeyond[15] = 200;  // extension length past the end
  Bytes paddingBeyond = prRtp(0, 1);
  paddingBeyond[0] |= 0x20;
  // With the padding bit set, the last byte says how many bytes to strip. 250 is more than the
  // whole packet, so an unchecked subtraction would go below zero.
  paddingBeyond.back() = 250;
  Bytes version1 = prRtp(0, 1);
  version1[0] = 0x40;
  // The list also covers an empty datagram, ones shorter than the header, an extension one word
  // short of the three a kind-1 packet needs, and a full-size one of 0xFF bytes, whose version
  // reads as 3.
  const std::vector<Bytes> datagrams = {{},           {0x80},         Bytes(11, 0x80), csrcBeyond,
                                        kind1(2),     extensionBeyond, paddingBeyond,  version1,
                                        Bytes(1400, 0xFF)};
  for (const bool encrypted : {false, true}) {
    Road road(prParam(0));
    road.stage.safeConnect({{KZPLAT::Nullable<unsigned>(), &road.collector}});
    auto* p = dynamic_cast<KZME::RtpReceiveProcessorParam*>(road.stage.getParameter());
    // With the check on, the datagrams whose type is not 0 would be dropped for that reason and
    // their broken headers would never be looked at.
    p->payloadTypeCheck = false;
    // In the encrypted pass the same bytes also meet the decryption step, which has to cope with
    // packets too short to hold its authentication tag.
    if (encrypted) road.stage.setSRTPMode(1, Bytes(16, 1), Bytes(20, 2));
    for (const Bytes& d : datagrams) road.feed(d);
    EXPECT_EQ(0u, road.collector.count());
  }
}

TEST(PacketReceiveProcessorTest, BindAddressWithTheSameAddressOnlyChangesTheChannel) {
  KZPLAT::LogCapture log;
  auto param = prParam(0);
  param->cidEnable = true;
  Road road(std::move(param));
  // Address and port equal what the unbound stage already has, so no socket is destroyed or made
  // and only the channel id changes to 5.
  road.stage.bindAddress("", 0, 5, false);
  EXPECT_TRUE(log.contains("PktRecvProc update cid 5"));
  auto data = prDatagram(prRtp(0, 1));
  // With cidEnable on, a datagram is accepted only if it carries exactly the current channel id.
  // Another id and a missing id are both refused.
  EXPECT_TRUE(road.stage.onDataReady(data, "10.0.0.1", 4000, KZPLAT::Nullable<uint16_t>(5)));
  EXPECT_FALSE(road.stage.onDataReady(data, "10.0.0.1", 4000, KZPLAT::Nullable<uint16_t>(6)));
  EXPECT_FALSE(road.stage.onDataReady(data, "10.0.0.1", 4000, KZPLAT::Nullable<uint16_t>()));
  EXPECT_FALSE(log.contains("PktRecvProc destroy socket"));

  // update: a new channel restarts the sessions' sequences.
  road.feed(prRtp(0, 1));
  KZME::RtpReceiveProcessorParam next;
  next.localChannelId = 6;
  next.cidEnable = true;
  next.localPayloadType = -1;
  road.stage.update(next);
  EXPECT_TRUE(log.contains("PacketReceiveSessionManager::resetSeq"));
  // The id that was refused a moment ago is now the accepted one.
  EXPECT_TRUE(road.stage.onDataReady(data, "10.0.0.1", 4000, KZPLAT::Nullable<uint16_t>(6)));
}

TEST(PacketReceiveProcessorTest, MissingPiecesAreLoggedNotFollowed) {
  KZPLAT::LogCapture log;
  // No callback: a key-frame request and a retransmission request only log.
  PacketReceiveProcessor stage("bare_Rtp", prParam(0), 1, false);
  stage.onRequestIDR(7);
  stage.onRequestRetrans(7, {1, 2});
  EXPECT_TRUE(log.contains("PktRecvProc rtp rt err"));
  // A recovered packet longer than its sample is dropped; one that fits
  // takes the road.
  Collector collector;
  stage.addDownstream(&collector);
  // Together with the 12-byte header this packet is exactly kRecoveredSampleSize long, the largest
  // that is accepted. The next one is a single byte longer, so the pair pins the limit from both
  // sides.
  const Bytes fits = prRtp(0, 1, 0x1111, Bytes(PacketReceiveProcessor::kRecoveredSampleSize - 12, 1));
  const Bytes tooLong = prRtp(0, 2, 0x1111, Bytes(PacketReceiveProcessor::kRecoveredSampleSize - 11, 1));
  EXPECT_FALSE(stage.onRecoveredPacket(tooLong.data(), static_cast<uint32_t>(tooLong.size()), "10.0.0.1", 1, 0, 0, 0));
  EXPECT_TRUE(stage.onRecoveredPacket(fits.data(), static_cast<uint32_t>(fits.size()), "10.0.0.1", 1, 0, 0, 0));
  EXPECT_EQ(1u, collector.count());
  // No socket for the address (its port is taken with another multiplex
  // setting): the stage starts and stops without one.
  KZPLAT::RTCSocketParam taken;
  taken.localIP = "127.0.0.1";
  taken.recvWithMultipexId = true;
  uint16_t port = 0;
  // Binding and closing at once yields a port number that was free a moment ago. The holder then
  // takes it through the factory.
  close(KZPLAT::test::bindLoopback(SOCK_DGRAM, &port));
  taken.localPort = port;
  auto& factory = KZPLAT::RTCSocket::RTCSocketFactory::getInstance();
  KZPLAT::RTCSocket::RTCSocket* holder = factory.makeSocket(taken);
  ASSERT_NE(nullptr, holder);
  // The holder has the port with recvWithMultipexId set, and the stage asks for it without, so the
  // factory cannot share the socket between them.
  stage.bindAddress("127.0.0.1", port, 0, true);
  stage.start();
  EXPECT_TRUE(log.contains("PktRecvProc no socket for ip=127.0.0.1"));
  stage.stop();
  // The collector was declared after the stage and is destroyed before it, so it must be detached
  // here.
  stage.removeDownstream(&collector);
  factory.deleteSocket(holder);
}

// With the sample pool on (as the service runs), streams of two-packet
// video frames take nothing from the heap on the road once they run: the
// receive timeout is armed and disarmed every frame without a new timer.
TEST(PacketReceiveProcessorTest, SteadyVideoStreamsAllocateNothingOnTheRoad) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  // The pool switch applies to the whole process and is turned off again at the end, so later
  // tests run without it.
  KZPLAT::setSamplePoolEnabled(true);
  for (const int kind : {int(kPayloadVideo), int(kPayloadSimpleVideo)}) {
    SCOPED_TRACE(kind);
    const uint8_t pt = kind == kPayloadVideo ? 98 : 109;
    Road road(prParam(pt));
    Collector counter(false);
    road.stage.removeDownstream(&road.collector);
    road.stage.addDownstream(&counter);
    // All datagrams are built before the measured part, so that their own allocations do not count
    // against the stage.
    std::vector<KZME::SamplePtr> datagrams;
    for (uint16_t frame = 0; frame < 100; ++frame) {
      for (uint16_t half = 0; half < 2; ++half) {
        // Two packets per frame with running numbers: frame 3 has 6 and 7. Both halves share the
        // timestamp and only the second carries the marker, which ends the frame.
        const uint16_t seq = static_cast<uint16_t>(2 * frame + half);
        rtptest::RtpFields fields;
        fields.pt = pt;
        fields.seq = seq;
        fields.ts = frame * 3000u;
        fields.ssrc = 0x2222;
        fields.marker = half == 1;
        fields.extensionWords = kind == kPayloadVideo ? 3 : 0;
        // In H.264 terms the first frame is a parameter set (0x67) followed by an IDR slice
        // (0x65), so the stream starts at a point it can be decoded from. Later frames are
        // ordinary slices (0x41).
        const uint8_t nal = frame == 0 ? (half == 0 ? 0x67 : 0x65) : 0x41;
        fields.payload = Bytes(600, 0x5A);
        fields.payload[0] = nal;
        auto p = rtptest::makeRtp(fields);
        // Only this kind carries the extension that the setters write to; the simple kind is built
        // with zero extension words.
        if (kind == kPayloadVideo) {
          VideoPktParser::setOriSeq(p, seq);
          VideoPktParser::setPr0OriSeq(p, seq);
          VideoPktParser::setFirst(p, half == 0);
          VideoPktParser::setIdr(p, frame == 0);
        }
        datagrams.push_back(prDatagram(rtptest::sampleBytes(p)));
      }
    }
    auto feed = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) road.stage.onProcessData(datagrams[i], std::string());
    };
    // The first 50 datagrams, or 25 frames, are a warm-up in which sessions, containers and the
    // pool may still allocate. The 150 after them must not.
    feed(0, 50);
    EXPECT_EQ(0u, KZPLAT::test::allocationsOnThisThreadDuring([&] { feed(50, 200); }));
    // Two hundred datagrams make 100 frames, and each comes out as one sample. This also shows
    // that the stage was really delivering while nothing was allocated.
    EXPECT_EQ(100u, counter.count());
    road.stage.removeDownstream(&counter);
  }
  KZPLAT::setSamplePoolEnabled(false);
}

TEST(PacketReceiveProcessorTest, NoStreamAndReceivingFlagsFollowIdleSeconds) {
  // The manual clock must exist before the stage starts so that the stage's timers run on it, and
  // it outlives the stage because it was declared first.
  KZPLAT::ManualClock clock;
  auto param = prParam(0);
  PacketReceiveProcessor stage("flags_Rtp", std::move(param), 1, false);
  stage.start();
  // Time moves one second at a time, with a wait after each step, so that the stage's
  // once-a-second check sees every second by itself instead of one large jump.
  auto tick = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.advanceMs(1000);
      stage.getStreamStatus();  // a waiting post runs after the due timers
    }
  };
  stage.putData(prDatagram(prRtp(0, 1)), "");
  EXPECT_TRUE(stage.getStreamStatus().receiving);
  tick(1);  // the tick that sees the packet
  tick(5);
  EXPECT_TRUE(stage.getStreamStatus().receiving);
  tick(1);  // the sixth idle second
  EXPECT_FALSE(stage.getStreamStatus().receiving);
  // Six idle seconds have passed, so these bring the total to 40, where the flag must still be
  // off. The next second is the first on which it may be on.
  tick(34);
  EXPECT_FALSE(stage.getStreamStatus().noStream);
  tick(1);  // the 41st
  EXPECT_TRUE(stage.getStreamStatus().noStream);
  // One packet is enough to clear the flag at once, without waiting for the next tick.
  stage.putData(prDatagram(prRtp(0, 2)), "");
  EXPECT_FALSE(stage.getStreamStatus().noStream);
  stage.stop();
}

// With a downstream stage every SSRC gets a session: they are bounded, the
// idlest goes first, and idle ones expire without retransmission too.
TEST(PacketReceiveProcessorTest, SessionsAreBoundedAndExpireInEveryMode) {
  KZPLAT::ManualClock clock;
  auto param = prParam(0);
  // Expiry must not depend on the retransmission work, so it is switched off here.
  param->retransEnable = 0;
  Collector collector;
  PacketReceiveProcessor stage("sessions_Rtp", std::move(param), 1, false);
  stage.addDownstream(&collector);
  stage.start();
  const uint32_t streams = 3 * PacketReceiveSessionManager::kMaxSessions;
  for (uint32_t i = 0; i < streams; ++i) {
    // One millisecond between streams gives each session a different idle time, so which one is
    // the idlest is never a tie.
    clock.advanceMs(1);
    stage.putData(prDatagram(prRtp(0, 1, 0x1000 + i), "10.0.0.1", 4000, clock.nowMs()), "");
  }
  std::vector<PacketReceiveSessionStatus> status;
  stage.getStatus(&status);
  EXPECT_EQ(PacketReceiveSessionManager::kMaxSessions, status.size());
  bool newestKept = false;
  // The last SSRC fed must have survived. If a full table refused newcomers instead of evicting,
  // the size check alone would still pass.
  for (const auto& record : status) newestKept = newestKept || record.ssrc == 0x1000 + streams - 1;
  EXPECT_TRUE(newestKept);
  for (int second = 0; second < 62; ++second) {
    clock.advanceMs(1000);
    stage.getStreamStatus();  // a waiting post runs after the due timers
  }
  // Cleared because getStatus appends; the records from the first call would otherwise make the
  // vector look non-empty.
  status.clear();
  stage.getStatus(&status);
  EXPECT_TRUE(status.empty());
  stage.stop();
  stage.removeDownstream(&collector);
}

TEST(ProbeBandwidthEstimatorTest, TrainsGiveARateThatExpires) {
  ProbeBandwidthEstimator& estimator = ProbeBandwidthEstimator::getInstance();
  struct Case {
    const char* name;
    uint64_t spanMs;
    bool expectRate;
  };
  // The two cases sit on either side of the limit: a train must span more than 100 ms before it
  // gives a rate.
  for (const Case& c : {Case{"100 ms train", 100, false}, Case{"101 ms train", 101, true}}) {
    SCOPED_TRACE(c.name);
    estimator.resetForTest();
    const uint64_t start = 10000;
    // Both spans give a step of 25 ms, with packets at 0, 25, 50, 75 and 100. The fallback to 1
    // keeps the loop from standing still if a span below 4 ms is ever added.
    for (uint64_t t = 0; t <= c.spanMs; t += c.spanMs / 4 == 0 ? 1 : c.spanMs / 4) {
      estimator.onPacket(1000, start + t, true);
    }
    // In the 101 ms case the loop stops at 100, so this packet supplies the last millisecond. In
    // the 100 ms case it repeats the final time and leaves the span unchanged.
    estimator.onPacket(1000, start + c.spanMs, true);
    // The packet that is not a probe closes the train, and the call returns the rate measured from
    // it.
    const int64_t rate = estimator.onPacket(1000, start + c.spanMs + 1, false);
    if (!c.expectRate) {
      EXPECT_EQ(0, rate);
      continue;
    }
    EXPECT_GT(rate, 0);
    // The rate was made at span + 1, so it is still held 598 ms later and is gone 609 ms after it
    // was made, as the last check shows.
    EXPECT_EQ(rate, estimator.onPacket(1000, start + c.spanMs + 599, false));
    EXPECT_EQ(rate, estimator.onPacket(1000, start + c.spanMs + 10, true));  // probes do not count now
    EXPECT_EQ(0, estimator.onPacket(1000, start + c.spanMs + 610, false));
  }
  estimator.resetForTest();
}

// --- FEC and decryption ---------------------------------------------------------

struct FecWire : FEC::IFecEncoderCallback {
  std::vector<Bytes> packets;
  // The bytes are copied because they belong to the encoder. The list holds source and repair
  // packets together, in the order they would be sent.
  void onFecPacket(const uint8_t* bytes, uint32_t length) override { packets.emplace_back(bytes, bytes + length); }
  uint32_t getTimestamp() override { return 1234; }
  void onFecError(const char*) override {}
};

TEST(PacketReceiveProcessorTest, FecGroupWithOnePacketLostComesOutWhole) {
  FecWire wire;
  auto encoder = FEC::createFecEncoder(&wire);
  std::vector<Bytes> sources;
  for (uint16_t seq = 0; seq < 8; ++seq) {
    sources.push_back(prRtp(0, seq, 0x1111, Bytes(160, static_cast<uint8_t>(seq))));
    encoder->encodePacket(sources.back().data(), static_cast<uint16_t>(sources.back().size()), false, 1000, 50, 2);
  }
  // A call without a packet lets the encoder finish the group. It passes 1051 where the sources
  // passed 1000, and the check below requires that at least one repair packet has been added.
  encoder->encodePacket(nullptr, 0, true, 1051, 50, 0);
  ASSERT_GT(wire.packets.size(), sources.size());

  Road road(prParam(0));
  for (size_t i = 0; i < wire.packets.size(); ++i) {
    if (i == 3) continue;  // lost on the way
    road.feed(wire.packets[i]);
  }
  const auto out = road.collector.samples();
  ASSERT_EQ(sources.size(), out.size());
  // The collector receives payloads only, so the 12-byte header is cut from the source before
  // comparing. Comparing by index also proves that the recovered packet came out in its own place,
  // not at the end.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(Bytes(sources[i].begin() + 12, sources[i].end()), rtptest::sampleBytes(out[i]));
  const auto records = road.status();
  ASSERT_EQ(1u, records.size());
  // The counter covers what arrived, source and repair packets alike, which is everything on the
  // wire except the one skipped.
  EXPECT_EQ(wire.packets.size() - 1, records[0].fecCounters[2]);
  EXPECT_EQ(0u, records[0].counters0to6[0]);
}

// An enciphered copy of a plain packet, as a peer sends it.
Bytes prEncrypt(EncryptionUtil& util, const Bytes& plain, int kind) {
  // Encryption works in place and makes the packet longer, so the sample is allocated with the
  // reserve on top of the plain length.
  auto sample = std::make_shared<KZPLAT::Sample>(static_cast<uint32_t>(plain.size() + EncryptionUtil::getReserve()), 0, 0);
  sample->writeData(0, plain.data(), static_cast<uint32_t>(plain.size()));
  EXPECT_TRUE(util.encryptPacket(sample, kind, false));
  return rtptest::sampleBytes(sample);
}

TEST(PacketReceiveProcessorTest, EncipheredPacketsAreCheckedAndDeciphered) {
  for (const KZME::EncryptionMode mode : {1, 2, 4}) {
    SCOPED_TRACE(mode);
    const Bytes key(32, 0x42), auth(20, 0x17);
    EncryptionUtil sender;
    sender.setKeys(key, auth);
    // Sender and stage derive the cipher from the same mode number, and both get the same keys; a
    // difference in either would fail the first packet too.
    sender.setCipherMode(EncryptionUtil::cipherModeForEncryptionMode(mode, 0));
    Road road(prParam(0));
    road.stage.setSRTPMode(mode, key, auth);
    const Bytes plain = prRtp(0, 1, 0x1111, Bytes(100, 0x5A));
    road.feed(prEncrypt(sender, plain, kPayloadSimpleAudio));
    Bytes forged = prEncrypt(sender, prRtp(0, 2, 0x1111, Bytes(100, 0x5A)), kPayloadSimpleAudio);
    // Flipping one bit of the finished packet must make the authentication fail. It has its own
    // sequence number, so it cannot be dropped as a mere repeat of the first.
    forged.back() ^= 1;
    road.feed(forged);
    ASSERT_EQ(1u, road.collector.count());
    EXPECT_EQ(Bytes(100, 0x5A), rtptest::sampleBytes(road.collector.samples()[0]));
    EXPECT_EQ(1, road.status()[0].encryptionEnabled);
  }
}

// --- Sockets and teardown --------------------------------------------------------

// Sends datagrams to a loopback port until stopped.
class Blaster {
 public:
  // The thread starts inside the constructor and reads _port and _stop at once. Both are declared
  // before _thread and so are ready by then; moving _thread up would break this.
  explicit Blaster(uint16_t port) : _port(port), _thread([this] { run(); }) {}
  ~Blaster() { stop(); }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing further.
  void stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }

 private:
  void run() {
    uint16_t local = 0;
    const int fd = KZPLAT::test::bindLoopback(SOCK_DGRAM, &local);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t seq = 0;
    while (!_stop) {
      const Bytes packet = prRtp(0, seq++);
      // The result is ignored on purpose of the loop: sending has to go on while the receiving
      // socket is being closed, when a send may fail. The sequence number simply wraps from 65535
      // to 0.
      sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (seq % 64 == 0) std::this_thread::yield();
    }
    close(fd);
  }
  uint16_t _port;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

TEST(PacketReceiveProcessorSocketTest, DestroyingAStartedStageWhileDatagramsFlow) {
  for (const bool simulated : {false, true}) {
    SCOPED_TRACE(simulated ? "through the network simulator" : "directly on the socket");
    // The receive-side simulator is shared by the whole process, so its mode is set before the
    // stage starts and put back after the rounds.
    NetSimulator::receiveSide().setMode(simulated);
    for (int round = 0; round < 3; ++round) {
      uint16_t port = 0;
      const int probe = KZPLAT::test::bindLoopback(SOCK_DGRAM, &port);
      close(probe);
      Collector collector;
      auto stage = std::make_unique<PacketReceiveProcessor>("teardown_Rtp", prParam(0), 1, false);
      stage->addDownstream(&collector);
      stage->bindAddress("127.0.0.1", port, 0, true);
      stage->start();
      Blaster blaster(port);
      // More than 20 delivered samples show that datagrams are really flowing through the stage
      // before it is torn down.
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return collector.count() > 20; }, std::chrono::seconds(10)));
      // Round 1 stops the stage first; rounds 0 and 2 destroy it while it is still started, so the
      // destructor has to do the stopping.
      if (round == 1) stage->stop();
      stage->removeDownstream(&collector);
      // The blaster is stopped only after this, so datagrams keep arriving during the whole
      // destruction.
      stage.reset();
      blaster.stop();
    }
    NetSimulator::receiveSide().setMode(false);
  }
}

TEST(PacketReceiveProcessorSocketTest, KeepalivesAndCacheTimeReportsOnTheManualClock) {
  KZPLAT::ManualClock clock;
  uint16_t peerPort = 0;
  const int peer = KZPLAT::test::bindLoopback(SOCK_DGRAM, &peerPort);
  ASSERT_GE(peer, 0);
  uint16_t port = 0;
  close(KZPLAT::test::bindLoopback(SOCK_DGRAM, &port));
  auto param = prParam(0);
  param->remoteIp = "127.0.0.1";
  param->remotePort = peerPort;
  param->keepAliveEnable = true;
  param->keepAliveInterval = 1;
  param->keepAlivePtUnset = false;
  param->keepAlivePayloadType = 13;
  param->retransEnable = 1;
  ChainCallback callback;
  Collector collector;
  PacketReceiveProcessor stage("ka_Rtp", std::move(param), 1, false);
  stage.setCallback(&callback);
  stage.addDownstream(&collector);
  stage.bindAddress("127.0.0.1", port, 0, true);
  stage.start();
  for (uint16_t expectedSeq : {0, 1}) {
    // The interval is one second, so each step makes exactly one keepalive due; the status call
    // then waits until the timer has run.
    clock.advanceMs(1000);
    stage.getStreamStatus();
    pollfd p = {peer, POLLIN, 0};
    // The clock is manual but the socket is real, so the arrival is awaited in real time, up to
    // ten seconds.
    ASSERT_EQ(1, poll(&p, 1, 10000));
    uint8_t buffer[64];
    // A keepalive is a bare header without payload: version 2 in the first byte, type 13 with the
    // marker clear in the second, and a sequence number that rises by one each time.
    ASSERT_EQ(12, recv(peer, buffer, sizeof buffer, 0));
    EXPECT_EQ(0x80, buffer[0]);
    EXPECT_EQ(13, buffer[1]);
    EXPECT_EQ(expectedSeq, readU16BE(buffer, 2));
  }
  // A frame that waited 5 s moves the cache time far from the 0 last
  // reported; the 100 ms monitor reports it once and then stays quiet.
  stage.putData(prDatagram(prRtp(0, 1), "127.0.0.1", 4000, clock.nowMs() - 5000), "");
  std::vector<PacketReceiveSessionStatus> status;
  for (int i = 0; i < 5; ++i) {
    clock.advanceMs(100);
    // The vector is deliberately not cleared between calls, so five passes leave five records of
    // the one session and back() is the newest.
    stage.getStatus(&status);
  }
  ASSERT_EQ(5u, status.size());
  {
    // The callback records on the stage's thread, which is still running here, so the list is read
    // under its lock.
    std::lock_guard<std::mutex> lock(callback.lock);
    ASSERT_EQ(1u, callback.cacheTimes.size());
    EXPECT_EQ(0x1111u, callback.cacheTimes[0].first);
    EXPECT_EQ(status.back().cacheTime, callback.cacheTimes[0].second);
    EXPECT_GE(callback.cacheTimes[0].second, 20u);
  }
  stage.stop();
  stage.removeDownstream(&collector);
  close(peer);
}

}  // namespace
