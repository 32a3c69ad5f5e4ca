#include "media_engine/src/Transport/KZPacketRecvProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/tests/PrivateRecvTestPackets.h"
#include "media_engine/tests/ReceiveStageTestSupport.h"

namespace private_recv_processor_test {

using namespace KZNW;
using kzrecvtest::AudioFields;
using kzrecvtest::Bytes;
using kzrecvtest::VideoFields;

struct ChainCallback : IKZPacketRecvProcessorCallback {
  void onReceiveNotify(uint32_t, uint32_t) override {}
  void onRequestIDR(uint32_t ssrc) override {
    std::lock_guard<std::mutex> l(lock);
    idr.push_back(ssrc);
  }
  std::vector<uint32_t> requests() {
    std::lock_guard<std::mutex> l(lock);
    return idr;
  }
  std::mutex lock;
  std::vector<uint32_t> idr;
};

Bytes bytesOf(const KZME::SamplePtr& s) { return Bytes(s->getData(), s->getData() + s->getUsedSize()); }

class PrivateRecvProcessorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (proc) proc->stop();
    proc.reset();
  }
  void make(int payloadType, bool rewrite = true) {
    auto param = std::make_unique<KZME::RtpReceiveProcessorParam>();
    param->localPayloadType = payloadType;
    param->payloadTypeCheck = rewrite;
    param->localChannelId = 7;
    param->sessionId = 42;
    proc = std::make_unique<KZPacketRecvProcessor>("rx_vKzRtpX", std::move(param), &chain);
    sink.attachTo(proc.get());
    proc->start();
  }
  // An audio stage as the audio chain makes it (no SSRC filter), on a
  // manual clock, not yet started.
  void makeAudio() {
    clock = std::make_unique<KZPLAT::ManualClock>();
    auto param = std::make_unique<KZME::RtpReceiveProcessorParam>();
    param->localPayloadType = 99;
    proc = std::make_unique<KZPacketRecvProcessor>("rx_aKzRtpX", std::move(param), &chain);
    sink.attachTo(proc.get());
  }
  // Hands the packet in as the dispatcher does and waits until the queue
  // processed it.
  void give(const KZPktPtr& packet, uint64_t receiveMs = 1000) {
    proc->onData(packet, receiveMs, 7, "127.0.0.1", 5000);
    drain();
  }
  void drain() { KZPLAT_POST_AND_WAIT(*proc->getWorkQueue(), false, this, &PrivateRecvProcessorTest::noop); }
  void noop() {}
  PacketReceiveSessionStatus status() {
    std::vector<PacketReceiveSessionStatus> all;
    proc->getStatus(&all);
    EXPECT_EQ(1u, all.size());
    return all.empty() ? PacketReceiveSessionStatus() : all[0];
  }

  // Installed before the processor's queue starts and let go after it stopped.
  std::unique_ptr<KZPLAT::ManualClock> clock;
  rxtest::SampleCollector sink;
  ChainCallback chain;
  std::unique_ptr<KZPacketRecvProcessor> proc;
};

