// The adaptive jitter buffer's net adaptor: start-up wait, mixing, retirement,
// talker changes, control parameters, the CSRC map, the buffer watch, the
// entry drop of undecodable payload types, the decision cap, the dumps, the
// packet ring across two threads and steady-state allocation.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/ana/AudioProcess.h"
#include "media_engine/src/ana/NetAdaptor.h"
#include "media_engine/src/ana/PacketParam.h"
#include "media_engine/src/ana/PacketQueue.h"
#include "media_engine/tests/ana_test_support.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

// mu-law bytes: 0x80 is +32124, 0x00 is -32124, 0xFF is 0.
constexpr uint8_t kMuLawLoud = 0x80;
constexpr uint8_t kMuLawLoudNegative = 0x00;
constexpr uint8_t kMuLawQuiet = 0xE0;  // a quieter positive level

struct AdaptorStream {
  uint32_t ssrc = 1;
  uint32_t csrc = 1;
  uint16_t seq = 100;
  uint32_t sendTs = 1000;
  int32_t payloadType = 0;
  uint8_t fill = kMuLawLoud;
};

std::shared_ptr<KZPLAT::Sample> adaptorPacket(AdaptorStream& stream, uint32_t recvTs) {
  ana_test::PacketFields f;
  f.ssrc = stream.ssrc;
  f.csrc = stream.csrc;
  f.seq = stream.seq++;
  f.timestamp = stream.sendTs;
  stream.sendTs += 20;
  f.recv = recvTs;
  f.payloadType = stream.payloadType;
  return ana_test::makePayloadPacket(f, std::vector<uint8_t>(160, stream.fill));
}

std::shared_ptr<KZPLAT::Sample> adaptorFrame() {
  auto frame = KZME::createAudioSample(ANA::INetAdaptor::kFrameBytes);
  frame->emplaceParam<ANA::PacketParam>();
  return frame;
}

std::vector<int16_t> adaptorSamples(const KZPLAT::Sample& frame) {
  std::vector<int16_t> out(frame.getUsedSize() / 2);
  std::memcpy(out.data(), frame.getData(), out.size() * 2);
  return out;
}

class AnaNetAdaptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ANA::NetAdaptorParam param;
    param.logger = &logger;
    adaptor = ANA::createNetAdaptor(param);
    ASSERT_TRUE(adaptor);
  }
  ANA::NetAdaptor& net() { return static_cast<ANA::NetAdaptor&>(*adaptor); }

  // One frame pull; the trace clock advances 20 ms.
  std::vector<int16_t> pull() {
    EXPECT_TRUE(adaptor->getData(*frame));
    now += 20;
    return adaptorSamples(*frame);
  }
  // One packet of each stream, then one pull.
  std::vector<int16_t> step(std::initializer_list<AdaptorStream*> streams) {
    for (AdaptorStream* s : streams) EXPECT_TRUE(adaptor->putData(adaptorPacket(*s, now)));
    return pull();
  }
  const ANA::ProcessStatistics* statsOf(uint32_t ssrc) {
    statsCopy = adaptor->getStatistics();
    for (const auto& s : statsCopy) {
      if (s.ssrc == ssrc) return &s;
    }
    return nullptr;
  }

  ana_test::RecordingLogger logger;
  std::unique_ptr<ANA::INetAdaptor> adaptor;
  std::shared_ptr<KZPLAT::Sample> frame = adaptorFrame();
  std::vector<ANA::ProcessStatistics> statsCopy;
  uint32_t now = 5000;
};

TEST_F(AnaNetAdaptorTest, WithoutPacketsEveryFrameIsSilence) {
  EXPECT_EQ(adaptor->getSampleRate(), 48000u);
  EXPECT_EQ(adaptor->getFrameBytes(), 1920u);
  std::memset(frame->getData(), 0x55, 1920);
  const auto pcm = pull();
  ASSERT_EQ(pcm.size(), 960u);
  for (int16_t s : pcm) ASSERT_EQ(s, 0);
  EXPECT_TRUE(adaptor->getStatistics().empty());
  EXPECT_EQ(logger.count("NetAdaptor constructor"), 1u);

  auto small = KZME::createAudioSample(100);
  EXPECT_FALSE(adaptor->getData(*small));
}

