/*
 * Drives the FEC encoder and decoder through their callback interfaces and checks headers, loss
 * recovery, error texts, timing and statistics. The sinks record what the callbacks hand over, and
 * two small wrappers fix the arguments that stay the same between calls. Groups come either from
 * the real encoder or from hand-built headers; tests then leave out positions and compare the
 * packets delivered with the sources. An independent solvability check predicts whether the lost
 * slices can be rebuilt. A group is delivered when its last position, a packet of another group or
 * a plain packet arrives, so many tests feed a plain packet before they look at the result.
 */
#include "kzudp/src/fec/Fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kzudp/src/fec/ErasureCode.h"
#include "kzudp/tests/FecTestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct EncoderSink : FEC::IFecEncoderCallback {
  std::vector<Bytes> packets;
  std::vector<std::string> errors;
  // The four octets differ so that their order shows on the wire: the header carries them low
  // octet first, as 44 33 22 11.
  uint32_t stamp = 0x11223344;
  int stampCalls = 0;
  void onFecPacket(const uint8_t* bytes, uint32_t length) override {
    packets.emplace_back(bytes, bytes + length);
  }
  uint32_t getTimestamp() override {
    ++stampCalls;
    return stamp;
  }
  void onFecError(const char* text) override { errors.emplace_back(text); }
};

struct Recovered {
  Bytes bytes;
  uint64_t receiveTime;
  uint64_t senderTime;
};

struct DecoderSink : FEC::IFecDecoderCallback {
  std::vector<Recovered> got;
  bool onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char* remoteAddress,
                         uint16_t remotePort, uint64_t receiveTimeMs, uint64_t senderTime,
                         uint16_t multiplexId) override {
    // These three values are the constants that Decoder::feed passes in; the decoder must hand
    // them back unchanged with every packet.
    EXPECT_STREQ(remoteAddress, "127.0.0.1");
    EXPECT_EQ(remotePort, 5004);
    EXPECT_EQ(multiplexId, 7);
    got.push_back({Bytes(bytes, bytes + length), receiveTimeMs, senderTime});
    return true;
  }
  void onFecError(const char*) override { ADD_FAILURE() << "the decoder reports nothing"; }
};

// The sink is declared before the encoder because members are initialized in declaration order and
// the encoder is created with the sink's address. Destruction runs the other way, so the encoder
// goes first.
struct Encoder {
  EncoderSink sink;
  std::unique_ptr<FEC::IFecEncoder> enc = FEC::createFecEncoder(&sink);
  // Returns false when the encoder has taken the packet into a group, true when it is left to the
  // caller to send. The time limit is fixed at 50.
  bool add(const Bytes& p, uint64_t time, uint16_t rdt) {
    return enc->encodePacket(p.data(), static_cast<uint16_t>(p.size()), false, time, 50, rdt);
  }
  // Offers no packet and only lets the encoder test the time limit. A group opened at 1000 is
  // still open at 1050 and leaves at 1051.
  bool check(uint64_t time) { return enc->encodePacket(nullptr, 0, true, time, 50, 0); }
  std::vector<Bytes> take() {
    std::vector<Bytes> out;
    // The swap empties the sink, so the next call returns only what was emitted since this one.
    out.swap(sink.packets);
    return out;
  }
};

struct Decoder {
  DecoderSink sink;
  std::unique_ptr<FEC::IFecDecoder> dec = FEC::createFecDecoder(&sink);
  uint64_t expected = 0;
  uint64_t lost = 0;
  // percent and rdt start at 0xFFFF, a value the tests do not expect from the decoder, so that an
  // untouched output can be told from a written one. expected and lost start at 0 and add up over
  // all groups fed.
  uint16_t percent = 0xFFFF;
  uint16_t rdt = 0xFFFF;
  // Returns true for a packet the decoder consumed, malformed or late ones included, and false for
  // a plain packet, which stays with the caller.
  bool feed(const Bytes& p, uint64_t time = 5000) {
    return dec->decodePacket(p.data(), static_cast<uint16_t>(p.size()), "127.0.0.1", 5004, time, 7,
                             expected, lost, percent, rdt);
  }
  std::vector<Bytes> taken() {
    std::vector<Bytes> out;
    for (auto& g : sink.got) out.push_back(g.bytes);
    // Clears the deliveries but not the statistics, so a test can count the packets of each step
    // separately.
    sink.got.clear();
    return out;
  }
};

