// The packet send stage: its payload-type rules, SSRC and CSRC stamping,
// queue-health and latency events, keepalives on the manual clock,
// encryption failures, and sessions replaced by update.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/EventReport.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/BitrateControl.h"
#include "media_engine/src/Network/EncryptionUtil.h"
#include "media_engine/src/Network/PacketSendProcessor.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/src/Network/VideoSendSession.h"
#include "media_engine/tests/ReceiveStageTestSupport.h"

namespace {

using namespace KZNW;
using SamplePtr = std::shared_ptr<KZPLAT::Sample>;
using rtptest::Bytes;

// Builds the parameters most tests start from. The CSRC stays zero on purpose: the dropZeroCsrc
// case needs a zero to drop, and the relay test needs a configured value that differs from the
// frame's.
std::unique_ptr<KZME::RtpSendProcessorParam> sendParam(uint16_t localPt, uint16_t sendPt) {
  auto param = std::make_unique<KZME::RtpSendProcessorParam>();
  param->ssrc = 0x5EED;
  param->csrc = 0;
  param->localPayloadType = localPt;
  param->sendPayloadType = sendPt;
  return param;
}

// An H.264 delta frame of one small NAL unit.
SamplePtr h264Frame(int32_t type, int32_t fmt = KZME::kPixelFormatH264, uint64_t pts = 1000) {
  // A four-byte start code, then NAL header 0x41, whose low five bits give type 1, a non-IDR
  // slice. At twelve bytes the frame fits in one packet, so tests can expect exactly one output
  // per accepted frame.
  const Bytes data = {0, 0, 0, 1, 0x41, 1, 2, 3, 4, 5, 6, 7};
  SamplePtr frame = KZME::createVideoSample(static_cast<uint32_t>(data.size()) + 1);
  frame->writeData(data.data(), static_cast<uint32_t>(data.size()));
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  param->type = type;
  param->fmt = fmt;
  param->pts_ms = pts;
  return frame;
}

class PacketSendProcessorTest : public ::testing::Test {
 protected:
  // The bitrate state is reached without an instance, so it outlives a stage. Resetting it before
  // and after each test keeps one test's bitrate from leaking into the next.
  void SetUp() override { BitrateControl::resetForTest(); }
  void TearDown() override {
    // The stage may be null if a test ends before make(). It is stopped and destroyed here, while
    // the collector it points to and the clock still exist.
    if (proc) proc->stop();
    proc.reset();
    BitrateControl::resetForTest();
  }
  // May be called repeatedly in one test: each call replaces the stage, but the collector stays
  // and keeps the packets of earlier stages. Callers that loop must therefore compare against a
  // count taken beforehand.
  void make(std::unique_ptr<KZME::RtpSendProcessorParam> param) {
    proc = std::make_unique<PacketSendProcessor>("psp", std::move(param), 1);
    proc->addDownstream(&out);
  }
  // Runs fn on the stage's queue and waits for it.
  void onQueue(std::function<void()> fn) {
    // The posting macro takes a member function, so the callable is parked in a member for runTask
    // to pick up. There is one slot only: it must not be reassigned while an earlier task is still
    // waiting or running.
    task = std::move(fn);
    KZPLAT_POST_AND_WAIT(*proc->getWorkQueue(), false, this, &PacketSendProcessorTest::runTask);
  }

 public:
  // Public because TEST_F bodies are classes derived from this fixture, and a derived class may
  // not form &PacketSendProcessorTest::runTask if the member is protected.
  void runTask() { task(); }

 protected:
  // Moves the clock in steps of at most 50 ms, so 120 becomes 50, 50 and 20. After each step the
  // timers are settled and an empty task is waited for, so work that came due is finished before
  // time moves on. The short step gives the queue a turn within each 100 ms keepalive period.
  void advance(uint64_t ms) {
    for (uint64_t i = 0; i < ms; i += 50) {
      clock.advanceMs(std::min<uint64_t>(50, ms - i));
      proc->getWorkQueue()->settleTimersForTest();
      onQueue([] {});
    }
  }
  // Counts over everything collected so far and recognises a keepalive by its size alone. Media
  // packets in these tests must therefore not be exactly kKeepAliveSize bytes long.
  size_t keepAlives() {
    size_t n = 0;
    for (const auto& s : out.samples()) n += s->getUsedSize() == PacketSendProcessor::kKeepAliveSize ? 1 : 0;
    return n;
  }

