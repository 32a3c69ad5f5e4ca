// The declarative field codec and the statistics message built on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_engine/src/Message/Fields/StatisticsData.h"

namespace {

using Bytes = std::vector<uint8_t>;

template <typename F>
Bytes writeField(F& field, size_t room = 64) {
  Bytes out(room, 0xEE);
  const uint32_t bits = field.write(out.data(), 0, out.size());
  EXPECT_EQ(bits, field.size());
  EXPECT_EQ(bits % 8, 0u);
  out.resize(bits / 8);
  return out;
}

class EightInts : public KZMG::FieldGroup {
 public:
  void getFields(std::vector<KZMG::IField*>& fields) override {
    for (KZMG::FieldInt<1>& f : ints) fields.push_back(&f);
  }
  KZMG::FieldInt<1> ints[8];
};

class TwoBitFields : public KZMG::FieldGroup {
 public:
  void getFields(std::vector<KZMG::IField*>& fields) override { fields.insert(fields.end(), {&one, &seven, &tail}); }
  KZMG::FieldBits<1> one;
  KZMG::FieldBits<7> seven;
  KZMG::FieldInt<1> tail;
};

TEST(FieldCodec, GroupVectors) {
  KZMG::VideoQualityData sparse;
  sparse.reserved.setValue(7);
  sparse.width.setValue(0x1234);
  EXPECT_EQ(writeField(sparse), (Bytes{0x01, 0x90, 0x07, 0x12, 0x34}));

  KZMG::VideoQualityData full;
  full.reserved.setValue(0);
  full.streamCount.setValue(1);
  full.frameRate.setValue(30);
  full.width.setValue(1280);
  full.height.setValue(720);
  const Bytes encoded = writeField(full);
  EXPECT_EQ(encoded, (Bytes{0x01, 0xF8, 0x00, 0x01, 30, 0x05, 0x00, 0x02, 0xD0}));

  KZMG::VideoQualityData back;
  EXPECT_EQ(back.read(encoded.data(), 0, encoded.size()), 72u);
  EXPECT_EQ(back.height.value(), 720u);
  EXPECT_TRUE(back.reserved.isPresent());

  // Only the present fields are read; an absent one keeps its flag clear.
  KZMG::VideoQualityData sparseBack;
  const Bytes sparseBytes = {0x01, 0x90, 0x07, 0x12, 0x34};
  EXPECT_EQ(sparseBack.read(sparseBytes.data(), 0, sparseBytes.size()), 40u);
  EXPECT_FALSE(sparseBack.streamCount.isPresent());
  EXPECT_EQ(sparseBack.width.value(), 0x1234u);

  EightInts eight;
  eight.ints[7].setValue(0xAB);
  EXPECT_EQ(writeField(eight), (Bytes{0x02, 0x01, 0x00, 0xAB}));
}

TEST(FieldCodec, BitFieldsShareAByte) {
  TwoBitFields group;
  group.one.setValue(1);
  group.seven.setValue(0x55);
  group.tail.setValue(9);
  const Bytes encoded = writeField(group);
  EXPECT_EQ(encoded, (Bytes{0x01, 0xE0, 0xD5, 0x09}));
  TwoBitFields back;
  EXPECT_EQ(back.read(encoded.data(), 0, encoded.size()), 32u);
  EXPECT_EQ(back.one.value(), 1);
  EXPECT_EQ(back.seven.value(), 0x55);
  EXPECT_EQ(back.tail.value(), 9u);

  // A bit field leaves the other bits of its byte alone.
  KZMG::FieldBits<1> bit;
  bit.setValue(1);
  uint8_t byte = 0x00;
  EXPECT_EQ(bit.write(&byte, 3, 1), 1u);
  EXPECT_EQ(byte, 0x10);
}

TEST(FieldCodec, RepeatWithCountZero) {
  KZMG::FieldRepeat<KZMG::VideoQualityData> repeat;
  const uint8_t zero = 0;
  EXPECT_EQ(repeat.read(&zero, 0, 1), 8u);
  EXPECT_TRUE(repeat.value().empty());
}

TEST(FieldCodec, StatisticsBody) {
  KZMG::StatisticsMessage message;
  EXPECT_EQ(message._type, KZMG::kUdpMsgStatistics);
  KZME::McuStatistics report;
  report.startFlag = 1;
  report.contentRxPxRatio = 0x0102;
  report.streamKind = "content";
  report.audioDownLinkBw = 0x12345;
  message._data.fill(report);
  Bytes body(64);
  ASSERT_EQ(message.write(body.data(), body.size()), 39);
  ASSERT_EQ(message.size(), 39);
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 7), (Bytes{0x04, 0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x01}));
  EXPECT_EQ(body[20], 0x02);  // the content figure's low byte
  EXPECT_EQ(body[21], 0x23);  // low 16 bits of a wider value
  EXPECT_EQ(body[22], 0x45);

  report.recvStreams.resize(2);
  report.sendStreams.resize(1);
  message._data.fill(report);
  EXPECT_EQ(message.size(), 39 + 27);
  Bytes longer(message.size());
  EXPECT_EQ(message.write(longer.data(), longer.size()), 39 + 27);
  KZMG::StatisticsMessage back;
  EXPECT_EQ(back.read(longer.data(), longer.size()), 39 + 27);
  EXPECT_EQ(back._data.recvStreams.value().size(), 2u);
  EXPECT_EQ(back._data.rxPxRatio.value(), 0x02u);
}

