// NAL unit search, split and classification, and the SPS size readers
// against ffprobe on streams x264 and x265 encode at test time.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order with nothing between them, so each part must bring its own start code.
Bytes bitstreamConcat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes an RBSP MSB first and wraps it as a NAL unit with emulation
// prevention, so crafted parameter sets look like an encoder's.
class SpsWriter {
 public:
  // Appends the low count bits of value, highest first. The i < 64 test turns positions beyond the
  // value's width into zeros instead of an undefined shift, which lets bits(0, 88) write 88 zero
  // bits.
  void bits(uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) _bits.push_back(i < 64 && ((value >> i) & 1));
  }
  // Unsigned Exp-Golomb code: value + 1 in binary, behind as many zeros as it has bits after its
  // leading one. For 79, v is 80 (1010000), length ends at 6, and 6 zeros plus 7 bits make 13
  // bits. The 64-bit type lets tests code values no valid stream would carry.
  void ue(uint64_t value) {
    const uint64_t v = value + 1;
    int length = 0;
    while ((v >> length) > 1) ++length;
    bits(0, length);
    bits(v, length + 1);
  }
  // Signed values share the unsigned code: a positive k maps to 2k - 1, zero and negatives to -2k.
  // So se(1) writes ue(1) and se(-2) writes ue(4).
  void se(int64_t value) { ue(value <= 0 ? uint64_t(-value) * 2 : uint64_t(value) * 2 - 1); }
  // Start code, header bytes, escaped payload with the stop bit.
  Bytes nal(Bytes header, int startCodeLength = 4) const {
    // The stop bit and padding go into a copy, so the writer stays unchanged and the method can be
    // const.
    std::vector<bool> all = _bits;
    // The stop bit is written even when the fields end on a byte boundary; the zeros after it then
    // fill the last byte, which the packing loop needs because it reads eight bits at a time.
    all.push_back(true);
    while (all.size() % 8) all.push_back(false);
    Bytes rbsp;
    for (size_t i = 0; i < all.size(); i += 8) {
      uint8_t b = 0;
      for (int k = 0; k < 8; ++k) b = uint8_t((b << 1) | all[i + k]);
      rbsp.push_back(b);
    }
    // A length of 4 gives 00 00 00 01 and 3 gives 00 00 01; the length must be at least 1.
    Bytes out(startCodeLength - 1, 0);
    out.push_back(1);
    out.insert(out.end(), header.begin(), header.end());
    // Counts the zero bytes just written. It starts after the header, which is copied unescaped;
    // the headers used here end in a nonzero byte, so no zero run crosses into the payload.
    int zeros = 0;
    for (uint8_t b : rbsp) {
      // After two zero bytes, a byte of 0 to 3 could be read as a start code or as an escape, so a
      // 03 goes in front of it: 00 00 01 becomes 00 00 03 01. The inserted byte breaks the run,
      // hence the reset.
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  // One element per payload bit, without header, stop bit or escapes; those are added by nal().
  std::vector<bool> _bits;
};

// Values for one crafted H.264 SPS. The defaults give 1280x720 without cropping: (79 + 1) * 16 by
// (44 + 1) * 16.
struct H264SpsFields {
  int profile = 66;
  int pocType = 0;
  // Number of offsets announced for pocType 1; the other types ignore it. It is 64 bits wide, like
  // the sizes below, so out-of-range values can be coded.
  uint64_t pocCycle = 0;
  uint64_t widthMbsMinus1 = 79;
  uint64_t heightMapUnitsMinus1 = 44;
  bool frameMbsOnly = true;
  bool crop = false;
  // Counted in crop units, not pixels: in 4:2:0 frame coding one unit is 2 pixels each way.
  // Written only when crop is set.
  uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  // Reaches the stream only with profile 100 or 244; other profiles carry no chroma field and mean
  // 4:2:0.
  int chromaFormatIdc = 1;
};

// Writes the SPS fields in the order the H.264 syntax fixes. Fields carry no tags, so one left out
// or added shifts everything after it, and the optional groups must follow the same conditions a
// parser applies.
Bytes craftH264Sps(const H264SpsFields& f, int startCodeLength = 4) {
  SpsWriter w;
  w.bits(f.profile, 8);
  w.bits(0, 8);   // constraint flags, reserved
  w.bits(31, 8);  // level
  w.ue(0);
  // The high profiles insert chroma format, both bit depths, the transform bypass flag and the
  // scaling matrix flag here. A chroma format of 3 adds one more flag for separate colour planes.
  if (f.profile == 100 || f.profile == 244) {
    w.ue(f.chromaFormatIdc);
    if (f.chromaFormatIdc == 3) w.bits(0, 1);
    w.ue(0);
    w.ue(0);
    w.bits(0, 2);
  }
  w.ue(0);
  w.ue(f.pocType);
  if (f.pocType == 0) w.ue(0);
  // Type 1 carries a flag, two signed offsets, a count and that many further offsets. Type 2 would
  // add nothing.
  if (f.pocType == 1) {
    w.bits(0, 1);
    w.se(-2);
    w.se(1);
    w.ue(f.pocCycle);
    // The cap keeps a count near 2^32 from building a giant stream. A count of 256 stays below it,
    // so all its offsets are present and a refusal can't come from missing data.
    for (uint64_t i = 0; i < f.pocCycle && i < 300; ++i) w.se(1);
  }
  w.ue(1);
  w.bits(0, 1);
  w.ue(f.widthMbsMinus1);
  w.ue(f.heightMapUnitsMinus1);
  // With frameMbsOnly false, one more flag follows, and a map unit covers two macroblock rows
  // instead of one.
  w.bits(f.frameMbsOnly, 1);
  if (!f.frameMbsOnly) w.bits(0, 1);
  w.bits(1, 1);
  w.bits(f.crop, 1);
  if (f.crop) {
    w.ue(f.cropLeft);
    w.ue(f.cropRight);
    w.ue(f.cropTop);
    w.ue(f.cropBottom);
  }
  w.bits(0, 1);  // no VUI
  // 0x67 holds reference importance 3 and NAL type 7, an SPS.
  return w.nal({0x67}, startCodeLength);
}

TEST(BitstreamSearch, StartCodesAndNalBounds) {
  // Starts at -1 so that a length left unwritten would show, also in the bare case below, which
  // expects 0.
  int length = -1;
  const Bytes three = {0, 0, 1, 0x65, 0x88, 0x80};
  EXPECT_EQ(KZVF::findStartCode(three.data(), uint32_t(three.size()), &length), three.data());
  EXPECT_EQ(length, 3);
  EXPECT_EQ(KZVF::getFirstH264NalType(three.data(), uint32_t(three.size())), 5);
  const Bytes four = {0, 0, 0, 1, 0x67, 0x42};
  EXPECT_EQ(KZVF::findStartCode(four.data(), uint32_t(four.size()), &length), four.data());
  EXPECT_EQ(length, 4);
  // A start code with no byte behind it is no NAL unit: the search returns null and clears the
  // length.
  const Bytes bare = {0, 0, 0, 1};
  EXPECT_EQ(KZVF::findStartCode(bare.data(), 4, &length), nullptr);
  EXPECT_EQ(length, 0);

  // Trailing zeros belong to no NAL unit in findNextNal, but stay in the
  // payload form; skipped leading bytes are reported and passed over.
  const Bytes stream = {0xAA, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 1, 0x68, 0xCE, 0, 0};
  const uint8_t* nal = nullptr;
  uint32_t size = 0;
  // Must exist before the first findNextNal call to catch the message about the skipped 0xAA.
  KZPLAT::LogCapture capture;
  ASSERT_TRUE(KZVF::findNextNal(stream.data(), uint32_t(stream.size()), &nal, &size));
  EXPECT_EQ(nal, stream.data() + 1);
  EXPECT_EQ(size, 6u);  // 00 00 00 01 67 42
  EXPECT_TRUE(capture.contains("findNextNal: Skip some data in buffer"));
  // Offset 7 is the first of four zeros. Only the last three belong to the next start code, so the
  // unit begins at offset 8.
  ASSERT_TRUE(KZVF::findNextNal(stream.data() + 7, uint32_t(stream.size() - 7), &nal, &size));
  EXPECT_EQ(size, 6u);  // 00 00 00 01 68 CE without the trailing 00 00
  // The payload form starts behind the start code, at offset 12, and runs to the buffer's end: 68
  // CE 00 00, 4 bytes.
  ASSERT_TRUE(KZVF::findNextNalWhthoutStartCodePrefix(stream.data() + 7, uint32_t(stream.size() - 7), &nal, &size));
  EXPECT_EQ(nal, stream.data() + 12);
  EXPECT_EQ(size, 4u);
  ASSERT_TRUE(KZVF::findNextH264NalWithoutStartCodePrefix(stream.data(), uint32_t(stream.size()), &nal, &size));
  EXPECT_EQ(nal, stream.data() + 5);
  EXPECT_EQ(size, 3u);  // 67 42 and the zero before the PPS's 00 00 00 01
  EXPECT_FALSE(KZVF::findNextNal(bare.data(), 4, &nal, &size));
  EXPECT_EQ(size, 0u);

  // The search by type returns the unit with its start code: type 8 sits in the byte at offset 12,
  // but the pointer is offset 8.
  ASSERT_TRUE(KZVF::findH264NalOfType(8, stream.data(), uint32_t(stream.size()), &nal, &size));
  EXPECT_EQ(nal, stream.data() + 8);
  EXPECT_FALSE(KZVF::findH264NalOfType(5, stream.data(), uint32_t(stream.size()), &nal, &size));
}

// The full and payload splits must agree unit by unit: same type, and a payload start that equals
// the unit start plus its start code length. Mixed 3 and 4 byte start codes make the two size
// lists differ, as in 7 - 4 = 3 and 5 - 3 = 2.
TEST(BitstreamSearch, SplitsAndClassifies) {
  const Bytes h264 = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x06, 5, 0, 0, 1, 0x65, 7, 8, 9};
  const auto units = KZVF::splitH264NalUnits(h264.data(), uint32_t(h264.size()));
  const auto payloads = KZVF::splitH264NalPayloads(h264.data(), uint32_t(h264.size()));
  ASSERT_EQ(units.size(), 4u);
  ASSERT_EQ(payloads.size(), 4u);
  const int types[] = {7, 8, 6, 5};
  const int unitSizes[] = {7, 5, 6, 7};
  const int payloadSizes[] = {3, 2, 2, 4};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(units[i].type, types[i]);
    EXPECT_EQ(payloads[i].type, types[i]);
    EXPECT_EQ(units[i].size, unitSizes[i]) << i;
    EXPECT_EQ(payloads[i].size, payloadSizes[i]) << i;
    EXPECT_EQ(payloads[i].startCodeLength, 0);
    EXPECT_EQ(payloads[i].start, units[i].start + units[i].startCodeLength);
  }

  // VPS, SPS, PPS, IDR_W_RADL with temporal ids 0.
  const Bytes h265 = {0, 0, 0, 1, 0x40, 1, 0xC, 0, 0, 0, 1, 0x42, 1, 1, 0, 0, 0, 1, 0x44, 1, 0xC1,
                      0, 0, 0, 1, 0x26, 1, 0xAF, 0x09};
  const auto hevcUnits = KZVF::splitH265NalUnits(h265.data(), uint32_t(h265.size()));
  const auto hevcPayloads = KZVF::splitH265NalPayloads(h265.data(), uint32_t(h265.size()));
  ASSERT_EQ(hevcUnits.size(), 4u);
  ASSERT_EQ(hevcPayloads.size(), 4u);
  // The H.265 type is the six bits after the first header bit: 0x40 >> 1 = 32, 0x42 >> 1 = 33,
  // 0x44 >> 1 = 34 and 0x26 >> 1 = 19.
  const int hevcTypes[] = {32, 33, 34, 19};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(hevcUnits[i].type, hevcTypes[i]);
    EXPECT_EQ(hevcPayloads[i].type, hevcTypes[i]);
  }

  // Each byte string goes through both codecs' readers, so one header byte has two expected
  // meanings: 0x65 is H.264 type 5 (low five bits) but H.265 type 50 (0x65 >> 1).
  struct Case {
    Bytes bytes;
    int h264Type;
    bool h264Key;
    int h265Type;
    bool h265Key;
  };
  // A lone parameter set already counts as a key frame: H.264 types 7 and 8, H.265 type 32.
  // Without any NAL unit the type is 0 for H.264 but 64 for H.265, one above the largest six-bit
  // value, as 0 is a real H.265 slice type.
  const Case cases[] = {
      {{0, 0, 0, 1, 0x06, 5, 0}, 6, false, 3, false},
      {{0, 0, 0, 1, 0x09, 0xF0, 0}, 9, false, 4, false},
      {{0, 0, 1, 0x65, 0x88, 0x80}, 5, true, 50, false},
      {{0, 0, 0, 1, 0x67, 0x42, 0}, 7, true, 51, false},
      {{0, 0, 0, 1, 0x40, 0x01, 0x0C}, 0, false, 32, true},   // H.264 type 0
      {{0, 0, 0, 1, 0x28, 0x01, 0xAF}, 8, true, 20, true},    // IDR_N_LP
      {{0, 0, 0, 1, 0x78, 0x01, 0xAF}, 0, false, 60, false},  // H.264 type 24 is not listed
      {{0, 0, 0, 1}, 0, false, 64, false},
  };
  for (const Case& c : cases) {
    const uint32_t n = uint32_t(c.bytes.size());
    EXPECT_EQ(KZVF::getFirstH264NalType(c.bytes.data(), n), c.h264Type);
    EXPECT_EQ(KZVF::isH264KeyFrame(c.bytes.data(), n), c.h264Key);
    EXPECT_EQ(KZVF::getFirstH265NalType(c.bytes.data(), n), c.h265Type);
    EXPECT_EQ(KZVF::isH265KeyFrame(c.bytes.data(), n), c.h265Key);
  }
  // A null buffer gives the same answer as no unit, even with a nonzero size.
  EXPECT_EQ(KZVF::getFirstH265NalType(nullptr, 10), 64);
}

