// The FEC send stage against a scripted encoder: which packets are offered,
// with which arguments, what passes on, the flush timer; and once with the
// library's encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/FECSendProcessor.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/tests/ReceiveStageTestSupport.h"

namespace {

using namespace KZNW;
using SamplePtr = std::shared_ptr<KZPLAT::Sample>;
using rtptest::Bytes;

struct EncodeCall {
  Bytes bytes;
  bool checkOnly;
  uint64_t timeMs;
  uint16_t timeLimitMs;
  uint16_t redundancy;
};

class ScriptedEncoder : public FEC::IFecEncoder {
 public:
  explicit ScriptedEncoder(std::vector<EncodeCall>* calls) : _calls(calls) {}
  bool encodePacketList(const uint8_t* const*, const uint16_t*, int, bool, uint64_t, uint16_t, uint16_t) override {
    return true;
  }
  bool encodePacket(const uint8_t* bytes, uint16_t length, bool checkOnly, uint64_t timeMs, uint16_t timeLimitMs,
                    uint16_t redundancyCount) override {
    _calls->push_back({Bytes(bytes, bytes + length), checkOnly, timeMs, timeLimitMs, redundancyCount});
    return passOn;
  }
  bool passOn = true;

 private:
  std::vector<EncodeCall>* _calls;
};

enum Kind { kPlain, kRetransmitted, kProbing, kKeepAlive, kPadding };

SamplePtr packetOf(Kind kind, uint16_t seq) {
  SamplePtr packet = KZME::createSample(100);
  if (kind == kKeepAlive) {
    packet->setUsedSize(12);
    std::memset(packet->getData(), 0, 12);
    return packet;
  }
  PktParser::initRtpHeader(packet, true, 3, 0);
  packet->setUsedSize(60);
  PktParser::setPayloadType(packet, 106);
  PktParser::setSequenceNumber(packet, seq);
  PktParser::setMarker(packet, true);
  VideoPktParser::setRetransmitted(packet, kind == kRetransmitted);
  PktParser::setProbing(packet, kind == kProbing);
  if (kind == kPadding) packet->getData()[0] = 0xA0;
  return packet;
}

class FecSendTest : public ::testing::Test {
 protected:
  void make(uint16_t fecNum, bool fecOnRetrans) {
    fec.reset();
    out = std::make_unique<rxtest::SampleCollector>();
    auto encoder = std::make_unique<ScriptedEncoder>(&calls);
    scripted = encoder.get();
    fec = std::make_unique<FECSendProcessor>("fec", 106, std::move(encoder));
    fec->addDownstream(out.get());
    KZME::FECSendProcessorParam param;
    param.fecNum = fecNum;
    param.fecOnRetrans = fecOnRetrans ? 1 : 0;
    // Before start: runs at once instead of being refused by the idle queue.
    fec->update(&param);
  }
  void TearDown() override {
    if (fec) fec->stop();
    fec.reset();
  }

 public:
  void noop() {}