// Each bad packet is reported with its own text before any field of it is
// trusted: the SSRC filter (set to another SSRC here) must not swallow it.
TEST_F(PrivateRecvProcessorTest, BadPacketsAreReportedBeforeTheSsrcFilter) {
  KZPktPtr keepAlive = kzrecvtest::rawPacket({106, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 9});
  VideoFields shortDescriptor;
  shortDescriptor.payload = {};
  KZPktPtr descriptorOnly = kzrecvtest::videoPacket(shortDescriptor);
  // The descriptor announces the extra byte and the resolution, then ends.
  kzPktSetExtraByteFlag(descriptorOnly, true);
  descriptorOnly->getData()[kzPktGetHeaderLength(descriptorOnly) + 4] |= 0x01;

  struct Case {
    const char* name;
    KZPktPtr packet;
    const char* text;
  } cases[] = {
      {"all zero", kzrecvtest::rawPacket(Bytes(40, 0)), "KZPktRecvProc: empty Packet name=rx_vKzRtpX"},
      {"three zero bytes", kzrecvtest::rawPacket(Bytes(3, 0)), "KZPktRecvProc: empty Packet name=rx_vKzRtpX"},
      {"keep-alive", keepAlive, "KZPktRecvProc: empty Packet name=rx_vKzRtpX"},
      {"shorter than the header", kzrecvtest::rawPacket({106, 0, 0, 1, 0, 0, 7}),
       "KZPktRecvProc: invalid name=rx_vKzRtpX, data=6a00000100000"},
      {"extra id cut", kzrecvtest::rawPacket({0x80 | 106, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 9, 1, 2}),
       "KZPktRecvProc: invalid name=rx_vKzRtpX, data="},
      {"extension past the end", kzrecvtest::rawPacket({106, 0x08, 0, 1, 0, 0, 0, 5, 0, 0, 0, 9, 200, 1, 2, 3}),
       "KZPktRecvProc: invalid name=rx_vKzRtpX, data="},
      {"descriptor past the end", kzrecvtest::rawPacket({106, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 9, 0x02, 0x01}),
       "KZPktRecvProc: invalid name=rx_vKzRtpX, data="},
      {"descriptor parts past the end", descriptorOnly, "KZPktRecvProc: invalid name=rx_vKzRtpX, data="},
  };
  make(106);
  proc->setSSRC(12345);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZPLAT::LogCapture log;
    give(c.packet);
    EXPECT_EQ(1u, log.count(c.text));
    EXPECT_EQ(1u, log.count("KZPktRecvProc: "));
  }
  EXPECT_EQ(0u, sink.count());
  EXPECT_EQ(0u, status().packetsReceived);
}

TEST_F(PrivateRecvProcessorTest, SsrcFilter) {
  make(109);
  proc->setSSRC(9);
  VideoFields f;
  f.payloadType = 109;
  f.ssrc = 7;
  f.marker = true;
  f.payload = {0x67, 0x42, 0x00, 0x1F};
  KZPLAT::LogCapture log;
  give(kzrecvtest::videoPacket(f));
  EXPECT_EQ(0u, status().packetsReceived);
  EXPECT_EQ(0u, log.count("KZPktRecvProc"));
  proc->setSSRC(0);
  give(kzrecvtest::videoPacket(f));
  EXPECT_EQ(1u, status().packetsReceived);
  EXPECT_EQ(1u, sink.count());
  EXPECT_EQ(42, dynamic_cast<KZME::MESampleParam*>(sink.samples()[0]->getParam())->session);
}

TEST_F(PrivateRecvProcessorTest, PayloadTypeRewriteBypassAndMismatch) {
  make(105);
  EXPECT_EQ(kPayloadVideo, proc->getRtpDataType());
  EXPECT_EQ(7, proc->getChannelId());
  VideoFields f;
  f.payloadType = 109;
  KZPktPtr rewritten = kzrecvtest::videoPacket(f);
  give(rewritten);
  EXPECT_EQ(105, kzPktGetPayloadType(rewritten));
  f.payloadType = 98;
  f.seq = 1;
  KZPktPtr kept = kzrecvtest::videoPacket(f);
  give(kept);
  EXPECT_EQ(98, kzPktGetPayloadType(kept));
  EXPECT_EQ(2u, status().packetsReceived);

  // Far-end analysis records pass as they came, past the session.
  f.payloadType = 35;
  KZPktPtr ai = kzrecvtest::videoPacket(f);
  give(ai);
  ASSERT_EQ(1u, sink.count());
  EXPECT_EQ(ai, sink.samples()[0]);
  EXPECT_EQ(2u, status().packetsReceived);

  proc->stop();
  make(105, false);
  KZPLAT::LogCapture log;
  f.payloadType = 109;
  give(kzrecvtest::videoPacket(f));
  EXPECT_EQ(1u, log.count("KZPktRecvProc pt err, exp=1, act=2, pt=109"));
  EXPECT_EQ(0u, status().packetsReceived);
}