// A key frame is judged by its first slice, whatever delimiter, SEI or
// parameter sets stand in front of it.
TEST(BitstreamSearch, KeyFramesBehindDelimitersAndSei) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool key;
  };
  // Parameter sets decide only when no slice follows: SPS and PPS alone are a key frame, but the
  // same pair before a P slice (0x41, type 1) is not. A delimiter and SEI alone never make one.
  const Case h264[] = {
      {"AUD IDR", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21}, true},
      {"AUD SPS PPS SEI IDR",
       {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x06, 5, 1, 0x80, 0, 0,
        1, 0x65, 0x88, 0x84, 0x21},
       true},
      {"SEI IDR", {0, 0, 0, 1, 0x06, 5, 1, 0x80, 0, 0, 1, 0x65, 0x88, 0x84, 0x21}, true},
      {"AUD P", {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03}, false},
      {"SPS PPS P", {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03}, false},
      {"SPS PPS", {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80}, true},
      {"AUD SEI", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x06, 5, 1, 0x80, 0x80}, false},
  };
  for (const Case& c : h264) {
    EXPECT_EQ(KZVF::isH264KeyFrame(c.bytes.data(), uint32_t(c.bytes.size())), c.key) << c.name;
  }
  // Here 0x28 is type 20, 0x2A type 21 (CRA) and 0x26 type 19, all key pictures, while 0x02 is
  // type 1, an ordinary one. VPS, SPS and PPS in front don't change that.
  const Case h265[] = {
      {"AUD VPS SPS PPS SEI IDR_N_LP",
       {0, 0, 0, 1, 0x46, 1, 0x10, 0, 0, 0, 1, 0x40, 1, 0xC, 0, 0, 1, 0x42, 1, 1, 0, 0, 1, 0x44, 1, 0xC1, 0, 0, 1,
        0x4E, 1, 5, 0x80, 0, 0, 1, 0x28, 1, 0xAF, 0x09},
       true},
      {"AUD CRA", {0, 0, 0, 1, 0x46, 1, 0x10, 0, 0, 0, 1, 0x2A, 1, 0xAF, 0x09, 0x12}, true},
      {"AUD IDR_W_RADL", {0, 0, 0, 1, 0x46, 1, 0x10, 0, 0, 0, 1, 0x26, 1, 0xAF, 0x09, 0x12}, true},
      {"AUD TRAIL_R", {0, 0, 0, 1, 0x46, 1, 0x30, 0, 0, 0, 1, 0x02, 1, 0xD0, 0x09, 0x12}, false},
      {"VPS SPS PPS TRAIL_R",
       {0, 0, 0, 1, 0x40, 1, 0xC, 0, 0, 1, 0x42, 1, 1, 0, 0, 1, 0x44, 1, 0xC1, 0, 0, 1, 0x02, 1, 0xD0, 0x09}, false},
      {"AUD SEI", {0, 0, 0, 1, 0x46, 1, 0x10, 0, 0, 0, 1, 0x4E, 1, 5, 0x80, 0x80}, false},
  };
  for (const Case& c : h265) {
    EXPECT_EQ(KZVF::isH265KeyFrame(c.bytes.data(), uint32_t(c.bytes.size())), c.key) << c.name;
  }
}

