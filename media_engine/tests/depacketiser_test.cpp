// H.264 NAL helpers, the depacketiser, the AI record packet and the frame
// builders. Packets are exactly sized samples, so AddressSanitizer sees any
// read past a payload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/FrameBuilder.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace {

using namespace KZNW;
using rtptest::Bytes;

// Joins the pieces in the order given, so an expected stream can be spelled as start code, unit,
// start code, unit. Empty pieces add nothing.
Bytes depCat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kCode = {0, 0, 0, 1};
// The low five bits of a unit's first byte are its H.264 NAL type, which the expectations below
// rely on: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x06 gives 6 (SEI) and 0x65 gives 5 (IDR
// slice).
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kSei = {0x06, 0x05, 0x01, 0xAA};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21, 0x43};

// The RTP timestamp is the same 9000 for every packet, so packets built here can belong to one
// frame; only the marker tells where it ends.
RtpPacketPtr depVideo(uint8_t pt, uint16_t seq, const Bytes& payload, bool marker, uint64_t recvTime = 0,
                      uint16_t extensionWords = 0) {
  rtptest::RtpFields fields;
  fields.pt = pt;
  fields.seq = seq;
  fields.ts = 9000;
  fields.marker = marker;
  fields.payload = payload;
  fields.recvTime = recvTime;
  fields.extensionWords = extensionWords;
  return rtptest::makeRtp(fields);
}

// Aggregation packet: the header 0x18 is type 24, then each unit follows its own 16-bit big-endian
// size. kSps becomes 00 04 67 42 C0 1E. A unit above 65535 bytes would not fit its size field.
Bytes depStapA(const std::vector<Bytes>& units) {
  Bytes b = {0x18};
  for (const Bytes& u : units) {
    b.push_back(static_cast<uint8_t>(u.size() >> 8));
    b.push_back(static_cast<uint8_t>(u.size()));
    b.insert(b.end(), u.begin(), u.end());
  }
  return b;
}

// Splits the NAL header over two bytes: the indicator keeps the top three bits with type 28, the
// FU header keeps the type with the start and end bits. 0x65 gives 0x7C, then 0x85 for a start,
// 0x05 for a middle and 0x45 for an end. The data must therefore not repeat the NAL header.
Bytes depFuA(uint8_t nalHeader, bool start, bool end, const Bytes& data) {
  Bytes b(2 + data.size());
  b[0] = static_cast<uint8_t>((nalHeader & 0xE0) | 28);
  b[1] = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nalHeader & 0x1F));
  std::copy(data.begin(), data.end(), b.begin() + 2);
  return b;
}

// Runs all packets through one fresh unpacker in the order listed.
Bytes depBuild(const std::vector<RtpPacketPtr>& packets) {
  PacketUnpacker unpacker;
  for (const auto& p : packets) unpacker.collect(p);
  auto frame = unpacker.buildFrame(false);
  // A missing frame becomes two marker bytes that no expectation uses, so a null result shows up
  // as a mismatch instead of a crash.
  return frame ? rtptest::sampleBytes(frame) : Bytes{0xDE, 0xAD};
}

TEST(BitstreamUtilTest, StartCodesAndNalSplitting) {
  int length = -1;
  const Bytes four = {0, 0, 0, 1, 0x67, 9};
  EXPECT_EQ(four.data(), KZVF::findStartCode(four.data(), 6, &length));
  EXPECT_EQ(4, length);
  const Bytes three = {7, 0, 0, 1, 0x68, 9};
  EXPECT_EQ(three.data() + 1, KZVF::findStartCode(three.data(), 6, &length));
  EXPECT_EQ(3, length);
  // A code that begins in the last four bytes is not found.
  const Bytes late = {7, 7, 0, 0, 1, 0x65};
  // The code starts at index 2 of 6, exactly four bytes from the end, so the search gives up
  // before it.
  EXPECT_EQ(nullptr, KZVF::findStartCode(late.data(), 6, &length));
  // The length is written on failure too: it was 3 from the search before.
  EXPECT_EQ(0, length);
  // With a window of four bytes even a code at offset 0 begins too late.
  EXPECT_EQ(nullptr, KZVF::findStartCode(four.data(), 4, &length));

  // Two stray bytes, then units behind a four-byte, a three-byte and a four-byte code. Sizes
  // include the code: 4+4=8, 3+4=7 and 4+5=9.
  const Bytes stream = depCat({{9, 9}, kCode, kSps, {0, 0, 1}, kPps, kCode, kIdr});
  const auto units = KZVF::splitH264NalUnits(stream.data(), static_cast<uint32_t>(stream.size()));
  ASSERT_EQ(3u, units.size());
  const int types[] = {7, 8, 5}, codes[] = {4, 3, 4}, sizes[] = {8, 7, 9};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(types[i], units[i].type);
    EXPECT_EQ(codes[i], units[i].startCodeLength);
    EXPECT_EQ(sizes[i], units[i].size);
  }
  // The stray bytes before the first code belong to no unit.
  EXPECT_EQ(stream.data() + 2, units[0].start);
  // A bare unit without any start code yields no units at all.
  EXPECT_TRUE(KZVF::splitH264NalUnits(kIdr.data(), static_cast<uint32_t>(kIdr.size())).empty());

  EXPECT_EQ(7, KZVF::getFirstH264NalType(stream.data(), static_cast<uint32_t>(stream.size())));
  // Type 24 is an RTP aggregate, not a type of a single unit, and comes back as 0, the same answer
  // as for null data or a window too short to hold a code.
  const Bytes stap = depCat({kCode, {0x18, 0, 0}});
  EXPECT_EQ(0, KZVF::getFirstH264NalType(stap.data(), static_cast<uint32_t>(stap.size())));
  EXPECT_EQ(0, KZVF::getFirstH264NalType(nullptr, 10));
  EXPECT_EQ(0, KZVF::getFirstH264NalType(stream.data(), 4));
}