TEST_F(PrivateRecvProcessorTest, FailedDecryptionDropsOnlyThatPacket) {
  const std::vector<uint8_t> key(16, 0x5A);
  make(99);
  proc->setSRTPMode(1, key, {1, 2, 3});
  KZEncryptionUtil sender;
  ASSERT_TRUE(sender.setKey(key));
  sender.setCipher(KZEncryptionUtil::kAes128Ctr);

  std::vector<Bytes> plain;
  KZPLAT::LogCapture log;
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    AudioFields f;
    f.seq = seq;
    if (seq == 2) f.payloadBytes = 10;  // the block table claims 40 bytes
    KZPktPtr packet = kzrecvtest::audioPacket(f);
    if (seq != 2) {
      plain.emplace_back(kzPktGetAudioPayload(packet), kzPktGetAudioPayload(packet) + 40);
      ASSERT_TRUE(sender.encrypt(packet, kPayloadAudio));
      ASSERT_NE(plain.back(), Bytes(kzPktGetAudioPayload(packet), kzPktGetAudioPayload(packet) + 40));
    }
    give(packet);
  }
  EXPECT_EQ(1u, log.count("KZPktRecvProc dec err"));
  const auto frames = sink.samples();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(plain[0], bytesOf(frames[0]));
  EXPECT_EQ(plain[1], bytesOf(frames[1]));
}

TEST_F(PrivateRecvProcessorTest, StatusReportsTheSession) {
  makeAudio();
  // Stopped: the handlers run on the caller's thread.
  proc->setSSRC(0x55);
  PacketReceiveSessionStatus before = status();
  EXPECT_EQ(0x55u, before.ssrc);
  EXPECT_EQ(0u, before.packetsReceived);

  proc->start();
  uint64_t bytes = 0;
  for (uint16_t seq : {100, 101, 103, 104, 105, 106}) {
    AudioFields f;
    f.seq = seq;
    f.ssrc = 0x55;
    f.hasExtraId = true;
    f.extraId = 3;
    f.blocks = {{40, 0, KZAudioBlock::kPrimary}, {38, 1, KZAudioBlock::kRedundant}};
    KZPktPtr packet = kzrecvtest::audioPacket(f);
    bytes += packet->getUsedSize();
    give(packet, clock->nowMs() - 4);
    clock->advanceMs(20);
  }
  const PacketReceiveSessionStatus s = status();
  EXPECT_EQ("", s.name);
  EXPECT_EQ(0x55u, s.ssrc);
  EXPECT_EQ(3u, s.sourceId);
  EXPECT_EQ(6u, s.packetsReceived);
  EXPECT_EQ(bytes, s.bytesReceived);
  EXPECT_EQ(106u, s.sequencePosition);
  EXPECT_EQ(40u, s.primaryLength);
  EXPECT_EQ(2u, s.redundancyCount);
  EXPECT_EQ(20u, s.audioDuration);
  EXPECT_EQ(12u, s.measuredFrames);
  EXPECT_EQ(4u, s.frameDelayMin);
  EXPECT_EQ(4u, s.frameDelayMax);
  EXPECT_EQ(1u, s.counters0to6[KZReceiveCounters::kLost]);
  EXPECT_EQ(12u, sink.count());
}