TEST(BitstreamSearch, TemporalIdsAndAspectRatios) {
  // The temporal id is the top three bits of the fourth byte: 0x40 is 010 00000, so 2.
  const uint8_t prefix[] = {0x6E, 0x80, 0x00, 0x40};  // type 14, base layer, temporal id 2
  EXPECT_EQ(KZVF::getSvcPrefixTemporalId(prefix, 4), 2);
  const uint8_t enhanced[] = {0x6E, 0x80, 0x01, 0x40};  // quality id 1
  EXPECT_EQ(KZVF::getSvcPrefixTemporalId(enhanced, 4), 0);
  // A type 1 slice has no such extension, so the same trailing bytes must read as 0. The last
  // check cuts the prefix to three bytes, before the temporal id, and also expects 0.
  const uint8_t slice[] = {0x41, 0x80, 0x00, 0x40};
  EXPECT_EQ(KZVF::getSvcPrefixTemporalId(slice, 4), 0);
  EXPECT_EQ(KZVF::getSvcPrefixTemporalId(prefix, 3), 0);

  // The second header byte keeps the temporal id plus one in its low three bits: 3 - 1 = 2.
  const uint8_t layer2[] = {0x02, 0x03};
  EXPECT_EQ(KZVF::getH265TemporalId(layer2, 2), 2);
  // nuh_temporal_id_plus1 0 is malformed; callers index layer counters with the result.
  const uint8_t zero[] = {0x02, 0x00};
  EXPECT_EQ(KZVF::getH265TemporalId(zero, 2), 0);

  uint16_t w = 0, h = 0;
  const std::map<int, std::pair<uint16_t, uint16_t>> table = {{1, {1, 1}},  {2, {12, 11}},  {13, {160, 99}},
                                                              {14, {4, 3}}, {16, {2, 1}}};
  for (const auto& [idc, sar] : table) {
    ASSERT_TRUE(KZVF::lookupSampleAspectRatio(idc, &w, &h));
    EXPECT_EQ(std::make_pair(w, h), sar) << idc;
  }
  // Only 1 to 16 name fixed ratios. 0 means unspecified, 17 is reserved, and 255 says the ratio is
  // written out in the stream, so none of them has a table entry.
  EXPECT_FALSE(KZVF::lookupSampleAspectRatio(0, &w, &h));
  EXPECT_FALSE(KZVF::lookupSampleAspectRatio(17, &w, &h));
  EXPECT_FALSE(KZVF::lookupSampleAspectRatio(255, &w, &h));

  void* block = KZVF::hevcAlignedAlloc(nullptr, 64, 1000);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  KZVF::hevcAlignedFree(nullptr, block);
}

