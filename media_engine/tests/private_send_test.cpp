// The private send sessions and send stage: header and origin numbering,
// frame durations, the AI information packet, updates, encryption modes and
// a refused key, raw pictures, handle times and their alarm, keep-alives on
// the manual clock, and the packets' way through the transport over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Transport/KZEncryptionUtil.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/src/Transport/KZPacketSendProcessor.h"
#include "media_engine/src/Transport/KZPacketSendSession.h"
#include "media_engine/src/Transport/KZPktBuilderAudio.h"
#include "media_engine/tests/PrivateLoopbackTestSupport.h"
#include "media_engine/tests/ReceiveStageTestSupport.h"

// Named: the component's tests build as one unit too, beside other files'
// helpers of the same names.
namespace private_send_test {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

// Keeps what a session hands on.
class SentPackets : public KZPacketSendSessionCallback {
 public:
  // Keeps the shared pointer, not a copy of the bytes, so a packet sent again appears several
  // times as the same object and shows its latest header. The two vectors grow in step: flags[i]
  // belongs to packets[i].
  void onSendPacket(const KZPktPtr& packet, bool flag) override {
    packets.push_back(packet);
    flags.push_back(flag);
  }
  std::vector<KZPktPtr> packets;
  std::vector<bool> flags;
};

// One H.264 unit of `unitBytes` (FU-A fragments of 1198 bytes beyond 1200).
KZPktPtr videoFrame(uint32_t unitBytes, uint32_t layer = 0, uint64_t pts = 1000, uint32_t rxTs = 0) {
  // The unit starts at the 0x65 byte, so the sample holds unitBytes + 4 bytes. A 3000-byte unit
  // leaves 2999 bytes after its header byte, which makes three fragments (1198 + 1198 + 603).
  // Neighbouring filler bytes differ by 7 modulo 256, so two zeros never follow each other and no
  // second start code can appear inside the unit.
  Bytes data = {0, 0, 0, 1, 0x65};
  for (uint32_t i = 1; i < unitBytes; ++i) data.push_back(static_cast<uint8_t>(i * 7 + 1));
  KZPktPtr frame = KZME::createVideoSample(static_cast<uint32_t>(data.size()) + 16);
  frame->writeData(data.data(), static_cast<uint32_t>(data.size()));
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  param->fmt = KZME::kPixelFormatH264;
  param->frameType = layer;
  param->pts_ms = pts;
  // Zero stands for "no arrival time": the stage does not measure such a frame, as the handle-time
  // test checks.
  param->rxTs = rxTs;
  return frame;
}

KZPktPtr rawFrame(uint32_t bytes, uint64_t pts = 1000) {
  // Any description of the MESampleParam family will do.
  KZPktPtr frame = KZME::createVideoSample(bytes + 16);
  // Constant filler without a start code. It serves the kinds whose sessions are fed plain bytes
  // rather than H.264 units.
  Bytes data(bytes, 0x3C);
  frame->writeData(data.data(), bytes);
  frame->getParam<KZME::VideoSampleParam>()->pts_ms = pts;
  return frame;
}

// One 20 ms frame with 30 bytes of primary data and no secondary block. The time follows the
// sequence, so seq 3 gets pts 2060; callers should number frames consecutively to get a continuous
// stream.
KZPktPtr audioFrame(uint16_t seq, uint32_t rxTs = 0) {
  const Bytes data(30, 0x5A);
  KZPktPtr frame = KZME::createAudioSample(40);
  frame->writeData(data.data(), static_cast<uint32_t>(data.size()));
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  param->oriSeq = seq;
  param->primaryLength = 30;
  param->secondaryLength = 0;
  param->pts_ms = 2000 + 20 * seq;
  param->rxTs = rxTs;
  return frame;
}

// Returns a copy without the header. The copy matters because deciphering works in place: a test
// can take the payload before and after on the same packet. Leaving the header out lets packets
// with different SSRC or sequence be compared.
Bytes payloadOf(const KZPktPtr& packet) {
  return Bytes(kzPktGetPayload(packet), kzPktGetPayload(packet) + kzPktGetPayloadLength(packet));
}

// --- Sessions -----------------------------------------------------------------

TEST(KZPacketSendSessionTest, CreateChoosesTheSessionOfTheKind) {
  // Only kinds 1 and 3 have a session class of their own. The other numbers must still give a
  // usable session rather than null.
  for (int kind : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(kind);
    auto session = KZPacketSendSession::create(kind, nullptr);
    ASSERT_NE(nullptr, session);
    EXPECT_EQ(kind == 1, dynamic_cast<KZVideoSendSession*>(session.get()) != nullptr);
    EXPECT_EQ(kind == 3, dynamic_cast<KZAudioSendSession*>(session.get()) != nullptr);
  }
}

TEST(KZPacketSendSessionTest, VideoHeaderSequenceWrapsAndPlainSessionsNeverNumber) {
  SentPackets sent;
  auto video = KZPacketSendSession::create(1, nullptr);
  // The session is given a plain pointer. The collector is declared first in these tests, so it is
  // destroyed after the session that calls it.
  video->setCallback(&sent);
  // One packet sent over and over: only its header changes.
  KZPktPtr packet = KZPacketPacker::createVideoPacket(8, 0, false, false, false, 0);
  ASSERT_NE(nullptr, packet);
  std::vector<uint16_t> seen;
  // 65538 sends take the 16-bit sequence once round: send i carries i modulo 65536, so sends
  // 65535, 65536 and 65537 show 65535, 0 and 1. The number has to be read right after each send,
  // because the next one overwrites it in the same packet.
  for (uint32_t i = 0; i <= 65537; ++i) {
    video->sendPacket(packet);
    if (i <= 1 || i >= 65535) seen.push_back(kzPktGetSeq(packet));
  }
  EXPECT_EQ((std::vector<uint16_t>{0, 1, 65535, 0, 1}), seen);
  EXPECT_EQ(65538u, video->getStatistics().packetsSent);

  struct Case {
    int kind;
    std::function<KZPktPtr()> frame;
  };
  // Each case makes a new frame per call, so a zero sequence cannot be left over from an earlier
  // send. The check below asks for at least three packets, not exactly three, since a 3000-byte
  // unit may leave as several.
  const Case cases[] = {{0, [] { return rawFrame(100); }},
                        {2, [] { return videoFrame(3000); }},
                        {4, [] { return rawFrame(160); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    SentPackets out;
    auto session = KZPacketSendSession::create(c.kind, nullptr);
    session->setCallback(&out);
    for (int i = 0; i < 3; ++i) session->sendFrame(c.frame());
    ASSERT_GE(out.packets.size(), 3u);
    for (const KZPktPtr& p : out.packets) EXPECT_EQ(0, kzPktGetSeq(p));
    EXPECT_EQ(out.packets.size(), session->getStatistics().packetsSent);
    EXPECT_EQ(0u, session->getQueuedBytes());
    EXPECT_TRUE(std::none_of(out.flags.begin(), out.flags.end(), [](bool f) { return f; }));
  }
}

TEST(KZPacketSendSessionTest, OriginSequenceAdvancesOnBaseLayerOnly) {
  SentPackets out;
  auto session = KZPacketSendSession::create(1, nullptr);
  session->setCallback(&out);
  // Before any base-layer packet an enhancement layer repeats 65535.
  session->sendFrame(videoFrame(3000, 2));
  session->sendFrame(videoFrame(3000, 0));
  session->sendFrame(videoFrame(3000, 2));
  session->sendFrame(videoFrame(3000, 2));
  ASSERT_EQ(12u, out.packets.size());
  // Four frames of three packets each. The origin counter starts at 65535 and steps before each
  // base-layer packet, so the base frame gets 0, 1, 2 and the enhancement frames around it repeat
  // the value reached so far, first 65535 and later 2. The header sequence counts all twelve
  // packets regardless of layer.
  const std::vector<uint16_t> origin = {65535, 65535, 65535, 0, 1, 2, 2, 2, 2, 2, 2, 2};
  for (size_t i = 0; i < out.packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i, kzPktGetSeq(out.packets[i]));
    EXPECT_EQ(origin[i], kzPktGetDescSeq(out.packets[i]));
  }
}

TEST(KZPacketSendSessionTest, VideoPacketsCarryTheFramesSendDuration) {
  struct Case {
    uint32_t bitrate;
    uint8_t count, unit;
    uint32_t readBack;
  };
  // 10 000 bytes at 1 Mbit/s take 80 ms: unit 33 twice, read back as 99.
  for (const Case& c : {Case{1000000, 2, 0, 99}, Case{0, 0, 0, 33}}) {
    SCOPED_TRACE(c.bitrate);
    SentPackets out;
    auto session = KZPacketSendSession::create(1, nullptr);
    session->setCallback(&out);
    session->setBitrate(c.bitrate);
    // The second round shows that the duration comes from the frame's own bytes. If the first 10
    // 000 bytes were still counted, the second frame would take 160 ms and its count would be 4
    // instead of 2.
    for (int frame = 0; frame < 2; ++frame) {
      KZPktList packets;
      for (int i = 0; i < 8; ++i) {
        KZPktPtr p = KZPacketPacker::createVideoPacket(1300, 0, false, false, false, 0);
        // Only the size matters here, not the content: 8 packets of 1250 bytes are 10 000 bytes,
        // or 80 000 bits. At 1 Mbit/s that is 80 ms, and 80 / 33 gives the count 2. A zero bitrate
        // gives no duration to compute, and the count stays 0.
        ASSERT_TRUE(p->setUsedSize(1250));
        packets.push_back(p);
      }
      // Queues the frame's packets without sending them and empties the caller's list. They count
      // as queued bytes until flush() hands them to the callback.
      session->enqueueList(packets);
      EXPECT_TRUE(packets.empty());
      EXPECT_EQ(10000u, session->getQueuedBytes());
      session->flush();
      EXPECT_EQ(0u, session->getQueuedBytes());
    }
    ASSERT_EQ(16u, out.packets.size());
    for (const KZPktPtr& p : out.packets) {
      EXPECT_EQ(c.count, kzPktGetDurationCount(p));
      EXPECT_EQ(c.unit, kzPktGetDurationUnit(p));
      EXPECT_EQ(c.readBack, kzPktGetDuration(p));
    }
    EXPECT_EQ(20000u, session->getStatistics().bytesSent);
  }
}

TEST(KZPacketSendSessionTest, AiPacketTakesTheNextSequenceOutsideTheCounters) {
  SentPackets out;
  auto session = KZPacketSendSession::create(1, nullptr);
  session->setCallback(&out);
  KZPktPtr frame = videoFrame(3000);
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  // Two faces attached to the picture make the session send one more packet after the picture's
  // three. It lands at index 3 with payload type 35 and uses up sequence 3, so the next picture
  // continues at 4.
  param->aiParam = std::make_shared<KZME::AIParam>();
  param->aiParam->type = 1;
  param->aiParam->faces.resize(2);
  session->sendFrame(frame);
  session->sendFrame(videoFrame(100));
  ASSERT_EQ(5u, out.packets.size());
  EXPECT_EQ(35, kzPktGetPayloadType(out.packets[3]));
  for (size_t i = 0; i < out.packets.size(); ++i) EXPECT_EQ(i, kzPktGetSeq(out.packets[i]));
  EXPECT_EQ(4u, session->getStatistics().packetsSent);
  uint64_t frameBytes = 0;
  // Index 3 is left out because the AI packet is in neither the packet counter nor the byte
  // counter, although it was sent and numbered.
  for (size_t i : {0, 1, 2, 4}) frameBytes += out.packets[i]->getUsedSize();
  EXPECT_EQ(frameBytes, session->getStatistics().bytesSent);
}

TEST(KZPacketSendSessionTest, OnlyTheAudioSessionTakesAudioSettings) {
  SentPackets out;
  auto audio = KZPacketSendSession::create(3, nullptr);
  audio->setCallback(&out);
  // The frames are 20 ms apart, so a packet time of 40 ms puts two in each packet, and four frames
  // leave as two packets.
  audio->setPacketTime(40);
  for (uint16_t i = 0; i < 4; ++i) audio->sendFrame(audioFrame(i));
  // Two frames per packet; the builder's own sequence is kept.
  ASSERT_EQ(2u, out.packets.size());
  EXPECT_EQ(2u, audio->getStatistics().packetsSent);

  // A session given no callback, or a null one, drops into the dummy.
  auto plain = KZPacketSendSession::create(0, nullptr);
  // A plain session accepts the call without effect. The frame sent after the null callback is
  // still counted, so packetsSent tells what the session handed on, not what somebody received.
  plain->setPacketTime(40);
  plain->setCallback(nullptr);
  plain->sendFrame(rawFrame(10));
  EXPECT_EQ(1u, plain->getStatistics().packetsSent);
}

// --- Send stage ------------------------------------------------------------------

std::unique_ptr<KZME::RtpSendProcessorParam> stageParam(uint16_t payloadType, uint32_t keepAlive = 0) {
  // The SSRC given here is not stamped on packets at construction: until update() runs, they leave
  // with SSRC 0. The cid comes back as the channelId of each outgoing packet. With the default
  // keepAlive of 0 the stage runs no keep-alive timer.
  auto param = std::make_unique<KZME::RtpSendProcessorParam>();
  param->ssrc = 0x5EED;
  param->csrc = 0xC0C0;
  param->cid = 7;
  param->keepAliveInterval = keepAlive;
  param->localPayloadType = payloadType;
  param->sendPayloadType = payloadType;
  return param;
}

// Drives one send stage and collects its output. Tests that do not call start() call
// onProcessData() directly and act as the stage's thread themselves; tests that start it go
// through putData() and must wait for the queue before they look at the results. The clock is
// declared first, so it exists before a stage is made and outlives it.
class KZPacketSendProcessorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (proc) proc->stop();
    proc.reset();
  }
  void make(std::unique_ptr<KZME::RtpSendProcessorParam> param) {
    // Does not start the stage. A second call replaces the stage but keeps the collector and its
    // samples, so tests that rebuild the stage compare against a count taken beforehand.
    proc = std::make_unique<KZPacketSendProcessor>("kzsend", std::move(param), 1);
    proc->addDownstream(&out);
  }
  // The record of an update that sets the stream's identity.
  void identify(uint16_t payloadType, uint32_t ssrc = 0xABBA) {
    // Works on a fresh copy of the standard parameters, so only the SSRC and the payload type
    // vary. The null second argument means that no encryption settings come with the update.
    KZME::RtpSendProcessorParam next = *stageParam(payloadType);
    next.ssrc = ssrc;
    proc->update(&next, nullptr);
  }
  // Runs fn on the stage's queue and waits for it.
  void onQueue(std::function<void()> fn) {
    // The function is parked in a member because the post macro is given a member function without
    // arguments. Since the call blocks until it ran, fn may refer to the caller's locals, and the
    // member is free again for the next call.
    task = std::move(fn);
    KZPLAT_POST_AND_WAIT(*proc->getWorkQueue(), false, this, &KZPacketSendProcessorTest::runTask);
  }