// Two packets wait for the third; the stream then plays its audio.
TEST_F(AnaNetAdaptorTest, FirstTwoPacketsWaitForTheThird) {
  AdaptorStream a;
  step({&a});
  step({&a});
  ASSERT_NE(statsOf(1), nullptr);
  EXPECT_EQ(statsOf(1)->packets, 0u);
  for (int16_t s : pull()) ASSERT_EQ(s, 0);
  step({&a});
  pull();
  EXPECT_EQ(statsOf(1)->packets, 3u);
  EXPECT_EQ(logger.count("first packt for ssrc 1"), 1u);
  bool loud = false;
  for (int i = 0; i < 20 && !loud; ++i) {
    for (int16_t s : step({&a})) loud |= s > 30000;
  }
  EXPECT_TRUE(loud);
}

// Two loud streams saturate at 32767; one alone never reaches it.
TEST_F(AnaNetAdaptorTest, StreamsAreMixedWithSaturation) {
  AdaptorStream a;
  AdaptorStream b;
  b.ssrc = b.csrc = 2;
  int16_t aloneMax = 0;
  for (int i = 0; i < 30; ++i) {
    for (int16_t s : step({&a})) aloneMax = std::max(aloneMax, s);
  }
  EXPECT_GT(aloneMax, 30000);
  EXPECT_LT(aloneMax, 32767);
  int saturated = 0;
  for (int i = 0; i < 30; ++i) {
    for (int16_t s : step({&a, &b})) saturated += s == 32767;
  }
  EXPECT_GT(saturated, 960 * 10);
  EXPECT_EQ(adaptor->getStatistics().size(), 2u);
  EXPECT_EQ(logger.count("NetAdaptor create process for ssrc"), 2u);
}

// A silent stream goes after more than 250 comfort-noise frames, with its
// statistics; a later packet of that SSRC starts afresh.
TEST_F(AnaNetAdaptorTest, SilentStreamRetiresAndComesBackFresh) {
  AdaptorStream a;
  AdaptorStream b;
  b.ssrc = b.csrc = 2;
  for (int i = 0; i < 20; ++i) step({&a, &b});
  int frames = 0;
  while (statsOf(2) != nullptr && frames < 400) {
    step({&a});
    ++frames;
  }
  EXPECT_EQ(statsOf(2), nullptr);
  EXPECT_GT(frames, 250);
  EXPECT_LT(frames, 300);
  EXPECT_EQ(logger.count("NetAdaptor remove process for ssrc 2, curSize=2"), 1u);
  EXPECT_EQ(logger.count("2 remove statistics for ssrc 2"), 1u);
  ASSERT_NE(statsOf(1), nullptr);
  for (int i = 0; i < 3; ++i) step({&a, &b});
  pull();
  ASSERT_NE(statsOf(2), nullptr);
  EXPECT_EQ(statsOf(2)->packets, 3u);
}

// A peer inventing SSRCs gets at most 64 streams, and a stream that never
// completes its start-up wait is retired like a silent one.
TEST_F(AnaNetAdaptorTest, InventedStreamsAreBoundedAndRetired) {
  for (uint32_t ssrc = 1; ssrc <= 100; ++ssrc) {
    AdaptorStream s;
    s.ssrc = s.csrc = ssrc;
    ASSERT_TRUE(adaptor->putData(adaptorPacket(s, now)));
  }
  pull();
  EXPECT_EQ(net().processCount(), ANA::NetAdaptor::kMaxProcesses);
  EXPECT_EQ(net().refusedPackets(), 36u);
  for (int i = 0; i < 300 && net().processCount() > 0; ++i) pull();
  EXPECT_EQ(net().processCount(), 0u);
}