// Covers the size arithmetic and the limits of parseH264Sps with crafted fields, since an encoder
// would not write most of the refused values.
TEST(H264Sps, CraftedSizesAndBounds) {
  struct Case {
    const char* name;
    H264SpsFields fields;
    bool ok;
    int width, height;
  };
  H264SpsFields p720;
  H264SpsFields p1080;
  // 120 * 16 = 1920 wide and 68 * 16 = 1088 high; cropping 4 units of 2 rows leaves 1080.
  p1080.widthMbsMinus1 = 119;
  p1080.heightMapUnitsMinus1 = 67;
  p1080.crop = true;
  p1080.cropBottom = 4;
  H264SpsFields field1080 = p1080;  // field coding: map units are field pairs
  // 34 map units of 32 rows again make 1088, but a crop unit is now 4 rows, so 2 units remove the
  // same 8.
  field1080.frameMbsOnly = false;
  field1080.heightMapUnitsMinus1 = 33;
  field1080.cropBottom = 2;
  H264SpsFields pocCycle = p720;
  pocCycle.pocType = 1;
  // 255 is the largest count the syntax allows; the next two variants go just past it and far past
  // it.
  pocCycle.pocCycle = 255;
  H264SpsFields pocCycleTooLong = pocCycle;
  pocCycleTooLong.pocCycle = 256;
  H264SpsFields pocCycleHuge = pocCycle;
  pocCycleHuge.pocCycle = 0xFFFFFFFEull;
  H264SpsFields tooWide = p720;
  tooWide.widthMbsMinus1 = 1024;  // 16400 pixels
  H264SpsFields overflowing = p720;
  // The width would be 0xFFFFFFFF * 16, which doesn't fit in 32 bits, so the limit has to hold
  // before any wrapped product is used.
  overflowing.widthMbsMinus1 = 0xFFFFFFFEull;
  H264SpsFields croppedAway = p720;
  croppedAway.crop = true;
  // 320 units on each side at 2 pixels each remove all 1280 columns.
  croppedAway.cropLeft = 320;
  croppedAway.cropRight = 320;
  H264SpsFields chroma444 = p720;  // CropUnitX 1 in 4:4:4
  // Profile 244 is needed for craftH264Sps to write the chroma format at all. One unit is then one
  // pixel, giving 1279x719.
  chroma444.profile = 244;
  chroma444.chromaFormatIdc = 3;
  chroma444.crop = true;
  chroma444.cropRight = 1;
  chroma444.cropBottom = 1;
  const Case cases[] = {
      {"720p", p720, true, 1280, 720},
      {"1080p", p1080, true, 1920, 1080},
      {"1080i", field1080, true, 1920, 1080},
      {"poc cycle 255", pocCycle, true, 1280, 720},
      {"poc cycle 256", pocCycleTooLong, false, 0, 0},
      {"poc cycle 2^32-2", pocCycleHuge, false, 0, 0},
      {"wider than 16384", tooWide, false, 0, 0},
      {"width overflows", overflowing, false, 0, 0},
      {"cropped to nothing", croppedAway, false, 0, 0},
      {"4:4:4 crop units", chroma444, true, 1279, 719},
  };
  for (const Case& c : cases) {
    const Bytes sps = craftH264Sps(c.fields);
    int w = -1, h = -1;
    EXPECT_EQ(KZVF::parseH264Sps(sps.data(), uint32_t(sps.size()), false, &w, &h), c.ok) << c.name;
    // Sizes are compared only on success; what a refused SPS leaves in w and h is not pinned down.
    if (c.ok) {
      EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.width, c.height)) << c.name;
    }
  }

  // An SPS behind a 3-byte start code, after other units.
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  const Bytes stream = bitstreamConcat({aud, craftH264Sps(p1080, 3)});
  int w = 0, h = 0;
  EXPECT_TRUE(KZVF::parseH264Sps(stream.data(), uint32_t(stream.size()), false, &w, &h));
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(1920, 1080));

  // 32 leading zero bits for seq_parameter_set_id: refused, not wrapped.
  const Bytes zeros = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF};
  EXPECT_FALSE(KZVF::parseH264Sps(zeros.data(), uint32_t(zeros.size()), false, &w, &h));
  // Every truncation of a good SPS fails cleanly.
  const Bytes good = craftH264Sps(p1080);
  // n runs from 0, an empty input, to two bytes short of the whole unit.
  for (size_t n = 0; n + 1 < good.size(); ++n) {
    EXPECT_FALSE(KZVF::parseH264Sps(good.data(), uint32_t(n), false, &w, &h)) << n;
  }
  // The log level outlives this test, so it is saved, raised to debug for the one parse that asks
  // for logging, and put back before the checks.
  const int level = KZPLAT::getLogLevel();
  KZPLAT::setLogLevel(KZPLAT::kLogDebug);
  KZPLAT::LogCapture capture;
  EXPECT_TRUE(KZVF::parseH264Sps(good.data(), uint32_t(good.size()), true, &w, &h));
  KZPLAT::setLogLevel(level);
  EXPECT_TRUE(capture.contains("profile_idc: 66"));
  EXPECT_TRUE(capture.contains("sps parse width: 1920, height 1080"));
}