 public:
  void runTask() { task(); }

 protected:
  void advance(uint64_t ms) {
    // Moves time in steps of at most 50 ms, for example 120 as 50 + 50 + 20. After each step the
    // timers settle and an empty task drains the queue, so a timer that is armed again starts from
    // the right moment. One big jump would blur periodic keep-alives together.
    for (uint64_t i = 0; i < ms; i += 50) {
      clock.advanceMs(std::min<uint64_t>(50, ms - i));
      proc->getWorkQueue()->settleTimersForTest();
      onQueue([] {});
    }
  }
  // Recognises a keep-alive by its size alone: it is a bare fixed header, while media packets also
  // carry a payload. The count covers everything collected since the test began.
  size_t keepAlives() {
    size_t n = 0;
    for (const auto& s : out.samples()) n += s->getUsedSize() == kKZPktFixedHeaderLength ? 1 : 0;
    return n;
  }

  KZPLAT::ManualClock clock;
  rxtest::SampleCollector out;
  std::unique_ptr<KZPacketSendProcessor> proc;
  std::function<void()> task;
};

TEST_F(KZPacketSendProcessorTest, FramesLeaveStampedNumberedAndCounted) {
  KZPLAT::LogCapture log;
  make(stageParam(105));
  EXPECT_TRUE(log.contains("KZPktSendProc init cid 7"));
  EXPECT_EQ(1, proc->getPayloadKind());
  // Before update the session has no SSRC.
  ASSERT_TRUE(proc->onProcessData(videoFrame(3000), "enc"));
  ASSERT_EQ(3u, out.count());
  // The constructor was given 0x5EED, yet the packet shows 0. Only an update sets the stream's
  // identity on the session.
  EXPECT_EQ(0u, kzPktGetSsrc(out.samples()[0]));
  identify(105);
  ASSERT_TRUE(proc->onProcessData(videoFrame(100), "enc"));
  const auto samples = out.samples();
  ASSERT_EQ(4u, samples.size());
  // The numbers run from 0 to 3 across identify(), because an update with the same payload type
  // keeps the session and its counters.
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(i, kzPktGetSeq(samples[i]));
    EXPECT_EQ(105, kzPktGetPayloadType(samples[i]));
    EXPECT_EQ(7, samples[i]->getParam<KZRtpBufferParam>()->channelId);
  }
  EXPECT_EQ(0xABBAu, kzPktGetSsrc(samples[3]));
  EXPECT_TRUE(log.contains("KZPktSendProc onProcessData entered! type=enc, pt=-1, size="));
  EXPECT_TRUE(log.contains("KZPktSendProc send size="));
  const PacketSendStatus status = proc->getSendStatus();
  EXPECT_EQ(0xABBAu, status.ssrc);
  EXPECT_EQ(4u, status.packetsSent);
  uint64_t bytes = 0;
  for (const auto& s : samples) bytes += s->getUsedSize();
  EXPECT_EQ(bytes, status.bytesSent);
  EXPECT_FALSE(status.encryptionOn);

  // Ignored commands change nothing; a zero bitrate is ignored.
  proc->retransmit({0, 1});
  proc->rtpRetransmit({0});
  proc->enableProbe(true, 1000000, 100, false, 0);
  proc->setBitrate(0, false);
  EXPECT_EQ(0u, proc->getSession()->getBitrate());
  proc->setBitrate(640000, false);
  EXPECT_EQ(640000u, proc->getSession()->getBitrate());
  EXPECT_TRUE(log.contains("KZPktSendProc set bw=640000"));
  EXPECT_EQ(4u, out.count());
}

