/*
 * Feeds synthetic audio frames one at a time to the packet builder and checks which blocks come
 * out in each packet. Every byte of a frame tells its index and encoding, so describe can turn a
 * packet's block table back into text such as "P1 P0 S1 S0" and compare it with the expected
 * string. The builder keeps earlier frames between calls to build, both those waiting for a full
 * packet and those repeated as redundancy, so frames must go in by rising index and each table
 * case starts with a new builder.
 */
#include "media_engine/src/Transport/KZPktBuilderAudio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "media_engine/include/MediaSample.h"

namespace private_audio_builder_test {

using namespace KZNW;

constexpr uint32_t kSsrc = 0x11223344;
// Frames 0, 1 and 2 carry 65533, 65534 and 65535, and frame 3 carries 0, so a case of four or more
// frames crosses the wrap.
constexpr uint16_t kFirstSeq = 65533;  // the offsets wrap with the sequence

// Frame i: primary of 10 + i bytes, all 2i; secondary of `secondary` bytes
// (default 5 + i), all 2i + 1, behind it. Its sequence is kFirstSeq + i.
KZPktPtr frameOf(uint32_t i, int64_t secondary = -1, uint32_t primary = 0) {
  // Zero stands for the default here, so a frame with a zero primary length has to be made by
  // changing its parameter afterwards.
  const uint32_t p = primary ? primary : 10 + i;
  // The default is asked for with a negative value, which leaves 0 free to mean a frame without a
  // secondary.
  const uint32_t s = secondary < 0 ? 5 + i : uint32_t(secondary);
  KZPktPtr frame = KZME::createAudioSample(p + s + 4);
  std::vector<uint8_t> bytes(p, uint8_t(2 * i));
  bytes.insert(bytes.end(), s, uint8_t(2 * i + 1));
  frame->writeData(0, bytes.data(), uint32_t(bytes.size()));
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  param->oriSeq = uint16_t(kFirstSeq + i);
  param->primaryLength = p;
  param->secondaryLength = s;
  param->secondaryOffset = p;
  param->type = 99;
  param->ssrc = kSsrc;
  // The time lies above 32 bits so that the header's timestamp must be its low part: frame 1 gives
  // 1020.
  param->pts_ms = 0x100000000ull + 1000 + 20 * i;
  param->rxTs = 500 + i;
  return frame;
}

// The blocks of a packet as "P3 S3 R1" (kind, frame index), checking that
// every block is that frame's encoding and its sequence offset matches.
std::string describe(const KZPktPtr& packet) {
  std::vector<KZAudioBlock> blocks;
  EXPECT_TRUE(kzPktIsWellFormed(packet, 3));
  EXPECT_TRUE(kzPktParseAudioBlocks(packet, blocks));
  EXPECT_EQ(kzPktGetAudioPayloadLength(packet), [&] {
    uint32_t total = 0;
    for (const auto& b : blocks) total += b.length;
    return total;
  }());
  std::string text;
  for (const KZAudioBlock& b : blocks) {
    // Undoes the fill of frameOf: a first byte of 7 is frame 3, and being odd, not a primary.
    // Blocks must not be empty for this read.
    const uint32_t index = b.data[0] / 2;
    const bool primary = b.data[0] % 2 == 0;
    EXPECT_EQ(primary, b.kind == KZAudioBlock::kPrimary);
    // Only default lengths pass, so a frame built with its own primary or secondary length must
    // not have that encoding in a described packet.
    EXPECT_EQ(primary ? 10 + index : 5 + index, b.length);
    // The cast back to 16 bits keeps the distance right over the wrap: packet sequence 0 less
    // 65533 gives 3.
    EXPECT_EQ(uint16_t(kzPktGetSeq(packet) - uint16_t(kFirstSeq + index)) % 16, b.seqOffset);
    if (!text.empty()) text += ' ';
    // The kind is used as an index into the string, so its values must run from 0 in the order
    // primary, secondary, redundant.
    text += "PSR"[b.kind] + std::to_string(index);
  }
  return text;
}

TEST(PrivateAudioBuilder, BlocksByPacketTimeSecondaryAndRedundancy) {
  struct Step {
    int64_t secondary;     // -1: the default secondary
    uint32_t primary;      // 0: the default primary
    uint32_t packetTime;   // 0: unchanged before this frame
    const char* expected;  // "-" no packet
  };
  // Frames last 20 ms, so 40 ms waits for two frames, 30 ms also for two, and 10 ms for one. Mode
  // 0 takes redundant levels from one and two frames back, mode 1 from three and six: frame 6 then
  // carries R3 and R0.
  struct Case {
    const char* name;
    uint32_t packetTime;
    uint8_t levels;
    uint8_t mode;
    uint32_t secondaryOn;
    std::vector<Step> steps;
  } cases[] = {
      {"40 ms",
       40,
       0,
       0,
       1,
       {{-1, 0, 0, "-"}, {-1, 0, 0, "P1 P0 S1 S0"}, {-1, 0, 0, "-"}, {-1, 0, 0, "P3 P2 S3 S2"}}},
      {"20 ms, two levels three apart",
       20,
       2,
       1,
       1,
       {{-1, 0, 0, "P0 S0"},
        {-1, 0, 0, "P1 S1"},
        {-1, 0, 0, "P2 S2"},
        {-1, 0, 0, "P3 S3 R0"},
        {-1, 0, 0, "P4 S4 R1"},
        {-1, 0, 0, "P5 S5 R2"},
        {-1, 0, 0, "P6 S6 R3 R0"}}},
      {"20 ms, two levels one apart",
       20,
       2,
       0,
       1,
       {{-1, 0, 0, "P0 S0"}, {-1, 0, 0, "P1 S1 R0"}, {-1, 0, 0, "P2 S2 R1 R0"}, {-1, 0, 0, "P3 S3 R2 R1"}}},
      {"secondary off", 20, 0, 0, 0, {{-1, 0, 0, "P0"}, {-1, 0, 0, "P1"}}},
      {"missing secondary", 20, 1, 0, 1, {{0, 0, 0, "P0"}, {-1, 0, 0, "P1 S1"}, {-1, 0, 0, "P2 S2 R1"}}},
      {"300-byte secondary skipped",
       20,
       1,
       0,
       1,
       {{300, 0, 0, "P0"}, {-1, 0, 0, "P1 S1"}, {-1, 0, 0, "P2 S2 R1"}}},
      {"below 20 ms sends each frame", 10, 0, 0, 1, {{-1, 0, 0, "P0 S0"}, {-1, 0, 0, "P1 S1"}}},
      {"30 ms sends every frame once",
       30,
       0,
       0,
       1,
       {{-1, 0, 0, "-"}, {-1, 0, 0, "P1 P0 S1 S0"}, {-1, 0, 0, "-"}, {-1, 0, 0, "P3 P2 S3 S2"}}},
      {"lowered packet time keeps waiting frames",
       60,
       0,
       0,
       1,
       {{-1, 0, 0, "-"}, {-1, 0, 0, "-"}, {-1, 0, 20, "P2 P1 P0 S2 S1 S0"}, {-1, 0, 0, "P3 S3"}}},
      {"primary outside 1..255 gives no packet",
       20,
       0,
       0,
       0,
       {{-1, 0, 0, "P0"}, {-1, 256, 0, "-"}, {-1, 0, 40, "-"}, {-1, 0, 0, "P3 P2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each case keeps the exact log counts below free of lines from earlier cases.
    KZPLAT::LogCapture logs;
    KZPktBuilderAudio builder;
    ASSERT_TRUE(builder.setPacketTime(c.packetTime));
    builder.setRedundantLevels(c.levels);
    builder.setRedundantMode(c.mode);
    builder.setSecondaryEnabled(c.secondaryOn);
    for (uint32_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      if (step.packetTime) {
        ASSERT_TRUE(builder.setPacketTime(step.packetTime));
      }
      const KZPktList packets = builder.build(frameOf(i, step.secondary, step.primary));
      // Wrapping the literal in a string compares its text; two char pointers would compare
      // addresses.
      if (std::string(step.expected) == "-") {
        EXPECT_TRUE(packets.empty());
        continue;
      }
      // Guards the front() below against an empty list. A failure leaves the whole test, so later
      // cases do not run.
      ASSERT_EQ(1u, packets.size());
      EXPECT_EQ(step.expected, describe(packets.front()));
    }
    // Frame 0 has no secondary, which is noticed twice: in its own packet, and when frame 1's
    // packet wants it as redundancy.
    if (std::string(c.name) == "missing secondary") {
      EXPECT_EQ(1u, logs.count("addSecondaryBlocks secondaryPacketSize = 0 "));
      EXPECT_EQ(1u, logs.count("addRedundantBlocks secondaryPacketSize = 0 "));
    }
    // The oversized secondary is left out in both roles, while frame 0's primary still goes out.
    if (std::string(c.name) == "300-byte secondary skipped") {
      EXPECT_TRUE(logs.contains("addSecondaryBlocks secondaryPacketSize = 300"));
      EXPECT_TRUE(logs.contains("addRedundantBlocks secondaryPacketSize = 300"));
    }
  }
}

TEST(PrivateAudioBuilder, HeaderCarriesTheNewestFrame) {
  auto builder = IKZPktBuilder::create(3);
  ASSERT_NE(nullptr, builder);
  // The packet time is set through the concrete type. The cast pointer only borrows the object,
  // which stays owned by builder.
  auto* audio = dynamic_cast<KZPktBuilderAudio*>(builder.get());
  ASSERT_NE(nullptr, audio);
  ASSERT_TRUE(audio->setPacketTime(40));
  EXPECT_TRUE(builder->build(frameOf(0)).empty());
  KZPktPtr frame = frameOf(1);
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  // Only the newer frame gets these values, and the three flag getters below answer the opposite
  // of what they give for the untouched frame 2.
  param->frameFlag = 1;
  param->energy = 300;  // seven bits on the wire
  param->audioFlag = 0;
  param->vad = 2;
  const KZPktList packets = builder->build(frame);
  ASSERT_EQ(1u, packets.size());
  const KZPktPtr& p = packets.front();
  EXPECT_EQ(16u, kzPktGetHeaderLength(p));
  EXPECT_EQ(kSsrc, kzPktGetSsrc(p));
  EXPECT_EQ(kSsrc, kzPktGetExtraId(p));
  EXPECT_EQ(99, kzPktGetPayloadType(p));
  EXPECT_EQ(uint16_t(kFirstSeq + 1), kzPktGetSeq(p));
  EXPECT_EQ(1020u, kzPktGetTimestamp(p));
  EXPECT_EQ(501u, p->getParam<KZRtpBufferParam>()->receiveTimeMs);
  EXPECT_TRUE(kzPktGetDescBit0(p));
  // The energy is limited, not masked: the low seven bits of 300 would give 44.
  EXPECT_EQ(127, kzPktGetAudioValue(p));
  EXPECT_FALSE(kzPktIsFirstOfFrame(p));
  EXPECT_TRUE(kzPktGetAudioFlag(p));
  EXPECT_EQ(40u, kzPktGetAudioDuration(p));
  std::vector<KZAudioBlock> blocks;
  ASSERT_TRUE(kzPktParseAudioBlocks(p, blocks));
  ASSERT_EQ(4u, blocks.size());
  // The newest primary comes first with distance 0, then frame 0's primary, one sequence number
  // back.
  EXPECT_EQ(0, blocks[0].seqOffset);
  EXPECT_EQ(1, blocks[1].seqOffset);

  // Defaults: frame flag 1 sent, state -1 sent as 0.
  ASSERT_TRUE(audio->setPacketTime(20));
  const KZPktList plain = builder->build(frameOf(2));
  ASSERT_EQ(1u, plain.size());
  EXPECT_TRUE(kzPktIsFirstOfFrame(plain.front()));
  EXPECT_FALSE(kzPktGetAudioFlag(plain.front()));
  EXPECT_FALSE(kzPktGetDescBit0(plain.front()));
}

TEST(PrivateAudioBuilder, RefusesPacketTimesAboveTheHistoryAndBadFrames) {
  KZPLAT::LogCapture logs;
  KZPktBuilderAudio builder;
  // 160 ms is eight frames of 20 ms and the longest time accepted here; the refused 180 ms leaves
  // it in force.
  ASSERT_TRUE(builder.setPacketTime(160));
  EXPECT_FALSE(builder.setPacketTime(180));
  EXPECT_TRUE(logs.contains("setPacketTime 180 ms refused"));
  EXPECT_EQ(160u, builder.getPacketTime());
  // Eight frames fill a 160 ms packet, each once.
  builder.setSecondaryEnabled(0);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_TRUE(builder.build(frameOf(i)).empty());
  const KZPktList packets = builder.build(frameOf(7));
  ASSERT_EQ(1u, packets.size());
  EXPECT_EQ("P7 P6 P5 P4 P3 P2 P1 P0", describe(packets.front()));

  EXPECT_TRUE(builder.build(nullptr).empty());
  EXPECT_TRUE(builder.build(KZME::createVideoSample(20)).empty());
  // A primary length beyond the frame's bytes is not read.
  KZPktPtr lying = frameOf(8);
  // Frame 8 has 18 + 13 = 31 bytes. A length of 200 is within 1..255, so it is the check against
  // the frame's size that refuses it.
  lying->getParam<KZME::AudioSampleParam>()->primaryLength = 200;
  EXPECT_TRUE(builder.build(lying).empty());
  // At 160 ms a single accepted frame would give no packet either, so the log line is what shows
  // the refusal.
  EXPECT_TRUE(logs.contains("primary length 200 refused"));
  lying->getParam<KZME::AudioSampleParam>()->primaryLength = 0;
  EXPECT_TRUE(builder.build(lying).empty());
  EXPECT_TRUE(logs.contains("primary length 0 refused"));
}

}  // namespace private_audio_builder_test