// Heap held by 64 playing streams: each stream's decoded-audio buffer starts
// small (it used to allocate and zero ten seconds' worth at once, 92 MB for
// 64 streams).
TEST_F(AnaNetAdaptorTest, SixtyFourStreamsHoldLittleMemory) {
  if (__sanitizer_get_current_allocated_bytes == nullptr) GTEST_SKIP() << "heap figures come from a sanitizer only";
  const size_t before = __sanitizer_get_current_allocated_bytes();
  std::vector<AdaptorStream> streams(ANA::NetAdaptor::kMaxProcesses);
  for (uint32_t i = 0; i < streams.size(); ++i) streams[i].ssrc = streams[i].csrc = 1 + i;
  size_t peak = 0;
  for (int frame = 0; frame < 50; ++frame) {
    for (AdaptorStream& s : streams) ASSERT_TRUE(adaptor->putData(adaptorPacket(s, now)));
    pull();
    peak = std::max(peak, __sanitizer_get_current_allocated_bytes() - before);
  }
  ASSERT_EQ(net().processCount(), ANA::NetAdaptor::kMaxProcesses);
  std::printf("64 streams: peak heap %.1f MB\n", double(peak) / 1e6);
  EXPECT_LT(peak, size_t(24) << 20);
}

// The old talker's buffered packets play out before the new talker's.
TEST_F(AnaNetAdaptorTest, OldTalkerIsPlayedOutFirst) {
  AdaptorStream a;
  for (int i = 0; i < 30; ++i) step({&a});
  // Ten more of the old talker arrive in a burst, then the new talker.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(adaptor->putData(adaptorPacket(a, now)));
  AdaptorStream b = a;
  b.csrc = 7;
  b.fill = kMuLawLoudNegative;
  std::vector<int16_t> played;
  for (int i = 0; i < 40; ++i) {
    const auto pcm = step({&b});
    played.insert(played.end(), pcm.begin(), pcm.end());
  }
  EXPECT_EQ(logger.count("AudioProcess csrc change from 1 to 7"), 1u);
  size_t firstNegative = played.size();
  size_t lastPositive = 0;
  size_t positive = 0;
  for (size_t i = 0; i < played.size(); ++i) {
    if (played[i] < -20000 && firstNegative == played.size()) firstNegative = i;
    if (played[i] > 20000) lastPositive = i, ++positive;
  }
  ASSERT_LT(firstNegative, played.size());
  EXPECT_LT(lastPositive, firstNegative);
  // Most of the burst (10 packets, 9600 samples) is heard before the new talker.
  EXPECT_GT(positive, 960u * 8);
  EXPECT_TRUE(adaptor->getPlayTimestamp(7).has_value());
}

TEST_F(AnaNetAdaptorTest, ControlParametersApplyAtTheNextFrame) {
  AdaptorStream a;
  for (int i = 0; i < 5; ++i) step({&a});
  ANA::ControlParam control;
  control.comM = 80;
  control.comF = 600;
  adaptor->updateContorlParam(1, control);
  adaptor->updateContorlParam(99, control);  // no such stream: forgotten
  EXPECT_EQ(logger.count("updateContorlParam comM=80, comF=600"), 2u);
  EXPECT_EQ(logger.count("too much delay compensation 600"), 2u);
  step({&a});
  step({&a});
  ASSERT_NE(statsOf(1), nullptr);
  EXPECT_EQ(statsOf(1)->comF, 600);
  EXPECT_EQ(statsOf(1)->comM, 80);
  EXPECT_EQ(adaptor->getStatistics().size(), 1u);
}