TEST_F(KZPacketSendProcessorTest, UpdateReplacesTheSessionOnlyForANewPayloadType) {
  make(stageParam(105));
  identify(105);
  ASSERT_TRUE(proc->onProcessData(videoFrame(3000), "enc"));
  // Held only to compare addresses. The audio update further down replaces the session, and this
  // pointer must not be used after that.
  KZPacketSendSession* first = proc->getSession();

  auto same = stageParam(105);
  same->ssrc = 0x1111;
  same->keepAliveInterval = 0;
  proc->update(same.get(), nullptr);
  EXPECT_EQ(first, proc->getSession());
  ASSERT_TRUE(proc->onProcessData(videoFrame(100), "enc"));
  // The 3000-byte frame used sequences 0 to 2, so 3 here proves that the numbering went on even
  // though the SSRC changed.
  EXPECT_EQ(3, kzPktGetSeq(out.samples().back()));
  EXPECT_EQ(0x1111u, kzPktGetSsrc(out.samples().back()));
  EXPECT_EQ(4u, proc->getSendStatus().packetsSent);

  // Audio: a new session, counters and numbering from the start.
  auto audio = stageParam(99);
  audio->ssrc = 0x2222;
  audio->packetDuration = 40;
  proc->update(audio.get(), nullptr);
  EXPECT_NE(nullptr, dynamic_cast<KZAudioSendSession*>(proc->getSession()));
  EXPECT_EQ(3, proc->getPayloadKind());
  EXPECT_EQ(0u, proc->getSendStatus().packetsSent);
  const size_t before = out.count();
  for (uint16_t i = 0; i < 4; ++i) ASSERT_TRUE(proc->onProcessData(audioFrame(i), "enc"));
  // The packet time reached the builder: two frames a packet.
  ASSERT_EQ(before + 2, out.count());
  EXPECT_EQ(99, kzPktGetPayloadType(out.samples().back()));
  EXPECT_EQ(0x2222u, kzPktGetSsrc(out.samples().back()));
  EXPECT_EQ(7, out.samples().back()->getParam<KZRtpBufferParam>()->channelId);
}