TEST(H265Sps, BoundsAndMalformedInput) {
  // Built on an x265 SPS layout: one sub-layer, 4:2:0, 1280x720.
  auto craft = [](uint64_t width, uint64_t height, int chroma, bool window, uint64_t right, uint64_t bottom,
                  int subLayersMinus1 = 0) {
    // The fields before the size take a fixed 104 bits when there are no extra sub-layers: 8 for
    // ids and nesting, then 96 for profile, flags and level 93 (3.1).
    SpsWriter w;
    w.bits(0, 4);
    w.bits(subLayersMinus1, 3);
    w.bits(1, 1);
    w.bits(0, 3);
    w.bits(1, 5);  // Main
    w.bits(0x60000000, 32);
    w.bits(0xB, 4);
    w.bits(0, 44);
    w.bits(93, 8);
    // Each extra sub-layer announces its profile and level with two flag bits. If there are any,
    // the flags are padded to eight pairs, then each sub-layer adds 88 + 8 bits. A parser that
    // misses this padding reads the size from the wrong place.
    for (int i = 0; i < subLayersMinus1; ++i) w.bits(3, 2);  // profile and level present
    if (subLayersMinus1 > 0) {
      for (int i = subLayersMinus1; i < 8; ++i) w.bits(0, 2);
    }
    for (int i = 0; i < subLayersMinus1; ++i) {
      w.bits(0, 88);
      w.bits(0, 8);
    }
    w.ue(0);
    w.ue(chroma);
    if (chroma == 3) w.bits(0, 1);
    // Unlike H.264, the size is coded directly in pixels, so 1280 is written as it is.
    w.ue(width);
    w.ue(height);
    w.bits(window, 1);
    if (window) {
      // The window order is left, right, top, bottom, in units that depend on the chroma format.
      w.ue(0);
      w.ue(right);
      w.ue(0);
      w.ue(bottom);
    }
    // The SPS ends after this bit depth field; the accepted rows below show that the parser needs
    // nothing later to report a size.
    w.ue(0);
    return w.nal({0x42, 0x01});
  };
  struct Case {
    const char* name;
    Bytes sps;
    bool ok;
    int width, height;
  };
  // In 4:2:0 a window unit is 2 rows: 1088 - 4 * 2 = 1080. In 4:2:2 it is 2 columns but 1 row:
  // 1920 - 2 = 1918 and 1088 - 8 = 1080. The refused rows pass 16384, use zero, or remove 640 * 2
  // = 1280 columns.
  const Case cases[] = {
      {"720p", craft(1280, 720, 1, false, 0, 0), true, 1280, 720},
      {"1080p window", craft(1920, 1088, 1, true, 0, 4), true, 1920, 1080},
      {"4:2:2 window", craft(1920, 1088, 2, true, 1, 8), true, 1918, 1080},
      {"sub-layers", craft(1280, 720, 1, false, 0, 0, 2), true, 1280, 720},
      {"too tall", craft(1280, 16392, 1, false, 0, 0), false, 0, 0},
      {"zero width", craft(0, 720, 1, false, 0, 0), false, 0, 0},
      {"windowed away", craft(1280, 720, 1, true, 640, 0), false, 0, 0},
      {"huge ue", craft(0xFFFFFFFEull, 720, 1, false, 0, 0), false, 0, 0},
  };
  for (const Case& c : cases) {
    int w = -1, h = -1;
    EXPECT_EQ(KZVF::parseH265Sps(c.sps.data(), uint32_t(c.sps.size()), false, &w, &h), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.width, c.height)) << c.name;
    }
  }
  const Bytes good = cases[1].sps;
  int w = 0, h = 0;
  // The fields of this row fill 160 bits, so its last byte holds just the stop bit and padding.
  // Cutting that byte loses no field, which is why the loop stops at two bytes short.
  for (size_t n = 0; n + 1 < good.size(); ++n) {
    EXPECT_FALSE(KZVF::parseH265Sps(good.data(), uint32_t(n), false, &w, &h)) << n;
  }
  const Bytes notSps = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01};
  EXPECT_FALSE(KZVF::parseH265Sps(notSps.data(), uint32_t(notSps.size()), false, &w, &h));
}