// Play timestamps are published per CSRC; zero reads as absent.
TEST_F(AnaNetAdaptorTest, PlayTimestampsFollowTheFrames) {
  EXPECT_FALSE(adaptor->getPlayTimestamp(1).has_value());
  AdaptorStream a;
  a.sendTs = 40000;
  for (int i = 0; i < 10; ++i) step({&a});
  const auto* p = ANA::packetParamOf(frame.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->csrc, 1u);
  ASSERT_TRUE(adaptor->getPlayTimestamp(1).has_value());
  EXPECT_EQ(*adaptor->getPlayTimestamp(1), p->timestamp);
  EXPECT_GE(p->timestamp, 40000u);
  EXPECT_LT(p->timestamp, 40000u + 200);
  EXPECT_FALSE(adaptor->getPlayTimestamp(2).has_value());
}

// A frame's time is that of its own first sample: the onset of a loud packet
// after quiet ones lies in the frame at the distance the frame's time gives,
// however much decoded sound waits behind the frame.
TEST_F(AnaNetAdaptorTest, FrameTimeIsThatOfItsFirstSample) {
  AdaptorStream a;
  a.sendTs = 40000;
  a.fill = 0xFF;  // silence
  for (int i = 0; i < 12; ++i) step({&a});
  const uint32_t onsetTs = a.sendTs;
  a.fill = kMuLawLoud;
  int found = 0;
  for (int i = 0; i < 6 && found == 0; ++i) {
    const std::vector<int16_t> pcm = step({&a});
    const auto it = std::find_if(pcm.begin(), pcm.end(), [](int16_t v) { return std::abs(v) > 8000; });
    if (it == pcm.end()) continue;
    found = 1;
    const auto* p = ANA::packetParamOf(frame.get());
    ASSERT_NE(p, nullptr);
    const int32_t heardAt = int32_t(p->timestamp) + int32_t((it - pcm.begin()) / 48);
    EXPECT_NEAR(heardAt, int32_t(onsetTs), 3) << "frame time " << p->timestamp << ", onset at sample "
                                              << (it - pcm.begin());
    EXPECT_EQ(*adaptor->getPlayTimestamp(1), p->timestamp);
  }
  EXPECT_EQ(found, 1);
}

// 1100 ms arriving at once is reported once; normal again below 950 ms.
TEST_F(AnaNetAdaptorTest, BufferWatchReportsOnceAndRecovers) {
  AdaptorStream a;
  for (int i = 0; i < 3; ++i) step({&a});
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(adaptor->putData(adaptorPacket(a, now)));
  auto tooMuch = [&] { return logger.count("AudioProcess too much buffer ") - logger.count("become normal"); };
  for (int i = 0; i < 5; ++i) step({&a});
  EXPECT_EQ(tooMuch(), 1u);
  EXPECT_EQ(logger.count("become normal"), 0u);
  for (int i = 0; i < 600 && logger.count("become normal") == 0; ++i) step({&a});
  EXPECT_EQ(logger.count("become normal"), 1u);
  EXPECT_EQ(tooMuch(), 1u);
}

// Packets of a payload type without a decoder never reach a stream: the
// stream they are mixed into plays on untouched.
TEST_F(AnaNetAdaptorTest, UndecodablePayloadTypesAreDroppedAtEntry) {
  AdaptorStream a;
  AdaptorStream other = a;
  other.payloadType = 9;
  AdaptorStream newcomer;
  newcomer.ssrc = newcomer.csrc = 5;
  newcomer.payloadType = 114;
  for (int i = 0; i < 100; ++i) {
    if (i % 3 == 0) {
      other.seq = a.seq;
      other.sendTs = a.sendTs;
      ASSERT_TRUE(adaptor->putData(adaptorPacket(other, now)));
      ASSERT_TRUE(adaptor->putData(adaptorPacket(newcomer, now)));
    }
    step({&a});
  }
  pull();
  EXPECT_EQ(net().refusedPackets(), 68u);
  EXPECT_EQ(logger.count("playload change"), 1u);
  ASSERT_EQ(adaptor->getStatistics().size(), 1u);
  const ANA::ProcessStatistics* s = statsOf(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->packets, 100u);
  EXPECT_GT(s->decodedSamples, 960u * 90);
}