TEST_F(KZPacketSendProcessorTest, RawPicturesDroppedForTheEncoderTypes) {
  struct Case {
    uint16_t payloadType;
    int32_t fmt;
    bool sent;
  };
  const Case cases[] = {{109, KZME::kPixelFormatI420, false}, {111, KZME::kPixelFormatI420, false},
                        {105, KZME::kPixelFormatI420, false}, {106, KZME::kPixelFormatI420, false},
                        {98, KZME::kPixelFormatI420, false},  {105, KZME::kPixelFormatH264, true},
                        {35, KZME::kPixelFormatI420, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payloadType);
    make(stageParam(c.payloadType));
    const size_t before = out.count();
    // The bytes are H.264 in each case and only fmt is changed, so the decision rests on the
    // described format together with the payload type, not on the content. A dropped picture makes
    // onProcessData() return false.
    KZPktPtr frame = videoFrame(100);
    frame->getParam<KZME::VideoSampleParam>()->fmt = c.fmt;
    EXPECT_EQ(c.sent, proc->onProcessData(frame, "enc"));
    EXPECT_EQ(c.sent ? before + 1 : before, out.count());
    proc.reset();
  }
}

TEST_F(KZPacketSendProcessorTest, EncryptionModesChooseAndKeepTheCipher) {
  make(stageParam(105));
  const Bytes key(32, 0x42);
  struct Step {
    int mode;
    uint8_t cipher;  // of the packets; 3: sent in clear
  };
  // Mode 3 keeps the last cipher; mode 0 changes nothing.
  const Step steps[] = {{3, 0}, {2, 1}, {3, 1}, {0, 1}, {4, 2}, {1, 0}};
  // The order of the steps matters. The cipher goes 0, 1, 1, 1, 2, 0: mode 3 is tried once before
  // and once after mode 2, and mode 0 comes while cipher 1 is in use, so falling back to the
  // default would show up as 0. Mode 0 does not switch encryption off here either.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.mode);
    proc->setSRTPMode(s.mode, key, Bytes(14, 0x01));
    EXPECT_TRUE(proc->getSendStatus().encryptionOn);
    KZPktPtr frame = videoFrame(300);
    // Packs the same frame a second time as a clear reference. Its SSRC and sequence need not
    // match the stage's, since only payloads are compared.
    KZPktList clear = KZPacketPacker::packFrame(frame->getData(), frame->getUsedSize(), 1,
                                                frame->getParam<KZME::VideoSampleParam>(), 105, 0);
    ASSERT_EQ(1u, clear.size());
    ASSERT_TRUE(proc->onProcessData(frame, "enc"));
    const KZPktPtr sent = out.samples().back();
    EXPECT_EQ(s.cipher, kzPktGetCipher(sent));
    EXPECT_NE(payloadOf(clear.front()), payloadOf(sent));
    // The receiver gets the key but no cipher, so the same setup can open all three ciphers only
    // by following the id in the packet's header.
    KZEncryptionUtil receiver;
    ASSERT_TRUE(receiver.setKey(key));
    ASSERT_TRUE(receiver.decrypt(sent, 1));
    EXPECT_EQ(payloadOf(clear.front()), payloadOf(sent));
  }
}