// Streams of ffmpeg's testsrc2, one picture each, parsed against ffprobe.
struct EncodedFixture {
  const char* name;
  // Also decides the file extension and which parser reads the result.
  const char* encoder;  // libx264 or libx265
  // Must start with "-s ", then the size and a space, because the test cuts the size out by
  // position.
  const char* args;     // "-s <source size>" and the encoder's arguments
};

// 642x362 is no multiple of the coding block size, so cropping is needed. The 4:4:4 variants go
// down to 641x361, as an odd size needs a chroma format without subsampling. The rest vary chroma
// format, bit depth and interlacing, which change the optional fields or the crop units.
const EncodedFixture kSpsFixtures[] = {
    {"h264_720p", "libx264", "-s 1280x720 -pix_fmt yuv420p"},
    {"h264_1080p", "libx264", "-s 1920x1080 -pix_fmt yuv420p"},
    {"h264_odd_crop", "libx264", "-s 642x362 -pix_fmt yuv420p"},
    {"h264_odd_444", "libx264", "-s 642x362 -vf format=yuv444p,crop=641:361:0:0 -pix_fmt yuv444p"},
    {"h264_interlaced", "libx264", "-s 1920x1080 -pix_fmt yuv420p -flags +ildct+ilme -x264-params interlaced=1"},
    {"h264_422", "libx264", "-s 1280x720 -pix_fmt yuv422p"},
    {"h264_444", "libx264", "-s 1280x720 -pix_fmt yuv444p"},
    {"h264_gray", "libx264", "-s 1280x720 -pix_fmt gray"},
    {"h264_10bit", "libx264", "-s 1280x720 -pix_fmt yuv420p10le"},
    {"h265_720p", "libx265", "-s 1280x720 -pix_fmt yuv420p"},
    {"h265_1080p", "libx265", "-s 1920x1080 -pix_fmt yuv420p"},
    {"h265_odd_crop", "libx265", "-s 642x362 -pix_fmt yuv420p"},
    {"h265_odd_444", "libx265", "-s 642x362 -vf format=yuv444p,crop=641:361:0:0 -pix_fmt yuv444p"},
    {"h265_422", "libx265", "-s 1280x720 -pix_fmt yuv422p"},
    {"h265_444", "libx265", "-s 1280x720 -pix_fmt yuv444p"},
    {"h265_gray", "libx265", "-s 1280x720 -pix_fmt gray"},
    {"h265_10bit", "libx265", "-s 1280x720 -pix_fmt yuv420p10le"},
};