// A negative delay compensation puts the target below any level: the
// controller keeps asking to compress audio that is not there. The playout
// gives up after 64 decisions with a frame of silence instead of holding
// the playout thread for good.
TEST_F(AnaNetAdaptorTest, DecisionsPerFrameAreCapped) {
  AdaptorStream a;
  for (int i = 0; i < 10; ++i) step({&a});
  ANA::ControlParam control;
  control.comF = -500;
  adaptor->updateContorlParam(1, control);
  for (int i = 0; i < 20; ++i) pull();
  EXPECT_GE(logger.count("AudioProcess no frame after 64 decisions, ssrc=1"), 1u);
  EXPECT_GE(logger.count("0 status=5, ssrc=1"), 60u);
  EXPECT_EQ(frame->getUsedSize(), 1920u);
  for (int i = 0; i < 10; ++i) step({&a});  // the stream still plays
  EXPECT_GT(statsOf(1)->decodedSamples, 960u * 12);
}

// Output and action WAVs read back with sox; the action markers add up to
// the per-type statistics, and the status file has one line per frame.
TEST_F(AnaNetAdaptorTest, DumpsAreReadableAndAddUp) {
  KZPLAT::test::TempDir dir("ana-dump");
  ASSERT_TRUE(dir.ok());
  ANA::NetAdaptorParam param;
  param.logger = &logger;
  param.actionDump = param.statusDump = param.outDump = true;
  param.dumpDir = dir.path();
  adaptor = ANA::createNetAdaptor(param);
  AdaptorStream a;
  a.ssrc = a.csrc = 42;
  for (int i = 0; i < 50; ++i) {
    if (i % 10 != 5) {
      ASSERT_TRUE(adaptor->putData(adaptorPacket(a, now)));
    }
    else ++a.seq, a.sendTs += 20;
    pull();
  }
  for (int i = 0; i < 10; ++i) pull();  // runs dry: expansion and comfort noise
  pull();
  const std::vector<ANA::ProcessStatistics> stats = adaptor->getStatistics();
  adaptor.reset();  // closes the files
  ASSERT_EQ(stats.size(), 1u);

  std::string actionPath;
  std::string statusPath;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ana_status.action.42.", 0) == 0) actionPath = entry.path().string();
    if (name.rfind("ana_status.42.", 0) == 0 && name.find(".status") != std::string::npos) {
      statusPath = entry.path().string();
    }
  }
  ASSERT_FALSE(actionPath.empty());
  ASSERT_FALSE(statusPath.empty());
  const std::string outInfo = KZPLAT::test::commandOutput("sox --i " + dir.file("ana_status.out.wav") + " 2>&1");
  EXPECT_NE(outInfo.find("Sample Rate    : 48000"), std::string::npos) << outInfo;
  EXPECT_NE(outInfo.find("58560 samples"), std::string::npos) << outInfo;
  const std::string actionInfo = KZPLAT::test::commandOutput("sox --i " + actionPath + " 2>&1");
  EXPECT_NE(actionInfo.find("Channels       : 1"), std::string::npos) << actionInfo;

  const std::string bytes = KZPLAT::test::readFile(actionPath);
  const size_t dataChunk = bytes.find("data");
  ASSERT_NE(dataChunk, std::string::npos);
  // The statistics were published before the last frame was played.
  const ANA::ProcessStatistics& s = stats[0];
  const size_t counted = size_t(s.decodedSamples + s.stretchedSamples + s.compressedSamples + s.concealedSamples +
                                s.expandedSamples + s.cngSamples + s.mergedSamples);
  uint64_t byType[8] = {};
  size_t matched = 0;
  for (size_t i = dataChunk + 8; matched < counted; i += 2) {
    ASSERT_LE(i + 2, bytes.size());
    int16_t v;
    std::memcpy(&v, bytes.data() + i, 2);
    const int type = (int(v) + 32767 + 3276) / 6553;
    ASSERT_EQ(int16_t(type * 6553 - 32767), v);
    ++byType[type];
    ++matched;
  }
  EXPECT_EQ(byType[1], s.decodedSamples);
  EXPECT_EQ(byType[2], s.stretchedSamples);
  EXPECT_EQ(byType[3], s.compressedSamples);
  EXPECT_EQ(byType[4], s.concealedSamples);
  EXPECT_EQ(byType[5], s.expandedSamples);
  EXPECT_EQ(byType[6], s.cngSamples);
  EXPECT_EQ(byType[7], s.mergedSamples);
  EXPECT_GT(s.decodedSamples, 0u);
  EXPECT_GT(s.expandedSamples + s.cngSamples + s.concealedSamples, 0u);

  const std::string status = KZPLAT::test::readFile(statusPath);
  EXPECT_EQ(status.rfind("jitter\tlost\test\tact\tpktNum\n", 0), 0u);
  EXPECT_EQ(size_t(std::count(status.begin(), status.end(), '\n')), 2 + s.getDataCalls);
}