// A chain told to encrypt without a usable key never sends its media in
// clear (nor enciphered with a padded empty key): it says so and holds the
// packets back until a key arrives.
TEST_F(KZPacketSendProcessorTest, AnEncryptingStreamWithoutAKeySendsNoMedia) {
  // Kinds 1, 3 and 4 (G.711, block cipher); kind 0 is never enciphered.
  for (int payloadType : {105, 99, 0, 100}) {
    SCOPED_TRACE(payloadType);
    // Payload type 100 belongs to kind 0, which passes even while encryption is refused. For the
    // other three, each of the small frames makes one packet, so three frames mean three refused
    // packets.
    const bool held = payloadType != 100;
    make(stageParam(static_cast<uint16_t>(payloadType)));
    KZPLAT::LogCapture log;
    proc->setSRTPMode(1, Bytes(), Bytes());
    EXPECT_TRUE(log.contains("no usable key"));
    EXPECT_TRUE(proc->isEncryptionRefused());
    EXPECT_FALSE(proc->getSendStatus().encryptionOn);
    const size_t before = out.count();
    for (uint16_t i = 0; i < 3; ++i) {
      proc->onProcessData(payloadType == 99 ? audioFrame(i) : payloadType == 105 ? videoFrame(100) : rawFrame(40),
                          "enc");
    }
    EXPECT_EQ(held ? before : before + 3, out.count());
    EXPECT_EQ(held ? 3u : 0u, proc->getRefusedPackets());
    // Refusing for want of a key is a state of its own, with its own counter, and is not reported
    // as a failed encryption.
    EXPECT_FALSE(log.contains("KZPktSendProc encrypt packt error"));

    proc->setSRTPMode(1, Bytes(16, 0x42), Bytes());
    EXPECT_FALSE(proc->isEncryptionRefused());
    EXPECT_TRUE(proc->getSendStatus().encryptionOn);
    proc->onProcessData(payloadType == 99 ? audioFrame(3) : payloadType == 105 ? videoFrame(100) : rawFrame(40),
                        "enc");
    // Exactly one more packet than before: the three refused ones were dropped, not stored, and do
    // not follow once the key is there.
    EXPECT_EQ(held ? before + 1 : before + 4, out.count());
    proc.reset();
  }
}