  // Declared first, so it is destroyed last: members go in reverse order, and the stage must not
  // outlive its clock or its collector.
  KZPLAT::ManualClock clock;
  rxtest::SampleCollector out;
  std::unique_ptr<PacketSendProcessor> proc;
  std::function<void()> task;
};

TEST_F(PacketSendProcessorTest, PayloadTypeRulesAndCsrcStamping) {
  struct Case {
    const char* name;
    uint16_t localPt, sendPt;
    int32_t frameType;
    int32_t fmt;
    bool dropZeroCsrc;
    bool accepted;
    int wirePt;  // of the packets; -1 none
    bool ptChangeLogged;
    int csrcCount;
  };
  // The third and fourth rows differ only in the frame's type: a stage at 105 follows a frame to
  // 98 but refuses 106. In the fifth row, 127 is what the low seven bits of -1 give, seven bits
  // being the width of the RTP payload type field.
  const Case cases[] = {
      {"119 whatever the own type", 105, 106, 119, KZME::kPixelFormatH264, false, true, 106, false, 1},
      {"other type refused", 98, 98, 100, KZME::kPixelFormatH264, false, false, -1, false, 0},
      {"own type changed by the frame", 105, 105, 98, KZME::kPixelFormatH264, false, true, 98, true, 1},
      {"another video type refused", 105, 105, 106, KZME::kPixelFormatH264, false, false, -1, false, 0},
      {"unset type goes out as 127", 105, 105, -1, KZME::kPixelFormatH264, false, true, 127, true, 1},
      {"unencoded picture refused", 105, 105, 105, KZME::kPixelFormatI420, false, false, -1, false, 0},
      {"zero CSRC dropped", 105, 105, 105, KZME::kPixelFormatH264, true, true, 105, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto param = sendParam(c.localPt, c.sendPt);
    param->dropZeroCsrc = c.dropZeroCsrc;
    make(std::move(param));
    // The collector still holds the packets of earlier cases, so acceptance shows as growth by one
    // and refusal as no growth.
    const size_t before = out.count();
    // A new capture for each case, so a payload type change logged by an earlier row cannot
    // satisfy this one.
    KZPLAT::LogCapture log;
    // Stopped: the stage works on the caller's thread.
    EXPECT_EQ(c.accepted, proc->onProcessData(h264Frame(c.frameType, c.fmt), "enc"));
    EXPECT_EQ(c.ptChangeLogged, log.contains("pt change from " + std::to_string(c.localPt)));
    const auto samples = out.samples();
    // Must be fatal: samples.back() below would be undefined on an empty vector.
    ASSERT_EQ(c.accepted ? before + 1 : before, samples.size());
    if (!c.accepted) continue;
    const SamplePtr& packet = samples.back();
    EXPECT_EQ(c.wirePt, PktParser::getPayloadType(packet));
    EXPECT_EQ(0x5EEDu, PktParser::getSsrc(packet));
    EXPECT_EQ(c.csrcCount, PktParser::getCsrcCount(packet));
    // Video packets leave with their send time.
    EXPECT_EQ(static_cast<uint32_t>(KZPLAT::currentTimeMs()), VideoPktParser::getVideoSendTime(packet));
  }
}

TEST_F(PacketSendProcessorTest, RelayModeSendsTheFramesSource) {
  make(sendParam(105, 105));
  proc->setRelayMode(true);
  SamplePtr frame = h264Frame(105);
  // The configured CSRC is zero, so finding 0xC5C5 in the packet shows that it came from the
  // frame.
  frame->getParam<KZME::VideoSampleParam>()->csrc = {0xC5C5};
  ASSERT_TRUE(proc->onProcessData(frame, "enc"));
  ASSERT_EQ(1u, out.count());
  EXPECT_EQ(0xC5C5u, PktParser::getCsrc(out.samples()[0], 0));
}

TEST_F(PacketSendProcessorTest, QueueHealthIsCheckedEveryTwentiethSample) {
  make(sendParam(105, 105));
  proc->start();
  struct Case {
    int waiting;
    bool reported;
  };
  // The two sides of the limit: ten waiting tasks are tolerated, eleven are reported. Both passes
  // share one stage, and each feeds exactly twenty samples, so the second pass begins on a sample
  // that checks the queue again.
  for (const Case& c : {Case{10, false}, Case{11, true}}) {
    SCOPED_TRACE(c.waiting);
    KZPLAT::LogCapture log;
    // A task holds the queue while the others pile up behind it, then
    // hands the stage its sample from inside.
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    // Lets work left from start() or the previous pass finish, so that only the tasks posted below
    // are counted as waiting.
    onQueue([] {});
    KZPLAT::WorkQueue* queue = proc->getWorkQueue();
    // Set and posted by hand, because onQueue would wait for the task to end while the task waits
    // for this thread to set release, and neither would move.
    task = [&] {
      std::unique_lock<std::mutex> guard(lock);
      cv.wait(guard, [&] { return release; });
      for (int i = 0; i < 20; ++i) proc->onProcessData(h264Frame(105), "enc");
    };
    KZPLAT_POST(*queue, false, this, &PacketSendProcessorTest::runTask);
    // The queue is given a pointer to this local, not a copy, so the queue must be drained before
    // the loop body ends.
    std::function<void()> nothing = [] {};
    for (int i = 0; i < c.waiting; ++i) queue->post("&noop", false, &nothing, &std::function<void()>::operator());
    {
      std::lock_guard<std::mutex> guard(lock);
      release = true;
    }
    cv.notify_all();
    // The waiting tasks were posted behind the holder, so once they are gone runTask has returned
    // and onQueue may overwrite the task slot.
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return queue->getPendingCount() == 0; }));
    onQueue([] {});
    // Only the first of the twenty looked at the queue.
    EXPECT_EQ(c.reported ? 1u : 0u,
              log.count("report event name=TOO_MUCH_TASK_IN_RTP_SENDER_QUEUE, details=" + std::to_string(c.waiting) +
                        ":"));
  }
}