TEST(FieldCodec, OverlongValuesFailTheWrite) {
  Bytes room(1024);
  KZMG::FieldString text;
  text.setValue(std::string(256, 's'));
  EXPECT_EQ(text.write(room.data(), 0, room.size()), 0u);
  KZMG::FieldBytes bytes;
  bytes.setValue(Bytes(256, 1));
  EXPECT_EQ(bytes.write(room.data(), 0, room.size()), 0u);
  KZMG::FieldRepeat<KZMG::VideoQualityData> repeat;
  repeat.setValue(std::vector<KZMG::VideoQualityData>(256));
  EXPECT_EQ(repeat.write(room.data(), 0, room.size()), 0u);
}

TEST(FieldCodec, InvalidEncodingsFailWithoutStopping) {
#ifndef NDEBUG
  GTEST_SKIP() << "debug builds stop at the codec's assertions";
#endif
  uint8_t byte[4] = {0xFF, 0, 0, 0};
  KZMG::FieldBits<7> seven;
  EXPECT_EQ(seven.read(byte, 2, 1), 0u);  // crosses the byte
  seven.setValue(0x80);                   // too wide for 7 bits
  EXPECT_EQ(seven.write(byte, 0, 1), 0u);
  EXPECT_EQ(byte[0], 0xFF);
  KZMG::FieldInt<1> integer;
  EXPECT_EQ(integer.read(byte, 1, 4), 0u);  // not on a byte boundary

  // A group whose bit fields end off a byte boundary, or run into a
  // byte-aligned field.
  TwoBitFields oneBit;
  oneBit.one.setValue(1);
  EXPECT_EQ(oneBit.write(byte, 0, sizeof(byte)), 0u);
  oneBit.tail.setValue(1);
  EXPECT_EQ(oneBit.write(byte, 0, sizeof(byte)), 0u);
  const uint8_t offBoundary[] = {0x01, 0x80, 0x80};
  TwoBitFields back;
  EXPECT_EQ(back.read(offBoundary, 0, sizeof(offBoundary)), 0u);
  KZMG::StatisticsMessage message;
  EXPECT_EQ(message.read(offBoundary, sizeof(offBoundary)), -1);

  KZMG::FieldDesc desc;
  desc.setFieldNum(3);
  EXPECT_FALSE(desc.isSet(3));
}

}  // namespace