Bytes rtpPacket(size_t length, std::mt19937& rng, bool endsInZero = false) {
  Bytes p(length);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  // The high four bits of the first octet are 8, which is none of the kinds 1, 2 and 3 that mark
  // slices and rows. The decoder therefore treats the packet as plain, and makeGroup can recognize
  // an unprotected one. The length must be at least 1.
  p[0] = 0x80;
  // The last octet is set on purpose because a short slice ending in 0 gets a marker: 1 + rng() %
  // 255 gives 1 to 255, never 0. A packet of one octet is left out, or its 0x80 would be
  // overwritten.
  if (length > 1) p.back() = endsInZero ? 0 : static_cast<uint8_t>(1 + rng() % 255);
  return p;
}

// A hand-made source slice.
Bytes slice(int kind, int follow, int seq, int position, int code, int r, int k,
            const Bytes& data) {
  // Kind 1 starts a packet and kind 2 continues it. Codes 2 and 3 are full slices, 3 for one
  // ending in 0; codes 0 and 1 are short ones, 1 with the marker. The count r has five bits split
  // over two octets. Position 5, code 2, r = 17 and k = 12 give 40 | 4 | 1 = 0x2D and (1 << 4) |
  // 12 = 0x1C. The last four header octets read as sender time 0x04030201.
  return fec_oracle::headedDatagram({static_cast<uint8_t>((kind << 4) | follow), static_cast<uint8_t>(seq),
                                     static_cast<uint8_t>((position << 3) | (code << 1) | ((r >> 4) & 1)),
                                     static_cast<uint8_t>(((r & 15) << 4) | k), 1, 2, 3, 4},
                                    data);
}

// One protected group from the encoder: the packets given and what it emitted.
struct CodedGroup {
  std::vector<Bytes> sources;
  // Holds the k slices first and the r rows after them, so the index is the position in the group
  // and row j is wire[k + j].
  std::vector<Bytes> wire;
  int k = 0;
  int r = 0;
};

CodedGroup makeGroup(Encoder& e, std::mt19937& rng, int packets, int r, uint64_t& clock) {
  CodedGroup g;
  g.r = r;
  for (int i = 0; i < packets; ++i) {
    const size_t len = 1 + rng() % FEC::kFecMaxSourcePacket;
    // (the odd group of tiny packets needs more than 12 slices and goes unprotected)
    g.sources.push_back(rtpPacket(len, rng, rng() % 4 == 0));
    if (!e.add(g.sources.back(), clock, static_cast<uint16_t>(r))) {
      // Output after an accepted packet means that this packet closed the group; adding more would
      // start the next one.
      if (!e.sink.packets.empty()) break;  // closed by the size rules
    }
  }
  // The limit is exceeded, not just reached, at 51. The shared clock then moves on by another 100,
  // so each group starts later than everything before it.
  if (e.sink.packets.empty()) e.check(clock += 51);
  clock += 100;
  g.wire = e.take();
  for (const Bytes& p : g.wire) {
    // Counts slices by their kind. Packets sent unprotected begin with 0x80 and are not counted,
    // so k stays 0 for such a group and the caller can skip it.
    if ((p[0] >> 4) == 1 || (p[0] >> 4) == 2) ++g.k;
  }
  return g;
}

// Indexes of the source packets whose every slice is present, in order.
std::vector<int> wholePackets(const CodedGroup& g, const std::vector<bool>& lost) {
  std::vector<int> out;
  int packet = -1;
  bool intact = true;
  for (int p = 0; p < g.k; ++p) {
    // A slice of kind 1 ends the packet before it, which is listed if none of its slices was lost.
    // The kinds are read from the full wire list, lost slices included, so the numbering does not
    // shift. With kinds 1, 2, 1 and the second slice lost, the result is packet 1 alone.
    if ((g.wire[p][0] >> 4) == 1) {
      if (packet >= 0 && intact) out.push_back(packet);
      ++packet;
      intact = true;
    }
    intact = intact && !lost[p];
  }
  // No further start follows the last packet, so it is settled here.
  if (packet >= 0 && intact) out.push_back(packet);
  return out;
}