// A packet whose enciphering fails is dropped and counted, never sent in
// clear; the next one that can be enciphered leaves as usual.
TEST_F(KZPacketSendProcessorTest, APacketThatCannotBeEncipheredIsDroppedAndCounted) {
  make(stageParam(105));
  proc->setSRTPMode(1, Bytes(16, 0x42), Bytes());
  // Not started: the test thread is the stage's.
  proc->encryptorForTest().setCipher(KZEncryptionUtil::kClear + 1);
  KZPLAT::LogCapture log;
  const size_t before = out.count();
  // The key is valid, so this is not the refusal for a missing key: the cipher id makes
  // enciphering itself fail. Each 300-byte frame is a single packet, which gives two failures.
  for (int i = 0; i < 2; ++i) proc->onProcessData(videoFrame(300), "enc");
  EXPECT_EQ(before, out.count());
  EXPECT_EQ(2u, proc->getEncryptFailedPackets());
  EXPECT_TRUE(log.contains("KZPktSendProc encrypt packt error"));

  proc->encryptorForTest().setCipher(KZEncryptionUtil::kAes128Ctr);
  proc->onProcessData(videoFrame(300), "enc");
  ASSERT_EQ(before + 1, out.count());
  EXPECT_EQ(0u, kzPktGetCipher(out.samples().back()));
  EXPECT_EQ(2u, proc->getEncryptFailedPackets());
}

TEST_F(KZPacketSendProcessorTest, HandleTimesAreMeasuredAndTheVideoAverageAlarms) {
  make(stageParam(105));
  KZPLAT::LogCapture log;
  // The clock stands still in this test, so an arrival time of now - 600 gives a handle time of
  // exactly 600 ms for each frame.
  const uint32_t now = static_cast<uint32_t>(clock.nowMs());
  // Frames of two packets: only the last one of each is measured.
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(proc->onProcessData(videoFrame(2000, 0, 1000, now - 600), "enc"));
  EXPECT_FALSE(log.contains("VIDEO_TX_SENDIN_LATANCY_EXCEED"));
  EXPECT_EQ(29u, proc->getSendStatus().handleTimeCount);
  // The 30th measurement completes the average and raises the alarm, once; after 29 there is none,
  // however high the values. The count would be twice as large if both packets of a frame were
  // measured.
  ASSERT_TRUE(proc->onProcessData(videoFrame(2000, 0, 1000, now - 600), "enc"));
  EXPECT_EQ(1u, log.count("VIDEO_TX_SENDIN_LATANCY_EXCEED, details=:avr=600"));
  EXPECT_EQ(30 * 600, proc->getSendStatus().handleTimeSum);
  // Frames without an arrival time are not measured.
  ASSERT_TRUE(proc->onProcessData(videoFrame(100), "enc"));
  EXPECT_EQ(30u, proc->getSendStatus().handleTimeCount);

  make(stageParam(99));
  struct Case {
    int32_t handleTime;
    bool warned;
  };
  // The limits themselves are still accepted: 100 and -10 pass without a warning, 101 and -11 do
  // not. The warned values are measured as well, so the sum below is 101 + 100 - 10 - 11 = 180.
  const Case cases[] = {{101, true}, {100, false}, {-10, false}, {-11, true}};
  for (size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.handleTime);
    // A negative handle time means an arrival stamp ahead of the clock: for -10 the unsigned
    // subtraction gives now + 10.
    ASSERT_TRUE(proc->onProcessData(audioFrame(static_cast<uint16_t>(i), now - c.handleTime), "enc"));
    EXPECT_EQ(c.warned, log.contains("KZPktSendProc too much audio handle time:" + std::to_string(c.handleTime)));
  }
  EXPECT_EQ(4u, proc->getSendStatus().handleTimeCount);
  EXPECT_EQ(101 + 100 - 10 - 11, proc->getSendStatus().handleTimeSum);
}

TEST_F(KZPacketSendProcessorTest, KeepAlivesAtStartThenAfterSilence) {
  // The interval is in seconds: 5 makes the idle countdown 5000 ms, apart from the faster series
  // at the start.
  auto param = stageParam(105, 5);
  make(std::move(param));
  KZPLAT::LogCapture log;
  proc->start();
  EXPECT_EQ(1u, keepAlives());
  EXPECT_TRUE(log.contains("KZPktSendProc start ka timer."));
  // At 950 ms the one from the start and those at 100 to 900 ms are out, ten in all. The eleventh
  // follows at 1000 ms and ends the series.
  advance(950);
  EXPECT_EQ(10u, keepAlives());
  advance(100);
  // One at start, then every 100 ms until more than ten were sent.
  EXPECT_EQ(11u, keepAlives());
  EXPECT_EQ(11u, log.count("KZPktSendProc send ka"));
  const auto samples = out.samples();
  EXPECT_EQ(Bytes(12, 0), Bytes(samples[1]->getData(), samples[1]->getData() + samples[1]->getUsedSize()));
  EXPECT_EQ(7, samples[1]->getParam<KZRtpBufferParam>()->channelId);
  // The last keep-alive (at 1000 ms) restarted the idle countdown.
  advance(4900);
  EXPECT_EQ(11u, keepAlives());
  advance(150);
  EXPECT_EQ(12u, keepAlives());
  // Media postpones the next one by a whole interval.
  advance(2500);
  // putData() only queues the frame. The empty task after it makes sure the frame was sent at 8600
  // ms, before the clock moves on. The next keep-alive is then due at 13 600 ms instead of 11 000
  // ms, so there is none at 13 550 ms and one by 13 650 ms.
  proc->putData(videoFrame(100), "enc");
  onQueue([] {});
  advance(4950);
  EXPECT_EQ(12u, keepAlives());
  advance(100);
  EXPECT_EQ(13u, keepAlives());
  proc->stop();
  EXPECT_FALSE(proc->hasKeepAliveTimer());
}

