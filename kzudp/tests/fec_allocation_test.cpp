// Both FEC libraries in steady state: grouping, coding, rebuilding lost
// slices and delivering packets allocate nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "kzplat/tests/AllocationCounter.h"
#include "kzudp/src/fec/Fec.h"
#include "kzudp/src/fec/NewFec.h"

namespace fec_allocation_test {

constexpr int kPackets = 12;
constexpr uint32_t kPacketLength = 300;
constexpr int kRows = 4;
constexpr int kOutputs = kPackets + kRows;  // 12 packets of 300 octets: 12 slices

// What an encoder emitted for one group, in fixed storage.
struct Outbox {
  uint8_t packets[kOutputs][1400];
  uint32_t lengths[kOutputs] = {};
  int count = 0;
  // The decoders read the packets after a whole group has been encoded, so a copy is kept here. A
  // packet past the sixteenth, or one longer than 1400 octets, is recorded as a test failure and
  // dropped instead of being written past the arrays.
  void put(const uint8_t* bytes, uint32_t length) {
    if (count >= kOutputs || length > sizeof packets[0]) {
      ADD_FAILURE() << "more output than one group";
      return;
    }
    std::memcpy(packets[count], bytes, length);
    lengths[count++] = length;
  }
};

struct Delivered {
  int packets = 0;
  int wrong = 0;
  // Borrowed pointer to the packets sent; it must be set before the first take.
  const uint8_t (*sent)[kPacketLength] = nullptr;
  void take(const uint8_t* bytes, uint32_t length) {
    // The groups repeat the same twelve packets in order, so delivery n is compared with packet n
    // % 12: the fourteenth delivery (n = 13) must equal sent[1]. A missing or extra delivery
    // shifts the comparisons after it.
    const int expected = packets++ % kPackets;
    // The length test comes first, so memcmp reads no more than the 300 octets of one sent packet.
    if (length != kPacketLength || std::memcmp(bytes, sent[expected], length) != 0) ++wrong;
  }
};

struct FecSinks : FEC::IFecEncoderCallback, FEC::IFecDecoderCallback {
  Outbox out;
  Delivered got;
  void onFecPacket(const uint8_t* bytes, uint32_t length) override { out.put(bytes, length); }
  uint32_t getTimestamp() override { return 7; }
  bool onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char*, uint16_t, uint64_t,
                         uint64_t, uint16_t) override {
    got.take(bytes, length);
    return true;
  }
  void onFecError(const char*) override {}
};

struct NewFecSinks : NEW_FEC::IFecEncoderCallback, NEW_FEC::IFecDecoderCallback {
  Outbox out;
  Delivered got;
  void onFecPacket(const uint8_t* bytes, uint32_t length) override { out.put(bytes, length); }
  uint32_t getTimestamp() override { return 0; }
  // The twelve packets have to leave as a coded group; one sent without protection fails the test.
  void onUnprotectedPacket(const uint8_t*, uint32_t) override { ADD_FAILURE(); }
  bool onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char*, uint16_t, uint64_t,
                         uint64_t, uint16_t) override {
    got.take(bytes, length);
    return true;
  }
  void onFecError(const char*) override {}
};

// Two source slices and one row of every group are lost, so every group
// is rebuilt from the remaining rows.
bool lostOnTheWay(int position) { return position == 1 || position == 3 || position == kPackets; }

TEST(FecAllocations, SteadyStateCodingAndRebuildingAllocateNothing) {
  static uint8_t sent[kPackets][kPacketLength];
  std::mt19937 rng(3);
  for (auto& packet : sent) {
    for (uint8_t& b : packet) b = static_cast<uint8_t>(rng());
    packet[0] = 0x80;
  }
  FecSinks fec;
  NewFecSinks newFec;
  fec.got.sent = sent;
  newFec.got.sent = sent;
  auto fecEncoder = FEC::createFecEncoder(&fec);
  auto fecDecoder = FEC::createFecDecoder(&fec);
  auto newFecEncoder = NEW_FEC::createFecEncoder(&newFec);
  auto newFecDecoder = NEW_FEC::createFecDecoder(&newFec);
  uint64_t expected = 0;
  uint64_t lost = 0;
  uint16_t percent = 0;
  uint16_t redundancy = 0;
  uint64_t now = 1000;
  // Sends the twelve packets through each encoder, then gives each decoder what survives the loss.
  // The outboxes are emptied first because each has room for one group. Position 15, the last row,
  // always arrives.
  auto oneGroupEach = [&] {
    fec.out.count = 0;
    newFec.out.count = 0;
    for (const auto& packet : sent) {
      fecEncoder->encodePacket(packet, kPacketLength, false, now, 50, kRows);
      newFecEncoder->encodePacket(packet, kPacketLength, now, 50, kRows);
    }
    for (int p = 0; p < fec.out.count; ++p) {
      if (lostOnTheWay(p)) continue;
      fecDecoder->decodePacket(fec.out.packets[p], static_cast<uint16_t>(fec.out.lengths[p]),
                               "127.0.0.1", 5004, now, 1, expected, lost, percent, redundancy);
    }
    for (int p = 0; p < newFec.out.count; ++p) {
      if (lostOnTheWay(p)) continue;
      newFecDecoder->decodePacket(newFec.out.packets[p],
                                  static_cast<uint16_t>(newFec.out.lengths[p]), "", 5004, now, 1,
                                  0);
    }
    now += 20;
  };
  // Allocations in these first three groups are not counted, but their packets do enter the totals
  // below: 3 + 300 = 303 groups.
  for (int g = 0; g < 3; ++g) oneGroupEach();
  // GTEST_SKIP returns from the test, so the totals below are checked only where allocations can
  // be counted.
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  EXPECT_EQ(KZPLAT::test::allocationsDuring([&] {
              for (int g = 0; g < 300; ++g) oneGroupEach();
            }),
            0u);
  // Every group came back whole through both decoders, rebuilt each time.
  EXPECT_EQ(fec.got.packets, 303 * kPackets);
  EXPECT_EQ(newFec.got.packets, 303 * kPackets);
  EXPECT_EQ(fec.got.wrong, 0);
  EXPECT_EQ(newFec.got.wrong, 0);
  // Positions 1, 3 and 12 are dropped from each group, so lost grows by 3 a group: 303 * 3 = 909.
  EXPECT_EQ(lost, 303u * 3);
}

}  // namespace fec_allocation_test
