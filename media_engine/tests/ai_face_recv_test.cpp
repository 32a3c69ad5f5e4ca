// The face-information stage of a received private video stream: face
// packets become records for the callback and never reach the stages
// behind it; every other packet passes unchanged and in order.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"
#include "media_engine/src/AI/AIFaceRecvProcessor.h"
#include "media_engine/src/Transport/KZPacketPacker.h"
#include "media_engine/src/Transport/KZPktHeader.h"

namespace {

using KZNW::KZPktPtr;

// Stands in for the stages behind the one under test. It keeps the sample pointers themselves, so
// a test can tell the same packet from an equal copy.
struct Downstream : KZME::Processor {
  Downstream() : Processor("downstream") {}
  void putData(const KZME::SamplePtr& sample, const std::string&) override { got.push_back(sample); }
  std::vector<KZME::SamplePtr> got;
};

struct Records : KZNW::IAIFaceRecvProcessorCallback {
  // The record arrives by reference, so it is copied to stay valid after the call.
  void onAiFaceRecv(KZME::AIParam& param) override { got.push_back(param); }
  std::vector<KZME::AIParam> got;
};

struct AIFaceRecvFixture : ::testing::Test {
  AIFaceRecvFixture() { stage.addDownstream(&downstream); }
  // The stage is linked to downstream by plain pointer. The link is undone here, while both
  // members still exist; after that they are destroyed in reverse order, the stage first.
  ~AIFaceRecvFixture() override { stage.removeDownstream(&downstream); }

  // Handling is synchronous: the tests check the results right after feeding, without waiting.
  void feed(const KZPktPtr& packet) { stage.putData(packet, "_vKzRecv"); }

  Records records;
  Downstream downstream;
  KZNW::AIFaceRecvProcessor stage{"v0_vKzAIX", &records};
};

KZME::AIParam facesRecord(uint8_t seq, int count) {
  KZME::AIParam record;
  record.type = 1;
  record.seq = seq;
  for (int i = 0; i < count; ++i) {
    // The first face is unnamed (-1), the others get 1001, 1002 and so on. x1 and x2 also change
    // with i, so swapped or repeated faces would show. Face 1 is {1001, 100, 200, 5001, 10000}.
    record.faces.push_back({i == 0 ? -1 : 1000 + i, static_cast<uint16_t>(100 * i), 200, static_cast<uint16_t>(5000 + i),
                            10000});
  }
  return record;
}

KZPktPtr videoPacket(uint8_t fill) {
  KZPktPtr packet = KZNW::KZPacketPacker::createVideoPacket(8, 0, false, false, false, 0);
  // The payload starts where the new packet's used bytes end, so this offset is taken before the
  // size grows by 8.
  const uint32_t v = packet->getUsedSize();
  for (uint32_t i = 0; i < 8; ++i) packet->getData()[v + i] = fill;
  packet->setUsedSize(v + 8);
  // Any type other than kFacePayloadType would do here; the tests expect this one to pass through.
  KZNW::kzPktSetPayloadType(packet, 106);
  return packet;
}

TEST_F(AIFaceRecvFixture, FacePacketsBecomeRecordsAndVideoPassesUnchangedInOrder) {
  const KZME::AIParam three = facesRecord(7, 3);
  const KZME::AIParam none = facesRecord(8, 0);
  const KZPktPtr v1 = videoPacket(1), v2 = videoPacket(2), v3 = videoPacket(3);
  // Copied before feeding. v2 and the forwarded packet are the same object, so a later comparison
  // without this copy would compare the bytes with themselves.
  const std::vector<uint8_t> v2Bytes(v2->getData(), v2->getData() + v2->getUsedSize());

  feed(v1);
  feed(KZNW::KZAIPacketParser::build(three));
  feed(v2);
  feed(KZNW::KZAIPacketParser::build(none));
  feed(v3);

  ASSERT_EQ(downstream.got.size(), 3u);
  EXPECT_EQ(downstream.got[0], v1);
  EXPECT_EQ(downstream.got[1], v2);
  EXPECT_EQ(downstream.got[2], v3);
  EXPECT_EQ(std::vector<uint8_t>(v2->getData(), v2->getData() + v2->getUsedSize()), v2Bytes);

  ASSERT_EQ(records.got.size(), 2u);
  EXPECT_EQ(records.got[0], three);
  EXPECT_EQ(records.got[1], none);  // zero faces still reported, with an empty list
}

TEST_F(AIFaceRecvFixture, DamagedFacePacketsAndEmptyPacketsAreDropped) {
  struct Case {
    const char* what;
    KZPktPtr packet;
  };
  // Shortens only the used size; the content still announces five faces, so announcement and
  // length disagree.
  auto cut = [](uint32_t keep) {
    KZPktPtr p = KZNW::KZAIPacketParser::build(facesRecord(1, 5));
    p->setUsedSize(keep);
    return p;
  };
  KZPktPtr headerOnly = KZNW::KZPacketPacker::createPacket(0);
  KZNW::kzPktSetPayloadType(headerOnly, KZNW::AIFaceRecvProcessor::kFacePayloadType);
  KZPktPtr whole = KZNW::KZAIPacketParser::build(facesRecord(1, 5));
  // Used size minus payload length gives the header length, so the cuts below hold without a fixed
  // header size.
  const uint32_t payloadStart = whole->getUsedSize() - KZNW::kzPktGetPayloadLength(whole);

  // The two cuts sit right at their limits: three payload bytes are one short of four, and the
  // last case lacks a single byte of the fifth face. Even then the whole packet is dropped; the
  // four complete faces are not reported.
  const Case cases[] = {
      {"empty packet", std::make_shared<KZPLAT::Sample>(64, 0, 0)},
      {"header only", headerOnly},
      {"payload under four bytes", cut(payloadStart + 3)},
      {"fewer faces than announced", cut(whole->getUsedSize() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    feed(c.packet);
    EXPECT_TRUE(records.got.empty());
    EXPECT_TRUE(downstream.got.empty());
  }
}

TEST(AIFaceRecvProcessorTest, WithoutCallbackFacePacketsAreStillKeptFromDownstream) {
  Downstream downstream;
  KZNW::AIFaceRecvProcessor stage("v0_vKzAIX", nullptr);
  stage.addDownstream(&downstream);
  stage.putData(KZNW::KZAIPacketParser::build(facesRecord(2, 2)), "_vKzRecv");
  stage.putData(videoPacket(9), "_vKzRecv");
  // Only the video packet arrives: a missing callback loses the record but does not let the face
  // packet through.
  EXPECT_EQ(downstream.got.size(), 1u);
  stage.removeDownstream(&downstream);
}

}  // namespace