TEST_F(KZPacketSendProcessorTest, NoKeepAlivesWithoutAnInterval) {
  make(stageParam(105));
  proc->start();
  advance(1500);
  proc->putData(videoFrame(100), "enc");
  onQueue([] {});
  advance(6000);
  // With interval 0 the series at the start is left out too, and media does not arm a timer.
  EXPECT_EQ(0u, keepAlives());
  EXPECT_EQ(1u, out.count());
  EXPECT_FALSE(proc->hasKeepAliveTimer());
}

// The status is read on other threads while the queue sends and an update
// replaces the session.
TEST_F(KZPacketSendProcessorTest, StatusReadWhileSendingAndReplacingTheSession) {
  make(stageParam(105));
  proc->start();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const PacketSendStatus status = proc->getSendStatus();
      // A snapshot belongs either to the first session, which never got an SSRC, or to its
      // replacement. Each of them sends 20 packets and counts from zero, so a total above 20 would
      // mean that counters were carried over or mixed.
      EXPECT_TRUE(status.ssrc == 0 || status.ssrc == 0x3333u);
      EXPECT_LE(status.packetsSent, 20u);
    }
  });
  for (int i = 0; i < 20; ++i) proc->putData(videoFrame(100, 0, 1000 + 40 * i), "enc");
  auto next = stageParam(106);
  next->ssrc = 0x3333;
  // The update has to take its turn behind the 20 frames already queued. If it overtook some of
  // them, the new session would send those too, and the final count of exactly 20 would not hold.
  proc->update(next.get(), nullptr);
  for (int i = 0; i < 20; ++i) proc->putData(videoFrame(100, 0, 2000 + 40 * i), "enc");
  // EXPECT and not ASSERT: returning early here would destroy a thread that is still joinable,
  // which ends the whole program.
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return out.count() == 40; }));
  done = true;
  reader.join();
  EXPECT_EQ(0x3333u, proc->getSendStatus().ssrc);
  EXPECT_EQ(20u, proc->getSendStatus().packetsSent);
}

// --- End to end -----------------------------------------------------------------

// Keeps the private packets the transport hands up.
class ReceivedPackets : public KZUDP::IKZDataReceiver {
 public:
  void onData(const std::shared_ptr<KZPLAT::Sample>& packet, uint64_t, uint16_t, const char*, uint16_t) override {
    // Takes its own copy, so the test can later decipher in place without touching the transport's
    // sample. Only the append needs the lock, which guards the list against the test thread
    // polling count().
    KZPktPtr copy = kzPktAllocate(packet->getUsedSize() + 64);
    copy->writeData(packet->getData(), packet->getUsedSize());
    std::lock_guard<std::mutex> guard(_lock);
    _packets.push_back(copy);
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(_lock);
    return _packets.size();
  }
  // In header-sequence order (the transport may reorder).
  std::vector<KZPktPtr> bySequence() {
    // Sorts a copy of the list, but the packets in it are shared with the stored ones. The plain
    // comparison does not handle a sequence wrap, which is enough for a few packets numbered from
    // 0.
    std::lock_guard<std::mutex> guard(_lock);
    std::vector<KZPktPtr> sorted = _packets;
    std::sort(sorted.begin(), sorted.end(),
              [](const KZPktPtr& x, const KZPktPtr& y) { return kzPktGetSeq(x) < kzPktGetSeq(y); });
    return sorted;
  }

 private:
  std::mutex _lock;
  std::vector<KZPktPtr> _packets;
};