TEST_F(PacketSendProcessorTest, KeepalivesAtStartThenAfterSilence) {
  auto param = sendParam(105, 105);
  // In seconds: the later steps expect silence to be broken at 5000 ms.
  param->keepAliveInterval = 5;
  make(std::move(param));
  proc->start();
  EXPECT_EQ(1u, keepAlives());
  // Twenty periods of 100 ms fit in here, but the burst ends after ten of them: one packet at
  // start plus those at 100 to 1000 ms make eleven.
  advance(2000);
  // One at start, then every 100 ms until more than ten were sent.
  EXPECT_EQ(11u, keepAlives());
  const auto samples = out.samples();
  EXPECT_NE(samples[0], samples[1]);  // a fresh packet each time
  EXPECT_EQ(Bytes(12, 0), rtptest::sampleBytes(samples[1]));

  // A media frame ends the start phase and restarts the silence period. The empty task makes sure
  // the stage has taken the frame before the clock moves.
  proc->putData(h264Frame(105), "enc");
  onQueue([] {});
  EXPECT_TRUE(proc->hasKeepAliveTimer());
  // Measured from the frame: nothing at 4950 ms, one keepalive by 5050 ms, and the next by 10050
  // ms, so the period repeats without further media.
  advance(4950);
  EXPECT_EQ(11u, keepAlives());
  advance(100);
  EXPECT_EQ(12u, keepAlives());
  advance(5000);
  EXPECT_EQ(13u, keepAlives());
}

TEST_F(PacketSendProcessorTest, NoKeepalivesWithoutAnInterval) {
  make(sendParam(105, 105));
  proc->start();
  // Longer than the whole start burst, which would have ended after 1000 ms.
  advance(1500);
  proc->putData(h264Frame(105), "enc");
  onQueue([] {});
  EXPECT_EQ(0u, keepAlives());
  EXPECT_FALSE(proc->hasKeepAliveTimer());
}