TEST(BitstreamUtilTest, NalTypesOfOneRtpPayload) {
  KZPLAT::LogCapture log;
  struct Row {
    const char* name;
    Bytes payload;
    std::vector<int> types;
  } rows[] = {
      {"single IDR", kIdr, {5}},
      {"single STAP-B is left out", {0x19, 1, 2}, {}},
      {"STAP-A", depStapA({kSps, kPps, kIdr}), {7, 8, 5}},
      {"STAP-A unit past the end skipped", depCat({depStapA({kSps}), {0, 40, 0x65}}), {7}},
      {"STAP-A lone length byte", depCat({depStapA({kPps}), {0}}), {8}},
      {"FU-A reports its fragment's type", depFuA(0x65, false, false, {1, 2, 3, 4}), {5}},
      {"FU-A shorter than 6 bytes", depFuA(0x65, true, false, {1, 2, 3}), {}},
      {"empty", {}, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.types, KZVF::parseRtpH264NalTypes(row.payload.data(), static_cast<uint32_t>(row.payload.size())))
        << row.name;
  }
  // One capture spans all rows, so the count also proves that the lone length byte and the short
  // FU-A are skipped without this message.
  EXPECT_EQ(1u, log.count("STAP_A data is wrong, nalLen 40"));
}

TEST(PacketUnpackerTest, FragmentedUnitsAreRejoinedBehindOneStartCode) {
  const Bytes idrBody = {0x88, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<RtpPacketPtr> fuA = {depVideo(109, 1, depFuA(0x65, true, false, {0x88, 1, 2}), false),
                                         depVideo(109, 2, depFuA(0x65, false, false, {3, 4, 5}), false),
                                         depVideo(109, 3, depFuA(0x65, false, true, {6, 7, 8}), true)};
  // The 0x65 header is in no fragment's data; it is rebuilt from the FU bytes and written once,
  // ahead of the nine body bytes.
  EXPECT_EQ(depCat({kCode, {0x65}, idrBody}), depBuild(fuA));
  // Start and end both set is not a start: only the fragment's data is appended.
  EXPECT_EQ(depCat({kCode, kSps, {1, 2}}),
            depBuild({depVideo(109, 1, kSps, false), depVideo(109, 2, depFuA(0x65, true, true, {1, 2}), true)}));
  // A one-byte FU-A has no FU header to read: it adds nothing.
  EXPECT_EQ(kCode.size() + kSps.size(), depBuild({depVideo(109, 1, kSps, false), depVideo(109, 2, {0x7C}, true)}).size());
}

TEST(PacketUnpackerTest, AggregatedUnitsAreBoundedByTheBytesLeft) {
  EXPECT_EQ(depCat({kCode, kSps, kCode, kPps}), depBuild({depVideo(109, 1, depStapA({kSps, kPps}), true)}));
  // The third unit's length runs past the payload (though not past the
  // whole payload length): the split ends there.
  const Bytes cut = depCat({depStapA({kSps, kPps}), {0, 8, 0x65, 1}});
  // The aggregate is 13 bytes and the tail adds 4, 17 in all. The third unit claims 8 bytes with 2
  // left, so a check against 17 would let it through; only a check against the remaining bytes
  // stops it.
  EXPECT_EQ(depCat({kCode, kSps, kCode, kPps}), depBuild({depVideo(109, 1, cut, true)}));

  // 200 one-byte units grow to 1000 bytes, beyond the frame's usual
  // per-packet room: the frame is sized for them.
  std::vector<Bytes> tiny(200, Bytes{0x61});
  // Each unit takes 3 bytes in the packet (size and data) but 5 in the frame (start code and
  // data), which is why the output outgrows the 601-byte payload.
  Bytes expected;
  for (int i = 0; i < 200; ++i) expected = depCat({expected, kCode, {0x61}});
  EXPECT_EQ(expected, depBuild({depVideo(109, 1, depStapA(tiny), true)}));

  // With no packet collected there is no frame, rather than an empty one.
  PacketUnpacker empty;
  EXPECT_EQ(nullptr, empty.buildFrame(true));
}

// The two packets carry different fields on purpose: the original size and frame attribute sit on
// the first, the rotation, key-frame mark and send time on the last. The frame must gather both
// sets.
TEST(PacketUnpackerTest, ExtensionAwareFramesCarryTheExtensionAndCountTouchingRuns) {
  FrameBuilderSVC builder;
  SampleList frames;
  // Four extension words give the setters room to write. The sequence number and the original
  // sequence number are set apart so the test can tell which one a result follows.
  auto videoPacket = [](uint16_t seq, uint16_t oriSeq, bool marker, uint64_t recv) {
    auto p = depVideo(105, seq, kIdr, marker, recv, 4);
    VideoPktParser::setOriSeq(p, oriSeq);
    return p;
  };
  auto first = videoPacket(1, 10, false, 5005);
  VideoPktParser::setExtended(first, true);
  VideoPktParser::setOrigWidth(first, 1280);
  VideoPktParser::setOrigHeight(first, 720);
  VideoPktParser::setRedundantDuration(first, 500);
  VideoPktParser::setFrameAttr(first, 7);
  PktParser::setFrameFlag(first, true);
  // This packet ends the frame yet has the earlier receive time, 5001 against 5005; the frame is
  // expected to report 5001.
  auto last = videoPacket(2, 11, true, 5001);
  VideoPktParser::setPriority(last, 1);
  VideoPktParser::setIdr(last, true);
  VideoPktParser::setRotation(last, 3);
  VideoPktParser::setVideoSendTime(last, 4242);
  builder.build(first, frames);
  EXPECT_TRUE(frames.empty());  // no marker yet
  builder.build(last, frames);
  ASSERT_EQ(1u, frames.size());
  const auto* param = frames[0]->getParam<KZME::VideoSampleParam>();
  EXPECT_EQ(105, param->type);
  EXPECT_EQ(9000u, param->pts_ms);
  EXPECT_EQ(2u, param->seq);
  EXPECT_EQ(KZME::kPixelFormatH264, param->fmt);
  EXPECT_EQ(1u, param->frameType);
  EXPECT_EQ(1, param->isKeyFrame);
  EXPECT_EQ(3, param->rotation);
  EXPECT_EQ(4242u, param->txTs);
  EXPECT_EQ(5001u, param->rxTs);
  EXPECT_EQ(600u, param->idrQueueTime);
  EXPECT_EQ(1, param->idrQueueTimeValid);
  EXPECT_EQ(7, param->auxFlag2);
  EXPECT_EQ(1280, param->orig_w);
  EXPECT_EQ(720, param->orig_h);
  EXPECT_EQ(0u, param->frameIndex);

  // Frames whose runs touch count up; a gap starts again at 0.
  const std::pair<uint16_t, uint32_t> runs[] = {{12, 1}, {13, 2}, {15, 0}, {16, 1}};
  // The first frame ended at original sequence 11, so 12 touches it and counts 1, 13 counts 2, 15
  // leaves out 14 and restarts at 0, and 16 counts 1. Plain sequence numbers jump from 2 to 12
  // here, so the run must be judged by the original ones. The same builder has to serve all the
  // frames, as it holds the count.
  for (const auto& run : runs) {
    frames.clear();
    builder.build(videoPacket(run.first, run.first, true, 6000), frames);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(run.second, frames[0]->getParam<KZME::VideoSampleParam>()->frameIndex) << run.first;
  }
}

TEST(FrameBuilderAVCTest, OnlySlicesAndParameterSetsPass) {
  KZPLAT::LogCapture log;
  FrameBuilderAVC builder;
  SampleList frames;
  builder.build(depVideo(109, 1, kSei, false), frames);
  builder.build(depVideo(109, 2, kIdr, true), frames);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(depCat({kCode, kIdr}), rtptest::sampleBytes(frames[0]));
  EXPECT_EQ(2u, frames[0]->getParam<KZME::VideoSampleParam>()->seq);
  // The length covers the start code: 4 bytes of code and 4 of SEI.
  EXPECT_EQ(1u, log.count("drop invalid nal unit, nalType=6  len=8"));

  frames.clear();
  // Once the only unit is removed nothing is left to pass on, so even a marker produces no frame.
  builder.build(depVideo(109, 3, kSei, true), frames);
  EXPECT_TRUE(frames.empty());

  // Nothing removed: the frame is passed as built.
  builder.build(depVideo(109, 4, depStapA({kSps, kPps, kIdr}), true), frames);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(depCat({kCode, kSps, kCode, kPps, kCode, kIdr}), rtptest::sampleBytes(frames[0]));
}

// These builders emit a sample for each packet without waiting for a marker, and append to the
// list they are given.
TEST(FrameBuilderTest, OnePacketSamples) {
  rtptest::RtpFields fields;
  fields.pt = 0;
  fields.seq = 77;
  fields.ts = 160;
  fields.ssrc = 0xAB;
  fields.payload = {1, 2, 3};
  SampleList out;
  FrameBuilderStdAudio().build(rtptest::makeRtp(fields), out);
  // The first packet had no csrc, so its ssrc 0xAB stands in the list; with one present the list
  // holds 0xC5 and the ssrc stays in its own field.
  fields.csrc = {0xC5};
  FrameBuilder().build(rtptest::makeRtp(fields), out);
  ASSERT_EQ(2u, out.size());
  // The dynamic cast checks the real parameter type the builder attached.
  const auto* audio = dynamic_cast<const KZME::AudioSampleParam*>(out[0]->getParam());
  ASSERT_NE(nullptr, audio);
  EXPECT_EQ(Bytes({1, 2, 3}), rtptest::sampleBytes(out[0]));
  EXPECT_EQ(KZME::CsrcList({0xAB}), audio->csrc);
  EXPECT_EQ(77, audio->seqAux);
  EXPECT_EQ(77, audio->oriSeq);
  EXPECT_EQ(160u, audio->pts_ms);
  const auto* plain = out[1]->getParam<KZME::MESampleParam>();
  EXPECT_EQ(KZME::CsrcList({0xC5}), plain->csrc);
  EXPECT_EQ(0xABu, plain->ssrc);
  EXPECT_EQ(160, plain->dts);

  for (int kind : {0, 1, 2, 3, 4}) EXPECT_NE(nullptr, createFrameBuilder(kind)) << kind;
  // Kinds 0 to 4 have a builder; 5 is the first value refused.
  EXPECT_EQ(nullptr, createFrameBuilder(5));
}

// An Opus packet: primary block then the listed blocks (length, distance, kind).
RtpPacketPtr depOpus(const Bytes& primary, const std::vector<std::tuple<Bytes, int, int>>& redundant,
                     uint16_t extensionWords, uint32_t extraPayload = 0) {
  rtptest::RtpFields fields;
  fields.pt = 99;
  fields.seq = 300;
  fields.ts = 10000;
  fields.ssrc = 0x55;
  // Wider than 32 bits on purpose: the sample's rxTs is expected to keep just the low part, 7.
  fields.recvTime = 0x100000007;
  fields.extensionWords = extensionWords;
  fields.payload = primary;
  for (const auto& r : redundant) fields.payload = depCat({fields.payload, std::get<0>(r)});
  // Despite its name, extraPayload cuts that many bytes off the end, at most the whole payload.
  // The block table below still states the full lengths, which makes it point past the data.
  fields.payload.resize(fields.payload.size() - std::min<size_t>(extraPayload, fields.payload.size()));
  auto packet = rtptest::makeRtp(fields);
  AudioPktParser::setAudioVersion(packet, 1);
  AudioPktParser::setOriSeq(packet, 40);
  AudioPktParser::setSendTime(packet, 777);
  AudioPktParser::setEnergy(packet, 33);
  AudioPktParser::setVad(packet, true);
  AudioPktParser::setPrimaryLength(packet, static_cast<uint8_t>(primary.size()));
  // Entry 0 stays default and the listed blocks start at index 1. No sample is expected for entry
  // 0.
  std::vector<RedundantBlock> blocks(1);
  for (const auto& r : redundant) {
    RedundantBlock b;
    b.length = static_cast<uint32_t>(std::get<0>(r).size());
    b.distance = static_cast<uint32_t>(std::get<1>(r));
    b.kind = static_cast<uint32_t>(std::get<2>(r));
    blocks.push_back(b);
  }
  AudioPktParser::setRedundancyList(packet, blocks);
  return packet;
}

// Each distance step moves a block back by 20 in pts and 1 in original sequence: distance 2 gives
// 10000-40=9960 and 40-2=38, distance 1 gives 9980 and 39. The block's kind comes out as isRdt.
TEST(FrameBuilderAudioTest, RedundantBlocksComeFirstThenThePrimary) {
  FrameBuilderAudio builder;
  SampleList out;
  builder.build(depOpus({1, 1, 1}, {{{2, 2}, 2, 1}, {{3}, 1, 0}}, 3), out);
  ASSERT_EQ(3u, out.size());
  struct Row {
    Bytes bytes;
    uint64_t pts;
    uint16_t oriSeq;
    uint8_t isRdt;
    int32_t auxIndex;
  } rows[] = {{{2, 2}, 9960, 38, 1, -1}, {{3}, 9980, 39, 0, -1}, {{1, 1, 1}, 10000, 40, 0, 2}};
  for (size_t i = 0; i < 3; ++i) {
    const auto* p = out[i]->getParam<KZME::AudioSampleParam>();
    EXPECT_EQ(rows[i].bytes, rtptest::sampleBytes(out[i])) << i;
    EXPECT_EQ(rows[i].pts, p->pts_ms) << i;
    EXPECT_EQ(rows[i].oriSeq, p->oriSeq) << i;
    EXPECT_EQ(rows[i].isRdt, p->isRdt) << i;
    EXPECT_EQ(rows[i].auxIndex, p->auxIndex) << i;
    EXPECT_EQ(3u, p->primaryLength);
    // The packet's own sequence number is the same on all three samples; only oriSeq is shifted
    // back by the distance.
    EXPECT_EQ(300, p->seqAux);
    EXPECT_EQ(777u, p->txTs);
    EXPECT_EQ(7u, p->rxTs);
    EXPECT_EQ(33u, p->energy);
    EXPECT_EQ(1, p->vad);
    EXPECT_EQ(KZME::CsrcList({0x55}), p->csrc);
  }

  // A block table that points past the payload refuses the packet.
  out.clear();
  // The table describes 3+2+3=8 bytes but 6 are carried. The primary and the first block would
  // still fit, yet no sample may come out: the packet is refused as a whole.
  builder.build(depOpus({1, 1, 1}, {{{2, 2}, 2, 1}, {{3, 3, 3}, 1, 0}}, 3, 2), out);
  EXPECT_TRUE(out.empty());
}

TEST(AIPacketParserTest, RecordsRoundTripAndShortPayloadsFail) {
  KZME::AIParam record;
  record.type = 1;
  record.seq = 200;
  record.faces = {{42, 100, 200, 300, 400}, {-1, 0, 0, 10000, 10000}};
  auto packet = AIPacketParser::build(record);
  ASSERT_NE(nullptr, packet);
  EXPECT_EQ(35, PktParser::getPayloadType(packet));
  EXPECT_TRUE(PktParser::screenRtp(packet));
  // Each face takes 14 bytes behind a 4-byte head, 32 bytes for two.
  EXPECT_EQ(2u * 14 + 4, PktParser::getPayloadLength(packet));
  PktParser::setSsrc(packet, 0x12345678);

  KZME::AIParam parsed;
  ASSERT_TRUE(AIPacketParser::parse(packet, parsed));
  // The tag is not taken from the record that was built but from the packet's ssrc, with the low
  // six bits cleared: 0x78 becomes 0x40. It is set here so the whole records can be compared.
  record.tagIndex = 0x12345640;
  EXPECT_EQ(record, parsed);

  KZPLAT::LogCapture log;
  // Three entries announced, 40 bytes carried (46 needed).
  Bytes payload(40, 0);
  // The third payload byte holds the number of entries; 3 entries need 3*14+4=46 bytes.
  payload[2] = 3;
  rtptest::RtpFields fields;
  fields.pt = 35;
  fields.payload = payload;
  EXPECT_FALSE(AIPacketParser::parse(rtptest::makeRtp(fields), parsed));
  EXPECT_TRUE(log.contains("AIPacketParser file size 1 40"));
  // Shorter than the 4-byte head, so this is refused with a different message from the one about
  // entries.
  fields.payload = {1, 2, 3};
  EXPECT_FALSE(AIPacketParser::parse(rtptest::makeRtp(fields), parsed));
  EXPECT_TRUE(log.contains("AIPacketParser rtp size 3"));
}

}  // namespace