// The audio chain sets no SSRC filter: the status still names the stream
// that arrives, with its interarrival jitter, since the chain reports (and
// its receiver reports give the sender) only streams with an SSRC.
TEST_F(PrivateRecvProcessorTest, StatusWithoutAFilterNamesTheStreamAndItsJitter) {
  makeAudio();
  proc->start();
  // Sent every 20 ms, arriving 10 and 30 ms apart in turn: each step is
  // 10 ms off, and the estimate settles near it. A resent packet arriving
  // late (out of sequence) measures nothing.
  uint64_t arrival = 5000;
  constexpr int kPackets = 120;
  for (int i = 0; i < kPackets; ++i) {
    AudioFields f;
    f.seq = static_cast<uint16_t>(65500 + i);  // across the wrap
    f.timestamp = 0xFFFFFF00u + 20u * static_cast<uint32_t>(i);
    f.ssrc = 0x5E000040;
    give(kzrecvtest::audioPacket(f), arrival);
    arrival += i % 2 == 0 ? 10 : 30;
    if (i == kPackets / 2) {
      f.seq = static_cast<uint16_t>(f.seq - 3);
      f.timestamp -= 60;
      give(kzrecvtest::audioPacket(f), arrival + 500);
    }
  }
  const PacketReceiveSessionStatus s = status();
  EXPECT_EQ(0x5E000040u, s.ssrc);
  EXPECT_GE(s.jitter, 9u);
  EXPECT_LE(s.jitter, 10u);

  // Another sender's stream in the same place: the status follows it.
  AudioFields next;
  next.seq = 7;
  next.ssrc = 0x5E000041;
  give(kzrecvtest::audioPacket(next), arrival);
  EXPECT_EQ(0x5E000041u, status().ssrc);
}

TEST_F(PrivateRecvProcessorTest, PacketParameterInPlaceOrInACopy) {
  make(105);
  const Bytes wire = bytesOf(kzrecvtest::videoPacket([] {
    VideoFields f;
    f.payloadType = 35;
    return f;
  }()));
  struct Case {
    const char* name;
    uint32_t paramSize, offsetSize;
    bool inPlace;
  } cases[] = {
      {"transport parameter area", KZUDP::kKZUDPParamSize, 40, true},
      {"parameter and headroom together", 0, 100, true},
      {"no room", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = KZPLAT::SampleAllocator::allocate(static_cast<uint32_t>(wire.size()), c.paramSize, c.offsetSize);
    ASSERT_TRUE(sample->writeData(0, wire.data(), static_cast<uint32_t>(wire.size())));
    if (c.paramSize > 0) sample->emplaceParam<KZUDP::KZBufferParam>();
    const size_t before = sink.count();
    proc->onData(sample, 777, 7, "127.0.0.1", 5000);
    drain();
    ASSERT_EQ(before + 1, sink.count());
    const KZME::SamplePtr out = sink.samples().back();
    EXPECT_EQ(c.inPlace, out == sample);
    EXPECT_EQ(wire, bytesOf(out));
    const auto* param = dynamic_cast<KZRtpBufferParam*>(out->getParam());
    ASSERT_NE(nullptr, param);
    EXPECT_EQ(777u, param->receiveTimeMs);
    EXPECT_EQ(7u, param->channelId);
  }
  // Nothing is taken while stopped.
  proc->stop();
  proc->onData(kzrecvtest::rawPacket(wire), 1, 7, "127.0.0.1", 5000);
  EXPECT_EQ(3u, sink.count());
}

TEST_F(PrivateRecvProcessorTest, SessionKeyFrameRequestReachesTheChain) {
  clock = std::make_unique<KZPLAT::ManualClock>();
  make(106);
  proc->setSSRC(0x77);
  VideoFields f;
  f.ssrc = 0x77;
  f.first = true;
  give(kzrecvtest::videoPacket(f));
  clock->advanceMs(500);
  proc->getWorkQueue()->settleTimersForTest();
  drain();
  EXPECT_EQ(std::vector<uint32_t>{0x77}, chain.requests());
  EXPECT_EQ(1u, status().counters0to6[KZReceiveCounters::kIdrRequests]);
}

TEST_F(PrivateRecvProcessorTest, UpdateKeepsTheSessionAndFollowsTheNewKind) {
  make(106, false);
  KZME::RtpReceiveProcessorParam next;
  next.localPayloadType = 109;
  next.payloadTypeCheck = false;
  next.localChannelId = 9;
  next.sessionParam = 1234;  // the receive-delay hint is not copied
  proc->update(next);
  EXPECT_EQ(kPayloadSimpleVideo, proc->getRtpDataType());
  EXPECT_EQ(9, proc->getChannelId());
  EXPECT_EQ(0, static_cast<KZME::RtpReceiveProcessorParam*>(proc->getParameter())->sessionParam);

  KZPLAT::LogCapture log;
  VideoFields f;
  f.key = true;
  f.first = true;
  give(kzrecvtest::videoPacket(f));
  EXPECT_EQ(1u, log.count("KZPktRecvProc pt err, exp=2, act=1, pt=106"));
  // A packet of the new kind reaches the session made for the old one.
  f.payloadType = 109;
  give(kzrecvtest::videoPacket(f));
  EXPECT_EQ(1u, status().packetsReceived);
}

// A stage made before the chain knew its peer learns the peer's address at
// the chain's first update: that is no change of sender, and the picture
// goes on without waiting for a key frame. Another address later is one.
TEST_F(PrivateRecvProcessorTest, FirstPeerAddressKeepsThePictureAndAnotherRestartsIt) {
  make(106);
  proc->setSSRC(0x77);
  VideoFields f;
  f.ssrc = 0x77;
  f.first = true;
  f.marker = true;
  f.key = true;
  f.payload = {0x65, 0x88, 0x01, 0x02};
  give(kzrecvtest::videoPacket(f));
  ASSERT_EQ(1u, sink.count());

  KZME::RtpReceiveProcessorParam peer;
  peer.localPayloadType = 106;
  peer.localChannelId = 7;
  peer.sessionId = 42;
  peer.identityText = "198.18.0.1";
  peer.identityNumber = 5000;
  struct Step {
    const char* address;
    size_t framesAfter;
  } steps[] = {{"198.18.0.1", 2}, {"198.18.0.1", 3}, {"198.18.0.2", 3}};
  f.key = false;
  f.payload = {0x41, 0x9A, 0x02, 0x03};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.address);
    peer.identityText = step.address;
    proc->update(peer);
    ++f.seq;
    ++f.origin;
    f.timestamp += 3000;
    give(kzrecvtest::videoPacket(f));
    EXPECT_EQ(step.framesAfter, sink.count());
  }
}