TEST(SpsAgainstFfprobe, EveryFixture) {
  KZPLAT::test::TempDir dir("vesk-sps");
  ASSERT_TRUE(dir.ok());
  auto pathOf = [&](const EncodedFixture& f) {
    return dir.file(std::string(f.name) + (std::string(f.encoder) == "libx265" ? ".h265" : ".h264"));
  };
  // The encoders run side by side, one thread each.
  std::string encodeAll;
  for (const EncodedFixture& f : kSpsFixtures) {
    const bool hevc = std::string(f.encoder) == "libx265";
    const std::string args = f.args;
    // For "-s 1280x720 -pix_fmt ..." the second space is at 11, so 11 - 3 = 8 characters from
    // position 3 give "1280x720". The rest, after that space, goes to the encoder.
    const std::string size = args.substr(3, args.find(' ', 3) - 3);
    encodeAll += "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + size + ":rate=25 -frames:v 1 -c:v " +
                 f.encoder + " -preset ultrafast " + args.substr(args.find(' ', 3) + 1) +
                 (hevc ? " -x265-params log-level=none:pools=1:frame-threads=1" : " -threads 1") + " -y " +
                 pathOf(f) + " >/dev/null 2>&1 & ";
  }
  // The closing wait holds the shell until all background encoders finish, so no file is read half
  // written. A plain wait exits with 0 even if an encoder failed; such a failure is left to the
  // checks per fixture below.
  ASSERT_EQ(KZPLAT::test::runCommand(encodeAll + "wait"), 0);
  for (const EncodedFixture& f : kSpsFixtures) {
    const bool hevc = std::string(f.encoder) == "libx265";
    // The csv options drop the section name and put an x between the values, so the output is like
    // "1280x720" plus a newline, the form built for the comparison below.
    const std::string probed = KZPLAT::test::commandOutput(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x " + pathOf(f));
    ASSERT_FALSE(probed.empty()) << f.name;
    const std::string bytes = KZPLAT::test::readFile(pathOf(f));
    int w = 0, h = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const bool ok = hevc ? KZVF::parseH265Sps(data, uint32_t(bytes.size()), false, &w, &h)
                         : KZVF::parseH264Sps(data, uint32_t(bytes.size()), false, &w, &h);
    EXPECT_TRUE(ok) << f.name;
    EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h) + "\n", probed) << f.name;
  }
}

}  // namespace