// The ring keeps 600 packets and gives them back in order.
TEST(AnaPacketQueueTest, HoldsSixHundredInOrder) {
  ANA::PacketQueue queue;
  for (uint16_t i = 0; i < 600; ++i) ASSERT_TRUE(queue.push(ana_test::makePacket(i)));
  EXPECT_FALSE(queue.push(ana_test::makePacket(600)));
  std::shared_ptr<KZPLAT::Sample> out;
  for (uint16_t i = 0; i < 600; ++i) {
    ASSERT_TRUE(queue.pop(out));
    ASSERT_EQ(ana_test::paramOf(out).seq, i);
  }
  EXPECT_FALSE(queue.pop(out));
  EXPECT_EQ(out.use_count(), 1);  // the ring keeps no reference
}

// One network thread puts while the playout thread pulls: every packet
// arrives at its stream exactly once.
TEST(AnaNetAdaptorThreadTest, ProducerAndConsumerThreadsShareTheRing) {
  auto adaptor = ANA::createNetAdaptor(ANA::NetAdaptorParam());
  ASSERT_TRUE(adaptor);
  constexpr int kPackets = 3000;
  std::vector<std::shared_ptr<KZPLAT::Sample>> packets;
  AdaptorStream a;
  for (int i = 0; i < kPackets; ++i) packets.push_back(adaptorPacket(a, 5000u + uint32_t(i) * 20u));
  std::atomic<bool> done{false};
  std::atomic<int> produced{0};
  std::atomic<int> pulled{0};
  // As on a live call, the network stays a few packets ahead of the playout.
  std::thread producer([&] {
    for (auto& p : packets) {
      while (produced.load() - pulled.load() > 3) std::this_thread::yield();
      while (!adaptor->putData(p)) std::this_thread::yield();
      produced.fetch_add(1);
    }
    done = true;
  });
  // A third thread reads what getData publishes and sends control updates.
  std::thread reader([&] {
    ANA::ControlParam control;
    while (!done) {
      (void)adaptor->getStatistics();
      (void)adaptor->getPlayTimestamp(1);
      control.comM = (control.comM + 20) % 200;
      adaptor->updateContorlParam(1, control);
      std::this_thread::yield();
    }
  });
  auto frame = adaptorFrame();
  while (pulled.load() < kPackets) {
    if (pulled.load() < produced.load()) {
      adaptor->getData(*frame);
      pulled.fetch_add(1);
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  reader.join();
  adaptor->getData(*frame);
  adaptor->getData(*frame);
  const auto stats = adaptor->getStatistics();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].packets, uint64_t(kPackets));
}

