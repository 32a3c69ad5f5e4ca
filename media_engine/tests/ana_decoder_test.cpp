// The adaptive jitter buffer's decoders: G.711 expansion against sox, packet
// sizes that do not fit, Opus decoding and its own concealment modules.

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Sample.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/ana/AudioProcess.h"
#include "media_engine/src/ana/DecoderG711.h"
#include "media_engine/src/ana/DecoderOpus.h"
#include "media_engine/tests/ana_test_support.h"

namespace {

using ana_test::makePayloadPacket;
using ana_test::PacketFields;

// A tone of `samples` 48 kHz samples encoded as one Opus packet.
std::vector<uint8_t> encodeOpusTone(int samples, int phase = 0) {
  int error = OPUS_OK;
  // Room, rate and channel count are fixed to 48 kHz mono, so samples / 48 is the packet's length
  // in milliseconds: 960 makes a 20 ms packet and 1920 a 40 ms one.
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  // EXPECT rather than ASSERT, here and below: ASSERT returns without a value, which a function
  // returning a vector cannot do, so a failure is recorded and the code runs on.
  EXPECT_EQ(error, OPUS_OK);
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  // 200 Hz has a period of 240 samples, so at phase 0 a 960-sample packet holds exactly four
  // periods and ends where the next one begins. The peak of 8000 stays well inside int16_t.
  for (int i = 0; i < samples; ++i) pcm[size_t(i)] = int16_t(8000 * std::sin(2 * M_PI * 200 * (i + phase) / 48000.0));
  std::vector<uint8_t> out(1500);
  const int bytes = opus_encode(enc, pcm.data(), samples, out.data(), opus_int32(out.size()));
  opus_encoder_destroy(enc);
  EXPECT_GT(bytes, 0);
  // opus_encode returns a negative code on failure. Cast straight to size_t that would ask for an
  // enormous vector, so it becomes an empty payload instead.
  out.resize(size_t(bytes > 0 ? bytes : 0));
  return out;
}

// Stamps advance by 20 per sequence number, so 100 is stamped 2000 and 103 is stamped 2060. A test
// makes a gap just by leaving numbers out.
std::shared_ptr<KZPLAT::Sample> packetWith(uint16_t seq, const std::vector<uint8_t>& payload, int32_t pt = 99) {
  PacketFields fields;
  fields.seq = seq;
  fields.timestamp = uint32_t(seq) * 20u;
  fields.payloadType = pt;
  return makePayloadPacket(fields, payload);
}

// Lists the runs of samples not yet read, each with its length and origin, so one comparison
// checks both how much audio was produced and which path produced it.
std::vector<ANA::Segment> liveSegments(const ANA::PcmBuffer& pcm) { return pcm.segments(pcm.available()); }

TEST(AnaDecoderTest, FactoryMakesTheDecoderOfEachType) {
  ana_test::RecordingLogger logger;
  struct Case {
    int32_t type;
    const char* line;
  };
  for (const Case& c : {Case{ANA::kDecoderOpus, "create opus decoder"}, Case{ANA::kDecoderG711U, "create g711U decoder"},
                        Case{ANA::kDecoderG711A, "create g711A decoder"}}) {
    std::unique_ptr<ANA::IDecoder> decoder = ANA::createDecoder(c.type);
    ASSERT_NE(decoder, nullptr) << c.type;
    // The three lines differ, so one logger serves all cases and each must appear exactly once.
    // The extra A-law decoder is made only after the loop, where it cannot disturb these counts.
    EXPECT_EQ(logger.count(std::string("3 ") + c.line), 1u) << c.type;
  }
  std::unique_ptr<ANA::IDecoder> aLaw = ANA::createDecoder(ANA::kDecoderG711A);
  auto* g711a = dynamic_cast<ANA::DecoderG711*>(aLaw.get());
  ASSERT_NE(g711a, nullptr);
  EXPECT_TRUE(g711a->aLaw());
  // 99 is the payload type that packetWith uses by default, but it is not a decoder type: the two
  // numberings are separate.
  for (int32_t type : {1, 2, 3, 4, 7, 99, -1}) EXPECT_EQ(ANA::createDecoder(type), nullptr) << type;
}

// Every byte of both laws decodes to what sox, an independent decoder, makes of it.
TEST(AnaDecoderTest, G711ExpansionMatchesSox) {
  KZPLAT::test::TempDir dir("ana-g711");
  ASSERT_TRUE(dir.ok());
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[size_t(i)] = char(i);
  const std::string in = dir.file("all.raw");
  {
    // The block closes the file before sox is started. Until then the 256 bytes may still sit in
    // the stdio buffer and sox would read a short file.
    FILE* f = fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
  }
  struct Law {
    const char* soxType;
    int16_t (*expand)(uint8_t);
  };
  for (const Law& law : {Law{"ul", ANA::g711UlawToLinear}, Law{"al", ANA::g711AlawToLinear}}) {
    const std::string out = dir.file(std::string(law.soxType) + ".s16");
    // The files have no header, so rate, channels, sample width and byte order are all spelled
    // out. -L fixes little-endian output, which the reassembly below relies on.
    const std::string command = std::string("sox -t ") + law.soxType + " -r 8000 -c 1 " + in +
                                " -t raw -e signed-integer -b 16 -L " + out + " 2>&1";
    ASSERT_EQ(KZPLAT::test::runCommand(command), 0) << command;
    const std::string decoded = KZPLAT::test::readFile(out);
    ASSERT_EQ(decoded.size(), 512u) << law.soxType;
    for (int i = 0; i < 256; ++i) {
      // The low byte comes first. Each char goes through uint8_t so that a negative one does not
      // sign-extend over the high byte: 0x84 then 0x82 gives 0x8284, which is -32124 as int16_t.
      // Without the cast the low byte alone would turn it into 0xFF84.
      const int16_t expected = int16_t(uint16_t(uint8_t(decoded[size_t(2 * i)]) | (uint8_t(decoded[size_t(2 * i + 1)]) << 8)));
      EXPECT_EQ(law.expand(uint8_t(i)), expected) << law.soxType << " byte " << i;
    }
  }
  EXPECT_EQ(ANA::g711UlawToLinear(0x00), -32124);
  EXPECT_EQ(ANA::g711AlawToLinear(0x00), -5504);
}

// Packets of every size stay within the room they are given: a long packet
// is cut to 40 ms, a short room is never overrun (ASan sees the exact-size
// heap blocks).
TEST(AnaDecoderTest, G711NeverWritesPastTheRoom) {
  // Payload is in bytes, one 8 kHz sample each, while room and expectedMax are in 48 kHz samples,
  // six per byte. 160 bytes make 960 samples and 480 would make 2880, which is cut to 1920.
  struct Case {
    uint32_t payload;
    uint32_t room;
    uint32_t expectedMax;
  };
  for (bool aLaw : {false, true}) {
    // One decoder takes all the packets of a law in turn, so whatever it carries from one call to
    // the next must also cope with the change from long to short packets.
    ANA::DecoderG711 decoder(aLaw);
    for (const Case& c : {Case{160, 1920, 960}, Case{320, 1920, 1920}, Case{480, 1920, 1920}, Case{1500, 1920, 1920},
                          Case{160, 100, 100}, Case{0, 1920, 0}}) {
      std::vector<uint8_t> payload(c.payload, aLaw ? 0xD5 : 0xFF);
      // Flipping the low four bits by position gives a quiet signal that varies from sample to
      // sample instead of one constant value.
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(payload[i] ^ (i & 0x0F));
      std::shared_ptr<KZPLAT::Sample> packet = packetWith(1, payload, aLaw ? 8 : 0);
      ASSERT_NE(packet, nullptr);
      std::unique_ptr<int16_t[]> dst(new int16_t[c.room]);
      // Passes the room in and brings the number of samples written back. An empty payload
      // succeeds with a count of zero.
      uint32_t count = c.room;
      EXPECT_TRUE(decoder.decode(*packet, dst.get(), count)) << c.payload;
      EXPECT_LE(count, c.expectedMax) << c.payload << "/" << c.room;
      // The subtraction is unsigned: for the empty packet 0 - 48 would wrap to 4294967248 and no
      // count could exceed it. For the others a shortfall of up to 47 samples, just under 1 ms, is
      // accepted.
      if (c.expectedMax > 0) {
        EXPECT_GT(count, c.expectedMax - 48) << c.payload << "/" << c.room;
      }
    }
  }
}

TEST(AnaDecoderTest, G711PacketOverFortyMsFillsAtMostOneReservation) {
  ANA::PcmBuffer pcm(4000, 0);
  ANA::DecoderG711 decoder(false);
  // 480 bytes are 60 ms and would expand to 2880 samples, so the limit below shows that the packet
  // was cut, not that it was short.
  std::shared_ptr<KZPLAT::Sample> packet = packetWith(1, std::vector<uint8_t>(480, 0x80), 0);
  ASSERT_TRUE(decoder.decodeToBuffer(*packet, pcm));
  EXPECT_LE(pcm.available(), 1920u);
  EXPECT_GT(pcm.available(), 1920u - 48u);
}

TEST(AnaDecoderTest, OpusDecodesTwentyMsAndRefusesLongerPackets) {
  ANA::DecoderOpus decoder;
  ASSERT_TRUE(decoder.valid());
  ANA::PcmBuffer pcm(8000, 0);
  ana_test::RecordingLogger logger;
  EXPECT_TRUE(decoder.decodeToBuffer(*packetWith(1, encodeOpusTone(960)), pcm));
  EXPECT_EQ(liveSegments(pcm), (std::vector<ANA::Segment>{{960, ANA::kSegmentDecoded}}));
  // Unlike G.711, where a long packet is shortened, a 40 ms Opus packet is refused as a whole. The
  // empty payload below is refused the same way, and each refusal logs one line.
  EXPECT_FALSE(decoder.decodeToBuffer(*packetWith(2, encodeOpusTone(1920)), pcm));
  EXPECT_FALSE(decoder.decodeToBuffer(*packetWith(3, {}), pcm));
  EXPECT_EQ(pcm.available(), 960u);  // failures leave the buffer as it was
  EXPECT_EQ(logger.count("0 Decode fail in deque data"), 2u);
}

// A packet that does not decode plays one frame of comfort noise in its place.
TEST(AnaDecoderTest, DecodeOneFrameReplacesAFailedPacketWithComfortNoise) {
  ana_test::RecordingLogger logger;
  ANA::AudioProcess process(7);
  ASSERT_TRUE(process.createDecoder(ANA::kDecoderOpus));
  ASSERT_TRUE(process.jitterBuffer().push(packetWith(10, encodeOpusTone(960))));
  ASSERT_TRUE(process.jitterBuffer().push(packetWith(11, encodeOpusTone(1920))));
  EXPECT_EQ(process.decodeOneFrame(), ANA::AudioProcess::kDecodeDone);
  EXPECT_EQ(process.decodeOneFrame(), ANA::AudioProcess::kDecodeFailed);
  // Both packets are used up, the undecodable one included, so the third call finds nothing to
  // decode. The segments below show that it adds no samples.
  EXPECT_EQ(process.decodeOneFrame(), ANA::AudioProcess::kDecodeGap);
  EXPECT_EQ(liveSegments(process.pcmBuffer()),
            (std::vector<ANA::Segment>{{960, ANA::kSegmentDecoded}, {960, ANA::kSegmentComfortNoise}}));
  // Straight after decoded audio the comfort noise is plain silence. ASSERT stops at the first
  // wrong sample instead of reporting up to 960 of them.
  for (int i = 960; i < 1920; ++i) ASSERT_EQ(process.pcmBuffer().at(i), 0) << i;
  EXPECT_EQ(logger.count("3 Decode fail in decodeOneFrame, ssrc=7"), 1u);
}

TEST(AnaDecoderTest, OpusConcealmentLengths) {
  struct Case {
    int32_t samples;
    bool longPacket;  // the packet after the gap does not decode
    bool result;
    uint32_t added;
  };
  // Concealment comes in whole frames of 960, at least one and at most five: 100 gives 960, 2000
  // gives 1920, and 50000 stops at 4800. The packet after the gap then adds 960 if it decodes,
  // hence 1920, 2880 and 5760. A request for zero does nothing and still succeeds.
  for (const Case& c : {Case{0, false, true, 0}, Case{100, false, true, 1920}, Case{2000, false, true, 2880},
                        Case{5000, false, true, 5760}, Case{50000, false, true, 5760}, Case{1000, true, true, 960},
                        Case{5000, true, true, 4800}}) {
    ana_test::RecordingLogger logger;
    ANA::AudioProcess process(1);
    ASSERT_TRUE(process.createDecoder(ANA::kDecoderOpus));
    ASSERT_NE(process.concealmentModule(), nullptr);
    ASSERT_TRUE(process.jitterBuffer().push(packetWith(100, encodeOpusTone(960))));
    ASSERT_EQ(process.decodeOneFrame(), ANA::AudioProcess::kDecodeDone);
    // 101 and 102 are lost; the concealment skips to 103.
    ASSERT_TRUE(process.jitterBuffer().push(packetWith(103, encodeOpusTone(c.longPacket ? 1920 : 960))));
    const uint32_t before = process.pcmBuffer().available();
    // The result is true even when the packet after the gap does not decode, because the concealed
    // frames alone count as success.
    EXPECT_EQ(process.concealmentModule()->process(c.samples), c.result) << c.samples;
    const uint32_t added = process.pcmBuffer().available() - before;
    EXPECT_EQ(added, c.added) << c.samples << " long=" << c.longPacket;
    if (c.added > 0) {
      // The packet after the gap, when it fits a frame, is decoded audio.
      std::vector<ANA::Segment> expected = {{960, ANA::kSegmentDecoded}, {int32_t(c.added), ANA::kSegmentConcealed}};
      if (!c.longPacket) {
        expected = {{960, ANA::kSegmentDecoded},
                    {int32_t(c.added) - 960, ANA::kSegmentConcealed},
                    {960, ANA::kSegmentDecoded}};
      }
      EXPECT_EQ(liveSegments(process.pcmBuffer()), expected);
      EXPECT_EQ(logger.count("3 plc seq=103"), 1u);
      // Packet 103 is taken out whether or not it decoded, so it cannot be tried a second time.
      EXPECT_TRUE(process.jitterBuffer().empty());
    }
  }
}

TEST(AnaDecoderTest, OpusConcealmentWithoutPacketFails) {
  ANA::AudioProcess process(1);
  ASSERT_TRUE(process.createDecoder(ANA::kDecoderOpus));
  // Asking for samples with an empty jitter buffer is a failure, unlike the request for zero
  // samples above, and it must leave no partial output.
  EXPECT_FALSE(process.concealmentModule()->process(960));
  EXPECT_EQ(process.pcmBuffer().available(), 0u);
}

TEST(AnaDecoderTest, OpusExpandAppendsOneConcealedFrameAsExpanded) {
  ANA::AudioProcess process(1);
  ASSERT_TRUE(process.createDecoder(ANA::kDecoderOpus));
  ANA::IExpandModule* expand = process.expandModule();
  ASSERT_NE(expand, nullptr);
  ASSERT_TRUE(process.jitterBuffer().push(packetWith(1, encodeOpusTone(960))));
  ASSERT_EQ(process.decodeOneFrame(), ANA::AudioProcess::kDecodeDone);
  EXPECT_TRUE(expand->process());
  EXPECT_TRUE(expand->process());
  EXPECT_TRUE(expand->merge());
  // Two calls of process add 960 samples each, and neighbouring runs of the same origin join into
  // one of 1920. The total also shows that merge adds nothing of its own.
  EXPECT_EQ(liveSegments(process.pcmBuffer()),
            (std::vector<ANA::Segment>{{960, ANA::kSegmentDecoded}, {1920, ANA::kSegmentExpanded}}));
  // The same module serves every request; G.711 has none of its own.
  EXPECT_EQ(process.decoder()->createModule(ANA::kModuleExpand, process), expand);
  EXPECT_EQ(process.decoder()->createModule(ANA::kModuleStretch, process), nullptr);
  // G.711 streams get the generic module in that slot.
  ASSERT_TRUE(process.createDecoder(ANA::kDecoderG711U));
  EXPECT_NE(dynamic_cast<ANA::ExpandModule*>(process.expandModule()), nullptr);
}

// An Opus state that could not be made fails every decode instead of
// handing a null state to the library.
TEST(AnaDecoderTest, OpusWithoutStateFailsEverything) {
  // Opus accepts only 8, 12, 16, 24 and 48 kHz, so 44100 makes the creation of the state fail.
  ANA::DecoderOpus decoder(44100);
  EXPECT_FALSE(decoder.valid());
  ANA::AudioProcess process(1);
  std::shared_ptr<KZPLAT::Sample> packet = packetWith(1, encodeOpusTone(960));
  int16_t dst[1920];
  uint32_t count = 1920;
  EXPECT_FALSE(decoder.decode(*packet, dst, count));
  EXPECT_EQ(count, 0u);
  // The modules are still handed out without a state; it is their process calls that fail. The
  // separate AudioProcess lends them its jitter buffer and PCM buffer.
  auto* conceal = dynamic_cast<ANA::IConcealmentModule*>(decoder.createModule(ANA::kModuleConcealment, process));
  auto* expand = dynamic_cast<ANA::IExpandModule*>(decoder.createModule(ANA::kModuleExpand, process));
  ASSERT_NE(conceal, nullptr);
  ASSERT_NE(expand, nullptr);
  // A good packet is queued so that concealment fails for want of a state, not for want of a
  // packet.
  ASSERT_TRUE(process.jitterBuffer().push(packet));
  EXPECT_FALSE(conceal->process(960));
  EXPECT_FALSE(expand->process());
  EXPECT_EQ(process.pcmBuffer().available(), 0u);
}

// Decoding, concealment and expansion allocate nothing once the buffers
// have grown to their working size.
TEST(AnaDecoderTest, SteadyDecodingAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  struct Case {
    int32_t type;
    int32_t pt;
  };
  for (const Case& c : {Case{ANA::kDecoderOpus, 99}, Case{ANA::kDecoderG711U, 0}, Case{ANA::kDecoderG711A, 8}}) {
    ANA::AudioProcess process(1);
    ASSERT_TRUE(process.createDecoder(c.type));
    const std::vector<uint8_t> payload = c.type == ANA::kDecoderOpus ? encodeOpusTone(960) : std::vector<uint8_t>(160, 0x2A);
    std::vector<std::shared_ptr<KZPLAT::Sample>> packets;
    // All packets are built beforehand, so their own allocations fall outside the measured
    // stretch.
    for (uint16_t seq = 0; seq < 80; ++seq) packets.push_back(packetWith(seq, payload, c.pt));
    int16_t frame[960];
    // One round of playout: push, decode, expand, then drain in frames of 960. Without the
    // draining the PCM buffer would gain samples every round and never reach a steady level.
    auto playOne = [&](size_t i) {
      process.jitterBuffer().push(packets[i]);
      process.decodeOneFrame();
      if (process.expandModule() != nullptr) process.expandModule()->process();
      while (process.pcmBuffer().available() >= 960) process.pcmBuffer().readHead(frame, 960);
    };
    // The first 20 packets let the buffers grow; the remaining 60 are measured and must not
    // allocate at all.
    for (size_t i = 0; i < 20; ++i) playOne(i);
    const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
      for (size_t i = 20; i < packets.size(); ++i) playOne(i);
    });
    EXPECT_EQ(allocations, 0u) << c.type;
  }
}

}  // namespace