std::vector<int> allPackets(const CodedGroup& g) {
  std::vector<int> out(g.sources.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int>(i);
  return out;
}

// Indexes of the delivered packets among the group's sources (-1: a packet
// never sent).
std::vector<int> indexesOf(const std::vector<Bytes>& got, const CodedGroup& g) {
  std::vector<int> out;
  for (const Bytes& p : got) {
    const auto at = std::find(g.sources.begin(), g.sources.end(), p);
    // Comparing indexes instead of bytes lets one assertion show missing, reordered and foreign
    // packets.
    out.push_back(at == g.sources.end() ? -1 : static_cast<int>(at - g.sources.begin()));
  }
  return out;
}

// A group as an encoder sends it: k single-slice packets of `length` octets
// (full slices) followed by r rows.
CodedGroup handGroup(int seq, int k, int r, size_t length, std::mt19937& rng) {
  CodedGroup g;
  g.k = k;
  g.r = r;
  for (int i = 0; i < k; ++i) {
    g.sources.push_back(rtpPacket(length, rng));
    // Code 2 is right here because the slice is full and rtpPacket makes its last octet nonzero.
    g.wire.push_back(slice(1, 0, seq, i, 2, r, k, g.sources.back()));
  }
  // A unit is the slice with its 8 header octets, so a rebuilt slice brings back its own kind,
  // follow count and length code.
  const size_t unitLength = length + 8;
  std::vector<const uint8_t*> units;
  for (int i = 0; i < k; ++i) units.push_back(g.wire[i].data());
  std::vector<Bytes> rows(r, Bytes(unitLength));
  std::vector<uint8_t*> rowPtrs;
  for (auto& row : rows) rowPtrs.push_back(row.data());
  FEC::encodeGroup(units.data(), k, rowPtrs.data(), r, unitLength);
  for (int j = 0; j < r; ++j) {
    // A row has kind 3 and its position in the upper six bits of octet 2: with k = 12, row 1 has
    // 13 << 2 = 0x34. Its own 8 header octets are not covered by the code.
    g.wire.push_back(
        fec_oracle::headedDatagram({0x30, static_cast<uint8_t>(seq), static_cast<uint8_t>((k + j) << 2), 0, 1, 2, 3, 4},
                                   rows[j]));
  }
  return g;
}

// Random groups through encoder and decoder under three kinds of loss:
// within r, beyond r, and one position in five. The decoder returns every
// source packet exactly when a slice arrived (only a slice opens a group) and
// the rows that arrived determine the lost slices, and otherwise the packets
// whose every slice arrived.
TEST(FecLibrary, RandomGroupsUnderSampledLoss) {
  std::mt19937 rng(99);
  Encoder e;
  Decoder d;
  uint64_t clock = 1000;
  const Bytes flush = rtpPacket(40, rng);
  int rebuilt = 0;
  int deficient = 0;
  for (int round = 0; round < 300; ++round) {
    // The row count follows round % 4 and the loss mode round % 3, so each of the 12 pairs comes
    // up 25 times in 300 rounds.
    const int r = std::vector<int>{1, 2, 6, 30}[round % 4];
    CodedGroup g = makeGroup(e, rng, 1 + static_cast<int>(rng() % 12), r, clock);
    if (g.k == 0) continue;  // sent unprotected: more than 12 slices
    ASSERT_EQ(static_cast<int>(g.wire.size()), g.k + r);
    const int total = g.k + r;
    std::vector<bool> lost(total, false);
    const int mode = round % 3;
    if (mode == 2) {
      for (int p = 0; p < total; ++p) lost[p] = rng() % 5 == 0;
    } else {
      // Mode 0 loses 1 to r positions and mode 1 loses r + 1 to r + 3, held to the size of the
      // group so that the loop below can end.
      const int n = mode == 0 ? 1 + static_cast<int>(rng() % r)
                              : std::min(total, r + 1 + static_cast<int>(rng() % 3));
      for (int c = 0; c < n;) {
        const int p = static_cast<int>(rng() % total);
        // Only a position not yet lost advances the count, so exactly n different ones are
        // dropped.
        if (!lost[p]) lost[p] = true, ++c;
      }
    }
    bool sliceArrived = false;
    bool sliceLost = false;
    for (int p = 0; p < total; ++p) {
      if (p < g.k) (lost[p] ? sliceLost : sliceArrived) = true;
      if (!lost[p]) {
        EXPECT_TRUE(d.feed(g.wire[p]));
      }
    }
    // Finishes the group if its last position was lost, before the deliveries are compared. The
    // encoder and decoder live through all rounds, so an unfinished group would spill into the
    // next one.
    EXPECT_FALSE(d.feed(flush));
    const bool whole = sliceArrived && fec_oracle::solvable(lost, g.k);
    if (sliceLost) ++(whole ? rebuilt : deficient);
    ASSERT_EQ(indexesOf(d.taken(), g), whole ? allPackets(g) : wholePackets(g, lost))
        << "round " << round;
  }
  // These floors make sure that the random losses really reached both outcomes, not just one of
  // them.
  EXPECT_GT(rebuilt, 60);
  EXPECT_GT(deficient, 60);
}

// The decoder chooses among every row that arrived; when those rows cannot
// determine the lost slices, the packets that arrived still come back.
TEST(FecLibrary, RebuildsWheneverTheReceivedRowsDetermineTheLostSlices) {
  std::mt19937 rng(41);
  for (const fec_oracle::LossCase& c : fec_oracle::lossCases()) {
    SCOPED_TRACE(c.name);
    const int k = 12;
    const CodedGroup g = handGroup(7, k, c.r, 100, rng);
    const std::vector<bool> lost = fec_oracle::lostPositions(c, k);
    // Checks the loss table itself first: its stated outcome has to agree with the independent
    // rank check.
    ASSERT_EQ(fec_oracle::solvable(lost, k), c.determined);
    Decoder d;
    for (int p = 0; p < k + c.r; ++p) {
      if (!lost[p]) {
        EXPECT_TRUE(d.feed(g.wire[p]));
      }
    }
    EXPECT_FALSE(d.feed(rtpPacket(40, rng)));
    EXPECT_EQ(indexesOf(d.taken(), g), c.determined ? allPackets(g) : wholePackets(g, lost));
    // All 12 slices and every row count as expected, whether or not the group could be rebuilt.
    EXPECT_EQ(d.expected, static_cast<uint64_t>(k + c.r));
  }
}

TEST(FecLibrary, HeadersOfAFullGroup) {
  std::mt19937 rng(3);
  Encoder e;
  for (int i = 0; i < 12; ++i) {
    Bytes p = rtpPacket(1000, rng);
    p[999] = i == 3 ? 0 : 9;  // a full slice ending in 0 gets code 3 and no marker
    // The twelfth packet closes the group by count, well within the time limit, and still returns
    // false because its content leaves inside a slice.
    EXPECT_FALSE(e.add(p, 100 + i, 17));
  }
  // 12 slices and 17 rows.
  ASSERT_EQ(e.sink.packets.size(), 29u);
  const Bytes& s5 = e.sink.packets[5];
  EXPECT_EQ(s5.size(), 1008u);
  EXPECT_EQ(s5[0], 0x10);
  EXPECT_EQ(s5[1], 0);
  EXPECT_EQ(s5[2], 0x2D);
  EXPECT_EQ(s5[3], 0x1C);
  EXPECT_EQ((Bytes{s5[4], s5[5], s5[6], s5[7]}), (Bytes{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(e.sink.packets[3].size(), 1008u);
  EXPECT_EQ((e.sink.packets[3][2] >> 1) & 3, 3);
  const Bytes& row1 = e.sink.packets[13];
  // 8 octets of row header and a unit of 1008, which is itself a slice header and 1000 octets of
  // data.
  EXPECT_EQ(row1.size(), 1016u);
  EXPECT_EQ(row1[0], 0x30);
  EXPECT_EQ(row1[2], 0x34);
  EXPECT_EQ(e.sink.stampCalls, 13);  // one per slice, one for all redundancy packets
  EXPECT_EQ(e.sink.errors, std::vector<std::string>{"Warning: _FECBufIndex == MaxSourceNum"});
  // Row 0 is the exclusive or of the units (header + data).
  Bytes x(1008, 0);
  // Row 0 multiplies each unit by a zeroth power, which is 1, so its sum is plain exclusive or.
  // The slice headers take part, so they must be final before the rows are computed.
  for (int i = 0; i < 12; ++i) {
    for (size_t t = 0; t < 1008; ++t) x[t] ^= e.sink.packets[i][t];
  }
  EXPECT_EQ(Bytes(e.sink.packets[12].begin() + 8, e.sink.packets[12].end()), x);
}

// Encoder inputs outside a group's reach, and the texts they produce.
TEST(FecLibrary, EncoderEdgeCases) {
  std::mt19937 rng(4);
  struct Case {
    const char* name;
    std::function<void(Encoder&)> run;  // its own checks on the output
    // The number of packets left in the sink after run and the full list of texts; run must
    // therefore not empty the sink.
    size_t outputs;
    std::vector<std::string> errors;
  };
  const Bytes p12 = rtpPacket(12, rng);
  const Bytes p13 = rtpPacket(13, rng);
  const Bytes p300 = rtpPacket(300, rng);
  const Bytes p1384 = rtpPacket(1384, rng);
  const std::vector<Case> cases = {
      {"12 and 13 octets leave unprotected at the time limit",
       [&](Encoder& e) {
         EXPECT_FALSE(e.add(p12, 1000, 2));
         EXPECT_FALSE(e.add(p13, 1010, 2));
         // Slices of 2 octets would cut the two packets into 6 + 7 = 13 slices, one more than a
         // group holds, so both leave as they came in.
         EXPECT_TRUE(e.check(1050));
         EXPECT_TRUE(e.sink.packets.empty());
         EXPECT_TRUE(e.check(1051));
         ASSERT_EQ(e.sink.packets.size(), 2u);
         EXPECT_EQ(e.sink.packets[0], p12);
         EXPECT_EQ(e.sink.packets[1], p13);
       },
       2,
       {"Error: count > MaxSourceNum"}},
      {"a check without packets sends nothing",
       [&](Encoder& e) { EXPECT_TRUE(e.check(99999)); },
       0,
       {}},
      {"an empty packet is the caller's to send",
       [&](Encoder& e) {
         EXPECT_TRUE(e.enc->encodePacket(p12.data(), 0, false, 1000, 50, 2));
         EXPECT_TRUE(e.check(2000));
       },
       0,
       {"Error: inbufLen <= 0"}},
      {"packets over 1384 octets never enter a group",
       [&](Encoder& e) {
         EXPECT_TRUE(e.add(rtpPacket(1385, rng), 1000, 2));
         // Both sizes are refused, but only the one that reaches 1500 is reported.
         EXPECT_TRUE(e.add(rtpPacket(1500, rng), 1000, 2));
         EXPECT_TRUE(e.check(2000));
       },
       0,
       {"Error: inbufLen >= 1500"}},
      {"a timed-out group leaves before a refused packet",
       [&](Encoder& e) {
         EXPECT_FALSE(e.add(p300, 1000, 1));
         EXPECT_TRUE(e.add(rtpPacket(1500, rng), 1051, 1));
         EXPECT_EQ(e.sink.packets.size(), 11u);  // 10 slices and a row, already out
         EXPECT_TRUE(e.enc->encodePacket(p12.data(), 0, false, 1051, 50, 1));
         EXPECT_FALSE(e.add(p300, 1100, 1));
         // The empty packet is refused, yet the call still applies the time limit: the group
         // opened at 1100 is 51 old and leaves, which makes 2 * 11 = 22 outputs.
         EXPECT_TRUE(e.enc->encodePacket(p12.data(), 0, false, 1151, 50, 1));
         EXPECT_TRUE(e.check(5000));
       },
       22,
       {"Error: inbufLen >= 1500", "Error: inbufLen <= 0", "Error: inbufLen <= 0"}},
      {"a refused packet within the limit leaves the group open",
       [&](Encoder& e) {
         EXPECT_FALSE(e.add(p300, 1000, 1));
         // At 1050 the group is exactly 50 old, which is not past the limit.
         EXPECT_TRUE(e.add(rtpPacket(1385, rng), 1050, 1));
         EXPECT_TRUE(e.sink.packets.empty());
         EXPECT_TRUE(e.check(1051));
       },
       11,
       {}},
      {"1384 octets fit a slot with their redundancy packet",
       [&](Encoder& e) {
         for (int i = 0; i < 9; ++i) EXPECT_FALSE(e.add(p1384, 1000, 1));  // 12456 octets close
         ASSERT_EQ(e.sink.packets.size(), 10u);
         EXPECT_EQ(e.sink.packets[8].size(), 1392u);
         // The largest source packet fills the slot exactly in its row: 8 + 8 + 1384 = 1400.
         EXPECT_EQ(e.sink.packets[9].size(), 1400u);
       },
       10,
       {}},
      {"a redundancy count above 30 is reported and held to 30",
       [&](Encoder& e) {
         EXPECT_FALSE(e.add(p300, 1000, 31));
         EXPECT_TRUE(e.check(2000));
         ASSERT_FALSE(e.sink.packets.empty());
         EXPECT_EQ(e.sink.packets.back()[2] >> 2, 10 + 29);  // 10 slices, rows 0..29
       },
       40,
       {"Error: rdtNum > MaxRdtNum"}},
      {"a redundancy count of 0 sends the buffered packets first",
       [&](Encoder& e) {
         EXPECT_FALSE(e.add(p12, 1000, 2));
         EXPECT_FALSE(e.add(p13, 1001, 2));
         // The two small packets leave before the call returns, so the caller, who now sends this
         // one itself, keeps the order. They are not sliced on the way, hence no text about too
         // many slices.
         EXPECT_TRUE(e.add(p300, 1002, 0));
         EXPECT_TRUE(e.check(5000));
         ASSERT_EQ(e.sink.packets.size(), 2u);
         EXPECT_EQ(e.sink.packets[0], p12);
         EXPECT_EQ(e.sink.packets[1], p13);
       },
       2,
       {}},
      {"pieces are one packet",
       [&](Encoder& e) {
         const uint8_t* pieces[] = {p12.data(), p13.data()};
         const uint16_t lengths[] = {12, 13};
         EXPECT_FALSE(e.enc->encodePacketList(pieces, lengths, 2, false, 1000, 50, 1));
         // 12 + 13 = 25 octets in slices of 3 make eight full slices and one of a single octet;
         // with the row that is 10 outputs.
         EXPECT_TRUE(e.check(1051));
         ASSERT_FALSE(e.sink.packets.empty());
         // 25 octets in slices of 3: the first carries p12's first three.
         EXPECT_EQ(Bytes(e.sink.packets[0].begin() + 8, e.sink.packets[0].end()),
                   Bytes(p12.begin(), p12.begin() + 3));
       },
       10,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder e;
    c.run(e);
    EXPECT_EQ(e.sink.packets.size(), c.outputs);
    EXPECT_EQ(e.sink.errors, c.errors);
  }
}

TEST(FecLibrary, GroupSequenceWraps) {
  std::mt19937 rng(8);
  Encoder e;
  const Bytes p = rtpPacket(100, rng);
  // The 257th group, g = 256, has to carry number 0 again.
  for (int g = 0; g < 257; ++g) {
    EXPECT_FALSE(e.add(p, 1000 + 100 * g, 1));
    EXPECT_TRUE(e.check(1000 + 100 * g + 51));
    const std::vector<Bytes> out = e.take();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0][1], static_cast<uint8_t>(g));
  }
}

TEST(FecLibrary, DecoderSequencing) {
  std::mt19937 rng(12);
  const Bytes rtp = rtpPacket(60, rng);
  // Groups 0, 1 and 2 of two single-slice packets and two rows each.
  const CodedGroup g0 = handGroup(0, 2, 2, 300, rng);
  const CodedGroup g1 = handGroup(1, 2, 2, 300, rng);
  const CodedGroup g2 = handGroup(2, 2, 2, 300, rng);

  struct Step {
    const Bytes* packet;
    // What feed returns: true when the decoder consumed the packet, false when it is plain and
    // left to the caller.
    bool result;
    int delivered;  // packets delivered by this step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a plain packet finishes the open group first",
       {{&g0.wire[0], true, 0}, {&g0.wire[1], true, 0}, {&rtp, false, 2}, {&rtp, false, 0}}},
      {"the last position finishes the group",
       {{&g0.wire[0], true, 0}, {&g0.wire[1], true, 0}, {&g0.wire[3], true, 2}}},
      {"a lost slice comes back from a row", {{&g0.wire[1], true, 0}, {&g0.wire[3], true, 2}}},
      {"a row before any source slice is dropped",
       {{&g0.wire[2], true, 0}, {&rtp, false, 0}, {&g0.wire[0], true, 0}, {&rtp, false, 1}}},
      {"another group's packet finishes the open one and opens its own",
       {{&g0.wire[0], true, 0}, {&g1.wire[0], true, 1}, {&g1.wire[1], true, 0}, {&rtp, false, 2}}},
      {"a late packet of the previous group is dropped",
       {{&g1.wire[0], true, 0}, {&g0.wire[1], true, 0}, {&g1.wire[1], true, 0}, {&rtp, false, 2}}},
      {"an older group is not the previous one",
       {{&g2.wire[0], true, 0}, {&g0.wire[0], true, 1}, {&rtp, false, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new decoder, so no open group or previous sequence number carries over.
    Decoder d;
    int step = 0;
    for (const Step& s : c.steps) {
      EXPECT_EQ(d.feed(*s.packet), s.result) << "step " << step;
      EXPECT_EQ(static_cast<int>(d.taken().size()), s.delivered) << "step " << step;
      ++step;
    }
  }

  // The group sequence number wraps; the previous-group test does not:
  // while group 0 is open, a late packet of group 255 finishes it.
  Decoder d;
  Bytes late = g0.wire[0];
  late[1] = 255;
  EXPECT_TRUE(d.feed(g0.wire[0], 1234));
  // The row count comes from the header of the slice that opened the group.
  EXPECT_EQ(d.rdt, 2);
  EXPECT_TRUE(d.feed(late));
  ASSERT_EQ(d.sink.got.size(), 1u);
  // The packet keeps the time its slice arrived, 1234, and not the time of the packet that
  // finished the group, 5000.
  EXPECT_EQ(d.sink.got[0].receiveTime, 1234u);
  EXPECT_EQ(d.sink.got[0].senderTime, 0x04030201u);
  d.sink.got.clear();
  EXPECT_EQ(d.expected, 4u);
  // Group 0 has 2 slices and 2 rows, of which one slice arrived: 4 expected, 3 lost. Group 255 is
  // open now and not yet counted.
  EXPECT_EQ(d.lost, 3u);
  EXPECT_FALSE(d.feed(rtp));
  EXPECT_EQ(d.taken().size(), 1u);
  EXPECT_FALSE(d.feed(rtp));
  // The second plain packet arrives with no group open, and the row count is reported as 0.
  EXPECT_EQ(d.rdt, 0);
}

TEST(FecLibrary, ReassemblyAndStatistics) {
  std::mt19937 rng(21);
  const Bytes rtp = rtpPacket(60, rng);
  {
    // A packet of three slices whose middle slice is lost (no row) is not
    // delivered; the next packet of the group is. d = 100 here.
    const Bytes a(250, 0x41);
    const Bytes b(100, 0x42);
    Decoder d;
    d.feed(slice(1, 2, 9, 0, 2, 0, 4, Bytes(a.begin(), a.begin() + 100)));
    d.feed(slice(2, 0, 9, 2, 0, 0, 4, Bytes(a.begin() + 200, a.end())));
    // Position 3 is the last one of k = 4 and r = 0, so it finishes the group without a plain
    // packet. Position 1 was never fed.
    d.feed(slice(1, 0, 9, 3, 2, 0, 4, b));
    EXPECT_EQ(d.taken(), std::vector<Bytes>{b});
  }
  {
    // A rebuilt middle slice completes its packet; the rebuilt slice takes
    // the receive time of the slice before it.
    const CodedGroup whole = handGroup(4, 3, 1, 200, rng);
    Bytes joined;
    for (const Bytes& p : whole.sources) joined.insert(joined.end(), p.begin(), p.end());
    std::vector<Bytes> wire = whole.wire;
    for (int i = 0; i < 3; ++i) {
      // Turns three separate packets into one of three slices: the first octets become 0x12, 0x21
      // and 0x20, with follow counts 2, 1 and 0.
      wire[i][0] = static_cast<uint8_t>(((i == 0 ? 1 : 2) << 4) | (2 - i));
    }
    // The rows must cover the rewritten headers.
    const CodedGroup coded = [&] {
      CodedGroup g;
      std::vector<const uint8_t*> units = {wire[0].data(), wire[1].data(), wire[2].data()};
      Bytes row(208);
      uint8_t* rows[] = {row.data()};
      FEC::encodeGroup(units.data(), 3, rows, 1, 208);
      // The row's position is 3, the last of 3 + 1, so feeding it finishes the group.
      g.wire = {wire[0], wire[1], wire[2], Bytes{0x30, 4, 3 << 2, 0, 1, 2, 3, 4}};
      g.wire[3].insert(g.wire[3].end(), row.begin(), row.end());
      return g;
    }();
    Decoder d;
    d.feed(coded.wire[0], 100);
    d.feed(coded.wire[2], 300);
    d.feed(coded.wire[3], 400);
    ASSERT_EQ(d.sink.got.size(), 1u);
    EXPECT_EQ(d.sink.got[0].bytes, joined);
    EXPECT_EQ(d.sink.got[0].receiveTime, 300u);  // of its last slice
  }
  {
    // A short slice ending in 0 carries the marker; it is delivered without it.
    Decoder d;
    Bytes data(10, 0x33);
    data.push_back(0);
    data.push_back(0xFF);
    d.feed(slice(1, 0, 1, 0, 1, 0, 1, data));
    // Cuts off the 0xFF but keeps the 0 before it, which belongs to the data.
    data.resize(11);
    EXPECT_EQ(d.taken(), std::vector<Bytes>{data});
  }
  {
    // An assembly that would pass 1400 octets drops its packet.
    Decoder d;
    d.feed(slice(1, 1, 3, 0, 2, 0, 3, Bytes(1000, 1)));
    // 1000 + 1000 = 2000 octets exceed the limit. The third slice starts a packet of its own and
    // is not affected.
    d.feed(slice(2, 0, 3, 1, 2, 0, 3, Bytes(1000, 2)));
    d.feed(slice(1, 0, 3, 2, 0, 0, 3, Bytes(5, 3)));
    EXPECT_EQ(d.taken(), std::vector<Bytes>{Bytes(5, 3)});
  }
  {
    // 51 finished groups, 50 of them whole: 98 percent. Nothing is written
    // before the 51st.
    Decoder d;
    for (int g = 0; g < 51; ++g) {
      if (g < 50) {
        d.feed(slice(1, 0, g, 0, 2, 1, 1, Bytes(20, 5)));  // its row lost: still whole
      } else {
        d.feed(slice(1, 0, g, 0, 2, 1, 2, Bytes(20, 5)));  // two of three lost
      }
      // Position 0 is not the last one in either kind of group, so a plain packet has to finish
      // it.
      EXPECT_FALSE(d.feed(rtp));
      if (g < 50) {
        EXPECT_EQ(d.percent, 0xFFFF);
      }
    }
    // 50 * 100 / 51 is 98.04, reported as 98. The 50 whole groups add 2 expected and 1 lost each,
    // the last one 3 and 2.
    EXPECT_EQ(d.percent, 98);
    EXPECT_EQ(d.expected, 50u * 2 + 3);
    EXPECT_EQ(d.lost, 50u + 2);
  }
}

TEST(FecLibrary, DecoderDropsWhatNoEncoderSends) {
  std::mt19937 rng(31);
  const CodedGroup g = handGroup(6, 3, 2, 400, rng);
  const Bytes& s0 = g.wire[0];
  // Takes the packet by value, so the group used by the other cases stays unchanged.
  auto with = [](Bytes p, int at, uint8_t value) {
    p[at] = value;
    return p;
  };
  // Several values lie just past a limit. A count of 31 is 16 from octet 2 plus 15 from octet 3,
  // one over 30. Position 42 follows 41, the last of 12 slices and 30 rows, and position 5 follows
  // the last of 3 + 2.
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"shorter than the header", Bytes(s0.begin(), s0.begin() + 7)},
      {"header without data", Bytes(s0.begin(), s0.begin() + 8)},
      {"longer than a slot", Bytes(1401, 0x10)},
      {"k = 0", with(s0, 3, static_cast<uint8_t>(s0[3] & 0xF0))},
      {"k = 13", with(s0, 3, static_cast<uint8_t>((s0[3] & 0xF0) | 13))},
      {"r = 31", with(with(s0, 2, s0[2] | 1), 3, static_cast<uint8_t>(0xF0 | (s0[3] & 15)))},
      {"source at a redundancy position",
       with(s0, 2, static_cast<uint8_t>((3 << 3) | (s0[2] & 7)))},
      {"redundancy at position 42", with(g.wire[3], 2, 42 << 2)},
      {"redundancy at a source position", with(g.wire[3], 2, 1 << 2)},
      {"redundancy beyond k + r", with(g.wire[3], 2, 5 << 2)},
      {"redundancy without a unit", Bytes(g.wire[3].begin(), g.wire[3].begin() + 16)},
  };
  for (const auto& [name, packet] : bad) {
    SCOPED_TRACE(name);
    Decoder d;
    EXPECT_TRUE(d.feed(g.wire[1]));
    // The bad packet arrives while the group is open and slice 0 is absent. If it were stored, it
    // could take that place or spoil the rebuilding; the result must be the same as without it.
    EXPECT_TRUE(d.feed(packet));
    EXPECT_TRUE(d.feed(g.wire[2]));
    EXPECT_TRUE(d.feed(g.wire[4]));  // row 1 finishes the group; slice 0 comes back
    EXPECT_EQ(d.taken(), g.sources);
  }
  {
    // A damaged row whose rebuilt header names no slice: the lost position
    // stays lost, the packets that arrived are delivered.
    Decoder d;
    Bytes row = g.wire[3];
    // Octet 8 of the row is the first octet of the coded unit. Row 0 is an exclusive or, so the
    // flip passes straight into rebuilt slice 0: 0x10 ^ 0xF0 = 0xE0, a kind of 14 instead of 1 or
    // 2.
    row[8] ^= 0xF0;
    d.feed(g.wire[1]);
    d.feed(g.wire[2]);
    d.feed(row);
    d.feed(g.wire[4]);
    EXPECT_EQ(d.taken(), (std::vector<Bytes>{g.sources[1], g.sources[2]}));
  }
}

}  // namespace