TEST_F(PacketSendProcessorTest, AudioHandleTimeLimits) {
  make(sendParam(99, 99));
  struct Case {
    int32_t handleTime;
    bool warned;
  };
  // Handle time is the current time minus the packet's timestamp. The tolerated range is -10 to
  // 100 inclusive, and a negative value means a timestamp in the future.
  const Case cases[] = {{101, true}, {100, false}, {-10, false}, {-11, true}};
  const uint64_t now = KZPLAT::currentTimeMs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handleTime);
    KZPLAT::LogCapture log;
    SamplePtr packet = KZME::createTimestampSample(64);
    PktParser::initRtpHeader(packet, false, 0, 0);
    packet->setUsedSize(20);
    PktParser::setPayloadType(packet, 99);
    // A negative handle time is converted to unsigned and wraps, so the subtraction still comes
    // out right: for -10 the timestamp is now + 10.
    packet->getParam<KZME::TimestampParam>()->timestamp = now - c.handleTime;
    proc->sendRtpPacket(packet, false);
    EXPECT_EQ(c.warned, log.contains("PktSendProc too much audio handle time:" + std::to_string(c.handleTime)));
  }
  const PacketSendStatus status = proc->getSendStatus();
  EXPECT_EQ(4u, status.handleTimeCount);
  // The sum is signed, so future timestamps lower it: 180 here. Packets that draw a warning are
  // still counted and sent.
  EXPECT_EQ(101 + 100 - 10 - 11, status.handleTimeSum);
  EXPECT_EQ(4u, out.count());
}

TEST_F(PacketSendProcessorTest, VideoLatencyAveragesOverThirtyFrames) {
  make(sendParam(105, 105));
  KZPLAT::LogCapture log;
  const uint64_t now = KZPLAT::currentTimeMs();
  // Even indexes from 0 to 30 carry the marker, which makes 16 of 31. The 31 packets would already
  // have filled the window if unmarked ones counted.
  for (int i = 0; i < 31; ++i) {
    SamplePtr packet = KZME::createTimestampSample(64);
    PktParser::initRtpHeader(packet, true, 3, 0);
    packet->setUsedSize(40);
    PktParser::setMarker(packet, i % 2 == 0);
    packet->getParam<KZME::TimestampParam>()->timestamp = now - 600;
    proc->sendRtpPacket(packet, false);
  }
  // Sixteen marked frames: the window of thirty is not full yet.
  EXPECT_FALSE(log.contains("VIDEO_TX_SENDIN_LATANCY_EXCEED"));
  EXPECT_EQ(16u, proc->getSendStatus().handleTimeCount);
  // Fourteen more marked packets bring the count from 16 to 30, which completes the window and
  // triggers the single report. Each was 600 ms old, hence the average.
  for (int i = 0; i < 14; ++i) {
    SamplePtr packet = KZME::createTimestampSample(64);
    PktParser::initRtpHeader(packet, true, 3, 0);
    packet->setUsedSize(40);
    PktParser::setMarker(packet, true);
    packet->getParam<KZME::TimestampParam>()->timestamp = now - 600;
    proc->sendRtpPacket(packet, false);
  }
  EXPECT_EQ(1u, log.count("details=:avr=600"));
}

TEST_F(PacketSendProcessorTest, AnEncryptionFailureDropsThePacket) {
  make(sendParam(96, 96));
  proc->setSRTPMode(1, Bytes(32, 0x11), Bytes(20, 0xA0));
  ASSERT_TRUE(proc->getSendStatus().encryptionOn);
  KZPLAT::LogCapture log;
  // Repeated to show that the failure counter rises each time while the log line appears only
  // once.
  for (int i = 0; i < 3; ++i) {
    // No room behind the payload for the tag.
    SamplePtr packet = KZME::createTimestampSample(30);
    PktParser::initRtpHeader(packet, false, 0, 0);
    packet->setUsedSize(30);
    PktParser::setPayloadType(packet, 96);
    proc->sendRtpPacket(packet, false);
  }
  EXPECT_EQ(0u, out.count());
  EXPECT_EQ(3u, proc->getEncryptFailures());
  EXPECT_EQ(1u, log.count("PktSendProc encrypt packt error"));
  // A packet with room goes out protected.
  ASSERT_TRUE(proc->onProcessData(h264Frame(96), "enc"));
  EXPECT_EQ(1u, out.count());
}