// Send stages → network processor → loopback UDP → network processor: the
// packets arrive numbered by their sessions and decipher to what the
// packetiser and the audio builder make of the same frames.
TEST(KZPrivateSendLoopbackTest, EncipheredPacketsCrossTheTransport) {
  const uint16_t portA = KZPLAT::test::freeUdpPort();
  const uint16_t portB = KZPLAT::test::freeUdpPort();
  ASSERT_NE(portA, portB);
  auto a = std::make_unique<KZNetworkProcessor>();
  auto b = std::make_unique<KZNetworkProcessor>();
  a->start();
  b->start();
  a->update(kzloopback::loopbackParam(portA, portB));
  b->update(kzloopback::loopbackParam(portB, portA));
  for (KZNetworkProcessor* p : {a.get(), b.get()}) {
    p->setBitrate(kNetworkStreamVideo, 4000000);
    p->setBitrate(kNetworkStreamAudio, 256000);
  }
  ReceivedPackets videoAtB, audioAtB;
  // The ids 21 and 22 must equal the cid of the sending stages below, as the receiver is
  // registered for one payload kind on one channel.
  b->registerReceiver(&videoAtB, kPayloadVideo, 21);
  b->registerReceiver(&audioAtB, kPayloadAudio, 22);

  const Bytes key(32, 0x6B);
  KZME::BasicParam basic;
  basic.encryptionMode = 2;  // AES-256
  basic.encryptionKey = key;
  auto videoParam = stageParam(105);
  videoParam->cid = 21;
  videoParam->ssrc = 0x7001;
  auto audioParam = stageParam(99);
  audioParam->cid = 22;
  audioParam->ssrc = 0x7002;
  KZPacketSendProcessor video("video_kzRtpT", std::make_unique<KZME::RtpSendProcessorParam>(*videoParam), 1);
  KZPacketSendProcessor audio("audio_aKzRtpT", std::make_unique<KZME::RtpSendProcessorParam>(*audioParam), 1);
  // The constructors received copies, so the same records can be used again here. This update is
  // what brings the SSRC and, through basic, the cipher and key; it comes before the first frame
  // so that nothing leaves in clear.
  video.update(videoParam.get(), &basic);
  audio.update(audioParam.get(), &basic);
  video.addDownstream(a.get());
  audio.addDownstream(a.get());
  video.start();
  audio.start();

  // Three frames: a base layer of 3 packets, an enhancement layer of 3, a
  // base layer of 1; and 6 audio frames, one packet each.
  const std::vector<std::pair<uint32_t, uint32_t>> frames = {{3000, 0}, {3000, 2}, {500, 0}};
  std::vector<Bytes> expectedVideo;
  for (size_t i = 0; i < frames.size(); ++i) {
    KZPktPtr frame = videoFrame(frames[i].first, frames[i].second, 1000 + 40 * i);
    KZPktList clear = KZPacketPacker::packFrame(frame->getData(), frame->getUsedSize(), 1,
                                                frame->getParam<KZME::VideoSampleParam>(), 105, 0x7001);
    for (const KZPktPtr& p : clear) expectedVideo.push_back(payloadOf(p));
    video.putData(frame, "enc");
  }
  // One builder serves all six frames because it numbers packets itself. Type and SSRC are set by
  // hand to match the stage's, since whole audio packets are compared later, header included. The
  // stage gets a fresh frame, not the one changed here.
  KZPktBuilderAudio reference;
  std::vector<Bytes> expectedAudio;
  for (uint16_t i = 0; i < 6; ++i) {
    KZPktPtr frame = audioFrame(i);
    frame->getParam<KZME::AudioSampleParam>()->type = 99;
    frame->getParam<KZME::AudioSampleParam>()->ssrc = 0x7002;
    for (const KZPktPtr& p : reference.build(frame)) {
      expectedAudio.emplace_back(p->getData(), p->getData() + p->getUsedSize());
    }
    audio.putData(audioFrame(i), "enc");
  }
  ASSERT_EQ(7u, expectedVideo.size());
  ASSERT_EQ(6u, expectedAudio.size());
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return videoAtB.count() >= 7 && audioAtB.count() >= 6; }))
      << videoAtB.count() << " " << audioAtB.count();
  // Both stages stop before they are detached from the network processor, so no packet is on its
  // way to it while the link is removed.
  video.stop();
  audio.stop();
  video.removeDownstream(a.get());
  audio.removeDownstream(a.get());

  KZEncryptionUtil receiver;
  ASSERT_TRUE(receiver.setKey(key));
  const std::vector<KZPktPtr> gotVideo = videoAtB.bySequence();
  // The wait above accepts more packets than expected; the exact size here rules out duplicates.
  ASSERT_EQ(7u, gotVideo.size());
  // The base frame takes origins 0 to 2, the enhancement frame repeats 2 three times, and the last
  // base packet moves on to 3, while the header sequence runs from 0 to 6.
  const std::vector<uint16_t> origin = {0, 1, 2, 2, 2, 2, 3};
  for (size_t i = 0; i < gotVideo.size(); ++i) {
    SCOPED_TRACE(i);
    const KZPktPtr& p = gotVideo[i];
    EXPECT_EQ(i, kzPktGetSeq(p));
    EXPECT_EQ(origin[i], kzPktGetDescSeq(p));
    EXPECT_EQ(0x7001u, kzPktGetSsrc(p));
    EXPECT_EQ(KZEncryptionUtil::kAes256Ctr, kzPktGetCipher(p));
    EXPECT_NE(expectedVideo[i], payloadOf(p));
    ASSERT_TRUE(receiver.decrypt(p, 1));
    EXPECT_EQ(expectedVideo[i], payloadOf(p));
  }
  const std::vector<KZPktPtr> gotAudio = audioAtB.bySequence();
  ASSERT_EQ(6u, gotAudio.size());
  for (size_t i = 0; i < gotAudio.size(); ++i) {
    SCOPED_TRACE(i);
    const KZPktPtr& p = gotAudio[i];
    EXPECT_EQ(KZEncryptionUtil::kAes256Ctr, kzPktGetCipher(p));
    ASSERT_TRUE(receiver.decrypt(p, 3));
    // The cipher id is the only header bit the stage changes.
    kzPktSetCipher(p, 0);
    EXPECT_EQ(expectedAudio[i], Bytes(p->getData(), p->getData() + p->getUsedSize()));
  }
  EXPECT_EQ(7u, video.getSendStatus().packetsSent);
  EXPECT_EQ(6u, audio.getSendStatus().packetsSent);
  // The receivers are declared after b and are therefore destroyed before it, so they must be
  // unregistered by hand while both still exist.
  b->unRegisterReceiver(&videoAtB, kPayloadVideo, 21);
  b->unRegisterReceiver(&audioAtB, kPayloadAudio, 22);
}

}  // namespace private_send_test