// The chain's commands arrive from its own thread while the dispatcher
// hands in packets: every packet still comes out once.
TEST_F(PrivateRecvProcessorTest, SettersFromAnotherThreadWhilePacketsFlow) {
  make(99);
  constexpr int kPackets = 400;
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int i = 0; i < kPackets; ++i) {
      AudioFields f;
      f.seq = static_cast<uint16_t>(i);
      f.ssrc = 0x99;
      proc->onData(kzrecvtest::audioPacket(f), 1000 + i, 7, "127.0.0.1", 5000);
    }
    done = true;
  });
  KZME::RtpReceiveProcessorParam same;
  same.localPayloadType = 99;
  same.localChannelId = 7;
  same.sessionId = 42;
  const std::vector<uint8_t> key(16, 1);
  int rounds = 0;
  while (!done || rounds < 10) {
    proc->setSSRC(rounds % 2 == 0 ? 0x99 : 0);
    proc->update(same);
    proc->setSRTPMode(0, key, {});
    std::vector<PacketReceiveSessionStatus> all;
    proc->getStatus(&all);
    ASSERT_EQ(1u, all.size());
    ++rounds;
  }
  feeder.join();
  drain();
  EXPECT_EQ(static_cast<size_t>(kPackets), sink.count());
  EXPECT_EQ(static_cast<uint64_t>(kPackets), status().packetsReceived);
}

}  // namespace private_recv_processor_test