// Probe copies of audio are copies of the packet as built: each must leave
// enciphered like the packet itself, never with the clear payload.
TEST_F(PacketSendProcessorTest, AudioProbeCopiesLeaveEnciphered) {
  make(sendParam(99, 99));
  const Bytes cipherKey(32, 0x11), authKey(20, 0xA0);
  proc->setSRTPMode(1, cipherKey, authKey);
  ASSERT_TRUE(proc->getSendStatus().encryptionOn);
  proc->enableProbe(true, 1000000, 60000, false, clock.nowMs());
  // Each frame has its own fill byte, so the payload recovered below can be tied to the second
  // frame and not the first.
  auto frame = [](uint8_t fill) {
    SamplePtr sample = KZME::createAudioSample(40);
    const Bytes payload(30, fill);
    sample->writeData(payload.data(), 30);
    auto* param = sample->getParam<KZME::AudioSampleParam>();
    param->primaryLength = 30;
    param->secondaryLength = 0;
    return sample;
  };
  ASSERT_TRUE(proc->onProcessData(frame(0x31), "enc"));
  advance(10);
  // Taken after the first frame, so the packets from this index on are the second frame's packet
  // and its probe copies.
  const size_t before = out.count();
  ASSERT_TRUE(proc->onProcessData(frame(0x32), "enc"));
  const std::vector<SamplePtr> sent = out.samples();
  ASSERT_GT(sent.size(), before + 1) << "no probe copies";
  // A separate instance with the same keys and a mode derived from the same number 1, so
  // decryption does not lean on the sender's own state.
  EncryptionUtil receiver;
  receiver.setKeys(cipherKey, authKey);
  receiver.setCipherMode(EncryptionUtil::cipherModeForEncryptionMode(1, receiver.getCipherMode()));
  const Bytes clear(30, 0x32);
  // Sixteen bytes are enough to catch a payload that is only partly enciphered, which a search for
  // all thirty would miss.
  const Bytes clearStart(clear.begin(), clear.begin() + 16);
  size_t probes = 0;
  for (size_t i = before; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes wire(sent[i]->getData(), sent[i]->getData() + sent[i]->getUsedSize());
    probes += PktParser::isProbe(sent[i]) ? 1 : 0;
    EXPECT_EQ(wire.end(), std::search(wire.begin(), wire.end(), clearStart.begin(), clearStart.end()));
    // ... and the receiver gets the source payload back.
    SamplePtr copy = KZME::createTimestampSample(static_cast<uint32_t>(wire.size()) + 64);
    copy->writeData(wire.data(), static_cast<uint32_t>(wire.size()));
    ASSERT_TRUE(receiver.decryptPacket(copy, kPayloadAudio));
    EXPECT_EQ(clear, Bytes(PktParser::getPayload(copy), PktParser::getPayload(copy) + 30));
  }
  // All but one of the new packets must be marked as probes; the one left over is the audio packet
  // itself.
  EXPECT_EQ(sent.size() - before - 1, probes);
}

