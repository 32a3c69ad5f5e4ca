// The network-status series of received audio packets: difference coding,
// the 3000-packet window, SSRC order, the base64 text under "data" (read back
// by protoc from our own schema) and what the dumper takes from each packet.

#include <stdio.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Dump/DumpData.pb.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/Utils.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Dump/NetStatusDataHelper.h"

namespace KZME {
namespace netstatus_test {

using Packet = NetStatusDataHelperData;

Packet packet(uint32_t ssrc, uint16_t seq, uint16_t oriSeq, uint32_t sendTs, uint32_t oriTs, uint32_t recvTs,
              bool probe, int32_t pt = 99) {
  Packet p;
  p.ssrc = ssrc, p.seq = seq, p.oriSeq = oriSeq, p.sendTs = sendTs, p.oriTs = oriTs, p.recvTs = recvTs;
  p.isProbe = probe, p.payloadType = pt;
  return p;
}

std::string decodeData(const KZPLAT::GenericMap& map) {
  const std::string text = map.getString("data");
  std::string bytes(text.size(), '\0');
  bytes.resize(KZPLAT::base64Decode(text, &bytes[0], bytes.size()));
  return bytes;
}

audioDumpStat::Content readOut(NetStatusDataHelper& helper) {
  KZPLAT::GenericMap map;
  helper.fillStatus(&map);
  helper.reset();
  audioDumpStat::Content content;
  EXPECT_TRUE(content.ParseFromString(decodeData(map)));
  return content;
}

std::vector<int32_t> values(const google::protobuf::RepeatedPtrField<audioDumpStat::Statistics>& field) {
  std::vector<int32_t> out;
  for (const auto& s : field) out.push_back(s.data());
  return out;
}


std::string schemaFolder() { return KZPLAT::test::sourceTreePath(__FILE__, "../src/Dump"); }

// Each list is sent as steps from the element before, cut to 16 bits and
// read as signed; the first element gives 0; isProbe is sent as is.
TEST(NetStatusTest, DifferenceCoding) {
  NetStatusDataHelper helper;
  helper.dumpDumpData(packet(7, 65534, 100, 1000, 5000, 70000, false));
  helper.dumpDumpData(packet(7, 65535, 101, 41000, 5960, 70020, true));
  helper.dumpDumpData(packet(7, 0, 99, 40999, 6920, 70040, false));
  helper.dumpDumpData(packet(7, 5, 99, 0xFFFFFFFFu, 0, 70060, true));

  const audioDumpStat::Content content = readOut(helper);
  ASSERT_EQ(content.contentdata_size(), 1);
  const audioDumpStat::Data& data = content.contentdata(0);
  EXPECT_EQ(data.pyloadtype(), 99);
  EXPECT_EQ(values(data.seq()), (std::vector<int32_t>{0, 1, 1, 5}));  // 65535 -> 0 is a step of 1
  EXPECT_EQ(values(data.oriseq()), (std::vector<int32_t>{0, 1, -2, 0}));
  EXPECT_EQ(values(data.sendts()), (std::vector<int32_t>{0, -25536, -1, static_cast<int16_t>(0xFFFFFFFFu - 40999)}));
  EXPECT_EQ(values(data.orits()), (std::vector<int32_t>{0, 960, 960, static_cast<int16_t>(0u - 6920u)}));
  EXPECT_EQ(values(data.recvts()), (std::vector<int32_t>{0, 20, 20, 20}));
  EXPECT_EQ(values(data.isprobe()), (std::vector<int32_t>{0, 1, 0, 1}));
}

// The latest 3000 packets per SSRC; series in ascending SSRC order; the
// payload type of the first packet stays; a read forgets everything.
TEST(NetStatusTest, WindowOrderAndReset) {
  NetStatusDataHelper helper;
  for (uint32_t n = 0; n <= NetStatusDataHelper::kMaxPackets; ++n) {
    helper.dumpDumpData(packet(900, static_cast<uint16_t>(n * 2), 0, 0, 0, 0, false));
  }
  helper.dumpDumpData(packet(5, 1, 0, 0, 0, 0, false, 99));
  helper.dumpDumpData(packet(5, 2, 0, 0, 0, 0, false, 0));
  ASSERT_EQ(helper.series().at(900).seq.size(), NetStatusDataHelper::kMaxPackets);
  EXPECT_EQ(helper.series().at(900).seq.front(), 2);  // the second packet
  EXPECT_EQ(helper.series().at(900).packetCount, 3001);

  const audioDumpStat::Content content = readOut(helper);
  ASSERT_EQ(content.contentdata_size(), 2);
  EXPECT_EQ(values(content.contentdata(0).seq()), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(content.contentdata(0).pyloadtype(), 99);
  const audioDumpStat::Data& big = content.contentdata(1);
  ASSERT_EQ(big.seq_size(), 3000);
  EXPECT_EQ(big.seq(0).data(), 0);
  EXPECT_EQ(big.seq(2999).data(), 2);
  for (const auto* field : {&big.oriseq(), &big.sendts(), &big.orits(), &big.recvts(), &big.isprobe()}) {
    EXPECT_EQ(field->size(), 3000);
  }

  KZPLAT::GenericMap empty;
  helper.fillStatus(&empty);
  EXPECT_EQ(empty.getString("data"), "");
}

// protoc reads the "data" text with nothing but our schema file.
TEST(NetStatusTest, ProtocDecodesTheText) {
  if (KZPLAT::test::commandOutput("command -v protoc").empty()) KZPLAT_TEST_MISSING_TOOL("protoc is not installed");
  NetStatusDataHelper helper;
  helper.dumpDumpData(packet(3, 10, 20, 30, 40, 50, true));
  helper.dumpDumpData(packet(3, 12, 21, 60, 1000, 45, false));
  KZPLAT::GenericMap map;
  helper.fillStatus(&map);

  KZPLAT::test::TempDir dir("netstatus");
  ASSERT_TRUE(dir.ok());
  const std::string bin = dir.file("status.bin");
  {
    FILE* file = fopen(bin.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string bytes = decodeData(map);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
  }
  const std::string text = KZPLAT::test::commandOutput("protoc --decode=audioDumpStat.Content -I " + schemaFolder() +
                                      " DumpData.proto < " + bin + " 2>&1");
  EXPECT_EQ(text,
            "contentData {\n"
            "  pyloadType: 99\n"
            "  seq {\n  }\n  seq {\n    data: 2\n  }\n"
            "  isProbe {\n    data: 1\n  }\n  isProbe {\n  }\n"
            "  oriSeq {\n  }\n  oriSeq {\n    data: 1\n  }\n"
            "  oriTs {\n  }\n  oriTs {\n    data: 960\n  }\n"
            "  recvTs {\n  }\n  recvTs {\n    data: -5\n  }\n"
            "  sendTs {\n  }\n  sendTs {\n    data: 30\n  }\n"
            "}\n");
}

// What the dumper takes from a received audio packet. Fields the packet does
// not carry are 0: the extension's fields only for payload type 99, and only
// as far as the extension reaches (never from the payload behind it).
TEST(NetStatusTest, DumperReadsReceivedPackets) {
  struct Case {
    const char* name;
    uint32_t ssrc;
    uint8_t pt;
    uint8_t extWords;  // 0: no extension
    uint32_t length;   // cut the packet to this many bytes (0: whole)
    std::vector<int32_t> expected;  // seq, oriSeq, sendTs, oriTs, recvTs, isProbe
  };
  const Case cases[] = {
      {"seq only", 0, 99, 2, 4, {10, 0, 0, 0, 50, 0}},
      {"audio extension", 1, 99, 2, 0, {10, 40, 30, 20, 50, 1}},
      {"no extension", 2, 99, 0, 0, {10, 0, 0, 20, 50, 0}},
      {"not the audio extension", 3, 0, 2, 0, {10, 0, 0, 20, 50, 1}},
      {"extension without oriSeq", 4, 99, 1, 0, {10, 0, 30, 20, 50, 1}},
  };
  EngineConfig::getInstance().setMediaDebugFolder("");
  DataDumper dumper(DumperSide_Vesk);
  dumper.setMediaDumpEnabled(true);
  dumper.setDataDump(1u << DumpType_AudioIn);
  KZPLAT::GenericMap drained;
  dumper.getStatusDumpAndReset(drained);  // the mask is in place once this returns

  auto send = [&](uint32_t ssrc, uint8_t pt, uint16_t seq, uint32_t ts, uint8_t extWords, bool probe,
                  uint32_t sendTime, uint16_t oriSeq, uint64_t recvTime, uint32_t length) {
    std::vector<uint8_t> b = {0x80, pt, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                              uint8_t(ts >> 8), uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16),
                              uint8_t(ssrc >> 8), uint8_t(ssrc)};
    if (extWords) {
      b[0] |= 0x10;
      std::vector<uint8_t> ext = {uint8_t(probe ? 0x11 : 0x10), 0, 0, extWords,
                                  uint8_t(sendTime >> 24), uint8_t(sendTime >> 16), uint8_t(sendTime >> 8),
                                  uint8_t(sendTime), uint8_t(oriSeq >> 8), uint8_t(oriSeq), 20, 0};
      ext.resize(4 + 4u * extWords);
      b.insert(b.end(), ext.begin(), ext.end());
    }
    for (int i = 1; i <= 20; ++i) b.push_back(static_cast<uint8_t>(0x70 + i));
    if (length) b.resize(length);
    auto sample = KZPLAT::RTCSocket::allocateRecvSample(static_cast<uint32_t>(b.size()));
    ASSERT_TRUE(sample);
    sample->writeData(0, b.data(), static_cast<uint32_t>(b.size()));
    sample->getParam<KZPLAT::RTCSocket::RtpBufferParam>()->recvTime = recvTime;
    dumper.requestDump(sample, DumpType_AudioIn, DumpParam(1));
  };
  for (const Case& c : cases) {
    // A zero baseline, so that the one step shows each value.
    send(c.ssrc, c.pt, 0, 0, 2, false, 0, 0, 0, c.length);
    send(c.ssrc, c.pt, 10, 20, c.extWords, true, 30, 40, 50, c.length);
  }
  KZPLAT::GenericMap status;
  dumper.getStatusDumpAndReset(status);
  audioDumpStat::Content content;
  ASSERT_TRUE(content.ParseFromString(decodeData(status)));
  ASSERT_EQ(content.contentdata_size(), static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const audioDumpStat::Data& d = content.contentdata(static_cast<int>(i));
    ASSERT_EQ(d.seq_size(), 2);
    EXPECT_EQ((std::vector<int32_t>{d.seq(1).data(), d.oriseq(1).data(), d.sendts(1).data(), d.orits(1).data(),
                                    d.recvts(1).data(), d.isprobe(1).data()}),
              cases[i].expected);
  }
  // The read forgot them.
  dumper.getStatusDumpAndReset(status);
  EXPECT_EQ(status.getString("data"), "");
}

}  // namespace netstatus_test
}  // namespace KZME