 protected:
  KZPLAT::ManualClock clock;
  std::vector<EncodeCall> calls;
  ScriptedEncoder* scripted = nullptr;
  std::unique_ptr<rxtest::SampleCollector> out;
  std::unique_ptr<FECSendProcessor> fec;
};

TEST_F(FecSendTest, WhatIsOfferedToTheEncoderAndHow) {
  struct Case {
    const char* name;
    uint16_t fecNum;
    bool fecOnRetrans;
    std::vector<Kind> packets;
    // Per encoder call, in order: the packet's index and check-only.
    std::vector<std::pair<size_t, bool>> offered;
  };
  const Case cases[] = {
      {"FEC off", 0, true, {kPlain, kRetransmitted, kProbing}, {}},
      {"keepalive and padding never", 2, false, {kKeepAlive, kPadding, kPlain}, {{2, false}}},
      {"only retransmissions enter groups", 2, true, {kPlain, kRetransmitted}, {{0, true}, {1, false}}},
      {"everything enters groups", 3, false, {kPlain, kRetransmitted}, {{0, false}, {1, false}}},
      {"a probing packet and four after it skip", 2, false,
       {kProbing, kPlain, kPlain, kPlain, kPlain, kPlain, kPlain}, {{5, false}, {6, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    make(c.fecNum, c.fecOnRetrans);
    std::vector<SamplePtr> sent;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      sent.push_back(packetOf(c.packets[i], static_cast<uint16_t>(i)));
      fec->onProcessData(sent.back(), "psp");
    }
    ASSERT_EQ(c.offered.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(rtptest::sampleBytes(sent[c.offered[i].first]), calls[i].bytes) << i;
      EXPECT_EQ(c.offered[i].second, calls[i].checkOnly) << i;
      EXPECT_EQ(50, calls[i].timeLimitMs);
      EXPECT_EQ(c.fecNum, calls[i].redundancy);
      EXPECT_EQ(KZPLAT::currentTimeMs(), calls[i].timeMs);
    }
    // The scripted encoder leaves every packet to the stage: all pass, unchanged.
    const auto passed = out->samples();
    ASSERT_EQ(sent.size(), passed.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], passed[i]);
    uint64_t bytes = 0;
    for (const auto& s : sent) bytes += s->getUsedSize() + 32;
    EXPECT_EQ(bytes, fec->getBytesSent());
  }
}

TEST_F(FecSendTest, PacketsLeftOutOfFecDoNotOvertakeTheOpenGroup) {
  constexpr int kSendGroup = -1;
  struct Case {
    const char* name;
    bool fecOnRetrans;
    std::vector<Kind> packets;
    std::vector<int> calls;  // the packet's index, or kSendGroup
  };
  const Case cases[] = {
      {"padding sends the group first, once", false, {kPlain, kPadding, kPadding}, {0, kSendGroup}},
      {"a keepalive too", false, {kPlain, kKeepAlive}, {0, kSendGroup}},
      {"probing and the packets skipped after it", false, {kPlain, kProbing, kPlain}, {0, kSendGroup}},
      {"nothing open: nothing to send", false, {kPadding, kKeepAlive}, {}},
      // Plain packets already pass a group of retransmissions.
      {"fecOnRetrans: only retransmissions would wait", true, {kRetransmitted, kPlain, kPadding}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    make(2, c.fecOnRetrans);
    scripted->passOn = false;
    for (size_t i = 0; i < c.packets.size(); ++i) fec->onProcessData(packetOf(c.packets[i], uint16_t(i)), "psp");
    ASSERT_EQ(c.calls.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      if (c.calls[i] != kSendGroup) {
        EXPECT_FALSE(calls[i].bytes.empty()) << i;
        continue;
      }
      EXPECT_TRUE(calls[i].bytes.empty());
      EXPECT_TRUE(calls[i].checkOnly);
      // Late enough for any group to have timed out.
      EXPECT_GT(calls[i].timeMs - KZPLAT::currentTimeMs(), uint64_t(calls[i].timeLimitMs));
    }
  }
}

TEST_F(FecSendTest, TakenPacketsComeBackThroughTheCallbackAndTheTimerFlushes) {
  make(2, false);
  scripted->passOn = false;
  fec->onProcessData(packetOf(kPlain, 1), "psp");
  EXPECT_EQ(0u, out->count());
  const Bytes redundancy = {0x80, 1, 2, 3, 4, 5};
  fec->onFecPacket(redundancy.data(), static_cast<uint32_t>(redundancy.size()));
  ASSERT_EQ(1u, out->count());
  EXPECT_EQ(redundancy, rtptest::sampleBytes(out->samples()[0]));
  EXPECT_EQ(redundancy.size() + 32, fec->getBytesSent());

  fec->start();
  calls.clear();
  clock.advanceMs(20);
  fec->getWorkQueue()->settleTimersForTest();
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    bool seen = false;
    KZPLAT_POST_AND_WAIT(*fec->getWorkQueue(), false, this, &FecSendTest::noop);
    seen = !calls.empty();
    return seen;
  }));
  EXPECT_TRUE(calls[0].bytes.empty());
  EXPECT_TRUE(calls[0].checkOnly);
  EXPECT_EQ(2, calls[0].redundancy);
}

}  // namespace