// Telephone events beside an audio stream leave as packets of their own at
// payload type 119 (marker from the event's flag, no audio extension), in the
// stream's sequence, and protected so that the receiver, who reads them by
// their payload type, gets the event back.
TEST_F(PacketSendProcessorTest, TelephoneEventsLeaveAsTheirOwnPackets) {
  make(sendParam(99, 99));
  const Bytes cipherKey(32, 0x11), authKey(20, 0xA0);
  proc->setSRTPMode(1, cipherKey, authKey);
  ASSERT_TRUE(proc->getSendStatus().encryptionOn);
  auto opus = [](uint64_t pts) {
    SamplePtr sample = KZME::createAudioSample(40);
    const Bytes payload(30, 0x33);
    sample->writeData(payload.data(), 30);
    auto* param = sample->getParam<KZME::AudioSampleParam>();
    param->type = 99;
    param->pts_ms = pts;
    param->primaryLength = 30;
    param->secondaryLength = 0;
    return sample;
  };
  const Bytes eventBytes = {5, 0x8C, 0x38, 0x40};  // '5', end, volume 12, 14400
  auto event = [&](bool marker) {
    SamplePtr sample = KZME::createAudioSample(4);
    sample->writeData(eventBytes.data(), 4);
    auto* param = sample->getParam<KZME::AudioSampleParam>();
    param->type = 119;
    // Expected back unchanged as the RTP timestamp, so for events this value is passed on without
    // scaling.
    param->pts_ms = 14400;
    // For an event this field carries the marker flag.
    param->prob = marker;
    return sample;
  };
  ASSERT_TRUE(proc->onProcessData(opus(1000), "enc"));
  ASSERT_TRUE(proc->onProcessData(event(true), "enc"));
  ASSERT_TRUE(proc->onProcessData(event(false), "enc"));
  ASSERT_TRUE(proc->onProcessData(opus(1020), "enc"));
  const std::vector<SamplePtr> sent = out.samples();
  ASSERT_EQ(sent.size(), 4u);
  EncryptionUtil receiver;
  receiver.setKeys(cipherKey, authKey);
  receiver.setCipherMode(EncryptionUtil::cipherModeForEncryptionMode(1, receiver.getCipherMode()));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    // The events were sent between the two audio frames, so they take positions 1 and 2 of the
    // shared sequence.
    const bool isEvent = i == 1 || i == 2;
    EXPECT_EQ(PktParser::getSequenceNumber(sent[i]), PktParser::getSequenceNumber(sent[0]) + i);
    EXPECT_EQ(PktParser::getSsrc(sent[i]), 0x5EEDu);
    const uint8_t pt = PktParser::getPayloadType(sent[i]);
    EXPECT_EQ(pt, isEvent ? 119 : 99);
    SamplePtr copy = KZME::createTimestampSample(sent[i]->getUsedSize() + 64);
    copy->writeData(sent[i]->getData(), sent[i]->getUsedSize());
    // The media type is derived from the payload type on the wire, since a receiver has nothing
    // else to choose by. An event protected as if it were ordinary audio would not come back
    // intact.
    ASSERT_TRUE(receiver.decryptPacket(copy, PktParser::getPayloadMediaType(pt)));
    if (!isEvent) continue;
    EXPECT_FALSE(PktParser::hasExtension(copy));
    EXPECT_EQ(PktParser::getMarker(copy), i == 1);
    EXPECT_EQ(PktParser::getTimestamp(copy), 14400u);
    // Comparing over the reported payload length also checks that nothing added by the protection
    // remains behind the four event bytes.
    EXPECT_EQ(eventBytes, Bytes(PktParser::getPayload(copy), PktParser::getPayload(copy) + PktParser::getPayloadLength(copy)));
  }
}

TEST_F(PacketSendProcessorTest, ASessionReplacedByUpdateKeepsRetransmissionAndPacing) {
  auto param = sendParam(105, 105);
  param->retransmitEnabled = 1;
  make(std::move(param));
  proc->setBitrate(0, false);  // ignored
  EXPECT_EQ(0, proc->getSession()->getBitrate());
  proc->setBitrate(800000, true);
  // Retransmission and bitrate are deliberately not set here, so the values checked after the
  // update must have come from the old session.
  KZME::RtpSendProcessorParam next = *sendParam(98, 98);
  next.ssrc = 0xABBA;
  KZME::BasicParam basic;
  proc->update(&next, &basic);
  // Fetched only after update(), which replaces the session, so a pointer taken earlier must not
  // be used. The cast also checks that type 98 gives a video session.
  auto* video = dynamic_cast<VideoSendSession*>(proc->getSession());
  ASSERT_NE(nullptr, video);
  EXPECT_EQ(1, video->getRetransmitEnabled());
  EXPECT_EQ(800000, video->getBitrate());

  ASSERT_TRUE(proc->onProcessData(h264Frame(98), "enc"));
  ASSERT_EQ(1u, out.count());
  EXPECT_EQ(0xABBAu, PktParser::getSsrc(out.samples()[0]));
  // The new session must be able to resend what it has just sent, so the carried-over setting is
  // tested in use and not only by its getter.
  proc->rtpRetransmit({0, 0});
  ASSERT_EQ(2u, out.count());
  EXPECT_TRUE(VideoPktParser::isRetransmitted(out.samples()[1]));
  // The plain retransmit has no effect on video.
  proc->retransmit({1});
  EXPECT_EQ(2u, out.count());
  const PacketSendStatus status = proc->getSendStatus();
  EXPECT_EQ(0xABBAu, status.ssrc);
  // The retransmission counts as a sent packet too: one original and one repeat.
  EXPECT_EQ(2u, status.packetsSent);
  EXPECT_EQ(1u, status.retransmittedPackets);
}

}  // namespace