// Each number's arrival reaches the delay estimate once: the first that is
// no redundant copy, even when the copy came first and was the one stored,
// and again after a jump, for numbers the stream before it had used.
TEST(AnaAudioProcessTimingTest, EveryNumberReachesTheDelayEstimateOnce) {
  struct Case {
    const char* name;
    bool copyFirst;
    int32_t restartBy;  // numbers the stream jumps by before the late packet
  };
  const Case cases[] = {{"redundant copy first", true, 0}, {"restart 200 behind", false, -200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ANA::AudioProcess process(1);
    AdaptorStream a;
    auto frame = adaptorFrame();
    uint32_t recv = 5000;
    // The times as the adaptor's intake unwraps them.
    auto timed = [](const std::shared_ptr<KZPLAT::Sample>& packet) {
      ANA::PacketParam* p = ANA::packetParamOf(packet.get());
      p->unwrappedSendTime = p->timestamp;
      p->unwrappedRecvTime = p->netRecvTimestamp;
      p->unwrappedSendAbsent = 0;
      p->unwrappedRecvAbsent = 0;
      return packet;
    };
    auto put = [&](uint32_t delay) {
      const uint16_t seq = a.seq;
      const uint32_t sendTs = a.sendTs;
      auto packet = timed(adaptorPacket(a, recv + delay));
      if (c.copyFirst) {
        AdaptorStream copyOf = a;
        copyOf.seq = seq;
        copyOf.sendTs = sendTs;
        auto copy = timed(adaptorPacket(copyOf, recv + delay));
        ANA::packetParamOf(copy.get())->isRdt = true;
        process.putPacket(copy);
      }
      process.putPacket(packet);
      process.getData(*frame);
      recv += 20;
    };
    for (int i = 0; i < 300; ++i) put(0);
    if (c.restartBy != 0) {
      a.seq = uint16_t(a.seq + c.restartBy);
      for (int i = 0; i < 3; ++i) put(0);
    }
    put(300);
    EXPECT_GE(process.controller().estimator().tracker().relativeDelay(), 250.0f);
  }
}

// A stream whose payload type alternates packet by packet switches between
// decoders kept per type: it used to make a decoder and six modules anew at
// every packet (10.7 allocations a packet).
TEST(AnaNetAdaptorAllocationTest, AlternatingPayloadTypesKeepTheirDecoders) {
  ANA::AudioProcess process(1);
  AdaptorStream a;
  for (int i = 0; i < 40; ++i) {
    a.payloadType = i % 2 == 0 ? 0 : 8;
    process.putPacket(adaptorPacket(a, uint32_t(1000 + 20 * i)));
  }
  EXPECT_EQ(process.decodersMade(), 2u);
}

// With the sample pool on, a steady stream costs no heap allocation per
// packet or frame, nor does one whose payload type alternates per packet.
TEST(AnaNetAdaptorAllocationTest, SteadyStateAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "no allocation hook in this build";
  KZPLAT::setSamplePoolEnabled(true);
  for (bool alternating : {false, true}) {
    auto adaptor = ANA::createNetAdaptor(ANA::NetAdaptorParam());
    auto frame = adaptorFrame();
    AdaptorStream a;
    AdaptorStream b;
    b.ssrc = b.csrc = 2;
    b.fill = kMuLawQuiet;
    uint32_t now = 1000;
    std::vector<std::shared_ptr<KZPLAT::Sample>> packets;
    auto makePackets = [&](int frames) {
      packets.clear();
      for (int i = 0; i < frames; ++i) {
        if (alternating) a.payloadType = a.payloadType == 0 ? 8 : 0;
        packets.push_back(adaptorPacket(a, now));
        packets.push_back(adaptorPacket(b, now));
        now += 20;
      }
    };
    auto play = [&] {
      for (size_t i = 0; i < packets.size(); i += 2) {
        adaptor->putData(packets[i]);
        adaptor->putData(packets[i + 1]);
        adaptor->getData(*frame);
      }
    };
    makePackets(200);
    play();
    makePackets(200);
    // The adaptor runs on its caller's thread; a thread an earlier test
    // left winding down (shuffled runs share a process) must not count.
    const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring(play);
    EXPECT_EQ(allocations, 0u) << (alternating ? "alternating payload types" : "steady");
  }
  KZPLAT::setSamplePoolEnabled(false);
}

}  // namespace
